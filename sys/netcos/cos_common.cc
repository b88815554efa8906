// What every class-of-service topic shares: header checks, the listener
// tables, the per-unit binding records and the table lists' order.
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps the registry of change listeners by topic, validates incoming class-of-service requests,
// builds reply buffers, and tracks what is bound to a logical interface. A topic's report function
// packs its arguments into a cos_report, and cos_report_op hands that to the topic's listeners in
// registration order. A request goes through cos_read_request, may have its variable part copied
// out by cos_take_var, and is answered through cos_send_built. Binding records sit in a sorted
// list and an index table at once, so creation and release must update both. Cleanup of an
// interface detaches its bindings and then drops the record if nothing remains.
MALLOC_DEFINE(M_COS, "cos", "class-of-service objects");

struct cos_class_list_head cos_class_list = { nullptr };
struct cos_fragmap_list_head cos_fragmap_list = { nullptr };
struct cos_red_list_head cos_red_list = { nullptr };
struct cos_rewrt_list_head cos_rewrt_list = { nullptr };
// In these arrays the first count entries are in use and packed without gaps; registration appends
// at the count and removal closes the hole.
struct cos_listener_entry rts_cos_info_reporters[COS_LISTENERS_MAX];
int rts_cos_info_listeners;
struct cos_listener_entry rts_cos_fabric_reporters[COS_LISTENERS_MAX];
int rts_cos_fabric_listeners;
struct cos_listener_entry rts_cos_class_reporters[COS_LISTENERS_MAX];
int rts_cos_class_listeners;
struct cos_listener_entry rts_cos_fragmap_reporters[COS_LISTENERS_MAX];
int rts_cos_fragmap_listeners;
struct cos_listener_entry rts_cos_policy_reporters[COS_LISTENERS_MAX];
int rts_cos_policy_listeners;
struct cos_listener_entry rts_cos_red_reporters[COS_LISTENERS_MAX];
int rts_cos_red_listeners;
struct cos_listener_entry rts_cos_rewrt_reporters[COS_LISTENERS_MAX];
int rts_cos_rewrt_listeners;
struct cos_listener_entry rts_cos_policer_reporters[COS_LISTENERS_MAX];
int rts_cos_policer_listeners;
struct cos_listener_entry rts_cos_shaper_reporters[COS_LISTENERS_MAX];
int rts_cos_shaper_listeners;
struct cos_listener_entry rts_cos_global_reporters[COS_LISTENERS_MAX];
int rts_cos_global_listeners;

namespace {

// The units' binding records: a list in ascending index order for the
// walks, and a table by index that finds one (and its place in the list)
// without walking it.
struct cos_info_t *cos_info_head;                    // Giant
// Points at the last record's next field, or at cos_info_head while the list is empty, so
// appending needs no walk.
struct cos_info_t **cos_info_tailp = &cos_info_head; // Giant
struct itable32 *rts_cos_ifl_table;                  // Giant; made at the first record

} // namespace

namespace {

// Holds a pointer to the counter rather than its value, so the table can be const while
// registrations change the count.
struct cos_listener_table {
	struct cos_listener_entry *e;
	int *count;
};
// Indexed directly by enum cos_topic, so the row order must match the enum's values.
const struct cos_listener_table cos_listener_tables[COS_NTOPICS] = {
	{ rts_cos_info_reporters, &rts_cos_info_listeners },
	{ rts_cos_fabric_reporters, &rts_cos_fabric_listeners },
	{ rts_cos_class_reporters, &rts_cos_class_listeners },
	{ rts_cos_fragmap_reporters, &rts_cos_fragmap_listeners },
	{ rts_cos_policy_reporters, &rts_cos_policy_listeners },
	{ rts_cos_red_reporters, &rts_cos_red_listeners },
	{ rts_cos_rewrt_reporters, &rts_cos_rewrt_listeners },
	{ rts_cos_policer_reporters, &rts_cos_policer_listeners },
	{ rts_cos_shaper_reporters, &rts_cos_shaper_listeners },
	{ rts_cos_global_reporters, &rts_cos_global_listeners },
};

} // namespace

