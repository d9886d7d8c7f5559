// Preloaded into a DNS server that has no receive-buffer setting (Knot):
// raises the receive buffer of every UDP socket it binds. With the default
// 208 KiB the kernel drops part of the opening burst of 1000 queries, and a
// dropped query costs the client a whole timeout, which would make a
// benchmark measure the buffer instead of the software.
//
// The size comes from DNSCHAIN_RCVBUF (bytes, default 4 MiB). SO_RCVBUFFORCE
// goes past net.core.rmem_max but needs real root; SO_RCVBUF is the fallback
// and is capped at rmem_max (4 MiB on these machines).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*bind_fn)(int, const struct sockaddr *, socklen_t);

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
  static bind_fn real_bind;
  if (!real_bind)
    real_bind = (bind_fn)dlsym(RTLD_NEXT, "bind");
  int rc = real_bind(fd, addr, len);
  if (rc != 0)
    return rc;

  int type = 0;
  socklen_t type_len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM)
    return rc;
  int size = 4 << 20;
  const char *env = getenv("DNSCHAIN_RCVBUF");
  if (env && atoi(env) > 0)
    size = atoi(env);
  // Best effort: the server works either way, only with more drops.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return rc;
}
