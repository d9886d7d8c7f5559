# Generates the benchmark's zones and names (bench/dns/run.sh):
#   awk -v n=200000 -v big=1000000 -v out=DIR -f gen.awk
#
# n names spread over four zones z0..z3.bench.test, by index i:
#   i%10 in 0-3  an A record                                  -> valid
#   i%10 == 4    a CNAME to the A name of index i-4            -> valid
#   i%10 == 5    only a TXT record (NOERROR, empty answer)     -> error
#   i%10 in 6-9  no record at all (NXDOMAIN)                   -> nxdomain
# With -v plain=1 the TXT-only names get an A record instead, so every name
# can get a verdict (bench/field/run.sh). Labels are i scrambled by a
# bijection, so the sorted name list (the order of the checks) mixes the
# kinds. The zone big.bench.test answers anything.w.big.bench.test from a
# wildcard and nothing under nx; the big list (half each) serves the memory
# run with a tiny zone.
#
# Writes DIR/zones/*.zone, DIR/names.txt, DIR/queries.txt (for dnsperf),
# DIR/want-{fp,valid,error}.txt (unsorted), DIR/big.txt and
# DIR/want-big-{fp,valid}.txt (unsorted).
function label(i) { return sprintf("h%010.0f", (i * 2654435761) % 4294967296) }
function header(zone) {
  printf "$ORIGIN %s.\n$TTL 86400\n@ SOA ns hostmaster 1 3600 600 86400 86400\n@ NS ns\nns A 127.0.0.2\n", zone > (out "/zones/" zone ".zone")
}
BEGIN {
  for (z = 0; z < 4; z++) header("z" z ".bench.test")
  header("big.bench.test")
  print "*.w A 198.51.100.1" > (out "/zones/big.bench.test.zone")
  for (i = 0; i < n; i++) {
    zone = "z" (i % 4) ".bench.test"
    file = out "/zones/" zone ".zone"
    name = label(i) "." zone
    k = i % 10
    if (k <= 3 || (k == 5 && plain)) {
      print label(i), "A", "198.51.100." (i % 250 + 1) > file
      print name > (out "/want-valid.txt")
    } else if (k == 4) {
      print label(i), "CNAME", label(i - 4) > file
      print name > (out "/want-valid.txt")
    } else if (k == 5) {
      print label(i), "TXT", "\"no address\"" > file
      print name > (out "/want-error.txt")
    } else {
      print name > (out "/want-fp.txt")
    }
    print name > (out "/names.txt")
    print name, "A" > (out "/queries.txt")
  }
  for (i = 0; i < big; i++) {
    name = label(i) (i % 2 ? ".nx" : ".w") ".big.bench.test"
    print name > (out "/big.txt")
    print name > (out (i % 2 ? "/want-big-fp.txt" : "/want-big-valid.txt"))
  }
}
