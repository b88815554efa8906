// Sockets bound to named SAs of the kernel SA database: which SA a
// packet leaves through (or whether it may leave at all), which inbound
// packets a socket takes, IPv4 and IPv6 output refusing what they must, and the
// anti-replay window.
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netipsec/ipsec.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "tests/sys/netinet/ipsec/kt_sabind.h"
#include "tests/sys/netinet/kt_ipsec.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"

namespace {

const uint8_t OTHER[4] = { 192, 0, 2, 3 }, ME[4] = { 192, 0, 2, 1 };
using kt_sabind::PEER;
using kt_sabind::sa_add;
using kt_sabind::sa_delete;
using kt_sabind::sa_find;
using kt_sabind::bind_sa;

struct socket *udp_socket()
{
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_DGRAM, 0, curthread->td_ucred, curthread) != 0)
		panic("udp_socket");
	return so;
}

struct ipsec_sadb_entry *out_sa(struct socket *so, const uint8_t *dst, int *allowed)
{
	return ipsec_find_sa_in_so(so, ME, dst, 0, 0, allowed);
}

// A 28-byte IPv4 UDP datagram from ME to dst.
struct mbuf *datagram(const uint8_t *dst)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 28;
	memset(mtod(m, uint8_t *), 0, 28);
	struct ip *ip = mtod(m, struct ip *);
	ip->ip_vhl = 0x45;
	ip->ip_ttl = 64;
	ip->ip_p = IPPROTO_UDP;
	be16enc(&ip->ip_len, 28);
	memcpy(&ip->ip_src, ME, 4);
	memcpy(&ip->ip_dst, dst, 4);
	return m;
}

} // namespace

KTEST(SaBindings, OutboundPacketsTakeTheOldestSaOfTheirBinding)
{
	struct socket *so = udp_socket();
	int allowed = -1;
	// Without the option: in clear.
	KT_EXPECT_EQ(out_sa(so, PEER, &allowed), nullptr);
	KT_EXPECT_EQ(allowed, 1);
	KT_ASSERT_EQ(sa_add("kb-out", IPSEC_SADB_DIR_OUT, 100), 0);
	KT_ASSERT_EQ(sa_add("kb-out", IPSEC_SADB_DIR_OUT, 101), 0);
	// Bit 3 names an SA that must exist: this one does.
	KT_EXPECT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_EXIST, "kb-nothing"), EINVAL);
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_EXIST, "kb-out"), 0);
	KT_EXPECT_EQ(out_sa(so, PEER, &allowed), sa_find("kb-out", IPSEC_SADB_DIR_OUT, 100));
	KT_EXPECT_EQ(allowed, 1);
	// Another peer matches no binding: dropped, unless clear traffic may pass.
	KT_EXPECT_EQ(out_sa(so, OTHER, &allowed), nullptr);
	KT_EXPECT_EQ(allowed, 0);
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, "kb-out"), 0);
	KT_EXPECT_EQ(out_sa(so, OTHER, &allowed), nullptr);
	KT_EXPECT_EQ(allowed, 1);
	// The oldest SA of the name until it goes.
	KT_ASSERT_EQ(sa_delete("kb-out", IPSEC_SADB_DIR_OUT, 100), 0);
	KT_EXPECT_EQ(out_sa(so, PEER, &allowed), sa_find("kb-out", IPSEC_SADB_DIR_OUT, 101));
	KT_ASSERT_EQ(sa_delete("kb-out", IPSEC_SADB_DIR_OUT, 101), 0);
	// A binding whose name has gone: nothing may leave through it.
	KT_EXPECT_EQ(out_sa(so, PEER, &allowed), nullptr);
	KT_EXPECT_EQ(allowed, 0);
	// Two adds need two deletes.
	struct ipsec_sainfo_key k;
	memset(&k, 0, sizeof(k));
	memcpy(k.addr, PEER, 4);
	KT_EXPECT_EQ(bind_sa(so, IPSEC_SAINFO_OP_DELETE, IPSEC_SAINFO_F_ADDR, "kb-out"), 0);
	KT_EXPECT_NE(ipsec_find_sainfo_node(so->so_sainfo, &k), nullptr);
	KT_EXPECT_EQ(bind_sa(so, IPSEC_SAINFO_OP_DELETE, IPSEC_SAINFO_F_ADDR, "kb-out"), 0);
	KT_EXPECT_EQ(ipsec_find_sainfo_node(so->so_sainfo, &k), nullptr);
	KT_EXPECT_EQ(bind_sa(so, IPSEC_SAINFO_OP_DELETE, IPSEC_SAINFO_F_ADDR, "kb-out"), 0);
	soclose(so);
}

