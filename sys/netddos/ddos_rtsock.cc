// The DDoS daemon's messages (routing-socket type 97): setting and deleting
// protocol policers and the global control, the reset, and the reads of
// parameters, defaults, groups, global states, protocol states and
// statistics, answered with decoded records the socket encodes.
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"

#include "schema/ddos.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

uint32_t stats_last_update;       // uptime in tenths of a second of the last refresh; 0 never
uint16_t stats_request_pending;   // the refresh a reader waits for; 0 none

static_assert(sizeof(ddos_msg_rec) == 140, "the DDoS message record is 140 bytes");
static_assert(sizeof(ddos_protocol_params_rec) == 164, "a parameter record is 164 bytes");
static_assert(sizeof(ddos_protocol_stats_rec) == 72, "a statistics record is 72 bytes");

namespace {

using reply_ctx = ddos_reply_ctx;

// Two bits a setting: 1 set from the message, 2 back to the default.
constexpr uint64_t OP_SET = 1, OP_DEFAULT = 2;
uint64_t op_at(uint64_t ops, int shift) { return (ops >> shift) & 3; }

// The parameter table of a protocol policer: the bit pair, the configured
// bit and whether acting on it sends the policer to every FPC again.
enum param_kind : uint8_t {
	PK_FLAG,      // a bit of the flags word
	PK_PRIORITY,
	PK_RECOVER,
	PK_RATE,
	PK_BURST,
	PK_OPTION,    // a one-byte option
	PK_AUX_VALUE,
	PK_AUX_TIME,
};
struct param_row {
	uint8_t shift;
	param_kind kind;
	uint32_t arg;   // the flag bit or the option / auxiliary slot
	uint32_t cfg_bit;
	bool all_fpcs;
};
constexpr param_row param_rows[] = {
	{ 0, PK_FLAG, 0x02, 0x1, false },
	{ 2, PK_PRIORITY, 0, 0x2, true },
	{ 4, PK_RECOVER, 0, 0x4, true },
	{ 6, PK_RATE, 0, 0x8, true },
	{ 8, PK_BURST, 0, 0x10, true },
	{ 14, PK_FLAG, 0x80, 0x80, true },
	{ 16, PK_OPTION, 0, 0x100, true },
	{ 18, PK_OPTION, 1, 0x200, true },
	{ 20, PK_OPTION, 2, 0x400, true },
	{ 22, PK_OPTION, 3, 0x800, true },
	{ 24, PK_OPTION, 4, 0x1000, true },
	{ 26, PK_AUX_VALUE, 0, 0x2000, true },
	{ 28, PK_AUX_VALUE, 1, 0x4000, true },
	{ 30, PK_AUX_VALUE, 2, 0x8000, true },
	{ 32, PK_AUX_TIME, 0, 0x10000, true },
	{ 34, PK_AUX_TIME, 1, 0x20000, true },
	{ 36, PK_AUX_TIME, 2, 0x40000, true },
	{ 38, PK_FLAG, 0x200, 0x80000, true },
	{ 40, PK_FLAG, 0x400, 0x100000, true },
	{ 42, PK_FLAG, 0x100, 0x200000, true },
	{ 44, PK_OPTION, 5, 0x400000, true },
	{ 46, PK_OPTION, 6, 0x800000, true },
	{ 48, PK_OPTION, 7, 0x1000000, true },
};

uint8_t msg_option(const ddos_protocol_params_rec *p, uint32_t i)
{
	const uint8_t o[8] = { p->option_1, p->option_2, p->option_3, p->option_4, p->option_5, p->option_6, p->option_7,
		p->option_8 };
	return o[i];
}

uint32_t msg_aux_value(const ddos_protocol_params_rec *p, uint32_t i)
{
	return i == 0 ? p->aux_value_1 : i == 1 ? p->aux_value_2 : p->aux_value_3;
}

uint32_t msg_aux_time(const ddos_protocol_params_rec *p, uint32_t i)
{
	return i == 0 ? p->aux_time_1 : i == 1 ? p->aux_time_2 : p->aux_time_3;
}

// The defaults of the auxiliary values and times: the row's first two
// values and the default rate; its last three values.
uint32_t dflt_aux_value(const ddos_proto_dflt_t *d, uint32_t i) { return i < 2 ? d->fd[i] : d->rate; }
uint64_t dflt_aux_time(const ddos_proto_dflt_t *d, uint32_t i) { return d->fd[2 + i]; }

void apply_param(const param_row &r, bool set, const ddos_protocol_params_rec *p, ddos_policer_cfg_t *c)
{
	const ddos_proto_dflt_t *d = c->dflt;
	switch (r.kind) {
	case PK_FLAG: {
		const uint32_t v = set ? p->flags : d->flags;
		c->flags = (c->flags & ~r.arg) | (v & r.arg);
		break;
	}
	case PK_PRIORITY:
		c->priority = set ? p->priority : d->priority;
		break;
	case PK_RECOVER:
		c->recover = set ? p->recover_time : d->recover;
		break;
	case PK_RATE:
		c->rate = set ? p->rate : d->rate;
		ddos_setup_policer_rate(c->proto_id);
		break;
	case PK_BURST:
		c->burst = set ? p->burst : d->burst;
		ddos_setup_policer_burst(c->proto_id);
		break;
	case PK_OPTION:
		c->fd_mode[r.arg] = set ? msg_option(p, r.arg) : 0;
		break;
	case PK_AUX_VALUE:
		c->fd_v32[r.arg] = set ? msg_aux_value(p, r.arg) : dflt_aux_value(d, r.arg);
		break;
	case PK_AUX_TIME:
		c->fd_v64[r.arg] = set ? msg_aux_time(p, r.arg) : dflt_aux_time(d, r.arg);
		break;
	}
	if (set)
		c->modified |= r.cfg_bit;
	else
		c->modified &= ~r.cfg_bit;
}

// The per-FPC table: the off flag and the four scales.
struct fpc_row {
	uint8_t shift;
	int8_t scale;   // -1: the off flag
	uint32_t cfg_bit;
};
constexpr fpc_row fpc_rows[] = { { 0, -1, 0x1 }, { 6, 0, 0x8 }, { 8, 1, 0x10 }, { 10, 2, 0x20 }, { 12, 3, 0x40 } };

uint16_t msg_scale(const ddos_protocol_fpc_params_rec *f, int i)
{
	return i == 0 ? f->fpc_scale_1 : i == 1 ? f->fpc_scale_2 : i == 2 ? f->fpc_scale_3 : f->fpc_scale_4;
}

void apply_fpc(const ddos_protocol_fpc_params_rec *f, ddos_policer_cfg_t *c)
{
	if (f->fpc_slot >= ddos_get_num_fpcs() || c->fpc == nullptr)
		return;   // no such FPC: nothing to keep
	ddos_fpc_policer_cfg_t *e = &c->fpc[f->fpc_slot];
	for (const fpc_row &r : fpc_rows) {
		const uint64_t o = op_at(f->fpc_ops, r.shift);
		if (o != OP_SET && o != OP_DEFAULT)
			continue;
		const bool set = o == OP_SET;
		if (r.scale < 0) {
			const uint32_t v = set ? f->fpc_flags : c->dflt->flags;
			e->flags = (e->flags & ~DDOS_PF_OFF) | (v & DDOS_PF_OFF);
		} else {
			e->scale[r.scale] = set ? (uint8_t)msg_scale(f, r.scale) : 100;
		}
		e->modified = set ? (e->modified | r.cfg_bit) : (e->modified & ~r.cfg_bit);
	}
}

} // namespace

