// ARP on address changes: gratuitous announcements of the family's own
// addresses, the refresh of resolved entries after an address or MAC
// change, and the retyping of ARP host routes when a family goes down or
// comes up.
//
// Locks: none of its own; requests, sysctl writes and the announcement
// callouts (not multiprocessor-safe unless debug_mpsafenet) all run under
// Giant. A pending announcement holds a reference on its local next hop,
// so a callout left running after its address went cannot outlive it.
#include "sys/net/if/if_unnum.h"
#include "sys/net/tree/itable.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int grat_arp_delay, grat_arp_delay_ticks, grat_arp_delay_adjusted, grat_arp_count, grat_arp_on_ifup;

namespace {

// Ticks between successive announcements after the configured delay.
constexpr int GRAT_ARP_SPACING = 5;

struct grat_arp_entry {
	struct rnh_t *ga_nh;               // the local next hop; one reference held
	struct iff_t *ga_iff;
	struct callout ga_callout;
};

struct itable32 *grat_arp_table;

// A family flag its broadcast next hops carry in their own flag word.
constexpr uint64_t IFF_F_BCAST_MIRROR = 1ull << 63;
constexpr uint64_t RNH_FWDF_BCAST_MIRROR = 1ull << 22;

// The lowest flags of a unit and its device: any keeps announcements back.
constexpr uint32_t IFX_F_NOT_READY = 0xf;

bool owner_private(const struct iff_t *iff) { return (iff->iff_kflags & IFF_KF_PRIVATE) != 0; }

const uint8_t *nh_local_addr(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_addr != nullptr
	    ? reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(nh->rnh_addr)->sin_addr)
	    : nullptr;
}

void send_gratuitous(struct rnh_t *nh, struct iff_t *iff)
{
	const uint8_t *a = nh_local_addr(nh);
	if (a != nullptr)
		(void)arp_send_request(iff, in_ether_enaddr_of(iff), a, a);
}

int ensure_table(void)
{
	if (grat_arp_table != nullptr)
		return 0;
	struct itable_params p = { 0, 0, 0, 1, 0xffffffff };
	grat_arp_table = itable32_create(&p);
	if (grat_arp_table == nullptr) {
		log(LOG_WARNING, "failed to create grat arp table\n");
		return ENOMEM;
	}
	return 0;
}

void entry_done(struct grat_arp_entry *e)
{
	itable32_remove(grat_arp_table, &e->ga_nh->rnh_index);
	rnh_ref_drop(e->ga_nh);
	free(e, M_TEMP);
	if (--grat_arp_count <= 0) {
		grat_arp_count = 0;
		grat_arp_delay_adjusted = grat_arp_delay_ticks;
	}
}

struct grat_arp_entry *pending_of(const struct rnh_t *nh)
{
	if (grat_arp_table == nullptr || nh == nullptr)
		return nullptr;
	return static_cast<struct grat_arp_entry *>(itable32_lookup(grat_arp_table, &nh->rnh_index));
}

// Only an entry whose callout could still be stopped goes; a running one
// frees itself.
void cancel(struct grat_arp_entry *e)
{
	if (callout_stop(&e->ga_callout) > 0)
		entry_done(e);
}

} // namespace

void grat_arp_timer(void *arg)
{
	auto *e = static_cast<struct grat_arp_entry *>(arg);
	send_gratuitous(e->ga_nh, e->ga_iff);
	entry_done(e);
}

void arp_announce_nh(struct rnh_t *nh, struct iff_t *iff)
{
	if (nh == nullptr || iff == nullptr)
		return;
	if (owner_private(iff) || grat_arp_table == nullptr) {
		send_gratuitous(nh, iff);
		return;
	}
	if (pending_of(nh) != nullptr)
		return;
	auto *e = static_cast<struct grat_arp_entry *>(malloc(sizeof(struct grat_arp_entry), M_TEMP, M_NOWAIT | M_ZERO));
	if (e == nullptr) {
		send_gratuitous(nh, iff);
		return;
	}
	e->ga_nh = nh;
	e->ga_iff = iff;
	if (itable32_insert(grat_arp_table, e, &nh->rnh_index) != 0) {
		free(e, M_TEMP);
		send_gratuitous(nh, iff);
		return;
	}
	rnh_ref_take(nh);
	grat_arp_count++;
	callout_init(&e->ga_callout, debug_mpsafenet ? CALLOUT_MPSAFE : 0);
	callout_reset(&e->ga_callout, grat_arp_delay_adjusted, grat_arp_timer, e);
	grat_arp_delay_adjusted += GRAT_ARP_SPACING;
}

