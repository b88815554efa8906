#ifndef _NET_RTB_VNODE_AUX_H_
#define _NET_RTB_VNODE_AUX_H_

// Virtual-node tables: the auxiliary record of a route table marked
// RTBF_VNODE (its shared VLAN and the daemon's 32-bit value, set and read
// as table attributes 21 and 23), found by (family, table id) and by VLAN.
//
// Locks: none of its own; route-table requests, table frees and the
// address notifications run under the network serialisation.
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_VIRTUAL_NODE);

struct rtb;
struct ifa_t;
struct ifd_t;
struct ifl_t;

inline constexpr uint32_t VN_TLV_SHARED_VLAN = 21;
inline constexpr uint32_t VN_TLV_VALUE = 23;
inline constexpr uint8_t VN_RTB_AUX_HAS_VLAN = 0x1;

// Tree types of vn_get_patroot_and_node.
inline constexpr uint32_t VN_PATRICIA_RTB_ID_AF = 1;
inline constexpr uint32_t VN_PATRICIA_VLAN_ID = 2;

struct vn_rtb_aux {
	struct patnode vn_rtb_node;          // in vnode_rtb_aux_root
	uint8_t vn_rtb_aux_key[4];           // family, table id (16 bits each, big-endian)
	char vn_rtb_name[128];
	uint8_t vn_flags;
	struct patnode vn_vlan_node;         // in vnode_rtb_aux_vlan_id_root
	uint8_t vn_vlan_patkey[2];           // the shared VLAN id, big-endian
	uint32_t vn_tlv23;
};

struct vnode_stats_t {
	uint64_t no_rtb_aux;                 // lookups that found no record
	uint64_t ifa_ignored;                // address events of other tables
	uint64_t ifa_passed;
	uint64_t vlan_not_vnode;             // shared-VLAN requests of plain tables
	uint64_t vlan_unset;                 // shared-VLAN requests without a VLAN
	uint64_t vlan_taken;                 // VLAN attributes refused
	uint64_t egress_unresolved;          // egress statistics without their unit
	uint64_t rewrite_no_tag;             // rewrites without the table tag
	uint64_t rewrite_no_table;           // rewrites whose tagged table is gone
	uint64_t output_tagged;
	uint64_t input_flagged;
	uint32_t rtb_aux_count;
	uint32_t vlan_count;
};
extern struct vnode_stats_t vnode_stats;
extern struct patroot vnode_rtb_aux_root, vnode_rtb_aux_vlan_id_root;

struct vn_rtb_aux *get_vnode_rtb_aux(uint8_t af, uint16_t tid);
int vn_rtb_aux_op(struct rtb *rtb, int op);
int vn_setup_rtb_aux(struct rtb *rtb);
int vn_teardown_rtb_aux(struct rtb *rtb);
// Items are route-table attributes (RTB_TLV_SIZE bytes each).
int vn_rtb_set_tlv_info(struct rtb *rtb, const uint8_t *items, int count);
int vn_rtb_get_tlv_info(struct rtb *rtb, uint8_t *items, int count);
int vn_get_shared_vlan(struct rtb *rtb, uint16_t *vlan, int quiet);
void vn_ifa_watcher(void *arg, int event, struct ifa_t *ifa);
struct ifl_t *vn_vlan_id_to_ifl(struct ifd_t *ifd, uint16_t vlan);
struct ifl_t *vn_vlan_tag_to_ifl(struct ifd_t *ifd, uint16_t tag);
// Whether the address listener is registered (while a record exists).
bool vn_ifa_watcher_registered(void);

// The IPv4 code's virtual-node packet records. A registration point the
// IPv4 family fills; an empty slot is skipped (start, stop, addresses) or
// refused with EOPNOTSUPP (create, match).
struct mbuf;
struct vn_inet_ops {
	void (*initialize_pkt_rec)(void);
	void (*un_initialize_pkt_rec)(void);
	void (*ifa_listener)(int event, struct rtb *, struct ifa_t *);
	int (*create_pkt_record)(struct rtb *, struct mbuf *);
	int (*match_pkt_rec)(struct rtb *, void *ctx, uint32_t len, const uint8_t *data);
};
extern struct vn_inet_ops vn_inet_hooks;

// The routing socket's address listeners, which the tables' address
// watcher joins (flag 0) and leaves (flag 1); 1 when done. Filled where
// the socket defines it (sys/netrtsock/rtsock_net_hooks.cc).
struct vn_rts_ops {
	int (*ifa_register)(int flag, void *callback, void *arg);
};
extern const struct vn_rts_ops vn_rts_hooks;

#endif
