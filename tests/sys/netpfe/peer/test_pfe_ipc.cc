// Peer messages and send buffers on a record whose connection is a
// capturing transport: building limits, the receive side's cutting of a
// record into messages, batching into records, flushing and fragments.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "tests/ktest.h"

namespace {

// Records the peer wrote, as lengths and their first bytes.
struct capture {
	int n;
	int len[16];
	uint8_t head[16][64];
	int mbufs[16];
} cap;

int cap_xmit(struct pfe_peer_t *, struct mbuf *m)
{
	if (cap.n < 16) {
		cap.len[cap.n] = m_length(m, nullptr);
		int k = cap.len[cap.n] < 64 ? cap.len[cap.n] : 64;
		m_copydata(m, 0, k, cap.head[cap.n]);
		int c = 0;
		for (struct mbuf *x = m; x != nullptr; x = x->m_next.get())
			c++;
		cap.mbufs[cap.n] = c;
	}
	cap.n++;
	m_freem(m);
	return 0;
}

struct peertype_ops small_ops = {nullptr, "small", 2048, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr};

// An Online record in a listener slot that writes into `cap`.
struct pfe_peer_t *online_peer(uint32_t index, uint32_t pclass = PFE_PEER_CLASS_PFE)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, index, 0x100 + index, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = index;
	p->pfe_class = pclass;
	p->pfe_xmit = cap_xmit;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	cap.n = 0;
	return p;
}

struct pfe_peer_t *setup(uint32_t index, uint32_t pclass = PFE_PEER_CLASS_PFE)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	return online_peer(index, pclass);
}

// Messages dispatched to the test major type.
int dispatched, dispatched_len[8];
int count_handler(const uint8_t *msg, int)
{
	if (dispatched < 8)
		dispatched_len[dispatched] = pfe_msg_hdr(msg)->length;
	dispatched++;
	return 0;
}

struct mbuf *chain(const uint8_t *b, int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	for (int off = 0; off < len; off += 100)
		m_append(m, len - off < 100 ? len - off : 100, b + off);
	return m;
}

// A record: outer header of `outer_len`, then inner messages of the given
// lengths (type 40), then `extra` stray bytes.
int build_record(uint8_t *b, int outer_type, int outer_len, const int *lens, int n, int extra)
{
	bzero(b, 40000);
	be16enc(b, (uint16_t)outer_type);
	be16enc(b + 4, (uint16_t)outer_len);
	int off = 8;
	for (int i = 0; i < n; i++) {
		be16enc(b + off, 40);
		be16enc(b + off + 2, 1);
		be16enc(b + off + 4, (uint16_t)lens[i]);
		off += 8 + (lens[i] < 20000 ? lens[i] : 0);
	}
	return off + extra;
}

} // namespace

