// The NFS client's I/O daemons on build/kernel: the pool start-up makes,
// its bounds through vfs.nfs.iodmin and vfs.nfs.iodmax, seen as the
// "nfsiod N" processes of kern.proc.proc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/kinfo_proc.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

using libsyscall::arg;

// The numbers of the running daemons, from their names.
std::set<int> nfsiod_numbers(libsyscall::conn &c)
{
	int error;
	std::vector<uint8_t> buf(1 << 18);
	uint32_t n = bridge_sysctl_get(c, "kern.proc.proc", buf.data(), (uint32_t)buf.size(), &error);
	EXPECT_EQ(error, 0);
	std::set<int> ids;
	for (uint32_t at = 0; at + sizeof(kinfo_proc) <= n; at += sizeof(kinfo_proc)) {
		kinfo_proc kp;
		memcpy(&kp, &buf[at], sizeof(kp));
		int id;
		char tail;
		if (sscanf(kp.ki_comm, "nfsiod %d%c", &id, &tail) == 1)
			ids.insert(id);
	}
	return ids;
}

// Waits (bounded) for the pool to become want; the pool as last seen.
std::set<int> nfsiod_await(libsyscall::conn &c, const std::set<int> &want)
{
	std::set<int> got;
	for (int i = 0; i < 300; i++) {
		got = nfsiod_numbers(c);
		if (got == want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return got;
}

uint32_t nfsiod_sysctl(libsyscall::conn &c, const char *name)
{
	uint8_t v[4] = {};
	int error;
	EXPECT_EQ(bridge_sysctl_get(c, name, v, 4, &error), 4u) << name;
	EXPECT_EQ(error, 0) << name;
	return le32dec(v);
}

std::set<int> nfsiod_range(int n)
{
	std::set<int> s;
	for (int i = 0; i < n; i++)
		s.insert(i);
	return s;
}

struct nfsiod_kernel {
	kernel_session k;
	libsyscall::conn c;
	explicit nfsiod_kernel(std::vector<std::string> extra = {}) : k(KERNEL_BIN, std::move(extra))
	{
		std::string err;
		EXPECT_TRUE(c.connect(k.sock, err)) << err;
	}
};

} // namespace

// Start-up makes the minimum; the bounds refuse what is out of range and
// the pool follows what they accept: a raised minimum adds daemons, a
// lowered maximum sends the highest idle ones away.
TEST(NfsIod, PoolFollowsItsBounds)
{
	nfsiod_kernel f;
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmin"), 4u);
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmax"), 20u);
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmaxidle"), 120u);
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.defect"), 0u);
	EXPECT_EQ(nfsiod_await(f.c, nfsiod_range(4)), nfsiod_range(4));

	EXPECT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmin", 30), EINVAL);
	EXPECT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmax", 65), EINVAL);
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmin"), 4u);
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmax"), 20u);

	ASSERT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmin", 6), 0);
	EXPECT_EQ(nfsiod_await(f.c, nfsiod_range(6)), nfsiod_range(6));

	// Daemons 0 and 1 stay; the others see they are above the maximum.
	ASSERT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmax", 2), 0);
	EXPECT_EQ(nfsiod_await(f.c, nfsiod_range(2)), nfsiod_range(2));
	// Above the maximum nothing is made.
	ASSERT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmin", 2), 0);
	EXPECT_EQ(nfsiod_numbers(f.c), nfsiod_range(2));

	ASSERT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmax", 64), 0);
	ASSERT_EQ(bridge_sysctl_set(f.c, "vfs.nfs.iodmin", 64), 0);
	EXPECT_EQ(nfsiod_await(f.c, nfsiod_range(64)), nfsiod_range(64));
	EXPECT_EQ(f.k.stop(), 0);
}

// A boot-time minimum above the maximum is lowered to it.
TEST(NfsIod, BootMinimumIsBoundedByTheMaximum)
{
	nfsiod_kernel f({ "--env", "vfs.nfs.iodmin=30" });
	EXPECT_EQ(nfsiod_await(f.c, nfsiod_range(20)), nfsiod_range(20));
	EXPECT_EQ(nfsiod_sysctl(f.c, "vfs.nfs.iodmin"), 20u);
	EXPECT_EQ(f.k.stop(), 0);
}
