// A VPLS instance's table: its permanent discard, reject and receive next
// hops, the default route through the one the request names, and the
// instance's learning limit; a default-route type that is neither discard
// nor reject is refused and leaves no table.
#include <initializer_list>
#include <utility>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/sys/endian.h"
#include "sys/sys/mutex.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/netbridge/vpls_token.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/rtbmsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "tests/sys/netbridge/kt_bd_tokens.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"


using namespace ifmsgtest;

namespace {

int add_table(uint16_t id, uint8_t nh_type, uint8_t rt_flags = 0, uint32_t options = 0)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = id;
	r.type = 12;
	static char name[16];
	snprintf(name, sizeof(name), "vpls-%u", id);
	r.name = name;
	r.namelen = (uint32_t)strlen(name) + 1;
	r.options_present = 1;
	r.options = options;
	r.def_rt_nh_type = nh_type;
	r.def_rt_flags = rt_flags;
	struct rtb *t = nullptr;
	return rt_table_request(IF_OP_ADD, &r, &t, nullptr);
}

struct rtentry *default_route(struct rtb *rtb)
{
	return rtb != nullptr && rtb->rtb_tree != nullptr ? rn_head(rtb->rtb_tree) : nullptr;
}

// Unit 0 of an Ethernet port, in a fresh world with trunk instance id; null
// when it cannot be had.
struct ifl_t *vpls_port(uint16_t id, const char *instance, const char *port)
{
	setup();
	if (vpls_trunk_table_add(id, instance) != 0)
		return nullptr;
	struct ifd_t *d = iftest::new_ifd(port);
	d->ifd_media.ifm_type = 3;
	d->ifd_iffinfo = ether_iffinfo;
	struct ifl_t *u = iftest::new_ifl(0);
	return ifd_attach(d) == 0 && ifl_attach(d, u, 0, 0) == 0 ? u : nullptr;
}

} // namespace

KTEST(VplsTable, PermanentNextHopsDefaultRouteAndLimit)
{
	setup();
	KT_ASSERT_EQ(add_table(5, 0, 0x1), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 5);
	KT_ASSERT_TRUE(rtb != nullptr);
	const struct {
		int slot;
		uint8_t type;
	} perms[] = { { 3, 0 }, { 5, 1 }, { 6, 8 } };   // discard, reject, receive
	for (const auto &p : perms) {
		struct rnh_t *nh = *rtb_perm_nh_slot(rtb, p.slot);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, p.type);
		KT_EXPECT_EQ(nh->rnh_rtb_index, 5u);
	}
	struct rtentry *def = default_route(rtb);
	KT_ASSERT_TRUE(def != nullptr);
	KT_EXPECT_EQ(def->rt_type, RTT_PERM);
	KT_EXPECT_EQ(def->rt_flags & 0x21u, 0x21u);   // the request's flags and the instance's own
	KT_EXPECT_TRUE(def->rt_nh == *rtb_perm_nh_slot(rtb, 3));
	KT_ASSERT_TRUE(vpls_rtb_aux_of(rtb) != nullptr);
	KT_EXPECT_EQ(vpls_rtb_aux_of(rtb)->vpls_rtb_aux_max_learnt, 5000);

	// a reject default route; a type of neither kind leaves nothing
	KT_ASSERT_EQ(add_table(6, 1), 0);
	struct rtb *six = rt_table_get(AF_VPLS, 6);
	KT_ASSERT_TRUE(six != nullptr && default_route(six) != nullptr);
	KT_EXPECT_TRUE(default_route(six)->rt_nh == *rtb_perm_nh_slot(six, 5));
	KT_EXPECT_EQ(add_table(7, 8), EINVAL);
	KT_EXPECT_TRUE(rt_table_get(AF_VPLS, 7) == nullptr);
}

namespace {

int table_op(int op, uint16_t id)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = id;
	struct rtb *t = nullptr;
	return rt_table_request(op, &r, &t, nullptr);
}

struct rtentry *mac_route(struct rtb *t, uint8_t last, uint8_t type)
{
	const uint8_t key[6] = { 0x02, 0, 0x5e, 0, 0x53, last };
	return rt_add(t, 48, key, 0, type, 0, 0, t->rtb_discard_nh, nullptr);
}

} // namespace

