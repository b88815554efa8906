// Slots 30, 31, 32 and 36 of the interface cards' update vector: each
// L2TP configuration record as one message of major type 24 to the card of
// its services PIC. Adds and changes read the live record, deletes the
// delete record the routing socket kept with the delete's configuration.
#include "sys/netpfe/feat/l2tp_pic.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// What one message carries, from the live record or the delete record.
struct l2tp_out {
	uint16_t pic_id, tun_grp_id, tun_id, sess_id;
	uint32_t lns_addr, lac_addr;
	uint16_t lns_port, lac_port;
	uint32_t cfg_len;
	const uint8_t *cfg;
};

void check_op(int op, const char *fn)
{
	if (op < 1 || op > 3)
		panic("%s: Unknown operation\n", fn);
}

struct rts_ifstate *ifs_of(void *object) { return static_cast<struct rts_ifstate *>(object); }

// Sends the body of hdr bytes and the configuration to the peer when the
// card of pic_id takes type 24 of this subtype: 1 sent or not wanted,
// 0 to be offered again.
template <typename B, typename F>
int send_l2tp(struct pfe_peer_t *peer, uint16_t subtype, const struct l2tp_out &o, F fill)
{
	uint32_t slot = o.pic_id & 0xff;
	uint8_t classes = (uint8_t)(1u << peer->pfe_class);
	if (!peer_need_send(peer, L2TP_IPC_TYPE, subtype, slot, 1, classes))
		return 1;
	// The cards' length fields have 16 bits: a longer configuration goes
	// out cut to what the field can say.
	uint32_t n = o.cfg_len > 0xffff ? 0xffff : o.cfg_len;
	auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, L2TP_IPC_TYPE, subtype, (uint32_t)sizeof(B) + n));
	if (b == nullptr)
		return 0;
	peer_build_ipc_relayg_filter(peer, b, slot, classes, 2);
	memset(b, 0, sizeof(B) + n);
	fill(reinterpret_cast<B *>(b), (uint16_t)n);
	if (n != 0 && o.cfg != nullptr)
		memcpy(b + sizeof(B), o.cfg, n);
	return peer_send(peer, b) == 0 ? 1 : 0;
}

int asp_l2tp_tunnel_group_cfg_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	check_op(op, "asp_l2tp_tunnel_group_cfg_update");
	struct l2tp_out o = {};
	if (op == 3) {
		auto *d = static_cast<struct l2tp_tun_group_del *>(rts_l2tp_ifstate_del(ifs_of(object)));
		if (d == nullptr)
			return 1;
		o.pic_id = d->pic_id, o.tun_grp_id = d->tun_grp_id, o.cfg_len = d->cfg_len, o.cfg = d->cfg;
	} else {
		auto *g = static_cast<struct l2tp_tun_group_cfg *>(rts_l2tp_ifstate_object(ifs_of(object)));
		if (g == nullptr)
			return 1;
		o.pic_id = g->pic_id, o.tun_grp_id = g->tun_grp_id, o.cfg_len = g->cfg_len, o.cfg = g->cfg;
	}
	return send_l2tp<struct l2tp_ipc_tun_group>(peer, L2TP_IPC_TUN_GROUP, o,
	    [&](struct l2tp_ipc_tun_group *b, uint16_t n) {
		    be16enc(b->version, 2);
		    b->op = (uint8_t)op;
		    be16enc(b->tun_grp_id, o.tun_grp_id);
		    be16enc(b->cfg_len, n);
	    });
}

int asp_l2tp_tunnel_cfg_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	check_op(op, "asp_l2tp_tunnel_cfg_update");
	struct l2tp_out o = {};
	if (op == 3) {
		auto *d = static_cast<struct l2tp_tun_del *>(rts_l2tp_ifstate_del(ifs_of(object)));
		if (d == nullptr)
			return 1;
		o.pic_id = d->pic_id, o.tun_grp_id = d->tun_grp_id, o.tun_id = d->tun_id, o.lns_addr = d->local_addr;
		o.cfg_len = d->cfg_len, o.cfg = d->cfg;
	} else {
		auto *t = static_cast<struct l2tp_tun_cfg *>(rts_l2tp_ifstate_object(ifs_of(object)));
		if (t == nullptr)
			return 1;
		if (t->group == nullptr)
			panic("%s: tunnel hanging without a tunnel group\n", "asp_l2tp_tunnel_cfg_update");
		o.pic_id = t->group->pic_id, o.tun_grp_id = t->group->tun_grp_id, o.tun_id = t->key.tun_id;
		o.lns_addr = t->key.local_addr, o.lac_addr = t->remote_addr;
		o.lns_port = t->local_port, o.lac_port = t->remote_port;
		o.cfg_len = t->cfg_len, o.cfg = t->cfg;
	}
	return send_l2tp<struct l2tp_ipc_tunnel>(peer, L2TP_IPC_TUNNEL, o, [&](struct l2tp_ipc_tunnel *b, uint16_t n) {
		be16enc(b->version, 2);
		b->op = (uint8_t)op;
		be32enc(b->lns_addr, o.lns_addr);
		be32enc(b->lac_addr, o.lac_addr);
		be16enc(b->tun_grp_id, o.tun_grp_id);
		be16enc(b->tun_id, o.tun_id);
		be16enc(b->lns_port, o.lns_port);
		be16enc(b->lac_port, o.lac_port);
		be16enc(b->cfg_len, n);
	});
}

