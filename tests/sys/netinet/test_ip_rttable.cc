// The family part of IPv4 route tables: what an add makes and refuses,
// what a delete needs, the next hops a table hands out, the protocol
// demultiplexing table, the interface multicast count and the input-queue
// settings.
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "tests/ktest.h"
#include "sys/malloc.h"
#include "tests/sys/net/rt_fixture.h"

using rttest::add;
using rttest::find;
using rttest::install;
using rttest::ip;
using rttest::plain_nh;

namespace {

struct rt_table_req v4_req(const char *name, uint32_t options, uint8_t def_nh, uint16_t flags = 0)
{
	struct rt_table_req r = rttest::table_req(AF_INET, name);
	r.options = options;
	r.options_present = 1;
	r.def_rt_nh_type = def_nh;
	r.flags = flags;
	return r;
}

int sysctl_int(const char *name, int *old, const int *set)
{
	size_t len = sizeof(int), out = 0;
	return kernel_sysctlbyname(&thread0, name, old, old ? &len : nullptr, set, set ? sizeof(int) : 0, &out, 0);
}

int mfilter_calls, mfilter_last_op;
int count_mfilter(struct iff_t *, void *arg, uint32_t op)
{
	auto *a = static_cast<struct ip_mfilter_args *>(arg);
	if (a->plen == 4 && a->group[0] == 224)
		mfilter_calls++;
	mfilter_last_op = (int)op;
	return 0;
}

} // namespace

// Adds by flags word and default next-hop type: what is refused leaves
// nothing behind; what is taken has exactly its permanent routes.
KTEST(IpRtTable, AddsByFlagsAndDefaultNextHop)
{
	install();
	struct {
		uint32_t options;
		uint8_t def_nh;
		int error;
		uint32_t routes;
	} cases[] = {
		{ 0, 0, 0, 2 },          // default and 0.0.0.0/32
		{ 1, 0, 0, 5 },          // and the multicast and broadcast routes
		{ 1, 16, 0, 5 },
		{ 0, 8, EINVAL, 0 },     // local
		{ 0, 11, EINVAL, 0 },    // broadcast
		{ 8, 0, EINVAL, 0 },     // a flag above bit 2
	};
	for (const auto &c : cases) {
		const uint64_t tables = malloc_type_inuse(M_RTABLE), nhs = malloc_type_inuse(M_RTNEXTHOP);
		struct rt_table_req r = v4_req("fam-add", c.options, c.def_nh);
		struct rtb *t = nullptr;
		KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), c.error);
		if (c.error != 0) {
			KT_EXPECT_TRUE(rt_table_name_find(AF_INET, 0, "fam-add") == nullptr);
			KT_EXPECT_EQ(malloc_type_inuse(M_RTABLE), tables);
			KT_EXPECT_EQ(malloc_type_inuse(M_RTNEXTHOP), nhs);
			continue;
		}
		KT_ASSERT_TRUE(t != nullptr);
		KT_EXPECT_EQ(t->rtb_routes, c.routes);
		struct rtentry *def = find(t, 0, 0);
		KT_EXPECT_TRUE(def != nullptr && def->rt_nh != nullptr && def->rt_nh->rnh_type == (c.def_nh ? c.def_nh : 0));
		KT_EXPECT_TRUE(ip_rtb_ctx(t) != nullptr && ip_rtb_ctx(t)->ipc_defaddr.sin_addr.s_addr == 0);
		for (int k = 0; k < RTB_PERM_NHS; k++) {
			struct rnh_t *nh = *rtb_perm_nh_slot(t, k);
			KT_EXPECT_TRUE(nh != nullptr && nh->rnh_type == rtb_perm_nh_types[k] && nh->rnh_rtb_index == t->rtb_id);
		}
		KT_EXPECT_EQ(rttest::delete_table(t), 0);
	}
	// A table the table layer gives up after the family made its part:
	// the part goes too.
	// (A virtual-node record left under the table's id refuses it.)
	struct rtb stale;
	memset(&stale, 0, sizeof(stale));
	stale.rtb_af = AF_INET;
	stale.rtb_id = 4000;
	KT_ASSERT_EQ(vn_setup_rtb_aux(&stale), 0);
	const uint64_t tables = malloc_type_inuse(M_RTABLE);
	struct rt_table_req r = v4_req("fam-vnode", 1, 0, RTBRQ_VNODE);
	r.id = 4000;
	struct rtb *t = nullptr;
	KT_EXPECT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), EEXIST);
	KT_EXPECT_EQ(malloc_type_inuse(M_RTABLE), tables);
	KT_EXPECT_TRUE(rt_table_name_find(AF_INET, 0, "fam-vnode") == nullptr);
	KT_EXPECT_EQ(vn_teardown_rtb_aux(&stale), 0);
}

