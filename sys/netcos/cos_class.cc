// Classifier tables, fragmentation maps, RED drop profiles and rewrite
// tables (types 34, 71, 36 and 37): tables of their own, most of them bound
// to units; one message may make a table, bind a unit, or both.
#include "sys/net/if/if.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

namespace {

// The same numbers come in with the request, go back in the reply and are handed to the listeners.
// A get asks for the exact key; a getnext asks for the first key after the one given, so a walk
// feeds each reply's key into the next request.
constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;

// The lists keep ascending ids; Item is a classifier or fragmentation table.
template <typename Head, typename Item> Item *list_get(Head *h, uint16_t id)
{
	// Ascending order lets the search stop early: with ids 3, 7 and 9 listed, a lookup of 5 ends
	// at 7 and gives nullptr.
	Item *t;
	LIST_FOREACH(t, h, link) {
		if (t->id == id)
			return t;
		if (t->id > id)
			break;
	}
	return nullptr;
}

// The id given need not be listed itself, since the first larger one is taken. With 3, 7 and 9,
// both 3 and 5 lead to 7, so a walk goes on even when the table it stood on has been deleted.
template <typename Head, typename Item> Item *list_getnext(Head *h, uint16_t id)
{
	Item *t;
	LIST_FOREACH(t, h, link)
		if (t->id > id)
			return t;
	return nullptr;
}

// false when the id is already listed.
template <typename Head, typename Item> bool list_insert(Head *h, Item *n)
{
	// The tail is remembered because the list head has no pointer to it. With 3 and 7 listed, 5
	// goes in before 7 and 9 goes in after the remembered 7; an empty list leaves last null and
	// the item becomes the head.
	Item *t, *last = nullptr;
	LIST_FOREACH(t, h, link) {
		// In ascending order an equal id is met before a larger one, so a duplicate is found
		// before the list has been touched.
		if (t->id == n->id)
			return false;
		if (t->id > n->id) {
			LIST_INSERT_BEFORE(t, n, link);
			return true;
		}
		last = t;
	}
	if (last != nullptr)
		LIST_INSERT_AFTER(last, n, link);
	else
		LIST_INSERT_HEAD(h, n, link);
	return true;
}

// A table made (add) or its entries replaced (change); the entries are
// the table's from here on, or freed on failure. *made is the new table.
template <typename Head, typename Item, typename Entry>
int table_put(Head *h, uint16_t id, uint16_t count, Entry *e, bool change, Item **made, Item **out)
{
	// On an add *made and *out both name the new table. On a change only *out is set, so callers
	// start *made at nullptr and later use it to tell whether there is a table of their own to
	// undo.
	Item *t;
	if (!change) {
		// M_NOWAIT means the allocation may fail instead of sleeping, and M_ZERO starts the fields
		// not set below, such as ifs, at zero.
		t = static_cast<Item *>(malloc(sizeof(Item), M_COS, M_NOWAIT | M_ZERO));
		if (t == nullptr) {
			free(e, M_COS);
			return ENOMEM;
		}
		t->id = id;
		t->count = count;
		t->entries = e;
		// A duplicate id shows up only here, after the allocation, so both the new table and its
		// entries have to go.
		if (!list_insert(h, t)) {
			free(e, M_COS);
			free(t, M_COS);
			return EEXIST;
		}
		*made = t;
	} else {
		t = list_get<Head, Item>(h, id);
		if (t == nullptr) {
			free(e, M_COS);
			return ENOENT;
		}
		// The old entries go only once the table has been found, so an ENOENT leaves the lists as
		// they were. The table itself stays in place: pointers to it remain good, pointers into
		// its old entries do not.
		free(t->entries, M_COS);
		t->entries = e;
		t->count = count;
	}
	*out = t;
	return 0;
}

// The answer to a get built by `put` into a zeroed buffer of `len` bytes.
template <typename Put> int send_reply(uint32_t len, const char *who, struct mbuf **mp, Put put)
{
	// The builder must write exactly the length the caller computed with the matching mlen
	// function, because that length sizes this buffer. The buffer passes to cos_send_built, so
	// there is no free here; success comes back as -1 with the reply in *mp.
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	return cos_send_built(b, len, put(b), who, mp);
}

// A request's unit: 0 when none is named, else whether it exists.
bool ifl_named(uint32_t ifl_index) { return ifl_index != 0; }
bool ifl_exists(uint32_t ifl_index) { return ifl_get_by_index(ifl_index) != nullptr; }

// ---- classifier ----

int class_add(uint32_t ifl, uint16_t id, uint16_t type, uint16_t value, uint16_t count, struct cos_class_entry *e,
    bool change)
{
	// The type indexes class_map further down, so it is bounded before anything else happens. No
	// entries and no unit would leave nothing to do. This function owns e, hence the free on
	// refusal.
	if (type < 1 || type >= COS_CLASS_TYPES || (count == 0 && !ifl_named(ifl)) ||
	    (ifl_named(ifl) && !ifl_exists(ifl))) {
		free(e, M_COS);
		return EINVAL;
	}
	// These two are kept apart for the undo: t is the table this message touched, made is set only
	// if the message created it. A binding that fails must not remove a table that was there
	// before.
	struct cos_class_table_t *made = nullptr, *t = nullptr;
	// A fixed classifier never gets a table. Its single entry carries the value to bind, which is
	// taken out below.
	if (count != 0 && type != COS_CLASS_FIXED) {
		// On failure table_put has already freed the entries, so a second free here would be a
		// double free.
		if (int r = table_put(&cos_class_list, id, count, e, change, &made, &t))
			return r;
		t->class_type = type;
		// Clearing the pointer turns the free below into a no-op when the table has taken the
		// entries.
		e = nullptr;   // the table keeps them
	}
	uint16_t bound = id;
	int error = 0;
	// For the fixed type the slot holds the entry's value, not the message's id: one entry with
	// value 3 gives bound 3, whatever id says. The count is tested first because e[0] exists only
	// with an entry present.
	if (type == COS_CLASS_FIXED) {
		if (count != 1)
			error = EINVAL;
		else
			bound = e[0].value;
	}
	free(e, M_COS);
	if (error == 0 && ifl_named(ifl)) {
		// The lookup follows table_put so that one message can create a table and bind a unit to
		// it. An add needs an empty slot and a change needs a full one. A record made in the
		// condition goes on to the occupied test, so rts_cos_malloc_cosinfo has to hand it out
		// with its slots empty.
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		// The empty mark depends on the type, so a slot must be compared with the mark of its own
		// type and not simply with 0.
		uint16_t none = type == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
		// A slot holding its empty value reads as unbound, and the unit's
		// record could go while the binding's ifstate record still names
		// the slot.
		if (bound == none || (type != COS_CLASS_FIXED && rts_cos_get_class_table(id) == nullptr))
			error = EINVAL;
		else if (change)
			error = ci == nullptr || ci->class_map[type].id == none ? ENOENT : 0;
		else if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl)) == nullptr)
			error = ENOMEM;
		else if (ci->class_map[type].id != none)
			error = EEXIST;
		if (error == 0) {
			ci->class_map[type].id = bound;
			ci->class_map[type].value = value;
		} else if (ci != nullptr && !change) {
			cos_release_if_empty(ci);
		}
	}
	if (error != 0) {
		// No table without its report: the one this message made goes again.
		if (made != nullptr) {
			// The table is unlinked first because rts_cos_free_class_table does not touch the
			// list; freeing it while linked would leave a dangling element.
			LIST_REMOVE(made, link);
			rts_cos_free_class_table(made);
		}
		return error;
	}
	// The ifstate records are touched only after every check has passed, so the error paths above
	// have no announcement to take back. The table's record comes before that of the binding which
	// refers to it.
	if (made != nullptr)
		rts_cos_class_table_ifstate_attach(made);
	else if (t != nullptr)
		rts_cos_class_table_ifstate_change(t);
	if (ifl_named(ifl)) {
		if (change)
			rts_cos_class_iflmap_ifstate_change(ifl_get_by_index(ifl), bound, type);
		else
			rts_cos_class_iflmap_ifstate_attach(ifl_get_by_index(ifl), bound, type);
	}
	// With a binding alone t is null and count is 0. The first non-zero listener result becomes
	// the answer to the request, but the table and the binding stay in place.
	return rts_cos_class_report(change ? OP_CHANGE : OP_ADD, ifl, bound, type, count, t);
}

