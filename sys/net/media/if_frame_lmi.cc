// Frame Relay LMI: the DTE's polls, the DCE's answers, full status reports
// and the DLCIs' state, the keepalive list and its one timer.
#include "sys/mbuf.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/netisr.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Runs the LMI of each Frame Relay device in both roles. One callout serves a list sorted by
// deadline; on expiry a due device is put back with a new deadline, checked as DCE and polled as
// DTE. Received LMI frames pass from fr_lmi_enqueue() through a queue to lmi_input(), which
// answers enquiries or matches a STATUS with the last poll. Missed exchanges gather in bit
// histories that take the LMI down or bring it up, and reports set each DLCI's state through
// fr_set_dlci_flag_status(). A device needs its state block, and fr_init_done must be set, before
// it can be listed.
MALLOC_DECLARE(M_TEMP);

struct fr_lmi_template lmi_ansi_header, lmi_itu_header, lmi_cisco_header;
bool lmi_header_opts_initialized;
// Ends of a list linked through the prev and next of each device's state block, earliest deadline
// first. A listed device must keep its state, since neighbours are reached through ka_of().
struct ifd_t *fr_list_first, *fr_list_last;
// The deadline the callout is set for, in tenths of a second; 0 means that no timer is armed.
uint32_t fr_expire_time;
struct l2_ctlq fr_lmi_q;
int fr_lmi_max_intr_pkts = FR_LMI_Q_FRAMES;

namespace {

constexpr uint32_t IFD_CHG_FLAGS = 2;
constexpr uint32_t IFL_CHG_STATE = 1;
constexpr uint8_t MFR_LINK = 39;
constexpr uint32_t FR_FULL_BASE = 14;

struct callout fr_keepalive_thandle;
struct netisr_handler fr_nh;
bool fr_init_done;

bool rep() { return if_platform()->is_rep != 0; }

struct fr_ifd_state *ka_of(struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_fr != nullptr ? ifd->ifd_fr->ka : nullptr; }

bool dce_capable(const struct ifd_t *ifd) { return (ifd->ifd_fr->cfg_flags & FR_KA_DCE) != 0; }
bool dte_off(const struct ifd_t *ifd) { return (ifd->ifd_fr->cfg_flags & FR_KA_DTE_OFF) != 0; }
bool hard_or_down(const struct ifd_t *ifd) { return (ifd->ifd_flags & (FR_IFD_HARDDOWN | FR_IFD_DOWN)) != 0; }

void tmpl_set(struct fr_lmi_template *t, const uint8_t hdr[4], const uint8_t enq[4], const uint8_t st[4],
    const uint8_t full[4], const uint8_t li[4], const uint8_t async[4], const uint8_t upd[4], uint8_t len,
    uint8_t send, uint8_t recv, uint8_t id, uint8_t eoff)
{
	memcpy(t->header, hdr, 4);
	memcpy(t->enquiry, enq, 4);
	memcpy(t->status, st, 4);
	memcpy(t->full_report, full, 4);
	memcpy(t->li_report, li, 4);
	memcpy(t->async_status, async, 4);
	memcpy(t->async_update, upd, 4);
	t->enq_len = t->enq_len2 = len;
	t->send_off = send;
	t->recv_off = recv;
	t->pvc_id = id;
	t->elem_off = eoff;
}

const struct fr_lmi_template *tmpl_of(uint8_t type)
{
	switch (type) {
	case FR_LMI_ITU: return &lmi_itu_header;
	case FR_LMI_CISCO: return &lmi_cisco_header;
	default: return &lmi_ansi_header;
	}
}

// Runs 1 to 255 and skips 0, which stands for nothing sent or received yet: 255 is followed by 1.
uint8_t next_seq(uint8_t s) { return s == 255 ? 1 : (uint8_t)(s + 1); }

// Bit 0 is the latest interval. For hist 0b10110 and n = 4 the mask 0xf leaves 0110, two errors.
// The n >= 16 case takes the whole history and keeps the shift in range.
int errors_among(uint16_t hist, uint8_t n)
{
	const uint32_t mask = n >= 16 ? 0xffffu : (1u << n) - 1;
	return __builtin_popcount(hist & mask);
}

// The timers are configured in seconds and the deadlines run in tenths, so T391 = 10 gives 100.
uint32_t interval_of(const struct ifd_t *ifd, const struct fr_ifd_state *s)
{
	return (uint32_t)(dce_capable(ifd) ? s->dce_t392 : s->dte_t391) * 10;
}

// Between 0.75 I and 1.25 I; never 0, or the timer would take the same
// device again and again.
uint32_t next_delay(uint32_t i)
{
	// For i = 100 this is 50 + 25 + (0 to 49), or 75 to 124. The spread keeps devices from polling
	// in step, and the i >= 2 test avoids a modulo by zero.
	const uint32_t d = i / 2 + i / 4 + (i >= 2 ? arc4random() % (i / 2) : 0);
	return d != 0 ? d : 1;
}

void arm(uint32_t deadline, uint32_t now)
{
	const uint32_t delay = deadline > now ? deadline - now : 0;
	// A deadline of 0 is stored as 1, because 0 would read as an unarmed timer.
	fr_expire_time = deadline != 0 ? deadline : 1;
	callout_stop(&fr_keepalive_thandle);
	callout_reset(&fr_keepalive_thandle, (int)((uint64_t)delay * (uint64_t)hz / 10),
	    [](void *) { fr_keepalive_expire_timer(); }, nullptr);
}

// After the last device whose deadline is not later, scanning from the tail.
void list_insert(struct ifd_t *ifd, struct fr_ifd_state *s)
{
	// The deadline must be set before the insertion. Equal deadlines keep their order of arrival,
	// as the scan stops at the first one that is not later.
	struct ifd_t *after = fr_list_last;
	while (after != nullptr && ka_of(after)->deadline > s->deadline)
		after = ka_of(after)->prev;
	s->prev = after;
	s->next = after != nullptr ? ka_of(after)->next : fr_list_first;
	if (s->next != nullptr)
		ka_of(s->next)->prev = ifd;
	else
		fr_list_last = ifd;
	if (after != nullptr)
		ka_of(after)->next = ifd;
	else
		fr_list_first = ifd;
	s->listed = true;
}

void list_unlink(struct fr_ifd_state *s)
{
	if (s->prev != nullptr)
		ka_of(s->prev)->next = s->next;
	else
		fr_list_first = s->next;
	if (s->next != nullptr)
		ka_of(s->next)->prev = s->prev;
	else
		fr_list_last = s->prev;
	s->next = s->prev = nullptr;
	s->listed = false;
}

int set_all(struct ifd_t *, void *arg, struct dlci_node *n, int)
{
	fr_set_dlci_flag_status(static_cast<const uint8_t *>(arg), n);
	return 0;
}

void mark_all(struct ifd_t *ifd, bool active)
{
	// The flag lives on this stack frame and is passed by address, so the walk must finish before
	// the return; set_all() only reads it.
	const uint8_t a = active ? 1 : 0;
	(void)fr_dlci_resync(ifd, const_cast<uint8_t *>(&a), set_all);
}

bool has_dlcis(const struct ifd_t *ifd) { return !patricia_isempty(&ifd->ifd_fr->dlci_tree); }

bool carries_bundle_links(const struct ifd_t *ifd) { return (ifd->ifd_fr->fr_flags & FR_IFD_F_BUNDLED) != 0; }

void lmi_down(struct ifd_t *ifd, struct fr_ifd_state *s, bool count_and_mark)
{
	ifd->ifd_flags |= FR_IFD_LMIDOWN;
	// The DTE side of a device that is also DCE passes false: its missed polls set the flag but
	// leave the counter and the DLCIs to the DCE side.
	if (count_and_mark) {
		s->c.lmi_down++;
		mark_all(ifd, false);
	}
	if (!hard_or_down(ifd))
		ifd_change(ifd, IFD_CHG_FLAGS);
	if (carries_bundle_links(ifd) && !(ifd->ifd_flags & FR_IFD_DOWN))
		fr_inform_mlfr(ifd, FR_IFD_LMIDOWN);
}

void lmi_up(struct ifd_t *ifd)
{
	ifd->ifd_flags &= ~FR_IFD_LMIDOWN;
	if (!hard_or_down(ifd)) {
		ifd_change(ifd, IFD_CHG_FLAGS);
		// All DLCIs become active at once, without waiting for a report; for a DTE the next full
		// STATUS then turns off those it does not list as active.
		mark_all(ifd, true);
	}
	if (carries_bundle_links(ifd) && !(ifd->ifd_flags & FR_IFD_DOWN))
		fr_inform_mlfr(ifd, 0);
}

struct mbuf *lmi_mbuf(void)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	// Starts empty because the callers add the frame with m_copyback() and then compare the
	// length, which is how they notice that mbufs ran out.
	m->m_len = m->m_pkthdr.len = 0;
	m->m_pkthdr.rcvidx = null_ifl_idx;
	m->m_pkthdr.fwdidx = null_ifl_idx;
	m->m_flags |= M_CONTROL;
	return m;
}

