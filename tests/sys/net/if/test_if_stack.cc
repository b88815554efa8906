// Interface stacks, stacked-unit counts, unit accounting and the
// predicates that classify devices and units.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

using namespace iftest;

namespace {

constexpr uint32_t STACK_OFF = sizeof(struct ifl_t);

struct ifl_t *stacked(uint32_t size)
{
	struct ifl_t *l = new_ifl(0);
	if (ifl_stack_init(l, STACK_OFF, size) != 0)
		return nullptr;
	return l;
}

} // namespace

// An area of 16 bytes holds exactly one empty entry.
KTEST(IfStack, SmallestArea)
{
	struct ifl_t *l = stacked(16);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_TRUE(ifl_is_stacked(l));
	KT_EXPECT_EQ(ifl_stack_add_entry(l, 5, 0), 0);
	KT_EXPECT_EQ(ifl_stack_add_entry(l, 5, 0), EEXIST);
	KT_EXPECT_EQ(ifl_stack_add_entry(l, 6, 0), EINVAL);
	KT_EXPECT_NE(ifl_get_stack_entry(l, 5), nullptr);
	KT_EXPECT_EQ(ifl_get_stack_entry(l, 6), nullptr);
	KT_EXPECT_EQ(ifl_stack_init(l, STACK_OFF, 7), EINVAL);
	KT_EXPECT_EQ(ifl_stack_init(nullptr, STACK_OFF, 16), EINVAL);
}

// Deleting the middle entry keeps the others, their data and the area size.
KTEST(IfStack, DeleteMiddleEntry)
{
	struct ifl_t *l = stacked(IFL_EXTRA);
	KT_ASSERT_TRUE(l != nullptr);
	uint32_t ids[] = { 1, 2, 3 };
	for (uint32_t id : ids) {
		KT_ASSERT_EQ(ifl_stack_add_entry(l, id, 4), 0);
		auto *d = static_cast<uint8_t *>(ifl_get_stack_entry(l, id));
		memset(d, (int)(0xa0 + id), 4);
	}
	const uint8_t *term = static_cast<uint8_t *>(ifl_get_stack_entry(l, IFL_STACK_ID_LAST_ENTRY));
	KT_ASSERT_TRUE(term != nullptr);
	KT_EXPECT_EQ(ifl_stack_delete_entry(l, 2), 0);
	KT_EXPECT_EQ(ifl_stack_delete_entry(l, 2), ENOENT);
	KT_EXPECT_EQ(ifl_get_stack_entry(l, 2), nullptr);
	auto *one = static_cast<uint8_t *>(ifl_get_stack_entry(l, 1));
	auto *three = static_cast<uint8_t *>(ifl_get_stack_entry(l, 3));
	KT_ASSERT_TRUE(one != nullptr && three != nullptr);
	KT_EXPECT_EQ(one[0], 0xa1);
	KT_EXPECT_EQ(three[3], 0xa3);
	KT_EXPECT_LT(one, three);
	// The area keeps its size: room for exactly what was freed.
	const uint8_t *t = static_cast<uint8_t *>(ifl_get_stack_entry(l, IFL_STACK_ID_LAST_ENTRY));
	uint16_t len;
	memcpy(&len, t - IFL_STACK_HDR, 2);
	KT_EXPECT_EQ(len, IFL_EXTRA);
	uint32_t left = IFL_EXTRA - 2 * (IFL_STACK_HDR + 4) - 2 * IFL_STACK_HDR;
	KT_EXPECT_EQ(ifl_stack_add_entry(l, 9, left + 1), EINVAL);
	KT_EXPECT_EQ(ifl_stack_add_entry(l, 9, left), 0);
}

KTEST_BOOT(IfStack, DeleteTerminatorPanics, { nullptr, {}, "attempting to delete IFL_STACK_ID_LAST_ENTRY" })
{
	struct ifl_t *l = stacked(16);
	ifl_stack_delete_entry(l, IFL_STACK_ID_LAST_ENTRY);
}

KTEST_BOOT(IfStack, OffsetInsideUnitPanics, { nullptr, {}, "Invalid value for offset" })
{
	ifl_stack_init(new_ifl(0), 4, 16);
}

