// The cross-connect families of Frame Relay, ATM, PPP and Cisco HDLC
// units and of multilink bundles: the family record and its one own next hop, the frames that next
// hop sends out of the unit, and the unit's received frames handed whole
// to the next hop of its cross-connect route. The devices of the PPP and
// Cisco HDLC cross-connect kinds: their one unit, the keepalive reset and
// the frames that show the far end a cross-connect gone down.
#include <utility>

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netccc/ccc.h"
#include "schema/uppp.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

MALLOC_DECLARE(M_PPP_OPAQUE);

namespace {

constexpr int MAX_OUT = 12;
uint8_t out_frames[MAX_OUT][32];
int out_len[MAX_OUT];
uint32_t out_idx[MAX_OUT];
int nout;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nout < MAX_OUT) {
		out_len[nout] = m->m_pkthdr.len;
		out_idx[nout] = m->m_pkthdr.fwdidx;
		m_copydata(m, 0, m->m_pkthdr.len < 32 ? m->m_pkthdr.len : 32, out_frames[nout]);
	}
	nout++;
	m_freem(m);
	return 0;
}

struct mbuf *frame_of(const uint8_t *b, int n)
{
	return m_devget((char *)b, n, 0, 0, nullptr);
}

// The family request of an add or change: 0 or the errno, *out the family.
int family(struct ifl_t *ifl, struct iff_t *iff, int op, uint8_t af, const uint8_t *lladdr, struct iff_t **out,
    int (*hook)(struct ifd_t *, struct iff_t *, int, void *))
{
	struct iff_req r = {};
	r.af = af;
	r.lladdr = lladdr;
	struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
	int e = hook(ifl->ifl_dev, iff, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

// A Frame Relay device whose frames are caught.
struct frdev {
	struct ifd_t *ifd;
	explicit frdev(const char *name)
	{
		ifd = frtest::make(name, capture);
		nout = 0;
	}
	~frdev()
	{
		frtest::destroy(ifd);
	}
	struct ifl_t *add(uint32_t unit, uint8_t a0, uint8_t a1, uint8_t encaps)
	{
		return frtest::unit(ifd, unit, 0x10, { a0, a1 }, encaps);
	}
};

int nh_request(struct iff_t *f, uint8_t type, uint8_t selector, const uint8_t *tag, struct rnh_t **out)
{
	struct rt_iff_nhreq_args a = { nullptr, type, 0, 0, nullptr, 0, f->iff_ifl->ifl_index, selector, nullptr, tag,
		out };
	return f->iff_procs->slot[IFFP_NHREQUEST](f, &a, 0);
}

// A pop request with one label entry.
struct pop_request {
	struct tag_label label = {};
	struct tagt t = {};
	explicit pop_request(uint32_t lbl)
	{
		label.word = lbl << 12;
		t.tagt_opcode = TAG_OUTPUT_REMOVE;
		t.tagt_counts = 1;
		t.tagt_entries = (uint32_t)(uintptr_t)&label;
	}
	const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(&t); }
};

// The cross-connect route of a unit in the default MPLS table: the unit's
// index shifted left by two, 16 bits (or plen), to next hop nh.
struct ccc_route {
	struct rtb *t = lr_get_default_rtb(0, AF_MPLS_FAMILY);
	uint8_t key[4] = {};
	struct rt_req r = {};
	struct rtentry *rt = nullptr;
	int err = -1;
	ccc_route(uint32_t ifl_index, const struct rnh_t *nh, uint16_t plen = 16)
	{
		be16enc(key, (uint16_t)(ifl_index << 2));
		r.plen = plen;
		r.prefix = key;
		r.type = RTT_USER;
		r.nh_type = RNH_UNICAST;
		r.nh_index = nh->rnh_index;
		if (t != nullptr)
			err = rt_request(t, RT_OP_ADD, &r, nullptr, &rt, nullptr, nullptr, nullptr);
	}
	~ccc_route()
	{
		if (err == 0)
			KT_EXPECT_EQ(rt_request(t, RT_OP_DELETE, &r, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
	}
};

} // namespace

// The family number follows the unit's kind (71 and 36 translational);
// a link address is kept when it is 28 bytes long and refused otherwise.
KTEST(CccFrame, FamilyByKindAndLinkAddress)
{
	frdev d("demux20");
	struct ifl_t *c = d.add(1, 0x04, 0x01, 13), *t = d.add(2, 0x04, 0x21, 71), *x = d.add(3, 0x04, 0x31, 36);
	KT_ASSERT_TRUE(c != nullptr && t != nullptr && x != nullptr);
	struct iff_t *f = nullptr;
	uint8_t ll[40] = {};
	ll[0] = 27;
	KT_EXPECT_EQ(family(c, nullptr, IFR_ADD, AF_CCC, ll, &f, fr_iffconfig), EINVAL);
	KT_EXPECT_TRUE(c->ifl_family == nullptr);
	ll[0] = 28;
	ll[27] = 0x5a;
	KT_ASSERT_EQ(family(c, nullptr, IFR_ADD, AF_CCC, ll, &f, fr_iffconfig), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_af, AF_CCC);
	KT_EXPECT_TRUE(f->iff_procs == &ccc_fr_procs);
	KT_EXPECT_EQ(f->iff_mtu, 1500u);
	KT_ASSERT_TRUE(f->iff_lladdr != nullptr);
	KT_EXPECT_EQ(f->iff_lladdr[27], 0x5a);
	KT_ASSERT_EQ(family(t, nullptr, IFR_ADD, AF_TCC, nullptr, &f, fr_iffconfig), 0);
	KT_EXPECT_EQ(f->iff_af, AF_TCC);
	KT_ASSERT_EQ(family(x, nullptr, IFR_ADD, AF_CCC, nullptr, &f, fr_iffconfig), 0);
	KT_EXPECT_EQ(f->iff_af, AF_TCC);
}

// One own next hop: other kinds and sub-requests refused with nothing
// out, a match reused, other labels replacing it; plain output sends the
// frame whole through the unit, label output without its first 4 bytes,
// a down device nothing.
KTEST(CccFrame, OwnNextHopAndOutput)
{
	frdev d("demux21");
	struct ifl_t *u = d.add(1, 0x04, 0x01, 13);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, fr_iffconfig), 0);
	struct rnh_t *nh = reinterpret_cast<struct rnh_t *>(1);
	for (auto [type, sel] : { std::pair<uint8_t, uint8_t>{ 1, 0 }, { RNH_UNICAST, 1 } }) {
		nh = reinterpret_cast<struct rnh_t *>(1);
		KT_EXPECT_EQ(nh_request(f, type, sel, nullptr, &nh), EINVAL);
		KT_EXPECT_TRUE(nh == nullptr);
	}
	struct rnh_t *plain = nullptr, *again = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &plain), 0);
	KT_EXPECT_TRUE(plain->rnh_output == ccc_fr_output);
	KT_EXPECT_EQ(plain->rnh_af, AF_CCC);
	KT_EXPECT_EQ(plain->rnh_ifl_index, u->ifl_index);
	KT_EXPECT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == plain);
	static pop_request l100(100), l100b(100), l200(200);
	struct rnh_t *lab = nullptr, *lab2 = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, l100.bytes(), &lab), 0);
	KT_EXPECT_TRUE(lab != plain && lab->rnh_output == ccc_fr_tag_output);
	KT_EXPECT_TRUE(f->iff_nh == lab);
	KT_EXPECT_EQ(nh_request(f, RNH_UNICAST, 0, l100b.bytes(), &lab2), 0);
	KT_EXPECT_TRUE(lab2 == lab);
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, l200.bytes(), &lab2), 0);
	KT_EXPECT_TRUE(lab2 != lab);

	const uint8_t fr[] = { 0x04, 0x01, 0x03, 0xcc, 0x45, 0, 0, 20 };
	d.ifd->ifd_flags &= ~0xbu;
	nout = 0;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &plain), 0);
	KT_EXPECT_EQ(plain->rnh_output(plain, frame_of(fr, sizeof(fr)), RNH_OUT_FORWARD), 0);
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, l100.bytes(), &lab), 0);
	KT_EXPECT_EQ(lab->rnh_output(lab, frame_of(fr, sizeof(fr)), RNH_OUT_FORWARD), 0);
	KT_ASSERT_EQ(nout, 2);
	KT_EXPECT_EQ(out_len[0], (int)sizeof(fr));
	KT_EXPECT_EQ(out_frames[0][0], 0x04);
	KT_EXPECT_EQ(out_idx[0], u->ifl_index);
	KT_EXPECT_EQ(out_len[1], (int)sizeof(fr) - 4);
	KT_EXPECT_EQ(out_frames[1][0], 0x45);
	for (uint32_t down : { 0x1u, 0x2u, 0x8u }) {
		d.ifd->ifd_flags |= down;
		KT_EXPECT_EQ(lab->rnh_output(lab, frame_of(fr, sizeof(fr)), RNH_OUT_FORWARD), ENETDOWN);
		d.ifd->ifd_flags &= ~down;
	}
	KT_EXPECT_EQ(nout, 2);
}

