// The L2TP configuration records as the services card receives them
// (major type 24): the layouts, which card takes them, and a delete
// carrying the delete request's configuration, not the stored one; and
// a card's L2TP event as the subscribed daemons read it (message 57).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/feat/l2tp_pic.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/l2tp/kt_l2tp.h"

using namespace pfecap;

namespace {

struct l2tp_msg {
	struct l2tpm m;
	struct l2tp_sin local, remote;
};

int send56(struct socket *so, uint8_t subtype, uint8_t op, uint16_t pic, uint16_t grp, const char *cfg, uvaddr_t at)
{
	l2tp_msg x;
	memset(&x, 0, sizeof(x));
	kt_l2tp_head(&x.m, sizeof(x), subtype, op);
	x.m.l2tpm_pic_id = pic;
	x.m.l2tpm_tun_grp_id = grp;
	if (cfg != nullptr) {
		copyout(cfg, at, strlen(cfg));
		x.m.l2tpm_cfg_len = (uint32_t)strlen(cfg);
		x.m.l2tpm_cfg_ptr = at;
	}
	return kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&x), sizeof(x)));
}

// A services card's peer at PIC slot `slot` that takes the L2TP records of
// its own slot.
struct pfe_peer_t *card(uint32_t slot)
{
	struct pfe_peer_t *p = capture_peer(slot, {});
	p->pfe_class = PFE_PEER_CLASS_PIC;
	for (uint16_t st = L2TP_IPC_TUN_GROUP; st <= L2TP_IPC_GLOBAL; st++)
		p->pfe_rcv.pfe_rcv_modes[L2TP_IPC_TYPE][st] = 1;
	return p;
}

peer_update_slot_t slot_of(uint8_t type)
{
	if (peer_update_vectors[PFE_PEER_CLASS_PIC] == nullptr)
		peer_update_pic_register();
	return peer_update_vectors[PFE_PEER_CLASS_PIC][type];
}

// Offers the record to the card as the peer's walk does, and flushes.
int offer(uint8_t type, struct pfe_peer_t *p, int op, struct rts_ifstate *ifs)
{
	mtx_lock(&Giant);
	int r = slot_of(type)(p, op, &ifs->rts_ifs_ident, ifs);
	peer_flush(p);
	mtx_unlock(&Giant);
	return r;
}

} // namespace

KTEST(L2tpPic, RecordsReachTheCardOfTheirSlotAsWritten)
{
	struct socket *so = kt_rts_socket();
	uvaddr_t at = 0;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &at), 0);
	KT_ASSERT_EQ(send56(so, L2TP_SUB_GLOBAL, RTM_ADD, 3, 0, "glob", at), 0);
	KT_ASSERT_EQ(send56(so, L2TP_SUB_TUN_GROUP, RTM_ADD, 3, 9, "grp-nine", at), 0);
	struct l2tp_global_cfg *g = l2tp_get_global_node_from_idx(3);
	struct l2tp_tun_group_cfg *tg = l2tp_get_tunnel_group_node_from_idx(3, 9);
	KT_ASSERT_TRUE(g != nullptr && tg != nullptr && g->ifstate != nullptr && tg->ifstate != nullptr);

	struct pfe_peer_t *other = card(4);
	KT_EXPECT_EQ(offer(IFS_TYPE_L2TP_GLOBAL, other, 1, g->ifstate), 1);
	KT_EXPECT_EQ(cap.n, 0);   // another slot's card takes nothing

	struct pfe_peer_t *p = card(3);
	KT_EXPECT_EQ(offer(IFS_TYPE_L2TP_GLOBAL, p, 1, g->ifstate), 1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, L2TP_IPC_TYPE);
	KT_EXPECT_EQ(cap.m[0].subtype, L2TP_IPC_GLOBAL);
	KT_EXPECT_EQ(cap.m[0].length, 12u);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 12), "0001000401000000676c6f62");

	cap.n = 0;
	KT_EXPECT_EQ(offer(IFS_TYPE_L2TP_TUN_GROUP, p, 2, tg->ifstate), 1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].subtype, L2TP_IPC_TUN_GROUP);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 16), "00020200000900086772702d6e696e65");

	// The delete goes out with the delete request's bytes, after the
	// record itself is gone.
	struct rts_ifstate *ifs = tg->ifstate;
	rts_ifstate_increment_client_refcount(ifs);
	KT_ASSERT_EQ(send56(so, L2TP_SUB_TUN_GROUP, RTM_DELETE, 3, 9, "bye", at), 0);
	KT_EXPECT_TRUE(l2tp_get_tunnel_group_node_from_idx(3, 9) == nullptr);
	cap.n = 0;
	KT_EXPECT_EQ(offer(IFS_TYPE_L2TP_TUN_GROUP, p, 3, ifs), 1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 11), "0002030000090003627965");
	rts_ifstate_decrement_client_refcount(ifs);

	// A delete whose configuration faults still deletes, with none.
	ifs = g->ifstate;
	rts_ifstate_increment_client_refcount(ifs);
	KT_ASSERT_EQ(send56(so, L2TP_SUB_GLOBAL, RTM_DELETE, 3, 0, nullptr, 0), 0);
	cap.n = 0;
	KT_EXPECT_EQ(offer(IFS_TYPE_L2TP_GLOBAL, p, 3, ifs), 1);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 8), "0001000003000000");
	rts_ifstate_decrement_client_refcount(ifs);
	soclose(so);
}

