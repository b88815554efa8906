// The small class-of-service topics: info (type 31: clear everything),
// the fabric table (type 32) and the global parameters (type 55).
#include "sys/net/if/if.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

// The single fabric table, held by value. A count of 0 means there is no table, and the code below
// tests count, not entries, so the two are set and cleared together. entries is M_COS memory owned
// by this table.
struct cos_fab_table_t cos_fab_table;
struct cos_global_cont *cos_global;

void (*cos_ifd_clear_cos)(void *arg, struct ifd_t *ifd);   // Giant

namespace {

constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4;

// ---- fabric ----

int fabric_set(uint16_t count, struct cos_fab_entry *e, bool change)
{
	// e belongs to this function from the start: each refusal frees it, and success hands it to
	// cos_fab_table, so the caller must not use it again. An add needs an empty table and a change
	// a filled one. With 3 entries held, an add gives EEXIST and a change goes ahead.
	if (count == 0) {
		free(e, M_COS);
		return EINVAL;
	}
	if (!change && cos_fab_table.count != 0) {
		free(e, M_COS);
		return EEXIST;
	}
	if (change && cos_fab_table.count == 0) {
		free(e, M_COS);
		return ENOENT;
	}
	// The old entries go only after the last refusal, so a rejected request leaves the table as it
	// was. From here the new table is in force even if the report fails: the chain record is still
	// updated and the sender gets the report's error.
	free(cos_fab_table.entries, M_COS);
	cos_fab_table.entries = e;
	cos_fab_table.count = count;
	int r = rts_cos_fabric_report(change ? OP_CHANGE : OP_ADD, &cos_fab_table);
	if (change)
		rts_cos_fabric_ifstate_change(&cos_fab_table);
	else
		rts_cos_fabric_ifstate_attach(&cos_fab_table);
	return r;
}

// ---- global ----

void global_free()
{
	if (cos_global == nullptr)
		return;
	// The detach finds the record through the container's ifs slot, so it has to run before either
	// free. Clearing cos_global afterwards is what lets a later add through.
	rts_cos_global_ifstate_detach(cos_global);
	free(cos_global->block, M_COS);
	free(cos_global, M_COS);
	cos_global = nullptr;
}

int global_op(const struct sm_request *rq, struct mbuf *m, struct mbuf **mp)
{
	uint32_t size = le32dec(rq->h + COS_GLOBAL_SIZE);
	if (rq->op != OP_GET) {
		// The block's count is read from the message itself, never past it.
		if (size == 0)
			return EINVAL;
		// Added in 64 bits so that a huge size cannot wrap: hdrlen 64 and size 0xffffffff make
		// 4294967359, well above total, where a 32-bit sum would be 63 and pass.
		if ((uint64_t)rq->hdrlen + size > rq->total || rq->hdrlen < RTS_HDRLEN)
			return EMSGSIZE;
		uint16_t count = 0;
		if (size >= sizeof(count))
			m_copydata(m, (int)rq->hdrlen, (int)sizeof(count), reinterpret_cast<char *>(&count));
		if (size != (uint32_t)sizeof(struct cos_fcq_entry) * count + COS_GLOBAL_BLOCK_HDR)
			return EINVAL;
	}
	switch (rq->op) {
	case OP_ADD: {
		if (cos_global != nullptr)
			return EEXIST;
		struct cos_global_cont *c = nullptr;
		// A failure can leave the container allocated but without a block, hence the free.
		// cos_global is set only once the container is complete.
		if (int e = rts_cos_create_global(&c, rq, m, size)) {
			free(c, M_COS);
			return e;
		}
		cos_global = c;
		if (int e = rts_cos_global_report(OP_ADD, c))
			return e;   // stored, without its record
		rts_cos_global_ifstate_attach(c);
		return 0;
	}
	case OP_CHANGE: {
		if (cos_global == nullptr || cos_global->block == nullptr)
			return ENOENT;
		free(cos_global->block, M_COS);
		// rts_cos_create_global answers EEXIST for a container that still has a block, so the
		// pointer must be null here. Since cos_global itself is not null, the same container is
		// refilled and keeps its chain record.
		cos_global->block = nullptr;
		if (int e = rts_cos_create_global(&cos_global, rq, m, size))
			return e;
		if (int e = rts_cos_global_report(OP_CHANGE, cos_global))
			return e;
		rts_cos_global_ifstate_change(cos_global);
		return 0;
	}
	case OP_DELETE:
		if (cos_global == nullptr || cos_global->block == nullptr)
			return ENOENT;
		// Listeners are told first. If that fails, the parameters and their record stay, and the
		// delete can be sent again.
		if (int e = rts_cos_global_report(OP_DELETE, nullptr))
			return e;
		global_free();
		return 0;
	case OP_GET: {
		if (cos_global == nullptr || cos_global->block == nullptr)
			return ENOENT;
		uint32_t len = rts_cosglobalmlen(cos_global->block->count);
		auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOBUFS;
		return cos_send_built(b, len, rts_cosglobalmput(OP_GET, rq->seq, cos_global, b), "rts_cosglobalmproc", mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

// ---- clear all ----

void clear_all(uint32_t kind)
{
	for (struct cos_info_t *ci = rts_cos_getnext_cosinfo(0); ci != nullptr;) {
		// The index is saved because ci is not used again once cos_ifl_clean has run. The walk
		// resumes from the index, so the cleaning may release the record it stands on.
		uint32_t ifl = ci->ifl_index;
		cos_ifl_clean(ifl);
		ci = rts_cos_getnext_cosinfo(ifl);
	}
	// If the listeners cannot be told, the fabric table is kept whole and the rest of the clearing
	// still goes on.
	if (cos_fab_table.count != 0 && rts_cos_fabric_detach() == 0) {
		rts_cos_fabric_ifstate_detach(&cos_fab_table);
		free(cos_fab_table.entries, M_COS);
		cos_fab_table.entries = nullptr;
		cos_fab_table.count = 0;
	}
	rts_cos_clear_fabric_policy();
	// This list and the three like it are drained from the head: report, unlink, free. The report
	// reads the id and count from the object, so it comes first, and the LIST_REMOVE is what lets
	// the loop end.
	while (struct cos_class_table_t *t = LIST_FIRST(&cos_class_list)) {
		rts_cos_class_detach(0, t->id, t->class_type, t->count, t);
		LIST_REMOVE(t, link);
		rts_cos_free_class_table(t);
	}
	rts_cos_clear_policies();
	while (struct cos_red_profile_t *p = LIST_FIRST(&cos_red_list)) {
		rts_cos_red_detach(p);
		LIST_REMOVE(p, link);
		rts_cos_free_red_profile(p);
	}
	while (struct cos_rewrt_table_t *t = LIST_FIRST(&cos_rewrt_list)) {
		rts_cos_rewrt_detach(0, t->id, t->rewrite_type, 0, t->count, t);
		LIST_REMOVE(t, link);
		rts_cos_free_rewrt_table(t);
	}
	while (struct cos_fragmap_table_t *t = LIST_FIRST(&cos_fragmap_list)) {
		rts_cos_fragmap_detach(0, t->id, t);
		LIST_REMOVE(t, link);
		rts_cos_free_fragmap_table(t);
	}
	if ((kind == COS_CLEAR_PORTS || kind == COS_CLEAR_PORTS2) && cos_ifd_clear_cos != nullptr)
		ifd_walk(cos_ifd_clear_cos, nullptr);
	rts_cos_clear_global();
}

} // namespace

// Fills *cp from the message, allocating the container when *cp is null and reusing it otherwise.
// The caller must already have checked size against the count inside the block. After an error *cp
// may be non-null without a block.
int rts_cos_create_global(struct cos_global_cont **cp, const struct sm_request *rq, struct mbuf *m, uint32_t size)
{
	if (*cp == nullptr &&
	    (*cp = static_cast<struct cos_global_cont *>(malloc(sizeof(struct cos_global_cont), M_COS, M_NOWAIT | M_ZERO))) ==
		nullptr)
		return ENOMEM;
	struct cos_global_cont *c = *cp;
	if (c->block != nullptr)
		return EEXIST;
	if (size == 0)
		return EINVAL;
	int error = 0;
	auto *b = static_cast<struct cos_fcq_block *>(cos_take_var(m, rq, size, &error));
	if (error != 0)
		return error;
	// The container is written only once the block has been taken, so a failed take leaves the
	// three header values unchanged.
	c->block = b;
	c->plp_copy = rq->h[COS_GLOBAL_PLP_COPY];
	c->tri_color = rq->h[COS_GLOBAL_TRI_COLOR];
	c->plp_copy_all = rq->h[COS_GLOBAL_PLP_ALL];
	return 0;
}

struct cos_fab_table_t *rts_cos_get_fabric_table() { return cos_fab_table.count != 0 ? &cos_fab_table : nullptr; }

int rts_cos_fabric_detach() { return rts_cos_fabric_report(OP_DELETE, &cos_fab_table); }

void rts_cos_clear_global()
{
	if (cos_global == nullptr)
		return;
	if (rts_cos_global_report(OP_DELETE, nullptr) != 0) {
		log(LOG_ERR, "%s: Failed updating listeners\n", "rts_cos_clear_global");
		return;
	}
	global_free();
}

uint32_t rts_cosfabricmlen(uint16_t count) { return COS_FAB_LEN + (uint32_t)sizeof(struct cos_fab_entry) * count; }

uint32_t rts_cosfabricmput(int op, uint32_t seq, const struct cos_fab_table_t *t, uint8_t *msg)
{
	uint32_t len = rts_cosfabricmlen(t->count);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_FABRIC, (uint8_t)op, len, seq, COS_FAB_LEN);
	le16enc(msg + COS_FAB_COUNT, t->count);
	// The field has 16 bits. rts_cosfabricmproc takes a table only if this field equals entry size
	// times count worked out in 32 bits, so a product above 65535 is refused there and the cast
	// loses nothing for a table that came in that way.
	le16enc(msg + COS_FAB_SIZE, (uint16_t)(sizeof(struct cos_fab_entry) * t->count));
	memcpy(msg + COS_FAB_LEN, t->entries, sizeof(struct cos_fab_entry) * t->count);
	return len;
}

uint32_t rts_cosglobalmlen(uint16_t count)
{
	return COS_GLOBAL_LEN + COS_GLOBAL_BLOCK_HDR + (uint32_t)sizeof(struct cos_fcq_entry) * count;
}

uint32_t rts_cosglobalmput(int op, uint32_t seq, const struct cos_global_cont *c, uint8_t *msg)
{
	uint16_t count = c->block->count;
	uint32_t len = rts_cosglobalmlen(count);
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_GLOBAL, (uint8_t)op, len, seq, COS_GLOBAL_LEN);
	// Zeroes everything from byte 32 up to the first entry, so bytes that no field covers go out
	// as 0. It must stay above the field writes that follow.
	memset(msg + 32, 0, COS_GLOBAL_LEN + COS_GLOBAL_BLOCK_HDR - 32);
	le32enc(msg + COS_GLOBAL_SIZE, (uint32_t)sizeof(struct cos_fcq_entry) * count + COS_GLOBAL_BLOCK_HDR);
	msg[COS_GLOBAL_PLP_COPY] = c->plp_copy;
	msg[COS_GLOBAL_TRI_COLOR] = c->tri_color;
	msg[COS_GLOBAL_PLP_ALL] = c->plp_copy_all;
	le16enc(msg + COS_GLOBAL_LEN, count);
	memcpy(msg + COS_GLOBAL_LEN + COS_GLOBAL_BLOCK_HDR, c->block->entries, sizeof(struct cos_fcq_entry) * count);
	return len;
}

int (*cos_capability_query)(routecb_t *rtcb, uint32_t value);

uint32_t rts_cosinfomlen() { return COS_INFO_LEN; }

uint32_t rts_cosinfomput(int op, uint32_t seq, uint32_t value, uint8_t *msg)
{
	cos_put_header(msg, COS_VERSION, RTS_TYPE_COS_INFO, (uint8_t)op, COS_INFO_LEN, seq, COS_INFO_LEN);
	le32enc(msg + COS_HDR_REQUEST, 0);
	le32enc(msg + COS_INFO_VALUE, value);
	return COS_INFO_LEN;
}

void rts_cosinfom_reply(struct socket *so, uint32_t seq, uint32_t value)
{
	if (so == nullptr)
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	uint8_t b[COS_INFO_LEN];
	rts_cosinfomput(OP_GET, seq, value, b);
	// m_append adds behind what the mbuf says it holds, so both lengths start at 0. It returns 0
	// when it finds no room, and the reply is then dropped without telling the caller.
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, COS_INFO_LEN, b)) {
		m_freem(m);
		return;
	}
	sm_append_later(so, m);
}

