// The forwarding-engine tag of locally sent IP packets: built or brought
// up to date on output, copied to every fragment, and made from the send
// control messages that name an outgoing unit. The chassis transport copies
// it into the header it gives the engines.
#include "sys/netinet/udp_var.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps one record per outgoing packet in an mbuf tag, so the record travels with the packet and
// needs no table or lock here. A send control message can attach it first with just the outgoing
// unit. The output step then finds that tag, or makes one, and fills in length, table, incoming
// unit and flags from the IP header, route and PCB. After fragmentation the first fragment's
// record serves as the template for the others, and each gets its own length. Allocations do not
// sleep, so any step can end without a tag.
int usp_parse_cmsg_debug;
int ip_l3_offset_calc_debug;
int pfe_tag_no_rtlookup_cap;

namespace {

constexpr int IP_ROUTETOIF = 0x10;
constexpr uint8_t NH_UNICAST = 2, NH_BCAST = 11;
constexpr uint64_t NH_PFE_FLAGS = 0xc00000;
constexpr uint8_t PROTO_ICMP = 1, PROTO_RSVP = 46, PROTO_UDP = 17;
constexpr uint16_t PORT_LSP_PING = 3503;
constexpr int V4HDR = 20, V6HDR = 40;
// Three 32-bit words: length (header included), level and type.
constexpr int CMSG_HDR = 12;
constexpr int32_t LEVEL_IPV6 = 41;
constexpr int CM_SNDIFL = 107, CM_2292PKTINFO = 19;
constexpr int CM_LABELS = 112;

struct m_tag *pfe_tag_of(struct mbuf *m) { return m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, nullptr); }

struct pfe_tag *pfe_data(struct m_tag *t) { return static_cast<struct pfe_tag *>(m_tag_data(t)); }

// A new tag with the initial values; none when no memory.
struct m_tag *pfe_tag_new(void)
{
	// The tag belongs to the caller and is on no packet until m_tag_prepend.
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, sizeof(struct pfe_tag), M_NOWAIT);
	if (t != nullptr)
		pfe_tag_init(pfe_data(t));
	return t;
}

// The IP length the header at off says (IPv4 total length, IPv6 payload
// length + 40); 0 when the buffer holding off does not hold the whole
// header or the chain ends first.
uint32_t ip_len_at(const struct mbuf *m, int off, int af)
{
	int need = af == AF_INET ? V4HDR : V6HDR;
	// Makes off relative to the buffer that holds it: with buffers of 14 and 40 bytes, off 14
	// becomes 0 in the second. Empty buffers are passed over.
	while (m != nullptr && off >= m->m_len) {
		off -= m->m_len;
		m = m->m_next;
	}
	if (m == nullptr || off < 0 || m->m_len - off < need)
		return 0;
	const uint8_t *p = mtod(m, const uint8_t *) + off;
	// The sum is 32 bits wide, so an IPv6 payload of 65535 gives 65575 and does not wrap.
	return af == AF_INET ? be16dec(p + 2) : (uint32_t)be16dec(p + 4) + V6HDR;
}

void dump_packet(const struct mbuf *m)
{
	log(LOG_DEBUG, "packet dump for mbuf of length %d \n", m->m_pkthdr.len);
	uint8_t line[16];
	for (int off = 0; off < m->m_pkthdr.len; off += 16) {
		int n = m->m_pkthdr.len - off < 16 ? m->m_pkthdr.len - off : 16;
		m_copydata(m, off, n, line);
		// Three characters a byte plus the terminator; each snprintf overwrites the terminator of
		// the one before.
		char text[16 * 3 + 1];
		for (int i = 0; i < n; i++)
			snprintf(text + 3 * i, 4, "%02x ", line[i]);
		log(LOG_DEBUG, "%s\n", text);
	}
}

} // namespace

void pfe_tag_init(struct pfe_tag *p)
{
	memset(p, 0, sizeof(*p));
	// All ones means no unit is known; usp_add_update_pfe_tag fills in_ifl only while it holds
	// this value.
	p->in_ifl = 0xffffffffu;
	p->out_ifl = 0xffffffffu;
}

// Overwrites a tag already there, so repeated calls leave a single one. The value is stored in
// host byte order.
int usp_add_update_tag_ttp_proto(struct mbuf *m, uint32_t proto)
{
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_TTP_PROTO, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_TTP_PROTO, 4, M_NOWAIT);
		if (t == nullptr)
			return ENOMEM;
		m_tag_prepend(m, t);
	}
	if (t->m_tag_len < 4)
		return EINVAL;
	memcpy(m_tag_data(t), &proto, 4);
	return 0;
}

