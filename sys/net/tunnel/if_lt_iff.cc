// Families of logical tunnel units: IPv4 and IPv6 on the Ethernet kinds
// (ARP's and neighbour discovery's tables with the unit's own rewrite
// slots), MPLS on the Ethernet and Frame Relay kinds, and the cross-connect
// and VPLS families of the pool kinds, which drive their Ethernet peer's
// pooled MAC address and its families' state; with their MTU and L2 header
// lengths. A family other than those follows its counterpart on the peer
// unit: it is hard down while the peer has none.
//
// Locks: Giant (the configuration path).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_family.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netbridge/vpls.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint64_t IFFF_HARDWON = 0x4, IFFF_ROUTES_DOWN = 0x8, IFFF_MTU_CFG = 0x800;
constexpr uint32_t IFF_MASK1 = 0x29fff93b, IFF_MASK1_REP = 0x29fff93f;
constexpr uint32_t IFF_KEEP1 = 0xd60006c4, IFF_KEEP1_REP = 0xd60006c0;
constexpr uint32_t IFF_MASK2 = 0xd17e41fe, IFF_KEEP2 = 0x2e81be01;

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint64_t flag_mask() { return (uint64_t)IFF_MASK2 << 32 | (rep() ? IFF_MASK1_REP : IFF_MASK1); }
uint64_t keep_mask() { return (uint64_t)IFF_KEEP2 << 32 | (rep() ? IFF_KEEP1_REP : IFF_KEEP1); }

constexpr uint8_t AF_INET_ = 2, AF_ISO_ = 7, AF_INET6_ = 28, AF_MPLS_ = 37;

bool ether_kind(uint8_t e) { return e == 14 || e == 57; }

// The table of a (family, encapsulation) pair; null for a pair the
// families do not have, *listed for one they have but not on these units
// (ISO, and IPv4, IPv6 and cross-connects on Frame Relay kinds).
const struct iff_procs_t *procs_of(uint8_t af, uint8_t e, bool *listed)
{
	*listed = false;
	if (af == 40 && lt_encaps_ccc(e)) {
		*listed = lt_ccc_hooks.ether_procs == nullptr;
		return lt_ccc_hooks.ether_procs;
	}
	if ((af == 40 || af == 47) && lt_encaps_is_fr(e)) {
		*listed = lt_ccc_hooks.fr_procs == nullptr;
		return lt_ccc_hooks.fr_procs;
	}
	if (af == 50 && lt_encaps_vpls(e))
		return &vpls_lt_procs;
	if (af == AF_MPLS_ && (ether_kind(e) || lt_encaps_is_fr(e))) {
		const struct iff_procs_t *t = ether_kind(e) ? lt_tag_hooks.ether_procs : lt_tag_hooks.fr_procs;
		*listed = t == nullptr;
		return t;
	}
	if (ether_kind(e) && af == AF_INET_)
		return &in_lt_ether_linkprocs;
	if (ether_kind(e) && af == AF_INET6_)
		return &in6_lt_ether_linkprocs;
	if (lt_encaps_is_fr(e) && af == AF_INET_)
		return &in_lt_fr_procs;
	if (lt_encaps_is_fr(e) && af == AF_INET6_)
		return &in6_lt_fr_procs;
	if (ether_kind(e) && af == AF_ISO_ && lt_iso_hooks.ether_procs != nullptr)
		return lt_iso_hooks.ether_procs;
	if (lt_encaps_is_fr(e) && af == AF_ISO_ && lt_iso_hooks.fr_procs != nullptr)
		return lt_iso_hooks.fr_procs;
	if (lt_encaps_is_fr(e) || ether_kind(e))
		*listed = af == AF_ISO_;
	return nullptr;
}

void hardwon_update(struct iff_t *f, int op)
{
	const uint64_t old = f->iff_flags;
	if (op == IFR_DELETE)
		f->iff_flags |= IFFF_HARDWON;
	else
		f->iff_flags &= ~IFFF_HARDWON;
	if (f->iff_flags != old)
		iff_change(f);
}

