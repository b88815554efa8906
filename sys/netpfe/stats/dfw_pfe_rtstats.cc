// Route-class statistics from the forwarding engines: the request, each
// engine's fragments gathered, the sum of all engines and the family's
// baselines.
#include "sys/netpfe/stats/dfw_pfe.h"

#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe_req.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"


namespace {

struct dfw_rt_req {
	struct dfw_pfe_req base;
	uint32_t ifl_index;
	uint8_t af, rflags;
	struct iff_t *iff;
	struct dfw_rt_stats *result;
};

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// A wire record in host order.
void rec_to_host(uint8_t *rec)
{
	he32enc(rec + DFW_RT_REC_WORD, be32dec(rec + DFW_RT_REC_WORD));
	uint16_t cls = be16dec(rec + DFW_RT_REC_CLASS);
	memcpy(rec + DFW_RT_REC_CLASS, &cls, 2);
	for (uint32_t off : { DFW_RT_REC_PACKETS, DFW_RT_REC_BYTES, DFW_RT_REC_COUNT64 })
		he64enc(rec + off, be64dec(rec + off));
	he32enc(rec + DFW_RT_REC_COUNT32, be32dec(rec + DFW_RT_REC_COUNT32));
}

void rec_add(uint8_t *sum, const uint8_t *wire)
{
	for (uint32_t off : { DFW_RT_REC_PACKETS, DFW_RT_REC_BYTES, DFW_RT_REC_COUNT64 })
		he64enc(sum + off, sat_add(he64dec(sum + off), be64dec(wire + off)));
	uint32_t a = he32dec(sum + DFW_RT_REC_COUNT32), b = be32dec(wire + DFW_RT_REC_COUNT32);
	he32enc(sum + DFW_RT_REC_COUNT32, a + b < a ? UINT32_MAX : a + b);
}

// The family's baseline block of a subtype: its index in the holder, the
// first class it covers and how many.
bool baseline_range(uint16_t subtype, int *block, uint16_t *first, uint16_t *count)
{
	switch (subtype) {
	case DFW_RT_STATS_DST: *block = 0, *first = 129, *count = 126; return true;
	case DFW_RT_STATS_SRC: *block = 1, *first = 1, *count = 126; return true;
	case DFW_RT_STATS_RPF: *block = 2, *first = 0, *count = 1; return true;
	}
	return false;
}

void apply_baselines(struct dfw_rt_req *r)
{
	struct dfw_rt_stats *s = r->result;
	if (s == nullptr || (r->rflags & (DFW_RT_F_BASELINE | DFW_RT_F_SINCE)) == 0)
		return;
	// The family may have gone while the engines answered.
	if (iff_get_by_index(r->af, r->ifl_index) != r->iff || r->iff->iff_class_stats == nullptr ||
	    (r->base.common.cflags & PFESTAT_CF_RELAY) != 0)
		return;
	int block;
	uint16_t first, count;
	if (!baseline_range(r->base.subtype, &block, &first, &count))
		return;
	auto *base = static_cast<uint8_t *>(static_cast<void **>(r->iff->iff_class_stats)[block]);
	if (base == nullptr)
		return;
	for (uint32_t i = 0; i < s->count && i < count; i++) {
		uint8_t *rec = s->rec + (size_t)i * DFW_RT_REC;
		uint16_t cls;
		memcpy(&cls, rec + DFW_RT_REC_CLASS, 2);
		if (cls < first || cls - first >= count)
			continue;
		uint8_t *b = base + (size_t)(cls - first) * 16;
		for (uint32_t k = 0; k < 2; k++) {
			uint32_t off = k == 0 ? DFW_RT_REC_PACKETS : DFW_RT_REC_BYTES;
			uint64_t v = he64dec(rec + off), bl = he64dec(b + 8 * k);
			if (r->rflags & DFW_RT_F_BASELINE)
				he64enc(b + 8 * k, v);
			else if (v >= bl)
				he64enc(rec + off, v - bl);
		}
	}
}

// Every engine is in: the first complete reply is the sum, the others
// add into it record by record.
void rt_postprocess(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct dfw_rt_req *>(req);
	for (struct dfw_collector *c = r->base.collectors; c != nullptr; c = c->next) {
		if (!c->complete)
			continue;
		uint32_t n = c->total / DFW_RT_REC;
		if (r->result == nullptr) {
			r->result = static_cast<struct dfw_rt_stats *>(
			    malloc(sizeof(struct dfw_rt_stats) + (size_t)n * DFW_RT_REC, M_TEMP, M_NOWAIT | M_ZERO));
			if (r->result == nullptr)
				return;
			r->result->count = n;
			memcpy(r->result->rec, c->data, (size_t)n * DFW_RT_REC);
			for (uint32_t i = 0; i < n; i++)
				rec_to_host(r->result->rec + (size_t)i * DFW_RT_REC);
			continue;
		}
		for (uint32_t i = 0; i < n && i < r->result->count; i++)
			rec_add(r->result->rec + (size_t)i * DFW_RT_REC, c->data + (size_t)i * DFW_RT_REC);
	}
	apply_baselines(r);
}

void rt_destroy(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct dfw_rt_req *>(req);
	dfw_pfe_collectors_free(&r->base);
	if (r->result != nullptr)
		dfw_rt_stats_free(r->result);
	r->result = nullptr;
}

int send_request(struct dfw_rt_req *r, uint16_t table)
{
	struct rts_ifstate *ifs = static_cast<struct rts_ifstate *>(r->iff->iff_ifstate);
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_DFW, r->base.subtype, 255, 0, &set, ifs);
	if (error != 0)
		return error;
	// The class must be known to exactly the engines that count the family.
	struct rts_ifstate *cls = rtcs_get_ifs_for_stats_request(r->base.subtype, table);
	if (cls != nullptr) {
		struct pfestat_mask other;
		if ((error = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_DFW, r->base.subtype, 255, 0, &other, cls)) != 0)
			return error;
		if (!pfestat_mask_is_equal(set, other))
			return ENOMEM;
	}
	if (pfestat_mask_empty(&set))
		return 0;
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<struct dfw_rt_stats_req *>(
	    peer_build_ipc_stats_msg(IPC_MSG_TYPE_DFW, r->base.subtype, sizeof(struct dfw_rt_stats_req), 255, &set));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, sizeof(*b));
	be16enc(&b->id, r->base.common.id);
	be32enc(&b->ifl_index, r->ifl_index);
	be16enc(&b->table, table);
	b->proto = rt_pfe_af_to_proto(r->af);
	if ((error = peer_send_multi(&set, b)) != 0 || (error = peer_flush_multi(&set)) != 0)
		return error;
	return pfestat_req_expect(&r->base.common, IPC_MSG_TYPE_DFW, r->base.subtype, 1, set);
}

