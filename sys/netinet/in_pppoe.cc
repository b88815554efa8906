// The inet family of PPPoE sessions: the unit's one next hop,
// the point-to-point address requests, the family MTU the session can
// carry, and the output that puts the session's Ethernet and PPPoE headers
// (with the payload length) in front of each packet or fragment and sends
// it out of the underlying unit.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/raw_if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct pppoe_data_ops pppoe_data_hooks = { ip_recv_input, ip6_recv_input, nullptr };

// The MPLS family's label next hops over the session's inet next hop.
int tag_pppoenhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag) __attribute__((weak));
void tag_nhfree1(struct rnh_t *nh) __attribute__((weak));
int tag_pppoe_nhresolve(struct iff_t *iff, void *args, uint32_t v) __attribute__((weak));
void tag_rnh_walker(uint32_t index, void (*fn)(struct rnh_t *), bool del) __attribute__((weak));
void tag_rnh_detach(uint32_t index) __attribute__((weak));

namespace {

constexpr uint8_t AF_IN = 2, AF_IN6 = 28;
constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint32_t UNIT_CHG_REWRITE = 0x2;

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

const struct in_tun_ops ops4 = { in_pppoe_rnhoutput, nullptr, true, AF_IN };

bool replica() { return if_platform()->is_rep != 0; }

void rnh_change(struct rnh_t *nh) { rnh_selective_change(nh, ifstate_all_clients_mask); }

} // namespace

int pppoe_fam_ready(struct iff_t *iff, struct mbuf *m)
{
	// the family or the device down, or the device out of buffers
	if (int e = sppp_fam_refuse(iff, m))
		return e;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	struct uppp_ifl *u = ifl != nullptr ? ifl->ifl_uppp : nullptr;
	const bool v6 = iff != nullptr && iff->iff_af == AF_IN6;
	// Only an open session carries data; the family waits down until the
	// PPP support opens its protocol.
	if (p == nullptr || u == nullptr || !p->sess->established || !p->sess->active || (iff->iff_flags & IFF_F_DOWN) ||
	    u->lcp_state != UPPP_STATE_OPENED || (v6 ? u->ncp_inet6 : u->ncp_inet) != UPPP_STATE_OPENED) {
		m_freem(m);
		return ENETDOWN;
	}
	return 0;
}

int pppoe_fam_send(struct iff_t *iff, struct mbuf *m, int frag_flags)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct pppoe_ifl *p = pppoe_ifl_of(ifl);
	const bool v6 = iff->iff_af == AF_IN6;
	uint8_t rw[PPPOE_RW_BUF];
	if (int e = pppoe_setrewrite(ifl, rw, v6 ? pppoe_ip6_header : pppoe_ip_header, 2, 1); e != 0 ||
	    rw[PPPOE_RW_LEN_AT] == 0) {
		m_freem(m);
		return ENETDOWN;
	}
	p->sess->len_off = (uint8_t)le32dec(rw + PPPOE_RW_OFF_AT);
	const uint32_t hl = rw[PPPOE_RW_LEN_AT];
	struct mbuf *list = nullptr;
	int e = 0;
	if (v6) {
		e = in6_tun_encap(iff, m, hl, rw, &list);
	} else if (iff->iff_mtu != 0 && iff->iff_mtu < (uint32_t)m->m_pkthdr.len) {
		e = ip_fragment(m, frag_flags, iff->iff_mtu, (int)hl, rw, &list);
	} else if ((list = ip_link_prepend(m, (int)hl, rw)) == nullptr) {
		e = ENOBUFS;
	} else {
		list->m_nextpkt = nullptr;
	}
	if (e != 0 || list == nullptr)
		return e;
	for (struct mbuf *q = list; q != nullptr; q = q->m_nextpkt)
		q->m_pkthdr.fwdidx = ifl->ifl_index;
	return ip_flush(list, 0, send_one, iff);
}

namespace {

int output4(struct iff_t *iff, struct rnh_t *nh, struct mbuf *m, int flags, bool mcast)
{
	if (int e = pppoe_fam_ready(iff, m))
		return e;
	if (!mcast && (flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, mcast ? 0 : flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	return pppoe_fam_send(iff, m, mcast ? 2 : flags);
}

} // namespace

int in_pppoe_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return output4(iff, nh, static_cast<struct mbuf *>(m), flags, false);
}

int in_pppoe_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return output4(iff, a->nh, a->m, 0, true);
}

