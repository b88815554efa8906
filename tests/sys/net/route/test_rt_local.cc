// Local units of route tables: their local channels and the alias index a
// unit may hold in the logical-unit index manager.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

// The reserved tables' units hold their fixed channels; a new table's unit
// gets one from the table on the controlling master and gives it back
// with the table.
KTEST(RtLocal, LocalChannels)
{
	install();
	KT_ASSERT_TRUE(iflocal_ch_tbl != nullptr);
	KT_EXPECT_EQ(iflocal_ch_ifl_index(1), ifl_local_find(0)->ifl_index);
	KT_EXPECT_EQ(iflocal_ch_ifl_index(0), ifl_local_find(1)->ifl_index);
	KT_EXPECT_EQ(iflocal_ch_ifl_index(2), ifl_local_find(2)->ifl_index);
	KT_EXPECT_EQ(ifl_local_find(0)->ifl_svc_channel, 1024u);

	const uint32_t saved = qzv_kernel_caps[QZV_CAP_GLOB_MASTER];
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	struct rtb *a = new_table("ch-a", 2, 400), *b = new_table("ch-b", 2, 401);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct ifl_t *ua = ifl_local_find(400), *ub = ifl_local_find(401);
	KT_ASSERT_TRUE(ua != nullptr && ub != nullptr);
	KT_EXPECT_TRUE(ua->ifl_channel != ub->ifl_channel);
	KT_EXPECT_TRUE(ua->ifl_channel > 2 && ua->ifl_channel <= IFLOCAL_CH_MAX);
	KT_EXPECT_EQ(iflocal_ch_ifl_index((uint16_t)ua->ifl_channel), ua->ifl_index);
	KT_EXPECT_EQ(iflocal_ch_ifl_index((uint16_t)ub->ifl_channel), ub->ifl_index);
	KT_EXPECT_EQ(ua->ifl_svc_channel, 0xffffu);
	const uint16_t cha = (uint16_t)ua->ifl_channel;
	KT_ASSERT_EQ(delete_table(a), 0);
	KT_EXPECT_TRUE(ifl_local_find(400) == nullptr);
	KT_EXPECT_EQ(iflocal_ch_ifl_index(cha), null_ifl_idx);
	struct rtb *c = new_table("ch-c", 2, 402);
	KT_ASSERT_TRUE(c != nullptr);
	struct ifl_t *uc = ifl_local_find(402);
	KT_EXPECT_EQ(iflocal_ch_ifl_index((uint16_t)uc->ifl_channel), uc->ifl_index);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = saved;

	// A local unit that still has a family is not deleted.
	KT_EXPECT_EQ(local_iflconfig(ifd_local, ifl_local_find(402), IF_OP_DELETE, nullptr, nullptr, 0), 56);
	KT_EXPECT_TRUE(ifl_local_find(402) != nullptr);
	KT_EXPECT_EQ(local_iflconfig(ifd_local, ifl_local_find(402), 2, nullptr, nullptr, 0), EOPNOTSUPP);
}

// On the master a unit gets an alias of this engine's own and keeps it; an
// alias above the limit is refused and taken away.
KTEST(RtLocal, UnitAliases)
{
	struct ifd_t *d = iftest::new_ifd("ge-0/0/7");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(d, u, 0, 0), 0);
	KT_ASSERT_EQ(ifl_alias_alloc(u, 0xffffff), 0);
	const uint32_t alias = u->ifl_alias;
	KT_EXPECT_TRUE(alias != 0 && alias != u->ifl_index);
	KT_EXPECT_EQ(ifl_alias_alloc(u, 0xffffff), 0);
	KT_EXPECT_EQ(u->ifl_alias, alias);
	KT_EXPECT_EQ(ifl_alias_alloc(u, alias), 0);           // the limit itself is fine
	KT_EXPECT_EQ(ifl_alias_alloc(u, alias - 1), ENOSPC);
	KT_EXPECT_EQ(u->ifl_alias, 0u);
	KT_ASSERT_EQ(ifl_alias_alloc(u, 0xffffff), 0);
	KT_EXPECT_TRUE(u->ifl_alias != 0);
	ifl_alias_free(u);
	KT_EXPECT_EQ(u->ifl_alias, 0u);
}
