// What the inet and inet6 families of IP-IP units do alike: the family
// MTU under the tunnel's, the test of the encapsulating next hop, and the
// family add, change and delete with the family's decapsulation route.
#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_F_DOWN = 0x8;
constexpr uint32_t IFL_F_DOWN_BITS = 0x1 | 0x2 | 0x8;
constexpr uint32_t FAM_MTU_MIN = 68;

uint32_t fam_mtu(const struct ipip_ifl *u)
{
	return u->unit_mtu == IFTUN_NO_MTU ? IFTUN_NO_MTU : u->unit_mtu - u->hdrlen;
}

} // namespace

// The family's requested MTU asks the tunnel for it plus the outer
// header (0: no limit); 1 when the family MTU moved.
int ipip_fam_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested)
{
	struct ipip_ifl *u = ipip_unit(ifl);
	if (u == nullptr)
		return 0;
	uint32_t want = requested == 0 ? IFTUN_NO_MTU : requested;
	if (want < IFTUN_NO_MTU - u->hdrlen)
		want += u->hdrlen;
	(void)ipip_set_mtu(u, iff, want);
	const uint32_t mtu = fam_mtu(u);
	if (mtu == iff->iff_mtu)
		return 0;
	iff->iff_mtu = mtu;
	return 1;
}

namespace {

uint8_t inner_proto(uint8_t af) { return af == AF_INET6_FAMILY ? IPIP_INNER_IP6 : IPIP_INNER_IP4; }

int fam_add(struct ipip_ifl *u, const struct iff_req *r, const struct iffilter_rec *filters,
    const struct iff_procs_t *procs, ipip_config_mtu_t config_mtu, struct iff_config_arg *arg)
{
	auto *g = static_cast<struct ipip_fam *>(malloc(sizeof(struct ipip_fam), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (g == nullptr)
		return ENOMEM;
	struct iff_t *f = &g->iff;
	f->iff_procs = procs;
	f->iff_flags = iff_flags_settable(r->iff_flags);
	f->iff_af = r->af;
	f->iff_rtbid = r->rtbid;
	int changed = 0;
	int err = iff_copy_filter_rec(f, filters, &changed);
	if (err == 0) {
		(void)config_mtu(&u->ifl, f, r->mtu);
		uint8_t key[33];
		const uint16_t bits = ipip_decap_key(u, inner_proto(r->af), key);
		// a replica's decapsulation next hop is the master's, named in the
		// family's message
		uint32_t index = 0;
		err = tun_addi_nh_index(IF_OBJ_IFF, IPIP_OBJ_FAMILY, IPIP_OBJ_DECAP, "ipip_decaps_add",
		    "addi && current_rtcb->rtcb_type == 7", &index);
		if (err == 0 && (err = ipip_decaps_add(u, f, bits, key, index, u->carrier)) < 0)
			err = 0;
		if (err == 0 && (err = iff_attach(&u->ifl, f)) != 0)
			ipip_decaps_delete(u, f);
	}
	if (err != 0) {
		iff_free_filter(f);
		free(g, M_IFFAMILY);
		return err;
	}
	if (struct rnh_t *nh = if_tunnel_clone_nh(&u->tun))
		if_tunnel_set_encap_ifl(&u->tun, IF_OP_CHANGE, nh);
	arg->result = f;
	return 0;
}

} // namespace

bool ipip_fam_down(const struct ipip_ifl *u)
{
	const struct ifd_t *dev = u->ifl.ifl_dev;
	return (u->ifl.ifl_flags & IFL_F_DOWN_BITS) || (dev != nullptr && (dev->ifd_flags & IFD_F_DOWN));
}

bool ipip_encap_usable(struct ipip_ifl *u)
{
	const struct rnh_t *nh = if_tunnel_clone_nh(&u->tun);
	if (nh == nullptr)
		return false;
	return (nh->rnh_type >= 2 && nh->rnh_type <= 7 && !rnh_is_indr_multirt(nh)) || rnh_is_composition_chain_nh(nh);
}

int ipip_fam_refuse(struct ipip_ifl *u, struct mbuf *m)
{
	if (u == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ipip_fam_down(u)) {
		ipip_dev(u)->oerrors++;
		m_freem(m);
		return ENETDOWN;
	}
	if (!ipip_encap_usable(u)) {
		ipip_dev(u)->noroute++;
		m_freem(m);
		return EHOSTUNREACH;
	}
	return 0;
}

bool ipip_fam_transit_taken(struct ipip_ifl *u, struct mbuf *m, bool looped, void (*unreach)(struct mbuf *m))
{
	if (looped) {
		ipip_dev(u)->looped++;
		m_freem(m);
		return true;
	}
	if (ipip_encap_usable(u))
		return false;
	ipip_dev(u)->noroute++;
	unreach(m);
	return true;
}

int ipip_fam_ifchange(struct iff_t *iff, void *, uint32_t bits)
{
	struct ipip_ifl *u = iff != nullptr ? ipip_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr || !(bits & 0x8000))
		return 0;
	const uint32_t mtu = fam_mtu(u);
	if (mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int ipip_fam_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

int ipip_fam_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af,
    const struct iff_procs_t *procs, ipip_config_mtu_t config_mtu)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ipip_ifl *u = ipip_unit(ifl);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr) {
		if (r->af != af)
			return EPROTONOSUPPORT;
		if (r->mtu >= 1 && r->mtu < FAM_MTU_MIN)
			return EINVAL;
	}
	switch (op) {
	case IFR_ADD:
		if (u == nullptr || r == nullptr)
			return EINVAL;
		return fam_add(u, r, filters, procs, config_mtu, arg);
	case IFR_CHANGE: {
		if (u == nullptr || iff == nullptr || r == nullptr)
			return EINVAL;
		const uint64_t old = iff->iff_flags;
		iff->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
		int changed = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &changed))
			return e;
		const int mtu_changed = config_mtu(ifl, iff, r->mtu);
		if ((old ^ iff->iff_flags) & IFF_F_DOWN)
			in_tun_retype_dests(iff, rt_table_get(af, iff->iff_rtbid));
		if (old != iff->iff_flags || changed || mtu_changed)
			iff_change(iff);
		// a replica follows the master's state of the route at every change
		if (tun_is_replica())
			(void)ipip_decaps_change(u, iff, 0, u->carrier);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (u == nullptr || iff == nullptr)
			return EINVAL;
		rnh_iff_own_nh_release(iff);
		ipip_decaps_delete(u, iff);
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
