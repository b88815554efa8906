#ifndef _NETPFE_IFMEDIA_IF_PFE_AE_MCAE_H_
#define _NETPFE_IFMEDIA_IF_PFE_AE_MCAE_H_

// The multichassis record of an aggregated-Ethernet bundle and its device
// items (options 280, status 283, protocol state 284; host order). Only
// sys/sys comes in, so that the item handling builds in its fuzz target.
#include "sys/sys/types.h"

inline constexpr uint32_t MCAE_ITEM_OPTIONS = 280;
inline constexpr uint32_t MCAE_ITEM_STATUS = 283;
inline constexpr uint32_t MCAE_ITEM_PROTO_STATE = 284;
inline constexpr uint32_t MCAE_ITEM_COLOR = 306;       // a bundle unit's colour type and colour

struct mc_ae_options {
	uint8_t opt0[4];
	uint16_t mc_ae_id;        // nonzero: the bundle is multichassis
	uint8_t chassis_bit;      // bit 15 of each member's LACP port number
	uint8_t mode;             // 2: units report their ICL list
	uint8_t opt8[12];
};
static_assert(sizeof(struct mc_ae_options) == 20);

struct mc_ae_status {
	uint16_t mc_ae_id;
	uint8_t st2, st3, st4;    // 2, 0, 2 when the id changes
	uint8_t global_sysid;     // statistics report the global LACP system id
	uint8_t st6[2];
};
static_assert(sizeof(struct mc_ae_status) == 8);

struct mc_ae_proto_state {
	uint8_t ps0[4];
	uint32_t proto_state;     // bit 0 set when the id changes
};
static_assert(sizeof(struct mc_ae_proto_state) == 8);

struct mcae_info {
	struct mc_ae_options options;
	struct mc_ae_status status;
	struct mc_ae_proto_state proto;
};
static_assert(sizeof(struct mcae_info) == 36);

// What an item did to the record.
inline constexpr uint32_t MCAE_CHANGED = 0x1;        // the bundle changed
inline constexpr uint32_t MCAE_BECAME = 0x2;         // the options made the bundle multichassis

// Applies a device item (value v of len bytes) to the record: 0, or 22
// for an item that is short or whose status names another id, or 45 for
// an item a point change does not take. *what gets MCAE_* bits; *old_proto
// the protocol state before (for the caller's log).
int mcae_item_apply(struct mcae_info *mc, uint32_t type, const uint8_t *v, uint32_t len, bool pointchange,
    uint32_t *what, uint32_t *old_proto);

#endif
