# shellcheck shell=bash
# What the script tests share: a scratch directory that goes when the test
# ends, pass/fail counting, and the titles of the two result lists.
#
#   . "$src/tests/support/checks.sh"
#   scratch NAME        make $work, remove it at exit, cd into it
#   case="what is checked"; ok | bad "why"
#   finish              print the counts; exit status 0 when nothing failed

scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work" || exit 1
}

passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL [$case]: $*"
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

fp_title="# Brimwell DNS False Positives (NXDOMAIN)"
valid_title="# Brimwell DNS Valid Domains (A record confirmed)"