void lmi_send(struct ifd_t *ifd, struct fr_ifd_state *s, struct mbuf *m)
{
	// Counted before the output is tried, so a frame dropped for want of an output routine is
	// included.
	s->sent++;
	s->last_sent = (uint32_t)time_second;
	if (ifd->ifd_output == nullptr) {
		m_freem(m);
		return;
	}
	(void)ifd->ifd_output(ifd, m);
}

// The DLCI an element names: ANSI and ITU carry it in the Q.922 way,
// the consortium LMI as a 16-bit number.
uint32_t elem_dlci(const struct fr_ifd_state *s, const uint8_t *e)
{
	if (s->lmi_type == FR_LMI_CISCO)
		return be16dec(e + 2);
	// Six high bits come from e[2] and four low bits from e[3]: DLCI 100 arrives as 06 a0, giving
	// 6 << 4 | 4.
	return (uint32_t)(e[2] & 0x3f) << 4 | ((e[3] >> 3) & 0xf);
}

bool elem_active(const struct fr_ifd_state *s, const uint8_t *e)
{
	return (e[4] & 0x02) != 0;   // the status octet, in every variant
}

// With a 2-octet address an element takes 5 octets, or 8 in the consortium LMI, which matches what
// report_node() writes.
uint32_t elem_len(const struct fr_ifd_state *s, uint32_t alen) { return alen + (s->lmi_type == FR_LMI_CISCO ? 6 : 3); }

int add_elem(struct ifd_t *ifd, void *, struct dlci_node *n, int)
{
	struct fr_ifd_state *s = ka_of(ifd);
	s->full_size = (uint16_t)(s->full_size + elem_len(s, fr_dlci_alen(n->dn_dlci)));
	return 0;
}

void full_size_from_tree(struct ifd_t *ifd)
{
	// Recounted from scratch: with three 2-octet DLCIs and the ANSI variant the size is 14 + 3 * 5
	// = 29.
	ka_of(ifd)->full_size = (uint16_t)FR_FULL_BASE;
	(void)fr_dlci_resync(ifd, nullptr, add_elem);
}


// One bit for each DLCI the peer reports and the tree lacks; DLCI 100 is bit 4 of octet 12.
// Numbers from 1024 up have no place in the map and are ignored.
void foreign_set(struct fr_ifd_state *s, uint32_t dlci, bool on)
{
	if (dlci >= 1024)
		return;
	if (on)
		s->foreign[dlci / 8] |= (uint8_t)(1u << (dlci % 8));
	else
		s->foreign[dlci / 8] &= (uint8_t)~(1u << (dlci % 8));
}

