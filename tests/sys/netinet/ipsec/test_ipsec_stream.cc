// TCP and raw sockets bound to named SAs: a bound listener takes a
// segment only through its SA and answers through it, never in clear, and
// the connections it accepts keep its binding, their segments sized for
// the SA's overhead; bound raw IPv4 and IPv6 sockets likewise for their
// packets and their sends. A bound socket's packet whose socket tag cannot
// be had is not sent (TCP, UDP and raw, both families).
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sockbuf.h"
#include "tests/sys/netinet/ipsec/kt_sabind.h"
#include "tests/sys/netinet/kt_ipsec.h"
#include "tests/sys/netinet/tcp/tcp_segments.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

// TCP frames our end sent from frame `from` on.
int tcp_frames_since(int from)
{
	int n = 0;
	for (int i = from; i < arptest::W.nframes; i++) {
		const auto &f = arptest::W.frames[i];
		if (f.len >= 14 + 20 && f.b[12] == 0x08 && f.b[13] == 0x00 && f.b[14 + 9] == IPPROTO_TCP)
			n++;
	}
	return n;
}

struct mbuf *syn_through(struct ipsec_sadb_entry *sa)
{
	struct mbuf *m = tcpseg::segment(TH_SYN, 1000, 0, 65535);
	if (sa != nullptr)
		ipsec_set_sa_in_mbuf(m, sa);
	return m;
}

} // namespace

KTEST(SaBindingsTcp, ABoundListenerHearsOnlyThroughItsSaAndNeverAnswersInClear)
{
	// No IPsec module: what must leave through the SA is refused, so a
	// frame on the wire is one that left in clear.
	kt_module_vector none(nullptr);
	struct socket *ls = tcpseg::listener();
	KT_ASSERT_NE(ls, nullptr);
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-tcp", IPSEC_SADB_DIR_IN, 500), 0);
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-tcp", IPSEC_SADB_DIR_OUT, 501), 0);
	KT_ASSERT_EQ(kt_sabind::bind_sa(ls, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-tcp"), 0);
	struct tcpcb *ltp = sototcpcb(ls);
	int before = arptest::W.nframes;
	// A SYN the check lets in meets a refused SYN-ACK: the entry is dropped.
	const uint64_t dropped = tcpstat.c[TCPS_SC_DROPPED];

	// In clear from the bound peer: dropped, without an answer.
	tcpseg::input(syn_through(nullptr));
	KT_EXPECT_EQ(ltp->t_synq, nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_DROPPED], dropped);
	KT_EXPECT_EQ(tcp_frames_since(before), 0);
	// Through another name's SA: the same.
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-tcp-other", IPSEC_SADB_DIR_IN, 502), 0);
	tcpseg::input(syn_through(kt_sabind::sa_find("kt-tcp-other", IPSEC_SADB_DIR_IN, 502)));
	KT_EXPECT_EQ(ltp->t_synq, nullptr);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_DROPPED], dropped);
	KT_EXPECT_EQ(tcp_frames_since(before), 0);
	// Through the bound SA: taken, and the SYN-ACK goes to the SA (here
	// refused), not onto the wire bare.
	tcpseg::input(syn_through(kt_sabind::sa_find("kt-tcp", IPSEC_SADB_DIR_IN, 500)));
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_DROPPED], dropped + 1);
	KT_EXPECT_EQ(tcp_frames_since(before), 0);

	// With bit 5 and the binding moved to another peer, clear traffic of
	// no binding passes both ways.
	KT_ASSERT_EQ(kt_sabind::bind_sa(ls, IPSEC_SAINFO_OP_DELETE, IPSEC_SAINFO_F_ADDR, "kt-tcp"), 0);
	const uint8_t other[4] = { 192, 0, 2, 3 };
	KT_ASSERT_EQ(kt_sabind::bind_sa(ls, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, "kt-tcp", other), 0);
	before = arptest::W.nframes;
	tcpseg::input(syn_through(nullptr));
	KT_EXPECT_NE(sototcpcb(ls)->t_synq, nullptr);
	KT_EXPECT_EQ(tcp_frames_since(before), 1);
	soclose(ls);
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-tcp", IPSEC_SADB_DIR_IN, 500), 0);
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-tcp", IPSEC_SADB_DIR_OUT, 501), 0);
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-tcp-other", IPSEC_SADB_DIR_IN, 502), 0);
}

