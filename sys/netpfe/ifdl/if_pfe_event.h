#ifndef _NETPFE_IF_PFE_EVENT_H_
#define _NETPFE_IF_PFE_EVENT_H_

// Device events of the interface download beyond point changes: the
// forwarding-side down and up of a device (with its channel group), SONET
// APS enable and disable and its point change, the line alarm inserted
// when a mark-protected controller is withdrawn, and small accessors.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/sys/types.h"

struct ifd_t;
struct if_pc_req;
struct pfe_peer_t;

// Device flags these events own.
inline constexpr uint32_t IFD_F_IFFDOWN = 0x2;
inline constexpr uint32_t IFD_F_APS_CHANGED = 0x4000;
inline constexpr uint32_t IFD_F_APS_DISABLED = 0x10000;
inline constexpr uint32_t IFD_F_APS_MARK_PROTECT = 0x80000;
inline constexpr uint8_t IFD_LINK_APS_CONTROLLER = 38;
// In the state word of a controller's channel: it went down by its own
// report, so its controller's up does not raise it.
inline constexpr uint16_t IFD_ST_OWN_DOWN = 0x4000;

// Request byte of an APS enable or disable.
inline constexpr uint8_t IF_PFE_APS_ENABLE = 0x1;
inline constexpr uint8_t IF_PFE_APS_FAST_SWITCH = 0x2;

// The APS point change TLV and its flag byte.
inline constexpr uint32_t IFDTLV_APS = 206;
inline constexpr uint32_t IFDTLV_APS_MIN_LEN = 8;
inline constexpr uint8_t APS_TLV_DISABLE = 0x80;
inline constexpr uint8_t APS_TLV_FAST_SWITCH = 0x20;
inline constexpr uint8_t APS_TLV_MARK_PROTECT = 0x10;

// The line alarm message (subtype 19), big-endian.
inline constexpr uint16_t IF_MSG_IFD_LAIS = 19;
struct __attribute__((packed)) if_msg_ifd_lais_body {
	uint32_t ifd_index;
	uint32_t seven;       // always 7
	uint8_t one;          // always 1
	uint8_t reserved[3];
};
static_assert(sizeof(struct if_msg_ifd_lais_body) == 12);

// net.pfe.d_fast_aps_insert_sonet_error
extern int if_pfe_d_fast_aps_insert_sonet_error;

int if_pfe_ifd_iffdown(struct ifd_t *ifd, int up);
int if_pfe_handle_ifd_iffdown(struct ifd_t *ifd, int up);
void if_pfe_set_iff_aps_disable(uint8_t request, struct ifd_t *ifd);
int if_pfe_check_iff_aps_disable(struct ifd_t *ifd);
// The fast-switch setting a device change goes by: a channel's root
// controller's fast-APS option, a root's own item 331 of the request
// (its fast_switch_flags); 0 without either.
struct ifd_req;
uint8_t if_pfe_get_rootctlr_fast_aps(struct ifd_t *ifd, const struct ifd_req *req);
// The fast-APS options of a device's root controller (the 60 bytes behind
// its flag, into out): 1 when the flag is set, else 0 (also without them).
inline constexpr uint32_t IF_PFE_FAST_APS_OPTS_LEN = 60;
int if_pfe_get_ctlr_fast_aps_opts(struct ifd_t *ifd, uint8_t *out);
// The transmit FCS setting of a device's media: 0, or ENOENT when none of
// its media has one.
int if_pfe_media_get_link_options(struct ifd_t *ifd, uint32_t *out);
int if_pfe_aps_ifdpointchange(struct ifd_t *ifd, const struct if_pc_req *pc);
inline bool if_pfe_is_fast_aps_switch_set(uint8_t request) { return (request & IF_PFE_APS_FAST_SWITCH) != 0; }
// Sends the line alarm of a withdrawn controller to its slot's peers.
int if_pfe_fast_aps_insert_sonet_error(struct ifd_t *ifd);

