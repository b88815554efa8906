// PPPoE frames of the routing engine: discovery frames (0x8863) are queued
// for the "pppoe" software interrupt, which gives them to the raw interface
// domain as protocol 1, and the daemon's frames go back out by the unit
// they name; session frames (0x8864) lose their headers and go to the
// synchronous PPP queue; the active list and its idle timer end sessions
// that both the engines and the timer find idle.
#include "sys/net/media/if_pppoe.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/callout.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Filled by pppoe_control_input and emptied by pppoeintr. It holds discovery frames only: session
// frames wait on sppp_intrq instead.
struct l2_ctlq pppoe_intrq;
int pppoe_max_intr_pkts = 50;

namespace {

int pppoe_support;
int pppoe_clear_sessions_noconfirm;
bool pppoe_ready;
struct netisr_handler pppoe_nh;

constexpr uint16_t ETHERTYPE_QINQ = 0x88a8;

// Accepts a null unit or a unit without a device, so the log calls can use it before anything
// about the unit has been checked.
const char *dev_name(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE";
}

// Counts a frame no protocol took on the Ethernet device it came in on. A null unit, or a device
// that is not Ethernet, counts nothing.
void count_not_served(struct ifl_t *ifl)
{
	if (struct ether_dev *ed = ifl != nullptr ? ether_dev_of(ifl->ifl_dev) : nullptr)
		ed->ed_noproto++;
}

void pppoe_sysinit(void *) { pppoe_init(); }

} // namespace

// The engines' acknowledgement of a session channel (the download's reply).
extern void (*pfe_pppoe_channel_add_done)(struct ifl_t *ifl);

void pppoe_init(void)
{
	// A second call must do nothing: it would register the interrupt handler again and
	// reinitialize a queue that may already hold frames.
	if (pppoe_ready)
		return;
	pppoe_ready = true;
	pfe_pppoe_channel_add_done = pppoe_channel_add_done;
	pppoe_nh = netisr_legacy_handler("pppoe", pppoeintr, NETISR_PPPOE, pppoeqmaxlen, 0);
	l2_ctlq_init(&pppoe_intrq, "pppoe_intrq", NETISR_PPPOE, &pppoe_max_intr_pkts, &pppoe_nh);
	pppoe_intrq.q.ifq_maxlen = PPPOE_Q_BYTES;
	pppoe_intrq.q.ifq_maxpkts = pppoeqmaxlen;
}

// Returns the Ethernet type behind at most two VLAN tags and sets hdrlen to the offset just after
// it: 14 untagged, 18 with one tag, 22 with two. A frame too short for its tags returns 0 with
// hdrlen 0, so callers must check the type before they use hdrlen. The mbuf is only read.
uint16_t pppoe_ether_type(const struct mbuf *m, int *hdrlen)
{
	uint8_t h[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	const int have = m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h);
	*hdrlen = 0;
	if (have < ETHER_HDR_LEN)
		return 0;
	m_copydata(m, 0, have, reinterpret_cast<char *>(h));
	int off = 2 * ETHER_ADDR_LEN;
	uint16_t type = be16dec(h + off);
	if (type == ETHERTYPE_VLAN || type == ETHERTYPE_QINQ) {
		off += ETHER_VLAN_ENCAP_LEN;
		// The type behind a tag needs two more bytes. A tagged frame of 16 bytes has off = 16 and
		// 18 > 16, so it is refused rather than read from unfilled buffer.
		if (off + 2 > have)
			return 0;
		type = be16dec(h + off);
		// Only 0x8100 is taken as the inner tag; 0x88a8 in that place is returned as the type
		// itself, which no caller accepts.
		if (type == ETHERTYPE_VLAN) {
			off += ETHER_VLAN_ENCAP_LEN;
			if (off + 2 > have)
				return 0;
			type = be16dec(h + off);
		}
	}
	*hdrlen = off + 2;
	return type;
}

