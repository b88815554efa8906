#ifndef _NET_IF_SERVICES_H_
#define _NET_IF_SERVICES_H_
// Services devices ("sp-"): the interfaces of a services card. Their units
// and families go through services_iflconfig and services_iffconfig; the
// card's driver hands out the units' channels.
#include "sys/net/if/if.h"

#include <cstdint>

inline constexpr uint32_t SVC_CTL_UNIT = 16383;
inline constexpr uint32_t SVC_IFL_PPP_SESSION = 0x80000;

// A services unit: the common fields, then the services part.
struct services_ifl {
	struct ifl_t ifl;
	uint32_t svc_ml_flags;    // bit 0 multilink capable, bit 1 multilink link
	uint16_t svc_channel;     // 0 for the control unit
	uint8_t svc_l2tp_state;
	uint32_t svc_mtu;         // the unit's: its link information's, else the device's
};

// The services driver's table (registered by the card's driver; none: a
// unit add that needs it is refused with ENXIO).
struct services_drv_apis {
	// slot 0: the control unit announced (op, unit index, unit, null unit index, unit, encapsulation)
	int (*ctl_announce)(int op, uint32_t ifl_index, uint32_t unit, uint32_t null_idx, struct ifl_t *ifl,
	    uint8_t encaps);
	// slot 2: a channel allocated, or the one given confirmed
	int (*channel_alloc)(int op, uint16_t *channel);
	// slot 5: the control unit invalidated
	int (*ctl_invalidate)(uint32_t ifl_index, uint32_t unit);
};
void services_drv_register(const struct services_drv_apis *apis);
const struct services_drv_apis *services_drv_get_apis(void);

struct services_ifl *services_unit(struct ifl_t *ifl);   // null unless a services unit
bool services_dev(const struct ifd_t *ifd);

int services_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int services_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
// A family's services item (320) of a point change: its hard-down bit
// from each family-flags entry; a family that comes up takes the PPP MTU
// unless its own was set. Change bit 0x2 when it changed; always 0.
inline constexpr uint32_t SVC_CFG_IFF_FLAGS = 2;
inline constexpr uint64_t SVC_IFF_HARDDOWN = 0x4, SVC_IFF_MTU_SET = 0x800;
struct if_info_item;
int services_iff_pointchange_tlv(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *item,
    uint32_t *changes);
// The L2TP session handler's hook: the unit's session state, announced.
int services_set_l2tp_session_state(struct ifl_t *ifl, int state);

// The IPv4 and IPv6 families of services units (sys/netinet/in_services.cc,
// sys/netinet6/in6_services.cc).
int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);

#endif