// A frame on a cross-connect unit's DLCI goes whole, header and all, to
// the next hop of the unit's cross-connect route (here out of another
// cross-connect unit); a route of another length is none, and without a
// route the frame is dropped.
KTEST(CccFrame, InputFollowsTheCrossConnectRoute)
{
	frdev d("demux22");
	struct ifl_t *a = d.add(1, 0x04, 0x01, 13), *b = d.add(2, 0x04, 0x21, 13);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	struct iff_t *fa = nullptr, *fb = nullptr;
	KT_ASSERT_EQ(family(a, nullptr, IFR_ADD, AF_CCC, nullptr, &fa, fr_iffconfig), 0);
	KT_ASSERT_EQ(family(b, nullptr, IFR_ADD, AF_CCC, nullptr, &fb, fr_iffconfig), 0);
	struct rnh_t *nb = nullptr;
	KT_ASSERT_EQ(nh_request(fb, RNH_UNICAST, 0, nullptr, &nb), 0);
	d.ifd->ifd_flags &= ~0xbu;
	const uint8_t fr[] = { 0x04, 0x01, 0x03, 0xcc, 0x45, 0, 0, 20, 9, 9 };
	nout = 0;
	KT_EXPECT_EQ(fr_input(d.ifd, frame_of(fr, sizeof(fr))), 0);
	KT_EXPECT_EQ(nout, 0);
	{
		ccc_route other(a->ifl_index, nb, 14);
		KT_ASSERT_EQ(other.err, 0);
		KT_EXPECT_TRUE(ccc_findnh(a->ifl_index) == nullptr);
		KT_EXPECT_EQ(fr_input(d.ifd, frame_of(fr, sizeof(fr))), 0);
		KT_EXPECT_EQ(nout, 0);
	}
	ccc_route r(a->ifl_index, nb);
	KT_ASSERT_EQ(r.err, 0);
	KT_EXPECT_TRUE(ccc_findnh(a->ifl_index) == nb);
	KT_EXPECT_EQ(fr_input(d.ifd, frame_of(fr, sizeof(fr))), 0);
	KT_ASSERT_EQ(nout, 1);
	KT_EXPECT_EQ(out_len[0], (int)sizeof(fr));
	KT_EXPECT_EQ(memcmp(out_frames[0], fr, sizeof(fr)), 0);
	KT_EXPECT_EQ(out_idx[0], b->ifl_index);
}

