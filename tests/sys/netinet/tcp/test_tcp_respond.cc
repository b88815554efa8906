// The bare segments a connection sends outside its output routine: the
// keepalive probe and the TIME_WAIT record's answers carry the socket's
// IPv4 options as every other segment of the connection does (a source
// route to its first hop), and are signed with a key held for the
// connection's ends; the SYN cache takes up the SACK a SYN permits, signed
// or not, but none a listener without options did not offer.
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_sig.h"
#include "sys/sys/sysctl.h"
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

namespace {

// A segment from the peer with the options given and then the signature
// option of sa (none without), signed with it.
struct mbuf *signed_segment(uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t *opts, int optlen,
    struct tcp_sigsa *sa)
{
	uint8_t o[40] = {};
	memcpy(o, opts, (size_t)optlen);
	struct keychain_elem *elem = nullptr;
	int off = 0, n = sa != nullptr ? tcp_sigopt_write(sa, o + optlen, &off, &elem) : 0;
	if (n < 0)
		return nullptr;
	const int total = (optlen + n + 3) & ~3;
	struct mbuf *m = segment(flags, seq, ack, 65535, o, total);
	if (m == nullptr || sa == nullptr)
		return m;
	uint8_t *b = mtod(m, uint8_t *);
	auto *th = reinterpret_cast<struct tcphdr *>(b + 20);
	(void)tcp_compute_digest(m, b, th, (uint16_t)(20 + total), (uint16_t)(40 + total), b + 40 + optlen + off, sa, elem);
	be16enc(b + 36, 0);
	struct in_addr src = { htobe32_k(PEER) }, dst = { htobe32_k(ME) };
	be16enc(b + 36, in_pseudo_cksum(m, 20, 20 + total, src, dst, IPPROTO_TCP));
	return m;
}

// The digest in the signature option at off in the options of the SYN+ACK
// in frame 0 is the one sa gives.
bool synack_signed(struct tcp_sigsa *sa, int off)
{
	const uint8_t *ip = arptest::W.frames[0].b + 14;
	const int iplen = be16dec(ip + 2);
	struct mbuf *m = m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(ip)), iplen, 0, 0, nullptr);
	if (m == nullptr)
		return false;
	uint8_t *b = mtod(m, uint8_t *);
	auto *th = reinterpret_cast<struct tcphdr *>(b + 20);
	struct keychain_elem *elem = nullptr;
	uint8_t scratch[40];
	int doff = 0, dl = 16;
	if (sa->kind == SADB_KIND_KEYCHAIN) {
		(void)tcp_sigopt_write(sa, scratch, &doff, &elem);
		dl = (int)key_digestlen[sa->alg];
		off += 2;
	}
	uint8_t *mac = b + 40 + off + 2;
	(void)tcp_compute_digest(m, b, th, (uint16_t)(iplen - 20), (uint16_t)iplen, mac, sa, elem);
	const bool same = memcmp(mac, ip + 40 + off + 2, (size_t)dl) == 0;
	m_freem(m);
	return same;
}

