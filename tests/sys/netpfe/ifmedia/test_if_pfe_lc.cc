// The line-card and rtg pseudo devices: adds and their refusals, default
// units and VPLS families, bridge instances, the rtg output path and the
// engines' add message.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netpfe/ifmedia/if_pfe_lc.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "tests/sys/netpfe/ge_fixture.h"

namespace {

struct pseudo_req {
	struct ifd_attrs attrs = {};
	struct ifd_req req = {};
	struct ifd_add_arg arg = {};
	pseudo_req(uint8_t fpc, uint8_t pic)
	{
		attrs.media.ifm_fpc_slot = fpc;
		attrs.pic_slot = pic;
		req.attrs = &attrs;
		arg.req = &req;
	}
};

// Giant, eight FPC slots with two line cards each, the VPLS table 1, the
// master; all put back after.
struct lc_env {
	int fpcs = qzv_router_max_fpc_slots;
	int lcs = wpf->counts[1];
	uint8_t isrep = qzv_kernel_caps[QZV_CAP_ISREP0];
	lc_env()
	{
		mtx_lock(&Giant);
		qzv_router_max_fpc_slots = 8;
		wpf->counts[1] = 2;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		if (rt_table_get(AF_VPLS, 1) == nullptr)
			(void)vpls_trunk_table_add(1, "default-switch");
		(void)bridge_lc_register();
	}
	~lc_env()
	{
		qzv_router_max_fpc_slots = fpcs;
		wpf->counts[1] = lcs;
		qzv_kernel_caps[QZV_CAP_ISREP0] = isrep;
		mtx_unlock(&Giant);
	}
};

// The member device's output: takes the packet, keeps its binding.
uint32_t sent_fwdidx;
int sent_count;
int member_output(struct ifd_t *, struct mbuf *m)
{
	sent_fwdidx = m->m_pkthdr.fwdidx;
	sent_count++;
	m_freem(m);
	return 0;
}

struct iff_t *vpls_of(struct ifl_t *u) { return u != nullptr ? iff_find(u, PSEUDO_AF_VPLS) : nullptr; }

// The family of a default unit, then the unit, then the device.
void drop(struct ifd_t *d, uint32_t unit)
{
	struct ifl_t *u = ifl_find(d, unit);
	if (struct iff_t *f = vpls_of(u)) {
		struct iff_config_arg a = { nullptr, u, nullptr, nullptr };
		KT_EXPECT_EQ(d->ifd_iffconfig(d, f, IFR_DELETE, &a), 0);
	}
	if (u != nullptr)
		KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(d->ifd_ifdconfig(d, IFR_DELETE, nullptr), 0);
}

} // namespace

// Every refusal of the two adds with its errno and line.
KTEST(IfPfeLc, AddsRefuseBadLocations)
{
	lc_env env;
	const struct {
		bool rtg;
		uint8_t fpc, pic;
		bool attrs;
		const char *log;
	} cases[] = {
		{ false, 8, 0, true, "if_pfe_lc_ifd_add: Bad nic 8" },
		{ false, 0, 0, false, nullptr },
		{ true, 0, 0, true, "if_pfe_rtg_ifd_add: Bad nic 0" },
		{ true, 255, 4, true, "if_pfe_rtg_ifd_add: Bad pic 4" },
		{ true, 255, 0, false, "if_pfe_rtg_ifd_add: Add attempted with no media struct" },
	};
	for (const auto &c : cases) {
		pseudo_req r(c.fpc, c.pic);
		if (!c.attrs)
			r.req.attrs = nullptr;
		int err = -1;
		const char *log = getest::logged([&] {
			err = c.rtg ? if_pfe_rtg_ifd_add("rtg0", 4, &r.arg) : if_pfe_lc_ifd_add("lc-8/0/0", 8, &r.arg);
		});
		KT_EXPECT_EQ(err, EINVAL);
		KT_EXPECT_TRUE(r.arg.ifd == nullptr);
		if (c.log != nullptr)
			KT_EXPECT_TRUE(strstr(log, c.log) != nullptr);
	}
}

