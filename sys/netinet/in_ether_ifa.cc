// Addresses of the Ethernet-like IPv4 families. An address owns its local
// next hop (shared per value and table) with a /32 route of its own on the
// unit; the first address of a subnet also owns the subnet's broadcast and
// network next hops with their /32 routes and the subnet's resolve route,
// which later addresses of the subnet share.
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {
void no_addr_added(struct ifl_t *) {}
} // namespace

void (*in_ether_ifl_addr_added_hook)(struct ifl_t *ifl) = no_addr_added;

namespace {

// Nothing resolves a subnet's destinations until the address resolution
// is in: a packet for one has nothing to wait on.
int no_resolver(void *, struct rnh_t *, uint32_t, uint16_t, const uint8_t *, struct rtentry **) { return EOPNOTSUPP; }

} // namespace

in_ether_resolver_t arp_resolve_hook = no_resolver;

namespace {

constexpr uint32_t RTB_TABLE_PRIVATE_IDS[] = { 1, 2, 36735, 36736 };

// A special next hop of a subnet (broadcast or network address): the
// common part, then its socket address.
struct in_addr_nh {
	struct rnh_t common;
	struct sockaddr_in sin;
};

uint32_t ifl_of(const struct iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

void key_of(uint32_t a, uint8_t key[4]) { be32enc(key, a); }

bool class3_of(const struct iff_t *iff)
{
	if (!(iff->iff_kflags & IFF_KF_PRIVATE))
		return false;
	for (uint32_t id : RTB_TABLE_PRIVATE_IDS)
		if (iff->iff_rtbid == id)
			return true;
	return false;
}

// A broadcast (kind 11) or network (kind 9) next hop on a /32 route of
// the unit.
struct rnh_t *special_nh(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, uint8_t kind, uint32_t addr)
{
	uint32_t index = ifa_addi_nhindex(kind == IN_NH_BCAST ? IFA_NH_BCAST : IFA_NH_NET);
	struct rnh_t *nh = rnh_alloc2(sizeof(struct in_addr_nh), index, in_nh_scope(iff, class3_of(iff)));
	if (nh == nullptr)
		return nullptr;
	auto *s = reinterpret_cast<struct in_addr_nh *>(nh);
	s->sin.sin_len = sizeof(struct sockaddr_in);
	s->sin.sin_family = AF_INET_FAMILY;
	key_of(addr, reinterpret_cast<uint8_t *>(&s->sin.sin_addr));
	nh->rnh_type = kind;
	nh->rnh_af = AF_INET_FAMILY;
	nh->rnh_iff = iff;
	nh->rnh_ifl_index = ifl_of(iff);
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&s->sin);
	nh->rnh_llinfo = ifa;
	nh->rnh_rtb_index = rtb->rtb_id;
	// Broadcasts are not sent from this kernel yet.
	nh->rnh_output = kind == IN_NH_RECV ? in_recv_nh_output : discard_output;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	uint8_t key[4];
	key_of(addr, key);
	nh->rnh_rt = rt_add(rtb, 32, key, 0, RTT_IFDEST, ifl_of(iff), 0, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		in_nh_route_drop(rtb, nh);
		return nullptr;
	}
	return nh;
}

// What an address owns alone, undone in reverse order of making.
void owned_free(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia, bool subnet_owner)
{
	struct ifa_t *ifa = &ia->ia_ifa;
	if (ia->ia_ifroute != nullptr) {
		rt_delete(rtb, ia->ia_ifroute);
		ia->ia_ifroute = nullptr;
	}
	if (auto *l = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])) {
		arp_cancel_announce(l, iff);
		in_nhfree(l, iff, ifa);
	}
	ifa->ifa_nh[IFA_NH_LOCAL] = nullptr;
	if (subnet_owner) {
		in_nh_route_drop(rtb, static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_NET]));
		in_nh_route_drop(rtb, static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_BCAST]));
		auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
		if (d != nullptr && d->rnh_rt != nullptr)
			rtr_delete(rtb, d->rnh_rt);
	}
	ifa->ifa_nh[IFA_NH_NET] = ifa->ifa_nh[IFA_NH_BCAST] = ifa->ifa_nh[IFA_NH_DEST] = nullptr;
}

// The address of the family already on the subnet of the request.
struct ifa_t *subnet_addr(struct iff_t *iff, const struct in_addrs *a)
{
	return in_ifa_subnet_of(iff, a->local, nullptr);
}

// Whether another address of the family shares the address's subnet.
bool dest_shared(struct iff_t *iff, const struct ifa_t *ifa)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e != ifa && e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST])
			return true;
	return false;
}

bool has_host_addrs(struct iff_t *iff)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (ifatoia(e)->ia_plen == 32)
			return true;
	return false;
}

