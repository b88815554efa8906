// Delivery to routing sockets: notifications to the listeners of a topic
// (plain and encoded), ifstate messages to one socket, sequence and sender
// stamping, and the receive side that pulls the ifstate chain into an
// asynchronous socket when its daemon reads.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock_filter.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Most records one bulk pass of pull_chain delivers. Only records whose message was taken (result
// 0) count, so skipped ones do not use it up.
int rts_ifs_bulk_max = 20;
// The route download's cluster-pressure test; null: never under pressure.
bool (*rt_veto_cluster_pressure)(void);

namespace {

// Time limit of a bulk pass in clock ticks, tested before each record; at 1000 ticks a second it
// is just under 0.2 s.
constexpr int BULK_TICKS = 199;

// Message type to topic; 58 for none.
struct msg_topic {
	uint8_t type, topic;
};
constexpr msg_topic msg_topics[] = {
	{1, 13}, {2, 7}, {5, 0}, {6, 1}, {7, 2}, {8, 3}, {10, 6}, {13, 10}, {14, 15}, {19, 11}, {20, 12}, {27, 18},
	{30, 14}, {41, 26}, {43, 20}, {44, 23}, {45, 17}, {46, 22}, {47, 24}, {53, 34}, {54, 25}, {57, 27}, {58, 29},
	{68, 30}, {69, 31}, {72, 32}, {77, 33}, {79, 35}, {80, 36}, {81, 37}, {82, 38}, {83, 39}, {89, 44}, {90, 45},
};
// Filled at compile time. Each slot is first set to RTS_TOPIC_NONE because 0 is a real topic (type
// 5 maps to it), so a zeroed table would send unlisted types there. A listed type beyond the table
// would not compile.
struct msg2obj_map {
	uint8_t t[RTS_N_TYPES];
	constexpr msg2obj_map() : t{}
	{
		for (uint8_t &v : t)
			v = RTS_TOPIC_NONE;
		for (const msg_topic &p : msg_topics)
			t[p.type] = p.topic;
	}
};
constexpr msg2obj_map msg2obj_table;

// Writes a little-endian word through m_copyback, so the field may straddle two mbufs. m_copyback
// lengthens a chain that ends too early, which is why the input paths refuse messages shorter than
// a header first.
void put32(struct mbuf *m, int off, uint32_t v)
{
	uint8_t w[4];
	le32enc(w, v);
	m_copyback(m, off, 4, w);
}

// A copy of a message in a cluster shares the cluster with the message and
// the other listeners' copies: its header moves into an mbuf of its own
// before this listener's stamps are written. Null when that fails.
struct mbuf *private_header(struct mbuf *c)
{
	// Stamping in place needs the whole header in the first mbuf and storage nobody else refers
	// to. m_copyup frees the chain when it fails, so the caller has nothing left to release.
	if (c->m_len >= (int)RTS_HDRLEN && m_writable(c))
		return c;
	return m_copyup(c, (int)RTS_HDRLEN, 0);
}

// The sender a listener sees for a notification: 0 when it belongs to the
// requesting process, the requester's identity otherwise, 1 without one.
uint32_t notify_sender(const routecb_t *requester, const routecb_t *to)
{
	if (requester == nullptr)
		return 1;
	return requester->rtcb_pid == to->rtcb_pid ? 0 : requester->rtcb_sender_id;
}

void wake(routecb_t *rtcb)
{
	// pull_chain sets the bulk option around a pass and wakes the reader once after clearing it,
	// so a pass of 20 records costs one wake-up instead of 20.
	if (rtcb->rtcb_opts & RTCB_OPT_BULK)
		return;
	if (rts_ifstate_trace_enable)
		log(LOG_NOTICE, "%s: No Bulking, Calling sorwakeup curthread %s\n", "rts_sockappendmsg",
		    curthread->td_name);
	sorwakeup(rtcb->rtcb_socket);
}

void check_contig(uint8_t type, int len)
{
	if (len > (int)RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(type))
		panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_input", len);
}

// Steps of the delivery walk that decide whether a listener takes a
// message (type, sub-type byte, scope, object).
bool listener_passes(rtcb_listen_t *rl, int proto, const routecb_t *requester, uint8_t type, int subtype,
    uint16_t lr, int scope, uint32_t topic, void *obj)
{
	routecb_t *to = rl->rl_rtcb_p;
	if (!rts_listener_takes(rl, proto, const_cast<routecb_t *>(requester), type, lr, scope))
		return false;
	// A non-zero mask has one bit per sub-type: 0x6 lets sub-types 1 and 2 through. A listener
	// with a mask gets no type other than 79 and 80, and nothing encoded, because input_idl passes
	// -1 as the sub-type.
	if (rl->rl_subtypes != 0) {
		if ((type != 79 && type != 80) || subtype < 0 || subtype >= 64 || !((rl->rl_subtypes >> subtype) & 1))
			return false;
	}
	// The hook is optional, and a result of 1 or more means the listener's filter rejects the
	// object.
	if (obj != nullptr && (to->rtcb_opts & RTCB_OPT_IFILTER) && rts_implicit_filter_check != nullptr &&
	    rts_implicit_filter_check(to, obj, (int)topic) >= 1)
		return false;
	if (!rts_policy_topic_pass(to, obj, topic, "rts_input"))
		return false;
	return rts_rtcb_own_filter_pass(to, obj, topic);
}

int subtype_of(struct mbuf *m, uint8_t type)
{
	// The sub-type byte sits at a fixed offset, so type 79 needs at least 24 bytes and type 80 at
	// least 29. Anything else gives -1, which listener_passes refuses for a listener with a mask.
	int off = type == 79 ? 23 : type == 80 ? 28 : -1;
	if (off < 0 || m_length(m, nullptr) <= off)
		return -1;
	uint8_t b;
	m_copydata(m, off, 1, &b);
	return b;
}

// Consumes m unless its header carries RTS_FLAG_INPUT_COPY, in which case the caller keeps it.
// Each listener is sent its own copy, since sequence and sender differ between them.
void input_plain(struct mbuf *m, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic, void *obj,
    const routecb_t *requester)
{
	uint8_t h[RTS_HDRLEN];
	int len = m_length(m, nullptr);
	if (len < (int)RTS_HDRLEN) {
		m_freem(m);
		return;
	}
	// The header is copied out because it may be split over several mbufs; type, flags and op are
	// read from this copy from here on.
	m_copydata(m, 0, RTS_HDRLEN, h);
	uint8_t type = h[RTS_HDR_TYPE];
	check_contig(type, len);
	bool keep = (h[RTS_HDR_FLAGS] & RTS_FLAG_INPUT_COPY) != 0;
	int subtype = subtype_of(m, type);
	int scope = rts_get_scope(h[RTS_HDR_FLAGS]);
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic) {
		if (!listener_passes(rl, proto, requester, type, subtype, lr, scope, topic, obj))
			continue;
		routecb_t *to = rl->rl_rtcb_p;
		// The sequence advances even when the message cannot be taken:
		// the listener sees the gap.
		to->rtcb_seq++;
		if (rts_recv_space(to->rtcb_socket) < len)
			continue;
		// Running out of buffers skips this listener only. Its sequence number is already used, so
		// the loss shows as a gap just as a full buffer does.
		struct mbuf *c = m_copym(m, 0, M_COPYALL, M_NOWAIT);
		if (c == nullptr || (c = private_header(c)) == nullptr)
			continue;
		put32(c, RTS_HDR_RESERVED, 0);
		put32(c, RTS_HDR_SEQ, to->rtcb_seq);
		put32(c, RTS_HDR_SENDER, notify_sender(requester, to));
		rts_count_reply(to, RTS_STAT_OK, type, h[RTS_HDR_OP], (uint32_t)len);
		sbappendrecord(&to->rtcb_socket->so_rcv, sbcompactrecord(c));
		wake(to);
	}
	if (!keep)
		m_freem(m);
}

