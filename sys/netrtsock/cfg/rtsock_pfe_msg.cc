// Statistics of one forwarding engine for daemons (type 25): the request
// goes to the peer manager with the statistics record published in the
// control block; the answer is the engine's counters as it sent them,
// now or, for an asynchronous request, later on the same socket. The
// information block of one engine (type 24), read by daemons and
// broadcast on its topic when a daemon takes an engine offline.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/cfg/rtsock_pfeinfo_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

namespace {

constexpr uint8_t OP_GET = 4, OP_GETNEXT = 5, OP_CLEAR = 6;
// These offsets restate the layout in rtsock_pfestat.h and must change with it: 24 is
// sizeof(struct pfestats_reply), 2280 is PFESTATS_ENTRY and 3 is PFESTATS_ENTRY_HDR. The first
// entry's counters therefore start at byte 27 of the block.
constexpr uint32_t ENTRIES_OFF = 24;
constexpr uint32_t ENTRY = 2280, ENTRY_HDR = 3;

// The counters a reply carries: every filled entry's (a local answer is
// the first entry), or the stored stateless reply.
uint32_t data_len(const struct pfestats_reply *r)
{
	if (r->data == nullptr)
		return 0;
	// A local answer may leave count at 0, since count only tells entries filled by replies; it
	// still stands for one entry.
	uint32_t n = r->count > 1 ? r->count : 1;
	return n * r->size;
}

// Whether the counters data_len counts lie inside the reply's block.
bool data_within(const struct pfestats_reply *r)
{
	if (r->data == nullptr)
		return true;
	const uint8_t *block = reinterpret_cast<const uint8_t *>(r), *first = block + ENTRIES_OFF + ENTRY_HDR;
	// Checked first so that the subtraction below starts from a pointer inside the block and
	// cannot go negative.
	if (r->data < block || r->data > block + r->allocation)
		return false;
	// Entries lie a full stride apart, but the last one needs only its counters. With count 3 and
	// size 100 the end is 24 + 3 + 2 * 2280 + 100 = 4687, which must not exceed allocation.
	size_t end = r->data == first && r->count > 1 ? ENTRIES_OFF + ENTRY_HDR + (size_t)(r->count - 1) * ENTRY + r->size
	                                               : (size_t)(r->data - block) + r->size;
	return end <= r->allocation;
}

// Packs the counters together in the message, dropping each entry's 3-byte header and unused tail.
// With count 3 and size 100, block offsets 27, 2307 and 4587 go to off, off + 100 and off + 200.
void put_data(struct mbuf *m, uint32_t off, struct pfestats_reply *r)
{
	uint8_t *first = reinterpret_cast<uint8_t *>(r) + ENTRIES_OFF + ENTRY_HDR;
	if (r->data != first || r->count <= 1) {
		m_copyback(m, (int)off, r->size, r->data);
		return;
	}
	for (uint32_t i = 0; i < r->count; i++, off += r->size)
		m_copyback(m, (int)off, r->size, first + (size_t)i * ENTRY);
}

void release(struct pfestats_reply *r)
{
	if (rts_services.pfestats_reply_free != nullptr)
		rts_services.pfestats_reply_free(r);
}

} // namespace

// Takes ownership of the reply: each path with a non-null r releases it, so a caller must not
// touch r afterwards. *out is set only on success.
int rts_pfesmputgeneric(struct mbuf **out, struct pfestats_reply *r)
{
	*out = nullptr;
	if (r == nullptr) {
		log(LOG_ERR, "%s: null pfe context structure (pfes)\n", "rts_pfesmputgeneric");
		return EINVAL;
	}
	if (!data_within(r)) {
		log(LOG_ERR, "%s: %u bytes of kind %u run past the reply's %u\n", "rts_pfesmputgeneric", data_len(r), r->kind,
		    r->allocation);
		release(r);
		return EINVAL;
	}
	uint32_t dlen = data_len(r);
	// The wire's data length is a 16-bit field, so a larger sum is refused instead of being cut.
	if (dlen > 0xffff) {
		release(r);
		return EMSGSIZE;
	}
	uint32_t size = RTS_PFESM_HDRLEN + pad4(dlen);
	struct mbuf *m = rts_getbuf((int)size, nullptr, 0);
	if (m == nullptr) {
		release(r);
		return ENOBUFS;
	}
	uint8_t h[RTS_PFESM_HDRLEN];
	sm_header(h, 0, RTS_PFESM_VERSION, RTS_TYPE_PFESM, r->op, 0, size, r->value, RTS_PFESM_HDRLEN);
	h[RTS_PFESM_KIND] = r->kind;
	h[RTS_PFESM_WHO] = r->who;
	h[RTS_PFESM_TYPE] = (uint8_t)r->peer_type;
	// Only the low 8 bits fit here; the full index goes out in the 16-bit field below. Index 300
	// reads as 44 here and as 300 there.
	h[RTS_PFESM_INDEX] = (uint8_t)r->pfe_index;
	le16enc(h + RTS_PFESM_DATALEN, (uint16_t)dlen);
	le16enc(h + RTS_PFESM_VKS, r->pfe_index);
	m_copyback(m, 0, RTS_PFESM_HDRLEN, h);
	if (dlen != 0)
		put_data(m, RTS_PFESM_HDRLEN, r);
	static const uint8_t zeros[4] = {};
	if (pad4(dlen) != dlen)
		m_copyback(m, (int)(RTS_PFESM_HDRLEN + dlen), (int)(pad4(dlen) - dlen), zeros);
	// The size in the header was fixed before anything was copied, so header, counters and padding
	// must add up to exactly that.
	if ((uint32_t)m_length(m, nullptr) != size)
		panic("rts_pfesmputgeneric length mismatch, allocated %d bytes, wrote %d bytes", (int)size,
		    m_length(m, nullptr));
	// Not earlier, because the counters just copied lie inside the reply's own block.
	release(r);
	*out = m;
	return 0;
}

