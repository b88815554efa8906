// Ifstate type 51: the DDoS global control, global states, policers and
// protocol states as records of the chain (subtypes 0 to 3), their delete
// information, their messages to asynchronous readers; and topic 51, the
// listeners that tell subscribed sockets of each change and violation.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"


namespace {

// Keeps one chain record for each attached DDoS object and carries its changes two ways. An object
// holds a handle slot, and the record points back to that slot, so code starting from either side
// finds the other by pointer arithmetic. The attach, change and retire helpers drive a record's
// life; the chain then calls the method table to build messages, find parents and free the record.
// A retired record has lost its object and speaks from its delete information instead. Separately,
// four listener tables, one per kind, pass changes straight to subscribed sockets, and their
// counters let callers skip the work when nobody listens.
struct rts_ddos_ifstate {
	// Must stay the first member: rec_of() casts a pointer to the base straight to the whole
	// record, and the free method frees the record through that same address.
	struct rts_ifstate base;
	uint32_t subtype;
	// Set up by ifs_mask_init() in attach(), so it needs ifs_mask_release() before the record's
	// memory goes.
	union rts_client_mask ackmask;
	struct rts_substruct_head substruct;
	// Null while the object is attached. Set by retire(), from then on owned by the record and
	// freed with it. It may stay null after a retirement, so null alone does not prove that the
	// object is still there; the slot must be tested too.
	struct ddos_ifs_info *del;
};

rts_ddos_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_ddos_ifstate *>(ifs); }
rts_ddos_ifstate *rec_of(struct rts_ifstate_ident *ident) { return rec_of(rts_ifstate_of_ident(ident)); }

// Steps back from a slot to the object around it. The field is the address of the handle inside
// the object, so subtracting the handle's offset gives the object's start: a slot at 0x1040 with
// offset 0x40 yields 0x1000. An emptied slot yields null, which is how a retired record is kept
// from reaching its former object.
template <typename T> T *object_of(struct rts_ifstate **field, size_t offset)
{
	return field != nullptr && *field != nullptr
		   ? reinterpret_cast<T *>(reinterpret_cast<char *>(field) - offset)
		   : nullptr;
}

struct rts_ifstate **field_of(void **slot) { return reinterpret_cast<struct rts_ifstate **>(slot); }

ddos_glbctrl_t *glbctrl_of(struct rts_ifstate **f) { return object_of<ddos_glbctrl_t>(f, offsetof(ddos_glbctrl_t, dgc_ifstate)); }
ddos_gstates_t *gstates_of(struct rts_ifstate **f) { return object_of<ddos_gstates_t>(f, offsetof(ddos_gstates_t, dgs_ifstate)); }
ddos_policer_cfg_t *policer_of(struct rts_ifstate **f)
{
	return object_of<ddos_policer_cfg_t>(f, offsetof(ddos_policer_cfg_t, dp_ifstate));
}
ddos_protocol_state *pstates_of(struct rts_ifstate **f)
{
	return object_of<ddos_protocol_state>(f, offsetof(ddos_protocol_state, dps_pstates_ifstate));
}

// The object a handle slot of the subtype belongs to (null when empty).
void *object_in(uint32_t subtype, struct rts_ifstate **field)
{
	switch (subtype) {
	case DDOS_IFS_GLBCTRL:
		return glbctrl_of(field);
	case DDOS_IFS_GSTATES:
		return gstates_of(field);
	case DDOS_IFS_POLICER:
		return policer_of(field);
	case DDOS_IFS_PSTATES:
		return pstates_of(field);
	default:
		return nullptr;
	}
}

// Marks the record with the process and routing-socket id of whoever caused the present operation.
// It runs on attach, change and retire, so the identity is that of the latest sender, not of the
// creator.
void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

void no_subtype(const char *fn, uint32_t subtype)
{
	log(LOG_ERR, "DDOS: %s: ifstate subtype %u does not exist!\n", fn, subtype);
}

} // namespace

