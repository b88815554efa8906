#ifndef _SYS_ABI_NFSLOCK_H_
#define _SYS_ABI_NFSLOCK_H_
// The records of the "nfslock" device between the NFS client and the lock
// daemon: little-endian host integers, packed.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t LOCKD_MSG_VERSION = 3;
inline constexpr uint32_t LOCKD_ANS_VERSION = 1;
inline constexpr uint32_t LOCKD_MSG_NFSV3 = 0x200;
inline constexpr uint32_t LOCKD_MSG_WAIT = 0x10;
inline constexpr int LOCKD_MSG_ADDRLEN = 128;
inline constexpr int LOCKD_MSG_FHLEN = 128;
inline constexpr int LOCKD_MSG_CREDLEN = 80;

struct __attribute__((packed)) lockd_time {
	int32_t tv_sec;
	int32_t tv_usec;
};

struct __attribute__((packed)) lockd_flock {
	int64_t l_start;
	int64_t l_len;
	int32_t l_pid;
	int16_t l_type;          // 1 read, 2 unlock, 3 write
	int16_t l_whence;        // 0 start, 1 current offset, 2 end
};

// A request, read from the device.
struct __attribute__((packed)) lockd_msg {
	uint64_t lm_reserved;
	uint32_t lm_version;     // LOCKD_MSG_VERSION
	int32_t lm_pid;
	struct lockd_time lm_start;
	int32_t lm_seq;
	struct lockd_flock lm_fl;
	uint32_t lm_wait;        // LOCKD_MSG_WAIT or 0
	uint32_t lm_getlk;       // 1 for a query
	uint8_t lm_addr[LOCKD_MSG_ADDRLEN];
	uint32_t lm_nfsv3;       // LOCKD_MSG_NFSV3 or 0
	uint32_t lm_fh_len;
	uint8_t lm_cred[LOCKD_MSG_CREDLEN];
	uint8_t lm_fh[LOCKD_MSG_FHLEN];
};
static_assert(sizeof(lockd_msg) == 404 && offsetof(lockd_msg, lm_fl) == 28 && offsetof(lockd_msg, lm_addr) == 60 &&
	offsetof(lockd_msg, lm_cred) == 196 && offsetof(lockd_msg, lm_fh) == 276);

// An answer, written to the device.
struct __attribute__((packed)) lockd_ans {
	uint32_t la_version;     // LOCKD_ANS_VERSION
	int32_t la_pid;
	struct lockd_time la_start;
	int32_t la_seq;          // -1: whatever the process waits for
	int32_t la_errno;
	int32_t la_set_getlk_pid;
	int32_t la_getlk_pid;
};
static_assert(sizeof(lockd_ans) == 32 && offsetof(lockd_ans, la_seq) == 16);

#endif
