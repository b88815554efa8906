// The SYN cache's half-open entries: the SYN+ACK's retransmissions and the
// entry's expiry, and what a repeated SYN, a wrong ACK, an RST and an ICMP
// error do to an entry; the order of a listener's entries, and the routes
// a SYN leaves behind.
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/tcp/tcp_syncache.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

struct syncache *entry(struct socket *ls) { return sototcpcb(ls)->t_synq; }

// SYN+ACK frames on the device so far.
int synacks(void)
{
	int n = 0;
	for (int i = 0; i < arptest::W.nframes; i++)
		if (arptest::W.frames[i].b[14 + 20 + 13] == (TH_SYN | TH_ACK))
			n++;
	return n;
}

// Waits (virtual time, at most s seconds) for the entry's retransmission
// count to reach slot.
bool wait_slot(struct socket *ls, int slot, int s)
{
	for (int start = ticks; ticks - start < s * hz; pause("kt_tcpsc", 1))
		if (entry(ls) != nullptr && entry(ls)->sc_rxtslot >= slot)
			return true;
	return false;
}

void unreach(struct syncache *sc, uint32_t seq)
{
	struct sc_conninfo inc = sc->sc_inc;
	struct tcphdr th = {};
	be32enc(&th.th_seq, seq);
	INP_INFO_WLOCK(&tcbinfo);
	syncache_unreach(&inc, &th);
	INP_INFO_WUNLOCK(&tcbinfo);
}

} // namespace

// The SYN+ACK goes out at 0, 3, 9 and 21 s; the entry ends at 45 s.
KTEST(TcpSyncache, RetransmitsThenExpires)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	arptest::W.nframes = 0;
	const uint32_t stale = tcpstat.c[TCPS_SC_STALE], rexmt = tcpstat.c[TCPS_SC_RETRANSMITTED];
	const int start = ticks;
	input(segment(TH_SYN, 1000, 0, 65535));
	KT_ASSERT_NE(entry(ls), nullptr);
	const int want_s[] = { 0, 3, 9, 21 };
	int seen = 0, at[4] = {}, gone = -1;
	while (ticks - start < 60 * hz && gone < 0) {
		int n = synacks();
		while (seen < n && seen < 4)
			at[seen++] = ticks - start;
		if (entry(ls) == nullptr)
			gone = ticks - start;
		pause("kt_tcpsc", 1);
	}
	KT_EXPECT_EQ(seen, 4);
	KT_EXPECT_EQ(synacks(), 4);
	for (int i = 0; i < seen; i++) {
		if (at[i] < want_s[i] * hz || at[i] > want_s[i] * hz + hz / 2)
			printf("SYN+ACK %d at %d ticks, not %d s\n", i, at[i], want_s[i]);
		KT_EXPECT_TRUE(at[i] >= want_s[i] * hz && at[i] <= want_s[i] * hz + hz / 2);
	}
	if (gone < 45 * hz || gone > 45 * hz + hz / 2)
		printf("entry gone at %d ticks, not 45 s\n", gone);
	KT_EXPECT_TRUE(gone >= 45 * hz && gone <= 45 * hz + hz / 2);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_RETRANSMITTED] - rexmt, 3u);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_STALE] - stale, 1u);
	soclose(ls);
}

