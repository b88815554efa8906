// Frame Relay input: the unit of the frame's DLCI, its counters, and the
// hand-off by what follows the address; Inverse ARP answered on a DLCI.
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

// Takes a received Frame Relay frame, peeks at its first octets and turns the address into a key
// that leads to LMI, to a unit or to a drop. A unit's frame is counted first, then goes to a CCC
// hook, to the PPP queue, or through classify(), whose protocol and strip length choose the input
// routine. A frame that finds no taker has its count undone with the same length. Inverse ARP
// requests are answered from the unit's own DLCI and first local address.
constexpr uint32_t DLCI_KEY_0 = 0x00010000;
// A key holds the address octets from the top down, so both LMI DLCIs match in their 2-octet form
// only: fc f1 gives (0xfc >> 2) << 4 | 0xf1 >> 4 = 63 * 16 + 15 = 1023.
constexpr uint32_t DLCI_KEY_1023 = 0xfcf10000;
constexpr uint8_t AF_ISO_FAMILY = 7;
// The longest header read: a 4-octet address, control, pad, SNAP.
constexpr int FR_HDR_PEEK = 4 + 1 + 1 + 7;

// The cast holds only while the ifl_t is the leading part of a fr_ifl, so pass it Frame Relay
// units alone.
struct fr_ifl *fr_unit(struct ifl_t *ifl) { return reinterpret_cast<struct fr_ifl *>(ifl); }

enum class proto { none, ip, ip6, arp, mpls, iso };

proto of_ethertype(uint16_t t)
{
	switch (t) {
	case FR_ETHERTYPE_IP: return proto::ip;
	case FR_ETHERTYPE_IP6: return proto::ip6;
	case FR_ETHERTYPE_ARP: return proto::arp;
	case FR_ETHERTYPE_MPLS:
	case FR_ETHERTYPE_MPLS_MCAST: return proto::mpls;
	default: return proto::none;
	}
}

proto of_nlpid(uint8_t n)
{
	switch (n) {
	case FR_NLPID_IP: return proto::ip;
	case FR_NLPID_IP6: return proto::ip6;
	case FR_NLPID_CLNP:
	case FR_NLPID_ESIS:
	case FR_NLPID_ISIS: return proto::iso;
	default: return proto::none;
	}
}

// What follows the address, and the header length to strip; h holds the
// first n octets of the frame from the address on.
proto classify(const uint8_t *h, int n, uint32_t alen, uint8_t encaps, uint32_t *strip)
{
	const uint8_t *p = h + alen;
	const int left = n - (int)alen;
	if (left >= 2 && p[0] == FR_CTRL_UI) {
		uint32_t at = 1;
		// The pad is skipped only if an octet follows it; otherwise p[at] below would lie beyond
		// the octets counted by left.
		if (p[at] == FR_NLPID_PAD && left >= 3)
			at++;
		if (p[at] == FR_NLPID_SNAP) {
			// SNAP takes six octets from at: the NLPID, three of OUI and two of ethertype. With a
			// 2-octet address and a pad, at is 2 and strip becomes 2 + 2 + 6 = 10.
			if (left < (int)(at + 6))
				return proto::none;
			if (p[at + 1] != 0 || p[at + 2] != 0 || p[at + 3] != 0)
				return proto::none;
			*strip = alen + at + 6;
			return of_ethertype(be16dec(p + at + 4));
		}
		*strip = alen + at + 1;
		// The strip length includes the NLPID itself, as its last octet. The ISO case in
		// fr_input() relies on this when it strips one octet less.
		return of_nlpid(p[at]);
	}
	// Reached only when the octet after the address is not the UI control (or nothing follows it),
	// so the UI reading wins even on a unit with ethertype encapsulation.
	if (encaps == FR_ENCAPS_ETHERTYPE && left >= 2) {
		if (p[0] == 0xfe && p[1] == 0xfe && left >= 3) {
			*strip = alen + 3;
			return of_nlpid(p[2]) == proto::iso ? proto::iso : proto::none;
		}
		*strip = alen + 2;
		return of_ethertype(be16dec(p));
	}
	return proto::none;
}

