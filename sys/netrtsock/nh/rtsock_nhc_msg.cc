// The handler of composite next-hop messages (type 83): turns the message
// and its composite items into a next-hop request of kind 24, records it in
// the sender's control block, and puts the reply of reading operations.
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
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

constexpr uint32_t NHC_MAX_ITEMS = 32;

// The request's items in the next-hop layer's form, with room for the
// records that change shape on the way (policers, the rewrite).
struct nhc_items {
	struct rnh_msg_item items[NHC_MAX_ITEMS];
	struct rnh_msg msg;
	struct rnh_envelope envelope;
	uint8_t policers[NHC_MAX_POLICERS * NHC_POLICER_SIZE];
	uint8_t rewrite[NHC_EVH_REWRITE_SIZE];
	uint8_t vxlan[NHC_VXLAN_SIZE];
	struct rnh_comp_vxlan_lb vxlan_lb;   // its bytes stay in the message
	struct comp_token_entry tokens[NHC_MAX_WALK];   // the first token-list item
};

template <typename T> void list_item(struct rnh_msg_item *x, const idl_list<T> &l)
{
	static_assert(sizeof(T) == 4);
	x->data = l.ptr.get();
	x->aux = l.ptr.get() != nullptr ? l.count : 0;
	x->len = x->aux * 4;
}

