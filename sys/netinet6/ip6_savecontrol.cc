// Control messages of received IPv6 packets: what a socket asked for with
// its receive options, in a fixed order, in one control buffer.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/time.h"

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int32_t SOL_SOCKET_LEVEL = 0xffff;
constexpr int32_t SCM_TIMESTAMP_TYPE = 2;
constexpr int CM_TCLASS = 61, CM_RTBL = 67, CM_NXTHDR = 72, CM_TAG54 = 73, CM_TAG32 = 79, CM_TAG107 = 81;
constexpr int TAG_L2IFL = 32, TAG_L2SRC = 54, TAG_107 = 107;
constexpr uint8_t EH_HOPOPTS = 0, EH_ROUTING = 43, EH_AH = 51, EH_DSTOPTS = 60;
constexpr uint8_t AF_LINK_SDL = 18;

// The messages go into one control buffer: a plain mbuf, moved to a
// cluster when a long header needs it (kernel stacks are small); a
// message that does not fit, or a buffer that cannot be had, is left out.
struct cbuild {
	struct mbuf *m;
	int cap;
};

void put(struct cbuild *c, int32_t level, int32_t type, const void *data, int dlen)
{
	int total = (int)sizeof(struct ip6_cmsghdr) + dlen, padded = (total + 3) & ~3;
	if (dlen < 0)
		return;
	int have = c->m != nullptr ? c->m->m_len : 0;
	if (c->m == nullptr || have + padded > c->cap) {
		bool big = have + padded > MLEN;
		if (have + padded > MCLBYTES)
			return;
		struct mbuf *n = big ? m_getcl(M_NOWAIT, MT_CONTROL, 0) : m_get(M_NOWAIT, MT_CONTROL);
		if (n == nullptr)
			return;
		n->m_len = have;
		if (c->m != nullptr) {
			memcpy(mtod(n, uint8_t *), mtod(c->m, uint8_t *), (size_t)have);
			m_freem(c->m);
		}
		c->m = n;
		c->cap = big ? MCLBYTES : MLEN;
	}
	uint8_t *p = mtod(c->m, uint8_t *) + have;
	struct ip6_cmsghdr h = { (uint32_t)total, level, type };
	memcpy(p, &h, sizeof(h));
	memcpy(p + sizeof(h), data, (size_t)dlen);
	memset(p + total, 0, (size_t)(padded - total));
	c->m->m_len = have + padded;
}

void put41(struct cbuild *c, int type, const void *data, int dlen) { put(c, IPPROTO_IPV6_LEVEL, type, data, dlen); }

void put_u32(struct cbuild *c, int type, uint32_t v) { put41(c, type, &v, 4); }

const uint8_t *tag_data(struct mbuf *m, int type, int need)
{
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr);
	return t != nullptr && t->m_tag_len >= need ? reinterpret_cast<const uint8_t *>(t + 1) : nullptr;
}

// An extension header's length: (second byte + 2) words of 4 for an
// authentication header, (second byte + 1) words of 8 for the others.
int ext_len(uint8_t type, uint8_t lenbyte) { return type == EH_AH ? (lenbyte + 2) * 4 : (lenbyte + 1) * 8; }

} // namespace

