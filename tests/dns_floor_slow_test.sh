#!/usr/bin/env bash
# The DNS benchmark's floor program (bench/dns/floor.cpp and its io_uring
# phase, ring_floor.cpp) against a real server and against addresses that
# never answer, in a private network namespace (scripts/dnschain/run.sh):
# every exchange counted once, replies told from failures, the line that
# bench/dns/run.sh parses complete, and a phase whose replies never come
# still ending.
#
# Env: ORVANE_BUILD_DIR (where bench/dns_floor is built), ORVANE_SOURCE_DIR.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
floor=${ORVANE_BUILD_DIR:-$src/build}/bench/dns_floor
[ -x "$floor" ] || { echo "dns_floor: no binary at $floor (build the dns_floor target)"; exit 1; }
floor=$(cd "$(dirname "$floor")" && pwd)/dns_floor

. "$src/tests/support/checks.sh"
scratch dns-floor

mkdir zones
awk -v n=400 -v big=0 -v out="$work" -f "$src/bench/dns/gen.awk"

# field NAME LINE: the value of NAME= in the floor's output line.
field() { sed -n "s/.*\\(^\\| \\)$1=\\([0-9.]*\\).*/\\2/p" <<<"$2"; }

# Each case: ADDRESS COUNT SECONDS RING_WINDOW WANT, WANT being "answered"
# (exit 0, no failure) or "failed" (exit 1, every ring exchange failed).
# 127.0.0.10 is Knot serving the names; 127.0.0.99 has nothing listening
# (an ICMP error at once); 127.0.0.4 takes queries and never answers, so
# only the one-to-two-second cut ends its exchanges.
cat >cases.txt <<'EOF'
127.0.0.10 300 20 1 answered
127.0.0.10 300 20 64 answered
127.0.0.10 300 20 1000 answered
127.0.0.99 50 5 16 failed
127.0.0.4 3 2 8 failed
EOF

cat >run_cases.sh <<EOF
while read -r address count seconds window want; do
  timeout 120 "$floor" "\$address" names.txt "\$count" "\$seconds" "\$window" >"out-\$address-\$window" 2>&1
  echo \$? >"status-\$address-\$window"
done <cases.txt
EOF
if ! "$src/scripts/dnschain/run.sh" --resolver none --second none "$work/zones" -- bash run_cases.sh; then
  echo "dns_floor: the chain could not be started"
  exit 1
fi

while read -r address count seconds window want; do
  case="$want: $address, $count exchanges, ring window $window"
  out=$(cat "out-$address-$window") status=$(cat "status-$address-$window")
  missing=
  for name in exchanges failed cpu_us wall_us window_cpu_us window_wall_us setup_cpu_us \
    ring_exchanges ring_failed ring_window ring_cpu_us ring_wall_us; do
    [ -n "$(field "$name" "$out")" ] || missing+=" $name"
  done
  ring=$(field ring_exchanges "$out") ring_failed=$(field ring_failed "$out")
  if [ "$status" = 124 ]; then
    bad "did not end within 120 s: $out"
  elif [ -n "$missing" ]; then
    bad "no$missing in: $out"
  elif [ "$(field ring_window "$out")" != "$window" ]; then
    bad "ring_window is not $window: $out"
  elif [ "$want" = answered ] && { [ "$status" != 0 ] || [ "$ring" != "$count" ] ||
    [ "$ring_failed" != 0 ] || [ "$(field failed "$out")" != 0 ] ||
    [ "$(field exchanges "$out")" != $((2 * count)) ]; }; then
    bad "want exit 0 and $count ring exchanges, none failed: status $status, $out"
  elif [ "$want" = failed ] && { [ "$status" != 1 ] || [ "${ring:-0}" -lt 1 ] ||
    [ "$ring" -gt "$count" ] || [ "$ring_failed" != "$ring" ]; }; then
    bad "want exit 1 and every ring exchange failed: status $status, $out"
  else
    ok
  fi
done <cases.txt
finish
