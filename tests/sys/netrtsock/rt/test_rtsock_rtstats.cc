// Route statistics and routing-socket message statistics on a routing
// socket: the length, family, op and flag checks of route statistics, the
// reply from the kernel's counters, and message statistics enabled, read,
// summed over a process's sockets, cleared and disabled.
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/rt/rtsock_rtstats.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

uint8_t reply[4096];

struct rtsm_req {
	uint8_t op = RTM_GET, version = RTS_RTSM_VERSION;
	uint32_t hdrlen = RTS_RTSM_HDRLEN;
	uint8_t af = 2;
	uint16_t table = 0;
	uint8_t kind = 1;
	uint8_t prefix[4] = { 10, 77, 0, 0 };
	uint16_t plen = 16;
	uint8_t block1 = 0;
	uint16_t flags = 0, engines = 0;
	int32_t len = -1;   // the total length, -1: what the parts need
	uint32_t owner = 0;
};

struct mbuf *rtsm_msg(const rtsm_req &r)
{
	static uint8_t b[256];
	memset(b, 0, sizeof(b));
	uint32_t need = r.hdrlen + 4 * ((r.plen + 31u) / 32 + (r.block1 + 3u) / 4);
	uint32_t len = r.len >= 0 ? (uint32_t)r.len : need;
	kt_rts_plain_hdr(b, RTS_TYPE_RTSM, r.version, r.op, len, r.hdrlen, 0x21);
	b[RTS_RTSM_KIND] = r.kind;
	le16enc(b + RTS_RTSM_TABLE, r.table);
	b[RTS_RTSM_AF] = r.af;
	b[RTS_RTSM_RTTYPE] = RTT_USER;
	le16enc(b + RTS_RTSM_PLEN, r.plen);
	le32enc(b + RTS_RTSM_VALUE, r.owner);
	b[RTS_RTSM_BLOCK1] = r.block1;
	le16enc(b + RTS_RTSM_PFE_COUNT, r.engines);
	le16enc(b + RTS_RTSM_FLAGS, r.flags);
	if (r.hdrlen >= RTS_RTSM_HDRLEN && r.hdrlen + 4 <= sizeof(b))
		memcpy(b + r.hdrlen, r.prefix, 4);
	return kt_rts_mbuf(b, len);
}

// A discard route to 10.77.0.0/16 that keeps counters, or 10.78.0.0/16
// without them.
struct route_fixture {
	struct rtb *t = rt_table_get(2, 0);
	struct rtentry *counted = nullptr, *uncounted = nullptr;
	route_fixture()
	{
		uint8_t p[4] = { 10, 77, 0, 0 }, q[4] = { 10, 78, 0, 0 };
		counted = rt_add(t, 16, p, 0, RTT_USER, 0, RTF_STATS, discard(), nullptr);
		uncounted = rt_add(t, 16, q, 0, RTT_USER, 0, 0, discard(), nullptr);
	}
	~route_fixture()
	{
		if (counted != nullptr)
			rt_delete(t, counted);
		if (uncounted != nullptr)
			rt_delete(t, uncounted);
	}
	static struct rnh_t *discard()
	{
		struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
		nh->rnh_type = RNH_DISCARD;
		rnh_attach(nh);
		rnh_ref_take(nh);
		return nh;
	}
};

} // namespace

