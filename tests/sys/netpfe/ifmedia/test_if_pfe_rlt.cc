// Redundant logical-tunnel bundles inside the kernel: the bounds of the
// minimum links, the members' weights and the active member, and the
// refusals of units and member families. (The engines' view is
// tests/e2e/test_rlt_fesim.cc.)
#include <initializer_list>

#include "schema/info.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_ptree.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace rlt_ktest {

struct rlt_rig : ifreqtest::ctx_fixture {
	uint8_t lt_addr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x30 };
	uint8_t rlt_addr[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x50 };
	uint8_t linkparams[8] = {};
	struct ifd_t *lt[2] = {};
	struct ifd_t *rlt = nullptr, *rlt2 = nullptr;
	rlt_rig()
	{
		attrs.media.ifm_porttype = 30;
		attrs.lladdr = lt_addr;
		lt[0] = add_dev("lt-0/0/5");
		lt[1] = add_dev("lt-0/0/6");
		for (struct ifd_t *d : lt) {
			unit(d, 1, 2);
			unit(d, 2, 1);
		}
		rlt = add_rlt("rlt0");
	}
	struct ifd_t *add_rlt(const char *name, uint16_t porttype = IFDP_RLT, uint8_t nic = 255, const uint8_t *la = nullptr)
	{
		struct ifd_attrs a = {};
		a.media.ifm_porttype = porttype;
		a.media.ifm_fpc_slot = nic;
		a.lladdr = la != nullptr ? la : rlt_addr;
		struct ifd_req r = dev(name);
		r.attrs = &a;
		struct ifd_t *d = nullptr;
		return ifd_request(IFR_ADD, &r, &d) == 0 ? d : nullptr;
	}
	struct ifl_t *unit(struct ifd_t *d, uint32_t n, uint32_t peer)
	{
		ltif_peer_ifl_subunit_struct_rec pr = { peer };
		struct if_info_item it = { LT_INFO_PEER, &pr, 4, sizeof(pr) };
		struct ifd_req r = dev(nullptr, d->ifd_index);
		r.items = &it;
		r.nitems = 1;
		struct ifl_req l = {};
		l.unit = n;
		linkparams[5] = 14;
		l.linkparams = linkparams;
		l.linkparams_len = sizeof(linkparams);
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
	}
	// A member's container family naming the bundle unit; active: octet 19.
	int member(struct ifd_t *d, uint32_t n, const char *bundle, uint8_t active, uint8_t sdl_type = 131)
	{
		uint8_t rec[12 + 88] = {};
		rec[0] = sizeof(rec);
		rec[1] = 18;
		rec[8] = sdl_type;
		memcpy(rec + 12, bundle, strlen(bundle));
		rec[12 + 18] = (uint8_t)strlen(bundle);
		rec[12 + 19] = active;
		struct iff_req fr = {};
		fr.af = RLT_AF_CONT;
		fr.lladdr = rec;
		struct iff_t *out = nullptr;
		return iff_request(IFR_ADD, ifl_find(d, n)->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out);
	}
	int unfamily(struct ifd_t *d, uint32_t n, uint8_t af)
	{
		struct iff_req fr = {};
		fr.af = af;
		struct iff_t *out = nullptr;
		return iff_request(IFR_DELETE, ifl_find(d, n)->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out);
	}
	int lp_item(uint8_t protect, uint8_t min_links)
	{
		uint8_t v[RLT_LP_OPTS] = {};
		v[RLT_LP_MIN_LINKS] = min_links;
		v[RLT_LP_PROTECT] = protect;
		struct if_info_item it = {};
		it.type = RLT_TLV_LP_OPTIONS;
		it.data = v;
		it.rec_len = sizeof(v);
		return rlt->ifd_pfe->driver->ifdconfig_tlv(RLT_TLV_LP_OPTIONS, rlt, nullptr, &it);
	}
	// Unit rlt0.0 with both devices' unit 1 as members, the one given
	// active; the members' devices up. The bundle unit, or null.
	struct ifl_t *bundle_of_two(uint8_t active)
	{
		if (unit(rlt, 0, 1) == nullptr || member(lt[0], 1, "rlt0.0", active == 0) != 0 ||
		    member(lt[1], 1, "rlt0.0", active == 1) != 0)
			return nullptr;
		lt[0]->ifd_flags &= ~0xfu;
		lt[1]->ifd_flags &= ~0xfu;
		return ifl_find(rlt, 0);
	}
	~rlt_rig()
	{
		for (struct ifd_t *d : lt)
			for (uint32_t n = 1; d != nullptr && n <= 2; n++)
				if (struct ifl_t *u = ifl_find(d, n); u != nullptr && u->ifl_family != nullptr)
					unfamily(d, n, u->ifl_family->iff_af);
		for (struct ifd_t *d : { rlt, rlt2, lt[0], lt[1] }) {
			if (d == nullptr)
				continue;
			for (struct ifl_t *u; (u = ifl_findnext(d, nullptr)) != nullptr;) {
				struct ifd_req r = dev(nullptr, d->ifd_index);
				struct ifl_req l = {};
				l.unit = u->ifl_subunit;
				if (ifl_request(IFR_DELETE, &r, &l, &u) != 0)
					break;
			}
			struct ifd_req r = dev(d->ifd_name);
			struct ifd_t *x = d;
			ifd_request(IFR_DELETE, &r, &x);
		}
	}
};

} // namespace rlt_ktest

