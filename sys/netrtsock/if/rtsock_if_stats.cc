// Statistics of devices, units and families for daemons: the plain requests
// of types 15, 16 and 70 read them (get, get-next) or clear them through
// the interface model, with the relay record of the forwarding-engine
// statistics requests published in the control block for the duration of
// the call. Replies up to 2048 bytes go in one buffer, longer ones across
// a chain, written in place either way. Device alarms, found in the
// statistics, are read with type 20 and reported on their topic; MAC
// counters (52) and learned MAC entries (51) go the same way, and the
// registered device types are read by name (17).
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/if/if_stats.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/if/rtsock_if_mput.h"
#include "schema/ifd.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace rts_plain {

// Clears hdrlen bytes and then writes the fields common to these messages, in little-endian order.
// Callers store their type's own fields afterwards, because the clearing here would wipe anything
// written earlier, and whatever they leave out goes to the reader as zero.
void sm_header(uint8_t *h, uint32_t first_word, uint8_t version, uint8_t type, uint8_t op, uint8_t flags,
    uint32_t total, uint32_t seq, uint32_t hdrlen)
{
	memset(h, 0, hdrlen);
	le32enc(h + RTS_HDR_RESERVED, first_word);
	h[RTS_HDR_VERSION] = version;
	h[RTS_HDR_TYPE] = type;
	h[RTS_HDR_OP] = op;
	h[RTS_HDR_FLAGS] = flags;
	le32enc(h + RTS_HDR_LEN, total);
	le32enc(h + RTS_HDR_SEQ, seq);
	le16enc(h + RTS_SM_HDRLEN_OFF, (uint16_t)hdrlen);
}

// Takes the total length from the mbuf chain itself, so sm_check can compare the header length the
// sender claims with the bytes that really arrived.
void sm_read(struct mbuf *m, struct sm_request *rq)
{
	// The zeroing matters for short messages: a field beyond the copied bytes reads as 0 instead
	// of stale stack contents.
	memset(rq, 0, sizeof(*rq));
	rq->total = (uint32_t)m_length(m, nullptr);
	m_copydata(m, 0, (int)min(rq->total, MAX_HDR), rq->h);
	rq->hdrlen = le16dec(rq->h + RTS_SM_HDRLEN_OFF);
	rq->version = rq->h[RTS_HDR_VERSION];
	rq->op = rq->h[RTS_HDR_OP];
	rq->seq = le32dec(rq->h + RTS_HDR_SEQ);
}

// Versions above threshold must bring the whole hdr bytes; older ones may have a shorter header as
// long as it covers RTS_HDRLEN. With threshold 99, a version 100 message whose hdrlen is below hdr
// gets EINVAL, while a version 99 message with the same hdrlen passes if it has RTS_HDRLEN bytes.
// A message cut short of its own hdrlen gets EMSGSIZE in either case.
int sm_check(const struct sm_request *rq, uint8_t threshold, uint32_t hdr)
{
	if (rq->version > threshold && rq->total < hdr)
		return EMSGSIZE;
	if (rq->total < rq->hdrlen)
		return EMSGSIZE;
	if (rq->version > threshold && rq->hdrlen < hdr)
		return EINVAL;
	if (rq->hdrlen < RTS_HDRLEN)
		return EINVAL;
	return 0;
}

int sm_take(struct mbuf *m, uint8_t threshold, uint32_t hdr, struct sm_request *rq)
{
	sm_read(m, rq);
	return sm_check(rq, threshold, hdr);
}

// Owns m from here on: the record is either appended to the receive buffer or freed. A reply that
// finds too little room is dropped without telling the caller, and the daemon then gets no answer
// to that request.
void sm_append_later(struct socket *so, struct mbuf *m)
{
	long size = m_length(m, nullptr);
	struct mbuf *last = m;
	while (last->m_next != nullptr)
		last = last->m_next;
	last->m_flags |= M_EOR;
	// The space test and the append share one hold of the lock, so no other writer can use up the
	// room between them.
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbspace(&so->so_rcv) < size) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		return;
	}
	sbappendrecord_locked(&so->so_rcv, m);
	// sorwakeup_locked() gives up the socket buffer lock itself, which is why this path has no
	// unlock of its own.
	sorwakeup_locked(so);
}

// The previous current_rtcb is saved in the initialiser list, before the body replaces it. A
// control block can carry one relay record at a time, so opening a second scope on it while a
// record is still published panics.
req_scope::req_scope(routecb_t *cb, uint8_t type, uint8_t op, void *pfestati) : rtcb(cb), saved(current_rtcb)
{
	if (rtcb->rtcb_pfestati != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL", __FILE__, __LINE__);
	current_rtcb = rtcb;
	rtcb->rtcb_type = type;
	rtcb->rtcb_op = op;
	rtcb->rtcb_addi_valid = 0;
	rts_peer_set_clear(rtcb);
	rtcb->rtcb_pfestati = pfestati;
}

// The reset comes first, while rtcb is still the current control block; the previous one is put
// back last.
req_scope::~req_scope()
{
	rts_request_reset(rtcb);
	current_rtcb = saved;
}

} // namespace rts_plain

using namespace rts_plain;

