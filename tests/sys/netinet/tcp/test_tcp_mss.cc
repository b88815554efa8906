// Segment sizes and the first timeout of a connection: the MSS we
// advertise, from the MTU of the path's next hop as it stands now; the
// first retransmit timeout from what an earlier connection left on the
// route; and the per-table MSS entries a listening socket registers for
// its peers, which the connections it accepts take.
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_rmx.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

int mssopt_of(struct tcpcb *tp)
{
	INP_WLOCK(tp->t_inpcb);
	int v = tcp_mssopt(tp);
	INP_WUNLOCK(tp->t_inpcb);
	return v;
}

// A next hop with a label part whose operation byte is op, out of the
// fixture's unit.
struct rnh_t *labelled_nh(uint8_t op)
{
	struct rnh_t *nh = rnh_alloc2_with_tag(sizeof(struct rnh_t) + RNH_TAG_PART_SIZE, 0, RNH_SCOPE_PUBLIC, 1);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = arptest::W.iff;
	const_cast<uint8_t *>(rnh_get_tag(nh))[RNH_TAG_OP] = op;
	return nh;
}

} // namespace

// The advertised MSS is the MTU of the route's next hop now, less the IP
// and TCP headers and the socket's IP options; a labelled next hop takes
// its unit's label family's MTU where the unit has one.
KTEST(TcpMss, AdvertisedFromTheNextHopsMtu)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	struct rtentry *rt = tp->t_inpcb->inp_rt;
	KT_ASSERT_NE(rt, nullptr);
	struct rnh_t *own = rt->rt_nh;
	struct socket *so = tp->t_inpcb->inp_socket;
	struct rnh_t *label3 = labelled_nh(3), *label14 = labelled_nh(14);
	KT_ASSERT_NE(label3, nullptr);
	KT_ASSERT_NE(label14, nullptr);
	const uint8_t rr[8] = { IPOPT_NOP, IPOPT_RR, 7, 4, 0, 0, 0, 0 };
	struct iff_t *mpls = nullptr;
	struct {
		const char *what;
		uint32_t mtu;        // the unit's IPv4 MTU
		int optlen;          // record-route option on the socket
		struct rnh_t *nh;    // in place of the route's own
		uint32_t mpls_mtu;   // the unit's label family, 0 none
		int want;
	} cases[] = {
		{ "the unit's MTU", 1500, 0, nullptr, 0, 1460 },
		{ "lowered after the route was made", 1400, 0, nullptr, 0, 1360 },
		{ "less the socket's options", 1400, 8, nullptr, 0, 1352 },
		{ "labelled, the unit without a label family", 1400, 0, label3, 0, 1360 },
		{ "labelled", 1400, 0, label3, 1380, 1340 },
		{ "labelled, options", 1400, 8, label3, 1380, 1332 },
		{ "a tag of no label operation", 1400, 0, label14, 1380, 1360 },
		// an MTU short of the headers would wrap the 16-bit option
		{ "below the headers", 60, 0, nullptr, 1380, 64 },
	};
	for (const auto &c : cases) {
		arptest::W.iff->iff_mtu = c.mtu;
		if (c.mpls_mtu != 0 && mpls == nullptr) {
			mpls = iftest::new_iff(AF_MPLS_FAMILY);
			iff_attach(arptest::W.unit, mpls);
		}
		if (mpls != nullptr)
			mpls->iff_mtu = c.mpls_mtu;
		KT_ASSERT_EQ(set_ip_options(so, c.optlen ? rr : nullptr, c.optlen, 0), 0);
		rt->rt_nh = c.nh != nullptr ? c.nh : own;
		const int got = mssopt_of(tp);
		rt->rt_nh = own;
		if (got != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, got, c.want);
	}
	arptest::W.iff->iff_mtu = 1500;
	KT_ASSERT_EQ(set_ip_options(so, nullptr, 0, 0), 0);
	// A route whose next hop has no family, and no route: the default.
	rt->rt_nh = rttest::plain_nh(RNH_UNICAST);
	KT_EXPECT_EQ(mssopt_of(tp), tcp_mssdflt);
	rt->rt_nh = own;
	soclose(ls);
}

