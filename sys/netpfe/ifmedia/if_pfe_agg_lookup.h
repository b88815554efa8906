#ifndef _NETPFE_IF_PFE_AGG_LOOKUP_H_
#define _NETPFE_IF_PFE_AGG_LOOKUP_H_

// Member lookups of bundles: which member device (and its unit of the
// same number) stands for a bundle, which other member pairs with it, and
// a member device's link index. None of them changes anything.
//
// Locks: Giant (the interface model).
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

// The member device's link index in the bundle device (the lowest link
// index at which any of the bundle's units has a unit of the member);
// agg_max_links when it is no member.
uint8_t agg_get_ifd_link_index(struct ifd_t *bundle, struct ifd_t *member);
// A bundle device gives its first member and that member's unit of the
// unit's number; any other device gives itself and the unit. The
// arguments come in pairs (ifd with out_ifd, ifl with out_ifl), else
// nothing is given back.
void agg_get_ifd_and_ifl(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl);
// The same with the member that carries the bundle's traffic.
void agg_get_up_ifd_and_ifl(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl,
    void *unused, int any);
// The last member other than the excluded device whose unit at the same
// link index of the bundle unit is not the excluded unit (without a
// bundle unit only devices count); nothing given back when none.
void agg_get_paired_ifd_and_ifl(struct ifd_t *bundle, struct ifl_t *unit, struct ifd_t *excl_ifd,
    struct ifl_t *excl_ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl);

#endif
