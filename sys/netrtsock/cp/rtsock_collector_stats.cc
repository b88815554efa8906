// The collector cards' events (types 62 to 65) and statistics (66, 67) to
// the subscribers of topic 28, and the daemons' statistics requests, which
// the cards answer (see rtsock_collector.h).
#include "sys/net/if/if.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Hooks into the card side. The two request handlers test query and file_query for null before
// calling them, so until they are filled a statistics request ends in ENOENT.
struct rts_cp_pic_ops rts_cp_pic_ops;

// How many entries report() walks in each of the tables below. card_topics pairs each counter with
// its table, and registration goes through those pairs, so a table and its counter must stay
// together.
int rts_cp_dst_unavail_listeners, rts_cp_file_fail_listeners, rts_cp_ovload_listeners, rts_cp_mem_ovload_listeners,
    rts_cp_stats_listeners, rts_cp_file_stats_listeners;

namespace {

// The payload reaches a listener as an untyped pointer. What it points to is fixed by the table:
// an event struct in the first four, a raw statistics block in the last two.
rts_listener<rts_cp_event_listener_fn> rts_cp_dst_unavail_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_event_listener_fn> rts_cp_file_fail_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_event_listener_fn> rts_cp_ovload_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_event_listener_fn> rts_cp_mem_ovload_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_event_listener_fn> rts_cp_stats_reporters[RTS_MAX_LISTENERS];
rts_listener<rts_cp_event_listener_fn> rts_cp_file_stats_reporters[RTS_MAX_LISTENERS];

// Copies at most size - 1 bytes and clears the rest, so the result is terminated and no stale
// bytes go out. For example "abc" into 64 bytes is 3 copied and 61 zeroed. The size must be at
// least 1, since size - 1 would wrap at 0.
void put_text(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	memset(dst + n, 0, size - n);
}

void header(uint8_t *out, uint8_t type, int op, uint32_t len, uint32_t seq)
{
	rts_plain::sm_header(out, 0, RTS_CP_VERSION, type, (uint8_t)op, 0, len, seq, RTS_HDRLEN);
	// Written after sm_header() so that this field ends up with the whole message length, 624 for
	// a statistics reply. The field has 16 bits; the longest message built here is 932 bytes.
	le16enc(out + RTS_SM_HDRLEN_OFF, (uint16_t)len);
}

// Calls the listeners in table order and stops at the first nonzero result, which goes back to the
// caller; those after it don't hear of the event. The socket reporters return 0 in all cases, so
// they don't cut the walk short.
int report(rts_listener<rts_cp_event_listener_fn> *t, int count, int op, const void *e)
{
	for (int i = 0; i < count; i++)
		if (int r = t[i].cb(t[i].arg, op, e))
			return r;
	return 0;
}

// One topic: its message, its builder and the socket reporter over both.
struct card_topic {
	uint8_t type;
	uint32_t len;
	const char *who;
	// Returns the bytes it wrote. card_reporter() allocates len bytes before the call and panics
	// if the two differ.
	uint32_t (*put)(int op, const void *e, uint8_t *out);
	rts_listener<rts_cp_event_listener_fn> *table;
	int *count;
};

template <int T> int card_reporter(void *arg, int op, const void *e);

// The row number is a contract: card_reporters[i] is instantiated for row i, and registration uses
// i for both. A new row needs its reporter at the same place. These builders pass sequence 0,
// unlike cp_stats_reply(), which echoes the request's.
const card_topic card_topics[6] = {
	{ RTS_TYPE_CP_DST_UNAVAIL, sizeof(cp_dst_unavail_msg), "rts_cp_dst_unavail_reporter",
	    [](int op, const void *e, uint8_t *o) {
		    // The cast holds because this table is walked by rts_cp_dst_unavail_report() alone,
		    // which takes a typed event. The other rows rest on the same pairing.
		    return rts_cp_dst_unavailmput(op, 0, static_cast<const cp_dst_unavail_event *>(e), o);
	    },
	    rts_cp_dst_unavail_reporters, &rts_cp_dst_unavail_listeners },
	{ RTS_TYPE_CP_FILE_FAIL, sizeof(cp_file_fail_msg), "rts_cp_file_fail_reporter",
	    [](int op, const void *e, uint8_t *o) {
		    return rts_cp_file_failmput(op, 0, static_cast<const cp_file_fail_event *>(e), o);
	    },
	    rts_cp_file_fail_reporters, &rts_cp_file_fail_listeners },
	{ RTS_TYPE_CP_OVLOAD, sizeof(cp_ovload_msg), "rts_cp_ovload_reporter",
	    [](int op, const void *e, uint8_t *o) {
		    return rts_cp_ovloadmput(op, 0, static_cast<const cp_ovload_event *>(e), o);
	    },
	    rts_cp_ovload_reporters, &rts_cp_ovload_listeners },
	{ RTS_TYPE_CP_MEM_OVLOAD, sizeof(cp_ovload_msg), "rts_cp_mem_ovload_reporter",
	    [](int op, const void *e, uint8_t *o) {
		    return rts_cp_mem_ovloadmput(op, 0, static_cast<const cp_ovload_event *>(e), o);
	    },
	    rts_cp_mem_ovload_reporters, &rts_cp_mem_ovload_listeners },
	{ RTS_TYPE_CP_STATS, RTS_CP_STATS_LEN, "rts_cp_stats_reporter",
	    [](int op, const void *e, uint8_t *o) { return rts_cp_statsmput(op, 0, static_cast<const uint8_t *>(e), o); },
	    rts_cp_stats_reporters, &rts_cp_stats_listeners },
	{ RTS_TYPE_CP_FILE_STATS, RTS_CP_FILE_STATS_LEN, "rts_cp_file_stats_reporter",
	    [](int op, const void *e, uint8_t *o) {
		    return rts_cp_file_statsmput(op, 0, static_cast<const uint8_t *>(e), o);
	    },
	    rts_cp_file_stats_reporters, &rts_cp_file_stats_listeners },
};

// The socket listener for one row; arg is the subscriber list it was registered with. The message
// is built in a flat scratch buffer, because the builders need contiguous memory, and then copied
// into the mbuf.
template <int T> int card_reporter(void *arg, int op, const void *e)
{
	const card_topic &t = card_topics[T];
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Checked before any allocation, so an event that no subscriber takes costs no memory.
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, t.type, LR_ANY))
		return 0;
	struct mbuf *m = rts_getbuf((int)t.len, nullptr, 0);
	// The scratch buffer is tried only once the mbuf is there, so a null b stands for either
	// failure. M_ZERO matters for the statistics rows: their builders leave the device name bytes
	// alone, and those must go out as zeroes.
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(t.len, M_COLLECTOR, M_NOWAIT | M_ZERO) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		// The event is dropped and not retried, and the caller still gets 0, so the listeners
		// after this one are called as usual.
		rts_bumpseq(list, 0, t.type);
		return 0;
	}
	uint32_t n = t.put(op, e, b);
	// A mismatch means the table and the builder disagree, a programming error. Going on would
	// send t.len bytes that the builder did not account for.
	if (n != t.len)
		panic("%s: length mismatch len=%d:put=%d", t.who, (int)t.len, (int)n);
	m_copyback(m, 0, (int)t.len, b);
	free(b, M_COLLECTOR);
	// The mbuf is handed over here and not touched again. The scratch buffer could be freed
	// before, since m_copyback() has copied it.
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

