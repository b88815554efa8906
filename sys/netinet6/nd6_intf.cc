// Neighbours learnt off every route of their family's unit: each is kept
// under the local address it was heard towards, so that the address takes
// them with it when it goes.
//
// Locks: Giant (configuration and the ND input path).
#include "sys/net/if/if.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_ND6INTFNH, "nd6intfnh", "interface-learnt neighbours");

namespace {

struct intf_link {
	struct ndnh *nn;
	struct intf_link *next;
};

// One per local address that has learnt neighbours, newest link first.
struct intf_node {
	struct in6_addr local;
	struct intf_link *links;
	struct intf_node *next;
};

struct intf_node *intfnh_root;

struct intf_node **node_slot(const struct in6_addr *local)
{
	struct intf_node **p = &intfnh_root;
	while (*p != nullptr && !in6_equal(&(*p)->local, local))
		p = &(*p)->next;
	return p;
}

void drop_empty(struct intf_node **slot)
{
	struct intf_node *n = *slot;
	if (n != nullptr && n->links == nullptr) {
		*slot = n->next;
		free(n, M_ND6INTFNH);
	}
}

struct ifa_t *address_of(struct iff_t *iff, const struct in6_addr *local)
{
	for (struct ifa_t *e = iff != nullptr ? iff->iff_addrs : nullptr; e != nullptr; e = e->ifa_next)
		if (in6_equal(&ifatoia6(e)->ia6_addr, local))
			return e;
	return nullptr;
}

// The family's address, or for an unnumbered family a global address of
// its donor.
struct ifa_t *own_address(struct iff_t *iff, const struct in6_addr *local)
{
	if (struct ifa_t *e = address_of(iff, local))
		return e;
	if (!(iff->iff_flags & IFF_F_UNNUMBERED) || in6_is_linklocal(local) || iff->iff_unnum == nullptr)
		return nullptr;
	return address_of(iff_get_by_index(AF_INET6_FAMILY, iff->iff_unnum->iff_un_donor_idx), local);
}

} // namespace

struct ndnh *nd6_intf_rt_nh_add(struct iff_t *iff, const struct in6_addr *nbr, const uint8_t *mac,
    const struct in6_addr *local, uint32_t index)
{
	if (iff == nullptr || nbr == nullptr || local == nullptr)
		return nullptr;
	struct ifa_t *parent = own_address(iff, local);
	if (parent == nullptr)
		return nullptr;
	uint8_t type = (parent->ifa_flags & 0x0004) ? RTT_IFDEST_DOWN : RTT_IFDEST;
	int err = 0;
	struct ndnh *nn = nd6_rtclone(nullptr, iff, nbr, mac, 0, false, type, true, &err, index);
	if (nn == nullptr)
		return nullptr;
	// nothing says where the neighbour is: it rejects until answered
	if (mac == nullptr)
		nd6_fail(nn);
	if (nn->nn_rnh.rnh_rt != nullptr)
		nn->nn_rnh.rnh_rt->rt_flags |= ND6_RTF_INTF_LEARNT;
	nn->nn_rnh.rnh_kflags |= ND6_KF_INTF_LEARNT;
	struct intf_node **slot = node_slot(local);
	if (*slot == nullptr) {
		auto *n = static_cast<struct intf_node *>(malloc(sizeof(struct intf_node), M_ND6INTFNH, M_NOWAIT | M_ZERO));
		if (n == nullptr) {
			log(LOG_ERR, "%s: failed to add learnt next hop", "nd6_intf_rt_nh_add");
			return nn;
		}
		n->local = *local;
		*slot = n;
	}
	auto *l = static_cast<struct intf_link *>(malloc(sizeof(struct intf_link), M_ND6INTFNH, M_NOWAIT | M_ZERO));
	if (l == nullptr) {
		log(LOG_ERR, "%s: failed to add learnt next hop", "nd6_intf_rt_nh_add");
		drop_empty(slot);
		return nn;
	}
	l->nn = nn;
	l->next = (*slot)->links;
	(*slot)->links = l;
	return nn;
}

struct ndnh *nd6_intf_rtadd(struct iff_t *iff, const struct in6_addr *nbr, const uint8_t *mac,
    const struct in6_addr *local, uint32_t index)
{
	return nd6_intf_rt_nh_add(iff, nbr, mac, local, rnh_is_replicated() ? index : 0);
}

void nd6_intf_del_learntnh(const struct in6_addr *local, struct ndnh *only, bool keep)
{
	struct intf_node **slot = node_slot(local);
	if (*slot == nullptr)
		return;
	for (struct intf_link **p = &(*slot)->links; *p != nullptr;) {
		struct intf_link *l = *p;
		if (only != nullptr && l->nn != only) {
			p = &l->next;
			continue;
		}
		*p = l->next;
		struct ndnh *nn = l->nn;
		free(l, M_ND6INTFNH);
		if (!keep)
			nd6_drop(nn);
		if (only != nullptr)
			break;
	}
	drop_empty(node_slot(local));
}

void nd6_intf_forget(struct ndnh *nn)
{
	if (!(nn->nn_rnh.rnh_kflags & ND6_KF_INTF_LEARNT))
		return;
	nn->nn_rnh.rnh_kflags &= ~ND6_KF_INTF_LEARNT;
	for (struct intf_node **s = &intfnh_root; *s != nullptr; s = &(*s)->next) {
		for (struct intf_link **p = &(*s)->links; *p != nullptr; p = &(*p)->next) {
			if ((*p)->nn != nn)
				continue;
			struct intf_link *l = *p;
			*p = l->next;
			free(l, M_ND6INTFNH);
			drop_empty(s);
			return;
		}
	}
}

uint32_t nd6_intf_count(const struct in6_addr *local)
{
	struct intf_node *n = *node_slot(local);
	uint32_t c = 0;
	for (struct intf_link *l = n != nullptr ? n->links : nullptr; l != nullptr; l = l->next)
		c++;
	return c;
}