void take_items(const rts_hdr_rec *hdr, uint8_t lr_id, nhc_items *out)
{
	memset(out, 0, sizeof(*out));
	out->msg.lr_id = lr_id;
	out->msg.items = out->items;
	uint32_t n = 0;
	bool policers_taken = false, rewrite_taken = false, tokens_taken = false, vxlan_taken = false, lb_taken = false;
	auto *list = hdr->info.ptr.get();
	for (uint32_t i = 0; list != nullptr && i < hdr->info.count && n < NHC_MAX_ITEMS; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it == nullptr)
			continue;
		struct rnh_msg_item x = {};
		x.id = it->sel;
		switch (it->sel) {
		case NHC_ITEM_NH_LIST:
			list_item(&x, it->u.nh_comp_nh_list_idl.nh_ids);
			break;
		case NHC_ITEM_DERIVED:
			list_item(&x, it->u.nh_comp_derived_nh_list_idl.nh_ids);
			break;
		case NHC_ITEM_DERIVED_TOKENS:
			list_item(&x, it->u.nh_comp_derived_tokens_idl.tokens);
			break;
		case NHC_ITEM_PROTECTED:
			list_item(&x, it->u.nh_comp_protected_pfe_idl.pfes);
			break;
		case NHC_ITEM_FUNC:
			x.value = it->u.nh_comp_func.func;
			break;
		case NHC_ITEM_FILTER:
			x.value = it->u.nh_comp_filter_idx.filter_idx;
			break;
		case NHC_ITEM_TOK_PENDING:
			x.value = it->u.nh_comp_tok_pending_idl.pending;
			break;
		case NHC_ITEM_DERIVED_PENDING:
			x.value = it->u.nh_comp_derived_pending_idl.pending;
			break;
		case NHC_ITEM_HKEY:
			x.value = it->u.nh_comp_mc_lag_hkey_idl.hkey;
			break;
		case NHC_ITEM_LINKED:
			x.value = it->u.nh_comp_linked_nh_id_idl.linked_nh_id.index;
			break;
		case NHC_ITEM_IFL:
		case RNH_TLV_IFL:
			x.value = it->u.ifl_idx.index;
			break;
		case RNH_TLV_AF:
			x.value = it->u.af_fixup.af;
			break;
		case NHC_ITEM_PFE_LIST:
			x.data = it->u.nh_comp_pfe_list_idl.blocks.ptr.get();
			x.len = x.data != nullptr ? it->u.nh_comp_pfe_list_idl.blocks.len : 0;
			break;
		case NHC_ITEM_OPAQUE:
			x.data = it->u.nh_comp_opaque_data_idl.data.ptr.get();
			x.len = x.data != nullptr ? it->u.nh_comp_opaque_data_idl.data.len : 0;
			break;
		case NHC_ITEM_POLICER: {
			// Only the first policer item counts: 7-byte entries, the
			// count as sent.
			if (policers_taken)
				break;
			policers_taken = true;
			const auto &l = it->u.nh_comp_auto_policer_idl.policers;
			const msg_tag_nh_auto_policer_rec *p = l.ptr.get();
			uint32_t count = p != nullptr ? l.count : 0;
			uint32_t kept = count < NHC_MAX_POLICERS ? count : NHC_MAX_POLICERS;
			for (uint32_t k = 0; k < kept; k++) {
				uint8_t *e = out->policers + k * NHC_POLICER_SIZE;
				le32enc(e, p[k].policer_bw);
				e[4] = p[k].policer_bw_hi;
				e[5] = p[k].policer_action;
				e[6] = p[k].policer_class;
			}
			x.data = out->policers;
			x.aux = count;
			x.len = kept * NHC_POLICER_SIZE;
			break;
		}
		case NHC_ITEM_TOKEN_LIST: {
			// Entries in the list's order: forwarding next hop, token,
			// member. A list longer than the room is passed on as too
			// long, for the request to refuse.
			if (tokens_taken)
				break;
			tokens_taken = true;
			const auto &l = it->u.nh_comp_token_list_idl.pairs;
			const nh_token_pair_rec *p = l.ptr.get();
			uint32_t count = p != nullptr ? l.count : 0;
			uint32_t kept = count < NHC_MAX_WALK ? count : NHC_MAX_WALK;
			for (uint32_t k = 0; k < kept; k++)
				out->tokens[k] = {p[k].member_idx.index, p[k].token.index, p[k].fwd_nh_index.index};
			x.data = out->tokens;
			x.aux = count;
			x.len = kept * (uint32_t)sizeof(struct comp_token_entry);
			break;
		}
		case NHC_ITEM_EVH_REWRITE: {
			if (rewrite_taken)
				break;
			rewrite_taken = true;
			const auto &r = it->u.nh_comp_evh_rewrite_idl;
			memcpy(out->rewrite, r.rewrite_mac1, 6);
			memcpy(out->rewrite + 6, r.rewrite_mac2, 6);
			le16enc(out->rewrite + 12, r.rewrite_word1);
			le16enc(out->rewrite + 14, r.rewrite_word2);
			le16enc(out->rewrite + 16, r.rewrite_word3);
			le16enc(out->rewrite + 18, r.rewrite_word4);
			x.data = out->rewrite;
			x.len = NHC_EVH_REWRITE_SIZE;
			break;
		}
		// The label records stay in the message; the request builds its
		// record from them.
		case NHC_ITEM_TAGP:
			x.data = &it->u.tagp;
			x.len = sizeof(it->u.tagp);
			break;
		case NHC_ITEM_MSG_TAGP:
			x.data = &it->u.msg_tagp;
			x.len = sizeof(it->u.msg_tagp);
			break;
		case NHC_ITEM_LABEL_SPACE:
			x.value = it->u.nh_comp_label_space_id_idl.label_space_id;
			break;
		case NHC_ITEM_VXLAN: {
			if (vxlan_taken)
				break;
			vxlan_taken = true;
			const auto &v = it->u.nh_comp_vxlan_idl;
			le32enc(out->vxlan, v.table_idx);
			le32enc(out->vxlan + NHC_VXLAN_SIP, v.sip);
			le32enc(out->vxlan + NHC_VXLAN_DIP, v.dip);
			le32enc(out->vxlan + NHC_VXLAN_WORD3, v.vx_param1);
			le32enc(out->vxlan + NHC_VXLAN_RVTEP, v.vx_param2);
			le16enc(out->vxlan + NHC_VXLAN_HALF, v.vx_param3);
			x.data = out->vxlan;
			x.len = NHC_VXLAN_SIZE;
			break;
		}
		case NHC_ITEM_VXLAN_LBNH: {
			if (lb_taken)
				break;
			lb_taken = true;
			const auto &v = it->u.nh_comp_vxlan_lbnh_idl;
			const uint8_t *bytes = v.lb_data.ptr.get();
			out->vxlan_lb = {v.lb_word1, v.lb_word2, bytes, bytes != nullptr ? v.lb_data.len : 0, v.lb_index.index};
			x.data = &out->vxlan_lb;
			x.len = sizeof(out->vxlan_lb);
			break;
		}
		default:
			break;
		}
		out->items[n++] = x;
	}
	out->msg.nitems = (uint8_t)n;
}

} // namespace

