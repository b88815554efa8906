// The ISO family on Frame Relay units: what a request may make of it (one
// a point-to-point unit, an MTU under the link overhead), the frame a PDU
// leaves in (the DLCI's address, FE FE on encapsulation 70, the UI control
// byte, then the PDU from its NLPID), the unit's one next hop and the pops
// over it, and the link address ES-IS is given for what the unit received.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/iso.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

struct iso_fr_capture {
	uint8_t b[96];
	int len;
	uint32_t idx;
	int n;
} iso_fr_out;

int iso_fr_capture_output(struct ifd_t *, struct mbuf *m)
{
	iso_fr_out.n++;
	iso_fr_out.len = m->m_pkthdr.len;
	iso_fr_out.idx = m->m_pkthdr.fwdidx;
	m_copydata(m, 0, m->m_pkthdr.len < 96 ? m->m_pkthdr.len : 96, iso_fr_out.b);
	m_freem(m);
	return 0;
}

struct iso_fr_dev {
	struct ifd_t *ifd;
	iso_fr_dev()
	{
		ifd = frtest::make("demux7", iso_fr_capture_output);
		iso_fr_out = {};
	}
	~iso_fr_dev()
	{
		frtest::destroy(ifd);
	}
	struct ifl_t *unit(uint32_t n, uint32_t flags, uint8_t a0, uint8_t a1, uint8_t encaps = 0)
	{
		return frtest::unit(ifd, n, flags, { a0, a1 }, encaps);
	}
	int iso(struct ifl_t *l, uint32_t mtu = 0, struct iff_t **out = nullptr)
	{
		struct iff_req r = {};
		r.af = AF_ISO_FAMILY;
		r.mtu = mtu;
		struct iff_config_arg a = { &r, l, nullptr, nullptr };
		const int e = fr_iffconfig(ifd, nullptr, IFR_ADD, &a);
		if (out != nullptr)
			*out = a.result;
		return e;
	}
};

// A PDU from its NLPID on: an ES-IS hello's first bytes.
const uint8_t ISO_PDU[12] = { 0x82, 12, 1, 0, 2, 0, 30, 0, 0, 1, 0xaa, 0xbb };

int send(struct iff_t *f, const uint8_t *p, int n)
{
	struct mbuf *m = m_devget((char *)p, n, 0, 0, nullptr);
	if (m == nullptr)
		return -1;
	struct iso_output_args a = { f->iff_ifl, m, nullptr };
	return f->iff_procs->slot[ISOFP_OUTPUT](f, &a, 0);
}

