// Notifications between the forwarding engines (ifstate type 52): an
// engine's broadcast (message type 45, subtype 1) becomes a notify record,
// which slot 52 carries to every engine and, with the next-hop
// notifications, to the backup routing engine in the routing socket's form.
#include "sys/netpfe/feat/notify_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rtsock_notify_msg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

const char *notify_pfe_kind_name(uint32_t kind)
{
	switch (kind) {
	case NOTIFY_PFE_BROADCAST:
		return "Notify_pfe_broadcast_info";
	case 2:
		return "Notify nh sid change msg";
	case 3:
		return "Notify nh version msg";
	case 4:
		return "Notify nh keyid change msg";
	default:
		return "Undefined";
	}
}

int notify_pfe_msg_handler(const uint8_t *msg, int)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->status != 0) {
		log(LOG_ALERT, "NOTIFY_PFE: NOTITY type  msg op %u (%s) failed, err %u (%s)\n", h->subtype,
		    notify_pfe_kind_name(h->subtype), h->status, pfe_ipc_get_error_string(h->status));
		return 0;
	}
	if (h->type != NOTIFY_PFE_MSG_TYPE)
		return EOPNOTSUPP;
	if (h->subtype != NOTIFY_PFE_BROADCAST) {
		log(LOG_WARNING, "notify_pfe_msg_handler: Nothing registered for msg subtype (%d)\n", h->subtype);
		return EOPNOTSUPP;
	}
	// Only what the message holds is read.
	if (h->length < sizeof(notify_pfe_broadcast_hdr))
		return EINVAL;
	notify_pfe_broadcast_hdr b;
	memcpy(&b, pfe_msg_body(msg), sizeof(b));
	const uint32_t kind = be32dec(b.kind), len = be32dec(b.len);
	if (len == 0) {
		log(LOG_ALERT, "notify_pfe_broadcast_msg_handler:msg len(%d) or data(0x%p) Unexpected", (int)len,
		    (const void *)(pfe_msg_body(msg) + sizeof(b)));
		return EIO;
	}
	if (len > NOTIFY_PFE_BROADCAST_MAX) {
		log(LOG_ERR, "%s : Msg size too big expected(<=%d) got %d", "notify_pfe_broadcast_msg_handler",
		    (int)NOTIFY_PFE_BROADCAST_MAX, (int)len);
		return E2BIG;
	}
	if (len > h->length - sizeof(b))
		return EINVAL;
	struct rts_notify_broadcast_src src = { kind, len, pfe_msg_body(msg) + sizeof(b) };
	return rts_notify_ifstate_attach(&src, RTS_NOTIFY_PFE_BROADCAST);
}

int notify_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *n = static_cast<struct rts_notify_ifstate *>(object);
	if (op != RTM_ADD || n == nullptr || n->subtype != RTS_NOTIFY_PFE_BROADCAST)
		return 1;
	if (peer == nullptr)
		return 0;
	if (!peer_need_send(peer, NOTIFY_PFE_MSG_TYPE, NOTIFY_PFE_BROADCAST, 255, 0, 0))
		return 1;
	if (n->len < sizeof(struct rts_notify_broadcast_head))
		return 1;
	const auto *head = reinterpret_cast<const struct rts_notify_broadcast_head *>(n->payload);
	const uint32_t len = head->len;
	if (len > n->len - sizeof(*head))
		return 1;
	auto *body = static_cast<uint8_t *>(
	    peer_build_ipc(peer, NOTIFY_PFE_MSG_TYPE, NOTIFY_PFE_BROADCAST, (uint32_t)sizeof(notify_pfe_broadcast_hdr) + len));
	if (body == nullptr)
		return 0;
	auto *b = reinterpret_cast<notify_pfe_broadcast_hdr *>(body);
	be32enc(b->kind, head->word);
	be32enc(b->len, len);
	memcpy(body + sizeof(*b), head + 1, len);
	return peer_send(peer, body) == 0 ? 1 : 0;
}

int notify_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *n = static_cast<struct rts_notify_ifstate *>(object);
	if (op != RTM_ADD || n == nullptr)
		return 1;
	const char *who;
	if (n->subtype == RTS_NOTIFY_PFE_BROADCAST)
		who = "notify_pfe_broadcast_re_update";
	else if (n->subtype >= RTS_NOTIFY_NH_A && n->subtype <= RTS_NOTIFY_NH_NAMED)
		who = "notify_nh_re_update";
	else
		return 1;
	struct mbuf *chain = nullptr;
	if (rts_notifymput(n, &chain) != 0 || chain == nullptr) {
		m_freem(chain);
		log(LOG_ERR, "%s Could'nt build message!\n", who);
		return 0;
	}
	return peer_send_idl(peer, chain, NOTIFY_PFE_MSG_TYPE, (uint16_t)n->subtype);
}

namespace {

void notify_pfe_start(void *)
{
	pfe_peer_update_vector[IFS_TYPE_NOTIFY] = notify_pfe_update;
	re_peer_update_vector[IFS_TYPE_NOTIFY] = notify_re_update;
	pfe_peer_msg_register(NOTIFY_PFE_MSG_TYPE, notify_pfe_msg_handler);
}

} // namespace

SYSINIT(notify_pfe, SI_SUB_CONFIGURE, SI_ORDER_ANY, notify_pfe_start, nullptr);