// Without a unit the table itself is deleted; with one only that unit's binding goes and the table
// stays listed. The entries are just read here and remain the caller's to free.
int class_delete(uint32_t ifl, uint16_t id, uint16_t type, uint16_t count, const struct cos_class_entry *e)
{
	if (!ifl_named(ifl)) {
		struct cos_class_table_t *t = id != 0 ? rts_cos_get_class_table(id) : nullptr;
		if (t == nullptr)
			return EINVAL;
		// The listeners are given the type and count stored in the table, not those of the
		// message. A non-zero result refuses the delete while the table is still whole and linked.
		if (int r = rts_cos_class_detach(0, id, t->class_type, t->count, t))
			return r;
		LIST_REMOVE(t, link);
		rts_cos_free_class_table(t);
		return 0;
	}
	if (type < 1 || type >= COS_CLASS_TYPES)
		return EINVAL;
	// Deleting a binding of a unit that is gone counts as done, so a late delete is no error.
	if (!ifl_exists(ifl))
		return 0;
	uint16_t bound = id;
	if (type == COS_CLASS_FIXED) {
		if (count != 1)
			return EINVAL;
		bound = e[0].value;
	}
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	uint16_t none = type == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
	if (ci == nullptr || ci->class_map[type].id == none)
		return ENOENT;
	// The listeners are asked before anything changes, so a refusal leaves the binding as it was.
	if (int r = rts_cos_class_detach(ifl, bound, type, count, nullptr))
		return r;
	// The order matters: the binding's ifstate record names the slot, so it is detached before the
	// slot is emptied, and the unit's record is released last because ci may be freed by that
	// call.
	rts_cos_class_iflmap_ifstate_detach(ifl_get_by_index(ifl), type);
	ci->class_map[type].id = none;
	ci->class_map[type].value = 0;
	cos_release_if_empty(ci);
	return 0;
}

int class_send(int op, uint32_t seq, const struct cos_class_table_t *t, uint16_t id, uint32_t ifl, uint16_t type,
    struct mbuf **mp)
{
	return send_reply(rts_cosclassmlen(t, type), "rts_cosclassmproc", mp,
	    [&](uint8_t *b) { return rts_cosclassmput(op, seq, t, id, ifl, type, b); });
}

int class_get(int op, uint32_t seq, uint32_t ifl, uint16_t id, uint16_t type, uint16_t query, struct mbuf **mp)
{
	// A query of 1 reads the tables by id, other values read the units' bindings. The table's own
	// id goes into the reply, since on a getnext it differs from the one asked for.
	if (query == 1) {
		const struct cos_class_table_t *t =
		    op == OP_GET ? rts_cos_get_class_table(id) : rts_cos_getnext_class_table(id);
		if (t == nullptr)
			return ENOENT;
		return class_send(op, seq, t, t->id, ifl, type, mp);
	}
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (op == OP_GET) {
		// The bound on type comes before the use of class_map below, because on this path the
		// value is straight from the message.
		if (type >= COS_CLASS_TYPES || ci == nullptr)
			return ENOENT;
		uint16_t none = type == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
		if (ci->class_map[type].id == none)
			return ENOENT;
		return class_send(op, seq, nullptr, ci->class_map[type].id, ifl, type, mp);
	}
	// The walk is ordered by unit, then type. After unit 5, type 2, it looks at unit 5 from type 3
	// on, then at the next record from type 0. Widening before the addition keeps type 65535 from
	// wrapping to 0; a start past the last type just moves on to the next unit.
	uint32_t from = (uint32_t)type + 1;
	// If the unit has no record, the next higher unit takes its place and is searched from the
	// beginning, since the given type belonged to another unit.
	if (ci == nullptr) {
		ci = rts_cos_getnext_cosinfo(ifl);
		from = 0;
	}
	for (; ci != nullptr; ci = ci->next, from = 0) {
		for (uint32_t i = from; i < COS_CLASS_TYPES; i++) {
			uint16_t none = i == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
			if (ci->class_map[i].id != none)
				return class_send(op, seq, nullptr, ci->class_map[i].id, ci->ifl_index, (uint16_t)i, mp);
		}
	}
	return ENOENT;
}

// ---- fragmentation maps ----

