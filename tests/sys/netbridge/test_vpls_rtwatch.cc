// The VPLS route watcher: a pseudowire's label route (keyed by its
// pseudowire-facing unit) gives the unit's family its next hop; a change of
// that route re-points the MACs learnt on the unit, a delete takes them
// away; routes without a pushing label operation and families of plain
// units are left alone.
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"

namespace {

constexpr uint16_t TID = 11;

struct pw_world {
	struct ifl_t *pw, *plain;
	struct iff_t *pw_iff, *plain_iff;
	struct rtb *rtb;
	struct rtb mpls;   // the label table the watcher is told about
} W;

struct iff_t *family(struct ifl_t *ifl, uint32_t flags)
{
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(kt_vpls_family(ifl, TID, flags, &f), 0);
	return f;
}

void make_world()
{
	memset(&W, 0, sizeof(W));
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-pw", 0), 0);
	W.rtb = rt_table_get(AF_VPLS, TID);
	const char *names[2] = { "ge-0/1/0", "ge-0/1/1" };
	struct ifl_t **units[2] = { &W.pw, &W.plain };
	for (int i = 0; i < 2; i++) {
		struct ifd_t *d = iftest::new_ifd(names[i], 0);
		d->ifd_media.ifm_type = 3;
		KT_ASSERT_EQ(ifd_attach(d), 0);
		*units[i] = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(d, *units[i], 0, 0), 0);
	}
	W.pw_iff = family(W.pw, VPLS_IFF_VE);
	W.plain_iff = family(W.plain, 0);
	W.mpls.rtb_af = 37;
	W.mpls.rtb_id = 0;
}

// A next hop pushing labels (operation op) and the pseudowire route of a unit through it.
struct rnh_t *label_nh(uint8_t op)
{
	struct rnh_t *nh = rnh_alloc2_with_tag(sizeof(struct rnh_t) + RNH_TAG_SIZE + 16, 0, RNH_SCOPE_PUBLIC, 0);
	KT_EXPECT_TRUE(nh != nullptr);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_output = discard_output;
	reinterpret_cast<uint8_t *>(nh + 1)[RNH_TAG_OP] = op;
	KT_EXPECT_EQ(rnh_attach(nh), 0);
	return nh;
}

struct rtentry *pw_route(struct ifl_t *ifl, struct rnh_t *nh, uint32_t flags = 0x20)
{
	uint8_t key[4];
	be32enc(key, ifl->ifl_index);
	return rt_alloc(32, key, RTT_USER, 0, flags, nh, nullptr);
}

int learn(struct ifl_t *ifl, uint8_t last)
{
	uint8_t buf[16] = {};
	auto *e = reinterpret_cast<struct vpls_l2addr_entry *>(buf);
	e->vle_ifl_index = ifl->ifl_index;
	e->vle_addr_len = 6;
	e->vle_op = VLE_OP_LEARN;
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x20, last };
	memcpy(e->vle_addr, mac, 6);
	return vpls_learn_l2addr(nullptr, e, nullptr);
}

struct rtentry *mac_rt(uint8_t last)
{
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x20, last };
	return W.rtb->rtb_ops->rn_find(W.rtb, 48, mac, 0, 0, 0, 0);
}

void watch(int op, struct rtentry *rt) { vpls_route_watcher(nullptr, &W.mpls, op, rt, nullptr, nullptr); }

} // namespace

