// Layer-2 objects to the backup routing engine: the routing-engine slots of
// ifstate types 41 (STP), 42 (VLAN), 44 (mesh group), 45 (analyzer), 46
// (bridge domain) and 47 (binding) send the routing-socket message a
// daemon reads about the object, so the backup makes it again with the
// master's index. Spanning-tree states, mesh groups, bridge domains and
// bindings also go to the engines in their binary form (major types 31, 9
// and 36); the engines' epoch clears and block acknowledgements come back
// here.
#include "sys/netpfe/rtdl/rt_pfe_l2.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/analyzer.h"
#include "schema/rtsmsg.h"
#include "sys/netrtsock/bridge/rtsock_analyzer.h"
#include "sys/netrtsock/bridge/rtsock_bd.h"
#include "sys/netrtsock/bridge/rtsock_ifbd.h"
#include "sys/netrtsock/bridge/rtsock_mesh_group.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct l2_re_kind {
	const char *name;
	const char *object;             // in the missing-object log
	uint16_t type;
	uint16_t subtype[3];            // add, change, delete
	bool private_skip;              // private records stay on this engine
	int (*build)(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);
	// Fills in what the backup is to change, from the peer's change bits.
	void (*changed)(struct mbuf *list, uint32_t bits);
};

// An analyzer change names its changed parts; the backup changes those.
void analyzer_changed(struct mbuf *list, uint32_t bits)
{
	auto *m = static_cast<analyzer_msg_rec *>(rts_idl_head(list)->msg.member.get());
	if (m != nullptr)
		m->anm_change_mask = bits;
}

constexpr l2_re_kind stp_kind = {"stp_re_update", "stp_forw_state", RE_MSG_TYPE_STP,
    {RE_MSG_STP, RE_MSG_STP, RE_MSG_STP}, false, rts_stp_ifstate_mput, nullptr};
constexpr l2_re_kind vlan_kind = {"vlan_re_update", "vlan info", RE_MSG_TYPE_RT,
    {RE_MSG_VLAN_ADD, RE_MSG_VLAN_CHANGE, RE_MSG_VLAN_DELETE}, true, rts_vlan_ifstate_mput, nullptr};
constexpr l2_re_kind mesh_group_kind = {"mesh_group_re_update", "mesh group", RE_MSG_TYPE_RT,
    {RE_MSG_MESH_GROUP, RE_MSG_MESH_GROUP, RE_MSG_MESH_GROUP}, false, rts_mesh_group_ifstate_mput, nullptr};
constexpr l2_re_kind analyzer_kind = {"analyzer_re_update", "alanyzer info", RE_MSG_TYPE_ANALYZER,
    {RE_MSG_ANALYZER_ADD, RE_MSG_ANALYZER_CHANGE, RE_MSG_ANALYZER_DELETE}, true, rts_analyzer_ifstate_mput,
    analyzer_changed};
constexpr l2_re_kind bd_kind = {"bd_re_update", "bridge domain", RE_MSG_TYPE_BD,
    {RE_MSG_BD, RE_MSG_BD, RE_MSG_BD}, true, rts_bd_ifstate_mput, nullptr};
constexpr l2_re_kind ifbd_kind = {"ifbd_re_update", "bridge domain", RE_MSG_TYPE_BD,
    {RE_MSG_IFBD, RE_MSG_IFBD, RE_MSG_IFBD}, false, rts_ifbd_ifstate_mput, nullptr};

uint32_t client_of(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

// Nothing goes out for the record: the backup's position moves past it.
int passed(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	if (peer_is_slave(peer))
		rts_advance_slave_state(peer, ifs);
	return 1;
}

// 1 when the record was dealt with (sent, or nothing to send), 0 when it
// could not be built or sent.
int l2_re_update(const l2_re_kind &k, struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ident == nullptr || ifs == nullptr) {
		log(LOG_ALERT, "peer = %p, ident = %p, iftate_ptr = %p\n", (void *)peer, (void *)ident, object);
		return 0;
	}
	if (k.private_skip && rts_ifstate_is_private(ident))
		return passed(peer, ifs);
	if (op < 1 || op > 3)
		return 0;
	struct mbuf *list = nullptr;
	int error = k.build(ifs, op, 1, &list);
	int sent;
	if (error == ENOENT) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) %s not found\n", k.name, (void *)ifs, (void *)ident, op,
		    k.object);
		sent = passed(peer, ifs);
	} else if (error != 0) {
		log(LOG_ERR, "%s Couldn't build message err = %d\n", k.name, error);
		rts_free_mbuf_pktlist(list);
		sent = 0;
	} else if (list == nullptr) {
		sent = passed(peer, ifs);
	} else {
		if (k.changed != nullptr && op == 2)
			k.changed(list, rts_ifstate_flags_get(peer->pfe_ifclient, ifs));
		sent = peer_send_idl_list(peer, list, k.type, k.subtype[op - 1]);
		if (!sent)
			log(LOG_ERR, "%s: peer_send_idl returned %d\n", k.name, sent);
	}
	rts_ifstate_log_consumer(client_of(peer), ident, "%s:op[%d], ret[%d]", k.name, op, sent);
	return sent;
}

} // namespace

int stp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(stp_kind, peer, op, ident, object);
}

int vlan_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(vlan_kind, peer, op, ident, object);
}

int mesh_group_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(mesh_group_kind, peer, op, ident, object);
}

int analyzer_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(analyzer_kind, peer, op, ident, object);
}

int bd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(bd_kind, peer, op, ident, object);
}

int ifbd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return l2_re_update(ifbd_kind, peer, op, ident, object);
}

// ---- spanning-tree states to the engines, and their answers

#define STP_DEBUG(...)                                                                                       \
	do {                                                                                                 \
		if (stp_kernel_debug)                                                                        \
			log(LOG_INFO, __VA_ARGS__);                                                          \
	} while (0)

int stp_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ifs == nullptr)
		return 0;
	const struct stp_forw_state *s = op == 3 ? nullptr : rts_stp_of(ifs);
	const uint16_t *deleted = op == 3 ? rts_stp_deleted_index(ifs) : nullptr;
	if ((op != 3 && s == nullptr) || (op == 3 && deleted == nullptr)) {
		log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) stp_forw_state not found\n", "stp_pfe_update",
		    (void *)ifs, (void *)ident, op);
		return 1;
	}
	// A peer that does not take the message is done with the record (were
	// it held, the peer's stream would stop here).
	if (!peer_need_send(peer, PFE_MSG_TYPE_STP, STP_MSG_FORW_STATE, 255, 0, 0))
		return 1;
	auto *b = static_cast<struct stp_msg_forw_state *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_STP, STP_MSG_FORW_STATE, sizeof(struct stp_msg_forw_state)));
	if (b == nullptr) {
		log(LOG_ERR, "%s Could'nt allocate ipc space!\n", "stp_pfe_update");
		return ENOMEM;
	}
	memset(b, 0, sizeof(*b));
	b->op = (uint8_t)op;
	if (s != nullptr) {
		be16enc(b->index, s->stp_index);
		b->state = s->state;
		b->epoch = s->epoch;
		b->hw_learning = s->hw_learn_disabled ? 0 : 1;
		b->seq = s->seq_no;
		be16enc(b->instance, s->instance);
	} else {
		be16enc(b->index, *deleted);
	}
	if (stp_kernel_debug)
		log(LOG_INFO, "%s(op %d): peer %d vksid %d relay (grp %d, mem %d) RE(%d) stp_index %d epoch %d\n",
		    "stp_pfe_update", op, (int)peer->pfe_index, (int)peer->pfe_vksid, peer_is_relayg(peer) ? 1 : 0,
		    peer_is_relayg_member(peer) ? 1 : 0, qzv_kernel_caps[QZV_CAP_ISREP0] ? 1 : 0, (int)be16dec(b->index),
		    s != nullptr ? (int)s->epoch : 0);
	int error = peer_send(peer, b);
	if (error != 0) {
		log(LOG_ERR, "%s: For peer %d sending %d returns %d\n", "stp_pfe_update", (int)peer->pfe_index,
		    (int)STP_MSG_FORW_STATE, error);
		return 0;
	}
	return 1;
}

namespace {

const char *stp_msg_name(uint16_t subtype)
{
	switch (subtype) {
	case STP_MSG_FORW_STATE: return "ForwardingState";
	case STP_MSG_EPOCH_CLEAR: return "EpochClear";
	case STP_MSG_SYNC_COMPLETE: return "SyncComplete";
	case STP_MSG_LAST_EPOCH_CLEAR: return "LastEpochClear";
	case STP_MSG_BLOCK_COMPLETE: return "BlockComplete";
	case STP_MSG_PFE_STATE: return "PfeState";
	default: return "(null)";
	}
}

} // namespace

int stp_pfe_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != PFE_MSG_TYPE_STP)
		return EOPNOTSUPP;
	const uint16_t st = h->subtype;
	const char *name = stp_msg_name(st);
	if (h->status != 0) {
		log(LOG_ALERT, "STP: IPC op %u (%s) failed, err %u (%s)\n", (unsigned)st, name, (unsigned)h->status,
		    pfe_ipc_get_error_string(h->status));
		return 0;
	}
	struct pfe_peer_t *peer = pfe_listener_index_to_peer(slot);
	if (peer == nullptr) {
		log(LOG_ERR, "STP: IPC op %u (%s) from peer %d. Unexpected index\n", (unsigned)st, name, slot);
		return 0;
	}
	if (peer_is_relayg(peer)) {
		log(LOG_ERR, "STP: IPC op %u (%s) from peer %d. Unexpected relayg\n", (unsigned)st, name, slot);
		return 0;
	}
	// A relay-group member acknowledges for itself, under its own number.
	const bool member = peer_is_relayg_member(peer);
	struct rts_ifstate_client *c = peer_ifs_client(member ? peer_relayg_from_member(peer) : peer);
	if (c == nullptr) {
		log(LOG_ERR, "STP: STP IPC op %u (%s) from peer %d. No ifs_client\n", (unsigned)st, name, slot);
		return 0;
	}
	const int mnum = member ? stp_rg_member_client_num(peer) : -1;
	if (member && mnum < 0) {
		log(LOG_ERR, "STP: IPC op %u (%s) from peer %d. Unexpected rg_member\n", (unsigned)st, name, slot);
		return 0;
	}
	const uint32_t client = member ? (uint32_t)mnum : c->rts_ifcl_num;
	const uint8_t *body = pfe_msg_body(msg);
	const uint32_t len = h->length;
	switch (st) {
	case STP_MSG_EPOCH_CLEAR:
	case STP_MSG_LAST_EPOCH_CLEAR: {
		if (len < sizeof(struct stp_msg_epoch))
			break;
		auto *e = reinterpret_cast<const struct stp_msg_epoch *>(body);
		const uint16_t index = be16dec(e->index);
		STP_DEBUG(st == STP_MSG_EPOCH_CLEAR
			      ? "STP: IPC op %u (%s) from peer %d stp_client_num %u. STP index %d from epoch %d to epoch %d\n"
			      : "STP: IPC op %u (%s) from peer %d stp_client_num %u STP index %d from epoch %d to epoch %d\n",
		    (unsigned)st, name, slot, client, (int)index, (int)e->from_epoch, (int)e->to_epoch);
		if (st == STP_MSG_EPOCH_CLEAR)
			stp_handle_epoch_clear(client, index, e->from_epoch, e->to_epoch);
		else
			stp_handle_latest_clear_epoch_msg(client, index, e->to_epoch);
		return 0;
	}
	case STP_MSG_BLOCK_COMPLETE: {
		if (len < sizeof(struct stp_msg_block_complete))
			break;
		auto *b = reinterpret_cast<const struct stp_msg_block_complete *>(body);
		STP_DEBUG("STP: IPC op %u (%s) from peer %d stp_client_num %u STP index %d Ack seq %d\n", (unsigned)st,
		    name, slot, client, (int)be16dec(b->index), (int)b->seq);
		stp_handle_block_complete_msg(client, be16dec(b->index), b->seq);
		return 0;
	}
	case STP_MSG_PFE_STATE: {
		const uint32_t count = len >= 2 ? be16dec(body) : 0;
		if (len < 2 || len != 8 * count + 2) {
			log(LOG_ERR, "STP: STP IPC op %u (%s) stp_client_num %u peer %d inst %d expect %d got %d\n",
			    (unsigned)st, name, client, slot, (int)count, (int)(8 * count + 2), (int)len);
			return 0;
		}
		STP_DEBUG("STP: STP IPC op %u (%s) %d instances\n", (unsigned)st, name, (int)count);
		auto *e = reinterpret_cast<const struct stp_msg_pfe_state_entry *>(body + 2);
		for (uint32_t i = 0; i < count; i++, e++) {
			const uint16_t index = be16dec(e->index), flags = be16dec(e->flags);
			STP_DEBUG("STP: IPC PFE STATE from peer %d. stp_client_num %u STP index %d flags 0x%x from epoch %d "
				  "to epoch %d seq %d\n",
			    slot, client, (int)index, (unsigned)flags, (int)e->from_epoch, (int)e->to_epoch, (int)e->seq);
			if (flags & STP_PFE_STATE_EPOCH_CLEAR)
				stp_handle_epoch_clear(client, index, e->from_epoch, e->to_epoch);
			if (flags & STP_PFE_STATE_LAST_EPOCH_CLEAR)
				stp_handle_latest_clear_epoch_msg(client, index, e->to_epoch);
			if (flags & STP_PFE_STATE_BLOCK_COMPLETE)
				stp_handle_block_complete_msg(client, index, e->seq);
		}
		return 0;
	}
	default:
		log(LOG_ERR, "stp_pfe_msg_handler: Unexpected message %d\n", (int)st);
		return 0;
	}
	log(LOG_ERR, "STP: STP IPC op %u (%s) stp_client_num %u peer %d: %u bytes too short\n", (unsigned)st, name, client,
	    slot, len);
	return 0;
}


// ---- mesh groups, bridge domains and bindings to the engines

int mesh_group_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ifs == nullptr)
		return 0;
	static constexpr uint16_t subtype[] = {0, MG_MSG_ADD, MG_MSG_CHANGE, MG_MSG_DELETE};
	if (op < 1 || op > 3) {
		log(LOG_ERR, "%s: op %d not supported\n", "mesh_group_pfe_update", op);
		return 0;
	}
	const struct mesh_group *mg = nullptr;
	uint8_t af = 0;
	uint16_t rtb_id = 0, index = 0;
	if (op != 3) {
		mg = rts_mesh_group_of(ifs);
		if (mg == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "mg", "sys/netpfe/rt_pfe_l2", __LINE__);
	} else if (!rts_mesh_group_deleted(ifs, &af, &rtb_id, &index)) {
		return 0;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, subtype[op], 255, 0, 0))
		return 0;
	void *body;
	if (op == 1) {
		auto *b = static_cast<struct mesh_group_msg_add *>(
		    peer_build_ipc(peer, PFE_MSG_TYPE_RT, MG_MSG_ADD, sizeof(struct mesh_group_msg_add)));
		if (b == nullptr)
			return 0;
		memset(b, 0, sizeof(*b));
		be16enc(b->rtb_id, mg->mg_rtb_id);
		be16enc(b->index, mg->mg_index);
		be16enc(b->rtb_type, mg->mg_rtb_byte);
		// The name is cut so that the family code after it stays whole.
		uint32_t n = mg->mg_name_len < MG_MSG_NAMELEN ? mg->mg_name_len : MG_MSG_NAMELEN;
		be16enc(b->name_len, (uint16_t)n);
		memcpy(b->name, mg->mg_name, strnlen(mg->mg_name, n));
		b->family = rt_pfe_af_to_proto(mg->mg_af);
		body = b;
	} else if (op == 2) {
		auto *b = static_cast<struct mesh_group_msg_change *>(
		    peer_build_ipc(peer, PFE_MSG_TYPE_RT, MG_MSG_CHANGE, sizeof(struct mesh_group_msg_change)));
		if (b == nullptr)
			return 0;
		memset(b, 0, sizeof(*b));
		b->family = rt_pfe_af_to_proto(mg->mg_af);
		be16enc(b->rtb_id, mg->mg_rtb_id);
		be16enc(b->index, mg->mg_index);
		be16enc(b->rtb_type, mg->mg_rtb_byte);
		body = b;
	} else {
		auto *b = static_cast<struct mesh_group_msg_delete *>(
		    peer_build_ipc(peer, PFE_MSG_TYPE_RT, MG_MSG_DELETE, sizeof(struct mesh_group_msg_delete)));
		if (b == nullptr)
			return 0;
		memset(b, 0, sizeof(*b));
		b->family = rt_pfe_af_to_proto(af);
		be16enc(b->rtb_id, rtb_id);
		be16enc(b->index, index);
		body = b;
	}
	return peer_send(peer, body) == 0 ? 1 : 0;
}

namespace {

void bd_fill(struct bd_msg_pfe *b, const struct bridge_domain *bd)
{
	be16enc(b->rtb_id, bd->bd_rtb_id);
	be16enc(b->vlan[0], bd->bd_vtag.bv_outer);
	be16enc(b->vlan[1], bd->bd_vtag.bv_inner);
	be16enc(b->vlan[2], bd->bd_vtag.bv_tpid);
	be16enc(b->vlan[3], bd->bd_vtag.bv_spare);
	be16enc(b->seq, bd->bd_seq);
	be16enc(b->state, bd->bd_state);
	be32enc(b->flags, bd->bd_cfg_flags);
	be32enc(b->max_l2addr, bd->bd_max_l2addr);
	be32enc(b->route_hold_time, bd->bd_route_hold_time);
	be32enc(b->pbn_isid, bd->bd_pbn_isid);
	be32enc(b->re_token, bd->bd_re_token);
	be32enc(b->vlan_token, bd->bd_vlan_token);
	be32enc(b->vxlan_token, bd->bd_vxlan_token);
	be32enc(b->ifbd_vxlan_token, bd->bd_ifbd_vxlan_token);
	be32enc(b->mc_token, bd->bd_mc_token);
	for (int i = 0; i < BD_FILTERS; i++)
		be32enc(b->filter_index[i], bd->bd_filter_index[i]);
	strlcpy(b->name, bd->bd_name, sizeof(b->name));
	be32enc(b->vxlan_vni, bd->bd_vxlan_vni);
	be32enc(b->vxlan_underlay_rtb_id, bd->bd_vxlan_underlay_rtb_id);
	b->vxlan_vlan_insertion = bd->bd_vxlan_vlan_insertion;
	b->vxlan_option = bd->bd_vxlan_option;
	be32enc(b->vxlan_param, bd->bd_vxlan_param);
	// Never more than the field holds, whatever the record's length says.
	const uint32_t l1 = bd->bd_vxlan_addr1_len < 16 ? bd->bd_vxlan_addr1_len : 16;
	const uint32_t l2 = bd->bd_vxlan_addr2_len < 16 ? bd->bd_vxlan_addr2_len : 16;
	memcpy(b->vxlan_addr1, bd->bd_vxlan_addr1, l1);
	memcpy(b->vxlan_addr2, bd->bd_vxlan_addr2, l2);
	be32enc(b->vxlan_addr1_len, l1);
	be32enc(b->vxlan_addr2_len, l2);
	be16enc(b->pvlan_primary_bd_id, bd->bd_pvlan_primary_bd_id);
	be16enc(b->pvlan_group_id, bd->bd_pvlan_group_id);
	be16enc(b->vxlan_udp_port, bd->bd_vxlan_udp_port);
}

// Set and clear masks of a binding's attributes.
struct ifbd_masks {
	uint32_t set = 0, clear = 0;
	bool mark(uint8_t present, uint8_t bit, uint32_t attr)
	{
		const bool on = (present & bit) != 0;
		(on ? set : clear) |= attr;
		return on;
	}
};

void ifbd_fill(struct ifbd_msg_pfe *m, const ifbd_t *b)
{
	const uint8_t p = b->ifbd_opt_present;
	const struct vpls_iff_aux *a = b->ifbd_aux;
	ifbd_masks k;
	be32enc(m->all, 0xffffffffu);
	if (k.mark(p, 0x1, IFBD_ATTR_SEQ))
		be16enc(m->seq, b->ifbd_seq_no);
	switch (b->ifbd_key.kind) {
	case IFBD_KIND_IF:
		be32enc(m->flags, b->ifbd_opt_flags);
		be32enc(m->max_learn, k.mark(p, 0x2, IFBD_ATTR_MAX_LEARN) ? b->ifbd_max_learn
			: a != nullptr					  ? a->viff_max_learn
									  : 0);
		be16enc(m->stp_index, k.mark(p, 0x4, IFBD_ATTR_STP) ? b->ifbd_stp_index
			: a != nullptr				    ? a->viff_stp_index
								    : 0);
		if (k.mark(p, 0x8, IFBD_ATTR_PARAM_A))
			be32enc(m->param_a, b->ifbd_param_a);
		if (k.mark(p, 0x10, IFBD_ATTR_PARAM_B)) {
			memcpy(m->param_b, b->ifbd_param_b, 8);
			uint16_t w;
			memcpy(&w, b->ifbd_param_b + 4, 2);
			be16enc(m->param_b + 4, w);
		}
		if (k.mark(p, 0x20, IFBD_ATTR_VALUE32))
			be32enc(m->value32, b->ifbd_param_c);
		k.mark(p, 0x80, IFBD_ATTR_FLAG7);
		break;
	case IFBD_KIND_ISID:
		be32enc(m->flags, b->ifbd_opt_flags16);
		if (k.mark(p, 0x2, IFBD_ATTR_VALUE32))
			be32enc(m->value32, b->ifbd_mmrp_token);
		be16enc(m->pbn_bd_index, k.mark(p, 0x4, IFBD_ATTR_PBN_BD) ? b->ifbd_pbn_bd_index : 0x8000);
		if (k.mark(p, 0x8, IFBD_ATTR_BDA))
			memcpy(m->bda, b->ifbd_bda, 6);
		break;
	default:
		be32enc(m->flags, b->ifbd_opt_flags16);
		if (k.mark(p, 0x2, IFBD_ATTR_MAX_LEARN))
			be32enc(m->max_learn, b->ifbd_max_learn);
		break;
	}
	be32enc(m->set_mask, k.set);
	be32enc(m->clear_mask, k.clear);
	be32enc(m->hw_token, b->ifbd_hw_token);
}

void ifbd_key_fill(struct ifbd_msg_pfe *m, const struct ifbd_key &key)
{
	uint32_t index;
	memcpy(&index, key.index, 4);
	memcpy(m->key_word0, key.word0, 4);
	be32enc(m->key_index, index);
	memcpy(m->key_isid, key.isid, 4);
	memcpy(m->key_bd_index, key.bd_index, 2);
	m->key_kind = key.kind;
}

// One engine slot for bridge domains and bindings; fill writes the body
// (null object for a delete) and returns false when there is nothing to
// send.
struct bd_pfe_kind {
	const char *name;
	uint16_t subtype;
	uint32_t size;
	const char *object;
	const int *debug;                   // the type's log switch
	bool always_log_errors;             // bridge domains log without it
};

const bd_pfe_kind bd_pfe = {"bd_pfe_update", BD_MSG_BD, sizeof(struct bd_msg_pfe), "bridge domain", &bd_kern_log, true};
const bd_pfe_kind ifbd_pfe = {"ifbd_pfe_update", BD_MSG_IFBD, sizeof(struct ifbd_msg_pfe), "ifbd",
	&ifbd_kernel_loglevel_debug, false};

template <typename Fill>
int bd_pfe_send(const bd_pfe_kind &k, struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident,
    struct rts_ifstate *ifs, bool found, Fill fill)
{
	if (*k.debug)
		log(k.always_log_errors ? LOG_INFO : LOG_DEBUG,
		    k.always_log_errors ? "%s Entered for peer %d\n" : "%s: Entered for peer %d\n", k.name,
		    (int)peer->pfe_index);
	if (!found) {
		if (k.always_log_errors || *k.debug)
			log(LOG_ERR, "%s (&ifsp 0x%p, ident 0x%p, op %d) %s object not found\n", k.name, (void *)ifs,
			    (void *)ident, op, k.object);
		return 1;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_BD, k.subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_MSG_TYPE_BD, k.subtype, k.size));
	if (b == nullptr) {
		if (k.always_log_errors || *k.debug)
			log(LOG_ERR, "%s Could'nt allocate ipc space!\n", k.name);
		return ENOMEM;
	}
	memset(b, 0, k.size);
	fill(b);
	int error = peer_send(peer, b);
	if (error != 0) {
		if (k.always_log_errors || *k.debug)
			log(LOG_ERR, "%s: For peer %d sending %d returns %d\n", k.name, (int)peer->pfe_index,
			    (int)k.subtype, error);
		return 0;
	}
	return 1;
}

} // namespace

int bd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ifs == nullptr || op < 1 || op > 3)
		return 0;
	const struct bridge_domain *bd = op == 3 ? nullptr : rts_bd_of(ifs);
	uint16_t index = 0;
	const bool found = op == 3 ? rts_bd_deleted_index(ifs, &index) : bd != nullptr;
	return bd_pfe_send(bd_pfe, peer, op, ident, ifs, found, [&](uint8_t *p) {
		auto *b = reinterpret_cast<struct bd_msg_pfe *>(p);
		b->op = (uint8_t)op;
		if (bd == nullptr) {
			be16enc(b->index, index);
			return;
		}
		be16enc(b->index, bd->bd_index);
		bd_fill(b, bd);
	});
}

int ifbd_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || ifs == nullptr || op < 1 || op > 3)
		return 0;
	const ifbd_t *b = op == 3 ? nullptr : rts_ifbd_of(ifs);
	struct ifbd_key key = {};
	uint32_t generation = 0;
	uint16_t vlan_id = 0;
	const bool found = op == 3 ? rts_ifbd_deleted(ifs, &key, &generation, &vlan_id) : b != nullptr;
	return bd_pfe_send(ifbd_pfe, peer, op, ident, ifs, found, [&](uint8_t *p) {
		auto *m = reinterpret_cast<struct ifbd_msg_pfe *>(p);
		m->op = (uint8_t)op;
		if (b == nullptr) {
			be16enc(m->vlan_id, vlan_id);
			be32enc(m->generation, generation);
			ifbd_key_fill(m, key);
			return;
		}
		be16enc(m->vlan_id, b->ifbd_vlan_id);
		be32enc(m->generation, b->ifbd_gen);
		ifbd_key_fill(m, b->ifbd_key);
		ifbd_fill(m, b);
	});
}

int bd_pfe_msg_handler(const uint8_t *, int) { return 0; }

int ifbd_pfe_msg_handler(const uint8_t *, int) { return 0; }

int rt_msg_send_l2addr_nhmsg(struct pfe_peer_t *peer, struct vpls_l2addr_entry **entries, int count, int *sent)
{
	if (peer == nullptr)
		return EINVAL;
	uint32_t max = pfe_ipc_max_size(), len = sizeof(struct vpls_l2addr_msg);
	int n = 0;
	for (; n < count && entries[n] != nullptr; n++) {
		uint32_t sz = vle_size(entries[n]->vle_addr_len);
		if (len + sz >= max)
			break;
		len += sz;
	}
	if (sent != nullptr)
		*sent = n;
	if (!peer_need_send(peer, PFE_MSG_TYPE_NHDB, NH_MSG_L2ADDR, 255, 0, 0))
		return 0;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, PFE_MSG_TYPE_NHDB, NH_MSG_L2ADDR, len));
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, len);
	auto *h = reinterpret_cast<struct vpls_l2addr_msg *>(b);
	be16enc(&h->vlm_count, (uint16_t)n);
	uint8_t *at = b + sizeof(*h);
	for (int i = 0; i < n; i++) {
		const struct vpls_l2addr_entry *e = entries[i];
		auto *w = reinterpret_cast<struct vpls_l2addr_entry *>(at);
		be32enc(&w->vle_ifl_index, e->vle_ifl_index);
		be16enc(&w->vle_addr_len, e->vle_addr_len);
		w->vle_op = e->vle_op;
		memcpy(w->vle_addr, e->vle_addr, e->vle_addr_len);
		at += vle_size(e->vle_addr_len);
	}
	return peer_send(peer, b);
}

struct pfe_peer_t **vpls_pfe_fill_peer_array(struct ifl_t *ifl, struct pfe_peer_t **engines, int *count, int size)
{
	if (ifl == nullptr || engines == nullptr || count == nullptr)
		return nullptr;
	*count = 0;
	auto *rec = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	struct pfestat_mask set = pfestat_mask_for_peers();
	struct peer_send_ctx ctx = {nullptr, nullptr, 255, 0, 1, rec != nullptr ? rts_ifstate_vksid(rec) : (uint16_t)0};
	peer_get_send_mask(PFE_MSG_TYPE_NHDB, NH_MSG_L2ADDR, &ctx, &set);
	for (uint32_t i = 0; i < set.nbits && *count < size; i++) {
		if (!pfestat_mask_test(&set, i))
			continue;
		struct pfe_peer_t *p = pfe_listener_index_to_peer((int)i);
		// an engine that has not consumed the unit yet does not carry it
		if (p == nullptr || (rec != nullptr && p->pfe_ifclient != nullptr && rts_ifstate_ops(rec, p->pfe_ifclient) != 0))
			continue;
		engines[(*count)++] = p;
	}
	return engines;
}

int vpls_query_pfe_peers(struct pfe_peer_t **engines, int nengines, struct vpls_l2addr_entry **entries, int nentries)
{
	for (int i = 0; i < nengines; i++) {
		for (int done = 0; done < nentries;) {
			int sent = 0;
			if (int error = rt_msg_send_l2addr_nhmsg(engines[i], entries + done, nentries - done, &sent))
				return error;
			// nothing taken: this engine is done
			if (sent == 0)
				break;
			done += sent;
		}
	}
	return 0;
}

namespace {

void rt_pfe_l2_init(void *)
{
	// the ageing-query services of the platform; the others stay empty
	struct vpls_hw_vectors_t hv = vpls_hw_vectors;
	hv.vhw_send_query = vpls_query_pfe_peers;
	hv.vhw_fill_peer_array = vpls_pfe_fill_peer_array;
	vpls_hw_vectors_register(&hv);
	pfe_peer_update_vector[IFS_TYPE_STP] = stp_pfe_update;
	pfe_peer_msg_register(PFE_MSG_TYPE_STP, stp_pfe_msg_handler);
	pfe_peer_update_vector[IFS_TYPE_MESH_GROUP] = mesh_group_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_BD] = bd_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_IFBD] = ifbd_pfe_update;
	pfe_peer_msg_register(PFE_MSG_TYPE_BD, bd_pfe_msg_handler);
	re_peer_update_vector[IFS_TYPE_STP] = stp_re_update;
	re_peer_update_vector[IFS_TYPE_VLAN] = vlan_re_update;
	re_peer_update_vector[IFS_TYPE_MESH_GROUP] = mesh_group_re_update;
	re_peer_update_vector[IFS_TYPE_ANALYZER] = analyzer_re_update;
	re_peer_update_vector[IFS_TYPE_BD] = bd_re_update;
	re_peer_update_vector[IFS_TYPE_IFBD] = ifbd_re_update;
}

} // namespace

SYSINIT(rt_pfe_l2, SI_SUB_PSEUDO, SI_ORDER_ANY, rt_pfe_l2_init, nullptr);
