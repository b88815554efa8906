// TCP segments into the IPv4 TCP input against the booted kernel, on the
// test unit's address 192.0.2.1 (the ARP fixture's family): a listening
// socket on port 7000, a connection from port 7100 to 192.0.2.2:7001 made
// anew for every input (its SYN answered by a SYN+ACK of the shim's, so it
// is established), and closed ports. Each segment comes from 192.0.2.2 in
// a well-formed IPv4 header (as IPv4 input hands it on); the TCP header,
// options and data are the input's. Every segment must be counted once
// and handled without a crash, a panic, a sanitizer report or a leak of
// connections between inputs.
//
// Two more listeners expect signatures from the peer: port 7002 the MD5
// option, port 7003 the authentication option (AES-CMAC, key id 5). The
// connection offers SACK and the shim's SYN+ACK permits it.
//
// Input: [mode] then segments, each [length high][length low][bytes]
//   mode bit 0: the checksum is made right before input
//   mode bit 1: the ports are the listener's, the connection's, a closed
//               port's or a signing listener's (by the segment's first
//               byte)
//   mode bit 2: sequence and acknowledgement numbers are taken as offsets
//               from the connection's next expected and oldest unacknowledged
//   mode bit 3: the first buffer holds only the IPv4 header
//   mode bit 4: SYN cookies on
//   mode bit 5: IPv6: the segments come from 2001:db8::2 to 2001:db8::1
//               (the neighbour-discovery fixture's unit) through the IPv6
//               entry, to IPv6-only listeners on the same ports (signing
//               ones keyed for the IPv6 peer) and an IPv6 connection; bit 3
//               then leaves the TCP header in a buffer of its own (the
//               entry drops what it cannot make contiguous)
#include "fuzz/kfuzz_inet.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netinet6/nd6_fixture.h"
#include "tests/sys/netkey/kt_pfkey.h"

namespace {

constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202;
constexpr uint16_t LISTEN_PORT = 7000, CONN_LPORT = 7100, CONN_FPORT = 7001, CLOSED_PORT = 7999, MD5_PORT = 7002,
		   AUTH_PORT = 7003;
bool fz_ready;
struct socket *fz_listener, *fz_md5_listener, *fz_auth_listener;
struct socket *fz_listeners6[3];
constexpr int HDR6 = (int)sizeof(struct ip6_hdr);

struct sockaddr_in6 fz_sin6(const char *addr, uint16_t port)
{
	struct sockaddr_in6 s = {};
	s.sin6_len = sizeof(s);
	s.sin6_family = AF_INET6_FAMILY;
	s.sin6_port = htobe16_k(port);
	if (addr != nullptr)
		s.sin6_addr = nd6test::a6(addr);
	return s;
}

// An IPv6 segment from the peer, the fixed header in a buffer of its own
// when split is set.
struct mbuf *fz_segment6(const uint8_t *rec, size_t len, bool split)
{
	uint8_t h[HDR6] = {};
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(h);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)len);
	ip6->ip6_nxt = IPPROTO_TCP;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = nd6test::a6("2001:db8::2");
	ip6->ip6_dst = nd6test::a6("2001:db8::1");
	struct mbuf *m = m_devget((char *)h, HDR6, 0, nd6test::W.unit->ifl_index, nullptr);
	if (m == nullptr)
		return nullptr;
	if (len > 0) {
		if (!split && HDR6 + len <= (size_t)MHLEN) {
			m_copyback(m, HDR6, (int)len, rec);
		} else {
			struct mbuf *rest = m_getm(nullptr, (int)len, M_NOWAIT, MT_DATA);
			if (rest == nullptr) {
				m_freem(m);
				return nullptr;
			}
			m_copyback(rest, 0, (int)len, rec);
			m->m_next = rest;
			m->m_pkthdr.len += (int)len;
		}
	}
	return m;
}

struct sockaddr_in fz_sin(uint32_t addr, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = htobe16_k(port);
	s.sin_addr.s_addr = htobe32_k(addr);
	return s;
}

struct mbuf *fz_segment(const uint8_t *rec, size_t len)
{
	return kfuzz_ipv4_packet(IPPROTO_TCP, PEER, ME, arptest::W.unit->ifl_index, rec, len);
}

