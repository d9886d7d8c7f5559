#!/usr/bin/env bash
# The field benchmark's short mode (bench/field/run.sh --smoke), so that it
# and the rate-limited resolver of the chain keep working: 2000 names
# against a resolver that answers one client 500 queries a second, behind a
# 20 ms round trip. With default options the adaptive window starts over
# the limit, so the resolver drops queries and the window is cut; yet every
# name must end up rightly listed, with few queries sent again and no run
# stopped by the watch. Under the limit (-workers 5: at most 250 queries a
# second) nothing may be dropped. And the bench must move a running
# resolver's limit (500/s, then 100/s), which the resolver then holds, while
# orvane still gets every name right. Checks what happened, not how fast.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about a minute.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
bin=${ORVANE:-$src/build/orvane}
# The test works in a scratch directory: a relative path must not change.
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
. "$src/tests/support/checks.sh"
scratch field-test

case="the smoke run ends and prints its table"
"$src/bench/field/run.sh" --orvane "$bin" --smoke --results "$work/results.txt" \
  >"$work/out.txt" 2>"$work/err.txt"
status=$?
if [ $status -eq 0 ]; then ok; else bad "status $status: $(tail -n 20 "$work/err.txt")"; fi
if grep -q '^| 500 | default (1000) | 100.0 | ' "$work/out.txt" &&
  grep -q '^| 500 | 5 | 0.5 | ' "$work/out.txt"; then ok; else
  bad "no table rows for -workers default and 5: $(cat "$work/out.txt")"
fi
if grep -q '^| 500 (1 s) → 100 (4 s) | default (1000) | 100.0 | ' "$work/out.txt"; then ok; else
  bad "no table row for the moving limit: $(cat "$work/out.txt")"
fi

# Lines: limit workers first-rate first-error-% stopped runs wall-s names/s
# queries-sent verdicts cut-runs dropped
row() { awk -v w="$1" '$2 == w' "$work/results.txt"; }

case="default options, over the limit: the window is cut, every name right"
read -r _ _ _ _ stopped runs _ _ sent verdict cut dropped <<<"$(row default)"
# The resolver must have dropped queries and the run said so, or the limit
# did not bite and nothing here was tested.
if [[ ${dropped:-x} =~ ^[0-9]+$ ]] && [ "$dropped" -gt 0 ] && [ "${cut:-0}" -ge 1 ]; then ok; else
  bad "the limit did not bite: ${dropped:-?} queries dropped, ${cut:-?} runs noted a cut"
fi
if [ "$verdict" = ok ]; then ok; else bad "verdicts: $verdict after ${runs:-?} runs"; fi
# What the first second over the limit loses is asked again, and not much
# more: a window that did not follow the limit resends most names, run
# after run. The bound leaves room for a loaded machine's late cut.
if [ "${sent:-99999}" -le 3000 ]; then ok; else bad "${sent:-?} queries for 2000 names"; fi
# The window keeps the errors far below the watch's threshold.
if [ "$stopped" = 0 ]; then ok; else bad "the watch stopped $stopped of $runs runs"; fi

case="under the limit: one run, nothing dropped"
read -r _ _ _ err stopped runs _ _ _ verdict _ dropped <<<"$(row 5)"
if awk -v e="${err:-x}" 'BEGIN { exit !(e == "0.00") }' && [ "$stopped" = 0 ] && [ "$runs" = 1 ] &&
  [ "$dropped" = 0 ]; then ok; else
  bad "first-run errors ${err:-?}%, $stopped stopped, ${runs:-?} runs, ${dropped:-?} dropped"
fi
if [ "$verdict" = ok ]; then ok; else bad "verdicts: $verdict"; fi

case="a moving limit: moved, held, every name right"
if grep -q '  limit now 100/s$' "$work/err.txt" && ! grep -q 'limit not moved' "$work/err.txt"; then ok; else
  bad "the limit was not moved: $(grep -i 'limit' "$work/err.txt")"
fi
# Second by second: second, limit, answered, dropped. The phases allow
# fewer answers than there are names, so the row lasts past them and every
# second of them is there, from 0 (the part before the first whole second)
# on: first at 500/s, then at 100/s for at least two seconds. A loaded
# machine may move the change of limit by a second, so only the order and
# the counts at least are checked.
series=$(awk '{ printf "%s:%s ", $1, $2 }' "$work/results.txt.moving" 2>/dev/null)
if awk 'BEGIN { at = 0; phase = 500; fast = 0; slow = 0 }
  $1 != at { exit 1 }
  { at++ }
  $2 == 100 { phase = 100; slow++; next }
  $2 == 500 && phase == 500 { fast++; next }
  { exit 1 }
  END { exit !(fast >= 1 && slow >= 2) }' "$work/results.txt.moving" 2>/dev/null; then ok; else
  bad "seconds and limits of the series: '$series'"
fi
# After the first second at 100/s the resolver holds it. A second's counts
# are read a few milliseconds late, and may take in the start of the next
# second's allowance, which a client over the limit gets at once: at most
# twice the limit. Had the limit stayed at 500/s, it would answer about 500.
over=$(awk '$2 == 100 { n++ } $2 == 100 && n > 1 && $3 != "-" && $3 > 2 * 100' \
  "$work/results.txt.moving" | wc -l)
heldSeconds=$(awk '$2 == 100 { n++ } $2 == 100 && n > 1 && $3 != "-"' \
  "$work/results.txt.moving" | wc -l)
if [ "$over" = 0 ] && [ "$heldSeconds" -ge 1 ]; then ok; else
  bad "100/s not held: $(cat "$work/results.txt.moving")"
fi
read -r _ _ _ _ _ runs _ _ _ verdict _ _ <<<"$(awk '$1 ~ /:/' "$work/results.txt")"
if [ "$verdict" = ok ]; then ok; else bad "verdicts: $verdict after ${runs:-?} runs"; fi

finish
