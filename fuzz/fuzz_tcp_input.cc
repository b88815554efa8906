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
// Input: [mode] then segments, each [length high][length low][bytes]
//   mode bit 0: the checksum is made right before input
//   mode bit 1: the ports are the listener's, the connection's or a
//               closed port's (by the segment's first byte)
//   mode bit 2: sequence and acknowledgement numbers are taken as offsets
//               from the connection's next expected and oldest unacknowledged
//   mode bit 3: the first buffer holds only the IPv4 header
#include "fuzz/kfuzz_inet.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202;
constexpr uint16_t LISTEN_PORT = 7000, CONN_LPORT = 7100, CONN_FPORT = 7001, CLOSED_PORT = 7999;
bool fz_ready;
struct socket *fz_listener;

struct sockaddr_in fz_sin(uint32_t addr, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = in_htons(port);
	s.sin_addr.s_addr = in_htonl(addr);
	return s;
}

struct mbuf *fz_segment(const uint8_t *rec, size_t len)
{
	return kfuzz_ipv4_packet(IPPROTO_TCP, PEER, ME, arptest::W.unit->ifl_index, rec, len);
}

void fz_fix(struct mbuf *m, size_t len, uint8_t mode, struct tcpcb *tp)
{
	constexpr int off = (int)sizeof(struct ip);
	if (len < sizeof(struct tcphdr))
		return;
	uint8_t first = 0;
	m_copydata(m, off, 1, &first);
	if (mode & 2) {
		static const uint16_t ports[3][2] = { { 40000, LISTEN_PORT }, { CONN_FPORT, CONN_LPORT },
			{ 40001, CLOSED_PORT } };
		const uint16_t *p = ports[first % 3];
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
		uint16_t sum = in_pseudo_cksum(m, off, (int)len, ip->ip_src, ip->ip_dst, IPPROTO_TCP);
		uint8_t b[2] = { (uint8_t)(sum >> 8), (uint8_t)sum };
		m_copyback(m, off + 16, 2, b);
	}
}

void fz_input(struct mbuf *m, uint8_t mode)
{
	if (!(mode & 8) && (m = m_pullup(m, m->m_pkthdr.len < MHLEN ? m->m_pkthdr.len : MHLEN)) == nullptr)
		return;
	uint32_t before = tcpstat.c[TCPS_RCVTOTAL];
	tcp_input(m, (int)sizeof(struct ip));
	if (tcpstat.c[TCPS_RCVTOTAL] - before != 1)
		panic("fuzz_tcp_input: %u segments counted for one", tcpstat.c[TCPS_RCVTOTAL] - before);
}

// The connection of this input: connected, its SYN answered.
struct socket *fz_connect(void)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	if (socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, td->td_ucred, td) != 0)
		panic("fuzz_tcp_input: socket");
	SOCK_LOCK(so);
	so->so_state |= SS_NBIO;
	SOCK_UNLOCK(so);
	struct sockaddr_in me = fz_sin(ME, CONN_LPORT), peer = fz_sin(PEER, CONN_FPORT);
	int on = 1;
	(void)so_setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&me), td) != 0)
		panic("fuzz_tcp_input: bind");
	if (soconnect(so, reinterpret_cast<struct sockaddr *>(&peer), td) != 0)
		panic("fuzz_tcp_input: connect");
	struct tcpcb *tp = sototcpcb(so);
	uint8_t syn[24] = {};
	be16enc(syn, CONN_FPORT);
	be16enc(syn + 2, CONN_LPORT);
	be32enc(syn + 4, 0x10000000);
	be32enc(syn + 8, tp->iss + 1);
	syn[12] = 6 << 4;
	syn[13] = TH_SYN | TH_ACK;
	be16enc(syn + 14, 65535);
	syn[20] = TCPOPT_MAXSEG;
	syn[21] = TCPOLEN_MAXSEG;
	be16enc(syn + 22, 1460);
	struct mbuf *m = fz_segment(syn, sizeof(syn));
	if (m != nullptr) {
		fz_fix(m, sizeof(syn), 1, nullptr);
		fz_input(m, 0);
	}
	return so;
}

void fz_make_listener(void)
{
	struct thread *td = curthread;
	if (socreate(AF_INET, &fz_listener, SOCK_STREAM, IPPROTO_TCP, td->td_ucred, td) != 0)
		panic("fuzz_tcp_input: listener");
	struct sockaddr_in s = fz_sin(0, LISTEN_PORT);
	int on = 1;
	(void)so_setsockopt(fz_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	if (sobind(fz_listener, reinterpret_cast<struct sockaddr *>(&s), td) != 0 || solisten(fz_listener, 8, td) != 0)
		panic("fuzz_tcp_input: listen");
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready) {
		arptest::make();
		fz_make_listener();
		fz_ready = true;
	}
	if (size < 1 || size > 65536)
		return 0;
	uint32_t pcbs = tcbinfo.ipi_count;
	uint8_t mode = data[0];
	data++;
	size--;
	struct socket *so = fz_connect();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len > IP_MAXPACKET - sizeof(struct ip))
			continue;
		struct mbuf *m = fz_segment(rec, len);
		if (m == nullptr)
			continue;
		struct inpcb *inp = sotoinpcb(so);
		struct tcpcb *tp = inp != nullptr && !(inp->inp_vflag & INP_DROPPED) ? intotcpcb(inp) : nullptr;
		fz_fix(m, len, mode, tp);
		fz_input(m, mode);
		arptest::W.nframes = 0;
	}
	// Everything this input made goes: the connection is reset and the
	// listener's queues emptied (closing it aborts them; it is made again).
	struct linger l = { 1, 0 };
	(void)so_setsockopt(so, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
	soclose(so);
	soclose(fz_listener);
	fz_make_listener();
	if (tcbinfo.ipi_count != pcbs)
		panic("fuzz_tcp_input: %u blocks left from one input", tcbinfo.ipi_count - pcbs);
	return 0;
}
