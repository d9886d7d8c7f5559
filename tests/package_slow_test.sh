#!/usr/bin/env bash
# Installing orvane: `make install`'s command into a DESTDIR, then the Debian
# package built from this build tree, checked, installed with dpkg, used and
# removed again.
#
# Needs root for dpkg (CI runs as root on a machine it throws away). It
# refuses to start when orvane is already installed on the system, so it
# never overwrites or removes a copy it did not put there, and a trap removes
# the package if any step fails after it was installed.
set -euo pipefail

: "${ORVANE:?}" "${ORVANE_SOURCE_DIR:?}" "${ORVANE_BUILD_DIR:?}"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps file readelf ldd; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh test)"
done
[[ $(id -u) == 0 ]] || fail "must run as root: it installs the package with dpkg"

# The files of an install, relative to its prefix; the package has them
# under /usr, with the directories that hold them.
files=(bin/orvane share/bash-completion/completions/orvane share/man/man1/orvane.1.gz)

work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then
    dpkg --purge orvane >/dev/null 2>&1 || echo "cleanup: dpkg --purge orvane failed" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The page is compressed by a target of the default build; a tree built for
# the binary alone lacks it.
if [[ ! -f $ORVANE_BUILD_DIR/orvane.1.gz ]]; then
  cmake --build "$ORVANE_BUILD_DIR" --target orvane_manpage >/dev/null
fi

# --- make install: the same command as the Makefile, PREFIX and DESTDIR.
DESTDIR=$work/stage cmake --install "$ORVANE_BUILD_DIR" --prefix /opt/orv >/dev/null
got=$(cd "$work/stage" && find . -type f | sort)
want=$(printf './opt/orv/%s\n' "${files[@]}" | sort)
[[ $got == "$want" ]] || fail "make install put"$'\n'"$got"$'\n'"want"$'\n'"$want"
cmp -s "$work/stage/opt/orv/bin/orvane" "$ORVANE" || fail "the installed binary is not the built one"
gzip -dc "$work/stage/opt/orv/share/man/man1/orvane.1.gz" | cmp -s - "$ORVANE_SOURCE_DIR/docs/orvane.1" ||
  fail "the installed manual page is not docs/orvane.1"

# --- The package, built into a directory of its own so that the build tree
# keeps whatever `make package` left there.
cpack --config "$ORVANE_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
debs=("$work"/pkg/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then fail "expected one .deb, found: ${debs[*]}"; fi
deb=${debs[0]}

version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' "$ORVANE_SOURCE_DIR/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "orvane_${version}-1_${arch}.deb" ]] || fail "package file named $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orvane ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version-1" ]] || fail "Version: $(field Version), want $version-1"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
maintainer_form='^[^<]+ <[^@>]+@[^>]+>$' # Name <address>
[[ $(field Maintainer) =~ $maintainer_form ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Description) == "sort domain names into NXDOMAIN and valid lists"$'\n'* ]] ||
  fail "Description: $(field Description)"

# Exactly these entries, owned by root, with the modes Debian expects.
got=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
want=$(
  {
    for f in "${files[@]}"; do
      d=$(dirname "usr/$f")
      while [[ $d != . ]]; do
        echo "drwxr-xr-x root/root ./$d/"
        d=$(dirname "$d")
      done
    done
    echo "-rwxr-xr-x root/root ./usr/bin/orvane"
    echo "-rw-r--r-- root/root ./usr/share/bash-completion/completions/orvane"
    echo "-rw-r--r-- root/root ./usr/share/man/man1/orvane.1.gz"
  } | sort -u -k3
)
[[ $got == "$want" ]] || fail "package contents:"$'\n'"$got"$'\n'"want:"$'\n'"$want"

# Depends names the package of every library the binary links directly
# (NEEDED), and no other package.
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/orvane
file -b "$bin" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$bin")"
owner() { # the package that holds library $1, trying both sides of the /usr merge
  local p=$1 c
  for c in "$p" "$(readlink -f "$p")" "/usr$p" "${p#/usr}"; do
    dpkg-query -S "$c" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  return 1
}
want=$(
  readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r soname; do
    path=$(ldd "$bin" | awk -v s="$soname" '$1 == s { print $3 }')
    [[ -n $path ]] || { echo "?$soname"; continue; }
    owner "$path" || echo "?$path"
  done | sort -u
)
[[ $want != *\?* ]] || fail "no package found for: $(grep '^?' <<<"$want" | tr '\n' ' ')"
depends=$(field Depends)
got=$(tr ',' '\n' <<<"$depends" | sed 's/([^)]*)//; s/ //g; /^$/d' | sort -u)
[[ $got == "$want" ]] || fail "Depends: $depends"$'\n'"want the packages of the linked libraries: $(tr '\n' ' ' <<<"$want")"

# --- Install, use, remove.
status() { dpkg-query -W -f='${Status}' orvane 2>/dev/null || true; }
absent() { [[ -z $(status) || $(status) == *not-installed ]]; }
absent || fail "orvane is known to dpkg here ($(status)); this test will not replace it"
for f in "${files[@]}"; do
  [[ ! -e /usr/$f ]] || fail "/usr/$f exists already; this test will not overwrite it"
done
declare -A existed=()
for f in "${files[@]}"; do
  d=$(dirname "/usr/$f")
  while [[ $d != /usr ]]; do
    [[ -d $d ]] && existed[$d]=1
    d=$(dirname "$d")
  done
done

installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i:"$'\n'"$(cat "$work/dpkg.log")"
[[ $(status) == "install ok installed" ]] || fail "dpkg lists orvane as: $(status)"

help=$(/usr/bin/orvane -h 2>&1) || fail "/usr/bin/orvane -h exited with $?"
[[ $help == "Usage of /usr/bin/orvane:"$'\n'*"  -workers int"$'\n'* ]] ||
  fail "/usr/bin/orvane -h printed:"$'\n'"$help"
# dpkg may be told to leave out manual pages (path-exclude, as in container
# images); then man has nothing to find.
if command -v man >/dev/null && [[ -f /usr/share/man/man1/orvane.1.gz ]]; then
  [[ $(man -w orvane) == /usr/share/man/man1/orvane.1.gz ]] || fail "man -w orvane: $(man -w orvane 2>&1)"
  man orvane 2>&1 >/dev/null | grep . && fail "man orvane warns"
fi
bash -c 'source /usr/share/bash-completion/completions/orvane && complete -p orvane' |
  grep -q -- '-F _orvane' || fail "the installed completion does not register for orvane"

dpkg --purge orvane >"$work/dpkg.log" 2>&1 || fail "dpkg --purge:"$'\n'"$(cat "$work/dpkg.log")"
installed=0
absent || fail "dpkg still lists orvane as: $(status)"
for f in "${files[@]}"; do
  [[ ! -e /usr/$f ]] || fail "/usr/$f is left after removal"
done
for f in "${files[@]}"; do
  d=$(dirname "/usr/$f")
  while [[ $d != /usr ]]; do
    [[ -n ${existed[$d]:-} || ! -d $d ]] || fail "directory $d is left after removal"
    d=$(dirname "$d")
  done
done
echo "package: $(basename "$deb"), Depends: $depends; installed, run and removed cleanly"