namespace {

// A device of a PPP or Cisco HDLC cross-connect kind, frames caught.
struct pppdev {
	struct ifd_t *ifd;
	pppdev(const char *name, uint8_t link)
	{
		mtx_lock(&Giant);
		ifd = iftest::new_ifd(name, 107, 255);
		ifd->ifd_media.ifm_mtu = 1504;
		ifd->ifd_media.ifm_link = link;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(ccc_ppp_install(ifd), 0);
		ifd->ifd_output = capture;
		ifd->ifd_flags &= ~0xbu;
		nout = 0;
	}
	~pppdev()
	{
		if (struct ifl_t *l = ifl_find(ifd, 0)) {
			while (l->ifl_family != nullptr)
				KT_EXPECT_EQ(family(l, l->ifl_family, IFR_DELETE, 0, nullptr, nullptr, ccc_ppp_dev_iffconfig), 0);
			KT_EXPECT_EQ(unit(IFR_DELETE, 0, nullptr), 0);
		}
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
	int unit(int op, uint32_t n, struct ifl_t **out, const uint8_t *lladdr = nullptr, uint32_t flags = 0)
	{
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = n;
		lr.lladdr = lladdr;
		lr.ifl_flags = flags;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		int e = ifd->ifd_iflconfig(ifd, op == IFR_ADD ? nullptr : ifl_find(ifd, 0), op, &arg);
		if (out != nullptr)
			*out = arg.result;
		return e;
	}
};

} // namespace

// Each kind makes one unit 0 of its encapsulation, point-to-point; another
// number, a link address or a second unit is refused; the unit takes only
// the cross-connect families, and goes only once they are gone.
KTEST(CccPpp, OneUnitOfTheDeviceKind)
{
	const struct { uint8_t link, encaps; } kinds[] = { { 9, 19 }, { 15, 25 }, { 47, 54 } };
	for (const auto &k : kinds) {
		pppdev d("demux23", k.link);
		struct ifl_t *u = nullptr;
		const uint8_t ll[4] = { 4 };
		KT_EXPECT_EQ(d.unit(IFR_ADD, 1, &u), EINVAL);
		KT_EXPECT_EQ(d.unit(IFR_ADD, 0, &u, ll), EINVAL);
		KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u), 0);
		KT_ASSERT_TRUE(u != nullptr && ifl_find(d.ifd, 0) == u);
		KT_EXPECT_EQ(u->ifl_encaps, k.encaps);
		KT_EXPECT_TRUE(ccc_ppp_ifl_is_ccc(u));
		KT_EXPECT_TRUE((u->ifl_flags & 0x10) != 0);
		struct ifl_t *again = nullptr;
		KT_EXPECT_EQ(d.unit(IFR_ADD, 0, &again), EEXIST);
		struct iff_t *f = nullptr;
		KT_EXPECT_EQ(family(u, nullptr, IFR_ADD, 2, nullptr, &f, ccc_ppp_dev_iffconfig), EPFNOSUPPORT);
		KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, ccc_ppp_dev_iffconfig), 0);
		KT_EXPECT_TRUE(f->iff_procs == &ccc_ppp_procs);
		KT_EXPECT_EQ(f->iff_mtu, 1504u);
		KT_EXPECT_EQ(d.unit(IFR_DELETE, 0, nullptr), EISCONN);
		// the request's down bit mirrored into the unit
		KT_EXPECT_EQ(d.unit(IFR_CHANGE, 0, nullptr, nullptr, 0x2), 0);
		KT_EXPECT_TRUE((u->ifl_flags & 0x2) != 0);
		KT_EXPECT_EQ(d.unit(IFR_CHANGE, 0, nullptr, nullptr, 0), 0);
		KT_EXPECT_TRUE((u->ifl_flags & 0x2) == 0);
	}
}