KTEST(TcpSyncache, SegmentsForAHalfOpenEntry)
{
	enum { SYN_AGAIN, WRONG_ACK, RST_BELOW, RST_ABOVE, RST_IN, RST_EDGE };
	struct {
		const char *what;
		int kind;
		bool kept;
	} cases[] = {
		{ "the SYN again", SYN_AGAIN, true },
		{ "an ACK of the wrong number", WRONG_ACK, true },
		{ "an RST just below the window", RST_BELOW, true },
		{ "an RST just above the window", RST_ABOVE, true },
		{ "an RST in the window", RST_IN, false },
		{ "an RST at the window's far edge", RST_EDGE, false },
	};
	bool fresh = true;
	for (auto &c : cases) {
		struct socket *ls = fresh ? listener() : relisten();
		fresh = false;
		KT_ASSERT_NE(ls, nullptr);
		input(segment(TH_SYN, 1000, 0, 65535));
		struct syncache *sc = entry(ls);
		KT_ASSERT_NE(sc, nullptr);
		// Retransmitted once, so a count that is reset shows.
		KT_ASSERT_TRUE(wait_slot(ls, 1, 10));
		const uint32_t iss = sc->sc_iss, irs = sc->sc_irs, wnd = sc->sc_wnd;
		KT_EXPECT_EQ(irs, 1000u);
		const uint32_t dup = tcpstat.c[TCPS_SC_DUPSYN], rst = tcpstat.c[TCPS_SC_RESET];
		arptest::W.nframes = 0;
		switch (c.kind) {
		case SYN_AGAIN:
			input(segment(TH_SYN, 1000, 0, 65535));
			break;
		case WRONG_ACK:
			input(segment(TH_ACK, 1001, iss + 2, 65535));
			break;
		case RST_BELOW:
			input(segment(TH_RST, irs - 1, 0, 0));
			break;
		case RST_ABOVE:
			input(segment(TH_RST, irs + wnd + 1, 0, 0));
			break;
		case RST_IN:
			input(segment(TH_RST, irs + 1, 0, 0));
			break;
		case RST_EDGE:
			input(segment(TH_RST, irs + wnd, 0, 0));
			break;
		}
		pause("kt_tcpsc", hz / 10);
		struct syncache *now = entry(ls);
		if ((now != nullptr) != c.kept)
			printf("SYN cache, %s: entry %s\n", c.what, now != nullptr ? "kept" : "gone");
		KT_EXPECT_EQ(now != nullptr, c.kept);
		KT_EXPECT_EQ(connection(), nullptr);
		if (c.kind == SYN_AGAIN && now != nullptr) {
			KT_EXPECT_EQ(tcpstat.c[TCPS_SC_DUPSYN] - dup, 1u);
			KT_EXPECT_EQ(synacks(), 1);
			KT_EXPECT_EQ(now->sc_rxtslot, 1);
			KT_EXPECT_EQ(now->sc_iss, iss);
		}
		if (c.kind >= RST_BELOW)
			KT_EXPECT_EQ(tcpstat.c[TCPS_SC_RESET] - rst, c.kept ? 0u : 1u);
		soclose(ls);
	}
}

// An ICMP error quoting our SYN+ACK marks the entry; one that quotes
// another number is ignored; a second after three retransmissions ends it.
KTEST(TcpSyncache, UnreachablesMarkThenEndAnEntry)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	input(segment(TH_SYN, 1000, 0, 65535));
	struct syncache *sc = entry(ls);
	KT_ASSERT_NE(sc, nullptr);
	const uint32_t iss = sc->sc_iss, drops = tcpstat.c[TCPS_SC_UNREACH];
	unreach(sc, iss + 1);
	KT_EXPECT_EQ(sc->sc_flags & SCF_UNREACH, 0);
	unreach(sc, iss);
	KT_ASSERT_EQ(entry(ls), sc);
	KT_EXPECT_NE(sc->sc_flags & SCF_UNREACH, 0);
	// Marked but retransmitted fewer than three times: kept.
	unreach(sc, iss);
	KT_ASSERT_EQ(entry(ls), sc);
	KT_ASSERT_TRUE(wait_slot(ls, 3, 30));
	unreach(sc, iss + 1);
	KT_EXPECT_EQ(entry(ls), sc);
	unreach(sc, iss);
	KT_EXPECT_EQ(entry(ls), nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_UNREACH] - drops, 1u);
	soclose(ls);
}

// Each new entry's ISS is fresh and unpredictable: not the linear
// generator's next value after the last one, and with every bit in use.
KTEST(TcpSyncache, InitialSequenceNumbersUseAllBitsAndDoNotFollowEachOther)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	uint32_t prev = 0, top = 0, follows = 0;
	for (int i = 0; i < 24; i++) {
		input(segment(TH_SYN, 1000, 0, 65535));
		struct syncache *sc = entry(ls);
		KT_ASSERT_NE(sc, nullptr);
		const uint32_t iss = sc->sc_iss;
		top |= iss & 0x80000000u;
		if (i > 0 && iss == (uint32_t)((uint64_t)prev * 16807u % 0x7fffffffu))
			follows++;
		prev = iss;
		input(segment(TH_RST, 1001, 0, 0));
		KT_ASSERT_EQ(entry(ls), nullptr);
	}
	KT_EXPECT_NE(top, 0u);
	KT_EXPECT_EQ(follows, 0u);
	soclose(ls);
}