namespace {

constexpr uint32_t ONE_BUFFER = RTS_MAX_PLAIN_LEN;

// Where a reply goes: one contiguous buffer, or a chain of the exact size.
struct sm_out {
	// Either flat or chain is set, and sm_put tests flat to choose. off counts the bytes written
	// so far and stays at or below room.
	uint8_t *flat;
	struct mbuf *chain;
	uint32_t off, room;
};

// Writes n bytes at the current offset and advances it. Running out of room means a length
// function and its writer disagree, which is a programming error and not a bad request, hence the
// panic.
void sm_put(struct sm_out *o, const void *p, uint32_t n, const char *what)
{
	// Subtracting first keeps the test free of overflow, since off is at most room. The test also
	// stops m_copyback() from extending the chain past the promised size.
	if (n > o->room - o->off)
		panic("%s", what);
	if (o->flat != nullptr)
		memcpy(o->flat + o->off, p, n);
	else
		m_copyback(o->chain, (int)o->off, (int)n, p);
	o->off += n;
}

// A piece and its zero pad to a multiple of 4.
void sm_piece(struct sm_out *o, const void *p, uint32_t n)
{
	static const uint8_t zeros[4] = {};
	sm_put(o, p, n, "out of mbufs with more data left");
	// The pad is 0 to 3 bytes, so four zeros are enough: n = 9 gives 3, n = 12 gives 0. Writing it
	// also keeps off in step with the pad4() sums of the length functions.
	sm_put(o, zeros, pad4(n) - n, "out of mbufs with more pad left");
}

// The device's name: at most 60 characters, its length byte counting the
// terminating zero.
uint32_t dev_name_len(const struct ifd_t *ifd) { return (uint32_t)strnlen(ifd->ifd_name, IFD_NAMELEN); }

// Goes through a zeroed local buffer because a name that fills ifd_name need not have a terminator
// there. An 8-character name is sent as 9 bytes plus 3 of pad, 12 in all.
void sm_name(struct sm_out *o, const struct ifd_t *ifd)
{
	char name[IFD_NAMELEN + 1] = {};
	uint32_t n = dev_name_len(ifd);
	memcpy(name, ifd->ifd_name, n);
	sm_piece(o, name, n + 1);
}

uint8_t scope_flags(int scope)
{
	// Any scope other than these two leaves the flag byte 0.
	return scope == IF_SCOPE_PRIVATE ? RTS_FLAG_PRIVATE : scope == IF_SCOPE_CHASSIS_LOCAL ? RTS_FLAG_CHASSIS_LOCAL : 0;
}

// The relay flags of device and unit requests: relaying needs the
// asynchronous bit and an id.
bool relay_ok(uint16_t cflags, uint16_t relay_id)
{
	// Without the asynchronous bit the relay bit is refused, whatever the id. With it, a request
	// that does not relay passes with any id, and one that does needs a non-zero id.
	if ((cflags & PFESTAT_CF_ASYNC) == 0)
		return (cflags & PFESTAT_CF_RELAY) == 0;
	return (cflags & PFESTAT_CF_RELAY) == 0 || relay_id != 0;
}

// The relay record of a request whose relay flags and id lie at the given
// offsets (a 32-bit flags word gives its low half); false when the
// device and unit rule refuses them.
bool sm_relay_in(const struct sm_request *rq, uint32_t flags_off, uint32_t id_off, uint8_t type,
    struct pfestat_info *relay)
{
	*relay = { le16dec(rq->h + flags_off), le16dec(rq->h + id_off), type, 0 };
	// The record is filled in even when the answer is false; callers then return EINVAL before it
	// is published.
	return relay_ok(relay->cflags, relay->relay_id);
}

// The request's name, copied out; null without one.
const char *sm_name_in(struct mbuf *m, const struct sm_request *rq, uint8_t namelen, char *buf)
{
	// The name follows the header directly. The caller must already have checked that the message
	// holds hdrlen + namelen bytes, since m_copydata() needs them to exist. buf needs room for
	// namelen + 1 bytes; namelen is at most 255, so the callers' 256 bytes suffice.
	if (namelen == 0)
		return nullptr;
	m_copydata(m, rq->hdrlen, namelen, buf);
	buf[namelen] = '\0';
	return buf;
}

// The call's state: the socket current with the relay record published,
// and the interface model's request context entered.
struct sm_call {
	// scope is declared first so that it is built first and destroyed last: the control block is
	// current before the request context is set up, and still is when that context is left.
	req_scope scope;
	struct if_req_ctx ctx, *outer;

