// Statistics of the forwarding engines themselves, read by daemons one
// kind of one engine at a time (see pfe_stats.h).
#include "sys/netpfe/stats/pfe_stats.h"

#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// A read starts in pfestats_request, which picks an engine, then either copies the answer out of
// that engine's store or sends it a command and waits. Replies come in through
// pfe_stats_msg_handler, which matches them to the waiting request by id and sender and copies the
// body into the reply buffer. Once the replies are in, the postprocess callback refreshes the
// engine's store, which later local reads and clears work from. The reply buffer belongs to the
// request until one path detaches it by nulling the request's pointer; whatever is still attached
// is freed with the request.
uint32_t pfe_stats_replies_dropped;

SYSCTL_DECL(_net_pfe);
SYSCTL_UINT(_net_pfe, OID_AUTO, pfestats_replies_dropped, CTLFLAG_RD, &pfe_stats_replies_dropped, 0,
    "engine statistics replies dropped as malformed, stale or unasked");

namespace {

constexpr uint16_t STATELESS_MAX = 2048;   // the stored reply and the header
constexpr uint32_t REQ_HDR = 8;            // command: u16 id, u16 0, u32 data length
constexpr uint32_t QITEM_HDR = 12;
// 4 bytes of tag and length plus the 208 counter bytes (PFESTATS_QCOUNTERS).
constexpr uint16_t QITEM_BLOCK = 212;
constexpr int DROP_LOG_PPS = 10;
// The rate limit is shared by drop() and the handler's own log calls, so a burst of one message
// also uses up the allowance of the others.
int drop_last, drop_pps;   // Giant

// kind, command, reply, data size, id, index and type offsets in the reply.
constexpr struct pfestats_kind kinds[] = {
	{ PFESTATS_TRAFFIC, 3, 4, 512, 504, 506, 508 },
	{ PFESTATS_IPOPT, 5, 6, 144, 0, 2, 136 },
	{ PFESTATS_ICMP, 7, 8, 168, 0, 2, 4 },
	{ PFESTATS_ICMP6, 15, 16, 168, 0, 2, 4 },
	{ PFESTATS_MCASTQ, 37, 38, 444, 212, 214, 216 },
	{ PFESTATS_CPUQ, 39, 40, 444, 212, 214, 216 },
	{ PFESTATS_TAILQ, 41, 42, 444, 212, 214, 216 },
	{ 8, 43, 44, 216, 200, 202, 204 },
	{ 9, 45, 46, 472, 456, 458, 460 },
	{ PFESTATS_FABRIC, 47, 48, 2056, 0, 2, 4 },
	{ PFESTATS_STATELESS, 35, 36, 0, 0, 2, 4 },
};

// Relies on the three queue kinds having consecutive values with PFESTATS_MCASTQ lowest and
// PFESTATS_TAILQ highest; a kind numbered between them would be taken for a queue.
bool queue_kind(uint8_t kind) { return kind >= PFESTATS_MCASTQ && kind <= PFESTATS_TAILQ; }

// What a reply of the kind carries and the kernel keeps of it.
uint32_t stored_len(const struct pfestats_kind *k)
{
	// A queue reply has room for 444 bytes, but 224 are required and kept. Those still cover the
	// id, index and type fields at 212, 214 and 216, so the handler can read them once the length
	// check has passed.
	switch (k->kind) {
	case PFESTATS_MCASTQ: case PFESTATS_CPUQ: case PFESTATS_TAILQ: return PFESTATS_QELEM;
	case PFESTATS_STATELESS: return k->type_at + 1;   // the least a stateless reply holds
	default: return k->size;
	}
}

// Entries of a reply block: one per line-card chassis slot, at least one.
uint32_t nentries(void) { return 1; }

int drop(int error, uint16_t subtype, int slot, const char *why)
{
	// Counted even when the log line is suppressed, so the sysctl shows the full number while the
	// log shows at most DROP_LOG_PPS a second.
	pfe_stats_replies_dropped++;
	if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
		log(LOG_ERR, "PFE stats msg subtype %u from peer %d dropped: %s\n", subtype, slot, why);
	return error;
}

// base has to stay the first member: the callbacks and the handler get a pfestat_req pointer and
// cast it to this type.
struct pfestats_req {
	struct pfestat_req base;
	struct pfestats_reply *reply;
};

void pfestats_request_postprocess(struct pfestat_req *req, void *);
void pfestats_request_destroy(struct pfestat_req *req, void *);
// After the replies are in, these reads go through the postprocess step that updates the engine's
// store. Stateless reads use the table below without it, so their answers are never stored.
const struct pfestat_ops stats_ops = { nullptr, pfestats_request_postprocess, nullptr, pfestats_request_destroy };
const struct pfestat_ops stateless_ops = { nullptr, nullptr, nullptr, pfestats_request_destroy };

// Request ids are shared with other kinds of statistics reads, so an id found by lookup may belong
// to one of those. Both tables above carry this destroy callback, which makes it the mark that a
// cast to pfestats_req is valid.
bool ours(const struct pfestat_req *req) { return req->ops.destroy == pfestats_request_destroy; }

// Returns null when the engine has no store and make is false, or when the M_NOWAIT allocation
// fails, so callers must handle null either way. M_ZERO makes counters and baselines of a new
// store start at zero.
struct pfe_peer_stats_store *store_of(struct pfe_peer_t *peer, bool make)
{
	if (peer->pfe_stats_store == nullptr && make)
		peer->pfe_stats_store = static_cast<struct pfe_peer_stats_store *>(
		    malloc(sizeof(struct pfe_peer_stats_store), M_PFESTAT, M_NOWAIT | M_ZERO));
	return peer->pfe_stats_store;
}

// The block of a kind in the store (queue kinds: the queue's element).
uint8_t *store_block(struct pfe_peer_stats_store *s, uint8_t kind, uint32_t q, uint32_t *len)
{
	// q is used as an array index without a check, so callers must have it below COS_MAX_QUEUES.
	// The tail queue has a single element and ignores q. Kinds 8 and 9 exist in the kinds table
	// but have no block here, so they come back null and a local read of them gives zeros.
	switch (kind) {
	case PFESTATS_TRAFFIC: *len = sizeof(s->traffic); return s->traffic;
	case PFESTATS_IPOPT: *len = sizeof(s->ipopt); return s->ipopt;
	case PFESTATS_ICMP: *len = sizeof(s->icmp); return s->icmp;
	case PFESTATS_ICMP6: *len = sizeof(s->icmp6); return s->icmp6;
	case PFESTATS_MCASTQ: *len = PFESTATS_QELEM; return s->mcastq[q];
	case PFESTATS_CPUQ: *len = PFESTATS_QELEM; return s->cpuq[q];
	case PFESTATS_TAILQ: *len = PFESTATS_QELEM; return s->tailq;
	case PFESTATS_FABRIC: *len = sizeof(s->fabric); return s->fabric;
	default: *len = 0; return nullptr;
	}
}

uint8_t *store_base(struct pfe_peer_stats_store *s, uint8_t kind, uint32_t q)
{
	switch (kind) {
	case PFESTATS_MCASTQ: return s->mcastq_base[q];
	case PFESTATS_CPUQ: return s->cpuq_base[q];
	case PFESTATS_TAILQ: return s->tailq_base;
	default: return nullptr;
	}
}

// The local answer of a queue kind: an item header, the current counters
// (tag 1) and the clear baseline (tag 2).
uint16_t queue_item(uint8_t *out, const uint8_t *cur, const uint8_t *base)
{
	bzero(out, QITEM_HDR);
	// The 4 bytes after the counters begin with the queue number, the same field the handler
	// checks. They are copied as the engine sent them, without a byte swap.
	memcpy(out, cur + PFESTATS_QCOUNTERS, 4);
	// The length covers the header and both blocks: 12 + 2 * 212 = 436 bytes, which fits the 444
	// bytes a queue kind reserves.
	be32enc(out + 4, QITEM_HDR + 2u * QITEM_BLOCK);
	uint8_t *p = out + QITEM_HDR;
	for (uint16_t tag = 1; tag <= 2; tag++, p += QITEM_BLOCK) {
		be16enc(p, tag);
		be16enc(p + 2, QITEM_BLOCK);
		memcpy(p + 4, tag == 1 ? cur : base, PFESTATS_QCOUNTERS);
	}
	return (uint16_t)(QITEM_HDR + 2u * QITEM_BLOCK);
}

// An engine that never answered has no store: its copy reads as zero.
constexpr uint8_t zero_qelem[PFESTATS_QELEM] = {};

int local_answer(struct pfestats_reply *r, struct pfe_peer_t *peer, const uint8_t *data, uint16_t length)
{
	// Stateless answers are never put in the store, so there is nothing to answer from.
	if (r->kind == PFESTATS_STATELESS)
		return EINVAL;
	r->pfe_index = (uint16_t)peer->pfe_index;
	r->peer_type = (uint16_t)peer->pfe_type;
	r->data = pfestats_entry(r, 0) + PFESTATS_ENTRY_HDR;
	// What is not answered reads as zero, never as old heap contents.
	bzero(r->data, r->size);
	uint32_t q = 0;
	// These two kinds have one element per queue, and the caller names the queue in byte 4 of its
	// data, hence the need for at least 5 bytes. A missing or out-of-range queue number is logged,
	// but the read still succeeds with the zeros written above.
	if (r->kind == PFESTATS_MCASTQ || r->kind == PFESTATS_CPUQ) {
		if (data == nullptr || length <= 4) {
			log(LOG_ERR, "%s: ERR: received\n", "pfestats_request");
			return 0;
		}
		q = data[4];
		if (q >= COS_MAX_QUEUES) {
			log(LOG_ERR, "%s: ERR: qindex %d >= COS_MAX_QUEUES %d\n", "pfestats_request", (int)q, COS_MAX_QUEUES);
			return 0;
		}
	}
	struct pfe_peer_stats_store *s = store_of(peer, false);
	uint32_t len = 0;
	if (queue_kind(r->kind)) {
		const uint8_t *cur = s != nullptr ? store_block(s, r->kind, q, &len) : zero_qelem;
		const uint8_t *base = s != nullptr ? store_base(s, r->kind, q) : zero_qelem;
		// The size shrinks from the reserved 444 to the 436 bytes really built, so the reader gets
		// no trailing padding.
		r->size = queue_item(r->data, cur, base);
		return 0;
	}
	const uint8_t *b = s != nullptr ? store_block(s, r->kind, 0, &len) : nullptr;
	// A block shorter than the reply is not copied in part; the reply then stays zero.
	if (b != nullptr && len >= r->size)
		memcpy(r->data, b, r->size);
	return 0;
}

// A command to one engine; the read then waits for its reply.
int pfe_msg_pfestats_cmd(struct pfe_peer_t *peer, struct pfestat_req *req, const struct pfestats_kind *k,
    const uint8_t *data, uint16_t length, struct pfestat_mask *set)
{
	uint8_t *b = static_cast<uint8_t *>(peer_build_ipc(peer, IPC_MSG_TYPE_PEER_CTL, k->cmd, REQ_HDR + length));
	if (b == nullptr)
		return ENOMEM;
	be16enc(b, req->id);
	be16enc(b + 2, 0);
	be32enc(b + 4, length);
	if (length != 0)
		memcpy(b + REQ_HDR, data, length);
	int error = peer_send(peer, b);
	if (error == 0)
		error = peer_flush(peer);
	if (error != 0)
		return error;
	// An engine enters the set only after both the send and the flush worked, so the read never
	// waits for one that was not asked.
	pfestat_mask_set(set, (uint32_t)peer_index(peer));
	return 0;
}

void pfestats_request_destroy(struct pfestat_req *req, void *)
{
	// Frees the buffer only if it is still attached. Code that hands the reply on must set this
	// pointer to null first, or the new owner would hold freed memory.
	auto *r = reinterpret_cast<struct pfestats_req *>(req);
	if (r->reply != nullptr)
		free(r->reply, M_PFESTAT);
	r->reply = nullptr;
}

// All replies in: the kernel keeps the engine's answer, and an
// asynchronous read is answered on its socket.
void pfestats_request_postprocess(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct pfestats_req *>(req);
	struct pfestats_reply *rep = r->reply;
	if (rep == nullptr || rep->count == 0)
		return;
	// The lowest (type, index) among the entries.
	uint32_t best = 0;
	// Type and index are joined into one number so that type decides first: type 2 index 0 gives
	// 0x20000, which is above type 1 index 5 at 0x10005. The fields are little-endian because the
	// handler wrote them with le16enc. With nentries() at 1 there is one entry at most and the
	// loop does not run.
	for (uint32_t i = 1; i < rep->count; i++) {
		const uint8_t *e = pfestats_entry(rep, i), *b = pfestats_entry(rep, best);
		uint32_t ki = (uint32_t)e[2] << 16 | le16dec(e), kb = (uint32_t)b[2] << 16 | le16dec(b);
		if (ki < kb)
			best = i;
	}
	const uint8_t *e = pfestats_entry(rep, best);
	rep->pfe_index = le16dec(e);
	rep->peer_type = e[2];
	rep->data = const_cast<uint8_t *>(e) + PFESTATS_ENTRY_HDR;
	struct pfe_peer_t *peer = nullptr;
	// Type and index are checked against their limits before the lookup uses them.
	if (rep->peer_type >= 1 && rep->peer_type < PFE_PEER_TYPE_MAX && rep->pfe_index < pfe_type_max_index(rep->peer_type))
		peer = pfe_peer_lookup_vks_any(rep->peer_type, rep->pfe_index);
	if (peer == nullptr) {
		log(LOG_ERR, "%s: %d replies recvd, but min peer type %d index %d is invalid\n", "pfestats_request_postprocess",
		    rep->count, rep->peer_type, rep->pfe_index);
		// A zero count makes pfestats_request return ENOENT instead of handing over a reply with
		// no known engine.
		rep->count = 0;
		return;
	}
	struct pfe_peer_stats_store *s = store_of(peer, true);
	uint32_t q = 0;
	// The tail queue is left out because its store has one element and needs no index.
	if (queue_kind(rep->kind) && rep->kind != PFESTATS_TAILQ) {
		q = be16dec(rep->data + PFESTATS_QCOUNTERS);
		if (q >= COS_MAX_QUEUES) {
			log(LOG_ERR, "%s:Err: q_start is %d, queue size is %d \n", "pfestats_request_postprocess", (int)q,
			    COS_MAX_QUEUES);
			return;
		}
	}
	uint32_t len = 0;
	// With no memory for a store the copy is skipped, but the reader can still be answered below.
	uint8_t *b = s != nullptr ? store_block(s, rep->kind, q, &len) : nullptr;
	if (b != nullptr && rep->size >= len)
		memcpy(b, rep->data, len);
	// Goes on only for an asynchronous read that is not relayed. A synchronous reader gets the
	// reply from pfestats_request when its wait ends, so detaching it here would take it away from
	// that caller.
	if ((req->cflags & (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY)) != PFESTAT_CF_ASYNC || req->rtcb == nullptr)
		return;
	if (rep->op != PFESTATS_OP_GET && rep->op != PFESTATS_OP_GETNEXT)
		return;
	r->reply = nullptr;     // the builder releases it
	rts_pfesm_answer(req->rtcb, rep);
}

} // namespace