// Same order as card_topics. The pair of function and list is also what a removal passes, so each
// row needs a function of its own.
rts_cp_event_listener_fn *const card_reporters[6] = { card_reporter<0>, card_reporter<1>, card_reporter<2>,
	card_reporter<3>, card_reporter<4>, card_reporter<5> };

int topic_cp_pic_register(int unregister, struct rts_topic_list *list)
{
	// Adapts the topic hook's two arguments to the three of rts_cp_pic_register(), whose middle
	// one is unused.
	return rts_cp_pic_register(unregister, nullptr, list);
}

// The request's fixed part, whole: the device fields read inside it.
template <typename T> int stats_take(struct mbuf *m, rts_plain::sm_request *rq, T *msg)
{
	if (int error = rts_plain::sm_take(m, 99, sizeof(T), rq))
		return error;
	memset(msg, 0, sizeof(*msg));
	// Copies no more than the request holds. Bytes it lacks stay zero from the memset, so a
	// missing device index reads as 0 and a missing name as empty, which the handlers take as not
	// given.
	m_copydata(m, 0, (int)min(rq->total, (uint32_t)sizeof(T)), reinterpret_cast<uint8_t *>(msg));
	return 0;
}

void rts_cp_stats_init(void *)
{
	rts_msgproc_register(RTS_TYPE_CP_STATS, rts_cp_statsmproc);
	rts_msgproc_register(RTS_TYPE_CP_FILE_STATS, rts_cp_file_statsmproc);
	rts_topic_register[RTS_TOPIC_CP_PIC] = topic_cp_pic_register;
}

} // namespace

