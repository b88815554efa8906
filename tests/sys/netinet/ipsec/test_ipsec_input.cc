// ESP and AH input of IPv4 packets: a packet ESP output protected comes back
// through protocol 50 to the next protocol's input with its SA attached;
// the same packet again is a replay and goes no further; a broken trailer
// or sum is dropped; a tunnel-mode SA takes apart the option-less outer
// header tunnel output makes and refuses a transport packet; AH likewise,
// and a header whose ICV length is not the SA's is refused. The IPsec
// module's vector is the test's (the system's own ah4_calccksum and
// esp_auth, as a module would install them).
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ipsec/ipsec_stat.h"
#include "sys/protosw.h"
#include "sys/sys/endian.h"
#include "sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/ipsec/kt_sabind.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

const struct ipsec_module_ops test_module = { nullptr, ah4_calccksum, nullptr, esp_auth };

struct key_rec {
	struct ipsec_sadb_key h;
	uint8_t b[24];
};

struct captured {
	int calls;
	uint8_t bytes[256];
	int len, off;
	struct ipsec_sadb_entry *sa;
} seen;

pr_input_t *udp_input_saved;

// The tests' packets come from 192.0.2.2; a datagram of the kernel's own
// that reaches UDP meanwhile goes on to it, uncounted.
void capture(struct mbuf *m, int off)
{
	uint8_t src[4] = {};
	if (m->m_pkthdr.len >= 20)
		m_copydata(m, 12, 4, reinterpret_cast<char *>(src));
	if (be32dec(src) != 0xc0000202) {
		udp_input_saved(m, off);
		return;
	}
	seen.calls++;
	seen.off = off;
	seen.len = m->m_pkthdr.len;
	m_copydata(m, 0, seen.len < 256 ? seen.len : 256, reinterpret_cast<char *>(seen.bytes));
	seen.sa = ipsec_get_sa_from_mbuf(m);
	m_freem(m);
}

// The SA pair of one SPI: 3DES-CBC and HMAC-SHA1, out and in.
struct sa_pair {
	key_rec enc, auth;
	struct ipsec_sadb_entry *out = nullptr, *in = nullptr;
	sa_pair(const char *name, uint32_t spi, uint16_t mode, uint32_t replay, uint16_t proto = 50, uint16_t auth_alg = 3)
	{
		enc.h = { 3, 192 };
		kt_unhex("0123456789abcdeffedcba987654321089abcdef01234567", enc.b);
		// 251 is no authentication: a one-byte key
		auth.h = { auth_alg, (uint16_t)(auth_alg == 251 ? 8 : 160) };
		memset(auth.b, 0x0b, 20);
		if (kt_sa_pair_add(name, spi, proto, mode, replay, proto == 50 ? &enc.h : nullptr, &auth.h, &in, &out) != 0)
			panic("sa_pair: add");
	}
	void drop(const char *name, uint32_t spi)
	{
		for (uint16_t dir = IPSEC_SADB_DIR_IN; dir <= IPSEC_SADB_DIR_OUT; dir++)
			kt_sabind::sa_delete(name, dir, spi);
	}
};

// An IPv4 packet carrying proto: payload bytes 0xa0, ... behind 20 bytes.
struct mbuf *packet(uint8_t proto, int payload, uint32_t dst = 0xc0000201)
{
	uint8_t b[256] = {};
	struct ip *ip = reinterpret_cast<struct ip *>(b);
	ip->ip_vhl = 0x45;
	ip->ip_ttl = 64;
	ip->ip_p = proto;
	be16enc(&ip->ip_len, (uint16_t)(20 + payload));
	be32enc(&ip->ip_src, 0xc0000202);
	be32enc(&ip->ip_dst, dst);
	for (int i = 0; i < payload; i++)
		b[20 + i] = (uint8_t)(0xa0 + i);
	return kt_chain(b, 20 + payload);
}