void fz_fix(struct mbuf *m, size_t len, uint8_t mode, struct tcpcb *tp)
{
	bool v6 = (mode & 0x20) != 0;
	int off = v6 ? HDR6 : (int)sizeof(struct ip);
	if (len < sizeof(struct tcphdr))
		return;
	uint8_t first = 0;
	m_copydata(m, off, 1, &first);
	if (mode & 2) {
		static const uint16_t ports[5][2] = { { 40000, LISTEN_PORT }, { CONN_FPORT, CONN_LPORT },
			{ 40001, CLOSED_PORT }, { 40002, MD5_PORT }, { 40003, AUTH_PORT } };
		const uint16_t *p = ports[first % 5];
		uint8_t b[4] = { (uint8_t)(p[0] >> 8), (uint8_t)p[0], (uint8_t)(p[1] >> 8), (uint8_t)p[1] };
		m_copyback(m, off, 4, b);
	}
	if ((mode & 4) && tp != nullptr) {
		uint8_t b[8];
		m_copydata(m, off + 4, 8, b);
		uint32_t seq = be32dec(b) + tp->rcv_nxt, ack = be32dec(b + 4) + tp->snd_una;
		be32enc(b, seq);
		be32enc(b + 4, ack);
		m_copyback(m, off + 4, 8, b);
	}
	if (mode & 1) {
		uint8_t zero[2] = {};
		m_copyback(m, off + 16, 2, zero);
		auto *ip = mtod(m, struct ip *);
		uint16_t sum = v6 ? in6_cksum(m, IPPROTO_TCP, off, (int)len)
				  : in_pseudo_cksum(m, off, (int)len, ip->ip_src, ip->ip_dst, IPPROTO_TCP);
		uint8_t b[2] = { (uint8_t)(sum >> 8), (uint8_t)sum };
		m_copyback(m, off + 16, 2, b);
	}
}

void fz_input(struct mbuf *m, uint8_t mode)
{
	uint32_t before = tcpstat.c[TCPS_RCVTOTAL];
	if (mode & 0x20) {
		// The IPv6 entry counts only what it hands on.
		int off = HDR6;
		struct mbuf *mp = m;
		int r = tcp6_input(&mp, &off, IPPROTO_TCP);
		if (tcpstat.c[TCPS_RCVTOTAL] - before != (r == IP6_DONE ? 1u : 0u))
			panic("fuzz_tcp_input: %u IPv6 segments counted for one", tcpstat.c[TCPS_RCVTOTAL] - before);
		return;
	}
	if (!(mode & 8) && (m = m_pullup(m, m->m_pkthdr.len < MHLEN ? m->m_pkthdr.len : MHLEN)) == nullptr)
		return;
	tcp_input(m, (int)sizeof(struct ip));
	if (tcpstat.c[TCPS_RCVTOTAL] - before != 1)
		panic("fuzz_tcp_input: %u segments counted for one", tcpstat.c[TCPS_RCVTOTAL] - before);
}

// The connection of this input (IPv6 with v6): connected, its SYN
// answered.
struct socket *fz_connect(bool v6)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	if (socreate(v6 ? AF_INET6_FAMILY : AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, td->td_ucred, td) != 0)
		panic("fuzz_tcp_input: socket");
	SOCK_LOCK(so);
	so->so_state |= SS_NBIO;
	SOCK_UNLOCK(so);
	struct sockaddr_in me = fz_sin(ME, CONN_LPORT), peer = fz_sin(PEER, CONN_FPORT);
	struct sockaddr_in6 me6 = fz_sin6("2001:db8::1", CONN_LPORT), peer6 = fz_sin6("2001:db8::2", CONN_FPORT);
	int on = 1;
	(void)so_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (sobind(so, v6 ? reinterpret_cast<struct sockaddr *>(&me6) : reinterpret_cast<struct sockaddr *>(&me), td) != 0)
		panic("fuzz_tcp_input: bind");
	if (soconnect(so, v6 ? reinterpret_cast<struct sockaddr *>(&peer6) : reinterpret_cast<struct sockaddr *>(&peer),
		td) != 0)
		panic("fuzz_tcp_input: connect");
	struct tcpcb *tp = sototcpcb(so);
	uint8_t syn[28] = {};
	be16enc(syn, CONN_FPORT);
	be16enc(syn + 2, CONN_LPORT);
	be32enc(syn + 4, 0x10000000);
	be32enc(syn + 8, tp->iss + 1);
	syn[12] = 7 << 4;
	syn[13] = TH_SYN | TH_ACK;
	be16enc(syn + 14, 65535);
	syn[20] = TCPOPT_MAXSEG;
	syn[21] = TCPOLEN_MAXSEG;
	be16enc(syn + 22, 1460);
	syn[24] = TCPOPT_NOP;
	syn[25] = TCPOPT_NOP;
	syn[26] = TCPOPT_SACK_PERMITTED;
	syn[27] = TCPOLEN_SACK_PERMITTED;
	struct mbuf *m = v6 ? fz_segment6(syn, sizeof(syn), false) : fz_segment(syn, sizeof(syn));
	uint8_t mode = v6 ? 0x21 : 1;
	if (m != nullptr) {
		fz_fix(m, sizeof(syn), mode, nullptr);
		fz_input(m, mode & ~1);
	}
	return so;
}

struct socket *fz_make_listener(uint16_t port)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, td->td_ucred, td) != 0)
		panic("fuzz_tcp_input: listener");
	struct sockaddr_in s = fz_sin(0, port);
	int on = 1;
	(void)so_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&s), td) != 0 || solisten(so, 8, td) != 0)
		panic("fuzz_tcp_input: listen");
	return so;
}

