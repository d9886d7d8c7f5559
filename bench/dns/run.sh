#!/usr/bin/env bash
# Whole-run DNS benchmark of orvane beside its peers, against real servers on
# loopback, inside a private network namespace it makes itself. Not a test:
# run it by hand on a quiet machine (make bench). Every run is bounded in
# count and time.
#
#   bench/dns/run.sh [--orvane PATH] [--base PATH] [--massdns PATH]
#                    [--massdns-processes P] [--floor PATH] [--floor-count N]
#                    [--tools LIST]
#                    [--names N] [--runs R] [--big N] [--workers W]
#                    [--modes auth,recursive,delay] [--threads T] [--keep]
#
# Modes, each measured R times (default 5; the tables show medians), each
# run started once the one-minute load average is under 1 (waiting up to two
# minutes; the tables show the highest load a run of the mode started at):
#   auth       Knot on 127.0.0.2 serving the generated zones
#   recursive  Unbound on 127.0.0.2 in front of Knot on 127.0.0.10 (stub
#              zones); each tool's round restarts both, then runs on a cold
#              cache and again on the warm one
#   delay      auth, through a relay on 127.0.0.20 that holds every reply
#              back 20 ms (the kernel here has no netem)
# plus one orvane run of --big names (default 1000000; 0 skips it) against a
# wildcard zone, for peak memory. Above its tables the bench prints what one
# bare system call costs here (bench/dns/syscall_cost.c), at the start and
# the range before the runs: the peers' ratio moves with it.
#
# Tools, all in every round, the order turned by one each round so that no
# tool always runs first or last; the same names, the same server:
#   dnsperf  1000 queries outstanding over 100 sockets: the server's ceiling
#   orvane   default workers and batch, the one resolver
#   base     --base PATH: another orvane build, for an A/B beside orvane
#   massdns  --massdns PATH (default $MASSDNS; left out when neither is
#            set): the one-socket peer, -s 1000, with a 4 MiB receive buffer
#            (--rcvbuf) so its one socket does not drop the replies of a
#            full window
#   massdns-x  the same with --processes P (--massdns-processes, default
#            min(5, CPUs/3) but at least 2, the CPUs being those this bench
#            may use; 1 leaves this form out), the window shared: -s
#            window/P each. Where CPUs are many its users run it so, and it
#            is then faster against a fast server; with a long round trip
#            one process is. The rows say "massdns xP"; the ratios and the
#            Markdown table compare orvane with the faster form (by names/s,
#            among those whose verdicts were all right) in each mode and
#            name it. Both forms' CPU comes from perf stat
#            (task-clock, inherited): massdns never reaps the processes it
#            forks, so time(1) would miss theirs; a run lasts until the last
#            of them ends. Their RSS is the first process's; the forked
#            form has no "lost" figure (see massdns_run).
#   floor    --floor PATH (default build/bench/dns_floor): the per-attempt
#            exchange (socket, connect, send, recv, close) with plain
#            blocking system calls, --floor-count (default 20000) one at a
#            time and as many with 64 sockets open; then as many through
#            io_uring in its leanest form (every step a ring operation on
#            direct descriptors, the window in flight), the row "floor
#            (io_uring ring)"; auth and warm Unbound only (after orvane's
#            warm run, so the cache is warm)
# --tools (comma-separated) runs only those, e.g. --tools orvane,base for a
# quick A/B. --workers W (default 1000) is the window of every tool: orvane's
# and base's -workers, massdns's -s (all its processes together), dnsperf's
# queries outstanding.
#
# N names (default 200000): 40% with an A record, 10% a CNAME to one, 10%
# only a TXT record (NOERROR, empty answer: "error" with one resolver), 40%
# non-existent (bench/dns/gen.awk). Every orvane and massdns run is checked:
# each name in the list its zone data calls for, the TXT names in neither
# (massdns: NXDOMAIN, or NOERROR with an answer, read from its -o Sr
# output, every process's file). Dropped datagrams are counted from
# /proc/net/snmp (Udp RcvbufErrors + InErrors, this namespace only) around
# each run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Re-enter inside a new network namespace (see scripts/dnschain/run.sh).
if [ "${_BENCH_NETNS:-}" != "$$" ]; then
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  exec env _BENCH_NETNS=$$ "${ns[@]}" -- bash "$0" "$@"
fi
unset _BENCH_NETNS