KTEST(IsoFr, FamilyRequests)
{
	iso_fr_dev d;
	struct ifl_t *p2p = d.unit(1, FR_IFL_P2P, 0x04, 0x61), *mp = d.unit(2, FR_IFL_P2MP, 0, 0);
	KT_ASSERT_TRUE(p2p != nullptr && mp != nullptr);
	// a multipoint unit has no one peer
	KT_EXPECT_EQ(d.iso(mp), EDESTADDRREQ);
	KT_EXPECT_TRUE(iff_find(mp, AF_ISO_FAMILY) == nullptr);
	// the 2-byte address, UI and NLPID room
	KT_EXPECT_EQ(d.iso(p2p, 1497), E2BIG);
	KT_EXPECT_TRUE(iff_find(p2p, AF_ISO_FAMILY) == nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(d.iso(p2p, 0, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_mtu, 1496u);
	KT_EXPECT_EQ(d.iso(p2p), EISCONN);
	// a change's MTU under the same rule
	struct iff_req r = {};
	r.af = AF_ISO_FAMILY;
	r.mtu = 1497;
	struct iff_config_arg a = { &r, p2p, nullptr, nullptr };
	KT_EXPECT_EQ(fr_iffconfig(d.ifd, f, IFR_CHANGE, &a), E2BIG);
	r.mtu = 600;
	KT_EXPECT_EQ(fr_iffconfig(d.ifd, f, IFR_CHANGE, &a), 0);
	KT_EXPECT_EQ(f->iff_mtu, 600u);
}

// The frame of each encapsulation, counted on the unit; a PDU that is no
// CLNP datagram and does not fit is refused, never cut.
KTEST(IsoFr, OutputFraming)
{
	const struct {
		uint8_t encaps;
		uint8_t hdr[5];
		int hl;
	} cases[] = {
		{ 0, { 0x04, 0x61, 0x03 }, 3 },
		{ FR_ENCAPS_ETHERTYPE, { 0x04, 0x61, 0xfe, 0xfe, 0x03 }, 5 },
	};
	for (const auto &c : cases) {
		iso_fr_dev d;
		struct ifl_t *l = d.unit(1, FR_IFL_P2P, 0x04, 0x61, c.encaps);
		KT_ASSERT_TRUE(l != nullptr);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(d.iso(l, 0, &f), 0);
		KT_ASSERT_EQ(send(f, ISO_PDU, sizeof(ISO_PDU)), 0);
		KT_ASSERT_EQ(iso_fr_out.n, 1);
		KT_EXPECT_EQ(iso_fr_out.len, c.hl + (int)sizeof(ISO_PDU));
		KT_EXPECT_EQ(memcmp(iso_fr_out.b, c.hdr, c.hl), 0);
		KT_EXPECT_EQ(memcmp(iso_fr_out.b + c.hl, ISO_PDU, sizeof(ISO_PDU)), 0);
		KT_EXPECT_EQ(iso_fr_out.idx, l->ifl_index);
		KT_EXPECT_EQ(reinterpret_cast<struct fr_ifl *>(l)->fr_opackets, 1u);
		f->iff_mtu = 8;
		KT_EXPECT_EQ(send(f, ISO_PDU, sizeof(ISO_PDU)), EMSGSIZE);
		KT_EXPECT_EQ(iso_fr_out.n, 1);
		// a unit that is down sends nothing
		f->iff_mtu = 1496;
		l->ifl_flags |= 0x2;
		KT_EXPECT_EQ(send(f, ISO_PDU, sizeof(ISO_PDU)), ENETDOWN);
		l->ifl_flags &= ~0x2u;
		KT_EXPECT_EQ(iso_fr_out.n, 1);
	}
}

// The unit's one next hop: the same for every request; none with a link
// address or flags, none on a unit that is not point-to-point.
KTEST(IsoFr, TheUnitsOneNextHop)
{
	iso_fr_dev d;
	struct ifl_t *l = d.unit(1, FR_IFL_P2P, 0x04, 0x61);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(d.iso(l, 0, &f), 0);
	iff_proc_t req = iffp_slot(f, IFFP_NHREQUEST);
	KT_ASSERT_TRUE(req != nullptr);
	struct rnh_t *nh = nullptr, *again = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &nh;
	KT_ASSERT_EQ(req(f, &a, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(nh->rnh_iff == f);
	a.out = &again;
	KT_EXPECT_EQ(req(f, &a, 0), 0);
	KT_EXPECT_TRUE(again == nh);
	const uint8_t gw[4] = { 1, 2, 3, 4 };
	a.gateway = gw;
	KT_EXPECT_EQ(req(f, &a, 0), EOPNOTSUPP);
	a.gateway = nullptr;
	a.nh_flags = 1;
	KT_EXPECT_EQ(req(f, &a, 0), EINVAL);
	a.nh_flags = 0;
	l->ifl_flags &= ~FR_IFL_P2P;
	KT_EXPECT_EQ(req(f, &a, 0), EOPNOTSUPP);
	l->ifl_flags |= FR_IFL_P2P;
	// the next hop sends the PDU in the unit's frame
	struct mbuf *m = m_devget((char *)ISO_PDU, sizeof(ISO_PDU), 0, 0, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(nh->rnh_output(nh, m, 0), 0);
	KT_EXPECT_EQ(iso_fr_out.n, 1);
	KT_EXPECT_EQ(iso_fr_out.b[2], 0x03);
}

// A label request on the unit's next hop: a pop gives one label next hop
// per key over it, without a gateway, sending nothing itself; a push is
// refused. One with a gateway keeps a copy; one longer than an ISO socket
// address, or over a next hop that is not unicast, is refused. The label
// next hops go with the family.
KTEST(IsoFr, PopsOverTheUnitsOneNextHop)
{
	iso_fr_dev d;
	struct ifl_t *l = d.unit(1, FR_IFL_P2P, 0x04, 0x61);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(d.iso(l, 0, &f), 0);
	iff_proc_t req = iffp_slot(f, IFFP_NHREQUEST);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	struct rnh_t *nh = nullptr, *lnh = nullptr, *again = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &nh;
	KT_ASSERT_EQ(req(f, &a, 0), 0);
	a.tag = push;
	a.out = &lnh;
	KT_EXPECT_EQ(req(f, &a, 0), EOPNOTSUPP);
	KT_EXPECT_TRUE(lnh == nullptr);
	a.tag = pop;
	KT_ASSERT_EQ(req(f, &a, 0), 0);
	a.out = &again;
	KT_ASSERT_EQ(req(f, &a, 0), 0);
	KT_ASSERT_TRUE(lnh != nullptr && lnh == again && lnh != nh);
	KT_EXPECT_TRUE(rnh_has_valid_tag(lnh));
	KT_EXPECT_TRUE(lnh->rnh_iff == f);
	KT_EXPECT_TRUE(lnh->rnh_output == discard_output);
	KT_EXPECT_TRUE(lnh->rnh_addr == nullptr);
	KT_EXPECT_EQ(tag_nh_parent(lnh), nh->rnh_index);

	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	uint8_t gw[40] = { 13, AF_ISO_FAMILY, 0, 0, 0, 8, 0x49, 0, 1, 2, 3, 4, 5 };
	struct rnh_t *g = nullptr;
	KT_EXPECT_EQ(tag_if_nhrequest_iso(f, lnh, gw, &g, pop_tag), EINVAL);
	gw[0] = 40;
	KT_EXPECT_EQ(tag_if_nhrequest_iso(f, nh, gw, &g, pop_tag), EINVAL);
	gw[0] = 13;
	KT_ASSERT_EQ(tag_if_nhrequest_iso(f, nh, gw, &g, pop_tag), 0);
	KT_ASSERT_TRUE(g != nullptr && g != lnh && g->rnh_addr != nullptr);
	KT_EXPECT_EQ(memcmp(g->rnh_addr, gw, 13), 0);
	KT_EXPECT_TRUE(g->rnh_addr != gw);

	const uint32_t freed = tag_control_stats[1];
	struct iff_config_arg del = { nullptr, l, nullptr, nullptr };
	KT_ASSERT_EQ(fr_iffconfig(d.ifd, f, IFR_DELETE, &del), 0);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
}

// What ES-IS is told of a frame's source: the unit's DLCI address, then
// the UI control byte; the media took the header off already.
KTEST(IsoFr, LinkAddressOfTheUnit)
{
	iso_fr_dev d;
	struct ifl_t *l = d.unit(1, FR_IFL_P2P, 0x04, 0x61);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(d.iso(l, 0, &f), 0);
	struct mbuf *m = m_devget((char *)ISO_PDU, sizeof(ISO_PDU), 0, 0, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	struct iso_sdl sdl;
	struct iso_sdl_args a = { m, &sdl };
	KT_EXPECT_EQ(f->iff_procs->slot[ISOFP_SDL](f, &a, 0), 0);
	m_freem(m);
	KT_EXPECT_EQ(sdl.sdl_family, ISO_SDL_AF_LINK);
	KT_EXPECT_EQ(sdl.sdl_index, l->ifl_index);
	KT_EXPECT_EQ(sdl.sdl_alen, 3);
	const uint8_t want[3] = { 0x04, 0x61, 0x03 };
	KT_EXPECT_EQ(memcmp(sdl.sdl_data, want, 3), 0);
}

} // namespace
