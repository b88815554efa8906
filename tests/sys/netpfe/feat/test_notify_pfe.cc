// The notification relay: which broadcasts an engine may send (their data
// length against the message that carries it), and which notify records
// the engines' and the backup's slots send.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/feat/notify_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/pfe_capture.h"

using namespace pfecap;

namespace {

// A broadcast stating `stated` bytes and carrying `carried`, in a buffer
// of exactly its length.
int broadcast(uint32_t stated, uint32_t carried, uint8_t status = 0, uint16_t subtype = NOTIFY_PFE_BROADCAST)
{
	const uint32_t len = 8 + sizeof(notify_pfe_broadcast_hdr) + carried;
	auto *m = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK | M_ZERO));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(m);
	h->type = NOTIFY_PFE_MSG_TYPE;
	h->subtype = subtype;
	h->status = status;
	h->length = (uint16_t)(len - 8);
	be32enc(m + 8, 0x77);
	be32enc(m + 12, stated);
	for (uint32_t i = 0; i < carried; i++)
		m[16 + i] = (uint8_t)i;
	int e = notify_pfe_msg_handler(m, 0);
	free(m, M_TEMP);
	return e;
}

// A notify record of the kind, as the record store keeps one: for a
// broadcast its head (kind 0x77, the length) and the data 0, 1, 2...
struct rts_notify_ifstate *record(uint32_t subtype, uint32_t len)
{
	const uint32_t room = sizeof(struct rts_notify_broadcast_head) + len;
	auto *n = static_cast<struct rts_notify_ifstate *>(
	    malloc(sizeof(struct rts_notify_ifstate) + room, M_TEMP, M_WAITOK | M_ZERO));
	n->subtype = subtype;
	n->len = room;
	auto *h = reinterpret_cast<struct rts_notify_broadcast_head *>(n->payload);
	h->word = 0x77;
	h->len = len;
	for (uint32_t i = 0; i < len; i++)
		n->payload[sizeof(*h) + i] = (uint8_t)i;
	return n;
}

} // namespace

KTEST(NotifyPfe, ABroadcastIsTakenOnlyWhenItsDataIsThereAndFits)
{
	struct row {
		uint32_t stated, carried;
		int error;
	};
	const row rows[] = {
		{ 256, 256, 0 }, { 1, 1, 0 }, { 257, 257, E2BIG }, { 0, 0, EIO }, { 10, 9, EINVAL }, { 0xffffffffu, 4, E2BIG },
	};
	mtx_lock(&Giant);
	for (const row &r : rows)
		KT_EXPECT_EQ(broadcast(r.stated, r.carried), r.error);
	KT_EXPECT_EQ(broadcast(4, 4, 3), 0);   // a failure report: logged
	KT_EXPECT_EQ(broadcast(4, 4, 0, 2), EOPNOTSUPP);
	mtx_unlock(&Giant);
}

KTEST(NotifyPfe, OnlyABroadcastsAddGoesToAnEngine)
{
	struct pfe_peer_t *p = capture_peer(0, {});
	p->pfe_rcv.pfe_rcv_modes[NOTIFY_PFE_MSG_TYPE][NOTIFY_PFE_BROADCAST] = 4;
	struct rts_notify_ifstate *n = record(RTS_NOTIFY_PFE_BROADCAST, 3);
	mtx_lock(&Giant);
	cap.n = 0;
	for (int op : { RTM_CHANGE, RTM_DELETE })
		KT_EXPECT_EQ(notify_pfe_update(p, op, &n->base.rts_ifs_ident, n), 1);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(notify_pfe_update(p, RTM_ADD, &n->base.rts_ifs_ident, n), 1);
	peer_flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.m[0].type, NOTIFY_PFE_MSG_TYPE);
	KT_EXPECT_EQ(cap.m[0].length, 12u);   // padded to 4
	KT_EXPECT_STREQ(hex_of(cap.m[0].body, 11), "0000007700000003000102");
	// An engine that does not take broadcasts is done with it.
	p->pfe_rcv.pfe_rcv_modes[NOTIFY_PFE_MSG_TYPE][NOTIFY_PFE_BROADCAST] = 0;
	cap.n = 0;
	KT_EXPECT_EQ(notify_pfe_update(p, RTM_ADD, &n->base.rts_ifs_ident, n), 1);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	// Next-hop notifications are the backup's alone.
	p->pfe_rcv.pfe_rcv_modes[NOTIFY_PFE_MSG_TYPE][2] = 4;
	struct rts_notify_ifstate *nh = record(RTS_NOTIFY_NH_A, 8);
	KT_EXPECT_EQ(notify_pfe_update(p, RTM_ADD, &nh->base.rts_ifs_ident, nh), 1);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
	free(n, M_TEMP);
	free(nh, M_TEMP);
}
