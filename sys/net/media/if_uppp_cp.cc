// PPP control packets between the links and the daemons: received ones
// go to the daemon's raw protocol (the kernel answers LCP echoes itself),
// the daemons' writes are framed and sent, wpppd's state notices change
// the unit first.
#include "sys/mbuf.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/raw_if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

struct uppp_proto_stats_t uppp_proto_stats;
int ppp_ka_paranoid;
int ppp_dist_ka = UPPP_DISTKA | UPPP_DISTKA_INLINE;

namespace {

constexpr uint32_t IFL_CHG_FLAGS = 0x01;
constexpr uint32_t IFD_CHG_FLAGS = 0x02;
constexpr uint32_t IFL_CHG_STATE = 0x10;
constexpr int LCP_HDR = 4;           // code, identifier, length
constexpr int ECHO_MIN = 8;          // the LCP header and the magic number
static_assert(UPPP_CP_MAX_FRAME <= MHLEN, "a control frame is built in one header mbuf");

void count(int which) { uppp_proto_stats.c[which]++; }

void drop(struct mbuf *m, int which)
{
	count(which);
	m_freem(m);
}

bool rep() { return if_platform()->is_rep != 0; }

// The device's second flag word holds the looped mark of serial devices.
void ifd_set_looped(struct ifd_t *ifd, bool on)
{
	if (ifd->ifd_sppp == nullptr)
		return;
	const uint32_t was = ifd->ifd_sppp->flags2;
	if (on)
		ifd->ifd_sppp->flags2 |= SPPP_IFD2_LOOPBACK;
	else
		ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
	if (was != ifd->ifd_sppp->flags2)
		ifd_change(ifd, IFD_CHG_FLAGS);
}

void set_looped(struct ifl_t *ifl, struct uppp_ifl *u, bool on)
{
	if (((ifl->ifl_flags & UPPP_IFL_LOOPED) != 0) == on)
		return;
	if (on)
		ifl->ifl_flags |= UPPP_IFL_LOOPED;
	else
		ifl->ifl_flags &= ~UPPP_IFL_LOOPED;
	if (!uppp_state_on_unit(ifl))
		ifd_set_looped(ifl->ifl_dev, on);
	if (uppp_distka(u))
		(void)uppp_ifl_distka_notify_pfe(ifl, on ? 3 : 1);
	ifl_change(ifl, IFL_CHG_FLAGS);
}

bool ready(const struct ifl_t *ifl, const struct uppp_ifl *u)
{
	if (is_lns_ifl(ifl))
		return !(ifl->ifl_flags & UPPP_IFL_LINKDOWN);
	return (u->ready_flags & UPPP_L1READY) != 0;
}

void echo_request(struct ifl_t *ifl, struct uppp_ifl *u, struct mbuf *m, uint8_t id, uint16_t lcplen)
{
	if (u->lcp_state != UPPP_STATE_OPENED)
		return drop(m, UPPP_ST_WRONG_STATE);
	// The length field is the peer's word: the reply carries no more than
	// what came.
	const int have = m->m_pkthdr.len - 2;
	if (lcplen < ECHO_MIN || have < ECHO_MIN)
		return drop(m, UPPP_ST_RUNT);
	uint8_t mg[4];
	m_copydata(m, 2 + LCP_HDR, 4, mg);
	const uint32_t magic = be32dec(mg);
	if (u->local_magicnum != 0 && u->local_magicnum == magic) {
		if (!(ifl->ifl_flags & UPPP_IFL_LOOPED)) {
			log(LOG_WARNING, "PPPU %s.%u: loopback suspected\n", ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit);
			set_looped(ifl, u, true);
		}
		m_freem(m);
		return;
	}
	set_looped(ifl, u, false);
	int data = (int)lcplen - LCP_HDR;
	if (data > have - LCP_HDR)
		data = have - LCP_HDR;
	m_adj(m, 2 + LCP_HDR);
	if (m->m_pkthdr.len > data)
		m_adj(m, data - m->m_pkthdr.len);
	be32enc(mg, u->local_magicnum);
	m_copyback(m, 0, 4, mg);
	u->ka_missed = 0;
	(void)uppp_cp_send(ifl, PPP_LCP, LCP_ECHO_REPLY, id, 0, nullptr, m);
	count(UPPP_ST_ECHO_ANSWERED);
	u->echo_requests_answered++;
	u->echo_requests_counted++;
	u->last_echo_time = (uint32_t)time_second;
	if (uppp_distka(u))
		(void)uppp_ifl_distka_notify_pfe(ifl, 1);
}

void echo_reply(struct ifl_t *ifl, struct uppp_ifl *u, struct mbuf *m, uint8_t id, uint16_t lcplen)
{
	if (u->lcp_state != UPPP_STATE_OPENED)
		return drop(m, UPPP_ST_WRONG_STATE);
	if (id != u->echo_id || lcplen < ECHO_MIN || m->m_pkthdr.len - 2 < ECHO_MIN)
		return drop(m, UPPP_ST_RUNT);
	m_freem(m);
	count(UPPP_ST_ECHO_REPLIES);
	u->ka_missed = 0;
	u->echo_replies_seen++;
	if ((ifl->ifl_flags & UPPP_IFL_LINKDOWN) || (ifl->ifl_dev->ifd_flags & UPPP_IFL_LINKDOWN)) {
		if (u->ka_up_replies < 0xff)
			u->ka_up_replies++;
		if (u->ka_up_replies >= u->ka_up_count) {
			log(LOG_WARNING, "%s.%u up: received keepalive.\n", ifl->ifl_dev->ifd_name, (unsigned)ifl->ifl_subunit);
			uppp_ifl_reset_ka_state(ifl);
		}
	}
}

// The family an NCP of this unit opens, or null when it cannot carry
// traffic (absent, or its unit hard down).
bool ncp_family_up(struct ifl_t *ifl, uint8_t af)
{
	return !(ifl->ifl_flags & UPPP_IFL_HARDDOWN) && iff_find(ifl, af) != nullptr;
}

// Which raw protocol a control packet of a unit wpppd does not handle
// goes to: the plain daemon's, or none (counted).
bool plain_daemon_takes(struct ifl_t *ifl, struct uppp_ifl *u, uint16_t proto, int *why)
{
	const uint8_t tcc = ifl->ifl_encaps == UPPP_ENCAPS_PPP_TCC;
	auto family = [&](uint8_t af) { return tcc ? UPPP_AF_TCC : af; };
	switch (proto) {
	case PPP_IPCP:
		*why = UPPP_ST_IPCP_DROP;
		return ncp_family_up(ifl, family(UPPP_AF_INET));
	case PPP_IPV6CP:
		*why = UPPP_ST_IPV6CP_DROP;
		return ncp_family_up(ifl, family(UPPP_AF_INET6));
	case PPP_OSINLCP:
		*why = UPPP_ST_OSINLCP_DROP;
		return ncp_family_up(ifl, family(UPPP_AF_ISO));
	case PPP_MPLSCP:
		*why = UPPP_ST_MPLSCP_DROP;
		return ncp_family_up(ifl, family(UPPP_AF_MPLS));
	case PPP_BCP:
		*why = UPPP_ST_BCP_DROP;
		return ifl->ifl_encaps == UPPP_ENCAPS_PPP_CCC && ncp_family_up(ifl, UPPP_AF_VPLS);
	case PPP_LCP:
		*why = UPPP_ST_WRONG_STATE;
		return !sppp_is_tcc_down(ifl);
	case PPP_PAP:
		*why = UPPP_ST_PAP_DROP;
		return u->pap_options != nullptr;
	case PPP_CHAP:
		*why = UPPP_ST_CHAP_DROP;
		return u->chap_options != nullptr;
	default:
		*why = UPPP_ST_UNSUPPORTED;
		return false;
	}
}

// The unit a daemon's write names, with its record; null (and the packet
// freed) when it is not a PPP unit.
struct ifl_t *write_unit(struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.fwdidx);
	if (ifl == nullptr || !is_ppp_ifl(ifl) || ifl->ifl_uppp == nullptr)
		return nullptr;
	return ifl;
}

