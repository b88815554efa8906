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
#include "sys/sys/time.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

struct sent_frame {
	int len;
	uint32_t fwdidx;
	uint8_t first[64];
};
sent_frame sent;
int nsent;

int capture(struct ifd_t *, struct mbuf *m)
{
	sent.len = m->m_pkthdr.len;
	sent.fwdidx = m->m_pkthdr.fwdidx;
	m_copydata(m, 0, sent.len < 64 ? sent.len : 64, sent.first);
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
		// a change bringing the other record turns the next hop the other way
		const tcc_lladdr other(mc.mac != nullptr ? nullptr : NBR_MAC);
		struct iff_req fr = {};
		fr.af = AF_TCC;
		fr.lladdr = other.b;
		KT_ASSERT_EQ(iff_request(IFR_CHANGE, c.u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr), 0);
		KT_EXPECT_EQ(nh->rnh_type, mc.nh_type == RNH_UNICAST ? RNH_HOLD : RNH_UNICAST);
		KT_EXPECT_EQ(static_cast<struct tcc_ether_part *>(c.f->iff_media)->to_expire != 0, mc.mac != nullptr);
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

namespace {

const uint8_t PEER_MAC[6] = { 0x02, 0x00, 0x5e, 0x10, 0x20, 0x99 };
const uint8_t NBR_IP[4] = { 192, 0, 2, 1 }, PROXY_IP[4] = { 192, 0, 2, 2 }, OTHER_IP[4] = { 192, 0, 2, 9 };

// An ARP frame from src (its sender MAC too) under the given tags (VLAN
// ids, outer first), sender spa asking or telling about tpa.
struct mbuf *arp_frame(uint16_t op, const uint8_t *src, const uint8_t *spa, const uint8_t *tpa,
    std::initializer_list<uint16_t> vids = {})
{
	uint8_t f[64] = {};
	memset(f, 0xff, 6);
	memcpy(f + 6, src, 6);
	int off = 12;
	for (uint16_t v : vids) {
		be16enc(f + off, off == 12 ? 0x88a8 : 0x8100);
		be16enc(f + off + 2, (uint16_t)(0x2000 | v));   // a priority the match ignores
		off += 4;
	}
	be16enc(f + off, 0x0806);
	off += 2;
	struct arp_hdr a = {};
	be16enc(a.ar_hrd, 1);
	be16enc(a.ar_pro, 0x0800);
	a.ar_hln = 6;
	a.ar_pln = 4;
	be16enc(a.ar_op, op);
	memcpy(a.ar_sha, src, 6);
	memcpy(a.ar_spa, spa, 4);
	memcpy(a.ar_tpa, tpa, 4);
	memcpy(f + off, &a, sizeof(a));
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	memcpy(mtod(m, uint8_t *), f, 60);
	m->m_len = m->m_pkthdr.len = 60;
	return m;
}

struct tcc_part_view {
	struct tcc_ether_part *p;
	explicit tcc_part_view(struct iff_t *f) : p(static_cast<struct tcc_ether_part *>(f->iff_media)) {}
};

} // namespace

// Proxy ARP: a request for the proxy address from the neighbour is
// answered from the device's MAC; one for another address, from another
// host, or from a group MAC is not.
KTEST(TccEther, ProxyArpAnswersTheNeighbourOnly)
{
	tcc_port c("ge-0/0/24");
	KT_ASSERT_TRUE(c.u != nullptr);
	const tcc_lladdr ll(PEER_MAC);
	KT_ASSERT_EQ(c.add(ll.b), 0);
	const uint32_t was = c.port.d->ifd_flags;
	c.port.d->ifd_flags &= ~0xbu;
	const uint8_t group[6] = { 0x03, 0, 0x5e, 0, 0, 1 };
	struct arp_case {
		const uint8_t *src, *spa, *tpa;
		int answered;
	} cases[] = {
		{ PEER_MAC, NBR_IP, PROXY_IP, 1 },
		{ PEER_MAC, NBR_IP, OTHER_IP, 0 },
		{ PEER_MAC, OTHER_IP, PROXY_IP, 0 },
		{ group, NBR_IP, PROXY_IP, 0 },
		{ NBR_MAC, NBR_IP, PROXY_IP, 0 },   // not the neighbour's known MAC
	};
	for (const arp_case &ac : cases) {
		nsent = 0;
		KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REQUEST, ac.src, ac.spa, ac.tpa)), 0);
		KT_ASSERT_EQ(nsent, ac.answered);
		if (!ac.answered)
			continue;
		const uint8_t *f = sent.first;
		KT_EXPECT_EQ(memcmp(f, ac.src, 6), 0);
		KT_EXPECT_EQ(memcmp(f + 6, c.dev_mac(), 6), 0);
		KT_EXPECT_EQ(be16dec(f + 12), 0x0806);
		struct arp_hdr a;
		memcpy(&a, f + 14, sizeof(a));
		KT_EXPECT_EQ(be16dec(a.ar_op), ARPOP_REPLY);
		KT_EXPECT_EQ(memcmp(a.ar_sha, c.dev_mac(), 6), 0);
		KT_EXPECT_EQ(memcmp(a.ar_spa, PROXY_IP, 4), 0);
		KT_EXPECT_EQ(memcmp(a.ar_tha, ac.src, 6), 0);
		KT_EXPECT_EQ(memcmp(a.ar_tpa, ac.spa, 4), 0);
		KT_EXPECT_EQ(sent.fwdidx, c.u->ifl_index);
	}
	// a down unit takes nothing
	c.port.d->ifd_flags |= 0x2;
	nsent = 0;
	KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REQUEST, PEER_MAC, NBR_IP, PROXY_IP)), ENETDOWN);
	KT_EXPECT_EQ(nsent, 0);
	c.port.d->ifd_flags = was;
}