// Expects the IP header at the front of m. rtb, rt and pcb may be null; a non-null pcb must be a
// struct inpcb. On a null return m still belongs to the caller, and an IPv6 packet may already
// carry its protocol tag.
struct m_tag *usp_add_update_pfe_tag(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb,
    int af)
{
	if (m == nullptr || (af != AF_INET && af != AF_INET6))
		return nullptr;
	if (af == AF_INET6 && usp_add_update_tag_ttp_proto(m, TTP_PROTO_IPV6) != 0)
		return nullptr;
	struct m_tag *t = pfe_tag_of(m);
	bool fresh = false;
	if (t != nullptr) {
		// A tag too short for the record is not ours to update.
		if (t->m_tag_len < (int)sizeof(struct pfe_tag))
			return nullptr;
		struct pfe_tag *p = pfe_data(t);
		// A record with the old magic is reset, and its one kept word moves from rsvd16 to rsvd20.
		// It is read first because the reset zeroes it.
		if (p->tag_magic == PFE_TAG_MAGIC_OLD) {
			uint32_t w16 = p->rsvd16;
			pfe_tag_init(p);
			p->rsvd20 = w16;
		}
	} else {
		if ((t = pfe_tag_new()) == nullptr)
			return nullptr;
		fresh = true;
	}
	struct pfe_tag *p = pfe_data(t);
	p->ip_len = ip_len_at(m, 0, af);
	// Table and incoming unit are filled only while unset, so earlier values survive. out_ifl is
	// not touched, which keeps a unit chosen by control message.
	if (p->rtbl_idx == 0)
		p->rtbl_idx = rtb != nullptr ? rtb->rtb_id : 0;
	if (p->in_ifl == 0xffffffffu)
		p->in_ifl = pcb != nullptr ? static_cast<const struct inpcb *>(pcb)->inp_ifl_idx : 0xffffffffu;
	if (flags & IP_ROUTETOIF) {
		int hl = af == AF_INET ? V4HDR : V6HDR;
		// Zeroed, so a packet too short to hold the protocol byte reads as protocol 0 and matches
		// nothing below.
		uint8_t h[V6HDR + 4] = {};
		int have = m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h);
		m_copydata(m, 0, have, h);
		// IPv4 options move the ports: a first byte of 0x46 gives 6 * 4 = 24. IPv6 stays at 40, as
		// extension headers are not walked.
		if (af == AF_INET && have >= V4HDR)
			hl = (h[0] & 0x0f) * 4;
		uint8_t proto = af == AF_INET ? h[9] : h[6];
		uint16_t dport = 0;
		if (proto == PROTO_UDP && m->m_pkthdr.len >= hl + 4) {
			uint8_t ports[4];
			m_copydata(m, hl, 4, ports);
			dport = be16dec(ports + 2);
		}
		if (proto == PROTO_ICMP || proto == PROTO_RSVP || (proto == PROTO_UDP && dport == PORT_LSP_PING))
			p->flags |= PFE_TAG_F_CONTROL;
	}
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	// A broadcast next hop is enough by itself; a unicast one needs at least one of the two flag
	// bits.
	if (nh != nullptr &&
	    (nh->rnh_type == NH_BCAST || (nh->rnh_type == NH_UNICAST && (nh->rnh_fwd_flags & NH_PFE_FLAGS) != 0)))
		p->flags |= PFE_TAG_F_NH;
	if (pfe_tag_no_rtlookup_cap && pcb != nullptr &&
	    (static_cast<const struct inpcb *>(pcb)->inp_flags3 & INP_NO_RTLOOKUP))
		p->flags2 = 4;
	p->tag_magic = PFE_TAG_MAGIC;
	p->ext_len = 0;
	// A tag that was found is already on the packet's list; inserting it again would corrupt the
	// list.
	if (fresh)
		m_tag_prepend(m, t);
	return t;
}

