// Markers: the record type 53, the marker list and its sequence numbers,
// insertion (by count, by timer, forced, injected from the master), the
// head marker, references, release and teardown, and the settings.
#include "sys/netrtsock/ifstate/rtsock_marker.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Numbers points in the ifstate chain so that clients can acknowledge one marker instead of each
// change. The chain library's hooks count appended changes, and either a full count or the callout
// leads to rts_marker_register_callback, which picks an RRM or a SAM, chains the record and only
// then links it into the marker list. A marker stays listed while a reference, an undelivered add
// or an outstanding acknowledgement needs it; after that it is taken off the list and the chain
// library frees it. The list, the sequence counter and the change counts are shared by all these
// paths and rely on Giant. rts_marker_ifstate_init has to run before the timer can be armed.
struct rts_marker *rts_marker_head, *rts_marker_tail;   // Giant
uint32_t rts_marker_seqno;                               // Giant
int rts_marker_seqno_wrapped;                            // Giant
// Steps towards the next RRM: SAM attempts and idle timer runs raise it, and at ratio - 1 an RRM
// is considered. With the default ratio of 3 it goes 0, 1, 2.
uint32_t rts_markers_before_rr_marker;                   // Giant
// Zero means a new SAM would mark nothing, so none is added.
uint32_t rts_ifstates_since_last_marker;                 // Giant
// Kept apart from the count above because SAMs reset that one but not this one. On reaching
// rts_marker_max_ifs it makes the next RRM attempt succeed even if every peer still owes the
// previous RRM.
uint32_t rts_ifstates_since_last_rrm;                    // Giant
struct rts_marker_stats_t rts_marker_stats;              // Giant
uint32_t ifs_marker_debug;                               // Giant
uint32_t rts_marker_timeout_ms = 51;                     // Giant
uint32_t rts_marker_RRM_SAM_ratio = 3;                   // Giant
uint32_t rts_marker_max_ifs = 1000;                      // Giant
rts_marker_done_t ksync_substruct_alldone_hook;          // set once by the sync layer

