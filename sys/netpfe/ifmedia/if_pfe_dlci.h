#ifndef _NETPFE_IF_PFE_DLCI_H_
#define _NETPFE_IF_PFE_DLCI_H_

// DLCI channel requests: a Frame Relay device's DLCIs get their channel
// here and reach every forwarding engine that serves the device as an "IFD
// ioctl" message. A deleted DLCI's channel is free again only once every
// engine has acknowledged the deletion.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;
struct dlci_node;

inline constexpr uint8_t IF_PFE_DLCI_SUBS_KIND = 2;

// Commands of the message.
inline constexpr uint8_t DLCI_CMD_ADD = 1;
inline constexpr uint8_t DLCI_CMD_DELETE = 2;
inline constexpr uint8_t DLCI_CMD_QADD = 3;
inline constexpr uint8_t DLCI_CMD_QDELETE = 4;
inline constexpr uint8_t DLCI_CMD_INDEX = 5;

// The message body (IF management, subtype 10), every field big-endian.
struct __attribute__((packed)) if_msg_dlci_ioctl_body {
	uint8_t ifd_index[4];   // 0
	uint8_t cmd;            // 4
	uint8_t four;           // 5: always 4
	uint8_t pad6[2];
	uint8_t dlci[2];        // 8
	uint8_t pad10[4];
	uint8_t encaps[2];      // 14
	uint8_t w16[4];         // channel, or the L1 index of a queued command
	uint8_t w20[4];         // unit index, or the channel
	uint8_t w24[4];         // 0, or the unit index
	uint8_t rest[308];
};
static_assert(sizeof(struct if_msg_dlci_ioctl_body) == 336);
static_assert(offsetof(struct if_msg_dlci_ioctl_body, dlci) == 8 &&
    offsetof(struct if_msg_dlci_ioctl_body, encaps) == 14 && offsetof(struct if_msg_dlci_ioctl_body, w16) == 16 &&
    offsetof(struct if_msg_dlci_ioctl_body, w24) == 24);

// The deferred request (M_IFSTATE; the node first, the ifstate library
// frees it).
struct if_pfe_dlci_subs {
	struct rts_substruct_node node;
	uint16_t ifd_index;
	uint32_t ifl_index;
	uint32_t unit_chan;
	uint16_t encaps;
	uint16_t dlci;
	uint32_t l1index;
	uint32_t chan;
	uint8_t slot_key;
	uint8_t cmd;
	uint8_t flags;          // 0x1: the device was scheduled
	uint8_t class_mask;
};

// The DLCI in the low 16 bits, the key, and where the channel goes.
int if_pfe_dlci_index(const void *request, uint16_t *dlci, uint32_t *address, uint16_t **channel);
// The unit's channel request for DLCIs (op 1 add, 2 delete, 3 find, 4
// index only, 5 room); 0 or an errno.
int if_msg_dlci_ioctl(struct ifl_t *ifl, int op, uint32_t spare, void *request);
// The encoded unit information of channelised Frame Relay devices: the
// download's items, the channel of the unit's DLCI {4, 2, channel} and the
// scheduled unit's choices for the backup routing engine. The raw form is
// if_pfe_linfo's.
struct iff_info_builder;
int if_pfe_dlci_chan_linfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
void if_msg_dlci_ioctl_op_done(struct rts_substruct_node *node, int op, int force);
int if_msg_dlci_ioctl_update(struct pfe_peer_t *peer, struct if_pfe_dlci_subs *request);
int if_msg_send_dlci_ioctl(struct ifd_t *ifd, void *peer, struct dlci_node *node, int op);
int if_msg_dlci_map_ifdupdate(struct ifd_t *ifd, struct pfe_peer_t *peer, int mode);
uint8_t if_pfe_remap_cmd(const struct ifd_t *ifd, int op);
bool if_pfe_need_qifl_ipc(uint8_t cmd);
// Makes a device with a Frame Relay encapsulation able to take DLCIs: its
// Frame Relay state, and a channel context whose hook is the DLCI request.
int if_pfe_dlci_ifd_init(struct ifd_t *ifd);

#endif
