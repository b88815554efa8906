// Next-hop requests of daemons: family and kind checks, the socket's right
// to the next hop, the request's additional information for the layers
// below, opaque daemon data, and the dispatch by operation and kind.
//
// Runs in the writing daemon's thread under the routing-socket
// serialisation; current_rtcb is the control block of the request.
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t AF_INET6_NH = 28;

// Replication flags of one request.
struct repl_flags {
	bool rep, r9, r13, rx, ra, rd;
};

constexpr uint32_t IFLIST_BITS = 0x40200000;
constexpr int FILTER_NH = 10;
constexpr int FILTER_COMP = 83;

bool op_ok(struct rnh_rtcb *cb, int scope, int op)
{
	return rnh_rts_hooks.op_ok(cb, scope, op) != 0;
}

bool filter_ok(struct rnh_rtcb *cb, struct rnh_t *nh, int filter)
{
	return rnh_rts_hooks.filter_sync(cb, nh, filter) != 0;
}

int kind_call(struct rnh_req_t *req, struct rnh_t *existing)
{
	auto fn = rnh_kind_hooks.kind_request[req->rnh_req_type & 31];
	return fn ? fn(req, existing) : EOPNOTSUPP;
}

int cont_request(int op, uint32_t ifl, uint32_t index, const struct rnh_msg *msg, uint32_t sec)
{
	return rnh_kind_hooks.rnh_cont_request ? rnh_kind_hooks.rnh_cont_request(op, ifl, index, msg, sec)
					      : EOPNOTSUPP;
}

int cont_discard(int op, uint32_t index, const struct rnh_msg *msg, int flag)
{
	return rnh_kind_hooks.rnh_cont_discard_nh_request(op, index, msg, flag);
}

bool is_li(uint8_t kind)
{
	return kind >= RNH_LI_FIRST && kind <= RNH_LE;
}

// A daemon's unicast next hop to a neighbour not yet resolved waits as a
// held kind (hold; an IPv6 one as reject): its adder's delete is the
// unicast delete, which also gives back what the kernel holds of it.
// The same holds once its family went while the daemon held it (the
// kernel left a detached discard): the delete frees it.
bool gateway_waiting(const struct rnh_t *nh, uint32_t adder)
{
	if (nh == nullptr || adder == 1 || !is_nh_adder(nh, adder))
		return false;
	if (nh->rnh_type == RNH_DISCARD && nh->rnh_flags == RNHF_DETACHED)
		return true;
	return (nh->rnh_kflags & RNHKF_ADDERS) &&
	    (nh->rnh_type == RNH_HOLD || (nh->rnh_af == AF_INET6_NH && nh->rnh_type == RNH_LOCAL));
}

int unicast_call(struct rnh_req_t *req, struct rnh_t *existing)
{
	struct rnh_unicast_args a;
	memset(&a, 0, sizeof(a));
	a.op = req->rnh_req_op;
	a.rtb_index = req->rnh_req_rtb_index;
	a.af = req->rnh_req_af;
	a.index = req->rnh_req_index;
	a.ifl_index = req->rnh_req_ifl_index;
	a.info = req->rnh_req_info;
	a.info_sel = req->rnh_req_info_sel;
	a.req_flags = req->rnh_req_flags;
	a.uflags = req->rnh_req_uflags;
	a.gateway = req->rnh_req_gateway;
	a.tag = req->rnh_req_tag;
	a.agg_index = req->rnh_req_agg_index;
	a.agg_member = req->rnh_req_agg_member;
	a.sec_ifl = req->rnh_req_sec_ifl;
	a.lr_id = req->rnh_req_msg ? req->rnh_req_msg->lr_id : 0;
	a.adder = req->rnh_req_adder;
	a.existing = existing;
	a.result = req->rnh_req_result;
	a.msg = req->rnh_req_msg;
	a.req = req;
	return rnh_unicast_request(&a);
}