void announce(struct ifl_t *ifl, uint32_t bits)
{
	if (bits == 0)
		return;
	ifl_change(ifl, bits);
	if (lt_is_rlt_ifl(ifl))
		lt_cifl_change(ifl, bits);
}

struct ifl_t *peer_of(struct ifl_t *u)
{
	struct lt_ifl *lu = lt_unit(u);
	return lu != nullptr ? ifl_find(u->ifl_dev, lu->lt_peer_unit) : nullptr;
}

struct iff_t *family_of(struct ifl_t *ifl, uint8_t af)
{
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_af == af)
			return f;
	return nullptr;
}

// A cross-connect or VPLS family gives its Ethernet peer its pooled
// address (op 1) or takes it back (op 3), and the peer's families follow.
void pool_peer_update(struct iff_t *f, int op)
{
	struct ifl_t *u = f->iff_ifl;
	f->iff_flags &= ~IFFF_HARDWON;
	struct ifl_t *p = peer_of(u);
	if (p == nullptr || p == u)
		return;
	if ((f->iff_af == 40 || f->iff_af == 50) && !lt_dev(u->ifl_dev)->lt_paired_mac &&
	    lt_encaps_addressed(p->ifl_encaps)) {
		uint32_t pb = 0, ub = 0;
		if (op == IFR_ADD) {
			const int e = lt_ifl_alloc_mac_addr(p, u, IF_OBJ_IFF);
			if (e == 0)
				pb |= 0x10;
			else if (e != EADDRINUSE && vpls_debug)
				log(LOG_DEBUG, "%s: lt_ifl_alloc_mac_addr returned err %d", "lt_iff_peer_update", e);
		} else if (op == IFR_DELETE) {
			lt_ifl_free_mac_addr(p, u);
		}
		lt_ifl_update_flags(u, p, &ub, &pb);
		announce(u, ub);
		announce(p, pb);
	}
	for (struct iff_t *pf = p->ifl_family; pf != nullptr; pf = pf->iff_next)
		hardwon_update(pf, op);
	// a peer that got its address again tells its IPv4 addresses anew
	if (op == IFR_ADD && (f->iff_af == 40 || f->iff_af == 50) && ether_kind(p->ifl_encaps) &&
	    lt_unit(p)->lt_mac_sdl.len != 0)
		if (struct iff_t *pin = family_of(p, AF_INET_))
			arp_ifaddrchange(pin);
}

} // namespace

void lt_iff_proto_down_flag_update(struct iff_t *f, int op) { hardwon_update(f, op); }

void lt_iff_vpls_routes_update(struct iff_t *f, int op)
{
	if (f != nullptr && op == IFR_DELETE)
		(void)vpls_learn_iff_delete(f);
}

void lt_iff_peer_bound(struct ifl_t *p, int op)
{
	if (p == nullptr || lt_unit(p) == nullptr)
		return;
	for (struct iff_t *f = p->ifl_family; f != nullptr; f = f->iff_next) {
		if (op == IFR_ADD && f->iff_af != 59) {
			lt_iff_nh_change(f);
			// the new MAC address reaches the neighbours
			if (f->iff_af == AF_INET_ && ether_kind(p->ifl_encaps) && lt_unit(p)->lt_mac_sdl.len != 0)
				arp_ifaddrchange(f);
			for (struct ifa_t *a = f->iff_addrs; a != nullptr; a = a->ifa_next)
				if (auto *nh = static_cast<struct rnh_t *>(a->ifa_nh[IFA_NH_DEST]))
					(void)rnh_selective_change(nh, ifstate_all_clients_mask);
		}
		if (f->iff_af == 50 && lt_encaps_vpls(p->ifl_encaps))
			lt_iff_vpls_routes_update(f, op);
	}
}

