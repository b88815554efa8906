// Steps of TCP input and output around a connection of the peer's: the
// engines' word learnt from a marked segment and put back on what the
// connection sends, the incoming-interface check a socket asks for, the
// reset check's debug lines, the priority bump of control-precedence
// retransmissions and marked ACKs, the engines' tag on SYN segments and
// the socket's IPv4 options on every segment; what a connection learnt
// of the path, left on its route for the next one; the window capped after
// duplicate ACKs only without NewReno and SACK; resets beyond the window
// and to a listener; the send window after an ACK of more than it holds;
// a socket the SYN cache hands back with the SYN.
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_syncache.h"
#include "sys/sys/msgbuf.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"

using namespace tcpseg;

namespace {

// What the device was handed, with the packet flags and word the frame
// bytes do not show.
struct tcpin_sent {
	uint32_t flags, flowid;
	uint8_t tcp_flags;
};
tcpin_sent tcpin_log[16];
int tcpin_nlog;

int tcpin_capture(struct ether_dev *, struct mbuf *m)
{
	if (tcpin_nlog < 16) {
		uint8_t b[48] = {};
		m_copydata(m, 0, m->m_pkthdr.len < 48 ? m->m_pkthdr.len : 48, b);
		tcpin_log[tcpin_nlog++] = { m->m_flags, m->m_pkthdr.flowid, b[14 + 20 + 13] };
	}
	arptest::W.keep(m);
	return 0;
}

// The peer's segment from another source address (checksum made again).
struct mbuf *tcpin_from(struct mbuf *m, uint32_t src)
{
	auto *ip = mtod(m, struct ip *);
	ip->ip_src.s_addr = htobe32_k(src);
	uint8_t *th = mtod(m, uint8_t *) + 20;
	be16enc(th + 16, 0);
	be16enc(th + 16, in_pseudo_cksum(m, 20, m->m_pkthdr.len - 20, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
	return m;
}

struct tcpcb *tcpin_connect(struct socket **ls) { return accepted(ls); }

// Sends an ACK for the connection now; the device's log starts afresh.
void tcpin_ack_now(struct tcpcb *tp)
{
	tcpin_nlog = 0;
	INP_WLOCK(tp->t_inpcb);
	tp->t_flags |= TF_ACKNOW;
	(void)tcp_output(tp);
	INP_WUNLOCK(tp->t_inpcb);
}

bool tcpin_log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

// The first marked segment of a connection gives it the engines' word;
// the listener learns none, later words change nothing, and every
// packet the connection sends carries the word and the mark.
KTEST(TcpInput, ReflectedWordLearntAndPutBackOnWhatIsSent)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	arptest::W.ed.ed_output = tcpin_capture;
	struct mbuf *syn = segment(TH_SYN, 1000, 0, 65535);
	syn->m_flags |= M_FLOWID;
	syn->m_pkthdr.flowid = 0x5151;
	input(syn);
	KT_EXPECT_EQ(sotoinpcb(ls)->inp_flags2 & INP_REFLECT_LEARNT, 0u);
	uint32_t iss = sototcpcb(ls)->t_synq->sc_iss;
	input(segment(TH_ACK, 1001, iss + 1, 65535));
	struct tcpcb *tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	tcpin_ack_now(tp);
	KT_ASSERT_EQ(tcpin_nlog, 1);
	KT_EXPECT_EQ(tcpin_log[0].flags & M_FLOWID, 0u);

	static const uint32_t words[] = { 0x1234abcdu, 0x777u };
	for (uint32_t word : words) {
		struct mbuf *m = segment(TH_ACK, 1001, iss + 1, 65535);
		m->m_flags |= M_FLOWID;
		m->m_pkthdr.flowid = word;
		input(m);
	}
	KT_EXPECT_EQ(tp->t_inpcb->inp_flowid, 0x1234abcdu);
	tcpin_ack_now(tp);
	KT_ASSERT_EQ(tcpin_nlog, 1);
	KT_EXPECT_NE(tcpin_log[0].flags & M_FLOWID, 0u);
	KT_EXPECT_EQ(tcpin_log[0].flowid, 0x1234abcdu);
	soclose(ls);
}

// With net.inet.ip.ip_iif_restrict on, a socket that asks for the check
// hears only sources reached through the receiving unit; the others are
// dropped unanswered and counted.
KTEST(TcpInput, IncomingInterfaceCheckWhereTheSocketAsks)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	int saved = ip_iif_restrict;
	ip_iif_restrict = 1;
	sotoinpcb(ls)->inp_flags |= INP_IIF_RESTRICT;
	struct tcpcb *ltp = sototcpcb(ls);
	uint64_t mismatch = ipstat.c[IPS_IFMISMATCH];
	uint64_t rst = tcpstat.c[TCPS_RSTSENT];
	input(tcpin_from(segment(TH_SYN, 1000, 0, 65535), 0xcb007109));   // 203.0.113.9: no route
	KT_EXPECT_EQ(ipstat.c[IPS_IFMISMATCH] - mismatch, 1u);
	KT_EXPECT_EQ(tcpstat.c[TCPS_RSTSENT], rst);
	KT_EXPECT_EQ(ltp->t_synq, nullptr);
	input(segment(TH_SYN, 1000, 0, 65535));   // the peer on the unit's subnet
	KT_EXPECT_EQ(ipstat.c[IPS_IFMISMATCH] - mismatch, 1u);
	KT_EXPECT_NE(ltp->t_synq, nullptr);
	// a socket that did not ask hears both
	sotoinpcb(ls)->inp_flags &= ~INP_IIF_RESTRICT;
	input(tcpin_from(segment(TH_SYN, 1000, 0, 65535), 0xcb007109));
	KT_EXPECT_EQ(ipstat.c[IPS_IFMISMATCH] - mismatch, 1u);
	ip_iif_restrict = saved;
	soclose(ls);
}

// net.inet.tcp.tcp_rst_dbg: a reset in the window of an established
// connection logs the connection's acknowledgement state, then whether
// it is dropped (off the last acknowledgement) or processed.
KTEST(TcpInput, ResetCheckDebugLines)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	int fd = kt_klog_open();
	int saved = tcp_rst_dbg;
	tcp_rst_dbg = 1;
	u_int seq = msgbufp->write_seq;
	uint64_t bad = tcpstat.c[TCPS_BADRST];
	input(segment(TH_RST, 1101, 0, 0));
	KT_EXPECT_EQ(tcpstat.c[TCPS_BADRST] - bad, 1u);
	KT_EXPECT_TRUE(tcpin_log_has(seq, "TCP_RST_DBG: INPUT: sport: 45000 dport: 7200 th_seq: 1101 th_ack: 0"));
	KT_EXPECT_TRUE(tcpin_log_has(seq, "last_ack_sent: 1001 err_last_ack_sent: 0 is_ack_send_failed: 0"));
	KT_EXPECT_TRUE(tcpin_log_has(seq, "local: 192.0.2.1:7200 remote: 192.0.2.2:45000"));
	KT_EXPECT_TRUE(tcpin_log_has(seq, "TCP_RST_DBG: INPUT: Dropping the RST\n"));
	KT_EXPECT_NE(connection(), nullptr);
	seq = msgbufp->write_seq;
	input(segment(TH_RST, 1001, 0, 0));
	KT_EXPECT_TRUE(tcpin_log_has(seq, "TCP_RST_DBG: INPUT: Processing the RST\n"));
	KT_EXPECT_EQ(connection(), nullptr);
	tcp_rst_dbg = saved;
	if (fd >= 0)
		kt_klog_close(fd);
	soclose(ls);
}

