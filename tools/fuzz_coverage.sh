#!/usr/bin/env bash
# Source-based line coverage of the kernel-booted fuzz targets over a fixed
# corpus: builds the targets with -fprofile-instr-generate
# -fcoverage-mapping in their own tree ($COV_BUILD, default
# build-fuzzcov; configured here when missing), runs each once over the
# kept corpus fuzz/corpus/<target> (and $FUZZ_BUILD/seeds/<target> when
# there), and prints the line coverage of every handler file of
# sys/netrtsock, sys/netpfe and sys/nettnp, then the totals.
#
#   tools/fuzz_coverage.sh                     COV_TARGETS=rts_output tools/fuzz_coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=${COV_BUILD:-build-fuzzcov}
seeds=${FUZZ_BUILD:-build-fuzz}/seeds
targets=${COV_TARGETS-"rts_output pfe_input rdp_input"}
dirs=${COV_DIRS-"sys/netrtsock sys/netpfe sys/nettnp"}
jobs=${JOBS:-2}
for t in clang++ llvm-profdata llvm-cov; do
	command -v "$t" >/dev/null || { echo "fuzz_coverage: $t not found" >&2; exit 1; }
done
cov="-fprofile-instr-generate -fcoverage-mapping"
if [ ! -f "$out/CMakeCache.txt" ]; then
	cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_FUZZ=ON -DKERNEL_SANITIZE=OFF -DKERNEL_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$cov" -DCMAKE_C_FLAGS="$cov" -DCMAKE_EXE_LINKER_FLAGS="$cov" >/dev/null
fi
build=()
for t in $targets; do build+=("fuzz_$t"); done
cmake --build "$out" -j "$jobs" --target "${build[@]}" >/dev/null
rm -rf "$out/profiles"
mkdir -p "$out/profiles"
objs=()
for t in $targets; do
	corpus=()
	[ -d "fuzz/corpus/$t" ] && corpus+=("fuzz/corpus/$t")
	[ -d "$seeds/$t" ] && corpus+=("$seeds/$t")
	if [ ${#corpus[@]} -eq 0 ]; then
		echo "fuzz_coverage: no corpus for $t" >&2
		exit 1
	fi
	LLVM_PROFILE_FILE="$out/profiles/$t.profraw" "$out/fuzz_$t" -runs=0 "${corpus[@]}" >"$out/fuzz_$t.cov.log" 2>&1 ||
		{ echo "fuzz_coverage: fuzz_$t failed on its corpus (see $out/fuzz_$t.cov.log)" >&2; exit 1; }
	if [ ${#objs[@]} -eq 0 ]; then objs=("$out/fuzz_$t"); else objs+=(-object "$out/fuzz_$t"); fi
done
llvm-profdata merge -sparse "$out"/profiles/*.profraw -o "$out/profiles/all.profdata"
# One line a handler file (lines, lines missed, line coverage), then the
# totals of those files. The report names sources as the build saw them
# (relative to the build tree), so the directories are matched here.
llvm-cov report "${objs[@]}" -instr-profile="$out/profiles/all.profdata" |
	awk -v dirs="$dirs" '
	BEGIN { n = split(dirs, d, " ") }
	NR > 2 && $1 != "" && $1 !~ /^-+$/ && $1 ~ /\.cc$/ {
		f = $1
		sub(/^(\.\.\/)+/, "", f)
		for (i = 1; i <= n; i++)
			if (index(f, d[i] "/") == 1) {
				printf "1 %-48s %6s lines %6s missed %8s\n", f, $8, $9, $10
				lines += $8
				missed += $9
				files++
				if ($9 == $8)
					none++
			}
	}
	END {
		printf "2 %d handler files, %d of them not reached; %d lines, %d missed, %.2f%% covered\n", files, none, lines,
		    missed, lines ? 100 * (lines - missed) / lines : 0
	}' | sort | cut -c3-
