// The translational cross-connect family of Ethernet units: the neighbour
// it is given, its own next hop, the header it stores and the packets it
// sends to the neighbour.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netccc/ccc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

struct sent_frame {
	int len;
	uint32_t fwdidx;
	uint8_t first[24];
};
sent_frame sent;
int nsent;

int capture(struct ifd_t *, struct mbuf *m)
{
	sent.len = m->m_pkthdr.len;
	sent.fwdidx = m->m_pkthdr.fwdidx;
	m_copydata(m, 0, sent.len < 24 ? sent.len : 24, sent.first);
	nsent++;
	m_freem(m);
	return 0;
}

const uint8_t NBR_MAC[6] = { 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 };

// The link-level record of an add: 12 bytes of address head, then the
// neighbour (192.0.2.1), the proxy (192.0.2.2), the neighbour MAC.
struct tcc_lladdr {
	uint8_t b[12 + sizeof(struct tcc_ether_info_rec)] = {};
	explicit tcc_lladdr(const uint8_t *mac)
	{
		b[0] = sizeof(b);
		b[1] = ETHER_SDL_FAMILY;
		const uint8_t addrs[8] = { 192, 0, 2, 1, 192, 0, 2, 2 };
		memcpy(b + 12, addrs, sizeof(addrs));
		if (mac != nullptr)
			memcpy(b + 20, mac, 6);
	}
};

// A port whose frames are caught, with a cross-connect unit (unit 0,
// encapsulation 39).
struct tcc_port {
	port_fixture port;
	struct ifl_t *u = nullptr;
	struct iff_t *f = nullptr;
	explicit tcc_port(const char *name) : port(name)
	{
		if (port.d == nullptr)
			return;
		port.d->ifd_output = capture;
		uint8_t lp[8] = {};
		lp[5] = 39;
		struct ifd_req r = {};
		r.index = port.d->ifd_index;
		struct ifl_req l = {};
		l.linkparams = lp;
		l.linkparams_len = sizeof(lp);
		(void)ifl_request(IFR_ADD, &r, &l, &u);
		nsent = 0;
	}
	int add(const uint8_t *lladdr)
	{
		struct iff_req fr = {};
		fr.af = AF_TCC;
		fr.lladdr = lladdr;
		return iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &f);
	}
	~tcc_port()
	{
		if (u == nullptr)
			return;
		struct iff_req fr = {};
		fr.af = AF_TCC;
		if (f != nullptr)
			KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
		struct ifd_req r = {};
		r.index = port.d->ifd_index;
		struct ifl_req l = {};
		KT_EXPECT_EQ(ifl_request(IFR_DELETE, &r, &l, nullptr), 0);
	}
	int request(const uint8_t *tag, struct rnh_t **out) const
	{
		struct rt_iff_nhreq_args a = { nullptr, RNH_UNICAST, 0, 0, nullptr, 0, u->ifl_index, 0, nullptr, tag, out };
		return f->iff_procs->slot[IFFP_NHREQUEST](f, &a, 0);
	}
	const uint8_t *dev_mac() const { return ether_station_mac(port.d); }
};

struct mbuf *packet_of(int len)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	for (int i = 0; i < len; i++)
		mtod(m, uint8_t *)[i] = (uint8_t)(0xa0 + i);
	m->m_len = m->m_pkthdr.len = len;
	return m;
}

} // namespace

// A configured neighbour MAC makes the own next hop unicast; an absent one
// leaves it held; a record too short for the addresses is refused and
// leaves no family.
KTEST(TccEther, FamilyAndOwnNextHop)
{
	struct mac_case {
		const uint8_t *mac;
		uint8_t nh_type;
	} cases[] = { { NBR_MAC, RNH_UNICAST }, { nullptr, RNH_HOLD } };
	for (const mac_case &mc : cases) {
		tcc_port c("ge-0/0/21");
		KT_ASSERT_TRUE(c.u != nullptr);
		const tcc_lladdr ll(mc.mac);
		KT_ASSERT_EQ(c.add(ll.b), 0);
		KT_ASSERT_TRUE(c.f != nullptr);
		KT_EXPECT_TRUE(c.f->iff_procs == &tcc_ether_procs);
		KT_EXPECT_EQ(c.f->iff_af, AF_TCC);
		struct rnh_t *nh = nullptr, *again = nullptr;
		KT_ASSERT_EQ(c.request(nullptr, &nh), 0);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, mc.nh_type);
		KT_EXPECT_TRUE(nh->rnh_output == tcc_ether_output);
		KT_EXPECT_EQ(nh->rnh_ifl_index, c.u->ifl_index);
		KT_EXPECT_EQ(c.request(nullptr, &again), 0);
		KT_EXPECT_TRUE(again == nh);
	}
	tcc_port c("ge-0/0/21");
	KT_ASSERT_TRUE(c.u != nullptr);
	tcc_lladdr ll(NBR_MAC);
	ll.b[0] = 20;
	KT_EXPECT_EQ(c.add(ll.b), EINVAL);
	KT_EXPECT_TRUE(c.f == nullptr);
	KT_EXPECT_TRUE(iff_find(c.u, AF_TCC) == nullptr);
}

