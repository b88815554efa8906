// The chain tests' ifstate type and clients.
#include "tests/lib/libifstate/ifs_test_type.h"

#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace ifst {

// Gives the chain library a concrete type and client whose effects tests can read back. setup
// registers the callback tables, add ties an obj to a new rec, and drain pulls pending records so
// that asyncmsg logs them. Callbacks get the address of a client or ifstate field and cast it to
// the enclosing tclient or obj, so those fields must stay first. A rec can outlive its obj after
// del, so it carries its own id and owner.
int records_freed;
int records_made;

namespace {

rec *rec_of(struct rts_ifstate_ident *ident)
{
	// Valid only because base is the first member of rec: stepping back from the ident gives the
	// rts_ifstate, which has the rec's address.
	return reinterpret_cast<rec *>(reinterpret_cast<uint8_t *>(ident) - offsetof(rts_ifstate, rts_ifs_ident));
}

int asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner, struct rts_ifstate **field)
{
	auto *tc = reinterpret_cast<tclient *>(owner);
	auto *o = reinterpret_cast<obj *>(field);
	// A ring: long runs check the events as they go.
	constexpr int ring = (int)(sizeof(tc->events) / sizeof(tc->events[0]));
	// nevents keeps the running total, so with 512 slots event 512 overwrites slot 0. A null field
	// means the object is gone, and version 0 is logged.
	tc->events[tc->nevents % ring] = {op, rec_of(ident)->id, o != nullptr ? o->version : 0};
	tc->nevents++;
	return 0;
}

struct rts_ifstate *get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	auto *o = reinterpret_cast<obj *>(field);
	if (o == nullptr || o->parent == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, o->parent->ifs, 0);
}

struct rts_ifstate *get_suppress(struct rts_ifstate_ident *ident) { return rec_of(ident)->owner; }

void ifstate_free(struct rts_ifstate *ifs)
{
	records_freed++;
	free(ifs, M_IFSTATE);
}

void *get_handle(struct rts_ifstate *ifs, int which)
{
	rec *r = reinterpret_cast<rec *>(ifs);
	if (which == IFS_HANDLE_SUBSTRUCT)
		return &r->subs;
	if (which == IFS_HANDLE_ACKMASK)
		return &r->ack;
	return nullptr;
}

const rts_ifstate_methods test_methods = {asyncmsg, get_parent, get_suppress, ifstate_free, nullptr, nullptr,
    get_handle, nullptr, nullptr};

void wakeup(struct rts_ifstate_client **owner) { reinterpret_cast<tclient *>(owner)->wakeups++; }

const rts_ifstate_client_methods test_client_methods = {wakeup, nullptr, nullptr};

} // namespace


void setup(int shared)
{
	rts_shared_bitvector_ifstate_infra = shared;
	// The library alone: without the kernel's gate and log hooks.
	rts_ifstate_hooks = {};
	rts_ifstate_init(55, 4);
	const uint32_t types[] = {T_DEV, T_UNIT, T_ROUTE, T_NH};
	for (uint32_t t : types)
		rts_ifstate_register(t, &test_methods, 0);
	for (uint32_t ct = 0; ct < 4; ct++)
		rts_ifstate_client_type_register(ct, &test_client_methods);
	records_freed = records_made = 0;
}

obj *make(uint32_t type, int id, obj *parent)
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
	// Reads the device's ifs now, so the device must be added before its unit.
	if (o->type == T_UNIT && o->parent != nullptr)
		r->owner = o->parent->ifs;
	o->version++;
	// On failure the record still belongs to this function, which frees it; the version stays
	// raised, so a retried add reports 2.
	int error = rts_ifstate_new(&r->base, o->type, &o->ifs, nullptr, 0, 0);
	if (error != 0)
		free(r, M_IFSTATE);
	else
		records_made++;
	return error;
}

int change(obj *o)
{
	o->version++;
	return rts_ifstate_chg(o->ifs, nullptr, 0);
}

int del(obj *o)
{
	int error = rts_ifstate_selective_del(o->ifs, ifstate_all_clients_mask, 1);
	// The obj survives a refused delete and can be tried again. Remove children first: their
	// parent pointers lead into this memory.
	if (error == 0)
		free(o, M_TEMP);
	return error;
}

int open(tclient *tc, uint64_t interest, uint8_t retrospect, uint32_t type, uint8_t suppress_del)
{
	return rts_ifstate_client_open(&tc->cl, type, (uint32_t)interest, (uint32_t)(interest >> 32), suppress_del,
	    retrospect, 0, 0, "test", 0xffff);
}

int drain(tclient *tc, int max)
{
	int told = 0;
	while (told < max) {
		rts_ifstate *r = rts_ifstate_get_next(tc->cl);
		if (r == nullptr)
			break;
		// Tell before disposing: dispose may free the record if this client was the last to
		// consume it.
		rts_ifstate_asyncmsg(nullptr, r, tc->cl);
		rts_ifstate_dispose(r, tc->cl);
		told++;
	}
	return told;
}

int chain_ids(int *ids, int max)
{
	int n = 0;
	// Counts past max without storing, so a null ids with max 0 yields the full length.
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next, n++)
		if (n < max)
			ids[n] = reinterpret_cast<rec *>(r)->id;
	return n;
}

int chain_length() { return chain_ids(nullptr, 0); }

} // namespace ifst
