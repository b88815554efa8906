// Secure tunnel units: link type 46 and encapsulation 69 whatever the link
// information says of the encapsulation, the MTU from it or the device;
// inet and inet6 only; the family's one next hop and its replication
// rewrite.
#include "schema/ifa.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_st.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

#include <initializer_list>

namespace {

struct ifd_t *stkt_device(const char *name, uint32_t index, uint32_t mtu)
{
	struct ifd_attrs attrs = {};
	attrs.media.ifm_porttype = 13;
	attrs.media.ifm_fpc_slot = 1;
	attrs.media.ifm_mtu = mtu;
	struct ifd_req req = {};
	req.attrs = &attrs;
	req.index = index;
	struct ifd_t *dev = nullptr;
	return st_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(name), name, &req, &dev) == 0 ? dev : nullptr;
}

struct ifl_t *stkt_unit(struct ifd_t *dev, uint32_t unit, const uint8_t *params, uint32_t plen)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.linkparams = params;
	lreq.linkparams_len = plen;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	return st_iflconfig(dev, nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

int stkt_family(struct ifl_t *ifl, uint8_t af, uint32_t mtu, struct iff_t **out)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	const int e = st_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa);
	*out = fa.result;
	return e;
}

} // namespace

// Without link information: link type 46, encapsulation 69, the device's
// MTU. With it: its MTU, a link type of 0 taken as 46, its encapsulation
// not kept. ISO is refused; inet and inet6 take the unit's MTU (or their
// own) and follow it; the unit goes after its families.
KTEST(StTunnel, UnitsAndFamilies)
{
	arptest::make();
	struct ifd_t *dev = stkt_device("st0", 3301, 9000);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *bare = stkt_unit(dev, 0, nullptr, 0);
	KT_ASSERT_TRUE(bare != nullptr);
	KT_EXPECT_EQ(bare->ifl_linktype, ST_LINKTYPE);
	KT_EXPECT_EQ(bare->ifl_encaps, ST_ENCAPS);
	KT_EXPECT_EQ(st_unit(bare)->st_mtu, 9000u);
	uint8_t params[8] = {};
	const uint32_t mtu = 1400;
	memcpy(params, &mtu, 4);
	params[5] = 14;
	struct ifl_t *withp = stkt_unit(dev, 1, params, sizeof(params));
	KT_ASSERT_TRUE(withp != nullptr);
	KT_EXPECT_EQ(withp->ifl_linktype, ST_LINKTYPE);
	KT_EXPECT_EQ(withp->ifl_encaps, ST_ENCAPS);
	KT_EXPECT_EQ(st_unit(withp)->st_mtu, 1400u);

	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(stkt_family(withp, 7, 0, &f), EPFNOSUPPORT);
	KT_EXPECT_EQ(stkt_family(withp, 37, 0, &f), EPFNOSUPPORT);
	KT_ASSERT_EQ(stkt_family(withp, 2, 0, &f), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	struct iff_t *f6 = nullptr;
	KT_ASSERT_EQ(stkt_family(withp, 28, 1300, &f6), 0);
	KT_EXPECT_EQ(f6->iff_mtu, 1300u);
	st_unit(withp)->st_mtu = 1450;
	struct iffp_ifchange_args ca = { 0 };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, &ca, 0x8000), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1450u);

	// the family's one next hop, type 2 only
	struct rnh_t *nh = nullptr, *again = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = 1;
	na.out = &nh;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), EPFNOSUPPORT);
	na.type = RNH_UNICAST;
	na.nh_flags = 1;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), EINVAL);
	na.nh_flags = 0;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE((nh->rnh_kflags & 0x8) != 0);
	na.out = &again;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	KT_EXPECT_TRUE(again == nh);
	uint8_t buf[16];
	memset(buf, 0xee, sizeof(buf));
	struct iff_rewrite_args ra = { nh, buf, sizeof(buf) };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 2), 0);
	KT_EXPECT_EQ(buf[0], 0xee);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 3), 16);
	const uint8_t want[16] = { 0x10, 0x12, 0, 0, 0, 0, 0, 0, 0xc5, 0, 4, 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(memcmp(buf, want, 16), 0);

	KT_EXPECT_EQ(st_iflconfig(dev, withp, IFR_DELETE, nullptr), EISCONN);
	KT_EXPECT_EQ(st_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iffconfig(dev, f6, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, withp, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, bare, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, nullptr, 4, nullptr), EOPNOTSUPP);
}

