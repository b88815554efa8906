#ifndef _SYS_ABI_KTRACE_H_
#define _SYS_ABI_KTRACE_H_
// The trace file, for the kernel that writes it and the tools and tests
// that read it: records of a 44-byte header, a fixed data part by type and
// a variable buffer, little-endian, packed.
#include <cstdint>

struct __attribute__((packed)) ktr_header {
	uint32_t ktr_len;        // data part plus buffer
	uint16_t ktr_type;       // KTR_*, KTR_DROP when records were lost before it
	uint16_t ktr_pad;
	int32_t ktr_pid;
	char ktr_comm[20];       // the process's name field, NUL-padded
	uint32_t ktr_sec;
	uint32_t ktr_usec;
	int32_t ktr_tid;
};
static_assert(sizeof(struct ktr_header) == 44, "trace header layout");

#define KTR_CONST(name, value) inline constexpr int name = (value);
#define KTR_FAC(name, value) inline constexpr uint32_t name = (value);
#include "sys/sys/abi/ktrace.def"
#undef KTR_CONST
#undef KTR_FAC
static_assert(KTRFAC_SYSCALL == 1u << KTR_SYSCALL && KTRFAC_SYSCTL == 1u << KTR_SYSCTL, "facility bit = 1 << type");

// Followed by ktr_narg 32-bit arguments.
struct __attribute__((packed)) ktr_syscall {
	uint16_t ktr_code;
	uint16_t ktr_narg;
};
static_assert(sizeof(struct ktr_syscall) == 4, "syscall record layout");

struct __attribute__((packed)) ktr_sysret {
	uint16_t ktr_code;
	uint16_t ktr_eosys;      // always 0
	int32_t ktr_error;
	int32_t ktr_retval;
};
static_assert(sizeof(struct ktr_sysret) == 12, "sysret record layout");

// Followed by the data moved.
struct __attribute__((packed)) ktr_genio {
	int32_t ktr_fd;
	int32_t ktr_rw;          // 0 read, 1 write
};
static_assert(sizeof(struct ktr_genio) == 8, "genio record layout");

struct __attribute__((packed)) ktr_psig {
	int32_t signo;
	uint32_t action;         // the handler's address
	int32_t code;
	uint32_t mask[4];        // the blocked signals
};
static_assert(sizeof(struct ktr_psig) == 28, "psig record layout");

struct __attribute__((packed)) ktr_csw {
	int32_t out;             // 1 switching out, 0 back in
	int32_t user;            // 1 in user mode
};
static_assert(sizeof(struct ktr_csw) == 8, "csw record layout");

#endif
