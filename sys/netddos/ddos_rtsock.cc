// The DDoS daemon's requests (routing-socket type 97): setting and deleting
// protocol policers and the global control, the reset, the global and
// protocol states it writes back, and the reads of parameters, defaults,
// groups, states and statistics (the FPCs' figures refreshed first when
// asked). Replies are built by ddos_rtsock_reply.cc.
#include "sys/netddos/ddos.h"
#include "sys/netddos/ddos_rts.h"

#include "schema/ddos.h"
#include "sys/netddos/ddos_wire.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Serves the requests a client sends about DDoS protection, one handler per request type, chosen
// by rts_ddos_mproc(). Changes are written to the shared policers, states and global control
// first, then reported to the topic listeners, then to the ifstate chain, and policer settings are
// finally queued for the FPCs. Table-driven bit pairs say which settings a message touches.
// Statistics reads may first ask the engines for fresh figures: one request is shared by waiting
// readers, while an asynchronous read gets its reply from the request's completion callback. The
// two globals here carry the age of the figures and the shared request between readers.
uint32_t stats_last_update;       // uptime in tenths of a second of the last refresh; 0 never
uint16_t stats_request_pending;   // the refresh a reader waits for; 0 none

namespace {

// Two bits a setting: 1 set from the message, 2 back to the default.
constexpr uint64_t OP_SET = 1, OP_DEFAULT = 2;
// Travels only in a message's gs_flags, to say that its counters are meant. It is masked out
// before the flags are stored.
constexpr uint32_t GS_COUNTERS_VALID = 0x80000000u;
// Extracts one setting's bit pair. With ops 0x24, shift 2 gives 1 (set the priority), shift 4
// gives 2 (recover time back to default) and shift 0 gives 0 (leave the flag alone).
uint64_t op_at(uint64_t ops, int shift) { return (ops >> shift) & 3; }
// The pairs 0 and 3 both leave a setting as it is.
bool acts(uint64_t o) { return o == OP_SET || o == OP_DEFAULT; }

// The parameter table of a protocol policer: the bit pair, what it sets,
// the configured bit and whether acting on it sends the policer to every
// FPC again.
enum param_kind : uint8_t { PK_FLAG, PK_PRIORITY, PK_RECOVER, PK_RATE, PK_BURST, PK_OPTION, PK_AUX_VALUE, PK_AUX_TIME };
// One row drives one setting from message to policer, so a new setting needs a row here and, if it
// is of a new sort, a case in apply_param().
struct param_row {
	uint8_t shift;
	param_kind kind;
	uint32_t arg;   // the flag bit, the option, or the auxiliary (0 to 2)
	// Set in dp_cfg while the value comes from a message and cleared when it returns to the
	// default, so dp_cfg is 0 when no table setting is configured.
	uint32_t cfg_bit;
	bool all_fpcs;
};
// In these rows cfg_bit is 1 << (shift / 2): shift 14 goes with 0x80 and shift 48 with 0x1000000.
// A new row should keep to that and take an unused pair. Shifts 10 and 12 have no row here; the
// per-FPC table uses them for scales. Only the first row changes the policer without queuing it
// for all FPCs.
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

// Gathers the separately named message fields into an array so that a row's arg can index them.
// The index must be 0 to 7, which the table keeps to; it is not checked here.
uint8_t msg_option(const ddos_protocol_params_rec *p, uint32_t i)
{
	const uint8_t o[8] = { p->option_1, p->option_2, p->option_3, p->option_4, p->option_5, p->option_6, p->option_7,
		p->option_8 };
	return o[i];
}

// The auxiliary values and times: the message's, the policer's and the
// defaults (the third value's default is the row's rate).
uint32_t msg_aux_value(const ddos_protocol_params_rec *p, uint32_t i)
{
	return i == 0 ? p->aux_value_1 : i == 1 ? p->aux_value_2 : p->aux_value_3;
}
uint32_t msg_aux_time(const ddos_protocol_params_rec *p, uint32_t i)
{
	return i == 0 ? p->aux_time_1 : i == 1 ? p->aux_time_2 : p->aux_time_3;
}
// Returns the address, so one helper serves as the target of a set and of a return to default. An
// index above 1 means the third value, in this and the neighbouring helpers.
uint32_t *aux_value(ddos_policer_cfg_t *c, uint32_t i)
{
	return i == 0 ? &c->dp_aux_value_1 : i == 1 ? &c->dp_aux_value_2 : &c->dp_aux_value_3;
}
uint64_t *aux_time(ddos_policer_cfg_t *c, uint32_t i)
{
	return i == 0 ? &c->dp_aux_time_1 : i == 1 ? &c->dp_aux_time_2 : &c->dp_aux_time_3;
}
uint32_t dflt_aux_value(const ddos_proto_dflt_t *d, uint32_t i)
{
	return i == 0 ? d->dd_aux_value_1 : i == 1 ? d->dd_aux_value_2 : d->dd_rate;
}
uint64_t dflt_aux_time(const ddos_proto_dflt_t *d, uint32_t i)
{
	return i == 0 ? d->dd_aux_time_1 : i == 1 ? d->dd_aux_time_2 : d->dd_aux_time_3;
}

// Applies one row to the policer: takes the value from the message or from the defaults, then
// records in dp_cfg which of the two it was. The message is read only when setting.
void apply_param(const param_row &r, bool set, const ddos_protocol_params_rec *p, ddos_policer_cfg_t *c)
{
	const ddos_proto_dflt_t *d = c->dp_defaults;
	switch (r.kind) {
	case PK_FLAG: {
		const uint32_t v = set ? p->flags : d->dd_flags;
		// Replaces just the row's own bit and keeps the others. With dp_flags 0x82, arg 0x80 and a
		// value of 0, the result is (0x82 & ~0x80) | 0 = 0x02.
		c->dp_flags = (c->dp_flags & ~r.arg) | (v & r.arg);
		break;
	}
	case PK_PRIORITY:
		c->dp_priority = set ? p->priority : d->dd_priority;
		break;
	case PK_RECOVER:
		c->dp_recover_time = set ? p->recover_time : d->dd_recover_time;
		break;
	case PK_RATE:
		c->dp_rate = set ? p->rate : d->dd_rate;
		// The setup call is given only the protocol id, so the new rate has to be in the policer
		// before it; the burst below follows the same order.
		ddos_setup_policer_rate(c->dp_proto_id);
		break;
	case PK_BURST:
		c->dp_burst = set ? p->burst : d->dd_burst;
		ddos_setup_policer_burst(c->dp_proto_id);
		break;
	case PK_OPTION:
		// Options have no entry in the defaults: their default is simply 0.
		c->dp_options[r.arg] = set ? msg_option(p, r.arg) : 0;
		break;
	case PK_AUX_VALUE:
		*aux_value(c, r.arg) = set ? msg_aux_value(p, r.arg) : dflt_aux_value(d, r.arg);
		break;
	case PK_AUX_TIME:
		*aux_time(c, r.arg) = set ? msg_aux_time(p, r.arg) : dflt_aux_time(d, r.arg);
		break;
	}
	c->dp_cfg = set ? (c->dp_cfg | r.cfg_bit) : (c->dp_cfg & ~r.cfg_bit);
}

// The per-FPC table: the off flag and the four scales.
struct fpc_row {
	uint8_t shift;
	int8_t scale;   // -1: the off flag
	uint32_t cfg_bit;
};
// Follows the same pairing of shift and configured bit as the policer's table, but against fpc_ops
// and the FPC's own dpf_cfg.
constexpr fpc_row fpc_rows[] = { { 0, -1, 0x1 }, { 6, 0, 0x8 }, { 8, 1, 0x10 }, { 10, 2, 0x20 }, { 12, 3, 0x40 } };

uint16_t msg_scale(const ddos_protocol_fpc_params_rec *f, int i)
{
	return i == 0 ? f->fpc_scale_1 : i == 1 ? f->fpc_scale_2 : i == 2 ? f->fpc_scale_3 : f->fpc_scale_4;
}

// Applies one FPC's settings from the message to the policer's entry for that slot. The slot comes
// from the message, so it is checked against the number of FPCs before it is used as an index.
void apply_fpc(const ddos_protocol_fpc_params_rec *f, ddos_policer_cfg_t *c)
{
	if (f->fpc_slot >= ddos_get_num_fpcs() || c->dp_fpc == nullptr)
		return;   // no such FPC: nothing to keep
	ddos_fpc_policer_cfg_t *e = &c->dp_fpc[f->fpc_slot];
	for (const fpc_row &r : fpc_rows) {
		const uint64_t o = op_at(f->fpc_ops, r.shift);
		if (!acts(o))
			continue;
		const bool set = o == OP_SET;
		if (r.scale < 0) {
			// Only the off bit is taken. Its default comes from the policer's defaults, as there
			// are none per FPC.
			const uint32_t v = set ? f->fpc_flags : c->dp_defaults->dd_flags;
			e->dpf_flags = (e->dpf_flags & ~DDOS_PF_OFF) | (v & DDOS_PF_OFF);
		} else {
			// An FPC that is not scaled holds 100, so that is the default, not 0.
			e->dpf_scale[r.scale] = set ? (uint8_t)msg_scale(f, r.scale) : 100;
		}
		e->dpf_cfg = set ? (e->dpf_cfg | r.cfg_bit) : (e->dpf_cfg & ~r.cfg_bit);
	}
}

// Null stands for an empty selection, whether the count is 0 or the pointer is missing. The two
// helpers below build on it, so count and pointer always agree, and first_id() reads 0 when
// nothing is named.
const ddos_item_ids_rec *ids_of(const ddos_msg_rec *m) { return m->item_ids.count != 0 ? m->item_ids.ptr.get() : nullptr; }
uint32_t nids_of(const ddos_msg_rec *m) { return ids_of(m) != nullptr ? m->item_ids.count : 0; }
uint16_t first_id(const ddos_msg_rec *m) { return nids_of(m) != 0 ? ids_of(m)[0].id : 0; }

// A read's context: the request's own selection.
ddos_reply_ctx ctx_of(const ddos_msg_rec *m)
{
	return ddos_reply_ctx{ m->hdr.op, m->req_type, m->req_flags, m->scope, m->max_count, ids_of(m), nids_of(m), 0, 0,
		0, nullptr };
}

int reply_to(const ddos_msg_rec *m, struct mbuf **replies)
{
	ddos_reply_ctx rc = ctx_of(m);
	return rts_ddos_mput(m->hdr.op, m->hdr.seq, &rc, replies);
}

} // namespace