namespace {

struct mbuf *st_sent[8];
int st_nsent;

int st_capture(struct ifd_t *, struct mbuf *m)
{
	if (st_nsent < 8)
		st_sent[st_nsent++] = m;
	else
		m_freem(m);
	return 0;
}

void st_clear()
{
	for (int i = 0; i < st_nsent; i++)
		m_freem(st_sent[i]);
	st_nsent = 0;
}

struct mbuf *st_ip6_packet(int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t h[40] = { 0x60 };
	be16enc(h + 4, (uint16_t)len);
	h[6] = 59;
	h[7] = 64;
	h[8] = 0x20;
	h[9] = 0x01;
	h[10] = 0x0d;
	h[11] = 0xb8;
	h[23] = 1;
	memcpy(h + 24, h + 8, 16);
	h[39] = 2;
	m_append(m, 40, h);
	static const uint8_t zero[64] = {};
	m_append(m, len, zero);
	return m;
}

} // namespace

// What the host sends into an st unit goes to the engines as it is: no
// link header, the unit in the output word, marked a layer-3 packet,
// fragments to the family MTU, counted on the unit. A family that is down
// or a device out of buffers sends nothing.
KTEST(StTunnel, OutputGoesToTheEnginesWithoutALinkHeader)
{
	arptest::make();
	struct ifd_t *dev = stkt_device("st0", 3302, 9000);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_TRUE(dev->ifd_output == st_ifoutput);
	struct ifl_t *u = stkt_unit(dev, 0, nullptr, 0);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr, *f6 = nullptr;
	KT_ASSERT_EQ(stkt_family(u, 2, 1400, &f), 0);
	KT_ASSERT_EQ(stkt_family(u, 28, 1400, &f6), 0);
	// the engines' report of the link: up
	dev->ifd_flags &= ~0x1u;
	int (*was)(struct ifd_t *, struct mbuf *) = st_engine_output;
	st_engine_output = st_capture;

	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr && nh->rnh_output != nullptr);
	KT_ASSERT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(192, 0, 2, 9), 100), 0), 0);
	KT_ASSERT_EQ(st_nsent, 1);
	KT_EXPECT_EQ(st_sent[0]->m_pkthdr.len, 100);
	KT_EXPECT_EQ(mtod(st_sent[0], uint8_t *)[0], 0x45);
	KT_EXPECT_EQ(st_sent[0]->m_pkthdr.fwdidx, u->ifl_index);
	KT_EXPECT_TRUE((st_sent[0]->m_flags & TTP_MF_L3) != 0);
	KT_EXPECT_EQ(st_unit(u)->st_stats.opackets, 1u);
	KT_EXPECT_EQ(st_unit(u)->st_stats.obytes, 100u);
	st_clear();

	// 3000 bytes over 1400: three fragments, none above the MTU
	KT_ASSERT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(192, 0, 2, 9), 3000), 0), 0);
	KT_EXPECT_EQ(st_nsent, 3);
	for (int i = 0; i < st_nsent; i++)
		KT_EXPECT_TRUE(st_sent[i]->m_pkthdr.len <= 1400);
	KT_EXPECT_EQ(st_unit(u)->st_stats.opackets, 4u);
	st_clear();

	// IPv6 through the inet6 family's next hop; group packets through moutput
	struct rnh_t *nh6 = nullptr;
	na.out = &nh6;
	KT_ASSERT_EQ(iffp_slot(f6, IFFP_NHREQUEST)(f6, &na, 0), 0);
	KT_ASSERT_EQ(nh6->rnh_output(nh6, st_ip6_packet(60), 0), 0);
	KT_ASSERT_EQ(st_nsent, 1);
	KT_EXPECT_EQ(st_sent[0]->m_pkthdr.len, 100);
	KT_EXPECT_EQ(mtod(st_sent[0], uint8_t *)[0] >> 4, 6);
	st_clear();
	struct iffp_moutput_args ma = { arptest::ip_packet(arptest::ip(224, 0, 0, 5), 60), nullptr };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &ma, 0), 0);
	KT_EXPECT_EQ(st_nsent, 1);
	st_clear();

	// down, out of buffers: nothing goes
	f->iff_flags |= 0x4;
	KT_EXPECT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(192, 0, 2, 9), 100), 0), ENETDOWN);
	f->iff_flags &= ~0x4ull;
	KT_ASSERT_TRUE(st_ifd_odrops(dev) != nullptr);
	const uint64_t drops = *st_ifd_odrops(dev);
	dev->ifd_flags |= 0x200;
	KT_EXPECT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(192, 0, 2, 9), 100), 0), ENOBUFS);
	ma.m = arptest::ip_packet(arptest::ip(224, 0, 0, 5), 60);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &ma, 0), ENOBUFS);
	dev->ifd_flags &= ~0x200u;
	KT_EXPECT_EQ(st_nsent, 0);
	// counted on the device, once a packet
	KT_EXPECT_EQ(*st_ifd_odrops(dev) - drops, 2u);
	KT_EXPECT_TRUE(st_ifd_odrops(u->ifl_dev) == st_ifd_odrops(dev));

	st_engine_output = was;
	KT_EXPECT_EQ(st_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iffconfig(dev, f6, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, u, IFR_DELETE, nullptr), 0);
}

