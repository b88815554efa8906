// Flow-aggregation requests on the routing socket (types 73 to 78): the
// object store, the reply and notification builders, the listeners of
// topic 33 and the instance-statistics query and its late answer.
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/netrtsock/aggr/rtsock_aggr.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Handles requests to add, change, delete and read flow-aggregation objects. Each handler copies
// the message into one flat buffer, checks its fixed part and then its variable parts, updates the
// store, reports to the listeners and tells the ifstate chain; read requests go through a shared
// reply builder instead. Histograms and the fast filter live in static storage with a present
// flag, while instances, filters and card configurations are allocated from this malloc type and
// found through tables keyed by id. Statistics requests are passed to a hook and answered later
// through the socket.
MALLOC_DEFINE(M_AGGREGATOR, "aggregator", "flow-aggregation objects");

// The index in this array is the histogram's id, and the builders compute it from the element's
// address.
struct aggr_hist_t aggr_hist_table[AGGR_HIST_NSLOTS];   // Giant
struct aggr_flft_t aggr_flft_params;                     // Giant
// Null until rts_aggr_init runs, which the instance, filter and configuration handlers trigger on
// first use. The find and next helpers accept a null table and report nothing found.
struct itable32 *aggr_inst_table, *aggr_flt_table, *aggr_cfg_table;
int state_initialized;
// Statistics query hook. While it is null, a request that names a valid instance gets EOPNOTSUPP.
int (*aggr_inst_stats_query_proc)(struct ifd_t *, struct socket *, const uint8_t *, uint32_t,
    const struct aggr_inst_t *);

int rts_aggr_hist_listeners, rts_aggr_inst_listeners, rts_aggr_flt_listeners, rts_aggr_flft_listeners,
    rts_aggr_cfg_listeners;

using namespace rts_plain;

