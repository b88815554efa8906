// Class-of-service questions only the engines can answer, and their
// replies (type 15). The capability query: every statistics-capable engine
// is asked, the smallest value any reports goes back to the asking socket
// once the last has answered. The VOQ, fabric-queue, RED drop-profile and
// scheduler-policy queries run inside statistics requests whose id goes
// out and comes back. Replies are checked against the bytes the engine
// sent before anything is read.
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"

#include "sys/netcos/cos.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netcos/cos_wire.h"

#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// Indexed by the message subtype, so an entry's place is its meaning: 11 is "FABRIC STATS GET". A
// name inserted in the middle would shift the ones after it; the unnamed subtypes 0 and 10 hold
// "Undefined" to keep the places.
const char *const subtype_names[] = { "Undefined", "GET CAPABILITIES", "CLEAR CONFIG", "CLASS TABLE", "CLASS TO IFL",
	"SCHED POLICY", "RED DROP", "REWRITE TABLE", "REWRITE ASSIGN", "FIXED CLASS", "Undefined", "FABRIC STATS GET",
	"POLICER TO IFL", "SHAPER TO IFL" };

// Takes a subtype straight from a message, so the bound is checked before the table is read. Of
// the fourteen entries 13 gives "SHAPER TO IFL", while 14 and up fall back to entry 0.
const char *subtype_name(uint16_t st)
{
	return st < sizeof(subtype_names) / sizeof(subtype_names[0]) ? subtype_names[st] : subtype_names[0];
}

// One capability query at a time (Giant). The asking socket is held by
// its control block's close list, so a socket closed before the answer
// only ends the wait: nothing is sent to freed memory.
struct cos_msg_info_status_t {
	// Null when no socket waits, which also means that `link` is on no list. The two change
	// together in info_tie, info_untie and info_socket_closed.
	routecb_t *rtcb;
	struct rtcb_close_cb link;
	uint32_t value;
	// The engines still to answer. A slot's bit is cleared by its first reply, and an empty mask
	// means that no reply is awaited.
	struct pfestat_mask mask;
	uint32_t minimum;
} cos_msg_info_status;

// Ends the tie to the asking socket. The early return matters: removing `link` when it is on no
// list would write through stale list pointers. The mask is left alone, as both callers deal with
// it themselves.
void info_untie(void)
{
	if (cos_msg_info_status.rtcb == nullptr)
		return;
	LIST_REMOVE(&cos_msg_info_status.link, cc_link);
	cos_msg_info_status.rtcb = nullptr;
}

// Runs when the asking socket goes away with the query still open. It does not unlink the entry,
// and it starts the mask afresh at its old size, so late replies fail the mask test in
// capability_reply and are dropped.
void info_socket_closed(struct rtcb_close_cb *)
{
	// Called while the block's close list is walked: the entry goes with it.
	cos_msg_info_status.rtcb = nullptr;
	pfestat_mask_init(&cos_msg_info_status.mask, cos_msg_info_status.mask.nbits);
}

// There is one embedded list entry for all queries, so it must leave the former socket's list
// before it joins the new one; inserting it twice would corrupt both lists.
void info_tie(routecb_t *rtcb)
{
	info_untie();
	cos_msg_info_status.rtcb = rtcb;
	cos_msg_info_status.link.cc_fn = info_socket_closed;
	LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &cos_msg_info_status.link, cc_link);
}

// The size for an engine set, held between 64 and PFESTAT_MASK_BITS: ten peers still give 64 bits,
// and a peer count above the upper limit gives that limit.
uint32_t stats_mask_bits(void)
{
	uint32_t n = pfe_stat_get_max_peer();
	return n < 64 ? 64 : n > PFESTAT_MASK_BITS ? PFESTAT_MASK_BITS : n;
}

// Folds one engine's value into the running minimum and answers the socket when the last awaited
// engine has reported. With the start at 0xffff, reports of 5, 2 and 7 leave 5, then 2, then 2,
// and 2 is sent.
int capability_reply(const uint8_t *body, uint32_t len, int slot)
{
	if (len < COS_CAP_REPLY_LEN) {
		log(LOG_ERR, "rt_pfe_cos_msg_handler: %s of %u bytes has no value\n", subtype_name(COS_IPC_GET_CAPABILITIES),
		    len);
		return EMSGSIZE;
	}
	// A reply no query waits for (none outstanding, or this engine has
	// answered already) changes nothing.
	if (slot < 0 || !pfestat_mask_test(&cos_msg_info_status.mask, (uint32_t)slot))
		return 0;
	const uint32_t v = be32dec(body);
	if (v < cos_msg_info_status.minimum)
		cos_msg_info_status.minimum = v;
	// Cleared only after the value is taken. A second reply from the same slot then stops at the
	// test above and cannot end the wait early.
	pfestat_mask_clear(&cos_msg_info_status.mask, (uint32_t)slot);
	if (!pfestat_mask_empty(&cos_msg_info_status.mask))
		return 0;
	// Copied out first because info_untie sets the shared pointer to null. The query is closed
	// before the answer goes out.
	routecb_t *rtcb = cos_msg_info_status.rtcb;
	info_untie();
	if (rtcb != nullptr)
		rts_cosinfom_reply(rtcb->rtcb_socket, cos_msg_info_status.value, cos_msg_info_status.minimum);
	return 0;
}


