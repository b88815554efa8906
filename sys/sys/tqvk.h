#ifndef _SYS_TQVK_H_
#define _SYS_TQVK_H_

// The multiplexed system call of the switch (slot 159).
#include "sys/abi/origin_event.h"
#include "sys/veriexec.h"
#include "sys/types.h"

struct file;
struct proc;
struct kevent;
struct thread;

inline constexpr int TQVK_PFE_DISCONNECT = 1;
inline constexpr int TQVK_VKB_RESTART = 2;
inline constexpr int TQVK_TVBD_NMI = 3;
inline constexpr int TQVK_MARK_SET = 4;
inline constexpr int TQVK_MARK_CLEAR = 5;
inline constexpr int TQVK_FIPS_ERROR = 6;
inline constexpr int TQVK_FIPS_SET = 7;
inline constexpr int TQVK_FIPS_GET = 8;
inline constexpr int TQVK_KEVENT_ALLPROC = 10;
inline constexpr int TQVK_CPU_BIND = 11;
inline constexpr int TQVK_CPU_UNBIND = 12;
inline constexpr int TQVK_ORIGIN_KEVENT = ORIGIN_EVENT_TQVK_CMD;

struct tqvksys_args {
	register_t cmd;
	register_t arg;
};
int tqvksys(struct thread *td, struct tqvksys_args *uap);

// Command 1's disconnect of every interface from the forwarding engines,
// filled in by the interface download.
extern void (*const tqvk_pfe_disconnect_all)(void);

// The FIPS level command 7 moves to from `current` when `requested`;
// *selftest_failed when the request reports a failed self-test (a panic).
int fips_level_transition(int current, int requested, bool *selftest_failed);
// Logs a FIPS error; in enforcing mode the system panics. 1 for a kernel
// process; any other process is ended by SIGABRT.
int fips_error(struct thread *td, int code, const char *text);

// The event queue's side of command 10: take the descriptor's file as a
// queue (its error), register one change without sleeping, let it go.
// Null until event queues exist: every descriptor is refused with EBADF.
struct tqvk_kqueue_ops {
	int (*acquire)(struct file *fp);
	int (*register_nosleep)(struct file *fp, struct kevent *kev, struct thread *td);
	void (*release)(struct file *fp);
};
extern const struct tqvk_kqueue_ops *tqvk_kqueue;

// Command 10: a process event for every process (kernel processes but
// init left out) on the caller's queue; superuser only.
int tqvk_kevent_allproc(struct thread *td, uvaddr_t arg);

// The processor-set calls (slots 484 to 488): logged, ENOSYS.
struct nosys_args;
int sys_cpuset(struct thread *td, struct nosys_args *uap);
int sys_cpuset_setid(struct thread *td, struct nosys_args *uap);
int sys_cpuset_getid(struct thread *td, struct nosys_args *uap);
int sys_cpuset_getaffinity(struct thread *td, struct nosys_args *uap);
int sys_cpuset_setaffinity(struct thread *td, struct nosys_args *uap);

// Performance-counter hooks of a one-processor machine.
int pmc_cpu_is_active(int cpu);
int pmc_cpu_is_disabled(int cpu);
int pmc_cpu_is_present(int cpu);
int pmc_cpu_is_primary(int cpu);
int pmc_cpu_max(void);
extern struct sx pmc_sx;

#endif
