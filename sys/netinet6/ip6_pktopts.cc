// The IPv6 packet-option record: one option at a time, the control
// messages of a send call, the socket's sticky record, copies and
// release.
#include <initializer_list>

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/ucred.h"

MALLOC_DEFINE(M_IP6OPT, "ip6opt", "IPv6 packet options");

namespace {

constexpr int TCP_PROTO = 6;

bool in_list(int v, std::initializer_list<int> l)
{
	for (int x : l)
		if (x == v)
			return true;
	return false;
}

void *opt_alloc(size_t n, int canwait)
{
	return malloc(n, M_IP6OPT, (canwait ? M_WAITOK : M_NOWAIT) | M_ZERO);
}

void opt_free(void *p)
{
	if (p != nullptr)
		free(p, M_IP6OPT);
}

// Bytes of an extension-header copy: (second byte + 1) x 8.
size_t ext_len(const uint8_t *h) { return ((size_t)h[1] + 1) * 8; }

// Replaces *slot with a copy of n bytes (none for n 0).
int replace(uint8_t **slot, const uint8_t *buf, size_t n)
{
	uint8_t *c = nullptr;
	if (n != 0) {
		c = static_cast<uint8_t *>(opt_alloc(n, 0));
		if (c == nullptr)
			return ENOBUFS;
		memcpy(c, buf, n);
	}
	opt_free(*slot);
	*slot = c;
	return 0;
}

int read_int(const uint8_t *buf, int len, int32_t *v)
{
	if (len != 4)
		return EINVAL;
	memcpy(v, buf, 4);
	return 0;
}

// An extension header of exactly its own length (or none, length 0).
bool ext_ok(const uint8_t *buf, int len) { return len >= 2 && (size_t)len == ext_len(buf); }

// The table an address given in this send is checked in: the unit's,
// one named earlier in the call, the socket's own, else the default.
uint16_t check_table(const struct inpcb *inp, const struct ip6_sendsel *sel, uint32_t ifl)
{
	if (ifl != 0)
		if (struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, ifl))
			return iff->iff_rtbid;
	if (sel != nullptr && sel->rtbl_count > 0)
		return sel->rtbl;
	if (inp != nullptr && (inp->inp_flags3 & INP_RTBL_SET))
		return inp->inp_rtbl_idx;
	if (inp != nullptr && inp->inp_ifl_idx != 0)
		if (struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, inp->inp_ifl_idx))
			return iff->iff_rtbid;
	return 0;
}

// Whether a is one of the table's own addresses; usable_only also wants
// its record on the unit (when one is known) neither tentative nor
// duplicated.
bool local_address(uint16_t rtbid, uint32_t ifl, const struct in6_addr *a, bool usable_only)
{
	if (in6_nhlocal_find(rtbid, a) == nullptr)
		return false;
	if (!usable_only || ifl == 0)
		return true;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, ifl);
	const struct in6_ifa *ia = iff != nullptr ? in6_ifa_of(iff, a) : nullptr;
	return ia == nullptr || !(ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED));
}

int set_pktinfo(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int sticky, int cmsg, int uproto,
    struct ip6_sendsel *sel, struct inpcb *inp)
{
	if (len != (int)sizeof(struct in6_pktinfo))
		return EINVAL;
	struct in6_pktinfo pi;
	memcpy(&pi, buf, sizeof(pi));
	bool unspec = in6_is_unspecified(&pi.ipi6_addr);
	if (optname == IPV6_PKTINFO && opt->ip6po_pktinfo != nullptr && pi.ipi6_ifindex == 0 && unspec) {
		ip6_clearpktopts(opt, IPV6_PKTINFO);
		return 0;
	}
	if (sticky && uproto == TCP_PROTO && !unspec)
		return EINVAL;
	if (pi.ipi6_ifindex != 0 && ifl_get_by_index(pi.ipi6_ifindex) == nullptr)
		return ENXIO;
	if (sel != nullptr && pi.ipi6_ifindex != 0) {
		sel->ifl = pi.ipi6_ifindex;
		sel->ifl_given = true;
	}
	if (opt->ip6po_pktinfo == nullptr) {
		opt->ip6po_pktinfo = static_cast<struct in6_pktinfo *>(opt_alloc(sizeof(pi), 0));
		if (opt->ip6po_pktinfo == nullptr)
			return ENOBUFS;
	}
	*opt->ip6po_pktinfo = pi;
	if (!cmsg || unspec)
		return 0;
	if (in6_is_multicast(&pi.ipi6_addr))
		return EADDRNOTAVAIL;
	if (sel != nullptr && local_address(check_table(inp, sel, pi.ipi6_ifindex), pi.ipi6_ifindex, &pi.ipi6_addr, true)) {
		sel->src = pi.ipi6_addr;
		sel->src_given = true;
	}
	return 0;
}

