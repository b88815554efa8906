#ifndef _SYS_RESOURCEVAR_H_
#define _SYS_RESOURCEVAR_H_

// Resource limits, usage statistics, the per-user records, run-time
// splitting and priorities.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/resource.h"
#include "sys/time.h"
#include "sys/types.h"

struct ksegrp;
struct proc;
struct thread;

// Delay tolerances: 0 is off, else at least this many ticks, at most
// DELAY_TOL_MAX.
inline constexpr int64_t DELAY_TOL_MIN = 400;
inline constexpr int64_t DELAY_TOL_MAX = 32767;

struct rlimit {
	int64_t rlim_cur;
	int64_t rlim_max;
};

struct plimit {
	struct rlimit pl_rlimit[RLIM_NLIMITS];
	int32_t pl_refcnt;
	struct mtx *pl_mtx;
};

struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	int32_t ru_maxrss;
	int32_t ru_ixrss;               // integral shared text size
	int32_t ru_idrss;               // integral unshared data
	int32_t ru_isrss;               // integral unshared stack
	int32_t ru_minflt;              // page reclaims
	int32_t ru_majflt;              // page faults
	int32_t ru_nswap;
	int32_t ru_inblock;
	int32_t ru_oublock;
	int32_t ru_msgsnd;
	int32_t ru_msgrcv;
	int32_t ru_nsignals;
	int32_t ru_nvcsw;               // voluntary context switches
	int32_t ru_nivcsw;              // involuntary
};

struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};

struct pstats {
	struct rusage p_ru;
	struct rusage p_cru;            // of the reaped children
	struct itimerval p_timer[3];
	struct uprof {
		uint32_t pr_base, pr_size, pr_off, pr_scale;
	} p_prof;
	struct timeval p_start;
};

struct uidinfo {
	LIST_ENTRY(uidinfo) ui_hash;
	int64_t ui_sbsize;              // socket-buffer reservations, bytes
	int32_t ui_proccnt;
	uid_t ui_uid;
	uint32_t ui_ref;
	struct mtx *ui_mtx;             // guards the counts
};

MALLOC_DECLARE(M_SUBPROC);
MALLOC_DECLARE(M_PLIMIT);

extern int print_calcru_msg;

// Limit records. lim_rlimit, lim_cur and lim_max: the caller holds the
// process lock. lim_cur_set/lim_max_set change the record in place (every
// sharer sees it): only for a short, restored change on the caller's own
// process, under its lock.
struct plimit *lim_alloc(void);
struct plimit *lim_hold(struct plimit *limp);
void lim_free(struct plimit *limp);
void lim_copy(struct plimit *dst, struct plimit *src);
void lim_rlimit(struct proc *p, int which, struct rlimit *rlp);
int64_t lim_cur(struct proc *p, int which);
int64_t lim_max(struct proc *p, int which);
void lim_cur_set(struct proc *p, int which, int64_t value);
void lim_max_set(struct proc *p, int which, int64_t value);
// Takes the process lock unless the caller holds it.
int kern_setrlimit(struct thread *td, u_int which, const struct rlimit *limp);

void uihashinit(void);
struct uidinfo *uifind(uid_t uid);
void uihold(struct uidinfo *uip);
void uifree(struct uidinfo *uip);
// Adds diff to the user's process count unless that would exceed a
// non-zero max; returns 0 when refused.
int chgproccnt(struct uidinfo *uip, int diff, int64_t max);
// Replaces *hiwat by to in the user's socket-buffer total; growth beyond
// max is refused (returns 0), shrinking always applies. Stores to in
// *hiwat and returns 1 when applied.
int chgsbsize(struct uidinfo *uip, uint32_t *hiwat, uint32_t to, int64_t max);

// User and system time of the live process (running threads included) and
// of its reaped children; the process lock is held.
void calcru(struct proc *p, struct timeval *up, struct timeval *sp);
void calccru(struct proc *p, struct timeval *up, struct timeval *sp);
// Splits an accounting record's run time by its ticks.
void calcru1(struct proc *p, struct cpu_account *ruxp, struct timeval *up, struct timeval *sp);
// Adds a reaped child's usage and accounting to a parent's.
void ruadd(struct rusage *ru, struct cpu_account *rux, const struct rusage *ru2, const struct cpu_account *rux2);
int kern_getrusage(struct thread *td, int who, struct rusage *rup);
// The 72-byte user record, little-endian.
void rusage_encode(const struct rusage *ru, unsigned char *b);

// Priorities. donice: the process is locked. rtp_to_pri, pri_to_rtp:
// sched_lock is held.
int donice(struct thread *td, struct proc *p, int n);
int rtp_to_pri(const struct rtprio *rtp, struct ksegrp *kg);
void pri_to_rtp(struct ksegrp *kg, struct rtprio *rtp);

// System calls.
struct getpriority_args {
	register_t which;
	register_t who;
};
struct setpriority_args {
	register_t which;
	register_t who;
	register_t prio;
};
struct getrusage_args {
	register_t who;
	uvaddr_t rusage;
};
struct ogetrlimit_args {
	u_int which;
	uvaddr_t rlp;
};
struct osetrlimit_args {
	u_int which;
	uvaddr_t rlp;
};
struct rtprio_args {
	register_t function;
	register_t pid;
	uvaddr_t rtp;
};
struct getrlimit_args {
	u_int which;
	uvaddr_t rlp;
};
struct setrlimit_args {
	u_int which;
	uvaddr_t rlp;
};
int sys_getpriority(struct thread *td, struct getpriority_args *uap);
int sys_setpriority(struct thread *td, struct setpriority_args *uap);
int sys_getrusage(struct thread *td, struct getrusage_args *uap);
int sys_ogetrlimit(struct thread *td, struct ogetrlimit_args *uap);
int sys_osetrlimit(struct thread *td, struct osetrlimit_args *uap);
int sys_rtprio(struct thread *td, struct rtprio_args *uap);
int sys_getrlimit(struct thread *td, struct getrlimit_args *uap);
int sys_setrlimit(struct thread *td, struct setrlimit_args *uap);

#endif