void lt_iff_nh_change(struct iff_t *f)
{
	struct ifl_t *ifl = f != nullptr ? f->iff_ifl : nullptr;
	if (ifl == nullptr)
		return;
	const uint8_t e = ifl->ifl_encaps;
	struct rnh_t *nh[3] = {};
	if (e == 10 || e == 11 || e == 12) {
		if (f->iff_af == AF_INET_ || f->iff_af == AF_INET6_ || f->iff_af == AF_ISO_)
			nh[0] = f->iff_nh;
	} else if (e == 13 || e == 36 || e == 45 || e == 46 || e == 71) {
		nh[0] = f->iff_nh;
	} else if (lt_encaps_ccc(e) && lt_iff_is_ccc_ether(f)) {
		nh[0] = lt_ccc_hooks.part_nh(f, 0);
		nh[1] = lt_ccc_hooks.part_nh(f, 1);
	} else if (lt_encaps_vpls(e) && f->iff_af == 50) {
		nh[0] = f->iff_nh;
		if (const auto *x = static_cast<const struct vpls_lt_ext *>(f->iff_ext))
			nh[1] = x->vp_lt_other_rnh;
	}
	for (struct rnh_t *n : nh)
		if (n != nullptr)
			(void)rnh_selective_change(n, ifstate_all_clients_mask);
}
uint64_t lt_iff_flag_mask() { return flag_mask(); }
uint64_t lt_iff_keep_mask() { return keep_mask(); }

namespace {

bool pool_family(const struct iff_t *f) { return f->iff_af == 40 || f->iff_af == 47 || f->iff_af == 50; }

// A family that is neither cross-connect nor VPLS takes its own state
// from the peer unit: up only while the peer carries one of its kind (a
// peer of another encapsulation never holds it down). The peer's family
// of its kind, null none.
struct iff_t *follow_peer(struct iff_t *f)
{
	struct ifl_t *u = f->iff_ifl;
	struct ifl_t *p = peer_of(u);
	// a unit that is its own peer carries its own counterpart
	if (p == u) {
		f->iff_flags &= ~IFFF_HARDWON;
		return nullptr;
	}
	struct iff_t *pf = p != nullptr && p->ifl_encaps == u->ifl_encaps ? family_of(p, f->iff_af) : nullptr;
	if (p == nullptr || (p->ifl_encaps == u->ifl_encaps && pf == nullptr))
		f->iff_flags |= IFFF_HARDWON;
	else
		f->iff_flags &= ~IFFF_HARDWON;
	return pf;
}

} // namespace

// On a replica the master's word for a family's state stands.
void lt_iff_peer_update(struct iff_t *f, int op)
{
	if (pool_family(f)) {
		pool_peer_update(f, op);
		return;
	}
	if (rep())
		return;
	if (struct iff_t *pf = follow_peer(f))
		hardwon_update(pf, op);
}

