// Host side of the kernel-booted fuzz targets: boot on the virtual clock,
// make the start-up state (kfuzz_state.h) from the file $KFUZZ_STATE
// (default the tree's fuzz/corpus/state), then run libFuzzer's driver on
// the kernel's thread; every input goes to the target's kfuzz_input inside
// the kernel.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/hostif.h"
#include "host/machine.h"

extern "C" {
int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *data, size_t size));
int kfuzz_input(const uint8_t *data, size_t size);   // the target, kernel world
void kbench_host_main(void);
void kfuzz_state_load(const uint8_t *data, size_t size);   // kernel world
}

namespace {

int g_argc;
char **g_argv;

int kfuzz_one(const uint8_t *data, size_t size) { return kfuzz_input(data, size); }

} // namespace

// Called by the kernel at its last start-up step (bench/kbench_start.cc,
// shared with the booted benchmarks).
extern "C" void kbench_host_main(void)
{
	const char *path = getenv("KFUZZ_STATE");
	if (path == nullptr)
		path = KFUZZ_STATE_FILE;
	std::vector<uint8_t> state;
	if (*path != '\0') {
		FILE *f = fopen(path, "rb");
		if (f == nullptr) {
			fprintf(stderr, "kfuzz: no start-up state %s\n", path);
			hostif_exit(HOSTIF_EXIT_USAGE);
		}
		uint8_t buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
			state.insert(state.end(), buf, buf + n);
		fclose(f);
	}
	kfuzz_state_load(state.data(), state.size());
	(void)LLVMFuzzerRunDriver(&g_argc, &g_argv, kfuzz_one);
	hostif_exit(HOSTIF_EXIT_HALT);
}

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	g_argc = argc;
	g_argv = argv;
	hostif_panic_aborts = true;
	host_boot_options opts;
	opts.virtual_clock = true;
	host_boot(opts);
}
