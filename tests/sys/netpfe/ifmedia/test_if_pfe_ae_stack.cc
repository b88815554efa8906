// Stacked bundle units: a unit of ae0 bound by its member list to units of
// two member devices joins and leaves them as the list changes, keeps their
// weights, is targeted while a weight is given, and refuses lists it
// cannot apply without keeping anything of them.
#include <initializer_list>

#include "schema/pfe_opts.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netpfe/ge_fixture.h"

namespace {

struct link_spec {
	const char *dev;
	uint32_t unit;
	uint16_t weight;
};

struct stack_rig {
	ifreqtest::ctx_fixture f;
	struct ifd_t *ae = nullptr, *ge[2] = {};
	struct ifl_t *base = nullptr, *unit = nullptr, *member[2] = {};
	int error = 0;
	char names[AGG_MAX_LINKS][IFD_NAMELEN];
	if_ae_intf_options_rec list = {};

	struct ifd_t *device(const char *name, uint8_t porttype, uint8_t fpc, uint8_t mac)
	{
		struct ifd_req r = f.dev(name);
		struct ifd_attrs a = {};
		uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, mac };
		a.media.ifm_porttype = porttype;
		a.media.ifm_fpc_slot = fpc;
		a.lladdr = sdl;
		r.attrs = &a;
		struct ifd_t *d = nullptr;
		if (error == 0)
			error = ifd_request(IFR_ADD, &r, &d);
		return d;
	}
	// Units of the bundle beside its untagged one are VLAN units.
	struct ifl_t *vlan_unit(uint32_t n, uint16_t vid)
	{
		struct ether_vtag v = {};
		v.len = sizeof(v);
		v.family = ETHER_SDL_FAMILY;
		v.info_type = ETHER_VTAG_INFO;
		be16enc(v.outer_vid, vid);
		be16enc(v.outer_tpid, 0x8100);
		be16enc(v.tag_count, 1);
		struct ifd_req r = f.dev(nullptr, ae->ifd_index);
		struct ifl_req l = {};
		l.unit = n;
		l.vtag = reinterpret_cast<const uint8_t *>(&v);
		struct ifl_t *u = nullptr;
		return ifl_request(IFR_ADD, &r, &l, &u) == 0 ? u : nullptr;
	}
	stack_rig()
	{
		ae = device("ae0", 29, 255, 0x10);
		ge[0] = device("ge-0/0/1", 0, 0, 0x11);
		ge[1] = device("ge-0/0/2", 0, 0, 0x12);
		if (error != 0)
			return;
		base = vlan_unit(AGG_BASE_UNIT, 4094);
		unit = vlan_unit(5, 5);
		member[0] = f.add_unit(ge[0], 0);
		member[1] = f.add_unit(ge[1], 0);
		if (base == nullptr || unit == nullptr || member[0] == nullptr || member[1] == nullptr) {
			error = ENOMEM;
			return;
		}
		// What the unit add of a stacking daemon request makes: the
		// interface-stack area behind the unit.
		error = ifl_stack_init(unit, sizeof(struct ifl_t), 128);
	}
	~stack_rig()
	{
		if (unit != nullptr)
			del(ae, unit);
		for (int i = 0; i < 2; i++)
			if (member[i] != nullptr)
				del(ge[i], member[i]);
		if (base != nullptr)
			del(ae, base);
		for (struct ifd_t *d : { ae, ge[0], ge[1] })
			if (d != nullptr) {
				struct ifd_req r = f.dev(d->ifd_name);
				ifd_request(IFR_DELETE, &r, &d);
			}
	}
	int del(struct ifd_t *d, struct ifl_t *u)
	{
		struct ifd_req r = f.dev(nullptr, d->ifd_index);
		struct ifl_req l = {};
		l.unit = u->ifl_subunit;
		return ifl_request(IFR_DELETE, &r, &l, &u);
	}
	const if_ae_intf_options_rec *make(std::initializer_list<link_spec> links)
	{
		list = {};
		list.count = (uint16_t)links.size();
		uint32_t i = 0;
		for (const link_spec &l : links) {
			snprintf(names[i], sizeof(names[i]), "%s", l.dev);
			list.members[i].name.ptr.set(reinterpret_cast<uint8_t *>(names[i]));
			list.members[i].name.len = (uint32_t)strlen(names[i]) + 1;
			list.members[i].unit = l.unit;
			list.members[i].weight = l.weight;
			i++;
		}
		return &list;
	}
	int apply(std::initializer_list<link_spec> links)
	{
		return if_pfe_ae_if_options_proc(ae, unit, make(links), nullptr);
	}
	bool has(int i) { return agg_get_ifl_link_index(unit, member[i]) < AGG_MAX_LINKS; }
};

} // namespace

