// Labelled frames into MPLS input against the booted kernel: unit 0 of a
// test Ethernet device has an IPv4 family (192.0.2.1/24, neighbour
// 192.0.2.2 resolved) and an MPLS family; the default MPLS table holds
// label routes that swap (20100), swap and push (20101), pop to IPv4
// (20102), pop a label that is not the bottom (20103), push five labels
// over a path MTU of 600 (20104), reject (20105) and receive into the
// IPv4 instance (20106), and the sender network 203.0.113.0/24 routes back
// through the neighbour so that errors are answered. Every frame goes
// through the Ethernet receive dispatch (or straight to label input), and
// the MPLS and IPv4 queues are served after each one. Whatever a peer sends
// must be switched, delivered, answered or dropped with nothing leaked and
// every MPLS queue within its limits; a crash, a panic or a sanitizer report
// is a finding.
//
// Input: [mode] then frames, each [length high][length low][bytes]
//   mode bit 0: frames go to tag_recv_input without an Ethernet header
//   mode bit 1: "net.tag.decrement_ttl" 0
//   mode bit 2: "net.tag.icmpreply" 0
//   mode bit 3: "net.tag.b2_mode" 1
//   mode bit 4: the first buffer holds only ((mode >> 5) & 7) + 1 bytes
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/if_req.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettag/tag.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
const uint8_t fz_nbr_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
constexpr uint32_t FZ_NBR = 0xc0000202;

uint8_t *fz_request(uint8_t op, uint32_t n, uint32_t first, uint32_t mtu)
{
	auto *b = static_cast<uint8_t *>(malloc(sizeof(struct tagt) + 8 * n, M_TEMP, M_WAITOK | M_ZERO));
	auto *t = reinterpret_cast<struct tagt *>(b);
	t->tagt_opcode = op;
	t->tagt_mtu = mtu;
	t->tagt_counts = (uint8_t)n;
	t->tagt_entries = (uint32_t)(uintptr_t)(b + sizeof(struct tagt));
	auto *e = reinterpret_cast<struct tag_label *>(b + sizeof(struct tagt));
	for (uint32_t i = 0; i < n; i++)
		e[i].word = (first + i) << 12 | (i & 1 ? 0x51 : 0);
	return b;
}

void fz_route(uint32_t label, const uint8_t *tag)
{
	static uint8_t key[8], gw[8];
	tag_encodekey(key, 0, label);
	memset(gw, 0, sizeof(gw));
	gw[0] = 8;
	gw[1] = 2;
	be32enc(gw + 4, FZ_NBR);
	struct rt_req r;
	memset(&r, 0, sizeof(r));
	r.plen = TAG_KEY_BITS;
	r.prefix = key;
	r.type = RTT_USER;
	r.nh_type = RNH_UNICAST;
	r.nh_ifl_index = arptest::W.unit->ifl_index;
	r.gateway = gw;
	if (rt_request(rt_table_get(AF_MPLS_FAMILY, 0), RT_OP_ADD, &r, nullptr, nullptr, tag, nullptr, nullptr) != 0)
		panic("fuzz_tag_input: route %u", label);
}

void fz_perm(uint32_t label, struct rnh_t *nh, uint32_t flags)
{
	uint8_t key[8];
	tag_encodekey(key, 0, label);
	if (rt_add(rt_table_get(AF_MPLS_FAMILY, 0), TAG_KEY_BITS, key, 0, RTT_USER, 0, flags, nh, nullptr) == nullptr)
		panic("fuzz_tag_input: route %u", label);
}

void fz_setup(void)
{
	arptest::make();
	ipforwarding = 1;
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	struct iff_t *mpls = nullptr;
	if (tag_ether_iffconfig(arptest::W.unit, nullptr, IFR_ADD, 0, 0, 0, nullptr, 0, &mpls) != 0)
		panic("fuzz_tag_input: family");
	arptest::sdl l2(fz_nbr_mac);
	if (arptest::arp_req(RT_OP_ADD, FZ_NBR, l2.b) != 0 || arptest::route_via(0xcb007100, 24, FZ_NBR) != 0)
		panic("fuzz_tag_input: neighbour");
	struct rtb *mt = rt_table_get(AF_MPLS_FAMILY, 0);
	fz_route(20100, fz_request(TAG_OUTPUT_SWAP, 1, 30000, 0));
	fz_route(20101, fz_request(TAG_OUTPUT_SWAP_PUSH1, 2, 30010, 0));
	fz_route(20102, fz_request(TAG_OUTPUT_REMOVE, 1, 0xfffff, 0));
	fz_route(20103, fz_request(TAG_OUTPUT_REMOVE_TAG, 1, 0xfffff, 0));
	fz_route(20104, fz_request(TAG_OUTPUT_PUSH3, 3, 30020, 600));
	fz_perm(20105, mt->rtb_reject_nh, 0);
	fz_perm(20106, mt->rtb_recv_nh, RTF_RECV_TAG);
	fz_ready = true;
}

void fz_check(void)
{
	const struct ifqueue *qs[] = { &tagintrQ, &tagfragQ, &tagttlQ };
	for (const struct ifqueue *q : qs)
		if (q->ifq_pkts != 0 || q->ifq_len != 0)
			panic("fuzz_tag_input: an MPLS queue holds %u packets, %d bytes after its run", q->ifq_pkts,
			    q->ifq_len);
	if (splfwd_Q.ifq_len != 0 || option_Q.ifq_len != 0)
		panic("fuzz_tag_input: IPv4 packets left queued");
}

struct mbuf *fz_frame(const uint8_t *rec, size_t len, size_t first, uint32_t unit)
{
	if (first >= len || len - first > MCLBYTES)
		return m_devget((char *)rec, (int)len, 0, unit, nullptr);
	struct mbuf *m = m_devget((char *)rec, (int)first, 0, unit, nullptr);
	struct mbuf *rest = m != nullptr ? m_get(M_NOWAIT, MT_DATA) : nullptr;
	if (rest != nullptr && len - first > MLEN)
		m_clget(rest, M_NOWAIT);
	if (rest == nullptr || (len - first > MLEN && !(rest->m_flags & M_EXT))) {
		if (rest != nullptr)
			m_free(rest);
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	memcpy(mtod(rest, uint8_t *), rec + first, len - first);
	rest->m_len = (int)(len - first);
	m->m_next = rest;
	m->m_pkthdr.len = (int)len;
	return m;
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
	tag_decrement_ttl = (mode & 2) ? 0 : 1;
	tag_icmpreply = (mode & 4) ? 0 : 1;
	tag_b2_mode = (mode & 8) ? 1 : 0;
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = fz_frame(rec, len, (mode & 0x10) ? (size_t)((mode >> 5) & 7) + 1 : len, unit);
		if (m == nullptr)
			continue;
		m->m_pkthdr.rcvidx = unit;
		if (mode & 1) {
			if (m->m_pkthdr.len == 0) {
				m_freem(m);
				continue;
			}
			tag_recv_input(m);
		} else {
			ether_input_internal(arptest::W.unit, m);
		}
		for (int i = 0; i < 8; i++)
			tagintr(nullptr);
		swi_ipopt(nullptr);
		swi_ipfwd(nullptr);
		fz_check();
	}
	return 0;
}
