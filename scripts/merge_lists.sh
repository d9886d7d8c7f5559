#!/usr/bin/env bash
# Merges result lists of one kind, such as the NXDOMAIN lists of the shards
# of one input list, each run on its own machine, into the list one run
# over the whole input would have written: their shared title, a fresh
# count, and the union of their names in byte order.
#
#   scripts/merge_lists.sh -o OUT [-x LESS]... LIST...
#
# Each -x LESS names a list, of any kind, whose names are left out of OUT:
# the names of a recheck that came back, taken out of the NXDOMAIN list
# (scripts/merge_lists.sh -o false-positives.txt -x came-back.txt
# false-positives.txt).
#
# Each LIST must be exactly as orvane writes it: a title line "# <title>",
# a count line "# Total: N", then N names in strictly ascending byte order
# (LC_ALL=C), one per line, every line ended by LF. A list of any other
# shape, or whose title differs from the first list's (an NXDOMAIN list
# among valid lists), is refused with a message naming the file and the
# line, exit status 2, and OUT is left as it was. OUT may be one of the
# LISTs. It is written to a temporary file in its own directory and renamed
# over OUT only once complete, so a reader never sees half a list and a
# failure leaves the old OUT whole.
set -u
export LC_ALL=C

me=merge_lists
usage() {
  echo "usage: $0 -o OUT [-x LESS]... LIST..." >&2
  exit 2
}
refuse() {
  echo "$me: $*" >&2
  exit 2
}

out="" less=()
while [ $# -gt 0 ]; do
  case $1 in
  -o) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
  -x) [ $# -ge 2 ] || usage; less+=("$2"); shift 2 ;;
  --) shift; break ;;
  -*) usage ;;
  *) break ;;
  esac
done
if [ -z "$out" ] || [ $# -lt 1 ]; then usage; fi
[ -d "$out" ] && refuse "$out: is a directory"

# check_list FILE: refuses FILE unless it has the shape above; sets $title.
check_list() {
  local f=$1 l1 l2 n lines bad
  if [ ! -f "$f" ] || [ ! -r "$f" ]; then refuse "$f: cannot read it"; fi
  [ -s "$f" ] || refuse "$f: empty file, not a result list"
  { IFS= read -r l1; IFS= read -r l2; } <"$f"
  [[ $l1 == "# "?* ]] || refuse "$f: line 1: '$l1' is not a title line '# <title>'"
  [[ $l2 =~ ^#\ Total:\ (0|[1-9][0-9]*)$ ]] || refuse "$f: line 2: '$l2' is not a count line '# Total: N'"
  n=${BASH_REMATCH[1]}
  # The last byte: a list cut short would end inside a line.
  [ "$(tail -c 1 -- "$f" | od -An -tx1 | tr -d ' ')" = 0a ] ||
    refuse "$f: the last line has no line end (cut short?)"
  lines=$(wc -l <"$f")
  [ "$lines" -eq $((n + 2)) ] ||
    refuse "$f: the count line says $n names, but $((lines - 2)) lines follow"
  # orvane trims blanks and tabs around a name, reads a line starting with
  # '#' as a comment and drops empty lines, and writes LF line ends only:
  # a name line like these did not come from it, and would not read back
  # as the same name.
  bad=$(tail -n +3 -- "$f" | grep -a -n -m 1 -E $'^$|^#|^[ \t]|[ \t\r]$' | cut -d: -f1)
  [ -z "$bad" ] ||
    refuse "$f: line $((bad + 2)): not a name line (empty, a comment, or blanks or CR around the name)"
  bad=$(tail -n +3 -- "$f" | awk 'length($0) > 65535 { print NR; exit }')
  [ -z "$bad" ] || refuse "$f: line $((bad + 2)): longer than 65535 bytes"
  bad=$(tail -n +3 -- "$f" | sort -c -u 2>&1 | sed -n 's/^sort: -:\([0-9]*\): disorder.*/\1/p')
  [ -z "$bad" ] ||
    refuse "$f: line $((bad + 2)): names not in strictly ascending byte order (LC_ALL=C)"
  title=$l1
}

first="" want=""
for f in "$@"; do
  check_list "$f"
  if [ -z "$first" ]; then
    first=$f want=$title
  elif [ "$title" != "$want" ]; then
    refuse "$f: title '$title' differs from '$want' in $first: lists of different kinds"
  fi
done

# The lists to leave out may be of either kind (a recheck's came-back list
# is a valid list), but must read back as orvane writes them all the same.
for f in "${less[@]}"; do
  check_list "$f"
done

dir=$(dirname -- "$out")
base=$(basename -- "$out")
body=$(mktemp "$dir/.$base.names.XXXXXX") || refuse "$out: cannot create a temporary file in $dir"
tmp=$(mktemp "$dir/.$base.XXXXXX") || { rm -f "$body"; refuse "$out: cannot create a temporary file in $dir"; }
trap 'rm -f "$body" "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# One merge walk over the name lines of every list, each read through its
# own process substitution; they must all belong to the sort command itself,
# hence the eval (which expands only "${lists[i]}" and "${less[i]}", never a
# file name).
lists=("$@")
cmd="sort -m -u"
for i in "${!lists[@]}"; do
  cmd+=" <(tail -n +3 -- \"\${lists[$i]}\")"
done
if [ ${#less[@]} -gt 0 ]; then
  # The names of every LESS list, merged the same way, then only the union's
  # names that none of them holds: both sides are in byte order.
  cmd+=" | comm -23 - <(sort -m -u"
  for i in "${!less[@]}"; do
    cmd+=" <(tail -n +3 -- \"\${less[$i]}\")"
  done
  cmd+=")"
fi
(set -o pipefail; eval "$cmd") >"$body" || refuse "write $out: merging the names failed"
count=$(wc -l <"$body")
{ printf '%s\n# Total: %d\n' "$want" "$count" && cat "$body"; } >"$tmp" || refuse "write $out: failed"
# Keep the mode of the list it replaces; a new list gets the umask's.
if [ -e "$out" ]; then
  chmod --reference="$out" "$tmp" 2>/dev/null || true
else
  chmod "$(printf '%o' $((0666 & ~$(umask))))" "$tmp"
fi
sync -- "$tmp" 2>/dev/null || true
mv -f -- "$tmp" "$out" || refuse "$out: cannot rename the merged list into place"
sync -- "$dir" 2>/dev/null || true
if [ ${#less[@]} -eq 0 ]; then
  echo "$me: $out: $count names from $# lists"
else
  echo "$me: $out: $count names from $# lists, less the names of ${#less[@]}"
fi
