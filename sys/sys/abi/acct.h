#ifndef _SYS_ABI_ACCT_H_
#define _SYS_ABI_ACCT_H_
// The accounting file's record, for the kernel and the tools and tests
// that read the file: 48 bytes each, little-endian, packed.
#include <cstdint>

struct __attribute__((packed)) acct {
	char ac_comm[16];        // the command name, not terminated when full
	uint16_t ac_utime;       // user time, comp_t
	uint16_t ac_stime;       // system time, comp_t
	uint16_t ac_etime;       // elapsed time, comp_t
	uint16_t ac_pad0;
	uint32_t ac_btime;       // start, seconds since the epoch
	uint32_t ac_uid;         // real uid
	uint32_t ac_gid;         // real gid
	uint16_t ac_mem;         // average memory use
	uint16_t ac_io;          // blocks read and written, comp_t
	uint32_t ac_tty;         // controlling terminal, ~0 when none
	uint8_t ac_flag;         // the low byte of the process's flags
	uint8_t ac_pad1[3];
};
static_assert(sizeof(struct acct) == 48, "accounting record layout");

// comp_t: a 3-bit base-8 exponent over a 13-bit mantissa, in 1/AHZ s.
inline constexpr int AHZ = 64;

// Process accounting flags (p_acflag), the record's ac_flag.
inline constexpr int AFORK = 0x01;    // forked but not executed
inline constexpr int ACORE = 0x08;    // dumped core
inline constexpr int AXSIG = 0x10;    // killed by a signal

#endif