// Going cross-connect-down tells the far end once: five LCP
// Terminate-Requests on a PPP kind, five out-of-sequence SLARP keepalives
// on Cisco HDLC, none on the translational Cisco HDLC kind or when the
// family asks for none; coming back up sends nothing.
KTEST(CccPpp, CrossConnectDownSignalsTheFarEndOnce)
{
	const uint8_t lcp[] = { 0xff, 0x03, 0xc0, 0x21, 0x05, 0x00, 0x00, 0x04 };
	struct k {
		uint8_t link;
		uint64_t fam_flags;
		int frames, len;
	} kinds[] = { { 9, 0, 5, 8 }, { 15, 0, 5, 22 }, { 47, 0, 0, 0 }, { 9, 0x80000, 0, 0 } };
	for (const k &c : kinds) {
		pppdev d("demux24", c.link);
		struct ifl_t *u = nullptr;
		KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u), 0);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, ccc_ppp_dev_iffconfig), 0);
		f->iff_flags |= c.fam_flags;
		nout = 0;
		ccc_ppp_ifl_ccc_status_change(d.ifd, u, true);
		KT_EXPECT_TRUE((u->ifl_flags & IFL_F_CCCDOWN) != 0);
		KT_ASSERT_EQ(nout, c.frames);
		for (int i = 0; i < nout; i++) {
			KT_EXPECT_EQ(out_len[i], c.len);
			KT_EXPECT_EQ(out_idx[i], u->ifl_index);
		}
		if (c.len == 8)
			KT_EXPECT_EQ(memcmp(out_frames[0], lcp, sizeof(lcp)), 0);
		if (c.len == 22) {
			KT_EXPECT_EQ(out_frames[0][0], 0x8f);
			KT_EXPECT_EQ(be16dec(out_frames[0] + 2), 0x8035);
			KT_EXPECT_EQ(be32dec(out_frames[0] + 4), 2u);
			KT_EXPECT_EQ(be32dec(out_frames[0] + 8), 0u);
			KT_EXPECT_EQ(be32dec(out_frames[0] + 12), 0xffffffffu);
			KT_EXPECT_EQ(be16dec(out_frames[0] + 16), 0xffff);
		}
		ccc_ppp_ifl_ccc_status_change(d.ifd, u, true);
		KT_EXPECT_EQ(nout, c.frames);
		ccc_ppp_ifl_ccc_status_change(d.ifd, u, false);
		KT_EXPECT_TRUE((u->ifl_flags & IFL_F_CCCDOWN) == 0);
		KT_EXPECT_EQ(nout, c.frames);
	}
	// a unit that is down itself moves nothing
	pppdev d("demux24", 9);
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u, nullptr, 0x2), 0);
	ccc_ppp_ifl_ccc_status_change(d.ifd, u, true);
	KT_EXPECT_TRUE((u->ifl_flags & IFL_F_CCCDOWN) == 0);
	KT_EXPECT_EQ(nout, 0);
}

// The keepalive reset: the device's link-down cleared (bit 1), the unit's
// hard down cleared by flag 0x4, set by 0x2, else cleared (bit 0).
KTEST(CccPpp, KeepaliveReset)
{
	struct {
		uint32_t dev, unit;
		uint16_t flags;
		uint32_t ret, dev_after, unit_after;
	} cases[] = {
		{ 0x8, 0x0, 0x0, 0x3, 0x0, 0x0 },
		{ 0x0, 0x1, 0x4, 0x1, 0x0, 0x0 },
		{ 0x0, 0x0, 0x2, 0x1, 0x0, 0x1 },
		{ 0x0, 0x1, 0x0, 0x1, 0x0, 0x0 },
	};
	for (const auto &c : cases) {
		pppdev d("demux25", 15);
		struct ifl_t *u = nullptr;
		KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u), 0);
		d.ifd->ifd_flags = (d.ifd->ifd_flags & ~0x8u) | c.dev;
		u->ifl_flags = (u->ifl_flags & ~0x1u) | c.unit;
		KT_EXPECT_EQ(ccc_reset_ka(d.ifd, c.flags), c.ret);
		KT_EXPECT_EQ(d.ifd->ifd_flags & 0x8u, c.dev_after);
		KT_EXPECT_EQ(u->ifl_flags & 0x1u, c.unit_after);
	}
	pppdev d("demux25", 15);
	d.ifd->ifd_flags |= 0x8;
	KT_EXPECT_EQ(ccc_reset_ka(d.ifd, 0), CCC_KA_DEV_CHANGED);
}

// The device's frames go to the unit's cross-connect route whole; a
// link-down device or a down unit drops them.
KTEST(CccPpp, InputToTheCrossConnectRoute)
{
	pppdev d("demux26", 9);
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, ccc_ppp_dev_iffconfig), 0);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == ccc_ppp_output);
	// the route sends the unit's frames back out of it
	ccc_route r(u->ifl_index, nh);
	KT_ASSERT_EQ(r.err, 0);
	const uint8_t ppp[] = { 0xff, 0x03, 0x00, 0x21, 0x45, 0, 0, 20 };
	nout = 0;
	KT_EXPECT_EQ(d.ifd->ifd_input(u, frame_of(ppp, sizeof(ppp))), 0);
	KT_ASSERT_EQ(nout, 1);
	KT_EXPECT_EQ(memcmp(out_frames[0], ppp, sizeof(ppp)), 0);
	d.ifd->ifd_flags |= 0x8;
	KT_EXPECT_EQ(ccc_ppp_input(d.ifd, frame_of(ppp, sizeof(ppp))), 0);
	d.ifd->ifd_flags &= ~0x8u;
	u->ifl_flags |= 0x2;
	KT_EXPECT_EQ(ccc_ppp_input(d.ifd, frame_of(ppp, sizeof(ppp))), 0);
	u->ifl_flags &= ~0x2u;
	KT_EXPECT_EQ(nout, 1);
}

