// Ifstate type 40: every flow-aggregation object as a record of the chain.
// A deleted object's id and name move onto the record's delete identity,
// from which its delete message is made; an instance reaches a client only
// after the objects it depends on.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The collector slot whose parameter set and file format the
// instances use.
constexpr uint32_t CP_AGGR_SLOT = 2;

// One record of the chain. The generic ifstate part has to stay the first member, because rec_of
// turns a pointer to it straight back into the whole record. The kind picks the message layout and
// the object type. The delete identity stays null while the object lives and is set by detach; the
// record owns it and frees it with itself.
struct rts_aggr_ifstate {
	struct rts_ifstate ifs;
	uint32_t kind;
	struct aggr_del_ident *del;
};

// Valid just for records of the aggregation type: the cast checks nothing, so code that may meet
// other types compares ifs_type first, as rts_aggr_ifstate_parts does.
rts_aggr_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_aggr_ifstate *>(ifs); }

// The live object behind a record's field, or null.
void *object_of(uint32_t kind, struct rts_ifstate **field)
{
	// The field is the address of the ifs member inside the object, so stepping back by that
	// member's offset yields the object itself. Detach nulls the field, and from then on this
	// returns null. The kind must be the record's own, or the offset is taken for the wrong
	// struct.
	if (field == nullptr || *field == nullptr)
		return nullptr;
	switch (kind) {
	case AGGR_K_HIST: return __containerof(field, aggr_hist_t, ifs);
	case AGGR_K_INST: return __containerof(field, aggr_inst_t, ifs);
	case AGGR_K_FLT: return __containerof(field, aggr_flt_t, ifs);
	case AGGR_K_FLFT: return __containerof(field, aggr_flft_t, ifs);
	case AGGR_K_CFG: return __containerof(field, aggr_cfg_t, ifs);
	default: return nullptr;
	}
}

// What the delete builder needs to know of a kind: message type, fixed header length, and where
// and how wide the name length is. The histogram stores it in one byte, the other named kinds in a
// little-endian u32.
struct kind_info {
	uint8_t type;
	uint32_t fixlen;
	uint32_t namelen_at;   // 0: no name
	bool name_u8;
};
// Indexed directly by the AGGR_K_ value, so the rows must keep the order of those constants and a
// kind has to be below AGGR_NKINDS before it is used here.
constexpr kind_info KINDS[AGGR_NKINDS] = {
	{ RTS_TYPE_AGGR_HIST, AGGR_HIST_LEN, AGGR_HIST_NAMELEN, true },
	{ RTS_TYPE_AGGR_INST, AGGR_INST_LEN, AGGR_INST_NAMELEN, false },
	{ RTS_TYPE_AGGR_FLT, AGGR_FLT_LEN, AGGR_FLT_NAMELEN, false },
	{ RTS_TYPE_AGGR_FLFT, AGGR_FLFT_LEN, 0, false },
	{ RTS_TYPE_AGGR_CFG, AGGR_CFG_LEN, AGGR_CFG_NAMELEN, false },
};

// The object's id and name (empty for the fast filter).
void ident_of(uint32_t kind, const void *obj, uint32_t *id, const char **name)
{
	*id = 0;
	*name = "";
	switch (kind) {
	case AGGR_K_HIST: {
		// A histogram's id is its position in the table, taken from the pointer, so the object
		// must be an element of aggr_hist_table and not a copy.
		auto *h = static_cast<const aggr_hist_t *>(obj);
		*id = (uint32_t)(h - aggr_hist_table), *name = h->b.name;
		break;
	}
	case AGGR_K_INST: *id = static_cast<const aggr_inst_t *>(obj)->b.id, *name = static_cast<const aggr_inst_t *>(obj)->b.name; break;
	case AGGR_K_FLT: *id = static_cast<const aggr_flt_t *>(obj)->b.id, *name = static_cast<const aggr_flt_t *>(obj)->b.name; break;
	case AGGR_K_CFG: *id = static_cast<const aggr_cfg_t *>(obj)->b.id, *name = static_cast<const aggr_cfg_t *>(obj)->b.name; break;
	default: break;
	}
}

