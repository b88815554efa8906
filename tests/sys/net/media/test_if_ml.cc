// Multilink bundles: link ids, member slots, the minimum-links rule with
// the driver's hooks in the order the driver sees them, hook failures,
// the internal fragmentation threshold, the keepalive pair, family MTUs
// under the remote MRRU, and links that wait for a bundle.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include <initializer_list>
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// What the bundle device's driver was asked, in order: op * 100 + link id
// (bundle operations with id 99).
struct drv {
	int calls[64];
	int n;
	int fail_op;                      // the operation to refuse, 0 none
	void reset() { *this = drv{}; }
	bool saw(int op, int id = 99) const
	{
		for (int i = 0; i < n; i++)
			if (calls[i] == op * 100 + id)
				return true;
		return false;
	}
	int index(int op, int id = 99) const
	{
		for (int i = 0; i < n; i++)
			if (calls[i] == op * 100 + id)
				return i;
		return -1;
	}
};
drv d;

int rec(int op, int id)
{
	if (d.n < 64)
		d.calls[d.n++] = op * 100 + id;
	return op == d.fail_op ? EIO : 0;
}

const struct ml_driver_hooks hooks = {
	[](struct ifl_t *, int op) { return rec(op, 99); },
	[](struct ifl_t *, int op, int id) { return rec(op, id); },
	nullptr,
};

// A bundle device "ls-0/0/0" with unit 0 of the encapsulation given.
struct bundle {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	explicit bundle(uint16_t max = 16, uint8_t encaps = ML_ENCAPS_MLPPP, uint8_t min_links = 1)
	{
		d.reset();
		ifd = iftest::new_ifd("ls-0/0/0");
		ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(ml_ifd_attach(ifd, &hooks, max), 0);
		ifl = iftest::new_ifl(0);
		ifl->ifl_encaps = encaps;
		KT_EXPECT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(ml_bundle_attach(ifl), 0);
		b()->min_links = min_links;
	}
	~bundle()
	{
		ml_bundle_detach(ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_TEMP);
		ml_ifd_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
	}
	bundle(const bundle &) = delete;
	bundle &operator=(const bundle &) = delete;
	struct ml_bundle *b() { return ml_bundle_of(ifl); }
};

// A PPP link "se-0/0/N" unit 0 naming the bundle, with its link id.
struct link {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	link(int n, uint32_t mtu = 1500, uint64_t bw = 1000)
	{
		char name[16];
		snprintf(name, sizeof(name), "se-0/0/%d", n);
		ifd = iftest::new_ifd(name);
		ifd->ifd_media.ifm_link = 4;
		ifd->ifd_media.ifm_mtu = mtu;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		ifl = iftest::new_ifl(0);
		ifl->ifl_encaps = 17;
		ifl->ifl_bandwidth = bw;
		KT_EXPECT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(uppp_ifl_attach(ifl), 0);
		strlcpy(u()->ml_bundle, "ls-0/0/0.0", sizeof(u()->ml_bundle));
	}
	~link()
	{
		uppp_ifl_detach(ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_TEMP);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
	}
	link(const link &) = delete;
	link &operator=(const link &) = delete;
	struct uppp_ifl *u() { return uppp_ifl_of(ifl); }
	int alloc_id()
	{
		return ml_iff_link_bitstring_op("ls-0/0/0.0", 10, ifl->ifl_index, ML_OP_ADD, &u()->ml_link_index, 0);
	}
	void up(bool on)
	{
		if (on)
			u()->pp_lflags |= PP_BUNDLE_ACTIVE;
		else
			u()->pp_lflags &= ~PP_BUNDLE_ACTIVE;
	}
};

int16_t alloc(const char *name = "ls-0/0/0.0")
{
	int16_t id = -1;
	int e = ml_iff_link_bitstring_op(name, (uint32_t)strlen(name), 1, ML_OP_ADD, &id, 0);
	return e == 0 ? id : int16_t(-100 - e);
}

} // namespace

