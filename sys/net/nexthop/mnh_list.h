#ifndef _NET_MNH_LIST_H_
#define _NET_MNH_LIST_H_

// Member lists: the multicast next hops (or multicast composites) that
// forward over a unit whose membership can change, kept by the unit's
// owner record (an LSI or VPN-tunnel unit, a VXLAN tunnel endpoint, a
// bundle's next-hop information, a bridge domain). Entries hold no
// reference: a next hop leaves every list through mnh_inform before it
// goes.
struct rnh_t;
struct ifl_t;

struct mnh_entry {
	struct mnh_entry *next;
	struct mnh_entry **prevp;
	struct rnh_t *nh;
};
struct mnh_head {
	struct mnh_entry *first;
	struct mnh_entry **lastp;          // the last entry's next, or &first
	struct ifl_t *owner;
};

#endif