// Packets of internet or network control precedence go at high priority
// when they are retransmissions, or ACKs of a connection on the steep
// back-off, or always when asked; nothing else does.
KTEST(TcpOutput, ControlPrecedencePacketsBumped)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	arptest::W.ed.ed_output = tcpin_capture;
	const int bump0 = ss_bump_retrans, always0 = always_bump_ip_prec_internet_control;
	struct {
		const char *what;
		uint8_t tos;
		uint32_t tflags;
		int bump, always;
		bool high;
	} cases[] = {
		{ "retransmission, network control", 0xe0, TF_REXMT_BUMP, 1, 0, true },
		{ "retransmission, internet control", 0xc0, TF_REXMT_BUMP, 1, 0, true },
		{ "retransmission, critical", 0xa0, TF_REXMT_BUMP, 1, 0, false },
		{ "retransmission, bump off", 0xc0, TF_REXMT_BUMP, 0, 0, false },
		{ "ACK on the steep back-off", 0xc0, TF_AGGR_BACKOFF, 1, 0, true },
		{ "plain ACK", 0xc0, 0, 1, 0, false },
		{ "always", 0xc0, 0, 0, 1, true },
		{ "always, routine", 0, 0, 0, 1, false },
	};
	for (const auto &c : cases) {
		ss_bump_retrans = c.bump;
		always_bump_ip_prec_internet_control = c.always;
		tp->t_inpcb->inp_ip_tos = c.tos;
		tp->t_flags = (tp->t_flags & ~(TF_REXMT_BUMP | TF_AGGR_BACKOFF)) | c.tflags;
		tcpin_ack_now(tp);
		KT_ASSERT_EQ(tcpin_nlog, 1);
		if (((tcpin_log[0].flags & M_CONTROL) != 0) != c.high)
			ktest_fail(__FILE__, __LINE__, "%s: high priority %d", c.what, !c.high);
		KT_EXPECT_EQ(tp->t_flags & TF_REXMT_BUMP, 0u);
	}
	tp->t_flags &= ~TF_AGGR_BACKOFF;
	ss_bump_retrans = bump0;
	always_bump_ip_prec_internet_control = always0;
	soclose(ls);
}

