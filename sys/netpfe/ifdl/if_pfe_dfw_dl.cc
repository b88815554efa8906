// Firewall filter programs to the forwarding engines and interface cards
// (ifstate slot 7): the installed image in fragments of at most 1000
// bytes, the last one bracketed as one record, resumable across calls from
// the peer's download cache so that a large program neither holds the
// peer's thread nor starts over after an interruption.
#include "sys/netpfe/ifdl/if_pfe_dfw_dl.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

// A peer without an operations table has a mask of 0, so dfw_pfe_program_send and dfw_pfe_delete
// find no common target bit and return 0 without building a message.
uint8_t target_mask(const struct pfe_peer_t *peer) { return peer->pfe_ops != nullptr ? peer->pfe_ops->fw_kinds : 0; }

uint32_t client_of(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

// The budget of one call: 300 ms, or the turn of a whole second on a
// clock too coarse to count them.
bool budget_spent(int t0)
{
	// With hz at 1000 a call may run for 300 ticks and is over budget at 301. With hz at 1 the
	// product rounds down to 0, so the first tick ends the call.
	int took = get_elapsed_ticks(t0);
	return took > hz * 3 / 10 || took >= hz;
}

} // namespace

// The engine path and the backup path use the same record layout. On null the former returns
// ENOMEM and the latter 0, and both mean another call later.
struct dfwpc *dfwpc_get(struct pfe_peer_t *peer)
{
	return static_cast<struct dfwpc *>(peer_get_update_context(peer, IFS_TYPE_DFW, sizeof(struct dfwpc)));
}

// A resume needs the cache to name this family, index and generation, and the installed filter to
// have that generation still. Without the second test the tail of one image could be joined to the
// first fragments of another.
bool dfwpc_match(const struct dfwpc *c, uint8_t family, uint32_t index, uint32_t generation)
{
	if (c == nullptr || !c->valid || c->family != family || c->index != index || c->generation != generation)
		return false;
	const struct dfw_filter *f = dfw_filter_lookup(index);
	return f != nullptr && f->generation == generation;
}

void dfwpc_write(struct dfwpc *c, uint8_t family, uint32_t index, uint32_t generation, uint32_t progress,
    uint32_t offset)
{
	if (c == nullptr)
		return;
	c->valid = 1;
	c->family = family;
	c->index = index;
	c->generation = generation;
	c->progress = progress;
	c->offset = offset;
}

// Clearing the record clears valid too, so the next dfwpc_match fails and the download starts at
// offset 0.
void dfwpc_invalidate(struct dfwpc *c)
{
	if (c != nullptr)
		memset(c, 0, sizeof(*c));
}

int dfw_pfe_program_send(struct pfe_peer_t *peer, uint16_t subtype, uint8_t family, uint32_t index,
    const struct dph *image, uint32_t size, uint32_t generation)
{
	if (peer == nullptr || image == nullptr)
		return EINVAL;
	// An image with no target bit in common with the peer counts as done, before a cache is looked
	// up.
	if ((image->dph_target & target_mask(peer)) == 0)
		return 0;
	struct dfwpc *c = dfwpc_get(peer);
	if (c == nullptr)
		return ENOMEM;
	uint32_t frag = 0, offset = 0;
	// The offset test keeps size - offset in the loop from wrapping around. A cache that does not
	// fit is wiped and the image starts at fragment 0.
	if (dfwpc_match(c, family, index, generation) && c->offset <= size) {
		frag = c->progress;
		offset = c->offset;
	} else {
		dfwpc_invalidate(c);
	}
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(image);
	int t0 = ticks;
	while (offset < size) {
		int error = peer_check_socket_writeable(peer);
		if (error != 0)
			return error;
		if (!peer_need_send(peer, IPC_MSG_TYPE_DFW, subtype, 255, 0, 0))
			return 0;
		// An image of 2500 bytes goes as fragments 0, 1 and 2 at offsets 0, 1000 and 2000 with
		// 1000, 1000 and 500 bytes; the third is the last because 2000 + 500 equals the size.
		uint32_t len = size - offset < DFW_PFE_FRAG_MAX ? size - offset : DFW_PFE_FRAG_MAX;
		bool last = offset + len == size;
		auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_DFW, subtype, len + DFW_PFE_FRAG_ROOM));
		if (b == nullptr)
			return ENOMEM;
		// The room is the 18-byte head plus two trailing bytes that nothing below writes, so they
		// must be zeroed here.
		memset(b, 0, len + DFW_PFE_FRAG_ROOM);
		auto *h = reinterpret_cast<struct dfw_pfe_frag_head *>(b);
		be32enc(h->frag, frag);
		be32enc(h->total, size);
		be32enc(h->offset, offset);
		be32enc(h->index, index);
		be16enc(h->len, (uint16_t)len);
		memcpy(b + sizeof(*h), bytes + offset, len);
		if (last)
			pfe_msg_ifstate_record(peer, 1, 0);
		if ((error = peer_send(peer, b)) != 0)
			return error;
		if (last)
			pfe_msg_ifstate_record(peer, 2, 0);
		frag++;
		offset += len;
		// Written after the send has succeeded, so a fragment that failed is sent again. After two
		// full fragments the cache holds progress 2 and offset 2000, and the next call goes on
		// with fragment 2.
		dfwpc_write(c, family, index, generation, frag, offset);
		// The offset test keeps a finished image from ending in EAGAIN, however long it took.
		if (offset < size && budget_spent(t0))
			return EAGAIN;
	}
	dfwpc_invalidate(c);
	return 0;
}