KTEST(SaBindings, InboundPacketsMustComeThroughTheBoundSa)
{
	KT_ASSERT_EQ(sa_add("kb-in", IPSEC_SADB_DIR_IN, 200), 0);
	KT_ASSERT_EQ(sa_add("kb-in2", IPSEC_SADB_DIR_IN, 201), 0);
	struct ipsec_sadb_entry *in = sa_find("kb-in", IPSEC_SADB_DIR_IN, 200);
	struct ipsec_sadb_entry *in2 = sa_find("kb-in2", IPSEC_SADB_DIR_IN, 201);
	KT_ASSERT_NE(in, nullptr);
	// Found by SPI as on the wire, and only for its protocol.
	KT_EXPECT_EQ(ipsec_sadb_inbound_lookup(htobe32_k(200), 50), in);
	KT_EXPECT_EQ(ipsec_sadb_inbound_lookup(htobe32_k(200), 51), nullptr);
	struct mbuf *through = datagram(ME), *through2 = datagram(ME), *clear = datagram(ME);
	ipsec_set_sa_in_mbuf(through, in);
	ipsec_set_sa_in_mbuf(through2, in2);
	KT_EXPECT_EQ(ipsec_get_sa_from_mbuf(through), in);

	struct socket *plain = udp_socket(), *bound = udp_socket(), *open = udp_socket();
	struct {
		const char *what;
		struct socket *so;
		struct mbuf *m;
		int want;
	} cases[] = {
		{ "no option, through an SA", plain, through, 0 },
		{ "no option, in clear", plain, clear, 1 },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(ipsec_is_inbound_pkt_valid(c.m, c.so, PEER, ME, 0, 0), c.want);
	KT_ASSERT_EQ(bind_sa(bound, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kb-in"), 0);
	KT_ASSERT_EQ(bind_sa(open, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, "kb-in"), 0);
	struct {
		struct socket *so;
		struct mbuf *m;
		const uint8_t *from;
		int want;
	} bound_cases[] = {
		{ bound, through, PEER, 1 },    // the binding's SA
		{ bound, through2, PEER, 0 },   // another SA
		{ bound, clear, PEER, 0 },      // clear from a bound peer
		{ bound, clear, OTHER, 0 },     // clear, no binding, no bit 5
		{ open, clear, OTHER, 1 },      // bit 5: clear traffic of no binding passes
		{ open, clear, PEER, 0 },       // but not from a bound peer
		{ open, through, OTHER, 0 },    // an SA's packet needs a binding
	};
	for (auto &c : bound_cases)
		KT_EXPECT_EQ(ipsec_is_inbound_pkt_valid(c.m, c.so, c.from, ME, 0, 0), c.want);
	m_freem(through);
	m_freem(through2);
	m_freem(clear);
	soclose(plain);
	soclose(bound);
	soclose(open);
	KT_EXPECT_EQ(sa_delete("kb-in", IPSEC_SADB_DIR_IN, 200), 0);
	KT_EXPECT_EQ(sa_delete("kb-in2", IPSEC_SADB_DIR_IN, 201), 0);
	KT_EXPECT_EQ(ipsec_sadb_inbound_lookup(htobe32_k(200), 50), nullptr);
}

// A packet's SA tag outlives the SA (a tunnel's inner packet waits on the
// input queue): once the SA is deleted the packet shows none, and an SA
// added later with the SPI is not taken for it; a bound socket refuses it.
KTEST(SaBindings, APacketOutlivingItsSaShowsNone)
{
	KT_ASSERT_EQ(sa_add("kb-gone", IPSEC_SADB_DIR_IN, 210), 0);
	struct ipsec_sadb_entry *in = sa_find("kb-gone", IPSEC_SADB_DIR_IN, 210);
	KT_ASSERT_NE(in, nullptr);
	struct mbuf *m = datagram(ME);
	ipsec_set_sa_in_mbuf(m, in);
	KT_EXPECT_EQ(ipsec_get_sa_from_mbuf(m), in);
	struct socket *bound = udp_socket();
	KT_ASSERT_EQ(bind_sa(bound, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kb-gone"), 0);
	KT_EXPECT_EQ(ipsec_is_inbound_pkt_valid(m, bound, PEER, ME, 0, 0), 1);
	KT_ASSERT_EQ(sa_delete("kb-gone", IPSEC_SADB_DIR_IN, 210), 0);
	KT_EXPECT_EQ(ipsec_get_sa_from_mbuf(m), nullptr);
	KT_EXPECT_EQ(ipsec_is_inbound_pkt_valid(m, bound, PEER, ME, 0, 0), 0);
	// The SPI again, under another name.
	KT_ASSERT_EQ(sa_add("kb-new", IPSEC_SADB_DIR_IN, 210), 0);
	KT_ASSERT_NE(sa_find("kb-new", IPSEC_SADB_DIR_IN, 210), nullptr);
	KT_EXPECT_EQ(ipsec_get_sa_from_mbuf(m), nullptr);
	m_freem(m);
	soclose(bound);
	KT_EXPECT_EQ(sa_delete("kb-new", IPSEC_SADB_DIR_IN, 210), 0);
}

// IPv4 output of a bound socket's packet: through its SA (which, with no
// IPsec module, refuses rather than send it bare), refused when nothing
// may carry it, in clear where the socket allows it.
KTEST(SaBindings, Ipv4OutputNeverSendsABoundPacketBare)
{
	kt_module_vector none(nullptr);
	KT_ASSERT_EQ(sa_add("kb-o4", IPSEC_SADB_DIR_OUT, 300), 0);
	struct socket *so = udp_socket();
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kb-o4"), 0);
	auto send = [&](const uint8_t *dst) {
		struct mbuf *m = datagram(dst);
		ipsec_set_so_in_mbuf(m, so);
		KT_EXPECT_EQ(ipsec_get_so_from_mbuf(m), so);
		return ip_output(m, nullptr, nullptr, 0, nullptr);
	};
	// A packet of no socket leaves as before (here to the default discard).
	const int bare = ip_output(datagram(OTHER), nullptr, nullptr, 0, nullptr);
	KT_EXPECT_NE(bare, EINVAL);
	KT_EXPECT_NE(bare, ECONNREFUSED);
	KT_EXPECT_EQ(send(PEER), EINVAL);
	KT_EXPECT_EQ(send(OTHER), ECONNREFUSED);
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, "kb-o4"), 0);
	KT_EXPECT_EQ(send(OTHER), bare);
	KT_EXPECT_EQ(send(PEER), EINVAL);
	soclose(so);
	KT_EXPECT_EQ(sa_delete("kb-o4", IPSEC_SADB_DIR_OUT, 300), 0);
}

// The same over IPv6: the binding keys by the 16-byte peer, and a packet
// its SA cannot carry (no IPsec module) is refused to the sender, never
// dropped while the send reports success.
KTEST(SaBindings, Ipv6OutputNeverSendsABoundPacketBare)
{
	kt_module_vector none(nullptr);
	const uint8_t me6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	uint8_t peer6[16], other6[16];
	memcpy(peer6, me6, 16);
	memcpy(other6, me6, 16);
	peer6[15] = 2;
	other6[15] = 3;
	KT_ASSERT_EQ(sa_add("kb-o6", IPSEC_SADB_DIR_OUT, 310), 0);
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET6, &so, SOCK_DGRAM, 0, curthread->td_ucred, curthread), 0);
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR, "kb-o6", peer6, 16), 0);
	auto datagram6 = [&](const uint8_t *dst) { return kt_sabind::packet6(me6, dst, IPPROTO_UDP); };
	auto send = [&](const uint8_t *dst) {
		struct mbuf *m = datagram6(dst);
		ipsec_set_so_in_mbuf(m, so);
		return ip6_output(m, nullptr, nullptr, nullptr, 0, nullptr);
	};
	const int bare = ip6_output(datagram6(other6), nullptr, nullptr, nullptr, 0, nullptr);
	KT_EXPECT_NE(bare, EINVAL);
	KT_EXPECT_NE(bare, ECONNREFUSED);
	KT_EXPECT_EQ(send(peer6), EINVAL);
	KT_EXPECT_EQ(send(other6), ECONNREFUSED);
	KT_ASSERT_EQ(bind_sa(so, IPSEC_SAINFO_OP_ADD, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, "kb-o6", peer6, 16), 0);
	KT_EXPECT_EQ(send(other6), bare);
	KT_EXPECT_EQ(send(peer6), EINVAL);
	soclose(so);
	KT_EXPECT_EQ(sa_delete("kb-o6", IPSEC_SADB_DIR_OUT, 310), 0);
}

