// Boot parameters that memory bounds: a file limit beyond what memory can
// hold is clipped at boot instead of failing the start-up allocations.
#include "sys/errno.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"

extern int physmem;

namespace {

int read_maxfiles(void)
{
	int v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(&thread0, "kern.maxfiles", &v, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return v;
}

KTEST_BOOT(Param, HugeMaxfilesIsClipped, { nullptr, { "kern.maxfiles=100000000" }, nullptr, 0,
    "kern.maxfiles 100000000 is more than memory allows, using " })
{
	KT_EXPECT_EQ(maxfiles, physmem * 4);
	KT_EXPECT_EQ(read_maxfiles(), maxfiles);
	KT_EXPECT_EQ(maxfilesperproc, maxfiles);
}

KTEST_BOOT(Param, LargestMaxfilesIsClipped, { nullptr, { "kern.maxfiles=2147483647" } })
{
	KT_EXPECT_EQ(maxfiles, physmem * 4);
	// The callout pool sized from it was made: timed sleeps still work.
	KT_EXPECT_EQ(pause("param", 2), EWOULDBLOCK);
}

KTEST_BOOT(Param, MaxfilesWithinMemoryStands, { nullptr, { "kern.maxfiles=20000" } })
{
	KT_EXPECT_EQ(maxfiles, 20000);
}

} // namespace
