// Route messages on the routing socket: requests and their replies, the
// request checks, route-match requests, topic reports, the route dump, the
// route ifstate stream (a route after its next hop; the old next hop of a
// changed route held until every reader has read the change), the
// forwarding route of a prefix, and the resolve message.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/nexthop/rtnhidxd.h"
#include "sys/net/route/rt_cos.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "schema/mgrmsg.h"
#include "schema/rnhmember.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/rts_filter_prog.h"
#include "sys/netrtsock/rtsock_filter.h"

namespace {

constexpr uint32_t NET10_1 = 0x0a010000;   // 10.1.0.0

// A master with one unit of family 2 whose family makes next hops.
uint32_t setup(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	return nhfamily::test_unit("ge-0/0/0");
}

int send_route(struct socket *so, uint8_t op, uint32_t a, uint16_t plen, uint32_t ifl, const uint8_t *gw = ktnh::GW1)
{
	ktrt::req r;
	ktrt::req_init(&r, op, a, plen, ifl, gw);
	return ktrt::send(so, &r);
}

struct rnh_t *nh_of(const uint8_t *gw)
{
	return nhfamily::made_for(gw);
}

struct rtentry *route_of(uint32_t a, uint16_t plen)
{
	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a };
	return t->rtb_ops->rn_find(t, plen, p, 0, 0, 0, 0);
}

} // namespace

// Add, get, get-next, add-and-get and delete: only reading operations
// reply, with the op they answer as; the reply describes the route.
KTEST(RtMsg, AddGetGetNextAndDelete)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, 16, ifl), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	struct rnh_t *nh = nh_of(ktnh::GW1);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_ASSERT_TRUE(route_of(NET10_1, 16) != nullptr);

	KT_ASSERT_EQ(send_route(so, RTM_GET, NET10_1, 16, ifl), 0);
	rt_msg_rec *m;
	struct mbuf *chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->hdr.seq, 55u);
	KT_EXPECT_EQ(m->hdr.version, 104);
	KT_EXPECT_EQ(m->hdr.type, 2);
	KT_EXPECT_EQ(m->af, 2);
	KT_EXPECT_EQ(m->table_id, 0);
	KT_EXPECT_EQ(m->rt_type, 1);
	KT_EXPECT_EQ(m->nh_type, RNH_UNICAST);
	KT_EXPECT_EQ(m->nh_index.index, nh->rnh_index);
	KT_EXPECT_EQ(m->out_idx.index.index, ifl);
	KT_EXPECT_EQ(m->dest.plen, 16);
	KT_ASSERT_EQ(m->dest.addr.len, 4u);
	const uint8_t want[4] = { 10, 1, 0, 0 };
	KT_EXPECT_EQ(memcmp(m->dest.addr.ptr.get(), want, 4), 0);
	KT_ASSERT_EQ(m->gw_addrs.count, 1u);
	KT_EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), ktnh::GW1, 8), 0);
	KT_EXPECT_EQ(m->hdr.flags, 0);
	m_freem(chain);

	// Add-and-get of a second route answers as a get.
	KT_ASSERT_EQ(send_route(so, RTM_ADDGET, 0x0a020000, 16, ifl, ktnh::GW2), 0);
	chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->dest.plen, 16);
	KT_EXPECT_EQ(m->dest.addr.ptr.get()[1], 2);
	m_freem(chain);

	// Get-next from 10.1/16 is 10.2/16, answered with op 5.
	KT_ASSERT_EQ(send_route(so, RTM_GETNEXT, NET10_1, 16, ifl), 0);
	chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GETNEXT);
	KT_EXPECT_EQ(m->dest.addr.ptr.get()[1], 2);
	m_freem(chain);

	KT_ASSERT_EQ(send_route(so, RTM_DELETE, NET10_1, 16, ifl), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_TRUE(route_of(NET10_1, 16) == nullptr);
	KT_EXPECT_EQ(send_route(so, RTM_GET, NET10_1, 16, ifl), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// Requests refused before anything changes, each with its errno.
KTEST(RtMsg, RequestChecks)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	struct rt_case {
		const char *what;
		void (*edit)(rt_msg_rec *);
		int error;
	} cases[] = {
		{ "family 0", [](rt_msg_rec *m) { m->af = 0; }, ENOPROTOOPT },
		{ "family 81", [](rt_msg_rec *m) { m->af = 81; }, ENOPROTOOPT },
		{ "no such table", [](rt_msg_rec *m) { m->table_id = 999; }, ENOPROTOOPT },
		{ "get-only attribute on an add", [](rt_msg_rec *m) { m->get_cookie = 1; }, EOPNOTSUPP },
		{ "gateway of length 0", [](rt_msg_rec *m) { m->gw_addrs.ptr.get()[0].sa.get()[0] = 0; }, EDESTADDRREQ },
		{ "selector 0 with information", [](rt_msg_rec *m) { m->nh_info_len = 4; }, EINVAL },
		{ "resolve without parameters", [](rt_msg_rec *m) { m->nh_type = RNH_RESOLVE; }, EINVAL },
		{ "resolve from a socket of another family",
		    [](rt_msg_rec *m) {
			    m->nh_type = RNH_RESOLVE;
			    m->nh_info.sel = 2;
			    m->nh_info_len = 4;
		    },
		    EPROTOTYPE },
		{ "unnumbered marker without gateway or unit",
		    [](rt_msg_rec *m) {
			    m->nh_info.sel = 8;
			    m->gw_addrs.count = 0;
			    m->out_idx.index.index = 0;
		    },
		    EINVAL },
		{ "unnumbered marker on a numbered unit", [](rt_msg_rec *m) { m->nh_info.sel = 8; }, EINVAL },
		{ "prefix shorter than its length",
		    [](rt_msg_rec *m) {
			    m->dest.plen = 24;
			    m->dest.addr.len = 2;
		    },
		    EINVAL },
		{ "prefix longer than the family's", [](rt_msg_rec *m) { m->dest.plen = 40; }, EINVAL },
		{ "acknowledgement without an area", [](rt_msg_rec *m) { m->hdr.flags = RTS_FLAG_WANT_ACK; }, ENOENT },
	};
	for (auto &c : cases) {
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, NET10_1, 16, ifl, ktnh::GW1);
		c.edit(r.m);
		int e = ktrt::send(so, &r);
		if (e != c.error)
			printf("%s: %d\n", c.what, e);
		KT_EXPECT_EQ(e, c.error);
		KT_EXPECT_TRUE(route_of(NET10_1, 16) == nullptr);
	}
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// A unicast-list route whose information length and member count disagree
// is refused and logged.
KTEST(RtMsg, UnilistCountMismatchIsRefused)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	int klog = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	static rnhlist_info_rec members[2];
	memset(members, 0, sizeof(members));
	members[0].rnhi_len = 196;
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADD, NET10_1, 16, ifl, ktnh::GW1);
	r.m->nh_type = RNH_UNILIST;
	r.m->nh_info.sel = 3;
	r.m->nh_info.u.rnh_info_unilist.members.ptr.set(members);
	r.m->nh_info.u.rnh_info_unilist.members.count = 2;
	r.m->nh_info_len = 3 * 196;
	KT_EXPECT_EQ(ktrt::send(so, &r), EINVAL);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rt_nhlist_info_fixup: rnhm_info count mismatch: 2 3"));
	KT_EXPECT_TRUE(route_of(NET10_1, 16) == nullptr);
	kt_klog_close(klog);
	soclose(so);
}

