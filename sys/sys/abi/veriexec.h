#ifndef _SYS_ABI_VERIEXEC_H_
#define _SYS_ABI_VERIEXEC_H_

// Verified execution as programs see it: the entry record and the commands
// of "veriexec", the state bits, the per-file flags, and the policy's call
// number. Shared by the kernel and the ARM programs of usr/ (as C, after
// their own <stdint.h>).
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

// Bits of the state word; they are only ever added.
#define VERIEXEC_STATE_LOADED 0x1
#define VERIEXEC_STATE_ACTIVE 0x2
#define VERIEXEC_STATE_ENFORCE 0x4
#define VERIEXEC_STATE_LOCKED 0x8

// Flags of a fingerprint entry.
#define VE_INDIRECT_ONLY 0x01
#define VE_PLAIN_FILE 0x02
#define VE_NO_DEBUG 0x04
#define VE_TRUSTED 0x08
#define VE_NO_FIPS 0x10

#define VERIEXEC_FPTYPELEN 16
#define VERIEXEC_PATHLEN 1024
#define VERIEXEC_FPLEN 64

struct __attribute__((packed)) veriexec_entry_request {
	uint8_t flags;
	char type[VERIEXEC_FPTYPELEN];
	char file[VERIEXEC_PATHLEN];
	uint8_t fingerprint[VERIEXEC_FPLEN];
};
static_assert(sizeof(struct veriexec_entry_request) == 1105, "veriexec_entry_request layout");
static_assert(__builtin_offsetof(struct veriexec_entry_request, file) == 17, "veriexec_entry_request layout");
static_assert(__builtin_offsetof(struct veriexec_entry_request, fingerprint) == 1041,
    "veriexec_entry_request layout");

// Commands of "veriexec" (group 'S').
#define VEIOC_LOAD_ENTRY 0x84515301u
#define VEIOC_SET_ACTIVE 0x20005302u
#define VEIOC_SET_ENFORCE 0x20005303u
#define VEIOC_SET_LOCKED 0x20005304u
#define VEIOC_DEBUG_LEVEL 0xc0045305u
#define VEIOC_DEBUG_CLEAR 0x20005306u
#define VEIOC_GET_STATE 0x40045307u
#define VEIOC_LOAD_REPLACE 0x84515308u
#define VEIOC_VERIFIED_IMAGE 0x80045309u

// The policy's call through mac_syscall("mac_veriexec", ...): the verdict
// on the file behind a descriptor.
#define MAC_VERIEXEC_CHECK_FD 1

#ifndef __cplusplus
#undef static_assert
#endif

#endif
