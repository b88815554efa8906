#ifndef _NETINET_IN_LOOP_H_
#define _NETINET_IN_LOOP_H_

// IPv4 families of the loopback and discard units: procedure tables whose
// only work is addresses (and, for discard, the family's one next hop).
#include "sys/net/if/if.h"

struct rtb;
struct rnh_t;

extern const struct iff_procs_t in_loop_procs;
extern const struct iff_procs_t in_dsc_procs;

int in_loop_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
int in_dsc_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
// The nhrequest slot (rt_iff_nhreq_args): the family's one discard next hop.
int in_dsc_nhrequest(struct iff_t *iff, void *args, uint32_t);
int in_dsc_nhfree(struct iff_t *iff, void *nh, uint32_t);
// op IFR_ADD, IFR_CHANGE or IFR_DELETE; *out receives the family of an add.
int in_dsc_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint64_t flags, uint16_t rtbid,
    struct iff_t **out);

// IPv4 (af 2) and IPv6 (28) on label-switched units: the family has an
// empty procedure table (in_lsi_procs, in6_lsi_procs); an MTU of 1 to 63
// is refused, any other above the device's becomes the device's. filters
// is the request's filter record (or null).
struct iff_req;
extern const struct iff_procs_t in_lsi_procs;
extern const struct iff_procs_t in6_lsi_procs;
int in_lsi_family_config(uint8_t af, struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r,
    const void *filters, struct iff_t **out);
// The IPv4 and IPv6 families of label-switched units.
int in_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, const void *filters,
    struct iff_t **out);
int in6_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r, const void *filters,
    struct iff_t **out);

// A change of such a family: the request's filters and settable flags
// (the family's kept ones stay) and the MTU given, announced when any
// differs.
void in_pseudo_family_change(struct iff_t *iff, uint32_t mtu, const struct iff_req *r, const void *filters);

// IPv4 (af 2) and IPv6 (28) on aggregated tunnel-services units: unit 0
// only (EOPNOTSUPP elsewhere), MTU 0 or 64 up to the device's; the
// family's one discarding next hop made with it on the master, on a
// replica by the master's request (in_ats_procs, in6_ats_procs).
extern const struct iff_procs_t in_ats_procs;
extern const struct iff_procs_t in6_ats_procs;
int in_ats_family_config(uint8_t af, struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *r,
    const void *filters, struct iff_t **out);

// What tells the two address requests apart.
struct in_pseudo_kind {
	bool discard;
};
int in_pseudo_ifarequest(struct iff_t *iff, void *arg, uint32_t op, const struct in_pseudo_kind *k);

// A next hop of the given type and output for a prefix of an address
// (the socket address sa, salen bytes, whose family is the next hop's),
// with its route of type 7 on the unit of iff; null when either cannot be
// made. The subnet next hops that discard, and IPv6's subnet-router
// anycast receive next hops.
struct rnh_t *in_prefix_nh_alloc(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa, const void *sa, uint32_t salen,
    const uint8_t *key, uint16_t plen, int scope, uint8_t pfe, uint8_t type, rnh_output_t output,
    uint32_t index = 0);

// Bit 0x100 of a loopback unit's option word gives its address routes
// route flag 0x1000000.
inline constexpr uint32_t LOOP_OPT_RTF = 0x100;
inline constexpr uint32_t IN_RTF_LOOP_OPT = 0x1000000;
// The option word of a loopback unit (0 for any other unit).
uint32_t loop_ifl_options(const struct ifl_t *ifl);

#endif