KTEST(RouteStatsMsg, KernelCountersAnswerAtOnce)
{
	route_fixture f;
	KT_ASSERT_NE(f.counted, nullptr);
	uint32_t *s = rt_stats(f.counted);
	s[0] = 2;   // bytes 0x1_00000002
	s[1] = 1;
	s[2] = 5;   // packets
	s[3] = 0;
	struct socket *so = kt_rts_socket();
	// Kind 1 reads the kernel's counters; a kind that names none gives the
	// route without them.
	struct {
		uint8_t kind;
		uint8_t rec_flags;
		uint64_t bytes, packets;
	} cases[] = { { 1, RTS_RTSM_REC_KERNEL, 0x100000002ull, 5 }, { 0, 0, 0, 0 }, { 9, 0, 0, 0 } };
	for (const auto &c : cases) {
		rtsm_req r;
		r.kind = c.kind;
		KT_ASSERT_EQ(kt_rts_send(so, rtsm_msg(r)), 0);
		// 48 bytes, one prefix word, one 36-byte record.
		KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 88);
		KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_RTSM_VERSION);
		KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_RTSM);
		KT_EXPECT_EQ(reply[RTS_HDR_OP], RTM_GET);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), 88u);
		KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x21u);
		KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_RTSM_HDRLEN);
		KT_EXPECT_EQ(reply[RTS_RTSM_KIND], c.kind);
		KT_EXPECT_EQ(reply[RTS_RTSM_AF], 2);
		KT_EXPECT_EQ(reply[RTS_RTSM_RTTYPE], RTT_USER);
		KT_EXPECT_EQ(le16dec(reply + RTS_RTSM_PLEN), 16);
		KT_EXPECT_EQ(reply[RTS_RTSM_BLOCK1], 36);
		KT_EXPECT_EQ(le16dec(reply + RTS_RTSM_PENDING), 0);
		KT_EXPECT_EQ(memcmp(reply + RTS_RTSM_HDRLEN, "\x0a\x4d\x00\x00", 4), 0);
		struct rts_rtsm_record rec;
		memcpy(&rec, reply + RTS_RTSM_HDRLEN + 4, sizeof(rec));
		KT_EXPECT_EQ(rec.counters[0], c.bytes);
		KT_EXPECT_EQ(rec.counters[1], c.packets);
		KT_EXPECT_EQ(rec.sec, 0u);
		KT_EXPECT_EQ(rec.usec, 0u);
		KT_EXPECT_EQ(rec.flags, c.rec_flags);
		KT_EXPECT_EQ(rec.three, 3);
		KT_EXPECT_EQ(rec.zero, 0);
	}
	KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	soclose(so);
}

