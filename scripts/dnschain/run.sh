#!/usr/bin/env bash
# Runs one command next to the DNS resolver chain, in a private network
# namespace of its own, and stops every server afterwards:
#
#   scripts/dnschain/run.sh [chain options] ZONESET -- COMMAND [ARGS...]
#
# ZONESET and the chain options are those of chain_start (chain.sh): e.g.
# "test" for the end-to-end zones, "examples/zones" for the demo's. The
# command sees the addresses in DNSCHAIN_RESOLVER (127.0.0.2), DNSCHAIN_SECOND
# (127.0.0.3), DNSCHAIN_SILENT (127.0.0.4) and DNSCHAIN_KNOT (127.0.0.10), and
# the run directory in DNSCHAIN_DIR. The exit status is the command's, or 125
# when the chain could not be started.
#
# The namespace holds only a loopback interface, so nothing the command or
# the servers send can leave the machine. As root it is a plain network
# namespace (real root keeps SO_RCVBUFFORCE); otherwise a user namespace too.
set -u

# Re-enter this script inside a new network namespace. unshare execs in
# place, so the PID stays the same and tells the second pass it is inside.
if [ "${_DNSCHAIN_NETNS:-}" != "$$" ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec env _DNSCHAIN_NETNS=$$ "${ns[@]}" -- bash "$0" "$@"
fi
unset _DNSCHAIN_NETNS

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=chain.sh
. "$here/chain.sh"

opts=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  opts+=("$1")
  shift
done
if [ $# -lt 2 ] || [ ${#opts[@]} -lt 1 ]; then
  echo "usage: $0 [chain options] ZONESET -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift
zoneset=${opts[-1]}
unset 'opts[-1]'

ip link set lo up || { chain_log "cannot bring up lo"; exit 125; }

rundir=$(mktemp -d "${TMPDIR:-/tmp}/dnschain.XXXXXX") || exit 125
cleanup() {
  chain_stop "$rundir"
  if [ -n "${DNSCHAIN_KEEP:-}" ]; then chain_log "kept $rundir"; else rm -rf "$rundir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

chain_start "$rundir" "$zoneset" "${opts[@]}" || exit 125
"$@"
