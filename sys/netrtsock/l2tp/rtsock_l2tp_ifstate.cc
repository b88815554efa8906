// Ifstate types 36, 32, 30 and 31: the L2TP global records, tunnel groups,
// tunnels and sessions in the chain, parents before children, so that the
// services cards see every change in order. A deleted record's identity and
// the delete request's configuration live on in its delete record.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct l2tp_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<struct l2tp_ifstate *>(ifs); }

template <typename T> T *owner_of(struct rts_ifstate **field)
{
	return field != nullptr ? reinterpret_cast<T *>(reinterpret_cast<char *>(field) - offsetof(T, ifstate))
				: nullptr;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

void attach(uint8_t type, struct rts_ifstate **field)
{
	auto *r = static_cast<struct l2tp_ifstate *>(malloc(sizeof(struct l2tp_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->ifs, type, field, &ident, 0, 0) != 0) {
		free(r, M_IFSTATE);
		*field = nullptr;
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_l2tp_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void change(struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(ifs, &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

// The delete request's configuration; a fault leaves the record without.
uint8_t *del_cfg(const char *fn, uint32_t len, uint32_t ptr, uint16_t *stored)
{
	*stored = (uint16_t)len;
	if (len == 0)
		return nullptr;
	auto *b = static_cast<uint8_t *>(malloc(len, M_L2TP, M_WAITOK));
	if (copyin(ptr, b, len) != 0) {
		log(LOG_ERR, "%s: Error copying del cfg %p, len %d\n", fn, (void *)(uintptr_t)ptr, (int)len);
		free(b, M_L2TP);
		*stored = 0;
		return nullptr;
	}
	return b;
}

// The record takes the delete record; one that never entered the chain
// has none to take, and the caller frees it.
bool detach(struct rts_ifstate **field, void *del)
{
	struct rts_ifstate *ifs = *field;
	if (ifs == nullptr)
		return false;
	rec_of(ifs)->del = del;
	stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	*field = nullptr;
	return true;
}

template <typename D> void free_del(void *p)
{
	auto *d = static_cast<D *>(p);
	if (d == nullptr)
		return;
	free(d->cfg, M_L2TP);
	free(d, M_IFSTATE);
}

template <typename D> void ifstate_free(struct rts_ifstate *ifs)
{
	free_del<D>(rec_of(ifs)->del);
	free(ifs, M_IFSTATE);
}

template <typename D> D *new_del() { return static_cast<D *>(malloc(sizeof(D), M_IFSTATE, M_WAITOK | M_ZERO)); }

// The delete record takes the delete configuration and goes to the record
// being deleted.
template <typename D> void detach_del(const char *fn, struct rts_ifstate **field, D *d, uint32_t len, uint32_t ptr)
{
	if (len <= 0xffff)
		d->cfg = del_cfg(fn, len, ptr, &d->cfg_len);
	if (!detach(field, d))
		free_del<D>(d);
}

struct rts_ifstate *parent_ifs(struct rts_ifstate_client *client, struct rts_ifstate *p)
{
	return p != nullptr ? rts_ifstate_chk_if_interesting(client, p, 0) : nullptr;
}

struct rts_ifstate *rts_l2tp_tun_group_cfg_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	auto *g = field != nullptr && *field != nullptr ? owner_of<struct l2tp_tun_group_cfg>(field) : nullptr;
	return g != nullptr && g->global != nullptr ? parent_ifs(client, g->global->ifstate) : nullptr;
}

struct rts_ifstate *rts_l2tp_tunnel_cfg_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	auto *t = field != nullptr && *field != nullptr ? owner_of<struct l2tp_tun_cfg>(field) : nullptr;
	return t != nullptr && t->group != nullptr ? parent_ifs(client, t->group->ifstate) : nullptr;
}

struct rts_ifstate *rts_l2tp_session_cfg_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	auto *s = field != nullptr && *field != nullptr ? owner_of<struct l2tp_ses_cfg>(field) : nullptr;
	return s != nullptr && s->tunnel != nullptr ? parent_ifs(client, s->tunnel->ifstate) : nullptr;
}

void rts_l2tp_global_ifstate_free(struct rts_ifstate *ifs) { ifstate_free<struct l2tp_global_del>(ifs); }
void rts_l2tp_tun_group_ifstate_free(struct rts_ifstate *ifs) { ifstate_free<struct l2tp_tun_group_del>(ifs); }
void rts_l2tp_tunnel_ifstate_free(struct rts_ifstate *ifs) { ifstate_free<struct l2tp_tun_del>(ifs); }
void rts_l2tp_session_ifstate_free(struct rts_ifstate *ifs) { ifstate_free<struct l2tp_ses_del>(ifs); }

// No asyncmsg: daemons' streams never carry these records.
const struct rts_ifstate_methods rts_l2tp_global_methods = { nullptr, nullptr, nullptr, rts_l2tp_global_ifstate_free,
	nullptr, nullptr, nullptr, nullptr, nullptr };
const struct rts_ifstate_methods rts_l2tp_tun_group_methods = { nullptr, rts_l2tp_tun_group_cfg_get_parent, nullptr,
	rts_l2tp_tun_group_ifstate_free, nullptr, nullptr, nullptr, nullptr, nullptr };
const struct rts_ifstate_methods rts_l2tp_tunnel_cfg_methods = { nullptr, rts_l2tp_tunnel_cfg_get_parent, nullptr,
	rts_l2tp_tunnel_ifstate_free, nullptr, nullptr, nullptr, nullptr, nullptr };
const struct rts_ifstate_methods rts_l2tp_session_cfg_methods = { nullptr, rts_l2tp_session_cfg_get_parent, nullptr,
	rts_l2tp_session_ifstate_free, nullptr, nullptr, nullptr, nullptr, nullptr };

} // namespace

void rts_l2tp_global_ifstate_attach(struct l2tp_global_cfg *g) { attach(IFS_TYPE_L2TP_GLOBAL, &g->ifstate); }
void rts_l2tp_tun_group_ifstate_attach(struct l2tp_tun_group_cfg *g) { attach(IFS_TYPE_L2TP_TUN_GROUP, &g->ifstate); }
void rts_l2tp_tunnel_ifstate_attach(struct l2tp_tun_cfg *t) { attach(IFS_TYPE_L2TP_TUNNEL, &t->ifstate); }
void rts_l2tp_session_ifstate_attach(struct l2tp_ses_cfg *s) { attach(IFS_TYPE_L2TP_SESSION, &s->ifstate); }

void rts_l2tp_global_ifstate_change(struct l2tp_global_cfg *g) { change(g->ifstate); }
void rts_l2tp_tun_group_ifstate_change(struct l2tp_tun_group_cfg *g) { change(g->ifstate); }
void rts_l2tp_tunnel_ifstate_change(struct l2tp_tun_cfg *t) { change(t->ifstate); }
void rts_l2tp_session_ifstate_change(struct l2tp_ses_cfg *s) { change(s->ifstate); }

// The delete records keep the length in 16 bits: a longer delete
// configuration is not carried (the deletion still goes on).
void rts_l2tp_global_ifstate_detach(struct l2tp_global_cfg *g, uint32_t len, uint32_t ptr)
{
	auto *d = new_del<struct l2tp_global_del>();
	d->pic_id = g->pic_id;
	detach_del("rts_l2tp_global_ifstate_detach", &g->ifstate, d, len, ptr);
}

void rts_l2tp_tun_group_ifstate_detach(struct l2tp_tun_group_cfg *g, uint32_t len, uint32_t ptr)
{
	auto *d = new_del<struct l2tp_tun_group_del>();
	d->tun_grp_id = g->tun_grp_id;
	d->pic_id = g->pic_id;
	detach_del("rts_l2tp_tun_group_ifstate_detach", &g->ifstate, d, len, ptr);
}

void rts_l2tp_tunnel_ifstate_detach(struct l2tp_tun_cfg *t, uint32_t len, uint32_t ptr)
{
	auto *d = new_del<struct l2tp_tun_del>();
	d->tun_grp_id = t->group != nullptr ? t->group->tun_grp_id : 0;
	d->tun_id = t->key.tun_id;
	d->local_addr = t->key.local_addr;
	d->pic_id = t->group != nullptr ? t->group->pic_id : 0;
	detach_del("rts_l2tp_tunnel_ifstate_detach", &t->ifstate, d, len, ptr);
}

void rts_l2tp_session_ifstate_detach(struct l2tp_ses_cfg *s, uint32_t len, uint32_t ptr)
{
	const struct l2tp_tun_cfg *t = s->tunnel;
	if (t == nullptr)
		panic("%s: session hanging without a tunnel\n", "rts_l2tp_session_ifstate_detach");
	auto *d = new_del<struct l2tp_ses_del>();
	d->tun_grp_id = t->group != nullptr ? t->group->tun_grp_id : 0;
	d->sess_id = s->sess_id;
	d->tun_id = t->key.tun_id;
	d->local_addr = t->key.local_addr;
	d->pic_id = t->group != nullptr && t->group->global != nullptr ? t->group->global->pic_id : 0;
	detach_del("rts_l2tp_session_ifstate_detach", &s->ifstate, d, len, ptr);
}

void *rts_l2tp_ifstate_object(struct rts_ifstate *ifs)
{
	struct rts_ifstate **field = ifs != nullptr ? ifs->rts_ifs_ptr.get() : nullptr;
	if (field == nullptr || *field == nullptr)
		return nullptr;
	switch (ifs->rts_ifs_ident.ifs_type) {
	case IFS_TYPE_L2TP_GLOBAL:
		return owner_of<struct l2tp_global_cfg>(field);
	case IFS_TYPE_L2TP_TUN_GROUP:
		return owner_of<struct l2tp_tun_group_cfg>(field);
	case IFS_TYPE_L2TP_TUNNEL:
		return owner_of<struct l2tp_tun_cfg>(field);
	case IFS_TYPE_L2TP_SESSION:
		return owner_of<struct l2tp_ses_cfg>(field);
	default:
		return nullptr;
	}
}

void *rts_l2tp_ifstate_del(struct rts_ifstate *ifs) { return ifs != nullptr ? rec_of(ifs)->del : nullptr; }

namespace {

void rts_l2tp_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	int ret = rts_ifstate_register(IFS_TYPE_L2TP_GLOBAL, &rts_l2tp_global_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_L2TP_TUN_GROUP, &rts_l2tp_tun_group_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_L2TP_TUNNEL, &rts_l2tp_tunnel_cfg_methods, 0);
	ret += rts_ifstate_register(IFS_TYPE_L2TP_SESSION, &rts_l2tp_session_cfg_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/l2tp/rtsock_l2tp_ifstate.cc",
		    __LINE__);
}

} // namespace

SYSINIT(rts_l2tp_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_l2tp_ifstate_init, nullptr);