void arp_cancel_announce(struct rnh_t *nh, struct iff_t *iff)
{
	struct grat_arp_entry *e = pending_of(nh);
	if (e != nullptr && e->ga_iff == iff)
		cancel(e);
}

void arp_announce(struct iff_t *iff)
{
	for (struct ifa_t *ifa = iff != nullptr ? iff->iff_addrs : nullptr; ifa != nullptr; ifa = ifa->ifa_next)
		arp_announce_nh(static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]), iff);
}

void arp_stop_announce(struct iff_t *iff)
{
	for (struct ifa_t *ifa = iff != nullptr ? iff->iff_addrs : nullptr; ifa != nullptr; ifa = ifa->ifa_next)
		arp_cancel_announce(static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]), iff);
}

namespace {

// A resolved entry sends from mac from now on: the driver and the
// clients are told.
void set_source(struct iff_t *iff, struct rnh_t *nh, const uint8_t *mac)
{
	iff_proc_t setlocal = iffp_slot(iff, IFFP_SETLOCAL);
	if (setlocal == nullptr || mac == nullptr)
		return;
	struct in_ether_setlocal_args a = { nh, mac };
	setlocal(iff, &a, 0);
	(void)arp_driver_nh(iff, ARP_DRV_CHANGE, nh);
	rnh_selective_change(nh, ifstate_all_clients_mask);
}

} // namespace

void arp_newaddr(struct iff_t *iff, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr)
		return;
	if (nh->rnh_type == IN_NH_LOCAL) {
		arp_announce_nh(nh, iff);
		return;
	}
	if (nh->rnh_type == RNH_UNICAST && arp_is_entry(nh) && nh->rnh_iff == iff)
		set_source(iff, nh, in_ether_enaddr_of(iff));
}

namespace {

// Routes of a family collected before acting: acting changes the tree.
struct family_walk {
	struct iff_t *iff;
	struct rtentry *rts[64];
	int n;
	bool more;
};

// The ARP host routes of the family.
void collect_family(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct family_walk *>(arg);
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr || rt->rt_plen != 32 || (rt->rt_type != RTT_IFDEST && rt->rt_type != RTT_IFDEST_DOWN) ||
	    !arp_is_entry(nh) || nh->rnh_iff != w->iff)
		return;
	if (w->n == 64) {
		w->more = true;
		return;
	}
	w->rts[w->n++] = rt;
}

} // namespace

namespace {

// Every ARP host route of the family through fn, which neither adds nor
// removes routes: collected a batch at a time, each resumed behind the
// last route taken.
void for_each_entry(struct iff_t *iff, void (*fn)(struct iff_t *, struct rtentry *))
{
	struct rtb *rtb = iff != nullptr ? arp_iff_rtb(iff) : nullptr;
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return;
	struct rtentry *start = nullptr;
	for (;;) {
		struct family_walk w = {};
		w.iff = iff;
		rtb->rtb_ops->rn_walk(rtb, start, RN_WALK_ALL, RN_NO_OWNER, 0, collect_family, &w, 0);
		for (int i = 0; i < w.n; i++)
			fn(iff, w.rts[i]);
		if (!w.more || w.n == 0 || (start = rtb->rtb_ops->rn_getnext(rtb, w.rts[w.n - 1], 0)) == nullptr)
			return;
	}
}

} // namespace

void arp_ifaddrchange(struct iff_t *iff)
{
	if (iff == nullptr || arp_iff_rtb(iff) == nullptr)
		return;
	for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
		if (ifatoia(ifa)->ia_ifroute != nullptr)
			arp_newaddr(iff, ifatoia(ifa)->ia_ifroute);
	for_each_entry(iff, arp_newaddr);
}

