#ifndef _SYS_FCNTL_H_
#define _SYS_FCNTL_H_

// Open flags, the open-file flags they become, and the commands of fcntl
// and flock.
#include "sys/types.h"

// Open flags.
inline constexpr int O_RDONLY = 0x0000;
inline constexpr int O_WRONLY = 0x0001;
inline constexpr int O_RDWR = 0x0002;
inline constexpr int O_ACCMODE = 0x0003;
inline constexpr int O_NONBLOCK = 0x0004;
inline constexpr int O_APPEND = 0x0008;
inline constexpr int O_SHLOCK = 0x0010;
inline constexpr int O_EXLOCK = 0x0020;
inline constexpr int O_ASYNC = 0x0040;
inline constexpr int O_FSYNC = 0x0080;
inline constexpr int O_SYNC = 0x0080;
inline constexpr int O_NOFOLLOW = 0x0100;
inline constexpr int O_CREAT = 0x0200;
inline constexpr int O_TRUNC = 0x0400;
inline constexpr int O_EXCL = 0x0800;
inline constexpr int O_NOCTTY = 0x8000;
inline constexpr int O_DIRECT = 0x00010000;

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
inline constexpr uint32_t FDIRECT = O_DIRECT;
inline constexpr uint32_t FNDELAY = FNONBLOCK;
// The bits fcntl(F_SETFL) may change.
inline constexpr uint32_t FCNTLFLAGS = FAPPEND | FASYNC | FFSYNC | FNONBLOCK | FNOFOLLOW | FDIRECT;
static_assert(FCNTLFLAGS == 0x101cc);

static inline constexpr uint32_t FFLAGS(int oflags) { return (uint32_t)oflags + 1; }
static inline constexpr int OFLAGS(uint32_t fflags) { return (int)fflags - 1; }

// fcntl commands.
inline constexpr int F_DUPFD = 0;
inline constexpr int F_GETFD = 1;
inline constexpr int F_SETFD = 2;
inline constexpr int F_GETFL = 3;
inline constexpr int F_SETFL = 4;
inline constexpr int F_GETOWN = 5;
inline constexpr int F_SETOWN = 6;
inline constexpr int F_GETLK = 7;
inline constexpr int F_SETLK = 8;
inline constexpr int F_SETLKW = 9;

// Descriptor flags (filedesc.file_flags).
inline constexpr int FD_CLOEXEC = 1;

// Record-lock types and the advisory-lock operation's flags.
inline constexpr int F_RDLCK = 1;
inline constexpr int F_UNLCK = 2;
inline constexpr int F_WRLCK = 3;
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
inline constexpr size_t FLOCK32_SIZE = 24;

// flock operations.
inline constexpr int LOCK_SH = 0x01;
inline constexpr int LOCK_EX = 0x02;
inline constexpr int LOCK_NB = 0x04;
inline constexpr int LOCK_UN = 0x08;

// lseek whence.
inline constexpr int SEEK_SET = 0;
inline constexpr int SEEK_CUR = 1;
inline constexpr int SEEK_END = 2;

#endif
