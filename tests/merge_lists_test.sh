#!/usr/bin/env bash
# scripts/merge_lists.sh: the union of lists of one kind, byte for byte what
# orvane itself writes for those names; every malformed or mixed input
# refused by name and line with status 2, the output left as it was and no
# temporary file left behind. (The merge of a real sharded run is in
# shard_slow_test.sh.)
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
merge=$src/scripts/merge_lists.sh
bin=${ORVANE:-$src/build/orvane}
. "$src/tests/support/checks.sh"
scratch merge


# list FILE TITLE NAMES...: a list as orvane writes it.
list() {
  local file=$1 title=$2
  shift 2
  { printf '%s\n# Total: %d\n' "$title" $#; [ $# -gt 0 ] && printf '%s\n' "$@"; } >"$file"
}

# expect_same FILE WANT-FILE
expect_same() {
  if cmp -s "$2" "$1"; then ok; else
    bad "$1 differs (- want, + got):"
    diff -u "$2" "$1" | tail -n +3 | head -n 20 | sed 's/^/    /'
  fi
}

# ---------------------------------------------------------------------------
case="union in byte order under the shared title and a fresh count"
# Byte order: '!' and digits before upper case before lower case, '-'
# before '.', a UTF-8 byte after every ASCII one; the name both lists hold
# (b.example) counts once.
list s1.txt "$fp_title" '!bang.example' B.example b.example cafe.example xn--bcher-kva.example
list s2.txt "$fp_title" 0.example a-b.example a.b.example b.example $'caf\xc3\xa9.example'
list s3.txt "$fp_title"
"$merge" -o merged.txt s1.txt s2.txt s3.txt >out.txt 2>err.txt
status=$?
if [ $status -eq 0 ] && [ ! -s err.txt ]; then ok; else bad "status $status, stderr: $(cat err.txt)"; fi
list want.txt "$fp_title" '!bang.example' 0.example B.example a-b.example a.b.example b.example \
  cafe.example $'caf\xc3\xa9.example' xn--bcher-kva.example
expect_same merged.txt want.txt
if grep -qx 'merge_lists: merged.txt: 9 names from 3 lists' out.txt; then ok; else bad "report: $(cat out.txt)"; fi

case="orvane reads the merged list back and writes it unchanged"
# Every name is known, so nothing is checked; orvane rewrites the list from
# what it read, which must be the same bytes. In a namespace of its own all
# the same, as every test that runs the tool.
if [ -x "$bin" ]; then
  tail -n +3 merged.txt >names.txt
  cp merged.txt reread.txt
  if [ "$(id -u)" -eq 0 ]; then ns=(unshare -n); else ns=(unshare -rn); fi
  "${ns[@]}" -- "$bin" -input names.txt -output-fp reread.txt -output-valid reread-valid.txt \
    -resolvers 127.0.0.1 >orvane.out 2>&1
  if grep -qx 'To check: 0 (skipped 9 known, 0 wildcards)' orvane.out; then ok; else
    bad "orvane did not take every name as known: $(cat orvane.out)"
  fi
  expect_same reread.txt merged.txt
else
  bad "no binary at $bin (set ORVANE)"
fi

case="the output may be one of the inputs; its mode is kept"
list all.txt "$valid_title" a.example c.example
list new.txt "$valid_title" b.example c.example d.example
chmod 640 all.txt
"$merge" -o all.txt all.txt new.txt >/dev/null 2>err.txt || bad "status $?: $(cat err.txt)"
list want.txt "$valid_title" a.example b.example c.example d.example
expect_same all.txt want.txt
if [ "$(stat -c %a all.txt)" = 640 ]; then ok; else bad "mode $(stat -c %a all.txt), want 640"; fi

case="a list named like an option, after --"
list ./-dash.txt "$valid_title" z.example
"$merge" -o dash-out.txt -- -dash.txt >/dev/null 2>err.txt || bad "status $?: $(cat err.txt)"
expect_same dash-out.txt ./-dash.txt

case="a single empty list"
list empty.txt "$valid_title"
"$merge" -o e.txt empty.txt >/dev/null 2>&1 || bad "status $?"
expect_same e.txt empty.txt

case="-x: the names of other lists, of either kind, left out"
# A recheck's came-back lists (valid lists) taken out of the NXDOMAIN list,
# in place; a name only a -x list holds (e.example) changes nothing.
list nx.txt "$fp_title" a.example b.example c.example d.example
list back1.txt "$valid_title" b.example
list back2.txt "$valid_title" d.example e.example
"$merge" -o nx.txt -x back1.txt -x back2.txt nx.txt >out.txt 2>err.txt || bad "status $?: $(cat err.txt)"
list want.txt "$fp_title" a.example c.example
expect_same nx.txt want.txt
if grep -qx 'merge_lists: nx.txt: 2 names from 1 lists, less the names of 2' out.txt; then ok; else bad "report: $(cat out.txt)"; fi
list nx2.txt "$fp_title" b.example d.example
"$merge" -o all-gone.txt -x back1.txt -x back2.txt nx2.txt >/dev/null 2>err.txt || bad "status $?: $(cat err.txt)"
list want.txt "$fp_title"
expect_same all-gone.txt want.txt

case="-x: a list to leave out that orvane did not write is refused"
printf '%s\n# Total: 1\nb.example\r\n' "$valid_title" >crlf-back.txt
cp nx.txt nx.before
"$merge" -o nx.txt -x crlf-back.txt nx.txt >/dev/null 2>err.txt
if [ $? -eq 2 ] && grep -qF 'merge_lists: crlf-back.txt: line 3: not a name line' err.txt &&
  cmp -s nx.txt nx.before; then ok; else bad "status or message: $(cat err.txt)"; fi

# ---------------------------------------------------------------------------
# Refusals. Each: FILE CONTENT (printf format) => what stderr must name.
# The merge is of good.txt and the bad file, into out.txt, which holds an
# earlier list that must survive byte for byte.
list good.txt "$fp_title" a.example
refusals=(
  "other kind|$valid_title\n# Total: 1\na.example\n|other.txt: title '$valid_title' differs from '$fp_title' in good.txt"
  "no title|a.example\nb.example\n|no-title.txt: line 1:"
  "bad count line|$fp_title\n# Total: two\na.example\nb.example\n|bad-count-line.txt: line 2:"
  "count too high|$fp_title\n# Total: 3\na.example\nb.example\n|count-too-high.txt: the count line says 3 names, but 2 lines follow"
  "count too low|$fp_title\n# Total: 1\na.example\nb.example\n|count-too-low.txt: the count line says 1 names, but 2 lines follow"
  "unsorted|$fp_title\n# Total: 3\na.example\nc.example\nb.example\n|unsorted.txt: line 5: names not in strictly ascending byte order"
  "case order|$fp_title\n# Total: 2\na.example\nB.example\n|case-order.txt: line 4: names not in strictly ascending byte order"
  "duplicate|$fp_title\n# Total: 3\na.example\nb.example\nb.example\n|duplicate.txt: line 5: names not in strictly ascending byte order"
  "empty line|$fp_title\n# Total: 3\na.example\n\nb.example\n|empty-line.txt: line 4: not a name line"
  "comment among names|$fp_title\n# Total: 2\n# note\nb.example\n|comment-among-names.txt: line 3: not a name line"
  "CR LF|$fp_title\n# Total: 2\na.example\r\nb.example\r\n|cr-lf.txt: line 3: not a name line"
  "blank after a name|$fp_title\n# Total: 2\na.example\nb.example \n|blank-after-a-name.txt: line 4: not a name line"
  "cut short|$fp_title\n# Total: 2\na.example\nb.exa|cut-short.txt: the last line has no line end"
  "empty file||empty-file.txt: empty file"
)
for r in "${refusals[@]}"; do
  IFS='|' read -r case content want <<<"$r"
  file=$(tr 'A-Z ' 'a-z-' <<<"$case").txt
  [ "$case" = "other kind" ] && file=other.txt
  # shellcheck disable=SC2059 # the content is a printf format on purpose
  printf "$content" >"$file"
  list out.txt "$fp_title" earlier.example
  cp out.txt out.before
  "$merge" -o out.txt good.txt "$file" >/dev/null 2>err.txt
  status=$?
  if [ $status -eq 2 ]; then ok; else bad "status $status, want 2"; fi
  if grep -qF -- "merge_lists: $want" err.txt; then ok; else bad "stderr '$(cat err.txt)' lacks '$want'"; fi
  if cmp -s out.txt out.before; then ok; else bad "out.txt changed"; fi
  if [ -z "$(find . -name '.out.txt.*')" ]; then ok; else bad "temporary files left: $(find . -name '.out.txt.*')"; fi
done

case="a list that does not exist; a line too long for orvane to read"
"$merge" -o out.txt good.txt missing.txt >/dev/null 2>err.txt
if [ $? -eq 2 ] && grep -q 'merge_lists: missing.txt: cannot read it' err.txt; then ok; else bad "$(cat err.txt)"; fi
list long.txt "$fp_title" "$(printf 'a%.0s' {1..65536})"
"$merge" -o out.txt long.txt >/dev/null 2>err.txt
if [ $? -eq 2 ] && grep -q 'merge_lists: long.txt: line 3: longer than 65535 bytes' err.txt; then ok; else
  bad "$(head -c 200 err.txt)"
fi

case="usage"
for args in "" "-o out.txt" "good.txt" "-x -o out.txt good.txt"; do
  # shellcheck disable=SC2086 # split on purpose
  "$merge" $args >/dev/null 2>err.txt
  if [ $? -eq 2 ] && grep -q '^usage:' err.txt; then ok; else bad "'$args': $(cat err.txt)"; fi
done
mkdir adir
"$merge" -o adir good.txt >/dev/null 2>err.txt
if [ $? -eq 2 ] && grep -q 'merge_lists: adir: is a directory' err.txt; then ok; else bad "$(cat err.txt)"; fi

finish