int rts_cosinfomproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_INFO, 97, COS_INFO_LEN))
		return e;
	req_scope scope(rtcb, RTS_TYPE_COS_INFO, rq.op, nullptr);
	switch (rq.op) {
	case OP_DELETE:
		clear_all(le32dec(rq.h + COS_HDR_REQUEST));
		return rts_cos_info_report(OP_DELETE, le32dec(rq.h + COS_INFO_VALUE));
	case OP_GET:
		// The answer comes later, once every engine has told its value.
		return cos_capability_query != nullptr ? cos_capability_query(rtcb, rq.seq) : EOPNOTSUPP;
	default:
		return EOPNOTSUPP;
	}
}

int rts_cosfabricmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 97, COS_FAB_LEN))
		return e;
	uint16_t count = le16dec(rq.h + COS_FAB_COUNT);
	// Checked for each op, so a delete or get must carry a matching pair as well, such as count 0
	// with size 0.
	if (le16dec(rq.h + COS_FAB_SIZE) != (uint32_t)sizeof(struct cos_fab_entry) * count)
		return EINVAL;
	req_scope scope(rtcb, RTS_TYPE_COS_FABRIC, rq.op, nullptr);
	int error = 0;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		auto *e = static_cast<struct cos_fab_entry *>(
		    cos_take_var(m, &rq, (uint32_t)sizeof(struct cos_fab_entry) * count, &error));
		if (error != 0)
			return error;
		return fabric_set(count, e, rq.op == OP_CHANGE);
	}
	case OP_DELETE:
		if (cos_fab_table.count == 0)
			return ENOENT;
		if ((error = rts_cos_fabric_detach()) == 0) {
			rts_cos_fabric_ifstate_detach(&cos_fab_table);
			free(cos_fab_table.entries, M_COS);
			cos_fab_table.entries = nullptr;
			cos_fab_table.count = 0;
		}
		return error;
	case OP_GET: {
		if (cos_fab_table.count == 0)
			return ENOENT;
		uint32_t len = rts_cosfabricmlen(cos_fab_table.count);
		auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOBUFS;
		return cos_send_built(b, len, rts_cosfabricmput(OP_GET, rq.seq, &cos_fab_table, b), "rts_cosfabricmproc", mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_cosglobalmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_GLOBAL, 97, COS_GLOBAL_LEN))
		return e;
	req_scope scope(rtcb, RTS_TYPE_COS_GLOBAL, rq.op, nullptr);
	return global_op(&rq, m, mp);
}

namespace {

void cos_global_init(void *)
{
	rts_msgproc_register(RTS_TYPE_COS_INFO, rts_cosinfomproc);
	rts_msgproc_register(RTS_TYPE_COS_FABRIC, rts_cosfabricmproc);
	rts_msgproc_register(RTS_TYPE_COS_GLOBAL, rts_cosglobalmproc);
}

} // namespace

SYSINIT(cos_global_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_global_init, nullptr);
