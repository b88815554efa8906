// IP-IP units of the default device and of a tunnel-PIC device, driven
// through their configuration hooks: the outer header templates as the
// units keep them, the MTU floor and the family MTU under the tunnel's,
// the encapsulation strings, the requests refused whole, and a family's
// decapsulation route added again with the same addresses.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

// A tunnel address over IPv4 (192.0.2.1 to 192.0.2.9) or IPv6 (2001:db8::1
// to 2001:db8::9), the template's other bytes zero but for the first.
struct kt_taddr {
	uint8_t b[IPIP_SDL_MAX + 8] = {};
	kt_taddr(bool v6, uint8_t type = 0, uint8_t first = 0)
	{
		const uint8_t alen = v6 ? 40 : 20;
		struct ipip_tunnel_sdl h = {};
		h.len = (uint8_t)(sizeof(h) + alen + 4);
		h.family = 18;
		h.one = 1;
		h.type = type != 0 ? type : v6 ? IPIP_SDL_IP6 : IPIP_SDL_IP4;
		h.alen = alen;
		h.slen = 4;
		memcpy(b, &h, sizeof(h));
		uint8_t *hdr = b + sizeof(h);
		if (v6) {
			hdr[0] = first;
			for (size_t at : { offsetof(struct ip6_hdr, ip6_src), offsetof(struct ip6_hdr, ip6_dst) }) {
				hdr[at] = 0x20;
				hdr[at + 1] = 0x01;
				hdr[at + 2] = 0x0d;
				hdr[at + 3] = 0xb8;
			}
			hdr[offsetof(struct ip6_hdr, ip6_src) + 15] = 1;
			hdr[offsetof(struct ip6_hdr, ip6_dst) + 15] = 9;
		} else {
			hdr[0] = first;
			be32enc(hdr + offsetof(struct ip, ip_src), arptest::ip(192, 0, 2, 1));
			be32enc(hdr + offsetof(struct ip, ip_dst), arptest::ip(192, 0, 2, 9));
		}
	}
	uint8_t *hdr() { return b + sizeof(struct ipip_tunnel_sdl); }
};

int kt_unit(struct ifd_t *dev, uint32_t unit, const uint8_t *sa, uint32_t mtu, struct ifl_t **out)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	uint8_t lp[8] = {};
	memcpy(lp, &mtu, 4);
	if (mtu != 0) {
		lreq.linkparams = lp;
		lreq.linkparams_len = sizeof(lp);
	}
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	const int e = ipip_iflconfig(dev, nullptr, IFR_ADD, &la);
	*out = la.result;
	return e;
}

struct iff_t *kt_family(struct ifl_t *ifl, uint8_t af, uint32_t mtu)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	if (ipip_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa) != 0)
		return nullptr;
	return fa.result;
}