int discard_call(struct rnh_req_t *req, struct rnh_t *existing)
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	int cont = msg && (msg->flags & RNH_MSGF_CONT);
	return rnh_discard_request(req->rnh_req_op, req->rnh_req_rtb_index, req->rnh_req_af,
	    req->rnh_req_adder, req->rnh_req_index, req->rnh_req_flags, existing, req->rnh_req_result,
	    msg, cont);
}

int do_add(struct rnh_req_t *req, struct rnh_t *existing, const struct repl_flags &f)
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	uint8_t kind = req->rnh_req_type;
	if (existing) {
		if (!f.rep)
			return EEXIST;
		int r;
		uint64_t adders;
		if (rnh_get_scope(existing) == RNH_SCOPE_PUBLIC && get_nh_adders(&adders, msg)) {
			existing->rnh_kflags |= RNHKF_ADDERS;
			existing->rnh_lr_id = msg->lr_id;
			update_nh_adders(existing, adders, 1);
			r = 0;
			uint32_t sid = 0;
			if (rnh_kind_hooks.get_nh_oam_sid(&sid, msg) && sid)
				r = rnh_kind_hooks.rnh_sid_handler(1, existing, sid, 0);
		} else if ((existing->rnh_kflags & RNHKF_REP_ADD_OK) && req->rnh_req_agg_member == 0) {
			r = 0;
		} else if (!f.r13) {
			return EEXIST;
		} else {
			r = 0;
		}
		if (f.r13) {
			if (f.rx)
				cont_discard(1, req->rnh_req_index, msg, 1);
			else
				r = cont_request(1, req->rnh_req_ifl_index, req->rnh_req_index, msg,
				    req->rnh_req_sec_ifl);
		}
		*req->rnh_req_result = existing;
		return r;
	}
	switch (kind) {
	case RNH_DISCARD:
		return discard_call(req, nullptr);
	case RNH_UNICAST:
		return unicast_call(req, nullptr);
	case RNH_CONTAINER:
		return f.r13 ? cont_request(1, req->rnh_req_ifl_index, req->rnh_req_index, msg,
				   req->rnh_req_sec_ifl)
			     : 0;
	case RNH_MULTIRT: {
		// A replica mirrors the master's multicast next hops (the master
		// makes them itself, beneath indirect next hops).
		if (!f.rep)
			return EOPNOTSUPP;
		struct rtb *rtb = rt_table_get(req->rnh_req_af, req->rnh_req_rtb_index);
		if (rtb == nullptr) {
			*req->rnh_req_result = nullptr;
			return ENOENT;
		}
		int info_kind = req->rnh_req_info_sel == 1 && req->rnh_req_info != nullptr ? 1 : 0;
		return mnh_mnhrequest(req->rnh_req_index, info_kind, req->rnh_req_info, req->rnh_req_result,
		    rtb->rtb_lrid, mnh_family_output(req->rnh_req_af), req->rnh_req_af);
	}
	case RNH_IFLIST:
		if (!(req->rnh_req_uflags & IFLIST_BITS))
			return EOPNOTSUPP;
		if (req->rnh_req_info == nullptr)
			return EINVAL;
		return kind_call(req, nullptr);
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_INDR:
	case RNH_TABLE:
	case RNH_SAMPLE:
	case RNH_SERVICE:
	case RNH_COMPOSITE:
		return kind_call(req, nullptr);
	default:
		return is_li(kind) ? kind_call(req, nullptr) : EOPNOTSUPP;
	}
}

bool change_compatible(uint8_t a, uint8_t b)
{
	auto group = [](uint8_t k) {
		return k == RNH_DISCARD || k == RNH_LOCAL || k == RNH_UNICAST || k == RNH_HOLD ||
		    k == RNH_SERVICE;
	};
	return a == b || (group(a) && group(b));
}

