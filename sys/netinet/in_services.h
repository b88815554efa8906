#ifndef _NETINET_IN_SERVICES_H_
#define _NETINET_IN_SERVICES_H_
// The IPv4 family of services units: its unnumbered next hop, the service
// next hops made for flag byte 5, and on unit 0 the L2TP next hop the L2TP
// tunnel routes send into.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"

// A next hop of the family with its services part.
struct in_services_nh {
	struct rnh_t nh;
	uint32_t lb_words[2];          // load-balancing selection
	void *svc_link;                // cleared when the family lets it go
	uint8_t name_flag;
	char name[60];
	struct in_services_nh *next;   // the family's service next-hop list
	struct in_services_nh **prev;
};

struct in_services_iff {
	struct iff_t iff;
	struct in_services_nh *svc_list;
	struct rnh_t *l2tp_nh;         // unit 0 only
	struct rnh_t *lns_nh;
};

extern const struct iff_procs_t in_services_procs;

struct in_services_iff *in_services_of(struct iff_t *iff);   // null unless a services IPv4 family
int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_l2tp_service_unnum_nexthop(struct iff_t *iff, uint32_t index);
// The family's L2TP next hop (null: none, or not a services family).
struct rnh_t *in_services_l2tp_rnh(struct iff_t *iff);
int in_services_rnhoutput(struct rnh_t *nh, void *m, int flags);

#endif
