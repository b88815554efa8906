// The inet family of PPPoE sessions: the unit's one next hop,
// the point-to-point address requests, the family MTU the session can
// carry, and the output that puts the session's Ethernet and PPPoE headers
// (with the payload length) in front of each packet or fragment and sends
// it out of the underlying unit.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/raw_if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

struct pppoe_data_ops pppoe_data_hooks = { ip_recv_input, ip6_recv_input, nullptr };

// The MPLS family's label next hops over the session's inet next hop.
int tag_pppoenhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag) __attribute__((weak));
void tag_nhfree1(struct rnh_t *nh) __attribute__((weak));
int tag_pppoe_nhresolve(struct iff_t *iff, void *args, uint32_t v) __attribute__((weak));

namespace {

constexpr uint8_t AF_IN = 2, AF_IN6 = 28;
constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;

// The rewrite's length field carries the PPP frame's length: everything
// behind the PPPoE header.
int send_one(void *arg, struct mbuf *m)
{
	auto *iff = static_cast<struct iff_t *>(arg);
	struct ifl_t *ifl = iff->iff_ifl;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	struct ifl_t *u = p != nullptr ? pppoe_uintf_find(ifl, nullptr, nullptr) : nullptr;
	if (u == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	const int off = p->sess->len_off;
	if (m->m_len < off + 2 && (m = m_pullup(m, off + 2)) == nullptr)
		return ENOBUFS;
	be16enc(mtod(m, uint8_t *) + off, (uint16_t)(m->m_pkthdr.len - off - 2));
	const int bytes = m->m_pkthdr.len;
	const int e = raw_if_output_frame(u, m, true);
	if (e == 0) {
		p->sess->opackets++;
		p->sess->obytes += (uint64_t)bytes;
	}
	return e;
}

int output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	struct uppp_ifl *u = ifl != nullptr ? ifl->ifl_uppp : nullptr;
	const bool v6 = iff != nullptr && iff->iff_af == AF_IN6;
	// Only an open session carries data.
	if (p == nullptr || u == nullptr || !p->sess->established || !p->sess->active || (iff->iff_flags & IFF_F_DOWN) ||
	    u->lcp_state != UPPP_STATE_OPENED || (v6 ? u->ncp_inet6 : u->ncp_inet) != UPPP_STATE_OPENED) {
		m_freem(m);
		return ENETDOWN;
	}
	if (!v6 && (flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t rw[PPPOE_RW_BUF];
	if (int e = pppoe_setrewrite(ifl, rw, v6 ? pppoe_ip6_header : pppoe_ip_header, 2, 1); e != 0 ||
	    rw[PPPOE_RW_LEN_AT] == 0) {
		m_freem(m);
		return e != 0 ? e : ENETDOWN;
	}
	p->sess->len_off = (uint8_t)le32dec(rw + PPPOE_RW_OFF_AT);
	struct mbuf *list = nullptr;
	const int e = v6 ? in6_tun_encap(iff, m, rw[PPPOE_RW_LEN_AT], rw, &list)
			 : in_tun_encap(iff, m, flags, rw[PPPOE_RW_LEN_AT], rw, &list);
	if (e != 0 || list == nullptr)
		return e;
	return ip_flush(list, 0, send_one, iff);
}

const struct in_tun_ops ops4 = { output, nullptr, true, AF_IN };
const struct in_tun_ops ops6 = { output, nullptr, false, AF_IN6 };

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != RNH_UNICAST)
		return 0;
	const uint8_t *tag = a->tag;
	if (int e = in_tun_nhrequest(iff, args, iff->iff_af == AF_IN6 ? &ops6 : &ops4); e != 0 || tag == nullptr)
		return e;
	// a label request: the label next hop over the one just found
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (iff->iff_af != AF_IN || tag_pppoenhrequest == nullptr)
		return EOPNOTSUPP;
	return tag_pppoenhrequest(nullptr, ip, a->out, tag);
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh) && tag_nhfree1 != nullptr) {
		tag_nhfree1(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

// A labelled route over the session: the label layer's resolver.
int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return tag_pppoe_nhresolve != nullptr ? tag_pppoe_nhresolve(iff, args, v) : EOPNOTSUPP;
}

int ifarequest4(struct iff_t *iff, void *varg, uint32_t op)
{
	return in_tun_ifarequest(iff, rt_table_get(AF_IN, iff->iff_rtbid), varg, op, &ops4);
}

int getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || kind != 0 || iff == nullptr)
		return 0;
	uint8_t rw[PPPOE_RW_BUF];
	if (pppoe_setrewrite(iff->iff_ifl, rw, iff->iff_af == AF_IN6 ? pppoe_ip6_header : pppoe_ip_header, 2, 0) != 0)
		return 0;
	const uint32_t n = rw[PPPOE_RW_LEN_AT];
	if (a->buf != nullptr)
		memcpy(a->buf, rw, a->cap < n ? a->cap : n);
	return (int)n;
}

constinit const struct iff_procs_t in_pppoe_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, nhrequest }, { IFFP_IFAREQUEST, ifarequest4 },
	{ IFFP_NHFREE, nhfree },
	{ IFFP_GETREWRITE, getrewrite },
});

uint32_t family_mtu(struct ifl_t *ifl, const struct iff_req *r)
{
	// a refusal was answered before the family was made
	uint32_t mtu = r->mtu;
	(void)pppoe_check_family_mtu(ifl, nullptr, &mtu, pppoe_getrewrite_len(ifl),
	    r->mtu != 0 ? r->iff_flags | IFF_F_EXPLICIT_MTU : r->iff_flags, r->af);
	return mtu;
}

const struct in_tun_family_kind kind = { &in_pppoe_procs, nullptr, family_mtu, false };

int config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : ifl;
	uint32_t mtu = 0;
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr && unit != nullptr) {
		mtu = r->mtu;
		if (int e = pppoe_check_family_mtu(unit, nullptr, &mtu, pppoe_getrewrite_len(unit),
		        r->mtu != 0 ? r->iff_flags | IFF_F_EXPLICIT_MTU : r->iff_flags, af))
			return e;
	}
	// The daemon's family records (NCP state, peer addresses) ride family
	// adds; its point changes come by the device's point-change hook.
	const int e = in_tun_family_config(&kind, ifl, iff, op, varg, af);
	if (e == 0 && op == IFR_ADD && arg != nullptr && arg->result != nullptr)
		if (int te = uppp_iff_add_handle_tlvs(ifl, arg->result, r)) {
			(void)in_tun_family_config(&kind, ifl, arg->result, IFR_DELETE, nullptr, af);
			return te;
		}
	if (e == 0 && op == IFR_CHANGE && iff != nullptr && mtu != 0 && mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return e;
}

} // namespace

int in_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg) { return config(ifl, iff, op, varg, AF_IN); }