// Writes a message's settings into the policer without telling anyone; rts_ddos_policer_modified()
// does that afterwards. An unknown protocol gives EINVAL, with changed already set to 0.
int rts_ddos_modify_policer(uint16_t id, const ddos_protocol_params_rec *p, int *changed)
{
	ddos_policer_cfg_t *c = ddos_get_policer(id);
	*changed = 0;
	if (c == nullptr)
		return EINVAL;
	for (const param_row &r : param_rows) {
		const uint64_t o = op_at(p->param_ops, r.shift);
		if (!acts(o))
			continue;
		apply_param(r, o == OP_SET, p, c);
		// Raised only by rows that concern all FPCs. A message that touches only flag 0x02 or
		// single FPCs leaves it 0, and then just the FPCs named in the message are queued.
		if (r.all_fpcs)
			*changed = 1;
	}
	const ddos_protocol_fpc_params_rec *f = p->fpc_params.ptr.get();
	for (uint32_t i = 0; f != nullptr && i < p->fpc_params.count; i++)
		apply_fpc(&f[i], c);
	return 0;
}

// Tells the listeners, then creates the record. A listener's error is returned, but the record is
// made regardless, so the chain does not depend on the topic's subscribers. Change and detach
// behave alike.
int rts_ddos_policer_attach(struct ddos_policer_cfg_t *c)
{
	const int error = rts_ddos_policer_listener_cnt != 0 ? rts_ddos_policer_report(RTM_ADD, c) : 0;
	rts_ddos_policer_ifstate_attach(c);
	return error;
}

int rts_ddos_policer_change(struct ddos_policer_cfg_t *c)
{
	const int error = rts_ddos_policer_listener_cnt != 0 ? rts_ddos_policer_report(RTM_CHANGE, c) : 0;
	rts_ddos_policer_ifstate_change(c);
	return error;
}

