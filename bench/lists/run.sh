#!/usr/bin/env bash
# The repeated run on a big list, against `LC_ALL=C sort -u` over the same
# names: every input name is already in one of the two result lists (half in
# each), so nothing is checked, and the run is reading three lists and
# filtering. Two cases: result lists as the tool writes them (sorted, under
# their header lines), which a run that adds nothing leaves alone; and the
# same lists shuffled, as made by hand or by another tool, which are sorted
# in memory and rewritten. Prints, for each, the median wall and CPU time
# of 3 runs of each tool, their ratios, and the tool's peak RSS against the
# three files' bytes. With BASE naming another build, that build runs too,
# taking turns with the first, and the two are compared.
#
# Two shapes of names, each with both cases (SHAPES picks):
#   bench   about 24 bytes: a scrambled hex label under one of 60,000 second
#           levels, a fifth under a common prefix (www., cdn., ...)
#   labels  one random label of 4 to 18 letters under one of seven TLDs, a
#           fifth with "www."; the unsorted lists start with a "# t" line
#
#   bench/lists/run.sh              # 10 million names, the binary at build/orvane
#   N=1000000 ORVANE=/tmp/b/orvane bench/lists/run.sh
#   BASE=/tmp/old/orvane SHAPES=labels RUNS=5 bench/lists/run.sh
#
# Needs: root or unprivileged user namespaces (unshare), GNU time (package
# `time`), mawk or gawk, coreutils. The tool runs inside a private network
# namespace holding only loopback, and its one resolver is 127.0.0.1, so no
# packet can leave even if a name were checked. Bounded: 3 runs of each, each
# under a time limit.
set -euo pipefail

N=${N:-10000000}
RUNS=${RUNS:-3}
SHAPES=${SHAPES:-bench labels}
LIMIT=${LIMIT:-900} # seconds per run
here=$(cd "$(dirname "$0")/../.." && pwd)
ORVANE=${ORVANE:-$here/build/orvane}
. "$here/bench/quiet.sh"

[ -x "$ORVANE" ] || { echo "run.sh: no binary at $ORVANE (make, or set ORVANE)" >&2; exit 1; }
ORVANE=$(realpath "$ORVANE") # the runs happen in a scratch directory
BASE=${BASE:-}
[ -z "$BASE" ] || BASE=$(realpath "$BASE")
[ -x /usr/bin/time ] || { echo "run.sh: needs GNU time (apt-get install time)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ]; then isolate=(unshare -n); else isolate=(unshare -rn); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-lists.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

[ "$N" -le 16777216 ] || { echo "run.sh: N at most 16777216" >&2; exit 1; }
# generate SHAPE: in.txt, and the two result lists of each case.
generate() {
  echo "generating $N names of shape $1 in $work"
  if [ "$1" = bench ]; then
    # Names of about 24 bytes in no particular order; i -> i*7919+12345 mod
    # 2^24 is one to one for i < 2^24, so every name is distinct. The
    # numbers stay below 2^53, exact in awk's doubles.
    awk -v n="$N" 'BEGIN {
      split("|www.|cdn.|mail.|api.", pre, "|");
      split("shop news blog cloud data media", mid, " ");
      split("com net org io de info", tld, " ");
      for (i = 0; i < n; i++) {
        x = (i * 7919 + 12345) % 16777216;
        printf "%s%06x.%s%d.%s\n", pre[x % 5 + 1], x, mid[i % 6 + 1], i % 10007, tld[i % 6 + 1];
      }
    }' >in.txt
    head=
  else
    # Random labels; a few short ones repeat, as in real lists.
    awk -v n="$N" 'BEGIN {
      srand(17);
      split("com net org io de info xyz", tld, " ");
      a = "abcdefghijklmnopqrstuvwxyz";
      for (i = 0; i < n; i++) {
        len = 4 + int(rand() * 15);
        s = "";
        for (k = 0; k < len; k++)
          s = s substr(a, 1 + int(rand() * 26), 1);
        printf "%s%s.%s\n", rand() < 0.2 ? "www." : "", s, tld[1 + int(rand() * 7)];
      }
    }' >in.txt
    head="# t"
  fi
  # Each distinct name goes to one of the lists, alternately, in the order
  # of its first line.
  awk '!seen[$0]++' in.txt >distinct.txt
  list() { # title, name filter, file: a result list as the tool writes it
    awk "$2" distinct.txt | LC_ALL=C sort >body.tmp
    { printf '# %s\n# Total: %d\n' "$1" "$(wc -l <body.tmp)"; cat body.tmp; } >"$3"
    rm -f body.tmp
  }
  list "Brimwell DNS False Positives (NXDOMAIN)" 'NR % 2 == 1' fp.sorted
  list "Brimwell DNS Valid Domains (A record confirmed)" 'NR % 2 == 0' valid.sorted
  # The shuffled case: the same names in the order of the input.
  { [ -z "$head" ] || echo "$head"; awk 'NR % 2 == 1' distinct.txt; } >fp.shuffled
  { [ -z "$head" ] || echo "$head"; awk 'NR % 2 == 0' distinct.txt; } >valid.shuffled
  rm -f distinct.txt
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# run_tool LABEL COMMAND...: one timed run; appends to LABEL's wall, CPU
# and RSS figures.
declare -A wall cpu rss
run_tool() {
  local label=$1
  shift
  local t0 t1
  t0=$(now)
  timeout "$LIMIT" "$@"
  t1=$(now)
  wall[$label]+=" $(calc "$t1 - $t0")"
  cpu[$label]+=" $(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.3f", s}' "$label.time")"
  rss[$label]+=" $(awk -F': ' '/Maximum resident/ {print $2}' "$label.time")"
}
# tool LABEL BINARY: the tool over the lists of this case.
tool() {
  run_tool "$1" "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh \
    /usr/bin/time -v -o "$1.time" "$2" --input in.txt --output-fp fp.txt \
    --output-valid valid.txt -resolvers 127.0.0.1 >"$1.out" 2>"$1.err"
}
max() { printf '%s\n' "$@" | sort -g | tail -1; }
# The load each round started at (once the machine was quiet), by case.
declare -A loads