KTEST(PfeIpc, BuildLimitsAndLayout)
{
	mtx_lock(&Giant);
	uint8_t *b = static_cast<uint8_t *>(peer_build_ipc(nullptr, 3, 7, 5));
	KT_ASSERT_TRUE(b != nullptr);
	struct pfe_ipc_hdr *h = peer_ipc_hdr(nullptr, b);
	KT_EXPECT_EQ(h->length, 8);
	KT_EXPECT_EQ(h->flags, IPC_FLAGS_ACK);
	KT_EXPECT_EQ(b[5] | b[6] | b[7], 0);
	peer_free_ipc(b);
	b = static_cast<uint8_t *>(peer_build_ipc_ack(nullptr, 3, 7, 0, 0));
	KT_EXPECT_EQ(peer_ipc_hdr(nullptr, b)->length, 0);
	KT_EXPECT_EQ(peer_ipc_hdr(nullptr, b)->flags, IPC_FLAGS_NOACK);
	peer_free_ipc(b);
	struct {
		struct pfe_peer_t *peer;
		uint32_t len;
		bool built;
	} cases[] = {
		{nullptr, 16368, true}, {nullptr, 16369, false}, {nullptr, 0xffffffffu, false},
	};
	for (auto &c : cases) {
		void *m = peer_build_ipc(c.peer, 10, 1, c.len);
		KT_EXPECT_EQ(m != nullptr, c.built);
		peer_free_ipc(m);
	}
	struct pfe_peer_t *p = online_peer(1);
	p->pfe_ops = &small_ops;
	void *ok = peer_build_ipc(p, 3, 1, 2040), *big = peer_build_ipc(p, 3, 1, 2041);
	KT_EXPECT_TRUE(ok != nullptr);
	KT_EXPECT_TRUE(big == nullptr);
	peer_free_ipc(ok);
	p->pfe_ops = nullptr;
	void *re = peer_re_build_ipc(20, 1, RE_IPC_MAX_MSG - RE_IPC_HDR_LEN);
	KT_EXPECT_TRUE(re != nullptr);
	peer_free_ipc(static_cast<uint8_t *>(re) - 16);
	KT_EXPECT_TRUE(peer_re_build_ipc(20, 1, RE_IPC_MAX_MSG - RE_IPC_HDR_LEN + 1) == nullptr);
	KT_EXPECT_TRUE(pfe_ipc_sz_ok_to_send(16364));
	KT_EXPECT_FALSE(pfe_ipc_sz_ok_to_send(16365));
	KT_EXPECT_STREQ(pfe_ipc_get_type_string(0x10003), "IF Management");
	KT_EXPECT_STREQ(pfe_ipc_get_error_string(10), "Undefined");
	KT_EXPECT_STREQ(pfe_ipc_get_error_string(3), "Message Corrupt");
	pfe_ipc_stats_rx_increment(p, 48, 265);
	pfe_ipc_stats_rx_increment(p, 49, 1);
	pfe_ipc_stats_rx_increment(p, 1, 266);
	KT_EXPECT_EQ(p->pfe_ipc_stats[48][265].rx, 1u);
	KT_EXPECT_TRUE(p->pfe_ipc_stats[1] == nullptr);
	mtx_unlock(&Giant);
}

KTEST(PfeIpc, ReceivedRecordsAreCutIntoMessages)
{
	struct pfe_peer_t *p = setup(2);
	int slot = peer_index(p);
	pfe_peer_msg_register(40, count_handler);
	static uint8_t b[40000];
	struct {
		const char *what;
		int outer_type, outer_len;
		int lens[3];
		int n, extra;
		int result, dispatched;
	} cases[] = {
		{"two messages", 1, 8 + 8 + 8 + 4, {8, 4}, 2, 0, 0, 2},
		{"outer type 2 is dropped", 2, 16, {8}, 1, 0, 0, 0},
		{"stray bytes after a message", 1, 20, {8}, 1, 4, EINVAL, 1},
		{"inner length beyond the outer", 1, 16, {12}, 1, 0, EINVAL, 0},
		{"inner message too large", 1, 16384, {16377}, 1, 0, E2BIG, 0},
		{"largest inner message", 1, 16384, {16376}, 1, 0, 0, 1},
		{"bytes past the outer length are ignored", 1, 16, {8}, 1, 12, 0, 1},
		{"a message that grows the buffer", 1, 6008, {6000}, 1, 0, 0, 1},
	};
	for (auto &c : cases) {
		int len = build_record(b, c.outer_type, c.outer_len, c.lens, c.n, c.extra);
		dispatched = 0;
		KT_EXPECT_EQ(if_pfe_msg_handler(chain(b, len), slot), c.result);
		KT_EXPECT_EQ(dispatched, c.dispatched);
		if (dispatched != c.dispatched || if_pfe_msg_handler(chain(b, len), slot) != c.result)
			printf("case: %s\n", c.what);
	}
	KT_EXPECT_EQ(current_if_pfe_msg_length, 16384u);
	// A record of fewer than 8 bytes is refused.
	KT_EXPECT_EQ(if_pfe_msg_handler(chain(b, 4), slot), ENOBUFS);
	KT_EXPECT_EQ(if_pfe_msg_handler(nullptr, slot), EINVAL);
	pfe_peer_msg_register(40, nullptr);
	mtx_unlock(&Giant);
}