// The report comes first and needs the policer's values intact, so settings may be reset only
// after this returns.
int rts_ddos_policer_detach(struct ddos_policer_cfg_t *c)
{
	const int error = rts_ddos_policer_listener_cnt != 0 ? rts_ddos_policer_report(RTM_DELETE, c) : 0;
	rts_ddos_policer_ifstate_detach(c);
	return error;
}

// Publishes a policer after its settings were written: record first, then the FPC updates. The
// order is needed because rts_ddos_policer_req_substruct() queues onto the record and does nothing
// without one.
void rts_ddos_policer_modified(struct ddos_policer_cfg_t *c, const ddos_protocol_params_rec *p, int all_fpcs)
{
	c->configured = 1;
	// The record's presence, not the message's operation, decides between add and change, so a
	// repeated add becomes a change and a change to an unpublished policer becomes an add.
	if (c->dp_ifstate == nullptr)
		rts_ddos_policer_attach(c);
	else
		rts_ddos_policer_change(c);
	ddos_update_global_fpc_states(nullptr);
	// A node that cannot be had loses that FPC's update, not the request.
	if (all_fpcs) {
		for (uint32_t k = 0; k < ddos_get_num_fpcs(); k++)
			rts_ddos_policer_req_substruct(c, (uint16_t)k);
		return;
	}
	const ddos_protocol_fpc_params_rec *f = p->fpc_params.ptr.get();
	for (uint32_t k = 0; f != nullptr && k < p->fpc_params.count; k++)
		rts_ddos_policer_req_substruct(c, f[k].fpc_slot);
}

// Withdraws a policer and puts its defaults back. One that is not configured gives EINVAL. A
// listener's error is passed on, but the reset and the cleared mark still follow.
int rts_ddos_delete_policer(struct ddos_protocol_state *s)
{
	ddos_policer_cfg_t *c = s->dps_policer;
	if (!c->configured)
		return EINVAL;
	// The delete names the FPCs that held settings: before they go.
	const int error = rts_ddos_policer_detach(c);
	ddos_policer_reset_params(s);
	c->configured = 0;
	return error;
}

// Gives the length of one record of a request type; 0 means the type is not listed here.
uint32_t rts_ddos_type_len(uint8_t req_type)
{
	switch (req_type) {
	case DDOS_REQ_GLBCTRL:
	case DDOS_REQ_GSTATES:
	case DDOS_REQ_RESERVED:
		return 4;
	case DDOS_REQ_GROUPS:
		return (uint32_t)sizeof(ddos_group_params_rec);
	case DDOS_REQ_STATS:
		return (uint32_t)sizeof(ddos_protocol_stats_rec);
	case DDOS_REQ_PSTATES:
	case DDOS_REQ_EVENT:
		return (uint32_t)sizeof(ddos_protocol_pstates_rec);
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		return (uint32_t)sizeof(ddos_protocol_params_rec);
	default:
		return 0;
	}
}

// ---- parameters ----