int rts_nh_composite_mproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<rnhc_msg_rec *>(member);
	int rx_op = m->hdr.op;
	int op = rx_op == RTM_ADDGET ? RNH_OP_ADD : rx_op == RTM_CHANGEGET ? RNH_OP_CHANGE : rx_op;
	if (op < RNH_OP_ADD || op > RNH_OP_GETNEXT)
		return EOPNOTSUPP;
	if ((op == RNH_OP_CHANGE || op == RNH_OP_DELETE || op == RNH_OP_GET) && m->nh_index.index == 0)
		return EINVAL;
	// A composite message changes or deletes composites only: the next
	// hop at the index must be one.
	if (op == RNH_OP_CHANGE || op == RNH_OP_DELETE) {
		auto *at = static_cast<struct rnh_t *>(nhid_lookup_idx(m->nh_index.index));
		if (at != nullptr && at->rnh_type != RNH_COMPOSITE)
			return EINVAL;
	}

	auto *ctx = static_cast<struct rts_rnh_req_ctx *>(
	    malloc(sizeof(struct rts_rnh_req_ctx), M_TEMP, M_WAITOK | M_ZERO));
	auto *items = static_cast<nhc_items *>(malloc(sizeof(nhc_items), M_TEMP, M_WAITOK));
	if (op == RNH_OP_ADD || op == RNH_OP_CHANGE)
		take_items(&m->hdr, m->lr_id, items);
	else {
		memset(items, 0, sizeof(*items));
		items->msg.lr_id = m->lr_id;
		items->msg.items = items->items;
	}

	routecb_t *saved = rts_rnh_req_enter(rtcb, ctx, (uint8_t)op);

	int error = 0;
	struct rnh_t *nh = nullptr;
	struct rnh_req_t req;
	memset(&req, 0, sizeof(req));
	if ((error = rts_rnh_req_want_ack(rtcb, m->hdr.flags, RNH_COMPOSITE)) != 0)
		goto out;
	req.rnh_req_op = op;
	req.rnh_req_index = m->nh_index.index;
	req.rnh_req_af = m->af;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_subtype = m->comp_subtype;
	req.rnh_req_flags = m->nh_flags;
	req.rnh_req_uflags = m->uflags;
	req.rnh_req_kflags = m->kflags;
	req.rnh_req_rtb_index = m->table_id;
	req.rnh_req_adder = rts_ifstate_sender_rtsid() & 0xff;
	req.rnh_req_result = &nh;
	req.rnh_req_msg = &items->msg;
	req.rnh_req_allow_composites = 2;
	req.rnh_req_pfe = (m->kflags & 0x4000) ? 1 : 0;
	req.rnh_req_af_override = m->nh_af;
	req.rnh_req_hw_id = m->hw_id;
	// The unit a composite rests on travels as the unit item.
	for (uint32_t i = 0; i < items->msg.nitems; i++)
		if (items->items[i].id == RNH_TLV_IFL)
			req.rnh_req_ifl_index = (uint32_t)items->items[i].value;

	error = rnh_request(&req, &items->envelope);
	if (error == 0 && nh != nullptr &&
	    (rx_op == RTM_GET || rx_op == RTM_GETNEXT || rx_op == RTM_ADDGET || rx_op == RTM_CHANGEGET)) {
		if (nh->rnh_type != RNH_COMPOSITE) {
			error = EINVAL;
		} else if ((error = rts_nhc_mput(rx_op, m->hdr.seq, m->hdr.sender, nh, 0, replies)) != 0) {
			log(LOG_ERR, "%s : rts_nhc_mput failed err = %d\n", "rts_nh_composite_mproc", error);
		}
	}
out:
	rts_rnh_req_leave(rtcb, ctx, saved);
	free(items, M_TEMP);
	free(ctx, M_TEMP);
	return error;
}

namespace {

void rts_nhc_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_NHC, rts_nh_composite_mproc);
	rnh_comp_substruct_request = rts_nhc_substruct_request;
}

} // namespace

SYSINIT(rts_nhc_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_nhc_msg_init, nullptr);
