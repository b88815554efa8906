// Forwarding engines by address, and the pending down-map probes.
#include "sys/netpfe/peer/pfe_dwn_map.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/socket.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/queue.h"
#include "sys/sys/syslog.h"

// Read when a probe's callout is armed, so a new value affects later probes and not those already
// waiting.
int pfe_dwn_map_reply_timeout = 2;
// Goes up for each probe record and is shared by direct and relayed probes, as both are looked up
// in the same list.
uint32_t pfe_dwn_next_request_id = 1;
// Null until pfe_dwn_map_init sets it; answer() then ends a probe without calling anybody.
void (*pfe_dwn_map_answer)(uint32_t, struct routecb *, int, const uint8_t *, uint32_t);

// ---- selection

int pfe_get(int op, uint32_t type, uint32_t index, uint16_t vks, uint32_t flags, struct pfe_get_list *list)
{
	if (list == nullptr)
		return 0;
	// Cleared before the search, so the count is 0 on each path that finds nothing.
	bzero(list, sizeof(*list));
	// The next operation starts one past the caller's position: from type 5, index 2, the search
	// begins at index 3 of type 5 and goes on at index 0 of type 6.
	if (op == PFE_GET_OP_NEXT)
		index++;
	for (; type < PFE_PEER_TYPE_MAX; type++, index = 0) {
		// A type with capability 0x01 is passed over for each kind of request; with PFE_GET_STATS
		// a type must also have 0x02.
		bool skip = peertype_is_capab(type, 0x01) || ((flags & PFE_GET_STATS) && !peertype_is_capab(type, 0x02));
		if (!skip) {
			uint32_t limit = pfe_type_max_index(type);
			for (uint32_t i = index; i < limit && list->count < PFE_GET_MAX; i++) {
				struct pfe_peer_t *p = pfe_peer_lookup_vks(vks, type, i);
				// Attach state 0 never matches. PFE_GET_ATTACHED narrows the accepted states to 1,
				// and PFE_GET_ACTIVE also asks the peer's state.
				bool take = p != nullptr && p->pfe_attach_state != 0 &&
				    (!(flags & PFE_GET_ATTACHED) || p->pfe_attach_state == 1) &&
				    (!(flags & PFE_GET_ACTIVE) || if_pfe_state_active(p));
				if (take) {
					list->peers[list->count++] = p;
					// The first match ends the index loop and then the search, so the list holds
					// at most one peer.
					break;
				}
				// Operations other than next look at the given index alone, and the test after the
				// loop keeps them on the given type.
				if (op != PFE_GET_OP_NEXT)
					break;
			}
			if (list->count != 0)
				return list->count;
		}
		if (op != PFE_GET_OP_NEXT)
			return 0;
	}
	return 0;
}

// ---- probes

inline constexpr uint8_t PFE_F_DWN_MAP_PENDING = 0x02;

