// Resource limits (a shared, copy-on-write record per process), per-user
// process and socket-buffer accounting, the split of run time into user
// and system time, and the nice and real-time priority calls.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Keeps the limit, per-user and CPU-time records of processes and serves the system calls that
// read or change them, along with nice and real-time priority. A limit change builds a fresh
// record, copies the old one into it under the process lock, swaps the pointer and drops one
// reference, so other holders of the old record see no change. Per-user records live in a hash
// table and are reference counted; the table lock is taken before a record's own lock. CPU usage
// is derived on demand by dividing measured run time in proportion to tick counts. The priority
// calls select processes first, then check visibility and permission on each while it is locked.
MALLOC_DEFINE(M_PLIMIT, "plimit", "plimit structures");
MALLOC_DEFINE(M_UIDINFO, "uidinfo", "uidinfo structures");

// Nonzero lets calcru1 print its run time warnings; the values are corrected either way.
int print_calcru_msg = 1;

LIST_HEAD(uihashhead, uidinfo);
static struct uihashhead *uihashtbl;
static u_long uihash;                  // bucket mask
// Guards the table and its chains. Where both are needed it is taken before a record's ui_mtx; the
// reverse order could deadlock against uifind.
static struct mtx uihashtbl_mtx;

// Masking picks the bucket, which works because hashinit makes the table a power of two long: with
// 64 buckets the mask is 63 and uid 1001 lands in bucket 41.
static inline struct uihashhead *UIHASH(uid_t uid) { return &uihashtbl[(u_long)uid & uihash]; }

// Limit records.

struct plimit *lim_alloc(void)
{
	// Not zeroed, so the limits hold garbage until the caller fills them, as kern_setrlimit does
	// with lim_copy before the record becomes visible.
	struct plimit *limp = (struct plimit *)malloc(sizeof(*limp), M_PLIMIT, M_WAITOK);
	limp->pl_refcnt = 1;
	// A pool mutex is shared with other objects and outlives the record, so lim_free has nothing
	// to destroy.
	limp->pl_mtx = mtx_pool_alloc(mtxpool_sleep);
	return limp;
}

struct plimit *lim_hold(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	limp->pl_refcnt++;
	mtx_unlock(limp->pl_mtx);
	return limp;
}

void lim_free(struct plimit *limp)
{
	mtx_lock(limp->pl_mtx);
	// The result is kept in a local because the record may be freed by another holder once the
	// lock is dropped. Only the caller that brings the count to 0 sees 0, so the record is freed
	// once.
	int left = --limp->pl_refcnt;
	mtx_unlock(limp->pl_mtx);
	if (left == 0)
		free(limp, M_PLIMIT);
}

void lim_copy(struct plimit *dst, struct plimit *src)
{
	for (int i = 0; i < RLIM_NLIMITS; i++)
		dst->pl_rlimit[i] = src->pl_rlimit[i];
}

// The native vector has no limit-fixing hook, so the copy is the record's.
void lim_rlimit(struct proc *p, int which, struct rlimit *rlp) { *rlp = p->p_limit->pl_rlimit[which]; }

int64_t lim_cur(struct proc *p, int which)
{
	struct rlimit rl;
	lim_rlimit(p, which, &rl);
	return rl.rlim_cur;
}

int64_t lim_max(struct proc *p, int which)
{
	struct rlimit rl;
	lim_rlimit(p, which, &rl);
	return rl.rlim_max;
}

// Writes into the current record in place, without the copy kern_setrlimit makes, so every process
// sharing that record would see the new value.
void lim_cur_set(struct proc *p, int which, int64_t value)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_limit->pl_rlimit[which].rlim_cur = value;
}

void lim_max_set(struct proc *p, int which, int64_t value)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_limit->pl_rlimit[which].rlim_max = value;
}

static inline void lower_to(int64_t *v, int64_t max)
{
	if (*v > max)
		*v = max;
}

// A delay tolerance in ticks: 0 stays off, small values are raised to the
// least worth reporting, large ones (infinity among them) capped.
static int64_t delay_tolerance(int64_t v)
{
	if (v > 0 && v < DELAY_TOL_MIN)
		return DELAY_TOL_MIN;
	if (v > DELAY_TOL_MAX)
		return DELAY_TOL_MAX;
	return v;
}