int fragmap_add(uint32_t ifl, uint16_t id, uint16_t count, struct cos_fragmap_entry *e, bool change)
{
	if (count == 0 && !ifl_named(ifl))
		return EINVAL;
	if (ifl_named(ifl) && !ifl_exists(ifl)) {
		free(e, M_COS);
		return EINVAL;
	}
	// As in class_add, made marks a table this message created and is what the failure path
	// removes; a table that already existed is left listed.
	struct cos_fragmap_table_t *made = nullptr, *t = nullptr;
	if (count != 0)
		if (int r = table_put(&cos_fragmap_list, id, count, e, change, &made, &t))
			return r;
	int error = 0;
	if (ifl_named(ifl)) {
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		// Table 0 is the empty slot (see class_add).
		if (id == 0 || (!change && rts_cos_get_fragmap_table(id) == nullptr))
			error = EINVAL;
		else if (change)
			error = ci == nullptr || ci->fragmap_id == 0 ? ENOENT : 0;
		else if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl)) == nullptr)
			error = ENOMEM;
		else if (ci->fragmap_id != 0)
			error = EEXIST;
		// The slot is written only when every test has passed. After a failed add
		// cos_release_if_empty drops the record if it holds no binding, while a record with other
		// bindings survives.
		if (error == 0)
			ci->fragmap_id = id;
		else if (ci != nullptr && !change)
			cos_release_if_empty(ci);
	}
	if (error != 0) {
		if (made != nullptr) {
			LIST_REMOVE(made, link);
			rts_cos_free_fragmap_table(made);
		}
		return error;
	}
	// Table first, then the binding that refers to it, both after the last point at which the
	// request can be refused by the checks above.
	if (made != nullptr)
		rts_cos_fragmap_table_ifstate_attach(made);
	else if (t != nullptr)
		rts_cos_fragmap_table_ifstate_change(t);
	if (ifl_named(ifl)) {
		if (change)
			rts_cos_fragmap_iflmap_ifstate_change(ifl_get_by_index(ifl), id);
		else
			rts_cos_fragmap_iflmap_ifstate_attach(ifl_get_by_index(ifl), id);
	}
	return rts_cos_fragmap_report(change ? OP_CHANGE : OP_ADD, ifl, id, count, t);
}

// For a unit the message's id is ignored, as a unit has one fragmentation map slot: what is bound
// there is removed and that id is reported.
int fragmap_delete(uint32_t ifl, uint16_t id)
{
	if (!ifl_named(ifl)) {
		struct cos_fragmap_table_t *t = id != 0 ? rts_cos_get_fragmap_table(id) : nullptr;
		if (t == nullptr)
			return EINVAL;
		if (int r = rts_cos_fragmap_detach(0, id, t))
			return r;
		LIST_REMOVE(t, link);
		rts_cos_free_fragmap_table(t);
		return 0;
	}
	if (!ifl_exists(ifl))
		return 0;
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (ci == nullptr || ci->fragmap_id == 0)
		return ENOENT;
	// The slot still holds its id here because the listeners are told which map is being unbound.
	// It is cleared only after they agree and the ifstate record is detached.
	if (int r = rts_cos_fragmap_detach(ifl, ci->fragmap_id, nullptr))
		return r;
	rts_cos_fragmap_iflmap_ifstate_detach(ifl_get_by_index(ifl));
	ci->fragmap_id = 0;
	cos_release_if_empty(ci);
	return 0;
}

int fragmap_send(int op, uint32_t seq, const struct cos_fragmap_table_t *t, uint16_t id, uint32_t ifl,
    struct mbuf **mp)
{
	return send_reply(rts_cosfragmapmlen(t), "rts_cosfragmapmput", mp,
	    [&](uint8_t *b) { return rts_cosfragmapmput(op, seq, t, id, ifl, b); });
}

int fragmap_get(int op, uint32_t seq, uint32_t ifl, uint16_t id, uint32_t query, struct mbuf **mp)
{
	if (query == 1) {
		const struct cos_fragmap_table_t *t =
		    op == OP_GET ? rts_cos_get_fragmap_table(id) : rts_cos_getnext_fragmap_table(id);
		if (t == nullptr)
			return ENOENT;
		return fragmap_send(op, seq, t, t->id, ifl, mp);
	}
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (op == OP_GET)
		return ci == nullptr || ci->fragmap_id == 0 ? ENOENT : fragmap_send(op, seq, nullptr, ci->fragmap_id, ifl, mp);
	if (ci == nullptr || ci->fragmap_id == 0)
		for (ci = rts_cos_getnext_cosinfo(ifl); ci != nullptr && ci->fragmap_id == 0; ci = ci->next) {
		}
	if (ci == nullptr)
		return ENOENT;
	return fragmap_send(op, seq, nullptr, ci->fragmap_id, ci->ifl_index, mp);
}

// ---- RED drop profiles ----

int red_add(uint16_t id, uint16_t count, struct cos_red_point *e, bool change)
{
	struct cos_red_profile_t *made = nullptr, *p = nullptr;
	if (int r = table_put(&cos_red_list, id, count, e, change, &made, &p))
		return r;
	// The add tells the listeners first and then attaches the ifstate record, whatever they
	// answered. A change also updates its record regardless, but returns their result.
	if (!change) {
		rts_cos_red_report(OP_ADD, p);   // not the add's result
		rts_cos_red_ifstate_attach(p);
		return 0;
	}
	int r = rts_cos_red_report(OP_CHANGE, p);
	rts_cos_red_ifstate_change(p);
	return r;
}

int red_delete(uint16_t id)
{
	struct cos_red_profile_t *p = rts_cos_get_red_table(id);
	if (p == nullptr)
		return ENOENT;
	// Listeners may refuse while the profile is still listed. Only after that is it unlinked and
	// freed, in this order because the free leaves the list alone.
	if (int r = rts_cos_red_detach(p))
		return r;
	LIST_REMOVE(p, link);
	rts_cos_free_red_profile(p);
	return 0;
}

// Profiles 1000-3048 may live only in the engines.
constexpr uint16_t RED_REMOTE_FIRST = 1000, RED_REMOTE_LAST = 3048;