orvane=$root/build/orvane base='' massdns=${MASSDNS:-} floor=$root/build/bench/dns_floor
floor_count=20000 names=200000 runs=5 big=1000000 modes=auth,recursive,delay threads=1 keep=''
only='' workers=1000 mprocs=''
while [ $# -gt 0 ]; do
  case $1 in
  --orvane) orvane=$2; shift ;;
  --base) base=$2; shift ;;
  --massdns) massdns=$2; shift ;;
  --massdns-processes) mprocs=$2; shift ;;
  --floor) floor=$2; shift ;;
  --floor-count) floor_count=$2; shift ;;
  --tools) only=$2; shift ;;
  --names) names=$2; shift ;;
  --runs) runs=$2; shift ;;
  --big) big=$2; shift ;;
  --modes) modes=$2; shift ;;
  --workers) workers=$2; shift ;;
  --threads) threads=$2; shift ;;
  --keep) keep=1 ;;
  *) sed -n '2,/^set -u/p' "$0" | sed 's/^# \{0,1\}//;/^set -u/d' >&2; exit 2 ;;
  esac
  shift
done
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
for tool in "$orvane" ${base:+"$base"} ${massdns:+"$massdns" perf} "$floor" knotd unbound kdig \
  dnsperf gcc /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    case $tool in
    "$floor") echo "bench: $tool not found (make builds it)" >&2 ;;
    "$massdns") echo "bench: $tool not found (../shared/peers/build-massdns.sh DIR builds it)" >&2 ;;
    *) echo "bench: $tool not found (scripts/install-deps.sh bench)" >&2 ;;
    esac
    exit 1
  }
done
orvane=$(absolute "$orvane") floor=$(absolute "$floor")
[ -n "$base" ] && base=$(absolute "$base")
[ -n "$massdns" ] && massdns=$(absolute "$massdns")
# massdns with --processes: a few processes, leaving CPUs to the servers and
# to the other tools' turns.
if [ -z "$mprocs" ]; then
  mprocs=$(($(nproc) / 3))
  [ "$mprocs" -gt 5 ] && mprocs=5
  [ "$mprocs" -lt 2 ] && mprocs=2
fi
if ! [[ $mprocs =~ ^[1-9][0-9]*$ ]] || [ "$mprocs" -gt "$workers" ]; then
  echo "bench: --massdns-processes $mprocs: give a whole number from 1 to the window ($workers)" >&2
  exit 2
fi
massdns_forms=()
if [ -n "$massdns" ]; then
  massdns_forms=(massdns)
  [ "$mprocs" -gt 1 ] && massdns_forms+=(massdns-x)
fi
tools=()
for tool in dnsperf orvane ${base:+base} "${massdns_forms[@]}" floor; do
  [ -z "$only" ] || [[ ,$only, == *,$tool,* ]] && tools+=("$tool")
