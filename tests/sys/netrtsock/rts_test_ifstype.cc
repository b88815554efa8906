// The test ifstate types of routing-socket stream tests.
#include "tests/sys/netrtsock/rts_test_ifstype.h"

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/systm.h"

namespace rtst {

namespace {

struct rec {
	struct rts_ifstate base;
	uint32_t id;
};

rec *rec_of(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<rec *>(reinterpret_cast<uint8_t *>(ident) - offsetof(rts_ifstate, rts_ifs_ident));
}

int asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	struct mbuf *m = rts_getbuf(MSG_LEN, nullptr, 0);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t b[MSG_LEN] = {};
	b[RTS_HDR_VERSION] = 1;
	b[RTS_HDR_TYPE] = MSG_TYPE;
	b[RTS_HDR_OP] = (uint8_t)op;
	le32enc(b + RTS_HDR_LEN, MSG_LEN);
	b[24] = ident->ifs_type;
	le32enc(b + 28, rec_of(ident)->id);
	m_copyback(m, 0, MSG_LEN, b);
	int error = rts_inputifstate(m, &rec_of(ident)->base, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

struct rts_ifstate *get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	auto *o = reinterpret_cast<obj *>(field);
	if (o == nullptr || o->parent == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, o->parent->ifs, 0);
}

void ifstate_free(struct rts_ifstate *ifs) { free(ifs, M_IFSTATE); }

int ifstate_info(struct rts_ifstate **, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer != nullptr)
		le32enc(buffer, rec_of(ident)->id);
	return 4;
}

const rts_ifstate_methods methods = {asyncmsg, get_parent, nullptr, ifstate_free, ifstate_info, nullptr, nullptr,
    nullptr, nullptr};

} // namespace

void register_types(void)
{
	rts_ifstate_register(T_PARENT, &methods, 0);
	rts_ifstate_register(T_CHILD, &methods, 0);
}

obj *make(uint32_t type, uint32_t id, obj *parent)
{
	auto *o = static_cast<obj *>(malloc(sizeof(obj), M_TEMP, M_WAITOK | M_ZERO));
	o->id = id;
	o->type = type;
	o->parent = parent;
	return o;
}

int add(obj *o)
{
	auto *r = static_cast<rec *>(malloc(sizeof(rec), M_IFSTATE, M_WAITOK | M_ZERO));
	r->id = o->id;
	struct rts_ifstate_ident *ident = nullptr;
	int error = rts_ifstate_new(&r->base, o->type, &o->ifs, &ident, 0, 0);
	if (error != 0) {
		free(r, M_IFSTATE);
		return error;
	}
	// The producer's identity, as a type's attach stamps it.
	r->base.rts_ifs_ident.ifs_pid = rts_ifstate_sender_pid();
	r->base.rts_ifs_ident.ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	return 0;
}

int change(obj *o)
{
	int error = rts_ifstate_chg(o->ifs, nullptr, 0);
	if (error == 0) {
		o->ifs->rts_ifs_ident.ifs_pid = rts_ifstate_sender_pid();
		o->ifs->rts_ifs_ident.ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
	}
	return error;
}

int del(obj *o)
{
	int error = rts_ifstate_selective_del(o->ifs, ifstate_all_clients_mask, 1);
	if (error == 0)
		free(o, M_TEMP);
	return error;
}

int make_pairs(int n, uint32_t first_id)
{
	obj **parents = static_cast<obj **>(malloc(sizeof(obj *) * (size_t)(n > 0 ? n : 1), M_TEMP, M_WAITOK | M_ZERO));
	int error = 0;
	for (int i = 0; i < n && error == 0; i++) {
		parents[i] = make(T_PARENT, first_id + 2 * (uint32_t)i);
		error = add(parents[i]);
		if (error == 0)
			error = add(make(T_CHILD, first_id + 2 * (uint32_t)i + 1, parents[i]));
	}
	for (int i = 0; i < n && error == 0; i++)
		error = change(parents[i]);
	free(parents, M_TEMP);
	return error;
}

} // namespace rtst
