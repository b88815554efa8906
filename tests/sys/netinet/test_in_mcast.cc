// IPv4 group memberships on a test Ethernet unit: the group next hop and
// route a join makes, shared entries and their references, the records
// IGMP reports from, and the sockets' membership blocks.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/iflist.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/socketvar.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

struct in_addr group(int d)
{
	struct in_addr a;
	be32enc(&a, rttest::ip(239, 1, 1, d));
	return a;
}

// The fixture's device keeps no address filter.
void make()
{
	arptest::make();
	arptest::procs.slot[IFFP_MFILTER] = nullptr;
}

int frames_of_type(uint8_t type)
{
	int n = 0;
	for (int i = 0; i < W.nframes; i++) {
		const uint8_t *ip = W.frames[i].b + 14;
		if (W.frames[i].len >= 14 + 32 && ip[9] == 2 && ip[24] == type)
			n++;
	}
	return n;
}

} // namespace

KTEST(InMcast, JoinsShareOneEntryAndItsRoute)
{
	make();
	uint32_t ifl = W.unit->ifl_index;
	struct in_mgentry *e1 = nullptr, *e2 = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(1), ifl, &e1), 0);
	struct in_mgroup_nh *g = in_mgroup_lookup(W.rtb, group(1));
	KT_ASSERT_TRUE(g != nullptr);
	KT_EXPECT_EQ(g->gnh.rnh_type, IN_NH_MGROUP);
	KT_EXPECT_EQ(g->gnh.rnh_rt->rt_type, RTT_CLONE);
	KT_EXPECT_EQ(in_mgroup_entry(g, ifl), e1);
	KT_ASSERT_EQ(in_addgroup(group(1), ifl, &e2), 0);
	KT_EXPECT_EQ(e1, e2);
	KT_EXPECT_EQ(e1->ige_refcnt, 2);
	KT_EXPECT_EQ(g->gnh_nentries, 1u);
	// one unsolicited report for the first join only
	KT_EXPECT_EQ(frames_of_type(0x16), 1);
	in_remgroup(e1);
	KT_EXPECT_EQ(in_mgroup_lookup(W.rtb, group(1)), g);
	KT_EXPECT_EQ(e2->ige_refcnt, 1);
	in_remgroup(e2);
	KT_EXPECT_TRUE(in_mgroup_lookup(W.rtb, group(1)) == nullptr);
	KT_EXPECT_TRUE(in_ifmulti_find(ifl) == nullptr);
	KT_EXPECT_EQ(frames_of_type(0x17), 1);
}

KTEST(InMcast, RefusedGroups)
{
	make();
	struct in_mgentry *e = nullptr;
	struct in_addr a;
	struct {
		uint32_t addr, ifl;
		int error;
	} cases[] = {
		{ rttest::ip(224, 0, 0, 1), W.unit->ifl_index, EADDRINUSE },
		{ rttest::ip(10, 0, 0, 1), W.unit->ifl_index, EADDRNOTAVAIL },
		{ rttest::ip(239, 1, 1, 1), 0xfffff, EDESTADDRREQ },
	};
	for (auto &c : cases) {
		be32enc(&a, c.addr);
		KT_EXPECT_EQ(in_addgroup(a, c.ifl, &e), c.error);
		KT_EXPECT_TRUE(e == nullptr);
	}
	KT_EXPECT_TRUE(in_ifmulti_find(W.unit->ifl_index) == nullptr);
}

KTEST(InMcast, FiftyEighthJoinTakesASecondBlock)
{
	make();
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(2, &so, 2, 17, thread0.td_ucred, &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	for (int i = 1; i <= 58; i++) {
		struct {
			struct in_addr g;
			uint32_t ifl;
		} r = { group(i), W.unit->ifl_index };
		struct sockopt sopt = { SOPT_SET, 0, IP_ADD_MEMBERSHIP_UNIT, &r, sizeof(r), nullptr };
		KT_ASSERT_EQ(sosetopt(so, &sopt), 0);
	}
	auto *head = static_cast<struct ip_mship *>(inp->inp_moptions);
	KT_ASSERT_TRUE(head != nullptr && head->ims_next != nullptr);
	KT_EXPECT_EQ(head->ims_nmembers, 1);
	KT_EXPECT_EQ(head->ims_next->ims_nmembers, 57);
	KT_EXPECT_TRUE(head->ims_next->ims_next == nullptr);
	// leaving one of the first block leaves a hole the next join fills
	struct {
		struct in_addr g;
		uint32_t ifl;
	} r = { group(3), W.unit->ifl_index };
	struct sockopt leave = { SOPT_SET, 0, IP_DROP_MEMBERSHIP_UNIT, &r, sizeof(r), nullptr };
	KT_ASSERT_EQ(sosetopt(so, &leave), 0);
	KT_EXPECT_EQ(head->ims_next->ims_nmembers, 56);
	KT_EXPECT_EQ(head->ims_next->ims_nslots, 57);
	KT_EXPECT_EQ(sosetopt(so, &leave), EADDRNOTAVAIL);
	// the socket's close lets every group go
	soclose(so);
	for (int i = 1; i <= 58; i++)
		KT_EXPECT_TRUE(in_mgroup_lookup(W.rtb, group(i)) == nullptr);
	KT_EXPECT_TRUE(in_ifmulti_find(W.unit->ifl_index) == nullptr);
}

namespace {

// An IGMP message from 192.0.2.2 as received on the test unit.
struct mbuf *igmp_msg(uint8_t type, uint8_t code, uint32_t dst, uint32_t grp, uint32_t src = rttest::ip(192, 0, 2, 2))
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 28;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 28);
	p[0] = 0x45;
	be16enc(p + 2, 28);
	p[8] = 1;
	p[9] = 2;
	be32enc(p + 12, src);
	be32enc(p + 16, dst);
	be16enc(p + 10, in_cksum_buf(p, 20));
	p[20] = type;
	p[21] = code;
	be32enc(p + 24, grp);
	be16enc(p + 22, in_cksum_buf(p + 20, 8));
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

// Waits on the virtual clock.
void wait_seconds(int s) { pause("kt_igmp", s * hz); }

} // namespace

