// The handler of next-hop messages (type 10): checks the request, records
// it in the sender's control block, hands a request record to the next-hop
// layer and puts the reply of reading operations. Also the next-hop layer's
// view of the routing socket (its rights and its current request).
#include "lib/libidl/rnh_info_fixup.h"
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhinfo.h"
#include "schema/rtmsg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/rt_oam.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Upper bound on the scalar and blob items taken from one header. The count later goes into the
// 8-bit nitems, which 32 fits easily.
constexpr uint32_t RNH_MAX_ITEMS = 32;

// Items of the header that the next-hop layer reads, in its own form.
struct req_items {
	// Everything here points into the decoded message or into this struct itself, so it must not
	// outlive the message and must not be moved or copied once filled.
	struct rnh_msg_item items[RNH_MAX_ITEMS];
	struct rnh_env_item env[4];
	struct rnh_msg msg;
	struct rnh_envelope envelope;
};

// Flattens the header's list of information records into the fixed arrays of *out. Data pointers
// are borrowed from the decoded message, with no bytes copied. Plain values go to x.value, byte
// blobs to x.data and x.len, and triple arrays go to the envelope instead of the item list.
void take_items(const rts_hdr_rec *hdr, uint8_t lr_id, req_items *out)
{
	// The caller allocates the block without M_ZERO, so this clears it. The internal pointers must
	// be set after it, or it would wipe them.
	memset(out, 0, sizeof(*out));
	out->msg.lr_id = lr_id;
	out->msg.items = out->items;
	out->envelope.items = out->env;
	uint32_t n = 0, e = 0;
	auto *list = hdr->info.ptr.get();
	// A null list with a nonzero count is treated as empty, and null entries are stepped over.
	for (uint32_t i = 0; list != nullptr && i < hdr->info.count; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it == nullptr)
			continue;
		if (it->sel == RTS_TLV_OBJ_ARRAY) {
			const auto &s = it->u.iftlv_type_id_idx_seq.entries;
			// Up to four arrays with content are kept. A fifth, or one without elements, is
			// dropped silently and the message still goes on.
			if (e < 4 && s.ptr) {
				// The triples have the layout of the additional-information
				// entries: {type, id, value}.
				static_assert(sizeof(iftlv_type_id_idx_idl_rec) == sizeof(struct rtcb_addi_entry));
				out->env[e++] = { RTS_TLV_OBJ_ARRAY, s.count,
				    reinterpret_cast<const struct rtcb_addi_entry *>(s.ptr.get()) };
			}
			continue;
		}
		// Items past the 32nd are ignored, but the loop continues so that a later triple array can
		// still reach the envelope.
		if (n == RNH_MAX_ITEMS)
			continue;
		struct rnh_msg_item x = {};
		x.id = it->sel;
		switch (it->sel) {
		case RNH_TLV_OPAQUE:
			x.data = it->u.opaque_data.data.ptr.get();
			x.len = it->u.opaque_data.data.len;
			break;
		case RNH_TLV_ADDERS:
			x.value = it->u.rnhtlv_adders.pattern;
			break;
		case RNH_TLV_GEN:
			x.value = it->u.rnhtlv_nh_generation.generation;
			break;
		case RNH_TLV_VID:
			x.value = it->u.rnhtlv_version_id.version_id;
			break;
		case RNH_TLV_AF:
			x.value = it->u.af_fixup.af;
			break;
		case RNH_TLV_IFL:
		case RNH_TLV_SEC_IFL:
			x.value = it->u.ifl_idx.index;
			break;
		case RNH_TLV_NH_FLAGS:
			x.value = it->u.rnhtlv_nh_flags.flags;
			break;
		case RNH_TLV_KEY_FLAGS:
			x.value = it->u.rnhtlv_key_flags.key_flags;
			break;
		case RNH_ITEM_OAM_SID:
			x.value = it->u.rnhtlv_oam_session_id.sid;
			break;
		case RNH_TLV_SEQ_NO:
			x.value = it->u.rnhtlv_nh_seq_no.seq_no;
			break;
		case RNH_TLV_PIP_INDEX:
			x.value = it->u.rnhtlv_pip_index.pip_index;
			break;
		case RNH_TLV_PIP_GEN:
			x.value = it->u.rnhtlv_pip_generation.pip_generation;
			break;
		case RNH_ITEM_TARGET_TABLE:
			x.value = it->u.rnhtlv_target_tbl_index.table_id;
			break;
		case RNH_ITEM_PFE_ID:
			x.value = it->u.rnhtlv_pfe_id.pfe_id;
			break;
		case RNH_ITEM_AGG_IFD:
			x.value = it->u.rnhtlv_ifd_index.ifd_index;
			break;
		case RNH_ITEM_BD_INDEX:
			x.value = it->u.rnhtlv_bd_index.bd_index;
			break;
		case NHC_ITEM_FUNC:
			// An indirect next hop's multicast composite: its function
			// and members.
			x.value = it->u.nh_comp_func.func;
			break;
		case NHC_ITEM_NH_LIST: {
			const auto &l = it->u.nh_comp_nh_list_idl.nh_ids;
			x.data = l.ptr.get();
			// aux is the number of ids and len their size in bytes: three ids give aux 3 and len
			// 12. A null array forces both to 0, whatever count says.
			x.aux = x.data != nullptr ? l.count : 0;
			x.len = x.aux * 4;
			break;
		}
		case RNH_TLV_CONT_CNH:
		case RNH_TLV_CONT_CIFL: {
			// A container's map: 32-bit values back to back, one per link.
			static_assert(sizeof(idx_rec) == sizeof(uint32_t));
			const idl_list<idx_rec> &l = it->sel == RNH_TLV_CONT_CNH ? it->u.rnhtlv_cont_cnh_indices.cnh_indexes
										  : it->u.rnhtlv_cont_cifl_indices.cifl_indexes;
			x.data = l.ptr.get();
			x.len = x.data != nullptr ? l.count * (uint32_t)sizeof(idx_rec) : 0;
			// The master sends a map only with its whole next hop: the
			// message replicates the next hop as well.
			if (it->sel == RNH_TLV_CONT_CNH)
				out->msg.flags |= RNH_MSGF_CONT | RNH_MSGF_REPL;
			break;
		}
		case RNH_ITEM_OAM_KEYID:
			// the key id, the master's session id and its generation
			x.data = it->u.rnhtlv_oam_key_id.key.ptr.get();
			x.len = x.data != nullptr ? it->u.rnhtlv_oam_key_id.key.len : 0;
			x.value = it->u.rnhtlv_oam_key_id.sid;
			x.aux = it->u.rnhtlv_oam_key_id.key_space;
			break;
		// An unlisted selector still becomes an item with its id and zero value, so the next-hop
		// layer can see that it was present.
		default:
			break;
		}
		out->items[n++] = x;
	}
	out->msg.nitems = (uint8_t)n;
	out->envelope.nitems = e;
	// The same items the envelope carries count for the item checks.
	if (e != 0 && n < RNH_MAX_ITEMS) {
		// One bare marker stands for all envelope arrays, however many there are. With 32 items
		// already taken there is no slot left and the marker is omitted.
		out->items[n] = { RTS_TLV_OBJ_ARRAY, 0, 0, 0, nullptr };
		out->msg.nitems = (uint8_t)(n + 1);
	}
}