namespace {

constexpr uint8_t RAW_PROTO = 253;
const uint8_t ME6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
const uint8_t PEER6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };

// An 8-byte payload of RAW_PROTO from PEER6 to ME6.
struct mbuf *raw6_packet(struct ipsec_sadb_entry *sa)
{
	struct mbuf *m = kt_sabind::packet6(PEER6, ME6, RAW_PROTO);
	if (sa != nullptr)
		ipsec_set_sa_in_mbuf(m, sa);
	return m;
}

int raw6_input(struct mbuf *m)
{
	int off = 40;
	return rip6_input(&m, &off, RAW_PROTO);
}

} // namespace

KTEST(SaBindingsRaw6, ABoundRawSocketTakesOnlyItsSasPacketsAndSendsThroughIt)
{
	kt_module_vector none(nullptr);
	KT_ASSERT_TRUE(nd6test::make());
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6, &so, SOCK_RAW, RAW_PROTO, thread0.td_ucred, &thread0), 0);
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-raw6", IPSEC_SADB_DIR_IN, 600), 0);
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-raw6", IPSEC_SADB_DIR_OUT, 601), 0);
	KT_ASSERT_EQ(kt_sabind::bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-raw6", PEER6, 16), 0);

	// In clear: refused (the input is told so) and nothing queued.
	KT_EXPECT_EQ(raw6_input(raw6_packet(nullptr)), IP6_GONE);
	KT_EXPECT_EQ(so->so_rcv.sb_cc, 0u);
	// Through the bound SA: delivered.
	KT_EXPECT_EQ(raw6_input(raw6_packet(kt_sabind::sa_find("kt-raw6", IPSEC_SADB_DIR_IN, 600))), IP6_DONE);
	KT_EXPECT_NE(so->so_rcv.sb_cc, 0u);

	// A send to the bound peer goes to its SA: with no module, refused.
	struct sockaddr_in6 to = {};
	to.sin6_len = sizeof(to);
	to.sin6_family = AF_INET6;
	memcpy(&to.sin6_addr, PEER6, 16);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 8;
	memset(mtod(m, uint8_t *), 0, 8);
	KT_EXPECT_EQ(sosend(so, reinterpret_cast<struct sockaddr *>(&to), nullptr, m, nullptr, 0, &thread0), EINVAL);
	soclose(so);
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-raw6", IPSEC_SADB_DIR_IN, 600), 0);
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-raw6", IPSEC_SADB_DIR_OUT, 601), 0);
}

namespace {

const struct ipsec_module_ops esp_module = { nullptr, ah4_calccksum, nullptr, esp_auth };

// A transport-mode ESP pair of name and SPI: 3DES-CBC, HMAC-SHA1.
int esp_pair(const char *name, uint32_t spi, struct ipsec_sadb_entry **in, struct ipsec_sadb_entry **out)
{
	struct {
		struct ipsec_sadb_key h;
		uint8_t b[24];
	} enc = {}, auth = {};
	enc.h = { 3, 192 };
	kt_unhex("0123456789abcdeffedcba987654321089abcdef01234567", enc.b);
	auth.h = { 3, 160 };
	memset(auth.b, 0x0b, 20);
	return kt_sa_pair_add(name, spi, 50, IPSEC_SADB_MODE_TRANSPORT, 0, &enc.h, &auth.h, in, out);
}

// IPv4 frames our end sent from frame `from` on of protocol proto; *big
// the longest IP packet among them, *frags how many were fragments.
int ip_frames_since(int from, uint8_t proto, int *big = nullptr, int *frags = nullptr)
{
	int n = 0;
	for (int i = from; i < arptest::W.nframes; i++) {
		const auto &f = arptest::W.frames[i];
		if (f.len < 14 + 20 || f.b[12] != 0x08 || f.b[13] != 0x00 || f.b[14 + 9] != proto)
			continue;
		n++;
		if (big != nullptr && f.len - 14 > *big)
			*big = f.len - 14;
		if (frags != nullptr && (be16dec(f.b + 14 + 6) & 0x3fff) != 0)
			(*frags)++;
	}
	return n;
}

} // namespace

