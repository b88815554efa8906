// FIB localisation bookkeeping (see fib_loc.h). Slots move between
// absent, deferred and ready in the normal or the FIB-local role as their
// engines report ready, as their fabric addresses arrive and as the
// configuration changes; a refused call leaves the state as it was.
#include "sys/net/route/fib_loc.h"
#include "sys/net/sysconf.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_FIB_LOC, "fib_loc", "FIB localisation");

struct fib_loc_remote *fib_loc_remote_list;
int (*fib_loc_update_all_remote)(void);

namespace {

constexpr uint32_t FEATURE_NO_FIB_LOC = 0x4;
constexpr uint32_t FE_ADDR_BITS = 64;

struct fib_loc_configuration_t config;
struct fib_loc_fpc_fe_addrs_full_t slot_addrs;
uint32_t slots_written;                // slots whose addresses were written
struct fib_loc_ready_list ready_local;
uint32_t ready_normal, deferred_normal, deferred_local;
struct fib_loc_tokens tokens;

bool on(const struct fib_loc_configuration_t &c) { return (c.options & FIB_LOC_OPT_ON) != 0; }
uint32_t bit(uint32_t slot) { return 1u << slot; }

// Product types whose slots carry four engines; the supported types are
// these and 7 and 8.
bool four_engine_product(uint32_t t)
{
	static const uint8_t types[] = { 21, 33, 48, 88, 89, 128, 137, 138, 166, 170 };
	for (uint8_t x : types)
		if (t == x)
			return true;
	return (t >= 120 && t <= 123) || (t >= 149 && t <= 152);
}

uint32_t addrs_per_slot(void) { return four_engine_product(qzv_product_type) ? FIB_LOC_FE_ADDRS : 2; }

bool slot_ok(const char *who, uint32_t slot)
{
	if (slot <= FIB_LOC_MAX_SLOT)
		return true;
	log(LOG_ERR, "%s: FPC slot (%u) exceeds supported bound (%u)\n", who, (unsigned)slot, (unsigned)FIB_LOC_MAX_SLOT);
	return false;
}

int send_remote_update(void)
{
	return fib_loc_update_all_remote != nullptr ? fib_loc_update_all_remote() : 0;
}

// Takes the slot's addresses out of the ready list; true when one was there.
bool remove_slot_addrs(uint32_t slot)
{
	bool any = false;
	const struct fib_loc_fpc_fe_addrs_t &s = slot_addrs.slots[slot];
	for (uint32_t i = 0; i < s.count && i < FIB_LOC_FE_ADDRS; i++) {
		int at = fib_loc_find_ready_fib_local(s.addrs[i]);
		if (at >= 0) {
			fib_loc_delete_ready_fib_local((uint32_t)at);
			any = true;
		}
	}
	return any;
}

void to_local(uint32_t slot)
{
	if (ready_normal & bit(slot)) {
		ready_normal &= ~bit(slot);
		fib_loc_add_ready_fib_local(slot);
	}
	if (deferred_normal & bit(slot)) {
		deferred_normal &= ~bit(slot);
		deferred_local |= bit(slot);
	}
}

void to_normal(uint32_t slot)
{
	if ((slots_written & bit(slot)) && remove_slot_addrs(slot))
		ready_normal |= bit(slot);
	if (deferred_local & bit(slot)) {
		deferred_local &= ~bit(slot);
		deferred_normal |= bit(slot);
	}
}

void release_tokens(const uint32_t *t, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		nhid_remove_idx(t[i]);
}

} // namespace

void fib_loc_config_init(void)
{
	memset(&config, 0, sizeof(config));
	memset(&slot_addrs, 0, sizeof(slot_addrs));
	memset(&ready_local, 0, sizeof(ready_local));
	memset(&tokens, 0, sizeof(tokens));
	slots_written = ready_normal = deferred_normal = deferred_local = 0;
	while (fib_loc_remote_list != nullptr)
		fib_loc_delete_fib_remote(fib_loc_remote_list);
}