// A corrupted chain (an entry of length 0) stops instead of looping.
KTEST_BOOT(IfStack, CorruptedChainPanics, { nullptr, {}, "ifl stack corrupted" })
{
	struct ifl_t *l = stacked(IFL_EXTRA);
	ifl_stack_add_entry(l, 1, 0);
	uint8_t *area = reinterpret_cast<uint8_t *>(l) + l->ifl_stack_off;
	area[0] = area[1] = 0;
	ifl_get_stack_entry(l, 7);
}

// The aggregate entry makes a unit an aggregate member; its byte 60 marks
// the unit targeted.
KTEST(IfStack, AggregateEntry)
{
	struct ifl_t *l = stacked(IFL_EXTRA + 0);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_FALSE(ifl_has_aggregate_bundle(l));
	KT_ASSERT_EQ(ifl_stack_add_entry(l, IFL_STACK_ID_AGGREGATE, IFL_STACK_AGG_TARGETED + 1), 0);
	KT_EXPECT_TRUE(ifl_has_aggregate_bundle(l));
	KT_EXPECT_TRUE(is_aggregate_ifl(l));
	KT_EXPECT_FALSE(ifl_is_targeted(l));
	static_cast<uint8_t *>(ifl_get_stack_entry(l, IFL_STACK_ID_AGGREGATE))[IFL_STACK_AGG_TARGETED] = 1;
	KT_EXPECT_TRUE(ifl_is_targeted(l));
}

// Units stacked on a unit are counted; the count goes at one.
KTEST(IfStack, StackedUnitCounts)
{
	struct ifl_t u = {};
	u.ifl_index = 4242;
	KT_EXPECT_EQ(ifl_get_uifl_count(&u), 0u);
	ifl_decrement_uifl_count(&u);    // no table: nothing
	ifl_increment_uifl_count(&u);
	ifl_increment_uifl_count(&u);
	KT_EXPECT_EQ(ifl_get_uifl_count(&u), 2u);
	ifl_decrement_uifl_count(&u);
	KT_EXPECT_EQ(ifl_get_uifl_count(&u), 1u);
	ifl_decrement_uifl_count(&u);
	KT_EXPECT_EQ(ifl_get_uifl_count(&u), 0u);
	ifl_decrement_uifl_count(&u);
	KT_EXPECT_EQ(ifl_get_uifl_count(&u), 0u);
}

