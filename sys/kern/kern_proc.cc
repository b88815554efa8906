// The process table: every live process on one list, zombies on another,
// hashes by process id and by group id; process groups and sessions; the
// argument block and statistics record; and the process records
// themselves.
//
// Process records come from the zone "PROC": each item is initialised once
// with one thread group and one thread, and never returned to the system.
#include "sys/mac.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/tty.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/uma.h"
#include "sys/sysctl.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/priv.h"
#include "sys/vm/vm_map.h"

// Builds the process tables, their locks and the record zone in procinit, which must run before
// the rest is used. Lookups by id hand back a locked process or group that the caller must unlock,
// except pid_exists. Moves between groups go through doenterpgrp, which keeps the job-control
// counts right and deletes a group left empty; the last group to go takes its session along. The
// argument sysctl builds on these: it finds and checks a process, then works on a counted pargs
// record so that it can copy without the process lock.
MALLOC_DEFINE(M_PGRP, "pgrp", "process group header");
MALLOC_DEFINE(M_SESSION, "session", "session header");
MALLOC_DEFINE(M_PROC, "proc", "Proc structures");
MALLOC_DEFINE(M_PARGS, "proc-args", "Process arguments");
MALLOC_DEFINE(M_SUBPROC, "subproc", "Proc sub-structures");

typedef void (*proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_init, proc_event_fn);
EVENTHANDLER_DECLARE(process_ctor, proc_event_fn);
EVENTHANDLER_DECLARE(process_dtor, proc_event_fn);

struct proclist allproc;
struct proclist zombproc;
struct proclist *pidhashtbl;
// The hash mask, one less than the number of buckets, so loops over the table run up to and
// including it. The same holds for pgrphash.
u_long pidhash;
struct pgrphashhead *pgrphashtbl;
u_long pgrphash;
struct sx allproc_lock;
struct sx proctree_lock;
struct mtx pid_hash_lock;
struct mtx ppeers_lock;
struct mtx pargs_ref_lock;
int nprocs = 1;          // process 0

static uma_zone_t proc_zone;

// Runs at every allocation, and proc_dtor at every free, while proc_init runs once for an item's
// whole life.
static int proc_ctor(void *mem, int, void *, int)
{
	EVENTHANDLER_INVOKE(process_ctor, (struct proc *)mem);
	return 0;
}

static void proc_dtor(void *mem, int, void *) { EVENTHANDLER_INVOKE(process_dtor, (struct proc *)mem); }

// Once per item: a process always carries one thread group and one thread.
static int proc_init(void *mem, int, int)
{
	struct proc *p = (struct proc *)mem;
	struct thread *td = thread_alloc();
	struct ksegrp *kg = ksegrp_alloc();
	bzero(&p->p_mtx, sizeof(p->p_mtx));
	// MTX_DUPOK because two process locks may be held together. The lock is made once and stays
	// valid while the item lies free.
	mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	EVENTHANDLER_INVOKE(process_init, p);
	// Stays with the item from one process to the next, which is why pstats_fork must clear the
	// old figures.
	p->p_stats = pstats_alloc();
	proc_linkup(p, kg, td);
	sched_newproc(p, kg, td);
	return 0;
}

// UMAZ_NOFREE keeps items in the zone, so a call here means that promise was broken.
static void proc_fini(void *, int) { panic("proc reclaimed"); }

void procinit(void)
{
	sx_init(&allproc_lock, "allproc");
	sx_init(&proctree_lock, "proctree");
	mtx_init(&pid_hash_lock, "p_hash", nullptr, MTX_DEF);
	mtx_init(&ppeers_lock, "p_peers", nullptr, MTX_DEF);
	mtx_init(&pargs_ref_lock, "struct pargs.ref", nullptr, MTX_DEF);
	LIST_INIT(&allproc);
	LIST_INIT(&zombproc);
	// hashinit rounds down to a power of two: a maxproc of 1000 asks for 250 and gets 128 buckets,
	// with a mask of 127.
	pidhashtbl = (struct proclist *)hashinit(maxproc / 4, M_PROC, &pidhash);
	pgrphashtbl = (struct pgrphashhead *)hashinit(maxproc / 4, M_PROC, &pgrphash);
	// The item size is asked of the scheduler, not taken from struct proc.
	proc_zone = uma_zcreate("PROC", (size_t)sched_sizeof_proc(), proc_ctor, proc_dtor, proc_init,
	    proc_fini, UMA_ALIGN_PTR, UMAZ_NOFREE);
	uihashinit();
}

