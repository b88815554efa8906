// Firewall counters, policers and logs from the forwarding engines: the
// requests to the engines that hold a filter, each engine's reply gathered
// from its fragments, the engines' replies merged (counters summed, logs
// joined), and the clears that await no reply. Every type-11 reply of an
// engine comes through dfw_pfe_msg_handler.
#include "sys/netpfe/stats/dfw_pfe.h"

#include <initializer_list>

#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"

#include "sys/net/dfw/dfw.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/dfw_pfe_req.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netrtsock/rt/rtsock_dfw.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t REC = sizeof(struct dfw_counter_rec), LOGREC = sizeof(struct dfw_log_rec);

struct dfw_collector *collector_of(struct dfw_pfe_req *r, int slot)
{
	for (struct dfw_collector *c = r->collectors; c != nullptr; c = c->next)
		if (c->slot == slot)
			return c;
	return nullptr;
}

void collector_drop(struct dfw_pfe_req *r, struct dfw_collector *c)
{
	if (c == nullptr)
		return;
	for (struct dfw_collector **pp = &r->collectors; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == c) {
			*pp = c->next;
			break;
		}
	if (c->data != nullptr)
		free(c->data, M_TEMP);
	free(c, M_TEMP);
}

void rec_to_host(uint8_t *rec)
{
	uint16_t kind = be16dec(rec + DFW_WIRE_REC_KIND);
	memcpy(rec + DFW_WIRE_REC_KIND, &kind, 2);
	he64enc(rec + DFW_WIRE_REC_PACKETS, be64dec(rec + DFW_WIRE_REC_PACKETS));
	he64enc(rec + DFW_WIRE_REC_BYTES, be64dec(rec + DFW_WIRE_REC_BYTES));
}