KTEST(SaBindingsTcp, AnAcceptedConnectionKeepsItsListenersSaAndSizesSegmentsForIt)
{
	kt_module_vector esp(&esp_module);
	struct socket *ls = tcpseg::listener();
	KT_ASSERT_NE(ls, nullptr);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(esp_pair("kt-tcp-esp", 700, &in, &out), 0);
	KT_ASSERT_EQ(kt_sabind::bind_sa(ls, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-tcp-esp"), 0);

	// The handshake through the SA, the peer offering an MSS of 1460.
	const uint8_t mss[4] = { TCPOPT_MAXSEG, TCPOLEN_MAXSEG, 0x05, 0xb4 };
	int before = arptest::W.nframes;
	struct mbuf *syn = tcpseg::segment(TH_SYN, 1000, 0, 65535, mss, 4);
	ipsec_set_sa_in_mbuf(syn, in);
	tcpseg::input(syn);
	struct tcpcb *ltp = sototcpcb(ls);
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);
	struct mbuf *ack = tcpseg::segment(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, 65535);
	ipsec_set_sa_in_mbuf(ack, in);
	tcpseg::input(ack);
	struct tcpcb *tp = tcpseg::connection();
	KT_ASSERT_NE(tp, nullptr);
	KT_EXPECT_EQ(tp->t_state, TCPS_ESTABLISHED);
	struct socket *so = tp->t_inpcb->inp_socket;
	KT_EXPECT_TRUE(ipsec_so_has_sainfo(so));

	// A clear segment to the connection is dropped unanswered (out of the
	// window, an unbound connection would answer it with an ACK).
	before = arptest::W.nframes;
	tcpseg::input(tcpseg::segment(TH_ACK, 1001 + 200000, tp->snd_nxt, 65535));
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 0);

	// Data leaves through the SA only, each packet within the link's MTU
	// with the SA's overhead counted: no fragments.
	before = arptest::W.nframes;
	static uint8_t data[4000];
	memset(data, 0x5a, sizeof(data));
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_EQ(m_append(m, (int)sizeof(data), data), 1);
	KT_EXPECT_EQ(sosend(so, nullptr, nullptr, m, nullptr, 0, &thread0), 0);
	int big = 0, frags = 0;
	KT_EXPECT_GE(ip_frames_since(before, IPPROTO_ESP, &big, &frags), 3);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);
	KT_EXPECT_EQ(frags, 0);
	KT_EXPECT_LE(big, 1500);
	KT_EXPECT_GT(big, 1400);
	KT_EXPECT_GT((int)ipsec_hdrsiz_tcp(tp), 0);

	// Closing the listener takes its unaccepted connection with it.
	soclose(ls);
	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++)
		KT_EXPECT_EQ(kt_sabind::sa_delete("kt-tcp-esp", dir, 700), 0);
}

namespace {

// An IPv4 packet of RAW_PROTO from the peer to us, 8 bytes of payload.
struct mbuf *raw4_packet(struct ipsec_sadb_entry *sa)
{
	uint8_t b[28] = {};
	struct ip *ip = reinterpret_cast<struct ip *>(b);
	ip->ip_vhl = 0x45;
	ip->ip_ttl = 64;
	ip->ip_p = RAW_PROTO;
	be16enc(&ip->ip_len, sizeof(b));
	be32enc(&ip->ip_src, tcpseg::PEER);
	be32enc(&ip->ip_dst, tcpseg::ME);
	struct mbuf *m = kt_chain(b, sizeof(b));
	if (sa != nullptr)
		ipsec_set_sa_in_mbuf(m, sa);
	return m;
}

} // namespace

