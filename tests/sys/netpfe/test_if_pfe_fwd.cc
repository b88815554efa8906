// Forwarding to the master: a message reaches the replication socket as
// one frame (outer header, the inner header in network order, the body),
// chained over clusters when long; without a replication socket it is
// refused and counted on the peer; the next-hop layer's forward uses it.
#include "sys/mbuf.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/nettnp/rdp.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/netpfe/pfe_fixture.h"

extern int (*rt_pfe_forward_to_master)(const uint8_t *msg);

namespace {

// A message of type 3, subtype 5 and a body of n bytes counting up.
uint8_t *message(uint32_t n)
{
	static uint8_t buf[8 + 4096];
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(buf);
	h->type = 3;
	h->subtype = 5;
	h->length = (uint16_t)n;
	h->flags = 0x21;
	h->status = 0;
	for (uint32_t i = 0; i < n; i++)
		buf[8 + i] = (uint8_t)i;
	return buf;
}

} // namespace

KTEST(IfPfeFwd, MessagesReachTheReplicationSocketAsOneFrame)
{
	struct socket *a = nullptr, *b = nullptr;
	uint32_t old_space = ktproto_recvspace;
	ktproto_recvspace = 16384;
	int pe = ktproto_pair(SOCK_SEQPACKET, &a, &b);
	ktproto_recvspace = old_space;
	KT_ASSERT_EQ(pe, 0);
	struct pfe_peer_t peer = {};
	// No replication socket: refused and counted.
	mtx_lock(&Giant);
	struct socket *saved = replication_sock;
	replication_sock = nullptr;
	KT_EXPECT_EQ(if_pfe_message_forward_to_master(&peer, message(4)), EINVAL);
	KT_EXPECT_EQ(peer.pfe_cnt.fwd_failures, 1u);
	// Without a peer nothing is counted.
	KT_EXPECT_EQ(if_pfe_message_forward_to_master(nullptr, message(4)), EINVAL);
	replication_sock = a;
	static const uint32_t sizes[] = { 0, 20, 2032, 2033, 3000 };
	for (uint32_t n : sizes) {
		KT_EXPECT_EQ(if_pfe_message_forward_to_master(&peer, message(n)), 0);
		static uint8_t got[8192];
		int len = 0;
		KT_ASSERT_EQ(pfet::recv_record(b, got, sizeof(got), &len), 0);
		KT_EXPECT_EQ(len, (int)(16 + n));
		KT_EXPECT_EQ(be16dec(got), 1u);
		KT_EXPECT_EQ(be16dec(got + 2), 0u);
		KT_EXPECT_EQ(be16dec(got + 4), n + 8);
		KT_EXPECT_EQ(be16dec(got + 8), 3u);
		KT_EXPECT_EQ(be16dec(got + 10), 5u);
		KT_EXPECT_EQ(be16dec(got + 12), n);
		KT_EXPECT_EQ(got[14], 0x21);
		bool body_ok = true;
		for (uint32_t i = 0; i < n; i++)
			body_ok = body_ok && got[16 + i] == (uint8_t)i;
		KT_EXPECT_TRUE(body_ok);
	}
	KT_EXPECT_EQ(peer.pfe_cnt.fwd_failures, 1u);
	// The next-hop layer's forward goes the same way.
	KT_ASSERT_TRUE(rt_pfe_forward_to_master != nullptr);
	KT_EXPECT_EQ(rt_pfe_forward_to_master(message(12)), 0);
	static uint8_t got[64];
	int len = 0;
	KT_EXPECT_EQ(pfet::recv_record(b, got, sizeof(got), &len), 0);
	KT_EXPECT_EQ(len, 28);
	KT_EXPECT_EQ(if_pfe_message_forward_ipc_data_to_scc(&peer, message(6) + 8), 0);
	KT_EXPECT_EQ(pfet::recv_record(b, got, sizeof(got), &len), 0);
	KT_EXPECT_EQ(len, 22);
	replication_sock = saved;
	mtx_unlock(&Giant);
	soclose(a);
	soclose(b);
}
