#ifndef _SYS_ABI_ACL_H_
#define _SYS_ABI_ACL_H_

// POSIX.1e access control lists as user programs pass them: the current
// record (4088 bytes, also the kernel's) and the old one (388 bytes),
// little-endian, packed. C or C++, like sys/abi/stat.h.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define ABI_ACL_CONST(type, name, value) inline constexpr type name = value;
#else
#define static_assert _Static_assert
#define ABI_ACL_CONST(type, name, value) enum { name = (value) };
#endif

ABI_ACL_CONST(int, ACL_MAX_ENTRIES, 254)
ABI_ACL_CONST(int, OLDACL_MAX_ENTRIES, 32)
ABI_ACL_CONST(uint32_t, ACL_UNDEFINED_ID, 0xffffffffu)

// Tags.
ABI_ACL_CONST(uint32_t, ACL_USER_OBJ, 0x1)
ABI_ACL_CONST(uint32_t, ACL_USER, 0x2)
ABI_ACL_CONST(uint32_t, ACL_GROUP_OBJ, 0x4)
ABI_ACL_CONST(uint32_t, ACL_GROUP, 0x8)
ABI_ACL_CONST(uint32_t, ACL_MASK, 0x10)
ABI_ACL_CONST(uint32_t, ACL_OTHER, 0x20)

// Permissions.
ABI_ACL_CONST(uint32_t, ACL_EXECUTE, 0x1)
ABI_ACL_CONST(uint32_t, ACL_WRITE, 0x2)
ABI_ACL_CONST(uint32_t, ACL_READ, 0x4)
ABI_ACL_CONST(uint32_t, ACL_PERM_BITS, 0x7)

// Types: the old ones take the old record.
ABI_ACL_CONST(int, ACLTYPE_OLD_ACCESS, 0)
ABI_ACL_CONST(int, ACLTYPE_OLD_DEFAULT, 1)
ABI_ACL_CONST(int, ACL_TYPE_ACCESS, 2)
ABI_ACL_CONST(int, ACL_TYPE_DEFAULT, 3)

struct __attribute__((packed)) acl_entry {
	uint32_t ae_tag;
	uint32_t ae_id;
	uint32_t ae_perm;
	uint16_t ae_type;
	uint16_t ae_flags;
};
static_assert(sizeof(struct acl_entry) == 16, "layout");

struct __attribute__((packed)) acl {
	uint32_t max_entries;
	uint32_t entry_count;
	int32_t spare[4];
	struct acl_entry entries[254];
};
static_assert(sizeof(struct acl) == 4088, "layout");

struct __attribute__((packed)) old_acl_entry {
	uint32_t ae_tag;
	uint32_t ae_id;
	uint16_t ae_perm;
	uint16_t ae_reserved;
};
struct __attribute__((packed)) old_acl {
	int32_t entry_count;
	struct old_acl_entry entries[32];
};
static_assert(sizeof(struct old_acl_entry) == 12 && sizeof(struct old_acl) == 388, "layout");

#undef ABI_ACL_CONST
#ifndef __cplusplus
#undef static_assert
#endif

#endif
