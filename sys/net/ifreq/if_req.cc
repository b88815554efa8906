// The request context of interface requests and what the request
// functions share: rights checks, the request information hung on the
// context, generations of the master, and the unconsumed-delete veto.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/hook_noop.h"
#include "sys/net/nexthop/rnh.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/priv.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_IFLPOLSTAT, "iflpolstat", "unit policer statistics");
MALLOC_DEFINE(M_IFFCLASSSTAT, "iffclassstat", "family class statistics");
MALLOC_DEFINE(M_IFFRSTAT, "iffrstat", "family RPF statistics");
MALLOC_DEFINE(M_OPAQUE_TLV, "opaque_tlv", "family opaque information");

namespace {
// Without the routing socket nothing waits on a delete being read.
void *no_unconsumed_find(int, const char *, uint32_t, uint8_t) { return nullptr; }
int no_unconsumed_action(void *, int, const char *, uint32_t, uint8_t, int *) { return 0; }
// ENOENT makes ifreq::unconsumed_update return before it asks for a pending-delete mark.
int no_unconsumed_update(int, const char *, uint32_t, uint8_t, void *) { return ENOENT; }
int no_unconsumed_reset(int, const char *, uint32_t, uint8_t) { return 0; }
int no_pending_del(void *) { return ENOENT; }
// A device's items changed: its ifstate change goes to daemons and engines
// whichever layer records it.
void items_ifd_ifstate_change(struct ifd_t *ifd, uint32_t mask) { if_rts_hooks.ifd_ifstate_change(ifd, mask, nullptr); }
// Without the routing socket: the default rights and no filters (below).
int default_op_ok(struct if_req_ctx *, int scope, int op);
int default_sync_op_ok(struct if_req_ctx *, int scope, int op, void *obj, int type);
int no_filter_sync(struct if_req_ctx *, void *, int) { return 1; }
// The getnext slots stay empty: their absence means plain order.
constexpr struct if_req_ops if_req_noops = {default_op_ok, default_sync_op_ok, no_filter_sync, no_unconsumed_find,
	no_unconsumed_action, no_unconsumed_update, no_unconsumed_reset, no_pending_del, items_ifd_ifstate_change, nullptr,
	nullptr};
} // namespace

// Starts from the defaults rather than empty, because the ifreq wrappers call these slots without
// a null test.
struct if_req_ops if_req_hooks = if_req_noops;
struct if_req_svc if_req_svcs;
int ifstate_unconsumed_obj_debug;
int vexa_nh_optimizations_enabled;

namespace {

// Requests are serialised; one context is current at a time.
struct if_req_ctx *cur_ctx;

} // namespace

// Null puts the defaults back. The set is completed in a local copy and stored by one assignment
// at the end. The two getnext slots are left out of the list, so an empty one stays null.
void if_req_ops_register(const struct if_req_ops *ops)
{
	struct if_req_ops h = ops != nullptr ? *ops : if_req_noops;
	hooks_or_noops(h, if_req_noops, &if_req_ops::op_ok, &if_req_ops::sync_op_ok, &if_req_ops::filter_sync,
	    &if_req_ops::unconsumed_find, &if_req_ops::unconsumed_action,
	    &if_req_ops::unconsumed_update, &if_req_ops::unconsumed_reset, &if_req_ops::ifstate_pending_del,
	    &if_req_ops::ifd_ifstate_change);
	if_req_hooks = h;
}

// Null clears every slot and flag, svc_drv_present among them, so svc_drv_tell then returns
// quietly.
void if_req_svc_register(const struct if_req_svc *svc)
{
	if (svc)
		if_req_svcs = *svc;
	else
		memset(&if_req_svcs, 0, sizeof(if_req_svcs));
}

// Contexts do not nest: a second enter replaces the first, and if_req_leave sets null instead of
// bringing the earlier one back. Only the pointer is kept, so the context must outlive the
// request.
void if_req_enter(struct if_req_ctx *ctx) { cur_ctx = ctx; }
void if_req_leave(void) { cur_ctx = nullptr; }
struct if_req_ctx *if_req_current(void) { return cur_ctx; }

uint32_t if_req_sender(void) { return cur_ctx ? cur_ctx->sender : if_req_rts_hooks.sender(); }

// IF_REPL_NONE means that no information is hooked or that the type has no generation entry.
// IF_REPL_BAD means that information is there but its entry is out of range, mislabelled or zero.
int if_req_addi_gen(uint8_t type, uint32_t *gen)
{
	struct if_req_ctx *c = cur_ctx;
	if (c == nullptr || !c->addi_valid || c->addi == nullptr)
		return IF_REPL_NONE;
	uint32_t id;
	switch (type) {
	case IF_OBJ_IFD: id = 4; break;
	case IF_OBJ_IFL: id = 24; break;
	case IF_OBJ_IFF: id = 13; break;
	case IF_OBJ_IFA: id = 8; break;
	default: return IF_REPL_NONE;
	}
	// A unit's generation needs at least 25 entries, with entry 24 reading {6, 24, generation}. An
	// empty entry is all zero and fails the type test.
	if (id >= c->addi_count || c->addi[id].type != type || c->addi[id].id != id)
		return IF_REPL_BAD;
	*gen = c->addi[id].value;
	return *gen ? IF_REPL_OK : IF_REPL_BAD;
}