// An ATM cross-connect unit's family: translational on kinds 35 and 43;
// its next hop is also its circuit's, and goes from the circuit with the
// family; frames leave through the port whole, and a frame the port passes
// up on the circuit goes, as it came, to the cross-connect route. On an
// aggregated device the circuit is the up member unit's, and no frame
// leaves while no member is up.
KTEST(CccAtm, FamilyNextHopCircuitAndFrames)
{
	using namespace atmoamfix;
	mtx_lock(&Giant);
	memset(&P, 0, sizeof(P));
	P.rx_hdr = TXHDR;
	struct ifd_t *ifd = make_port("at-2/0/7", M_TEMP);
	ifd->ifd_media.ifm_mtu = 4470;
	ifd->ifd_iffconfig = atm_iffconfig;
	struct ifl_t *u = make_unit(ifd, 1, 9, M_TEMP), *t = make_unit(ifd, 2, 35, M_TEMP);
	struct vpci_node *vc = make_vc(u, 1, 40);
	atm_unit(u)->chan_handle = htobe32_k(1u << 16 | 40);
	struct iff_t *f = nullptr, *ft = nullptr;
	KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, atm_iffconfig), 0);
	KT_EXPECT_TRUE(f->iff_procs == &ccc_atm_procs);
	KT_EXPECT_EQ(f->iff_af, AF_CCC);
	KT_EXPECT_EQ(f->iff_mtu, 4470u);
	KT_ASSERT_EQ(family(t, nullptr, IFR_ADD, AF_CCC, nullptr, &ft, atm_iffconfig), 0);
	KT_EXPECT_EQ(ft->iff_af, AF_TCC);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == ccc_atm_output);
	KT_EXPECT_TRUE(vc->vn_nh == nh);
	// a unit without its circuit found still gets its next hop
	struct rnh_t *nt = nullptr;
	KT_EXPECT_EQ(nh_request(ft, RNH_UNICAST, 0, nullptr, &nt), 0);
	KT_EXPECT_TRUE(nt != nullptr);

	ifd->ifd_flags &= ~0xbu;
	const uint8_t aal5[] = { 0x00, 0x01, 0x00, 0x28, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45 };
	KT_EXPECT_EQ(nh->rnh_output(nh, frame_of(aal5, sizeof(aal5)), RNH_OUT_FORWARD), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(P.len[0], (int)sizeof(aal5));
	KT_EXPECT_EQ(P.fwdidx[0], u->ifl_index);
	{
		// the unit's frames back out of it
		ccc_route r(u->ifl_index, nh);
		KT_ASSERT_EQ(r.err, 0);
		KT_EXPECT_EQ(atm_input(ifd, frame_of(aal5, sizeof(aal5))), 0);
		KT_ASSERT_EQ(P.n, 2);
		KT_EXPECT_EQ(memcmp(P.cell[1], aal5, sizeof(aal5)), 0);
	}
	KT_EXPECT_EQ(atm_input(ifd, frame_of(aal5, sizeof(aal5))), 0);
	KT_EXPECT_EQ(P.n, 2);
	{
		// an aggregated device: the next hop goes to the circuit of the
		// member unit that is up, and nothing leaves while none is
		static struct ifl_t *up;
		const auto saved = atm_cont_hooks.get_up;
		atm_cont_hooks.get_up = [](struct ifd_t *d, struct ifl_t *, struct ifd_t **od, struct ifl_t **ol) {
			*od = d;
			*ol = up;
		};
		ifd->ifd_kflags |= IFD_KF_AGGREGATE;
		up = nullptr;
		KT_EXPECT_EQ(nh->rnh_output(nh, frame_of(aal5, sizeof(aal5)), RNH_OUT_FORWARD), ENETDOWN);
		KT_EXPECT_EQ(P.n, 2);
		struct vpci_node *tvc = make_vc(t, 1, 41);
		atm_unit(t)->chan_handle = htobe32_k(1u << 16 | 41);
		up = t;
		struct rnh_t *again = nullptr;
		KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &again), 0);
		KT_EXPECT_TRUE(again == nh);
		KT_EXPECT_TRUE(tvc->vn_nh == nh);
		KT_EXPECT_EQ(nh->rnh_output(nh, frame_of(aal5, sizeof(aal5)), RNH_OUT_FORWARD), 0);
		KT_EXPECT_EQ(P.n, 3);
		tvc->vn_nh = nullptr;
		ifd->ifd_kflags &= ~IFD_KF_AGGREGATE;
		atm_cont_hooks.get_up = saved;
		atm_vpci_delete(t, htobe32_k(tvc->dn_vc.ifvc_vcdlci));
		atm_unit(t)->chan_handle = 0;
	}
	KT_EXPECT_EQ(family(u, f, IFR_DELETE, 0, nullptr, nullptr, atm_iffconfig), 0);
	KT_EXPECT_TRUE(vc->vn_nh == nullptr);
	KT_EXPECT_EQ(family(t, ft, IFR_DELETE, 0, nullptr, nullptr, atm_iffconfig), 0);
	atm_vpci_delete(u, htobe32_k(vc->dn_vc.ifvc_vcdlci));
	ifl_detach(u, 0, 0);
	ifl_detach(t, 0, 0);
	atm_free_ifd_state(ifd);
	ifd_detach(ifd);
	mtx_unlock(&Giant);
}