// Learning: the neighbour's reply resolves the family, makes its next hop
// unicast and its header carry the MAC; a reply from another address is
// ignored, and a configured MAC is never replaced.
KTEST(TccEther, LearnsTheNeighbourFromItsReply)
{
	for (const uint8_t *configured : { (const uint8_t *)nullptr, NBR_MAC }) {
		tcc_port c("ge-0/0/25");
		KT_ASSERT_TRUE(c.u != nullptr);
		const tcc_lladdr ll(configured);
		KT_ASSERT_EQ(c.add(ll.b), 0);
		struct rnh_t *nh = nullptr;
		KT_ASSERT_EQ(c.request(nullptr, &nh), 0);
		tcc_part_view v(c.f);
		c.port.d->ifd_flags &= ~0xbu;
		KT_EXPECT_EQ(v.p->to_expire != 0, configured == nullptr);

		KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REPLY, PEER_MAC, OTHER_IP, PROXY_IP)), 0);
		KT_EXPECT_EQ(nh->rnh_type, configured ? RNH_UNICAST : RNH_HOLD);
		KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REPLY, PEER_MAC, NBR_IP, PROXY_IP)), 0);
		KT_EXPECT_EQ(nh->rnh_type, RNH_UNICAST);
		KT_EXPECT_EQ(v.p->to_expire, 0u);
		uint8_t h[32];
		KT_ASSERT_EQ(tcc_ether_getrewrite(nh, 2, h, sizeof(h)), 6);
		KT_EXPECT_EQ(memcmp(h, configured ? NBR_MAC : PEER_MAC, 6), 0);
	}
}