KTEST(Multilink, LinkIdsLowestFreeFirstAndBounded)
{
	bundle bu(4);
	for (int16_t want = 0; want < 4; want++)
		KT_EXPECT_EQ(alloc(), want);
	KT_EXPECT_EQ(bu.b()->cur_links, 4u);
	// Full: no id left and the count at the maximum.
	KT_EXPECT_EQ(alloc(), int16_t(-100 - ENOSPC));
	int16_t two = 2, one = 1;
	KT_EXPECT_EQ(ml_iff_link_bitstring_op("ls-0/0/0.0", 10, 1, ML_OP_DELETE, &two, 0), 0);
	KT_EXPECT_EQ(ml_iff_link_bitstring_op("ls-0/0/0.0", 10, 1, ML_OP_DELETE, &one, 0), 0);
	KT_EXPECT_EQ(alloc(), 1);
	KT_EXPECT_EQ(alloc(), 2);
	// Out-of-range ids are logged and ignored; the count stays.
	const int16_t bads[] = { -1, 16, 300 };
	for (int16_t bad : bads) {
		KT_EXPECT_EQ(ml_iff_link_bitstring_op("ls-0/0/0.0", 10, 1, ML_OP_DELETE, &bad, 0), 0);
		KT_EXPECT_EQ(bu.b()->cur_links, 4u);
	}
	// A replicated release keeps the bit for the master.
	int16_t three = 3;
	KT_EXPECT_EQ(ml_iff_link_bitstring_op("ls-0/0/0.0", 10, 1, ML_OP_DELETE, &three, 1), 0);
	KT_EXPECT_EQ(bu.b()->slots[3].replicated, 1);
	KT_EXPECT_EQ(alloc(), int16_t(-100 - ENOMEM));
	// Names that find no bundle, no name, other operations.
	struct row {
		const char *name;
		uint32_t len;
		int op, want;
	} rows[] = {
		{ "ls-0/0/0.7", 10, ML_OP_ADD, 0 },   { "nosuch.0", 8, ML_OP_ADD, 0 },
		{ "ls-0/0/0.", 9, ML_OP_ADD, 0 },     { ".0", 2, ML_OP_ADD, 0 },
		{ "ls-0/0/0.0x", 11, ML_OP_ADD, 0 },  { "ls-0/0/0.99999999999", 20, ML_OP_ADD, 0 },
		{ "", 0, ML_OP_ADD, EINVAL },         { nullptr, 5, ML_OP_ADD, EINVAL },
		{ "ls-0/0/0.0", 10, 2, EOPNOTSUPP },
	};
	for (const row &r : rows) {
		int16_t id = -1;
		KT_EXPECT_EQ(ml_iff_link_bitstring_op(r.name, r.len, 1, r.op, &id, 0), r.want);
	}
}

KTEST(Multilink, AddAndDeleteFillAndEmptyTheSlot)
{
	bundle bu;
	link l0(0, 1500, 1000), l1(1, 1500, 3000);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(bu.b()->slots[0].ifl_index, l0.ifl->ifl_index);
	KT_EXPECT_TRUE(d.saw(ML_LINK_ADD, 0));
	// Already a member: refused, nothing sent.
	int n = d.n;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), EEXIST);
	KT_EXPECT_EQ(d.n, n);
	// No such unit, a unit without a link id, one of no link kind.
	KT_EXPECT_EQ(ml_link_op(bu.ifl, 999999, ML_OP_ADD), ENOENT);
	link l2(2);
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l2.ifl->ifl_index, ML_OP_ADD), ENOENT);
	l2.ifd->ifd_media.ifm_link = 6;
	l2.u()->ml_link_index = 2;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l2.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(bu.b()->slots[2].ifl_index, 0u);
	int id = -1;
	KT_EXPECT_EQ(ml_get_lindex(bu.ifl, l0.ifl->ifl_index, &id), 0);
	KT_EXPECT_EQ(id, 0);
	KT_EXPECT_EQ(ml_get_lindex(bu.ifl, l2.ifl->ifl_index, &id), -1);

	KT_EXPECT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_DELETE), 0);
	KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, 0));
	KT_EXPECT_EQ(bu.b()->slots[0].ifl_index, 0u);
	KT_EXPECT_EQ(ml_link_present(bu.ifl), 1);
	// A second delete finds no slot.
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_DELETE), ENOENT);
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_DELETE), 0);
	KT_EXPECT_EQ(ml_link_present(bu.ifl), 0);
	// A refused link add empties the slot again.
	d.fail_op = ML_LINK_ADD;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), EIO);
	KT_EXPECT_EQ(bu.b()->slots[1].ifl_index, 0u);
	KT_EXPECT_EQ(ml_get_lindex(bu.ifl, l1.ifl->ifl_index, nullptr), -1);
}

// A bundle that goes takes its links out first: the driver hears each
// delete, a joined link loses its mark and back-pointer, a statically
// bound one its binding and link id; the links outlive it unmarked.
KTEST(Multilink, ABundleThatGoesLeavesNoLinkMarkedJoined)
{
	bundle bu;
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	const int id1 = l1.u()->ml_link_index;
	l0.u()->pp_lflags |= PP_BUNDLED;
	l0.u()->bundle_ref = bu.ifd;
	bu.ifd->ifd_ml->static_flags |= 1;
	l1.u()->pp_lflags |= PP_BUNDLE_LINKED;
	l1.u()->ml_nh_idx = 77;
	d.n = 0;
	ml_bundle_detach(bu.ifl);
	KT_EXPECT_TRUE(ml_bundle_of(bu.ifl) == nullptr);
	KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, l0.u()->ml_link_index));
	KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, id1));
	KT_EXPECT_EQ(l0.u()->pp_lflags & PP_BUNDLED, 0);
	KT_EXPECT_TRUE(l0.u()->bundle_ref == nullptr);
	KT_EXPECT_EQ(l1.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	KT_EXPECT_EQ(l1.u()->ml_link_index, -1);
	KT_EXPECT_EQ(l1.u()->ml_nh_idx, 0u);
	// unbinding applies only where the device binds statically
	bu.ifd->ifd_ml->static_flags &= ~1u;
	KT_ASSERT_EQ(ml_bundle_attach(bu.ifl), 0);
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_DELETE, 0), EOPNOTSUPP);
}