int set_nexthop(const uint8_t *buf, int len, struct ip6_pktopts *opt, int priv)
{
	if (!priv)
		return EPERM;
	if (len == 0)
		return replace(&opt->ip6po_nexthop, nullptr, 0);
	if (len < 16 || len < buf[0])
		return EINVAL;
	if (buf[1] == AF_INET_FAMILY) {
		uint32_t a = be32dec(buf + 4);
		if (buf[0] != 16 || a == 0 || a == 0xffffffffu || (a >> 28) == 0xe)
			return EINVAL;
	} else if (buf[1] == AF_INET6_FAMILY) {
		struct in6_addr a;
		if (buf[0] != sizeof(struct sockaddr_in6))
			return EINVAL;
		memcpy(&a, buf + 8, 16);
		if (in6_is_unspecified(&a) || in6_is_multicast(&a))
			return EINVAL;
	} else {
		return EAFNOSUPPORT;
	}
	return replace(&opt->ip6po_nexthop, buf, buf[0]);
}

int set_rthdr(const uint8_t *buf, int len, struct ip6_pktopts *opt)
{
	if (len == 0)
		return replace(&opt->ip6po_rthdr, nullptr, 0);
	if (len < 4 || (size_t)len != ext_len(buf))
		return EINVAL;
	// Type 0 only, its addresses all of the header.
	uint8_t hl = buf[1];
	if (buf[2] != 0 || hl == 0 || (hl & 1) != 0 || buf[3] != hl / 2)
		return EINVAL;
	return replace(&opt->ip6po_rthdr, buf, (size_t)len);
}

int set_unit_opt(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, struct ip6_sendsel *sel)
{
	if (len >= 1 && len < buf[0])
		return EMSGSIZE;
	if (len < 8 || buf[1] != AF_LINK_FAMILY)
		return EINVAL;
	if (sel == nullptr)
		return 0;
	uint16_t idx;
	memcpy(&idx, buf + 2, 2);
	if (optname == IPV6_RCVUNIT) {
		sel->rcv_ifl = idx;
		return 0;
	}
	sel->ifl = idx;
	sel->ifl_given = true;
	if (opt->ip6po_pktinfo == nullptr) {
		opt->ip6po_pktinfo = static_cast<struct in6_pktinfo *>(opt_alloc(sizeof(struct in6_pktinfo), 0));
		if (opt->ip6po_pktinfo == nullptr)
			return ENOBUFS;
		opt->ip6po_pktinfo->ipi6_ifindex = idx;
	}
	return 0;
}

int set_srcaddr(int optname, const uint8_t *buf, int len, struct ip6_sendsel *sel, struct inpcb *inp)
{
	if (len < 16)
		return EMSGSIZE;
	if (sel == nullptr)
		return 0;
	struct in6_addr a;
	memcpy(&a, buf, 16);
	if (in6_is_unspecified(&a)) {
		sel->src = a;
		sel->src_given = true;
		return 0;
	}
	if (inp == nullptr || inp->inp_socket == nullptr)
		return EINVAL;
	const struct ucred *cr = inp->inp_socket->so_cred;
	if (cr == nullptr || cr->cr_uid != 0)
		return EPERM;
	if (!sel->dst_multicast && !local_address(check_table(inp, sel, sel->ifl_given ? sel->ifl : 0), 0, &a, false))
		return optname == IPV6_SRCADDR ? 0 : EADDRNOTAVAIL;
	sel->src = a;
	sel->src_given = true;
	return 0;
}

