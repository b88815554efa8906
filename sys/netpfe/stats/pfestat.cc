// Statistics requests: the id table, the expected replies and their
// accounting, waiting with a time-out, the ending of a request and its tie
// to the routing socket that asked.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/pfestat_lcc.h"

#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Tracks reads of forwarding-engine statistics from creation until the last owed reply, a time-out
// or an abort. A request gets a 16-bit id in a table, collects one peer set per expected kind of
// reply, and is then waited for; replies clear bits, and the last cleared bit ends it. Endings
// that go through pfestat_req_done run the callbacks, then wake the sleeping waiter or, for an
// asynchronous request, destroy the record. Asynchronous requests on one anchor form a chain
// behind a holder, whose id they share. Expectations must be added before waiting, because a
// request that expects nothing completes at once. The id table, the counters and the records rely
// on Giant.
struct pfestat_stats_t pfestat_stats;     // Giant
// Read afresh by each pfestat_req_wait, so a change affects later waits and not a callout already
// running.
int pfestat_timo_lifetime = 10;
// Any non-zero value turns on the basic traces, above 1 adds request creation, and above 2 adds
// the per-reply and chain details.
int pfestat_log_enabled;
int pfestat_timeo;
uint32_t pfestat_num_nonblocking_timeo, pfestat_num_blocking_timeo, pfestat_num_stale_lookup;

SYSCTL_DECL(_net_pfe);
SYSCTL_INT(_net_pfe, OID_AUTO, pfestat_timo_lifetime, CTLFLAG_RW, &pfestat_timo_lifetime, 0,
    "life of a statistics request, in seconds");
SYSCTL_INT(_net_pfe, OID_AUTO, pfestat_log_enable, CTLFLAG_RW, &pfestat_log_enabled, 0,
    "statistics request trace level");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_nonblocking_timeo, CTLFLAG_RD, &pfestat_num_nonblocking_timeo, 0,
    "asynchronous statistics requests that timed out");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_blocking_timeo, CTLFLAG_RD, &pfestat_num_blocking_timeo, 0,
    "statistics waits that timed out");
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestat_num_stale_lookup, CTLFLAG_RD, &pfestat_num_stale_lookup, 0,
    "statistics lookups that found another request under the id");

