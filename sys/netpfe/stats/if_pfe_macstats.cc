// MAC statistics and MAC database requests of an Ethernet port to the
// forwarding engines of its slot.
#include "sys/netpfe/stats/if_pfe_macstats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"

#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"

int if_pfe_ifd_slot_send(struct ifd_t *ifd, uint16_t subtype, const void *body, uint32_t len, bool sync,
    struct pfestat_mask *sent)
{
	uint32_t bits = pfe_stat_get_max_peer();
	pfestat_mask_init(sent, bits > 64 ? bits : 64);
	uint32_t slot = get_peer_index_by_pic_type(ifd);
	uint8_t cmask = get_peer_class_mask(ifd, nullptr);
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	int e = sync ? peer_get_slot_sync_send_ifs_mask(IPC_MSG_TYPE_IFM, subtype, slot, cmask, sent, ifs)
		     : peer_get_multi_slot_ifs_mask(IPC_MSG_TYPE_IFM, subtype, slot, cmask, sent, ifs);
	if (e != 0)
		return e;
	// A message no peer wants is not built.
	if (pfestat_mask_empty(sent))
		return 0;
	void *b = peer_build_ipc_stats_msg(IPC_MSG_TYPE_IFM, subtype, len, slot, sent);
	if (b == nullptr)
		return ENOMEM;
	memcpy(b, body, len);
	e = peer_send_multi(sent, b);
	return e != 0 ? e : peer_flush_multi(sent);
}

int if_pfe_ifd_ask_engines(struct ifd_t *ifd, const struct if_pfe_ask *ask)
{
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct pfestat_info info = { 0, 0, RTS_TYPE_IFDS, ask->kinds[0] };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestat_req), &info, ask->ops);
	if (req == nullptr)
		return ENOMEM;
	be16enc(static_cast<uint8_t *>(ask->body) + ask->id_at, req->id);
	int sum = 0;
	bool expecting = false;
	for (uint32_t k = 0; k < ask->nkinds && k < nitems(ask->kinds); k++) {
		struct pfestat_mask sent;
		int e = if_pfe_ifd_slot_send(ifd, ask->kinds[k], ask->body, ask->len, true, &sent);
		if (e == 35)
			e = ENOMEM;
		if (e == 0 && !pfestat_mask_empty(&sent)) {
			e = pfestat_req_expect(req, IPC_MSG_TYPE_IFM, ask->kinds[k], 0, sent);
			expecting = expecting || e == 0;
		}
		sum += e;
	}
	if (sum != 0 || !expecting) {
		pfestat_req_destroy(req);
		return sum;
	}
	// The last reference goes with the wait: the request is released.
	const uint16_t index = ifd->ifd_index;
	const uint32_t gen = ifd->ifd_gen;
	pfestat_req_ref(req);
	int w = pfestat_req_wait(req);
	pfestat_req_unref(req);
	// The device may have been deleted while the engines were asked.
	if (ifd_again(index, gen) != ifd)
		return ENOENT;
	if (w == 2 || w == 35)
		return w;
	if (w != 0 && ask->timeout_log != nullptr)
		log(LOG_DEBUG, "%s", ask->timeout_log);
	return 0;
}

namespace {

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

// The common steps: nothing for an absent port; a get then waits for one
// reply from every peer it went to.
int mac_request(struct ifd_t *ifd, uint16_t subtype, const void *body, uint32_t len, struct pfestat_req *req,
    bool expect)
{
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct pfestat_mask sent;
	int e = if_pfe_ifd_slot_send(ifd, subtype, body, len, true, &sent);
	if (e != 0 || !expect || pfestat_mask_empty(&sent))
		return e;
	return pfestat_req_expect(req, IPC_MSG_TYPE_IFM, subtype, 0, sent);
}

uint32_t clear_index(const struct ifd_t *ifd, const struct ifl_t *ifl, int whole)
{
	return whole || ifl == nullptr ? ifd->ifd_index : ifl->ifl_index;
}

} // namespace

