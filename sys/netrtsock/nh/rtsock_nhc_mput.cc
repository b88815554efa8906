// The composite next-hop message (type 83): the fixed body of a composite
// and its composite items, for get replies, the composite topic and the
// next-hop ifstate stream. The routing-socket core encodes it per socket.
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"

namespace {

static_assert(sizeof(idx_rec) == 4, "index lists are arrays of 32-bit indexes");

// A list item of 32-bit values copied into the chain.
template <typename T> int put_ids(const struct rnh_comp_block *b, idl_list<T> *out, struct mbuf **chain)
{
	static_assert(sizeof(T) == 4);
	auto *p = static_cast<T *>(rts_idl_alloc(b->count != 0 ? b->count * 4 : 4, chain));
	if (p == nullptr || !out->ptr.set(p))
		return ENOBUFS;
	memcpy(p, b->elems, (size_t)b->count * 4);
	out->count = b->count;
	return 0;
}

rts_msg_info_rec *add(rts_hdr_rec *hdr, struct mbuf **chain, uint32_t type, int *error)
{
	rts_msg_info_rec *it = rts_rnh_info_add(hdr, chain, type);
	if (it == nullptr)
		*error = ENOBUFS;
	return it;
}

} // namespace

int rnh_comp_rtsock_add_tlvs(struct rnh_t *nh, rnhc_msg_rec *m, struct mbuf **chain)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EOPNOTSUPP;
	const struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	rts_hdr_rec *hdr = &m->hdr;
	int error = 0;
	rts_msg_info_rec *it;
	if (b->rnh_comp_func != nullptr && (it = add(hdr, chain, NHC_ITEM_FUNC, &error)) != nullptr)
		it->u.nh_comp_func.func = *b->rnh_comp_func;
	if (error == 0 && b->rnh_comp_nh_list != nullptr && (it = add(hdr, chain, NHC_ITEM_NH_LIST, &error)) != nullptr)
		error = put_ids(b->rnh_comp_nh_list, &it->u.nh_comp_nh_list_idl.nh_ids, chain);
	if (error == 0 && b->rnh_comp_derived_nh_list != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_DERIVED, &error)) != nullptr)
		error = put_ids(b->rnh_comp_derived_nh_list, &it->u.nh_comp_derived_nh_list_idl.nh_ids, chain);
	if (error == 0 && b->rnh_comp_derived_tokens != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_DERIVED_TOKENS, &error)) != nullptr)
		error = put_ids(b->rnh_comp_derived_tokens, &it->u.nh_comp_derived_tokens_idl.tokens, chain);
	if (error == 0 && b->rnh_comp_filter_idx != nullptr && (it = add(hdr, chain, NHC_ITEM_FILTER, &error)) != nullptr)
		it->u.nh_comp_filter_idx.filter_idx = *b->rnh_comp_filter_idx;
	if (error == 0 && b->rnh_comp_opaque_data != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_OPAQUE, &error)) != nullptr) {
		uint32_t n = b->rnh_comp_opaque_data->count;
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(n, chain));
		if (p == nullptr || !it->u.nh_comp_opaque_data_idl.data.ptr.set(p))
			error = ENOBUFS;
		else {
			memcpy(p, b->rnh_comp_opaque_data->elems, n);
			it->u.nh_comp_opaque_data_idl.data.len = n;
		}
	}
	// A tagged composite's label record and label space.
	if (error == 0 && rnh_has_valid_tag(nh) && (it = add(hdr, chain, NHC_ITEM_MSG_TAGP, &error)) != nullptr)
		error = rts_rnh_fill_tag(chain, &it->u.msg_tagp, nh);
	if (error == 0 && rnh_has_valid_tag(nh) && rnh_comp_tag_procs.label_space != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_LABEL_SPACE, &error)) != nullptr)
		it->u.nh_comp_label_space_id_idl.label_space_id = rnh_comp_tag_procs.label_space(nh);
	if (error == 0 && b->rnh_comp_auto_policer != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_POLICER, &error)) != nullptr) {
		uint32_t n = b->rnh_comp_auto_policer->count;
		auto *p = static_cast<msg_tag_nh_auto_policer_rec *>(
		    rts_idl_alloc((n ? n : 1) * (uint32_t)sizeof(msg_tag_nh_auto_policer_rec), chain));
		if (p == nullptr || !it->u.nh_comp_auto_policer_idl.policers.ptr.set(p))
			error = ENOBUFS;
		else {
			const uint8_t *e = static_cast<const uint8_t *>(b->rnh_comp_auto_policer->elems);
			for (uint32_t i = 0; i < n; i++, e += NHC_POLICER_SIZE) {
				p[i] = {};
				p[i].policer_bw = le32dec(e);
				p[i].policer_bw_hi = e[4];
				p[i].policer_action = e[5];
				p[i].policer_class = e[6];
			}
			it->u.nh_comp_auto_policer_idl.policers.count = n;
		}
	}
	if (error == 0 && b->rnh_comp_mc_lag_hkey != nullptr && (it = add(hdr, chain, NHC_ITEM_HKEY, &error)) != nullptr)
		it->u.nh_comp_mc_lag_hkey_idl.hkey = *b->rnh_comp_mc_lag_hkey;
	if (error == 0 && b->rnh_comp_evh_rewrite != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_EVH_REWRITE, &error)) != nullptr) {
		const uint8_t *r = b->rnh_comp_evh_rewrite;
		auto &e = it->u.nh_comp_evh_rewrite_idl;
		memcpy(e.rewrite_mac1, r, 6);
		memcpy(e.rewrite_mac2, r + 6, 6);
		e.rewrite_word1 = le16dec(r + 12);
		e.rewrite_word2 = le16dec(r + 14);
		e.rewrite_word3 = le16dec(r + 16);
		e.rewrite_word4 = le16dec(r + 18);
	}
	// The other record of a multicast pair, which the backup's standby
	// request must name.
	const struct rnh_mc_comp_part *mc = rnh_mc_comp_of(nh);
	if (error == 0 && mc != nullptr && mc->linked != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_LINKED, &error)) != nullptr)
		it->u.nh_comp_linked_nh_id_idl.linked_nh_id.index = mc->linked->rnh_index;
	if (error == 0 && rnh_is_composition_chain_nh(nh) && nh->rnh_ifl_index != null_ifl_idx &&
	    (it = add(hdr, chain, NHC_ITEM_IFL, &error)) != nullptr)
		it->u.ifl_idx.index = nh->rnh_ifl_index;
	// The token list, for the backup to program the master's tokens; the
	// container word is the platform's and travels as 0 in pair mode.
	const struct comp_token_list *tl = b->rnh_comp_token_list;
	if (error == 0 && rnh_comp_token_hooks.mode != 0 && tl != nullptr && tl->count > 0 &&
	    (it = add(hdr, chain, NHC_ITEM_TOKEN_LIST, &error)) != nullptr) {
		auto *p = static_cast<nh_token_pair_rec *>(rts_idl_alloc(tl->count * (uint32_t)sizeof(nh_token_pair_rec), chain));
		if (p == nullptr || !it->u.nh_comp_token_list_idl.pairs.ptr.set(p)) {
			error = ENOBUFS;
		} else {
			bool pair = (rnh_comp_token_hooks.mode & TOKMODE_PAIR) != 0;
			for (uint32_t i = 0; i < tl->count; i++) {
				const struct comp_token_entry &e = ctl_entries(tl)[i];
				p[i] = {};
				p[i].member_idx.index = e.fwdnh_idx;
				p[i].token.index = e.tok_idx;
				p[i].fwd_nh_index.index = pair ? 0 : e.cont_idx;
			}
			it->u.nh_comp_token_list_idl.list_hdr = tl->reserved;
			it->u.nh_comp_token_list_idl.pairs.count = tl->count;
		}
	}
	// The backup learns that the token update is still to come.
	if (error == 0 && rnh_comp_token_hooks.mode != 0 && rnh_comp_queued(&token_comp_queue, nh) &&
	    (it = add(hdr, chain, NHC_ITEM_TOK_PENDING, &error)) != nullptr)
		it->u.nh_comp_tok_pending_idl.pending = 1;
	if (error == 0 && wpf_derived_nh_alloc != nullptr && rnh_comp_queued(&derived_comp_queue, nh) &&
	    (it = add(hdr, chain, NHC_ITEM_DERIVED_PENDING, &error)) != nullptr)
		it->u.nh_comp_derived_pending_idl.pending = 1;
	if (error == 0 && b->rnh_comp_fmbb != nullptr && (it = add(hdr, chain, NHC_ITEM_PFE_LIST, &error)) != nullptr) {
		uint16_t n = fmbb_blk_size(b->rnh_comp_fmbb);
		auto *p = static_cast<uint8_t *>(rts_idl_alloc(n, chain));
		if (p == nullptr || !it->u.nh_comp_pfe_list_idl.blocks.ptr.set(p)) {
			error = ENOBUFS;
		} else {
			uint32_t copied = fmbb_blk_bcopy(b->rnh_comp_fmbb, p);
			if (copied != n)
				panic("%s(): fmbb_len=%d copied_len=%d\n", "rnh_comp_rtsock_add_tlvs", (int)n, (int)copied);
			it->u.nh_comp_pfe_list_idl.blocks.len = n;
		}
	}
	if (error == 0 && b->rnh_comp_protected_pfe != nullptr &&
	    (it = add(hdr, chain, NHC_ITEM_PROTECTED, &error)) != nullptr)
		error = put_ids(b->rnh_comp_protected_pfe, &it->u.nh_comp_protected_pfe_idl.pfes, chain);
	if (error == 0 && b->rnh_comp_vxlan != nullptr && (it = add(hdr, chain, NHC_ITEM_VXLAN, &error)) != nullptr) {
		const uint8_t *x = b->rnh_comp_vxlan;
		auto &v = it->u.nh_comp_vxlan_idl;
		v.table_idx = le32dec(x);
		v.sip = le32dec(x + NHC_VXLAN_SIP);
		v.dip = le32dec(x + NHC_VXLAN_DIP);
		v.vx_param1 = le32dec(x + NHC_VXLAN_WORD3);
		v.vx_param2 = le32dec(x + NHC_VXLAN_RVTEP);
		v.vx_param3 = le16dec(x + NHC_VXLAN_HALF);
	}
	const struct rnh_comp_vxlan_lb *lb = b->rnh_comp_vxlan_lbnh;
	if (error == 0 && lb != nullptr && (it = add(hdr, chain, NHC_ITEM_VXLAN_LBNH, &error)) != nullptr) {
		auto &v = it->u.nh_comp_vxlan_lbnh_idl;
		v.lb_word1 = lb->lb_word1;
		v.lb_word2 = lb->lb_word2;
		v.lb_index.index = lb->lb_index;
		if (lb->lb_len != 0) {
			auto *p = static_cast<uint8_t *>(rts_idl_alloc(lb->lb_len, chain));
			if (p == nullptr || !v.lb_data.ptr.set(p))
				error = ENOBUFS;
			else {
				memcpy(p, lb->lb_data, lb->lb_len);
				v.lb_data.len = lb->lb_len;
			}
		}
	}
	return error != 0 ? ENOMEM : 0;
}

