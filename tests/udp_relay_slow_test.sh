#!/usr/bin/env bash
# The bench relay's slow names (scripts/dnschain/udp_relay.c, SLOW_PERCENT
# SLOW_MS): in front of Knot, a share of the names is answered only after
# SLOW_MS and the rest at once; the same names on every attempt, whatever
# their case; and values out of bounds are refused. The field benchmark's
# slow@ rows stand on it. Checks which names are slow, with wide margins
# on the times.
#
# Env: ORVANE_SOURCE_DIR. Takes a few seconds.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
. "$src/tests/support/checks.sh"
scratch udp-relay
for tool in gcc kdig knotd; do
  command -v "$tool" >/dev/null 2>&1 || { echo "udp_relay: $tool not found"; exit 1; }
done
gcc -O2 -o relay "$src/scripts/dnschain/udp_relay.c" || exit 1

case="out-of-bounds values are refused"
for args in "0 500" "101 500" "30 60001" "30 x" "30"; do
  # shellcheck disable=SC2086
  timeout 5 ./relay 127.0.0.1 127.0.0.1 0 $args 2>/dev/null
  status=$?
  [ "$status" = 2 ] || bad "'$args': status $status, not 2"
done
ok

mkdir zones
awk -v n=200 -v big=0 -v plain=1 -v out="$work" -f "$src/bench/dns/gen.awk"
head -n 60 names.txt >asked.txt

# In the chain's namespace: the relay holds 30 % of the names 1000 ms and the
# rest 0 ms; each name of asked.txt is asked at once, all in parallel, and
# then the slow ones again in upper case. Each line: name milliseconds, as
# kdig measured from its query to the reply (-1 when none came): sixty
# processes started at once on two busy cores take hundreds of
# milliseconds to start, which a clock around them would count.
cat >inside.sh <<'EOF2'
./relay 127.0.0.20 "$DNSCHAIN_KNOT" 0 30 1000 2>relay.err &
relay=$!
sleep 0.3
ask() { # FILE OUT
  local pids=()
  while read -r name; do
    (ms=$(kdig +retry=0 +timeout=5 @127.0.0.20 "$name" A 2>/dev/null |
       sed -n 's/^;; From .* in \([0-9]*\)\(\.[0-9]*\)\{0,1\} ms$/\1/p')
     echo "$name ${ms:--1}") >>"$2" &
    pids+=($!)
  done <"$1"
  [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" # not the relay's
}
ask asked.txt first.txt
awk '$2 >= 900 { print toupper($1) }' first.txt >slow.txt
ask slow.txt again.txt
kill -TERM "$relay"
wait "$relay"
EOF2
if ! "$src/scripts/dnschain/run.sh" --resolver none --second none --silent none "$work/zones" \
  -- bash inside.sh; then
  echo "udp_relay: the chain could not be started"
  exit 1
fi

case="every name answered, a share of them after the slow hold"
total=$(wc -l <first.txt)
slow=$(awk '$2 >= 900' first.txt | wc -l)
fast=$(awk '$2 >= 0 && $2 < 500' first.txt | wc -l)
if [ "$total" = 60 ] && [ $((slow + fast)) = 60 ] && [ "$slow" -ge 6 ] && [ "$slow" -le 30 ]; then
  ok
else
  bad "$total answered, $slow slow, $fast fast: $(tr '\n' ' ' <first.txt)"
fi

case="the same names are slow again, in upper case"
if [ "$(wc -l <again.txt)" = "$slow" ] && [ "$(awk '$2 < 900' again.txt | wc -l)" = 0 ]; then ok; else
  bad "asked again: $(tr '\n' ' ' <again.txt)"
fi
finish
