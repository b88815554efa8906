// System statistics from the forwarding engines: one collection per family
// at a time, one request message for every engine that takes it, replies
// summed into the collection's block; when every engine has answered the
// block becomes the family's totals and every waiter is answered (a
// collection that times out answers them with 60). A reply is added only
// when it fits its message and comes from an engine the collection still
// waits for.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfe_stats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/netrtsock/cfg/rtsock_sysstats.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DECLARE(M_IFSTAT);

inline constexpr uint16_t IPC_MSG_TYPE_SYSSTATS = 46;

namespace {

constexpr uint32_t REPLY_LEN = 8 + SYSSTATS_BLOCK;   // id, 6 bytes, the counters
constexpr int DROP_LOG_PPS = 10;
int drop_last, drop_pps;   // Giant

uint32_t dropped;

void sysstat_pfestat_postprocess(struct pfestat_req *req, void *);
void sysstat_pfestat_complete(struct pfestat_req *req, void *);
const struct pfestat_ops sysstats_ops = { nullptr, sysstat_pfestat_postprocess, sysstat_pfestat_complete, nullptr };

bool enabled(uint16_t id)
{
	if (sysst_data != nullptr)
		return true;
	log(LOG_ERR, "Could not process the sysstats req %d, sysstats disabled\n", id);
	return false;
}

// The family's collection this request is, or null: statistics turned off
// and on again meanwhile leave a request that is no collection's.
struct sysst_kind *collection_of(struct pfestat_req *req)
{
	if (!enabled(req->id) || req->subtype >= SYSSTATS_KINDS)
		return nullptr;
	struct sysst_kind *k = &sysst_data->kind[req->subtype];
	return k->req_id == req->id ? k : nullptr;
}

void sysstat_pfestat_postprocess(struct pfestat_req *req, void *)
{
	struct sysst_kind *k = collection_of(req);
	if (k == nullptr || k->totals == nullptr || k->acc == nullptr) {
		log(LOG_ERR, "Inconsistency in sysstats data\n");
		return;
	}
	memcpy(k->totals, k->acc, SYSSTATS_BLOCK);
	free(k->acc, M_IFSTAT);
	k->acc = nullptr;
	k->req_id = 0;
	rts_sysstats_reply((uint8_t)req->subtype, 0);
}

void sysstat_pfestat_complete(struct pfestat_req *req, void *)
{
	if (req->flags & PFESTAT_F_DONE)
		return;
	struct sysst_kind *k = collection_of(req);
	if (k == nullptr)
		return;
	if (k->acc != nullptr) {
		free(k->acc, M_IFSTAT);
		k->acc = nullptr;
	}
	k->req_id = 0;
	rts_sysstats_reply((uint8_t)req->subtype, ETIMEDOUT);
}

int drop(int error, uint16_t kind, int slot, const char *why)
{
	dropped++;
	if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
		log(LOG_NOTICE, "SYSSTATS_PFE: SYSSTATS IPC op %u from peer %d dropped: %s\n", kind, slot, why);
	return error;
}

void release_waiter(struct sysstats_waiter *w)
{
	LIST_REMOVE(w, link);
	free(w, M_IFSTAT);
}

} // namespace

