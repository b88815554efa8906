// The out-of-order queue's limits and trimming, the SACK blocks a receiver
// reports, and the sender's scoreboard of holes.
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

template <size_t N> bool ack_with_blocks(struct tcpcb *tp, tcp_seq ack, const blk (&blocks)[N])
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
	return tcp_sack_doack(tp, &to, ack);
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

// Whether an acknowledgement's blocks covered data not covered before:
// what makes it a duplicate for recovery whatever window it carries.
KTEST(TcpSack, BlocksThatReportNewData)
{
	conn c;
	c.tp.snd_una = 1000;
	c.tp.snd_max = 10000;
	struct step {
		blk a, b;
		bool news;
	} steps[] = {
		{ { 2000, 3000 }, { 0, 0 }, true },          // the first hole
		{ { 2000, 3000 }, { 0, 0 }, false },         // the same again
		{ { 2000, 3000 }, { 4000, 5000 }, true },    // above the highest
		{ { 4000, 5000 }, { 2000, 3000 }, false },   // same blocks, other order
		{ { 1500, 2000 }, { 0, 0 }, true },          // the end of a hole
		{ { 500, 900 }, { 9000, 11000 }, false },    // outside, ignored
		{ { 1200, 1300 }, { 0, 0 }, true },          // splits a hole
		{ { 3000, 4000 }, { 0, 0 }, true },          // fills a hole
		{ { 1000, 1500 }, { 0, 0 }, false },         // at the acknowledgement
	};
	for (const step &s : steps) {
		bool got = s.b.e == 0 ? ack_with_blocks(&c.tp, 1000, { s.a }) : ack_with_blocks(&c.tp, 1000, { s.a, s.b });
		KT_EXPECT_EQ(got, s.news);
	}
	KT_EXPECT_EQ(c.tp.snd_fack, 5000u);
	KT_EXPECT_EQ(c.tp.snd_numholes, 2);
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