int asp_l2tp_session_cfg_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	check_op(op, "asp_l2tp_session_cfg_update");
	struct l2tp_out o = {};
	if (op == 3) {
		auto *d = static_cast<struct l2tp_ses_del *>(rts_l2tp_ifstate_del(ifs_of(object)));
		if (d == nullptr)
			return 1;
		o.pic_id = d->pic_id, o.tun_grp_id = d->tun_grp_id, o.tun_id = d->tun_id, o.sess_id = d->sess_id;
		o.lns_addr = d->local_addr, o.cfg_len = d->cfg_len, o.cfg = d->cfg;
	} else {
		auto *s = static_cast<struct l2tp_ses_cfg *>(rts_l2tp_ifstate_object(ifs_of(object)));
		if (s == nullptr)
			return 1;
		const struct l2tp_tun_cfg *t = s->tunnel;
		if (t == nullptr)
			panic("%s: session hanging without a tunnel\n", "asp_l2tp_session_cfg_update");
		if (t->group == nullptr)
			panic("%s: tunnel hanging without a tunnel group\n", "asp_l2tp_session_cfg_update");
		o.pic_id = t->group->pic_id, o.tun_grp_id = t->group->tun_grp_id, o.tun_id = t->key.tun_id;
		o.sess_id = s->sess_id, o.lns_addr = t->key.local_addr, o.cfg_len = s->cfg_len, o.cfg = s->cfg;
	}
	return send_l2tp<struct l2tp_ipc_session>(peer, L2TP_IPC_SESSION, o, [&](struct l2tp_ipc_session *b, uint16_t n) {
		be16enc(b->version, 2);
		b->op = (uint8_t)op;
		be32enc(b->lns_addr, o.lns_addr);
		be16enc(b->tun_grp_id, o.tun_grp_id);
		be16enc(b->tun_id, o.tun_id);
		be16enc(b->sess_id, o.sess_id);
		be16enc(b->cfg_len, n);
	});
}

int asp_l2tp_global_cfg_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	check_op(op, "asp_l2tp_global_cfg_update");
	struct l2tp_out o = {};
	if (op == 3) {
		auto *d = static_cast<struct l2tp_global_del *>(rts_l2tp_ifstate_del(ifs_of(object)));
		if (d == nullptr)
			return 1;
		o.pic_id = d->pic_id, o.cfg_len = d->cfg_len, o.cfg = d->cfg;
	} else {
		auto *g = static_cast<struct l2tp_global_cfg *>(rts_l2tp_ifstate_object(ifs_of(object)));
		if (g == nullptr)
			return 1;
		o.pic_id = g->pic_id, o.cfg_len = g->cfg_len, o.cfg = g->cfg;
	}
	return send_l2tp<struct l2tp_ipc_global>(peer, L2TP_IPC_GLOBAL, o, [&](struct l2tp_ipc_global *b, uint16_t n) {
		be16enc(b->version, 1);
		be16enc(b->cfg_len, n);
		b->op = (uint8_t)op;
	});
}

} // namespace

namespace {

// A services card's asynchronous L2TP message, checked by the card's
// message handler, to the routing socket's listeners.
void l2tp_card_report(int op, const uint8_t *payload, uint32_t len) { rts_l2tp_report(op, payload, len); }

void l2tp_pic_init(void *) { pic_report_hooks.l2tp_report = l2tp_card_report; }

} // namespace

SYSINIT(l2tp_pic, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, l2tp_pic_init, nullptr);

void l2tp_peer_update_register(peer_update_slot_t *vec)
{
	vec[IFS_TYPE_L2TP_TUNNEL] = asp_l2tp_tunnel_cfg_update;
	vec[IFS_TYPE_L2TP_SESSION] = asp_l2tp_session_cfg_update;
	vec[IFS_TYPE_L2TP_TUN_GROUP] = asp_l2tp_tunnel_group_cfg_update;
	vec[IFS_TYPE_L2TP_GLOBAL] = asp_l2tp_global_cfg_update;
}
