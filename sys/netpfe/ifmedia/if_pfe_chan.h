#ifndef _NETPFE_IF_PFE_CHAN_H_
#define _NETPFE_IF_PFE_CHAN_H_

// Channels of a device's units: every DLCI (or VLAN) of a channelised
// device is mapped to a channel number the forwarding engines find the
// unit by. A channel is released in two phases: its count at once, its bit
// once every engine has acknowledged the release, so that it is never
// handed out again while an engine may still use it.
//
// Locks: Giant, like the rest of the interface download.
#include "lib/libifstate/rtsock_ifstate.h"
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
	void *sched;              // a card family's own scheduler state, or null
	struct if_pfe_sched *qsched;   // the per-unit scheduler's channel groups, or null
};

// A channel group of a per-unit scheduler: its global group on the card
// (IF_PFE_GRP_NONE while unassigned) and its channels in use.
inline constexpr uint8_t IF_PFE_GRP_NONE = 255;
struct if_pfe_sched_grp {
	uint8_t global;
	uint16_t chans;
};

// Per-unit scheduler record of a device (M_DEVBUF).
struct if_pfe_sched {
	uint16_t chcount;                  // channels in use
	uint8_t *bitmap;                   // (largest channel + 8) / 8 bytes
	struct if_pfe_sched_grp *groups;   // if_pfe_max_channel_groups entries
	uint32_t bits;                     // largest channel + 1
	uint16_t ngroups;
};

// What a replicated request carries of the master's choices (the
// request's additional information): type 5 a group, type 6 a channel
// and its group.
struct if_pfe_qifl_addi5 {
	uint8_t group;
};
struct if_pfe_qifl_addi6 {
	uint32_t channel;
	uint8_t group;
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
// Each scheduler kind the linkflags ask for must be allowed: 0, or 22
// with the refusal logged.
int if_pfe_check_schedulers(const struct ifd_t *ifd, uint16_t linkflags);

// Maps (1), clears (2), checks room for (5) or releases (255) the channel
// of identifier id; 0 or an errno.
int if_pfe_chan_map(struct ifd_t *ifd, int kind, uint32_t id, uint32_t *channel, uint8_t *bitmap, uint32_t size);
// Channel groups of a scheduled device: adds (1), deletes (2) or
// releases (255) a channel; 0 or an errno.
int if_pfe_chan_op(struct ifd_t *ifd, int kind, uint32_t *channel);
uint32_t if_pfe_get_global_index(const struct ifd_t *ifd, uint32_t channel);
uint32_t if_get_dlcivlan_l1index(const struct ifl_t *ifl);
// The engines' rewrite word of a unit, big-endian.
uint32_t if_pfe_getrewrite(const struct ifl_t *ifl, int flag);
int if_pfe_need_cookie_fr(const struct ifl_t *ifl);

uint32_t if_pfe_channel_per_group(const struct ifd_t *ifd);
uint32_t if_pfe_max_channel_groups(const struct ifd_t *ifd);

// Per-unit scheduler of a device.
int if_pfe_add_scheduler(struct ifd_t *ifd);
int if_pfe_del_scheduler(struct ifd_t *ifd);
// Op ADD_SCHEDULER adds the scheduler and a channel (returned as its
// global index); any other op removes the scheduler.
int if_pfe_scheduler_op(struct ifd_t *ifd, int op, int flag, uint32_t *channel);
// Turns the per-unit scheduler on or off as the new linkflags say.
int if_pfe_change_scheduler(struct ifd_t *ifd, uint16_t linkflags, int value);

// The master's channel and group for the replicated request being served
// (channel 0 and group 255 outside one).
void if_pfe_queued_ifl_rep_info(uint32_t *channel, uint8_t *group);
// The scheduler group of a channel; 0, 2 or 22.
int if_pfe_get_sched_grp_num(const struct ifd_t *ifd, uint32_t channel, uint8_t *group);
// The master's channel choices, written into a device's or a unit's
// encoded routing-socket message for the backup routing engine: the
// device's scheduler group {8, 0, group}; a scheduled unit's channel and
// group {4, 0, channel}, {4, 1, group}. 0 or an errno.
struct iff_info_builder;
int if_pfe_ctlr_rep_info(struct ifd_t *ifd, struct iff_info_builder *b);
int if_pfe_scheduled_dlci_info(struct ifl_t *ifl, struct iff_info_builder *b);
// Releases DLCI 0's channel when a scheduler goes; the group follows once
// every engine acknowledged.
int if_pfe_ctlr_sched_dlci0_delete(struct ifd_t *ifd);
// The deferred release of DLCI 0's group (M_IFSTATE; the node first).
inline constexpr uint8_t IF_PFE_DLCI0_SUBS_KIND = 12;
struct if_pfe_dlci0_subs {
	struct rts_substruct_node node;
	uint16_t ifd_index;       // the root controller's
	uint8_t group;            // IF_PFE_GRP_NONE: nothing to give back
};
void if_pfe_ctlr_dlci0_op_done(struct rts_substruct_node *node, int op, int force);
// Release of a deleted device's groups: step one fills groups (at least
// if_pfe_max_channel_groups bytes) with the groups it held, step two frees
// them on the card.
void if_pfe_ctlr_sched_chans_invalidate(struct ifd_t *ifd, uint8_t *groups);
int if_pfe_ctlr_sched_chans_clear(struct ifd_t *root, const uint8_t *groups, uint32_t n);

#endif