done
[ ${#tools[@]} -gt 0 ] || { echo "bench: no tool left to run (--tools $only)" >&2; exit 2; }
if [[ " ${tools[*]} " == *" massdns"* ]] && ! perf stat -e task-clock -o /dev/null -- true 2>/dev/null; then
  echo "bench: perf stat cannot count task-clock here (it counts massdns's CPU; kernel.perf_event_paranoid is $(cat /proc/sys/kernel/perf_event_paranoid 2>/dev/null))" >&2
  exit 1
fi

. "$root/scripts/dnschain/chain.sh"
. "$here/../quiet.sh"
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

# What a bare system call costs here: the peers' ratio moves with it.
gcc -O2 -o "$work/syscall_cost" "$here/syscall_cost.c" || exit 1
syscall_us=$("$work/syscall_cost")
log "one system call (getppid): $syscall_us us"

log "generating $names names and the zones in $work"
mkdir -p "$work/zones"
awk -v n="$names" -v big="$big" -v out="$work" -f "$here/gen.awk"
for kind in fp valid error big-fp big-valid; do
  [ -f "$work/want-$kind.txt" ] || continue
  LC_ALL=C sort -o "$work/want-$kind.txt" "$work/want-$kind.txt"
done
results=$work/results.txt
: >"$results"

# "RcvbufErrors InErrors" of this namespace; InErrors includes the first.
udp_drops() { awk '/^Udp:/ && !h { h = 1; next } /^Udp:/ { print $6, $4 }' /proc/net/snmp; }
# drops_since "RCV IN": the counts added since.
drops_since() {
  local now old
  read -r -a now <<<"$(udp_drops)"
  read -r -a old <<<"$1"
  echo "$((now[0] - old[0])) $((now[1] - old[1]))"
}
per100k() { awk -v u="$1" -v s="$2" -v n="$3" 'BEGIN { printf "%.2f", (u + s) * 100000 / n }'; }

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
  echo "$target" >"$work/resolvers.txt"
}

# Every run appends one line to $results:
#   MODE TOOL NAMES/S WALL-NAMES/S CPU-S-PER-100K RSS-MIB RCVBUF-ERRORS IN-ERRORS VERDICTS LOST
# with "-" where a tool has no such figure.

# check_lists DIR WANT: how many names of DIR/fp.txt and DIR/valid.txt are
# not where $work/WANT-fp.txt and WANT-valid.txt say, as "ok" or "N-wrong".
check_lists() {
  local wrong=0 kind
  for kind in fp valid; do
    wrong=$((wrong + $(grep -v '^#' "$1/$kind.txt" | LC_ALL=C sort -u |
      LC_ALL=C comm -3 - "$work/$2-$kind.txt" | wc -l)))
  done
  if [ $wrong = 0 ]; then echo ok; else echo "${wrong}-wrong"; fi
}

# dnsperf_run MODE: one pass over the names, at most 120 s.
dnsperf_run() {
  local before out qps lost user sys cpu
  before=$(udp_drops)
  out=$(/usr/bin/time -f '%U %S' -o "$work/dnsperf.time" \
    dnsperf -s "$target" -d "$work/queries.txt" -c 100 -q "$workers" -n 1 -l 120 -t 5 2>&1)
  qps=$(sed -n 's/.*Queries per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  lost=$(sed -n 's/.*Queries lost: *\([0-9]*\).*/\1/p' <<<"$out")
  read -r user sys <"$work/dnsperf.time"
  cpu=$(per100k "$user" "$sys" "$names")
  echo "$1 dnsperf ${qps%.*} - $cpu - $(drops_since "$before") - ${lost:-?}" >>"$results"
  log "dnsperf $1: ${qps%.*} q/s, lost ${lost:-?}, $cpu CPU s/100k"
}

# orvane_run MODE TOOL BINARY INPUT [WANT]: one run with fresh result lists,
# checked against $work/WANT-fp.txt and WANT-valid.txt when WANT is given.
orvane_run() {
  local mode=$1 tool=$2 bin=$3 input=$4 want=${5:-} dir=$work/out before drops rate wall
  local user sys cpu rss n verdict=-
  rm -rf "$dir" && mkdir -p "$dir"
  n=$(wc -l <"$input")
  before=$(udp_drops)
  /usr/bin/time -f '%e %U %S %M' -o "$dir/time" timeout 900 "$bin" --input "$input" \
    -output-fp "$dir/fp.txt" -output-valid "$dir/valid.txt" -resolvers "$target" \
    -workers "$workers" >"$dir/console" 2>&1
  local status=$?
  drops=$(drops_since "$before")
  rate=$(sed -n 's/^Done: .*(\([0-9]*\)\/s).*/\1/p' "$dir/console")
  # time(1) puts a line of its own before the figures when the status is
  # not 0; the run then counts as wrong, with what it said.
  read -r wall user sys rss < <(tail -n 1 "$dir/time")
  if [ "$status" != 0 ]; then
    verdict=status-$status
    log "$tool $mode: exit status $status: $(tail -n 3 "$dir/console" | tr '\n' ' ')"
  fi
  cpu=$(per100k "$user" "$sys" "$n")
  wall=$(awk -v w="$wall" -v n="$n" 'BEGIN { printf "%.0f", n / w }')
  rss=$((rss / 1024))
  [ -n "$want" ] && [ "$status" = 0 ] && verdict=$(check_lists "$dir" "$want")
  echo "$mode $tool ${rate:-?} $wall $cpu $rss $drops $verdict -" >>"$results"
  log "$tool $mode: ${rate:-?} names/s ($wall with start-up and saving), $cpu CPU s/100k," \
    "${rss} MiB, UDP rcvbuf/in errors ${drops/ //}, verdicts $verdict"
  grep -E '^(Done|Rate limit)' "$dir/console" | sed 's/^/    /' >&2
}

# massdns_run MODE PROCESSES: one pass over the names by PROCESSES processes
# (--processes) sharing the window (-s window/PROCESSES each), at most 900 s.
# Its simple text output with the reply line ("Sr"), one file per process
# (the name of -w with the process's index appended) when it forks, tells
# each name's RCODE and answers; LOST counts lookups it had to send again.
massdns_run() {
  local mode=$1 procs=$2 tool=massdns dir=$work/out before drops wall cpu rss rate retried
  local fork=() outs=(out.txt) verdict=- msec i
  if [ "$procs" -gt 1 ]; then
    tool=massdns-x$procs fork=(--processes "$procs") outs=()
    for ((i = 0; i < procs; i++)); do outs+=("out.txt$i"); done
  fi
  rm -rf "$dir" && mkdir -p "$dir"
  before=$(udp_drops)
  # massdns never reaps the processes it forks, so time(1) sees only the
  # first one's CPU: perf counts them all (task-clock is inherited). Each
  # holds the pipe to cat until it ends, so perf's workload, and its
  # elapsed time, last until the last of them has closed its output file.
  LC_ALL=C perf stat -e task-clock -o "$dir/perf" -- sh -c '"$@" | cat >/dev/null' massdns \
    /usr/bin/time -f '%M' -o "$dir/time" timeout 900 "$massdns" --root \
    -r "$work/resolvers.txt" -s "$((workers / procs))" "${fork[@]}" --rcvbuf 4194304 -o Sr \
    --status-format json -w "$dir/out.txt" "$work/names.txt" 2>"$dir/status"
  drops=$(drops_since "$before")
  # time(1) puts a line of its own before the figure when the status is not
  # 0; the run then counts as wrong, with what it said.
  if [ ! -s "$dir/time" ]; then
    verdict=no-run
    log "$tool $mode: did not run: $(tail -n 3 "$dir/status" | cut -c 1-200 | tr '\n' ' ')"
  elif [ "$(wc -l <"$dir/time")" -gt 1 ]; then
    verdict=$(head -n 1 "$dir/time" | sed 's/.* status /status-/; s/.* by signal /signal-/; s/ /-/g')
    log "$tool $mode: $(head -n 1 "$dir/time"): $(tail -n 3 "$dir/status" | cut -c 1-200 | tr '\n' ' ')"
  fi
  rss=$(tail -n 1 "$dir/time" 2>/dev/null)
  if [[ $rss =~ ^[0-9]+$ ]]; then rss=$((rss / 1024)); else rss='?'; fi
  msec=$(awk '$2 == "msec" && $3 == "task-clock" && $1 ~ /^[0-9.]+$/ { print $1 }' "$dir/perf" 2>/dev/null)
  wall=$(awk '$2 == "seconds" && $3 == "time" && $4 == "elapsed" && $1 ~ /^[0-9.]+$/ { print $1 }' "$dir/perf" 2>/dev/null)
  if [ -n "$msec" ]; then cpu=$(per100k "$(awk -v m="$msec" 'BEGIN { print m / 1000 }')" 0 "$names"); else cpu='?'; fi
  if [ -n "$wall" ]; then rate=$(awk -v w="$wall" -v n="$names" 'BEGIN { printf "%.0f", n / w }'); else rate='?'; fi
  if [ -z "$msec" ] || [ -z "$wall" ]; then
    log "$tool $mode: no figure from perf stat: $(tr '\n' ' ' <"$dir/perf" 2>/dev/null)"
  fi
  for i in "${outs[@]}"; do
    [ -f "$dir/$i" ] || { verdict=no-$i; log "$tool $mode: no output file $i"; }
  done
  (cd "$dir" && cat "${outs[@]}" 2>/dev/null) | awk -v fp="$dir/fp.txt" -v valid="$dir/valid.txt" '
    function flush() {
      if (name == "") return
      if (rcode == "NXDOMAIN") print name > fp
      else if (rcode == "NOERROR" && answers > 0) print name > valid
    }
    $1 ~ /:[0-9]+$/ && NF >= 4 { flush(); rcode = $3; name = $4; sub(/\.$/, "", name); answers = 0; next }
    NF >= 3 { answers++ }
    END { flush(); printf "" > fp; printf "" > valid }'
  # The last status line: "failures":"0: 99.50%, 1: 0.50%, ..." is the
  # share of finished lookups by the number of timeouts they met. With
  # --processes the first process prints it from the others' counts as
  # they last reported them, which can fall short of every name (and put
  # more than 100% at no timeout), so that form has no figure.
  retried=-
  if [ "$procs" = 1 ]; then
    retried=$(tail -n 1 "$dir/status" | sed -n 's/.*"finished_total":\([0-9]*\).*"failures":"0: \([0-9.]*\)%.*/\1 \2/p' |
      awk '{ printf "%.0f", $1 * (100 - $2) / 100 }')
  fi
  [ "$verdict" = - ] && verdict=$(check_lists "$dir" want)
  echo "$mode $tool $rate $rate $cpu $rss $drops $verdict ${retried:-?}" >>"$results"
  log "$tool $mode: $rate names/s, $cpu CPU s/100k, ${rss} MiB, UDP rcvbuf/in errors" \
    "${drops/ //}, verdicts $verdict, retried ${retried:-?}"
}

# floor_run MODE: the exchange against $target, with plain system calls and
# through io_uring; the table's floor is the plain 64-at-a-time figure (no
# sleep per exchange), its ring floor the io_uring one with the window in
# flight; the one at a time figure goes to $work/floor.txt.
floor_run() {
  local before out drops failed serial window wall setup ring ring_wall ring_failed
  before=$(udp_drops)
  out=$(timeout 300 "$floor" "$target" "$work/names.txt" "$floor_count" 30 "$workers")
  drops=$(drops_since "$before")
  failed=$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$out")
  serial=$(sed -n 's/.* cpu_us=\([0-9.]*\).*/\1/p' <<<"$out")
  window=$(sed -n 's/.*window_cpu_us=\([0-9.]*\).*/\1/p' <<<"$out")
  wall=$(sed -n 's/.*window_wall_us=\([0-9.]*\).*/\1/p' <<<"$out")
  setup=$(sed -n 's/.*setup_cpu_us=\([0-9.]*\).*/\1/p' <<<"$out")
  if [ -z "$window" ]; then
    log "floor $1: no result ($out)"
    return
  fi
  # Microseconds per exchange x 100000 / 10^6 = seconds per 100k.
  echo "$1 floor $(awk -v w="$wall" 'BEGIN { printf "%.0f", 1e6 / w }') -" \
    "$(awk -v c="$window" 'BEGIN { printf "%.2f", c / 10 }') - $drops - ${failed:-?}" >>"$results"
  log "floor $1: $window CPU us per exchange 64 at a time, $serial one at a time," \
    "$setup for socket+connect+close alone; failed ${failed:-?}"
  ring=$(sed -n 's/.*ring_cpu_us=\([0-9.]*\).*/\1/p' <<<"$out")
  ring_wall=$(sed -n 's/.*ring_wall_us=\([0-9.]*\).*/\1/p' <<<"$out")
  ring_failed=$(sed -n 's/.*ring_failed=\([0-9]*\).*/\1/p' <<<"$out")
  echo "$1 $serial $window $setup ${ring:--}" >>"$work/floor.txt"
  if [ -z "$ring" ]; then
    log "floor $1: no io_uring figure"
    return
  fi
  echo "$1 ring $(awk -v w="$ring_wall" 'BEGIN { printf "%.0f", 1e6 / w }') -" \
    "$(awk -v c="$ring" 'BEGIN { printf "%.2f", c / 10 }') - $drops - ${ring_failed:-?}" >>"$results"
  log "floor $1: $ring CPU us per exchange through io_uring, $workers at a time;" \
    "failed ${ring_failed:-?}"
}

# quiet MODE TOOL: before each run, wait for a quiet machine; the load each
# run started at is kept, and the table shows the highest. The host's own
# speed can move while the load stays under 1 (other guests on it), so the
# cost of a system call is kept too. Lines: MODE TOOL LOAD SYSCALL-US.
quiet() {
  echo "$1 $2 $(wait_quiet) $("$work/syscall_cost" 100000)" >>"$work/loads.txt"
}

# run_tool MODE TOOL: one run of TOOL in MODE.
run_tool() {
  quiet "$1" "$2"
  case $2 in
  dnsperf) dnsperf_run "$1" ;;
  orvane) orvane_run "$1" orvane "$orvane" "$work/names.txt" want ;;
  base) orvane_run "$1" base "$base" "$work/names.txt" want ;;
  massdns) massdns_run "$1" 1 ;;
  massdns-x) massdns_run "$1" "$mprocs" ;;
  floor) floor_run "$1" ;;
  esac
}