// The engines' tag of a SYN segment: the socket's table and unit in a
// fresh tag with its magic; nothing for a socket that names neither, and
// nothing once the connection is synchronised.
KTEST(TcpOutput, SynSegmentsCarryTheEnginesTag)
{
	arptest::make();
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	struct tcpcb *tp = intotcpcb(inp);
	struct {
		const char *what;
		uint8_t state;
		uint32_t flags3;
		uint16_t rtbl;
		uint32_t ifl;
		bool tagged;
		uint32_t want_rtbl, want_in_ifl;
	} cases[] = {
		{ "table and unit", TCPS_SYN_SENT, INP_RTBL_SET, 7, 0x00030002, true, 7, 0x00030002 },
		{ "table only", TCPS_SYN_RECEIVED, INP_RTBL_SET, 9, 0, true, 9, 0xffffffff },
		{ "unit only", TCPS_SYN_SENT, 0, 9, 5, true, 0, 5 },
		{ "any table", TCPS_SYN_SENT, INP_RTBL_SET, 0xffff, 0, false, 0, 0 },
		{ "neither", TCPS_SYN_SENT, 0, 0, 0, false, 0, 0 },
		{ "established", TCPS_ESTABLISHED, INP_RTBL_SET, 7, 5, false, 0, 0 },
	};
	for (const auto &c : cases) {
		tp->t_state = c.state;
		inp->inp_flags3 = (inp->inp_flags3 & ~INP_RTBL_SET) | c.flags3;
		inp->inp_rtbl_idx = c.rtbl;
		inp->inp_ifl_idx = c.ifl;
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		tcp_parse_mtag(tp, m);
		struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, nullptr);
		if ((t != nullptr) != c.tagged)
			ktest_fail(__FILE__, __LINE__, "%s: tagged %d", c.what, t != nullptr);
		if (t != nullptr) {
			const auto *p = static_cast<const struct pfe_tag *>(m_tag_data(t));
			KT_EXPECT_EQ(p->tag_magic, PFE_TAG_MAGIC);
			KT_EXPECT_EQ(p->ext_len, 0u);
			KT_EXPECT_EQ(p->rtbl_idx, c.want_rtbl);
			KT_EXPECT_EQ(p->in_ifl, c.want_in_ifl);
			KT_EXPECT_EQ(p->out_ifl, 0xffffffffu);
		}
		m_freem(m);
	}
	tp->t_state = TCPS_CLOSED;
	inp->inp_ifl_idx = 0;
	inp->inp_flags3 &= ~INP_RTBL_SET;
	soclose(so);
}