int rts_ddos_process_params(const ddos_msg_rec *m, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	if (op == RTM_GET || op == RTM_GETNEXT)
		return reply_to(m, replies);
	const ddos_protocol_params_rec *p = m->params.ptr.get();
	// A missing array counts as empty whatever its count says, so the loops below never follow a
	// null pointer.
	const uint32_t n = p != nullptr ? m->params.count : 0;
	if (op == RTM_ADD || op == RTM_CHANGE) {
		for (uint32_t i = 0; i < n; i++) {
			const uint16_t id = p[i].proto_id;
			ddos_policer_cfg_t *c = ddos_get_policer(id);
			if (!ddos_is_proto_supported(id) || c == nullptr)
				continue;
			int changed = 0;
			rts_ddos_modify_policer(id, &p[i], &changed);
			rts_ddos_policer_modified(c, &p[i], changed);
		}
		return 0;
	}
	if (op != RTM_DELETE)
		return EOPNOTSUPP;
	// Holds the result of the last policer that was actually deleted. Skipped entries do not alter
	// it, and a list with nothing to delete returns 0.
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
		if (!s->dps_policer->configured) {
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

// ---- the global control ----

int rts_ddos_process_glbctrl(const ddos_msg_rec *m, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	ddos_glbctrl_t *g = ddos_global_ctrl;
	switch (op) {
	case RTM_GET: {
		if (g == nullptr)
			return ENOENT;
		if (int error = rts_ddosglbctrlmput(op, m->hdr.seq, replies))
			log(LOG_ERR, "rts_ddos_process_glbctrl: err=%d", error);
		return -1;
	}
	case RTM_DELETE: {
		if (g == nullptr)
			return ENOENT;
		// A listener's error stops the delete here, with the record and the settings still as they
		// were.
		if (rts_ddos_glbctrl_listener_cnt != 0)
			if (int error = rts_ddos_glbctrl_report(RTM_DELETE, nullptr))
				return error;
		rts_ddos_glbctrl_ifstate_detach(g);
		ddos_reset_global_ctrl();
		return 0;
	}
	case RTM_ADD:
	case RTM_CHANGE:
		break;
	default:
		return EOPNOTSUPP;
	}
	bool changed = false;
	if (g == nullptr) {
		// Made at start-up; one made here starts from the built-in defaults.
		g = static_cast<ddos_glbctrl_t *>(malloc(sizeof(*g), M_DDOS, M_NOWAIT | M_ZERO));
		if (g == nullptr)
			return ENOMEM;
		// Stored before the setup call, which takes no argument and so can find the new object
		// only through the global.
		ddos_global_ctrl = g;
		ddos_setup_global_ctrl();
		changed = true;
	}
	const ddos_global_ctrl_rec *c = &m->global_ctrl;
	const ddos_glbctrl_dflt_t *d = g->dgc_defaults != nullptr ? g->dgc_defaults : &ddos_global_ctrl_dflt;
	// Each row ties a bit pair to its target, the message's value, the default and the configured
	// bit, so both values share the loop below.
	struct value_row {
		uint8_t shift;
		uint32_t *field, msg, dflt, cfg_bit;
	} const values[] = { { 6, &g->dgc_value_1, c->ctrl_value_1, d->value[0], 0x8 },
		{ 8, &g->dgc_value_2, c->ctrl_value_2, d->value[1], 0x10 } };
	for (const value_row &r : values) {
		const uint64_t o = op_at(c->ctrl_ops, r.shift);
		if (!acts(o))
			continue;
		*r.field = o == OP_SET ? r.msg : r.dflt;
		g->dgc_cfg = o == OP_SET ? (g->dgc_cfg | r.cfg_bit) : (g->dgc_cfg & ~r.cfg_bit);
		changed = true;
	}
	// The three flags use the pairs at shifts 0, 2 and 4 and the bits 1, 2 and 4. With ctrl_ops
	// 0x9, flag 0 is set from the message (pair 1), flag 1 returns to its default (pair 2) and
	// flag 2 stays (pair 0).
	for (int i = 0; i < 3; i++) {
		const uint64_t o = op_at(c->ctrl_ops, 2 * i);
		if (!acts(o))
			continue;
		const uint32_t bit = 1u << i;
		const uint32_t v = o == OP_SET ? c->ctrl_flags : d->state;
		g->dgc_flags = (g->dgc_flags & ~bit) | (v & bit);
		g->dgc_cfg = o == OP_SET ? (g->dgc_cfg | bit) : (g->dgc_cfg & ~bit);
		changed = true;
	}
	// A message that touches nothing causes no report and no change on the chain.
	if (!changed)
		return 0;
	// Decided by the record, so the first set after start-up or after a delete is announced as an
	// add even when the client sent a change.
	const int kind = g->dgc_ifstate != nullptr ? RTM_CHANGE : RTM_ADD;
	// A listener that fails keeps the change from the chain.
	if (rts_ddos_glbctrl_listener_cnt != 0 && rts_ddos_glbctrl_report(kind, g) != 0)
		return 0;
	if (kind == RTM_CHANGE)
		rts_ddos_glbctrl_ifstate_change(g);
	else
		rts_ddos_glbctrl_ifstate_attach(g);
	return 0;
}

// ---- the reset ----

int rts_ddos_process_reset(const ddos_msg_rec *, struct mbuf **)
{
	// Changes state whatever the operation.
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || (rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0)
		return EPERM;
	const uint32_t fpcs = ddos_get_num_fpcs();
	int result = 0;
	for (uint16_t i = 0; i < num_ddos_protocols; i++) {
		ddos_protocol_state *s = ddos_get_protocol_state_by_index(i);
		if (s == nullptr)
			continue;
		// Deletion comes before the zeroing and only for configured policers, since
		// rts_ddos_delete_policer() answers EINVAL for others.
		if (s->dps_policer->configured) {
			result = rts_ddos_delete_policer(s);
			if (result != 0)
				log(LOG_ERR, "%s: failed at rts_ddos_delete_policer, proto-id=%u, error=%d\n", "rts_ddos_process_reset",
				    s->dps_policer->dp_proto_id, result);
		}
		s->dps_credits = 0;
		s->dps_sys_viol_instances = s->dps_sys_viol_first = 0;
		s->dps_sys_state = 0;
		s->dps_sys_viol_start = s->dps_sys_viol_last = 0;
		s->dps_sys_viol_count = 0;
		s->dps_sys_received = s->dps_sys_dropped = 0;
		s->dps_sys_rate = s->dps_sys_rate_max = 0;
		s->dps_rate_acc = 0;
		s->dps_re_state = 0;
		s->dps_re_viol_start = s->dps_re_viol_last = s->dps_re_viol_count = 0;
		s->dps_re_passed = s->dps_re_dropped = s->dps_re_counter_3 = 0;
		s->dps_re_rate = s->dps_re_rate_max = s->base_count = 0;
		s->dps_re_arrived = s->arrivals_base = 0;
		s->dps_re_arrival_rate = s->dps_re_arrival_rate_max = 0;
		// The per-FPC figures are one array with an element for each FPC; protocols without the
		// array are passed over.
		if (s->dps_fpc_stats != nullptr)
			memset(s->dps_fpc_stats, 0, sizeof(*s->dps_fpc_stats) * fpcs);
	}
	if (ddos_global_ctrl != nullptr)
		ddos_global_ctrl->dgc_flags = ddos_global_ctrl_dflt.state;
	if (ddos_gstates_t *gs = ddos_global_states) {
		// Clearing the block would also wipe its handle, and the record could then be neither
		// changed nor retired. The deleted mark is kept too, so that a reset does not bring
		// deleted states back.
		void *keep = gs->dgs_ifstate;
		const uint8_t deleted = gs->deleted;
		memset(gs, 0, sizeof(*gs) + sizeof(uint32_t) * fpcs);
		gs->dgs_ifstate = keep;
		gs->deleted = deleted;
	}
	return result;
}

// ---- the global states ----

// A deleted record stays allocated (the engine goes on counting in it)
// and reads as absent until a set makes it again, zeroed.
int rts_ddos_create_gstates(const ddos_msg_rec *m)
{
	const uint32_t fpcs = ddos_get_num_fpcs();
	// The FPC words follow the structure in the same allocation: 12 FPCs add 48 bytes. The
	// clearing here and in the reset must cover this same size.
	const size_t size = sizeof(ddos_gstates_t) + sizeof(uint32_t) * fpcs;
	ddos_gstates_t *gs = ddos_global_states;
	if (gs == nullptr) {
		gs = static_cast<ddos_gstates_t *>(malloc(size, M_DDOS, M_NOWAIT | M_ZERO));
		if (gs == nullptr)
			return ENOMEM;
		ddos_global_states = gs;
	} else {
		// Also clears the deleted mark, which is what makes the states exist again.
		memset(gs, 0, size);
	}
	gs->dgs_flags = m->global_states.gs_flags & ~GS_COUNTERS_VALID;
	return 0;
}

// Handles the global states with the same pattern as the global control: listeners first, then the
// record. States marked deleted count as absent, so reading or deleting them gives ENOENT and a
// set creates them.
int rts_ddos_process_gstates(const ddos_msg_rec *m, struct mbuf **replies)
{
	ddos_gstates_t *gs = ddos_global_states;
	const bool exists = gs != nullptr && !gs->deleted;
	const uint8_t op = m->hdr.op;
	switch (op) {
	case RTM_GET:
		if (!exists)
			return ENOENT;
		if (int error = rts_ddosgstatesmput(op, m->hdr.seq, replies))
			log(LOG_ERR, "rts_ddos_process_gstates: err=%d", error);
		return -1;
	case RTM_DELETE:
		if (!exists)
			return ENOENT;
		if (rts_ddos_gstates_listener_cnt != 0)
			if (int error = rts_ddos_gstates_report(RTM_DELETE, nullptr))
				return error;
		// The record is retired while the states still count as present; the memory is kept, and
		// only the mark changes.
		rts_ddos_gstates_ifstate_detach(gs);
		gs->deleted = 1;
		return 0;
	case RTM_ADD:
	case RTM_CHANGE:
		break;
	default:
		return EOPNOTSUPP;
	}
	const ddos_global_states_rec *g = &m->global_states;
	if (!exists) {
		if (int error = rts_ddos_create_gstates(m))
			return error;
		// Read again because the creation may have just allocated the block, in which case the
		// earlier pointer is null.
		gs = ddos_global_states;
		if (rts_ddos_gstates_listener_cnt != 0)
			if (int error = rts_ddos_gstates_report(RTM_ADD, gs))
				return error;
		rts_ddos_gstates_ifstate_attach(gs);
		return 0;
	}
	// Without the marker bit the counters in the message are ignored and the kernel's own stay, so
	// a client can change the flags alone.
	if (g->gs_flags & GS_COUNTERS_VALID) {
		gs->dgs_viol_protocols = g->viol_protocols;
		gs->dgs_viol_protocols_ever = g->viol_protocols_ever;
		gs->dgs_viol_events = g->viol_events;
	}
	gs->dgs_flags = g->gs_flags & ~GS_COUNTERS_VALID;
	const uint32_t *w = g->fpc_flags.ptr.get();
	const uint32_t fpcs = ddos_get_num_fpcs();
	// Bounded by the message and by the number of FPCs. A shorter list leaves the remaining words
	// unchanged, and surplus entries are dropped.
	for (uint32_t i = 0; w != nullptr && i < g->fpc_flags.count && i < fpcs; i++)
		gs->dgs_fpc[i] = w[i];
	if (rts_ddos_gstates_listener_cnt != 0)
		if (int error = rts_ddos_gstates_report(RTM_CHANGE, gs))
			return error;
	rts_ddos_gstates_ifstate_change(gs);
	return 0;
}

// The groups can only be read. As with the other reads here, -1 is returned once a reply was
// attempted, even if building it failed.
int rts_ddos_process_groups(const ddos_msg_rec *m, struct mbuf **replies)
{
	if (m->hdr.op != RTM_GET)
		return EOPNOTSUPP;
	if (int error = rts_ddosgroupsmput(m->hdr.op, m->hdr.seq, replies))
		log(LOG_ERR, "ts_ddos_process_groups: err=%d", error);
	return -1;
}

// ---- protocol states ----

int ddos_set_pstates(uint8_t op, uint16_t id, const ddos_protocol_pstates_rec *r)
{
	if (!ddos_is_proto_supported(id))
		return 0;
	ddos_protocol_state *s = ddos_get_protocol_state(id);
	if (s == nullptr) {
		log(LOG_ERR, "DDOS set pstates failed for invalid proto id %u pfe id = 0x%x\n", id, r->instance);
		return EINVAL;
	}
	// A clear needs nothing but the id: it drops the Routing Engine's violating bit, keeps the
	// other state bits and tells the chain. The writes below do not notify by themselves.
	if (op == RTM_CLEAR) {
		s->dps_re_state &= ~DDOS_ST_VIOLATING;
		rts_ddos_pstates_ifstate_change(s);
		return 0;
	}
	if (r->instance == DDOS_INST_SYSTEM) {
		s->dps_sys_state = r->state;
		s->dps_sys_rate_max = r->rate_max;
		s->dps_sys_viol_start = (int32_t)r->viol_start;
		s->dps_sys_viol_last = (int32_t)r->viol_last;
		s->dps_sys_viol_count = r->viol_count;
		s->dps_sys_viol_instances = r->viol_instances;
		s->dps_sys_viol_first = r->viol_first;
	} else if (r->instance == DDOS_INST_RE) {
		s->dps_re_state = r->state;
		(s->dps_aggregate != nullptr ? s->dps_re_rate_max : s->dps_re_arrival_rate_max) = r->rate_max;
		s->dps_re_viol_start = r->viol_start;
		s->dps_re_viol_last = r->viol_last;
		s->dps_re_viol_count = r->viol_count;
	} else if (r->instance < ddos_get_num_fpcs() && s->dps_fpc_stats != nullptr) {
		// (An instance that names no FPC changes nothing.)
		ddos_fpc_stats_t *f = &s->dps_fpc_stats[r->instance];
		f->dfs_state = r->state;
		f->dfs_rate_max = r->rate_max;
		f->dfs_viol_start = r->viol_start;
		f->dfs_viol_last = r->viol_last;
		f->dfs_viol_count = r->viol_count;
	}
	return 0;
}

// Takes the short per-FPC states of a message. If the first record names an unsupported protocol,
// the whole list is dropped; later on, a record without matching state or with an FPC number out
// of range is skipped alone.
void ddos_set_fpcstates(const ddos_msg_rec *m)
{
	const ddos_protocol_fpcstates_rec *f = m->fpcstates.ptr.get();
	const uint32_t n = f != nullptr ? m->fpcstates.count : 0;
	if (n == 0 || !ddos_is_proto_supported(f[0].proto_id))
		return;
	for (uint32_t i = 0; i < n; i++) {
		ddos_protocol_state *s = ddos_get_protocol_state(f[i].proto_id);
		if (s == nullptr || s->dps_fpc_stats == nullptr) {
			log(LOG_ERR, "%s failed - Invalid proto_id %u (pfe_id 0x%x)\n", "ddos_set_fpcstates", f[i].proto_id,
			    f[i].fpc_slot);
			continue;
		}
		if (f[i].fpc_slot >= ddos_get_num_fpcs())
			continue;
		ddos_fpc_stats_t *e = &s->dps_fpc_stats[f[i].fpc_slot];
		e->dfs_epoch = f[i].epoch;
		e->dfs_state = f[i].state;
		e->dfs_viol_count = f[i].viol_count;
	}
}

// Reads go to the reply builder; adds, changes and clears are applied record by record. Errors of
// single records are not returned, so one unknown protocol does not hold back the others.
int rts_ddos_process_pstates(const ddos_msg_rec *m, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	if (op == RTM_GET || op == RTM_GETNEXT)
		return reply_to(m, replies);
	if (op != RTM_ADD && op != RTM_CHANGE && op != RTM_CLEAR)
		return EOPNOTSUPP;
	const ddos_protocol_pstates_rec *p = m->pstates.ptr.get();
	const uint32_t n = p != nullptr ? m->pstates.count : 0;
	for (uint32_t i = 0; i < n; i++)
		ddos_set_pstates(op, p[i].proto_id, &p[i]);
	ddos_set_fpcstates(m);
	// On a replica only the mirror (or the replication daemon) writes:
	// these are the master's states, which this kernel's subscribers follow.
	if (rts_re_state.is_rep[0] && op != RTM_CLEAR)
		for (uint32_t i = 0; i < n; i++)
			if ((i == 0 || p[i].proto_id != p[i - 1].proto_id) && ddos_get_protocol_state(p[i].proto_id) != nullptr)
				if (int error = rts_ddos_pstates_report_proto(RTM_CHANGE, p[i].proto_id))
					return error;
	return 0;
}

// ---- statistics ----

namespace {

// Uptime in tenths of a second, as the refresh's one-second rule counts it.
uint32_t uptime_tenths(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	const uint32_t us = (uint32_t)tv.tv_usec;
	// The sum is about 1.3125 times the microseconds, so dividing by 131072 comes close to
	// dividing by 100000: 500000 gives 656250 / 131072 = 5. At 999999 it gives 10, the value the
	// next second starts with, so the count never runs backwards.
	return (uint32_t)tv.tv_sec * 10 + (us / 16 + us / 4 + us) / 131072;
}

// One refresh: what the engines are asked, and for an asynchronous read
// the reply it owes its socket once the answers are in.
struct ddos_stats_pfes {
	// Must remain first, as stats_of() turns a request pointer straight into this structure.
	struct pfestat_req r;
	uint16_t id;
	uint8_t req_flags, scope;
	uint8_t args[3];
	uint8_t op, req_type, max_count;
	uint32_t seq;
	uint32_t nids;
	// A private copy, made only for asynchronous reads that name ids; otherwise null. Freed by the
	// destroy callback.
	ddos_item_ids_rec *ids;   // M_DDOS
};

ddos_stats_pfes *stats_of(struct pfestat_req *r) { return reinterpret_cast<ddos_stats_pfes *>(r); }

// Notes the time of the refresh, which lets later readers reuse the figures. A relayed request
// does not count, so it never makes the figures look fresh to others.
void ddos_stats_post_process(struct pfestat_req *req, void *)
{
	if ((req->cflags & PFESTAT_CF_RELAY) == 0)
		stats_last_update = uptime_tenths();
}

// An asynchronous read answers at its end, unless aborted or its socket
// has gone.
void ddos_stats_async_done(struct pfestat_req *req, void *)
{
	if ((req->cflags & PFESTAT_CF_ASYNC) == 0 || (req->flags & PFESTAT_F_ABORTED) != 0)
		return;
	ddos_stats_pfes *s = stats_of(req);
	ddos_complete_compute_aggregate_stats(s->scope, s->id);
	if (req->rtcb == nullptr || (req->flags & PFESTAT_F_TIMEDOUT) != 0)
		return;
	ddos_reply_ctx rc = { s->op, s->req_type, s->req_flags, s->scope, s->max_count, s->ids, s->nids, 0, 0, 0,
		nullptr };
	struct mbuf *reply = nullptr;
	if (rts_ddos_mput(s->op, s->seq, &rc, &reply) != 0 || reply == nullptr)
		return;
	rts_sockappendmsg(reply, 0, req->rtcb);
	// Appending does not take the reply over, so it is freed here whether or not the socket
	// accepted it.
	m_freem(reply);
}

void ddos_stats_destroy(struct pfestat_req *req, void *)
{
	ddos_stats_pfes *s = stats_of(req);
	free(s->ids, M_DDOS);
	s->ids = nullptr;
}

const struct pfestat_ops ddos_stats_ops = { nullptr, ddos_stats_post_process, ddos_stats_async_done,
	ddos_stats_destroy };

// The protocols one refresh sums over.
void scope_range(uint8_t scope, uint16_t id, uint16_t *first, uint16_t *end)
{
	*first = *end = 0;
	if (scope == DDOS_SCOPE_IN_GROUP || scope == DDOS_SCOPE_PROTOCOL)
		ddos_get_index_range(id, scope == DDOS_SCOPE_IN_GROUP ? DDOS_SCOPE_GROUP : DDOS_SCOPE_PROTO, first, end);
	else
		ddos_get_index_range(0, DDOS_SCOPE_ALL, first, end);
	if (*end > num_ddos_protocols)
		*end = num_ddos_protocols;
}

} // namespace

// Empties the accumulators before the engines are asked, so that sums of an earlier refresh do not
// mix into the new one. It must come before the request is sent.
void ddos_setup_compute_aggregate_stats(uint8_t scope, uint16_t id)
{
	uint16_t first, end;
	scope_range(scope, id, &first, &end);
	for (uint16_t i = first; i < end; i++)
		if (ddos_protocol_state *s = ddos_get_protocol_state_by_index(i))
			s->dps_rate_acc = 0;
}

// Turns the accumulated rates into each protocol's system rate and raises its peak where exceeded.
// The accumulators are left as they are, so several readers sharing one refresh can each call this
// with the same outcome.
void ddos_complete_compute_aggregate_stats(uint8_t scope, uint16_t id)
{
	uint16_t first, end;
	scope_range(scope, id, &first, &end);
	for (uint16_t i = first; i < end; i++) {
		ddos_protocol_state *s = ddos_get_protocol_state_by_index(i);
		if (s == nullptr)
			continue;
		// The accumulator is wider than the rate it feeds. A sum of 0x100000005 is held at
		// 0xffffffff instead of wrapping round to 5.
		const uint32_t acc = s->dps_rate_acc > 0xffffffffu ? 0xffffffffu : (uint32_t)s->dps_rate_acc;
		s->dps_sys_rate = acc;
		if (acc > s->dps_sys_rate_max)
			s->dps_sys_rate_max = acc;
	}
}

// Brings the enabled bit of each FPC in line with the engines that take statistics requests. A
// caller that already has the mask passes it; null has it fetched. If that fetch fails, the old
// bits stay.
int ddos_update_global_fpc_states(const struct pfestat_mask *given)
{
	struct pfestat_mask set;
	int error = 0;
	if (given == nullptr) {
		error = peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 255, 0, &set, nullptr);
		if (error != 0)
			return error;
		given = &set;
	}
	ddos_gstates_t *gs = ddos_global_states;
	if (gs == nullptr)
		return 0;
	const uint32_t fpcs = ddos_get_num_fpcs();
	// Cleared for all FPCs before any is set, so one that has left the mask loses its bit. The
	// other bits in the words are kept.
	for (uint32_t f = 0; f < fpcs; f++)
		gs->dgs_fpc[f] &= ~DDOS_GS_FPC_ENABLED;
	for (uint32_t i = 0; i < given->nbits; i++) {
		if (!pfestat_mask_test(given, i))
			continue;
		// An engine may map to no valid FPC, hence the range check before the index is used.
		const uint16_t f = ddos_pfe_peer_to_fpc_index(pfe_index_to_peer((int)i));
		if (f < fpcs)
			gs->dgs_fpc[f] |= DDOS_GS_FPC_ENABLED;
	}
	return 0;
}

// Creates the request record for a refresh. The flags come from the pfestat information that
// rts_ddos_process_stats() hangs on the current socket; without it the answer is EINVAL. The op,
// req_type and max_count fields are left for the caller to fill in.
int ddos_stats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t arg1, uint8_t arg2, uint8_t arg3,
    uint16_t id, uint8_t req_flags, uint8_t scope)
{
	*out = nullptr;
	routecb_t *cb = current_rtcb;
	const auto *info = cb != nullptr ? static_cast<const struct pfestat_info *>(cb->rtcb_pfestati) : nullptr;
	if (info == nullptr)
		return EINVAL;
	// Worked on as a copy, so dropping the asynchronous flag does not alter what the socket's
	// owner holds.
	struct pfestat_info use = *info;
	// Only a daemon's own asynchronous read answers later; a relayed one waits.
	if ((use.cflags & (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY)) != PFESTAT_CF_ASYNC)
		use.cflags &= (uint16_t)~PFESTAT_CF_ASYNC;
	struct pfestat_req *req = pfestat_req_create(sizeof(ddos_stats_pfes), &use, &ddos_stats_ops);
	if (req == nullptr)
		return ENOMEM;
	ddos_stats_pfes *s = stats_of(req);
	s->id = id;
	s->req_flags = req_flags;
	s->scope = scope;
	s->args[0] = arg1;
	s->args[1] = arg2;
	s->args[2] = arg3;
	s->seq = seq;
	s->ids = nullptr;
	s->nids = 0;
	if (use.cflags & PFESTAT_CF_ASYNC)
		pfestat_req_track_socket(req, cb->rtcb_socket);
	*out = req;
	return 0;
}