KTEST(SaBindingsRaw4, ABoundRawSocketTakesOnlyItsSasPacketsAndSendsThroughIt)
{
	kt_module_vector esp(&esp_module);
	struct socket *ls = tcpseg::listener();   // the fixture, the peer resolved
	KT_ASSERT_NE(ls, nullptr);
	soclose(ls);
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_RAW, RAW_PROTO, thread0.td_ucred, &thread0), 0);
	// (the fixture's unit gives no primary address: the source is bound)
	struct sockaddr_in me = {};
	me.sin_len = sizeof(me);
	me.sin_family = AF_INET;
	me.sin_addr.s_addr = htobe32_k(tcpseg::ME);
	KT_ASSERT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&me), &thread0), 0);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(esp_pair("kt-raw4", 800, &in, &out), 0);
	KT_ASSERT_EQ(kt_sabind::bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-raw4"), 0);

	// In clear: refused, nothing queued.
	rip_input(raw4_packet(nullptr), 20);
	KT_EXPECT_EQ(so->so_rcv.sb_cc, 0u);
	// Through the bound SA: delivered.
	rip_input(raw4_packet(in), 20);
	KT_EXPECT_NE(so->so_rcv.sb_cc, 0u);

	// A send to the bound peer leaves through its SA, never in clear.
	int before = arptest::W.nframes;
	struct sockaddr_in to = {};
	to.sin_len = sizeof(to);
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htobe32_k(tcpseg::PEER);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 8;
	memset(mtod(m, uint8_t *), 0, 8);
	KT_EXPECT_EQ(sosend(so, reinterpret_cast<struct sockaddr *>(&to), nullptr, m, nullptr, 0, &thread0), 0);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	KT_EXPECT_EQ(ip_frames_since(before, RAW_PROTO), 0);
	soclose(so);
	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++)
		KT_EXPECT_EQ(kt_sabind::sa_delete("kt-raw4", dir, 800), 0);
}

namespace {

// The next socket tag cannot be had while one of these lives.
struct no_next_tag {
	no_next_tag() { ipsec_tag_alloc_fail_after = 0; }
	~no_next_tag() { ipsec_tag_alloc_fail_after = IPSEC_TAG_ALLOC_NEVER_FAILS; }
};

struct mbuf *payload8()
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 8;
	memset(mtod(m, uint8_t *), 0, 8);
	return m;
}

// Frames our end sent from frame `from` on, in clear or through ESP.
int any_frames_since(int from) { return arptest::W.nframes - from; }

} // namespace