int do_change(struct rnh_req_t *req, struct rnh_t *existing, const struct repl_flags &f,
    struct rnh_rtcb *cb, bool *retry)
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	uint8_t kind = req->rnh_req_type;
	if (existing == nullptr) {
		int r = ENOENT;
		if (f.r13) {
			if (kind != RNH_CONTAINER) {
				r = unicast_call(req, nullptr);
				if (r)
					return r;
				if (!f.rx)
					r = cont_request(2, req->rnh_req_ifl_index, req->rnh_req_index, msg,
					    req->rnh_req_sec_ifl);
			}
			if (f.rx || f.r9)
				*retry = true;
			return r;
		}
		if (f.rep && f.r9) {
			*retry = true;
			return 0;
		}
		return ENOENT;
	}
	if (!change_compatible(existing->rnh_type, kind))
		return EINVAL;
	if (!filter_ok(cb, existing, FILTER_NH))
		return ENOENT;
	switch (kind) {
	case RNH_DISCARD:
		return discard_call(req, existing);
	case RNH_UNICAST:
		return unicast_call(req, existing);
	case RNH_CONTAINER:
		return f.r13 ? cont_request(2, req->rnh_req_ifl_index, req->rnh_req_index, msg,
				   req->rnh_req_sec_ifl)
			     : 0;
	case RNH_PLATFORM:
		return rnh_kind_hooks.kind_request[RNH_PLATFORM] ? kind_call(req, existing) : 0;
	case RNH_COMPOSITE:
		if (!filter_ok(cb, existing, FILTER_COMP))
			return ENOENT;
		return kind_call(req, existing);
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_INDR:
	case RNH_TABLE:
	case RNH_IFLIST:
		return kind_call(req, existing);
	default:
		return is_li(kind) ? kind_call(req, existing) : EOPNOTSUPP;
	}
}

// Delete of a next hop that its adders hold, or that the kind hands back.
int common_delete(struct rnh_req_t *req, struct rnh_t *nh, const struct repl_flags &f)
{
	if (nh->rnh_type == RNH_IFLIST && (req->rnh_req_uflags & IFLIST_BITS))
		return kind_call(req, nh);
	bool pub = rnh_get_scope(nh) == RNH_SCOPE_PUBLIC;
	if (f.rep && pub) {
		if (nh->rnh_kflags & RNHKF_ADDERS) {
			update_nh_adders(nh, 0, 1);
			return 0;
		}
		if (nh->rnh_flags & RNHF_RELEASED) {
			if (nh->rnh_refcnt == 0)
				rnh_noref(nh);
			return 0;
		}
		return f.rd ? 0 : EOPNOTSUPP;
	}
	if (!(nh->rnh_kflags & RNHKF_ADDERS))
		return EOPNOTSUPP;
	if (!is_nh_adder(nh, req->rnh_req_adder))
		return EPERM;
	clear_nh_adder(nh, req->rnh_req_adder, 1);
	if (pub)
		rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
	rnh_ref_drop(nh);
	return 0;
}