namespace {

// A link-level gateway naming tunnel identifier id (alen address bytes).
struct st_gw {
	uint8_t b[20] = {};
	st_gw(uint32_t id, uint8_t alen = 4)
	{
		b[0] = 20;
		b[1] = 18;
		b[10] = alen;
		be32enc(b + 12, id);
	}
};

int st_route(struct iff_t *f, int op, uint32_t dst, const uint8_t *gw, struct rtentry **out = nullptr)
{
	uint8_t key[4];
	be32enc(key, dst);
	struct rtentry *rt = nullptr;
	struct rt_iff_route_args a = { rt_table_get(2, 0), op, 32, key, RTT_IFDEST, f->iff_ifl->ifl_index, RNH_UNICAST,
		0, gw, out != nullptr ? out : &rt, 0, 0 };
	return iffp_slot(f, IFFP_RTREQUEST)(f, &a, 0);
}

} // namespace

// The remote ends of a multipoint st unit: a host route each under the
// unit's prefix, its next hop carrying the identifier the gateway names
// (given back by the replication rewrite), and a circuit of that
// identifier on the unit; a change moves the circuit, a delete or the
// family's delete takes both. Refusals: a bad gateway, a second route, a
// point-to-point unit.
KTEST(StTunnel, TunnelEndsAreHostRoutesWithTheirCircuits)
{
	arptest::make();
	struct ifd_t *dev = stkt_device("st0", 3303, 9000);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *u = stkt_unit(dev, 0, nullptr, 0);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(stkt_family(u, 2, 0, &f), 0);
	struct rnh_t *fnh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &fnh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	// the unit's prefix, 198.51.100.0/24
	struct rtb *rtb = rt_table_get(2, 0);
	const uint8_t pfx[4] = { 198, 51, 100, 0 };
	struct rtentry *cover = rt_add(rtb, 24, pfx, 0, RTT_IFDEST, u->ifl_index, 0, fnh, nullptr);
	KT_ASSERT_TRUE(cover != nullptr);
	const uint32_t far = 0xc6336409;   // 198.51.100.9

	st_gw g1(0x01020304), g2(0x0a0b0c0d), shorty(0x05060708, 2);
	uint8_t wrong[20] = { 20, 2 };
	KT_EXPECT_EQ(st_route(f, RT_OP_ADD, far, nullptr), EDESTADDRREQ);
	KT_EXPECT_EQ(st_route(f, RT_OP_ADD, far, wrong), EDESTADDRREQ);
	KT_EXPECT_EQ(st_route(f, RT_OP_ADD, far, shorty.b), EINVAL);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(st_route(f, RT_OP_ADD, far, g1.b, &rt), 0);
	KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
	KT_EXPECT_EQ(rt->rt_plen, 32);
	struct ifvc_t *vc = ifvc_get(u, 0x01020304);
	KT_ASSERT_TRUE(vc != nullptr);
	KT_EXPECT_EQ(vc->ifvc_dst, far);
	KT_EXPECT_TRUE((vc->ifvc_flags & 0x2) != 0);
	uint8_t buf[16];
	struct iff_rewrite_args ra = { rt->rt_nh, buf, sizeof(buf) };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 3), 16);
	KT_EXPECT_EQ(be32dec(buf + 12), 0x01020304u);
	KT_EXPECT_EQ(st_route(f, RT_OP_ADD, far, g1.b), EEXIST);

	// a new identifier: the circuit moves, the next hop says it
	KT_ASSERT_EQ(st_route(f, RT_OP_CHANGE, far, g2.b), 0);
	KT_EXPECT_TRUE(ifvc_get(u, 0x01020304) == nullptr);
	KT_EXPECT_TRUE(ifvc_get(u, 0x0a0b0c0d) != nullptr);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 3), 16);
	KT_EXPECT_EQ(be32dec(buf + 12), 0x0a0b0c0du);
	KT_ASSERT_EQ(st_route(f, RT_OP_DELETE, far, nullptr), 0);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr);
	KT_EXPECT_EQ(st_route(f, RT_OP_DELETE, far, nullptr), ENOENT);

	// a point-to-point unit has no tunnel ends
	u->ifl_flags |= 0x10;
	KT_EXPECT_EQ(st_route(f, RT_OP_ADD, far, g1.b), EOPNOTSUPP);
	u->ifl_flags &= ~0x10u;

	// the family's delete takes the ends it has
	KT_ASSERT_EQ(st_route(f, RT_OP_ADD, far, g1.b), 0);
	KT_ASSERT_EQ(st_route(f, RT_OP_ADD, far + 1, g2.b), 0);
	rt_delete(rtb, cover);
	KT_EXPECT_EQ(st_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(ifvc_findnext(u, nullptr) == nullptr);
	KT_EXPECT_EQ(st_iflconfig(dev, u, IFR_DELETE, nullptr), 0);
}