// A route-match request finds the route that covers an address; other ops
// and kinds are refused.
KTEST(RtMsg, RouteMatch)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, 16, ifl), 0);
	static uint8_t host[4] = { 10, 1, 7, 9 };
	struct rtm_case {
		uint8_t op, kind;
		int error;
	} cases[] = { { RTM_GET, 0, 0 }, { RTM_ADD, 0, EOPNOTSUPP }, { RTM_GET, 6, EOPNOTSUPP } };
	for (auto &c : cases) {
		auto *q = (rtm_msg_rec *)malloc(sizeof(rtm_msg_rec), M_TEMP, M_WAITOK | M_ZERO);
		q->hdr.version = 99;
		q->hdr.type = 12;
		q->hdr.op = c.op;
		q->hdr.seq = 9;
		q->af = 2;
		q->match_type = c.kind;
		q->dest.plen = 32;
		q->dest.addr.ptr.set(host);
		q->dest.addr.len = 4;
		KT_EXPECT_EQ(ktrt::send_member(so, 12, q), c.error);
		free(q, M_TEMP);
	}
	rt_msg_rec *m;
	struct mbuf *chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->hdr.seq, 9u);
	KT_EXPECT_EQ(m->dest.plen, 16);
	m_freem(chain);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// Subscribers of the route topic are told of adds, changes and deletes;
// a subscriber of another topic and the writer are not.
KTEST(RtMsg, ReportsToSubscribers)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket(), *sub = kt_rts_socket(), *other = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 7 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(kt_rts_setflags(other, 1ull << 9 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1, 16, ifl), 0);
	KT_ASSERT_EQ(send_route(writer, RTM_CHANGE, NET10_1, 16, ifl, ktnh::GW2), 0);
	KT_ASSERT_EQ(send_route(writer, RTM_DELETE, NET10_1, 16, ifl), 0);
	const uint8_t ops[] = { RTM_ADD, RTM_CHANGE, RTM_DELETE };
	uint32_t seq = 0;
	for (uint8_t op : ops) {
		rt_msg_rec *m;
		struct mbuf *chain = ktrt::recv(sub, &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_EQ(m->hdr.op, op);
		// Stamped with the subscriber's own counter.
		KT_EXPECT_EQ(m->hdr.seq, ++seq);
		KT_EXPECT_EQ(m->dest.plen, 16);
		m_freem(chain);
	}
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_EXPECT_EQ(kt_rts_records(other), 0);
	KT_EXPECT_EQ(kt_rts_records(writer), 0);
	soclose(writer);
	soclose(sub);
	soclose(other);
}

// A reader's own program judges a new route at both its queueings, the
// daemons' and, after the election, the engines'. One that reads only
// what the election leaves alone runs once on a route it refuses; one that
// reads the route's flags, which the election changes, or the reader's
// own state runs at both.
KTEST(RtMsg, ProgramsTheElectionCannotSwayRefuseARouteOnce)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket();
	enum shape { FIELD, NEXT_HOP, CONTEXT };
	struct {
		shape how;
		const char *field;
		uint64_t runs;
	} cases[] = {
		{ FIELD, "rt_plen", 1 }, { NEXT_HOP, "rnh_af", 1 }, { FIELD, "rt_type", 1 }, { FIELD, "rt_flags", 2 },
		{ NEXT_HOP, "rnh_flags", 2 }, { CONTEXT, "rtm_type", 2 },
	};
	uint32_t k = 0;
	for (const auto &c : cases) {
		struct socket *reader = kt_rts_socket();
		KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
		// field == 200: no route here has it
		rts_fprog p;
		if (c.how == CONTEXT)
			p.context();
		else
			p.structure("rtentry_t");
		if (c.how == NEXT_HOP) {
			p.field("rt_nh");
			p.op(16);
		}
		p.field(c.field);
		p.op(16);
		p.integer(200);
		p.op(0);
		struct rts_filter_req req = {};
		req.fr_flags = 1ull << 6 | 1ull << 7;
		req.fr_install = 1ull << 7;
		KT_ASSERT_EQ(rts_kernel_filter_set(reader, &req, p.b, p.size()), 0);
		uint64_t runs = rts_filter_runs;
		KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1 + (++k << 16), 16, ifl), 0);
		KT_EXPECT_EQ(rts_filter_runs - runs, c.runs);
		KT_ASSERT_TRUE(route_of(NET10_1 + (k << 16), 16) != nullptr);
		soclose(reader);
	}
	soclose(writer);
}

// The route dump of a table: one message per route, numbered from 1.
KTEST(RtMsg, DumpOfATable)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, 16, ifl), 0);
	KT_ASSERT_EQ(send_route(so, RTM_ADD, 0x0a020000, 16, ifl, ktnh::GW2), 0);
	int name[] = { CTL_NET, PF_ROUTE, 1, 2, 0, 0x80, 0 };
	static uint8_t out[16384];
	size_t len = sizeof(out);
	KT_ASSERT_EQ(kernel_sysctl(curthread, name, 6, out, &len, nullptr, 0, &len, 0), 0);
	int found = 0;
	uint32_t last_seq = 0;
	for (size_t off = 0; off < len;) {
		rts_msg_rec msg = {};
		kmem_count mc = {};
		int32_t used = idr_decode_rts_msg_0(&msg, out + off, (uint32_t)(len - off), kt_alloc, &mc);
		KT_ASSERT_TRUE(used > 0);
		KT_EXPECT_EQ(msg.rts_msg_type, 2u);
		auto *m = (rt_msg_rec *)msg.member.get();
		KT_EXPECT_EQ(m->hdr.seq, last_seq + 1);
		last_seq = m->hdr.seq;
		if (m->dest.plen == 16 && m->dest.addr.ptr.get()[0] == 10)
			found++;
		idr_release_rts_msg_0(&msg, kt_free, &mc);
		off += (size_t)used;
	}
	KT_EXPECT_EQ(found, 2);
	soclose(so);
}