KTEST(ReplayWindow, TheWindowsCases)
{
	struct ipsec_sadb_entry sa;
	memset(&sa, 0, sizeof(sa));
	uint8_t bitmap[4] = {};
	sa.sadbe_replay.wsize = 4;   // 32 sequence numbers
	sa.sadbe_replay.bitmap = bitmap;
	KT_EXPECT_EQ(ipsec_chkreplay(5, &sa), 1);
	KT_EXPECT_EQ(ipsec_chkreplay(0, &sa), 0);
	KT_EXPECT_EQ(ipsec_updatereplay(0, &sa), 1);
	KT_EXPECT_EQ(ipsec_updatereplay(5, &sa), 0);
	KT_EXPECT_EQ(sa.sadbe_replay.lastseq, 5u);
	KT_EXPECT_EQ(bitmap[0] | bitmap[1] | bitmap[2], 0);
	KT_EXPECT_EQ(bitmap[3], 1);
	KT_EXPECT_EQ(ipsec_chkreplay(5, &sa), 0);
	KT_EXPECT_EQ(ipsec_chkreplay(6, &sa), 1);
	KT_EXPECT_EQ(ipsec_updatereplay(6, &sa), 0);
	KT_EXPECT_EQ(bitmap[3], 3);   // 6 and, shifted by one, 5
	KT_EXPECT_EQ(ipsec_updatereplay(5, &sa), 1);
	KT_EXPECT_EQ(ipsec_chkreplay(4, &sa), 1);
	KT_EXPECT_EQ(ipsec_updatereplay(37, &sa), 0);
	// 37 - 5 = 32: 5 has fallen out of the window, 6 is its last bit.
	KT_EXPECT_EQ(ipsec_chkreplay(5, &sa), 0);
	KT_EXPECT_EQ(ipsec_chkreplay(6, &sa), 0);
	KT_EXPECT_EQ(bitmap[0], 0x80);
	KT_EXPECT_EQ(ipsec_chkreplay(7, &sa), 1);
	KT_EXPECT_EQ(sa.sadbe_replay.count, 3u);
	// The count never wraps: at its end every update is refused and counted.
	sa.sadbe_replay.count = 0xffffffffu;
	KT_EXPECT_EQ(ipsec_updatereplay(38, &sa), 1);
	KT_EXPECT_EQ(sa.sadbe_replay.count, 0xffffffffu);
	KT_EXPECT_EQ(sa.sadbe_replay.overflow, 1u);
	// No window: every sequence passes, the update only counts.
	struct ipsec_sadb_entry none;
	memset(&none, 0, sizeof(none));
	KT_EXPECT_EQ(ipsec_chkreplay(0, &none), 1);
	KT_EXPECT_EQ(ipsec_updatereplay(0, &none), 0);
	KT_EXPECT_EQ(ipsec_updatereplay(0, &none), 0);
	KT_EXPECT_EQ(none.sadbe_replay.count, 2u);
}

// A direction word beyond a byte: the SA keeps its low byte, and its name
// leaves the tree it went into when its last SA goes.
KTEST(SaDatabase, ADirectionWiderThanAByteLeavesNoHeadBehind)
{
	KT_ASSERT_EQ(sa_add("kb-dir", 0x102, 400), 0);
	KT_ASSERT_NE(ipsec_sadb_outbound_head("kb-dir"), nullptr);
	KT_EXPECT_EQ(sa_delete("kb-dir", 0x102, 400), 0);
	KT_EXPECT_EQ(ipsec_sadb_outbound_head("kb-dir"), nullptr);
	KT_ASSERT_EQ(sa_add("kb-dir", 0x101, 401), 0);
	KT_EXPECT_EQ(ipsec_sadb_outbound_head("kb-dir"), nullptr);
	KT_EXPECT_NE(ipsec_sadb_inbound_lookup(htobe32_k(401), 50), nullptr);
	KT_EXPECT_EQ(sa_delete("kb-dir", 0x101, 401), 0);
	KT_EXPECT_EQ(ipsec_sadb_inbound_lookup(htobe32_k(401), 50), nullptr);
	KT_EXPECT_EQ(ipsec_sadb_bytes, 0u);
}
