// Route replay through route messages: on the master a change with the
// replay flag sends a route of a localized table again to the ifstate
// readers instead of changing it; the default route's replay ends the
// table's generation once every reader has read it.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace {

constexpr uint32_t NET10_1 = 0x0a010000;   // 10.1.0.0

// A localizing master (product 21) with a unit whose family makes next hops.
struct replay_env {
	uint32_t product = qzv_product_type;
	uint32_t ifl;
	replay_env()
	{
		qzv_product_type = 21;
		qzv_kernel_caps[QZV_CAP_MC_CHASSIS] = 0;
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
		qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
		ifl = nhfamily::test_unit("ge-0/0/0");
	}
	~replay_env()
	{
		qzv_product_type = product;
		rt_replay_daemon_interesting = 0;
	}
};

// An IPv4 table made by a table message; localizable when asked.
struct rtb *make_table(struct socket *so, const char *name, bool localizable)
{
	rtb_msg_rec *m = (rtb_msg_rec *)malloc(sizeof(rtb_msg_rec), M_TEMP, M_WAITOK | M_ZERO);
	char buf[RTB_NAMELEN];
	strlcpy(buf, name, sizeof(buf));
	m->rtbm_hdr.version = 98;
	m->rtbm_hdr.type = 1;
	m->rtbm_hdr.op = RTM_ADD;
	m->rtbm_hdr.msglen = m->rtbm_hdr.recsize = 184;
	m->rtbm_id = RTB_ID_NONE;
	m->rtbm_af = 2;
	m->rtbm_kind = 4;
	m->rtbm_name.ptr.set(reinterpret_cast<uint8_t *>(buf));
	m->rtbm_name.len = (uint32_t)strlen(buf) + 1;
	int e = ktrt::send_member(so, 1, m);
	free(m, M_TEMP);
	struct rtb *t = e == 0 ? rt_table_name_find(2, 0, name) : nullptr;
	if (t != nullptr && localizable)
		t->rtb_options |= 0x4;
	return t;
}

int send_route(struct socket *so, struct rtb *t, uint8_t op, uint32_t a, uint16_t plen, uint32_t ifl,
    uint32_t flags = 0, uint8_t type = RTT_USER)
{
	ktrt::req r;
	ktrt::req_init(&r, op, a, plen, ifl, plen != 0 ? ktnh::GW1 : nullptr);
	r.m->table_id = t->rtb_id;
	r.m->rt_flags = flags;
	r.m->rt_type = type;
	if (plen == 0)
		r.m->dest.addr.len = 0;
	return ktrt::send(so, &r);
}

// Reads the reader dry; the route messages of the table for prefix
// length plen, and the op of the last one.
int route_msgs(struct socket *reader, const struct rtb *t, uint16_t plen, int *last_op = nullptr)
{
	static uint8_t buf[4096];
	int count = 0, n;
	while ((n = kt_rts_read(reader, buf, sizeof(buf))) > 0) {
		rt_msg_rec *m;
		struct mbuf *chain = ktrt::decode(buf, n, &m);
		if (chain == nullptr)
			continue;
		if (m->table_id == t->rtb_id && m->dest.plen == plen) {
			count++;
			if (last_op != nullptr)
				*last_op = m->hdr.op;
		}
		m_freem(chain);
	}
	return count;
}

// late: caught up with every record there is.
struct socket *ifstate_reader(bool late = false)
{
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE | (late ? RTS_ASYNC_NEED_RESYNC : 0)) != 0 ||
	    kt_rts_setflags(so, 1ull << 6 | 1ull << 7) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

} // namespace