KTEST(PfeSend, MessagesAreBatchedIntoRecords)
{
	struct pfe_peer_t *p = setup(3);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 100)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	// The 20 ms timer writes the record.
	mtx_unlock(&Giant);
	pause("pfes", hz / 20 + 1);
	mtx_lock(&Giant);
	KT_ASSERT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.len[0], 8 + 216);
	KT_EXPECT_EQ(be16dec(cap.head[0]), 1);
	KT_EXPECT_EQ(be16dec(cap.head[0] + 4), 216);
	KT_EXPECT_EQ(be16dec(cap.head[0] + 8), 3);
	KT_EXPECT_EQ(be16dec(cap.head[0] + 12), 100);
	// 1400 bytes queued: a 100-byte message starts a record of its own.
	cap.n = 0;
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 1392)), 0);
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 100)), 0);
	KT_EXPECT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.len[0], 8 + 1400);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 2);
	KT_EXPECT_EQ(cap.len[1], 8 + 108);
	// A 2000-byte first message fits the first cluster.
	cap.n = 0;
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 2000)), 0);
	peer_flush(p);
	KT_EXPECT_EQ(cap.len[0], 2016);
	KT_EXPECT_EQ(cap.mbufs[0], 1);
	// 5000 bytes span three mbufs; the next message writes them first.
	cap.n = 0;
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 5000)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 4)), 0);
	KT_EXPECT_EQ(cap.n, 1);
	KT_EXPECT_EQ(cap.len[0], 8 + 5008);
	KT_EXPECT_EQ(cap.mbufs[0], 3);
	peer_flush(p);
	// A Closed peer queues nothing.
	cap.n = 0;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_CLOSED);
	KT_EXPECT_EQ(peer_send(p, peer_build_ipc(p, 3, 1, 8)), 0);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
}

KTEST(PfeSend, LargeRoutingEngineMessageGoesInFragments)
{
	struct pfe_peer_t *p = setup(4, PFE_PEER_CLASS_RE);
	uint8_t *b = static_cast<uint8_t *>(peer_build_ipc(p, 20, 5, 40000));
	KT_ASSERT_TRUE(b != nullptr);
	for (int i = 0; i < 40000; i++)
		b[i] = (uint8_t)i;
	KT_EXPECT_EQ(peer_send(p, b), 0);
	KT_EXPECT_EQ(cap.n, 2);
	peer_flush(p);
	KT_ASSERT_EQ(cap.n, 3);
	const uint32_t frag[3] = {16352, 16352, 7296}, off[3] = {0, 16352, 32704}, more[3] = {1, 1, 0};
	for (int i = 0; i < 3; i++) {
		const uint8_t *h = cap.head[i] + 8;
		KT_EXPECT_EQ(be16dec(h), 20);
		KT_EXPECT_EQ(be16dec(h + 8), 1);
		KT_EXPECT_EQ(be16dec(h + 10), more[i]);
		KT_EXPECT_EQ(be32dec(h + 12), 40000u);
		KT_EXPECT_EQ(be32dec(h + 16), frag[i]);
		KT_EXPECT_EQ(be32dec(h + 20), off[i]);
		KT_EXPECT_EQ(be16dec(h + 4), frag[i] + 16);
		KT_EXPECT_EQ(cap.len[i], (int)(8 + 24 + frag[i]));
		KT_EXPECT_EQ(h[24], (uint8_t)off[i]);
	}
	mtx_unlock(&Giant);
}

// A routing-engine message goes out without its body's padding, and the
// backup's reader finds every message of such a record.
KTEST(PfeSend, RoutingEngineMessagesGoUnpaddedAndTheBackupReadsThem)
{
	struct pfe_peer_t *p = setup(5, PFE_PEER_CLASS_RE);
	const uint32_t body[2] = {5, 3};
	for (uint32_t n : body) {
		uint8_t *b = static_cast<uint8_t *>(peer_build_ipc(p, 3, 1, n));
		KT_ASSERT_TRUE(b != nullptr);
		memset(b, 0xA5, n);
		KT_EXPECT_EQ(peer_send(p, b), 0);
	}
	peer_flush(p);
	KT_ASSERT_EQ(cap.n, 1);
	KT_ASSERT_EQ(cap.len[0], (int)(8 + 24 + 5 + 24 + 3));
	KT_EXPECT_EQ(be16dec(cap.head[0] + 4), 24 + 5 + 24 + 3);
	const uint8_t *second = cap.head[0] + 8 + 24 + 5;
	KT_EXPECT_EQ(be16dec(cap.head[0] + 8 + 4), 8 + 16);   // the padded length stays in the header
	KT_EXPECT_EQ(be16dec(second), 3);
	KT_EXPECT_EQ(be32dec(second + 12), 3u);
	KT_EXPECT_EQ(second[24 + 2], 0xA5);
	struct re_mirror_state st = {};
	const struct re_mirror_stats before = re_mirror_stats;
	KT_EXPECT_EQ(re_mirror_input(&st, cap.head[0], (uint32_t)cap.len[0]), 0);
	KT_EXPECT_EQ(re_mirror_stats.ignored, before.ignored + 2);
	KT_EXPECT_EQ(re_mirror_stats.malformed, before.malformed);
	// A whole message whose total runs past the record is refused.
	uint8_t bad[64];
	memcpy(bad, cap.head[0], sizeof(bad));
	be32enc(bad + 8 + 24 + 5 + 12, 4);
	KT_EXPECT_NE(re_mirror_input(&st, bad, (uint32_t)cap.len[0]), 0);
	KT_EXPECT_EQ(re_mirror_stats.malformed, before.malformed + 1);
	mtx_unlock(&Giant);
}