// A control packet as the daemons write it: protocol, then (after gap
// bytes) code, identifier, two length bytes and the data, sent.
int send_written(struct ifl_t *ifl, struct mbuf *m, int proto_word)
{
	uint8_t h[8];
	m_copydata(m, 0, proto_word + 4, h);
	uint16_t proto;
	memcpy(&proto, h, 2);
	const uint8_t code = h[proto_word], id = h[proto_word + 1];
	m_adj(m, proto_word + 4);
	return uppp_cp_send(ifl, proto, code, id, 0, nullptr, m);
}

void store_state(void ***store, uint16_t type, const void *member, size_t len, int slots)
{
	uint8_t rec[sizeof(struct uppp_opaque_hdr) + 20] = {};
	if (len > sizeof(rec) - sizeof(struct uppp_opaque_hdr))
		return;
	struct uppp_opaque_hdr h = { type, (uint16_t)(sizeof(h) + len) };
	memcpy(rec, &h, sizeof(h));
	memcpy(rec + sizeof(h), member, len);
	(void)uppp_opaque_set_tlv(store, rec, sizeof(h) + len, slots);
}

void lcp_opened(struct ifl_t *ifl, struct uppp_ifl *u, const struct wppp_lcp_opened *n)
{
	u->local_magicnum = n->local_magic;
	u->peer_magicnum = n->peer_magic;
	u->ppp_mtu = 0;
	struct ifd_t *phys = ifl_get_phy_ifd(ifl);
	if (phys == nullptr) {
		u->ppp_mtu = 1492;
	} else {
		const uint32_t mru = uppp_get_mru(ifl);
		const uint32_t mtu = n->lcp_mru < mru ? n->lcp_mru : mru;
		u->ppp_mtu = (uint16_t)(mtu > 0xffff ? 0xffff : mtu);
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%u, UIFD current MRU=%u, LCP MRU=%u, desired MTU=%u\n", ifl->ifl_dev->ifd_name,
			    (unsigned)ifl->ifl_subunit, (unsigned)mru, (unsigned)n->lcp_mru, (unsigned)u->ppp_mtu);
	}
	u->ready_flags &= ~UPPP_PPP_KA_FAILURE;
	u->ka_missed = 0;
	u->lcp_state = UPPP_STATE_OPENED;
	uppp_ifl_distka_calculate_flags(ifl);
	if (uppp_distka(u)) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s, %d. KA update\n", "wppp_proto_output", __LINE__);
		(void)uppp_ifl_distka_notify_pfe(ifl, 1);
	}
}

