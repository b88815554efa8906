// The out-of-order queue's limits and trimming, the SACK blocks a receiver
// reports, and the sender's scoreboard of holes with the skip over what
// the peer holds.
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

struct conn {
	struct inpcb inp = {};
	struct tcpcb tp = {};
	conn()
	{
		tp.t_inpcb = &inp;
		tp.t_state = TCPS_SYN_RECEIVED;       // queues without delivering
		tp.rcv_nxt = 1000;
	}
	~conn()
	{
		tcp_reass_flush(&tp);
		tcp_free_sackholes(&tp);
	}
	// Queues [seq, seq + len); the length kept.
	int queue(tcp_seq seq, int len)
	{
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		m->m_len = m->m_pkthdr.len = len;
		struct tcphdr th = {};
		th.th_seq = seq;
		int tlen = len;
		(void)tcp_reass(&tp, &th, &tlen, m);
		return tlen;
	}
	int entries()
	{
		int n = 0;
		for (struct tcpreass_entry *q = tp.t_reassq; q != nullptr; q = q->tqe_next)
			n++;
		return n;
	}
};

} // namespace

KTEST(TcpReass, QueueLimitSparesTheSegmentThatFillsTheGap)
{
	conn c;
	for (int i = 0; i < 48; i++)
		KT_ASSERT_EQ(c.queue(2000 + 100 * i, 50), 50);
	uint32_t drops = tcpstat.c[TCPS_RCVMEMDROP];
	int overflows = tcp_reass_overflows;
	KT_EXPECT_EQ(c.queue(9000, 50), 0);
	KT_EXPECT_EQ(tcpstat.c[TCPS_RCVMEMDROP], drops + 1);
	KT_EXPECT_EQ(tcp_reass_overflows, overflows + 1);
	KT_EXPECT_EQ(c.queue(1000, 50), 50);   // the segment at rcv_nxt
	KT_EXPECT_EQ(c.tp.t_reassq_len, 49);
	KT_EXPECT_EQ(c.entries(), 49);
	KT_EXPECT_GT((int)c.tp.t_reassq_bytes, 49 * 50);
}

KTEST(TcpReass, OverlapsTrimmedAndDuplicatesCounted)
{
	struct {
		tcp_seq seq;
		int len, kept, entries;
		tcp_seq first_seq;
	} steps[] = {
		{ 2000, 100, 100, 1, 2000 },
		{ 2050, 20, 0, 1, 2000 },             // wholly inside the first: a duplicate
		{ 2080, 60, 40, 2, 2000 },            // its front cut at 2100
		{ 1900, 400, 400, 1, 1900 },          // covers both: they go
		{ 1800, 150, 150, 2, 1800 },          // the next one's front is cut
	};
	conn c;
	for (auto &s : steps) {
		uint32_t dup = tcpstat.c[TCPS_RCVDUPPACK];
		KT_EXPECT_EQ(c.queue(s.seq, s.len), s.kept);
		KT_EXPECT_EQ(c.entries(), s.entries);
		KT_EXPECT_EQ(c.tp.t_reassq->tqe_seq, s.first_seq);
		KT_EXPECT_EQ(tcpstat.c[TCPS_RCVDUPPACK] - dup, s.kept == 0 ? 1u : 0u);
	}
	KT_EXPECT_EQ(c.tp.t_reassq->tqe_next->tqe_seq, 1950u);
	KT_EXPECT_EQ(c.tp.t_reassq->tqe_next->tqe_len, 350);
}

KTEST(TcpSack, ReportListNewestFirstAtMostSix)
{
	conn c;
	c.tp.rcv_nxt = 1000;
	for (int i = 0; i < 7; i++)
		tcp_update_sack_list(&c.tp, 2000 + 1000 * i, 2100 + 1000 * i);
	KT_EXPECT_EQ(c.tp.rcv_numsacks, 6);
	KT_EXPECT_EQ(c.tp.sackblks[0].start, 8000u);
	KT_EXPECT_EQ(c.tp.sackblks[5].start, 3000u);   // the oldest went
	// A block touching another merges with it and comes first.
	tcp_update_sack_list(&c.tp, 4100, 4200);
	KT_EXPECT_EQ(c.tp.sackblks[0].start, 4000u);
	KT_EXPECT_EQ(c.tp.sackblks[0].end, 4200u);
	KT_EXPECT_EQ(c.tp.rcv_numsacks, 6);
	// Blocks the cumulative point passed are reported no more.
	c.tp.rcv_nxt = 6100;
	tcp_update_sack_list(&c.tp, 6000, 6100);
	KT_EXPECT_EQ(c.tp.rcv_numsacks, 2);
	KT_EXPECT_EQ(c.tp.sackblks[0].start, 8000u);
}