IFS=, read -r -a mode_list <<<"$modes"
for mode in "${mode_list[@]}"; do
  case $mode in auth | recursive | delay) ;; *) echo "bench: unknown mode $mode" >&2; exit 2 ;; esac
done
for mode in "${mode_list[@]}"; do
  if [ "$mode" = recursive ]; then log "mode $mode (Unbound threads: $threads)"; else log "mode $mode"; fi
  [ "$mode" = recursive ] || start_chain "$mode"
  for ((r = 0; r < runs; r++)); do
    for ((i = 0; i < ${#tools[@]}; i++)); do
      tool=${tools[(i + r) % ${#tools[@]}]}
      case $mode:$tool in
      delay:floor | recursive:floor) ;; # one at a time through a 20 ms relay: too slow to matter
      recursive:*)
        start_chain recursive
        run_tool recursive-cold "$tool"
        run_tool recursive-warm "$tool"
        if [ "$tool" = orvane ] && [[ " ${tools[*]} " == *" floor "* ]]; then
          floor_run recursive-warm
        fi ;;
      *) run_tool "$mode" "$tool" ;;
      esac
    done
  done
done
if [ "$big" -gt 0 ]; then
  log "memory run: $big names"
  start_chain auth
  orvane_run "auth-$big" orvane "$orvane" "$work/big.txt" want-big
fi
chain_stop "$chain"

# Medians per mode and tool, in the order they first appear.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
# get MODE TOOL COLUMN: the median of that column ("-" when none).
get() {
  awk -v m="$1" -v t="$2" -v c="$3" '$1 == m && $2 == t && $c != "-" && $c != "?" { print $c }' \
    "$results" | median
}
drops_of() { awk -v m="$1" -v t="$2" '$1 == m && $2 == t { r += $7; i += $8 } END { print r + 0 "/" i + 0 }' "$results"; }
verdicts_of() { awk -v m="$1" -v t="$2" '$1 == m && $2 == t { print $9 }' "$results" | sort -u | paste -sd/; }
lost_of() { awk -v m="$1" -v t="$2" '$1 == m && $2 == t && $10 != "-" { s += $10; n++ } END { if (n) print s; else print "-" }' "$results"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
# faster_massdns MODE: the massdns form with more names/s in MODE (median)
# among those whose every verdict was right (among all when neither's
# were), the one that ran when only one did; nothing when none did.
faster_massdns() {
  local t best='' rate top=- right=''
  for t in massdns "massdns-x$mprocs"; do
    [ "$(verdicts_of "$1" "$t")" = ok ] && right=1
  done
  for t in massdns "massdns-x$mprocs"; do
    rate=$(get "$1" "$t" 4)
    [ "$rate" != - ] || continue
    [ -z "$right" ] || [ "$(verdicts_of "$1" "$t")" = ok ] || continue
    if [ "$top" = - ] || awk -v a="$rate" -v b="$top" 'BEGIN { exit !(a > b) }'; then
      best=$t top=$rate
    fi
  done
  echo "$best"
}
# tool_label TOOL: the tool's name in the tables.
tool_label() {
  case $1 in
  ring) echo "floor (io_uring ring)" ;;
  massdns-x*) echo "massdns x${1#massdns-x}" ;;
  *) echo "$1" ;;
  esac
}

printf '\n%s: %d names (40%% A, 10%% CNAME, 10%% TXT only, 40%% none), medians of %d runs\n' \
  "$orvane" "$names" "$runs"
[ -n "$base" ] && echo "base: $base"
echo "window: $workers (orvane -workers, massdns -s, dnsperf -q)"
echo "one system call (getppid): $syscall_us us at the start," \
  "$(awk 'NR == 1 || $4 < lo { lo = $4 } $4 > hi { hi = $4 } END { print lo " to " hi }' \
    "$work/loads.txt") us before the runs"
[ -n "$massdns" ] && echo "massdns: $massdns"
[[ " ${tools[*]} " == *" massdns-x "* ]] &&
  echo "massdns x$mprocs: --processes $mprocs, -s $((workers / mprocs)) each"
fmt='%-15s %-21s %9s %9s %8s %5s %9s %7s %9s\n'
printf "$fmt" mode tool names/s wall/s CPU/100k RSS "UDP drops" lost verdicts
printf "$fmt" "" "" "" "" s MiB rcvbuf/in "" ""
modes_seen=$(awk '!seen[$1]++ { print $1 }' "$results")
for m in $modes_seen; do
  for t in $(awk -v m="$m" '$1 == m && !seen[$2]++ { print $2 }' "$results"); do
    v=$(verdicts_of "$m" "$t")
    printf "$fmt" "$m" "$(tool_label "$t")" "$(get "$m" "$t" 3)" "$(get "$m" "$t" 4)" "$(get "$m" "$t" 5)" \
      "$(get "$m" "$t" 6)" "$(drops_of "$m" "$t")" "$(lost_of "$m" "$t")" "${v:--}"
  done
done
cat <<EOF
names/s: orvane's summary line (checks only), dnsperf's queries/s, massdns's
names over its whole process time (until its last process ends), the
floor's exchanges/s 64 at a time (the ring floor's: the window at a time);
wall/s: names over the whole process time (reading, sorting, saving too);
CPU: user+sys per 100k names (massdns's: perf's task-clock, the processes
it forks included; the floors: per 100k exchanges);
RSS: peak (massdns's: its first process's); UDP drops: Udp RcvbufErrors
and InErrors (which include the former) in the namespace during the
tool's runs, summed; lost: dnsperf's queries without reply, massdns's
lookups sent again (with --processes it counts them short: none shown),
the floor's failed exchanges, summed; verdicts: names in a wrong list or
missing.
EOF
if [ -s "$work/floor.txt" ]; then
  echo
  echo "floor, CPU us per exchange (medians): one at a time / 64 at a time / socket+connect+close alone / io_uring ring"
  for m in $(awk '!seen[$1]++ { print $1 }' "$work/floor.txt"); do
    col() { awk -v m="$m" -v c="$1" '$1 == m && $c != "-" { print $c }' "$work/floor.txt" | median; }
    printf '  %-15s %6s / %6s / %6s / %6s\n' "$m" "$(col 2)" "$(col 3)" "$(col 4)" "$(col 5)"
  done