// first heads a list linked by m_nextpkt, and each fragment has l2len bytes before its IP header.
// tmpl is used only for IPv6 when the first fragment has no tag, and must then point to a whole
// struct pfe_tag.
void usp_add_update_pfe_tag_in_ip_frag(struct mbuf *first, int l2len, int af, const void *tmpl)
{
	static const char fn[] = "usp_add_update_pfe_tag_in_ip_frag";
	if (first == nullptr || (af != AF_INET && af != AF_INET6))
		return;
	if (af == AF_INET6) {
		if (pfe_tag_of(first) == nullptr && tmpl != nullptr) {
			if (struct m_tag *t = pfe_tag_new()) {
				memcpy(pfe_data(t), tmpl, sizeof(struct pfe_tag));
				m_tag_prepend(first, t);
			}
		}
		(void)usp_add_update_tag_ttp_proto(first, TTP_PROTO_IPV6);
	}
	struct m_tag *ft = pfe_tag_of(first);
	if (ft == nullptr || ft->m_tag_len < (int)sizeof(struct pfe_tag)) {
		if (ip_l3_offset_calc_debug)
			log(LOG_DEBUG, "%s: pfe_tag not found in first frag, bailing out\n", fn);
		return;
	}
	struct pfe_tag tpl;
	memcpy(&tpl, pfe_data(ft), sizeof(tpl));
	if (ip_l3_offset_calc_debug)
		log(LOG_DEBUG, "%s: Copied from first frag tag_magic: 0x%x, len:%u, offset:%u\n", fn, tpl.tag_magic,
		    tpl.ip_len, (unsigned)l2len);
	int n = 0;
	for (struct mbuf *f = first; f != nullptr; f = f->m_nextpkt, n++) {
		struct m_tag *t = f == first ? ft : pfe_tag_of(f);
		if (t == nullptr) {
			// A failed allocation leaves this fragment untagged and the walk goes on.
			if ((t = pfe_tag_new()) == nullptr)
				continue;
			memcpy(pfe_data(t), &tpl, sizeof(tpl));
			m_tag_prepend(f, t);
			if (ip_l3_offset_calc_debug)
				log(LOG_DEBUG, "%s: New tag alloc for frag %d\n", fn, n);
		}
		if (t->m_tag_len < (int)sizeof(struct pfe_tag))
			continue;
		struct pfe_tag *p = pfe_data(t);
		// The copied length is the template's, so each fragment's header is read again: 3000 bytes
		// of IPv4 cut at 1500 give 1500, 1500 and 40.
		p->ip_len = ip_len_at(f, l2len, af);
		if (p->ip_len == 0 && ip_l3_offset_calc_debug) {
			log(LOG_DEBUG, "%s: incorrect l2size (%d) or mbuf chain error, bailing out\n", fn, l2len);
			dump_packet(f);
		}
		p->tag_magic = PFE_TAG_MAGIC;
		p->ext_len = 0;
		if (ip_l3_offset_calc_debug) {
			if (f == first)
				log(LOG_DEBUG, "%s: New ip_len for first frag with mbuf:%p, is: %u\n", fn, (void *)f,
				    p->ip_len);
			else
				log(LOG_DEBUG, "%s: ip_len for mbuf:%p, frag:%d is %u,with magic: 0x%x\n", fn, (void *)f, n,
				    p->ip_len, p->tag_magic);
		}
		if (af == AF_INET6 && f != first)
			(void)usp_add_update_tag_ttp_proto(f, TTP_PROTO_IPV6);
	}
}

// Returns 0 on every path, so a message that is ignored or a failed allocation is not reported to
// the sender.
int usp_parse_cmsg_to_pfe_tag(const void *cmsg, struct mbuf *, struct mbuf *m, const void *labels, int so_options)
{
	uint32_t h[3];
	memcpy(h, cmsg, sizeof(h));
	int32_t level = (int32_t)h[1], type = (int32_t)h[2];
	uint32_t at;
	// The unit index follows the 12-byte header after 4 bytes of data, or after the 16-byte IPv6
	// address: offsets 16 and 28. The message must therefore be at least 20 or 32 bytes long.
	if (level == IPPROTO_IP && type == CM_SNDIFL)
		at = 16;
	else if (level == LEVEL_IPV6 && type == CM_2292PKTINFO)
		at = 28;
	else
		return 0;
	if (h[0] < at + 4)
		return 0;
	struct m_tag *t = pfe_tag_new();
	if (t == nullptr)
		return 0;
	struct pfe_tag *p = pfe_data(t);
	// With the current magic, usp_add_update_pfe_tag keeps out_ifl instead of resetting the
	// record.
	p->tag_magic = PFE_TAG_MAGIC;
	memcpy(&p->out_ifl, static_cast<const uint8_t *>(cmsg) + at, 4);
	// Only the presence of labels counts; the stack is not read.
	if (labels != nullptr && (so_options & SO_DONTROUTE))
		p->flags |= PFE_TAG_F_CONTROL;
	if (usp_parse_cmsg_debug)
		log(LOG_DEBUG, "%s: Adding ifl_idx:%u into pfe_tag\n", "usp_parse_cmsg_to_pfe_tag", p->out_ifl);
	m_tag_prepend(m, t);
	return 0;
}

// A send's label stack, when its control messages carry one (message
// 112 at level 0), for the tag's control flag.
const void *usp_cmsg_labels(struct mbuf *control)
{
	if (control == nullptr)
		return nullptr;
	// Only the first buffer is searched. The result points into control and is valid only as long
	// as control is.
	const uint8_t *p = mtod(control, const uint8_t *);
	for (uint32_t left = (uint32_t)control->m_len; left >= CMSG_HDR;) {
		uint32_t h[3];
		memcpy(h, p, sizeof(h));
		// A length below 12 cannot be a message, and one above left would run past the buffer;
		// either ends the search.
		if (h[0] < CMSG_HDR || h[0] > left)
			return nullptr;
		if ((int32_t)h[1] == IPPROTO_IP && (int32_t)h[2] == CM_LABELS)
			return p + CMSG_HDR;
		uint32_t step = (h[0] + 3) & ~3u;
		// Padding can carry the last step past the end: length 17 with 17 left steps 20, and the
		// unsigned subtraction would wrap.
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return nullptr;
}

SYSCTL_DECL(_net_inet_ip);
// Both debug switches are read at each use, so a change applies from the next packet.
SYSCTL_INT(_net_inet_ip, OID_AUTO, usp_parse_cmsg_debug, CTLFLAG_RW, &usp_parse_cmsg_debug, 0, "");
SYSCTL_INT(_net_inet_ip, OID_AUTO, l3_offset_calc_debug, CTLFLAG_RW, &ip_l3_offset_calc_debug, 0, "");
