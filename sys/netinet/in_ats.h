#ifndef _NETINET_IN_ATS_H_
#define _NETINET_IN_ATS_H_

// The one next hop of a family on an aggregated tunnel-services unit,
// shared by its IPv4, IPv6 and MPLS families: of type 2, discarding what
// the routing engine would send (the services cards do the work), made by
// the master with the family and by a replica on the master's request.
#include <cstdint>

struct ifl_t;
struct iff_t;
struct rt_iff_nhreq_args;

inline constexpr uint32_t ATS_REWRITE_LEN = 14;

uint32_t ats_ifl_index(const struct iff_t *iff);
// The family's next hop (made on first use with the index asked for):
// EOPNOTSUPP for another type or a family without a unit, EINVAL for a
// non-zero selector. who names the caller in the debug line.
int ats_unnum_nexthop(const char *who, struct iff_t *iff, struct rt_iff_nhreq_args *a);
// The next-hop request slot: a replica's only (EINVAL and a logged
// reason on the master); maker names the routine that makes it.
int ats_nhrequest(const char *who, const char *maker, struct iff_t *iff, void *args);
// The free slot: the next hop stays until the family goes.
int ats_nhfree(const char *who, void *nh);
// The get-rewrite slot: kind 2 gives the 14 bytes (iff_rewrite_args),
// every other kind nothing.
int ats_getrewrite(const char *who, void *args, uint32_t kind, const uint8_t *bytes);

// A family record for unit ifl (zeroed, its MTU the one asked for or the
// device's), or null with *err: EOPNOTSUPP on a unit other than 0, EINVAL
// for an MTU of 1 to 63, ENOMEM.
struct iff_t *ats_family_alloc(struct ifl_t *ifl, uint32_t mtu, int *err);
// After the family's attach: on the master its next hop (maker names the
// routine in the debug line); when that fails the family is detached and
// freed (filters and media part with it) and the error returned.
int ats_family_attached(const char *maker, struct iff_t *f, uint32_t ifl_index);
// The family's delete: its next hop, the family, its filters and media
// part.
void ats_family_delete(const char *who, struct iff_t *iff);

#endif
