// The inet family of GRE units: its MTU under the tunnel's, its one
// next hop through which every route out of the tunnel leaves, its
// addresses, the host output that puts the unit's outer header template in
// front and hands the packet to the tunnel output, the rewrite strings and
// the input of decapsulated packets.
#include "sys/net/if/if_family.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_tunnel.h"
#include <initializer_list>
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800, IFF_F_DOWN = 0x8, IFF_F_MCAST_ONLY = 0x10;
constexpr uint32_t IFL_F_DOWN_BITS = 0x3, IFL_F_CLEAR_DF = 0x40000;
constexpr uint8_t GRE_DEV_TYPE = 12;

void ts_token_back(struct ifl_t *ifl, struct gre_fam *g)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (g->hw_token == 0 || hp == nullptr || hp->iff_free_ts_hw_token == nullptr)
		return;
	(void)hp->iff_free_ts_hw_token(ifl->ifl_index, g->iff.iff_af, g->hw_token);
	g->hw_token = 0;
}

struct gre_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? gre_unit(iff->iff_ifl) : nullptr; }

struct rtb *table_of(const struct iff_t *iff) { return rt_table_get(AF_INET_FAMILY, iff->iff_rtbid); }

// The recursion value an inner packet hands on: its own GRE recursion
// count less one, 7 for anything but GRE; 0 refuses the packet.
int recursion_of(struct mbuf *m, uint8_t *out)
{
	*out = 7;
	if (m->m_pkthdr.len < 22)
		return 0;
	uint8_t b[22];
	m_copydata(m, 0, 22, b);
	if (b[9] != 47)
		return 0;
	const uint8_t count = b[(b[0] & 0xf) * 4] & GRE_RECUR_MASK;
	if (count == 0)
		return ETOOMANYREFS;
	*out = (uint8_t)(count - 1);
	return 0;
}

// The template in front (fragments each with a copy), then the tunnel.
int gre_send(struct iff_t *iff, struct gre_ifl *u, struct mbuf *m, int frag_flags, uint8_t recursion, uint8_t tos)
{
	struct mbuf *list = nullptr;
	if (int e = in_tun_encap(iff, m, frag_flags, u->hdrlen, u->hdr, &list); e != 0 || list == nullptr)
		return e;
	return gre_ifoutput(u, list, GRE_PROTO_IP, recursion, tos);
}

int ingre_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct gre_ifl *u = unit_of(iff);
	if (int e = gre_fam_refuse(u, m))
		return e;
	struct ifd_t *dev = u->ifl.ifl_dev;
	if (dev != nullptr && ((dev->ifd_flags & IFL_F_DOWN_BITS) || (u->ifl.ifl_flags & IFL_F_DOWN_BITS))) {
		m_freem(m);
		return ENETDOWN;
	}
	uint8_t recursion = 7;
	if (int e = recursion_of(m, &recursion)) {
		m_freem(m);
		return e;
	}
	// A transit packet reaches the tunnel from the dispatcher, not through
	// forwarding's queue (the family's next hop does not forward): its
	// forwarding checks run here.
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	// the host's own packets carry their TOS to the tunnel; forwarded ones 0
	uint8_t tos = 0;
	if (m->m_len > 1)
		tos = mtod(m, const uint8_t *)[1];
	return gre_send(iff, u, m, flags, recursion, tos);
}

const struct in_tun_ops ingre_ops = { ingre_output, gre_rnh_set_forwarding_flags, true };

} // namespace

int ingre_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct gre_ifl *u = unit_of(iff);
	if (int e = gre_fam_refuse(u, a->m))
		return e;
	const uint8_t tos = a->m->m_len > 1 ? mtod(a->m, const uint8_t *)[1] : 0;
	return gre_send(iff, u, a->m, 2, 7, tos);
}

// The family's next hop, made on first use; with a label request the
// label layer's next hop over it.
int ingre_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? in_tun_tag_nhrequest(iff, args, &ingre_ops, &gre_tag_hooks) : EINVAL;
}

// A label next hop goes back to the label layer; the family's own is
// detached and forgotten, and the label next hops over it with it.
int ingre_nhfree(struct iff_t *iff, void *nhp, uint32_t)
{
	return in_tun_tag_nhfree(iff, static_cast<struct rnh_t *>(nhp), &gre_tag_hooks, gre_fam_nhfree);
}