KTEST(RouteStatsMsg, MalformedRequestsAreRefused)
{
	route_fixture f;
	KT_ASSERT_NE(f.counted, nullptr);
	struct socket *so = kt_rts_socket();
	auto with = [](auto fn) {
		rtsm_req r;
		fn(r);
		return r;
	};
	struct {
		rtsm_req r;
		int error;
	} cases[] = {
		{ with([](rtsm_req &r) { r.len = 44; }), EMSGSIZE },
		{ with([](rtsm_req &r) { r.hdrlen = 56; r.len = 52; }), EMSGSIZE },
		{ with([](rtsm_req &r) { r.hdrlen = 44; }), EINVAL },
		{ with([](rtsm_req &r) { r.version = 100; r.hdrlen = 20; r.len = 48; }), EINVAL },
		{ with([](rtsm_req &r) { r.len = 48; }), EMSGSIZE },                    // the prefix word missing
		{ with([](rtsm_req &r) { r.block1 = 5; r.len = 56; }), EMSGSIZE },       // the block missing
		{ with([](rtsm_req &r) { r.block1 = 5; }), 0 },
		{ with([](rtsm_req &r) { r.version = 100; r.hdrlen = 24; r.len = 24; }), ENOPROTOOPT },   // no family given
		{ with([](rtsm_req &r) { r.af = 0; }), ENOPROTOOPT },
		{ with([](rtsm_req &r) { r.af = 81; }), ENOPROTOOPT },
		{ with([](rtsm_req &r) { r.table = 999; }), ENOPROTOOPT },
		{ with([](rtsm_req &r) { r.op = RTM_ADD; }), EOPNOTSUPP },
		{ with([](rtsm_req &r) { r.op = RTM_CLEAR; }), EOPNOTSUPP },
		{ with([](rtsm_req &r) { r.flags = RTS_RTSM_F_PFE_COUNT; }), EINVAL },
		{ with([](rtsm_req &r) { r.flags = RTS_RTSM_F_PFE_COUNT; r.engines = 2; }), 0 },
		{ with([](rtsm_req &r) { r.plen = 33; r.len = 48 + 8; }), EINVAL },       // longer than the family's keys
		{ with([](rtsm_req &r) { r.prefix[1] = 79; }), ENOENT },
		{ with([](rtsm_req &r) { r.prefix[1] = 78; }), EPROTONOSUPPORT },         // a route without counters
		{ with([](rtsm_req &r) { r.kind = 2; }), 0 },     // no engine holds it: the engines' answer comes at once
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(kt_rts_send(so, rtsm_msg(c.r)), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(kt_rts_recv(so, reply, sizeof(reply)), 88);
		KT_EXPECT_EQ(kt_rts_records(so), 0);
		KT_EXPECT_EQ(sotortcb(so)->rtcb_pfestati, nullptr);
	}
	soclose(so);
}

namespace {

struct mbuf *rtss_msg(uint8_t op, uint8_t kind, uint8_t type, uint32_t pid, uint32_t len = RTS_RTSSTAT_HDRLEN,
    uint32_t hdrlen = RTS_RTSSTAT_HDRLEN, uint8_t version = RTS_RTSSTAT_VERSION, uint16_t datalen = 0)
{
	uint8_t b[64] = {};
	kt_rts_plain_hdr(b, RTS_TYPE_RTSSTAT, version, op, len, hdrlen, 0x26);
	b[RTS_RTSSTAT_KIND] = kind;
	b[RTS_RTSSTAT_MTYPE] = type;
	le16enc(b + RTS_RTSSTAT_DATALEN, datalen);
	le32enc(b + RTS_RTSSTAT_PID, pid);
	return kt_rts_mbuf(b, len);
}

// The record of op `op` in a type-26 reply.
struct rts_msg_stat row_of(int op)
{
	struct rts_msg_stat s;
	memcpy(&s, reply + RTS_RTSSTAT_HDRLEN + op * RTS_RTSSTAT_RECORD, sizeof(s));
	return s;
}

} // namespace

KTEST(RtsStatsMsg, OwnSocketEnableGetClearDisable)
{
	struct socket *so = kt_rts_socket();
	routecb_t *cb = sotortcb(so);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_GET, 0, 4, 0)), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_DELETE, 0, 4, 0)), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_CLEAR, 0, 4, 0)), ENOENT);
	KT_ASSERT_EQ(kt_rts_send(so, rtss_msg(RTM_ADD, 0, 0, 0)), 0);
	KT_ASSERT_NE(cb->rtcb_stats, nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_ADD, 0, 0, 0)), EALREADY);

	cb->rtcb_stats->s[RTS_STAT_FAILED][RTS_N_TYPES - 1][RTM_GET] = { 7, 9, 1, 2, 3, 4 };
	KT_ASSERT_EQ(kt_rts_send(so, rtss_msg(RTM_GET, RTS_STAT_FAILED, RTS_N_TYPES - 1, 0)), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, reply, sizeof(reply)), (int)RTS_RTSSTAT_LEN);
	KT_EXPECT_EQ(reply[RTS_HDR_VERSION], RTS_RTSSTAT_VERSION);
	KT_EXPECT_EQ(reply[RTS_HDR_TYPE], RTS_TYPE_RTSSTAT);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_LEN), RTS_RTSSTAT_LEN);
	KT_EXPECT_EQ(le32dec(reply + RTS_HDR_SEQ), 0x26u);
	KT_EXPECT_EQ(le16dec(reply + RTS_SM_HDRLEN_OFF), RTS_RTSSTAT_HDRLEN);
	KT_EXPECT_EQ(reply[RTS_RTSSTAT_KIND], RTS_STAT_FAILED);
	KT_EXPECT_EQ(reply[RTS_RTSSTAT_MTYPE], RTS_N_TYPES - 1);
	KT_EXPECT_EQ(le16dec(reply + RTS_RTSSTAT_DATALEN), RTS_RTSSTAT_DATA);
	KT_EXPECT_EQ(le32dec(reply + RTS_RTSSTAT_PID), 0u);
	struct rts_msg_stat got = row_of(RTM_GET);
	KT_EXPECT_EQ(got.max_reply_len, 7u);
	KT_EXPECT_EQ(got.max_request_len, 9u);
	KT_EXPECT_EQ(got.request_bytes, 4u);
	KT_EXPECT_EQ(row_of(RTM_ADD).requests, 0u);

	// Rows past the ones kept, ops that do not exist here.
	struct {
		uint8_t op, kind, type;
		int error;
	} bad[] = { { RTM_GET, RTS_STAT_KINDS, 0, EINVAL }, { RTM_GET, 0, RTS_N_TYPES, EINVAL },
		{ RTM_GET, 0, 0xff, EINVAL }, { RTM_CHANGE, 0, 0, EOPNOTSUPP }, { RTM_GETNEXT, 0, 0, EOPNOTSUPP },
		{ RTM_DELETEALL, 0, 0, EOPNOTSUPP } };
	for (const auto &c : bad)
		KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(c.op, c.kind, c.type, 0)), c.error);

	KT_ASSERT_EQ(kt_rts_send(so, rtss_msg(RTM_CLEAR, 0, 0, 0)), 0);
	KT_EXPECT_EQ(cb->rtcb_stats->s[RTS_STAT_FAILED][RTS_N_TYPES - 1][RTM_GET].requests, 0u);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_DELETE, 0, 0, 0)), 0);
	KT_EXPECT_EQ(cb->rtcb_stats, nullptr);
	KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_DELETE, 0, 0, 0)), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