// Static binding: the kernel makes the link id's next hop when a link
// names a bundle whose device binds statically; links bound to one id
// share it, the last unbinding frees it; a replica binds only a link whose
// recorded bundle index and generation are the bundle's, with the
// master's next-hop index.
KTEST(Multilink, StaticBindingMakesAndFreesTheLinkNextHop)
{
	bundle bu;
	bu.b()->bundle_type = ML_BUNDLE_MLPPP;
	link l0(0);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	// not applicable until the device binds statically
	KT_EXPECT_EQ(ml_handle_static_bundling(nullptr, l0.ifl, ML_OP_ADD, 1), EOPNOTSUPP);
	bu.ifd->ifd_ml->static_flags |= 1;
	l0.ifl->ifl_encaps = 55;
	KT_EXPECT_EQ(ml_handle_static_bundling(nullptr, l0.ifl, ML_OP_ADD, 1), EOPNOTSUPP);
	l0.ifl->ifl_encaps = 17;
	d.n = 0;
	KT_ASSERT_EQ(ml_handle_static_bundling(nullptr, l0.ifl, ML_OP_ADD, 1), 0);
	const int id = l0.u()->ml_link_index;
	struct rnh_t *nh = bu.b()->link_nh[id];
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	KT_EXPECT_NE(l0.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	KT_EXPECT_EQ(bu.b()->slots[id].ifl_index, l0.ifl->ifl_index);
	KT_EXPECT_EQ(bu.b()->slots[id].nh_index, nh->rnh_index);
	KT_EXPECT_EQ(l0.u()->ml_nh_idx, nh->rnh_index);
	KT_EXPECT_TRUE(d.saw(ML_LINK_ADD, id));
	// bound once: a second bind changes nothing
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_ADD, 0), 0);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	// the last binding takes the next hop with it
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_DELETE, 0), 0);
	KT_EXPECT_TRUE(bu.b()->link_nh[id] == nullptr);
	KT_EXPECT_EQ(bu.b()->slots[id].ifl_index, 0u);
	KT_EXPECT_EQ(bu.b()->slots[id].nh_index, 0u);
	KT_EXPECT_EQ(l0.u()->ml_link_index, -1);
	KT_EXPECT_EQ(l0.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	KT_EXPECT_TRUE(d.saw(ML_LINK_DELETE, id));
	// unbinding what is not bound does nothing
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_DELETE, 0), 0);

	// A replica: the link's recorded bundle must be this one.
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	l0.u()->ml_link_index = 2;
	l0.u()->ml_nh_idx = 0;
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_ADD, 1), 0);   // no index yet
	KT_EXPECT_EQ(l0.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	l0.u()->ml_nh_idx = 0x1e0042;
	l0.u()->ml_bundle_idx = bu.ifl->ifl_index;
	l0.u()->ml_bundle_gen = bu.ifl->ifl_gen + 1;
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_ADD, 1), 0);
	KT_EXPECT_EQ(l0.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	KT_EXPECT_TRUE(bu.b()->link_nh[2] == nullptr);
	l0.u()->ml_bundle_gen = bu.ifl->ifl_gen;
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_ADD, 1), 0);
	KT_EXPECT_NE(l0.u()->pp_lflags & PP_BUNDLE_LINKED, 0);
	KT_ASSERT_TRUE(bu.b()->link_nh[2] != nullptr);
	KT_EXPECT_EQ(bu.b()->link_nh[2]->rnh_index, 0x1e0042u);
	KT_EXPECT_EQ(ml_handle_static_bundling(bu.ifl, l0.ifl, ML_OP_DELETE, 0), 0);
	KT_EXPECT_TRUE(bu.b()->link_nh[2] == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
}

