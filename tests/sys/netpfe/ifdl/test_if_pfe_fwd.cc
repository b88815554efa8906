// Forwarding to the master: a message reaches the replication socket as
// one frame (outer header, the inner header in network order, the body),
// chained over clusters when long; without a replication socket it is
// refused and counted on the peer; the next-hop layer's forward uses it.
#include "lib/libidl/idl_schema.h"
#include "schema/pfe_peer_net.h"
#include "sys/mbuf.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rtsock_idl.h"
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

namespace {

struct repl_pair {
	struct socket *a = nullptr, *b = nullptr, *saved = nullptr;
	bool up = false;
	repl_pair()
	{
		uint32_t old_space = ktproto_recvspace;
		ktproto_recvspace = 16384;
		up = ktproto_pair(SOCK_SEQPACKET, &a, &b) == 0;
		ktproto_recvspace = old_space;
		saved = replication_sock;
		replication_sock = a;
	}
	~repl_pair()
	{
		replication_sock = saved;
		if (a != nullptr)
			soclose(a);
		if (b != nullptr)
			soclose(b);
	}
	// The next frame's inner header and body, or -1 when none came.
	int next(uint8_t *buf, uint32_t size)
	{
		int len = 0;
		return pfet::recv_record(b, buf, size, &len) == 0 ? len : -1;
	}
};

uint8_t *header(uint8_t *buf, uint16_t type, uint16_t subtype, uint16_t len)
{
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(buf);
	h->type = type;
	h->subtype = subtype;
	h->length = len;
	h->flags = 0;
	h->status = 0;
	return buf + 8;
}

} // namespace

// Inside an upgrade the resolve request and the bulk reports go in TLV
// form, the rest unchanged; bodies that cannot be read are dropped.
KTEST(IfPfeFwd, UpgradeForwardsReEncodeWhatTheMasterMayReadOtherwise)
{
	mtx_lock(&Giant);
	repl_pair rp;
	KT_ASSERT_TRUE(rp.up);
	static uint8_t msg[512], got[1024];
	// A resolve request for 192.0.2.7/32 through next hop 77.
	uint8_t *b = header(msg, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_ADDR, 16);
	be32enc(b, 77);
	be32enc(b + 4, 5);
	be16enc(b + 8, 32);
	b[10] = 2;
	const uint8_t a4[4] = { 192, 0, 2, 7 };
	memcpy(b + 12, a4, 4);
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	int len = rp.next(got, sizeof(got));
	KT_ASSERT_TRUE(len > 16);
	KT_EXPECT_EQ(be16dec(got + 8), (unsigned)PFE_MSG_TYPE_NHDB);
	KT_EXPECT_EQ(be16dec(got + 10), (unsigned)NH_MSG_RESOLVE_ISSU);
	KT_EXPECT_EQ(be16dec(got + 12), (unsigned)(len - 16));
	nhdb_msg_resolve_addr_request_issu_rec r = {};
	nhdb_msg_resolve_addr_request_issu_map map = {};
	KT_EXPECT_TRUE(idl_tlv_decode(&idl_schema_nhdb_msg_resolve_addr_request_issu, &r, &map, got + 16,
	                   (uint32_t)(len - 16), kernel_idl_alloc, nullptr) > 0);
	KT_EXPECT_EQ(r.nh_index, 77u);
	KT_EXPECT_EQ(r.resolve_arg, 5u);
	KT_EXPECT_EQ(r.aux_byte, 2);
	KT_EXPECT_EQ(r.address.len, 4u);
	KT_EXPECT_TRUE(r.address.len == 4 && memcmp(r.address.ptr.get(), a4, 4) == 0);
	idl_tlv_release(&idl_schema_nhdb_msg_resolve_addr_request_issu, &r, &map, kernel_idl_free, nullptr);
	// A prefix longer than the body: only what the body holds is taken.
	be16enc(b + 8, 128);
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	len = rp.next(got, sizeof(got));
	r = {};
	map = {};
	KT_EXPECT_TRUE(len > 16 && idl_tlv_decode(&idl_schema_nhdb_msg_resolve_addr_request_issu, &r, &map, got + 16,
	                               (uint32_t)(len - 16), kernel_idl_alloc, nullptr) > 0);
	KT_EXPECT_EQ(r.address.len, 4u);
	idl_tlv_release(&idl_schema_nhdb_msg_resolve_addr_request_issu, &r, &map, kernel_idl_free, nullptr);
	// Too short to be a request: dropped.
	header(msg, PFE_MSG_TYPE_NHDB, NH_MSG_RESOLVE_ADDR, 8);
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	KT_EXPECT_EQ(rp.next(got, sizeof(got)), -1);

	// A bulk link report of two devices, IDR in, TLV out.
	if_msg_ifd_mup_down_rec e[2] = {};
	e[0].ifd_index = 65;
	e[0].flags = 1;
	e[1].ifd_index = 66;
	e[1].flags = 2;
	if_msg_ifd_bulk_mup_down_rec bulk = {};
	KT_ASSERT_TRUE(bulk.entries.ptr.set(e));
	bulk.entries.count = 2;
	uint8_t *body = header(msg, IPC_MSG_TYPE_IFM, 90, 0);
	uint32_t n = idl_idr_encode(&idl_schema_if_msg_ifd_bulk_mup_down, &bulk, body, sizeof(msg) - 8);
	KT_ASSERT_TRUE(n > 0 && n < sizeof(msg) - 8);
	reinterpret_cast<struct pfe_ipc_hdr *>(msg)->length = (uint16_t)n;
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	len = rp.next(got, sizeof(got));
	KT_ASSERT_TRUE(len > 16);
	KT_EXPECT_EQ(be16dec(got + 10), 90u);
	if_msg_ifd_bulk_mup_down_rec back = {};
	if_msg_ifd_bulk_mup_down_map bmap = {};
	KT_EXPECT_TRUE(idl_tlv_decode(&idl_schema_if_msg_ifd_bulk_mup_down, &back, &bmap, got + 16, (uint32_t)(len - 16),
	                   kernel_idl_alloc, nullptr) > 0);
	KT_EXPECT_EQ(back.entries.count, 2u);
	if (back.entries.count == 2) {
		KT_EXPECT_EQ(back.entries.ptr.get()[1].ifd_index, 66u);
		KT_EXPECT_EQ(back.entries.ptr.get()[1].flags, 2u);
	}
	idl_tlv_release(&idl_schema_if_msg_ifd_bulk_mup_down, &back, &bmap, kernel_idl_free, nullptr);
	// A body that does not decode is dropped.
	header(msg, IPC_MSG_TYPE_IFM, 91, 3);
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	KT_EXPECT_EQ(rp.next(got, sizeof(got)), -1);
	// Anything else goes unchanged.
	uint8_t *other = header(msg, IPC_MSG_TYPE_IFM, 5, 4);
	be32enc(other, 0x01020304);
	if_pfe_message_issu_forward_to_master(nullptr, msg);
	len = rp.next(got, sizeof(got));
	KT_EXPECT_EQ(len, 20);
	KT_EXPECT_EQ(be32dec(got + 16), 0x01020304u);
	mtx_unlock(&Giant);
}