int do_delete(struct rnh_req_t *req, struct rnh_t *existing, const struct repl_flags &f,
    struct rnh_rtcb *cb)
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	uint8_t kind = req->rnh_req_type;
	if (existing == nullptr) {
		if (!f.rep)
			return ENOENT;
		if (req->rnh_req_agg_member)
			return unicast_call(req, nullptr);
		if (!f.r13)
			return 0;
		if (kind != RNH_CONTAINER) {
			int r = unicast_call(req, nullptr);
			if (r)
				return r;
		}
		if (f.rx) {
			cont_discard(3, req->rnh_req_index, msg, 1);
			return 0;
		}
		return cont_request(3, null_ifl_idx, req->rnh_req_index, nullptr, null_ifl_idx);
	}
	if (f.rep) {
		existing->rnh_kflags |= RNHKF_MASTER_DELETED;
		if (existing->rnh_kflags & RNHKF_DEL_SETS_RELEASED)
			existing->rnh_flags |= RNHF_RELEASED;
	} else if (!filter_ok(cb, existing, FILTER_NH)) {
		return ENOENT;
	}
	uint32_t index = existing->rnh_index;
	int r;
	if (!f.rep && gateway_waiting(existing, req->rnh_req_adder))
		return unicast_call(req, existing);
	switch (existing->rnh_type) {
	case RNH_DISCARD:
		r = discard_call(req, existing);
		break;
	case RNH_UNICAST:
		r = unicast_call(req, existing);
		break;
	case RNH_CONTAINER:
		r = f.r13 ? cont_request(3, req->rnh_req_ifl_index, index, msg, req->rnh_req_sec_ifl) : 0;
		break;
	case RNH_TABLE: {
		auto fn = rnh_kind_hooks.kind_request[RNH_TABLE];
		r = fn ? fn(req, existing) : -1;
		if (r == -1)
			r = common_delete(req, existing, f);
		break;
	}
	case RNH_SAMPLE: {
		uint8_t af = req->rnh_req_af;
		if (af != 2 && af != 28 && af != 37)
			return EINVAL;
		struct iff_t *iff = iff_get_by_index(af, req->rnh_req_ifl_index);
		if (iff == nullptr)
			return ENOENT;
		if (iff->iff_procs == nullptr || iff->iff_procs->slot[IFFP_NHREQUEST] == nullptr)
			return EOPNOTSUPP;
		r = kind_call(req, existing);
		break;
	}
	case RNH_UNILIST:
	case RNH_INDEXED:
	case RNH_INDR:
	case RNH_SERVICE:
	case RNH_COMPOSITE:
		r = kind_call(req, existing);
		break;
	default:
		r = is_li(existing->rnh_type) ? kind_call(req, existing) : common_delete(req, existing, f);
		break;
	}
	if (f.rep) {
		auto *still = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
		if (still && still == existing && (still->rnh_kflags & RNHKF_MASTER_DELETED) &&
		    !(still->rnh_kflags & RNHKF_PRIVATE))
			rnh_kind_hooks.nhack_backup_idx_in_use(index);
	}
	return r;
}

int do_get(struct rnh_req_t *req, struct rnh_t *existing, struct rnh_rtcb *cb)
{
	struct rnh_t *nh = existing;
	if (nh == nullptr && (req->rnh_req_type == RNH_SAMPLE || req->rnh_req_type == RNH_SERVICE)) {
		kind_call(req, nullptr);
		nh = *req->rnh_req_result;
	}
	if (nh == nullptr || !filter_ok(cb, nh, FILTER_NH)) {
		*req->rnh_req_result = nullptr;
		return ENOENT;
	}
	*req->rnh_req_result = nh;
	return 0;
}

// Step 7 of the request: kinds a master accepts with information items.
bool master_info_kind(uint8_t k)
{
	return k <= 6 || k == RNH_PLATFORM || k == RNH_IFLIST || k == RNH_SERVICE ||
	    k == RNH_COMPOSITE || is_li(k);
}


} // namespace

int rnh_mod_request_supported(int op, int hint, uint8_t kind, uint8_t, uint32_t flags,
    struct rnh_t *existing, int replicated_flag)
{
	if (op != RNH_OP_ADD && op != RNH_OP_CHANGE && op != RNH_OP_DELETE)
		return 1;
	switch (kind) {
	case RNH_INDR:
	case RNH_SAMPLE:
	case RNH_SERVICE:
		return 1;
	case RNH_IFLIST:
		return (flags & IFLIST_BITS) ? 1 : 0;
	case RNH_PLATFORM:
		return rnh_kind_hooks.kind_request[RNH_PLATFORM] && replicated_flag == 0;
	case RNH_MULTIRT:
		if (rnh_is_replicated() && replicated_flag == 0)
			return 1;
		if (op == RNH_OP_DELETE || existing == nullptr)
			return 0;
		return rnh_kind_hooks.mnh_is_standby && rnh_kind_hooks.mnh_is_standby(existing);
	case RNH_COMPOSITE:
		if (existing == nullptr)
			return 1;
		if (rnh_kind_hooks.comp_mod_supported == nullptr)
			return 1;   // without multicast composites none is one
		if (rnh_is_replicated() && replicated_flag == 0)
			return 1;
		if (op == RNH_OP_DELETE)
			return 0;
		if (existing->rnh_kflags & RNHKF_MC_COMP_EXEMPT)
			return 1;
		return rnh_kind_hooks.comp_mod_supported(op, hint, existing, replicated_flag);
	default:
		return 0;
	}
}

