# shellcheck shell=bash
# A real DNS resolver chain on loopback, for the end-to-end tests, the demo
# and the benchmarks. Source this file, inside a private network namespace
# (run.sh makes one), then:
#
#   chain_start RUNDIR ZONESET [options]   start the servers, wait until they answer
#   chain_stop RUNDIR                      stop every server started for RUNDIR
#
# The chain, with the default addresses:
#   127.0.0.10  Knot, authoritative for every zone of the zone set
#   127.0.0.2   Unbound, recursive, reaching those zones through stub zones
#   127.0.0.3   a second Unbound, the same but refusing the set's REFUSED_ZONES
#               and denying the existence of its NXDOMAIN_ZONES
#   127.0.0.4   a listener that takes queries and never answers
#   127.0.0.99  nothing: the target of dead delegations
#
# A zone set is a directory of zone files, one per zone, named ORIGIN.zone,
# and an optional chain.conf (bash) that may set:
#   REFUSED_ZONES    zones the second resolver refuses (REFUSED)
#   NXDOMAIN_ZONES   zones the second resolver says do not exist (NXDOMAIN),
#                    as a filtering resolver would
#   SERVFAIL_ZONES   zones Knot is told to serve but has no data for (SERVFAIL)
#   DEAD_ZONES       delegations to 127.0.0.99; the resolvers are primed so
#                    names under them get SERVFAIL at once instead of a
#                    timeout for the first few
# A bare name (e.g. "test") stands for scripts/dnschain/zones/NAME.
#
# Options of chain_start (an address of "none" leaves that server out):
#   --knot ADDR --resolver ADDR --second ADDR --silent ADDR
#   --threads N          Unbound threads (default 1)
#   --ready-timeout S    how long to wait for the servers (default 30)
#   --ratelimit QPS      the first resolver answers each client address at
#                        most QPS queries a second and drops the rest
#                        unanswered, as a public resolver limits its clients
#                        (unbound.conf.in says how); 0, the default, is no
#                        limit. Every client in the namespace sends from
#                        127.0.0.1 unless it binds another address, so they
#                        all share one limit, kdig's probes included
#   --second-ratelimit QPS  the same for the second resolver
#   --control yes        each Unbound takes unbound-control commands on a unix
#                        socket, RUNDIR/unbound-resolver.ctl or
#                        RUNDIR/unbound-second.ctl, so that a benchmark can
#                        read its counters or move its limit while it runs:
#                          unbound-control -c RUNDIR/unbound-resolver.conf \
#                            set_option ip-ratelimit: 500
#                        (default no: nothing else needs it)
#
# Servers are started as children of the calling shell, so chain_stop can
# reap them; each is stopped by its own PID, recorded in RUNDIR/pids.
# After chain_start the addresses are exported as DNSCHAIN_KNOT,
# DNSCHAIN_RESOLVER, DNSCHAIN_SECOND, DNSCHAIN_SILENT, and the run directory
# as DNSCHAIN_DIR.

DNSCHAIN_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

chain_log() { echo "dnschain: $*" >&2; }

# Prints the RCODE name of ADDR's answer to NAME/TYPE, or TIMEOUT.
chain_rcode() {
  local addr=$1 name=$2 type=${3:-A} wait=${4:-1} out
  out=$(kdig "@$addr" "$name" "$type" +timeout="$wait" +retry=0 2>/dev/null) || true
  out=$(printf '%s\n' "$out" | grep -o 'status: [A-Z]*' | head -n1)
  if [ -n "$out" ]; then echo "${out#status: }"; else echo TIMEOUT; fi
}

# Waits until ADDR answers NAME/TYPE with one of the RCODEs in WANT (a
# regular expression), for at most until the epoch second DEADLINE.
chain_wait_rcode() {
  local addr=$1 name=$2 type=$3 want=$4 deadline=$5 got
  while :; do
    got=$(chain_rcode "$addr" "$name" "$type")
    [[ $got =~ ^($want)$ ]] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      chain_log "$addr: $name $type gave $got, expected $want"
      return 1
    fi
    sleep 0.1
  done
}

chain_zoneset_dir() {
  if [ -d "$1" ]; then (cd "$1" && pwd); elif [ -d "$DNSCHAIN_HOME/zones/$1" ]; then
    echo "$DNSCHAIN_HOME/zones/$1"
  else
    chain_log "no zone set '$1' (a directory, or a name under $DNSCHAIN_HOME/zones)"
    return 1
  fi
}

# Compiles the helper C programs into RUNDIR (the receive-buffer shim for
# Knot and the UDP relay); prints nothing, fails only when gcc is missing.
chain_build_helpers() {
  local dir=$1
  command -v gcc >/dev/null 2>&1 || return 1
  [ -x "$dir/udp_relay" ] || gcc -O2 -o "$dir/udp_relay" "$DNSCHAIN_HOME/udp_relay.c" || return 1
  [ -f "$dir/rcvbuf_shim.so" ] ||
    gcc -O2 -shared -fPIC -o "$dir/rcvbuf_shim.so" "$DNSCHAIN_HOME/rcvbuf_shim.c" -ldl || return 1
}