// SI_ORDER_ANY puts this last within its subsystem, after the initialisers there with an earlier
// order.
SYSINIT(rts_cp_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_cp_stats_init, nullptr);

uint32_t rts_cp_dst_unavailmput(int op, uint32_t seq, const struct cp_dst_unavail_event *e, uint8_t *out)
{
	cp_dst_unavail_msg m = {};
	header(m.hdr, RTS_TYPE_CP_DST_UNAVAIL, op, sizeof(m), seq);
	// The wire order differs from the event's: w2 lies at offset 36 and w1 at 40. Assigning by
	// name keeps this right, where a block copy of the three words would swap two of them.
	m.w0 = e->w0;
	m.w2 = e->w2;
	m.w1 = e->w1;
	put_text(m.name, e->name, sizeof(m.name));
	m.b3 = e->b3;
	// Built in a zeroed local and copied in one go, so the reserved and padding bytes are zero and
	// out needs no alignment.
	memcpy(out, &m, sizeof(m));
	return sizeof(m);
}

uint32_t rts_cp_file_failmput(int op, uint32_t seq, const struct cp_file_fail_event *e, uint8_t *out)
{
	cp_file_fail_msg m = {};
	header(m.hdr, RTS_TYPE_CP_FILE_FAIL, op, sizeof(m), seq);
	// Words go out as 0, 3, 2, 1 and texts as 0, 3, 1, 2. The event struct stores both in other
	// orders, so each is moved by name.
	m.w0 = e->w[0];
	m.w3 = e->w[3];
	m.w2 = e->w[2];
	m.w1 = e->w[1];
	put_text(m.text0, e->text0, sizeof(m.text0));
	put_text(m.text3, e->text3, sizeof(m.text3));
	put_text(m.text1, e->text1, sizeof(m.text1));
	put_text(m.text2, e->text2, sizeof(m.text2));
	memcpy(out, &m, sizeof(m));
	return sizeof(m);
}

namespace {
uint32_t ovload_put(uint8_t type, int op, uint32_t seq, const struct cp_ovload_event *e, uint8_t *out)
{
	cp_ovload_msg m = {};
	header(m.hdr, type, op, sizeof(m), seq);
	// the overload message leads with word 1, the memory overload with word 0
	m.w[0] = type == RTS_TYPE_CP_OVLOAD ? e->w[1] : e->w[0];
	// Words 0 and 1 are exchanged for one type only. With w = {10, 20, ...} the overload message
	// starts 20, 10 and the memory overload message 10, 20; words 2 to 4 keep their places in
	// both.
	m.w[1] = type == RTS_TYPE_CP_OVLOAD ? e->w[0] : e->w[1];
	for (int i = 2; i < 5; i++)
		m.w[i] = e->w[i];
	// Widened from one byte to the 32-bit wire field.
	m.b5 = e->b5;
	memcpy(out, &m, sizeof(m));
	return sizeof(m);
}
} // namespace

uint32_t rts_cp_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, uint8_t *out)
{
	return ovload_put(RTS_TYPE_CP_OVLOAD, op, seq, e, out);
}

uint32_t rts_cp_mem_ovloadmput(int op, uint32_t seq, const struct cp_ovload_event *e, uint8_t *out)
{
	return ovload_put(RTS_TYPE_CP_MEM_OVLOAD, op, seq, e, out);
}

