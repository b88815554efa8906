// UDP tunnel requests and packets into the booted kernel: a "ud-" device
// whose unit 0 runs from 192.0.2.1, the address of the ARP fixture's
// Ethernet unit, to 192.0.2.2 port 5000, with an IPv4 family. A record is
// either the tunnel address of a unit request (added as unit 1, changed
// on unit 0, and unit 1 deleted again), or a packet a forwarding engine
// hands up on unit 0, which its 5-tuple route or IPv4 input delivers.
// Whatever a daemon or a peer sends must be refused, dropped or delivered
// with nothing leaked and unit 0 unchanged; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode] then records, each [length high][length low][bytes]
//   mode bit 0: the records are tunnel addresses (the first byte is made
//               no larger than the record, as the routing socket's
//               decoder guarantees)
//   mode bit 1: a packet's outer header is made an IPv4 header of
//               protocol 17 from 192.0.2.2 to 192.0.2.1, its length the
//               record's and its checksum right; the UDP ports become
//               5000 and 2268 unless bit 2 is set
//   mode bit 3: with bit 1, the fragment bits are kept (else cleared)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_ud.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
struct ifd_t *fz_dev;
struct ifl_t *fz_unit;
uint8_t fz_hdr[UD_ENCAP_LEN];

int fz_unit_op(int op, uint32_t unit, struct ifl_t *ifl, const uint8_t *sa, struct ifl_t **out)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	int e = ud_iflconfig(fz_dev, ifl, op, &la);
	if (out != nullptr)
		*out = la.result;
	return e;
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
	debug_mpsafenet = 1;
	netisr_direct = 1;
	netisr_direct_force = 1;
	static struct ifd_attrs attrs;
	attrs.media.ifm_porttype = 1;
	attrs.media.ifm_fpc_slot = 255;
	struct ifd_req dreq = {};
	dreq.attrs = &attrs;
	if (int e = ud_ifdconf(nullptr, IFR_ADD, 8, "ud-0/0/0", &dreq, &fz_dev); e != 0 || fz_dev == nullptr)
		panic("fuzz_udpt_input: device: %d", e);
	uint8_t sa[UD_LLADDR_MAX] = {};
	struct gre_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + UD_SEL_LEN);
	h.family = 18;
	h.one = 1;
	h.type = GRE_SDL_TYPE;
	h.alen = 20;
	h.slen = (uint8_t)UD_SEL_LEN;
	memcpy(sa, &h, sizeof(h));
	uint8_t *ip = sa + sizeof(h);
	be32enc(ip + 12, arptest::ip(192, 0, 2, 1));
	be32enc(ip + 16, arptest::ip(192, 0, 2, 2));
	be16enc(ip + 22, 5000);   // the UDP destination port; the rest the kernel fills
	if (int e = fz_unit_op(IFR_ADD, 0, nullptr, sa, &fz_unit); e != 0 || fz_unit == nullptr)
		panic("fuzz_udpt_input: unit: %d", e);
	struct iff_req freq = {};
	freq.af = AF_INET_FAMILY;
	struct iff_config_arg fa = { &freq, fz_unit, nullptr, nullptr };
	if (int e = ud_iffconfig(fz_dev, nullptr, IFR_ADD, &fa); e != 0)
		panic("fuzz_udpt_input: family: %d", e);
	memcpy(fz_hdr, ud_unit(fz_unit)->hdr, sizeof(fz_hdr));
	fz_ready = true;
}

void fz_request(const uint8_t *rec, size_t len)
{
	static uint8_t sa[256];
	memset(sa, 0, sizeof(sa));
	memcpy(sa, rec, len < sizeof(sa) ? len : sizeof(sa));
	if (len == 0)
		return;
	if (sa[0] > len)
		sa[0] = (uint8_t)len;
	struct ifl_t *made = nullptr;
	if (fz_unit_op(IFR_ADD, 1, nullptr, sa, &made) == 0) {
		if (made == nullptr)
			panic("fuzz_udpt_input: an add without its unit");
		// the deletion's consumers are not here: its cookie indexes go
		// back as their consumption gives them
		struct tifl_ident id;
		(void)if_tunnel_cookies(made, &id);
		if (int e = fz_unit_op(IFR_DELETE, 1, made, nullptr, nullptr))
			panic("fuzz_udpt_input: delete of the new unit: %d", e);
		if_tunnel_cookie_remove(&id);
	}
	(void)fz_unit_op(IFR_CHANGE, 0, fz_unit, sa, nullptr);
	if (memcmp(ud_unit(fz_unit)->hdr, fz_hdr, sizeof(fz_hdr)) != 0)
		panic("fuzz_udpt_input: a change moved the tunnel's headers");
}

void fz_fix(uint8_t mode, uint8_t *buf, size_t len)
{
	if (!(mode & 2) || len < 20)
		return;
	int hlen = (buf[0] & 0xf) * 4;
	if (hlen < 20 || (size_t)hlen > len)
		hlen = 20;
	buf[0] = (uint8_t)(0x40 | (hlen / 4));
	be16enc(buf + 2, (uint16_t)len);
	if (!(mode & 8))
		be16enc(buf + 6, be16dec(buf + 6) & IP_DF);
	if (buf[8] == 0)
		buf[8] = 1;
	buf[9] = IPPROTO_UDP;
	be32enc(buf + 12, arptest::ip(192, 0, 2, 2));
	be32enc(buf + 16, arptest::ip(192, 0, 2, 1));
	buf[10] = buf[11] = 0;
	be16enc(buf + 10, in_cksum_buf(buf, hlen));
	if (!(mode & 4) && len >= (size_t)hlen + 4) {
		be16enc(buf + hlen, 5000);
		be16enc(buf + hlen + 2, AMT_PORT);
	}
}

void fz_check(void)
{
	if (option_Q.ifq_len != 0 || splfwd_Q.ifq_len != 0)
		panic("fuzz_udpt_input: %u option and %u forwarding packets left queued", option_Q.ifq_len,
		    splfwd_Q.ifq_len);
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_udpt_input: %d reassembly records, limit %d", nipq, maxnipq);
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
		if (mode & 1) {
			fz_request(rec, len);
			continue;
		}
		memcpy(buf, rec, len);
		fz_fix(mode, buf, len);
		struct mbuf *m = m_devget((char *)buf, (int)len, 0, fz_unit->ifl_index, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = fz_unit->ifl_index;
		(void)ud_l2input(fz_unit, m);
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		arpintr(nullptr);
		fz_check();
	}
	return 0;
}
