#ifndef _SYS_LINKER_H_
#define _SYS_LINKER_H_

// Preloaded-file metadata. Records: {u32 type, u32 size, data padded to 4},
// little-endian as the machine stores them; a {0, 0} record ends the list.
#include "sys/types.h"

inline constexpr uint32_t MODINFO_END = 0x0000;
inline constexpr uint32_t MODINFO_NAME = 0x0001;
inline constexpr uint32_t MODINFO_TYPE = 0x0002;
inline constexpr uint32_t MODINFO_ADDR = 0x0003;
inline constexpr uint32_t MODINFO_SIZE = 0x0004;
inline constexpr uint32_t MODINFO_EMPTY = 0x0005;
inline constexpr uint32_t MODINFO_METADATA = 0x8000;
inline constexpr uint32_t MODINFO_METADATA_SSYM = 0x8003;
inline constexpr uint32_t MODINFO_METADATA_ESYM = 0x8004;
inline constexpr uint32_t MODINFO_METADATA_DYNAMIC = 0x8005;
inline constexpr uint32_t MODINFO_METADATA_ENVP = 0x8006;
inline constexpr uint32_t MODINFO_METADATA_HOWTO = 0x8007;
inline constexpr uint32_t MODINFO_METADATA_KERNEND = 0x8008;
inline constexpr uint32_t MODINFO_METADATA_BOOTINFO = 0x9001;

extern caddr_t preload_metadata;
caddr_t preload_search_by_name(const char *name);
caddr_t preload_search_by_type(const char *type);
caddr_t preload_search_next_name(caddr_t base);
caddr_t preload_search_info(caddr_t mod, int inf);
void preload_delete_name(const char *name);
void preload_bootstrap_relocate(vm_offset_t offset);
// The 32-bit word at a record's data (0 for a missing record).
uint32_t preload_info_word(caddr_t data);

#endif