// A negative sign takes back an earlier count, so it needs the same len as the first call: the
// frame's length on arrival, not its length after m_adj().
void count_in(struct fr_ifl *u, struct dlci_node *n, int64_t len, int sign)
{
	const uint64_t b = (uint64_t)(len + FR_FRAMING_OCTETS);
	if (sign > 0) {
		u->fr_ibytes += b;
		u->fr_ipackets++;
		if (n != nullptr) {
			n->dn_ibytes += b;
			n->dn_ipackets++;
		}
	} else {
		u->fr_ibytes -= b;
		u->fr_ipackets--;
		if (n != nullptr) {
			n->dn_ibytes -= b;
			n->dn_ipackets--;
		}
	}
}

bool first_inet_address(struct iff_t *iff, uint32_t *a)
{
	for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
		if (in_ifa_local(ifa, a))
			return true;
	*a = 0;
	return false;
}

// A 30-octet Inverse ARP frame on the unit's DLCI: the SNAP header, then
// the packet.
int inarp_send(struct ifl_t *ifl, const uint8_t *dlci, uint16_t op, const uint8_t *sha, uint32_t spa,
    const uint8_t *tha, uint32_t tpa)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd->ifd_output == nullptr)
		return ENETDOWN;
	// M_NOWAIT keeps this usable from the input path, at the price that a shortage of mbufs loses
	// the frame; the caller sees ENOBUFS.
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t *d = mtod(m, uint8_t *);
	d[0] = dlci[0];
	d[1] = dlci[1];
	struct fr_snap snap = { FR_CTRL_UI, FR_NLPID_PAD, FR_NLPID_SNAP, { 0, 0, 0 }, {} };
	be16enc(snap.pid, FR_ETHERTYPE_ARP);
	memcpy(d + 2, &snap, sizeof(snap));
	struct fr_inarp a = {};
	be16enc(a.hrd, FR_INARP_HRD);
	be16enc(a.pro, FR_ETHERTYPE_IP);
	a.hln = 2;
	a.pln = 4;
	be16enc(a.op, op);
	memcpy(a.sha, sha, 2);
	be32enc(a.spa, spa);
	memcpy(a.tha, tha, 2);
	be32enc(a.tpa, tpa);
	// The parts must add up to FR_INARP_FRAME_LEN: 2 octets of address, 8 of SNAP header and 20 of
	// packet make 30.
	memcpy(d + 2 + sizeof(snap), &a, sizeof(a));
	m->m_len = m->m_pkthdr.len = (int)FR_INARP_FRAME_LEN;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	m->m_flags |= M_CONTROL;
	return ifd->ifd_output(ifd, m);
}

} // namespace

struct fr_input_hooks fr_input_hooks;