// Name length with its NUL. The fast filter has no name and yields 0, which leaves its delete
// message at the bare fixed header.
uint32_t del_name_len(const aggr_del_ident *d, uint32_t kind)
{
	return kind == AGGR_K_FLFT ? 0 : (uint32_t)strnlen(d->name, AGGR_NAME_LEN) + 1;
}

uint32_t delmlen(uint32_t kind, const aggr_del_ident *d)
{
	// The name is not padded here, unlike in the full messages: a filter named "abcd" gives 44 + 5
	// = 49 bytes on delete, but 44 + 8 = 52 on add or change.
	return KINDS[kind].fixlen + del_name_len(d, kind);
}

// Builds the delete message from the saved identity alone, since the object may already be freed
// when a client reads it. The buffer must hold delmlen bytes; the return value is the count
// written, which the caller compares with that length.
uint32_t delmput(uint32_t kind, const aggr_del_ident *d, uint8_t *b)
{
	const kind_info &k = KINDS[kind];
	uint32_t nl = del_name_len(d, kind), len = k.fixlen + nl;
	rts_plain::sm_header(b, 0, AGGR_VERSION, k.type, RTM_DELETE, 0, len, 0, k.fixlen);
	// Clears the kind's fixed part, so each field a delete does not carry, such as a table or a
	// parameter, goes out as zero.
	memset(b + RTS_HDRLEN, 0, k.fixlen - RTS_HDRLEN);
	if (kind == AGGR_K_FLFT)
		return len;
	// The four kinds that have an id all keep it at offset 32, so one store serves them.
	le32enc(b + 32, d->id);
	if (k.name_u8)
		b[k.namelen_at] = (uint8_t)nl;
	else
		le32enc(b + k.namelen_at, nl);
	memcpy(b + k.fixlen, d->name, nl - 1);
	b[k.fixlen + nl - 1] = 0;
	return len;
}

// The default case takes the object for a card configuration, so callers must reject kinds from
// AGGR_NKINDS up before they come here. The same holds for fullmput.
uint32_t fullmlen(uint32_t kind, const void *o)
{
	switch (kind) {
	case AGGR_K_HIST: return rts_aggr_histmlen(static_cast<const aggr_hist_t *>(o));
	case AGGR_K_INST: return rts_aggr_instmlen(static_cast<const aggr_inst_t *>(o));
	case AGGR_K_FLT: return rts_aggr_fltmlen(static_cast<const aggr_flt_t *>(o));
	case AGGR_K_FLFT: return rts_aggr_flftmlen(static_cast<const aggr_flft_t *>(o));
	default: return rts_aggr_cfgmlen(static_cast<const aggr_cfg_t *>(o));
	}
}

uint32_t fullmput(uint32_t kind, const void *o, int op, uint8_t *b)
{
	switch (kind) {
	case AGGR_K_HIST: return rts_aggr_histmput(static_cast<const aggr_hist_t *>(o), op, 0, b);
	case AGGR_K_INST: return rts_aggr_instmput(static_cast<const aggr_inst_t *>(o), op, 0, b);
	case AGGR_K_FLT: return rts_aggr_fltmput(static_cast<const aggr_flt_t *>(o), op, 0, b);
	case AGGR_K_FLFT: return rts_aggr_flftmput(static_cast<const aggr_flft_t *>(o), op, 0, b);
	default: return rts_aggr_cfgmput(static_cast<const aggr_cfg_t *>(o), op, 0, b);
	}
}