// Takes over the mbuf in every case and returns 0 even for dropped frames, so the caller must
// neither free nor retry it.
int pppoe_control_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m->m_pkthdr.len < PPPOE_MIN_FRAME) {
		log(LOG_DEBUG, "%s: packet too small %s.%d %d\n", __func__, dev_name(ifl),
		    ifl != nullptr ? (int)ifl->ifl_subunit : -1, m->m_pkthdr.len);
		m_freem(m);
		return 0;
	}
	int hdrlen;
	// Until pppoe_init has run, the queue is not set up, so even a valid discovery frame is
	// counted and freed.
	if (pppoe_ether_type(m, &hdrlen) != ETHERTYPE_PPPOE_DISC || !pppoe_ready) {
		count_not_served(ifl);
		m_freem(m);
		return 0;
	}
	// a full queue counts the drop and frees the frame
	(void)l2_ctlq_enqueue(&pppoe_intrq, m);
	return 0;
}

// The mbuf argument is ignored; the work comes from pppoe_intrq. Each frame the queue hands over
// is either passed to the hook or freed here.
void pppoeintr(struct mbuf *)
{
	// through the domain's hook, as the other control queues deliver
	l2_ctlq_run(&pppoe_intrq, [](struct mbuf *m) {
		if (rawif_input_hook == nullptr)
			m_freem(m);
		else
			rawif_input_hook(m, RAWIF_PROTO_PPPOE);
	});
}

// Sends a daemon frame through the unit whose index is in fwdidx; index 0 means no unit was named
// and gives ENOENT. The error paths here free the mbuf, so the caller must not touch it after the
// call.
int pppoe_proto_output(struct mbuf *m, struct socket *)
{
	if (m == nullptr)
		return ENOBUFS;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	// The daemon builds the Ethernet header itself: nothing is prepended
	// on an Ethernet unit.
	struct ifd_t *ifd = ifl->ifl_dev;
	// An Ethernet device passes without an ifd_output routine of its own; other devices must have
	// one.
	if (ifd == nullptr || (ether_dev_of(ifd) == nullptr && ifd->ifd_output == nullptr)) {
		m_freem(m);
		return ENETDOWN;
	}
	return raw_if_output_frame(ifl, m, true);
}

// ---- session frames

namespace {

void count_dev_not_served(struct ifd_t *ifd)
{
	if (struct ether_dev *ed = ifd != nullptr ? ether_dev_of(ifd) : nullptr)
		ed->ed_noproto++;
}

// Common end for refused session frames: counts, logs and frees. The 0 it returns tells the caller
// the frame was consumed, not that it was delivered.
int drop_unknown(struct ifd_t *rcv, struct mbuf *m)
{
	count_dev_not_served(rcv);
	log(LOG_DEBUG, "%s: PPPoE: Unknown packet\n", "pppoe_input");
	m_freem(m);
	return 0;
}

constexpr uint32_t F_HARDDOWN = 0x1, F_DOWN = 0x2;
constexpr uint16_t FE_TAG = 0x0106;

} // namespace