	// relay is published as a bare pointer, so the record has to outlive this object. The handlers
	// ensure that by declaring their relay record before the sm_call. The outer context is read
	// before the body enters the new one.
	sm_call(routecb_t *cb, uint8_t type, uint8_t op, void *relay) : scope(cb, type, op, relay), outer(if_req_current())
	{
		rts_if_req_ctx_init(cb, op, &ctx);
		if_req_enter(&ctx);
	}
	~sm_call()
	{
		// A call made inside another request gives the outer context back; leaving outright would
		// strip the outer request of its own.
		if (outer != nullptr)
			if_req_enter(outer);
		else
			if_req_leave();
	}
};

// Pending answers of the forwarding engines complete the request later.
int sm_result(int error) { return error == EAGAIN ? 0 : error; }

// A reply of size bytes written by put: one buffer up to 2048 bytes,
// a chain above.
template <typename Put>
int sm_reply(uint32_t size, struct mbuf **out, const char *who, Put put)
{
	// *out is set on success alone; when no buffer can be had the result is ENOBUFS and *out keeps
	// its value.
	struct mbuf *r = rts_getbuf((int)size, nullptr, 0);
	if (r == nullptr)
		return ENOBUFS;
	struct sm_out o = {};
	o.room = size;
	// A size within the limit is not enough: the buffer must also be a single mbuf, or a flat copy
	// would run past the end of the first one.
	if (size <= ONE_BUFFER && r->m_next == nullptr)
		o.flat = mtod(r, uint8_t *);
	else
		o.chain = r;
	put(&o);
	// The header already states size as the message length, so a writer that stops short would
	// leave the reader with bytes nobody wrote.
	if (o.off != size)
		panic("%s length mismatch", who);
	*out = r;
	return 0;
}

// Timing lines appear only when pfestat_log_enabled is 2 or more; log_exit uses the same limit.
void log_time(const char *fmt, const char *who, const struct timespec *ts)
{
	if (pfestat_log_enabled > 1)
		log(LOG_DEBUG, fmt, who, (long)ts->tv_sec, (unsigned long)ts->tv_nsec);
}

// The exit lines: the unit handler logs the exit time as well.
void log_exit(const char *exit_fmt, const char *total_fmt, const char *who, const struct timespec *start)
{
	if (pfestat_log_enabled <= 1)
		return;
	struct timespec now;
	nanotime(&now);
	// A null exit_fmt drops the exit time line and keeps the total, which is how rts_ifdsmproc
	// calls it.
	if (exit_fmt != nullptr)
		log(LOG_DEBUG, exit_fmt, (long)now.tv_sec, (unsigned long)now.tv_nsec);
	// The nanosecond difference may be negative and still gives the right sum. From 10.9 s to 12.1
	// s it is 2 * 1000 + (-800), so 1200 ms, logged as 1.200.
	long ms = (long)(now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
	log(LOG_DEBUG, total_fmt, who, ms / 1000, ms % 1000);
}

// Device replies.
uint32_t ifdsm_len(const struct ifd_t *ifd, const struct ifallstats *st)
{
	// Has to count the same pieces under the same null tests as ifdsm_put writes them; a
	// difference between the two ends in one of the length panics.
	uint32_t n = RTS_IFDSM_HDRLEN + pad4(dev_name_len(ifd) + 1);
	// Size entry 2 * i belongs to cur[i] and entry 2 * i + 1 to base[i], the order of fix[] in
	// ifdsm_put. For i = 1 these are entries 2 and 3.
	for (int i = 0; i < 3; i++) {
		if (st->cur[i] != nullptr)
			n += pad4(RTS_IFDSM_FIXSIZE[2 * i]);
		if (st->base[i] != nullptr)
			n += pad4(RTS_IFDSM_FIXSIZE[2 * i + 1]);
	}
	if (st->tlv != nullptr)
		n += pad4(st->tlv_len);
	return n;
}

void ifdsm_put(struct sm_out *o, uint8_t op, uint32_t seq, uint8_t kind, const struct ifd_t *ifd,
    const struct ifallstats *st)
{
	uint8_t h[RTS_IFDSM_HDRLEN];
	sm_header(h, 0, RTS_IFDSM_VERSION, RTS_TYPE_IFDS, op, scope_flags(ifreq::ifd_scope(ifd)), ifdsm_len(ifd, st), seq,
	    RTS_IFDSM_HDRLEN);
	le16enc(h + RTS_IFDSM_INDEX, ifd->ifd_index);
	h[RTS_IFDSM_KIND] = kind;
	h[RTS_IFDSM_SBYTE0] = st->kernel_copy;
	h[RTS_IFDSM_NAMELEN] = (uint8_t)(dev_name_len(ifd) + 1);
	const uint8_t *fix[RTS_IFDSM_NFIX] = { st->cur[0], st->base[0], st->cur[1], st->base[1], st->cur[2],
		st->base[2] };
	// A zero length byte tells the reader that the block is absent and that the next piece follows
	// at once, so these bytes must agree with the loop that writes the blocks.
	for (int i = 0; i < RTS_IFDSM_NFIX; i++)
		h[RTS_IFDSM_FIXLEN + i] = fix[i] != nullptr ? RTS_IFDSM_FIXSIZE[i] : 0;
	// The statistics TLVs are the first variable piece; the others are
	// the forwarding engines' and none comes from this kernel.
	if (st->tlv != nullptr)
		le16enc(h + RTS_IFDSM_VARLEN, (uint16_t)st->tlv_len);
	// The order is header, name, fixed blocks, then TLVs. The reader finds each piece by adding up
	// the padded lengths before it, so moving one breaks the format.
	sm_put(o, h, sizeof(h), "out of mbufs with more data left");
	sm_name(o, ifd);
	for (int i = 0; i < RTS_IFDSM_NFIX; i++)
		if (fix[i] != nullptr)
			sm_piece(o, fix[i], RTS_IFDSM_FIXSIZE[i]);
	if (st->tlv != nullptr)
		sm_piece(o, st->tlv, st->tlv_len);
}

// Unit replies.
void iflsm_put(struct sm_out *o, uint8_t op, uint32_t seq, uint8_t kind, const struct ifl_t *ifl,
    uint32_t first_word, const struct ifallstats *st)
{
	// Unit replies, polled or asynchronous, are all written here. ifl_dev is followed without a
	// test, so callers must pass a unit that has a device.
	const struct ifd_t *ifd = ifl->ifl_dev;
	uint8_t h[RTS_IFLSM_HDRLEN];
	sm_header(h, first_word, RTS_IFLSM_VERSION, RTS_TYPE_IFLS, op, scope_flags(ifreq::ifl_scope(ifl)),
	    rts_iflsmlen(ifl, st), seq, RTS_IFLSM_HDRLEN);
	le32enc(h + RTS_IFLSM_UNIT, ifl->ifl_subunit);
	le32enc(h + RTS_IFLSM_IFL_INDEX, ifl->ifl_index);
	le16enc(h + RTS_IFLSM_DEV_INDEX, ifd->ifd_index);
	h[RTS_IFLSM_KIND] = kind;
	h[RTS_IFLSM_SBYTE] = st->kernel_copy;
	h[RTS_IFLSM_NAMELEN] = (uint8_t)(dev_name_len(ifd) + 1);
	// Units use the first counter pair alone; cur[1], cur[2] and their baselines are not looked
	// at.
	const uint8_t *cnt[2] = { st->cur[0], st->base[0] };
	for (int i = 0; i < 2; i++) {
		h[RTS_IFLSM_CNTLEN + i] = cnt[i] != nullptr ? (uint8_t)RTS_IFLSM_COUNTERS : 0;
		le16enc(h + RTS_IFLSM_POLLEN + 2 * i, st->pol[i] != nullptr ? (uint16_t)RTS_IFLSM_POLICER : 0);
	}
	// The cast loses nothing as long as tlv_len is at most 0xffff, which iflsm_call and
	// async_ifl_pfestat_reply establish with tlv_fits() beforehand.
	if (st->tlv != nullptr)
		le16enc(h + RTS_IFLSM_VARLEN, (uint16_t)st->tlv_len);
	// These two words are the requester's own, handed back so that it can match the reply to its
	// request.
	le32enc(h + RTS_IFLSM_WORDS, st->words[0]);
	le32enc(h + RTS_IFLSM_WORDS + 4, st->words[1]);
	sm_put(o, h, sizeof(h), "out of mbufs with more data left");
	sm_name(o, ifd);
	for (int i = 0; i < 2; i++)
		if (cnt[i] != nullptr)
			sm_piece(o, cnt[i], RTS_IFLSM_COUNTERS);
	if (st->tlv != nullptr)
		sm_piece(o, st->tlv, st->tlv_len);
	// The policer blocks come after the TLVs although their length fields are set together with
	// those of the counters.
	for (int i = 0; i < 2; i++)
		if (st->pol[i] != nullptr)
			sm_piece(o, st->pol[i], RTS_IFLSM_POLICER);
}

// Family replies.
// A variable block is carried only when the slot gave one.
uint16_t iffsm_var_len(const struct iff_allstats *fs) { return fs->var != nullptr ? fs->var_len : 0; }

// A family reply has no name, and its counter block is always present. RTS_IFFSM_COUNTERS is added
// unpadded while sm_piece pads what it writes, so the constant must stay a multiple of 4.
uint32_t iffsm_len(const struct iff_allstats *fs)
{
	return RTS_IFFSM_HDRLEN + RTS_IFFSM_COUNTERS + pad4(iffsm_var_len(fs));
}

void iffsm_put(struct sm_out *o, uint8_t op, uint32_t seq, uint8_t kind, const struct iff_t *iff,
    const struct iff_allstats *fs)
{
	const struct ifl_t *ifl = iff->iff_ifl;
	uint8_t h[RTS_IFFSM_HDRLEN];
	sm_header(h, 0, RTS_IFFSM_VERSION, RTS_TYPE_IFFS, op, scope_flags(ifreq::iff_scope(iff)), iffsm_len(fs), seq,
	    RTS_IFFSM_HDRLEN);
	le32enc(h + RTS_IFFSM_UNIT, ifl->ifl_subunit);
	le32enc(h + RTS_IFFSM_IFL_INDEX, ifl->ifl_index);
	// A unit without a device is reported with device index 0.
	le16enc(h + RTS_IFFSM_DEV_INDEX, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0);
	h[RTS_IFFSM_KIND] = kind;
	h[RTS_IFFSM_CNTLEN] = (uint8_t)RTS_IFFSM_COUNTERS;
	h[RTS_IFFSM_AF] = iff->iff_af;
	le16enc(h + RTS_IFFSM_VARLEN, iffsm_var_len(fs));
	sm_put(o, h, sizeof(h), "out of mbufs with more data left");
	sm_piece(o, fs->counters, RTS_IFFSM_COUNTERS);
	if (iffsm_var_len(fs) != 0)
		sm_piece(o, fs->var, fs->var_len);
}

// A statistics buffer whose length no 16-bit field can carry is refused
// rather than cut.
bool tlv_fits(const struct ifallstats *st) { return st->tlv == nullptr || st->tlv_len <= 0xffff; }

} // namespace

// Counts in 32-bit words what iflsm_put writes in bytes. With an 8-character name, both counter
// blocks, no TLVs and no policers, it is 3 + 31 + 31 = 65 words, so 260 bytes plus the header. The
// literal 31 and 62 have to match the padded sizes of RTS_IFLSM_COUNTERS and RTS_IFLSM_POLICER.
uint32_t rts_iflsmlen(const struct ifl_t *ifl, const struct ifallstats *st)
{
	uint32_t n = dev_name_len(ifl->ifl_dev);
	// (n + 4) / 4 is the name with its terminator rounded up to words: n = 3 gives 1, n = 4 gives
	// 2.
	uint32_t words = n == IFD_NAMELEN ? 16 : (n + 4) / 4;
	words += (st->cur[0] != nullptr ? 31 : 0) + (st->base[0] != nullptr ? 31 : 0);
	if (st->tlv != nullptr)
		words += (st->tlv_len + 3) / 4;
	words += (st->pol[0] != nullptr ? 62 : 0) + (st->pol[1] != nullptr ? 62 : 0);
	return words * 4 + RTS_IFLSM_HDRLEN;
}

// buf must hold rts_iflsmlen(ifl, st) bytes for the same arguments, and neither may change between
// sizing and writing. tlv_len must already fit in 16 bits. Returns the number of bytes written.
int rts_iflsmput(uint8_t op, uint32_t seq, uint8_t kind, const struct ifl_t *ifl, uint32_t first_word,
    const struct ifallstats *st, uint8_t *buf)
{
	struct sm_out o = {};
	o.flat = buf;
	o.room = rts_iflsmlen(ifl, st);
	iflsm_put(&o, op, seq, kind, ifl, first_word, st);
	return (int)o.off;
}

// size must be what rts_iflsmlen gives for the same ifl and st; another value panics in sm_put or
// in the final length test. Despite the name, a small reply can still be one buffer.
int rts_iflsmput_chain(uint8_t op, uint32_t seq, uint8_t kind, const struct ifl_t *ifl, uint32_t first_word,
    const struct ifallstats *st, uint32_t size, struct mbuf **out)
{
	return sm_reply(size, out, "rts_iflsmproc",
	    [&](struct sm_out *o) { iflsm_put(o, op, seq, kind, ifl, first_word, st); });
}

namespace {

// A read's reply in place of the request: -1 (echo it) or the errno.
template <typename Put>
int sm_answer(uint32_t size, struct mbuf **mp, const char *who, Put put)
{
	// The reply is built completely before *mp is touched, so ENOBUFS leaves the caller's pointer
	// as it was.
	struct mbuf *r = nullptr;
	int error = sm_reply(size, &r, who, put);
	if (error != 0)
		return error;
	*mp = r;
	return -1;
}

// Both length and operation are checked before anything is copied or published. A get answers
// through *mp with -1, a clear returns the interface model's result and builds no reply.
int iflsm_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint8_t namelen = rq->h[RTS_IFLSM_NAMELEN];
	// Each piece is rounded up to whole words: a name length of 9 and no counter blocks need
	// hdrlen + 12 bytes. Everything is widened to 32 bits and the lengths are small, so the sum
	// cannot wrap.
	uint32_t need = rq->hdrlen + 4 * ((namelen + 3u) / 4 + (rq->h[RTS_IFLSM_CNTLEN] + 3u) / 4 +
	    (rq->h[RTS_IFLSM_CNTLEN + 1] + 3u) / 4);
	if (rq->total < need)
		return EMSGSIZE;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT && rq->op != RTM_CLEAR)
		return EOPNOTSUPP;
	char namebuf[256];
	const char *name = sm_name_in(m, rq, namelen, namebuf);
	uint32_t words[2] = { le32dec(rq->h + RTS_IFLSM_WORDS), le32dec(rq->h + RTS_IFLSM_WORDS + 4) };
	struct ifl_pfestat_info relay = {};
	if (!sm_relay_in(rq, RTS_IFLSM_RELAY_FLAGS, RTS_IFLSM_RELAY_ID, RTS_TYPE_IFLS, &relay.info))
		return EINVAL;
	// An asynchronous request keeps what its later reply returns.
	if ((relay.info.cflags & (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY)) == PFESTAT_CF_ASYNC) {
		relay.seq = rq->seq;
		relay.words[0] = words[0];
		relay.words[1] = words[1];
	}
	uint8_t kind = rq->h[RTS_IFLSM_KIND];
	// Comes after the EINVAL return above, so a refused relay record is never published.
	sm_call call(rtcb, RTS_TYPE_IFLS, rq->op, &relay);
	struct ifallstats st = {};
	struct ifl_t *ifl = nullptr;
	// The name length on the wire includes the terminator and the one passed on does not: 9
	// becomes 8, and 0 stays 0 together with a null name.
	int error = ifl_getstats(rq->op, le32dec(rq->h + RTS_IFLSM_IFL_INDEX), le16dec(rq->h + RTS_IFLSM_DEV_INDEX),
	    namelen != 0 ? namelen - 1u : 0, name, le32dec(rq->h + RTS_IFLSM_UNIT), kind, &st, &ifl);
	if (error == 0 && !tlv_fits(&st))
		error = EMSGSIZE;
	if (error == 0 && rq->op != RTM_CLEAR) {
		st.words[0] = words[0];
		st.words[1] = words[1];
		error = sm_answer(rts_iflsmlen(ifl, &st), mp, "rts_iflsmproc",
		    [&](struct sm_out *o) { iflsm_put(o, rq->op, rq->seq, kind, ifl, 0, &st); });
	}
	// Reached on success and failure alike, so whatever ifl_getstats put into st is released once.
	// It must follow the reply, which copies out of those buffers.
	ifl_release_ifallstats(&st);
	return error;
}