namespace {

struct callout rts_marker_timeout;   // Giant
// False until callout_init has run; arming or stopping the callout before that would work on an
// uninitialised structure.
bool marker_timer_ready;       // Giant
bool marker_nomem_logged;      // Giant

// The owner field of every marker: a marker belongs to no object, so the
// field only says "still wanted" to the chain library. Cleared (the record
// becomes an orphan) when the marker leaves the list.
struct marker_owner {
	struct rts_ifstate *field;
};

// node has to stay the first member: subs_done and rts_marker_subs_sync_val cast the node pointer
// straight back to this type.
struct marker_subs {           // the completion of an injected marker
	struct rts_substruct_node node;
	uint8_t subs_type;
	uint8_t one;
	struct rts_marker *owner;
	rts_marker_done_t done;
	uint32_t sync_val;
};

int debug_level() { return LOG_ERR; }

// One RRM period is split into ratio steps, each able to place one marker. With hz 1000, 51 ms and
// ratio 3 this gives 51000 / 3000 = 17 ticks. With hz 100 it is 5100 / 3000 = 1, and a result of 0
// is raised to 1 so that the callout always has a real delay.
uint32_t period_ticks()
{
	uint32_t ratio = rts_marker_RRM_SAM_ratio == 0 ? 1 : rts_marker_RRM_SAM_ratio;
	uint32_t p = ((uint32_t)hz * rts_marker_timeout_ms) / (ratio * 1000u);
	return p == 0 ? 1 : p;
}

uint32_t type_slot() { return IFS_TYPE_MARKER; }

bool client_has_add(rts_marker *m)
{
	return ifs_mask_any(type_slot(), &m->rts_if.rts_ifs_ops[IFS_OP_ADD]) != 0;
}

// Every marker keeps its owner slot inside itself.
marker_owner *owner_of(rts_marker *m);

// Takes the marker out of the list and out of the statistics, without freeing it. Head and tail
// move only if they point at this marker, so one that has no neighbours and is at neither end
// leaves them alone.
void delink(rts_marker *m)
{
	if (m->flags & RTS_MARKER_SAM) {
		if (rts_marker_stats.sams > 0)
			rts_marker_stats.sams--;
	} else if (rts_marker_stats.rrms > 0) {
		rts_marker_stats.rrms--;
	}
	if (m->next != nullptr && m->next->seq < m->seq)
		rts_marker_seqno_wrapped = 0;   // the wrap point leaves the list
	if (m->prev != nullptr)
		m->prev->next = m->next;
	else if (rts_marker_head == m)
		rts_marker_head = m->next;
	if (m->next != nullptr)
		m->next->prev = m->prev;
	else if (rts_marker_tail == m)
		rts_marker_tail = m->prev;
	m->next = m->prev = nullptr;
}

void link_tail(rts_marker *m)
{
	m->prev = rts_marker_tail;
	m->next = nullptr;
	if (rts_marker_tail != nullptr)
		rts_marker_tail->next = m;
	else
		rts_marker_head = m;
	rts_marker_tail = m;
}

void link_head(rts_marker *m)
{
	// Head and tail must be null together; a tail without a head means the list is already
	// damaged, and linking on would hide it.
	if (rts_marker_head == nullptr && rts_marker_tail != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rts_marker_tail == NULL", __FILE__, __LINE__);
	m->prev = nullptr;
	m->next = rts_marker_head;
	if (rts_marker_head != nullptr)
		rts_marker_head->prev = m;
	else
		rts_marker_tail = m;
	rts_marker_head = m;
}

// The marker leaves the list and becomes an orphan record: the chain
// library frees it once no client stands on it.
void retire(rts_marker *m)
{
	delink(m);
	// Set before the references are touched, because the decrement below can end in
	// rts_marker_ifstate_free. Without the flag that method would call delink again and lower the
	// statistics twice for one marker.
	m->flags |= RTS_MARKER_DELINKED;
	marker_owner *o = owner_of(m);
	o->field = nullptr;
	m->rts_if.rts_ifs_ptr = nullptr;
	// The pair leaves the count as it was; its purpose is to make the chain library look at the
	// record again now that its owner field is empty. If clients still hold it, it stays as an
	// orphan until the last one lets go.
	rts_ifstate_increment_client_refcount(&m->rts_if);
	rts_ifstate_decrement_client_refcount(&m->rts_if);   // may free m
}

// A marker nobody stands on, owes an acknowledgement of, or has still to
// be handed is of no more use.
bool unwanted(rts_marker *m)
{
	return rts_ifstate_client_refs(&m->rts_if) == 0 && !client_has_add(m) && !ifs_mask_any(type_slot(), &m->ack);
}

void sweep()
{
	// next is read first because retire may free m.
	for (rts_marker *m = rts_marker_head, *next; m != nullptr; m = next) {
		next = m->next;
		if (unwanted(m))
			retire(m);
	}
}

// One block holds the marker and, right behind it, its owner slot, so the slot lives exactly as
// long as the record that points to it. M_WAITOK means the call sleeps rather than returning null,
// and M_ZERO gives empty links, flags and substructure list.
rts_marker *marker_alloc()
{
	auto *m = static_cast<rts_marker *>(
	    malloc(sizeof(rts_marker) + sizeof(marker_owner), M_IFSTATE, M_WAITOK | M_ZERO));
	return m;
}

// For a marker whose ack mask has been set up: the mask gives up what it holds before the block
// goes.
void marker_release(rts_marker *m)
{
	ifs_mask_release(type_slot(), &m->ack);
	free(m, M_IFSTATE);
}

void stamp(rts_marker *m)
{
	m->rts_if.rts_ifs_ident.ifs_pid = rts_ifstate_sender_pid();
	m->rts_if.rts_ifs_ident.ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

bool local_master() { return rts_re_roles.local_master != 0; }

// Chains the marker: 0, or ENOBUFS (nothing of it is left in the chain).
int chain(rts_marker *m, int row, bool with_mask, uint32_t typemask)
{
	marker_owner *o = owner_of(m);
	o->field = nullptr;
	int error = with_mask
	    ? rts_ifstate_new_with_client_mask(&m->rts_if, IFS_TYPE_MARKER, &o->field, nullptr, 0, row, typemask)
	    : rts_ifstate_new(&m->rts_if, IFS_TYPE_MARKER, &o->field, nullptr, 0, row);
	return error;
}

void subs_done(struct rts_substruct_node *node, int, int)
{
	// the chain library unlinks and frees the node when this returns
	auto *s = reinterpret_cast<marker_subs *>(node);
	if (s->done != nullptr)
		s->done(s->owner, s->sync_val);
}

// Slow engines: after a new RRM while the backup is missing or not online,
// the engines still standing on the RRM before it are watched again.
void slow_follow_up(rts_marker *m)
{
	if (!rts_slow_pfe_alarm || !rts_marker_is_rrm(m))
		return;
	pfe_peer_t *s = slave_peer(0);
	if (s != nullptr && s->pfe_mgmt_state == PFE_MGMT_ONLINE)
		return;
	// SAMs in between are skipped. This needs m to be linked already, since the walk starts from
	// its prev.
	rts_marker *prev = m->prev;
	while (prev != nullptr && !rts_marker_is_rrm(prev))
		prev = prev->prev;
	if (prev == nullptr)
		return;
	// Only attached peers whose position is that earlier RRM are watched. One with a timer already
	// pending keeps it, so a run of new RRMs cannot keep postponing its expiry.
	for (pfe_peer_t *p : pfe_peers)
		if (p != nullptr && p->pfe_ifclient != nullptr && p->pfe_cm_marker != nullptr &&
		    p->pfe_cm_marker->seq == prev->seq && !callout_pending(&p->pfe_cp_ack_timeout))
			rts_install_pfe_peer_cp_ack_timer(p);
}

} // namespace

namespace {
marker_owner *owner_of(rts_marker *m) { return reinterpret_cast<marker_owner *>(m + 1); }
} // namespace

// Gates the counting, the due check and the timer's own insertions. rts_marker_register_callback
// does not refuse on it, so an injected marker is added even when this returns 0; there it only
// decides whether the timer is armed again after success.
int rts_marker_insert_allowed(void)
{
	return rts_re_roles.master || (rts_upgrade_state >= 49 && rts_upgrade_state <= 191);
}

// Zero is skipped because it belongs to the head marker and means "none" in lookups: after
// 4294967295 comes 1.
uint32_t rts_marker_get_next_seqno(void)
{
	if (rts_marker_seqno == 0xffffffffu)
		rts_marker_seqno = 0;
	return ++rts_marker_seqno;
}

// Gives back the number drawn last, so it is valid only while no later one has been drawn. It also
// works across the wrap: 1 goes back to 0, and the next draw gives 1 again.
void rts_marker_decrement_seqno(void) { rts_marker_seqno--; }

struct rts_marker *rts_marker_get_next_rrm(struct rts_marker *m)
{
	if (m == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "marker", __FILE__, __LINE__);
	for (rts_marker *n = m->next; n != nullptr; n = n->next)
		if (rts_marker_is_rrm(n))
			return n;
	return nullptr;
}

// Searches forward from start, or from the head when start is null. A zero seq finds nothing, so
// the head marker cannot be reached by number.
struct rts_marker *rts_marker_find_marker(uint32_t seq, struct rts_marker *start)
{
	if (seq == 0)
		return nullptr;
	for (rts_marker *m = start != nullptr ? start : rts_marker_head; m != nullptr; m = m->next)
		if (m->seq == seq)
			return m;
	return nullptr;
}

uint32_t rts_marker_subs_sync_val(const struct rts_substruct_node *node)
{
	return reinterpret_cast<const marker_subs *>(node)->sync_val;
}

// A peer's cookie is only compared with listed numbers, so zero or the number of a marker that has
// left the list gives null instead of a stale pointer.
struct rts_marker *rts_marker_cookie_lookup(uint32_t cookie) { return rts_marker_find_marker(cookie, nullptr); }

void rts_marker_ref(struct rts_marker *m)
{
	if (m == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "marker", __FILE__, __LINE__);
	rts_ifstate_increment_client_refcount(&m->rts_if);
}

// Drops one reference and may free the marker. If others remain nothing more happens; a marker
// already off the list is offered to the chain library for release. A listed one is retired only
// when every client has been handed it and no acknowledgement is owed; otherwise a later sweep
// picks it up.
void rts_marker_unref(struct rts_marker *m)
{
	if (m == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "marker", __FILE__, __LINE__);
	if (rts_ifstate_client_refs(&m->rts_if) == 0)
		panic("Assertion %s (file %s, line %d) failed!", "ifs->rts_ifs_client_refcount", __FILE__, __LINE__);
	rts_ifstate_drop_hold(&m->rts_if);
	if (rts_ifstate_client_refs(&m->rts_if) != 0)
		return;
	if (m->flags & RTS_MARKER_DELINKED) {
		rts_ifstate_try_release(&m->rts_if);
		return;
	}
	if (client_has_add(m)) {
		if (ifs_marker_debug)
			log(debug_level(),
			    "%s: Looks like some daemon is yet to see this marker. So not deleting marker seq %u now. When the "
			    "last daemon sees this marker, it will be deleted\n",
			    "rts_marker_unref", m->seq);
		return;
	}
	if (!ifs_mask_any(type_slot(), &m->ack))
		retire(m);
}

// callout_reset replaces a pending run, so each call moves the next run to a full period from now.
void rts_restart_marker_timer(void)
{
	if (!marker_timer_ready)
		return;
	callout_reset(&rts_marker_timeout, (int)period_ticks(), rts_marker_timo_handler, nullptr);
}

// A nonzero seq injects an RRM; with seq 0 the counts and the peers decide between RRM, SAM and
// nothing. force skips that choice and makes an RRM, limited to the client types in typemask when
// that is nonzero. Null is not a failure sign: calls with seq 0 return it even when a marker was
// added, as do injected ones without a completion.
struct rts_marker *rts_marker_register_callback(uint32_t seq, uint32_t sync_val, uint32_t typemask, int add,
    rts_marker_done_t done, uint8_t subs_type, int force)
{
	const char *fn = "rts_marker_attach";
	if (add != 1)
		return nullptr;
	// May take away the last RRM; the search below then finds none, and an RRM attempt goes
	// through without asking the peers.
	sweep();
	// A marker that cannot be had leaves the counts that made it due, so
	// the timer's next run makes it.
	const uint32_t before_rr = rts_markers_before_rr_marker, since_marker = rts_ifstates_since_last_marker,
		       since_rrm = rts_ifstates_since_last_rrm;
	auto no_memory = [&]() {
		rts_markers_before_rr_marker = before_rr;
		rts_ifstates_since_last_marker = since_marker;
		rts_ifstates_since_last_rrm = since_rrm;
		// once a shortage: every append retries while the marker is due
		if (!marker_nomem_logged)
			log(LOG_ERR, "%s: no memory for marker seq %u, retried at the timer\n", fn, rts_marker_seqno + 1);
		marker_nomem_logged = true;
	};
	rts_marker *m = marker_alloc();
	bool rrm = false;
	if (seq != 0) {
		// With local_master set the marker takes the next local number; otherwise it keeps the
		// number it was given, so both sides name it alike, and the local counter does not move.
		m->seq = local_master() ? rts_marker_get_next_seqno() : seq;
		rrm = true;
	} else {
		// Without listeners no marker is made and the progress towards an RRM starts afresh.
		// rts_ifstates_since_last_marker is kept, so the timer tries again for changes still
		// unmarked.
		if (pfe_get_listener_count() == 0) {
			free(m, M_IFSTATE);
			rts_restart_marker_timer();
			rts_markers_before_rr_marker = 0;
			rts_ifstates_since_last_rrm = 0;
			return nullptr;
		}
		uint32_t ratio = rts_marker_RRM_SAM_ratio == 0 ? 1 : rts_marker_RRM_SAM_ratio;
		bool sam = true;
		// With ratio 3, two SAM steps raise the count to 2 and the third call gets here.
		if (force || (!local_master() && rts_markers_before_rr_marker == ratio - 1)) {
			rts_marker *last_rrm = nullptr;
			for (rts_marker *l = rts_marker_tail; l != nullptr && last_rrm == nullptr; l = l->prev)
				if (rts_marker_is_rrm(l))
					last_rrm = l;
			// Each of these makes an RRM due without looking at acknowledgements. A tail numbered
			// 0 is a head marker, so no numbered marker follows it. A null last_rrm also sets rrm,
			// which is why the peer loop below can use the pointer unchecked.
			rrm = force || rts_marker_tail == nullptr || rts_marker_tail->seq == 0 ||
			    rts_ifstates_since_last_rrm >= rts_marker_max_ifs || last_rrm == nullptr;
			// One attached peer whose bit in the last RRM's ack mask is clear is enough for a new
			// RRM. While every attached peer still has its bit set, another RRM would only add to
			// what they owe.
			if (!rrm)
				for (pfe_peer_t *p : pfe_peers)
					if (p != nullptr && p->pfe_ifclient != nullptr &&
					    !ifs_mask_test(type_slot(), &last_rrm->ack, p->pfe_ifclient->rts_ifcl_num))
						rrm = true;
			if (rrm) {
				m->seq = rts_marker_get_next_seqno();
				rts_markers_before_rr_marker = 0;
				rts_ifstates_since_last_rrm = 0;
				sam = false;
			} else if (rts_ifstates_since_last_marker == 0) {
				if (ifs_marker_debug)
					log(debug_level(),
					    "%s: Not adding RRM. States are less than 1000 and last RRM is not seen by any clients yet. "
					    "No ifstates after the last marker also.\n",
					    fn);
				free(m, M_IFSTATE);
				rts_restart_marker_timer();
				return nullptr;
			} else {
				// rts_markers_before_rr_marker stays at ratio - 1, so the next call considers an
				// RRM again instead of starting a new round.
				m->seq = rts_marker_get_next_seqno();   // a SAM in place of the RRM
				m->flags = RTS_MARKER_SAM;
				sam = false;
			}
		}
		if (sam) {
			if (rts_ifstates_since_last_marker == 0) {
				if (ifs_marker_debug)
					log(debug_level(),
					    "%s:rts_ifstates_since_last_marker is 0. No states after last marker. So not adding marker\n",
					    fn);
				free(m, M_IFSTATE);
				rts_restart_marker_timer();
				return nullptr;
			}
			m->seq = rts_marker_get_next_seqno();
			m->flags = RTS_MARKER_SAM;
			rts_markers_before_rr_marker++;
		}
	}
	if (rrm)
		m->flags = RTS_MARKER_RRM;
	// The block is already zeroed; a marker starts with no handle from the master and no sent
	// time.
	m->remote = 0;
	m->sent = {};
	// A marker that cannot be had gives its number back.
	bool numbered_here = seq == 0 || local_master();
	if (ifs_mask_init(type_slot(), &m->ack) != 0) {
		free(m, M_IFSTATE);
		// The number goes back before no_memory runs, because the message prints rts_marker_seqno
		// + 1: if 42 was drawn and returned, the counter is 41 and the log names 42.
		if (numbered_here)
			rts_marker_decrement_seqno();
		no_memory();
		rts_restart_marker_timer();
		return nullptr;
	}
	if (rrm) {
		// Cleared before chaining, so that a marker_due call made while the record is being
		// appended finds nothing due and does not start a second marker. A failure restores it
		// through no_memory.
		rts_ifstates_since_last_marker = 0;
		if (chain(m, 0, force && typemask != 0, typemask) != 0) {
			marker_release(m);
			if (numbered_here)
				rts_marker_decrement_seqno();
			no_memory();
			rts_restart_marker_timer();
			return nullptr;
		}
		rts_marker_stats.rrms++;
	} else {
		// A SAM goes only to the backup engine, so without one it is dropped and its number
		// returned. The step already counted in rts_markers_before_rr_marker stays, so the round
		// still advances towards an RRM.
		if (!slave_peer_exists(0)) {
			if (ifs_marker_debug)
				log(debug_level(), "%s: No slave yet. So not adding SAM. Marker head is of seq no %u\n", fn,
				    rts_marker_head != nullptr ? rts_marker_head->seq : 0xffffffffu);
			marker_release(m);
			rts_marker_decrement_seqno();
			rts_restart_marker_timer();
			return nullptr;
		}
		rts_ifstates_since_last_marker = 0;
		if (chain(m, 0, true, 1u << IFSTATE_CLIENT_RE_PEER) != 0) {
			marker_release(m);
			rts_marker_decrement_seqno();
			no_memory();
			rts_restart_marker_timer();
			return nullptr;
		}
		rts_marker_stats.sams++;
	}
	// Has to come before link_tail, while the tail is still the previous marker. Tail 4294967295
	// followed by 1 sets the flag.
	if (rts_marker_tail != nullptr && rts_marker_tail->seq > m->seq) {
		log(LOG_WARNING, "%s: Marker sequence number has wrapped around !\n", fn);
		rts_marker_seqno_wrapped = 1;
	}
	link_tail(m);
	// The shortage is over, so the next one is logged again.
	marker_nomem_logged = false;
	if (rts_marker_insert_allowed())
		rts_restart_marker_timer();
	// Must follow link_tail, since it looks for the previous RRM through m->prev.
	slow_follow_up(m);
	stamp(m);
	if (rts_ifstate_trace_enabled)
		log(LOG_INFO, "+++ rts_marker_attach, seqno %u\n", m->seq);
	// Only an injected marker with both a completion and a kind gets a substructure and is
	// returned.
	if (seq == 0 || done == nullptr || subs_type == 0)
		return nullptr;
	auto *s = static_cast<marker_subs *>(malloc(sizeof(marker_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return m;
	s->subs_type = subs_type;
	s->one = 1;
	s->owner = m;
	s->done = done;
	s->sync_val = sync_val;
	s->node.kind = subs_type;
	s->node.rts_subs_op_done = subs_done;
	s->node.release_when_live = 1;
	rts_marker_ref(m);
	int error = rts_ifstate_substruct_request(&m->rts_if, &s->node, 1);
	if (error != 0)
		free(s, M_IFSTATE);
	rts_marker_unref(m);
	return m;
}

// Puts an RRM numbered 0 at the front of the marker list without drawing from the counter, so
// later markers keep consecutive numbers. It returns null when the mask or the record cannot be
// had, and the list is then unchanged.
struct rts_marker *rts_marker_attach_at_head(void)
{
	rts_marker *m = marker_alloc();
	m->seq = 0;
	m->flags = RTS_MARKER_RRM;
	if (ifs_mask_init(type_slot(), &m->ack) != 0 || chain(m, 1, true, 0) != 0) {
		marker_release(m);
		return nullptr;
	}
	link_head(m);
	stamp(m);
	rts_marker_stats.rrms++;
	if (rts_ifstate_trace_enabled)
		log(LOG_INFO, "+++ rts_marker_attach_at_head, seqno %u\n", m->seq);
	return m;
}

// Each path out of here leaves the callout armed, either directly or through
// rts_marker_register_callback, which arms it again on every return a call from here can take.
void rts_marker_timo_handler(void *)
{
	if (!rts_marker_insert_allowed()) {
		// While insertion is not allowed the handler just looks again after hz ticks, which is one
		// second.
		callout_reset(&rts_marker_timeout, hz, rts_marker_timo_handler, nullptr);
		return;
	}
	if (rts_ifstate_dump_in_progress) {
		rts_restart_marker_timer();
		return;
	}
	sweep();
	if (rts_ifstates_since_last_marker != 0) {
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 0);
		return;
	}
	// No changes since the last marker: idle runs still advance the round. With ratio 3 the count
	// goes 0, 1, 2, and at 2 an empty list or an RRM at the tail starts the round again. A SAM at
	// the tail leads to an RRM attempt instead, so that a quiet chain can still end in an RRM.
	uint32_t ratio = rts_marker_RRM_SAM_ratio == 0 ? 1 : rts_marker_RRM_SAM_ratio;
	if (rts_markers_before_rr_marker != ratio - 1) {
		rts_markers_before_rr_marker++;
	} else if (rts_marker_tail == nullptr || rts_marker_is_rrm(rts_marker_tail)) {
		rts_markers_before_rr_marker = 0;
	} else {
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 0);
		return;
	}
	rts_restart_marker_timer();
}

// The substructures go only when no client owes an acknowledgement and none has still to be handed
// the marker; until then the call does nothing and may be repeated.
void rts_marker_try_release_substruct(struct rts_marker *m)
{
	if (ifs_mask_any(type_slot(), &m->ack) || client_has_add(m))
		return;
	if (ifs_marker_debug)
		log(LOG_ERR, "%s: Slave RE acking(release_resource) seq no: %u\n", "rts_marker_try_release_substruct", m->seq);
	if (m->subs.first != nullptr)
		rts_ifstate_substruct_release(&m->subs, 1, IFS_TYPE_MARKER);
}

void rts_marker_delete_all(void)
{
	// Peers stand on markers: their positions go first.
	for (pfe_peer_t *p : pfe_peers)
		if (p != nullptr)
			rts_marker_peer_unregister(p);
	// Starts from the head each time instead of keeping a next pointer, because clearing a
	// client's mask can already remove the marker.
	while (rts_marker_head != nullptr) {
		rts_marker *m = rts_marker_head;
		if (ifs_marker_debug)
			log(debug_level(), "%s:Deleting marker seq %u and flag %d client_ref_cnt %d\n", "rts_marker_delete_all",
			    m->seq, (int)m->flags, (int)rts_ifstate_client_refs(&m->rts_if));
		// Whatever a client still owes of it goes with it.
		for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
			rts_ifstate_clear_client_ack_mask(&m->rts_if, cl);
		if (rts_marker_head != m)
			continue;   // the cleared mask let it go
		// Pending operations of all clients are cleared before retire empties the owner field, so
		// no client is left waiting to be handed the marker.
		rts_ifstate_selective_clear_ops(&m->rts_if, ifstate_all_clients_mask);
		retire(m);
	}
}

void rts_marker_fixup(void)
{
	// The switch goes off first, which silences the counting hooks, and the timer stops before the
	// list is emptied. In the other order a timer run could add a marker to a list being torn
	// down.
	ifs_marker_enabled = 0;
	if (marker_timer_ready)
		callout_stop(&rts_marker_timeout);
	rts_marker_ack_timers_stop();
	rts_marker_delete_all();
}

// The type's methods.

void rts_marker_ifstate_free(struct rts_ifstate *ifs)
{
	rts_marker *m = rts_marker_of(ifs);
	if (!(m->flags & RTS_MARKER_DELINKED))
		delink(m);
	marker_release(m);
}

// With a null buffer it only reports the size, 8 bytes: flags 2, padding 2, seq 4.
int rts_marker_ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	// From the record itself: a marker that has left the list has no
	// owner field any more, and its block is still asked for.
	if (buffer != nullptr && ident != nullptr) {
		rts_marker *m = rts_marker_of(rts_ifstate_of_ident(ident));
		auto *p = static_cast<struct rts_marker_info *>(buffer);
		p->flags = m->flags;
		p->pad[0] = p->pad[1] = 0;
		p->seq = m->seq;
	}
	return sizeof(struct rts_marker_info);
}

void rts_marker_ifstate_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *,
    struct rts_ifstate_client *client)
{
	if (op == 3 || field == nullptr || *field == nullptr || client == nullptr)
		return;
	// A SAM's pending add is cleared for clients other than the backup engine. Left set, it would
	// count as undelivered in client_has_add and keep the marker on the list.
	rts_marker *m = rts_marker_of(*field);
	if ((m->flags & RTS_MARKER_SAM) && client->rts_ifcl_type != IFSTATE_CLIENT_RE_PEER)
		rts_ifstate_op_clear(&m->rts_if, client, IFS_OP_ADD);
}

void *rts_marker_get_handle(struct rts_ifstate *ifs, int which)
{
	rts_marker *m = rts_marker_of(ifs);
	return rts_ifstate_part({nullptr, &m->subs, &m->ack, nullptr}, ifs, which);
}

void rts_marker_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int)
{
	rts_marker *m = rts_marker_of(ifs);
	if (buffer != nullptr && len > 0)
		snprintf(buffer, (size_t)len, "%s MARKER: seqno %u type %s flags %u\n", tag != nullptr ? tag : "", m->seq,
		    (m->flags & RTS_MARKER_SAM) ? "Slave Ack Marker" : "Resource Release Marker", (unsigned)m->flags);
}