int rt_stats_get_internal(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
    struct dfw_rt_stats **out, struct iff_t *iff)
{
	if (out != nullptr)
		*out = nullptr;
	if (subtype < DFW_RT_STATS_DST || subtype > DFW_RT_STATS_RPF || iff == nullptr)
		return EINVAL;
	auto *r = reinterpret_cast<struct dfw_rt_req *>(dfw_pfe_request_alloc(subtype, sizeof(struct dfw_rt_req), &dfw_rt_ops));
	if (r == nullptr)
		return ENOMEM;
	r->ifl_index = ifl_index;
	r->af = af;
	r->rflags = flags;
	r->iff = iff;
	r->result = nullptr;
	int error = send_request(r, table);
	if (error == 0)
		error = pfestat_req_wait(&r->base.common);
	if (error == 0 && out != nullptr) {
		*out = r->result;
		r->result = nullptr;
	}
	pfestat_req_destroy(&r->base.common);
	return error;
}

} // namespace

const struct pfestat_ops dfw_rt_ops = { nullptr, rt_postprocess, nullptr, rt_destroy };

void dfw_rt_stats_free(struct dfw_rt_stats *s)
{
	if (s != nullptr)
		free(s, M_TEMP);
}

int dfw_pfe_rt_stats_get(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
    struct dfw_rt_stats **out, struct iff_t *iff)
{
	return rt_stats_get_internal(subtype, table, ifl_index, af, flags, out, iff);
}

int dfw_pfe_rt_stats_clear(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, struct iff_t *iff)
{
	struct dfw_rt_stats *s = nullptr;
	int error = rt_stats_get_internal(subtype, table, ifl_index, af, DFW_RT_F_BASELINE, &s, iff);
	dfw_rt_stats_free(s);
	return error;
}

namespace {

void dfw_pfe_rtstats_init(void *)
{
	rts_services.dfw_pfe_rt_stats_get = dfw_pfe_rt_stats_get;
	rts_services.dfw_pfe_rt_stats_clear = dfw_pfe_rt_stats_clear;
	rts_services.dfw_rt_stats_free = dfw_rt_stats_free;
	pfe_peer_msg_register(IPC_MSG_TYPE_DFW, dfw_pfe_msg_handler);
}

} // namespace

SYSINIT(dfw_pfe_rtstats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, dfw_pfe_rtstats_init, nullptr);
