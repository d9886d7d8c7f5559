#!/usr/bin/env bash
# Peak memory of a first run, while it checks and while it merges and saves:
# N names (half of them under a wildcard, valid; half NXDOMAIN) against
# Knot on loopback, both result lists empty at the start, so every name is
# checked and each list is saved with half the names. For each N and each
# build, prints the peak resident size when the "Done:" line is written
# (every check over, the save not begun; bench/lists/hwm_shim.c reads it)
# and the peak of the whole run (GNU time), and their ratio: what the merge
# and save need beyond the checks. With BASE naming another build, that
# build runs too, taking turns, and the two builds' lists are compared.
#
#   bench/lists/memory.sh                        # 1 and 10 million names
#   NAMES=1000000 BASE=/path/to/other/orvane bench/lists/memory.sh
#
# Needs: root or unprivileged user namespaces, knotd and kdig (scripts/
# install-deps.sh bench), gcc, GNU time. Runs inside a private network
# namespace holding only loopback (scripts/dnschain/run.sh); the one
# resolver is Knot on 127.0.0.10. Bounded: RUNS runs (default 1) of each
# build for each N, each under a time limit.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
NAMES=${NAMES:-1000000 10000000}
RUNS=${RUNS:-1}
LIMIT=${LIMIT:-900} # seconds per run
ORVANE=$(realpath "${ORVANE:-$here/build/orvane}")
BASE=${BASE:-}
[ -z "$BASE" ] || BASE=$(realpath "$BASE")

if [ -z "${_MEMORY_INSIDE:-}" ]; then
  [ -x "$ORVANE" ] || { echo "memory.sh: no binary at $ORVANE (make, or set ORVANE)" >&2; exit 1; }
  [ -x /usr/bin/time ] || { echo "memory.sh: needs GNU time (apt-get install time)" >&2; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-memory.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/zones"
  printf '$ORIGIN big.bench.test.\n$TTL 86400\n@ SOA ns hostmaster 1 3600 600 86400 86400\n@ NS ns\nns A 127.0.0.10\n*.w A 198.51.100.1\n' \
    >"$work/zones/big.bench.test.zone"
  gcc -O2 -shared -fPIC -o "$work/hwm_shim.so" "$here/bench/lists/hwm_shim.c" -ldl
  _MEMORY_INSIDE=1 WORK=$work ORVANE=$ORVANE BASE=$BASE \
    "$here/scripts/dnschain/run.sh" --knot 127.0.0.10 --resolver none --second none \
    --silent none "$work/zones" -- bash "$0"
  exit
fi

cd "$WORK"
tools=(orvane)
[ -z "$BASE" ] || tools+=(base)
for n in $NAMES; do
  # Labels are i scrambled by a bijection, so the sorted list mixes the kinds.
  awk -v n="$n" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "h%010.0f%s.big.bench.test\n", (i * 2654435761) % 4294967296, i % 2 ? ".nx" : ".w"
  }' >in.txt
  for r in $(seq 1 "$RUNS"); do
    for t in "${tools[@]}"; do
      bin=$ORVANE
      [ "$t" = base ] && bin=$BASE
      rm -f fp.txt valid.txt hwm.txt
      sync
      HWM_FILE=$WORK/hwm.txt timeout "$LIMIT" /usr/bin/time -v -o time.txt \
        env LD_PRELOAD="$WORK/hwm_shim.so" "$bin" -input in.txt -output-fp fp.txt \
        -output-valid valid.txt -resolvers 127.0.0.10 >out.txt 2>err.txt || true
      checking=$(awk '/^checking/ {print $2}' hwm.txt 2>/dev/null || echo 0)
      whole=$(awk -F': ' '/Maximum resident/ {print $2}' time.txt)
      done_line=$(grep '^Done:' out.txt || echo "no Done line; $(tail -c 300 err.txt)")
      printf '%d names, run %d, %s: checking %d KiB, whole run %d KiB, ratio %s; %s; lists %s + %s lines\n' \
        "$n" "$r" "$t" "${checking:-0}" "$whole" \
        "$(awk -v a="$whole" -v b="${checking:-0}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')" \
        "$done_line" "$(wc -l <fp.txt 2>/dev/null || echo -)" "$(wc -l <valid.txt 2>/dev/null || echo -)"
      mv fp.txt "fp.$t" 2>/dev/null || true
      mv valid.txt "valid.$t" 2>/dev/null || true
    done
    # With no errors both builds file every name alike: the lists must match.
    if [ -n "$BASE" ]; then
      if cmp -s fp.orvane fp.base && cmp -s valid.orvane valid.base; then
        echo "$n names, run $r: both builds wrote the same list bytes"
      else
        echo "$n names, run $r: the builds' lists DIFFER (errors in a run, or a fault)"
      fi
    fi
  done
done