// The subnet's destination next hop takes the address the list chose.
void record_preferred(struct ifa_t *ifa, struct ifa_t *chosen)
{
	if (chosen == nullptr || ifa->ifa_nh[IFA_NH_DEST] == nullptr)
		return;
	auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]);
	struct ifa_t *now = in_nh_ifa(d);
	if (now == chosen)
		return;
	in_dest_record(ifa, chosen);
	if (iffp_has_ipv4_link(chosen->ifa_iff)) {
		iff_proc_t drv = iffp_slot(chosen->ifa_iff, IFFP_DRIVER_NH);
		if (drv != nullptr)
			(void)drv(chosen->ifa_iff, d, RNH_OP_CHANGE);
	}
	rnh_selective_change(d, ifstate_all_clients_mask);
}

int ifa_add(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	const struct in_addrs *a = &r->a;
	if (iff->iff_flags & IFF_F_UNNUMBERED)
		return EOPNOTSUPP;
	if ((r->plen == 32 && iff->iff_addrs != nullptr) || (r->plen != 32 && has_host_addrs(iff)))
		return EADDRNOTAVAIL;
	if (a->llen == 0)
		return EINVAL;
	if ((r->flags & IFAF_MASTER_ONLY) && !rnh_is_global_master())
		return EOPNOTSUPP;
	// The same address twice on one family would be a duplicate list key.
	if (in_ifa_find_local(iff, a->local) != nullptr)
		return EADDRINUSE;
	struct ifa_t *sub = r->plen == 32 ? nullptr : subnet_addr(iff, a);
	int cls = r->plen == 32 ? IN_IFCLASS_P2P : IN_IFCLASS_BCAST;
	uint32_t bcast = 0, net = 0;
	if (int err = in_chkaddrs(cls, sub != nullptr ? ifatoia(sub) : nullptr, r->plen, a, &bcast, &net))
		return err;
	if (cls == IN_IFCLASS_BCAST)
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
			uint32_t en;
			uint16_t el;
			if (in_ifa_dest(e, &en, &el) && el > a->dlen && (en & ~(0xffffffffu >> a->dlen)) == a->dst)
				return EADDRNOTAVAIL;
		}

	struct in_ifaddr *ia = in_ifaddr_alloc(iff);
	if (ia == nullptr)
		return ENOMEM;
	struct ifa_t *ifa = &ia->ia_ifa;
	ia->ia_plen = r->plen;
	ifa->ifa_flags = r->flags & IFAF_ADD_MASK;
	bool owner = sub == nullptr;
	int err = ENOMEM;
	if (sub != nullptr) {
		ifa->ifa_nh[IFA_NH_DEST] = sub->ifa_nh[IFA_NH_DEST];
		ifa->ifa_nh[IFA_NH_BCAST] = sub->ifa_nh[IFA_NH_BCAST];
		ifa->ifa_nh[IFA_NH_NET] = sub->ifa_nh[IFA_NH_NET];
		ifa->ifa_flags |= sub->ifa_flags & IFAF_SUBNET_ALT;
	} else if (a->dlen != 31 && r->plen != 32) {
		if ((ifa->ifa_nh[IFA_NH_BCAST] = special_nh(rtb, iff, ifa, IN_NH_BCAST, bcast)) == nullptr ||
		    (ifa->ifa_nh[IFA_NH_NET] = special_nh(rtb, iff, ifa, IN_NH_RECV, net)) == nullptr)
			goto undo;
	}
	{
		struct rnh_t *local = nullptr;
		if ((err = in_nhlocal(a->local, iff, &local, ifa, class3_of(iff))) != 0)
			goto undo;
		ifa->ifa_nh[IFA_NH_LOCAL] = local;
		err = ENOMEM;
		uint8_t key[4];
		key_of(a->local, key);
		ia->ia_ifroute = rt_add(rtb, 32, key, 0, (ifa->ifa_flags & IFAF_SUBNET_ALT) ? RTT_IFDEST_DOWN : RTT_IFDEST,
		    ifl_of(iff), 0, local, nullptr);
		if (ia->ia_ifroute == nullptr)
			goto undo;
	}
	if (cls == IN_IFCLASS_BCAST && owner) {
		// Host routes of the whole address, three packets held, the default hold time.
		const uint8_t params[RTR_PARAMS_LEN] = { 32, 0, 3, 0 };
		uint8_t key[4];
		key_of(a->dst, key);
		struct rtentry *rt = rtr_add(rtb, a->dlen, key, RTT_IF, ifl_of(iff), 0,
		    static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL])->rnh_addr, params, arp_resolve_hook, nullptr);
		if (rt == nullptr)
			goto undo;
		ifa->ifa_nh[IFA_NH_DEST] = rt->rt_nh;
	}
	record_preferred(ifa, in_ifaadd(iff, ifa));
	arp_announce_nh(static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]), iff);
	arg->result = ifa;
	// Chassis-transport neighbours of the unit learned before it had this
	// address get their internal routes over its subnet now.
	in_ether_ifl_addr_added_hook(iff->iff_ifl);
	// A replica takes the master's VRRP state with the address.
	if ((r->flags & IFAF_VRRP) && if_platform()->is_rep) {
		err = ifa->ifa_nh[IFA_NH_DEST] == nullptr ? EOPNOTSUPP : ifa_pointchange_vrrp_state(ifa);
		if (err == 0)
			ifa_changed(ifa);
		else
			log(LOG_WARNING, "%s: Unable to update VRRP group and state into ifa due to err: %d\n", "arp_ifarequest",
			    err);
	}
	return 0;