// A redundant bundle's up and down reach each member unit under it, then
// the bundle unit; a device-level reason reaches only the members'
// devices. A plain bundle's reach the bundle alone.
KTEST(Multilink, RedundantBundleDownAndUpReachItsMembers)
{
	bundle bu;
	struct ifd_t *md = iftest::new_ifd("ls-0/0/1");
	KT_ASSERT_EQ(ifd_attach(md), 0);
	struct ifl_t *m0 = iftest::new_ifl(0), *m1 = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(md, m0, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(md, m1, IFL_PFE_ID_UNKNOWN, 0), 0);
	static struct ifd_t *rlsq_dev;
	static struct ifl_t *members[2];
	rlsq_dev = bu.ifd;
	members[0] = m0;
	members[1] = m1;
	static const struct ml_rlsq_apis apis = {
		[](const struct ifd_t *ifd) { return ifd == rlsq_dev; },
		nullptr,
		nullptr,
		[](struct ifl_t *, int *i) { return ++*i < 2 ? members[*i] : nullptr; },
	};
	// a plain bundle first
	ml_down(bu.ifl, ML_DOWN_CFG);
	KT_EXPECT_NE(bu.ifl->ifl_flags & ML_DOWN_CFG, 0u);
	KT_EXPECT_EQ(m0->ifl_flags & ML_DOWN_CFG, 0u);
	ml_up(bu.ifl, ML_DOWN_CFG);
	KT_EXPECT_EQ(bu.ifl->ifl_flags & ML_DOWN_CFG, 0u);
	ml_rlsq_vector = &apis;
	ml_down(bu.ifl, ML_DOWN_CFG);
	KT_EXPECT_NE(bu.ifl->ifl_flags & ML_DOWN_CFG, 0u);
	KT_EXPECT_NE(m0->ifl_flags & ML_DOWN_CFG, 0u);
	KT_EXPECT_NE(m1->ifl_flags & ML_DOWN_CFG, 0u);
	ml_down(bu.ifl, ML_DOWN_LINK);
	KT_EXPECT_NE(md->ifd_flags & ML_DOWN_LINK, 0u);
	KT_EXPECT_EQ(bu.ifd->ifd_flags & ML_DOWN_LINK, 0u);
	ml_up(bu.ifl, ML_DOWN_LINK);
	KT_EXPECT_EQ(md->ifd_flags & ML_DOWN_LINK, 0u);
	ml_up(bu.ifl, ML_DOWN_CFG);
	KT_EXPECT_EQ(bu.ifl->ifl_flags & ML_DOWN_CFG, 0u);
	KT_EXPECT_EQ(m0->ifl_flags & ML_DOWN_CFG, 0u);
	KT_EXPECT_EQ(m1->ifl_flags & ML_DOWN_CFG, 0u);
	// a hard down on the bundle clears its up marker
	bu.b()->up = 1;
	ml_down(bu.ifl, ML_DOWN_HARD);
	KT_EXPECT_EQ(bu.b()->up, 0u);
	ml_up(bu.ifl, ML_DOWN_HARD);
	KT_EXPECT_EQ(bu.b()->up, 1u);
	ml_rlsq_vector = nullptr;
	for (struct ifl_t *m : { m0, m1 }) {
		ifl_detach(m, IFL_PFE_ID_UNKNOWN, 0);
		free(m, M_TEMP);
	}
	ifd_detach(md);
	free(md, M_TEMP);
}

KTEST(Multilink, MinimumLinksRaiseAndDropTheBundle)
{
	bundle bu(16, ML_ENCAPS_MLPPP, 2);
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	d.reset();
	l0.up(true);
	KT_EXPECT_EQ(ml_linkstate_op(bu.ifl, l0.ifl->ifl_index, ML_LINK_UP), 0);
	KT_EXPECT_EQ(bu.b()->up, 0u);
	KT_EXPECT_FALSE(d.saw(ML_BUNDLE_UP));
	l1.up(true);
	KT_EXPECT_EQ(ml_linkstate_op(bu.ifl, l1.ifl->ifl_index, ML_LINK_UP), 0);
	KT_EXPECT_EQ(bu.b()->up, 1u);
	// The bundle first, then link-up for both links.
	int bup = d.index(ML_BUNDLE_UP);
	KT_EXPECT_TRUE(bup >= 0);
	KT_EXPECT_TRUE(d.index(ML_LINK_UP, 0) > bup);
	KT_EXPECT_TRUE(d.index(ML_LINK_UP, 1) > bup);
	KT_EXPECT_EQ(bu.ifl->ifl_flags & ML_DOWN_HARD, 0u);
	KT_EXPECT_EQ(mlppp_linkup_count(bu.ifl), 2);
	// One down: under the minimum, link-down for the remaining up link and
	// the bundle-down hook.
	d.reset();
	l1.up(false);
	KT_EXPECT_EQ(ml_linkstate_op(bu.ifl, l1.ifl->ifl_index, ML_LINK_DOWN), 0);
	KT_EXPECT_TRUE(d.saw(ML_LINK_DOWN, 1));
	KT_EXPECT_TRUE(d.saw(ML_LINK_DOWN, 0));
	KT_EXPECT_TRUE(d.saw(ML_BUNDLE_DOWN));
	KT_EXPECT_EQ(bu.b()->up, 0u);
	KT_EXPECT_EQ(bu.ifl->ifl_flags & ML_DOWN_HARD, ML_DOWN_HARD);
	// A state change of a unit that is not a member.
	link other(5);
	KT_EXPECT_EQ(ml_linkstate_op(bu.ifl, other.ifl->ifl_index, ML_LINK_UP), ENOENT);
}

KTEST(Multilink, MinimumZeroStillNeedsAnUpLink)
{
	bundle bu(16, ML_ENCAPS_MLPPP, 0);
	link l0(0);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(ml_min_links_up(bu.ifl), 0);
	KT_EXPECT_EQ(bu.b()->up, 0u);
	l0.up(true);
	KT_EXPECT_EQ(ml_min_links_up(bu.ifl), 1);
}

KTEST(Multilink, RefusedBundleUpLeavesItHardDown)
{
	bundle bu;
	link l0(0);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	bu.ifl->ifl_flags |= ML_DOWN_HARD;
	d.fail_op = ML_BUNDLE_UP;
	l0.up(true);
	KT_EXPECT_EQ(ml_linkstate_op(bu.ifl, l0.ifl->ifl_index, ML_LINK_UP), EIO);
	KT_EXPECT_EQ(bu.b()->up, 0u);
	KT_EXPECT_EQ(bu.ifl->ifl_flags & ML_DOWN_HARD, ML_DOWN_HARD);
	KT_EXPECT_FALSE(d.saw(ML_LINK_UP, 0));
}