// A connection that starts from a round trip an earlier one left on the
// route takes its first timeout as slop + (srtt / 4 + rttvar) / 2, at
// least the floor and at most 64 s (hz 1000, slop 200 ticks here).
KTEST(TcpMss, FirstTimeoutFromWhatTheRouteHolds)
{
	KT_ASSERT_EQ(hz, 1000);
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	KT_ASSERT_EQ(tcp_rexmit_slop, 200);
	struct rt_metrics_t *rm = rt_metrics(tp->t_inpcb->inp_rt);
	KT_ASSERT_NE(rm, nullptr);
	struct {
		const char *what;
		uint32_t rtt, rttvar;   // microseconds on the route
		bool locked;
		int srtt, var, rttmin, rxtcur;
		uint32_t usedvar;       // counted in tcps_usedrttvar
	} cases[] = {
		// 2,000,000 / 31, 500,000 / 62: 200 + (16129 + 8064) / 2
		{ "2 s, 0.5 s", 2000000, 500000, false, 64516, 8064, 1000, 12296, 1 },
		// 10 ms locked: the floor 10 ticks, srtt 322, rttvar half of it
		{ "10 ms locked", 10000, 0, true, 322, 161, 10, 320, 0 },
		// 500 ms, without a variance: 200 + (4032 + 8064) / 2
		{ "0.5 s", 500000, 0, false, 16129, 8064, 1000, 6248, 0 },
		{ "20 s: at most 64 s", 20000000, 0, false, 645161, 322580, 1000, 64000, 0 },
		// 200 + (133 + 0) / 2 = 266, below the floor of 1 s
		{ "16 ms, no variance left", 16500, 1, false, 532, 0, 1000, 1000, 1 },
	};
	uint16_t fport = FPORT;
	for (const auto &c : cases) {
		rm->rmx_rtt = c.rtt;
		rm->rmx_rttvar = c.rttvar;
		rm->rmx_locks = c.locked ? RTV_RTT : 0;
		const uint32_t used = tcpstat.c[TCPS_USEDRTT], usedvar = tcpstat.c[TCPS_USEDRTTVAR];
		struct tcpcb *t = accept_from(ls, ++fport);
		KT_ASSERT_NE(t, nullptr);
		if (t->t_srtt != c.srtt || t->t_rttvar != c.var || (int)t->t_rttmin != c.rttmin || t->t_rxtcur != c.rxtcur ||
		    tcpstat.c[TCPS_USEDRTT] - used != 1 || tcpstat.c[TCPS_USEDRTTVAR] - usedvar != c.usedvar)
			ktest_fail(__FILE__, __LINE__, "%s: srtt %d rttvar %d floor %u timeout %d", c.what, t->t_srtt,
			    t->t_rttvar, t->t_rttmin, t->t_rxtcur);
	}
	rm->rmx_rtt = rm->rmx_rttvar = 0;
	rm->rmx_locks = 0;
	soclose(ls);
}

namespace {

// TCP_RTB_MSS on the socket: a per-peer (type 2) entry of table name, or
// the socket's own (type 1, no name).
int rtb_mss(struct socket *so, uint16_t type, uint16_t op, uint32_t peer, uint16_t mss, const char *name = "",
    const uint8_t *addr16 = nullptr)
{
	alignas(4) uint8_t rec[24 + 128] = {};
	auto *mi = reinterpret_cast<struct tcpmss_mssinfo *>(rec);
	if (addr16 != nullptr)
		memcpy(mi->addr, addr16, 16);
	else
		be32enc(mi->addr, peer);
	mi->mss = mss;
	mi->op = op;
	mi->type = type;
	size_t n = strlen(name);
	size_t len = 24;
	if (type == 2) {
		mi->name_len = (uint8_t)n;
		memcpy(mi->name, name, n);
		len = 24 + n;
	}
	struct sockopt o = { SOPT_SET, IPPROTO_TCP, TCP_RTB_MSS, rec, len, nullptr };
	return sosetopt(so, &o);
}

uint16_t lookup(struct socket *ls, const char *name, uint32_t peer)
{
	uint8_t a[4];
	be32enc(a, peer);
	struct inpcb *inp = sotoinpcb(ls);
	return tcpmss_get_mss_value(2, name, a, inp->inp_lport, in_pcb_lrid(inp));
}

} // namespace

