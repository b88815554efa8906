#ifndef _SYS_ABI_DEVFS_RULE_H_
#define _SYS_ABI_DEVFS_RULE_H_

// Device file-system rules: the record every ruleset command on a
// directory of a device file system takes (236 bytes, native order), and
// the commands, for the kernel and the programs that drive it.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DEVFS_MAGIC = 0xdb0a087a;
inline constexpr size_t DEVFS_MAXPTRNLEN = 200;

struct __attribute__((packed, aligned(4))) devfs_rule {
	uint32_t dr_magic;
	uint32_t dr_id;           // ruleset in the upper 16 bits, rule in the lower
	int32_t dr_icond;
	int32_t dr_dswflags;
	char dr_pathptrn[DEVFS_MAXPTRNLEN];
	int32_t dr_iacts;
	int32_t dr_bacts;
	uint32_t dr_uid;
	uint32_t dr_gid;
	uint16_t dr_mode;
	uint16_t dr_incset;
};
static_assert(sizeof(struct devfs_rule) == 236, "devfs_rule layout");
static_assert(offsetof(struct devfs_rule, dr_iacts) == 216, "devfs_rule layout");
static_assert(offsetof(struct devfs_rule, dr_mode) == 232, "devfs_rule layout");

// Conditions.
inline constexpr int32_t DRC_DSWFLAGS = 0x1;
inline constexpr int32_t DRC_PATHPTRN = 0x2;
// Actions.
inline constexpr int32_t DRA_BACTS = 0x1;
inline constexpr int32_t DRA_UID = 0x2;
inline constexpr int32_t DRA_GID = 0x4;
inline constexpr int32_t DRA_MODE = 0x8;
inline constexpr int32_t DRA_INCSET = 0x10;
// Hide and unhide bits.
inline constexpr int32_t DRB_HIDE = 0x1;
inline constexpr int32_t DRB_UNHIDE = 0x2;

static inline constexpr uint32_t mkrid(uint16_t set, uint16_t rule) { return (uint32_t)set << 16 | rule; }
static inline constexpr uint16_t rid2rsn(uint32_t rid) { return (uint16_t)(rid >> 16); }
static inline constexpr uint16_t rid2rn(uint32_t rid) { return (uint16_t)(rid & 0xffff); }

// The commands (group 'D').
inline constexpr uint32_t DEVFSIO_RADD = 0xc0ec4400;
inline constexpr uint32_t DEVFSIO_RDEL = 0x80044401;
inline constexpr uint32_t DEVFSIO_RAPPLY = 0x80ec4402;
inline constexpr uint32_t DEVFSIO_RAPPLYID = 0x80044403;
inline constexpr uint32_t DEVFSIO_RGETNEXT = 0xc0ec4404;
inline constexpr uint32_t DEVFSIO_SUSE = 0x8002440a;
inline constexpr uint32_t DEVFSIO_SAPPLY = 0x8002440b;
inline constexpr uint32_t DEVFSIO_SGETNEXT = 0xc002440c;
static_assert(((DEVFSIO_RADD >> 16) & 0x1fff) == sizeof(struct devfs_rule), "devfs_rule command size");

#endif
