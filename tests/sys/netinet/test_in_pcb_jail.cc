// Binding and connecting from a jail, over the ARP fixture's device with
// the unit at 192.0.2.1, a second local address 192.0.2.9 (the jail's) and
// a resolved peer: a jailed block is bound to its jail's address whether it
// asks for 0.0.0.0, 127.0.0.1 or nothing, keeps a port it already holds
// when it connects, and opens TCP connections and sends UDP from there.
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/jail.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t UNIT = 0xc0000201, PEER = 0xc0000202, JAIL = 0xc0000209, SECOND = 0xc000020a;

bool world(void)
{
	arptest::make();
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, PEER, l2.b) != 0)
		return false;
	rttest::add(arptest::W.rtb, JAIL, 32, rttest::plain_nh(IN_NH_LOCAL), RTT_PERM);
	rttest::add(arptest::W.rtb, SECOND, 32, rttest::plain_nh(IN_NH_LOCAL), RTT_PERM);
	static const uint8_t local[16] = { 16, AF_INET, 0, 0, 192, 0, 2, 1 };
	static_cast<struct rnh_t *>(arptest::W.ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr = local;
	return true;
}

struct sockaddr_in to(uint32_t a, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = htobe16_k(port);
	s.sin_addr.s_addr = htobe32_k(a);
	return s;
}

struct sockaddr *sa(struct sockaddr_in *s) { return reinterpret_cast<struct sockaddr *>(s); }

struct mbuf *payload(int len)
{
	static const uint8_t zeros[64] = {};
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, len, zeros);
	return m;
}

// The calling thread under a jail at addr for the scope's life.
struct jailed_thread {
	struct thread *td = curthread;
	struct ucred *own = td->td_ucred, *cred = crget();
	explicit jailed_thread(uint32_t addr) { ok = prison_create("/", "jail", addr, &cred->cr_prison) == 0; }
	void in() { td->td_ucred = cred; }
	void out() { td->td_ucred = own; }
	~jailed_thread()
	{
		out();
		crfree(cred);
	}
	bool ok;
};

uint32_t laddr(struct socket *so) { return be32toh_k(sotoinpcb(so)->inp_laddr.s_addr); }
uint16_t lport(struct socket *so) { return be16toh_k(sotoinpcb(so)->inp_lport); }

} // namespace

// The addresses a jailed socket may bind: the unspecified and the loopback
// address stand for the jail's, the jail's own is taken as it is, any other
// is refused; a bind without address gets the jail's too.
KTEST(InPcbJail, BindTakesTheJailsAddress)
{
	KT_ASSERT_TRUE(world());
	jailed_thread j(JAIL);
	KT_ASSERT_TRUE(j.ok);
	struct {
		const char *what;
		int type;
		uint32_t addr;
		uint16_t port;
		int want;
		uint32_t bound;
	} cases[] = {
		{ "UDP, 0.0.0.0 and a port", SOCK_DGRAM, 0, 5100, 0, JAIL },
		{ "UDP, 0.0.0.0 and no port", SOCK_DGRAM, 0, 0, 0, JAIL },
		{ "UDP, 127.0.0.1", SOCK_DGRAM, 0x7f000001, 5101, 0, JAIL },
		{ "UDP, the jail's own", SOCK_DGRAM, JAIL, 5102, 0, JAIL },
		{ "UDP, another local address", SOCK_DGRAM, UNIT, 5103, EINVAL, 0 },
		{ "TCP, 0.0.0.0 and a port", SOCK_STREAM, 0, 5104, 0, JAIL },
		{ "TCP, 0.0.0.0 and no port", SOCK_STREAM, 0, 0, 0, JAIL },
		{ "TCP, 127.0.0.1", SOCK_STREAM, 0x7f000001, 5105, 0, JAIL },
		{ "TCP, another local address", SOCK_STREAM, UNIT, 5106, EINVAL, 0 },
	};
	for (const auto &c : cases) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &so, c.type, 0, j.own, j.td), 0);
		struct sockaddr_in me = to(c.addr, c.port);
		j.in();
		int e = sobind(so, sa(&me), j.td);
		j.out();
		if (e != c.want || laddr(so) != c.bound)
			ktest_fail(__FILE__, __LINE__, "%s: error %d bound to %08x, want %d and %08x", c.what, e, laddr(so),
			    c.want, c.bound);
		if (e == 0 && c.port != 0 && lport(so) != c.port)
			ktest_fail(__FILE__, __LINE__, "%s: port %u", c.what, lport(so));
		if (e == 0 && c.port == 0 && lport(so) == 0)
			ktest_fail(__FILE__, __LINE__, "%s: no port chosen", c.what);
		soclose(so);
	}
}

