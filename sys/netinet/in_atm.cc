// The inet family of point-to-point ATM units (and what inet6 shares): the unit is one
// circuit, so every route out of it shares the family's one next hop; the
// link header is the circuit's transmit header and the unit's routed
// encapsulation, built at each send so a new cookie is followed at once.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_atm.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

constexpr int RW_MAX = 44;
constexpr int TXHDR_MAX = 32;
constexpr uint32_t DEV_FLOW_BLOCKED = 0x200, DEV_DOWN = 0xb, UNIT_DOWN = 0x3, NO_MCAST = 0x40;

struct encap {
	uint8_t code;
	uint8_t len;
	uint8_t v4[8], v6[8];
};
// RFC 2684's routed forms.
constexpr encap encaps[] = {
	{ ATM_ENCAPS_SNAP, 8, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 }, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x86, 0xdd } },
	{ ATM_ENCAPS_NLPID, 4, { 0xfe, 0xfe, 0x03, 0xcc }, { 0xfe, 0xfe, 0x03, 0x8e } },
	{ ATM_ENCAPS_VCMUX, 0, {}, {} },
	{ ATM_ENCAPS_NLPID2, 2, { 0x03, 0xcc }, { 0x03, 0x8e } },
};

const encap *encap_of(const struct ifl_t *ifl)
{
	for (const encap &e : encaps)
		if (e.code == ifl->ifl_encaps)
			return &e;
	return nullptr;
}

struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	return reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr));
}

// The link header of one of the unit's circuits (the unit's first when vc
// is null): its length, or -1 (no circuit, no header).
int rewrite(struct ifl_t *ifl, bool v6, uint8_t rw[RW_MAX], struct vpci_node **vcp)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	const encap *e = encap_of(ifl);
	struct vpci_node *vc = *vcp != nullptr ? *vcp : unit_vc(ifl);
	if (ifd == nullptr || ifd->ifd_atm == nullptr || e == nullptr || vc == nullptr)
		return -1;
	const int n = vc->dn_txhdr_len;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	uint8_t hdr[TXHDR_MAX + 16] = {};
	const uint32_t key = vc->dn_vc.ifvc_vcdlci;
	if (n > TXHDR_MAX || ops->aifd_key_from == nullptr ||
	    ops->aifd_key_from(ifd, ifl, vc, &key, ATM_KEY_VC_TXHDR, hdr) != 0)
		return -1;
	memcpy(rw, hdr, (size_t)n);
	memcpy(rw + n, v6 ? e->v6 : e->v4, e->len);
	*vcp = vc;
	return n + e->len;
}

int send(struct iff_t *iff, struct vpci_node *vc, struct mbuf *m, int frag_flags)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (ifd->ifd_flags & DEV_FLOW_BLOCKED) {
		if (ifd->ifd_atm != nullptr)
			ifd->ifd_atm->aifd_no_vc++;
		m_freem(m);
		return ENOBUFS;
	}
	uint8_t rw[RW_MAX];
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	const int hl = (ifd->ifd_flags & DEV_DOWN) || (ifl->ifl_flags & UNIT_DOWN) ? -1 : rewrite(ifl, v6, rw, &vc);
	if (hl < 0) {
		m_freem(m);
		return ENETDOWN;
	}
	struct mbuf *list = nullptr;
	const int e = v6 ? in6_tun_encap(iff, m, (uint32_t)hl, rw, &list)
			 : in_tun_encap(iff, m, frag_flags, (uint32_t)hl, rw, &list);
	if (e != 0)
		return e;
	int err = 0;
	while (list != nullptr) {
		struct mbuf *f = list;
		list = f->m_nextpkt;
		f->m_nextpkt = nullptr;
		f->m_pkthdr.fwdidx = ifl->ifl_index;
		const int32_t bytes = f->m_pkthdr.len;
		const int r = ifd->ifd_output(ifd, f);
		if (r == 0)
			atm_incr_local_output_stats(ifl, vc->dn_cookie, bytes, 1);
		else if (err == 0)
			err = r;
	}
	return err;
}

int nh_output(struct rnh_t *nh, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	if (nh == nullptr || nh->rnh_iff == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return send(nh->rnh_iff, nullptr, m, flags);
}

const struct in_tun_ops atm_ops = { nh_output, nullptr, false };
const struct in_tun_ops atm6_ops = { nh_output, nullptr, false, AF_INET6_FAMILY };

} // namespace

const struct in_tun_ops *in_atm_ops6 = &atm6_ops;

namespace {

const struct in_tun_ops atm6_mp_ops = { nh_output, nullptr, false, AF_INET6_FAMILY, true };

} // namespace

const struct in_tun_ops *in_atm_mp_ops6 = &atm6_mp_ops;