// Returns 1 when the table changed and 0 when it was full or the pair to remove was not found;
// these are not errno values. Adding does not look for duplicates, so a pair added twice is called
// twice and needs two removals.
int cos_listener_register(enum cos_topic t, int remove, cos_listener_t *cb, void *arg)
{
	const struct cos_listener_table &l = cos_listener_tables[t];
	if (!remove) {
		if (*l.count >= COS_LISTENERS_MAX)
			return 0;
		l.e[*l.count] = { cb, arg };
		(*l.count)++;
		return 1;
	}
	for (int i = 0; i < *l.count; i++) {
		// Both the function and its argument must match, which lets one callback be registered for
		// several arguments.
		if (l.e[i].cb != cb || l.e[i].arg != arg)
			continue;
		// Shifts the later entries down one place to keep the calling order. Removing B from A, B,
		// C leaves A, C and clears the third slot.
		for (int j = i + 1; j < *l.count; j++)
			l.e[j - 1] = l.e[j];
		(*l.count)--;
		l.e[*l.count] = {};
		return 1;
	}
	return 0;
}

int cos_listener_count(enum cos_topic t) { return *cos_listener_tables[t].count; }

// Stops at the first listener that returns nonzero and passes that value back. Listeners earlier
// in the table have by then seen the operation, and nothing here reverses it for them.
int cos_report_op(enum cos_topic t, int op, const struct cos_report *r)
{
	const struct cos_listener_table &l = cos_listener_tables[t];
	// The count is read again on each pass, so a listener that changes this topic's table during a
	// report affects the rest of the walk.
	for (int i = 0; i < *l.count; i++)
		if (int e = l.e[i].cb(l.e[i].arg, op, r))
			return e;
	return 0;
}

int rts_cos_info_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_INFO, remove, cb, arg);
}
int rts_cos_fabric_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_FABRIC, remove, cb, arg);
}
int rts_cos_class_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_CLASS, remove, cb, arg);
}
int rts_cos_fragmap_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_FRAGMAP, remove, cb, arg);
}
int rts_cos_policy_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_POLICY, remove, cb, arg);
}
int rts_cos_red_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_RED, remove, cb, arg);
}
int rts_cos_rewrt_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_REWRT, remove, cb, arg);
}
int rts_cos_policer_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_POLICER, remove, cb, arg);
}
int rts_cos_shaper_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_SHAPER, remove, cb, arg);
}
int rts_cos_global_register(int remove, cos_listener_t *cb, void *arg)
{
	return cos_listener_register(COS_T_GLOBAL, remove, cb, arg);
}

int rts_cos_info_report(int op, uint32_t value)
{
	// The report lives on this stack frame, so a listener may use the pointer only during the
	// call. The value travels in the ifl_index field.
	struct cos_report r = {};
	r.ifl_index = value;
	return cos_report_op(COS_T_INFO, op, &r);
}

int rts_cos_fabric_report(int op, const struct cos_fab_table_t *t)
{
	struct cos_report r = {};
	r.table = t;
	return cos_report_op(COS_T_FABRIC, op, &r);
}

int rts_cos_class_report(int op, uint32_t ifl_index, uint16_t id, uint16_t class_type, uint16_t count,
    const struct cos_class_table_t *t)
{
	// Positional order is interface index, id, type, count, table, protocol; the last is 0 here
	// because only rewrite reports fill it.
	struct cos_report r = { ifl_index, id, class_type, count, t, 0 };
	return cos_report_op(COS_T_CLASS, op, &r);
}

int rts_cos_fragmap_report(int op, uint32_t ifl_index, uint16_t id, uint16_t count, const struct cos_fragmap_table_t *t)
{
	struct cos_report r = { ifl_index, id, 0, count, t, 0 };
	return cos_report_op(COS_T_FRAGMAP, op, &r);
}

int rts_cos_policy_report(int op, const struct cos_policy_t *p)
{
	struct cos_report r = {};
	r.ifl_index = (uint32_t)p->ifl_index;
	// The report's count is 16 bits wide, so only the low 16 bits of queue_count reach listeners.
	r.count = (uint16_t)p->queue_count;
	r.table = p;
	return cos_report_op(COS_T_POLICY, op, &r);
}

int rts_cos_red_report(int op, const struct cos_red_profile_t *p)
{
	// A RED profile is reported without an interface, hence index 0.
	struct cos_report r = { 0, p->id, 0, p->count, p, 0 };
	return cos_report_op(COS_T_RED, op, &r);
}