// Requests of the statistics queries: the common part, then their own.
struct cos_voq_req {
	// The common part must stay the first member: the code casts between a pfestat_req pointer and
	// the enclosing type, which works only while both start at the same address. The same holds
	// for the two request types below.
	struct pfestat_req r;
	uint8_t src_fpc;
	uint32_t dst_port;
};
struct cos_fq_req {
	struct pfestat_req r;
	uint32_t v[4];                       // the caller's, for the routing-socket side
};
struct cos_kept_req {
	struct pfestat_req r;
	// Owned by the request and allocated from M_COS. keep_reply replaces it and kept_req_destroy
	// frees it; kept_len is its size in bytes and is 0 while there is none.
	uint8_t *kept;                       // the reply kept, host order; null: none
	uint32_t kept_len;
};

const struct pfestat_ops cos_voqstats_ops = { nullptr, nullptr, nullptr, nullptr };

// Stamps the time of the fabric-queue cache. A relayed request is left out because fq_reply does
// not write its counters to the cache, so the stamp would claim an update that did not happen.
void cos_fqstats_post_process(struct pfestat_req *req, void *)
{
	if (!(req->cflags & PFESTAT_CF_RELAY))
		fqstats_last_update = cos_uptime_tenths();
}
const struct pfestat_ops cos_fqstats_ops = { nullptr, cos_fqstats_post_process, nullptr, nullptr };
const struct pfestat_ops cos_kept_ops = { nullptr, nullptr, nullptr, nullptr };

// The statistics information of the routing-socket request being served,
// or null (no request: nothing to answer).
const struct pfestat_info *current_pfestati(void)
{
	// Valid only while a routing-socket request is being served, since it reads the current
	// control block. The creators below must therefore be called from within that request, not
	// later from a reply.
	routecb_t *cb = current_rtcb;
	return cb != nullptr ? static_cast<const struct pfestat_info *>(cb->rtcb_pfestati) : nullptr;
}

// Cuts the first word of the set to its low 32 bits, the width of the send_mask field in the RED
// drop and policy queries.
uint32_t first_word(const struct pfestat_mask *m) { return (uint32_t)m->w[0]; }

// Steps every statistics query shares: the engines of the set (those that
// hold `record` when given), room to send, one message for all. The body
// comes back zeroed for the caller to fill.
uint8_t *query_build(uint16_t subtype, uint32_t len, struct rts_ifstate *record, struct pfestat_mask *set, int *error)
{
	// From here on a null return means that *error is set, and a returned body means that `set`
	// names the engines it was built for. The caller hands both to query_send unchanged.
	pfestat_mask_init(set, stats_mask_bits());
	// With a null record the engines are chosen by message type and subtype alone; the policy
	// query passes the device's ifstate to narrow the set.
	if ((*error = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, subtype, 255, 0, set, record)) != 0)
		return nullptr;
	// Room is checked before the message is built, so a full peer costs no allocation. EAGAIN is
	// turned into ENOMEM, the same error the caller gets when the build itself fails.
	if ((*error = peer_stats_writeable(set)) != 0) {
		if (*error == EAGAIN)
			*error = ENOMEM;
		return nullptr;
	}
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(COS_IPC_TYPE, subtype, len, 255, set));
	if (b == nullptr) {
		*error = ENOMEM;
		return nullptr;
	}
	// Fields the caller does not fill go out as zero rather than as old memory. The fabric-queue
	// query relies on this, as it sets only its request id.
	memset(b, 0, len);
	return b;
}

// Sends the built message to the set and then registers the replies to wait for. `uniq` has to
// agree with the number the reply handler gives pfestat_req_receive: 1 for VOQ and fabric-queue
// queries, 0 for RED drop and policy ones.
int query_send(struct pfestat_req *req, uint16_t subtype, uint32_t uniq, struct pfestat_mask *set, uint8_t *b)
{
	int error = peer_send_multi(set, b);
	if (error == 0)
		error = peer_flush_multi(set);
	// A failed send or flush returns before the wait is registered, so the request does not expect
	// answers on account of this call.
	if (error != 0)
		return error;
	return pfestat_req_expect(req, COS_IPC_TYPE, subtype, uniq, *set);
}

