// IP-IP packets into the booted kernel: two units of the default IP-IP
// device, unit 0 over an IPv4 carrier from 192.0.2.1, the address of the
// ARP fixture's Ethernet unit, to 192.0.2.2, unit 1 over an IPv6 carrier
// from 2001:db8::1 to 2001:db8::2; each has an IPv4 and an IPv6 family,
// unit 0 an MPLS one too. Every record
// is an outer packet received on the Ethernet unit, handed to the
// protocol input of its carrier (which finds the unit's decapsulation
// route) or, as a forwarding engine that made the lookup does, to the
// decapsulating next hop itself; the inner packets go on into IPv4 or
// IPv6 input,
// the option and forwarding queues served after each one. Whatever a peer
// sends must be dropped and counted, delivered or forwarded with nothing
// leaked, the reassembly records within their limits; a crash, a panic or
// a sanitizer report is a finding.
//
// Input: [mode] then packets, each [length high][length low][bytes]
//   mode bit 0: the outer header is made a header of the carrier from the
//               unit's far end to its near end, its protocol (next header)
//               4 or 41 (bit 0 of byte 9, IPv6: of byte 6), its length the
//               record's and (IPv4) its checksum right
//   mode bit 1: with bit 0 on the IPv4 carrier, protocol 137 (labelled
//               packets for unit 0's MPLS family and the label input)
//   mode bit 2: the inner IPv4 header gets its length and checksum made
//               right (an inner IPv6 header its payload length)
//   mode bit 3: the packet goes to the unit's decapsulating next hop, not
//               through the carrier's protocol input
//   mode bit 4: with bit 0, the outer fragment bits are kept (else
//               cleared); over IPv6, next header 44 is kept
//   mode bit 5: the IPv6 carrier (unit 1)
//   mode bit 6: with bit 3, the IPv6 family's decapsulating next hop
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_tunnel.h"
#include "sys/mbuf.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
struct ifl_t *fz_unit[2];
const uint8_t fz_near6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
const uint8_t fz_far6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };

struct ifl_t *fz_add_unit(uint32_t unit, bool v6)
{
	uint8_t sa[IPIP_SDL_MAX] = {};
	struct ipip_tunnel_sdl h = {};
	const uint8_t alen = v6 ? 40 : 20;
	h.len = (uint8_t)(sizeof(h) + alen + 4);
	h.family = 18;
	h.one = 1;
	h.type = v6 ? IPIP_SDL_IP6 : IPIP_SDL_IP4;
	h.alen = alen;
	h.slen = 4;
	memcpy(sa, &h, sizeof(h));
	uint8_t *hdr = sa + sizeof(h);   // then both tables 0
	if (v6) {
		auto *ip6 = reinterpret_cast<struct ip6_hdr *>(hdr);
		memcpy(&ip6->ip6_src, fz_near6, 16);
		memcpy(&ip6->ip6_dst, fz_far6, 16);
	} else {
		auto *ip = reinterpret_cast<struct ip *>(hdr);
		be32enc(&ip->ip_src, arptest::ip(192, 0, 2, 1));
		be32enc(&ip->ip_dst, arptest::ip(192, 0, 2, 2));
	}
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	struct ifd_t *dev = ipip_default_device();
	if (int e = ipip_iflconfig(dev, nullptr, IFR_ADD, &la); e != 0 || la.result == nullptr)
		panic("fuzz_ipip_input: unit %u: %d", unit, e);
	static const uint8_t fams[] = { AF_INET_FAMILY, AF_INET6_FAMILY };
	for (uint8_t af : fams) {
		struct iff_req freq = {};
		freq.af = af;
		struct iff_config_arg fa = { &freq, la.result, nullptr, nullptr };
		if (int e = ipip_iffconfig(dev, nullptr, IFR_ADD, &fa); e != 0)
			panic("fuzz_ipip_input: family %u of unit %u: %d", af, unit, e);
	}
	// the IPv4 carrier's unit takes labelled packets too
	if (unit == 0) {
		struct iff_req freq = {};
		freq.af = AF_MPLS_FAMILY;
		struct iff_config_arg fa = { &freq, la.result, nullptr, nullptr };
		if (int e = ipip_iffconfig(dev, nullptr, IFR_ADD, &fa); e != 0)
			panic("fuzz_ipip_input: MPLS family of unit %u: %d", unit, e);
	}
	return la.result;
}

void fz_setup(void)
{
	arptest::make();
	auto *local = static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	local->rnh_output = in_local_deliver;
	static struct sockaddr_in sin;
	sin.sin_len = sizeof(sin);
	sin.sin_family = AF_INET;
	be32enc(&sin.sin_addr, arptest::ip(192, 0, 2, 1));
	local->rnh_addr = reinterpret_cast<const uint8_t *>(&sin);
	ip_option_rate = 0x7fffffff;
	// delivered packets are handled at once, not left on the queue
	debug_mpsafenet = 1;
	netisr_direct = 1;
	netisr_direct_force = 1;
	fz_unit[0] = fz_add_unit(0, false);
	fz_unit[1] = fz_add_unit(1, true);
	fz_ready = true;
}