namespace {

// The media part and attachment of a family by its kind: IPv4 has ARP's
// (with the Ethernet family's media part), IPv6 neighbour discovery's,
// MPLS the label layer's.
bool fr_ip_family(const struct ifl_t *ifl, const struct iff_t *f)
{
	return lt_encaps_is_fr(ifl->ifl_encaps) && (f->iff_af == AF_INET_ || f->iff_af == AF_INET6_);
}

// The unit's Q.922 address as the Frame Relay layer keys it (first byte
// most significant); 0 none.
uint32_t fr_key(const struct ifl_t *ifl)
{
	struct lt_ifl *u = lt_unit(const_cast<struct ifl_t *>(ifl));
	if (u == nullptr || u->lt_fr_addrlen == 0)
		return 0;
	uint8_t b[4];
	memcpy(b, &u->lt_fr_addr, 4);
	return fr_dlci_key(b, u->lt_fr_addrlen);
}

int family_attach(struct ifl_t *ifl, struct iff_t *f)
{
	// the Frame Relay kinds' IP families are the Frame Relay layer's
	if (fr_ip_family(ifl, f))
		return inframe_family_attach(ifl, f, fr_key(ifl));
	switch (f->iff_af) {
	case AF_INET_: {
		f->iff_media = malloc(sizeof(struct in_ether_media), M_IFFAMILY, M_NOWAIT | M_ZERO);
		if (f->iff_media == nullptr)
			return ENOMEM;
		f->iff_state = IFF_STATE_ETHER;
		int e = arp_iffattach(ifl, f);
		if (e != 0) {
			free(f->iff_media, M_IFFAMILY);
			f->iff_media = nullptr;
		}
		return e;
	}
	case AF_INET6_:
		return nd6_iffattach(ifl, f);
	default:
		break;
	}
	// the cross-connect kinds keep an unlabelled and a labelled next hop
	const bool part = lt_iff_is_ccc_ether(f);
	if (part)
		if (int e = lt_ccc_hooks.part_attach(f))
			return e;
	int e = iff_attach(ifl, f);
	if (e != 0 && part)
		lt_ccc_hooks.part_release(f);
	return e;
}

void family_detach(struct iff_t *f)
{
	if (f->iff_ifl != nullptr && fr_ip_family(f->iff_ifl, f)) {
		lt_fr_family_delete(f);
		inframe_family_detach(f);
		return;
	}
	switch (f->iff_af) {
	case AF_INET_:
		arp_stop_announce(f);
		rnh_iff_own_nh_release(f);
		(void)arp_iffdetach(f);
		free(f->iff_media, M_IFFAMILY);
		f->iff_media = nullptr;
		return;
	case AF_INET6_:
		nd6_iffdetach(f);
		return;
	case AF_MPLS_:
		iff_remove(f);
		iff_detach(f);
		lt_tag_hooks.release(f);
		return;
	case AF_ISO_:
		if (lt_iso_hooks.ether_detach != nullptr && f->iff_procs == lt_iso_hooks.ether_procs) {
			iff_remove(f);
			lt_iso_hooks.ether_detach(f);
			return;
		}
		if (lt_iso_hooks.fr_release != nullptr && f->iff_procs == lt_iso_hooks.fr_procs)
			lt_iso_hooks.fr_release(f);
		iff_remove(f);
		iff_detach(f);
		return;
	default:
		if (f->iff_af == 50) {
			lt_iff_vpls_routes_update(f, IFR_DELETE);
			vpls_lt_release(f);
		}
		if (f->iff_af == 40 || f->iff_af == 47) {
			if (lt_iff_is_ccc_ether(f))
				lt_ccc_hooks.part_release(f);
			else
				rnh_iff_own_nh_release(f);
		}
		iff_remove(f);
		iff_detach(f);
		return;
	}
}

uint32_t l2len_of(struct ifl_t *ifl, struct iff_t *f) { return lt_iff_l2hdr_len(ifl, f, f->iff_af, f->iff_flags); }

int family_add(struct ifl_t *ifl, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	if (r->mtu >= 1 && r->mtu <= 67)
		return EINVAL;
	if (r->af == 50 && r->rtbid == 0)
		return EINVAL;
	if (family_of(ifl, r->af) != nullptr)
		return EISCONN;
	// units of encapsulations 45 and 46 take no family at all
	bool listed = false;
	const struct iff_procs_t *procs =
	    ifl->ifl_encaps == 45 || ifl->ifl_encaps == 46 ? nullptr : procs_of(r->af, ifl->ifl_encaps, &listed);
	if (procs == nullptr) {
		if (listed)
			return EPROTONOSUPPORT;
		log(LOG_DEBUG, "af %d, encap %d is not supported on %s.%d\n", (int)r->af, (int)ifl->ifl_encaps,
		    ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
		return EINVAL;
	}
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = procs;
	f->iff_flags = r->iff_flags & flag_mask();
	f->iff_af = r->af;
	f->iff_rtbid = r->rtbid;
	f->iff_ifl = ifl;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	// the MTU leaves room for the family's labels
	int e = f->iff_af == AF_MPLS_ ? lt_tag_hooks.media_alloc(f, r->items, r->nitems) : 0;
	if (e == 0) {
		(void)lt_iff_config_mtu(ifl, f, r->mtu, l2len_of(ifl, f));
		if ((e = family_attach(ifl, f)) != 0 && f->iff_af == AF_MPLS_)
			lt_tag_hooks.release(f);
	}
	if (e != 0) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	lt_iff_peer_update(f, IFR_ADD);
	if (f->iff_af == 50)
		lt_iff_vpls_routes_update(f, IFR_ADD);
	arg->result = f;
	return 0;
}

int family_change(struct ifl_t *ifl, struct iff_t *f, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	if (r->mtu >= 1 && r->mtu <= 67)
		return EINVAL;
	int changed = 0;
	if (iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed) != 0)
		return 0;
	if (f->iff_af == AF_MPLS_)
		changed |= lt_tag_hooks.labels_update(f, r->items, r->nitems);
	const uint64_t want = r->iff_flags & flag_mask();
	const bool flags_differ = want != (f->iff_flags & flag_mask());
	const uint64_t nflags = flags_differ ? want | (f->iff_flags & keep_mask()) : f->iff_flags;
	const uint32_t old_mtu = f->iff_mtu;
	const uint64_t old_flags = f->iff_flags;
	// the new MTU follows the new flags (a configured MTU is one of them)
	f->iff_flags = nflags;
	changed |= lt_iff_config_mtu(ifl, f, r->mtu, l2len_of(ifl, f));
	if (f->iff_af == AF_INET_ && ether_kind(ifl->ifl_encaps) && (changed || flags_differ)) {
		const uint32_t mtu = f->iff_mtu;
		f->iff_mtu = old_mtu;
		f->iff_flags = old_flags;
		(void)arp_iffchange(f, mtu, nflags);
		changed = 1;
	} else if (f->iff_af == AF_INET6_ && ether_kind(ifl->ifl_encaps) && (changed || flags_differ)) {
		// neighbour discovery retypes the routes of a family going down or up
		const uint32_t mtu = f->iff_mtu;
		f->iff_mtu = old_mtu;
		f->iff_flags = old_flags;
		nd6_iffchange(f, mtu, nflags);
		changed = 0;
	} else if (flags_differ) {
		changed = 1;
	}
	// the down bit retypes a Frame Relay inet family's address routes
	// (ARP's do so on the Ethernet kinds)
	if (f->iff_af == AF_INET_ && fr_ip_family(ifl, f) && ((old_flags ^ f->iff_flags) & IFFF_ROUTES_DOWN))
		in_tun_retype_dests(f, rt_table_get(AF_INET_, f->iff_rtbid));
	if (changed)
		iff_change(f);
	arg->result = f;
	return 0;
}

int family_delete(struct iff_t *f)
{
	lt_iff_peer_update(f, IFR_DELETE);
	// Off the unit's list first: a freed family left there is found by the
	// next request for it and freed a second time.
	family_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
	return 0;
}

} // namespace

