#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demo or the
# benchmarks need, asking apt only for what is missing.
#   scripts/install-deps.sh build|test|demo|bench
set -euo pipefail

build=(cmake ninja-build g++ make liburing-dev)
test=("${build[@]}" clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      iproute2 util-linux knot knot-dnsutils unbound mandoc groff dpkg-dev file bash-completion
      strace e2fsprogs parallel tmux)
demo=("${build[@]}" iproute2 util-linux knot knot-dnsutils unbound)
bench=("${test[@]}" dnsperf time linux-perf nftables)

case "${1:-test}" in
  build) want=("${build[@]}") ;;
  test) want=("${test[@]}") ;;
  demo) want=("${demo[@]}") ;;
  bench) want=("${bench[@]}") ;;
  *) echo "install-deps: unknown set '$1' (build, test, demo, bench)" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine has no package lists yet; an old list may lack a package.
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the servers it installs; the tests run their own copies in
# private namespaces and need none running outside.
for svc in knot unbound; do
  command -v systemctl >/dev/null 2>&1 && systemctl disable --now "$svc" >/dev/null 2>&1 || true
done
exit 0
