#ifndef _SYS_UN_H_
#define _SYS_UN_H_

// Local-domain socket addresses: a path of the file-system name space.
#include <cstdint>

inline constexpr uint32_t SUN_PATHLEN = 104;

struct sockaddr_un {
	uint8_t sun_len;
	uint8_t sun_family;           // AF_LOCAL
	char sun_path[SUN_PATHLEN];   // NUL-terminated when shorter
};
static_assert(sizeof(struct sockaddr_un) == 106);

// The smallest address with a path byte: length, family, one character.
inline constexpr uint32_t SUN_MINLEN = 3;

// A credentials message as sent (the kernel fills it in) and as delivered
// to a receiver that asked for the sender's credentials (20 + 4 x groups).
inline constexpr uint32_t CMGROUP_MAX = 16;
struct __attribute__((packed)) cmsgcred {
	int32_t cmcred_pid;
	uint32_t cmcred_uid;     // real
	uint32_t cmcred_euid;
	uint32_t cmcred_gid;     // real
	int16_t cmcred_ngroups;
	uint16_t cmcred_pad;
	uint32_t cmcred_groups[CMGROUP_MAX];
};
static_assert(sizeof(struct cmsgcred) == 84);

struct __attribute__((packed)) sockcred {
	uint32_t sc_uid;
	uint32_t sc_euid;
	uint32_t sc_gid;
	uint32_t sc_egid;
	int32_t sc_ngroups;
	uint32_t sc_groups[CMGROUP_MAX];   // sc_ngroups of them are sent
};
inline constexpr uint32_t SOCKCREDSIZE(uint32_t ngroups) { return 20 + 4 * ngroups; }

#endif
