// The handlers of route messages (type 2) and route-match messages (type
// 12): check the request, make the sender the current request, hand the
// route to the route layer and put the reply of reading operations. Also
// the accessors through which neighbour code reads the items of the
// message being handled.
#include "lib/libidl/rnh_info_fixup.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/rnhinfo.h"
#include "sys/net/route/rt_oam.h"
#include "sys/net/route/rt_cos.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/route/rt_tag.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct rtentry *get_any_qual(struct rtb *rtb, const struct rt_req *req)
{
	for (struct rtentry *r = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, 0, 0, 0, 0); r; r = r->rt_next)
		if (r->rt_plen == req->plen && r->rt_type == req->type && r->rt_owner == req->owner && r->rt_qual &&
		    rt_rts_hooks.rtcb_sync_op_ok(rt_get_scope(r), RT_OP_GET, r, 2))
			return r;
	return nullptr;
}

constexpr uint64_t IFF_FLAG_UNNUMBERED = 1ull << 29;   // a borrower family

// The request being handled on this thread, when it is a route message.
const rt_msg_rec *current_rt_msg(void)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_type != RTS_TYPE_RT || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	auto *msg = static_cast<const rts_msg_rec *>(rtcb->rtcb_idl_msg);
	if (msg->rts_msg_type != RTS_TYPE_RT)
		return nullptr;
	return static_cast<const rt_msg_rec *>(msg->member.get());
}

// The first item of the type in the header (the count taken modulo 256).
const rts_msg_info_rec *first_item(const rts_hdr_rec *hdr, uint32_t type)
{
	auto *list = hdr->info.ptr.get();
	uint32_t n = hdr->info.count & 0xff;
	for (uint32_t i = 0; list != nullptr && i < n; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it != nullptr && it->sel == type)
			return it;
	}
	return nullptr;
}

// A prefix no longer than the table's longest key, whose record holds the
// bytes its length names (the route layer reads that many).
bool prefix_fits(const struct rtb *rtb, const prefix_rec *p)
{
	if (uint32_t max = rtb_max_key_plen(rtb); max != 0 && p->plen > max)
		return false;
	return p->plen == 0 || (p->addr.ptr.get() != nullptr && p->addr.len >= (uint32_t)(p->plen + 7) / 8);
}

// A local interface route longer than the table's addresses: the flow
// keys (addresses, protocol and transport bytes) that a tunnel family's
// route request checks itself.
bool flow_key_fits(const rt_msg_rec *m)
{
	constexpr uint32_t FLOW_KEY_MAX = 296;
	const prefix_rec *p = &m->dest;
	return m->rt_type == RTT_IFDEST && m->nh_type == 8 /* local */ && p->plen <= FLOW_KEY_MAX &&
	    p->addr.ptr.get() != nullptr && p->addr.len >= (uint32_t)(p->plen + 7) / 8;
}

bool has_obj_array(const rts_hdr_rec *hdr)
{
	return first_item(hdr, RTS_TLV_OBJ_ARRAY) != nullptr;
}

// The object arrays of a message whose items are the route's (field 12):
// the master's indexes a replica's route request takes, in item order.
constexpr uint32_t RT_MAX_OBJ_ARRAYS = 4;
const struct rnh_envelope *obj_envelope(const rt_msg_rec *m, struct rnh_env_item *items, struct rnh_envelope *env)
{
	*env = {0, items};
	if (m->has_info != 1)
		return nullptr;
	auto *list = m->hdr.info.ptr.get();
	uint32_t n = m->hdr.info.count & 0xff;
	for (uint32_t i = 0; list != nullptr && i < n && env->nitems < RT_MAX_OBJ_ARRAYS; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it == nullptr || it->sel != RTS_TLV_OBJ_ARRAY || it->u.iftlv_type_id_idx_seq.entries.ptr.get() == nullptr)
			continue;
		static_assert(sizeof(iftlv_type_id_idx_idl_rec) == sizeof(struct rtcb_addi_entry));
		items[env->nitems++] = {ENV_ITEM_OBJ_ARRAY, it->u.iftlv_type_id_idx_seq.entries.count,
		    reinterpret_cast<const struct rtcb_addi_entry *>(it->u.iftlv_type_id_idx_seq.entries.ptr.get())};
	}
	return env->nitems != 0 ? env : nullptr;
}

