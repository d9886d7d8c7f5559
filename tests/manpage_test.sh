#!/usr/bin/env bash
# The manual page: both formatters read it without a warning, its version is
# the project's, and its OPTIONS section lists exactly the options of the
# tool's own defaults listing, each with the same default, so the page cannot
# drift from the binary unnoticed.
set -euo pipefail

page=${ORVANE_SOURCE_DIR:?}/docs/orvane.1
: "${ORVANE:?}"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in groff mandoc; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh test)"
done

# 1. Lint. groff -ww turns on every warning; mandoc's lint level reports
#    style problems as well as errors. Either one printing anything fails.
out=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || fail "groff failed: $out"
[[ -z $out ]] || fail "groff warns:"$'\n'"$out"
out=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint:"$'\n'"$out"
[[ -z $out ]] || fail "mandoc -T lint:"$'\n'"$out"

# 2. The version in the footer is the one project() declares.
want=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' "$ORVANE_SOURCE_DIR/CMakeLists.txt")
[[ -n $want ]] || fail "no project(orvane VERSION ...) in CMakeLists.txt"
grep -q "^\.TH ORVANE 1 [^ ]* \"orvane $want\"" "$page" ||
  fail "the .TH line does not name version $want: $(grep '^\.TH' "$page")"

# 3. OPTIONS against the defaults listing. The listing is two lines per
#    option: "  -name type" and "    <tab>help (default value)".
help=$("$ORVANE" -h 2>&1 >/dev/null) || fail "orvane -h exited with $?"
declare -A listed=()
while IFS= read -r line; do
  if [[ $line =~ ^\ \ -([a-z-]+)\ [a-z]+$ ]]; then
    name=${BASH_REMATCH[1]}
    listed[$name]=""
  elif [[ -n ${name:-} && $line =~ \(default\ (.*)\)$ ]]; then
    def=${BASH_REMATCH[1]}
    def=${def#\"}
    listed[$name]=${def%\"}
  fi
done <<<"$help"
((${#listed[@]} == 8)) || fail "expected 8 options in the defaults listing, found ${#listed[@]}:"$'\n'"$help"

# Rendered on one very long line per paragraph, an entry of OPTIONS is a tag
# line at indent 7 and its text on the next line.
text=$(groff -man -Tascii -rLL=2000n -P-cbou "$page" 2>/dev/null |
  sed -n '/^OPTIONS$/,/^[A-Z]/p')
declare -A documented=()
tag=""
while IFS= read -r line; do
  if [[ $line =~ ^\ {7}-([a-z-]+)( |,|$) ]]; then
    tag=${BASH_REMATCH[1]}
  elif [[ -n $tag && $line =~ ^\ {14}(.*) ]]; then
    documented[$tag]=${BASH_REMATCH[1]}
    tag=""
  fi
done <<<"$text"

for name in "${!listed[@]}"; do
  [[ -v documented[$name] ]] || fail "-$name is not described under OPTIONS"
  entry=${documented[$name]}
  def=${listed[$name]}
  if [[ -n $def ]]; then
    [[ $entry == *"Default: $def"[.,]* ]] ||
      fail "-$name: the page does not give the default $def: $entry"
  else
    [[ $entry != *Default:* ]] || fail "-$name has no default, but the page gives one: $entry"
  fi
done
for name in "${!documented[@]}"; do
  [[ -v listed[$name] || $name == h ]] || fail "OPTIONS describes -$name, which the tool does not have"
done
echo "manual page: lint clean, version $want, ${#listed[@]} options match the defaults listing"
