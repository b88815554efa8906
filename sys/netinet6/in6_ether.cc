// IPv6 on Ethernet units: the family configuration, its procedure table,
// the address request (an address owns its local next hop and /128 route
// on the unit; the first address of a subnet owns the subnet's resolve
// route, whose neighbours are resolved by neighbour discovery) and the
// output of frames to a neighbour or a multicast group.
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/kernel.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_loop.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_vlan.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_ether.h"

#include "sys/net/if/if_unnum.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if_stack.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

int send_frame(void *arg, struct mbuf *m) { return ether_output_frame(static_cast<struct ifl_t *>(arg), m); }

// The IPv6 watchers of neighbour next hops, apart from the IPv4 ones.
constexpr int IN6_MAX_WATCHERS = 4;
in6_ether_nh_watcher_t watchers6[IN6_MAX_WATCHERS];
int n6watchers;
constexpr int IN6_IRB_L2LEN = 62;

// Device and unit words the ND outputs check.
constexpr uint32_t IN6_IFD_F_NOBUFS = 0x200;
constexpr uint32_t IN6_IF_F_DOWN = 0x3;

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

struct in6_ifa *find_local(struct iff_t *iff, const struct in6_addr *a) { return in6_ifa_of(iff, a); }

// Another address of the family on the same subnet (it owns the resolve route).
struct in6_ifa *subnet_member(struct iff_t *iff, const struct in6_ifa *self)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		if (ia != self && ia->ia6_dlen == self->ia6_dlen && self->ia6_dlen != 0 &&
		    in6_equal(&ia->ia6_dst, &self->ia6_dst) && e->ifa_nh[IFA_NH_DEST] != nullptr)
			return ia;
	}
	return nullptr;
}

// The subnet-router anycast address of a prefix (its host part zero) is
// answered by the routing engine while some address holds the prefix.

// The /128 route of one of the family's own next hops; without it the
// next hop goes.
struct rnh_t *own_route(struct rtb *rtb, struct iff_t *iff, struct rnh_t *nh, const struct in6_addr *a)
{
	if (nh == nullptr)
		return nullptr;
	nh->rnh_rt = rt_add(rtb, 128, a->s6_addr, 0, RTT_IF, ifl_of(iff), 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		in_subnet_discard_free(rtb, nh);
		return nullptr;
	}
	return nh;
}

struct rtentry *anycast_route(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *prefix)
{
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 128, prefix->s6_addr, RTT_IF, ifl_of(iff), 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_RECV ? rt : nullptr;
}

void anycast_add(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *prefix, uint16_t plen)
{
	if (plen == 0 || plen > IN6_ANYCAST_MAX_PLEN ||
	    rtb->rtb_ops->rn_find(rtb, 128, prefix->s6_addr, RTT_IF, ifl_of(iff), 0, 0) != nullptr)
		return;
	// Not having it costs only the answers for it. A replica numbers it
	// as the master does.
	(void)own_route(rtb, iff, nd6_nhalloc(IN_NH_RECV, iff, prefix, 128, IF_OBJ_IFA, IFA_NH_ANYCAST), prefix);
}

// The address's subnet anycast next hop, for the master's messages.
void anycast_nhs(const struct ifa_t *ifa, struct if_obj_entry *array, uint32_t n)
{
	struct iff_t *iff = ifa->ifa_iff;
	if (!in6_ether_family(iff) || (uint32_t)IFA_NH_ANYCAST >= n)
		return;
	const struct in6_ifa *ia = ifatoia6(const_cast<struct ifa_t *>(ifa));
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid);
	struct rtentry *rt = ia->ia6_dlen != 0 && rtb != nullptr ? anycast_route(rtb, iff, &ia->ia6_dst) : nullptr;
	if (rt != nullptr && rt->rt_nh->rnh_index != 0)
		array[IFA_NH_ANYCAST] = { IF_OBJ_NH, (uint32_t)IFA_NH_ANYCAST, rt->rt_nh->rnh_index };
	// a lending family's solicited-node next hop, made with this address
	struct rnh_t *soln = nd6_unnum_soln_nh(iff);
	if (soln != nullptr && soln->rnh_index != 0 && (uint32_t)ND6_SOLN_SLOT_IFA < n)
		array[ND6_SOLN_SLOT_IFA] = { IF_OBJ_NH, (uint32_t)ND6_SOLN_SLOT_IFA, soln->rnh_index };
}

// Each address's solicited-node group is received through a next hop of
// its own (its slot 3) on a /128 route of the unit; addresses whose groups
// coincide share the one route and next hop.
inline constexpr int IN6_SOLN_SLOT = IFA_NH_NET;

struct rtentry *soln_route(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *g)
{
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 128, g->s6_addr, RTT_IF, ifl_of(iff), 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_RECV ? rt : nullptr;
}

int soln_add(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia)
{
	struct in6_addr g;
	in6_solicited_node(&ia->ia6_addr, &g);
	if (struct rtentry *rt = soln_route(rtb, iff, &g)) {
		ia->ia6_ifa.ifa_nh[IN6_SOLN_SLOT] = rt->rt_nh;
		return 0;
	}
	struct rnh_t *nh = nd6_nhalloc(IN_NH_RECV, iff, &g, 128, IF_OBJ_IFA, IN6_SOLN_SLOT);
	if (nh != nullptr)
		nh->rnh_llinfo = &ia->ia6_ifa;
	if ((nh = own_route(rtb, iff, nh, &g)) == nullptr)
		return ENOMEM;
	nh->rnh_rt->rt_flags |= RTF_RECV_TAG;
	ia->ia6_ifa.ifa_nh[IN6_SOLN_SLOT] = nh;
	return 0;
}

// Another address of the family that receives through the next hop.
struct ifa_t *soln_sharer(struct iff_t *iff, const struct in6_ifa *self, const void *nh)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != &self->ia6_ifa && e->ifa_nh[IN6_SOLN_SLOT] == nh)
			return e;
	return nullptr;
}

void soln_free(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia)
{
	auto *nh = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IN6_SOLN_SLOT]);
	ia->ia6_ifa.ifa_nh[IN6_SOLN_SLOT] = nullptr;
	if (nh == nullptr)
		return;
	// a sharer keeps it, and owns it from now on
	if (struct ifa_t *other = soln_sharer(iff, ia, nh)) {
		if (nh->rnh_llinfo == &ia->ia6_ifa)
			nh->rnh_llinfo = other;
		return;
	}
	in_subnet_discard_free(rtb, nh);
}

// The group's route shows it joined while the port filters the group for
// some address receiving through it.
void mark_joined(struct iff_t *iff, const struct in6_ifa *ia)
{
	auto *nh = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IN6_SOLN_SLOT]);
	if (nh == nullptr || nh->rnh_rt == nullptr)
		return;
	bool joined = false;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr && !joined; e = e->ifa_next)
		joined = e->ifa_nh[IN6_SOLN_SLOT] == nh && ifatoia6(e)->ia6_sn_filtered;
	joined = joined || ia->ia6_sn_filtered;
	if (joined)
		nh->rnh_rt->rt_flags |= RTF_GROUP_JOINED;
	else
		nh->rnh_rt->rt_flags &= ~RTF_GROUP_JOINED;
}

// The port takes the frames of the address's solicited-node group while
// the address lasts (the filter is counted: addresses may share it).
int solicited_filter(struct iff_t *iff, struct in6_ifa *ia, int op)
{
	const struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_type == 24)
		return 0;
	if ((op == IF_OP_ADD) == (ia->ia6_sn_filtered != 0))
		return 0;
	struct in6_addr g;
	in6_solicited_node(&ia->ia6_addr, &g);
	int err = nd6_mfilter(iff, op, 128, &g);
	if (err == 0 || op == IF_OP_DELETE)
		ia->ia6_sn_filtered = op == IF_OP_ADD ? 1 : 0;
	mark_joined(iff, ia);
	return err;
}

