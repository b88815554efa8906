// The IPv4 family of PIM encapsulation units: the Register encapsulation
// of what the routing engine sends into the unit (its multicast output
// and the family's unicast next hops), the rewrite the forwarding engines
// take, the addresses, and protocol 103 input on the routing engine,
// which finds a Register's decapsulation route itself.
#include "sys/netinet/pim/if_pime.h"
#include "sys/net/tunnel/if_pimd.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/systm.h"

namespace {

bool is_register_nh(const struct rnh_t *nh)
{
	return nh->rnh_output == pime_nhinput || nh->rnh_output == pimd_nhinput_v4 || nh->rnh_output == pimd_nhinput_v6;
}

constexpr uint32_t IFL_F_DOWN_BITS = 0xb, IFD_F_DOWN_BITS = 0x3;

struct pime_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? pime_unit(iff->iff_ifl) : nullptr; }
struct pime_ifd *dev_of(struct pime_ifl *u) { return reinterpret_cast<struct pime_ifd *>(u->ifl.ifl_dev); }

struct out_ctx {
	struct pime_ifl *u;
	uint8_t tos;
};

// The outer header of one packet, the template at its front.
int complete_one(void *vc, struct mbuf **mp)
{
	auto *c = static_cast<struct out_ctx *>(vc);
	struct mbuf *m = *mp;
	if (m->m_len < (int)PIME_HDRLEN && (m = *mp = m_pullup(m, PIME_HDRLEN)) == nullptr)
		return ENOBUFS;
	auto *ip = mtod(m, struct ip *);
	ip->ip_tos = c->tos;
	be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	if (!(be16dec(&ip->ip_off) & IP_DF))
		be16enc(&ip->ip_id, ip_next_id());
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_buf(ip, 20));
	return 0;
}

const struct in_tun_ops inpime_ops = { pime_nhoutput, nullptr, false };

// The next hop toward the rendezvous point carries a Register only when
// it is a plain forwarding one (kinds 2 to 7), not an indirect one over
// several routes.
bool path_usable(const struct pime_ifl *u)
{
	struct rnh_t *nh = if_tunnel_clone_nh(&u->tun);
	for (int i = 0; nh != nullptr && nh->rnh_type == RNH_INDR && i < 8; i++)
		nh = rnhindr_get_fwdnh(nh);
	return nh != nullptr && nh->rnh_type >= RNH_UNICAST && nh->rnh_type <= RNH_RESOLVE && nh->rnh_type != RNH_INDR;
}

// A forwarded packet from one of the table's own addresses.
bool from_own_address(const struct iff_t *iff, const uint8_t *src)
{
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
	struct rtentry *rt = rtb != nullptr && rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_lookup != nullptr
	    ? rtb->rtb_ops->rn_lookup(rtb, src)
	    : nullptr;
	return rt != nullptr && rt->rt_plen == 32 && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_LOCAL;
}

} // namespace

int pime_nhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct pime_ifl *u = unit_of(iff);
	if (u == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return pime_encap_send(iff, u, nh, m, flags, false);
}

int pime_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct pime_ifl *u = unit_of(iff);
	if (u == nullptr) {
		m_freem(a->m);
		return ENETDOWN;
	}
	return pime_encap_send(iff, u, nullptr, a->m, 0, true);
}

int pime_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? in_tun_nhrequest(iff, args, &inpime_ops) : EINVAL;
}

int pime_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

int pime_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const uint8_t *s = nullptr;
	const int n = pime_getrewrite_buf(const_cast<struct rnh_t *>(a->nh), (int)kind, &s);
	if (n > 0 && a->buf != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int pime_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct rtb *rtb = unit_of(iff) != nullptr ? rt_table_get(AF_INET_FAMILY, iff->iff_rtbid) : nullptr;
	return in_tun_ifarequest(iff, rtb, varg, op, &inpime_ops);
}

constinit const struct iff_procs_t pime_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, pime_nhrequest }, { IFFP_MOUTPUT, pime_moutput }, { IFFP_IFAREQUEST, pime_ifarequest },
	{ IFFP_NHFREE, pime_nhfree }, { IFFP_GETREWRITE, pime_getrewrite },
});

