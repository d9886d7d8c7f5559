#!/usr/bin/env bash
# End to end: the built binary against real DNS software on loopback, in a
# private network namespace (scripts/dnschain/run.sh, zone set "test"):
# Knot authoritative on 127.0.0.10, Unbound on 127.0.0.2, a second Unbound
# on 127.0.0.3 that refuses refused.test and denies blocked.test, and a
# listener on 127.0.0.4 that never answers. What each test name stands for
# is noted in the zone files under scripts/dnschain/zones/test/.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about 10 s (6 of them
# starting the servers).
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
if [ -z "${E2E_IN_CHAIN:-}" ]; then
  exec env E2E_IN_CHAIN=1 "$src/scripts/dnschain/run.sh" test -- bash "$0" "$@"
fi
bin=${ORVANE:-$src/build/orvane}
[ -x "$bin" ] || { echo "e2e: no binary at $bin (set ORVANE)"; exit 1; }

. "$src/tests/support/checks.sh"
scratch e2e


# orvane ARGS...: runs the binary with the result lists fp.txt and valid.txt,
# stdout in out.txt, stderr in err.txt, status in $status.
orvane() {
  "$bin" -output-fp fp.txt -output-valid valid.txt "$@" >out.txt 2>err.txt
  status=$?
}

expect_status() {
  if [ "$status" -eq "$1" ]; then ok; else bad "exit status $status, want $1; stderr: $(head -c 300 err.txt)"; fi
}

# expect_line REGEX: some line of out.txt matches the extended regex whole.
expect_line() {
  if grep -qxE -- "$1" out.txt; then ok; else
    bad "no output line matching /$1/; output was:"
    sed 's/^/    /' out.txt | head -n 20
  fi
}