int rts_aggr_cfg_ifstate_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	// Messages are built just for user daemon clients; for another client type, or without an
	// owner, the answer is that there is nothing to send.
	if (owner == nullptr || *owner == nullptr || (*owner)->rts_ifcl_type != IFSTATE_CLIENT_USER_DAEMON)
		return IFS_ASYNC_NOTHING;
	routecb_t *rtcb = rts_client_rtcb(owner);
	struct rts_ifstate *ifs = rts_ifstate_of_ident(ident);
	rts_aggr_ifstate *r = rec_of(ifs);
	if (r->kind >= AGGR_NKINDS)
		return EINVAL;
	const void *obj = object_of(r->kind, field);
	uint32_t len;
	// A delete is sized from the identity, and an add or change from the live object. Whichever
	// source is needed must exist, otherwise the client gets EINVAL instead of a message.
	if (op == RTM_DELETE) {
		if (r->del == nullptr)
			return EINVAL;
		len = delmlen(r->kind, r->del);
	} else {
		if (obj == nullptr)
			return EINVAL;
		len = fullmlen(r->kind, obj);
	}
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	// The scratch buffer is tried after the mbuf was obtained, so a null b covers both failures
	// and the branch below frees the mbuf if there is one.
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(len, M_TEMP, M_NOWAIT | M_ZERO) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		return ENOBUFS;
	}
	uint32_t put = op == RTM_DELETE ? delmput(r->kind, r->del, b) : fullmput(r->kind, obj, op, b);
	// The buffer was sized by the length function, so a builder that wrote another count has
	// either overrun it or left a gap. Each length function and its builder must change together.
	if (put != len)
		panic("%s: length mismatch len=%d:put=%d",
		    op == RTM_DELETE ? "rts_aggr_cfg_ifstate_asyncdelmsg" : "rts_aggr_cfg_ifstate_asyncmsg", (int)len,
		    (int)put);
	m_copyback(m, 0, (int)len, b);
	free(b, M_TEMP);
	// On failure the mbuf still belongs to this function and is freed here; on success it has been
	// handed over.
	int error = rts_inputifstate(m, ifs, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

// Returns the parent if this client still has to take it, otherwise null. A null parent means the
// object has no record and holds nothing back.
struct rts_ifstate *parent_if(struct rts_ifstate_client *client, struct rts_ifstate *p)
{
	return p != nullptr ? rts_ifstate_chk_if_interesting(client, p, 0) : nullptr;
}

struct rts_ifstate *rts_aggr_cfg_ifstate_depend(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	// Instances are the one kind with dependencies. The first outstanding parent found is
	// returned, in the order filter, fast filter, collector set, file format, card configurations,
	// histograms; null means the instance may go.
	if (field == nullptr || *field == nullptr || rec_of(*field)->kind != AGGR_K_INST)
		return nullptr;
	auto *i = static_cast<aggr_inst_t *>(object_of(AGGR_K_INST, field));
	if (struct aggr_flt_t *f = aggr_flt_find(i->b.filter_id))
		if (struct rts_ifstate *p = parent_if(client, f->ifs))
			return p;
	if (aggr_flft_params.present)
		if (struct rts_ifstate *p = parent_if(client, aggr_flft_params.ifs))
			return p;
	// The collector's settings an instance exports through: the set and the
	// file format in the last slot.
	if (cp_params[CP_AGGR_SLOT].in_use)
		if (struct rts_ifstate *p = parent_if(client, cp_params[CP_AGGR_SLOT].ifstate))
			return p;
	if (fspec_params[CP_AGGR_SLOT].in_use)
		if (struct rts_ifstate *p = parent_if(client, fspec_params[CP_AGGR_SLOT].ifstate))
			return p;
	// Card ids are chosen by the sender and may be 0, while aggr_cfg_next gives the entry after an
	// id. Looking up 0 first keeps card 0 in the walk; with cards 0 and 3 it visits both.
	struct aggr_cfg_t *c = aggr_cfg_find(0);
	for (c = c != nullptr ? c : aggr_cfg_next(0); c != nullptr; c = aggr_cfg_next(c->b.id))
		if (struct rts_ifstate *p = parent_if(client, c->ifs))
			return p;
	for (auto &h : aggr_hist_table)
		if (h.present)
			if (struct rts_ifstate *p = parent_if(client, h.ifs))
				return p;
	return nullptr;
}

// The collector's commit marker follows the first instance this client
// still has to take, so a card sees the marker after what it commits.
struct rts_ifstate *rts_aggr_marker_parent(struct rts_ifstate_client *client)
{
	for (struct aggr_inst_t *i = aggr_inst_next(0); i != nullptr; i = aggr_inst_next(i->b.id))
		if (struct rts_ifstate *p = parent_if(client, i->ifs))
			return p;
	return nullptr;
}

// Releases the identity together with the record. For a record that was never detached, or whose
// identity could not be allocated, the pointer is null and that free does nothing.
void rts_aggr_cfg_ifstate_free(struct rts_ifstate *ifs)
{
	rts_aggr_ifstate *r = rec_of(ifs);
	free(r->del, M_IFSTATE);
	free(r, M_IFSTATE);
}

// Returns the size of the description, 16 bytes plus the name with its NUL, and fills the buffer
// when one is given. A caller can pass null to learn the size first: a filter named "abcd" needs
// 16 + 5 = 21.
int rts_aggr_cfg_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	rts_aggr_ifstate *r = rec_of(rts_ifstate_of_ident(ident));
	const void *obj = r->kind < AGGR_NKINDS ? object_of(r->kind, field) : nullptr;
	uint32_t id = 0, nl = 0;
	const char *name = "";
	// The saved identity wins over the live object, so a deleted record is still described by the
	// id and name it had.
	if (r->del != nullptr) {
		id = r->del->id;
		nl = del_name_len(r->del, r->kind);
		name = r->del->name;
	} else if (obj != nullptr) {
		if (r->kind == AGGR_K_FLFT)
			id = static_cast<const aggr_flft_t *>(obj)->b.op;
		else {
			ident_of(r->kind, obj, &id, &name);
			nl = (uint32_t)strnlen(name, AGGR_NAME_LEN - 1) + 1;
		}
	}
	if (buffer != nullptr) {
		auto *b = static_cast<uint8_t *>(buffer);
		memset(b, 0, 16);
		memcpy(b, &id, sizeof(id));
		if (nl != 0) {
			memcpy(b + 16, name, nl - 1);
			b[16 + nl - 1] = 0;
		}
	}
	return (int)(16 + nl);
}