KTEST(VplsRouteWatcher, APseudowireRouteChangeRePointsTheLearntMacs)
{
	mtx_lock(&Giant);
	make_world();
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(W.pw->ifl_index);
	KT_ASSERT_TRUE(aux != nullptr);
	KT_EXPECT_FALSE(aux->viff_not_ve);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(W.plain->ifl_index)->viff_not_ve);

	// the pseudowire comes up: MACs learnt on its unit go through its next hop
	struct rnh_t *first = label_nh(2), *second = label_nh(6);
	struct rtentry *r1 = pw_route(W.pw, first);
	watch(1, r1);
	KT_EXPECT_TRUE(aux->viff_intf_nh == first);
	KT_ASSERT_EQ(learn(W.pw, 1), 0);
	KT_ASSERT_EQ(learn(W.pw, 2), 0);
	KT_ASSERT_TRUE(mac_rt(1) != nullptr && mac_rt(2) != nullptr);
	KT_EXPECT_TRUE(mac_rt(1)->rt_nh == first);

	// its route changes (flag 0x10 along): both MACs follow, nothing else
	KT_ASSERT_EQ(learn(W.plain, 3), 0);
	struct rnh_t *plain_nh = mac_rt(3)->rt_nh;
	struct rtentry *r2 = pw_route(W.pw, second, 0x20 | 0x10);
	watch(2, r2);
	KT_EXPECT_TRUE(aux->viff_intf_nh == second);
	KT_EXPECT_TRUE(mac_rt(1)->rt_nh == second);
	KT_EXPECT_TRUE(mac_rt(2)->rt_nh == second);
	KT_EXPECT_TRUE((mac_rt(1)->rt_flags & 0x10) != 0);
	KT_EXPECT_TRUE(mac_rt(3)->rt_nh == plain_nh);
	KT_EXPECT_EQ(aux->viff_num_learnt, 2u);

	// routes that push no label, of a plain unit, or of no unit are ignored
	struct rnh_t *pop = label_nh(8);
	watch(2, pw_route(W.pw, pop));
	KT_EXPECT_TRUE(aux->viff_intf_nh == second);
	watch(2, pw_route(W.plain, first));
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(W.plain->ifl_index)->viff_intf_nh == nullptr);
	uint64_t noiff = vpls_stat.c[vs_no_iff];
	struct ifl_t none = {};
	none.ifl_index = 0x7ff0;
	watch(1, pw_route(&none, first));
	KT_EXPECT_EQ(vpls_stat.c[vs_no_iff], noiff + 1);
	watch(9, r2);   // an op the watcher does not know

	// the pseudowire goes: its MACs and its next hop go with it
	watch(3, r2);
	KT_EXPECT_TRUE(aux->viff_intf_nh == nullptr);
	KT_EXPECT_TRUE(mac_rt(1) == nullptr && mac_rt(2) == nullptr);
	KT_EXPECT_EQ(aux->viff_num_learnt, 0u);
	KT_EXPECT_TRUE(mac_rt(3) != nullptr);
	// a MAC learnt now uses the family's own next hop again
	KT_ASSERT_EQ(learn(W.pw, 4), 0);
	KT_EXPECT_TRUE(mac_rt(4)->rt_nh == W.pw_iff->iff_nh);
	mtx_unlock(&Giant);
}

// A label-switched unit's VPLS family: it needs a table and its instance,
// faces a pseudowire without being asked, and has no next hop of its own
// until its pseudowire's route gives it one.
KTEST(VplsRouteWatcher, ALabelSwitchedUnitSendsWhereItsPseudowireGoes)
{
	mtx_lock(&Giant);
	make_world();
	struct ifl_req lr = {};
	lr.unit = 3;
	lr.label = 300;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	struct ifd_t *lsi = get_lsi_ifd();
	KT_ASSERT_EQ(lsi->ifd_iflconfig(lsi, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *u = la.result;
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	struct iff_config_arg fa = { &r, u, nullptr, nullptr };
	KT_EXPECT_EQ(lsi->ifd_iffconfig(lsi, nullptr, IFR_ADD, &fa), EINVAL);
	r.rtbid = 0x7f00;
	KT_EXPECT_EQ(lsi->ifd_iffconfig(lsi, nullptr, IFR_ADD, &fa), ENOENT);
	r.rtbid = TID;
	KT_ASSERT_EQ(lsi->ifd_iffconfig(lsi, nullptr, IFR_ADD, &fa), 0);
	KT_ASSERT_TRUE(fa.result != nullptr);
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(aux != nullptr);
	KT_EXPECT_FALSE(aux->viff_not_ve);

	uint64_t noent = vpls_stat.c[vs_nh_noent];
	KT_EXPECT_TRUE(learn(u, 7) != 0);
	KT_EXPECT_TRUE(mac_rt(7) == nullptr);
	KT_EXPECT_TRUE(vpls_stat.c[vs_nh_noent] > noent);

	struct rnh_t *pw = label_nh(3);
	watch(1, pw_route(u, pw));
	KT_ASSERT_EQ(learn(u, 7), 0);
	KT_ASSERT_TRUE(mac_rt(7) != nullptr);
	KT_EXPECT_TRUE(mac_rt(7)->rt_nh == pw);
	struct rnh_t *moved = label_nh(4);
	watch(2, pw_route(u, moved));
	KT_EXPECT_TRUE(mac_rt(7)->rt_nh == moved);

	struct iff_config_arg del = { nullptr, u, nullptr, nullptr };
	KT_EXPECT_EQ(lsi->ifd_iffconfig(lsi, fa.result, IFR_DELETE, &del), 0);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) == nullptr);
	KT_EXPECT_TRUE(mac_rt(7) == nullptr);
	mtx_unlock(&Giant);
}