struct scope {
	const struct ipsec_module_ops *saved_vec = ipsec_module_vector;
	pr_input_t *saved_in = inetsw[ip_protox[IPPROTO_UDP]].pr_input;
	scope()
	{
		ipsec_module_vector = &test_module;
		udp_input_saved = saved_in;
		inetsw[ip_protox[IPPROTO_UDP]].pr_input = capture;
		memset(&seen, 0, sizeof(seen));
	}
	~scope()
	{
		ipsec_module_vector = saved_vec;
		inetsw[ip_protox[IPPROTO_UDP]].pr_input = saved_in;
	}
};

} // namespace

KTEST(EspInput, TransportPacketsComeBackOnceWithTheirSa)
{
	scope sc;
	sa_pair p("ei-tr", 0x5151, IPSEC_SADB_MODE_TRANSPORT, 4);
	struct mbuf *m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	struct mbuf *again = m_dup(m, M_WAITOK);
	esp4_input(m, 20);
	KT_ASSERT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.off, 20);
	KT_EXPECT_EQ(seen.len, 33);
	KT_EXPECT_EQ(seen.sa, p.in);
	const struct ip *ip = reinterpret_cast<const struct ip *>(seen.bytes);
	KT_EXPECT_EQ(ip->ip_p, IPPROTO_UDP);
	KT_EXPECT_EQ(be16dec(&ip->ip_len), 33u);
	for (int i = 0; i < 13; i++)
		KT_EXPECT_EQ(seen.bytes[20 + i], (uint8_t)(0xa0 + i));
	KT_EXPECT_EQ(p.in->sadbe_replay.lastseq, 1u);
	// The same packet again: a replay.
	esp4_input(again, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	// A changed byte fails the sum; a trailer claiming more padding than
	// the packet holds is refused.
	m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	// flipped, not set: the byte is ciphertext and may already hold any value
	uint8_t x = 0;
	m_copydata(m, 40, 1, &x);
	x ^= 0x55;
	m_copyback(m, 40, 1, &x);
	esp4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	p.drop("ei-tr", 0x5151);
}

// Without authentication (algorithm 251) there is nothing to trust a
// sequence number by: the same packet twice is delivered twice and the
// window does not move.
KTEST(EspInput, AnSaWithoutAuthenticationSkipsTheReplayCheck)
{
	scope sc;
	sa_pair p("ei-na", 0x5252, IPSEC_SADB_MODE_TRANSPORT, 4, 50, 251);
	struct mbuf *m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	struct mbuf *again = m_dup(m, M_WAITOK);
	esp4_input(m, 20);
	KT_ASSERT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.len, 33);
	esp4_input(again, 20);
	KT_EXPECT_EQ(seen.calls, 2);
	KT_EXPECT_EQ(p.in->sadbe_replay.lastseq, 0u);
	p.drop("ei-na", 0x5252);
}

