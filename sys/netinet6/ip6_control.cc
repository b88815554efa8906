// Control messages of received IPv6 packets: what a socket asked for with
// its receive options, in one control buffer in a fixed order.
#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

constexpr int32_t SOL_SOCKET_LEVEL = 0xffff;
constexpr int32_t SCM_TIMESTAMP_TYPE = 2;
constexpr int HDR = (int)sizeof(struct ip6_hdr);
// Types of the older form.
constexpr int IPV6_2292_PKTINFO = 19, IPV6_2292_HOPLIMIT = 20, IPV6_2292_HOPOPTS = 22, IPV6_2292_DSTOPTS = 23,
	      IPV6_2292_RTHDR = 24;
constexpr int CM_TAG54 = 73, CM_TAG32 = 79, CM_TAG107 = 81;
constexpr int TAG_54 = 54, TAG_32 = 32, TAG_107 = 107;


const struct m_tag *tag_of(struct mbuf *m, int type) { return m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr); }
const uint8_t *tag_data(const struct m_tag *t) { return reinterpret_cast<const uint8_t *>(t + 1); }

// An extension header's length, from its first two bytes.
int ext_len(int type, const uint8_t *p) { return type == IPPROTO_AH ? (p[1] + 2) * 4 : (p[1] + 1) * 8; }

} // namespace

struct mbuf *ip6_savecontrol(struct inpcb *inp, struct mbuf *m)
{
	if (inp == nullptr || m == nullptr || m->m_len < HDR)
		return nullptr;
	struct mbuf *c = m_get(M_NOWAIT, MT_CONTROL);
	if (c == nullptr)
		return nullptr;
	c->m_len = 0;
	uint32_t f = inp->inp_flags, f3 = inp->inp_flags3;
	bool old = (f & IN6P_RFC2292) != 0;
	if (inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_TIMESTAMP)) {
		struct timeval tv;
		microtime(&tv);
		uint32_t t[2] = { (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec };
		ip_cmsg_append(c, SOL_SOCKET_LEVEL, SCM_TIMESTAMP_TYPE, t, sizeof(t));
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	const auto *ip6 = reinterpret_cast<const struct ip6_hdr *>(p);
	if ((ip6->ip6_vfc[0] >> 4) == 6) {
		if (f & IN6P_PKTINFO) {
			struct in6_pktinfo pi = { ip6->ip6_dst, m->m_pkthdr.rcvidx };
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, old ? IPV6_2292_PKTINFO : IPV6_PKTINFO, &pi, sizeof(pi));
		}
		if (f & IN6P_HOPLIMIT) {
			int32_t h = ip6->ip6_hlim;
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, old ? IPV6_2292_HOPLIMIT : IPV6_HOPLIMIT, &h, sizeof(h));
		}
		if (f & IN6P_TCLASS) {
			int32_t tc = (ip6->ip6_vfc[0] & 0x0f) << 4 | ip6->ip6_vfc[1] >> 4;
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, IPV6_TCLASS, &tc, sizeof(tc));
		}
		// the headers held whole in the first buffer
		if ((f & IN6P_HOPOPTS) && ip6->ip6_nxt == IPPROTO_HOPOPTS && m->m_len >= HDR + 2) {
			int len = ext_len(IPPROTO_HOPOPTS, p + HDR);
			if (HDR + len <= m->m_len)
				ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, old ? IPV6_2292_HOPOPTS : IPV6_HOPOPTS, p + HDR, len);
		}
		if (f & (IN6P_DSTOPTS | IN6P_RTHDR)) {
			int off = HDR, nxt = ip6->ip6_nxt;
			while ((nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_AH || nxt == IPPROTO_DSTOPTS ||
				   nxt == IPPROTO_ROUTING) &&
			    off + 2 <= m->m_len) {
				int len = ext_len(nxt, p + off);
				if (off + len > m->m_len)
					break;
				if (nxt == IPPROTO_DSTOPTS && (f & IN6P_DSTOPTS))
					ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, old ? IPV6_2292_DSTOPTS : IPV6_DSTOPTS, p + off, len);
				if (nxt == IPPROTO_ROUTING && (f & IN6P_RTHDR))
					ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, old ? IPV6_2292_RTHDR : IPV6_RTHDR, p + off, len);
				nxt = p[off];
				off += len;
			}
		}
		if (f & IN6P_RECVRTBL) {
			struct rtb *rtb = ip_iff_rtb(iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx));
			uint32_t id = rtb != nullptr ? rtb->rtb_id : 0xffffffffu;
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, IPV6_RTBL_INDEX, &id, sizeof(id));
		}
		if (f & IN6P_RECVNXTHDR)
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, IPV6_RECVNXTHDR, &ip6->ip6_nxt, 1);
		const struct m_tag *t;
		if ((f3 & IN6P3_RECVTAG54) && (t = tag_of(m, TAG_54)) != nullptr && t->m_tag_len >= 6)
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, CM_TAG54, tag_data(t), 6);
		if ((f & IN6P_RECVTAG32) && (t = tag_of(m, TAG_32)) != nullptr && t->m_tag_len >= 4) {
			struct ll_addr a = { sizeof(struct ll_addr), AF_LINK_FAMILY, {}, 0 };
			memcpy(&a.sdl_index, tag_data(t), 4);
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, CM_TAG32, &a, sizeof(a));
		}
		if ((f3 & IN6P3_RECVTAG107) && (t = tag_of(m, TAG_107)) != nullptr && t->m_tag_len >= 2)
			ip_cmsg_append(c, IPPROTO_IPV6_LEVEL, CM_TAG107, tag_data(t), 2);
	}
	if (c->m_len == 0) {
		m_freem(c);
		return nullptr;
	}
	return c;
}