// The first list makes the record, in the base bundle's list; members join
// with their weights and are counted as stacked under; a second list keeps
// the member it names, takes its new weight and lets the other one go.
KTEST(AeStack, ListsJoinAndLeaveMembers)
{
	stack_rig r;
	KT_ASSERT_EQ(r.error, 0);
	KT_ASSERT_EQ(r.apply({ { "ge-0/0/1", 0, AE_INTF_WEIGHT_DEFAULT }, { "ge-0/0/2", 0, 7 } }), 0);
	struct agg_stack_bundle *sb = if_pfe_agg_get_stack_bundle(r.unit);
	KT_ASSERT_TRUE(sb != nullptr);
	KT_EXPECT_EQ(sb->ifl_index, r.unit->ifl_index);
	KT_EXPECT_EQ(r.unit->ifl_under, r.base->ifl_index);
	struct agg_bundle *base = if_pfe_agg_get_bundle(r.base);
	KT_ASSERT_TRUE(base != nullptr);
	KT_EXPECT_EQ(base->stack_list, sb);
	KT_EXPECT_TRUE(if_pfe_agg_get_bundle(r.unit) != base);
	KT_EXPECT_TRUE(r.has(0));
	KT_EXPECT_TRUE(r.has(1));
	KT_EXPECT_EQ(agg_num_child_links(r.unit), 2u);
	uint32_t l1 = agg_get_ifl_link_index(r.unit, r.member[1]);
	KT_EXPECT_EQ(sb->aggstackbndl_cifl_weight[l1], 7);
	KT_EXPECT_TRUE(ifl_is_targeted(r.unit));
	KT_EXPECT_EQ(ifl_get_uifl_count(r.member[0]), 1u);
	// A member under a stacked unit cannot go.
	KT_EXPECT_EQ(r.del(r.ge[0], r.member[0]), EBUSY);
	// Nor can the base bundle while the stacked unit is bound to it.
	KT_EXPECT_EQ(r.del(r.ae, r.base), EBUSY);

	KT_ASSERT_EQ(r.apply({ { "ge-0/0/2", 0, AE_INTF_WEIGHT_DEFAULT } }), 0);
	KT_EXPECT_FALSE(r.has(0));
	KT_EXPECT_TRUE(r.has(1));
	KT_EXPECT_EQ(agg_get_ifl_link_index(r.unit, r.member[1]), l1);
	KT_EXPECT_EQ(sb->aggstackbndl_cifl_weight[l1], AE_INTF_WEIGHT_DEFAULT);
	KT_EXPECT_FALSE(ifl_is_targeted(r.unit));
	KT_EXPECT_EQ(ifl_get_uifl_count(r.member[0]), 0u);
	KT_EXPECT_EQ(r.del(r.ge[0], r.member[0]), 0);
	r.member[0] = nullptr;

	// The unit goes with its record: out of the base list, its member free.
	KT_EXPECT_EQ(r.del(r.ae, r.unit), 0);
	r.unit = nullptr;
	KT_EXPECT_TRUE(base->stack_list == nullptr);
	KT_EXPECT_EQ(ifl_get_uifl_count(r.member[1]), 0u);
}

