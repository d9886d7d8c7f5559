#!/usr/bin/env bash
# The repeated run on a big list, against `LC_ALL=C sort -u` over the same
# names: every input name is already in one of the two result lists (half in
# each), so nothing is checked, and the run is reading three lists and
# filtering. Two cases: result lists as the tool writes them (sorted, under
# their header lines), which a run that adds nothing leaves alone; and the
# same lists shuffled, as made by hand or by another tool, which are sorted
# in memory and rewritten. Prints, for each, the median wall time of 3 runs
# of each tool, their ratio, and the tool's peak RSS against the three
# files' bytes.
#
#   bench/lists/run.sh              # 10 million names, the binary at build/orvane
#   N=1000000 ORVANE=/tmp/b/orvane bench/lists/run.sh
#
# Needs: root or unprivileged user namespaces (unshare), GNU time (package
# `time`), mawk or gawk, coreutils. The tool runs inside a private network
# namespace holding only loopback, and its one resolver is 127.0.0.1, so no
# packet can leave even if a name were checked. Bounded: 3 runs of each, each
# under a time limit.
set -euo pipefail

N=${N:-10000000}
RUNS=3
LIMIT=${LIMIT:-900} # seconds per run
here=$(cd "$(dirname "$0")/../.." && pwd)
ORVANE=${ORVANE:-$here/build/orvane}

[ -x "$ORVANE" ] || { echo "run.sh: no binary at $ORVANE (make, or set ORVANE)" >&2; exit 1; }
ORVANE=$(realpath "$ORVANE") # the runs happen in a scratch directory
[ -x /usr/bin/time ] || { echo "run.sh: needs GNU time (apt-get install time)" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ]; then isolate=(unshare -n); else isolate=(unshare -rn); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-lists.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "generating $N names in $work"
# Names of about 24 bytes in no particular order; i -> i*7919+12345 mod 2^24
# is one to one for i < 2^24, so every name is distinct. The numbers stay
# below 2^53, exact in awk's doubles.
[ "$N" -le 16777216 ] || { echo "run.sh: N at most 16777216" >&2; exit 1; }
awk -v n="$N" 'BEGIN {
  split("|www.|cdn.|mail.|api.", pre, "|");
  split("shop news blog cloud data media", mid, " ");
  split("com net org io de info", tld, " ");
  for (i = 0; i < n; i++) {
    x = (i * 7919 + 12345) % 16777216;
    printf "%s%06x.%s%d.%s\n", pre[x % 5 + 1], x, mid[i % 6 + 1], i % 10007, tld[i % 6 + 1];
  }
}' >in.txt
list() { # title, name filter: a result list as the tool writes it
  awk "$2" in.txt | LC_ALL=C sort >body.tmp
  { printf '# %s\n# Total: %d\n' "$1" "$(wc -l <body.tmp)"; cat body.tmp; } >"$3"
  rm -f body.tmp
}
list "Brimwell DNS False Positives (NXDOMAIN)" 'NR % 2 == 1' fp.sorted
list "Brimwell DNS Valid Domains (A record confirmed)" 'NR % 2 == 0' valid.sorted
# The shuffled case: the same names in input order, no header.
awk 'NR % 2 == 1' in.txt >fp.shuffled
awk 'NR % 2 == 0' in.txt >valid.shuffled

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

for case in sorted shuffled; do
  cp fp.$case fp.txt
  cp valid.$case valid.txt
  files_bytes=$(($(stat -c %s in.txt) + $(stat -c %s fp.txt) + $(stat -c %s valid.txt)))
  tool_times=() sort_times=() tool_rss=() sort_rss=()
  for r in $(seq 1 $RUNS); do
    # Every run starts from the same lists (a shuffled list is rewritten sorted).
    cp fp.$case fp.txt
    cp valid.$case valid.txt
    sync
    t0=$(now)
    timeout "$LIMIT" "${isolate[@]}" sh -c 'ip link set lo up && exec "$@"' sh \
      /usr/bin/time -v -o tool.time "$ORVANE" --input in.txt --output-fp fp.txt \
      --output-valid valid.txt -resolvers 127.0.0.1 >tool.out 2>tool.err
    t1=$(now)
    timeout "$LIMIT" /usr/bin/time -v -o sort.time env LC_ALL=C sort -u -T "$work" in.txt -o sorted.txt
    t2=$(now)
    tool_times+=("$(calc "$t1 - $t0")")
    sort_times+=("$(calc "$t2 - $t1")")
    tool_rss+=("$(awk -F': ' '/Maximum resident/ {print $2}' tool.time)")
    sort_rss+=("$(awk -F': ' '/Maximum resident/ {print $2}' sort.time)")
    echo "$case lists, run $r: orvane ${tool_times[-1]} s, ${tool_rss[-1]} KiB;" \
      "sort -u ${sort_times[-1]} s, ${sort_rss[-1]} KiB"
  done

  echo "orvane's output (last run):"
  sed 's/^/  /' tool.out tool.err
  # Every name was known: each list must hold its names, sorted, as written.
  if cmp -s fp.txt fp.sorted && cmp -s valid.txt valid.sorted; then
    echo "result lists as the tool writes them: yes"
  else
    echo "result lists as the tool writes them: NO"
  fi

  tool_med=$(median "${tool_times[@]}")
  sort_med=$(median "${sort_times[@]}")
  rss_max=$(printf '%s\n' "${tool_rss[@]}" | sort -n | tail -1)
  printf '%s lists: names: %d; files: %d bytes (input %d, NXDOMAIN %d, valid %d)\n' "$case" "$N" \
    "$files_bytes" "$(stat -c %s in.txt)" "$(stat -c %s fp.$case)" "$(stat -c %s valid.$case)"
  printf '%s lists: wall, median of %d: orvane %.2f s, sort -u %.2f s, ratio %.2f (target <= 1)\n' \
    "$case" "$RUNS" "$tool_med" "$sort_med" "$(calc "$tool_med / $sort_med")"
  printf '%s lists: orvane peak RSS: %d KiB = %.2f x the files (target <= 1.5); sort -u: %d KiB\n' \
    "$case" "$rss_max" "$(calc "$rss_max * 1024 / $files_bytes")" \
    "$(printf '%s\n' "${sort_rss[@]}" | sort -n | tail -1)"
done