int ifdsm_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint8_t namelen = rq->h[RTS_IFDSM_NAMELEN];
	// All the lengths the header claims are added up and checked, six or however many there are,
	// though only the name is used from a request.
	uint32_t words = (namelen + 3u) / 4;
	for (int i = 0; i < RTS_IFDSM_NFIX; i++)
		words += (rq->h[RTS_IFDSM_FIXLEN + i] + 3u) / 4;
	for (int i = 0; i < RTS_IFDSM_NVAR; i++)
		words += (le16dec(rq->h + RTS_IFDSM_VARLEN + 2 * i) + 3u) / 4;
	if (rq->total < rq->hdrlen + 4 * words)
		return EMSGSIZE;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT && rq->op != RTM_CLEAR)
		return EOPNOTSUPP;
	char namebuf[256];
	const char *name = sm_name_in(m, rq, namelen, namebuf);
	struct pfestat_info relay;
	if (!sm_relay_in(rq, RTS_IFDSM_RELAY_FLAGS, RTS_IFDSM_RELAY_ID, RTS_TYPE_IFDS, &relay))
		return EINVAL;
	uint8_t kind = rq->h[RTS_IFDSM_KIND];
	sm_call call(rtcb, RTS_TYPE_IFDS, rq->op, &relay);
	struct ifallstats st = {};
	struct ifd_t *ifd = nullptr;
	int error = ifd_getstats(rq->op, le16dec(rq->h + RTS_IFDSM_INDEX), namelen != 0 ? namelen - 1u : 0, name, kind,
	    &st, &ifd);
	// Refusing here, not returning, lets the oversized statistics still reach the release below.
	if (error == 0 && !tlv_fits(&st))
		error = EMSGSIZE;
	if (error == 0 && rq->op != RTM_CLEAR)
		error = sm_answer(ifdsm_len(ifd, &st), mp, "rts_ifdsmproc",
		    [&](struct sm_out *o) { ifdsm_put(o, rq->op, rq->seq, kind, ifd, &st); });
	ifd_release_ifallstats(&st);
	return error;
}