namespace {

const rts_ifstate_methods rts_marker_methods = {rts_markerasyncmsg, nullptr, nullptr, rts_marker_ifstate_free,
    rts_marker_ifstate_info, rts_marker_ifstate_retrospect, rts_marker_get_handle, rts_marker_log, nullptr};

// Counting for the chain library: every appended change that is not a
// marker or a commit proposal, and a marker when a third is due.
void marker_count(struct rts_ifstate *ifs)
{
	uint32_t t = ifs->rts_ifs_ident.ifs_type;
	// Markers are left out so that adding one does not bring the next one nearer.
	if (!ifs_marker_enabled || t == IFS_TYPE_MARKER || t == IFS_TYPE_COMMIT_PROPOSAL || !rts_marker_insert_allowed())
		return;
	rts_ifstates_since_last_marker++;
	rts_ifstates_since_last_rrm++;
}

void marker_due(void)
{
	if (!ifs_marker_enabled || !rts_marker_insert_allowed())
		return;
	uint32_t ratio = rts_marker_RRM_SAM_ratio == 0 ? 1 : rts_marker_RRM_SAM_ratio;
	// With the defaults 1000 / 3 = 333 changes make a marker due without waiting for the timer.
	// Within the ranges of the settings the limit is at least 10 / 10 = 1, so zero changes never
	// reach it.
	if (rts_ifstates_since_last_marker >= rts_marker_max_ifs / ratio)
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 0);
}

} // namespace