KTEST(Multilink, InternalFragmentationThreshold)
{
	// A link whose device MTU is below the bundle's link MTU plus 8.
	struct row {
		uint32_t link_mtu;
		uint16_t cfg_threshold;
		uint16_t want;
	} rows[] = {
		{ 1504, 0, 704 },      // 64 * ((1504 - 12) / 128)
		{ 1504, 1400, 0 },     // the configured threshold leaves room
		{ 1508, 0, 0 },        // not below 1500 + 8
		{ 600, 0, 256 },
	};
	for (const row &r : rows) {
		bundle bu;
		bu.b()->frag_threshold = r.cfg_threshold;
		link l0(0), l1(1, r.link_mtu);
		KT_ASSERT_EQ(l0.alloc_id(), 0);
		KT_ASSERT_EQ(l1.alloc_id(), 0);
		KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
		l0.up(true);
		KT_EXPECT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
		KT_EXPECT_EQ(bu.b()->up, 1u);
		KT_EXPECT_EQ(bu.b()->int_frag_threshold, r.want);
		KT_EXPECT_EQ(d.saw(ML_BUNDLE_CHANGE), r.want != 0);
	}
}

KTEST(Multilink, KeepalivePairFromTheSlowestUpLink)
{
	bundle bu;
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	l0.u()->ka_interval = 5, l0.u()->ka_down_count = 4;    // 20
	l1.u()->ka_interval = 30, l1.u()->ka_down_count = 2;   // 60
	bu.b()->ka_interval = 1, bu.b()->ka_count = 1;
	ml_update_bundle_ka(bu.ifl);
	KT_EXPECT_EQ(bu.b()->ka_interval, 10);
	KT_EXPECT_EQ(bu.b()->ka_count, 3);
	l0.up(true);
	l1.up(true);
	d.reset();
	ml_update_bundle_ka(bu.ifl);
	KT_EXPECT_EQ(bu.b()->ka_interval, 30);
	KT_EXPECT_EQ(bu.b()->ka_count, 2);
	KT_EXPECT_TRUE(d.saw(ML_BUNDLE_CHANGE));
	// Unchanged: no change sent.
	d.reset();
	ml_update_bundle_ka(bu.ifl);
	KT_EXPECT_FALSE(d.saw(ML_BUNDLE_CHANGE));
}

namespace {
constinit const struct iff_procs_t three_labels = iff_procs_make(
    0, { { IFFP_GET_MAX_LABELS, [](struct iff_t *, void *, uint32_t) -> int { return 3; } } });

struct fam {
	struct iff_t *iff;
	fam(struct ifl_t *ifl, uint8_t af, uint32_t cfg)
	{
		iff = iftest::new_iff(af);
		iff->iff_ifl = ifl;
		if (af == UPPP_AF_MPLS)
			iff->iff_procs = &three_labels;
		iff->iff_next = ifl->ifl_family;
		ifl->ifl_family = iff;
		ml_set_family_mtu(iff, ifl, cfg, 0);
	}
	~fam()
	{
		iff->iff_ifl->ifl_family = nullptr;
		free(iff, M_TEMP);
	}
};
} // namespace

KTEST(Multilink, FamilyMtuUnderTheRemoteMrru)
{
	{
		// No families: the link MTU follows the bundle's own MRRU.
		bundle bu;
		bu.b()->mrru = 1600;
		KT_EXPECT_EQ(mlppp_set_remote_mrru(bu.ifl, 1500), 0);
		KT_EXPECT_EQ(bu.b()->link_mtu, 1604u);
	}
	bundle bu;
	fam inet(bu.ifl, UPPP_AF_INET, 4470), mpls(bu.ifl, UPPP_AF_MPLS, 9000), inet6(bu.ifl, UPPP_AF_INET6, 1400);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 4470u);
	KT_EXPECT_EQ(mlppp_set_remote_mrru(bu.ifl, 1500), 0);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 1500u);
	KT_EXPECT_EQ(inet.iff->iff_flags & IFF_MTU_CLAMPED, IFF_MTU_CLAMPED);
	KT_EXPECT_EQ(mpls.iff->iff_mtu, 1488u);
	KT_EXPECT_EQ(inet6.iff->iff_mtu, 1400u);
	KT_EXPECT_EQ(inet6.iff->iff_flags & IFF_MTU_CLAMPED, 0u);
	// A second link's other value is refused; the same value is not.
	KT_EXPECT_EQ(mlppp_set_remote_mrru(bu.ifl, 1524), 1);
	KT_EXPECT_EQ(bu.b()->remote_mrru, 1500);
	KT_EXPECT_EQ(mlppp_set_remote_mrru(bu.ifl, 1500), 0);
	// A configured MTU below the limit clears the mark.
	ml_set_family_mtu(inet.iff, bu.ifl, 1400, 0);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 1400u);
	KT_EXPECT_EQ(inet.iff->iff_flags & IFF_MTU_CLAMPED, 0u);
	ml_set_family_mtu(inet.iff, bu.ifl, 4470, 0);
	// Reset and applied: every family back to its configured MTU.
	mlppp_reset_remote_mrru(bu.ifl);
	mlppp_apply_remote_mrru(bu.ifl);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 4470u);
	KT_EXPECT_EQ(mpls.iff->iff_mtu, 9000u);
	KT_EXPECT_EQ(inet.iff->iff_flags & IFF_MTU_CLAMPED, 0u);
	KT_EXPECT_EQ(mpls.iff->iff_flags & IFF_MTU_CLAMPED, 0u);
	// The remote MRRU from the first member link that has one.
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(mlppp_update_remote_mrru(bu.ifl), 0);
	KT_EXPECT_EQ(bu.b()->remote_mrru, 0);
	l1.u()->remote_mrru = 2000;
	KT_EXPECT_EQ(mlppp_update_remote_mrru(bu.ifl), 0);
	KT_EXPECT_EQ(bu.b()->remote_mrru, 2000);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 2000u);
}

