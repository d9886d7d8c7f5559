#!/usr/bin/env bash
# The recheck recipe of the README, its commands run as written (each block
# after a "<!-- recheck: ... -->" line), against the local resolver chain
# (scripts/dnschain/run.sh) serving a zone of this test's own that changes
# between the runs: a first run finds back1, back2 and gone dead; back1 is
# registered again before the first check, back2 between the checks, gone
# never. The came-back names must end in the came-back lists and the valid
# list, and leave the NXDOMAIN list; the plain-tools way must write the same
# NXDOMAIN list byte for byte.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about 10 s.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
readme=$src/README.md

# The zone, with TTLs of 0 so that the resolver keeps no NXDOMAIN from one
# run to the next; SERIAL and EXTRA filled in as it changes.
zone() {
  cat <<EOF
\$ORIGIN recheck.test.
\$TTL 0
@       SOA     ns hostmaster $1 3600 600 86400 0
@       NS      ns
ns      A       127.0.0.10
www     A       192.0.2.1
EOF
  shift
  local n
  for n in "$@"; do printf '%-7s A       192.0.2.2\n' "$n"; done
}

if [ -z "${RECHECK_ZONES:-}" ]; then
  zones=$(mktemp -d "${TMPDIR:-/tmp}/orvane-recheck-zones.XXXXXX") || exit 1
  zone 1 >"$zones/recheck.test.zone"
  exec env RECHECK_ZONES="$zones" "$src/scripts/dnschain/run.sh" "$zones" -- bash "$0" "$@"
fi
zones=$RECHECK_ZONES
bin=$(realpath "${ORVANE:-$src/build/orvane}")
[ -x "$bin" ] || { echo "recheck: no binary at $bin (set ORVANE)"; rm -rf "$zones"; exit 1; }

. "$src/tests/support/checks.sh"
. "$src/scripts/dnschain/chain.sh"
scratch recheck
trap 'rm -rf "$work" "$zones"' EXIT

# The recipe calls orvane and scripts/merge_lists.sh by those names.
mkdir bin lists
ln -s "$bin" bin/orvane
ln -s "$src/scripts" lists/scripts
export PATH=$work/bin:$PATH
cd lists || exit 1

# recipe NAME: the fenced block after "<!-- recheck: NAME -->", run with
# bash -e in the lists' directory, r set to the chain's resolver.
recipe() {
  awk -v mark="<!-- recheck: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme" >"../$1.sh"
  if [ ! -s "../$1.sh" ]; then bad "no block after <!-- recheck: $1 --> in README.md"; return 1; fi
  r=127.0.0.2 bash -e "../$1.sh" >"../$1.out" 2>&1 || { bad "$1 failed: $(head -c 400 "../$1.out")"; return 1; }
}

# registered SERIAL NAMES...: the zone now holds NAMES; waits until the
# resolver answers for the last of them (at most 20 s).
registered() {
  zone "$@" >"$zones/recheck.test.zone"
  knotc -s "$DNSCHAIN_DIR/knot.sock" zone-reload recheck.test >/dev/null 2>&1
  local deadline=$(($(date +%s) + 20)) last=${*: -1}
  chain_wait_rcode 127.0.0.2 "$last.recheck.test" A NOERROR "$deadline" 2>/dev/null ||
    bad "$last.recheck.test did not come to resolve"
}

names() { tail -n +3 "$1" | tr '\n' ' '; }
# expect_names FILE NAMES...: FILE is a list of exactly NAMES, in byte order.
expect_names() {
  local file=$1 title
  shift
  case $file in dead*|false*) title=$fp_title ;; *) title=$valid_title ;; esac
  { printf '%s\n# Total: %d\n' "$title" $#; [ $# -gt 0 ] && printf '%s\n' "$@"; } >../want.txt
  if cmp -s ../want.txt "$file"; then ok; else bad "$file holds: $(names "$file")"; fi
}

# ---------------------------------------------------------------------------
case="a first run finds three names dead"
printf '%s\n' www gone back1 back2 | sed 's/$/.recheck.test/' >domains.txt
orvane -input domains.txt -resolvers 127.0.0.2 -timeout 2 \
  -output-fp false-positives.txt -output-valid valid-domains.txt >../run.out 2>&1 ||
  bad "status $?: $(cat ../run.out)"
expect_names false-positives.txt back1.recheck.test back2.recheck.test gone.recheck.test

case="first check: a name registered again is back"
registered 2 back1
recipe "first check" &&
  expect_names back-1.txt back1.recheck.test &&
  expect_names dead-1.txt back2.recheck.test gone.recheck.test

case="second check: dead in both checks, or back by the second"
registered 3 back1 back2
recipe "second check" &&
  expect_names back-2.txt back2.recheck.test &&
  expect_names dead-2.txt gone.recheck.test

case="take back: the came-back names leave the NXDOMAIN list and join the valid list"
cp false-positives.txt ../fp-before.txt
recipe "take back" &&
  expect_names false-positives.txt gone.recheck.test &&
  expect_names valid-domains.txt back1.recheck.test back2.recheck.test www.recheck.test

case="plain tools: the same NXDOMAIN list, byte for byte"
cp false-positives.txt ../fp-merged.txt
cp ../fp-before.txt false-positives.txt
recipe "plain tools" &&
  if cmp -s false-positives.txt ../fp-merged.txt; then ok; else
    bad "plain tools wrote: $(cat false-positives.txt)"
  fi

case="the lists after the recipe read back whole: a run over them checks nothing"
orvane -input domains.txt -resolvers 127.0.0.2 \
  -output-fp false-positives.txt -output-valid valid-domains.txt >../again.out 2>&1
if grep -qx 'To check: 0 (skipped 4 known, 0 wildcards)' ../again.out; then ok; else bad "$(cat ../again.out)"; fi

finish
