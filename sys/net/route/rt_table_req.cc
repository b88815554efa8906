// Route-table requests of daemons (and of the families' start-up): add,
// change, delete, get and get-next of tables, and the binding of logical
// units to tables.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t TABLE_ADDI_ENTRIES = 11;
constexpr uint8_t RTCB_TYPE_TABLE = 1;

bool af_ok(uint32_t af) { return af >= 1 && af <= RT_AF_MAX; }

// The replicated indexes of an add go to the request's control block
// for the permanent-next-hop code; detached when the request ends.
struct rnh_rtcb *attach_objects(const struct rnh_envelope *env)
{
	return rt_addi_attach(env, TABLE_ADDI_ENTRIES, RTCB_TYPE_TABLE);
}

void detach_objects(struct rnh_rtcb *cb)
{
	rt_addi_detach(cb);
}

void lr_release_new(struct lr *lr)
{
	uint16_t id = lr->lr_id;
	lr_unlock(lr->lr_id);
	ift_remove(lrtable, id);
	free(lr, M_LOGICALROUTER);
}

// Undo of an add after the table was made: the family's part when the
// family took the table, then all the table holds (its local unit and
// family too); a logical router made for it goes with it.
void undo_table(struct rtb *rtb, bool family_made, struct lr *new_lr)
{
	if (family_made)
		(void)rt_table_ops[rtb->rtb_af].rttable_op(rtb, IF_OP_DELETE, 0, 0);
	// a referenced router is let go (and freed when it was the last) with the table
	const bool referenced = rtb->rtb_lrname != nullptr;
	rt_table_discard(rtb);
	if (new_lr && !referenced)
		lr_release_new(new_lr);
}

int table_add(struct rt_table_req *req, struct rtb *found, struct rtb **out)
{
	const uint8_t af = req->af;
	if (req->namelen == 0 || req->name == nullptr)
		return EDESTADDRREQ;
	if (req->namelen > RTB_NAMELEN)
		return EINVAL;
	if (found || rt_table_name_find(af, req->namelen, req->name))
		return EEXIST;
	if (req->type < -2 || req->type > 16)
		return EINVAL;
	if (req->lrid == LOGICAL_ROUTER_ID_UNSPEC)
		return EDESTADDRREQ;

	struct lr *lr = lr_find(req->lrid), *new_lr = nullptr;
	if (lr == nullptr) {
		lr = static_cast<struct lr *>(malloc(sizeof(struct lr), M_LOGICALROUTER, M_NOWAIT | M_ZERO));
		if (lr == nullptr)
			return ENOMEM;
		lr->lr_id = req->lrid;
		if (req->lrname && req->lrnamelen)
			memcpy(lr->lr_name, req->lrname,
			    req->lrnamelen < RTB_NAMELEN - 1 ? req->lrnamelen : RTB_NAMELEN - 1);
		int e = ift_insert(&lrtable, lr, lr->lr_id);
		if (e) {
			free(lr, M_LOGICALROUTER);
			return e;
		}
		new_lr = lr;
	}

	uint16_t id = req->id;
	struct rtb *rtb = nullptr;
	int e = rt_table_ops[af].alloc(af, &id, req->lrid, req->type, req->namelen, req->name,
	    req->options, &rtb, req->lu_word, req->lu_half, req->hdr_private & 1);
	if (e) {
		if (new_lr)
			lr_release_new(new_lr);
		return e;
	}
	e = rt_table_ops[af].rttable_op(rtb, IF_OP_ADD, req->def_rt_flags, req->def_rt_nh_type);
	if (e) {
		undo_table(rtb, false, new_lr);
		return e;
	}
	rtb->rtb_flags |= req->flags & RTBRQ_COPY_FLAGS;
	if (req->flags & RTBRQ_VNODE) {
		rtb->rtb_flags |= RTBF_VNODE;
		if ((e = vn_rtb_aux_op(rtb, IF_OP_ADD)) != 0) {
			rtb->rtb_flags &= (uint16_t)~RTBF_VNODE;
			undo_table(rtb, true, new_lr);
			return e;
		}
	}
	if (rtb->rtb_lrid != lr->lr_id)
		panic("Assertion %s (file %s, line %d) failed!", "rtb->rtb_lrid == lr->lr_id", __FILE__, __LINE__);
	rtb->rtb_lrname = lr->lr_name;
	lr->lr_references++;
	if (req->attrs) {
		if (rtb->rtb_procs == nullptr || rtb->rtb_procs->tlv_info == nullptr) {
			undo_table(rtb, true, new_lr);
			return EINVAL;
		}
		rtb->rtb_procs->tlv_info(1, rtb, req->attrs, req->nattrs);
	}
	if (rnh_is_replicated()) {
		memcpy(rtb->rtb_rep_words, req->rep_words, sizeof(rtb->rtb_rep_words));
		if (req->rep_ext)
			memcpy(rtb->rtb_rep_ext, req->rep_ext, sizeof(rtb->rtb_rep_ext));
	}
	lr_rtb_update_default(rtb, IF_OP_ADD, (req->flags & RTBRQ_MAKE_DEFAULT) != 0);
	rtb_update(IF_OP_ADD, rtb);
	if (rtb->rtb_procs && rtb->rtb_procs->rtb_post_op)
		rtb->rtb_procs->rtb_post_op(rtb, IF_OP_ADD);

	struct rnh_t *tnh = nullptr;
	if (rtb->rtb_procs && rtb->rtb_procs->getnh && !(req->flags & RTBRQ_NO_TABLE_NH)) {
		uint32_t index = req->table_nh_index;
		if (rt_table_id_reserved(rtb->rtb_id)) {
			uint32_t needed;
			rtb_table_nh_index_to_use(af, rtb->rtb_id, &needed);
			if (index == 0)
				index = needed;
			else if (index != needed)
				panic("%s User specified incorrect table nexthop index %d for rtb %d, needed index is %d",
				    "rt_table_request", index, rtb->rtb_id, needed);
		}
		e = rtb->rtb_procs->getnh(rtb, RNH_TABLE, index, rtb->rtb_id, &tnh);
		if (e == EOPNOTSUPP) {
			e = 0;
			tnh = nullptr;
		}
		if (e) {
			rt_table_cleanup(rtb, af);
			return e;
		}
	}
	if (tnh)
		rnh_ref_take(tnh);
	*out = rtb;
	return 0;
}