bool vc_active(const struct dlci_node *n) { return (n->dn_vc.ifvc_flags & FR_VC_ACTIVE) != 0; }

void set_node(struct dlci_node *n, bool active)
{
	const uint8_t a = active ? 1 : 0;
	fr_set_dlci_flag_status(&a, n);
}

// The full report against the DLCI tree, both in DLCI order.
struct merge {
	struct fr_ifd_state *s;
	const uint8_t *buf;
	uint32_t len, off;
};

// One step of a merge that depends on ascending order on both sides. With 100 and 200 in the tree
// and 150 and 200 in the report, node 100 finds no element and goes inactive; node 200 passes 150
// as foreign and then matches. The offset in mg carries over from node to node.
int merge_node(struct ifd_t *, void *arg, struct dlci_node *n, int)
{
	auto *mg = static_cast<struct merge *>(arg);
	struct fr_ifd_state *s = mg->s;
	const uint32_t dlci = fr_q922_dlci(n->dn_dlci);
	const uint32_t el = elem_len(s, fr_dlci_alen(n->dn_dlci));
	while (mg->off + el <= mg->len && elem_dlci(s, mg->buf + mg->off) < dlci) {
		foreign_set(s, elem_dlci(s, mg->buf + mg->off), true);
		mg->off += el;
	}
	if (mg->off + el <= mg->len && elem_dlci(s, mg->buf + mg->off) == dlci) {
		const uint8_t *e = mg->buf + mg->off;
		// An earlier node may have marked this DLCI as foreign while the element was still
		// pending, so the match clears the bit.
		foreign_set(s, dlci, false);
		if (elem_active(s, e) != vc_active(n))
			set_node(n, elem_active(s, e));
		if (!(n->dn_vc.ifvc_flags & FR_VC_PRESENT)) {
			n->dn_vc.ifvc_flags |= FR_VC_PRESENT;
			ifvc_changed(&n->dn_vc);
		}
		mg->off += el;
		return 0;
	}
	set_node(n, false);
	if (n->dn_vc.ifvc_flags & FR_VC_PRESENT) {
		n->dn_vc.ifvc_flags &= ~FR_VC_PRESENT;
		ifvc_changed(&n->dn_vc);
	}
	// The pending element belongs to a later node or to none. It is marked now without moving the
	// offset, and a later match clears the mark.
	if (mg->off + el <= mg->len)
		foreign_set(s, elem_dlci(s, mg->buf + mg->off), true);
	return 0;
}

void full_status_merge(struct ifd_t *ifd, struct fr_ifd_state *s, const uint8_t *buf, uint32_t len)
{
	memset(s->foreign, 0, sizeof(s->foreign));
	// The elements start behind the fixed part, whose length differs by variant.
	struct merge mg = { s, buf, len, s->tmpl->enq_len };
	(void)fr_dlci_resync(ifd, &mg, merge_node);
	const uint32_t el = elem_len(s, ifd->ifd_fr->dlci_alen != 0 ? ifd->ifd_fr->dlci_alen : 2);
	// What is left lies beyond the last node of the tree, so all of it is foreign.
	for (; mg.off + el <= len; mg.off += el)
		foreign_set(s, elem_dlci(s, buf + mg.off), true);
}

// A full STATUS's elements, one per DLCI whose unit has an active one.
struct report {
	struct fr_ifd_state *s;
	struct mbuf *m;
	bool failed;
};

int report_node(struct ifd_t *ifd, void *arg, struct dlci_node *n, int)
{
	auto *r = static_cast<struct report *>(arg);
	struct ifl_t *ifl = n->dn_ifl;
	if (ifl == nullptr || (ifl->ifl_flags & FR_IFL_NOACTIVE))
		return 0;
	const bool active = !(ifl->ifl_flags & (FR_IFL_DOWN | FR_IFL_CCC_DOWN));
	const uint32_t dlci = fr_q922_dlci(n->dn_dlci);
	uint8_t e[8] = {};
	int len;
	if (r->s->lmi_type == FR_LMI_CISCO) {
		e[0] = 0x07;
		e[1] = 6;
		be16enc(e + 2, (uint16_t)dlci);
		e[4] = active ? 0x02 : 0;
		len = 8;
	} else {
		e[0] = r->s->tmpl->pvc_id;
		e[1] = 3;
		e[2] = (uint8_t)((dlci >> 4) & 0x3f);
		e[3] = (uint8_t)(0x80 | (dlci & 0xf) << 3);
		e[4] = (uint8_t)(0x80 | (active ? 0x02 : 0));
		len = 5;
	}
	const int before = r->m->m_pkthdr.len;
	m_copyback(r->m, before, len, e);
	// A short append means that mbufs ran out. The failure is noted so that dce_answer() drops the
	// whole report; a partial one would show the missing DLCIs as gone.
	if (r->m->m_pkthdr.len != before + len) {
		r->failed = true;
		return 1;
	}
	(void)ifd;
	return 0;
}