int dfw_pfe_delete(struct pfe_peer_t *peer, uint8_t, uint32_t index, uint8_t target)
{
	if (peer == nullptr)
		return EINVAL;
	if ((target & target_mask(peer)) == 0 || !peer_need_send(peer, IPC_MSG_TYPE_DFW, DFW_PFE_PROGRAM_DELETE, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct dfw_pfe_delete_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_DFW, DFW_PFE_PROGRAM_DELETE, sizeof(struct dfw_pfe_delete_body)));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, sizeof(*b));
	be32enc(b->index, index);
	b->target = target;
	pfe_msg_ifstate_record(peer, 1, 0);
	int error = peer_send(peer, b);
	if (error == 0)
		pfe_msg_ifstate_record(peer, 2, 0);
	return error;
}

// Returns 1 when the object is done with and 0 to be called again. EAGAIN from a spent budget
// becomes 0 like a real error, and the cache makes the next call resume.
int dfw_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	if (peer == nullptr)
		return 0;
	auto *ifs = static_cast<const struct rts_ifstate *>(object);
	const struct dfw_filter *f = rts_dfw_filter_of(ifs);
	int result = 0;
	uint32_t index = 0;
	uint8_t family = 0, target = 0;
	switch (op) {
	case 1:
	case 2:
		// A filter gone meanwhile is sent by its delete.
		if (f == nullptr || f->image == nullptr)
			return 1;
		result = dfw_pfe_program_send(peer, op == 1 ? DFW_PFE_PROGRAM_ADD : DFW_PFE_PROGRAM_CHANGE, f->family,
		    f->index, f->image, f->image_len, f->generation);
		break;
	case 3:
		if (rts_dfw_deleted(ifs, &index, &family, &target))
			result = dfw_pfe_delete(peer, family, index, target);
		break;
	default:
		break;
	}
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d error=%d", "dfw_pfe_update", op, result);
	return result == 0 ? 1 : 0;
}

// The backup routing engine gets the program as type-14 messages, in
// chunks as large as one peer message takes; its cache holds the bytes
// still to go and the next offset, so a full socket resumes there.
int dfw_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	if (peer == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct mbuf *list = nullptr;
	if (op == RTM_DELETE) {
		uint32_t index = 0;
		uint8_t family = 0, target = 0;
		if (!rts_dfw_deleted(ifs, &index, &family, &target) ||
		    rts_dfwdelmput(family, index, rts_dfw_deleted_name(ifs), &list) != 0) {
			rts_free_mbuf_pktlist(list);
			return 0;
		}
		return peer_send_idl_ref(peer, list, ifs, RE_MSG_TYPE_DFW, RE_MSG_DFW);
	}
	const struct dfw_filter *f = rts_dfw_filter_of(ifs);
	if (f == nullptr || f->image == nullptr) {
		// No message goes out for a filter that is gone, so a slave peer's state is advanced past
		// the record here.
		if (peer_is_slave(peer))
			rts_advance_slave_state(peer, ifs);
		return 1;
	}
	uint32_t total = (uint32_t)dfw_image_size(f->image);
	struct dfwpc *c = dfwpc_get(peer);
	if (c == nullptr)
		return 0;
	uint32_t remaining = total, offset = 0;
	if (dfwpc_match(c, f->family, f->index, f->generation)) {
		// On this path progress counts the bytes still to go, not fragments, so progress and
		// offset add up to the image's total.
		remaining = c->progress;
		offset = c->offset;
	} else {
		dfwpc_invalidate(c);
	}
	const uint8_t *image = reinterpret_cast<const uint8_t *>(f->image);
	while (remaining > 0) {
		if (peer_check_socket_writeable(peer) != 0)
			return 0;
		// The rest goes in one message if it fits; otherwise the chunk is the largest message less
		// the record's overhead, and the loop comes round again for what is left.
		uint32_t chunk = remaining;
		if (!pfe_ipc_sz_ok_to_send(rts_dfwmlen(1, remaining)))
			chunk = pfe_ipc_max_size() - RTS_DFW_RECSIZE;
		if (rts_dfwmput(op, 0, f->family, f->index, total, offset, chunk, image + offset, 1, &list) != 0) {
			rts_free_mbuf_pktlist(list);
			return 0;
		}
		if (!peer_send_idl_ref(peer, list, ifs, RE_MSG_TYPE_DFW, RE_MSG_DFW))
			return 0;
		// The chain has been handed to peer_send_idl_ref, so the next chunk must start from an
		// empty one.
		list = nullptr;
		remaining -= chunk;
		offset += chunk;
		dfwpc_write(c, f->family, f->index, f->generation, remaining, offset);
	}
	dfwpc_invalidate(c);
	return 1;
}

namespace {

void if_pfe_dfw_dl_init(void *)
{
	// The two functions share the slot number but sit in different vectors, one for engines and
	// one for routing engines. Progress is thus read back by the function that wrote it.
	pfe_peer_update_vector[IFS_TYPE_DFW] = dfw_pfe_update;
	re_peer_update_vector[IFS_TYPE_DFW] = dfw_re_update;
}

} // namespace

SYSINIT(if_pfe_dfw_dl, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_dfw_dl_init, nullptr);