// Asks the engines for their figures and registers the answers to expect. No engine to ask is not
// an error: it returns 0 with nothing sent. On an error the request still belongs to the caller.
int ddos_msg_stats_get(struct pfestat_req *req, uint32_t *mask_out)
{
	const ddos_stats_pfes *s = stats_of(req);
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 255, 0, &set, nullptr);
	if (error != 0)
		return error;
	ddos_update_global_fpc_states(&set);
	if (mask_out != nullptr)
		*mask_out = (uint32_t)set.w[0];
	if (pfestat_mask_empty(&set))
		return 0;
	if ((error = peer_stats_writeable(&set)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, DDOS_STATS_REQ_LEN, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, DDOS_STATS_REQ_LEN);
	// Four big-endian 16-bit words at the start of a zeroed message. Request 7 for protocol 0x0102
	// with flags 1 and scope 2 reads 00 07 01 02 00 01 00 02.
	be16enc(b, req->id);
	be16enc(b + 2, s->id);
	be16enc(b + 4, s->req_flags);
	be16enc(b + 6, s->scope);
	// Answers are expected only once both the send and the flush succeeded.
	if ((error = peer_send_multi(&set, b)) == 0 && (error = peer_flush_multi(&set)) == 0)
		error = pfestat_req_expect(req, DDOS_PFE_MSG_TYPE, DDOS_PFE_GET_STATS, 1, set);
	return error;
}