// Picks the builder by operation and subtype. A delete is built from the delete information alone,
// since the object may be gone; other operations need the object and give EINVAL without one. The
// second builder argument is the sequence number, 0 here because these messages answer no request.
int rts_ddos_ifstate_mput(int op, uint32_t subtype, const struct ddos_ifs_info *del, const void *object,
    struct mbuf **chain)
{
	if (op == RTM_DELETE) {
		switch (subtype) {
		case DDOS_IFS_GLBCTRL:
			return rts_ddos_glbctrldelmput(chain);
		case DDOS_IFS_GSTATES:
			return rts_ddos_gstatesdelmput(chain);
		case DDOS_IFS_POLICER:
			return rts_ddos_policerdelmput(del, chain);
		case DDOS_IFS_PSTATES:
			return rts_ddos_pstatesdelmput(del, chain);
		default:
			no_subtype("rts_ddos_generic_asyncdelmsg", subtype);
			return EINVAL;
		}
	}
	// Tested before the object, so an unknown subtype is logged rather than passed off as a
	// missing object. It also lets the default case below stand for protocol states, which holds
	// only while DDOS_IFS_PSTATES is the highest subtype.
	if (subtype > DDOS_IFS_PSTATES) {
		no_subtype("rts_ddos_generic_asyncmsg", subtype);
		return EINVAL;
	}
	// The two global builders are not handed the object, yet they are refused as well when it is
	// absent, so an emptied slot never produces an add or change message.
	if (object == nullptr)
		return EINVAL;
	const uint8_t o = (uint8_t)op;
	switch (subtype) {
	case DDOS_IFS_GLBCTRL:
		return rts_ddosglbctrlmput(o, 0, chain);
	case DDOS_IFS_GSTATES:
		return rts_ddosgstatesmput(o, 0, chain);
	case DDOS_IFS_POLICER:
		return rts_ddospolicermput(o, 0, static_cast<const ddos_policer_cfg_t *>(object), chain);
	default:
		return rts_ddospstatesmput(o, 0, static_cast<const ddos_protocol_state *>(object), chain);
	}
}

namespace {

// ---- the methods ----

int rts_ddos_generic_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	rts_ddos_ifstate *r = rec_of(ident);
	void *obj = op != RTM_DELETE ? object_in(r->subtype, field) : nullptr;
	struct mbuf *chain = nullptr;
	if (int error = rts_ddos_ifstate_mput(op, r->subtype, r->del, obj, &chain))
		return error;
	int error = rts_inputifstate_idl(chain, &r->base, rtcb);
	// A refused chain still belongs to this method and is freed here; an accepted one must not be
	// touched again.
	if (error != 0)
		m_freem(chain);
	return error;
}

// The global control's record, which every policer and protocol-states
// record follows; its object stands from start-up, its record comes with
// the first global-control set (before it there is nothing to tell first).
struct rts_ifstate *glbctrl_depend(struct rts_ifstate_client *client)
{
	if (ddos_global_ctrl == nullptr) {
		log(LOG_ERR, "%s: Missing global configuration object!\n", "rts_ddos_glbctrl_depend");
		return nullptr;
	}
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ddos_global_ctrl->dgc_ifstate), 0);
}

// Names the record a client must have seen before this one. Policers and protocol states depend on
// the global control; the two global kinds stand alone. The subtype is read from the record in the
// slot, so an empty slot has no parent.
struct rts_ifstate *rts_ddos_generic_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (field == nullptr || *field == nullptr)
		return nullptr;
	const uint32_t subtype = rec_of(*field)->subtype;
	switch (subtype) {
	case DDOS_IFS_GLBCTRL:
	case DDOS_IFS_GSTATES:
		return nullptr;
	case DDOS_IFS_POLICER:
	case DDOS_IFS_PSTATES:
		return glbctrl_depend(client);
	default:
		no_subtype("rts_ddos_generic_get_parent", subtype);
		return nullptr;
	}
}

// Releases what the record owns before the record itself. The substructure list head and the
// acknowledge mask lie inside the record, so freeing it first would leave both releases reading
// freed memory.
void rts_ddos_generic_ifstate_free(struct rts_ifstate *ifs)
{
	rts_ddos_ifstate *r = rec_of(ifs);
	rts_ifstate_substruct_release(&r->substruct, 1, IFS_TYPE_DDOS);
	free(r->del, M_IFSTATE);
	ifs_mask_release(IFS_TYPE_DDOS, &r->ackmask);
	free(r, M_IFSTATE);
}