int rts_ddos_modify_policer(uint16_t id, const ddos_protocol_params_rec *p, int *changed)
{
	ddos_policer_cfg_t *c = ddos_get_policer(id);
	*changed = 0;
	if (c == nullptr)
		return EINVAL;
	for (const param_row &r : param_rows) {
		const uint64_t o = op_at(p->param_ops, r.shift);
		if (o != OP_SET && o != OP_DEFAULT)
			continue;
		apply_param(r, o == OP_SET, p, c);
		if (r.all_fpcs)
			*changed = 1;
	}
	const ddos_protocol_fpc_params_rec *f = p->fpc_params.ptr.get();
	for (uint32_t i = 0; f != nullptr && i < p->fpc_params.count; i++)
		apply_fpc(&f[i], c);
	return 0;
}

int rts_ddos_delete_policer(struct ddos_protocol_state *s)
{
	ddos_policer_cfg_t *c = s->cfg;
	if (!c->configured)
		return EINVAL;
	// The delete names the FPCs that held settings: before they go.
	rts_ddos_policer_report(RTM_DELETE, c);
	rts_ddos_policer_ifstate_detach(c);
	ddos_policer_reset_params(s);
	c->configured = 0;
	return 0;
}

namespace {

// ---- replies ----

// n elements of a reply's array, zeroed, in the message's chain.
template <typename T> T *carve(struct mbuf **chain, idl_list<T> *list, uint32_t n)
{
	if (n == 0)
		return nullptr;
	auto *p = static_cast<T *>(rts_idl_alloc(n * (uint32_t)sizeof(T), chain));
	if (p == nullptr || !list->ptr.set(p))
		return nullptr;
	memset(p, 0, n * sizeof(T));
	return p;
}

bool fpc_has_stats(uint32_t slot)
{
	const uint32_t both = DDOS_GS_FPC_ENABLED | DDOS_GS_FPC_HAS_STATS;
	return ddos_global_states != nullptr && slot < ddos_get_num_fpcs() &&
	    (ddos_global_states->fpc[slot] & both) == both;
}

// The routing engine's rates: of its own policer when the protocol has an
// aggregate, else of the arrivals.
uint32_t re_rate(const ddos_protocol_state *s) { return s->aggr != nullptr ? s->rate : s->arrival_rate; }
uint32_t re_rate_max(const ddos_protocol_state *s) { return s->aggr != nullptr ? s->rate_max : s->arrival_rate_max; }

bool one_stats(ddos_protocol_stats_rec *r, const ddos_protocol_state *s, uint16_t inst)
{
	memset(r, 0, sizeof(*r));
	r->proto_id = s->cfg->proto_id;
	r->instance = inst;
	if (inst == DDOS_INST_SYSTEM) {
		r->viol_instances = s->sys_errored;
		r->viol_first = s->sys_first_viol;
		r->state = s->sys_state;
		r->viol_start = (uint32_t)s->sys_viol_start;
		r->viol_last = (uint32_t)s->sys_viol_last;
		r->viol_count = s->sys_viol_count;
		r->rate = (uint32_t)s->sys_arrival_rate;
		r->rate_max = (uint32_t)s->sys_arrival_rate_max;
		r->received = r->arrived = s->fpc_received;
		r->dropped = s->dropped + s->fpc_dropped + s->dropped_other;
		return true;
	}
	if (inst == DDOS_INST_RE) {
		r->state = s->re_state;
		r->viol_start = s->re_viol_start;
		r->viol_last = s->re_viol_last;
		r->viol_count = s->re_viol_count;
		r->rate = re_rate(s);
		r->rate_max = re_rate_max(s);
		r->received = s->passed + s->dropped;
		r->arrived = s->aggr != nullptr ? r->received : s->arrivals;
		r->dropped = s->dropped;
		r->counter_4 = s->dropped_other;
		return true;
	}
	if (!fpc_has_stats(inst) || s->fpc_stats == nullptr)
		return false;
	const ddos_fpc_stats_t *f = &s->fpc_stats[inst];
	r->state = f->flags;
	r->viol_start = f->viol_start;
	r->viol_last = f->viol_last;
	r->viol_count = f->viol_count;
	r->rate = f->arrival_rate;
	r->rate_max = f->arrival_rate_max;
	r->received = r->arrived = f->received;
	r->dropped = f->dropped_own;
	r->counter_4 = f->dropped_other;
	r->counter_5 = f->fifth;
	return true;
}

bool one_pstates(ddos_protocol_pstates_rec *r, const ddos_protocol_state *s, uint16_t inst)
{
	ddos_protocol_stats_rec st;
	if (!one_stats(&st, s, inst))
		return false;
	memset(r, 0, sizeof(*r));
	r->proto_id = st.proto_id;
	r->instance = inst;
	r->viol_instances = st.viol_instances;
	r->viol_first = st.viol_first;
	r->state = st.state;
	r->viol_count = st.viol_count;
	r->rate_max = st.rate_max;
	r->viol_start = st.viol_start;
	r->viol_last = st.viol_last;
	return true;
}

void put_name(char *dst, size_t size, const char *src) { strlcpy(dst, src != nullptr ? src : "", size); }

// A configured protocol's parameters (req 8) or a protocol's defaults (9).
bool one_params(ddos_protocol_params_rec *r, const ddos_protocol_state *s, bool defaults, struct mbuf **chain)
{
	const ddos_policer_cfg_t *c = s->cfg;
	const ddos_proto_dflt_t *d = c->dflt;
	const uint32_t fpcs = ddos_get_num_fpcs();
	memset(r, 0, sizeof(*r));
	r->proto_id = c->proto_id;
	if (defaults) {
		put_name(r->short_name, sizeof(r->short_name), d->short_name);
		put_name(r->name, sizeof(r->name), d->name);
		put_name(r->description, sizeof(r->description), d->desc);
		r->rate = d->rate;
		r->burst = d->burst;
		r->priority = d->priority;
		r->flags = d->flags;
		r->recover_time = d->recover;
		r->aux_value_1 = d->fd[0];
		r->aux_value_2 = d->fd[1];
		r->aux_value_3 = d->rate;
		r->aux_time_1 = d->fd[2];
		r->aux_time_2 = d->fd[3];
		r->aux_time_3 = d->fd[4];
		ddos_protocol_fpc_params_rec *f = carve(chain, &r->fpc_params, fpcs);
		for (uint32_t i = 0; f != nullptr && i < fpcs; i++) {
			f[i].fpc_slot = (uint16_t)i;
			f[i].fpc_flags = c->fpc[i].flags;
			f[i].fpc_scale_1 = c->fpc[i].scale[0];
			f[i].fpc_scale_2 = c->fpc[i].scale[1];
			f[i].fpc_scale_3 = c->fpc[i].scale[2];
			f[i].fpc_scale_4 = c->fpc[i].scale[3];
		}
		r->fpc_params.count = f != nullptr ? fpcs : 0;
		return true;
	}
	if (c->modified == 0)
		return false;
	r->priority = c->priority;
	r->flags = c->flags;
	r->rate = c->rate;
	r->burst = c->burst;
	r->recover_time = (uint32_t)c->recover;
	r->option_1 = c->fd_mode[0];
	r->option_2 = c->fd_mode[1];
	r->option_3 = c->fd_mode[2];
	r->option_4 = c->fd_mode[3];
	r->option_5 = c->fd_mode[4];
	r->option_6 = c->fd_mode[5];
	r->option_7 = c->fd_mode[6];
	r->option_8 = c->fd_mode[7];
	r->aux_value_1 = c->fd_v32[0];
	r->aux_value_2 = c->fd_v32[1];
	r->aux_value_3 = c->fd_v32[2];
	r->aux_time_1 = (uint32_t)c->fd_v64[0];
	r->aux_time_2 = (uint32_t)c->fd_v64[1];
	r->aux_time_3 = (uint32_t)c->fd_v64[2];
	uint64_t ops = 0;
	for (const param_row &row : param_rows)
		ops |= ((c->modified & row.cfg_bit) ? OP_SET : OP_DEFAULT) << row.shift;
	r->param_ops = ops;
	uint32_t n = 0;
	for (uint32_t i = 0; c->fpc != nullptr && i < fpcs; i++)
		n += c->fpc[i].modified != 0;
	ddos_protocol_fpc_params_rec *f = carve(chain, &r->fpc_params, n);
	uint32_t k = 0;
	for (uint32_t i = 0; f != nullptr && i < fpcs; i++) {
		const ddos_fpc_policer_cfg_t *e = &c->fpc[i];
		if (e->modified == 0)
			continue;
		ddos_protocol_fpc_params_rec *o = &f[k++];
		o->fpc_slot = (uint16_t)i;
		o->fpc_flags = e->flags;
		o->fpc_scale_1 = e->scale[0];
		o->fpc_scale_2 = e->scale[1];
		o->fpc_scale_3 = e->scale[2];
		o->fpc_scale_4 = e->scale[3];
		uint32_t fops = 0;
		for (const fpc_row &row : fpc_rows)
			fops |= (uint32_t)(((e->modified & row.cfg_bit) ? OP_SET : OP_DEFAULT) << row.shift);
		o->fpc_ops = fops;
	}
	r->fpc_params.count = k;
	return true;
}

bool one_record(const reply_ctx *rc, ddos_msg_rec *m, uint32_t slot, uint16_t index, uint16_t inst,
    struct mbuf **chain)
{
	const ddos_protocol_state *s = ddos_get_protocol_state_by_index(index);
	if (s == nullptr)
		return false;
	if (rc->req_type == DDOS_REQ_STATS)
		return one_stats(&m->stats.ptr.get()[slot], s, inst);
	return one_params(&m->params.ptr.get()[slot], s, rc->req_type == DDOS_REQ_DEFAULTS, chain);
}

// The walk of statistics and parameter reads over flat indexes, with the
// continuation when max_count stops it short.
void fill_walk(const reply_ctx *rc, ddos_msg_rec *m, struct mbuf **chain)
{
	const bool stats = rc->req_type == DDOS_REQ_STATS;
	const uint32_t fpcs = ddos_get_num_fpcs();
	const uint32_t max = rc->max_count;
	ddos_item_ids_rec *cont = carve(chain, &m->item_ids, 2);
	bool ok = cont != nullptr && (stats ? carve(chain, &m->stats, max) != nullptr || max == 0
	                                    : carve(chain, &m->params, max) != nullptr || max == 0);
	if (!ok)
		return;
	uint32_t *count = stats ? &m->stats.count : &m->params.count;
	uint16_t index = 0, end = 0, inst = stats ? DDOS_INST_SYSTEM : 0;
	const ddos_item_ids_rec *first = rc->nids != 0 ? &rc->ids[0] : nullptr;
	if (rc->req_flags & DDOS_RF_MORE) {
		m->req_flags &= (uint8_t)~DDOS_RF_MORE;
		if (rc->nids < 2)
			return;
		index = rc->ids[0].id;
		inst = rc->ids[0].instance;
		end = rc->ids[1].id;
		if (end > num_ddos_protocols)
			end = num_ddos_protocols;
	} else if (rc->scope == DDOS_SCOPE_IN_GROUP) {
		if (first == nullptr || ddos_get_group_index_range(first->id, &index, &end, nullptr) == 0 ||
		    first->id >= num_ddos_protocol_groups)
			return;
	} else if (rc->scope == DDOS_SCOPE_EVERY) {
		end = num_ddos_protocols;
	} else if (rc->scope == DDOS_SCOPE_LISTED) {
		for (uint32_t i = 0; i < rc->nids && *count < max; i++) {
			uint16_t ix;
			if (ddos_get_protocol_index(rc->ids[i].id, &ix) &&
			    one_record(rc, m, *count, ix, stats ? rc->ids[i].instance : 0, chain))
				(*count)++;
		}
		m->item_ids.count = 0;
		return;
	} else if (stats && rc->scope == DDOS_SCOPE_PROTOCOL) {
		if (first == nullptr || !ddos_get_protocol_index(first->id, &index))
			return;
		end = (uint16_t)(index + 1);
	} else {
		uint16_t ix;
		if (first != nullptr && ddos_get_protocol_index(first->id, &ix) && max != 0 &&
		    one_record(rc, m, 0, ix, stats ? first->instance : 0, chain))
			*count = 1;
		m->item_ids.count = 0;
		return;
	}
	while (index < end && *count < max) {
		if (one_record(rc, m, *count, index, inst, chain))
			(*count)++;
		if (stats) {
			inst = (uint16_t)(inst + 1);
			if (inst != DDOS_INST_RE && inst >= fpcs && inst < DDOS_INST_SYSTEM) {
				index++;
				inst = DDOS_INST_SYSTEM;
			}
		} else {
			index++;
		}
	}
	if (index < end)
		m->req_flags |= DDOS_RF_MORE;
	cont[0] = { index, inst };
	cont[1] = { end, (uint16_t)fpcs };
	m->item_ids.count = 2;
}

void fill_glbctrl(ddos_msg_rec *m)
{
	const ddos_glbctrl_t *g = ddos_global_ctrl;
	m->global_ctrl.ctrl_flags = g->state;
	m->global_ctrl.ctrl_value_1 = g->value[0];
	m->global_ctrl.ctrl_value_2 = g->value[1];
	uint64_t ops = 0;
	for (int i = 0; i < 5; i++)
		ops |= ((g->cfg & (1u << i)) ? OP_SET : OP_DEFAULT) << (2 * i);
	m->global_ctrl.ctrl_ops = ops;
}

void fill_gstates(ddos_msg_rec *m, struct mbuf **chain)
{
	const ddos_gstates_t *gs = ddos_global_states;
	const uint32_t fpcs = ddos_get_num_fpcs();
	m->req_flags &= (uint8_t)~DDOS_RF_MORE;
	m->global_states.gs_flags = gs->flags | 0x80000000u;
	m->global_states.viol_protocols = (uint16_t)gs->violating;
	m->global_states.viol_protocols_ever = (uint16_t)gs->violated;
	m->global_states.viol_events = gs->starts;
	if (fpcs == 0)
		return;
	auto *w = static_cast<uint32_t *>(rts_idl_alloc(4 * fpcs, chain));
	if (w == nullptr || !m->global_states.fpc_flags.ptr.set(w))
		return;
	memcpy(w, gs->fpc, 4 * fpcs);
	m->global_states.fpc_flags.count = fpcs;
}

void fill_groups(ddos_msg_rec *m, struct mbuf **chain)
{
	m->req_flags &= (uint8_t)~DDOS_RF_MORE;
	ddos_group_params_rec *g = carve(chain, &m->groups, num_ddos_protocol_groups);
	for (uint16_t i = 0; g != nullptr && i < num_ddos_protocol_groups; i++) {
		ddos_get_group_params(i, g[i].short_name, g[i].name, g[i].description, &g[i].group_id, &g[i].group_flags,
		    &g[i].proto_count);
		m->groups.count++;
	}
}

void fill_event(const reply_ctx *rc, ddos_msg_rec *m, struct mbuf **chain)
{
	const ddos_violation_report *e = rc->event;
	ddos_protocol_pstates_rec *p = e != nullptr ? carve(chain, &m->pstates, 1) : nullptr;
	if (p == nullptr)
		return;
	p->proto_id = e->proto_id;
	p->instance = e->source;
	p->state = e->state;
	p->rate_max = e->rate;
	p->viol_start = e->viol_start;
	p->viol_last = e->viol_last;
	p->viol_count = e->viol_count;
	m->pstates.count = 1;
}

void fill_pstates(const reply_ctx *rc, ddos_msg_rec *m, struct mbuf **chain)
{
	uint16_t ix;
	if (rc->nids == 0 || !ddos_get_protocol_index(rc->ids[0].id, &ix))
		return;
	const ddos_protocol_state *s = ddos_get_protocol_state_by_index(ix);
	ddos_protocol_pstates_rec *p = carve(chain, &m->pstates, 2);
	if (s == nullptr || p == nullptr)
		return;
	if (rc->scope == DDOS_SCOPE_WITH_SYSTEM && one_pstates(&p[m->pstates.count], s, DDOS_INST_SYSTEM))
		m->pstates.count++;
	if (one_pstates(&p[m->pstates.count], s, rc->ids[0].instance))
		m->pstates.count++;
	const uint32_t fpcs = ddos_get_num_fpcs();
	if (!(rc->req_flags & DDOS_RF_FPC_STATES) || s->fpc_stats == nullptr)
		return;
	ddos_protocol_fpcstates_rec *f = carve(chain, &m->fpcstates, fpcs);
	for (uint32_t i = 0; f != nullptr && i < fpcs; i++) {
		f[i].proto_id = s->cfg->proto_id;
		f[i].fpc_slot = (uint16_t)i;
		f[i].epoch = s->fpc_stats[i].instance;
		f[i].state = s->fpc_stats[i].flags;
		f[i].viol_count = s->fpc_stats[i].viol_count;
		m->fpcstates.count++;
	}
}

} // namespace