KTEST(RtsStatsMsg, LengthsAreChecked)
{
	struct socket *so = kt_rts_socket();
	struct {
		uint32_t len, hdrlen;
		uint8_t version;
		uint16_t datalen;
		int error;
	} cases[] = {
		{ 28, 24, RTS_RTSSTAT_VERSION, 0, EMSGSIZE },
		{ 32, 36, RTS_RTSSTAT_VERSION, 0, EMSGSIZE },
		{ 32, 28, RTS_RTSSTAT_VERSION, 0, EINVAL },
		{ 32, 20, 98, 0, EINVAL },
		{ 28, 24, 98, 0, 0 },
		{ 32, 32, RTS_RTSSTAT_VERSION, 1, EMSGSIZE },
		{ 36, 32, RTS_RTSSTAT_VERSION, 4, 0 },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_ADD, 0, 0, 0, c.len, c.hdrlen, c.version, c.datalen)), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(kt_rts_send(so, rtss_msg(RTM_DELETE, 0, 0, 0)), 0);
	}
	soclose(so);
}

KTEST(RtsStatsMsg, ProcessSumsSaturateAndNeedPrivilege)
{
	const int32_t pid = 0x7ffe1234;
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket(), *asker = kt_rts_socket();
	sotortcb(a)->rtcb_pid = pid;
	sotortcb(b)->rtcb_pid = pid;
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_GET, 0, 4, pid)), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_ADD, 0, 0, 0x7ffe0000)), ENOENT);   // no such process
	KT_ASSERT_EQ(kt_rts_send(asker, rtss_msg(RTM_ADD, 0, 0, pid)), 0);
	KT_ASSERT_NE(sotortcb(a)->rtcb_stats, nullptr);
	KT_ASSERT_NE(sotortcb(b)->rtcb_stats, nullptr);
	KT_EXPECT_EQ(sotortcb(asker)->rtcb_stats, nullptr);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_ADD, 0, 0, pid)), EALREADY);

	sotortcb(a)->rtcb_stats->s[0][4][RTM_GET] = { 100, 20, UINT64_MAX - 1, 3, 10, 1 };
	sotortcb(b)->rtcb_stats->s[0][4][RTM_GET] = { 30, 200, 5, 4, 20, UINT64_MAX };
	KT_ASSERT_EQ(kt_rts_send(asker, rtss_msg(RTM_GET, 0, 4, pid)), 0);
	KT_ASSERT_EQ(kt_rts_recv(asker, reply, sizeof(reply)), (int)RTS_RTSSTAT_LEN);
	struct rts_msg_stat sum = row_of(RTM_GET);
	KT_EXPECT_EQ(sum.max_reply_len, 100u);
	KT_EXPECT_EQ(sum.max_request_len, 200u);
	KT_EXPECT_EQ(sum.replies, UINT64_MAX);     // stops rather than wraps
	KT_EXPECT_EQ(sum.requests, 7u);
	KT_EXPECT_EQ(sum.reply_bytes, 30u);
	KT_EXPECT_EQ(sum.request_bytes, UINT64_MAX);

	// Another process's sockets are the superuser's to read.
	struct ucred *saved = curthread->td_ucred;
	curthread->td_ucred = kt_cred(1000);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_GET, 0, 4, pid)), EPERM);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_DELETE, 0, 0, pid)), EPERM);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_ADD, 0, 0, 0)), 0);   // its own socket
	crfree(curthread->td_ucred);
	curthread->td_ucred = saved;

	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_CLEAR, 0, 0, pid)), 0);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_stats->s[0][4][RTM_GET].replies, 0u);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_DELETE, 0, 0, pid)), 0);
	KT_EXPECT_EQ(sotortcb(a)->rtcb_stats, nullptr);
	KT_EXPECT_EQ(sotortcb(b)->rtcb_stats, nullptr);
	KT_EXPECT_NE(sotortcb(asker)->rtcb_stats, nullptr);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_DELETE, 0, 0, pid)), ENOENT);
	KT_EXPECT_EQ(kt_rts_send(asker, rtss_msg(RTM_CLEAR, 0, 0, pid)), ENOENT);
	soclose(a);
	soclose(b);
	soclose(asker);
}