// Walking down: a VLAN on an aggregate member on a physical unit.
KTEST(IfStack, WalkDown)
{
	struct ifd_t *ge = new_ifd("ge-0/0/0", 0, 0), *ae = new_ifd("ae0", 29, 255);
	KT_ASSERT_EQ(ifd_attach(ge), 0);
	KT_ASSERT_EQ(ifd_attach(ae), 0);
	struct ifl_t *phy = new_ifl(0), *agg = stacked(IFL_EXTRA), *vlan = stacked(IFL_EXTRA);
	agg->ifl_subunit = 1;
	vlan->ifl_subunit = 2;
	vlan->ifl_linktype = 13;
	KT_ASSERT_EQ(ifl_attach(ge, phy, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, agg, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(ae, vlan, IFL_PFE_ID_UNKNOWN, 0), 0);
	agg->ifl_under = phy->ifl_index;
	vlan->ifl_under = agg->ifl_index;
	KT_EXPECT_EQ(ifl_get_uifl(vlan), agg);
	KT_EXPECT_EQ(ifl_get_uifl(phy), phy);
	KT_EXPECT_EQ(ifl_get_phy_ifl(vlan), phy);
	KT_EXPECT_EQ(ifl_get_phy_ifd(vlan), ge);
	KT_EXPECT_EQ(ifl_get_uifd(vlan), ae);
	KT_EXPECT_EQ(ifl_get_l2ifl(vlan), vlan);
	KT_EXPECT_EQ(ifl_get_aeifl(vlan), vlan);    // on an aggregate device itself
	KT_EXPECT_TRUE(ifl_is_stacked_vlan(vlan));
	KT_EXPECT_TRUE(ifl_has_underlying_ifl(vlan));
	// A loop in the stack ends the walk, through the first unit or not.
	phy->ifl_encaps = 63;
	phy->ifl_under = vlan->ifl_index;
	KT_EXPECT_EQ(ifl_get_phy_ifl(vlan), phy);
	phy->ifl_under = agg->ifl_index;
	KT_EXPECT_NE(ifl_get_phy_ifl(vlan), nullptr);
}

// Accounting: categories follow the link type; up counts follow the flags
// of the unit and of its device; internal units count among the others.
KTEST(IfStack, Accounting)
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	uint32_t base[8];
	memcpy(base, global_ifl_acnt, sizeof(base));
	auto delta = [&](int i) { return global_ifl_acnt[i] - base[i]; };

	struct ifl_t *v = new_ifl(1, 13), *internal = new_ifl(IFL_INTERNAL_UNIT, 13);
	struct ifl_t *lt17 = new_ifl(2, 17);
	KT_ASSERT_EQ(ifl_attach(d, v, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(d, internal, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(d, lt17, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_VLANS), 1u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_VLANS + 1), 1u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_OTHERS), 1u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_LT17), 1u);

	// VLAN to untagged moves the unit and its up count.
	v->ifl_linktype = 3;
	ifl_change(v, 0);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_VLANS), 0u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_VLANS + 1), 0u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS), 1u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS + 1), 1u);
	// The internal unit never moves.
	internal->ifl_linktype = 3;
	ifl_change(internal, 0);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_OTHERS), 1u);

	// The device going down takes every unit's up count with it.
	d->ifd_flags |= 0x1;
	ifd_change(d, 0x2);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS + 1), 0u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_OTHERS + 1), 0u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS), 1u);
	d->ifd_flags &= ~0x1u;
	ifd_change(d, 0x2);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS + 1), 1u);

	ifl_detach(v, IFL_PFE_ID_UNKNOWN, 0);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS), 0u);
	KT_EXPECT_EQ(delta(2 * IFL_ACNT_UNTAGS + 1), 0u);
	KT_EXPECT_EQ(v->ifl_acnt_flags, 0);
}

// A device on a PIC counts its units there; link type 17 stays global.
KTEST(IfStack, AccountingPerPic)
{
	struct pic *p = pic_alloc(1, 0, sizeof(struct pic));
	KT_ASSERT_TRUE(p != nullptr);
	struct ifd_t *d = new_ifd("ge-1/0/0", 0, 1);
	ifd_attach_to_pic(p, d);
	KT_ASSERT_EQ(ifd_attach(d), 0);
	uint32_t g17 = global_ifl_acnt[2 * IFL_ACNT_LT17];
	struct ifl_t *v = new_ifl(1, 13), *o = new_ifl(2, 0), *l = new_ifl(3, 17);
	v->ifl_flags = 0x1;    // down
	struct ifl_t *units[] = { v, o, l };
	for (struct ifl_t *u : units)
		KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(p->pic_ifl_acnt[0], 1u);
	KT_EXPECT_EQ(p->pic_ifl_acnt[1], 0u);
	KT_EXPECT_EQ(p->pic_ifl_acnt[4], 1u);
	KT_EXPECT_EQ(p->pic_ifl_acnt[5], 1u);
	KT_EXPECT_EQ(global_ifl_acnt[2 * IFL_ACNT_LT17], g17 + 1);
	v->ifl_flags = 0;
	ifl_change(v, 0x1);
	KT_EXPECT_EQ(p->pic_ifl_acnt[1], 1u);
}

// Ethernet unit changes tell each family that asks, and track the up bit.
KTEST(IfStack, EtherUnitChange)
{
	static int told;
	static struct iff_procs_t procs;
	procs.slot[IFF_PROC_IFLCHANGE] = [](struct iff_t *, void *, uint32_t) { told++; return 0; };
	struct ifd_t *d = new_ifd("ge-0/0/0");
	d->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct iff_t *f = new_iff(2), *g = new_iff(28);
	f->iff_procs = &procs;
	KT_ASSERT_EQ(iff_attach(u, f), 0);
	KT_ASSERT_EQ(iff_attach(u, g), 0);
	u->ifl_flags |= 0x2;
	ifl_change(u, 0x1);
	KT_EXPECT_EQ(told, 1);
	KT_EXPECT_FALSE(u->ifl_kflags & IFL_KF_ETHER_UP);
	u->ifl_flags &= ~0x2u;
	ifl_change(u, 0x1);
	KT_EXPECT_EQ(told, 2);
	KT_EXPECT_TRUE(u->ifl_kflags & IFL_KF_ETHER_UP);
	ifl_change(u, 0x1);    // no transition: not told again
	KT_EXPECT_EQ(told, 2);
}