KTEST(Igmp, ReportsOnJoinAndAgainWithinTenSeconds)
{
	make();
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(1), W.unit->ifl_index, &e), 0);
	KT_EXPECT_EQ(frames_of_type(0x16), 1);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x16), 2);
	// no more unasked
	wait_seconds(20);
	KT_EXPECT_EQ(frames_of_type(0x16), 2);
	in_remgroup(e);
}

KTEST(Igmp, AnotherMembersReportCancelsOursAndTheLeave)
{
	make();
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(1), W.unit->ifl_index, &e), 0);
	KT_EXPECT_EQ(frames_of_type(0x16), 1);
	igmp_input(igmp_msg(0x16, 0, rttest::ip(239, 1, 1, 1), rttest::ip(239, 1, 1, 1)), 20);
	KT_EXPECT_EQ(e->ige_timer, 0u);
	KT_EXPECT_EQ(e->ige_otherreported, 1);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x16), 1);
	in_remgroup(e);
	KT_EXPECT_EQ(frames_of_type(0x17), 0);
	KT_EXPECT_EQ(igmpstat.c[7], 1u);
}

KTEST(Igmp, VersionOneQueryHoldsVersionOneReportsFor540Seconds)
{
	make();
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(1), W.unit->ifl_index, &e), 0);
	wait_seconds(11);
	int v2 = frames_of_type(0x16);
	// invalid version-1 queries: to a unicast address, or naming a group
	uint32_t bad0 = igmpstat.c[4];
	igmp_input(igmp_msg(0x11, 0, rttest::ip(192, 0, 2, 1), 0), 20);
	igmp_input(igmp_msg(0x11, 0, rttest::ip(224, 0, 0, 1), rttest::ip(239, 1, 1, 1)), 20);
	KT_EXPECT_EQ(igmpstat.c[4], bad0 + 2);
	struct in_ifmulti *inm = in_ifmulti_find(W.unit->ifl_index);
	KT_ASSERT_TRUE(inm != nullptr);
	KT_EXPECT_EQ(inm->inm_rti_timer, 0u);
	igmp_input(igmp_msg(0x11, 0, rttest::ip(224, 0, 0, 1), 0), 20);
	KT_EXPECT_NE(inm->inm_rti_timer, 0u);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x12), 1);
	KT_EXPECT_EQ(frames_of_type(0x16), v2);
	// still within 540 s: a version-2 query is answered in version 1
	wait_seconds(500);
	igmp_input(igmp_msg(0x11, 100, rttest::ip(224, 0, 0, 1), 0), 20);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x12), 2);
	// past it: version 2 again
	wait_seconds(30);
	igmp_input(igmp_msg(0x11, 100, rttest::ip(224, 0, 0, 1), 0), 20);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x12), 2);
	KT_EXPECT_EQ(frames_of_type(0x16), v2 + 1);
	in_remgroup(e);
}

KTEST(Igmp, MulticastUsersSilenceJoinsUntilTheyGo)
{
	make();
	arptest::procs.slot[IFFP_MFILTER] = nullptr;
	W.unit->ifl_in_mcast_refs = 1;
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(1), W.unit->ifl_index, &e), 0);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x16), 0);
	// the count back at 0: every group of the unit is reported at once and
	// again within 10 s
	W.unit->ifl_in_mcast_refs = 0;
	igmp_ifchange(W.iff);
	KT_EXPECT_EQ(frames_of_type(0x16), 1);
	wait_seconds(11);
	KT_EXPECT_EQ(frames_of_type(0x16), 2);
	in_remgroup(e);
}

namespace {

struct in_addr addr_of(uint32_t a)
{
	struct in_addr x;
	be32enc(&x, a);
	return x;
}

} // namespace