// A line card on FPC 3, PIC 1 with two cards a slot is instance 7: its
// default unit's VPLS family is that instance's, and again after the
// family is taken away and made anew. Family 2 is refused.
KTEST(IfPfeLc, ALineCardsUnitFamilyAndInstance)
{
	lc_env env;
	pseudo_req r(3, 1);
	KT_ASSERT_EQ(if_pfe_lc_ifd_add("lc-3/1/0", 8, &r.arg), 0);
	struct ifd_t *d = r.arg.ifd;
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->ifd_media.ifm_porttype, LC_PORTTYPE);
	KT_EXPECT_EQ(d->ifd_devflags, 3);
	struct ifl_t *u = ifl_find(d, LC_UNIT);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(lc_instance_for_ifl(u), 7u);
	uint8_t len = 0;
	const uint8_t *rw = if_pfe_lc_getrewrite(nullptr, u, &len);
	KT_EXPECT_EQ(len, 8);
	KT_ASSERT_TRUE(rw != nullptr);
	KT_EXPECT_EQ(rw[0] | rw[7], 0);
	struct iff_t *f = vpls_of(u);
	KT_ASSERT_TRUE(f != nullptr);
	KT_ASSERT_TRUE(instance_to_lc != nullptr);
	KT_EXPECT_TRUE(instance_to_lc[7].lc_iff == f);
	// Another family.
	struct iff_req fr = {};
	fr.af = 2;
	struct iff_config_arg fa = { &fr, u, nullptr, nullptr };
	KT_EXPECT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), EPROTONOSUPPORT);
	// The family goes and comes back: the same instance.
	struct iff_config_arg del = { nullptr, u, nullptr, nullptr };
	KT_EXPECT_EQ(d->ifd_iffconfig(d, f, IFR_DELETE, &del), 0);
	KT_EXPECT_TRUE(instance_to_lc[7].lc_iff == nullptr);
	KT_EXPECT_TRUE(vpls_of(u) == nullptr);
	fr.af = PSEUDO_AF_VPLS;
	fr.rtbid = 1;
	KT_ASSERT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), 0);
	KT_EXPECT_TRUE(instance_to_lc[7].lc_iff == fa.result);
	KT_EXPECT_EQ(d->ifd_iffconfig(d, fa.result, 9, &del), EOPNOTSUPP);
	drop(d, LC_UNIT);
	KT_EXPECT_TRUE(instance_to_lc[7].lc_iff == nullptr);
	KT_EXPECT_TRUE(ifd_find("lc-3/1/0", 8) == nullptr);
}

// On a replica neither default unit nor the lc family is made.
KTEST(IfPfeLc, AReplicaMakesNoDefaults)
{
	lc_env env;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	pseudo_req l(2, 0), g(255, 2);
	KT_ASSERT_EQ(if_pfe_lc_ifd_add("lc-2/0/0", 8, &l.arg), 0);
	KT_ASSERT_EQ(if_pfe_rtg_ifd_add("rtg1", 4, &g.arg), 0);
	KT_EXPECT_TRUE(ifl_find(l.arg.ifd, LC_UNIT) == nullptr);
	KT_EXPECT_TRUE(ifl_find(g.arg.ifd, RTG_UNIT) == nullptr);
	drop(l.arg.ifd, LC_UNIT);
	drop(g.arg.ifd, RTG_UNIT);
}

// An rtg device: its media, flags and default unit; a VPLS family needs
// its table and gets its next hop at once; output without an active
// member is dropped with ENETDOWN.
KTEST(IfPfeLc, AnRtgDeviceAndItsOutput)
{
	lc_env env;
	pseudo_req r(255, 2);
	r.req.dev_flags = 0x2;
	KT_ASSERT_EQ(if_pfe_rtg_ifd_add("rtg0", 4, &r.arg), 0);
	struct ifd_t *d = r.arg.ifd;
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->ifd_media.ifm_porttype, RTG_PORTTYPE);
	KT_EXPECT_EQ(d->ifd_media.ifm_type, 3);
	KT_EXPECT_EQ(d->ifd_media.ifm_link, 1);
	KT_EXPECT_EQ(d->ifd_media.ifm_fpc_slot, 255);
	KT_EXPECT_EQ(d->ifd_flags & 0x800au, 0x800au);
	KT_EXPECT_TRUE(d->ifd_output == if_pfe_rtg_ttp_output);
	struct ifl_t *u = ifl_find(d, RTG_UNIT);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl_flags, 0x8000u);
	// No table 77: ENOENT; table 1: the family and its next hop.
	struct iff_req fr = {};
	fr.af = PSEUDO_AF_VPLS;
	fr.rtbid = 77;
	struct iff_config_arg fa = { &fr, u, nullptr, nullptr };
	const char *log = getest::logged([&] { KT_EXPECT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), ENOENT); });
	KT_EXPECT_TRUE(strstr(log, "if_pfe_rtg_iffconfig:no vpls table") != nullptr);
	fr.rtbid = 1;
	KT_ASSERT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), 0);
	auto *f = reinterpret_cast<struct iff_rtg *>(fa.result);
	KT_ASSERT_TRUE(f != nullptr && f->rtg_rnh != nullptr);
	KT_EXPECT_EQ(f->rtg_rnh->rnh_type, RNH_UNICAST);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) != nullptr);
	// Its reply names the next hop among the object indexes.
	static kt_info_reply reply;
	reply = {};
	struct iff_info_builder b = reply.builder();
	KT_EXPECT_EQ(if_pfe_rtg_iffinfo(IFR_GET, &f->iff, &b), 0);
	const rts_msg_info_rec *it = reply.find(IF_INFO_OBJ_INDEX);
	KT_ASSERT_TRUE(it != nullptr);
	KT_EXPECT_EQ(it->u.iftlv_type_id_idx_seq.entries.ptr.get()[0].index, f->rtg_rnh->rnh_index);
	fr.af = 2;
	KT_EXPECT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), EPROTONOSUPPORT);
	// No active member: dropped, ENETDOWN; no device: dropped, 0.
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(if_pfe_rtg_ttp_output(d, m), ENETDOWN);
	m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	log = getest::logged([&] { KT_EXPECT_EQ(if_pfe_rtg_ttp_output(nullptr, m), 0); });
	KT_EXPECT_TRUE(strstr(log, "Packets dropped here.") != nullptr);
	// An active member on an rtg device, itself or another, is no way out
	// either: the packet would go round without end.
	pseudo_req r2(255, 1);
	KT_ASSERT_EQ(if_pfe_rtg_ifd_add("rtg9", 4, &r2.arg), 0);
	const uint32_t members[] = { u->ifl_index, ifl_find(r2.arg.ifd, RTG_UNIT)->ifl_index };
	for (uint32_t member : members) {
		vpls_iff_aux_lookup(u->ifl_index)->viff_rtg_ifl = member;
		m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_EXPECT_EQ(if_pfe_rtg_ttp_output(d, m), ENETDOWN);
	}
	drop(r2.arg.ifd, RTG_UNIT);
	// A member on another device: the packet leaves through that
	// device's output, bound to the member.
	pseudo_req r3(255, 3);
	KT_ASSERT_EQ(if_pfe_rtg_ifd_add("rtg8", 4, &r3.arg), 0);
	struct ifl_t *mu = ifl_find(r3.arg.ifd, RTG_UNIT);
	r3.arg.ifd->ifd_output = member_output;
	vpls_iff_aux_lookup(u->ifl_index)->viff_rtg_ifl = mu->ifl_index;
	m = m_gethdr(M_NOWAIT, MT_DATA);
	sent_count = 0;
	KT_EXPECT_EQ(if_pfe_rtg_ttp_output(d, m), 0);
	KT_EXPECT_EQ(sent_count, 1);
	KT_EXPECT_EQ(sent_fwdidx, mu->ifl_index);
	drop(r3.arg.ifd, RTG_UNIT);
	// Updates other than an add send nothing.
	KT_EXPECT_EQ(if_pfe_rtg_pfe_update(d, nullptr, 2), 0);
	KT_EXPECT_EQ(if_pfe_lc_pfe_update(d, nullptr, 3), 0);
	drop(d, RTG_UNIT);
	KT_EXPECT_TRUE(ifd_find("rtg0", 4) == nullptr);
}

