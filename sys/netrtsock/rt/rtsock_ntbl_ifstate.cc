// Ifstate type 8: the records of name-table entries. A deleted entry's
// identity (its id and name) stays on the record until every client has
// consumed the delete; only then does the id return to its allocator.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ntbl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/kernel.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The info (host order): this head, then the name with its zero.
struct __attribute__((packed)) rts_ntbl_info_head {
	uint16_t kind;
	uint16_t id;
};
static_assert(sizeof(struct rts_ntbl_info_head) == 4);

struct rts_ntbl_del_ident {
	uint16_t id;
	char name[NTBL_NAME_MAX + 1];
};
struct rts_ntbl_ifstate {
	struct rts_ifstate ifs;
	uint8_t kind;
	union rts_client_mask ackmask;
	struct rts_ntbl_del_ident *del;
};

struct rts_ntbl_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_ntbl_ifstate *>(ifs); }

struct ntbl_entry *entry_of(struct rts_ifstate **field)
{
	return field ? __containerof(field, struct ntbl_entry, ntbl_ifstate) : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

} // namespace

// The delete: the identity kept on the record, no data; its record-size
// word stays 0.
int rts_ntbldelmput(struct rts_ifstate_ident *ident, struct mbuf **list)
{
	struct rts_ntbl_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	if (r->del == nullptr)
		return EINVAL;
	struct mbuf *chain = nullptr;
	int error = rts_ntblmput(RTM_DELETE, 0, r->kind, r->del->id, r->del->name, 0, nullptr, 0, &chain);
	if (error != 0)
		return error;
	static_cast<ntbl_msg_rec *>(rts_idl_head(chain)->msg.member.get())->hdr.recsize = 0;
	rts_rnh_msg_push(list, chain);
	return 0;
}

uint32_t rts_ntblmlen(uint32_t namelen, uint32_t datalen)
{
	return RTS_NTBL_RECSIZE + 4 * ((datalen + 3) / 4 + namelen / 4 + 1);
}

uint32_t rts_ntbldelmlen(uint32_t namelen) { return (namelen & ~3u) + 68; }

// A record as the name-table message; a delete carries the identity kept
// on the record.
int rts_ntblasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	struct rts_ifstate *ifs = __containerof(ident, struct rts_ifstate, rts_ifs_ident);
	struct rts_ntbl_ifstate *r = rec_of(ifs);
	struct mbuf *chain = nullptr;
	int error;
	if (op == RTM_DELETE) {
		error = rts_ntbldelmput(ident, &chain);
	} else {
		struct ntbl_entry *e = entry_of(ifs->rts_ifs_ptr);
		if (e == nullptr)
			return EINVAL;
		error = rts_ntblmput(op, 0, r->kind, e->id, e->name, e->datalen, e->data, e->ntble_flags, &chain);
	}
	if (error != 0)
		return error;
	return rts_inputifstate_idl(chain, ifs, rtcb);
}

void rts_ntbl_ifstate_free(struct rts_ifstate *ifs)
{
	struct rts_ntbl_ifstate *r = rec_of(ifs);
	if (r->del != nullptr) {
		ntbl_bucket_index_return(r->kind, r->del->id, r->del->name);
		free(r->del, M_IFSTATE);
	}
	ifs_mask_release(IFS_TYPE_NTBL, &r->ackmask);
	free(r, M_IFSTATE);
}

int rts_ntbl_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	struct rts_ntbl_ifstate *r = rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident));
	struct ntbl_entry *e = entry_of(field);
	const char *name = e ? e->name : r->del ? r->del->name : "";
	uint16_t id = e ? e->id : r->del ? r->del->id : 0;
	size_t n = strlen(name) + 1;
	if (buffer != nullptr) {
		auto *h = static_cast<struct rts_ntbl_info_head *>(buffer);
		h->kind = r->kind;
		h->id = id;
		memcpy(h + 1, name, n);
	}
	return (int)(sizeof(struct rts_ntbl_info_head) + n);
}

void *rts_ntbl_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which == IFS_HANDLE_ACKMASK && ifs->rts_ifs_ident.ifs_type != IFS_TYPE_NTBL)
		panic("%s: Unknown ntbl ifs type %d\n", "rts_ntbl_get_client_ack_mask", ifs->rts_ifs_ident.ifs_type);
	return rts_ifstate_part({nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr}, ifs, which);
}

void rts_ntbl_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	struct rts_ntbl_ifstate *r = rec_of(ifs);
	struct ntbl_entry *e = entry_of(ifs->rts_ifs_ptr);
	const char *name = e ? e->name : r->del ? r->del->name : "";
	int id = e ? e->id : r->del ? r->del->id : 0;
	snprintf(buf, (size_t)len, "%s  NTBL: tableid %d idx %d name %s\n", tag, r->kind, id, name);
}

const struct rts_ifstate_methods rts_ntbl_methods = { rts_ntblasyncmsg, nullptr, nullptr, rts_ntbl_ifstate_free,
	rts_ntbl_ifstate_info, nullptr, rts_ntbl_get_handle, rts_ntbl_log, nullptr };


void rts_ntbl_ifstate_attach(uint8_t kind, struct ntbl_entry *entry)
{
	if (rts_ifstate_type_methods(IFS_TYPE_NTBL) == nullptr)
		return;
	auto *r = static_cast<rts_ntbl_ifstate *>(malloc(sizeof(rts_ntbl_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_NTBL, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ntbl_ifstate_attach");
		return;
	}
	r->kind = kind;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_NTBL, &entry->ntbl_ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_NTBL, &r->ackmask);
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_ntbl_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_ntbl_ifstate_change(struct ntbl_entry *entry)
{
	if (entry->ntbl_ifstate == nullptr)
		return;
	stamp_sender(&entry->ntbl_ifstate->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(entry->ntbl_ifstate, &ident, 0);
}

void rts_ntbl_ifstate_detach(struct ntbl_entry *entry)
{
	struct rts_ifstate *ifs = entry->ntbl_ifstate;
	if (ifs == nullptr) {
		// Nothing holds the id: it is free again now.
		ntbl_bucket_index_return(entry->kind, entry->id, entry->name);
		return;
	}
	struct rts_ntbl_ifstate *r = rec_of(ifs);
	auto *d = static_cast<rts_ntbl_del_ident *>(malloc(sizeof(rts_ntbl_del_ident), M_IFSTATE, M_WAITOK | M_ZERO));
	d->id = entry->id;
	strlcpy(d->name, entry->name, sizeof(d->name));
	r->del = d;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
}

void rts_ntbl_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_NTBL, &rts_ntbl_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_ntbl_ifstate", 80);
}
SYSINIT(rts_ntbl_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_ntbl_ifstate_init, nullptr);