// An IPv6-only listener on the port of every IPv6 address.
struct socket *fz_make_listener6(uint16_t port)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	if (socreate(AF_INET6_FAMILY, &so, SOCK_STREAM, IPPROTO_TCP, td->td_ucred, td) != 0)
		panic("fuzz_tcp_input: listener6");
	struct sockaddr_in6 s = fz_sin6(nullptr, port);
	int on = 1;
	(void)so_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	(void)so_setsockopt(so, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&s), td) != 0 || solisten(so, 8, td) != 0)
		panic("fuzz_tcp_input: listen6");
	return so;
}

void fz_make_listeners(void)
{
	fz_listener = fz_make_listener(LISTEN_PORT);
	fz_md5_listener = fz_make_listener(MD5_PORT);
	fz_auth_listener = fz_make_listener(AUTH_PORT);
	fz_listeners6[0] = fz_make_listener6(LISTEN_PORT);
	fz_listeners6[1] = fz_make_listener6(MD5_PORT);
	fz_listeners6[2] = fz_make_listener6(AUTH_PORT);
}

void fz_close_listeners(void)
{
	soclose(fz_listener);
	soclose(fz_md5_listener);
	soclose(fz_auth_listener);
	for (struct socket *so : fz_listeners6)
		soclose(so);
}

// The peer's keys, added through a PF_KEY socket as a key manager does:
// MD5 for one port, a key chain for the other.
void fz_keys(void)
{
	struct socket *so = kt_pfkey_socket();
	uint8_t peer[4];
	be32enc(peer, PEER);
	struct in6_addr peer6 = nd6test::a6("2001:db8::2");
	if (kt_tcpsig_sa(so, AF_INET, peer, MD5_PORT, "fuzz-md5") != 0 ||
	    kt_tcpsig_sa(so, AF_INET6, peer6.s6_addr, MD5_PORT, "fuzz-md5") != 0)
		panic("fuzz_tcp_input: md5 key");
	if (kt_keychain_key(so, "chain", 5, 0, "sixteen byte key") != 0)
		panic("fuzz_tcp_input: key chain");
	if (kt_tcpsig_sa(so, AF_INET, peer, AUTH_PORT, "chain", SADB_KIND_KEYCHAIN, SADB_AALG_AES_CMAC) != 0 ||
	    kt_tcpsig_sa(so, AF_INET6, peer6.s6_addr, AUTH_PORT, "chain", SADB_KIND_KEYCHAIN, SADB_AALG_AES_CMAC) != 0)
		panic("fuzz_tcp_input: auth key");
	soclose(so);
}

// Connections that reached TIME_WAIT end now rather than after 2 MSL.
void fz_end_time_wait(void)
{
	INP_INFO_WLOCK(&tcbinfo);
	for (bool again = true; again;) {
		again = false;
		struct inpcb *inp;
		LIST_FOREACH(inp, &tcb, inp_list) {
			if ((inp->inp_vflag & INP_TIMEWAIT) && inp->inp_ppcb != nullptr) {
				INP_WLOCK(inp);
				tcp_twclose(static_cast<struct tcptw *>(inp->inp_ppcb), 0);
				again = true;
				break;
			}
		}
	}
	INP_INFO_WUNLOCK(&tcbinfo);
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready) {
		arptest::make();
		if (!nd6test::make())
			panic("fuzz_tcp_input: IPv6 unit");
		fz_keys();
		fz_make_listeners();
		fz_ready = true;
	}
	if (size < 1 || size > 65536)
		return 0;
	uint32_t pcbs = tcbinfo.ipi_count;
	uint8_t mode = data[0];
	data++;
	size--;
	tcp_syncookies = (mode & 0x10) != 0;
	bool v6 = (mode & 0x20) != 0;
	struct socket *so = fz_connect(v6);
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len > IP_MAXPACKET - sizeof(struct ip))
			continue;
		struct mbuf *m = v6 ? fz_segment6(rec, len, (mode & 8) != 0) : fz_segment(rec, len);
		if (m == nullptr)
			continue;
		struct inpcb *inp = sotoinpcb(so);
		struct tcpcb *tp = inp != nullptr && !(inp->inp_vflag & (INP_DROPPED | INP_TIMEWAIT)) ? intotcpcb(inp) : nullptr;
		fz_fix(m, len, mode, tp);
		fz_input(m, mode);
		arptest::W.nframes = 0;
		nd6test::W.nframes = 0;
	}
	// Everything this input made goes: the connection is reset and the
	// listener's queues emptied (closing it aborts them; it is made again).
	struct linger l = { 1, 0 };
	(void)so_setsockopt(so, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	soclose(so);
	fz_close_listeners();
	fz_end_time_wait();
	fz_make_listeners();
	if (tcbinfo.ipi_count != pcbs)
		panic("fuzz_tcp_input: %u blocks left from one input", tcbinfo.ipi_count - pcbs);
	return 0;
}