// Each outcome lands in its counter of net.inet.ipsec.stats, by algorithm
// where the table has one; "no key association" lines are rate-limited
// (written when the count becomes 1, then at most once a minute).
KTEST(EspInput, OutcomesAreCountedAndNoSaLinesRateLimited)
{
	scope sc;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	sa_pair p("ei-st", 0x5353, IPSEC_SADB_MODE_TRANSPORT, 4);
	const struct ipsecstat before = ipsecstat;
	auto delta = [&](ipsecstat_counter c) { return ipsecstat.*c - before.*c; };
	auto by_alg = [&](uint64_t(ipsecstat::*t)[IPSEC_NALGS], unsigned a) { return (ipsecstat.*t)[a] - (before.*t)[a]; };
	const int des3 = p.enc.h.sadbk_alg, sha1 = p.auth.h.sadbk_alg;
	struct mbuf *m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	KT_EXPECT_EQ(delta(&ipsecstat::outbound_ok), 1u);
	KT_EXPECT_EQ(by_alg(&ipsecstat::outbound_esp_by_algorithm, des3), 1u);
	struct mbuf *replay = m_dup(m, M_WAITOK), *bad_sum = m_dup(m, M_WAITOK), *no_sa = m_dup(m, M_WAITOK);
	struct mbuf *no_sa2 = m_dup(m, M_WAITOK);
	esp4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(delta(&ipsecstat::inbound_ok), 1u);
	KT_EXPECT_EQ(delta(&ipsecstat::esp_auth_ok), 1u);
	KT_EXPECT_EQ(by_alg(&ipsecstat::inbound_esp_by_algorithm, des3), 1u);
	esp4_input(replay, 20);
	KT_EXPECT_EQ(delta(&ipsecstat::esp_replay_failures), 1u);
	// The sequence number 1 is taken: a later one with a bad sum.
	uint8_t seq2[4] = { 0, 0, 0, 2 }, x = 0x55;
	m_copyback(bad_sum, 24, 4, seq2);
	m_copyback(bad_sum, 40, 1, &x);
	esp4_input(bad_sum, 20);
	KT_EXPECT_EQ(delta(&ipsecstat::esp_auth_failures), 1u);
	KT_EXPECT_EQ(seen.calls, 1);
	// An SPI nobody has, twice.
	const uint8_t spi[4] = { 0, 0, 0x99, 0x99 };
	m_copyback(no_sa, 20, 4, spi);
	m_copyback(no_sa2, 20, 4, spi);
	u_int seq = msgbufp->write_seq;
	esp4_input(no_sa, 20);
	esp4_input(no_sa2, 20);
	KT_EXPECT_EQ(delta(&ipsecstat::inbound_no_sa), 2u);
	static char text[8192];
	kt_msgbuf_since(seq, text, sizeof(text));
	int lines = 0;
	for (const char *t = text; (t = strstr(t, "no key association found")) != nullptr; t++)
		lines++;
	KT_EXPECT_EQ(lines, before.inbound_no_sa == 0 ? 1 : 0);
	// AH's ICV is counted by its algorithm, and output without an SA.
	m = packet(IPPROTO_UDP, 13);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(delta(&ipsecstat::outbound_no_sa), 1u);
	sa_pair ah("ei-sa", 0x5454, IPSEC_SADB_MODE_TRANSPORT, 4, 51);
	m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, ah.out, nullptr), 0);
	KT_EXPECT_EQ(by_alg(&ipsecstat::outbound_ah_by_algorithm, sha1), 1u);
	ah4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 2);
	KT_EXPECT_EQ(delta(&ipsecstat::ah_auth_ok), 1u);
	KT_EXPECT_EQ(by_alg(&ipsecstat::inbound_ah_by_algorithm, sha1), 1u);
	KT_EXPECT_EQ(delta(&ipsecstat::inbound_ok), 2u);
	KT_EXPECT_EQ(delta(&ipsecstat::outbound_ok), 2u);
	ah.drop("ei-sa", 0x5454);
	p.drop("ei-st", 0x5353);
	kt_klog_close(klog);
}

KTEST(EspInput, TrailersThatClaimTooMuchAreRefused)
{
	scope sc;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	// No sum, null cipher: the trailer is in the clear to set.
	kt_sa k;
	struct ipsec_sadb_entry *out = k.sa();
	out->sadbe_proto = 50;
	out->sadbe_spi = htobe32_k(0x5252);
	KT_ASSERT_EQ(kt_sabind::sa_add("ei-pd", IPSEC_SADB_DIR_IN, 0x5252), 0);
	KT_ASSERT_NE(kt_sabind::sa_find("ei-pd", IPSEC_SADB_DIR_IN, 0x5252), nullptr);
	struct mbuf *m = packet(IPPROTO_UDP, 6);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, out, nullptr), 0);
	uint8_t pad = 200;
	m_copyback(m, m->m_pkthdr.len - 2, 1, &pad);
	esp4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 0);
	static char text[8192];
	kt_msgbuf_since(seq, text, sizeof(text));
	KT_EXPECT_NE(strstr(text, "IPv4 ESP input: bad pad length"), nullptr);
	// The same packet sound is delivered.
	m = packet(IPPROTO_UDP, 6);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, out, nullptr), 0);
	esp4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(kt_sabind::sa_delete("ei-pd", IPSEC_SADB_DIR_IN, 0x5252), 0);
	kt_klog_close(klog);
}