int arp_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags)
{
	uint64_t old = iff->iff_flags;
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	if ((old ^ flags) & IFF_F_BCAST_MIRROR) {
		for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
			auto *b = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]);
			if (b == nullptr)
				continue;
			if (flags & IFF_F_BCAST_MIRROR)
				b->rnh_fwd_flags |= RNH_FWDF_BCAST_MIRROR;
			else
				b->rnh_fwd_flags &= ~RNH_FWDF_BCAST_MIRROR;
			rnh_selective_change(b, ifstate_all_clients_mask);
		}
	}
	if (((old ^ flags) & IFF_F_DOWN_BITS) != 0) {
		const struct ifl_t *ifl = iff->iff_ifl;
		const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
		uint32_t ifl_flags = ifl != nullptr ? ifl->ifl_flags : 0, ifd_flags = ifd != nullptr ? ifd->ifd_flags : 0;
		int state = 0;
		if (flags & IFF_F_DOWN_BITS)
			state = ((ifl_flags | ifd_flags) & IFX_F_DOWN) ? 2 : 1;
		if (state == 0 && grat_arp_on_ifup && ((ifl_flags | ifd_flags) & IFX_F_NOT_READY) == 0)
			arp_announce(iff);
		struct rtb *rtb = arp_iff_rtb(iff);
		for (struct ifa_t *ifa = iff->iff_addrs; rtb != nullptr && ifa != nullptr; ifa = ifa->ifa_next) {
			auto *dest = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
			// addresses sharing a subnet share its route: retyping twice is harmless
			if (dest == nullptr || dest->rnh_rt == nullptr)
				continue;
			if (iff->iff_flags & IFF_F_UNNUMBERED) {
				if (int e = unnum_non_subnetted_route_update(iff, dest->rnh_rt))
					log(LOG_ERR, "%s: unnumbered route update failed: %d\n", "arp_iffchange", e);
				continue;
			}
			rt_retype(rtb, dest->rnh_rt, state != 0 ? RTT_IF_DOWN : RTT_IF);
		}
		// Entries change state one collection at a time: freeing one
		// reshapes the tree, so every pass starts over.
		for (int pass = 0; rtb != nullptr && rtb->rtb_ops != nullptr; pass++) {
			struct family_walk w = {};
			w.iff = iff;
			rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, collect_family, &w, 0);
			int acted = 0;
			uint8_t want = state != 0 ? RTT_IFDEST_DOWN : RTT_IFDEST;
			for (int i = 0; i < w.n; i++)
				if (arp_is_entry(w.rts[i]->rt_nh) && w.rts[i]->rt_type != want) {
					arp_change_state(state, w.rts[i]);
					acted++;
				}
			if (!w.more || acted == 0)
				break;
		}
	}
	iff_change(iff);
	return 0;
}

int arp_vrrp_aware;

int arp_get_vrrp_aware(void) { return arp_vrrp_aware; }

void arp_vrrp_update_nh(struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || !arp_is_entry(nh))
		return;
	struct arpnh *an = arpnh_of(nh);
	struct iff_t *iff = nh->rnh_iff;
	if (!an->an_vrrp_resolved || iff == nullptr || (iff->iff_kflags & IFF_KF_PRIVATE))
		return;
	auto *ifa = static_cast<struct ifa_t *>(nh->rnh_llinfo);
	bool master = ifa != nullptr && ifatoia(ifa)->ia_vrrp_state == IN_VRRP_MASTER;
	uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, an->an_vrrp_group };
	set_source(iff, nh, master && arp_vrrp_aware ? vmac : in_ether_enaddr_of(iff));
}

