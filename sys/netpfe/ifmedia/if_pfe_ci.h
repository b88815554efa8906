#ifndef _NETPFE_IF_PFE_CI_H_
#define _NETPFE_IF_PFE_CI_H_

// Container interfaces ("ci", sys/netpfe/ifmedia/if_pfe_ci.cc): the
// routines of the container flavour's slots, its member family and the
// module event.
//
// Locks: Giant.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;

// The largest minimum bandwidth a bundle may ask for (bit/s): every link
// of the widest bundle at 100 Gb/s.
inline constexpr uint64_t AGG_MAX_BANDWIDTH_DEFAULT = 64ull * 100000000000ull;
extern uint64_t agg_max_bandwidth;

bool if_pfe_is_ci_ifd(struct ifd_t *ifd);
// Slot 0: a member unit went up or down; its link's state in the bundle
// unit, the container membership reported when it changed.
void cont_linkstate_ifl_change(struct ifl_t *member);
// Slot 4: no member is ignored.
int cont_ignore_link(struct ifd_t *bundle, struct ifd_t *member);
// The container-link family (59, or 46 for link records of type 155) of a
// member unit: op 1 add (the member joins the unit its record names, now
// or when the unit is made), 2 change (a replica's), 3 delete.
int cont_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// The bundle unit of a container member, or null.
struct ifl_t *ci_member_bundle_unit(struct ifl_t *member);
// A member leaves (its family stays when family_goes is false); 0 or an
// errno.
int ci_member_leave(struct ifl_t *unit, struct ifl_t *member, bool family_goes);
// The container bundle device (of any flavour) a member device serves
// through one of its units, or null.
struct ifd_t *if_pfe_cont_bundle_of_member(struct ifd_t *member);
struct module;
int if_ci_modevent(struct module *mod, int event, void *arg);

// 1 when the stack member owning the device's slot (slot / 12) is not
// among the valid members; 0 for no device.
int if_pfe_cont_owner_member_absent(const struct ifd_t *ifd);

// The driver record of the flavour's devices.
struct if_pfe_driver;
extern const struct if_pfe_driver if_pfe_ci_driver;

#endif