// One decoded chain serves all listeners: the header is restamped for each and rts_sockappendmsg
// encodes it afresh, so no copies are made. The chain is freed at the end unless
// RTS_FLAG_INPUT_COPY is set.
void input_idl(struct mbuf *chain, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic, void *obj,
    const routecb_t *requester)
{
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	if (hdr == nullptr) {
		m_freem(chain);
		return;
	}
	bool keep = (hdr->flags & RTS_FLAG_INPUT_COPY) != 0;
	int scope = rts_get_scope(hdr->flags);
	uint32_t sender = hdr->sender;
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic) {
		if (!listener_passes(rl, proto, requester, hdr->type, -1, lr, scope, topic, obj))
			continue;
		routecb_t *to = rl->rl_rtcb_p;
		// The test uses the saved value, because hdr->sender is overwritten on each turn. A sender
		// that was already set is shown unchanged to every listener.
		if (sender == 0)
			hdr->sender = notify_sender(requester, to);
		// A notification that does not fit is lost: its sequence number
		// stays used so that the gap shows it.
		to->rtcb_seq++;
		rts_sockappendmsg(chain, 1, to);
	}
	hdr->sender = sender;
	if (!keep)
		m_freem(chain);
}

bool async_reader(struct socket *so, routecb_t *rtcb)
{
	// All of these must hold for a read to pull from the ifstate chain; otherwise rts_usr_receive
	// is a plain soreceive.
	return rtcb != nullptr && (so->so_options & SO_IFSTATE_READ) && rtcb->rtcb_client != nullptr &&
	    (rtcb->rtcb_async_mode & RTS_ASYNC_WAIT_TILL_RESYC) == 0;
}