// Sets one limit for the calling process. The request is normalised, checked against the old hard
// limit, clamped per resource and then published in a new record. It may be entered with the
// process lock held, and leaves the lock as it found it.
int kern_setrlimit(struct thread *td, u_int which, const struct rlimit *limp)
{
	// The index is unsigned, so a negative number from user space becomes huge and is refused here
	// too.
	if (which >= (u_int)RLIM_NLIMITS)
		return EINVAL;
	struct rlimit lim = *limp;
	// Negative values stand for infinity. They are converted before the privilege check, so asking
	// for -1 under a finite hard limit counts as raising it.
	if (lim.rlim_cur < 0)
		lim.rlim_cur = RLIM_INFINITY;
	if (lim.rlim_max < 0)
		lim.rlim_max = RLIM_INFINITY;

	// Allocated before the lock is taken below, since M_WAITOK may sleep. The error path must
	// therefore give it back.
	struct plimit *newlim = lim_alloc();
	struct proc *p = td->td_proc;
	// The executable policy engine calls in with the process locked.
	bool locked_here = !PROC_LOCKED(p);
	if (locked_here)
		PROC_LOCK(p);
	struct plimit *oldlim = p->p_limit;
	const struct rlimit *old = &oldlim->pl_rlimit[which];
	// Compared with the old hard limit before soft is cut down to the new hard one. With an old
	// hard limit of 100, a request for soft 200 and hard 50 needs privilege, although it would end
	// as 50 and 50.
	if (lim.rlim_cur > old->rlim_max || lim.rlim_max > old->rlim_max) {
		int error = suser(td);
		if (error != 0) {
			if (locked_here)
				PROC_UNLOCK(p);
			lim_free(newlim);
			return error;
		}
	}
	if (lim.rlim_cur > lim.rlim_max)
		lim.rlim_cur = lim.rlim_max;
	// Copied under the process lock, so a change to another limit made by a second thread just
	// before is carried over, not lost.
	lim_copy(newlim, oldlim);

	switch (which) {
	case RLIMIT_CPU:
		mtx_lock_spin(&sched_lock);
		// A second copy of the soft limit, guarded by sched_lock; it has to change together with
		// the record.
		p->p_cpulimit = lim.rlim_cur;
		mtx_unlock_spin(&sched_lock);
		break;
	case RLIMIT_DATA:
		lower_to(&lim.rlim_cur, (int64_t)maxdsiz);
		lower_to(&lim.rlim_max, (int64_t)maxdsiz);
		break;
	case RLIMIT_STACK:
		// The stack region is not reserved at its maximum here, so only
		// the value changes.
		lower_to(&lim.rlim_cur, (int64_t)maxssiz);
		lower_to(&lim.rlim_max, (int64_t)maxssiz);
		break;
	case RLIMIT_NPROC:
		lower_to(&lim.rlim_cur, maxprocperuid);
		lower_to(&lim.rlim_max, maxprocperuid);
		// At least one process stays allowed: a request for 0 is stored as 1.
		if (lim.rlim_cur < 1)
			lim.rlim_cur = 1;
		if (lim.rlim_max < 1)
			lim.rlim_max = 1;
		break;
	case RLIMIT_NOFILE:
		lower_to(&lim.rlim_cur, maxfilesperproc);
		lower_to(&lim.rlim_max, maxfilesperproc);
		break;
	case RLIMIT_RQDELAY:
		lim.rlim_cur = delay_tolerance(lim.rlim_cur);
		// The record and the process field get the same adjusted tolerance, so a later read
		// returns the value in effect.
		p->p_rqdelay_tol = (int)lim.rlim_cur;
		break;
	case RLIMIT_SLPDELAY:
		lim.rlim_cur = delay_tolerance(lim.rlim_cur);
		p->p_slpdelay_tol = (int)lim.rlim_cur;
		break;
	}

	newlim->pl_rlimit[which] = lim;
	p->p_limit = newlim;
	if (locked_here)
		PROC_UNLOCK(p);
	// Drops only this process's reference; the old record lives on while others hold it.
	lim_free(oldlim);
	return 0;
}