// Step 9 of the request: the label record, from the list form or else the
// legacy form; none when neither is given. A list the record cannot count
// is refused, and so is a record there is no memory for (the route would
// otherwise go out without its labels).
int request_tag(const rt_msg_rec *m, uint8_t **tag)
{
	*tag = nullptr;
	const msg_tagp_rec *tp = m->tags.count != 0 ? m->tags.ptr.get() : nullptr;
	if (tp != nullptr && tp->tag.tagt_opcode >= 1 && tp->tag.tagt_opcode <= 13)
		return rt_tag_from_list(tp, tag);
	const uint8_t *b = m->tag_legacy.ptr.get();
	// A legacy record shorter than its layout is no record.
	if (b != nullptr && m->tag_legacy.len >= RT_TAG_LEGACY_SIZE && b[0] >= 1 && b[0] <= 9)
		return (*tag = rt_tag_from_legacy(b)) != nullptr ? 0 : ENOMEM;
	return 0;
}

// Step 10: the next-hop information by selector; the members the route
// request gets through *members.
int check_info(const rt_msg_rec *m, int op, routecb_t *rtcb, const void **members, bool *owned)
{
	uint32_t sel = m->nh_info.sel == IDL_NO_MEMBER ? 0 : m->nh_info.sel;
	uint32_t len = m->nh_info_len & 0xffff;
	uint8_t type = m->nh_type;
	*members = nullptr;
	*owned = false;
	if (type == RNH_RESOLVE && (op == RT_OP_ADD || op == RT_OP_CHANGE)) {
		if (sel != 2)
			return EINVAL;
		if (!rnh_is_replicated() && m->af != rtcb->rtcb_proto)
			return EPROTOTYPE;
		*owned = true;
	}
	switch (sel) {
	case 2:
		if (len != 4 || type != RNH_RESOLVE)
			return EINVAL;
		*members = &m->nh_info.u.rtr_parameters;
		return 0;
	case 0:
		return len == 0 ? 0 : EINVAL;
	case 3:
		if (len == 0 || type != RNH_UNILIST)
			return EINVAL;
		*members = m->nh_info.u.rnh_info_unilist.members.ptr.get();
		return 0;
	case 4:
		if (len == 0 || type != RNH_INDEXED)
			return EINVAL;
		*members = m->nh_info.u.rnh_info_idxd.members.ptr.get();
		return 0;
	case 8: {
		if (len != 0 || type != RNH_UNICAST)
			return EINVAL;
		bool gw = m->gw_addrs.count != 0 && m->gw_addrs.ptr.get() != nullptr;
		uint32_t ifl = m->out_idx.index.index;
		if (!gw && ifl == 0)
			return EINVAL;
		if (ifl != 0) {
			struct iff_t *iff = iff_get_by_index(m->af, ifl);
			if (iff == nullptr || !(iff->iff_flags & IFF_FLAG_UNNUMBERED))
				return EINVAL;
		}
		return 0;
	}
	case 12:
		if (len != 16)
			return EINVAL;
		*members = &m->nh_info.u.rnh_info_comp_mrt;
		return 0;
	default:
		return EINVAL;
	}
}

// Step 13: the interface-list next hop of an add or change that names one.
int iflist_nh(const rt_msg_rec *m, struct rtb *rtb, routecb_t *rtcb, struct rnh_t **out)
{
	*out = nullptr;
	if (!rts_rtcb_op_ok(rtcb, 0, RT_OP_ADD))
		return ENOENT;
	uint32_t index = m->iflist_nh_index.index;
	if (m->iflist.count == 0) {
		struct rnh_t *nh = index ? static_cast<struct rnh_t *>(nhid_lookup_idx(index)) : nullptr;
		if (rnh_is_replicated() && nh != nullptr && nh->rnh_type == RNH_INDR)
			return 0;
	} else {
		// Interface-list records are not kept by this kernel.
		return EOPNOTSUPP;
	}
	struct ifl_t *ifl = ifl_local_find(rtb->rtb_id);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, rtb->rtb_af) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	iff_proc_t p = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFF_PROC_NHREQUEST] : nullptr;
	if (p == nullptr)
		return ENOENT;
	struct rt_iff_nhreq_args a = { rtb, RNH_IFLIST, 0, 0, nullptr, index, 0, 0, nullptr, nullptr, out };
	int error = p(iff, &a, 0);
	if (error == 0 && *out != nullptr)
		rnh_ref_take(*out);
	return error;
}