// Makes the request for a query whose reply is kept whole. It returns null both without a request
// being served and without memory; the log line, which carries the caller's name in `who`, tells
// the two apart.
struct cos_kept_req *kept_req_create(const char *who)
{
	const struct pfestat_info *info = current_pfestati();
	if (info == nullptr) {
		log(LOG_ERR, "%s: pfestati NULL\n", who);
		return nullptr;
	}
	auto *r = reinterpret_cast<struct cos_kept_req *>(pfestat_req_create(sizeof(struct cos_kept_req), info, &cos_kept_ops));
	if (r == nullptr) {
		log(LOG_INFO, "%s: no memory\n", who);
		return nullptr;
	}
	// Both fields must be set before a reply can arrive: red_reply reads `kept` to decide whether
	// to replace it, and kept_req_destroy frees it.
	r->kept = nullptr;
	r->kept_len = 0;
	return r;
}

// Accepts null. The kept reply goes first because its pointer lives inside the request, which
// pfestat_req_destroy gives up.
void kept_req_destroy(struct pfestat_req *req)
{
	if (req == nullptr)
		return;
	auto *r = reinterpret_cast<struct cos_kept_req *>(req);
	free(r->kept, M_COS);
	r->kept = nullptr;
	pfestat_req_destroy(req);
}

// Keeps a copy of `len` bytes in place of the reply kept so far; on no
// memory the earlier one stays.
void keep_reply(struct cos_kept_req *r, const uint8_t *img, uint32_t len, const char *who, const char *text,
    uint32_t what, uint32_t n)
{
	// The new copy is made before the old one is freed, which is what lets the earlier reply
	// survive a failed allocation.
	auto *copy = static_cast<uint8_t *>(malloc(len, M_COS, M_NOWAIT));
	if (copy == nullptr) {
		// `text` is the caller's format and must take a string and two integers, in the order who,
		// what, n.
		log(LOG_DEBUG, text, who, what, n);
		return;
	}
	memcpy(copy, img, len);
	free(r->kept, M_COS);
	r->kept = copy;
	r->kept_len = len;
}

// Finds the request a reply names by its id. Null comes with a nonzero *error, which the handlers
// return as their own result.
struct pfestat_req *reply_request(uint16_t id, int *error)
{
	struct pfestat_req *req = nullptr;
	*error = pfestat_req_get(id, &req);
	return *error == 0 ? req : nullptr;
}

// The request of a reply that keeps its answer: only one made for that
// question has room for it (an id of another kind of request is refused).
struct cos_kept_req *kept_request(uint16_t id, uint16_t rts_type, int *error)
{
	// The type test has to come before the cast. A VOQ request, say, has no `kept` field, and
	// treating it as a cos_kept_req would read and write past what was allocated for it.
	struct pfestat_req *req = reply_request(id, error);
	if (req != nullptr && req->type != rts_type) {
		*error = EINVAL;
		return nullptr;
	}
	// A failed lookup arrives here too: null stays null through the cast, and *error already holds
	// the reason.
	return reinterpret_cast<struct cos_kept_req *>(req);
}

int voq_reply(uint8_t *msg, const uint8_t *body, uint32_t len, int slot)
{
	// Must precede any use of the header, and also keeps the subtraction for `room` below from
	// wrapping around zero.
	if (len < sizeof(struct cos_voq_reply)) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: VOQ reply of %u bytes\n", len);
		return EMSGSIZE;
	}
	auto *h = reinterpret_cast<struct cos_voq_reply *>(const_cast<uint8_t *>(body));
	// This call is handed the id field inside the received message, which is why the body is made
	// writable. The id is decoded only afterwards; keep that order. The other reply handlers
	// follow the same pattern.
	pfestat_msg_relay(h->req_id, h->relay_peer, slot, msg);
	const uint16_t id = be16dec(h->req_id);
	const uint32_t dst = be32dec(h->dst_port);
	// The entries the message really holds, whatever its count says.
	uint32_t n = h->nentries;
	// Whole entries only, as the division drops a partial one at the end. With space for 3 entries
	// and a count of 10, n becomes 3; with a count of 2 it stays 2.
	const uint32_t room = (len - (uint32_t)sizeof(*h)) / (uint32_t)sizeof(struct cos_voq_entry);
	if (n > room)
		n = room;
	int error;
	struct pfestat_req *req = reply_request(id, &error);
	if (req == nullptr) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: Invalid req id in message id = %d src[%u] dstport[%d]\n", id, h->src_fpc,
		    (int)dst);
		return error;
	}
	// The counters of a relayed request are not entered in this side's cache; the message itself
	// is still passed on to pfestat_req_receive below.
	if (!(req->cflags & PFESTAT_CF_RELAY)) {
		error = cos_insert_pfe_entry_src_fpc_stats(h->src_fpc, dst, reinterpret_cast<const uint8_t *>(h->groups),
		    body + sizeof(*h), n);
		if (error != 0) {
			log(LOG_INFO, "rt_pfe_cos_msg_handler: PFE entry could not be added to tableid = %d src[%u] dstport[%d]\n",
			    id, h->src_fpc, (int)dst);
			return error;
		}
	}
	pfestat_req_receive(req, 1, msg, slot);
	return 0;
}