namespace {

// One probe waiting for its end. The pending list owns it once the send has succeeded; whichever
// path ends the probe unlinks it first and then frees it.
struct dwn_map_req {
	TAILQ_ENTRY(dwn_map_req) link;
	uint32_t id;
	uint32_t value;
	struct routecb *requester;
	struct pfe_peer_t *peer;
	struct callout timeout;
	struct rtcb_close_cb so_link;    // on the requester's close list
	// Tells whether so_link is on a socket's list. Without it, unlink would call LIST_REMOVE on a
	// link that was never inserted or has already been taken off.
	bool listed_on_socket;
};
TAILQ_HEAD(dwn_map_list, dwn_map_req);
struct dwn_map_list pending = TAILQ_HEAD_INITIALIZER(pending);
uint32_t npending;

// A null result means the probe has already ended, which is how a late reply or a late time-out is
// recognised.
struct dwn_map_req *find(uint32_t id)
{
	struct dwn_map_req *r;
	TAILQ_FOREACH(r, &pending, link)
		if (r->id == id)
			return r;
	return nullptr;
}

// Off the list, the socket's close list and the clock; the peer's mark
// goes with its last probe.
void unlink(struct dwn_map_req *r)
{
	TAILQ_REMOVE(&pending, r, link);
	npending--;
	if (r->listed_on_socket) {
		LIST_REMOVE(&r->so_link, cc_link);
		r->listed_on_socket = false;
	}
	// The handler may already be on its way when this runs; it then looks up the id, finds nothing
	// and returns. The record itself is left for the caller to free.
	callout_stop(&r->timeout);
	if (r->peer != nullptr)
		r->peer->pfe_flags &= (uint8_t)~PFE_F_DWN_MAP_PENDING;
}

// Reads the value and requester from the record, so it has to run after unlink but before the
// free.
void answer(const struct dwn_map_req *r, int status, const uint8_t *body, uint32_t len)
{
	if (if_platform()->is_rep)
		return;   // the master's own time-out answers its daemon
	if (pfe_dwn_map_answer != nullptr)
		pfe_dwn_map_answer(r->value, r->requester, status, body, len);
}

void socket_closed(struct rtcb_close_cb *cb)
{
	// Steps back from the embedded link to the record around it.
	auto *r = reinterpret_cast<struct dwn_map_req *>(reinterpret_cast<uint8_t *>(cb) -
	    offsetof(struct dwn_map_req, so_link));
	// This has to come before the delete below, which reaches unlink and would otherwise remove
	// the same link twice.
	r->listed_on_socket = false;   // the closing socket took it off its list
	// Ends all probes of this requester, including r, so r must not be touched after this call.
	pfe_dwn_map_delete_pending_req(r->requester);
}

// The reply in host order in `out` (room for len bytes); false when the
// words it counts are not all in the body.
bool reply_to_host(const uint8_t *b, uint32_t len, uint8_t *out)
{
	if (len < sizeof(struct pfe_dwn_map_reply))
		return false;
	const auto *h = reinterpret_cast<const struct pfe_dwn_map_reply *>(b);
	// Widened to 64 bits so that large counts cannot wrap past the length test. With count 3 and
	// words 4 there are 12 words, so 48 bytes must follow the header.
	uint64_t words = (uint64_t)be16dec(&h->count) * h->words;
	if (sizeof(*h) + 4 * words > len)
		return false;
	// The whole reply is copied first, so the fields not rewritten below keep their bytes as
	// received.
	memcpy(out, b, len);
	auto *o = reinterpret_cast<struct pfe_dwn_map_reply *>(out);
	o->req_id = be32dec(&h->req_id);
	o->count = be16dec(&h->count);
	o->h6 = be16dec(&h->h6);
	for (uint64_t i = 0; i < words; i++) {
		uint32_t v = be32dec(b + sizeof(*h) + 4 * i);
		// Copied bytewise, which asks no alignment of the output buffer.
		memcpy(out + sizeof(*h) + 4 * i, &v, 4);
	}
	return true;
}

} // namespace

uint32_t pfe_dwn_map_pending_count(void) { return npending; }

namespace {

// What both forms share once the payload is checked: the record, the
// message and its send. A direct probe has its fields turned to network
// order and marks the engine; a relayed one carries its id at 28, in host
// order, and marks nothing.
int send_probe(struct pfe_peer_t *peer, const uint8_t *payload, uint32_t len, uint32_t value, bool direct)
{
	// An engine that takes no probes would leave the daemon waiting for
	// an answer that never comes.
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, NH_MSG_PROBE, 255, 0, 0))
		return EOPNOTSUPP;
	auto *r = static_cast<struct dwn_map_req *>(malloc(sizeof(struct dwn_map_req), M_PFEIPC, M_WAITOK | M_ZERO));
	if (r == nullptr)
		return ENOMEM;
	// The id is used up even when building or sending fails, so gaps in the sequence are normal.
	r->id = pfe_dwn_next_request_id++;
	r->value = value;
	// The control block of the request being served. It may be null; the probe then has no close
	// hook and ends by reply, time-out or loss of the engine.
	r->requester = current_rtcb;
	r->peer = peer;
	callout_init(&r->timeout, 0);
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_MSG_TYPE_NHDB, NH_MSG_PROBE, len));
	if (b == nullptr) {
		free(r, M_PFEIPC);
		return ENOMEM;
	}
	memcpy(b, payload, len);
	if (direct) {
		// Values are read from the caller's payload in host order and written to the message, so
		// no field is turned twice.
		const auto *pr = reinterpret_cast<const struct pfe_dwn_map_probe *>(payload);
		auto *p = reinterpret_cast<struct pfe_dwn_map_probe *>(b);
		be32enc(&p->req_id, r->id);
		be32enc(&p->w36, pr->w36);
		be16enc(&p->h40, pr->h40);
		be16enc(&p->h42, pr->h42);
		be16enc(&p->h44, pr->h44);
		for (uint32_t i = 0; i < pr->count; i++) {
			// Only the first word of each entry is turned; its other bytes stay as copied. Entry 2
			// starts two entry sizes after PFE_DWN_MAP_MIN.
			uint8_t *e = b + PFE_DWN_MAP_MIN + i * PFE_DWN_MAP_ENTRY;
			uint32_t v;
			memcpy(&v, e, 4);
			be32enc(e, v);
		}
	} else {
		memcpy(b + PFE_DWN_MAP_LCC_ID, &r->id, 4);
	}
	// Nothing is linked, marked or armed until the send has succeeded, so on an error freeing the
	// record is enough to forget the probe.
	int e = peer_send(peer, b);
	if (e != 0) {
		free(r, M_PFEIPC);
		return e;
	}
	// While this is set, pfe_dwn_map_request refuses another direct probe to the engine with
	// EBUSY.
	if (direct)
		peer->pfe_flags |= PFE_F_DWN_MAP_PENDING;
	if (r->requester != nullptr) {
		r->so_link.cc_fn = socket_closed;
		LIST_INSERT_HEAD(&r->requester->rtcb_close_cbs, &r->so_link, cc_link);
		r->listed_on_socket = true;
	}
	TAILQ_INSERT_TAIL(&pending, r, link);
	npending++;
	// The callout gets the id and not the record's address, so a handler that runs after the
	// record was freed finds nothing instead of using dead memory. With a time-out of 2 and hz at
	// 1000 it fires after 2000 ticks.
	callout_reset(&r->timeout, hz * pfe_dwn_map_reply_timeout, pfe_dwn_map_reply_timo,
	    reinterpret_cast<void *>((uintptr_t)r->id));
	return 0;
}

} // namespace

