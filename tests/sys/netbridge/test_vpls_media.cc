// VPLS families on Frame Relay, PPP and ATM units, made through the media's
// family dispatchers: the family MTU each medium leaves, the instance an add
// needs, the one unicast next hop and its outputs, and what a delete or a
// refused add leaves behind (nothing).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_media.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/sys/errno.h"
#include "schema/uppp.h"
#include "schema/vpls_iff.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/atm_oam_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"

namespace {

constexpr uint16_t TID = 21;

int nout;
int out_len;
uint32_t out_idx;
uint8_t out_first;

int capture(struct ifd_t *, struct mbuf *m)
{
	nout++;
	out_len = m->m_pkthdr.len;
	out_idx = m->m_pkthdr.fwdidx;
	m_copydata(m, 0, 1, &out_first);
	m_freem(m);
	return 0;
}

void instance()
{
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-wan", 0), 0);
	KT_ASSERT_TRUE(get_vpls_rtb_aux(TID) != nullptr);
}

using dispatch_t = int (*)(struct ifd_t *, struct iff_t *, int, void *);

int family_op(dispatch_t d, struct ifl_t *ifl, struct iff_t *iff, int op, uint16_t rtbid, uint64_t flags,
    struct iff_t **out, uint32_t mtu = 0)
{
	struct iff_req r = {};
	r.af = AF_VPLS;
	r.rtbid = rtbid;
	r.iff_flags = flags;
	r.mtu = mtu;
	struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
	int e = d(ifl->ifl_dev, iff, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

int nh_request(struct iff_t *f, uint8_t type, uint8_t kind, const uint8_t *tag, struct rnh_t **out)
{
	struct rt_iff_nhreq_args a = { nullptr, type, 0, 0, nullptr, 0, f->iff_ifl->ifl_index, kind, nullptr, tag, out };
	return f->iff_procs->slot[IFFP_NHREQUEST](f, &a, 0);
}

struct mbuf *frame(int n)
{
	uint8_t b[64] = {};
	for (int i = 0; i < n && i < 64; i++)
		b[i] = (uint8_t)(i + 1);
	return m_devget((char *)b, n, 0, 0, nullptr);
}

void del_vpls(struct ifl_t *l, struct iff_t *f)
{
	struct iff_t *gone = f;
	KT_EXPECT_EQ(family_op(fr_iffconfig, l, f, IFR_DELETE, 0, 0, &gone), 0);
}

} // namespace

// The family MTU is the unit's less the DLCI header the unit's flags say
// it carries (12 bytes unless told 10 or 11).
KTEST(VplsFrame, FamilyMtuByTheUnitsHeader)
{
	struct ifd_t *ifd = frtest::make("t1-0/2/0", capture);
	instance();
	static const struct {
		uint32_t flags;
		uint32_t mtu;
	} cases[] = { { 0, 1488 }, { FR_IFL_VPLS_HDR10, 1490 }, { FR_IFL_VPLS_HDR11, 1489 } };
	uint32_t n = 1;
	for (const auto &c : cases) {
		struct ifl_t *u = frtest::unit(ifd, n, 0x10, { 0x04, (uint8_t)(0x01 + 0x10 * n) });
		KT_ASSERT_TRUE(u != nullptr);
		u->ifl_flags |= c.flags;
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, 0, &f), 0);
		KT_ASSERT_TRUE(f != nullptr);
		KT_EXPECT_TRUE(f->iff_procs == &vpls_fr_procs);
		KT_EXPECT_EQ(f->iff_af, AF_VPLS);
		KT_EXPECT_EQ(f->iff_rtbid, TID);
		KT_EXPECT_EQ(f->iff_mtu, c.mtu);
		n++;
	}
	frtest::destroy(ifd, del_vpls);
}