// A reader of the ifstate stream gets a route's next hop before the route.
// When the route changes to another next hop, the old one stays referenced
// until the reader has read the change, and goes only then.
KTEST(RtMsg, OldNextHopWaitsForTheSlowReader)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket();
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 6 | 1ull << 7), 0);
	KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1, 16, ifl), 0);
	struct rnh_t *old_nh = nh_of(ktnh::GW1);
	KT_ASSERT_TRUE(old_nh != nullptr);
	uint32_t old_index = old_nh->rnh_index;

	static uint8_t buf[4096];
	rnh_msg_rec *nm;
	struct mbuf *chain = ktnh::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &nm);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(nm->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(nm->nh_index.index, old_index);
	m_freem(chain);
	rt_msg_rec *m;
	chain = ktrt::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(m->nh_index.index, old_index);
	m_freem(chain);
	KT_EXPECT_EQ(kt_rts_read(reader, buf, sizeof(buf)), -EWOULDBLOCK);

	KT_ASSERT_EQ(send_route(writer, RTM_CHANGE, NET10_1, 16, ifl, ktnh::GW2), 0);
	struct rnh_t *new_nh = nh_of(ktnh::GW2);
	KT_ASSERT_TRUE(new_nh != nullptr);
	// The reader has not read the change: the old next hop is held.
	KT_EXPECT_TRUE(nhid_lookup_idx(old_index) == old_nh);
	KT_EXPECT_EQ(old_nh->rnh_refcnt, 1u);

	// The new next hop, then the change, then the old next hop's delete.
	chain = ktnh::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &nm);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(nm->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(nm->nh_index.index, new_nh->rnh_index);
	m_freem(chain);
	KT_EXPECT_TRUE(nhid_lookup_idx(old_index) == old_nh);
	chain = ktrt::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(m->nh_index.index, new_nh->rnh_index);
	m_freem(chain);
	// Read by everyone: the old next hop is gone and its delete follows.
	KT_EXPECT_TRUE(nhid_lookup_idx(old_index) == nullptr);
	chain = ktnh::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &nm);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(nm->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(nm->nh_index.index, old_index);
	m_freem(chain);
	KT_EXPECT_EQ(rts_delay_stats.rt_alloc, rts_delay_stats.rt_done);
	soclose(writer);
	soclose(reader);
}

// Without a reader the old next hop of a changed route goes at once.
KTEST(RtMsg, OldNextHopGoesAtOnceWithoutReaders)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket();
	KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1, 16, ifl), 0);
	uint32_t old_index = nh_of(ktnh::GW1)->rnh_index;
	KT_ASSERT_EQ(send_route(writer, RTM_CHANGE, NET10_1, 16, ifl, ktnh::GW2), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(old_index) == nullptr);
	KT_EXPECT_EQ(rts_delay_stats.rt_alloc, rts_delay_stats.rt_done);
	KT_EXPECT_EQ(rts_delay_stats.alloc_uniq, 0u);
	soclose(writer);
}

namespace {

// Reads every record the socket has for it now.
void drain(struct socket *so)
{
	static uint8_t buf[4096];
	while (kt_rts_read(so, buf, sizeof(buf)) > 0) {
	}
}

// A client walked back over a changed route while the old next hop waits
// for it (a late reader's catch-up, or a client resumed from a point
// before the change, as a reconnecting engine is): once it has read the
// record again the old next hop goes, and every later delayed release
// completes exactly once however the releases interleave.
void walked_back_reader(bool late)
{
	static const uint8_t GW3[8] = { 8, 2, 0, 0, 10, 0, 0, 3 };
	uint32_t ifl = setup();
	uint32_t uniq0 = rts_delay_stats.alloc_uniq;
	struct socket *writer = kt_rts_socket();
	struct socket *reader = kt_rts_socket();
	struct socket *other = late ? kt_rts_socket() : nullptr;
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 6 | 1ull << 7), 0);
	auto read_all = [&] {
		drain(reader);
		if (other != nullptr)
			drain(other);
	};
	KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1, 16, ifl), 0);
	read_all();
	uint32_t first = nh_of(ktnh::GW1)->rnh_index;
	KT_ASSERT_EQ(send_route(writer, RTM_CHANGE, NET10_1, 16, ifl, ktnh::GW2), 0);
	KT_ASSERT_TRUE(nhid_lookup_idx(first) != nullptr);   // the reader has not read the change

	if (late) {
		KT_ASSERT_EQ(kt_rts_setopt32(other, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
		KT_ASSERT_EQ(kt_rts_setflags(other, 1ull << 6 | 1ull << 7), 0);
	} else {
		mtx_lock(&Giant);
		int error = rts_ifstate_retrospective(rts_ifstate_head, nullptr, sotortcb(reader)->rtcb_client, 1);
		mtx_unlock(&Giant);
		KT_ASSERT_EQ(error, 0);
	}
	read_all();
	KT_EXPECT_TRUE(nhid_lookup_idx(first) == nullptr);

	uint32_t second = nh_of(ktnh::GW2)->rnh_index;
	KT_ASSERT_EQ(send_route(writer, RTM_CHANGE, NET10_1, 16, ifl, GW3), 0);
	read_all();
	KT_EXPECT_TRUE(nhid_lookup_idx(second) == nullptr);
	KT_ASSERT_EQ(send_route(writer, RTM_DELETE, NET10_1, 16, ifl, GW3), 0);
	read_all();
	KT_EXPECT_EQ(rts_delay_stats.rt_alloc, rts_delay_stats.rt_done);
	KT_EXPECT_EQ(rts_delay_stats.alloc_uniq, uniq0);
	if (other != nullptr)
		soclose(other);
	soclose(writer);
	soclose(reader);
}

} // namespace

KTEST(RtMsg, LateReaderCaughtUpLetsEveryOldNextHopGoOnce) { walked_back_reader(true); }

KTEST(RtMsg, ReaderResumedBeforeAChangeLetsEveryOldNextHopGoOnce) { walked_back_reader(false); }

// One route of a prefix carries the forwarding mark: the best one; when it
// goes, the mark moves to the one left.
KTEST(RtMsg, OneForwardingRoutePerPrefix)
{
	setup();
	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { 10, 9, 0, 0 };
	struct rnh_t *a = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	a->rnh_type = RNH_DISCARD;
	rnh_attach(a);
	rnh_ref_take(a);
	rnh_ref_take(a);
	struct rtentry *first = rt_add(t, 16, p, 0, RTT_USER, 1, 0, a, nullptr);
	KT_ASSERT_TRUE(first != nullptr);
	KT_EXPECT_TRUE(first->rt_flags & RTF_PFE);
	struct rtentry *second = rt_add(t, 16, p, 0, RTT_USER, 2, 0, a, nullptr);
	KT_ASSERT_TRUE(second != nullptr);
	int marked = ((first->rt_flags & RTF_PFE) != 0) + ((second->rt_flags & RTF_PFE) != 0);
	KT_EXPECT_EQ(marked, 1);
	struct rtentry *holder = (first->rt_flags & RTF_PFE) ? first : second;
	struct rtentry *survivor = holder == first ? second : first;
	rt_delete(t, holder);
	KT_EXPECT_TRUE(survivor->rt_flags & RTF_PFE);
	rt_delete(t, survivor);
}

