#ifndef _TESTS_SYS_NETINET6_ND6_FIXTURE_H_
#define _TESTS_SYS_NETINET6_ND6_FIXTURE_H_

// An IPv6 family on unit 0 of a test Ethernet device that keeps every
// frame it is given, made by the family's own configuration, with
// 2001:db8::1/64 added by its own address request; helpers that build
// solicitations and advertisements as a neighbour sends them.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/proc.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/frame_log.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

namespace nd6test {

inline constexpr int FRAMES = 32;
inline constexpr int FRAME_MAX = 160;
using frame = frame_log<FRAMES, FRAME_MAX>::frame;

struct world : frame_log<FRAMES, FRAME_MAX> {
	struct ether_dev ed;
	struct ifd_t *dev;
	struct ifl_t *unit;
	struct iff_t *iff;
	struct ifa_t *ifa;
	struct rtb *rtb;
};
inline world W;

inline const uint8_t our_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
inline const uint8_t peer_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };

inline int capture(struct ether_dev *, struct mbuf *m)
{
	W.keep(m);
	return 0;
}

inline struct in6_addr a6(const char *text)
{
	// "2001:db8::N" and "fe80::N" forms with one hexadecimal last group
	struct in6_addr a = {};
	if (text[0] == 'f') {
		a.s6_addr[0] = 0xfe;
		a.s6_addr[1] = 0x80;
	} else {
		a.s6_addr[0] = 0x20;
		a.s6_addr[1] = 0x01;
		a.s6_addr[2] = 0x0d;
		a.s6_addr[3] = 0xb8;
	}
	const char *p = strrchr(text, ':') + 1;
	uint32_t v = 0;
	for (; *p; p++)
		v = v * 16 + (uint32_t)(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
	a.s6_addr[14] = (uint8_t)(v >> 8);
	a.s6_addr[15] = (uint8_t)v;
	return a;
}

inline int add_address(const char *text, uint16_t dlen, struct ifa_t **out = nullptr, uint16_t flags = 0,
    struct iff_t *iff = nullptr)
{
	struct in6_ifareq r = {};
	r.llen = 128;
	r.local = a6(text);
	r.dlen = dlen;
	r.dst = r.local;
	for (int i = 0; i < 16; i++) {
		int keep = (int)dlen - 8 * i;
		r.dst.s6_addr[i] &= keep >= 8 ? 0xff : keep <= 0 ? 0 : (uint8_t)(0xff << (8 - keep));
	}
	r.flags = flags;
	struct ifa_t *ifa = nullptr;
	int e = in6_ether_ifa_add(iff != nullptr ? iff : W.iff, &r, &ifa);
	if (out != nullptr)
		*out = ifa;
	return e;
}

inline int delete_address(const char *text, struct iff_t *iff = nullptr)
{
	struct in6_ifareq r = {};
	r.llen = 128;
	r.local = a6(text);
	return in6_ether_ifa_delete(iff != nullptr ? iff : W.iff, &r);
}

// Another Ethernet device with an IPv6 family on its unit 0 in table
// rtbid, its frames kept with the world's; null when it cannot be made.
inline struct iff_t *another_unit(const char *name, uint8_t mac_last, uint16_t rtbid = 0)
{
	static struct ether_dev eds[4];
	static int used;
	if (used == 4)
		return nullptr;
	struct ether_dev *ed = &eds[used++];
	memset(ed, 0, sizeof(*ed));
	memcpy(ed->ed_mac, our_mac, 6);
	ed->ed_mac[5] = mac_last;
	ed->ed_mtu = 1500;
	ed->ed_output = capture;
	struct ifd_t *dev = iftest::new_ifd(name);
	dev->ifd_lladdr = ed;
	dev->ifd_media.ifm_type = 3;
	ed->ed_ifd = dev;
	ifd_attach(dev);
	struct ifl_t *unit = iftest::new_ifl(0);
	ifl_attach(dev, unit, 0, 0);
	struct iff_t *iff = nullptr;
	return in6_ether_iffconfig(unit, nullptr, IFR_ADD, 0, 0, rtbid, &iff) == 0 ? iff : nullptr;
}

// Builds the world; false when the family or its address cannot be made.
inline bool make()
{
	memset(&W, 0, sizeof(W));
	rttest::install();
	memcpy(W.ed.ed_mac, our_mac, 6);
	W.ed.ed_mtu = 1500;
	W.ed.ed_output = capture;
	W.dev = iftest::new_ifd("ge-0/0/2");
	W.dev->ifd_lladdr = &W.ed;
	W.dev->ifd_media.ifm_type = 3;
	W.ed.ed_ifd = W.dev;
	ifd_attach(W.dev);
	W.unit = iftest::new_ifl(0);
	ifl_attach(W.dev, W.unit, 0, 0);
	if (in6_ether_iffconfig(W.unit, nullptr, IFR_ADD, 0, 0, 0, &W.iff) != 0)
		return false;
	W.rtb = rt_table_get(AF_INET6_FAMILY, 0);
	return add_address("2001:db8::1", 64, &W.ifa) == 0;
}

// A neighbour-discovery packet from src to dst as the neighbour's frame
// would bring it (the IPv6 header first, received on the unit).
inline struct mbuf *nd_packet(uint8_t type, const struct in6_addr &src, const struct in6_addr &dst,
    const struct in6_addr &target, uint8_t flags, const uint8_t *opts, int optlen, uint8_t hlim = 255)
{
	int len = (int)sizeof(struct nd_neighbor_msg) + optlen;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = (int)sizeof(struct ip6_hdr) + len;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)m->m_len);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)len);
	ip6->ip6_nxt = IPPROTO_ICMPV6;
	ip6->ip6_hlim = hlim;
	ip6->ip6_src = src;
	ip6->ip6_dst = dst;
	auto *nd = reinterpret_cast<struct nd_neighbor_msg *>(p + sizeof(struct ip6_hdr));
	nd->nd_hdr.icmp6_type = type;
	nd->nd_hdr.icmp6_data[0] = flags;
	nd->nd_target = target;
	if (optlen > 0)
		memcpy(nd + 1, opts, (size_t)optlen);
	uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, (int)sizeof(struct ip6_hdr), len);
	be16enc(nd->nd_hdr.icmp6_cksum, s);
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