// Predicates by port type, as their tables say.
KTEST(IfStack, PortTypePredicates)
{
	struct row {
		uint16_t port;
		bool aggregate, container, storm, spans, demux, pseudo, rtg;
	} rows[] = {
		{ 29, true, true, true, true, false, false, false },
		{ 79, true, false, false, false, false, false, false },
		{ 30, false, false, false, false, false, false, false },
		{ 37, false, false, false, true, false, false, false },
		{ 67, false, false, true, false, false, true, false },
		{ 107, false, false, false, false, true, false, false },
		{ 184, false, false, false, false, false, false, true },
		{ 187, true, true, false, true, false, false, false },
		{ 1, false, false, true, false, false, false, false },
	};
	// Bundles use aggregate next hops by default: no unit without a
	// device is a container unit then.
	KT_EXPECT_EQ(use_agg_nh, 1);
	struct ifl_t *bare = new_ifl(0);
	KT_EXPECT_FALSE(is_container_ifl(bare));
	// The rows are the container mode's.
	use_agg_nh = 0;
	KT_EXPECT_TRUE(is_container_ifl(bare));
	for (const row &r : rows) {
		struct ifd_t *d = new_ifd("x0", r.port, 0);
		struct ifl_t *u = new_ifl(0);
		u->ifl_dev = d;
		KT_EXPECT_EQ(is_aggregate_ifd(d), r.aggregate);
		KT_EXPECT_EQ(is_container_ifd(d), r.container);
		KT_EXPECT_EQ(ifl_supports_storm_control(u), r.storm);
		KT_EXPECT_EQ(ifl_can_span_fes(u), r.spans);
		KT_EXPECT_EQ(ifl_is_demux(u), r.demux);
		KT_EXPECT_EQ(is_pseudo_ifl(u), r.pseudo);
		KT_EXPECT_EQ(ifl_is_rtg(u), r.rtg);
	}
	use_agg_nh = 1;
	struct ifd_t *ae = new_ifd("ae0", 29, 0);
	KT_EXPECT_FALSE(is_container_ifd(ae));
	KT_EXPECT_FALSE(iff_af_is_container_link(45));
	use_agg_nh = 0;
	KT_EXPECT_TRUE(iff_af_is_container_link(45));
	KT_EXPECT_TRUE(iff_af_is_container_link(59));
	KT_EXPECT_FALSE(iff_af_is_container_link(2));
	KT_EXPECT_FALSE(is_aggregate_ifd(nullptr));
	KT_EXPECT_FALSE(ifl_supports_storm_control(nullptr));
	use_agg_nh = 1;
}