// The resolve message of a 21-bit prefix keeps the top five bits of its
// last byte; without room on the socket nothing is queued.
KTEST(RtMsg, ResolveMessage)
{
	setup();
	struct socket *so = kt_rts_socket(2);
	routecb_t *rtcb = sotortcb(so);
	const uint8_t dst[4] = { 10, 1, 15, 0 };
	struct rnh_t nh = {};
	nh.rnh_index = 77;
	int result = -1;
	KT_ASSERT_EQ(rts_resolve(rtcb, &nh, 0x1234, 21, dst, &result), 0);
	KT_EXPECT_EQ(result, 0);
	static uint8_t buf[256];
	int n = kt_rts_recv(so, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 44);
	KT_EXPECT_EQ(buf[4], 99);
	KT_EXPECT_EQ(buf[5], 11);
	KT_EXPECT_EQ(buf[6], 1);
	uint32_t w;
	memcpy(&w, buf + 8, 4);
	KT_EXPECT_EQ(w, 44u);
	memcpy(&w, buf + 28, 4);
	KT_EXPECT_EQ(w, 77u);
	memcpy(&w, buf + 32, 4);
	KT_EXPECT_EQ(w, 0x1234u);
	uint16_t h;
	memcpy(&h, buf + 20, 2);
	KT_EXPECT_EQ(h, 40);
	memcpy(&h, buf + 38, 2);
	KT_EXPECT_EQ(h, 21);
	KT_EXPECT_EQ(buf[24], 2);
	const uint8_t want[4] = { 10, 1, 8, 0 };
	KT_EXPECT_EQ(memcmp(buf + 40, want, 4), 0);

	KT_EXPECT_EQ(rts_resolve(nullptr, &nh, 0, 21, dst, nullptr), EINVAL);
	so->so_rcv.sb_hiwat = 0;
	KT_EXPECT_EQ(rts_resolve(rtcb, &nh, 0, 21, dst, nullptr), ENOBUFS);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

namespace {

// A legacy label record: kind, bit fields, three 20-bit labels and the
// last entry's nibble, the four words, and the eight policer slots.
void legacy_tag(uint8_t *b, uint8_t kind)
{
	memset(b, 0, 76);
	b[0] = kind;
	b[1] = 0x35;    // bits 0..2 = 5; bits 4..7 = 3
	b[2] = 0x7e;
	b[3] = 9;
	uint64_t bits = 0x11111ull | 0x22222ull << 20 | 0x33333ull << 40 | 0xaull << 60;
	le64enc(b + 4, bits);
	le32enc(b + 12, 0xa1);
	le32enc(b + 24, 0xa4);
	b[28 + 6 * 2 + 5] = 1;   // slot 2 is used
	le16enc(b + 28 + 6 * 2, 0x1234);
}

uint32_t label_of(const uint8_t *entry) { return le32dec(entry) >> 12; }

} // namespace

// A route request's legacy label record reaches the next-hop maker in the
// kernel's form: a label entry per label of the kind (the first 0xFFFFF
// for kinds 8 and 9), the bit fields copied, a slot entry per used slot.
KTEST(RtMsg, LegacyLabelRecordOfARouteRequest)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	struct tag_case {
		uint8_t kind;
		uint32_t labels;
		uint32_t first;
	} cases[] = { { 4, 3, 0x11111 }, { 8, 1, 0xfffff }, { 3, 2, 0x11111 }, { 1, 0, 0 } };
	uint32_t a = NET10_1;
	for (auto &c : cases) {
		static uint8_t b[76];
		legacy_tag(b, c.kind);
		nhfamily::last_tag_len = 0;
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, a, 16, ifl, nullptr);
		r.m->nh_type = 12;   // made by the unit's family, which sees the label record
		r.m->tag_legacy.ptr.set(b);
		r.m->tag_legacy.len = 76;
		KT_ASSERT_EQ(ktrt::send(so, &r), 0);
		a += 0x10000;
		KT_ASSERT_TRUE(nhfamily::last_tag_len >= RNH_TAG_SIZE);
		const uint8_t *t = nhfamily::last_tag;
		KT_EXPECT_EQ(t[RNH_TAG_OP], c.kind);
		KT_EXPECT_EQ(t[RNH_TAG_OP + 1], 9);
		KT_EXPECT_EQ(le32dec(t), 0xa1u);
		KT_EXPECT_EQ(le32dec(t + 12), 0xa4u);
		KT_EXPECT_EQ((uint32_t)(t[RNH_TAG_COUNTS] & 0xf), c.labels);
		KT_EXPECT_EQ(t[RNH_TAG_COUNTS] >> 4, 1);
		const uint8_t *e = t + RNH_TAG_SIZE;
		if (c.labels != 0) {
			KT_EXPECT_EQ(label_of(e), c.first);
			KT_EXPECT_EQ(le32dec(e) & 0xf, 3u);
			KT_EXPECT_EQ((le32dec(e) >> 4) & 0xff, 0x7eu);
			KT_EXPECT_EQ(le32dec(e + 4) & 0x7, 5u);
			const uint8_t *last = e + 8 * (c.labels - 1);
			KT_EXPECT_EQ((le32dec(last + 4) >> 3) & 0xf, 0xau);
		}
		if (c.labels == 3)
			KT_EXPECT_EQ(label_of(e + 16), 0x33333u);
		const uint8_t *slot = e + 8 * c.labels;
		KT_EXPECT_EQ(le16dec(slot), 0x1234);
		KT_EXPECT_EQ(slot[6], 2);
	}
	soclose(so);
}

// A labelled unicast route (next-hop type 2 through a gateway) keeps its
// labels: the family that makes the gateway's next hop is handed the
// request's label record.
KTEST(RtMsg, LabelRecordOfAUnicastRoute)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	static uint8_t b[76];
	legacy_tag(b, 3);
	nhfamily::last_tag_len = 0;
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADD, NET10_1, 16, ifl, ktnh::GW1);
	r.m->tag_legacy.ptr.set(b);
	r.m->tag_legacy.len = 76;
	KT_ASSERT_EQ(ktrt::send(so, &r), 0);
	KT_ASSERT_TRUE(nhfamily::last_tag_len >= RNH_TAG_SIZE);
	const uint8_t *t = nhfamily::last_tag;
	KT_EXPECT_EQ(t[RNH_TAG_OP], 3);
	KT_EXPECT_EQ((uint32_t)(t[RNH_TAG_COUNTS] & 0xf), 2u);
	KT_EXPECT_EQ(label_of(t + RNH_TAG_SIZE), 0x11111u);
	KT_EXPECT_EQ(label_of(t + RNH_TAG_SIZE + 8), 0x22222u);
	KT_EXPECT_TRUE(route_of(NET10_1, 16) != nullptr);

	// Without a label record the family sees none.
	nhfamily::last_tag_len = 0;
	KT_ASSERT_EQ(send_route(so, RTM_ADD, 0x0a020000, 16, ifl, ktnh::GW2), 0);
	KT_EXPECT_EQ(nhfamily::last_tag_len, 0u);
	soclose(so);
}

// Opaque route data of a receive route (route data kind 9) reaches the
// route: it is kept in the route's qualifier, ordered by the kind.
KTEST(RtMsg, OpaqueDataOfAReceiveRoute)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	static uint8_t blob[6] = { 1, 2, 3, 4, 5, 6 };
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADD, NET10_1, 16, ifl, nullptr);
	r.m->nh_type = 9;
	r.m->attr_type = 9;
	r.m->attr_flags = 7;
	r.m->attr_data.ptr.set(blob);
	r.m->attr_data.len = sizeof(blob);
	KT_ASSERT_EQ(ktrt::send(so, &r), 0);
	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { 10, 1, 0, 0 };
	struct rtentry *rt = t->rtb_ops->rn_find(t, 16, p, RTT_USER, 0, RT_QUAL_OPAQUE, 7);
	KT_ASSERT_TRUE(rt != nullptr);
	auto *q = reinterpret_cast<struct rt_qual_opaque *>(rt->rt_qual.get());
	KT_ASSERT_EQ(q->rqo_len, sizeof(blob));
	KT_EXPECT_EQ(memcmp(rt_qual_opaque_data(q), blob, sizeof(blob)), 0);
	soclose(so);
}