int rts_cos_rewrt_report(int op, const struct cos_rewrt_table_t *t, uint16_t id, uint32_t ifl_index, uint16_t rewrite_type,
    uint16_t proto, uint16_t count)
{
	struct cos_report r = { ifl_index, id, rewrite_type, count, t, proto };
	return cos_report_op(COS_T_REWRT, op, &r);
}

int rts_cos_policer_report(int op, const struct cos_policer_t *p, uint32_t ifl_index)
{
	struct cos_report r = {};
	r.ifl_index = ifl_index;
	r.table = p;
	return cos_report_op(COS_T_POLICER, op, &r);
}

int rts_cos_shaper_report(int op, const struct cos_shaper_t *s, uint32_t ifl_index)
{
	struct cos_report r = {};
	r.ifl_index = ifl_index;
	r.table = s;
	return cos_report_op(COS_T_SHAPER, op, &r);
}

int rts_cos_global_report(int op, const struct cos_global_cont *c)
{
	struct cos_report r = {};
	r.table = c;
	return cos_report_op(COS_T_GLOBAL, op, &r);
}

// Returns 0, EMSGSIZE for a bad total or EINVAL for a bad header length. Versions above last_old
// are held to the current layout, while older ones get looser checks that depend on the rule. For
// example, with fixlen 32, a fresh message with total 40 and hdrlen 32 passes COS_LEN_TABLE but
// fails COS_LEN_EXACT with EMSGSIZE.
int cos_check_header(const struct rts_plain::sm_request *rq, enum cos_len_rule rule, uint8_t last_old,
    uint16_t fixlen)
{
	bool fresh = rq->version > last_old;
	switch (rule) {
	case COS_LEN_INFO:
		return fresh && rq->total != fixlen ? EMSGSIZE : 0;
	case COS_LEN_TABLE:
		// The total must cover the claimed header for old versions too, since the variable part is
		// located from hdrlen.
		if ((fresh && rq->total < fixlen) || rq->total < rq->hdrlen)
			return EMSGSIZE;
		if (fresh ? rq->hdrlen != fixlen : rq->hdrlen < RTS_HDRLEN)
			return EINVAL;
		return 0;
	case COS_LEN_EXACT:
		if (fresh && rq->total != fixlen)
			return EMSGSIZE;
		// Unlike the total, the header length must match for old versions as well.
		return rq->hdrlen != fixlen ? EINVAL : 0;
	case COS_LEN_GLOBAL:
		// Older versions are accepted here without looking at either length, so the caller cannot
		// rely on them afterwards.
		if (!fresh)
			return 0;
		if (rq->total < fixlen || rq->total < rq->hdrlen)
			return EMSGSIZE;
		return rq->hdrlen != fixlen ? EINVAL : 0;
	}
	return EINVAL;
}

// Copies the bytes after the fixed header into a new M_COS buffer that the caller must free. Size
// 0 gives a null pointer with *error 0, so callers must test *error and not the pointer. The
// bounds sum is done in 64 bits: a header of 32 plus a size of 0xfffffff0 would wrap to 16 in 32
// bits and pass.
void *cos_take_var(struct mbuf *m, const struct rts_plain::sm_request *rq, uint32_t size, int *error)
{
	*error = 0;
	if (size == 0)
		return nullptr;
	// The sizes are the sender's: the part must lie wholly in the message.
	if ((uint64_t)rq->hdrlen + size > rq->total || rq->hdrlen < RTS_HDRLEN) {
		*error = EMSGSIZE;
		return nullptr;
	}
	// M_NOWAIT means the allocation can fail instead of sleeping, which is reported as ENOMEM.
	void *p = malloc(size, M_COS, M_NOWAIT);
	if (p == nullptr) {
		*error = ENOMEM;
		return nullptr;
	}
	m_copydata(m, (int)rq->hdrlen, (int)size, static_cast<char *>(p));
	return p;
}

void cos_put_header(uint8_t *h, uint8_t version, uint8_t type, uint8_t op, uint32_t total, uint32_t seq,
    uint16_t fixlen)
{
	// The info message ends inside the reserved bytes: clear no further
	// than the message's fixed part, which the caller's buffer holds.
	memset(h, 0, fixlen < COS_HDR_LEN ? fixlen : COS_HDR_LEN);
	h[RTS_HDR_VERSION] = version;
	h[RTS_HDR_TYPE] = type;
	h[RTS_HDR_OP] = op;
	// Multi-byte fields are written little-endian a byte at a time, so neither host order nor the
	// buffer's alignment matters.
	le32enc(h + RTS_HDR_LEN, total);
	le32enc(h + RTS_HDR_SEQ, seq);
	le16enc(h + COS_HDR_FIXLEN, fixlen);
}