int set_parent(const uint8_t *buf, int len, struct ip6_sendsel *sel)
{
	if (len < (int)sizeof(struct ip6_parent_rec))
		return EMSGSIZE;
	if (sel == nullptr)
		return 0;
	auto *r = reinterpret_cast<const struct ip6_parent_rec *>(buf);
	sel->parent = r;
	if (!r->ipr_use_parent)
		return 0;
	if (!r->ipr_use_untagged)
		return EINVAL;
	uint16_t ifd;
	memcpy(&ifd, buf, 2);
	struct ifl_t *ifl = ifd_get_untagged_parent_ifl(ifd, AF_INET6_FAMILY);
	if (ifl == nullptr)
		return ENODEV;
	sel->ifl = ifl->ifl_index;
	return 0;
}

} // namespace

void ip6_initpktopts(struct ip6_pktopts *opt)
{
	memset(opt, 0, sizeof(*opt));
	opt->ip6po_hlim = -1;
	opt->ip6po_tclass = -1;
	opt->ip6po_minmtu = -1;
	opt->ip6po_prefer_tempaddr = -1;
}

void ip6_clearpktopts(struct ip6_pktopts *opt, int optname)
{
	if (opt == nullptr)
		return;
	bool all = optname == -1;
	if (all || optname == IPV6_PKTINFO || optname == IPV6_UNIT) {
		opt_free(opt->ip6po_pktinfo);
		opt->ip6po_pktinfo = nullptr;
	}
	if (all || optname == IPV6_HOPLIMIT)
		opt->ip6po_hlim = -1;
	if (all || optname == IPV6_TCLASS)
		opt->ip6po_tclass = -1;
	if (all || optname == IPV6_NEXTHOP)
		(void)replace(&opt->ip6po_nexthop, nullptr, 0);
	if (all || optname == IPV6_HOPOPTS)
		(void)replace(&opt->ip6po_hbh, nullptr, 0);
	if (all || optname == IPV6_RTHDRDSTOPTS)
		(void)replace(&opt->ip6po_dest1, nullptr, 0);
	if (all || optname == IPV6_DSTOPTS)
		(void)replace(&opt->ip6po_dest2, nullptr, 0);
	if (all || optname == IPV6_RTHDR)
		(void)replace(&opt->ip6po_rthdr, nullptr, 0);
	// A cleared record has no sticky settings left either.
	if (all)
		ip6_initpktopts(opt);
}

int copypktopts(struct ip6_pktopts *dst, const struct ip6_pktopts *src, int canwait)
{
	if (dst == nullptr || src == nullptr)
		return EINVAL;
	dst->ip6po_hlim = src->ip6po_hlim;
	dst->ip6po_tclass = src->ip6po_tclass;
	// The sticky MTU and address preferences are carried with the rest.
	dst->ip6po_minmtu = src->ip6po_minmtu;
	dst->ip6po_prefer_tempaddr = src->ip6po_prefer_tempaddr;
	dst->ip6po_flags = src->ip6po_flags;
	struct {
		uint8_t *const *from;
		uint8_t **to;
		size_t len;
	} parts[] = {
		{ reinterpret_cast<uint8_t *const *>(&src->ip6po_pktinfo), reinterpret_cast<uint8_t **>(&dst->ip6po_pktinfo),
		    sizeof(struct in6_pktinfo) },
		{ &src->ip6po_nexthop, &dst->ip6po_nexthop, src->ip6po_nexthop != nullptr ? src->ip6po_nexthop[0] : 0u },
		{ &src->ip6po_hbh, &dst->ip6po_hbh, 0 },
		{ &src->ip6po_dest1, &dst->ip6po_dest1, 0 },
		{ &src->ip6po_rthdr, &dst->ip6po_rthdr, 0 },
		{ &src->ip6po_dest2, &dst->ip6po_dest2, 0 },
	};
	for (auto &p : parts) {
		if (*p.from == nullptr)
			continue;
		size_t n = p.len != 0 ? p.len : ext_len(*p.from);
		auto *c = static_cast<uint8_t *>(opt_alloc(n, canwait));
		if (c == nullptr) {
			ip6_clearpktopts(dst, -1);
			return ENOBUFS;
		}
		memcpy(c, *p.from, n);
		opt_free(*p.to);
		*p.to = c;
	}
	return 0;
}

struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int canwait)
{
	auto *dst = static_cast<struct ip6_pktopts *>(opt_alloc(sizeof(struct ip6_pktopts), canwait));
	if (dst == nullptr)
		return nullptr;
	ip6_initpktopts(dst);
	if (copypktopts(dst, src, canwait) != 0) {
		ip6_freepcbopts(dst);
		return nullptr;
	}
	return dst;
}

void ip6_freepcbopts(struct ip6_pktopts *opt)
{
	if (opt == nullptr)
		return;
	ip6_clearpktopts(opt, -1);
	free(opt, M_IP6OPT);
}

int ip6_setpktopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int priv, int sticky, int cmsg,
    int uproto, struct ip6_sendsel *sel, struct inpcb *inp)
{
	if (!sticky && !cmsg)
		return EINVAL;
	if (optname >= IPV6_2292PKTINFO && optname <= IPV6_2292PKTOPTIONS && !cmsg)
		return ENOPROTOOPT;
	if (sticky && cmsg &&
	    in_list(optname, { 35, 42, 46, 47, 48, 49, 50, 51, 61, 62, 63 }))
		return ENOPROTOOPT;
	if (len < 0 || (len > 0 && buf == nullptr))
		return EINVAL;
	int32_t v = 0;
	int error = 0;
	switch (optname) {
	case IPV6_2292PKTINFO:
	case IPV6_PKTINFO:
		return set_pktinfo(optname, buf, len, opt, sticky, cmsg, uproto, sel, inp);
	case IPV6_2292HOPLIMIT:
	case IPV6_HOPLIMIT:
		if (optname == IPV6_HOPLIMIT && sticky)
			return ENOPROTOOPT;
		if ((error = read_int(buf, len, &v)) != 0)
			return error;
		if (v < -1 || v > 255)
			return EINVAL;
		opt->ip6po_hlim = v;
		return 0;
	case IPV6_2292NEXTHOP:
	case IPV6_NEXTHOP:
		return set_nexthop(buf, len, opt, priv);
	case IPV6_2292HOPOPTS:
	case IPV6_HOPOPTS:
	case IPV6_2292DSTOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_DSTOPTS: {
		if (!priv)
			return EPERM;
		uint8_t **slot = optname == IPV6_2292HOPOPTS || optname == IPV6_HOPOPTS ? &opt->ip6po_hbh
		    : optname == IPV6_RTHDRDSTOPTS                                      ? &opt->ip6po_dest1
		    : optname == IPV6_DSTOPTS                                           ? &opt->ip6po_dest2
		    : opt->ip6po_rthdr != nullptr                                       ? &opt->ip6po_dest2
		                                                                        : &opt->ip6po_dest1;
		if (len == 0)
			return replace(slot, nullptr, 0);
		if (!ext_ok(buf, len))
			return EINVAL;
		return replace(slot, buf, (size_t)len);
	}
	case IPV6_2292RTHDR:
	case IPV6_RTHDR:
		return set_rthdr(buf, len, opt);
	case IPV6_USE_MIN_MTU:
	case IPV6_PREFER_TEMPADDR:
		if ((error = read_int(buf, len, &v)) != 0)
			return error;
		if (v < -1 || v > 1)
			return EINVAL;
		(optname == IPV6_USE_MIN_MTU ? opt->ip6po_minmtu : opt->ip6po_prefer_tempaddr) = v;
		return 0;
	case IPV6_TCLASS:
		if ((error = read_int(buf, len, &v)) != 0)
			return error;
		if (v < -1 || v > 255)
			return EINVAL;
		opt->ip6po_tclass = v;
		return 0;
	case IPV6_DONTFRAG:
		if ((error = read_int(buf, len, &v)) != 0)
			return error;
		if (v != 0 && uproto != TCP_PROTO)
			opt->ip6po_flags |= IP6PO_DONTFRAG;
		else
			opt->ip6po_flags &= ~IP6PO_DONTFRAG;
		return 0;
	case IPV6_UNIT:
	case IPV6_RCVUNIT:
		return set_unit_opt(optname, buf, len, opt, sel);
	case IPV6_SRCADDR:
	case IPV6_SRCADDR_NOCHECK:
	case IPV6_SRCADDR_STRICT:
		return set_srcaddr(optname, buf, len, sel, inp);
	case IPV6_RTBL_INDEX:
		if (len < 4)
			return EMSGSIZE;
		memcpy(&v, buf, 4);
		if (v < 0)
			return EINVAL;
		if (sel != nullptr) {
			sel->rtbl = (uint16_t)v;
			sel->rtbl_count++;
		}
		return 0;
	case IPV6_LSP:
		if (len < 8)
			return EMSGSIZE;
		if (buf[1] == 0 || len < (int)buf[1] * 4 + 4)
			return EINVAL;
		if (sel != nullptr)
			sel->lsp = buf;
		return 0;
	case IPV6_L2ADDR:
		if (len < (int)IP_L2ADDR_LEN)
			return EMSGSIZE;
		if (sel == nullptr)
			return EINVAL;
		sel->l2addr = buf;
		return 0;
	case IPV6_PARENT_UNIT:
		return set_parent(buf, len, sel);
	default:
		return ENOPROTOOPT;
	}
}