int table_change(struct rt_table_req *req, struct rtb *rtb, struct rtb **out)
{
	if (rtb == nullptr) {
		*out = nullptr;
		return (req->change_mask & RTBCM_REP) ? 0 : ENOENT;
	}
	int changes = 0, result = 0;
	if (req->change_mask & RTBCM_REP) {
		memcpy(rtb->rtb_rep_words, req->rep_words, sizeof(rtb->rtb_rep_words));
		if (req->rep_ext)
			memcpy(rtb->rtb_rep_ext, req->rep_ext, sizeof(rtb->rtb_rep_ext));
		rtb_update(IF_OP_CHANGE, rtb);
		changes++;
	}
	if (req->af == 50 && (req->options_present & 1) && req->options != rtb->rtb_options) {
		int r = rt_table_ops[req->af].rttable_op(rtb, IF_OP_CHANGE, (uint8_t)req->options, 0);
		if (r != 0 && r != EBUSY)
			return r;
		rtb_update(IF_OP_CHANGE, rtb);
		changes++;
		result = r;
	}
	if ((req->change_mask & RTBCM_VNODE) && ((req->flags ^ rtb->rtb_flags) & RTBRQ_VNODE)) {
		const uint16_t old_flags = rtb->rtb_flags;
		rtb->rtb_flags ^= RTBF_VNODE;
		int r = vn_rtb_aux_op(rtb, IF_OP_CHANGE);
		if (r) {
			rtb->rtb_flags = old_flags;
			return r;
		}
		rtb_update(IF_OP_CHANGE, rtb);
		changes++;
	}
	if (req->attrs) {
		if (rtb->rtb_procs == nullptr || rtb->rtb_procs->tlv_info == nullptr)
			return EINVAL;
		const uint8_t replay = rtb->rtb_localization_replay;
		int n = rtb->rtb_procs->tlv_info(1, rtb, req->attrs, req->nattrs);
		if (n > 0 && (req->change_mask & RTBCM_REPORT_ATTRS))
			rtb_update(IF_OP_CHANGE, rtb);
		if (n < req->nattrs)
			return EOPNOTSUPP;
		kernel_route_table_replay(rtb, replay);
		changes++;
	}
	if (rnh_is_replicated() && (req->flags & RTBRQ_REP_CHANGE))
		changes++;
	if (changes == 0)
		return EOPNOTSUPP;
	*out = rtb;
	return result;
}

} // namespace