// Clears *mp before anything can fail, so a caller that returns the error leaves no stale reply
// pointer behind.
int cos_read_request(struct mbuf *m, struct mbuf **mp, struct rts_plain::sm_request *rq, enum cos_len_rule rule,
    uint8_t last_old, uint16_t fixlen)
{
	*mp = nullptr;
	rts_plain::sm_read(m, rq);
	return cos_check_header(rq, rule, last_old, fixlen);
}

// Takes ownership of b, which must come from M_TEMP, and frees it on success and failure alike.
// Returns -1 with the reply in *mp, or ENOBUFS with *mp untouched. A difference between put and
// len is only logged; len bytes are still sent.
int cos_send_built(uint8_t *b, uint32_t len, uint32_t put, const char *who, struct mbuf **mp)
{
	if (put != len)
		log(LOG_ERR, "%s: length mismatch: len=%d, put=%d", who, (int)len, (int)put);
	int r = ENOBUFS;
	if (struct mbuf *m = rts_getbuf((int)len, nullptr, 0)) {
		m_copyback(m, 0, (int)len, b);
		*mp = m;
		r = -1;
	}
	free(b, M_TEMP);
	return r;
}

struct cos_info_t *rts_cos_get_cosinfo(uint32_t ifl_index)
{
	// The table does not exist until the first record is made, so a null table simply means no
	// record.
	return rts_cos_ifl_table != nullptr ? static_cast<struct cos_info_t *>(itable32_lookup(rts_cos_ifl_table, &ifl_index))
	                                    : nullptr;
}

struct cos_info_t *rts_cos_getnext_cosinfo(uint32_t ifl_index)
{
	uint32_t out = 0;
	return rts_cos_ifl_table != nullptr
	    ? static_cast<struct cos_info_t *>(itable32_getnext(rts_cos_ifl_table, &ifl_index, &out, ITABLE_MASK_ALL))
	    : nullptr;
}

// Returns a record already entered in both table and list, or null on failure. With 5 and 9
// present, adding 7 finds 9 as its successor, takes over the next field of 5 that 9's pprev named,
// and repoints 9's pprev at its own next field. Adding 12 finds no successor and goes in at the
// tail.
struct cos_info_t *rts_cos_malloc_cosinfo(uint32_t ifl_index)
{
	if (rts_cos_ifl_table == nullptr) {
		struct itable_params p = { 1, 0, 0, 0, 0 };
		if ((rts_cos_ifl_table = itable32_create(&p)) == nullptr)
			return nullptr;
	}
	auto *ci = static_cast<struct cos_info_t *>(malloc(sizeof(struct cos_info_t), M_COS, M_NOWAIT | M_ZERO));
	if (ci == nullptr)
		return nullptr;
	ci->ifl_index = ifl_index;
	// Zeroing leaves the other slots unbound, but the fixed slot marks "nothing bound" with
	// COS_FIXED_NONE, and the emptiness test compares against that.
	ci->class_map[COS_CLASS_FIXED].id = COS_FIXED_NONE;
	struct cos_info_t *after = rts_cos_getnext_cosinfo(ifl_index);
	// The table goes first because it can fail; the record is not yet linked, so freeing it is
	// enough to undo the work.
	if (itable32_insert(rts_cos_ifl_table, ci, &ifl_index) != 0) {
		free(ci, M_COS);
		return nullptr;
	}
	// Before the next higher record, or last.
	struct cos_info_t **at = after != nullptr ? after->pprev : cos_info_tailp;
	ci->next = after;
	ci->pprev = at;
	*at = ci;
	if (after != nullptr)
		after->pprev = &ci->next;
	else
		cos_info_tailp = &ci->next;
	return ci;
}

