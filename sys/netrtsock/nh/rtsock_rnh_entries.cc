// The replace and resolve entries of next-hop records: notes for the
// forwarding-engine peers, each with the peers that still have to apply it.
#include "sys/net/route/route.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

// Keeps two singly linked lists on a next hop's ifstate record, each entry pairing a next-hop
// index with a client mask. An attach call builds the mask first, then either ORs it into a
// matching entry or pushes a new entry at the head. The free calls unlink an entry and release its
// mask. A replace entry also holds a reference on the next hop it names, and that reference passes
// through a queue drained by a callout.
uint32_t rts_rnh_resolve_entries;

namespace {

constexpr uint32_t MASK_PEERS = 1u << IFSTATE_CLIENT_PFE_PEER | 1u << IFSTATE_CLIENT_PIC_PEER;

struct rts_rnh_ifstate *rec_of(struct rnh_t *nh)
{
	return static_cast<struct rts_rnh_ifstate *>(nh->rnh_ifstate);
}

// The peers that take next hops, or the one client given.
int clients_of(struct rts_ifstate_client *client, union rts_client_mask *out)
{
	// On success the caller owns the mask and must release it or move it into an entry; on failure
	// nothing is left to release.
	if (ifs_mask_init(IFS_TYPE_NEXTHOP, out) != 0)
		return ENOMEM;
	int e = client != nullptr ? ifs_mask_set(IFS_TYPE_NEXTHOP, out, client->rts_ifcl_num)
				  : rts_ifstate_interest_mask(IFS_TYPE_NEXTHOP, MASK_PEERS, out);
	if (e != 0) {
		ifs_mask_release(IFS_TYPE_NEXTHOP, out);
		return ENOMEM;
	}
	return 0;
}

int merge(union rts_client_mask *into, const union rts_client_mask *from)
{
	// Zeroed first, so that words the read does not fill add no client to the OR.
	uint64_t w[IFS_MASK_MAX_WORDS] = {};
	ifs_mask_read(IFS_TYPE_NEXTHOP, from, w);
	return ifs_mask_or(IFS_TYPE_NEXTHOP, into, w) != 0 ? ENOMEM : 0;
}

// The references replace entries held are dropped from a callout: the
// entry goes while a peer's ifstate walk runs, and the last drop of a
// next hop changes the chain.
struct held_drop {
	struct held_drop *next;
	struct rnh_t *nh;
};
struct held_drop *held_drops;            // Giant
struct callout held_callout;             // Giant
bool held_callout_ready;

void held_drop_run(void *)
{
	while (held_drops != nullptr) {
		struct held_drop *d = held_drops;
		// Unlinked before the drop, so an entry queued while rnh_ref_drop runs is picked up by
		// this same loop.
		held_drops = d->next;
		rnh_ref_drop(d->nh);
		free(d, M_IFSTATE);
	}
}

void held_release(struct rnh_t *nh)
{
	auto *d = static_cast<struct held_drop *>(malloc(sizeof(struct held_drop), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (d == nullptr || !held_callout_ready) {
		// Without a deferred drop the next hop is kept rather than freed
		// under the walk.
		if (d != nullptr)
			free(d, M_IFSTATE);
		return;
	}
	d->nh = nh;
	d->next = held_drops;
	held_drops = d;
	// Releases in quick succession share one run: three within a tick queue three entries and
	// rearm the same callout.
	callout_reset(&held_callout, 1, held_drop_run, nullptr);
}

void held_sysinit(void *)
{
	// The zero makes the handler run under Giant, which guards held_drops.
	callout_init(&held_callout, 0);
	held_callout_ready = true;
}

} // namespace

SYSINIT(rts_rnh_entries, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, held_sysinit, nullptr);

// The index names the replaced next hop and nh the one whose record gets the entry. Without
// host_rt the entry matches any route.
int rts_rnh_replace_ifstate_attach(struct rnh_t *nh, uint32_t index, const struct rtentry *host_rt)
{
	if (index == 0 || nhid_lookup_idx(index) == nullptr || rec_of(nh) == nullptr)
		return EINVAL;
	struct rts_rnh_ifstate *r = rec_of(nh);
	union rts_client_mask v;
	if (clients_of(nullptr, &v) != 0)
		return ENOMEM;
	// The same replaced next hop merges its peers; another gets an entry
	// of its own, so that every replaced hold is forwarded at every peer.
	for (struct rts_rnh_replace_entry *e = r->replace; e != nullptr; e = e->next) {
		if (e->index == index) {
			int err = merge(&e->clients, &v);
			ifs_mask_release(IFS_TYPE_NEXTHOP, &v);
			return err;
		}
	}
	auto *e = static_cast<struct rts_rnh_replace_entry *>(
	    malloc(sizeof(struct rts_rnh_replace_entry), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		ifs_mask_release(IFS_TYPE_NEXTHOP, &v);
		return ENOMEM;
	}
	e->index = index;
	// The mask moves into the entry, so v must not be released from here on; freeing the entry
	// does that.
	e->clients = v;
	e->plen = RTS_RNH_ANY_ROUTE;
	// A key too long for the prefix field leaves the entry at RTS_RNH_ANY_ROUTE.
	if (host_rt != nullptr && host_rt->rt_plen <= 8 * sizeof(e->prefix)) {
		e->plen = host_rt->rt_plen;
		// Bits round up to whole bytes: a length of 20 copies 27 / 8 = 3 bytes.
		memcpy(e->prefix, rt_key(host_rt), (e->plen + 7u) / 8u);
	}
	e->held = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (e->held == nh)
		e->held = nullptr;   // a record never holds its own next hop
	if (e->held != nullptr)
		rnh_ref_take(e->held);
	e->next = r->replace;
	r->replace = e;
	return 0;
}

// A null route matches only an entry made for any route.
bool rts_rnh_replace_entry_matches(const struct rts_rnh_replace_entry *e, const struct rtentry *rt)
{
	if (e->plen == RTS_RNH_ANY_ROUTE)
		return true;
	return rt != nullptr && rt->rt_plen == e->plen && memcmp(rt_key(rt), e->prefix, (e->plen + 7u) / 8u) == 0;
}

void rts_rnh_replace_ident_free(struct rts_ifstate *ifs, struct rts_rnh_replace_entry *e)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	if (r == nullptr)
		return;
	// Walking the links rather than the entries lets the head and a middle entry be unlinked
	// alike. An entry not on this list is left untouched.
	for (struct rts_rnh_replace_entry **p = &r->replace; *p != nullptr; p = &(*p)->next) {
		if (*p != e)
			continue;
		*p = e->next;
		ifs_mask_release(IFS_TYPE_NEXTHOP, &e->clients);
		if (e->held != nullptr)
			held_release(e->held);
		free(e, M_IFSTATE);
		return;
	}
}

void rts_rnh_replace_entry_free(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	while (r != nullptr && r->replace != nullptr)
		rts_rnh_replace_ident_free(ifs, r->replace);
}

int rts_rnh_resolve_ifstate_attach(const struct rtentry *prefix_rt, struct rnh_t *nh, uint32_t index,
    struct rts_ifstate_client *client)
{
	if (index == 0 || nhid_lookup_idx(index) == nullptr || rec_of(nh) == nullptr || prefix_rt == nullptr)
		return EINVAL;
	struct rts_rnh_ifstate *r = rec_of(nh);
	union rts_client_mask v;
	if (clients_of(client, &v) != 0)
		return ENOMEM;
	uint32_t nbytes = (prefix_rt->rt_plen + 7u) / 8u;
	for (struct rts_rnh_resolve_entry *e = r->resolve_head; e != nullptr; e = e->next) {
		if (e->index == index && e->plen == prefix_rt->rt_plen && memcmp(e->prefix, rt_key(prefix_rt), nbytes) == 0) {
			int err = merge(&e->clients, &v);
			ifs_mask_release(IFS_TYPE_NEXTHOP, &v);
			return err;
		}
	}
	// The prefix is stored behind the struct, so its size follows the route's length.
	auto *e = static_cast<struct rts_rnh_resolve_entry *>(
	    malloc(sizeof(struct rts_rnh_resolve_entry) + nbytes, M_IFSTATE, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		ifs_mask_release(IFS_TYPE_NEXTHOP, &v);
		return ENOMEM;
	}
	e->index = index;
	e->clients = v;
	e->plen = prefix_rt->rt_plen;
	memcpy(e->prefix, rt_key(prefix_rt), nbytes);
	e->next = r->resolve_head;
	r->resolve_head = e;
	// Counts the entries of all records together; only rts_rnh_resolve_ident_free lowers it.
	rts_rnh_resolve_entries++;
	return 0;
}

// The record must not be null here; rts_rnh_resolve_list_free checks that before calling.
void rts_rnh_resolve_ident_free(struct rts_ifstate *ifs, struct rts_rnh_resolve_entry *e)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	for (struct rts_rnh_resolve_entry **p = &r->resolve_head; *p != nullptr; p = &(*p)->next) {
		if (*p != e)
			continue;
		*p = e->next;
		ifs_mask_release(IFS_TYPE_NEXTHOP, &e->clients);
		free(e, M_IFSTATE);
		rts_rnh_resolve_entries--;
		return;
	}
}

// An empty list is fine: rts_rnh_ifstate_detach calls this, and rts_rnh_ifstate_free calls it
// again. Replace entries stay until that later call.
void rts_rnh_resolve_list_free(struct rts_ifstate *ifs)
{
	auto *r = reinterpret_cast<struct rts_rnh_ifstate *>(ifs);
	while (r != nullptr && r->resolve_head != nullptr)
		rts_rnh_resolve_ident_free(ifs, r->resolve_head);
}
