#ifndef _NETPFE_IF_PFE_RLT_H_
#define _NETPFE_IF_PFE_RLT_H_

// Redundant logical-tunnel bundle devices ("rlt", port type 190): the
// device record, its driver items and the member weights.
//
// Locks: Giant.
#include "sys/net/tunnel/if_lt.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt_decode.h"
#include "sys/sys/types.h"

struct ifd_req;
struct if_info_item;
struct ifd_devinfo_req;

inline constexpr uint32_t RLT_LP_OPTS = 168;
inline constexpr uint32_t RLT_LP_MIN_LINKS = 8, RLT_LP_PROTECT = 9;   // octets of the link-protection options
inline constexpr uint32_t RLT_TLV_LP_OPTIONS = 70;   // agg_parent_options
inline constexpr uint32_t RLT_TLV_STATE = 324;       // if_lt_options_tlv: the redundancy state
inline constexpr uint32_t RLT_TLV_MODE = 218;        // if_pfe_container_options
inline constexpr uint32_t RLT_WEIGHT_ACTIVE = 10, RLT_WEIGHT_BACKUP = 100;
inline constexpr uint8_t RLT_AF_CONT = 59;           // a member unit's container family

struct rlt_ifd {
	struct lt_ifd lt;              // the units are logical-tunnel units
	uint8_t param[2];
	uint8_t octet64;
	struct agg_gen_ifd gen;        // thresholds, link protection, hold timer; kind 5
	uint32_t bandwidth;
	uint32_t qlimit;
	uint8_t redundancy_state;      // item 324
	uint8_t mode;                  // item 218
	uint8_t lp_opts[RLT_LP_OPTS];  // item 70
};

// The rlt device, or null for any other.
struct rlt_ifd *rlt_of(struct ifd_t *ifd);
int rlt_ifd_add(const char *name, uint32_t len, const struct ifd_req *req, struct ifd_t **out);
// Items 70 (minimum links bounded: 1 to 32 with link protection, 1 to 2
// without) and 324; others are logged. 0, EINVAL without a device.
int rlt_ifd_config_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
int rlt_ifd_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
// A member device's next-hop weight: 10 active, 100 standing by under
// link protection, else 10. A member without bundle stops the system.
uint32_t rlt_ifd_get_cifd_weight(struct ifd_t *member);
// The active member device when it is up, else null.
struct ifd_t *rlt_get_active_link(struct ifd_t *ifd);
int rlt_ifl_config(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// The bundle unit's waiting members join it (IFR_ADD) or all leave it
// (IFR_DELETE); other ops EINVAL.
int rlt_ifl_op(struct ifd_t *ifd, struct ifl_t *ifl, int op);
// A member unit joins the bundle unit at its lowest free link.
int rlt_member_join(struct ifl_t *unit, struct ifl_t *member);
// The bundle unit a member unit's container family names (null: none yet).
struct ifl_t *rlt_member_bundle_unit(struct ifl_t *member);
const uint8_t *rlt_member_agg_opt(struct ifl_t *member);
// The bundle's member link speed (its options item's first word), 0 while
// unknown.
uint64_t rlt_link_speed(struct ifd_t *bundle);
// Slot 4: no member of a redundant logical tunnel is left out.
int rlt_ifd_ignore_link(struct ifd_t *bundle, struct ifd_t *member);
// Slots 6 and 8: a member device joins (its first unit) or leaves (its
// last); logged with debug.rlt_debug_on.
void rlt_ifd_add_cifd_to_pifd(struct ifd_t *member, struct ifd_t *bundle);
void rlt_ifd_del_cifd_to_pifd(struct ifd_t *member, struct ifd_t *bundle);

// The driver record of the flavour's devices.
struct if_pfe_driver;
extern const struct if_pfe_driver rlt_pfe_driver;

#endif