// Over the request's bytes (the device name stays): the header and block.
uint32_t rts_cp_statsmput(int op, uint32_t seq, const uint8_t *block, uint8_t *out)
{
	header(out, RTS_TYPE_CP_STATS, op, RTS_CP_STATS_LEN, seq);
	// Clears the first four bytes after header() has filled the header, so it can't move above
	// that call.
	le32enc(out, 0);
	// The block fills offsets 32 to 559. That covers the request's device index at 544, so the
	// index must be read before this runs, while the name at 560 stays as it was in out.
	memcpy(out + offsetof(cp_stats_msg, block), block, CP_STATS_BLOCK_LEN);
	return RTS_CP_STATS_LEN;
}

uint32_t rts_cp_file_statsmput(int op, uint32_t seq, const uint8_t *block, uint8_t *out)
{
	header(out, RTS_TYPE_CP_FILE_STATS, op, RTS_CP_FILE_STATS_LEN, seq);
	// Fills offsets 32 to 223, over the request's index at 100 and just short of the name at 224.
	memcpy(out + offsetof(cp_file_stats_msg, block), block, CP_FILE_STATS_BLOCK_LEN);
	return RTS_CP_FILE_STATS_LEN;
}

int rts_cp_dst_unavail_report(int op, const struct cp_dst_unavail_event *e)
{
	return report(rts_cp_dst_unavail_reporters, rts_cp_dst_unavail_listeners, op, e);
}
int rts_cp_file_fail_report(int op, const struct cp_file_fail_event *e)
{
	return report(rts_cp_file_fail_reporters, rts_cp_file_fail_listeners, op, e);
}
int rts_cp_ovload_report(int op, const struct cp_ovload_event *e)
{
	return report(rts_cp_ovload_reporters, rts_cp_ovload_listeners, op, e);
}
int rts_cp_mem_ovload_report(int op, const struct cp_ovload_event *e)
{
	return report(rts_cp_mem_ovload_reporters, rts_cp_mem_ovload_listeners, op, e);
}
// The block is an unsized pointer and must hold CP_STATS_BLOCK_LEN (528) bytes, since the builder
// copies that many whatever the caller has.
int rts_cp_stats_report(int op, const uint8_t *block)
{
	return report(rts_cp_stats_reporters, rts_cp_stats_listeners, op, block);
}
// As above, with CP_FILE_STATS_BLOCK_LEN (192) bytes.
int rts_cp_file_stats_report(int op, const uint8_t *block)
{
	return report(rts_cp_file_stats_reporters, rts_cp_file_stats_listeners, op, block);
}

int rts_cp_pic_register(int remove, void *, struct rts_topic_list *list)
{
	// Adds or removes the six reporters for one subscriber list. It stops at the first refusal
	// with 0; a result of 1 means all six were done.
	for (int i = 0; i < 6; i++)
		if (!rts_listener_register(card_topics[i].table, card_topics[i].count, remove, card_reporters[i],
			static_cast<void *>(list)))
			return 0;
	return 1;
}

struct ifd_t *rts_get_cp_ifd(const char *name, int next)
{
	// A null and an empty name mean the same: the first device whose name starts with "cp-". A
	// given name is compared over its full length.
	struct ifd_t *ifd = name != nullptr && name[0] != '\0' ? ifd_match(name, (uint32_t)strlen(name))
							      : ifd_match("cp-", 3);
	// Steps on with a match length of 3, which covers just the "cp-" prefix and not the rest of
	// the name. A name that matched nothing has no next and gives null.
	if (next && ifd != nullptr)
		ifd = ifd_match_next(ifd, 3);
	return ifd;
}

