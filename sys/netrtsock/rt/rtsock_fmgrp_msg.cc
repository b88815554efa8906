// Fabric-multicast-group requests on the routing socket (type 93), the
// message that answers them, and ifstate type 49 (see rtsock_fmgrp.h).
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/fmgrp.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(fmgrp_msg_rec) == RTS_FMGRP_RECSIZE && offsetof(fmgrp_msg_rec, fm_devices) == 52);

namespace {

struct rts_fmgrp_ifstate {
	struct rts_ifstate ifs;
	union rts_client_mask ackmask;
	uint16_t del_index;                // the group's, once it is gone
	bool deleted;
};

rts_fmgrp_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_fmgrp_ifstate *>(ifs); }

struct fab_mc_grp *group_of(struct rts_ifstate **field)
{
	return field ? reinterpret_cast<struct fab_mc_grp *>(
			   reinterpret_cast<char *>(field) - offsetof(struct fab_mc_grp, fmg_ifstate))
		     : nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

void rts_fmgrp_ifstate_free(struct rts_ifstate *ifs)
{
	rts_fmgrp_ifstate *r = rec_of(ifs);
	// Only now may the device code hand the group's index out again.
	if (hw_token_procs != nullptr && hw_token_procs->fmgrp_ifstate_free != nullptr)
		hw_token_procs->fmgrp_ifstate_free(r->del_index, nullptr);
	ifs_mask_release(IFS_TYPE_FMGRP, &r->ackmask);
	free(r, M_IFSTATE);
}

constexpr uint32_t FMGRP_INFO_LEN = 2;

int rts_fmgrp_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return FMGRP_INFO_LEN;
	const struct fab_mc_grp *g = group_of(field);
	uint16_t index = g ? g->fmg_index : rec_of(__containerof(ident, struct rts_ifstate, rts_ifs_ident))->del_index;
	memcpy(buffer, &index, 2);
	return FMGRP_INFO_LEN;
}

void *rts_fmgrp_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return rts_ifstate_part({ nullptr, nullptr, &rec_of(ifs)->ackmask, nullptr }, ifs, which);
}

void rts_fmgrp_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	const struct fab_mc_grp *g = group_of(ifs->rts_ifs_ptr);
	if (g != nullptr)
		snprintf(buf, (size_t)len, "%s: Fabric Multicast Group index %d flags %u number of devices %d\n", tag,
		    g->fmg_index, g->fmg_flags, g->fmg_list_len / 2);
	else
		snprintf(buf, (size_t)len, "%s: Fabric Multicast Group index %d\n", tag, rec_of(ifs)->del_index);
}

struct rts_ifstate *rts_fmgrp_get_parent(struct rts_ifstate_client *, struct rts_ifstate **) { return nullptr; }

// No message for the stream's readers: the slot stays empty.
rts_listener<rts_fmgrp_listener_fn> fmgrp_listeners[RTS_MAX_LISTENERS];
int rts_fmgrplistener_cnt;

const struct rts_ifstate_methods rts_fmgrp_methods = { nullptr, rts_fmgrp_get_parent, nullptr, rts_fmgrp_ifstate_free,
	rts_fmgrp_ifstate_info, nullptr, rts_fmgrp_get_handle, rts_fmgrp_log, nullptr };

} // namespace

uint32_t rts_fmgrpmlen(const struct fab_mc_grp *g) { return RTS_FMGRP_RECSIZE + g->fmg_list_len; }

int rts_fmgrpmput(int op, uint32_t seq, const struct fab_mc_grp *g, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<fmgrp_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_FMGRP, RTS_FMGRP_VERSION, RTS_FMGRP_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->fm_hdr.sender = 0;
	m->fm_hdr.msglen = rts_fmgrpmlen(g);
	m->fm_index = g->fmg_index;
	m->fm_flags = g->fmg_flags;
	m->fm_refcnt = g->fmg_refcnt;
	const uint32_t n = g->fmg_list_len / 2;
	if (n != 0 && g->fmg_list != nullptr) {
		auto *p = static_cast<uint16_t *>(rts_idl_alloc((2 * n + 3) & ~3u, &chain));
		if (p == nullptr || !m->fm_devices.ptr.set(p)) {
			m_freem(chain);
			return ENOBUFS;
		}
		memcpy(p, g->fmg_list, 2 * n);
		m->fm_devices.count = n;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_fmgrpdelmput(uint16_t index, struct mbuf **list)
{
	struct mbuf *chain = nullptr;
	auto *m = static_cast<fmgrp_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_FMGRP, RTS_FMGRP_VERSION, RTS_FMGRP_RECSIZE, RTM_DELETE, 0));
	if (m == nullptr)
		return ENOBUFS;
	m->fm_hdr.sender = 0;
	m->fm_hdr.msglen = rts_fmgrpdelmlen();
	m->fm_index = index;
	rts_rnh_msg_push(list, chain);
	return 0;
}