// A connection's IPv4 options (IP_OPTIONS) go behind the IP header of each
// segment it sends, the TCP header after them, and keep the segment from
// being marked do-not-fragment (as a locked path MTU does); a loose source
// route sends it to its first hop with the final destination in the
// option's slot, and the checksum still covers the final destination.
KTEST(TcpOutput, SocketIpOptionsGoOnEverySegment)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	constexpr uint32_t HOP = 0xc0000203;
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x03 };
	arptest::sdl l2(mac);
	KT_ASSERT_EQ(arptest::arp_req(RT_OP_ADD, HOP, l2.b), 0);
	struct socket *so = tp->t_inpcb->inp_socket;
	const uint8_t rr[8] = { IPOPT_NOP, IPOPT_RR, 7, 4, 0, 0, 0, 0 };
	const uint8_t lsrr[8] = { IPOPT_NOP, IPOPT_LSRR, 7, 4, 192, 0, 2, 3 };
	struct {
		const char *what;
		const uint8_t *opts;
		int optlen;
		uint16_t first;   // the first hop's slot (IP_RETOPTS), 0 for IP_OPTIONS
		uint32_t dst, slot;
		uint8_t locks;    // the route's locked metrics
		bool df;
	} cases[] = {
		{ "none", nullptr, 0, 0, PEER, 0, 0, true },
		{ "record route", rr, 8, 0, PEER, 0, 0, false },
		{ "loose source route", lsrr, 8, 4, HOP, PEER, 0, false },
		{ "none again", nullptr, 0, 0, PEER, 0, 0, true },
		{ "none, the path's MTU locked", nullptr, 0, 0, PEER, 0, RTV_MTU, false },
	};
	struct rt_metrics_t *rm = rt_metrics(tp->t_inpcb->inp_rt);
	KT_ASSERT_NE(rm, nullptr);
	tp->t_flags |= TF_PMTUD;
	for (const auto &c : cases) {
		rm->rmx_locks = c.locks;
		KT_ASSERT_EQ(set_ip_options(so, c.opts, c.optlen, c.first), 0);
		arptest::W.nframes = 0;
		tcpin_ack_now(tp);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		const uint8_t *ip = arptest::W.frames[0].b + 14;
		const int hl = (ip[0] & 0xf) * 4, iplen = be16dec(ip + 2);
		if (hl != 20 + c.optlen || iplen != hl + 20)
			ktest_fail(__FILE__, __LINE__, "%s: header %d, length %d", c.what, hl, iplen);
		if (c.optlen > 0 && memcmp(ip + 20, c.opts, 4) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: options not behind the header", c.what);
		if (be32dec(ip + 16) != c.dst)
			ktest_fail(__FILE__, __LINE__, "%s: sent to %08x", c.what, be32dec(ip + 16));
		if (c.slot != 0 && be32dec(ip + 24) != c.slot)
			ktest_fail(__FILE__, __LINE__, "%s: slot holds %08x", c.what, be32dec(ip + 24));
		if (((be16dec(ip + 6) & IP_DF) != 0) != c.df)
			ktest_fail(__FILE__, __LINE__, "%s: DF %d", c.what, (be16dec(ip + 6) & IP_DF) != 0);
		const uint8_t *th = ip + hl;
		KT_EXPECT_EQ(be16dec(th), LPORT);
		KT_EXPECT_EQ(th[13], TH_ACK);
		// the TCP sum over the final destination's pseudo header
		struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(ip)), iplen, 0, 0, nullptr);
		KT_ASSERT_NE(m, nullptr);
		struct in_addr src = { htobe32_k(ME) }, dst = { htobe32_k(PEER) };
		if (in_pseudo_cksum(m, hl, iplen - hl, src, dst, IPPROTO_TCP) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: bad TCP checksum", c.what);
		m_freem(m);
	}
	rm->rmx_locks = 0;
	soclose(ls);
}