int if_msg_get_ifdmacstats(struct ifd_t *ifd, const struct if_pfe_macstats_rec *rec, struct pfestat_req *req)
{
	if (ifd == nullptr || rec == nullptr || req == nullptr)
		return EINVAL;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_get_ifdmacstats(%s #%d)\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct if_msg_ge_mac_stats_body b = {};
	be32enc(&b.ifd_index, ifd->ifd_index);
	be16enc(&b.req_id, req->id);
	be64enc(&b.first, rec->first);
	be16enc(&b.channel, rec->channel & 0x1fff);
	return mac_request(ifd, IF_MSG_GE_MAC_STATS, &b, sizeof(b), req, true);
}

int if_msg_get_ifdmacdb(struct ifd_t *ifd, const struct if_pfe_macdb_query *query, struct pfestat_req *req)
{
	if (ifd == nullptr || query == nullptr || req == nullptr)
		return EINVAL;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_get_ifdmacdb(%s #%d)\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct if_msg_ge_mac_db_body b = {};
	be32enc(&b.ifd_index, ifd->ifd_index);
	be16enc(&b.req_id, req->id);
	be16enc(&b.selector, query->selector);
	be16enc(&b.handle, query->handle);
	return mac_request(ifd, IF_MSG_GE_MAC_DB, &b, sizeof(b), req, true);
}

int if_msg_clear_ifdmacstats(struct ifd_t *ifd, struct ifl_t *ifl, int whole_device, struct pfestat_req *req)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_clear_ifdmacstats(%s %d)\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct if_msg_ge_clear_mac_stats_body b = {};
	be32enc(&b.index, clear_index(ifd, ifl, whole_device));
	be16enc(&b.req_id, req->id);
	b.whole_device = whole_device ? 1 : 0;
	return mac_request(ifd, IF_MSG_GE_CLEAR_MAC_STATS, &b, sizeof(b), req, false);
}

int if_msg_clear_ifdmacdb(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t sel_low, uint32_t sel_high, uint8_t option,
    int whole_device, struct pfestat_req *req)
{
	if (ifd == nullptr || req == nullptr)
		return EINVAL;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_clear_ifdmacdb(%s %d)\n", ifd->ifd_name, (int)ifd->ifd_index);
	struct if_msg_ge_clear_mac_db_body b = {};
	be32enc(&b.index, clear_index(ifd, ifl, whole_device));
	be16enc(&b.req_id, req->id);
	b.option = option;
	b.whole_device = whole_device ? 1 : 0;
	be64enc(&b.selector, (uint64_t)sel_high << 32 | sel_low);
	return mac_request(ifd, IF_MSG_GE_CLEAR_MAC_DB, &b, sizeof(b), req, false);
}

namespace {

struct ifd_macstat_req {
	struct pfestat_req common;
	uint16_t ifd_index;
	uint32_t ifd_gen;
};

const struct pfestat_ops macstat_ops = {};

} // namespace

int ifd_ge_macstat_req_pending(struct ifd_t *, struct pfestat_req **req, struct pfestat_req *pending)
{
	return if_pfestat_req_pending(pending, req);
}

int ifd_ge_macstat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifd_t *ifd, uint16_t rts_type,
    uint8_t kind)
{
	*out = nullptr;
	if (ifd == nullptr || size < IFD_MACSTAT_REQ_MIN)
		return EINVAL;
	// The request's own record fits whatever the caller asked for.
	if (size < sizeof(struct ifd_macstat_req))
		size = sizeof(struct ifd_macstat_req);
	// The daemon's request's id and relay id when it is served here; a MAC
	// get always waits.
	struct pfestat_info info = { 0, 0, rts_type, kind };
	routecb_t *cb = current_rtcb;
	if (cb != nullptr && cb->rtcb_pfestati != nullptr) {
		info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
		info.type = rts_type;
		info.subtype = kind;
	}
	info.cflags = 0;
	struct pfestat_req *req = pfestat_req_create(size, &info, &macstat_ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct ifd_macstat_req *>(req);
	r->ifd_index = ifd->ifd_index;
	r->ifd_gen = ifd->ifd_gen;
	*out = req;
	return 0;
}

int ifd_ge_macstat_req_wait(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_req **pending)
{
	const char *who = "ifd_ge_macstat_req_wait_internal";
	auto *r = reinterpret_cast<struct ifd_macstat_req *>(req);
	const uint16_t id = req->id;
	*pending = req;
	pfestat_req_ref(req);
	int error = pfestat_req_wait(req);
	struct ifd_t *now = ifd_again(r->ifd_index, r->ifd_gen);
	if (now != ifd) {
		log(LOG_DEBUG, "%s: ifd %s \n", who, ifd_get_by_index(r->ifd_index) != nullptr ? "reused" : "gone");
		error = ENOENT;
	} else if (*pending != req) {
		log(LOG_DEBUG, "%s: ifd %s, stats_req %p, sreq_id %d, new sreq_id %d", who, ifd->ifd_name, req, (int)id,
		    *pending != nullptr ? (int)(*pending)->id : 0);
		error = ENOENT;
	} else {
		*pending = nullptr;
	}
	pfestat_req_unref(req);
	return error;
}

void ifd_ge_macstat_req_free(struct pfestat_req *req) { ifd_pfestat_req_free(req); }
