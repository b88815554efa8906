// Configuration-blob requests on the routing socket (message type 72):
// add, change, delete, get and get-next of blobs, the reply and
// notification builder, the peer-set conversions and the gencfg topic.
#include "schema/gencfg.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Serves requests on gencfg nodes and tells listeners about the results. rts_gencfgmproc checks
// the message, picks the handler table for its major type, looks the node up once and hands both
// to the routine for the operation. Add and change first gather what can fail, then touch the
// shared tables, report to registered listeners, update the interface state and, for the ADDGET
// and CHANGEGET forms, build a reply. Replies and notifications share one builder, rts_gencfgmput,
// so a requester and a topic subscriber receive the same layout. The listener array and its count
// are the state kept here; the nodes themselves live behind the per-type handlers.
MALLOC_DECLARE(M_GENCFG);

// Pins the record layout: rts_gencfgmput passes this size when it creates the message header, so a
// changed field that alters the size stops the build.
static_assert(sizeof(gencfg_msg_rec) == 96);

// Number of filled entries in rts_gencfg_reporters. rts_listener_register receives its address,
// and the add, change and delete paths test it to skip reporting when nobody listens.
int rts_gencfg_listeners;   // Giant

namespace {

rts_listener<rts_gencfg_listener_fn> rts_gencfg_reporters[RTS_MAX_LISTENERS];   // Giant

// Private wins when both scope flags are set; a node with neither flag yields 0.
uint8_t scope_code(uint32_t flags)
{
	return (flags & GENCFG_F_PRIVATE) ? RTS_FLAG_PRIVATE : (flags & GENCFG_F_LOCAL) ? RTS_FLAG_CHASSIS_LOCAL : 0;
}

// The presence map of the request being served, or null (IDR: every
// member counts as present).
const gencfg_msg_map *request_map(routecb_t *rtcb)
{
	if (rtcb == nullptr || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	auto *head = reinterpret_cast<const struct rts_idl_head *>(rtcb->rtcb_idl_msg);
	if (!head->has_map)
		return nullptr;
	return static_cast<const gencfg_msg_map *>(head->map.member_map.get());
}

// True also when there is no request context or no presence map, so a caller may skip a field only
// when a map exists and leaves it out.
bool member_present(routecb_t *rtcb, idl_flag f)
{
	const gencfg_msg_map *map = request_map(rtcb);
	return map == nullptr || idl_map_isset(map, f);
}

// Adjusts the sender's byte total in 64-bit arithmetic and clamps it to the 32-bit field instead
// of wrapping. A total of 100 with a delta of -300 becomes 0, and 0xfffffff0 plus 0x20 becomes
// 0xffffffff. Without a policy nothing is counted.
void policy_bytes(routecb_t *rtcb, int64_t delta)
{
	auto *pol = rtcb != nullptr ? static_cast<struct rts_policy_t *>(rtcb->rtcb_policy) : nullptr;
	if (pol == nullptr)
		return;
	int64_t v = (int64_t)pol->gencfg_total_size + delta;
	pol->gencfg_total_size = v < 0 ? 0 : v > 0xffffffffll ? 0xffffffffu : (uint32_t)v;
}

// Decides whether a node found by get-next still belongs to the caller's walk. The widest flag is
// tested first: WALK_ALL accepts any node, WALK_MAJOR needs the same major, and with neither flag
// both major and minor must match.
bool gencfg_next_node_check(const gencfg_t *n, const gencfg_msg_rec *m)
{
	if (m->gm_flags & GENCFG_F_WALK_ALL)
		return true;
	if (m->gm_flags & GENCFG_F_WALK_MAJOR)
		return n->gc_major == m->gm_major;
	return n->gc_major == m->gm_major && n->gc_minor == m->gm_minor;
}

// Returns null both for n == 0 and when the M_NOWAIT allocation fails. Callers here pass a nonzero
// count, which lets them read null as ENOMEM. The caller owns the copy and frees it with M_GENCFG.
gencfg_peerinfo_rec *peers_copy(const gencfg_peerinfo_rec *src, uint32_t n)
{
	if (n == 0)
		return nullptr;
	auto *p = static_cast<gencfg_peerinfo_rec *>(malloc(sizeof(gencfg_peerinfo_rec) * n, M_GENCFG, M_NOWAIT));
	if (p != nullptr)
		memcpy(p, src, sizeof(gencfg_peerinfo_rec) * n);
	return p;
}

// Runs after the operation has taken effect, so an error from here means the reply is lacking, not
// that the add or change was undone.
int answer(int op, const gencfg_msg_rec *m, const gencfg_t *node, struct mbuf **replies)
{
	int error = rts_gencfgmput(op, m->hdr.seq, node, replies);
	if (error != 0)
		GENCFG_LOG("%s:%u: rts_gencfgmput failed with error: %d for msg with major type: %u, minor type: %u\n",
		    "rts_gencfgmproc", __LINE__, error, m->gm_major, m->gm_minor);
	return error;
}

// Builds the node completely while no table refers to it, so each failure up to and including
// gencfg_proc_add can simply discard it. Reporting, interface state and accounting come after the
// insertion has succeeded.
int do_add(const gencfg_msg_rec *m, const gencfg_procs_t *t, gencfg_t *found, routecb_t *rtcb,
    struct mbuf **replies, int rawop)
{
	char kb[128];
	if (found != nullptr) {
		GENCFG_LOG("%s:%u: Gencfg node exists with same major type: %u, minor type: %u, flags: %u, key: %s\n",
		    "rts_gencfgmproc", __LINE__, m->gm_major, m->gm_minor, m->gm_flags, gencfg_print_msg_key(m, kb, sizeof(kb)));
		return EEXIST;
	}
	if (t->gencfg_proc_add == nullptr)
		return EOPNOTSUPP;
	// No node exists yet, so the scope is taken from the request's flags; the other operations use
	// the flags stored in the node.
	if (!rts_rtcb_op_ok(rtcb, rts_gencfg_get_scope(m->gm_flags), RTM_ADD))
		return ENOENT;
	if ((m->gm_flags & GENCFG_F_KEYED) && m->gm_key.len > GENCFG_KEY_MAX)
		return EINVAL;
	// A blob with neither key nor kernel id could never be found again,
	// read or deleted: it would only hold memory.
	if (!(m->gm_flags & (GENCFG_F_KEYED | GENCFG_F_KERNEL_ID)))
		return EINVAL;
	gencfg_t *node = gencfg_node_alloc();
	if (node == nullptr) {
		GENCFG_LOG("%s:%u: Failed to allocate gencfg node for major type: %u, minor type: %u, key:%s\n",
		    "rts_gencfgmproc", __LINE__, m->gm_major, m->gm_minor, gencfg_print_msg_key(m, kb, sizeof(kb)));
		return ENOMEM;
	}
	// The replica, depref and delete-request bits are stripped so that a requester cannot set them
	// on a new node through its message.
	node->gc_flags = m->gm_flags & ~(GENCFG_F_REPLICA | GENCFG_F_DEPREF | GENCFG_F_DEL_REQ);
	node->gc_major = m->gm_major;
	node->gc_minor = m->gm_minor;
	int error = gencfg_blob_alloc(m, member_present(rtcb, gencfg_msg_map::has_gm_alloc_type), node, &node->gc_blob);
	if (error != 0) {
		gencfg_discard(node);
		return error;
	}
	node->gc_bloblen = m->gm_blob.len;
	// A peer list the request marks as present is converted to the form its major type uses. If
	// the map leaves the member out but the count is nonzero, the entries are stored unconverted.
	// Both paths cap the count at 255 because gc_npeers is 8 bits wide.
	if (member_present(rtcb, gencfg_msg_map::has_gm_peerinfo) && m->gm_peerinfo.count != 0) {
		error = gencfg_process_peerinfo(m, &node->gc_peerinfo, &node->gc_npeers);
		if (error != 0)
			GENCFG_LOG("%s:%u: gencfg_process_peerinfo failed with error: %d\n", "rts_gencfgmproc", __LINE__, error);
	} else if (m->gm_peerinfo.count != 0) {
		if (m->gm_peerinfo.count > 0xff)
			error = EINVAL;
		else if ((node->gc_peerinfo = peers_copy(m->gm_peerinfo.ptr.get(), m->gm_peerinfo.count)) == nullptr)
			error = ENOMEM;
		else
			node->gc_npeers = (uint8_t)m->gm_peerinfo.count;
	}
	if (error != 0) {
		gencfg_discard(node);
		return error;
	}
	node->gc_blob_version = m->gm_blob_version;
	// The filter receives the node itself, so it runs after flags, types, blob and peers are
	// filled in, and before the insertion, so a refused node never reaches the table.
	if (rts_filter_sync(rtcb, node, RTS_TYPE_GENCFG) == 0) {
		gencfg_discard(node);
		return ENOENT;
	}
	// On failure the node is discarded right below, so a handler that returns an error must not
	// leave it linked in its table.
	error = t->gencfg_proc_add(node, m, t);
	if (error != 0) {
		GENCFG_LOG("%s:%u: gencfg_add failed with error: %d for gencfg node major type: %u, minor type: %u flags: %u\n",
		    "rts_gencfgmproc", __LINE__, error, m->gm_major, m->gm_minor, m->gm_flags);
		gencfg_discard(node);
		return error;
	}
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(1, node);
	// Attached before the reply is built, because rts_gencfgmput derives gm_handle from
	// gc_ifstate.
	rts_gencfg_ifstate_attach(node);
	policy_bytes(rtcb, node->gc_bloblen);
	gencfg_update_stats(node, 0, 0, nullptr);
	return rawop == RTM_ADDGET ? answer(RTM_ADD, m, node, replies) : 0;
}

// Callers answer ENOENT when this fails, the same as for a missing node, so the sender cannot tell
// a hidden node from an absent one.
bool node_usable(gencfg_t *node, const gencfg_msg_rec *m, routecb_t *rtcb, int op)
{
	(void)m;
	return rts_filter_sync(rtcb, node, RTS_TYPE_GENCFG) != 0 &&
	       rts_rtcb_op_ok(rtcb, rts_gencfg_get_scope(node->gc_flags), op);
}

// Works in two stages: peer data is prepared on the side in subs and np, then the blob is changed,
// and only then do the new peer entries replace the old. A message with GENCFG_F_DEL_PENDING just
// marks the node; its peers and blob are ignored, but listeners and the interface state are still
// told.
int do_change(const gencfg_msg_rec *m, const gencfg_procs_t *t, gencfg_t *node, routecb_t *rtcb,
    struct mbuf **replies, int rawop)
{
	if (node == nullptr || !node_usable(node, m, rtcb, RTM_CHANGE))
		return ENOENT;
	bool peers_changed = false;
	struct rts_substruct_node *subs = nullptr;
	// The new peer entries take the node's place only once the change
	// holds: a refused change keeps the old ones.
	gencfg_peerinfo_rec *np = nullptr;
	uint32_t nnp = 0;
	bool peers_all = false;
	if (m->gm_flags & GENCFG_F_DEL_PENDING) {
		if (!(node->gc_flags & GENCFG_F_DEL_PENDING)) {
			node->gc_flags |= GENCFG_F_DEL_PENDING;
			gencfg_update_stats(node, 3, 0, nullptr);
		}
	} else {
		// PEERS_ADD decides the value even when PEERS_DEL is set as well.
		int keep = (m->gm_flags & GENCFG_F_PEERS_ADD) ? 1 : 0;
		if ((m->gm_flags & (GENCFG_F_PEERS_ADD | GENCFG_F_PEERS_DEL)) && m->gm_peerinfo.count != 0) {
			const gencfg_peerinfo_rec *mp = m->gm_peerinfo.ptr.get();
			if (mp == nullptr || m->gm_peerinfo.count > 0xff)
				return EINVAL;
			// Peer sets can be changed only in mask form. A stored set of another form, or a
			// message in another form, is refused before anything is allocated.
			if (node->gc_npeers != 0 && node->gc_peerinfo[0].index.sel != mp[0].index.sel)
				return EOPNOTSUPP;
			if (mp[0].index.sel != GENCFG_TYPE_PEER_MASK)
				return EOPNOTSUPP;
			// Compares the 16 mask bytes of the first entries. An identical mask needs no peer
			// work, so resending it succeeds even while an earlier peer change is pending, where a
			// different mask would get EBUSY.
			bool same = node->gc_npeers != 0 &&
				    memcmp(node->gc_peerinfo[0].index.u.gencfg_type_peer_mask.mask,
					mp[0].index.u.gencfg_type_peer_mask.mask, 16) == 0;
			if (!same) {
				if (node->gc_subs_pending & 1)
					return EBUSY;
				subs = gencfg_add_peer_info_substruct(mp, m->gm_peerinfo.count, node, keep);
				if (subs == nullptr)
					return EINVAL;
				// Copied before the node is modified, so running out of memory here costs only the
				// prepared subs, which are discarded.
				np = peers_copy(mp, m->gm_peerinfo.count);
				if (np == nullptr) {
					gencfg_peer_subs_discard(subs);
					return ENOMEM;
				}
				nnp = m->gm_peerinfo.count;
				peers_changed = true;
			}
		} else if ((m->gm_flags & (GENCFG_F_PEERS_ADD | GENCFG_F_PEERS_DEL)) && node->gc_npeers != 0) {
			// An empty peer-set change: every peer, or none.
			if (node->gc_subs_pending & 1)
				return EBUSY;
			peers_all = gencfg_on_replica() || (m->gm_flags & GENCFG_F_PEERS_ALL);
			// Stands in for the missing entry with a mask of all ones or all zeros. np stays null,
			// which is how the commit step below recognises the empty form.
			gencfg_peerinfo_rec tmp{};
			tmp.index.sel = GENCFG_TYPE_PEER_MASK;
			memset(tmp.index.u.gencfg_type_peer_mask.mask, peers_all ? 0xff : 0, 16);
			subs = gencfg_add_peer_info_substruct(&tmp, 1, node, keep);
			if (subs == nullptr)
				return EINVAL;
			peers_changed = true;
		}
		// Releases the prepared peer data on a refused change. It may be used only until np and
		// subs are handed over; after the blob change succeeds there are no failure exits left.
		auto fail = [&](int error) {
			gencfg_peer_subs_discard(subs);
			free(np, M_GENCFG);
			return error;
		};
		if (m->gm_flags & GENCFG_F_DEPINFO) {
			int error = gencfg_dependency_change(node, m);
			if (error != 0)
				return fail(error);
		}
		// PEERS_ONLY and PEERS_DEL leave the blob and its version alone. PEERS_ADD by itself does
		// not, so such a message also goes through the blob change.
		if (!(m->gm_flags & (GENCFG_F_PEERS_ONLY | GENCFG_F_PEERS_DEL))) {
			if (t->gencfg_proc_change == nullptr)
				return fail(EOPNOTSUPP);
			int error = t->gencfg_proc_change(node, m);
			if (error != 0)
				return fail(error);
			// Length and memory manager are saved before gencfg_blob_change can replace them,
			// since the statistics and the sender's total need the old values. A blob going from
			// 100 to 40 bytes adds -60; the cast to int64_t keeps that difference signed.
			uint32_t old_len = node->gc_bloblen;
			const struct mem_mgr *old_mgr = node->gc_mem_mgr;
			error = gencfg_blob_change(m, member_present(rtcb, gencfg_msg_map::has_gm_alloc_type), node);
			if (error != 0)
				return fail(error);
			node->gc_blob_version = m->gm_blob_version;
			gencfg_update_stats(node, 2, old_len, old_mgr);
			policy_bytes(rtcb, (int64_t)node->gc_bloblen - old_len);
		}
		// The node takes ownership of np here, and its former array is freed.
		if (np != nullptr) {
			free(node->gc_peerinfo, M_GENCFG);
			node->gc_peerinfo = np;
			node->gc_npeers = (uint8_t)nnp;
		} else if (peers_changed && peers_all) {
			// No entries left: no restriction.
			free(node->gc_peerinfo, M_GENCFG);
			node->gc_peerinfo = nullptr;
			node->gc_npeers = 0;
		} else if (peers_changed)
			memset(node->gc_peerinfo[0].index.u.gencfg_type_peer_mask.mask, 0, 16);
	}
	// Set before the report, since the notification copies gc_flags.
	if (peers_changed)
		node->gc_flags |= GENCFG_F_PEERS_ADD;
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(2, node);
	// The node's own change is posted first, then the peer substructure is handed over; subs must
	// not be discarded after this call.
	rts_gencfg_ifstate_change(node);
	if (subs != nullptr)
		(void)rts_gencfg_ifstate_substruct(node, subs);
	return rawop == RTM_CHANGEGET ? answer(RTM_CHANGE, m, node, replies) : 0;
}

// A node that is still referenced is only marked and stays in place, yet the sender gets 0. An
// unreferenced node is removed from its table first, then reported, detached and finally freed.
int do_delete(const gencfg_msg_rec *m, const gencfg_procs_t *t, gencfg_t *node, routecb_t *rtcb)
{
	if (node == nullptr || !node_usable(node, m, rtcb, RTM_DELETE))
		return ENOENT;
	if (t->gencfg_proc_delete == nullptr)
		return EOPNOTSUPP;
	if (m->gm_flags & GENCFG_F_DEL_BLOB) {
		uint32_t old_len = node->gc_bloblen;
		const struct mem_mgr *old_mgr = node->gc_mem_mgr;
		int error = gencfg_blob_change(m, member_present(rtcb, gencfg_msg_map::has_gm_alloc_type), node);
		if (error != 0)
			return error;
		gencfg_update_stats(node, 2, old_len, old_mgr);
	}
	// The blob's bytes leave the sender's count once: when it is first
	// marked to go, or when it goes.
	bool counted_out = (node->gc_flags & GENCFG_F_DEL_PENDING) != 0;
	if (node->gc_refcnt > 0) {
		// The request bits are recorded even on a repeated delete, because this comes before the
		// counted_out test.
		if (gencfg_on_replica()) {
			node->gc_flags |= GENCFG_F_DEL_REQ;
			if (m->gm_flags & GENCFG_F_DEL_DONE)
				node->gc_flags |= GENCFG_F_DEL_DONE;
		}
		// A repeated delete of a referenced node finds the pending mark and returns 0 without a
		// second report or statistics update.
		if (!counted_out) {
			policy_bytes(rtcb, -(int64_t)node->gc_bloblen);
			node->gc_flags |= GENCFG_F_DEL_PENDING;
			gencfg_update_stats(node, 3, 0, nullptr);
			if (rts_gencfg_listeners != 0)
				rts_gencfg_report(2, node);
			rts_gencfg_ifstate_change(node);
		}
		return 0;
	}
	// Whatever error the handler returns, the sender sees ENOENT. The handler must leave the
	// node's memory valid, as the steps below still read it.
	if (t->gencfg_proc_delete(node, m, t, 0) != 0)
		return ENOENT;
	if (!counted_out)
		policy_bytes(rtcb, -(int64_t)node->gc_bloblen);
	// Listeners and the detach step read the node, so both come before gencfg_free.
	if (rts_gencfg_listeners != 0)
		rts_gencfg_report(3, node);
	rts_gencfg_ifstate_detach(node);
	gencfg_decrement_dep_refcount(node);
	gencfg_free(node);
	return 0;
}

int topic_gencfg_register(int unregister, struct rts_topic_list *list);

// Turns a node event into a message with sequence number 0 for the topic's list. If the message
// cannot be built, rts_bumpseq is called on the list in its place, so the event does not pass
// without a trace.
void rts_gencfg_reporter(void *arg, int op, const gencfg_t *node)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct mbuf *chain = nullptr;
	if (rts_gencfgmput(op, 0, node, &chain) != 0 || chain == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_GENCFG);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_GENCFG, const_cast<gencfg_t *>(node));
}

