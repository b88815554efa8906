// Container next hops on a backup routing engine: a map held pending is
// claimed index by index when its parent is made; a changed map rewrites
// from its first difference on and returns the old children; a map that
// is not two lists of one length is refused, not trusted.
#include "tests/ktest.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/sys/net/if_fixture.h"

namespace {

struct bk_rig {
	struct ifd_t bdev, mdev[3];
	struct ifl_t bundle, member[3];
	struct iff_t biff, miff[3];
	uint8_t sa[16];
};

void make_rig(bk_rig *r)
{
	bzero(r, sizeof(*r));
	strlcpy(r->bdev.ifd_name, "ci7", sizeof(r->bdev.ifd_name));
	r->bdev.ifd_media.ifm_porttype = 129;
	r->bdev.ifd_kflags = IFD_KF_AGGREGATE;
	r->bundle.ifl_dev = &r->bdev;
	r->bundle.ifl_index = 701;
	r->bundle.ifl_family = &r->biff;
	r->biff.iff_ifl = &r->bundle;
	r->biff.iff_af = 2;
	for (int i = 0; i < 3; i++) {
		snprintf(r->mdev[i].ifd_name, sizeof(r->mdev[i].ifd_name), "ge-0/1/%d", i);
		r->member[i].ifl_dev = &r->mdev[i];
		r->member[i].ifl_index = 711 + (uint32_t)i;
		r->member[i].ifl_family = &r->miff[i];
		r->miff[i].iff_ifl = &r->member[i];
		r->miff[i].iff_af = 59;
	}
	r->sa[0] = 16;
	r->sa[1] = 2;
	r->sa[4] = 198, r->sa[5] = 51, r->sa[6] = 100, r->sa[7] = 7;
}

// A backup's next hop takes the index the master gave it.
struct rnh_t *parent_on(bk_rig *r, uint32_t index)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t) + 64, index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_iff = &r->biff;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_addr = r->sa;
	nh->rnh_output = ifoutput_discard;
	return rnh_attach(nh) == 0 ? nh : nullptr;
}

struct cont_nh_info *active(uint32_t index)
{
	return rnhconttable != nullptr ? static_cast<struct cont_nh_info *>(itable32_lookup(rnhconttable, &index))
				       : nullptr;
}

struct cont_nh_info *pending(uint32_t index)
{
	return rnh_cont_pend_table != nullptr
	    ? static_cast<struct cont_nh_info *>(itable32_lookup(rnh_cont_pend_table, &index))
	    : nullptr;
}

bool reserved(uint32_t index)
{
	return index != 0 && nhid_lookup_idx(index) == nullptr &&
	    nhid_lookup_idx_exact(index) == (NHID_INVALID_BASE | NHID_INV_CONT_CHILD);
}

// Indexes nothing holds: well past what the kernel has given so far.
uint32_t free_index(uint32_t from)
{
	uint32_t i = from;
	while (nhid_lookup_idx_exact(i) != 0)
		i++;
	return i;
}

struct replica_on {
	uint8_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	replica_on() { qzv_kernel_caps[QZV_CAP_ISREP0] = 1; }
	~replica_on() { qzv_kernel_caps[QZV_CAP_ISREP0] = saved; }
};

} // namespace