namespace {

// The listener's half-open entries by the peer's port, first to last; false
// when the list's last entry is not the one its walk ends on.
bool synq_ports(struct tcpcb *ltp, uint16_t *ports, int *n)
{
	*n = 0;
	struct syncache *last = nullptr;
	for (struct syncache *sc = ltp->t_synq; sc != nullptr && *n < 8; sc = sc->sc_tplink_next) {
		ports[(*n)++] = be16toh_k(sc->sc_inc.inc_fport);
		last = sc;
	}
	return ltp->t_synq_last == last;
}

} // namespace

// A listener's entries are kept in the order their SYNs came, whichever
// of them leaves: the first, the last or one between.
KTEST(TcpSyncache, ListenersEntriesStayInArrivalOrder)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	struct tcpcb *ltp = sototcpcb(ls);
	const struct {
		uint8_t flags;     // TH_SYN adds the port's entry, TH_RST ends it
		uint16_t port;
		uint16_t want[4];  // the ports after it, first to last
		int nwant;
	} steps[] = {
		{ TH_SYN, 45001, { 45001 }, 1 },
		{ TH_SYN, 45002, { 45001, 45002 }, 2 },
		{ TH_SYN, 45003, { 45001, 45002, 45003 }, 3 },
		{ TH_RST, 45003, { 45001, 45002 }, 2 },
		{ TH_SYN, 45004, { 45001, 45002, 45004 }, 3 },
		{ TH_RST, 45002, { 45001, 45004 }, 2 },
		{ TH_RST, 45001, { 45004 }, 1 },
		{ TH_SYN, 45005, { 45004, 45005 }, 2 },
		{ TH_RST, 45004, { 45005 }, 1 },
		{ TH_RST, 45005, {}, 0 },
		{ TH_SYN, 45006, { 45006 }, 1 },
		{ TH_SYN, 45007, { 45006, 45007 }, 2 },
	};
	for (const auto &s : steps) {
		input(segment(s.flags, 1000, 0, 65535, nullptr, 0, s.port));
		uint16_t got[8];
		int n = 0;
		KT_EXPECT_TRUE(synq_ports(ltp, got, &n));
		KT_ASSERT_EQ(n, s.nwant);
		for (int i = 0; i < n; i++)
			KT_EXPECT_EQ(got[i], s.want[i]);
	}
	const uint32_t orphaned = tcpstat.c[TCPS_SC_ORPHANED];
	soclose(ls);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_ORPHANED] - orphaned, 2u);
}

// A SYN costs the routing table nothing: the SYN+ACK offers the segment
// size of the route to the peer without leaving a clone of it behind
// (a flood from made-up sources would fill the clone table); the
// connection made takes its own.
KTEST(TcpSyncache, SynLeavesNoCloneRouteBehind)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	const uint32_t clones = rtclone_system_cnt;
	arptest::W.nframes = 0;
	for (uint16_t port = 45100; port < 45104; port++)
		input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, port));
	KT_EXPECT_EQ(rtclone_system_cnt, clones);
	KT_ASSERT_EQ(synacks(), 4);
	for (int i = 0; i < arptest::W.nframes; i++) {
		if (arptest::W.frames[i].b[14 + 20 + 13] != (TH_SYN | TH_ACK))
			continue;
		const uint8_t *o = arptest::W.frames[i].b + 14 + 20 + 20;
		KT_EXPECT_EQ(o[0], TCPOPT_MAXSEG);
		KT_EXPECT_EQ(be16dec(o + 2), 1460);
	}
	struct syncache *sc = half_open(sototcpcb(ls), 45100);
	KT_ASSERT_NE(sc, nullptr);
	input(segment(TH_ACK, 1001, sc->sc_iss + 1, 65535, nullptr, 0, 45100));
	struct tcpcb *tp = connection(45100);
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_NE(tp->t_inpcb->inp_rt, nullptr);
	KT_EXPECT_EQ(rtclone_system_cnt, clones + 1);
	soclose(ls);
}