// Op 7 deletes the instance's learnt MACs (not its static ones). A table
// with routes besides its default one is marked deleted (its aux record
// gone at once) and goes with its last route.
KTEST(VplsTable, DeleteWaitsForTheLastRouteAndOpSevenTakesLearntMacs)
{
	setup();
	KT_ASSERT_EQ(add_table(9, 0), 0);
	struct rtb *t = rt_table_get(AF_VPLS, 9);
	KT_ASSERT_TRUE(mac_route(t, 1, RTT_USER) != nullptr);
	struct rtentry *st = mac_route(t, 2, RTT_VPLS_STATIC);
	KT_ASSERT_TRUE(st != nullptr);
	KT_EXPECT_EQ(t->rtb_routes, 3u);
	KT_EXPECT_EQ(table_op(7, 9), 0);
	KT_EXPECT_EQ(t->rtb_routes, 2u);
	KT_EXPECT_EQ(table_op(IF_OP_DELETE, 9), EBUSY);
	KT_ASSERT_TRUE(rt_table_get(AF_VPLS, 9) == t);
	KT_EXPECT_TRUE((t->rtb_flags & RTBF_DELETED) != 0);
	KT_EXPECT_TRUE(get_vpls_rtb_aux(9) == nullptr);
	KT_EXPECT_EQ(table_op(7, 9), ENOENT);
	KT_EXPECT_EQ(table_op(IF_OP_DELETE, 9), ENOENT);
	rt_delete(t, st);
	KT_EXPECT_TRUE(rt_table_get(AF_VPLS, 9) == nullptr);
	// the id is free again
	KT_EXPECT_EQ(add_table(9, 0), 0);
	KT_EXPECT_EQ(table_op(IF_OP_DELETE, 9), 0);
	KT_EXPECT_TRUE(rt_table_get(AF_VPLS, 9) == nullptr);
}

// The instance's local family (unit "id" of the local device) asks the
// instance for its next hops: the permanent discard and reject ones, and
// the table next hop, which the add made on that family.
KTEST(VplsTable, LocalFamilyAndTableNextHop)
{
	setup();
	KT_ASSERT_EQ(add_table(5, 0), 0);
	KT_ASSERT_EQ(add_table(6, 1), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 5);
	struct ifl_t *l = ifl_local_find(5);
	KT_ASSERT_TRUE(rtb != nullptr && l != nullptr);
	struct iff_t *local = iff_find(l, AF_VPLS);
	KT_ASSERT_TRUE(local != nullptr && local->iff_procs != nullptr);
	struct rnh_t *tnh = rtb->rtb_table_nh;
	KT_ASSERT_TRUE(tnh != nullptr);
	KT_EXPECT_EQ(tnh->rnh_type, RNH_TABLE);
	KT_EXPECT_TRUE(tnh->rnh_iff == local);
	KT_EXPECT_TRUE(rnh_table_target(tnh) == rtb);
	iff_proc_t req = local->iff_procs->slot[IFFP_NHREQUEST];
	KT_ASSERT_TRUE(req != nullptr && local->iff_procs->slot[IFFP_NHFREE] != nullptr);
	const struct {
		uint8_t type;
		int error;
		struct rnh_t *nh;
	} cases[] = { { 0, 0, *rtb_perm_nh_slot(rtb, 3) }, { 1, 0, *rtb_perm_nh_slot(rtb, 5) },
		{ RNH_TABLE, 0, tnh }, { RNH_UNICAST, EOPNOTSUPP, nullptr }, { 8, EOPNOTSUPP, nullptr } };
	for (const auto &c : cases) {
		struct rnh_t *out = reinterpret_cast<struct rnh_t *>(1);
		struct rt_iff_nhreq_args a = {};
		a.rtb = rtb;
		a.type = c.type;
		a.out = &out;
		KT_EXPECT_EQ(req(local, &a, 0), c.error);
		KT_EXPECT_TRUE(out == c.nh);
	}
	// another instance's table next hop is its own, on its own local family
	struct rtb *six = rt_table_get(AF_VPLS, 6);
	KT_ASSERT_TRUE(six != nullptr && six->rtb_table_nh != nullptr);
	KT_EXPECT_TRUE(six->rtb_table_nh != tnh);
	KT_EXPECT_TRUE(six->rtb_table_nh->rnh_iff == iff_find(ifl_local_find(6), AF_VPLS));
	// the instance's routes take the table next hop by kind and table id
	struct rnh_t *out = nullptr;
	KT_EXPECT_EQ(rtb->rtb_procs->getnh(rtb, RNH_TABLE, 0, 6, &out), 0);
	KT_EXPECT_TRUE(out == six->rtb_table_nh);
	KT_EXPECT_EQ(rtb->rtb_procs->getnh(rtb, RNH_TABLE, 0, 77, &out), ENOENT);
	KT_EXPECT_TRUE(out == nullptr);
}