// The engines' answer (profile at 0, count at 4, from 16 a record of 8
// bytes a point, its first two the point) as the daemon's message.
int red_format_answer(int op, uint32_t seq, const uint8_t *a, uint32_t len, struct mbuf **mp)
{
	// This profile is a temporary on the stack that is never listed; it only gives rts_cosredmput
	// the shape it expects. Its entries therefore come from M_TEMP and must not go through
	// rts_cos_free_red_profile.
	struct cos_red_profile_t p = {};
	p.id = le16dec(a);
	p.count = le16dec(a + 4);
	// The engine layer keeps only whole points; never read past them.
	if ((len - COS_RED_ANSWER_HDR) / COS_RED_ANSWER_POINT < p.count)
		p.count = (uint16_t)((len - COS_RED_ANSWER_HDR) / COS_RED_ANSWER_POINT);
	// Room for at least one point is requested, so an empty profile cannot be confused with a
	// failed allocation.
	p.entries = static_cast<struct cos_red_point *>(
	    malloc(sizeof(struct cos_red_point) * (p.count ? p.count : 1), M_TEMP, M_NOWAIT));
	// The second allocation is tried only if the first succeeded, so a null b covers both
	// failures; the free of p.entries below then gets either the array or a null.
	auto *b = p.entries != nullptr ? static_cast<uint8_t *>(malloc(rts_cosredmlen(p.count), M_TEMP, M_NOWAIT | M_ZERO))
	                               : nullptr;
	if (b == nullptr) {
		free(p.entries, M_TEMP);
		log(LOG_DEBUG, "%s m NULL, profile %d\n", "cos_msg_red_drop_format_mput", p.id);
		return ENOBUFS;
	}
	for (uint32_t i = 0; i < p.count; i++) {
		const uint8_t *r = a + COS_RED_ANSWER_HDR + COS_RED_ANSWER_POINT * i;
		// Only the first two bytes of each record are carried over; the other six have no place in
		// the daemon's message.
		p.entries[i] = { r[0], r[1] };
	}
	// The message is built before cos_send_built runs, as its argument, and holds a copy of the
	// points. That is why the temporary array can be freed right after.
	int e = cos_send_built(b, rts_cosredmlen(p.count), rts_cosredmput(op, seq, &p, b), "rts_cosredmproc", mp);
	free(p.entries, M_TEMP);
	return e;
}

// One profile asked of the engines: -1 with the reply in *mp, EAGAIN
// (the statistics layer answers later), or an error for the kernel's
// own records to answer.
int rts_cos_red_drop_get_from_remote(uint16_t id, uint32_t seq, int op, struct mbuf **mp)
{
	// Until the engine layer has started there is no table of operations, and the error lets
	// red_get fall back to the kernel's records.
	const struct cos_stats_ops *o = cos_stats_ops;
	if (o == nullptr)
		return EOPNOTSUPP;
	struct pfestat_req *req = o->red_create();
	if (req == nullptr) {
		log(LOG_ERR, "%s: failed to request pfestat for profile %d\n", "rts_cos_red_drop_get_from_remote", id);
		return ENOMEM;
	}
	if (int e = o->red_to_pfe(req, id, (uint16_t)op)) {
		o->kept_destroy(req);
		log(LOG_ERR, "%s: msg to PFE failed for profile %d\n", "rts_cos_red_drop_get_from_remote", id);
		return e;
	}
	const char *who = "rts_cos_red_drop_req_wait_and_reply";
	int e = o->wait(req);
	// On this path the request is deliberately not destroyed: the later answer still needs it. The
	// other exits after its creation release it with kept_destroy.
	if (e == EAGAIN)
		return EAGAIN;
	if (e != 0) {
		log(LOG_INFO, "%s: after wait err 0x%x, profile %d\n", who, e, id);
		o->kept_destroy(req);
		return e;
	}
	uint32_t len = 0;
	const uint8_t *a = o->kept(req, &len);
	// The length test also protects the subtraction in red_format_answer, which is unsigned and
	// would wrap for an answer shorter than the header. To red_get the error code only means that
	// the engines had nothing usable.
	if (a == nullptr || len < COS_RED_ANSWER_HDR) {
		log(LOG_DEBUG, "%s red_drop_msg NULL to %s profile %d\n", who, op == OP_GET ? "GET" : "GETNEXT", id);
		o->kept_destroy(req);
		return EEXIST;
	}
	// The answer belongs to the request, so it has to be formatted before the request is
	// destroyed.
	e = red_format_answer(op, seq, a, len, mp);
	o->kept_destroy(req);
	// Success leaves here as 0: the -1 of cos_send_built is mapped to it, and red_get turns it
	// back into the -1 its own caller expects.
	return e == -1 ? 0 : e;
}

int red_send(int op, uint32_t seq, const struct cos_red_profile_t *p, struct mbuf **mp)
{
	return send_reply(rts_cosredmlen(p->count), "rts_cosredmproc", mp,
	    [&](uint8_t *b) { return rts_cosredmput(op, seq, p, b); });
}

// Gets of profiles the engines may hold ask them first (unless the
// daemon wants the kernel's records only); whatever they cannot answer
// comes from the kernel's records.
int red_get(int op, uint32_t seq, uint16_t id, uint32_t request, struct mbuf **mp)
{
	const bool local = request == COS_REQ_LOCAL;
	if (op == OP_GET) {
		// Both ends of the range belong to it: 1000 and 3048 are asked of the engines, 999 and
		// 3049 come straight from the kernel's records.
		if (!local && id >= RED_REMOTE_FIRST && id <= RED_REMOTE_LAST) {
			int e = rts_cos_red_drop_get_from_remote(id, seq, op, mp);
			// EAGAIN must not fall through to the kernel's records, or the daemon would be
			// answered twice, now and when the engines reply. Other errors do fall through.
			if (e == EAGAIN)
				return e;
			if (e == 0)
				return -1;
		}
		const struct cos_red_profile_t *p = rts_cos_get_red_table(id);
		return p != nullptr ? red_send(op, seq, p, mp) : ENOENT;
	}
	// The kernel's successor is looked up first, and the engines are asked only if it is missing
	// or beyond 3048. After 1500, a listed 2000 is answered at once; if the next listed is 4000,
	// the engines are tried and 4000 is the fallback. From 3048 on they are not asked.
	const struct cos_red_profile_t *p = rts_cos_getnext_red_table(id);
	if (!local && id < RED_REMOTE_LAST && (p == nullptr || p->id > RED_REMOTE_LAST)) {
		int e = rts_cos_red_drop_get_from_remote(id, seq, op, mp);
		if (e == EAGAIN)
			return e;
		if (e == 0)
			return -1;
	}
	return p != nullptr ? red_send(op, seq, p, mp) : ENOENT;
}