// Consumes the reply whatever happens. A failure to build the message is dropped silently, as the
// original call has long returned.
void rts_pfesm_answer(routecb_t *rtcb, struct pfestats_reply *r)
{
	struct mbuf *m = nullptr;
	if (rts_pfesmputgeneric(&m, r) != 0)
		return;
	// The control block has no socket to append to, and the message is still ours to free.
	if (rtcb->rtcb_socket == nullptr) {
		m_freem(m);
		return;
	}
	sm_append_later(rtcb->rtcb_socket, m);
}

// Returns an errno on failure, 0 when there is no message to hand back now, and -1 when the reply
// is in *mp.
int rts_pfesmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	sm_read(m, &rq);
	if (rq.total < RTS_PFESM_HDRLEN)
		return EMSGSIZE;
	if (rq.op != OP_GET && rq.op != OP_GETNEXT && rq.op != OP_CLEAR) {
		log(LOG_ERR, "unknown pfesm->pfes_op\n");
		return EOPNOTSUPP;
	}
	// The data lies inside the message, after the header.
	uint16_t dlen = le16dec(rq.h + RTS_PFESM_DATALEN);
	// The header length is held against the total first, so the subtraction cannot wrap. With a
	// total of 100 and a header of 40, 60 data bytes pass and 61 do not.
	if (rq.hdrlen < RTS_PFESM_HDRLEN || rq.hdrlen > rq.total || dlen > rq.total - rq.hdrlen)
		return EINVAL;
	if (rts_services.pfestats_request == nullptr)
		return EOPNOTSUPP;
	// Bounds the allocation below, whose size the requester chooses.
	if (dlen > RTS_MAX_PLAIN_LEN)
		return EMSGSIZE;
	uint8_t *data = nullptr;
	if (dlen != 0) {
		data = static_cast<uint8_t *>(malloc(dlen, M_TEMP, M_WAITOK));
		if (data == nullptr)
			return ENOMEM;
		m_copydata(m, rq.hdrlen, dlen, data);
	}
	struct pfestat_info info = { le16dec(rq.h + RTS_PFESM_CFLAGS), le16dec(rq.h + RTS_PFESM_RELAY), RTS_TYPE_PFESM,
		0 };
	// Daemons ask for an answer later or now; relaying is the master's.
	info.cflags &= PFESTAT_CF_ASYNC;
	struct pfestats_reply *r = nullptr;
	int error;
	{
		// The braces end the scope as soon as the request returns, while info, a local it points
		// to, still exists.
		req_scope scope(rtcb, RTS_TYPE_PFESM, rq.op, &info);
		error = rts_services.pfestats_request(rq.op, rq.seq, rq.h[RTS_PFESM_WHO], rq.h[RTS_PFESM_KIND],
		    rq.h[RTS_PFESM_INDEX], rq.h[RTS_PFESM_TYPE], le16dec(rq.h + RTS_PFESM_VKS), &r, data, dlen);
	}
	// Freed on every outcome, EAGAIN included, so a service that answers later cannot keep this
	// pointer.
	if (data != nullptr)
		free(data, M_TEMP);
	// The answer comes later through rts_pfesm_answer; for now the request counts as accepted.
	if (error == EAGAIN)
		return 0;
	if (error != 0) {
		release(r);
		return error;
	}
	if (rq.op == OP_CLEAR) {
		release(r);
		return 0;
	}
	// No release on failure here: the builder has already done it.
	if ((error = rts_pfesmputgeneric(mp, r)) != 0)
		return error;
	return -1;
}

// ---- forwarding-engine information

int rts_pfeinfo_listeners;   // Giant

namespace {

using pfeinfo_listener = rts_listener<rts_pfeinfo_fn>;
pfeinfo_listener rts_pfeinfo_reporters[RTS_MAX_LISTENERS];   // Giant

void rts_pfeinfo_reporter(void *arg, uint8_t op, const uint8_t *block);

int topic_pfeinfo_register(int unregister, struct rts_topic_list *list)
{
	return rts_pfeinfo_register(unregister, rts_pfeinfo_reporter, list);
}

// One callback serves the topic, with the subscriber list as its argument.
void rts_pfeinfo_reporter(void *arg, uint8_t op, const uint8_t *block)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Asked first, to avoid building a message of over 100 KB that nobody takes.
	if (!rts_topic_someone_takes(list, 0, RTS_TYPE_PFEI, LR_ANY))
		return;
	struct mbuf *m = nullptr;
	if (rts_pfeimputgeneric(op, 0, block, &m) != 0) {
		// The report is lost for want of a buffer; the sequence is bumped in its place.
		rts_bumpseq(list, 0, RTS_TYPE_PFEI);
		return;
	}
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_PFEINFO, mtod(m, void *));
}

} // namespace

