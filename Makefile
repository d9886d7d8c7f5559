# Front door: `make` builds build/orvane, `make test` installs what the tests
# need and runs them all (release build, then ASan+UBSan), `make demo` runs
# the tool offline against a local resolver chain.

BUILD := build
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all deps deps-test configure test test-release test-asan test-tsan fuzz fuzz-smoke fuzz-long bench bench-lists bench-lists-memory bench-lists-saves bench-field bench-window demo install package clean

all: $(BUILD)/orvane

deps:
	@scripts/install-deps.sh build

deps-test:
	@scripts/install-deps.sh test

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

$(BUILD)/orvane: $(BUILD)/build.ninja FORCE
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test test-release test-tsan test-asan

test-release: $(BUILD)/orvane
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The sanitizer build runs every test but the slow whole-run scripts.
test-asan: deps-test
	cmake -S . -B $(BUILD)/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address,undefined
	cmake --build $(BUILD)/asan -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS) -LE slow

# Threads meet in the engine pool, the host-name lookups, the sort and the
# filter of big lists (the whole runs of batch_test, on a TSan orvane), the
# signal watcher that stops a run (stop_test), and the fake resolvers of
# the tests.
TSAN_TESTS := check_test engine_pool_test engine_crew_test fake_resolver_test domain_list_test batch_test stop_test
test-tsan: deps-test
	cmake -S . -B $(BUILD)/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=thread
	cmake --build $(BUILD)/tsan -j $(JOBS) --target orvane $(TSAN_TESTS)
	for t in $(TSAN_TESTS); do $(BUILD)/tsan/tests/$$t || exit 1; done

# libFuzzer binaries (clang); run one with e.g. build/fuzz/fuzz/reply_fuzz fuzz/corpus/reply
fuzz: deps-test
	cmake -S . -B $(BUILD)/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVANE_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)/fuzz -j $(JOBS)