const struct pfestats_kind *pfestats_kind_of(uint8_t kind)
{
	for (const auto &k : kinds)
		if (k.kind == kind)
			return &k;
	return nullptr;
}

const struct pfestats_kind *pfestats_kind_of_reply(uint16_t subtype)
{
	for (const auto &k : kinds)
		if (k.reply == subtype)
			return &k;
	return nullptr;
}

bool pfe_stats_is_reply(uint16_t subtype) { return pfestats_kind_of_reply(subtype) != nullptr; }

void pfestats_reply_free(struct pfestats_reply *reply)
{
	if (reply != nullptr)
		free(reply, M_PFESTAT);
}

void pfe_peer_stats_free(struct pfe_peer_t *peer)
{
	if (peer->pfe_stats_store != nullptr)
		free(peer->pfe_stats_store, M_PFESTAT);
	peer->pfe_stats_store = nullptr;
}

void clear_pfe_stats_peer(struct pfe_peer_t *peer, uint8_t kind)
{
	// A store is made if there is none, giving a baseline of zero. Clearing sends nothing to the
	// engine and leaves the current counters alone: with a counter at 100 the baseline becomes
	// 100, and after a later report of 150 a local read returns 150 under tag 1 and 100 under tag
	// 2.
	struct pfe_peer_stats_store *s = store_of(peer, true);
	if (s == nullptr)
		return;
	if (kind == PFESTATS_TAILQ) {
		memcpy(s->tailq_base, s->tailq, PFESTATS_QCOUNTERS);
		return;
	}
	for (uint32_t q = 0; q < COS_MAX_QUEUES; q++) {
		if (kind == PFESTATS_MCASTQ)
			memcpy(s->mcastq_base[q], s->mcastq[q], PFESTATS_QCOUNTERS);
		else
			memcpy(s->cpuq_base[q], s->cpuq[q], PFESTATS_QCOUNTERS);
	}
}

