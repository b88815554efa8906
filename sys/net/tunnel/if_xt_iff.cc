// Families of xt units: IPv4 and IPv6 on the Frame Relay kinds, whose
// procedures are the Frame Relay families' (sys/netinet/in_frame.cc) over
// the unit's own Q.922 address, with the unit's MTU less the link header
// and a rewrite that leads with the tunnel cookies for the engines; MPLS
// there with its label limit and the room of its labels (the label
// layer's table, sys/nettag/tagether.cc).
//
// Locks: Giant (the configuration path).
#include "sys/net/tunnel/if_xt.h"
#include "sys/net/tunnel/if_lt.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFFAMILY);

namespace {

constexpr uint8_t AF_INET_ = 2, AF_ISO_ = 7, AF_INET6_ = 28, AF_MPLS_ = 37;
constexpr uint64_t IFFF_MTU_CFG = 0x800, IFFF_ROUTES_DOWN = 0x8;
constexpr uint32_t IFL_F_P2MP = 0x40;

bool fr_kind(uint8_t e) { return e == 10 || e == 11 || e == 12 || e == 13 || e == 36; }

const char *dname(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown"; }

// The unit's Q.922 address as the Frame Relay layer keys it (first byte
// most significant); 0 none.
uint32_t unit_key(const struct xt_ifl *u)
{
	if (u->xt_fr_addrlen == 0)
		return 0;
	uint8_t b[4];
	memcpy(b, &u->xt_fr_addr, 4);
	return fr_dlci_key(b, u->xt_fr_addrlen);
}

struct iff_t *family_of(struct ifl_t *ifl, uint8_t af)
{
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		if (f->iff_af == af)
			return f;
	return nullptr;
}

uint8_t xt_fr_rewrite_buf[12];

} // namespace

// xt units' engine codes are both 0.
int xt_iff_fr_getrewrite(struct iff_t *iff, void *args, uint32_t mode)
{
	struct xt_ifl *u = iff != nullptr ? xt_unit(iff->iff_ifl) : nullptr;
	if (u == nullptr || (iff->iff_af != AF_INET_ && iff->iff_af != AF_INET6_ && iff->iff_af != AF_MPLS_))
		return 0;
	return lt_fr_getrewrite(static_cast<struct iff_rewrite_args *>(args), mode, u->tun.iftun_decap_cookie,
	    xt_ifl_encaps_to_ucode_encaps(u->ifl.ifl_encaps), u->tun.iftun_encap_cookie, 0, xt_fr_rewrite_buf);
}

uint32_t xt_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *iff, uint8_t af, uint64_t flags)
{
	struct xt_ifl *u = xt_unit(ifl);
	if (u == nullptr || !fr_kind(ifl->ifl_encaps))
		return 0;
	return lt_fr_l2hdr_len(ifl->ifl_encaps, u->xt_fr_addr, u->xt_fr_addrlen, af, lt_iff_label_room(iff, af, flags));
}

int xt_iff_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu, uint32_t l2len)
{
	struct xt_ifl *u = xt_unit(ifl);
	return u != nullptr ? lt_iff_mtu_from_link(iff, u->xt_linkmtu, mtu, l2len) : 0;
}

// The unit's MTU moved (unit bits 0x8000): a derived family MTU follows.
int xt_iff_ifchange(struct iff_t *iff, void *, uint32_t unit_bits)
{
	if (iff == nullptr || !(unit_bits & 0x8000) || (iff->iff_flags & IFFF_MTU_CFG))
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	if (xt_iff_config_mtu(ifl, iff, 0, xt_iff_l2hdr_len(ifl, iff, iff->iff_af, iff->iff_flags)))
		iff_change(iff);
	return 0;
}

constinit const struct iff_procs_t in_xt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, lt_fr_tag_nhresolve }, { IFFP_NHREQUEST, inframe_nhrequest }, { IFFP_MOUTPUT, inframe_moutput },
	{ IFFP_IFAREQUEST, inframe_ifarequest }, { IFFP_NHFREE, inframe_nhfree },
	{ IFFP_GETREWRITE, xt_iff_fr_getrewrite }, { IFFP_IFCHANGE, xt_iff_ifchange },
});
constinit const struct iff_procs_t in6_xt_fr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, lt_fr_tag_nhresolve_v6 }, { IFFP_NHREQUEST, in6frame_nhrequest }, { IFFP_MOUTPUT, inframe_moutput },
	{ IFFP_IFAREQUEST, in6frame_ifarequest }, { IFFP_NHFREE, inframe_nhfree },
	{ IFFP_GETREWRITE, xt_iff_fr_getrewrite }, { IFFP_IFCHANGE, xt_iff_ifchange },
});