// Both ends are included: in_ops(op, 3, 5) accepts 3, 4 and 5.
bool in_ops(int op, int lo, int hi) { return op >= lo && op <= hi; }

static_assert(sizeof(ifl_idx_rec) == sizeof(uint32_t));

// The private list of an interface-list next hop's add or change: every
// unit named once and present. The length may not claim more than was
// decoded.
int build_iflist(const rnh_msg_rec *m, uint16_t kind, struct iflist **list)
{
	// The length is in bytes and each unit takes four. A length of 12 means 3 units, so it passes
	// when the decoded list holds 3 or more and gives EINVAL when it holds 2.
	uint32_t n = m->nh_info_len / 4;
	const ifl_idx_rec *units = m->nh_info.u.rnh_info_iflist.ifl_indexes.ptr.get();
	if (units == nullptr || n > m->nh_info.u.rnh_info_iflist.ifl_indexes.count)
		return EINVAL;
	return iflt_find(nullptr, reinterpret_cast<const uint32_t *>(units), n, nullptr, kind, list, 0);
}

// Step 4: the information checks by selector; an interface-list next
// hop's add or change gets its list in *list. A result of -1 ends the
// request at once with 0.
int check_info(const rnh_msg_rec *m, int op, struct rnh_req_t *req, struct iflist **list)
{
	uint32_t sel = m->nh_info.sel;
	uint32_t len = m->nh_info_len;
	uint8_t type = m->nh_type;
	bool rep = rnh_is_replicated();
	switch (sel) {
	case IDL_NO_MEMBER:
	case 0:
		// Without an information member the length is not looked at. Selector 0, in contrast, must
		// come with length 0.
		return len == 0 || sel == IDL_NO_MEMBER ? 0 : EINVAL;
	case 1:
		// A multicast next hop, either behind an indirect one or sent directly on a replicated
		// system. Add and change need a nonempty list of whole 4-byte units and a list kind that
		// af and uflags allow.
		if ((type == RNH_INDR && m->fwd_nh_type == RNH_MULTIRT) || (type == RNH_MULTIRT && rep)) {
			if (op == RNH_OP_ADD || op == RNH_OP_CHANGE) {
				int kind = mnh_iflist_kind(m->af, m->uflags);
				if (len == 0 || len % 4 != 0 || kind < 0)
					return EINVAL;
				return build_iflist(m, (uint16_t)kind, list);
			}
			// Other operations on a multicast next hop ignore the list. The caller recognises this
			// case as info_dropped and leaves these three fields at zero.
			req->rnh_req_info = nullptr;
			req->rnh_req_info_sel = 0;
			req->rnh_req_info_len = 0;
			return 0;
		}
		// An interface-list next hop with this user flag takes operations 1 to 5. Those up to
		// RNH_OP_CHANGE get a private list built from the message, the later ones pass with *list
		// still null.
		if (type == RNH_IFLIST && (m->uflags & 0x200000)) {
			if (len == 0 || len % 4 != 0 || !in_ops(op, 1, 5))
				return EINVAL;
			return op <= RNH_OP_CHANGE ? build_iflist(m, IFLT_PRIVATE, list) : 0;
		}
		// What remains under selector 1 are next hops of other kinds. Get and get-next pass,
		// delete passes only on a replicated system, and everything else is refused as
		// unsupported.
		if (op == RNH_OP_DELETE && !rep)
			return EOPNOTSUPP;
		if (op == RNH_OP_ADD || op == RNH_OP_CHANGE || op > RNH_OP_GETNEXT)
			return EOPNOTSUPP;
		// With an empty list a get must name the next hop by index, and a delete is refused even
		// if it gives one.
		if (len == 0) {
			if (op == RNH_OP_GET && m->nh_index.index == 0)
				return EINVAL;
			if (op == RNH_OP_DELETE)
				return EINVAL;
		}
		return 0;
	case 3:
	case 4:
	case 10:
	case 11:
	case 13:
	case 15:
		// These selectors describe element arrays, so an empty one is an error for every operation
		// and type.
		if (len == 0)
			return EINVAL;
		// The sample elements are read as far as the length says: it may
		// not claim more than was decoded.
		if (sel == 11 && len > (uint64_t)m->nh_info.u.rnh_info_sample.members.count * 144)
			return EINVAL;
		// A sample next hop accepts operations 1, 3, 4 and 5, so operation 2 carrying elements is
		// refused.
		if (type == RNH_SAMPLE)
			return op == 1 || in_ops(op, 3, 5) ? 0 : EINVAL;
		if (type == RNH_INDR || type == 29)
			return in_ops(op, 1, 5) ? 0 : EINVAL;
		return 0;
	case 5:
		// The description is read as far as the length says.
		if (type != RNH_SERVICE || len == 0 || len > m->nh_info.u.rnh_info_generic.data.len)
			return EINVAL;
		// On a replicated system a change of a service next hop counts as done without touching
		// anything: -1 makes rts_rnhmproc return 0 before it creates a context or asks for an
		// acknowledgement.
		if (op == RNH_OP_CHANGE)
			return rep ? -1 : EINVAL;
		return 0;
	case 16:
		if (type == RNH_IFLIST && (m->uflags & 0x40000000)) {
			if (len == 0)
				return EINVAL;
			if (!in_ops(op, 1, 5))
				return EOPNOTSUPP;
			// These operations always fail here. List types 1 to 4 are known but unsupported and
			// give EOPNOTSUPP, any other type gives EINVAL.
			if (op <= RNH_OP_CHANGE) {
				uint32_t kind = m->nh_info.u.mcast_rpf_element_list.list_type;
				return kind >= 1 && kind <= 4 ? EOPNOTSUPP : EINVAL;   // no fast-reroute lists yet
			}
		}
		return 0;
	default:
		// An unknown selector is tolerated on reads only.
		return op == RNH_OP_GET || op == RNH_OP_GETNEXT ? 0 : EINVAL;
	}
}