// The rtg point change: flag 8 sets and clears bits 1 and 8 of the
// device flags; any other flag or field is refused.
KTEST(IfPfeLc, RtgPointChanges)
{
	lc_env env;
	pseudo_req r(255, 0);
	KT_ASSERT_EQ(if_pfe_rtg_ifd_add("rtg2", 4, &r.arg), 0);
	struct ifd_t *d = r.arg.ifd;
	struct if_pc_req pc = {};
	pc.fields = 0x1;
	pc.changed_flags = 0x8;
	pc.flags = 0x8;
	KT_EXPECT_EQ(if_pfe_rtg_ifdpointchange(d, IFR_CHANGE, &pc), 0);
	KT_EXPECT_EQ(d->ifd_flags & 0x9u, 0x9u);
	pc.flags = 0;
	KT_EXPECT_EQ(if_pfe_rtg_ifdpointchange(d, IFR_CHANGE, &pc), 0);
	KT_EXPECT_EQ(d->ifd_flags & 0x9u, 0u);
	pc.changed_flags = 0x4;
	KT_EXPECT_EQ(if_pfe_rtg_ifdpointchange(d, IFR_CHANGE, &pc), EOPNOTSUPP);
	pc.fields = 0x4;
	KT_EXPECT_EQ(if_pfe_rtg_ifdpointchange(d, IFR_CHANGE, &pc), EOPNOTSUPP);
	drop(d, RTG_UNIT);
}

// The modules refuse to unload, each with its name.
KTEST(IfPfeLc, TheModulesCannotUnload)
{
	const struct {
		int (*ev)(struct module *, int, void *);
		const char *line;
	} mods[] = {
		{ if_pfe_lc_modevent, "if_pfe_lc module unload - not possible for this module type" },
		{ if_pfe_rtg_modevent, "if_pfe_rtg module unload - not possible for this module type" },
	};
	for (const auto &m : mods) {
		int err = 0;
		const char *log = getest::logged([&] { err = m.ev(nullptr, 1, nullptr); });
		KT_EXPECT_EQ(err, EINVAL);
		KT_EXPECT_TRUE(strstr(log, m.line) != nullptr);
		KT_EXPECT_EQ(m.ev(nullptr, 7, nullptr), EOPNOTSUPP);
	}
	KT_EXPECT_TRUE(rtg_register_done);
	KT_EXPECT_EQ(strcmp(ifd_add_if_pfe_lc.name, "lc-"), 0);
	KT_EXPECT_EQ(strcmp(ifd_add_if_pfe_rtg.name, "rtg"), 0);
}