// An add needs a table id and, on Frame Relay, an instance; a refused add
// leaves neither a family nor an aux record. The flag words are masked:
// bit 0x4 comes from a master's request never, bit 27 makes the family
// face a pseudowire.
KTEST(VplsFrame, AddNeedsTheInstanceAndMasksTheFlags)
{
	struct ifd_t *ifd = frtest::make("t1-0/2/1", capture);
	instance();
	struct ifl_t *u = frtest::unit(ifd, 1, 0x10, { 0x04, 0x01 });
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, 0, 0, &f), EINVAL);
	const uint64_t before = vpls_stat.c[vs_no_rtb_aux];
	KT_EXPECT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, 99, 0, &f), ENOENT);
	KT_EXPECT_EQ(vpls_stat.c[vs_no_rtb_aux], before + 1);
	KT_EXPECT_TRUE(iff_find(u, AF_VPLS) == nullptr);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) == nullptr);

	// an item the family refuses undoes the whole add
	struct ifftlv_mac_stat_enable_rec bad = { 3 };
	struct if_info_item item = { 194, &bad, sizeof(bad), sizeof(bad) };
	struct iff_req r = {};
	r.af = AF_VPLS;
	r.rtbid = TID;
	r.items = &item;
	r.nitems = 1;
	struct iff_config_arg ra = { &r, u, nullptr, nullptr };
	KT_EXPECT_EQ(fr_iffconfig(ifd, nullptr, IFR_ADD, &ra), EINVAL);
	KT_EXPECT_TRUE(iff_find(u, AF_VPLS) == nullptr);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) == nullptr);

	KT_ASSERT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, VPLS_IFF_VE | 0x4 | 0x1, &f), 0);
	KT_EXPECT_EQ(f->iff_flags & (VPLS_IFF_VE | 0x4 | 0x1), (uint64_t)(VPLS_IFF_VE | 0x1));
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->viff_not_ve, false);
	// a second add on the unit is refused, the first left as it was
	struct iff_t *g = nullptr;
	KT_EXPECT_NE(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, 0, &g), 0);
	KT_EXPECT_TRUE(iff_find(u, AF_VPLS) == f);
	// a change recomputes the masked words
	KT_EXPECT_EQ(family_op(fr_iffconfig, u, f, IFR_CHANGE, TID, 0x1, &g), 0);
	KT_EXPECT_EQ(f->iff_flags & (VPLS_IFF_VE | 0x1), (uint64_t)0x1);

	KT_EXPECT_EQ(family_op(fr_iffconfig, u, f, IFR_DELETE, 0, 0, &g), 0);
	KT_EXPECT_TRUE(iff_find(u, AF_VPLS) == nullptr);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) == nullptr);
	KT_EXPECT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, 0, &f, 0), 0);
	frtest::destroy(ifd, del_vpls);
}

// One unicast next hop per family: refused for another type or address
// kind, the same one again without a tag, a new one for a tag; its output
// leaves by the unit's device (the tag form without the label entry), and
// a device that is down frees the frame with ENETDOWN.
KTEST(VplsFrame, NextHopAndItsOutputs)
{
	struct ifd_t *ifd = frtest::make("t1-0/2/2", capture);
	ifd->ifd_flags &= ~0xbu;
	instance();
	struct ifl_t *u = frtest::unit(ifd, 1, 0x10, { 0x04, 0x01 });
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, 0, &f), 0);
	struct rnh_t *nh = nullptr, *again = nullptr;
	KT_EXPECT_EQ(nh_request(f, 1, 0, nullptr, &nh), EINVAL);
	KT_EXPECT_EQ(nh_request(f, RNH_UNICAST, 3, nullptr, &nh), EINVAL);
	KT_EXPECT_TRUE(f->iff_nh == nullptr);
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == vpls_fr_output);
	KT_EXPECT_TRUE(f->iff_nh == nh);
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 7, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == nh);

	nout = 0;
	KT_EXPECT_EQ(nh->rnh_output(nh, frame(20), 0), 0);
	KT_EXPECT_EQ(nout, 1);
	KT_EXPECT_EQ(out_len, 20);
	KT_EXPECT_EQ(out_idx, u->ifl_index);

	uint8_t tag[RNH_TAG_SIZE] = {};
	tag[RNH_TAG_COUNTS] = 0x12;   // two labels, one policer
	struct rnh_t *tagged = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, tag, &tagged), 0);
	KT_EXPECT_TRUE(tagged != nh);
	KT_EXPECT_TRUE(tagged->rnh_output == vpls_fr_tag_output);
	KT_EXPECT_TRUE(f->iff_nh == tagged);
	KT_EXPECT_EQ(tagged->rnh_output(tagged, frame(20), 0), 0);
	KT_EXPECT_EQ(nout, 2);
	KT_EXPECT_EQ(out_len, 16);
	KT_EXPECT_EQ(out_first, 5);

	ifd->ifd_flags |= IFD_F_DOWN;
	KT_EXPECT_EQ(tagged->rnh_output(tagged, frame(20), 0), ENETDOWN);
	KT_EXPECT_EQ(nout, 2);
	ifd->ifd_flags &= ~IFD_F_DOWN;
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_GETREWRITE](f, nullptr, 0), 0);

	struct mbuf *m = frame(10);
	KT_EXPECT_EQ(vpls_fr_input(u, &m, 0), 0);
	KT_EXPECT_TRUE(m == nullptr);
	frtest::destroy(ifd, del_vpls);
}