// Per-peer entries count their adds of one value; a delete takes one off
// only with that value; a new value replaces the old without a count; the
// socket's mark goes when its last table node of the port goes.
KTEST(TcpTableMss, EntriesCountTheirAddsAndGoWithTheirLastDelete)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	struct tcpcb *ltp = sototcpcb(ls);
	const char *t0 = arptest::W.rtb->rtb_name;
	const char *t1 = "blue.inet.0";
	struct {
		const char *what;
		uint16_t type, op;
		const char *name;
		uint32_t peer;
		uint16_t mss;
		int error;
		uint16_t found;      // what the table t0 then gives the peer
		uint32_t table_mss;  // the socket's mark after it
	} steps[] = {
		{ "add", 2, 1, t0, PEER, 1200, 0, 1200, 0xffff },
		{ "add again", 2, 1, t0, PEER, 1200, 0, 1200, 0xffff },
		{ "delete with another value", 2, 2, t0, PEER, 1100, 0, 1200, 0xffff },
		{ "delete one of two", 2, 2, t0, PEER, 1200, 0, 1200, 0xffff },
		{ "delete the last", 2, 2, t0, PEER, 1200, 0, 0, 0 },
		{ "add", 2, 1, t0, PEER, 1200, 0, 1200, 0xffff },
		{ "a new value, no count", 2, 1, t0, PEER, 1000, 0, 1000, 0xffff },
		{ "change", 2, 3, t0, PEER, 900, 0, 900, 0xffff },
		{ "change of none", 2, 3, t0, PEER + 1, 800, 0, 900, 0xffff },
		{ "another table of the port", 2, 1, t1, PEER, 700, 0, 900, 0xffff },
		{ "delete the only add: another table stays", 2, 2, t0, PEER, 900, 0, 0, 0xffff },
		{ "the socket's own", 1, 1, "", 0, 1300, 0, 0, 1300 },
		{ "the socket's own deleted, the tree untouched", 1, 2, "", 0, 0, 0, 0, 0 },
		{ "a bad operation", 2, 4, t0, PEER, 900, EINVAL, 0, 0 },
		{ "the other table's last: the tree goes", 2, 2, t1, PEER, 700, 0, 0, 0 },
	};
	for (const auto &s : steps) {
		int error = rtb_mss(ls, s.type, s.op, s.peer, s.mss, s.name);
		uint16_t found = lookup(ls, t0, PEER);
		if (error != s.error || found != s.found || ltp->t_table_mss != s.table_mss)
			ktest_fail(__FILE__, __LINE__, "%s: error %d, found %u, mark %u", s.what, error, found,
			    ltp->t_table_mss);
	}
	KT_EXPECT_EQ(lookup(ls, t1, PEER), 0);
	soclose(ls);
}

// An IPv4 entry's key is its 4 bytes and 12 zeros: one added with other
// bytes behind the address is never found. Names of 127 characters are
// taken, of 128 refused; a lookup cuts a longer one to 127. Deleting a table takes its entries only; and a
// connection accepted from a registered peer takes the peer's value.
KTEST(TcpTableMss, KeysNamesTablesAndTheConnectionsAccepted)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	struct tcpcb *ltp = sototcpcb(ls);
	const char *t0 = arptest::W.rtb->rtb_name;
	uint8_t padded[16] = {};
	be32enc(padded, PEER + 5);
	padded[8] = 1;
	KT_EXPECT_EQ(rtb_mss(ls, 2, 1, 0, 1111, t0, padded), 0);
	KT_EXPECT_EQ(lookup(ls, t0, PEER + 5), 0);
	KT_EXPECT_EQ(rtb_mss(ls, 2, 2, 0, 1111, t0, padded), 0);

	char n127[128], n128[129];
	memset(n127, 'a', 127);
	n127[127] = 0;
	memset(n128, 'b', 128);
	n128[128] = 0;
	KT_EXPECT_EQ(rtb_mss(ls, 2, 1, PEER, 1222, n127), 0);
	KT_EXPECT_EQ(lookup(ls, n127, PEER), 1222);
	KT_EXPECT_NE(rtb_mss(ls, 2, 1, PEER, 1222, n128), 0);
	// a lookup takes a longer name's first 127 characters
	char n130[131];
	memset(n130, 'a', 130);
	n130[130] = 0;
	KT_EXPECT_EQ(lookup(ls, n130, PEER), 1222);

	// Deleting the table named n127 leaves t0's entry.
	KT_EXPECT_EQ(rtb_mss(ls, 2, 1, PEER, 1234, t0), 0);
	KT_EXPECT_EQ(tcpmss_rtb_aux_delete(in_pcb_lrid(sotoinpcb(ls)), 2, n127), 0);
	KT_EXPECT_EQ(lookup(ls, n127, PEER), 0);
	KT_EXPECT_EQ(lookup(ls, t0, PEER), 1234);
	KT_EXPECT_EQ(ltp->t_table_mss, 0xffffu);

	// The peer's connection is capped at its entry.
	struct tcpcb *tp = accept_from(ls, FPORT);
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_table_mss, 1234u);
	KT_EXPECT_LE(tp->t_maxseg, 1234u);
	KT_EXPECT_EQ(tcpmss_rtb_aux_delete(in_pcb_lrid(sotoinpcb(ls)), 2, t0), 0);
	KT_EXPECT_EQ(lookup(ls, t0, PEER), 0);
	soclose(ls);
}