// The 16-byte record: soft then hard, 64-bit little-endian each.
int sys_setrlimit(struct thread *td, struct setrlimit_args *uap)
{
	unsigned char b[16];
	int error = copyin(uap->rlp, b, sizeof(b));
	if (error != 0)
		return error;
	struct rlimit lim = {(int64_t)le64dec(b), (int64_t)le64dec(b + 8)};
	return kern_setrlimit(td, uap->which, &lim);
}

int sys_osetrlimit(struct thread *td, struct osetrlimit_args *uap)
{
	unsigned char b[8];
	int error = copyin(uap->rlp, b, sizeof(b));
	if (error != 0)
		return error;
	// Widened with their sign: -1 stays -1, which means infinity.
	struct rlimit lim = {(int64_t)(int32_t)le32dec(b), (int64_t)(int32_t)le32dec(b + 4)};
	return kern_setrlimit(td, uap->which, &lim);
}

// Copies both values under the process lock, so soft and hard come from the same record and the
// copyout can run unlocked.
static int getrlimit_locked(struct thread *td, u_int which, struct rlimit *rl)
{
	if (which >= (u_int)RLIM_NLIMITS)
		return EINVAL;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	lim_rlimit(p, (int)which, rl);
	PROC_UNLOCK(p);
	return 0;
}

int sys_getrlimit(struct thread *td, struct getrlimit_args *uap)
{
	struct rlimit rl;
	int error = getrlimit_locked(td, uap->which, &rl);
	if (error != 0)
		return error;
	unsigned char b[16];
	le64enc(b, (uint64_t)rl.rlim_cur);
	le64enc(b + 8, (uint64_t)rl.rlim_max);
	return copyout(b, uap->rlp, sizeof(b));
}

int sys_ogetrlimit(struct thread *td, struct ogetrlimit_args *uap)
{
	struct rlimit rl;
	int error = getrlimit_locked(td, uap->which, &rl);
	if (error != 0)
		return error;
	// The old record has 32-bit fields, so larger limits are reported as INT32_MAX: a limit of
	// 8589934592 reads as 2147483647 instead of being truncated to 0.
	lower_to(&rl.rlim_cur, INT32_MAX);
	lower_to(&rl.rlim_max, INT32_MAX);
	unsigned char b[8];
	le32enc(b, (uint32_t)rl.rlim_cur);
	le32enc(b + 4, (uint32_t)rl.rlim_max);
	return copyout(b, uap->rlp, sizeof(b));
}

// Per-user records.

void uihashinit(void)
{
	// Must run before the first uifind, which uses both the table and its lock.
	uihashtbl = (struct uihashhead *)hashinit(maxproc / 16, M_UIDINFO, &uihash);
	mtx_init(&uihashtbl_mtx, "uidinfo hash", nullptr, MTX_DEF);
}

// Expects uihashtbl_mtx to be held and takes no reference; the result stays valid only until that
// lock is dropped.
static struct uidinfo *uilookup(uid_t uid)
{
	struct uidinfo *uip;
	LIST_FOREACH(uip, UIHASH(uid), ui_hash)
		if (uip->ui_uid == uid)
			return uip;
	return nullptr;
}

// Returns the record for a uid, creating it on first use, with a reference the caller must give
// back through uifree.
struct uidinfo *uifind(uid_t uid)
{
	mtx_lock(&uihashtbl_mtx);
	struct uidinfo *uip = uilookup(uid);
	if (uip == nullptr) {
		mtx_unlock(&uihashtbl_mtx);
		// Allocated unlocked: it may sleep.
		struct uidinfo *fresh = (struct uidinfo *)malloc(sizeof(*fresh), M_UIDINFO, M_WAITOK | M_ZERO);
		mtx_lock(&uihashtbl_mtx);
		// Another thread may have made it meanwhile.
		if ((uip = uilookup(uid)) != nullptr)
			free(fresh, M_UIDINFO);
		else {
			uip = fresh;
			uip->ui_mtx = mtx_pool_alloc(mtxpool_sleep);
			uip->ui_uid = uid;
			LIST_INSERT_HEAD(UIHASH(uid), uip, ui_hash);
		}
	}
	// Taken while the table is still locked; otherwise uifree could unlink and free the record
	// between the lookup and the hold.
	uihold(uip);
	mtx_unlock(&uihashtbl_mtx);
	return uip;
}

void uihold(struct uidinfo *uip)
{
	mtx_lock(uip->ui_mtx);
	uip->ui_ref++;
	mtx_unlock(uip->ui_mtx);
}