namespace {

int changes_told;
struct rnh_t *changed_nh;
int (*real_change)(struct rnh_t *, uint32_t, int);

int count_change(struct rnh_t *nh, uint32_t mask, int mode)
{
	changes_told++;
	changed_nh = nh;
	return real_change(nh, mask, mode);
}

} // namespace

// A change of a Frame Relay unit's flags tells the readers of its VPLS
// family's next hop again; a change that changes nothing tells no one.
KTEST(VplsFrame, UnitFlagChangeReannouncesTheNextHop)
{
	struct ifd_t *ifd = frtest::make("t1-0/2/3", capture);
	instance();
	struct ifl_t *u = frtest::unit(ifd, 1, 0x10, { 0x04, 0x01 });
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(fr_iffconfig, u, nullptr, IFR_ADD, TID, 0, &f), 0);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	real_change = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = count_change;
	auto change = [&](uint32_t flags) {
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = 1;
		lr.ifl_flags = flags;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		return fr_iflconfig(ifd, u, IFR_CHANGE, &arg);
	};
	changes_told = 0;
	KT_EXPECT_EQ(change(0x10), 0);
	KT_EXPECT_EQ(changes_told, 0);
	KT_EXPECT_EQ(change(0x10 | FR_IFL_DOWN), 0);
	KT_EXPECT_EQ(changes_told, 1);
	KT_EXPECT_TRUE(changed_nh == nh);
	rnh_rts_hooks.ifstate_change = real_change;
	frtest::destroy(ifd, del_vpls);
}

namespace {

struct pppdev {
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	explicit pppdev(uint8_t link = IFML_PPP)
	{
		mtx_lock(&Giant);
		ifd = iftest::new_ifd("so-0/3/0", 2, 0);
		ifd->ifd_media.ifm_mtu = 1500;
		ifd->ifd_media.ifm_link = link;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &frtest::no_tlv_driver);
		KT_EXPECT_EQ(sppp_alloc_ifd_state(ifd), 0);
		ifd->ifd_iflconfig = sppp_iflconfig;
		ifd->ifd_output = capture;
		struct ifd_req req = {};
		struct ifl_req lr = {};
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(ifd, nullptr, IFR_ADD, &arg), 0);
		ifl = arg.result;
	}
	~pppdev()
	{
		if (ifl != nullptr) {
			while (ifl->ifl_family != nullptr)
				KT_EXPECT_EQ(family_op(sppp_iffconfig, ifl, ifl->ifl_family, IFR_DELETE, 0, 0, nullptr), 0);
			KT_EXPECT_EQ(sppp_iflconfig(ifd, ifl, IFR_DELETE, nullptr), 0);
		}
		(void)if_pfe_free_ifc(ifd);
		sppp_free_ifd_state(ifd);
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
};

} // namespace

// On PPP the family MTU is the smaller of the one asked for and the
// unit's; the master's family carries flag 0x4; a change recomputes the
// MTU; the reply names the family's next hop.
KTEST(VplsPpp, MtuFlagsAndNextHop)
{
	pppdev d;
	KT_ASSERT_TRUE(d.ifl != nullptr);
	instance();
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(family_op(sppp_iffconfig, d.ifl, nullptr, IFR_ADD, 0, 0, &f), EINVAL);
	KT_ASSERT_EQ(family_op(sppp_iffconfig, d.ifl, nullptr, IFR_ADD, TID, 0, &f, 9000), 0);
	KT_EXPECT_TRUE(f->iff_procs == &vpls_ppp_procs);
	KT_EXPECT_EQ(f->iff_mtu, 1500u);
	KT_EXPECT_EQ(f->iff_flags & VPLS_IFF_PPP_W0, (uint64_t)VPLS_IFF_PPP_W0);
	struct iff_t *g = nullptr;
	KT_EXPECT_EQ(family_op(sppp_iffconfig, d.ifl, f, IFR_CHANGE, TID, 0, &g, 1400), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == vpls_ppp_output);
	d.ifd->ifd_flags &= ~0xbu;
	nout = 0;
	KT_EXPECT_EQ(nh->rnh_output(nh, frame(30), 0), 0);
	KT_EXPECT_EQ(nout, 1);
	KT_EXPECT_EQ(out_idx, d.ifl->ifl_index);
	KT_EXPECT_EQ(vpls_ppp_iffinfo(IF_OP_DELETE, f, nullptr), 0);
}