// Expects rcvidx to name the session's unit, as pppoe_session_input sets it, not the unit the
// frame arrived on. Here ifl is the session's unit, u the unit beneath it and ud that unit's
// device. The mbuf is consumed on every path, and ENOBUFS is returned only when the PPP queue
// refuses it.
int pppoe_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	struct ifd_t *rcv = ifd;
	struct ifd_t *ud = nullptr;
	struct ifl_t *u = nullptr;
	if (p == nullptr || pppoe_uintf_find(ifl, &ud, &u) == nullptr || u == nullptr) {
		m_freem(m);
		return 0;
	}
	// The frame came in on the underlying unit's device.
	if (rcv == nullptr || rcv == ifl->ifl_dev)
		rcv = ud;
	// Both layers must be up: a session cannot receive while the unit or device that carries it is
	// down.
	if ((ifl->ifl_flags & F_DOWN) || (u->ifl_flags & (F_HARDDOWN | F_DOWN)) || (rcv->ifd_flags & F_DOWN) ||
	    (ud->ifd_flags & (F_HARDDOWN | F_DOWN)))
		return drop_unknown(rcv, m);
	switch (pppoe_l2_encaps(u)) {
	case 14:
		if (iff_find(u, PPPOE_UIFL_AF) == nullptr) {
			log(LOG_DEBUG, "%s: PPPoE: PPPoE protocol not configured\n", "pppoe_input");
			return drop_unknown(rcv, m);
		}
		[[fallthrough]];
	case 62:
		// A session frame of exactly PPPOE_MIN_FRAME bytes is refused too, whereas
		// pppoe_control_input accepts that length.
		if (m->m_pkthdr.len <= PPPOE_MIN_FRAME) {
			log(LOG_DEBUG, "%s: PPPoE: Wrong packet length %u\n", "pppoe_input", (unsigned)m->m_pkthdr.len);
			return drop_unknown(rcv, m);
		}
		break;
	default:
		log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", "pppoe_input", (int)ifl->ifl_encaps);
		break;
	}
	int hdrlen;
	const uint16_t type = pppoe_ether_type(m, &hdrlen);
	if (type != ETHERTYPE_PPPOE_SESS) {
		log(LOG_DEBUG, "%s: unknown ether_type = %d\n", "pppoe_input", (int)type);
		return drop_unknown(rcv, m);
	}
	// The PPPoE length bounds the payload: Ethernet padding goes.
	uint8_t sh[PPPOE_SESS_HDR];
	if (m->m_pkthdr.len < hdrlen + PPPOE_SESS_HDR)
		return drop_unknown(rcv, m);
	m_copydata(m, hdrlen - 2 + 2, PPPOE_SESS_HDR, reinterpret_cast<char *>(sh));
	const int plen = be16dec(sh + 4);
	m_adj(m, hdrlen + PPPOE_SESS_HDR);
	// A length field larger than what arrived means a truncated frame. With a smaller one, the
	// negative count given to m_adj trims the tail: an untagged 60-byte frame leaves 40 bytes
	// after its headers, so plen = 10 cuts 30.
	if (plen > m->m_pkthdr.len)
		return drop_unknown(rcv, m);
	if (plen < m->m_pkthdr.len)
		m_adj(m, plen - m->m_pkthdr.len);
	if (m->m_pkthdr.len >= 4) {
		uint8_t t[4];
		m_copydata(m, 0, 4, reinterpret_cast<char *>(t));
		if (be16dec(t) == FE_TAG) {
			const int l = be16dec(t + 2);
			// The tag's length excludes its own 4 bytes: l = 8 strips 12. A tag that fills the
			// whole payload passes this test, but leaves nothing and is dropped by the empty check
			// below.
			if (l + 4 > m->m_pkthdr.len)
				return drop_unknown(rcv, m);
			m_adj(m, l + 4);
		}
	}
	if (m->m_pkthdr.len == 0)
		return drop_unknown(rcv, m);
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	// The length is saved first because the mbuf belongs to the queue once enqueued. The session
	// counters move only after success, so frames lost to a full queue are not counted as
	// received.
	const int bytes = m->m_pkthdr.len;
	if (l2_ctlq_enqueue(&sppp_intrq, m) != 0) {
		sppp_q_drops++;
		return ENOBUFS;
	}
	p->sess->ipackets++;
	p->sess->ibytes += (uint64_t)bytes;
	// Every queued frame is first counted as the kernel's own; pppoe_sppp_deliver takes back those
	// that prove to be data.
	p->re_packets++;
	return 0;
}

int pppoe_session_input(struct ifl_t *uifl, struct mbuf *m)
{
	// The engines' classification: the session of this unit whose id and
	// peer the frame carries.
	uint8_t h[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN + PPPOE_SESS_HDR];
	int hdrlen;
	struct ifd_t *pp = ifd_find("pp0", 3);
	// The order of these tests matters: pppoe_ether_type sets hdrlen, which the length test then
	// uses. Passing them also guarantees that the copy into h stays within the frame.
	if (uifl == nullptr || pp == nullptr || pppoe_ether_type(m, &hdrlen) != ETHERTYPE_PPPOE_SESS ||
	    m->m_pkthdr.len < hdrlen + PPPOE_SESS_HDR) {
		count_dev_not_served(uifl != nullptr ? uifl->ifl_dev : nullptr);
		m_freem(m);
		return 0;
	}
	m_copydata(m, 0, hdrlen + PPPOE_SESS_HDR, reinterpret_cast<char *>(h));
	const uint16_t sid = be16dec(h + hdrlen + 2);
	for (struct ifl_t *s = ifl_findnext(pp, nullptr); s != nullptr; s = ifl_findnext(pp, s)) {
		struct pppoe_ifl *p = pppoe_ifl_of(s);
		// The id alone does not pick a session: the underlying unit and the peer must match as
		// well. The address compared is the frame's source, six bytes in, since the peer sent it.
		if (p == nullptr || s->ifl_under != uifl->ifl_index || !p->sess->established || p->sess->session_id != sid ||
		    memcmp(p->sess->peer_mac, h + ETHER_ADDR_LEN, ETHER_ADDR_LEN) != 0)
			continue;
		m->m_pkthdr.rcvidx = s->ifl_index;
		return pppoe_input(uifl->ifl_dev, m);
	}
	count_dev_not_served(uifl->ifl_dev);
	m_freem(m);
	return 0;
}