int pfestats_request(uint8_t op, uint32_t value, uint8_t who, uint8_t kind, uint8_t index, uint8_t type, uint16_t vks,
    struct pfestats_reply **reply, const uint8_t *data, uint16_t length)
{
	*reply = nullptr;
	const struct pfestats_kind *k = pfestats_kind_of(kind);
	if (k == nullptr)
		return EOPNOTSUPP;
	if (k->size > PFESTATS_ENTRY_MAX) {
		log(LOG_ERR, "%s: pfe stats type %d needs %d bytes, %zu bytes availabe\n", "pfestats_request", kind, k->size,
		    (size_t)PFESTATS_ENTRY_MAX);
		return ENOBUFS;
	}
	uint32_t alloc = kind == PFESTATS_STATELESS ? STATELESS_MAX
	    : queue_kind(kind)                      ? nentries() * PFESTATS_ENTRY + sizeof(struct pfestats_reply)
	                                            : nentries() * PFESTATS_ENTRY + sizeof(struct pfestats_reply) - 220;
	auto *rep = static_cast<struct pfestats_reply *>(malloc(alloc, M_PFESTAT, M_WAITOK));
	if (rep == nullptr)
		return ENOMEM;
	// Only the header is zeroed; the entries behind it hold old heap contents until local_answer
	// or the handler writes them.
	bzero(rep, sizeof(*rep));
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_pfestati == nullptr) {
		log(LOG_ERR, "%s: pfestat info block not present\n", "pfestats_request_alloc");
		free(rep, M_PFESTAT);
		return ENOMEM;
	}
	// A copy, so that setting the subtype does not change the information the socket's request
	// still holds.
	struct pfestat_info info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
	info.subtype = kind;
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestats_req), &info,
	    kind == PFESTATS_STATELESS ? &stateless_ops : &stats_ops);
	if (req == nullptr) {
		free(rep, M_PFESTAT);
		return ENOMEM;
	}
	auto *sr = reinterpret_cast<struct pfestats_req *>(req);
	// From here the request owns the buffer, so later error paths go to out and must not free rep
	// themselves.
	sr->reply = rep;
	if ((info.cflags & PFESTAT_CF_RELAY) == 0 && cb->rtcb_socket != nullptr)
		pfestat_req_track_socket(req, cb->rtcb_socket);

	struct pfe_get_list list;
	int n = 0;
	if (who == PFESTATS_WHO_REMOTE || who == PFESTATS_WHO_ANY)
		n = pfe_get(op, type, index, vks, PFE_GET_ATTACHED | PFE_GET_ACTIVE | PFE_GET_STATS, &list);
	if (who == PFESTATS_WHO_LOCAL || (who == PFESTATS_WHO_ANY && n == 0)) {
		// The local lookup drops the attached and active conditions, so an engine that is not
		// connected can still be read from its store. Setting who makes the steps below treat the
		// read as local.
		n = pfe_get(op, type, index, vks, PFE_GET_STATS, &list);
		who = PFESTATS_WHO_LOCAL;
	}
	int error = 0;
	// A clear acts on the first attached engine with this index, trying types upward from the one
	// given, and ignores the matches found above. It returns 0 with a null reply even if no engine
	// was found.
	if (op == PFESTATS_OP_CLEAR) {
		for (uint32_t t = type; t < PFE_PEER_TYPE_MAX; t++) {
			if (!peertype_is_capab(t, PEERTYPE_CAP_FWD_HW) || !peer_type_exists_vks(t, VKS_GLOBAL) ||
			    index >= pfe_type_max_index(t))
				continue;
			struct pfe_peer_t *p = pfe_peer_lookup_vks(VKS_GLOBAL, t, index);
			if (p != nullptr && p->pfe_attach_state == 1) {
				clear_pfe_stats_peer(p, kind);
				break;
			}
		}
		goto out;
	}
	if (n == 0 || (who != PFESTATS_WHO_LOCAL && who != PFESTATS_WHO_REMOTE)) {
		error = ENOENT;
		goto out;
	}
	// A local answer uses only the first match, and a GET names one engine, so several matches are
	// an error for both. Several are accepted only for a remote GETNEXT, where each match is sent
	// the command.
	if (n > 1 && (who == PFESTATS_WHO_LOCAL || op == PFESTATS_OP_GET)) {
		log(LOG_ERR, "%s: pfe_get returned %d matches, op %d who %d: expected one match\n", "pfestats_request", n, op,
		    who);
		error = EINVAL;
		goto out;
	}
	rep->op = op;
	rep->value = value;
	rep->who = who;
	rep->kind = kind;
	// Until a reply arrives this is the room reserved for one entry, which the handler compares
	// with the incoming length; afterwards it is the length really stored.
	rep->size = k->size;
	rep->allocation = (uint16_t)alloc;
	if (who == PFESTATS_WHO_LOCAL) {
		error = local_answer(rep, list.peers[0], data, length);
		if (error == 0) {
			sr->reply = nullptr;
			*reply = rep;
		}
		goto out;
	}
	{
		// The inner block ends the scope of set before the label, since C++ does not allow the
		// earlier gotos to jump past its initialisation into its scope.
		struct pfestat_mask set = pfestat_mask_for_peers();
		for (int i = 0; i < n && error == 0; i++)
			error = pfe_msg_pfestats_cmd(list.peers[i], req, k, data, length, &set);
		if (error == 0)
			error = pfestat_req_expect(req, IPC_MSG_TYPE_PEER_CTL, k->reply, 0, set);
		if (error != 0)
			goto out;
	}
	error = pfestat_req_wait(req);
	// The request is still running and owns the buffer, so this must return without passing
	// through out, which would destroy both.
	if (error == EAGAIN)
		return EAGAIN;    // the request answers its socket when it ends
	if (error == 0) {
		// The wait can succeed with nothing stored, for instance when the postprocess step did not
		// recognise the engine.
		if (rep->count == 0) {
			error = ENOENT;
		} else {
			sr->reply = nullptr;
			if (kind != PFESTATS_STATELESS && rep->data == nullptr)
				rep->data = pfestats_entry(rep, 0) + PFESTATS_ENTRY_HDR;
			*reply = rep;
		}
	}