int set_sack(int v)
{
	return kernel_sysctlbyname(&thread0, "net.inet.tcp.sack.enable", nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

} // namespace

// A SYN that permits SACK gets it, whether the connection is signed or not
// and whatever SACK was when the listener was made; only an
// authentication code too long to leave room for it in the SYN+ACK goes
// without. A bare MD5 option of 18 bytes fits with window scale and
// timestamps.
KTEST(TcpSyncache, SackAsTheSynPermitsItSignedOrNot)
{
	// MSS, SACK permitted with timestamps, window scale
	const uint8_t syn[20] = { TCPOPT_MAXSEG, 4, 0x05, 0xb4, TCPOPT_SACK_PERMITTED, 2, TCPOPT_TIMESTAMP, 10, 0, 0, 0,
		1, 0, 0, 0, 0, TCPOPT_NOP, TCPOPT_WINDOW, 3, 7 };
	const uint8_t ack[12] = { TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, 10, 0, 0, 0, 2 };
	const struct {
		const char *what;
		uint8_t kind, alg;   // kind 0 with alg 0: no key
		bool sack_at_listen;
		bool sack;
		int sig_at;   // the signature option in the SYN+ACK's options
	} cases[] = {
		{ "unsigned, SACK off when the listener was made", 0, 0, false, true, -1 },
		{ "MD5", 0, SADB_X_AALG_TCP_MD5, true, true, 22 },
		{ "key chain, HMAC-SHA-1-96", SADB_KIND_KEYCHAIN, SADB_AALG_SHA1HMAC, true, true, 22 },
		{ "key chain, a 16-byte MD5 code", SADB_KIND_KEYCHAIN, SADB_AALG_TCP_MD5, true, false, 20 },
	};
	struct socket *ks = kt_pfkey_socket();
	KT_ASSERT_NE(ks, nullptr);
	KT_ASSERT_EQ(kt_keychain_key(ks, "kt-chain", 5, 0, "0123456789abcdef"), 0);
	const uint32_t peer = htobe32_k(PEER), me = htobe32_k(ME);
	bool fresh = true;
	for (const auto &c : cases) {
		const bool keyed = c.alg != 0;
		if (keyed)
			KT_ASSERT_EQ(kt_tcpsig_sa(ks, AF_INET, &peer, LPORT, c.kind != 0 ? "kt-chain" : "md5-key", c.kind, c.alg), 0);
		KT_ASSERT_EQ(set_sack(c.sack_at_listen ? 1 : 0), 0);
		struct socket *ls = fresh ? listener() : relisten();
		fresh = false;
		KT_ASSERT_NE(ls, nullptr);
		KT_ASSERT_EQ(set_sack(1), 0);
		struct tcp_sigsa *sa = keyed ? tcp_getkey_subr(0, "default", &me, &peer, htobe16_k(LPORT), 0, 0) : nullptr;
		KT_ASSERT_EQ(sa != nullptr, keyed);
		arptest::W.nframes = 0;
		input(signed_segment(TH_SYN, 1000, 0, syn, 20, sa));
		struct tcpcb *ltp = sototcpcb(ls);
		KT_ASSERT_NE(ltp->t_synq, nullptr);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		const uint8_t *th = arptest::W.frames[0].b + 14 + 20;
		KT_EXPECT_EQ(th[13], TH_SYN | TH_ACK);
		// MSS, NOP and window scale, NOP, NOP and timestamps: 20 bytes
		const uint8_t *o = th + 20;
		const bool offered = o[20] == TCPOPT_SACK_PERMITTED && o[21] == TCPOLEN_SACK_PERMITTED;
		if (offered != c.sack)
			printf("%s: SACK permitted %s\n", c.what, offered ? "offered" : "not offered");
		KT_EXPECT_EQ(offered, c.sack);
		KT_EXPECT_EQ((th[12] >> 4) * 4, keyed ? 60 : 44);
		if (keyed) {
			const uint8_t want = c.kind != 0 ? TCPOPT_AUTH : TCPOPT_SIGNATURE;
			const uint8_t *sig = o + c.sig_at + (c.kind != 0 ? 1 : 0);
			KT_EXPECT_EQ(sig[0], want);
			KT_EXPECT_TRUE(synack_signed(sa, c.sig_at));
		}
		input(signed_segment(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, ack, 12, sa));
		struct tcpcb *tp = connection();
		KT_ASSERT_NE(tp, nullptr);
		KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
		KT_EXPECT_EQ(tp->sack_enable != 0, c.sack);
		KT_EXPECT_EQ((tp->t_flags & TF_SACK_PERMIT) != 0, c.sack);
		KT_EXPECT_EQ(tp->t_sa != nullptr, keyed);
		if (sa != nullptr)
			tcp_sigsa_free(sa);
		soclose(ls);
		if (keyed)
			KT_ASSERT_EQ(kt_tcpsig_sa(ks, AF_INET, &peer, LPORT, c.kind != 0 ? "kt-chain" : "md5-key", c.kind, c.alg,
					 "default", SADB_DELETE),
			    0);
	}
	soclose(ks);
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