void rts_marker_ifstate_init(void)
{
	int ret = rts_ifstate_register(IFS_TYPE_MARKER, &rts_marker_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", __FILE__, __LINE__);
	rts_marker_head = rts_marker_tail = nullptr;
	rts_marker_seqno = 0;
	rts_marker_seqno_wrapped = 0;
	rts_markers_before_rr_marker = 0;
	rts_ifstates_since_last_marker = rts_ifstates_since_last_rrm = 0;
	rts_marker_stats = {};
	rts_ifstate_hooks.marker_count = marker_count;
	rts_ifstate_hooks.marker_due = marker_due;
	// Initialising a callout that may be pending would damage the callout lists, so a repeated
	// start-up stops it instead.
	if (!marker_timer_ready) {
		callout_init(&rts_marker_timeout, 0);
		marker_timer_ready = true;
	} else {
		callout_stop(&rts_marker_timeout);
	}
	rts_marker_ack_timers_init();
}

void rts_marker_start(void)
{
	if (ifs_marker_enabled)
		rts_restart_marker_timer();
}

static void rts_marker_sysinit(void *)
{
	// Without the registry there is no type to register, so the message handler and the timer are
	// left out as well.
	if (rts_ifstate_registry == nullptr)
		return;
	// Has to come before rts_marker_start, because arming the timer does nothing until
	// marker_timer_ready is set.
	rts_marker_ifstate_init();
	rts_msgproc_idl_register(RTS_TYPE_MARKER, rts_markermproc);
	rts_marker_start();
}
SYSINIT(rts_marker_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_marker_sysinit, nullptr);

// Settings.
SYSCTL_DECL(_net);

static int sysctl_marker_enabled(SYSCTL_HANDLER_ARGS)
{
	int v = ifs_marker_enabled;
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_net, OID_AUTO, ifs_marker_feature_enabled, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_marker_enabled,
    "I", "Check if marker ifstates feature enabled(1)/disabled(0)");
SYSCTL_UINT(_net, OID_AUTO, ifs_marker_debug, CTLFLAG_RW, &ifs_marker_debug, 0,
    "Enable marker infra debug logs enabled(1)/disabled(0)");

// Shared by the writable settings. A null newptr means a plain read, and the variable stays
// untouched. Out-of-range values are pulled to the nearest bound, not refused: for the 5 to 1000
// timeout, 2 is stored as 5 and 5000 as 1000. A nonzero zero_to replaces a written 0 before the
// bounds apply.
static int clamped(SYSCTL_HANDLER_ARGS, uint32_t *var, uint32_t lo, uint32_t hi, uint32_t zero_to)
{
	uint32_t v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v == 0 && zero_to != 0)
		v = zero_to;
	*var = v < lo ? lo : v > hi ? hi : v;
	return 0;
}