// Only the permanent routes may stay for a delete; a table in use stays.
KTEST(IpRtTable, DeleteNeedsAnEmptyUnusedTable)
{
	install();
	struct rt_table_req r = v4_req("fam-del", 1, 0);
	struct rtb *t = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &t, nullptr), 0);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	struct rtentry *u = add(t, ip(198, 51, 100, 0), 24, nh);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ip_rttable_op(t, IF_OP_DELETE, 0, 0), EBUSY);
	KT_EXPECT_TRUE(find(t, ip(198, 51, 100, 0), 24) == u);
	rt_delete(t, u);
	t->rtb_refcnt++;
	KT_EXPECT_EQ(ip_rttable_op(t, IF_OP_DELETE, 0, 0), EBUSY);
	t->rtb_refcnt--;
	t->rtb_flags |= RTBF_IP_WALK;
	KT_EXPECT_EQ(ip_rttable_op(t, IF_OP_DELETE, 0, 0), EBUSY);
	t->rtb_flags &= (uint16_t)~RTBF_IP_WALK;
	KT_EXPECT_EQ(ip_rttable_op(t, IF_OP_CHANGE, 0, 0), EOPNOTSUPP);
	// Cloned host routes do not keep a table: the delete takes them.
	for (int i = 1; i <= 3; i++) {
		rttest::v4 h(ip(203, 0, 113, i));
		KT_ASSERT_TRUE(rt_clone_add(t, 32, h.b, RTT_CLONE, 0, nullptr) != nullptr);
	}
	KT_EXPECT_EQ(t->rtb_clones, 3u);
	// Short of kernel memory, nothing more is cloned.
	const unsigned int map_free = vm_kmem_map_free;
	vm_kmem_map_free = 0;
	rttest::v4 h4(ip(203, 0, 113, 4));
	KT_EXPECT_TRUE(rt_clone_add(t, 32, h4.b, RTT_CLONE, 0, nullptr) == nullptr);
	vm_kmem_map_free = map_free;
	KT_EXPECT_EQ(t->rtb_clones, 3u);
	KT_EXPECT_EQ(ip_rttable_op(t, IF_OP_DELETE, 0, 0), 0);
	KT_EXPECT_EQ(t->rtb_clones, 0u);
	KT_EXPECT_EQ(t->rtb_routes, 5u);
	KT_EXPECT_TRUE((t->rtb_flags & RTBF_IP_WALK) == 0);
	KT_EXPECT_EQ(rttest::delete_table(t), 0);
	rnh_ref_drop(nh);
}

// The next hops a table hands out by type.
KTEST(IpRtTable, NextHopsByType)
{
	install();
	struct rtb *t = rt_table_get(AF_INET, 0), *p1 = rt_table_get(AF_INET, 1);
	KT_ASSERT_TRUE(t != nullptr && p1 != nullptr);
	struct {
		uint8_t type;
		uint16_t tid;
		int error;
		struct rnh_t *want;
	} cases[] = {
		{ 0, 0, 0, t->rtb_discard_nh },
		{ 1, 0, 0, t->rtb_reject_nh },
		{ 9, 0, 0, t->rtb_recv_nh },
		{ 11, 0, 0, t->rtb_bcast_nh },
		{ 12, 0, 0, t->rtb_mcast_nh },
		{ 14, 0, 0, t->rtb_mdiscard_nh },
		{ 16, 0, 0, t->rtb_type16_nh },
		{ 8, 0, EOPNOTSUPP, nullptr },      // local next hops are the addresses'
		{ 3, 0, EOPNOTSUPP, nullptr },
		{ 15, 1, 0, p1->rtb_table_nh },     // the target's own table next hop
		{ 15, 999, ENOENT, nullptr },       // no such table
	};
	for (const auto &c : cases) {
		struct rnh_t *out = reinterpret_cast<struct rnh_t *>(1);
		KT_EXPECT_EQ(ip_getnh(t, c.type, 0, c.tid, &out), c.error);
		KT_EXPECT_TRUE(out == c.want);
	}
	struct rnh_t *out = nullptr;
	KT_EXPECT_EQ(ip_getnh(nullptr, 0, 0, 0, &out), ENOENT);
	// Start-up marks: the internal tables, and who carries the ids.
	KT_EXPECT_TRUE((p1->rtb_flags & RTBF_IP_INTERNAL) != 0);
	KT_EXPECT_TRUE((t->rtb_flags & RTBF_IP_INTERNAL) == 0);
	KT_EXPECT_TRUE((rt_table_get(AF_INET, 2)->rtb_flags & RTBF_IP_INTERNAL) == 0);
	KT_EXPECT_TRUE(t->rtb_rcache != nullptr && p1->rtb_rcache == nullptr);
}

