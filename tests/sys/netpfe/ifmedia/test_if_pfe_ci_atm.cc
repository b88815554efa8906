// Containers of ATM links: the member lookups of a bundle, a container's
// cross-connect status carried to its up and paired members, the link
// state of a member kept in its bundle unit, the OAM hand-over and the
// tunnel state of PPP units, the module event.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_lookup.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/module.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

constexpr uint32_t IFL_CCCDOWN = 0x1000;

// A bundle device "cx0" (the aggregate flag) with unit 1 over unit 1 of
// two ATM ports, at link indexes 0 and 1.
struct bundle_fix {
	struct ifd_t *bundle, *a, *b;
	struct ifl_t *unit, *ua, *ub;
	bundle_fix(uint8_t encaps)
	{
		bundle = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(bundle->ifd_name, "cx0", sizeof(bundle->ifd_name));
		bundle->ifd_kflags |= IFD_KF_AGGREGATE;
		bundle->ifd_media.ifm_link = 8;
		if (ifd_attach(bundle) != 0)
			panic("bundle fixture");
		unit = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_TEMP, M_WAITOK | M_ZERO));
		unit->ifl_subunit = 1;
		unit->ifl_encaps = encaps;
		if (ifl_attach(bundle, unit, 0, 0) != 0 || if_pfe_agg_bundle_create(unit) == nullptr)
			panic("bundle fixture unit");
		a = make_port("at-1/0/0", M_TEMP);
		b = make_port("at-1/0/1", M_TEMP);
		ua = make_unit(a, 1, encaps, M_TEMP);
		ub = make_unit(b, 1, encaps, M_TEMP);
		KT_ASSERT_EQ(if_pfe_agg_link_add(unit, 0, ua, false), 0);
		KT_ASSERT_EQ(if_pfe_agg_link_add(unit, 1, ub, false), 0);
	}
	~bundle_fix()
	{
		uint32_t *list = nullptr;
		for (struct ifl_t *m : { ua, ub }) {
			(void)if_pfe_agg_link_remove(unit, m, &list, false);
			free(list, M_TEMP);
			list = nullptr;
		}
		(void)if_pfe_agg_bundle_destroy(unit);
		ifl_detach(unit, 0, 0);
		for (struct ifl_t *l : { ua, ub })
			ifl_detach(l, 0, 0);
		for (struct ifd_t *d : { a, b }) {
			atm_free_ifd_state(d);
			ifd_detach(d);
		}
		ifd_detach(bundle);
	}
};

} // namespace

// The first member stands for the bundle, the up member for its traffic;
// the pair of a member is the other one; other devices stand for
// themselves; unpaired arguments give nothing back.
KTEST(AggLookup, MembersOfABundle)
{
	mtx_lock(&Giant);
	{
		bundle_fix f(ATM_ENCAPS_SNAP);
		KT_EXPECT_EQ(agg_get_ifd_link_index(f.bundle, f.a), 0);
		KT_EXPECT_EQ(agg_get_ifd_link_index(f.bundle, f.b), 1);
		KT_EXPECT_EQ(agg_get_ifd_link_index(f.bundle, f.bundle), (uint8_t)agg_max_links);
		struct ifd_t *d = nullptr;
		struct ifl_t *l = nullptr;
		agg_get_ifd_and_ifl(f.bundle, f.unit, &d, &l);
		KT_EXPECT_TRUE(d == f.a && l == f.ua);
		agg_get_ifd_and_ifl(f.a, f.ua, &d, &l);
		KT_EXPECT_TRUE(d == f.a && l == f.ua);
		d = nullptr;
		l = nullptr;
		agg_get_ifd_and_ifl(f.bundle, nullptr, &d, &l);
		KT_EXPECT_TRUE(d == nullptr && l == nullptr);
		agg_get_paired_ifd_and_ifl(f.bundle, f.unit, f.a, f.ua, &d, &l);
		KT_EXPECT_TRUE(d == f.b && l == f.ub);
		agg_get_paired_ifd_and_ifl(f.bundle, f.unit, f.b, f.ub, &d, &l);
		KT_EXPECT_TRUE(d == f.a && l == f.ua);
		agg_get_paired_ifd_and_ifl(f.bundle, nullptr, f.a, nullptr, &d, nullptr);
		KT_EXPECT_TRUE(d == f.b);
		// the up member: the first usable one
		agg_get_up_ifd_and_ifl(f.bundle, f.unit, &d, &l, nullptr, 0);
		KT_EXPECT_TRUE(d == f.a && l == f.ua);
		f.a->ifd_flags |= 0x1;
		agg_get_up_ifd_and_ifl(f.bundle, f.unit, &d, &l, nullptr, 0);
		KT_EXPECT_TRUE(d == f.b && l == f.ub);
		f.a->ifd_flags &= ~0x1u;
	}
	mtx_unlock(&Giant);
}