// A connection that timed 16 round trips leaves its smoothed round trip,
// variance and slow-start threshold on the route to its peer (averaged
// with what was there); the next connection to the peer starts from them.
// One that timed fewer leaves nothing.
KTEST(TcpInput, TheNextConnectionStartsFromWhatTheLastLearnt)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	struct rt_metrics_t *rm = rt_metrics(tp->t_inpcb->inp_rt);
	KT_ASSERT_NE(rm, nullptr);
	KT_EXPECT_EQ(rm->rmx_rtt, 0u);
	const uint32_t maxseg = tp->t_maxseg;
	const uint32_t cached0 = tcpstat.c[TCPS_CACHEDRTT], used0 = tcpstat.c[TCPS_USEDRTT];
	// 10 ticks, variance 2 ticks, a threshold of 8 segments
	tp->t_rttupdated = 15;
	tp->t_srtt = 10 << 5;
	tp->t_rttvar = 2 << 4;
	tp->snd_ssthresh = 8 * maxseg;
	soclose(ls);
	KT_EXPECT_EQ(tcpstat.c[TCPS_CACHEDRTT], cached0);
	KT_EXPECT_EQ(rm->rmx_rtt, 0u);

	struct {
		uint32_t rtt, rttvar;
	} want[2];
	const uint32_t usec = 1000000u / (uint32_t)hz;
	want[0] = { 10 * 32 * (usec / 32), 2 * 16 * (usec / 16) };
	// the second: 20 ticks, averaged with the first
	want[1] = { (want[0].rtt + 20 * 32 * (usec / 32)) / 2, (want[0].rttvar + 4 * 16 * (usec / 16)) / 2 };
	for (int round = 0; round < 2; round++) {
		KT_ASSERT_NE((ls = relisten()), nullptr);
		input(segment(TH_SYN, 1000, 0, 65535));
		struct tcpcb *ltp = sototcpcb(ls);
		KT_ASSERT_NE(ltp->t_synq, nullptr);
		input(segment(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, 65535));
		KT_ASSERT_NE((tp = connection()), nullptr);
		KT_ASSERT_EQ(rt_metrics(tp->t_inpcb->inp_rt), rm);
		if (round == 0) {
			KT_EXPECT_EQ(tcpstat.c[TCPS_USEDRTT], used0);
			KT_EXPECT_EQ(tp->t_srtt, 0);
		} else {
			// started from the first connection's figures
			KT_EXPECT_EQ(tcpstat.c[TCPS_USEDRTT], used0 + 1);
			KT_EXPECT_EQ((uint32_t)tp->t_srtt, want[0].rtt / (usec / 32));
			KT_EXPECT_EQ((uint32_t)tp->t_rttvar, want[0].rttvar / (usec / 16));
			KT_EXPECT_EQ(tp->snd_ssthresh, rm->rmx_ssthresh);
			const int rxt = tcp_rexmit_slop + (tp->t_srtt / 4 + tp->t_rttvar) / 2;
			KT_EXPECT_EQ(tp->t_rxtcur, rxt > (int)tp->t_rttmin ? rxt : (int)tp->t_rttmin);
		}
		tp->t_rttupdated = 16;
		tp->t_srtt = (round == 0 ? 10 : 20) << 5;
		tp->t_rttvar = (round == 0 ? 2 : 4) << 4;
		tp->snd_ssthresh = 8 * maxseg;
		const uint32_t c = tcpstat.c[TCPS_CACHEDRTT];
		soclose(ls);
		KT_EXPECT_EQ(tcpstat.c[TCPS_CACHEDRTT], c + 1);
		KT_EXPECT_EQ(rm->rmx_rtt, want[round].rtt);
		KT_EXPECT_EQ(rm->rmx_rttvar, want[round].rttvar);
		KT_EXPECT_NE(rm->rmx_ssthresh, 0u);
	}
	// an offer of 8 segments of the wire's size, not of the payload's
	KT_EXPECT_EQ(rm->rmx_ssthresh % (maxseg + 40), 0u);
	// a locked round trip stays
	rm->rmx_locks = RTV_RTT;
	KT_ASSERT_NE((ls = relisten()), nullptr);
	input(segment(TH_SYN, 1000, 0, 65535));
	input(segment(TH_ACK, 1001, sototcpcb(ls)->t_synq->sc_iss + 1, 65535));
	KT_ASSERT_NE((tp = connection()), nullptr);
	KT_EXPECT_EQ(tp->t_rttmin, want[1].rtt / usec);
	tp->t_rttupdated = 16;
	soclose(ls);
	KT_EXPECT_EQ(rm->rmx_rtt, want[1].rtt);
	rm->rmx_locks = 0;
}

