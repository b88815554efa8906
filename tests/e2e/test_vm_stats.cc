// Memory as a user watches it: the page counts under vm.stats.vm add up
// and follow a client's memory, the summaries vm.vmtotal and vm.loadavg,
// the system-call counter, and the idle zeroing through build/tools/sysctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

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

// Numeric values of names through build/tools/sysctl -n, in order; -1
// for each when the tool failed.
std::vector<long> tool_values(vm_kernel &k, const std::vector<std::string> &names)
{
	std::vector<std::string> args = {"--socket", k.sock, "-n"};
	args.insert(args.end(), names.begin(), names.end());
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", args, -1, 0, 60000);
	std::vector<long> v(names.size(), -1);
	if (r.status != 0)
		return v;
	const char *p = r.out.c_str();
	for (auto &x : v) {
		char *end;
		x = strtol(p, &end, 10);
		p = end;
	}
	return v;
}

// The zeroing thread's counts: pages zeroed now, pages it ever zeroed, free
// pages.
struct zero_counts {
	long zeroed, prezeroed, free;
};

zero_counts zeroing(vm_kernel &k)
{
	std::vector<long> v =
	    tool_values(k, {"vm.stats.misc.zero_page_count", "vm.stats.misc.cnt_prezero", "vm.stats.vm.v_free_count"});
	return {v[0], v[1], v[2]};
}

// The thread has zeroed pages up to its high mark, four fifths of the free
// pages in whole pages as the kernel counts them (rounded down). Each read
// through a session takes a few zeroed pages and gives them back unzeroed,
// so what it zeroed in all is what shows that.
bool reached_high_mark(const zero_counts &z) { return z.free > 0 && z.prezeroed >= z.free * 4 / 5; }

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
	// memory until it goes. A first client comes and goes before: when the
	// boot's kernel processes took every cached process record, the next
	// client's makes the process cache grow by a slab of records with their
	// threads and stacks, which it keeps (not the client's memory).
	{
		libsyscall::conn warm;
		k.connect(warm);
		int error;
		uint32_t v;
		bridge_sysctl_get(warm, "kern.ostype", &v, sizeof(v), &error);
	}
	long settled = -1;
	wait_until(20000, [&] {
		long now = u32(c, "vm.stats.vm.v_free_count");
		bool same = now == settled;
		settled = now;
		return same;
	});
	long before = u32(c, "vm.stats.vm.v_free_count");
	{
		libsyscall::conn big;
		k.connect(big);
		std::vector<char> buf(512 << 10, 1);
		const char zero[] = "/dev/zero";
		libsyscall::result op = big.call(CALL_open, {arg::in(zero, sizeof(zero)), arg::value_of(SYS_O_RDONLY),
			arg::value_of(0)});
		ASSERT_EQ(op.error, 0);
		libsyscall::result rd = big.call(CALL_read, {arg::value_of(op.rv0), arg::out(buf.data(), (uint32_t)buf.size()),
			arg::value_of((uint32_t)buf.size())});
		EXPECT_EQ(rd.error, 0);
		EXPECT_EQ(rd.rv0, (uint32_t)buf.size());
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

// On an idle kernel "pagezero" zeroes free pages up to its high mark and
// stops there: reads that take and give back a few pages leave it asleep.
TEST(VmStats, IdleZeroingReachesItsHighMarkAndStops)
{
	vm_kernel k;
	zero_counts z{};
	EXPECT_TRUE(wait_until(60000, [&] { return reached_high_mark(z = zeroing(k)); }))
	    << z.prezeroed << " zeroed for " << z.free << " free pages";
	// Stopped there: it starts again only below two thirds.
	long prezeroed = z.prezeroed;
	for (int i = 0; i < 10; i++)
		z = zeroing(k);
	EXPECT_EQ(z.prezeroed, prezeroed);
	EXPECT_GE(z.zeroed * 3, z.free * 2) << z.zeroed << " of " << z.free;
	EXPECT_EQ(tool_values(k, {"vm.idlezero_enable"})[0], 1);
}

// vm.idlezero_enable 0 at boot keeps the thread off; set to 1 it starts.
TEST(VmStats, IdleZeroingOffUntilEnabled)
{
	vm_kernel k({"--env", "vm.idlezero_enable=0"});
	EXPECT_EQ(tool_values(k, {"vm.idlezero_enable"})[0], 0);
	// The thread runs whenever the processor idles; a second of reads
	// gives it that many chances.
	for (int i = 0; i < 10; i++) {
		zero_counts z = zeroing(k);
		ASSERT_EQ(z.zeroed, 0);
		ASSERT_EQ(z.prezeroed, 0);
		usleep(100 * 1000);
	}
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, "vm.idlezero_enable=1"},
	    -1, 0, 60000);
	ASSERT_EQ(r.status, 0) << r.err;
	zero_counts z{};
	EXPECT_TRUE(wait_until(60000, [&] { return reached_high_mark(z = zeroing(k)); }))
	    << z.prezeroed << " zeroed for " << z.free << " free pages";
}