// Takes a frame that starts with the PPP protocol field. Data loses that field before it reaches
// its family; control frames keep it on the way to the daemon. Data whose conditions fail falls
// through to the final free.
void pppoe_sppp_deliver(struct ifl_t *ifl, struct mbuf *m)
{
	struct uppp_ifl *u = ifl->ifl_uppp;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	uint8_t h[2];
	if (u == nullptr || p == nullptr || m->m_pkthdr.len < 2) {
		m_freem(m);
		return;
	}
	m_copydata(m, 0, 2, reinterpret_cast<char *>(h));
	// A protocol whose first octet is odd is one octet long (RFC 1661).
	const int plen = (h[0] & 1) ? 1 : 2;
	const uint16_t proto = plen == 1 ? h[0] : be16dec(h);
	// Control protocols go to the PPP daemon; data only while LCP and
	// the family's NCP are open and the session runs.
	const bool data_ok = u->lcp_state == UPPP_STATE_OPENED && p->sess->active && !(ifl->ifl_flags & F_DOWN);
	// This kernel carries the session's data itself: what reaches the
	// families is traffic for the idle timer, not the kernel's own.
	if (proto == 0x0021 && data_ok && u->ncp_inet == UPPP_STATE_OPENED && iff_find(ifl, 2) != nullptr) {
		// Undoes the count made by pppoe_input, so this packet shows as traffic at the next timer
		// visit. The test against zero is needed because pppoe_add_to_list may have reset the
		// counter while the frame was still queued.
		if (p->re_packets != 0)
			p->re_packets--;
		m_adj(m, plen);
		(void)pppoe_data_hooks.ip_input(m);
		return;
	}
	if (proto == 0x0057 && data_ok && u->ncp_inet6 == UPPP_STATE_OPENED && iff_find(ifl, 28) != nullptr) {
		if (p->re_packets != 0)
			p->re_packets--;
		m_adj(m, plen);
		(void)pppoe_data_hooks.ip6_input(m);
		return;
	}
	if (proto == 0x0281 && data_ok && u->ncp_mpls == UPPP_STATE_OPENED && iff_find(ifl, 37) != nullptr &&
	    pppoe_data_hooks.tag_input != nullptr) {
		if (p->re_packets != 0)
			p->re_packets--;
		m_adj(m, plen);
		pppoe_data_hooks.tag_input(m);
		return;
	}
	if (plen == 2 && proto >= 0x8000) {
		(void)uppp_ifl_sendto_daemon(ifl, m);
		return;
	}
	m_freem(m);
}

// ---- the active list and the idle timer

namespace {

// Sessions with an idle timeout, in the order they were established.
struct {
	struct pppoe_ifl *first;
	// Address of the pointer that ends the list: first when the list is empty, otherwise the last
	// entry's next. It makes appending possible without a walk.
	struct pppoe_ifl **lastp;
} ifl_pppoe_active_list = { nullptr, &ifl_pppoe_active_list.first };
struct callout_handle pppoe_idle_timeout_thandle;

bool has_idle(const struct pppoe_ifl *p) { return p->sess != nullptr && p->sess->idle_timeout != 0; }

// Arms a single shot one second ahead; the handler rearms itself while sessions remain. With
// pppoe_idle_manual set nothing is scheduled, and the handler runs only when called directly.
void arm_timer()
{
	if (!pppoe_idle_manual)
		pppoe_idle_timeout_thandle = timeout(pppoe_idle_timeout_handler, nullptr, hz);
}

void report(struct pppoe_ifl *p, int op)
{
	(void)pppoe_link_state_handler(op, PPPOE_ACT_TIMER, p->ifl.ifl_index);
}

} // namespace