void log_to_host(uint8_t *e)
{
	he32enc(e + DFW_WIRE_LOG_INDEX, be16dec(e + DFW_WIRE_LOG_INDEX));
	he64enc(e + DFW_WIRE_LOG_TIME, be64dec(e + DFW_WIRE_LOG_TIME));
	uint16_t w18 = be16dec(e + DFW_WIRE_LOG_W18);
	memcpy(e + DFW_WIRE_LOG_W18, &w18, 2);
	he32enc(e + DFW_WIRE_LOG_W24, be32dec(e + DFW_WIRE_LOG_W24));
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

void result_set(struct dfw_stat_req *r, uint8_t *data, uint32_t len, uint32_t count)
{
	if (r->result != nullptr)
		free(r->result, M_TEMP);
	r->result = data;
	r->result_len = len;
	r->result_count = count;
}

// Counters: the first whole reply is the sum; a later one no longer than
// it adds into it record by record, a longer one takes its place.
void merge_counters(struct dfw_stat_req *r)
{
	for (struct dfw_collector *c = r->base.collectors; c != nullptr; c = c->next) {
		if (!c->complete)
			continue;
		uint32_t n = c->total / REC;
		if (r->result != nullptr && n <= r->result_count) {
			for (uint32_t i = 0; i < n; i++) {
				uint8_t *sum = r->result + (size_t)i * REC, *rec = c->data + (size_t)i * REC;
				rec_to_host(rec);
				for (uint32_t off : { DFW_WIRE_REC_PACKETS, DFW_WIRE_REC_BYTES })
					he64enc(sum + off, sat_add(he64dec(sum + off), he64dec(rec + off)));
			}
			continue;
		}
		for (uint32_t i = 0; i < n; i++)
			rec_to_host(c->data + (size_t)i * REC);
		// the chain moves into the result
		result_set(r, c->data, n * REC, n);
		c->data = nullptr;
		c->complete = false;
	}
}

// Logs: every engine's entries, engine after engine.
void merge_logs(struct dfw_stat_req *r)
{
	uint32_t len = 0;
	for (struct dfw_collector *c = r->base.collectors; c != nullptr; c = c->next)
		if (c->complete)
			len += c->total / LOGREC * LOGREC;
	if (len == 0)
		return;
	auto *out = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
	if (out == nullptr)
		return;
	uint32_t at = 0;
	for (struct dfw_collector *c = r->base.collectors; c != nullptr; c = c->next) {
		if (!c->complete)
			continue;
		for (uint32_t i = 0; i < c->total / LOGREC; i++, at += LOGREC) {
			memcpy(out + at, c->data + (size_t)i * LOGREC, LOGREC);
			log_to_host(out + at);
		}
	}
	result_set(r, out, len, len / LOGREC);
}

void stat_postprocess(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct dfw_stat_req *>(req);
	switch (r->base.subtype) {
	case DFW_PFE_LOG_GET:
		merge_logs(r);
		break;
	case DFW_PFE_COUNTER_GET:
	case DFW_PFE_PSA_GET:
		merge_counters(r);
		break;
	default:
		log(LOG_ERR, "%s: dfw request %d subtype %d not supported for post process\n",
		    "dfw_pfe_request_postprocess", req->id, r->base.subtype);
	}
}

void stat_destroy(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct dfw_stat_req *>(req);
	dfw_pfe_collectors_free(&r->base);
	result_set(r, nullptr, 0, 0);
}


// An asynchronous counter get: nobody waits; its end answers the socket
// that asked, with the merged records once every engine has given its
// reply, with none (flagged incomplete) when the time ran out first.
struct dfw_async_req {
	struct dfw_stat_req stat;
	struct dfw_async_reply to;
};

void async_answer(struct dfw_async_req *r, const char *who, bool incomplete)
{
	struct socket *so = pfestat_req_socket(&r->stat.base.common);
	if (so == nullptr) {
		log(LOG_INFO, "%s: lost our socket\n", who);
		return;
	}
	struct mbuf *list = nullptr;
	const struct dfw_async_reply &t = r->to;
	if (rts_dfwsmput(t.op, t.seq, t.source, incomplete, t.index, t.ctx1, t.ctx2,
		incomplete ? nullptr : r->stat.result, incomplete ? 0 : r->stat.result_len, &list) != 0)
		return;
	dfw_sm_reply(so, list);
}

void async_complete(struct pfestat_req *req, void *)
{
	stat_postprocess(req, nullptr);
	async_answer(reinterpret_cast<struct dfw_async_req *>(req), "dfw_pfe_request_postprocess", false);
}

// A request that ends without every reply (timed out, aborted) still
// answers: the daemon waits for it.
void async_done(struct pfestat_req *req, void *)
{
	if ((req->flags & PFESTAT_F_DONE) == 0)
		async_answer(reinterpret_cast<struct dfw_async_req *>(req), "dfw_pfe_request_complete", true);
}

const struct pfestat_ops dfw_async_ops = { nullptr, async_complete, async_done, stat_destroy };


// The ifstate record whose engines hold a filter: the installed filter's,
// else that of the configuration blob the engines alone hold. *none when
// nothing is to be asked (a filter the engines do not run).
int filter_record(uint32_t index, struct rts_ifstate **ifs, bool *none)
{
	*none = false;
	*ifs = nullptr;
	struct dfw_filter *f = dfw_filter_lookup(index);
	if (f != nullptr && f->image != nullptr) {
		if (f->image->dph_target == DPH_TARGET_UNCHECKED || f->ifstate == nullptr)
			*none = true;
		*ifs = static_cast<struct rts_ifstate *>(f->ifstate);
		return 0;
	}
	struct gencfg *g = dfw_get_filter_head(index);
	if (g == nullptr || g->gc_ifstate == nullptr)
		return ENOENT;
	*ifs = g->gc_ifstate;
	return 0;
}

using fill_fn = void (*)(uint8_t *body, const void *arg);

// The request to the engines of a record (every engine without one);
// *asked false when no engine is to be asked.
int send_get(struct dfw_pfe_req *r, struct rts_ifstate *ifs, uint32_t len, fill_fn fill, const void *arg, bool *asked)
{
	*asked = false;
	struct pfestat_mask set;
	int error = peer_stats_targets(IPC_MSG_TYPE_DFW, r->subtype, ifs, &set);
	if (error != 0 || pfestat_mask_empty(&set))
		return error;
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(IPC_MSG_TYPE_DFW, r->subtype, len, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, len);
	fill(b, arg);
	if ((error = peer_send_multi(&set, b)) != 0 || (error = peer_flush_multi(&set)) != 0)
		return error;
	*asked = true;
	return pfestat_req_expect(&r->common, IPC_MSG_TYPE_DFW, r->subtype, 1, set);
}

// A clear to the engines of a record: nothing awaited.
int send_clear(uint16_t subtype, struct rts_ifstate *ifs, uint32_t len, fill_fn fill, const void *arg)
{
	struct pfestat_mask set;
	int error = subtype == DFW_PFE_LOG_CLEAR ?
	    peer_get_multi_stats_ifs_mask(IPC_MSG_TYPE_DFW, subtype, 255, 0, &set, ifs) :
	    peer_get_multi_slot_ifs_mask(IPC_MSG_TYPE_DFW, subtype, 255, 0, &set, ifs);
	if (error != 0)
		return error;
	if (pfestat_mask_empty(&set))
		return 0;
	if (subtype == DFW_PFE_LOG_CLEAR && (error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(IPC_MSG_TYPE_DFW, subtype, len, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, len);
	fill(b, arg);
	if ((error = peer_send_multi(&set, b)) != 0)
		return error;
	return peer_flush_multi(&set);
}

// The wait, and whether the filter asked about is still the one it was.
int request_wait(const struct dfw_filter *f, uint32_t generation, uint32_t index, struct dfw_pfe_req *r)
{
	int error = pfestat_req_wait(&r->common);
	if (error == 0 && f != nullptr) {
		const struct dfw_filter *now = dfw_filter_lookup(index);
		if (now != f || now->generation != generation) {
			log(LOG_DEBUG, "%s:Filter num=%d got deleted/changed\n", "dfw_pfe_request_wait", (int)index);
			error = ENOENT;
		}
	}
	return error;
}

struct counter_args {
	uint16_t id;
	uint32_t index, start, match;
	uint8_t type, three;
	const char *name;
	uint32_t name_len;
};

// The requesting socket asked for its answer later (and not as a relay).
bool async_mode(void)
{
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_pfestati == nullptr)
		return false;
	return (static_cast<const struct pfestat_info *>(cb->rtcb_pfestati)->cflags & 3) == PFESTAT_CF_ASYNC;
}

// The same get to the line-card chassis' routing engines: the request
// then also waits for their closes.
int lcc_get(uint16_t subtype, struct pfestat_req *req, struct rts_ifstate *ifs, bool *asked)
{
	int error = 0;
	if (subtype == DFW_PFE_COUNTER_GET)
		error = dfw_re_fwstats_get(req, ifs);
	else if (subtype == DFW_PFE_LOG_GET)
		error = dfw_re_fwlog_get(req, ifs);
	if (req->sendmask_inuse != 0)
		*asked = true;
	return error;
}

// The asynchronous get: EAGAIN once the engines are asked, the request
// then ends by itself; 0 with nothing when no engine is to be asked.
int async_get(uint16_t subtype, struct rts_ifstate *ifs, uint32_t len, fill_fn fill, struct counter_args *a,
    const struct dfw_async_reply *later)
{
	routecb_t *cb = current_rtcb;
	struct pfestat_info info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
	info.subtype = subtype;
	auto *r = reinterpret_cast<struct dfw_async_req *>(pfestat_req_create(sizeof(struct dfw_async_req), &info,
	    &dfw_async_ops));
	if (r == nullptr)
		return ENOMEM;
	r->stat.base.subtype = subtype;
	r->to = *later;
	if (later->so == nullptr || sotortcb(later->so) == nullptr)
		log(LOG_ERR, "%s: sotoroutecb(reply_socket) returned NULL\n", "dfw_pfe_counter_get");
	else
		pfestat_req_track_socket(&r->stat.base.common, later->so);
	a->id = r->stat.base.common.id;
	bool asked;
	int error = send_get(&r->stat.base, ifs, len, fill, a, &asked);
	if (error == 0)
		error = lcc_get(subtype, &r->stat.base.common, ifs, &asked);
	if (error != 0 || !asked) {
		pfestat_req_destroy(&r->stat.base.common);
		return error;
	}
	// arms the time-out; the request is the statistics service's now
	return pfestat_req_wait(&r->stat.base.common);
}

// A get to the engines and its merged answer, the request destroyed.
int engines_get(uint16_t subtype, bool every, uint32_t len, fill_fn fill, struct counter_args *a, uint8_t **out,
    uint32_t *out_len, uint32_t *count, const struct dfw_async_reply *later = nullptr)
{
	*out = nullptr;
	*out_len = 0;
	if (count != nullptr)
		*count = 0;
	struct rts_ifstate *ifs = nullptr;
	const struct dfw_filter *f = nullptr;
	uint32_t generation = 0;
	uint32_t index = a->index;
	if (!every) {
		bool none;
		if (int e = filter_record(index, &ifs, &none))
			return e;
		if (none)
			return 0;
		if ((f = dfw_filter_lookup(index)) != nullptr)
			generation = f->generation;
	}
	if (later != nullptr && async_mode())
		return async_get(subtype, ifs, len, fill, a, later);
	auto *r = reinterpret_cast<struct dfw_stat_req *>(dfw_pfe_request_alloc(subtype, sizeof(struct dfw_stat_req),
	    &dfw_stat_ops));
	if (r == nullptr)
		return ENOMEM;
	r->result = nullptr;
	r->result_len = r->result_count = 0;
	a->id = r->base.common.id;
	bool asked;
	int error = send_get(&r->base, ifs, len, fill, a, &asked);
	if (error == 0)
		error = lcc_get(subtype, &r->base.common, ifs, &asked);
	if (error == 0 && asked)
		error = request_wait(f, generation, index, &r->base);
	if (error == 0) {
		*out = r->result;
		*out_len = r->result_len;
		if (count != nullptr)
			*count = r->result_count;
		r->result = nullptr;
	}
	pfestat_req_destroy(&r->base.common);
	return error;
}


uint32_t name_room(uint32_t len) { return len < DFW_NAME_LEN ? len : DFW_NAME_LEN; }

void fill_log(uint8_t *body, const void *arg)
{
	auto *a = static_cast<const struct counter_args *>(arg);
	auto *b = reinterpret_cast<struct dfw_pfe_counter_req *>(body);
	be16enc(b->id, a->id);
	be32enc(b->match, a->match);
	be32enc(b->index, a->index);
}

// A counter get's body is a log get's with the counter fields.
void fill_counter(uint8_t *body, const void *arg)
{
	fill_log(body, arg);
	auto *a = static_cast<const struct counter_args *>(arg);
	auto *b = reinterpret_cast<struct dfw_pfe_counter_req *>(body);
	be32enc(b->start, a->start);
	b->type = a->type;
	b->three = a->three;
	uint32_t n = a->name != nullptr ? name_room(a->name_len) : 0;
	be16enc(b->name_len, (uint16_t)n);
	memcpy(b->name, a->name, n);
}

void fill_log_clear(uint8_t *body, const void *)
{
	reinterpret_cast<struct dfw_pfe_counter_req *>(body)->id[1] = DFW_PFE_LOG_CLEAR_ID;
}

struct reset_args {
	uint32_t index;
	const char *name;
	uint32_t name_len;
	uint8_t option;
	bool with_option;
};

void fill_reset(uint8_t *body, const void *arg)
{
	auto *a = static_cast<const struct reset_args *>(arg);
	auto *b = reinterpret_cast<struct dfw_pfe_reset_req *>(body);
	be32enc(b->index, a->index);
	uint32_t n = a->name != nullptr ? name_room(a->name_len) : 0;
	be16enc(b->name_len, (uint16_t)n);
	b->all = a->index == 0 && n == 0;
	memcpy(b->name, a->name, n);
	if (a->with_option)
		b->option = a->option;
}

void fill_psa(uint8_t *body, const void *arg)
{
	auto *a = static_cast<const struct counter_args *>(arg);
	auto *b = reinterpret_cast<struct dfw_pfe_psa_req *>(body);
	be16enc(b->id, a->id);
	be32enc(b->start, a->start);
	be32enc(b->start2, a->match);
	be32enc(b->index, a->index);
	uint32_t n = a->name != nullptr ? name_room(a->name_len) : 0;
	be16enc(b->name_len, (uint16_t)n);
	b->type = a->type;
	memcpy(b->name, a->name, n);
}

int reset_to_engines(uint16_t subtype, uint32_t index, const char *name, uint32_t len, uint8_t option)
{
	struct rts_ifstate *ifs = nullptr;
	if (index == 0) {
		struct dfw_filter *first = dfw_filter_next(0);
		if (first != nullptr) {
			ifs = static_cast<struct rts_ifstate *>(first->ifstate);
		} else {
			struct gencfg *g = dfw_get_next_filter_head(0);
			if (g == nullptr)
				return 0;
			ifs = g->gc_ifstate;
		}
	} else {
		bool none;
		if (int e = filter_record(index, &ifs, &none))
			return e;
		if (none)
			return 0;
	}
	struct reset_args a = { index, name, len, option, subtype == DFW_PFE_COUNTER_RESET };
	int error = send_clear(subtype, ifs, sizeof(struct dfw_pfe_reset_req), fill_reset, &a);
	// A reset has no request of its own: the line-card chassis are told
	// and nothing is awaited.
	if (error == 0 && subtype == DFW_PFE_COUNTER_RESET)
		error = dfw_re_fwstats_get(nullptr, ifs);
	return error;
}

} // namespace

const struct pfestat_ops dfw_stat_ops = { nullptr, stat_postprocess, nullptr, stat_destroy };

// ---- Requests and replies shared with the route-class statistics ----------

struct dfw_pfe_req *dfw_pfe_request_alloc(uint16_t subtype, uint32_t size, const struct pfestat_ops *ops)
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
	auto *r = reinterpret_cast<struct dfw_pfe_req *>(pfestat_req_create(size, &info, ops));
	if (r == nullptr)
		return nullptr;
	r->subtype = subtype;
	r->collectors = nullptr;
	return r;
}

