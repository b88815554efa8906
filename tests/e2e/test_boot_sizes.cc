// Boot sizes from the loader that the kernel cannot run with: each comes up
// anyway, logs the bound it took and, where a sysctl shows the size, reads
// that bound back.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>

#include "tests/e2e/kernel_process.h"

namespace {

const char *const MORE_THAN_MAP = " is more than the kernel map can hold, using ";
const char *const LESS_THAN_NEEDED = " is less than the kernel needs, using ";
const char *const OUT_OF_RANGE = " is out of range, using ";
const char *const MORE_THAN_MEMORY = " is more than memory allows, using ";
const char *const MORE_THAN_KMEM = " is more than kernel memory can hold, using ";

#define ARM_CONST(name, value) constexpr uint32_t BOOT_##name = (value);
#include "sys/sys/abi/armuser.def"
#undef ARM_CONST

// The space under the user stack, and half of it in whole pages.
const long long USER_SPACE = BOOT_USRSTACK;
const long long HALF_SPACE = (BOOT_USRSTACK / 2) & ~4095LL;

struct size_case {
	const char *env;        // the loader setting
	const char *logged;     // the name the log line starts with
	const char *reason;     // its phrase, before the size taken
	const char *oid;        // the sysctl reading the size taken, or none
	long long want;         // the size taken when it is fixed, else -1
};

// The size after `reason` on the console line that begins with `name `.
bool logged_size(const std::string &out, const std::string &name, const std::string &reason, long long *size)
{
	for (size_t at = 0; (at = out.find(name + " ", at)) != std::string::npos; at++) {
		if (at != 0 && out[at - 1] != '\n')
			continue;
		size_t eol = out.find('\n', at);
		size_t why = out.find(reason, at);
		if (why == std::string::npos || why > eol)
			continue;
		*size = std::strtoll(out.c_str() + why + reason.size(), nullptr, 10);
		return true;
	}
	return false;
}

// Each setting boots its own kernel and is its own test, so a loaded host
// slows each boot and not one test of all of them.
const size_case CASES[] = {
	{"vm.kmem_size=4294967296", "vm.kmem_size", MORE_THAN_MAP, "vm.kmem_size", -1},
	{"vm.kmem_size=-1", "vm.kmem_size", MORE_THAN_MAP, "vm.kmem_size", -1},
	{"vm.kmem_size=100000", "vm.kmem_size", LESS_THAN_NEEDED, "vm.kmem_size", 12582912},
	{"kern.vm.kmem.size=1", "vm.kmem_size", LESS_THAN_NEEDED, "vm.kmem_size", 12582912},
	{"vm.kmem_size_max=1", "vm.kmem_size", LESS_THAN_NEEDED, "vm.kmem_size", 12582912},
	{"vm.kmem_size_scale=1", "vm.kmem_size", MORE_THAN_MAP, "vm.kmem_size", -1},
	{"kern.ipc.nmbclusters=2147483647", "vm.kmem_size", MORE_THAN_MAP, "vm.kmem_size", -1},
	{"kern.maxusers=-1", "kern.maxusers", OUT_OF_RANGE, nullptr, 0},
	{"kern.maxusers=2147483647", "kern.maxusers", OUT_OF_RANGE, nullptr, -1},
	{"kern.maxproc=0", "kern.maxproc", LESS_THAN_NEEDED, "kern.maxproc", 56},
	{"kern.maxproc=-1", "kern.maxproc", LESS_THAN_NEEDED, "kern.maxproc", 56},
	{"kern.maxfiles=-2147483648", "kern.maxfiles", OUT_OF_RANGE, "kern.maxfiles", -1},
	{"kern.ncallout=2147483647", "kern.ncallout", OUT_OF_RANGE, nullptr, -1},
	{"kern.ncallout=-1", "kern.ncallout", OUT_OF_RANGE, nullptr, -1},
	{"kern.nbuf=1", "kern.nbuf", LESS_THAN_NEEDED, nullptr, 16},
	{"kern.nbuf=2147483647", "kern.nbuf", MORE_THAN_MAP, nullptr, -1},
	{"kern.maxbcache=1", "kern.nbuf", LESS_THAN_NEEDED, nullptr, 16},
	{"kern.ipc.maxpipekva=0", "kern.ipc.maxpipekva", OUT_OF_RANGE, "kern.ipc.maxpipekva", -1},
	{"kern.ipc.maxpipekva=-1", "kern.ipc.maxpipekva", OUT_OF_RANGE, "kern.ipc.maxpipekva", -1},
	{"kern.ipc.maxpipekva=4294967296", "kern.ipc.maxpipekva", MORE_THAN_MAP, "kern.ipc.maxpipekva", -1},
	{"kern.ipc.msgmni=2147483647", "kern.ipc.msgmni", OUT_OF_RANGE, "kern.ipc.msgmni", 65536},
	{"kern.ipc.semume=2147483647", "kern.ipc.semume", OUT_OF_RANGE, "kern.ipc.semume", -1},
	{"kern.ipc.semopm=2147483647", "kern.ipc.semopm", OUT_OF_RANGE, "kern.ipc.semopm", 65536},
	{"kern.ipc.shmseg=2147483647", "kern.ipc.shmseg", OUT_OF_RANGE, "kern.ipc.shmseg", 65536},
	{"kern.ipc.nsfbufs=0", "kern.ipc.nsfbufs", LESS_THAN_NEEDED, "kern.ipc.nsfbufs", 1},
	{"kern.ipc.nsfbufs=-1", "kern.ipc.nsfbufs", LESS_THAN_NEEDED, "kern.ipc.nsfbufs", 1},
	{"kern.ipc.nsfbufs=2147483647", "kern.ipc.nsfbufs", MORE_THAN_MAP, "kern.ipc.nsfbufs", -1},
	{"kern.ipc.nsfbufs=4294967296", "kern.ipc.nsfbufs", MORE_THAN_MAP, "kern.ipc.nsfbufs", -1},
	{"vm.exec_map_entries=0", "vm.exec_map_entries", OUT_OF_RANGE, "vm.exec_map_entries", 1},
	{"vm.exec_map_entries=2147483647", "vm.exec_map_entries", OUT_OF_RANGE, "vm.exec_map_entries", -1},
	{"vm.boot_pages=2147483647", "vm.boot_pages", MORE_THAN_MEMORY, nullptr, -1},
	{"kern.sched_history_elements=2147483647", "kern.sched_history_elements", MORE_THAN_KMEM,
	    "kern.sched_history_elements", -1},
	// the stack's step, reservation and soft limit: at least a page and
	// the first stack's room, at most the reservation and half the space
	{"kern.sgrowsiz=0", "kern.sgrowsiz", LESS_THAN_NEEDED, nullptr, 4096},
	{"kern.sgrowsiz=1", "kern.sgrowsiz", LESS_THAN_NEEDED, nullptr, 4096},
	{"kern.sgrowsiz=-1", "kern.sgrowsiz", OUT_OF_RANGE, nullptr, 8388608},
	{"kern.sgrowsiz=2147483647", "kern.sgrowsiz", OUT_OF_RANGE, nullptr, 8388608},
	{"kern.sgrowsiz=4294967296", "kern.sgrowsiz", OUT_OF_RANGE, nullptr, 8388608},
	{"kern.maxssiz=0", "kern.maxssiz", LESS_THAN_NEEDED, nullptr, 262144},
	{"kern.maxssiz=1", "kern.maxssiz", LESS_THAN_NEEDED, nullptr, 262144},
	{"kern.maxssiz=-1", "kern.maxssiz", OUT_OF_RANGE, nullptr, HALF_SPACE},
	{"kern.maxssiz=2147483647", "kern.maxssiz", OUT_OF_RANGE, nullptr, HALF_SPACE},
	{"kern.maxssiz=4294967296", "kern.maxssiz", OUT_OF_RANGE, nullptr, HALF_SPACE},
	{"kern.dflssiz=0", "kern.dflssiz", LESS_THAN_NEEDED, nullptr, 262144},
	{"kern.dflssiz=1", "kern.dflssiz", LESS_THAN_NEEDED, nullptr, 262144},
	{"kern.dflssiz=-1", "kern.dflssiz", OUT_OF_RANGE, nullptr, 8388608},
	{"kern.dflssiz=2147483647", "kern.dflssiz", OUT_OF_RANGE, nullptr, 8388608},
	{"kern.dflssiz=4294967296", "kern.dflssiz", OUT_OF_RANGE, nullptr, 8388608},
	// text and data: at least the start-up programs', at most the space
	// under the stack
	{"kern.maxtsiz=0", "kern.maxtsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.maxtsiz=1", "kern.maxtsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.maxtsiz=-1", "kern.maxtsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
	{"kern.maxtsiz=4294967296", "kern.maxtsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
	{"kern.maxdsiz=0", "kern.maxdsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.maxdsiz=1", "kern.maxdsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.maxdsiz=-1", "kern.maxdsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
	{"kern.maxdsiz=4294967296", "kern.maxdsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
	{"kern.dfldsiz=0", "kern.dfldsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.dfldsiz=1", "kern.dfldsiz", LESS_THAN_NEEDED, nullptr, 1048576},
	{"kern.dfldsiz=-1", "kern.dfldsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
	{"kern.dfldsiz=4294967296", "kern.dfldsiz", OUT_OF_RANGE, nullptr, USER_SPACE},
};

// The setting as a test name: "kern.maxusers=-1" is kern_maxusers_minus1.
std::string case_name(const testing::TestParamInfo<size_case> &info)
{
	std::string name;
	for (const char *p = info.param.env; *p != '\0'; p++)
		name += *p == '-' ? std::string("minus") : std::isalnum((unsigned char)*p) ? std::string(1, *p) : "_";
	return name;
}

void PrintTo(const size_case &c, std::ostream *os) { *os << c.env; }

class OutOfRangeSettings : public testing::TestWithParam<size_case> {};

}  // namespace

TEST_P(OutOfRangeSettings, AreBoundedAndLogged)
{
	const size_case &c = GetParam();
	std::string out;
	std::string read;
	if (c.oid != nullptr) {
		kernel_session k(KERNEL_BIN, {"--clock", "virtual", "--env", c.env});
		program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, "-n", c.oid},
		    -1, 0, 60000);
		EXPECT_EQ(r.status, 0) << r.err << k.console();
		read = r.out;
		EXPECT_EQ(k.stop(), 0) << k.console();
		out = k.console();
	} else {
		kernel_run r = run_kernel({"--halt-after-boot", "--clock", "virtual", "--env", c.env});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		out = r.out;
	}
	EXPECT_EQ(out.find("panic"), std::string::npos) << out;
	long long taken = -1;
	ASSERT_TRUE(logged_size(out, c.logged, c.reason, &taken)) << out;
	EXPECT_GT(taken, c.want == 0 ? -1 : 0);
	if (c.want != -1) {
		EXPECT_EQ(taken, c.want);
	}
	if (c.oid != nullptr) {
		EXPECT_EQ(read, std::to_string(taken) + "\n");
	}
}

INSTANTIATE_TEST_SUITE_P(KernelBootSizes, OutOfRangeSettings, testing::ValuesIn(CASES), case_name);

// A size the map holds is taken as asked, without a line.
TEST(KernelBootSizes, InRangeSettingIsTakenAsAsked)
{
	kernel_session k(KERNEL_BIN, {"--clock", "virtual", "--env", "vm.kmem_size=67108864"});
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, "-n", "vm.kmem_size"},
	    -1, 0, 60000);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "67108864\n");
	EXPECT_EQ(k.stop(), 0);
	EXPECT_EQ(k.console().find("vm.kmem_size 67108864"), std::string::npos) << k.console();
}

// The history ring resized through sysctl past what kernel memory holds is
// refused; the ring keeps its size and the kernel goes on.
TEST(KernelBootSizes, HistoryRingBeyondKernelMemoryIsRefused)
{
	kernel_session k(KERNEL_BIN, {"--clock", "virtual"});
	const std::string tool = std::string(BUILD_DIR) + "/tools/sysctl";
	program_run set = run_program(tool, {"--socket", k.sock, "kern.sched_history_elements=2147483647"}, -1, 0, 60000);
	EXPECT_NE(set.status, 0) << set.out << set.err;
	EXPECT_NE(set.err.find("Cannot allocate memory"), std::string::npos) << set.err;
	program_run get = run_program(tool, {"--socket", k.sock, "-n", "kern.sched_history_elements"}, -1, 0, 60000);
	EXPECT_EQ(get.status, 0) << get.err << k.console();
	EXPECT_EQ(get.out, "4096\n");
	EXPECT_EQ(k.stop(), 0) << k.console();
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << k.console();
}