namespace {

// An address request of the family whose local address (a host prefix)
// and destination prefix of dlen bits are alen bytes each, already in
// local and dst.
template <uint16_t alen> struct st_addr_msg {
	uint8_t local[alen], dst[alen];
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};

	int send(struct iff_t *f, int op, uint16_t dlen)
	{
		msg = {};
		msg.local.plen = alen * 8;
		msg.local.addr.len = alen;
		msg.dst.plen = dlen;
		msg.dst.addr.len = alen;
		if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
			return -1;
		req = {};
		req.addr = &msg;
		arg = {};
		arg.req = &req;
		return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, (uint32_t)op);
	}
};

// An inet one: local l, destination d/dlen.
struct st_addr_req : st_addr_msg<4> {
	int run(struct iff_t *f, int op, uint32_t l, uint32_t d, uint16_t dlen)
	{
		be32enc(local, l);
		be32enc(dst, d);
		return send(f, op, dlen);
	}
	// A destination alone, no local address.
	int run_dest(struct iff_t *f, int op, uint32_t d, uint16_t dlen)
	{
		be32enc(dst, d);
		msg = {};
		msg.dst.plen = dlen;
		msg.dst.addr.len = 4;
		if (!msg.dst.addr.ptr.set(dst))
			return -1;
		req = {};
		req.addr = &msg;
		arg = {};
		arg.req = &req;
		return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, (uint32_t)op);
	}
};

struct rtentry *st_exact(uint32_t a, uint16_t plen, uint32_t ifl_index)
{
	struct rtb *rtb = rt_table_get(2, 0);
	uint8_t k[4];
	be32enc(k, a);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, plen, k, 0xA7, ifl_index, 0, 0);
	return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
}

} // namespace

namespace {

// An st device with a multipoint unit 0 and a point-to-point unit 1, each
// with a family af; false when any cannot be made.
struct st_pair {
	struct ifd_t *dev = nullptr;
	struct ifl_t *mp = nullptr, *pp = nullptr;
	struct iff_t *f = nullptr, *fp = nullptr;

	bool make(uint32_t index, uint8_t af)
	{
		if ((dev = stkt_device("st0", index, 9000)) == nullptr)
			return false;
		mp = stkt_unit(dev, 0, nullptr, 0);
		pp = stkt_unit(dev, 1, nullptr, 0);
		if (mp == nullptr || pp == nullptr)
			return false;
		pp->ifl_flags |= 0x10;
		return stkt_family(mp, af, 0, &f) == 0 && stkt_family(pp, af, 0, &fp) == 0;
	}
	int gone()
	{
		int e = st_iffconfig(dev, f, IFR_DELETE, nullptr);
		e = e ? e : st_iffconfig(dev, fp, IFR_DELETE, nullptr);
		e = e ? e : st_iflconfig(dev, mp, IFR_DELETE, nullptr);
		return e ? e : st_iflconfig(dev, pp, IFR_DELETE, nullptr);
	}
};

} // namespace

