// Window profiles: per peer, how long the acknowledgement of a run of
// records (a window) takes; and simulated connection loss, which drops a
// forwarding engine's connection at a random moment of a configured range
// to exercise reconnection.
#include "sys/netpfe/peer/peer_win_rtt.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

SYSCTL_DECL(_net_pfe);

struct win_rtt_list pfe_peer_win_rtt_profile_list;
int ifs_pfe_peer_win_rtt_profiling_enabled = 1;
int pfe_win_rtt_profile_level = 1;
// Compared with the number of listed profiles, not peers. A peer with two profiles counts twice,
// and a released profile still counts until it is destroyed.
int pfe_win_rtt_peers_profile_max = 200;
// Nonzero refuses a record for a new window when the queue is full; zero evicts the oldest record
// to make room.
int pfe_win_rtt_profiling_throw_new = 1;
int pfe_win_rtt_profiling_qlen = 100;
int pfe_win_rtt_clear_prof_on_switch;
int pfe_win_rtt_prof_expiry_timeout_intval = 100;
int pfe_win_rtt_defer_free_profile;

struct tcpconnloss_entry *pfe_peer_simulated_tcpconnloss_list;
uint32_t pfe_peer_simulated_tcpconnloss_list_num_entries;

namespace {

// Bit tested in the profiling level. The default level 1 gives 1 & 2 = 0, so just the counters
// run; level 2 or 3 also keeps a record per window.
constexpr uint8_t LEVEL_RECORDS = 0x2;
constexpr uint32_t IFS_TYPE_CP = 27;

struct callout peer_profile_expire_thandle;
bool expire_inited;
uint8_t pfe_peer_win_rtt_detail_prof[WIN_RTT_DETAIL_LEN];

// The backup routing engine's peer, or any of type 7: two profiles.
bool two_profiles(const struct pfe_peer_t *peer)
{
	return peer_is_slave(peer) || peer->pfe_type == PFE_PEER_TYPE_SLAVE_RE;
}

// Frees the finished records and the two still being measured. The pointers are cleared so that a
// later reset or ack cannot free them again.
void drop_records(struct win_rtt_queue *q)
{
	while (q->head != nullptr)
		pfe_peer_win_rtt_remove_first_prof_rec(q);
	free(q->cur_win, M_IFSTATE);
	free(q->next_win, M_IFSTATE);
	q->cur_win = q->next_win = nullptr;
}

// The list is singly linked, so the predecessor has to be found by walking from the head. Removing
// the last entry moves the tail back to it, or to null when the list becomes empty. An unlisted
// profile changes nothing.
void unlink(struct win_rtt_profile *p)
{
	struct win_rtt_list &l = pfe_peer_win_rtt_profile_list;
	struct win_rtt_profile *prev = nullptr;
	for (struct win_rtt_profile *i = l.head; i != nullptr; prev = i, i = i->next) {
		if (i != p)
			continue;
		if (prev != nullptr)
			prev->next = p->next;
		else
			l.head = p->next;
		if (l.tail == p)
			l.tail = prev;
		l.count--;
		return;
	}
}

void destroy(struct win_rtt_profile *p)
{
	drop_records(&p->q);
	unlink(p);
	free(p, M_IFSTATE);
}

// Copies the address, index and type into the profile, so the sysctl reports can still describe it
// after the owner is gone. A non-null owner marks the profile as in use by a peer.
void take_identity(struct win_rtt_profile *p, struct pfe_peer_t *peer, uint32_t kind)
{
	p->kind = kind;
	p->peer_addr = peer->pfe_mgmt_addr;
	p->peer_index = peer->pfe_index;
	p->peer_type = peer->pfe_type;
	p->owner = peer;
}

// The peer's profile of the given kind, made and listed when missing.
int make_profile(struct pfe_peer_t *peer, uint32_t kind)
{
	// A reference to the peer's own pointer, so the allocation below is stored in the peer
	// directly.
	struct win_rtt_profile *&slot = peer->pfe_win_rtt_profile[kind];
	bool made = slot == nullptr;
	if (made) {
		slot = static_cast<struct win_rtt_profile *>(malloc(sizeof(struct win_rtt_profile), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (slot == nullptr)
			return ENOMEM;
		// Starting in RESYNC sends the first acknowledged window to resync_time and keeps it out
		// of the minimum, maximum and average.
		slot->flags = WIN_RTT_IDLE | WIN_RTT_RESYNC;
	}
	take_identity(slot, peer, kind);
	if (made) {
		struct win_rtt_list &l = pfe_peer_win_rtt_profile_list;
		if (l.tail != nullptr)
			l.tail->next = slot;
		else
			l.head = slot;
		l.tail = slot;
		l.count++;
	}
	return 0;
}

// Detaches the profile from its peer. Without deferral it is destroyed at once; otherwise it stays
// listed with no owner until the expiry callout collects it.
void release_slot(struct win_rtt_profile *&slot)
{
	if (slot == nullptr)
		return;
	struct win_rtt_profile *p = slot;
	slot = nullptr;
	p->owner = nullptr;
	if (pfe_win_rtt_defer_free_profile == 0) {
		destroy(p);
		return;
	}
	// The callout is set up on the first deferred release, before anything asks whether it is
	// pending.
	if (!expire_inited) {
		callout_init(&peer_profile_expire_thandle, 0);
		expire_inited = true;
	}
	// One callout serves all orphans, so a running one is left alone. Multiplying by hz makes the
	// interval seconds: the default 100 means 100 seconds.
	if (!callout_pending(&peer_profile_expire_thandle))
		callout_reset(&peer_profile_expire_thandle, hz * pfe_win_rtt_prof_expiry_timeout_intval,
		    pfe_peer_win_rtt_peer_profile_expire_timeout, nullptr);
}

// Restarts measurement without losing the totals: states, cps and acks are kept. The old average
// needs no clearing, because with windows at 0 the next ack weights it by zero, and minimum and
// maximum are seeded afresh.
void reset_one(struct win_rtt_profile *p)
{
	if (p == nullptr)
		return;
	p->cur_states = p->next_states = p->zero_windows = p->windows = 0;
	free(p->q.cur_win, M_IFSTATE);
	free(p->q.next_win, M_IFSTATE);
	p->q.cur_win = p->q.next_win = nullptr;
	// Finished records survive a reset unless a switchover was flagged and clearing is enabled.
	// The flag assignment below also drops SWITCHOVER, so a later reset keeps the records unless
	// another switchover is flagged.
	if ((p->flags & WIN_RTT_SWITCHOVER) && pfe_win_rtt_clear_prof_on_switch)
		while (p->q.head != nullptr)
			pfe_peer_win_rtt_remove_first_prof_rec(&p->q);
	p->flags = WIN_RTT_IDLE | WIN_RTT_RESYNC;
}

// Ticks since start, across a wrap of the counter.
uint32_t since(uint32_t start)
{
	int now = ticks;
	if (now < (int)start)
		return (uint32_t)now + 0x7fffffffu - start;
	return (uint32_t)now - start;
}

} // namespace

int pfe_peer_win_rtt_add_peer_profile(struct pfe_peer_t *peer)
{
	if (ifs_pfe_peer_win_rtt_profiling_enabled == 0)
		return EOPNOTSUPP;
	// The cast keeps the comparison signed, so a limit set to a negative number refuses new
	// profiles instead of turning into a huge unsigned one.
	if ((int)pfe_peer_win_rtt_profile_list.count >= pfe_win_rtt_peers_profile_max)
		return ENOBUFS;
	if (make_profile(peer, 0) != 0)
		return ENOMEM;
	// Both profiles or neither: if the second cannot be allocated, the first is taken from the
	// peer and destroyed before the error is returned.
	if (two_profiles(peer) && make_profile(peer, 1) != 0) {
		struct win_rtt_profile *p = peer->pfe_win_rtt_profile[0];
		peer->pfe_win_rtt_profile[0] = nullptr;
		p->owner = nullptr;
		destroy(p);
		return ENOMEM;
	}
	return 0;
}

// Brings the profiles in line with the peer's present identity and type. With no first profile it
// falls back to the add path, including its limit check.
int pfe_peer_win_rtt_refresh_peer_profile(struct pfe_peer_t *peer)
{
	if (ifs_pfe_peer_win_rtt_profiling_enabled == 0)
		return EOPNOTSUPP;
	if (peer->pfe_win_rtt_profile[0] == nullptr)
		return pfe_peer_win_rtt_add_peer_profile(peer);
	take_identity(peer->pfe_win_rtt_profile[0], peer, 0);
	if (two_profiles(peer))
		return make_profile(peer, 1);
	// The peer no longer qualifies for a second profile. It is destroyed immediately, records
	// included, whatever the deferral setting.
	if (struct win_rtt_profile *p = peer->pfe_win_rtt_profile[1]) {
		peer->pfe_win_rtt_profile[1] = nullptr;
		p->owner = nullptr;
		destroy(p);
	}
	return 0;
}

void pfe_peer_win_rtt_reset_peer_profile(struct pfe_peer_t *peer)
{
	reset_one(peer->pfe_win_rtt_profile[0]);
	if (two_profiles(peer))
		reset_one(peer->pfe_win_rtt_profile[1]);
}

void pfe_peer_win_rtt_release_peer_profile(struct pfe_peer_t *peer)
{
	release_slot(peer->pfe_win_rtt_profile[0]);
	release_slot(peer->pfe_win_rtt_profile[1]);
}

// Starts a record for the current window (which is 0) or the next one. It stays outside the queue
// until its ack arrives, so the count checked here covers finished records. On failure the window
// is still timed through the profile's counters, just without a record.
int pfe_peer_win_rtt_add_window(struct win_rtt_queue *q, int which)
{
	if ((int)q->count >= pfe_win_rtt_profiling_qlen) {
		if (pfe_win_rtt_profiling_throw_new)
			return ENOMEM;
		pfe_peer_win_rtt_remove_first_prof_rec(q);
	}
	// M_NOWAIT can return null, which callers tolerate. M_ZERO leaves the next pointer null, as
	// needed when the record is later appended at the tail.
	auto *r = static_cast<struct win_rtt_record *>(malloc(sizeof(struct win_rtt_record), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	struct timeval tv;
	// Wall-clock time goes into the record for reporting; the round trip itself is measured in
	// ticks from the profile's start fields.
	microtime(&tv);
	r->start_sec = (uint32_t)tv.tv_sec;
	r->start_usec = (uint32_t)tv.tv_usec;
	struct win_rtt_record *&slot = which != 0 ? q->next_win : q->cur_win;
	free(slot, M_IFSTATE);
	slot = r;
	return 0;
}

// Drops the oldest finished record. The tail must be cleared with the last one, or the next append
// would write through a freed record. An empty queue is left as it is.
void pfe_peer_win_rtt_remove_first_prof_rec(struct win_rtt_queue *q)
{
	struct win_rtt_record *r = q->head;
	if (r == nullptr)
		return;
	q->head = r->next;
	if (q->head == nullptr)
		q->tail = nullptr;
	q->count--;
	free(r, M_IFSTATE);
}

// Counts one sent record into the right window. Example: three records, a proposal, two records.
// The first opens the current window and cur_states reaches 3; the proposal sets CP_SENT; the
// fourth opens the next window and next_states reaches 2. The ack then closes the first window and
// promotes the second with its 2 states.
void pfe_peer_win_rtt_update_ifstate_counters(struct win_rtt_profile *p)
{
	bool records = (pfe_win_rtt_profile_level & LEVEL_RECORDS) != 0;
	if (p->flags & WIN_RTT_IDLE) {
		p->flags = (uint8_t)((p->flags & ~(WIN_RTT_IDLE | WIN_RTT_NEXT_OPEN | WIN_RTT_CP_SENT)) | WIN_RTT_OPEN);
		p->cur_states = 0;
		p->cur_start = (uint32_t)ticks;
		if (records)
			(void)pfe_peer_win_rtt_add_window(&p->q, 0);
		p->cur_states++;
	} else if (!(p->flags & (WIN_RTT_NEXT_OPEN | WIN_RTT_CP_SENT))) {
		p->cur_states++;
	} else if (p->flags & WIN_RTT_NEXT_OPEN) {
		p->next_states++;
	} else if (p->flags & WIN_RTT_OPEN) {
		// A proposal went out in the current window: what follows opens
		// the next one.
		p->flags = (uint8_t)((p->flags | WIN_RTT_NEXT_OPEN | WIN_RTT_CP_SENT) & ~WIN_RTT_IDLE);
		p->next_states = 0;
		p->next_start = (uint32_t)ticks;
		if (records)
			(void)pfe_peer_win_rtt_add_window(&p->q, 1);
		p->next_states++;
	}
}

// Called per record. Proposals are recognised by type and then by pointer identity with those the
// peer holds; they mark the end of a window and are not counted as states. Other records feed the
// first profile, and for a slave peer the second as well.
void pfe_peer_win_rtt_update_peer_profile(struct pfe_peer_t *peer, struct rts_ifstate *record)
{
	if (record->rts_ifs_ident.ifs_type == IFS_TYPE_CP) {
		struct win_rtt_profile *p = nullptr;
		// A slave peer has two proposals in play, one per profile: the slave ack proposal belongs
		// to profile 0 and the commit proposal to profile 1. For other peers the commit proposal
		// belongs to profile 0.
		if (peer_is_slave(peer)) {
			if (record == peer->pfe_slave_ack_proposal_ifstate)
				p = peer->pfe_win_rtt_profile[0];
			else if (record == peer->pfe_commit_proposal_ifstate)
				p = peer->pfe_win_rtt_profile[1];
		} else if (record == peer->pfe_commit_proposal_ifstate) {
			p = peer->pfe_win_rtt_profile[0];
		}
		if (p == nullptr)
			return;
		// With no window open there is nothing to close, so an idle profile just counts the
		// proposal. Its ack will then be counted as a zero window.
		if (!(p->flags & WIN_RTT_IDLE))
			p->flags |= WIN_RTT_CP_SENT;
		p->cps++;
		return;
	}
	if (struct win_rtt_profile *p = peer->pfe_win_rtt_profile[0]) {
		p->states++;
		pfe_peer_win_rtt_update_ifstate_counters(p);
	}
	if (peer_is_slave(peer))
		if (struct win_rtt_profile *p = peer->pfe_win_rtt_profile[1]) {
			p->states++;
			pfe_peer_win_rtt_update_ifstate_counters(p);
		}
}

// Closes the current window: takes its round trip, updates the statistics, queues its record if
// one exists, then either promotes the next window or goes idle.
void pfe_peer_win_rtt_ack_received(struct win_rtt_profile *p)
{
	if (p == nullptr)
		return;
	if (p->flags & WIN_RTT_IDLE) {
		p->zero_windows++;
		return;
	}
	p->acks++;
	bool records = (pfe_win_rtt_profile_level & LEVEL_RECORDS) != 0;
	if (p->cur_states != 0) {
		uint32_t rtt = since(p->cur_start);
		// The first window after creation, reset or switchover is reported separately as
		// resync_time, so it does not distort the regular figures.
		if (p->flags & WIN_RTT_RESYNC) {
			p->resync_time = rtt;
			p->flags &= (uint8_t)~WIN_RTT_RESYNC;
		} else {
			if (p->windows == 0) {
				p->max_rtt = p->min_rtt = rtt;
			} else if (rtt < p->min_rtt) {
				p->min_rtt = rtt;
			} else if (rtt > p->max_rtt) {
				p->max_rtt = rtt;
			}
			// Running mean in integer arithmetic, rounded down. With an average of 10 over 3
			// windows and a new value of 15 it gives (30 + 15) / 4 = 11. The windows count must be
			// raised after this line, not before.
			p->avg_rtt = (p->avg_rtt * p->windows + rtt) / (p->windows + 1);
			p->windows++;
		}
		if (records && p->q.cur_win != nullptr) {
			struct win_rtt_record *r = p->q.cur_win;
			// Ownership passes to the queue. Clearing cur_win keeps the free during promotion
			// below from releasing a queued record.
			p->q.cur_win = nullptr;
			r->rtt = rtt;
			r->states = p->cur_states;
			if (p->q.tail != nullptr)
				p->q.tail->next = r;
			else
				p->q.head = r;
			p->q.tail = r;
			p->q.count++;
		}
	}
	// The next window becomes the current one with its own start time, so time spent waiting
	// behind the previous ack is included. CP_SENT is cleared, so further records join this window
	// until another proposal goes out.
	if (p->flags & WIN_RTT_NEXT_OPEN) {
		p->flags &= (uint8_t)~(WIN_RTT_IDLE | WIN_RTT_NEXT_OPEN | WIN_RTT_CP_SENT);
		p->cur_start = p->next_start;
		p->cur_states = p->next_states;
		p->next_start = p->next_states = 0;
		if (records) {
			free(p->q.cur_win, M_IFSTATE);
			p->q.cur_win = p->q.next_win;
			p->q.next_win = nullptr;
		}
	} else {
		p->flags = (uint8_t)((p->flags & ~(WIN_RTT_OPEN | WIN_RTT_CP_SENT)) | WIN_RTT_IDLE);
		p->cur_states = 0;
	}
}

// Marks the profiles of the present listeners. RESYNC diverts the next measured window to
// resync_time, and SWITCHOVER lets the next reset discard old records. Released profiles are not
// reached, as no peer points to them.
void pfe_peer_win_rtt_peer_set_switchover(int)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++)
		if (struct pfe_peer_t *peer = pfe_listeners[i])
			for (auto *p : peer->pfe_win_rtt_profile)
				if (p != nullptr)
					p->flags |= WIN_RTT_SWITCHOVER | WIN_RTT_RESYNC;
}

// Returns 1 when the profile is kept because it still holds unread records and deferral is on.
// Returns 0 when it was destroyed, and also when the slot is empty or the profile still has an
// owner, in which case nothing is freed.
int pfe_peer_win_rtt_free_peer_profile(struct win_rtt_profile **slot, int force)
{
	struct win_rtt_profile *p = *slot;
	if (p == nullptr || p->owner != nullptr)
		return 0;
	if (!force && p->q.head != nullptr && pfe_win_rtt_defer_free_profile)
		return 1;
	*slot = nullptr;
	destroy(p);
	return 0;
}

// Collects profiles without an owner. Those with queued records wait for another round; reading
// the detail sysctl empties their queues and so lets them go. Turning deferral off makes the next
// run free them regardless.
void pfe_peer_win_rtt_peer_profile_expire_timeout(void *)
{
	bool kept = false;
	for (struct win_rtt_profile *p = pfe_peer_win_rtt_profile_list.head, *next; p != nullptr; p = next) {
		// The successor is read first because the call below may free p. A local slot is enough,
		// since the peer's own pointer was cleared at release.
		next = p->next;
		struct win_rtt_profile *slot = p;
		if (p->owner == nullptr && pfe_peer_win_rtt_free_peer_profile(&slot, pfe_win_rtt_defer_free_profile == 0))
			kept = true;
	}
	// Rearmed just while something is waiting; otherwise the next deferred release starts the
	// callout again.
	if (kept)
		callout_reset(&peer_profile_expire_thandle, hz * pfe_win_rtt_prof_expiry_timeout_intval,
		    pfe_peer_win_rtt_peer_profile_expire_timeout, nullptr);
}

namespace {

// Logs the failed copy and hands the error back, so a handler can return it in one statement.
int copy_failed(const char *fn, int len, int error)
{
	log(LOG_ERR, "%s: sysctl returned error while copyingdata to output, len = %d \n", fn, len);
	return error;
}

} // namespace

int sysctl_pfe_win_rtt_profile_data(SYSCTL_HANDLER_ARGS)
{
	// Wires the caller's buffer so that the copies out do not fault while the list is being
	// walked.
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0 || pfe_peer_win_rtt_profile_list.head == nullptr)
		return error;
	static char text[1024];
	if ((error = SYSCTL_OUT(req, "\n", 1)) != 0)
		return copy_failed("sysctl_pfe_win_rtt_profile_data", 1, error);
	int n = 1;
	for (struct win_rtt_profile *p = pfe_peer_win_rtt_profile_list.head; p != nullptr; p = p->next, n++) {
		int len = snprintf(text, sizeof(text),
		    "%d> peer index: %d\n peer type: %d%s\n peer: 0x%x\n maximum win rtt: %d\n minimum win rtt: %d\n average win rtt: %d\n current window state count: %d\n next window state count: %d\n resync time: %d\n total windows: %d\n prof q len:%d\n total states: %d\n total CP's: %d\n total ack's:%d\n total zero windows = %d %s\n",
		    n, (int)p->peer_index, (int)p->peer_type, p->kind == 1 ? "(SRM)" : "", p->peer_addr, (int)p->max_rtt,
		    (int)p->min_rtt, (int)p->avg_rtt, (int)p->cur_states, (int)p->next_states, (int)p->resync_time,
		    (int)p->windows, (int)p->q.count, (int)p->states, (int)p->cps, (int)p->acks, (int)p->zero_windows,
		    "\n**********************************************\n");
		// snprintf returns the length the full text would need, which may exceed the buffer.
		// Clamping to 1023 keeps the copy within what was written and leaves out the terminator.
		len = len < (int)sizeof(text) ? len : (int)sizeof(text) - 1;
		if ((error = SYSCTL_OUT(req, text, (size_t)len)) != 0)
			return copy_failed("sysctl_pfe_win_rtt_profile_data", len, error);
	}
	return 0;
}

int sysctl_get_peer_profile_association(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	static char line[1024];
	int n = 1;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *peer = pfe_listeners[i];
		if (peer == nullptr)
			continue;
		// The leading newline is written once, before the first peer found, so with no peers the
		// output is empty.
		if (n == 1 && (error = SYSCTL_OUT(req, "\n", 1)) != 0)
			return copy_failed("sysctl_get_peer_profile_association", 1, error);
		int len = snprintf(line, sizeof(line), "%d> %s: peer index: %dpeer type: %d : %s\n", n++,
		    peer_is_slave(peer) ? "slave pfe peer" : "non-slave pfe peer", (int)i, (int)peer->pfe_type,
		    peer->pfe_win_rtt_profile[0] != nullptr ? "has valid profile data" : "does not have profile data");
		len = len < (int)sizeof(line) ? len : (int)sizeof(line) - 1;
		if ((error = SYSCTL_OUT(req, line, (size_t)len)) != 0)
			return copy_failed("sysctl_get_peer_profile_association", len, error);
	}
	return 0;
}