// A jailed TCP connect from an unbound socket, and from one bound to a port
// outside the jail, sends its SYN from the jail's address; a loopback
// destination is the jail's. A jailed UDP connect of a bound socket keeps
// its port.
KTEST(InPcbJail, ConnectFromTheJailsAddress)
{
	KT_ASSERT_TRUE(world());
	jailed_thread j(JAIL);
	KT_ASSERT_TRUE(j.ok);
	struct {
		const char *what;
		int type;
		uint16_t bound_port;   // bound outside the jail first, 0 for unbound
		uint32_t dst;
		uint32_t want_dst;
		bool syn;              // a SYN leaves on the device
		int want;
	} cases[] = {
		{ "TCP, unbound", SOCK_STREAM, 0, PEER, PEER, true, 0 },
		{ "TCP, port bound", SOCK_STREAM, 5200, PEER, PEER, true, 0 },
		// the fixture has no loopback device to carry the SYN to the
		// jail's own address: only the connection's ends are looked at
		{ "TCP, to loopback", SOCK_STREAM, 0, 0x7f000001, JAIL, false, EHOSTUNREACH },
		{ "UDP, unbound", SOCK_DGRAM, 0, PEER, PEER, false, 0 },
		{ "UDP, port bound", SOCK_DGRAM, 5201, PEER, PEER, false, 0 },
	};
	for (const auto &c : cases) {
		struct socket *so = nullptr;
		KT_ASSERT_EQ(socreate(AF_INET, &so, c.type, 0, j.own, j.td), 0);
		if (c.bound_port != 0) {
			struct sockaddr_in any = to(0, c.bound_port);
			KT_ASSERT_EQ(sobind(so, sa(&any), j.td), 0);
		}
		arptest::W.nframes = 0;
		struct sockaddr_in d = to(c.dst, 80);
		j.in();
		int e = soconnect(so, sa(&d), j.td);
		j.out();
		if (e != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: connect error %d, want %d", c.what, e, c.want);
		struct inpcb *inp = sotoinpcb(so);
		if (laddr(so) != JAIL || be32toh_k(inp->inp_faddr.s_addr) != c.want_dst)
			ktest_fail(__FILE__, __LINE__, "%s: %08x to %08x", c.what, laddr(so), be32toh_k(inp->inp_faddr.s_addr));
		if (c.bound_port != 0 && lport(so) != c.bound_port)
			ktest_fail(__FILE__, __LINE__, "%s: port %u, bound %u", c.what, lport(so), c.bound_port);
		if (c.syn) {
			KT_EXPECT_EQ(arptest::W.nframes, 1);
			if (arptest::W.nframes >= 1) {
				const uint8_t *ip = arptest::W.frames[0].b + 14;
				KT_EXPECT_EQ(be32dec(ip + 12), JAIL);
				KT_EXPECT_EQ(be32dec(ip + 16), c.want_dst);
				KT_EXPECT_EQ(ip[20 + 13] & 0x3f, 0x02);
			}
		}
		soclose(so);
	}
}

// An unbound jailed UDP socket's send binds it to the jail's address and
// sends from there.
KTEST(InPcbJail, UnboundUdpSendFromTheJail)
{
	KT_ASSERT_TRUE(world());
	jailed_thread j(JAIL);
	KT_ASSERT_TRUE(j.ok);
	struct socket *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, j.own, j.td), 0);
	struct sockaddr_in d = to(PEER, 6000);
	arptest::W.nframes = 0;
	j.in();
	int e = so->so_proto->pr_usrreqs->pru_send(so, 0, payload(8), sa(&d), nullptr, j.td);
	j.out();
	KT_EXPECT_EQ(e, 0);
	KT_EXPECT_EQ(laddr(so), JAIL);
	KT_EXPECT_NE(lport(so), 0);
	KT_ASSERT_EQ(arptest::W.nframes, 1);
	const uint8_t *ip = arptest::W.frames[0].b + 14;
	KT_EXPECT_EQ(be32dec(ip + 12), JAIL);
	KT_EXPECT_EQ(be16dec(ip + 20), lport(so));
	soclose(so);
}

// An automatic port is tried against the block's own (unspecified) address:
// a port another socket holds on a different address is passed over.
KTEST(InPcbJail, AutomaticPortPassesOverPortsOfOtherAddresses)
{
	KT_ASSERT_TRUE(world());
	const int first = ipport_firstauto, last = ipport_lastauto, randomized = ipport_randomized;
	// two ports: the first candidate is 50001, then back to 50000
	ipport_firstauto = 50000;
	ipport_lastauto = 50001;
	ipport_randomized = 0;
	udbinfo.ipi_lastport = 50000;
	struct socket *held = nullptr, *so = nullptr;
	KT_ASSERT_EQ(socreate(AF_INET, &held, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	KT_ASSERT_EQ(socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, thread0.td_ucred, &thread0), 0);
	struct sockaddr_in h = to(SECOND, 50001), me = to(JAIL, 0);
	int e1 = sobind(held, sa(&h), &thread0);
	int e2 = sobind(so, sa(&me), &thread0);
	ipport_firstauto = first;
	ipport_lastauto = last;
	ipport_randomized = randomized;
	KT_EXPECT_EQ(e1, 0);
	KT_EXPECT_EQ(e2, 0);
	KT_EXPECT_EQ(lport(so), 50000);
	soclose(so);
	soclose(held);
}