// An address's interface route: on a multipoint unit its next hop rejects
// (only tunnel ends go into the tunnel), on a point-to-point one it sends;
// each next hop carries its own address (the prefix; a tunnel end's
// address). A second address inside the subnet shares the route's next
// hop and keeps it when the first goes; the same local address twice is
// refused; an address at a tunnel end's address takes the end's place.
KTEST(StTunnel, AddressesAndTheirInterfaceRoutes)
{
	arptest::make();
	st_pair P;
	KT_ASSERT_TRUE(P.make(3304, 2));
	struct ifl_t *mp = P.mp, *pp = P.pp;
	struct iff_t *f = P.f, *fp = P.fp;
	const uint32_t net = 0xc6336400, a1 = net | 1, a2 = net | 2, end = net | 7;   // 198.51.100.0/24
	st_addr_req r1, r2, r3, rp;

	KT_ASSERT_EQ(r1.run(f, IFR_ADD, a1, net, 24), 0);
	struct rtentry *sub = st_exact(net, 24, mp->ifl_index);
	KT_ASSERT_TRUE(sub != nullptr && sub->rt_nh != nullptr);
	struct rnh_t *snh = sub->rt_nh;
	KT_EXPECT_EQ(snh->rnh_type, IN_NH_REJECT);
	KT_EXPECT_TRUE(snh->rnh_output == in_reject_nh_output);
	KT_EXPECT_TRUE(snh->rnh_rt == sub);
	KT_ASSERT_TRUE(snh->rnh_addr != nullptr);
	const uint8_t want[8] = { 16, 2, 0, 0, 198, 51, 100, 0 };
	KT_EXPECT_EQ(memcmp(snh->rnh_addr, want, sizeof(want)), 0);
	KT_EXPECT_TRUE(r1.arg.result != nullptr && r1.arg.result->ifa_nh[IFA_NH_DEST] == snh);

	// point to point: the route's next hop sends into the tunnel
	KT_ASSERT_EQ(rp.run(fp, IFR_ADD, 0xcb007101, 0xcb007100, 24), 0);   // 203.0.113.1/24
	struct rtentry *psub = st_exact(0xcb007100, 24, pp->ifl_index);
	KT_ASSERT_TRUE(psub != nullptr && psub->rt_nh != nullptr);
	KT_EXPECT_EQ(psub->rt_nh->rnh_type, RNH_UNICAST);
	KT_EXPECT_TRUE(psub->rt_nh->rnh_output == in_st_output);

	// a second address of the subnet: no route of its own
	KT_ASSERT_EQ(r2.run(f, IFR_ADD, a2, net, 24), 0);
	KT_EXPECT_TRUE(st_exact(net, 24, mp->ifl_index) == sub);
	KT_EXPECT_TRUE(r2.arg.result != nullptr && r2.arg.result->ifa_nh[IFA_NH_DEST] == snh);
	KT_EXPECT_EQ(r3.run(f, IFR_ADD, a2, net, 24), EEXIST);

	// a tunnel end: its next hop names the end and serves the covering address
	st_gw g(0x01020304);
	struct rtentry *ert = nullptr;
	KT_ASSERT_EQ(st_route(f, RT_OP_ADD, end, g.b, &ert), 0);
	KT_ASSERT_TRUE(ert != nullptr && ert->rt_nh != nullptr && ert->rt_nh->rnh_addr != nullptr);
	const uint8_t want_end[8] = { 16, 2, 0, 0, 198, 51, 100, 7 };
	KT_EXPECT_EQ(memcmp(ert->rt_nh->rnh_addr, want_end, sizeof(want_end)), 0);
	// an address at the end's own address replaces the end
	KT_ASSERT_EQ(r3.run(f, IFR_ADD, end, net, 24), 0);
	KT_EXPECT_TRUE(ifvc_get(mp, 0x01020304) == nullptr);
	struct rtentry *own = ifatoia(r3.arg.result)->ia_ifroute;
	KT_ASSERT_TRUE(own != nullptr);
	KT_EXPECT_TRUE(own->rt_nh == r3.arg.result->ifa_nh[IFA_NH_LOCAL]);
	KT_EXPECT_EQ(st_route(f, RT_OP_DELETE, end, nullptr), EINVAL);   // no tunnel end's
	KT_EXPECT_TRUE(r3.arg.result->ifa_nh[IFA_NH_DEST] == snh);

	// the first goes: the route stays with the others
	KT_ASSERT_EQ(r1.run(f, IFR_DELETE, a1, net, 24), 0);
	KT_EXPECT_TRUE(st_exact(net, 24, mp->ifl_index) == sub);
	KT_EXPECT_TRUE(sub->rt_nh == snh);
	KT_ASSERT_EQ(r3.run(f, IFR_DELETE, end, net, 24), 0);
	KT_EXPECT_TRUE(st_exact(net, 24, mp->ifl_index) == sub);
	KT_ASSERT_EQ(r2.run(f, IFR_DELETE, a2, net, 24), 0);
	KT_EXPECT_TRUE(st_exact(net, 24, mp->ifl_index) == nullptr);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);

	KT_ASSERT_EQ(rp.run(fp, IFR_DELETE, 0xcb007101, 0xcb007100, 24), 0);
	KT_EXPECT_TRUE(st_exact(0xcb007100, 24, pp->ifl_index) == nullptr);
	KT_EXPECT_EQ(P.gone(), 0);
}

