// Route-class statistics from the forwarding engines: the request, each
// engine's fragments gathered, the sum of all engines and the family's
// baselines.
#include "sys/netpfe/stats/dfw_pfe.h"

#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/netpfe/peer/pfe_peer.h"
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

// What one engine has sent so far.
struct dfw_collector {
	struct dfw_collector *next;
	int slot;
	uint16_t id;
	uint32_t total, reply_word, frag;
	uint16_t received;               // counted in 16 bits, as the engines' replies are bounded
	bool complete;
	uint8_t *data;                   // total bytes
};

struct dfw_rt_req {
	struct pfestat_req common;
	uint16_t subtype;
	uint32_t ifl_index;
	uint8_t af, rflags;
	struct iff_t *iff;
	struct dfw_collector *collectors;
	struct dfw_rt_stats *result;
};

void collectors_free(struct dfw_rt_req *r)
{
	while (r->collectors != nullptr) {
		struct dfw_collector *c = r->collectors;
		r->collectors = c->next;
		if (c->data != nullptr)
			free(c->data, M_TEMP);
		free(c, M_TEMP);
	}
}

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
	    (r->common.cflags & PFESTAT_CF_RELAY) != 0)
		return;
	int block;
	uint16_t first, count;
	if (!baseline_range(r->subtype, &block, &first, &count))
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
	for (struct dfw_collector *c = r->collectors; c != nullptr; c = c->next) {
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
	collectors_free(r);
	if (r->result != nullptr)
		dfw_rt_stats_free(r->result);
	r->result = nullptr;
}

const struct pfestat_ops rt_ops = { nullptr, rt_postprocess, nullptr, rt_destroy };

struct dfw_rt_req *request_alloc(uint16_t subtype)
{
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_pfestati == nullptr) {
		log(LOG_ERR, "%s: pfestat info block not present\n", "dfw_pfe_request_alloc");
		return nullptr;
	}
	struct pfestat_info info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
	if ((info.cflags & 3) == PFESTAT_CF_ASYNC) {
		log(LOG_ERR, "%s: pfestat flags 0x%x unsupported\n", "dfw_pfe_request_alloc", info.cflags);
		return nullptr;
	}
	// The caller waits for the answer and frees the request itself: a
	// relayed block's asynchronous bit had the wait free it first.
	info.cflags &= (uint16_t)~PFESTAT_CF_ASYNC;
	info.subtype = subtype;
	auto *r = reinterpret_cast<struct dfw_rt_req *>(pfestat_req_create(sizeof(struct dfw_rt_req), &info, &rt_ops));
	if (r == nullptr)
		return nullptr;
	r->subtype = subtype;
	r->collectors = nullptr;
	r->result = nullptr;
	return r;
}

int send_request(struct dfw_rt_req *r, uint16_t table)
{
	struct rts_ifstate *ifs = static_cast<struct rts_ifstate *>(r->iff->iff_ifstate);
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_DFW, r->subtype, 255, 0, &set, ifs);
	if (error != 0)
		return error;
	// The class must be known to exactly the engines that count the family.
	struct rts_ifstate *cls = rtcs_get_ifs_for_stats_request(r->subtype, table);
	if (cls != nullptr) {
		struct pfestat_mask other;
		if ((error = peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_DFW, r->subtype, 255, 0, &other, cls)) != 0)
			return error;
		if (!pfestat_mask_is_equal(set, other))
			return ENOMEM;
	}
	if (pfestat_mask_empty(&set))
		return 0;
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<struct dfw_rt_stats_req *>(
	    peer_build_ipc_stats_msg(IPC_MSG_TYPE_DFW, r->subtype, sizeof(struct dfw_rt_stats_req), 255, &set));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, sizeof(*b));
	be16enc(&b->id, r->common.id);
	be32enc(&b->ifl_index, r->ifl_index);
	be16enc(&b->table, table);
	b->proto = rt_pfe_af_to_proto(r->af);
	if ((error = peer_send_multi(&set, b)) != 0 || (error = peer_flush_multi(&set)) != 0)
		return error;
	return pfestat_req_expect(&r->common, IPC_MSG_TYPE_DFW, r->subtype, 1, set);
}