int rts_ddos_mput(uint8_t op, uint32_t seq, const reply_ctx *rc, struct mbuf **replies)
{
	struct mbuf *chain;
	auto *m = static_cast<ddos_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_DDOS, (uint8_t)RTS_DDOS_VERSION, sizeof(ddos_msg_rec), op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->req_type = rc->req_type;
	m->req_flags = rc->req_flags;
	m->scope = rc->scope;
	m->max_count = rc->max_count;
	switch (rc->req_type) {
	case DDOS_REQ_GLBCTRL:
		fill_glbctrl(m);
		break;
	case DDOS_REQ_GSTATES:
		fill_gstates(m, &chain);
		break;
	case DDOS_REQ_GROUPS:
		fill_groups(m, &chain);
		break;
	case DDOS_REQ_STATS:
		fill_walk(rc, m, &chain);
		break;
	case DDOS_REQ_PSTATES:
		fill_pstates(rc, m, &chain);
		break;
	case DDOS_REQ_EVENT:
		fill_event(rc, m, &chain);
		break;
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		if (op == RTM_DELETE) {
			m->req_flags &= (uint8_t)~DDOS_RF_MORE;
			ddos_protocol_params_rec *p = carve(&chain, &m->params, 1);
			if (p != nullptr && rc->nids != 0) {
				p->proto_id = rc->ids[0].id;
				m->params.count = 1;
			}
			break;
		}
		fill_walk(rc, m, &chain);
		break;
	default:
		break;
	}
	rts_rnh_msg_push(replies, chain);
	return 0;
}