out:
	// Frees the reply too unless it was detached above, so the success and error paths can share
	// this exit.
	pfestat_req_destroy(req);
	return error;
}

int pfe_stats_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->status != 0) {
		if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
			log(LOG_NOTICE, "PFE stats msg op %u failed (err %u)\n", h->subtype, h->status);
		return EINVAL;
	}
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (peer == nullptr) {
		if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
			log(LOG_NOTICE, "PFE stats msg subtype %d idx %d: null peer\n", h->subtype, slot);
		return EINVAL;
	}
	const struct pfestats_kind *k = pfestats_kind_of_reply(h->subtype);
	if (k == nullptr) {
		log(LOG_NOTICE, "PFE stats msg subtype %u unsupported\n", h->subtype);
		return EOPNOTSUPP;
	}
	uint32_t len = h->length;
	const uint8_t *body = pfe_msg_body(msg);
	// Has to come before the reads at fixed offsets below, which rely on the body being at least
	// this long.
	if (len < stored_len(k))
		return drop(EINVAL, h->subtype, slot, "shorter than its counters");
	// The stateless body is copied whole behind the reply header, so both together must fit the
	// 2048 bytes allocated for it.
	if (k->kind == PFESTATS_STATELESS && len + sizeof(struct pfestats_reply) > STATELESS_MAX) {
		log(LOG_ERR, "size %zd unsupported for remote stateless messages \n", (ssize_t)len);
		return drop(ENOMEM, h->subtype, slot, "longer than a stateless reply");
	}
	// The queue number later selects an element of the store's arrays, so it is refused here,
	// before anything is copied.
	if (queue_kind(k->kind) && be16dec(body + PFESTATS_QCOUNTERS) >= COS_MAX_QUEUES) {
		log(LOG_ERR, "ERR: %s: q_start %d >= COS_MAX_QUEUES %d\n", "pfe_stats_msg_handler",
		    be16dec(body + PFESTATS_QCOUNTERS), COS_MAX_QUEUES);
		return ENOENT;
	}
	uint16_t id = be16dec(body + k->id_at);
	struct pfestat_req *req = pfestat_req_lookup(id);
	if (req == nullptr || !ours(req))
		return drop(ENOENT, h->subtype, slot, "no such request");
	// Knowing a valid id is not enough: the request must still be waiting for this subtype from
	// this slot, so an engine cannot answer for another one.
	if (!pfestat_req_owes(req, IPC_MSG_TYPE_PEER_CTL, h->subtype, 0, (uint32_t)slot))
		return drop(ENOENT, h->subtype, slot, "not asked");
	auto *sr = reinterpret_cast<struct pfestats_req *>(req);
	struct pfestats_reply *rep = sr->reply;
	// This board has no line-card chassis: the answering engine is the
	// one in the slot, whatever the body says.
	uint16_t pindex = (uint16_t)peer->pfe_index, ptype = (uint16_t)peer->pfe_type;
	if (rep != nullptr && k->kind != PFESTATS_STATELESS) {
		// Accepts the body only if the read asked for this kind, the entry has room and an entry
		// is free. A reply failing this is not stored, yet the engine is still marked as having
		// answered below.
		if (rep->kind == k->kind && rep->size >= stored_len(k) && rep->count < nentries()) {
			uint8_t *e = pfestats_entry(rep, rep->count);
			le16enc(e, pindex);
			e[2] = (uint8_t)ptype;
			memcpy(e + PFESTATS_ENTRY_HDR, body, stored_len(k));
			// What the daemon gets is what the engine sent, nothing past it.
			rep->size = (uint16_t)stored_len(k);
			rep->count++;
		}
	} else if (rep != nullptr && rep->kind == k->kind && sizeof(*rep) + len <= rep->allocation) {
		// Among several stateless answers the one with the lowest type, then the lowest index, is
		// kept. If type 1 index 2 is held, type 1 index 0 replaces it, while type 2 index 0 does
		// not.
		if (rep->count == 0 || rep->peer_type > ptype || (rep->peer_type == ptype && rep->pfe_index > pindex)) {
			rep->peer_type = ptype;
			rep->pfe_index = pindex;
			memcpy(rep + 1, body, len);
			rep->data = reinterpret_cast<uint8_t *>(rep + 1);
			rep->size = (uint16_t)len;
			rep->count = 1;
		}
	}
	// Must follow the copying: the last reply owed completes the request, and its postprocess step
	// reads the entries and may give the buffer away, so rep is not to be touched afterwards.
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}

namespace {

// Fills the service table through which the routing-socket code calls these functions.
void pfe_stats_init(void *)
{
	rts_services.pfestats_request = pfestats_request;
	rts_services.pfestats_reply_free = pfestats_reply_free;
	rts_services.pfeinfo_request = pfeinfo_request;
	rts_services.pfe_peer_offline = pfe_peer_offline;
}

} // namespace

// Runs during boot at the protocol-domain stage, with SI_ORDER_ANY placing it after entries of
// that stage that have a lower order.
SYSINIT(pfe_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pfe_stats_init, nullptr);