// Overwrites the cell with the engine's big-endian 64-bit counters; nothing is added up, so the
// cell holds the latest report.
void copy_counters(struct cos_fqstats_cell *c, const uint8_t (*src)[8])
{
	for (uint32_t i = 0; i < COS_FQ_COUNTERS; i++)
		c->counters[i] = be64dec(src[i]);
}

int fq_reply(uint8_t *msg, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct cos_fq_reply)) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: fabric-queue reply of %u bytes\n", len);
		return EMSGSIZE;
	}
	auto *h = reinterpret_cast<struct cos_fq_reply *>(const_cast<uint8_t *>(body));
	pfestat_msg_relay(h->req_id, h->relay_peer, slot, msg);
	const uint32_t dst = be32dec(h->dst_fpc), src = be32dec(h->src_fpc);
	// A limit of zero or less becomes 0, which makes the test below refuse every slot number. Cast
	// directly, a negative limit would turn into a huge one and let them all through.
	const uint32_t fpcs = qzv_router_max_fpc_slots > 0 ? (uint32_t)qzv_router_max_fpc_slots : 0;
	const uint32_t pfes = qzv_router_max_pfe_per_fpc > 0 ? (uint32_t)qzv_router_max_pfe_per_fpc : 0;
	// These numbers select a cell in the statistics table, so they are checked before the lookup.
	// With 8 slots, 7 passes and 8 is refused. Both engine numbers are checked even if only one
	// block follows.
	if (dst >= fpcs || src >= fpcs || h->pfe[0] >= pfes || h->pfe[1] >= pfes) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: Invalid FPC/PFE number in message src[%u] dst[%u] pfe1[%u] pfe2[%u]\n", src,
		    dst, h->pfe[0], h->pfe[1]);
		return 0;
	}
	const uint16_t id = be16dec(h->req_id);
	int error;
	struct pfestat_req *req = reply_request(id, &error);
	if (req == nullptr) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: Invalid req id in message id = %d src[%u] dst[%u]\n", id, src, dst);
		return error;
	}
	// Each block of counters belongs to one engine of the destination slot: the first to pfe[0],
	// the second to pfe[1].
	if (!(req->cflags & PFESTAT_CF_RELAY)) {
		struct cos_fqstats_cell *c = rts_cos_get_fqstats(dst, src, h->pfe[0]);
		if (c == nullptr)
			log(LOG_ALERT, "RT_COS: COS IPC op %u (%s) failed to allocate rts_cos_fqstats_table \n",
			    COS_IPC_FABRIC_STATS, subtype_name(COS_IPC_FABRIC_STATS));
		else
			copy_counters(c, h->counters[0]);
		// The second block is used only if the message announces exactly two. `c` is reused here,
		// so the first block must have been copied by now.
		if (be16dec(h->nblocks) == 2 && (c = rts_cos_get_fqstats(dst, src, h->pfe[1])) != nullptr)
			copy_counters(c, h->counters[1]);
	}
	// One query brings many replies, and only the closing one carries the number 1 that
	// cos_msg_fqstats_get waits for: the highest destination slot with nothing more to follow.
	// With 8 slots, destination 7 with `more` at 0 gives 1, while destination 3 gives 0.
	pfestat_req_receive(req, dst == fpcs - 1 && h->more == 0 ? 1 : 0, msg, slot);
	return 0;
}

// The policy record's fields by width, for the conversion to host order.
void policy_to_host(uint8_t *p)
{
	// Byte offsets within the record, grouped by field width. They must follow the layout of the
	// policy reply: an offset in the wrong list would swap bytes across two fields.
	static const uint8_t w32[] = { 0, 8, 12, 16, 20, 24, 28, 32, 36, 40, 48, 72 };
	static const uint8_t w16[] = { 44, 46, 52, 54 };
	static const uint8_t w64[] = { 56, 64, 80, 88, 96, 104, 112 };
	// Converts in place: the value is read in full before it is written back, so the bytes 00 00
	// 01 02 become 02 01 00 00. Running it twice over the same record would undo it.
	for (uint8_t o : w32)
		le32enc(p + o, be32dec(p + o));
	for (uint8_t o : w16)
		le16enc(p + o, be16dec(p + o));
	for (uint8_t o : w64)
		le64enc(p + o, be64dec(p + o));
}