struct proc *proc_alloc(void)
{
	struct proc *p = (struct proc *)uma_zalloc(proc_zone, M_WAITOK);
	// The MAC label belongs to one life of the record, not to the zone item: it is made here and
	// destroyed in proc_free before the item goes back.
	mac_init_proc(p);
	return p;
}

void proc_free(struct proc *p)
{
	mac_destroy_proc(p);
	uma_zfree(proc_zone, p);
}

// Under p_hash; a process still being created counts as absent.
static struct proc *pfind_core(pid_t pid, bool lock)
{
	struct proc *p;
	mtx_lock(&pid_hash_lock);
	LIST_FOREACH(p, PIDHASH(pid), p_hash) {
		if (p->p_pid != pid)
			continue;
		if (p->p_state == PRS_NEW) {
			p = nullptr;
			break;
		}
		// Taken while p_hash is still held, so the process can't leave the hash between being
		// found and being locked.
		if (lock)
			PROC_LOCK(p);
		break;
	}
	mtx_unlock(&pid_hash_lock);
	return p;
}

struct proc *pfind(pid_t pid) { return pfind_core(pid, true); }

// The result is neither locked nor held, so it serves as a yes or no; the process may be gone by
// the time the pointer is used.
struct proc *pid_exists(pid_t pid) { return pfind_core(pid, false); }

// Returns with pg_mtx held. The hash chain is walked without a lock taken here, so the caller must
// keep groups from coming and going.
struct pgrp *pgfind(pid_t pgid)
{
	struct pgrp *pgrp;
	LIST_FOREACH(pgrp, PGRPHASH(pgid), pg_hash) {
		if (pgrp->pg_id == pgid) {
			mtx_lock(&pgrp->pg_mtx);
			return pgrp;
		}
	}
	return nullptr;
}

// Climbs the parent links until it meets the current process (1) or process 0 (0). A process
// counts as its own inferior.
int inferior(struct proc *p)
{
	for (; p != curthread->td_proc; p = p->p_pptr)
		if (p->p_pid == 0)
			return 0;
	return 1;
}

static void pgdelete(struct pgrp *pgrp);

// The job-control count of a group: members whose parent is in another
// group of the same session. When it drops to 0 the group is orphaned, and
// a stopped member makes every member get SIGHUP and SIGCONT.
static void pgadjustjobc(struct pgrp *pgrp, int entering)
{
	mtx_lock(&pgrp->pg_mtx);
	if (entering)
		pgrp->pg_jobc++;
	else if (--pgrp->pg_jobc == 0) {
		struct proc *p;
		bool stopped = false;
		LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
			PROC_LOCK(p);
			stopped = stopped || P_SHOULDSTOP(p);
			PROC_UNLOCK(p);
		}
		// A second pass, because the stopped member may come late in the list and those before it
		// need the signals too.
		if (stopped) {
			LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
				PROC_LOCK(p);
				psignal(p, SIGHUP);
				psignal(p, SIGCONT);
				PROC_UNLOCK(p);
			}
		}
	}
	mtx_unlock(&pgrp->pg_mtx);
}

// Applies p's effect on the counts as if it were joining (entering 1) or leaving (0) pgrp. The
// link to its parent counts for pgrp itself, and each link to a live child counts for the child's
// group. A shell in group 100 whose child enters group 200 of the same session adds 1 to group
// 200.
void fixjobc(struct proc *p, struct pgrp *pgrp, int entering)
{
	struct session *mysession = pgrp->pg_session;
	struct pgrp *hispgrp;
	if (p->p_pptr != nullptr && (hispgrp = p->p_pptr->p_pgrp) != nullptr && hispgrp != pgrp &&
	    hispgrp->pg_session == mysession)
		pgadjustjobc(pgrp, entering);
	struct proc *q;
	LIST_FOREACH(q, &p->p_children, p_sibling) {
		hispgrp = q->p_pgrp;
		if (hispgrp == nullptr || hispgrp == pgrp || hispgrp->pg_session != mysession)
			continue;
		PROC_LOCK(q);
		bool zombie = q->p_state == PRS_ZOMBIE;
		PROC_UNLOCK(q);
		if (!zombie)
			pgadjustjobc(hispgrp, entering);
	}
}