// inet6 on st units: a multipoint unit's interface route rejects, a
// point-to-point unit's sends into the tunnel; both next hops carry the
// prefix as their socket address.
// An add, change or delete names exactly its record: a destination alone is
// not looked up through the route to it (that would find another record, or
// none, and a second add of the same destination would be a duplicate).
KTEST(StTunnel, ADestinationOnlyAddressIsFoundByItsOwnKey)
{
	arptest::make();
	st_pair P;
	KT_ASSERT_TRUE(P.make(3306, 2));
	struct iff_t *fp = P.fp;
	const uint32_t d1 = 0xcb007109, d2 = 0xcb00710a;   // 203.0.113.9, .10
	st_addr_req r1, r2, r3, r4;
	KT_ASSERT_EQ(r1.run_dest(fp, IFR_ADD, d1, 32), 0);
	KT_EXPECT_EQ(r2.run_dest(fp, IFR_ADD, d1, 32), EEXIST);
	KT_EXPECT_EQ(r3.run_dest(fp, IFR_ADD, d2, 32), 0);
	KT_EXPECT_EQ(r4.run_dest(fp, IFR_DELETE, d1, 32), 0);
	KT_EXPECT_EQ(r4.run_dest(fp, IFR_DELETE, d1, 32), ENOENT);
	KT_EXPECT_TRUE(in_ifafind(fp, d2, 32, 0, 0) != nullptr);
	KT_EXPECT_EQ(r4.run_dest(fp, IFR_DELETE, d2, 32), 0);
	KT_EXPECT_TRUE(fp->iff_addrs == nullptr);
}

KTEST(StTunnel, Inet6InterfaceRoutes)
{
	arptest::make();
	st_pair P;
	KT_ASSERT_TRUE(P.make(3305, 28));
	struct {
		struct iff_t *f;
		uint8_t net5;
		uint8_t type;
	} cases[] = { { P.f, 5, IN_NH_REJECT }, { P.fp, 6, RNH_UNICAST } };
	for (const auto &c : cases) {
		uint8_t local[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, c.net5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
		uint8_t dst[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, c.net5 };
		struct ifa_msg_rec msg = {};
		msg.local.plen = 128;
		msg.local.addr.len = 16;
		msg.dst.plen = 64;
		msg.dst.addr.len = 16;
		KT_ASSERT_TRUE(msg.local.addr.ptr.set(local) && msg.dst.addr.ptr.set(dst));
		struct ifa_req req = {};
		req.addr = &msg;
		struct ifa_op_arg arg = {};
		arg.req = &req;
		KT_ASSERT_EQ(iffp_slot(c.f, IFFP_IFAREQUEST)(c.f, &arg, IFR_ADD), 0);
		KT_ASSERT_TRUE(arg.result != nullptr);
		auto *nh = static_cast<struct rnh_t *>(arg.result->ifa_nh[IFA_NH_DEST]);
		KT_ASSERT_TRUE(nh != nullptr && nh->rnh_rt != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, c.type);
		KT_EXPECT_TRUE(c.type == IN_NH_REJECT ? nh->rnh_output != in6_st_output : nh->rnh_output == in6_st_output);
		KT_ASSERT_TRUE(nh->rnh_addr != nullptr);
		KT_EXPECT_EQ(nh->rnh_addr[0], 28);
		KT_EXPECT_EQ(nh->rnh_addr[1], 28);
		KT_EXPECT_EQ(memcmp(nh->rnh_addr + 8, dst, 16), 0);
		// the replication rewrite names no identifier (not the bytes of
		// the next hop's own address)
		uint8_t rw[16];
		memset(rw, 0xee, sizeof(rw));
		struct iff_rewrite_args ra = { nh, rw, sizeof(rw) };
		const int want = c.type == RNH_UNICAST ? 16 : 0;
		KT_EXPECT_EQ(iffp_slot(c.f, IFFP_GETREWRITE)(c.f, &ra, 3), want);
		if (want != 0) {
			const uint8_t sdl[16] = { 16, 18, 0, 0, 0, 0, 0, 0, 0xc5, 0, 4, 0, 0, 0, 0, 0 };
			KT_EXPECT_EQ(memcmp(rw, sdl, 16), 0);
		}
		arg = {};
		arg.req = &req;
		KT_EXPECT_EQ(iffp_slot(c.f, IFFP_IFAREQUEST)(c.f, &arg, IFR_DELETE), 0);
	}
	KT_EXPECT_EQ(P.gone(), 0);
}

namespace {

// An inet6 one: local ::N and the destination prefix of dlen bits, both
// under 2001:db8:0:7::/64.
struct st6_addr_req : st_addr_msg<16> {
	int run(struct iff_t *f, int op, uint8_t host, uint16_t dlen)
	{
		const uint8_t base[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 7 };
		memcpy(local, base, 16);
		local[15] = host;
		memcpy(dst, base, 16);
		return send(f, op, dlen);
	}
};

struct rtentry *st6_exact(uint16_t plen, uint32_t ifl_index)
{
	struct rtb *rtb = rt_table_get(28, 0);
	const uint8_t k[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 7 };
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, plen, k, 0xA7, ifl_index, 0, 0);
	return rt != nullptr && rt->rt_plen == plen ? rt : nullptr;
}

} // namespace

