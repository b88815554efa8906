// Asynchronous opaque messages (type 79) and the socket-replication stubs
// (type 80): what a daemon's request is refused for, the kernel's own
// handler of subtype 10, the events to the subscribers of their subtypes,
// and the reply built from the engines' answers.
#include "sys/net/if/if.h"
#include "sys/netrtsock/rtsock_async_opaque.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

struct req79 {
	struct async_opaque_msg h;
	uint8_t data[32];
};

req79 make(uint8_t op, uint8_t subtype, uint16_t ifd, uint16_t flags = 0, uint32_t data_len = 16)
{
	req79 r;
	memset(&r, 0, sizeof(r));
	r.h.version = ASYNC_OPAQUE_VERSION;
	r.h.type = RTS_TYPE_ASYNC_OPAQUE;
	r.h.op = op;
	r.h.len = sizeof(r);
	r.h.seq = 9;
	r.h.hdrlen = ASYNC_OPAQUE_HDRLEN;
	r.h.subtype = subtype;
	r.h.flags = flags;
	r.h.data_len = data_len;
	memcpy(r.data, &ifd, 2);
	r.data[12] = 0x5a;
	return r;
}

int send(struct socket *so, const req79 &r, uint32_t len = 0)
{
	return kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&r), len ? len : r.h.len));
}

int kernel_calls;
uint8_t kernel_seen[32];
void kernel_handler(void *data, uint32_t len, uint8_t)
{
	kernel_calls++;
	memcpy(kernel_seen, data, len < sizeof(kernel_seen) ? len : sizeof(kernel_seen));
}

uint16_t a_device(struct socket *so, const char *name)
{
	ifmsgtest::setup();
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, name));
	struct ifd_t *ifd = ifd_find(name, (uint32_t)strlen(name));
	return ifd != nullptr ? ifd->ifd_index : 0;
}

} // namespace

KTEST(AsyncOpaque, RequestsAreCheckedAndRoutedBySubtype)
{
	struct socket *so = kt_rts_socket();
	uint16_t ifd = a_device(so, "xe-0/3/0");
	KT_ASSERT_TRUE(ifd != 0);
	KT_ASSERT_EQ(rts_async_opaque_kernel_handler_register(ASYNC_OPAQUE_KERNEL_SUBTYPE, kernel_handler), 0);
	KT_EXPECT_EQ(rts_async_opaque_kernel_handler_register(ASYNC_OPAQUE_NTYPES, kernel_handler), -1);
	kernel_calls = 0;

	struct {
		req79 r;
		uint32_t sent;
		int error;
	} cases[] = {
		{ make(RTM_GET, 10, ifd), 31, EMSGSIZE },                   // shorter than the header
		{ make(RTM_GET, 10, ifd, 0, 0), 0, EINVAL },                // no data
		{ make(RTM_GET, 10, ifd, 0, 40), 0, EMSGSIZE },             // data past the end
		{ make(RTM_GET, 10, ifd, 0x11), 0, EAGAIN },                // waiting on a non-blocking socket
		{ make(RTM_GET, 10, 0x7fff), 0, ENOENT },                   // no such device
		{ make(RTM_CHANGE, 10, ifd), 0, EOPNOTSUPP },
		{ make(RTM_GET, 20, ifd), 0, EOPNOTSUPP },                  // no such subtype
		{ make(RTM_GET, 3, ifd), 0, EOPNOTSUPP },
	};
	cases[0].r.h.len = 31;
	for (auto &c : cases)
		KT_EXPECT_EQ(send(so, c.r, c.sent), c.error);
	req79 hdr = make(RTM_GET, 10, ifd);
	hdr.h.hdrlen = 28;
	KT_EXPECT_EQ(send(so, hdr), EINVAL);
	KT_EXPECT_EQ(kernel_calls, 0);

	// Subtype 10 is the kernel's own: its handler gets the data.
	KT_EXPECT_EQ(send(so, make(RTM_GET, 10, ifd)), 0);
	KT_EXPECT_EQ(kernel_calls, 1);
	KT_EXPECT_EQ(kernel_seen[12], 0x5a);
	KT_EXPECT_EQ(send(so, make(RTM_ADD, 10, ifd)), 0);
	KT_EXPECT_EQ(kernel_calls, 2);
	rts_async_opaque_kernel_handler_register(ASYNC_OPAQUE_KERNEL_SUBTYPE, nullptr);

	// Socket replication is not served.
	req79 w = make(RTM_GET, 0, ifd);
	w.h.type = RTS_TYPE_WSR;
	KT_EXPECT_EQ(send(so, w), EOPNOTSUPP);
	soclose(so);
}