KTEST(Multilink, FrameRelayBundleLimitAndMrruUpdate)
{
	bundle bu(16, ML_ENCAPS_MLFR);
	KT_EXPECT_EQ(bu.b()->bundle_type, ML_BUNDLE_MLFR);
	fam inet(bu.ifl, UPPP_AF_INET, 4470);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 1496u);
	KT_EXPECT_EQ(inet.iff->iff_flags & IFF_MTU_CLAMPED, IFF_MTU_CLAMPED);
	ml_set_family_mtu(inet.iff, bu.ifl, 1200, 0);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 1200u);
	bu.b()->link_mtu = 1000;
	ml_iff_mrru_update(bu.ifl);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 996u);
	KT_EXPECT_EQ(inet.iff->iff_flags & IFF_MTU_CLAMPED, IFF_MTU_CLAMPED);
	// Another bundle type changes nothing.
	bu.b()->bundle_type = 7;
	ml_set_family_mtu(inet.iff, bu.ifl, 300, 0);
	KT_EXPECT_EQ(inet.iff->iff_mtu, 996u);
}

KTEST(Multilink, MlpppSettingsReadBack)
{
	bundle bu;
	bu.b()->mrru = 1524;
	bu.b()->short_seq = 1;
	bu.b()->sup_classes = 4;
	uint16_t v = 7;
	KT_EXPECT_EQ(mlppp_getmrru(bu.ifl, &v), 1524);
	KT_EXPECT_EQ(v, 1524);
	KT_EXPECT_EQ(mlppp_getmrru(bu.ifl, nullptr), 0);
	KT_EXPECT_EQ(mlppp_getsseq(bu.ifl), 1);
	KT_EXPECT_EQ(mlppp_get_supclasses(bu.ifl), 4);
	KT_EXPECT_EQ(mlppp_getsseq(nullptr), 0);
	// Only bundle encapsulations take the state.
	struct ifl_t *plain = iftest::new_ifl(3);
	plain->ifl_encaps = 17;
	KT_EXPECT_EQ(ml_bundle_attach(plain), EINVAL);
	KT_EXPECT_FALSE(is_ml_bundle_ifl(plain));
	KT_EXPECT_TRUE(is_mlppp_bundle_ifl(bu.ifl));
	free(plain, M_TEMP);
}

KTEST(Multilink, LinksWaitForTheirBundle)
{
	const char *name = "ls-0/0/0.0";
	link l0(0), l1(1);
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, l0.ifl, ML_OP_ADD), 1);
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, l0.ifl, ML_OP_ADD), 1);   // once
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, l1.ifl, ML_OP_ADD), 1);
	struct ml_pending_node *p = ml_get_bundle_from_name(name);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_TRUE(p->ifls[0] == l0.ifl && p->ifls[1] == l1.ifl && p->ifls[2] == nullptr);
	// The bundle appears: each waiting link gets its id.
	{
		bundle bu;
		mlppp_add_links_to_bundle(bu.ifd, bu.ifl, ML_OP_ADD);
		KT_EXPECT_EQ(l0.u()->ml_link_index, 0);
		KT_EXPECT_EQ(l1.u()->ml_link_index, 1);
		KT_EXPECT_EQ(bu.b()->cur_links, 2u);
	}
	// Sixteen per name; the seventeenth is refused.
	struct ifl_t fake[14] = {};
	for (auto &f : fake)
		KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, &f, ML_OP_ADD), 1);
	struct ifl_t extra = {};
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, &extra, ML_OP_ADD), 0);
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, &fake[3], ML_OP_DELETE), 1);
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(name, &extra, ML_OP_ADD), 1);
	KT_EXPECT_EQ(ml_bundle_pending_tree_op(name, ML_OP_DELETE), 1);
	KT_EXPECT_TRUE(ml_get_bundle_from_name(name) == nullptr);
	KT_EXPECT_EQ(ml_bundle_pending_tree_op(name, ML_OP_DELETE), 1);
	// Names too long are never kept.
	const char *lng = "0123456789012345678901234567890";   // 31
	KT_EXPECT_EQ(ml_handle_bundle_ifl_patricia_op(lng, l0.ifl, ML_OP_ADD), 0);
	KT_EXPECT_TRUE(ml_get_bundle_from_name(lng) == nullptr);
	KT_EXPECT_EQ(ml_ifl_pending_tree_op("none.0", l0.ifl, ML_OP_ADD), 0);
}