void state_notice(struct ifl_t *ifl, struct uppp_ifl *u, const struct wppp_state *n)
{
	const uint32_t mask = n->ifl_mask & WPPP_IFL_MASK;
	if (ppp_debug)
		log(LOG_DEBUG, "%s: IFL mask 0x%x, val 0x%x\n", "wppp_proto_output", (unsigned)mask, (unsigned)n->ifl_flags);
	if ((ifl->ifl_flags & mask) != (n->ifl_flags & mask)) {
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | (n->ifl_flags & mask);
		(void)uppp_ifl_handle_flags(ifl, mask, n->ifl_flags);
		if (n->lcp_present == 1) {
			u->lcp_state = (uint8_t)n->lcp_state;
			const uint8_t lcp[20] = { (uint8_t)n->lcp_state };
			store_state(&u->opaque_store, 1, lcp, sizeof(lcp), UPPP_IFL_OPAQUE_SLOTS);
			uint8_t auth[4] = {};
			if (n->auth_method == 1) {
				u->auth_state_b = (uint8_t)n->auth_state;
				auth[1] = u->auth_state_b;
			} else if (n->auth_method == 2) {
				u->auth_state_a = (uint8_t)n->auth_state;
				auth[0] = u->auth_state_a;
			}
			store_state(&u->opaque_store, 2, auth, sizeof(auth), UPPP_IFL_OPAQUE_SLOTS);
			ifl_change(ifl, IFL_CHG_STATE);
			if (!(u->ppp_mflags & PPP_MF_KA_DISABLED)) {
				u->ka_missed = 0;
				if (!(u->distka_flags & UPPP_DISTKA_INLINE)) {
					log(LOG_DEBUG, "%s: start keepalive\n", "wppp_proto_output");
					uppp_ifl_start_keepalives(ifl);
				}
			}
		}
	}
	if (ppp_debug)
		log(LOG_DEBUG, "%s: IFF mask=0x%llx, val=0x%llx \n", "wppp_proto_output", (unsigned long long)n->iff_mask,
		    (unsigned long long)n->iff_flags);
	struct iff_t *iff = iff_find(ifl, n->af);
	if (iff == nullptr || !(n->iff_mask & WPPP_IFF_MASK) ||
	    (iff->iff_flags & WPPP_IFF_MASK) == (n->iff_flags & WPPP_IFF_MASK))
		return;
	iff->iff_flags = (iff->iff_flags & ~WPPP_IFF_MASK) | (n->iff_flags & WPPP_IFF_MASK);
	if (!(iff->iff_flags & WPPP_IFF_MASK) && u->ppp_mtu != 0 && u->ppp_mtu != iff->iff_mtu) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%u, IFFF Harddown got cleared, changing mtu %u -> %u\n", ifl->ifl_dev->ifd_name,
			    (unsigned)ifl->ifl_subunit, (unsigned)iff->iff_mtu, (unsigned)u->ppp_mtu);
		uppp_setfam_mtu(ifl, iff);
	}
	uppp_ncp_set_state(ifl, n->af, (uint8_t)n->ncp_state, 0);
	const uint8_t ncp[16] = { (uint8_t)n->ncp_state };
	store_state(uppp_iff_store(iff), 8, ncp, sizeof(ncp), UPPP_IFF_OPAQUE_SLOTS);
	iff_change(iff);
}

} // namespace

