#ifndef _SYS_ACCT_H_
#define _SYS_ACCT_H_
// Process accounting: one record per exiting process, appended to the file
// acct(2) names.
#include "sys/types.h"

struct thread;

// The record as the file holds it, little-endian.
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

// comp_t: 3-bit base-8 exponent over a 13-bit mantissa, in 1/64 s.
inline constexpr int AHZ = 64;

struct acct_args {
	uvaddr_t path;   // or 0: accounting off
};
int sys_acct(struct thread *td, struct acct_args *uap);
int acct_process(struct thread *td);
uint16_t encode_comp_t(uint64_t s, uint64_t us);
void acct_disable(struct thread *td);

#endif
