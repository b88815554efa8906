// Every DDoS message the kernel sends (type 97): the replies to the
// daemons' reads, the notices of changes and deletes, the violation
// events. Built decoded, arrays in the message's own chain; the routing
// socket encodes it for each receiver.
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"

#include "schema/ddos.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

// Builds DDoS routing messages as decoded records in an mbuf chain and pushes finished ones onto
// the caller's reply list. The small entry points fill a ddos_reply_ctx with request type, scope
// and ids; rts_ddos_mput then computes the length, allocates the header and picks the filler for
// the type. Fillers read the global and per-protocol state and take their arrays from the chain
// through a shared builder. A failed allocation only marks that builder, and rts_ddos_mput checks
// the mark once at the end, so fillers may simply return early. Statistics and parameter reads can
// span several replies, the resume point travelling in item_ids.
static_assert(sizeof(ddos_msg_rec) == 140, "the DDoS message record is 140 bytes");
static_assert(sizeof(ddos_protocol_params_rec) == 164, "a parameter record is 164 bytes");
static_assert(sizeof(ddos_protocol_stats_rec) == 72, "a statistics record is 72 bytes");
static_assert(sizeof(ddos_protocol_pstates_rec) == 28, "a protocol-states record is 28 bytes");
static_assert(sizeof(ddos_group_params_rec) == 96, "a group record is 96 bytes");
static_assert(sizeof(ddos_fpc_stats_t) == 72, "an FPC's statistics are 72 bytes");

// The FPC words go on while the daemons see the global states deleted: the
// engines keep running DDoS protection.
int ddos_fpc_ddos_enabled(uint32_t slot)
{
	// The null and range tests must come before the array access: slot is used unchecked as an
	// index into dgs_fpc, and this makes an unknown slot read as "not enabled".
	return ddos_global_states != nullptr && slot < ddos_get_num_fpcs() &&
	    (ddos_global_states->dgs_fpc[slot] & DDOS_GS_FPC_ENABLED) != 0;
}

int ddos_fpc_has_stats(uint32_t slot)
{
	// Both bits are needed, hence the comparison with the whole mask: a slot that has statistics
	// but is not enabled counts as having none.
	const uint32_t both = DDOS_GS_FPC_ENABLED | DDOS_GS_FPC_HAS_STATS;
	return ddos_global_states != nullptr && slot < ddos_get_num_fpcs() &&
	    (ddos_global_states->dgs_fpc[slot] & both) == both;
}