// Converts one queue entry: a 64-bit field at 0, 32-bit fields from 8 to 20, and 16-bit fields
// from 24 to 32 and from 40 to 54. Bytes 34 to 39 are left as they came.
void policy_queue_to_host(uint8_t *q)
{
	le64enc(q, be64dec(q));
	for (uint32_t o = 8; o <= 20; o += 4)
		le32enc(q + o, be32dec(q + o));
	for (uint32_t o = 24; o <= 32; o += 2)
		le16enc(q + o, be16dec(q + o));
	for (uint32_t o = 40; o <= 54; o += 2)
		le16enc(q + o, be16dec(q + o));
}

int policy_reply(uint8_t *msg, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct cos_policy_query)) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: policy reply of %u bytes\n", len);
		return EMSGSIZE;
	}
	auto *h = reinterpret_cast<struct cos_policy_query *>(const_cast<uint8_t *>(body));
	pfestat_msg_relay(h->req_id, h->relay_peer, slot, msg);
	const uint16_t id = be16dec(h->req_id);
	const uint32_t ifd = be32dec(h->ifd_index), mask = be32dec(h->send_mask);
	uint32_t nq = be32dec(h->nqueues);
	int error;
	struct cos_kept_req *kr = kept_request(id, RTS_TYPE_COS_POLICY, &error);
	if (kr == nullptr) {
		log(LOG_ERR, "%s: invalid req, req_id %d, send_mask 0x%x, ifd %d, err %d\n", "cos_msg_policy_handler", id, mask,
		    (int)ifd, error);
		return error;
	}
	struct pfestat_req *req = &kr->r;
	// Dividing the space left avoids multiplying an unchecked 32-bit count, which could wrap to a
	// small size. Unlike the VOQ reply, a count too large is not trimmed but dropped to 0: with
	// space for 4 queues, an announced 5 keeps none.
	if (nq > (len - (uint32_t)sizeof(*h)) / COS_POLICY_QUEUE_LEN) {
		// Counted, so the request does not wait on it; never copied past.
		log(LOG_INFO, "%s: ifd %d announces %u queues past its %u bytes\n", "cos_msg_policy_save_to_stream", (int)ifd,
		    nq, len);
		nq = 0;
	}
	// A reply without queues does not displace one kept earlier; a later reply with queues does.
	if (!(req->cflags & PFESTAT_CF_RELAY) && nq != 0) {
		const uint32_t n = (uint32_t)sizeof(*h) + COS_POLICY_QUEUE_LEN * nq;
		// The conversion works on a scratch copy because the message must still be in the engine's
		// byte order when pfestat_req_receive gets it below. keep_reply makes its own copy, so the
		// scratch one is freed here in either case.
		auto *img = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT));
		if (img == nullptr) {
			log(LOG_DEBUG, "%s: no mem for ifd %d, num_queues %d\n", "cos_msg_policy_save_to_stream", (int)ifd, (int)nq);
		} else {
			memcpy(img, body, n);
			policy_to_host(img);
			for (uint32_t i = 0; i < nq; i++)
				policy_queue_to_host(img + sizeof(*h) + COS_POLICY_QUEUE_LEN * i);
			keep_reply(kr, img, n, "cos_msg_policy_save_to_stream",
			    "%s: no mem for ifd %d, num_queues %d\n", ifd, nq);
			free(img, M_TEMP);
		}
	}
	log(LOG_DEBUG, "%s: ifd %d, num_queues %d, req_id %d, send_mask %x\n", "cos_msg_policy_handler", (int)ifd, (int)nq,
	    id, mask);
	// Reached even when nothing was kept, whether for a bad count, a relayed request or lack of
	// memory, so that this engine's answer is counted.
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}