static int sysctl_marker_timeout_ms(SYSCTL_HANDLER_ARGS)
{
	// The new value counts from the next time the timer is armed; a pending run keeps its old
	// delay.
	return clamped(oidp, arg1, arg2, req, &rts_marker_timeout_ms, 5, 1000, 0);
}
SYSCTL_PROC(_net, OID_AUTO, rts_marker_timeout_ms, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_marker_timeout_ms,
    "IU", "Timeout in milli-sec for RRMs");

static int sysctl_marker_ratio(SYSCTL_HANDLER_ARGS)
{
	int error = clamped(oidp, arg1, arg2, req, &rts_marker_RRM_SAM_ratio, 1, 10, 1);
	// The count is compared with ratio - 1 for equality. If it stood at 5 under ratio 10 and the
	// ratio became 3, it would already be past 2 and the RRM step would be missed, so a write
	// starts a new round.
	if (error == 0 && req->newptr != nullptr)
		rts_markers_before_rr_marker = 0;
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, rts_marker_RRM_SAM_ratio, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_marker_ratio,
    "IU", "RRM to SAM ratio");

static int sysctl_marker_max_ifs(SYSCTL_HANDLER_ARGS)
{
	return clamped(oidp, arg1, arg2, req, &rts_marker_max_ifs, 10, 10000, 0);
}
SYSCTL_PROC(_net, OID_AUTO, rts_marker_max_ifs, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_marker_max_ifs, "IU",
    "Max Number of ifstates between RRMs");