using rlt_ktest::rlt_rig;

// Item 70: with link protection at most 32 and at least 1 links, without
// it at most 2 and at least 1; a value in bounds stays.
KTEST(IfPfeRlt, MinimumLinksAreBounded)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr);
	const struct {
		uint8_t protect, min_links, stored;
	} cases[] = { { 1, 40, 32 }, { 1, 0, 1 }, { 1, 5, 5 }, { 0, 3, 2 }, { 0, 0, 1 }, { 0, 2, 2 } };
	for (const auto &c : cases) {
		KT_EXPECT_EQ(f.lp_item(c.protect, c.min_links), 0);
		KT_EXPECT_EQ(rlt_of(f.rlt)->lp_opts[RLT_LP_MIN_LINKS], c.stored);
		KT_EXPECT_EQ(rlt_of(f.rlt)->gen.min_links, c.stored);
	}
	// the redundancy state is one octet; an unknown item changes nothing
	uint8_t st = 3;
	struct if_info_item it = { RLT_TLV_STATE, &st, 1, 1 };
	KT_EXPECT_EQ(f.rlt->ifd_pfe->driver->ifdconfig_tlv(RLT_TLV_STATE, f.rlt, nullptr, &it), 0);
	KT_EXPECT_EQ(rlt_of(f.rlt)->redundancy_state, 3);
	KT_EXPECT_EQ(f.rlt->ifd_pfe->driver->ifdconfig_tlv(99, f.rlt, nullptr, &it), 0);
	KT_EXPECT_EQ(rlt_of(f.rlt)->redundancy_state, 3);
	KT_EXPECT_EQ(rlt_ifd_config_tlv(RLT_TLV_STATE, f.lt[0], nullptr, &it), EINVAL);
}