// pppoe_timer_count counts handler runs and serves as the clock for last_visit. pppoe_next_index
// names the session where the next run resumes; 0 means the head of the list.
uint32_t pppoe_total_node_count, pppoe_timer_count, pppoe_next_index;
uint8_t pppoe_timer_running;
int pppoe_idle_manual;

struct ifl_t *pppoe_find_ifl_in_list(uint32_t index)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl_get_by_index(index));
	return p != nullptr && p->on_list ? &p->ifl : nullptr;
}

// The session must already be established and have an idle timeout, or the call does nothing; a
// second call for a listed session is harmless. Both activity bits start set, so a new session
// counts as busy until each side reports it idle.
void pppoe_add_to_list(uint32_t index)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl_get_by_index(index));
	if (p == nullptr || p->on_list || !p->sess->established || !has_idle(p))
		return;
	p->last_visit = pppoe_timer_count;
	p->idle_secs = 0;
	p->last_traffic = 0;
	p->re_packets = 0;
	p->activity = PPPOE_ACT_PFE | PPPOE_ACT_TIMER;
	p->next = nullptr;
	p->prevp = ifl_pppoe_active_list.lastp;
	*ifl_pppoe_active_list.lastp = p;
	ifl_pppoe_active_list.lastp = &p->next;
	p->on_list = 1;
	pppoe_total_node_count++;
	if (!pppoe_timer_running) {
		pppoe_timer_running = 1;
		arm_timer();
	}
}

void pppoe_remove_from_list(uint32_t index)
{
	struct pppoe_ifl *p = pppoe_ifl_of(ifl_get_by_index(index));
	if (p == nullptr || !p->on_list)
		return;
	// The timer's resume point must not name a session that has left the list, so it moves to the
	// follower, or to 0 for the head.
	if (pppoe_next_index == p->ifl.ifl_index)
		pppoe_next_index = p->next != nullptr ? p->next->ifl.ifl_index : 0;
	if (p->next != nullptr)
		p->next->prevp = p->prevp;
	else
		ifl_pppoe_active_list.lastp = p->prevp;
	*p->prevp = p->next;
	p->next = nullptr;
	p->prevp = nullptr;
	p->on_list = 0;
	pppoe_total_node_count--;
}

// Sessions one timer run may visit: a twentieth of the list, held between 20 and 50. 100 sessions
// give 20, 600 give 30, and 2000 give 50, so a full round of 2000 takes 40 runs.
uint32_t pppoe_visit_budget(uint32_t nodes)
{
	const uint32_t n = nodes / 20;
	return n < 20 ? 20 : n > 50 ? 50 : n;
}