int pfe_dwn_map_request(struct pfe_peer_t *peer, const uint8_t *payload, uint32_t len, uint32_t value)
{
	if (peer == nullptr || !if_pfe_state_open(peer))
		return EHOSTUNREACH;
	if (peer->pfe_flags & PFE_F_DWN_MAP_PENDING) {
		log(LOG_DEBUG, "%s: NHDB probe request already pending on fpc-slot %d\n", __func__, (int)peer->pfe_slot);
		return EBUSY;
	}
	if (payload == nullptr || len < PFE_DWN_MAP_MIN)
		return ENOBUFS;
	// Entries the count names must be in the payload.
	const auto *pr = reinterpret_cast<const struct pfe_dwn_map_probe *>(payload);
	// The count comes from the caller and send_probe loops over it, so it is checked here; the
	// 64-bit sum cannot wrap.
	if (PFE_DWN_MAP_MIN + (uint64_t)pr->count * PFE_DWN_MAP_ENTRY > len)
		return EINVAL;
	return send_probe(peer, payload, len, value, true);
}

// A peer of the wrong type gets EINVAL even when it is offline, because the type is tested first.
// There is no pending test, so several relayed probes may wait on one peer at the same time.
int pfe_dwn_map_lcc_request(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len, uint32_t value)
{
	if (peer != nullptr && peer->pfe_type != PFE_PEER_TYPE_LCC_RE) {
		log(LOG_DEBUG, "%s: lcc request called on non-lcc (type %d) peer\n", __func__, (int)peer->pfe_type);
		return EINVAL;
	}
	if (peer == nullptr || !if_pfe_state_open(peer))
		return EHOSTUNREACH;
	if (msg == nullptr || len < PFE_DWN_MAP_LCC_MIN)
		return ENOBUFS;
	return send_probe(peer, msg, len, value, false);
}

int pfe_dwn_map_process_pfe_rsp(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len, uint8_t status)
{
	// Both good and failed replies begin with the four-byte request id, the least that is needed
	// to find the probe.
	if (body == nullptr || len < 4)
		return EINVAL;
	uint8_t *host = nullptr;
	uint32_t id;
	if (status == 0) {
		host = static_cast<uint8_t *>(malloc(len, M_PFEIPC, M_NOWAIT));
		// Here and for a malformed reply the probe is left pending, so its time-out still answers
		// the requester.
		if (host == nullptr)
			return ENOMEM;
		if (!reply_to_host(body, len, host)) {
			log(LOG_INFO, "%s: malformed reply (%u bytes)\n", __func__, (unsigned)len);
			free(host, M_PFEIPC);
			return EINVAL;
		}
		memcpy(&id, host, 4);
	} else {
		// A failed reply is not parsed beyond its id, so no host-order copy is made.
		id = be32dec(body);
	}
	struct dwn_map_req *r = find(id);
	if (r == nullptr) {
		if (host != nullptr)
			free(host, M_PFEIPC);
		return 0;   // late, or never asked: dropped
	}
	struct pfe_peer_t *asked = r->peer;
	unlink(r);
	if (peer != nullptr)
		peer->pfe_flags &= (uint8_t)~PFE_F_DWN_MAP_PENDING;
	// Status 6 becomes ENOMEM, matching "No Memory" in pfe_ipc_get_error_string; other non-zero
	// codes become EINVAL.
	int st = status == 0 ? 0 : status == 6 ? ENOMEM : EINVAL;
	// A reply with the right id from another peer still ends the probe, but the requester gets an
	// error and no entries.
	if (peer != asked)
		st = EINVAL;
	// Only a good reply from the engine asked carries its entries.
	answer(r, st, st == 0 ? host : nullptr, st == 0 ? len : 0);
	// The host copy lives just for the answer call, so the hook must take what it needs before it
	// returns.
	if (host != nullptr)
		free(host, M_PFEIPC);
	free(r, M_PFEIPC);
	return 0;
}

