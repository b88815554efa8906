// Classifier tables and fragmentation maps (types 34 and 71): tables of
// their own, bound to units; one message may make a table, bind a unit,
// or both.
#include "sys/net/if/if.h"
#include "sys/netcos/cos.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

namespace {

constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;

// The lists keep ascending ids; Item is a classifier or fragmentation table.
template <typename Head, typename Item> Item *list_get(Head *h, uint16_t id)
{
	Item *t;
	LIST_FOREACH(t, h, link) {
		if (t->id == id)
			return t;
		if (t->id > id)
			break;
	}
	return nullptr;
}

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
	Item *t, *last = nullptr;
	LIST_FOREACH(t, h, link) {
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
	Item *t;
	if (!change) {
		t = static_cast<Item *>(malloc(sizeof(Item), M_COS, M_NOWAIT | M_ZERO));
		if (t == nullptr) {
			free(e, M_COS);
			return ENOMEM;
		}
		t->id = id;
		t->count = count;
		t->entries = e;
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
		free(t->entries, M_COS);
		t->entries = e;
		t->count = count;
	}
	*out = t;
	return 0;
}

int report(enum cos_topic t, int op, uint32_t ifl, uint16_t id, uint16_t type, uint16_t count, const void *table)
{
	if (cos_listeners[t].count == 0)
		return 0;
	struct cos_report r = { ifl, id, type, count, table };
	return cos_report_op(t, op, &r);
}

// A request's unit: 0 when none is named, else whether it exists.
bool ifl_named(uint32_t ifl_index) { return ifl_index != 0; }
bool ifl_exists(uint32_t ifl_index) { return ifl_get_by_index(ifl_index) != nullptr; }

// ---- classifier ----

int class_add(uint32_t ifl, uint16_t id, uint16_t type, uint16_t value, uint16_t count, struct cos_class_entry *e,
    bool change)
{
	if (type < 1 || type >= COS_CLASS_TYPES || (count == 0 && !ifl_named(ifl)) ||
	    (ifl_named(ifl) && !ifl_exists(ifl))) {
		free(e, M_COS);
		return EINVAL;
	}
	struct cos_class_table_t *made = nullptr, *t = nullptr;
	if (count != 0 && type != COS_CLASS_FIXED) {
		if (int r = table_put(&cos_class_list, id, count, e, change, &made, &t))
			return r;
		t->class_type = type;
		e = nullptr;   // the table keeps them
	}
	uint16_t bound = id;
	int error = 0;
	if (type == COS_CLASS_FIXED) {
		if (count != 1)
			error = EINVAL;
		else
			bound = e[0].value;
	}
	free(e, M_COS);
	if (error == 0 && ifl_named(ifl)) {
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		uint16_t none = type == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
		if (type != COS_CLASS_FIXED && rts_cos_get_class_table(id) == nullptr)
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
			LIST_REMOVE(made, link);
			rts_cos_free_class_table(made);
		}
		return error;
	}
	return report(COS_T_CLASS, change ? OP_CHANGE : OP_ADD, ifl, bound, type, count, t);
}

int class_delete(uint32_t ifl, uint16_t id, uint16_t type, uint16_t count, const struct cos_class_entry *e)
{
	if (!ifl_named(ifl)) {
		struct cos_class_table_t *t = id != 0 ? rts_cos_get_class_table(id) : nullptr;
		if (t == nullptr)
			return EINVAL;
		if (int r = rts_cos_class_detach(0, id, t->class_type, t->count, t))
			return r;
		LIST_REMOVE(t, link);
		rts_cos_free_class_table(t);
		return 0;
	}
	if (type < 1 || type >= COS_CLASS_TYPES)
		return EINVAL;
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
	if (int r = rts_cos_class_detach(ifl, bound, type, count, nullptr))
		return r;
	ci->class_map[type].id = none;
	ci->class_map[type].value = 0;
	cos_release_if_empty(ci);
	return 0;
}

int class_send(int op, uint32_t seq, const struct cos_class_table_t *t, uint16_t id, uint32_t ifl, uint16_t type,
    struct mbuf **mp)
{
	uint32_t len = rts_cosclassmlen(t, type);
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	return cos_send_built(b, len, rts_cosclassmput(op, seq, t, id, ifl, type, b), "rts_cosclassmproc", mp);
}