int sysstats_get_remotestats(uint8_t, uint8_t kind, uint32_t value, uint32_t val, uint32_t seq)
{
	if (sysst_data == nullptr || kind >= SYSSTATS_KINDS)
		return EINVAL;
	struct sysst_kind *k = &sysst_data->kind[kind];
	auto *w = static_cast<struct sysstats_waiter *>(malloc(sizeof(struct sysstats_waiter), M_IFSTAT, M_NOWAIT | M_ZERO));
	if (w == nullptr) {
		log(LOG_ERR, "sysstats_get_remotestats : No memory for sysstats socket\n");
		return ENOMEM;
	}
	w->rtcb = current_rtcb;
	w->value = value;
	w->val = val;
	w->seq = seq;
	// A collection in flight answers this reader too.
	if (!LIST_EMPTY(&k->waiters)) {
		LIST_INSERT_HEAD(&k->waiters, w, link);
		return 0;
	}
	routecb_t *cb = current_rtcb;
	struct pfestat_info info = { PFESTAT_CF_ASYNC, 0, RTS_TYPE_SYSSTATS, kind };
	if (cb != nullptr && cb->rtcb_pfestati != nullptr)
		info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
	info.cflags |= PFESTAT_CF_ASYNC;
	info.subtype = kind;
	k->acc = static_cast<uint64_t *>(malloc(SYSSTATS_BLOCK, M_IFSTAT, M_NOWAIT | M_ZERO));
	struct pfestat_req *req = k->acc != nullptr ? pfestat_req_create(96, &info, &sysstats_ops) : nullptr;
	if (req == nullptr) {
		if (k->acc != nullptr)
			free(k->acc, M_IFSTAT);
		k->acc = nullptr;
		free(w, M_IFSTAT);
		return ENOMEM;
	}
	LIST_INSERT_HEAD(&k->waiters, w, link);
	k->req_id = req->id;
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_SYSSTATS, kind, 255, 0, &set, nullptr);
	if (error == 0 && !pfestat_mask_empty(&set)) {
		error = peer_stats_writeable(&set);
		if (error == EAGAIN)
			error = ENOMEM;
		void *b = error == 0 ? peer_build_ipc_stats_msg(IPC_MSG_TYPE_SYSSTATS, kind, 2, 255, &set) : nullptr;
		if (error == 0 && b == nullptr)
			error = ENOMEM;
		if (error == 0) {
			be16enc(b, req->id);
			if ((error = peer_send_multi(&set, b)) == 0 && (error = peer_flush_multi(&set)) == 0)
				error = pfestat_req_expect(req, IPC_MSG_TYPE_SYSSTATS, kind, 0, set);
		}
	}
	if (error != 0) {
		release_waiter(w);
		if (k->acc != nullptr)
			free(k->acc, M_IFSTAT);
		k->acc = nullptr;
		k->req_id = 0;
		pfestat_req_destroy(req);
		return error;
	}
	// No engine asked: the collection ends here, its waiters answered with
	// zeros; else the callbacks answer once the replies are in.
	error = pfestat_req_wait(req);
	return error == EAGAIN ? 0 : error;
}

int sysstats_pfe_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (sysst_data == nullptr) {
		log(LOG_ERR, "could not process sysstats request, sysstats disabled\n");
		return ENOENT;
	}
	struct pfe_peer_t *peer = pfe_index_to_peer(slot);
	if (peer == nullptr && ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
		log(LOG_NOTICE, "SYSSTATS_PFE: SYSSTATS IPC op %u : peer idx %d invalid\n", h->subtype, slot);
	if (h->status != 0) {
		if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
			log(LOG_NOTICE, "SYSSTATS_PFE: SYSSTATS IPC op %u failed, err %u\n", h->subtype, h->status);
		return 0;
	}
	if (h->subtype >= SYSSTATS_KINDS)
		return drop(EINVAL, h->subtype, slot, "no such family");
	if (h->length < REPLY_LEN)
		return drop(EINVAL, h->subtype, slot, "shorter than its counters");
	const uint8_t *b = pfe_msg_body(msg);
	uint16_t id = be16dec(b);
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0 || req->ops.complete != sysstat_pfestat_postprocess) {
		if (peer != nullptr && ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
			log(LOG_NOTICE, "Could not find the sysstats request id = %d, peer_class %d, peer_index %d peer_type %d\n",
			    id, peer->pfe_class, peer->pfe_index, peer->pfe_type);
		return drop(ENOENT, h->subtype, slot, "no such request");
	}
	if (req->subtype != h->subtype)
		return drop(ENOENT, h->subtype, slot, "a collection of the other family");
	if (sysst_data->kind[h->subtype].req_id != id)
		return drop(ENOENT, h->subtype, slot, "a collection from before statistics were turned on");
	if (!pfestat_req_owes(req, IPC_MSG_TYPE_SYSSTATS, h->subtype, 0, (uint32_t)slot))
		return drop(ENOENT, h->subtype, slot, "not asked");
	uint64_t *acc = sysst_data->kind[h->subtype].acc;
	if (acc != nullptr)
		for (uint32_t i = 0; i < SYSSTATS_COUNTERS; i++) {
			uint64_t v = be64dec(b + 8 + 8 * i);
			// Sums that would wrap stay at the largest count.
			acc[i] = acc[i] + v < acc[i] ? UINT64_MAX : acc[i] + v;
		}
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}

uint32_t sysstats_replies_dropped(void) { return dropped; }

namespace {

void pfe_sysstats_init(void *)
{
	rts_services.sysstats_get_remotestats = sysstats_get_remotestats;
	pfe_peer_msg_register(IPC_MSG_TYPE_SYSSTATS, sysstats_pfe_msg_handler);
}

} // namespace

SYSINIT(pfe_sysstats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pfe_sysstats_init, nullptr);
