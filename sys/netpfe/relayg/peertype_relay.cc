// The two peer types the kernel registers itself: the forwarding-engine
// relay (31) and the interface-card relay (32), the group peers of relay
// groups (peer_relayg.cc).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t RELAYG_ORDINARY_SLOTS = 127;

struct relay_type {
	uint32_t type;
	const char *module;
	const char *name;
	uint32_t max_msg_size;
	uint8_t stats_flags, fw_kinds, ifs_hook_flags;
	uint16_t index_per_fpc;
	struct peertype_attr *attrib;
	bool (*split_send)(struct pfe_peer_t *, struct ifnet *, uint32_t);
	void (*close)(struct pfe_peer_t *);
	int (*resync)(const uint8_t *, struct pfe_peer_t *);
	struct peertype_ops *ops;     // made on the first init, kept for every peer of the type
};


// A member type's own pre-filter, run for the group under a filter on
// that type's members.
int offer_to_type(struct pfe_peer_t *peer, const struct peertype_ops *mops, uint32_t t, int op,
    struct rts_ifstate_ident *ident, uint32_t ifs_type, void *object, int prefilter)
{
	peer_relayg_filter_start(t, peer, nullptr, RELAYG_ANY_INDEX);
	peer_relayg_set_update_subtype(peer, t);
	uint32_t depth = peer_relayg_get_filter_depth(peer);
	int r = mops->ifs_hook(peer, op, ident, ifs_type, object, prefilter);
	peer_relayg_check_filter_end(peer, depth);
	peer_relayg_set_update_subtype(peer, 0);
	peer_relayg_filter_end(peer);
	return r;
}

} // namespace

// The interface-card relay stands for members of several types, each
// with its own rules for what it takes: the record is offered to each
// member type in turn.
int pic_relay_ifstate_msg_handler(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, uint32_t ifs_type,
    void *object, int prefilter)
{
	struct peer_relayg *g = peer->pfe_prg_relayg;
	if (g == nullptr)
		panic("peer_relayg != NULL");
	bool done[PFE_PEER_TYPE_MAX] = {};
	uint8_t want[RELAYG_MEMBER_BITS / 8] = {};
	bool any = false;
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
		if (g->prg_conn_info[k].prg_conn_socket == nullptr)
			continue;
		for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
			struct pfe_peer_t *m = g->prg_conn_info[k].prg_conn_members[i];
			if (m == nullptr)
				continue;
			uint32_t t = m->pfe_type;
			if (t <= PFE_PEER_TYPE_UNKNOWN || t >= PFE_PEER_TYPE_MAX)
				panic("(peer_type > PFE_PEER_TYPE_UNKNOWN) && (peer_type < PFE_PEER_TYPE_MAX)");
			if (done[t])
				continue;
			const struct peertype_ops *mops = m->pfe_ops;
			bool hook = mops != nullptr && mops->ifs_hook != nullptr;
			if (!prefilter) {
				if (!hook)
					continue;
				done[t] = true;
				int r = offer_to_type(peer, mops, t, op, ident, ifs_type, object, 0);
				if (r != 1)
					return r;
				continue;
			}
			if (hook && (mops->ifs_hook_flags & 1) != 0) {
				done[t] = true;
				int r = offer_to_type(peer, mops, t, op, ident, ifs_type, object, 1);
				if (r == 1)
					continue;
				if (r != 2)
					return r;
				done[t] = false;
			}
			uint32_t n = k * MAX_MEMBERS_PER_RELAYG_CONN + i;
			want[n >> 3] |= (uint8_t)(1u << (n & 7));
			any = true;
		}
	}
	if (!prefilter || !any)
		return 1;
	peer_relayg_filter_start(0, peer, want, RELAYG_ANY_INDEX);   // for the slot; delivery ends it
	return 2;
}

struct peertype_attr pfe_relay_peer_attrib, pic_relay_peer_attrib;

// Messages to a relay group may always be split over several sends.
bool pfe_relay_peer_split_send_ok(struct pfe_peer_t *, struct ifnet *, uint32_t) { return true; }
bool pic_relay_peer_split_send_ok(struct pfe_peer_t *, struct ifnet *, uint32_t) { return true; }
void pfe_relay_peer_close_cleanup(struct pfe_peer_t *) {}
void pic_relay_peer_close_cleanup(struct pfe_peer_t *) {}
int pfe_relay_peer_resync_handler(const uint8_t *m, struct pfe_peer_t *peer) { return peer_relayg_resync_handler(m, peer); }
int pic_relay_peer_resync_handler(const uint8_t *m, struct pfe_peer_t *peer) { return peer_relayg_resync_handler(m, peer); }