// The instance's flags come from its table's options when it is made:
// 0x1 leaves it without a default bridge domain, 0x20 flags its all-CE
// mesh group, 0x800 is kept as flag 0x20.
KTEST(VplsTable, FlagsFromTheTableOptionsAtCreation)
{
	setup();
	mtx_lock(&Giant);
	const struct {
		uint16_t id;
		uint32_t options, flags;
	} cases[] = { { 21, 0, 0 }, { 22, 0x1, 0x2 }, { 23, 0x20, 0x4 }, { 24, 0x800, 0x20 }, { 25, 0x821, 0x26 } };
	for (const auto &c : cases) {
		KT_ASSERT_EQ(add_table(c.id, 0, 0, c.options), 0);
		struct rtb *rtb = rt_table_get(AF_VPLS, c.id);
		struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
		KT_ASSERT_TRUE(a != nullptr);
		KT_EXPECT_EQ(a->rtb_vpls_flags & 0x26u, c.flags);
		KT_EXPECT_EQ(a->rtb_vpls_default_bd == VPLS_BD_NONE, (c.flags & 0x2) != 0);
		struct mesh_group *all_ces = mesh_group_lookup(rtb, 1);
		KT_ASSERT_TRUE(all_ces != nullptr);
		KT_EXPECT_EQ(all_ces->mg_flags, (c.flags & 0x4) ? 1u : 0u);
	}
	mtx_unlock(&Giant);
}