# Starts a background command as a server of RUNDIR and records its PID.
# The server gets SIGTERM when the calling shell dies, so a test runner that
# kills run.sh outright leaves no server behind; start.sh, whose shell ends
# at once, sets DNSCHAIN_DETACH=1 to keep them.
chain_spawn() {
  local dir=$1 name=$2 tie=(setpriv --pdeathsig TERM)
  shift 2
  [ "${DNSCHAIN_DETACH:-}" = 1 ] && tie=()
  "${tie[@]}" "$@" >"$dir/$name.out" 2>&1 &
  echo "$name $!" >>"$dir/pids"
}

chain_fill() { # TEMPLATE KEY=VALUE... -> stdout
  local text key kv
  text=$(<"$1")
  shift
  for kv in "$@"; do
    key=${kv%%=*}
    text=${text//@$key@/${kv#*=}}
  done
  printf '%s\n' "$text"
}

chain_show_logs() {
  local f
  for f in "$1"/*.log "$1"/*.out; do
    [ -s "$f" ] || continue
    echo "--- $f" >&2
    tail -n 20 "$f" >&2
  done
}

# Waits until the Unbound at ADDR answers for ZONE, then primes it for each
# dead delegation: Unbound lets the first queries to a dead server time out
# and answers SERVFAIL at once only after it has marked the server down.
chain_prime() {
  local addr=$1 zone=$2 deadline=$3 i=0 z
  shift 3
  chain_wait_rcode "$addr" "$zone" SOA NOERROR "$deadline" || return 1
  for z in "$@"; do
    until [ "$(chain_rcode "$addr" "probe$i.$z" A 1)" = SERVFAIL ]; do
      i=$((i + 1))
      if [ "$(date +%s)" -ge "$deadline" ]; then
        chain_log "$addr: no SERVFAIL under the dead delegation $z"
        return 1
      fi
    done
  done
}

chain_start() {
  # A namespace made for the chain has a loopback interface and nothing
  # else; anywhere else the servers would sit on the machine's own network.
  if ip -o link show | awk -F': ' '$2 != "lo" { found = 1 } END { exit !found }'; then
    chain_log "this network has interfaces besides lo; start the chain in 'unshare -n'"
    return 2
  fi
  local dir=$1 set
  set=$(chain_zoneset_dir "$2") || return 1
  shift 2
  local knot=127.0.0.10 resolver=127.0.0.2 second=127.0.0.3 silent=127.0.0.4
  local threads=1 ready=30 ratelimit=0 secondRatelimit=0 control=no tool q
  while [ $# -gt 0 ]; do
    case $1 in
    --knot) knot=$2 ;;
    --resolver) resolver=$2 ;;
    --second) second=$2 ;;
    --silent) silent=$2 ;;
    --threads) threads=$2 ;;
    --ready-timeout) ready=$2 ;;
    --ratelimit) ratelimit=$2 ;;
    --second-ratelimit) secondRatelimit=$2 ;;
    --control) control=$2 ;;
    *) chain_log "unknown option $1"; return 2 ;;
    esac
    shift 2
  done
  for q in "$ratelimit" "$secondRatelimit"; do
    [[ $q =~ ^[0-9]+$ ]] || { chain_log "rate limit '$q' is not a whole number of queries a second"; return 2; }
  done
  [[ $control =~ ^(yes|no)$ ]] || { chain_log "--control '$control' is neither yes nor no"; return 2; }
  for tool in knotd kdig $([ "$resolver$second" != nonenone ] && echo unbound); do
    command -v "$tool" >/dev/null 2>&1 ||
      { chain_log "$tool not found (scripts/install-deps.sh test installs it)"; return 1; }
  done
  mkdir -p "$dir" && : >"$dir/pids"
  # Unbound takes a control interface for a unix socket only when it starts
  # with "/", and such a path holds at most 107 bytes: longer, Unbound would
  # not start, with a message in its log only.
  local ctlDir
  ctlDir=$(cd "$dir" && pwd)
  if [ "$control" = yes ] && [ ${#ctlDir} -gt 80 ]; then
    chain_log "run directory $ctlDir is too long for a control socket under it"
    return 2
  fi

  local REFUSED_ZONES="" NXDOMAIN_ZONES="" SERVFAIL_ZONES="" DEAD_ZONES=""
  # shellcheck source=/dev/null
  [ -f "$set/chain.conf" ] && . "$set/chain.conf"
  local zones=() f z
  for f in "$set"/*.zone; do
    [ -e "$f" ] && zones+=("$(basename "$f" .zone)")
  done
  [ ${#zones[@]} -gt 0 ] || { chain_log "no *.zone files in $set"; return 1; }

  # Knot: every zone from its file; a SERVFAIL zone points at a file that
  # does not exist, so Knot knows the zone but has nothing to serve.
  local knotZones="" local1="" local2="" stubs=""
  for z in "${zones[@]}"; do
    knotZones+="  - domain: $z"$'\n'
  done
  for z in $SERVFAIL_ZONES; do
    knotZones+="  - domain: $z"$'\n'"    file: \"$dir/absent/$z.zone\""$'\n'
  done
  for z in "${zones[@]}" $SERVFAIL_ZONES; do
    stubs+=$'\n'"stub-zone:"$'\n'"    name: \"$z.\""$'\n'"    stub-addr: $knot"$'\n'
    local1+="    local-zone: \"$z.\" transparent"$'\n'
    if [[ " $REFUSED_ZONES " == *" $z "* ]]; then
      local2+="    local-zone: \"$z.\" always_refuse"$'\n'
    elif [[ " $NXDOMAIN_ZONES " == *" $z "* ]]; then
      local2+="    local-zone: \"$z.\" always_nxdomain"$'\n'
    else
      local2+="    local-zone: \"$z.\" transparent"$'\n'
    fi
  done
  chain_fill "$DNSCHAIN_HOME/knot.conf.in" RUNDIR="$dir" ADDR="$knot" ZONEDIR="$set" \
    ZONES="$knotZones" >"$dir/knot.conf"

  local shim=""
  if chain_build_helpers "$dir"; then
    shim=$dir/rcvbuf_shim.so
  else
    chain_log "gcc not found: Knot keeps its default receive buffer, and no silent server"
    silent=none
  fi
  chain_spawn "$dir" knot env ${shim:+LD_PRELOAD=$shim} knotd -c "$dir/knot.conf"

  local deadline=$(($(date +%s) + ready))
  for z in "${zones[@]}"; do
    chain_wait_rcode "$knot" "$z" SOA NOERROR "$deadline" ||
      { chain_show_logs "$dir"; chain_stop "$dir"; return 1; }
  done

  local name addr locals limit controlConf
  for name in resolver second; do
    addr=${!name}
    [ "$addr" = none ] && continue
    if [ $name = resolver ]; then
      locals=$local1 limit=$ratelimit
    else
      locals=$local2 limit=$secondRatelimit
    fi
    # No certificates: a unix socket in the run directory admits only who
    # may reach that directory.
    controlConf="    control-enable: no"
    [ "$control" = yes ] && controlConf="    control-enable: yes
    control-interface: \"$ctlDir/unbound-$name.ctl\"
    control-use-cert: no"
    chain_fill "$DNSCHAIN_HOME/unbound.conf.in" RUNDIR="$dir" ADDR="$addr" NAME="unbound-$name" \
      THREADS="$threads" RATELIMIT="$limit" LOCALZONES="$locals" STUBZONES="$stubs" \
      CONTROL="$controlConf" >"$dir/unbound-$name.conf"
    chain_spawn "$dir" "unbound-$name" unbound -d -c "$dir/unbound-$name.conf"
  done
  # Both resolvers at once: priming a dead delegation takes seconds.
  local waits=() ok=1 pid probe=${zones[0]}
  for z in "${zones[@]}"; do
    [[ " $REFUSED_ZONES $NXDOMAIN_ZONES " == *" $z "* ]] || { probe=$z; break; }
  done
  for name in resolver second; do
    addr=${!name}
    [ "$addr" = none ] && continue
    # shellcheck disable=SC2086 # one argument per zone
    chain_prime "$addr" "$probe" "$deadline" $DEAD_ZONES &
    waits+=($!)
  done
  for pid in "${waits[@]}"; do
    wait "$pid" || ok=0
  done
  [ $ok = 1 ] || { chain_show_logs "$dir"; chain_stop "$dir"; return 1; }

  if [ "$silent" != none ]; then
    chain_spawn "$dir" silent "$dir/udp_relay" "$silent" --silent
    until ss -Hlun "src $silent:53" 2>/dev/null | grep -q .; do
      if [ "$(date +%s)" -ge "$deadline" ]; then
        chain_log "silent listener on $silent did not start"
        chain_show_logs "$dir"; chain_stop "$dir"; return 1
      fi
      sleep 0.05
    done
  fi

  export DNSCHAIN_DIR=$dir DNSCHAIN_KNOT=$knot DNSCHAIN_RESOLVER=$resolver
  export DNSCHAIN_SECOND=$second DNSCHAIN_SILENT=$silent
}

chain_stop() {
  local dir=$1 name pid i here
  [ -f "$dir/pids" ] || return 0
  here=$(readlink /proc/self/ns/net)
  # Last started, first stopped: the resolvers before the server they ask.
  tac "$dir/pids" | while read -r name pid; do
    # A PID that now names a process outside this namespace was reused:
    # ours ended long ago. (A zombie has no namespace left either, and
    # needs only the wait below.)
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$here" ] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      # A child that ended stays a zombie until reaped, and kill -0 still
      # sees it: look at its state instead.
      [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Reap them when they are this shell's children (run.sh); a no-op otherwise.
  while read -r name pid; do
    wait "$pid" 2>/dev/null || true
  done <"$dir/pids"
  : >"$dir/pids"
}
