#ifndef _SYS_RESOURCEVAR_H_
#define _SYS_RESOURCEVAR_H_

// Resource limits, usage statistics and the per-user records: what process
// 0, fork and exit need of them. The limit and usage system calls come
// with their own work.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "sys/types.h"

inline constexpr int RLIMIT_CPU = 0;
inline constexpr int RLIMIT_FSIZE = 1;
inline constexpr int RLIMIT_DATA = 2;
inline constexpr int RLIMIT_STACK = 3;
inline constexpr int RLIMIT_CORE = 4;
inline constexpr int RLIMIT_RSS = 5;
inline constexpr int RLIMIT_MEMLOCK = 6;
inline constexpr int RLIMIT_NPROC = 7;
inline constexpr int RLIMIT_NOFILE = 8;
inline constexpr int RLIMIT_SBSIZE = 9;
inline constexpr int RLIMIT_VMEM = 10;
inline constexpr int RLIMIT_RQDELAY = 11;
inline constexpr int RLIMIT_SLPDELAY = 12;
inline constexpr int RLIM_NLIMITS = 13;

struct rlimit {
	int64_t rlim_cur;
	int64_t rlim_max;
};

struct plimit {
	struct rlimit pl_rlimit[RLIM_NLIMITS];
	int pl_refcnt;
	struct mtx *pl_mtx;
};

struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
	long ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals;
	long ru_nvcsw;                  // voluntary context switches
	long ru_nivcsw;                 // involuntary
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
	uid_t ui_uid;
	int ui_proccnt;
	int64_t ui_sbsize;              // socket-buffer reservations, bytes
	int ui_ref;
	struct mtx *ui_mtx;
};

MALLOC_DECLARE(M_SUBPROC);
MALLOC_DECLARE(M_PLIMIT);

struct plimit *lim_alloc(void);
struct plimit *lim_hold(struct plimit *limp);
void lim_free(struct plimit *limp);
void lim_copy(struct plimit *dst, struct plimit *src);
int64_t lim_cur(struct proc *p, int which);
void uihashinit(void);
struct uidinfo *uifind(uid_t uid);
void uihold(struct uidinfo *uip);
void uifree(struct uidinfo *uip);
// Adds diff to the user's process count unless that would exceed max;
// returns 0 when refused.
int chgproccnt(struct uidinfo *uip, int diff, int64_t max);
// Replaces *hiwat by to in the user's socket-buffer total; growth beyond
// max is refused (returns 0), shrinking always applies. Stores to in
// *hiwat and returns 1 when applied.
int chgsbsize(struct uidinfo *uip, uint32_t *hiwat, uint32_t to, int64_t max);
// Adds a reaped child's usage to a parent's.
void ruadd(struct rusage *ru, const struct rusage *ru2);

#endif