bool fib_loc_is_supported(void)
{
	if (wpf != nullptr && wpf->props != nullptr && (wpf->props->feature_word & FEATURE_NO_FIB_LOC))
		return false;
	if (qzv_product_type != 7 && qzv_product_type != 8 && !four_engine_product(qzv_product_type))
		return false;
	return !rnh_is_replicated();
}

uint32_t fib_loc_get_options(void) { return config.options; }

bool fib_loc_slot_is_fib_remote(uint32_t slot)
{
	if (slot > FIB_LOC_MAX_SLOT) {
		log(LOG_ERR, "%s: Slot value (%u) exceeds maximum (%u)\n", __func__, (unsigned)slot, (unsigned)FIB_LOC_MAX_SLOT);
		return false;
	}
	return (config.remote_slots & bit(slot)) != 0;
}

bool fib_loc_slot_is_fib_local(uint32_t slot)
{
	if (slot > FIB_LOC_MAX_SLOT) {
		log(LOG_ERR, "%s: Slot value (%u) exceeds maximum (%u)\n", __func__, (unsigned)slot, (unsigned)FIB_LOC_MAX_SLOT);
		return false;
	}
	return (config.local_slots & bit(slot)) != 0;
}

int fib_loc_add_ready_normal(uint32_t slot)
{
	if (!slot_ok(__func__, slot))
		return EINVAL;
	if (slots_written & bit(slot)) {
		if (ready_normal & bit(slot)) {
			log(LOG_ERR, "%s: Slot %u is already present\n", __func__, (unsigned)slot);
			return EEXIST;
		}
		ready_normal |= bit(slot);
		return 0;
	}
	if (deferred_normal & bit(slot)) {
		log(LOG_ERR, "%s: Slot %u is already present in deferred list\n", __func__, (unsigned)slot);
		return EEXIST;
	}
	deferred_normal |= bit(slot);
	return 0;
}

int fib_loc_add_ready_fib_local(uint32_t slot)
{
	if (!slot_ok(__func__, slot))
		return EINVAL;
	if (!(slots_written & bit(slot))) {
		if (deferred_local & bit(slot)) {
			log(LOG_ERR, "%s: Slot %u is already present in deferred list\n", __func__, (unsigned)slot);
			return EEXIST;
		}
		deferred_local |= bit(slot);
		return ENOENT;
	}
	const struct fib_loc_fpc_fe_addrs_t &s = slot_addrs.slots[slot];
	int result = 0;
	bool appended = false;
	for (uint32_t i = 0; i < s.count && i < FIB_LOC_FE_ADDRS; i++) {
		uint16_t a = s.addrs[i];
		if (fib_loc_find_ready_fib_local(a) >= 0) {
			log(LOG_ERR, "%s: Slot %u resulted in duplicate FE address %u\n", __func__, (unsigned)slot, (unsigned)a);
			result = EEXIST;
			continue;
		}
		if (ready_local.count >= FIB_LOC_MAX_LOCAL) {
			log(LOG_WARNING, "%s: Attempting to exceed FIB-local PFE limit (%d)\n", __func__, (int)FIB_LOC_MAX_LOCAL);
			result = EINVAL;
			break;
		}
		ready_local.addrs[ready_local.count++] = a;
		appended = true;
	}
	if (appended) {
		int error = send_remote_update();
		if (error != 0 && result == 0)
			result = error;
	}
	return result;
}

void fib_loc_delete_ready_fib_local(uint32_t position)
{
	if (position >= ready_local.count) {
		log(LOG_ERR, "%s: bad index (%u)\n", __func__, (unsigned)position);
		return;
	}
	for (uint32_t i = position; i + 1 < ready_local.count; i++)
		ready_local.addrs[i] = ready_local.addrs[i + 1];
	ready_local.count--;
	if (on(config))
		send_remote_update();
}