struct lt_tag_hooks_t lt_tag_hooks;
struct lt_iso_hooks_t lt_iso_hooks;
struct lt_ccc_hooks_t lt_ccc_hooks;

uint32_t lt_ether_hdr_build(uint8_t *out, struct ifl_t *ifl, const uint8_t *dst)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (out == nullptr || u == nullptr)
		return 0;
	memset(out, 0, 18);
	if (dst != nullptr)
		memcpy(out, dst, 6);
	memcpy(out + 6, u->lt_mac_sdl.mac, 6);
	if (!u->lt_has_linkaddr || u->lt_linkaddr_buf[0] < sizeof(struct ether_vtag))
		return 14;
	struct ether_vtag v;
	memcpy(&v, u->lt_linkaddr_buf, sizeof(v));
	// a VLAN naming no tag protocol is tagged 0x8100, as port units are
	if (be16dec(v.outer_tpid) == 0)
		be16enc(out + 12, ETHERTYPE_VLAN);
	else
		memcpy(out + 12, v.outer_tpid, 2);
	memcpy(out + 14, v.outer_vid, 2);
	return 18;
}

uint32_t lt_iff_label_room(struct iff_t *iff, uint8_t af, uint64_t flags)
{
	return af == AF_MPLS_ && iff != nullptr && !(flags & IFFF_MTU_CFG) && iffp_slot(iff, IFFP_GET_MAX_LABELS) != nullptr
	    ? 4u * (uint32_t)iffp_slot(iff, IFFP_GET_MAX_LABELS)(iff, nullptr, 0)
	    : 0;
}