struct rnh_t *rnh_rtcb_getnext_rnh(uint32_t index)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	int mode = rnh_rts_hooks.read_mode(cb);
	uint8_t range = mode == 1 ? NHID_RANGE_PRIVATE : mode == 2 ? NHID_RANGE_CHASSIS_LOCAL : NHID_RANGE_ANY;
	uint32_t prev = index, i;
	for (;;) {
		auto *nh = static_cast<struct rnh_t *>(nhid_getnext_idx(&prev, &i, range));
		if (nh == nullptr)
			return nullptr;
		if (rnh_rts_hooks.sync_op_ok(cb, rnh_get_scope(nh), RNH_OP_GETNEXT, nh, FILTER_NH))
			return nh;
		prev = i;
	}
}

int extract_nh_version_id_from_msg(uint32_t *out, const struct rnh_msg *msg)
{
	const struct rnh_msg_item *it = rnh_msg_find(msg, RNH_ITEM_VID);
	if (it == nullptr)
		return 0;
	*out = (uint32_t)it->value;
	return 1;
}

bool rnh_iff_has_subnh_change(const struct iff_t *iff)
{
	return iff && iff->iff_procs && iff->iff_procs->slot[IFF_PROC_SUBNH_CHANGE] &&
	    rnh_kind_hooks.iff_subnh_change;
}

bool rnh_subnh_change_req_supported(uint32_t ifl_index, uint8_t af)
{
	return rnh_iff_has_subnh_change(iff_get_by_index(af, ifl_index));
}

bool rnh_subnh_changed(struct rnh_t *nh)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (!rnh_is_replicated() || !rnh_iff_has_subnh_change(nh->rnh_iff) || cb == nullptr ||
	    cb->rtcb_type != RTCB_TYPE_NH || !cb->rtcb_addi_present)
		return false;
	uint32_t master_sub = 0;
	rnh_addi_get_nhindex(&master_sub, nullptr);
	struct rnh_t *l2 = rnh_nbr_hooks.bridge_l2nhfind(nh);
	if (master_sub != (l2 ? l2->rnh_index : 0))
		return true;
	return nh->rnh_hw_id != cb->rtcb_addi[ADDI_HW_ID].value;
}

int rnh_addi_set_nhindex(uint32_t first, uint32_t second)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr || !cb->rtcb_addi_present || cb->rtcb_type != RTCB_TYPE_NH || !cb->rtcb_addi)
		return -1;
	cb->rtcb_addi[ADDI_NHINDEX_FIRST] = { RTCB_TYPE_NH, ADDI_NHINDEX_FIRST, first };
	cb->rtcb_addi[ADDI_NHINDEX_SECOND] = { RTCB_TYPE_NH, ADDI_NHINDEX_SECOND, second };
	return 0;
}

struct rnh_rtcb *rnh_addi_request(void)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	struct thread *td = curthread;
	if (!rnh_is_replicated() || (td && (td->td_intr_nesting_level || (td->td_flags & 0x400))) ||
	    cb == nullptr || !cb->rtcb_addi_present)
		return nullptr;
	return cb;
}