namespace {

// ADDGET and CHANGEGET do the work of ADD and CHANGE and then answer with the resulting object,
// which is how a sender learns the id an add was given.
constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5, OP_ADDGET = 8,
	      OP_CHANGEGET = 9;

// One listener array per kind; the matching counter above says how many leading entries are in
// use.
rts_listener<rts_aggr_listener_fn> hist_reporters[RTS_MAX_LISTENERS], inst_reporters[RTS_MAX_LISTENERS],
    flt_reporters[RTS_MAX_LISTENERS], flft_reporters[RTS_MAX_LISTENERS], cfg_reporters[RTS_MAX_LISTENERS];

// Calls the listeners in order and stops at the first non-zero result, so later ones do not hear
// of that event. Delete handlers treat such a result as a refusal and keep the object.
int report(rts_listener<rts_aggr_listener_fn> *t, int n, int op, const void *rec)
{
	for (int i = 0; i < n; i++)
		if (int r = t[i].cb(t[i].arg, op, rec))
			return r;
	return 0;
}

// A request copied whole: its fields read from the buffer, never past it.
struct aggr_req {
	// Owned by this struct and freed by its destructor, so a handler can return from anywhere
	// without cleanup. The struct must not be copied, or the buffer would be freed twice.
	uint8_t *b;
	uint32_t total, hdrlen, seq;
	uint8_t version, op;
	// A field beyond the end reads as 0. This matters for senders below the version threshold,
	// whose messages may be shorter than the fixed header: in a 40-byte histogram request the u32
	// at 36 is read, but the name length at 40 comes back as 0.
	uint32_t u32(uint32_t off) const { return off + 4 <= total ? le32dec(b + off) : 0; }
	uint16_t u16(uint32_t off) const { return off + 2 <= total ? le16dec(b + off) : 0; }
	uint8_t u8(uint32_t off) const { return off < total ? b[off] : 0; }
	~aggr_req() { free(b, M_TEMP); }
};

int read_req(struct mbuf *m, uint8_t threshold, uint32_t fixlen, aggr_req *rq)
{
	// Set before the first return, because the caller's destructor frees it even when this
	// function fails early.
	rq->b = nullptr;
	rq->total = (uint32_t)m_length(m, nullptr);
	if (rq->total < RTS_HDRLEN)
		return EMSGSIZE;
	rq->b = static_cast<uint8_t *>(malloc(rq->total, M_TEMP, M_NOWAIT));
	if (rq->b == nullptr)
		return ENOBUFS;
	m_copydata(m, 0, (int)rq->total, rq->b);
	rq->hdrlen = le16dec(rq->b + RTS_SM_HDRLEN_OFF);
	rq->version = rq->b[RTS_HDR_VERSION];
	rq->op = rq->b[RTS_HDR_OP];
	rq->seq = le32dec(rq->b + RTS_HDR_SEQ);
	// Senders at or above the threshold must supply the whole fixed header, both in the message
	// length and in the stated header length. Older ones need no more than the routing-socket
	// header. A message that is too short gives EMSGSIZE, a header length that is too small gives
	// EINVAL.
	bool fresh = rq->version >= threshold;
	if ((fresh && rq->total < fixlen) || rq->total < rq->hdrlen)
		return EMSGSIZE;
	if ((fresh && rq->hdrlen < fixlen) || rq->hdrlen < RTS_HDRLEN)
		return EINVAL;
	return 0;
}

// The variable parts in order from the header length: each must lie in
// the message (the last one's padding may be missing).
struct parts {
	// Parts start at the header length the sender stated, not at this code's fixed length, so a
	// longer header is skipped correctly. The request must outlive this object and the pointers it
	// hands out.
	const aggr_req *rq;
	// Kept in 64 bits so that adding a 32-bit length from the message cannot wrap round and pass
	// the bounds check.
	uint64_t off;
	bool ok = true;
	explicit parts(const aggr_req *r) : rq(r), off(r->hdrlen) {}
	const uint8_t *take(uint32_t len)
	{
		// A failure sticks: later calls return null as well, so callers can take all parts and
		// test ok once. With a header of 44, a 5-byte name lies at 44 and the next part at 52.
		// Even an empty next part needs the message to reach 52.
		if (!ok || off + len > rq->total) {
			ok = false;
			return nullptr;
		}
		const uint8_t *p = rq->b + off;
		off += pad4(len);
		return p;
	}
};

// A name part into a field: at most field - 1 characters, up to the
// sender's NUL, always terminated.
void copy_name(char *dst, uint32_t field, const uint8_t *src, uint32_t len)
{
	// Stops at the part's length, at field - 1, or at a NUL, whichever comes first. A 70-character
	// filter name going into the 64-byte field keeps 63 characters, and clearing the rest removes
	// what a longer earlier name left behind.
	uint32_t n = 0;
	while (n < len && n + 1 < field && src[n] != 0)
		n++;
	memcpy(dst, src, n);
	memset(dst + n, 0, field - n);
}

// Length of a stored name as sent, with its NUL and never more than the field size. An empty name
// still counts 1.
uint32_t name_part(const char *name, uint32_t field) { return (uint32_t)strnlen(name, field - 1) + 1; }

// The length includes the NUL, so it must be at least 1. For "abcd" the length is 5: four
// characters are copied, then pad4(5) - 4 = 4 zero bytes make the NUL and the padding.
void put_name(uint8_t *at, const char *name, uint32_t len)
{
	memcpy(at, name, len - 1);
	memset(at + len - 1, 0, pad4(len) - (len - 1));
}

// Has to run before a builder stores its fields, because it zeroes the fixed header after the
// common part. Fields a builder leaves alone then go out as 0 instead of old buffer contents.
void put_head(uint8_t *b, uint8_t type, uint8_t version, int op, uint32_t total, uint32_t seq, uint32_t fixlen)
{
	sm_header(b, 0, version, type, (uint8_t)op, 0, total, seq, fixlen);
	memset(b + RTS_HDRLEN, 0, fixlen - RTS_HDRLEN);
}

// A built reply into the reply slot: -1, or ENOBUFS without a buffer.
template <typename T>
int reply(const T *rec, int op, uint32_t seq, uint32_t (*len)(const T *), uint32_t (*put)(const T *, int, uint32_t, uint8_t *),
    const char *who, struct mbuf **mp)
{
	uint32_t n = len(rec);
	auto *b = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	// The buffer is exactly as long as the length function said, so a different count from the
	// builder means the two disagree, and the code panics instead of sending the message.
	uint32_t w = put(rec, op, seq, b);
	if (w != n)
		panic("%s: length mismatch len=%d:put=%d", who, (int)n, (int)w);
	struct mbuf *m = rts_getbuf((int)n, nullptr, 0);
	if (m == nullptr) {
		free(b, M_TEMP);
		return ENOBUFS;
	}
	m_copyback(m, 0, (int)n, b);
	free(b, M_TEMP);
	*mp = m;
	// The handlers return this value unchanged; the caller finds the message in *mp.
	return -1;
}

// ---- histograms ----

void rts_set_hist_def(struct aggr_hist_t *h, const aggr_req *rq, const uint8_t *name, uint32_t namelen,
    const uint8_t *buckets, uint32_t bktlen)
{
	h->b.op = rq->op;
	h->b.id = rq->u32(AGGR_HIST_ID);
	h->b.param = rq->u32(AGGR_HIST_PARAM);
	// Whole buckets are counted: 20 bytes give 2, and the odd 4 are dropped. The length comes from
	// a u8 field, so at most 255 / 8 = 31 buckets arrive, well within the array.
	h->b.nbuckets = bktlen / AGGR_BUCKET_LEN;
	copy_name(h->b.name, AGGR_NAME_LEN, name, namelen);
	// Cleared first, so that a change to fewer buckets leaves none of the old ones behind the new
	// count.
	memset(h->b.buckets, 0, sizeof(h->b.buckets));
	memcpy(h->b.buckets, buckets, h->b.nbuckets * AGGR_BUCKET_LEN);
}

// The caller must already have limited count to AGGR_FLFT_MAX and checked that the entries lie in
// the message. The present flag goes up last, after the contents are in place.
void rts_set_flft_def(const aggr_req *rq, const uint8_t *entries, uint32_t count)
{
	struct aggr_flft_t *f = &aggr_flft_params;
	f->b.op = rq->op;
	f->b.count = count;
	memset(f->b.entries, 0, sizeof(f->b.entries));
	memcpy(f->b.entries, entries, count * AGGR_FLFT_ENTRY_LEN);
	f->present = 1;
}

// ---- instances ----

int inst_fill(struct aggr_inst_body *d, const aggr_req *rq)
{
	// The checks all come before the first write to d, so on an error the body is exactly as it
	// was. The id is not taken from the message: it belongs to the table.
	parts p(rq);
	uint32_t nl = rq->u32(AGGR_INST_NAMELEN), fl = rq->u32(AGGR_INST_FSPECLEN), tl = rq->u32(AGGR_INST_FLTLEN);
	uint32_t nbytes = rq->u32(AGGR_INST_NBYTES);
	if (nbytes > AGGR_INST_MAX_BYTES)
		return EINVAL;
	// The order of these calls is the order on the wire: name, file format, filter name. Each call
	// moves the offset for the next.
	const uint8_t *n = p.take(nl), *f = p.take(fl), *t = p.take(tl);
	if (!p.ok)
		return EMSGSIZE;
	d->op = rq->op;
	d->nbytes = nbytes;
	d->p16a = rq->u16(AGGR_INST_P16A);
	d->p16b = rq->u16(AGGR_INST_P16B);
	d->p8a = rq->u8(AGGR_INST_P8A);
	d->p8b = rq->u8(AGGR_INST_P8B);
	// Just the first nbytes bytes count; the others are stored as 0 whatever the message holds
	// there.
	d->bytes[0] = nbytes > 0 ? rq->u8(AGGR_INST_BYTES) : 0;
	d->bytes[1] = nbytes > 1 ? rq->u8(AGGR_INST_BYTES + 1) : 0;
	copy_name(d->name, AGGR_NAME_LEN, n, nl);
	copy_name(d->fspec, AGGR_NAME_LEN, f, fl);
	copy_name(d->filter, AGGR_FLTNAME_LEN, t, tl);
	for (uint32_t i = 0; i < 3; i++)
		d->block[i] = rq->u32(AGGR_INST_BLOCK + 4 * i);
	// 64 rows of three words, 12 bytes a row: row 1, word 2 is at 60 + 12 + 8 = 80. The last word
	// ends at 828, where the byte count begins.
	for (uint32_t i = 0; i < 64; i++)
		for (uint32_t k = 0; k < 3; k++)
			d->table[i][k] = rq->u32(AGGR_INST_TABLE + 12 * i + 4 * k);
	return 0;
}

// ---- listeners of topic 33 ----

// The kind's message with sequence 0 to the topic's sockets in every
// scope; without a buffer only the gap is counted. Always 0, so that a
// delivery never changes a handler's result.
template <typename T>
int reporter(void *arg, int op, const void *rec, uint8_t type, uint32_t (*len)(const T *),
    uint32_t (*put)(const T *, int, uint32_t, uint8_t *), const char *who)
{
	// The argument is the socket list given at registration. If it is empty or no socket takes
	// this message type, the message is not built at all.
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, type, LR_ANY))
		return 0;
	const T *r = static_cast<const T *>(rec);
	uint32_t n = len(r);
	struct mbuf *m = rts_getbuf((int)n, nullptr, 0);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(n, M_TEMP, M_NOWAIT | M_ZERO) : nullptr);
	// Null when either allocation failed; an mbuf that was obtained has to be freed before
	// leaving.
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(list, 0, type);
		return 0;
	}
	uint32_t w = put(r, op, 0, b);
	if (w != n)
		panic("%s: length mismatch len=%d:put=%d", who, (int)n, (int)w);
	m_copyback(m, 0, (int)n, b);
	free(b, M_TEMP);
	// The mbuf is handed over here and not touched again.
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