namespace {

int bundle_ops[8], nbundle_ops;
const struct ml_driver_hooks ml_hooks = {
	[](struct ifl_t *, int op) {
		if (nbundle_ops < 8)
			bundle_ops[nbundle_ops] = op;
		nbundle_ops++;
		return 0;
	},
	nullptr,
	nullptr,
};

// A multilink PPP bundle unit 0 on a link-services device whose frames are
// caught.
struct mlbundle {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	mlbundle()
	{
		mtx_lock(&Giant);
		ifd = iftest::new_ifd("ls-0/0/9");
		ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(ml_ifd_attach(ifd, &ml_hooks, 16), 0);
		ifd->ifd_output = capture;
		ifd->ifd_flags &= ~0xbu;
		ifl = iftest::new_ifl(0);
		ifl->ifl_encaps = 28;
		KT_EXPECT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
		KT_EXPECT_EQ(ml_bundle_attach(ifl), 0);
		ml_bundle_of(ifl)->bundle_type = ML_BUNDLE_MLPPP;
		nbundle_ops = 0;
		nout = 0;
	}
	~mlbundle()
	{
		while (ifl->ifl_family != nullptr)
			KT_EXPECT_EQ(family(ifl, ifl->ifl_family, IFR_DELETE, 0, nullptr, nullptr, dev_hook), 0);
		ml_bundle_detach(ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_TEMP);
		ml_ifd_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
		mtx_unlock(&Giant);
	}
	static int dev_hook(struct ifd_t *, struct iff_t *iff, int op, void *arg)
	{
		struct iff_config_arg *a = static_cast<struct iff_config_arg *>(arg);
		return ccc_ml_iffconfig(iff != nullptr ? iff->iff_ifl : a->ifl, iff, op, arg);
	}
};

} // namespace

// A multilink PPP bundle's family is translational whatever was asked, puts
// the bundle in cross-connect mode (told to the bundle driver) until it
// goes; a change to an MTU under 64 is refused; while the mode holds the
// bundle's frames go to its cross-connect route whole.
KTEST(CccMultilink, BundleModeMtuAndFrames)
{
	mlbundle b;
	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_NONE);
	KT_ASSERT_EQ(family(b.ifl, nullptr, IFR_ADD, AF_CCC, nullptr, &f, mlbundle::dev_hook), 0);
	KT_EXPECT_EQ(f->iff_af, AF_TCC);
	KT_EXPECT_TRUE(f->iff_procs == &ccc_ml_procs);
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_TCC);
	KT_ASSERT_EQ(nbundle_ops, 1);
	KT_EXPECT_EQ(bundle_ops[0], ML_BUNDLE_CHANGE);

	struct iff_req r = {};
	r.af = AF_TCC;
	struct iff_config_arg a = { &r, b.ifl, nullptr, nullptr };
	for (auto [mtu, err] : { std::pair<uint32_t, int>{ 63, EINVAL }, { 1, EINVAL }, { 64, 0 }, { 0, 0 } }) {
		r.mtu = mtu;
		KT_EXPECT_EQ(ccc_ml_iffconfig(b.ifl, f, IFR_CHANGE, &a), err);
	}

	struct rnh_t *nh = nullptr, *again = nullptr;
	KT_ASSERT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &nh), 0);
	KT_EXPECT_TRUE(nh->rnh_output == ccc_ml_output);
	KT_EXPECT_EQ(nh_request(f, RNH_UNICAST, 0, nullptr, &again), 0);
	KT_EXPECT_TRUE(again == nh);
	ccc_route rt(b.ifl->ifl_index, nh);
	KT_ASSERT_EQ(rt.err, 0);
	// an IPv4 datagram the bundle would otherwise take for itself
	const uint8_t ppp[] = { 0x00, 0x21, 0x45, 0, 0, 20, 1, 2 };
	KT_EXPECT_EQ(ml_input(b.ifd, b.ifl, frame_of(ppp, sizeof(ppp))), 0);
	KT_ASSERT_EQ(nout, 1);
	KT_EXPECT_EQ(memcmp(out_frames[0], ppp, sizeof(ppp)), 0);
	KT_EXPECT_EQ(family(b.ifl, f, IFR_DELETE, 0, nullptr, nullptr, mlbundle::dev_hook), 0);
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_NONE);
	KT_EXPECT_EQ(nbundle_ops, 2);
}

