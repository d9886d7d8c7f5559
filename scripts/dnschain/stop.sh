#!/usr/bin/env bash
# Stops the servers that start.sh started for RUNDIR, each by its own PID.
set -u
[ $# -eq 1 ] || { echo "usage: $0 RUNDIR" >&2; exit 2; }
. "$(dirname "$0")/chain.sh"
chain_stop "$1"