// Weights: the active member 10; a standby 10 without link protection,
// 100 with it. The active member carries only while it is up: a standby
// does not stand in.
KTEST(IfPfeRlt, MemberWeightsAndTheActiveLink)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	KT_ASSERT_TRUE(f.unit(f.rlt, 0, 1) != nullptr);
	KT_EXPECT_EQ(f.member(f.lt[0], 1, "rlt0.0", 1), 0);
	KT_EXPECT_EQ(f.member(f.lt[1], 1, "rlt0.0", 0), 0);
	struct ifl_t *bu = ifl_find(f.rlt, 0);
	KT_EXPECT_EQ(agg_num_child_links(bu), 2u);
	KT_EXPECT_EQ(rlt_ifd_get_cifd_weight(f.lt[0]), RLT_WEIGHT_ACTIVE);
	KT_EXPECT_EQ(rlt_ifd_get_cifd_weight(f.lt[1]), RLT_WEIGHT_ACTIVE);
	KT_EXPECT_EQ(f.lp_item(1, 1), 0);
	KT_EXPECT_EQ(rlt_ifd_get_cifd_weight(f.lt[0]), RLT_WEIGHT_ACTIVE);
	KT_EXPECT_EQ(rlt_ifd_get_cifd_weight(f.lt[1]), RLT_WEIGHT_BACKUP);

	f.lt[0]->ifd_flags &= ~0xfu;
	f.lt[1]->ifd_flags &= ~0xfu;
	KT_EXPECT_TRUE(rlt_get_active_link(f.rlt) == f.lt[0]);
	f.lt[0]->ifd_flags |= 0x1;
	KT_EXPECT_TRUE(rlt_get_active_link(f.rlt) == nullptr);
	KT_EXPECT_TRUE(rlt_get_active_link(f.lt[0]) == nullptr);
	// the bundle is up while one member device is
	agg_bundlestate_ifd_change(f.rlt);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0u);
	f.lt[1]->ifd_flags |= 0x1;
	agg_bundlestate_ifd_change(f.rlt);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0x1u);

	// a member that leaves no longer names the bundle
	KT_EXPECT_EQ(f.unfamily(f.lt[1], 1, RLT_AF_CONT), 0);
	KT_EXPECT_EQ(agg_num_child_links(bu), 1u);
	KT_EXPECT_TRUE(f.lt[1]->ifd_agg_parent == nullptr);
	KT_EXPECT_TRUE(f.lt[0]->ifd_agg_parent == f.rlt);
}

// The member that carries the bundle: with link protection the active
// one while it is up, else (or with it down) the first member up; the
// logical tunnels' header comes from that member's unit, whose number is
// not the bundle unit's. With no member up a host packet goes nowhere.
KTEST(IfPfeRlt, TheForwardingMember)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	struct ifl_t *bu = f.bundle_of_two(1);
	KT_ASSERT_TRUE(bu != nullptr);
	KT_EXPECT_TRUE(agg_get_forwarding_link(f.rlt, nullptr, 0) == f.lt[0]);
	KT_EXPECT_TRUE(lt_agg_forwarding_member(bu) == ifl_find(f.lt[0], 1));
	KT_EXPECT_EQ(f.lp_item(1, 1), 0);
	KT_EXPECT_TRUE(agg_get_forwarding_link(f.rlt, nullptr, 0) == f.lt[1]);
	KT_EXPECT_TRUE(lt_agg_forwarding_member(bu) == ifl_find(f.lt[1], 1));
	f.lt[1]->ifd_flags |= 0x1;
	KT_EXPECT_TRUE(agg_get_forwarding_link(f.rlt, nullptr, 0) == f.lt[0]);
	// a member unit down does not carry either
	ifl_find(f.lt[0], 1)->ifl_flags |= 0x2;
	KT_EXPECT_TRUE(agg_get_forwarding_link(f.rlt, nullptr, 0) == nullptr);
	KT_EXPECT_TRUE(lt_agg_forwarding_member(bu) == ifl_find(f.lt[0], 1));
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(if_pfe_agg_ttp_output(f.rlt, m), ENETDOWN);
	ifl_find(f.lt[0], 1)->ifl_flags &= ~0x2u;
}

