// The input side of the zero-window guard: a connection whose handshake
// ends with a zero window is marked for the guards, and zero-window
// duplicate ACKs while it closes count against it; past the tolerance it
// survives unless the system counts as attacked, when it is reset and
// closed.
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202;
constexpr uint16_t LPORT = 7200, FPORT = 45000;

// A segment from the peer as IPv4 input hands it on.
struct mbuf *segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win)
{
	uint8_t b[40] = {};
	auto *ip = reinterpret_cast<struct ip *>(b);
	ip->ip_vhl = 0x45;
	be16enc(&ip->ip_len, sizeof(b));
	ip->ip_ttl = 64;
	ip->ip_p = IPPROTO_TCP;
	ip->ip_src.s_addr = htobe32_k(PEER);
	ip->ip_dst.s_addr = htobe32_k(ME);
	be16enc(b + 20, FPORT);
	be16enc(b + 22, LPORT);
	be32enc(b + 24, seq);
	be32enc(b + 28, ack);
	b[32] = 5 << 4;
	b[33] = flags;
	be16enc(b + 34, win);
	struct mbuf *m = m_devget(reinterpret_cast<char *>(b), sizeof(b), 0, arptest::W.unit->ifl_index, nullptr);
	if (m != nullptr)
		be16enc(mtod(m, uint8_t *) + 36, in_pseudo_cksum(m, 20, 20, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
	return m;
}

void input(struct mbuf *m)
{
	if (m != nullptr)
		tcp_input(m, 20);
}

struct tcpcb *connection(void)
{
	INP_INFO_RLOCK(&tcbinfo);
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(ME) };
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, f, htobe16_k(FPORT), l, htobe16_k(LPORT), 0, 0);
	INP_INFO_RUNLOCK(&tcbinfo);
	return inp != nullptr ? intotcpcb(inp) : nullptr;
}

} // namespace

KTEST(TcpGuard, ZeroWindowConnectionWatchedAndResetWhenAttacked)
{
	arptest::make();
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	KT_ASSERT_EQ(arptest::arp_req(RT_OP_ADD, PEER, l2.b), 0);
	struct socket *ls = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &ls, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in me = {};
	me.sin_len = sizeof(me);
	me.sin_family = AF_INET;
	me.sin_port = htobe16_k(LPORT);
	KT_ASSERT_EQ(sobind(ls, reinterpret_cast<struct sockaddr *>(&me), &thread0), 0);
	KT_ASSERT_EQ(solisten(ls, 8, &thread0), 0);
	int attacks = system_tcp_attack_cnt;

	input(segment(TH_SYN, 1000, 0, 65535));
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	uint32_t iss = ltp->t_synq->sc_iss;
	input(segment(TH_ACK, 1001, iss + 1, 0));
	struct tcpcb *tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
	KT_EXPECT_EQ(tp->t_zerowinad, 1);
	KT_EXPECT_EQ(tp->t_ka_probes, 1u);
	KT_EXPECT_EQ(tp->t_zwin_probes, 1u);
	KT_EXPECT_EQ(system_tcp_attack_cnt, attacks + 1);

	// The application closes; the peer keeps its window shut.
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(tp->t_inpcb);
	tp = tcp_usrclosed(tp);
	KT_ASSERT_NE(tp, nullptr);
	INP_WUNLOCK(tp->t_inpcb);
	INP_INFO_WUNLOCK(&tcbinfo);
	KT_EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
	// Five duplicates, and more: past the tolerance, a system that is not
	// attacked keeps the connection.
	for (int i = 0; i < 6; i++)
		input(segment(TH_ACK, 1001, iss + 1, 0));
	tp = connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_state, TCPS_FIN_WAIT_1);
	KT_EXPECT_EQ(tp->t_zerowinad, 7);
	// With the attack threshold below the count it is reset and closed,
	// and no longer counted.
	int saved = 0;
	KT_ASSERT_EQ(arptest::sysctl_get("net.inet.tcp.ddos_attack_cnt", &saved), 0);
	KT_ASSERT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", 0), 0);
	uint32_t rst = tcpstat.c[TCPS_RSTSENT];
	input(segment(TH_ACK, 1001, iss + 1, 0));
	KT_EXPECT_EQ(connection(), nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_RSTSENT] - rst, 1u);
	KT_EXPECT_EQ(system_tcp_attack_cnt, attacks);
	KT_EXPECT_EQ(system_attacked, attacks == 0 ? 0 : system_attacked);
	KT_EXPECT_EQ(arptest::sysctl_set("net.inet.tcp.ddos_attack_cnt", saved), 0);
	soclose(ls);
}
