#!/usr/bin/env bash
# The status line in a real terminal: tmux panes inside the private network
# namespace of the resolver chain (scripts/dnschain/run.sh, zone set
# "test"). The names go first to the chain's listener that never answers
# (127.0.0.4, one second each), then to Unbound, so a run lasts a few
# seconds whatever the machine.
#
#   - on a terminal the line shows during the run, fits the pane, and is
#     gone after it, the report lines reading as they do without it;
#   - with standard error in a file, or TERM=dumb, nothing of it is written:
#     no status text, no carriage return, no escape byte.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about 20 s.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
if [ -z "${STATUS_IN_CHAIN:-}" ]; then
  command -v tmux >/dev/null || { echo "status line: tmux missing (scripts/install-deps.sh test)"; exit 1; }
  exec env STATUS_IN_CHAIN=1 "$src/scripts/dnschain/run.sh" test -- bash "$0" "$@"
fi
bin=$(realpath "${ORVANE:-$src/build/orvane}")
[ -x "$bin" ] || { echo "status line: no binary at $bin (set ORVANE)"; exit 1; }

. "$src/tests/support/checks.sh"
scratch status

sock=$work/tmux.sock
tm() { tmux -S "$sock" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT

for i in $(seq 1 24); do echo "n$i.e2e.test"; done >in.txt
# Enough names, all to the listener that never answers, for the error-share
# watch to print its line while the status line is up (at 500 results).
for i in $(seq 1 600); do echo "m$i.e2e.test"; done >watched.txt

# pane NAME WIDTH TERM ARGS: runs orvane with ARGS (options and any
# redirection) in a new pane of WIDTH columns with TERM set, every byte the
# pane gets logged in NAME.log; polls the screen into NAME.seen (every
# screen that showed a status line) until "exit=" shows (at most 30 s),
# then keeps the final screen in NAME.screen.
pane() {
  local name=$1 width=$2 term=$3 args=$4
  rm -f fp.txt valid.txt "$name".log "$name".seen
  TERM=xterm tm new-session -d -s "$name" -x "$width" -y 30 "env -i PATH=$PATH TERM=$term bash --norc --noprofile"
  tm pipe-pane -t "$name" -o "cat >>'$work/$name.log'"
  tm send-keys -t "$name" "cd '$work' && '$bin' -output-fp fp.txt -output-valid valid.txt -timeout 1 $args; echo exit=\$?" Enter
  local i
  for i in $(seq 1 150); do
    tm capture-pane -p -t "$name" >screen.txt
    grep -qE '[0-9]+ checked \(' screen.txt && cat screen.txt >>"$name".seen
    grep -q '^exit=' screen.txt && break
    sleep 0.2
  done
  sleep 0.3 # the pipe to the log
  tm capture-pane -p -t "$name" >"$name".screen
  tm kill-session -t "$name"
}

# ---------------------------------------------------------------------------
short="--input in.txt -resolvers 127.0.0.4,127.0.0.2 -workers 8"

case="status line on a terminal: shown during the run"
pane wide 250 xterm-256color "--input watched.txt -resolvers 127.0.0.4 -workers 120"
status_re='[0-9]+/600 checked \([0-9]+\.[0-9]%\), .*\| 127\.0\.0\.4 window [0-9]+/[0-9]+, [0-9]+ dropped'
if grep -qE "$status_re" wide.seen 2>/dev/null; then ok; else bad "no status line seen; last screen:"; sed 's/^/    /' wide.screen; fi

case="status line on a terminal: no wider than the pane less one column"
if [ -s wide.seen ] && ! grep -E "$status_re" wide.seen | grep -qE '^.{250}'; then ok; else bad "a status line fills or passes 250 columns"; fi

case="status line on a terminal: erased before each line and at the end"
# What the run wrote, between the command and exit=: each line on a row of
# its own, whole, and no status text left anywhere.
sed -n '/^Loaded /,/^exit=/p' wide.screen | grep -v '^exit=' | grep -v '^$' >lines.txt
if grep -q '^exit=0$' wide.screen && ! grep -qE 'checked \(|, [0-9]+ dropped' wide.screen &&
  [ "$(sed -n 1p lines.txt)" = "Loaded 600 domains from watched.txt" ] &&
  [ "$(sed -n 2p lines.txt)" = "To check: 600 (skipped 0 known, 0 wildcards)" ] &&
  [ "$(sed -n 3p lines.txt)" = "Rate limit detected (100% errors), stopping early" ] &&
  sed -n 4p lines.txt | grep -qxE 'Done: [0-9]+ checked in [0-9.]+s \([0-9]+/s\), nxdomain=0 valid=0 errors=[0-9]+' &&
  [ "$(sed -n '5,$p' lines.txt | grep -cvE '^note: ')" -eq 0 ]; then ok; else
  bad "final screen:"
  sed 's/^/    /' wide.screen
fi

case="status line on a terminal: drawn and erased with the erase-line sequence"
if grep -qaF $'\r\e[K' wide.log && grep -qaE '/600 checked \(' wide.log; then ok; else bad "no erase sequence in the pane's bytes"; fi

case="status line in a narrow pane: cut to fit, never wrapped"
status_re='[0-9]+/24 checked \([0-9]+\.[0-9]%\)'
pane narrow 50 xterm "$short"
# Each drawing, as the pane got it: after a carriage return, up to the erase.
tr '\r' '\n' <narrow.log | grep -aE "^$status_re" | sed 's/\x1b\[K$//' >drawn.txt
if [ -s narrow.seen ] && [ -s drawn.txt ] && ! grep -qE '^.{50}' drawn.txt &&
  ! grep -qE 'checked \(' narrow.screen && grep -q '^exit=0$' narrow.screen; then ok; else
  bad "drawn: $(head -c 300 drawn.txt); final screen:"
  sed 's/^/    /' narrow.screen
fi

for kind in file dumb; do
  if [ $kind = file ]; then
    case="standard error in a file: no status line, no control bytes"
    pane $kind 200 xterm-256color "$short 2>err.txt"
  else
    case="TERM=dumb: no status line, no control bytes"
    pane $kind 200 dumb "$short"
  fi
  # What the pane got from the run: from its first line to the shell's exit=.
  # The terminal ends each line with CR LF; a CR anywhere else moves back.
  sed -n '/Loaded 24 domains/,/^exit=/p' $kind.log | sed '1s/.*Loaded /Loaded /' >run.txt
  [ $kind = file ] || cp run.txt err.txt
  if grep -q '^exit=0$' $kind.screen && grep -q '^Done: 24 checked' run.txt &&
    ! grep -qaE 'checked \(|dropped' run.txt err.txt && ! grep -qa $'\e' run.txt err.txt &&
    ! grep -qaP '\r.' run.txt err.txt; then ok; else
    bad "status bytes found; the pane got: $(cat -v run.txt | head -c 300); stderr: $(cat -v err.txt | head -c 300)"
  fi
done

finish