// The bundle's state: its thresholds and, with no hold time, at once.
KTEST(IfPfeRlt, BundleStateFollowsItsThresholds)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	KT_ASSERT_TRUE(f.bundle_of_two(0) != nullptr);
	struct agg_gen_ifd *g = agg_gen_of(f.rlt);
	KT_ASSERT_TRUE(g != nullptr && agg_gen_of(f.lt[0]) == nullptr);
	const uint64_t both = f.lt[0]->ifd_media.ifm_speed + f.lt[1]->ifd_media.ifm_speed;
	g->min_bandwidth = both + 1;
	agg_bundlestate_ifd_change(f.rlt);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0x1u);
	g->min_bandwidth = both;
	agg_bundlestate_ifd_change(f.rlt);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0u);
	KT_EXPECT_EQ(f.rlt->ifd_media.ifm_speed, both);
	g->min_bandwidth = 0;
	// a member device's change reaches the bundle through the flavour table
	f.lt[0]->ifd_flags |= 0x1;
	agg_linkstate_ifd_change(f.lt[0]);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0u);
	KT_EXPECT_EQ(f.rlt->ifd_media.ifm_speed, f.lt[1]->ifd_media.ifm_speed);
	f.lt[1]->ifd_flags |= 0x1;
	agg_linkstate_ifd_change(f.lt[1]);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0x1u);
	KT_EXPECT_EQ(f.rlt->ifd_media.ifm_speed, 0u);
	KT_EXPECT_EQ(g->agg_hold_running, 0);
	// with a hold time the transition waits for the timer
	f.rlt->ifd_media.ifm_hold[0] = 60000;
	f.lt[1]->ifd_flags &= ~0xfu;
	agg_linkstate_ifd_change(f.lt[1]);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0x1u);
	KT_EXPECT_EQ(g->agg_hold_running, 1);
	agg_bundlestate_ifd_hold_timeout(f.rlt);
	KT_EXPECT_EQ(f.rlt->ifd_flags & 0x1u, 0u);
	KT_EXPECT_EQ(g->agg_hold_running, 0);
	KT_EXPECT_EQ(g->agg_hold_expired, 0);
}

// A member waits in its bundle's name node until the bundle unit takes
// it; the unit's going lets it wait again, its family's going frees the
// slot; a node that holds agg_max_links members takes no more.
KTEST(IfPfeRlt, MembersWaitInTheBundleNameTree)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	KT_EXPECT_EQ(f.member(f.lt[0], 1, "rlt0.0", 1), 0);
	struct ifl_t *m0 = ifl_find(f.lt[0], 1);
	struct agg_bnode *node = agg_get_bnode_from_name("rlt0.0");
	KT_ASSERT_TRUE(node != nullptr);
	const auto slot_of = [&](struct ifl_t *m) -> struct agg_blink * {
		for (struct agg_blink &l : node->bn_links)
			if (l.bl_ifl == m)
				return &l;
		return nullptr;
	};
	KT_ASSERT_TRUE(slot_of(m0) != nullptr);
	KT_EXPECT_EQ(slot_of(m0)->bl_attached, 0u);
	KT_ASSERT_TRUE(f.unit(f.rlt, 0, 1) != nullptr);
	struct ifl_t *bu = ifl_find(f.rlt, 0);
	KT_EXPECT_EQ(agg_num_child_links(bu), 1u);
	KT_EXPECT_EQ(slot_of(m0)->bl_attached, 1u);

	const uint32_t saved = agg_max_links;
	agg_max_links = 1;
	KT_EXPECT_EQ(f.member(f.lt[1], 1, "rlt0.0", 0), ENOSPC);
	agg_max_links = saved;
	KT_EXPECT_TRUE(ifl_find(f.lt[1], 1)->ifl_family == nullptr);
	KT_EXPECT_EQ(agg_num_child_links(bu), 1u);

	struct ifd_req r = f.dev(nullptr, f.rlt->ifd_index);
	struct ifl_req l = {};
	l.unit = 0;
	KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, &bu), 0);
	KT_ASSERT_TRUE(slot_of(m0) != nullptr);
	KT_EXPECT_EQ(slot_of(m0)->bl_attached, 0u);
	KT_EXPECT_EQ(f.unfamily(f.lt[0], 1, RLT_AF_CONT), 0);
	KT_EXPECT_TRUE(slot_of(m0) == nullptr);
}