void kt_gone(struct ifl_t *ifl)
{
	while (ifl->ifl_family != nullptr)
		KT_EXPECT_EQ(ipip_iffconfig(ifl->ifl_dev, ifl->ifl_family, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(ipip_iflconfig(ifl->ifl_dev, ifl, IFR_DELETE, nullptr), 0);
}

} // namespace

// The IPv4 template gets protocol 4, the default TTL, version 4 and its
// checksum; a configured MTU of 60 is kept as 88; a family MTU of 1400
// asks the tunnel for 1420, one of 68 gives the tunnel 88; the kind-2
// string is 24 bytes: both cookies, then the template with the protocol
// asked for. Over IPv6 the template gets next header 41 and hop limit 64
// and the string is 44 bytes with the protocol at its byte 10.
KTEST(IpipUnits, TemplatesMtuAndRewrites)
{
	arptest::make();
	struct ifd_t *dev = ipip_default_device();
	kt_taddr t4(false);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(dev, 60, t4.b, 60, &ifl), 0);
	struct ipip_ifl *u = ipip_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ifl->ifl_linktype, IFL_LT_IPIP);
	KT_EXPECT_EQ(u->cfg_mtu, 88u);
	const auto *ip = reinterpret_cast<const struct ip *>(u->hdr);
	KT_EXPECT_EQ(ip->ip_vhl, 0x45);
	KT_EXPECT_EQ(ip->ip_p, IPIP_INNER_IP4);
	KT_EXPECT_EQ(ip->ip_ttl, (uint8_t)ip_defttl);
	KT_EXPECT_EQ(in_cksum_buf(u->hdr, 20), 0);
	struct iff_t *f = kt_family(ifl, AF_INET_FAMILY, 1400);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(u->cfg_mtu, 1420u);
	KT_EXPECT_EQ(f->iff_mtu, u->unit_mtu - 20);
	const uint8_t *s = nullptr;
	KT_EXPECT_EQ(ipip_getrewrite(u, 0, &s, 4), 0);
	KT_EXPECT_TRUE(s == u->hdr);
	KT_ASSERT_EQ(ipip_getrewrite(u, 2, &s, IPIP_INNER_IP6), 24);
	KT_EXPECT_EQ(be16dec(s), u->tun.iftun_decap_cookie);
	KT_EXPECT_EQ(be16dec(s + 2), u->tun.iftun_encap_cookie);
	KT_EXPECT_EQ(s[4 + offsetof(struct ip, ip_p)], IPIP_INNER_IP6);
	KT_EXPECT_EQ(memcmp(s + 4 + 12, u->hdr + 12, 8), 0);
	KT_EXPECT_EQ(ipip_getrewrite(u, 3, &s, 4), 0);
	// the unit's information: its cookie indexes and tunnel-down byte
	uint8_t info[64] = {};
	KT_ASSERT_EQ(dev->ifd_iflinfo(IFR_ADD, ifl, nullptr, 0), 4u + 3 * IF_OBJ_ENTRY_SIZE);
	KT_ASSERT_EQ(dev->ifd_iflinfo(IFR_ADD, ifl, info, sizeof(info)), 4u + 3 * IF_OBJ_ENTRY_SIZE);
	KT_EXPECT_EQ(le16dec(info), IF_INFO_OBJ_INDEX);
	KT_EXPECT_EQ(le32dec(info + 4 + 2 * IF_OBJ_ENTRY_SIZE), IPIP_OBJ_TUNNEL);
	KT_EXPECT_EQ(le32dec(info + 4 + 2 * IF_OBJ_ENTRY_SIZE + 4), IPIP_OBJ_DOWN);
	KT_EXPECT_EQ(le32dec(info + 4 + 2 * IF_OBJ_ENTRY_SIZE + 8), (uint32_t)u->down);
	KT_EXPECT_EQ(le32dec(info + 4 + IF_OBJ_ENTRY_SIZE + 8),
	    (uint32_t)((uint16_t)(u->tun.iftun_decap_cookie - u->tun.iftun_cookie_base) & 0x1fff));
	KT_EXPECT_EQ(dev->ifd_iflinfo(IFR_DELETE, ifl, nullptr, 0), 0u);
	// the same addresses again: the family keeps its route
	uint8_t key[33];
	const uint16_t bits = ipip_decap_key(u, IPIP_INNER_IP4, key);
	KT_EXPECT_EQ(bits, 72);
	struct rtentry *was = ipip_fam_of(f)->decap;
	KT_EXPECT_EQ(ipip_decaps_add(u, f, bits, key, 0, u->carrier), -1);
	KT_EXPECT_TRUE(ipip_fam_of(f)->decap == was);
	KT_ASSERT_EQ(ipip_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	f = kt_family(ifl, AF_INET_FAMILY, 68);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(u->cfg_mtu, 88u);
	KT_EXPECT_EQ(f->iff_mtu, 68u);
	kt_gone(ifl);

	kt_taddr t6(true);
	KT_ASSERT_EQ(kt_unit(dev, 61, t6.b, 0, &ifl), 0);
	u = ipip_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ifl->ifl_linktype, IFL_LT_IPIP6);
	KT_EXPECT_EQ(u->cfg_mtu, IFTUN_NO_MTU);
	const auto *ip6 = reinterpret_cast<const struct ip6_hdr *>(u->hdr);
	KT_EXPECT_EQ(ip6->ip6_vfc[0], 0x60);
	KT_EXPECT_EQ(ip6->ip6_nxt, IPIP_INNER_IP6);
	KT_EXPECT_EQ(ip6->ip6_hlim, 64);
	KT_ASSERT_EQ(ipip_getrewrite(u, 2, &s, IPIP_INNER_IP4), 44);
	KT_EXPECT_EQ(s[4 + offsetof(struct ip6_hdr, ip6_nxt)], IPIP_INNER_IP4);
	f = kt_family(ifl, AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(ipip_decap_key(u, IPIP_INNER_IP4, key), 264);
	KT_EXPECT_EQ(key[32], IPIP_INNER_IP4);
	KT_ASSERT_TRUE(ipip_fam_of(f)->decap != nullptr);
	KT_EXPECT_EQ(memcmp(rt_key(ipip_fam_of(f)->decap), key, 33), 0);
	kt_gone(ifl);
}

