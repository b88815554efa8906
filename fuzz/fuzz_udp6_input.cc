// UDP datagrams into the IPv6 UDP input against the booted kernel, with
// IPv6 sockets of every delivery kind listening on the test unit's
// address 2001:db8::1 (the neighbour-discovery fixture's family): a
// wildcard socket that also takes IPv4, two sockets sharing a port, a
// connected one, an IPv6-only one, and a raw socket of protocol 17 that
// checks the checksum at offset 6. Each datagram comes from 2001:db8::2 in
// a well-formed IPv6 header (as IPv6 input hands it on), with a run of
// extension bytes before it when asked; the UDP header and data are the
// input's. Every datagram must be delivered, dropped and counted, or
// answered; the receive buffers are emptied after each one. A crash, a
// panic, a sanitizer report or a counter that does not add up is a finding.
//
// Input: [mode] then datagrams, each [length high][length low][bytes]
//   mode bit 0: the checksum is made right before input
//   mode bit 1: the destination port is one of the listening ports (by the
//               datagram's first byte)
//   mode bit 2: to the all-nodes group
//   mode bit 3: the first buffer holds only the IPv6 header
//   mode bit 4: a destination-options header of 8 bytes comes first
//   mode bit 5: the payload length says one byte more than there is
//   mode bit 6: the raw socket's copy goes first
//   mode bit 7: the fixed header names an extension header (hop-by-hop,
//               routing, authentication or destination options, by the
//               datagram's second byte) that is not there: the receivers
//               that ask for every receive control message walk the
//               datagram's bytes as extension headers
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

bool fz_ready;
constexpr int NSOCK = 6;
struct socket *fz_socks[NSOCK];
const uint16_t fz_ports[] = { 5000, 5001, 5003, 5004, 7 };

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

struct socket *fz_open(int type, int proto)
{
	struct socket *so = nullptr;
	struct thread *td = curthread;
	if (socreate(AF_INET6_FAMILY, &so, type, proto, td->td_ucred, td) != 0)
		panic("fuzz_udp6_input: socket");
	return so;
}