void pfe_dwn_map_reply_timo(void *arg)
{
	uint32_t id = (uint32_t)(uintptr_t)arg;
	struct dwn_map_req *r = find(id);
	if (r == nullptr)
		return;
	// Unlinking before the answer means the probe is already off the list when the hook runs.
	unlink(r);
	log(LOG_DEBUG, "%s: Pending dwn map req (id %u) timed out\n", __func__, (unsigned)id);
	answer(r, ETIMEDOUT, nullptr, 0);
	free(r, M_PFEIPC);
}

// Ends each probe sent to this engine, direct or relayed, and answers with ENOENT at once instead
// of leaving the requester to wait for the time-out.
void pfe_dwn_map_pfe_down(struct pfe_peer_t *peer)
{
	if (peer == nullptr)
		return;
	peer->pfe_flags &= (uint8_t)~PFE_F_DWN_MAP_PENDING;
	for (struct dwn_map_req *r = TAILQ_FIRST(&pending), *next; r != nullptr; r = next) {
		// The next record is fetched first, because the current one may be freed in this pass.
		next = TAILQ_NEXT(r, link);
		if (r->peer != peer)
			continue;
		unlink(r);
		log(LOG_INFO, "%s: Cancelling pending dwn map req (id %u) since PFE is down", __func__, (unsigned)r->id);
		answer(r, ENOENT, nullptr, 0);
		free(r, M_PFEIPC);
	}
}

// Drops a requester's probes without an answer, as the control block to answer is the one going
// away. Replies that still arrive find no record and are dropped.
void pfe_dwn_map_delete_pending_req(struct routecb *rtcb)
{
	if (rtcb == nullptr)
		return;
	for (struct dwn_map_req *r = TAILQ_FIRST(&pending), *next; r != nullptr; r = next) {
		next = TAILQ_NEXT(r, link);
		if (r->requester != rtcb)
			continue;
		unlink(r);
		free(r, M_PFEIPC);
	}
}

int pfe_dwn_map_submit(uint32_t tnp_addr, const uint8_t *msg, uint32_t msglen, uint32_t varlen, uint32_t value)
{
	int local = 0;
	struct pfe_peer_t *peer = pfe_peer_get_remote_peer(tnp_addr, &local);
	if (peer == nullptr)
		return EHOSTUNREACH;
	// A local engine gets just the probe, which begins after the message header.
	if (local)
		return pfe_dwn_map_request(peer, msg + RTS_DWNMAP_HDRLEN, varlen, value);
	// The relayed length is the header plus the variable part rounded up to four: 10 bytes count
	// as 12, so with the 40-byte header 52 bytes must be in the message.
	uint32_t len = RTS_DWNMAP_HDRLEN + ((varlen + 3) & ~3u);
	if (len > msglen)
		return EMSGSIZE;
	return pfe_dwn_map_lcc_request(peer, msg, len, value);
}

// ---- answer entries

