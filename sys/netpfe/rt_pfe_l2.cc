// Layer-2 objects to the backup routing engine: the routing-engine slots of
// ifstate types 41 (STP), 42 (VLAN), 44 (mesh group), 45 (analyzer), 46
// (bridge domain) and 47 (binding) send the routing-socket message a
// daemon reads about the object, so the backup makes it again with the
// master's index.
#include "sys/netpfe/rt_pfe_l2.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/analyzer.h"
#include "schema/rtsmsg.h"
#include "sys/netbridge/rtsock_analyzer.h"
#include "sys/netbridge/rtsock_bd.h"
#include "sys/netbridge/rtsock_ifbd.h"
#include "sys/netbridge/rtsock_mesh_group.h"
#include "sys/netbridge/rtsock_stp.h"
#include "sys/netbridge/rtsock_vlan.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netpfe/re_re_msg.h"
#include "sys/netrtsock/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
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
		m->change_mask = bits;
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
	return peer->pfe_client != nullptr ? peer->pfe_client->rts_ifcl_num : 0;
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
			k.changed(list, rts_ifstate_flags_get(peer->pfe_client, ifs));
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

namespace {

void rt_pfe_l2_init(void *)
{
	re_peer_update_vector[IFS_TYPE_STP] = stp_re_update;
	re_peer_update_vector[IFS_TYPE_VLAN] = vlan_re_update;
	re_peer_update_vector[IFS_TYPE_MESH_GROUP] = mesh_group_re_update;
	re_peer_update_vector[IFS_TYPE_ANALYZER] = analyzer_re_update;
	re_peer_update_vector[IFS_TYPE_BD] = bd_re_update;
	re_peer_update_vector[IFS_TYPE_IFBD] = ifbd_re_update;
}

} // namespace

SYSINIT(rt_pfe_l2, SI_SUB_PSEUDO, SI_ORDER_ANY, rt_pfe_l2_init, nullptr);