// A next hop with a label record shows it as one label element in its
// next-hop message and in the message of a route over it.
KTEST(RtMsg, LabelElementOfALabelledNextHop)
{
	setup();
	struct rnh_t *nh = rnh_alloc2_with_tag(sizeof(struct rnh_t) + RNH_TAG_SIZE + 64, 0, RNH_SCOPE_PUBLIC, 0);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_type = RNH_DISCARD;
	static uint8_t tag[RNH_TAG_SIZE + 16];
	memset(tag, 0, sizeof(tag));
	le32enc(tag, 7);
	tag[RNH_TAG_OP] = 2;
	tag[RNH_TAG_COUNTS] = 1;
	le32enc(tag + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)(tag + RNH_TAG_SIZE));
	le32enc(tag + RNH_TAG_SIZE, 0x45678u << 12 | 0x20 | 0x1);
	KT_ASSERT_EQ(rnh_set_tag(nh, tag, sizeof(struct rnh_t) + RNH_TAG_SIZE), 0);
	rnh_attach(nh);
	rnh_ref_take(nh);

	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_rnhmput(RTM_GET, 1, nh, 0, &list), 0);
	auto *m = static_cast<rnh_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_ASSERT_EQ(m->tags.count, 1u);
	const msg_tagp_rec *e = m->tags.ptr.get();
	KT_EXPECT_EQ(e->tag.tagt_flags, 7u);
	KT_EXPECT_EQ(e->tag.tagt_opcode, 2);
	KT_ASSERT_EQ(e->tag.labels.count, 1u);
	KT_EXPECT_EQ(msg_tag_label_label(&e->tag.labels.ptr.get()[0]), 0x45678u);
	KT_EXPECT_EQ(msg_tag_label_label_cos_value(&e->tag.labels.ptr.get()[0]), 2u);
	m_freem(list);

	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { 10, 7, 0, 0 };
	struct rtentry *rt = rt_add(t, 16, p, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	list = nullptr;
	KT_ASSERT_EQ(rts_rtmput(RTM_GET, 1, 2, 0, rt, nullptr, 0, &list), 0);
	auto *rm = static_cast<rt_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_ASSERT_EQ(rm->tags.count, 1u);
	KT_EXPECT_EQ(msg_tag_label_label(&rm->tags.ptr.get()[0].tag.labels.ptr.get()[0]), 0x45678u);
	m_freem(list);
	rt_delete(t, rt);
}

// A route a daemon's request adds is marked as replicated to the backup
// routing engine; one the kernel adds by itself, with no request and no
// process, is for daemons only.
KTEST(RtMsg, ReplicationMarkOfDaemonAndKernelRoutes)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, 16, ifl), 0);
	struct rtentry *rt = route_of(NET10_1, 16);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE(rt->rt_flags & 0x100);
	KT_EXPECT_TRUE(rt->rt_ifstate != nullptr);

	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { 10, 8, 0, 0 };
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_DISCARD;
	rnh_attach(nh);
	rnh_ref_take(nh);
	KT_ASSERT_TRUE(current_rtcb == nullptr);
	struct proc *saved = curthread->td_proc;
	curthread->td_proc = nullptr;
	struct rtentry *k = rt_add(t, 16, p, 0, RTT_USER, 0, 0, nh, nullptr);
	curthread->td_proc = saved;
	KT_ASSERT_TRUE(k != nullptr);
	KT_EXPECT_FALSE(k->rt_flags & 0x100);
	KT_EXPECT_EQ(rts_rt_ifstate_change_for_type(k, IFSTATE_CLIENT_RE_PEER), 0);
	rt_delete(t, k);
	soclose(so);
}

namespace {

// The context a route is added from: who asks, and what marks the thread.
struct repl_case {
	const char *what;
	bool no_proc;        // no current process (a timer's work)
	int rc_complete;     // init's start-up script has run
	int ppp;             // PPP is rewriting addresses
	int thread_mark;     // the thread replays the master's state
	uint8_t rt_type;
	uint8_t nh_scope;
	bool replicated;
};

} // namespace

// Routes the kernel adds by itself go to the backup routing engine only
// from a process after boot or a replicating thread, never while PPP
// rewrites addresses, and never a route the backup does not hold (a
// private one, a kind it does not keep).
KTEST(RtMsg, ReplicationRuleOfKernelRoutes)
{
	setup();
	struct rtb *t = rt_table_get(2, 0);
	const repl_case cases[] = {
		{ "process before boot completes", false, 0, 0, 0, RTT_USER, RNH_SCOPE_PUBLIC, false },
		{ "process after boot", false, 1, 0, 0, RTT_USER, RNH_SCOPE_PUBLIC, true },
		{ "no process after boot", true, 1, 0, 0, RTT_USER, RNH_SCOPE_PUBLIC, false },
		{ "replicating thread", true, 0, 0, 1, RTT_USER, RNH_SCOPE_PUBLIC, true },
		{ "PPP rewriting addresses", false, 1, 1, 1, RTT_USER, RNH_SCOPE_PUBLIC, false },
		{ "private next hop", false, 1, 0, 1, RTT_USER, RNH_SCOPE_PRIVATE, false },
		{ "clone without a group next hop", false, 1, 0, 1, RTT_CLONE, RNH_SCOPE_PUBLIC, false },
		{ "interface route", false, 1, 0, 0, RTT_IF, RNH_SCOPE_PUBLIC, true },
		{ "type the backup does not keep", false, 1, 0, 0, 4, RNH_SCOPE_PUBLIC, false },
	};
	int rc_saved = init_rc_complete;
	uint8_t p[4] = { 10, 9, 0, 0 };
	for (const repl_case &c : cases) {
		struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, c.nh_scope);
		nh->rnh_type = RNH_DISCARD;
		rnh_attach(nh);
		rnh_ref_take(nh);
		KT_ASSERT_TRUE(current_rtcb == nullptr);
		struct proc *saved = curthread->td_proc;
		int tdf = curthread->td_flags;
		if (c.no_proc)
			curthread->td_proc = nullptr;
		init_rc_complete = c.rc_complete;
		ppp_addr_change_context = c.ppp;
		if (c.thread_mark)
			curthread->td_flags |= 0x400;
		struct rtentry *rt = rt_add(t, 16, p, 0, c.rt_type, 0, 0, nh, nullptr);
		curthread->td_proc = saved;
		curthread->td_flags = tdf;
		ppp_addr_change_context = 0;
		KT_ASSERT_TRUE(rt != nullptr);
		// a mismatch names its case
		KT_EXPECT_STREQ(((rt->rt_flags & 0x100) != 0) == c.replicated ? c.what : "replication", c.what);
		auto *ifs = static_cast<struct rts_ifstate *>(rt->rt_ifstate);
		KT_ASSERT_TRUE(ifs != nullptr);
		bool priv = (ifs->rts_ifs_ident.ifs_flags & IFS_F_PRIVATE) != 0;
		KT_EXPECT_STREQ(priv == (c.nh_scope == RNH_SCOPE_PRIVATE) ? c.what : "scope", c.what);
		rt_delete(t, rt);
	}
	// init's script says it has run through the sysctl
	init_rc_complete = 0;
	int one = 1;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.init_rc_complete", nullptr, nullptr, &one, sizeof(one), nullptr, 0),
	    0);
	KT_EXPECT_EQ(init_rc_complete, 1);
	init_rc_complete = rc_saved;
}