bool dfw_pfe_request_is_ours(const struct pfestat_req *req)
{
	return req->ops.complete == dfw_stat_ops.complete || req->ops.complete == dfw_rt_ops.complete ||
	    req->ops.complete == dfw_async_ops.complete;
}

void dfw_pfe_collectors_free(struct dfw_pfe_req *r)
{
	while (r->collectors != nullptr)
		collector_drop(r, r->collectors);
}

void dfw_pfe_source_done(struct dfw_pfe_req *r, const uint8_t *msg, int slot)
{
	collector_drop(r, collector_of(r, slot));
	pfestat_req_receive(&r->common, 1, msg, slot);
}

void dfw_pfe_collect(struct dfw_pfe_req *r, const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	struct dfw_reply_frag f;
	struct dfw_collector *c = collector_of(r, slot);
	if (h->length < sizeof(f)) {
		dfw_pfe_source_done(r, msg, slot);
		return;
	}
	memcpy(&f, body, sizeof(f));
	uint32_t frag = be32dec(&f.frag), total = be32dec(&f.total), word = be32dec(&f.reply_word);
	uint16_t id = be16dec(&f.id), len = be16dec(&f.fraglen);
	// The fragment must lie in the message, and a reply is counted in
	// 16 bits: a longer one could never complete.
	if (len > h->length - sizeof(f) || total > 0xffff) {
		dfw_pfe_source_done(r, msg, slot);
		return;
	}
	if (c != nullptr) {
		if (c->id != id || c->reply_word != word || c->total != total || frag != c->frag + 1) {
			dfw_pfe_source_done(r, msg, slot);
			return;
		}
	} else {
		if (frag != 0) {
			dfw_pfe_source_done(r, msg, slot);
			return;
		}
		c = static_cast<struct dfw_collector *>(malloc(sizeof(*c), M_TEMP, M_NOWAIT | M_ZERO));
		if (c == nullptr || (total != 0 && (c->data = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT))) ==
		                                       nullptr)) {
			if (c != nullptr)
				free(c, M_TEMP);
			dfw_pfe_source_done(r, msg, slot);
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
		dfw_pfe_source_done(r, msg, slot);
		return;
	}
	// an empty reply has no buffer to copy into
	if (len != 0)
		memcpy(c->data + c->received, body + sizeof(f), len);
	c->received = (uint16_t)(c->received + len);
	if (c->received == c->total) {
		c->complete = true;
		pfestat_req_receive(&r->common, 1, msg, slot);
	}
}

