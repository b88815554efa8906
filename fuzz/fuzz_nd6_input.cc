// IPv6 packets into the input path of a family on a test Ethernet unit:
// unit 0 has an IPv6 family with 2001:db8::1/64 (its local next hop and the
// subnet's resolve route, whose neighbours neighbour discovery resolves).
// Every packet goes through the IPv6 receive path, or the Ethernet receive
// dispatch with a header in front; the neighbour timer runs after each.
// Whatever a neighbour sends must be dropped, answered or learned with
// nothing leaked and no entry holding more packets than its limit; a
// crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then packets, each [length high][length low][bytes]
//   mode bit 0: the ICMPv6 checksum of each packet is made right first
//   mode bit 1: packets come in Ethernet frames to the unit's MAC
//   mode bit 2: the neighbour timer runs as if every entry were due
//   mode bit 3: reassembly queues age out after each packet
//   mode bit 4: records are not packets but the control messages of a
//     send (over the sticky record the previous record built, its first
//     byte an option number and the rest the value), bit 5 privileged;
//     every packet-option record must be freed again
//   mode bit 6: secure ND is on (mode 1, bit 7 too: mode 2), so that
//     secured messages go to the daemon's socket
// The dispatcher runs in direct mode, so that the options queue and the
// dispatch protocol do their work in the caller; after each input every
// reassembly queue is drained and must leave nothing counted.
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/systm.h"
#include "fuzz/fuzz_nd6_world.h"

namespace {

bool fz_ready;

void fz_setup(void)
{
	fz_nd6_world("fuzz_nd6_input");
	fz_ready = true;
}

struct mbuf *fz_packet(const uint8_t *rec, size_t len, uint8_t mode)
{
	uint8_t head[ETHER_HDR_LEN];
	size_t hl = (mode & 2) ? sizeof(head) : 0;
	if (len + hl > MCLBYTES)
		return nullptr;
	memcpy(head, nd6test::our_mac, 6);
	memcpy(head + 6, nd6test::peer_mac, 6);
	head[12] = 0x86;
	head[13] = 0xdd;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return nullptr;
	memcpy(mtod(m, uint8_t *), head, hl);
	memcpy(mtod(m, uint8_t *) + hl, rec, len);
	m->m_len = m->m_pkthdr.len = (int)(len + hl);
	m->m_pkthdr.rcvidx = nd6test::W.unit->ifl_index;
	if ((mode & 1) && len >= sizeof(struct ip6_hdr) + sizeof(struct icmp6_hdr) && rec[6] == IPPROTO_ICMPV6) {
		int off = (int)(hl + sizeof(struct ip6_hdr)), n = (int)(len - sizeof(struct ip6_hdr));
		uint8_t *ic = mtod(m, uint8_t *) + off;
		ic[2] = ic[3] = 0;
		// the checksum is taken over the packet as IPv6 sees it
		m->m_data = m->m_data.get() + hl;
		uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, (int)sizeof(struct ip6_hdr), n);
		m->m_data = m->m_data.get() - hl;
		ic[2] = (uint8_t)(s >> 8);
		ic[3] = (uint8_t)s;
	}
	return m;
}

// One send's control messages over a sticky record, then a copy of the
// result; the sticky record also takes the record as one option.
void fz_sendopts(const uint8_t *rec, size_t len, uint8_t mode, struct ip6_pktopts **sticky)
{
	int priv = (mode & 0x20) != 0;
	if (len > MCLBYTES)
		return;
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, 0);
	if (m == nullptr)
		return;
	memcpy(mtod(m, uint8_t *), rec, len);
	m->m_len = (int)len;
	struct ip6_pktopts opt;
	struct ip6_sendsel sel = {};
	sel.dst_multicast = (len & 1) != 0;
	(void)ip6_setpktopts(m, &opt, *sticky, priv, IPPROTO_ICMPV6, &sel, nullptr);
	ip6_freepcbopts(ip6_copypktopts(&opt, 0));
	ip6_clearpktopts(&opt, -1);
	m_freem(m);
	if (len >= 1)
		(void)ip6_pcbopt(rec[0], rec + 1, (int)len - 1, sticky, priv, (len & 2) ? 6 : 17);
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
	fz_nd6_begin();
	const uint8_t *rec;
	size_t len;
	if (mode & 0x10) {
		uint64_t held = malloc_type_inuse(M_IP6OPT);
		struct ip6_pktopts *sticky = nullptr;
		while (kfuzz_next_record(&data, &size, &rec, &len))
			fz_sendopts(rec, len, mode, &sticky);
		ip6_freepcbopts(sticky);
		if (malloc_type_inuse(M_IP6OPT) != held)
			panic("fuzz_nd6_input: packet options leaked");
		mtx_unlock(&Giant);
		return 0;
	}
	int secure = nd6_secure_mode;
	nd6_secure_mode = (mode & 0x40) ? ((mode & 0x80) ? 2 : 1) : 0;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		struct mbuf *m = fz_packet(rec, len, mode);
		if (m == nullptr)
			continue;
		if (mode & 2)
			ether_input_internal(nd6test::W.unit, m);
		else
			ip6_recv_input(m);
		if (mode & 8)
			for (int i = 0; i < 120; i++)
				frag6_slowtimo();
		if (mode & 4)
			nd6_all_due();
		nd6_timer();
		if (int n = nd6_entries_over(nd6_holdpkts))
			panic("fuzz_nd6_input: %d neighbour entries hold more than %d packets", n, nd6_holdpkts);
	}
	nd6_secure_mode = secure;
	frag6_drain();
	if (frag6_nfrags != 0 || frag6_nfragpackets != 0)
		panic("fuzz_nd6_input: %d fragments of %d datagrams counted after the drain", frag6_nfrags,
		    frag6_nfragpackets);
	if (ip6_optionsQ.ifq_len != 0)
		panic("fuzz_nd6_input: %u packets left on the options queue", ip6_optionsQ.ifq_len);
	mtx_unlock(&Giant);
	return 0;
}