// Requests refused whole, nothing left behind: no request, no tunnel
// address, carrier 133, carrier 132 with a 20-byte template, an address of
// 57 bytes, an IPv6 template of first byte 0x45, the same source and
// destination twice on the device.
KTEST(IpipUnits, RefusedRequests)
{
	arptest::make();
	struct ifd_t *dev = ipip_default_device();
	KT_EXPECT_EQ(ipip_iflconfig(dev, nullptr, IFR_ADD, nullptr), EINVAL);
	struct ifl_t *ifl = nullptr;
	KT_EXPECT_EQ(kt_unit(dev, 70, nullptr, 0, &ifl), EDESTADDRREQ);
	kt_taddr bad_type(false, 133);
	KT_EXPECT_EQ(kt_unit(dev, 70, bad_type.b, 0, &ifl), EOPNOTSUPP);
	kt_taddr short6(false, IPIP_SDL_IP6);
	KT_EXPECT_EQ(kt_unit(dev, 70, short6.b, 0, &ifl), EINVAL);
	kt_taddr long6(true);
	long6.b[0] = 57;
	KT_EXPECT_EQ(kt_unit(dev, 70, long6.b, 0, &ifl), EINVAL);
	kt_taddr v4first(true, 0, 0x45);
	KT_EXPECT_EQ(kt_unit(dev, 70, v4first.b, 0, &ifl), EINVAL);
	KT_EXPECT_TRUE(ifl_find(dev, 70) == nullptr);
	kt_taddr t4(false);
	KT_ASSERT_EQ(kt_unit(dev, 70, t4.b, 0, &ifl), 0);
	struct ifl_t *twin = nullptr;
	KT_EXPECT_EQ(kt_unit(dev, 71, t4.b, 0, &twin), EADDRINUSE);
	KT_EXPECT_TRUE(ifl_find(dev, 71) == nullptr);
	kt_gone(ifl);
	KT_EXPECT_EQ(kt_unit(dev, 71, t4.b, 0, &twin), 0);
	kt_gone(twin);
}

// A device of a tunnel PIC ("ip-" names reach the kind): its units'
// IPv4 templates always carry DF.
KTEST(IpipUnits, TunnelPicForcesDf)
{
	arptest::make();
	struct ifd_attrs attrs = {};
	attrs.media.ifm_porttype = 30;
	attrs.media.ifm_fpc_slot = 1;
	struct ifd_req req = {};
	req.attrs = &attrs;
	req.index = 3001;
	struct ifd_t *dev = nullptr;
	KT_ASSERT_EQ(ipip_ifdconf(nullptr, IFR_ADD, 8, "ip-1/0/0", &req, &dev), 0);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_EQ(dev->ifd_iflconfig == ipip_iflconfig, true);
	kt_taddr t4(false);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(dev, 0, t4.b, 0, &ifl), 0);
	KT_EXPECT_EQ(be16dec(&reinterpret_cast<const struct ip *>(ipip_unit(ifl)->hdr)->ip_off), IP_DF);
	kt_gone(ifl);
}

// A transit packet into an IP-IP tunnel over IPv4 from the tunnel's far
// end, or from one of the table's own addresses, is dropped and counted as
// looped, nothing sent; from elsewhere it is not.
KTEST(IpipUnits, LoopedTransitPacketsDropped)
{
	arptest::make();
	auto *local = static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	struct ifd_t *dev = ipip_default_device();
	kt_taddr t4(false);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(dev, 62, t4.b, 0, &ifl), 0);
	struct ipip_ifl *u = ipip_unit(ifl);
	struct iff_t *f = kt_family(ifl, AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *nh = iftest::family_nh(f);
	KT_ASSERT_TRUE(nh != nullptr);
	auto *d = reinterpret_cast<struct ipip_ifd *>(ifl->ifl_dev);
	const uint64_t looped = d->looped, sent = u->out_pkts;
	// inner packets from src to 198.51.100.2
	auto transit = [&](uint32_t src) {
		struct mbuf *m = arptest::ip_packet(arptest::ip(198, 51, 100, 2), 40);
		be32enc(mtod(m, uint8_t *) + 12, src);
		return nh->rnh_output(nh, m, RNH_OUT_FORWARD);
	};
	KT_EXPECT_EQ(transit(arptest::ip(192, 0, 2, 9)), 0);
	KT_EXPECT_EQ(d->looped, looped + 1);
	KT_EXPECT_EQ(transit(arptest::ip(192, 0, 2, 1)), 0);
	KT_EXPECT_EQ(d->looped, looped + 2);
	KT_EXPECT_EQ(u->out_pkts, sent);
	(void)transit(arptest::ip(203, 0, 113, 5));
	KT_EXPECT_EQ(d->looped, looped + 2);
	kt_gone(ifl);
}