KTEST(PfeMask, ReceiveModesDecideWhoGetsAMessage)
{
	struct pfe_peer_t *p = setup(5);
	p->pfe_slot = 5;
	struct {
		const char *what;
		uint32_t type, subtype;
		uint8_t mode;
		uint32_t slot;
		uint8_t restrict_, class_mask;
		bool sent;
	} cases[] = {
		{"always", 3, 33, 4, 7, 1, 0, true},
		{"never", 3, 33, 0, 255, 0, 0, false},
		{"own slot or any, unrestricted", 10, 12, 2, 255, 0, 0, true},
		{"own slot or any, other class", 10, 12, 2, 5, 1, 0x2, false},
		{"own slot or any, own slot", 10, 12, 2, 5, 1, 0x1, true},
		{"own slot, another slot", 10, 12, 1, 6, 1, 0x1, false},
		{"own slot, own slot", 10, 12, 1, 5, 1, 0x1, true},
		{"slot set beyond 32", 10, 12, 3, 40, 1, 0x1, false},
		{"slot set, in the set", 10, 12, 3, 5, 1, 0x1, true},
		{"type 32 is never sent", 32, 1, 4, 255, 0, 0, false},
		{"mode above 4", 10, 12, 9, 255, 0, 0, false},
		{"subtype beyond the table", 10, 73, 4, 255, 0, 0, false},
	};
	p->pfe_rcv.pfe_slot_mask = ~0u;
	for (auto &c : cases) {
		if (c.type == 3)
			p->pfe_rcv.pfe_rcv_modes_ifm[c.subtype] = c.mode;
		else if (c.subtype < PFE_RCV_NSUBTYPES && c.type < PFE_IPC_NTYPES)
			p->pfe_rcv.pfe_rcv_modes[c.type][c.subtype] = c.mode;
		bool got = peer_need_send(p, c.type, c.subtype, c.slot, c.restrict_, c.class_mask);
		KT_EXPECT_EQ(got, c.sent);
		if (got != c.sent)
			printf("case: %s\n", c.what);
	}
	// Five interested peers, room for two.
	p->pfe_rcv.pfe_rcv_modes[10][40] = 4;
	for (uint32_t i = 6; i < 10; i++)
		online_peer(i)->pfe_rcv.pfe_rcv_modes[10][40] = 4;
	struct pfe_peer_t *first[2] = {nullptr, nullptr};
	KT_EXPECT_EQ(num_peers_interested_in_msg(10, 40, first, 2), 5);
	KT_EXPECT_TRUE(first[0] != nullptr && first[1] != nullptr);
	mtx_unlock(&Giant);
}

KTEST(PfePeerType, RegistryQueries)
{
	KT_EXPECT_FALSE(peertype_is_capab(35, ~0u));
	KT_EXPECT_EQ(pfe_type_max_index(200), 0);
	KT_EXPECT_TRUE(peertype_is_capab_link_protect(24, 0));
	KT_EXPECT_TRUE(peertype_registered(5));
	KT_EXPECT_TRUE(peertype_is_capab(5, PEERTYPE_CAP_EXPLICIT_RESYNC));
	static const struct peertype_attr none = {0, 0};
	static auto init = [](struct pfe_peer_t *) { return 0; };
	peertype_register(20, +init, nullptr);
	KT_EXPECT_TRUE(peertype_registered(20));
	KT_EXPECT_EQ(pfe_type_max_index(20), 0);
	peertype_register(20, +init, &none);
	KT_EXPECT_FALSE(peertype_is_capab(20, ~0u));
	peertype_unregister(20);
	KT_EXPECT_FALSE(peertype_registered(20));
	// Only the low byte of the type counts.
	KT_EXPECT_TRUE(peertype_registered(0x105));
}