namespace {

void refresh_fpc_states(void);

reply_ctx ctx_of(const ddos_msg_rec *m)
{
	return reply_ctx{ m->hdr.op, m->req_type, m->req_flags, m->scope, m->max_count, m->item_ids.ptr.get(),
		m->item_ids.ptr.get() != nullptr ? m->item_ids.count : 0, nullptr };
}

int process_params(const ddos_msg_rec *m, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	if (op == RTM_GET || op == RTM_GETNEXT) {
		const reply_ctx rc = ctx_of(m);
		return rts_ddos_mput(op, m->hdr.seq, &rc, replies);
	}
	const ddos_protocol_params_rec *p = m->params.ptr.get();
	const uint32_t n = p != nullptr ? m->params.count : 0;
	if (op == RTM_ADD || op == RTM_CHANGE) {
		for (uint32_t i = 0; i < n; i++) {
			const uint16_t id = p[i].proto_id;
			ddos_protocol_state *s = ddos_get_protocol_state(id);
			if (!ddos_is_proto_supported(id) || s == nullptr)
				continue;
			int changed = 0;
			rts_ddos_modify_policer(id, &p[i], &changed);
			s->cfg->configured = 1;
			if (s->cfg->ifstate == nullptr) {
				rts_ddos_policer_report(RTM_ADD, s->cfg);
				rts_ddos_policer_ifstate_attach(s->cfg);
			} else {
				rts_ddos_policer_report(RTM_CHANGE, s->cfg);
				rts_ddos_policer_ifstate_change(s->cfg);
			}
			// The engines hear of the FPCs the change touched, each once.
			refresh_fpc_states();
			const ddos_protocol_fpc_params_rec *f = p[i].fpc_params.ptr.get();
			const uint32_t nf = f != nullptr ? p[i].fpc_params.count : 0;
			const uint32_t slots = changed ? ddos_get_num_fpcs() : nf;
			for (uint32_t k = 0; k < slots; k++)
				if (rts_ddos_policer_req_substruct(s->cfg, changed ? (uint16_t)k : f[k].fpc_slot) != 0)
					break;
		}
		return 0;
	}
	if (op != RTM_DELETE)
		return EOPNOTSUPP;
	int result = 0;
	for (uint32_t i = 0; i < n; i++) {
		const uint16_t id = p[i].proto_id;
		if (!ddos_is_proto_supported(id))
			continue;
		ddos_protocol_state *s = ddos_get_protocol_state(id);
		if (s == nullptr) {
			log(LOG_ERR, "%s: try to delete params for none-exist proto with proto-id=%u\n", "rts_ddos_process_params",
			    id);
			continue;
		}
		if (!s->cfg->configured) {
			log(LOG_ERR, "%s: try to delete unconfigured params, proto-id=%u\n", "rts_ddos_process_params", id);
			continue;
		}
		result = rts_ddos_delete_policer(s);
		if (result != 0)
			log(LOG_ERR, "%s: failed to delete config, proto-id=%u, error=%d\n", "rts_ddos_process_params", id,
			    result);
	}
	return result;
}

int process_glbctrl(const ddos_msg_rec *m, struct mbuf **replies)
{
	ddos_glbctrl_t *g = ddos_global_ctrl;
	const uint8_t op = m->hdr.op;
	if (op == RTM_GET) {
		const reply_ctx rc = { op, DDOS_REQ_GLBCTRL, 0, DDOS_SCOPE_ONE, 1, nullptr, 0, nullptr };
		return rts_ddos_mput(op, m->hdr.seq, &rc, replies);
	}
	if (op == RTM_DELETE) {
		ddos_reset_global_ctrl();
		if (g->ifstate != nullptr) {
			rts_ddos_glbctrl_report(RTM_DELETE, nullptr);
			rts_ddos_glbctrl_ifstate_detach(g);
		}
		return 0;
	}
	if (op != RTM_ADD && op != RTM_CHANGE)
		return EOPNOTSUPP;
	const ddos_global_ctrl_rec *c = &m->global_ctrl;
	const uint64_t o1 = op_at(c->ctrl_ops, 6), o2 = op_at(c->ctrl_ops, 8);
	if (o1 == OP_SET || o1 == OP_DEFAULT) {
		g->value[0] = o1 == OP_SET ? c->ctrl_value_1 : ddos_global_ctrl_dflt.value[0];
		g->cfg = o1 == OP_SET ? (g->cfg | 0x8) : (g->cfg & ~0x8u);
	}
	if (o2 == OP_SET || o2 == OP_DEFAULT) {
		g->value[1] = o2 == OP_SET ? c->ctrl_value_2 : ddos_global_ctrl_dflt.value[1];
		g->cfg = o2 == OP_SET ? (g->cfg | 0x10) : (g->cfg & ~0x10u);
	}
	for (int i = 0; i < 3; i++) {
		const uint64_t o = op_at(c->ctrl_ops, 2 * i);
		if (o != OP_SET && o != OP_DEFAULT)
			continue;
		const uint32_t bit = 1u << i;
		const uint32_t v = o == OP_SET ? c->ctrl_flags : ddos_global_ctrl_dflt.state;
		g->state = (g->state & ~bit) | (v & bit);
		g->cfg = o == OP_SET ? (g->cfg | bit) : (g->cfg & ~bit);
	}
	if (g->ifstate == nullptr) {
		rts_ddos_glbctrl_report(RTM_ADD, g);
		rts_ddos_glbctrl_ifstate_attach(g);
	} else {
		rts_ddos_glbctrl_report(RTM_CHANGE, g);
		rts_ddos_glbctrl_ifstate_change(g);
	}
	return 0;
}

// One instance's states as a daemon writes them back.
void set_pstates(uint8_t op, const ddos_protocol_pstates_rec *r)
{
	if (!ddos_is_proto_supported(r->proto_id))
		return;
	ddos_protocol_state *s = ddos_get_protocol_state(r->proto_id);
	if (s == nullptr) {
		log(LOG_ERR, "DDOS set pstates failed for invalid proto id %u pfe id = 0x%x\n", r->proto_id, r->instance);
		return;
	}
	if (op == RTM_CLEAR) {
		s->re_state &= ~DDOS_ST_VIOLATING;
		ddos_rts.pstates_change(s);
		return;
	}
	if (r->instance == DDOS_INST_SYSTEM) {
		s->sys_state = r->state;
		s->sys_arrival_rate_max = r->rate_max;
		s->sys_viol_start = (int32_t)r->viol_start;
		s->sys_viol_last = (int32_t)r->viol_last;
		s->sys_viol_count = r->viol_count;
		s->sys_errored = r->viol_instances;
		s->sys_first_viol = r->viol_first;
	} else if (r->instance == DDOS_INST_RE) {
		s->re_state = r->state;
		(s->aggr != nullptr ? s->rate_max : s->arrival_rate_max) = r->rate_max;
		s->re_viol_start = r->viol_start;
		s->re_viol_last = r->viol_last;
		s->re_viol_count = r->viol_count;
	} else if (r->instance < ddos_get_num_fpcs() && s->fpc_stats != nullptr) {
		// (An instance that names no FPC changes nothing.)
		ddos_fpc_stats_t *f = &s->fpc_stats[r->instance];
		f->flags = r->state;
		f->arrival_rate_max = r->rate_max;
		f->viol_start = r->viol_start;
		f->viol_last = r->viol_last;
		f->viol_count = r->viol_count;
	}
}

void set_fpcstates(const ddos_msg_rec *m)
{
	const ddos_protocol_fpcstates_rec *f = m->fpcstates.ptr.get();
	const uint32_t n = f != nullptr ? m->fpcstates.count : 0;
	if (n == 0 || !ddos_is_proto_supported(f[0].proto_id))
		return;
	for (uint32_t i = 0; i < n; i++) {
		ddos_protocol_state *s = ddos_get_protocol_state(f[i].proto_id);
		if (s == nullptr || s->fpc_stats == nullptr) {
			log(LOG_ERR, "%s failed - Invalid proto_id %u (pfe_id 0x%x)\n", "ddos_set_fpcstates", f[i].proto_id,
			    f[i].fpc_slot);
			continue;
		}
		if (f[i].fpc_slot >= ddos_get_num_fpcs())
			continue;
		ddos_fpc_stats_t *e = &s->fpc_stats[f[i].fpc_slot];
		e->instance = f[i].epoch;
		e->flags = f[i].state;
		e->viol_count = f[i].viol_count;
	}
}

int process_pstates(const ddos_msg_rec *m, const reply_ctx *rc, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	if (op == RTM_GET || op == RTM_GETNEXT)
		return rts_ddos_mput(op, m->hdr.seq, rc, replies);
	if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_CLEAR)
		return EOPNOTSUPP;
	const ddos_protocol_pstates_rec *p = m->pstates.ptr.get();
	for (uint32_t i = 0; p != nullptr && i < m->pstates.count; i++)
		set_pstates(op, &p[i]);
	set_fpcstates(m);
	// On a replica only the mirror (or the replication daemon) writes:
	// these are the master's states, which this kernel's subscribers follow.
	if (rts_re_state.is_rep[0] && op != RTM_CLEAR)
		for (uint32_t i = 0; p != nullptr && i < m->pstates.count; i++)
			if ((i == 0 || p[i].proto_id != p[i - 1].proto_id) && ddos_get_protocol_state(p[i].proto_id) != nullptr)
				if (int error = rts_ddos_pstates_report(RTM_CHANGE, p[i].proto_id))
					return error;
	return 0;
}