int iffsm_call(struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	// There is no name in this message, so the counter block is the one piece that follows the
	// header.
	if (rq->total < rq->hdrlen + ((rq->h[RTS_IFFSM_CNTLEN] + 3u) & ~3u))
		return EMSGSIZE;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT)
		return EOPNOTSUPP;
	// The flags and id are published as they came; the device and unit rule is not applied to
	// families.
	struct pfestat_info relay = { le16dec(rq->h + RTS_IFFSM_RELAY_FLAGS), le16dec(rq->h + RTS_IFFSM_RELAY_ID),
		RTS_TYPE_IFFS, 0 };
	uint8_t kind = rq->h[RTS_IFFSM_KIND];
	sm_call call(rtcb, RTS_TYPE_IFFS, rq->op, &relay);
	struct iff_allstats fs = {};
	struct iff_t *iff = nullptr;
	int error = iff_getstats(rq->op, le32dec(rq->h + RTS_IFFSM_IFL_INDEX), kind, &fs, rq->h[RTS_IFFSM_AF], &iff);
	if (error != 0)
		return error;
	return sm_answer(iffsm_len(&fs), mp, "rts_iffsmproc",
	    [&](struct sm_out *o) { iffsm_put(o, rq->op, rq->seq, kind, iff, &fs); });
}

} // namespace

namespace {

// The device and unit handlers: checked, called, and timed in the log.
int sm_timed(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const char *who, uint8_t threshold, uint32_t hdr,
    int (*call)(struct mbuf *, struct mbuf **, routecb_t *, const struct sm_request *), const char *exit_fmt,
    const char *total_fmt)
{
	struct timespec start;
	nanotime(&start);
	log_time(" ENTRY TIME in: %s is:%ld.%09lu sec \n", who, &start);
	struct sm_request rq;
	// A message that fails the length checks returns here, leaving an entry line in the log
	// without an exit line.
	int error = sm_take(m, threshold, hdr, &rq);
	if (error != 0)
		return error;
	error = call(m, mp, rtcb, &rq);
	log_exit(exit_fmt, total_fmt, who, &start);
	// EAGAIN becomes 0, so the request counts as accepted while its answer is still on the way.
	return sm_result(error);
}

} // namespace

int rts_iflsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return sm_timed(m, mp, rtcb, "rts_iflsmproc", 99, RTS_IFLSM_HDRLEN, iflsm_call, "EXIT TIME is:%ld.%09lu sec \n",
	    "%s EXIT TOTAL timespent :%ld.%03ld sec \n");
}

