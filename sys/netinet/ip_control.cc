// Control messages of received IPv4 datagrams: what a socket asked for
// with its receive options, built in one control buffer in a fixed order.
#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/if_var.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

constexpr int CMSG_HDR = 12;
constexpr int32_t SOL_SOCKET_LEVEL = 0xffff;
constexpr int32_t SCM_TIMESTAMP_TYPE = 2;
constexpr int CM_RECVIF = 20, CM_RECVL2IFL = 117, CM_RECVL2SRC = 120, CM_DSTADDR = 7, CM_RTBL = 109,
	      CM_TOS = 115, CM_OPTS = 5, CM_PPP = 124, CM_TAG107 = 130;
constexpr int TAG_L2IFL = 32, TAG_L2SRC = 54, TAG_PPP = 93, TAG_107 = 107;
constexpr uint8_t AF_LINK_FAMILY = 18;

// The link-level address of a unit: length 8, family 18, two zero bytes,
// the unit's index.
struct ll_addr {
	uint8_t sdl_len;
	uint8_t sdl_family;
	uint8_t sdl_zero[2];
	uint32_t sdl_index;
};
static_assert(sizeof(struct ll_addr) == 8, "the link-level address is 8 bytes");

struct cmsg_hdr {
	uint32_t cmsg_len;
	int32_t cmsg_level;
	int32_t cmsg_type;
};
static_assert(sizeof(struct cmsg_hdr) == CMSG_HDR, "a control message header is 12 bytes");

struct cbuf {
	struct mbuf *m;
};

// Appends one message; one that does not fit is left out.
void put(struct cbuf *c, int32_t level, int32_t type, const void *data, int len)
{
	int total = CMSG_HDR + len, padded = (total + 3) & ~3;
	if (c->m->m_len + padded > MLEN)
		return;
	uint8_t *p = mtod(c->m, uint8_t *) + c->m->m_len;
	struct cmsg_hdr h = { (uint32_t)total, level, type };
	memcpy(p, &h, sizeof(h));
	memcpy(p + CMSG_HDR, data, (size_t)len);
	memset(p + total, 0, (size_t)(padded - total));
	c->m->m_len += padded;
}

struct m_tag *tag_of(struct mbuf *m, int type) { return m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr); }

const uint8_t *tag_data(const struct m_tag *t) { return reinterpret_cast<const uint8_t *>(t + 1); }

} // namespace

void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, const struct ip *ip, struct mbuf *m)
{
	if (m == nullptr) {
		log(LOG_ERR, "%s(): Exiting due to NULL mpkt! \n", "ip_savecontrol");
		return;
	}
	uint32_t f = inp->inp_flags, f3 = inp->inp_flags3;
	int hlen = ip_hl_bytes(ip);
	bool opts = hlen > (int)sizeof(struct ip);
	struct m_tag *l2ifl = (f & INP_RECVL2IFL) ? tag_of(m, TAG_L2IFL) : nullptr;
	struct m_tag *l2src = (f3 & INP_RECVL2SRC) ? tag_of(m, TAG_L2SRC) : nullptr;
	struct m_tag *ppp = (f3 & INP_RECVPPP) ? tag_of(m, TAG_PPP) : nullptr;
	struct m_tag *t107 = (f3 & INP_RECVTAG107) ? tag_of(m, TAG_107) : nullptr;
	bool stamp = inp->inp_socket != nullptr && (inp->inp_socket->so_options & SO_TIMESTAMP);
	*mp = nullptr;
	if (!(f & (INP_RECVIF | INP_RECVDSTADDR | INP_ANYTABLE | INP_RECVTOS)) && !(opts && (f & (INP_RECVOPTS | INP_RECVRETOPTS))) &&
	    l2ifl == nullptr && l2src == nullptr && ppp == nullptr && t107 == nullptr && !stamp)
		return;
	struct cbuf c = { m_get(M_NOWAIT, MT_CONTROL) };
	if (c.m == nullptr)
		return;
	c.m->m_len = 0;
	if (f & INP_RECVIF) {
		struct ll_addr a = { sizeof(struct ll_addr), AF_LINK_FAMILY, {}, m->m_pkthdr.rcvidx };
		put(&c, IPPROTO_IP, CM_RECVIF, &a, sizeof(a));
	}
	if (l2ifl != nullptr && l2ifl->m_tag_len >= 4) {
		struct ll_addr a = { sizeof(struct ll_addr), AF_LINK_FAMILY, {}, 0 };
		memcpy(&a.sdl_index, tag_data(l2ifl), 4);
		put(&c, IPPROTO_IP, CM_RECVL2IFL, &a, sizeof(a));
	}
	if (l2src != nullptr && l2src->m_tag_len >= 6)
		put(&c, IPPROTO_IP, CM_RECVL2SRC, tag_data(l2src), 6);
	if (f & INP_RECVDSTADDR)
		put(&c, IPPROTO_IP, CM_DSTADDR, &ip->ip_dst, 4);
	if (f & INP_ANYTABLE) {
		struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
		struct rtb *rtb = ip_iff_rtb(ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr);
		uint32_t id = rtb != nullptr ? rtb->rtb_id : 65535;
		put(&c, IPPROTO_IP, CM_RTBL, &id, 4);
	}
	if (f & INP_RECVTOS) {
		uint32_t tos = ip->ip_tos;
		put(&c, IPPROTO_IP, CM_TOS, &tos, 4);
	}
	if (opts && (f & INP_RECVOPTS))
		put(&c, IPPROTO_IP, CM_OPTS, ip + 1, hlen - (int)sizeof(struct ip));
	if (opts && (f & INP_RECVRETOPTS) && hlen - (int)sizeof(struct ip) <= IP_MAX_OPTLEN) {
		struct ipoption_rec o = {};
		o.ipopt_len = (uint16_t)(hlen - sizeof(struct ip));
		memcpy(o.ipopt_list, ip + 1, o.ipopt_len);
		ip_invertoptions(&o, nullptr);
		put(&c, IPPROTO_IP, CM_OPTS, &o, 4 + o.ipopt_len);
	}
	if (stamp) {
		struct timeval tv;
		microtime(&tv);
		uint32_t t[2] = { (uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec };
		put(&c, SOL_SOCKET_LEVEL, SCM_TIMESTAMP_TYPE, t, sizeof(t));
	}
	if (ppp != nullptr)
		put(&c, IPPROTO_IP, CM_PPP, tag_data(ppp), ppp->m_tag_len);
	if (t107 != nullptr && t107->m_tag_len >= 2)
		put(&c, IPPROTO_IP, CM_TAG107, tag_data(t107), 2);
	if (c.m->m_len == 0) {
		m_freem(c.m);
		return;
	}
	*mp = c.m;
}