KTEST(MultilinkInput, LeadingBytesPickTheProtocolAndTheStrip)
{
	struct row {
		uint8_t b[2];
		int len;
		int af, strip;
	} rows[] = {
		{ { 0x21, 0x45 }, 2, 2, 1 },   { { 0x00, 0x21 }, 2, 2, 2 },  { { 0x03, 0xcc }, 2, 2, 2 },
		{ { 0x57, 0x60 }, 2, 28, 1 },  { { 0x00, 0x57 }, 2, 28, 2 }, { { 0x03, 0x8e }, 2, 28, 2 },
		{ { 0x02, 0x81 }, 2, 37, 2 },  { { 0x02, 0x83 }, 2, 37, 2 },
		{ { 0x80, 0x21 }, 2, ML_PROTO_CONTROL, 0 }, { { 0x80, 0x57 }, 2, ML_PROTO_CONTROL, 0 },
		{ { 0x80, 0x23 }, 2, ML_PROTO_CONTROL, 0 }, { { 0x82, 0x81 }, 2, ML_PROTO_CONTROL, 0 },
		{ { 0x00, 0x23 }, 2, 7, 2 },   { { 0x23, 0x00 }, 2, 7, 1 },  { { 0x03, 0x00 }, 2, 7, 2 },
		{ { 0x03, 0x81 }, 2, 7, 1 },   { { 0x03, 0x83 }, 2, 7, 1 },  { { 0xfe, 0xfe }, 2, 7, 3 },
		{ { 0xc0, 0x21 }, 2, 0, 0 },   { { 0x00, 0x00 }, 2, 0, 0 },  { { 0x03, 0x84 }, 2, 0, 0 },
		{ { 0x21, 0 }, 1, 2, 1 },      { { 0x00, 0 }, 1, 0, 0 },     { { 0, 0 }, 0, 0, 0 },
	};
	for (const row &r : rows) {
		int strip = -1;
		KT_EXPECT_EQ(ml_input_proto(r.b, r.len, &strip), r.af);
		KT_EXPECT_EQ(strip, r.strip);
	}
}

namespace {
struct mbuf *frame(std::initializer_list<uint8_t> bytes, uint32_t rcvidx = 0)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	uint8_t buf[64] = {};
	int n = 0;
	for (uint8_t b : bytes)
		buf[n++] = b;
	m_copyback(m, 0, n, buf);
	m->m_pkthdr.len = n;
	m->m_pkthdr.rcvidx = rcvidx;
	return m;
}
} // namespace

KTEST(MultilinkInput, FamiliesControlAndDownLinks)
{
	bundle bu;
	// No inet family: an input error and EPROTONOSUPPORT; another protocol
	// goes without a count.
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0x00, 0x21, 0x45, 0 })), EPROTONOSUPPORT);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 1u);
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0xc0, 0x21, 1, 1 })), 0);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 1u);
	// A frame that is only its protocol.
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0x21 })), 0);
	// With inet on a device marked link down, data goes silently.
	fam inet(bu.ifl, UPPP_AF_INET, 1500);
	bu.ifd->ifd_flags |= 0x8;
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0x21, 0x45, 0, 0 })), 0);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 1u);
	bu.ifd->ifd_flags &= ~0x8u;
	// IPCP: to the member whose LCP is open, none open: dropped.
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), 0);
	// Giant keeps the queue's dispatcher off while the queue is read.
	mtx_lock(&Giant);
	struct mbuf *tail0 = sppp_intrq.q.ifq_tail;
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0x80, 0x21, 1, 1, 0, 4 })), 0);
	KT_EXPECT_TRUE(sppp_intrq.q.ifq_tail == tail0);
	l1.u()->lcp_state = UPPP_STATE_OPENED;
	KT_EXPECT_EQ(ml_input(bu.ifd, bu.ifl, frame({ 0x80, 0x21, 1, 1, 0, 4 })), 0);
	struct mbuf *m = sppp_intrq.q.ifq_tail;
	KT_EXPECT_TRUE(m != tail0 && m != nullptr);
	if (m != nullptr && m != tail0)
		KT_EXPECT_EQ(m->m_pkthdr.rcvidx, l1.ifl->ifl_index);
	while (sppp_intrq.q.ifq_head != nullptr)
		sppp_softintr(nullptr);
	mtx_unlock(&Giant);
	// The bundle display logs and needs a device with links.
	KT_EXPECT_EQ(ml_display_bundle_info(bu.ifl), 0);
	bu.ifd->ifd_ml->max_links = 0;
	KT_EXPECT_EQ(ml_display_bundle_info(bu.ifl), EINVAL);
}

KTEST(MultilinkInput, MemberLinkDataGoesToItsBundle)
{
	bundle bu;
	link l0(0);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	// Not yet a member: the link's own input (the PPP unit's), which
	// drops an IPv4 frame on a unit without a PPP link record.
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0xff, 0x03, 0x00, 0x21, 0x45 }, l0.ifl->ifl_index)), 0);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 0u);
	KT_ASSERT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	// A member: FF 03 stripped and the frame is the bundle's (no inet
	// family there: counted on the bundle).
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0xff, 0x03, 0x00, 0x21, 0x45 }, l0.ifl->ifl_index)),
		     EPROTONOSUPPORT);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 1u);
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0x21, 0x45 }, l0.ifl->ifl_index)), EPROTONOSUPPORT);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 2u);
	// A lone FF is the protocol's first byte, not an address.
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0xff, 0x21, 0x45 }, l0.ifl->ifl_index)), 0);
	KT_EXPECT_EQ(ml_in_errors(bu.ifl), 2u);
	// The receiving unit gone.
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0x00, 0x21, 0x45 }, 999999)), ENOENT);
	KT_EXPECT_EQ(mlppp_bl_input(l0.ifd, frame({ 0xff, 0x03 }, l0.ifl->ifl_index)), 0);
}