int class_get(int op, uint32_t seq, uint32_t ifl, uint16_t id, uint16_t type, uint16_t query, struct mbuf **mp)
{
	if (query == 1) {
		const struct cos_class_table_t *t =
		    op == OP_GET ? rts_cos_get_class_table(id) : rts_cos_getnext_class_table(id);
		if (t == nullptr)
			return ENOENT;
		return class_send(op, seq, t, t->id, ifl, type, mp);
	}
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
	if (op == OP_GET) {
		if (type >= COS_CLASS_TYPES || ci == nullptr)
			return ENOENT;
		uint16_t none = type == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
		if (ci->class_map[type].id == none)
			return ENOENT;
		return class_send(op, seq, nullptr, ci->class_map[type].id, ifl, type, mp);
	}
	uint32_t from = (uint32_t)type + 1;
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
	struct cos_fragmap_table_t *made = nullptr, *t = nullptr;
	if (count != 0)
		if (int r = table_put(&cos_fragmap_list, id, count, e, change, &made, &t))
			return r;
	int error = 0;
	if (ifl_named(ifl)) {
		struct cos_info_t *ci = rts_cos_get_cosinfo(ifl);
		if (!change && rts_cos_get_fragmap_table(id) == nullptr)
			error = EINVAL;
		else if (change)
			error = ci == nullptr || ci->fragmap_id == 0 ? ENOENT : 0;
		else if (ci == nullptr && (ci = rts_cos_malloc_cosinfo(ifl)) == nullptr)
			error = ENOMEM;
		else if (ci->fragmap_id != 0)
			error = EEXIST;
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
	return report(COS_T_FRAGMAP, change ? OP_CHANGE : OP_ADD, ifl, id, 0, count, t);
}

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
	if (int r = rts_cos_fragmap_detach(ifl, ci->fragmap_id, nullptr))
		return r;
	ci->fragmap_id = 0;
	cos_release_if_empty(ci);
	return 0;
}

int fragmap_send(int op, uint32_t seq, const struct cos_fragmap_table_t *t, uint16_t id, uint32_t ifl,
    struct mbuf **mp)
{
	uint32_t len = rts_cosfragmapmlen(t);
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	return cos_send_built(b, len, rts_cosfragmapmput(op, seq, t, id, ifl, b), "rts_cosfragmapmput", mp);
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

void rts_cos_free_class_table(struct cos_class_table_t *t)
{
	free(t->entries, M_COS);
	free(t, M_COS);
}

void rts_cos_free_fragmap_table(struct cos_fragmap_table_t *t)
{
	free(t->entries, M_COS);
	free(t, M_COS);
}

int rts_cos_class_detach(uint32_t ifl_index, uint16_t id, uint16_t class_type, uint16_t count,
    struct cos_class_table_t *t)
{
	return report(COS_T_CLASS, OP_DELETE, ifl_index, id, class_type, count, t);
}

int rts_cos_fragmap_detach(uint32_t ifl_index, uint16_t id, struct cos_fragmap_table_t *t)
{
	return report(COS_T_FRAGMAP, OP_DELETE, ifl_index, id, 0, t != nullptr ? t->count : 0, t);
}

uint32_t rts_cosclassmlen(const struct cos_class_table_t *t, uint16_t class_type)
{
	uint32_t n = t != nullptr ? t->count : class_type == COS_CLASS_FIXED ? 1 : 0;
	return COS_CLASS_LEN + (uint32_t)sizeof(struct cos_class_entry) * n;
}

uint32_t rts_cosclassmput(int op, uint32_t seq, const struct cos_class_table_t *t, uint16_t id, uint32_t ifl_index,
    uint16_t class_type, uint8_t *msg)
{
	uint32_t len = rts_cosclassmlen(t, class_type);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_CLASS, (uint8_t)op, len, seq, COS_CLASS_LEN);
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
		e = static_cast<struct cos_class_entry *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_class_entry) * count, &error));
		if (error != 0)
			return error;
		if (rq.op == OP_DELETE) {
			error = class_delete(ifl, id, type, count, e);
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

namespace {

void cos_class_init(void *)
{
	rts_msgproc_register(RTS_TYPE_COS_CLASS, rts_cosclassmproc);
	rts_msgproc_register(RTS_TYPE_COS_FRAGMAP, rts_cosfragmapmproc);
}

} // namespace

SYSINIT(cos_class_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_class_init, nullptr);