// The message's class-of-service data; a record without a version is none.
static_assert(sizeof(rt_cos_uinfo_rewrites_rec) == sizeof(struct rt_cos_rewrite) &&
    offsetof(rt_cos_uinfo_rewrites_rec, rewrite_slot) == offsetof(struct rt_cos_rewrite, position) &&
    offsetof(rt_cos_uinfo_rewrites_rec, rewrite_value) == offsetof(struct rt_cos_rewrite, code));
const struct rt_cos_uinfo *cos_of(const rt_msg_rec *m, struct rt_cos_uinfo *cos)
{
	if (m->cos_info.version == 0)
		return nullptr;
	cos->version = m->cos_info.version;
	cos->selector = m->cos_info.cos_id;
	cos->index = m->cos_info.cos_aux;
	auto *w = m->cos_info.rewrites.ptr.get();
	cos->rewrites = reinterpret_cast<struct rt_cos_rewrite *>(w);
	cos->nrewrites = w != nullptr ? m->cos_info.rewrites.count : 0;
	return cos;
}

// The route request's view of a message.
void fill_req(const rt_msg_rec *m, struct rt_req *r, struct rt_cos_uinfo *cos = nullptr)
{
	memset(r, 0, sizeof(*r));
	r->plen = m->dest.plen;
	r->prefix = m->dest.addr.ptr.get();
	r->type = m->rt_type;
	r->flags = m->rt_flags;
	r->owner = m->rt_subkey.index;
	r->key1 = m->attr_type;   // the route data kind orders the route's qualifier
	r->nh_type = m->nh_type;
	r->nh_flags = m->nh_flags;
	r->nh_index = m->nh_index.index;
	r->nh_ifl_index = m->out_idx.index.index;
	r->selector = m->nh_info.sel == IDL_NO_MEMBER ? 0 : (uint8_t)m->nh_info.sel;
	if (m->gw_addrs.count != 0 && m->gw_addrs.ptr.get() != nullptr)
		r->gateway = m->gw_addrs.ptr.get()[0].sa.get();
	r->rpf_index = m->rpf_nh_index.index;
	// The master reports a multicast composite route's forwarding next hop
	// as its third and the one waiting for the engines as its
	// interface-list next hop.
	if (rnh_is_replicated()) {
		r->fwd_index = m->alt_nh_index.index;
		r->iflist_index = m->iflist_nh_index.index;
	}
	r->aux_value = m->nh_aux;
	r->hw_value = m->nh_aux32;
	r->aux1 = m->rt_aux_a;
	r->aux2 = m->rt_aux_b;
	if (m->attr_type == 9 && m->attr_data.len != 0) {
		r->opaque = m->attr_data.ptr.get();
		r->opaque_len = m->attr_data.len;
		r->opaque_kind = m->attr_flags;
	}
	r->table_af = m->table_nh_af;
	r->sender = rts_ifstate_sender_rtsid();
	r->adder = r->sender & 0xff;
	if (cos != nullptr)
		r->cos = cos_of(m, cos);
}

// The route message's encoded objects that the route layer reads, in the
// next-hop layer's item form (type, value, data and its length, aux).
constexpr uint32_t RT_MAX_OBJECTS = 16;
struct rt_objects {
	struct rnh_msg_item items[RT_MAX_OBJECTS];
	struct rnh_msg msg;
};