void dce_answer(struct ifd_t *ifd, struct fr_ifd_state *s, const uint8_t *f, bool full, uint8_t peer_send,
    uint8_t peer_recv)
{
	const struct fr_lmi_template *t = s->tmpl;
	// Cleared first and set again only once the reply is built, so an attempt that fails on the
	// way leaves it clear.
	s->flags &= ~FR_KA_REPLIED;
	// For the DCE side an enquiry is enough to bring the LMI up again, whatever the history holds.
	if (ifd->ifd_flags & FR_IFD_LMIDOWN)
		lmi_up(ifd);
	// The count follows what the peer says it received last: if that is 7, the answer carries 8. A
	// 0 from the peer leaves a count already running as it is.
	if (s->dce_send_seq == 0 || peer_recv != 0)
		s->dce_send_seq = peer_recv;
	struct mbuf *m = lmi_mbuf();
	if (m == nullptr)
		return;
	uint8_t h[16] = {};
	memcpy(h, t->header, 4);
	memcpy(h + 4, t->status, 4);
	// Echoes the report type asked for. The sequence numbers must be written after this copy,
	// since in two variants the send number shares its last octet.
	memcpy(h + 8, f + 8, 4);
	s->dce_send_seq = next_seq(s->dce_send_seq);
	h[t->send_off] = s->dce_send_seq;
	h[t->recv_off] = peer_send;
	m_copyback(m, 0, t->enq_len, h);
	if (m->m_pkthdr.len != t->enq_len) {
		m_freem(m);
		return;
	}
	if (full && has_dlcis(ifd)) {
		s->c.full_enq_answered++;
		s->exchanges++;
		s->last_exchange = (uint32_t)time_second;
		struct report r = { s, m, false };
		(void)fr_dlci_resync(ifd, &r, report_node);
		if (r.failed) {
			m_freem(m);
			log(LOG_ERR, "Unable to output LMIs, out of mbufs\n");
			return;
		}
		s->c.full_replies_sent++;
	} else if (!full && has_dlcis(ifd)) {
		s->c.li_enq_answered++;
		s->exchanges++;
		s->last_exchange = (uint32_t)time_second;
	}
	s->flags |= FR_KA_REPLIED;
	// A reply wipes the error history, so only errors since the last reply count towards taking
	// the LMI down.
	s->dce_hist = 0;
	s->sent++;
	s->last_sent = (uint32_t)time_second;
	s->c.li_replies_sent = s->sent - s->c.full_replies_sent;
	if (ifd->ifd_output == nullptr) {
		m_freem(m);
		return;
	}
	(void)ifd->ifd_output(ifd, m);
}

// One LMI frame of the device, whole in `f`.
void lmi_input(struct ifd_t *ifd, struct fr_ifd_state *s, uint8_t *f, uint32_t len)
{
	const struct fr_lmi_template *t = s->tmpl;
	if (!dce_capable(ifd)) {
		s->exchanges++;
		s->last_exchange = (uint32_t)time_second;
	}
	bool async = false;
	if (s->lmi_type == FR_LMI_CISCO) {
		if (len < 8 || memcmp(f, t->header, 4) != 0) {
			s->c.invalid++;
			return;
		}
		// The update is recognised before the length test below, because it is no STATUS and has
		// its own layout.
		if (memcmp(f + 4, t->async_update, 4) == 0) {
			fr_keepalive_process_spvc_status(ifd, f, len);
			s->c.async_rcvd++;
			return;
		}
	} else {
		if (len < 4 || memcmp(f, t->header, 4) != 0)
			return;
		// The octet before the first element gives the report type, here only noted; it is acted
		// on once the message has proved to be a STATUS.
		async = len > (uint32_t)t->elem_off - 1 && f[t->elem_off - 1] == 2;
	}
	// Everything below reads the fixed part.
	if (len < t->enq_len) {
		s->c.invalid++;
		return;
	}
	const uint8_t peer_send = f[t->send_off];
	const uint8_t peer_recv = f[t->recv_off];
	// With the ITU and consortium layouts the send number sits at octet 11, inside the four octets
	// compared next. The templates hold 0 there, so the number is saved above and cleared for the
	// match; ANSI has it at octet 12.
	if (s->lmi_type != FR_LMI_ANSI)
		f[t->send_off] = 0;
	const bool is_full = memcmp(f + 8, t->full_report, 4) == 0;
	const bool is_li = memcmp(f + 8, t->li_report, 4) == 0;
	if (memcmp(f + 4, t->enquiry, 4) == 0) {
		// A pure DTE counts an enquiry but does not answer it.
		if (!dce_capable(ifd)) {
			if (is_full)
				s->c.full_rcvd++;
			else if (is_li)
				s->c.li_rcvd++;
			else
				s->c.invalid++;
			return;
		}
		if (!is_full && !is_li) {
			s->c.invalid++;
			return;
		}
		dce_answer(ifd, s, f, is_full, peer_send, peer_recv);
		return;
	}
	if (memcmp(f + 4, t->status, 4) != 0) {
		s->c.invalid++;
		return;
	}
	if (async) {
		fr_keepalive_process_spvc_status(ifd, f, len);
		s->c.async_rcvd++;
		return;
	}
	if (is_full) {
		s->c.full_rcvd++;
		// A full report counts only while a poll is open. Each early return from here on leaves
		// FR_KA_OUTSTANDING as it was, so a poll still open becomes an error at the next interval.
		if (!(s->flags & FR_KA_OUTSTANDING)) {
			s->c.seq_errors++;
			return;
		}
	} else if (is_li) {
		s->c.li_rcvd++;
		// A short answer to a poll that asked for the full report is refused.
		if (s->flags & FR_KA_FULL_ASKED) {
			s->c.seq_errors++;
			return;
		}
	} else {
		s->c.invalid++;
		return;
	}
	// The peer must echo the number of the latest poll: after poll 7 only an answer carrying 7
	// closes it, and a late answer to 6 is a sequence error.
	if (peer_recv != s->send_seq) {
		s->c.seq_errors++;
		return;
	}
	// Goes out as the receive number of the next poll.
	s->recv_seq = peer_send;
	s->flags &= ~FR_KA_OUTSTANDING;
	if (is_full && has_dlcis(ifd))
		full_status_merge(ifd, s, f, len);
}

