// Raw IPv4 sends over the ARP fixture's device to a resolved peer: the
// priority a packet of a routing or control TOS leaves with, for a header
// the socket builds and one the sender supplies.
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t PEER = 0xc0000202;

uint32_t sent_flags[arptest::FRAMES];
bool sent_keep_ttl[arptest::FRAMES];

int capture(struct ether_dev *, struct mbuf *m)
{
	if (arptest::W.nframes < arptest::FRAMES) {
		sent_flags[arptest::W.nframes] = m->m_flags;
		sent_keep_ttl[arptest::W.nframes] = m_tag_find(m, PACKET_TAG_KEEP_TTL, nullptr) != nullptr;
	}
	arptest::W.keep(m);
	return 0;
}

bool world(void)
{
	arptest::make();
	arptest::W.ed.ed_output = capture;
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, PEER, l2.b) != 0)
		return false;
	static const uint8_t local[16] = { 16, AF_INET, 0, 0, 192, 0, 2, 1 };
	static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = local;
	return true;
}

// 8 bytes of payload, behind a supplied header of the TOS when hdr is set.
struct mbuf *packet(bool hdr, uint8_t tos)
{
	uint8_t b[28] = {};
	int off = 0;
	if (hdr) {
		b[0] = 0x45;
		b[1] = tos;
		be16enc(b + 2, sizeof(b));
		b[8] = 64;
		b[9] = 89;
		be32enc(b + 12, 0xc0000201);
		be32enc(b + 16, PEER);
		off = 20;
	}
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, hdr ? (int)sizeof(b) : (int)sizeof(b) - 20, b + (hdr ? 0 : off));
	return m;
}

} // namespace

// A TOS of 192 or more marks the packet as network control, whoever built
// the header.
KTEST(RawIpOutput, NetworkControlTosMarksThePacket)
{
	KT_ASSERT_TRUE(world());
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_RAW, 89, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in peer = {};
	peer.sin_len = sizeof(peer);
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = htobe32_k(PEER);
	struct {
		uint8_t tos;
		bool hdrincl;
		bool control;
	} cases[] = {
		{ 0xc0, false, true }, { 0xe0, false, true }, { 0xbf, false, false }, { 0, false, false },
		{ 0xc0, true, true }, { 0xbf, true, false },
	};
	for (const auto &c : cases) {
		struct inpcb *inp = sotoinpcb(so);
		INP_WLOCK(inp);
		inp->inp_ip_tos = c.hdrincl ? 0 : c.tos;
		if (c.hdrincl)
			inp->inp_flags |= INP_HDRINCL;
		else
			inp->inp_flags &= ~INP_HDRINCL;
		INP_WUNLOCK(inp);
		arptest::W.nframes = 0;
		int e = so->so_proto->pr_usrreqs->pru_send(so, 0, packet(c.hdrincl, c.tos),
		    reinterpret_cast<struct sockaddr *>(&peer), nullptr, &thread0);
		KT_ASSERT_EQ(e, 0);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		KT_EXPECT_EQ(arptest::W.frames[0].b[14 + 1], c.tos);
		if (((sent_flags[0] & M_CONTROL) != 0) != c.control)
			ktest_fail(__FILE__, __LINE__, "TOS 0x%02x%s: network control %d", c.tos,
			    c.hdrincl ? " (supplied header)" : "", !c.control);
	}
	soclose(so);
}

// A supplied header goes where the socket's destination routes, not where
// the header says: a destination only the table's default discard route
// takes sends nothing, though the header names the resolved peer.
KTEST(RawIpOutput, SuppliedHeaderFollowsTheSocketsDestination)
{
	KT_ASSERT_TRUE(world());
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_RAW, 89, thread0.td_ucred, &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	INP_WLOCK(inp);
	inp->inp_flags |= INP_HDRINCL;
	INP_WUNLOCK(inp);
	const struct {
		uint32_t to;
		int frames;
	} cases[] = {
		{ PEER, 1 },
		{ 0xcb007109, 0 },   // 203.0.113.9
	};
	for (const auto &c : cases) {
		struct sockaddr_in to = {};
		to.sin_len = sizeof(to);
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htobe32_k(c.to);
		arptest::W.nframes = 0;
		int e = so->so_proto->pr_usrreqs->pru_send(so, 0, packet(true, 0), reinterpret_cast<struct sockaddr *>(&to),
		    nullptr, &thread0);
		KT_EXPECT_EQ(e, 0);
		KT_EXPECT_EQ(arptest::W.nframes, c.frames);
		if (arptest::W.nframes > 0)
			KT_EXPECT_EQ(be32dec(arptest::W.frames[0].b + 14 + 16), PEER);
	}
	soclose(so);
}

// A built header has a 16-bit total length: a payload that would not fit
// is refused, not sent with a wrapped length. A socket asking for its TTL
// to go into label paths marks what it sends.
KTEST(RawIpOutput, OversizedPayloadRefusedAndTheTtlMark)
{
	KT_ASSERT_TRUE(world());
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_RAW, 89, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in peer = {};
	peer.sin_len = sizeof(peer);
	peer.sin_family = AF_INET;
	peer.sin_addr.s_addr = htobe32_k(PEER);
	struct mbuf *big = m_gethdr(M_WAITOK, MT_DATA);
	big->m_len = big->m_pkthdr.len = 0;
	static uint8_t zeros[IP_MAXPACKET - 19];
	KT_ASSERT_NE(m_append(big, (int)sizeof(zeros), zeros), 0);
	arptest::W.nframes = 0;
	KT_EXPECT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, big, reinterpret_cast<struct sockaddr *>(&peer), nullptr,
			 &thread0),
	    EMSGSIZE);
	KT_EXPECT_EQ(arptest::W.nframes, 0);
	for (int round = 0; round < 2; round++) {
		const bool mark = round == 1;
		if (mark)
			so->so_options |= SO_FLAG200000;
		arptest::W.nframes = 0;
		KT_ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, packet(false, 0),
				 reinterpret_cast<struct sockaddr *>(&peer), nullptr, &thread0),
		    0);
		KT_ASSERT_EQ(arptest::W.nframes, 1);
		KT_EXPECT_EQ(sent_keep_ttl[0], mark);
	}
	soclose(so);
}