const struct rnh_msg *objects_of(const rt_msg_rec *m, struct rt_objects *o)
{
	uint8_t n = 0;
	const idl_ptr<rts_msg_info_rec> *list = m->hdr.info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < m->hdr.info.count && n < RT_MAX_OBJECTS; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it == nullptr)
			continue;
		struct rnh_msg_item x = {};
		x.id = it->sel;
		switch (it->sel) {
		case RT_OBJ_NH_OPAQUE:
			x.data = it->u.opaque_data.data.ptr.get();
			x.len = x.data != nullptr ? it->u.opaque_data.data.len : 0;
			break;
		case RT_OBJ_NH_HINTS:
			x.value = it->u.af_fixup.af;
			break;
		case RT_OBJ_NH_HINTS2:
		case RT_OBJ_SEC_IFL:
			x.value = it->u.ifl_idx.index;
			break;
		case RT_OBJ_NH_FLAGS:
			x.value = it->u.rnhtlv_nh_flags.flags;
			break;
		case RT_OBJ_KEY_FLAGS:
			x.value = it->u.rnhtlv_key_flags.key_flags;
			break;
		case RT_ITEM_OAM_SID:
			x.value = it->u.rt_tlv_oam_session_id.sid;
			break;
		case RT_ITEM_OAM_KEYID:
			// the key id, the master's session id and its generation
			x.data = it->u.rt_tlv_oam_key_id.key.ptr.get();
			x.len = x.data != nullptr ? it->u.rt_tlv_oam_key_id.key.len : 0;
			x.value = it->u.rt_tlv_oam_key_id.sid;
			x.aux = it->u.rt_tlv_oam_key_id.key_space;
			break;
		case RT_OBJ_TABLE_AF:
			x.value = it->u.rnhtlv_target_table_af.af;
			break;
		case RT_OBJ_TOKEN_HINT:
			x.value = it->u.rnhtlv_token_metadata.token;
			x.aux = it->u.rnhtlv_token_metadata.token_aux;
			break;
		case RT_OBJ_SUBNH_TOKENS:
			x.data = it->u.rnhtlv_subnh_token_list.tokens.ptr.get();
			x.len = x.data != nullptr ? it->u.rnhtlv_subnh_token_list.tokens.len : 0;
			x.aux = it->u.rnhtlv_subnh_token_list.subnh_index.index;
			break;
		default:
			continue;
		}
		o->items[n++] = x;
	}
	if (n == 0)
		return nullptr;
	o->msg = {};
	o->msg.nitems = n;
	o->msg.items = o->items;
	return &o->msg;
}

// The answer to a reading request. A reply always names the header's
// items as the route's, whether or not the route gave it any.
int rt_reply(uint8_t op, uint32_t seq, const struct rtb *rtb, struct rtentry *rt, struct mbuf **replies)
{
	int error = rts_rtmputgeneric(op, seq, rtb->rtb_af, rtb->rtb_id, rt, nullptr, 0, replies);
	if (error != 0)
		return error;
	struct mbuf *last = *replies;
	while (last->m_nextpkt != nullptr)
		last = last->m_nextpkt;
	static_cast<rt_msg_rec *>(rts_idl_head(last)->msg.member.get())->has_info = 1;
	return 0;
}

} // namespace

