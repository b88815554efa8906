// Request information of route and route-table requests: the master's
// indexes that a request carries in its object arrays, kept in the
// control block of the request being served while the request runs.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

struct rnh_rtcb *rt_addi_attach(const struct rnh_envelope *env, uint32_t nentries, uint8_t type)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr)
		return nullptr;
	if (nentries > RTCB_ADDI_ENTRIES)
		nentries = RTCB_ADDI_ENTRIES;
	memset(cb->rtcb_addi_store, 0, nentries * sizeof(struct rtcb_addi_entry));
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
			cb->rtcb_addi_store[e->id] = *e;
		}
	}
	cb->rtcb_addi = cb->rtcb_addi_store;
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
	cb->rtcb_addi[id] = { RTCB_TYPE_ROUTE, id, value };
}