void arp_vrrp_update_ifl(struct ifl_t *ifl)
{
	struct iff_t *iff = iff_find(ifl, AF_INET_FAMILY);
	if (iff == nullptr || arp_iff_rtb(iff) == nullptr)
		return;
	for_each_entry(iff, [](struct iff_t *, struct rtentry *rt) { arp_vrrp_update_nh(rt); });
	bool vrrp = false;
	for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next)
		vrrp = vrrp || ifatoia(ifa)->ia_vrrp_state != IN_VRRP_NONE;
	if (!vrrp)
		return;
	if (iff->iff_media == nullptr || !(iff->iff_state & IFF_STATE_ETHER))
		return;
	auto *media = static_cast<struct in_ether_media *>(iff->iff_media);
	if (arp_vrrp_aware)
		media->vrrp_word |= IN_ETHER_VRRP_VMAC;
	else
		media->vrrp_word &= ~IN_ETHER_VRRP_VMAC;
	iff_change(iff);
}

namespace {

void vrrp_update_unit(void *, struct ifl_t *ifl) { arp_vrrp_update_ifl(ifl); }

bool vrrp_device(const char *name)
{
	static const char *const prefixes[] = { "ge", "xe", "et", "fe", "ae", "xle", "irb" };
	for (const char *p : prefixes)
		if (strncmp(name, p, strlen(p)) == 0)
			return true;
	return false;
}

} // namespace

void arp_vrrp_update_ifd(struct ifd_t *ifd)
{
	if (ifd != nullptr && vrrp_device(ifd->ifd_name))
		ifl_walk(ifd, vrrp_update_unit, nullptr);
}

namespace {

void vrrp_update_device(void *, struct ifd_t *ifd) { arp_vrrp_update_ifd(ifd); }

int sysctl_arp_handle_vrrp_aware(SYSCTL_HANDLER_ARGS)
{
	int v = arp_vrrp_aware;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr || v == arp_vrrp_aware)
		return e;
	arp_vrrp_aware = v;
	ifd_walk(vrrp_update_device, nullptr);
	return 0;
}

// The announcement table both settings need; without it no delay holds.
int table_for_write(void)
{
	if (ensure_table() == 0)
		return 0;
	grat_arp_delay = 0;
	return ENOMEM;
}

int sysctl_grat_arp_delay(SYSCTL_HANDLER_ARGS)
{
	int v = grat_arp_delay;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < 0)
		return EINVAL;
	grat_arp_delay = v;
	if ((e = table_for_write()) != 0)
		return e;
	grat_arp_delay_ticks = grat_arp_delay_adjusted = v * hz;
	return 0;
}

int sysctl_grat_arp_on_ifup(SYSCTL_HANDLER_ARGS)
{
	int v = grat_arp_on_ifup;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v != 0)
		grat_arp_on_ifup = v;
	return table_for_write();
}

} // namespace

SYSCTL_DECL(_net_link_ether_inet);
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, grat_arp_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_grat_arp_delay, "I", "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, grat_arp_on_ifup, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_grat_arp_on_ifup, "I", "");
SYSCTL_PROC(_net_link_ether_inet, OID_AUTO, vrrp_vmac_in_frame, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_arp_handle_vrrp_aware, "I", "Toggle that controls if vrrp vmac. is used as smac. in traffic");

// ---- VRRP state of an address

namespace {

// The walk of one VRRP change: the subnet it covers, the information (null:
// none) and the entries found to be our own virtual address, freed after
// the walk.
struct vrrp_walk {
	const struct arp_vrrp_info *info;
	uint32_t net, mask;
	struct arpnh *gone[64];
	int ngone;
	bool more;
};
struct vrrp_walk *cur_vrrp;

void vrrp_walk_entry(struct iff_t *, struct rtentry *rt)
{
	struct vrrp_walk *w = cur_vrrp;
	uint32_t dst = rt->rt_plen == 32 ? be32dec(rt_key(rt)) : 0;
	if (w == nullptr || (dst & w->mask) != w->net)
		return;
	if (w->info != nullptr && w->info->active && w->ngone == 64) {
		w->more = true;
		return;
	}
	arp_rtchangevrrp(w->info, rt);
}

} // namespace