// The kernel maps' summary: a line each of start, stop, bytes in use and
// name, in use within the bounds; the maps that hold memory from the boot
// on use some.
TEST(VmStats, KernelMapsSummary)
{
	vm_kernel k;
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, "-n", "vm.stats.misc.kvm"},
	    -1, 0, 60000);
	ASSERT_EQ(r.status, 0) << r.err;
	std::vector<std::string> names;
	const char *p = r.out.c_str();
	unsigned long start, stop, used;
	char name[16];
	int n;
	while (sscanf(p, "0x%lx 0x%lx 0x%lx %15s%n", &start, &stop, &used, name, &n) == 4) {
		names.push_back(name);
		EXPECT_LT(start, stop) << name;
		if (names.size() <= 3) {
			EXPECT_GT(used, 0u) << name;
		}
		EXPECT_LE(used, stop - start) << name;
		p += n;
		while (*p == '\n')
			p++;
	}
	EXPECT_EQ(names, (std::vector<std::string>{"kernel", "kmem", "clean", "buffer", "pager", "exec", "pipe"}))
	    << r.out;
}

// The kernel's address-space marks and the exec submap's tunable size:
// vm.exec_map_entries execs of 19 pages, the pipe submap kern.ipc.maxpipekva.
TEST(VmStats, KernelAddressMarksAndSubmapSizes)
{
	vm_kernel k{{"--env", "vm.exec_map_entries=4", "--env", "kern.ipc.maxpipekva=1048576"}};
	std::vector<long> v = tool_values(k, {"kern.vm_start", "kern.bootstrap_vm_start", "kern.bootstrap_vm_end",
	    "kern.vm_end", "vm.exec_map_entries"});
	EXPECT_GT(v[0], 0xc0000000L);
	EXPECT_LT(v[0], 0xc1000000L);
	EXPECT_EQ(v[1], v[0]);
	EXPECT_GE(v[2], v[1]);
	EXPECT_EQ(v[3], 0xf0000000L);
	EXPECT_EQ(v[4], 4);
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, "-n", "vm.stats.misc.kvm"},
	    -1, 0, 60000);
	ASSERT_EQ(r.status, 0) << r.err;
	std::map<std::string, unsigned long> sizes;
	unsigned long kernel_start = 0;
	const char *p = r.out.c_str();
	unsigned long start, stop, used;
	char name[16];
	int n;
	while (sscanf(p, "0x%lx 0x%lx 0x%lx %15s%n", &start, &stop, &used, name, &n) == 4) {
		sizes[name] = stop - start;
		if (std::string(name) == "kernel")
			kernel_start = start;
		p += n;
		while (*p == '\n')
			p++;
	}
	EXPECT_EQ(kernel_start, 0xc0000000ul) << r.out;
	EXPECT_EQ(sizes["kernel"], 0x30000000ul) << r.out;
	EXPECT_EQ(sizes["exec"], 4ul * 19 * 4096) << r.out;
	EXPECT_EQ(sizes["pipe"], 1048576ul) << r.out;
	EXPECT_EQ(sizes["clean"], sizes["buffer"] + sizes["pager"]) << r.out;
}