// A container's report lands on its up member's circuit: the container
// unit and the up unit are marked, and once the circuit reached the OAM
// handler the paired member too; a VLAN cross-connect container leaves
// the pair as it was. A clear takes every mark off.
KTEST(AtmCont, CrossConnectStatusOnTheUpAndPairedMembers)
{
	mtx_lock(&Giant);
	atm_oaminit();
	for (uint8_t encaps : { (uint8_t)9, ATM_ENCAPS_VLAN_CCC }) {
		bundle_fix f(encaps);
		struct vpci_node *va = make_vc(f.ua, 1, 40), *vb = make_vc(f.ub, 1, 41);
		atm_unit(f.ua)->chan_handle = htobe32_k(1u << 16 | 40);
		atm_unit(f.ub)->chan_handle = htobe32_k(1u << 16 | 41);
		atm_ifl_ccc_status_change(f.bundle, f.unit, true);
		KT_EXPECT_TRUE((va->dn_vc.ifvc_flags & VC_CCC_DOWN) != 0);
		KT_EXPECT_TRUE((f.unit->ifl_flags & IFL_CCCDOWN) != 0);
		KT_EXPECT_TRUE((f.ua->ifl_flags & IFL_CCCDOWN) != 0);
		const bool paired = encaps != ATM_ENCAPS_VLAN_CCC;
		KT_EXPECT_EQ((vb->dn_vc.ifvc_flags & VC_CCC_DOWN) != 0, paired);
		KT_EXPECT_EQ((f.ub->ifl_flags & IFL_CCCDOWN) != 0, paired);
		atm_ifl_ccc_status_change(f.bundle, f.unit, false);
		for (struct ifl_t *l : { f.unit, f.ua, f.ub })
			KT_EXPECT_TRUE((l->ifl_flags & IFL_CCCDOWN) == 0);
		KT_EXPECT_TRUE((va->dn_vc.ifvc_flags & VC_CCC_DOWN) == 0 && (vb->dn_vc.ifvc_flags & VC_CCC_DOWN) == 0);
		if_free_vpci_oam(va, f.a);
		if_free_vpci_oam(vb, f.b);
		atm_vpci_delete(f.ua, htobe32_k(va->dn_vc.ifvc_vcdlci));
		atm_vpci_delete(f.ub, htobe32_k(vb->dn_vc.ifvc_vcdlci));
	}
	mtx_unlock(&Giant);
}

// A member's link state is kept per link index; only a change is
// recorded.
KTEST(AtmCont, MemberLinkStateInTheBundleUnit)
{
	mtx_lock(&Giant);
	{
		bundle_fix f(ATM_ENCAPS_SNAP);
		auto *fam = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_TEMP, M_WAITOK | M_ZERO));
		fam->iff_af = ATM_AF_CONT;
		KT_ASSERT_EQ(iff_attach(f.ub, fam), 0);
		struct agg_member &m = if_pfe_agg_get_bundle(f.unit)->link[1];
		cont_linkstate_ifl_change(f.ub);
		KT_EXPECT_TRUE(m.lnk_state_set == 1 && m.lnk_state == 1);
		f.ub->ifl_flags |= ATM_IFL_DOWN;
		cont_linkstate_ifl_change(f.ub);
		KT_EXPECT_EQ(m.lnk_state, 0);
		f.ub->ifl_flags &= ~ATM_IFL_DOWN;
		// no container-link family: not a member for the hook
		cont_linkstate_ifl_change(f.ua);
		KT_EXPECT_EQ(if_pfe_agg_get_bundle(f.unit)->link[0].lnk_state_set, 0);
		KT_EXPECT_EQ(cont_ignore_link(f.bundle, f.b), 0);
		iff_remove(fam);
		iff_detach(fam);
		free(fam, M_TEMP);
	}
	mtx_unlock(&Giant);
}

namespace {

int oam_adds;
int oam_list_add(struct vpci_node *, int, int)
{
	oam_adds++;
	return 0;
}

} // namespace