int ip6_sendsel_check(const struct ip6_sendsel *sel)
{
	if (sel->l2addr != nullptr && !sel->ifl_given) {
		log(LOG_NOTICE, "l2addr is specified without ifl index\n");
		return EINVAL;
	}
	// Label-stack output of IPv6 datagrams is not carried.
	return sel->lsp != nullptr ? EOPNOTSUPP : 0;
}

int ip6_sendsel_tag(const struct ip6_sendsel *sel, struct mbuf *m)
{
	if (sel->l2addr == nullptr)
		return 0;
	m->m_pkthdr.fwdidx = sel->ifl;
	return ip_tag_l2addr(m, sel->l2addr);
}

int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opt, const struct ip6_pktopts *stickyopt, int priv,
    int uproto, struct ip6_sendsel *sel, struct inpcb *inp)
{
	if (control == nullptr || opt == nullptr)
		return EINVAL;
	ip6_initpktopts(opt);
	if (stickyopt != nullptr)
		if (int error = copypktopts(opt, stickyopt, 0))
			return error;
	if (sel != nullptr) {
		sel->ifl_given = false;
		sel->src_given = false;
	}
	if (control->m_next != nullptr)
		return EINVAL;
	int left = control->m_len;
	if (left == 0)
		return 0;
	if (left < (int)sizeof(struct ip6_cmsghdr))
		return EINVAL;
	const uint8_t *p = mtod(control, const uint8_t *);
	for (;;) {
		struct ip6_cmsghdr h;
		memcpy(&h, p, sizeof(h));
		// A message shorter than its own header has no data to read.
		if (h.cmsg_len < sizeof(h) || h.cmsg_len > (uint32_t)left)
			return EINVAL;
		if (h.cmsg_level == IPPROTO_IPV6_LEVEL) {
			int error = ip6_setpktopt(h.cmsg_type, p + sizeof(h), (int)(h.cmsg_len - sizeof(h)), opt, priv, 0, 1,
			    uproto, sel, inp);
			if (error != 0)
				return error;
		}
		uint32_t step = (h.cmsg_len + 3) & ~3u;
		if (step >= (uint32_t)left)
			return 0;
		p += step;
		left -= (int)step;
		if (left < (int)sizeof(h))
			return EINVAL;
	}
}

int ip6_pcbopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts **pktopt, int priv, int uproto)
{
	if (*pktopt == nullptr) {
		*pktopt = static_cast<struct ip6_pktopts *>(opt_alloc(sizeof(struct ip6_pktopts), 1));
		ip6_initpktopts(*pktopt);
	}
	return ip6_setpktopt(optname, buf, len, *pktopt, priv, 1, 0, uproto, nullptr, nullptr);
}
