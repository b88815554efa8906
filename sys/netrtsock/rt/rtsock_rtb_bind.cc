// Interface-to-table bindings: the plain request of type 30 that binds,
// rebinds, unbinds and reads the route table of a logical unit, the
// 36-byte binding message, and the binding topic (subscription bit 14).
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace {

// Serves the binding request and tells subscribers about binding changes. A request's fields are
// copied out of the mbuf, checked and handed to rt_table_if_request; for the two reads the table
// that comes back is packed by rts_ifrtbmput into a reply. Changes travel from rts_ifrtbreport
// through the listener array to socket_reporter and then rts_ifrtbreporter, which builds one
// message per topic list. The init function at the end hooks the handler and the registration into
// the socket layer.
constexpr uint32_t BIND_BODY = 31;   // the bytes a request is read up to

// Giant guards the table; its count is the route layer's rts_ifrtblisteners.
rts_listener<rts_ifrtb_listener_fn> rts_ifrtbreporters[RTS_MAX_LISTENERS];

void socket_reporter(void *arg, int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb)
{
	rts_ifrtbreporter(arg, op, af, ifl_index, rtb);
}

int topic_register(int unregister, struct rts_topic_list *list)
{
	return rts_ifrtbregister(unregister, socket_reporter, list);
}

} // namespace

int rts_ifrtbmput(int op, uint32_t seq, uint8_t af, uint32_t ifl_index, const struct rtb *rtb, uint8_t *buf)
{
	// Bytes that no line below sets, among them 31 to 35, go out as zero and not as leftovers of
	// the caller's array.
	memset(buf, 0, RTS_IFRTB_LEN);
	buf[RTS_HDR_VERSION] = RTS_RT_VERSION_BIND;
	buf[RTS_HDR_TYPE] = RTS_TYPE_RTB;
	buf[RTS_HDR_OP] = (uint8_t)op;
	le32enc(buf + RTS_HDR_LEN, RTS_IFRTB_LEN);
	le32enc(buf + RTS_HDR_SEQ, seq);
	le16enc(buf + 20, RTS_RTB_RECSIZE);
	le32enc(buf + 24, ifl_index);
	// A null table is legal here and is sent as RTB_ID_NONE.
	le16enc(buf + 28, rtb != nullptr ? rtb->rtb_id : RTB_ID_NONE);
	buf[30] = af;
	return RTS_IFRTB_LEN;
}

int rts_ifrtbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	uint8_t b[BIND_BODY];
	int total = m_length(m, nullptr);
	// The body is read up to byte 30: a shorter request is too short.
	if (total < (int)BIND_BODY)
		return EMSGSIZE;
	m_copydata(m, 0, (int)BIND_BODY, b);
	// This length is the sender's claim and is only compared with the claimed header length; the
	// copy above relies on the measured m_length instead.
	uint32_t len = le32dec(b + RTS_HDR_LEN);
	uint16_t hdrlen = le16dec(b + 20);
	uint8_t op = b[RTS_HDR_OP];
	uint8_t af = b[30];
	if (len < hdrlen)
		return EMSGSIZE;
	if (hdrlen < RTS_HDRLEN)
		return EINVAL;
	if (op == RTM_ADDGET || op == RTM_CHANGEGET)
		return EOPNOTSUPP;
	if (af < 1 || af > RT_AF_MAX)
		return ENOPROTOOPT;
	uint32_t seq = le32dec(b + RTS_HDR_SEQ);
	uint32_t ifl_index = le32dec(b + 24);
	uint16_t tid = le16dec(b + 28);

	// All early returns lie above this point. From here on every path must reach the restore at
	// the end, or current_rtcb would keep pointing at this request's block.
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	rtcb->rtcb_type = RTS_TYPE_IFRTB;
	rtcb->rtcb_op = op;
	rtcb->rtcb_addi_valid = 0;
	rts_peer_set_clear(rtcb);
	// Starts as the requested unit and is passed by address, so the reply carries whatever index
	// the route layer leaves here.
	uint32_t index = ifl_index;
	struct rtb *rtb = nullptr;
	int error = rt_table_if_request(op, af, ifl_index, tid, &index, &rtb);
	if (error == 0 && (op == RTM_GET || op == RTM_GETNEXT)) {
		struct mbuf *r = rts_getbuf(RTS_IFRTB_LEN, nullptr, 0);
		if (r == nullptr) {
			error = ENOBUFS;
		} else {
			uint8_t out[RTS_IFRTB_LEN];
			if (rts_ifrtbmput(op, seq, af, index, rtb, out) != RTS_IFRTB_LEN)
				panic("rts_rtbmproc length mismatch");
			m_copyback(r, 0, RTS_IFRTB_LEN, out);
			*mp = r;
			// Returned only when *mp holds a reply; a request done without one returns 0.
			error = -1;
		}
	}
	rts_request_reset(rtcb);
	current_rtcb = saved;
	return error;
}

int rts_ifrtbregister(int unregister, rts_ifrtb_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_ifrtbreporters, &rts_ifrtblisteners, unregister, cb, arg);
}

void rts_ifrtbreport(int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb)
{
	for (int i = 0; i < rts_ifrtblisteners; i++)
		rts_ifrtbreporters[i].cb(rts_ifrtbreporters[i].arg, op, af, ifl_index, rtb);
}

void rts_ifrtbreporter(void *arg, int op, uint8_t af, uint32_t ifl_index, struct rtb *rtb)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	// Asked before allocating, so that no message is built when nobody takes it.
	if (!rts_topic_someone_takes(list, af, RTS_TYPE_IFRTB, LR_ANY))
		return;
	// Never sleeps: the buffer comes without waiting.
	struct mbuf *m = rts_getbuf(RTS_IFRTB_LEN, nullptr, 0);
	// The message is lost here, and rts_bumpseq is called for the same list, family and type in
	// its place.
	if (m == nullptr) {
		rts_bumpseq(list, af, RTS_TYPE_IFRTB);
		return;
	}
	uint8_t out[RTS_IFRTB_LEN];
	// Sequence 0, since the message answers no request.
	rts_ifrtbmput(op, 0, af, ifl_index, rtb, out);
	m_copyback(m, 0, RTS_IFRTB_LEN, out);
	rts_input(m, af, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
}

namespace {

void rts_rtb_bind_init(void *)
{
	rts_msgproc_register(RTS_TYPE_IFRTB, rts_ifrtbmproc);
	rts_topic_register[RTS_TOPIC_IFRTB] = topic_register;
}

} // namespace

SYSINIT(rts_rtb_bind, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rtb_bind_init, nullptr);