struct rnh_rtcb *rnh_addi_current(void)
{
	struct rnh_rtcb *cb = rnh_addi_request();
	if (cb == nullptr)
		return nullptr;
	if (!(cb->rtcb_addi && cb->rtcb_type == RTCB_TYPE_NH))
		panic("assertion \"addi && current_rtcb->rtcb_type == 2\" failed");
	return cb;
}

int rnh_addi_get_nhindex(uint32_t *second, uint32_t *first)
{
	if (second)
		*second = 0;
	if (first)
		*first = 0;
	struct rnh_rtcb *cb = rnh_addi_current();
	if (cb == nullptr)
		return 0;
	if (second)
		*second = cb->rtcb_addi[ADDI_NHINDEX_SECOND].value;
	if (first)
		*first = cb->rtcb_addi[ADDI_NHINDEX_FIRST].value;
	return 0;
}

int rnh_request(struct rnh_req_t *req, const struct rnh_envelope *env)
{
	NET_ASSERT_GIANT();
	if (req->rnh_req_result == nullptr)
		return EINVAL;
	if (req->rnh_req_af > IF_AF_MAX) {
		*req->rnh_req_result = nullptr;
		return EINVAL;
	}
	struct rnh_rtcb *cb = rnh_current_rtcb();
	const struct rnh_msg *msg = req->rnh_req_msg;
	static const struct rnh_msg empty_msg = {};
	if (msg == nullptr)
		req->rnh_req_msg = msg = &empty_msg;
	int op = req->rnh_req_op;

	if (op == RNH_OP_GETNEXT) {
		uint8_t allow = req->rnh_req_allow_composites;
		if (allow > 2)
			panic("Unknown value of rnh_req_allow_composites %u\n", allow);
		struct rnh_t *n = rnh_rtcb_getnext_rnh(req->rnh_req_index);
		while (n && ((allow == 0 && n->rnh_type == RNH_COMPOSITE) ||
			   (allow == 2 && n->rnh_type != RNH_COMPOSITE)))
			n = rnh_rtcb_getnext_rnh(n->rnh_index);
		*req->rnh_req_result = n;
		return n ? 0 : ENOENT;
	}

	auto *existing = req->rnh_req_index
	    ? static_cast<struct rnh_t *>(nhid_lookup_idx(req->rnh_req_index))
	    : nullptr;
	uint8_t kind = req->rnh_req_type;

	struct repl_flags f = {};
	f.rep = rnh_is_replicated();
	// A daemon deletes its gateway next hop as the kind it read.
	if (op == RNH_OP_DELETE && !f.rep && gateway_waiting(existing, req->rnh_req_adder))
		req->rnh_req_type = kind = RNH_UNICAST;
	if (f.rep) {
		f.r9 = msg->flags & RNH_MSGF_REPL;
		f.r13 = msg->flags & RNH_MSGF_CONT;
		f.rx = kind == RNH_DISCARD && f.r13;
		f.ra = (op == RNH_OP_ADD || op == RNH_OP_DELETE) && req->rnh_req_agg_member != 0;
		f.rd = op == RNH_OP_DELETE && (req->rnh_req_flags & RNH_REQF_REPL_DELETE);
	}

	if (!decoupled_rtnh_supported(kind) &&
	    !rnh_mod_request_supported(op, -1, kind, req->rnh_req_subtype, req->rnh_req_uflags, existing,
	        0)) {
		bool pass = f.rep && (f.ra || f.r9 || f.rd || (f.r13 && kind == RNH_CONTAINER) || f.rx);
		if (!pass)
			return EOPNOTSUPP;
	}

	// The socket's right to the operation and to the next hop it names.
	if (op == RNH_OP_GET) {
		if (!op_ok(cb, existing ? rnh_get_scope(existing) : RNH_SCOPE_PUBLIC, op))
			return ENOENT;
	} else {
		if (kind != RNH_UNICAST && kind != RNH_INDR && !op_ok(cb, RNH_SCOPE_PUBLIC, op))
			return ENOENT;
		if (existing && !op_ok(cb, rnh_get_scope(existing), op))
			return ENOENT;
	}

	// Additional information for the layers below.
	if (cb && cb->rtcb_addi != nullptr)
		panic("assertion \"current_rtcb->rtcb_addi == NULL\" failed");
	struct rtcb_addi_entry local[RTCB_ADDI_ENTRIES];
	struct rtcb_addi_entry *addi = cb ? cb->rtcb_addi_store : local;
	memset(addi, 0, sizeof(local));
	bool has104 = false;
	for (uint32_t i = 0; env && i < env->nitems; i++) {
		const struct rnh_env_item &e = env->items[i];
		if (e.id != ENV_ITEM_OBJ_ARRAY || e.entries == nullptr)
			continue;
		has104 = true;
		for (uint32_t k = 0; k < e.count; k++) {
			const struct rtcb_addi_entry &x = e.entries[k];
			if (x.id >= RTCB_ADDI_ENTRIES)
				break;
			if (x.type || x.id || x.value)
				addi[x.id] = x;
		}
	}
	if (msg->nitems && !(has104 && msg->nitems == 1) && !f.rep && !master_info_kind(kind))
		return EOPNOTSUPP;

	struct rnh_opaque *opaque = nullptr;
	if ((op == RNH_OP_ADD || op == RNH_OP_CHANGE) && kind != RNH_INDR) {
		int err;
		opaque = rnh_opaque_from_item(rnh_msg_find(msg, RNH_ITEM_OPAQUE), "rnh_request", &err);
		if (err)
			return err;
	}

	if (cb) {
		if (op == RNH_OP_ADD && f.rep) {
			cb->rtcb_tok_hint_word = 0xffffffff;
			cb->rtcb_tok_hint_val = 0;
			if (const struct rnh_msg_item *h = rnh_msg_find(msg, RNH_ITEM_TOKEN_HINT)) {
				cb->rtcb_tok_hint_word = (uint32_t)h->value;
				cb->rtcb_tok_hint_val = (uint8_t)h->aux;
			}
		}
		if (f.rep) {
			cb->rtcb_subnh_index = 0;
			cb->rtcb_subnh_len = 0;
			cb->rtcb_subnh_tok = nullptr;
			const struct rnh_msg_item *s = rnh_msg_find(msg, RNH_ITEM_SUBNH_TOKENS);
			if (op == RNH_OP_ADD && s) {
				cb->rtcb_subnh_tok = s->data;
				cb->rtcb_subnh_len = s->data ? s->len : 0;
				cb->rtcb_subnh_index = s->aux;
			}
		}
		cb->rtcb_addi = addi;
		cb->rtcb_addi_present = 1;
	}
	const struct rnh_msg *outer_info = cb ? cb->rtcb_info : nullptr;
	if (cb)
		cb->rtcb_info = msg;
	addi[ADDI_AUX] = { RTCB_TYPE_NH, ADDI_AUX, req->rnh_req_aux };
	addi[ADDI_HW_ID] = { RTCB_TYPE_NH, ADDI_HW_ID, req->rnh_req_hw_id };
	addi[ADDI_AUX2] = { RTCB_TYPE_NH, ADDI_AUX2, req->rnh_req_aux2 };
	if (const struct rnh_msg_item *g = rnh_msg_find(msg, RNH_ITEM_GEN))
		addi[ADDI_GEN] = { RTCB_TYPE_NH, ADDI_GEN, (uint32_t)g->value };
	if (cb && f.rep) {
		cb->rtcb_tok = req->rnh_req_tokens;
		cb->rtcb_tok_len = req->rnh_req_tokens ? req->rnh_req_tokens_len : 0;
		cb->rtcb_tok_index = req->rnh_req_index;
	}

	int r;
	switch (op) {
	case RNH_OP_GET:
		r = do_get(req, existing, cb);
		break;
	case RNH_OP_ADD:
		r = do_add(req, existing, f);
		break;
	case RNH_OP_CHANGE: {
		bool retry = false;
		r = do_change(req, existing, f, cb, &retry);
		if (retry) {
			req->rnh_req_op = op = RNH_OP_ADD;
			r = do_add(req, nullptr, f);
		}
		break;
	}
	case RNH_OP_DELETE:
		r = do_delete(req, existing, f, cb);
		break;
	default:
		r = EINVAL;
		break;
	}

	struct rnh_t *nh = *req->rnh_req_result;
	if (r == 0 && nh == nullptr && existing && op == RNH_OP_CHANGE)
		nh = *req->rnh_req_result = existing;
	if (f.rep && r == 0 && req->rnh_req_pfe && nh && nh->rnh_pfe != req->rnh_req_pfe &&
	    (op == RNH_OP_ADD || op == RNH_OP_CHANGE))
		r = fixup_nh_af_iflidx_and_pfe_idl(nh, msg->items, msg->nitems, RNH_ITEM_AF, RNH_ITEM_IFL,
		    req->rnh_req_pfe, 1);
	// The daemon's filter index (the LI kinds keep their value in that
	// word, a composite its own filter item).
	if (r == 0 && nh && (op == RNH_OP_ADD || op == RNH_OP_CHANGE) && !is_li(nh->rnh_type) &&
	    nh->rnh_type != RNH_COMPOSITE && nh->rnh_filter_index != req->rnh_req_aux) {
		nh->rnh_filter_index = req->rnh_req_aux;
		if (op == RNH_OP_CHANGE)
			rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
	}
	if (opaque && r == 0 && nh) {
		if (nh->rnh_opaque && nh->rnh_opaque->type != RNH_OPAQUE_DAEMON) {
			log(LOG_ERR, "%s: unexpected old opaque type: %d\n", __func__, nh->rnh_opaque->type);
			free(opaque, M_RTNEXTHOP);
		} else {
			if (nh->rnh_opaque)
				free(nh->rnh_opaque, M_RTNEXTHOP);
			nh->rnh_opaque = opaque;
			rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
		}
	} else if (opaque) {
		free(opaque, M_RTNEXTHOP);
	}
	if (cb)
		cb->rtcb_info = outer_info;
	return r;
}