const struct fab_mc_grp *rts_fmgrp_of(const struct rts_ifstate *ifs)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_FMGRP ||
	    reinterpret_cast<const rts_fmgrp_ifstate *>(ifs)->deleted)
		return nullptr;
	return group_of(ifs->rts_ifs_ptr);
}

bool rts_fmgrp_deleted_index(const struct rts_ifstate *ifs, uint16_t *index)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_FMGRP)
		return false;
	const rts_fmgrp_ifstate *r = reinterpret_cast<const rts_fmgrp_ifstate *>(ifs);
	*index = r->del_index;
	return r->deleted;
}

int rts_fmgrpmproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<fmgrp_msg_rec *>(member);
	const int op = m->fm_hdr.op;
	struct fab_mc_grp *g = nullptr;
	int error;
	switch (op) {
	case RTM_ADD:
	case RTM_CHANGE:
	case RTM_DELETE: {
		// the master makes its groups itself
		if (!if_platform()->is_rep)
			return EOPNOTSUPP;
		if (m->fm_devices.count != 0 && m->fm_devices.ptr.get() == nullptr)
			return EINVAL;
		struct fab_mc_grp_req req = { m->fm_index, m->fm_flags, m->fm_devices.ptr.get(), m->fm_devices.count };
		if (op == RTM_ADD)
			return fab_mc_grp_mproc_add_req(&req, &g);
		if (op == RTM_CHANGE)
			return fab_mc_grp_mproc_change_req(&req, &g);
		return fab_mc_grp_mproc_delete_req(&req);
	}
	case RTM_GET:
		error = fab_mc_grp_get_req(m->fm_index, &g);
		break;
	case RTM_GETNEXT:
		error = fab_mc_grp_getnext_req(m->fm_index, &g);
		break;
	default:
		return EOPNOTSUPP;
	}
	if (error != 0)
		return error;
	return rts_fmgrpmput(op, m->fm_hdr.seq, g, replies);
}

int rts_fmgrpregister(int unregister, rts_fmgrp_listener_fn *cb, void *arg)
{
	return rts_listener_register(fmgrp_listeners, &rts_fmgrplistener_cnt, unregister, cb, arg);
}

void rts_fmgrpreport(int op, struct fab_mc_grp *g)
{
	for (int i = 0; i < rts_fmgrplistener_cnt; i++)
		fmgrp_listeners[i].cb(fmgrp_listeners[i].arg, op, g);
}

// Object type 48: the groups' own filter slot.
constexpr uint32_t FMGRP_FILTER_OBJ = 48;

void rts_fmgrpreporter_fnt(void *arg, int op, struct fab_mc_grp *g)
{
	rts_topic_report(arg, RTS_TYPE_FMGRP, FMGRP_FILTER_OBJ, op, g, rts_fmgrpmput, nullptr);
}

int rts_fmgrp_ifstate_attach(struct fab_mc_grp *g)
{
	if (rts_ifstate_type_methods(IFS_TYPE_FMGRP) == nullptr)
		return 0;
	auto *r = static_cast<rts_fmgrp_ifstate *>(malloc(sizeof(rts_fmgrp_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	if (ifs_mask_init(IFS_TYPE_FMGRP, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_fmgrp_ifstate_attach");
		return ENOBUFS;
	}
	struct rts_ifstate_ident *ident = nullptr;
	auto **field = reinterpret_cast<struct rts_ifstate **>(&g->fmg_ifstate);
	int error = rts_ifstate_new(&r->ifs, IFS_TYPE_FMGRP, field, &ident, 0, 0);
	if (error != 0) {
		ifs_mask_release(IFS_TYPE_FMGRP, &r->ackmask);
		free(r, M_IFSTATE);
		g->fmg_ifstate = nullptr;
		return error;
	}
	stamp_sender(ident);
	return 0;
}

void rts_fmgrp_ifstate_change(struct fab_mc_grp *g)
{
	auto *ifs = static_cast<struct rts_ifstate *>(g->fmg_ifstate);
	if (ifs == nullptr)
		return;
	stamp_sender(&ifs->rts_ifs_ident);
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
}

void rts_fmgrp_ifstate_detach(struct fab_mc_grp *g)
{
	auto *ifs = static_cast<struct rts_ifstate *>(g->fmg_ifstate);
	if (ifs == nullptr)
		return;
	rec_of(ifs)->del_index = g->fmg_index;
	rec_of(ifs)->deleted = true;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	g->fmg_ifstate = nullptr;
}

namespace {

void rts_fmgrp_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_FMGRP, &rts_fmgrp_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_fmgrp_ifstate", __LINE__);
}

void rts_fmgrp_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_FMGRP, rts_fmgrpmproc);
	fab_mc_grp_ifstate_hooks.attach = rts_fmgrp_ifstate_attach;
	fab_mc_grp_ifstate_hooks.change = rts_fmgrp_ifstate_change;
	fab_mc_grp_ifstate_hooks.detach = rts_fmgrp_ifstate_detach;
}

} // namespace

SYSINIT(rts_fmgrp_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_fmgrp_ifstate_init, nullptr);
SYSINIT(rts_fmgrp_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_fmgrp_msg_init, nullptr);
