// The device-route kernel thread: what a producer writes on the routing
// socket comes back on the thread's own socket and reaches the library;
// frames that are not messages never stop it.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "schema/gencfg.h"
#include "schema/rtsmsg.h"
#include "sys/netdevrt/devrt_kernel_thread.h"
#include "sys/netrtsock/rtsock_filter_wire.h"
#include "sys/sys/endian.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netdevrt/devrt_fixture.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"

using namespace devrttest;

namespace {

// A device route as a producer writes it: a user route of family 57 to
// local.remote/16 whose data is the routing socket's record (kind 5,
// marked shown to readers, and length in network order, then the device
// route's TLV).
int write_route(struct socket *so, uint8_t op, uint8_t local, uint8_t remote, const struct devrt_info *info)
{
	ktrt::req r;
	ktrt::req_init(&r, op, 0, 16, 0, nullptr);
	r.m->af = DEVRT_AF;
	r.m->nh_type = 0;
	r.prefix[0] = local;
	r.prefix[1] = remote;
	r.prefix[2] = r.prefix[3] = 0;
	static uint8_t data[6144];
	if (info != nullptr) {
		uint32_t n = tlv_encode_devrt_info_0(info, data + 4, sizeof(data) - 4);
		be16enc(data, RT_DATA_SHOWN | DEVRT_OPAQUE_SUBTYPE);
		be16enc(data + 2, (uint16_t)n);
		r.m->attr_type = RT_QUAL_OPAQUE;
		r.m->attr_data.ptr.set(data);
		r.m->attr_data.len = n + 4;
	}
	return ktrt::send(so, &r);
}

// Bytes queued on the thread's socket as if the routing socket had put
// them there.
void queue_frame(const uint8_t *b, uint32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)len, b);
	SOCKBUF_LOCK(&devrt_sock->so_rcv);
	sbappendrecord_locked(&devrt_sock->so_rcv, m);
	sorwakeup_locked(devrt_sock);
}

// A frame of len bytes: the magic, the length word the thread takes the
// size from, a blob's selector, and a blob no decoder takes (its lengths
// all ones).
void queue_garbage(uint32_t magic, uint32_t len)
{
	static uint8_t b[2048];
	memset(b, 0xff, sizeof(b));
	le32enc(b, magic);
	le32enc(b + 4, len - 12);
	le32enc(b + 8, RTS_TYPE_GENCFG);
	queue_frame(b, len);
}

// A stacking blob encoded as the routing socket sends it.
void queue_blob(uint16_t minor)
{
	auto *g = static_cast<gencfg_msg_rec *>(malloc(sizeof(gencfg_msg_rec), M_TEMP, M_WAITOK | M_ZERO));
	g->hdr.version = 105;
	g->hdr.type = RTS_TYPE_GENCFG;
	g->hdr.op = RTM_ADD;
	g->gm_major = DEVRT_GENCFG_VC_BLOB;
	g->gm_minor = minor;
	rts_msg_rec msg = {};
	msg.rts_msg_type = RTS_TYPE_GENCFG;
	msg.member.set(g);
	static uint8_t buf[512];
	uint32_t n = idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	free(g, M_TEMP);
	queue_frame(buf, n);
}

} // namespace

// The thread runs from start-up on this board, reads the routes a producer
// writes through its socket's filter, and applies them once the marker
// commits them; a route of another family never reaches it.
KTEST_BOOT(DevrtThread, FollowsTheProducersRoutes, DEVRT_THREAD_BOOT)
{
	KT_ASSERT_TRUE(start(67));
	KT_ASSERT_TRUE(devrt_kernel_thread != nullptr && devrt_sock != nullptr);
	qzv_vc_member_presence = qzv_vc_member_valid = 0;
	struct socket *so = kt_rts_socket();
	route self(0, 0, 0, 1, 0), m2(0, 6, 2, 3, 0), m4(0, 12, 4, 4, 0);
	marker mk;
	uint32_t routes = devrt_kernel_stats.dks_routes;
	KT_ASSERT_EQ(write_route(so, RTM_ADD, 0, 0, self.info), 0);
	KT_ASSERT_EQ(write_route(so, RTM_ADD, 0, 6, m2.info), 0);
	KT_ASSERT_EQ(write_route(so, RTM_ADD, 0, 12, m4.info), 0);
	KT_ASSERT_TRUE(settle([&] { return devrt_kernel_stats.dks_routes >= routes + 3; }));
	KT_EXPECT_EQ(qzv_vc_member_presence, 0u);   // nothing committed yet
	KT_ASSERT_EQ(write_route(so, RTM_ADD, 0, 255, mk.info), 0);
	KT_ASSERT_TRUE(settle([&] { return qzv_vc_member_presence == ((1u << 0) | (1u << 2) | (1u << 4)); }));
	KT_EXPECT_EQ(qzv_vc_member_valid, (1u << 0) | (1u << 2));
	KT_EXPECT_EQ(qzv_vc_member_modes[2], 3u);
	KT_EXPECT_EQ(qzv_vc_member_modes[4], 4u);
	// The table keeps the routes: a member leaves with its route.
	KT_ASSERT_EQ(write_route(so, RTM_DELETE, 0, 6, nullptr), 0);
	KT_ASSERT_TRUE(settle([&] { return qzv_vc_member_presence == ((1u << 0) | (1u << 4)); }));
	KT_EXPECT_EQ(qzv_vc_member_valid, 1u << 0);
	KT_EXPECT_EQ(write_route(so, RTM_DELETE, 0, 6, nullptr), ENOENT);
	// An IPv4 route does not pass the socket's filter.
	routes = devrt_kernel_stats.dks_routes;
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADD, 0xc6336400, 24, 0, nullptr);
	r.m->nh_type = 0;
	KT_ASSERT_EQ(ktrt::send(so, &r), 0);
	KT_ASSERT_EQ(write_route(so, RTM_DELETE, 0, 12, nullptr), 0);
	KT_ASSERT_TRUE(settle([&] { return (qzv_vc_member_presence & (1u << 4)) == 0; }));
	KT_EXPECT_EQ(devrt_kernel_stats.dks_routes, routes + 1);
	KT_ASSERT_EQ(write_route(so, RTM_DELETE, 0, 0, nullptr), 0);
	KT_ASSERT_EQ(write_route(so, RTM_DELETE, 0, 255, nullptr), 0);
	soclose(so);
}