namespace {

bool p2p(const struct iff_t *iff) { return iff->iff_ifl != nullptr && (iff->iff_ifl->ifl_flags & ATM_IFL_P2P); }

} // namespace

int in_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || !p2p(iff))
		return a == nullptr ? EINVAL : EOPNOTSUPP;
	if (a->gateway != nullptr)
		return EOPNOTSUPP;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	if (int e = in_tun_nhrequest(iff, args, v6 ? &atm6_ops : &atm_ops); e != 0 || a->tag == nullptr)
		return e;
	// a label request rides on the family's one next hop
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (atm_tag_hooks.nhrequest == nullptr)
		return EOPNOTSUPP;
	return atm_tag_hooks.nhrequest(ip, a->tag, a->out);
}

int in_atm_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return atm_tag_hooks.nhresolve != nullptr ? atm_tag_hooks.nhresolve(iff, args, v) : EOPNOTSUPP;
}

int in_atm_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	if (iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & NO_MCAST)) {
		m_freem(a->m);
		return EPROTONOSUPPORT;
	}
	return send(iff, nullptr, a->m, 2);
}

struct rtb *in_atm_table(struct iff_t *iff)
{
	return iff->iff_ifl != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
}

namespace {

int ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (!p2p(iff))
		return in_atm_mpt_ifarequest(iff, varg, op);
	return in_tun_ifarequest(iff, in_atm_table(iff), varg, op, &atm_ops);
}

} // namespace

int in_atm_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh) && atm_tag_hooks.nhfree != nullptr) {
		atm_tag_hooks.nhfree(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

int in_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a != nullptr && a->nh != nullptr && kind == 3)
		return in_atm_mpt_getrepl(iff, a);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || (kind != 0 && kind != 2) ||
	    iff->iff_ifl == nullptr)
		return 0;
	uint8_t rw[RW_MAX];
	// a host's next hop of a multipoint unit has a circuit of its own
	struct vpci_node *vc = in_atm_mpt_vc(a->nh);
	if (vc == nullptr && !p2p(iff))
		return 0;
	const int n = rewrite(iff->iff_ifl, iff->iff_af == AF_INET6_FAMILY, rw, &vc);
	if (n <= 0)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, rw, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return kind == 0 ? n : vc->dn_txhdr_len;
}

namespace {

constinit const struct iff_procs_t in_atm_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_atm_nhresolve }, { IFFP_NHREQUEST, in_atm_nhrequest }, { IFFP_RTREQUEST, in_atm_rtrequest },
	{ IFFP_MOUTPUT, in_atm_moutput }, { IFFP_IFAREQUEST, ifarequest },
	{ IFFP_NHFREE, in_atm_nhfree }, { IFFP_GETREWRITE, in_atm_getrewrite },
});

// The device's MTU less the link header, unless the request names a
// smaller one.
uint32_t add_mtu(struct ifl_t *ifl, const struct iff_req *r)
{
	const uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	const encap *e = encap_of(ifl);
	struct vpci_node *vc = unit_vc(ifl);
	const uint32_t over = (e != nullptr ? e->len : 0) + (vc != nullptr ? vc->dn_txhdr_len : 0);
	const uint32_t room = dev > over ? dev - over : 0;
	return r->mtu != 0 && r->mtu < room ? r->mtu : room;
}

const struct in_tun_family_kind atm_kind = { &in_atm_procs, nullptr, add_mtu, false };

} // namespace

uint32_t in_atm_add_mtu(struct ifl_t *ifl, const struct iff_req *r) { return add_mtu(ifl, r); }

bool in_atm_unit_ok(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_flags & ATM_IFL_P2P) && encap_of(ifl) != nullptr;
}

int in_atm_send(struct iff_t *iff, struct vpci_node *vc, struct mbuf *m, int frag_flags)
{
	return send(iff, vc, m, frag_flags);
}

bool in_atm_encap_ok(const struct ifl_t *ifl) { return ifl != nullptr && encap_of(ifl) != nullptr; }

uint32_t in_atm_encap_len(const struct ifl_t *ifl)
{
	const encap *e = encap_of(ifl);
	return e != nullptr ? e->len : 0;
}

int in_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (iff != nullptr ? iff->iff_procs == &in_atm_eoa_linkprocs
			   : ifl != nullptr && ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC)
		return in_atm_eoa_iffconfig(ifl, iff, op, varg);
	// inet also serves multipoint units, each host over a circuit of its own
	if (op == IFR_ADD && !in_atm_encap_ok(ifl))
		return EOPNOTSUPP;
	if (op == IFR_DELETE && iff != nullptr) {
		if (atm_tag_hooks.nhdelete != nullptr)
			atm_tag_hooks.nhdelete(iff);
		in_atm_mpt_flush(iff);
	}
	return in_tun_family_config(&atm_kind, ifl, iff, op, varg, AF_INET_FAMILY);
}