// pgrp must not be the group p is already in, since both groups' locks are taken below.
static void doenterpgrp(struct proc *p, struct pgrp *pgrp)
{
	struct pgrp *savepgrp = p->p_pgrp;
	// Entering comes before leaving so that no count dips to 0 on the way. If p is the only link
	// for a child's group, its count goes 1, 2, 1; the other order would pass through 0 and could
	// send SIGHUP to a group that is not orphaned.
	fixjobc(p, pgrp, 1);
	if (savepgrp != nullptr)
		fixjobc(p, savepgrp, 0);
	mtx_lock(&Giant);
	mtx_lock(&pgrp->pg_mtx);
	if (savepgrp != nullptr)
		mtx_lock(&savepgrp->pg_mtx);
	PROC_LOCK(p);
	// p_pglist is the one link for both lists, so p must be off the old list before it goes on the
	// new one.
	if (savepgrp != nullptr)
		LIST_REMOVE(p, p_pglist);
	p->p_pgrp = pgrp;
	LIST_INSERT_HEAD(&pgrp->pg_members, p, p_pglist);
	PROC_UNLOCK(p);
	if (savepgrp != nullptr)
		mtx_unlock(&savepgrp->pg_mtx);
	mtx_unlock(&pgrp->pg_mtx);
	mtx_unlock(&Giant);
	// Tested with the group locks released, as pgdelete takes and then destroys the group's lock.
	if (savepgrp != nullptr && LIST_EMPTY(&savepgrp->pg_members))
		pgdelete(savepgrp);
}

