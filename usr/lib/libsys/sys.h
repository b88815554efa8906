#ifndef _USR_SYS_H_
#define _USR_SYS_H_
// The system calls the test programs make, through the generated stubs,
// and the numbers they pass, from the system's own lists.
#include <stddef.h>
#include <stdint.h>

#define FCNTL_CONST(name, value) enum { name = (value) };
#define FILE_IOCTL(name, value) static const uint32_t name = (value);
#include "fcntl.def"
#undef FCNTL_CONST
#undef FILE_IOCTL
#define ERRNO(name, number, text) enum { name = (number) };
#include "errno.def"
#undef ERRNO
#define SIG_CONST(name, value) enum { name = (value) };
#define SIG_DISP(name, value) enum { name = (value) };
#include "signal.def"
#undef SIG_CONST
#undef SIG_DISP
#define RES_CONST(name, value) enum { name = (value) };
#define ITIMER_CONST(name, value) enum { name = (value) };
#include "resource.def"
#undef RES_CONST
#undef ITIMER_CONST
#define SCHED_CONST(name, value) enum { name = (value) };
#include "sched.def"
#undef SCHED_CONST
#define RB_CONST(name, value) enum { name = (value) };
#include "reboot.def"
#undef RB_CONST
#define MMAN_CONST(name, value) enum { name = (value) };
#include "mman.def"
#undef MMAN_CONST
#define POLL_CONST(name, value) enum { name = (value) };
#include "poll.def"
#undef POLL_CONST
#define RF_CONST(name, value) static const uint32_t name = (value);
#define WAIT_CONST(name, value) enum { name = (value) };
#include "fork.def"
#undef RF_CONST
#undef WAIT_CONST
#define IPC_CONST(name, value) enum { name = (value) };
#include "ipc.def"
#undef IPC_CONST
#define SYSCALL(name, number) enum { SYS_##name = (number) };
#include "syscalls.def"
#undef SYSCALL
#define ARM_CONST(name, value) static const uint32_t name = (value);
#include "armuser.def"
#undef ARM_CONST
#define EVENT_FILTER(name, value) enum { name = (value) };
#define EVENT_FLAG(name, value) enum { name = (value) };
#define EVENT_NOTE(name, value) static const uint32_t name = (value);
#define EVENT_CONST(name, value) enum { name = (value) };
#include "event.def"
#undef EVENT_FILTER
#undef EVENT_FLAG
#undef EVENT_NOTE
#undef EVENT_CONST
#include "kevent.h"
#define THR_CONST(name, value) enum { name = (value) };
#include "thr.def"
#undef THR_CONST
#define KSE_CONST(name, value) enum { name = (value) };
#include "kse.def"
#undef KSE_CONST

// The error number of the last failed call (the thread's own).
extern __thread int errno;

int __sys_open(const char *path, int flags, ...);
int __sys_write(int fd, const void *buf, size_t len);
int __sys_getpid(void);
int __sys_getppid(void);
int __sys_getuid(void);
int __sys_geteuid(void);
int __sys_kill(int pid, int sig);
int __sys_sigpending(void *set);
int __sys_fork(void);
int __sys_rfork(int flags);
int __sys_wait4(int pid, int *status, int options, void *rusage);
int __sys_sigaction(int sig, const void *act, void *oact);
int __sys_sigprocmask(int how, const void *set, void *oset);
int __sys_sigaltstack(const void *ss, void *oss);
int __sys_sigreturn(const void *uc);
int __sys_setitimer(int which, const void *value, void *ovalue);
int __sys_sysarch(int op, void *parms);
int __sys_close(int fd);
int __sys_read(int fd, void *buf, size_t len);
int __sys_pread(int fd, void *buf, size_t len, int pad, int64_t pos);
// The new offset's low word.
int __sys_lseek(int fd, int pad, int64_t pos, int whence);
int __sys_nanosleep(const void *rqtp, void *rmtp);
int __sys_kqueue(void);
// The read end in the low word, the write end in the high one; -1 in the
// low word on failure.
long long __sys_pipe(void);
int __sys_ioctl(int fd, unsigned long cmd, void *data);
int __sys_poll(void *fds, unsigned nfds, int timeout);
int __sys_kevent(int kq, const struct kevent *changes, int nchanges, struct kevent *events, int nevents,
    const void *timeout);
int __sys_gettimeofday(void *tv, void *tz);
int __sys_getrusage(int who, void *ru);
int __sys_setrlimit(int which, const void *rl);
int __sys_reboot(int howto);
int __sys_getrlimit(int which, void *rl);
void *__sys_mmap(void *addr, size_t len, int prot, int flags, int fd, int pad, int64_t pos);
int __sys_munmap(void *addr, size_t len);
int __sys_mprotect(void *addr, size_t len, int prot);
int __sys_minherit(void *addr, size_t len, int inherit);
int __sys_madvise(void *addr, size_t len, int behav);
int __sys_mlock(const void *addr, size_t len);
int __sys_munlock(const void *addr, size_t len);
int __sys_mlockall(int how);
int __sys_munlockall(void);
int __sys_mincore(const void *addr, size_t len, char *vec);
int __sys_msgget(int32_t key, int flags);
int __sys_msgsnd(int id, const void *msg, size_t len, int flags);
int __sys_msgrcv(int id, void *msg, size_t len, int32_t type, int flags);
int __sys_msgctl(int id, int cmd, void *buf);
int __sys_semget(int32_t key, int nsems, int flags);
int __sys_semop(int id, void *ops, size_t nops);
int __sys___semctl(int id, int num, int cmd, void *arg);
int __sys_shmget(int32_t key, size_t size, int flags);
void *__sys_shmat(int id, const void *addr, int flags);
int __sys_shmdt(const void *addr);
int __sys_shmctl(int id, int cmd, void *buf);
int __sys_msync(void *addr, size_t len, int flags);
int __sys_obreak(void *nsize);
int __sys_sbrk(int incr);
// Threads and user contexts.
int __sys_thr_new(void *param, int size);
int __sys_thr_create(const void *ctx, int32_t *id, int flags);
int __sys_thr_exit(int32_t *state);
int __sys_thr_self(int32_t *id);
int __sys_thr_kill(int32_t id, int sig);
int __sys_thr_suspend(const void *timeout);
int __sys_thr_wake(int32_t id);
int __sys_getcontext(void *ucp);
int __sys_setcontext(const void *ucp);
int __sys_swapcontext(void *oucp, const void *ucp);
// sysctl by name; 0, or -1 with errno.
int sysctl_name(const char *name, void *old, size_t *oldlenp, const void *new, size_t newlen);
void _exit(int status) __attribute__((noreturn));
extern char **environ;

// The action record of sigaction: handler, flags, 16-byte mask.
struct sys_sigaction {
	void (*sa_handler)(int, void *, void *);
	int sa_flags;
	uint32_t sa_mask[4];
};
_Static_assert(sizeof(struct sys_sigaction) == SIGACTION_LEN, "sigaction record");

// The first break (the end of the program's data).
extern char _end[];
#define MAP_FAILED ((void *)-1)

// Prints a line to the console.
void say(const char *fmt, ...);
// The time of day in nanoseconds (gettimeofday's microseconds), for
// programs that time themselves.
uint64_t now_ns(void);
// pipe(2): fd[0] the read end, fd[1] the write end; 0, or -1 with errno.
int pipe_fds(int fd[2]);
#endif