// The outer header tunnel output makes has no options: that is the one a
// tunnel-mode SA takes apart, and a transport packet it refuses.
KTEST(EspInput, TunnelModeSaTakesTheOptionlessOuterHeader)
{
	scope sc;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	int saved = ipsec_debug_level;
	ipsec_debug_level = LOG_DEBUG;
	u_int seq = msgbufp->write_seq;
	// Made as transport SAs (a tunnel SA needs its tunnel unit's family),
	// then turned into tunnel ones.
	sa_pair p("ei-tu", 0x5353, IPSEC_SADB_MODE_TRANSPORT, 0);
	KT_ASSERT_NE(p.in, nullptr);
	p.in->sadbe_mode = p.out->sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
	// The inbound SA's destination: this end, the outer packet's destination.
	p.in->sadbe_dst.sin_len = 16;
	p.in->sadbe_dst.sin_family = AF_INET;
	be32enc(&p.in->sadbe_dst.sin_addr, 0xc0000201);
	// outer (protocol 4) | ESP | inner packet | trailer | sum, as tunnel
	// output makes it (the transform applied to the outer packet).
	uint8_t inner[40];
	struct mbuf *in_pkt = packet(IPPROTO_UDP, 20);
	m_copydata(in_pkt, 0, 40, reinterpret_cast<char *>(inner));
	m_freem(in_pkt);
	struct mbuf *m = packet(IPPROTO_IPV4, 40);
	m_copyback(m, 20, 40, inner);
	KT_ASSERT_EQ(esp4_output(m = ipsec4_splithdr(m), p.out), 0);
	struct mbuf *probe = packet(IPPROTO_IPV4, 40);
	KT_EXPECT_EQ(ipsec4_tunnel_validate(probe, 20, IPPROTO_IPV4, p.in), 1);
	m_freem(probe);
	esp4_input(m, 20);
	// Queued again as the inner packet, not refused.
	static char text[16384];
	kt_msgbuf_since(seq, text, sizeof(text));
	KT_EXPECT_EQ(strstr(text, "Tunnel mode SA cannot be used"), nullptr);
	// A transport packet under the tunnel-mode SA.
	m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(esp4_output(m = ipsec4_splithdr(m), p.out), 0);
	esp4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 0);
	kt_msgbuf_since(seq, text, sizeof(text));
	KT_EXPECT_NE(strstr(text, "Tunnel mode SA cannot be used for transport mode services"), nullptr);
	ipsec_debug_level = saved;
	p.drop("ei-tu", 0x5353);
	kt_klog_close(klog);
}

KTEST(AhInput, TransportPacketsComeBackOnceAndAWrongLengthIsRefused)
{
	scope sc;
	sa_pair p("ai-tr", 0x6161, IPSEC_SADB_MODE_TRANSPORT, 4, 51);
	struct mbuf *m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	// HMAC-SHA1: 12 bytes of ICV, a 24-byte header whose length byte is 4.
	KT_EXPECT_EQ(m->m_pkthdr.len, 20 + 24 + 13);
	uint8_t b[64];
	m_copydata(m, 0, 57, reinterpret_cast<char *>(b));
	KT_EXPECT_EQ(b[9], 51);
	KT_EXPECT_EQ(b[20], IPPROTO_UDP);
	KT_EXPECT_EQ(b[21], 4);
	KT_EXPECT_EQ(be16dec(b + 2), 57u);
	KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 20), 0);
	struct mbuf *again = m_dup(m, M_WAITOK), *five = m_dup(m, M_WAITOK);
	ah4_input(m, 20);
	KT_ASSERT_EQ(seen.calls, 1);
	KT_EXPECT_EQ(seen.len, 33);
	KT_EXPECT_EQ(seen.sa, p.in);
	for (int i = 0; i < 13; i++)
		KT_EXPECT_EQ(seen.bytes[20 + i], (uint8_t)(0xa0 + i));
	ah4_input(again, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	// A header claiming 5 (a 16-byte ICV) for HMAC-SHA1.
	uint8_t len5 = 5;
	m_copyback(five, 21, 1, &len5);
	ah4_input(five, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	// A changed payload byte fails the ICV.
	m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	uint8_t x = 0x55;
	m_copyback(m, 50, 1, &x);
	ah4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 1);
	p.drop("ai-tr", 0x6161);
}