// ---- rewrite tables ----

bool rewrt_type_ok(uint16_t type) { return type >= 1 && type < COS_CLASS_TYPES; }

// proto is used as an index without a test here; rts_cosrewrtmproc has already bounded it and
// checked that the unit exists. A new caller must do the same.
int rewrt_add(uint32_t ifl, uint16_t id, uint16_t type, uint16_t proto, uint16_t value, uint16_t count,
    struct cos_rewrt_entry *e, bool change)
{
	if (!rewrt_type_ok(type) || (count == 0 && !ifl_named(ifl))) {
		free(e, M_COS);
		return EINVAL;
	}
	struct cos_rewrt_table_t *made = nullptr, *t = nullptr;
	if (count != 0) {
		if (int r = table_put(&cos_rewrt_list, id, count, e, change, &made, &t))
			return r;
		// This runs for a change as well, so replacing a table's entries can also give it a new
		// type.
		t->rewrite_type = type;
	}
	int error = 0;
	if (ifl_named(ifl)) {
		// Looked up after table_put, so the table made by this same message satisfies the
		// existence test.
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		// Table 0 is the empty slot (see class_add).
		if (id == 0 || rts_cos_get_rewrt_table(id) == nullptr)
			error = EINVAL;
		else if (change)
			error = ci == nullptr || ci->rewrite_map[type][proto].id == 0 ? ENOENT : 0;
		else if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl)) == nullptr)
			error = ENOMEM;
		else if (ci->rewrite_map[type][proto].id != 0)
			error = EEXIST;
		if (error == 0) {
			ci->rewrite_map[type][proto].id = id;
			ci->rewrite_map[type][proto].value = value;
		} else if (ci != nullptr && !change) {
			cos_release_if_empty(ci);
		}
	}
	// Only a table made by this message is taken back, unlinked before it is freed. Entries
	// replaced by a change are not restored.
	if (error != 0) {
		if (made != nullptr) {
			LIST_REMOVE(made, link);
			rts_cos_free_rewrt_table(made);
		}
		return error;
	}
	if (made != nullptr)
		rts_cos_rewrt_table_ifstate_attach(made);
	else if (t != nullptr)
		rts_cos_rewrt_table_ifstate_change(t);
	if (ifl_named(ifl)) {
		if (change)
			rts_cos_rewrt_iflmap_ifstate_change(ifl_get_by_index(ifl), id, type, proto);
		else
			rts_cos_rewrt_iflmap_ifstate_attach(ifl_get_by_index(ifl), id, type, proto);
	}
	return rts_cos_rewrt_report(change ? OP_CHANGE : OP_ADD, t, id, ifl, type, proto, count);
}

int rewrt_delete(uint32_t ifl, uint16_t id, uint16_t type, uint16_t proto)
{
	if (!ifl_named(ifl)) {
		struct cos_rewrt_table_t *t = id != 0 ? rts_cos_get_rewrt_table(id) : nullptr;
		if (t == nullptr)
			return EINVAL;
		// The type and count come from the table; only proto is passed on from the message.
		if (int r = rts_cos_rewrt_detach(0, id, t->rewrite_type, proto, t->count, t))
			return r;
		LIST_REMOVE(t, link);
		rts_cos_free_rewrt_table(t);
		return 0;
	}
	if (!rewrt_type_ok(type))
		return EINVAL;
	if (!ifl_exists(ifl))
		return 0;
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (ci == nullptr || ci->rewrite_map[type][proto].id == 0)
		return ENOENT;
	// The slot lies inside the unit's record, so s must not be used after cos_release_if_empty,
	// which may free that record. The id is read for the report before it is cleared.
	struct cos_slot *s = &ci->rewrite_map[type][proto];
	if (int r = rts_cos_rewrt_detach(ifl, s->id, type, proto, 0, nullptr))
		return r;
	rts_cos_rewrt_iflmap_ifstate_detach(ifl_get_by_index(ifl), type, proto);
	s->id = 0;
	s->value = 0;
	cos_release_if_empty(ci);
	return 0;
}

int rewrt_send(int op, uint32_t seq, const struct cos_rewrt_table_t *t, uint16_t id, uint32_t ifl, uint16_t type,
    uint16_t proto, struct mbuf **mp)
{
	return send_reply(rts_cosrewrtmlen(t), "rts_cosrewrtmproc", mp,
	    [&](uint8_t *b) { return rts_cosrewrtmput(op, seq, t, id, ifl, type, proto, b); });
}

int rewrt_get(int op, uint32_t seq, uint32_t ifl, uint16_t id, uint16_t type, uint16_t proto, uint16_t query,
    struct mbuf **mp)
{
	if (query == 1) {
		const struct cos_rewrt_table_t *t =
		    op == OP_GET ? rts_cos_get_rewrt_table(id) : rts_cos_getnext_rewrt_table(id);
		if (t == nullptr)
			return ENOENT;
		// The type is the table's own, so the reply does not echo whatever type the request
		// carried.
		return rewrt_send(op, seq, t, t->id, ifl, t->rewrite_type, proto, mp);
	}
	if (op == OP_GET) {
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		if (ci == nullptr || type >= COS_CLASS_TYPES || ci->rewrite_map[type][proto].id == 0)
			return ENOENT;
		return rewrt_send(op, seq, nullptr, ci->rewrite_map[type][proto].id, ifl, type, proto, mp);
	}
	// The call moves ifl, type and proto to the slot it found, so the reply names that position
	// and can serve as the key of the next request.
	uint16_t found = rts_cos_rewrt_getnext_map(&ifl, &type, &proto);
	if (found == 0)
		return ENOENT;
	return rewrt_send(op, seq, nullptr, found, ifl, type, proto, mp);
}

} // namespace

struct cos_class_table_t *rts_cos_get_class_table(uint16_t id)
{
	return list_get<cos_class_list_head, cos_class_table_t>(&cos_class_list, id);
}

struct cos_class_table_t *rts_cos_getnext_class_table(uint16_t id)
{
	return list_getnext<cos_class_list_head, cos_class_table_t>(&cos_class_list, id);
}

struct cos_fragmap_table_t *rts_cos_get_fragmap_table(uint16_t id)
{
	return list_get<cos_fragmap_list_head, cos_fragmap_table_t>(&cos_fragmap_list, id);
}

