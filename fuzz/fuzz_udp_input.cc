// UDP datagrams into the IPv4 UDP input against the booted kernel, with
// sockets of every delivery kind listening on the test unit's address
// 192.0.2.1 (the ARP fixture's family): a wildcard socket, two sockets
// sharing a port, a shared-delivery socket, a connected one and two on an
// OAM server port. Each datagram comes from 192.0.2.2 in a well-formed IPv4
// header (as IPv4 input hands it on); the UDP header and data are the
// input's. Every datagram must be delivered, dropped and counted, or
// answered; the receive buffers are emptied after each one. A crash, a
// panic, a sanitizer report or a counter that does not add up is a finding.
//
// Input: [mode] then datagrams, each [length high][length low][bytes]
//   mode bit 0: the checksum is made right before input
//   mode bit 1: the destination port is one of the listening ports (by the
//               datagram's first byte)
//   mode bit 2: to the limited broadcast address
//   mode bit 3: the first buffer holds only the IPv4 header
#include "fuzz/kfuzz_inet.h"
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

bool fz_ready;
constexpr int NSOCK = 7;
struct socket *fz_socks[NSOCK];
const uint16_t fz_ports[] = { 5000, 5001, 5002, 5003, 3503 };

struct sockaddr_in fz_sin(uint32_t addr, uint16_t port)
{
	struct sockaddr_in s = {};
	s.sin_len = sizeof(s);
	s.sin_family = AF_INET;
	s.sin_port = htobe16_k(port);
	s.sin_addr.s_addr = htobe32_k(addr);
	return s;
}

struct socket *fz_listen(uint32_t addr, uint16_t port, bool share, bool all, uint32_t peer)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_INET, &so, SOCK_DGRAM, IPPROTO_UDP, td->td_ucred, td) != 0)
		panic("fuzz_udp_input: socket");
	int on = 1;
	if (share && so_setsockopt(so, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
		panic("fuzz_udp_input: reuse-port");
	if (all && so_setsockopt(so, IPPROTO_UDP, UDP_OPT_DELIVER_ALL, &on, sizeof(on)) != 0)
		panic("fuzz_udp_input: deliver-all");
	struct sockaddr_in s = fz_sin(addr, port);
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&s), td) != 0)
		panic("fuzz_udp_input: bind %u", port);
	if (peer != 0) {
		struct sockaddr_in p = fz_sin(peer, 7000);
		if (soconnect(so, reinterpret_cast<struct sockaddr *>(&p), td) != 0)
			panic("fuzz_udp_input: connect");
	}
	return so;
}

void fz_setup(void)
{
	arptest::make();
	constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202;
	fz_socks[0] = fz_listen(0, 5000, false, false, 0);
	fz_socks[1] = fz_listen(ME, 5001, true, false, 0);
	fz_socks[2] = fz_listen(ME, 5001, true, false, 0);
	fz_socks[3] = fz_listen(0, 5002, true, true, 0);
	fz_socks[4] = fz_listen(0, 5003, false, false, PEER);
	fz_socks[5] = fz_listen(0, 3503, true, false, 0);
	fz_socks[6] = fz_listen(0, 3503, true, false, 0);
	fz_ready = true;
}

uint32_t fz_drain(void)
{
	uint32_t n = 0;
	for (struct socket *so : fz_socks) {
		SOCKBUF_LOCK(&so->so_rcv);
		for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt)
			n++;
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	return n;
}

struct mbuf *fz_datagram(const uint8_t *rec, size_t len, uint8_t mode)
{
	struct mbuf *m = kfuzz_ipv4_packet(IPPROTO_UDP, 0xc0000202, (mode & 4) ? 0xffffffffu : 0xc0000201,
	    arptest::W.unit->ifl_index, rec, len);
	if (m == nullptr)
		return nullptr;
	const struct ip *ip = mtod(m, const struct ip *);
	if (len >= sizeof(struct udphdr)) {
		if (mode & 2) {
			uint16_t port = fz_ports[rec[0] % 5];
			uint8_t p[2] = { (uint8_t)(port >> 8), (uint8_t)port };
			m_copyback(m, (int)sizeof(struct ip) + 2, 2, p);
		}
		if (mode & 1) {
			uint8_t zero[2] = {};
			m_copyback(m, (int)sizeof(struct ip) + 6, 2, zero);
			uint16_t sum = in_pseudo_cksum(m, (int)sizeof(struct ip), (int)len, ip->ip_src, ip->ip_dst, IPPROTO_UDP);
			uint8_t b[2] = { (uint8_t)(sum >> 8), (uint8_t)sum };
			m_copyback(m, (int)sizeof(struct ip) + 6, 2, b);
		}
	}
	if (!(mode & 8) && (m = m_pullup(m, m->m_pkthdr.len < MHLEN ? m->m_pkthdr.len : MHLEN)) == nullptr)
		return nullptr;
	return m;
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len > IP_MAXPACKET - sizeof(struct ip))
			continue;
		struct mbuf *m = fz_datagram(rec, len, mode);
		if (m == nullptr)
			continue;
		struct udpstat_t before = udpstat;
		udp_input(m, (int)sizeof(struct ip));
		uint32_t got = fz_drain();
		const uint32_t *b = before.c, *a = udpstat.c;
		uint32_t dropped = (a[UDPS_HDROPS] - b[UDPS_HDROPS]) + (a[UDPS_BADSUM] - b[UDPS_BADSUM]) +
		    (a[UDPS_BADLEN] - b[UDPS_BADLEN]) + (a[UDPS_NOPORT] - b[UDPS_NOPORT]);
		if (a[UDPS_IPACKETS] - b[UDPS_IPACKETS] != 1)
			panic("fuzz_udp_input: %u datagrams counted for one", a[UDPS_IPACKETS] - b[UDPS_IPACKETS]);
		if (dropped > 1)
			panic("fuzz_udp_input: one datagram dropped %u times", dropped);
		if (dropped == 1 && got != 0)
			panic("fuzz_udp_input: a dropped datagram was delivered %u times", got);
		if (got > NSOCK)
			panic("fuzz_udp_input: one datagram delivered %u times", got);
		arptest::W.nframes = 0;
	}
	return 0;
}