// The engines clear theirs as the record says (request id 0); nothing
// answers.
int ddos_msg_stats_clear(struct pfestat_req *rec, uint32_t *mask_out)
{
	const ddos_stats_pfes *s = stats_of(rec);
	struct pfestat_mask set;
	int error = peer_get_multi_stats_ifs_mask(DDOS_PFE_MSG_TYPE, DDOS_PFE_CLEAR_STATS, 255, 0, &set, nullptr);
	if (error != 0)
		return error;
	if (mask_out != nullptr)
		*mask_out = (uint32_t)set.w[0];
	if (pfestat_mask_empty(&set))
		return 0;
	auto *b = static_cast<uint8_t *>(
	    peer_build_ipc_stats_msg(DDOS_PFE_MSG_TYPE, DDOS_PFE_CLEAR_STATS, DDOS_STATS_REQ_LEN, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, DDOS_STATS_REQ_LEN);
	be16enc(b + 2, s->id);
	be16enc(b + 4, s->req_flags);
	be16enc(b + 6, s->scope);
	if ((error = peer_send_multi(&set, b)) == 0)
		error = peer_flush_multi(&set);
	return error;
}

// Clears the kernel's figures, then asks the engines to clear theirs. Failure to reach the engines
// is ignored and the result is 0. The record can live on the stack, as its fields are copied into
// the message before the call returns.
int ddos_clear_protocol_stats(uint16_t id, int what, int scope)
{
	ddos_clear_stats(id, scope, what);
	ddos_stats_pfes rec;
	memset(&rec, 0, sizeof(rec));
	rec.id = id;
	rec.req_flags = (uint8_t)what;
	rec.scope = (uint8_t)scope;
	(void)ddos_msg_stats_clear(&rec.r, nullptr);
	return 0;
}

namespace {

// The FPC figures brought up to date before a statistics read: reused for
// a second, shared with a reader already waiting. 0 to answer now, EAGAIN
// when an asynchronous read answers later, else the error.
int refresh_stats(const ddos_msg_rec *m)
{
	const bool relayed = (m->stats_req.cflags & PFESTAT_CF_RELAY) != 0;
	// Figures up to 10 tenths old are reused: after a refresh at 1200, a read at 1210 answers from
	// them and one at 1211 asks again. A relayed read always asks.
	if (stats_last_update != 0 && !relayed && uptime_tenths() <= stats_last_update + 10)
		return 0;
	const uint16_t id = first_id(m);
	struct pfestat_req *req = relayed ? nullptr : pfestat_req_lookup(stats_request_pending);
	// Only a waiting, synchronous DDoS request can be shared. An asynchronous one ends by itself
	// and answers its own socket.
	const bool joined = req != nullptr && req->type == RTS_TYPE_DDOS && (req->cflags & PFESTAT_CF_ASYNC) == 0;
	if (!joined) {
		// Done only when a new request starts. A reader that joins must not empty the sums another
		// request is still gathering.
		ddos_setup_compute_aggregate_stats(m->scope, id);
		int error = ddos_stats_pfes_alloc(&req, m->hdr.seq, m->stats_req.stats_arg_1, m->stats_req.stats_arg_2,
		    m->stats_req.stats_arg_3, id, m->req_flags, m->scope);
		if (error != 0)
			return error;
		ddos_stats_pfes *s = stats_of(req);
		s->op = m->hdr.op;
		s->req_type = m->req_type;
		s->max_count = m->max_count;
		if (req->cflags & PFESTAT_CF_ASYNC) {
			// The reply is built after this message is gone: its ids kept.
			const uint32_t n = nids_of(m);
			if (n != 0) {
				s->ids = static_cast<ddos_item_ids_rec *>(malloc(sizeof(*s->ids) * n, M_DDOS, M_NOWAIT));
				if (s->ids == nullptr) {
					pfestat_req_destroy(req);
					return ENOMEM;
				}
				memcpy(s->ids, ids_of(m), sizeof(*s->ids) * n);
				s->nids = n;
			}
		}
		if ((error = ddos_msg_stats_get(req, nullptr)) != 0) {
			// Destroying the request also frees the copied ids through its destroy callback, so
			// they need no separate free.
			pfestat_req_destroy(req);
			return error;
		}
	} else {
		// The extra reference keeps the request alive while this reader waits, even if the one who
		// created it finishes first.
		pfestat_req_ref(req);
	}
	const bool async = (req->cflags & PFESTAT_CF_ASYNC) != 0;
	// Published so that later readers can join. Asynchronous and relayed requests are left out, as
	// neither may be shared.
	if (!relayed && !async) {
		if (stats_request_pending != 0 && stats_request_pending != req->id)
			log(LOG_ERR, "%s:Overriding old stats_request_pending id %d with id %d\n", "stats_pfes_wait",
			    stats_request_pending, req->id);
		stats_request_pending = req->id;
	}
	int error = pfestat_req_wait(req);
	// Cleared only if it still names this request; another reader may have put its own id there
	// during the wait.
	if (!relayed && stats_request_pending == req->id)
		stats_request_pending = 0;
	if (async && error == EAGAIN)
		return EAGAIN;   // the request is its own now; it answers at its end
	ddos_complete_compute_aggregate_stats(m->scope, id);
	// A joined reader gives back just its reference, while the creator destroys the request it
	// made.
	if (joined)
		pfestat_req_unref(req);
	else
		pfestat_req_destroy(req);
	return error;
}

} // namespace

// Clears or reads statistics. A read asks the engines first only when the refresh flag is set, and
// otherwise answers from the figures already held. A failed refresh gives its error and no reply.
int rts_ddos_process_stats(const ddos_msg_rec *m, struct mbuf **replies)
{
	const uint8_t op = m->hdr.op;
	if (op == RTM_CLEAR)
		return ddos_clear_protocol_stats(first_id(m), m->req_flags & (DDOS_RF_CLEAR | DDOS_RF_CLEAR_STATES), m->scope);
	if (op != RTM_GET && op != RTM_GETNEXT)
		return EOPNOTSUPP;
	routecb_t *cb = current_rtcb;
	struct pfestat_info info = { m->stats_req.cflags, m->stats_req.relay_id, RTS_TYPE_DDOS, 0 };
	if (cb != nullptr) {
		if (cb->rtcb_pfestati != nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "current_rtcb->rtcb_pfestati == NULL", __FILE__,
			    __LINE__);
		// Points at a local variable, so it has to be taken off again before any return below.
		// ddos_stats_pfes_alloc() reads it during the refresh.
		cb->rtcb_pfestati = &info;
	}
	int error = 0;
	if (m->req_flags & DDOS_RF_REFRESH)
		error = refresh_stats(m);
	if (cb != nullptr)
		cb->rtcb_pfestati = nullptr;
	// The request now owes the reply and sends it when the engines have answered, so the read
	// itself counts as successful.
	if (error == EAGAIN)
		return 0;
	if (error != 0)
		return error;
	return reply_to(m, replies);
}

// ---- dispatch ----

int rts_ddos_mproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	const auto *m = static_cast<const ddos_msg_rec *>(member);
	rts_plain::req_scope frame(rtcb, RTS_TYPE_DDOS, m->hdr.op, nullptr);
	switch (m->req_type) {
	case DDOS_REQ_RESET:
		return rts_ddos_process_reset(m, replies);
	case DDOS_REQ_GLBCTRL:
		return rts_ddos_process_glbctrl(m, replies);
	case DDOS_REQ_GSTATES:
		return rts_ddos_process_gstates(m, replies);
	case DDOS_REQ_GROUPS:
		return rts_ddos_process_groups(m, replies);
	case DDOS_REQ_STATS:
		return rts_ddos_process_stats(m, replies);
	case DDOS_REQ_PSTATES:
		return rts_ddos_process_pstates(m, replies);
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
		return rts_ddos_process_params(m, replies);
	default:
		return 0;
	}
}

namespace {

void ddos_rtsock_init(void *)
{
	// Platforms without DDoS support get no handler for this message type.
	if (ddos_platform_has(WPF_DDOS_PRESENT))
		rts_msgproc_idl_register(RTS_TYPE_DDOS, rts_ddos_mproc);
}

} // namespace

SYSINIT(ddos_rtsock, SI_SUB_KTHREAD_POST, SI_ORDER_SECOND, ddos_rtsock_init, nullptr);
