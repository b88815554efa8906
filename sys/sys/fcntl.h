#ifndef _SYS_FCNTL_H_
#define _SYS_FCNTL_H_

// Open flags, the open-file flags they become, and the commands of fcntl
// and flock.
#include "sys/types.h"

#define FCNTL_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/fcntl.def"
#undef FCNTL_CONST

// Open-file flags (file.flags): the access mode plus one, every other bit
// the open flag it stands for.
inline constexpr uint32_t FREAD = 0x0001;
inline constexpr uint32_t FWRITE = 0x0002;
inline constexpr uint32_t FNONBLOCK = O_NONBLOCK;
inline constexpr uint32_t FAPPEND = O_APPEND;
inline constexpr uint32_t FASYNC = O_ASYNC;
inline constexpr uint32_t FFSYNC = O_FSYNC;
inline constexpr uint32_t FNOFOLLOW = O_NOFOLLOW;
inline constexpr uint32_t FHASLOCK = 0x4000;      // a whole-file lock taken through flock
// The open flags a file keeps.
inline constexpr int FMASK = 0x100cf;
inline constexpr uint32_t FDIRECT = O_DIRECT;
inline constexpr uint32_t FNDELAY = FNONBLOCK;
// The bits fcntl(F_SETFL) may change.
inline constexpr uint32_t FCNTLFLAGS = FAPPEND | FASYNC | FFSYNC | FNONBLOCK | FNOFOLLOW | FDIRECT;
static_assert(FCNTLFLAGS == 0x101cc);

static inline constexpr uint32_t FFLAGS(int oflags) { return (uint32_t)oflags + 1; }
static inline constexpr int OFLAGS(uint32_t fflags) { return (int)fflags - 1; }

// The advisory-lock operation's flags.
inline constexpr int F_WAIT = 0x010;
inline constexpr int F_FLOCK = 0x020;
inline constexpr int F_POSIX = 0x040;

// The record of F_GETLK/F_SETLK/F_SETLKW; 24 bytes at the user.
struct flock {
	off_t l_start;
	off_t l_len;
	pid_t l_pid;
	int16_t l_type;
	int16_t l_whence;
};

#endif