uint32_t lt_fr_l2hdr_len(uint8_t encaps, uint32_t addr, uint8_t addrlen, uint8_t af, uint32_t labels)
{
	const uint32_t extra = encaps == 12 ? 2 : 0;
	switch (af) {
	case AF_INET_:
	case AF_INET6_:
		return (addr == 0 || addrlen == 2 ? 4 : 6) + extra;
	case AF_ISO_:
		return ((addr & 0x1000000) ? 6 : 4) + extra;
	case AF_MPLS_:
		return 8u + (addrlen >= 2 && addrlen <= 4 ? addrlen : 2) + labels;
	default:
		return 0;
	}
}

uint32_t lt_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *iff, uint8_t af, uint64_t flags)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (u == nullptr)
		return 0;
	// the room of the family's labels, unless its MTU is configured
	const uint32_t labels = lt_iff_label_room(iff, af, flags);
	if (ether_kind(ifl->ifl_encaps)) {
		const uint32_t base = u->lt_has_linkaddr ? 18 : 14;
		// IPv6 frames carry the same header as IPv4's
		switch (af) {
		case AF_INET_: case AF_INET6_: return base;
		case AF_ISO_: return base + 3;
		case AF_MPLS_: return base + labels;
		default: return 0;
		}
	}
	// inet6 frames carry the header inet ones do, as on xt units
	if (lt_encaps_is_fr(ifl->ifl_encaps))
		return lt_fr_l2hdr_len(ifl->ifl_encaps, u->lt_fr_addr, u->lt_fr_addrlen, af, labels);
	return 0;
}

int lt_iff_mtu_from_link(struct iff_t *iff, uint32_t linkmtu, uint32_t mtu, uint32_t l2len)
{
	uint32_t v;
	if (iff->iff_flags & IFFF_MTU_CFG)
		v = mtu != 0 ? mtu : 0xffffffffu;
	else
		v = linkmtu == 0xffffffffu ? linkmtu : linkmtu - (l2len < linkmtu ? l2len : linkmtu);
	if (v == iff->iff_mtu)
		return 0;
	iff->iff_mtu = v;
	return 1;
}

int lt_iff_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu, uint32_t l2len)
{
	struct lt_ifl *u = lt_unit(ifl);
	return u != nullptr ? lt_iff_mtu_from_link(iff, u->lt_linkmtu, mtu, l2len) : 0;
}

int lt_iff_ifchange(struct iff_t *iff, void *, uint32_t unit_bits)
{
	if (iff == nullptr || !(unit_bits & 0x8000) || (iff->iff_flags & IFFF_MTU_CFG))
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t old = iff->iff_mtu;
	if (!lt_iff_config_mtu(ifl, iff, 0, lt_iff_l2hdr_len(ifl, iff, iff->iff_af, iff->iff_flags)))
		return 0;
	if (iff->iff_af == AF_INET_ && ether_kind(ifl->ifl_encaps)) {
		const uint32_t mtu = iff->iff_mtu;
		iff->iff_mtu = old;
		(void)arp_iffchange(iff, mtu, iff->iff_flags);
	}
	iff_change(iff);
	return 0;
}