// The master's map of a parent not made yet waits in the pending table;
// the parent's pre-add takes it, claims exactly those indexes at the
// master's links, and nothing of the backup's own. A parent with no map
// gets no children. A changed map rewrites from its first difference,
// returning the children it replaces, and an equal one changes nothing.
KTEST(ContBackup, APendingMapIsClaimedExactlyAndRewrittenFromItsFirstDifference)
{
	static bk_rig r;
	mtx_lock(&Giant);
	make_rig(&r);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(&r.bundle) != nullptr);
	struct rnh_t *nh;
	uint32_t a, b, c;
	{
		replica_on rep;
		// A backup's member joining makes no child of its own.
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 0, &r.member[0]), 0);
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 2, &r.member[1]), 0);
		// A parent the master sent no map for has no children.
		struct rnh_t *bare = parent_on(&r, free_index(600000));
		KT_ASSERT_TRUE(bare != nullptr);
		KT_EXPECT_TRUE(active(bare->rnh_index) == nullptr);
		uint32_t index = free_index(bare->rnh_index + 1);
		a = free_index(index + 4000);
		b = free_index(a + 1);
		c = free_index(b + 1);
		uint32_t map[3] = {a, 0, b};
		struct cont_nh_info *p = rnh_cont_create_entry_in_cont_pend_table(nullptr, index, map, 3);
		KT_ASSERT_TRUE(p != nullptr && pending(index) == p);
		KT_EXPECT_FALSE(reserved(a));   // held, not claimed
		nh = parent_on(&r, index);
		KT_ASSERT_TRUE(nh != nullptr);
		rnh_free(bare);
		struct cont_nh_info *rec = active(nh->rnh_index);
		KT_ASSERT_TRUE(rec == p);
		KT_EXPECT_TRUE(pending(nh->rnh_index) == nullptr);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 0), a);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 1), 0u);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 2), b);
		KT_EXPECT_TRUE(reserved(a) && reserved(b));
		KT_EXPECT_TRUE(rec->cont_rnh == nh && rec->owner != nullptr);

		// The master's map by member unit: link 2's child changes.
		struct agg_bundle *bd = if_pfe_agg_get_bundle(&r.bundle);
		uint32_t units[2] = {r.member[0].ifl_index, r.member[1].ifl_index};
		uint32_t same[2] = {a, b}, moved[2] = {a, c};
		KT_EXPECT_EQ(rnh_cont_update_child_nhs(bd, rec, units, same, 2, 1, 2), 0);
		KT_EXPECT_EQ(rnh_cont_update_child_nhs(bd, rec, units, moved, 2, 1, 2), 1);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 0), a);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 2), c);
		KT_EXPECT_TRUE(reserved(c));
		KT_EXPECT_EQ(nhid_lookup_idx_exact(b), (uintptr_t)0);

		// A member joining a backup's bundle with a parent gets no child
		// of the backup's choosing: the master's map brings it.
		uint32_t allocated = cont_nh_stats.cnh_allocated;
		KT_ASSERT_EQ(if_pfe_agg_link_add(&r.bundle, 5, &r.member[2]), 0);
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(rec, 5), 0u);
		KT_EXPECT_EQ(cont_nh_stats.cnh_allocated, allocated);
		KT_EXPECT_EQ(agg_get_member_state(&r.bundle, &r.member[2])->ready, 1);
	}
	// The parent goes with its children.
	uint32_t index = nh->rnh_index;
	rnh_free(nh);
	KT_EXPECT_TRUE(active(index) == nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(a), (uintptr_t)0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(c), (uintptr_t)0);
	uint32_t *list = nullptr;
	for (auto &m : r.member) {
		KT_EXPECT_EQ(if_pfe_agg_link_remove(&r.bundle, &m, &list), 0);
		KT_EXPECT_TRUE(list == nullptr);
	}
	KT_EXPECT_EQ(if_pfe_agg_bundle_destroy(&r.bundle), 0);
	mtx_unlock(&Giant);
}

// A discard parent's map goes by position: the first difference and
// everything after it is rewritten; the pending record of a deleted parent
// goes, and a delete of a map never sent changes nothing.
KTEST(ContBackup, MapsByPositionAndPendingDeletes)
{
	mtx_lock(&Giant);
	replica_on rep;
	const uint32_t index = 0x7ffff0;
	uint32_t first[3] = {11, 12, 13};
	struct cont_nh_info *p = rnh_cont_create_entry_in_cont_pend_table(nullptr, index, first, 3);
	KT_ASSERT_TRUE(p != nullptr);
	uint32_t next[4] = {11, 12, 19, 14};
	KT_EXPECT_EQ(rnh_cont_discard_nh_update_child_nhs(index, p, next, 4, 0), 1);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, i), next[i]);
	KT_EXPECT_EQ(rnh_cont_discard_nh_update_child_nhs(index, p, next, 4, 0), 0);
	// Refilled from the request: the same record, rewritten.
	KT_EXPECT_TRUE(rnh_cont_create_entry_in_cont_pend_table(nullptr, index, first, 3) == p);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, 2), 13u);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, 3), 14u);   // past the request's count

	uint32_t removed = cont_nh_stats.pend_removed;
	KT_EXPECT_EQ(rnh_cont_request(3, 0, index, nullptr, 0), 0);
	KT_EXPECT_TRUE(pending(index) == nullptr);
	KT_EXPECT_EQ(cont_nh_stats.pend_removed, removed + 1);
	KT_EXPECT_EQ(rnh_cont_request(3, 0, index, nullptr, 0), 0);
	KT_EXPECT_EQ(cont_nh_stats.pend_removed, removed + 1);
	// Without items a request is none of the container code's.
	KT_EXPECT_EQ(rnh_cont_request(1, 0, index, nullptr, 0), 0);
	KT_EXPECT_TRUE(pending(index) == nullptr);
	mtx_unlock(&Giant);
}

