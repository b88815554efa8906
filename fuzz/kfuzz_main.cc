// Host side of the kernel-booted fuzz targets: boot on the virtual clock,
// make the start-up state (kfuzz_state.h) from the file $KFUZZ_STATE
// (default the tree's fuzz/corpus/state) with an engine online, then run libFuzzer's driver on
// the kernel's thread; every input goes to the target's kfuzz_input inside
// the kernel.
//
// Objects made by one input stay for the next, so a finding may need the
// inputs before it: with $KFUZZ_JOURNAL set, every input after which the
// target says may have changed the kernel (kfuzz_changed) is appended to that
// file as [u32 length][input] as it runs (with $KFUZZ_JOURNAL_ALL set, every
// input), and KFUZZ_REPLAY=FILE runs such a file's inputs in order before
// libFuzzer's own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/hostif.h"
#include "host/machine.h"

extern "C" {
int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *data, size_t size));
int kfuzz_input(const uint8_t *data, size_t size);   // the target, kernel world
void kbench_host_main(void);
void kfuzz_state_load(const uint8_t *data, size_t size);   // kernel world
void kfuzz_engine_download(void);                          // kernel world
extern int kfuzz_changed;                                   // kernel world
}

namespace {

int g_argc;
char **g_argv;

int g_journal = -1;
bool g_journal_all;   // $KFUZZ_JOURNAL_ALL: every input, for a target's state the flag misses
uint64_t g_journal_bytes;
// $KFUZZ_JOURNAL_MAX_MB raises the default of 1 GB for long hunts.
uint64_t journal_max = 1ull << 30;

void journal(const uint8_t *data, size_t size)
{
	if (g_journal < 0)
		return;
	if (g_journal_bytes + size + 4 > journal_max) {
		fprintf(stderr, "kfuzz: journal full, no longer kept\n");
		close(g_journal);
		g_journal = -1;
		return;
	}
	uint8_t n[4] = { (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16), (uint8_t)(size >> 24) };
	// unbuffered: what is written is there when the run dies
	if (write(g_journal, n, 4) != 4 || write(g_journal, data, size) != (ssize_t)size) {
		fprintf(stderr, "kfuzz: journal not written, no longer kept\n");
		close(g_journal);
		g_journal = -1;
	}
	g_journal_bytes += size + 4;
}

int kfuzz_one(const uint8_t *data, size_t size)
{
	kfuzz_changed = 0;
	int r = kfuzz_input(data, size);
	// what the input changed goes to the state's engine, as to a real one
	kfuzz_engine_download();
	if (kfuzz_changed || g_journal_all)
		journal(data, size);
	return r;
}

std::vector<uint8_t> slurp(const char *path)
{
	std::vector<uint8_t> out;
	FILE *f = fopen(path, "rb");
	if (f == nullptr) {
		fprintf(stderr, "kfuzz: cannot read %s\n", path);
		hostif_exit(HOSTIF_EXIT_USAGE);
	}
	uint8_t buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		out.insert(out.end(), buf, buf + n);
	fclose(f);
	return out;
}

} // namespace

// Called by the kernel at its last start-up step (bench/kbench_start.cc,
// shared with the booted benchmarks).
extern "C" void kbench_host_main(void)
{
	const char *path = getenv("KFUZZ_STATE");
	if (path == nullptr)
		path = KFUZZ_STATE_FILE;
	std::vector<uint8_t> state;
	if (*path != '\0')
		state = slurp(path);
	kfuzz_state_load(state.data(), state.size());
	if (const char *j = getenv("KFUZZ_JOURNAL")) {
		g_journal = open(j, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (g_journal < 0)
			fprintf(stderr, "kfuzz: cannot write the journal %s\n", j);
		g_journal_all = getenv("KFUZZ_JOURNAL_ALL") != nullptr;
		if (const char *mb = getenv("KFUZZ_JOURNAL_MAX_MB"))
			journal_max = (uint64_t)strtoull(mb, nullptr, 10) << 20;
	}
	if (const char *r = getenv("KFUZZ_REPLAY")) {
		std::vector<uint8_t> j = slurp(r);
		size_t n = 0;
		for (size_t p = 0; p + 4 <= j.size(); n++) {
			size_t len = (size_t)j[p] | (size_t)j[p + 1] << 8 | (size_t)j[p + 2] << 16 | (size_t)j[p + 3] << 24;
			p += 4;
			if (len > j.size() - p)
				len = j.size() - p;
			kfuzz_one(j.data() + p, len);
			p += len;
		}
		fprintf(stderr, "kfuzz: replayed %zu inputs of %s\n", n, r);
	}
	(void)LLVMFuzzerRunDriver(&g_argc, &g_argv, kfuzz_one);
	hostif_exit(HOSTIF_EXIT_HALT);
}

// A target's own loader variables (NAME=VALUE, null-terminated), when it
// needs the kernel booted otherwise.
extern "C" const char *const kfuzz_target_env[] __attribute__((weak));

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	g_argc = argc;
	g_argv = argv;
	hostif_panic_aborts = true;
	host_boot_options opts;
	opts.virtual_clock = true;
	// A finding must reproduce: the pool starts from a fixed seed, never
	// from the host's getrandom.
	opts.entropy_seed = HOST_REPLAY_ENTROPY_SEED;
	if (kfuzz_target_env != nullptr)
		for (const char *const *e = kfuzz_target_env; *e != nullptr; e++)
			opts.env.push_back(*e);
	// No disks: the bootstrap device file system stays the root.
	opts.env.push_back("vfs.root.bootstrap_only=1");
	host_boot(opts);
}