// A unit's 32-bit route in its instance's table names the unit's next hop;
// a unit without one, or without a VPLS family, has none. The family's
// frames take no rewrite.
KTEST(VplsRouteWatcher, FindNextHopByTheUnitsRoute)
{
	make_world();
	KT_EXPECT_TRUE(vpls_findnh(W.pw->ifl_index) == nullptr);
	struct rnh_t *nh = label_nh(2);
	KT_ASSERT_TRUE(nh != nullptr);
	uint8_t key[4];
	be32enc(key, W.pw->ifl_index);
	struct rtentry *rt = rt_add(W.rtb, 32, key, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE(vpls_findnh(W.pw->ifl_index) == nh);
	KT_EXPECT_TRUE(vpls_findnh(W.plain->ifl_index) == nullptr);
	KT_EXPECT_TRUE(vpls_findnh(0x7fffffff) == nullptr);
	const struct iff_procs_t *p = W.plain_iff->iff_procs;
	KT_ASSERT_TRUE(p != nullptr && p->slot[IFFP_GETREWRITE] != nullptr);
	KT_EXPECT_EQ(p->slot[IFFP_GETREWRITE](W.plain_iff, nullptr, 0), 0);
	rt_delete(W.rtb, rt);
	KT_EXPECT_TRUE(vpls_findnh(W.pw->ifl_index) == nullptr);
}

// A VXLAN endpoint unit's route in the VPLS table gives the unit's family
// its endpoint next hop, the one its encapsulation reads (never the
// family's own); a delete takes it and the MACs learnt behind the unit away; a route
// naming a unit that is no endpoint sets nothing.
KTEST(VplsRouteWatcher, AVxlanRouteGivesTheEndpointUnitItsNextHop)
{
	mtx_lock(&Giant);
	make_world();
	struct ifd_t *d = iftest::new_ifd("vtep-0/0/0", 0);
	KT_ASSERT_EQ(ifd_attach(d), 0);
	struct ifl_t *vt = iftest::new_ifl(0);
	vt->ifl_linktype = VPLS_IFL_LT_VTEP;
	KT_ASSERT_EQ(ifl_attach(d, vt, 0, 0), 0);
	KT_ASSERT_TRUE(family(vt, 0) != nullptr);
	struct rnh_t *first = label_nh(0), *second = label_nh(0);
	KT_ASSERT_TRUE(first != nullptr && second != nullptr);
	auto vx_route = [](struct ifl_t *ifl, struct rnh_t *nh) {
		struct rtentry *rt = pw_route(ifl, nh, 0x20 | 0x1000000);
		if (rt != nullptr)
			rt->rt_owner = ifl->ifl_index;
		return rt;
	};
	auto vwatch = [](int op, struct rtentry *rt) { vpls_route_watcher(nullptr, W.rtb, op, rt, nullptr, nullptr); };
	struct rnh_t *got = nullptr;
	KT_EXPECT_EQ(vpls_iff_get_vtep_venh(vt->ifl_index, &got), ENOENT);
	struct rtentry *r1 = vx_route(vt, first);
	KT_ASSERT_TRUE(r1 != nullptr);
	vwatch(1, r1);
	KT_EXPECT_EQ(vpls_iff_get_vtep_venh(vt->ifl_index, &got), 0);
	KT_EXPECT_TRUE(got == first);
	KT_ASSERT_EQ(learn(vt, 7), 0);
	KT_EXPECT_TRUE(mac_rt(7) != nullptr);
	struct rtentry *r2 = vx_route(vt, second);
	KT_ASSERT_TRUE(r2 != nullptr);
	vwatch(2, r2);
	KT_EXPECT_EQ(vpls_iff_get_vtep_venh(vt->ifl_index, &got), 0);
	KT_EXPECT_TRUE(got == second);
	vwatch(3, r2);
	KT_EXPECT_TRUE(mac_rt(7) == nullptr);
	// none is left: the family's own next hop (made by the learning) is
	// not the endpoint's
	struct iff_t *vf = iff_find(vt, AF_VPLS);
	KT_ASSERT_TRUE(vf != nullptr);
	KT_EXPECT_EQ(vpls_iff_get_vtep_venh(vt->ifl_index, &got), ENOENT);
	KT_EXPECT_TRUE(got == nullptr);
	// not an endpoint: nothing is stored
	struct rtentry *r3 = vx_route(W.plain, first);
	KT_ASSERT_TRUE(r3 != nullptr);
	vwatch(1, r3);
	KT_EXPECT_EQ(vpls_iff_get_vtep_venh(W.plain->ifl_index, &got), ENOENT);
	KT_EXPECT_EQ(vpls_iff_set_vtep_venh(W.plain->ifl_index, first), ENOENT);
	mtx_unlock(&Giant);
}