// The stored header by the unit's tags: two tags go on host frames only
// when the device carries both, else the inner one alone.
KTEST(TccEther, RewriteByTags)
{
	tcc_port c("ge-0/0/22");
	KT_ASSERT_TRUE(c.u != nullptr);
	const tcc_lladdr ll(NBR_MAC);
	KT_ASSERT_EQ(c.add(ll.b), 0);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(c.request(nullptr, &nh), 0);
	auto *p = static_cast<struct tcc_ether_part *>(c.f->iff_media);

	uint8_t h[32] = {};
	KT_EXPECT_EQ(tcc_ether_getrewrite(nh, 0, h, sizeof(h)), ETHER_HDR_LEN);
	KT_EXPECT_EQ(memcmp(h, NBR_MAC, 6), 0);
	KT_ASSERT_TRUE(c.dev_mac() != nullptr);
	KT_EXPECT_EQ(memcmp(h + 6, c.dev_mac(), 6), 0);
	KT_EXPECT_EQ(be16dec(h + 12), 0x0800);
	KT_EXPECT_EQ(tcc_ether_getrewrite(nh, 2, h, sizeof(h)), 6);
	KT_EXPECT_EQ(tcc_ether_getrewrite(nh, 1, h, sizeof(h)), 0);
	KT_EXPECT_EQ(tcc_ether_getrewrite(nullptr, 0, h, sizeof(h)), EAFNOSUPPORT);

	// the unit's tags as this test gives them; the header is rebuilt
	struct ether_vtag vt = {};
	be16enc(vt.outer_tpid, 0x88a8);
	be16enc(vt.outer_vid, 100);
	be16enc(vt.inner_tpid, 0x8100);
	be16enc(vt.inner_vid, 200);
	uint8_t *was = c.u->ifl_vtag;
	c.u->ifl_vtag = reinterpret_cast<uint8_t *>(&vt);
	struct tag_case {
		uint16_t count, tpid, vid;
	} cases[] = { { 1, 0x88a8, 100 }, { 2, 0x8100, 200 } };
	for (const tag_case &tc : cases) {
		be16enc(vt.tag_count, tc.count);
		p->built = 0;
		memset(h, 0, sizeof(h));
		KT_EXPECT_EQ(tcc_ether_getrewrite(nh, 0, h, sizeof(h)), ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN);
		KT_EXPECT_EQ(be16dec(h + 12), tc.tpid);
		KT_EXPECT_EQ(be16dec(h + 14), tc.vid);
		KT_EXPECT_EQ(be16dec(h + 16), 0x0800);
	}
	c.u->ifl_vtag = was;
	p->built = 0;
}

// Packets leave with the stored header over the room in front, marked
// with the unit; a down device, a missing header or a packet without room
// for it sends nothing.
KTEST(TccEther, Output)
{
	tcc_port c("ge-0/0/23");
	KT_ASSERT_TRUE(c.u != nullptr);
	const tcc_lladdr ll(NBR_MAC);
	KT_ASSERT_EQ(c.add(ll.b), 0);
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(c.request(nullptr, &nh), 0);
	const uint32_t was = c.port.d->ifd_flags;
	c.port.d->ifd_flags &= ~0xbu;

	// not built before its first rewrite
	KT_EXPECT_EQ(tcc_ether_output(nh, packet_of(60), 0), EAFNOSUPPORT);
	KT_EXPECT_EQ(nsent, 0);
	uint8_t h[32];
	KT_ASSERT_EQ(tcc_ether_getrewrite(nh, 0, h, sizeof(h)), ETHER_HDR_LEN);
	KT_EXPECT_EQ(tcc_ether_output(nh, packet_of(60), 0), 0);
	KT_ASSERT_EQ(nsent, 1);
	KT_EXPECT_EQ(sent.len, 60);
	KT_EXPECT_EQ(sent.fwdidx, c.u->ifl_index);
	KT_EXPECT_EQ(memcmp(sent.first, h, ETHER_HDR_LEN), 0);
	KT_EXPECT_EQ(sent.first[ETHER_HDR_LEN], 0xa0 + ETHER_HDR_LEN);

	KT_EXPECT_EQ(tcc_ether_output(nh, packet_of(ETHER_HDR_LEN - 1), 0), EAFNOSUPPORT);
	for (uint32_t down : { 0x1u, 0x2u, 0x8u }) {
		c.port.d->ifd_flags |= down;
		KT_EXPECT_EQ(tcc_ether_output(nh, packet_of(60), 0), ENETDOWN);
		c.port.d->ifd_flags &= ~down;
	}
	KT_EXPECT_EQ(nsent, 1);
	c.port.d->ifd_flags = was;
}