// Host packets of a targeted stacked unit leave on its lightest usable
// member (the first of equal weights; a member down is passed over); with
// no member up nothing leaves.
KTEST(AeStack, HostPacketsOfATargetedUnitTakeItsLightestMember)
{
	stack_rig r;
	KT_ASSERT_EQ(r.error, 0);
	KT_ASSERT_EQ(r.apply({ { "ge-0/0/1", 0, 30 }, { "ge-0/0/2", 0, 10 } }), 0);
	const uint32_t f0 = r.ge[0]->ifd_flags, f1 = r.ge[1]->ifd_flags;
	r.ge[0]->ifd_flags = r.ge[1]->ifd_flags = 0;
	KT_EXPECT_TRUE(ae_stack_target_link(r.ae, r.unit) == r.ge[1]);
	KT_ASSERT_EQ(r.apply({ { "ge-0/0/1", 0, 10 }, { "ge-0/0/2", 0, 10 } }), 0);
	const uint32_t l0 = agg_get_ifl_link_index(r.unit, r.member[0]), l1 = agg_get_ifl_link_index(r.unit, r.member[1]);
	KT_EXPECT_TRUE(ae_stack_target_link(r.ae, r.unit) == (l0 < l1 ? r.ge[0] : r.ge[1]));
	r.ge[l0 < l1 ? 0 : 1]->ifd_flags = 0x8;   // the first one's link down
	KT_EXPECT_TRUE(ae_stack_target_link(r.ae, r.unit) == (l0 < l1 ? r.ge[1] : r.ge[0]));
	r.ge[0]->ifd_flags = r.ge[1]->ifd_flags = 0x1;
	KT_EXPECT_TRUE(ae_stack_target_link(r.ae, r.unit) == nullptr);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	m->m_pkthdr.fwdidx = r.unit->ifl_index;
	KT_EXPECT_EQ(if_pfe_ae_ttp_output(r.ae, m), ENETDOWN);   // no member up at all: freed
	r.ge[0]->ifd_flags = r.ge[1]->ifd_flags = 0;
	r.ge[0]->ifd_flags = f0;
	r.ge[1]->ifd_flags = f1;
}

// Lists that cannot be applied: the errors, and a first list that fails
// leaves no record behind.
KTEST(AeStack, BadListsAreRefused)
{
	stack_rig r;
	KT_ASSERT_EQ(r.error, 0);
	const std::initializer_list<link_spec> cases[] = {
		{ { "ge-0/0/9", 0, 1 } },                        // no such device
		{ { "ge-0/0/1", 4, 1 } },                        // no such unit
		{ { "ge-0/0/1", 0, 1 }, { "ge-0/0/9", 0, 1 } },  // the walk stops at the bad one, the good one leaves
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(r.apply(c), ENODEV);
		KT_EXPECT_TRUE(if_pfe_agg_get_stack_bundle(r.unit) == nullptr);
		KT_EXPECT_FALSE(r.has(0));
		KT_EXPECT_EQ(ifl_get_uifl_count(r.member[0]), 0u);
	}
	// A name without its NUL, a count past the table.
	const if_ae_intf_options_rec *l = r.make({ { "ge-0/0/1", 0, 1 } });
	r.list.members[0].name.len = 8;
	KT_EXPECT_EQ(if_pfe_ae_if_options_proc(r.ae, r.unit, l, nullptr), ENODEV);
	l = r.make({ { "ge-0/0/1", 0, 1 } });
	r.list.count = AGG_MAX_LINKS + 1;
	KT_EXPECT_EQ(if_pfe_ae_if_options_proc(r.ae, r.unit, l, nullptr), EINVAL);
	// A weight of 0, which the engines' message cannot carry: nothing binds.
	KT_EXPECT_EQ(r.apply({ { "ge-0/0/1", 0, 1 }, { "ge-0/0/2", 0, 0 } }), EINVAL);
	KT_EXPECT_TRUE(if_pfe_agg_get_stack_bundle(r.unit) == nullptr);
	KT_EXPECT_FALSE(r.has(0));
	// A unit that is not stacked.
	KT_EXPECT_EQ(if_pfe_ae_if_options_proc(r.ae, r.base, r.make({ { "ge-0/0/1", 0, 1 } }), nullptr), EINVAL);
	KT_EXPECT_TRUE(if_pfe_agg_get_bundle(r.base)->stack_list == nullptr);
}