// One asynchronous message of a record, with the socket as the requester
// of whatever the type's builder stamps.
int asyncmsg_as(routecb_t *rtcb, struct rts_ifstate *ifs)
{
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	rts_request_reset(rtcb);
	int r = rts_ifstate_asyncmsg(nullptr, ifs, rtcb->rtcb_client);
	rts_request_reset(rtcb);
	current_rtcb = saved;
	return r;
}

// Pulls records of the chain into an empty receive buffer.
int pull_chain(struct socket *so, routecb_t *rtcb)
{
	struct rts_ifstate_client *client = rtcb->rtcb_client;
	// A return ends the pull with the stream still open; a break leads to the end-of-stream step
	// below the loop.
	for (;;) {
		if (rtcb->rtcb_async_mode & (RTS_ASYNC_WAIT_TILL_RESYC | RTS_ASYNC_EOS_DUE))
			break;
		// The mode is tested again after the fetch, so an end marker that has fallen due by then
		// goes out first. The fetched record is not disposed of and stays in the chain.
		struct rts_ifstate *ifs = rts_ifstate_get_next(client);
		if (ifs == nullptr || (rtcb->rtcb_async_mode & RTS_ASYNC_EOS_DUE))
			break;
		if (rts_ifs_client_async_bulk && !rts_ifs_client_async_bulk_disabled &&
		    (rtcb->rtcb_async_mode & RTS_ASYNC_NO_BULK) == 0) {
			rtcb->rtcb_opts |= RTCB_OPT_BULK;
			int start = ticks, count = 0;
			while (ifs != nullptr && count < rts_ifs_bulk_max && ticks - start < BULK_TICKS) {
				if (rts_ifstate_trace_enable)
					log(LOG_NOTICE, "%s: Calling rts_ifstate_asyncmsg ifs %p curthread %s ifs_count %d\n",
					    "rts_ifstate_bulk_asyncmsg", (void *)ifs, curthread->td_name, count);
				int r = asyncmsg_as(rtcb, ifs);
				// A positive result is an error such as a full buffer. The record is left
				// undisposed, so a later read offers it again; disposing of it here would lose it
				// for this client.
				if (r > 0)
					break;
				rts_ifstate_dispose(ifs, client);
				if (r == 0)
					count++;
				ifs = rts_ifstate_get_next(client);
			}
			rtcb->rtcb_opts &= ~RTCB_OPT_BULK;
			sorwakeup(so);
			return 0;
		}
		if (rts_ifstate_trace_enable)
			log(LOG_NOTICE, "%s: Calling rts_ifstate_asyncmsg curthread %s\n", "rts_usr_receive",
			    curthread->td_name);
		// An op of 0 means there is no message for this client, so the record is disposed of
		// without building one.
		if (rts_ifsops_to_op(ifs->rts_ifs_ops, client, ifs->rts_ifs_ident.ifs_type) == 0) {
			rts_ifstate_dispose(ifs, client);
			return 0;
		}
		// Under cluster pressure the record stays in the chain for a later read.
		if (rt_veto_cluster_pressure != nullptr && rt_veto_cluster_pressure())
			return 0;
		int r = asyncmsg_as(rtcb, ifs);
		if (r > 0)
			return 0;
		rts_ifstate_dispose(ifs, client);
		// A negative result with the buffer still empty moves on to the next record, so the loop
		// runs until the reader has something or the chain ends.
		if (r == 0 || so->so_rcv.sb_cc != 0)
			return 0;
	}
	// Turning WANT into DUE before sending makes the marker outlast a failed send: DUE is cleared
	// only on success, so the next pull tries again.
	if (rtcb->rtcb_async_mode & RTS_ASYNC_WANT_EOS)
		rtcb->rtcb_async_mode = (rtcb->rtcb_async_mode & ~RTS_ASYNC_WANT_EOS) | RTS_ASYNC_EOS_DUE;
	if (rtcb->rtcb_async_mode & RTS_ASYNC_EOS_DUE) {
		int error = rts_send_ifscli_msg(2, rtcb, client, 0);
		if (error != 0)
			return error;
		rtcb->rtcb_async_mode &= ~RTS_ASYNC_EOS_DUE;
	}
	return 0;
}