int rt_stats_get_internal(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
    struct dfw_rt_stats **out, struct iff_t *iff)
{
	if (out != nullptr)
		*out = nullptr;
	if (subtype < DFW_RT_STATS_DST || subtype > DFW_RT_STATS_RPF || iff == nullptr)
		return EINVAL;
	struct dfw_rt_req *r = request_alloc(subtype);
	if (r == nullptr)
		return ENOMEM;
	r->ifl_index = ifl_index;
	r->af = af;
	r->rflags = flags;
	r->iff = iff;
	int error = send_request(r, table);
	if (error == 0)
		error = pfestat_req_wait(&r->common);
	if (error == 0 && out != nullptr) {
		*out = r->result;
		r->result = nullptr;
	}
	pfestat_req_destroy(&r->common);
	return error;
}

struct dfw_collector *collector_of(struct dfw_rt_req *r, int slot)
{
	for (struct dfw_collector *c = r->collectors; c != nullptr; c = c->next)
		if (c->slot == slot)
			return c;
	return nullptr;
}

void collector_drop(struct dfw_rt_req *r, struct dfw_collector *c)
{
	for (struct dfw_collector **pp = &r->collectors; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == c) {
			*pp = c->next;
			break;
		}
	if (c->data != nullptr)
		free(c->data, M_TEMP);
	free(c, M_TEMP);
}

// One engine's fragment; the source is done once its reply is whole, or
// once it can no longer be.
void collect(struct dfw_rt_req *r, const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	struct dfw_reply_frag f;
	if (h->length < sizeof(f)) {
		struct dfw_collector *c = collector_of(r, slot);
		if (c != nullptr)
			collector_drop(r, c);
		pfestat_req_receive(&r->common, 1, msg, slot);
		return;
	}
	memcpy(&f, body, sizeof(f));
	uint32_t frag = be32dec(&f.frag), total = be32dec(&f.total), word = be32dec(&f.reply_word);
	uint16_t id = be16dec(&f.id), len = be16dec(&f.fraglen);
	auto done = [&](struct dfw_collector *c) {
		if (c != nullptr)
			collector_drop(r, c);
		pfestat_req_receive(&r->common, 1, msg, slot);
	};
	struct dfw_collector *c = collector_of(r, slot);
	// The fragment must lie in the message and within the reply.
	if (len > h->length - sizeof(f) || total > 0xffff) {
		done(c);
		return;
	}
	if (c != nullptr) {
		if (c->id != id || c->reply_word != word || c->total != total || frag != c->frag + 1) {
			done(c);
			return;
		}
	} else {
		if (frag != 0) {
			done(nullptr);
			return;
		}
		c = static_cast<struct dfw_collector *>(malloc(sizeof(*c), M_TEMP, M_NOWAIT | M_ZERO));
		if (c == nullptr || (total != 0 && (c->data = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT))) ==
		                                       nullptr)) {
			if (c != nullptr)
				free(c, M_TEMP);
			done(nullptr);
			return;
		}
		c->slot = slot;
		c->id = id;
		c->total = total;
		c->reply_word = word;
		c->next = r->collectors;
		r->collectors = c;
	}
	c->frag = frag;
	if ((uint32_t)c->received + len > c->total) {
		done(c);
		return;
	}
	memcpy(c->data + c->received, body + sizeof(f), len);
	c->received = (uint16_t)(c->received + len);
	if (c->received == c->total) {
		c->complete = true;
		pfestat_req_receive(&r->common, 1, msg, slot);
	}
}

} // namespace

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

int dfw_pfe_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->subtype < DFW_RT_STATS_DST || h->subtype > DFW_RT_STATS_RPF) {
		log(LOG_ERR, "%s: msg subtype %d not supported for relay\n", "dfw_pfe_msg_relay", h->subtype);
		return EOPNOTSUPP;
	}
	if (h->length < 2)
		return 0;
	const uint8_t *body = pfe_msg_body(msg);
	struct pfestat_req *req = pfestat_req_lookup(be16dec(body));
	if (req == nullptr || req->ops.complete != rt_postprocess || req->subtype != h->subtype ||
	    !pfestat_req_owes(req, IPC_MSG_TYPE_DFW, h->subtype, 1, (uint32_t)slot))
		return 0;
	auto *r = reinterpret_cast<struct dfw_rt_req *>(req);
	if (h->status != 0) {
		if (h->status == DFW_RT_STATUS_NONE && h->subtype != DFW_RT_STATS_RPF) {
			struct dfw_collector *c = collector_of(r, slot);
			if (c != nullptr)
				collector_drop(r, c);
			pfestat_req_receive(req, 1, msg, slot);
		} else {
			log(LOG_ALERT, "DFW_PFE: msg type %u subtype %u opcode %u failed (err %u)\n", h->type, h->subtype,
			    h->flags, h->status);
		}
		return 0;
	}
	collect(r, msg, slot);
	return 0;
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
