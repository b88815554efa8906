// Request information of route and route-table requests: the master's
// indexes that a request carries in its object arrays, kept in the
// control block of the request being served while the request runs.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

// What a request that carries no information reads: most route requests
// carry none, and clearing the whole store for each was a 1.7 KB write a
// route. Read-only, so that nothing can write into it unseen: the one
// writer of a route request's information, rt_addi_record, takes the store
// first.
static const struct rtcb_addi_entry rt_addi_none[RTCB_ADDI_ENTRIES] = {};

static bool addi_is_none(const struct rnh_rtcb *cb) { return cb->rtcb_addi == rt_addi_none; }

// The store, cleared, for a request that has something to keep.
static struct rtcb_addi_entry *addi_store(struct rnh_rtcb *cb, uint32_t nentries)
{
	memset(cb->rtcb_addi_store, 0, nentries * sizeof(struct rtcb_addi_entry));
	cb->rtcb_addi = cb->rtcb_addi_store;
	return cb->rtcb_addi_store;
}

struct rnh_rtcb *rt_addi_attach(const struct rnh_envelope *env, uint32_t nentries, uint8_t type)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr)
		return nullptr;
	if (nentries > RTCB_ADDI_ENTRIES)
		nentries = RTCB_ADDI_ENTRIES;
	cb->rtcb_addi = const_cast<struct rtcb_addi_entry *>(rt_addi_none);
	for (uint32_t i = 0; env && i < env->nitems; i++) {
		const struct rnh_env_item *it = &env->items[i];
		if (it->id != ENV_ITEM_OBJ_ARRAY || it->entries == nullptr)
			continue;
		for (uint32_t j = 0; j < it->count; j++) {
			const struct rtcb_addi_entry *e = &it->entries[j];
			if (e->type == 0 && e->id == 0 && e->value == 0)
				continue;
			// an id past the array ends this object's list
			if (e->id >= nentries)
				break;
			struct rtcb_addi_entry *store = addi_is_none(cb) ? addi_store(cb, nentries) : cb->rtcb_addi;
			store[e->id] = *e;
		}
	}
	cb->rtcb_addi_present = 1;
	cb->rtcb_type = type;
	return cb;
}

void rt_addi_detach(struct rnh_rtcb *cb)
{
	if (cb) {
		cb->rtcb_addi = nullptr;
		cb->rtcb_addi_present = 0;
	}
}

void rt_addi_record(uint32_t id, uint32_t value)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr || !cb->rtcb_addi_present || cb->rtcb_addi == nullptr ||
	    cb->rtcb_type != RTCB_TYPE_ROUTE || id >= RTCB_ADDI_ENTRIES)
		return;
	struct rtcb_addi_entry *store = addi_is_none(cb) ? addi_store(cb, RTCB_ADDI_ENTRIES) : cb->rtcb_addi;
	store[id] = { RTCB_TYPE_ROUTE, id, value };
}