static int sysctl_marker_ifstate_stats(SYSCTL_HANDLER_ARGS)
{
	if (!ifs_marker_enabled)
		return EOPNOTSUPP;
	char text[256];
	int n = snprintf(text, sizeof(text),
	    "\nMarker Stats:  \n\tNumber of SAMs\t    %d\n\tNumber of RRMs\t    %d\n\tMarker:Total ifstates\t    %d:%d\n",
	    (int)rts_marker_stats.sams, (int)rts_marker_stats.rrms, (int)(rts_marker_stats.sams + rts_marker_stats.rrms),
	    (int)rtsock_ifstates_count);
	// snprintf returns the length it wanted, not what fitted, so n is checked before it serves as
	// an offset into text. If any piece was cut short, the request fails with ENOMEM and no
	// partial text is returned.
	if (rts_marker_head != nullptr && n >= 0 && (size_t)n < sizeof(text))
		n += snprintf(text + n, sizeof(text) - (size_t)n, "\tMarker Head seq no    %u\n", rts_marker_head->seq);
	if (rts_marker_tail != nullptr && n >= 0 && (size_t)n < sizeof(text))
		n += snprintf(text + n, sizeof(text) - (size_t)n, "\tMarker Tail seq no    %u\n", rts_marker_tail->seq);
	if (n < 0 || (size_t)n >= sizeof(text))
		return ENOMEM;
	return SYSCTL_OUT(req, text, (size_t)n);
}
SYSCTL_PROC(_net, OID_AUTO, marker_ifstate_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_marker_ifstate_stats, "A", "Marker stats");