// Fills in a fixed-size description of the record. A null buffer only asks for the size, so a
// caller can call twice: once to learn the length, once for the data. The answer is zeroed first,
// so fields that do not apply to the subtype read as 0.
int rts_ddos_generic_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(ddos_ifs_info);
	ddos_ifs_info o;
	memset(&o, 0, sizeof(o));
	rts_ddos_ifstate *r = rec_of(ident);
	o.di_subtype = r->subtype;
	switch (r->subtype) {
	case DDOS_IFS_GLBCTRL:
		if (const ddos_glbctrl_t *g = r->del == nullptr ? glbctrl_of(field) : nullptr)
			o.di_flags = g->dgc_flags;
		break;
	case DDOS_IFS_GSTATES:
		if (const ddos_gstates_t *gs = r->del == nullptr ? gstates_of(field) : nullptr)
			o.di_flags = gs->dgs_flags;
		break;
	case DDOS_IFS_POLICER:
	case DDOS_IFS_PSTATES:
		// Delete information wins over the object: it was taken at detach and also carries the FPC
		// map, which a live policer's answer leaves at zero.
		if (r->del != nullptr) {
			o = *r->del;
			o.di_subtype = r->subtype;
		} else if (r->subtype == DDOS_IFS_POLICER) {
			if (const ddos_policer_cfg_t *c = policer_of(field))
				o.di_proto_id = c->dp_proto_id;
		} else if (const ddos_protocol_state *s = pstates_of(field)) {
			o.di_proto_id = s->dps_policer->dp_proto_id;
			o.di_state = s->dps_re_state;
		}
		break;
	default:
		no_subtype("rts_ddos_generic_ifstate_info", r->subtype);
		break;
	}
	memcpy(buffer, &o, sizeof(o));
	return (int)sizeof(o);
}

// Exposes just the substructure list and the acknowledge mask; other handle kinds get null, as
// this type keeps none.
void *rts_ddos_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_SUBSTRUCT && which != IFS_HANDLE_ACKMASK)
		return nullptr;
	rts_ddos_ifstate *r = rec_of(ifs);
	return rts_ifstate_part({ nullptr, &r->substruct, &r->ackmask, nullptr }, ifs, which);
}

// Formats one line about the record, from the object while it is attached and from the delete
// information afterwards. With neither, the buffer is left an empty string.
void rts_ddos_generic_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	rts_ddos_ifstate *r = rec_of(ifs);
	struct rts_ifstate **field = ifs->rts_ifs_ptr.get();
	const ddos_ifs_info *d = r->del;
	// Past the return below, exactly one source is usable: live means the slot leads to an object,
	// not live means d is non-null. The conditional arguments further down rely on that and do not
	// test d again.
	const bool live = d == nullptr && field != nullptr && *field != nullptr;
	if (len > 0)
		buf[0] = '\0';
	if (!live && d == nullptr)
		return;
	tag = tag != nullptr ? tag : "";
	switch (r->subtype) {
	case DDOS_IFS_GLBCTRL:
		snprintf(buf, (size_t)len, "%s  DDOS_GLBCTRL: flags %u\n", tag, live ? glbctrl_of(field)->dgc_flags : d->di_flags);
		break;
	case DDOS_IFS_GSTATES:
		snprintf(buf, (size_t)len, "%s  DDOS_GSTATES: flags %u\n", tag, live ? gstates_of(field)->dgs_flags : d->di_flags);
		break;
	case DDOS_IFS_POLICER:
		snprintf(buf, (size_t)len, "%s  DDOS_POLICER: proto %u\n", tag,
		    live ? (unsigned)policer_of(field)->dp_proto_id : (unsigned)d->di_proto_id);
		break;
	case DDOS_IFS_PSTATES: {
		const ddos_protocol_state *s = live ? pstates_of(field) : nullptr;
		snprintf(buf, (size_t)len, "%s  DDOS_PSTATE: proto %u states %u\n", tag,
		    s != nullptr ? (unsigned)s->dps_policer->dp_proto_id : (unsigned)d->di_proto_id, s != nullptr ? s->dps_re_state : d->di_state);
		break;
	}
	default:
		log(LOG_ERR, "DDOS: %s: ifstate subtype %u does not exist!\n", "rts_ddos_generic_log", r->subtype);
		break;
	}
}

// The entries are positional; a null marks a method this type does not supply, so inserting or
// reordering one shifts the meaning of the rest.
const struct rts_ifstate_methods rts_ddos_generic_methods = { rts_ddos_generic_asyncmsg, rts_ddos_generic_get_parent,
	nullptr, rts_ddos_generic_ifstate_free, rts_ddos_generic_ifstate_info, nullptr, rts_ddos_get_handle,
	rts_ddos_generic_log, nullptr };