// An IPv6 packet with no next header and 8 zero bytes of payload, as
// received on unit rcvidx (0: one of ours).
inline struct mbuf *ip6_none_packet(const struct in6_addr &src, const struct in6_addr &dst, uint8_t hlim,
    uint32_t rcvidx)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 48;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 48);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, 8);
	ip6->ip6_nxt = IPPROTO_NONE;
	ip6->ip6_hlim = hlim;
	ip6->ip6_src = src;
	ip6->ip6_dst = dst;
	m->m_pkthdr.rcvidx = rcvidx;
	return m;
}

// The neighbour at addr as its solicitation for 2001:db8::1, carrying its
// link-layer address, makes it; null when none was learnt.
inline struct ndnh *learnt_solicitor(const char *addr)
{
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr peer = a6(addr), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
	return nd6_lookup(W.iff, &peer);
}

// One exchange of a family's ND parameter sysctl (net.inet6.NAME): the
// unit and the new value (0 reads) in, the value as it was out.
inline int nd_param(const char *name, uint32_t ifl, uint32_t value, uint32_t *was, size_t newlen = 8)
{
	uint32_t in[3] = { ifl, value, 0 }, out[2] = {};
	size_t len = sizeof(out);
	int e = kernel_sysctlbyname(&thread0, name, out, &len, in, newlen, nullptr, 0);
	if (e == 0 && was != nullptr)
		*was = len == sizeof(out) && out[0] == ifl ? out[1] : 0xffffffffu;
	return e;
}

// The ICMPv6 type of captured frame i (0 when it is none).
inline uint8_t frame_type(int i)
{
	const frame &f = W.frames[i];
	return f.len >= 14 + 40 + 8 && be16dec(f.b + 12) == ETHERTYPE_IPV6 && f.b[20] == IPPROTO_ICMPV6 ? f.b[54] : 0;
}

} // namespace nd6test

#endif
