# Veltrix: `make run` builds and starts the program, `make test` runs every test.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all bootstrap configure build run test secrets-scan soak soak-quick bench bench-sdk bench-page bench-window test-asan test-tsan check-threads fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap build
	./$(BUILD)/veltrix

# The test phase (scripts/test_phase) runs in a network namespace with only
# the loopback (scripts/in_loopback_ns: `unshare -n` as root, else
# `unshare -rn`; where neither works it says so and runs as before), so no
# test reaches another machine. Every test's output (ctest.log,
# ctest-junit.xml, LastTest.log), the test HOMEs' logs and the page consoles
# land in $(BUILD)/test-artifacts; the secrets scan then fails the run when a
# canary secret shows up there. The scan runs whether ctest passed or not,
# and either failing fails the target. Last, the skipped tests are listed
# with their reasons.
ARTIFACTS = $(abspath $(BUILD))/test-artifacts
test: bootstrap build
	rm -rf $(ARTIFACTS) && mkdir -p $(ARTIFACTS)
	scripts/in_loopback_ns scripts/test_phase $(BUILD) $(ARTIFACTS) $(JOBS)

# The secrets scan alone, over FOLDER (default $(BUILD)/test-artifacts).
secrets-scan:
	python3 scripts/secrets_scan.py $(or $(FOLDER),$(ARTIFACTS))

# The soaks and benchmarks run in the loopback-only namespace too.
LOOPBACK = scripts/in_loopback_ns

SOAK_CYCLES ?= 1000
SOAK_ARTIFACTS = $(abspath $(BUILD))/soak-artifacts
soak: build
	rm -rf $(SOAK_ARTIFACTS) && mkdir -p $(SOAK_ARTIFACTS)
	rc=0; VELTRIX_TEST_ARTIFACTS=$(SOAK_ARTIFACTS) $(LOOPBACK) ./$(BUILD)/tests/soak/app_soak --cycles $(SOAK_CYCLES) \
	  $(if $(SEED),--seed $(SEED)) $(if $(SOAK_MINUTES),--minutes $(SOAK_MINUTES)) || rc=$$?; \
	  scan=0; python3 scripts/secrets_scan.py $(SOAK_ARTIFACTS) || scan=$$?; \
	  [ $$rc -eq 0 ] && [ $$scan -eq 0 ]

# SIGKILLs an app running agent sessions at random points of a turn (every
# other kill inside the first 300 ms of one), then sends the killed session
# an input again in a new app, which must be answered: 100 times with the
# fake agent, 10 with the real `claude` (skipped when it is not installed).
# SEED=<n> repeats a run. `make test` runs a few kills of each.
SOAK_KILLS ?= 100
SOAK_CLAUDE_KILLS ?= 10
soak-quick: build
	$(LOOPBACK) ./$(BUILD)/tests/soak/agent_soak --agent fake --kills $(SOAK_KILLS) $(if $(SEED),--seed $(SEED))
	$(LOOPBACK) ./$(BUILD)/tests/soak/agent_soak --agent claude --kills $(SOAK_CLAUDE_KILLS) $(if $(SEED),--seed $(SEED)) \
	  || { rc=$$?; [ $$rc -eq 77 ] && echo "soak-quick: the real claude kills were SKIPPED (see above)"; }

bench: bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*/bench_* build-bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; $(LOOPBACK) "$$b" || exit 1; done
	@echo "== bench/page/page_bench.mjs"; $(LOOPBACK) node bench/page/page_bench.mjs build-bench/frontend-dist

# Only the side-by-side run of the agent SDK, the session runtime and the
# desktop path (BENCH_REPS, BENCH_NS, BENCH_CPUS, ... as in bench/sdk_compare).
bench-sdk: bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target bench_sdk_compare
	$(LOOPBACK) build-bench/bench/bench_sdk_compare

# The page through the real App (bench/page/app_bench.mjs: page_harness and
# fake_claude streaming into sessions of PAGE_BENCH_H stored messages) and
# the idle window against a bare GTK3 + WebKitGTK window
# (bench/window_rss). Pin them for figures to compare, e.g.
# `taskset -c 0-3 make bench-page`; bench/README.md has the details.
bench-page: bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target page_harness fake_claude
	$(LOOPBACK) node bench/page/page_bench.mjs --app build-bench

bench-window: bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target veltrix bare_window
	$(LOOPBACK) bench/window_rss/window_rss.sh build-bench/veltrix build-bench/bench/window_rss/bare_window $(or $(ROUNDS),5)

# The whole suite under AddressSanitizer (with UndefinedBehaviorSanitizer) or
# ThreadSanitizer, the browser tests included: the page harness and the fakes
# are built with the sanitizer (Chromium is not), their reports fail the test
# that started them, and the browser tests' waits are stretched in these
# trees (VELTRIX_PAGE_TIMEOUT_SCALE in tests/page).
test-asan: bootstrap
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRIX_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CURDIR)/$(LOOPBACK) ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan: bootstrap check-threads
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRIX_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" $(CURDIR)/$(LOOPBACK) ctest --output-on-failure -j $(JOBS) --timeout 600

# Clang's thread-safety analysis over src/ (tree build-threads): every
# member a mutex guards is read and written with that mutex held, and a
# finding fails the build. `make test-tsan` runs it first.
check-threads:
	cmake -S . -B build-threads -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-threads -j $(JOBS) --target veltrix_src

# Every parser of outside input under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, tree build-fuzz): FUZZ_SECONDS each
# (FUZZ_TARGETS="fuzz_gojson ..." picks some). Fails on any crash, leak,
# time-out or sanitizer report; reproducers stay in build-fuzz/fuzz-work.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELTRIX_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh build-fuzz $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) build-bench build-asan build-tsan build-threads build-fuzz