namespace {

// An inet next hop whose engines carry the tunnel by its cookie: the unit
// is on a services board and clears DF, or is keyed on a GRE device.
bool cookie_device(const struct rnh_t *nh, const struct gre_ifl *u)
{
	const struct ifd_t *d = u->ifl.ifl_dev;
	return nh->rnh_af == AF_INET_FAMILY && d != nullptr && if_tunnel_svc_pic(d->ifd_media.ifm_card_id) &&
	    ((u->ifl.ifl_flags & IFL_F_CLEAR_DF) || (d->ifd_media.ifm_link == GRE_DEV_TYPE && u->key_present));
}

} // namespace

// On a cookie device only the unicast next hop's kind 2 is answered: the
// encapsulation index, then the tunnel's cookie.
int ingre_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	struct gre_ifl *u = a != nullptr && a->nh != nullptr ? unit_of(a->nh->rnh_iff) : nullptr;
	if (u == nullptr || !cookie_device(a->nh, u))
		return gre_fam_getrewrite(args, kind, GRE_PROTO_IP);
	if (kind != 2 || a->nh->rnh_type != RNH_UNICAST)
		return 0;
	static uint8_t my_rewrite[2 + 16];
	be16enc(my_rewrite, u->tun.iftun_encap_cookie);
	const int n = 2 + if_tunnel_set_gsp_cookie(&u->ifl, my_rewrite + 2);
	if (a->buf != nullptr)
		memcpy(a->buf, my_rewrite, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int ingre_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in_tun_ifarequest(iff, unit_of(iff) != nullptr ? table_of(iff) : nullptr, varg, op, &ingre_ops);
}

namespace {

// A labelled route over the tunnel: the label layer's resolver.
int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return gre_tag_hooks.nhresolve != nullptr ? gre_tag_hooks.nhresolve(iff, args, v) : EOPNOTSUPP;
}

constinit const struct iff_procs_t ingre_iffprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, ingre_nhrequest }, { IFFP_MOUTPUT, ingre_moutput },
	{ IFFP_IFAREQUEST, ingre_ifarequest }, { IFFP_NHFREE, ingre_nhfree }, { IFFP_GETREWRITE, ingre_getrewrite },
	{ IFFP_IFCHANGE, ingre_ifchange },
});

} // namespace

int gre_fam_refuse(struct gre_ifl *u, struct mbuf *m)
{
	if (u != nullptr && !u->down)
		return 0;
	m_freem(m);
	return u == nullptr ? ENETDOWN : EHOSTDOWN;
}

int gre_fam_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

int gre_fam_getrewrite(void *args, uint32_t kind, uint16_t proto)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const uint8_t *s = nullptr;
	const int n = gre_rnh_getrewrite(a->nh, (int)kind, &s, proto);
	if (n > 0 && a->buf != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int gre_fam_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	struct gre_ifl *u = unit_of(iff);
	if (u == nullptr || !(bits & 0x8000))
		return 0;
	if (ingre_config_mtu(u, iff, 0))
		iff_change(iff);
	return 0;
}

int ingre_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return gre_fam_ifchange(iff, args, bits); }

uint32_t ingre_config_mtu(struct gre_ifl *u, struct iff_t *iff, uint32_t requested)
{
	uint32_t mtu;
	if (iff->iff_flags & IFF_F_EXPLICIT_MTU)
		mtu = requested != 0 ? requested : iff->iff_mtu;
	else
		mtu = u->unit_mtu == IFTUN_NO_MTU ? IFTUN_NO_MTU : u->unit_mtu - u->hdrlen;
	if (mtu == iff->iff_mtu)
		return 0;
	iff->iff_mtu = mtu;
	return 1;
}

uint32_t in_gre_get_iff_hwtoken(const struct iff_t *iff)
{
	return iff != nullptr ? reinterpret_cast<const struct gre_fam *>(iff)->hw_token : 0;
}

