# Thin wrapper over CMake + Ninja. BUILD can point at another build tree.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?=

.PHONY: all configure boot test armel armel-ci armel-configure test-armel test-armel-ci test-san san-suite san-suite-ci san-configure san-tests san-tree bench demo fuzz fuzz-long fuzz-coverage soak soak-mirror soak-swap clean

all: configure
	cmake --build $(BUILD) -j $(if $(JOBS),$(JOBS),$$(nproc))

configure:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
		./tools/install-deps.sh || exit 1; \
		if command -v ninja >/dev/null 2>&1; then gen=Ninja; else gen="Unix Makefiles"; fi; \
		cmake -S . -B $(BUILD) -G "$$gen" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) || exit 1; \
	fi

boot: all
	$(BUILD)/kernel --board 537 --clock real

# A kernel, four simulated engines, interfaces and routes; Ctrl-C stops it.
demo: all
	./tools/demo.sh $(BUILD)

# Four tests a processor (at most 32 at once): the end-to-end tests spend
# most of their time waiting on kernels, peers and timers, a fifth of it
# on a processor.
TEST_JOBS ?= $$(( $$(nproc) * 4 > 32 ? 32 : $$(nproc) * 4 ))
test: all
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 120

# The kernel world and its test runner cross-built for the board's
# ARMv5TE (soft float, ILP32), statically linked, run under qemu-arm.
ARMEL_BUILD ?= build-armel
armel-configure:
	@if [ ! -f $(ARMEL_BUILD)/CMakeCache.txt ]; then \
		./tools/install-deps.sh armel $(ARMEL_BUILD)/sysroot || exit 1; \
		KERNEL_ARMEL_SYSROOT=$(abspath $(ARMEL_BUILD))/sysroot cmake -S . -B $(ARMEL_BUILD) -G Ninja \
			-DCMAKE_TOOLCHAIN_FILE=cmake/armel.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1; \
	fi
armel: armel-configure
	KERNEL_ARMEL_SYSROOT=$(abspath $(ARMEL_BUILD))/sysroot cmake --build $(ARMEL_BUILD) -j $(if $(JOBS),$(JOBS),$$(nproc)) --target ktest