struct cos_fragmap_table_t *rts_cos_getnext_fragmap_table(uint16_t id)
{
	return list_getnext<cos_fragmap_list_head, cos_fragmap_table_t>(&cos_fragmap_list, id);
}

// The caller must have unlinked the table already. The ifstate record is detached while the
// table's fields can still be read, then the entries go before the structure that points to them.
void rts_cos_free_class_table(struct cos_class_table_t *t)
{
	rts_cos_class_table_ifstate_detach(t);   // its record keeps the keys
	free(t->entries, M_COS);
	free(t, M_COS);
}

void rts_cos_free_fragmap_table(struct cos_fragmap_table_t *t)
{
	rts_cos_fragmap_table_ifstate_detach(t);
	free(t->entries, M_COS);
	free(t, M_COS);
}

// Nothing is unbound or freed here: the listeners are told of the delete and may refuse it with a
// non-zero result. The caller does the actual removal once it gets 0.
int rts_cos_class_detach(uint32_t ifl_index, uint16_t id, uint16_t class_type, uint16_t count,
    struct cos_class_table_t *t)
{
	return rts_cos_class_report(OP_DELETE, ifl_index, id, class_type, count, t);
}

int rts_cos_fragmap_detach(uint32_t ifl_index, uint16_t id, struct cos_fragmap_table_t *t)
{
	return rts_cos_fragmap_report(OP_DELETE, ifl_index, id, t != nullptr ? t->count : 0, t);
}

uint32_t rts_cosclassmlen(const struct cos_class_table_t *t, uint16_t class_type)
{
	// A table counts its entries, a fixed binding has one entry made up for the reply, and another
	// kind of binding has none. rts_cosclassmput must choose its cases the same way, or the buffer
	// sized here would not fit.
	uint32_t n = t != nullptr ? t->count : class_type == COS_CLASS_FIXED ? 1 : 0;
	return COS_CLASS_LEN + (uint32_t)sizeof(struct cos_class_entry) * n;
}

uint32_t rts_cosclassmput(int op, uint32_t seq, const struct cos_class_table_t *t, uint16_t id, uint32_t ifl_index,
    uint16_t class_type, uint8_t *msg)
{
	uint32_t len = rts_cosclassmlen(t, class_type);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_CLASS, (uint8_t)op, len, seq, COS_CLASS_LEN);
	// The bytes before 32 are left to cos_put_header; the rest of the fixed part is cleared so
	// that fields not set below go out as zero.
	memset(msg + 32, 0, COS_CLASS_LEN - 32);
	le32enc(msg + COS_CLASS_IFL, ifl_index);
	uint16_t count = 0;
	if (t != nullptr) {
		le16enc(msg + COS_CLASS_ID, t->id);
		le16enc(msg + COS_CLASS_TYPE, t->class_type);
		count = t->count;
		memcpy(msg + COS_CLASS_LEN, t->entries, sizeof(struct cos_class_entry) * count);
	} else if (class_type == COS_CLASS_FIXED) {
		le16enc(msg + COS_CLASS_TYPE, class_type);
		// For a fixed binding the id argument is really the bound value. It goes out as the single
		// entry, the form in which class_add takes it in, and the id field stays 0.
		struct cos_class_entry e = { id, 0, 0 };
		memcpy(msg + COS_CLASS_LEN, &e, sizeof(e));
		count = 1;
	} else {
		le16enc(msg + COS_CLASS_ID, id);
		le16enc(msg + COS_CLASS_TYPE, class_type);
	}
	le16enc(msg + COS_CLASS_COUNT, count);
	le16enc(msg + COS_CLASS_SIZE, (uint16_t)(sizeof(struct cos_class_entry) * count));
	uint16_t type = t != nullptr ? t->class_type : class_type;
	struct cos_info_t *ci = ifl_index != 0 ? rts_cos_get_cosinfo(ifl_index) : nullptr;
	// The value is a property of the unit's binding, not of the table, so it is 0 when no unit is
	// named or the unit has no record.
	le16enc(msg + COS_CLASS_VALUE, ci != nullptr && type < COS_CLASS_TYPES ? ci->class_map[type].value : 0);
	return COS_CLASS_LEN + (uint32_t)sizeof(struct cos_class_entry) * count;
}

uint32_t rts_cosfragmapmlen(const struct cos_fragmap_table_t *t)
{
	return COS_FRAG_LEN + (t != nullptr ? (uint32_t)sizeof(struct cos_fragmap_entry) * t->count : 0);
}

uint32_t rts_cosfragmapmput(int op, uint32_t seq, const struct cos_fragmap_table_t *t, uint16_t id,
    uint32_t ifl_index, uint8_t *msg)
{
	uint32_t len = rts_cosfragmapmlen(t);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_FRAGMAP, (uint8_t)op, len, seq, COS_FRAG_LEN);
	memset(msg + 32, 0, COS_FRAG_LEN - 32);
	le32enc(msg + COS_FRAG_IFL, ifl_index);
	// The message has 32-bit id and count fields although the table keeps both in 16 bits, so the
	// values are widened here.
	le32enc(msg + COS_FRAG_ID, t != nullptr ? t->id : id);
	uint32_t count = t != nullptr ? t->count : 0;
	le32enc(msg + COS_FRAG_COUNT, count);
	le32enc(msg + COS_FRAG_SIZE, (uint32_t)sizeof(struct cos_fragmap_entry) * count);
	if (count != 0)
		memcpy(msg + COS_FRAG_LEN, t->entries, sizeof(struct cos_fragmap_entry) * count);
	return COS_FRAG_LEN + (uint32_t)sizeof(struct cos_fragmap_entry) * count;
}

