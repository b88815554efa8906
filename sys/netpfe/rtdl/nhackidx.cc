// Next-hop references taken and dropped by hand: net.pfe.nh_ref takes one
// reference on the next hop of the index written, net.pfe.nh_unref drops
// one. Only a superuser may write them (neither node is open to anybody),
// and nh_unref drops only a reference nh_ref took: a next hop that routes,
// adders or the engines hold is never released from here.
//
// Locks: Giant (the sysctl path holds it, as does every request that
// creates or deletes next hops).
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_nhidx.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/malloc.h"
#include "sys/sys/queue.h"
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

// ---- The acknowledgement index ----
//
// Locks: Giant, like every caller (routing-socket requests, the peer
// manager's resource handling and the release of next-hop records).

MALLOC_DEFINE(M_NHACK_INFO, "nhack_info_entries", "next-hop acknowledgement entries");

int nh_ack_disable;          // Giant
int nhack_debug_print;       // Giant
uint32_t nhack_stats_saves;  // Giant

namespace {

struct nhack_info {
	TAILQ_ENTRY(nhack_info) link;
	uint16_t flags;
	uint32_t index;
};

TAILQ_HEAD(nhack_tailq, nhack_info);

struct nhack_list {
	uint32_t count;
	struct nhack_tailq head;
};

struct itable32 *nhack_table;      // Giant
struct nhack_list nhack_in_use_list;   // Giant
struct nhack_list nhack_free_list;     // Giant
struct nhack_info marker;          // Giant: entries before it were handed to the daemon
bool nhack_init_done;              // Giant

#define NHACK_DEBUG(...)                      \
	do {                                  \
		if (nhack_debug_print)        \
			log(LOG_DEBUG, __VA_ARGS__); \
	} while (0)

bool backup(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// Ready and on the routing engine the operation belongs to.
bool on_backup(void) { return nhack_feature_active() && nhack_init_done && backup(); }
bool on_master(void) { return nhack_feature_active() && nhack_init_done && !backup(); }

struct nhack_info *entry_of(uint32_t index)
{
	return nhack_table != nullptr ? static_cast<struct nhack_info *>(itable32_lookup(nhack_table, &index)) : nullptr;
}

struct nhack_info *entry_alloc(uint32_t index, uint16_t flags)
{
	auto *e = static_cast<struct nhack_info *>(malloc(sizeof(struct nhack_info), M_NHACK_INFO, M_NOWAIT | M_ZERO));
	if (e == nullptr)
		panic("Assertion %s failed!", "nai");
	e->flags = flags;
	e->index = index;
	return e;
}

// A new entry in the table and at the tail of the in-use list: 0 or the
// table's error (the entry is then released).
int entry_insert(uint32_t index, uint16_t flags, struct nhack_info **out)
{
	struct nhack_info *e = entry_alloc(index, flags);
	int error = itable32_insert(nhack_table, e, &index);
	if (error != 0) {
		if (nhack_debug_print)
			log(LOG_ERR, "NHACK_TABLE: Inserting nai entry for idx %d FAILED! Errno %d\n", (int)index, error);
		free(e, M_NHACK_INFO);
		return error;
	}
	TAILQ_INSERT_TAIL(&nhack_in_use_list.head, e, link);
	nhack_in_use_list.count++;
	if (out != nullptr)
		*out = e;
	return 0;
}

void entry_forget(struct nhack_list *l, struct nhack_info *e)
{
	TAILQ_REMOVE(&l->head, e, link);
	itable32_remove(nhack_table, &e->index);
	free(e, M_NHACK_INFO);
}

// The master's release of an index it kept for the backup routing
// engine. The index is released only while it still stands reserved as
// deleted: an index that is in use again is never taken from its owner.
void master_release(struct nhack_info *e, const char *fn)
{
	if (nh_ack_disable || !(e->flags & NHACK_DEFERRED))
		return;
	uint32_t index = e->index;
	if (nhid_lookup_idx_exact(index) == (NHID_INVALID_BASE | NHID_INV_DELETED))
		nhid_remove_idx(index);
	else
		log(LOG_ERR, "%s: nh idx %u is no longer reserved, not released\n", fn, index);
	if (e->flags & NHACK_CONT_CHILDREN)
		rt_pfe_nh_cont_cnh_free(index, 1);
	rts_ifstate_log_producer(8, nullptr, "Res Idx:\tFree of nh idx in %s: %d\n", fn, (int)index);
}

} // namespace

bool nhack_feature_active(void)
{
	const struct platform_props *pp = wpf != nullptr ? wpf->props : nullptr;
	return pp != nullptr && (pp->flags[4] & 0x10) != 0 && qzv_kernel_caps[QZV_CAP_GLOB_CHAS] != 0;
}

void nhack_init(void)
{
	if (!nhack_feature_active() || nhack_init_done)
		return;
	struct itable_params params;
	bzero(&params, sizeof(params));
	nhack_table = itable32_create(&params);
	if (nhack_table == nullptr)
		panic("Assertion %s failed!", "nhack_table");
	TAILQ_INIT(&nhack_in_use_list.head);
	nhack_in_use_list.count = 0;
	NHACK_DEBUG("NHACK: in_use list initialized.\n");
	TAILQ_INIT(&nhack_free_list.head);
	nhack_free_list.count = 0;
	NHACK_DEBUG("NHACK: free list initialized.\n");
	marker.flags = NHACK_MARKER;
	marker.index = 0;
	TAILQ_INSERT_TAIL(&nhack_in_use_list.head, &marker, link);
	NHACK_DEBUG("NHACK: marker inserted in in_use list.\n");
	nhack_init_done = true;
}

namespace {

// What the synchronisation daemon reads through the routing socket.
const struct rts_nhidx_ops daemon_ops = {
	.active = nhack_feature_active,
	.table_ready = [] { return nhack_table != nullptr; },
	.count = [](uint8_t list) { return list == RTS_RESIDX_LIST_FREE ? nhack_free_count() : nhack_in_use_count(); },
	.take = [](uint8_t list, uint32_t *index) {
		return list == RTS_RESIDX_LIST_FREE ? get_next_free_nh(index) : get_next_in_use_nh(index);
	},
	.next = [](uint32_t after, uint32_t *index, uint16_t *flags) {
		auto *e = static_cast<struct nhack_info *>(itable32_getnext(nhack_table, &after, index, ITABLE_MASK_ALL));
		if (e == nullptr)
			return ENOENT;
		*flags = e->flags;
		return 0;
	},
	// On the master an index kept for the backup goes with its entry;
	// kept without one it would stay reserved for ever.
	.clear = [] {
		nhack_delete_free_list();
		nhack_delete_in_use_list(1);
	},
};
static_assert(RTS_NHIDX_FREE_FLAG == NHACK_FREE_LIST);

void nhack_sys_init(void *)
{
	rnh_kind_hooks.nhack_backup_idx_in_use = [](uint32_t index) { nhack_backup_idx_in_use(index); };
	rnh_kind_hooks.nhack_backup_idx_invalidate = nhack_backup_idx_invalidate;
	rts_rnh_nhack_hooks.master_check_in_use = nhack_master_check_in_use;
	rts_rnh_nhack_hooks.backup_idx_free = nhack_backup_idx_free;
	// A switchover empties both lists, releasing what the master kept.
	rts_nhidx_ops = daemon_ops;
	qzv_switchover_nhack_cleanup = [] {
		nhack_delete_in_use_list(1);
		nhack_delete_free_list();
		nhack_init();
	};
	nhack_init();
}

} // namespace

SYSINIT(nhack_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, nhack_sys_init, nullptr);

void nhack_delete_in_use_list(int release)
{
	if (!nhack_init_done)
		return;
	bool seen_marker = false;
	struct nhack_info *e, *next;
	TAILQ_FOREACH_SAFE(e, &nhack_in_use_list.head, link, next) {
		TAILQ_REMOVE(&nhack_in_use_list.head, e, link);
		if (e == &marker) {
			seen_marker = true;
			continue;
		}
		itable32_remove(nhack_table, &e->index);
		if (release && !backup())
			master_release(e, "nhack_delete_in_use_list");
		free(e, M_NHACK_INFO);
	}
	if (!seen_marker)
		panic("Assertion %s failed!", "marker");
	nhack_in_use_list.count = 0;
	TAILQ_INSERT_TAIL(&nhack_in_use_list.head, &marker, link);
}

void nhack_delete_free_list(void)
{
	if (!nhack_init_done)
		return;
	struct nhack_info *e, *next;
	TAILQ_FOREACH_SAFE(e, &nhack_free_list.head, link, next) {
		entry_forget(&nhack_free_list, e);
		nhack_free_list.count--;
	}
}

// ---- Backup routing engine ----

int nhack_backup_idx_in_use(uint32_t index)
{
	if (!on_backup())
		return 0;
	if (nhid_lookup_idx(index) == nullptr)
		panic("Assertion %s failed!", "rnh = rnh_lookup(rnhindex)");
	if (entry_of(index) != nullptr)
		return 0;
	int error = entry_insert(index, NHACK_IN_USE, nullptr);
	if (error == 0)
		NHACK_DEBUG("NHACK: nh inserted in in_use list: %u\n", index);
	return error;
}

void nhack_backup_idx_invalidate(uint32_t index, int in_use)
{
	if (!on_backup())
		return;
	// The next hop is on its way out: the entry is made without asking for it.
	struct nhack_info *e = entry_of(index);
	if (e == nullptr && entry_insert(index, in_use ? NHACK_IN_USE : 0, &e) != 0)
		return;
	e->flags |= NHACK_INVALIDATED;
	NHACK_DEBUG("NHACK: nh invalidated in in_use list: %u\n", index);
}

int nhack_backup_idx_free(uint32_t index)
{
	if (!on_backup())
		return 0;
	struct nhack_info *e = entry_of(index);
	if (e == nullptr || (e->flags & NHACK_FREE_LIST))
		return 0;
	if (e->flags & NHACK_SENT) {
		TAILQ_REMOVE(&nhack_in_use_list.head, e, link);
		TAILQ_INSERT_TAIL(&nhack_free_list.head, e, link);
		nhack_free_list.count++;
		e->flags = (uint16_t)((e->flags & ~NHACK_INVALIDATED) | NHACK_FREE_LIST);
		NHACK_DEBUG("NHACK: nh put in free list:%u\n", index);
		return 0;
	}
	entry_forget(&nhack_in_use_list, e);
	nhack_in_use_list.count--;
	NHACK_DEBUG("NHACK: nh freed before sent to master RE : %u\n", index);
	return 0;
}

int get_next_in_use_nh(uint32_t *index)
{
	if (!nhack_feature_active() || !nhack_init_done || nhack_in_use_list.count == 0)
		return ENOENT;
	struct nhack_info *e = TAILQ_NEXT(&marker, link);
	if (e == nullptr)
		return 0;
	*index = e->index;
	e->flags |= NHACK_SENT;
	TAILQ_REMOVE(&nhack_in_use_list.head, &marker, link);
	TAILQ_INSERT_AFTER(&nhack_in_use_list.head, e, &marker, link);
	nhack_in_use_list.count--;
	NHACK_DEBUG("NHACK: nh moved from in_use list to kmirrord:%u\n", e->index);
	return 0;
}

int get_next_free_nh(uint32_t *index)
{
	if (!nhack_feature_active() || !nhack_init_done)
		return ENOENT;
	struct nhack_info *e = TAILQ_FIRST(&nhack_free_list.head);
	if (e == nullptr)
		return 0;
	*index = e->index;
	NHACK_DEBUG("NHACK: nh moved from free list to kmirrord:%u\n", e->index);
	entry_forget(&nhack_free_list, e);
	nhack_free_list.count--;
	return 0;
}

// ---- Master ----

// A report from the backup routing engine: an index it names that holds
// no next hop here is refused rather than trusted.
int nhack_master_idx_in_use(uint32_t index)
{
	if (!on_master())
		return 0;
	uintptr_t word = nhid_lookup_idx_exact(index);
	if (index == 0 || word == 0 || (word & ~(uintptr_t)0xff) == NHID_INVALID_BASE) {
		log(LOG_ERR, "%s: backup reports nh idx %u in use, no next hop has it\n", "nhack_master_idx_in_use",
		    index);
		return ENOENT;
	}
	if (entry_of(index) != nullptr)
		return 0;
	int error = entry_insert(index, 0, nullptr);
	if (error == 0)
		NHACK_DEBUG("NHACK: master: nh put in in_use list:%u\n", index);
	return error;
}

int nhack_master_check_in_use(uint32_t index)
{
	if (!on_master())
		return 0;
	struct nhack_info *e = entry_of(index);
	if (e == nullptr || nh_ack_disable)
		return 0;
	// Marked deferred only when it is: an index the caller releases now
	// must not be released a second time on the backup's report.
	e->flags |= NHACK_DEFERRED;
	nhack_stats_saves++;
	rts_ifstate_log_producer(8, nullptr, "Res Idx:\tFree of nh idx deferred in %s: %d\n", "nhack_master_check_in_use",
	    (int)index);
	NHACK_DEBUG("NHACK: master needs explicit FREE from backup:%u\n", index);
	return 1;
}

int nhack_master_idx_free(uint32_t index)
{
	if (!on_master())
		return 0;
	struct nhack_info *e = entry_of(index);
	if (e == nullptr)
		return 0;
	TAILQ_REMOVE(&nhack_in_use_list.head, e, link);
	nhack_in_use_list.count--;
	itable32_remove(nhack_table, &e->index);
	if (!nh_ack_disable && (e->flags & NHACK_DEFERRED)) {
		master_release(e, "nhack_master_idx_free");
		NHACK_DEBUG("NHACK: master frees the nh:%u\n", index);
	}
	free(e, M_NHACK_INFO);
	return 0;
}

void nhack_set_flags(uint32_t index, uint16_t flags)
{
	if (!nhack_feature_active() || !nhack_init_done)
		return;
	struct nhack_info *e = entry_of(index);
	if (e == nullptr)
		panic("%s: Can't find NH ACK info for NH%d\n", "nhack_set_flags", (int)index);
	e->flags |= flags;
}

int nhack_entry_flags(uint32_t index)
{
	struct nhack_info *e = entry_of(index);
	return e != nullptr ? e->flags : -1;
}

uint32_t nhack_in_use_count(void) { return nhack_in_use_list.count; }
uint32_t nhack_free_count(void) { return nhack_free_list.count; }

// ---- Sysctls ----

namespace {

int sysctl_nh_delete_ack(SYSCTL_HANDLER_ARGS)
{
	int v = nhack_feature_active() ? 1 : 0;
	return sysctl_handle_int(oidp, &v, 0, req);
}

int sysctl_nh_disable_ack(SYSCTL_HANDLER_ARGS)
{
	int v = nh_ack_disable;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || !nhack_feature_active())
		return error;
	nh_ack_disable = v != 0 ? 1 : 0;
	return 0;
}

void dump_entry(const struct nhack_info *e)
{
	printf("index = %u, ", e->index);
	printf("flags = 0x%x\n", e->flags);
}

int sysctl_nhack_list_dump(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || !nhack_init_done)
		return error;
	struct nhack_list *l = v != 0 ? &nhack_free_list : &nhack_in_use_list;
	printf(v != 0 ? "\n====== nhack free list ======\n" : "\n====== nhack in_use list ======\n");
	struct nhack_info *e;
	TAILQ_FOREACH(e, &l->head, link)
		if (e != &marker)
			dump_entry(e);
	return 0;
}