// The trace message of a record after its ifstate message.
void trace_after(routecb_t *rtcb, struct rts_ifstate *ifs, uint8_t op, uint32_t sender)
{
	if (ifs == nullptr || (rtcb->rtcb_async_mode & RTS_ASYNC_TRACE) == 0)
		return;
	struct mbuf *t = nullptr;
	if (rts_ifstrace(op, ifs, &t) != -1 || t == nullptr)
		return;
	int len = m_length(t, nullptr);
	// A trace that does not fit is dropped before the sequence advances, so its loss leaves no
	// gap, unlike a lost notification.
	if (rts_recv_space(rtcb->rtcb_socket) < len) {
		m_freem(t);
		return;
	}
	put32(t, RTS_HDR_RESERVED, 0);
	// The trace takes a number of its own: an ifstate message stamped 41 is followed by its trace
	// as 42.
	put32(t, RTS_HDR_SEQ, ++rtcb->rtcb_seq);
	put32(t, RTS_HDR_SENDER, sender);
	rts_count_reply(rtcb, RTS_STAT_OK, 47, op, (uint32_t)len);
	sbappendrecord(&rtcb->rtcb_socket->so_rcv, t);
	wake(rtcb);
}

} // namespace

// The range check comes first because the argument is wider than the table. Type 5 gives topic 0;
// type 3, which is not listed, gives RTS_TOPIC_NONE.
uint8_t rts_msg2obj(uint32_t type) { return type < RTS_N_TYPES ? msg2obj_table.t[type] : RTS_TOPIC_NONE; }

long rts_recv_space(struct socket *so)
{
	// sbspace goes negative when the buffer is over its limit; callers then see no room.
	long s = sbspace(&so->so_rcv);
	return s > 0 ? s : 0;
}

routecb_t *rts_client_rtcb(struct rts_ifstate_client **owner)
{
	// The owner pointer must be the address of the rtcb_client field inside a routecb_t. With that
	// field at offset 0x40, an owner of 0x1040 gives the socket block at 0x1000.
	return (routecb_t *)((char *)owner - offsetof(routecb_t, rtcb_client));
}

// The requester is whoever current_rtcb names at the time of the call; when it is null, listeners
// see sender 1.
void rts_input(struct mbuf *m, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic, void *obj)
{
	input_plain(m, proto, list, lr, topic, obj, current_rtcb);
}

void rts_input_idl(struct mbuf *chain, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic,
    void *obj)
{
	input_idl(chain, proto, list, lr, topic, obj, current_rtcb);
}