// A virtual-router address's MAC: its record, and the port taking frames
// to it. Only a 48-bit MAC is taken (ENOMEM for any other length).
int vmac_add(struct iff_t *iff, struct in6_ifa *ia, const struct in6_ifareq *r)
{
	if (r->vmac_len == 0)
		return 0;
	if (r->vmac_len != IN6_VMAC_BITS || r->vmac == nullptr)
		return ENOMEM;
	auto *v = static_cast<struct in6_vmac *>(malloc(sizeof(struct in6_vmac), M_RTDATA, M_NOWAIT | M_ZERO));
	if (v == nullptr)
		return ENOMEM;
	v->kind = IN6_VMAC_KIND;
	v->af = AF_INET6_FAMILY;
	v->len = IN6_VMAC_BITS;
	memcpy(v->mac, r->vmac, sizeof(v->mac));
	struct ifl_t *ifl = iff->iff_ifl;
	if (int err = nd6_add_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, v->mac, ifl)) {
		free(v, M_RTDATA);
		return err;
	}
	ia->ia6_vmac = v;
	ia->ia6_ifa.ifa_flags |= IFAF_VIRTUAL;
	return 0;
}

void vmac_free(struct iff_t *iff, struct in6_ifa *ia)
{
	if (ia->ia6_vmac == nullptr)
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	nd6_delete_mac(ifl != nullptr ? ifl->ifl_dev : nullptr, ia->ia6_vmac->mac, ifl);
	free(ia->ia6_vmac, M_RTDATA);
	ia->ia6_vmac = nullptr;
}

void owned_free(struct rtb *rtb, struct iff_t *iff, struct in6_ifa *ia, bool subnet_owner)
{
	struct ifa_t *ifa = &ia->ia6_ifa;
	vmac_free(iff, ia);
	(void)solicited_filter(iff, ia, IF_OP_DELETE);
	soln_free(rtb, iff, ia);
	if (ia->ia6_ifroute != nullptr) {
		rt_delete(rtb, ia->ia6_ifroute);
		ia->ia6_ifroute = nullptr;
	}
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]))
		in6_nhfree(l, iff);
	ifa->ifa_nh[IFA_NH_LOCAL] = nullptr;
	auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
	if (subnet_owner && d != nullptr && d->rnh_rt != nullptr) {
		if (struct rtentry *any = ia->ia6_dlen != 0 ? anycast_route(rtb, iff, &ia->ia6_dst) : nullptr)
			in_subnet_discard_free(rtb, any->rt_nh);
		rtr_delete(rtb, d->rnh_rt);
	}
	ifa->ifa_nh[IFA_NH_DEST] = nullptr;
}

// A numbered family's first whole-length address makes the family a
// donor of its own unit, lending as one while it has no subnet; the last
// one's delete ends it.
int self_donor_attach(struct iff_t *iff)
{
	if ((iff->iff_flags & IFF_F_UNNUMBERED) || iff->iff_unnum != nullptr || iff->iff_ifl == nullptr)
		return 0;
	auto *un = static_cast<struct iff_un *>(malloc(sizeof(struct iff_un), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (un == nullptr)
		return ENOMEM;
	un->iff_un_donor_idx = iff->iff_ifl->ifl_index;
	iff->iff_unnum = un;
	if (int err = iff_unnum_attach(iff, nd6_iff_unnum_handle_donor_ifa_update)) {
		iff->iff_unnum = nullptr;
		free(un, M_IFFAMILY);
		return err;
	}
	return 0;
}

void self_donor_detach(struct iff_t *iff)
{
	struct iff_un *un = iff->iff_unnum;
	if ((iff->iff_flags & IFF_F_UNNUMBERED) || un == nullptr || iff->iff_ifl == nullptr ||
	    un->iff_un_donor_idx != iff->iff_ifl->ifl_index)
		return;
	(void)iff_unnum_cleanup_nhs_table(iff);
	(void)iff_unnum_detach(iff);
	iff->iff_unnum = nullptr;
	free(un, M_IFFAMILY);
}

struct reparent_walk {
	struct iff_t *iff;
	const void *from;
	void *to;
};

void reparent_nh(struct iff_t *iff, struct rnh_t *nh, void *to)
{
	nh->rnh_llinfo = to;
	if (iff_proc_t drv = iffp6_slot(iff, IFFP6_DRIVER_NH))
		(void)drv(iff, nh, RNH_OP_CHANGE);
	rnh_selective_change(nh, ifstate_all_clients_mask);
}

// A neighbour learnt through the prefix's old parent follows it to the new.
void nd6_rtchange(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct reparent_walk *>(arg);
	struct rnh_t *nh = rt->rt_nh;
	if (nh != nullptr && nh->rnh_rt == rt && nh->rnh_iff == w->iff && nd6_is_entry(nh) && nh->rnh_llinfo == w->from)
		reparent_nh(w->iff, nh, w->to);
}

// The prefix's resolve next hop and the neighbours learnt through it take
// the address as their parent (the address their solicitations are sent
// from), nothing when it already is.
void reparent_prefix(struct rtb *rtb, struct iff_t *iff, struct rnh_t *d, const struct in6_ifa *to)
{
	auto *local = to != nullptr ? static_cast<struct rnh_t *>(to->ia6_ifa.ifa_nh[IFA_NH_LOCAL]) : nullptr;
	if (d == nullptr || local == nullptr || d->rnh_llinfo == local->rnh_addr)
		return;
	struct reparent_walk w = { iff, d->rnh_llinfo, const_cast<uint8_t *>(local->rnh_addr) };
	reparent_nh(iff, d, w.to);
	if (d->rnh_rt != nullptr && rtb->rtb_ops != nullptr)
		rtb->rtb_ops->rn_walk(rtb, d->rnh_rt, RN_WALK_ALL, RN_NO_OWNER, 0, nd6_rtchange, &w, 0);
}

// A neighbour's host route under a prefix that goes: its entry goes with it.
void nd6_rtdelete(void *, struct rtentry *rt)
{
	if (rt->rt_nh != nullptr && nd6_is_entry(rt->rt_nh))
		nd6_drop(ndnh_of(rt->rt_nh));
}

// An address leaves its family, with what it owns alone.
void ifa_remove(struct iff_t *iff, struct rtb *rtb, struct in6_ifa *ia)
{
	struct in6_ifa *member = subnet_member(iff, ia);
	bool shared = member != nullptr;
	nd6_intf_del_learntnh(&ia->ia6_addr, nullptr, false);
	if (nd6_dad_find(ia) != nullptr)
		nd6_dad_delete(ia);
	// Its neighbours go with the prefix, before the address (as ARP's with
	// an IPv4 subnet).
	if (auto *d = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IFA_NH_DEST]); !shared && d != nullptr)
		in_subnet_neighbours_free(rtb, d->rnh_rt, iff, nd6_is_entry, nd6_rtdelete);
	struct ifa_t *preferred = in6_ifadelete(iff, &ia->ia6_ifa);
	// The prefix stays with the others: it moves to the address named
	// preferred, and off this one before its local next hop goes (only
	// virtual addresses may remain, none of them preferred).
	auto *d = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IFA_NH_DEST]);
	auto *own = static_cast<struct rnh_t *>(ia->ia6_ifa.ifa_nh[IFA_NH_LOCAL]);
	if (shared && d != nullptr) {
		if (preferred != nullptr)
			reparent_prefix(rtb, iff, d, ifatoia6(preferred));
		else if (own != nullptr && d->rnh_llinfo == own->rnh_addr)
			reparent_prefix(rtb, iff, d, member);
	}
	if (ia->ia6_plen == 128 && nd6_non_subnetted(iff) == 0)
		self_donor_detach(iff);
	owned_free(rtb, iff, ia, !shared);
	in6_ifa_free(ia);
}