namespace {

// An instance's own bridge domain and the one binding of its access
// families: made with the instance (not for one with table flag 0x1), the
// family's binding implicit, unreported and refusing an explicit one; its
// index reported as the table's attribute 11; the family's delete takes the
// binding, the instance's delete the bridge domain and its index.
KTEST(VplsTable, DefaultBridgeDomainAndImplicitBindings)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(9, 0), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 9);
	KT_ASSERT_TRUE(rtb != nullptr && vpls_rtb_aux_of(rtb) != nullptr);
	const uint16_t index = vpls_rtb_aux_of(rtb)->rtb_vpls_default_bd;
	KT_ASSERT_NE(index, VPLS_BD_NONE);
	struct bridge_domain *bd = bd_lookup_index(index);
	KT_ASSERT_TRUE(bd != nullptr);
	KT_EXPECT_EQ(strcmp(bd->bd_name, "VPLS_DEFAULT_BRIDGE_DOMAIN+9"), 0);
	KT_EXPECT_EQ(bd->bd_private, 1u);
	KT_EXPECT_TRUE(bd->bd_ifstate == nullptr);
	KT_EXPECT_EQ(bd->bd_vxlan_vni, 0xffffffu);
	// attribute 11 names it
	const int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
	KT_ASSERT_TRUE(n >= 1);
	uint8_t attrs[32 * RTB_TLV_SIZE] = {};
	KT_ASSERT_TRUE(n <= 32);
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(255, rtb, attrs, n), n);
	// the index, then the domain's VXLAN settings (attribute 25) last
	KT_ASSERT_TRUE(n >= 2);
	KT_EXPECT_EQ(le32dec(attrs + (size_t)(n - 2) * RTB_TLV_SIZE), 11u);
	KT_EXPECT_EQ(le16dec(attrs + (size_t)(n - 2) * RTB_TLV_SIZE + 4), index);
	KT_EXPECT_EQ(le32dec(attrs + (size_t)(n - 1) * RTB_TLV_SIZE), 25u);

	// an access family: its one binding, implicit, to that bridge domain
	struct ifd_t *d = iftest::new_ifd("ge-0/0/9", 0);
	d->ifd_media.ifm_type = 3;
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *u = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, u, 0, 0), 0);
	const uint32_t implicit_before = ifbd_kern_stats.implicit_n;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(u, 9, &f), 0);
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(a->viff_has_default_bd);
	KT_EXPECT_EQ(a->viff_def_bd_index, index);
	ifbd_t *b = a->viff_ifbd;
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_EQ(b->ifbd_key.kind, IFBD_KIND_IF);
	KT_EXPECT_TRUE(b->ifbd_bd == bd);
	KT_EXPECT_NE(b->ifbd_kflags & IFBD_KF_IMPLICIT, 0u);
	KT_EXPECT_EQ(b->ifbd_vlan_id, 4095);
	KT_EXPECT_TRUE(b->ifbd_ifstate == nullptr);
	KT_EXPECT_EQ(ifbd_kern_stats.implicit_n, implicit_before + 1);
	// a daemon's binding of an access family is refused
	struct ifbdparms p;
	ifbdparms_set_default_values(&p, sizeof(p));
	ifbd_default_key_create(&p.ifbdp_key, u->ifl_index, index);
	ifbd_t *other = nullptr;
	KT_EXPECT_NE(vpls_ifbd_config(a, RTM_ADD, &p, &other), 0);
	KT_EXPECT_TRUE(a->viff_ifbd == b);

	// the family's delete takes the binding; the instance's the bridge domain
	struct iff_t *gone = nullptr;
	KT_ASSERT_EQ(vpls_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_EQ(ifbd_kern_stats.implicit_n, implicit_before);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 9;
	KT_EXPECT_EQ(rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(bd_lookup_index(index) == nullptr);
	// the index is free again: the next instance's bridge domain takes it
	KT_ASSERT_EQ(add_table(10, 0), 0);
	KT_EXPECT_EQ(vpls_rtb_aux_of(rt_table_get(AF_VPLS, 10))->rtb_vpls_default_bd, index);
	mtx_unlock(&Giant);
}

// The instance's attributes: applied and read back in the table's
// attribute list; the sequence adds on the master and is replaced on a
// replica, the learning flags bump it once per change; a lower learning
// limit ages the excess out on the master.
KTEST(VplsTable, InstanceAttributes)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(11, 0), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 11);
	struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->rtb_vpls_pbbn_id, 255);
	KT_EXPECT_EQ(a->rtb_vpls_vtag[0], 4095);
	auto item = [](uint8_t *e, uint32_t sel, uint32_t v, int width) {
		memset(e, 0, RTB_TLV_SIZE);
		le32enc(e, sel);
		if (width == 1)
			e[4] = (uint8_t)v;
		else if (width == 2)
			le16enc(e + 4, (uint16_t)v);
		else
			le32enc(e + 4, v);
	};
	struct {
		uint32_t sel, v;
		int width;
	} set[] = { { 3, 600, 4 }, { 4, 3, 2 }, { 5, 1, 1 }, { 6, 1, 1 }, { 7, 1, 1 }, { 8, 1, 1 }, { 12, 1, 1 },
		{ 15, 9, 1 }, { 16, 0x12345, 4 }, { 17, 1, 1 }, { 19, 77, 4 }, { 24, 5, 1 }, { 10, 1, 2 }, { 99, 1, 4 } };
	constexpr int N = sizeof(set) / sizeof(set[0]);
	uint8_t in[N * RTB_TLV_SIZE];
	for (int i = 0; i < N; i++)
		item(in + (size_t)i * RTB_TLV_SIZE, set[i].sel, set[i].v, set[i].width);
	// 10 is the route-table layer's hash seed; 99 is nobody's
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(1, rtb, in, N), N - 1);
	KT_EXPECT_EQ(a->vpls_rtb_aux_seq, 3 + 1 + 1);   // added, then once each for 6 and 7
	KT_EXPECT_EQ(rtb->rtb_options & 0x43c0u, 0x43c0u);
	KT_EXPECT_EQ(a->rtb_vpls_flags & RTB_VPLS_EVPN_BITS, 5u << 7);
	// set again: the flags do not bump the sequence, 4 adds once more
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(1, rtb, in, N), N - 1);
	KT_EXPECT_EQ(a->vpls_rtb_aux_seq, 5 + 3);
	const int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
	uint8_t out[40 * RTB_TLV_SIZE] = {};
	KT_ASSERT_TRUE(n > 0 && n <= 40);
	KT_ASSERT_EQ(rtb->rtb_procs->tlv_info(255, rtb, out, n), n);
	auto get = [&](uint32_t sel) -> const uint8_t * {
		for (int i = 0; i < n; i++)
			if (le32dec(out + (size_t)i * RTB_TLV_SIZE) == sel)
				return out + (size_t)i * RTB_TLV_SIZE + 4;
		return nullptr;
	};
	KT_ASSERT_TRUE(get(1) && get(3) && get(4) && get(7) && get(15) && get(16) && get(19) && get(24));
	KT_EXPECT_EQ(le32dec(get(1)), 5000u);
	KT_EXPECT_EQ(le32dec(get(3)), 600u);
	KT_EXPECT_EQ(le16dec(get(4)), 8);
	KT_EXPECT_EQ(get(7)[0], 1);
	KT_EXPECT_EQ(get(15)[0], 9);
	KT_EXPECT_EQ(le32dec(get(16)), 0x12345u);
	KT_EXPECT_EQ(le32dec(get(19)), 77u);
	KT_EXPECT_EQ(get(24)[0], 5);
	KT_EXPECT_TRUE(get(17) == nullptr);
	KT_EXPECT_TRUE(get(10) != nullptr);
	// clearing the flags clears the table's bits
	for (int i = 0; i < N; i++)
		if (set[i].width == 1)
			in[(size_t)i * RTB_TLV_SIZE + 4] = 0;
	rtb->rtb_procs->tlv_info(1, rtb, in, N);
	KT_EXPECT_EQ(rtb->rtb_options & 0x43c0u, 0u);
	// on a replica the sequence is the master's
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	uint8_t seq[RTB_TLV_SIZE];
	item(seq, 4, 42, 2);
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(1, rtb, seq, 1), 1);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(a->vpls_rtb_aux_seq, 42);
	mtx_unlock(&Giant);
}

