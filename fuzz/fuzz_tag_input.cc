// Labelled frames into MPLS input against the booted kernel: unit 0 of a
// test Ethernet device has an IPv4 family (192.0.2.1/24, neighbour
// 192.0.2.2 resolved) and an MPLS family; the default MPLS table holds
// label routes that swap (20100), swap and push (20101), pop to IPv4
// (20102), pop a label that is not the bottom (20103), push five labels
// over a path MTU of 600 (20104), reject (20105) and receive into the
// IPv4 instance (20106), and the sender network 203.0.113.0/24 routes back
// through the neighbour so that errors are answered. The unit has an IPv6
// family too (2001:db8::1/64, neighbour 2001:db8::2 known): label 20107
// pops to that neighbour and 20108 swaps towards it, and expired IPv6
// packets under labels are answered from the IPv6 table. Every frame goes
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
//   mode bit 5 without bit 4: "net.tag.icmp_label_switch" 1
#include "fuzz/kfuzz_frame.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/nettag/tag.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

bool fz_ready;

// The unit, its neighbour, the families and the label routes.
void fz_setup(void)
{
	arptest::make();
	ipforwarding = 1;
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	struct iff_t *mpls = nullptr;
	if (tag_ether_iffconfig(arptest::W.unit, nullptr, IFR_ADD, 0, 0, 0, nullptr, 0, &mpls) != 0)
		panic("fuzz_tag_input: family");
	arptest::sdl l2(tagtest::nbr_mac);
	if (arptest::arp_req(RT_OP_ADD, tagtest::NBR, l2.b) != 0 || arptest::route_via(0xcb007100, 24, tagtest::NBR) != 0)
		panic("fuzz_tag_input: neighbour");
	struct iff_t *inet6 = nullptr;
	struct in6_ifareq a6 = {};
	a6.llen = 128;
	a6.local = tagtest::v6_addr(1);
	a6.dlen = 64;
	a6.dst = tagtest::v6_addr(0);
	struct ifa_t *ifa6 = nullptr;
	const struct in6_addr nbr6 = tagtest::v6_addr(2);
	if (in6_ether_iffconfig(arptest::W.unit, nullptr, IFR_ADD, 0, 0, 0, &inet6) != 0 ||
	    in6_ether_ifa_add(inet6, &a6, &ifa6) != 0 ||
	    nd6_cache_lladdr(inet6, &nbr6, tagtest::nbr_mac, 136, 0, nullptr, nullptr) == nullptr)
		panic("fuzz_tag_input: IPv6");
	struct rtb *mt = rt_table_get(AF_MPLS_FAMILY, 0);
	using tagtest::request;
	const struct {
		uint32_t label;
		uint8_t *tag;
	} routes[] = {
		{ 20100, request(TAG_OUTPUT_SWAP, { { 30000 } }) },
		{ 20101, request(TAG_OUTPUT_SWAP_PUSH1, { { 30010 }, { 30011, 0, 1, 5 } }) },
		{ 20102, request(TAG_OUTPUT_REMOVE, { { 0xfffff } }) },
		{ 20103, request(TAG_OUTPUT_REMOVE_TAG, { { 0xfffff } }) },
		{ 20104, request(TAG_OUTPUT_PUSH3, { { 30020 }, { 30021, 0, 1, 5 }, { 30022 } }, 600) },
	};
	for (const auto &r : routes)
		if (tagtest::label_route(mt, 0, r.label, r.tag) != 0)
			panic("fuzz_tag_input: route %u", r.label);
	if (tagtest::label_route(mt, 0, 20107, request(TAG_OUTPUT_REMOVE, { { 0xfffff } }), nullptr, RT_OP_ADD, true) != 0 ||
	    tagtest::label_route(mt, 0, 20108, request(TAG_OUTPUT_SWAP, { { 30030 } }), nullptr, RT_OP_ADD, true) != 0)
		panic("fuzz_tag_input: IPv6 routes");
	if (tagtest::perm_route(mt, 0, 20105, mt->rtb_reject_nh) == nullptr ||
	    tagtest::perm_route(mt, 0, 20106, mt->rtb_recv_nh, RTF_RECV_TAG) == nullptr)
		panic("fuzz_tag_input: permanent routes");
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
	tag_icmp_label_switch = (mode & 0x30) == 0x20 ? 1 : 0;
	arptest::W.nframes = 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		uint32_t unit = arptest::W.unit->ifl_index;
		struct mbuf *m = kfuzz_frame(rec, len, (mode & 0x10) ? (size_t)((mode >> 5) & 7) + 1 : len, unit);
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