// A daemon's route request replicates the route, except while PPP
// rewrites addresses.
KTEST(RtMsg, ReplicationOfARequestWaitsOutAPppAddressChange)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	ppp_addr_change_context = 1;
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, 16, ifl), 0);
	ppp_addr_change_context = 0;
	struct rtentry *rt = route_of(NET10_1, 16);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_FALSE(rt->rt_flags & 0x100);
	KT_EXPECT_EQ(send_route(so, RTM_DELETE, NET10_1, 16, ifl), 0);
	soclose(so);
}

namespace {

// The second prefix byte of every route message the reader has, in order.
int read_route_order(struct socket *reader, uint8_t *order, int max)
{
	static uint8_t buf[4096];
	int n = 0, len;
	while ((len = kt_rts_read(reader, buf, sizeof(buf))) > 0) {
		rt_msg_rec *m;
		if (struct mbuf *chain = ktrt::decode(buf, len, &m)) {
			if (n < max && m->dest.addr.len >= 2)
				order[n++] = m->dest.addr.ptr.get()[1];
			m_freem(chain);
		}
	}
	return n;
}

struct rnh_t *discard_nh(void)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_DISCARD;
	rnh_attach(nh);
	rnh_ref_take(nh);
	return nh;
}

} // namespace

// A route that rests on the route owning its next hop is read after that
// route, even when the owner's record moved behind it in the stream.
KTEST(RtMsg, ARouteOnItsNextHopsRouteWaitsForThatRoute)
{
	setup();
	struct socket *readers[2];
	for (struct socket *&r : readers) {
		r = kt_rts_socket();
		KT_ASSERT_EQ(kt_rts_setopt32(r, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
		KT_ASSERT_EQ(kt_rts_setflags(r, 1ull << 6 | 1ull << 7), 0);
	}
	struct rtb *t = rt_table_get(2, 0);
	uint8_t pa[4] = { 10, 21, 0, 0 }, pb[4] = { 10, 22, 0, 0 };
	struct rtentry *a = rt_add(t, 16, pa, 0, RTT_USER, 0, 0, discard_nh(), nullptr);
	KT_ASSERT_TRUE(a != nullptr);
	struct rnh_t *owned = discard_nh();
	owned->rnh_rt = a;
	struct rtentry *b = rt_add(t, 16, pb, 0, RTT_USER, 0, 0, owned, nullptr);
	KT_ASSERT_TRUE(b != nullptr);
	// the owner's change takes its record behind b's
	KT_ASSERT_EQ(rts_rt_ifstate_change(a, nullptr), 0);
	// without the mark, the stream's order; with it, the owner first
	const struct { uint16_t attr; uint8_t first; } cases[] = { { 0, 22 }, { 0x02, 21 } };
	for (int i = 0; i < 2; i++) {
		b->rt_attr = cases[i].attr;
		uint8_t order[8] = {};
		KT_ASSERT_EQ(read_route_order(readers[i], order, 8), 2);
		KT_EXPECT_EQ(order[0], cases[i].first);
	}
	owned->rnh_rt = nullptr;
	b->rt_attr = 0;
	rt_delete(t, b);
	rt_delete(t, a);
	for (struct socket *r : readers)
		soclose(r);
}

// An indexed next hop's message lists its entries as an indexed request
// gives them: class, mode, member and weight, one 208-byte record each.
KTEST(RtMsg, IndexedNextHopListsItsEntries)
{
	setup();
	auto *x = static_cast<struct rnh_idxd_t *>(malloc(sizeof(struct rnh_idxd_t), M_TEMP, M_WAITOK | M_ZERO));
	struct rnh_t *nh = &x->rnhx_nh;
	nh->rnh_type = RNH_INDEXED;
	nh->rnh_index = 0x7001;
	x->rnhx_mode = 3;
	struct rnh_t *members[2] = { discard_nh(), discard_nh() };
	const uint32_t classes[2] = { 1, 32767 };
	const uint16_t weights[2] = { 5, 9 };
	for (int i = 0; i < 2; i++) {
		x->rnhx_class[i] = classes[i];
		x->rnhx_ent[i] = { members[i], weights[i] };
	}
	x->rnhx_count = 2;
	KT_EXPECT_EQ(rts_rnhinfo_scan_nexthops(nh, 0), 2u * 52u);
	nh->rnh_flags |= 0x2;
	KT_EXPECT_EQ(rts_rnhinfo_scan_nexthops(nh, 0), 0u);
	nh->rnh_flags &= ~0x2;
	KT_EXPECT_EQ(rts_rnhinfo_scan_nexthops(nullptr, 0), 0u);

	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_rnhmput(RTM_GET, 1, nh, 1, &list), 0);
	auto *m = static_cast<rnh_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_EXPECT_EQ(m->nh_info.sel, 4u);
	KT_EXPECT_EQ(m->nh_info_len, 2u * 208u);
	KT_ASSERT_EQ(m->nh_info.u.rnh_info_idxd.members.count, 2u);
	const rnhidxd_info_rec *r = m->nh_info.u.rnh_info_idxd.members.ptr.get();
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(r[i].rnhxi_len, 208);
		KT_EXPECT_EQ(r[i].rnhxi_index.index, classes[i]);
		KT_EXPECT_EQ(r[i].rnhxi_idx_type, 3);
		KT_EXPECT_EQ(r[i].rnhxi_nh_index.index, members[i]->rnh_index);
		KT_EXPECT_EQ(r[i].rnhxi_weight, weights[i]);
		KT_EXPECT_EQ(r[i].rnhxi_list_nh_index.index, 0u);
	}
	m_freem(list);
	free(x, M_TEMP);
}

// A deleted group route goes to the backup as a multicast-group delete:
// its table, next hop and key, the key's last word filled with zeros.
KTEST(RtMsg, GroupDeleteOfADeletedGroupRoute)
{
	alignas(struct rts_rt_del_ident) uint8_t space[sizeof(struct rts_rt_del_ident) + 8];
	const struct { uint16_t plen; uint32_t len; } cases[] = { { 20, 4 }, { 40, 8 }, { 0, 0 } };
	for (auto &c : cases) {
		memset(space, 0, sizeof(space));
		auto *d = reinterpret_cast<struct rts_rt_del_ident *>(space);
		d->tid = 7;
		d->nh_index = 0x1234;
		d->plen = c.plen;
		memset(d->prefix, 0xee, 8);
		d->prefix[0] = 239;
		d->prefix[1] = 1;
		d->prefix[2] = 0x2f;
		d->prefix[4] = 0x55;
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_mgrdelmput(d, 2, &list), 0);
		auto *m = static_cast<mgr_msg_rec *>(rts_idl_head(list)->msg.member.get());
		KT_EXPECT_EQ(m->hdr.type, 13);
		KT_EXPECT_EQ(m->hdr.version, 99);
		KT_EXPECT_EQ(m->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(m->hdr.seq, 0u);
		KT_EXPECT_EQ(m->hdr.sender, 0u);
		KT_EXPECT_EQ(m->af, 2);
		KT_EXPECT_EQ(m->index, 7);
		KT_EXPECT_EQ(m->nh.index, 0x1234u);
		KT_EXPECT_EQ(m->nbits, c.plen);
		KT_ASSERT_EQ(m->bitmap.len, c.len);
		if (c.len != 0) {
			const uint8_t *b = m->bitmap.ptr.get();
			KT_EXPECT_EQ(b[0], 239);
			KT_EXPECT_EQ(b[2], 0x2f);
			// bytes past the prefix's own are zero, not the identity's
			KT_EXPECT_EQ(b[c.len - 1], 0);
			KT_EXPECT_EQ(b[3], c.plen == 20 ? 0 : 0xee);
		}
		m_freem(list);
	}
}