int pime_encap_send(struct iff_t *iff, struct pime_ifl *u, struct rnh_t *nh, struct mbuf *m, int flags, bool mcast)
{
	struct pime_ifd *d = dev_of(u);
	if ((u->ifl.ifl_flags & IFL_F_DOWN_BITS) || (u->ifl.ifl_dev->ifd_flags & IFD_F_DOWN_BITS)) {
		d->out_down++;
		m_freem(m);
		return ENETDOWN;
	}
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
		return ENOBUFS;
	const bool forwarded = !mcast && (flags & RNH_OUT_FORWARD);
	// what the rendezvous point itself sent never goes back to it, nor
	// what this router sent and got back
	const uint8_t *src = mtod(m, const uint8_t *) + 12;
	if ((mcast || forwarded) &&
	    (memcmp(src, u->encap.tmpl + 16, 4) == 0 || (forwarded && from_own_address(iff, src)))) {
		d->out_own_src++;
		m_freem(m);
		return 0;
	}
	if (!path_usable(u)) {
		d->out_errors++;
		if (!forwarded) {
			m_freem(m);
			return EHOSTUNREACH;
		}
		(void)icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0, nullptr, 0);
		return 0;
	}
	if (forwarded && ip_forward(nh, m) == 0)
		return 0;
	struct out_ctx c = { u, mtod(m, const struct ip *)->ip_tos };
	struct mbuf *list = nullptr;
	if (int e = in_tun_encap(iff, m, mcast ? 2 : 0, PIME_HDRLEN, u->encap.tmpl, &list); e != 0 || list == nullptr)
		return e;
	uint64_t pkts = u->stats.out_pkts;
	const struct tun_out_counters n = { &u->stats.out_bytes, &u->stats.out_pkts, &d->out_bytes, &d->out_pkts,
		&d->out_errors };
	const int e = tun_output(&u->ifl, &u->tun, &u->reentry, "pime_output",
	    "%s: recursive call. Loop in tunnel %s.%u ifl index %u.\n", list, complete_one, &c, &n);
	if (mcast)
		u->stats.out_mcast += u->stats.out_pkts - pkts;
	return e;
}

int pime_getrewrite_buf(struct rnh_t *nh, int kind, const uint8_t **out)
{
	*out = nullptr;
	struct pime_ifl *u = nh != nullptr ? unit_of(nh->rnh_iff) : nullptr;
	if (u == nullptr || kind == 1 || kind == 3 || nh->rnh_type != RNH_UNICAST)
		return 0;
	if (kind != 2) {
		*out = u->encap.tmpl;
		return (int)PIME_HDRLEN;
	}
	static uint8_t buf[4 + PIME_HDRLEN];
	be16enc(buf, u->tun.iftun_decap_cookie);
	be16enc(buf + 2, u->tun.iftun_encap_cookie);
	memcpy(buf + 4, u->encap.tmpl, PIME_HDRLEN);
	*out = buf;
	return (int)sizeof(buf);
}

void pim_input(struct mbuf *m, int off)
{
	if (m == nullptr)
		return;
	// the longest key reads the Register header's first four bytes
	const int want = off + 4 < m->m_pkthdr.len ? off + 4 : m->m_pkthdr.len;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr)
		return;
	const struct ip *ip = mtod(m, const struct ip *);
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *f = rcv != nullptr ? iff_find(rcv, AF_INET_FAMILY) : nullptr;
	struct rtb *rtb = f != nullptr ? rt_table_get(AF_INET_FAMILY, f->iff_rtbid) : nullptr;
	uint8_t key[PIME_KEY_MAX / 8] = {};
	if (rtb != nullptr && ip_prefix_extract((uint32_t)m->m_len, ip, PIME_KEY_MAX, key) == 0) {
		for (struct rtentry *h = rn_best_head(rtb, PIME_KEY_MAX, key); h != nullptr; h = rn_up_head(h)) {
			if (h->rt_plen <= 32)
				break;   // host and shorter routes are no Register's
			for (struct rtentry *rt = h; rt != nullptr; rt = rt->rt_next) {
				if (rt->rt_type != RTT_IFDEST || rt->rt_nh == nullptr || !is_register_nh(rt->rt_nh))
					continue;
				tun_nh_count(rt->rt_nh, (uint32_t)m->m_pkthdr.len);
				(void)rt->rt_nh->rnh_output(rt->rt_nh, m, 0);
				return;
			}
		}
	}
	rip_input(m, off);
}

namespace {

struct protosw pim_protosw = { SOCK_RAW, nullptr, IPPROTO_PIM_V2, PR_ATOMIC | PR_ADDR, pim_input, nullptr, nullptr,
	rip_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs };

void pim_proto_init(void *)
{
	if (pf_proto_register(AF_INET, &pim_protosw) != 0)
		return;
	if (struct protosw *pr = pffindproto(AF_INET, IPPROTO_PIM_V2, SOCK_RAW))
		ip_protox[IPPROTO_PIM_V2] = (uint8_t)(pr - inetsw);
}

} // namespace

SYSINIT(pim_proto, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, pim_proto_init, nullptr);