// A keepalive's install function: (device, none, the link-level address
// bytes of its record or none, the record's minimum length).
using if_pfe_ka_fn_t = int (*)(struct ifd_t *ifd, void *none, const uint8_t *addr, uint32_t minimum);
// A link-level address record: length byte, family, extra type, pad, u32
// index, type, name, address and selector lengths, then the name; the
// keepalive block follows the name.
inline constexpr uint32_t IF_PFE_KA_SDL_HDR = 12;
inline constexpr uint32_t IF_PFE_KA_SDL_NLEN = 9;
// Keeps the device's copy of the keepalive record and hands its address
// to fn; without fn or record the copy goes (fn told with none). 0, 22
// for a record shorter than minimum, 12.
int if_pfe_set_ka_func(struct ifd_t *ifd, const uint8_t *sdl, if_pfe_ka_fn_t fn, uint32_t minimum);
// Frame Relay keepalives follow the device's APS state: on (with the kept
// record's parameters) while APS is enabled, off when disabled; the
// enable's error, else 0.
int if_pfe_ka_onoff(struct ifd_t *ifd);
// A PPP device's first unit told of a device change (mode 2: going down).
void if_pfe_ifd_change_callback(struct ifd_t *ifd, uint32_t flags, uint32_t mode);
// An APS controller that keeps its interface across a switch.
bool ifd_supports_aps_preserve_interface(const struct ifd_t *ifd);

// The engines report a PPP session down after its keepalives failed.
struct ifl_t;
void if_pfe_ppp_session_down(struct ifl_t *ifl);
// The same for an LNS services unit: down when its keepalive option says so.
inline constexpr uint8_t IF_PFE_LNS_KA_OPTION = 0x8;
void if_pfe_services_lns_ppp_session_down(struct ifl_t *ifl);

// The device's PIC wants the PPP unit information.
int if_pfe_ifd_needs_ifl_update(const struct ifd_t *ifd);
// An Ethernet port on a real FPC that a network processor bundles.
inline constexpr uint8_t IF_PFE_MEDIA_TYPE_ETHER = 3;
bool ifd_is_np_bundled(const struct ifd_t *ifd);
// 1 unless a driver below a stacked unit says it is not up.
int if_pfe_get_stackifl_state(struct ifl_t *ifl);
// A class-of-service policy blob exists for the unit and the current
// request's socket may see it.
inline constexpr uint32_t IF_PFE_GENCFG_MAJOR_COS = 8;
inline constexpr uint32_t IF_PFE_COS_POLICY_KEY = 0x40000000;
bool ifl_is_cos_policy_attached(const struct ifl_t *ifl);

// The number after the first ':' of the name as a signed byte; 0 without
// one, -1 without a device.
int if_pfe_ifd_channel_number(const struct ifd_t *ifd);
// The six bucket words of the device to one peer, for the port types that
// take them; 0 when nothing is to be sent.
int if_pfe_ifd_update_cos(struct ifd_t *ifd, struct pfe_peer_t *peer);
// For ifd_walk: the device's two class-of-service words (its RED bytes)
// back to zero.
void if_pfe_ifd_clear_cos(void *arg, struct ifd_t *ifd);

// A controller's link report reaches the channel devices below it: down
// takes every up child down; up raises every child that did not go down
// by its own report and whose parent is up.
void if_pfe_ctlr_mdown(struct ifd_t *ifd, struct pfe_peer_t *peer);
void if_pfe_ctlr_mup(struct ifd_t *ifd, struct pfe_peer_t *peer);
// The forwarding-side down or up of a controller and of every device below
// it.
void if_pfe_ctlr_ifd_iffdown(struct ifd_t *ifd, int up);

// Channel devices of channelised cards. ifh_setup places a new device
// under its parent (index 0: a root controller) and takes its channel and
// device index in the root from the card, writing the channel cookie into
// record (3 bytes); 0 or an errno.
int if_pfe_ifh_setup(struct ifd_t *ifd, uint8_t *record, uint16_t parent_index);
int if_pfe_ctlr_ifd_chan_add(struct ifd_t *ifd, int32_t *chan, int32_t *index);
extern int if_pfe_ctlr_trace_enabled;   // net.pfe.if_pfe_ctlr_trace_enabled
// Release, step one (the delete is queued): the engines stop using the
// channel; chan becomes -1 when the card cannot be asked.
int if_pfe_ctlr_chan_invalidate(struct ifd_t *ifd, int32_t *chan, int32_t *index, uint16_t *root);
// Step two (every client has consumed the delete): the numbers are free.
int if_pfe_ctlr_chan_clear_bit(struct ifd_t *root, int32_t chan, int32_t index);

#endif