int red_reply(uint8_t *msg, const uint8_t *body, uint32_t len, int slot)
{
	if (len < sizeof(struct cos_red_query)) {
		log(LOG_INFO, "rt_pfe_cos_msg_handler: RED drop reply of %u bytes\n", len);
		return EMSGSIZE;
	}
	auto *h = reinterpret_cast<struct cos_red_query *>(const_cast<uint8_t *>(body));
	pfestat_msg_relay(h->req_id, h->relay_peer, slot, msg);
	const uint16_t id = be16dec(h->req_id), profile = be16dec(h->profile);
	const uint32_t mask = be32dec(h->send_mask);
	uint32_t n = be16dec(h->nentries);
	int error;
	struct cos_kept_req *r = kept_request(id, RTS_TYPE_COS_RED, &error);
	if (r == nullptr) {
		log(LOG_ERR, "%s: invalid req, req_id %d, send_mask 0x%x, profile %d, err %d\n", "cos_msg_red_drop_handler", id,
		    mask, profile, error);
		return error;
	}
	struct pfestat_req *req = &r->r;
	// The same rule as for policy queues: a count that does not fit the received bytes is dropped
	// to 0, and the reply is counted but not kept.
	if (n > (len - (uint32_t)sizeof(*h)) / COS_RED_ENTRY_LEN) {
		log(LOG_INFO, "%s: profile %d announces %u entries past its %u bytes\n", "cos_msg_red_drop_save_to_stream",
		    profile, n, len);
		n = 0;
	}
	// The kept image starts with its profile number, already converted, hence the little-endian
	// read against the big-endian one. If 5 is kept, a reply for 3 replaces it, and replies for 5
	// or 9 do not. The null test must come first, as there may be no image to read.
	const bool lower = r->kept == nullptr || be16dec(h->profile) < le16dec(r->kept);
	if (!(req->cflags & PFESTAT_CF_RELAY) && n != 0 && lower) {
		const uint32_t size = (uint32_t)sizeof(*h) + COS_RED_ENTRY_LEN * n;
		// Only the header is converted, in a local copy, so the received message keeps its byte
		// order for pfestat_req_receive.
		uint8_t hdr[sizeof(*h)];
		memcpy(hdr, body, sizeof(hdr));
		static const uint8_t w16[] = { 0, 2, 4, 6, 12, 14 };
		for (uint8_t o : w16)
			le16enc(hdr + o, be16dec(hdr + o));
		le32enc(hdr + 8, be32dec(hdr + 8));
		auto *img = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT));
		if (img == nullptr) {
			log(LOG_DEBUG, "%s: no mem for profile %d, num_entries %d\n", "cos_msg_red_drop_save_to_stream", profile,
			    (int)n);
		} else {
			memcpy(img, hdr, sizeof(hdr));
			memcpy(img + sizeof(hdr), body + sizeof(hdr), COS_RED_ENTRY_LEN * n);   // kept as received
			keep_reply(r, img, size, "cos_msg_red_drop_save_to_stream", "%s: no mem for profile %d, num_entries %d\n",
			    profile, n);
			free(img, M_TEMP);
		}
	}
	log(LOG_DEBUG, "%s: profile %d, num_entries %d, req_id %d, send_mask %x\n", "cos_msg_red_drop_handler", profile,
	    (int)n, id, mask);
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}
} // namespace

// Starts a capability query; the return value tells only whether it went out. The answer itself
// comes later through capability_reply, except when there is no engine to ask.
int cos_msg_get_capabilities(routecb_t *rtcb, uint32_t value)
{
	struct pfestat_mask set;
	pfestat_mask_init(&set, stats_mask_bits());
	int error = peer_get_multi_stats_ifs_mask(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, 255, 0, &set, nullptr);
	if (error != 0)
		return error;
	// With no engine to ask nobody would ever answer: the daemon gets the
	// starting minimum at once rather than waiting for good.
	if (pfestat_mask_empty(&set)) {
		if (rtcb->rtcb_socket != nullptr)
			rts_cosinfom_reply(rtcb->rtcb_socket, value, 0xffff);
		return 0;
	}
	// The failures from here to the build return before the shared state is touched, so an earlier
	// query still under way keeps its socket, mask and minimum.
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(COS_IPC_TYPE, COS_IPC_GET_CAPABILITIES, COS_CAP_QUERY_LEN, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, COS_CAP_QUERY_LEN);
	// A new query replaces an unfinished one.
	info_tie(rtcb);
	// The state is complete before the send, so a reply finds the right mask and a fresh minimum.
	// 0xffff is the ceiling: a larger reported value does not change it.
	cos_msg_info_status.value = value;
	cos_msg_info_status.mask = set;
	cos_msg_info_status.minimum = 0xffff;
	if ((error = peer_send_multi(&set, b)) == 0)
		error = peer_flush_multi(&set);
	return error;
}

// Creates the request but sends nothing; cos_msg_voqstats_get does that with the request made
// here. On an error *out is left as it was.
int cos_voqstats_pfes_alloc(struct pfestat_req **out, uint32_t, uint8_t src_fpc, uint32_t dst_port)
{
	const struct pfestat_info *info = current_pfestati();
	if (info == nullptr)
		return EINVAL;
	auto *r = reinterpret_cast<struct cos_voq_req *>(
	    pfestat_req_create(sizeof(struct cos_voq_req), info, &cos_voqstats_ops));
	if (r == nullptr)
		return ENOMEM;
	r->src_fpc = src_fpc;
	r->dst_port = dst_port;
	*out = &r->r;
	return 0;
}

int cos_fqstats_pfes_alloc(struct pfestat_req **out, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	const struct pfestat_info *info = current_pfestati();
	if (info == nullptr)
		return EINVAL;
	auto *r = reinterpret_cast<struct cos_fq_req *>(pfestat_req_create(sizeof(struct cos_fq_req), info, &cos_fqstats_ops));
	if (r == nullptr)
		return ENOMEM;
	// Kept with the request only. cos_msg_fqstats_get does not put these four values in the
	// message.
	r->v[0] = a;
	r->v[1] = b;
	r->v[2] = c;
	r->v[3] = d;
	*out = &r->r;
	return 0;
}

