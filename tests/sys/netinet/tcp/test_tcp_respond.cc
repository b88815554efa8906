// The bare segments a connection sends outside its output routine: the
// keepalive probe and the TIME_WAIT record's answers carry the socket's
// IPv4 options as every other segment of the connection does (a source
// route to its first hop), and are signed with a key held for the
// connection's ends; the SYN cache takes up no SACK a listener without
// options did not offer.
#include "sys/netinet/ip_var.h"
#include "sys/sys/kernel.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"
#include "tests/sys/netkey/kt_pfkey.h"

using namespace tcpseg;

namespace {

struct optcase {
	const char *what;
	const uint8_t *opts;
	int optlen;
	uint16_t first;   // the first hop's slot (IP_RETOPTS), 0 for IP_OPTIONS
	uint32_t dst, slot;
};

// Frame i is an ACK-only segment of the connection with the case's IPv4
// header, sequence seq, summed over the final destination.
void expect_optioned_ack(int i, const optcase &c, uint32_t seq, const char *when)
{
	if (i >= arptest::W.nframes) {
		ktest_fail(__FILE__, __LINE__, "%s, %s: no frame %d", c.what, when, i);
		return;
	}
	const uint8_t *ip = arptest::W.frames[i].b + 14;
	const int hl = (ip[0] & 0xf) * 4, iplen = be16dec(ip + 2);
	if (hl != 20 + c.optlen || iplen < hl + 20)
		ktest_fail(__FILE__, __LINE__, "%s, %s: header %d, length %d", c.what, when, hl, iplen);
	if (c.optlen > 0 && memcmp(ip + 20, c.opts, 4) != 0)
		ktest_fail(__FILE__, __LINE__, "%s, %s: options not behind the header", c.what, when);
	if (be32dec(ip + 16) != c.dst)
		ktest_fail(__FILE__, __LINE__, "%s, %s: sent to %08x", c.what, when, be32dec(ip + 16));
	if (c.slot != 0 && be32dec(ip + 24) != c.slot)
		ktest_fail(__FILE__, __LINE__, "%s, %s: slot holds %08x", c.what, when, be32dec(ip + 24));
	const uint8_t *th = ip + hl;
	if (th[13] != TH_ACK || be32dec(th + 4) != seq)
		ktest_fail(__FILE__, __LINE__, "%s, %s: flags %#x seq %u", c.what, when, th[13], be32dec(th + 4));
	struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(ip)), iplen, 0, 0, nullptr);
	KT_ASSERT_NE(m, nullptr);
	struct in_addr src = { htobe32_k(ME) }, dst = { htobe32_k(PEER) };
	if (in_pseudo_cksum(m, hl, iplen - hl, src, dst, IPPROTO_TCP) != 0)
		ktest_fail(__FILE__, __LINE__, "%s, %s: bad TCP checksum", c.what, when);
	m_freem(m);
}

// Waits (virtual time) until the device holds n frames.
bool frames_reach(int n)
{
	for (int i = 0; i < 40 && arptest::W.nframes < n; i++)
		pause("kt_tcpr", hz / 20);
	return arptest::W.nframes >= n;
}

// The PCB of the peer's connection when a TIME_WAIT record holds it.
struct inpcb *time_wait_pcb(void)
{
	INP_INFO_RLOCK(&tcbinfo);
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(ME) };
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, f, htobe16_k(FPORT), l, htobe16_k(LPORT), 0, 0);
	INP_INFO_RUNLOCK(&tcbinfo);
	return inp != nullptr && (inp->inp_vflag & INP_TIMEWAIT) ? inp : nullptr;
}

} // namespace