// The kind-specific element array the next-hop layer reads.
void *info_elements(rnh_msg_rec *m)
{
	// The result is borrowed from the message and may be null. The selector decides which union
	// member is live, so a new selector whose data is not in rnh_info_generic needs its own case
	// here.
	switch (m->nh_info.sel) {
	case 1:
		return m->nh_info.u.rnh_info_iflist.ifl_indexes.ptr.get();
	case 3:
		return m->nh_info.u.rnh_info_unilist.members.ptr.get();
	case 4:
		return m->nh_info.u.rnh_info_idxd.members.ptr.get();
	case 11:
		return m->nh_info.u.rnh_info_sample.members.ptr.get();
	case 13:
		return m->nh_info.u.rnh_info_limd.members.ptr.get();
	case 15:
		return m->nh_info.u.rnh_info_le.members.ptr.get();
	case 10:
		return m->nh_info.u.nh_idx_list_info.get();
	case 16:
		return m->nh_info.u.mcast_rpf_element_list.elements.ptr.get();
	case IDL_NO_MEMBER:
		return nullptr;
	default:
		return m->nh_info.u.rnh_info_generic.data.ptr.get();
	}
}

} // namespace

// Marks the control block so that this request gets acknowledged. Returns 0 when no
// acknowledgement is wanted. It has to run after rts_rnh_req_enter, which resets rtcb_ack_req.
int rts_rnh_req_want_ack(routecb_t *rtcb, uint8_t hdr_flags, uint8_t obj_type)
{
	if (!(hdr_flags & RTS_FLAG_WANT_ACK))
		return 0;
	// The acknowledgement entry belongs to a process. Without one, or when the allocation check
	// fails, the request ends with ENOENT before the next-hop layer is called, and the marks stay
	// unset.
	struct proc *p = curthread->td_proc;
	if (p == nullptr || kuackmem_ackentry_alloc_check(p) != 0)
		return ENOENT;
	rtcb->rtcb_ack_req = 1;
	rtcb->rtcb_ack_msg_type = RTS_TYPE_RNH;
	rtcb->rtcb_ack_obj_type = obj_type;
	return 0;
}

