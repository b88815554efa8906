// Swap on build/kernel: a 64 MB board with swap on a memory disk runs ARM
// programs whose anonymous memory is twice its RAM; every page comes back
// as written, swapoff refuses while memory cannot hold the device and
// brings every page back once it can. Driven through the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

std::string swapper_program() { return std::string(BUILD_DIR) + "/usr/tests/swapper"; }

int path_call(libsyscall::conn &c, uint32_t number, const std::string &path)
{
	return c.call(number, { arg::in(path.c_str(), (uint32_t)path.size() + 1) }).error;
}

// The pids of the children that said they wrote their pages, by child.
std::map<int, int> children_ready(const std::string &console, int *wrong)
{
	std::map<int, int> pids;
	*wrong = 0;
	size_t at = 0;
	while ((at = console.find("\nchild ", at)) != std::string::npos) {
		int child = 0, pid = 0;
		unsigned pages = 0, bad = 0;
		if (sscanf(console.c_str() + at, "\nchild %d pid %d: %u pages written, %u wrong", &child, &pid, &pages, &bad) == 4) {
			pids[child] = pid;
			*wrong += (int)bad;
		}
		at++;
	}
	return pids;
}

} // namespace

// Processor work more than waits: started first in the suite.
TEST(SwapE2e, AnonymousMemoryTwiceTheBoardPagesOutAndSwapoffBringsItBack)
{
	if (access(swapper_program().c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_session k(KERNEL_BIN, { "--memory", "64", "--env", "init_path=/usr/tests/swapper" });
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	if (k.console().find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// A malloc unit of uniform sectors costs the kernel nearly nothing:
	// the programs' pages are each one byte value.
	uint32_t page_count = (uint32_t)sysctl_int(c, "vm.stats.vm.v_page_count");
	std::string mdctl = "/dev/mdctl";
	libsyscall::result o = c.call(CALL_open, { arg::in(mdctl.c_str(), (uint32_t)mdctl.size() + 1),
						  arg::value_of(SYS_O_RDWR), arg::value_of(0) });
	ASSERT_EQ(o.error, 0) << tail_of(k.console(), 20);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_options = MDO_AUTOUNIT | MDO_COMPRESS;
	m.md_mediasize = (int64_t)page_count * 4096 * 3;
	ASSERT_EQ(c.call(CALL_ioctl, { arg::value_of(o.rv0), arg::value_of(SYS_MD_IOC_ATTACH), arg::inout(&m, sizeof(m)) }).error,
	    0);
	std::string dev = "/dev/md" + std::to_string(m.md_unit);
	ASSERT_EQ(path_call(c, CALL_swapon, dev), 0) << tail_of(k.console(), 20);
	EXPECT_EQ(path_call(c, CALL_swapon, dev), SYS_EBUSY);
	EXPECT_EQ(sysctl_int(c, "vm.nswapdev"), 1);

	// Four children of half the board each.
	int wrong = 0;
	std::map<int, int> pids;
	EXPECT_TRUE(wait_until(600000, [&] { return (pids = children_ready(k.console(), &wrong)).size() == 4; }))
		<< tail_of(k.console(), 30);
	ASSERT_EQ(pids.size(), 4u);
	EXPECT_EQ(wrong, 0);
	EXPECT_GT(sysctl_int(c, "vm.stats.vm.v_swappgsout"), 0);
	EXPECT_GT(sysctl_int(c, "vm.stats.vm.v_swappgsin"), 0);
	EXPECT_GT(sysctl_int(c, "vm.cur_swap_used"), 0);

	// The device holds more than memory could.
	EXPECT_EQ(path_call(c, CALL_swapoff, dev), SYS_ENOMEM);
	EXPECT_EQ(sysctl_int(c, "vm.nswapdev"), 1);

	// Three children go; the last one's pages all come back into memory.
	for (int child = 1; child < 4; child++)
		EXPECT_EQ(c.call(CALL_kill, { arg::value_of((uint32_t)pids[child]), arg::value_of(SYS_SIGKILL) }).error, 0);
	int off = -1;
	EXPECT_TRUE(wait_until(600000, [&] { return (off = path_call(c, CALL_swapoff, dev)) != SYS_ENOMEM; }));
	EXPECT_EQ(off, 0) << tail_of(k.console(), 20);
	EXPECT_EQ(sysctl_int(c, "vm.nswapdev"), 0);
	EXPECT_EQ(sysctl_int(c, "vm.cur_swap_used"), 0);
	EXPECT_EQ(c.call(CALL_kill, { arg::value_of((uint32_t)pids[0]), arg::value_of(SYS_SIGUSR1) }).error, 0);
	EXPECT_TRUE(wait_until(600000, [&] { return k.console().find("swapper: ok") != std::string::npos; }))
		<< tail_of(k.console(), 30);
	EXPECT_NE(k.console().find("child 0: read again: 0 wrong"), std::string::npos) << tail_of(k.console(), 30);
}

// A bridge client's memory knote: hint 1 (low) while a shortage lasts and
// hint 2 after each scan, gathered until it is read; an idle daemon posts
// nothing.
TEST(SwapE2e, MemoryKnoteTellsShortagesAndScans)
{
	kernel_session k(KERNEL_BIN, { "--memory", "64" });
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	libsyscall::result kq = c.call(CALL_kqueue, {});
	ASSERT_EQ(kq.error, 0);
	std::vector<struct kevent> ev;
	ASSERT_EQ(bridge_kevent(c, kq.rv0, { kev_change(0, SYS_EVFILT_MEMORY, SYS_EV_ADD) }, &ev, 0).error, 0);
	int cache_min = sysctl_int(c, "vm.v_cache_min");
	int pages = sysctl_int(c, "vm.stats.vm.v_page_count");
	ASSERT_GE(cache_min, 0);
	// A cache minimum beyond the board: every allocation finds paging
	// needed, and no scan ends the shortage.
	ASSERT_EQ(bridge_sysctl_set(c, "vm.v_cache_min", 2 * pages), 0);
	// Writes to fresh sectors of a memory disk take pages, and each page
	// taken now wakes the daemon for another scan.
	std::string mdctl = "/dev/mdctl";
	libsyscall::result o = c.call(CALL_open, { arg::in(mdctl.c_str(), (uint32_t)mdctl.size() + 1),
						  arg::value_of(SYS_O_RDWR), arg::value_of(0) });
	ASSERT_EQ(o.error, 0);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_options = MDO_AUTOUNIT;
	m.md_mediasize = 64 << 20;
	ASSERT_EQ(c.call(CALL_ioctl, { arg::value_of(o.rv0), arg::value_of(SYS_MD_IOC_ATTACH), arg::inout(&m, sizeof(m)) }).error,
	    0);
	std::string dev = "/dev/md" + std::to_string(m.md_unit);
	libsyscall::result d = c.call(CALL_open, { arg::in(dev.c_str(), (uint32_t)dev.size() + 1),
						  arg::value_of(SYS_O_RDWR), arg::value_of(0) });
	ASSERT_EQ(d.error, 0);
	std::vector<uint8_t> chunk(65536, 0x5a);
	uint32_t off = 0;
	uint32_t seen = 0;
	EXPECT_TRUE(wait_until(60000, [&] {
		if (off < (4u << 20)) {
			c.call(CALL_pwrite, { arg::value_of(d.rv0), arg::in(chunk.data(), (uint32_t)chunk.size()),
					     arg::value_of((uint32_t)chunk.size()), arg::value_of(0), arg::value_of(off),
					     arg::value_of(0) });
			off += (uint32_t)chunk.size();
		}
		if (bridge_kevent(c, kq.rv0, {}, &ev, 4, 100).error == 0)
			for (const auto &e : ev)
				if (e.filter == SYS_EVFILT_MEMORY)
					seen |= e.fflags;
		return (seen & 3) == 3;
	}));
	EXPECT_EQ(seen & 3, 3u);
	ASSERT_EQ(bridge_sysctl_set(c, "vm.v_cache_min", cache_min), 0);
	EXPECT_TRUE(wait_until(60000, [&] { return sysctl_int(c, "kern.talvo_usermempressure") == 0; }));
	// What the last scans posted, once; then nothing while memory is plenty.
	bridge_kevent(c, kq.rv0, {}, &ev, 4, 0);
	ASSERT_EQ(bridge_kevent(c, kq.rv0, {}, &ev, 4, 200).error, 0);
	EXPECT_TRUE(ev.empty());
}