// An ACK of new data after three or more duplicates, outside fast
// recovery, caps the congestion window at the slow-start threshold only
// when neither NewReno nor SACK is on; otherwise the window opens from
// where it stood.
KTEST(TcpInput, NewDataAfterDuplicatesCapsTheWindowOnlyWithoutNewRenoAndSack)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	struct socket *so = tp->t_inpcb->inp_socket;
	const int newreno0 = tcp_do_newreno;
	struct {
		const char *what;
		int newreno, sack;
		bool capped;
	} cases[] = {
		{ "neither", 0, 0, true },
		{ "SACK", 0, 1, false },
		{ "NewReno", 1, 0, false },
		{ "both", 1, 1, false },
	};
	for (const auto &c : cases) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		static uint8_t data[100];
		KT_ASSERT_EQ(m_append(m, (int)sizeof(data), data), 1);
		KT_ASSERT_EQ(sosend(so, nullptr, nullptr, m, nullptr, 0, &thread0), 0);
		KT_ASSERT_EQ(tp->snd_max, tp->snd_una + 100);
		tcp_do_newreno = c.newreno;
		tp->sack_enable = c.sack;
		const uint32_t mss = tp->t_maxseg;
		tp->t_flags &= ~TF_FASTRECOVERY;
		tp->t_dupacks = 3;
		tp->snd_ssthresh = 2 * mss;
		tp->snd_cwnd = 10 * mss;
		input(segment(TH_ACK, 1001, tp->snd_max, 65535));
		KT_EXPECT_EQ(tp->snd_una, tp->snd_max);
		const bool capped = tp->snd_cwnd <= 3 * mss;
		if (capped != c.capped)
			ktest_fail(__FILE__, __LINE__, "%s: window %u for a segment size of %u", c.what, tp->snd_cwnd, mss);
	}
	tcp_do_newreno = newreno0;
	soclose(ls);
}

// A reset wholly beyond the window is counted as data after it and
// dropped without the ACK any other such segment draws: that ACK would
// tell a blind sender where the window is.
KTEST(TcpInput, ResetBeyondTheWindowCountedAndUnanswered)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = tcpin_connect(&ls);
	KT_ASSERT_NE(tp, nullptr);
	const uint8_t flags[] = { TH_RST, TH_RST | TH_ACK, TH_ACK };
	for (uint8_t f : flags) {
		const uint64_t after = tcpstat.c[TCPS_RCVPACKAFTERWIN], drops = tcpstat.c[TCPS_DROPS];
		const int frames = arptest::W.nframes;
		input(segment(f, 1001 + 1000000, tp->snd_una, 65535));
		KT_EXPECT_EQ(tcpstat.c[TCPS_RCVPACKAFTERWIN] - after, 1u);
		KT_EXPECT_EQ(tcpstat.c[TCPS_DROPS], drops);
		KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
		// The plain ACK beyond the window is answered, the resets are not.
		KT_EXPECT_EQ(arptest::W.nframes - frames, (f & TH_RST) ? 0 : 1);
	}
	soclose(ls);
}