struct socket *fz_listen(const char *addr, uint16_t port, bool share, bool v6only, const char *peer)
{
	struct socket *so = fz_open(SOCK_DGRAM, IPPROTO_UDP);
	struct thread *td = curthread;
	int on = 1;
	if (share && so_setsockopt(so, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
		panic("fuzz_udp6_input: reuse-port");
	if (v6only && so_setsockopt(so, IPPROTO_IPV6_LEVEL, IPV6_V6ONLY, &on, sizeof(on)) != 0)
		panic("fuzz_udp6_input: v6only");
	struct sockaddr_in6 s = fz_sin6(addr, port);
	if (sobind(so, reinterpret_cast<struct sockaddr *>(&s), td) != 0)
		panic("fuzz_udp6_input: bind %u", port);
	if (peer != nullptr) {
		struct sockaddr_in6 p = fz_sin6(peer, 7000);
		if (soconnect(so, reinterpret_cast<struct sockaddr *>(&p), td) != 0)
			panic("fuzz_udp6_input: connect");
	}
	return so;
}

void fz_setup(void)
{
	if (!nd6test::make())
		panic("fuzz_udp6_input: no IPv6 family to feed");
	fz_socks[0] = fz_listen(nullptr, 5000, false, false, nullptr);
	fz_socks[1] = fz_listen("2001:db8::1", 5001, true, false, nullptr);
	fz_socks[2] = fz_listen("2001:db8::1", 5001, true, false, nullptr);
	fz_socks[3] = fz_listen(nullptr, 5003, false, false, "2001:db8::2");
	fz_socks[4] = fz_listen(nullptr, 5004, false, true, nullptr);
	fz_socks[5] = fz_open(SOCK_RAW, IPPROTO_UDP);
	int six = 6;
	if (so_setsockopt(fz_socks[5], IPPROTO_IPV6_LEVEL, IPV6_CHECKSUM, &six, sizeof(six)) != 0)
		panic("fuzz_udp6_input: raw checksum");
	// The wildcard, one sharing and the raw socket ask for every receive
	// control message (the sharing one in the older form).
	// The options of the header copies need a privilege the fuzzing
	// thread lacks: their flags are set as the options would.
	static const int recv_opts[] = { IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS, IPV6_RECVRTHDR,
		IPV6_RECVRTBL, IPV6_RECVNXTHDR, IPV6_RECVTAG54, IPV6_RECVTAG32, IPV6_RECVTAG107 };
	int on = 1;
	const int askers[] = { 0, 5 };
	for (int i : askers) {
		for (int opt : recv_opts)
			if (so_setsockopt(fz_socks[i], IPPROTO_IPV6_LEVEL, opt, &on, sizeof(on)) != 0)
				panic("fuzz_udp6_input: receive option %d", opt);
		sotoinpcb(fz_socks[i])->inp_flags |= IN6P_HOPOPTS | IN6P_DSTOPTS;
		ip6_recv_hopopts[IPPROTO_UDP]++;
	}
	static const int older[] = { IPV6_2292PKTINFO, IPV6_2292HOPLIMIT, IPV6_2292RTHDR };
	for (int opt : older)
		if (so_setsockopt(fz_socks[1], IPPROTO_IPV6_LEVEL, opt, &on, sizeof(on)) != 0)
			panic("fuzz_udp6_input: older receive option %d", opt);
	sotoinpcb(fz_socks[1])->inp_flags |= IN6P_HOPOPTS | IN6P_DSTOPTS;
	ip6_recv_hopopts[IPPROTO_UDP]++;
	if (so_setsockopt(fz_socks[0], SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) != 0)
		panic("fuzz_udp6_input: time stamps");
	fz_ready = true;
}

uint32_t fz_drain(int first, int last)
{
	uint32_t n = 0;
	for (int i = first; i <= last; i++) {
		struct socket *so = fz_socks[i];
		SOCKBUF_LOCK(&so->so_rcv);
		for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt)
			n++;
		sbflush_locked(&so->so_rcv);
		SOCKBUF_UNLOCK(&so->so_rcv);
	}
	return n;
}

constexpr int HDR = (int)sizeof(struct ip6_hdr), DOPT = 8;

// The datagram in its IPv6 header; *off: where UDP starts.
struct mbuf *fz_datagram(const uint8_t *rec, size_t len, uint8_t mode, int *off)
{
	int ext = (mode & 0x10) ? DOPT : 0;
	*off = HDR + ext;
	size_t total = (size_t)*off + len;
	if (total > 0xffff)
		return nullptr;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m->m_len = m->m_pkthdr.len = 0;
	uint8_t head[HDR + DOPT] = {};
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(head);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)(total - HDR + ((mode & 0x20) ? 1 : 0)));
	ip6->ip6_nxt = ext != 0 ? IPPROTO_DSTOPTS : IPPROTO_UDP;
	if ((mode & 0x80) && len >= 2) {
		static const uint8_t claimed[4] = { 0, 43, 51, 60 };
		ip6->ip6_nxt = claimed[rec[1] & 3];
		ip6->ip6_vfc[1] = rec[1];
	}
	ip6->ip6_hlim = 64;
	ip6->ip6_src = nd6test::a6("2001:db8::2");
	ip6->ip6_dst = (mode & 4) ? in6addr_linklocal_allnodes : nd6test::a6("2001:db8::1");
	// PadN over the rest of the options header.
	head[HDR] = IPPROTO_UDP;
	head[HDR + 2] = 1;
	head[HDR + 3] = 4;
	if (!m_append(m, *off, head) || (len != 0 && !m_append(m, (int)len, rec))) {
		m_freem(m);
		return nullptr;
	}
	m->m_pkthdr.rcvidx = nd6test::W.unit->ifl_index;
	if (len >= sizeof(struct udphdr)) {
		if (mode & 2) {
			uint16_t port = fz_ports[rec[0] % 5];
			uint8_t p[2] = { (uint8_t)(port >> 8), (uint8_t)port };
			m_copyback(m, *off + 2, 2, p);
		}
		if (mode & 1) {
			uint8_t zero[2] = {};
			m_copyback(m, *off + 6, 2, zero);
			uint16_t sum = in6_cksum(m, IPPROTO_UDP, *off, (int)len);
			uint8_t b[2] = { (uint8_t)(sum >> 8), (uint8_t)sum };
			m_copyback(m, *off + 6, 2, b);
		}
	}
	int keep = (mode & 8) ? HDR : (m->m_pkthdr.len < MHLEN ? m->m_pkthdr.len : MHLEN);
	if ((m = m_pullup(m, keep)) == nullptr)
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
		int off;
		struct mbuf *m = fz_datagram(rec, len, mode, &off);
		if (m == nullptr)
			continue;
		if (mode & 0x40) {
			struct mbuf *c = m_copypacket(m, M_NOWAIT);
			int coff = off;
			if (c != nullptr)
				(void)rip6_input(&c, &coff, IPPROTO_UDP);
			if (c != nullptr)
				panic("fuzz_udp6_input: the raw input kept its packet");
			if (fz_drain(5, 5) > 1)
				panic("fuzz_udp6_input: one raw packet delivered twice");
		}
		struct udpstat_t before = udpstat;
		struct mbuf *in = m;
		int r = udp6_input(&in, &off, IPPROTO_UDP);
		if (in != nullptr)
			panic("fuzz_udp6_input: the input kept its datagram");
		if (r != IP6_DONE && r != IP6_GONE)
			panic("fuzz_udp6_input: the input answered %d", r);
		uint32_t got = fz_drain(0, NSOCK - 2);
		const uint32_t *b = before.c, *a = udpstat.c;
		uint32_t dropped = (a[UDPS_HDROPS] - b[UDPS_HDROPS]) + (a[UDPS_BADSUM] - b[UDPS_BADSUM]) +
		    (a[UDPS_NOSUM] - b[UDPS_NOSUM]) + (a[UDPS_BADLEN] - b[UDPS_BADLEN]) + (a[UDPS_NOPORT] - b[UDPS_NOPORT]);
		uint32_t counted = a[UDPS_IPACKETS] - b[UDPS_IPACKETS];
		if (counted > 1)
			panic("fuzz_udp6_input: %u datagrams counted for one", counted);
		if (counted == 0 && a[UDPS_HDROPS] == b[UDPS_HDROPS])
			panic("fuzz_udp6_input: a datagram neither counted nor dropped short");
		if (dropped > 1)
			panic("fuzz_udp6_input: one datagram dropped %u times", dropped);
		if (dropped == 1 && got != 0)
			panic("fuzz_udp6_input: a dropped datagram was delivered %u times", got);
		uint32_t full = a[UDPS_FULLSOCK] - b[UDPS_FULLSOCK];
		if (r == IP6_DONE ? got + full == 0 : got != 0)
			panic("fuzz_udp6_input: answered %d with %u deliveries", r, got);
		if (got > NSOCK - 1)
			panic("fuzz_udp6_input: one datagram delivered %u times", got);
		nd6test::W.nframes = 0;
	}
	return 0;
}
