// Asynchronous opaque queries to the forwarding engines: the daemon's
// request goes out as IPC type 30 to the engines that serve the device's
// FPC; a waiting sender's query holds a slot of the table until every
// engine has answered (or the wait ends), then gets their replies as one
// message. A query is named by its slot and generation, so a late reply
// or callback recognises a slot that has since changed hands.
#include "sys/netpfe/feat/async_opaque.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_ASYNC_OPAQUE_QUERY, "async_opaque_query", "asynchronous opaque queries");

struct async_opaque_query *async_opaque_queries;   // Giant
uint64_t async_opaque_query_gen;

namespace {

uint16_t last_alloced_index;

uint32_t mask_bits()
{
	uint32_t n = pfe_stat_get_max_peer();
	return n < 64 ? 64 : n > PFESTAT_MASK_BITS ? PFESTAT_MASK_BITS : n;
}

struct async_opaque_query *query_alloc()
{
	if (async_opaque_queries == nullptr) {
		async_opaque_queries = static_cast<struct async_opaque_query *>(malloc(
		    sizeof(struct async_opaque_query) * ASYNC_OPAQUE_NQUERIES, M_ASYNC_OPAQUE_QUERY, M_NOWAIT | M_ZERO));
		if (async_opaque_queries == nullptr) {
			log(LOG_ALERT, "%s(): MALLOC failed.\n", "async_opaque_query_alloc");
			return nullptr;
		}
	}
	for (uint32_t n = 0; n < ASYNC_OPAQUE_NQUERIES; n++) {
		uint16_t i = (uint16_t)((last_alloced_index + n) % ASYNC_OPAQUE_NQUERIES);
		struct async_opaque_query *q = &async_opaque_queries[i];
		if (q->in_use)
			continue;
		memset(q, 0, sizeof(*q));
		q->in_use = 1;
		q->gen = ++async_opaque_query_gen;
		q->slot_index = i;
		last_alloced_index = i;
		return q;
	}
	return nullptr;
}

void log_lost(const char *fn, const struct pfestat_req *req, uint16_t index, uint64_t gen)
{
	log(LOG_DEBUG, "%s: Cannot find query corresponding to req=%p, query_index=%d query_gen=%llu\n", fn,
	    (const void *)req, index, (unsigned long long)gen);
}

const struct async_opaque_pfestat_req *aoq(const struct pfestat_req *req)
{
	return reinterpret_cast<const struct async_opaque_pfestat_req *>(req);
}

const struct pfestat_ops query_ops = { nullptr, query_pfestat_complete, query_pfestat_postprocess, nullptr };

// The head's five words between host and network order, in place.
void head_swap(uint8_t *h, bool to_net)
{
	for (int i = 0; i < 5; i++) {
		uint16_t v;
		if (to_net) {
			memcpy(&v, h + 2 * i, 2);
			be16enc(h + 2 * i, v);
		} else {
			v = be16dec(h + 2 * i);
			memcpy(h + 2 * i, &v, 2);
		}
	}
}

} // namespace

struct async_opaque_query *async_opaque_query_lookup(uint16_t index, uint64_t gen)
{
	if (async_opaque_queries == nullptr || index >= ASYNC_OPAQUE_NQUERIES)
		return nullptr;
	struct async_opaque_query *q = &async_opaque_queries[index];
	return q->in_use && q->gen == gen ? q : nullptr;
}

void async_opaque_query_free(struct async_opaque_query *q)
{
	if (q == nullptr)
		return;
	rts_async_opaque_replies_free(&q->replies);
	free(q->req_msg, M_ASYNC_OPAQUE_QUERY);
	memset(q, 0, sizeof(*q));
}

int send_pfe_async_opaque_pfe_query_msg(const uint8_t *msg, uint32_t len, uint8_t subtype, struct ifd_t *ifd,
    struct pfestat_req *req)
{
	const char *fn = "send_pfe_async_opaque_pfe_query_msg";
	log(LOG_DEBUG, "%s: %s #%d\n", fn, ifd->ifd_name, ifd->ifd_index);
	struct async_opaque_msg h;
	memcpy(&h, msg, sizeof(h));
	if (h.op != RTM_ADD && h.op != RTM_GET)
		return EINVAL;
	// The head and its data must lie in the daemon's message.
	if (h.data_len < ASYNC_OPAQUE_REPLY_HDRLEN || (uint64_t)h.hdrlen + h.data_len > len)
		return EINVAL;
	struct async_opaque_head head;
	memcpy(&head, msg + h.hdrlen, sizeof(head));
	if (head.data_len > h.data_len - ASYNC_OPAQUE_REPLY_HDRLEN)
		return EINVAL;
	uint32_t body = (uint32_t)head.data_len + ASYNC_OPAQUE_REPLY_HDRLEN;
	uint8_t fpc = ifd->ifd_media.ifm_fpc_slot;
	struct pfestat_mask mask;
	pfestat_mask_init(&mask, mask_bits());
	int error = peer_get_slot_sync_send_ifs_mask(ASYNC_OPAQUE_IPC_TYPE, subtype, fpc, 1u << PFE_PEER_CLASS_PFE, &mask,
	    static_cast<struct rts_ifstate *>(ifd->ifd_ifstate));
	uint8_t *b = nullptr;
	if (error == 0) {
		b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(ASYNC_OPAQUE_IPC_TYPE, subtype, body, fpc, &mask));
		if (b == nullptr)
			error = ENOMEM;
	}
	if (error != 0) {
		log(LOG_ERR, "%s: PEER_BUILD_IPC_SLOT_SYNC failed %s:%d error %d, msglen %d\n", fn, ifd->ifd_name,
		    ifd->ifd_index, error, (int)body);
		return error;
	}
	memcpy(b, msg + h.hdrlen, body);
	head_swap(b, true);
	error = peer_send_multi(&mask, b);
	if (error == 0)
		error = peer_flush_multi(&mask);
	if (error == 0 && req != nullptr)
		error = pfestat_req_expect(req, ASYNC_OPAQUE_IPC_TYPE, subtype, 0, mask);
	else if (error != 0)
		log(LOG_ERR, "%s: error(%d) occured, while sending the msg to pfe\n", fn, error);
	return error;
}