KTEST(AhInput, WithoutTheModuleAhIsDroppedBothWays)
{
	scope sc;
	sa_pair p("ai-nm", 0x6262, IPSEC_SADB_MODE_TRANSPORT, 0, 51);
	struct mbuf *m = packet(IPPROTO_UDP, 13);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
	ipsec_module_vector = nullptr;
	ah4_input(m, 20);
	KT_EXPECT_EQ(seen.calls, 0);
	m = packet(IPPROTO_UDP, 13);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), EINVAL);
	KT_EXPECT_EQ(m, nullptr);
	p.drop("ai-nm", 0x6262);
}

// A source-routed packet (a loose route through 198.51.100.1 to
// 192.0.2.1) leaves with its first hop as destination and a good header
// sum, and its ICV is the one its final destination computes, with that
// destination in the field: there it comes through AH input. A route
// option too short to hold an address names no final destination.
KTEST(AhOutput, SourceRoutedPacketsCarryTheFinalDestinationsIcv)
{
	scope sc;
	sa_pair p("ao-sr", 0x6363, IPSEC_SADB_MODE_TRANSPORT, 4, 51);
	const struct {
		uint8_t opt[8];
		bool delivered;
	} cases[] = {
		{ { 0x83, 7, 4, 192, 0, 2, 1, 0 }, true },
		{ { 0x01, 0x89, 7, 4, 192, 0, 2, 1 }, true },
		// no address in the route: the ICV is over the first hop
		{ { 0x83, 3, 4, 0, 0, 0, 0, 0 }, false },
	};
	int calls = 0;
	for (const auto &c : cases) {
		uint8_t b[64] = {};
		struct ip *ip = reinterpret_cast<struct ip *>(b);
		ip->ip_vhl = 0x47;
		ip->ip_ttl = 64;
		ip->ip_p = IPPROTO_UDP;
		be16enc(&ip->ip_len, 28 + 13);
		be32enc(&ip->ip_src, 0xc0000202);
		be32enc(&ip->ip_dst, 0xc6336401);
		memcpy(b + 20, c.opt, 8);
		for (int i = 0; i < 13; i++)
			b[28 + i] = (uint8_t)(0xa0 + i);
		struct mbuf *m = kt_chain(b, 28 + 13);
		KT_ASSERT_EQ(ipsec4_output(&m, nullptr, p.out, nullptr), 0);
		uint8_t out[28];
		m_copydata(m, 0, 28, reinterpret_cast<char *>(out));
		KT_EXPECT_EQ(be32dec(out + 16), 0xc6336401u);
		KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 28), 0);
		// at the final destination: the field holds it, the route its hop
		uint8_t at_final[28];
		memcpy(at_final, out, 28);
		be32enc(at_final + 16, 0xc0000201);
		be16enc(at_final + 10, 0);
		m_copyback(m, 0, 28, at_final);
		const uint16_t sum = in_cksum_mbuf(m, 0, 28);
		uint8_t sb[2];
		be16enc(sb, sum);
		m_copyback(m, 10, 2, sb);
		ah4_input(m, 28);
		calls += c.delivered ? 1 : 0;
		KT_EXPECT_EQ(seen.calls, calls);
	}
	p.drop("ao-sr", 0x6363);
}