// The page daemon's thresholds are the superuser's to move under vm; their
// vm.stats copies read the new value and take no writes.
TEST(VmStats, ThresholdsAreWritableUnderVmOnly)
{
	vm_kernel k;
	auto tool = [&](const std::string &arg) {
		return run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.sock, arg}, -1, 0, 60000);
	};
	for (const char *t : {"v_free_min", "v_free_target", "v_free_reserved", "v_inactive_target", "v_cache_min",
		 "v_cache_max", "v_pageout_free_min"}) {
		std::string name = std::string("vm.") + t, stats = std::string("vm.stats.vm.") + t;
		long was = tool_values(k, {name})[0];
		EXPECT_GE(was, 0) << name;
		EXPECT_EQ(tool_values(k, {stats})[0], was) << stats;
		program_run w = tool(name + "=" + std::to_string(was + 7));
		EXPECT_EQ(w.status, 0) << name << ": " << w.err;
		EXPECT_EQ(tool_values(k, {stats})[0], was + 7) << stats;
		EXPECT_NE(tool(stats + "=1").status, 0) << stats;
		EXPECT_EQ(tool_values(k, {stats})[0], was + 7) << stats;
	}
	// The severe mark has no vm.stats copy.
	long severe = tool_values(k, {"vm.v_free_severe"})[0];
	EXPECT_GT(severe, 0);
	EXPECT_EQ(tool("vm.v_free_severe=" + std::to_string(severe + 1)).status, 0);
	EXPECT_EQ(tool_values(k, {"vm.v_free_severe"})[0], severe + 1);
}

namespace {

// An unsigned sysctl of 4 or 8 bytes; -1 when the read fails.
long ulong_of(libsyscall::conn &c, const char *name)
{
	uint8_t v[8] = {};
	int error = 0;
	uint32_t n = bridge_sysctl_get(c, name, v, sizeof(v), &error);
	if (error != 0)
		return -1;
	return n == 8 ? (long)le64dec(v) : n == 4 ? (long)le32dec(v) : -1;
}

} // namespace

// vm.kmem_map_free is what kmem_map has left: it falls as a program's
// sockets and their descriptor table take kernel memory, and the table
// (a block of its own past 4 KB) comes back when the program goes; the
// sockets' zone pages stay with their zones until a reclaim.
TEST(VmStats, KmemMapFreeFollowsAProgramsSockets)
{
	using namespace sysabi;
	vm_kernel k;
	libsyscall::conn c;
	k.connect(c);
	const long size = ulong_of(c, "vm.kmem_size");
	const long before = u32(c, "vm.kmem_map_free");
	ASSERT_GT(size, 0);
	ASSERT_GT(before, 0);
	EXPECT_LE(before, size);
	std::vector<int> fds;
	for (int i = 0; i < 1000; i++) {
		libsyscall::result r = c.call(CALL_socket,
		    {arg::value_of((uint32_t)SYS_AF_INET), arg::value_of((uint32_t)SYS_SOCK_DGRAM), arg::value_of(0)});
		ASSERT_EQ(r.error, 0) << "socket " << i;
		fds.push_back((int)r.rv0);
	}
	// The reader's own session is made before the figure it is compared
	// with: its process's memory is not the program's to give back.
	libsyscall::conn after;
	k.connect(after);
	const long during = u32(after, "vm.kmem_map_free");
	EXPECT_LT(during, before - 64 * 4096) << "1000 sockets";
	c.close();

	long now = -1;
	EXPECT_TRUE(wait_until(30000, [&] { return (now = u32(after, "vm.kmem_map_free")) >= during + 2 * 4096; }))
	    << before << " before, " << during << " with the sockets, " << now << " after";
	EXPECT_LE(now, size);
}
