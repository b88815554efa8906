// Memory as a user watches it: the page counts under vm.stats.vm add up
// and follow a client's memory, the summaries vm.vmtotal and vm.loadavg,
// and the system-call counter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

struct vm_kernel : kernel_session {
	explicit vm_kernel(std::vector<std::string> extra = {}) : kernel_session(KERNEL_BIN, std::move(extra)) {}
	void connect(libsyscall::conn &c)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

long u32(libsyscall::conn &c, const char *name)
{
	int v = sysctl_int(c, name);
	return v <= -1000 ? -1 : (long)(uint32_t)v;
}

struct page_counts {
	long free, active, inactive, cache, wire, total;
	long sum() const { return free + active + inactive + cache + wire; }
};

page_counts counts(libsyscall::conn &c)
{
	return {u32(c, "vm.stats.vm.v_free_count"), u32(c, "vm.stats.vm.v_active_count"),
		u32(c, "vm.stats.vm.v_inactive_count"), u32(c, "vm.stats.vm.v_cache_count"),
		u32(c, "vm.stats.vm.v_wire_count"), u32(c, "vm.stats.vm.v_page_count")};
}

} // namespace

TEST(VmStats, CountsAddUpAndFollowAClientsMemory)
{
	vm_kernel k;
	libsyscall::conn c;
	k.connect(c);
	page_counts pc;
	// Reads of five counters are not one snapshot: the sum holds once the
	// kernel is still between them.
	EXPECT_TRUE(wait_until(20000, [&] { pc = counts(c); return pc.total > 0 && pc.sum() == pc.total; }))
	    << pc.free << " + " << pc.active << " + " << pc.inactive << " + " << pc.cache << " + " << pc.wire
	    << " != " << pc.total;
	EXPECT_EQ(u32(c, "vm.stats.vm.v_page_size"), 4096);
	EXPECT_GT(u32(c, "vm.stats.vm.v_free_reserved"), 0);

	// A client whose call moved half a megabyte holds that much user
	// memory until it goes.
	long before = u32(c, "vm.stats.vm.v_free_count");
	{
		libsyscall::conn big;
		k.connect(big);
		std::vector<char> buf(512 << 10, 0);
		int error;
		bridge_sysctl_get(big, "kern.ostype", buf.data(), (uint32_t)buf.size(), &error);
		EXPECT_EQ(error, 0);
		long during = u32(c, "vm.stats.vm.v_free_count");
		EXPECT_LT(during, before - 100) << "before " << before << ", during " << during;
		pc = counts(c);
		EXPECT_GT(pc.active, 100);
	}
	long after = -1;
	EXPECT_TRUE(wait_until(20000, [&] { return (after = u32(c, "vm.stats.vm.v_free_count")) >= before - 32; }))
	    << "before " << before << ", after " << after;
	EXPECT_TRUE(wait_until(20000, [&] { pc = counts(c); return pc.sum() == pc.total; }));
}

TEST(VmStats, SyscallsAreCounted)
{
	vm_kernel k;
	libsyscall::conn c;
	k.connect(c);
	long s0 = u32(c, "vm.stats.sys.v_syscall");
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(c.call(sysabi::CALL_getpid, {}).error, 0);
	long s1 = u32(c, "vm.stats.sys.v_syscall");
	// The twenty calls and the reads' own.
	EXPECT_GE(s1 - s0, 20);
	EXPECT_LT(s1 - s0, 200);
}

TEST(VmStats, SummariesAsLaidOut)
{
	vm_kernel k;
	libsyscall::conn c;
	k.connect(c);
	uint8_t t[64] = {};
	int error;
	EXPECT_EQ(bridge_sysctl_get(c, "vm.vmtotal", t, sizeof(t), &error), 48u);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(le16dec(t + 10), 0u);    // padding
	long free = u32(c, "vm.stats.vm.v_free_count"), cache = u32(c, "vm.stats.vm.v_cache_count");
	long t_free = (int32_t)le32dec(t + 44);
	EXPECT_GT(t_free, 0);
	EXPECT_LT(labs(t_free - (free + cache)), 256) << t_free << " vs " << free + cache;
	uint8_t l[32] = {};
	EXPECT_EQ(bridge_sysctl_get(c, "vm.loadavg", l, sizeof(l), &error), 16u);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(le32dec(l + 12), 2048u);    // the fixed-point scale
}