// A route over a next hop with opaque data carries the data in the message
// and as an item, which marks the items as the route's; a next hop that
// keeps its data to itself (flag 0x200) gives neither item nor mark.
KTEST(RtMsg, OpaqueDataOfTheNextHop)
{
	setup();
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_DISCARD;
	rnh_attach(nh);
	rnh_ref_take(nh);
	static struct {
		struct rnh_opaque hdr;
		uint8_t data[4];
	} op = { { RNH_OPAQUE_DAEMON, 3, 0 }, { 'a', 'b', 'c', 0 } };
	nh->rnh_opaque = &op.hdr;
	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { 10, 6, 0, 0 };
	struct rtentry *rt = rt_add(t, 16, p, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	struct opaque_case {
		uint16_t flags;
		uint8_t has_info;
		bool item;
	} cases[] = { { 0, 1, true }, { 0x200, 0, false } };
	for (auto &c : cases) {
		nh->rnh_flags = (uint16_t)((nh->rnh_flags & ~0x200) | c.flags);
		struct mbuf *list = nullptr;
		KT_ASSERT_EQ(rts_rtmput(RTM_GET, 1, 2, 0, rt, nullptr, 0, &list), 0);
		auto *m = static_cast<rt_msg_rec *>(rts_idl_head(list)->msg.member.get());
		KT_EXPECT_EQ(m->has_info, c.has_info);
		KT_ASSERT_EQ(m->nh_opaque.len, 3u);
		KT_EXPECT_EQ(memcmp(m->nh_opaque.ptr.get(), "abc", 3), 0);
		KT_EXPECT_EQ(ktnh::item(m, RNH_TLV_OPAQUE) != nullptr, c.item);
		m_freem(list);
	}
	nh->rnh_flags &= (uint16_t)~0x200;
	nh->rnh_opaque = nullptr;
	rt_delete(t, rt);
}

namespace {

// A daemon's resolve route over the unit: host routes of 32 bits.
int send_resolve_route(struct socket *so, uint32_t a, uint16_t plen, uint32_t ifl)
{
	ktrt::req r;
	ktrt::req_resolve_init(&r, RTM_ADD, a, plen, ifl);
	return ktrt::send(so, &r);
}

int owned_routes(struct socket *so)
{
	int n = 0;
	rtcb_route_t *rr;
	LIST_FOREACH(rr, &sotortcb(so)->rtcb_routes, rr_link)
		n++;
	return n;
}

} // namespace

// A daemon's resolve route deleted by a path other than its own request
// leaves the daemon's list of owned routes: its close then deletes
// nothing twice, and every allocation is back.
KTEST(RtMsg, OwnedResolveRouteDeletedElsewhere)
{
	uint32_t ifl = setup();
	struct {
		const char *what;
		void (*remove)(struct rtentry *rt, uint32_t ifl);
	} cases[] = {
		{ "the route layer's delete (table flush, unit removal)",
		    [](struct rtentry *rt, uint32_t) { rt_delete(rt_table_get(2, 0), rt); } },
		{ "a delete from another socket",
		    [](struct rtentry *, uint32_t ifl) {
			    struct socket *other = kt_rts_socket(2);
			    KT_EXPECT_EQ(send_route(other, RTM_DELETE, 0x0a070000, 16, ifl, nullptr), 0);
			    soclose(other);
		    } },
		{ "a unicast route from another socket in its place",
		    [](struct rtentry *, uint32_t ifl) {
			    struct socket *other = kt_rts_socket(2);
			    KT_EXPECT_EQ(send_route(other, RTM_CHANGE, 0x0a070000, 16, ifl), 0);
			    KT_EXPECT_EQ(send_route(other, RTM_DELETE, 0x0a070000, 16, ifl), 0);
			    soclose(other);
		    } },
	};
	for (auto &c : cases) {
		uint64_t lists = malloc_type_inuse(M_RTSROUTE), routes = malloc_type_inuse(M_RTABLE),
			 nhs = malloc_type_inuse(M_RTNEXTHOP);
		struct socket *so = kt_rts_socket(2);
		KT_ASSERT_EQ(send_resolve_route(so, 0x0a070000, 16, ifl), 0);
		struct rtentry *rt = route_of(0x0a070000, 16);
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
		KT_EXPECT_EQ(rt->rt_nh->rnh_type, RNH_RESOLVE);
		KT_EXPECT_EQ(owned_routes(so), 1);
		c.remove(rt, ifl);
		KT_EXPECT_TRUE(route_of(0x0a070000, 16) == nullptr);
		KT_EXPECT_EQ(owned_routes(so), 0);
		if (owned_routes(so) != 0)
			printf("case: %s\n", c.what);
		soclose(so);
		KT_EXPECT_EQ(malloc_type_inuse(M_RTSROUTE), lists);
		KT_EXPECT_EQ(malloc_type_inuse(M_RTABLE), routes);
		KT_EXPECT_EQ(malloc_type_inuse(M_RTNEXTHOP), nhs);
	}
}

// Class-of-service data of route messages: shared by routes with the same
// codes, read back in replies with its index, refused when out of range.
KTEST(RtMsg, ClassOfServiceData)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	rt_cos_uinfo_rewrites_rec w[2] = { { 1, 0, 33 }, { 3, 1, 7 } };
	const uint32_t nets[] = { 0xc6336400, 0xcb007100 };   // 198.51.100.0, 203.0.113.0
	for (uint32_t net : nets) {
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, net, 24, ifl, ktnh::GW1);
		r.m->cos_info.version = 1;
		r.m->cos_info.cos_id = 9;
		r.m->cos_info.rewrites.ptr.set(w);
		r.m->cos_info.rewrites.count = 2;
		KT_ASSERT_EQ(ktrt::send(so, &r), 0);
	}
	struct rtentry *a = route_of(nets[0], 24), *b = route_of(nets[1], 24);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && rt_cos_of(a) != nullptr);
	KT_EXPECT_TRUE(rt_cos_of(a) == rt_cos_of(b));
	const uint16_t index = static_cast<struct rt_cos_data *>(rt_cos_of(a))->rcd_index;

	KT_ASSERT_EQ(send_route(so, RTM_GET, nets[0], 24, ifl), 0);
	rt_msg_rec *m;
	struct mbuf *chain = ktrt::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->cos_info.version, 1);
	KT_EXPECT_EQ(m->cos_info.cos_id, 9);
	KT_EXPECT_EQ(m->cos_info.cos_aux, index);
	KT_ASSERT_EQ(m->cos_info.rewrites.count, 2u);
	const rt_cos_uinfo_rewrites_rec *got = m->cos_info.rewrites.ptr.get();
	KT_EXPECT_TRUE(got[0].rewrite_kind == 1 && got[0].rewrite_slot == 0 && got[0].rewrite_value == 33);
	KT_EXPECT_TRUE(got[1].rewrite_kind == 3 && got[1].rewrite_slot == 1 && got[1].rewrite_value == 7);
	m_freem(chain);

	// A rewrite of kind 4 is refused and adds nothing.
	rt_cos_uinfo_rewrites_rec bad = { 4, 0, 1 };
	ktrt::req r;
	ktrt::req_init(&r, RTM_ADD, 0xc0000200, 24, ifl, ktnh::GW1);   // 192.0.2.0
	r.m->cos_info.version = 1;
	r.m->cos_info.rewrites.ptr.set(&bad);
	r.m->cos_info.rewrites.count = 1;
	KT_EXPECT_EQ(ktrt::send(so, &r), EINVAL);
	KT_EXPECT_TRUE(route_of(0xc0000200, 24) == nullptr);

	for (uint32_t net : nets)
		KT_EXPECT_EQ(send_route(so, RTM_DELETE, net, 24, ifl), 0);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(index) == nullptr);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// The objects of a route request reach the route layer: next-hop opaque