int async_opaque_query_proc(uint8_t type, uint8_t subtype, struct ifd_t *ifd, uint8_t *msg, uint32_t len,
    struct mbuf **out)
{
	const char *fn = "async_opaque_query_proc";
	if (type != RTS_TYPE_ASYNC_OPAQUE || len < ASYNC_OPAQUE_HDRLEN)
		return EINVAL;
	struct async_opaque_msg h;
	memcpy(&h, msg, sizeof(h));
	if ((h.flags & ASYNC_OPAQUE_MSG_ACK_REQD) == 0)
		return send_pfe_async_opaque_pfe_query_msg(msg, len, subtype, ifd, nullptr);
	// The head the engines and the reply carry must lie in the message.
	if (h.data_len < ASYNC_OPAQUE_REPLY_HDRLEN || (uint64_t)h.hdrlen + h.data_len > len)
		return EINVAL;
	struct async_opaque_query *q = query_alloc();
	if (q == nullptr) {
		log(LOG_ERR, "%s: async_opaque query allocation failed\n", fn);
		return ENOBUFS;
	}
	uint8_t op = h.op;
	uint32_t seq = h.seq;
	routecb_t *cb = current_rtcb;
	const struct pfestat_info *cur = cb != nullptr ? static_cast<const struct pfestat_info *>(cb->rtcb_pfestati) : nullptr;
	struct pfestat_info own = { 0, 0, RTS_TYPE_ASYNC_OPAQUE, subtype };
	auto *req = reinterpret_cast<struct async_opaque_pfestat_req *>(
	    pfestat_req_create(sizeof(struct async_opaque_pfestat_req), cur != nullptr ? cur : &own, &query_ops));
	if (req == nullptr) {
		async_opaque_query_free(q);
		log(LOG_ERR, "%s: pfestat query allocation failed\n", fn);
		return ENOMEM;
	}
	req->query_index = q->slot_index;
	req->query_gen = q->gen;
	q->req = &req->common;
	uint16_t index = q->slot_index;
	uint64_t gen = q->gen;

	auto *head = reinterpret_cast<struct async_opaque_head *>(msg + h.hdrlen);
	uint16_t s16 = (uint16_t)seq, id = req->common.id;
	memcpy(&head->seq, &s16, 2);
	memcpy(&head->req_id, &id, 2);
	uint8_t echo = head->echo_byte;
	if (int e = send_pfe_async_opaque_pfe_query_msg(msg, len, subtype, ifd, &req->common)) {
		async_opaque_query_free(q);
		pfestat_req_destroy(&req->common);
		return e;
	}
	bool held = (req->common.cflags & PFESTAT_CF_ASYNC) == 0;
	if (held)
		pfestat_req_ref(&req->common);
	int r = pfestat_req_wait(&req->common);
	if (r == EAGAIN) {
		async_opaque_query_free(async_opaque_query_lookup(index, gen));
		if (held)
			pfestat_req_unref(&req->common);
		return EAGAIN;
	}
	q = async_opaque_query_lookup(index, gen);
	if (q == nullptr) {
		log_lost("query_pfestat_req_wait", &req->common, index, gen);
		if (held)
			pfestat_req_unref(&req->common);
		return ENOENT;
	}
	q->req = nullptr;
	if (held)
		pfestat_req_unref(&req->common);
	if (r != 0) {
		if (r != ENOENT)
			log(LOG_DEBUG, "%s: timed out, error %d\n", fn, r);
		async_opaque_query_free(q);
		return r;
	}
	uint32_t want = q->replies.total + ASYNC_OPAQUE_HDRLEN + ASYNC_OPAQUE_REPLY_HDRLEN;
	struct mbuf *m = rts_getbuf((int)want, nullptr, 1);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(want, M_TEMP, M_NOWAIT) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		log(LOG_ERR, "%s: couldn't allocate memory for reply\n", fn);
		async_opaque_query_free(q);
		return ENOBUFS;
	}
	uint32_t got = rts_async_opaque_reply_list_mput(b, op, seq, subtype, &q->replies);
	if (got != want)
		panic("%s(): length mismatch, expected %u, received %u", fn, want, got);
	auto *rh = reinterpret_cast<struct async_opaque_head *>(b + ASYNC_OPAQUE_HDRLEN);
	uint16_t total16 = (uint16_t)q->replies.total;
	memcpy(&rh->data_len, &total16, 2);
	rh->echo_byte = echo;
	m_copyback(m, 0, (int)want, b);
	free(b, M_TEMP);
	*out = m;
	async_opaque_query_free(q);
	return -1;
}

