#ifndef _TESTS_SYS_NETINET_TCP_TCP_SEGMENTS_H_
#define _TESTS_SYS_NETINET_TCP_TCP_SEGMENTS_H_

// Segments from a peer at 192.0.2.2:45000 to a listener of ours at
// 192.0.2.1:7200 as IPv4 input hands them to TCP, over the ARP fixture's
// device (the peer's address resolved).
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_syncache.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace tcpseg {

inline constexpr uint32_t ME = 0xc0000201, PEER = 0xc0000202;
inline constexpr uint16_t LPORT = 7200, FPORT = 45000;

// A segment with optlen bytes of options (a multiple of 4) and dlen bytes
// of data, from the peer's port fport.
inline struct mbuf *segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t win, const uint8_t *opts = nullptr,
    int optlen = 0, uint16_t fport = FPORT, const void *data = nullptr, int dlen = 0)
{
	static uint8_t b[80 + 1500];
	if (optlen < 0 || optlen > 40 || dlen < 0 || dlen > 1500)
		return nullptr;
	memset(b, 0, sizeof(b));
	const int len = 40 + optlen + dlen;
	auto *ip = reinterpret_cast<struct ip *>(b);
	ip->ip_vhl = 0x45;
	be16enc(&ip->ip_len, (uint16_t)len);
	ip->ip_ttl = 64;
	ip->ip_p = IPPROTO_TCP;
	ip->ip_src.s_addr = htobe32_k(PEER);
	ip->ip_dst.s_addr = htobe32_k(ME);
	be16enc(b + 20, fport);
	be16enc(b + 22, LPORT);
	be32enc(b + 24, seq);
	be32enc(b + 28, ack);
	b[32] = (uint8_t)(((20 + optlen) / 4) << 4);
	b[33] = flags;
	be16enc(b + 34, win);
	if (optlen > 0)
		memcpy(b + 40, opts, (size_t)optlen);
	if (dlen > 0)
		memcpy(b + 40 + optlen, data, (size_t)dlen);
	struct mbuf *m = m_devget(reinterpret_cast<char *>(b), len, 0, arptest::W.unit->ifl_index, nullptr);
	if (m != nullptr)
		be16enc(mtod(m, uint8_t *) + 36, in_pseudo_cksum(m, 20, len - 20, ip->ip_src, ip->ip_dst, IPPROTO_TCP));
	return m;
}

inline void input(struct mbuf *m)
{
	if (m != nullptr)
		tcp_input(m, 20);
}

// Our end of the connection from the peer's port fport, or null.
inline struct tcpcb *connection(uint16_t fport = FPORT)
{
	INP_INFO_RLOCK(&tcbinfo);
	struct in_addr f = { htobe32_k(PEER) }, l = { htobe32_k(ME) };
	struct inpcb *inp = in_pcblookup_hash(&tcbinfo, f, htobe16_k(fport), l, htobe16_k(LPORT), 0, 0);
	INP_INFO_RUNLOCK(&tcbinfo);
	return inp != nullptr ? intotcpcb(inp) : nullptr;
}

// A socket listening on LPORT, in the fixture as it stands (its routes
// kept).
inline struct socket *relisten(void)
{
	struct socket *ls = nullptr;
	if (socreate(AF_INET, &ls, SOCK_STREAM, IPPROTO_TCP, thread0.td_ucred, &thread0) != 0)
		return nullptr;
	struct sockaddr_in me = {};
	me.sin_len = sizeof(me);
	me.sin_family = AF_INET;
	me.sin_port = htobe16_k(LPORT);
	if (sobind(ls, reinterpret_cast<struct sockaddr *>(&me), &thread0) != 0 || solisten(ls, 8, &thread0) != 0) {
		soclose(ls);
		return nullptr;
	}
	return ls;
}

// The fixture with the peer resolved and a socket listening on LPORT.
inline struct socket *listener(void)
{
	arptest::make();
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0, 0x02 };
	arptest::sdl l2(mac);
	if (arptest::arp_req(RT_OP_ADD, PEER, l2.b) != 0)
		return nullptr;
	return relisten();
}

// Sets the socket's IPv4 options: IP_OPTIONS, or with a first hop's slot
// (first nonzero) the IP_RETOPTS record.
inline int set_ip_options(struct socket *so, const uint8_t *opts, int optlen, uint16_t first)
{
	struct ipoption_rec rec = {};
	rec.ipopt_len = (uint16_t)optlen;
	rec.ipopt_first = first;
	if (optlen > 0)
		memcpy(rec.ipopt_list, opts, (size_t)optlen);
	struct sockopt o = { SOPT_SET, IPPROTO_IP, first != 0 ? IP_RETOPTS : IP_OPTIONS,
		first != 0 ? static_cast<void *>(&rec) : const_cast<uint8_t *>(opts),
		first != 0 ? (size_t)(4 + optlen) : (size_t)optlen, nullptr };
	return sosetopt(so, &o);
}

// The listener's half-open connection from the peer's port fport, or null.
inline struct syncache *half_open(struct tcpcb *ltp, uint16_t fport = FPORT)
{
	for (struct syncache *sc = ltp->t_synq; sc != nullptr; sc = sc->sc_tplink_next)
		if (sc->sc_inc.inc_fport == htobe16_k(fport))
			return sc;
	return nullptr;
}

// A connection from the peer's port fport, accepted through the
// listener ls; the segments after the handshake start at 1001.
inline struct tcpcb *accept_from(struct socket *ls, uint16_t fport)
{
	input(segment(TH_SYN, 1000, 0, 65535, nullptr, 0, fport));
	struct syncache *sc = half_open(sototcpcb(ls), fport);
	if (sc == nullptr)
		return nullptr;
	input(segment(TH_ACK, 1001, sc->sc_iss + 1, 65535, nullptr, 0, fport));
	return connection(fport);
}

// A connection from the peer, accepted through a new listener (*ls); the
// segments after the handshake start at 1001.
// fresh: in a new fixture, else in the one standing.
inline struct tcpcb *accepted(struct socket **ls, bool fresh = true)
{
	if ((*ls = fresh ? listener() : relisten()) == nullptr)
		return nullptr;
	return accept_from(*ls, FPORT);
}

} // namespace tcpseg

#endif
