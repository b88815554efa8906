#ifndef _NETPFE_IF_PFE_CHAN_H_
#define _NETPFE_IF_PFE_CHAN_H_

// Channels of a device's units: every DLCI (or VLAN) of a channelised
// device is mapped to a channel number the forwarding engines find the
// unit by. A channel is released in two phases: its count at once, its bit
// once every engine has acknowledged the release, so that it is never
// handed out again while an engine may still use it.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

// ifc_flags
inline constexpr uint16_t IFC_F_KERNEL_BITMAP = 0x8000;   // the kernel keeps the bitmap
inline constexpr uint16_t IFC_F_ID0_FREE = 0x4000;        // identifier 0 needs no channel
inline constexpr uint16_t IFC_F_MEDIA_2000 = 0x2000;
inline constexpr uint16_t IFC_F_MEDIA_1000 = 0x1000;

// if_pfe_alloc_ifc flags
inline constexpr uint32_t IFC_ALLOC_1000 = 0x1;
inline constexpr uint32_t IFC_ALLOC_CHANNELISED = 0x2;
inline constexpr uint32_t IFC_ALLOC_2000 = 0x4;

// Unit requests of a channel context's hook (the DLCI request of a
// Frame Relay device).
inline constexpr int IF_MSG_IOCTL_ADD = 1;
inline constexpr int IF_MSG_IOCTL_DELETE = 2;
inline constexpr int IF_MSG_IOCTL_CHAN_FIND = 3;
inline constexpr int IF_MSG_IOCTL_INDEX = 4;
inline constexpr int IF_MSG_IOCTL_ROOM = 5;
using ifc_hook_t = int (*)(struct ifl_t *, int op, uint32_t spare, void *request);

// Channel context of a device (M_DEVBUF), on its forwarding-engine record.
struct if_pfe_ifc {
	uint16_t reserved;        // taken off the limit
	uint16_t ifc_chcount;     // channels in use
	uint16_t size;            // bits of the bitmap
	uint8_t *bitmap;          // bit n (byte n/8, bit n%8) set while channel n is in use
	uint16_t flags;           // IFC_F_*
	ifc_hook_t hook;
	void *sched;              // no card here gives a per-unit scheduler
};

// if_pfe_chan_map kinds
inline constexpr int IFC_MAP = 1;
inline constexpr int IFC_CLEAR = 2;
inline constexpr int IFC_ROOM = 5;
inline constexpr int IFC_RELEASE = 255;

// The scheduler context of a channelised SONET device (on ifc->sched):
// the units with their own scheduler, the channel groups and unit groups
// of the scheduler code, and the channels the device's units hold.
struct if_pfe_sched_ctx {
	uint16_t units;
	void *chan_groups;
	void *unit_groups;
	uint16_t chan_count;
};

struct if_pfe_ifc *if_pfe_ifc_of(const struct ifd_t *ifd);
// 0 or 12; a second context on one device is a broken invariant.
int if_pfe_alloc_ifc(struct ifd_t *ifd, uint32_t flags, ifc_hook_t hook);
int if_pfe_free_ifc(struct ifd_t *ifd);

// Bitmap primitives.
int if_pfe_get_bindex(uint8_t *bitmap, uint32_t size, int32_t *out);
int if_pfe_set_bindex(uint8_t *bitmap, uint32_t size, uint32_t bit);
int if_pfe_del_bindex(uint8_t *bitmap, uint32_t size, uint32_t bit, int clear);
uint32_t if_pfe_get_set_bits_count(const uint8_t *bitmap, uint32_t size);

// Limits and capabilities.
uint32_t if_pfe_max_chan(const struct ifd_t *ifd);
uint32_t if_pfe_max_queued_chan(const struct ifd_t *ifd);
uint32_t if_pfe_max_nqueued_chan(const struct ifd_t *ifd);
int if_pfe_ifl_queued(const struct ifd_t *ifd);
int if_pfe_check_if_chan_op_needed(const struct ifd_t *ifd);
// Which schedulers the device's port may use (per unit, shared,
// hierarchical): the switch products, the device's second flags and its
// card's attributes decide; 1 allowed.
int if_pfe_check_scheduler_legal(const struct ifd_t *ifd);
int if_pfe_check_shared_scheduler_legal(const struct ifd_t *ifd);
int if_pfe_check_hier_scheduler_legal(const struct ifd_t *ifd);
int if_pfe_check_if_msg_ioctl_qifl_legal(const struct ifd_t *ifd);

// Maps (1), clears (2), checks room for (5) or releases (255) the channel
// of identifier id; 0 or an errno.
int if_pfe_chan_map(struct ifd_t *ifd, int kind, uint32_t id, uint32_t *channel, uint8_t *bitmap, uint32_t size);
// Channel groups of a scheduled device: 22 on every card here (none has
// the channel-group attribute).
int if_pfe_chan_op(struct ifd_t *ifd, int kind, uint32_t *channel);
uint32_t if_pfe_get_global_index(const struct ifd_t *ifd, uint32_t channel);
uint32_t if_get_dlcivlan_l1index(const struct ifl_t *ifl);

#endif