// Topic 53: a copy of every write request, sent as its requester's.
void rts_inputreporter(void *arg, struct mbuf *m, routecb_t *rtcb, int encoded)
{
	struct rts_topic_list *list = (struct rts_topic_list *)arg;
	if (LIST_EMPTY(list))
		return;
	if (encoded) {
		rts_hdr_rec *hdr = rts_idl_hdr(m);
		if (hdr == nullptr)
			return;
		uint32_t seq = hdr->seq, sender = hdr->sender;
		// The flag keeps input_idl from freeing the chain, which still belongs to the caller. The
		// sequence is saved as well because rts_sockappendmsg writes each listener's number into
		// this same header.
		hdr->flags |= RTS_FLAG_INPUT_COPY;
		hdr->sender = rtcb->rtcb_sender_id;
		input_idl(m, 0, list, LOGICAL_ROUTER_ID_UNSPEC, 53, rtcb, rtcb);
		hdr->flags &= (uint8_t)~RTS_FLAG_INPUT_COPY;
		hdr->seq = seq;
		hdr->sender = sender;
		return;
	}
	// The header is edited through a direct pointer below, so it must lie wholly in the first
	// mbuf; otherwise the request is not reported.
	if (m->m_len < (int)RTS_HDRLEN)
		return;
	uint8_t *h = mtod(m, uint8_t *);
	uint32_t seq = le32dec(h + RTS_HDR_SEQ), sender = le32dec(h + RTS_HDR_SENDER);
	uint32_t word0 = le32dec(h);
	h[RTS_HDR_FLAGS] |= RTS_FLAG_INPUT_COPY;
	input_plain(m, 0, list, LOGICAL_ROUTER_ID_UNSPEC, 53, rtcb, rtcb);
	h[RTS_HDR_FLAGS] &= (uint8_t)~RTS_FLAG_INPUT_COPY;
	le32enc(h, word0);
	le32enc(h + RTS_HDR_SEQ, seq);
	le32enc(h + RTS_HDR_SENDER, sender);
}

// On success the socket buffer owns m; on an error it is still the caller's to free. Sequence and
// sender are left as the caller wrote them.
int rts_sockappendmsg_non_idl(struct mbuf *m, routecb_t *rtcb)
{
	if (m->m_nextpkt != nullptr)
		panic("%s: %d We cannot deal with multiple mbuf", "rts_sockappendmsg_non_idl", __LINE__);
	int len = m_length(m, nullptr);
	if (len < (int)RTS_HDRLEN)
		return EINVAL;
	uint8_t type = mtod(m, uint8_t *)[RTS_HDR_TYPE];
	if (len > (int)RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(type))
		panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_sockappendmsg_non_idl", __LINE__);
	if (rts_recv_space(rtcb->rtcb_socket) < len)
		return ENOBUFS;
	put32(m, RTS_HDR_RESERVED, 0);
	struct mbuf *last = m;
	while (last->m_next != nullptr)
		last = last->m_next;
	last->m_flags |= M_EOR;
	rts_count_reply(rtcb, RTS_STAT_OK, type, mtod(m, uint8_t *)[RTS_HDR_OP], (uint32_t)len);
	sbappendrecord(&rtcb->rtcb_socket->so_rcv, m);
	wake(rtcb);
	return 0;
}