namespace {

// The constants are 64 bits wide because pairs_of shifts them by up to 48.
constexpr uint64_t OP_SET = 1, OP_DEFAULT = 2;
constexpr uint32_t DDOS_MSG_LEN = sizeof(ddos_msg_rec);

// The message under construction: its chain and whether an array could
// not be had (the message is then not sent).
struct builder {
	// Head of the chain that holds the header and the carved arrays, so freeing it drops the whole
	// message.
	struct mbuf *chain;
	// Set on a failed allocation and not cleared again; one lost array is enough to discard the
	// message.
	bool short_of_room;
};

// n elements of a reply's array, zeroed, in the message's chain.
template <typename T> T *carve(builder *b, idl_list<T> *list, uint32_t n)
{
	// Asking for nothing is not a shortage: the caller gets null, but the message is still sent.
	// Callers therefore test the pointer before filling, and set the list's count themselves once
	// they know how many elements are valid.
	if (n == 0)
		return nullptr;
	auto *p = static_cast<T *>(rts_idl_alloc(n * (uint32_t)sizeof(T), &b->chain));
	if (p == nullptr || !list->ptr.set(p)) {
		b->short_of_room = true;
		return nullptr;
	}
	// Zeroing lets the fillers write only the fields they have; the others go out as 0.
	memset(static_cast<void *>(p), 0, n * sizeof(T));
	return p;
}

// The routing engine's rates: of its own policer when the protocol has an
// aggregate, else of the arrivals.
uint32_t re_rate(const ddos_protocol_state *s) { return s->dps_aggregate != nullptr ? s->dps_re_rate : s->dps_re_arrival_rate; }
uint32_t re_rate_max(const ddos_protocol_state *s)
{
	return s->dps_aggregate != nullptr ? s->dps_re_rate_max : s->dps_re_arrival_rate_max;
}

// A null source becomes an empty string, and strlcpy cuts a long name to fit and still terminates
// it.
void put_name(char *dst, size_t size, const char *src) { strlcpy(dst, src != nullptr ? src : "", size); }

bool ddos_get_one_inst_stats(ddos_protocol_stats_rec *r, const ddos_protocol_state *s, uint16_t inst)
{
	// Clearing first matters because a slot may be tried again after a failed attempt, and because
	// the branches below set different fields: viol_instances, for one, is filled only for the
	// system instance and stays 0 elsewhere.
	memset(r, 0, sizeof(*r));
	r->proto_id = s->dps_policer->dp_proto_id;
	r->instance = inst;
	if (inst == DDOS_INST_SYSTEM) {
		r->viol_instances = s->dps_sys_viol_instances;
		r->viol_first = s->dps_sys_viol_first;
		r->state = s->dps_sys_state;
		r->viol_start = (uint32_t)s->dps_sys_viol_start;
		r->viol_last = (uint32_t)s->dps_sys_viol_last;
		r->viol_count = s->dps_sys_viol_count;
		r->rate = s->dps_sys_rate;
		r->rate_max = s->dps_sys_rate_max;
		r->received = r->arrived = s->dps_sys_received;
		// The system total adds the routing engine's own drops and its dps_re_counter_3 to the
		// system drops; the RE branch reports those two separately, as dropped and counter_4.
		r->dropped = s->dps_re_dropped + s->dps_sys_dropped + s->dps_re_counter_3;
		return true;
	}
	if (inst == DDOS_INST_RE) {
		r->state = s->dps_re_state;
		r->viol_start = s->dps_re_viol_start;
		r->viol_last = s->dps_re_viol_last;
		r->viol_count = s->dps_re_viol_count;
		r->rate = re_rate(s);
		r->rate_max = re_rate_max(s);
		// Received is derived, not stored: 90 passed and 10 dropped give 100. Arrived equals it
		// when the protocol has an aggregate; without one the separate arrival counter is used, in
		// step with the choice re_rate makes.
		r->received = s->dps_re_passed + s->dps_re_dropped;
		r->arrived = s->dps_aggregate != nullptr ? r->received : s->dps_re_arrived;
		r->dropped = s->dps_re_dropped;
		r->counter_4 = s->dps_re_counter_3;
		return true;
	}
	// Any other instance is taken as an FPC slot. The slot test protects the dps_fpc_stats index
	// below, and false tells the caller not to count the record, although its id and instance are
	// already written.
	if (!ddos_fpc_has_stats(inst) || s->dps_fpc_stats == nullptr)
		return false;
	const ddos_fpc_stats_t *f = &s->dps_fpc_stats[inst];
	r->state = f->dfs_state;
	r->viol_start = f->dfs_viol_start;
	r->viol_last = f->dfs_viol_last;
	r->viol_count = f->dfs_viol_count;
	r->rate = f->dfs_rate;
	r->rate_max = f->dfs_rate_max;
	r->received = r->arrived = f->dfs_counter[0];
	r->dropped = f->dfs_counter[2];
	r->counter_4 = f->dfs_counter[3];
	r->counter_5 = f->dfs_counter[4];
	return true;
}

bool ddos_get_one_inst_pstates(ddos_protocol_pstates_rec *r, const ddos_protocol_state *s, uint16_t inst)
{
	// Goes through a temporary statistics record so that both record types take state, counts and
	// times from the same choice of instance. Current rate and packet counters are left behind,
	// and r is untouched on failure.
	ddos_protocol_stats_rec st;
	if (!ddos_get_one_inst_stats(&st, s, inst))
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

// The bit pairs of a reply: 1 configured, 2 default.
struct cfg_pair {
	// Position of the two-bit field in the reply, which in both tables is twice the number of the
	// configuration bit: 0x80 is bit 7, so its shift is 14.
	uint8_t shift;
	uint32_t cfg_bit;
};
// The pairs at shifts 10 and 12 are absent here, so those bits stay 0 in param_ops; they appear in
// the FPC table below.
constexpr cfg_pair param_pairs[] = { { 0, 0x1 }, { 2, 0x2 }, { 4, 0x4 }, { 6, 0x8 }, { 8, 0x10 }, { 14, 0x80 },
	{ 16, 0x100 }, { 18, 0x200 }, { 20, 0x400 }, { 22, 0x800 }, { 24, 0x1000 }, { 26, 0x2000 }, { 28, 0x4000 },
	{ 30, 0x8000 }, { 32, 0x10000 }, { 34, 0x20000 }, { 36, 0x40000 }, { 38, 0x80000 }, { 40, 0x100000 },
	{ 42, 0x200000 }, { 44, 0x400000 }, { 46, 0x800000 }, { 48, 0x1000000 } };
constexpr cfg_pair fpc_pairs[] = { { 0, 0x1 }, { 6, 0x8 }, { 8, 0x10 }, { 10, 0x20 }, { 12, 0x40 } };

template <size_t N> uint64_t pairs_of(const cfg_pair (&t)[N], uint32_t cfg)
{
	// Each listed pair ends up as 1 or 2, so 0 marks a position the table does not cover. With
	// fpc_pairs and cfg 0x1, shift 0 gets 1 and shifts 6, 8, 10 and 12 get 2, which gives 0x2A81.
	uint64_t ops = 0;
	for (const cfg_pair &p : t)
		ops |= ((cfg & p.cfg_bit) ? OP_SET : OP_DEFAULT) << p.shift;
	return ops;
}

void fpc_entry(ddos_protocol_fpc_params_rec *o, uint32_t slot, const ddos_fpc_policer_cfg_t *e, bool with_ops)
{
	o->fpc_slot = (uint16_t)slot;
	o->fpc_flags = e->dpf_flags;
	o->fpc_scale_1 = e->dpf_scale[0];
	o->fpc_scale_2 = e->dpf_scale[1];
	o->fpc_scale_3 = e->dpf_scale[2];
	o->fpc_scale_4 = e->dpf_scale[3];
	// Without ops the field keeps the 0 from the carved array. The cast loses nothing, as the
	// highest FPC pair ends at bit 13.
	if (with_ops)
		o->fpc_ops = (uint32_t)pairs_of(fpc_pairs, e->dpf_cfg);
}

// A protocol's defaults, with every FPC slot listed.
bool ddos_get_one_proto_default_params(ddos_protocol_params_rec *r, const ddos_protocol_state *s, builder *b)
{
	// The protocol-level values come from dp_defaults, which is read without a null test, so the
	// policer must have one. param_ops stays 0, since no configuration is described here.
	const ddos_policer_cfg_t *c = s->dps_policer;
	const ddos_proto_dflt_t *d = c->dp_defaults;
	const uint32_t fpcs = ddos_get_num_fpcs();
	memset(r, 0, sizeof(*r));
	r->proto_id = c->dp_proto_id;
	put_name(r->short_name, sizeof(r->short_name), d->short_name);
	put_name(r->name, sizeof(r->name), d->name);
	put_name(r->description, sizeof(r->description), d->desc);
	r->rate = d->dd_rate;
	r->burst = d->dd_burst;
	r->priority = d->dd_priority;
	r->flags = d->dd_flags;
	r->recover_time = d->dd_recover_time;
	r->aux_value_1 = d->dd_aux_value_1;
	r->aux_value_2 = d->dd_aux_value_2;
	r->aux_value_3 = d->dd_rate;
	r->aux_time_1 = d->dd_aux_time_1;
	r->aux_time_2 = d->dd_aux_time_2;
	r->aux_time_3 = d->dd_aux_time_3;
	if (c->dp_fpc == nullptr)
		return true;
	ddos_protocol_fpc_params_rec *f = carve(b, &r->fpc_params, fpcs);
	for (uint32_t i = 0; f != nullptr && i < fpcs; i++)
		fpc_entry(&f[i], i, &c->dp_fpc[i], false);
	// If the array could not be had, the count is 0 and the function still returns true; the
	// builder's mark is what stops the message.
	r->fpc_params.count = f != nullptr ? fpcs : 0;
	return true;
}

// A configured protocol's parameters; none while nothing is configured.
bool ddos_get_one_proto_params(ddos_protocol_params_rec *r, const ddos_protocol_state *s, builder *b)
{
	const ddos_policer_cfg_t *c = s->dps_policer;
	const uint32_t fpcs = ddos_get_num_fpcs();
	// False means "no record", so the walk passes over this protocol without using up a slot.
	if (c->dp_cfg == 0)
		return false;
	memset(r, 0, sizeof(*r));
	r->proto_id = c->dp_proto_id;
	r->priority = c->dp_priority;
	r->flags = c->dp_flags;
	r->rate = c->dp_rate;
	r->burst = c->dp_burst;
	r->recover_time = (uint32_t)c->dp_recover_time;
	r->option_1 = c->dp_options[0];
	r->option_2 = c->dp_options[1];
	r->option_3 = c->dp_options[2];
	r->option_4 = c->dp_options[3];
	r->option_5 = c->dp_options[4];
	r->option_6 = c->dp_options[5];
	r->option_7 = c->dp_options[6];
	r->option_8 = c->dp_options[7];
	r->aux_value_1 = c->dp_aux_value_1;
	r->aux_value_2 = c->dp_aux_value_2;
	r->aux_value_3 = c->dp_aux_value_3;
	r->aux_time_1 = (uint32_t)c->dp_aux_time_1;
	r->aux_time_2 = (uint32_t)c->dp_aux_time_2;
	r->aux_time_3 = (uint32_t)c->dp_aux_time_3;
	r->param_ops = pairs_of(param_pairs, c->dp_cfg);
	// Two passes over the slots: the first counts the configured ones so that the array has
	// exactly that size, the second fills it with the same test. With three FPCs and only slot 2
	// configured, n is 1 and f[0] carries fpc_slot 2, so readers must go by fpc_slot and not by
	// position.
	uint32_t n = 0;
	for (uint32_t i = 0; c->dp_fpc != nullptr && i < fpcs; i++)
		n += c->dp_fpc[i].dpf_cfg != 0;
	ddos_protocol_fpc_params_rec *f = carve(b, &r->fpc_params, n);
	uint32_t k = 0;
	// A non-null f implies n was above 0, which implies dp_fpc is not null, so it needs no second
	// test here.
	for (uint32_t i = 0; f != nullptr && i < fpcs; i++)
		if (c->dp_fpc[i].dpf_cfg != 0)
			fpc_entry(&f[k++], i, &c->dp_fpc[i], true);
	r->fpc_params.count = k;
	return true;
}

// One record of a read into slot of the message's array; 1 when written.
int ddos_get_one_protocol_info(uint8_t req_type, builder *b, ddos_msg_rec *m, uint16_t index, uint16_t inst,
    uint32_t slot)
{
	// Takes a flat index, not a protocol id; callers translate ids with ddos_get_protocol_index
	// first. The slot must lie within the array already carved for the message, and on a 0 return
	// the caller may offer the same slot again.
	const ddos_protocol_state *s = ddos_get_protocol_state_by_index(index);
	if (s == nullptr)
		return 0;
	switch (req_type) {
	case DDOS_REQ_STATS:
		return ddos_get_one_inst_stats(&m->stats.ptr.get()[slot], s, inst);
	case DDOS_REQ_PARAMS:
		return ddos_get_one_proto_params(&m->params.ptr.get()[slot], s, b);
	case DDOS_REQ_DEFAULTS:
		return ddos_get_one_proto_default_params(&m->params.ptr.get()[slot], s, b);
	default:
		return 0;
	}
}

// The walk of statistics and parameter reads over flat indexes, with the
// continuation when max_count stops it short.
void ddos_get_protocol_info(const ddos_reply_ctx *rc, builder *b, ddos_msg_rec *m)
{
	const bool stats = rc->rc_req_type == DDOS_REQ_STATS;
	const uint32_t fpcs = ddos_get_num_fpcs();
	const uint32_t max = rc->rc_max_count;
	// The two continuation ids are carved before anything else; the paths that cannot continue set
	// item_ids.count back to 0 so that the unused pair is not announced.
	ddos_item_ids_rec *cont = carve(b, &m->item_ids, 2);
	if (cont == nullptr)
		return;
	// The array is sized for the most records the caller accepts, not for those found. With max 0
	// no array exists, so each path below must keep from writing a record in that case.
	if (max != 0 && (stats ? carve(b, &m->stats, max) == nullptr : carve(b, &m->params, max) == nullptr))
		return;
	// The count doubles as the next free slot, in the array for this request type.
	uint32_t *count = stats ? &m->stats.count : &m->params.count;
	uint16_t index = 0, end = 0, inst = stats ? DDOS_INST_SYSTEM : 0;
	const ddos_item_ids_rec *first = rc->rc_nids != 0 ? &rc->rc_ids[0] : nullptr;
	// A continuation is tested before the scope, because the range to finish is in the ids and the
	// scope no longer matters. Here the ids hold flat indexes, as written at the end of this
	// function, not protocol ids.
	if (rc->rc_req_flags & DDOS_RF_MORE) {
		m->req_flags &= (uint8_t)~DDOS_RF_MORE;
		if (rc->rc_nids < 2) {
			m->item_ids.count = 0;
			return;
		}
		index = rc->rc_ids[0].id;
		inst = rc->rc_ids[0].instance;
		end = rc->rc_ids[1].id;
		// The end comes from the request, so it is clamped to the number of protocols. The start
		// needs no clamp: if it is at or past the end, the walk does not run.
		if (end > num_ddos_protocols)
			end = num_ddos_protocols;
	} else if (rc->rc_scope == DDOS_SCOPE_IN_GROUP) {
		// In this scope the first id is a group id, checked against the group count before the
		// range lookup.
		if (first == nullptr || first->id >= num_ddos_protocol_groups ||
		    ddos_get_group_index_range(first->id, &index, &end, nullptr) == 0) {
			m->item_ids.count = 0;
			return;
		}
	} else if (rc->rc_scope == DDOS_SCOPE_EVERY) {
		end = num_ddos_protocols;
	} else if (rc->rc_scope == DDOS_SCOPE_LISTED) {
		// Ids that are unknown or give no record are skipped, and a repeated id gives a repeated
		// record. The list stops at max without a continuation.
		for (uint32_t i = 0; i < rc->rc_nids && *count < max; i++) {
			uint16_t ix;
			if (ddos_get_protocol_index(rc->rc_ids[i].id, &ix) &&
			    ddos_get_one_protocol_info(rc->rc_req_type, b, m, ix, stats ? rc->rc_ids[i].instance : 0, *count))
				(*count)++;
		}
		m->item_ids.count = 0;
		return;
	} else if (stats && rc->rc_scope == DDOS_SCOPE_PROTOCOL) {
		if (first == nullptr || !ddos_get_protocol_index(first->id, &index)) {
			m->item_ids.count = 0;
			return;
		}
		// A range of one index makes the walk below visit every instance of this single protocol.
		end = (uint16_t)(index + 1);
	} else {
		// One protocol named by the first id (and its instance).
		uint16_t ix;
		// The max test is needed because slot 0 exists only if an array was carved.
		if (first != nullptr && ddos_get_protocol_index(first->id, &ix) && max != 0 &&
		    ddos_get_one_protocol_info(rc->rc_req_type, b, m, ix, stats ? first->instance : 0, 0))
			*count = 1;
		m->item_ids.count = 0;
		return;
	}
	while (index < end && *count < max) {
		// Only a written record advances the count, while the position below always moves on; this
		// keeps the array dense and lets the loop end even if nothing is written.
		if (ddos_get_one_protocol_info(rc->rc_req_type, b, m, index, inst, *count))
			(*count)++;
		if (stats) {
			// The instance starts at DDOS_INST_SYSTEM and counts upward; the 16-bit cast makes it
			// wrap from 65535 to 0, where the FPC slots begin. The first value past the last slot
			// ends the protocol: with two FPCs, slots 0 and 1 are tried, and 2 moves to the next
			// index and back to the system instance.
			inst = (uint16_t)(inst + 1);
			if (inst != DDOS_INST_RE && inst >= fpcs && inst < DDOS_INST_SYSTEM) {
				index++;
				inst = DDOS_INST_SYSTEM;
			}
		} else {
			index++;
		}
	}
	// Records remain, so the reader should ask again and hand these ids back. For 25 configured
	// protocols and a max of 10, a parameter read returns ten records with ids {10, 0} and {25,
	// fpcs}, and the next walk starts at index 10.
	if (index < end)
		m->req_flags |= DDOS_RF_MORE;
	// Index and instance name the next record to try, not the last one sent, so a statistics read
	// can resume in the middle of a protocol without a repeat.
	cont[0] = { index, inst };
	cont[1] = { end, (uint16_t)fpcs };
	m->item_ids.count = 2;
}

void ddos_get_glbctrl_info(const ddos_reply_ctx *, builder *, ddos_msg_rec *m)
{
	const ddos_glbctrl_t *g = ddos_global_ctrl;
	// The message still goes out, just without control values.
	if (g == nullptr)
		return;
	m->global_ctrl.ctrl_flags = g->dgc_flags;
	m->global_ctrl.ctrl_value_1 = g->dgc_value_1;
	m->global_ctrl.ctrl_value_2 = g->dgc_value_2;
	uint64_t ops = 0;
	// The same 1 and 2 coding as pairs_of, for five consecutive bits: dgc_cfg 0x3 gives 1 in the
	// first two pairs and 2 in the other three, 0x2A5.
	for (int i = 0; i < 5; i++)
		ops |= ((g->dgc_cfg & (1u << i)) ? OP_SET : OP_DEFAULT) << (2 * i);
	m->global_ctrl.ctrl_ops = ops;
}

void ddos_get_gstates_info(const ddos_reply_ctx *, builder *b, ddos_msg_rec *m)
{
	ddos_gstates_t *gs = ddos_global_states;
	const uint32_t fpcs = ddos_get_num_fpcs();
	m->req_flags &= (uint8_t)~DDOS_RF_MORE;
	if (gs == nullptr)
		return;
	// Must run before the copies below, so that the reply carries the refreshed states.
	ddos_update_global_fpc_states(nullptr);
	m->global_states.gs_flags = gs->dgs_flags | 0x80000000u;
	m->global_states.viol_protocols = (uint16_t)gs->dgs_viol_protocols;
	m->global_states.viol_protocols_ever = (uint16_t)gs->dgs_viol_protocols_ever;
	m->global_states.viol_events = gs->dgs_viol_events;
	if (fpcs == 0)
		return;
	// Allocated directly instead of through carve, as the whole array is overwritten by the
	// memcpy; the failure mark therefore has to be set by hand.
	auto *w = static_cast<uint32_t *>(rts_idl_alloc(4 * fpcs, &b->chain));
	if (w == nullptr || !m->global_states.fpc_flags.ptr.set(w)) {
		b->short_of_room = true;
		return;
	}
	memcpy(w, gs->dgs_fpc, 4 * fpcs);
	m->global_states.fpc_flags.count = fpcs;
}

void ddos_get_groups_info(const ddos_reply_ctx *, builder *b, ddos_msg_rec *m)
{
	m->req_flags &= (uint8_t)~DDOS_RF_MORE;
	ddos_group_params_rec *g = carve(b, &m->groups, num_ddos_protocol_groups);
	for (uint16_t i = 0; g != nullptr && i < num_ddos_protocol_groups; i++) {
		ddos_get_group_params(i, g[i].short_name, g[i].name, g[i].description, &g[i].group_id, &g[i].group_flags,
		    &g[i].proto_count);
		// Counted one by one, so the count stays 0 when the array was not carved.
		m->groups.count++;
	}
}

void ddos_get_event_info(const ddos_reply_ctx *rc, builder *b, ddos_msg_rec *m)
{
	const ddos_violation_report *e = rc->rc_event;
	// Without an event the message has no record; only a failed carve marks a shortage.
	ddos_protocol_pstates_rec *p = e != nullptr ? carve(b, &m->pstates, 1) : nullptr;
	if (p == nullptr)
		return;
	p->proto_id = e->proto_id;
	p->instance = e->source;
	p->state = e->state;
	// The report has a single rate, and it travels in rate_max because this record has no field
	// for a current rate.
	p->rate_max = e->rate;
	p->viol_start = e->viol_start;
	p->viol_last = e->viol_last;
	p->viol_count = e->viol_count;
	m->pstates.count = 1;
}

// Every FPC's state words of one protocol.
void ddos_get_one_protocol_fpc_states(builder *b, ddos_msg_rec *m, const ddos_protocol_state *s)
{
	const uint32_t fpcs = ddos_get_num_fpcs();
	// A protocol without FPC statistics gets no array, which is not an error.
	if (s->dps_fpc_stats == nullptr)
		return;
	ddos_protocol_fpcstates_rec *f = carve(b, &m->fpcstates, fpcs);
	for (uint32_t i = 0; f != nullptr && i < fpcs; i++) {
		f[i].proto_id = s->dps_policer->dp_proto_id;
		f[i].fpc_slot = (uint16_t)i;
		f[i].epoch = s->dps_fpc_stats[i].dfs_epoch;
		f[i].state = s->dps_fpc_stats[i].dfs_state;
		f[i].viol_count = s->dps_fpc_stats[i].dfs_viol_count;
		m->fpcstates.count++;
	}
}

void ddos_get_pstates_info(const ddos_reply_ctx *rc, builder *b, ddos_msg_rec *m)
{
	uint16_t ix;
	if (rc->rc_nids == 0 || !ddos_get_protocol_index(rc->rc_ids[0].id, &ix))
		return;
	const ddos_protocol_state *s = ddos_get_protocol_state_by_index(ix);
	if (s == nullptr)
		return;
	// Room for the system record and the requested instance, the most this function writes.
	ddos_protocol_pstates_rec *p = carve(b, &m->pstates, 2);
	if (p == nullptr)
		return;
	// Indexing by the count keeps the records dense: if the system record is not asked for, the
	// requested instance lands in slot 0.
	if (rc->rc_scope == DDOS_SCOPE_WITH_SYSTEM && ddos_get_one_inst_pstates(&p[m->pstates.count], s, DDOS_INST_SYSTEM))
		m->pstates.count++;
	if (ddos_get_one_inst_pstates(&p[m->pstates.count], s, rc->rc_ids[0].instance))
		m->pstates.count++;
	if (rc->rc_req_flags & DDOS_RF_FPC_STATES)
		ddos_get_one_protocol_fpc_states(b, m, s);
}

// A policer's delete notice: one params record with only its protocol.
void ddos_set_protocol_items(const ddos_reply_ctx *rc, builder *b, ddos_msg_rec *m)
{
	m->req_flags &= (uint8_t)~DDOS_RF_MORE;
	// The id is copied straight from the request with no lookup, so the notice does not depend on
	// the protocol's state.
	if (rc->rc_nids == 0)
		return;
	ddos_protocol_params_rec *p = carve(b, &m->params, 1);
	if (p == nullptr)
		return;
	p->proto_id = rc->rc_ids[0].id;
	m->params.count = 1;
}

} // namespace

uint32_t rts_ddos_mlen(ddos_reply_ctx *rc, uint32_t *extra)
{
	// The figures follow from the request alone and assume full arrays, so fewer records do not
	// lower them. For a parameter read with max 2 and 3 FPCs: 8 + 2*164 + 2*60 + 140 = 596.
	const uint32_t n = ddos_get_num_fpcs(), mc = rc->rc_max_count;
	uint32_t main = 0, ext = 0, fpc = 0;
	switch (rc->rc_req_type) {
	case DDOS_REQ_GSTATES:
		main = 4 * n;
		break;
	case DDOS_REQ_GROUPS:
		main = (uint32_t)sizeof(ddos_group_params_rec) * num_ddos_protocol_groups;
		break;
	case DDOS_REQ_RESERVED:
		main = 4 * mc;
		break;
	case DDOS_REQ_STATS:
		main = (uint32_t)sizeof(ddos_protocol_stats_rec) * mc;
		// Space for the two continuation ids.
		ext = 8;
		break;
	case DDOS_REQ_PSTATES:
		main = 2 * (uint32_t)sizeof(ddos_protocol_pstates_rec);
		ext = 16 * n;
		break;
	case DDOS_REQ_EVENT:
		main = (uint32_t)sizeof(ddos_protocol_pstates_rec);
		break;
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		main = (uint32_t)sizeof(ddos_protocol_params_rec) * mc;
		ext = 8;
		// Per record, hence multiplied by the max count in the sum; each FPC slot is counted, even
		// if only the configured ones are sent.
		fpc = 20 * n;
		break;
	default:
		break;
	}
	// The context keeps 16 bits of each part, while the returned total is summed from the 32-bit
	// values.
	rc->rc_main_len = (uint16_t)main;
	rc->rc_extra_len = (uint16_t)ext;
	rc->rc_fpc_len = (uint16_t)fpc;
	if (extra != nullptr)
		*extra = ext;
	return ext + main + fpc * mc + DDOS_MSG_LEN;
}

int rts_ddos_mput(uint8_t op, uint32_t seq, ddos_reply_ctx *rc, struct mbuf **replies)
{
	const uint32_t len = rts_ddos_mlen(rc, nullptr);
	builder b = { nullptr, false };
	auto *m = static_cast<ddos_msg_rec *>(
	    rts_msg_new_hdr(&b.chain, RTS_TYPE_DDOS, (uint8_t)RTS_DDOS_VERSION, sizeof(ddos_msg_rec), op, seq));
	if (m == nullptr)
		return ENOBUFS;
	// The request's own fields are echoed before a filler runs, because fillers adjust
	// DDOS_RF_MORE in m->req_flags afterwards.
	m->hdr.msglen = len;
	m->req_type = rc->rc_req_type;
	m->req_flags = rc->rc_req_flags;
	m->scope = rc->rc_scope;
	m->max_count = rc->rc_max_count;
	switch (rc->rc_req_type) {
	case DDOS_REQ_GLBCTRL:
		ddos_get_glbctrl_info(rc, &b, m);
		break;
	case DDOS_REQ_GSTATES:
		ddos_get_gstates_info(rc, &b, m);
		break;
	case DDOS_REQ_GROUPS:
		ddos_get_groups_info(rc, &b, m);
		break;
	case DDOS_REQ_STATS:
		ddos_get_protocol_info(rc, &b, m);
		break;
	case DDOS_REQ_PSTATES:
		ddos_get_pstates_info(rc, &b, m);
		break;
	case DDOS_REQ_EVENT:
		ddos_get_event_info(rc, &b, m);
		break;
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		// A policer's delete carries only its id; the other deletes use the same fillers as reads.
		if (op == RTM_DELETE && rc->rc_req_type == DDOS_REQ_PARAMS)
			ddos_set_protocol_items(rc, &b, m);
		else
			ddos_get_protocol_info(rc, &b, m);
		break;
	default:
		// A type without a filler yields a message with the header and the echoed request fields
		// only.
		break;
	}
	// A reply that lost an array would read as complete: none at all.
	if (b.short_of_room) {
		// One call releases the header and the arrays carved so far; the caller's list has not
		// been touched.
		m_freem(b.chain);
		return ENOBUFS;
	}
	rts_rnh_msg_push(replies, b.chain);
	return 0;
}

namespace {

// A message of one of the global objects: scope one, one record.
int rts_ddos_global_mput(uint8_t op, uint32_t seq, uint8_t req_type, struct mbuf **replies)
{
	// The initializer is positional, here and in the builders below, so a change in the field
	// order of ddos_reply_ctx must be carried through all of them.
	ddos_reply_ctx rc = { op, req_type, 0, DDOS_SCOPE_ONE, 1, nullptr, 0, 0, 0, 0, nullptr };
	return rts_ddos_mput(op, seq, &rc, replies);
}

} // namespace

int rts_ddosglbctrlmput(uint8_t op, uint32_t seq, struct mbuf **replies)
{
	return rts_ddos_global_mput(op, seq, DDOS_REQ_GLBCTRL, replies);
}

int rts_ddosgstatesmput(uint8_t op, uint32_t seq, struct mbuf **replies)
{
	return rts_ddos_global_mput(op, seq, DDOS_REQ_GSTATES, replies);
}

int rts_ddosgroupsmput(uint8_t op, uint32_t seq, struct mbuf **replies)
{
	return rts_ddos_global_mput(op, seq, DDOS_REQ_GROUPS, replies);
}

int rts_ddospstatesmput(uint8_t op, uint32_t seq, const struct ddos_protocol_state *s, struct mbuf **replies)
{
	// The id lives on this stack frame and rc only points to it, which is enough because the
	// message is finished before rts_ddos_mput returns.
	const ddos_item_ids_rec id = { s->dps_policer->dp_proto_id, DDOS_INST_RE };
	// The scope adds the system record in front of the RE record named by the id, and the flag
	// adds the per-FPC states, so one notice covers the whole protocol.
	ddos_reply_ctx rc = { op, DDOS_REQ_PSTATES, DDOS_RF_FPC_STATES, DDOS_SCOPE_WITH_SYSTEM, 2, &id, 1, 0, 0, 0,
		nullptr };
	return rts_ddos_mput(op, seq, &rc, replies);
}

int rts_ddospolicermput(uint8_t op, uint32_t seq, const struct ddos_policer_cfg_t *c, struct mbuf **replies)
{
	const ddos_item_ids_rec id = { c->dp_proto_id, 0 };
	// Only the id is taken from c; the values are looked up again through the protocol index. For
	// parameters this scope selects the single-protocol path, and with dp_cfg at 0 the message has
	// no record.
	ddos_reply_ctx rc = { op, DDOS_REQ_PARAMS, 0, DDOS_SCOPE_PROTOCOL, 1, &id, 1, 0, 0, 0, nullptr };
	return rts_ddos_mput(op, seq, &rc, replies);
}

int rts_ddos_glbctrldelmput(struct mbuf **replies) { return rts_ddosglbctrlmput(RTM_DELETE, 0, replies); }

int rts_ddos_gstatesdelmput(struct mbuf **replies) { return rts_ddosgstatesmput(RTM_DELETE, 0, replies); }

namespace {

// The delete notice of a protocol's record: its id (and instance) alone.
int rts_ddos_proto_delmput(uint8_t req_type, uint16_t inst, const struct ddos_ifs_info *del, struct mbuf **replies)
{
	// Without delete information the notice carries protocol id 0.
	const ddos_item_ids_rec id = { del != nullptr ? del->di_proto_id : (uint16_t)0, inst };
	ddos_reply_ctx rc = { RTM_DELETE, req_type, 0, DDOS_SCOPE_PROTOCOL, 1, &id, 1, 0, 0, 0, nullptr };
	return rts_ddos_mput(RTM_DELETE, 0, &rc, replies);
}

} // namespace

int rts_ddos_policerdelmput(const struct ddos_ifs_info *del, struct mbuf **replies)
{
	return rts_ddos_proto_delmput(DDOS_REQ_PARAMS, 0, del, replies);
}

int rts_ddos_pstatesdelmput(const struct ddos_ifs_info *del, struct mbuf **replies)
{
	// This type goes through ddos_get_pstates_info even for a delete, so the record is filled from
	// the protocol's state and is left out if the lookup fails. The scope omits the system record.
	return rts_ddos_proto_delmput(DDOS_REQ_PSTATES, DDOS_INST_RE, del, replies);
}
