#!/usr/bin/env bash
# What the saves as the run goes cost: both result lists already hold N
# names (half each, as the tool writes them), and a run finds NEW names more
# against a resolver that answers each client at most LIMIT queries a
# second (the field bench's chain: Knot, Unbound with its ip-ratelimit, a
# relay holding each reply DELAY ms). The run saves both lists every minute
# at a batch's end and once at its end; strace times each save, from the
# open of its new file to its rename, and the bench prints the saves' share
# of the run's time, with the load average before and after.
#
#   bench/lists/saves.sh                      # N=3000000 NEW=200000 LIMIT=1500
#   N=10000000 bench/lists/saves.sh
#
# Needs: knotd, unbound, strace, gcc (the relay), unshare. Everything runs
# on loopback inside a private network namespace made here; the run is
# bounded by LIMIT_S seconds.
set -euo pipefail

N=${N:-3000000}
NEW=${NEW:-200000}
LIMIT=${LIMIT:-1500}
DELAY=${DELAY:-20}
LIMIT_S=${LIMIT_S:-900}
root=$(cd "$(dirname "$0")/../.." && pwd)
ORVANE=$(realpath "${ORVANE:-$root/build/orvane}")

if [ -z "${ORVANE_SAVES_INSIDE:-}" ]; then
  exec env ORVANE_SAVES_INSIDE=1 ORVANE="$ORVANE" N="$N" NEW="$NEW" LIMIT="$LIMIT" \
    DELAY="$DELAY" LIMIT_S="$LIMIT_S" unshare -rn bash "$0" "$@"
fi

for tool in "$ORVANE" knotd unbound strace gcc; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "saves.sh: $tool not found (scripts/install-deps.sh bench)" >&2; exit 1; }
done
. "$root/scripts/dnschain/chain.sh"
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-saves.XXXXXX")
chain=$work/chain
cleanup() {
  chain_stop "$chain"
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "generating $NEW names to find and lists of $N known names" >&2
mkdir -p "$work/zones"
awk -v n="$NEW" -v big=0 -v plain=1 -v out="$work" -f "$root/bench/dns/gen.awk"
# The known names: under a zone the chain does not serve, never asked.
awk -v n="$N" -v dir="$work" 'BEGIN {
  fp = dir "/fp.txt"; va = dir "/valid.txt"
  print "# Brimwell DNS False Positives (NXDOMAIN)" > fp
  print "# Total: " int(n / 2) > fp
  print "# Brimwell DNS Valid Domains (A record confirmed)" > va
  print "# Total: " (n - int(n / 2)) > va
}'
awk -v n="$N" 'BEGIN { for (i = 0; i < n; i++) printf "k%09d.known.test\n", i }' |
  LC_ALL=C sort >"$work/known"
awk -v fp="$work/fp.txt" -v va="$work/valid.txt" \
  'NR % 2 == 1 { print > fp } NR % 2 == 0 { print > va }' "$work/known"
cat "$work/known" "$work/names.txt" >"$work/in.txt"
rm "$work/known"

chain_start "$chain" "$work/zones" --knot 127.0.0.10 --resolver 127.0.0.2 --second none \
  --silent none --ratelimit "$LIMIT" --ready-timeout 120 >&2
chain_spawn "$chain" relay "$chain/udp_relay" 127.0.0.20 127.0.0.2 "$DELAY"
chain_wait_rcode 127.0.0.20 z0.bench.test SOA NOERROR $(($(date +%s) + 10))
sleep 1.1

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cmd=("$ORVANE" -input in.txt -output-fp fp.txt -output-valid valid.txt -resolvers 127.0.0.20)
start=$(date +%s%N)
(cd "$work" && timeout "$LIMIT_S" strace -f -qq --seccomp-bpf -ttt -e trace=openat,rename \
  -o "$work/trace" "${cmd[@]}" >"$work/console" 2>&1) || true
end=$(date +%s%N)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$work/console" >&2

# Each save: from the open of its new file (".NAME.orvane-XXXXXXXX") to the
# rename of that file over the list.
awk -v total_ns=$((end - start)) '
  /openat\(.*\.orvane-[A-Za-z0-9]+"/ && !/-lock"/ {
    match($0, /\.orvane-[A-Za-z0-9]+"/); k = substr($0, RSTART, RLENGTH); open[k] = $2 }
  /rename\(/ { match($0, /\.orvane-[A-Za-z0-9]+"/); k = substr($0, RSTART, RLENGTH)
    if (k in open) { saves++; secs += $2 - open[k]; delete open[k] } }
  END { run = total_ns / 1e9
    printf "run %.1f s; %d list saves (both lists, every minute and at the end) took %.2f s: %.2f%% of the run\n",
      run, saves, secs, 100 * secs / run }' "$work/trace"
echo "command: (in the scratch dir) ${cmd[*]}"
echo "known names $N, new names $NEW, limit $LIMIT/s, reply delay $DELAY ms; load average before: $load_before, after: $load_after"
