// IPv6 on Ethernet-over-ATM units (encapsulation 41): neighbours are
// resolved with neighbour discovery, and every frame is the family rewrite
// (the circuit's header, the port's padding, the bridged LLC header) and
// an Ethernet header from the device's address. Neighbour entries keep
// their MAC, not a rewrite: the whole header is made when it is asked for,
// so a new circuit header is followed at once (and re-announced).
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_vlan.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t NO_MCAST = 0x40;
constexpr uint8_t NH_BROADCAST = 11;
constexpr uint32_t DEVBIT_STATE = 0x2, DEVBIT_MTU = 0x4, DEVBIT_LLADDR = 0x8, UNITBIT_STATE = 0x1, UNITBIT_VC_REWRITE = 0x2;
constexpr uint16_t ETHERTYPE_IPV6_EOA = 0x86dd;
const uint8_t ether_bcast[ETHER_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// The Ethernet header to dst (from src, else the device's address) at at.
void ether_header(struct iff_t *iff, uint8_t *at, const uint8_t *dst, const uint8_t *src)
{
	if (src == nullptr)
		src = in_atm_eoa_mac(iff);
	memcpy(at, dst, ETHER_ADDR_LEN);
	if (src != nullptr)
		memcpy(at + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
	else
		memset(at + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	be16enc(at + 2 * ETHER_ADDR_LEN, ETHERTYPE_IPV6_EOA);
}

// The family rewrite and the Ethernet header into hdr after the device
// checks: the header's length, or a negative errno once m is freed.
int link_header(struct iff_t *iff, struct mbuf *m, const uint8_t *dst, const uint8_t *src, uint8_t *hdr)
{
	const int f = in_atm_eoa_out_open(iff, m, hdr);
	if (f < 0)
		return f;
	ether_header(iff, hdr + f, dst, src);
	return f + ETHER_HDR_LEN;
}

// The header in front, or the packet in fragments above the path MTU;
// then the device.
int send6(struct iff_t *iff, struct mbuf *m, int hlen, const uint8_t *hdr)
{
	m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	if (atomic || (mtu != 0 && (uint32_t)m->m_pkthdr.len > mtu)) {
		struct mbuf *list = nullptr;
		if (int e = ip6_fragment(m, mtu, (uint8_t)hlen, hdr, &list))
			return e;
		return ip6_flush(list, 0, in_atm_eoa_send, iff);
	}
	if ((m = ip_link_prepend(m, hlen, hdr)) == nullptr)
		return ENOBUFS;
	return in_atm_eoa_send(iff, m);
}

} // namespace

// A resolved neighbour's packet: the entry's MAC, from the entry's source
// when one was set.
int in6_atm_ether_output(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_output_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	const uint8_t *mac = nd6_entry_mac(a->nh);
	if (iff == nullptr || iff->iff_ifl == nullptr || mac == nullptr) {
		m_freem(a->m);
		return EHOSTUNREACH;
	}
	const struct ndnh *nn = ndnh_of(a->nh);
	uint8_t hdr[IN_ATM_EOA_HDR_MAX];
	const int hlen = link_header(iff, a->m, mac, nn->nn_src_set ? nn->nn_src : nullptr, hdr);
	if (hlen < 0)
		return -hlen;
	return send6(iff, a->m, hlen, hdr);
}

// A group packet: to the group's MAC (RFC 2464), or broadcast for a
// broadcast next hop.
int in6_atm_ether_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (iff == nullptr || iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & NO_MCAST)) {
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	if (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, (int)sizeof(struct ip6_hdr))) == nullptr)
		return ENOBUFS;
	uint8_t dst[ETHER_ADDR_LEN];
	if (a->nh != nullptr && a->nh->rnh_type == NH_BROADCAST)
		memcpy(dst, ether_bcast, sizeof(dst));
	else
		in6_multicast_mac(&mtod(m, struct ip6_hdr *)->ip6_dst, dst);
	uint8_t hdr[IN_ATM_EOA_HDR_MAX];
	const int hlen = link_header(iff, m, dst, nullptr, hdr);
	if (hlen < 0)
		return -hlen;
	uint8_t consumed = 0;
	if (int e = ip6_output_features(iff, m, 0, &consumed); e != 0 || consumed)
		return e;
	m->m_flags |= M_L2_BCAST;
	return send6(iff, m, hlen, hdr);
}