// The threshold is 98 here and 99 for units: a version 99 message needs the whole header for a
// device but may have a shorter one for a unit.
int rts_ifdsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	return sm_timed(m, mp, rtcb, "rts_ifdsmproc", 98, RTS_IFDSM_HDRLEN, ifdsm_call, nullptr,
	    "%s EXIT, Total timespent is:%ld.%03ld sec \n");
}

int rts_iffsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 99, RTS_IFFSM_HDRLEN, &rq);
	if (error != 0)
		return error;
	return sm_result(iffsm_call(mp, rtcb, &rq));
}

// Sends the answer to a unit request that the forwarding engines completed later. Nothing is
// returned to the caller: a missing socket or mbuf is logged, and a missing unit or oversized TLVs
// end it silently. st remains the caller's to release.
void async_ifl_pfestat_reply(struct pfestat_req *req, struct ifl_t *ifl, struct ifallstats *st)
{
	if (req == nullptr)
		return;
	// The cast holds only for requests made by the unit handler, which carry the sequence number,
	// kind and words read below.
	auto *ur = reinterpret_cast<struct ifl_pfestat_req *>(req);
	struct socket *so = pfestat_req_socket(req);
	st->words[0] = ur->words[0];
	st->words[1] = ur->words[1];
	if (so == nullptr) {
		log(LOG_ERR, "%s: Deamon socket is NULL\n", "async_ifl_pfestat_reply");
		return;
	}
	// A clear has nothing to report, so it ends here without a message.
	if (ur->op != RTM_GET && ur->op != RTM_GETNEXT)
		return;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !tlv_fits(st))
		return;
	uint32_t size = rts_iflsmlen(ifl, st);
	struct mbuf *r = nullptr;
	if (sm_reply(size, &r, "rts_iflsmproc",
	        [&](struct sm_out *o) { iflsm_put(o, ur->op, ur->seq, ur->kind, ifl, 0, st); }) != 0) {
		log(LOG_ERR, "%s: mbuf allocation failed \n", "async_ifl_pfestat_reply");
		return;
	}
	// r belongs to sm_append_later from this point, including when the socket has no room for it.
	sm_append_later(so, r);
}

namespace {

void ifdalm_put(struct sm_out *o, uint8_t op, uint32_t seq, const struct ifd_t *ifd, uint16_t kind, uint32_t value,
    uint32_t value2)
{
	uint8_t h[RTS_IFDALM_HDRLEN];
	sm_header(h, 0, RTS_IFDALM_VERSION, RTS_TYPE_IFDALM, op, scope_flags(ifreq::ifd_scope(ifd)), rts_ifdalmlen(ifd),
	    seq, RTS_IFDALM_HDRLEN);
	le16enc(h + RTS_IFDALM_INDEX, ifd->ifd_index);
	le16enc(h + RTS_IFDALM_KIND, kind);
	le32enc(h + RTS_IFDALM_VALUE, value);
	le32enc(h + RTS_IFDALM_VALUE2, value2);
	le16enc(h + RTS_IFDALM_NAMELEN, (uint16_t)(dev_name_len(ifd) + 1));
	le16enc(h + RTS_IFDALM_BITMAP, (uint16_t)RTS_IFDALM_MEDIA);
	le16enc(h + RTS_IFDALM_WORD1, ifd->ifd_devflags);
	le16enc(h + RTS_IFDALM_WORD2, ifd->ifd_attr);
	sm_put(o, h, sizeof(h), "out of mbufs with more data left");
	sm_name(o, ifd);
	// The whole record is copied into the message, so members the fill below leaves alone go out
	// as zero.
	ifmedia_rec media = {};
	// The fixed totals in rts_ifdalmlen count on this size; a changed record stops the build
	// instead of panicking at run time.
	static_assert(sizeof(media) == RTS_IFDALM_MEDIA);
	rts_ifd_media_put(ifd, &media);
	sm_piece(o, &media, sizeof(media));
}

// Alarm requests: relaying needs both bits and an id; without the first
// bit, none.
bool alarm_relay_ok(uint16_t cflags, uint16_t relay_id)
{
	// Stricter than relay_ok: the asynchronous bit alone, say with id 5, passes there and is
	// refused here.
	if ((cflags & PFESTAT_CF_ASYNC) == 0)
		return (cflags & PFESTAT_CF_RELAY) == 0;
	return (cflags & PFESTAT_CF_RELAY) != 0 && relay_id != 0;
}

int ifdalm_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint16_t namelen = le16dec(rq->h + RTS_IFDALM_NAMELEN);
	uint32_t bits = le16dec(rq->h + RTS_IFDALM_BITMAP);
	// The bitmap length is in bits and is rounded up to 32-bit words: 33 bits take (33 + 31) / 32
	// = 2 words, 8 bytes.
	if (rq->total < rq->hdrlen + 4 * ((namelen + 3u) / 4) + 4 * ((bits + 31) / 32))
		return EMSGSIZE;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT)
		return EOPNOTSUPP;
	struct pfestat_info relay = { le16dec(rq->h + RTS_IFDALM_RELAY_FLAGS), le16dec(rq->h + RTS_IFDALM_RELAY_ID),
		RTS_TYPE_IFDALM, 0 };
	if (!alarm_relay_ok(relay.cflags, relay.relay_id))
		return EINVAL;
	char namebuf[256];
	// This length field has 16 bits, unlike the single byte of the other requests, and namebuf has
	// 256 bytes. A name of 300 bytes is cut to 255, and 254 is passed on as its length.
	uint8_t n = namelen > 255 ? 255 : (uint8_t)namelen;
	const char *name = sm_name_in(m, rq, n, namebuf);
	sm_call call(rtcb, RTS_TYPE_IFDALM, rq->op, &relay);
	uint32_t kind = 0, value = 0;
	struct ifd_t *ifd = nullptr;
	int error = ifdalarm_request(rq->op, le16dec(rq->h + RTS_IFDALM_INDEX), n != 0 ? n - 1u : 0, name, &kind, &value,
	    &ifd);
	if (error != 0)
		return error;
	return sm_answer(rts_ifdalmlen(ifd), mp, "rts_ifdalmproc",
	    [&](struct sm_out *o) { ifdalm_put(o, rq->op, rq->seq, ifd, (uint16_t)kind, value, 0); });
}