// A replayed route is queued again for the readers the replay selects (the
// daemons only when asked) and stays as it was; the refusals come before
// the route is looked up.
KTEST(RtReplay, ReplayOfARoute)
{
	replay_env env;
	struct socket *writer = kt_rts_socket();
	struct socket *reader = ifstate_reader();
	KT_ASSERT_TRUE(reader != nullptr);
	struct rtb *t = make_table(writer, "loc", true);
	KT_ASSERT_TRUE(t != nullptr);
	KT_ASSERT_EQ(send_route(writer, t, RTM_ADD, NET10_1, 16, env.ifl), 0);
	KT_EXPECT_EQ(route_msgs(reader, t, 16), 1);
	uint8_t p[4] = { 10, 1, 0, 0 };
	struct rtentry *rt = t->rtb_ops->rn_find(t, 16, p, RTT_USER, 0, 0, 0);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_t *nh = rt->rt_nh;

	// No replay running yet.
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, NET10_1, 16, env.ifl, RTF_REPLAY), EINVAL);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x1, 0), 0);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);

	// Forwarding-engine readers only: the daemon reader hears nothing.
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, NET10_1, 16, env.ifl, RTF_REPLAY), 0);
	KT_EXPECT_EQ(route_msgs(reader, t, 16), 0);
	rt_replay_daemon_interesting = 1;
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, NET10_1, 16, env.ifl, RTF_REPLAY), 0);
	int op = 0;
	KT_EXPECT_EQ(route_msgs(reader, t, 16, &op), 1);
	KT_EXPECT_EQ(op, RTM_CHANGE);
	// The route itself is untouched.
	KT_EXPECT_TRUE(t->rtb_ops->rn_find(t, 16, p, RTT_USER, 0, 0, 0) == rt);
	KT_EXPECT_TRUE(rt->rt_nh == nh);

	struct {
		uint32_t a;
		uint16_t plen;
		int error;
	} refused[] = {
		{ 0x0a020000, 16, ENOENT },   // no such route
		{ NET10_1, 24, ENOENT },
	};
	for (auto &c : refused)
		KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, c.a, c.plen, env.ifl, RTF_REPLAY), c.error);
	KT_EXPECT_EQ(route_msgs(reader, t, 16), 0);

	// A table that cannot localize refuses the replay.
	struct rtb *plain = make_table(writer, "plain", false);
	KT_ASSERT_TRUE(plain != nullptr);
	KT_ASSERT_EQ(send_route(writer, plain, RTM_ADD, NET10_1, 16, env.ifl), 0);
	KT_EXPECT_EQ(send_route(writer, plain, RTM_CHANGE, NET10_1, 16, env.ifl, RTF_REPLAY), EOPNOTSUPP);
	soclose(reader);
	soclose(writer);
}

// The default route's replay puts the table's marker on its record: the
// generation ends when every reader has moved past the replayed default
// route, and at once when there is no reader.
KTEST(RtReplay, DefaultRouteReplayEndsTheGeneration)
{
	replay_env env;
	struct socket *writer = kt_rts_socket();
	struct rtb *t = make_table(writer, "loc", true);
	KT_ASSERT_TRUE(t != nullptr);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x1, 0), 0);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);

	// No reader: the marker completes inside the request.
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), EINVAL);

	// A daemon reader is not sent the replay, but the marker waits until
	// it has moved past the default route.
	struct socket *reader = ifstate_reader();
	KT_ASSERT_TRUE(reader != nullptr);
	route_msgs(reader, t, 0);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x7, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_EXPECT_EQ(route_msgs(reader, t, 0), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);

	// With the daemons selected the reader reads the default route again;
	// a second replay of the same generation rides on the same marker.
	rt_replay_daemon_interesting = 1;
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0xf, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(route_msgs(reader, t, 0), 1);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);

	// A newer generation outlives the marker of the older one.
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x1f, 0), 0);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_ASSERT_EQ(rtb_set_replay(t, 2), 0);
	KT_EXPECT_EQ(route_msgs(reader, t, 0), 1);
	KT_EXPECT_EQ(t->rtb_localization_replay, 2);
	soclose(reader);
	soclose(writer);
}

// A reader caught up while the marker waits on the default route's record
// is walked over that record too: the generation ends once both have read
// it.
KTEST(RtReplay, LateReaderCaughtUpOverTheMarkerEndsTheGeneration)
{
	replay_env env;
	struct socket *writer = kt_rts_socket();
	struct rtb *t = make_table(writer, "loc", true);
	KT_ASSERT_TRUE(t != nullptr);
	struct socket *reader = ifstate_reader();
	KT_ASSERT_TRUE(reader != nullptr);
	route_msgs(reader, t, 0);
	rt_replay_daemon_interesting = 1;
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x1, 0), 0);
	KT_ASSERT_EQ(rtb_set_fpc_bitmap(t, 0x3, 0), 0);
	KT_ASSERT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, 0, 0, 0, RTF_REPLAY, RTT_PERM), 0);
	KT_EXPECT_EQ(t->rtb_localization_replay, 1);   // the reader has not read it

	struct socket *late = ifstate_reader(true);
	KT_ASSERT_TRUE(late != nullptr);
	KT_EXPECT_EQ(route_msgs(late, t, 0), 1);
	KT_EXPECT_EQ(t->rtb_localization_replay, 1);
	KT_EXPECT_EQ(route_msgs(reader, t, 0), 1);
	KT_EXPECT_EQ(t->rtb_localization_replay, 0);
	soclose(late);
	soclose(reader);
	soclose(writer);
}

// Off the master the replay flag is not a replay request: the change goes
// to the route layer like any other.
KTEST(RtReplay, NotAReplayOffTheMaster)
{
	replay_env env;
	struct socket *writer = kt_rts_socket();
	struct rtb *t = make_table(writer, "loc", true);
	KT_ASSERT_TRUE(t != nullptr);
	KT_ASSERT_EQ(send_route(writer, t, RTM_ADD, NET10_1, 16, env.ifl), 0);
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	// No replay is running, so a replay request would be refused; the
	// change goes through instead.
	KT_EXPECT_EQ(send_route(writer, t, RTM_CHANGE, NET10_1, 16, env.ifl, RTF_REPLAY), 0);
	soclose(writer);
}