void uifree(struct uidinfo *uip)
{
	mtx_lock(uip->ui_mtx);
	// The common case ends here without touching the table lock.
	if (--uip->ui_ref != 0) {
		mtx_unlock(uip->ui_mtx);
		return;
	}
	// Possibly the last: retake it with the hash lock first, as a lookup
	// may have found the record in between.
	uip->ui_ref++;
	mtx_unlock(uip->ui_mtx);
	mtx_lock(&uihashtbl_mtx);
	mtx_lock(uip->ui_mtx);
	// Example: one reference drops to 0 and is put back to 1. If uifind takes one before the table
	// lock is ours, the count is 2, falls to 1 here and the record stays. If nobody did, it
	// reaches 0 with the table locked, so no lookup can find it again.
	if (--uip->ui_ref != 0) {
		mtx_unlock(uip->ui_mtx);
		mtx_unlock(&uihashtbl_mtx);
		return;
	}
	LIST_REMOVE(uip, ui_hash);
	mtx_unlock(&uihashtbl_mtx);
	if (uip->ui_sbsize != 0)
		printf("freeing uidinfo: uid = %d, sbsize = %jd\n", uip->ui_uid, (intmax_t)uip->ui_sbsize);
	if (uip->ui_proccnt != 0)
		printf("freeing uidinfo: uid = %d, proccnt = %ld\n", uip->ui_uid, (long)uip->ui_proccnt);
	mtx_unlock(uip->ui_mtx);
	free(uip, M_UIDINFO);
}

// Returns 1 if the count was changed and 0 if the increase would pass max. A max of 0 means no
// limit, and decreases are not refused. With 9 processes and a max of 10, adding 1 succeeds and
// adding another fails.
int chgproccnt(struct uidinfo *uip, int diff, int64_t max)
{
	mtx_lock(uip->ui_mtx);
	if (diff > 0 && max != 0 && (int64_t)uip->ui_proccnt + diff > max) {
		mtx_unlock(uip->ui_mtx);
		return 0;
	}
	uip->ui_proccnt += diff;
	if (uip->ui_proccnt < 0)
		printf("negative proccnt for uid = %d\n", uip->ui_uid);
	mtx_unlock(uip->ui_mtx);
	return 1;
}

int chgsbsize(struct uidinfo *uip, uint32_t *hiwat, uint32_t to, int64_t max)
{
	mtx_lock(uip->ui_mtx);
	// Replaces this buffer's old share with the new one: a total of 5000 with *hiwat 1000 and to
	// 3000 becomes 7000. Only growth is tested against max, so a user already over the limit can
	// still shrink. Unlike in chgproccnt, a max of 0 is a real limit.
	int64_t total = uip->ui_sbsize + (int64_t)to - (int64_t)*hiwat;
	if (to > *hiwat && total > max) {
		mtx_unlock(uip->ui_mtx);
		return 0;
	}
	uip->ui_sbsize = total;
	mtx_unlock(uip->ui_mtx);
	*hiwat = to;
	if (total < 0)
		printf("negative sbsize for uid = %d\n", uip->ui_uid);
	return 1;
}

// Usage.

static void usec_to_timeval(uint64_t usec, struct timeval *tv)
{
	tv->tv_sec = (time_t)(usec / 1000000);
	tv->tv_usec = (suseconds_t)(usec % 1000000);
}

