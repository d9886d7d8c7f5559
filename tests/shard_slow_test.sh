#!/usr/bin/env bash
# Running past one machine, rehearsed on this one: a real list split into
# shards (split -n l/N), one orvane per shard run by GNU parallel (-j N),
# each shard in a network namespace of its own with its own resolver chain
# (scripts/dnschain/run.sh), the shard lists merged with
# scripts/merge_lists.sh and compared byte for byte with one run over the
# whole list. Two rounds, as the README describes them: the first leaves
# some names without a verdict; the second starts every shard from the
# merged lists of the first and must end where two whole runs end.
#
# Env: ORVANE (the binary), ORVANE_SOURCE_DIR. Takes about half a minute,
# most of it starting the servers.
set -u

src=${ORVANE_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
bin=${ORVANE:-$src/build/orvane}
merge=$src/scripts/merge_lists.sh
[ -x "$bin" ] || { echo "shard: no binary at $bin (set ORVANE)"; exit 1; }
command -v parallel >/dev/null 2>&1 ||
  { echo "shard: GNU parallel is not installed (scripts/install-deps.sh test)"; exit 1; }

. "$src/tests/support/checks.sh"
scratch shard
same() { # FILE WANT-FILE
  if cmp -s "$1" "$2"; then ok; else
    bad "$1 differs from $2 (- want, + got):"
    diff -u "$2" "$1" | tail -n +3 | head -n 20 | sed 's/^/    /'
  fi
}

# 3000 names over four zones (bench/dns/gen.awk): 50% resolve, 40% do not
# exist, 10% have only a TXT record and never get a verdict. The second
# resolver of the chain (127.0.0.3) refuses the zone z1, so asking it alone
# leaves a quarter of the names without a verdict until a round that also
# asks 127.0.0.2.
mkdir zones
awk -v n=3000 -v big=0 -v out="$work" -f "$src/bench/dns/gen.awk"
echo 'REFUSED_ZONES="z1.bench.test"' >zones/chain.conf
{ echo "$fp_title"; echo "# Total: $(wc -l <want-fp.txt)"; LC_ALL=C sort want-fp.txt; } >all.nx
{ echo "$valid_title"; echo "# Total: $(wc -l <want-valid.txt)"; LC_ALL=C sort want-valid.txt; } >all.ok

# job.sh LIST NX OK RESOLVERS: one orvane run next to a chain of its own,
# bounded in time; its console in LIST's name with .out.
cat >job.sh <<EOF
exec "$src/scripts/dnschain/run.sh" --silent none "$work/zones" -- \\
  timeout 120 "$bin" --input "\$1" -output-fp "\$2" -output-valid "\$3" -resolvers "\$4" \\
  >"\${1%.txt}.out" 2>&1
EOF

round1=127.0.0.3 round2=127.0.0.3,127.0.0.2

# ---------------------------------------------------------------------------
case="the whole list, two rounds, in one namespace"
cat >whole.sh <<EOF
"$bin" --input names.txt -output-fp whole.nx -output-valid whole.ok -resolvers $round1 >whole1.out 2>&1 &&
  cp whole.nx whole1.nx && cp whole.ok whole1.ok &&
  "$bin" --input names.txt -output-fp whole.nx -output-valid whole.ok -resolvers $round2 >whole2.out 2>&1
EOF
if "$src/scripts/dnschain/run.sh" --silent none "$work/zones" -- timeout 240 bash whole.sh; then ok; else
  bad "the whole runs failed: $(cat whole*.out 2>/dev/null | head -n 20)"
fi
# Not a vacuous comparison: the first round left names out, the second
# found every name the zone data decides.
if [ "$(sed -n 2p whole1.nx)" != "$(sed -n 2p all.nx)" ]; then ok; else bad "round 1 missed nothing"; fi
same whole.nx all.nx
same whole.ok all.ok

# ---------------------------------------------------------------------------
case="round 1: three shards on three namespaces, merged"
split -n l/3 -d --additional-suffix=.txt names.txt shard-
shards=(shard-*.txt)
n=$(cat "${shards[@]}" | wc -l)
if [ ${#shards[@]} = 3 ] && [ "$n" = 3000 ]; then ok; else bad "split gave ${shards[*]} with $n names"; fi
if parallel --will-cite -j 3 --halt now,fail=1 bash job.sh '{}' '{.}.nx' '{.}.ok' $round1 ::: shard-*.txt; then ok; else
  bad "a shard run failed: $(cat shard-*.out | head -n 20)"
fi
"$merge" -o round1.nx shard-*.nx >/dev/null || bad "merging the NXDOMAIN lists failed"
"$merge" -o round1.ok shard-*.ok >/dev/null || bad "merging the valid lists failed"
same round1.nx whole1.nx
same round1.ok whole1.ok

# ---------------------------------------------------------------------------
case="round 2: every shard starts from the merged lists of round 1"
# What --basefile does on remote machines: each shard's result lists start
# as copies of the merged ones, so its run skips every name they hold.
for s in shard-*.txt; do
  cp round1.nx "${s%.txt}.nx" && cp round1.ok "${s%.txt}.ok"
done
if parallel --will-cite -j 3 --halt now,fail=1 bash job.sh '{}' '{.}.nx' '{.}.ok' $round2 ::: shard-*.txt; then ok; else
  bad "a shard run failed: $(cat shard-*.out | head -n 20)"
fi
skipped=$(sed -n 's/^To check: [0-9]* (skipped \([0-9]*\) known.*/\1/p' shard-*.out | awk '{ s += $1 } END { print s + 0 }')
if [ "${skipped:-0}" -gt 0 ]; then ok; else bad "no shard skipped a known name: $(cat shard-*.out)"; fi
"$merge" -o round2.nx round1.nx shard-*.nx >/dev/null || bad "merging the NXDOMAIN lists failed"
"$merge" -o round2.ok round1.ok shard-*.ok >/dev/null || bad "merging the valid lists failed"
same round2.nx whole.nx
same round2.ok whole.ok

finish
