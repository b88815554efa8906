// Asynchronous opaque queries to the engines: a waiting query's slot and
// its answer, a query nobody waits for, and the slot's generation that a
// late reply must match.
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/async_opaque.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct req79 {
	struct async_opaque_msg h;
	struct async_opaque_head head;
	uint8_t data[8];
};

req79 query(uint16_t ifd, uint16_t flags)
{
	req79 r;
	memset(&r, 0, sizeof(r));
	r.h.version = ASYNC_OPAQUE_VERSION;
	r.h.type = RTS_TYPE_ASYNC_OPAQUE;
	r.h.op = RTM_GET;
	r.h.len = sizeof(r);
	r.h.seq = 0x10203;
	r.h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	r.h.subtype = 5;
	r.h.flags = flags;
	r.h.data_len = sizeof(r.head) + sizeof(r.data);
	r.head.ifd_index = ifd;
	r.head.data_len = sizeof(r.data);
	r.head.echo_byte = 0x42;
	return r;
}

} // namespace

KTEST(AsyncOpaquePfe, AQueryNoEngineServesIsAnsweredAtOnce)
{
	struct socket *so = kt_rts_socket();
	ifmsgtest::setup();
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, "xe-0/4/0"));
	struct ifd_t *ifd = ifd_find("xe-0/4/0", 8);
	KT_ASSERT_TRUE(ifd != nullptr);
	KT_ASSERT_TRUE(async_opaque_query_hook == async_opaque_query_proc);

	// Nobody waits: sent (to no engine) and answered with the send's result.
	req79 r = query(ifd->ifd_index, 0);
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<uint8_t *>(&r), sizeof(r))), 0);
	KT_EXPECT_EQ(kt_rts_recv(so, nullptr, 0), -1);

	// A waiting query whose engines owe nothing gets the empty answer: the
	// header, the head with its echo byte, no data; its slot is free again.
	uint64_t gen = async_opaque_query_gen;
	r = query(ifd->ifd_index, ASYNC_OPAQUE_MSG_ACK_REQD);
	KT_ASSERT_EQ(kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<uint8_t *>(&r), sizeof(r))), 0);
	uint8_t got[128] = {};
	KT_ASSERT_EQ(kt_rts_recv(so, got, sizeof(got)), 44);
	struct async_opaque_msg h;
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.len, 44u);
	KT_EXPECT_EQ(h.op, RTM_GET);
	KT_EXPECT_EQ(h.subtype, 5u);
	KT_EXPECT_EQ(h.data_len, 12u);
	struct async_opaque_head head;
	memcpy(&head, got + 32, sizeof(head));
	KT_EXPECT_EQ(head.data_len, 0u);
	KT_EXPECT_EQ(head.echo_byte, 0x42u);
	KT_EXPECT_EQ(head.status, 0u);
	KT_EXPECT_EQ(async_opaque_query_gen, gen + 1);
	KT_ASSERT_TRUE(async_opaque_queries != nullptr);
	for (uint32_t i = 0; i < ASYNC_OPAQUE_NQUERIES; i++)
		KT_EXPECT_EQ(async_opaque_queries[i].in_use, 0u);
	// A stale generation finds nothing, even in a slot taken since.
	KT_EXPECT_TRUE(async_opaque_query_lookup(0, gen + 1) == nullptr);
	KT_EXPECT_TRUE(async_opaque_query_lookup(ASYNC_OPAQUE_NQUERIES, 1) == nullptr);

	// A head whose data runs past the message is not sent.
	r = query(ifd->ifd_index, ASYNC_OPAQUE_MSG_ACK_REQD);
	r.head.data_len = 200;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<uint8_t *>(&r), sizeof(r))), EINVAL);
	for (uint32_t i = 0; i < ASYNC_OPAQUE_NQUERIES; i++)
		KT_EXPECT_EQ(async_opaque_queries[i].in_use, 0u);
	soclose(so);
}

// A reply whose request is gone, or of another kind, is dropped.
KTEST(AsyncOpaquePfe, RepliesOfNoQueryAreDropped)
{
	uint8_t m[8 + 12 + 4] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(m);
	h->type = ASYNC_OPAQUE_IPC_TYPE;
	h->subtype = 5;
	h->length = 16;
	be16enc(m + 8 + 2, 0x7777);   // no such request id
	mtx_lock(&Giant);
	KT_EXPECT_EQ(async_opaque_pfe_msg_reply_handler(m, 0), 0);
	h->length = 4;
	KT_EXPECT_EQ(async_opaque_pfe_msg_reply_handler(m, 0), ENOMEM);
	mtx_unlock(&Giant);
}