// Divides the run time in ruxp into user, system and interrupt microseconds by tick share, and
// stores the results back as the floor for the next call. The three always add up to the total
// used.
void calcru1(struct proc *p, struct cpu_account *ruxp, struct timeval *up, struct timeval *sp)
{
	uint64_t ut = ruxp->rux_uticks, st = ruxp->rux_sticks, it = ruxp->rux_iticks;
	uint64_t tt = ut + st + it;
	if (tt == 0) {
		// No tick has seen it: call it all system time.
		st = 1;
		tt = 1;
	}
	const struct bintime *rt = &ruxp->rux_runtime;
	// Only the top 32 bits of the fraction are used, so the product fits in 64 bits. Half a second
	// has 0x80000000 there, which gives 500000.
	uint64_t tu = (uint64_t)(int64_t)rt->sec * 1000000 + (((uint64_t)(uint32_t)(rt->frac >> 32) * 1000000) >> 32);
	uint64_t ptu = ruxp->rux_uu + ruxp->rux_su + ruxp->rux_iu;
	if (tu < ptu) {
		if (print_calcru_msg)
			printf("calcru: runtime went backwards from %ju usec to %ju usec for pid %d (%s)\n",
			    (uintmax_t)ptu, (uintmax_t)tu, p->p_pid, p->p_comm);
		tu = ptu;
	}
	if ((int64_t)tu < 0) {
		if (print_calcru_msg)
			printf("calcru: negative runtime of %jd usec for pid %d (%s)\n", (intmax_t)tu, p->p_pid,
			    p->p_comm);
		tu = ptu;
	}

	// Equals ut * tu / tt rounded down, but avoids multiplying by the whole of tu, which could
	// overflow. With 3 user ticks, 1 system tick and 10 usec: uu = 3*2 + 6/4 = 7 and su = 1*2 +
	// 2/4 = 2.
	uint64_t uu = ut * (tu / tt) + (ut * (tu % tt)) / tt;
	uint64_t su = st * (tu / tt) + (st * (tu % tt)) / tt;
	// Takes the remainder, so rounding loss lands here: 1 usec in that example, even with no
	// interrupt ticks.
	uint64_t iu = tu - uu - su;
	// Suppose 7, 2 and 1 usec were reported, and now there are 3 user and 5 system ticks over 12
	// usec. The plain split gives 4, 7 and 1, so user time would fall. It is held at 7; system
	// gets 5*5/5 = 5, cut to 12-7-1 = 4 to leave room for the earlier interrupt time; interrupt
	// gets 1. The sum is still 12.
	if (uu < ruxp->rux_uu || su < ruxp->rux_su || iu < ruxp->rux_iu) {
		// Keep every reported time from going back.
		if (uu < ruxp->rux_uu)
			uu = ruxp->rux_uu;
		else if (uu + ruxp->rux_su + ruxp->rux_iu > tu)
			uu = tu - ruxp->rux_su - ruxp->rux_iu;
		if (st == 0)
			su = ruxp->rux_su;
		else {
			su = ((tu - uu) * st) / (st + it);
			if (su < ruxp->rux_su)
				su = ruxp->rux_su;
			else if (uu + su + ruxp->rux_iu > tu)
				su = tu - uu - ruxp->rux_iu;
		}
		iu = tu - uu - su;
	}
	ruxp->rux_uu = uu;
	ruxp->rux_su = su;
	ruxp->rux_iu = iu;
	usec_to_timeval(uu, up);
	usec_to_timeval(su, sp);
}

// Works on a copy of the account, adds the unfinished slices of threads now on a CPU, and splits
// the sum with calcru1.
void calcru(struct proc *p, struct timeval *up, struct timeval *sp)
{
	void (*hook)(struct cpu_account *, const struct bintime *, int) =
	    wpf != nullptr && wpf->props != nullptr ? wpf->props->cpu_account_hook : nullptr;
	mtx_lock_spin(&sched_lock);
	struct cpu_account rux = p->p_rux;
	struct bintime now;
	bool have_now = false;
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		if (!TD_IS_RUNNING(td) || td->td_oncpu == NOCPU)
			continue;
		// The clock is read once, and only if some thread is running, so all slices end at the
		// same instant.
		if (!have_now) {
			binuptime(&now);
			have_now = true;
		}
		struct bintime run = now;
		bintime_sub(&run, &cpuid_to_pcpu[td->td_oncpu]->pc_switchtime);
		bintime_add(&rux.rux_runtime, &run);
		if (hook != nullptr)
			hook(&rux, &now, 0);
	}
	mtx_unlock_spin(&sched_lock);
	calcru1(p, &rux, up, sp);
	// Only the reported times go back, as the floor for later calls. The run time stays out
	// because it includes slices still in progress, which the next call would add again.
	p->p_rux.rux_uu = rux.rux_uu;
	p->p_rux.rux_su = rux.rux_su;
	p->p_rux.rux_iu = rux.rux_iu;
}

// Passes the children's account itself, so calcru1 updates its floor in place.
void calccru(struct proc *p, struct timeval *up, struct timeval *sp) { calcru1(p, &p->p_crux, up, sp); }

