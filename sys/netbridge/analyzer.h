#ifndef _NETBRIDGE_ANALYZER_H_
#define _NETBRIDGE_ANALYZER_H_

// Port-mirroring analyzers: what traffic is mirrored (an ingress and an
// egress input-interface list, two VLAN lists) and where the copies go (an
// output next hop, unit or VLAN). The input lists live as interface lists
// behind interface-list next hops; an analyzer holds one reference on each
// of its three next hops. Analyzers are found by index and by name; a
// deleted analyzer's index stays taken until its ifstate record is freed.
//
// Locks: none; every entry point runs under Giant (routing-socket writer).
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_ANALYZER);

struct itable16;

inline constexpr uint32_t ANALYZER_NAME_LEN = 129;      // 128 characters and the NUL; the tree key
inline constexpr uint32_t ANALYZER_LIST_MAX_BYTES = 2048;   // the scratch cluster: 512 units

// Change-mask bits of a change request.
inline constexpr uint32_t ANALYZER_CHG_VALUE16 = 0x001;
inline constexpr uint32_t ANALYZER_CHG_VALUE8 = 0x002;
inline constexpr uint32_t ANALYZER_CHG_INGRESS = 0x004;
inline constexpr uint32_t ANALYZER_CHG_EGRESS = 0x008;
inline constexpr uint32_t ANALYZER_CHG_OUTPUT_NH = 0x010;
inline constexpr uint32_t ANALYZER_CHG_VLAN_LIST1 = 0x020;
inline constexpr uint32_t ANALYZER_CHG_VLAN_LIST2 = 0x040;
inline constexpr uint32_t ANALYZER_CHG_FLAG1 = 0x080;
inline constexpr uint32_t ANALYZER_CHG_VALUE120 = 0x100;
inline constexpr uint32_t ANALYZER_CHG_FLAG3 = 0x200;
inline constexpr uint32_t ANALYZER_CHG_FLAG2 = 0x400;
inline constexpr uint32_t ANALYZER_CHG_OUTPUT_IFL = 0x800;
// The change masks of the ifstate record: one per bit 0x001 to 0x400.
inline constexpr uint32_t ANALYZER_N_CHANGE_MASKS = 11;

// Flag bit 0 goes with the output next hop or VLAN.
inline constexpr uint32_t ANALYZER_F_OUTPUT = 0x1;

struct analyzer {
	struct patnode analyzer_node;
	char analyzer_name[ANALYZER_NAME_LEN];
	uint16_t analyzer_index;
	uint32_t analyzer_flags;
	uint32_t analyzer_value120;
	uint16_t analyzer_value16;
	uint8_t analyzer_value8;
	uint32_t analyzer_ingress_nh;
	uint32_t analyzer_egress_nh;
	uint32_t analyzer_output_nh;
	uint32_t analyzer_output_ifl;
	uint16_t analyzer_output_vlan;
	uint16_t analyzer_vlan_list1_len;
	uint16_t *analyzer_vlan_list1;
	uint16_t analyzer_vlan_list2_len;
	uint16_t *analyzer_vlan_list2;
	void *analyzer_ifstate;
};

struct analyzer_request {
	uint8_t type;
	uint8_t hdr_flags;
	uint32_t msglen;
	uint16_t index;
	uint32_t flags;
	uint32_t change_mask;
	uint32_t value120;
	uint16_t value16;
	uint8_t value8;
	char name[ANALYZER_NAME_LEN];
	const uint32_t *ingress_ifls;
	uint32_t ingress_len;              // bytes
	const uint32_t *egress_ifls;
	uint32_t egress_len;
	uint32_t output_nh;
	uint32_t output_ifl;
	uint16_t output_vlan;
	const uint16_t *vlan_list1;
	uint16_t vlan_list1_len;           // bytes
	const uint16_t *vlan_list2;
	uint16_t vlan_list2_len;
	// the master's, used on the backup
	uint32_t ingress_nh, ingress_iflt, egress_nh, egress_iflt;
};

// The message side: listeners and the ifstate record. Empty until the
// routing-socket code installs them.
// Every slot starts as a default that does what the kernel does without
// the routing socket; its registration fills them.
struct analyzer_rts_ops {
	void (*report)(int op, struct analyzer *a);
	void (*ifstate_attach)(struct analyzer *a);
	void (*ifstate_change)(struct analyzer *a, uint32_t change_mask);
	void (*ifstate_detach)(struct analyzer *a);
	// A replaced next hop: its reference goes once every client has
	// consumed the change (at once without a record).
	void (*delay_unref)(struct analyzer *a, uint32_t nh_index);
};
extern struct analyzer_rts_ops analyzer_rts_hooks;

extern struct itable16 *analyzer_table;

int analyzer_add_req(const struct analyzer_request *req, struct analyzer **out);
int analyzer_change_req(const struct analyzer_request *req, struct analyzer **out);
int analyzer_delete_req(const struct analyzer_request *req);
int analyzer_get_req(const struct analyzer_request *req, struct analyzer **out);
int analyzer_getnext_req(const struct analyzer_request *req, struct analyzer **out);
void analyzer_remove_table_entry(uint16_t index);
struct analyzer *analyzer_lookup_index(uint16_t index);

// Drops one reference of a next hop an analyzer held (never below 0).
void analyzer_nh_release(uint32_t nh_index);

#endif