int rnh_cont_ifa_dest_req(const struct rnh_msg *info, uint32_t unit, uint32_t index)
{
	if (!rnh_is_replicated())
		panic("%s: not on replicated RE\n", "rnh_cont_ifa_dest_req");
	if (info == nullptr)
		return 0;
	struct rnh_msg m = {};
	m.lr_id = info->lr_id;
	m.flags = RNH_MSGF_CONT;
	m.nitems = info->nitems;
	m.items = info->items;
	return cont_request(RNH_OP_ADD, unit, index, &m, 0);
}

// A daemon's opaque data for a next hop as a record of type 0; none for
// an empty item; E2BIG past RNH_OPAQUE_MAX bytes (logged as `who`).
struct rnh_opaque *rnh_opaque_from_item(const struct rnh_msg_item *it, const char *who, int *error)
{
	*error = 0;
	if (it == nullptr || it->data == nullptr || it->len == 0)
		return nullptr;
	if (it->len > RNH_OPAQUE_MAX) {
		log(LOG_ERR, "%s: opaque data len too big: %d\n", who, (int)it->len);
		*error = E2BIG;
		return nullptr;
	}
	auto *o = static_cast<struct rnh_opaque *>(
	    malloc(it->len + sizeof(struct rnh_opaque), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (o == nullptr) {
		log(LOG_ERR, "%s: malloc failed for opaque data\n", who);
		*error = ENOMEM;
		return nullptr;
	}
	o->type = RNH_OPAQUE_DAEMON;
	o->len = (uint16_t)it->len;
	memcpy(o + 1, it->data, it->len);
	return o;
}