int rts_cosclassmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 97, COS_CLASS_LEN))
		return e;
	uint16_t count = le16dec(rq.h + COS_CLASS_COUNT);
	// The product is computed in 32 bits, so a count whose entries exceed 65535 bytes can match no
	// 16-bit size and is refused. This also keeps the 16-bit size written back in replies exact.
	if (le16dec(rq.h + COS_CLASS_SIZE) != (uint32_t)sizeof(struct cos_class_entry) * count)
		return EINVAL;
	uint32_t ifl = le32dec(rq.h + COS_CLASS_IFL);
	uint16_t id = le16dec(rq.h + COS_CLASS_ID), type = le16dec(rq.h + COS_CLASS_TYPE);
	uint16_t value = le16dec(rq.h + COS_CLASS_VALUE), query = le16dec(rq.h + COS_CLASS_QUERY);
	req_scope scope(rtcb, RTS_TYPE_COS_CLASS, rq.op, nullptr);
	int error = 0;
	struct cos_class_entry *e = nullptr;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE:
	case OP_DELETE:
		// A delete takes the entries too, because unbinding a fixed classifier reads its value
		// from the first one.
		e = static_cast<struct cos_class_entry *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_class_entry) * count, &error));
		if (error != 0)
			return error;
		if (rq.op == OP_DELETE) {
			error = class_delete(ifl, id, type, count, e);
			// class_delete only borrows the entries, so they are freed here, while class_add takes
			// them over together with the duty to free them.
			free(e, M_COS);
			return error;
		}
		return class_add(ifl, id, type, value, count, e, rq.op == OP_CHANGE);
	case OP_GET:
	case OP_GETNEXT:
		return class_get(rq.op, rq.seq, ifl, id, type, query, mp);
	default:
		return EOPNOTSUPP;
	}
}

int rts_cosfragmapmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 97, COS_FRAG_LEN))
		return e;
	uint32_t count = le32dec(rq.h + COS_FRAG_COUNT);
	// The count field is 32 bits wide but the table keeps 16. Without the limit, 65537 would pass
	// the size test and then be cut to 1 by the cast below.
	if (count > 0xffff || le32dec(rq.h + COS_FRAG_SIZE) != (uint32_t)sizeof(struct cos_fragmap_entry) * count)
		return EINVAL;
	uint32_t ifl = le32dec(rq.h + COS_FRAG_IFL);
	uint16_t id = (uint16_t)le32dec(rq.h + COS_FRAG_ID);
	req_scope scope(rtcb, RTS_TYPE_COS_FRAGMAP, rq.op, nullptr);
	int error = 0;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		auto *e = static_cast<struct cos_fragmap_entry *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_fragmap_entry) * count, &error));
		if (error != 0)
			return error;
		return fragmap_add(ifl, id, (uint16_t)count, e, rq.op == OP_CHANGE);
	}
	case OP_DELETE:
		return fragmap_delete(ifl, id);
	case OP_GET:
	case OP_GETNEXT:
		return fragmap_get(rq.op, rq.seq, ifl, id, le32dec(rq.h + COS_FRAG_QUERY), mp);
	default:
		return EOPNOTSUPP;
	}
}

struct cos_red_profile_t *rts_cos_get_red_table(uint16_t id)
{
	return list_get<cos_red_list_head, cos_red_profile_t>(&cos_red_list, id);
}

struct cos_red_profile_t *rts_cos_getnext_red_table(uint16_t id)
{
	return list_getnext<cos_red_list_head, cos_red_profile_t>(&cos_red_list, id);
}

struct cos_rewrt_table_t *rts_cos_get_rewrt_table(uint16_t id)
{
	return list_get<cos_rewrt_list_head, cos_rewrt_table_t>(&cos_rewrt_list, id);
}

struct cos_rewrt_table_t *rts_cos_getnext_rewrt_table(uint16_t id)
{
	return list_getnext<cos_rewrt_list_head, cos_rewrt_table_t>(&cos_rewrt_list, id);
}

void rts_cos_free_red_profile(struct cos_red_profile_t *p)
{
	// Its record outlives it, keeping the id the delete names.
	rts_cos_red_ifstate_detach(p);
	free(p->entries, M_COS);
	free(p, M_COS);
}

void rts_cos_free_rewrt_table(struct cos_rewrt_table_t *t)
{
	rts_cos_rewrt_table_ifstate_detach(t);
	free(t->entries, M_COS);
	free(t, M_COS);
}

int rts_cos_red_detach(struct cos_red_profile_t *p)
{
	return rts_cos_red_report(OP_DELETE, p);
}

int rts_cos_rewrt_detach(uint32_t ifl_index, uint16_t id, uint16_t rewrite_type, uint16_t proto, uint16_t count,
    struct cos_rewrt_table_t *t)
{
	return rts_cos_rewrt_report(OP_DELETE, t, id, ifl_index, rewrite_type, proto, count);
}

uint16_t rts_cos_rewrt_getnext_map(uint32_t *ifl_index, uint16_t *type, uint16_t *proto)
{
	struct cos_info_t *ci = rts_cos_get_cosinfo(*ifl_index);
	// Type and proto are folded into one running index, type times COS_REWRITE_PROTOS plus proto.
	// If there were 4 protocols, type 2 with proto 3 would be 11 and the search would start at 12,
	// which unfolds to type 3, proto 0.
	uint32_t from = (uint32_t)*type * COS_REWRITE_PROTOS + *proto + 1;
	if (ci == nullptr) {
		ci = rts_cos_getnext_cosinfo(*ifl_index);
		from = 0;
	}
	// Each further unit is searched from index 0. The caller's three values are written only on a
	// hit, so a return of 0 leaves the position unchanged.
	for (; ci != nullptr; ci = ci->next, from = 0) {
		for (uint32_t k = from; k < (uint32_t)COS_CLASS_TYPES * COS_REWRITE_PROTOS; k++) {
			const struct cos_slot *s = &ci->rewrite_map[k / COS_REWRITE_PROTOS][k % COS_REWRITE_PROTOS];
			if (s->id == 0)
				continue;
			*ifl_index = ci->ifl_index;
			*type = (uint16_t)(k / COS_REWRITE_PROTOS);
			*proto = (uint16_t)(k % COS_REWRITE_PROTOS);
			return s->id;
		}
	}
	return 0;
}

uint32_t rts_cosredmlen(uint16_t count)
{
	// The points are padded to a multiple of 4 bytes: 6 bytes of points take 8 in the message.
	return COS_RED_LEN + roundup((uint32_t)sizeof(struct cos_red_point) * count, 4);
}

uint32_t rts_cosredmput(int op, uint32_t seq, const struct cos_red_profile_t *p, uint8_t *msg)
{
	uint32_t len = rts_cosredmlen(p->count), size = (uint32_t)sizeof(struct cos_red_point) * p->count;
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_RED, (uint8_t)op, len, seq, COS_RED_LEN);
	// The clear runs to the full padded length, so the bytes between the last point and the end
	// are zero.
	memset(msg + 32, 0, len - 32);
	le16enc(msg + COS_RED_ID, p->id);
	le16enc(msg + COS_RED_COUNT, p->count);
	// The size field gives the bytes without padding, which is also what rts_cosredmproc demands
	// of a request; only the message length includes the padding.
	le16enc(msg + COS_RED_SIZE, (uint16_t)size);
	memcpy(msg + COS_RED_LEN, p->entries, size);
	return COS_RED_LEN + roundup(size, 4);
}