// The instance's default bridge domain follows the attributes a daemon
// sets: its hold time, limit, limit-reached state and learning flags, both
// ways.
KTEST(VplsTable, DefaultBridgeDomainFollowsTheInstanceAttributes)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(14, 0), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 14);
	struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	KT_ASSERT_TRUE(a != nullptr && a->rtb_vpls_default_bd != VPLS_BD_NONE);
	struct bridge_domain *bd = bd_lookup_index(a->rtb_vpls_default_bd);
	KT_ASSERT_TRUE(bd != nullptr && bd->bd_private);
	auto apply = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> items) {
		uint8_t in[8 * RTB_TLV_SIZE] = {};
		int n = 0;
		for (auto [sel, v] : items) {
			uint8_t *e = in + (size_t)n++ * RTB_TLV_SIZE;
			le32enc(e, sel);
			if (sel == 1 || sel == 3)
				le32enc(e + 4, v);
			else
				e[4] = (uint8_t)v;
		}
		return rtb->rtb_procs->tlv_info(1, rtb, in, n);
	};
	KT_EXPECT_EQ(apply({ { 1, 70 }, { 3, 600 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 1 } }), 6);
	KT_EXPECT_EQ(bd->bd_route_hold_time, 600u);
	KT_EXPECT_EQ(bd->bd_max_l2addr, (uint32_t)a->vpls_rtb_aux_max_learnt);
	KT_EXPECT_EQ(bd->bd_state & BD_STATE_MAC_LIMIT, BD_STATE_MAC_LIMIT);
	KT_EXPECT_EQ(bd->bd_cfg_flags & (BD_CFG_LEARNING | BD_CFG_MAC_STATS | BD_CFG_DROP_AT_LIMIT),
	    BD_CFG_MAC_STATS | BD_CFG_DROP_AT_LIMIT);
	KT_EXPECT_EQ(apply({ { 5, 0 }, { 6, 0 }, { 7, 0 }, { 8, 0 } }), 4);
	KT_EXPECT_EQ(bd->bd_state & BD_STATE_MAC_LIMIT, 0);
	KT_EXPECT_EQ(bd->bd_cfg_flags & (BD_CFG_LEARNING | BD_CFG_MAC_STATS | BD_CFG_DROP_AT_LIMIT), BD_CFG_LEARNING);
	mtx_unlock(&Giant);
}

// A PBB instance's peer: naming it references the peer table at once, so
// the peer's delete waits; naming another peer (or none) gives the
// reference back once the change is read, and the deleted peer then goes.
KTEST(VplsTable, PbbPeerReferences)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(12, 0), 0);
	KT_ASSERT_EQ(add_table(13, 0), 0);
	KT_ASSERT_EQ(add_table(14, 0), 0);
	struct rtb *pbb = rt_table_get(AF_VPLS, 12);
	KT_EXPECT_EQ(vpls_rtb_aux_of(pbb)->rtb_vpls_pbb_peer, -1);
	auto peer = [&](uint16_t id) {
		uint8_t e[RTB_TLV_SIZE] = {};
		le32enc(e, 14);
		le16enc(e + 4, id);
		return pbb->rtb_procs->tlv_info(1, pbb, e, 1);
	};
	const uint32_t refs13 = rt_table_get(AF_VPLS, 13)->rtb_refcnt;
	KT_EXPECT_EQ(peer(13), 1);
	KT_EXPECT_EQ(rt_table_get(AF_VPLS, 13)->rtb_refcnt, refs13 + 1);
	KT_EXPECT_EQ(peer(13), 1);   // the same peer again: no second reference
	KT_EXPECT_EQ(rt_table_get(AF_VPLS, 13)->rtb_refcnt, refs13 + 1);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 13;
	(void)rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
	KT_ASSERT_TRUE(rt_table_get(AF_VPLS, 13) != nullptr);
	// the read back reports the peer
	uint8_t out[40 * RTB_TLV_SIZE] = {};
	const int n = pbb->rtb_procs->tlv_info(255, pbb, out, 40);
	bool seen = false;
	for (int i = 0; i < n; i++)
		if (le32dec(out + (size_t)i * RTB_TLV_SIZE) == 14)
			seen = le16dec(out + (size_t)i * RTB_TLV_SIZE + 4) == 13;
	KT_EXPECT_TRUE(seen);
	// the next peer is referenced at once; the deleted one goes with its
	// last reference
	const uint32_t refs14 = rt_table_get(AF_VPLS, 14)->rtb_refcnt;
	KT_EXPECT_EQ(peer(14), 1);
	KT_EXPECT_EQ(rt_table_get(AF_VPLS, 14)->rtb_refcnt, refs14 + 1);
	KT_EXPECT_TRUE(rt_table_get(AF_VPLS, 13) == nullptr);
	// the PBB instance's own delete gives its peer's reference back
	r.id = 12;
	(void)rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
	KT_EXPECT_EQ(rt_table_get(AF_VPLS, 14)->rtb_refcnt, refs14);
	mtx_unlock(&Giant);
}