struct pfestat_req *cos_red_drop_pfestat_req_create(void)
{
	struct cos_kept_req *r = kept_req_create("cos_red_drop_pfestat_req_create");
	return r != nullptr ? &r->r : nullptr;
}

struct pfestat_req *cos_policy_pfestat_req_create(void)
{
	struct cos_kept_req *r = kept_req_create("cos_policy_pfestat_req_create");
	return r != nullptr ? &r->r : nullptr;
}

void cos_red_drop_pfestat_req_destroy(struct pfestat_req *req) { kept_req_destroy(req); }
void cos_policy_pfestat_req_destroy(struct pfestat_req *req) { kept_req_destroy(req); }

const uint8_t *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *req, uint32_t *len)
{
	// Works for both kinds of kept request, since they share one layout. No copy is made: the
	// pointer belongs to the request and goes stale when the request is destroyed or a later reply
	// takes its place. A null result comes with a length of 0.
	auto *r = reinterpret_cast<struct cos_kept_req *>(req);
	*len = r->kept_len;
	return r->kept;
}

const uint8_t *cos_policy_get_msg_from_pfestat(struct pfestat_req *req, uint32_t *len)
{
	return cos_red_drop_get_msg_from_pfestat(req, len);
}

int cos_msg_voqstats_get(struct pfestat_req *req, uint8_t src_fpc, uint32_t dst_port)
{
	struct pfestat_mask set;
	int error;
	uint8_t *b = query_build(COS_IPC_VOQ_STATS, sizeof(struct cos_voq_query), nullptr, &set, &error);
	if (b == nullptr)
		return error;
	auto *q = reinterpret_cast<struct cos_voq_query *>(b);
	be32enc(q->dst_port, dst_port);
	// The id is how the reply finds its way back to this request, so each of the four query
	// builders must write it.
	be16enc(q->req_id, req->id);
	q->src_fpc = src_fpc;
	return query_send(req, COS_IPC_VOQ_STATS, 1, &set, b);
}

int cos_msg_fqstats_get(struct pfestat_req *req)
{
	struct pfestat_mask set;
	int error;
	uint8_t *b = query_build(COS_IPC_FABRIC_STATS, sizeof(struct cos_fq_query), nullptr, &set, &error);
	if (b == nullptr)
		return error;
	be16enc(reinterpret_cast<struct cos_fq_query *>(b)->req_id, req->id);
	return query_send(req, COS_IPC_FABRIC_STATS, 1, &set, b);
}

int cos_msg_red_drop_req_to_pfe(struct pfestat_req *req, uint16_t profile, uint16_t op)
{
	struct pfestat_mask set;
	int error;
	uint8_t *b = query_build(COS_IPC_RED_DROP_QUERY, sizeof(struct cos_red_query), nullptr, &set, &error);
	if (b == nullptr) {
		log(LOG_ERR, "%s: build msg failed, profile %d\n", "cos_msg_red_drop_req_to_pfe", profile);
		return error;
	}
	auto *q = reinterpret_cast<struct cos_red_query *>(b);
	be16enc(q->profile, profile);
	be16enc(q->op, op);
	be32enc(q->send_mask, first_word(&set));
	be16enc(q->req_id, req->id);
	// The error may come from the send or the flush as well as from registering the wait, as
	// query_send does all three.
	if ((error = query_send(req, COS_IPC_RED_DROP_QUERY, 0, &set, b)) != 0)
		log(LOG_ERR, "%s: pfestat_req_expect() failed, profile %d\n", "cos_msg_red_drop_req_to_pfe", profile);
	log(LOG_DEBUG, "%s: profile %d, err %d\n", "cos_msg_red_drop_req_to_pfe", profile, error);
	return error;
}

