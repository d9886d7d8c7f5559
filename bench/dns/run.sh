#!/usr/bin/env bash
# Whole-run DNS benchmark of orvane against real servers on loopback, inside
# a private network namespace it makes itself. Not a test: run it by hand on
# a quiet machine (make bench). Every run is bounded in count and time.
#
#   bench/dns/run.sh [--orvane PATH] [--names N] [--runs R] [--big N]
#                    [--modes auth,recursive,delay] [--threads T] [--keep]
#
# Modes, each measured R times (default 3; the table shows medians):
#   auth       Knot on 127.0.0.2 serving the generated zones
#   recursive  Unbound on 127.0.0.2 in front of Knot on 127.0.0.10 (stub
#              zones); each round restarts both, then runs on a cold cache
#              and again on the warm one
#   delay      auth, through a relay on 127.0.0.20 that holds every reply
#              back 20 ms (the kernel here has no netem)
# plus one run of --big names (default 1000000; 0 skips it) against a
# wildcard zone, for peak memory.
#
# N names (default 200000): 40% with an A record, 10% a CNAME to one, 10%
# only a TXT record (NOERROR, empty answer: "error" with one resolver), 40%
# non-existent (bench/dns/gen.awk). In each mode dnsperf (1000 queries
# outstanding) measures the server's ceiling on the same names, then orvane
# runs with its default workers and batch against the one resolver. Every
# orvane run is checked: each name in the list its zone data calls for, the
# TXT names in neither. Dropped datagrams are counted from /proc/net/snmp
# (Udp RcvbufErrors + InErrors, this namespace only) around each run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Re-enter inside a new network namespace (see scripts/dnschain/run.sh).
if [ "${_BENCH_NETNS:-}" != "$$" ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec env _BENCH_NETNS=$$ "${ns[@]}" -- bash "$0" "$@"
fi
unset _BENCH_NETNS

orvane=$root/build/orvane names=200000 runs=3 big=1000000 modes=auth,recursive,delay
threads=1 keep=
while [ $# -gt 0 ]; do
  case $1 in
  --orvane) orvane=$2; shift ;;
  --names) names=$2; shift ;;
  --runs) runs=$2; shift ;;
  --big) big=$2; shift ;;
  --modes) modes=$2; shift ;;
  --threads) threads=$2; shift ;;
  --keep) keep=1 ;;
  *) sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d' >&2; exit 2 ;;
  esac
  shift
done
orvane=$(cd "$(dirname "$orvane")" && pwd)/$(basename "$orvane")
for tool in "$orvane" knotd unbound kdig dnsperf gcc /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "bench: $tool not found (scripts/install-deps.sh bench)" >&2; exit 1; }
done

. "$root/scripts/dnschain/chain.sh"
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench.XXXXXX")
chain=$work/chain
cleanup() {
  chain_stop "$chain"
  if [ -n "$keep" ]; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }

log "generating $names names and the zones in $work"
mkdir -p "$work/zones"
awk -v n="$names" -v big="$big" -v out="$work" -f "$here/gen.awk"
for kind in fp valid error big-fp big-valid; do
  [ -f "$work/want-$kind.txt" ] || continue
  LC_ALL=C sort -o "$work/want-$kind.txt" "$work/want-$kind.txt"
done

# "RcvbufErrors InErrors" of this namespace; InErrors includes the first.
udp_drops() { awk '/^Udp:/ && !h { h = 1; next } /^Udp:/ { print $6, $4 }' /proc/net/snmp; }
# drops_since "RCV IN": the counts added since.
drops_since() {
  local now old
  read -r -a now <<<"$(udp_drops)"
  read -r -a old <<<"$1"
  echo "$((now[0] - old[0])) $((now[1] - old[1]))"
}

# start_chain MODE: the servers for auth, recursive or delay; sets $target.
start_chain() {
  chain_stop "$chain"
  rm -rf "$chain"
  case $1 in
  recursive)
    chain_start "$chain" "$work/zones" --knot 127.0.0.10 --resolver 127.0.0.2 --second none \
      --silent none --threads "$threads" --ready-timeout 120 || exit 1
    target=127.0.0.2 ;;
  *)
    chain_start "$chain" "$work/zones" --knot 127.0.0.2 --resolver none --second none \
      --silent none --ready-timeout 120 || exit 1
    target=127.0.0.2
    if [ "$1" = delay ]; then
      chain_spawn "$chain" relay "$chain/udp_relay" 127.0.0.20 127.0.0.2 20
      chain_wait_rcode 127.0.0.20 z0.bench.test SOA NOERROR $(($(date +%s) + 10)) || exit 1
      target=127.0.0.20
    fi ;;
  esac
}