// Makes rtcb the current socket of this request and hangs ctx on it. The return value is the
// previous current_rtcb, which must be given back to rts_rnh_req_leave so that nested use restores
// the outer socket.
routecb_t *rts_rnh_req_enter(routecb_t *rtcb, struct rts_rnh_req_ctx *ctx, uint8_t op)
{
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	rts_peer_set_clear(rtcb);
	// This back pointer lets rts_rnh_req_ctx_of confirm that a context belongs to the socket, and
	// lets rtcb_of get from the next-hop layer's handle to the socket.
	ctx->rtcb = rtcb;
	ctx->nh.rtcb_type = RTCB_TYPE_NH;
	ctx->nh.rtcb_op = op;
	rtcb->rtcb_type = RTCB_TYPE_NH;
	rtcb->rtcb_op = op;
	rtcb->rtcb_addi = ctx;
	rtcb->rtcb_ack_req = 0;
	return saved;
}

// Undoes rts_rnh_req_enter. It must run on every path after enter and before ctx is freed, since
// it still writes to ctx.
void rts_rnh_req_leave(routecb_t *rtcb, struct rts_rnh_req_ctx *ctx, routecb_t *saved)
{
	rts_request_clear_ack(rtcb);
	ctx->nh.rtcb_addi = nullptr;
	current_rtcb = saved;
}