test-armel: armel
	cd $(ARMEL_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -LE armel-ci
# The CI's share of it: the suites tests/armel_ci_subset.txt names, a
# runner a suite, one a processor: under the emulator a suite is processor
# work alone, on the virtual clock (at four a processor they took a tenth
# more time and processor time). Their runner, build-armel/ktest_ci, is
# built from the test files of those suites alone.
armel-ci: armel-configure
	KERNEL_ARMEL_SYSROOT=$(abspath $(ARMEL_BUILD))/sysroot cmake --build $(ARMEL_BUILD) -j $(if $(JOBS),$(JOBS),$$(nproc)) --target ktest_ci
ARMEL_CI_JOBS ?= $$(nproc)
test-armel-ci: armel-ci
	cd $(ARMEL_BUILD) && ctest --output-on-failure -j $(ARMEL_CI_JOBS) --timeout 600 -L armel-ci

# Each program adds its goal lines to build/bench/summary.tsv
# (bench/bench_ratio.h), and the table of them ends the run. A program that
# fails fails the run, after the others have run and the table is out.
bench: all
	@mkdir -p $(BUILD)/bench
	@rm -f $(BUILD)/bench/summary.tsv
	@failed=; for b in $(BUILD)/bench_*; do \
		[ -x "$$b" ] || continue; \
		n=$$(basename $$b); \
		echo "== $$n"; \
		BENCH_SUMMARY=$(abspath $(BUILD))/bench/summary.tsv \
		$$b --benchmark_out=$(BUILD)/bench/$$n.json --benchmark_out_format=json || failed="$$failed $$n"; \
	done; \
	bench/summary.sh $(BUILD)/bench/summary.tsv; \
	[ -z "$$failed" ] || { echo "failed:$$failed"; exit 1; }

# The tests under AddressSanitizer and UndefinedBehaviorSanitizer: a clang
# tree without the benchmarks, which holds the fuzz targets too
# (`make fuzz FUZZ_BUILD=build-san` builds them there, `make san-tree`
# builds the whole tree).
SAN_BUILD ?= build-san
# Three tests a processor: under the sanitizers a test still spends most of
# its time waiting on kernels, peers and timers (at two a processor the
# processors were a quarter idle), but less of it than in the plain tree.
SAN_TEST_JOBS ?= $$(( $$(nproc) * 3 > 32 ? 32 : $$(nproc) * 3 ))
test-san: san-tests
	$(SAN_SUITE)

# The suite over the sanitizer tree as it is built, building nothing (the
# CI builds the fuzz targets beside it).
SAN_SUITE = cd $(SAN_BUILD) && ctest --output-on-failure -j $(SAN_TEST_JOBS) --timeout 240
san-suite:
	$(SAN_SUITE)

# The CI's share of that suite on a machine of fewer than four processors:
# the suites tests/san_ci_subset.txt names, building nothing either.
SAN_CI_SUBSET ?= tests/san_ci_subset.txt
san-suite-ci:
	python3 tests/runner/ctest_subset.py $(SAN_CI_SUBSET) $(SAN_BUILD) $(abspath $(SAN_BUILD))/Testing/ci_subset
	$(SAN_SUITE) -I $(abspath $(SAN_BUILD))/Testing/ci_subset

# SAN_TEST_SUBSET=tests/san_ci_subset.txt configures a tree whose test
# runners hold the suites that list names only (the CI's on fewer than four
# processors, which runs no others there); it compiles the other test files
# for their diagnostics alone. A tree configured with another list, or with
# none, is configured again, so that `make test-san` never runs a share.
SAN_TEST_SUBSET ?=
SAN_SUBSET_PATH = $(if $(SAN_TEST_SUBSET),$(abspath $(SAN_TEST_SUBSET)))
san-configure:
	@if [ ! -f $(SAN_BUILD)/CMakeCache.txt ]; then \
		./tools/install-deps.sh || exit 1; \
		cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
			-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_SANITIZE=ON -DKERNEL_FUZZ=ON -DKERNEL_BENCH=OFF \
			-DKERNEL_TEST_SUBSET=$(SAN_SUBSET_PATH) || exit 1; \
	elif [ "$$(sed -n 's/^KERNEL_TEST_SUBSET:[A-Z]*=//p' $(SAN_BUILD)/CMakeCache.txt)" != "$(SAN_SUBSET_PATH)" ]; then \
		cmake -DKERNEL_TEST_SUBSET=$(SAN_SUBSET_PATH) $(SAN_BUILD) || exit 1; \
	fi

# The sanitizer tree's test programs (what its suite runs, the fuzz targets
# whose kept corpus it replays too), built and not run.
san-tests: san-configure
	cmake --build $(SAN_BUILD) -j $(if $(JOBS),$(JOBS),$$(nproc)) --target test_programs

# The whole sanitizer tree, fuzz targets too, built and not run.
san-tree: san-configure
	cmake --build $(SAN_BUILD) -j $(if $(JOBS),$(JOBS),$$(nproc))

# The main road for SOAK_SECONDS: routes churned while the engines drop
# and resume over a lossy wire, ending with the engines' tables equal to
# the kernel's and no memory type above its start. Not part of the suite.
SOAK_SECONDS ?= 600
SOAK_SEED ?= 1
SOAK_WIRE ?= loss=0.01,reorder=0.02,seed=$(SOAK_SEED)
soak: all
	MAINROAD_SOAK_SECONDS=$(SOAK_SECONDS) MAINROAD_SEED=$(SOAK_SEED) MAINROAD_WIRE=$(SOAK_WIRE) \
		$(BUILD)/htest --gtest_filter='MainRoad.*'

# The backup routing engine on two board kernels for SOAK_SECONDS and
# SOAK_CHANGES at the least: the master's objects churned while the
# backup's connection drops and the backup is replaced, ending with both
# kernels' tables equal and no memory type above its start (the suite runs
# it for 500 changes).
SOAK_CHANGES ?= 2000
soak-mirror: all
	MIRROR_SOAK_SECONDS=$(SOAK_SECONDS) MIRROR_CHANGES=$(SOAK_CHANGES) MIRROR_SEED=$(SOAK_SEED) \
		$(BUILD)/htest --gtest_also_run_disabled_tests --gtest_filter='MirrorSoak.*'

# Swap on a 64 MB board: ARM programs whose anonymous memory is twice the
# board's RAM page out to a memory disk and back, and swapoff brings every
# page home (also part of the suite; this runs the swap cases alone).
soak-swap: all
	$(BUILD)/htest --gtest_also_run_disabled_tests --gtest_filter='SwapE2e.*'

# Fuzzers (clang, libFuzzer) in their own tree, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(if $(JOBS),$(JOBS),3) ./tools/run_fuzz.sh

# The long run: every target FUZZ_LONG_SECONDS (default an hour), two at a
# time, each keeping a journal of its inputs for findings that need what
# came before.
FUZZ_LONG_SECONDS ?= 3600
fuzz-long:
	FUZZ_SECONDS=$(FUZZ_LONG_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(if $(JOBS),$(JOBS),2) FUZZ_JOURNAL=1 \
		./tools/run_fuzz.sh

# Line coverage of the handler files over the kept corpus (tree build-fuzzcov).
fuzz-coverage:
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(if $(JOBS),$(JOBS),2) ./tools/fuzz_coverage.sh

clean:
	rm -rf $(BUILD)