undo:
	owned_free(rtb, iff, ia, owner);
	free(ia, M_IFADDR);
	return err;
}

int ifa_delete(struct iff_t *iff, struct rtb *rtb, const struct in_ifareq *r)
{
	if (r->a.llen != 32)
		return EINVAL;
	struct ifa_t *ifa = in_ifa_find_local(iff, r->a.local);
	if (ifa == nullptr)
		return EINVAL;
	struct in_ifaddr *ia = ifatoia(ifa);
	if (ia->ia_ifroute != nullptr) {
		rt_delete(rtb, ia->ia_ifroute);
		ia->ia_ifroute = nullptr;
	}
	// Its neighbours go with the subnet, before the address does (a backup
	// takes their deletes under the subnet): one left behind (a daemon's
	// gateway it no longer holds, waiting for ARP's retry) would be a host
	// route under no subnet, which a backup cannot take.
	if (auto *d = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST]); d != nullptr && !dest_shared(iff, ifa))
		in_subnet_neighbours_free(rtb, d->rnh_rt, iff, arp_is_entry, arp_rtdelete);
	struct ifa_t *chosen = in_ifadelete(iff, ifa);
	bool shared = false, all_virtual = true;
	struct ifa_t *first_virtual = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (ifa->ifa_nh[IFA_NH_DEST] != nullptr && e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST]) {
			shared = true;
			if (!(e->ifa_flags & IFAF_VIRTUAL))
				all_virtual = false;
			else if (first_virtual == nullptr)
				first_virtual = e;
		}
	if (chosen != nullptr)
		record_preferred(chosen, chosen);
	else if (shared && all_virtual)
		record_preferred(first_virtual, first_virtual);
	else if (shared && in_nh_ifa(static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_DEST])) == nullptr)
		// The subnet must not name a socket address that goes with this address.
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
			if (e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST]) {
				record_preferred(e, e);
				break;
			}
	// The subnet's own objects go with its last address; the next hop and
	// socket address records of the special addresses name this record.
	if (shared) {
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
			if (e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST] && e != ifa) {
				for (int s = IFA_NH_BCAST; s <= IFA_NH_NET; s++)
					if (auto *nh = static_cast<struct rnh_t *>(ifa->ifa_nh[s]); nh != nullptr && nh->rnh_llinfo == ifa)
						nh->rnh_llinfo = e;
				break;
			}
	}
	owned_free(rtb, iff, ia, !shared);
	arp_ifa_gone(iff, ifa);
	free(ia, M_IFADDR);
	return 0;
}

int ifa_change(struct iff_t *iff, const struct in_ifareq *r, struct ifa_op_arg *arg)
{
	if (r->a.llen != 32)
		return EDESTADDRREQ;
	struct ifa_t *ifa = in_ifa_find_local(iff, r->a.local);
	if (ifa == nullptr)
		return ENOENT;
	arg->result = ifa;
	if (ifa->ifa_nh[IFA_NH_DEST] == nullptr)
		return EOPNOTSUPP;
	if (r->flags & IFAF_VRRP) {
		if (int err = ifa_pointchange_vrrp_state(ifa))
			return err;
		if (!if_platform()->is_rep) {
			ifa_changed(ifa);
			return 0;
		}
	}
	if ((r->flags & IFAF_MASTER_ONLY) && !rnh_is_global_master())
		return EOPNOTSUPP;
	if (((r->flags ^ ifa->ifa_flags) & IFAF_CHANGE_MASK) == 0)
		return 0;
	ifa->ifa_flags = (uint16_t)((r->flags & IFAF_CHANGE_MASK) | (ifa->ifa_flags & IFAF_KEEP_MASK));
	record_preferred(ifa, in_ifachangef(iff, ifa));
	ifa_changed(ifa);
	return 0;
}

} // namespace

int arp_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in_ifareq r;
	if (int err = in_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET_FAMILY, iff->iff_rtbid) : nullptr;
	if (rtb == nullptr)
		return ENOENT;
	switch (op) {
	case IFR_ADD:
		return ifa_add(iff, rtb, &r, arg);
	case IFR_CHANGE:
		return ifa_change(iff, &r, arg);
	case IFR_DELETE:
		return ifa_delete(iff, rtb, &r);
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}
