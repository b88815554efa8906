#ifndef _NET_TUNNEL_IF_ATS_H_
#define _NET_TUNNEL_IF_ATS_H_

// Aggregated tunnel-services devices ("ats"): bundles of services-card
// ports whose units take only IPv4, IPv6 and MPLS families.
#include <cstdint>

struct ifd_t;
struct ifl_t;
struct iff_t;

// The family hook of ats devices: inet and inet6 to their ATS pairs, MPLS
// to ats_tag_iffconfig; any other family EPFNOSUPPORT.
int ats_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// The MPLS family of ats units, filled by the label code (null: none).
extern int (*ats_tag_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, const void *items, uint32_t nitems, struct iff_t **result);

#endif