// Takes over pgrp and sess, both allocated by the caller and freed later by pgdelete and sessrele.
// With a null sess the new group joins p's present session, so p must already be in a group.
int enterpgrp(struct proc *p, pid_t pgid, struct pgrp *pgrp, struct session *sess)
{
	mtx_init(&pgrp->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
	if (sess != nullptr) {
		mtx_init(&sess->s_mtx, "session", nullptr, MTX_DEF);
		mtx_lock(&Giant);
		PROC_LOCK(p);
		// A new session starts with no controlling terminal.
		p->p_flag &= ~P_CONTROLT;
		PROC_UNLOCK(p);
		mtx_lock(&pgrp->pg_mtx);
		sess->s_leader = p;
		sess->s_sid = p->p_pid;
		// Counts the groups in the session, not its processes.
		sess->s_count = 1;
		sess->s_ttyvp = nullptr;
		sess->s_ttyp = nullptr;
		if (p->p_pgrp != nullptr)
			bcopy(p->p_pgrp->pg_session->s_login, sess->s_login, sizeof(sess->s_login));
		else
			bzero(sess->s_login, sizeof(sess->s_login));
		pgrp->pg_session = sess;
	} else {
		mtx_lock(&Giant);
		pgrp->pg_session = p->p_pgrp->pg_session;
		mtx_lock(&pgrp->pg_session->s_mtx);
		pgrp->pg_session->s_count++;
		mtx_unlock(&pgrp->pg_session->s_mtx);
		mtx_lock(&pgrp->pg_mtx);
	}
	pgrp->pg_id = pgid;
	LIST_INIT(&pgrp->pg_members);
	LIST_INSERT_HEAD(PGRPHASH(pgid), pgrp, pg_hash);
	// Must be 0 before doenterpgrp, whose fixjobc adds p's own links.
	pgrp->pg_jobc = 0;
	SLIST_INIT(&pgrp->pg_sigiolst);
	mtx_unlock(&pgrp->pg_mtx);
	mtx_unlock(&Giant);
	doenterpgrp(p, pgrp);
	return 0;
}

int enterthispgrp(struct proc *p, struct pgrp *pgrp)
{
	doenterpgrp(p, pgrp);
	return 0;
}

// p must be in a group. The job-control counts are not touched here, unlike in doenterpgrp.
int leavepgrp(struct proc *p)
{
	struct pgrp *savepgrp = p->p_pgrp;
	mtx_lock(&Giant);
	mtx_lock(&savepgrp->pg_mtx);
	PROC_LOCK(p);
	LIST_REMOVE(p, p_pglist);
	p->p_pgrp = nullptr;
	PROC_UNLOCK(p);
	mtx_unlock(&savepgrp->pg_mtx);
	mtx_unlock(&Giant);
	if (LIST_EMPTY(&savepgrp->pg_members))
		pgdelete(savepgrp);
	return 0;
}

static void pgdelete(struct pgrp *pgrp)
{
	// Detaches those registered for SIGIO to this group, before the group is freed.
	funsetownlst(&pgrp->pg_sigiolst);
	mtx_lock(&Giant);
	mtx_lock(&pgrp->pg_mtx);
	LIST_REMOVE(pgrp, pg_hash);
	// Saved because the group is freed before its session is released.
	struct session *savesess = pgrp->pg_session;
	// A terminal whose foreground group this was has none now.
	if (savesess->s_ttyp != nullptr && savesess->s_ttyp->t_pgrp == pgrp)
		savesess->s_ttyp->t_pgrp = nullptr;
	mtx_unlock(&pgrp->pg_mtx);
	mtx_destroy(&pgrp->pg_mtx);
	free(pgrp, M_PGRP);
	sessrele(savesess);
	mtx_unlock(&Giant);
}

void sessrele(struct session *s)
{
	mtx_lock(&s->s_mtx);
	// The result is kept in a local so that only the caller that took the count to 0 frees the
	// session.
	int left = --s->s_count;
	mtx_unlock(&s->s_mtx);
	if (left == 0) {
		// The controlling terminal forgets the session and drops its
		// hold (Giant held: the last group went).
		struct tty *tp = s->s_ttyp;
		if (tp != nullptr) {
			// The terminal may belong to another session by now, and then its fields are left
			// alone.
			if (tp->t_session == s) {
				tp->t_session = nullptr;
				tp->t_pgrp = nullptr;
			}
			s->s_ttyp = nullptr;
			ttyrel(tp);
		}
		mtx_destroy(&s->s_mtx);
		free(s, M_SESSION);
	}
}

// The strings follow the header in the same block and are not cleared; the caller must fill len
// bytes. The one reference is the caller's.
struct pargs *pargs_alloc(int len)
{
	struct pargs *pa = (struct pargs *)malloc(sizeof(struct pargs) + (size_t)len, M_PARGS, M_WAITOK);
	pa->ar_ref = 1;
	pa->ar_length = (u_int)len;
	return pa;
}

void pargs_free(struct pargs *pa) { free(pa, M_PARGS); }

void pargs_hold(struct pargs *pa)
{
	if (pa == nullptr)
		return;
	mtx_lock(&pargs_ref_lock);
	pa->ar_ref++;
	mtx_unlock(&pargs_ref_lock);
}

void pargs_drop(struct pargs *pa)
{
	if (pa == nullptr)
		return;
	mtx_lock(&pargs_ref_lock);
	if (--pa->ar_ref == 0) {
		// Unlocked before the free: at 0 nobody else holds the record, and the lock is shared by
		// all of them.
		mtx_unlock(&pargs_ref_lock);
		pargs_free(pa);
	} else
		mtx_unlock(&pargs_ref_lock);
}

struct pstats *pstats_alloc(void) { return (struct pstats *)malloc(sizeof(struct pstats), M_SUBPROC, M_ZERO | M_WAITOK); }

void pstats_free(struct pstats *ps) { free(ps, M_SUBPROC); }

// A new process's statistics: none of its own yet and no timers, its
// parent's profiling.
void pstats_fork(const struct pstats *src, struct pstats *dst)
{
	bzero(&dst->p_ru, sizeof(dst->p_ru));
	bzero(&dst->p_cru, sizeof(dst->p_cru));
	bzero(&dst->p_timer, sizeof(dst->p_timer));
	dst->p_prof = src->p_prof;
}

// A debugging dump of the process groups, bucket by bucket.
void pgrpdump(void)
{
	for (u_long i = 0; i <= pgrphash; i++) {
		struct pgrp *pgrp = LIST_FIRST(&pgrphashtbl[i]);
		if (pgrp == nullptr)
			continue;
		printf("\tindx %d\n", (int)i);
		LIST_FOREACH(pgrp, &pgrphashtbl[i], pg_hash) {
			printf("\tpgrp %p, pgid %ld, sess %p, sesscnt %d, mem %p\n", (void *)pgrp, (long)pgrp->pg_id,
			    (void *)pgrp->pg_session, pgrp->pg_session->s_count, (void *)LIST_FIRST(&pgrp->pg_members));
			struct proc *p;
			LIST_FOREACH(p, &pgrp->pg_members, p_pglist)
				printf("\t\tpid %ld addr %p pgrp %p\n", (long)p->p_pid, (void *)p, (void *)p->p_pgrp);
		}
	}
}

SYSCTL_INT(_kern, OID_AUTO, maxproc, CTLFLAG_RD, &maxproc, 0, "Maximum number of processes");
SYSCTL_INT(_kern, OID_AUTO, maxprocperuid, CTLFLAG_RW, &maxprocperuid, 0, "Maximum processes allowed per userid");

static int iscompat32;
static int kstack_pages = KSTACK_PAGES;
SYSCTL_INT(_kern, OID_AUTO, iscompat32, CTLFLAG_RD, &iscompat32, 0, "");
SYSCTL_INT(_kern, OID_AUTO, kstack_pages, CTLFLAG_RD, &kstack_pages, 0, "Kernel stack size in pages");

// ---- kern.proc.args: a process's argument strings.

// A pargs record's bytes before its strings.
static constexpr size_t PARGS_HEADER = 12;

// On success *pp is locked and the caller must unlock it. On failure nothing stays locked and *pp
// is not set. arg1 must hold exactly one integer, the process id.
int proc_sysctl_target(const void *arg1, int32_t arg2, struct thread *td,
    int (*check)(struct thread *, struct proc *), struct proc **pp)
{
	if ((u_int)arg2 != 1)
		return EINVAL;
	struct proc *p = pfind((pid_t)((const int *)arg1)[0]);
	if (p == nullptr)
		return ESRCH;
	int error = check(td, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	*pp = p;
	return 0;
}

int sysctl_kern_proc_args(SYSCTL_HANDLER_ARGS)
{
	struct proc *p;
	int error = proc_sysctl_target(arg1, arg2, req->td, p_cansee, &p);
	if (error != 0)
		return error;
	// Others' arguments can be read but not replaced, so from here on a write concerns the
	// caller's own process.
	if (req->newptr != nullptr && p != req->td->td_proc) {
		PROC_UNLOCK(p);
		return EPERM;
	}
	// A write that asks for no old value skips the reading; a call with neither buffer is a query
	// for the length.
	if (req->oldptr != nullptr || req->oldlen != 0 || req->newptr == nullptr) {
		struct pargs *pa = p->p_args;
		if (pa != nullptr) {
			// The reference keeps the strings alive while they are copied out unlocked, even if
			// the process installs new ones meanwhile.
			pargs_hold(pa);
			PROC_UNLOCK(p);
			error = SYSCTL_OUT(req, pa->ar_args, pa->ar_length);
			pargs_drop(pa);
		} else if (p->p_flag & (P_WEXIT | P_SYSTEM)) {
			// An exiting or system process gives an empty answer, not an error.
			PROC_UNLOCK(p);
		} else {
			// Reads the strings from the process's memory, and unlocks p itself.
			error = proc_sysctl_strings(p, PROC_VEC_ARGV, req);
		}
	} else {
		PROC_UNLOCK(p);
	}
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The limit covers the header too: with a limit of 256, at most 244 bytes of strings are
	// accepted.
	if (req->newlen + PARGS_HEADER > ps_arg_cache_limit)
		return ENOMEM;
	struct pargs *pa = pargs_alloc((int)req->newlen);
	// Copied in before the swap, so a failed copy leaves the old arguments in place.
	error = SYSCTL_IN(req, pa->ar_args, req->newlen);
	if (error != 0) {
		pargs_drop(pa);
		return error;
	}
	PROC_LOCK(p);
	struct pargs *old = p->p_args;
	p->p_args = pa;
	PROC_UNLOCK(p);
	// Drops the process's reference to the old record, which may be null; a reader still copying
	// it keeps it alive.
	pargs_drop(old);
	return 0;
}