uint32_t rts_cosrewrtmlen(const struct cos_rewrt_table_t *t)
{
	return COS_RWR_LEN + (t != nullptr ? roundup((uint32_t)sizeof(struct cos_rewrt_entry) * t->count, 4) : 0);
}

uint32_t rts_cosrewrtmput(int op, uint32_t seq, const struct cos_rewrt_table_t *t, uint16_t id, uint32_t ifl_index,
    uint16_t rewrite_type, uint16_t proto, uint8_t *msg)
{
	uint32_t len = rts_cosrewrtmlen(t);
	cos_put_header(msg, COS_VERSION2, RTS_TYPE_COS_REWRT, (uint8_t)op, len, seq, COS_RWR_LEN);
	memset(msg + 32, 0, len - 32);
	le32enc(msg + COS_RWR_IFL, ifl_index);
	le16enc(msg + COS_RWR_PROTO, proto);
	// With a table at hand its own type wins over the argument, and the binding's value below is
	// looked up under that type.
	uint16_t type = t != nullptr ? t->rewrite_type : rewrite_type;
	uint32_t size = t != nullptr ? (uint32_t)sizeof(struct cos_rewrt_entry) * t->count : 0;
	le16enc(msg + COS_RWR_ID, t != nullptr ? t->id : id);
	le16enc(msg + COS_RWR_TYPE, type);
	le16enc(msg + COS_RWR_COUNT, t != nullptr ? t->count : 0);
	le16enc(msg + COS_RWR_SIZE, (uint16_t)size);
	if (size != 0)
		memcpy(msg + COS_RWR_LEN, t->entries, size);
	struct cos_info_t *ci = ifl_index != 0 ? rts_cos_get_cosinfo(ifl_index) : nullptr;
	// Both indexes are tested because the function takes them from its callers as they are. When
	// the test fails the value field keeps the zero from the clear above.
	if (ci != nullptr && type < COS_CLASS_TYPES && proto < COS_REWRITE_PROTOS)
		le16enc(msg + COS_RWR_VALUE, ci->rewrite_map[type][proto].value);
	return COS_RWR_LEN + roundup(size, 4);
}

int rts_cosredmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 97, COS_RED_LEN))
		return e;
	uint16_t count = le16dec(rq.h + COS_RED_COUNT);
	if (le16dec(rq.h + COS_RED_SIZE) != (uint32_t)sizeof(struct cos_red_point) * count)
		return EINVAL;
	uint16_t id = le16dec(rq.h + COS_RED_ID);
	// Only the relay mark of the daemon's word goes into the request: how
	// the request is served is the kernel's choice.
	struct pfestat_info info = { (uint16_t)(le16dec(rq.h + COS_RED_RELAY) & PFESTAT_CF_RELAY),
		le16dec(rq.h + COS_RED_RELAY_ID), RTS_TYPE_COS_RED, 0 };
	// info is declared before scope and so outlives it; the scope is given its address.
	req_scope scope(rtcb, RTS_TYPE_COS_RED, rq.op, &info);
	int error = 0;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		// A profile cannot be bound to a unit, so unlike the other three messages an add or change
		// without entries has nothing to do.
		if (count == 0)
			return EINVAL;
		auto *e = static_cast<struct cos_red_point *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_red_point) * count, &error));
		if (error != 0)
			return error;
		return red_add(id, count, e, rq.op == OP_CHANGE);
	}
	case OP_DELETE:
		return red_delete(id);
	case OP_GET:
	case OP_GETNEXT:
		return red_get(rq.op, rq.seq, id, le32dec(rq.h + COS_HDR_REQUEST), mp);
	default:
		return EOPNOTSUPP;
	}
}

int rts_cosrewrtmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 98, COS_RWR_LEN))
		return e;
	uint16_t count = le16dec(rq.h + COS_RWR_COUNT);
	if (le16dec(rq.h + COS_RWR_SIZE) != (uint32_t)sizeof(struct cos_rewrt_entry) * count)
		return EINVAL;
	uint32_t ifl = le32dec(rq.h + COS_RWR_IFL);
	uint16_t id = le16dec(rq.h + COS_RWR_ID), type = le16dec(rq.h + COS_RWR_TYPE);
	uint16_t proto = le16dec(rq.h + COS_RWR_PROTO), value = le16dec(rq.h + COS_RWR_VALUE);
	// This is the one bound on proto for all operations; the handlers below index rewrite_map with
	// it unchecked.
	if (proto >= COS_REWRITE_PROTOS)
		return EINVAL;
	// Checked before the entries are taken, so there is nothing to free yet. A delete is left out
	// because rewrt_delete treats a missing unit as success.
	if ((rq.op == OP_ADD || rq.op == OP_CHANGE) && ifl_named(ifl) && !ifl_exists(ifl))
		return EINVAL;
	req_scope scope(rtcb, RTS_TYPE_COS_REWRT, rq.op, nullptr);
	int error = 0;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		auto *e = static_cast<struct cos_rewrt_entry *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_rewrt_entry) * count, &error));
		if (error != 0)
			return error;
		return rewrt_add(ifl, id, type, proto, value, count, e, rq.op == OP_CHANGE);
	}
	case OP_DELETE:
		return rewrt_delete(ifl, id, type, proto);
	case OP_GET:
	case OP_GETNEXT:
		return rewrt_get(rq.op, rq.seq, ifl, id, type, proto, le16dec(rq.h + COS_RWR_QUERY), mp);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

void cos_class_init(void *)
{
	rts_msgproc_register(RTS_TYPE_COS_CLASS, rts_cosclassmproc);
	rts_msgproc_register(RTS_TYPE_COS_FRAGMAP, rts_cosfragmapmproc);
	rts_msgproc_register(RTS_TYPE_COS_RED, rts_cosredmproc);
	rts_msgproc_register(RTS_TYPE_COS_REWRT, rts_cosrewrtmproc);
}

} // namespace

// Registration happens during kernel start-up; until it has run, these four message types have no
// handler from here.
SYSINIT(cos_class_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_class_init, nullptr);