// On a replica the family's decapsulation next hop needs the master's
// index: a family add that names none is refused, the unit left without
// the family, instead of stopping the system.
KTEST(IpipUnits, AReplicaRefusesAFamilyWithoutTheMastersIndex)
{
	arptest::make();
	kt_taddr t4(false);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(ipip_default_device(), 64, t4.b, 0, &ifl), 0);
	struct iff_req freq = {};
	freq.af = AF_INET_FAMILY;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	const uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const int e = ipip_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_TRUE(ifl->ifl_family == nullptr);
	kt_gone(ifl);
}

// A labelled next-hop request on the inet family is the label layer's
// next hop over the family's own; slot 7 hands it back to that layer, and
// the family's own next hop let go takes the label next hops over it.
KTEST(IpipUnits, LabelledRequestsOverTheInetNextHop)
{
	arptest::make();
	struct ifd_t *dev = ipip_default_device();
	kt_taddr t4(false);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(dev, 61, t4.b, 0, &ifl), 0);
	struct iff_t *f = kt_family(ifl, AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(f != nullptr);
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	auto request = [&](const uint8_t *tag, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.ifl_index = ifl->ifl_index;
		a.tag = tag;
		a.out = out;
		return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
	};
	struct rnh_t *lab = nullptr, *plain = nullptr;
	KT_ASSERT_EQ(request(pop, &lab), 0);
	KT_ASSERT_TRUE(lab != nullptr && f->iff_nh != nullptr && lab != f->iff_nh);
	KT_EXPECT_TRUE(rnh_has_valid_tag(lab));
	KT_ASSERT_EQ(request(nullptr, &plain), 0);
	KT_EXPECT_TRUE(plain == f->iff_nh && !rnh_has_valid_tag(plain));
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, lab, 0), 0);
	KT_EXPECT_TRUE(f->iff_nh == plain);
	KT_ASSERT_EQ(request(pop, &lab), 0);
	const rnh_output_t lab_out = lab->rnh_output;
	rnh_ref_take(lab);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, plain, 0), 0);
	KT_EXPECT_TRUE(f->iff_nh == nullptr);
	KT_EXPECT_TRUE(lab->rnh_output != lab_out);
	rnh_ref_drop(lab);
	kt_gone(ifl);
	free(pop, M_TEMP);
}

// Over an IPv6 outer header a family MTU of 1400 asks the tunnel for
// 1440; when the tunnel MTU moves (unit bit 0x8000) the family follows it
// down and up again, whichever family it is; other bits move nothing.
KTEST(IpipUnits, TheFamilyMtuFollowsTheTunnels)
{
	arptest::make();
	struct ifd_t *dev = ipip_default_device();
	kt_taddr t6(true);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(kt_unit(dev, 62, t6.b, 0, &ifl), 0);
	struct ipip_ifl *u = ipip_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	struct iff_t *f6 = kt_family(ifl, AF_INET6_FAMILY, 1400);
	KT_ASSERT_TRUE(f6 != nullptr);
	KT_EXPECT_EQ(u->cfg_mtu, 1440u);
	KT_EXPECT_TRUE(iffp_slot(f6, IFFP_IFCHANGE) == in6_ipip_ifchange);
	struct iff_t *f4 = kt_family(ifl, AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(f4 != nullptr);
	KT_EXPECT_TRUE(iffp_slot(f4, IFFP_IFCHANGE) == in_ipip_ifchange);
	for (uint32_t tunnel : { 1300u, 1500u }) {
		u->unit_mtu = tunnel;
		for (struct iff_t *f : { f4, f6 }) {
			KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, nullptr, 0x8), 0);
			KT_EXPECT_NE(f->iff_mtu, tunnel - 40);
			KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, nullptr, 0x8000), 0);
			KT_EXPECT_EQ(f->iff_mtu, tunnel - 40);
		}
	}
	// asked again for no limit, the family takes the tunnel's as it is
	KT_EXPECT_EQ(in6_ipip_config_mtu(ifl, f6, 0), 1);
	KT_EXPECT_EQ(in6_ipip_config_mtu(ifl, f6, 0), 0);
	kt_gone(ifl);
}