namespace {

// The services card's asynchronous L2TP message: the IPC header (host
// order), version 0:1 and the payload length, then the payload.
int card_event(const uint8_t *payload, uint16_t n)
{
	static uint8_t b[4096];
	memset(b, 0, sizeof(b));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(b);
	h->type = IPC_MSG_TYPE_L2TP;
	h->subtype = L2TP_MSG_ASYNC;
	h->length = (uint16_t)(n + 4);
	uint8_t *body = b + sizeof(struct pfe_ipc_hdr);
	be16enc(body, 1);
	be16enc(body + 2, n);
	memcpy(body + 4, payload, n);
	return l2tp_pic_msg_handler(b, 0);
}

} // namespace

KTEST(L2tpSession, ACardsEventReachesTheSubscribersPadded)
{
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_set_topics(reader, 1ull << RTS_TOPIC_L2TP), 0);
	KT_ASSERT_EQ(rts_l2tp_listeners, 1);
	const uint8_t data[5] = { 1, 2, 3, 4, 5 };
	KT_ASSERT_EQ(card_event(data, sizeof(data)), 0);
	uint8_t got[128];
	memset(got, 0xee, sizeof(got));
	KT_ASSERT_EQ(kt_rts_recv(reader, got, sizeof(got)), 36);
	struct l2tp_event_msg h;
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.version, L2TP_EVENT_VERSION);
	KT_EXPECT_EQ(h.type, RTS_TYPE_L2TP_EVENT);
	KT_EXPECT_EQ(h.op, 1u);
	KT_EXPECT_EQ(h.len, 36u);
	KT_EXPECT_EQ(h.data_off, L2TP_EVENT_HDRLEN);
	KT_EXPECT_EQ(h.data_len, 5u);
	KT_EXPECT_EQ(memcmp(got + 28, data, 5), 0);
	KT_EXPECT_EQ(got[33] | got[34] | got[35], 0);
	// A card's event too long for one plain message is lost, not split.
	static uint8_t big[RTS_MAX_PLAIN_LEN];
	KT_EXPECT_EQ(card_event(big, (uint16_t)(sizeof(big) - L2TP_EVENT_HDRLEN + 1)), 0);
	KT_EXPECT_EQ(kt_rts_recv(reader, got, sizeof(got)), -1);
	// Only op 1 is reported; a socket that leaves takes the listener with it.
	rts_l2tp_report(2, data, sizeof(data));
	KT_EXPECT_EQ(kt_rts_recv(reader, got, sizeof(got)), -1);
	KT_ASSERT_EQ(kt_rts_set_topics(reader, 0), 0);
	KT_EXPECT_EQ(rts_l2tp_listeners, 0);
	soclose(reader);
}