// On success the socket buffer owns m; on an error return the caller still does.
int rts_inputifstate(struct mbuf *m, struct rts_ifstate *ifs, routecb_t *rtcb)
{
	if (m == nullptr)
		return EINVAL;
	int len = m_length(m, nullptr);
	if (len < (int)RTS_HDRLEN)
		return EINVAL;
	uint8_t h[RTS_HDRLEN];
	m_copydata(m, 0, RTS_HDRLEN, h);
	put32(m, RTS_HDR_RESERVED, 0);
	if (len > (int)RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(h[RTS_HDR_TYPE]))
		panic("%s: %d mput function cannot deal with non-contiguous mbuf", "rts_inputifstate", __LINE__);
	if (rts_recv_space(rtcb->rtcb_socket) < len)
		return ENOBUFS;
	// Advanced only once the message is known to fit, so an ENOBUFS return leaves no gap and the
	// record can be offered again.
	put32(m, RTS_HDR_SEQ, ++rtcb->rtcb_seq);
	uint8_t flags = h[RTS_HDR_FLAGS];
	uint32_t sender = 0;
	if (ifs != nullptr) {
		const rts_ifstate_ident *id = &ifs->rts_ifs_ident;
		if (rts_ifstate_is_private(id))
			flags |= RTS_FLAG_PRIVATE;
		if (rts_ifstate_is_chassis_local(id))
			flags |= RTS_FLAG_CHASSIS_LOCAL;
		// The process that made the record sees sender 0, others see the record's rtsid. A pid of
		// 0 never counts as a match, even if the socket's pid is 0 too.
		if (!(id->ifs_pid != 0 && id->ifs_pid == (uint32_t)rtcb->rtcb_pid))
			sender = id->ifs_rtsid;
	}
	m_copyback(m, RTS_HDR_FLAGS, 1, &flags);
	put32(m, RTS_HDR_SENDER, sender);
	rts_count_reply(rtcb, RTS_STAT_OK, h[RTS_HDR_TYPE], h[RTS_HDR_OP], (uint32_t)len);
	struct mbuf *last = m;
	while (last->m_next != nullptr)
		last = last->m_next;
	last->m_flags |= M_EOR;
	sbappendrecord(&rtcb->rtcb_socket->so_rcv, m);
	wake(rtcb);
	// Works from the header copy, because m now belongs to the socket buffer and may already have
	// been read and freed.
	trace_after(rtcb, ifs, h[RTS_HDR_OP], sender);
	return 0;
}

// Frees the chain on success and failure alike, whereas rts_inputifstate leaves its message with
// the caller on an error.
int rts_inputifstate_idl(struct mbuf *chain, struct rts_ifstate *ifs, routecb_t *rtcb)
{
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	uint8_t op = hdr != nullptr ? hdr->op : 0;
	// Advanced before the call because rts_sockappendmsg stamps the header from rtcb_seq.
	rtcb->rtcb_seq++;
	int error = rts_sockappendmsg(chain, 1, rtcb);
	if (error != 0) {
		// The record stays pending and is offered again: no loss to show.
		rtcb->rtcb_seq--;
		m_freem(chain);
		return error;
	}
	trace_after(rtcb, ifs, op, hdr != nullptr ? hdr->sender : 0);
	m_freem(chain);
	return 0;
}

int rts_input_checkspace(routecb_t *rtcb, int len)
{
	// An exact fit passes: with 100 bytes free, a length of 100 gives 0 and 101 gives ENOBUFS.
	return rts_recv_space(rtcb->rtcb_socket) < len ? ENOBUFS : 0;
}

struct mbuf *rts_getbuf(int len, struct mbuf *reuse, int wait)
{
	// Only a wait of 2 may sleep, and only after a first try without sleeping has failed.
	int how = wait == 2 ? M_WAITOK : M_NOWAIT;
	struct mbuf *m = len <= MHLEN ? m_gethdr(M_NOWAIT, MT_DATA) : m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr && how == M_WAITOK)
		m = len <= MHLEN ? m_gethdr(M_WAITOK, MT_DATA) : m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	if (m == nullptr)
		return nullptr;
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	static const uint8_t zeros[256] = {};
	// Builds len zero bytes in pieces, growing the chain as needed: 600 becomes 256, 256 and 88.
	// m_append takes its mbufs without sleeping, so this can fail even when wait is 2.
	for (int left = len; left > 0;) {
		int n = left < (int)sizeof(zeros) ? left : (int)sizeof(zeros);
		if (!m_append(m, n, zeros)) {
			m_freem(m);
			return nullptr;
		}
		left -= n;
	}
	// The old buffer is released only on success; after a null return the caller still holds it.
	if (reuse != nullptr)
		m_freem(reuse);
	return m;
}