namespace {

// An online engine that takes every interface-management message, written
// into pfecap::cap.
struct pfe_peer_t *ifm_peer(void)
{
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, 1, 0x101, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = 1;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = pfecap::cap_xmit;
	for (uint32_t s = 0; s < PFE_RCV_IFM_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes_ifm[s] = 4;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_IFM][s] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

// The body of the one targeting message the unit sent, or null.
const uint8_t *targeting_sent(struct ifl_t *unit, struct pfe_peer_t *p)
{
	pfecap::cap.n = 0;
	if (if_pfe_ifl_send_targeting_info(unit, p) != 0)
		return nullptr;
	peer_flush(p);
	if (pfecap::cap.n != 1 || pfecap::cap.m[0].type != IPC_MSG_TYPE_IFM ||
	    pfecap::cap.m[0].subtype != IF_MSG_IFL_TARGETING || pfecap::cap.m[0].length != 24)
		return nullptr;
	return pfecap::cap.m[0].body;
}

} // namespace

// A stacked unit names its weighted members to the engines in link order
// (a member without a weight is left out, the free entries keep no member
// and the default weight); a unit that is not stacked sends nothing.
KTEST(AeStack, TargetedMembersAndTheirWeightsReachTheEngines)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *p = ifm_peer();
	{
		stack_rig r;
		KT_ASSERT_EQ(r.error, 0);
		KT_ASSERT_EQ(r.apply({ { "ge-0/0/1", 0, AE_INTF_WEIGHT_DEFAULT }, { "ge-0/0/2", 0, 7 } }), 0);
		const uint8_t *b = targeting_sent(r.unit, p);
		KT_ASSERT_TRUE(b != nullptr);
		uint8_t want[24] = {};
		be32enc(want, r.unit->ifl_index);
		be32enc(want + 4, 1);
		be32enc(want + 8, r.member[1]->ifl_index);
		be16enc(want + 14, 7);
		be16enc(want + 22, AE_INTF_WEIGHT_DEFAULT);
		KT_EXPECT_EQ(memcmp(b, want, 24), 0);

		KT_ASSERT_EQ(r.apply({ { "ge-0/0/1", 0, 3 }, { "ge-0/0/2", 0, 9 } }), 0);
		b = targeting_sent(r.unit, p);
		KT_ASSERT_TRUE(b != nullptr);
		uint32_t l0 = agg_get_ifl_link_index(r.unit, r.member[0]), l1 = agg_get_ifl_link_index(r.unit, r.member[1]);
		int first = l0 < l1 ? 0 : 1;
		KT_EXPECT_EQ(be32dec(b + 4), 2u);
		KT_EXPECT_EQ(be32dec(b + 8), r.member[first]->ifl_index);
		KT_EXPECT_EQ(be16dec(b + 14), first == 0 ? 3 : 9);
		KT_EXPECT_EQ(be32dec(b + 16), r.member[1 - first]->ifl_index);
		KT_EXPECT_EQ(be16dec(b + 22), first == 0 ? 9 : 3);

		KT_ASSERT_EQ(r.apply({ { "ge-0/0/2", 0, AE_INTF_WEIGHT_DEFAULT } }), 0);
		b = targeting_sent(r.unit, p);
		KT_ASSERT_TRUE(b != nullptr);
		KT_EXPECT_EQ(be32dec(b + 4), 0u);
		KT_EXPECT_EQ(be32dec(b + 8), 0u);
		KT_EXPECT_EQ(be16dec(b + 14), AE_INTF_WEIGHT_DEFAULT);

		pfecap::cap.n = 0;
		KT_EXPECT_EQ(if_pfe_ifl_send_targeting_info(r.base, p), 0);
		peer_flush(p);
		KT_EXPECT_EQ(pfecap::cap.n, 0);
	}
	pfe_peer_free(p);
	mtx_unlock(&Giant);
}

// The unit hook takes the member list only in the routing socket's form
// (by reference); the same item as raw bytes is refused and logged,
// nothing joins.
KTEST(AeStack, TheMemberListItemIsTakenByReferenceOnly)
{
	stack_rig r;
	KT_ASSERT_EQ(r.error, 0);
	const if_ae_intf_options_rec *list = r.make({ { "ge-0/0/1", 0, 3 } });
	idl_ptr<if_ae_intf_options_rec> ref;
	ref.set(const_cast<if_ae_intf_options_rec *>(list));
	// The raw form: the list's own bytes where the pointer would be.
	struct if_info_item raw = { IFLITEM_AE_INTF, list, sizeof(*list) };
	struct ifd_req ir = {};
	ir.items = &raw;
	ir.nitems = 1;
	struct ifl_config_arg la = { &ir, nullptr, nullptr };
	int err = 0;
	const char *log = getest::logged([&] { err = if_pfe_ae_iflpostconfig(r.ae, r.unit, IFR_CHANGE, &la); });
	KT_EXPECT_EQ(err, EINVAL);
	KT_EXPECT_TRUE(strstr(log, "ae0.5: member list item 298 not in its decoded form: refused") != nullptr);
	KT_EXPECT_FALSE(r.has(0));
	struct if_info_item byref = { IFLITEM_AE_INTF, &ref, 4 };
	byref.by_ref = true;
	ir.items = &byref;
	KT_EXPECT_EQ(if_pfe_ae_iflpostconfig(r.ae, r.unit, IFR_CHANGE, &la), 0);
	KT_EXPECT_TRUE(r.has(0));
}
