# Sourced by the benchmarks. wait_quiet: wait (at most 2 minutes) until the
# machine's one-minute load average is under 1, then print it. Other work
# on the two cores costs a one-thread peer more than a two-thread tool and
# moves sort's time and ours unequally, so ratios taken on a loaded
# machine can turn upside down; the benches show the load each run started
# at. A line on standard error says when it measures anyway.
wait_quiet() {
  local load waited=0
  while :; do
    read -r load _ </proc/loadavg
    awk -v l="$load" 'BEGIN { exit !(l < 1) }' && break
    if [ "$waited" -ge 120 ]; then
      echo "  load still $load after ${waited} s: measuring anyway" >&2
      break
    fi
    sleep 5
    waited=$((waited + 5))
  done
  echo "$load"
}
