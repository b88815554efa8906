#include "host/ether_tcp.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cstring>

namespace ether_tcp {

namespace {

// The headers where they lie in a frame: behind the 14-byte Ethernet
// header they are only 2-byte aligned.
typedef iphdr iphdr_u __attribute__((aligned(1)));
typedef tcphdr tcphdr_u __attribute__((aligned(1)));
typedef ip6_hdr ip6_hdr_u __attribute__((aligned(1)));

// An 802.1Q tag behind the source address: its control word, then the
// type of what it carries.
struct vlan_tag {
	uint16_t tci;
	uint16_t type;
} __attribute__((packed));
static_assert(sizeof(vlan_tag) == 4, "802.1Q tag");

// Words of the flow's fields folded into the hash's high half.
inline uint64_t flow_mix(uint64_t h, const uint8_t *p, size_t words)
{
	for (size_t i = 0; i < words; i++) {
		uint32_t w;
		memcpy(&w, p + 4 * i, 4);
		h = (h + w) * 0x9e3779b97f4a7c15ull;
	}
	return h;
}

// Where an untagged IPv4 TCP segment's parts lie, when the frame is one
// that can share a large frame with its neighbours: no IP options or
// fragments, data, and no flag but ACK and PSH.
struct tcp_seg {
	const ether_header *eh;
	const iphdr_u *ip;
	const tcphdr_u *th;
	size_t hlen;                    // Ethernet, IP and TCP headers
	size_t plen;                    // TCP data
	uint32_t seq;
};

bool tcp_seg_of(const std::vector<uint8_t> &f, tcp_seg &s)
{
	constexpr size_t L2 = sizeof(ether_header);
	if (f.size() < L2 + sizeof(iphdr) + sizeof(tcphdr))
		return false;
	s.eh = reinterpret_cast<const ether_header *>(f.data());
	s.ip = reinterpret_cast<const iphdr_u *>(f.data() + L2);
	if (ntohs(s.eh->ether_type) != ETHERTYPE_IP || s.ip->version != 4 || s.ip->ihl != 5 ||
	    s.ip->protocol != IPPROTO_TCP || (ntohs(s.ip->frag_off) & 0x3fff) != 0 ||
	    L2 + ntohs(s.ip->tot_len) != f.size())
		return false;
	s.th = reinterpret_cast<const tcphdr_u *>(f.data() + L2 + sizeof(iphdr));
	size_t thl = (size_t)s.th->th_off * 4;
	uint8_t flags = s.th->th_flags;
	if (thl < sizeof(tcphdr) || L2 + sizeof(iphdr) + thl >= f.size() || (flags & ~(TH_ACK | TH_PUSH)) != 0 ||
	    !(flags & TH_ACK))
		return false;
	s.hlen = L2 + sizeof(iphdr) + thl;
	s.plen = f.size() - s.hlen;
	s.seq = ntohl(s.th->th_seq);
	return true;
}

} // namespace

bool tcp_pure_ack(const uint8_t *f, size_t n)
{
	constexpr size_t L2 = sizeof(ether_header);
	if (n < L2 + sizeof(iphdr) + sizeof(tcphdr))
		return false;
	const auto *eh = reinterpret_cast<const ether_header *>(f);
	const auto *ip = reinterpret_cast<const iphdr_u *>(f + L2);
	size_t ihl = (size_t)ip->ihl * 4;
	if (ntohs(eh->ether_type) != ETHERTYPE_IP || ip->version != 4 || ip->protocol != IPPROTO_TCP ||
	    ihl < sizeof(iphdr) || L2 + ihl + sizeof(tcphdr) > n || L2 + ntohs(ip->tot_len) > n)
		return false;
	const auto *th = reinterpret_cast<const tcphdr_u *>(f + L2 + ihl);
	return th->th_flags == TH_ACK && ntohs(ip->tot_len) == ihl + (size_t)th->th_off * 4;
}

namespace {

// What the queue choice reads of a frame: the hash of its flow (0 for
// none) and, for an IP fragment, its datagram and whether it is the first
// (the only one carrying ports).
struct frame_flow {
	uint32_t hash = 0;
	uint64_t datagram = 0;
	bool first = false;
};

frame_flow frame_flow_of(const uint8_t *f, size_t n)
{
	constexpr size_t L2 = sizeof(ether_header);
	frame_flow r;
	if (n < L2)
		return r;
	size_t at = L2;
	uint16_t type = ntohs(reinterpret_cast<const ether_header *>(f)->ether_type);
	if (type == ETHERTYPE_VLAN) {
		if (n < at + sizeof(vlan_tag))
			return r;
		type = ntohs(reinterpret_cast<const vlan_tag *>(f + at)->type);
		at += sizeof(vlan_tag);
	}
	const uint8_t *addrs;
	size_t words, l4;
	uint8_t proto;
	bool later = false;
	if (type == ETHERTYPE_IP) {
		if (n < at + sizeof(iphdr))
			return r;
		const auto *ip = reinterpret_cast<const iphdr_u *>(f + at);
		size_t ihl = (size_t)ip->ihl * 4;
		if (ip->version != 4 || ihl < sizeof(iphdr))
			return r;
		proto = ip->protocol;
		addrs = f + at + offsetof(iphdr, saddr);
		words = 2;
		l4 = at + ihl;
		uint16_t frag = ntohs(ip->frag_off);
		if ((frag & (IP_MF | IP_OFFMASK)) != 0) {
			r.datagram = flow_mix(((uint64_t)ntohs(ip->id) << 8) | proto, addrs, words) | 1;
			r.first = (frag & IP_OFFMASK) == 0;
			later = !r.first;
		}
	} else if (type == ETHERTYPE_IPV6) {
		if (n < at + sizeof(ip6_hdr))
			return r;
		const auto *ip6 = reinterpret_cast<const ip6_hdr_u *>(f + at);
		if ((ip6->ip6_vfc >> 4) != 6)
			return r;
		proto = ip6->ip6_nxt;
		addrs = f + at + offsetof(ip6_hdr, ip6_src);
		words = 8;
		l4 = at + sizeof(ip6_hdr);
		if (proto == IPPROTO_FRAGMENT) {
			if (n < l4 + sizeof(ip6_frag))
				return r;
			ip6_frag fh;
			memcpy(&fh, f + l4, sizeof(fh));
			r.datagram = flow_mix(ntohl(fh.ip6f_ident), addrs, words) | 1;
			r.first = (fh.ip6f_offlg & IP6F_OFF_MASK) == 0;
			later = !r.first;
			proto = fh.ip6f_nxt;
			l4 += sizeof(ip6_frag);
		}
	} else {
		return r;
	}
	static_assert(offsetof(udphdr, uh_dport) == 2 && offsetof(tcphdr, th_dport) == 2, "ports lead both headers");
	if (later || (proto != IPPROTO_TCP && proto != IPPROTO_UDP) || n < l4 + 2 * sizeof(uint16_t))
		return r;
	uint64_t h = flow_mix(proto, addrs, words);
	h = flow_mix(h, f + l4, 1);
	r.hash = (uint32_t)(h >> 32);
	return r;
}

} // namespace

uint32_t flow_hash(const uint8_t *f, size_t n) { return frame_flow_of(f, n).hash; }

unsigned flow_queue(const uint8_t *f, size_t n, unsigned nq, fragment_trail &t)
{
	if (nq <= 1)
		return 0;
	frame_flow ff = frame_flow_of(f, n);
	unsigned q = ff.hash % nq;
	if (ff.datagram == 0)
		return q;
	if (ff.first) {
		t.key[t.next] = ff.datagram;
		t.q[t.next] = (uint8_t)q;
		t.next = (t.next + 1) % FRAGMENT_TRAIL;
		return q;
	}
	for (unsigned i = 0; i < FRAGMENT_TRAIL; i++)
		if (t.key[i] == ff.datagram)
			return t.q[i] < nq ? t.q[i] : 0;
	return 0;
}

// The segments that follow one another in the same connection with the
// same headers (but for sequence, checksum, IP identity and a PSH on the
// last), all the first's size but the last.
size_t tcp_run(const std::vector<uint8_t> *batch, size_t i, size_t n)
{
	tcp_seg a, b;
	if (!tcp_seg_of(batch[i], a) || (a.th->th_flags & TH_PUSH))
		return 1;
	size_t k = 1, total = batch[i].size() - sizeof(ether_header);
	uint32_t next = a.seq + (uint32_t)a.plen;
	while (i + k < n && tcp_seg_of(batch[i + k], b)) {
		if (b.hlen != a.hlen || b.plen > a.plen || b.seq != next || total + b.plen > 65535 ||
		    memcmp(a.eh, b.eh, sizeof(ether_header)) != 0 || a.ip->tos != b.ip->tos || a.ip->ttl != b.ip->ttl ||
		    a.ip->saddr != b.ip->saddr || a.ip->daddr != b.ip->daddr || a.th->th_sport != b.th->th_sport ||
		    a.th->th_dport != b.th->th_dport || a.th->th_ack != b.th->th_ack || a.th->th_win != b.th->th_win ||
		    memcmp(a.th + 1, b.th + 1, a.hlen - sizeof(ether_header) - sizeof(iphdr) - sizeof(tcphdr)) != 0)
			break;
		k++;
		total += b.plen;
		next += (uint32_t)b.plen;
		if (b.plen < a.plen || (b.th->th_flags & TH_PUSH))
			break;
	}
	return k;
}

// The first's headers with the run's length, the last's flags, and the
// pseudo-header's sum in the checksum field, which Linux completes.
size_t run_header(const std::vector<uint8_t> *batch, size_t i, size_t k, virtio_net_hdr &h, uint8_t *head)
{
	tcp_seg a, z;
	tcp_seg_of(batch[i], a);
	tcp_seg_of(batch[i + k - 1], z);
	constexpr size_t L2 = sizeof(ether_header);
	memcpy(head, batch[i].data(), a.hlen);
	iphdr_u *ip = reinterpret_cast<iphdr_u *>(head + L2);
	tcphdr_u *th = reinterpret_cast<tcphdr_u *>(head + L2 + sizeof(iphdr));
	size_t tcp_len = a.hlen - L2 - sizeof(iphdr);
	for (size_t j = 0; j < k; j++)
		tcp_len += batch[i + j].size() - a.hlen;
	ip->tot_len = htons((uint16_t)(sizeof(iphdr) + tcp_len));
	ip->check = 0;
	ip->check = htons((uint16_t)~csum_add(0, head + L2, sizeof(iphdr)));
	th->th_flags = z.th->th_flags;
	uint8_t pseudo[12];
	memcpy(pseudo, &ip->saddr, 4);
	memcpy(pseudo + 4, &ip->daddr, 4);
	pseudo[8] = 0;
	pseudo[9] = IPPROTO_TCP;
	pseudo[10] = (uint8_t)(tcp_len >> 8);
	pseudo[11] = (uint8_t)tcp_len;
	th->th_sum = htons((uint16_t)csum_add(0, pseudo, sizeof(pseudo)));
	h = {};
	h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
	h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
	h.hdr_len = (uint16_t)a.hlen;
	h.gso_size = (uint16_t)a.plen;
	h.csum_start = (uint16_t)(L2 + sizeof(iphdr));
	h.csum_offset = (uint16_t)offsetof(tcphdr, th_sum);
	return a.hlen;
}

// The one's complement sum of a byte range, folded to 16 bits. Summed in
// the host's order, eight bytes a step into two accumulators (2^16 is 1
// modulo 2^16 - 1, so a 32-bit half is two 16-bit words), and swapped into
// network order at the end: the sum does not depend on the byte order.
uint32_t csum_add(uint32_t sum, const uint8_t *p, size_t len)
{
	uint64_t lo = 0, hi = 0;
	size_t i = 0;
	for (; i + 8 <= len; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		lo += (uint32_t)w;
		hi += w >> 32;
	}
	uint64_t acc = lo + hi;
	for (; i + 2 <= len; i += 2) {
		uint16_t w;
		memcpy(&w, p + i, 2);
		acc += w;
	}
	if (i < len) {
		uint16_t w = 0;
		memcpy(&w, p + i, 1);
		acc += w;
	}
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	sum += ntohs((uint16_t)acc);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

// Completes a checksum Linux left to the device: the field holds the
// pseudo-header's sum, and the sum from csum_start on goes into it.
bool complete_csum(const virtio_net_hdr &h, uint8_t *f, size_t n)
{
	size_t start = h.csum_start, at = start + h.csum_offset;
	if (at + 2 > n)
		return false;
	uint16_t c = (uint16_t)~csum_add(0, f + start, n - start);
	f[at] = (uint8_t)(c >> 8);
	f[at + 1] = (uint8_t)c;
	return true;
}

const char *tcp4_large_fault(const virtio_net_hdr &h, const uint8_t *f, size_t n, size_t frame_max)
{
	constexpr size_t L2 = sizeof(ether_header), L3 = sizeof(iphdr);
	if (h.gso_type != VIRTIO_NET_HDR_GSO_TCPV4)
		return "not a TCP over IPv4 run";
	if (n < L2 + L3 + sizeof(tcphdr) || n > L2 + 65535)
		return "a frame of a length no run has";
	const auto *eh = reinterpret_cast<const ether_header *>(f);
	const auto *ip = reinterpret_cast<const iphdr_u *>(f + L2);
	if (ntohs(eh->ether_type) != ETHERTYPE_IP || ip->version != 4 || ip->ihl != 5 || ip->protocol != IPPROTO_TCP)
		return "not an untagged IPv4 TCP segment without options";
	if ((ntohs(ip->frag_off) & (IP_MF | IP_OFFMASK)) != 0)
		return "a fragment";
	if (L2 + ntohs(ip->tot_len) != n)
		return "an IPv4 length other than the frame's";
	const auto *th = reinterpret_cast<const tcphdr_u *>(f + L2 + L3);
	size_t thl = (size_t)th->th_off * 4, hl = L2 + L3 + thl;
	if (thl < sizeof(tcphdr) || hl >= n)
		return "a TCP header beyond the frame or no data";
	if (h.gso_size == 0 || hl + h.gso_size > frame_max)
		return "a segment size the medium cannot carry";
	if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
	    (h.csum_start != L2 + L3 || h.csum_offset != offsetof(tcphdr, th_sum)))
		return "a checksum to complete outside the TCP header";
	return nullptr;
}

// A large IPv4 TCP frame from Linux cut into segments of mss bytes of
// data, each with its own length, identity, sequence and checksums (FIN
// and PSH on the last only, CWR on the first only), appended to out.
// False for a frame that is not one or whose segments would not fit the
// medium.
bool tcp4_segment(const uint8_t *f, size_t n, size_t mss, size_t frame_max, segment_buffer take, void *ctx)
{
	constexpr size_t L2 = sizeof(ether_header);
	if (n < L2 + sizeof(iphdr) + sizeof(tcphdr) || mss == 0)
		return false;
	const ether_header *eh = reinterpret_cast<const ether_header *>(f);
	const iphdr_u *ip = reinterpret_cast<const iphdr_u *>(f + L2);
	size_t ihl = (size_t)ip->ihl * 4, tot = ntohs(ip->tot_len);
	if (ntohs(eh->ether_type) != ETHERTYPE_IP || ip->version != 4 || ihl < sizeof(iphdr) ||
	    ip->protocol != IPPROTO_TCP || L2 + tot > n || tot < ihl + sizeof(tcphdr))
		return false;
	const tcphdr_u *th = reinterpret_cast<const tcphdr_u *>(f + L2 + ihl);
	size_t thl = (size_t)th->th_off * 4, hl = L2 + ihl + thl;
	if (thl < sizeof(tcphdr) || ihl + thl > tot || hl + mss > frame_max)
		return false;
	size_t data = tot - ihl - thl;
	uint16_t id = ntohs(ip->id);
	uint32_t seq = ntohl(th->th_seq);
	for (size_t off = 0; off < data || (off == 0 && data == 0); off += mss) {
		size_t len = std::min(mss, data - off);
		bool last = off + len >= data;
		uint8_t *g = take(ctx, hl + len);
		memcpy(g, f, hl);
		memcpy(g + hl, f + hl + off, len);
		iphdr_u *sip = reinterpret_cast<iphdr_u *>(g + L2);
		tcphdr_u *sth = reinterpret_cast<tcphdr_u *>(g + L2 + ihl);
		sip->tot_len = htons((uint16_t)(ihl + thl + len));
		sip->id = htons((uint16_t)(id + off / mss));
		sip->check = 0;
		sip->check = htons((uint16_t)~csum_add(0, g + L2, ihl));
		sth->th_seq = htonl(seq + (uint32_t)off);
		if (!last)
			sth->th_flags &= (uint8_t)~(TH_FIN | TH_PUSH);
		if (off != 0)
			sth->th_flags &= (uint8_t)~0x80;   // CWR
		uint8_t pseudo[12];
		memcpy(pseudo, &sip->saddr, 4);
		memcpy(pseudo + 4, &sip->daddr, 4);
		pseudo[8] = 0;
		pseudo[9] = IPPROTO_TCP;
		pseudo[10] = (uint8_t)((thl + len) >> 8);
		pseudo[11] = (uint8_t)(thl + len);
		sth->th_sum = 0;
		sth->th_sum = htons((uint16_t)~csum_add(csum_add(0, pseudo, sizeof(pseudo)), g + L2 + ihl, thl + len));
		if (data == 0)
			break;
	}
	return true;
}

bool tcp4_segment(const uint8_t *f, size_t n, size_t mss, size_t frame_max, std::vector<std::vector<uint8_t>> &out)
{
	auto take = [](void *ctx, size_t len) {
		return static_cast<std::vector<std::vector<uint8_t>> *>(ctx)->emplace_back(len).data();
	};
	return tcp4_segment(f, n, mss, frame_max, take, &out);
}

} // namespace ether_tcp