int sysctl_nhack_dump(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr || !nhack_init_done)
		return error;
	if (v != 0) {
		struct nhack_info *e = entry_of((uint32_t)v);
		if (e == nullptr)
			return EINVAL;
		dump_entry(e);
		return 0;
	}
	printf("\n====== nhack itable dump ======\n");
	uint32_t at = 0, next;
	for (void *p; (p = itable32_getnext(nhack_table, &at, &next, ITABLE_MASK_ALL)) != nullptr; at = next)
		dump_entry(static_cast<struct nhack_info *>(p));
	return 0;
}

} // namespace

SYSCTL_PROC(_net_pfe, OID_AUTO, nh_delete_ack, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_nh_delete_ack, "I",
    "Next-hop delete acknowledgement supported");
SYSCTL_PROC(_net_pfe, OID_AUTO, nh_disable_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_nh_disable_ack, "I",
    "Never release next-hop indexes kept for the backup routing engine");
SYSCTL_PROC(_net_pfe, OID_AUTO, nhack_list_dump, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_nhack_list_dump, "I",
    "Print the free (non-zero) or in-use (0) list");
SYSCTL_PROC(_net_pfe, OID_AUTO, nhack_dump, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_nhack_dump, "I",
    "Print every entry (0) or the entry of an index");
SYSCTL_UINT(_net_pfe, OID_AUTO, nhack_stats, CTLFLAG_RW, &nhack_stats_saves, 0,
    "Number of index alloc panics prevented");
SYSCTL_INT(_net_pfe, OID_AUTO, nhack_debug, CTLFLAG_RW, &nhack_debug_print, 0, "Enable debug prints for this feature");