int rts_rtmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<rt_msg_rec *>(member);
	uint32_t count, quotient;
	if (m->nh_info.sel == 3 && !rnh_info_fixup(&m->nh_info, &m->nh_info_len, &count, &quotient)) {
		log(LOG_ERR, "%s: rnhm_info count mismatch: %d %d\n", "rt_nhlist_info_fixup", (int)count, (int)quotient);
		return EINVAL;
	}
	int rx_op = m->hdr.op;
	uint32_t seq = m->hdr.seq;
	int op = rx_op == RT_OP_ADD_GET ? RT_OP_ADD : rx_op == RT_OP_CHANGE_GET ? RT_OP_CHANGE : rx_op;
	if (m->get_cookie != 0 && op != RT_OP_GET && op != RT_OP_GETNEXT)
		return EOPNOTSUPP;
	if (m->af < 1 || m->af > RT_AF_MAX)
		return ENOPROTOOPT;
	auto *rtb = static_cast<struct rtb *>(ift_lookup(&rt_table_list[m->af], m->table_id));
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (!prefix_fits(rtb, &m->dest) && !flow_key_fits(m))
		return EINVAL;
	// The master answers a replay request itself: the route is sent again
	// to the slots its table gained.
	if (op == RT_OP_CHANGE && qzv_kernel_caps[QZV_CAP_GLOB_MASTER] != 0 && (m->rt_flags & RTF_REPLAY)) {
		struct rt_req rreq;
		fill_req(m, &rreq);
		return rt_replay_request(&rreq, rtb);
	}
	if (m->gw_addrs.count != 0 && m->gw_addrs.ptr.get() != nullptr) {
		// An element without address bytes decodes as none: length 0.
		const uint8_t *gw = m->gw_addrs.ptr.get()[0].sa.get();
		if (gw == nullptr || gw[0] == 0)
			return EDESTADDRREQ;
	}
	const void *members;
	bool owned;
	int error = check_info(m, op, rtcb, &members, &owned);
	if (error != 0)
		return error;
	// A resolve route: the parameter block lives for the request; the
	// daemon that owns the route is its resolver.
	struct rtr_param_block resolve = {};
	if (m->nh_info.sel == 2) {
		const rtr_parameters_rec &p = m->nh_info.u.rtr_parameters;
		le16enc(resolve.params, p.plen);
		resolve.params[2] = p.hold_max;
		resolve.params[3] = p.hold_time;
		resolve.resolver = rts_rt_resolver;
		resolve.udata = rtcb;
		members = &resolve;
	}
	// A multicast composite route's re-expansion: the units and the extra
	// next hops to pair with their members.
	struct rt_irb_extra extra = {};
	if (m->nh_info.sel == RT_EXPAND_EXTRA) {
		static_assert(sizeof(nh_idx_rec) == sizeof(uint32_t));
		const rnh_info_comp_mrt_rec &x = m->nh_info.u.rnh_info_comp_mrt;
		extra.ifls = reinterpret_cast<const uint32_t *>(x.nh_indexes.ptr.get());
		extra.nifls = extra.ifls != nullptr ? x.nh_indexes.count : 0;
		extra.nhs = reinterpret_cast<const uint32_t *>(x.nh_indexes2.ptr.get());
		extra.nnhs = extra.nhs != nullptr ? x.nh_indexes2.count : 0;
		members = &extra;
	}
	uint8_t *tag;
	if ((error = request_tag(m, &tag)) != 0)
		return error;

	// The request is current for the layers below, which read the
	// master's indexes of its object arrays from its information.
	// Its information table (1.7 KB) is cleared by the attach that hands
	// it out, before anything can read it: only the rest is zeroed here.
	struct rts_rnh_req_ctx ctx;
	__builtin_memset(&ctx.nh, 0, offsetof(struct rnh_rtcb, rtcb_addi_store));
	__builtin_memset(&ctx.nh.rtcb_tok_index, 0, sizeof(ctx.nh) - offsetof(struct rnh_rtcb, rtcb_tok_index));
	ctx.rtcb = nullptr;
	routecb_t *saved = rts_rnh_req_enter(rtcb, &ctx, (uint8_t)op);
	rtcb->rtcb_type = RTS_TYPE_RT;
	rtcb->rtcb_addi_valid = has_obj_array(&m->hdr) ? 1 : 0;

	struct rnh_t *iflnh = nullptr;
	struct rtentry *rt = nullptr;
	struct rt_req req;
	if (m->hdr.flags & RTS_FLAG_WANT_ACK) {
		struct proc *p = curthread->td_proc;
		if (p == nullptr || kuackmem_ackentry_alloc_check(p) != 0) {
			error = ENOENT;
			goto out;
		}
		rtcb->rtcb_ack_req = 1;
		rtcb->rtcb_ack_msg_type = RTS_TYPE_RT;
		rtcb->rtcb_ack_obj_type = m->rt_type;
	}
	if ((op == RT_OP_ADD || op == RT_OP_CHANGE) && (m->iflist.count != 0 || m->iflist_nh_index.index != 0)) {
		error = iflist_nh(m, rtb, rtcb, &iflnh);
		if (error != 0)
			goto out;
	}
	struct rt_cos_uinfo cos;
	fill_req(m, &req, &cos);
	struct rt_objects objects;
	if (req.objects == nullptr)
		req.objects = objects_of(m, &objects);
	struct rnh_env_item obj_items[RT_MAX_OBJ_ARRAYS];
	struct rnh_envelope env;
	error = rt_request(rtb, op, &req, iflnh, &rt, tag, members, obj_envelope(m, obj_items, &env));
	// A get that names no data still finds the prefix's route that keeps some.
	if (error == ENOENT && op == RT_OP_GET && req.key1 == 0)
		rt = get_any_qual(rtb, &req);
	if (error == ENOENT && rt != nullptr)
		error = 0;
	if (error != 0)
		goto out;
	if (op == RT_OP_ADD && rnh_is_replicated() && rt != nullptr)
		rts_rt_set_cookie(rt, m->ifstate_seq);
	if (owned && rt != nullptr) {
		error = rtcb_add_route(rtcb, rt, rtb);
		if (error != 0 && error != EEXIST) {
			rt_delete(rtb, rt);
			goto out;
		}
		error = 0;
	}
	if (rx_op == RT_OP_GET || rx_op == RT_OP_GETNEXT || rx_op == RT_OP_ADD_GET || rx_op == RT_OP_CHANGE_GET) {
		int rop = rx_op == RT_OP_ADD_GET || rx_op == RT_OP_CHANGE_GET ? RT_OP_GET : rx_op;
		if (rt == nullptr)
			error = ENOENT;
		else
			error = rt_reply((uint8_t)rop, seq, rtb, rt, replies);
	}