// A listener takes a reset for a half-open connection only without SYN:
// a segment with both is dropped and the SYN cache keeps its entry.
KTEST(TcpInput, ListenerTakesAResetOnlyWithoutSyn)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	input(segment(TH_SYN, 1000, 0, 65535));
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	const struct {
		uint8_t flags;
		bool kept;
	} steps[] = { { TH_RST | TH_SYN, true }, { TH_RST, false } };
	for (const auto &s : steps) {
		const uint64_t resets = tcpstat.c[TCPS_SC_RESET];
		input(segment(s.flags, 1001, 0, 0));
		KT_EXPECT_EQ(ltp->t_synq != nullptr, s.kept);
		KT_EXPECT_EQ(tcpstat.c[TCPS_SC_RESET] - resets, s.kept ? 0u : 1u);
	}
	soclose(ls);
}

// An ACK of more than the send window holds, from a segment too old to
// update the window: without our FIN the window stays as it was; with it
// the window loses the buffer's bytes, and never goes below nothing.
KTEST(TcpInput, AnAckBeyondTheSendWindowLeavesItWhole)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	const struct {
		bool fin;
		uint32_t snd_wnd;
		int state;
	} cases[] = { { false, 500, TCPS_ESTABLISHED }, { true, 0, TCPS_FIN_WAIT_2 } };
	uint16_t port = FPORT;
	for (const auto &c : cases) {
		struct tcpcb *tp = accept_from(ls, port);
		KT_ASSERT_NE(tp, nullptr);
		struct socket *so = tp->t_inpcb->inp_socket;
		// Accepted, so that data after our FIN are still for the socket.
		ACCEPT_LOCK();
		KT_ASSERT_EQ(so_comp_take(ls), so);
		ACCEPT_UNLOCK();
		struct sockaddr *sa = nullptr;
		KT_ASSERT_EQ(soaccept(so, &sa), 0);
		free(sa, M_SONAME);
		static uint8_t data[1000];
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		KT_ASSERT_EQ(m_append(m, (int)sizeof(data), data), 1);
		KT_ASSERT_EQ(sosend(so, nullptr, nullptr, m, nullptr, 0, &thread0), 0);
		if (c.fin)
			KT_ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
		KT_ASSERT_EQ(tp->snd_max - tp->snd_una, sizeof(data) + (c.fin ? 1u : 0u));
		// The peer's data, the second with a window narrowed to 500.
		const uint8_t one = 'x';
		input(segment(TH_ACK, 1001, tp->snd_una, 65535, nullptr, 0, port, &one, 1));
		input(segment(TH_ACK, 1002, tp->snd_una, 500, nullptr, 0, port, &one, 1));
		KT_ASSERT_EQ(tp->snd_wnd, 500u);
		// An ACK of everything from before the last data.
		input(segment(TH_ACK, 1001, tp->snd_max, 500, nullptr, 0, port));
		KT_EXPECT_EQ(tp->snd_una, tp->snd_max);
		KT_EXPECT_EQ(tp->t_state, c.state);
		KT_EXPECT_EQ(tp->snd_wnd, c.snd_wnd);
		port++;
	}
	soclose(ls);
}