int rts_pfeinfo_register(int unregister, rts_pfeinfo_fn *cb, void *arg)
{
	return rts_listener_register(rts_pfeinfo_reporters, &rts_pfeinfo_listeners, unregister, cb, arg) ? 1 : 0;
}

void rts_pfeinfo_report(uint8_t op, const uint8_t *block)
{
	if (op < 1 || op > 3)
		return;
	for (int i = 0; i < rts_pfeinfo_listeners; i++)
		rts_pfeinfo_reporters[i].cb(rts_pfeinfo_reporters[i].arg, op, block);
}

// Reads the whole block, so it must hold PFEINFO_BLOCK bytes. The block is copied and stays the
// caller's.
int rts_pfeimputgeneric(uint8_t op, uint32_t seq, const uint8_t *block, struct mbuf **out)
{
	*out = nullptr;
	struct mbuf *m = rts_getbuf((int)RTS_PFEI_LEN, nullptr, 0);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t h[RTS_PFEI_HDRLEN];
	sm_header(h, 0, RTS_PFEI_VERSION, RTS_TYPE_PFEI, op, 0, RTS_PFEI_LEN, seq, RTS_PFEI_HDRLEN);
	uint16_t type, index;
	// Copied bytewise because a byte pointer promises no alignment for 16-bit loads.
	memcpy(&type, block + PFEINFO_TYPE, 2);
	memcpy(&index, block + PFEINFO_INDEX, 2);
	h[RTS_PFEI_TYPE] = (uint8_t)type;
	h[RTS_PFEI_INDEX] = (uint8_t)index;
	le32enc(h + RTS_PFEI_BODYLEN, PFEINFO_BLOCK);
	memcpy(h + RTS_PFEI_SELECTOR, block + PFEINFO_VKS, 2);
	m_copyback(m, 0, RTS_PFEI_HDRLEN, h);
	m_copyback(m, RTS_PFEI_HDRLEN, PFEINFO_BLOCK, block);
	if ((uint32_t)m_length(m, nullptr) != RTS_PFEI_LEN)
		panic("rts_pfeimputgeneric length mismatch, allocated %d bytes, wrote %d bytes", (int)RTS_PFEI_LEN,
		    m_length(m, nullptr));
	*out = m;
	return 0;
}

int rts_pfeimproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	sm_read(m, &rq);
	if (rq.total < RTS_PFEI_HDRLEN)
		return EMSGSIZE;
	uint8_t type = rq.h[RTS_PFEI_TYPE], index = rq.h[RTS_PFEI_INDEX];
	// Done before the block is read, so the block reported below is fetched after the attempt. Its
	// result is ignored: the report depends only on the read.
	if (rq.op == RTS_PFEI_OP_OFFLINE && rts_services.pfe_peer_offline != nullptr)
		(void)rts_services.pfe_peer_offline(type, index);
	if (rq.op != RTS_PFEI_OP_OFFLINE && rq.op != OP_GET && rq.op != OP_GETNEXT)
		return EOPNOTSUPP;
	if (rts_services.pfeinfo_request == nullptr)
		return EOPNOTSUPP;
	// At 108528 bytes the block is far too large for a kernel stack.
	auto *block = static_cast<uint8_t *>(malloc(PFEINFO_BLOCK, M_TEMP, M_WAITOK));
	if (block == nullptr)
		return ENOMEM;
	int error;
	{
		req_scope scope(rtcb, RTS_TYPE_PFEI, rq.op, nullptr);
		error = rts_services.pfeinfo_request(rq.op, type, index, le16dec(rq.h + RTS_PFEI_SELECTOR), block);
	}
	if (error == 0) {
		// Taking an engine offline returns 0 and tells the listeners; a read returns -1 with its
		// reply in *mp.
		if (rq.op == RTS_PFEI_OP_OFFLINE)
			rts_pfeinfo_report(RTS_PFEI_OP_OFFLINE, block);
		else if ((error = rts_pfeimputgeneric(rq.op, rq.seq, block, mp)) == 0)
			error = -1;
	}
	// Listeners may use the block only during their callback, since it goes away here.
	free(block, M_TEMP);
	return error;
}

namespace {

void rts_pfe_msg_init(void *)
{
	rts_msgproc_register(RTS_TYPE_PFESM, rts_pfesmproc);
	rts_msgproc_register(RTS_TYPE_PFEI, rts_pfeimproc);
	rts_topic_register[RTS_TOPIC_PFEINFO] = topic_pfeinfo_register;
}

} // namespace

SYSINIT(rts_pfe_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_pfe_msg_init, nullptr);