// What the secure-ND daemon gave an address it generated: the collision
// count (kept in both nibbles: the low one counts again from it) and the
// parameters it sends with the address's messages.
int snd_data(struct in6_ifa *ia, const struct in6_ifareq *r)
{
	if (r->has_collision) {
		ia->collision_cnt = (uint8_t)(r->collision | r->collision << 4);
		if (nd6_debug)
			log(LOG_INFO, "%s: TLV:%d, has collision count %d for address:%s\n", "nd6_ifarequest",
			    (int)IN6_TLV_SND_COLLISION, (int)r->collision, ip6_sprintf(&r->local));
	}
	if (r->snd_params != nullptr) {
		ia->ia6_snd_params = static_cast<uint8_t *>(malloc(IN6_SND_PARAMS_LEN, M_RTDATA, M_NOWAIT));
		if (ia->ia6_snd_params == nullptr)
			return ENOMEM;
		memcpy(ia->ia6_snd_params, r->snd_params, IN6_SND_PARAMS_LEN);
	}
	return 0;
}

int ifa_add(struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r, struct ifa_t **result)
{
	if (r->llen == 0)
		return EINVAL;
	int cls = r->dlen == 0 || r->dlen == 128 ? IN6_IFCLASS_HOST : IN6_IFCLASS_BCAST;
	struct in6_ifa *first = iff->iff_addrs != nullptr ? ifatoia6(iff->iff_addrs) : nullptr;
	if (int err = in6_chkaddrs(cls, cls == IN6_IFCLASS_BCAST ? nullptr : first, r->dlen, r->dlen, &r->dst, r->llen,
	        &r->local, 0))
		return err;
	if (find_local(iff, &r->local) != nullptr)
		return EADDRINUSE;
	// A whole-length address only beside link-local ones; a prefix may not
	// swallow a longer one already there, nor a global prefix join a family
	// that has gone without a subnet.
	if (r->dlen != 128 && !in6_is_linklocal(&r->local) && nd6_non_subnetted(iff) != 0)
		return EADDRNOTAVAIL;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *o = ifatoia6(e);
		if (nd6_unnum_borrowed(e))
			continue;
		if (r->dlen == 128 && !in6_is_linklocal(&o->ia6_addr))
			return EADDRNOTAVAIL;
		if (r->dlen != 0 && r->dlen != 128 && o->ia6_dlen > r->dlen && in6_prefix_match(&o->ia6_dst, &r->dst, r->dlen))
			return EADDRNOTAVAIL;
	}
	struct in6_ifa *ia = in6_ifa_alloc();
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia6_ifa;
	ia->ia6_addr = r->local;
	if (cls == IN6_IFCLASS_BCAST) {
		ia->ia6_dst = r->dst;
		ia->ia6_dlen = r->dlen;
	}
	ia->ia6_plen = r->dlen;
	ifa->ifa_flags = r->flags & IFAF6_ADD_MASK;
	if ((r->flags & IFAF6_SND_AUTOGEN) && in6_is_linklocal(&r->local) && snd_data(ia, r) != 0) {
		in6_ifa_free(ia);
		return ENOMEM;
	}
	struct in6_ifa *member = cls == IN6_IFCLASS_BCAST ? subnet_member(iff, ia) : nullptr;
	int err = ENOMEM;
	struct rnh_t *local = nullptr;
	if ((err = in6_nhlocal(&r->local, iff, &local, ifa, 0)) != 0)
		goto undo;
	ifa->ifa_nh[IFA_NH_LOCAL] = local;
	err = ENOMEM;
	ia->ia6_ifroute = rt_add(rtb, 128, r->local.s6_addr, 0, RTT_IFDEST, ifl_of(iff), 0, local, nullptr);
	if (ia->ia6_ifroute == nullptr)
		goto undo;
	if ((err = vmac_add(iff, ia, r)) != 0)
		goto undo;
	if ((err = soln_add(rtb, iff, ia)) != 0)
		goto undo;
	// A replica's port takes the filters the master gives it, at the
	// master's slots: one it cannot program alone does not refuse the
	// address.
	if ((err = solicited_filter(iff, ia, IF_OP_ADD)) != 0 && !rnh_is_replicated())
		goto undo;
	err = ENOMEM;
	if (member != nullptr) {
		ifa->ifa_nh[IFA_NH_DEST] = member->ia6_ifa.ifa_nh[IFA_NH_DEST];
	} else if (cls == IN6_IFCLASS_BCAST) {
		// Host routes of whole addresses, three packets held, the default hold time.
		const uint8_t params[RTR_PARAMS_LEN] = { 128, 0, 3, 0 };
		struct rtentry *rt = rtr_add(rtb, r->dlen, r->dst.s6_addr, RTT_IF, ifl_of(iff), 0, local->rnh_addr, params,
		    nd6_resolve, nullptr);
		if (rt == nullptr)
			goto undo;
		ifa->ifa_nh[IFA_NH_DEST] = rt->rt_nh;
		if (in6_is_linklocal(&r->local) && in6_is_linklocal(&r->dst))
			rt->rt_flags |= 0x400;
		anycast_add(rtb, iff, &r->dst, r->dlen);
	}
	// A preferred address named for a prefix another address holds (an
	// ordinary one after a virtual one) becomes its parent.
	if (struct ifa_t *preferred = in6_ifaadd(iff, ifa); preferred != nullptr && member != nullptr)
		reparent_prefix(rtb, iff, static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]), ifatoia6(preferred));
	if (r->dlen == 128 && nd6_non_subnetted(iff) == 1 && (err = self_donor_attach(iff)) != 0) {
		(void)in6_ifadelete(iff, ifa);
		goto undo;
	}
	*result = ifa;
	// the borrowers of a donor copy it
	(void)in_unnum_donor_ifa_op(IF_OP_ADD, iff, ifa);
	return 0;
undo:
	owned_free(rtb, iff, ia, member == nullptr);
	in6_ifa_free(ia);
	return err;
}

int ifa_delete(struct iff_t *iff, struct rtb *rtb, const struct in6_ifareq *r)
{
	if (r->llen != 128)
		return EINVAL;
	struct in6_ifa *ia = find_local(iff, &r->local);
	if (ia == nullptr || nd6_unnum_borrowed(&ia->ia6_ifa))
		return EINVAL;
	(void)in_unnum_donor_ifa_op(IF_OP_DELETE, iff, &ia->ia6_ifa);
	ifa_remove(iff, rtb, ia);
	return 0;
}

int ifa_change(struct iff_t *iff, const struct in6_ifareq *r, struct ifa_op_arg *arg)
{
	if (r->llen != 128)
		return EDESTADDRREQ;
	struct in6_ifa *ia = find_local(iff, &r->local);
	if (ia == nullptr)
		return ENOENT;
	struct ifa_t *ifa = &ia->ia6_ifa;
	arg->result = ifa;
	if (((r->flags ^ ifa->ifa_flags) & IFAF6_CHANGE_MASK) == 0)
		return 0;
	ifa->ifa_flags = (uint16_t)((r->flags & IFAF6_CHANGE_MASK) | (ifa->ifa_flags & IFAF6_KEEP_MASK));
	(void)in6_ifachangef(iff, ifa);
	ifa_changed(ifa);
	return 0;
}

} // namespace