// The listener table stores untyped records, so each of these callbacks restores the type of its
// own kind. It must be registered in that kind's array, or the record would be read as the wrong
// struct.
int rts_aggr_hist_reporter(void *arg, int op, const void *rec)
{
	return reporter<aggr_hist_t>(arg, op, rec, RTS_TYPE_AGGR_HIST, rts_aggr_histmlen, rts_aggr_histmput, "rts_aggr_hist_reporter");
}
int rts_aggr_inst_reporter(void *arg, int op, const void *rec)
{
	return reporter<aggr_inst_t>(arg, op, rec, RTS_TYPE_AGGR_INST, rts_aggr_instmlen, rts_aggr_instmput, "rts_aggr_inst_reporter");
}
int rts_aggr_flt_reporter(void *arg, int op, const void *rec)
{
	return reporter<aggr_flt_t>(arg, op, rec, RTS_TYPE_AGGR_FLT, rts_aggr_fltmlen, rts_aggr_fltmput, "rts_aggr_flt_reporter");
}
int rts_aggr_flft_reporter(void *arg, int op, const void *rec)
{
	return reporter<aggr_flft_t>(arg, op, rec, RTS_TYPE_AGGR_FLFT, rts_aggr_flftmlen, rts_aggr_flftmput, "rts_aggr_flft_reporter");
}
int rts_aggr_cfg_reporter(void *arg, int op, const void *rec)
{
	return reporter<aggr_cfg_t>(arg, op, rec, RTS_TYPE_AGGR_CFG, rts_aggr_cfgmlen, rts_aggr_cfgmput, "rts_aggr_cfg_reporter");
}

// Adapts the topic's registration call to the listener one. The list becomes the listener
// argument, which reporter gets back as arg.
int topic_aggr_register(int unregister, struct rts_topic_list *list)
{
	return rts_aggr_config_register(unregister, nullptr, list);
}

int itable_init_or_die(struct itable32 **t, const char *name)
{
	// An existing table is kept with its contents, so running the init again loses nothing.
	if (*t != nullptr)
		return 0;
	struct itable_params p = { 1, 0, 0, 0, 0 };
	if ((*t = itable32_create(&p)) == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", name, "sys/netrtsock/rtsock_aggregator_msg", __LINE__);
	itable32_set_packed(*t, 1);
	return 0;
}

} // namespace

// ---- builders ----

uint32_t rts_aggr_histmlen(const struct aggr_hist_t *h)
{
	// An empty slot is still a valid subject for a get and is sent as the bare fixed header. For a
	// filled one, the name "abcd" and two buckets give 44 + 8 + 16 = 68.
	if (!h->present)
		return AGGR_HIST_LEN;
	return AGGR_HIST_LEN + pad4(name_part(h->b.name, AGGR_NAME_LEN)) + h->b.nbuckets * AGGR_BUCKET_LEN;
}

uint32_t rts_aggr_histmput(const struct aggr_hist_t *h, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_histmlen(h);
	put_head(b, RTS_TYPE_AGGR_HIST, AGGR_VERSION, op, len, seq, AGGR_HIST_LEN);
	// The id is the element's position, so h must point into aggr_hist_table.
	le32enc(b + AGGR_HIST_ID, (uint32_t)(h - aggr_hist_table));
	if (!h->present)
		return AGGR_HIST_LEN;
	le32enc(b + AGGR_HIST_PARAM, h->b.param);
	uint32_t nl = name_part(h->b.name, AGGR_NAME_LEN);
	// Lengths are stored without padding, while the buckets start after the padded name. A reader
	// has to round the name length up to 4 to find them.
	b[AGGR_HIST_NAMELEN] = (uint8_t)nl;
	b[AGGR_HIST_BKTLEN] = (uint8_t)(h->b.nbuckets * AGGR_BUCKET_LEN);
	put_name(b + AGGR_HIST_LEN, h->b.name, nl);
	memcpy(b + AGGR_HIST_LEN + pad4(nl), h->b.buckets, h->b.nbuckets * AGGR_BUCKET_LEN);
	return AGGR_HIST_LEN + pad4(nl) + h->b.nbuckets * AGGR_BUCKET_LEN;
}

uint32_t rts_aggr_instmlen(const struct aggr_inst_t *i)
{
	// The three names are padded one by one, not as a sum: three one-character names take 2 bytes
	// each with the NUL, and 4 each when padded, so the message is 848 + 12 = 860.
	return AGGR_INST_LEN + pad4(name_part(i->b.name, AGGR_NAME_LEN)) + pad4(name_part(i->b.fspec, AGGR_NAME_LEN)) +
	       pad4(name_part(i->b.filter, AGGR_FLTNAME_LEN));
}

