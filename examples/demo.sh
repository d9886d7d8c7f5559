#!/usr/bin/env bash
# The offline demo (make demo): runs build/orvane twice on examples/domains.txt
# against a resolver chain on loopback, inside a private network namespace,
# and shows the console lines and both result lists. Needs no network.
#   examples/demo.sh [path/to/orvane]
# The result lists go to demo/ next to the binary (build/demo/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" != --in-chain ]; then
  bin=${1:-build/orvane}
  [ -x "$bin" ] || { echo "demo: $bin not found; run make first" >&2; exit 1; }
  out=$(dirname "$bin")/demo
  rm -rf "$out"
  mkdir -p "$out"
  exec scripts/dnschain/run.sh examples/zones -- bash "$0" --in-chain "$bin" "$out"
fi
bin=$2 out=$3

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
section() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
run() {
  printf '$ %s\n' "$*"
  "$@"
}
listed() { grep -v '^#' "$1" || true; }

section "A resolver chain on loopback, in a private network namespace"
cat <<EOF
  127.0.0.10  Knot, authoritative for shop.example and news.example (examples/zones)
  127.0.0.3   Unbound, recursive, but refuses news.example
  127.0.0.2   Unbound, recursive, answers for both zones
  Input: examples/domains.txt; result lists in $out/
EOF

lists=(-output-fp "$out/false-positives.txt" -output-valid "$out/valid-domains.txt")

section "Run 1: ask only 127.0.0.3"
run "$bin" --input examples/domains.txt "${lists[@]}" -resolvers 127.0.0.3
echo "  -> the news.example names got REFUSED: no verdict, so they are in"
echo "     neither list yet and the next run checks them again."

section "Run 2: the same lists, with 127.0.0.2 as fallback"
run "$bin" --input examples/domains.txt "${lists[@]}" -resolvers 127.0.0.3,127.0.0.2
echo "  -> names already in a list were skipped; only the rest were asked."

section "$out/false-positives.txt (the names do not exist)"
cat "$out/false-positives.txt"
section "$out/valid-domains.txt (the names resolve)"
cat "$out/valid-domains.txt"

section "Still without a verdict (checked again by the next run)"
grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' -e '^\*\.' examples/domains.txt | sort -u |
  grep -vxF -f <(listed "$out/false-positives.txt"; listed "$out/valid-domains.txt") ||
  echo "  (none)"
echo "  (newsletter.shop.example has mail only: NOERROR with no address record)"