namespace {

bool collected(uint16_t subtype)
{
	switch (subtype) {
	case DFW_PFE_LOG_GET:
	case DFW_PFE_COUNTER_GET:
	case DFW_RT_STATS_DST:
	case DFW_RT_STATS_SRC:
	case DFW_RT_STATS_RPF:
	case DFW_PFE_PSA_GET:
		return true;
	}
	return false;
}

} // namespace

int dfw_pfe_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	if (h->status != 0) {
		bool program = h->subtype == DFW_PFE_PROGRAM_ADD || h->subtype == DFW_PFE_PROGRAM_CHANGE;
		if (program && h->status == DFW_PFE_STATUS_NOMEM) {
			char name[DFW_NAME_LEN] = "";
			if (h->length >= 16)
				dfw_get_filter_name(nullptr, be32dec(body + 12), name);
			log(LOG_ALERT, "DFW_PFE: add/change for filter %s failed due to lack of memory space. \n", name);
			return 0;
		}
		// an engine without those route-class counters: its part is done
		if (h->status == DFW_RT_STATUS_NONE && (h->subtype == DFW_RT_STATS_DST || h->subtype == DFW_RT_STATS_SRC) &&
		    h->length >= 2) {
			struct pfestat_req *req = pfestat_req_lookup(be16dec(body));
			if (req != nullptr && dfw_pfe_request_is_ours(req) && req->subtype == h->subtype &&
			    pfestat_req_owes(req, IPC_MSG_TYPE_DFW, h->subtype, 1, (uint32_t)slot))
				dfw_pfe_source_done(reinterpret_cast<struct dfw_pfe_req *>(req), msg, slot);
			return 0;
		}
		log(LOG_ALERT, "DFW_PFE: msg type %u subtype %u opcode %u failed (err %u)\n", h->type, h->subtype, h->flags,
		    h->status);
		return 0;
	}
	if (!collected(h->subtype)) {
		log(LOG_ERR, "%s: msg subtype %d not supported for relay\n", "dfw_pfe_msg_relay", h->subtype);
		return EOPNOTSUPP;
	}
	if (h->length < 2)
		return 0;
	struct pfestat_req *req = pfestat_req_lookup(be16dec(body));
	if (req == nullptr || !dfw_pfe_request_is_ours(req) || req->subtype != h->subtype ||
	    !pfestat_req_owes(req, IPC_MSG_TYPE_DFW, h->subtype, 1, (uint32_t)slot))
		return 0;
	dfw_pfe_collect(reinterpret_cast<struct dfw_pfe_req *>(req), msg, slot);
	return 0;
}

