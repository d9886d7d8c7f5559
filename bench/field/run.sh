#!/usr/bin/env bash
# Field benchmark: orvane against a resolver that limits each client, the way
# public resolvers do, behind a round trip, run after run until every name
# has a verdict. It is what the tables of docs/performance.md are built from.
# Everything runs on loopback inside a private network namespace it makes
# itself; every run and every configuration is bounded in count and time.
#
#   bench/field/run.sh [--orvane PATH] [--names N] [--limits Q,Q...]
#                      [--workers W,W...] [--moving Q:S,Q:S...|none]
#                      [--delay MS] [--max-runs R] [--second Q2]
#                      [--first never|closes@MS]
#                      [--max-seconds S] [--results FILE] [--smoke] [--keep]
#
# The chain (scripts/dnschain): Knot on 127.0.0.10 serves N generated names
# (bench/dns/gen.awk with plain=1: 50% A, 10% CNAME, 40% non-existent, so
# every name can get a verdict); Unbound on 127.0.0.2 resolves them and
# answers each client address at most Q queries a second, dropping the rest
# unanswered (chain option --ratelimit); a relay on 127.0.0.20 holds every
# reply back MS ms (default 20), the round trip. orvane asks the relay, so
# Unbound sees one client, as a public resolver sees one machine. With
# --second Q2 a second Unbound on 127.0.0.3, limited to Q2 queries a second
# (0: no limit), stands behind its own relay on 127.0.0.30, and orvane asks
# it after the first (-resolvers 127.0.0.20,127.0.0.30); --second shared
# puts that relay in front of the first Unbound instead: a second address of
# one service that counts the client's queries to both together.
# With --first, orvane asks 127.0.0.40 first and the relay after it, and
# nothing listens at 127.0.0.40 for most of the row, so each query there
# gets an ICMP port unreachable at once: "never", a resolver that never
# listened; "closes@MS", one that answered (a relay of its own in front of
# the first Unbound) until MS ms into the row's first run, when the bench
# stops it.
#
# For each limit Q (default 1500,500; 0: no limit; "none": no such rows) and each
# -workers W (default default,30,10) the chain is started afresh, and
# orvane runs with its default options but -workers on the same two result
# lists, run after run with no pause, until both lists together hold every
# name: at most R runs (default 40) and S seconds (default 1800) per row.
# W "default" runs orvane with no -workers option at all: its adaptive
# window under the default ceiling (1000); a number is a hand-tuned
# ceiling (30 = 1,500/s × 20 ms, 10 = 500/s × 20 ms, the README's rule of
# thumb). Every verdict is checked against the zone data, and Unbound's own
# counters (read through the chain's --control socket) say how many
# queries it dropped over its limit. At the end a Markdown table is
# printed, ready to paste.
#
# A limit may also be a shape that nftables makes on the way to the relay
# (the input hook, inside this namespace), with Unbound then unlimited:
#   bucket@R/B  a token bucket per client address: R a second, bursts of B
#               (Google documents "short bursts"); what it finds empty is
#               dropped
#   ban@R/S     a client that passes R a second (a bucket of R, burst 100)
#               is banned S seconds: all it sends is dropped meanwhile, as
#               AdGuard's servers ban a subnet
#   loss@P      P queries in 1000 lost at random on the path, no limit
#   slow@P/MS   no limit, but P % of the names (the same ones on every
#               attempt, by a hash of the name) answered only after MS ms,
#               as a public resolver answers names whose servers are dead:
#               the relay holds their replies (udp_relay's SLOW_PERCENT
#               SLOW_MS), not nftables
#   slow@P/MS/Q the same behind Unbound's limit of Q a second (its drops
#               are Unbound's count): a block list through a public
#               resolver, where slow names hold their place in the window
# Their drops are the rules' own counters (slow@ drops nothing of its own; with a limit, Unbound's count). For bucket@ and ban@ the rule
# of thumb's ceiling is R × round trip, as for Unbound's limit; loss@ has
# no rate to tune to (-workers sets only the ceiling of the same adaptive
# window), and its queries lost at random are names for the next run.
#
# --moving adds one row, after the others, whose limit moves while orvane
# runs with default options: Q:S phases, Q queries a second for S seconds
# each (default 1500:20,500:20,1500:30; "none" leaves the row out). The
# chain starts with the first Q; the phases count in whole seconds of the
# clock, as Unbound counts its limit, from the first one after the first
# run starts, and at each later phase's start the bench gives the running
# Unbound its new limit (unbound-control set_option ip-ratelimit). After
# the last phase the limit stays, and the row goes on like any other until
# every name has a verdict. orvane prints nothing per second, so the bench
# reads Unbound's counters at each of those seconds and prints, after the
# table, what it answered and dropped in each: the window following the
# limit down and up again. Give more names than the phases allow answers
# (the default's: about 85,000), or the row, and its series, may end
# before the phases do.
#
# --smoke is a short check of the whole bench (make test runs it): 2000
# names, limit 500/s, -workers default (its window must find the limit)
# and 5 (under it), and a limit moving from 500/s to 100/s (--moving
# 500:1,100:4: the phases allow fewer answers than there are names, so the
# row outlasts them), at most 180 s each. --results FILE copies the
# raw per-row lines (see measure below) there, and the moving row's
# per-second lines (second, limit, answered, dropped) to FILE.moving.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Re-enter inside a new network namespace (see scripts/dnschain/run.sh).
if [ "${_FIELD_NETNS:-}" != "$$" ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec env _FIELD_NETNS=$$ "${ns[@]}" -- bash "$0" "$@"
fi
unset _FIELD_NETNS

orvane=$root/build/orvane names=100000 limits=1500,500 workers=default,30,10 delay=20
moving=1500:20,500:20,1500:30 max_runs=40 max_seconds=1800 results="" keep="" second="" first=""
while [ $# -gt 0 ]; do
  case $1 in
  --orvane) orvane=$2; shift ;;
  --names) names=$2; shift ;;
  --limits) limits=$2; shift ;;
  --workers) workers=$2; shift ;;
  --moving) moving=$2; shift ;;
  --delay) delay=$2; shift ;;
  --max-runs) max_runs=$2; shift ;;
  --max-seconds) max_seconds=$2; shift ;;
  --second) second=$2; shift ;;
  --first) first=$2; shift ;;
  --results) results=$2; shift ;;
  --smoke) names=2000 limits=500 workers=default,5 moving=500:1,100:4 max_runs=20 max_seconds=180 ;;
  --keep) keep=1 ;;
  *) sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d' >&2; exit 2 ;;
  esac
  shift
