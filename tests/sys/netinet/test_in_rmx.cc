// Cloned host routes of sockets in the built-in tables: reuse of an idle
// clone, expiry on the virtual clock, the clone limits and eviction, the
// limit's sysctl, and IPv6 path MTUs lowered and aged back.
#include "sys/net/route/route.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

struct sa_buf {
	uint8_t b[28];
	const struct sockaddr *sa() const { return reinterpret_cast<const struct sockaddr *>(b); }
};

sa_buf sin4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	sa_buf s = {};
	s.b[0] = 16;
	s.b[1] = AF_INET;
	s.b[4] = a, s.b[5] = b, s.b[6] = c, s.b[7] = d;
	return s;
}

// 2001:db8::n
sa_buf sin6(uint8_t n)
{
	sa_buf s = {};
	s.b[0] = 28;
	s.b[1] = AF_INET6;
	s.b[8] = 0x20, s.b[9] = 0x01, s.b[10] = 0x0d, s.b[11] = 0xb8;
	s.b[23] = n;
	return s;
}

struct rtentry *find_clone(struct rtb *t, const sa_buf &s)
{
	uint16_t plen = s.b[1] == AF_INET6 ? 128 : 32;
	return t->rtb_ops->rn_find(t, plen, s.b + t->rtb_procs->addr_offset, RTT_CLONE, 0, RMX_KIND_SOCKET, 0);
}

struct iff_t *family_with_mtu(uint32_t mtu)
{
	static struct iff_t f;
	memset(&f, 0, sizeof(f));
	f.iff_mtu = mtu;
	return &f;
}

// Waits on the virtual clock until the clone is gone; false after `limit` s.
bool gone_within(struct rtb *t, const sa_buf &s, int limit)
{
	for (int i = 0; i < limit && find_clone(t, s) != nullptr; i++)
		pause("kt_rmx", hz);
	return find_clone(t, s) == nullptr;
}

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

} // namespace

// Two blocks share one clone; released by both it waits idle, is taken
// back with its MTU reset to the one it was made with, and once released
// again is deleted after the idle time.
KTEST(InRmx, IdleCloneReusedThenExpires)
{
	struct rtb *t = rt_table_get(AF_INET, 0);
	KT_ASSERT_TRUE(t != nullptr);
	sa_buf dst = sin4(198, 51, 100, 7);
	uint32_t cnt0 = rtclone_system_cnt;
	struct inpcb a = {}, b = {};
	struct rtentry *rt = in_rtlookup(&a, dst.sa(), t, family_with_mtu(1500));
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(rt->rt_type, RTT_CLONE);
	KT_EXPECT_TRUE(a.inp_rt == rt);
	KT_EXPECT_TRUE(find_clone(t, dst) == rt);
	KT_EXPECT_EQ(rtclone_system_cnt, cnt0 + 1);
	KT_EXPECT_TRUE(in_rtlookup(&b, dst.sa(), t, nullptr) == rt);
	struct rt_metrics_t *r = rt_metrics(rt);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->rmx_users, 2u);
	KT_EXPECT_EQ(r->rmx_mtu, 1500u);
	// as a transport lowers it
	r->rmx_mtu = 1400;
	r->rmx_flags |= RMXF_PMTU_LOWERED;
	in_rtfree(&a, 0);
	KT_EXPECT_TRUE(a.inp_rt == nullptr);
	KT_EXPECT_EQ(r->rmx_expire, 0u);
	in_rtfree(&b, 0);
	KT_EXPECT_EQ(r->rmx_users, 0u);
	KT_EXPECT_NE(r->rmx_expire, 0u);
	KT_EXPECT_TRUE(find_clone(t, dst) == rt);   // idle, not gone

	KT_ASSERT_TRUE(in_rtlookup(&a, dst.sa(), t, nullptr) == rt);
	KT_EXPECT_EQ(r->rmx_users, 1u);
	KT_EXPECT_EQ(r->rmx_expire, 0u);
	KT_EXPECT_EQ(r->rmx_mtu, 1500u);
	KT_EXPECT_EQ(r->rmx_flags & RMXF_PMTU_LOWERED, 0);
	in_rtfree(&a, 0);
	KT_EXPECT_TRUE(gone_within(t, dst, 2 * (int)RMX_EXPIRE_TIME + 5));
	KT_EXPECT_EQ(rtclone_system_cnt, cnt0);
	// the unspecified address never gets a clone
	sa_buf any = sin4(0, 0, 0, 0);
	KT_EXPECT_TRUE(in_rtlookup(&a, any.sa(), t, nullptr) == nullptr);
}

// At the hard limit an idle clone is evicted for a new one; with none idle
// the new one is denied. A release with delete-now removes the clone.
KTEST(InRmx, HardLimitEvictsIdleOrDenies)
{
	struct rtb *t = rt_table_get(AF_INET, 0);
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t max0 = rtclone_max_limit, cnt0 = rtclone_system_cnt;
	sa_buf d1 = sin4(203, 0, 113, 1), d2 = sin4(203, 0, 113, 2), d3 = sin4(203, 0, 113, 3);
	struct inpcb a = {}, b = {}, c = {};
	rtclone_max_limit = cnt0;   // full already
	KT_EXPECT_TRUE(in_rtlookup(&a, d1.sa(), t, nullptr) == nullptr);
	rtclone_max_limit = cnt0 + 1;
	KT_ASSERT_TRUE(in_rtlookup(&a, d1.sa(), t, nullptr) != nullptr);
	in_rtfree(&a, 0);   // idle, evictable
	KT_ASSERT_TRUE(in_rtlookup(&b, d2.sa(), t, nullptr) != nullptr);
	KT_EXPECT_TRUE(find_clone(t, d1) == nullptr);
	KT_EXPECT_EQ(rtclone_system_cnt, cnt0 + 1);
	// d2 is in use: nothing to evict
	KT_EXPECT_TRUE(in_rtlookup(&c, d3.sa(), t, nullptr) == nullptr);
	KT_EXPECT_TRUE(c.inp_rt == nullptr);
	in_rtfree(&b, 1);
	KT_EXPECT_TRUE(find_clone(t, d2) == nullptr);
	KT_EXPECT_EQ(rtclone_system_cnt, cnt0);
	rtclone_max_limit = max0;
}