// Makes the record what the mode asks for (buf holds len bytes); the
// outer header's length, 0 when there is none.
int fz_fix(uint8_t mode, uint8_t *buf, size_t len)
{
	const bool v6 = (mode & 0x20) != 0;
	const int min = v6 ? (int)sizeof(struct ip6_hdr) : (int)sizeof(struct ip);
	if ((size_t)min > len)
		return 0;
	int hlen = v6 ? min : (buf[0] & 0xf) * 4;
	if (!(mode & 1))
		return hlen >= min && (size_t)hlen <= len ? hlen : 0;
	if (v6) {
		auto *ip6 = reinterpret_cast<struct ip6_hdr *>(buf);
		ip6->ip6_vfc[0] = (uint8_t)(0x60 | (ip6->ip6_vfc[0] & 0xf));
		be16enc(ip6->ip6_plen, (uint16_t)(len - sizeof(struct ip6_hdr)));
		if (!((mode & 0x10) && ip6->ip6_nxt == IPPROTO_FRAGMENT))
			ip6->ip6_nxt = (buf[6] & 1) ? IPIP_INNER_IP6 : IPIP_INNER_IP4;
		memcpy(&ip6->ip6_src, fz_far6, 16);
		memcpy(&ip6->ip6_dst, fz_near6, 16);
	} else {
		if (hlen < min || (size_t)hlen > len)
			hlen = min;
		auto *ip = reinterpret_cast<struct ip *>(buf);
		ip->ip_vhl = (uint8_t)(0x40 | (hlen / 4));
		be16enc(&ip->ip_len, (uint16_t)len);
		if (!(mode & 0x10))
			be16enc(&ip->ip_off, be16dec(&ip->ip_off) & IP_DF);
		if (ip->ip_ttl == 0)
			ip->ip_ttl = 1;
		ip->ip_p = (mode & 2) ? IPIP_INNER_MPLS : (buf[9] & 1) ? IPIP_INNER_IP6 : IPIP_INNER_IP4;
		be32enc(&ip->ip_src, arptest::ip(192, 0, 2, 2));
		be32enc(&ip->ip_dst, arptest::ip(192, 0, 2, 1));
		ip->ip_sum = 0;
		be16enc(&ip->ip_sum, in_cksum_buf(buf, hlen));
	}
	if (mode & 4)
		kfuzz_fix_inner(buf + hlen, len - (size_t)hlen);
	return hlen;
}

void fz_check(void)
{
	if (option_Q.ifq_len != 0 || splfwd_Q.ifq_len != 0)
		panic("fuzz_ipip_input: %u option and %u forwarding packets left queued", option_Q.ifq_len,
		    splfwd_Q.ifq_len);
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_ipip_input: %d reassembly records, limit %d", nipq, maxnipq);
	if (frag6_nfragpackets < 0 || frag6_nfrags < 0)
		panic("fuzz_ipip_input: %d IPv6 reassembly records, %d fragments", frag6_nfragpackets, frag6_nfrags);
	for (struct ifl_t *ifl : fz_unit)
		if (ipip_unit(ifl)->reentry != 0)
			panic("fuzz_ipip_input: unit %u left marked as sending", ifl->ifl_subunit);
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	arp_purge(arptest::W.iff);
	ip_drain();
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	static uint8_t buf[65536];   // kernel stacks are small
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		memcpy(buf, rec, len);
		const int hlen = fz_fix(mode, buf, len);
		const uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = m_devget((char *)buf, (int)len, 0, unit, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		const bool v6 = (mode & 0x20) != 0;
		if (mode & 8) {
			struct iff_t *f = iff_find(fz_unit[v6 ? 1 : 0], (mode & 0x40) ? AF_INET6_FAMILY : AF_INET_FAMILY);
			struct rtentry *rt = f != nullptr ? ipip_fam_of(f)->decap : nullptr;
			if (rt == nullptr || rt->rt_nh == nullptr)
				panic("fuzz_ipip_input: unit %d without its decapsulation route", v6 ? 1 : 0);
			(void)rt->rt_nh->rnh_output(rt->rt_nh, m, 0);
		} else if (hlen == 0) {
			m_freem(m);
			continue;
		} else if (v6) {
			// the IPv6 input checked the fixed header before
			if (!(mode & 1)) {
				m_freem(m);
				continue;
			}
			int off = hlen;
			(void)ipip_ip6_input(&m, &off, buf[6]);
		} else {
			ipip_input(m, hlen);
		}
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		arpintr(nullptr);
		fz_check();
	}
	return 0;
}