// A daemon's group route: added once (a second add finds it), read, found
// by get-next from the start of the multicast range and after the one
// before it, deleted; the refusals of the table.
KTEST(InMgroup, DaemonAddGetNextAndDelete)
{
	make();
	struct rtentry *rt = nullptr, *again = nullptr, *got = nullptr;
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_ADD, 32, group(7), &rt), 0);
	KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
	KT_EXPECT_EQ(rt->rt_type, RTT_CLONE);
	KT_EXPECT_EQ(rt->rt_nh->rnh_type, IN_NH_MGROUP);
	KT_EXPECT_TRUE(rt->rt_nh->rnh_iff == iff_find(ifl_local_find(0), AF_INET_FAMILY));
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_ADD, 32, group(7), &again), 0);
	KT_EXPECT_EQ(again, rt);
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_GET, 32, group(7), &got), 0);
	KT_EXPECT_EQ(got, rt);
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_ADD, 32, group(9), &again), 0);
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_GETNEXT, 0, addr_of(0), &got), 0);
	KT_EXPECT_EQ(got, rt);
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_GETNEXT, 32, group(7), &got), 0);
	KT_EXPECT_EQ(got, again);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_GETNEXT, 32, group(9), &got), ENOENT);
	KT_EXPECT_TRUE(got == nullptr);
	// a socket joining the daemon's group shares its next hop
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(7), W.unit->ifl_index, &e), 0);
	KT_EXPECT_EQ(&in_mgroup_lookup(W.rtb, group(7))->gnh, rt->rt_nh);
	in_remgroup(e);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_DELETE, 32, group(9), &got), 0);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_GET, 32, group(9), &got), ENOENT);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_DELETE, 32, group(9), &got), EADDRNOTAVAIL);
	struct {
		int op;
		uint16_t plen;
		uint32_t g;
		int error;
	} refused[] = {
		{ IN_MGROUP_ADD, 32, rttest::ip(10, 0, 0, 1), EADDRNOTAVAIL },
		{ IN_MGROUP_ADD, 32, rttest::ip(224, 0, 0, 1), EADDRINUSE },
		{ IN_MGROUP_ADD, 24, rttest::ip(239, 1, 1, 0), EINVAL },
		{ IN_MGROUP_GET, 24, rttest::ip(239, 1, 1, 0), EINVAL },
		{ IN_MGROUP_GETNEXT, 8, rttest::ip(239, 0, 0, 0), EINVAL },
		{ 2, 32, rttest::ip(239, 1, 1, 1), EOPNOTSUPP },
	};
	for (auto &c : refused)
		KT_EXPECT_EQ(in_mgroup(W.rtb, c.op, c.plen, addr_of(c.g), &got), c.error);
}

// A daemon's delete of a group sockets still use is refused and logged;
// on a replica a delete that does not name the next hop is counted and
// has no effect.
KTEST(InMgroup, DeletesRefusedOrIgnored)
{
	make();
	struct in_mgentry *e = nullptr;
	struct rtentry *got = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(3), W.unit->ifl_index, &e), 0);
	ipv4_mgroup_logs = 1;
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_DELETE, 32, group(3), &got), EADDRINUSE);
	char out[2048];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_TRUE(strstr(out, "in_mgroup: IPV4 MG M ADD/DROP ERROR! grp=239.1.1.3 proc=") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "error=48 op=3\n") != nullptr);
	ipv4_mgroup_logs = 0;
	if (fd >= 0)
		kt_klog_close(fd);
	in_remgroup(e);
	KT_ASSERT_EQ(in_mgroup(W.rtb, IN_MGROUP_ADD, 32, group(4), &got), 0);
	uint32_t dups = in_mgroup_nh_duplicate_delete;
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_DELETE, 32, group(4), &got), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
	KT_EXPECT_EQ(in_mgroup_nh_duplicate_delete - dups, 1u);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_GET, 32, group(4), &got), 0);
	KT_EXPECT_EQ(in_mgroup(W.rtb, IN_MGROUP_DELETE, 32, group(4), &got), 0);
}

// A unit's multicast record holds its index in the index manager, and
// says which table the unit's groups live in: an IPv4 family of another
// table may not come to it.
KTEST(InMgroup, RecordHoldsTheIndexAndItsTable)
{
	make();
	uint32_t ifl = W.unit->ifl_index;
	uint32_t held = ifl_index_refs(ifl);
	struct in_mgentry *e = nullptr;
	KT_ASSERT_EQ(in_addgroup(group(5), ifl, &e), 0);
	KT_EXPECT_EQ(ifl_index_refs(ifl), held + 1);
	struct iff_t other = {};
	other.iff_af = AF_INET_FAMILY;
	other.iff_rtbid = 5;
	KT_EXPECT_EQ(in_mcast_check_iff(&other, W.unit), EEXIST);
	other.iff_rtbid = 0;
	KT_EXPECT_EQ(in_mcast_check_iff(&other, W.unit), 0);
	other.iff_af = 28;
	other.iff_rtbid = 5;
	KT_EXPECT_EQ(in_mcast_check_iff(&other, W.unit), 0);
	in_remgroup(e);
	KT_EXPECT_EQ(ifl_index_refs(ifl), held);
	other.iff_af = AF_INET_FAMILY;
	KT_EXPECT_EQ(in_mcast_check_iff(&other, W.unit), 0);
}
