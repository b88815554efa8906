#ifndef _NET_IF_SERVICES_H_
#define _NET_IF_SERVICES_H_
// Services devices ("sp-"): the interfaces of a services card. Their units
// and families go through services_iflconfig and services_iffconfig; the
// card's driver hands out the units' channels.
#include "sys/net/if/if.h"

#include <cstdint>

inline constexpr uint32_t SVC_CTL_UNIT = 16383;
inline constexpr uint32_t SVC_IFL_PPP_SESSION = 0x80000;

inline constexpr uint32_t IFF_LINKDOWN = 0x8;       // unit flag: the session's link is down
inline constexpr uint32_t IFTLV_TYPE_SERVICES_T = 320;
// Selectors of a services item's configuration entries.
inline constexpr uint32_t SVC_CFG_IFL_FLAGS = 1;
inline constexpr uint32_t IFTLV_SERVICES_IFL_MAGIC = 3;
inline constexpr uint32_t IFTLV_L2TP_INFO = 4;
inline constexpr uint32_t IFTLV_SERVICES_IFL_MLPPP_INFO = 5;
inline constexpr uint8_t SVC_SF_L2TP_FLAG = 0x1, SVC_SF_EXTRA = 0x10;   // session flags
inline constexpr uint32_t SVC_LINK_ADDR_LEN = 18;
inline constexpr uint8_t SVC_LINK_ADDR_TYPE = 23;

// The L2TP session as the session handler sets it (host order).
struct services_l2tp {
	uint16_t session_id;
	uint16_t tunnel_id;
	uint32_t local_addr;
	uint32_t remote_addr;
	uint16_t local_port;
	uint16_t remote_port;
	uint16_t rtb_index;
};

// A services unit: the common fields, then the services part.
struct services_ifl {
	struct ifl_t ifl;
	uint32_t svc_ml_flags;    // bit 0 multilink capable, bit 1 multilink link
	uint16_t svc_channel;     // 0 for the control unit
	uint8_t *svc_lladdr;      // the session's 18-byte link address (M_SOCKET), PPP sessions only
	uint8_t svc_l2tp_state;
	struct services_l2tp svc_l2tp;
	uint8_t svc_session_flags;
	uint32_t svc_local_magic;
	uint32_t svc_peer_magic;
	uint16_t svc_echo_interval;
	uint8_t svc_echo_retries;
	uint16_t svc_distka_flags;
	uint16_t svc_linkstate_flags;   // bit 1 cleared when the L2TP session comes up
	uint16_t svc_ppp_mtu;
	uint32_t svc_mtu;         // the unit's: its link information's, else the device's
};

// A services device: the device, then the marks its driver sets while it
// moves the device to or from high availability (port type 102).
inline constexpr uint8_t SVC_IFD_MAYBE_TRANSIENT = 0x1, SVC_IFD_SWITCHING = 0x2;
struct services_ifd {
	struct ifd_t ifd;
	uint8_t svc_transient;
};
struct services_ifd *services_ifd_of(struct ifd_t *ifd);   // null unless a services device
// The driver's setting (and clearing, 0) of the marks.
void services_ifd_set_transient(struct ifd_t *ifd, uint8_t marks);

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
struct iff_info_builder;
int services_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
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
// A unit's services item (320) of a point change or of its request: magic,
// L2TP and multilink entries applied; *changes as they make it.
int services_ifl_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes);
int services_ifl_change_tlvs(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes);
int services_change_tlvs(struct ifl_t *ifl, uint32_t skip, uint32_t count, const struct if_info_item *items,
    uint32_t *changes);
int services_iff_change_tlvs(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *item,
    uint32_t *changes);
// The services items of a unit request: at add (PPP sessions), and at a
// change when the request marks them (a point change, or any on a replica).
struct ifd_req;
struct ifl_req;
int services_ifl_add_handle_tlvs(struct ifl_t *ifl, const struct ifd_req *req);
int services_ifl_change(struct ifl_t *ifl, const struct ifd_req *req, const struct ifl_req *lr, uint32_t *changes);
// The PPP session part of a unit and its link address freed.
void services_ifl_ppp_session_cleanup(struct ifl_t *ifl);
// Families of services units other than IP that other code builds:
// MPLS (37) and the multilink-link family's common configuration (43);
// null: the family is refused.
using services_fam_config_t = int (*)(struct ifl_t *, struct iff_t *, int, void *);
extern services_fam_config_t ml_sppp_common_iffconfig_hook;
// The label layer's services procedures (sys/nettag fills them; empty: no
// label work on services units): the MPLS family, the resolver of slot 1,
// a label next hop over a services next hop, its release, and the
// family's label next hops when it goes.
struct rnh_t;
struct services_tag_hooks {
	services_fam_config_t tag_iffconfig;
	int (*tag_nhresolve)(struct iff_t *iff, void *args, uint32_t);
	int (*tag_nhrequest)(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out);
	void (*tag_nhfree)(struct rnh_t *nh);
	void (*tag_iff_nhdelete)(struct iff_t *iff);
	int (*tag_iffinfo)(int op, struct iff_t *iff, struct iff_info_builder *b);
};
extern struct services_tag_hooks services_tag_hooks;
int ml_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// The redundant and aggregated services drivers' family hook (slot 1 of
// their tables, families 62 and 72); null: not registered.
extern services_fam_config_t rms_iffconfig_hook, ams_iffconfig_hook;

// The IPv4 and IPv6 families of services units (sys/netinet/in_services.cc,
// sys/netinet6/in6_services.cc).
int in_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// The IPv6 family's unnumbered next hop told to every client again, so
// that the engines fetch its rewrite anew; 0.
int ipv6_services_resend_rewrite_information(void *ctx, struct iff_t *iff);

#endif