// ---- Counters, policers and logs -------------------------------------------

int dfw_pfe_counter_get(uint32_t index, const char *name, uint32_t name_len, uint32_t start, uint8_t type,
    bool three, uint8_t **out, uint32_t *len, const struct dfw_async_reply *later)
{
	if (index == 0 && type != DFW_PFE_TYPE_ANY)
		return ENOENT;
	struct counter_args a = { 0, index, start, 0, type, (uint8_t)(three ? 1 : 0), name, name_len };
	return engines_get(DFW_PFE_COUNTER_GET, type == DFW_PFE_TYPE_ANY, sizeof(struct dfw_pfe_counter_req), fill_counter,
	    &a, out, len, nullptr, later);
}

int dfw_pfe_psa_counter_get(uint32_t index, uint32_t start, uint32_t start2, uint8_t type, const char *psa,
    uint32_t psa_len, uint8_t **out, uint32_t *len)
{
	struct counter_args a = { 0, index, start, start2, type, 0, psa, psa_len };
	return engines_get(DFW_PFE_PSA_GET, false, sizeof(struct dfw_pfe_psa_req), fill_psa, &a, out, len, nullptr);
}

int dfw_pfe_log_get(uint32_t index, uint32_t match, uint8_t **out, uint32_t *count)
{
	struct counter_args a = { 0, index, 0, match, 0, 0, nullptr, 0 };
	uint32_t len;
	return engines_get(DFW_PFE_LOG_GET, true, sizeof(struct dfw_pfe_counter_req), fill_log, &a, out, &len, count);
}

int dfw_pfe_counter_reset(uint32_t index, const char *name, uint32_t len, uint8_t option)
{
	return reset_to_engines(DFW_PFE_COUNTER_RESET, index, name, len, option);
}

int dfw_pfe_psa_reset(uint32_t index, const char *name, uint32_t len)
{
	return reset_to_engines(DFW_PFE_PSA_RESET, index, name, len, 0);
}

int dfw_pfe_log_clear_all(void)
{
	return send_clear(DFW_PFE_LOG_CLEAR, nullptr, sizeof(struct dfw_pfe_counter_req), fill_log_clear, nullptr);
}