// A bundle unit running PPP whose family add carries the daemon's records,
// the last of them refused (header compression, which no bundle here
// takes): the add fails, the IPCP state and the family's record store the
// first one made go with the family, the bundle keeps no mode, and a
// later add of the family works.
KTEST(CccMultilink, RefusedPppRecordsLeaveNothing)
{
	mlbundle b;
	b.ifl->ifl_encaps = UPPP_ENCAPS_PPP_TCC;
	KT_ASSERT_EQ(uppp_ifl_attach(b.ifl), 0);
	uppp_config_info_rec e[2] = {};
	e[0].sel = 9;
	e[0].u.uppp_ncp_state.ncp_state = UPPP_STATE_OPENED;
	e[1].sel = 16;
	idl_ptr<uppp_config_info_rec> slots[2];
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
	r.af = AF_TCC;
	r.iff_flags = (uint64_t)UPPP_TCC_IPCP << 32;
	r.items = &item;
	r.nitems = 1;
	const uint64_t records = malloc_type_inuse(M_PPP_OPAQUE);
	struct iff_config_arg a = { &r, b.ifl, nullptr, nullptr };
	KT_EXPECT_EQ(ccc_ml_iffconfig(b.ifl, nullptr, IFR_ADD, &a), EINVAL);
	KT_EXPECT_TRUE(a.result == nullptr && b.ifl->ifl_family == nullptr);
	KT_EXPECT_EQ(uppp_ifl_of(b.ifl)->ncp_inet, 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_PPP_OPAQUE), records);
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_NONE);
	KT_EXPECT_EQ(nbundle_ops, 0);
	// without the refused record the same add stands
	rec.entry_count = 1;
	rec.entries.count = 1;
	KT_ASSERT_EQ(ccc_ml_iffconfig(b.ifl, nullptr, IFR_ADD, &a), 0);
	KT_EXPECT_TRUE(a.result != nullptr && b.ifl->ifl_family == a.result);
	KT_EXPECT_EQ(uppp_ifl_of(b.ifl)->ncp_inet, UPPP_STATE_OPENED);
	KT_EXPECT_EQ(family(b.ifl, a.result, IFR_DELETE, 0, nullptr, nullptr, mlbundle::dev_hook), 0);
	KT_EXPECT_EQ(uppp_ifl_of(b.ifl)->ncp_inet, 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_PPP_OPAQUE), records);
	uppp_ifl_detach(b.ifl);
	b.ifl->ifl_encaps = 28;
}

// The mode by encapsulation: a unit that is no bundle has none.
KTEST(CccMultilink, ModeOfOtherUnitsIsNone)
{
	mlbundle b;
	ml_bundle_of(b.ifl)->cc_mode = ML_CC_MODE_CCC;
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_CCC);
	b.ifl->ifl_encaps = 30;
	KT_EXPECT_EQ(ml_ifl_cc_mode(b.ifl), ML_CC_MODE_NONE);
	b.ifl->ifl_encaps = 28;
	ml_bundle_of(b.ifl)->cc_mode = ML_CC_MODE_NONE;
}

// A circuit cross-connect family's point change: the CFM state moves its
// flag (no change when it stays), item 1 is ignored, a topology item on a
// family without a topology and any other item are refused.
KTEST(CccPointChange, CfmStateAndTheItemsTaken)
{
	frdev d("demux27");
	struct ifl_t *u = d.add(1, 0x04, 0x01, 13);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, fr_iffconfig), 0);
	const uint64_t cfm = 0x400ull << 32;
	static const uint8_t up = 1, down = 0;
	struct {
		uint32_t type;
		const uint8_t *v;
		int err, changed;
		bool cfm_after;
	} rows[] = {
		{ 216, &down, 0, 0, false }, { 216, &up, 0, 1, true }, { 216, &up, 0, 0, true },
		{ 1, &down, 0, 0, true },    { 216, &down, 0, 1, false }, { 281, &down, EOPNOTSUPP, 0, false },
		{ 300, &up, EOPNOTSUPP, 0, false },
	};
	for (const auto &r : rows) {
		struct if_info_item it = { r.type, r.v, 1, 0 };
		int changed = 0;
		KT_EXPECT_EQ(ccc_iff_pointchange_tlv_idl(f, &it, 0, &changed), r.err);
		KT_EXPECT_EQ(changed, r.changed);
		KT_EXPECT_EQ((f->iff_flags & cfm) != 0, r.cfm_after);
	}
	// the engines' point change reaches it
	struct if_info_item it = { 216, &up, 1, 0 };
	struct if_pc_req pc = {};
	pc.items = &it;
	pc.nitems = 1;
	KT_EXPECT_EQ(if_pfe_iffpointchange(d.ifd, f, &pc), 0);
	KT_EXPECT_TRUE((f->iff_flags & cfm) != 0);
	// another family is none of its business
	struct iff_t other = {};
	other.iff_af = AF_TCC;
	int changed = 0;
	KT_EXPECT_EQ(ccc_iff_pointchange_tlv_idl(&other, &it, 0, &changed), EINVAL);
}

// The engines' cross-connect status of a PPP cross-connect unit: a
// non-zero status takes the cross-connect down (five frames to the far
// end), zero brings it back.
KTEST(CccPpp, EnginesStatusReachesTheUnit)
{
	pppdev d("demux28", IFML_PPP_CCC);
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.unit(IFR_ADD, 0, &u), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family(u, nullptr, IFR_ADD, AF_CCC, nullptr, &f, ccc_ppp_dev_iffconfig), 0);
	for (uint16_t status : { 1, 0 }) {
		uint8_t tlv[8];
		le16enc(tlv, (uint16_t)IFLTLV_CCC_INFO);
		le16enc(tlv + 2, sizeof(tlv));
		le16enc(tlv + 4, 1);
		le16enc(tlv + 6, status);
		struct if_pc_req pc = {};
		uint32_t changes = 0;
		nout = 0;
		KT_EXPECT_EQ(if_pfe_iflpointchange_tlv(tlv, IFLTLV_CCC_INFO, d.ifd, u, &pc, nullptr, &changes), 0);
		KT_EXPECT_EQ((u->ifl_flags & IFL_F_CCCDOWN) != 0, status != 0);
		KT_EXPECT_EQ(nout, status != 0 ? 5 : 0);
	}
}