done
limit_list=()
[ "$limits" = none ] || IFS=, read -r -a limit_list <<<"$limits"
for v in "$names" "$delay" "$max_runs" "$max_seconds"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "bench-field: '$v' is not a positive whole number" >&2; exit 2; }
done
shapes=""
for v in "${limit_list[@]}"; do
  [[ $v =~ ^([0-9]+|bucket@[1-9][0-9]*/[1-9][0-9]*|ban@[1-9][0-9]*/[1-9][0-9]*|loss@[1-9][0-9]*|slow@[1-9][0-9]*/[0-9]+(/[1-9][0-9]*)?)$ ]] ||
    { echo "bench-field: limit '$v' is neither a number nor bucket@R/B, ban@R/S, loss@P, slow@P/MS[/Q]" >&2; exit 2; }
  if [[ $v =~ ^slow@([0-9]+)/([0-9]+)(/[0-9]+)?$ ]]; then
    [ "${BASH_REMATCH[1]}" -le 100 ] && [ "${BASH_REMATCH[2]}" -le 60000 ] ||
      { echo "bench-field: limit '$v': at most 100 % of the names, held at most 60000 ms" >&2; exit 2; }
  elif [[ $v == *@* ]]; then
    shapes=1
  fi
done
for v in ${workers//,/ }; do
  [[ $v =~ ^([1-9][0-9]*|default)$ ]] ||
    { echo "bench-field: -workers '$v' is neither a positive number nor 'default'" >&2; exit 2; }
done
phase='[1-9][0-9]*:[1-9][0-9]*'
[[ $moving =~ ^(none|$phase(,$phase)*)$ ]] ||
  { echo "bench-field: --moving '$moving' is neither LIMIT:SECONDS,... nor 'none'" >&2; exit 2; }
[ ${#limit_list[@]} -gt 0 ] || [ "$moving" != none ] ||
  { echo "bench-field: no rows: --limits none and --moving none" >&2; exit 2; }
if [ "$moving" != none ]; then
  moving_seconds=$(tr , '\n' <<<"$moving" | awk -F: '{ s += $2 } END { print s }')
  [ "$moving_seconds" -le "$max_seconds" ] ||
    { echo "bench-field: --moving lasts $moving_seconds s, more than --max-seconds" >&2; exit 2; }
fi
[[ $second =~ ^([0-9]*|shared)$ ]] ||
  { echo "bench-field: --second '$second' is neither a whole number nor 'shared'" >&2; exit 2; }
[[ $first =~ ^(|never|closes@[0-9]+)$ ]] ||
  { echo "bench-field: --first '$first' is neither 'never' nor closes@MS" >&2; exit 2; }
resolvers=127.0.0.20 relays=relay
if [ -n "$second" ]; then resolvers=127.0.0.20,127.0.0.30 relays="relay relay2"; fi
if [ -n "$first" ]; then resolvers=127.0.0.40,$resolvers; fi
if [[ $first == closes@* ]]; then relays="first $relays"; fi
orvane=$(cd "$(dirname "$orvane")" && pwd)/$(basename "$orvane")
for tool in "$orvane" knotd unbound unbound-control kdig gcc ${shapes:+nft}; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "bench-field: $tool not found (scripts/install-deps.sh bench)" >&2; exit 1; }
done
# The ceiling of a "default" row, for its table cells: as orvane states it.
default_workers=$("$orvane" -h 2>&1 | awk '/^ *-workers/ { getline
  if (match($0, /default [0-9]+/)) print substr($0, RSTART + 8, RLENGTH - 8) }')
[ -n "$default_workers" ] ||
  { echo "bench-field: $orvane -h states no default for -workers" >&2; exit 1; }

. "$root/scripts/dnschain/chain.sh"
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-field.XXXXXX")
chain=$work/chain
child="" mover=""
cleanup() {
  # A run still going when the bench is stopped ends with it, and so does
  # the loop that moves a limit.
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child" 2>/dev/null
  [ -n "$mover" ] && kill -TERM "$mover" 2>/dev/null && wait "$mover" 2>/dev/null
  chain_stop "$chain"
  if [ -n "$keep" ]; then echo "bench-field: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
now_ms() { date +%s%3N; }

log "generating $names names and their zones in $work"
mkdir -p "$work/zones"
awk -v n="$names" -v big=0 -v plain=1 -v out="$work" -f "$root/bench/dns/gen.awk"
for kind in fp valid; do
  LC_ALL=C sort -o "$work/want-$kind.txt" "$work/want-$kind.txt"
done

# start_chain LIMIT: Knot, the limited Unbound, and the relay in front of it
# (and the second ones), each relay holding the slow names' replies longer
# when relay_slow holds udp_relay's SLOW_PERCENT SLOW_MS.
relay_slow=()
start_chain() {
  chain_stop "$chain"
  rm -rf "$chain"
  local more=(--second none) upstream2=127.0.0.3
  if [ "$second" = shared ]; then
    upstream2=127.0.0.2
  elif [ -n "$second" ]; then
    more=(--second 127.0.0.3 --second-ratelimit "$second")
  fi
  chain_start "$chain" "$work/zones" --knot 127.0.0.10 --resolver 127.0.0.2 "${more[@]}" \
    --silent none --ratelimit "$1" --control yes --ready-timeout 120 || exit 1
  chain_spawn "$chain" relay "$chain/udp_relay" 127.0.0.20 127.0.0.2 "$delay" "${relay_slow[@]}"
  chain_wait_rcode 127.0.0.20 z0.bench.test SOA NOERROR $(($(date +%s) + 10)) || exit 1
  if [ -n "$second" ]; then
    chain_spawn "$chain" relay2 "$chain/udp_relay" 127.0.0.30 "$upstream2" "$delay" "${relay_slow[@]}"
    chain_wait_rcode 127.0.0.30 z0.bench.test SOA NOERROR $(($(date +%s) + 10)) || exit 1
  fi
  if [[ $first == closes@* ]]; then
    chain_spawn "$chain" first "$chain/udp_relay" 127.0.0.40 127.0.0.2 "$delay" "${relay_slow[@]}"
    chain_wait_rcode 127.0.0.40 z0.bench.test SOA NOERROR $(($(date +%s) + 10)) || exit 1
  fi
  # The probes above count against this second's limit: start clean.
  sleep 1.1
}

# close_first: stops the relay at 127.0.0.40 (--first closes@MS), whose
# port then answers every query with an ICMP unreachable.
close_first() {
  local pid
  pid=$(awk '$1 == "first" { print $2 }' "$chain/pids")
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  return 0
}

# shape_start SHAPE: the nftables rules of a bucket@, ban@ or loss@ row in
# front of the relay (queries from any client to 127.0.0.20:53; the relay's
# own queries to Unbound and every reply pass). A number: none.
shape_start() {
  nft delete table inet field 2>/dev/null
  local kind=${1%%@*} arg=${1#*@} rule match="ip daddr 127.0.0.20 udp dport 53" set=""
  case $kind in
  bucket)
    rule="$match meter bucket { ip saddr limit rate over ${arg%/*}/second burst ${arg#*/} packets } counter drop" ;;
  ban)
    set="set banned { type ipv4_addr; flags dynamic, timeout; timeout ${arg#*/}s; }"
    rule="$match ip saddr @banned counter drop
    $match meter passing { ip saddr limit rate over ${arg%/*}/second burst 100 packets } add @banned { ip saddr } counter drop" ;;
  loss)
    rule="$match numgen random mod 1000 < $arg counter drop" ;;
  *) return 0 ;;
  esac
  printf 'table inet field {\n  %s\n  chain input {\n    type filter hook input priority 0; policy accept;\n    %s\n  }\n}\n' \
    "$set" "$rule" | nft -f - || { log "  nftables refused the rules of $1"; exit 1; }
}

# shape_dropped: what the rules of shape_start dropped so far (0: none).
shape_dropped() {
  nft list table inet field 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}

# diagnose DIR LABEL: for a row that did not complete, what each server of
# the chain now answers for a name still without a verdict, and the
# servers' logs kept in $work/diag-LABEL (see --keep).
diagnose() {
  local name a
  name=$(cat "$1"/fp.txt "$1"/valid.txt 2>/dev/null | grep -v '^#' | LC_ALL=C sort |
    LC_ALL=C comm -13 - <(LC_ALL=C sort "$work/names.txt") | head -n 1)
  for a in 127.0.0.10 127.0.0.2 127.0.0.20 ${second:+127.0.0.30}; do
    log "  $name at $a: $(chain_rcode "$a" "$name" A 2)"
  done
  mkdir -p "$work/diag-$2"
  cp "$chain"/*.log "$chain"/*.out "$chain"/*.conf "$work/diag-$2/" 2>/dev/null
}

# listed FILE: the names in a result list (0 when there is none yet).
listed() { if [ -f "$1" ]; then grep -vc '^#' "$1"; else echo 0; fi; }

# ubctl NAME ARGS...: unbound-control to the chain's Unbound NAME
# (resolver or second).
ubctl() { unbound-control -c "$chain/unbound-$1.conf" "${@:2}"; }

# counters NAME: "queries dropped-over-the-limit" as Unbound NAME counted
# them since it started, every query it took included; "- -" when it does
# not answer.
counters() {
  ubctl "$1" stats_noreset 2>/dev/null | awk -F= '
    $1 == "total.num.queries" { q = $2 } $1 == "total.num.queries_ip_ratelimited" { r = $2 }
    END { if (q == "") print "- -"; else print q, r + 0 }'
}

# dropped: the queries the limited Unbounds of the chain dropped so far.
dropped() {
  local name total=0 q r
  for name in resolver ${second:+second}; do
    [ "$name" = second ] && [ "$second" = shared ] && continue
    read -r q r <<<"$(counters "$name")"
    [ "$r" = - ] && { echo -; return; }
    total=$((total + r))
  done
  echo "$total"
}

# move_limit PHASES START-MS: reads the first Unbound's counters at
# START-MS (epoch milliseconds) and then just before each whole second of
# the clock, which is what Unbound counts its limit in, until the phases
# end; prints a line "k limit queries dropped" for each, k = 0 at START-MS
# and 1, 2... at the whole seconds, the limit being the one that holds
# until the next line ("-" on the last). The phases count from the first
# whole second, the first phase taking in the part of a second before it;
# at each later phase's start the limit moves, just after the second has
# begun, so each line's difference to the next belongs to one limit. The
# chain starts with the first phase's limit.
move_limit() {
  local start=$2 first k end=1 limit=- phase q r out
  local -A from=([0]="${1%%:*}")
  IFS=, read -r -a phase_list <<<"$1"
  for phase in "${phase_list[@]}"; do
    from[$end]=${phase%:*}
    end=$((end + ${phase#*:}))
  done
  first=$(((start / 1000 + 1) * 1000))
  for ((k = 0; k <= end; k++)); do
    # Before the second ends, not after: a client over the limit gets the
    # whole of a second's allowance in its first milliseconds, and a read
    # a little late would count that to the second before.
    [ "$k" -gt 0 ] && sleep_until $((first + (k - 1) * 1000 - 30))
    read -r q r <<<"$(counters resolver)"
    limit=${from[$k]:-$limit}
    [ "$k" = "$end" ] && limit=-
    echo "$k $limit $q $r"
    if [ "$k" -gt 1 ] && [ -n "${from[$k]:-}" ]; then
      sleep_until $((first + (k - 1) * 1000 + 5))
      out=$(ubctl resolver set_option "ip-ratelimit:" "$limit" 2>&1)
      if [ "$out" = ok ]; then log "  limit now $limit/s"; else
        log "  limit not moved to $limit/s: $out"
      fi
    fi
  done
}

# sleep_until MS: until the epoch millisecond MS (at once if it is past).
sleep_until() {
  local ms=$(($1 - $(now_ms)))
  [ "$ms" -gt 0 ] && sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"
  return 0
}

# measure LIMIT WORKERS: runs orvane until every name has a verdict, within
# the bounds; LIMIT may be --moving's phases, WORKERS "default" (no
# -workers option). Appends one line to $work/results.txt:
#   limit workers first-rate first-error-% stopped runs wall-s names/s
#   queries-sent verdicts cut-runs dropped
# cut-runs: runs whose console has the note of a first cut; dropped: the
# queries the limited Unbounds dropped over their limits ("-" when their
# counters could not be read).
measure() {
  local limit=$1 w=$2 dir=$work/out run=0 stopped=0 cut=0 start elapsed left
  local first_rate=- first_err=- have=0 before idle=0 status dropped_before
  local cap=(-workers "$w")
  [ "$w" = default ] && cap=()
  rm -rf "$dir" && mkdir -p "$dir"
  local unbound_limit=${limit%%:*}
  [[ $limit == *@* ]] && unbound_limit=0
  relay_slow=()
  if [[ $limit =~ ^slow@([0-9]+)/([0-9]+)(/([0-9]+))?$ ]]; then
    relay_slow=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
    unbound_limit=${BASH_REMATCH[4]:-0}
  fi
  start_chain "$unbound_limit"
  if [[ $limit == *:* ]]; then log "limit moving, $limit (limit/s:seconds), -workers $w"; else
    log "limit $limit/s, -workers $w"
  fi
  dropped_before=$(dropped)
  shape_start "$limit"
  start=$(now_ms)
  if [[ $limit == *:* ]]; then
    move_limit "$limit" "$start" >"$work/moving.txt" &
    mover=$!
  fi
  while [ "$have" -lt "$names" ] && [ "$run" -lt "$max_runs" ]; do
    left=$((max_seconds - ($(now_ms) - start) / 1000))
    [ "$left" -gt 0 ] || break
    run=$((run + 1)) before=$have
    # In the background, so that a signal to the bench is handled at once
    # rather than after the run.
    if [ "$run" = 1 ] && [[ $first == closes@* ]]; then
      (sleep_until $(($(now_ms) + ${first#closes@})); close_first) &
    fi
    timeout "$left" "$orvane" --input "$work/names.txt" -output-fp "$dir/fp.txt" \
      -output-valid "$dir/valid.txt" -resolvers "$resolvers" "${cap[@]}" >"$dir/console" 2>&1 &
    child=$!
    wait "$child"
    status=$?
    child=""
    have=$(($(listed "$dir/fp.txt") + $(listed "$dir/valid.txt")))
    local done_line
    done_line=$(grep '^Done:' "$dir/console")
    grep -q '^Rate limit detected' "$dir/console" && stopped=$((stopped + 1))
    grep -Eq '^note: resolver .* dropped queries[:;] ' "$dir/console" && cut=$((cut + 1))
    if [ "$run" = 1 ] && [ -n "$done_line" ]; then
      first_rate=$(sed -n 's/^Done: .*(\([0-9]*\)\/s).*/\1/p' <<<"$done_line")
      first_err=$(sed -nE 's/^Done: ([0-9]+) checked.* errors=([0-9]+)$/\2 \1/p' <<<"$done_line" |
        awk '{ printf "%.2f", $2 ? 100 * $1 / $2 : 0 }')
    fi
    log "  run $run (status $status): ${done_line:-no summary}; $have of $names listed" \
      "$(grep -o '^Rate limit detected.*' "$dir/console")"
    # What the run said of each resolver's window (standard error).
    grep -E '^(note|warning): ' "$dir/console" | while IFS= read -r line; do log "    $line"; done
    [ "$status" = 0 ] || break
    # Runs that add nothing will not start adding: something besides the
    # limit is wrong, and the servers' own view of it is more use.
    if [ "$have" = "$before" ]; then idle=$((idle + 1)); else idle=0; fi
    [ "$idle" -lt 5 ] || { log "  five runs in a row added no verdict: giving up on this row"; break; }
  done
  elapsed=$(($(now_ms) - start))
  # The series ends with the row: a second cut short would mislead.
  [ -n "$mover" ] && kill -TERM "$mover" 2>/dev/null && wait "$mover" 2>/dev/null
  mover=""
  local drops
  drops=$(dropped)
  [ "$drops" = - ] || [ "$dropped_before" = - ] || drops=$((drops - dropped_before))
  if [[ $limit == *@* && $limit != slow@* ]]; then
    drops=$(shape_dropped)
    nft delete table inet field 2>/dev/null
  fi
  if [ "$have" -lt "$names" ]; then diagnose "$dir" "$limit-$w"; fi
  chain_stop "$chain"
  local sent=0 r n
  for r in $relays; do
    n=$(sed -n 's/^udp_relay: \([0-9]*\) queries forwarded.*/\1/p' "$chain/$r.out")
    sent=$((sent + ${n:-0}))
  done
  # nftables drops in front of the relay: those never reached it.
  [[ $limit == *@* ]] && sent=$((sent + drops))

  # Every listed name where its zone data puts it; none missing.
  local wrong=0 missing=0 kind verdict
  for kind in fp valid; do
    [ -f "$dir/$kind.txt" ] || : >"$dir/$kind.txt"
    wrong=$((wrong + $(grep -v '^#' "$dir/$kind.txt" | comm -23 - "$work/want-$kind.txt" | wc -l)))
    missing=$((missing + $(grep -v '^#' "$dir/$kind.txt" | comm -13 - "$work/want-$kind.txt" | wc -l)))
  done
  if [ "$wrong" -gt 0 ]; then
    verdict="${wrong}-wrong"
  elif [ "$missing" -gt 0 ]; then
    verdict="${missing}-missing"
  else
    verdict=ok
  fi
  local secs rate
  secs=$(awk -v m="$elapsed" 'BEGIN { printf "%.1f", m / 1000 }')
  rate=$(awk -v n="$have" -v m="$elapsed" 'BEGIN { printf "%.0f", m ? n * 1000 / m : 0 }')
  echo "$limit${second:++$second}${first:+^$first} $w $first_rate $first_err $stopped $run $secs $rate $sent" \
    "$verdict $cut $drops" >>"$work/results.txt"
  log "  => $run runs, $secs s, $rate names/s, $stopped stopped by the watch, $cut cut," \
    "$sent queries sent, $drops dropped by the resolver, verdicts $verdict"
}

log "conditions: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)," \
  "$(unbound -V 2>/dev/null | sed -n 's/^Version /Unbound /p'), $orvane"
IFS=, read -r -a workers_list <<<"$workers"
for limit in "${limit_list[@]}"; do
  for w in "${workers_list[@]}"; do
    measure "$limit" "$w"
  done
done
[ "$moving" = none ] || measure "$moving" default
[ -n "$results" ] && cp "$work/results.txt" "$results"

cmd="make bench-field"
if [ "$names $limits $workers $moving $delay $second $first" != \
  "100000 1500,500 default,30,10 1500:20,500:20,1500:30 20  " ]; then
  cmd="bench/field/run.sh --names $names --limits $limits"
  [ "$limits" = none ] || cmd+=" --workers $workers"
  cmd+=" --moving $moving --delay $delay"
  [ -n "$second" ] && cmd+=" --second $second"
  [ -n "$first" ] && cmd+=" --first $first"
fi
printf '\n%d names, %d ms round trip, a fresh resolver per row; `%s`:\n\n' "$names" "$delay" "$cmd"
echo "| limit/s | -workers | in flight / (limit × round trip) | first run: checked/s | first run: errors | runs that cut the window | runs stopped by the watch | runs to a complete result | wall time | names/s overall | queries sent per name | queries the resolver dropped | verdicts |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
while read -r limit w first_rate first_err stopped run secs rate sent verdict cut drops; do
  awk -v q="$limit" -v w="$w" -v dw="$default_workers" -v d="$delay" -v fr="$first_rate" \
    -v fe="$first_err" -v st="$stopped" -v r="$run" -v s="$secs" -v rate="$rate" -v sent="$sent" \
    -v n="$names" -v v="$verdict" -v cut="$cut" -v drops="$drops" 'BEGIN {
      per = sprintf("%.2f", sent / n)
      fst = q; if (!sub(/^[^^]*\^/, "", fst)) fst = ""
      sub(/\^.*/, "", q)
      base = q; sub(/[+].*/, "", base)
      more = q; if (!sub(/^[^+]*[+]/, "", more)) more = ""
      first = base; label = base
      if (base ~ /@/) {
        # An nftables shape: kind@rate/burst, kind@rate/seconds, loss@per-mille.
        split(base, sh, "@"); split(sh[2], a, "/")
        first = a[1]
        if (sh[1] == "bucket") label = "token bucket " a[1] "/s, burst " a[2]
        else if (sh[1] == "ban") label = "ban " a[2] " s past " a[1] "/s"
        else if (sh[1] == "slow") {
          label = sprintf("%d%% of names answered after %.1f s", a[1], a[2] / 1000); first = ""
          if (a[3] != "") { label = label ", " a[3] " a second"; first = a[3] }
        } else { label = sprintf("%.1f%% lost at random", a[1] / 10); first = "" }
      } else if (base ~ /:/) {
        # A moving limit: each phase with its length; the ratio takes the first.
        k = split(base, phases, ",")
        label = ""
        for (i = 1; i <= k; i++) {
          split(phases[i], p, ":")
          label = label (i > 1 ? " → " : "") p[1] " (" p[2] " s)"
          if (i == 1) first = p[1]
        }
      }
      if (base == "0") { label = "no limit"; first = "" }
      if (more == "0") label = label " + no limit"
      else if (more == "shared") label = label ", two addresses"
      else if (more != "") label = label " + " more
      if (fst == "never") label = label ", after a first resolver that never listened"
      else if (fst != "") { sub(/closes@/, "", fst); label = label ", after a first resolver closed " fst " ms in" }
      ceiling = w
      if (w == "default") { ceiling = dw; w = "default (" dw ")" }
      if (v == "ok") v = "all right"
      else if (v ~ /missing/) { sub(/-missing/, " without a verdict", v) }
      else sub(/-wrong/, " WRONG", v)
      ratio = first == "" ? "-" : sprintf("%.1f", ceiling / (first * d / 1000))
      printf "| %s | %s | %s | %s | %s%% | %s of %s | %s of %s | %s | %s s | %s | %s | %s | %s |\n",
        label, w, ratio, fr, fe, cut, r, st, r, r, s, rate, per, drops, v
    }'
done <"$work/results.txt"
cat <<EOF

limit/s: queries a second the resolver answers per client address (A + B: a
second resolver after the first, limited to B; "two addresses": the second
is another address of the first, sharing its limit; "A (S s) → B": a limit
that moves during the run, see below); -workers: "default" is no -workers
option, the adaptive window under its default ceiling; in flight / (limit ×
round trip): -workers, or that ceiling, over the in-flight count that just
meets the (first) limit; first run: the summary line's rate (results, errors
included, per second) and its share of errors; runs that cut the window:
runs that printed the note "resolver ... dropped queries"; runs stopped by
the watch: runs that printed "Rate limit detected"; wall time and names/s
overall: from the first run's start to the end of the run that completed
both lists; queries sent: by orvane, over all runs; queries the resolver
dropped: over its limit, by Unbound's own count; verdicts: every listed name
checked against the zone data.
EOF

# The moving row, second by second: what Unbound answered and dropped, the
# differences of its counters.
if [ "$moving" != none ] && [ -s "$work/moving.txt" ]; then
  awk 'prev != "" {
      split(prev, a, " ")
      if (a[3] == "-" || $3 == "-") print a[1], a[2], "-", "-"
      else print a[1], a[2], ($3 - a[3]) - ($4 - a[4]), $4 - a[4]
    }
    { prev = $0 }' "$work/moving.txt" >"$work/series.txt"
  [ -n "$results" ] && cp "$work/series.txt" "$results.moving"
  # One bar a second, 40 columns for the most that any second shows.
  scale=$(awk '$2 > m { m = $2 } $3 > m { m = $3 } END { print (m > 0 ? m : 1) }' "$work/series.txt")
  printf "\nThe moving limit, second by second of the clock from the first run's start (0:\n"
  printf "the part of a second before the first whole one), orvane with default options\n"
  printf "(Unbound's counters; # = %.0f answered/s, | = the limit):\n\n" \
    "$(awk -v m="$scale" 'BEGIN { print m / 40 }')"
  echo '```'
  awk -v m="$scale" 'BEGIN { printf "%4s %7s %10s %9s\n", "s", "limit/s", "answered/s", "dropped/s" }
    {
      a = $3 == "-" ? 0 : int($3 * 40 / m + 0.5)
      l = int($2 * 40 / m + 0.5)
      bar = ""
      for (i = 1; i <= (a > l ? a : l); i++) bar = bar (i == l ? "|" : i <= a ? "#" : " ")
      printf "%4s %7s %10s %9s  %s\n", $1, $2, $3, $4, bar
    }' "$work/series.txt"
  echo '```'
fi