// Adds one process's usage to another total. The timevals in ru are left alone, since they are
// computed from the cpu_account when asked for.
void ruadd(struct rusage *ru, struct cpu_account *rux, const struct rusage *ru2, const struct cpu_account *rux2)
{
	bintime_add(&rux->rux_runtime, &rux2->rux_runtime);
	rux->rux_uticks += rux2->rux_uticks;
	rux->rux_sticks += rux2->rux_sticks;
	rux->rux_iticks += rux2->rux_iticks;
	rux->rux_uu += rux2->rux_uu;
	rux->rux_su += rux2->rux_su;
	rux->rux_iu += rux2->rux_iu;
	// A peak, so the larger one is kept instead of a sum.
	if (ru->ru_maxrss < ru2->ru_maxrss)
		ru->ru_maxrss = ru2->ru_maxrss;
	int32_t *ip = &ru->ru_ixrss;
	const int32_t *ip2 = &ru2->ru_ixrss;
	// Walks the counters as one array, so the fields from ru_ixrss through ru_nivcsw must stay
	// adjacent and 32 bits wide.
	for (int32_t *end = &ru->ru_nivcsw; ip <= end; ip++, ip2++)
		*ip += *ip2;
}

int kern_getrusage(struct thread *td, int who, struct rusage *rup)
{
	struct proc *p = td->td_proc;
	int error = 0;
	PROC_LOCK(p);
	switch (who) {
	case RUSAGE_SELF:
		*rup = p->p_stats->p_ru;
		// Overwrites the two times just copied from the stored usage with freshly computed ones.
		calcru(p, &rup->ru_utime, &rup->ru_stime);
		break;
	case RUSAGE_CHILDREN:
		*rup = p->p_stats->p_cru;
		calccru(p, &rup->ru_utime, &rup->ru_stime);
		break;
	default:
		error = EINVAL;
		break;
	}
	PROC_UNLOCK(p);
	return error;
}

void rusage_encode(const struct rusage *ru, unsigned char *b)
{
	// The array order is the layout user space reads. The buffer must hold 18 * 4 = 72 bytes.
	int32_t w[18] = {ru->ru_utime.tv_sec, ru->ru_utime.tv_usec, ru->ru_stime.tv_sec, ru->ru_stime.tv_usec,
		ru->ru_maxrss, ru->ru_ixrss, ru->ru_idrss, ru->ru_isrss, ru->ru_minflt, ru->ru_majflt, ru->ru_nswap,
		ru->ru_inblock, ru->ru_oublock, ru->ru_msgsnd, ru->ru_msgrcv, ru->ru_nsignals, ru->ru_nvcsw,
		ru->ru_nivcsw};
	for (int i = 0; i < 18; i++)
		le32enc(b + i * 4, (uint32_t)w[i]);
}

int sys_getrusage(struct thread *td, struct getrusage_args *uap)
{
	struct rusage ru;
	int error = kern_getrusage(td, uap->who, &ru);
	if (error != 0)
		return error;
	unsigned char b[RUSAGE_RECORD_SIZE];
	rusage_encode(&ru, b);
	return copyout(b, uap->rusage, sizeof(b));
}

// Priorities.

int donice(struct thread *td, struct proc *p, int n)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	int error = p_cansched(td, p);
	if (error != 0)
		return error;
	if (n > PRIO_MAX)
		n = PRIO_MAX;
	if (n < PRIO_MIN)
		n = PRIO_MIN;
	// A lower value is more favourable and needs privilege: going from 5 to 10 is open to a
	// permitted caller, going from 5 to 3 is not. Coming after the clamp, the test sees the value
	// that would really be set.
	if (n < p->p_nice && suser(td) != 0)
		return EACCES;
	mtx_lock_spin(&sched_lock);
	sched_nice(p, n);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// What getpriority and setpriority do with each selected process.
struct prio_walk {
	bool set;
	int prio;                 // set: the value to give
	int low;                  // get: the lowest nice value seen
	int found;                // set: processes counted
	int error;                // set: of the last donice
};

