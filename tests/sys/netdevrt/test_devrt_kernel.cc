// The kernel's device-route client: the members a producer's routes
// describe become the stack state (present, valid, mode) and leave it again.
#include "platform/ztseries/sys/qzv_vc.h"
#include "tests/sys/netdevrt/devrt_fixture.h"

using namespace devrttest;

KTEST(DevrtKernel, ProducerRoutesSetMemberPresence)
{
	KT_ASSERT_TRUE(start(67));
	qzv_vc_member_presence = qzv_vc_member_valid = 0;
	// This system is member 0 (master); member 2 is a line card; member 4 is
	// known but not part of the stack.
	route self(0, 0, 0, 1, 0), m2(0, 6, 2, 3, 0), m4(0, 12, 4, 4, 0);
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 6, m2.info), c(1, 0, 12, m4.info), m(1, 0, 255, mk.info);
	KT_ASSERT_EQ(a.send(), 0);
	KT_ASSERT_EQ(b.send(), 0);
	KT_ASSERT_EQ(c.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, 0u);   // nothing committed yet
	KT_ASSERT_EQ(m.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, (1u << 0) | (1u << 2) | (1u << 4));
	KT_EXPECT_EQ(qzv_vc_member_valid, (1u << 0) | (1u << 2));
	KT_EXPECT_EQ(qzv_vc_member_modes[0], 1u);
	KT_EXPECT_EQ(qzv_vc_member_modes[2], 3u);
	KT_EXPECT_EQ(qzv_vc_member_modes[4], 4u);
	// Member 2 leaves.
	rt_message del(3, 0, 6, nullptr);
	KT_ASSERT_EQ(del.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, (1u << 0) | (1u << 4));
	KT_EXPECT_EQ(qzv_vc_member_valid, 1u << 0);
	KT_EXPECT_EQ(qzv_vc_member_modes[2], 0u);
}
