#ifndef _NET_RNH_IFLT_H_
#define _NET_RNH_IFLT_H_

// Interface-list next hops: a next hop that stands for an interface list
// (the reverse-path list of a multicast route, an analyzer list, a
// fast-reroute list). It forwards nothing; the engines and the multicast
// code read its list. Daemons make them through the next-hop request; the
// kernel makes one per shared list on demand.
//
// Locks: none (routing-socket request path or Giant).
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh.h"

struct rnh_iflt_t {
	struct rnh_t rnhl_nh;
	struct iflist *rnhl_list;
	uint16_t rnhl_opaque_len;          // fast-reroute opaque data (M_IFLIST)
	void *rnhl_opaque;
};

// Flag words of daemons' requests: the next hop carries its own list, or
// a fast-reroute list.
inline constexpr uint32_t RNH_UF_IFLIST_OWN = 0x200000;
inline constexpr uint32_t RNH_UF_IFLIST_FRR = 0x40000000;

// Item of a fast-reroute request: its opaque bytes.
inline constexpr uint32_t RNH_ITEM_FRR_OPAQUE = 0x200001b;

// A kernel-made next hop's family: that of the local unit of the logical
// router's default table of af, with a reference on that table (nothing
// when the unit or family is missing).
void rnh_bind_local_family(struct rnh_t *nh, uint8_t lr, uint8_t af);

struct rnh_iflt_t *rnh_iflt_of(struct rnh_t *nh);
const struct rnh_iflt_t *rnh_iflt_of(const struct rnh_t *nh);
// The list of a kind-19 next hop, or null.
const struct iflist *rnh_iflt_list(const struct rnh_t *nh);

// Daemon requests; rnh_req_info points at the slot holding the list the
// message handler built. A next hop that takes the list over, or a change
// that frees an equal one, clears the slot; whatever is left there is the
// caller's to free (iflt_release).
int rnh_iflt_request(struct rnh_req_t *req, struct rnh_t *existing);
// The kernel's next hop of a shared list: create 1 finds or makes it
// (one more list reference), create 0 looks the index up.
int iflt_nhrequest(uint32_t index, int create, struct iflist *list, struct rnh_t **out, uint8_t lr);
struct rnh_t *iflt_getnh(uint32_t list_index, uint16_t kind);
void iflt_nhfree(struct rnh_t *nh);
int iflt_get_primary_ifl(const struct rnh_t *nh, uint32_t *ifl_index);
int iflt_check_frr_ifl_mismatch(const struct rnh_t *nh, uint32_t ifl_index);

#endif