// A resolved entry's link header takes the given source from now on.
int in6_ether_setlocal(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setlocal_args *>(args);
	if (a == nullptr || a->lladdr == nullptr || !nd6_is_entry(a->nh) || a->nh->rnh_iff != iff)
		return EINVAL;
	struct ndnh *nn = ndnh_of(a->nh);
	memcpy(nn->nn_src, a->lladdr, sizeof(nn->nn_src));
	nn->nn_src_set = 1;
	return 0;
}

int in6_vlan_setlocal(struct iff_t *iff, void *args, uint32_t v) { return in6_ether_setlocal(iff, args, v); }
int in6_lt_ether_setlocal(struct iff_t *iff, void *args, uint32_t v) { return in6_ether_setlocal(iff, args, v); }

namespace {

// A resolved entry learns another MAC: the change is logged, with the
// neighbour's address when the entry has one. 1 changed, 0 the same.
int setrewrite(void *args, bool lt_form)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	if (a == nullptr || a->lladdr == nullptr || !nd6_is_entry(a->nh))
		return 0;
	struct ndnh *nn = ndnh_of(a->nh);
	if (nn->nn_have_mac && memcmp(nn->nn_mac, a->lladdr, ETHER_ADDR_LEN) == 0)
		return 0;
	if (nn->nn_have_mac) {
		const uint8_t *o = nn->nn_mac, *n = a->lladdr;
		const bool named = a->nh->rnh_addr != nullptr;
		const char *who = named ? ip6_sprintf(&nn->nn_sin6.sin6_addr) : "";
		if (lt_form && named)
			log(LOG_INFO,
			    "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
			    who, o[0], o[1], o[2], o[3], o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5]);
		else if (lt_form)
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %x:%x:%x:%x:%x:%x to %x:%x:%x:%x:%x:%x\n",
			    o[0], o[1], o[2], o[3], o[4], o[5], n[0], n[1], n[2], n[3], n[4], n[5]);
		else if (named)
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: nd6 info overwritten for %s from %6D to %6D\n", who, o, ":", n, ":");
		else
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: nd6 info overwritten from %6D to %6D\n", o, ":", n, ":");
	}
	memcpy(nn->nn_mac, a->lladdr, ETHER_ADDR_LEN);
	nn->nn_have_mac = 1;
	return 1;
}

} // namespace

// The entry's rewrite is built from its MAC when asked for (the unit's
// tags, the VLAN device's plain header, the tunnel's header in front).
int in6_ether_setrewrite(struct iff_t *, void *args, uint32_t) { return setrewrite(args, false); }
int in6_vlan_setrewrite(struct iff_t *, void *args, uint32_t) { return setrewrite(args, false); }
int in6_lt_ether_setrewrite(struct iff_t *, void *args, uint32_t) { return setrewrite(args, true); }

// A group address (its first byte's low bit) is no neighbour's.
int in6_ether_is_mcast(struct iff_t *, void *mac, uint32_t)
{
	return mac != nullptr && (static_cast<const uint8_t *>(mac)[0] & 0x01) ? 1 : 0;
}

int nd6_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in6_ifareq r;
	if (int err = in6_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr)
		return ENOENT;
	switch (op) {
	case IFR_ADD: {
		int err = ifa_add(iff, rtb, &r, &arg->result);
		if (err != 0 || arg->result == nullptr)
			return err;
		// A new address is on trial until no other node claims it, unless
		// it is a virtual router's, the family probes nothing, a
		// multi-chassis IRB unit's state decides, or ND does not run on the
		// interface.
		struct in6_ifa *ia = ifatoia6(arg->result);
		if (!(ia->ia6_ifa.ifa_flags & IFAF_VIRTUAL) && !(iff->iff_flags & IFF_F_NO_DAD) &&
		    !irb_family_hooks.mcae_enabled(iff->iff_ifl) && nd6_runs_on(iff->iff_ifl)) {
			ia->ia6_state |= IN6A_TENTATIVE;
			nd6_dad_start(ia, 2 * hz);
		} else if (ia->ia6_vmac != nullptr) {
			// the neighbours learn the virtual router's MAC at once
			(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &ia->ia6_addr,
			    (uint8_t)(ND_NA_FLAG_OVERRIDE | (ip6_forwarding ? ND_NA_FLAG_ROUTER : 0)), true, in6_ifa_vmac(ia),
			    nullptr);
		}
		return 0;
	}
	case IFR_CHANGE:
		return ifa_change(iff, &r, arg);
	case IFR_DELETE:
		return ifa_delete(iff, rtb, &r);
	case IFR_GET:
	case IFR_GETNEXT:
		return in6_ifareq_lookup(iff, &r, arg, op);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

} // namespace

// A resolved neighbour's packet: the entry's MAC, from the entry's source
// when one was set, else the unit's.
int in6_ether_output(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_output_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	const uint8_t *mac = nd6_entry_mac(a->nh);
	if (mac == nullptr) {
		m_freem(a->m);
		return EHOSTUNREACH;
	}
	const struct ndnh *nn = ndnh_of(a->nh);
	return in6_ether_output_to(iff, a->m, mac, nn->nn_src_set ? nn->nn_src : nullptr);
}

// A group packet leaves to the group's MAC address.
int in6_ether_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, (int)sizeof(struct ip6_hdr))) == nullptr)
		return ENOBUFS;
	uint8_t mac[6];
	in6_multicast_mac(&mtod(m, struct ip6_hdr *)->ip6_dst, mac);
	return in6_ether_output_to(iff, m, mac);
}

// The rewrite of a neighbour entry: the whole header and the engines'
// part are ND's to answer; the replication rewrite is the family's.
int in6_ether_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	struct rnh_t *nh = const_cast<struct rnh_t *>(a->nh);
	if (nh == nullptr)
		return 0;
	const uint8_t *p = nullptr;
	int n = 0;
	if (kind == 3) {
		if (nh->rnh_type != RNH_DISCARD && nh->rnh_type != IN_NH_REJECT && nh->rnh_type != RNH_UNICAST)
			return 0;
		const uint8_t *mac = nd6_entry_mac(nh);
		if (mac == nullptr)
			return 0;
		static uint8_t repl_buf[ETHER_REPL_MAX];
		n = ether_repl_rewrite(repl_buf, mac);
		p = repl_buf;
	} else {
		n = nd6_getrewrite(nh, (int)kind, &p);
	}
	if (n <= 0 || p == nullptr)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, p, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

// A VLAN unit's: its entries' headers are plain ones from the VLAN
// device's address (neighbour discovery's), the replication rewrite as a
// port unit's.
int in6_vlan_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return in6_ether_getrewrite(iff, args, kind); }

// The family's hardware token work; the watchers hear of a next hop the
// work took.
int in6_ether_driver_nh(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *nh = static_cast<struct rnh_t *>(varg);
	if (nh == nullptr)
		return EINVAL;
	int err = ether_nh_token_work(iff, nh, op, true);
	if (err == 0)
		for (int i = 0; i < n6watchers; i++)
			watchers6[i]((int)op, nh);
	return err;
}

int in6_ether_nh_watcher_register(in6_ether_nh_watcher_t w)
{
	if (w == nullptr || n6watchers >= IN6_MAX_WATCHERS)
		return 0;
	watchers6[n6watchers++] = w;
	return 1;
}