namespace {

inline constexpr uint64_t NH_F_PENULTIMATE = 0x200000;
inline constexpr uint8_t IFM_KIND_NONE = 31;
inline constexpr uint32_t IFL_F_ENTRY = 0x10;

struct ifl_t *nh_unit(const struct rnh_t *nh)
{
	// The unit linked to the next hop is preferred, with its stored index as the fallback. That
	// lookup may find nothing, so callers test for null.
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
		return nh->rnh_iff->iff_ifl;
	return ifl_get_by_index(nh->rnh_ifl_index);
}

// The label stack of a next hop into `labels` from slot `at`; the number
// of labels it added. A penultimate hop's single label is the implicit
// null.
uint32_t nh_labels(const struct rnh_t *nh, struct rts_dwnmap_label *labels, uint32_t at)
{
	if (!rnh_has_valid_tag(nh))
		return 0;
	struct rt_msg_nh_label gen[RT_PFE_NH_LABELS] = {};
	uint32_t n = 0;
	uint64_t flags = 0;
	rt_pfe_gen_tags(rnh_get_tag(nh), gen, &n, &flags);
	if ((flags & NH_F_PENULTIMATE) && n == 1)
		nh_gen_tag_label(nullptr, 0, 255, &gen[0]);
	uint32_t added = 0;
	// Stops when the entry is full, so the result can be less than n. Starting at slot 2 with two
	// labels fills slots 2 and 3, if the array has that many.
	for (uint32_t i = 0; i < n && at + added < RTS_DWNMAP_LABELS; i++, added++) {
		labels[at + added].word = gen[i].word;
		memcpy(labels[at + added].b, gen[i].b, sizeof(gen[i].b));
	}
	return added;
}

void nh_tag_words(const struct rnh_t *nh, struct rts_dwnmap_entry *e)
{
	// Without a valid tag the entry keeps the words it had.
	if (!rnh_has_valid_tag(nh))
		return;
	memcpy(e->tag_words, rnh_get_tag(nh) + 4, sizeof(e->tag_words));
}

void nh_address(const struct rnh_t *nh, struct rts_dwnmap_entry *e)
{
	e->af = 0;
	memset(e->addr, 0, sizeof(e->addr));
	const uint8_t *sa = nh->rnh_addr;
	if (sa == nullptr)
		return;
	// Byte 1 of a BSD socket address is its family. The address follows at offset 4 for IPv4,
	// after the port, and at offset 8 for IPv6, after port and flow information. Other families
	// are recorded with a zero address.
	e->af = sa[1];
	if (sa[1] == AF_INET)
		memcpy(e->addr, sa + 4, 4);
	else if (sa[1] == AF_INET6)
		memcpy(e->addr, sa + 8, 16);
}

} // namespace

void pfe_dwn_map_fill(const uint32_t *ids, uint8_t per_path, struct rts_dwnmap_entry *e)
{
	e->nh_id = ids[0];
	e->key = 0xffff;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(ids[0]));
	struct ifl_t *ifl = nh != nullptr ? nh_unit(nh) : nullptr;
	// A next hop needs a unit on a device with a usable media kind. Otherwise only nh_id, key and
	// valid are written, so a reader must check valid before the other fields.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_kind == IFM_KIND_NONE) {
		log(LOG_DEBUG, "%s: skipping, nh:%d (type:%d)\n", __func__, (int)ids[0], nh != nullptr ? nh->rnh_type : -1);
		e->valid = 0;
		return;
	}
	log(LOG_DEBUG, "%s: nh:%d (type:%d)\n", __func__, (int)ids[0], nh->rnh_type);
	e->valid = 1;
	e->nlabels = (uint8_t)nh_labels(nh, e->labels, 0);
	nh_tag_words(nh, e);
	const struct rnh_t *addr_nh = nh;
	// ids[1] is read only for a two-id path; with one id the array may hold a single element.
	if (per_path == 2) {
		auto *second = static_cast<struct rnh_t *>(nhid_lookup_idx(ids[1]));
		// The second hop's labels are stored after the first's. With one label from the first and
		// two from the second, nlabels ends at 3 and nh_id becomes ids[1]. A second hop that adds
		// no label leaves the entry describing the first.
		uint32_t added = second != nullptr ? nh_labels(second, e->labels, e->nlabels) : 0;
		if (added != 0) {
			// The second next hop's labels lead: it names the path.
			e->nlabels = (uint8_t)(e->nlabels + added);
			e->nh_id = ids[1];
			nh_tag_words(second, e);
			addr_nh = second;
		}
	}
	// The interface fields come from the first next hop even when the second supplied the id, tag
	// words and address.
	e->ifl_index = ifl->ifl_index;
	e->ifd_word = ifl->ifl_dev->ifd_index;
	e->ifl_flag4 = (ifl->ifl_flags & IFL_F_ENTRY) != 0;
	nh_address(addr_nh, e);
}

namespace {

void pfe_dwn_map_init(void *)
{
	// Connects the two directions: the routing socket reaches the probes through rts_services, and
	// answers go back through this hook.
	pfe_dwn_map_answer = rts_pfe_dwn_map_send_rsp;
	rts_services.pfe_dwn_map_submit = pfe_dwn_map_submit;
	rts_services.pfe_dwn_map_fill = pfe_dwn_map_fill;
	rts_services.pfe_dwn_map_drop = pfe_dwn_map_delete_pending_req;
}

} // namespace

// SI_ORDER_ANY places this among the last initialisers of its subsystem stage.
SYSINIT(pfe_dwn_map, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pfe_dwn_map_init, nullptr);