// Neighbour discovery's own packets: to the link address given, a
// group's, the MAC a unicast destination's identifier came from, else
// all nodes.
int in6_atm_ether_ndoutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp6_ndoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(a->m);
		return ENETDOWN;
	}
	uint8_t dst[ETHER_ADDR_LEN];
	in6_ndoutput_dest(a, dst);
	uint8_t hdr[IN_ATM_EOA_HDR_MAX];
	const int hlen = link_header(iff, a->m, dst, nullptr, hdr);
	if (hlen < 0)
		return -hlen;
	if (dst[0] & 0x01)
		a->m->m_flags |= M_L2_BCAST;
	return send6(iff, a->m, hlen, hdr);
}

// The rewrite of an entry, made when asked: kind 0 the whole link header,
// kind 2 as the engines take it on this medium (the whole header too),
// kind 3 the replication's link-level address of the neighbour's MAC.
int in6_atm_ether_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const struct rnh_t *nh = a->nh;
	const uint8_t *mac = nd6_entry_mac(nh);
	// one string for every entry: valid until the next call
	static uint8_t rw[IN_ATM_EOA_HDR_MAX > ETHER_REPL_MAX ? IN_ATM_EOA_HDR_MAX : ETHER_REPL_MAX];
	int n = 0;
	if (kind == 3) {
		if (mac == nullptr || (nh->rnh_type != RNH_DISCARD && nh->rnh_type != IN_NH_REJECT && nh->rnh_type != RNH_UNICAST))
			return 0;
		n = ether_repl_rewrite(rw, mac);
	} else if (kind == 0 || kind == 2) {
		if (mac == nullptr || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD))
			return 0;
		const int f = in_atm_eoa_family_rewrite(iff, rw);
		if (f < 0)
			return 0;
		const struct ndnh *nn = ndnh_of(const_cast<struct rnh_t *>(nh));
		ether_header(iff, rw + f, mac, nn->nn_src_set ? nn->nn_src : nullptr);
		n = f + ETHER_HDR_LEN;
	} else {
		return 0;
	}
	if (a->buf != nullptr)
		memcpy(a->buf, rw, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}


// A new device address is advertised; a smaller device MTU lowers the
// family's; a state change restarts duplicate address detection.
int in6_atm_ether_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	uint32_t dev_bits = a != nullptr ? a->dev_bits : 0;
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return 0;
	if (atm_is_container_ifd(iff->iff_ifl->ifl_dev) && iff->iff_mtu == 0)
		dev_bits |= DEVBIT_MTU;
	if (dev_bits & DEVBIT_LLADDR)
		nd6_ifaddrchange(iff);
	if (dev_bits & DEVBIT_MTU) {
		uint32_t mtu = 0;
		if (in_atm_eoa_mtu(iff->iff_ifl, nullptr, &mtu) == 0 && (mtu < iff->iff_mtu || iff->iff_mtu == 0))
			nd6_iffchange(iff, mtu, iff->iff_flags);
	}
	// a new circuit header is in every entry's rewrite from now: the
	// engines hear of each
	if (unit_bits & UNITBIT_VC_REWRITE)
		for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next)
			if (nn->nn_rnh.rnh_iff == iff && nn->nn_rnh.rnh_rt != nullptr)
				(void)in6_atm_eoa_nhrewriteupdate(iff, nn->nn_rnh.rnh_rt);
	if ((dev_bits & DEVBIT_STATE) || (unit_bits & UNITBIT_STATE))
		nd6_if_change(iff);
	return 0;
}

int in6_atm_eoa_nhrewriteupdate(struct iff_t *iff, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_iff != iff || !nd6_is_entry(nh) ||
	    (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_HOLD))
		return 0;
	(void)rnh_selective_change(nh, ifstate_all_clients_mask);
	return 1;
}

// The entry's MAC, a change of it logged; its source; its engine token.
int in6_atm_ether_setrewrite(struct iff_t *iff, void *args, uint32_t v) { return in6_ether_setrewrite(iff, args, v); }
int in6_atm_ether_setlocal(struct iff_t *iff, void *args, uint32_t v) { return in6_ether_setlocal(iff, args, v); }
int in6_atm_ether_driver_nh(struct iff_t *iff, void *nh, uint32_t op) { return in6_ether_driver_nh(iff, nh, op); }
int in6_atm_ether_is_mcast(struct iff_t *iff, void *mac, uint32_t v) { return in6_ether_is_mcast(iff, mac, v); }