int in_pppoe_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	const uint8_t *tag = a->tag;
	if (int e = in_tun_nhrequest(iff, args, &ops4); e != 0 || tag == nullptr)
		return e;
	// a label request: the label next hop over the one just found
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (tag_pppoenhrequest == nullptr)
		return EOPNOTSUPP;
	return tag_pppoenhrequest(nullptr, ip, a->out, tag);
}

int in_pppoe_nhfree(struct iff_t *, void *nhp, uint32_t)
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
static int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return tag_pppoe_nhresolve != nullptr ? tag_pppoe_nhresolve(iff, args, v) : EOPNOTSUPP;
}

// The destination profile rides IPv4 adds and is kept by the PPP support
// (not for an address the daemon itself owns, on a master); changes are
// not taken.
int in_pppoe_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (iff == nullptr || arg == nullptr || arg->req == nullptr)
		return EINVAL;
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	struct ifl_t *ifl = iff->iff_ifl;
	struct rtb *rtb = rt_table_get(AF_IN, iff->iff_rtbid);
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	const bool held = !((arg->req->flags & 0x10) && !replica());
	if (m == nullptr || m->ppp_data.len == 0) {
		const int e = in_tun_ifarequest(iff, rtb, varg, op, &ops4);
		if (e == 0 && op == IFR_DELETE && held && iff->iff_addrs == nullptr)
			uppp_del_dest_profile(ifl);
		return e;
	}
	if (!m->ppp_data.ptr)
		return EINVAL;
	ifa_msg_rec plain = *m;
	plain.ppp_data = {};
	struct ifa_req req = *arg->req;
	req.addr = &plain;
	struct ifa_op_arg inner = { &req, nullptr };
	const bool keep = op == IFR_ADD && held;
	if (keep)
		if (int pe = uppp_add_dest_profile(ifl, iff, m->ppp_data.ptr.get(), m->ppp_data.len))
			return pe;
	const int e = in_tun_ifarequest(iff, rtb, &inner, op, &ops4);
	if (e != 0 && keep && iff->iff_addrs == nullptr)
		uppp_del_dest_profile(ifl);
	if (e == 0 && op == IFR_DELETE && held && iff->iff_addrs == nullptr)
		uppp_del_dest_profile(ifl);
	arg->result = inner.result;
	return e;
}

int pppoe_fam_getrewrite(struct iff_t *iff, void *args, uint32_t kind, const char *fn)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (kind == 3) {
		log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", fn);
		if (a != nullptr && a->buf != nullptr && a->cap != 0)
			a->buf[0] = 0;
		return 0;
	}
	if (a == nullptr || (kind != 0 && kind != 2))
		return 0;
	if (a->nh != nullptr && a->nh->rnh_type != RNH_UNICAST)
		return 0;
	const struct iff_t *f = a->nh != nullptr && a->nh->rnh_iff != nullptr ? a->nh->rnh_iff : iff;
	if (f == nullptr)
		return 0;
	uint8_t rw[PPPOE_RW_BUF];
	if (pppoe_setrewrite(f->iff_ifl, rw, f->iff_af == AF_IN6 ? pppoe_ip6_header : pppoe_ip_header, 2, 0) != 0)
		return 0;
	const uint32_t n = rw[PPPOE_RW_LEN_AT];
	if (a->buf != nullptr)
		memcpy(a->buf, rw, a->cap < n ? a->cap : n);
	return (int)n;
}

int in_pppoe_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	return pppoe_fam_getrewrite(iff, args, kind, "in_pppoe_getrewrite");
}