// Returns the context of the next-hop request on this socket, or null. rtcb_addi is untyped, so
// the type is tested before the cast and the back pointer after it.
struct rts_rnh_req_ctx *rts_rnh_req_ctx_of(routecb_t *rtcb)
{
	if (rtcb == nullptr || rtcb->rtcb_type != RTCB_TYPE_NH || rtcb->rtcb_addi == nullptr)
		return nullptr;
	auto *ctx = static_cast<struct rts_rnh_req_ctx *>(rtcb->rtcb_addi);
	return ctx->rtcb == rtcb ? ctx : nullptr;
}

// The range includes both RNH_LI_FIRST and RNH_LI_LAST.
bool rts_rnh_is_li(const struct rnh_t *nh)
{
	return nh->rnh_type >= RNH_LI_FIRST && nh->rnh_type <= RNH_LI_LAST;
}

int rts_rnhmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	auto *m = static_cast<rnh_msg_rec *>(member);
	uint32_t count, quotient;
	// Runs before check_info because it takes the addresses of the information and its length, and
	// the later checks and the element pointers rely on both.
	if (!rnh_info_fixup(&m->nh_info, &m->nh_info_len, &count, &quotient)) {
		log(LOG_ERR, "%s: rnhm_info count mismatch: %d %d\n",
		    m->nh_info.sel == 4 ? "rnh_nhidxd_info_fixup" : "rnh_nhlist_info_fixup", (int)count,
		    (int)quotient);
		return EINVAL;
	}
	int rx_op = m->hdr.op;
	uint32_t seq = m->hdr.seq;
	// The add-and-get and change-and-get forms are handled as plain add and change. rx_op keeps
	// what was sent, which decides further down whether a reply is due.
	int op = rx_op == RTM_ADDGET ? RNH_OP_ADD : rx_op == RTM_CHANGEGET ? RNH_OP_CHANGE : rx_op;

	struct rnh_req_t req;
	memset(&req, 0, sizeof(req));
	struct iflist *list = nullptr;
	struct mnh_info minfo;
	// Nothing is allocated yet and no socket state is set, so a refusal can return directly. From
	// the allocations on, every exit has to go through out.
	int error = check_info(m, op, &req, &list);
	if (error == -1)
		return 0;
	if (error != 0)
		return error;
	// True when check_info let a multicast request pass but discarded its list. Without this test
	// the raw index array would be put back into the request below.
	bool info_dropped = m->nh_info.sel == 1 && list == nullptr && req.rnh_req_info == nullptr &&
	    ((m->nh_type == RNH_INDR && m->fwd_nh_type == RNH_MULTIRT) ||
		(m->nh_type == RNH_MULTIRT && rnh_is_replicated()));

	auto *ctx = static_cast<struct rts_rnh_req_ctx *>(malloc(sizeof(struct rts_rnh_req_ctx), M_TEMP,
	    M_WAITOK | M_ZERO));
	auto *items = static_cast<req_items *>(malloc(sizeof(req_items), M_TEMP, M_WAITOK));
	take_items(&m->hdr, m->lr_id, items);
	// The message's flag word is the next hop's kernel flags (0x200 a
	// replicated add or change, 0x2000 a container).
	items->msg.flags |= m->kflags;

	// The context records rx_op rather than op, so the received form of the operation stays
	// visible in rtcb_op.
	routecb_t *saved = rts_rnh_req_enter(rtcb, ctx, (uint8_t)rx_op);
	rtcb->rtcb_addi_valid = m->addi_flag;

	struct rnh_t *nh = nullptr;
	if ((error = rts_rnh_req_want_ack(rtcb, m->hdr.flags, m->nh_type)) != 0)
		goto out;

	req.rnh_req_op = op;
	req.rnh_req_index = m->nh_index.index;
	req.rnh_req_ifl_index = m->ifl_index.index;
	req.rnh_req_af = m->af;
	req.rnh_req_type = m->nh_type;
	req.rnh_req_subtype = m->comp_subtype;
	req.rnh_req_flags = m->nh_flags;
	req.rnh_req_uflags = m->uflags;
	req.rnh_req_kflags = m->kflags;
	if (m->gw_addrs.count != 0 && m->gw_addrs.ptr) {
		const uint8_t *gw = m->gw_addrs.ptr.get()[0].sa.get();
		// A first address whose leading byte is 0 counts as no gateway, and the field stays null.
		if (gw != nullptr && gw[0] != 0)
			req.rnh_req_gateway = gw;
	}
	// The size in 32-bit words, rounded up: 5 bytes give 2, 8 bytes also give 2, and no data gives
	// 0.
	req.rnh_req_sample_sel = (uint8_t)((m->sample_data.len + 3) / 4);
	if (req.rnh_req_sample_sel != 0 && m->sample_data.len != 0) {
		req.rnh_req_sample_arg = m->sample_data.ptr.get();
		req.rnh_req_sample_len = (uint16_t)m->sample_data.len;
	}
	req.rnh_req_rtb_index = m->table_id;
	if (!info_dropped) {
		req.rnh_req_info = m->nh_info_len != 0 ? info_elements(m) : nullptr;
		req.rnh_req_info_sel = m->nh_info.sel == IDL_NO_MEMBER ? 0 : (uint8_t)m->nh_info.sel;
		req.rnh_req_info_len = (uint16_t)m->nh_info_len;
	}
	// A multicast next hop takes its own reference on the list; an
	// interface-list next hop takes the list over. What is left of it is
	// dropped below.
	minfo = { list, m->uflags & MNH_INFO_L2 };
	// Must follow the general assignment above, which for selector 1 points at the raw indexes of
	// the message. Here the built list replaces them, in the form the next hop's type expects.
	if (list != nullptr && m->nh_type == RNH_IFLIST)
		req.rnh_req_info = &list;
	else if (list != nullptr)
		req.rnh_req_info = &minfo;
	req.rnh_req_fwd_type = m->fwd_nh_type;
	req.rnh_req_fwd_index = m->fwd_nh_index.index;
	req.rnh_req_aux = m->nh_aux;
	req.rnh_req_agg_index = m->agg_nh_index.index;
	req.rnh_req_agg_member = m->agg_child_ifl_index.index;
	req.rnh_req_sec_ifl = m->cont_ifl_index.index;
	// Just the low byte of the sender's id names the adder: 0x105 would be recorded as 5.
	req.rnh_req_adder = rts_ifstate_sender_rtsid() & 0xff;
	// The next-hop layer stores the next hop concerned here. If it stays null, no reply is built.
	req.rnh_req_result = &nh;
	req.rnh_req_msg = &items->msg;
	req.rnh_req_allow_composites = (m->kflags & 0x400) ? 1 : 0;
	req.rnh_req_pfe = (m->kflags & 0x4000) ? 1 : 0;
	req.rnh_req_hw_id = m->hw_id;
	req.rnh_req_raw_len = m->rewrite.len;
	req.rnh_req_raw = m->rewrite.len ? m->rewrite.ptr.get() : nullptr;
	req.rnh_req_tokens_len = m->nh_tokens.len;
	req.rnh_req_tokens = (m->nh_tokens.len + 3) / 4 ? m->nh_tokens.ptr.get() : nullptr;
	req.rnh_req_aux2 = m->le_aux;

	error = rnh_request(&req, &items->envelope);
	// EACCES with a next hop still produces a reply for reading operations, and then the result of
	// the put replaces the error. For an operation without a reply, EACCES is returned unchanged.
	if ((error == 0 || error == EACCES) && nh != nullptr) {
		// Add-and-get and change-and-get answer as RTM_GET, get and get-next as themselves.
		// Everything else gives 0, meaning no reply.
		int rop = rx_op == RTM_ADDGET || rx_op == RTM_CHANGEGET ? RTM_GET
		    : rx_op == RTM_GET || rx_op == RTM_GETNEXT	 ? rx_op
								 : 0;
		if (rop != 0) {
			// A lawful-intercept next hop shows its details only to a
			// privileged socket.
			bool detail = (rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) != 0;
			// Composite next hops have their own message type and therefore their own put routine,
			// which also takes the sender.
			if (nh->rnh_type == RNH_COMPOSITE)
				error = rts_nhc_mput(rop, seq, m->hdr.sender, nh, 0, replies);
			else
				error = rts_rnhmput_detail(rop, seq, nh, 0, replies, detail);
			if (error != 0)
				log(LOG_ERR, "%s : rts_rnhmput returned error code %d\n", "rts_rnhmputgeneric", error);
		}
	}
