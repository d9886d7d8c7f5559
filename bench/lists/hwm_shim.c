// Preloaded into orvane by bench/lists/memory.sh. When the run writes its
// "Done:" line, every check is over and the merge and save have not begun:
// the process's peak resident size at that instant (VmHWM) is the peak
// while checking. It goes, as "checking KiB", into the file that HWM_FILE
// names; the peak of the whole run comes from GNU time. Read before the
// line is written, so the save cannot have started yet.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void *, size_t);

static void note_peak(void) {
  const char *out = getenv("HWM_FILE");
  if (!out)
    return;
  char status[8192];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0)
    return;
  status[n] = 0;
  const char *hwm = strstr(status, "VmHWM:");
  if (!hwm)
    return;
  long kib = strtol(hwm + 6, NULL, 10);
  FILE *f = fopen(out, "a");
  if (!f)
    return;
  fprintf(f, "checking %ld\n", kib);
  fclose(f);
}

ssize_t write(int fd, const void *buf, size_t len) {
  static write_fn real_write;
  if (!real_write)
    real_write = (write_fn)dlsym(RTLD_NEXT, "write");
  if (fd == STDOUT_FILENO && len >= 6 && memcmp(buf, "Done: ", 6) == 0)
    note_peak();
  return real_write(fd, buf, len);
}