// A virtual-node instance keeps the shared VLAN and layer-2 domain ids in
// its default bridge domain and reports them; another instance takes none.
KTEST(VplsTable, SharedIdsOfAVirtualNodeInstance)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(16, 0), 0);
	struct rt_table_req q;
	memset(&q, 0, sizeof(q));
	q.af = AF_VPLS;
	q.id = 15;
	q.type = 12;
	q.name = "vpls-vn";
	q.namelen = 8;
	q.options_present = 1;
	q.flags = RTBRQ_VNODE;
	struct rtb *made = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &q, &made, nullptr), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 15);
	KT_ASSERT_TRUE(rtb != nullptr && (rtb->rtb_flags & RTBF_VNODE));
	struct bridge_domain *bd = bd_lookup_index(vpls_rtb_aux_of(rtb)->rtb_vpls_default_bd);
	KT_ASSERT_TRUE(bd != nullptr);
	uint8_t in[2 * RTB_TLV_SIZE] = {};
	le32enc(in, 21);
	le16enc(in + 4, 300);
	le32enc(in + RTB_TLV_SIZE, 22);
	le16enc(in + RTB_TLV_SIZE + 4, 7);
	auto reported = [&](uint32_t sel, uint16_t *v) {
		const int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
		uint8_t out[40 * RTB_TLV_SIZE] = {};
		if (n > 40 || rtb->rtb_procs->tlv_info(255, rtb, out, n) != n)
			return false;
		for (int i = 0; i < n; i++)
			if (le32dec(out + (size_t)i * RTB_TLV_SIZE) == sel) {
				*v = le16dec(out + (size_t)i * RTB_TLV_SIZE + 4);
				return true;
			}
		return false;
	};
	uint16_t v = 0;
	struct rtb *plain = rt_table_get(AF_VPLS, 16);
	KT_EXPECT_EQ(plain->rtb_procs->tlv_info(1, plain, in, 2), 0);
	KT_EXPECT_EQ(bd_lookup_index(vpls_rtb_aux_of(plain)->rtb_vpls_default_bd)->bd_shared_vlan_id, 0u);
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(1, rtb, in, 2), 2);
	KT_EXPECT_EQ(bd->bd_shared_vlan_id, 300u);
	KT_EXPECT_EQ(bd->bd_shared_l2_domain_id, 7);
	KT_EXPECT_TRUE(reported(21, &v) && v == 300);
	KT_EXPECT_TRUE(reported(22, &v) && v == 7);
	// each once in the list
	const int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
	uint8_t out[40 * RTB_TLV_SIZE] = {};
	KT_ASSERT_TRUE(n <= 40);
	KT_ASSERT_EQ(rtb->rtb_procs->tlv_info(255, rtb, out, n), n);
	int seen21 = 0;
	for (int i = 0; i < n; i++)
		seen21 += le32dec(out + (size_t)i * RTB_TLV_SIZE) == 21;
	KT_EXPECT_EQ(seen21, 1);
	mtx_unlock(&Giant);
}

} // namespace

