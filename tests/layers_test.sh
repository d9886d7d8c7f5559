#!/usr/bin/env bash
# The layers point one way. The per-layer libraries catch a lower layer that
# calls a higher one's function at link time, but every header is reachable
# from every file, so an include the wrong way that uses only inline code or
# types would still build. This reads each file's project includes and fails
# on any that crosses a layer the wrong way.
set -euo pipefail

src=${ORVANE_SOURCE_DIR:?}
cd "$src"

# What each layer may include besides itself.
declare -A allowed=(
  [common]=""
  [cli]="common"
  [lists]="common"
  [resolve]="common"
  [run]="common lists resolve"
  [main.cpp]="cli run common"
)

bad=0
check() { # check LAYER FILE...
  local layer=$1 file line target
  shift
  for file in "$@"; do
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%\"*}
      local full=$target
      # A project header is named from the source root, so a bare name would
      # slip past the check; it is a fault of its own.
      if [[ $target != */* ]]; then
        echo "$file: include not rooted at the source tree: \"$target\"" >&2
        bad=1
        continue
      fi
      target=${target%%/*}
      [[ $target == "$layer" ]] && continue
      if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
        echo "$file: $layer may not include $target/ (\"$full\")" >&2
        bad=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done
}

for layer in common cli lists resolve run; do
  mapfile -t files < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
  [[ ${#files[@]} -gt 0 ]] || { echo "no sources in $layer/" >&2; exit 1; }
  check "$layer" "${files[@]}"
done
check main.cpp main.cpp

# A new top-level source folder must be given its place above.
for dir in */; do
  dir=${dir%/}
  [[ -v allowed[$dir] ]] && continue
  case $dir in tests | fuzz | bench | examples | scripts | docs | completion | cmake | build*) continue ;; esac
  if find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) | grep -q .; then
    echo "$dir/: C++ sources in a folder that has no layer in tests/layers_test.sh" >&2
    bad=1
  fi
done

# The DNS layer takes its own options (resolvers, timeout, window), built by
# the run from the command line's Config: it knows nothing of list paths or
# batches.
if grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"common/config\.h"' resolve/; then
  echo "resolve/ may not include common/config.h: the run hands the DNS layer its own options" >&2
  bad=1
fi

[[ $bad == 0 ]] || { echo "FAIL: includes cross the layers the wrong way" >&2; exit 1; }
echo "layers: every include points down"