KTEST(TcpRespond, ProbesAndTimeWaitAnswersCarryTheSocketsIpOptions)
{
	constexpr uint32_t HOP = 0xc0000203;
	const uint8_t rr[8] = { IPOPT_NOP, IPOPT_RR, 7, 4, 0, 0, 0, 0 };
	const uint8_t lsrr[8] = { IPOPT_NOP, IPOPT_LSRR, 7, 4, 192, 0, 2, 3 };
	const optcase cases[] = {
		{ "none", nullptr, 0, 0, PEER, 0 },
		{ "record route", rr, 8, 0, PEER, 0 },
		{ "loose source route", lsrr, 8, 4, HOP, PEER },
	};
	bool fresh = true;
	for (const auto &c : cases) {
		struct socket *ls = nullptr;
		struct tcpcb *tp = accepted(&ls, fresh);
		KT_ASSERT_NE(tp, nullptr);
		if (fresh) {
			const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x03 };
			arptest::sdl l2(mac);
			KT_ASSERT_EQ(arptest::arp_req(RT_OP_ADD, HOP, l2.b), 0);
		}
		fresh = false;
		struct socket *so = tp->t_inpcb->inp_socket;
		KT_ASSERT_EQ(set_ip_options(so, c.opts, c.optlen, c.first), 0);

		// the keepalive probe: one below the first unacknowledged byte
		const uint32_t probes = tcpstat.c[TCPS_KEEPPROBE];
		arptest::W.nframes = 0;
		INP_WLOCK(tp->t_inpcb);
		tcp_timer_arm(tp, TT_KEEP, 1);
		INP_WUNLOCK(tp->t_inpcb);
		KT_ASSERT_TRUE(frames_reach(1));
		KT_EXPECT_EQ(tcpstat.c[TCPS_KEEPPROBE] - probes, 1u);
		expect_optioned_ack(0, c, tp->snd_una - 1, "keepalive");

		// our FIN, then the peer's FIN with its ACK: TIME_WAIT answers at
		// once, and again for the peer's FIN sent once more
		KT_ASSERT_EQ(soshutdown(so, SHUT_WR), 0);
		const uint32_t fin_end = tp->snd_max;
		arptest::W.nframes = 0;
		input(segment(TH_FIN | TH_ACK, 1001, fin_end, 65535));
		struct inpcb *inp = time_wait_pcb();
		KT_ASSERT_NE(inp, nullptr);
		KT_ASSERT_TRUE(frames_reach(1));
		expect_optioned_ack(0, c, fin_end, "entering TIME_WAIT");
		input(segment(TH_FIN | TH_ACK, 1001, fin_end, 65535));
		KT_ASSERT_TRUE(frames_reach(2));
		expect_optioned_ack(1, c, fin_end, "a FIN sent again");
		// the record ends here, as the drop request ends it, for the next case's handshake
		INP_INFO_WLOCK(&tcbinfo);
		INP_WLOCK(inp);
		tcp_twclose(static_cast<struct tcptw *>(inp->inp_ppcb), 0);
		INP_INFO_WUNLOCK(&tcbinfo);
		soclose(ls);
	}
}

// A listener that sends no options offers no SACK in its SYN+ACK, so the
// connection it makes has none, whatever the SYN permitted; with options
// the same SYN gets SACK both ways.
KTEST(TcpSyncache, NoSackWhereTheSynAckOfferedNone)
{
	const uint8_t sackperm[4] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERMITTED, TCPOLEN_SACK_PERMITTED };
	const struct {
		bool noopt;
		int hl;   // the SYN+ACK's TCP header
		bool sack;
	} cases[] = { { true, 20, false }, { false, 28, true } };
	bool fresh = true;
	for (const auto &c : cases) {
		struct socket *ls = fresh ? listener() : relisten();
		fresh = false;
		KT_ASSERT_NE(ls, nullptr);
		int on = c.noopt ? 1 : 0;
		KT_ASSERT_EQ(so_setsockopt(ls, IPPROTO_TCP, TCP_NOOPT, &on, sizeof(on)), 0);
		arptest::W.nframes = 0;
		input(segment(TH_SYN, 1000, 0, 65535, sackperm, 4));
		struct tcpcb *ltp = sototcpcb(ls);
		KT_ASSERT_NE(ltp->t_synq, nullptr);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
		KT_EXPECT_EQ(th[13], TH_SYN | TH_ACK);
		KT_EXPECT_EQ((th[12] >> 4) * 4, c.hl);
		input(segment(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, 65535));
		struct tcpcb *tp = connection();
		KT_ASSERT_NE(tp, nullptr);
		KT_EXPECT_EQ(tp->sack_enable != 0, c.sack);
		KT_EXPECT_EQ((tp->t_flags & TF_SACK_PERMIT) != 0, c.sack);
		KT_EXPECT_EQ((tp->t_flags & TF_NOOPT) != 0, c.noopt);
		soclose(ls);
	}
}

// A connection made before a key was held for its ends signs its bare
// segments once one is: the keepalive probe carries the MD5 option.
KTEST(TcpRespond, AProbeIsSignedWithTheKeyHeldForItsEnds)
{
	struct socket *ls = nullptr;
	struct tcpcb *tp = accepted(&ls);
	KT_ASSERT_NE(tp, nullptr);
	KT_ASSERT_EQ(tp->t_sa, nullptr);
	struct socket *ks = kt_pfkey_socket();
	KT_ASSERT_NE(ks, nullptr);
	const uint32_t peer = htobe32_k(PEER);
	KT_ASSERT_EQ(kt_tcpsig_sa(ks, AF_INET, &peer, LPORT, "probe-key"), 0);
	arptest::W.nframes = 0;
	INP_WLOCK(tp->t_inpcb);
	tcp_timer_arm(tp, TT_KEEP, 1);
	INP_WUNLOCK(tp->t_inpcb);
	KT_ASSERT_TRUE(frames_reach(1));
	const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
	KT_EXPECT_EQ(th[13], TH_ACK);
	KT_EXPECT_EQ((th[12] >> 4) * 4, 40);
	const uint8_t md5[4] = { TCPOPT_NOP, TCPOPT_NOP, 19, 18 };
	KT_EXPECT_EQ(memcmp(th + 20, md5, 4), 0);
	soclose(ks);
	soclose(ls);
}