// Refusals: bad device adds, a member record of another type or naming a
// bundle that is no redundant logical tunnel's, a container family on a
// bundle unit itself, and a bundle unit that still has a family.
KTEST(IfPfeRlt, RefusedRequestsChangeNothing)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr);
	KT_EXPECT_TRUE(f.add_rlt("rlt1", 29) == nullptr);
	KT_EXPECT_TRUE(f.add_rlt("rlt1", IFDP_RLT, 3) == nullptr);
	uint8_t wide[20] = { 20, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0, 0, 0x5e, 0, 0x53, 0x51, 0, 0 };
	KT_EXPECT_TRUE(f.add_rlt("rlt1", IFDP_RLT, 255, wide) == nullptr);   // past its name part plus 18
	uint8_t fam[18] = { 18, 2, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0, 0, 0x5e, 0, 0x53, 0x51 };
	KT_EXPECT_TRUE(f.add_rlt("rlt1", IFDP_RLT, 255, fam) == nullptr);
	KT_EXPECT_TRUE(ifd_find("rlt1", 4) == nullptr);

	KT_ASSERT_TRUE(f.unit(f.rlt, 0, 0) != nullptr);
	struct ifl_t *bu = ifl_find(f.rlt, 0);
	KT_EXPECT_EQ(f.member(f.lt[0], 1, "rlt0.0", 0, 161), EINVAL);
	KT_EXPECT_EQ(f.member(f.lt[0], 1, "lt-0/0/6.1", 0), EINVAL);
	KT_EXPECT_TRUE(ifl_find(f.lt[0], 1)->ifl_family == nullptr);
	KT_EXPECT_EQ(f.member(f.rlt, 0, "rlt0.0", 0), EINVAL);
	KT_EXPECT_EQ(agg_num_child_links(bu), 0u);

	// a member whose bundle unit is not there yet waits, and is no member
	KT_EXPECT_EQ(f.member(f.lt[0], 2, "rlt0.1", 0), 0);
	KT_EXPECT_EQ(agg_num_child_links(bu), 0u);
	KT_EXPECT_TRUE(f.unit(f.rlt, 1, 1) != nullptr);
	KT_EXPECT_EQ(agg_num_child_links(ifl_find(f.rlt, 1)), 1u);

	struct iff_req fr = {};
	fr.af = 2;
	struct iff_t *out = nullptr;
	KT_ASSERT_EQ(iff_request(IFR_ADD, bu->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &out), 0);
	struct ifd_req r = f.dev(nullptr, f.rlt->ifd_index);
	struct ifl_req l = {};
	l.unit = 0;
	struct ifl_t *u = bu;
	KT_EXPECT_NE(ifl_request(IFR_DELETE, &r, &l, &u), 0);
	KT_EXPECT_EQ(rlt_ifl_config(f.rlt, bu, IFR_DELETE, nullptr), 56);
	KT_EXPECT_TRUE(ifl_find(f.rlt, 0) == bu);
	KT_EXPECT_EQ(f.unfamily(f.rlt, 0, 2), 0);
}