for shape in $SHAPES; do
  generate "$shape"
  for case in sorted shuffled; do
    at="$shape names, $case lists"
    wall=() cpu=() rss=()
    tools=(orvane)
    [ -z "$BASE" ] || tools+=(base)
    for r in $(seq 1 "$RUNS"); do
      load=$(wait_quiet)
      loads[$at]+=" $load"
      for t in "${tools[@]}"; do
        # Every run starts from the same lists (a shuffled list is rewritten
        # sorted), flushed, so no run pays for another's writes.
        cp fp.$case fp.txt
        cp valid.$case valid.txt
        sync
        if [ "$t" = orvane ]; then tool orvane "$ORVANE"; else tool base "$BASE"; fi
        # Every name was known: each list must hold its names, sorted, as written.
        if ! cmp -s fp.txt fp.sorted || ! cmp -s valid.txt valid.sorted; then
          echo "$t, $at: result lists NOT as the tool writes them"
        fi
      done
      run_tool sort /usr/bin/time -v -o sort.time env LC_ALL=C sort -u -T "$work" in.txt -o sorted.txt
      for t in "${tools[@]}" sort; do
        read -ra w <<<"${wall[$t]}"
        read -ra c <<<"${cpu[$t]}"
        read -ra m <<<"${rss[$t]}"
        echo "$at, run $r: $t ${w[-1]} s wall, ${c[-1]} s CPU, ${m[-1]} KiB"
      done
      echo "$at, run $r: started at load $load"
    done

    echo "orvane's output (last run):"
    sed 's/^/  /' orvane.out orvane.err
    files_bytes=$(($(stat -c %s in.txt) + $(stat -c %s fp.$case) + $(stat -c %s valid.$case)))
    printf '%s: names: %d; files: %d bytes (input %d, NXDOMAIN %d, valid %d)\n' "$at" "$N" \
      "$files_bytes" "$(stat -c %s in.txt)" "$(stat -c %s fp.$case)" "$(stat -c %s valid.$case)"
    for t in "${tools[@]}" sort; do
      # shellcheck disable=SC2086
      printf '%s: %s: median wall %.2f s, CPU %.2f s; peak RSS %d KiB = %.2f x the files\n' \
        "$at" "$t" "$(median ${wall[$t]})" "$(median ${cpu[$t]})" "$(max ${rss[$t]})" \
        "$(calc "$(max ${rss[$t]}) * 1024 / $files_bytes")"
    done
    # shellcheck disable=SC2086
    printf '%s: orvane / sort -u: wall %.2f (target <= 0.66); peak RSS %.2f x the files (target <= 1.5); highest load at a round'"'"'s start %s\n' \
      "$at" "$(calc "$(median ${wall[orvane]}) / $(median ${wall[sort]})")" \
      "$(calc "$(max ${rss[orvane]}) * 1024 / $files_bytes")" "$(max ${loads[$at]})"
    if [ -n "$BASE" ]; then
      # shellcheck disable=SC2086
      printf '%s: orvane / base: wall %.2f, CPU %.2f, peak RSS %.2f\n' "$at" \
        "$(calc "$(median ${wall[orvane]}) / $(median ${wall[base]})")" \
        "$(calc "$(median ${cpu[orvane]}) / $(median ${cpu[base]})")" \
        "$(calc "$(max ${rss[orvane]}) / $(max ${rss[base]})")"
    fi
  done
done