// The two items of a request form a map only as two lists of one length
// of at most 64 links; anything else is refused.
KTEST(ContBackup, AMapIsTwoListsOfOneLength)
{
	static uint32_t kids[65], units[65];
	struct case_t {
		uint32_t kid_len, unit_len;
		bool unit_item;
		int error;
		uint32_t count;
	} cases[] = {
		{8, 8, true, 0, 2},
		{256, 256, true, 0, 64},
		{8, 4, true, EINVAL, 0},      // one member more than units
		{260, 260, true, EINVAL, 0},  // past the 64 links
		{6, 6, true, EINVAL, 0},      // not whole entries
		{8, 0, false, EINVAL, 0},     // the units missing
	};
	for (const case_t &c : cases) {
		struct rnh_msg_item items[2] = {
			{RNH_TLV_CONT_CNH, c.kid_len, 0, 0, kids},
			{RNH_TLV_CONT_CIFL, c.unit_len, 0, 0, units},
		};
		struct rnh_msg msg = {0, RNH_MSGF_CONT, (uint8_t)(c.unit_item ? 2 : 1), items};
		const uint32_t *k = nullptr, *u = nullptr;
		uint32_t n = 99;
		KT_EXPECT_EQ(rnh_cont_get_child_nh_tlv_info(&k, &u, &n, &msg), c.error);
		KT_EXPECT_EQ(n, c.count);
		KT_EXPECT_TRUE(c.error != 0 ? k == nullptr : k == kids && u == units);
	}
	units[3] = 712;
	KT_EXPECT_EQ(rt_pfe_cont_nh_tlv_get_ciflidx(units, 712, 4), 3u);
	KT_EXPECT_EQ(rt_pfe_cont_nh_tlv_get_ciflidx(units, 712, 3), 64u);
}

// During an in-service upgrade the master adds and removes single
// children of a container bundle's parents: an add for a parent not made
// yet waits in its pending map at the member's link; a removal without
// parent finds the child wherever it is; outside the upgrade window, or
// for a unit the backup lacks, the request is refused.
KTEST(ContBackup, SingleChildrenDuringAnUpgrade)
{
	mtx_lock(&Giant);
	replica_on rep;
	int saved_agg = use_agg_nh;
	uint32_t saved_issu = rts_re_state.issu_state;
	use_agg_nh = 0;
	struct ifd_t *bd = iftest::new_ifd("ae3", 29, 255), *md = iftest::new_ifd("ge-0/2/0");
	KT_ASSERT_EQ(ifd_attach(bd), 0);
	KT_ASSERT_EQ(ifd_attach(md), 0);
	struct ifl_t *bundle = iftest::new_ifl(0), *member = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(bd, bundle, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(md, member, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *fam = iftest::new_iff(AF_AE_MEMBER);
	KT_ASSERT_EQ(iff_attach(member, fam), 0);
	KT_ASSERT_TRUE(if_pfe_agg_bundle_create(bundle) != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(bundle, 4, member), 0);

	const uint32_t parent = 0x7fffe0, child = 0x7fffe1;
	struct case_t {
		uint32_t issu;
		int error;
	} windows[] = {{48, EOPNOTSUPP}, {192, EOPNOTSUPP}, {0, EOPNOTSUPP}};
	for (const case_t &w : windows) {
		rts_re_state.issu_state = w.issu;
		KT_EXPECT_EQ(cont_rnhagg_request(1, child, parent, bundle->ifl_index, member->ifl_index), w.error);
	}
	KT_EXPECT_TRUE(pending(parent) == nullptr);
	rts_re_state.issu_state = 100;
	KT_EXPECT_EQ(cont_rnhagg_request(1, child, parent, bundle->ifl_index, 0x7ffffff0), ENOENT);
	KT_EXPECT_EQ(cont_rnhagg_request(1, child, parent, bundle->ifl_index, member->ifl_index), 0);
	struct cont_nh_info *p = pending(parent);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, 4), child);
	// A removal of a child nobody holds changes nothing; of this one, empties its slot.
	KT_EXPECT_EQ(cont_rnhagg_request(3, child + 5, 0, bundle->ifl_index, member->ifl_index), 0);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, 4), child);
	KT_EXPECT_EQ(cont_rnhagg_request(3, child, 0, bundle->ifl_index, member->ifl_index), 0);
	KT_EXPECT_EQ(rt_pfe_nh_get_cni(p, 4), 0u);
	KT_EXPECT_EQ(rnh_cont_request(3, 0, parent, nullptr, 0), 0);
	KT_EXPECT_TRUE(pending(parent) == nullptr);
	rts_re_state.issu_state = saved_issu;
	use_agg_nh = saved_agg;
	mtx_unlock(&Giant);
}