// A member device with units in two bundles serves the one it is still in
// when it leaves the other: its weight is that bundle's.
KTEST(IfPfeRlt, AMemberDeviceInTwoBundlesKeepsTheOther)
{
	rlt_rig f;
	uint8_t addr2[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x52 };
	f.rlt2 = f.add_rlt("rlt1", IFDP_RLT, 255, addr2);
	KT_ASSERT_TRUE(f.rlt != nullptr && f.rlt2 != nullptr);
	KT_ASSERT_TRUE(f.unit(f.rlt, 0, 0) != nullptr && f.unit(f.rlt2, 0, 0) != nullptr);
	KT_EXPECT_EQ(f.member(f.lt[0], 1, "rlt0.0", 0), 0);
	KT_EXPECT_EQ(f.member(f.lt[0], 2, "rlt1.0", 0), 0);
	KT_EXPECT_TRUE(f.lt[0]->ifd_agg_parent == f.rlt2);
	KT_EXPECT_EQ(f.unfamily(f.lt[0], 2, RLT_AF_CONT), 0);
	KT_EXPECT_TRUE(f.lt[0]->ifd_agg_parent == f.rlt);
	KT_EXPECT_EQ(f.lp_item(1, 1), 0);
	KT_EXPECT_EQ(rlt_ifd_get_cifd_weight(f.lt[0]), RLT_WEIGHT_BACKUP);
	KT_EXPECT_EQ(f.unfamily(f.lt[0], 1, RLT_AF_CONT), 0);
	KT_EXPECT_TRUE(f.lt[0]->ifd_agg_parent == nullptr);
}

namespace {
uint32_t speed_changes;
}

// With no state change and the speed as it was, only the media that
// resend it tell the engines again.
KTEST(IfPfeRlt, UnchangedSpeedIsResentForSomeMedia)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	KT_ASSERT_TRUE(f.bundle_of_two(0) != nullptr);
	agg_bundlestate_ifd_change(f.rlt);
	KT_ASSERT_EQ(f.rlt->ifd_flags & 0x1u, 0u);
	const struct if_rts_ops saved = if_rts_hooks;
	if_rts_hooks.ifd_ifstate_change = [](struct ifd_t *, uint32_t mask, const struct ifd_alarm_info *) {
		if (mask == 4)
			speed_changes++;
	};
	const uint8_t type = f.rlt->ifd_media.ifm_type;
	struct { uint8_t media; uint32_t changes; } cases[] = { { 22, 1 }, { 8, 1 }, { 33, 1 }, { 46, 1 }, { 3, 0 } };
	for (const auto &c : cases) {
		speed_changes = 0;
		f.rlt->ifd_media.ifm_type = c.media;
		agg_bundlestate_ifd_change(f.rlt);
		KT_EXPECT_EQ(speed_changes, c.changes);
	}
	f.rlt->ifd_media.ifm_type = type;
	if_rts_hooks = saved;
}

// The bundle unit follows its member units against the device's
// thresholds, and not while the device's hold timer runs.
KTEST(IfPfeRlt, BundleUnitStateWaitsForTheHoldTimer)
{
	rlt_rig f;
	KT_ASSERT_TRUE(f.rlt != nullptr && f.lt[0] != nullptr && f.lt[1] != nullptr);
	struct ifl_t *bu = f.bundle_of_two(0);
	KT_ASSERT_TRUE(bu != nullptr);
	struct agg_gen_ifd *g = agg_gen_of(f.rlt);
	KT_ASSERT_TRUE(g != nullptr);
	g->min_links = 2;
	bu->ifl_flags &= ~0x1u;
	agg_bundlestate_ifl_change(nullptr, bu);
	KT_EXPECT_EQ(bu->ifl_flags & 0x1u, 0u);
	ifl_find(f.lt[0], 1)->ifl_flags |= 0x2;
	agg_bundlestate_ifl_change(nullptr, bu);
	KT_EXPECT_EQ(bu->ifl_flags & 0x1u, 0x1u);
	ifl_find(f.lt[0], 1)->ifl_flags &= ~0x2u;
	g->agg_hold_running = 1;
	agg_bundlestate_ifl_change(nullptr, bu);
	KT_EXPECT_EQ(bu->ifl_flags & 0x1u, 0x1u);
	g->agg_hold_running = 0;
	agg_bundlestate_ifl_change(nullptr, bu);
	KT_EXPECT_EQ(bu->ifl_flags & 0x1u, 0u);
	g->min_links = 0;
}