int in6_ether_nh_watcher_unregister(in6_ether_nh_watcher_t w)
{
	for (int i = 0; i < n6watchers; i++)
		if (watchers6[i] == w) {
			for (int j = i + 1; j < n6watchers; j++)
				watchers6[j - 1] = watchers6[j];
			watchers6[--n6watchers] = nullptr;
			return 1;
		}
	return 0;
}

// The header a tagged unit puts in front: 62 on IRB, 22 for a dual-tagged
// unit on a dual-tag port, else 18 (a family without a layer-2 unit too).
int in6_ether_getl2len(struct iff_t *iff, void *tags, uint32_t x)
{
	if (iff != nullptr && iff->iff_ifl != nullptr && ifl_is_irb(iff->iff_ifl))
		return IN6_IRB_L2LEN;
	return in_ether_getl2len(iff, tags, x);
}

int in6_vlan_getl2len(struct iff_t *, void *, uint32_t) { return 18; }

int in6_lt_getl2len(struct iff_t *, void *, uint32_t) { return IN_ETHER_UNIT_HDR_MAX; }

// A new station address is advertised; a change of the port's or the
// unit's state restarts duplicate address detection.
int in6_ether_ifchange(struct iff_t *iff, void *args, uint32_t what)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	if (a != nullptr && (a->dev_bits & 0x8))
		nd6_ifaddrchange(iff);
	// A smaller device payload lowers the family's MTU; a larger one is
	// the daemon's to give.
	if (a != nullptr && (a->dev_bits & 0x4)) {
		uint32_t size = in_ether_payload(iff->iff_ifl);
		if (size < iff->iff_mtu)
			nd6_iffchange(iff, size, iff->iff_flags);
	}
	// the port's state (device bit 2) as much as the unit's (unit bit 1)
	if ((a != nullptr && (a->dev_bits & 0x2)) || (what & 0x1))
		nd6_if_change(iff);
	return 0;
}

// A VLAN unit's family keeps its MTU (the bridge's payload is the VLAN's);
// station address and state changes are as on a port.
int in6_vlan_ifchange(struct iff_t *iff, void *args, uint32_t what)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	const uint32_t dev_bits = a != nullptr ? a->dev_bits : 0;
	if (dev_bits & 0x8)
		nd6_ifaddrchange(iff);
	if ((dev_bits & 0x2) || (what & 0x1))
		nd6_if_change(iff);
	return 0;
}

// A VLAN unit's rejected entries are held ones: no token on add.
int in6_vlan_nh_hw_token_proc(uint32_t op, struct rnh_t *nh)
{
	if (nh != nullptr && op == RNH_OP_ADD && nh->rnh_type == IN_NH_REJECT && !(nh->rnh_kflags & RNHKF_IS_TAG))
		return 0;
	return in_vlan_nh_hw_token_proc(op, nh);
}

namespace {

// The IPv6 link tail: neighbour discovery reaches it without a flags test.
constexpr struct iff_procs_t in6_ether_table(iff_proc_t driver_nh, iff_proc_t subnh, iff_proc_t ndoutput)
{
	struct iff_procs_t t = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nd6_nhresolve }, { IFFP_NHREQUEST, nd6_slot_nhrequest },
	{ IFFP_RTREQUEST, nd6_slot_rtrequest }, { IFFP_MOUTPUT, in6_ether_moutput },
	{ IFFP_IFAREQUEST, nd6_ifarequest }, { IFFP_NHFREE, nd6_nhfree },
	{ IFFP_RAWOUTPUT, in6_ether_rawoutput }, { IFFP_GETREWRITE, in6_ether_getrewrite }, { IFFP_MFILTER, nd6_slot_mfilter },
	{ IFFP_IFCHANGE, in6_ether_ifchange }, { IFFP6_OUTPUT, in6_ether_output }, { IFFP6_NDOUTPUT, ndoutput },
	{ IFFP6_SETREWRITE, in6_ether_setrewrite }, { IFFP6_SETLOCAL, in6_ether_setlocal },
	{ IFFP6_DRIVER_NH, driver_nh }, { IFFP6_IS_MCAST, in6_ether_is_mcast }, { IFFP6_GETL2LEN, in6_ether_getl2len },
	});
	t.slot[IFFP_SUBNH_CHANGE] = subnh;
	return t;
}

constinit const struct iff_procs_t in6_ether_linkprocs = in6_ether_table(in6_ether_driver_nh, nullptr, in6_ether_ndoutput);

} // namespace

namespace {

// The checks a VLAN unit's outputs start with: its own device; 0, or the
// errno once the drop is counted and m freed.
int vlan_drop_checks(struct iff_t *iff, struct mbuf *m, struct ether_dev **edp)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ether_dev_of(dev);
	*edp = ed;
	if (ed == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	int e = 0;
	if ((dev->ifd_flags & IN6_IFD_F_NOBUFS) || ed->ed_unusable)
		e = ENOBUFS;
	else if ((dev->ifd_flags & IN6_IF_F_DOWN) || (ifl->ifl_flags & IN6_IF_F_DOWN))
		e = ENETDOWN;
	if (e != 0) {
		ed->ed_odrops++;
		m_freem(m);
	}
	return e;
}

// The VLAN outputs' start: the slot's arguments, then the drop checks;
// the packet, or null with *err set.
template <class Args> struct mbuf *vlan_begin(struct iff_t *iff, void *args, Args **ap, struct ether_dev **edp, int *err)
{
	auto *a = static_cast<Args *>(args);
	*ap = a;
	if (a == nullptr || a->m == nullptr) {
		*err = EINVAL;
		return nullptr;
	}
	*err = vlan_drop_checks(iff, a->m, edp);
	return *err == 0 ? a->m : nullptr;
}

// A plain 14-byte IPv6 header: the VLAN's own device tags nothing.
void vlan_header(uint8_t eh[ETHER_HDR_LEN], const uint8_t *dst, const uint8_t *src)
{
	memcpy(eh, dst, ETHER_ADDR_LEN);
	memcpy(eh + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
	be16enc(eh + 2 * ETHER_ADDR_LEN, ETHERTYPE_IPV6);
}

// The VLAN outputs' tail: the unit and receive words, then fragments
// behind the header when frag, else the header (hlen bytes, 0 none) in
// front; then the device.
int vlan_send(struct ifl_t *ifl, struct ether_dev *ed, struct mbuf *m, uint32_t rcvidx, int hlen, const uint8_t *eh,
    bool frag, uint32_t mtu)
{
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	m->m_pkthdr.rcvidx = rcvidx;
	if (frag) {
		struct mbuf *list = nullptr;
		if (int e = ip6_fragment(m, mtu, (uint8_t)hlen, eh, &list))
			return e;
		return ip_flush(list, 0, send_frame, ifl);
	}
	if (hlen != 0 && (m = ip_link_prepend(m, hlen, eh)) == nullptr) {
		ed->ed_odrops++;
		return ENOBUFS;
	}
	return ether_output_frame(ifl, m);
}

// A VLAN unit's group packet: 33:33 and the group's last four bytes in a
// plain 14-byte header from the VLAN device's address, flooded, the next
// hop's index in the receive word; with always-fragment it goes whole.
int in6_vlan_moutput(struct iff_t *iff, void *args, uint32_t)
{
	struct iffp_moutput_args *a = nullptr;
	struct ether_dev *ed = nullptr;
	int e = 0;
	struct mbuf *m = vlan_begin(iff, args, &a, &ed, &e);
	if (m == nullptr)
		return e;
	if (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, (int)sizeof(struct ip6_hdr))) == nullptr) {
		ed->ed_odrops++;
		return ENOBUFS;
	}
	uint8_t dst[ETHER_ADDR_LEN], eh[ETHER_HDR_LEN];
	in6_multicast_mac(&mtod(m, struct ip6_hdr *)->ip6_dst, dst);
	vlan_header(eh, dst, ed->ed_mac);
	m->m_flags |= M_L2_BCAST;
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	return vlan_send(iff->iff_ifl, ed, m, a->nh != nullptr ? a->nh->rnh_index : 0, ETHER_HDR_LEN, eh,
	    !atomic && (uint32_t)m->m_pkthdr.len > mtu, mtu);
}

