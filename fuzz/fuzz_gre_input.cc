// GRE packets into the booted kernel: two units of the default GRE device
// run from 192.0.2.1, the address of the ARP fixture's Ethernet unit, unit
// 0 to 192.0.2.2 with a plain GRE header, unit 1 to 192.0.2.3 with
// checksums and sequence numbers (the default device takes no keys); each
// has an IPv4, an IPv6, an MPLS and an ISO family (labelled packets of
// protocol type 0x8847 go on into the label input, ISO PDUs of 0x00fe into
// the ES-IS queue and CLNP input), unit 1's IPv4 one taking multicast inner
// packets only, and unit 1 counts keepalives. Every record is an IPv4
// packet received on the Ethernet unit, handed to protocol 47 input (which
// finds the unit's decapsulation route) or, as a forwarding engine that
// made the lookup does, to the unit itself; the inner packets go on into
// IPv4 or IPv6 input, the option and forwarding queues served after each one.
// Whatever a peer sends must be dropped and counted, delivered or
// forwarded with nothing leaked, the reassembly records within their limit;
// a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then packets, each [length high][length low][bytes]
//   mode bit 0: the outer header is made an IPv4 header of protocol 47
//               from the far end of unit (byte 12 & 1) to 192.0.2.1, its
//               length the record's and its checksum right
//   mode bit 1: a GRE checksum the header asks for is made right
//   mode bit 2: the inner packet's header gets its length and checksum
//               made right (an IPv6 one its payload length)
//   mode bit 3: the packet goes to the unit of bit 0 of byte 12 as a
//               decapsulated one, not through protocol 47 input
//   mode bit 4: with bit 0, the outer fragment bits are kept (else
//               cleared)
//   mode bit 5: the packet goes to a decapsulation-only unit of the
//               multicast tunnel device "mtun" (IPv4 and IPv6 families,
//               the IPv4 one taking any inner destination); with bit 0 its
//               outer destination is the group 239.1.1.1
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_tunnel.h"
#include "sys/mbuf.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/netinet/if_mt_tun.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
struct ifl_t *fz_unit[2];
struct ifl_t *fz_mt;
const uint32_t fz_remote[2] = { arptest::ip(192, 0, 2, 2), arptest::ip(192, 0, 2, 3) };

struct ifl_t *fz_add_unit(uint32_t unit, uint32_t remote, const uint8_t *gre, uint8_t slen, uint64_t inet_flags)
{
	uint8_t sa[GRE_SDL_MAX] = {};
	struct gre_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + slen);
	h.family = 18;
	h.one = 1;
	h.type = GRE_SDL_TYPE;
	h.alen = 20;
	h.slen = slen;
	memcpy(sa, &h, sizeof(h));
	uint8_t *ip = sa + sizeof(h);
	ip[0] = 0x45;
	ip[8] = 64;
	ip[9] = 47;
	be32enc(ip + 12, arptest::ip(192, 0, 2, 1));
	be32enc(ip + 16, remote);
	memcpy(ip + 20, gre, slen - 4u);   // the GRE template's first bytes, then both tables 0
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	struct ifd_t *dev = gre_default_device();
	if (int e = gre_iflconfig(dev, nullptr, IFR_ADD, &la); e != 0 || la.result == nullptr)
		panic("fuzz_gre_input: unit %u: %d", unit, e);
	static const uint8_t fams[] = { AF_INET_FAMILY, AF_INET6_FAMILY, AF_MPLS_FAMILY, AF_ISO_FAMILY };
	for (uint8_t af : fams) {
		struct iff_req freq = {};
		freq.af = af;
		freq.iff_flags = af == AF_INET_FAMILY ? inet_flags : 0;
		struct iff_config_arg fa = { &freq, la.result, nullptr, nullptr };
		if (int e = gre_iffconfig(dev, nullptr, IFR_ADD, &fa); e != 0)
			panic("fuzz_gre_input: family %u of unit %u: %d", af, unit, e);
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
	const uint8_t plain[] = { 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0 };
	const uint8_t numbered[] = { GRE_F_CSUM | GRE_F_SEQ, 0x00, 0x08, 0x00 };
	fz_unit[0] = fz_add_unit(0, fz_remote[0], plain, 4, 0);
	// multicast inner packets only, keepalives on
	fz_unit[1] = fz_add_unit(1, fz_remote[1], numbered, 8, 0x10);
	gre_unit(fz_unit[1])->ka.flags = GRE_KA_ENABLED;
	{
		struct ifd_req dreq = {};
		struct ifl_req lreq = {};
		lreq.unit = 0;
		lreq.ifl_flags = MT_IFL_DECAP_ONLY;
		struct ifl_config_arg la = { &dreq, &lreq, nullptr };
		struct ifd_t *dev = mt_default_device();
		if (int e = mt_iflconfig(dev, nullptr, IFR_ADD, &la); e != 0 || la.result == nullptr)
			panic("fuzz_gre_input: multicast unit: %d", e);
		fz_mt = la.result;
		static const uint8_t fams[] = { AF_INET_FAMILY, AF_INET6_FAMILY };
		for (uint8_t af : fams) {
			struct iff_req freq = {};
			freq.af = af;
			freq.iff_flags = af == AF_INET_FAMILY ? 0x10 : 0;
			struct iff_config_arg fa = { &freq, fz_mt, nullptr, nullptr };
			if (int e = mt_iffconfig(dev, nullptr, IFR_ADD, &fa); e != 0)
				panic("fuzz_gre_input: multicast family %u: %d", af, e);
		}
	}
	fz_ready = true;
}

