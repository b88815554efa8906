// Ifstate type 20: the shared class-of-service data of routes. Daemons are
// never sent these records; the forwarding engines and the backup routing
// engine read them through their update vectors. A deleted record keeps its
// index on the ifstate record, and the index returns to the table only when
// the last client has consumed the delete.
#include "sys/netrtsock/rt/rtsock_rtcos_ifstate.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/route/rt_cos.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

// Pairs each rt_cos_data with an ifstate record so that the index can outlive the data. Attach
// allocates the record and links it through rcd_ifstate, detach saves the index in the record and
// starts the delete, and the free method gives the index back to rt_cos_data_iftable. rts_ifs_ptr
// tells the states apart: while it is set the index is read from the data, once null from the
// record. ifs must stay the first member, because rec_of casts one pointer to the other.
struct rts_rtcos_ifstate {
	struct rts_ifstate ifs;
	uint16_t index;                    // written at detach
	union rts_client_mask ackmask;
};

// The trace record: the index, then reserved bytes.
struct __attribute__((packed)) rts_rtcos_info {
	uint16_t index;
	uint8_t reserved[10];
};
static_assert(sizeof(struct rts_rtcos_info) == 12);

struct rts_rtcos_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_rtcos_ifstate *>(ifs); }

// The pointer is the address of the rcd_ifstate field inside the data, so stepping back by that
// field's offset gives the data itself; null means the link is gone.
struct rt_cos_data *data_of(struct rts_ifstate **field)
{
	return field ? __containerof(field, struct rt_cos_data, rcd_ifstate) : nullptr;
}

uint16_t index_of(struct rts_ifstate *ifs)
{
	struct rt_cos_data *d = data_of(ifs->rts_ifs_ptr);
	return d ? d->rcd_index : rec_of(ifs)->index;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

// A record still linked to its data leaves the table alone, since the index is then still the
// data's. The removal reads r->index and so has to come before the record is freed.
void rtcos_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_rtcos_ifstate *r = rec_of(ifs);
	// Invalidated at the delete; free for reuse from now on.
	if (ifs->rts_ifs_ptr == nullptr)
		ift_remove(rt_cos_data_iftable, r->index);
	ifs_mask_release(IFS_TYPE_RT_COS, &r->ackmask);
	free(r, M_IFSTATE);
}

// A null buffer only asks for the size, 12 bytes. Otherwise the ident must be the one embedded in
// a record, as the saved index is reached through it once the data is gone.
int rtcos_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer != nullptr) {
		struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
		auto *i = static_cast<struct rts_rtcos_info *>(buffer);
		memset(i, 0, sizeof(*i));
		struct rt_cos_data *d = data_of(field);
		i->index = d ? d->rcd_index : rec_of(ifs)->index;
	}
	return (int)sizeof(struct rts_rtcos_info);
}

void *rtcos_get_handle(struct rts_ifstate *ifs, int which)
{
	return rts_ifstate_part({nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr}, ifs, which);
}

void rtcos_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	snprintf(buf, (size_t)len, "%s  RTCOS: index %d \n", tag, (int)index_of(ifs));
}

const struct rts_ifstate_methods rts_rtcos_methods = { nullptr, nullptr, nullptr, rtcos_ifstate_free,
	rtcos_ifstate_info, nullptr, rtcos_get_handle, rtcos_log, nullptr };

} // namespace

// Failure is not reported to the caller; it shows only at detach, which returns false when
// rcd_ifstate is null.
void rts_rtcos_ifstate_attach(struct rt_cos_data *d)
{
	if (rts_ifstate_type_methods(IFS_TYPE_RT_COS) == nullptr)
		return;
	auto *r = static_cast<rts_rtcos_ifstate *>(malloc(sizeof(rts_rtcos_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_RT_COS, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_RT_COS, &d->rcd_ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_RT_COS, &r->ackmask);
		free(r, M_IFSTATE);
		return;
	}
	stamp_sender(ident);
}

bool rts_rtcos_ifstate_detach(struct rt_cos_data *d)
{
	struct rts_ifstate *ifs = d->rcd_ifstate;
	if (ifs == nullptr)
		return false;
	// Has to precede the delete: once the link is cut, this copy is the only index left to
	// index_of and to the free method.
	rec_of(ifs)->index = d->rcd_index;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	return true;
}

struct rt_cos_data *rts_rtcos_ifstate_data(const struct rts_ifstate *ifs)
{
	return data_of(ifs->rts_ifs_ptr);
}

uint16_t rts_rtcos_ifstate_index(struct rts_ifstate *ifs)
{
	return index_of(ifs);
}

void rts_rtcos_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_RT_COS, &rts_rtcos_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_rtcos_ifstate", 130);
	// Set only after the type is registered, so attach is not reached through the hooks before its
	// methods exist.
	rt_cos_ifstate_hooks.attach = rts_rtcos_ifstate_attach;
	rt_cos_ifstate_hooks.detach = rts_rtcos_ifstate_detach;
}
SYSINIT(rts_rtcos_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_rtcos_ifstate_init, nullptr);