void ip6_savecontrol(struct inpcb *inp, struct mbuf *m, struct mbuf **mp)
{
	*mp = nullptr;
	if (inp == nullptr || m == nullptr)
		return;
	uint32_t f = inp->inp_flags, f3 = inp->inp_flags3;
	bool old = (f & IN6P_RFC2292) != 0;
	bool stamp = inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_TIMESTAMP);
	struct cbuild local = { nullptr, 0 };
	struct cbuild *c = &local;
	if (stamp) {
		struct timeval tv;
		microtime(&tv);
		uint32_t t[2] = { (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec };
		put(c, SOL_SOCKET_LEVEL, SCM_TIMESTAMP_TYPE, t, sizeof(t));
	}
	const auto *ip6 = m->m_len >= HDR ? mtod(m, const struct ip6_hdr *) : nullptr;
	if (ip6 != nullptr && (ip6->ip6_vfc[0] >> 4) == 6) {
		if (f & IN6P_PKTINFO) {
			struct in6_pktinfo pi;
			pi.ipi6_addr = ip6->ip6_dst;
			pi.ipi6_ifindex = m->m_pkthdr.rcvidx;
			put41(c, old ? IPV6_2292PKTINFO : IPV6_PKTINFO, &pi, sizeof(pi));
		}
		if (f & IN6P_HOPLIMIT)
			put_u32(c, old ? IPV6_2292HOPLIMIT : IPV6_HOPLIMIT, ip6->ip6_hlim);
		if (f & IN6P_TCLASS)
			put_u32(c, CM_TCLASS, (uint32_t)(((ip6->ip6_vfc[0] & 0x0f) << 4) | (ip6->ip6_vfc[1] >> 4)));
		// Only headers held whole in the first buffer are handed out.
		const uint8_t *p = mtod(m, const uint8_t *);
		if ((f & IN6P_HOPOPTS) && ip6->ip6_nxt == EH_HOPOPTS && m->m_len >= HDR + 2) {
			int hl = ext_len(EH_HOPOPTS, p[HDR + 1]);
			if (HDR + hl <= m->m_len)
				put41(c, old ? IPV6_2292HOPOPTS : IPV6_HOPOPTS, p + HDR, hl);
		}
		if (f & (IN6P_DSTOPTS | IN6P_RTHDR)) {
			int off = HDR;
			uint8_t nxt = ip6->ip6_nxt;
			while ((nxt == EH_HOPOPTS || nxt == EH_AH || nxt == EH_DSTOPTS || nxt == EH_ROUTING) &&
			    off + 2 <= m->m_len) {
				int hl = ext_len(nxt, p[off + 1]);
				if (off + hl > m->m_len)
					break;
				if (nxt == EH_DSTOPTS && (f & IN6P_DSTOPTS))
					put41(c, old ? IPV6_2292DSTOPTS : IPV6_DSTOPTS, p + off, hl);
				else if (nxt == EH_ROUTING && (f & IN6P_RTHDR))
					put41(c, old ? IPV6_2292RTHDR : IPV6_RTHDR, p + off, hl);
				nxt = p[off];
				off += hl;
			}
		}
		if (f & IN6P_RECVRTBL) {
			uint16_t id = in6_pcb_packet_rtbl(m);
			put_u32(c, CM_RTBL, id == MATCH_ANY_ROUTE_TABLE ? 0xffffffffu : id);
		}
		if (f & IN6P_RECVNXTHDR)
			put41(c, CM_NXTHDR, &ip6->ip6_nxt, 1);
		if (f3 & IN6P3_RECVTAG54) {
			if (const uint8_t *d = tag_data(m, TAG_L2SRC, 6))
				put41(c, CM_TAG54, d, 6);
		}
		if (f & IN6P_RECVTAG32) {
			if (const uint8_t *d = tag_data(m, TAG_L2IFL, 4)) {
				uint8_t a[8] = { 8, AF_LINK_SDL, 0, 0 };
				memcpy(a + 4, d, 4);
				put41(c, CM_TAG32, a, sizeof(a));
			}
		}
		if (f3 & IN6P3_RECVTAG107) {
			if (const uint8_t *d = tag_data(m, TAG_107, 2))
				put41(c, CM_TAG107, d, 2);
		}
	}
	*mp = c->m;
}

void ip6_notify_pmtu(struct inpcb *inp, const struct sockaddr_in6 *dst, const uint32_t *mtu)
{
	struct socket *so = inp != nullptr ? inp->inp_socket : nullptr;
	if (so == nullptr || dst == nullptr || mtu == nullptr)
		return;
	struct ip6_mtuinfo info;
	memset(&info, 0, sizeof(info));
	info.ip6m_addr = *dst;
	info.ip6m_mtu = *mtu;
	struct cbuild c = { nullptr, 0 };
	put41(&c, IPV6_PATHMTU, &info, (int)sizeof(info));
	if (c.m == nullptr)
		return;
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(dst), nullptr, c.m) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(c.m);
		return;
	}
	sorwakeup_locked(so);
}