int topic_gencfg_register(int unregister, struct rts_topic_list *list)
{
	return rts_gencfg_register(unregister, rts_gencfg_reporter, list);
}

} // namespace

// Converts the peer list to the form the major type expects: default entries are folded into one
// mask for mask types, and a mask is expanded into entries for the others. Lists already in the
// right form are copied. The first entry's selector decides for the whole list. On success the
// caller owns *out, which is null with *n == 0 when there are no peers.
int gencfg_process_peerinfo(const gencfg_msg_rec *m, gencfg_peerinfo_rec **out, uint8_t *n)
{
	*out = nullptr;
	*n = 0;
	const gencfg_peerinfo_rec *src = m->gm_peerinfo.ptr.get();
	uint32_t count = m->gm_peerinfo.count;
	if (count == 0)
		return 0;
	if (src == nullptr || count > 0xff)
		return EINVAL;
	if (gencfg_peermask_blob(m->gm_major) && src[0].index.sel == GENCFG_TYPE_DEFAULT) {
		gencfg_peerinfo_rec folded = {};
		folded.index.sel = GENCFG_TYPE_PEER_MASK;
		// Each slot takes 5 bits, six slots to a 32-bit word: the lowest bit is the slot itself,
		// the next four its PFEs. Slot 7 is bit 5 of word 1.
		uint32_t *w = folded.index.u.gencfg_type_peer_mask.mask;
		bool any = false;
		for (uint32_t i = 0; i < count; i++) {
			uint32_t v = src[i].index.u.gencfg_type_default.slot;
			if (src[i].kind & GENCFG_PEER_SLOT) {
				if (v > GENCFG_SLOT_MAX) {
					GENCFG_LOG("%s:%u: Failed to convert peerinfo (fpc slot: %u) to peermask. Gencfg msg major type: "
					     "%u, minor type: %u \n",
					    "gencfg_process_peerinfo", __LINE__, v, m->gm_major, m->gm_minor);
					return EINVAL;
				}
				w[v / 6] |= 1u << (5 * (v % 6));
				any = true;
			} else if (src[i].kind & GENCFG_PEER_PFE) {
				if (v > GENCFG_PFE_MAX) {
					GENCFG_LOG("%s:%u: Failed to convert peerinfo (fpc slot: %u) to peermask. Gencfg msg major type: "
					     "%u, minor type: %u\n",
					    "gencfg_process_peerinfo", __LINE__, v, m->gm_major, m->gm_minor);
					return EINVAL;
				}
				// PFE numbers run four to a slot. For v = 30 the slot is 7 and the remainder 2,
				// giving bit 5 + 1 + 2 = 8 of word 1.
				uint32_t slot = v / 4;
				w[slot / 6] |= 1u << (5 * (slot % 6) + 1 + v % 4);
				any = true;
			}
		}
		// If no entry had a known kind, the list is not folded and falls through to the plain copy
		// at the end.
		if (any) {
			*out = peers_copy(&folded, 1);
			if (*out == nullptr)
				return ENOMEM;
			*n = 1;
			return 0;
		}
	} else if (!gencfg_peermask_blob(m->gm_major) && src[0].index.sel == GENCFG_TYPE_PEER_MASK) {
		const uint32_t *w = src[0].index.u.gencfg_type_peer_mask.mask;
		// Has room for one entry per slot plus one per PFE, as a single slot may yield five
		// entries.
		gencfg_peerinfo_rec tmp[GENCFG_SLOT_MAX + 1 + GENCFG_PFE_MAX + 1];
		uint32_t k = 0;
		for (uint32_t slot = 0; slot <= GENCFG_SLOT_MAX; slot++) {
			// Undoes the folding. Bit 8 of word 1 appears as bit 3 of slot 7's group, matches 2u
			// << e for e = 2, and gives PFE 7 * 4 + 2 = 30.
			uint32_t bits = (w[slot / 6] >> (5 * (slot % 6))) & 0x1f;
			if (bits & 1) {
				tmp[k] = {};
				tmp[k].kind = GENCFG_PEER_SLOT;
				tmp[k].index.sel = GENCFG_TYPE_DEFAULT;
				tmp[k++].index.u.gencfg_type_default.slot = (uint16_t)slot;
			}
			for (uint32_t e = 0; e < 4; e++)
				if (bits & (2u << e)) {
					tmp[k] = {};
					tmp[k].kind = GENCFG_PEER_PFE;
					tmp[k].index.sel = GENCFG_TYPE_DEFAULT;
					tmp[k++].index.u.gencfg_type_default.slot = (uint16_t)(slot * 4 + e);
				}
		}
		// An empty mask succeeds with no peers at all, leaving *out null.
		if (k == 0)
			return 0;
		*out = peers_copy(tmp, k);
		if (*out == nullptr)
			return ENOMEM;
		*n = (uint8_t)k;
		return 0;
	}
	*out = peers_copy(src, count);
	if (*out == nullptr)
		return ENOMEM;
	*n = (uint8_t)count;
	return 0;
}