// A request for several peers: the mask holds the interested active ones,
// one message reaches each of them, and a statistics mask leaves out a
// peer in Resync.
KTEST(PfeMask, OneMessageToEveryPeerOfAMask)
{
	struct pfe_peer_t *a = setup(20);
	struct pfe_peer_t *b = online_peer(21), *c = online_peer(22);
	a->pfe_rcv.pfe_rcv_modes[10][40] = 4;
	b->pfe_rcv.pfe_rcv_modes[10][40] = 4;
	struct pfestat_mask mask;
	KT_ASSERT_EQ(peer_get_multi_slot_ifs_mask(10, 40, 255, 0, &mask, nullptr), 0);
	KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(a)));
	KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(b)));
	KT_EXPECT_FALSE(pfestat_mask_test(&mask, (uint32_t)peer_index(c)));
	cap.n = 0;
	KT_EXPECT_EQ(peer_send_multi(&mask, peer_build_ipc(nullptr, 10, 40, 8)), 0);
	KT_EXPECT_EQ(peer_flush_multi(&mask), 0);
	KT_ASSERT_EQ(cap.n, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(cap.len[i], 8 + 16);
		KT_EXPECT_EQ(be16dec(cap.head[i] + 8), 10);
		KT_EXPECT_EQ(be16dec(cap.head[i] + 10), 40);
	}
	pfe_peer_update_mgmt_state(b, PFE_MGMT_RESYNC);
	KT_ASSERT_EQ(peer_get_multi_stats_ifs_mask(10, 40, 255, 0, &mask, nullptr), 0);
	KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(a)));
	KT_EXPECT_FALSE(pfestat_mask_test(&mask, (uint32_t)peer_index(b)));
	KT_ASSERT_EQ(peer_get_multi_slot_ifs_mask(10, 40, 255, 0, &mask, nullptr), 0);
	KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(b)));
	// An empty mask takes the message and sends nothing.
	pfestat_mask_init(&mask, 64);
	cap.n = 0;
	KT_EXPECT_EQ(peer_send_multi(&mask, peer_build_ipc(nullptr, 10, 40, 8)), 0);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
}

namespace {

struct ifd_t *asked_for;
bool no_stats(struct pfe_peer_t *, struct ifd_t *ifd)
{
	asked_for = ifd;
	return false;
}

} // namespace

// A device's statistics request leaves out the peers whose type says they
// are not asked for that device; peers of a type without the hook stay.
KTEST(PfeMask, PeerTypesDecideWhoIsAskedForADevicesStatistics)
{
	struct pfe_peer_t *a = setup(23);
	struct pfe_peer_t *b = online_peer(24);
	static struct peertype_ops picky = {nullptr, "picky", 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, no_stats,
		nullptr, nullptr};
	const struct peertype_ops *saved = b->pfe_ops;
	b->pfe_ops = &picky;
	struct pfestat_mask mask;
	pfestat_mask_init(&mask, 64);
	pfestat_mask_set(&mask, (uint32_t)peer_index(a));
	pfestat_mask_set(&mask, (uint32_t)peer_index(b));
	auto *dev = reinterpret_cast<struct ifd_t *>(&mask);   // only handed through
	peer_update_mask_need_send_ifd_ipc(&mask, dev);
	KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(a)));
	KT_EXPECT_FALSE(pfestat_mask_test(&mask, (uint32_t)peer_index(b)));
	KT_EXPECT_TRUE(asked_for == dev);
	b->pfe_ops = saved;
	mtx_unlock(&Giant);
}