namespace {

// Attribute 25 of an instance: the default bridge domain's VXLAN settings,
// written into that domain's VXLAN fields and read back from them; an
// instance without a default bridge domain takes none.
KTEST(VplsTable, VxlanAttributeIsTheDefaultBridgeDomains)
{
	setup();
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(12, 0), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 12);
	struct bridge_domain *bd = bd_lookup_index(vpls_rtb_aux_of(rtb)->rtb_vpls_default_bd);
	KT_ASSERT_TRUE(bd != nullptr);
	struct rttable_tlvs_rec t;
	memset(&t, 0, sizeof(t));
	t.sel = 25;
	rtb_def_bd_vxlan_cfg_rec &c = t.u.rtb_def_bd_vxlan_cfg;
	c.vnid = 5000;
	const uint8_t group[4] = { 239, 1, 2, 3 }, source[4] = { 192, 0, 2, 1 };
	memcpy(&c.mc_group_ip, group, 4);
	memcpy(&c.svtep_ip, source, 4);
	c.l3_rtt = 3;
	c.encap_vlan = 1;
	c.decap_accept_vlan = 2;
	c.vxlan_aging_timer = 300;
	c.dest_udp_port = 4789;
	uint8_t in[RTB_TLV_SIZE];
	memcpy(in, &t, sizeof(in));
	KT_EXPECT_EQ(rtb->rtb_procs->tlv_info(1, rtb, in, 1), 1);
	KT_EXPECT_EQ(bd->bd_vxlan_vni, 5000u);
	KT_EXPECT_TRUE(bd->bd_vxlan_addr1_len == 4 && memcmp(bd->bd_vxlan_addr1, group, 4) == 0);
	KT_EXPECT_TRUE(bd->bd_vxlan_addr2_len == 4 && memcmp(bd->bd_vxlan_addr2, source, 4) == 0);
	KT_EXPECT_EQ(bd->bd_vxlan_underlay_rtb_id, 3u);
	KT_EXPECT_EQ(bd->bd_vxlan_vlan_insertion, 1);
	KT_EXPECT_EQ(bd_get_vxlan_vlan_insertion(bd), 1);
	KT_EXPECT_EQ(bd->bd_vxlan_option, 2);
	KT_EXPECT_EQ(bd->bd_vxlan_param, 300u);
	KT_EXPECT_EQ(bd_get_vxlan_dest_udp_port(bd), 4789);
	// read back: the same bytes
	const int n = rtb->rtb_procs->tlv_info(255, rtb, nullptr, 0);
	uint8_t out[40 * RTB_TLV_SIZE] = {};
	KT_ASSERT_TRUE(n > 0 && n <= 40);
	KT_ASSERT_EQ(rtb->rtb_procs->tlv_info(255, rtb, out, n), n);
	int found = 0;
	for (int i = 0; i < n; i++)
		if (le32dec(out + (size_t)i * RTB_TLV_SIZE) == 25) {
			found++;
			KT_EXPECT_EQ(memcmp(out + (size_t)i * RTB_TLV_SIZE, in, RTB_TLV_SIZE), 0);
		}
	KT_EXPECT_EQ(found, 1);

	// no default bridge domain: not taken, not reported
	KT_ASSERT_EQ(add_table(13, 0, 0, RTB_OPT_NO_DEFAULT_BD), 0);
	struct rtb *bare = rt_table_get(AF_VPLS, 13);
	KT_EXPECT_EQ(bare->rtb_procs->tlv_info(1, bare, in, 1), 0);
	const int m = bare->rtb_procs->tlv_info(255, bare, nullptr, 0);
	KT_ASSERT_TRUE(m > 0 && m <= 40);
	KT_ASSERT_EQ(bare->rtb_procs->tlv_info(255, bare, out, m), m);
	for (int i = 0; i < m; i++)
		KT_EXPECT_NE(le32dec(out + (size_t)i * RTB_TLV_SIZE), 25u);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	for (uint16_t id : { 12, 13 }) {
		r.id = id;
		(void)rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
	}
	mtx_unlock(&Giant);
}

// An instance's own bridge domain has no ifstate record: its hardware
// token goes back when the instance deletes it.
KTEST(VplsTable, DefaultBridgeDomainGivesItsTokenBack)
{
	setup();
	kt_bd_tokens::installed tokens;
	mtx_lock(&Giant);
	KT_ASSERT_EQ(add_table(14, 0), 0);
	struct bridge_domain *bd = bd_lookup_index(vpls_rtb_aux_of(rt_table_get(AF_VPLS, 14))->rtb_vpls_default_bd);
	KT_ASSERT_TRUE(bd != nullptr);
	KT_EXPECT_EQ(bd->bd_vlan_token, 100u);
	KT_EXPECT_EQ(kt_bd_tokens::frees.size(), 0u);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 14;
	KT_EXPECT_EQ(rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr), 0);
	KT_EXPECT_EQ(kt_bd_tokens::frees.size(), 1u);
	KT_EXPECT_TRUE(kt_bd_tokens::installed::freed_all({ { 5, 100 } }));
	mtx_unlock(&Giant);
}

} // namespace

namespace {

struct {
	int calls;
	struct iff_t *iff;
} S;

int platform_stats(struct iff_t *iff, void *)
{
	S.calls++;
	S.iff = iff;
	return 0;
}

} // namespace