namespace {

struct blk {
	tcp_seq s, e;
};

template <size_t N> void ack_with_blocks(struct tcpcb *tp, tcp_seq ack, const blk (&blocks)[N])
{
	uint8_t raw[32];
	int n = 0;
	for (size_t i = 0; i < N && i < 4; i++) {
		be32enc(raw + 8 * n, blocks[i].s);
		be32enc(raw + 8 * n + 4, blocks[i].e);
		n++;
	}
	struct tcp_rcvd_opts to = {};
	to.flags = TOF_SACK;
	to.nsacks = (uint8_t)n;
	to.sacks = raw;
	tcp_sack_doack(tp, &to, ack);
}

// The scoreboard's holes as [start, end) pairs, at most four.
int holes_of(const struct tcpcb *tp, blk (&out)[4])
{
	int n = 0;
	for (const struct sackhole *h = tp->snd_holes; h != nullptr && n < 4; h = h->next)
		out[n++] = { h->start, h->end };
	return n;
}

} // namespace

KTEST(TcpSack, ScoreboardHolesFromBlocks)
{
	conn c;
	c.tp.snd_una = 1000;
	c.tp.snd_max = 10000;
	ack_with_blocks(&c.tp, 1000, { { 2000, 3000 }, { 4000, 5000 } });
	KT_ASSERT_EQ(c.tp.snd_numholes, 2);
	KT_EXPECT_EQ(c.tp.snd_holes->start, 1000u);
	KT_EXPECT_EQ(c.tp.snd_holes->end, 2000u);
	KT_EXPECT_EQ(c.tp.snd_holes->next->start, 3000u);
	KT_EXPECT_EQ(c.tp.snd_fack, 5000u);
	// Blocks outside (snd_una, snd_max] or at the acknowledgement change nothing.
	ack_with_blocks(&c.tp, 1000, { { 500, 900 }, { 9000, 11000 }, { 1000, 1500 } });
	KT_EXPECT_EQ(c.tp.snd_numholes, 2);
	// A block inside a hole splits it.
	ack_with_blocks(&c.tp, 1000, { { 1200, 1400 } });
	KT_EXPECT_EQ(c.tp.snd_numholes, 3);
	int bytes = -1;
	struct sackhole *h = tcp_sack_output(&c.tp, &bytes);
	KT_ASSERT_NE(h, nullptr);
	KT_EXPECT_EQ(h->start, 1000u);
	KT_EXPECT_EQ(bytes, 0);
	// The cumulative acknowledgement removes the holes it covers.
	c.tp.snd_una = 1000;
	struct tcp_rcvd_opts none = {};
	tcp_sack_doack(&c.tp, &none, 3500);
	KT_EXPECT_EQ(c.tp.snd_numholes, 1);
	KT_EXPECT_EQ(c.tp.snd_holes->start, 3500u);
}