// Only a configured OAM circuit (loopback set, on no list) of a port that
// keeps OAM goes to the port's list.
KTEST(AtmCont, OamListHandOver)
{
	mtx_lock(&Giant);
	struct ifd_t *d = make_port("at-1/0/2", M_TEMP);
	struct ifl_t *u = make_unit(d, 1, ATM_ENCAPS_SNAP, M_TEMP);
	struct vpci_node *vc = make_vc(u, 1, 42);
	struct atm_drv_ops o = *d->ifd_atm->ops;
	o.aifd_oam_list_add = oam_list_add;
	d->ifd_atm->ops = &o;
	struct vci_oam loop = {};
	struct atm_vc_oam rec = {};
	rec.on_q = OAM_Q_NONE;
	struct {
		bool loopback;
		uint8_t q;
		uint32_t ifd_flags;
		int adds;
	} rows[] = {
		{ true, OAM_Q_NONE, 0, 1 },
		{ false, OAM_Q_NONE, 0, 0 },
		{ true, OAM_Q_LOOP, 0, 0 },
		{ true, OAM_Q_NONE, 0x10000, 0 },
	};
	for (auto &r : rows) {
		oam_adds = 0;
		rec.vci_oam = r.loopback ? &loop : nullptr;
		rec.on_q = r.q;
		d->ifd_flags = r.ifd_flags;
		vc->oam = &rec;
		if_atm_add_to_oam_list(d, vc);
		KT_EXPECT_EQ(oam_adds, r.adds);
	}
	vc->oam = nullptr;
	if_atm_add_to_oam_list(d, vc);
	if_atm_add_to_oam_list(d, nullptr);
	KT_EXPECT_EQ(oam_adds, 0);
	d->ifd_flags = 0;
	d->ifd_atm->ops = &atmoamfix::ops;
	atm_vpci_delete(u, htobe32_k(vc->dn_vc.ifvc_vcdlci));
	ifl_detach(u, 0, 0);
	atm_free_ifd_state(d);
	ifd_detach(d);
	mtx_unlock(&Giant);
}

// The PPP kinds with a tunnel record read it out; any other unit is not
// tunneled and leaves the state as it was.
KTEST(AtmCont, TunnelStateOfPppUnits)
{
	mtx_lock(&Giant);
	struct ifd_t *d = make_port("at-1/0/3", M_TEMP);
	struct atm_tunnel_rec t = { 7, { 1, 2, 3 }, 9, { 4, 5, 6 } };
	struct {
		uint8_t encaps;
		int tunneled;
	} rows[] = { { ATM_ENCAPS_PPP_VCMUX, 1 }, { ATM_ENCAPS_PPP_LLC, 1 }, { ATM_ENCAPS_MLPPP, 1 }, { ATM_ENCAPS_SNAP, 0 } };
	uint32_t n = 1;
	for (auto &r : rows) {
		struct ifl_t *u = make_unit(d, n++, r.encaps, M_TEMP);
		atm_unit(u)->tunnel = &t;
		struct atm_tunnel_state s = {};
		s.a = 0xdead;
		atm_get_tunnel_state(u, &s);
		KT_EXPECT_EQ(atm_is_ifl_tunneled(u), r.tunneled);
		KT_EXPECT_EQ(s.tunneled, (uint8_t)r.tunneled);
		KT_EXPECT_EQ(s.a, r.tunneled ? 7u : 0xdeadu);
		if (r.tunneled)
			KT_EXPECT_TRUE(s.b[2] == 3 && s.c == 9 && s.d[0] == 4);
		atm_unit(u)->tunnel = nullptr;
		KT_EXPECT_EQ(atm_is_ifl_tunneled(u), 0);
		ifl_detach(u, 0, 0);
	}
	atm_tunnel_update_fn saved = atm_update_tunnel_mode_func;
	auto fn = [](struct ifl_t *, int) {};
	if_set_atm_tunnel_update_func(fn);
	KT_EXPECT_TRUE(atm_update_tunnel_mode_func == static_cast<atm_tunnel_update_fn>(fn));
	if_set_atm_tunnel_update_func(saved);
	atm_free_ifd_state(d);
	ifd_detach(d);
	mtx_unlock(&Giant);
}

// The container module cannot be unloaded; other events are not its own.
KTEST(IfCi, ModuleEvents)
{
	KT_EXPECT_EQ(if_ci_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
	KT_EXPECT_EQ(if_ci_modevent(nullptr, MOD_SHUTDOWN, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(if_ci_modevent(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
}