int cos_msg_policy_req_to_pfe(struct pfestat_req *req, uint32_t ifd_index)
{
	// Indexes above 0xffff are refused before the cast. Cut to 16 bits, 0x10005 would quietly find
	// device 5 instead.
	struct ifd_t *ifd = ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)ifd_index) : nullptr;
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", "cos_msg_policy_req_to_pfe", ifd_index);
		return ENOENT;
	}
	if (if_pfe_msg_ifd_present(ifd) != 0) {
		log(LOG_ERR, "%s: ifd not present (idx 0x%x)\n", "cos_msg_policy_req_to_pfe", ifd_index);
		return ENOENT;
	}
	struct pfestat_mask set;
	int error;
	// Passing the device's ifstate limits the query to engines that hold its record, so the others
	// are neither asked nor waited for.
	uint8_t *b = query_build(COS_IPC_SCHED_POLICY_QUERY, sizeof(struct cos_policy_query),
	    static_cast<struct rts_ifstate *>(ifd->ifd_ifstate), &set, &error);
	if (b == nullptr) {
		log(LOG_ERR, "%s: build msg failed, ifd %d\n", "cos_msg_policy_req_to_pfe", (int)ifd_index);
		return error;
	}
	auto *q = reinterpret_cast<struct cos_policy_query *>(b);
	be32enc(q->ifd_index, ifd_index);
	be32enc(q->ifl_index, 0xffffffffu);
	be32enc(q->send_mask, first_word(&set));
	be16enc(q->req_id, req->id);
	if ((error = query_send(req, COS_IPC_SCHED_POLICY_QUERY, 0, &set, b)) != 0)
		log(LOG_ERR, "%s: pfestat_req_expect() failed, ifd %d\n", "cos_msg_policy_req_to_pfe", (int)ifd_index);
	log(LOG_DEBUG, "%s ifd %d, err %d\n", "cos_msg_policy_req_to_pfe", (int)ifd_index, error);
	return error;
}

// Entry point for the type-15 messages from the engines. It picks the handler by subtype and hands
// over the header's length, against which each handler checks its own minimum before reading the
// body.
int rt_pfe_cos_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != COS_IPC_TYPE)
		return EOPNOTSUPP;
	// A message that reports a failure is logged and consumed here, so the handlers below see only
	// replies with status 0.
	if (h->status != 0) {
		log(LOG_ALERT, "RT_COS: COS IPC op %u (%s) failed, err %u (%s)\n", h->subtype, subtype_name(h->subtype),
		    h->status, pfe_ipc_get_error_string(h->status));
		return 0;
	}
	switch (h->subtype) {
	case COS_IPC_GET_CAPABILITIES:
		return capability_reply(pfe_msg_body(msg), h->length, slot);
	case COS_IPC_VOQ_STATS:
		return voq_reply(const_cast<uint8_t *>(msg), pfe_msg_body(msg), h->length, slot);
	case COS_IPC_FABRIC_STATS:
		return fq_reply(const_cast<uint8_t *>(msg), pfe_msg_body(msg), h->length, slot);
	case COS_IPC_SCHED_POLICY_QUERY:
		return policy_reply(const_cast<uint8_t *>(msg), pfe_msg_body(msg), h->length, slot);
	case COS_IPC_RED_DROP_QUERY:
		return red_reply(const_cast<uint8_t *>(msg), pfe_msg_body(msg), h->length, slot);
	default:
		log(LOG_INFO, "rt_pfe_cos_msg_handler: Unexpected message %d\n", h->subtype);
		return 0;
	}
}

namespace {

int voqstats_get(struct pfestat_req *req, uint8_t src_fpc, uint32_t dst_port)
{
	return cos_msg_voqstats_get(req, src_fpc, dst_port);
}

// Adapts the argument order of the operations table: the second argument is dropped and the last
// three move up, so the request holds a, b, c and 0.
int fqstats_pfes_alloc(struct pfestat_req **req, uint32_t, uint32_t a, uint32_t b, uint32_t c)
{
	return cos_fqstats_pfes_alloc(req, a, b, c, 0);
}

int policy_to_pfe(struct pfestat_req *req, uint32_t ifd_index) { return cos_msg_policy_req_to_pfe(req, ifd_index); }

// Initialised by position, so the order must match the members of cos_stats_ops. kept_req_destroy
// serves the RED drop and the policy requests alike.
const struct cos_stats_ops cos_pfe_stats_ops = { fqstats_pfes_alloc, cos_msg_fqstats_get, cos_voqstats_pfes_alloc,
	voqstats_get, pfestat_req_lookup, pfestat_req_ref, pfestat_req_unref, pfestat_req_wait, pfestat_req_destroy,
	cos_red_drop_pfestat_req_create, cos_msg_red_drop_req_to_pfe, cos_policy_pfestat_req_create, policy_to_pfe,
	cos_red_drop_get_msg_from_pfestat, kept_req_destroy };

void cos_pfe_query_init(void *)
{
	// Gives the mask a size, with nothing awaited, before the handler is registered on the next
	// line. A capability reply that arrives before any query then finds its bit clear and is
	// ignored.
	pfestat_mask_init(&cos_msg_info_status.mask, 64);
	pfe_peer_msg_register(COS_IPC_TYPE, rt_pfe_cos_msg_handler);
	// From here on the class-of-service code reaches the engines through these pointers rather
	// than by calling this code by name.
	cos_capability_query = cos_msg_get_capabilities;
	cos_stats_ops = &cos_pfe_stats_ops;
	cos_ifd_clear_cos = if_pfe_ifd_clear_cos;
}

} // namespace

SYSINIT(cos_pfe_query, SI_SUB_KTHREAD_POST, SI_ORDER_THIRD, cos_pfe_query_init, nullptr);