// data given with the route lands on its new next hop (and comes back in
// the reply), data past 1024 bytes is refused with E2BIG and adds nothing.
KTEST(RtMsg, RequestObjectsReachTheRoute)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	static uint8_t big[1025];
	struct {
		const uint8_t *data;
		uint32_t len;
		int error;
	} cases[] = { { (const uint8_t *)"xyz", 3, 0 }, { big, sizeof(big), E2BIG } };
	for (const auto &c : cases) {
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, 0x0a070000, 16, ifl, ktnh::GW2);
		static rts_msg_info_rec item;
		memset(&item, 0, sizeof(item));
		item.sel = RT_OBJ_NH_OPAQUE;
		KT_ASSERT_TRUE(item.u.opaque_data.data.ptr.set(const_cast<uint8_t *>(c.data)));
		item.u.opaque_data.data.len = c.len;
		static idl_ptr<rts_msg_info_rec> items[1];
		KT_ASSERT_TRUE(items[0].set(&item));
		KT_ASSERT_TRUE(r.m->hdr.info.ptr.set(items));
		r.m->hdr.info.count = 1;
		KT_EXPECT_EQ(ktrt::send(so, &r), c.error);
		struct rtentry *rt = route_of(0x0a070000, 16);
		if (c.error != 0) {
			KT_EXPECT_TRUE(rt == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
		const struct rnh_opaque *o = rt->rt_nh->rnh_opaque;
		KT_ASSERT_TRUE(o != nullptr);
		KT_EXPECT_EQ(o->type, RNH_OPAQUE_DAEMON);
		KT_ASSERT_EQ(o->len, 3u);
		KT_EXPECT_EQ(memcmp(o + 1, "xyz", 3), 0);
		KT_ASSERT_EQ(send_route(so, RTM_GET, 0x0a070000, 16, ifl, ktnh::GW2), 0);
		rt_msg_rec *m;
		struct mbuf *chain = ktrt::recv(so, &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_ASSERT_EQ(m->nh_opaque.len, 3u);
		KT_EXPECT_EQ(memcmp(m->nh_opaque.ptr.get(), "xyz", 3), 0);
		m_freem(chain);
		KT_ASSERT_EQ(send_route(so, RTM_DELETE, 0x0a070000, 16, ifl, ktnh::GW2), 0);
	}
	soclose(so);
}

// A route's record keeps its cookie and family where they are needed: a
// master's cookie is the record's own address and takes no memory, a
// backup's (the master's, all 64 bits) a side record; after the route is
// gone its delete still names the family and the cookie, and every byte
// comes back once the reader has read it.
KTEST(RtMsg, ARoutesCookieAndFamilyOutliveItWithoutBytesOnTheMaster)
{
	uint32_t ifl = setup();
	for (int backup = 0; backup < 2; backup++) {
		struct socket *writer = kt_rts_socket();
		struct socket *reader = kt_rts_socket();
		KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
		KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 6 | 1ull << 7), 0);
		KT_ASSERT_EQ(send_route(writer, RTM_ADD, NET10_1, 16, ifl), 0);
		static uint8_t buf[4096];
		while (kt_rts_read(reader, buf, sizeof(buf)) > 0) {
		}
		qzv_kernel_caps[QZV_CAP_ISREP0] = backup;
		// The next hop is made: the second route over it costs its record alone.
		const uint64_t before = malloc_type_inuse(M_IFSTATE);
		// A backup's add names the master's next hop.
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, 0x0a020000, 16, ifl, ktnh::GW1);
		r.m->nh_index.index = nh_of(ktnh::GW1)->rnh_index;
		KT_ASSERT_EQ(ktrt::send(writer, &r), 0);
		struct rtentry *rt = route_of(0x0a020000, 16);
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_ifstate != nullptr);
		auto *ifs = static_cast<struct rts_ifstate *>(rt->rt_ifstate);
		// The master's record is the common part alone; a backup's keeps
		// the master's cookie in its side record.
		KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE) - before, backup ? 96u : 64u);
		KT_EXPECT_EQ(ifs->rts_ifs_own.get() != nullptr, backup != 0);
		uint64_t cookie = backup ? 0x1122334455667788ull : (uint32_t)(uintptr_t)ifs;
		if (backup) {
			KT_EXPECT_EQ(rts_rt_cookie(rt), 0u);
			rts_rt_set_cookie(rt, cookie);
		}
		KT_EXPECT_EQ(rts_rt_cookie(rt), cookie);
		rt_msg_rec *m;
		struct mbuf *chain = ktrt::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_EQ(m->hdr.op, RTM_ADD);
		KT_EXPECT_EQ(m->af, 2);
		KT_EXPECT_EQ((uint64_t)m->ifstate_seq, cookie);
		m_freem(chain);

		KT_ASSERT_EQ(send_route(writer, RTM_DELETE, 0x0a020000, 16, ifl), 0);
		KT_EXPECT_TRUE(route_of(0x0a020000, 16) == nullptr);
		// Unread, the record outlives its route with what its delete needs.
		uint8_t af = 0;
		uint64_t kept = 0;
		const struct rts_rt_del_ident *del = rts_rt_ifstate_del_ident(ifs, &af, &kept);
		KT_ASSERT_TRUE(del != nullptr);
		KT_EXPECT_TRUE(ifs->rts_ifs_ptr == nullptr);
		KT_EXPECT_EQ(af, 2);
		KT_EXPECT_EQ(kept, cookie);
		KT_EXPECT_EQ(del->plen, 16);
		chain = ktrt::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_EQ(m->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(m->af, 2);
		KT_EXPECT_EQ((uint64_t)m->ifstate_seq, cookie);
		KT_EXPECT_EQ(m->dest.plen, 16);
		m_freem(chain);
		KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE), before);

		KT_ASSERT_EQ(send_route(writer, RTM_DELETE, NET10_1, 16, ifl), 0);
		soclose(writer);
		soclose(reader);
		qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	}
}