// Builds one message from the node and pushes it onto *list. Only a failed header allocation
// returns an error. If space for peers, key, dependencies or blob runs out, that part is left out
// and the message still goes, so a return of 0 does not prove that it is complete.
int rts_gencfgmput(int op, uint32_t seq, const gencfg_t *node, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<gencfg_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_GENCFG, RTS_GENCFG_VERSION, sizeof(gencfg_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.flags = scope_code(node->gc_flags);
	m->hdr.sender = 0;
	m->gm_handle = (uint32_t)(uintptr_t)node->gc_ifstate;
	m->gm_major = node->gc_major;
	m->gm_minor = node->gc_minor;
	m->gm_blob_version = node->gc_blob_version;
	m->gm_flags = node->gc_flags;
	m->gm_kernel_id = node->gc_kernel_id;
	// The stored memory manager is translated back to the external type code; a node without one
	// reports 0.
	m->gm_alloc_type = node->gc_mem_mgr != nullptr ? (uint16_t)gencfg_blob_external_stored(node->gc_mem_mgr) : 0;
	if (node->gc_npeers != 0) {
		auto *p = static_cast<gencfg_peerinfo_rec *>(rts_idl_alloc(sizeof(gencfg_peerinfo_rec) * node->gc_npeers,
		    &chain));
		if (p != nullptr && m->gm_peerinfo.ptr.set(p)) {
			memcpy(p, node->gc_peerinfo, sizeof(gencfg_peerinfo_rec) * node->gc_npeers);
			m->gm_peerinfo.count = node->gc_npeers;
		}
	}
	if (node->gc_keyrec != nullptr && node->gc_keylen != 0) {
		// Space is rounded up to a multiple of four while the length stays exact: a 5-byte key
		// takes 8 bytes and reports 5.
		auto *k = static_cast<uint8_t *>(rts_idl_alloc((node->gc_keylen + 3u) & ~3u, &chain));
		if (k != nullptr && m->gm_key.ptr.set(k)) {
			memcpy(k, node->gc_keyrec->key, node->gc_keylen);
			m->gm_key.len = node->gc_keylen;
		}
	}
	if (node->gc_ndeps != 0) {
		auto *d = static_cast<gencfg_depinfo_rec *>(rts_idl_alloc(sizeof(gencfg_depinfo_rec) * node->gc_ndeps,
		    &chain));
		// Dependencies go out all or none: one key that cannot be allocated ends the loop and the
		// whole list is cleared, so a reader never gets a shortened list.
		bool ok = d != nullptr && m->gm_depinfo.ptr.set(d);
		for (uint32_t i = 0; ok && i < node->gc_ndeps; i++) {
			const struct gencfg_depinfo *e = &node->gc_depinfo[i];
			d[i] = {};
			d[i].type = e->dep_type;
			d[i].key_flags = e->flags;
			// The pending bit is worked out from the referenced node at this moment and is not
			// stored in the dependency entry.
			if (e->ref != nullptr && (e->ref->gc_flags & GENCFG_F_DEL_PENDING))
				d[i].key_flags |= GENCFG_DEP_PENDING;
			d[i].major = e->major;
			d[i].minor = e->minor;
			// The kernel's reference stays in the kernel.
			d[i].v5 = 0;
			if (e->keylen != 0) {
				auto *k = static_cast<uint8_t *>(rts_idl_alloc((e->keylen + 3) & ~3u, &chain));
				ok = k != nullptr && d[i].key.ptr.set(k);
				if (ok) {
					memcpy(k, e->key, e->keylen);
					d[i].key.len = e->keylen;
				}
			}
		}
		if (ok)
			m->gm_depinfo.count = node->gc_ndeps;
		else
			m->gm_depinfo = {};
	}
	rts_gencfg_msg_put_blob(m, node, &chain);
	rts_rnh_msg_push(list, chain);
	return 0;
}

// Reports no error to the caller: when the blob cannot be read, the field is reset and the message
// goes without it. The length is set last, after the full read.
void rts_gencfg_msg_put_blob(struct gencfg_msg_rec *m, const gencfg_t *node, struct mbuf **chain)
{
	if (node->gc_bloblen == 0 || node->gc_blob == nullptr || node->gc_mem_mgr == nullptr)
		return;
	auto *b = static_cast<uint8_t *>(rts_idl_alloc((node->gc_bloblen + 3) & ~3u, chain));
	if (b == nullptr || !m->gm_blob.ptr.set(b))
		return;
	char kb[128];
	// The memory manager's reads go through a cookie from read_init, where 0 means failure; read
	// then takes the cookie by address and returns nonzero on error.
	uintptr_t cookie = node->gc_mem_mgr->read_init(node->gc_blob);
	if (cookie == 0) {
		GENCFG_LOG("%s:%u: read failed for gencfg node with major type: %u, minor type: %u, key: %s\n",
		    "rts_gencfg_msg_put_blob", __LINE__, node->gc_major, node->gc_minor, gencfg_print_key(node, kb, sizeof kb));
		m->gm_blob = {};
		return;
	}
	if (node->gc_mem_mgr->read(&cookie, b, node->gc_bloblen) != 0) {
		GENCFG_LOG("%s:%u: mem_read failed for gencfg node with major type: %u, minor type: %u, key: %s\n",
		    "rts_gencfg_msg_put_blob", __LINE__, node->gc_major, node->gc_minor, gencfg_print_key(node, kb, sizeof kb));
		m->gm_blob = {};
		return;
	}
	m->gm_blob.len = node->gc_bloblen;
}

namespace {

// The request's frame: the requester current, the message type and the
// normalised operation in its request context, its per-request client
// bitmap clear; all undone on every exit.
struct gencfg_frame {
	routecb_t *rtcb, *saved;
	// With a null rtcb the frame does nothing and current_rtcb keeps its value.
	gencfg_frame(routecb_t *cb, uint8_t op) : rtcb(cb), saved(current_rtcb)
	{
		if (rtcb == nullptr)
			return;
		current_rtcb = rtcb;
		rtcb->rtcb_type = RTS_TYPE_GENCFG;
		rtcb->rtcb_op = op;
		rts_peer_set_clear(rtcb);
	}
	// current_rtcb returns to its saved value, but type and operation are set to zero, so a second
	// frame on the same rtcb would wipe the values of the outer one.
	~gencfg_frame()
	{
		if (rtcb == nullptr)
			return;
		rtcb->rtcb_type = 0;
		rtcb->rtcb_op = 0;
		current_rtcb = saved;
	}
	// A copy would run the destructor twice and reset the request context while it is still in
	// use.
	gencfg_frame(const gencfg_frame &) = delete;
	gencfg_frame &operator=(const gencfg_frame &) = delete;
};

} // namespace

int rts_gencfgmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<const gencfg_msg_rec *>(member);
	int rawop = m != nullptr ? m->hdr.op : 0;
	// The GET variants are folded into their base operation for checks and dispatch; rawop is kept
	// so that do_add and do_change know whether to reply.
	int op = rawop == RTM_ADDGET ? RTM_ADD : rawop == RTM_CHANGEGET ? RTM_CHANGE : rawop;
	gencfg_frame frame(rtcb, (uint8_t)op);
	if (op < RTM_ADD || op > RTM_GETNEXT) {
		GENCFG_LOG("%s:%u: Unsupported RTM operation: %u for major type: %u, minor type: %u\n", "rts_gencfgmproc",
		    __LINE__, op, m != nullptr ? m->gm_major : 0u, m != nullptr ? m->gm_minor : 0u);
		return EOPNOTSUPP;
	}
	if (m == nullptr) {
		GENCFG_LOG("%s:%u: %s is NULL\n", "rts_gencfgmproc", __LINE__, "Gencfg msg");
		return EINVAL;
	}
	// Major 0 is accepted only for get-next. Majors with bit 0x8000 skip the range check, and
	// gencfg_slot maps them to a table index below.
	if ((m->gm_major == 0 && op != RTM_GETNEXT) || (!(m->gm_major & 0x8000) && m->gm_major >= GENCFG_N_MAJOR)) {
		GENCFG_LOG("%s:%u: Unsupported gencfg major type: %u, op: %u \n", "rts_gencfgmproc", __LINE__, m->gm_major,
		    op);
		return EOPNOTSUPP;
	}
	const gencfg_procs_t *t = gencfg_procs[gencfg_slot(m->gm_major)];
	if (t == nullptr || t->gencfg_proc_get == nullptr) {
		GENCFG_LOG("%s:%u: Unsupported gencfg major type: %u\n", "rts_gencfgmproc", __LINE__, m->gm_major);
		return EOPNOTSUPP;
	}
	// Keys and dependency keys are bounded before anything reads them.
	if (m->gm_key.len != 0 && m->gm_key.ptr.get() == nullptr)
		return EINVAL;
	// One lookup serves all operations: for an add, a hit means a duplicate; for get-next it is
	// the starting point and may be null.
	gencfg_t *node = t->gencfg_proc_get(m);
	switch (op) {
	case RTM_ADD:
		return do_add(m, t, node, rtcb, replies, rawop);
	case RTM_CHANGE:
		return do_change(m, t, node, rtcb, replies, rawop);
	case RTM_DELETE:
		return do_delete(m, t, node, rtcb);
	case RTM_GET:
		if (node == nullptr || !node_usable(node, m, rtcb, RTM_GET))
			return ENOENT;
		return answer(RTM_GET, m, node, replies);
	default:
		break;
	}
	if (t->gencfg_proc_getnext == nullptr)
		return EOPNOTSUPP;
	// Nodes the filter hides are skipped, but the first visible node outside the requested range,
	// or one whose scope is refused, ends the walk with ENOENT.
	for (gencfg_t *n = t->gencfg_proc_getnext(node, m); n != nullptr; n = t->gencfg_proc_getnext(n, m)) {
		if (rts_filter_sync(rtcb, n, RTS_TYPE_GENCFG) == 0)
			continue;
		if (!gencfg_next_node_check(n, m))
			return ENOENT;
		if (!rts_rtcb_op_ok(rtcb, rts_gencfg_get_scope(n->gc_flags), RTM_GETNEXT))
			return ENOENT;
		return answer(RTM_GETNEXT, m, n, replies);
	}
	return ENOENT;
}

int rts_gencfg_register(int unregister, rts_gencfg_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_gencfg_reporters, &rts_gencfg_listeners, unregister, cb, arg);
}

// Calls the first rts_gencfg_listeners entries, so registration has to keep the array packed.
// Callers here pass op 1 for an add, 2 for a change or a delete held back by references, and 3
// when the node goes.
void rts_gencfg_report(int op, const gencfg_t *node)
{
	for (int i = 0; i < rts_gencfg_listeners; i++)
		rts_gencfg_reporters[i].cb(rts_gencfg_reporters[i].arg, op, node);
}

namespace {

// Connects both entry points: requests of this type reach rts_gencfgmproc, and topic subscriptions
// reach topic_gencfg_register, which adds a reporter for the subscriber list.
void rts_gencfg_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_GENCFG, rts_gencfgmproc);
	rts_topic_register[RTS_TOPIC_GENCFG] = topic_gencfg_register;
}

} // namespace

SYSINIT(rts_gencfg_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_gencfg_msg_init, nullptr);
