// Random IPv4 identifiers: the window in which none repeats, its bounds
// through sysctl, and the counters a resize restarts.
#include "sys/netinet/ip_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The sysctl's error is not passed on: v starts at 0, so a read that fails before writing returns
// 0.
uint32_t get_u32(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	kernel_sysctlbyname(&thread0, name, &v, &len, nullptr, 0, nullptr, 0);
	return v;
}

} // namespace

KTEST(IpId, PeriodBounds)
{
	struct {
		int period, error;
	} cases[] = { { 511, EINVAL }, { 32769, EINVAL }, { 0, EINVAL }, { -1, EINVAL }, { 512, 0 }, { 32768, 0 } };
	for (auto &c : cases) {
		// Read afresh on each pass because an accepted period changes it; a rejected one must
		// leave the size as it was.
		int before = array_size;
		KT_EXPECT_EQ(set_int("net.inet.ip.random_id_period", c.period), c.error);
		KT_EXPECT_EQ(array_size, c.error == 0 ? c.period : before);
	}
}

KTEST(IpId, NoRepeatWithinTheWindow)
{
	KT_ASSERT_EQ(set_int("net.inet.ip.random_id_period", 512), 0);
	KT_EXPECT_EQ(get_u32("net.inet.ip.random_id_total"), 0u);
	// Several windows' worth: every run of 512 consecutive identifiers is
	// distinct, and none is 0.
	static uint16_t seen[4 * 512];
	for (auto &v : seen)
		v = ip_randomid();
	// Static because 65536 four-byte slots, 256 KB, are too many for a stack.
	static uint32_t last[65536];
	memset(last, 0, sizeof(last));
	int repeats = 0, zeros = 0;
	for (int i = 0; i < (int)(sizeof(seen) / sizeof(seen[0])); i++) {
		uint16_t v = seen[i];
		zeros += v == 0;
		// Slots hold index + 1, so 0 means not yet seen. A value first drawn at index 0 stores 1:
		// at index 511 the distance is 511, a repeat; at 512 it is 512, allowed.
		if (last[v] != 0 && i + 1 - (int)last[v] < 512)
			repeats++;
		last[v] = (uint32_t)i + 1;
	}
	KT_EXPECT_EQ(repeats, 0);
	KT_EXPECT_EQ(zeros, 0);
	KT_EXPECT_EQ(get_u32("net.inet.ip.random_id_total"), 4u * 512u);
	// a resize restarts the history and the counters
	KT_ASSERT_EQ(set_int("net.inet.ip.random_id_period", 1024), 0);
	KT_EXPECT_EQ(get_u32("net.inet.ip.random_id_total"), 0u);
	KT_EXPECT_EQ(get_u32("net.inet.ip.random_id_collisions"), 0u);
}

KTEST(IpId, SwitchChoosesTheSource)
{
	KT_ASSERT_EQ(set_int("net.inet.ip.random_id", 0), 0);
	uint16_t seq = ip_id;
	KT_EXPECT_EQ(ip_next_id(), seq);
	// The cast wraps the expected value as the 16-bit counter does: after 65535 comes 0.
	KT_EXPECT_EQ(ip_next_id(), (uint16_t)(seq + 1));
	KT_ASSERT_EQ(set_int("net.inet.ip.random_id", 1), 0);
	uint32_t total = random_id_total;
	ip_next_id();
	KT_EXPECT_EQ(random_id_total, total + 1);
	// The random draw leaves the sequential counter where the two earlier calls put it.
	KT_EXPECT_EQ(ip_id, (uint16_t)(seq + 2));
	set_int("net.inet.ip.random_id", 0);
}
