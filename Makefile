# Thin wrapper over CMake + Ninja. BUILD can point at another build tree.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?=

.PHONY: all configure boot test bench fuzz clean

all: configure
	cmake --build $(BUILD) $(if $(JOBS),-j $(JOBS))

configure:
	@if [ ! -f $(BUILD)/build.ninja ]; then \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS); \
	fi

boot: all
	$(BUILD)/kernel --board 537 --clock real

test: all
	cd $(BUILD) && ctest --output-on-failure -j $$(nproc) --timeout 120

bench: all
	@mkdir -p $(BUILD)/bench
	@for b in $(BUILD)/bench_*; do \
		[ -x "$$b" ] || continue; \
		n=$$(basename $$b); \
		echo "== $$n"; \
		$$b --benchmark_out=$(BUILD)/bench/$$n.json --benchmark_out_format=json || exit 1; \
	done

clean:
	rm -rf $(BUILD)