// Only tests, despite its name: it frees nothing, and returns 1 while something is still bound and
// 0 when the record is empty.
int rts_cos_nuke_empty_cosinfo(struct cos_info_t *ci)
{
	for (uint16_t i = 0; i < COS_CLASS_TYPES; i++) {
		if (ci->class_map[i].id != (i == COS_CLASS_FIXED ? COS_FIXED_NONE : 0))
			return 1;
		for (uint16_t j = 0; j < COS_REWRITE_PROTOS; j++)
			if (ci->rewrite_map[i][j].id != 0)
				return 1;
	}
	if (ci->fragmap_id != 0 || ci->policy != nullptr || ci->policy3 != nullptr || ci->policer != nullptr ||
	    ci->shaper != nullptr)
		return 1;
	for (uint32_t v = 1; v < COS_VC_MAX; v++)
		if (ci->vc_policy[v] != nullptr)
			return 1;
	return 0;
}

// The record may be freed here, so callers must not touch ci afterwards.
void cos_release_if_empty(struct cos_info_t *ci)
{
	if (rts_cos_nuke_empty_cosinfo(ci))
		return;
	// The key is read from the record itself, so this has to come before the free.
	itable32_remove(rts_cos_ifl_table, &ci->ifl_index);
	*ci->pprev = ci->next;
	if (ci->next != nullptr)
		ci->next->pprev = ci->pprev;
	else
		cos_info_tailp = ci->pprev;
	free(ci, M_COS);
}

// Works through the bindings in turn and returns at the first detach that fails, keeping the
// record with what is still bound. Slots already detached have been reset, so a later call skips
// them and resumes with the rest.
void cos_ifl_clean(uint32_t ifl_index)
{
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr) {
		printf("cos_ifl_clean: ifl for index %u not found\n", ifl_index);
		return;
	}
	struct cos_info_t *ci = rts_cos_get_cosinfo(ifl_index);
	if (ci == nullptr)
		return;
	for (uint16_t i = 0; i < COS_CLASS_TYPES; i++) {
		struct cos_slot *s = &ci->class_map[i];
		uint16_t none = i == COS_CLASS_FIXED ? COS_FIXED_NONE : 0;
		if (s->id != none) {
			// The slot is reset only after the detach succeeds, so its id stays available if the
			// detach is refused.
			if (rts_cos_class_detach(ifl_index, s->id, i, 0, nullptr) != 0)
				return;
			rts_cos_class_iflmap_ifstate_detach(ifl, i);
			s->id = none;
			s->value = 0;
		}
		for (uint16_t j = 0; j < COS_REWRITE_PROTOS; j++) {
			struct cos_slot *r = &ci->rewrite_map[i][j];
			if (r->id == 0)
				continue;
			if (rts_cos_rewrt_detach(ifl_index, r->id, i, j, 0, nullptr) != 0)
				return;
			rts_cos_rewrt_iflmap_ifstate_detach(ifl, i, j);
			r->id = 0;
			r->value = 0;
		}
	}
	if (cos_policy_ifl_clean(ci) != 0)
		return;
	if (ci->policer != nullptr) {
		// The policer is freed after its detach, which still needs it; on refusal the record keeps
		// a valid pointer.
		if (rts_cos_policer_detach(ci->policer, ifl_index) != 0)
			return;
		rts_cos_free_rate(ci->policer);
		ci->policer = nullptr;
	}
	if (ci->shaper != nullptr) {
		if (rts_cos_shaper_detach(ci->shaper, ifl_index) != 0)
			return;
		rts_cos_free_rate(ci->shaper);
		ci->shaper = nullptr;
	}
	if (ci->fragmap_id != 0) {
		if (rts_cos_fragmap_detach(ifl_index, ci->fragmap_id, nullptr) != 0)
			return;
		rts_cos_fragmap_iflmap_ifstate_detach(ifl);
		ci->fragmap_id = 0;
	}
	// Frees the record only if the steps above left nothing bound.
	cos_release_if_empty(ci);
}

// A device's own policies; its units are cleaned one by one as they go.
void cos_ifd_clean(uint32_t ifd_index)
{
	cos_policy_ifd_clean(ifd_index);
}

namespace {

void cos_if_init(void *)
{
	struct if_svc_ops ops = {};
	ops.cos_ifl_clean = cos_ifl_clean;
	ops.cos_ifd_clean = cos_ifd_clean;
	if_svc_ops_register(&ops);
}

} // namespace

// SI_ORDER_ANY runs the hook registration at the end of its startup stage.
SYSINIT(cos_if_hooks, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_if_init, nullptr);
