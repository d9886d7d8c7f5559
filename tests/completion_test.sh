#!/usr/bin/env bash
# The bash completion, driven the way bash drives it: COMP_WORDS and
# COMP_CWORD set, _orvane called, COMPREPLY compared. Each case runs twice,
# with "=" among the word breaks (bash's default: "-input=a" reaches the
# function as "-input" "=" "a") and without; and once more under
# bash-completion when it is installed, since it then does the file names.
set -euo pipefail

script=${ORVANE_SOURCE_DIR:?}/completion/orvane.bash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch alpha.txt alpha.list beta.txt ./-weird.txt

# Each case: the command line up to the cursor ("|" marks an empty word at
# the cursor), then "=>", then the expected replies, sorted, or nothing.
cases=(
  'orvane |                         => -batch -input -output-fp -output-valid -rate-limit -resolvers -timeout -workers'
  'orvane -o                        => -output-fp -output-valid'
  'orvane --w                       => --workers'
  'orvane --r                       => --rate-limit --resolvers'
  'orvane -input al                 => alpha.list alpha.txt'
  'orvane --output-valid |          => -weird.txt alpha.list alpha.txt beta.txt'
  'orvane -output-fp=al             => alpha.list alpha.txt'
  'orvane --input=                  => -weird.txt alpha.list alpha.txt beta.txt'
  'orvane -input -w                 => -weird.txt'
  'orvane -workers |                =>'
  'orvane -rate-limit 0.5 -resolvers | =>'
  'orvane -workers 5 -ba            => -batch'
  'orvane -input=a.txt -t           => -timeout'
  'orvane -input a.txt -- -w        =>'
  'orvane -input a.txt - -w         =>'
  'orvane list.txt -w               =>'
  'orvane list.txt |                =>'
  'orvane -bogus -ti                => -timeout'
)

# Splits a command line into COMP_WORDS as readline would, with or without
# "=" as a word break, and prints what _orvane offers, sorted, on one line.
complete_line() {
  local line=$1 breaks=$2
  local -a words=()
  read -ra words <<<"$line"
  [[ ${words[-1]} == "|" ]] && words[-1]=""
  if [[ $breaks == split ]]; then
    local -a split=()
    local w
    for w in "${words[@]}"; do
      if [[ $w == -?*=* ]]; then
        split+=("${w%%=*}" "=")
        [[ -n ${w#*=} ]] && split+=("${w#*=}")
      else
        split+=("$w")
      fi
    done
    words=("${split[@]}")
  fi
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="${words[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _orvane orvane "${words[-1]}" "${words[-2]:-}"
  local out
  out=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  printf '%s' "${out% }"
}

failures=0
run_cases() {
  local mode=$1 breaks case line want got
  for breaks in split whole; do
    for case in "${cases[@]}"; do
      line=$(sed 's/ *=>.*//' <<<"$case")
      want=$(sed 's/.*=> *//' <<<"$case")
      # Without the split, readline replaces the whole "-opt=value" word,
      # so each file name comes back with the option in front.
      if [[ $breaks == whole && $line =~ (-[-a-z]+=)[^\ ]*$ ]]; then
        want=$(tr ' ' '\n' <<<"$want" | sed "/./s/^/${BASH_REMATCH[1]}/" | tr '\n' ' ')
        want=${want% }
      fi
      got=$(complete_line "$line" "$breaks")
      if [[ $got != "$want" ]]; then
        printf 'FAIL [%s, %s] %s\n  want: %s\n  got:  %s\n' "$mode" "$breaks" "$line" "$want" "$got" >&2
        failures=$((failures + 1))
      fi
    done
  done
}

(
  # shellcheck source=/dev/null
  source "$script"
  complete -p orvane | grep -q -- '-F _orvane' || { echo "FAIL: not registered for orvane" >&2; exit 1; }
  run_cases standalone
  exit $((failures > 0))
) || failures=1

bc=/usr/share/bash-completion/bash_completion
if [[ -r $bc ]]; then
  (
    # shellcheck source=/dev/null
    source "$bc"
    # shellcheck source=/dev/null
    source "$script"
    declare -F _filedir >/dev/null || { echo "FAIL: bash-completion without _filedir" >&2; exit 1; }
    run_cases bash-completion
    exit $((failures > 0))
  ) || failures=1
else
  echo "note: bash-completion is not installed; checked the stand-alone file names only"
fi

((failures == 0)) && echo "completion: all cases pass"
exit $((failures > 0))