// The global states. A delete only marks the record: the engine goes on
// counting in it, and the daemons see it gone until the next set.
int process_gstates(const ddos_msg_rec *m, const reply_ctx *rc, struct mbuf **replies)
{
	ddos_gstates_t *gs = ddos_global_states;
	const uint8_t op = m->hdr.op;
	const uint32_t fpcs = ddos_get_num_fpcs();
	switch (op) {
	case RTM_GET:
		if (gs->deleted)
			return ENOENT;
		return rts_ddos_mput(op, m->hdr.seq, rc, replies);
	case RTM_DELETE:
		if (gs->deleted)
			return ENOENT;
		gs->deleted = 1;
		rts_ddos_gstates_report(RTM_DELETE, nullptr);
		rts_ddos_gstates_ifstate_detach(gs);
		return 0;
	case RTM_ADD:
	case RTM_CHANGE: {
		const ddos_global_states_rec *g = &m->global_states;
		if (gs->deleted) {
			void *keep = gs->ifstate;
			memset(gs, 0, sizeof(*gs) + sizeof(uint32_t) * fpcs);
			gs->ifstate = keep;
			gs->flags = g->gs_flags & ~0x80000000u;
			if (int error = rts_ddos_gstates_report(RTM_ADD, gs))
				return error;
			ddos_rts.gstates_attach(gs);
			return 0;
		}
		if (g->gs_flags & 0x80000000u) {
			gs->violating = g->viol_protocols;
			gs->violated = g->viol_protocols_ever;
			gs->starts = g->viol_events;
		}
		gs->flags = g->gs_flags & ~0x80000000u;
		const uint32_t *w = g->fpc_flags.ptr.get();
		for (uint32_t i = 0; w != nullptr && i < g->fpc_flags.count && i < fpcs; i++)
			gs->fpc[i] = w[i];
		if (int error = rts_ddos_gstates_report(RTM_CHANGE, gs))
			return error;
		ddos_rts.gstates_change(gs);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void reset_all(void)
{
	for (uint16_t i = 0; i < num_ddos_protocols; i++) {
		ddos_protocol_state *s = ddos_policers[i];
		if (s == nullptr)
			continue;
		if (s->cfg->configured) {
			int error = rts_ddos_delete_policer(s);
			if (error != 0)
				log(LOG_ERR, "%s: failed at rts_ddos_delete_policer, proto-id=%u, error=%d\n", "rts_ddos_process_reset",
				    s->cfg->proto_id, error);
		}
		s->credit = 0;
		s->sys_errored = s->sys_first_viol = 0;
		s->sys_state = 0;
		s->sys_viol_start = s->sys_viol_last = 0;
		s->sys_viol_count = 0;
		s->fpc_received = s->fpc_dropped = 0;
		s->sys_arrival_rate = s->sys_arrival_rate_max = s->rate_accum = 0;
		s->re_state = 0;
		s->re_viol_start = s->re_viol_last = s->re_viol_count = 0;
		s->passed = s->dropped = s->dropped_other = 0;
		s->rate = s->rate_max = s->base_count = 0;
		s->arrivals = s->arrivals_base = 0;
		s->arrival_rate = s->arrival_rate_max = 0;
		if (s->fpc_stats != nullptr)
			memset(s->fpc_stats, 0, sizeof(*s->fpc_stats) * ddos_get_num_fpcs());
	}
	ddos_global_ctrl->state = ddos_global_ctrl_dflt.state;
	ddos_gstates_t *gs = ddos_global_states;
	void *keep = gs->ifstate;
	memset(gs, 0, sizeof(*gs) + sizeof(uint32_t) * ddos_get_num_fpcs());
	gs->ifstate = keep;
}

} // namespace

namespace {

// Uptime in tenths of a second, as the refresh's one-second rule counts it.
uint32_t uptime_tenths(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	const uint32_t us = (uint32_t)tv.tv_usec;
	return (uint32_t)tv.tv_sec * 10 + (us / 16 + us / 4 + us) / 131072;
}

const struct pfestat_ops ddos_stats_ops = { nullptr, nullptr, nullptr, nullptr };

void scope_range(const ddos_msg_rec *m, uint16_t *first, uint16_t *end)
{
	const uint16_t id = m->item_ids.ptr.get() != nullptr && m->item_ids.count != 0 ? m->item_ids.ptr.get()[0].id : 0;
	if (m->scope == DDOS_SCOPE_IN_GROUP || m->scope == DDOS_SCOPE_PROTOCOL)
		ddos_get_index_range(id, m->scope == DDOS_SCOPE_IN_GROUP ? DDOS_SCOPE_GROUP : DDOS_SCOPE_PROTO, first, end);
	else
		ddos_get_index_range(0, DDOS_SCOPE_ALL, first, end);
	if (*end > num_ddos_protocols)
		*end = num_ddos_protocols;
}

// Bit 0 of the FPC words: the FPCs the request went to.
void update_global_fpc_states(const struct pfestat_mask *set)
{
	const uint32_t fpcs = ddos_get_num_fpcs();
	for (uint32_t f = 0; f < fpcs; f++)
		ddos_global_states->fpc[f] &= ~DDOS_GS_FPC_ENABLED;
	for (uint32_t i = 0; i < set->nbits; i++) {
		if (!pfestat_mask_test(set, i))
			continue;
		const uint16_t f = ddos_pfe_peer_to_fpc_index(pfe_index_to_peer((int)i));
		if (f < fpcs)
			ddos_global_states->fpc[f] |= DDOS_GS_FPC_ENABLED;
	}
}

// The FPCs of the engines that answer DDoS statistics: those that run
// DDoS protection.
void refresh_fpc_states(void)
{
	struct pfestat_mask set;
	if (peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 255, 0, &set, nullptr) == 0)
		update_global_fpc_states(&set);
}

// Asks every engine that answers DDoS statistics (type 44, subtype 7);
// the request expects one reply from each.
int ddos_msg_stats_get(struct pfestat_req *req, const ddos_msg_rec *m)
{
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 255, 0, &set, nullptr);
	if (error != 0)
		return error;
	update_global_fpc_states(&set);
	if (pfestat_mask_empty(&set))
		return 0;
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, DDOS_STATS_REQ_LEN, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	const uint16_t id = m->item_ids.ptr.get() != nullptr && m->item_ids.count != 0 ? m->item_ids.ptr.get()[0].id : 0;
	memset(b, 0, DDOS_STATS_REQ_LEN);
	be16enc(b, req->id);
	be16enc(b + 2, id);
	be16enc(b + 4, m->req_flags);
	be16enc(b + 6, m->scope);
	if ((error = peer_send_multi(&set, b)) == 0 && (error = peer_flush_multi(&set)) == 0)
		error = pfestat_req_expect(req, DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 1, set);
	return error;
}

} // namespace