// PPP options the support refuses refuse the add, and nothing of it
// stays: no family on the unit, no aux record, no NCP state the options'
// first record set; the same add without them then works.
KTEST(VplsPpp, RefusedOptionsLeaveNothing)
{
	pppdev d;
	KT_ASSERT_TRUE(d.ifl != nullptr);
	instance();
	uppp_config_info_rec e[2] = {};
	idl_ptr<uppp_config_info_rec> slots[2] = {};
	e[0].sel = 9;   // an NCP state
	e[0].u.uppp_ncp_state.ncp_state = 5;
	e[1].sel = 16;  // header compression: refused
	slots[0].set(&e[0]);
	slots[1].set(&e[1]);
	if_uppp_tlv_rec rec = {};
	rec.entry_count = 2;
	rec.entries.ptr.set(slots);
	rec.entries.count = 2;
	struct if_info_item item = {};
	item.type = IF_INFO_UPPP;
	item.data = &rec;
	item.rec_len = sizeof(rec);
	struct iff_req r = {};
	r.af = AF_VPLS;
	r.rtbid = TID;
	r.items = &item;
	r.nitems = 1;
	struct iff_config_arg a = { &r, d.ifl, nullptr, nullptr };
	KT_EXPECT_EQ(sppp_iffconfig(d.ifd, nullptr, IFR_ADD, &a), EINVAL);
	KT_EXPECT_TRUE(a.result == nullptr);
	KT_EXPECT_TRUE(iff_find(d.ifl, AF_VPLS) == nullptr);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(d.ifl->ifl_index) == nullptr);
	KT_EXPECT_EQ(uppp_ifl_of(d.ifl)->ncp_vpls, 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(sppp_iffconfig, d.ifl, nullptr, IFR_ADD, TID, 0, &f), 0);
	KT_EXPECT_TRUE(iff_find(d.ifl, AF_VPLS) == f);
}

namespace {

template <typename R> struct if_info_item item_of(uint32_t type, const R &r)
{
	return { type, &r, 4, (uint32_t)sizeof(R) };
}

ifftlv_l2ckt_pw_msg_rec pw(uint32_t ifl, uint32_t vc)
{
	ifftlv_l2ckt_pw_msg_rec e = {};
	e.key.ifli.value = ifl;
	e.key.vc_id = vc;
	e.key.remote_addr.value = 0x010200c0;
	e.la_status = e.pa_status = e.oper_state = 1;
	return e;
}

// A change of the family with the items given.
int change(struct ifl_t *ifl, struct iff_t *f, const struct if_info_item *items, uint32_t n, uint32_t mtu = 0)
{
	struct iff_req r = {};
	r.af = AF_VPLS;
	r.rtbid = TID;
	r.iff_flags = f->iff_flags;
	r.mtu = mtu;
	r.items = items;
	r.nitems = n;
	struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
	return sppp_iffconfig(ifl->ifl_dev, f, IFR_CHANGE, &a);
}

uint32_t pw_count(struct ifl_t *ifl)
{
	const struct iff_topo_hdr *t = vpls_iff_aux_lookup(ifl->ifl_index)->viff_topology;
	return t != nullptr ? t->topo_node_count : 0;
}

} // namespace