int uppp_ifl_sendto_daemon(struct ifl_t *ifl, struct mbuf *m)
{
	struct uppp_ifl *u = uppp_ifl_of(ifl);
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (u == nullptr || ifd == nullptr || ((ifl->ifl_flags | ifd->ifd_flags) & (UPPP_DELETING | UPPP_IFL_DOWN)) ||
	    (ifd->ifd_flags & UPPP_IFL_HARDDOWN) || !ready(ifl, u)) {
		drop(m, UPPP_ST_NOT_READY);
		return 0;
	}
	if (m->m_pkthdr.len < 2) {
		drop(m, UPPP_ST_RUNT);
		return 0;
	}
	uint8_t h[2 + LCP_HDR];
	m_copydata(m, 0, m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h), h);
	const uint16_t proto = be16dec(h);
	if (proto == PPP_LCP) {
		if (m->m_pkthdr.len - 2 < LCP_HDR) {
			if (ppp_debug)
				log(LOG_DEBUG, "PPPU: %s.%u lcp packet too small (%d)\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit,
				    m->m_pkthdr.len);
			drop(m, UPPP_ST_RUNT);
			return 0;
		}
		const uint8_t code = h[2], id = h[3];
		const uint16_t lcplen = be16dec(h + 4);
		if (code == LCP_ECHO_REQ) {
			echo_request(ifl, u, m, id, lcplen);
			return 0;
		}
		if (code == LCP_ECHO_REPLY) {
			echo_reply(ifl, u, m, id, lcplen);
			return 0;
		}
	}
	if (is_ifl_supported_in_wpppd(ifl)) {
		raw_if_input(m, RAWIF_PROTO_WPPP);
		return 0;
	}
	int why = UPPP_ST_UNSUPPORTED;
	if (!plain_daemon_takes(ifl, u, proto, &why)) {
		drop(m, why);
		return 0;
	}
	raw_if_input(m, RAWIF_PROTO_PPP);
	return 0;
}