void lmi_deliver(struct mbuf *m)
{
	if (rep()) {
		log(LOG_CRIT, "Received LMI when in replicated mode\n");
		m_freem(m);
		return;
	}
	// The index is that of the device, as fr_lmi_enqueue() stored it in place of a unit's.
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)m->m_pkthdr.rcvidx);
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr || (ifd->ifd_flags & (FR_IFD_DOWN | FR_IFD_HARDDOWN))) {
		m_freem(m);
		return;
	}
	const int len = m->m_pkthdr.len;
	if (len <= 0) {
		m_freem(m);
		return;
	}
	// The parser needs the frame in one piece and writes into it, so it gets a private copy.
	// Buffer and mbuf are both released here, and lmi_input() must keep no pointer to either.
	auto *buf = static_cast<uint8_t *>(malloc((size_t)len, M_TEMP, M_NOWAIT));
	if (buf == nullptr) {
		log(LOG_ERR, "Unable to get %d bytes to process LMIs\n", len);
		m_freem(m);
		return;
	}
	m_copydata(m, 0, len, buf);
	lmi_input(ifd, s, buf, (uint32_t)len);
	free(buf, M_TEMP);
	m_freem(m);
}

void dce_check(struct ifd_t *ifd, struct fr_ifd_state *s)
{
	// Makes room for this interval's bit, with 0 for no error.
	s->dce_hist = (uint16_t)(s->dce_hist << 1);
	if (ifd->ifd_flags & FR_IFD_LMIDOWN) {
		if (s->flags & FR_KA_REPLIED)
			s->dce_hist |= 1;
		// While the LMI is down nothing is judged here; dce_answer() raises it when an enquiry
		// comes.
		return;
	}
	// An interval is bad when the peer has been silent for more than T392 seconds. With the
	// defaults N392 = 3 and N393 = 4, three bad intervals among the last four take the LMI down.
	if ((s->flags & FR_KA_REPLIED) && (uint32_t)time_second - s->last_exchange > s->dce_t392)
		s->dce_hist |= 1;
	if (errors_among(s->dce_hist, s->dce_n393) >= s->dce_n392 || (ifd->ifd_flags & FR_IFD_HARDDOWN))
		lmi_down(ifd, s, true);
}

// A value out of range yields the default and is not clamped: 40 for a T391 of 5 to 30 becomes 10.
uint8_t in_range(uint8_t v, uint8_t lo, uint8_t hi, uint8_t def) { return v >= lo && v <= hi ? v : def; }

void lmi_sysinit(void *)
{
	fr_nh = netisr_legacy_handler("LMI", fr_recv_LMI, NETISR_LMI, FR_LMI_Q_FRAMES, 0);
	l2_ctlq_init(&fr_lmi_q, "fr_lmi_q", NETISR_LMI, &fr_lmi_max_intr_pkts, &fr_nh);
	fr_lmi_q.q.ifq_maxlen = FR_LMI_Q_BYTES;
	fr_lmi_q.q.ifq_maxpkts = FR_LMI_Q_FRAMES;
	wcallout_init(&fr_keepalive_thandle);
	// Set last, as fr_add_ifd_to_list() and fr_lmi_enqueue() use the callout and the queue as soon
	// as they see it.
	fr_init_done = true;
}

} // namespace

void fr_lmi_header_config(void)
{
	if (lmi_header_opts_initialized)
		return;
	static const uint8_t q933[4] = { 0x00, 0x01, 0x03, 0x08 }, clmi[4] = { 0xfc, 0xf1, 0x03, 0x09 }, zero[4] = {};
	static const uint8_t a_enq[4] = { 0x00, 0x75, 0x95, 0x01 }, a_st[4] = { 0x00, 0x7d, 0x95, 0x01 },
			     a_full[4] = { 0x01, 0x00, 0x03, 0x02 }, a_li[4] = { 0x01, 0x01, 0x03, 0x02 },
			     a_async[4] = { 0x01, 0x02, 0x07, 0x00 };
	static const uint8_t i_enq[4] = { 0x00, 0x75, 0x51, 0x01 }, i_st[4] = { 0x00, 0x7d, 0x51, 0x01 },
			     i_full[4] = { 0x00, 0x53, 0x02, 0x00 }, i_li[4] = { 0x01, 0x53, 0x02, 0x00 },
			     i_async[4] = { 0x02, 0x57, 0x00, 0x00 };
	static const uint8_t c_enq[4] = { 0x00, 0x75, 0x01, 0x01 }, c_st[4] = { 0x00, 0x7d, 0x01, 0x01 },
			     c_full[4] = { 0x00, 0x03, 0x02, 0x00 }, c_li[4] = { 0x01, 0x03, 0x02, 0x00 },
			     c_upd[4] = { 0x00, 0x7b, 0x07, 0x06 };
	// The trailing numbers are the fixed length, the offsets of the send and receive numbers, the
	// element identifier and the offset of the first element.
	tmpl_set(&lmi_ansi_header, q933, a_enq, a_st, a_full, a_li, a_async, zero, 14, 12, 13, 0x07, 10);
	tmpl_set(&lmi_itu_header, q933, i_enq, i_st, i_full, i_li, i_async, zero, 13, 11, 12, 0x57, 9);
	tmpl_set(&lmi_cisco_header, clmi, c_enq, c_st, c_full, c_li, zero, c_upd, 13, 11, 12, 0x07, 6);
	lmi_header_opts_initialized = true;
}

const struct fr_ka_block *fr_get_ka_data_from_ifd(const uint8_t *tlv, uint32_t len)
{
	if (tlv == nullptr || len < 12 || tlv[0] != 8)
		return nullptr;
	// With tlv[9] = 4 the block starts at octet 16 and must fit whole within len. The result
	// points into the caller's buffer and lives no longer than it.
	const uint32_t at = 12 + (uint32_t)tlv[9];
	if (at + sizeof(struct fr_ka_block) > len)
		return nullptr;
	return reinterpret_cast<const struct fr_ka_block *>(tlv + at);
}