fi

# Ratios: names/s against massdns over the whole process on both sides,
# against the faster of its two forms in each mode.
echo
echo "ratios (medians; above 1: orvane has more names/s, or spends more CPU)"
for m in $modes_seen; do
  case $m in auth-*) continue ;; esac
  line="  $m:" on=$(get "$m" orvane 3) ow=$(get "$m" orvane 4) oc=$(get "$m" orvane 5)
  best=$(faster_massdns "$m") bc=-
  if [ -n "$best" ]; then
    # Which form, and why that one when both ran.
    bc=$(get "$m" "$best" 5) which=$(tool_label "$best") other=massdns-x$mprocs
    [ "$best" = massdns ] || other=massdns
    if [ "$(get "$m" "$other" 4)" != - ]; then
      so="faster than $(tool_label "$other")"
      [ "$(verdicts_of "$m" "$other")" != ok ] && [ "$(verdicts_of "$m" "$best")" = ok ] &&
        so="$(tool_label "$other") had wrong verdicts"
      which+=" ($so)"
    fi
    line+=" vs $which names/s $(ratio "$ow" "$(get "$m" "$best" 4)"), CPU $(ratio "$oc" "$bc");"
  fi
  [ "$(get "$m" dnsperf 3)" != - ] &&
    line+=" vs dnsperf names/s $(ratio "$on" "$(get "$m" dnsperf 3)"), CPU $(ratio "$oc" "$(get "$m" dnsperf 5)");"
  [ "$(get "$m" floor 5)" != - ] && line+=" CPU vs floor $(ratio "$oc" "$(get "$m" floor 5)");"
  rc=$(get "$m" ring 5)
  [ "$rc" != - ] && line+=" CPU vs ring floor $(ratio "$oc" "$rc");"
  [ "$rc" != - ] && [ "$bc" != - ] && line+=" ring floor's CPU vs massdns $(ratio "$rc" "$bc");"
  [ "$(get "$m" base 3)" != - ] &&
    line+=" vs base names/s $(ratio "$on" "$(get "$m" base 3)"), CPU $(ratio "$oc" "$(get "$m" base 5)");"
  echo "${line%;}"
