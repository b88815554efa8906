#ifndef _NETPFE_IF_PFE_IOCTL_H_
#define _NETPFE_IF_PFE_IOCTL_H_

// Device ioctls for the forwarding engines: a media queues one as a
// sub-record of the device's ifstate record, and every peer that follows
// the device gets it once, as an "IFD ioctl" message (subtype 10).
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;

inline constexpr uint16_t IF_MSG_IFD_IOCTL = 10;
inline constexpr uint8_t IF_PFE_IOCTL_SUBS_KIND = 21;
inline constexpr uint32_t IF_PFE_IOCTL_PAYLOAD = 328;

// The message body, big-endian; the payload's fields are converted by kind.
struct __attribute__((packed)) if_msg_ifd_ioctl_body {
	uint32_t ifd_index;
	uint8_t kind;
	uint8_t four;          // always 4
	uint8_t reserved[2];
	uint8_t payload[IF_PFE_IOCTL_PAYLOAD];
};
static_assert(sizeof(struct if_msg_ifd_ioctl_body) == 336);
inline constexpr uint32_t IF_MSG_IFD_IOCTL_LEN = sizeof(struct if_msg_ifd_ioctl_body);

// The queued ioctl (M_IFSTATE; the node first, the ifstate library frees it).
struct if_pfe_ioctl_subs {
	struct rts_substruct_node node;
	uint8_t fpc_slot;
	uint8_t pic_slot;
	uint16_t porttype;
	uint16_t ifd_index;
	uint8_t kind;
	uint8_t spare;
	uint8_t payload[IF_PFE_IOCTL_PAYLOAD];   // host order
};

// Queues an ioctl of `kind` with its 328 payload bytes: 0, 12, or 22
// without a device or payload.
int if_msg_input_if_ioctl_request(struct ifd_t *ifd, uint8_t kind, const uint8_t *payload);
// The per-peer builder of a queued ioctl: the send's (or flush's) status.
int if_msg_input_if_ioctl_update(struct pfe_peer_t *peer, struct if_pfe_ioctl_subs *entry);
// Every ioctl queued on a device record that the peer has not had yet.
int if_pfe_ifd_ioctl_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs);
// The queued ioctls marked as had by the peer, none sent: for a media that
// sent the device's current settings itself.
int if_pfe_ifd_ioctl_consume(struct pfe_peer_t *peer, struct rts_ifstate *ifs);
// One switch ioctl of a device straight to a peer (no acknowledgement
// asked): 0 also when the peer takes none, 12, or the send's error.
int if_msg_esw_ioctl_send(struct pfe_peer_t *peer, struct ifd_t *ifd, uint8_t cmd, const uint8_t *arg);
// One ioctl (payload in host order, converted by its command) to the peer
// when it takes it: 0, 12, or the send's error.
int if_msg_ifd_ioctl_send(struct pfe_peer_t *peer, uint16_t ifd_index, uint32_t slot, uint8_t class_mask,
    uint8_t cmd, const uint8_t *payload);
// Leaves only the forwarding-engine peers waiting for a queued node: a
// daemon never runs the builder, and its bit would keep the node (and hand
// it to every later peer's catch-up) for ever.
void if_pfe_subs_only_peers_wait(struct rts_ifstate *ifs, struct rts_substruct_node *node);
// The PPP ioctl (kind 8) of a unit, host order: its payload begins at body
// offset 8.
inline constexpr uint8_t IF_PFE_IOCTL_PPP = 8;
inline constexpr uint32_t IF_PFE_IFL_PPP_OPT1 = 0x200000, IF_PFE_IFL_PPP_OPT2 = 0x400000;
struct __attribute__((packed)) if_pfe_ppp_ioctl {
	uint32_t ifl_index;   // body offset 8
	uint16_t encaps;
	uint16_t twelve;      // always 12
	uint16_t channel;     // the device's
	uint16_t options;     // 0x1, 0x2: the unit's PPP option flags
};
static_assert(sizeof(struct if_pfe_ppp_ioctl) == 12);
struct ifl_t;
// A PPP unit's settings to one peer: 0 (also when the peer takes none),
// 12, 22 without unit or device, or the send's error; a sent one asks for
// the peer's acknowledgement.
int if_msg_ifd_ppp_ioctl_update(struct ifl_t *ifl, int op, struct pfe_peer_t *peer);
// The unit update of PPP devices (link codes 4, 9, 17, 27): the PPP ioctl
// to the peer; 0 for other devices.
int if_pfe_chan_ifd_ifl_pfe_update(struct ifl_t *ifl, void *peer, int op);
// The per-peer builder of a controller's DLCI 0 release: nothing to send,
// only the acknowledgement to wait for.
int if_pfe_ctlr_dlci0_dummy_delete(struct pfe_peer_t *peer, struct rts_substruct_node *entry);
// Converts the payload of a body (already holding kind and payload) to
// network order; fields beyond the body are left alone.
void if_msg_ifd_ioctl_hton(struct if_msg_ifd_ioctl_body *body);

#endif