// A VPLS family's statistics slot: a platform that counts VPLS ports
// itself answers for the family; no family and a family of another kind
// are refused.
KTEST(VplsTable, StatisticsSlotOfTheFamilies)
{
	struct ifl_t *u = vpls_port(9, "vpls-s", "ge-0/0/9");
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(u, 9, &f), 0);
	KT_ASSERT_TRUE(f->iff_procs == &vpls_ether_procs);
	KT_EXPECT_TRUE(f->iff_procs->slot[IFFP_STATS] == vpls_iff_generic_stats);
	uint8_t buf[512];
	const struct vpls_hw_vectors_t saved = vpls_hw_vectors;
	memset(&S, 0, sizeof(S));
	vpls_hw_vectors.vhw_iff_stats = platform_stats;
	KT_EXPECT_EQ(vpls_iff_generic_stats(f, buf, RTM_GET), 0);
	KT_EXPECT_EQ(S.calls, 1);
	KT_EXPECT_TRUE(S.iff == f);
	KT_EXPECT_EQ(vpls_iff_generic_stats(nullptr, buf, RTM_GET), ENOENT);
	struct iff_t *inet = iftest::new_iff(AF_INET_FAMILY);
	KT_EXPECT_EQ(vpls_iff_generic_stats(inet, buf, RTM_GET), EINVAL);
	KT_EXPECT_EQ(S.calls, 1);
	vpls_hw_vectors = saved;
}

namespace {

struct info_items {
	rts_msg_info_rec rec;
	uint32_t obj_items, items;
	uint8_t pool[512];
	uint32_t used;
};

rts_msg_info_rec *info_add(void *ctx, uint32_t type)
{
	auto *s = static_cast<info_items *>(ctx);
	s->items++;
	if (type == IF_INFO_OBJ_INDEX)
		s->obj_items++;
	memset(&s->rec, 0, sizeof(s->rec));
	return &s->rec;
}

void *info_alloc(void *ctx, uint32_t bytes)
{
	auto *s = static_cast<info_items *>(ctx);
	if (s->used + bytes > sizeof(s->pool))
		return nullptr;
	void *p = s->pool + s->used;
	s->used += (bytes + 7) & ~7u;
	return p;
}

// The next-hop index the family's information names in its object-index
// entry {next hop, VPLS_IFF_NH_SLOT}, 0 when none; *items the items given.
uint32_t info_nh(int op, struct iff_t *f, uint32_t *items)
{
	static info_items S;
	memset(&S, 0, sizeof(S));
	struct iff_info_builder b = { IFF_INFO_ITEMS, &S, info_add, info_alloc };
	(void)ether_iffinfo(op, f, &b);
	*items = S.items;
	const auto *e = reinterpret_cast<const iftlv_type_id_idx_idl_rec *>(S.pool);
	for (uint32_t i = 0; S.obj_items != 0 && i < S.used / sizeof(*e); i++)
		if (e[i].type == IF_OBJ_NH && e[i].id == VPLS_IFF_NH_SLOT)
			return e[i].index;
	return 0;
}

} // namespace

// A VPLS family's aux record is its unit's, made and removed once; the
// family's information names its own next hop once it has one, and a
// delete's carries nothing.
KTEST(VplsTable, AuxRecordAndTheFamilysInformation)
{
	struct ifl_t *u = vpls_port(10, "vpls-i", "ge-0/0/10");
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(vpls_family_add(u, 10, &f), 0);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_EXISTS, u->ifl_index, 0), 0);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_ADD, u->ifl_index, 1), EEXIST);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_ADD, 0, 1), EINVAL);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, 9, u->ifl_index, 1), EOPNOTSUPP);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_EXISTS, u->ifl_index + 1000, 0), ENOENT);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_DELETE, u->ifl_index + 1000, 0), ENOENT);

	uint32_t items = 0;
	KT_EXPECT_EQ(info_nh(IF_OP_CHANGE, f, &items), 0u);
	KT_EXPECT_GT(items, 0u);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(vpls_iff_nhrequest(f, &nh, nullptr), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(info_nh(IF_OP_CHANGE, f, &items), nh->rnh_index);
	KT_EXPECT_EQ(info_nh(IF_OP_DELETE, f, &items), 0u);
	KT_EXPECT_EQ(items, 0u);

	struct iff_t *gone = f;
	KT_ASSERT_EQ(vpls_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
	KT_EXPECT_EQ(vpls_iff_aux_op(nullptr, VPLS_AUX_EXISTS, u->ifl_index, 0), ENOENT);
	// a family again on the same unit gets a fresh record
	KT_ASSERT_EQ(vpls_family_add(u, 10, &f), 0);
	KT_EXPECT_EQ(vpls_iff_aux_op(f, VPLS_AUX_EXISTS, u->ifl_index, 0), 0);
	KT_ASSERT_EQ(vpls_ether_iffconfig(u, f, IF_OP_DELETE, nullptr, &gone), 0);
}