namespace {

// Maps an id to its request. For a chain it points at the holder only, so followers are reached
// through chain_next.
struct itable16 *pfestat_table;          // Giant
uint16_t pfestat_next_id = 1;            // Giant

constexpr uint32_t PFESTAT_MIN_SIZE = 96;
constexpr int PFESTAT_PRI = 88;

// Formats may use fewer than the five integers; callers pad with zeros and log ignores the surplus
// arguments.
void trace(int level, const char *fmt, const char *fn, int a, int b, int c, int d, int e)
{
	if (pfestat_log_enabled > 2)
		log(level, fmt, fn, a, b, c, d, e);
}

// PFESTAT_F_STATES covers PFESTAT_F_NEW too, so a request that has expected nothing yet also
// counts as ended. Flags 0x11 (listed, new) give 0x10 and true; once pfestat_req_expect clears
// NEW, 0x01 gives 0 and false.
bool ended(const struct pfestat_req *r) { return (r->flags & PFESTAT_F_STATES) != 0; }

// The three values together are the key. pfestat_req_expect searches here before inserting, so a
// request has at most one entry per key.
struct pfestat_sendmask *find_expect(struct pfestat_req *r, uint16_t type, uint16_t subtype, uint32_t uniq)
{
	struct pfestat_sendmask *s;
	LIST_FOREACH(s, &r->sendmasks, link)
		if (s->ipc_type == type && s->ipc_subtype == subtype && s->uniquifier == uniq)
			return s;
	return nullptr;
}

void release_expects(struct pfestat_req *r)
{
	struct pfestat_sendmask *s;
	while ((s = LIST_FIRST(&r->sendmasks)) != nullptr) {
		LIST_REMOVE(s, link);
		free(s, M_PFESTAT);
	}
	r->sendmask_inuse = 0;
}

void trace_open(const char *what, struct pfestat_req *r)
{
	if (!pfestat_log_enabled)
		return;
	struct pfestat_sendmask *s;
	LIST_FOREACH(s, &r->sendmasks, link) {
		log(LOG_DEBUG, "pfestat: %s req id %d type %d ipc type %d subtype %d uniq %d ", what, r->id, r->type,
		    s->ipc_type, s->ipc_subtype, (int)s->uniquifier);
		pfestat_print_mask_heap(LOG_DEBUG, "mask ", &s->mask);
		log(LOG_DEBUG, "\n");
	}
}

// Wraps from 0xffff to 1, skipping 0, which marks a request without an id.
uint16_t next_id(uint16_t id) { return id == 0xffff ? 1 : (uint16_t)(id + 1); }

// The counter's id, or the first free one after it: a request that
// outlives a wrap of the counter only moves the next id on, where staying
// on its id failed every request after it for as long as it lived.
int table_add(struct pfestat_req *r)
{
	if (pfestat_next_id == 0)
		pfestat_next_id = 1;
	uint16_t id = pfestat_next_id;
	// There are 65535 usable ids. The loop probes at most 65534 of them and the lookup after it
	// probes the last, so a full table ends in ENOMEM instead of looping forever.
	for (uint32_t tries = 1; pfestat_table != nullptr && tries < 0xffff &&
	     itable16_lookup_including_invalid(pfestat_table, &id) != nullptr; tries++)
		id = next_id(id);
	if (pfestat_table == nullptr || itable16_lookup_including_invalid(pfestat_table, &id) != nullptr ||
	    itable16_insert(pfestat_table, r, &id) != 0) {
		log(LOG_ERR, "%s: pfestat table out of ids\n", "pfestat_req_add");
		return ENOMEM;
	}
	r->id = id;
	// Moving on even when the id is soon free again delays its reuse, so a late reply is less
	// likely to hit a newer request.
	pfestat_next_id = next_id(id);
	pfestat_stats.entered++;
	pfestat_stats.in_table++;
	return 0;
}

void pfestat_req_remove(struct pfestat_req *r)
{
	// Only the request the table points at may be removed. A chain follower carries the same id
	// but is not the entry, so passing one panics.
	uint16_t id = r->id;
	if (pfestat_table == nullptr || itable16_lookup(pfestat_table, &id) != r)
		panic("%s: req id %d type %d not in table\n", "pfestat_req_remove", r->id, r->type);
	itable16_remove(pfestat_table, &id);
	// A zero id tells pfestat_req_destroy and chain_destroy that the table no longer needs
	// attention.
	r->id = 0;
	pfestat_stats.in_table--;
	callout_stop(&r->timeout);
	release_expects(r);
	// One ending is counted per request: aborted wins over timed out, which wins over done.
	if (r->flags & PFESTAT_F_ABORTED)
		pfestat_stats.aborted++;
	else if (r->flags & PFESTAT_F_TIMEDOUT)
		pfestat_stats.timedout++;
	else if (r->flags & PFESTAT_F_DONE)
		pfestat_stats.done++;
}

// The socket closed with the request still out: the answer has nowhere to
// go, the request runs to its end without it.
void socket_closed(struct rtcb_close_cb *cb)
{
	// The callback receives only the embedded so_link, so the request is found by subtracting that
	// member's offset.
	auto *r = reinterpret_cast<struct pfestat_req *>(reinterpret_cast<char *>(cb) -
	    offsetof(struct pfestat_req, so_link));
	r->rtcb = nullptr;
	// With the flag clear, a later pfestat_req_delist returns without touching so_link.
	r->flags &= (uint16_t)~PFESTAT_F_LISTED;
}

} // namespace