// inet6 addresses inside a subnet an st unit routes share that route's
// next hop, as inet ones do: the second /64 and a /80 inside it make no
// route of their own, the same local address twice is refused, and the
// route stays (its next hop passing to a sharer) until the last goes. On
// a point-to-point unit too.
KTEST(StTunnel, Inet6AddressesShareTheirSubnetsRoute)
{
	arptest::make();
	st_pair P;
	KT_ASSERT_TRUE(P.make(3306, 28));
	for (struct iff_t *f : { P.f, P.fp }) {
		const uint32_t index = f->iff_ifl->ifl_index;
		st6_addr_req r1, r2, r3, r4;
		KT_ASSERT_EQ(r1.run(f, IFR_ADD, 1, 64), 0);
		struct rtentry *sub = st6_exact(64, index);
		KT_ASSERT_TRUE(sub != nullptr && sub->rt_nh != nullptr);
		struct rnh_t *snh = sub->rt_nh;
		KT_EXPECT_TRUE(r1.arg.result->ifa_nh[IFA_NH_DEST] == snh);
		KT_ASSERT_EQ(r2.run(f, IFR_ADD, 2, 64), 0);
		KT_EXPECT_TRUE(r2.arg.result->ifa_nh[IFA_NH_DEST] == snh);
		KT_ASSERT_EQ(r3.run(f, IFR_ADD, 3, 80), 0);
		KT_EXPECT_TRUE(r3.arg.result->ifa_nh[IFA_NH_DEST] == snh);
		KT_EXPECT_TRUE(st6_exact(80, index) == nullptr);
		KT_EXPECT_EQ(r4.run(f, IFR_ADD, 3, 72), EEXIST);
		// each keeps its own local route
		KT_EXPECT_TRUE(ifatoia6(r2.arg.result)->ia6_ifroute != nullptr);

		// the owner goes: the route and its next hop stay with the others
		KT_ASSERT_EQ(r1.run(f, IFR_DELETE, 1, 64), 0);
		KT_EXPECT_TRUE(st6_exact(64, index) == sub);
		KT_EXPECT_TRUE(sub->rt_nh == snh);
		KT_ASSERT_EQ(r2.run(f, IFR_DELETE, 2, 64), 0);
		KT_EXPECT_TRUE(st6_exact(64, index) == sub);
		KT_ASSERT_EQ(r3.run(f, IFR_DELETE, 3, 80), 0);
		KT_EXPECT_TRUE(st6_exact(64, index) == nullptr);
		KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	}
	KT_EXPECT_EQ(P.gone(), 0);
}