// A bundle's cross-connect status: the bundle marked and announced; an
// MFR bundle without its DLCI still is.
KTEST(CccMultilink, BundleStatus)
{
	mlbundle b;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family(b.ifl, nullptr, IFR_ADD, AF_TCC, nullptr, &f, mlbundle::dev_hook), 0);
	ml_ifl_ccc_status_change(b.ifd, b.ifl, true, 28);
	KT_EXPECT_TRUE((b.ifl->ifl_flags & IFL_F_CCCDOWN) != 0);
	ml_ifl_ccc_status_change(b.ifd, b.ifl, false, 28);
	KT_EXPECT_TRUE((b.ifl->ifl_flags & IFL_F_CCCDOWN) == 0);
	ml_ifl_ccc_status_change(b.ifd, b.ifl, true, 48);
	KT_EXPECT_TRUE((b.ifl->ifl_flags & IFL_F_CCCDOWN) != 0);
	ml_ifl_ccc_status_change(b.ifd, b.ifl, false, 48);
	KT_EXPECT_TRUE((b.ifl->ifl_flags & IFL_F_CCCDOWN) == 0);
	// without its family nothing moves
	KT_EXPECT_EQ(family(b.ifl, f, IFR_DELETE, 0, nullptr, nullptr, mlbundle::dev_hook), 0);
	ml_ifl_ccc_status_change(b.ifd, b.ifl, true, 28);
	KT_EXPECT_TRUE((b.ifl->ifl_flags & IFL_F_CCCDOWN) == 0);
}

// The cross-connect status of an ATM cross-connect unit, as the engines
// report it: down marks the circuit and the unit once and hands the
// circuit to OAM; up clears both; a VLAN cross-connect unit is marked
// without OAM.
KTEST(CccAtm, CrossConnectStatusOfTheCircuit)
{
	using namespace atmoamfix;
	mtx_lock(&Giant);
	memset(&P, 0, sizeof(P));
	atm_oaminit();
	struct ifd_t *ifd = make_port("at-2/0/8", M_TEMP);
	struct ifl_t *u = make_unit(ifd, 1, 9, M_TEMP), *v = make_unit(ifd, 2, 72, M_TEMP);
	struct vpci_node *vc = make_vc(u, 1, 50), *vv = make_vc(v, 1, 51);
	atm_unit(u)->chan_handle = htobe32_k(1u << 16 | 50);
	atm_unit(v)->chan_handle = htobe32_k(1u << 16 | 51);
	for (int status : { 1, 1, 0 }) {
		uint8_t tlv[8];
		le16enc(tlv, (uint16_t)IFLTLV_CCC_INFO);
		le16enc(tlv + 2, sizeof(tlv));
		le16enc(tlv + 4, 1);
		le16enc(tlv + 6, (uint16_t)status);
		struct if_pc_req pc = {};
		uint32_t changes = 0;
		KT_EXPECT_EQ(if_pfe_iflpointchange_tlv(tlv, IFLTLV_CCC_INFO, ifd, u, &pc, nullptr, &changes), 0);
		KT_EXPECT_EQ((vc->dn_vc.ifvc_flags & VC_CCC_DOWN) != 0, status != 0);
		KT_EXPECT_EQ((u->ifl_flags & IFL_F_CCCDOWN) != 0, status != 0);
	}
	KT_EXPECT_TRUE(vc->oam != nullptr);
	atm_ifl_ccc_status_change(ifd, v, true);
	KT_EXPECT_TRUE((vv->dn_vc.ifvc_flags & VC_CCC_DOWN) != 0);
	KT_EXPECT_TRUE((v->ifl_flags & IFL_F_CCCDOWN) != 0);
	KT_EXPECT_TRUE(vv->oam == nullptr);
	atm_ifl_ccc_status_change(ifd, v, false);
	KT_EXPECT_TRUE((v->ifl_flags & IFL_F_CCCDOWN) == 0);
	// a unit whose circuit is not found moves nothing
	atm_unit(v)->chan_handle = 0;
	atm_ifl_ccc_status_change(ifd, v, true);
	KT_EXPECT_TRUE((v->ifl_flags & IFL_F_CCCDOWN) == 0);
	atm_unit(v)->chan_handle = htobe32_k(1u << 16 | 51);
	if_free_vpci_oam(vc, ifd);
	if_free_vpci_oam(vv, ifd);
	atm_vpci_delete(u, htobe32_k(vc->dn_vc.ifvc_vcdlci));
	atm_vpci_delete(v, htobe32_k(vv->dn_vc.ifvc_vcdlci));
	ifl_detach(u, 0, 0);
	ifl_detach(v, 0, 0);
	atm_free_ifd_state(ifd);
	ifd_detach(ifd);
	mtx_unlock(&Giant);
}