// The limit's sysctl refuses negative values and keeps the soft limit at
// 80 % of it.
KTEST(InRmx, MaxLimitSysctl)
{
	int max0 = 0, soft = 0;
	KT_ASSERT_EQ(get_int("net.inet.rtclone_max_limit", &max0), 0);
	KT_EXPECT_EQ(set_int("net.inet.rtclone_max_limit", -1), EINVAL);
	KT_EXPECT_EQ(rtclone_max_limit, (uint32_t)max0);
	KT_EXPECT_EQ(set_int("net.inet.rtclone_max_limit", 1000), 0);
	KT_EXPECT_EQ(get_int("net.inet.rtclone_soft_limit", &soft), 0);
	KT_EXPECT_EQ(soft, 800);
	KT_EXPECT_EQ(set_int("net.inet.rtclone_soft_limit", 5), EPERM);
	KT_EXPECT_EQ(set_int("net.inet.rtclone_max_limit", max0), 0);
}

// Packet-too-big values against a clone of MTU 1500 (a fresh clone each).
KTEST(InRmx, Ipv6MtuAdjust)
{
	struct rtb *t = rt_table_get(AF_INET6, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct {
		int atomic;        // allow_atomic_fragments
		uint32_t mtu;      // reported
		int changed;
		uint32_t now;      // the clone's MTU after
		uint32_t out;      // the caller's MTU after
		uint8_t flags;
	} cases[] = {
		{ 0, 1200, 0, 1500, 1200, 0 },
		{ 1, 1200, 1, 1280, 1280, RMXF_ATOMIC_FRAG | RMXF_PMTU_LOWERED },
		{ 0, 1400, 1, 1400, 1400, RMXF_PMTU_LOWERED },
		{ 0, 1500, 0, 1500, 1500, 0 },
		{ 1, 1600, 0, 1500, 1600, 0 },
	};
	int atomic0 = ipv6_allow_atomic_fragments;
	uint8_t n = 1;
	for (auto &c : cases) {
		sa_buf dst = sin6(n++);
		struct inpcb p = {};
		struct rtentry *rt = in_rtlookup(&p, dst.sa(), t, family_with_mtu(1500));
		KT_ASSERT_TRUE(rt != nullptr);
		ipv6_allow_atomic_fragments = c.atomic;
		uint32_t mtu = c.mtu;
		KT_EXPECT_EQ(in6_adjust_mtu(rt, &mtu, 0), c.changed);
		struct rt_metrics_t *r = rt_metrics(rt);
		KT_EXPECT_EQ(r->rmx_mtu, c.now);
		KT_EXPECT_EQ(mtu, c.out);
		KT_EXPECT_EQ(r->rmx_flags, c.flags);
		in_rtfree(&p, 1);
	}
	ipv6_allow_atomic_fragments = atomic0;
}

// A lowered MTU of a clone without sockets is restored after the timeout
// (minutes), the record then idles and goes after the idle time; one with
// a socket gets its MTU back and stays.
KTEST(InRmx, Ipv6PathMtuAgesBack)
{
	struct rtb *t = rt_table_get(AF_INET6, 0);
	KT_ASSERT_TRUE(t != nullptr);
	int timeout0 = ip6_pmtu_timeout;
	ip6_pmtu_timeout = 1;
	sa_buf idle = sin6(0x41), used = sin6(0x42);
	struct inpcb a = {}, b = {};
	struct rtentry *ri = in_rtlookup(&a, idle.sa(), t, family_with_mtu(1500));
	struct rtentry *ru = in_rtlookup(&b, used.sa(), t, family_with_mtu(1500));
	KT_ASSERT_TRUE(ri != nullptr && ru != nullptr);
	in_rtfree(&a, 0);
	uint32_t m1 = 1300, m2 = 1300;
	KT_ASSERT_EQ(in6_adjust_mtu(ri, &m1, 0), 1);
	KT_ASSERT_EQ(in6_adjust_mtu(ru, &m2, 0), 1);
	struct rt_metrics_t *mi = rt_metrics(ri), *mu = rt_metrics(ru);
	KT_EXPECT_EQ(mi->rmx_expire, 0u);   // off the timeout list while lowered
	for (int i = 0; i < 200 && mi->rmx_mtu != 1500; i++)
		pause("kt_pmtu", hz);
	KT_EXPECT_EQ(mi->rmx_mtu, 1500u);
	KT_EXPECT_EQ(mu->rmx_mtu, 1500u);
	KT_EXPECT_TRUE(find_clone(t, used) == ru);
	KT_EXPECT_TRUE(gone_within(t, idle, 2 * (int)RMX_EXPIRE_TIME + 5));
	KT_EXPECT_TRUE(find_clone(t, used) == ru);
	in_rtfree(&b, 1);
	ip6_pmtu_timeout = timeout0;
}