// The table's reject next hop refuses what it is given; its receive next
// hop delivers only what was received from an interface.
KTEST(IpRtTable, RejectAndReceiveNextHopsAnswerWithTheirErrors)
{
	struct rtb *t = rt_table_get(AF_INET, 0);
	KT_ASSERT_TRUE(t != nullptr && t->rtb_reject_nh != nullptr && t->rtb_recv_nh != nullptr);
	struct {
		struct rnh_t *nh;
		uint32_t rcvidx;
		int error;
		uint64_t delivered;
	} cases[] = {
		{ t->rtb_reject_nh, 0, EHOSTUNREACH, 0 },
		{ t->rtb_reject_nh, 65, EHOSTUNREACH, 0 },
		{ t->rtb_recv_nh, 0, EADDRNOTAVAIL, 0 },
		{ t->rtb_recv_nh, 65, 0, 1 },
	};
	for (const auto &c : cases) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = m->m_pkthdr.len = 20;
		m->m_pkthdr.rcvidx = c.rcvidx;
		uint64_t before = in_local_delivered;
		KT_EXPECT_EQ(c.nh->rnh_output(c.nh, m, RNH_OUT_LOCAL), c.error);
		KT_EXPECT_EQ(in_local_delivered - before, c.delivered);
	}
}

// Each protocol's input row; everything else goes to raw IP.
KTEST(IpInit, ProtocolDemultiplexing)
{
	struct {
		int proto;
		int row;
	} cases[] = {
		{ IPPROTO_UDP, 1 }, { IPPROTO_TCP, 2 }, { IPPROTO_ICMP, 4 }, { IPPROTO_IGMP, 5 },
		{ IPPROTO_RSVP, 6 }, { IPPROTO_ESP, 7 }, { IPPROTO_AH, 8 }, { IPPROTO_TTP, 9 },
		{ IPPROTO_RAW, 3 }, { 0, 3 }, { 99, 3 }, { 254, 3 },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(ip_protox[c.proto], c.row);
	KT_EXPECT_TRUE(pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW) == &inetsw[3]);
}

// The unit's multicast filter is asked for on the first user and given
// back with the last.
KTEST(IpInit, InterfaceMulticastCount)
{
	install();
	static struct iff_procs_t procs;
	procs.slot[IFF_PROC_MFILTER] = count_mfilter;
	struct ifl_t *ifl = ifl_local_find(0);
	struct iff_t iff = {};
	iff.iff_ifl = ifl;
	iff.iff_procs = &procs;
	mfilter_calls = 0;
	const int ops[4] = { IF_OP_ADD, IF_OP_ADD, IF_OP_DELETE, IF_OP_DELETE };
	const uint16_t refs[4] = { 1, 2, 1, 0 };
	const int calls[4] = { 1, 1, 1, 2 };
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(ip_ifmulticast(nullptr, &iff, ops[i]), 0);
		KT_EXPECT_EQ(ifl->ifl_in_mcast_refs, refs[i]);
		KT_EXPECT_EQ(mfilter_calls, calls[i]);
	}
	KT_EXPECT_EQ(mfilter_last_op, IF_OP_DELETE);
}

KTEST(IpInit, InputQueueSettings)
{
	int v = 0;
	KT_ASSERT_EQ(sysctl_int("net.inet.ip.net_Q_maxlen", &v, nullptr), 0);
	KT_EXPECT_EQ(v, 1000);
	const int zero = 0, less = -5, some = 500;
	KT_EXPECT_EQ(sysctl_int("net.inet.ip.net_Q_maxlen", nullptr, &zero), EINVAL);
	KT_EXPECT_EQ(sysctl_int("net.inet.ip.net_Q_maxlen", nullptr, &less), EINVAL);
	KT_EXPECT_EQ(sysctl_int("net.inet.ip.net_Q_maxlen", nullptr, &some), 0);
	KT_ASSERT_EQ(sysctl_int("net.inet.ip.net_Q_maxlen", &v, nullptr), 0);
	KT_EXPECT_EQ(v, 500);
	KT_ASSERT_EQ(sysctl_int("net.inet.ip.net_Q_drops", &v, nullptr), 0);
	KT_EXPECT_EQ(v, 0);
	KT_EXPECT_EQ(option_Q.ifq_maxlen, 200u);
	KT_EXPECT_EQ(splnet_Q.ifq_rate, 500u);
	KT_EXPECT_EQ(icmp_Q.ifq_maxbytes, 50000u);
}