// ---- attach, change, retire ----

void attach(uint32_t subtype, void **slot, const char *fn)
{
	if (rts_ifstate_type_methods(IFS_TYPE_DDOS) == nullptr)
		return;
	// The zeroing matters: it gives a null del, which the methods read as "still attached".
	// M_NOWAIT means the allocation can fail rather than sleep.
	auto *r = static_cast<rts_ddos_ifstate *>(malloc(sizeof(rts_ddos_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr || ifs_mask_init(IFS_TYPE_DDOS, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "DDOS: %s: Failed to allocate ifstate\n", fn);
		return;
	}
	r->subtype = subtype;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->base, IFS_TYPE_DDOS, field_of(slot), &ident, 0, 0) != 0) {
		// The mask was set up successfully by now, so this path has to release it; the earlier
		// failure path must not.
		ifs_mask_release(IFS_TYPE_DDOS, &r->ackmask);
		free(r, M_IFSTATE);
		*slot = nullptr;
		log(LOG_ERR, "DDOS: %s: Failed to allocate ifstate\n", fn);
		return;
	}
	stamp_sender(ident);
}

// Reports a changed object to the chain. The record holds no copy of the values, so the object
// must already carry the new ones when this is called.
void change(void *ifs)
{
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(static_cast<struct rts_ifstate *>(ifs), &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

// Takes a record off its object and deletes it for all clients. The slot must be occupied, which
// the callers check. Ownership of del passes to the record. The delete information and the sender
// are put in place before the deletion starts, because delete messages are built from the record;
// the slot is emptied last, and the record is not touched after the deletion call.
void retire(void **slot, ddos_ifs_info *del)
{
	auto *r = rec_of(static_cast<struct rts_ifstate *>(*slot));
	if (del != nullptr)
		del->di_subtype = r->subtype;
	r->del = del;
	stamp_sender(&r->base.rts_ifs_ident);
	rts_ifstate_selective_del(&r->base, ifstate_all_clients_mask, 1);
	*slot = nullptr;
}

// May return null, and the detach paths go on without the information in that case.
ddos_ifs_info *del_info(void)
{
	return static_cast<ddos_ifs_info *>(malloc(sizeof(ddos_ifs_info), M_IFSTATE, M_NOWAIT | M_ZERO));
}


// ---- topic 51 ----

typedef int ddos_listener_fn(void *list, int op, const void *obj);
using listener = rts_listener<ddos_listener_fn>;

// One table per kind, each filled up to its own counter. Registration keeps table and counter in
// step, so report() must be given the matching pair.
listener pstates_table[RTS_MAX_LISTENERS], policer_table[RTS_MAX_LISTENERS], glbctrl_table[RTS_MAX_LISTENERS],
    gstates_table[RTS_MAX_LISTENERS];

// Calls the listeners in table order and stops at the first error, so those after a failing one
// are not told.
int report(const listener *t, int n, int op, const void *obj)
{
	for (int i = 0; i < n; i++)
		if (int error = t[i].cb(t[i].arg, op, obj))
			return error;
	return 0;
}

// Builds with the kind's builder and hands the message to the subscribers;
// a builder that fails leaves them a gap in the sequence.
template <typename Build> int deliver(void *list, Build build)
{
	auto *l = static_cast<struct rts_topic_list *>(list);
	struct mbuf *chain = nullptr;
	// A builder that reports success but leaves no chain is treated as out of buffers, so an empty
	// message is never sent on.
	int error = build(&chain);
	if (error == 0 && chain == nullptr)
		error = ENOBUFS;
	if (error != 0) {
		m_freem(chain);
		rts_bumpseq(l, 0, RTS_TYPE_DDOS);
		return error;
	}
	rts_input_idl(chain, 0, l, LR_ANY, RTS_TOPIC_DDOS, nullptr);
	return 0;
}

// The object argument is ignored: both builders read the global control themselves, so the change
// must already be in ddos_global_ctrl. The delete report passes null for the same reason.
int rts_ddos_glbctrl_reporter(void *list, int op, const void *)
{
	return deliver(list, [op](struct mbuf **c) {
		return op == RTM_DELETE ? rts_ddos_glbctrldelmput(c) : rts_ddosglbctrlmput((uint8_t)op, 0, c);
	});
}

int rts_ddos_gstates_reporter(void *list, int op, const void *)
{
	return deliver(list, [op](struct mbuf **c) {
		return op == RTM_DELETE ? rts_ddos_gstatesdelmput(c) : rts_ddosgstatesmput((uint8_t)op, 0, c);
	});
}

// The same builder serves deletes too, so a policer must still hold its settings when its delete
// is reported.
int rts_ddos_policer_reporter(void *list, int op, const void *obj)
{
	const auto *c = static_cast<const ddos_policer_cfg_t *>(obj);
	return deliver(list, [op, c](struct mbuf **chain) { return rts_ddospolicermput((uint8_t)op, 0, c, chain); });
}

// The operation comes from the context's rc_op, not from the argument, so callers must give both
// the same value. The context is copied because the builder writes to it and the next listener
// needs it unchanged.
int rts_ddos_pstates_reporter(void *list, int, const void *ctx)
{
	// The context is the caller's; the builder fills in its sizes.
	ddos_reply_ctx rc = *static_cast<const ddos_reply_ctx *>(ctx);
	return deliver(list, [&rc](struct mbuf **c) { return rts_ddos_mput(rc.rc_op, 0, &rc, c); });
}

// Adds or removes one topic list in the four tables in turn. Returns 1 when all accept and 0 as
// soon as one refuses.
int rts_ddos_register(int remove, struct rts_topic_list *list)
{
	struct {
		listener *t;
		int *n;
		ddos_listener_fn *fn;
	} const kinds[] = { { pstates_table, &rts_ddos_pstates_listener_cnt, rts_ddos_pstates_reporter },
		{ policer_table, &rts_ddos_policer_listener_cnt, rts_ddos_policer_reporter },
		{ glbctrl_table, &rts_ddos_glbctrl_listener_cnt, rts_ddos_glbctrl_reporter },
		{ gstates_table, &rts_ddos_gstates_listener_cnt, rts_ddos_gstates_reporter } };
	for (const auto &k : kinds)
		if (!rts_listener_register(k.t, k.n, remove, k.fn, static_cast<void *>(list)))
			return 0;
	return 1;
}


// The topic and the engine's callbacks are registered even without a chain; attach() then finds no
// methods for the type and returns quietly, while subscribers are still served. With a chain, a
// refused registration stops the system.
void rts_ddos_ifstate_init(void *)
{
	rts_topic_register[RTS_TOPIC_DDOS] = rts_ddos_register;
	const struct ddos_rts_ops ops = { rts_ddos_pstates_ifstate_attach, rts_ddos_pstates_ifstate_change,
		rts_ddos_gstates_ifstate_attach, rts_ddos_gstates_ifstate_change, rts_ddos_report_protocol_violation };
	ddos_rts_ops_register(&ops);
	if (rts_ifstate_registry == nullptr)
		return;
	if (rts_ifstate_register(IFS_TYPE_DDOS, &rts_ddos_generic_methods, 0) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netddos/ddos_rts_ifstate", __LINE__);
}

} // namespace

int rts_ddos_glbctrl_listener_cnt, rts_ddos_gstates_listener_cnt, rts_ddos_policer_listener_cnt,
    rts_ddos_pstates_listener_cnt;

void rts_ddos_pstates_ifstate_attach(struct ddos_protocol_state *s)
{
	attach(DDOS_IFS_PSTATES, &s->dps_pstates_ifstate, "rts_ddos_pstates_ifstate_attach");
}
void rts_ddos_pstates_ifstate_change(struct ddos_protocol_state *s) { change(s->dps_pstates_ifstate); }
void rts_ddos_gstates_ifstate_attach(struct ddos_gstates_t *gs)
{
	attach(DDOS_IFS_GSTATES, &gs->dgs_ifstate, "rts_ddos_gstates_ifstate_attach");
}
void rts_ddos_gstates_ifstate_change(struct ddos_gstates_t *gs) { change(gs->dgs_ifstate); }

// Gives the parent of a protocol-states slot without reading the record's subtype, so it suits
// only slots of that kind. The answer matches what the generic method gives for them.
struct rts_ifstate *rts_ddos_pstates_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	if (field == nullptr || *field == nullptr)
		return nullptr;
	return glbctrl_depend(client);
}

// Tells subscribers of one violation. Nothing is built when nobody listens. The context points at
// the identifier and the report on the callers' stacks, which works because the message is built
// before this returns.
int rts_ddos_report_protocol_violation(const struct ddos_violation_report *e, uint16_t)
{
	if (rts_ddos_pstates_listener_cnt == 0)
		return 0;
	const ddos_item_ids_rec id = { e->proto_id, e->source };
	const ddos_reply_ctx rc = { RTM_CHANGE, DDOS_REQ_EVENT, 0, 5, 1, &id, 1, 0, 0, 0, e };
	return rts_ddos_pstates_report(RTM_CHANGE, &rc);
}

void rts_ddos_policer_ifstate_attach(struct ddos_policer_cfg_t *c) { attach(DDOS_IFS_POLICER, &c->dp_ifstate, "rts_ddos_policer_ifstate_attach"); }
void rts_ddos_policer_ifstate_change(struct ddos_policer_cfg_t *c) { change(c->dp_ifstate); }

namespace {

// Called for a queued FPC update as its state changes. It empties the policer's pending pointer
// only if that still names this node: a detach may have cleared it and a later record may have
// queued another, which must not be lost. The node itself is not freed here.
void ddos_policer_config_op_done(struct rts_substruct_node *node, int op, int)
{
	auto *u = reinterpret_cast<struct ddos_fpc_subs *>(node);
	if ((op == 1 || op == 2) && u->fpc != nullptr && u->fpc->dpf_pending == u)
		u->fpc->dpf_pending = nullptr;
}

} // namespace

// Queues the policer's settings for one FPC as a substructure of the policer's record. It quietly
// does nothing without a record, without per-FPC storage or where the FPC has no DDoS support
// enabled. The record must therefore be attached first.
int rts_ddos_policer_req_substruct(struct ddos_policer_cfg_t *c, uint16_t slot)
{
	if (c->dp_ifstate == nullptr || c->dp_fpc == nullptr || !ddos_fpc_ddos_enabled(slot))
		return 0;
	struct ddos_fpc_policer_cfg_t *f = &c->dp_fpc[slot];
	// Still waiting for some engine: queued again, it reaches them all once.
	auto *u = static_cast<struct ddos_fpc_subs *>(f->dpf_pending);
	const bool fresh = u == nullptr;
	if (fresh) {
		u = static_cast<struct ddos_fpc_subs *>(malloc(sizeof(*u), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (u == nullptr)
			return ENOMEM;
		u->node.kind = DDOS_FPC_SUBS_KIND;
		u->node.release_when_live = 1;
		u->node.engines_only = 1;   // the daemons hear the policer's own record
		u->node.live = 1;
		u->node.rts_subs_op_done = ddos_policer_config_op_done;
		u->fpc = f;
		u->fpc_slot = slot;
		u->proto_id = c->dp_proto_id;
	}
	// Set before the request: a node no client is to read is released (and
	// freed) inside it, and its release lets the slot go.
	f->dpf_pending = u;
	if (int error = rts_ifstate_substruct_request(static_cast<struct rts_ifstate *>(c->dp_ifstate), &u->node, 2)) {
		// Only a node made in this call is undone. One that was already waiting is still on the
		// record's list, so freeing it here would leave the list pointing at freed memory.
		if (fresh) {
			f->dpf_pending = nullptr;
			free(u, M_IFSTATE);
		}
		return error;
	}
	return 0;
}

// Retires the policer's record and remembers for which FPCs it mattered. It must run before the
// settings are reset, since the map is worked out from them.
void rts_ddos_policer_ifstate_detach(struct ddos_policer_cfg_t *c)
{
	if (c->dp_ifstate == nullptr)
		return;
	// The engines drop the policer of exactly the FPCs that held settings.
	ddos_ifs_info *d = del_info();
	if (d != nullptr) {
		d->di_proto_id = c->dp_proto_id;
		const uint32_t n = ddos_get_num_fpcs();
		// Settings of the policer itself mark all FPCs; otherwise only those with their own
		// settings are marked. FPC 10 becomes byte 1, bit 2, that is 0x04 in di_fpc_map[1]. The
		// size test keeps slots beyond the map from being written.
		for (uint32_t slot = 0; slot < n && slot / 8 < sizeof(d->di_fpc_map); slot++)
			if (c->dp_cfg != 0 || (c->dp_fpc != nullptr && c->dp_fpc[slot].dpf_cfg != 0))
				d->di_fpc_map[slot / 8] |= (uint8_t)(1u << (slot % 8));
	}
	// Waiting updates stay on the retired record, which releases them; the
	// next record queues its own.
	for (uint32_t slot = 0; c->dp_fpc != nullptr && slot < ddos_get_num_fpcs(); slot++)
		c->dp_fpc[slot].dpf_pending = nullptr;
	retire(&c->dp_ifstate, d);
}

void rts_ddos_glbctrl_ifstate_attach(struct ddos_glbctrl_t *g) { attach(DDOS_IFS_GLBCTRL, &g->dgc_ifstate, "rts_ddos_glbctrl_ifstate_attach"); }
void rts_ddos_glbctrl_ifstate_change(struct ddos_glbctrl_t *g) { change(g->dgc_ifstate); }

// The guard is needed as retire() reads the record through the slot. No delete information is
// made, because the builder of this delete message takes none.
void rts_ddos_glbctrl_ifstate_detach(struct ddos_glbctrl_t *g)
{
	if (g->dgc_ifstate != nullptr)
		retire(&g->dgc_ifstate, nullptr);
}

void rts_ddos_gstates_ifstate_detach(struct ddos_gstates_t *gs)
{
	if (gs->dgs_ifstate != nullptr)
		retire(&gs->dgs_ifstate, nullptr);
}

// The delete message must name its protocol, so the id is saved from the policer before the slot
// is emptied. If that allocation fails, the record is still retired.
void rts_ddos_pstates_ifstate_detach(struct ddos_protocol_state *s)
{
	if (s->dps_pstates_ifstate == nullptr)
		return;
	ddos_ifs_info *d = del_info();
	if (d != nullptr)
		d->di_proto_id = s->dps_policer->dp_proto_id;
	retire(&s->dps_pstates_ifstate, d);
}

int rts_ddos_policer_report(int op, struct ddos_policer_cfg_t *c)
{
	return rts_ddos_policer_listener_cnt != 0 ? report(policer_table, rts_ddos_policer_listener_cnt, op, c) : 0;
}

int rts_ddos_glbctrl_report(int op, struct ddos_glbctrl_t *g)
{
	return rts_ddos_glbctrl_listener_cnt != 0 ? report(glbctrl_table, rts_ddos_glbctrl_listener_cnt, op, g) : 0;
}

int rts_ddos_gstates_report(int op, struct ddos_gstates_t *gs)
{
	return rts_ddos_gstates_listener_cnt != 0 ? report(gstates_table, rts_ddos_gstates_listener_cnt, op, gs) : 0;
}

int rts_ddos_pstates_report(int op, const ddos_reply_ctx *rc)
{
	return rts_ddos_pstates_listener_cnt != 0 ? report(pstates_table, rts_ddos_pstates_listener_cnt, op, rc) : 0;
}

// Reports one protocol's states as they stand now, for the Routing Engine instance, so the states
// must be written before the call.
int rts_ddos_pstates_report_proto(int op, uint16_t proto_id)
{
	const ddos_item_ids_rec id = { proto_id, DDOS_INST_RE };
	const ddos_reply_ctx rc = { (uint8_t)op, DDOS_REQ_PSTATES, 0, DDOS_SCOPE_PROTOCOL, 1, &id, 1, 0, 0, 0, nullptr };
	return rts_ddos_pstates_report(op, &rc);
}

// SI_ORDER_ANY sorts last within its subsystem, so the test for the registry comes after the steps
// with a lower order have run.
SYSINIT(rts_ddos_ifstate, SI_SUB_IFSTATE, SI_ORDER_ANY, rts_ddos_ifstate_init, nullptr);

// Opens a record for code that cannot see its layout. A null record or one of another type gives
// false and leaves the outputs unwritten. The object is null once delete information is present or
// the slot is empty, so callers must test it before use. The pointers are borrowed from the
// record, not handed over.
bool ddos_ifstate_parts(struct rts_ifstate *record, uint32_t *subtype, const struct ddos_ifs_info **del, void **object)
{
	if (record == nullptr || record->rts_ifs_ident.ifs_type != IFS_TYPE_DDOS)
		return false;
	rts_ddos_ifstate *r = rec_of(record);
	*subtype = r->subtype;
	*del = r->del;
	struct rts_ifstate **field = record->rts_ifs_ptr.get();
	*object = r->del == nullptr ? object_in(r->subtype, field) : nullptr;
	return true;
}