// A VLAN unit's packet to a resolved neighbour: the entry's MAC in a plain
// 14-byte header from the VLAN device's address (or the source the entry
// was given), the next hop's index in the receive word; no neighbour
// address is a counted drop, unless the packet carries its link header
// already. A fragmentation error is returned as it is.
int in6_vlan_output(struct iff_t *iff, void *args, uint32_t)
{
	struct iffp_output_args *a = nullptr;
	struct ether_dev *ed = nullptr;
	int e = 0;
	struct mbuf *m = vlan_begin(iff, args, &a, &ed, &e);
	if (m == nullptr)
		return e;
	int hlen = 0;
	uint8_t eh[ETHER_HDR_LEN] = {};
	if (!(m->m_flags & M_L2_HDR_DONE)) {
		const uint8_t *mac = nd6_entry_mac(a->nh);
		if (mac == nullptr) {
			ed->ed_odrops++;
			m_freem(m);
			return EHOSTUNREACH;
		}
		const struct ndnh *nn = ndnh_of(a->nh);
		vlan_header(eh, mac, nn->nn_src_set ? nn->nn_src : ed->ed_mac);
		hlen = ETHER_HDR_LEN;
	}
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	return vlan_send(iff->iff_ifl, ed, m, a->nh != nullptr ? a->nh->rnh_index : 0, hlen, eh,
	    atomic || (uint32_t)m->m_pkthdr.len > mtu, mtu);
}

// A VLAN unit's packet to the link address its sender gave: a plain
// 14-byte header from the VLAN device's address, receive word 0; a bad
// list is a counted drop.
int in6_vlan_rawoutput(struct iff_t *iff, void *args, uint32_t)
{
	struct iffp_rawoutput_args *a = nullptr;
	struct ether_dev *ed = nullptr;
	int e = 0;
	struct mbuf *m = vlan_begin(iff, args, &a, &ed, &e);
	if (m == nullptr)
		return e;
	const uint8_t *dst = in6_raw_lldest(a->list_len, a->list);
	if (dst == nullptr) {
		ed->ed_odrops++;
		m_freem(m);
		return EINVAL;
	}
	uint8_t consumed = 0;
	if ((e = ip6_output_features(iff, m, 0, &consumed)) != 0 || consumed)
		return e;
	uint8_t eh[ETHER_HDR_LEN];
	vlan_header(eh, dst, ed->ed_mac);
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	return vlan_send(iff->iff_ifl, ed, m, 0, ETHER_HDR_LEN, eh, atomic || (uint32_t)m->m_pkthdr.len > mtu, mtu);
}

constexpr struct iff_procs_t in6_vlan_table()
{
	struct iff_procs_t t = in6_ether_table(in6_vlan_driver_nh, in_vlan_subnh_slot, in6_vlan_ndoutput);
	t.slot[IFFP_MOUTPUT] = in6_vlan_moutput;
	t.slot[IFFP_RAWOUTPUT] = in6_vlan_rawoutput;
	t.slot[IFFP6_OUTPUT] = in6_vlan_output;
	t.slot[IFFP_IFCHANGE] = in6_vlan_ifchange;
	t.slot[IFFP6_GETL2LEN] = in6_vlan_getl2len;
	t.slot[IFFP6_SETREWRITE] = in6_vlan_setrewrite;
	t.slot[IFFP6_SETLOCAL] = in6_vlan_setlocal;
	t.slot[IFFP_GETREWRITE] = in6_vlan_getrewrite;
	return t;
}

} // namespace

// A bridge VLAN's routed unit: its next hops keep their sub-next-hops, its
// group frames leave as the VLAN device's.
constinit const struct iff_procs_t in6_vlan_linkprocs = in6_vlan_table();

// A logical tunnel unit's MTU follows the unit's less its headers, unless
// the family's was configured; a state change restarts address detection.
int in6_lt_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr)
		return 0;
	if ((unit_bits & 0x8000) && !(iff->iff_flags & 0x800) &&
	    lt_iff_config_mtu(ifl, iff, 0, lt_iff_l2hdr_len(ifl, iff, iff->iff_af, iff->iff_flags)))
		iff_change(iff);
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	const uint32_t dev_bits = a != nullptr ? a->dev_bits : 0;
	if (ifl->ifl_encaps == 14 && ((dev_bits & 0x2) || (unit_bits & 0x1)))
		nd6_if_change(iff);
	return 0;
}

// The table the logical tunnel driver installs on its Ethernet kinds:
// neighbour discovery's, with the unit's MTU rule and header length.
constinit const struct iff_procs_t in6_lt_ether_linkprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nd6_nhresolve }, { IFFP_NHREQUEST, nd6_slot_nhrequest },
	{ IFFP_RTREQUEST, nd6_slot_rtrequest }, { IFFP_MOUTPUT, in6_ether_moutput },
	{ IFFP_IFAREQUEST, nd6_ifarequest }, { IFFP_NHFREE, nd6_nhfree },
	{ IFFP_GETREWRITE, in6_ether_getrewrite }, { IFFP_IFCHANGE, in6_lt_ifchange },
	{ IFFP6_OUTPUT, in6_ether_output }, { IFFP6_NDOUTPUT, in6_ether_ndoutput },
	{ IFFP6_SETREWRITE, in6_lt_ether_setrewrite }, { IFFP6_SETLOCAL, in6_lt_ether_setlocal },
	{ IFFP6_DRIVER_NH, in6_ether_driver_nh }, { IFFP6_IS_MCAST, in6_ether_is_mcast }, { IFFP6_GETL2LEN, in6_lt_getl2len },
});

namespace {

// The donor's address a request names as the preferred source.
struct ifa_t *donor_addr_of(struct iff_t *d, const struct in_ether_donor &dn)
{
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next)
		if (dn.plen == 128 && memcmp(ifatoia6(a)->ia6_addr.s6_addr, dn.addr, 16) == 0)
			return a;
	return nullptr;
}

// The port takes the all-nodes group's frames while the family lasts
// (tunnel media and media 24 filter nothing).
int allnodes_filter(struct iff_t *iff, int op)
{
	const struct ifd_t *d = iff->iff_ifl != nullptr ? ifl_get_phy_ifd(iff->iff_ifl) : nullptr;
	if (d == nullptr || d->ifd_media.ifm_type == 9 || d->ifd_media.ifm_type == 24)
		return 0;
	return nd6_mfilter(iff, op, 128, &in6addr_linklocal_allnodes);
}

// The family MTU: the device's payload without a request; a request is
// held below the payload less 4 bytes a VLAN tag of the unit (a frame of
// a tagged unit carries its tags in the device's frame). An engine port's
// payload already leaves room for the unit's header, tags included: a
// backup taking the master's MTU must come to the same value.
uint32_t family_mtu(const struct ifl_t *ifl, uint32_t requested)
{
	const uint32_t payload = in_ether_payload(ifl);
	if (requested == 0)
		return payload;
	uint32_t tags = 0;
	if (ifl != nullptr && ifl->ifl_vtag != nullptr && ether_dev_of(ifl->ifl_dev) != nullptr) {
		const auto *v = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
		const uint16_t n = be16dec(v->tag_count);
		tags = n < 2 ? n : 2;
	}
	const uint32_t bound = payload > 4 * tags ? payload - 4 * tags : 0;
	return requested < bound ? requested : bound;
}