namespace ifreq {

bool is_rep() { return if_platform()->is_rep != 0; }
bool gen_debug() { return (if_platform()->kernel_debug & 0x4) != 0; }
uint32_t product_type() { return if_platform()->product_type; }

namespace {

bool writer(int op) { return op != IFR_GET && op != IFR_GETNEXT; }

// Without the routing socket's own checks: a writer needs the
// network-control privilege and the scope among those its socket may write.
bool default_ok(int scope, int op)
{
	struct if_req_ctx *c = cur_ctx;
	// With no request being served, even reads are refused.
	if (c == nullptr)
		return false;
	if (!writer(op))
		return true;
	if (c->cred == nullptr || priv_check_cred(c->cred, PRIV_NET_CONTROL, 0) != 0)
		return false;
	// The range test comes first because a shift by a negative count is undefined. Scope 2 tests 1
	// << 2 = 4, the chassis-local bit of the mask.
	return scope >= 0 && scope <= 2 && (c->scope_mask & (1u << scope)) != 0;
}

} // namespace

// The hook is not called without a context, so a registered op_ok can rely on a non-null one.
bool op_ok(int scope, int op) { return cur_ctx && if_req_hooks.op_ok(cur_ctx, scope, op) != 0; }

bool sync_op_ok(int scope, int op, void *obj, int type)
{
	return cur_ctx && if_req_hooks.sync_op_ok(cur_ctx, scope, op, obj, type) != 0;
}

bool filter_sync(void *obj, int type) { return cur_ctx && if_req_hooks.filter_sync(cur_ctx, obj, type) != 0; }

// Private is tested first, so a device with both flags counts as private. Units and families below
// follow the same order.
int ifd_scope(const struct ifd_t *ifd)
{
	if (ifd->ifd_kflags & IFD_KF_PRIVATE)
		return IF_SCOPE_PRIVATE;
	if (ifd->ifd_kflags & IFD_KF_CHASSIS_LOCAL)
		return IF_SCOPE_CHASSIS_LOCAL;
	return IF_SCOPE_PUBLIC;
}

int ifl_scope(const struct ifl_t *ifl)
{
	if (ifl->ifl_kflags & IFL_KF_PRIVATE)
		return IF_SCOPE_PRIVATE;
	if (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL)
		return IF_SCOPE_CHASSIS_LOCAL;
	return IF_SCOPE_PUBLIC;
}

int iff_scope(const struct iff_t *iff)
{
	if (iff->iff_kflags & IFF_KF_PRIVATE)
		return IF_SCOPE_PRIVATE;
	if (iff->iff_kflags & IFF_KF_CHASSIS_LOCAL)
		return IF_SCOPE_CHASSIS_LOCAL;
	return IF_SCOPE_PUBLIC;
}

// The array is cleared first, so without a matching item it reads as empty. n counts entries while
// the filler takes bytes: 6 entries are passed as 72.
void addi_fill(struct if_obj_entry *array, uint32_t n, const struct if_info_item *items,
    uint32_t nitems)
{
	memset(array, 0, n * sizeof(*array));
	for (uint32_t i = 0; items && i < nitems; i++)
		if ((items[i].type & 0xffffff) == IF_INFO_OBJ_INDEX)
			if_fill_obj_array_idl(array, n * IF_OBJ_ENTRY_SIZE, &items[i]);
}

// Only the pointer is kept, so the array must stay valid until addi_unhook. The type lets
// if_addi_nhindex ignore information that belongs to another kind of request.
void addi_hook(struct if_obj_entry *array, uint32_t n, uint32_t type)
{
	if (cur_ctx == nullptr)
		return;
	cur_ctx->addi = array;
	cur_ctx->addi_count = n;
	cur_ctx->addi_valid = 1;
	cur_ctx->addi_type = (uint8_t)type;
}


void addi_unhook()
{
	if (cur_ctx == nullptr)
		return;
	cur_ctx->addi = nullptr;
	cur_ctx->addi_count = 0;
	cur_ctx->addi_valid = 0;
	cur_ctx->addi_type = 0;
}

// Refused input leaves the array untouched. A zero generation is refused here because
// if_req_addi_gen would report it as IF_REPL_BAD.
bool addi_set_gen(struct if_obj_entry *array, uint32_t n, uint32_t type, uint32_t gen_id,
    uint32_t zero_id, uint32_t gen)
{
	if (gen == 0 || gen_id >= n || zero_id >= n)
		return false;
	array[gen_id] = { type, gen_id, gen };
	array[zero_id] = { type, zero_id, 0 };
	return true;
}

// The first match wins, and true tells only that the item is present. Its value is the first four
// bytes in host order, the first byte alone when the item is shorter, or 0 without data. With no
// match, *value is not written.
bool has_item(const struct if_info_item *items, uint32_t n, uint32_t type, uint32_t *value)
{
	for (uint32_t i = 0; items && i < n; i++) {
		if ((items[i].type & 0xffffff) != type)
			continue;
		if (value) {
			uint32_t v = 0;
			if (items[i].data && items[i].len >= 4)
				memcpy(&v, items[i].data, 4);
			else if (items[i].data && items[i].len >= 1)
				v = *static_cast<const uint8_t *>(items[i].data);
			*value = v;
		}
		return true;
	}
	return false;
}

// 0 lets the delete go on; any other result is the errno to refuse it with. fmt must take two
// strings and then two ints: function, object name, retry and error.
int unconsumed_veto(int kind, const char *name, uint32_t unit, uint8_t af, const char *fmt,
    const char *objname)
{
	void *e = if_req_hooks.unconsumed_find(kind, name, unit, af);
	if (e == nullptr)
		return 0;
	int retry = 0;
	int err = if_req_hooks.unconsumed_action(e, kind, name, unit, af, &retry);
	if (err && ifstate_unconsumed_obj_debug)
		log(LOG_INFO, fmt, __func__, objname, retry, err);
	return err;
}

// True needs the record handed over, the record marked pending-delete and the debug switch on.
// False therefore does not by itself mean that a step failed.
bool unconsumed_update(int kind, const char *name, uint32_t unit, uint8_t af, void *ifstate)
{
	if (if_req_hooks.unconsumed_update(kind, name, unit, af, ifstate) != 0)
		return false;
	if (if_req_hooks.ifstate_pending_del(ifstate) != 0)
		return false;
	return ifstate_unconsumed_obj_debug != 0;
}

int unconsumed_reset(int kind, const char *name, uint32_t unit, uint8_t af)
{
	return if_req_hooks.unconsumed_reset(kind, name, unit, af);
}

// The name need not be terminated within len, and len may count the terminator: 5 bytes holding
// "lt-0" and its NUL give 4. The result never exceeds IFD_NAMELEN.
uint32_t name_len(uint32_t len, const char *name)
{
	if (name == nullptr)
		return 0;
	uint32_t n = len < IFD_NAMELEN ? len : IFD_NAMELEN;
	return (uint32_t)strnlen(name, n);
}

void svc_drv_tell(struct ifl_t *ifl, int op)
{
	if (!if_req_svcs.svc_drv_present)
		return;
	// A platform that sets svc_drv_present must also fill svc_drv_ifl before the first call here,
	// since a missing driver stops the kernel.
	if (if_req_svcs.svc_drv_ifl == nullptr)
		panic("svcs_drv_apis != NULL");
	if_req_svcs.svc_drv_ifl(ifl, op);
}

} // namespace ifreq

