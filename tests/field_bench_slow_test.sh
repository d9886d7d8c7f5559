#!/usr/bin/env bash
# The field benchmark's short mode (bench/field/run.sh --smoke), so that it
# and the rate-limited resolver of the chain keep working: 2000 names
# against a resolver that answers one client 500 queries a second, behind a
# 20 ms round trip. Far over the limit (-workers 1000) queries must be
# dropped, yet every name end up rightly listed within a few runs; under it
# (-workers 5: at most 250 queries a second) nothing may be dropped. Checks
# what happened, not how fast.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about half a minute.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
bin=${ORVANE:-$src/build/orvane}
. "$src/tests/support/checks.sh"
scratch field-test

case="the smoke run ends and prints its table"
"$src/bench/field/run.sh" --orvane "$bin" --smoke --results "$work/results.txt" \
  >"$work/out.txt" 2>"$work/err.txt"
status=$?
if [ $status -eq 0 ]; then ok; else bad "status $status: $(tail -n 20 "$work/err.txt")"; fi
if grep -q '^| 500 | 1000 | 100.0 | ' "$work/out.txt" && grep -q '^| 500 | 5 | 0.5 | ' "$work/out.txt"; then ok; else
  bad "no table rows for -workers 1000 and 5: $(cat "$work/out.txt")"
fi

# Lines: limit workers first-rate first-error-% stopped runs wall-s names/s
# queries-sent verdicts
row() { awk -v w="$1" '$2 == w' "$work/results.txt"; }

case="far over the limit: dropped queries, then every name right"
read -r _ _ _ err _ runs _ _ sent verdict <<<"$(row 1000)"
if [ "${err:-0}" -gt 0 ] && [ "${runs:-0}" -gt 1 ]; then ok; else
  bad "the limit did not bite: first-run errors ${err:-?}%, ${runs:-?} runs"
fi
if [ "${sent:-0}" -gt 2000 ]; then ok; else bad "${sent:-?} queries for 2000 names"; fi
if [ "$verdict" = ok ]; then ok; else bad "verdicts: $verdict"; fi

case="under the limit: one run, nothing dropped"
read -r _ _ _ err stopped runs _ _ _ verdict <<<"$(row 5)"
if [ "$err" = 0 ] && [ "$stopped" = 0 ] && [ "$runs" = 1 ]; then ok; else
  bad "first-run errors ${err:-?}%, $stopped stopped, ${runs:-?} runs"
fi
if [ "$verdict" = ok ]; then ok; else bad "verdicts: $verdict"; fi

finish