void fz_sum(uint8_t *p, int hlen)
{
	p[10] = p[11] = 0;
	be16enc(p + 10, in_cksum_buf(p, hlen));
}

// Makes the record what the mode asks for (buf holds len bytes).
void fz_fix(uint8_t mode, uint8_t *buf, size_t len)
{
	if (!(mode & 1) || len < 20)
		return;
	int hlen = (buf[0] & 0xf) * 4;
	if (hlen < 20 || (size_t)hlen > len)
		hlen = 20;
	buf[0] = (uint8_t)(0x40 | (hlen / 4));
	be16enc(buf + 2, (uint16_t)len);
	if (!(mode & 0x10))
		be16enc(buf + 6, be16dec(buf + 6) & IP_DF);
	if (buf[8] == 0)
		buf[8] = 1;
	buf[9] = 47;
	be32enc(buf + 12, fz_remote[buf[12] & 1]);
	be32enc(buf + 16, (mode & 0x20) ? arptest::ip(239, 1, 1, 1) : arptest::ip(192, 0, 2, 1));
	fz_sum(buf, hlen);
	uint8_t *g = buf + hlen;
	const size_t glen = len - (size_t)hlen;
	if (glen < 4)
		return;
	const size_t olen = 4 + ((g[0] & GRE_F_CSUM) ? 4 : 0) + ((g[0] & GRE_F_KEY) ? 4 : 0) + ((g[0] & GRE_F_SEQ) ? 4 : 0);
	if ((mode & 4) && glen >= olen)
		kfuzz_fix_inner(g + olen, glen - olen);
	if ((mode & 2) && (g[0] & GRE_F_CSUM) && glen >= 8) {
		g[4] = g[5] = 0;
		be16enc(g + 4, in_cksum_buf(g, (int)glen));
	}
}

void fz_check(void)
{
	if (option_Q.ifq_len != 0 || splfwd_Q.ifq_len != 0)
		panic("fuzz_gre_input: %u option and %u forwarding packets left queued", option_Q.ifq_len,
		    splfwd_Q.ifq_len);
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_gre_input: %d reassembly records, limit %d", nipq, maxnipq);
	if (frag6_nfragpackets < 0 || frag6_nfrags < 0)
		panic("fuzz_gre_input: %d IPv6 reassembly records, %d fragments", frag6_nfragpackets, frag6_nfrags);
	if (mt_unit(fz_mt)->reentry != 0)
		panic("fuzz_gre_input: the multicast unit left marked as sending");
	for (struct ifl_t *ifl : fz_unit)
		if (gre_unit(ifl)->reentry != 0)
			panic("fuzz_gre_input: unit %u left marked as sending", ifl->ifl_subunit);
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
		fz_fix(mode, buf, len);
		const uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = m_devget((char *)buf, (int)len, 0, unit, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		if (mode & 0x20) {
			(void)mt_l2input(fz_mt, m);
		} else if (mode & 8) {
			(void)gre_l2input(fz_unit[len >= 13 ? buf[12] & 1 : 0], m);
		} else {
			int hlen = len >= 1 ? (buf[0] & 0xf) * 4 : 0;
			if (hlen < 20 || (size_t)hlen > len) {
				m_freem(m);
				continue;
			}
			gre_input(m, hlen);
		}
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		arpintr(nullptr);
		// ISO PDUs of protocol type 0x00fe: the daemons' queue and CLNP's
		esisintr(nullptr);
		clnlintr(nullptr);
		fz_check();
	}
	return 0;
}
