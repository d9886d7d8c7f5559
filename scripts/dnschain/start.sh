#!/usr/bin/env bash
# Starts the DNS resolver chain by hand, for poking at it with kdig:
#
#   unshare -n bash          # a private network namespace, as root
#   ip link set lo up
#   scripts/dnschain/start.sh /tmp/chain test [chain options]
#   kdig @127.0.0.2 www.e2e.test
#   scripts/dnschain/stop.sh /tmp/chain
#
# Tests, the demo and the benchmarks use run.sh, which does all of this and
# also reaps the servers. Refuses to run outside a private network namespace.
set -u
[ $# -ge 2 ] || { echo "usage: $0 RUNDIR ZONESET [chain options]" >&2; exit 2; }
. "$(dirname "$0")/chain.sh"
DNSCHAIN_DETACH=1 chain_start "$@"