int rts_cp_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	rts_plain::sm_request rq;
	cp_stats_msg msg;
	if (int error = stats_take(m, &rq, &msg))
		return error;
	// Opened only after stats_take() succeeded, because it needs rq.op.
	rts_plain::req_scope scope(rtcb, RTS_TYPE_CP_STATS, rq.op, nullptr);
	rts_cp_init();
	if (rq.op != RTM_GET && rq.op != RTM_GETNEXT)
		return EOPNOTSUPP;
	char name[sizeof(msg.ifd_name)];
	// The request's name field may fill all 64 bytes without a terminator, so a terminated copy is
	// used from here on.
	put_text(name, msg.ifd_name, sizeof(name));
	struct ifd_t *ifd;
	if (msg.req.ifd_index != 0) {
		// An index names one device, so it can't be combined with a name, and it gives no starting
		// point for RTM_GETNEXT, which walks by name.
		if (rq.op == RTM_GETNEXT || name[0] != '\0')
			return EINVAL;
		// Bounded before the cast to 16 bits: 65537 would otherwise become 1 and find another
		// device.
		ifd = msg.req.ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)msg.req.ifd_index) : nullptr;
	} else if (name[0] == '\0') {
		// Serves RTM_GETNEXT too: an empty name starts the walk at the first device, and sending
		// back each name received leads on until ENOENT.
		ifd = rts_get_cp_ifd(nullptr, 0);
	} else {
		ifd = rts_get_cp_ifd(name, rq.op == RTM_GETNEXT);
	}
	if (ifd == nullptr)
		return ENOENT;
	if (rts_cp_pic_ops.query == nullptr)
		return ENOENT;
	// No reply is made here, and *mp stays null. The socket and the request go along because
	// cp_stats_reply() later takes the op and sequence from such a request mbuf.
	return rts_cp_pic_ops.query(RTS_TYPE_CP_STATS, ifd, rtcb->rtcb_socket, m, reinterpret_cast<uint8_t *>(&msg));
}

int rts_cp_file_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	*mp = nullptr;
	rts_plain::sm_request rq;
	cp_file_stats_msg msg;
	if (int error = stats_take(m, &rq, &msg))
		return error;
	rts_plain::req_scope scope(rtcb, RTS_TYPE_CP_FILE_STATS, rq.op, nullptr);
	rts_cp_init();
	if (rq.op != RTM_GET)
		return EOPNOTSUPP;
	char name[sizeof(msg.ifd_name)];
	put_text(name, msg.ifd_name, sizeof(name));
	struct ifd_t *ifd;
	// Here an index wins and a name beside it is ignored, where the type 66 handler refuses the
	// two together.
	if (msg.req.ifd_index != 0)
		ifd = msg.req.ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)msg.req.ifd_index) : nullptr;
	else
		ifd = rts_get_cp_ifd(name[0] != '\0' ? name : nullptr, 0);
	if (ifd == nullptr)
		return ENOENT;
	if (rts_cp_pic_ops.file_query == nullptr)
		return ENOENT;
	// The hook gets a pointer to this function's stack copy, valid only until it returns.
	return rts_cp_pic_ops.file_query(reinterpret_cast<uint8_t *>(&msg), ifd, 0, 0);
}

// Sends the card's answer to the socket that asked. It consumes req on each path, so the caller
// must not use or free it afterwards.
void cp_stats_reply(struct socket *so, struct mbuf *req, const uint8_t *block)
{
	if (so == nullptr || req == nullptr) {
		m_freem(req);
		return;
	}
	// Zeroed, so a request shorter than 624 bytes gives zeroes for the part it lacks.
	uint8_t b[RTS_CP_STATS_LEN] = {};
	const uint32_t have = (uint32_t)m_length(req, nullptr);
	m_copydata(req, 0, (int)min(have, RTS_CP_STATS_LEN), b);
	m_freem(req);
	// Read before rts_cp_statsmput() writes the reply over the same buffer. A request with
	// sequence 7 gets its reply with 7, by which the daemon can match the two.
	const uint8_t op = b[RTS_HDR_OP];
	const uint32_t seq = le32dec(b + RTS_HDR_SEQ);
	uint32_t n = rts_cp_statsmput(op, seq, block, b);
	if (n != RTS_CP_STATS_LEN)
		panic("%s(): length mismatch", "cp_stats_reply");
	struct mbuf *m = rts_getbuf((int)RTS_CP_STATS_LEN, nullptr, 0);
	// With no buffer the reply is lost; the asker is not told.
	if (m == nullptr)
		return;
	m_copyback(m, 0, (int)RTS_CP_STATS_LEN, b);
	rts_plain::sm_append_later(so, m);
}