int uppp_proto_output(struct mbuf *m, struct socket *)
{
	if (m == nullptr)
		return ENOBUFS;
	if (m->m_pkthdr.len <= 7) {
		m_freem(m);
		return EMSGSIZE;
	}
	struct ifl_t *ifl = write_unit(m);
	if (ifl == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	const uint32_t pt = if_platform()->product_type;
	const uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
	if ((pt == 12 || pt == 20 || pt == 21 || pt == 33 || pt == 48) && (ifl->ifl_flags & 0x20000) &&
	    (media == 17 || media == 4 || media == 39)) {
		log(LOG_NOTICE, "IFL %s.%u: uppp_proto_output: ifl not up, dropping pkt \n", ifl->ifl_dev->ifd_name,
		    (unsigned)ifl->ifl_subunit);
		m_freem(m);
		return EINVAL;
	}
	return send_written(ifl, m, 4);
}

int wppp_proto_output(struct mbuf *m, struct socket *)
{
	if (m == nullptr)
		return ENOBUFS;
	if (m->m_pkthdr.len <= 5) {
		m_freem(m);
		return EMSGSIZE;
	}
	struct ifl_t *ifl = write_unit(m);
	if (ifl == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	if (!is_ifl_supported_in_wpppd(ifl)) {
		log(LOG_WARNING, "%s:Received packet from unhandled IFL type 0x%x \n", "wppp_proto_output",
		    (unsigned)ifl->ifl_encaps);
		m_freem(m);
		return EINVAL;
	}
	struct uppp_ifl *u = ifl->ifl_uppp;
	uint16_t type;
	m_copydata(m, 0, 2, &type);
	// A notice shorter than its header is refused whole: nothing of it
	// is applied.
	if (type == WPPP_LCP_OPENED) {
		struct wppp_lcp_opened n;
		if (m->m_pkthdr.len < (int)sizeof(n) + 6) {
			m_freem(m);
			return EMSGSIZE;
		}
		m_copydata(m, 0, sizeof(n), &n);
		lcp_opened(ifl, u, &n);
		m_adj(m, sizeof(n));
	} else if (type == WPPP_STATE || type == WPPP_STATE_ONLY) {
		struct wppp_state n;
		const int need = (int)sizeof(n) + (type == WPPP_STATE ? 6 : 0);
		if (m->m_pkthdr.len < need) {
			m_freem(m);
			return EMSGSIZE;
		}
		m_copydata(m, 0, sizeof(n), &n);
		state_notice(ifl, u, &n);
		if (type == WPPP_STATE_ONLY) {
			m_freem(m);
			return 0;
		}
		m_adj(m, sizeof(n));
	}
	(void)send_written(ifl, m, 2);
	return 0;
}

int uppp_cp_send(struct ifl_t *ifl, uint16_t protocol, uint8_t code, uint8_t id, uint32_t length, const void *data,
    struct mbuf *chain)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (rep() || ifd == nullptr) {
		m_freem(chain);
		return 0;
	}
	const uint32_t have = chain != nullptr ? (uint32_t)chain->m_pkthdr.len : data != nullptr ? length : 0;
	if (ppp_debug && have != 0) {
		uint8_t b[UPPP_CP_MAX_FRAME];
		const uint32_t n = have < sizeof(b) ? have : (uint32_t)sizeof(b);
		if (chain != nullptr)
			m_copydata(chain, 0, (int)n, b);
		else
			memcpy(b, data, n);
		char line[20 * 3 + 1];
		for (uint32_t i = 0; i < n; i += 20) {
			int at = 0;
			for (uint32_t j = i; j < n && j < i + 20; j++)
				at += snprintf(line + at, sizeof(line) - (size_t)at, " %02x", b[j]);
			log(LOG_DEBUG, "%s\n", line);
		}
	}
	// Only serial PPP units are framed here: the ATM, Frame Relay and
	// PPPoE kinds have no units in this system.
	if (uppp_state_on_unit(ifl)) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s.%d: Wrong encapsulation (%d)\n", ifd->ifd_name, (int)ifl->ifl_subunit,
			    (int)ifl->ifl_encaps);
		m_freem(chain);
		return EOPNOTSUPP;
	}
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		m_freem(chain);
		return ENOBUFS;
	}
	uint8_t *p = mtod(m, uint8_t *);
	int hl = 0;
	if (!(ifl->ifl_flags & UPPP_IFL_ACFC) || protocol == PPP_LCP) {
		p[hl++] = 0xff;
		p[hl++] = 0x03;
	}
	const uint32_t max = (uint32_t)(UPPP_CP_MAX_FRAME - 6 - hl);
	const uint32_t payload = have < max ? have : max;
	be16enc(p + hl, protocol);
	p[hl + 2] = code;
	p[hl + 3] = id;
	be16enc(p + hl + 4, (uint16_t)(payload + LCP_HDR));
	m->m_len = m->m_pkthdr.len = hl + 6;
	if (chain != nullptr && payload != 0) {
		if ((uint32_t)chain->m_pkthdr.len > payload)
			m_adj(chain, (int)payload - chain->m_pkthdr.len);
		// The chain becomes the frame's tail: its header and tags go.
		m_tag_delete_chain(chain, nullptr);
		chain->m_flags &= ~M_PKTHDR;
		m_cat(m, chain);
		m->m_pkthdr.len += (int)payload;
	} else {
		m_freem(chain);
		if (data != nullptr && payload != 0) {
			memcpy(p + hl + 6, data, payload);
			m->m_len += (int)payload;
			m->m_pkthdr.len += (int)payload;
		}
	}
	m->m_flags |= M_CONTROL;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (ifd->ifd_output == nullptr) {
		m_freem(m);
		return 0;
	}
	return ifd->ifd_output(ifd, m);
}

SYSCTL_DECL(_net_link_ppp);
SYSCTL_INT(_net_link_ppp, OID_AUTO, ka_paranoid, CTLFLAG_RW, &ppp_ka_paranoid, 0, "");
SYSCTL_INT(_net_link_ppp, OID_AUTO, ppp_dist_ka, CTLFLAG_RW, &ppp_dist_ka, 0, "");
