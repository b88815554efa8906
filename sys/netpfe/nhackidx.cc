// Next-hop references taken and dropped by hand: net.pfe.nh_ref takes one
// reference on the next hop of the index written, net.pfe.nh_unref drops
// one. Only a superuser may write them (neither node is open to anybody),
// and nh_unref drops only a reference nh_ref took: a next hop that routes,
// adders or the engines hold is never released from here.
//
// Locks: Giant (the sysctl path holds it, as does every request that
// creates or deletes next hops).
#include "sys/net/rnh.h"
#include "sys/netpfe/rt_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

SYSCTL_DECL(_net_pfe);

namespace {

// The references written through nh_ref and not yet dropped, by index.
// A next hop's generation tells a reused index from the next hop whose
// reference was taken, should that one have gone some other way.
struct hand_ref {
	uint32_t index;   // Giant; 0: free slot
	uint32_t gen;     // Giant
	uint32_t count;   // Giant
};
constexpr int HAND_REFS = 64;
hand_ref hand_refs[HAND_REFS];   // Giant
int nh_ref_last;                 // Giant: the count the last write left
int nh_unref_last;               // Giant: the count before the last drop

hand_ref *hand_ref_find(uint32_t index, bool make)
{
	hand_ref *free_slot = nullptr;
	for (hand_ref &r : hand_refs) {
		if (r.index == index)
			return &r;
		if (r.index == 0 && free_slot == nullptr)
			free_slot = &r;
	}
	if (!make || free_slot == nullptr)
		return nullptr;
	free_slot->index = index;
	free_slot->count = 0;
	return free_slot;
}

struct rnh_t *nh_of(uint32_t index) { return static_cast<struct rnh_t *>(nhid_lookup_idx(index)); }

// The index written, or 0 on a read or an error (in *error).
uint32_t written_index(struct sysctl_oid *oidp, struct sysctl_req *req, int *last, int *error)
{
	int v = *last;
	*error = sysctl_handle_int(oidp, &v, 0, req);
	if (*error != 0 || req->newptr == nullptr)
		return 0;
	return (uint32_t)v;
}

} // namespace

int nh_ref_index(uint32_t index, int *count)
{
	if (index == 0)
		return 0;
	struct rnh_t *nh = nh_of(index);
	if (nh == nullptr)
		return ENOENT;
	hand_ref *r = hand_ref_find(index, true);
	if (r == nullptr) {
		log(LOG_ERR, "%s: no room for another hand-taken reference (nh %u)\n", "nh_ref", index);
		return ENOSPC;
	}
	if (r->count != 0 && r->gen != nh->rnh_gen)
		r->count = 0;   // taken on a next hop that is gone
	r->gen = nh->rnh_gen;
	rnh_ref_take(nh);
	r->count++;
	*count = (int)nh->rnh_refcnt;
	return 0;
}

int nh_unref_index(uint32_t index, int *count)
{
	if (index == 0)
		return 0;
	struct rnh_t *nh = nh_of(index);
	if (nh == nullptr)
		return ENOENT;
	hand_ref *r = hand_ref_find(index, false);
	// Only what nh_ref took: the other references belong to their holders.
	if (r != nullptr && r->gen != nh->rnh_gen) {
		r->index = 0;   // taken on a next hop that is gone
		r = nullptr;
	}
	if (r == nullptr || r->count == 0)
		return EINVAL;
	*count = (int)nh->rnh_refcnt;
	if (--r->count == 0)
		r->index = 0;
	rnh_ref_drop(nh);
	return 0;
}

namespace {

int sysctl_nh_ref(SYSCTL_HANDLER_ARGS)
{
	int error;
	uint32_t index = written_index(oidp, req, &nh_ref_last, &error);
	if (error != 0 || index == 0)
		return error;
	return nh_ref_index(index, &nh_ref_last);
}

int sysctl_nh_unref(SYSCTL_HANDLER_ARGS)
{
	int error;
	uint32_t index = written_index(oidp, req, &nh_unref_last, &error);
	if (error != 0 || index == 0)
		return error;
	return nh_unref_index(index, &nh_unref_last);
}

} // namespace

SYSCTL_PROC(_net_pfe, OID_AUTO, nh_ref, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_nh_ref, "I",
    "Take a reference on the next hop of this index");
SYSCTL_PROC(_net_pfe, OID_AUTO, nh_unref, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_nh_unref, "I",
    "Drop a reference taken with nh_ref");
