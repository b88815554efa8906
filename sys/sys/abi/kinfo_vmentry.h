#ifndef _SYS_ABI_KINFO_VMENTRY_H_
#define _SYS_ABI_KINFO_VMENTRY_H_

// The record kern.proc.vmmap gives for each entry of a process's map, for
// code of either world: little-endian, packed. A record is its fixed part
// and the NUL-terminated path of its vnode, rounded up to 8 bytes.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define KVE_CONST(type, name, value) inline constexpr type name = (value);
#else
// As C for the ARM programs of usr/, after their own <stdint.h>.
#define static_assert _Static_assert
#define KVE_CONST(type, name, value) enum { name = (value) };
#endif

struct __attribute__((packed)) vmmap_entry_record {
	uint32_t kve_structsize;          // this record's bytes
	uint32_t kve_type;                // KVME_TYPE_*: the deepest backing object's
	uint64_t kve_start, kve_end;
	uint64_t kve_offset;              // into the object, bytes
	uint64_t kve_fileid;              // the vnode's file id (0 otherwise)
	uint32_t kve_fsid;                // the vnode's file-system id
	uint32_t kve_flags;               // KVME_FLAG_*
	uint32_t kve_resident;            // pages of the range mapped
	uint32_t kve_private_resident;    // the top object's pages when it is not shared
	uint32_t kve_protection;          // KVME_PROT_*
	uint32_t kve_ref_count, kve_shadow_count;   // of the top object
	uint8_t kve_spare[68];
	char kve_path[1024];              // the vnode's path, "" when none
};
static_assert(__builtin_offsetof(struct vmmap_entry_record, kve_resident) == 48 &&
	__builtin_offsetof(struct vmmap_entry_record, kve_path) == 136 && sizeof(struct vmmap_entry_record) == 1160,
	"layout");

KVE_CONST(size_t, KINFO_VMENTRY_FIXED, __builtin_offsetof(struct vmmap_entry_record, kve_path))

KVE_CONST(uint32_t, KVME_TYPE_NONE, 0)
KVE_CONST(uint32_t, KVME_TYPE_DEFAULT, 1)
KVE_CONST(uint32_t, KVME_TYPE_VNODE, 2)
KVE_CONST(uint32_t, KVME_TYPE_SWAP, 3)
KVE_CONST(uint32_t, KVME_TYPE_DEVICE, 4)
KVE_CONST(uint32_t, KVME_TYPE_PHYS, 5)
KVE_CONST(uint32_t, KVME_TYPE_DEAD, 6)
KVE_CONST(uint32_t, KVME_TYPE_SG, 7)
KVE_CONST(uint32_t, KVME_TYPE_UNKNOWN, 255)
KVE_CONST(uint32_t, KVME_FLAG_COW, 1)
KVE_CONST(uint32_t, KVME_FLAG_NEEDS_COPY, 2)
KVE_CONST(uint32_t, KVME_FLAG_NOCOREDUMP, 4)
KVE_CONST(uint32_t, KVME_PROT_READ, 1)
KVE_CONST(uint32_t, KVME_PROT_WRITE, 2)
KVE_CONST(uint32_t, KVME_PROT_EXEC, 4)

#endif