// The scoreboard after each ACK's blocks: a hole opened below the
// highest block, ends and starts cut, a hole split and one filled; blocks
// outside (snd_una, snd_max] or at the acknowledgement change nothing.
KTEST(TcpSack, ScoreboardFollowsEachAcksBlocks)
{
	conn c;
	c.tp.snd_una = 1000;
	c.tp.snd_max = 10000;
	struct step {
		blk a, b;
		int nholes;
		blk holes[4];
		tcp_seq fack;
	} steps[] = {
		{ { 2000, 3000 }, { 0, 0 }, 1, { { 1000, 2000 } }, 3000 },
		{ { 2000, 3000 }, { 0, 0 }, 1, { { 1000, 2000 } }, 3000 },
		{ { 2000, 3000 }, { 4000, 5000 }, 2, { { 1000, 2000 }, { 3000, 4000 } }, 5000 },
		{ { 4000, 5000 }, { 2000, 3000 }, 2, { { 1000, 2000 }, { 3000, 4000 } }, 5000 },
		{ { 1500, 2000 }, { 0, 0 }, 2, { { 1000, 1500 }, { 3000, 4000 } }, 5000 },
		{ { 500, 900 }, { 9000, 11000 }, 2, { { 1000, 1500 }, { 3000, 4000 } }, 5000 },
		{ { 1200, 1300 }, { 0, 0 }, 3, { { 1000, 1200 }, { 1300, 1500 }, { 3000, 4000 } }, 5000 },
		{ { 3000, 4000 }, { 0, 0 }, 2, { { 1000, 1200 }, { 1300, 1500 } }, 5000 },
		{ { 1000, 1500 }, { 0, 0 }, 2, { { 1000, 1200 }, { 1300, 1500 } }, 5000 },
	};
	int i = 0;
	for (const step &s : steps) {
		if (s.b.e == 0)
			ack_with_blocks(&c.tp, 1000, { s.a });
		else
			ack_with_blocks(&c.tp, 1000, { s.a, s.b });
		blk got[4] = {};
		const int n = holes_of(&c.tp, got);
		bool same = n == s.nholes && c.tp.snd_numholes == s.nholes && c.tp.snd_fack == s.fack;
		for (int k = 0; same && k < n; k++)
			same = got[k].s == s.holes[k].s && got[k].e == s.holes[k].e;
		if (!same)
			ktest_fail(__FILE__, __LINE__, "step %d: %d holes, the first [%u, %u), fack %u", i, n, got[0].s, got[0].e,
			    c.tp.snd_fack);
		i++;
	}
}

// Output's skip over SACKed data: from inside a hole or below the first
// one nothing moves; from SACKed data between holes to the next hole's
// start; from above the last hole to what the peer holds highest.
KTEST(TcpSack, SendingSkipsWhatThePeerHolds)
{
	conn c;
	c.tp.snd_una = 1000;
	c.tp.snd_max = 10000;
	KT_ASSERT_NE(tcp_sackhole_insert(&c.tp, 2000, 2200, nullptr), nullptr);
	KT_ASSERT_NE(tcp_sackhole_insert(&c.tp, 2300, 2500, nullptr), nullptr);
	KT_ASSERT_NE(tcp_sackhole_insert(&c.tp, 4000, 5000, nullptr), nullptr);
	c.tp.snd_fack = 6000;
	const struct {
		tcp_seq nxt, want;
	} cases[] = {
		{ 1500, 1500 },   // below the first hole
		{ 2000, 2000 }, { 2100, 2100 },   // inside
		{ 2200, 2300 }, { 2250, 2300 },   // between two holes
		{ 2300, 2300 }, { 2500, 4000 }, { 3999, 4000 },
		{ 4500, 4500 },
		{ 5000, 6000 }, { 5999, 6000 },   // above the last
		{ 6000, 6000 }, { 7000, 7000 },   // at or past the highest SACKed
	};
	for (const auto &k : cases) {
		c.tp.snd_nxt = k.nxt;
		tcp_sack_adjust(&c.tp);
		if (c.tp.snd_nxt != k.want)
			ktest_fail(__FILE__, __LINE__, "from %u: %u, wanted %u", k.nxt, c.tp.snd_nxt, k.want);
	}
}

KTEST(TcpSack, HoleBeyondTheLimitRefusedAndCounted)
{
	conn c;
	c.tp.snd_una = 0;
	c.tp.snd_max = 1000000;
	uint32_t over = tcpstat.c[TCPS_SACK_SBOVERFLOW];
	for (int i = 0; i < 130; i++)
		ack_with_blocks(&c.tp, 0, { { (tcp_seq)(1000 * i + 500), (tcp_seq)(1000 * i + 1000) } });
	KT_EXPECT_EQ(c.tp.snd_numholes, tcp_sack_maxholes);
	KT_EXPECT_GE(tcpstat.c[TCPS_SACK_SBOVERFLOW] - over, 1u);
}