// MAC statistics: the counter block of a device or unit, or its clear.
int macsm_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint8_t namelen = rq->h[RTS_MACSM_NAMELEN];
	if (rq->total < rq->hdrlen + pad4(namelen))
		return EMSGSIZE;
	uint8_t counters[RTS_MACSM_COUNTER_LEN] = {};
	// The first RTS_MACSM_PRESET bytes come from the request and the rest stay zero;
	// ifd_getmacstats receives the block in that state.
	memcpy(counters, rq->h + RTS_MACSM_COUNTERS, RTS_MACSM_PRESET);
	if (rq->op != RTM_GET && rq->op != RTM_CLEAR)
		return EOPNOTSUPP;
	char namebuf[256];
	const char *name = sm_name_in(m, rq, namelen, namebuf);
	struct pfestat_info relay;
	if (!sm_relay_in(rq, RTS_MACSM_RELAY_FLAGS, RTS_MACSM_RELAY_ID, RTS_TYPE_MACSM, &relay))
		return EINVAL;
	uint8_t kind = rq->h[RTS_MACSM_KIND];
	sm_call call(rtcb, RTS_TYPE_MACSM, rq->op, &relay);
	// The clear finds its target by selector, index and name, whereas the get below passes the
	// index alone. Returning from here still ends the call scope.
	if (rq->op == RTM_CLEAR)
		return ifd_clearmacstats(le16dec(rq->h + RTS_MACSM_SELECTOR), le32dec(rq->h + RTS_MACSM_INDEX),
		    namelen != 0 ? namelen - 1u : 0, name, le32dec(rq->h + RTS_MACSM_WORD), rq->h[RTS_MACSM_BYTE]);
	struct ifd_t *ifd = nullptr;
	int error = ifd_getmacstats(RTM_GET, le32dec(rq->h + RTS_MACSM_INDEX), kind, counters, &ifd);
	if (error != 0)
		return error;
	uint32_t size = RTS_MACSM_HDRLEN + pad4(dev_name_len(ifd) + 1);
	return sm_answer(size, mp, "rts_mac_statsmproc", [&](struct sm_out *o) {
		uint8_t h[RTS_MACSM_HDRLEN];
		sm_header(h, 0, RTS_MACSM_VERSION, RTS_TYPE_MACSM, rq->op, scope_flags(ifreq::ifd_scope(ifd)), size,
		    rq->seq, RTS_MACSM_HDRLEN);
		h[RTS_MACSM_KIND] = kind;
		h[RTS_MACSM_NAMELEN] = (uint8_t)(dev_name_len(ifd) + 1);
		// The counters lie inside the fixed header, not in a piece behind it, so size above has no
		// term for them.
		memcpy(h + RTS_MACSM_COUNTERS, counters, sizeof(counters));
		sm_put(o, h, sizeof(h), "out of mbufs with more data left");
		sm_name(o, ifd);
	});
}

// MAC database: up to 12 entries of a device or unit, or the clear.
int macdb_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint8_t namelen = rq->h[RTS_MACDB_NAMELEN];
	uint32_t p1 = le16dec(rq->h + RTS_MACDB_PIECE), p2 = le16dec(rq->h + RTS_MACDB_PIECE + 2);
	if (rq->total < rq->hdrlen + pad4(namelen) + pad4(p1) + pad4(p2))
		return EMSGSIZE;
	struct ifd_macdb_holder holder;
	memset(&holder, 0, sizeof(holder));
	// A range test, so it relies on the operation codes from RTM_GET to RTM_CLEAR being the ones
	// handled below.
	if (rq->op < RTM_GET || rq->op > RTM_CLEAR)
		return EOPNOTSUPP;
	uint16_t iflags = le16dec(rq->h + RTS_MACDB_IFLAGS);
	if (rq->op != RTM_CLEAR)
		holder.iflags = iflags;
	char namebuf[256];
	const char *name = sm_name_in(m, rq, namelen, namebuf);
	struct pfestat_info relay;
	if (!sm_relay_in(rq, RTS_MACDB_RELAY_FLAGS, RTS_MACDB_RELAY_ID, RTS_TYPE_MACDB, &relay))
		return EINVAL;
	uint8_t kind = rq->h[RTS_MACDB_KIND];
	uint16_t first = le16dec(rq->h + RTS_MACDB_INDEX);
	uint32_t second = le32dec(rq->h + RTS_MACDB_IFL_INDEX);
	uint32_t n = namelen != 0 ? namelen - 1u : 0;
	sm_call call(rtcb, RTS_TYPE_MACDB, rq->op, &relay);
	// The clear takes its arguments from fields of its own in the header and leaves holder unused.
	if (rq->op == RTM_CLEAR)
		return ifd_clearmacdb(first, second, n, name, le16dec(rq->h + RTS_MACDB_CLR_VALUE),
		    le32dec(rq->h + RTS_MACDB_CLR_WORDS), le32dec(rq->h + RTS_MACDB_CLR_WORDS + 4),
		    rq->h[RTS_MACDB_CLR_BYTES], rq->h[RTS_MACDB_CLR_BYTES + 1]);
	struct ifd_t *ifd = nullptr;
	int error = ifd_getmacdb(rq->op, first, second, n, name, kind, &holder, &ifd);
	if (error != 0)
		return error;
	// The arrays hold 12 entries; a larger count from the device would be
	// read past them.
	if (holder.count > RTS_MACDB_MAX) {
		log(LOG_ERR, "%s: %u MAC entries from %s, at most %u fit\n", "rts_mac_dbmproc", holder.count, ifd->ifd_name,
		    RTS_MACDB_MAX);
		return EINVAL;
	}
	// An entry is split over two arrays of equal length, so entry i starts at i * RTS_MACDB_HALF
	// in both. Three entries give two pieces of 3 * RTS_MACDB_HALF bytes each; none leaves the
	// header and name alone.
	uint32_t arr = holder.count * RTS_MACDB_HALF;
	uint32_t size = RTS_MACDB_HDRLEN + pad4(dev_name_len(ifd) + 1) + 2 * arr;
	return sm_answer(size, mp, "rts_mac_dbmproc", [&](struct sm_out *o) {
		uint8_t h[RTS_MACDB_HDRLEN];
		sm_header(h, 0, RTS_MACDB_VERSION, RTS_TYPE_MACDB, rq->op, scope_flags(ifreq::ifd_scope(ifd)), size,
		    rq->seq, RTS_MACDB_HDRLEN);
		h[RTS_MACDB_KIND] = kind;
		h[RTS_MACDB_NAMELEN] = (uint8_t)(dev_name_len(ifd) + 1);
		// The flags returned are those of the request, not what holder contains after the call.
		le16enc(h + RTS_MACDB_IFLAGS, iflags);
		le16enc(h + RTS_MACDB_INDEX, ifd->ifd_index);
		le16enc(h + RTS_MACDB_COUNT, (uint16_t)holder.count);
		le16enc(h + RTS_MACDB_PIECE, (uint16_t)arr);
		le16enc(h + RTS_MACDB_PIECE + 2, (uint16_t)arr);
		sm_put(o, h, sizeof(h), "out of mbufs with more data left");
		sm_name(o, ifd);
		// Written without padding, just as size counts them; padding one of the two places alone
		// would trip the length test.
		sm_put(o, holder.first, arr, "out of mbufs with more data left");
		sm_put(o, holder.second, arr, "out of mbufs with more data left");
	});
}