void rts_aggr_cfg_ifstate_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	rts_aggr_ifstate *r = rec_of(ifs);
	const void *obj = r->kind < AGGR_NKINDS ? object_of(r->kind, ifs->rts_ifs_ptr.get()) : nullptr;
	uint32_t id = r->del != nullptr ? r->del->id : 0;
	const char *name = r->del != nullptr && r->kind != AGGR_K_FLFT ? r->del->name : "";
	// A live object overrides the saved identity. With neither, the line is still written, with id
	// 0 and an empty name.
	if (obj != nullptr)
		ident_of(r->kind, obj, &id, &name);
	switch (r->kind) {
	case AGGR_K_HIST:
		snprintf(buf, (size_t)len, "%s AG_CFG(histogram): iftype (%s) id (%d)\n", tag, "aggr histogram", (int)id);
		break;
	case AGGR_K_INST: {
		// The object is null once the instance is detached, so the filter and file format fall
		// back to placeholders, while the name and id come from the identity.
		auto *i = static_cast<const aggr_inst_t *>(obj);
		snprintf(buf, (size_t)len, "%s AG_CFG(Instance): iftype (%s) inst (%s:%d) filter (%s:%d) fspec(%s)\n", tag,
		    "aggr instance", name, (int)id, i != nullptr ? i->b.filter : "Unkwn", i != nullptr ? (int)i->b.filter_id : 0,
		    i != nullptr ? i->b.fspec : "Unkwn");
		break;
	}
	case AGGR_K_FLT:
		snprintf(buf, (size_t)len, "%s AG_CFG(Filter): iftype (%s) filter_id (%d) filter_name (%s)\n", tag,
		    "aggr filter", (int)id, name);
		break;
	case AGGR_K_FLFT:
		snprintf(buf, (size_t)len, "%s AG_CFG(Fast filter): iftype (%s)\n", tag, "aggr filter fast");
		break;
	default:
		snprintf(buf, (size_t)len, "%s AG_CFG(Cnsld cfg): iftype (%s) pic_id (%d) pic_name (%s)\n", tag, "aggr cfg",
		    (int)id, name);
		break;
	}
}

