// The inet6 family of GRE units: its MTU under the tunnel's, its one next
// hop, its addresses, the host output that puts the unit's outer header
// template in front and hands the packet to the tunnel output with the
// protocol type 0x86DD, the rewrite strings and the input of decapsulated
// IPv6 packets. The add, change and delete are the inet family's.
#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct gre_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? gre_unit(iff->iff_ifl) : nullptr; }

// The template in front (fragments each with a copy), then the tunnel:
// the recursion value is always 7 for IPv6.
int gre6_send(struct iff_t *iff, struct gre_ifl *u, struct mbuf *m)
{
	if (int e = gre_fam_refuse(u, m))
		return e;
	const uint8_t tc = in6_tun_tclass(m);
	struct mbuf *list = nullptr;
	if (int e = in6_tun_encap(iff, m, u->hdrlen, u->hdr, &list))
		return e;
	return gre_ifoutput(u, list, GRE_PROTO_IP6, 7, tc);
}

// Forwarded packets were checked (hop limit, size) by the IPv6 forwarding
// before their next hop's output is called.
int in6_gre_output(struct rnh_t *nh, void *vm, int)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	return gre6_send(iff, unit_of(iff), static_cast<struct mbuf *>(vm));
}

const struct in_tun_ops in6_gre_ops = { in6_gre_output, gre_rnh_set_forwarding_flags, false, AF_INET6_FAMILY };

int family_nh(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? in_tun_nhrequest(iff, args, &in6_gre_ops) : EINVAL;
}

} // namespace

int in6_gre_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return gre6_send(iff, unit_of(iff), a->m);
}

// A label next hop the label layer made over the family's next hop.
int in6_gre_nhfree(struct iff_t *iff, void *nh, uint32_t v)
{
	return in6_tag_nhfree(static_cast<struct rnh_t *>(nh)) ? 0 : gre_fam_nhfree(iff, nh, v);
}

int in6_gre_getrewrite(struct iff_t *, void *args, uint32_t kind) { return gre_fam_getrewrite(args, kind, GRE_PROTO_IP6); }

int in6_gre_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct rtb *rtb = unit_of(iff) != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	return in6_tun_ifarequest(iff, rtb, varg, op, &in6_gre_ops);
}

int in6_gre_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return gre_fam_ifchange(iff, args, bits); }

int in6_gre_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(family_nh, iff, args, in6_if_tag_nhrequest);
}

namespace {

constinit const struct iff_procs_t in6_gre_iffprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, in6_gre_nhrequest }, { IFFP_MOUTPUT, in6_gre_moutput },
	{ IFFP_IFAREQUEST, in6_gre_ifarequest }, { IFFP_NHFREE, in6_gre_nhfree }, { IFFP_GETREWRITE, in6_gre_getrewrite },
	{ IFFP_IFCHANGE, in6_gre_ifchange },
});

} // namespace

int in6_gre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (op == IFR_DELETE)
		in6_tag_nhdelete(iff);
	return gre_fam_config(ifl, iff, op, varg, AF_INET6_FAMILY, &in6_gre_iffprocs);
}

int in6_gre_input(struct iff_t *, struct mbuf *m) { return ip6_recv_input(m); }