KTEST(AsyncOpaque, EventsReachTheSubscribersOfTheirSubtype)
{
	struct socket *all = kt_rts_socket(), *some = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_set_topics(all, 1ull << RTS_TOPIC_ASYNC_OPAQUE), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(some, 1ull << RTS_TOPIC_ASYNC_OPAQUE), 0);
	uint8_t sub[12] = { (uint8_t)RTS_TOPIC_ASYNC_OPAQUE, 1 };
	le64enc(sub + 4, 1ull << 7);
	KT_ASSERT_EQ(kt_rts_setopt(some, ROUTE_SUBTYPES, sub, sizeof(sub)), 0);
	const uint8_t data[5] = { 9, 8, 7, 6, 5 };
	rts_async_opaque_report(1, 3, data, sizeof(data));
	uint8_t got[128];
	memset(got, 0xee, sizeof(got));
	KT_ASSERT_EQ(kt_rts_recv(all, got, sizeof(got)), 40);
	struct async_opaque_msg h;
	memcpy(&h, got, sizeof(h));
	KT_EXPECT_EQ(h.version, ASYNC_OPAQUE_VERSION);
	KT_EXPECT_EQ(h.type, RTS_TYPE_ASYNC_OPAQUE);
	KT_EXPECT_EQ(h.op, 1u);
	KT_EXPECT_EQ(h.len, 40u);
	KT_EXPECT_EQ(h.hdrlen, ASYNC_OPAQUE_HDRLEN);
	KT_EXPECT_EQ(h.subtype, 3u);
	KT_EXPECT_EQ(h.data_len, 5u);
	KT_EXPECT_EQ(memcmp(got + 32, data, 5), 0);
	KT_EXPECT_EQ(got[37] | got[38] | got[39], 0);
	KT_EXPECT_EQ(kt_rts_recv(some, got, sizeof(got)), -1);   // not its subtype
	rts_async_opaque_report(1, 7, data, sizeof(data));
	KT_EXPECT_EQ(kt_rts_recv(some, got, sizeof(got)), 40);
	KT_EXPECT_EQ(kt_rts_recv(all, got, sizeof(got)), 40);
	rts_async_opaque_report(2, 7, data, sizeof(data));   // only adds are reported
	KT_EXPECT_EQ(kt_rts_recv(all, got, sizeof(got)), -1);
	// An event too long for one plain message is lost, not delivered in pieces.
	static uint8_t big[RTS_MAX_PLAIN_LEN];
	rts_async_opaque_report(1, 3, big, sizeof(big) - ASYNC_OPAQUE_HDRLEN + 4);
	KT_EXPECT_EQ(kt_rts_recv(all, got, sizeof(got)), -1);
	rts_async_opaque_report(1, 3, big, sizeof(big) - ASYNC_OPAQUE_HDRLEN);
	KT_EXPECT_EQ(kt_rts_recv(all, got, sizeof(got)), (int)RTS_MAX_PLAIN_LEN);
	soclose(some);
	soclose(all);
}

KTEST(AsyncOpaque, TheReplyCombinesTheEnginesAnswers)
{
	struct async_opaque_replies q = {};
	auto reply = [&](uint8_t status, const char *data) {
		uint8_t b[64] = {};
		struct async_opaque_head head = {};
		head.status = status;
		head.data_len = (uint16_t)strlen(data);
		memcpy(b, &head, sizeof(head));
		memcpy(b + sizeof(head), data, strlen(data));
		rts_async_opaque_pfe_msg_reply(&q, b, (uint32_t)strlen(data));
	};
	reply(1, "abcde");
	reply(2, "123456789");
	KT_EXPECT_EQ(q.total, 8u + 12u);
	uint8_t m[128];
	uint32_t n = rts_async_opaque_reply_list_mput(m, RTM_GET, 77, 5, &q);
	KT_ASSERT_EQ(n, 64u);
	struct async_opaque_msg h;
	memcpy(&h, m, sizeof(h));
	KT_EXPECT_EQ(h.len, 64u);
	KT_EXPECT_EQ(h.seq, 77u);
	KT_EXPECT_EQ(h.subtype, 5u);
	KT_EXPECT_EQ(h.data_len, 32u);
	KT_EXPECT_EQ(m[43], 2u);   // the worst status
	// The newest reply first, each padded to a word.
	KT_EXPECT_EQ(memcmp(m + 44, "123456789\0\0\0abcde\0\0\0", 20), 0);
	rts_async_opaque_replies_free(&q);
	KT_EXPECT_TRUE(q.head == nullptr);
}