// The wake-up method of client type 0: a reader of the stream is told that
// records wait.
void rts_ifstate_wakeup(struct rts_ifstate_client **owner)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	struct rts_ifstate_client *client = *owner;
	if (client != nullptr && client->rts_ifcl_ifs != nullptr)
		client->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
	// Delayed wake-ups are queued whether or not a bulk pass is running; the bulk option holds
	// back only the direct one.
	if (rts_delayed_wakeup)
		rts_kern_wakeup_enq(rtcb->rtcb_socket);
	else if ((rtcb->rtcb_opts & RTCB_OPT_BULK) == 0)
		sorwakeup(rtcb->rtcb_socket);
}

int rts_usr_receive(struct socket *so, struct sockaddr **paddr, struct uio *uio, struct mbuf **mp0,
    struct mbuf **controlp, int *flagsp)
{
	for (;;) {
		routecb_t *rtcb = sotortcb(so);
		bool async = async_reader(so, rtcb);
		// Bytes already buffered are read before anything more is pulled from the chain.
		if (async && so->so_rcv.sb_cc == 0) {
			int error = pull_chain(so, rtcb);
			if (error != 0)
				return error;
		}
		bool nonblocking = (so->so_state & SS_NBIO) || (flagsp != nullptr && (*flagsp & MSG_DONTWAIT));
		if (!async || nonblocking || so->so_rcv.sb_cc != 0 || rts_ifstate_client_ready(so))
			return soreceive(so, paddr, uio, mp0, controlp, flagsp);
		// A blocking reader of the stream waits for the chain, not for
		// the buffer: after a wake-up it pulls again.
		SOCKBUF_LOCK(&so->so_rcv);
		int error = 0;
		// Tested again under the lock, since data, a close or an error may have arrived after the
		// unlocked test and its wake-up would be missed by sleeping now.
		if (so->so_rcv.sb_cc == 0 && (so->so_rcv.sb_state & SS_CANTRCVMORE) == 0 && so->so_error == 0)
			error = sbwait(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
		if (error != 0)
			return error;
		// On a closed or failed socket soreceive reports the end or the error; going round again
		// would never sleep and so would spin.
		if ((so->so_rcv.sb_state & SS_CANTRCVMORE) || so->so_error != 0)
			return soreceive(so, paddr, uio, mp0, controlp, flagsp);
	}
}

int rts_usr_poll(struct socket *so, int events, struct ucred *cred, struct thread *td)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rtcb != NULL", __FILE__, __LINE__);
	int ready = 0;
	int rd = events & (POLLIN | POLLRDNORM);
	if (rd != 0 && (so->so_options & SO_IFSTATE_READ)) {
		uint32_t mode = rtcb->rtcb_async_mode;
		// Read events are dropped altogether here, so sopoll does not report them either, even
		// with data in the buffer.
		if (mode & RTS_ASYNC_WAIT_TILL_RESYC)
			events &= ~rd;
		else if ((mode & RTS_ASYNC_EOS_DUE) || rts_ifstate_client_ready(so))
			ready |= rd;
		else if (so->so_rcv.sb_cc == 0 && rtcb->rtcb_client != nullptr && (mode & RTS_ASYNC_WANT_EOS)) {
			// With chain and buffer both drained the end marker falls due, and the socket polls
			// readable so that the next read sends it.
			rtcb->rtcb_async_mode = (mode & ~RTS_ASYNC_WANT_EOS) | RTS_ASYNC_EOS_DUE;
			ready |= rd;
		}
	}
	int pri = events & (POLLPRI | POLLRDBAND);
	if (pri != 0 && (rtcb->rtcb_trace_notify & (RTCB_TRACE_REGISTERED | RTCB_TRACE_PENDING)) ==
		(RTCB_TRACE_REGISTERED | RTCB_TRACE_PENDING)) {
		// Each pending trace notice is reported once; clearing the bit stops the next poll from
		// repeating it.
		rtcb->rtcb_trace_notify &= (uint8_t)~RTCB_TRACE_PENDING;
		ready |= pri;
	}
	// sopoll is asked only about events not yet answered, and is not called when none remain.
	int rest = events & ~ready;
	if (rest == 0)
		return ready;
	return ready | sopoll(so, rest, cred, td);
}