# A short live run of every fuzz target from its saved corpus (CI runs it);
# new inputs land in a scratch copy, crashes in $(BUILD)/fuzz/crashes/.
FUZZ_SECONDS ?= 15
fuzz-smoke: fuzz
	@mkdir -p $(BUILD)/fuzz/crashes
	@for t in fuzz/*_fuzz.cpp; do \
	  name=$$(basename $$t .cpp); corpus=$${name%_fuzz}; \
	  work=$$(mktemp -d); cp -r fuzz/corpus/$$corpus/. $$work/; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	  $(BUILD)/fuzz/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 \
	    -artifact_prefix=$(BUILD)/fuzz/crashes/ $$work >$$work.log 2>&1 || \
	    { tail -40 $$work.log; rm -rf $$work $$work.log; exit 1; }; \
	  rm -rf $$work $$work.log; \
	done

# A long run: every fuzz target to FUZZ_RUNS inputs (10 million by default),
# FUZZ_JOBS processes at once sharing a scratch copy of its corpus (pick
# targets with FUZZ_TARGETS="reply_fuzz name_fuzz"); the inputs that reach
# new code are then merged into fuzz/corpus/, for make test to replay and
# for a commit to keep. The list
# target takes inputs up to 4 KiB here (the smoke run and the saved corpus
# reach the 64 KiB line limit); at 64 KiB each input costs about five times
# as much. Crashes land in $(BUILD)/fuzz/crashes/.
FUZZ_RUNS ?= 10000000
FUZZ_JOBS ?= 2
FUZZ_TARGETS ?= $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
fuzz-long: fuzz
	@mkdir -p $(BUILD)/fuzz/crashes
	@for name in $(FUZZ_TARGETS); do \
	  corpus=$${name%_fuzz}; \
	  case $$name in domain_list_fuzz) len=-max_len=4096;; *) len=;; esac; \
	  work=$$(mktemp -d); mkdir $$work/corpus $$work/logs; \
	  cp -r fuzz/corpus/$$corpus/. $$work/corpus/; \
	  echo "fuzz: $$name, $(FUZZ_RUNS) inputs in $(FUZZ_JOBS) processes"; \
	  start=$$(date +%s); fail=0; pids=; \
	  for j in $$(seq $(FUZZ_JOBS)); do \
	    $(BUILD)/fuzz/fuzz/$$name $$len -runs=$$(( $(FUZZ_RUNS) / $(FUZZ_JOBS) )) \
	      -print_final_stats=1 -artifact_prefix=$(BUILD)/fuzz/crashes/ \
	      $$work/corpus >$$work/logs/$$j.log 2>&1 & pids="$$pids $$!"; \
	  done; \
	  for p in $$pids; do wait $$p || fail=1; done; \
	  runs=$$(grep -h '^stat::number_of_executed_units' $$work/logs/*.log | \
	    awk '{s += $$2} END {print s + 0}'); \
	  echo "fuzz: $$name ran $$runs inputs in $$(( $$(date +%s) - start )) s"; \
	  if [ $$fail = 1 ]; then tail -n 40 $$work/logs/*.log; rm -rf $$work; exit 1; fi; \
	  before=$$(ls fuzz/corpus/$$corpus | wc -l); \
	  $(BUILD)/fuzz/fuzz/$$name $$len -merge=1 fuzz/corpus/$$corpus $$work/corpus \
	    >$$work/logs/merge.log 2>&1 || { tail -n 20 $$work/logs/merge.log; rm -rf $$work; exit 1; }; \
	  echo "fuzz: $$name corpus $$before -> $$(ls fuzz/corpus/$$corpus | wc -l) inputs"; \
	  rm -rf $$work; \
	done

install: $(BUILD)/orvane
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# The same files as a Debian package, build/orvane_<version>-1_<arch>.deb;
# its Depends comes from dpkg-shlibdeps (package dpkg-dev).
package: $(BUILD)/orvane
	cd $(BUILD) && cpack -G DEB

# Offline demo: two runs on examples/domains.txt against a resolver chain on
# loopback, in a private network namespace (scripts/dnschain/).
demo: all
	@scripts/install-deps.sh demo
	@examples/demo.sh $(BUILD)/orvane

# Whole-run DNS benchmark against local servers, a few minutes; pass options
# in BENCH_ARGS, e.g. make bench BENCH_ARGS="--names 50000 --runs 1". With
# MASSDNS naming a massdns binary (built outside this repository, e.g. by
# ../shared/peers/build-massdns.sh DIR) it runs beside orvane and dnsperf,
# as one process and with --processes (BENCH_ARGS="--massdns-processes P").
MASSDNS ?=
bench: all
	@scripts/install-deps.sh bench
	bench/dns/run.sh --orvane $(BUILD)/orvane $(if $(MASSDNS),--massdns $(MASSDNS)) $(BENCH_ARGS)

# The repeated-run list benchmark: 10 million names against sort -u.
bench-lists: all
	@scripts/install-deps.sh bench
	ORVANE=$(BUILD)/orvane bench/lists/run.sh

# Peak memory of a first run while it checks and while it saves, 1 and 10
# million names against Knot on loopback.
bench-lists-memory: all
	@scripts/install-deps.sh bench
	ORVANE=$(BUILD)/orvane bench/lists/memory.sh

# What the saves as the run goes cost: lists of 3 million names, a run that
# finds 200,000 more at 1,500 queries a second.
bench-lists-saves: all
	@scripts/install-deps.sh bench
	ORVANE=$(BUILD)/orvane bench/lists/saves.sh

# The field benchmark behind docs/performance.md and the README table: resolvers that
# limit each client (1500/s, 500/s) behind a 20 ms round trip, orvane with
# default options (the adaptive window) beside hand-tuned -workers 30 and 10,
# run after run until every name has a verdict; then a row whose limit moves
# during the run (1500/s, 500/s, 1500/s), shown second by second; about half
# an hour. Options in BENCH_ARGS, e.g.
# make bench-field BENCH_ARGS="--names 20000 --workers default,30 --moving none".
bench-field: all
	@scripts/install-deps.sh bench
	bench/field/run.sh --orvane $(BUILD)/orvane $(BENCH_ARGS)

# The field benchmark's shapes in simulated time (bench/window/sim.cpp): the
# window against each, run after run, in a fraction of a second, nothing
# sent; for trying a change to the window before bench-field measures it.
# Options in BENCH_ARGS, e.g. make bench-window BENCH_ARGS="--limits 1500 --trace".
bench-window: all
	$(BUILD)/bench/window_sim $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)

FORCE:
