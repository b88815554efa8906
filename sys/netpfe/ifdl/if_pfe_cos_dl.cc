// Class-of-service objects to the forwarding engines and interface cards:
// the slots of their update vectors for the class-of-service ifstate
// types. Only a unit's policer and shaper make a message; every other kind
// goes through its builder, which sends nothing on this system.
#include "sys/netpfe/ifdl/if_pfe_cos_dl.h"

#include "sys/net/if/if.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const char *cos_ipc_get_subtype_string(uint16_t subtype)
{
	switch (subtype) {
	case COS_IPC_GET_CAPABILITIES: return "GET CAPABILITIES";
	case COS_IPC_CLEAR_CONFIG: return "CLEAR CONFIG";
	case COS_IPC_CLASS_TABLE: return "CLASS TABLE UPDATE";
	case COS_IPC_CLASS_TO_IFL: return "CLASS TO IFL";
	case COS_IPC_SCHED_POLICY: return "SCHED POLICY DEF";
	case COS_IPC_RED_DROP: return "RED DROP DEF";
	case COS_IPC_REWRITE_TABLE: return "REWRITE TABLE";
	case COS_IPC_REWRITE_ASSIGN: return "REWRITE TABLE ASSIGN";
	case COS_IPC_FIXED_CLASS: return "FIXED CLASSIFICATION";
	case COS_IPC_FABRIC_STATS: return "FABRIC STATS GET";
	case COS_IPC_GLOBAL: return "GLOBAL CONFIG";
	case COS_IPC_FRAGMAP_TABLE: return "FRAGMAP TABLE UPDATE";
	case COS_IPC_FRAGMAP_TO_IFL: return "FRAGMAP TO IFL";
	default: return "Undefined";
	}
}

int rtm_op_to_pfe_cos_action(int op)
{
	switch (op) {
	case 1: return COS_ACTION_ADD;
	case 2: return COS_ACTION_CHANGE;
	case 3: return COS_ACTION_DELETE;
	default: return -1;
	}
}

// Which peers a message concerns: a card by its FPC and PIC, an engine by
// its FPC.
uint16_t cos_dest_selector(const struct pfe_peer_t *peer, uint8_t fpc, uint8_t pic)
{
	return peer->pfe_class == PFE_PEER_CLASS_PIC ? (uint16_t)(fpc * 4 | pic) : fpc;
}

namespace {

int cos_msg_rate_to_ifl(uint16_t subtype, const char *who, uint32_t ifl_index, uint32_t ifd_index, uint16_t selector,
    int action, uint32_t bandwidth, uint32_t burst, struct pfe_peer_t *peer)
{
	if (action != COS_ACTION_DELETE) {
		struct ifd_t *ifd = ifd_get_by_index((uint16_t)ifd_index);
		if (ifd == nullptr) {
			log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", who, ifd_index);
			return 0;
		}
		if (if_pfe_msg_ifd_present(ifd) != 0)
			return 0;
	}
	uint8_t classes = (uint8_t)(1u << peer->pfe_class);
	if (!peer_need_send(peer, COS_IPC_TYPE, subtype, selector, 1, classes))
		return 0;
	auto *b = static_cast<struct cos_ifl_rate_msg *>(
	    peer_build_ipc(peer, COS_IPC_TYPE, subtype, sizeof(struct cos_ifl_rate_msg)));
	if (b == nullptr)
		return ENOMEM;
	peer_build_ipc_relayg_filter(peer, b, selector, classes, 2);
	memset(b, 0, sizeof(*b));
	be32enc(b->ifl_index, ifl_index);
	be32enc(b->ifd_index, ifd_index);
	be32enc(b->bandwidth, bandwidth);
	be32enc(b->burst, burst);
	be16enc(b->action, (uint16_t)action);
	return peer_send(peer, b);
}

// A binding's or rate's unit and device, for an add or change; false
// (logged, the record consumed) when either is gone.
bool unit_device(const char *who, uint32_t ifl_index, struct rts_cos_rate_del_ident *d)
{
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: ifl not found (idx 0x%x)\n", who, ifl_index);
		return false;
	}
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr || ifd_get_by_index(ifd->ifd_index) != ifd) {
		log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", who, ifd != nullptr ? (unsigned)ifd->ifd_index : 0u);
		return false;
	}
	d->ifl_index = ifl_index;
	d->ifd_index = ifd->ifd_index;
	d->fpc = ifd->ifd_media.ifm_fpc_slot;
	d->pic = ifd->ifd_media.ifm_pic_slot;
	return true;
}

template <typename Rec>
int cos_rate_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object,
    const Rec *r, uint16_t subtype, const char *who)
{
	int action = rtm_op_to_pfe_cos_action(op);
	if (action < 0) {
		log(LOG_ERR, "%s: invalid operation (%d)\n", who, op);
		return 1;
	}
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct rts_cos_rate_del_ident d;
	if (op == 3) {
		d = rts_cos_rate_ifstate_saved(ifs);
	} else {
		if (r == nullptr)
			return 1;   // gone since: its delete follows
		if (!unit_device(who, r->ifl_index, &d))
			return 1;
		d.bandwidth = r->bandwidth;
		d.burst = r->burst;
	}
	int error = cos_msg_rate_to_ifl(subtype, who, d.ifl_index, d.ifd_index, cos_dest_selector(peer, d.fpc, d.pic),
	    action, d.bandwidth, d.burst, peer);
	if (error == 0)
		return 1;
	log(LOG_ERR, "%s:(0x%p,0x%x,0x%p) return %d\n", who, static_cast<void *>(peer), (unsigned)op,
	    static_cast<const void *>(r), error);
	return 0;
}

int cos_shaper_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_rate_pfe_update(peer, op, ident, object,
	    rts_cos_shaper_ifstate_object(static_cast<struct rts_ifstate *>(object)), COS_IPC_SHAPER_TO_IFL,
	    "cos_shaper_pfe_update");
}

int cos_policer_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_rate_pfe_update(peer, op, ident, object,
	    rts_cos_policer_ifstate_object(static_cast<struct rts_ifstate *>(object)), COS_IPC_POLICER_TO_IFL,
	    "cos_policer_pfe_update");
}

// No scheduler policy is pushed: the engines are asked for a port's on demand.
int cos_policy_pfe_update(struct pfe_peer_t *, int, struct rts_ifstate_ident *, void *) { return 1; }

typedef int cos_relay_builder_t(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);

// Every other kind: the action, the object's fields (a binding's unit and
// device looked up for an add or change, taken from the record's snapshot
// for a delete), then its builder; pending again only when that fails.
int cos_relay_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object, const char *who,
    bool binding, cos_relay_builder_t *build)
{
	int action = rtm_op_to_pfe_cos_action(op);
	if (action < 0) {
		log(LOG_ERR, "%s: invalid operation (%d)\n", who, op);
		return 1;
	}
	struct rts_cos_ifstate_fields f = rts_cos_ifstate_fields(ident);
	struct cos_relay_obj o = { f.ifl_index, f.ifd_index, 0, f.id, f.type, f.proto, f.count };
	if (binding) {
		struct rts_cos_rate_del_ident d = { f.ifl_index, 0, 0, f.ifd_index, f.fpc, f.pic };
		if (op != 3 && !unit_device(who, f.ifl_index, &d))
			return 1;
		o.ifd_index = d.ifd_index;
		o.selector = cos_dest_selector(peer, d.fpc, d.pic);
	}
	int error = build(&o, action, peer);
	if (error == 0)
		return 1;
	log(LOG_ERR, "%s:(0x%p,0x%x,0x%p) return %d\n", who, static_cast<void *>(peer), (unsigned)op, object, error);
	return 0;
}

int cos_red_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_red_pfe_update", false, cos_msg_red_drop_def);
}
int cos_rewrt_table_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_rewrt_table_pfe_update", false, cos_msg_rewrite_table);
}
int cos_rewrt_iflmap_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_rewrt_iflmap_pfe_update", true,
	    cos_msg_rewrite_table_assign);
}
int cos_class_table_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_class_table_pfe_update", false,
	    cos_msg_class_table_update);
}
// A fixed classification is a binding of class type 5 with no table.
int cos_class_bound(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer)
{
	return o->type == COS_CLASS_FIXED ? cos_msg_fixed_class(o, action, peer) : cos_msg_class_to_ifl(o, action, peer);
}
int cos_class_iflmap_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_class_iflmap_pfe_update", true, cos_class_bound);
}
int cos_fragmap_table_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_fragmap_table_pfe_update", false,
	    cos_msg_fragmap_table_update);
}
int cos_fabric_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_fabric_pfe_update", false, cos_msg_fabric_table_update);
}
int cos_global_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_global_pfe_update", false, cos_msg_global_update);
}
int cos_fragmap_iflmap_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	return cos_relay_update(peer, op, ident, object, "cos_fragmap_iflmap_pfe_update", true, cos_msg_fragmap_to_ifl);
}

} // namespace

int cos_msg_shaper_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint16_t selector, int action, uint32_t bandwidth,
    uint32_t burst, struct pfe_peer_t *peer)
{
	return cos_msg_rate_to_ifl(COS_IPC_SHAPER_TO_IFL, "cos_msg_shaper_to_ifl", ifl_index, ifd_index, selector, action,
	    bandwidth, burst, peer);
}

int cos_msg_policer_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint16_t selector, int action, uint32_t bandwidth,
    uint32_t burst, struct pfe_peer_t *peer)
{
	return cos_msg_rate_to_ifl(COS_IPC_POLICER_TO_IFL, "cos_msg_policer_to_ifl", ifl_index, ifd_index, selector,
	    action, bandwidth, burst, peer);
}

// The kinds whose engine-side form this system does not send: each takes
// its fields and consumes them.
int cos_msg_fabric_table_update(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_red_drop_def(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_rewrite_table(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_rewrite_table_assign(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_class_table_update(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_class_to_ifl(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_fixed_class(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_sched_policy_def(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_global_update(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_fragmap_table_update(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }
int cos_msg_fragmap_to_ifl(const struct cos_relay_obj *, int, struct pfe_peer_t *) { return 0; }

int cos_msg_clear_config(struct pfe_peer_t *peer)
{
	if (!peer_need_send(peer, COS_IPC_TYPE, COS_IPC_CLEAR_CONFIG, 255, 0, 0))
		return 0;
	void *b = peer_build_ipc(peer, COS_IPC_TYPE, COS_IPC_CLEAR_CONFIG, COS_CLEAR_CONFIG_LEN);
	if (b == nullptr)
		return ENOMEM;
	memset(b, 0, COS_CLEAR_CONFIG_LEN);
	return peer_send(peer, b);
}

void cos_peer_update_register(peer_update_slot_t *vec)
{
	vec[IFS_TYPE_COS_POLICY] = cos_policy_pfe_update;
	vec[IFS_TYPE_COS_RED] = cos_red_pfe_update;
	vec[IFS_TYPE_COS_REWRT_TABLE] = cos_rewrt_table_pfe_update;
	vec[IFS_TYPE_COS_REWRT_IFLMAP] = cos_rewrt_iflmap_pfe_update;
	vec[IFS_TYPE_COS_CLASS_TABLE] = cos_class_table_pfe_update;
	vec[IFS_TYPE_COS_CLASS_IFLMAP] = cos_class_iflmap_pfe_update;
	vec[IFS_TYPE_COS_FRAGMAP_TABLE] = cos_fragmap_table_pfe_update;
	vec[IFS_TYPE_COS_FRAGMAP_IFLMAP] = cos_fragmap_iflmap_pfe_update;
	vec[IFS_TYPE_COS_GLOBAL] = cos_global_pfe_update;
	// Cards take a unit's rates too, by their FPC and PIC.
	vec[IFS_TYPE_COS_POLICER] = cos_policer_pfe_update;
	vec[IFS_TYPE_COS_SHAPER] = cos_shaper_pfe_update;
}

namespace {

// The fabric is the engines' alone.
void if_pfe_cos_dl_init(void *)
{
	cos_peer_update_register(pfe_peer_update_vector);
	pfe_peer_update_vector[IFS_TYPE_COS_FABRIC] = cos_fabric_pfe_update;
}

} // namespace

SYSINIT(if_pfe_cos_dl, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_cos_dl_init, nullptr);