namespace {

// A SYN cache that completes the handshake at once and hands the new
// socket back with the SYN, which syncache_add itself never does: the
// entry is made from a copy of the SYN and expanded by a made-up ACK.
int tcpin_handback_add(struct sc_conninfo *inc, struct tcp_rcvd_opts *to, struct tcphdr *th, struct socket **sop,
    struct mbuf *m, int hdr_len, int seg_len)
{
	struct socket *ls = *sop;
	struct mbuf *copy = m_dup(m, M_NOWAIT);
	if (copy == nullptr)
		return 0;
	if (!syncache_add(inc, to, th, sop, copy, hdr_len, seg_len)) {
		m_freem(copy);
		return 0;
	}
	struct syncache *sc = half_open(sototcpcb(ls), be16toh_k(inc->inc_fport));
	if (sc == nullptr)
		return 0;
	struct tcphdr ack = {};
	ack.th_seq = th->th_seq + 1;
	ack.th_ack = sc->sc_iss + 1;
	ack.th_flags = TH_ACK;
	struct socket *so = ls;
	if (!syncache_expand(inc, &ack, &so, nullptr) || so == nullptr)
		return 0;
	*sop = so;
	return 1;
}

} // namespace

// A socket the SYN cache hands back with the SYN is a connection at once:
// established with our SYN still to send, counted, connected, the SYN's
// window taken unscaled and its data and FIN taken in; its first segment
// is acknowledged at once when it carries nothing, else after a delay.
KTEST(TcpInput, SocketHandedBackWithTheSyn)
{
	struct socket *ls = listener();
	KT_ASSERT_NE(ls, nullptr);
	arptest::W.ed.ed_output = tcpin_capture;
	int (*const saved)(struct sc_conninfo *, struct tcp_rcvd_opts *, struct tcphdr *, struct socket **, struct mbuf *,
	    int, int) = tcp_syncache_add;
	tcp_syncache_add = tcpin_handback_add;
	static const char data[] = "carried by the SYN";
	const struct {
		const char *what;
		uint8_t flags;
		int dlen;
		int state;
		bool delayed;        // the ACK waits for the delayed-ACK timer
		int rcv;             // bytes for the socket
	} cases[] = {
		{ "a bare SYN", TH_SYN, 0, TCPS_ESTABLISHED, false, 0 },
		{ "a SYN with data", TH_SYN, (int)sizeof(data) - 1, TCPS_ESTABLISHED, true, (int)sizeof(data) - 1 },
		{ "a SYN with data and FIN", TH_SYN | TH_FIN, (int)sizeof(data) - 1, TCPS_CLOSE_WAIT, true,
		    (int)sizeof(data) - 1 },
	};
	uint16_t port = 46000;
	for (const auto &c : cases) {
		const uint64_t connects = tcpstat.c[TCPS_CONNECTS];
		tcpin_nlog = 0;
		input(segment(c.flags, 1000, 0, 4000, nullptr, 0, port, data, c.dlen));
		struct tcpcb *tp = connection(port);
		KT_ASSERT_NE(tp, nullptr);
		struct socket *so = tp->t_inpcb->inp_socket;
		if (tp->t_state != c.state)
			printf("handed back, %s: state %d\n", c.what, tp->t_state);
		KT_EXPECT_EQ(tp->t_state, c.state);
		KT_EXPECT_NE(tp->t_flags & TF_NEEDSYN, 0u);
		KT_EXPECT_EQ(tp->snd_wnd, 4000u);
		KT_EXPECT_EQ(tp->rcv_nxt, 1001u + (uint32_t)c.dlen + ((c.flags & TH_FIN) ? 1u : 0u));
		KT_EXPECT_EQ(tcpstat.c[TCPS_CONNECTS] - connects, 1u);
		KT_EXPECT_NE(so->so_state & SS_ISCONNECTED, 0);
		KT_EXPECT_EQ((int)so->so_rcv.sb_cc, c.rcv);
		KT_EXPECT_EQ(tcp_timer_pending(tp, TT_DELACK), c.delayed);
		// the SYN+ACK of the cache, then ours when sent at once
		KT_EXPECT_EQ(tcpin_nlog, c.delayed ? 1 : 2);
		port++;
	}
	tcp_syncache_add = saved;
	// The listener was left unlocked: the real cache takes the next SYN.
	input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, port));
	KT_EXPECT_NE(half_open(sototcpcb(ls), port), nullptr);
	soclose(ls);
}