int async_opaque_pfe_msg_reply_handler(const uint8_t *msg, int peer_index)
{
	const char *fn = "async_opaque_pfe_msg_reply_handler";
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->length < ASYNC_OPAQUE_REPLY_HDRLEN)
		return ENOMEM;
	uint8_t head[ASYNC_OPAQUE_REPLY_HDRLEN];
	memcpy(head, pfe_msg_body(msg), sizeof(head));
	uint16_t id = be16dec(head + 2);
	struct pfestat_req *req = pfestat_req_lookup(id);
	if (req == nullptr) {
		log(LOG_DEBUG, "%s: Could not get req for id=%d idx=%d\n", fn, id, peer_index);
		return 0;
	}
	head_swap(head, false);
	struct async_opaque_head ah;
	memcpy(&ah, head, sizeof(ah));
	log(LOG_DEBUG, "%s: reply for req id=%d idx=%d\n", fn, id, peer_index);
	// Only the data the body holds is kept.
	uint32_t n = ah.data_len;
	if (n > (uint32_t)h->length - ASYNC_OPAQUE_REPLY_HDRLEN)
		n = (uint32_t)h->length - ASYNC_OPAQUE_REPLY_HDRLEN;
	if ((req->cflags & PFESTAT_CF_RELAY) == 0) {
		if (req->type != RTS_TYPE_ASYNC_OPAQUE) {
			log(LOG_DEBUG, "%s: Could not get req for id=%d idx=%d\n", fn, id, peer_index);
			return 0;
		}
		struct async_opaque_query *q = async_opaque_query_lookup(aoq(req)->query_index, aoq(req)->query_gen);
		if (q == nullptr) {
			log_lost(fn, req, aoq(req)->query_index, aoq(req)->query_gen);
			return ENOENT;
		}
		uint8_t *copy = static_cast<uint8_t *>(malloc(ASYNC_OPAQUE_REPLY_HDRLEN + n, M_TEMP, M_NOWAIT));
		if (copy != nullptr) {
			memcpy(copy, head, ASYNC_OPAQUE_REPLY_HDRLEN);
			memcpy(copy + ASYNC_OPAQUE_REPLY_HDRLEN, pfe_msg_body(msg) + ASYNC_OPAQUE_REPLY_HDRLEN, n);
			rts_async_opaque_pfe_msg_reply(&q->replies, copy, n);
			free(copy, M_TEMP);
		} else {
			log(LOG_ERR, "%s: couldn't allocate memory for reply\n", "rts_async_opaque_pfe_msg_reply");
		}
	}
	pfestat_req_receive(req, 0, msg, peer_index);
	return 0;
}

void query_pfestat_complete(struct pfestat_req *req, void *)
{
	if (req->type != RTS_TYPE_ASYNC_OPAQUE)
		return;
	if (async_opaque_query_lookup(aoq(req)->query_index, aoq(req)->query_gen) == nullptr) {
		log_lost("query_pfestat_complete", req, aoq(req)->query_index, aoq(req)->query_gen);
		return;
	}
	log(LOG_DEBUG, "%s: Completed req id=%d relay id=%d cflags = %d\n", "query_pfestat_complete", req->id,
	    req->relay_id, req->cflags);
}

void query_pfestat_postprocess(struct pfestat_req *req, void *)
{
	if (req->cflags & PFESTAT_CF_RELAY)
		return;
	if (async_opaque_query_lookup(aoq(req)->query_index, aoq(req)->query_gen) == nullptr) {
		log_lost("query_pfestat_postprocess", req, aoq(req)->query_index, aoq(req)->query_gen);
		return;
	}
	log(LOG_DEBUG, "%s: Post process req id=%d relay id=%d cflags = %d\n", "query_pfestat_postprocess", req->id,
	    req->relay_id, req->cflags);
}

namespace {

void async_opaque_card_report(int op, uint16_t subtype, const uint8_t *body, uint32_t len)
{
	rts_async_opaque_report(op, (uint8_t)subtype, body, len);
}

void async_opaque_pfe_init(void *)
{
	async_opaque_query_hook = async_opaque_query_proc;
	pic_report_hooks.async_opaque_report = async_opaque_card_report;
	pic_report_hooks.async_opaque_reply = async_opaque_pfe_msg_reply_handler;
}

} // namespace

SYSINIT(async_opaque_pfe, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, async_opaque_pfe_init, nullptr);