// Frames that are not messages never stop the thread: a wrong magic and
// undecodable messages are logged and dropped, the next good one applied;
// the message buffer grows only for a larger message.
KTEST_BOOT(DevrtThread, SkipsBadFramesAndKeepsItsBuffer, DEVRT_THREAD_BOOT)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	KT_ASSERT_TRUE(devrt_sock != nullptr);
	struct devrt_kernel_stats before = devrt_kernel_stats;
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	queue_garbage(0x1234, 64);
	queue_blob(7);
	KT_ASSERT_TRUE(settle([&] { return r->count('g') == 1; }));
	KT_EXPECT_EQ(devrt_kernel_stats.dks_bad_magic, before.dks_bad_magic + 1);
	queue_garbage(RTS_IDL_IDR_MAGIC, 400);
	queue_garbage(RTS_IDL_IDR_MAGIC, 1012);
	uint32_t grown = 0;
	KT_ASSERT_TRUE(settle([&] { return devrt_kernel_stats.dks_decode_errors == before.dks_decode_errors + 2; }));
	grown = devrt_kernel_stats.dks_buffer_grown;
	KT_EXPECT_EQ(devrt_kernel_stats.dks_buffer_size, 1012u > before.dks_buffer_size ? 1012u : before.dks_buffer_size);
	queue_garbage(RTS_IDL_TLV_MAGIC, 512);
	queue_blob(8);
	KT_ASSERT_TRUE(settle([&] { return r->count('g') == 2; }));
	KT_EXPECT_EQ(r->ev[r->n - 1].b, 8u);
	KT_EXPECT_EQ(devrt_kernel_stats.dks_decode_errors, before.dks_decode_errors + 3);
	KT_EXPECT_EQ(devrt_kernel_stats.dks_buffer_grown, grown);   // 512 fits what 1012 made
	KT_EXPECT_EQ(devrt_kernel_stats.dks_reopened, before.dks_reopened);
	char out[4096];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "invalid magic[4660] in devrt_kernel_process:493") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "rtsock idl decode error[") != nullptr);
	kt_klog_close(klog);
}

// The start-up step: without the platform's processing property the
// thread is not started, with the reason logged; withheld, not a word.
KTEST_BOOT(DevrtThread, NeedsThePlatformsProperty, DEVRT_THREAD_BOOT)
{
	uint8_t saved = wpf->props->rtsock_byte;
	wpf->props->rtsock_byte &= (uint8_t)~WPF_RTSOCK_DEVRT_THREAD;
	struct proc *running = devrt_kernel_thread;
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	devrt_kernel_thread_start(nullptr);
	wpf->props->rtsock_byte = saved;
	KT_EXPECT_TRUE(devrt_kernel_thread == running);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "devrt_kernel_thread_start: devrt_kernel_thread not started; no kernel DEVRT processing") !=
	    nullptr);
	wpf->props->devrt_thread_withheld = 1;
	seq = msgbufp->write_seq;
	devrt_kernel_thread_start(nullptr);
	wpf->props->devrt_thread_withheld = 0;
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(devrt_kernel_thread == running);
	KT_EXPECT_TRUE(strstr(out, "devrt_kernel_thread") == nullptr);
	kt_klog_close(klog);
}

// The socket's filter program as the thread lays it out: thirteen
// instructions of 32 bytes behind the header, the fifth skipping 256 bytes
// to the last when false.
KTEST_BOOT(DevrtThread, FilterProgramLayout, DEVRT_THREAD_BOOT)
{
	KT_ASSERT_TRUE(devrt_rtsock_filter != nullptr);
	const uint8_t *f = devrt_rtsock_filter;
	KT_EXPECT_EQ(le16dec(f + 14), 416u);
	const uint8_t *i4 = f + 16 + 4 * 32;
	KT_EXPECT_EQ(le32dec(i4), 256u);
	KT_EXPECT_EQ(le16dec(i4 + 12), (uint32_t)RTS_FE_OP);
	KT_EXPECT_EQ(le32dec(i4 + 16), 5u);
	const uint8_t *i10 = f + 16 + 10 * 32;
	KT_EXPECT_EQ(le16dec(i10 + 12), (uint32_t)RTS_FE_INT);
	KT_EXPECT_EQ(le16dec(i10 + 14), 20u);
	KT_EXPECT_EQ(le32dec(i10 + 16), 57u);
	KT_EXPECT_EQ(memcmp(f + 16 + 16, "rtentry_t", 10), 0);
	KT_EXPECT_EQ(le16dec(f + 16 + 14), 26u);
}