namespace {

struct relay_type relay_types[] = {
	{PFE_PEER_TYPE_PFE_RELAY, "peertype_pfe_relay", "PFE_RELAY", 16376, 3, 3, 0, 1, &pfe_relay_peer_attrib,
	    pfe_relay_peer_split_send_ok, pfe_relay_peer_close_cleanup, pfe_relay_peer_resync_handler, nullptr},
	{PFE_PEER_TYPE_PIC_RELAY, "peertype_pic_relay", "PIC_RELAY", 65271, 0, 3, 1, 4, &pic_relay_peer_attrib,
	    pic_relay_peer_split_send_ok, pic_relay_peer_close_cleanup, pic_relay_peer_resync_handler, nullptr},
};

int relay_peer_init(struct relay_type *rt, struct pfe_peer_t *peer, const char *hook)
{
	if (peer->pfe_ops != nullptr)
		return 0;
	if (rt->ops == nullptr) {
		auto *ops = static_cast<struct peertype_ops *>(malloc(sizeof(struct peertype_ops), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (ops == nullptr) {
			log(LOG_ERR, "%s: Couldn't allocate memory for peertype\n", hook);
			return ENOMEM;
		}
		ops->attributes = rt->attrib;
		ops->name = rt->name;
		ops->max_msg_size = rt->max_msg_size;
		ops->stats_flags = rt->stats_flags;
		ops->fw_kinds = rt->fw_kinds;
		ops->ifs_hook_flags = rt->ifs_hook_flags;
		ops->split_send = rt->split_send;
		ops->close = rt->close;
		ops->resync = rt->resync;
		if (rt->type == PFE_PEER_TYPE_PIC_RELAY)
			ops->ifs_hook = pic_relay_ifstate_msg_handler;
		rt->ops = ops;
	}
	peer->pfe_ops = rt->ops;
	return 0;
}

} // namespace

int pfe_relay_peer_init(struct pfe_peer_t *peer);
int pic_relay_peer_init(struct pfe_peer_t *peer);

namespace {

int relay_modevent(struct relay_type *rt, peertype_init_t init, int event)
{
	switch (event) {
	case 0: {
		bzero(rt->attrib, sizeof(*rt->attrib));
		int f = qzv_router_max_fpc_slots > 0 ? qzv_router_max_fpc_slots : 0;
		// A multichassis system adds the engines of a line-card chassis:
		// the platform's count, else the slots shared out over the chassis.
		if (qzv_kernel_caps[QZV_CAP_MC_CHASSIS] != 0) {
			if (sys_platform_max_pfe_per_lcc != nullptr)
				f += (int)(uint16_t)sys_platform_max_pfe_per_lcc();
			else if (qzv_router_max_lcc_slots > 0)
				f += (int)(uint16_t)(f / qzv_router_max_lcc_slots);
		}
		// A group's index is its listener slot: every ordinary slot must pass.
		int n = rt->index_per_fpc * f;
		rt->attrib->max_index = (uint16_t)(n > (int)RELAYG_ORDINARY_SLOTS ? n : (int)RELAYG_ORDINARY_SLOTS);
		rt->attrib->capabilities = 0x1a;
		peertype_register(rt->type, init, rt->attrib);
		return 0;
	}
	case 1:
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int pfe_relay_peer_init(struct pfe_peer_t *peer) { return relay_peer_init(&relay_types[0], peer, "pfe_relay_peer_init"); }
int pic_relay_peer_init(struct pfe_peer_t *peer) { return relay_peer_init(&relay_types[1], peer, "pic_relay_peer_init"); }

int peertype_pfe_relay_modevent(struct module *, int event, void *) { return relay_modevent(&relay_types[0], pfe_relay_peer_init, event); }
int peertype_pic_relay_modevent(struct module *, int event, void *) { return relay_modevent(&relay_types[1], pic_relay_peer_init, event); }

namespace {

moduledata_t peertype_pfe_relay_mod = {"peertype_pfe_relay", peertype_pfe_relay_modevent, nullptr};
moduledata_t peertype_pic_relay_mod = {"peertype_pic_relay", peertype_pic_relay_modevent, nullptr};

} // namespace

DECLARE_MODULE(peertype_pfe_relay, peertype_pfe_relay_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
DECLARE_MODULE(peertype_pic_relay, peertype_pic_relay_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