int ddos_clear_protocol_stats(uint16_t id, int what, int scope)
{
	ddos_clear_stats(id, scope, what);
	// The engines clear theirs too; nothing answers.
	struct pfestat_mask set;
	if (peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_CLEAR_STATS, 255, 0, &set, nullptr) != 0 ||
	    pfestat_mask_empty(&set))
		return 0;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(DDOS_PFE_MSG_TYPE, DDOS_PFE_CLEAR_STATS, DDOS_STATS_REQ_LEN, 255, &set));
	if (b == nullptr)
		return 0;
	memset(b, 0, DDOS_STATS_REQ_LEN);
	be16enc(b + 2, id);
	be16enc(b + 4, (uint16_t)what);
	be16enc(b + 6, (uint16_t)scope);
	if (peer_send_multi(&set, b) == 0)
		peer_flush_multi(&set);
	return 0;
}

namespace {

// The FPC figures brought up to date before a statistics read: reused for
// a second, shared with a reader already waiting.
int refresh_stats(const ddos_msg_rec *m)
{
	const bool relayed = (m->stats_req.cflags & PFESTAT_CF_RELAY) != 0;
	if (stats_last_update != 0 && !relayed && uptime_tenths() <= stats_last_update + 10)
		return 0;
	uint16_t first, end;
	scope_range(m, &first, &end);
	struct pfestat_req *req = relayed ? nullptr : pfestat_req_lookup(stats_request_pending);
	const bool joined = req != nullptr && req->type == RTS_TYPE_DDOS;
	if (!joined) {
		for (uint16_t i = first; i < end; i++)
			if (ddos_policers[i] != nullptr)
				ddos_policers[i]->rate_accum = 0;
		const struct pfestat_info info = { (uint16_t)(m->stats_req.cflags & PFESTAT_CF_RELAY), m->stats_req.relay_id,
			RTS_TYPE_DDOS, 0 };
		req = pfestat_req_create(sizeof(struct pfestat_req), &info, &ddos_stats_ops);
		if (req == nullptr)
			return ENOMEM;
		int error = ddos_msg_stats_get(req, m);
		if (error != 0) {
			pfestat_req_destroy(req);
			return error;
		}
	} else {
		pfestat_req_ref(req);
	}
	if (!relayed && stats_request_pending != 0 && stats_request_pending != req->id)
		log(LOG_ERR, "%s:Overriding old stats_request_pending id %d with id %d\n", "stats_pfes_wait",
		    stats_request_pending, req->id);
	if (!relayed)
		stats_request_pending = req->id;
	int error = pfestat_req_wait(req);
	if (!relayed && stats_request_pending == req->id)
		stats_request_pending = 0;
	if (error == 0) {
		for (uint16_t i = first; i < end; i++) {
			ddos_protocol_state *s = ddos_policers[i];
			if (s == nullptr)
				continue;
			s->sys_arrival_rate = s->rate_accum;
			if (s->rate_accum > s->sys_arrival_rate_max)
				s->sys_arrival_rate_max = s->rate_accum;
		}
		if (!relayed)
			stats_last_update = uptime_tenths();
	}
	if (joined)
		pfestat_req_unref(req);
	else
		pfestat_req_destroy(req);
	return error;
}

} // namespace