// One selected, locked process. A set by process id counts one that
// exists even when the caller cannot see it (and leaves it alone).
static void prio_visit(struct thread *td, struct proc *p, struct prio_walk *w, bool count_unseen)
{
	if (p_cansee(td, p) != 0) {
		// With found raised and error still 0, sys_setpriority reports success instead of ESRCH.
		if (w->set && count_unseen)
			w->found++;
		return;
	}
	if (w->set) {
		w->error = donice(td, p, w->prio);
		w->found++;
	} else if (p->p_nice < w->low)
		w->low = p->p_nice;
}

// Finds the processes that which and who name, and applies the walk to each under its lock. It
// fails only for an unknown which; an empty selection returns 0 and the callers detect it from w.
static int prio_select(struct thread *td, int which, int who, struct prio_walk *w)
{
	struct proc *curp = td->td_proc;
	switch (which) {
	case PRIO_PROCESS:
		if (who == 0) {
			PROC_LOCK(curp);
			if (w->set) {
				w->error = donice(td, curp, w->prio);
				w->found++;
			} else
				w->low = curp->p_nice;
			PROC_UNLOCK(curp);
		} else {
			// pfind returns the process locked, hence the unlock after the visit.
			struct proc *p = pfind(who);
			if (p == nullptr)
				break;
			prio_visit(td, p, w, true);
			PROC_UNLOCK(p);
		}
		break;
	case PRIO_PGRP: {
		sx_slock(&proctree_lock);
		struct pgrp *pg;
		if (who == 0) {
			pg = curp->p_pgrp;
			// pgfind returns the group locked, so the caller's own group is locked by hand to
			// match the shared unlock below. The order is proctree_lock, group, then process.
			mtx_lock(&pg->pg_mtx);
		} else if ((pg = pgfind(who)) == nullptr) {
			sx_sunlock(&proctree_lock);
			break;
		}
		struct proc *p;
		LIST_FOREACH(p, &pg->pg_members, p_pglist) {
			PROC_LOCK(p);
			prio_visit(td, p, w, false);
			PROC_UNLOCK(p);
		}
		mtx_unlock(&pg->pg_mtx);
		sx_sunlock(&proctree_lock);
		break;
	}
	case PRIO_USER: {
		if (who == 0)
			who = (int)td->td_ucred->cr_uid;
		sx_slock(&allproc_lock);
		struct proc *p;
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			// One still being made has no settled credential.
			if (p->p_state != PRS_NEW && p->p_ucred != nullptr && p->p_ucred->cr_uid == (uid_t)who)
				prio_visit(td, p, w, false);
			PROC_UNLOCK(p);
		}
		sx_sunlock(&allproc_lock);
		break;
	}
	default:
		return EINVAL;
	}
	return 0;
}

int sys_getpriority(struct thread *td, struct getpriority_args *uap)
{
	// Starts one above the highest nice value, so an unchanged low means that no visible process
	// matched.
	struct prio_walk w = {false, 0, PRIO_MAX + 1, 0, 0};
	int error = prio_select(td, uap->which, uap->who, &w);
	if (error != 0)
		return error;
	if (w.low == PRIO_MAX + 1)
		return ESRCH;
	td->td_retval[0] = w.low;
	return 0;
}

int sys_setpriority(struct thread *td, struct setpriority_args *uap)
{
	struct prio_walk w = {true, uap->prio, 0, 0, 0};
	int error = prio_select(td, uap->which, uap->who, &w);
	if (error != 0)
		return error;
	if (w.found == 0 && w.error == 0)
		return ESRCH;
	return w.error;
}

// Applies a class and a priority within it to a thread group. Both are validated before anything
// changes, so EINVAL leaves the group as it was.
int rtp_to_pri(const struct rtprio *rtp, struct ksegrp *kg)
{
	mtx_assert(&sched_lock, MA_OWNED);
	if (rtp->prio > RTP_PRIO_MAX)
		return EINVAL;
	int newpri;
	switch (RTP_PRIO_BASE(rtp->type)) {
	case RTP_PRIO_REALTIME:
		// The request is an offset into the class's band: real-time priority 5 becomes
		// PRI_MIN_REALTIME + 5. pri_to_rtp subtracts the same base.
		newpri = PRI_MIN_REALTIME + rtp->prio;
		break;
	case RTP_PRIO_NORMAL:
		newpri = PRI_MIN_TIMESHARE + rtp->prio;
		break;
	case RTP_PRIO_IDLE:
		newpri = PRI_MIN_IDLE + rtp->prio;
		break;
	default:
		return EINVAL;
	}
	// Gets the full type, not the base, so the first-in-first-out bit is kept.
	sched_class(kg, rtp->type);
	kg->kg_user_pri = (uint8_t)newpri;
	// The calling thread is moved at once if it belongs to this group; no other thread's current
	// priority is touched here.
	if (curthread->td_ksegrp == kg)
		sched_prio(curthread, kg->kg_user_pri);
	return 0;
}