namespace {

constexpr uint8_t FR_NLPID_PPP = 0xcf;
constexpr uint16_t PPP_PROTO_LCP = 0xc021;

// Behind the address: 03 CF and the PPP protocol; the frame goes to the
// synchronous PPP queue without its Frame Relay header.
int ppp_input(struct ifd_t *ifd, struct ifl_t *ifl, struct fr_ifl *u, struct dlci_node *node, struct mbuf *m,
    const uint8_t *h, uint32_t n, uint32_t alen, int len)
{
	if (n < alen + 2 || h[alen] != FR_CTRL_UI || h[alen + 1] != FR_NLPID_PPP) {
		if (n >= alen + 2 && h[alen] == FR_CTRL_UI && h[alen + 1] != 0)
			log(LOG_ERR, "%s: %s.%u header 0x%02x%02x not supported\n", "fr_ppp_input", ifd->ifd_name,
			    (unsigned)ifl->ifl_subunit, 3u, (unsigned)h[alen + 1]);
		// Only a frame that is not PPP has its count undone; those dropped further down stay in
		// the unit's counters and add to sppp_q_drops.
		count_in(u, node, len, -1);
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	if (ifd->ifd_flags & FR_IFD_LMIDOWN) {
		sppp_q_drops++;
		m_freem(m);
		return 0;
	}
	// A frame too short to show its PPP protocol yields 0, which is not LCP, so a unit with link
	// down drops it.
	const uint16_t proto = n >= alen + 4 ? (uint16_t)(h[alen + 2] << 8 | h[alen + 3]) : 0;
	if ((ifl->ifl_flags & FR_IFL_LINKDOWN) && proto != PPP_PROTO_LCP) {
		sppp_q_drops++;
		m_freem(m);
		return 0;
	}
	// Strips the address, the control octet and the NLPID, so the queued frame starts at its PPP
	// protocol.
	m_adj(m, (int)(alen + 2));
	if (l2_ctlq_enqueue(&sppp_intrq, m) != 0) {
		log(LOG_ERR, "%s: %s.%u QUEUE FULL\n", "fr_ppp_input", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
		sppp_q_drops++;
		return ENOBUFS;
	}
	return 0;
}

} // namespace

int fr_input(struct ifd_t *ifd, struct mbuf *m)
{
	if (ifd == nullptr || ifd->ifd_fr == nullptr || m == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	struct fr_ifd *fr = ifd->ifd_fr;
	// Kept from before any m_adj(), because every count_in() for this frame must use the same
	// length.
	const int len = m->m_pkthdr.len;
	uint8_t h[FR_HDR_PEEK] = {};
	const int n = len < FR_HDR_PEEK ? len : FR_HDR_PEEK;
	m_copydata(m, 0, n, h);
	if (n < 2) {
		fr->in_unknown_dlci++;
		m_freem(m);
		return ENETDOWN;
	}
	const uint32_t key = fr_dlci_key(h, (uint32_t)n);
	const uint32_t alen = fr_dlci_alen(key);
	// LMI frames belong to the device and no unit, so they leave before the lookup, which would
	// count them as an unknown DLCI.
	if (key == DLCI_KEY_0 || key == DLCI_KEY_1023) {
		const int e = fr_lmi_enqueue(ifd, m);
		// A full LMI queue is reported to the caller as success; other errors pass through.
		return e == ENOBUFS ? 0 : e;
	}
	struct dlci_node *node = nullptr;
	struct ifl_t *ifl = fr_dlci_find(ifd, key, &node);
	// The second test rejects a frame that ends inside its own address, so classify() and
	// ppp_input() start with alen <= n.
	if (ifl == nullptr || (int)alen > n) {
		fr->in_unknown_dlci++;
		m_freem(m);
		return ENETDOWN;
	}
	// A PPP-over-Frame-Relay unit waits link down for its LCP, which must
	// pass.
	const bool ppp = ifl->ifl_encaps == FR_ENCAPS_PPP && ifl->ifl_uppp != nullptr;
	if (fr_ifl_is_down(ifl, FR_IFL_NOACTIVE) || (ifl->ifl_flags & FR_IFL_DOWN) ||
	    (!ppp && (ifl->ifl_flags & FR_IFL_LINKDOWN))) {
		m_freem(m);
		return ENETDOWN;
	}
	struct fr_ifl *u = fr_unit(ifl);
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	// Counting comes after the down checks, so frames for a unit that is down leave no trace in
	// its counters.
	count_in(u, node, len, 1);
	uint32_t strip = 0;
	const bool ccc = ifl->ifl_encaps == 13 || ifl->ifl_encaps == 36 || ifl->ifl_encaps == 71;
	// The hook gets the frame with its address still on. Without a hook such a unit can fall
	// through to the unsupported path, as plain is false for it.
	if (ccc && fr_input_hooks.ccc_input != nullptr)
		return fr_input_hooks.ccc_input(ifl, m);
	if (ml_ccc_input != nullptr && ml_ifl_cc_mode(ifl) != ML_CC_MODE_NONE) {
		if (ml_debug_flags & 0x10000)
			log(LOG_DEBUG, "CCC: %s:%d - %s.%d  dlci %08x \n", "fr_input", __LINE__, ifd->ifd_name,
			    (int)ifl->ifl_subunit, (unsigned)key);
		return ml_ccc_input(ifl, m);
	}
	if (ppp)
		return ppp_input(ifd, ifl, u, node, m, h, (uint32_t)n, alen, len);
	const bool plain = ifl->ifl_encaps != FR_ENCAPS_PPP && !ccc;
	const proto p = plain ? classify(h, n, alen, ifl->ifl_encaps, &strip) : proto::none;
	switch (p) {
	case proto::ip:
		// Each family is looked up before m_adj(): a break leads to the common drop below, which
		// counts the frame as unsupported.
		if (iff_find(ifl, AF_INET_FAMILY) == nullptr)
			break;
		m_adj(m, (int)strip);
		(void)ip_recv_input(m);
		return 0;
	case proto::ip6:
		if (iff_find(ifl, AF_INET6_FAMILY) == nullptr)
			break;
		m_adj(m, (int)strip);
		(void)ip6_recv_input(m);
		return 0;
	case proto::arp:
		m_adj(m, (int)strip);
		fr_arp(m, ifl);
		return 0;
	case proto::mpls:
		if (fr_input_hooks.tag_input == nullptr || iff_find(ifl, AF_MPLS_FAMILY) == nullptr)
			break;
		m_adj(m, (int)strip);
		fr_input_hooks.tag_input(m);
		return 0;
	case proto::iso: {
		if (fr_input_hooks.iso_input == nullptr || iff_find(ifl, AF_ISO_FAMILY) == nullptr)
			break;
		// The ISO queue takes PDUs from their NLPID on: the Frame Relay
		// header (and with it the address's control bits) stays here.
		m_adj(m, (int)strip - 1);
		// On failure only the count is undone here; the mbuf is not touched again once the hook
		// has had it.
		if (fr_input_hooks.iso_input(m) != 0) {
			count_in(u, node, len, -1);
			return ENOBUFS;
		}
		return 0;
	}
	case proto::none:
		break;
	}
	u->fr_in_unsupported++;
	count_in(u, node, len, -1);
	m_freem(m);
	return EPROTONOSUPPORT;
}

int fr_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	if (rcv == nullptr || rcv->ifl_dev == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return fr_input(rcv->ifl_dev, m);
}

void fr_arp(struct mbuf *m, struct ifl_t *ifl)
{
	struct fr_ifl *u = fr_unit(ifl);
	struct fr_ifl::fr_inarp_stats &st = u->fr_inarp;
	st.last_rcvd = (uint32_t)time_second;
	if (m == nullptr) {
		st.malformed++;
		return;
	}
	// Counts each packet that arrives, replies and malformed ones included, before the checks sort
	// it out. Their order decides which counter a packet with several defects lands in.
	st.requests++;
	struct iff_t *inet = iff_find(ifl, AF_INET_FAMILY);
	struct fr_inarp a = {};
	const bool whole = m->m_pkthdr.len >= (int)sizeof(a);
	if (whole)
		m_copydata(m, 0, (int)sizeof(a), &a);
	// The mbuf can go now because all that follows reads the local copy; whole remembers whether
	// that copy was filled.
	m_freem(m);
	if (!(ifl->ifl_flags & FR_IFL_INARP)) {
		st.ignored++;
		return;
	}
	if (inet == nullptr) {
		st.no_inet++;
		return;
	}
	if (!whole) {
		st.malformed++;
		return;
	}
	if (be16dec(a.hrd) != FR_INARP_HRD) {
		st.ignored++;
		return;
	}
	if (be16dec(a.pro) != FR_ETHERTYPE_IP) {
		st.bad_proto++;
		return;
	}
	const uint16_t op = be16dec(a.op);
	if (op == FR_INARP_REPLY) {
		// nothing is learned from a reply
		if (a.pln != 4 || a.hln != 2)
			st.malformed++;
		return;
	}
	if (op != FR_INARP_REQUEST) {
		st.ignored++;
		return;
	}
	if (a.pln != 4) {
		st.bad_plen++;
		return;
	}
	if (a.hln != 2) {
		st.bad_hlen++;
		return;
	}
	// Only a unit with a 2-octet DLCI of its own can name it in a reply.
	if (u->fr_dlci == 0 || u->fr_alen != 2) {
		st.ignored++;
		return;
	}
	uint8_t dlci[2];
	// The key's top two octets are the address as sent: DLCI 100 has key 0x18410000 and gives 18
	// 41.
	dlci[0] = (uint8_t)(u->fr_dlci >> 24);
	dlci[1] = (uint8_t)(u->fr_dlci >> 16);
	uint32_t mine = 0;
	(void)first_inet_address(inet, &mine);
	const uint8_t none[2] = { 0, 0 };
	// The requester's protocol address becomes the target. If the unit has no local address, mine
	// is 0 and the reply still goes out.
	if (inarp_send(ifl, dlci, FR_INARP_REPLY, none, mine, dlci, be32dec(a.spa)) == 0) {
		st.replies++;
		st.last_reply = (uint32_t)time_second;
	}
}

// Uses the first two octets of header as the address and as the target hardware address; the
// wanted protocol address is sent as 0. Send failures are ignored.
void fr_arp_send_request(struct ifl_t *ifl, const uint8_t *header)
{
	struct iff_t *inet = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (inet == nullptr || header == nullptr || mb_mbuf_loaded())
		return;
	uint32_t mine = 0;
	(void)first_inet_address(inet, &mine);
	const uint8_t none[2] = { 0, 0 };
	(void)inarp_send(ifl, header, FR_INARP_REQUEST, none, mine, header, 0);
}