int family_add(struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint16_t rtbid, const struct in_ether_donor *dn,
    struct iff_t **out)
{
	if (rt_table_get(AF_INET6_FAMILY, rtbid) == nullptr)
		return ENOENT;
	// A named donor must exist, and so must its named address.
	bool unnum = dn != nullptr && dn->ifl != 0;
	struct ifa_t *pref = nullptr;
	if (unnum) {
		struct iff_t *d = iff_get_by_index(AF_INET6_FAMILY, dn->ifl);
		if (d == nullptr)
			return ENXIO;
		if (dn->plen != 0 && (pref = donor_addr_of(d, *dn)) == nullptr)
			return ENXIO;
	}
	auto *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	auto *un = static_cast<struct iff_un *>(
	    iff != nullptr && unnum ? malloc(sizeof(struct iff_un), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr);
	if (iff == nullptr || (unnum && un == nullptr)) {
		free(iff, M_IFFAMILY);
		return ENOMEM;
	}
	iff->iff_procs = vlan_is_vlan_ifl(ifl) ? &in6_vlan_linkprocs : &in6_ether_linkprocs;
	iff->iff_mtu = family_mtu(ifl, mtu);
	iff->iff_flags = (iff_flags_settable(flags) & ~IFF_F_UNNUMBERED) | (unnum ? IFF_F_UNNUMBERED : 0);
	iff->iff_af = AF_INET6_FAMILY;
	iff->iff_rtbid = rtbid;
	iff->iff_media = nd6_ifinfo_alloc();
	if (unnum) {
		un->iff_un_donor_idx = dn->ifl;
		un->iff_un_pref_src = pref;
		iff->iff_unnum = un;
	}
	int err = iff->iff_media != nullptr ? nd6_iffattach(ifl, iff) : ENOMEM;
	if (err == 0 && unnum && (err = iff_unnum_attach(iff, nd6_iff_unnum_handle_donor_ifa_update)) != 0) {
		(void)allnodes_filter(iff, IF_OP_DELETE);
		iff_remove(iff);
		iff_detach(iff);
	}
	if (err != 0) {
		if (iff->iff_media != nullptr)
			free(iff->iff_media, M_IFFAMILY);
		free(un, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return err;
	}
	*out = iff;
	return 0;
}

} // namespace

namespace {

// The NDP proxy switch (bit 31 of the high flag word): while it is on, the
// port takes every IPv6 group frame (33:33 and anything: ff02::1:ff00:0
// under a 95-bit prefix).
constexpr uint64_t IFF_NDP_PROXY = (uint64_t)0x80000000u << 32;

int ndp_proxy_filter(struct iff_t *iff, int op)
{
	struct in6_addr g = {};
	g.s6_addr[0] = 0xff;
	g.s6_addr[1] = 0x02;
	g.s6_addr[11] = 0x01;
	g.s6_addr[12] = 0xff;
	return nd6_mfilter(iff, op, 95, &g);
}

const char *unit_name(const struct iff_t *iff)
{
	const struct ifd_t *d = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	return d != nullptr ? d->ifd_name : "";
}

// A switch that differs from the family's is applied; its failure is
// logged and never fails the change.
void ndp_proxy_change(struct iff_t *iff, uint64_t set)
{
	if (!((set ^ iff->iff_flags) & IFF_NDP_PROXY))
		return;
	if (ndp_proxy_filter(iff, (set & IFF_NDP_PROXY) ? IF_OP_ADD : IF_OP_DELETE) != 0)
		log(LOG_ERR, "%s: NDP proxy knob change fail.\n", unit_name(iff));
}

int family_config(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **out, const struct in_ether_donor *donor, bool vlan)
{
	// A VLAN unit's switch changes before its MTU is checked.
	if (vlan && op == IFR_CHANGE && iff != nullptr)
		ndp_proxy_change(iff, iff_flags_settable(flags));
	// IPv6 links carry at least the minimum MTU.
	if ((op == IFR_ADD || op == IFR_CHANGE) && mtu >= 1 && mtu < IN6_MIN_MTU)
		return EINVAL;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		if (int e = family_add(ifl, mtu, flags, rtbid, donor, out))
			return e;
		struct iff_t *f = *out;
		// without the filter the family stays up, the switch off
		int e = (f->iff_flags & IFF_NDP_PROXY) ? ndp_proxy_filter(f, IF_OP_ADD) : 0;
		if (e != 0) {
			if (vlan)
				log(LOG_ERR, "%s: NDP proxy knob enable fail.\n", unit_name(f));
			else
				log(LOG_ERR, "%s: NDP proxy knob enable fail. error - %d\n", unit_name(f), e);
			f->iff_flags &= ~IFF_NDP_PROXY;
		}
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		uint64_t set = iff_flags_settable(flags);
		if ((set ^ iff->iff_flags) & IFF_F_UNNUMBERED)
			return EOPNOTSUPP;
		if (!vlan)
			ndp_proxy_change(iff, set);
		const uint32_t m = family_mtu(iff->iff_ifl, mtu);
		if (m != iff->iff_mtu || set != (iff->iff_flags & ~iff_flags_kept(iff->iff_flags)))
			nd6_iffchange(iff, m, set | iff_flags_kept(iff->iff_flags));
		return 0;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		if ((iff->iff_flags & IFF_NDP_PROXY) && ndp_proxy_filter(iff, IF_OP_DELETE) != 0)
			log(LOG_ERR, "%s: NDP proxy knob delete fail.\n", unit_name(iff));
		nd6_iffdetach(iff);
		free(iff->iff_unnum, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int in6_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **out, const struct in_ether_donor *donor)
{
	struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : ifl;
	if (unit != nullptr && vlan_is_vlan_ifl(unit))
		return in6_vlan_iffconfig(ifl, iff, op, mtu, flags, rtbid, out, donor);
	return family_config(ifl, iff, op, mtu, flags, rtbid, out, donor, false);
}

int in6_vlan_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **out, const struct in_ether_donor *donor)
{
	return family_config(ifl, iff, op, mtu, flags, rtbid, out, donor, true);
}

void nd6_iffdetach(struct iff_t *iff)
{
	// a borrower gives its copies back first; a donor's borrowers
	// lose theirs as its addresses go
	if (iff->iff_unnum != nullptr)
		(void)iff_unnum_detach(iff);
	rnh_iff_own_nh_release(iff);
	nd6_purge(iff);
	if (struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid))
		while (struct ifa_t *a = iff->iff_addrs) {
			if (nd6_unnum_borrowed(a)) {
				nd6_unnum_drop(iff, a);
				continue;
			}
			(void)in_unnum_donor_ifa_op(IF_OP_DELETE, iff, a);
			ifa_remove(iff, rtb, ifatoia6(a));
		}
	if (iff->iff_kflags & IFF_UNNUM_DONOR)
		(void)iff_unnum_donor_ifa_detach(iff);
	(void)allnodes_filter(iff, IF_OP_DELETE);
	iff_remove(iff);
	iff_detach(iff);
	if (iff->iff_media != nullptr)
		free(iff->iff_media, M_IFFAMILY);
	iff->iff_media = nullptr;
}

int nd6_iffattach(struct ifl_t *ifl, struct iff_t *iff)
{
	if (rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) == nullptr)
		return ENOENT;
	if (iff->iff_media == nullptr && (iff->iff_media = nd6_ifinfo_alloc()) == nullptr)
		return ENOMEM;
	nd6_init();
	int err = iff_attach(ifl, iff);
	if (err == 0 && (err = allnodes_filter(iff, IF_OP_ADD)) != 0) {
		iff_remove(iff);
		iff_detach(iff);
	}
	if (err != 0) {
		free(iff->iff_media, M_IFFAMILY);
		iff->iff_media = nullptr;
	}
	return err;
}