// The encoded acknowledgement request: IDR unless this master is inside an
// upgrade window, where it is TLV and says so in the header's flags.
KTEST(PfeSend, EncodedAcknowledgementTakesTheFormOfTheUpgradeWindow)
{
	struct pfe_peer_t *p = setup(4);
	p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_PEER_CTL][PFE_MSG_PEER_ACK_IDL] = 4;
	uint32_t master = qzv_kernel_caps[QZV_CAP_MASTER];
	int issu = qzv_issu_state;
	struct {
		uint32_t master;
		int issu;
		bool tlv;
	} cases[] = {{1, 0, false}, {0, 100, false}, {1, 48, false}, {1, 49, true}, {1, 191, true}, {1, 192, false}};
	for (auto &c : cases) {
		qzv_kernel_caps[QZV_CAP_MASTER] = c.master;
		qzv_issu_state = c.issu;
		cap.n = 0;
		KT_EXPECT_EQ(pfe_msg_peer_ack_idl(p, 0x1234, 0x5, 9, 7), 0);
		peer_flush(p);
		KT_ASSERT_EQ(cap.n, 1);
		const uint8_t *inner = cap.head[0] + 8, *body = inner + 8;
		KT_EXPECT_EQ(be16dec(inner + 2), PFE_MSG_PEER_ACK_IDL);
		KT_EXPECT_EQ((inner[6] & IPC_FLAGS_TLV) != 0, c.tlv);
		if (c.tlv) {
			// [id 1][len 4][cookie] ... [id 4][len 8][cookie64]
			KT_EXPECT_EQ(be16dec(inner + 4), 52);
			KT_EXPECT_EQ(be32dec(body), 1u);
			KT_EXPECT_EQ(be32dec(body + 8), 0x1234u);
			KT_EXPECT_EQ(be32dec(body + 12), 2u);
			KT_EXPECT_EQ(be32dec(body + 20), 7u);
			KT_EXPECT_EQ(be32dec(body + 36), 4u);
			KT_EXPECT_EQ(be32dec(body + 40), 8u);
			KT_EXPECT_EQ(be32dec(body + 44), 5u);   // the high word first
		} else {
			KT_EXPECT_EQ(be16dec(inner + 4), 20);
			KT_EXPECT_EQ(be32dec(body), 0x1234u);
			KT_EXPECT_EQ(be32dec(body + 4), 7u);
			KT_EXPECT_EQ(be32dec(body + 8), 9u);
			KT_EXPECT_EQ(be32dec(body + 12), 5u);
			KT_EXPECT_EQ(be32dec(body + 16), 0x1234u);
		}
	}
	qzv_kernel_caps[QZV_CAP_MASTER] = master;
	qzv_issu_state = issu;
	// A peer that does not take the message gets nothing.
	p->pfe_rcv.pfe_rcv_modes[IPC_MSG_TYPE_PEER_CTL][PFE_MSG_PEER_ACK_IDL] = 0;
	cap.n = 0;
	KT_EXPECT_EQ(pfe_msg_peer_ack_idl(p, 1, 0, 1, 0), 0);
	peer_flush(p);
	KT_EXPECT_EQ(cap.n, 0);
	mtx_unlock(&Giant);
}

namespace {

int split_calls;
bool split_answer(struct pfe_peer_t *, struct ifnet *, uint32_t type)
{
	split_calls++;
	return type == 7;
}

int noop_init(struct pfe_peer_t *) { return 0; }

} // namespace

// Whether a device homed on (type, index) also goes to this peer: the
// peer type decides on a multichassis system, an upgrade-capable type
// takes everything inside the window, else only another type or index.
KTEST(PfeSend, SplitSendRules)
{
	struct pfe_peer_t *p = setup(6);
	static const struct peertype_attr issu_attr = {PEERTYPE_CAP_ISSU_SPLIT, 8};
	peertype_register(30, noop_init, &issu_attr);
	struct peertype_ops ops = small_ops;
	ops.split_send = split_answer;
	const struct peertype_ops *saved_ops = p->pfe_ops;
	uint32_t mc = qzv_kernel_caps[QZV_CAP_MC_CHASSIS];
	int upgrade = rts_upgrade_state;
	struct {
		uint32_t multichassis;
		int upgrade;
		uint32_t peer_type;
		const struct peertype_ops *ops;
		uint32_t type, index;
		bool ok;
		int calls;
	} cases[] = {
		{0, 0, 5, nullptr, 0, 9, false, 0},     // type 0 never
		{0, 0, 5, nullptr, 6, 6, true, 0},      // another type
		{0, 0, 5, nullptr, 5, 7, true, 0},      // the peer's type, another index
		{0, 0, 5, nullptr, 5, 6, false, 0},     // the peer itself
		{0, 100, 30, nullptr, 30, 6, true, 0},  // upgrade-capable, inside the window
		{0, 192, 30, nullptr, 30, 6, false, 0}, // past the window
		{0, 100, 5, nullptr, 5, 6, false, 0},   // not upgrade-capable
		{1, 0, 5, &ops, 7, 6, true, 1},         // multichassis: the type's own rule
		{1, 0, 5, &ops, 5, 7, false, 1},
		{1, 0, 5, nullptr, 5, 7, false, 0},     // without one: never
	};
	for (auto &c : cases) {
		qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = c.multichassis;
		rts_upgrade_state = c.upgrade;
		pfe_peer_set_type(p, c.peer_type);
		p->pfe_ops = c.ops;
		split_calls = 0;
		KT_EXPECT_EQ(peer_split_send_ok(nullptr, p, c.type, c.index), c.ok);
		KT_EXPECT_EQ(split_calls, c.calls);
	}
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 1;
	KT_EXPECT_FALSE(peer_split_send_ok(nullptr, nullptr, 5, 1));
	qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = mc;
	rts_upgrade_state = upgrade;
	p->pfe_type = 5;
	p->pfe_ops = saved_ops;
	mtx_unlock(&Giant);
}