# dnsperf_run LABEL: one pass over the names, 1000 queries outstanding, at
# most 120 s. Appends "LABEL qps lost rcvbuf-errors in-errors cpu-s-per-100k"
# to $work/dnsperf.txt.
dnsperf_run() {
  local before out qps lost user sys cpu
  before=$(udp_drops)
  out=$(/usr/bin/time -f '%U %S' -o "$work/dnsperf.time" \
    dnsperf -s "$target" -d "$work/queries.txt" -c 100 -q 1000 -n 1 -l 120 -t 5 2>&1)
  qps=$(sed -n 's/.*Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  lost=$(sed -n 's/.*Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  read -r user sys <"$work/dnsperf.time"
  cpu=$(awk -v u="$user" -v s="$sys" -v n="$names" 'BEGIN { printf "%.2f", (u + s) * 100000 / n }')
  echo "$1 ${qps%.*} ${lost:-?} $(drops_since "$before") $cpu" >>"$work/dnsperf.txt"
  log "dnsperf $1: ${qps%.*} q/s, lost ${lost:-?}, $cpu CPU s/100k"
}

# orvane_run LABEL INPUT [WANT]: one run with fresh result lists, checked
# against $work/WANT-fp.txt and WANT-valid.txt when WANT is given. Appends
# "LABEL names/s wall-names/s cpu-s-per-100k rss-MiB rcvbuf-errors in-errors
# verdicts" to $work/orvane.txt.
orvane_run() {
  local label=$1 input=$2 want=${3:-} dir=$work/out before drops rate wall user sys cpu rss n
  rm -rf "$dir" && mkdir -p "$dir"
  n=$(wc -l <"$input")
  before=$(udp_drops)
  /usr/bin/time -f '%e %U %S %M' -o "$dir/time" timeout 900 "$orvane" --input "$input" \
    -output-fp "$dir/fp.txt" -output-valid "$dir/valid.txt" -resolvers "$target" >"$dir/console" 2>&1
  drops=$(drops_since "$before")
  rate=$(sed -n 's/^Done: .*(\([0-9]*\)\/s).*/\1/p' "$dir/console")
  read -r wall user sys rss <"$dir/time"
  cpu=$(awk -v u="$user" -v s="$sys" -v n="$n" 'BEGIN { printf "%.2f", (u + s) * 100000 / n }')
  wall=$(awk -v w="$wall" -v n="$n" 'BEGIN { printf "%.0f", n / w }')
  rss=$((rss / 1024))
  # Every name where its zone data puts it; the rest (TXT only) in neither.
  local verdict=- wrong=0 kind
  if [ -n "$want" ]; then
    for kind in fp valid; do
      wrong=$((wrong + $(grep -v '^#' "$dir/$kind.txt" | comm -3 - "$work/$want-$kind.txt" | wc -l)))
    done
    if [ $wrong = 0 ]; then verdict=ok; else verdict="${wrong}-wrong"; fi
  fi
  echo "$label ${rate:-?} $wall $cpu $rss $drops $verdict" >>"$work/orvane.txt"
  log "orvane $label: ${rate:-?} names/s ($wall with start-up and saving), $cpu CPU s/100k," \
    "${rss} MiB, UDP rcvbuf/in errors ${drops/ //}, verdicts $verdict"
  grep -E '^(Done|Rate limit)' "$dir/console" | sed 's/^/    /' >&2
}

IFS=, read -r -a mode_list <<<"$modes"
for mode in "${mode_list[@]}"; do
  case $mode in
  auth | delay)
    log "mode $mode"
    start_chain "$mode"
    for ((r = 0; r < runs; r++)); do dnsperf_run "$mode"; done
    for ((r = 0; r < runs; r++)); do orvane_run "$mode" "$work/names.txt" want; done ;;
  recursive)
    log "mode recursive (Unbound threads: $threads)"
    for ((r = 0; r < runs; r++)); do
      start_chain recursive
      dnsperf_run recursive-cold
      dnsperf_run recursive-warm
    done
    for ((r = 0; r < runs; r++)); do
      start_chain recursive
      orvane_run recursive-cold "$work/names.txt" want
      orvane_run recursive-warm "$work/names.txt" want
    done ;;
  *) echo "bench: unknown mode $mode" >&2; exit 2 ;;
  esac
done
if [ "$big" -gt 0 ]; then
  log "memory run: $big names"
  start_chain auth
  orvane_run "auth-$big" "$work/big.txt" want-big
fi
chain_stop "$chain"

# The table: medians per label, in the order the labels first appear.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
printf '\n%s: %d names (40%% A, 10%% CNAME, 10%% TXT only, 40%% none), medians of %d runs\n' \
  "$orvane" "$names" "$runs"
fmt='%-15s %9s %9s %8s %6s %10s %8s %6s %9s %8s\n'
printf "$fmt" mode names/s wall/s CPU/100k "RSS" dnsperf/s CPU/100k lost "UDP drops" verdicts
printf "$fmt" "" "" "" "s" MiB q/s s "" rcvbuf/in ""
for label in $(awk '!seen[$1]++ { print $1 }' "$work/orvane.txt"); do
  col() { awk -v l="$label" -v c="$2" '$1 == l { print $c }' "$1" | median; }
  drops=$(awk -v l="$label" '$1 == l { r += $6; i += $7 } END { print r + 0 "/" i + 0 }' "$work/orvane.txt")
  verdicts=$(awk -v l="$label" '$1 == l { print $8 }' "$work/orvane.txt" | sort -u | paste -sd/)
  dq=- dl=- dc=-
  if [ -f "$work/dnsperf.txt" ] && grep -q "^$label " "$work/dnsperf.txt"; then
    dq=$(col "$work/dnsperf.txt" 2)
    dc=$(col "$work/dnsperf.txt" 6)
    dl=$(awk -v l="$label" '$1 == l { s += $3 } END { print s + 0 }' "$work/dnsperf.txt")
  fi
  printf "$fmt" "$label" "$(col "$work/orvane.txt" 2)" "$(col "$work/orvane.txt" 3)" \
    "$(col "$work/orvane.txt" 4)" "$(col "$work/orvane.txt" 5)" "$dq" "$dc" "$dl" "$drops" "$verdicts"
done
cat <<EOF
names/s: orvane's summary line (checks only); wall/s: names over the whole
process time (reading, sorting, saving too); CPU: user+sys per 100k names;
RSS: peak; lost: dnsperf queries without reply; UDP drops: Udp RcvbufErrors
and InErrors (which include the former) in the namespace during orvane's
runs, summed; verdicts: names in a wrong list or missing. auth-$big: one
run of $big names, for memory.
EOF
