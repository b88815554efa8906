// The receive paths' group lookups: which of several listeners on one port
// a packet finds, and a wildcard UDP socket that connects within its group.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202, OTHER = 0xc0000209;
constexpr uint16_t PORT = 7300, FPORT = 45100;

int reuse(struct socket *so)
{
	int on = 1;
	struct sockopt o = { SOPT_SET, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), nullptr };
	return sosetopt(so, &o);
}

struct socket *listen4(uint32_t addr)
{
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in a = {};
	a.sin_len = sizeof(a);
	a.sin_family = AF_INET;
	a.sin_port = htobe16_k(PORT);
	a.sin_addr.s_addr = htobe32_k(addr);
	if (reuse(so) != 0 || sobind(so, reinterpret_cast<struct sockaddr *>(&a), &thread0) != 0 ||
	    solisten(so, 8, &thread0) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

struct socket *listen6_any(void)
{
	struct socket *so = nullptr;
	if (socreate(AF_INET6_FAMILY, &so, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in6 a = {};
	a.sin6_len = sizeof(a);
	a.sin6_family = AF_INET6_FAMILY;
	a.sin6_port = htobe16_k(PORT);
	if (reuse(so) != 0 || sobind(so, reinterpret_cast<struct sockaddr *>(&a), &thread0) != 0 ||
	    solisten(so, 8, &thread0) != 0) {
		soclose(so);
		return nullptr;
	}
	return so;
}

// The block a TCP packet from the peer to laddr:PORT finds, let go again.
struct inpcb *lookup(uint32_t laddr, int flags = INPLOOKUP_WILDCARD)
{
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(laddr) };
	struct inpcb *inp = in_pcblookup_group(&tcbinfo, f, htobe16_k(FPORT), l, htobe16_k(PORT), 0, flags);
	if (inp != nullptr)
		INP_WUNLOCK(inp);
	return inp;
}

} // namespace

// An IPv4 listener bound to 0 is found before an IPv6 one taking mapped
// peers on the same port; the IPv6 one once the IPv4 one is gone; neither
// without the wildcard flag.
KTEST(InPcbGroup, Ipv4WildcardListenerBeforeTheMappedOne)
{
	arptest::make();
	struct socket *v6 = listen6_any();
	KT_ASSERT_NE(v6, nullptr);
	struct socket *any = listen4(0);
	KT_ASSERT_NE(any, nullptr);
	struct inpcb *v6inp = sotoinpcb(v6), *anyinp = sotoinpcb(any);
	KT_EXPECT_EQ(lookup(ME), anyinp);
	KT_EXPECT_EQ(lookup(OTHER), anyinp);
	KT_EXPECT_EQ(lookup(ME, 0), nullptr);
	soclose(any);
	KT_EXPECT_EQ(lookup(ME), v6inp);
	soclose(v6);
	KT_EXPECT_EQ(lookup(ME), nullptr);
}

// Unconnected, a UDP socket is on every group's wildcard list; given a
// tuple that keeps it in the same group, it is hashed again under the
// tuple and the wildcard lists let it go.
KTEST(InPcbGroup, AWildcardBlockConnectedInItsGroupIsRehashed)
{
	arptest::make();
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in a = {};
	a.sin_len = sizeof(a);
	a.sin_family = AF_INET;
	a.sin_port = htobe16_k(PORT);
	KT_ASSERT_EQ(sobind(so, reinterpret_cast<struct sockaddr *>(&a), &thread0), 0);
	struct inpcb *inp = sotoinpcb(so);
	KT_EXPECT_NE(inp->inp_wildnodes, nullptr);
	struct in_pcbgroup *before = inp->inp_group;
	KT_EXPECT_NE(before, nullptr);
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(ME) }, o = { htobe32_k(OTHER) };
	struct inpcb *w = in_pcblookup_group(&udbinfo, f, htobe16_k(FPORT), l, htobe16_k(PORT), 0, INPLOOKUP_WILDCARD);
	KT_EXPECT_EQ(w, inp);
	if (w != nullptr)
		INP_WUNLOCK(w);

	// The tuple a connect gives it: local XOR foreign address keys the
	// same group as the unconnected 0 XOR 0.
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	inp->inp_laddr = l;
	inp->inp_faddr = f;
	inp->inp_fport = htobe16_k(FPORT);
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	KT_EXPECT_EQ(inp->inp_group, before);
	KT_EXPECT_EQ(inp->inp_group, in_pcbgroup_byinpcb(inp));
	KT_EXPECT_EQ(inp->inp_wildnodes, nullptr);
	struct inpcb *e = in_pcblookup_group(&udbinfo, f, htobe16_k(FPORT), l, htobe16_k(PORT), 0, 0);
	KT_EXPECT_EQ(e, inp);
	if (e != nullptr)
		INP_WUNLOCK(e);
	// Another peer finds nothing: it is on no wildcard list.
	KT_EXPECT_EQ(in_pcblookup_group(&udbinfo, o, htobe16_k(FPORT), l, htobe16_k(PORT), 0, INPLOOKUP_WILDCARD),
	    nullptr);
	soclose(so);
}