void fib_loc_process_deleted_pfe(uint16_t pfe_index, uint16_t peer_type, uint32_t slot)
{
	if (slot <= FIB_LOC_MAX_SLOT && (ready_normal & bit(slot))) {
		ready_normal &= ~bit(slot);
		return;
	}
	bool any = slot <= FIB_LOC_MAX_SLOT && (slots_written & bit(slot)) && remove_slot_addrs(slot);
	if (!any)
		if (struct fib_loc_remote *e = fib_loc_find_fib_remote(fib_loc_remote_list, pfe_index, peer_type))
			fib_loc_delete_fib_remote(e);
	// A gone engine is no longer waiting for its addresses either.
	if (slot <= FIB_LOC_MAX_SLOT) {
		deferred_normal &= ~bit(slot);
		deferred_local &= ~bit(slot);
	}
}

int fib_loc_add_fib_remote(uint16_t pfe_index, uint16_t peer_type)
{
	if (fib_loc_find_fib_remote(fib_loc_remote_list, pfe_index, peer_type) != nullptr) {
		log(LOG_ERR, "%s: Duplicate add for index %u\n", __func__, (unsigned)pfe_index);
		return EEXIST;
	}
	auto *e = static_cast<struct fib_loc_remote *>(malloc(sizeof(struct fib_loc_remote), M_FIB_LOC, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		log(LOG_ERR, "%s: Error allocating memory\n", __func__);
		return ENOMEM;
	}
	e->pfe_index = pfe_index;
	e->peer_type = peer_type;
	e->next = fib_loc_remote_list;
	if (e->next != nullptr)
		e->next->prev = e;
	fib_loc_remote_list = e;
	return 0;
}

void fib_loc_delete_fib_remote(struct fib_loc_remote *e)
{
	if (e == nullptr)
		return;
	if (e->prev != nullptr)
		e->prev->next = e->next;
	else
		fib_loc_remote_list = e->next;
	if (e->next != nullptr)
		e->next->prev = e->prev;
	free(e, M_FIB_LOC);
}

struct fib_loc_remote *fib_loc_find_fib_remote(struct fib_loc_remote *head, uint16_t pfe_index, uint16_t peer_type)
{
	for (struct fib_loc_remote *e = head; e != nullptr; e = e->next)
		if (e->pfe_index == pfe_index && e->peer_type == peer_type)
			return e;
	return nullptr;
}

int fib_loc_find_ready_fib_local(uint16_t addr)
{
	for (uint32_t i = 0; i < ready_local.count; i++)
		if (ready_local.addrs[i] == addr)
			return (int)i;
	return -1;
}

const struct fib_loc_ready_list *fib_loc_get_ready_local_pfe(void) { return &ready_local; }
uint8_t fib_loc_get_ready_local_pfe_count(void) { return ready_local.count; }

int fib_loc_reserve_tokens(const uint32_t *given)
{
	if (given != nullptr) {
		if (!rnh_is_replicated()) {
			log(LOG_ERR, "%s: Attempting to replicate nexthops but RE is not replicated\n", __func__);
			return EINVAL;
		}
		if (tokens.valid) {
			release_tokens(tokens.tokens, FIB_LOC_TOKENS);
			tokens.valid = 0;
		}
	} else if (!rnh_is_global_master()) {
		log(LOG_ERR, "%s: Attempting to allocate new nexthops but RE is not master\n", __func__);
		return EINVAL;
	}
	uint32_t taken[FIB_LOC_TOKENS];
	for (uint32_t i = 0; i < FIB_LOC_TOKENS; i++) {
		uint32_t index = given != nullptr ? given[i] : 0;
		int error;
		if (given != nullptr && index == 0) {
			log(LOG_ERR, "%s: Encountered a token value of 0\n", __func__);
			error = EINVAL;
		} else {
			// A token serves no next hop: its slot holds the invalid marker.
			error = index != 0 ? (nhid_lookup_idx_exact(index) != 0 ? EEXIST : nhid_insert_idx(&tokens, index))
					   : nhid_alloc_idx(&tokens, &index, NHID_RANGE_REGULAR);
			if (error != 0)
				log(LOG_ERR, "%s: Unable to allocate fabric tokens\n", __func__);
		}
		if (error != 0) {
			release_tokens(taken, i);
			return error;
		}
		nhid_invalidate_idx(NHID_INV_FIB_LOC, index);
		taken[i] = index;
	}
	memcpy(tokens.tokens, taken, sizeof(taken));
	tokens.valid = 1;
	sysconf_mark(SYSCONF_FIB_TOKENS);
	return 0;
}

const struct fib_loc_tokens *fib_loc_get_res_tokens(void)
{
	if (!tokens.valid && fib_loc_reserve_tokens(nullptr) != 0)
		return nullptr;
	return &tokens;
}

void fib_loc_remove_tokens(void)
{
	if (rnh_is_global_master()) {
		log(LOG_ERR, "%s: called while RE is master\n", __func__);
		return;
	}
	if (tokens.valid)
		release_tokens(tokens.tokens, FIB_LOC_TOKENS);
	tokens.valid = 0;
}

int fib_loc_sysconf_tokens_get(struct fib_loc_sysconf *rec)
{
	memset(rec, 0, sizeof(*rec));
	if (tokens.valid) {
		rec->count = FIB_LOC_TOKENS;
		memcpy(rec->tokens, tokens.tokens, sizeof(rec->tokens));
	}
	return 0;
}

int fib_loc_sysconf_tokens_set(const struct fib_loc_sysconf *rec)
{
	if (rec->count == 0)
		return 0;
	if (rec->count != FIB_LOC_TOKENS) {
		log(LOG_ERR, "%s: unexpected number of tokens (%u)\n", __func__, (unsigned)rec->count);
		return EINVAL;
	}
	if (tokens.valid && memcmp(rec->tokens, tokens.tokens, sizeof(rec->tokens)) == 0)
		return 0;
	return fib_loc_reserve_tokens(rec->tokens);
}

void fib_loc_handle_commit_change(const struct fib_loc_configuration_t *old_cfg,
    const struct fib_loc_configuration_t *new_cfg)
{
	bool was = on(*old_cfg), is = on(*new_cfg);
	if (!was && !is)
		return;
	for (uint32_t slot = 0; slot < FIB_LOC_SLOTS; slot++) {
		if (!is) {
			to_normal(slot);
		} else if (new_cfg->local_slots & bit(slot)) {
			to_local(slot);
		} else if (was && !(new_cfg->remote_slots & bit(slot))) {
			to_normal(slot);
		}
	}
}

int fib_loc_engine_ready(uint32_t slot)
{
	if (!on(config) || slot > FIB_LOC_MAX_SLOT ||
	    ((config.local_slots | config.remote_slots) & bit(slot)) == 0)
		return fib_loc_add_ready_normal(slot);
	if (config.local_slots & bit(slot))
		return fib_loc_add_ready_fib_local(slot);
	return 0;   // FIB-remote engines are taken when they connect
}

void fib_loc_runtime_state(struct fib_loc_runtime_state_t *out)
{
	memset(out, 0, sizeof(*out));
	if (!rnh_is_global_master()) {
		out->not_master = 1;
		return;
	}
	for (uint32_t i = 0; i < ready_local.count; i++)
		if (ready_local.addrs[i] < FE_ADDR_BITS)
			out->local_addrs[ready_local.addrs[i] / 32] |= 1u << (ready_local.addrs[i] % 32);
	for (const struct fib_loc_remote *e = fib_loc_remote_list; e != nullptr; e = e->next)
		if (e->pfe_index < 32)
			out->remote_pfes |= 1u << e->pfe_index;
	out->ready_normal = ready_normal;
}

int fib_loc_set_fpc_fe_addrs(const struct fib_loc_fpc_fe_addrs_t *in)
{
	if (!slot_ok(__func__, in->slot))
		return EINVAL;
	uint32_t limit = addrs_per_slot();
	if (in->count > limit) {
		log(LOG_ERR, "%s: FPC address count (%u) exceeds supported bound (%u)\n", __func__, (unsigned)in->count,
		    (unsigned)limit);
		return EINVAL;
	}
	struct fib_loc_fpc_fe_addrs_t &s = slot_addrs.slots[in->slot];
	memset(&s, 0, sizeof(s));
	s.slot = in->slot;
	s.count = in->count;
	memcpy(s.addrs, in->addrs, limit * sizeof(s.addrs[0]));
	slots_written |= bit(in->slot);
	if (deferred_normal & bit(in->slot)) {
		deferred_normal &= ~bit(in->slot);
		fib_loc_add_ready_normal(in->slot);
	}
	if (deferred_local & bit(in->slot)) {
		deferred_local &= ~bit(in->slot);
		fib_loc_add_ready_fib_local(in->slot);
	}
	return 0;
}

void fib_loc_set_config(const struct fib_loc_configuration_t *cfg)
{
	struct fib_loc_configuration_t old = config;
	config = *cfg;
	fib_loc_handle_commit_change(&old, &config);
}

namespace {

// The sysctl images: a read needs room for the whole image, a write gives
// exactly one.
bool short_read(const struct sysctl_req *req, size_t size) { return req->oldptr != nullptr && req->oldlen < size; }

int sysctl_fib_loc_pfe_state(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	if (short_read(req, sizeof(struct fib_loc_runtime_state_t)))
		return EINVAL;
	struct fib_loc_runtime_state_t st;
	fib_loc_runtime_state(&st);
	return SYSCTL_OUT(req, &st, sizeof(st));
}

int sysctl_fib_loc_fpc_fe_addrs_all(SYSCTL_HANDLER_ARGS)
{
	if (short_read(req, sizeof(slot_addrs)))
		return EINVAL;
	return SYSCTL_OUT(req, &slot_addrs, sizeof(slot_addrs));
}

int sysctl_fib_loc_fpc_fe_addrs(SYSCTL_HANDLER_ARGS)
{
	// Write-only: a read gets nothing.
	if (req->newptr == nullptr)
		return 0;
	if (req->newlen != sizeof(struct fib_loc_fpc_fe_addrs_t))
		return EINVAL;
	struct fib_loc_fpc_fe_addrs_t in;
	int error = SYSCTL_IN(req, &in, sizeof(in));
	return error != 0 ? error : fib_loc_set_fpc_fe_addrs(&in);
}

int sysctl_fib_loc_config(SYSCTL_HANDLER_ARGS)
{
	if (short_read(req, sizeof(config)))
		return EINVAL;
	if (req->newptr != nullptr && req->newlen != sizeof(config))
		return EINVAL;
	int error = SYSCTL_OUT(req, &config, sizeof(config));
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct fib_loc_configuration_t in;
	if ((error = SYSCTL_IN(req, &in, sizeof(in))) != 0)
		return error;
	fib_loc_set_config(&in);
	return 0;
}

void fib_loc_sysinit(void *) { fib_loc_config_init(); }

} // namespace

// Writable only for its handler to refuse writes with EINVAL.
SYSCTL_PROC(_net, OID_AUTO, fib_loc_pfe_state, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_fib_loc_pfe_state,
    "S,fib_loc_runtime_state_t", "FIB Localization PFE state");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_fpc_fe_addrs_all, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_fib_loc_fpc_fe_addrs_all, "S,fib_loc_fpc_fe_addrs_full_t", "All FIB localization FPC FE addresses");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_fpc_fe_addrs, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
    sysctl_fib_loc_fpc_fe_addrs, "S,fib_loc_fpc_fe_addrs_t", "FIB localization FPC FE addresses");
SYSCTL_PROC(_net, OID_AUTO, fib_loc_config, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, sysctl_fib_loc_config,
    "S,fib_loc_configuration_t", "FIB localization configuration");
SYSINIT(fib_loc, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, fib_loc_sysinit, nullptr);