// Sets timers, thresholds and LMI variant from blk, or the defaults when blk is null. It must have
// run before anything uses s->tmpl, which is why fr_enable_ka_for_ifd() calls it right after the
// allocation.
void fr_ka_config(struct ifd_t *ifd, void *, const struct fr_ka_block *blk)
{
	fr_lmi_header_config();
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr)
		return;
	const uint8_t old_t391 = s->dte_t391, old_t392 = s->dce_t392;
	const bool mfr = ifd->ifd_media.ifm_link == MFR_LINK;
	const bool dce = dce_capable(ifd);
	auto pick_type = [&](const struct fr_ka_block *b, bool mfr_itu) {
		if (b != nullptr)
			s->lmi_type = b->lmi_type == FR_LMI_ITU ? FR_LMI_ITU : b->lmi_type == FR_LMI_CISCO ? FR_LMI_CISCO : FR_LMI_ANSI;
		else if (mfr_itu)
			s->lmi_type = mfr ? FR_LMI_ITU : FR_LMI_ANSI;
		s->tmpl = tmpl_of(s->lmi_type);
	};
	auto dte_set = [&](const struct fr_ka_block *b) {
		if (b == nullptr) {
			s->dte_t391 = 10;
			s->dte_n391 = 6;
			s->dte_n392 = 3;
			s->dte_n393 = 4;
			return;
		}
		if (b->dte_n391 != s->dte_n391)
			s->dte_n391 = in_range(b->dte_n391, 1, 255, 6);
		if (b->dte_n392 != s->dte_n392)
			s->dte_n392 = in_range(b->dte_n392, 1, 10, 3);
		if (b->dte_n393 != s->dte_n393)
			s->dte_n393 = in_range(b->dte_n393, 1, 10, 4);
		if (b->dte_t391 != s->dte_t391)
			s->dte_t391 = in_range(b->dte_t391, 5, 30, 10);
	};
	if (dce) {
		if (blk != nullptr) {
			// The variant is settled first because the default for N392 depends on it.
			pick_type(blk, false);
			const uint8_t n392_def = s->lmi_type == FR_LMI_CISCO ? 2 : 3;
			if (blk->dce_n392 != s->dce_n392)
				s->dce_n392 = in_range(blk->dce_n392, 1, 10, n392_def);
			if (blk->dce_n393 != s->dce_n393)
				s->dce_n393 = in_range(blk->dce_n393, 1, 10, 4);
			if (blk->dce_t392 != s->dce_t392)
				s->dce_t392 = in_range(blk->dce_t392, 5, 30, 15);
		} else {
			s->dce_t392 = 15;
			s->dce_n392 = 3;
			s->dce_n393 = 4;
			pick_type(nullptr, true);
		}
		// A device that is DCE and also polls runs its DTE side on the defaults; the block's DTE
		// values are not used for it.
		if (!dte_off(ifd))
			dte_set(nullptr);
	} else {
		dte_set(blk);
		pick_type(blk, true);
	}
	// The deadline in force came from the old interval, so a listed device is taken out and put
	// back to get a new one. The old values had to be saved before the changes above.
	if (s->listed && (old_t391 != s->dte_t391 || old_t392 != s->dce_t392)) {
		fr_remove_ifd_from_list(ifd);
		fr_add_ifd_to_list(ifd);
	}
	// another variant sizes the report's elements otherwise
	full_size_from_tree(ifd);
}

void fr_lmi_state_reset(struct ifd_t *ifd)
{
	struct fr_ifd_state *s = ifd != nullptr && ifd->ifd_fr != nullptr ? ka_of(ifd) : nullptr;
	if (s == nullptr)
		return;
	full_size_from_tree(ifd);
	s->send_seq = s->recv_seq = 0;
	// A DCE starts as if it had replied, so that dce_check() counts silence from the outset; a DTE
	// starts with no poll open, so its first interval is no error.
	s->flags = dce_capable(ifd) ? FR_KA_REPLIED : 0;
	s->dte_hist = s->dce_hist = 0;
	s->sent = s->exchanges = 0;
	s->c = {};
}

int fr_enable_ka_for_ifd(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_fr == nullptr)
		return EINVAL;
	if (ifd->ifd_fr->ka == nullptr) {
		auto *s = static_cast<struct fr_ifd_state *>(malloc(sizeof(struct fr_ifd_state), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (s == nullptr)
			return ENOMEM;
		// Attached before the configuration, which finds the state through the device.
		ifd->ifd_fr->ka = s;
		fr_ka_config(ifd, nullptr, nullptr);
		full_size_from_tree(ifd);
	}
	// A device without units is not polled; it has to come through here again once it has one.
	if (!patricia_isempty(&ifd->ifd_ifl_root))
		fr_add_ifd_to_list(ifd);
	return 0;
}

void fr_disable_ka_for_ifd(struct ifd_t *ifd)
{
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr)
		return;
	// Unlinked while the state is still attached, since the neighbours' links run through it; the
	// pointer is cleared before the memory goes.
	fr_remove_ifd_from_list(ifd);
	ifd->ifd_fr->ka = nullptr;
	free(s, M_DEVBUF);
}

void fr_add_ifd_to_list(struct ifd_t *ifd)
{
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr || s->listed || !fr_init_done)
		return;
	const uint32_t now = sppp_now();
	s->deadline = now + next_delay(interval_of(ifd, s));
	list_insert(ifd, s);
	// The callout is moved only when this device is the new head and is due before the time
	// already set.
	if (fr_list_first == ifd && (fr_expire_time == 0 || s->deadline < fr_expire_time))
		arm(s->deadline, now);
}