namespace {

int family_add(struct xt_ifl *u, struct iff_config_arg *arg)
{
	struct ifl_t *ifl = &u->ifl;
	const struct iff_req *r = arg->freq;
	if (r->af == AF_ISO_ && (ifl->ifl_flags & IFL_F_P2MP))
		return EDESTADDRREQ;
	if (family_of(ifl, r->af) != nullptr)
		return EISCONN;
	const struct iff_procs_t *procs = nullptr;
	if (fr_kind(ifl->ifl_encaps)) {
		if (r->af == AF_INET_)
			procs = &in_xt_fr_procs;
		else if (r->af == AF_INET6_)
			procs = &in6_xt_fr_procs;
		else if (r->af == AF_MPLS_ && (procs = lt_tag_hooks.xt_fr_procs) == nullptr)
			return EPROTONOSUPPORT;
		else if ((r->af == 40 || r->af == 47) && (procs = lt_ccc_hooks.xt_fr_procs) == nullptr)
			return EPROTONOSUPPORT;
		else if (r->af == AF_ISO_ && (procs = lt_iso_hooks.xt_fr_procs) == nullptr)
			return EPROTONOSUPPORT;
	}
	if (procs == nullptr) {
		log(LOG_DEBUG, "af %d, encap %d is not supported on %s.%d\n", (int)r->af, (int)ifl->ifl_encaps, dname(ifl),
		    (int)ifl->ifl_subunit);
		return EINVAL;
	}
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->iff_procs = procs;
	f->iff_flags = r->iff_flags & lt_iff_flag_mask();
	f->iff_af = r->af;
	f->iff_rtbid = r->rtbid;
	f->iff_ifl = ifl;
	int changed = 0;
	int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed);
	const bool mpls = f->iff_af == AF_MPLS_;
	// the MTU leaves room for an MPLS family's labels
	if (e == 0 && mpls)
		e = lt_tag_hooks.media_alloc(f, r->items, r->nitems);
	if (e == 0) {
		(void)xt_iff_config_mtu(ifl, f, r->mtu, xt_iff_l2hdr_len(ifl, f, f->iff_af, f->iff_flags));
		// the Frame Relay layer keeps only the IP families' next hops
		const bool own = mpls || f->iff_af == 40 || f->iff_af == 47 || f->iff_af == AF_ISO_;
		if ((e = own ? iff_attach(ifl, f) : inframe_family_attach(ifl, f, unit_key(u))) == 0) {
			arg->result = f;
			return 0;
		}
		if (mpls)
			lt_tag_hooks.release(f);
	}
	// nothing of the family stays
	iff_free_filter(f);
	free(f, M_IFFAMILY);
	return e;
}

int family_change(struct iff_t *f, struct iff_config_arg *arg)
{
	struct ifl_t *ifl = f->iff_ifl;
	const struct iff_req *r = arg->freq;
	arg->result = f;
	int changed = 0;
	if (iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed) != 0)
		return 0;
	if (f->iff_af == AF_MPLS_)
		changed |= lt_tag_hooks.labels_update(f, r->items, r->nitems);
	const uint64_t mask = lt_iff_flag_mask();
	const uint64_t want = r->iff_flags & mask, old = f->iff_flags;
	if (want != (f->iff_flags & mask)) {
		f->iff_flags = want | (f->iff_flags & lt_iff_keep_mask());
		changed = 1;
	}
	// the down bit retypes the inet family's address routes
	if (f->iff_af == AF_INET_ && ((old ^ f->iff_flags) & IFFF_ROUTES_DOWN))
		in_tun_retype_dests(f, rt_table_get(AF_INET_, f->iff_rtbid));
	// the MTU follows the new flags (a configured MTU is one of them)
	changed |= xt_iff_config_mtu(ifl, f, r->mtu, xt_iff_l2hdr_len(ifl, f, f->iff_af, f->iff_flags));
	if (changed)
		iff_change(f);
	return 0;
}

} // namespace

int xt_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	struct xt_ifl *u = xt_unit(ifl);
	if (u == nullptr || (op == IFR_ADD && (arg == nullptr || arg->freq == nullptr)))
		return EINVAL;
	if (op < IFR_ADD || op > IFR_DELETE)
		return EOPNOTSUPP;
	if (op != IFR_DELETE && arg != nullptr && arg->freq != nullptr && arg->freq->mtu >= 1 && arg->freq->mtu <= 67)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		return family_add(u, arg);
	case IFR_CHANGE:
		return iff != nullptr && arg != nullptr && arg->freq != nullptr ? family_change(iff, arg) : EINVAL;
	default:
		if (iff == nullptr)
			return EINVAL;
		if (iff->iff_af == AF_MPLS_ || iff->iff_af == 40 || iff->iff_af == 47 || iff->iff_af == AF_ISO_) {
			// a cross-connect's or ISO's own next hop is detached with it
			if (iff->iff_af == AF_ISO_ && lt_iso_hooks.fr_release != nullptr)
				lt_iso_hooks.fr_release(iff);
			else
				rnh_iff_own_nh_release(iff);
			iff_remove(iff);
			iff_detach(iff);
			if (iff->iff_af == AF_MPLS_)
				lt_tag_hooks.release(iff);
			iff_free_filter(iff);
			free(iff, M_IFFAMILY);
			return 0;
		}
		// the family's next hop and the family go as a Frame Relay unit's do
		return in_fr_iffconfig(ifl, iff, IFR_DELETE, nullptr, nullptr);
	}
}

void xt_iff_nh_change(struct iff_t *f)
{
	struct ifl_t *ifl = f != nullptr ? f->iff_ifl : nullptr;
	if (ifl == nullptr || f->iff_nh == nullptr)
		return;
	const uint8_t e = ifl->ifl_encaps;
	const bool ip = f->iff_af == AF_INET_ || f->iff_af == AF_INET6_ || f->iff_af == AF_ISO_;
	if (((e == 10 || e == 11 || e == 12) && ip) || e == 13 || e == 36)
		(void)rnh_selective_change(f->iff_nh, ifstate_all_clients_mask);
}
