// PIM encapsulation requests and Register packets into the booted kernel:
// the default "pime" device, whose unit 0 has a template from 192.0.2.2
// to 192.0.2.1 (the address of the ARP fixture's Ethernet unit: the kernel is the
// rendezvous point), decapsulation on, and an IPv4 family. A record is
// either the link-level address of a unit request (added as unit 1,
// changed on unit 0, and unit 1 deleted again), or a packet that reaches
// protocol 103 input on the Ethernet unit, or, with mode bit 2, the
// unit's decapsulation next hop directly. Whatever a daemon or a peer
// sends must be refused, dropped or delivered with nothing leaked and
// unit 0 unchanged; a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then records, each [length high][length low][bytes]
//   mode bit 0: the records are link-level addresses (the first byte is
//               made no larger than the record, as the routing socket's
//               decoder guarantees)
//   mode bit 1: a packet's outer header is made an IPv4 header of
//               protocol 103 from 192.0.2.2 to 192.0.2.1, its length the
//               record's and its checksum right
//   mode bit 2: the packet goes to the decapsulation next hop itself
//   mode bit 3: with bit 1, the fragment bits are kept (else cleared)
//   mode bit 4: the packet goes to the decapsulation next hop of unit 0
//               of the default "pimd" device (IPv4 and IPv6 carriers
//               alike), which has IPv4 and IPv6 families
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/net/tunnel/if_pimd.h"
#include "sys/netinet/pim/if_pime.h"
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
struct pimd_ifl *fz_dunit;
uint8_t fz_tmpl[PIME_HDRLEN];

int fz_unit_op(int op, uint32_t unit, struct ifl_t *ifl, const uint8_t *sa, const uint8_t *params, struct ifl_t **out)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	lreq.linkparams = params;
	lreq.linkparams_len = params != nullptr ? 8 : 0;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	int e = pime_iflconfig(fz_dev, ifl, op, &la);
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
	// the default devices: a "pe-" or "ppd" device needs a tunnel card
	fz_dev = pime_default_device();
	uint8_t sa[PIME_LLADDR_MAX] = {};
	struct pime_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + PIME_HDRLEN);
	h.family = 18;
	h.info_type = 1;
	h.type = 131;
	h.alen = 20;
	h.slen = 8;
	memcpy(sa, &h, sizeof(h));
	be32enc(sa + sizeof(h) + 12, arptest::ip(192, 0, 2, 2));
	be32enc(sa + sizeof(h) + 16, arptest::ip(192, 0, 2, 1));
	const uint8_t params[8] = { 0, 0, 0, 0, 0, 0, 0x01, 0x80 };   // decapsulation on
	if (int e = fz_unit_op(IFR_ADD, 0, nullptr, sa, params, &fz_unit); e != 0 || fz_unit == nullptr)
		panic("fuzz_pim_input: unit: %d", e);
	if (pime_unit(fz_unit)->decap_rt == nullptr)
		panic("fuzz_pim_input: no decapsulation route");
	struct iff_req freq = {};
	freq.af = AF_INET_FAMILY;
	struct iff_config_arg fa = { &freq, fz_unit, nullptr, nullptr };
	if (int e = pime_iffconfig(fz_dev, nullptr, IFR_ADD, &fa); e != 0)
		panic("fuzz_pim_input: family: %d", e);
	memcpy(fz_tmpl, pime_unit(fz_unit)->encap.tmpl, sizeof(fz_tmpl));
	struct ifd_t *dd = pimd_default_device();
	uint8_t dsa[32] = { 32, 18, 1, 0, 0, 0, 0, 0, 131, 0, 16, 4, 16, 2 };
	struct ifd_req dr = {};
	struct ifl_req dl = {};
	dl.lladdr = dsa;
	struct ifl_config_arg dla = { &dr, &dl, nullptr };
	if (int e = pimd_iflconfig(dd, nullptr, IFR_ADD, &dla); e != 0 || dla.result == nullptr)
		panic("fuzz_pim_input: ppd unit: %d", e);
	fz_dunit = pimd_unit(dla.result);
	static const uint8_t afs[] = { AF_INET_FAMILY, 28 };
	for (uint8_t af : afs) {
		struct iff_req dfr = {};
		dfr.af = af;
		struct iff_config_arg dfa = { &dfr, dla.result, nullptr, nullptr };
		if (int e = pimd_iffconfig(dd, nullptr, IFR_ADD, &dfa); e != 0)
			panic("fuzz_pim_input: ppd family %u: %d", af, e);
	}
	if (fz_dunit->decap_nh == nullptr)
		panic("fuzz_pim_input: no ppd next hop");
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
	// the bytes behind the address, when there are 8, are the parameters
	const uint8_t *params = len >= (size_t)sa[0] + 8 ? sa + sa[0] : nullptr;
	struct ifl_t *made = nullptr;
	if (fz_unit_op(IFR_ADD, 1, nullptr, sa, params, &made) == 0) {
		if (made == nullptr)
			panic("fuzz_pim_input: an add without its unit");
		struct tifl_ident id;
		(void)if_tunnel_cookies(made, &id);
		if (int e = fz_unit_op(IFR_DELETE, 1, made, nullptr, nullptr, nullptr))
			panic("fuzz_pim_input: delete of the new unit: %d", e);
		if_tunnel_cookie_remove(&id);
	}
	// unit 0 has a family: its template stays; its decapsulation route
	// may go and come back
	(void)fz_unit_op(IFR_CHANGE, 0, fz_unit, sa, params, nullptr);
	if (memcmp(pime_unit(fz_unit)->encap.tmpl, fz_tmpl, sizeof(fz_tmpl)) != 0)
		panic("fuzz_pim_input: a change moved the unit's template");
	const uint8_t on[8] = { 0, 0, 0, 0, 0, 0, 0x01, 0x80 };
	(void)fz_unit_op(IFR_CHANGE, 0, fz_unit, nullptr, on, nullptr);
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
	buf[9] = IPPROTO_PIM_V2;
	be32enc(buf + 12, arptest::ip(192, 0, 2, 2));
	be32enc(buf + 16, arptest::ip(192, 0, 2, 1));
	buf[10] = buf[11] = 0;
	be16enc(buf + 10, in_cksum_buf(buf, hlen));
}

void fz_check(void)
{
	if (option_Q.ifq_len != 0 || splfwd_Q.ifq_len != 0)
		panic("fuzz_pim_input: %u option and %u forwarding packets left queued", option_Q.ifq_len, splfwd_Q.ifq_len);
	if (nipq < 0 || (maxnipq > 0 && nipq > maxnipq + 1))
		panic("fuzz_pim_input: %d reassembly records, limit %d", nipq, maxnipq);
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
		const uint32_t rcv = arptest::W.iff->iff_ifl->ifl_index;
		struct mbuf *m = m_devget((char *)buf, (int)len, 0, rcv, nullptr);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = rcv;
		struct rtentry *rt = pime_unit(fz_unit)->decap_rt;
		if (mode & 0x10) {
			(void)pimd_nhinput_v6(fz_dunit->decap_nh, m, 0);
		} else if ((mode & 4) && rt != nullptr && rt->rt_nh != nullptr) {
			(void)pime_nhinput(rt->rt_nh, m, 0);
		} else {
			int hlen = len >= 20 ? (buf[0] & 0xf) * 4 : 0;
			if (hlen < 20 || (size_t)hlen > len) {
				m_freem(m);
				continue;
			}
			pim_input(m, hlen);
		}
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		arpintr(nullptr);
		fz_check();
	}
	return 0;
}
