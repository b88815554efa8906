// The system-statistics switch: 0 and 1 only; turned on twice it keeps its
// first buffers, turned off it gives them back.
#include "sys/netrtsock/cfg/rtsock_sysstats.h"
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"

namespace {

int set_enable(u_int v)
{
	return kernel_sysctlbyname(curthread, "net.sysstats_enable", nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

u_int get_enable()
{
	u_int v = 7;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "net.sysstats_enable", &v, &len, nullptr, 0, nullptr, 0), 0);
	return v;
}

KTEST(Sysstats, TheSwitchTakesZeroOrOne)
{
	mtx_lock(&Giant);
	const u_int was = get_enable();
	KT_ASSERT_EQ(set_enable(1), 0);
	struct sysst_data_t *first = sysst_data;
	KT_EXPECT_TRUE(first != nullptr);
	KT_EXPECT_EQ(set_enable(1), 0);
	KT_EXPECT_TRUE(sysst_data == first);
	KT_EXPECT_EQ(set_enable(2), EINVAL);
	KT_EXPECT_EQ(get_enable(), 1u);
	KT_EXPECT_EQ(set_enable(0), 0);
	KT_EXPECT_TRUE(sysst_data == nullptr);
	KT_EXPECT_EQ(get_enable(), 0u);
	(void)set_enable(was);
	mtx_unlock(&Giant);
}

} // namespace