done

# The same as a Markdown table for docs/performance.md.
echo
xp=x$mprocs
[ "$mprocs" -gt 1 ] || xp=xP # the form left out
echo "| mode | orvane names/s | massdns names/s | massdns $xp names/s | dnsperf q/s | orvane CPU s/100k | massdns CPU s/100k | floor CPU s/100k | ring floor CPU s/100k | vs massdns: names/s, CPU | CPU vs floor | CPU vs ring floor | ring floor's CPU vs massdns | verdicts | UDP drops | highest load at a run's start |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for m in $modes_seen; do
  case $m in
  auth) label="Knot, authoritative" ;;
  recursive-cold) label="Unbound, cold cache" ;;
  recursive-warm) label="Unbound, warm cache" ;;
  delay) label="replies held 20 ms" ;;
  *) continue ;;
  esac
  ow=$(get "$m" orvane 4) oc=$(get "$m" orvane 5)
  # massdns's CPU and the ratios: its faster form, named by its process count.
  best=$(faster_massdns "$m") mw=- mc=- tag=''
  if [ -n "$best" ]; then
    mw=$(get "$m" "$best" 4) mc=$(get "$m" "$best" 5) tag=" (x1)"
    [ "$best" = massdns ] || tag=" (x$mprocs)"
  fi
  fc=$(get "$m" floor 5) rc=$(get "$m" ring 5) v=$(verdicts_of "$m" orvane)
  [ "$v" = ok ] && v="all right"
  for t in massdns "massdns-x$mprocs"; do
    mv=$(verdicts_of "$m" "$t")
    [ -n "$mv" ] && [ "$mv" != ok ] && v+=" ($(tool_label "$t"): $mv)"
  done
  load=$(awk -v m="$m" '$1 == m && $3 > x { x = $3 } END { print x + 0 }' "$work/loads.txt")
  rfm=$(ratio "$rc" "$mc")
  [ "$rfm" = - ] || rfm+=$tag
  echo "| $label | $ow | $(get "$m" massdns 4) | $(get "$m" "massdns-x$mprocs" 4) | $(get "$m" dnsperf 3) | $oc | $mc${tag} | $fc | $rc | $(ratio "$ow" "$mw"), $(ratio "$oc" "$mc")${tag} | $(ratio "$oc" "$fc") | $(ratio "$oc" "$rc") | $rfm | $v | $(drops_of "$m" orvane) | $load |"
done
echo
echo "orvane and massdns names/s: over the whole process; UDP drops: orvane's runs, rcvbuf/in;"
if [[ " ${tools[*]} " == *" massdns-x "* ]]; then
  echo "massdns CPU and the ratios to it: its faster form in the mode, x1 one process, x$mprocs --processes $mprocs (-s $((workers / mprocs)) each);"
elif [[ " ${tools[*]} " == *" massdns "* ]]; then
  echo "massdns CPU and the ratios to it: x1, one process;"
fi
echo "ring floor: the exchange through io_uring, every step a ring operation, $workers in flight."