// The handshake's last ACK connects the new block to the peer as a
// connect would. A do-not-route listener whose peer has left the link
// since the SYN (the link's routes gone) has no way to it: the connection
// is not made, the entry is spent and nothing is accepted.
KTEST(TcpSyncache, ConnectionThatCannotConnectIsAborted)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	int on = 1;
	KT_ASSERT_EQ(so_setsockopt(ls, SOL_SOCKET, SO_DONTROUTE, &on, sizeof(on)), 0);
	input(segment(TH_SYN, 1000, 0, 65535));
	struct syncache *sc = half_open(sototcpcb(ls));
	KT_ASSERT_NE(sc, nullptr);
	KT_ASSERT_EQ(synacks(), 1);
	const uint32_t iss = sc->sc_iss;
	const uint32_t aborted = tcpstat.c[TCPS_SC_ABORTED], completed = tcpstat.c[TCPS_SC_COMPLETED];
	// the peer's host route and the subnet's
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	KT_ASSERT_EQ(arptest::arp_req(RT_OP_DELETE, PEER, l2.b), 0);
	rt_delete(arptest::W.rtb, arptest::W.subnet);
	input(segment(TH_ACK, 1001, iss + 1, 65535));
	KT_EXPECT_EQ(connection(), nullptr);
	KT_EXPECT_EQ(half_open(sototcpcb(ls)), nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_ABORTED] - aborted, 1u);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_COMPLETED], completed);
	KT_EXPECT_EQ(ls->so_qlen, 0);
	soclose(ls);
}

namespace {

// The peer's port whose entry shares the bucket of FPORT's: the hash takes
// the ports as stored, so flipping bits above the mask's keeps the bucket.
uint16_t same_bucket_port(int k)
{
	return be16toh_k((uint16_t)(htobe16_k(FPORT) ^ (uint16_t)(k << 9)));
}

// The sequence number of the last SYN+ACK sent to port, or 0.
uint32_t synack_iss(uint16_t port)
{
	uint32_t iss = 0;
	for (int i = 0; i < arptest::W.nframes; i++) {
		const uint8_t *t = arptest::W.frames[i].b + 14 + 20;
		if (t[13] == (TH_SYN | TH_ACK) && be16dec(t + 2) == port)
			iss = be32dec(t + 4);
	}
	return iss;
}

} // namespace

// The 31st SYN into a bucket of 30 evicts the bucket's oldest entry once
// its own SYN+ACK is out; with cookies on, the evicted handshake still
// completes from its cookie, but not once 16 s have passed since the
// eviction.
KTEST(TcpSyncache, FullBucketEvictsItsOldestAndCookiesStandIn)
{
	const int saved = tcp_syncookies;
	tcp_syncookies = 1;
	for (int round = 0; round < 2; round++) {
		const bool late = round == 1;
		struct socket *ls = late ? relisten() : listener();
		KT_ASSERT_NE(ls, nullptr);
		struct tcpcb *ltp = sototcpcb(ls);
		arptest::W.nframes = 0;
		const uint32_t over = tcpstat.c[TCPS_SC_BUCKETOVERFLOW], cookies = tcpstat.c[TCPS_SC_RECVCOOKIE];
		for (int k = 0; k < 30; k++)
			input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, same_bucket_port(k)));
		for (int k = 0; k < 30; k++)
			KT_EXPECT_NE(half_open(ltp, same_bucket_port(k)), nullptr);
		KT_EXPECT_EQ(tcpstat.c[TCPS_SC_BUCKETOVERFLOW], over);
		const uint32_t iss0 = synack_iss(same_bucket_port(0));
		KT_ASSERT_NE(iss0, 0u);
		input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, same_bucket_port(30)));
		KT_EXPECT_EQ(tcpstat.c[TCPS_SC_BUCKETOVERFLOW] - over, 1u);
		KT_EXPECT_EQ(half_open(ltp, same_bucket_port(0)), nullptr);
		KT_EXPECT_NE(half_open(ltp, same_bucket_port(1)), nullptr);
		KT_EXPECT_NE(half_open(ltp, same_bucket_port(30)), nullptr);
		KT_EXPECT_EQ(synacks(), 31);
		if (late)
			pause("kt_tcpsc", 17 * hz);
		input(segment(TH_ACK, 1001, iss0 + 1, 65535, nullptr, 0, same_bucket_port(0)));
		struct tcpcb *tp = connection(same_bucket_port(0));
		if ((tp != nullptr) == late)
			printf("cookie %s, %s the eviction\n", tp != nullptr ? "taken" : "refused", late ? "17 s after" : "just after");
		KT_EXPECT_EQ(tp != nullptr, !late);
		KT_EXPECT_EQ(tcpstat.c[TCPS_SC_RECVCOOKIE] - cookies, late ? 0u : 1u);
		if (tp != nullptr)
			KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
		soclose(ls);
	}
	tcp_syncookies = saved;
}