uint32_t rts_aggr_instmput(const struct aggr_inst_t *i, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_instmlen(i);
	put_head(b, RTS_TYPE_AGGR_INST, AGGR_VERSION, op, len, seq, AGGR_INST_LEN);
	le32enc(b + AGGR_INST_ID, i->b.id);
	le16enc(b + AGGR_INST_P16A, i->b.p16a);
	le16enc(b + AGGR_INST_P16B, i->b.p16b);
	b[AGGR_INST_P8A] = i->b.p8a;
	b[AGGR_INST_P8B] = i->b.p8b;
	for (uint32_t k = 0; k < 3; k++)
		le32enc(b + AGGR_INST_BLOCK + 4 * k, i->b.block[k]);
	for (uint32_t r = 0; r < 64; r++)
		for (uint32_t k = 0; k < 3; k++)
			le32enc(b + AGGR_INST_TABLE + 12 * r + 4 * k, i->b.table[r][k]);
	le32enc(b + AGGR_INST_NBYTES, i->b.nbytes);
	b[AGGR_INST_BYTES] = (uint8_t)i->b.bytes[0];
	b[AGGR_INST_BYTES + 1] = (uint8_t)i->b.bytes[1];
	uint32_t nl = name_part(i->b.name, AGGR_NAME_LEN), fl = name_part(i->b.fspec, AGGR_NAME_LEN),
		 tl = name_part(i->b.filter, AGGR_FLTNAME_LEN);
	le32enc(b + AGGR_INST_NAMELEN, nl);
	le32enc(b + AGGR_INST_FSPECLEN, fl);
	le32enc(b + AGGR_INST_FLTLEN, tl);
	// The offset moves by the padded length of each name, in the same order in which inst_fill
	// takes them, so a message built here can be parsed by that function.
	uint32_t off = AGGR_INST_LEN;
	put_name(b + off, i->b.name, nl);
	off += pad4(nl);
	put_name(b + off, i->b.fspec, fl);
	off += pad4(fl);
	put_name(b + off, i->b.filter, tl);
	return off + pad4(tl);
}

uint32_t rts_aggr_fltmlen(const struct aggr_flt_t *f) { return AGGR_FLT_LEN + pad4(name_part(f->b.name, AGGR_NAME_LEN)); }

uint32_t rts_aggr_fltmput(const struct aggr_flt_t *f, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_fltmlen(f);
	put_head(b, RTS_TYPE_AGGR_FLT, AGGR_VERSION, op, len, seq, AGGR_FLT_LEN);
	le32enc(b + AGGR_FLT_ID, f->b.id);
	uint32_t nl = name_part(f->b.name, AGGR_NAME_LEN);
	le32enc(b + AGGR_FLT_NAMELEN, nl);
	// The data part of a filter request is not stored, so the length sent back is 0 and the
	// message ends with the name.
	le32enc(b + AGGR_FLT_DATALEN, 0);
	put_name(b + AGGR_FLT_LEN, f->b.name, nl);
	return AGGR_FLT_LEN + pad4(nl);
}

uint32_t rts_aggr_flftmlen(const struct aggr_flft_t *f)
{
	// Three entries give 36 + 3 * 16 = 84 bytes; with the filter absent just the fixed header
	// counts.
	return AGGR_FLFT_LEN + (f->present ? f->b.count * AGGR_FLFT_ENTRY_LEN : 0);
}

uint32_t rts_aggr_flftmput(const struct aggr_flft_t *f, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_flftmlen(f);
	put_head(b, RTS_TYPE_AGGR_FLFT, AGGR_VERSION, op, len, seq, AGGR_FLFT_LEN);
	if (!f->present)
		return AGGR_FLFT_LEN;
	le32enc(b + AGGR_FLFT_COUNT, f->b.count);
	memcpy(b + AGGR_FLFT_LEN, f->b.entries, f->b.count * AGGR_FLFT_ENTRY_LEN);
	return AGGR_FLFT_LEN + f->b.count * AGGR_FLFT_ENTRY_LEN;
}

uint32_t rts_aggr_cfgmlen(const struct aggr_cfg_t *c) { return AGGR_CFG_LEN + pad4(name_part(c->b.name, AGGR_NAME_LEN)); }

// Writes the card id, the two parameters and the padded name. The buffer needs rts_aggr_cfgmlen
// bytes, and the header carries that same length.
uint32_t rts_aggr_cfgmput(const struct aggr_cfg_t *c, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_cfgmlen(c);
	put_head(b, RTS_TYPE_AGGR_CFG, AGGR_VERSION, op, len, seq, AGGR_CFG_LEN);
	le32enc(b + AGGR_CFG_ID, c->b.id);
	le32enc(b + AGGR_CFG_P1, c->b.p1);
	le32enc(b + AGGR_CFG_P2, c->b.p2);
	uint32_t nl = name_part(c->b.name, AGGR_NAME_LEN);
	le32enc(b + AGGR_CFG_NAMELEN, nl);
	put_name(b + AGGR_CFG_LEN, c->b.name, nl);
	return AGGR_CFG_LEN + pad4(nl);
}

// The names are the card's: never trusted to be terminated.
uint32_t rts_aggr_inst_statsmlen(const uint8_t *st)
{
	// The search stays inside each name's field, so a name that fills it counts 256 + 1 or 60 + 1.
	// The largest message is therefore 44 + 260 + 64 + 800 = 1168 bytes.
	uint32_t nl = (uint32_t)strnlen(reinterpret_cast<const char *>(st + AGGR_STATS_BLK_INST), AGGR_STATS_INST_MAX) + 1;
	uint32_t pl = (uint32_t)strnlen(reinterpret_cast<const char *>(st + AGGR_STATS_BLK_PIC), AGGR_STATS_PIC_MAX) + 1;
	return AGGR_STATS_LEN + pad4(nl) + pad4(pl) + AGGR_STATS_BLOCK;
}