out:
	if (iflnh != nullptr)
		rnh_ref_drop(iflnh);
	rts_rnh_req_leave(rtcb, &ctx, saved);
	free(tag, M_TEMP);
	return error;
}

int rts_rtmmproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<rtm_msg_rec *>(member);
	if (m->af < 1 || m->af > RT_AF_MAX)
		return ENOPROTOOPT;
	auto *rtb = static_cast<struct rtb *>(ift_lookup(&rt_table_list[m->af], m->table_id));
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (m->hdr.op != RT_OP_GET || m->match_type > 5)
		return EOPNOTSUPP;
	if (!prefix_fits(rtb, &m->dest))
		return EINVAL;
	struct rtentry *rt =
	    rtb->rtb_ops->rn_match(rtb, m->match_type, m->dest.plen, m->dest.addr.ptr.get(), m->rt_subkey.index);
	if (rt == nullptr)
		return ENOENT;
	return rt_reply(RT_OP_GET, m->hdr.seq, rtb, rt, replies);
}

void if_fill_obj_array_idl(struct rtcb_addi_entry *array, uint32_t size, const struct rts_msg_info_rec *item)
{
	if (item == nullptr || item->sel != RTS_TLV_OBJ_ARRAY)
		return;
	const auto &s = item->u.iftlv_type_id_idx_seq.entries;
	const iftlv_type_id_idx_idl_rec *e = s.ptr.get();
	for (uint32_t i = 0; e != nullptr && i < s.count; i++) {
		if (e[i].type == 0 && e[i].id == 0 && e[i].index == 0)
			continue;
		if (e[i].id >= size / sizeof(struct rtcb_addi_entry))
			return;
		array[e[i].id] = { e[i].type, e[i].id, e[i].index };
	}
}

void rt_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr_rec **out)
{
	const rt_msg_rec *m = current_rt_msg();
	if (m == nullptr || m->has_info != 1)
		return;
	if (const rts_msg_info_rec *it = first_item(&m->hdr, RT_TLV_IFADDR))
		*out = &it->u.rt_tlv_ifaddr;
}

void rt_set_arp_vrrp_from_tlv(uint8_t *vrrp)
{
	const rt_msg_rec *m = current_rt_msg();
	if (m == nullptr || m->has_info != 1)
		return;
	const rts_msg_info_rec *it = first_item(&m->hdr, RT_TLV_ARPNH_VRRP);
	if (it == nullptr)
		return;
	vrrp[0] = it->u.rt_tlv_arpnh_vrrp_info.vrrp_info0;
	vrrp[1] = it->u.rt_tlv_arpnh_vrrp_info.vrrp_info1;
}

namespace {

void rts_rt_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_RT, rts_rtmproc);
	rts_msgproc_idl_register(RTS_TYPE_RTM, rts_rtmmproc);
}

} // namespace

SYSINIT(rts_rt_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rt_msg_init, nullptr);