// The ARP timer: an unresolved family asks when its expiry is due and is
// listed again; a second family does not re-arm the callout; the last
// one's delete stops it.
KTEST(TccEther, ArpTimer)
{
	KT_ASSERT_EQ(tcc_ether_arp_nexttime, 0u);
	tcc_port a("ge-0/0/26");
	KT_ASSERT_TRUE(a.u != nullptr);
	const tcc_lladdr ll(nullptr);
	KT_ASSERT_EQ(a.add(ll.b), 0);
	const uint32_t armed = tcc_ether_arp_nexttime;
	KT_EXPECT_GT(armed, 0u);
	{
		tcc_port b("ge-0/0/27");
		KT_ASSERT_TRUE(b.u != nullptr);
		KT_ASSERT_EQ(b.add(ll.b), 0);
		KT_EXPECT_EQ(tcc_ether_arp_nexttime, armed);
		tcc_part_view va(a.f), vb(b.f);
		const uint32_t was = a.port.d->ifd_flags;
		a.port.d->ifd_flags &= ~0xbu;
		// a is due, b not yet
		va.p->to_expire = 1;
		const uint32_t later = (uint32_t)time_uptime + 1000;
		vb.p->to_expire = later;
		nsent = 0;
		tcc_ether_arp_do_timeout(nullptr);
		KT_ASSERT_EQ(nsent, 1);
		KT_EXPECT_EQ(sent.fwdidx, a.u->ifl_index);
		const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
		KT_EXPECT_EQ(memcmp(sent.first, bcast, 6), 0);
		KT_EXPECT_EQ(be16dec(sent.first + 12), 0x0806);
		struct arp_hdr h;
		memcpy(&h, sent.first + 14, sizeof(h));
		KT_EXPECT_EQ(be16dec(h.ar_op), ARPOP_REQUEST);
		KT_EXPECT_EQ(memcmp(h.ar_sha, a.dev_mac(), 6), 0);
		KT_EXPECT_EQ(memcmp(h.ar_spa, PROXY_IP, 4), 0);
		KT_EXPECT_EQ(memcmp(h.ar_tpa, NBR_IP, 4), 0);
		KT_EXPECT_GT(va.p->to_expire, 1u);
		KT_EXPECT_EQ(tcc_ether_arp_nexttime, later);   // armed for b, the earliest left
		// a down device asks nothing, and stays listed
		a.port.d->ifd_flags |= 0x1;
		b.port.d->ifd_flags |= 0x1;
		va.p->to_expire = vb.p->to_expire = 1;
		tcc_ether_arp_do_timeout(nullptr);
		KT_EXPECT_EQ(nsent, 1);
		KT_EXPECT_GT(va.p->to_expire, 1u);
		KT_EXPECT_GT(vb.p->to_expire, 1u);
		a.port.d->ifd_flags = was;
	}
	if_req_enter(&a.port.su.ctx);   // b's fixture left the request context
	KT_EXPECT_GT(tcc_ether_arp_nexttime, 0u);
	struct iff_req fr = {};
	fr.af = AF_TCC;
	const int deleted = iff_request(IFR_DELETE, a.u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, nullptr);
	KT_ASSERT_EQ(deleted, 0);
	a.f = nullptr;
	KT_EXPECT_EQ(tcc_ether_arp_nexttime, 0u);
}

// A double-tagged unit on a device that carries one tag on host frames
// takes frames with both its tags and answers with the inner one only;
// a frame with another tag is not its.
KTEST(TccEther, DoubleTaggedUnitAnswersWithTheInnerTag)
{
	tcc_port c("ge-0/0/28");
	KT_ASSERT_TRUE(c.u != nullptr);
	const tcc_lladdr ll(PEER_MAC);
	KT_ASSERT_EQ(c.add(ll.b), 0);
	struct ether_vtag vt = {};
	be16enc(vt.outer_tpid, 0x88a8);
	be16enc(vt.outer_vid, 100);
	be16enc(vt.inner_tpid, 0x8100);
	be16enc(vt.inner_vid, 200);
	be16enc(vt.tag_count, 2);
	uint8_t *had = c.u->ifl_vtag;
	c.u->ifl_vtag = reinterpret_cast<uint8_t *>(&vt);
	const uint32_t was = c.port.d->ifd_flags;
	c.port.d->ifd_flags &= ~0xbu;
	nsent = 0;
	KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REQUEST, PEER_MAC, NBR_IP, PROXY_IP, { 100, 201 })), 0);
	KT_EXPECT_EQ(nsent, 0);
	KT_EXPECT_EQ(tcc_ether_input(c.u, arp_frame(ARPOP_REQUEST, PEER_MAC, NBR_IP, PROXY_IP, { 100, 200 })), 0);
	KT_ASSERT_EQ(nsent, 1);
	KT_EXPECT_EQ(be16dec(sent.first + 12), 0x8100);
	KT_EXPECT_EQ(be16dec(sent.first + 14), 200);
	KT_EXPECT_EQ(be16dec(sent.first + 16), 0x0806);
	struct arp_hdr a;
	memcpy(&a, sent.first + 18, sizeof(a));
	KT_EXPECT_EQ(be16dec(a.ar_op), ARPOP_REPLY);
	KT_EXPECT_EQ(memcmp(a.ar_tpa, NBR_IP, 4), 0);
	c.port.d->ifd_flags = was;
	c.u->ifl_vtag = had;
}