void fr_remove_ifd_from_list(struct ifd_t *ifd)
{
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr || !s->listed)
		return;
	// The callout is left alone. If it fires early, the expiry routine finds the new head not yet
	// due and arms itself again.
	list_unlink(s);
}

void fr_keepalive_expire_timer(void)
{
	// Marks the timer as spent, so that if the list turns out empty the next device added will arm
	// it.
	fr_expire_time = 0;
	while (fr_list_first != nullptr) {
		struct ifd_t *ifd = fr_list_first;
		struct fr_ifd_state *s = ka_of(ifd);
		const uint32_t now = sppp_now();
		// The signed difference stays right when the clock wraps, as long as the two times are
		// less than half its range apart.
		if ((int32_t)(s->deadline - now) > 0) {
			arm(s->deadline, now);
			return;
		}
		list_unlink(s);
		s->deadline = now + next_delay(interval_of(ifd, s));
		// Put back before the work is done, so the schedule goes on even if the poll fails. The
		// new deadline is later than now, which lets the loop end.
		list_insert(ifd, s);
		// In replicated mode the deadlines keep moving but nothing is checked or sent.
		if (rep())
			continue;
		if (dce_capable(ifd))
			dce_check(ifd, s);
		if (!(dce_capable(ifd) && dte_off(ifd)))
			fr_keepalive_proc(ifd);
	}
}

void fr_keepalive_proc(struct ifd_t *ifd)
{
	struct fr_ifd_state *s = ka_of(ifd);
	if (rep() || s == nullptr || dte_off(ifd) || (ifd->ifd_flags & FR_IFD_DOWN))
		return;
	s->dte_hist = (uint16_t)(s->dte_hist << 1);
	if (ifd->ifd_flags & FR_IFD_LMIDOWN) {
		if (s->flags & FR_KA_OUTSTANDING)
			s->dte_hist |= 1;
		else if (errors_among(s->dte_hist, s->dte_n392) == 0) {
			lmi_up(ifd);
			s->dte_hist = 0;
		}
	} else if (s->flags & FR_KA_OUTSTANDING) {
		s->dte_hist |= 1;
		if (errors_among(s->dte_hist, s->dte_n393) >= s->dte_n392 || (ifd->ifd_flags & FR_IFD_HARDDOWN))
			lmi_down(ifd, s, !dce_capable(ifd));
	}
	struct mbuf *m = lmi_mbuf();
	if (m == nullptr)
		return;
	const struct fr_lmi_template *t = s->tmpl;
	s->send_seq = next_seq(s->send_seq);
	uint8_t h[16] = {};
	memcpy(h, t->header, 4);
	memcpy(h + 4, t->enquiry, 4);
	// With N391 = 6 the polls numbered 6, 12, 18 ask for the full report and the others check the
	// link only. An N391 of 0 asks for it each time and is kept out of the modulo.
	if (s->dte_n391 != 0 && s->send_seq % s->dte_n391 != 0) {
		memcpy(h + 8, t->li_report, 4);
		s->flags &= ~FR_KA_FULL_ASKED;
		s->flags |= FR_KA_OUTSTANDING;
		s->c.li_enq_sent++;
	} else {
		memcpy(h + 8, t->full_report, 4);
		s->flags |= FR_KA_OUTSTANDING | FR_KA_FULL_ASKED;
		s->c.full_enq_sent++;
	}
	h[t->send_off] = s->send_seq;
	h[t->recv_off] = s->recv_seq;
	m_copyback(m, 0, t->enq_len, h);
	// FR_KA_OUTSTANDING is already set, so a poll that could not be built counts as unanswered at
	// the next interval.
	if (m->m_pkthdr.len != t->enq_len) {
		m_freem(m);
		return;
	}
	lmi_send(ifd, s, m);
}

int fr_lmi_enqueue(struct ifd_t *ifd, struct mbuf *m)
{
	if (ka_of(ifd) == nullptr || !fr_init_done) {
		if (ifd != nullptr && ifd->ifd_fr != nullptr)
			ifd->ifd_fr->in_lmi_dropped++;
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	// The queue's frames carry their device, not a unit.
	m->m_pkthdr.rcvidx = ifd->ifd_index;
	return l2_ctlq_enqueue(&fr_lmi_q, m);
}

void fr_recv_LMI(struct mbuf *)
{
	// The frames come from the queue, so the handler's own argument is not used.
	l2_ctlq_run(&fr_lmi_q, lmi_deliver);
}

void fr_keepalive_process_spvc_status(struct ifd_t *ifd, const uint8_t *f, uint32_t len)
{
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr || f == nullptr || !has_dlcis(ifd))
		return;
	const uint32_t at = s->tmpl->elem_off;
	// The whole element must lie within the frame: the consortium update needs 6 + 8 = 14 octets.
	if (at + elem_len(s, 2) > len)
		return;
	const uint8_t *e = f + at;
	const uint32_t dlci = elem_dlci(s, e);
	if (dlci >= 1024)
		return;
	// Rebuilds the 2-octet address to get the tree's key: DLCI 100 becomes 18 41. The limit of
	// 1024 above keeps the high part within its six bits.
	uint8_t a[2] = { (uint8_t)(dlci >> 4 << 2), (uint8_t)((dlci & 0xf) << 4 | 0x01) };
	struct dlci_node *n = nullptr;
	if (fr_dlci_find(ifd, fr_dlci_key(a, 2), &n) != nullptr && n != nullptr && elem_active(s, e) != vc_active(n))
		set_node(n, elem_active(s, e));
}