int lt_fr_getrewrite(struct iff_rewrite_args *a, uint32_t mode, uint16_t decap, uint8_t code, uint16_t encap,
    uint8_t peer_code, uint8_t buf[12])
{
	const struct fr_rewrite *rw = a != nullptr ? inframe_nh_rewrite(a->nh) : nullptr;
	if (rw == nullptr || rw->len < 2)
		return 0;
	const uint32_t alen = fr_dlci_alen(fr_dlci_key(rw->header, rw->len < 4 ? rw->len : 4));
	switch (mode) {
	case 0:
		if (a->buf != nullptr)
			memcpy(a->buf, rw->header, alen < a->cap ? alen : a->cap);
		return (int)alen;
	case 2:
		if (a->buf == nullptr)
			return (int)alen;
		be16enc(buf, decap);
		buf[2] = 0x80;
		buf[3] = code;
		be16enc(buf + 4, encap);
		buf[6] = 0x80;
		buf[7] = peer_code;
		memcpy(buf + 8, rw->header, alen);
		memcpy(a->buf, buf, 8 + alen < a->cap ? 8 + alen : a->cap);
		return (int)(8 + alen);
	default:
		return 0;
	}
}

namespace {
uint8_t lt_fr_rewrite_buf[12];
} // namespace

int lt_iff_fr_getrewrite(struct iff_t *iff, void *args, uint32_t mode)
{
	struct lt_ifl *u = iff != nullptr ? lt_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr || (iff->iff_af != AF_INET_ && iff->iff_af != AF_INET6_))
		return 0;
	return lt_fr_getrewrite(static_cast<struct iff_rewrite_args *>(args), mode, u->tun.iftun_decap_cookie,
	    lt_ifl_encaps_to_ucode_encaps(u->ifl.ifl_encaps), u->tun.iftun_encap_cookie,
	    lt_ifl_encaps_to_ucode_encaps(u->lt_peer_encaps), lt_fr_rewrite_buf);
}

int lt_fr_tag_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return fr_family_hooks.tag_nhresolve != nullptr ? fr_family_hooks.tag_nhresolve(iff, args, v) : EOPNOTSUPP;
}

int lt_fr_tag_nhresolve_v6(struct iff_t *iff, void *args, uint32_t v)
{
	return lt_tag_hooks.fr_nhresolve_v6 != nullptr ? lt_tag_hooks.fr_nhresolve_v6(iff, args, v) : EOPNOTSUPP;
}

// A label next hop left over the family would keep pointing at it once
// freed.
void lt_fr_family_delete(struct iff_t *iff)
{
	if (fr_family_hooks.tag_nhdelete != nullptr)
		fr_family_hooks.tag_nhdelete(iff);
}

constinit const struct iff_procs_t in_lt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, lt_fr_tag_nhresolve }, { IFFP_NHREQUEST, inframe_nhrequest }, { IFFP_MOUTPUT, inframe_moutput },
	{ IFFP_IFAREQUEST, inframe_ifarequest }, { IFFP_NHFREE, inframe_nhfree },
	{ IFFP_GETREWRITE, lt_iff_fr_getrewrite }, { IFFP_IFCHANGE, lt_iff_ifchange },
});
constinit const struct iff_procs_t in6_lt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, lt_fr_tag_nhresolve_v6 }, { IFFP_NHREQUEST, in6frame_nhrequest }, { IFFP_MOUTPUT, inframe_moutput },
	{ IFFP_IFAREQUEST, in6frame_ifarequest }, { IFFP_NHFREE, inframe_nhfree },
	{ IFFP_GETREWRITE, lt_iff_fr_getrewrite }, { IFFP_IFCHANGE, lt_iff_ifchange },
});

int lt_iff_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->freq != nullptr ? family_add(ifl, arg) : EINVAL;
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(ifl, iff, arg) : EINVAL;
	case IFR_DELETE:
		return iff != nullptr ? family_delete(iff) : EINVAL;
	default:
		return EOPNOTSUPP;
	}
}