// A backup takes updates only while it is marked master, inside an
// upgrade window, or as a peer accepted during one.
KTEST(PfeSend, WritabilityOutsideMastershipFollowsTheUpgradeWindow)
{
	struct pfe_peer_t *p = setup(7);
	struct rts_ifstate_client *client = p->pfe_ifclient;
	p->pfe_ifclient = reinterpret_cast<struct rts_ifstate_client *>(&cap);   // only tested for presence
	uint8_t master = rts_re_roles.master;
	int upgrade = rts_upgrade_state;
	struct {
		uint8_t master;
		int upgrade;
		uint8_t issu_peer;
		bool ok;
	} cases[] = {{1, 0, 0, true}, {0, 0, 0, false}, {0, 49, 0, true}, {0, 191, 0, true}, {0, 192, 0, false},
		{0, 48, 1, true}};
	for (auto &c : cases) {
		rts_re_roles.master = c.master;
		rts_upgrade_state = c.upgrade;
		p->pfe_issu_peer = c.issu_peer;
		KT_EXPECT_EQ(peer_socket_writeable(p, 2), c.ok);
	}
	rts_re_roles.master = master;
	rts_upgrade_state = upgrade;
	p->pfe_issu_peer = 0;
	p->pfe_ifclient = client;
	peer_free_outbuf(p);
	mtx_unlock(&Giant);
}

// A request encoded once for the peers that take it: IDR outside the
// upgrade's TLV window, TLV (and marked so) inside it; the set says who
// was sent to, and the peers are flushed at once.
KTEST(PfeSend, MultiStatsRequestIsEncodedOnceAndFlushed)
{
	struct pfe_peer_t *a = setup(24);
	struct pfe_peer_t *b = online_peer(25);
	struct pfe_peer_t *c = online_peer(26);
	a->pfe_rcv.pfe_rcv_modes[11][17] = 4;
	c->pfe_rcv.pfe_rcv_modes[11][17] = 4;
	(void)b;
	int upgrade = rts_upgrade_state;
	struct mbuf *msg = rts_idl_chain_new();
	KT_ASSERT_TRUE(msg != nullptr);
	for (int window : (const int[]){0, 100}) {
		rts_upgrade_state = window;
		cap.n = 0;
		struct pfestat_mask mask;
		KT_ASSERT_EQ(peer_send_multi_stats_idl(rts_idl_head(msg), 11, 17, 255, 0, &mask, nullptr), 0);
		KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(a)));
		KT_EXPECT_FALSE(pfestat_mask_test(&mask, (uint32_t)peer_index(b)));
		KT_EXPECT_TRUE(pfestat_mask_test(&mask, (uint32_t)peer_index(c)));
		KT_EXPECT_GE(mask.nbits, 64u);
		KT_ASSERT_EQ(cap.n, 2);   // written without waiting for the timer
		for (int i = 0; i < 2; i++) {
			const uint8_t *inner = cap.head[i] + 8;
			KT_EXPECT_EQ(be16dec(inner), 11);
			KT_EXPECT_EQ(be16dec(inner + 2), 17);
			KT_EXPECT_EQ((inner[6] & IPC_FLAGS_TLV) != 0, window != 0);
			KT_EXPECT_EQ(cap.len[i], 8 + 8 + (int)((be16dec(inner + 4) + 3u) & ~3u));
		}
	}
	rts_upgrade_state = upgrade;
	m_freem(msg);
	mtx_unlock(&Giant);
}
