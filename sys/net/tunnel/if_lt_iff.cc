// Families of logical tunnel units: the cross-connect and VPLS families of
// the pool kinds, which drive their Ethernet peer's pooled MAC address and
// its families' state, with their MTU and L2 header lengths. The other
// families' procedures (ARP, neighbour discovery, Frame Relay, ISO, MPLS
// next hops) are not built on these units.
//
// Locks: Giant (the configuration path).
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint64_t IFFF_HARDWON = 0x4, IFFF_MTU_CFG = 0x800;
constexpr uint32_t IFF_MASK1 = 0x29fff93b, IFF_MASK1_REP = 0x29fff93f;
constexpr uint32_t IFF_KEEP1 = 0xd60006c4, IFF_KEEP1_REP = 0xd60006c0;
constexpr uint32_t IFF_MASK2 = 0xd17e41fe, IFF_KEEP2 = 0x2e81be01;

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint64_t flag_mask() { return (uint64_t)IFF_MASK2 << 32 | (rep() ? IFF_MASK1_REP : IFF_MASK1); }
uint64_t keep_mask() { return (uint64_t)IFF_KEEP2 << 32 | (rep() ? IFF_KEEP1_REP : IFF_KEEP1); }

// Cross-connect and VPLS families of the pool kinds: their next-hop and
// statistics procedures are the cross-connect and VPLS layers' (not on
// these units), so their tables are empty.
const struct iff_procs_t ccc_lt_ether_procs = {};
const struct iff_procs_t vpls_lt_procs = {};

// The table of a (family, encapsulation) pair this file builds; null for a
// pair the families do not have, *listed for one they have elsewhere.
const struct iff_procs_t *procs_of(uint8_t af, uint8_t e, bool *listed)
{
	*listed = false;
	if (af == 40 && lt_encaps_ccc(e))
		return &ccc_lt_ether_procs;
	if (af == 50 && lt_encaps_vpls(e))
		return &vpls_lt_procs;
	if (lt_encaps_is_fr(e))
		*listed = af == 2 || af == 28 || af == 7 || af == 37 || af == 40 || af == 47;
	else if (e == 14 || e == 57)
		*listed = af == 2 || af == 28 || af == 7 || af == 37;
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

// A cross-connect or VPLS family gives its Ethernet peer its pooled
// address (op 1) or takes it back (op 3), and the peer's families follow.
void lt_iff_peer_update(struct iff_t *f, int op)
{
	struct ifl_t *u = f->iff_ifl;
	f->iff_flags &= ~IFFF_HARDWON;
	struct lt_ifl *lu = lt_unit(u);
	struct ifl_t *p = lu != nullptr ? ifl_find(u->ifl_dev, lu->lt_peer_unit) : nullptr;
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
}

int family_add(struct ifl_t *ifl, struct iff_config_arg *arg)
{
	const struct iff_req *r = arg->freq;
	if (r->mtu >= 1 && r->mtu <= 67)
		return EINVAL;
	if (r->af == 50 && r->rtbid == 0)
		return EINVAL;
	for (const struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_af == r->af)
			return EISCONN;
	bool listed;
	const struct iff_procs_t *procs = procs_of(r->af, ifl->ifl_encaps, &listed);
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
	(void)lt_iff_config_mtu(ifl, f, r->mtu, lt_iff_l2hdr_len(ifl, f, f->iff_af, f->iff_flags));
	if (int e = iff_attach(ifl, f)) {
		iff_free_filter(f);
		free(f, M_IFFAMILY);
		return e;
	}
	lt_iff_peer_update(f, IFR_ADD);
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
	const uint64_t want = r->iff_flags & flag_mask();
	if (want != (f->iff_flags & flag_mask())) {
		f->iff_flags = want | (f->iff_flags & keep_mask());
		changed = 1;
	}
	changed |= lt_iff_config_mtu(ifl, f, r->mtu, lt_iff_l2hdr_len(ifl, f, f->iff_af, f->iff_flags));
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
	iff_remove(f);
	iff_detach(f);
	iff_free_filter(f);
	free(f, M_IFFAMILY);
	return 0;
}

} // namespace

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
	memcpy(out + 12, v.outer_tpid, 2);
	memcpy(out + 14, v.outer_vid, 2);
	return 18;
}

uint32_t lt_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *, uint8_t af, uint64_t)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (u == nullptr)
		return 0;
	if (ifl->ifl_encaps == 14 || ifl->ifl_encaps == 57) {
		const uint32_t base = u->lt_has_linkaddr ? 18 : 14;
		return af == 2 ? base : af == 7 ? base + 3 : 0;
	}
	if (lt_encaps_is_fr(ifl->ifl_encaps)) {
		const uint32_t extra = ifl->ifl_encaps == 12 ? 2 : 0;
		if (af == 2)
			return (u->lt_fr_addr == 0 || u->lt_fr_addrlen == 2 ? 4 : 6) + extra;
		if (af == 7)
			return ((u->lt_fr_addr & 0x1000000) ? 6 : 4) + extra;
	}
	return 0;
}

int lt_iff_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu, uint32_t l2len)
{
	struct lt_ifl *u = lt_unit(ifl);
	if (u == nullptr)
		return 0;
	uint32_t v;
	if (iff->iff_flags & IFFF_MTU_CFG)
		v = mtu != 0 ? mtu : 0xffffffffu;
	else
		v = u->lt_linkmtu == 0xffffffffu ? u->lt_linkmtu : u->lt_linkmtu - (l2len < u->lt_linkmtu ? l2len : u->lt_linkmtu);
	if (v == iff->iff_mtu)
		return 0;
	iff->iff_mtu = v;
	return 1;
}

int lt_iff_ifchange(struct iff_t *iff, void *, uint32_t unit_bits)
{
	if (iff == nullptr || !(unit_bits & 0x8000) || (iff->iff_flags & IFFF_MTU_CFG))
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	if (lt_iff_config_mtu(ifl, iff, 0, lt_iff_l2hdr_len(ifl, iff, iff->iff_af, iff->iff_flags)))
		iff_change(iff);
	return 0;
}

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