// The window records, oldest first, up to 50; each read takes them.
int sysctl_pfe_win_rtt_profile_peer_detail_data(SYSCTL_HANDLER_ARGS)
{
	uint8_t *b = pfe_peer_win_rtt_detail_prof;
	// The buffer is static and keeps the previous reply. The full fixed length is always sent, so
	// unused slots must be zeroed.
	bzero(b, WIN_RTT_DETAIL_LEN);
	uint32_t n = 0;
	for (struct win_rtt_profile *p = pfe_peer_win_rtt_profile_list.head; p != nullptr && n < WIN_RTT_DETAIL_RECORDS;
	     p = p->next)
		while (p->q.head != nullptr && n < WIN_RTT_DETAIL_RECORDS) {
			struct win_rtt_record *r = p->q.head;
			// A slot is 28 bytes: six 32-bit words (24) and two 16-bit ones (4), in host byte
			// order. Record 2 starts at byte 56 and its kind is at byte 80.
			uint32_t w[6] = {r->rtt, p->peer_index, p->peer_type, r->start_sec, r->start_usec, r->states};
			uint16_t kind[2] = {(uint16_t)p->kind, 0};
			memcpy(b + 28 * n, w, sizeof(w));
			memcpy(b + 28 * n + sizeof(w), kind, sizeof(kind));
			pfe_peer_win_rtt_remove_first_prof_rec(&p->q);
			n++;
		}
	// The number of filled slots follows the whole slot array, at byte 1400 for 50 slots, so a
	// reader finds it at the same place however many records there are.
	memcpy(b + 28 * WIN_RTT_DETAIL_RECORDS, &n, sizeof(n));
	int error = SYSCTL_OUT(req, b, WIN_RTT_DETAIL_LEN);
	if (error != 0)
		return copy_failed("sysctl_pfe_win_rtt_profile_peer_detail_data", (int)WIN_RTT_DETAIL_LEN, error);
	return 0;
}