int rnh_comp_prep_rtsock(int op, struct rnh_t *nh, rnhc_msg_rec *m, struct mbuf **chain)
{
	if (nh == nullptr)
		return ENOENT;
	m->hdr.version = RTS_NHC_VERSION;
	m->hdr.type = RTS_TYPE_NHC;
	m->hdr.op = (uint8_t)op;
	m->hdr.msglen = RTS_NHC_RECSIZE;
	m->hdr.flags = rts_rnh_hdr_flags(nh);
	m->nh_index.index = nh->rnh_index;
	m->refcnt = nh->rnh_refcnt;
	m->nh_flags = (uint16_t)(nh->rnh_flags | ((nh->rnh_kflags & RNHKF_OWNER_DELETED) ? 0x2 : 0));
	m->kflags = nh->rnh_kflags;
	m->nh_af = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
	m->af = nh->rnh_af;
	m->table_id = nh->rnh_rtb_index;
	m->uflags = nh->rnh_uflags;
	m->hw_id = nh->rnh_hw_id;
	m->comp_subtype = rnh_comp_get_nhsubtype(nh);
	struct proc *p = curthread->td_proc;
	if (p != nullptr && nh->rnh_ifstate != nullptr && proc_needs_ack(p)) {
		m->ack_index = ifstate_ack_index_get(static_cast<struct rts_ifstate *>(nh->rnh_ifstate));
		if (ku_acks_debug_enable) {
			log(LOG_DEBUG, "%s: returning ack index %x,  nh_index %d ifstate_ptr %p, process pid  %d\n",
			    "rnh_comp_prep_rtsock", m->ack_index, (int)nh->rnh_index, nh->rnh_ifstate, (int)p->p_pid);
			log(LOG_DEBUG, "%s: ku_ack_stats.ack_indices_sent is %d\n", "rnh_comp_prep_rtsock",
			    (int)ku_ack_stats.ind_sent);
		}
	}
	int error = rts_rnh_put_opaque_tlv(nh, &m->hdr, chain, nullptr);
	return error != 0 ? error : rnh_comp_rtsock_add_tlvs(nh, m, chain);
}

int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, struct rnh_t *nh, int repl, struct mbuf **list)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	struct mbuf *chain;
	auto *m = static_cast<rnhc_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_NHC, RTS_NHC_VERSION, sizeof(rnhc_msg_rec), (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	int error = rnh_comp_prep_rtsock(op, nh, m, &chain);
	if (error != 0) {
		m_freem(chain);
		return error == ENOMEM ? ENOBUFS : error;
	}
	m->hdr.seq = seq;
	m->hdr.sender = sender;
	m->hdr.recsize = RTS_NHC_RECSIZE;
	m->lr_id = nh->rnh_lr_id;
	if (repl && nh->rnh_pfe != 0)
		m->kflags |= 0x4000;
	rts_rnh_msg_push(list, chain);
	return 0;
}
