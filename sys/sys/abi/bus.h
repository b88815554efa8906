/*
 * Defines the fixed binary records through which the device tree and resource managers are read
 * under hw.bus. Devices and resources refer to each other by 32-bit handles, and the generation
 * reported by the info record is part of the names used for the other queries. The records are
 * packed, and assertions pin their sizes and offsets.
 */
#ifndef _SYS_ABI_BUS_H_
#define _SYS_ABI_BUS_H_

// The device tree and resource-manager records of hw.bus, for code of
// either world.
#include <cstddef>
#include <cstdint>

inline constexpr int BUS_USER_VERSION = 1;
inline constexpr int BUS_NAMELEN = 32;
inline constexpr int BUS_PNPLEN = 128;

// hw.bus.info
struct __attribute__((packed)) u_businfo {
	int32_t ub_version;
	int32_t ub_generation;
};
static_assert(sizeof(u_businfo) == 8);

// hw.bus.devices.<generation>.<index>
struct __attribute__((packed)) u_device {
	uint32_t dv_handle;
	uint32_t dv_parent;
	char dv_name[BUS_NAMELEN];
	char dv_desc[BUS_NAMELEN];
	char dv_drivername[BUS_NAMELEN];
	char dv_pnpinfo[BUS_PNPLEN];
	char dv_location[BUS_PNPLEN];
	uint32_t dv_devflags;
	uint16_t dv_flags;
	// Fills the gap after the 16-bit flags, so dv_state falls on a multiple of four.
	uint16_t dv_zero;
	int32_t dv_state;
};
// Two 4-byte handles and three 32-byte names: 8 + 96 = 104.
static_assert(offsetof(u_device, dv_pnpinfo) == 104);
static_assert(offsetof(u_device, dv_location) == 232);
static_assert(offsetof(u_device, dv_state) == 368);
static_assert(sizeof(u_device) == 372);

// hw.bus.rman.<generation>.<manager>.-1
struct __attribute__((packed)) u_rman {
	uint32_t rm_handle;
	char rm_descr[BUS_NAMELEN];
	uint32_t rm_start;
	uint32_t rm_size;
	int32_t rm_type;
};
static_assert(sizeof(u_rman) == 48);

// hw.bus.rman.<generation>.<manager>.<region>
struct __attribute__((packed)) u_resource {
	uint32_t r_handle;
	uint32_t r_parent;
	uint32_t r_device;
	char r_devname[BUS_NAMELEN];
	uint32_t r_start;
	uint32_t r_size;
	uint32_t r_flags;
};
// Three handles and one name: 12 + 32 = 44.
static_assert(offsetof(u_resource, r_start) == 44);
static_assert(sizeof(u_resource) == 56);

// Device states.
inline constexpr int DS_NOTPRESENT = 0;
inline constexpr int DS_ALIVE = 1;
inline constexpr int DS_ATTACHED = 2;
inline constexpr int DS_BUSY = 3;

#endif