void fr_keepalive_spvc_status(struct ifl_t *ifl, const uint8_t *header, int active)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (rep() || ifd == nullptr || ifd->ifd_fr == nullptr || header == nullptr || (ifd->ifd_flags & FR_IFD_DOWN) ||
	    !(ifl->ifl_flags & FR_IFL_P2P))
		return;
	// With polling off and no DCE role the device speaks no LMI, so there is no one to tell.
	if (dte_off(ifd) && !dce_capable(ifd))
		return;
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr)
		return;
	struct mbuf *m = lmi_mbuf();
	if (m == nullptr)
		return;
	m->m_pkthdr.rcvidx = m->m_pkthdr.fwdidx = ifl->ifl_index;
	const struct fr_lmi_template *t = s->tmpl;
	uint8_t f[16] = {};
	int len;
	const uint8_t st = active ? 0x02 : 0;
	if (s->lmi_type == FR_LMI_CISCO) {
		memcpy(f, t->header, 4);
		memcpy(f + 4, t->async_update, 4);
		be16enc(f + 8, (uint16_t)fr_q922_dlci(fr_dlci_key(header, 2)));
		f[10] = st;
		// The update's last two octets already open the element at offset 6, so its 8 octets end
		// at 14; those not written here stay 0.
		len = 14;
	} else if (s->lmi_type == FR_LMI_ITU) {
		memcpy(f, t->header, 4);
		memcpy(f + 4, t->status, 4);
		f[8] = 0x02;
		f[9] = 0x57;
		f[10] = 0x03;
		f[11] = header[0];
		f[12] = header[1];
		f[13] = (uint8_t)(0x80 | st);
		len = 14;
	} else {
		memcpy(f, t->header, 4);
		memcpy(f + 4, t->status, 4);
		static const uint8_t rt[4] = { 0x01, 0x02, 0x07, 0x03 };
		memcpy(f + 8, rt, 4);
		f[12] = header[0];
		f[13] = header[1];
		f[14] = (uint8_t)(0x80 | st);
		len = 15;
	}
	m_copyback(m, 0, len, f);
	if (m->m_pkthdr.len != len) {
		m_freem(m);
		return;
	}
	lmi_send(ifd, s, m);
}

uint32_t fr_reset_ka(struct ifd_t *ifd, uint32_t bits)
{
	if (ifd == nullptr || !is_fr_link(ifd->ifd_media.ifm_link))
		panic("fr_reset_ka: %s is no Frame Relay device", ifd != nullptr ? ifd->ifd_name : "?");
	struct fr_ifd_state *s = ka_of(ifd);
	if (s == nullptr)
		return 0;
	if (carries_bundle_links(ifd)) {
		if (bits & 0x2)
			fr_inform_mlfr(ifd, 1);
		else if (!(ifd->ifd_flags & FR_IFD_DOWN))
			fr_inform_mlfr(ifd, 0);
	}
	// Done whatever the bits say, so each call gives the DTE side a fresh error history.
	s->dte_hist = 0;
	uint32_t r = 0;
	if (bits & (0x1 | 0x8)) {
		if (!rep() && (ifd->ifd_flags & FR_IFD_LMIDOWN)) {
			ifd->ifd_flags &= ~FR_IFD_LMIDOWN;
			if (!hard_or_down(ifd))
				mark_all(ifd, true);
			if (carries_bundle_links(ifd) && !(ifd->ifd_flags & FR_IFD_DOWN))
				fr_inform_mlfr(ifd, 0);
			// The change is returned for the caller to announce, whereas lmi_up() calls
			// ifd_change() itself.
			r = IFD_CHG_FLAGS;
		} else if (dte_off(ifd) && !dce_capable(ifd) && has_dlcis(ifd)) {
			mark_all(ifd, true);
		}
	}
	if (bits & 0x8) {
		s->sent = s->exchanges = 0;
		s->last_sent = s->last_exchange = 0;
		s->c = {};
		memset(s->foreign, 0, sizeof(s->foreign));
	}
	return r;
}

// Keeps a unit's state in line with its DLCIs: fr_nactive counts the active ones, the first to
// become active clears FR_IFL_NOACTIVE and the last to go sets it. With three DLCIs active, losing
// two leaves the unit up. Calls that change nothing return early, so the count moves once per
// transition.
void fr_set_dlci_flag_status(const uint8_t *active, struct dlci_node *n)
{
	if (n == nullptr || n->dn_ifl == nullptr)
		return;
	struct ifl_t *ifl = n->dn_ifl;
	struct fr_ifl *u = reinterpret_cast<struct fr_ifl *>(ifl);
	const bool was = vc_active(n);
	if (*active) {
		if (was && !(ifl->ifl_flags & FR_IFL_NOACTIVE))
			return;
		if (!was) {
			u->fr_nactive++;
			n->dn_vc.ifvc_flags |= FR_VC_ACTIVE;
			ifvc_changed(&n->dn_vc);
		}
		if (!(ifl->ifl_flags & FR_IFL_NOACTIVE))
			return;
		ifl->ifl_flags &= ~FR_IFL_NOACTIVE;
		ifl_change(ifl, IFL_CHG_STATE);
		if (u->fr_ml.fr_lflags & FR_LF_BUNDLED)
			(void)mlfr_linkstate_op(ifl, 0);
		return;
	}
	if (!was)
		return;
	n->dn_vc.ifvc_flags &= ~FR_VC_ACTIVE;
	ifvc_changed(&n->dn_vc);
	if (u->fr_nactive > 0)
		u->fr_nactive--;
	// A unit with FR_IFL_CCC_DOWN set is not marked here, even when its last DLCI goes.
	if (u->fr_nactive > 0 || (ifl->ifl_flags & FR_IFL_CCC_DOWN))
		return;
	ifl->ifl_flags |= FR_IFL_NOACTIVE;
	ifl_change(ifl, IFL_CHG_STATE);
	if (u->fr_ml.fr_lflags & FR_LF_BUNDLED)
		(void)mlfr_linkstate_op(ifl, 1);
}

SYSINIT(fr_lmi_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, lmi_sysinit, nullptr);
