// The knob of duplicate ifstate records for deleted discard next hops: the
// next-hop code reads the same word the sysctl writes.
#include <initializer_list>

#include "sys/net/nexthop/rnh.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

KTEST(IfstateDupNh, TheSysctlSetsTheWordTheNextHopsRead)
{
	int saved = rts_ifstate_dup_nh;
	for (int v : {1, 0}) {
		int old = -1;
		size_t len = sizeof(old);
		KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.rts_ifstate_dup_nh", &old, &len, &v, sizeof(v), nullptr, 0), 0);
		KT_EXPECT_EQ(rts_ifstate_dup_nh, v);
	}
	rts_ifstate_dup_nh = saved;
}