namespace {

struct ifd_t *member_dev(const struct iff_t *iff)
{
	struct ifd_t *d = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	return d != nullptr && d->ifd_atm != nullptr ? d : nullptr;
}

} // namespace

uint32_t in6_add_eoa_llc_offset(struct ifd_t *ifd, uint32_t offset) { return add_eoa_llc_offset(ifd, offset); }

uint32_t in6_get_eoa_llc_hdr_len(struct ifd_t *ifd) { return in6_add_eoa_llc_offset(ifd, ETHER_HDR_LEN); }

uint32_t in6_get_dest_addr_offset(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int pad = 0;
	if (aifd_rw_query(ifd, ifl, nullptr, nullptr, ATM_RWQ_PAD, &pad) == ATM_RWQ_NONE || pad < 0)
		pad = 0;
	return in6_add_eoa_llc_offset(ifd, (uint32_t)(aifd_rw_len(ifd) + pad));
}

// The link header's length: the circuit's header, the padding, the LLC
// and Ethernet headers; 0 without the port.
int in6_atm_ether_getl2len(struct iff_t *iff, void *, uint32_t)
{
	struct ifd_t *ifd = member_dev(iff);
	return ifd != nullptr ? (int)(in6_get_dest_addr_offset(iff->iff_ifl) + ETHER_HDR_LEN) : 0;
}

constinit const struct iff_procs_t in6_atm_ether_linkprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nd6_nhresolve }, { IFFP_NHREQUEST, nd6_slot_nhrequest },
	{ IFFP_RTREQUEST, nd6_slot_rtrequest }, { IFFP_MOUTPUT, in6_atm_ether_moutput },
	{ IFFP_IFAREQUEST, nd6_ifarequest }, { IFFP_NHFREE, nd6_nhfree }, { IFFP_GETREWRITE, in6_atm_ether_getrewrite },
	{ IFFP_IFCHANGE, in6_atm_ether_ifchange }, { IFFP6_OUTPUT, in6_atm_ether_output },
	{ IFFP6_NDOUTPUT, in6_atm_ether_ndoutput }, { IFFP6_SETREWRITE, in6_atm_ether_setrewrite },
	{ IFFP6_SETLOCAL, in6_atm_ether_setlocal }, { IFFP6_DRIVER_NH, in6_atm_ether_driver_nh },
	{ IFFP6_IS_MCAST, in6_atm_ether_is_mcast }, { IFFP6_GETL2LEN, in6_atm_ether_getl2len },
});

int in6_atm_eoa_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (arg != nullptr)
		arg->result = nullptr;
	// IPv6 links carry at least the minimum MTU
	if ((op == IFR_ADD || op == IFR_CHANGE) && r != nullptr && r->mtu >= 1 && r->mtu < IN6_MIN_MTU)
		return EINVAL;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || r == nullptr || ifl->ifl_encaps != ATM_ENCAPS_ETHER_LLC)
			return EINVAL;
		if (rt_table_get(AF_INET6_FAMILY, r->rtbid) == nullptr)
			return ENOENT;
		uint32_t mtu = 0;
		if (int e = in_atm_eoa_mtu(ifl, r, &mtu))
			return e;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &in6_atm_ether_linkprocs;
		f->iff_flags = iff_flags_settable(r->iff_flags) & ~IFF_F_UNNUMBERED;
		f->iff_af = AF_INET6_FAMILY;
		f->iff_rtbid = r->rtbid;
		f->iff_mtu = mtu;
		f->iff_media = nd6_ifinfo_alloc();
		int changed = 0;
		int e = f->iff_media != nullptr ? iff_copy_filter_rec(f, filters, &changed) : ENOMEM;
		if (e == 0)
			e = nd6_iffattach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(f->iff_media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || r == nullptr)
			return EINVAL;
		uint32_t mtu = 0;
		if (int e = in_atm_eoa_mtu(iff->iff_ifl, r, &mtu))
			return e;
		int fchanged = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
			return e;
		const uint64_t flags = (iff_flags_settable(r->iff_flags) & ~IFF_F_UNNUMBERED) | iff_flags_kept(iff->iff_flags);
		if (mtu != iff->iff_mtu || flags != iff->iff_flags)
			nd6_iffchange(iff, mtu, flags);
		else if (fchanged)
			iff_change(iff);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		nd6_iffdetach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