// These integers are written directly, without a handler. A new value takes effect when the code
// next reads the variable; a changed expiry interval, for instance, does not alter a callout
// already armed.
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_profile_level, CTLFLAG_RW, &pfe_win_rtt_profile_level, 0,
    "PFE peer profiling level");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_peers_profile_max, CTLFLAG_RW, &pfe_win_rtt_peers_profile_max, 0,
    "maximunm pfe peers that can be profiled");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_profiling_throw_new, CTLFLAG_RW, &pfe_win_rtt_profiling_throw_new, 0,
    "PFE profiling throw new records on throttle");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_profiling_qlen, CTLFLAG_RW, &pfe_win_rtt_profiling_qlen, 0,
    "PFE profiling queue length");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_clear_prof_on_switch, CTLFLAG_RW, &pfe_win_rtt_clear_prof_on_switch, 0,
    "PFE profiling clear on switch");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_prof_expiry_timeout_intval, CTLFLAG_RW,
    &pfe_win_rtt_prof_expiry_timeout_intval, 0, "PFE peer profile expiry timeout interval");
SYSCTL_INT(_net_pfe, OID_AUTO, pfe_win_rtt_defer_free_profile, CTLFLAG_RW, &pfe_win_rtt_defer_free_profile, 0,
    "PFE peer delay freeing of profiling data");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_win_rtt_profile_data, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_pfe_win_rtt_profile_data, "A", "PFE peer window round-trip profiles");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_win_rtt_get_peer_prof_info, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_get_peer_profile_association, "A", "PFE peers with a window profile");
SYSCTL_PROC(_net_pfe, OID_AUTO, pfe_win_rtt_profile_detail_peer, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_pfe_win_rtt_profile_peer_detail_data, "A", "PFE peer window records");