// Predicates by name, link type, card id and the rest.
KTEST(IfStack, OtherPredicates)
{
	KT_EXPECT_EQ(ifd_get_scope_from_name("fxp0"), IF_SCOPE_PRIVATE);
	KT_EXPECT_EQ(ifd_get_scope_from_name("em1"), IF_SCOPE_PRIVATE);
	KT_EXPECT_EQ(ifd_get_scope_from_name("ge-0/0/0"), IF_SCOPE_PUBLIC);
	struct ifd_t *d = new_ifd("pime0");
	struct ifl_t *u = new_ifl(0);
	u->ifl_dev = d;
	uint8_t untagged[] = { 3, 23, 28, 32 };
	for (uint8_t lt : untagged) {
		u->ifl_linktype = lt;
		KT_EXPECT_TRUE(ifl_is_ether_vlan_untagged(u));
		KT_EXPECT_FALSE(ifl_is_ether_vlan(u));
	}
	struct iff_t f = {};
	f.iff_ifl = u;
	KT_EXPECT_TRUE(is_pime_interface(&f));
	d->ifd_media.ifm_kind = 255;
	KT_EXPECT_TRUE(is_ether_ifd_from_iff(&f));
	d->ifd_media.ifm_card_id = 2683;
	KT_EXPECT_TRUE(ifd_is_cvzm_vosa_tdm(d));
	d->ifd_media.ifm_porttype = 13;
	d->ifd_media.ifm_link = 90;
	u->ifl_encaps = 39;
	KT_EXPECT_TRUE(ifl_is_ps_transport(u));
	KT_EXPECT_FALSE(ifl_is_ps_service(u));
	d->ifd_unidir = 2;
	KT_EXPECT_TRUE(ifd_is_unidirectional_tx(d));
	KT_EXPECT_FALSE(ifd_is_unidirectional_rx(d));
	KT_EXPECT_EQ(ifd_canset_flags_get(d), 0xe688af06u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(ifd_canset_flags_get(d), 0xe68baf0fu);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	// A shared device set from another stack member, unless this one owns it.
	static struct sul_ifd_info shared_info;
	shared_info.owner_flags = 0;
	d->ifd_shared = &shared_info;
	KT_EXPECT_EQ(ifd_canset_flags_get(d), 0xe68baf0fu);
	shared_info.owner_flags = SUL_IFD_OWNER;
	KT_EXPECT_EQ(ifd_canset_flags_get(d), 0xe688af06u);
	d->ifd_shared = nullptr;
	KT_EXPECT_TRUE(is_802_filter_attached_to_ifd(d));
	d->ifd_kflags |= IFD_KF_802_PER_IFL;
	KT_EXPECT_FALSE(is_802_filter_attached_to_ifd(d));
	netsvc_enable = 2;
	KT_EXPECT_TRUE(netsvc_enhanced_ip());
	KT_EXPECT_EQ(get_container_ifl_af(nullptr), 59);
	d->ifd_media.ifm_porttype = 153;
	KT_EXPECT_EQ(get_container_ifl_af(u), 72);
}

// The untagged parent of a device: its first unit unless that is a VLAN,
// then unit 0x7fff, and only with the family asked for.
KTEST(IfStack, UntaggedParent)
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *vlan = new_ifl(1, 13), *native = new_ifl(0x7fff);
	KT_ASSERT_EQ(ifl_attach(d, vlan, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_ASSERT_EQ(ifl_attach(d, native, IFL_PFE_ID_UNKNOWN, 0), 0);
	KT_EXPECT_EQ(ifd_get_untagged_parent_ifl(d->ifd_index, 2), nullptr);
	KT_ASSERT_EQ(iff_attach(native, new_iff(2)), 0);
	KT_EXPECT_EQ(ifd_get_untagged_parent_ifl(d->ifd_index, 2), native);
	KT_EXPECT_EQ(ifd_get_untagged_parent_ifl(d->ifd_index, 0), nullptr);
	KT_EXPECT_TRUE(is_mt_interface(native->ifl_index) == false);
}

// The unit named in a packet's tag.
KTEST(IfStack, StackUnitInPacket)
{
	struct ifd_t *d = new_ifd("ge-0/0/0");
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, IFL_PFE_ID_UNKNOWN, 0), 0);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(ifl_get_stackifl_from_mbuf(m), nullptr);
	KT_ASSERT_EQ(ifl_store_stackifl_in_mbuf(m, 12345), 0);
	KT_EXPECT_EQ(ifl_get_stackifl_from_mbuf(m), nullptr);
	KT_ASSERT_EQ(ifl_store_stackifl_in_mbuf(m, u->ifl_index), 0);   // the same tag, reused
	KT_EXPECT_EQ(ifl_get_stackifl_from_mbuf(m), u);
	uint32_t bytes = 1, count = 1;
	m->m_len = 10;
	ifget_pkt_counts_from_mbuf(m, &bytes, &count);
	KT_EXPECT_EQ(bytes, 10u);
	KT_EXPECT_EQ(count, 1u);
	m_freem(m);
}