// Sends both names as separate parts and then the whole block unchanged. The block must be 800
// readable bytes: the card name starts at 740 and its 60 bytes end exactly there.
uint32_t rts_aggr_inst_statsmput(const uint8_t *st, int op, uint32_t seq, uint8_t *b)
{
	uint32_t len = rts_aggr_inst_statsmlen(st);
	uint32_t nl = (uint32_t)strnlen(reinterpret_cast<const char *>(st + AGGR_STATS_BLK_INST), AGGR_STATS_INST_MAX) + 1;
	uint32_t pl = (uint32_t)strnlen(reinterpret_cast<const char *>(st + AGGR_STATS_BLK_PIC), AGGR_STATS_PIC_MAX) + 1;
	put_head(b, RTS_TYPE_AGGR_STATS, AGGR_STATS_VERSION, op, len, seq, AGGR_STATS_LEN);
	le32enc(b + AGGR_STATS_NAMELEN, nl);
	le32enc(b + AGGR_STATS_DEVLEN, pl);
	le32enc(b + AGGR_STATS_BLKLEN, AGGR_STATS_BLOCK);
	uint32_t off = AGGR_STATS_LEN;
	put_name(b + off, reinterpret_cast<const char *>(st + AGGR_STATS_BLK_INST), nl);
	off += pad4(nl);
	put_name(b + off, reinterpret_cast<const char *>(st + AGGR_STATS_BLK_PIC), pl);
	off += pad4(pl);
	memcpy(b + off, st, AGGR_STATS_BLOCK);
	return off + AGGR_STATS_BLOCK;
}

// ---- reports and listeners ----

int rts_aggr_hist_report(int op, const struct aggr_hist_t *h) { return report(hist_reporters, rts_aggr_hist_listeners, op, h); }
// The result is the first non-zero value a listener returned, or 0. Deletes stop on it; adds and
// changes have already been stored by then.
int rts_aggr_inst_report(int op, const struct aggr_inst_t *i) { return report(inst_reporters, rts_aggr_inst_listeners, op, i); }
int rts_aggr_flt_report(int op, const struct aggr_flt_t *f) { return report(flt_reporters, rts_aggr_flt_listeners, op, f); }
int rts_aggr_flft_report(int op, const struct aggr_flft_t *f) { return report(flft_reporters, rts_aggr_flft_listeners, op, f); }
int rts_aggr_cfg_report(int op, const struct aggr_cfg_t *c) { return report(cfg_reporters, rts_aggr_cfg_listeners, op, c); }

// Registers or removes one listener argument for all five kinds. It returns 1 only if the step
// succeeded for each kind and stops at the first that fails.
int rts_aggr_config_register(int remove, void *, void *arg)
{
	struct {
		rts_listener<rts_aggr_listener_fn> *t;
		int *n;
		rts_aggr_listener_fn *cb;
	} const kinds[AGGR_NKINDS] = {
		{ hist_reporters, &rts_aggr_hist_listeners, rts_aggr_hist_reporter },
		{ inst_reporters, &rts_aggr_inst_listeners, rts_aggr_inst_reporter },
		{ flt_reporters, &rts_aggr_flt_listeners, rts_aggr_flt_reporter },
		{ flft_reporters, &rts_aggr_flft_listeners, rts_aggr_flft_reporter },
		{ cfg_reporters, &rts_aggr_cfg_listeners, rts_aggr_cfg_reporter },
	};
	for (const auto &k : kinds)
		if (!rts_listener_register(k.t, k.n, remove, k.cb, arg))
			return 0;
	return 1;
}

// ---- the store ----

void rts_aggr_init(void)
{
	// May be called more than once, since tables that exist are kept. A table that cannot be
	// created panics, so callers need no error path.
	itable_init_or_die(&aggr_inst_table, "aggr_inst_table");
	itable_init_or_die(&aggr_flt_table, "aggr_flt_table");
	itable_init_or_die(&aggr_cfg_table, "aggr_cfg_table");
	state_initialized = 1;
}

struct aggr_inst_t *aggr_inst_find(uint32_t id)
{
	return aggr_inst_table != nullptr ? static_cast<aggr_inst_t *>(itable32_lookup(aggr_inst_table, &id)) : nullptr;
}

struct aggr_flt_t *aggr_flt_find(uint32_t id)
{
	return aggr_flt_table != nullptr ? static_cast<aggr_flt_t *>(itable32_lookup(aggr_flt_table, &id)) : nullptr;
}

struct aggr_cfg_t *aggr_cfg_find(uint32_t id)
{
	return aggr_cfg_table != nullptr ? static_cast<aggr_cfg_t *>(itable32_lookup(aggr_cfg_table, &id)) : nullptr;
}

// Gives the entry that follows the id, which need not exist itself. Walks pass the id of the entry
// just seen and end on null.
struct aggr_cfg_t *aggr_cfg_next(uint32_t id)
{
	uint32_t out = 0;
	return aggr_cfg_table != nullptr
	    ? static_cast<aggr_cfg_t *>(itable32_getnext(aggr_cfg_table, &id, &out, ITABLE_MASK_ALL))
	    : nullptr;
}

struct aggr_inst_t *aggr_inst_next(uint32_t id)
{
	uint32_t out = 0;
	return aggr_inst_table != nullptr
	    ? static_cast<aggr_inst_t *>(itable32_getnext(aggr_inst_table, &id, &out, ITABLE_MASK_ALL))
	    : nullptr;
}

// ---- handlers ----