out:
	// Order matters: the context is detached from the thread's current socket before its memory is
	// freed, and items goes only after rnh_request has finished with it.
	iflt_release(list);
	rts_rnh_req_leave(rtcb, ctx, saved);
	free(items, M_TEMP);
	free(ctx, M_TEMP);
	return error;
}

namespace {

// The next-hop message being handled on this thread, or null.
const rnh_msg_rec *current_rnh_msg(void)
{
	// Both accessors below depend on this. It gives null outside a next-hop request, as for a
	// change the kernel makes by itself, and also when the decoded message is of another type.
	routecb_t *rtcb = current_rtcb;
	if (rts_rnh_req_ctx_of(rtcb) == nullptr || rtcb->rtcb_idl_msg == nullptr)
		return nullptr;
	auto *msg = static_cast<const rts_msg_rec *>(rtcb->rtcb_idl_msg);
	return msg->rts_msg_type == RTS_TYPE_RNH ? static_cast<const rnh_msg_rec *>(msg->member.get()) : nullptr;
}

} // namespace

// Returns 1 with *out pointing at the first interface-address item of the current message, or 0
// with *out untouched. The pointer is valid only while the message is being handled.
int rts_rnh_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr_rec **out)
{
	const rnh_msg_rec *m = current_rnh_msg();
	if (m == nullptr)
		return 0;
	auto *list = m->hdr.info.ptr.get();
	uint32_t n = m->hdr.info.count & 0xff;
	for (uint32_t i = 0; list != nullptr && i < n; i++) {
		const rts_msg_info_rec *it = list[i].get();
		if (it != nullptr && it->sel == RNH_TLV_IFADDR) {
			*out = &it->u.rt_tlv_ifaddr;
			return 1;
		}
	}
	return 0;
}