// The table is positional, so its entries must follow the member order of rts_ifstate_methods; the
// null slots are methods this type does not supply.
const struct rts_ifstate_methods rts_aggr_config_methods = { rts_aggr_cfg_ifstate_asyncmsg,
	rts_aggr_cfg_ifstate_depend, nullptr, rts_aggr_cfg_ifstate_free, rts_aggr_cfg_ifstate_info, nullptr, nullptr,
	rts_aggr_cfg_ifstate_log, nullptr };

// Creates the record for a new object and links it through the object's field. Failure is not
// reported to the caller: the object simply has no record, and change and detach then do nothing
// because the field is null.
void attach(uint32_t kind, struct rts_ifstate **field)
{
	if (rts_ifstate_type_methods(IFS_TYPE_AGGR) == nullptr)
		return;
	auto *r = static_cast<rts_aggr_ifstate *>(malloc(sizeof(rts_aggr_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr) {
		log(LOG_ERR, "%s: Failed to allocate ifstate\n", "rts_aggr_ifstate_attach");
		return;
	}
	r->kind = kind;
	struct rts_ifstate_ident *ident = nullptr;
	// If the chain refuses the record, it is freed here, and the field is cleared so that the
	// object keeps no pointer to freed memory.
	if (rts_ifstate_new(&r->ifs, IFS_TYPE_AGGR, field, &ident, 0, 0) != 0) {
		free(r, M_IFSTATE);
		*field = nullptr;
		return;
	}
	rts_ifstate_stamp_sender(ident);
}

void change(struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	rts_ifstate_chg(ifs, &ident, 0);
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
}

// Copies id and name onto the record before the delete is issued, so callers may free or reuse the
// object as soon as this returns. It must run while the name is still intact.
void detach(uint32_t kind, struct rts_ifstate **field, uint32_t id, const char *name)
{
	struct rts_ifstate *ifs = *field;
	if (ifs == nullptr)
		return;
	uint32_t nl = kind == AGGR_K_FLFT ? 0 : (uint32_t)strnlen(name, AGGR_NAME_LEN - 1) + 1;
	// The identity and its name are one allocation. The name has nl bytes of room and M_ZERO
	// supplies the terminator, which is why the copy stops at nl - 1.
	auto *d = static_cast<aggr_del_ident *>(malloc(sizeof(aggr_del_ident) + nl, M_IFSTATE, M_NOWAIT | M_ZERO));
	rts_aggr_ifstate *r = rec_of(ifs);
	if (d != nullptr) {
		d->id = id;
		if (nl != 0)
			memcpy(d->name, name, nl - 1);
	}
	// Without an identity the delete still goes; its message is then
	// refused to readers rather than made up.
	r->del = d;
	// The stamp and the identity are set before the delete call, and the record is not touched
	// after it; the object's field is then cleared to cut the last link from its side.
	rts_ifstate_stamp_sender(&ifs->rts_ifs_ident);
	rts_ifstate_selective_del(ifs, ifstate_all_clients_mask, 1);
	*field = nullptr;
}

void rts_aggr_ifstate_init(void *)
{
	if (rts_ifstate_registry == nullptr)
		return;
	// The hook lets the collector ask which instance its commit marker must wait for. Without an
	// ifstate registry, neither the hook nor the methods are installed.
	rts_cp_marker_parent_hook = rts_aggr_marker_parent;
	int ret = rts_ifstate_register(IFS_TYPE_AGGR, &rts_aggr_config_methods, 0);
	if (ret != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/rtsock_aggregator_ifstate",
		    __LINE__);
}

} // namespace

// Thin per-kind entry points: each pairs the kind with the field of its own object type, and that
// pairing is what object_of relies on later.
void rts_aggr_hist_ifstate_attach(struct aggr_hist_t *h) { attach(AGGR_K_HIST, &h->ifs); }
void rts_aggr_inst_ifstate_attach(struct aggr_inst_t *i) { attach(AGGR_K_INST, &i->ifs); }
void rts_aggr_flt_ifstate_attach(struct aggr_flt_t *f) { attach(AGGR_K_FLT, &f->ifs); }
void rts_aggr_flft_ifstate_attach(struct aggr_flft_t *f) { attach(AGGR_K_FLFT, &f->ifs); }
void rts_aggr_cfg_ifstate_attach(struct aggr_cfg_t *c) { attach(AGGR_K_CFG, &c->ifs); }
void rts_aggr_hist_ifstate_change(struct aggr_hist_t *h) { change(h->ifs); }
void rts_aggr_inst_ifstate_change(struct aggr_inst_t *i) { change(i->ifs); }
void rts_aggr_flt_ifstate_change(struct aggr_flt_t *f) { change(f->ifs); }
void rts_aggr_flft_ifstate_change(struct aggr_flft_t *f) { change(f->ifs); }
void rts_aggr_cfg_ifstate_change(struct aggr_cfg_t *c) { change(c->ifs); }
void rts_aggr_hist_ifstate_detach(struct aggr_hist_t *h)
{
	detach(AGGR_K_HIST, &h->ifs, (uint32_t)(h - aggr_hist_table), h->b.name);
}
void rts_aggr_inst_ifstate_detach(struct aggr_inst_t *i) { detach(AGGR_K_INST, &i->ifs, i->b.id, i->b.name); }
void rts_aggr_flt_ifstate_detach(struct aggr_flt_t *f) { detach(AGGR_K_FLT, &f->ifs, f->b.id, f->b.name); }
void rts_aggr_flft_ifstate_detach(struct aggr_flft_t *f) { detach(AGGR_K_FLFT, &f->ifs, 0, ""); }
void rts_aggr_cfg_ifstate_detach(struct aggr_cfg_t *c) { detach(AGGR_K_CFG, &c->ifs, c->b.id, c->b.name); }

// These take the name length without the NUL and add it, with no padding, which matches the delete
// message: a six-character card name gives 48 + 7 = 55. The fast filter has no name to add.
uint32_t rts_aggr_cfg_ifstate_mlen(uint32_t namelen) { return AGGR_CFG_LEN + namelen + 1; }
uint32_t rts_aggr_flt_ifstate_mlen(uint32_t namelen) { return AGGR_FLT_LEN + namelen + 1; }
uint32_t rts_aggr_inst_ifstate_mlen(uint32_t namelen) { return AGGR_INST_LEN + namelen + 1; }
uint32_t rts_aggr_flft_ifstate_mlen(void) { return AGGR_FLFT_LEN; }

// Opens a record for code outside this file. False means it is null or of another type, and the
// outputs are left unwritten. After a detach the object comes back null, and del is set if the
// identity could be allocated.
bool rts_aggr_ifstate_parts(struct rts_ifstate *ifs, uint32_t *kind, void **object, const struct aggr_del_ident **del)
{
	if (ifs == nullptr || ifs->rts_ifs_ident.ifs_type != IFS_TYPE_AGGR)
		return false;
	rts_aggr_ifstate *r = rec_of(ifs);
	*kind = r->kind;
	*object = r->kind < AGGR_NKINDS ? object_of(r->kind, ifs->rts_ifs_ptr.get()) : nullptr;
	*del = r->del;
	return true;
}

// Runs second within the ifstate stage, because the init function tests the registry and registers
// with it.
SYSINIT(rts_aggr_ifstate, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_aggr_ifstate_init, nullptr);