void pri_to_rtp(struct ksegrp *kg, struct rtprio *rtp)
{
	mtx_assert(&sched_lock, MA_OWNED);
	switch (RTP_PRIO_BASE(kg->kg_pri_class)) {
	case RTP_PRIO_REALTIME:
		rtp->prio = (uint16_t)(kg->kg_user_pri - PRI_MIN_REALTIME);
		break;
	case RTP_PRIO_NORMAL:
		rtp->prio = (uint16_t)(kg->kg_user_pri - PRI_MIN_TIMESHARE);
		break;
	case RTP_PRIO_IDLE:
		rtp->prio = (uint16_t)(kg->kg_user_pri - PRI_MIN_IDLE);
		break;
	default:
		// prio is left untouched for a class outside the three, so callers must initialise it.
		break;
	}
	rtp->type = kg->kg_pri_class;
}

int sys_rtprio(struct thread *td, struct rtprio_args *uap)
{
	struct proc *curp = td->td_proc;
	struct rtprio rtp = {0, 0};
	int cierror = 0;
	if (uap->function == RTP_SET) {
		unsigned char b[4];
		// Read before any lock is taken, since touching user memory may sleep. A failure is kept
		// in cierror and reported only after the process lookup and permission check; rtp is not
		// used before that.
		cierror = copyin(uap->rtp, b, sizeof(b));
		rtp.type = le16dec(b);
		rtp.prio = le16dec(b + 2);
	}
	struct proc *p;
	if (uap->pid == 0) {
		p = curp;
		PROC_LOCK(p);
	} else if ((p = pfind(uap->pid)) == nullptr)
		return ESRCH;

	int error;
	struct ksegrp *kg;
	switch (uap->function) {
	case RTP_LOOKUP: {
		if ((error = p_cansee(td, p)) != 0)
			break;
		mtx_lock_spin(&sched_lock);
		// Pid 0 means just the calling thread's group. The caller's own pid goes the other way and
		// looks at all its groups.
		if (uap->pid == 0)
			pri_to_rtp(td->td_ksegrp, &rtp);
		else {
			// The most urgent of its groups. Compared without the
			// first-in-first-out bit, so such a group is not passed over.
			rtp = {RTP_PRIO_IDLE, RTP_PRIO_MAX};
			TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
				struct rtprio r = {0, 0};
				pri_to_rtp(kg, &r);
				uint16_t t = RTP_PRIO_BASE(r.type), best = RTP_PRIO_BASE(rtp.type);
				// Relies on type codes growing as urgency falls, and on lower prio being more
				// urgent within a type. Among idle 3, normal 10 and normal 4, normal 4 wins.
				if (t < best || (t == best && r.prio < rtp.prio))
					rtp = r;
			}
		}
		mtx_unlock_spin(&sched_lock);
		// Unlocked before the copyout, which may sleep; this case returns directly and so skips
		// the unlock at the end.
		PROC_UNLOCK(p);
		unsigned char b[4];
		le16enc(b, rtp.type);
		le16enc(b + 2, rtp.prio);

		return copyout(b, uap->rtp, sizeof(b));
	}
	case RTP_SET:
		if ((error = p_cansched(td, p)) != 0 || (error = cierror) != 0)
			break;
		// Others may only make their own process normal.
		if (suser(td) != 0 && (p != curp || rtp.type != RTP_PRIO_NORMAL)) {
			error = EPERM;
			break;
		}
		mtx_lock_spin(&sched_lock);
		if (uap->pid == 0)
			error = rtp_to_pri(&rtp, td->td_ksegrp);
		else
			TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp)
				if ((error = rtp_to_pri(&rtp, kg)) != 0)
					break;
		mtx_unlock_spin(&sched_lock);
		break;
	default:
		error = EINVAL;
		break;
	}
	PROC_UNLOCK(p);
	return error;
}