# expect_list FILE TITLE [NAMES...]: FILE is exactly the title, the count
# and the names in byte order.
expect_list() {
  local file=$1 title=$2
  shift 2
  {
    printf '%s\n# Total: %d\n' "$title" $#
    [ $# -gt 0 ] && printf '%s\n' "$@" | LC_ALL=C sort
  } >want.txt
  if cmp -s want.txt "$file"; then ok; else
    bad "$file differs from what was expected (- want, + got):"
    diff -u want.txt "$file" | tail -n +3 | head -n 30 | sed 's/^/    /'
  fi
}

names() { printf '%s\n' "$@"; }

# ---------------------------------------------------------------------------
case="verdict of each kind of name"
long_label=$(printf 'a%.0s' {1..64})
valid=(www.e2e.test multi.e2e.test MixedCase.e2e.test mixedcase.e2e.test WWW.E2E.TEST
  www.e2e.test. xn--bcher-kva.e2e.test alias.e2e.test chain1.e2e.test cross.e2e.test
  cross-ace.e2e.test to-nodata.e2e.test xn--mnchen-3ya.test
  xn--strae-oqa.xn--mnchen-3ya.test www.other.test www.refused.test x1.wild.e2e.test)
nxdomain=(nothere.e2e.test dangling.e2e.test a.b.c.e2e.test nothere.other.test
  xn--nope-cxa.xn--mnchen-3ya.test gone.refused.test)
# NODATA, SERVFAIL (dead delegation, zone without data), REFUSED (outside
# the chain's zones) and names that cannot be encoded: no verdict.
error=(txtonly.e2e.test mailonly.e2e.test deep.e2e.test b.deep.e2e.test
  host.dead.e2e.test x.broken.test broken.test www.outside.example
  "$long_label.e2e.test" bad..e2e.test)
rm -f fp.txt valid.txt
{ names "${valid[@]}" "${nxdomain[@]}" "${error[@]}"; echo '*.wild.e2e.test'; } >in.txt
orvane --input in.txt -resolvers 127.0.0.2 -timeout 2
expect_status 0
total=$((${#valid[@]} + ${#nxdomain[@]} + ${#error[@]}))
expect_line "Loaded $((total + 1)) domains from in.txt"
expect_line "To check: $total \(skipped 0 known, 1 wildcards\)"
expect_line "Done: $total checked in [0-9]+\.[0-9]s \([0-9]+/s\), nxdomain=${#nxdomain[@]} valid=${#valid[@]} errors=${#error[@]}"
expect_list fp.txt "$fp_title" "${nxdomain[@]}"
expect_list valid.txt "$valid_title" "${valid[@]}"

# ---------------------------------------------------------------------------
case="fallback to the next resolver, second run, union of the lists"
# Lists written by hand: no header, unsorted; they must survive the merge.
printf 'zz.hand.test\naa.hand.test\n' >fp.txt
printf 'hand.valid.test\n' >valid.txt
names www.refused.test gone.refused.test n1.wild.refused.test www.e2e.test aa.hand.test >in.txt
# 127.0.0.3 refuses refused.test: those names get no verdict...
orvane --input in.txt -resolvers 127.0.0.3
expect_status 0
expect_line "To check: 4 \(skipped 1 known, 0 wildcards\)"
expect_line "Done: 4 checked in .*, nxdomain=0 valid=1 errors=3"
expect_list fp.txt "$fp_title" aa.hand.test zz.hand.test
expect_list valid.txt "$valid_title" hand.valid.test www.e2e.test
# ...and are asked again next run, where 127.0.0.2 answers after the refusal.
orvane --input in.txt -resolvers 127.0.0.3,127.0.0.2
expect_status 0
expect_line "To check: 3 \(skipped 2 known, 0 wildcards\)"
expect_line "Done: 3 checked in .*, nxdomain=1 valid=2 errors=0"
expect_list fp.txt "$fp_title" aa.hand.test zz.hand.test gone.refused.test
expect_list valid.txt "$valid_title" hand.valid.test www.e2e.test www.refused.test n1.wild.refused.test

case="a silent first resolver costs the timeout, then the next one answers"
rm -f fp.txt valid.txt
names www.e2e.test nothere.e2e.test >in.txt
orvane --input in.txt -resolvers 127.0.0.4,127.0.0.2 -timeout 1
expect_status 0
expect_line "Done: 2 checked in .*, nxdomain=1 valid=1 errors=0"
expect_list fp.txt "$fp_title" nothere.e2e.test
expect_list valid.txt "$valid_title" www.e2e.test

case="the first decisive answer wins"
# 127.0.0.3 says blocked.test does not exist; 127.0.0.2 resolves it.
names www.blocked.test >in.txt
rm -f fp.txt valid.txt
orvane --input in.txt -resolvers 127.0.0.3,127.0.0.2
expect_list fp.txt "$fp_title" www.blocked.test
expect_list valid.txt "$valid_title"
rm -f fp.txt valid.txt
orvane --input in.txt -resolvers 127.0.0.2,127.0.0.3
expect_list fp.txt "$fp_title"
expect_list valid.txt "$valid_title" www.blocked.test

# ---------------------------------------------------------------------------
case="a filtering resolver's NXDOMAIN is flagged, a genuine one is not"
# 127.0.0.3 keeps blocked.test as a local zone (always_nxdomain): it answers
# with AA and RA set and no SOA, where its recursion clears AA.
names www.blocked.test nothere.e2e.test www.e2e.test >in.txt
rm -f fp.txt valid.txt
orvane --input in.txt -resolvers 127.0.0.3 -workers 1
expect_status 0
expect_list fp.txt "$fp_title" nothere.e2e.test www.blocked.test
if [ "$(grep -c '^warning: ' err.txt)" -eq 1 ] &&
  grep -qx 'warning: resolver 127.0.0.3 answered NXDOMAIN for "www.blocked.test" with AA (authoritative answer) set: from its own data, not from the name.s zone: it may filter .*' err.txt &&
  grep -qE '^note: resolver 127\.0\.0\.3: .*; 1 NXDOMAIN answers that look filtered$' err.txt; then ok; else
  bad "no single warning and note for the local zone's answer; stderr:"
  sed 's/^/    /' err.txt
fi
names nothere.e2e.test a.b.c.e2e.test nothere.other.test www.e2e.test >in.txt
rm -f fp.txt valid.txt
orvane --input in.txt -resolvers 127.0.0.2,127.0.0.3
if [ ! -s err.txt ]; then ok; else
  bad "genuine NXDOMAIN answers were flagged:"
  sed 's/^/    /' err.txt
fi

# ---------------------------------------------------------------------------
case="error-share watch: mostly REFUSED, the run stops early"
rm -f fp.txt valid.txt
# Per index two names that 127.0.0.3 refuses and, for every other index,
# one that resolves: 80% refused, interleaved in the sorted name list.
for ((i = 0; i < 2000; i++)); do
  printf 'n%04d-q.wild.refused.test\nn%04d-r.wild.refused.test\n' $i $i
  ((i % 2 == 0)) && printf 'n%04d-v.wild.e2e.test\n' $i
done >in.txt
orvane --input in.txt -resolvers 127.0.0.3 -workers 50
expect_status 0
expect_line "To check: 5000 \(skipped 0 known, 0 wildcards\)"
expect_line "Rate limit detected \([0-9]+% errors\), stopping early"
done_line=$(grep '^Done:' out.txt)
checked=$(sed -nE 's/^Done: ([0-9]+) checked.* valid=([0-9]+) .*/\1/p' <<<"$done_line")
got_valid=$(sed -nE 's/^Done: .* valid=([0-9]+) .*/\1/p' <<<"$done_line")
if [ -n "$checked" ] && [ "$checked" -ge 500 ] && [ "$checked" -lt 5000 ]; then ok; else
  bad "stopping early should leave names unchecked: '$done_line'"
fi
# Only what was checked is listed; the rest is in neither list.
listed=$(grep -vc '^#' valid.txt)
if [ "$listed" = "$got_valid" ] && ! grep -v '^#' valid.txt | grep -qv -- '-v\.wild\.e2e\.test$'; then ok; else
  bad "valid.txt holds $listed names, the summary says valid=$got_valid"
fi
expect_list fp.txt "$fp_title"
# The next run, with a fallback and no watch, takes up every unlisted name:
# 127.0.0.2 resolves what 127.0.0.3 refuses.
orvane --input in.txt -resolvers 127.0.0.3,127.0.0.2 -rate-limit 1 -workers 100
expect_line "To check: $((5000 - listed)) \(skipped $listed known, 0 wildcards\)"
expect_line "Done: $((5000 - listed)) checked in .*, nxdomain=0 valid=$((5000 - listed)) errors=0"

# ---------------------------------------------------------------------------
case="error-share watch: names a resolver answers with SERVFAIL never stop a run"
rm -f fp.txt valid.txt
# 80% SERVFAIL (a zone without data), interleaved: still "error", checked
# again by every run, but a resolver that answers is no limit.
for ((i = 0; i < 2000; i++)); do
  printf 'n%04d-s.broken.test\nn%04d-t.broken.test\n' $i $i
  ((i % 2 == 0)) && printf 'n%04d-v.wild.e2e.test\n' $i
done >in.txt
for run in 1 2; do
  orvane --input in.txt -resolvers 127.0.0.2 -workers 100
  expect_status 0
  if grep -q '^Rate limit detected' out.txt; then bad "run $run stopped: $(cat out.txt)"; else ok; fi
  if [ "$run" = 1 ]; then
    expect_line "Done: 5000 checked in .*, nxdomain=0 valid=1000 errors=4000"
  else
    expect_line "Done: 4000 checked in .*, nxdomain=0 valid=0 errors=4000"
  fi
done

# ---------------------------------------------------------------------------
# An interrupted run. The first 300 names resolve at once; the rest get
# SERVFAIL from 127.0.0.2 and then wait on the silent 127.0.0.4. A kill
# before the first save during the run leaves both lists as they were,
# byte for byte; Ctrl-C twice (the second drops the checks that wait on
# the silent resolver) saves what was found and exits with 130.
for sig in INT KILL; do
  if [ "$sig" = KILL ]; then
    case="SIGKILL while checks are in flight leaves both lists as they were"
  else
    case="SIGINT twice while checks are in flight saves what was found"
  fi
  # Lists no run would write: unsorted, CR LF, no final line end.
  printf 'zz.hand.test\naa.hand.test\n' >fp.txt
  printf '# by hand\r\nwww.e2e.test\r\na001.wild.e2e.test' >valid.txt
  cp fp.txt fp.before
  cp valid.txt valid.before
  { seq -f 'a%03.0f.wild.e2e.test' 0 299; seq -f 'b%03.0f.broken.test' 0 299; } >in.txt
  set -m # a background job that does not ignore SIGINT
  "$bin" --input in.txt -output-fp fp.txt -output-valid valid.txt \
    -resolvers 127.0.0.2,127.0.0.4 -timeout 60 >out.txt 2>err.txt &
  pid=$!
  set +m
  # Wait until queries sit at the silent listener, for at most 20 s.
  for ((i = 0; i < 200; i++)); do
    [ "$(ss -Hun state connected "dst 127.0.0.4:53" | wc -l)" -gt 0 ] && break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null && [ "$i" -lt 200 ]; then ok; else
    bad "the run was not waiting on the silent resolver"
  fi
  kill -s "$sig" "$pid"
  if [ "$sig" = INT ]; then
    sleep 0.3
    kill -s INT "$pid"
  fi
  wait "$pid" 2>/dev/null
  status=$?
  want=$((128 + $(kill -l "$sig")))
  if [ "$status" -eq "$want" ]; then ok; else bad "exit status $status, want $want"; fi
  if [ "$sig" = KILL ]; then
    if cmp -s fp.txt fp.before && cmp -s valid.txt valid.before; then ok; else
      bad "a result list changed"
    fi
  else
    if grep -qx 'a000.wild.e2e.test' valid.txt && grep -qx 'a299.wild.e2e.test' valid.txt &&
      grep -qx 'www.e2e.test' valid.txt && grep -qx 'zz.hand.test' fp.txt &&
      ! grep -q 'broken' fp.txt valid.txt; then ok; else
      bad "the lists do not hold what was found: $(cat fp.txt valid.txt)"
    fi
  fi
done

finish