int rts_aggr_histmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_VERSION, AGGR_HIST_LEN, &rq))
		return e;
	req_scope scope(rtcb, RTS_TYPE_AGGR_HIST, rq.op, nullptr);
	uint32_t id = rq.u32(AGGR_HIST_ID);
	uint32_t nl = rq.u8(AGGR_HIST_NAMELEN), bl = rq.u8(AGGR_HIST_BKTLEN);
	// These checks come before the operation is looked at, so even a get or a delete must carry a
	// slot of 0 or 1 and a non-zero name length.
	if (id >= AGGR_HIST_NSLOTS || nl == 0)
		return EINVAL;
	struct aggr_hist_t *h = &aggr_hist_table[id];
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		// An add needs an empty slot and a change a filled one; the errors are EEXIST and EINVAL.
		if (rq.op == OP_ADD ? h->present != 0 : h->present == 0)
			return rq.op == OP_ADD ? EEXIST : EINVAL;
		parts p(&rq);
		const uint8_t *name = p.take(nl), *bk = p.take(bl);
		if (!p.ok)
			return EMSGSIZE;
		// The slot is filled and marked present before the report, because the builders send just
		// the bare header for a slot that is not present.
		rts_set_hist_def(h, &rq, name, nl, bk, bl);
		h->present = 1;
		int r = rts_aggr_hist_report(rq.op, h);
		if (rq.op == OP_ADD)
			rts_aggr_hist_ifstate_attach(h);
		else
			rts_aggr_hist_ifstate_change(h);
		return r;
	}
	case OP_DELETE: {
		if (!h->present)
			return EINVAL;
		// A listener can refuse the delete, and then nothing has changed. Present is cleared last,
		// since the report and the detach still need the slot's contents.
		if (int r = rts_aggr_hist_report(OP_DELETE, h))
			return r;
		rts_aggr_hist_ifstate_detach(h);
		h->present = 0;
		return 0;
	}
	case OP_GET:
		return reply(h, OP_GET, rq.seq, rts_aggr_histmlen, rts_aggr_histmput, "rts_aggr_histmproc", mp);
	case OP_GETNEXT:
		// With two slots, the one possible step is from 0 to 1. Slot 1 is returned even if it is
		// empty, as a bare header.
		if (id != 0)
			return EINVAL;
		return reply(&aggr_hist_table[1], OP_GETNEXT, rq.seq, rts_aggr_histmlen, rts_aggr_histmput,
		    "rts_aggr_histmproc", mp);
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_instmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_VERSION, AGGR_INST_LEN, &rq))
		return e;
	req_scope scope(rtcb, RTS_TYPE_AGGR_INST, rq.op, nullptr);
	if (!state_initialized)
		rts_aggr_init();
	// Required for each operation on an instance, reads and deletes included: all three name
	// lengths must be non-zero.
	if (rq.u32(AGGR_INST_NAMELEN) == 0 || rq.u32(AGGR_INST_FSPECLEN) == 0 || rq.u32(AGGR_INST_FLTLEN) == 0)
		return EINVAL;
	uint32_t id = rq.u32(AGGR_INST_ID);
	switch (rq.op) {
	case OP_ADD:
	case OP_ADDGET: {
		// The table picks the id of a new instance, so a sender must leave it 0.
		if (id != 0)
			return EINVAL;
		auto *i = static_cast<aggr_inst_t *>(malloc(sizeof(aggr_inst_t), M_AGGREGATOR, M_NOWAIT | M_ZERO));
		if (i == nullptr)
			return ENOMEM;
		// The body is complete before the instance enters the table, so a malformed request never
		// becomes visible and costs one free.
		if (int e = inst_fill(&i->b, &rq)) {
			free(i, M_AGGREGATOR);
			return e;
		}
		uint32_t nid = 0;
		if (int e = itable32_alloc(aggr_inst_table, i, &nid, ITABLE_PUBLIC)) {
			free(i, M_AGGREGATOR);
			return e;
		}
		// The id has to be stored before the report and the attach, as the messages built from the
		// instance carry it.
		i->b.id = nid;
		int r = rts_aggr_inst_report(OP_ADD, i);
		rts_aggr_inst_ifstate_attach(i);
		if (rq.op == OP_ADDGET)
			return reply(i, OP_ADDGET, rq.seq, rts_aggr_instmlen, rts_aggr_instmput, "rts_aggr_instmproc", mp);
		return r;
	}
	case OP_CHANGE:
	case OP_CHANGEGET: {
		struct aggr_inst_t *i = aggr_inst_find(id);
		if (i == nullptr)
			return EINVAL;
		// The request is parsed into a copy and stored in one assignment, so a malformed change
		// leaves the instance untouched. Starting from the old body keeps what the message does
		// not set, such as the id.
		struct aggr_inst_body nb = i->b;
		if (int e = inst_fill(&nb, &rq))
			return e;
		i->b = nb;
		int r = rts_aggr_inst_report(OP_CHANGE, i);
		rts_aggr_inst_ifstate_change(i);
		if (rq.op == OP_CHANGEGET)
			return reply(i, OP_CHANGEGET, rq.seq, rts_aggr_instmlen, rts_aggr_instmput, "rts_aggr_instmproc", mp);
		return r;
	}
	case OP_DELETE: {
		struct aggr_inst_t *i = aggr_inst_find(id);
		if (i == nullptr)
			return EINVAL;
		// The order matters: listeners may refuse while nothing has changed, the detach then saves
		// the id and name for the delete message, and after that the entry can leave the table and
		// be freed.
		if (int r = rts_aggr_inst_report(OP_DELETE, i))
			return r;
		rts_aggr_inst_ifstate_detach(i);
		itable32_remove(aggr_inst_table, &id);
		free(i, M_AGGREGATOR);
		return 0;
	}
	case OP_GET:
	case OP_GETNEXT: {
		// GET wants the exact id; GETNEXT takes the entry after it, so starting at 0 and passing
		// back each returned id walks the table.
		struct aggr_inst_t *i = rq.op == OP_GET ? aggr_inst_find(id) : aggr_inst_next(id);
		if (i == nullptr)
			return EINVAL;
		return reply(i, rq.op, rq.seq, rts_aggr_instmlen, rts_aggr_instmput, "rts_aggr_instmproc", mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_fltmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_VERSION, AGGR_FLT_LEN, &rq))
		return e;
	req_scope scope(rtcb, RTS_TYPE_AGGR_FLT, rq.op, nullptr);
	if (!state_initialized)
		rts_aggr_init();
	uint32_t id = rq.u32(AGGR_FLT_ID), nl = rq.u32(AGGR_FLT_NAMELEN);
	const uint8_t *name = nullptr;
	// The four writing operations are checked here, before the switch, so name is set whenever one
	// of their cases runs. Reads and deletes skip this and need just the id.
	if (rq.op == OP_ADD || rq.op == OP_ADDGET || rq.op == OP_CHANGE || rq.op == OP_CHANGEGET) {
		if ((rq.op == OP_ADD || rq.op == OP_ADDGET) && id != 0)
			return EINVAL;
		if (nl == 0)
			return EINVAL;
		parts p(&rq);
		name = p.take(nl);
		// The data is checked to lie in the message and then ignored; just its bounds matter here.
		p.take(rq.u32(AGGR_FLT_DATALEN));
		if (!p.ok)
			return EMSGSIZE;
	}
	switch (rq.op) {
	case OP_ADD:
	case OP_ADDGET: {
		auto *f = static_cast<aggr_flt_t *>(malloc(sizeof(aggr_flt_t), M_AGGREGATOR, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		copy_name(f->b.name, AGGR_NAME_LEN, name, nl);
		uint32_t nid = 0;
		// The table assigns the id. If it cannot, the filter is freed before anyone has seen it.
		if (int e = itable32_alloc(aggr_flt_table, f, &nid, ITABLE_PUBLIC)) {
			free(f, M_AGGREGATOR);
			return e;
		}
		f->b.id = nid;
		int r = rts_aggr_flt_report(OP_ADD, f);
		rts_aggr_flt_ifstate_attach(f);
		if (rq.op == OP_ADDGET)
			return reply(f, OP_ADDGET, rq.seq, rts_aggr_fltmlen, rts_aggr_fltmput, "rts_aggr_fltmproc", mp);
		return r;
	}
	case OP_CHANGE:
	case OP_CHANGEGET: {
		struct aggr_flt_t *f = aggr_flt_find(id);
		if (f == nullptr)
			return EINVAL;
		f->b.id = id;
		// The checks are done by now, so the name can be overwritten in place without a working
		// copy.
		copy_name(f->b.name, AGGR_NAME_LEN, name, nl);
		int r = rts_aggr_flt_report(OP_CHANGE, f);
		rts_aggr_flt_ifstate_change(f);
		if (rq.op == OP_CHANGEGET)
			return reply(f, OP_CHANGEGET, rq.seq, rts_aggr_fltmlen, rts_aggr_fltmput, "rts_aggr_fltmproc", mp);
		return r;
	}
	case OP_DELETE: {
		struct aggr_flt_t *f = aggr_flt_find(id);
		if (f == nullptr)
			return EINVAL;
		if (int r = rts_aggr_flt_report(OP_DELETE, f))
			return r;
		// Must precede the free: the chain record points back at this filter's field, and the
		// detach cuts that link and copies the name.
		rts_aggr_flt_ifstate_detach(f);
		itable32_remove(aggr_flt_table, &id);
		free(f, M_AGGREGATOR);
		return 0;
	}
	case OP_GET:
	case OP_GETNEXT: {
		uint32_t out = 0;
		auto *f = rq.op == OP_GET ? aggr_flt_find(id)
					  : static_cast<aggr_flt_t *>(itable32_getnext(aggr_flt_table, &id, &out, ITABLE_MASK_ALL));
		if (f == nullptr)
			return EINVAL;
		return reply(f, rq.op, rq.seq, rts_aggr_fltmlen, rts_aggr_fltmput, "rts_aggr_fltmproc", mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_flftmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_VERSION, AGGR_FLFT_LEN, &rq))
		return e;
	req_scope scope(rtcb, RTS_TYPE_AGGR_FLFT, rq.op, nullptr);
	struct aggr_flft_t *f = &aggr_flft_params;
	switch (rq.op) {
	case OP_ADD:
	case OP_CHANGE: {
		if (rq.op == OP_ADD ? f->present != 0 : f->present == 0)
			return rq.op == OP_ADD ? EEXIST : EINVAL;
		uint32_t count = rq.u32(AGGR_FLFT_COUNT);
		// Checked before the multiplication below, which would wrap in 32 bits: a count of
		// 0x10000001 times 16 gives 16 and would pass as a single entry.
		if (count > AGGR_FLFT_MAX)
			return EINVAL;
		parts p(&rq);
		const uint8_t *e = p.take(count * AGGR_FLFT_ENTRY_LEN);
		if (!p.ok)
			return EMSGSIZE;
		// Sets the present flag as well, so the report that follows sees the new entries and not
		// an empty filter.
		rts_set_flft_def(&rq, e, count);
		int r = rts_aggr_flft_report(rq.op, f);
		if (rq.op == OP_ADD)
			rts_aggr_flft_ifstate_attach(f);
		else
			rts_aggr_flft_ifstate_change(f);
		return r;
	}
	case OP_DELETE:
		if (!f->present)
			return EINVAL;
		if (int r = rts_aggr_flft_report(OP_DELETE, f))
			return r;
		rts_aggr_flft_ifstate_detach(f);
		f->present = 0;
		return 0;
	case OP_GET:
		// Unlike an empty histogram slot, an absent fast filter is an error for a reader, not a
		// bare header.
		if (!f->present)
			return EINVAL;
		return reply(f, OP_GET, rq.seq, rts_aggr_flftmlen, rts_aggr_flftmput, "rts_aggr_flftmproc", mp);
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_cfgmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_VERSION, AGGR_CFG_LEN, &rq))
		return e;
	req_scope scope(rtcb, RTS_TYPE_AGGR_CFG, rq.op, nullptr);
	if (!state_initialized)
		rts_aggr_init();
	uint32_t id = rq.u32(AGGR_CFG_ID), nl = rq.u32(AGGR_CFG_NAMELEN);
	// Looked up once for all operations. The sender chooses the id, which names the card, so an
	// add must find nothing here and a change must find an entry.
	struct aggr_cfg_t *c = aggr_cfg_find(id);
	const uint8_t *name = nullptr;
	if (rq.op == OP_ADD || rq.op == OP_CHANGE) {
		if (rq.op == OP_ADD && c != nullptr)
			return EEXIST;
		if (rq.op == OP_CHANGE && c == nullptr)
			return EINVAL;
		if (nl == 0)
			return EINVAL;
		parts p(&rq);
		name = p.take(nl);
		if (!p.ok)
			return EMSGSIZE;
	}
	switch (rq.op) {
	case OP_ADD: {
		c = static_cast<aggr_cfg_t *>(malloc(sizeof(aggr_cfg_t), M_AGGREGATOR, M_NOWAIT | M_ZERO));
		if (c == nullptr)
			return ENOMEM;
		c->b.id = id;
		c->b.p1 = rq.u32(AGGR_CFG_P1);
		c->b.p2 = rq.u32(AGGR_CFG_P2);
		copy_name(c->b.name, AGGR_NAME_LEN, name, nl);
		// Inserted under the sender's id, unlike instances and filters, whose ids the table
		// allocates. The entry is already filled, so the table never holds a half-built one.
		if (int e = itable32_insert(aggr_cfg_table, c, &id)) {
			free(c, M_AGGREGATOR);
			return e;
		}
		int r = rts_aggr_cfg_report(OP_ADD, c);
		rts_aggr_cfg_ifstate_attach(c);
		return r;
	}
	case OP_CHANGE: {
		c->b.p1 = rq.u32(AGGR_CFG_P1);
		c->b.p2 = rq.u32(AGGR_CFG_P2);
		copy_name(c->b.name, AGGR_NAME_LEN, name, nl);
		int r = rts_aggr_cfg_report(OP_CHANGE, c);
		rts_aggr_cfg_ifstate_change(c);
		return r;
	}
	case OP_DELETE:
		if (c == nullptr)
			return EINVAL;
		if (int r = rts_aggr_cfg_report(OP_DELETE, c))
			return r;
		// The detach reads the id and name from the entry, so it comes before the removal and the
		// free.
		rts_aggr_cfg_ifstate_detach(c);
		itable32_remove(aggr_cfg_table, &id);
		free(c, M_AGGREGATOR);
		return 0;
	case OP_GET:
	case OP_GETNEXT:
		// Replaces the exact match found above with the entry after the id; that entry need not
		// exist for the walk to go on.
		if (rq.op == OP_GETNEXT)
			c = aggr_cfg_next(id);
		if (c == nullptr)
			return EINVAL;
		return reply(c, rq.op, rq.seq, rts_aggr_cfgmlen, rts_aggr_cfgmput, "rts_aggr_cfgmproc", mp);
	default:
		return EOPNOTSUPP;
	}
}

int rts_aggr_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	aggr_req rq;
	if (int e = read_req(m, AGGR_STATS_VERSION, AGGR_STATS_LEN, &rq))
		return e;
	uint32_t nl = rq.u32(AGGR_STATS_NAMELEN), dl = rq.u32(AGGR_STATS_DEVLEN);
	parts p(&rq);
	const uint8_t *iname = p.take(nl), *dname = p.take(dl);
	if (!p.ok)
		return EMSGSIZE;
	// A length of 1 is just the NUL and means that no device is named. The length is bounded by
	// the part, so the name need not be terminated. The result is passed to the hook as it is,
	// null included.
	struct ifd_t *ifd = dl > 1 ? ifd_find(reinterpret_cast<const char *>(dname), (uint32_t)strnlen(reinterpret_cast<const char *>(dname), dl)) : nullptr;
	req_scope scope(rtcb, RTS_TYPE_AGGR_STATS, rq.op, nullptr);
	if (rq.op != OP_GET && rq.op != OP_GETNEXT)
		return EOPNOTSUPP;
	// Without the instance flag there is nothing to query, so the request succeeds with no reply
	// message.
	if (!(rq.u32(AGGR_STATS_FLAGS) & AGGR_STATS_F_INST))
		return 0;
	uint32_t id = rq.u32(AGGR_STATS_INST_ID);
	struct aggr_inst_t *inst = nullptr;
	if (rq.op == OP_GET && nl != 0) {
		// The name is cut and terminated the way stored names are, so strcmp compares like with
		// like. The walk ends at the first match.
		char want[AGGR_NAME_LEN];
		copy_name(want, sizeof(want), iname, nl);
		for (struct aggr_inst_t *i = aggr_inst_next(0); i != nullptr && inst == nullptr; i = aggr_inst_next(i->b.id))
			if (strcmp(i->b.name, want) == 0)
				inst = i;
	} else
		inst = rq.op == OP_GET ? aggr_inst_find(id) : aggr_inst_next(id);
	if (inst == nullptr)
		return EINVAL;
	if (aggr_inst_stats_query_proc == nullptr)
		return EOPNOTSUPP;
	// The request buffer is freed when this handler returns, so a hook that answers later has to
	// keep its own copy. A result of 0 leaves *mp null; the statistics arrive through
	// aggr_inst_stats_reply.
	int r = aggr_inst_stats_query_proc(ifd, rtcb->rtcb_socket, rq.b, rq.total, inst);
	if (r != 0)
		log(LOG_DEBUG, "%s(): stats query returning error %d\n", "rts_inst_stats", r);
	return r;
}

// Late answer to a statistics query. It takes ownership of req and frees it on each path, so req
// must come from M_AGGREGATOR and the caller must not use it afterwards. The statistics block
// stays the caller's.
void aggr_inst_stats_reply(uint8_t *req, struct socket *so, const uint8_t *stats)
{
	if (req == nullptr || so == nullptr) {
		free(req, M_AGGREGATOR);
		return;
	}
	uint32_t len = rts_aggr_inst_statsmlen(stats);
	le16enc(req + RTS_SM_HDRLEN_OFF, AGGR_STATS_LEN);
	le32enc(req + RTS_HDR_LEN, len);
	// The operation and sequence number are read out before the request is freed; the reply
	// repeats them so that the reader can match it to its question.
	uint8_t op = req[RTS_HDR_OP];
	uint32_t seq = le32dec(req + RTS_HDR_SEQ);
	free(req, M_AGGREGATOR);
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	// The mbuf is requested after the scratch buffer exists, so one null test covers both
	// failures. The request is already gone by then, and nothing is sent.
	struct mbuf *m = b != nullptr ? rts_getbuf((int)len, nullptr, 0) : nullptr;
	if (m == nullptr) {
		free(b, M_TEMP);
		return;
	}
	rts_aggr_inst_statsmput(stats, op, seq, b);
	m_copyback(m, 0, (int)len, b);
	free(b, M_TEMP);
	sm_append_later(so, m);
}

namespace {

// Connects each message type to its handler and the topic to its registration function. The object
// tables are not created here but on first use by a handler.
void rts_aggr_msg_init(void *)
{
	rts_msgproc_register(RTS_TYPE_AGGR_HIST, rts_aggr_histmproc);
	rts_msgproc_register(RTS_TYPE_AGGR_INST, rts_aggr_instmproc);
	rts_msgproc_register(RTS_TYPE_AGGR_FLT, rts_aggr_fltmproc);
	rts_msgproc_register(RTS_TYPE_AGGR_FLFT, rts_aggr_flftmproc);
	rts_msgproc_register(RTS_TYPE_AGGR_CFG, rts_aggr_cfgmproc);
	rts_msgproc_register(RTS_TYPE_AGGR_STATS, rts_aggr_statsmproc);
	rts_topic_register[RTS_TOPIC_AGGR] = topic_aggr_register;
}

} // namespace

// Runs at the protocol-domain stage with no fixed place in it, so the init function depends on no
// other initializer of the same stage.
SYSINIT(rts_aggr_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_aggr_msg_init, nullptr);