// A new session header: the family's next hops carry it to the engines
// with the label next hops over them.
int pppoe_fam_ifchange(struct iff_t *iff, uint32_t unit_bits, const char *fn)
{
	if (iff == nullptr || !(unit_bits & UNIT_CHG_REWRITE))
		return 0;
	uint8_t rw[PPPOE_RW_BUF];
	if (int e = pppoe_setrewrite(iff->iff_ifl, rw, iff->iff_af == AF_IN6 ? pppoe_ip6_header : pppoe_ip_header, 2, 0)) {
		if (fn != nullptr)
			log(LOG_ERR, "%s: Setrewrite failed err %u", fn, (unsigned)e);
		return e;
	}
	auto report = [](struct rnh_t *nh) {
		if (nh == nullptr)
			return;
		rnh_change(nh);
		if (tag_rnh_walker != nullptr)
			tag_rnh_walker(nh->rnh_index, rnh_change, false);
	};
	for (struct ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
		if (a->ifa_nh[IFA_NH_DEST] != iff->iff_nh)
			report(static_cast<struct rnh_t *>(a->ifa_nh[IFA_NH_DEST]));
	report(iff->iff_nh);
	return 0;
}

int in_pppoe_ifchange(struct iff_t *iff, void *, uint32_t unit_bits)
{
	return pppoe_fam_ifchange(iff, unit_bits, "in_pppoe_ifchange");
}

constinit const struct iff_procs_t in_pppoe_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, in_pppoe_unnum_nexthop }, { IFFP_MOUTPUT, in_pppoe_moutput },
	{ IFFP_IFAREQUEST, in_pppoe_ifarequest }, { IFFP_NHFREE, in_pppoe_nhfree },
	{ IFFP_GETREWRITE, in_pppoe_getrewrite }, { IFFP_IFCHANGE, in_pppoe_ifchange },
});

namespace {

// the MTU pppoe_fam_config fixed before the record was made
uint32_t family_mtu(struct ifl_t *, const struct iff_req *r) { return r->mtu; }

const struct in_tun_family_kind kind4 = { &in_pppoe_procs, nullptr, family_mtu, false };

} // namespace

int pppoe_fam_config(const struct in_tun_family_kind *k, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg,
    uint8_t af)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : ifl;
	if (op != IFR_ADD && op != IFR_CHANGE && op != IFR_DELETE) {
		if (arg != nullptr)
			arg->result = nullptr;
		return EOPNOTSUPP;
	}
	uint32_t mtu = 0;
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr && unit != nullptr) {
		mtu = r->mtu;
		if (int e = pppoe_check_family_mtu(unit, nullptr, &mtu, pppoe_getrewrite_len(unit),
		        r->mtu != 0 ? r->iff_flags | IFF_F_EXPLICIT_MTU : r->iff_flags, af)) {
			if (op == IFR_ADD && af == AF_IN)
				log(LOG_ERR, "%s: Check MTU failed %u", "in_pppoe_iffconfig", (unsigned)e);
			return e;
		}
	}
	if (op == IFR_DELETE && iff != nullptr) {
		if (iff->iff_nh != nullptr && tag_rnh_detach != nullptr)
			tag_rnh_detach(iff->iff_nh->rnh_index);
		// the daemon's records go with the family, and its protocol closes
		uppp_iff_cleanup(iff);
	}
	// The daemon's family records (NCP state, peer addresses) ride family
	// adds; its point changes come by the device's point-change hook.
	const int e = in_tun_family_config(k, ifl, iff, op, varg, af);
	if (e == 0 && op == IFR_ADD && arg != nullptr && arg->result != nullptr) {
		struct iff_t *f = arg->result;
		f->iff_mtu = mtu;
		// down until the PPP support opens the protocol (a replica follows the request)
		if (!replica())
			f->iff_flags |= IFF_F_DOWN;
		if (af == AF_IN)
			if (int te = uppp_iff_add_handle_tlvs(ifl, f, r)) {
				// what the options made goes first, then the family the way a
				// delete takes it (off the unit's list before it is freed)
				uppp_iff_add_undo(ifl, f);
				arg->result = nullptr;
				if (f->iff_addrs != nullptr) {
					log(LOG_ERR, "%s.%u: family %u keeps an address its refused add made\n",
					    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?", (unsigned)ifl->ifl_subunit,
					    (unsigned)f->iff_af);
					return te;
				}
				(void)pppoe_fam_config(k, ifl, f, IFR_DELETE, nullptr, af);
				return te;
			}
	}
	if (e == 0 && op == IFR_CHANGE && iff != nullptr && mtu != 0 && mtu != iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return e;
}

int in_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return pppoe_fam_config(&kind4, ifl, iff, op, varg, AF_IN);
}