namespace {

struct pfestat_req *req_alloc(uint32_t size, const struct pfestat_info *info, const struct pfestat_ops *ops)
{
	// Callers may ask for more than the base record, but never get less than it needs. The memory
	// is zeroed, so id, refcnt and the chain links start out empty.
	if (size < PFESTAT_MIN_SIZE)
		size = PFESTAT_MIN_SIZE;
	if (size < sizeof(struct pfestat_req))
		size = sizeof(struct pfestat_req);
	auto *r = static_cast<struct pfestat_req *>(malloc(size, M_PFESTAT, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return nullptr;
	r->cflags = info->cflags;
	r->type = info->type;
	r->subtype = info->subtype;
	r->relay_id = (info->cflags & PFESTAT_CF_RELAY) ? info->relay_id : 0;
	if (ops != nullptr)
		r->ops = *ops;
	LIST_INIT(&r->sendmasks);
	r->flags = PFESTAT_F_NEW;
	return r;
}

void req_arm(struct pfestat_req *r)
{
	// This only prepares the callout; pfestat_req_wait starts it. The 0 makes the handler run
	// under Giant.
	r->abort = pfestat_req_abort;
	callout_init(&r->timeout, 0);
}

// Unties and releases one request of a chain (already out of the table).
void chain_release(struct pfestat_req *r)
{
	// Leaving the socket's list and stopping the callout must come before the free, or either
	// could later reach released memory.
	pfestat_req_delist(r);
	callout_stop(&r->timeout);
	release_expects(r);
	free(r, M_PFESTAT);
}

void chain_unlink(struct pfestat_req *r)
{
	// The anchor is not updated here; a caller that unlinks the holder must repoint it.
	if (r->chain_prev != nullptr)
		r->chain_prev->chain_next = r->chain_next;
	if (r->chain_next != nullptr)
		r->chain_next->chain_prev = r->chain_prev;
	r->chain_next = r->chain_prev = nullptr;
}

// The end of a chain member. The holder's end, unless aborted, takes the
// whole chain: the id its followers share leaves the table with it. Any
// other member goes alone, and an aborted holder hands the id to its
// follower: neither has a say over the holder's read.
void chain_destroy(struct pfestat_req *r)
{
	struct pfestat_req **anchor = r->anchor;
	if (pfestat_log_enabled > 2)
		log(LOG_DEBUG, "%s Async Path req_id %d with address %p type %d subtype %d\n", "pfestat_req_destroy", r->id,
		    r, r->type, r->subtype);
	// The anchor names the current holder, which may have changed since r was created.
	struct pfestat_req *holder = anchor != nullptr ? *anchor : r;
	if ((r->flags & PFESTAT_F_ABORTED) == 0 && (r->cflags & PFESTAT_CF_ASYNC_HOLDER)) {
		if (holder->id != 0)
			pfestat_req_remove(holder);
		while (holder != nullptr) {
			// The link is read first because chain_release frees the record.
			struct pfestat_req *next = holder->chain_next;
			// The destroy callback of r has already run in pfestat_req_destroy, so only the others
			// are called here.
			if (holder != r && holder->ops.destroy != nullptr)
				holder->ops.destroy(holder, nullptr);
			chain_release(holder);
			holder = next;
		}
		if (anchor != nullptr)
			*anchor = nullptr;
		return;
	}
	// An aborted holder with no follower has nobody to inherit the id, so the id leaves the table
	// and the anchor is emptied for the next request.
	if ((r->cflags & PFESTAT_CF_ASYNC_HOLDER) && r->chain_next == nullptr) {
		pfestat_req_delist(r);
		if (r->id != 0)
			pfestat_req_remove(r);
		if (anchor != nullptr)
			*anchor = nullptr;
	} else if (r->cflags & PFESTAT_CF_ASYNC_HOLDER) {
		struct pfestat_req *f = r->chain_next;
		uint16_t id = r->id;
		if (pfestat_table == nullptr || itable16_lookup(pfestat_table, &id) != r)
			panic("Invalid Index:%u in :%s \n", id, "pfestat_req_destroy");
		callout_stop(&r->timeout);
		release_expects(r);
		// The entry is replaced, not removed, so replies still in flight under this id now reach
		// the follower, and in_table stays unchanged.
		itable16_replace(pfestat_table, &id, f);
		f->id = id;
		f->cflags |= PFESTAT_CF_ASYNC_HOLDER;
		r->id = 0;
		chain_unlink(r);
		if (anchor != nullptr)
			*anchor = f;
		pfestat_req_delist(r);
	} else {
		// A follower leaves the table alone, since the shared id still belongs to the holder.
		pfestat_req_delist(r);
		callout_stop(&r->timeout);
		release_expects(r);
		chain_unlink(r);
	}
	free(r, M_PFESTAT);
}

} // namespace

struct pfestat_req *pfestat_req_create(uint32_t size, const struct pfestat_info *info, const struct pfestat_ops *ops)
{
	struct pfestat_req *r = req_alloc(size, info, ops);
	if (r == nullptr)
		return nullptr;
	// Nothing else refers to the record yet, so a plain free is enough on failure.
	if (table_add(r) != 0) {
		free(r, M_PFESTAT);
		return nullptr;
	}
	req_arm(r);
	if (pfestat_log_enabled > 1)
		log(LOG_ERR, "%s: req id %d type %d subtype %d cflags 0x%x relay_id %d\n", "pfestat_req_create", r->id,
		    r->type, r->subtype, r->cflags, r->relay_id);
	return r;
}

struct pfestat_req *async_pfestat_req_create(uint32_t size, const struct pfestat_info *info,
    const struct pfestat_ops *ops, struct pfestat_req **anchor)
{
	struct pfestat_req *r = req_alloc(size, info, ops);
	if (r == nullptr)
		return nullptr;
	struct pfestat_req *holder = *anchor;
	if (holder != nullptr) {
		// A follower: the holder's id, right behind the holder.
		r->relay_id = 0;
		r->id = holder->id;
		r->cflags |= PFESTAT_CF_ASYNC_MEMBER;
		// New followers go directly behind the holder: with holder A and follower B, adding C
		// gives A, C, B. If A is then aborted, C becomes the holder.
		r->chain_next = holder->chain_next;
		r->chain_prev = holder;
		if (holder->chain_next != nullptr)
			holder->chain_next->chain_prev = r;
		holder->chain_next = r;
	} else {
		if (table_add(r) != 0) {
			free(r, M_PFESTAT);
			return nullptr;
		}
		r->cflags |= PFESTAT_CF_ASYNC_HOLDER | PFESTAT_CF_ASYNC_MEMBER;
		*anchor = r;
	}
	// The anchor is read and written when the request is destroyed, so it must outlive every
	// request made on it.
	r->anchor = anchor;
	req_arm(r);
	if (pfestat_log_enabled > 1)
		log(LOG_ERR, "%s: req id %d req address %p type %d subtype %d cflags 0x%x relay_id %d\n",
		    "async_pfestat_req_create", r->id, r, r->type, r->subtype, r->cflags, r->relay_id);
	return r;
}

int pfestat_req_expect(struct pfestat_req *r, uint16_t ipc_type, uint16_t ipc_subtype, uint32_t uniq,
    struct pfestat_mask mask)
{
	// An empty set leaves NEW in place, so a request sent to no peer still completes at once in
	// pfestat_req_wait.
	if (pfestat_mask_is_clear(mask))
		return 0;
	r->flags &= (uint16_t)~PFESTAT_F_NEW;
	struct pfestat_sendmask *s = find_expect(r, ipc_type, ipc_subtype, uniq);
	if (s == nullptr) {
		s = static_cast<struct pfestat_sendmask *>(malloc(sizeof(*s), M_PFESTAT, M_NOWAIT | M_ZERO));
		if (s == nullptr)
			return ENOMEM;
		s->ipc_type = ipc_type;
		s->ipc_subtype = ipc_subtype;
		s->uniquifier = uniq;
		// The entry takes its size from the first set given; a later set for the same key must
		// have the same size.
		pfestat_mask_init(&s->mask, mask.nbits);
		LIST_INSERT_HEAD(&r->sendmasks, s, link);
		r->sendmask_inuse++;
		pfestat_stats.expects++;
	}
	// An overlap is reported but still merged, and a peer asked twice owes one reply. Owed {1,2}
	// plus new {2,3} becomes {1,2,3}, and the first reply from peer 2 settles it.
	if (pfestat_mask_is_overlap(mask, &s->mask)) {
		log(LOG_ERR, "%s: ipc type %d subtype %d uniquifier %d overwriting sendmask ", "pfestat_req_expect",
		    ipc_type, ipc_subtype, (int)uniq);
		pfestat_print_mask_heap(LOG_ERR, "mask ", &s->mask);
		pfestat_print_mask(LOG_ERR, "new ", mask);
		log(LOG_ERR, "\n");
		if (pfestat_log_enabled)
			log(LOG_DEBUG, "Error :pfestat_mask_is_overlap \n");
	}
	pfestat_mask_or(&s->mask, &mask);
	return 0;
}

int pfestat_req_receive(struct pfestat_req *r, uint32_t uniq, const uint8_t *msg, int slot)
{
	// The slot becomes a bit number below, so it is bounded before any mask is touched.
	if (slot < 0 || (uint32_t)slot >= pfestat_mask_for_peers().nbits) {
		log(LOG_ERR, "%s: peer index %d out of range\n", "pfestat_req_receive", slot);
		if (pfestat_log_enabled)
			log(LOG_DEBUG, "%s: peer index %d out of range\n", "pfestat_req_receive", slot);
		return EINVAL;
	}
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	uint16_t type = h->type, subtype = h->subtype;
	// A reply after the end, or before anything is expected, is refused before the callback can
	// see it.
	if (ended(r) || r->sendmask_inuse == 0) {
		trace(LOG_DEBUG, "%s: request completed before all replies came in error=%d, inuse=%d\n",
		    "pfestat_req_receive", (r->flags & PFESTAT_F_TIMEDOUT) ? ETIMEDOUT : 0, r->sendmask_inuse, 0, 0, 0);
		return ENOENT;
	}
	// The callback runs before the reply is matched to a peer set, so it also sees unexpected
	// kinds and duplicates. It must not release the request, which is used again below.
	if (r->ops.reply != nullptr) {
		struct pfestat_reply_arg a = {slot, msg};
		r->ops.reply(r, &a);
	}
	struct pfestat_sendmask *s = find_expect(r, type, subtype, uniq);
	if (s == nullptr) {
		if (pfestat_log_enabled > 2)
			log(LOG_DEBUG,
			    "pfestat: receive req id %d type %d rel_id %d ipc type %d subtype %d uniq %d peer %d no sendmask\n",
			    r->id, r->type, r->relay_id, type, subtype, (int)uniq, slot);
		return ENOENT;
	}
	// The bit is cleared by the first matching reply, so a duplicate stops here and cannot be
	// counted twice.
	if (!pfestat_mask_test(&s->mask, (uint32_t)slot)) {
		if (pfestat_log_enabled > 2) {
			struct pfestat_mask from = pfestat_mask_for_peers();
			pfestat_mask_set(&from, (uint32_t)slot);
			log(LOG_DEBUG, "%s: request type %d did not expect ipc reply type %d subtype %d uniquifier %d ",
			    "pfestat_req_receive", r->type, type, subtype, (int)uniq);
			pfestat_print_mask(LOG_DEBUG, "from peermask ", from);
			pfestat_print_mask_heap(LOG_DEBUG, "sendmask ", &s->mask);
		}
		return ENOENT;
	}
	pfestat_mask_clear(&s->mask, (uint32_t)slot);
	if (!pfestat_mask_is_clear_heap(&s->mask))
		return 0;
	pfestat_stats.satisfied++;
	LIST_REMOVE(s, link);
	free(s, M_PFESTAT);
	// The request is done when its last kind is complete. If kind A is owed by peers 0 and 1 and
	// kind B by peer 0, the count goes from 2 to 1 to 0 and the third reply ends it. An
	// asynchronous request may be freed by the call below, so r is not used afterwards.
	if (--r->sendmask_inuse == 0) {
		r->flags |= PFESTAT_F_DONE;
		pfestat_req_done(r);
	}
	return 0;
}

bool pfestat_req_owes(struct pfestat_req *r, uint16_t ipc_type, uint16_t ipc_subtype, uint32_t uniq, uint32_t slot)
{
	// A completed kind has lost its entry, so a missing entry means nothing is owed.
	struct pfestat_sendmask *s = find_expect(r, ipc_type, ipc_subtype, uniq);
	return s != nullptr && pfestat_mask_test(&s->mask, slot);
}

void pfestat_req_done(struct pfestat_req *r)
{
	// The caller sets the ending flag first; NEW alone does not qualify.
	if ((r->flags & (PFESTAT_F_DONE | PFESTAT_F_TIMEDOUT | PFESTAT_F_ABORTED)) == 0)
		panic("%s: request %d still in progress\n", "pfestat_req_done", r->id);
	if (r->flags & PFESTAT_F_DONE) {
		// A line-card chassis' relay request that got all its replies
		// tells the master; one that timed out or was aborted does not.
		if (r->cflags & PFESTAT_CF_RELAY)
			(void)re_msg_pfestat_close(r);
		// complete runs only when all replies came in, while done runs for each ending that passes
		// through here.
		if (r->ops.complete != nullptr)
			r->ops.complete(r, nullptr);
	}
	if (r->ops.done != nullptr)
		r->ops.done(r, nullptr);
	// An asynchronous request has no sleeper, so it is released here and callers must not touch r
	// afterwards. Otherwise the wakeup uses the same address that pfestat_req_wait sleeps on, and
	// the record stays with its owner.
	if (r->cflags & PFESTAT_CF_ASYNC)
		pfestat_req_destroy(r);
	else
		wakeup(r);
}

void pfestat_req_timeout_func(void *arg)
{
	auto *r = static_cast<struct pfestat_req *>(arg);
	// The request may have ended by other means before the callout ran.
	if (ended(r))
		return;
	r->flags |= PFESTAT_F_TIMEDOUT;
	pfestat_num_nonblocking_timeo++;
	trace_open("timedout", r);
	pfestat_req_done(r);
}

void pfestat_req_abort(struct pfestat_req *r)
{
	r->flags = (uint16_t)((r->flags & ~PFESTAT_F_NEW) | PFESTAT_F_ABORTED);
	pfestat_req_done(r);
}

int pfestat_req_wait(struct pfestat_req *r)
{
	if (ended(r)) {
		if (r->flags & PFESTAT_F_NEW) {
			// Nothing was ever expected: done at once.
			r->flags = (uint16_t)((r->flags & ~PFESTAT_F_NEW) | PFESTAT_F_DONE);
			// Saved beforehand because pfestat_req_done frees an asynchronous request.
			bool async = (r->cflags & PFESTAT_CF_ASYNC) != 0;
			pfestat_req_done(r);
			if (async)
				return EAGAIN;
			return 0;
		}
		if (r->cflags & PFESTAT_CF_ASYNC)
			return EAGAIN;
		return (r->flags & PFESTAT_F_TIMEDOUT) ? ETIMEDOUT : 0;
	}
	// With hz at 1000 and a lifetime of 10 this is 10000 ticks; pfestat_timeo cuts an asynchronous
	// wait to 100. Both uses raise the result to at least 1, since a tsleep time-out of 0 would
	// mean no limit.
	int ticks = hz * pfestat_timo_lifetime;
	if (r->cflags & PFESTAT_CF_ASYNC) {
		if (pfestat_timeo)
			ticks /= 100;
		callout_stop(&r->timeout);
		callout_reset(&r->timeout, ticks > 0 ? ticks : 1, pfestat_req_timeout_func, r);
		// EAGAIN tells the caller that the result arrives through the callbacks, not from this
		// call.
		return EAGAIN;
	}
	int error = 0;
	// A wakeup without an ending flag sleeps again for the full period; any tsleep error leaves
	// the loop.
	while (!ended(r) && error == 0)
		error = tsleep(r, PFESTAT_PRI, "pfestat", ticks > 0 ? ticks : 1);
	if (ended(r))
		return (r->flags & PFESTAT_F_TIMEDOUT) ? ETIMEDOUT : 0;
	if (error == EWOULDBLOCK)
		pfestat_num_blocking_timeo++;
	// Marking the request makes pfestat_req_receive refuse replies that arrive later. This path
	// does not call pfestat_req_done, so the complete and done callbacks do not run.
	r->flags |= PFESTAT_F_TIMEDOUT;
	trace_open("overslept", r);
	return ETIMEDOUT;
}

struct pfestat_req *pfestat_req_lookup(uint16_t id)
{
	if (id == 0 || pfestat_table == nullptr)
		return nullptr;
	auto *r = static_cast<struct pfestat_req *>(itable16_lookup(pfestat_table, &id));
	// The record must itself carry the id it was found under; a mismatch is counted and treated as
	// not found.
	if (r != nullptr && r->id != id) {
		pfestat_num_stale_lookup++;
		if (pfestat_log_enabled)
			log(LOG_DEBUG, "%s: Lookup done with stale id. Got 0x%04X, expected 0x%04X\n", "pfestat_req_lookup",
			    id, r->id);
		return nullptr;
	}
	return r;
}

int pfestat_req_get(uint16_t id, struct pfestat_req **out)
{
	*out = nullptr;
	if (id == 0)
		return EINVAL;
	struct pfestat_req *r = pfestat_req_lookup(id);
	if (r == nullptr)
		return ENOENT;
	// ended also covers NEW, so a request that expects nothing yet is refused with ETIMEDOUT as
	// well.
	if (ended(r))
		return ETIMEDOUT;
	*out = r;
	return 0;
}

void pfestat_req_ref(struct pfestat_req *r) { r->refcnt++; }

void pfestat_req_unref(struct pfestat_req *r)
{
	// Requests start with a count of 0, so an unref without any ref also destroys. A count of 2
	// drops to 1 and the request survives; 1 or 0 destroys it.
	uint16_t was = r->refcnt;
	if (r->refcnt > 0)
		r->refcnt--;
	if (was <= 1)
		pfestat_req_destroy(r);
}

void pfestat_req_destroy(struct pfestat_req *r)
{
	if (r->refcnt != 0)
		log(LOG_ERR, "%s: req id %d type %d subtype %d has non-zero refcnt %d\n", "pfestat_req_destroy", r->id,
		    r->type, r->subtype, r->refcnt);
	// The callback goes first, while the record still has its id, socket tie and expectations.
	if (r->ops.destroy != nullptr)
		r->ops.destroy(r, nullptr);
	if (r->cflags & PFESTAT_CF_ASYNC_MEMBER) {
		chain_destroy(r);
		return;
	}
	pfestat_req_delist(r);
	if (r->id != 0)
		pfestat_req_remove(r);
	// pfestat_req_remove already did these two steps for a request with an id; repeating them is
	// harmless and covers one without.
	callout_stop(&r->timeout);
	release_expects(r);
	free(r, M_PFESTAT);
}

void pfestat_req_track_socket(struct pfestat_req *r, struct socket *so)
{
	if (so == nullptr)
		return;
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr) {
		log(LOG_ERR,
		    "%s: sotoroutecb(socket = %p) returned NULL. req: id = %d, cflags = 0x%x, flags = 0x%x, refcnt = %d, "
		    "sendmask_inuse = 0x%x, type = %d, subtype = %d, relay_id = %d",
		    "pfestat_req_track_socket", so, r->id, r->cflags, r->flags, r->refcnt, r->sendmask_inuse, r->type,
		    r->subtype, r->relay_id);
		return;
	}
	// so_link can sit on one list only, so an earlier tie is undone before the new one is made.
	pfestat_req_delist(r);
	r->flags |= PFESTAT_F_LISTED;
	r->rtcb = rtcb;
	r->so_link.cc_fn = socket_closed;
	LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &r->so_link, cc_link);
}

void pfestat_req_delist(struct pfestat_req *r)
{
	// The flag makes this safe to repeat, and to call on a request that was never tied to a
	// socket.
	if ((r->flags & PFESTAT_F_LISTED) == 0)
		return;
	LIST_REMOVE(&r->so_link, cc_link);
	r->rtcb = nullptr;
	r->flags &= (uint16_t)~PFESTAT_F_LISTED;
}

void pfestat_sys_init(void *)
{
	bzero(&pfestat_stats, sizeof(pfestat_stats));
	// An existing table is kept if this runs again.
	if (pfestat_table == nullptr) {
		struct itable_params p = {ITABLE16_SIZE, 0, 0, 1, 0};
		pfestat_table = itable16_create(&p);
	}
	pfestat_next_id = 1;
}

// Until this has run the table is null: table_add then fails with ENOMEM and lookups find nothing.
SYSINIT(pfestat_table, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, pfestat_sys_init, nullptr);