// A bound connection's packet whose socket tag cannot be allocated is not
// sent at all (it would leave in clear, outside its SA): the SYN-ACK's
// entry is dropped, an ACK or a keepalive probe reports ENOMEM, and data
// keep their sequence space and leave through the SA on the next send.
KTEST(SaBindingsTcp, ASegmentWithoutItsSocketTagIsNotSent)
{
	kt_module_vector esp(&esp_module);
	struct socket *ls = tcpseg::listener();
	KT_ASSERT_NE(ls, nullptr);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(esp_pair("kt-tcp-notag", 900, &in, &out), 0);
	KT_ASSERT_EQ(kt_sabind::bind_sa(ls, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-tcp-notag"), 0);
	struct tcpcb *ltp = sototcpcb(ls);

	const uint64_t dropped = tcpstat.c[TCPS_SC_DROPPED];
	int before = arptest::W.nframes;
	{
		no_next_tag fail;
		tcpseg::input(syn_through(in));
	}
	KT_EXPECT_EQ(any_frames_since(before), 0);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SC_DROPPED], dropped + 1);
	KT_EXPECT_EQ(ltp->t_synq, nullptr);

	// The handshake again, the tag had.
	before = arptest::W.nframes;
	tcpseg::input(syn_through(in));
	KT_ASSERT_NE(ltp->t_synq, nullptr);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	struct mbuf *ack = tcpseg::segment(TH_ACK, 1001, ltp->t_synq->sc_iss + 1, 65535);
	ipsec_set_sa_in_mbuf(ack, in);
	tcpseg::input(ack);
	struct tcpcb *tp = tcpseg::connection();
	KT_ASSERT_NE(tp, nullptr);
	struct socket *so = tp->t_inpcb->inp_socket;
	KT_ASSERT_TRUE(ipsec_so_has_sainfo(so));

	// An ACK.
	before = arptest::W.nframes;
	const uint64_t total = tcpstat.c[TCPS_SNDTOTAL];
	INP_WLOCK(tp->t_inpcb);
	tp->t_flags |= TF_ACKNOW;
	{
		no_next_tag fail;
		KT_EXPECT_EQ(tcp_output(tp), ENOMEM);
	}
	INP_WUNLOCK(tp->t_inpcb);
	KT_EXPECT_EQ(any_frames_since(before), 0);
	KT_EXPECT_EQ(tcpstat.c[TCPS_SNDTOTAL], total);

	// A keepalive probe.
	struct mbuf *t = tcpip_maketemplate(tp->t_inpcb);
	KT_ASSERT_NE(t, nullptr);
	uint8_t hdr[40];
	memcpy(hdr, mtod(t, uint8_t *), sizeof(hdr));
	auto *th = reinterpret_cast<struct tcphdr *>(mtod(t, uint8_t *) + 40);
	INP_WLOCK(tp->t_inpcb);
	{
		no_next_tag fail;
		KT_EXPECT_EQ(tcp_respond(tp, hdr, th, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0), ENOMEM);
	}
	KT_EXPECT_EQ(any_frames_since(before), 0);
	KT_EXPECT_EQ(tcp_respond(tp, hdr, th, nullptr, tp->rcv_nxt, tp->snd_una - 1, 0), 0);
	INP_WUNLOCK(tp->t_inpcb);
	m_freem(t);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);

	// Data: the sequence space is taken back, the bytes stay queued.
	before = arptest::W.nframes;
	const tcp_seq una = tp->snd_una;
	{
		no_next_tag fail;
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		static uint8_t data[100];
		KT_ASSERT_EQ(m_append(m, (int)sizeof(data), data), 1);
		(void)sosend(so, nullptr, nullptr, m, nullptr, 0, &thread0);
	}
	KT_EXPECT_EQ(any_frames_since(before), 0);
	KT_EXPECT_EQ(tp->snd_nxt, una);
	KT_EXPECT_EQ(so->so_snd.sb_cc, 100u);
	INP_WLOCK(tp->t_inpcb);
	KT_EXPECT_EQ(tcp_output(tp), 0);
	INP_WUNLOCK(tp->t_inpcb);
	KT_EXPECT_EQ(tp->snd_nxt, una + 100);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);

	// The TIME_WAIT record's answers: its own copy of the bindings, so
	// through the SA as well, and ENOMEM without the tag.
	struct inpcb *inp = tp->t_inpcb;
	INP_INFO_WLOCK(&tcbinfo);
	INP_WLOCK(inp);
	tcp_twstart(tp);
	KT_ASSERT_TRUE((inp->inp_vflag & INP_TIMEWAIT) != 0);
	auto *tw = static_cast<struct tcptw *>(inp->inp_ppcb);
	KT_ASSERT_NE(tw, nullptr);
	before = arptest::W.nframes;
	INP_WLOCK(inp);
	{
		no_next_tag fail;
		KT_EXPECT_EQ(tcp_twrespond(tw, TH_ACK), ENOMEM);
	}
	KT_EXPECT_EQ(any_frames_since(before), 0);
	KT_EXPECT_EQ(tcp_twrespond(tw, TH_ACK), 0);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_ESP), 1);
	KT_EXPECT_EQ(ip_frames_since(before, IPPROTO_TCP), 0);
	tcp_twclose(tw, 0);
	INP_INFO_WUNLOCK(&tcbinfo);

	soclose(ls);
	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++)
		KT_EXPECT_EQ(kt_sabind::sa_delete("kt-tcp-notag", dir, 900), 0);
}