int ingre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	// the label next hops made over the family's go before it
	if (op == IFR_DELETE && iff != nullptr && gre_tag_hooks.nhdelete != nullptr)
		gre_tag_hooks.nhdelete(iff);
	return gre_fam_config(ifl, iff, op, varg, AF_INET_FAMILY, &ingre_iffprocs);
}

int gre_fam_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af, const struct iff_procs_t *procs)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct gre_ifl *u = gre_unit(ifl);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	switch (op) {
	case IFR_ADD: {
		if (u == nullptr || r == nullptr)
			return EINVAL;
		if (r->af != af)
			return EPROTONOSUPPORT;
		if (r->mtu >= 1 && r->mtu <= 67)
			return EINVAL;
		auto *g = static_cast<struct gre_fam *>(malloc(sizeof(struct gre_fam), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (g == nullptr)
			return ENOMEM;
		struct iff_t *f = &g->iff;
		f->iff_procs = procs;
		f->iff_flags = iff_flags_settable(r->iff_flags);
		f->iff_af = af;
		f->iff_rtbid = r->rtbid;
		int changed = 0;
		if (int e = iff_copy_filter_rec(f, filters, &changed)) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_mtu = 0;
		(void)ingre_config_mtu(u, f, r->mtu);
		const struct hw_token_procs_t *hp = hw_token_procs;
		if (hp != nullptr && hp->iff_alloc_ts_hw_token != nullptr) {
			if (int e = hp->iff_alloc_ts_hw_token(ifl, af, &g->hw_token)) {
				iff_free_filter(f);
				free(g, M_IFFAMILY);
				return e;
			}
		}
		if (int e = iff_attach(ifl, f)) {
			ts_token_back(ifl, g);
			iff_free_filter(f);
			free(g, M_IFFAMILY);
			return e;
		}
		if (struct rnh_t *nh = if_tunnel_clone_nh(&u->tun))
			if_tunnel_set_encap_ifl(&u->tun, IF_OP_CHANGE, nh);
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (u == nullptr || iff == nullptr || r == nullptr)
			return EINVAL;
		if (r->mtu >= 1 && r->mtu <= 67)
			return EINVAL;
		const uint64_t old = iff->iff_flags;
		iff->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
		int changed = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &changed))
			return e;
		const uint32_t mtu_changed = ingre_config_mtu(u, iff, r->mtu);
		if ((old ^ iff->iff_flags) & IFF_F_DOWN)
			in_tun_retype_dests(iff, rt_table_get(af, iff->iff_rtbid));
		if (old != iff->iff_flags || changed || mtu_changed)
			iff_change(iff);
		if (arg != nullptr)
			arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		rnh_iff_own_nh_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		ts_token_back(ifl, reinterpret_cast<struct gre_fam *>(iff));
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int ingre_input(struct iff_t *iff, struct mbuf *m)
{
	if (iff->iff_flags & IFF_F_MCAST_ONLY) {
		if (m->m_len < 20 && (m = m_pullup(m, m->m_pkthdr.len < 24 ? m->m_pkthdr.len : 24)) == nullptr)
			return 0;
		// shorter than a header: no destination to be a group
		if (m->m_len < 20 || mtod(m, const uint8_t *)[16] < 224) {
			if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr)
				reinterpret_cast<struct gre_ifd *>(iff->iff_ifl->ifl_dev)->ierr_hdr++;
			m_freem(m);
			return 0;
		}
	}
	return ip_recv_input(m);
}

namespace {

// The routing engine's own ports take GRE packets for it directly, with
// no forwarding engine to run the decapsulation lookup: protocol 47 input
// finds the unit's decapsulation route itself, and ICMP reports about GRE
// packets reach the tunnel's path MTU.
struct protosw gre_protosw = { SOCK_RAW, nullptr, 47, PR_ATOMIC | PR_ADDR, gre_input, nullptr, gre_ctlinput,
	rip_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs };

void gre_proto_init(void *)
{
	if (pf_proto_register(AF_INET, &gre_protosw) != 0)
		return;
	if (struct protosw *pr = pffindproto(AF_INET, 47, SOCK_RAW))
		ip_protox[47] = (uint8_t)(pr - inetsw);
}

} // namespace

SYSINIT(gre_proto, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, gre_proto_init, nullptr);