int rt_table_request(int op, struct rt_table_req *req, struct rtb **out, void *)
{
	struct rtb *result = nullptr;
	const uint8_t af = req->af;
	if (!af_ok(af))
		return EINVAL;
	if (rt_table_ops[af].rttable_op == nullptr || rt_table_ops[af].alloc == nullptr)
		return EPROTONOSUPPORT;
	if (op == RT_OP_GETNEXT) {
		struct rtb *t = nullptr;
		if (req->id == RTB_ID_NONE) {
			// by name: the smallest name after the given one
			struct pick {
				const char *after;
				struct rtb *best;
			} pk = { req->namelen ? req->name : nullptr, nullptr };
			route_table_walk([](void *arg, uint8_t, struct rtb *c) {
				auto *p = static_cast<struct pick *>(arg);
				if (p->after && strncmp(c->rtb_name, p->after, RTB_NAMELEN) <= 0)
					return 0;
				if (p->best == nullptr || strncmp(c->rtb_name, p->best->rtb_name, RTB_NAMELEN) < 0)
					p->best = c;
				return 0;
			}, af, &pk);
			t = pk.best;
		} else if (rt_table_list[af]) {
			uint16_t o, prev = req->id;
			t = static_cast<struct rtb *>(itable16_getnext(rt_table_list[af], &prev, &o, ITABLE_MASK_ALL));
		}
		if (t == nullptr)
			return ENOENT;
		if (out)
			*out = t;
		return 0;
	}
	struct rnh_rtcb *cb = op == IF_OP_ADD ? attach_objects(req->objects) : nullptr;
	struct rtb *rtb = req->id == RTB_ID_NONE ? rt_table_name_find(af, req->namelen, req->name)
						 : rt_table_get(af, req->id);
	int e;
	switch (op) {
	case IF_OP_ADD:
		e = table_add(req, rtb, &result);
		break;
	case IF_OP_CHANGE:
		e = table_change(req, rtb, &result);
		break;
	case IF_OP_DELETE:
		if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED)) {
			e = ENOENT;
			break;
		}
		if (rtb->rtb_table_nh && rtb->rtb_table_nh->rnh_flags != RNHF_DETACHED)
			rnh_detach(rtb->rtb_table_nh);
		e = rt_table_cleanup(rtb, af);
		result = nullptr;
		break;
	case RT_OP_GET:
		if (rtb)
			e = 0;
		else
			e = (req->change_mask & RTBCM_REP) ? 0 : ENOENT;
		result = rtb;
		break;
	case 7:
		if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED))
			e = ENOENT;
		else
			e = rt_table_ops[af].rttable_op(rtb, 7, 0, 0);
		result = rtb;
		break;
	default:
		e = EOPNOTSUPP;
		break;
	}
	detach_objects(cb);
	if (e == 0 && out)
		*out = result;
	return e;
}

int rt_table_if_request(int op, uint8_t af, uint32_t ifl_index, uint16_t tid, uint32_t *index_out,
    struct rtb **out)
{
	if (!af_ok(af))
		return ENOPROTOOPT;
	if (rt_table_if[af] == nullptr)
		rt_tables_init();
	struct itable32 *tab = rt_table_if[af];
	struct rtb *rtb = nullptr;
	if (op == RT_OP_GETNEXT) {
		uint32_t o;
		void *e = itable32_getnext(tab, &ifl_index, &o, ITABLE_MASK_ALL);
		if (e == nullptr)
			return ENOENT;
		if (index_out)
			*index_out = o;
		if (out)
			*out = static_cast<struct rtb *>(e);
		return 0;
	}
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (tid != RTB_ID_NONE)
		rtb = rt_table_get(af, tid);
	auto *bound = static_cast<struct rtb *>(itable32_lookup(tab, &ifl_index));
	auto drop = [](struct rtb *t) {
		if (t->rtb_refcnt)
			t->rtb_refcnt--;
		if ((t->rtb_flags & RTBF_DELETED) && !(t->rtb_flags & RTBF_HELD) && t->rtb_refcnt == 0)
			rt_table_unref(t);
	};
	switch (op) {
	case IF_OP_ADD:
	case IF_OP_CHANGE: {
		if (rtb == nullptr || (rtb->rtb_flags & RTBF_DELETED))
			return EDESTADDRREQ;
		if (ifl == nullptr)
			return ENOENT;
		int e;
		if (bound)
			itable32_replace(tab, &ifl_index, rtb);
		else if ((e = itable32_insert(tab, rtb, &ifl_index)) != 0)
			return e;
		rtb->rtb_refcnt++;
		if (bound)
			drop(bound);
		if (rts_ifrtblisteners)
			rt_rts_hooks.ifrtbreport(bound ? IF_OP_CHANGE : IF_OP_ADD, af, ifl_index, rtb);
		break;
	}
	case IF_OP_DELETE:
		if (bound) {
			if (rts_ifrtblisteners)
				rt_rts_hooks.ifrtbreport(IF_OP_DELETE, af, ifl_index, bound);
			itable32_remove(tab, &ifl_index);
			drop(bound);
		}
		rtb = nullptr;
		break;
	case RT_OP_GET:
		if (bound == nullptr)
			return ENOENT;
		rtb = bound;
		break;
	default:
		return EOPNOTSUPP;
	}
	if (index_out)
		*index_out = ifl_index;
	if (out)
		*out = rtb;
	return 0;
}

int rt_table_add_builtin(uint8_t af, uint16_t id, const char *name, int priv)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = af;
	r.id = id;
	r.type = 12;
	r.name = name;
	r.namelen = (uint32_t)strlen(name) + 1;
	r.options_present = 1;
	r.hdr_private = priv ? 1 : 0;
	struct rtb *t = nullptr;
	int e = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
	return e ? e : t == nullptr ? ENOMEM : 0;
}

int rt_table_add_default_route(struct rtb *rtb)
{
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, 0, rtb->rtb_discard_nh, nullptr);
	if (def == nullptr || rn_init(rtb, 1, def) != 0) {
		if (def)
			rt_free(def);
		rt_table_delete_all_perm_nh(rtb);
		return ENOMEM;
	}
	return 0;
}