// The same for datagrams: a bound UDP or raw socket's send whose socket
// tag cannot be allocated fails with ENOMEM and nothing leaves; with the
// tag the IPv4 send leaves through the SA, and the IPv6 one goes to its
// SA (refused there, no IPsec module being loaded).
KTEST(SaBindingsDatagram, ASendWithoutItsSocketTagFailsWithNoMemory)
{
	kt_module_vector esp(&esp_module);
	struct socket *ls = tcpseg::listener();
	KT_ASSERT_NE(ls, nullptr);
	soclose(ls);
	struct ipsec_sadb_entry *in = nullptr, *out = nullptr;
	KT_ASSERT_EQ(esp_pair("kt-dg-notag", 910, &in, &out), 0);
	struct sockaddr_in me = {}, to = {};
	me.sin_len = to.sin_len = sizeof(me);
	me.sin_family = to.sin_family = AF_INET;
	me.sin_addr.s_addr = htobe32_k(tcpseg::ME);
	to.sin_addr.s_addr = htobe32_k(tcpseg::PEER);
	to.sin_port = htobe16_k(9);
	struct {
		const char *what;
		int type, proto;
		uint8_t clear_proto;
	} v4[] = {
		{ "udp", SOCK_DGRAM, 0, IPPROTO_UDP },
		{ "raw", SOCK_RAW, RAW_PROTO, RAW_PROTO },
	};
	for (const auto &c : v4) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &so, c.type, c.proto, thread0.td_ucred, &thread0), 0);
		// (the fixture's address is not in the address table, so UDP
		// neither binds to it nor chooses it: bound to a port, the block is
		// given it)
		if (c.type == SOCK_RAW) {
			KT_ASSERT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&me), &thread0), 0);
		} else {
			struct sockaddr_in port = me;
			port.sin_addr.s_addr = 0;
			port.sin_port = htobe16_k(7300);
			KT_ASSERT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&port), &thread0), 0);
			sotoinpcb(so)->inp_laddr = me.sin_addr;
		}
		KT_ASSERT_EQ(kt_sabind::bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-dg-notag"), 0);
		int before = arptest::W.nframes;
		int e;
		{
			no_next_tag fail;
			e = sosend(so, reinterpret_cast<struct sockaddr *>(&to), nullptr, payload8(), nullptr, 0, &thread0);
		}
		if (e != ENOMEM || any_frames_since(before) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: error %d, %d frames", c.what, e, any_frames_since(before));
		before = arptest::W.nframes;
		e = sosend(so, reinterpret_cast<struct sockaddr *>(&to), nullptr, payload8(), nullptr, 0, &thread0);
		if (e != 0 || ip_frames_since(before, IPPROTO_ESP) != 1 || ip_frames_since(before, c.clear_proto) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: tagged send gave %d", c.what, e);
		soclose(so);
	}
	for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++)
		KT_EXPECT_EQ(kt_sabind::sa_delete("kt-dg-notag", dir, 910), 0);

	KT_ASSERT_TRUE(nd6test::make());
	KT_ASSERT_EQ(kt_sabind::sa_add("kt-dg6-notag", IPSEC_SADB_DIR_OUT, 920), 0);
	struct sockaddr_in6 to6 = {};
	to6.sin6_len = sizeof(to6);
	to6.sin6_family = AF_INET6;
	to6.sin6_port = htobe16_k(9);
	memcpy(&to6.sin6_addr, PEER6, 16);
	struct {
		const char *what;
		int type, proto;
	} v6[] = {
		{ "udp6", SOCK_DGRAM, 0 },
		{ "raw6", SOCK_RAW, RAW_PROTO },
	};
	for (const auto &c : v6) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET6, &so, c.type, c.proto, thread0.td_ucred, &thread0), 0);
		KT_ASSERT_EQ(kt_sabind::bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kt-dg6-notag", PEER6, 16), 0);
		int e;
		{
			no_next_tag fail;
			e = sosend(so, reinterpret_cast<struct sockaddr *>(&to6), nullptr, payload8(), nullptr, 0, &thread0);
		}
		if (e != ENOMEM)
			ktest_fail(__FILE__, __LINE__, "%s: untagged send gave %d", c.what, e);
		{
			// without an IPsec module the SA refuses what is given it
			kt_module_vector none(nullptr);
			e = sosend(so, reinterpret_cast<struct sockaddr *>(&to6), nullptr, payload8(), nullptr, 0, &thread0);
		}
		if (e != EINVAL)
			ktest_fail(__FILE__, __LINE__, "%s: tagged send gave %d", c.what, e);
		soclose(so);
	}
	KT_EXPECT_EQ(kt_sabind::sa_delete("kt-dg6-notag", IPSEC_SADB_DIR_OUT, 920), 0);
}
