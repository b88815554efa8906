#ifndef _NET_IF_VNODE_H_
#define _NET_IF_VNODE_H_

// Virtual-node ports: the IPv4 data-path hooks of virtual-node tables and
// the shared external port (port type 29) on which each virtual node is
// told apart by its own VLAN tag.
//
// Locks: none; the hooks run in the IPv4 packet paths under their
// serialisation, the sysctls under Giant.
#include "sys/sys/types.h"

struct ifd_t;
struct iff_t;
struct ifl_t;
struct mbuf;
struct rnh_t;
struct rtb;

inline constexpr uint16_t VN_EXT_PORTTYPE = 29;
inline constexpr uint32_t IFD_F_VNODE_PATH = 0x2000;   // ifd_flags: a device on the virtual-node path
inline constexpr int PACKET_TAG_VNODE_RTB = 100;       // 2 bytes: the table id
inline constexpr uint32_t VN_REWRITE_LEN = 18;
inline constexpr uint32_t VN_HW_ADDR_STR_LEN = 24;
inline constexpr uint32_t VN_IFD_NAME_LEN = 60;

extern char vnode_hw_addr_str[VN_HW_ADDR_STR_LEN];
extern uint8_t vnode_hw_addr[6];

// The unit statistics the egress hook charges; an empty slot means units
// keep no local statistics, and they are left alone.
struct vn_port_ops {
	void (*charge_local_output)(struct ifl_t *, uint64_t bytes, uint64_t packets);
};
extern struct vn_port_ops vn_port_hooks;

int vn_output_proc(struct rtb *rtb, struct rnh_t *nh, struct mbuf *m, int record);
// ctx is the receiving unit.
int vn_input_proc(struct rtb *rtb, struct ifl_t *ctx, uint32_t len, const uint8_t *data);
// hdr is the link header of kind 14 (untagged) or 18 (one tag); the
// rewrite (M_TEMP) is the caller's on success.
int vn_get_rewrite(struct mbuf *m, struct rnh_t *nh, const uint8_t *hdr, int kind, uint8_t **rewrite,
    uint32_t *rewrite_len, struct rtb **rtb);
void vn_update_egress_stats(struct rtb *rtb, struct iff_t *iff, uint64_t bytes, uint64_t packets);

#endif
