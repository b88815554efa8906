#ifndef _SYS_ABI_MAC_H_
#define _SYS_ABI_MAC_H_

// The label request a program passes to the label calls, the label socket
// options and the exec with a label (8 bytes), for code of either world.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

#define MAC_MAX_LABEL_BUF_LEN 8192    // largest buflen accepted
#define MAC_MAX_POLICY_NAME 32        // mac_syscall's name, NUL included

struct __attribute__((packed, aligned(4))) mac {
	uint32_t m_buflen;         // size of the text buffer
	uint32_t m_string;         // user address of the text buffer
};
static_assert(sizeof(struct mac) == 8, "mac layout");
static_assert(__builtin_offsetof(struct mac, m_string) == 4, "mac layout");

#endif