int rts_ddos_mproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	const auto *m = static_cast<const ddos_msg_rec *>(member);
	const uint8_t op = m->hdr.op;
	const reply_ctx rc = ctx_of(m);
	switch (m->req_type) {
	case DDOS_REQ_RESET:
		// Changes state whatever the operation.
		if (rtcb == nullptr || (rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0)
			return EPERM;
		reset_all();
		return 0;
	case DDOS_REQ_GLBCTRL:
		return process_glbctrl(m, replies);
	case DDOS_REQ_GSTATES:
		return process_gstates(m, &rc, replies);
	case DDOS_REQ_GROUPS:
		if (op != RTM_GET)
			return EOPNOTSUPP;
		return rts_ddos_mput(op, m->hdr.seq, &rc, replies);
	case DDOS_REQ_STATS:
		if (op == RTM_CLEAR) {
			const uint16_t id = rc.nids != 0 ? rc.ids[0].id : 0;
			return ddos_clear_protocol_stats(id, m->req_flags & (DDOS_CLR_STATS | DDOS_CLR_ALL), m->scope);
		}
		if (op != RTM_GET && op != RTM_GETNEXT)
			return EOPNOTSUPP;
		if (m->req_flags & DDOS_RF_REFRESH) {
			int error = refresh_stats(m);
			if (error != 0)
				return error;
		}
		return rts_ddos_mput(op, m->hdr.seq, &rc, replies);
	case DDOS_REQ_PSTATES:
		return process_pstates(m, &rc, replies);
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		return process_params(m, replies);
	default:
		return 0;
	}
}

namespace {

void ddos_rtsock_init(void *)
{
	if (ddos_platform_has(WPF_DDOS_PRESENT))
		rts_msgproc_idl_register(RTS_TYPE_DDOS, rts_ddos_mproc);
}

} // namespace

SYSINIT(ddos_rtsock, SI_SUB_KTHREAD_POST, SI_ORDER_SECOND, ddos_rtsock_init, nullptr);
