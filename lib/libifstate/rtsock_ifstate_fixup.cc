// One-time conversion of every client mask of the system between forms,
// while no client is open.
#include "lib/libifstate/rtsock_ifstate.h"

#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

// Every mask of the system whose slot does not keep inline masks: those of
// the chained records (operations, interest, flags, acknowledgement,
// sub-structures), the reserved numbers and the registry's interests.
template <typename F> void each_mask(F &&visit)
{
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
		uint32_t t = r->rts_ifs_ident.ifs_type;
		if (ifs_mask_is_inline(t))
			continue;
		for (int row = 0; row < 3; row++)
			visit(t, &r->rts_ifs_ops[row]);
		visit(t, &r->rts_ifs_interest);
		uint32_t nflags = rts_ifstate_registry[t].nflags;
		if (nflags != 0)
			if (rts_ifstate_flags_handle *h = rts_ifstate_flags_of(r))
				for (uint32_t i = 0; i < nflags; i++)
					visit(t, &h->masks[i]);
		if (union rts_client_mask *ack = rts_ifstate_ack_mask(r))
			visit(t, ack);
		if (rts_substruct_head *l = rts_substruct_list(r))
			for (rts_substruct_node *n = l->first; n != nullptr; n = n->next)
				if (n->masks_set)
					for (int i = 0; i < 3; i++)
						visit(t, &n->masks[i]);
	}
	if (!ifs_mask_is_inline(IFS_RESERVED_SLOT))
		visit(IFS_RESERVED_SLOT, &rts_clients_reserved);
	for (uint32_t t = 0; t < ifstate_num_types; t++)
		if (!ifs_mask_is_inline(t))
			visit(t, &rts_ifstate_registry[t].interest);
}

bool registry_inline(uint32_t slot) { return slot < 64 && ((rts_ifstate_alloc_registry >> slot) & 1); }

} // namespace

// Returns 0, or ENOBUFS when the arrays could not all be allocated: they are
// allocated before any mask changes, so a failure changes nothing.
int rts_ifstate_fixup(uint32_t max_clients, uint32_t max_listeners, int to_arrays)
{
	if (ifstate_clients_count != 0 || rts_ifs_client_head != nullptr)
		panic("Client Present during ifstate fixup");
	if (!to_arrays && (max_clients != 63 || max_listeners > 63))
		panic("rts_ifstate_fixup: invalid arguments");

	if (to_arrays) {
		if (!rts_shared_bitvector_ifstate_infra)
			return 0;   // no shared masks to copy out
		uint32_t need = 0;
		each_mask([&](uint32_t slot, union rts_client_mask *) { need += !registry_inline(slot); });
		uint64_t **pool = need ? static_cast<uint64_t **>(rts_ifstate_malloc(need * sizeof(uint64_t *), M_TEMP))
				       : nullptr;
		if (need != 0 && pool == nullptr)
			return ENOBUFS;
		for (uint32_t i = 0; i < need; i++) {
			pool[i] = static_cast<uint64_t *>(rts_ifstate_malloc(ifs_mask_words() * sizeof(uint64_t), M_IFSTATE));
			if (pool[i] == nullptr) {
				while (i-- > 0)
					free(pool[i], M_IFSTATE);
				free(pool, M_TEMP);
				return ENOBUFS;
			}
		}
		uint32_t used = 0;
		each_mask([&](uint32_t slot, union rts_client_mask *m) {
			struct ifs_client_mask *node = m->node;
			if (registry_inline(slot)) {
				m->inl = node != nullptr ? node->bits[0] : 0;
			} else {
				uint64_t *arr = pool[used++];
				if (node != nullptr)
					memcpy(arr, node->bits, ifs_mask_words() * sizeof(uint64_t));
				m->arr = arr;
			}
			client_mask_del_ref(node);
		});
		free(pool, M_TEMP);
		rts_shared_bitvector_ifstate_infra = 0;
		return 0;
	}

	bool shared = rts_shared_bitvector_ifstate_infra != 0;
	each_mask([&](uint32_t slot, union rts_client_mask *m) {
		if (shared)
			client_mask_del_ref(m->node);
		else if (m->arr != nullptr)
			free(m->arr, M_IFSTATE);
		m->inl = 0;
	});
	rts_shared_bitvector_ifstate_infra = 0;
	ifs_max_clients = max_clients;
	max_peer_listeners = max_listeners;
	rts_ifstate_alloc_registry = ~0ull;
	return 0;
}