// Device types by name: the length checks are this message's own.
int ifda_check(const struct sm_request *rq)
{
	// The smallest header is 24 bytes. A 20-byte message with hdrlen 20 gets EMSGSIZE as version
	// 99 and EINVAL, from the third test, as version 98.
	if (rq->version > 98 && rq->total <= 23)
		return EMSGSIZE;
	if (rq->total < rq->hdrlen)
		return EMSGSIZE;
	if (rq->hdrlen <= 23)
		return EINVAL;
	if (rq->total < rq->hdrlen + pad4(rq->h[RTS_IFDA_NAMELEN]))
		return EMSGSIZE;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT)
		return EOPNOTSUPP;
	return 0;
}

} // namespace

int rts_mac_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 100, RTS_MACSM_HDRLEN, &rq);
	return error != 0 ? error : sm_result(macsm_call(m, mp, rtcb, &rq));
}

int rts_mac_dbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 100, RTS_MACDB_HDRLEN, &rq);
	return error != 0 ? error : sm_result(macdb_call(m, mp, rtcb, &rq));
}

int rts_ifdamproc(struct mbuf *m, struct mbuf **mp, routecb_t *)
{
	// Reads a table of names and involves no forwarding engine, so there is no relay record and no
	// call scope, and the control block is not used.
	struct sm_request rq;
	sm_read(m, &rq);
	int error = ifda_check(&rq);
	if (error != 0)
		return error;
	uint8_t namelen = rq.h[RTS_IFDA_NAMELEN];
	char namebuf[256];
	const char *name = sm_name_in(m, &rq, namelen, namebuf);
	struct ifd_add_entry *rec = nullptr;
	error = ifd_add_request(rq.op, namelen != 0 ? namelen - 1u : 0, name, &rec);
	if (error != 0)
		return error;
	uint32_t n = (uint32_t)strnlen(rec->name, IFD_NAMELEN);
	uint32_t size = RTS_IFDA_HDRLEN + pad4(n + 1);
	return sm_answer(size, mp, "rts_ifdamproc", [&](struct sm_out *o) {
		uint8_t h[RTS_IFDA_HDRLEN];
		sm_header(h, 0, RTS_IFDA_VERSION, RTS_TYPE_IFDA, rq.op, 0, size, rq.seq, RTS_IFDA_HDRLEN);
		h[RTS_IFDA_NAMELEN] = (uint8_t)(n + 1);
		sm_put(o, h, sizeof(h), "out of mbufs with more data left");
		// The copy adds the terminator that a full-length name may lack, as sm_name does for
		// devices.
		char name[IFD_NAMELEN + 1] = {};
		memcpy(name, rec->name, n);
		sm_piece(o, name, n + 1);
	});
}

namespace {

void rts_if_stats_init(void *)
{
	rts_msgproc_register(RTS_TYPE_MACSM, rts_mac_statsmproc);
	rts_msgproc_register(RTS_TYPE_MACDB, rts_mac_dbmproc);
	rts_msgproc_register(RTS_TYPE_IFDA, rts_ifdamproc);
	rts_msgproc_register(RTS_TYPE_IFDS, rts_ifdsmproc);
	rts_msgproc_register(RTS_TYPE_IFLS, rts_iflsmproc);
	rts_msgproc_register(RTS_TYPE_IFFS, rts_iffsmproc);
	rts_msgproc_register(RTS_TYPE_IFDALM, rts_ifdalmproc);
}

} // namespace

uint32_t rts_ifdalmlen(const struct ifd_t *ifd)
{
	uint32_t n = dev_name_len(ifd);
	// The name with its terminator takes (n & ~3) + 4 bytes, and that 4 is already part of 184: n
	// = 8 and n = 11 both give 192, n = 12 gives 196. The figures include the header and the media
	// record, so a change to either has to be made here too, or the writer panics.
	return n == IFD_NAMELEN ? 244 : 184 + (n & ~3u);
}

// buf must hold rts_ifdalmlen(ifd) bytes, and the device's name must not change between sizing and
// writing. value2 is the caller's to set; the reply to a polled request sends 0 there.
int rts_ifdalmput(uint8_t op, uint32_t seq, const struct ifd_t *ifd, uint16_t kind, uint32_t value, uint32_t value2,
    uint8_t *buf)
{
	struct sm_out o = {};
	o.flat = buf;
	o.room = rts_ifdalmlen(ifd);
	ifdalm_put(&o, op, seq, ifd, kind, value, value2);
	return (int)o.off;
}

int rts_ifdalmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 100, RTS_IFDALM_HDRLEN, &rq);
	if (error != 0)
		return error;
	return ifdalm_call(m, mp, rtcb, &rq);
}

// SI_ORDER_ANY places this at the end of its subsystem's start-up order, after the entries there
// that have a definite place.
SYSINIT(rts_if_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_if_stats_init, nullptr);