void (*ifa_family_nhs)(const struct ifa_t *ifa, struct if_obj_entry *array, uint32_t n);

// Slots without a next hop, or whose next hop has index 0, are not written, so the caller must
// pass a zeroed array. The family hook runs last and can add to or replace these entries.
void ifa_get_iff_nhs(const struct ifa_t *ifa, struct if_obj_entry *array, uint32_t n)
{
	for (uint32_t slot = 0; slot < 4 && slot < n; slot++) {
		auto *nh = static_cast<const struct rnh_t *>(ifa->ifa_nh[slot]);
		if (nh != nullptr && nh->rnh_index != 0)
			array[slot] = { IF_OBJ_NH, slot, nh->rnh_index };
	}
	if (ifa_family_nhs != nullptr)
		ifa_family_nhs(ifa, array, n);
}

uint32_t ifa_addi_nhindex(int slot) { return if_addi_nhindex(IF_OBJ_IFA, slot); }

// The entry must name both the next-hop type and its own slot: for slot 6, {1, 6, 40} answers 40,
// while {1, 5, 40} answers 0.
uint32_t if_addi_nhindex(uint32_t obj_type, int slot)
{
	// Information of another kind of request names none of these slots.
	if (!ifreq::is_rep() || cur_ctx == nullptr || !cur_ctx->addi_valid || cur_ctx->addi == nullptr ||
	    cur_ctx->addi_type != obj_type || slot < 0 || (uint32_t)slot >= cur_ctx->addi_count)
		return 0;
	const struct if_obj_entry &e = cur_ctx->addi[slot];
	return e.type == IF_OBJ_NH && e.id == (uint32_t)slot ? e.value : 0;
}

namespace {

int default_op_ok(struct if_req_ctx *, int scope, int op) { return ifreq::default_ok(scope, op); }

// An existing object: the rights, then the requester's filters.
int default_sync_op_ok(struct if_req_ctx *, int scope, int op, void *obj, int type)
{
	// The filter is asked through the hook table, so a registered filter_sync also applies when
	// the default rights are in use. It is not asked once the rights have failed.
	return ifreq::default_ok(scope, op) && ifreq::filter_sync(obj, type);
}

} // namespace