// Visits one batch of sessions per run and remembers where to go on. A run that reaches the end
// stops there, and the next one starts from the head.
void pppoe_idle_timeout_handler(void *)
{
	struct pppoe_ifl *p = nullptr;
	if (pppoe_next_index != 0)
		if (struct ifl_t *i = pppoe_find_ifl_in_list(pppoe_next_index))
			p = pppoe_ifl_of(i);
	if (p == nullptr)
		p = ifl_pppoe_active_list.first;
	pppoe_timer_count++;
	const bool replica = if_platform()->is_rep != 0;
	for (uint32_t n = pppoe_visit_budget(pppoe_total_node_count); p != nullptr && n > 0; n--) {
		// Read before the visit, because report may end the session and its teardown could change
		// p's links.
		struct pppoe_ifl *next = p->next;
		if (!has_idle(p)) {
			if (p->activity & PPPOE_ACT_IDLE_REPORTED) {
				p->activity &= (uint8_t)~PPPOE_ACT_IDLE_REPORTED;
				report(p, 3);
			}
			p->idle_secs = 0;
		} else {
			if (replica) {
				// A replica never lets idle time build up, so it ends no session. last_visit still
				// advances below, so time spent as a replica is not charged later.
				p->idle_secs = 0;
			} else {
				const struct pppoe_session *s = p->sess;
				// Received frames that were not delivered as data are subtracted, so incoming PPP
				// control frames alone do not keep a session alive.
				const uint64_t traffic = s->ipackets + s->opackets - p->re_packets;
				if (traffic != p->last_traffic) {
					p->last_traffic = traffic;
					p->activity &= (uint8_t)~PPPOE_ACT_IDLE_REPORTED;
					report(p, 3);
					p->idle_secs = 0;
				} else {
					// Adds the runs since the last visit, not 1, since a long list is visited in
					// turns. With 600 sessions each visit adds 20, so a timeout of 60 is reached
					// on the third quiet visit in a row.
					p->idle_secs = (uint16_t)(p->idle_secs + (uint16_t)(pppoe_timer_count - p->last_visit));
					if (p->idle_secs >= s->idle_timeout) {
						// Idleness is reported once; the flag holds back repeats until traffic
						// clears it.
						if (!(p->activity & PPPOE_ACT_IDLE_REPORTED)) {
							p->activity |= PPPOE_ACT_IDLE_REPORTED;
							report(p, 4);
						}
						p->idle_secs = 0;
					}
				}
			}
			p->last_visit = pppoe_timer_count;
		}
		p = next;
	}
	pppoe_next_index = p != nullptr ? p->ifl.ifl_index : 0;
	if (ifl_pppoe_active_list.first != nullptr) {
		arm_timer();
	} else {
		pppoe_timer_running = 0;
		// Restarting the clock is harmless only because the list is empty: no session holds a
		// last_visit from the old count.
		pppoe_timer_count = 0;
	}
}

// Op 3 marks the sides in bits as busy and op 4 as idle; other ops, and sessions not on the list,
// are ignored. If the timer reports idle while the engines' bit is still set, the session stays
// up, and the engines' later op 4 ends it.
int pppoe_link_state_handler(uint8_t op, int bits, uint32_t index)
{
	struct ifl_t *ifl = pppoe_find_ifl_in_list(index);
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	if (p == nullptr)
		return 0;
	if (op == 3) {
		p->activity |= (uint8_t)bits;
		return 0;
	}
	if (op != 4)
		return 0;
	p->activity &= (uint8_t)~bits;
	if ((p->activity & (PPPOE_ACT_PFE | PPPOE_ACT_TIMER)) == 0 && p->sess->active) {
		log(LOG_INFO, "PPPoE: Idle timer expired for ifl %s.%d\n", ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
		// Cleared before the teardown, so a further idle report fails the test above and cannot
		// end the session twice.
		p->sess->active = 0;
		sppp_ifl_delete_common(ifl);
		(void)uppp_ifl_set_l1ready(ifl, 0);
		if (is_ifl_supported_in_wpppd(ifl))
			(void)uppp_ifl_set_pfe_chan_ready(ifl, 0);
		ifl_change(ifl, 0x10);
	}
	return 0;
}

SYSINIT(pppoe_init, SI_SUB_L2PROTO, SI_ORDER_THIRD, pppoe_sysinit, nullptr);

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, pppoe, CTLFLAG_RW, nullptr, "PPPoE");
SYSCTL_INT(_net_pppoe, OID_AUTO, support, CTLFLAG_RW, &pppoe_support, 0, "PPPOE dev-only support");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_clear_sessions_noconfirm, CTLFLAG_RW, &pppoe_clear_sessions_noconfirm, 0, "");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_max_intr_pkts, CTLFLAG_RW, &pppoe_max_intr_pkts, 0, "");
// Writes go straight into the queue's own limit, replacing the pppoeqmaxlen that pppoe_init put
// there.
SYSCTL_UINT(_net_pppoe, OID_AUTO, pppoe_Q_maxpackets, CTLFLAG_RW, &pppoe_intrq.q.ifq_maxpkts, 0, "");
SYSCTL_INT(_net_pppoe, OID_AUTO, pppoe_Q_drops, CTLFLAG_RD, &pppoe_intrq.q.ifq_drops, 0, "");