KTEST(Multilink, OneCompressionDeviceLinkPerBundle)
{
	bundle bu;
	link l0(0), l1(1);
	KT_ASSERT_EQ(l0.alloc_id(), 0);
	KT_ASSERT_EQ(l1.alloc_id(), 0);
	// A compression mark counts only on a compression device's kind.
	l0.u()->ml_bundle_comp = 1;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(bu.b()->flags & ML_BF_COMPDEV, 0);
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_DELETE), 0);
	l0.ifd->ifd_media.ifm_link = 17;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l0.ifl->ifl_index, ML_OP_ADD), 0);
	KT_EXPECT_EQ(bu.b()->flags & ML_BF_COMPDEV, ML_BF_COMPDEV);
	// Past the count the driver keeps, another is refused and gets no slot.
	bu.b()->comp_dev_count = 2;
	l1.ifd->ifd_media.ifm_link = 17;
	l1.u()->ml_bundle_comp = 1;
	KT_EXPECT_EQ(ml_link_op(bu.ifl, l1.ifl->ifl_index, ML_OP_ADD), EMLINK);
	KT_EXPECT_EQ(bu.b()->slots[1].ifl_index, 0u);
}

// A PPP session moves to the link's redundant partner when the active
// SONET APS link goes down: the partner takes the PPP record and the
// local link's state flags, the local link goes hard down and standby;
// each keeps its own link id. A partner whose LCP is not closed, or whose
// keepalive setting differs, is not switched to.
KTEST(Multilink, PppSessionSwitchesOverToTheRedundantLink)
{
	link a(1), b(2);
	KT_ASSERT_EQ(ifl_alloc_redundancy_state(a.ifl), 0);
	KT_ASSERT_EQ(ifl_alloc_redundancy_state(b.ifl), 0);
	KT_ASSERT_EQ(ifl_redundancy_set_partner(a.ifl, "se-0/0/2", 0, IFL_REDUNDANCY_ACTIVE, 0), 0);
	KT_ASSERT_EQ(ifl_redundancy_set_partner(b.ifl, "se-0/0/1", 0, IFL_REDUNDANCY_STANDBY, 0), 0);
	a.u()->ppp_mflags = b.u()->ppp_mflags = PPP_MF_KA_DISABLED;
	a.u()->local_magicnum = 0x1234;
	a.u()->lcp_state = UPPP_STATE_OPENED;
	a.u()->ml_link_index = 0;
	b.u()->ml_link_index = -1;
	b.u()->lcp_state = UPPP_STATE_OPENED;
	b.ifl->ifl_flags = UPPP_IFL_HARDDOWN;

	KT_EXPECT_EQ(ml_attempt_link_switchover(a.ifl, 1), 0);
	KT_EXPECT_TRUE(ifl_redundancy_is_active(a.ifl));
	KT_EXPECT_EQ(b.u()->local_magicnum, 0u);
	b.u()->lcp_state = UPPP_STATE_CLOSED;
	b.u()->ppp_mflags = 0;
	KT_EXPECT_EQ(ml_attempt_link_switchover(a.ifl, 1), 0);
	KT_EXPECT_EQ(b.u()->local_magicnum, 0u);
	KT_EXPECT_TRUE(ifl_redundancy_is_active(a.ifl));
	KT_EXPECT_EQ(a.u()->local_magicnum, 0x1234u);
	b.u()->ppp_mflags = PPP_MF_KA_DISABLED;
	b.ifl->ifl_flags = UPPP_IFL_HARDDOWN;

	struct uppp_ifl *session = a.u();
	KT_EXPECT_EQ(ml_attempt_link_switchover(a.ifl, 1), 0);
	KT_EXPECT_TRUE(b.u() == session);
	KT_EXPECT_EQ(b.u()->local_magicnum, 0x1234u);
	KT_EXPECT_EQ(b.u()->ml_link_index, -1);
	KT_EXPECT_EQ(a.u()->ml_link_index, 0);
	KT_EXPECT_FALSE(ifl_redundancy_is_active(a.ifl));
	KT_EXPECT_TRUE(ifl_redundancy_is_active(b.ifl));
	KT_EXPECT_TRUE(a.ifl->ifl_flags & UPPP_IFL_HARDDOWN);
	KT_EXPECT_FALSE(b.ifl->ifl_flags & UPPP_IFL_HARDDOWN);
	// the standby one is not switched back by itself
	KT_EXPECT_EQ(ml_attempt_link_switchover(a.ifl, 1), 0);
	KT_EXPECT_TRUE(b.u() == session);
	ifl_free_redundancy_state(a.ifl);
	ifl_free_redundancy_state(b.ifl);
}