// A change refused by one of its items takes none of its own steps after
// it: the family MTU stays, and a replica keeps the pseudowire list it had
// rather than the part of the new one read before the refusal. Items
// taken before the refused one stand.
KTEST(VplsPpp, ARefusedChangeKeepsWhatItWouldReplace)
{
	pppdev d;
	KT_ASSERT_TRUE(d.ifl != nullptr);
	instance();
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(sppp_iffconfig, d.ifl, nullptr, IFR_ADD, TID, 0, &f), 0);
	KT_ASSERT_EQ(f->iff_mtu, 1500u);
	const ifftlv_viff_max_learn_rec lim = { 7 };
	const ifftlv_mac_stat_enable_rec bad = { 2 };
	const struct if_info_item refused[2] = { item_of(161, lim), item_of(194, bad) };
	KT_EXPECT_EQ(change(d.ifl, f, refused, 2, 1400), EINVAL);
	KT_EXPECT_EQ(f->iff_mtu, 1500u);
	KT_EXPECT_EQ(vpls_iff_aux_lookup(d.ifl->ifl_index)->viff_max_learn, 7u);
	KT_EXPECT_EQ(change(d.ifl, f, refused, 1, 1400), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);

	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	ifftlv_l2ckt_pw_msg_rec two[2] = { pw(7, 1), pw(7, 2) };
	ifftlv_l2ckt_pw_msg_list_rec list = {};
	list.entries.ptr.set(two);
	list.entries.count = 2;
	const struct if_info_item with_two = item_of(282, list);
	KT_ASSERT_EQ(change(d.ifl, f, &with_two, 1), 0);
	KT_EXPECT_EQ(pw_count(d.ifl), 2u);
	ifftlv_l2ckt_pw_msg_rec one = pw(7, 3);
	ifftlv_l2ckt_pw_msg_list_rec list1 = {};
	list1.entries.ptr.set(&one);
	list1.entries.count = 1;
	const struct if_info_item then_refused[2] = { item_of(282, list1), item_of(194, bad) };
	KT_EXPECT_EQ(change(d.ifl, f, then_refused, 2), EINVAL);
	KT_EXPECT_EQ(pw_count(d.ifl), 2u);
	const struct iff_topo_node *n = iff_topo_next(vpls_iff_aux_lookup(d.ifl->ifl_index)->viff_topology, nullptr);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_EQ(memcmp(n->tn_value, &two[0], sizeof(two[0])), 0);
	// taken, the new list replaces the old
	KT_ASSERT_EQ(change(d.ifl, f, then_refused, 1), 0);
	KT_EXPECT_EQ(pw_count(d.ifl), 1u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
}

// A Cisco HDLC unit on the same dispatcher runs no PPP state: no flag 0x4.
KTEST(VplsPpp, CiscoHdlcUnitHasNoPppFlag)
{
	pppdev d(IFML_CISCOHDLC);
	KT_ASSERT_TRUE(d.ifl != nullptr);
	instance();
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(sppp_iffconfig, d.ifl, nullptr, IFR_ADD, TID, 0, &f), 0);
	KT_EXPECT_TRUE(f->iff_procs == &vpls_ppp_procs);
	KT_EXPECT_EQ(f->iff_flags & VPLS_IFF_PPP_W0, (uint64_t)0);
}

// ATM: no instance check and no flag words, always a customer-facing
// family; the unit's circuit holds the next hop until it is freed.
KTEST(VplsAtm, CircuitHoldsTheNextHop)
{
	using namespace atmoamfix;
	mtx_lock(&Giant);
	memset(&P, 0, sizeof(P));
	P.rx_hdr = TXHDR;
	struct ifd_t *ifd = make_port("at-2/1/0", M_TEMP);
	ifd->ifd_media.ifm_mtu = 4470;
	ifd->ifd_iffconfig = atm_iffconfig;
	struct ifl_t *u = make_unit(ifd, 1, ATM_ENCAPS_VPLS, M_TEMP);
	struct vpci_node *vc = make_vc(u, 1, 41);
	atm_unit(u)->chan_handle = htobe32_k(1u << 16 | 41);
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(family_op(atm_iffconfig, u, nullptr, IFR_ADD, 0, 0, &f), EINVAL);
	KT_ASSERT_EQ(family_op(atm_iffconfig, u, nullptr, IFR_ADD, 77, VPLS_IFF_VE | 0x1, &f), 0);
	KT_EXPECT_TRUE(f->iff_procs == &vpls_atm_procs);
	KT_EXPECT_EQ(f->iff_mtu, 4470u);
	KT_EXPECT_EQ(f->iff_flags & (VPLS_IFF_VE | 0x1), (uint64_t)0);
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->viff_not_ve, true);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == vpls_atm_output);
	KT_EXPECT_TRUE(vc->vn_nh == nh);
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFCHANGE](f, nullptr, 0x2), 0);
	struct iff_t *g = nullptr;
	KT_EXPECT_EQ(family_op(atm_iffconfig, u, f, IFR_DELETE, 0, 0, &g), 0);
	KT_EXPECT_TRUE(vc->vn_nh == nullptr);
	KT_EXPECT_TRUE(iff_find(u, AF_VPLS) == nullptr);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(u->ifl_index) == nullptr);
	mtx_unlock(&Giant);
}