int in6_ether_ifa_add(struct iff_t *iff, const struct in6_ifareq *r, struct ifa_t **out)
{
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr || out == nullptr)
		return ENOENT;
	return ifa_add(iff, rtb, r, out);
}

int in6_ether_ifa_delete(struct iff_t *iff, const struct in6_ifareq *r)
{
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	return rtb != nullptr ? ifa_delete(iff, rtb, r) : ENOENT;
}

bool in6_ether_family(const struct iff_t *iff)
{
	return iff != nullptr &&
	    (iff->iff_procs == &in6_ether_linkprocs || iff->iff_procs == &in6_vlan_linkprocs ||
		iff->iff_procs == &in6_lt_ether_linkprocs || iff->iff_procs == &in6_atm_ether_linkprocs);
}

int in6_ether_output_to(struct iff_t *iff, struct mbuf *m, const uint8_t *mac, const uint8_t *from)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const uint8_t *src = from != nullptr ? from : in6_ether_mac(iff);
	if (m == nullptr)
		return EINVAL;
	if (ifl == nullptr || src == nullptr || mac == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	// A tagged unit's frames carry its tags, as its IPv4 twin's do.
	uint8_t eh[IN_ETHER_UNIT_HDR_MAX];
	const int hlen = (int)in_ether_unit_header(iff, eh, mac, src, ETHERTYPE_IPV6);
	uint8_t atomic = 0;
	uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (atomic || (uint32_t)m->m_pkthdr.len > mtu) {
		struct mbuf *list = nullptr;
		if (int e = ip6_fragment(m, mtu, hlen, eh, &list))
			return e;
		return ip6_flush(list, 0, send_frame, ifl);
	}
	if ((m = ip_link_prepend(m, hlen, eh)) == nullptr)
		return ENOBUFS;
	return ether_output_frame(ifl, m);
}

const uint8_t *in6_raw_lldest(uint32_t list_len, const uint8_t *list)
{
	// One to three whole records, each starting with 1; never read past the list.
	const uint32_t n = list_len & 0xff;
	if (n == 0 || list == nullptr || n % IN_RAW_LLREC_LEN != 0 || n / IN_RAW_LLREC_LEN > 3)
		return nullptr;
	for (uint32_t off = 0; off < n; off += IN_RAW_LLREC_LEN) {
		uint32_t first;
		memcpy(&first, list + off, sizeof(first));
		if (first != 1)
			return nullptr;
	}
	return list + n - IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST;
}

int in6_ether_rawoutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_rawoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = ether_dev_of(dev);
	if (ed == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	int e = 0;
	if ((dev->ifd_flags & IN6_IFD_F_NOBUFS) || ed->ed_unusable)
		e = ENOBUFS;
	else if ((dev->ifd_flags & IN6_IF_F_DOWN) || (ifl->ifl_flags & IN6_IF_F_DOWN))
		e = ENETDOWN;
	else if (ifl->ifl_encaps == 35 || ifl_is_irb(ifl))
		e = EOPNOTSUPP;   // their frames need the tunnel's or the bridge's header
	if (e != 0) {
		ed->ed_odrops++;
		m_freem(m);
		return e;
	}
	const uint8_t *dst = in6_raw_lldest(a->list_len, a->list);
	if (dst == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	uint8_t consumed = 0;
	if ((e = ip6_output_features(iff, m, 0, &consumed)) != 0 || consumed)
		return e;
	// the unit's tags, the device's own address
	uint8_t eh[IN_ETHER_UNIT_HDR_MAX];
	const int hlen = (int)in_ether_unit_header(iff, eh, dst, ed->ed_mac, ETHERTYPE_IPV6);
	uint8_t atomic = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &atomic);
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (atomic || (uint32_t)m->m_pkthdr.len > mtu) {
		struct mbuf *list = nullptr;
		if ((e = ip6_fragment(m, mtu, (uint8_t)hlen, eh, &list)) != 0)
			return e;
		return ip6_flush(list, 0, send_frame, ifl);
	}
	if ((m = ip_link_prepend(m, hlen, eh)) == nullptr) {
		ed->ed_odrops++;
		return ENOBUFS;
	}
	return ether_output_frame(ifl, m);
}

void in6_ndoutput_dest(const struct iffp6_ndoutput_args *a, uint8_t mac[6])
{
	static const uint8_t allnodes[ETHER_ADDR_LEN] = { 0x33, 0x33, 0, 0, 0, 1 };
	if (a->lladdr_len == ETHER_ADDR_LEN && a->lladdr != nullptr) {
		memcpy(mac, a->lladdr, ETHER_ADDR_LEN);
	} else if (a->dst != nullptr && in6_is_multicast(a->dst)) {
		in6_multicast_mac(a->dst, mac);
	} else if (a->dst != nullptr) {
		// The modified EUI-64 identifier inverts the universal/local bit
		// (RFC 4291, appendix A): undo that, so a neighbour whose link-local
		// address came from its MAC is reached at that MAC.
		const uint8_t *b = a->dst->s6_addr;
		const uint8_t id[ETHER_ADDR_LEN] = { (uint8_t)(b[8] ^ 0x02), b[9], b[10], b[13], b[14], b[15] };
		memcpy(mac, id, sizeof(id));
	} else {
		memcpy(mac, allnodes, sizeof(allnodes));
	}
}

int in6_ether_ndoutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp6_ndoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	uint8_t mac[ETHER_ADDR_LEN];
	in6_ndoutput_dest(a, mac);
	return in6_ether_output_to(iff, a->m, mac);
}

int in6_vlan_ndoutput(struct iff_t *iff, void *args, uint32_t)
{
	struct iffp6_ndoutput_args *a = nullptr;
	struct ether_dev *ed = nullptr;
	int e = 0;
	struct mbuf *m = vlan_begin(iff, args, &a, &ed, &e);
	if (m == nullptr)
		return e;
	uint8_t dst[ETHER_ADDR_LEN];
	in6_ndoutput_dest(a, dst);
	// The bridge floods group frames and looks unicast ones up; the mark
	// follows the destination, never a previous use of the packet.
	if (dst[0] & 0x01)
		m->m_flags |= M_L2_BCAST;
	else
		m->m_flags &= ~M_L2_BCAST;
	uint8_t eh[ETHER_HDR_LEN];
	vlan_header(eh, dst, ed->ed_mac);
	return vlan_send(iff->iff_ifl, ed, m, 0, ETHER_HDR_LEN, eh, false, 0);
}

const uint8_t *in6_ether_mac(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl != nullptr && iff->iff_procs == &in6_lt_ether_linkprocs)
		return lt_unit_mac(ifl);
	return ifl != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
}

void in6_multicast_mac(const struct in6_addr *group, uint8_t mac[6])
{
	mac[0] = 0x33;
	mac[1] = 0x33;
	memcpy(mac + 2, group->s6_addr + 12, 4);
}

int in6_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	return iff != nullptr && (iff->iff_flags & IFF_F_UNNUMBERED) ? unnum_ether_iffinfo(op, iff, b) : 0;
}

namespace {

void in6_ether_nhs_init(void *) { ifa_family_nhs = anycast_nhs; }

} // namespace

SYSINIT(in6_ether_nhs, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, in6_ether_nhs_init, nullptr);