// Returns the length of the rewrite bytes and points *out into the message. On 0, *out is not
// written, so callers must test the result first.
uint32_t rts_rnh_get_rewrite_from_rtcb(const uint8_t **out)
{
	const rnh_msg_rec *m = current_rnh_msg();
	if (m == nullptr || m->rewrite.len == 0 || m->rewrite.ptr.get() == nullptr)
		return 0;
	*out = m->rewrite.ptr.get();
	return m->rewrite.len;
}

// ---------------------------------------------------------------------
// The next-hop layer's view of the routing socket.

namespace {

routecb_t *rtcb_of(struct rnh_rtcb *cb)
{
	// The cast works only while nh is the first member of rts_rnh_req_ctx, because rnh_current
	// hands out the address of that member.
	return cb != nullptr ? reinterpret_cast<struct rts_rnh_req_ctx *>(cb)->rtcb : nullptr;
}

// The handle is null when no next-hop request is active, and the operations below accept that.
struct rnh_rtcb *rnh_current(void)
{
	struct rts_rnh_req_ctx *ctx = rts_rnh_req_ctx_of(current_rtcb);
	return ctx != nullptr ? &ctx->nh : nullptr;
}

// Changes the kernel makes by itself have no socket and are the kernel's.
int rnh_op_ok(struct rnh_rtcb *cb, int scope, int op)
{
	routecb_t *r = rtcb_of(cb);
	return r == nullptr || rts_rtcb_op_ok(r, scope, op);
}

int rnh_sync_op_ok(struct rnh_rtcb *cb, int scope, int op, struct rnh_t *nh, int filter)
{
	routecb_t *r = rtcb_of(cb);
	return r == nullptr || rts_rtcb_sync_op_ok(r, scope, op, nh, filter);
}

int rnh_filter_sync(struct rnh_rtcb *cb, struct rnh_t *nh, int filter)
{
	routecb_t *r = rtcb_of(cb);
	// The filter passes when there is no socket or when no filter service has been installed.
	return r == nullptr || rts_services.filter_sync == nullptr || rts_services.filter_sync(r, nh, filter);
}

int rnh_read_mode(struct rnh_rtcb *cb)
{
	routecb_t *r = rtcb_of(cb);
	return r != nullptr ? rts_rtcb_read_mode(r) : 0;
}

// The third argument is part of the operation's signature and is not used.
int rnh_ifs_change(struct rnh_t *nh, uint32_t mask, int)
{
	return rts_rnh_ifstate_selective_change(nh, mask);
}

int ifaddr_bytes(const struct rt_tlv_ifaddr_rec *it, const uint8_t **addr, uint32_t *len)
{
	if (it == nullptr || it->addr.len == 0 || it->addr.ptr.get() == nullptr)
		return 0;
	*addr = it->addr.ptr.get();
	*len = it->addr.len;
	return 1;
}

int ifaddr_nh(const uint8_t **addr, uint32_t *len)
{
	const struct rt_tlv_ifaddr_rec *it = nullptr;
	return rts_rnh_get_ifaddr_tlv_from_rtcb(&it) ? ifaddr_bytes(it, addr, len) : 0;
}

int ifaddr_rt(const uint8_t **addr, uint32_t *len)
{
	const struct rt_tlv_ifaddr_rec *it = nullptr;
	// The result is not tested: if nothing was found, it is still null and ifaddr_bytes returns 0.
	rt_get_ifaddr_tlv_from_rtcb(&it);
	return ifaddr_bytes(it, addr, len);
}

// The entries are matched by position, so their order must follow struct rnh_rts_ops, and the null
// entry has to keep its place.
const struct rnh_rts_ops rts_rnh_ops = {
	rnh_current,
	rnh_op_ok,
	rnh_sync_op_ok,
	rnh_filter_sync,
	rnh_read_mode,
	rts_rnh_ifstate_attach,
	rnh_ifs_change,
	rts_rnh_ifstate_detach,
	rts_rnh_ifstate_add_with_mode,
	rts_rnh_ifstate_change_pending,
	nullptr,
	rts_nhreport,
	ifaddr_nh,
	ifaddr_rt,
	rts_rnh_get_rewrite_from_rtcb,
	[](const char *text) { rts_ifstate_log_producer(8, text, ""); },
};

// Every peer acknowledged a next hop: a multicast next hop learns that
// its standby (kind 0) or the switch of its indirect next hop (kind 1) is
// in place.
void rnh_mcast_ack(struct rts_ifstate *ifs)
{
	// rts_ifs_ptr addresses the rnh_ifstate field inside a next hop. Subtracting the field's
	// offset yields the next hop itself, so this may be called only for state embedded in an
	// rnh_t.
	auto *nh = reinterpret_cast<struct rnh_t *>(reinterpret_cast<char *>(ifs->rts_ifs_ptr.get()) -
	    offsetof(struct rnh_t, rnh_ifstate));
	if (nh->rnh_type == RNH_MULTIRT) {
		mnh_ifstate_nh_ack(nh, 0);
		return;
	}
	if (rnh_mc_comp_of(nh) != nullptr) {
		rnh_mc_comp_ifstate_nh_ack(nh, 0);
		return;
	}
	struct rnh_t *fwd = nh->rnh_type == RNH_INDR ? rnhindr_get_fwdnh(nh) : nullptr;
	// The multicast next hop must name this very indirect next hop as its own. Another indirect
	// next hop that merely forwards to it does not trigger the switch.
	if (fwd != nullptr && fwd->rnh_type == RNH_MULTIRT && mnh_get_indr_nh(fwd) == nh)
		mnh_ifstate_nh_ack(fwd, 1);
	else if (fwd != nullptr && rnh_mc_comp_get_indr_nh(fwd) == nh)
		rnh_mc_comp_ifstate_nh_ack(fwd, 1);
}

void rts_rnh_msg_init(void *)
{
	// From here on messages of this type reach rts_rnhmproc. The assignments below fill hooks
	// through which other layers call back without linking to this code directly.
	rts_msgproc_idl_register(RTS_TYPE_RNH, rts_rnhmproc);
	rnhindr_delay_unref = rnh_delay_unref;
	rts_nh_ack_hooks.mcast_ack = rnh_mcast_ack;
	rnh_mc_comp_mbb_ack_disable = &rts_ifs_mbb_ack_disable;
}

} // namespace

// Kept apart from the SYSINIT routine, so the caller chooses when the next-hop layer gets its view
// of the socket.
void rts_rnh_hooks_register(void)
{
	rnh_rts_ops_register(&rts_rnh_ops);
}

SYSINIT(rts_rnh_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rnh_msg_init, nullptr);