void arp_rtchangevrrp(const struct arp_vrrp_info *info, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || !arp_is_entry(nh))
		return;
	struct arpnh *an = arpnh_of(nh);
	struct iff_t *iff = nh->rnh_iff;
	if (!an->an_vrrp_resolved || iff == nullptr)
		return;
	if (info == nullptr) {
		an->an_vrrp_group = 0;
		an->an_vrrp_resolved = 0;
		set_source(iff, nh, in_ether_enaddr_of(iff));
		(void)rt_rts_hooks.rt_ifstate_change_for_type(rt, 1);
		return;
	}
	if (an->an_vrrp_group != info->group)
		return;
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, info->group };
	if (!info->active) {
		set_source(iff, nh, in_ether_enaddr_of(iff));
		return;
	}
	const uint8_t *dst = nullptr;
	(void)arp_getrewrite(nh, 2, &dst, nullptr);
	if (dst == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "dst_addr", __FILE__, __LINE__);
	if (memcmp(dst, vmac, sizeof(vmac)) == 0) {
		// The neighbour is our own virtual address.
		if (cur_vrrp != nullptr && cur_vrrp->ngone < 64)
			cur_vrrp->gone[cur_vrrp->ngone++] = an;
		else
			(void)arp_free(an, 1, 1);
		return;
	}
	set_source(iff, nh, vmac);
}

int ifa_pointchange_vrrp_state(struct ifa_t *ifa)
{
	struct in_ifaddr *ia = ifatoia(ifa);
	struct iff_t *iff = ifa->ifa_iff;
	uint8_t state = 0, group = 0;
	if (int err = rt_rts_hooks.vrrp_state_of_request(&state, &group))
		return err;
	ia->ia_vrrp_state = state;
	ia->ia_vrrp_group = group;
	uint32_t net = 0;
	uint16_t plen = 0;
	if (iff != nullptr && ia->ia_subnet == ia && in_ifa_dest(ifa, &net, &plen) &&
	    (state == IN_VRRP_NONE || arp_vrrp_aware)) {
		const struct arp_vrrp_info info = { group, state == IN_VRRP_MASTER };
		struct vrrp_walk w = {};
		w.info = state == IN_VRRP_NONE ? nullptr : &info;
		w.mask = plen == 0 ? 0 : ~0u << (32 - plen);
		w.net = net & w.mask;
		do {
			w.ngone = 0;
			w.more = false;
			cur_vrrp = &w;
			for_each_entry(iff, vrrp_walk_entry);
			cur_vrrp = nullptr;
			for (int i = 0; i < w.ngone; i++)
				(void)arp_free(w.gone[i], 1, 1);
		} while (w.more && w.ngone != 0);
	}
	// The family's group.
	struct in_ether_media *media = iff != nullptr && iff->iff_media != nullptr && (iff->iff_state & IFF_STATE_ETHER)
	    ? static_cast<struct in_ether_media *>(iff->iff_media)
	    : nullptr;
	if (media == nullptr)
		return 0;
	const char *name = iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "";
	if (state == IN_VRRP_MASTER) {
		if ((media->vrrp_word & IN_ETHER_VRRP_GROUP) && (media->vrrp_word & 0xff) != group)
			log(LOG_DEBUG, "%s: IFF already has a vrrp group %d configured\n", "arp_update_iff_vrrp",
			    (int)(media->vrrp_word & 0xff));
		media->vrrp_word = group | IN_ETHER_VRRP_GROUP;
	} else {
		if (!(media->vrrp_word & IN_ETHER_VRRP_GROUP)) {
			log(LOG_DEBUG, "%s: IFF %s doesn't have a vrrp group configured\n", "arp_update_iff_vrrp", name);
			return 0;
		}
		media->vrrp_word = 0;
	}
	if (arp_vrrp_aware) {
		media->vrrp_word |= IN_ETHER_VRRP_VMAC;
		log(LOG_DEBUG, "%s: Flagging iff_change for %s:0x%x\n", "arp_update_iff_vrrp", name, media->vrrp_word);
		iff_change(iff);
	} else if (state == IN_VRRP_MASTER) {
		iff_change(iff);
	}
	return 0;
}
