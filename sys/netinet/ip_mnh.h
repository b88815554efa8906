#ifndef _NETINET_IP_MNH_H_
#define _NETINET_IP_MNH_H_

// IPv4 multicast next hops (kind 10, over an interface list) and multicast
// composites (kind 24, over member next hops): the table layer's entry
// points for IPv4 and the output methods that replicate a packet to every
// member. Both output methods return 0 and always consume the packet.
#include "sys/sys/types.h"

struct mbuf;
struct rnh_t;

// Output flags: forwarded (ip_forward first), locally originated, never
// the secondary list.
inline constexpr int IP_MOUT_FORWARDED = 0x1;
inline constexpr int IP_MOUT_LOCAL = 0x2;
inline constexpr int IP_MOUT_NO_SECONDARY = 0x4;

// kind 0 the plain lists' next hop, 5 the layer-2 lists'; another kind
// stops the system.
struct rnh_t *ip_getmnh(uint32_t arg, int kind);
int ip_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr);
void ip_mnhfree(struct rnh_t *nh);
// The smallest member MTU of a kind-10 or kind-24 next hop; 0 otherwise.
uint32_t ip_mnh_minmtu(const struct rnh_t *nh);
int ip_multirt_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
int ip_mc_comp_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
// The next-hop output routines: the flags follow from the packet (a
// receiving unit other than a table's local unit means forwarded).
int ip_multirt_output(struct rnh_t *nh, void *m, int flags);
int ip_mc_comp_output(struct rnh_t *nh, void *m, int flags);

// The replication both IP families share, and what it needs of a family.
struct ip_mnh_family {
	uint8_t af;
	int hdr_len;                                           // made writable in the local copy
	// A received packet that may take the secondary list (of a unit
	// whose device has a port type).
	bool (*secondary_ok)(const struct mbuf *m);
	void (*count_drop)(void);
	// Forwards a received packet first; 0: it is gone. Null: forwarded
	// packets were checked on input.
	int (*forward)(struct rnh_t *nh, struct mbuf *m);
	int (*local_input)(struct mbuf *m, struct rnh_t *nh);
	// A leading 0 member of a list stands for local delivery.
	bool zero_is_local;
	// Answers a packet longer than the smallest member MTU (the packet
	// stays the caller's) and gives the list output's result; null:
	// members fragment.
	int (*too_big)(struct mbuf *m, uint32_t mtu);
	uint32_t max_mtu;                                      // the smallest MTU's start value
};
int ip_mnh_replicate(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags);
int ip_mnh_comp_replicate(const struct ip_mnh_family *f, struct rnh_t *nh, struct mbuf *m, int flags);
// How a packet reached an output method given no flags: received on a
// unit other than a table's local one means forwarded.
int ip_mnh_flags_of(const struct mbuf *m);

#endif
