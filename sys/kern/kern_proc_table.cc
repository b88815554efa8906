// The process table of kern.proc: one kinfo_proc record a process or a
// thread, selected by pid, group, session, terminal, user or group; and the
// process's ABI name, groups and kernel stacks.
#include "sys/abi/kinfo_proc.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sbuf.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"

// sysctl_out_proc's flag: one record for the process, not one a thread.
inline constexpr int KERN_PROC_NOTHREADS = 4;

namespace {

// The cast goes through uintptr_t so that a pointer narrower than 64 bits widens as an unsigned
// value and is not sign-extended. The result is only a number for the record's reader; nothing
// here turns it back into a pointer.
uint64_t ki_addr(const void *p) { return (uint64_t)(uintptr_t)p; }

// Into a packed field: its words as they lie, little-endian on both sides.
void ki_sigset(void *out, const sigset_t &s)
{
	// The copy takes its length from the source, so a size mismatch would overrun the field or
	// leave part of it unset; here it stops the build instead. The same helper fills ki_sigmask,
	// ki_sigignore and ki_sigcatch, so those fields must keep the size of ki_siglist.
	static_assert(sizeof(s.__bits) == sizeof(kinfo_proc::ki_siglist));
	memcpy(out, s.__bits, sizeof(s.__bits));
}

// Copied member by member because kinfo_timeval is the record's own type and need not share the
// layout of the kernel's struct timeval.
void ki_timeval(kinfo_timeval *out, const struct timeval &tv)
{
	out->tv_sec = tv.tv_sec;
	out->tv_usec = tv.tv_usec;
}

// Flattens the two nested timevals into separate second and microsecond fields and copies the
// counters by name, so the record's layout does not depend on struct rusage. A field added to
// kinfo_rusage needs its line here too, or it keeps whatever the caller's record held.
void ki_rusage(kinfo_rusage *out, const struct rusage &ru)
{
	out->ru_utime_sec = ru.ru_utime.tv_sec;
	out->ru_utime_usec = ru.ru_utime.tv_usec;
	out->ru_stime_sec = ru.ru_stime.tv_sec;
	out->ru_stime_usec = ru.ru_stime.tv_usec;
	out->ru_maxrss = ru.ru_maxrss;
	out->ru_ixrss = ru.ru_ixrss;
	out->ru_idrss = ru.ru_idrss;
	out->ru_isrss = ru.ru_isrss;
	out->ru_minflt = ru.ru_minflt;
	out->ru_majflt = ru.ru_majflt;
	out->ru_nswap = ru.ru_nswap;
	out->ru_inblock = ru.ru_inblock;
	out->ru_oublock = ru.ru_oublock;
	out->ru_msgsnd = ru.ru_msgsnd;
	out->ru_msgrcv = ru.ru_msgrcv;
	out->ru_nsignals = ru.ru_nsignals;
	out->ru_nvcsw = ru.ru_nvcsw;
	out->ru_nivcsw = ru.ru_nivcsw;
}

// The address-space sizes; p locked, not new and not a zombie.
void ki_vmsizes(struct proc *p, struct kinfo_proc *kp)
{
	// Used without a null test: fill_kinfo_proc_only checks p_vmspace and the process state first,
	// and calls with sched_lock held.
	struct vmspace *vm = p->p_vmspace;
	kp->ki_size = vm->vm_size;
	// Counted in pages. The kernel stacks of threads that are not swapped out are added on top:
	// 100 resident pages and two such threads with 2-page stacks give 104.
	uint64_t rss = vmspace_resident_count(vm);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		if (!TD_IS_SWAPPED(td))
			rss += (uint64_t)td->td_kstack_pages;
	kp->ki_rssize = rss;
	kp->ki_tsize = vm->vm_tsize;
	kp->ki_dsize = vm->vm_dsize;
	kp->ki_ssize = vm->vm_ssize;
}

// The terminal and session fields; p locked, under Giant (the terminal's).
void ki_session(struct proc *p, struct kinfo_proc *kp)
{
	// Set before either early return, because the zero left by clearing the record could pass for
	// a real device number.
	kp->ki_tdev = KI_NODEV;
	struct pgrp *pg = p->p_pgrp;
	if (pg == nullptr)
		return;
	kp->ki_pgid = pg->pg_id;
	kp->ki_jobc = (int16_t)pg->pg_jobc;
	struct session *sp = pg->pg_session;
	if (sp == nullptr)
		return;
	kp->ki_sid = sp->s_sid;
	// sys_setlogin writes s_login under this same mutex, so holding it keeps a half-changed name
	// out of the record.
	mtx_lock(&sp->s_mtx);
	strlcpy(kp->ki_login, sp->s_login, sizeof(kp->ki_login));
	if (sp->s_ttyvp != nullptr)
		kp->ki_kiflag |= KI_CTTY;
	if (sp->s_leader == p)
		kp->ki_kiflag |= KI_SLEADER;
	mtx_unlock(&sp->s_mtx);
	struct tty *tp = sp->s_ttyp;
	// The terminal belongs to the session but P_CONTROLT to the process, so a process without the
	// flag reports KI_NODEV even when its session has a terminal and KI_CTTY is set above.
	if ((p->p_flag & P_CONTROLT) && tp != nullptr) {
		kp->ki_tdev = tp->t_dev != nullptr ? dev2udev(tp->t_dev) : KI_NODEV;
		// A terminal with no foreground group gives KI_NO_PID, while a process that never gets
		// here keeps the 0 from the cleared record.
		kp->ki_tpgid = tp->t_pgrp != nullptr ? tp->t_pgrp->pg_id : KI_NO_PID;
		kp->ki_tsid = tp->t_session != nullptr ? tp->t_session->s_sid : 0;
	}
}

} // namespace

// The process's part of its record; p locked.
void fill_kinfo_proc_only(struct proc *p, struct kinfo_proc *kp)
{
	// sysctl_out_proc allocates its records without M_ZERO, so a field or padding byte left unset
	// here would carry stale kernel memory out to the caller. The processor-use sums further down
	// also rely on starting at zero.
	bzero(kp, sizeof(*kp));
	kp->ki_structsize = KINFO_PROC_SIZE;
	kp->ki_limit = ki_addr(p->p_limit);
	kp->ki_args = ki_addr(p->p_args);
	kp->ki_paddr = ki_addr(p);
	kp->ki_textvp = ki_addr(p->p_textvp);
	kp->ki_fd = ki_addr(p->p_fd);
	kp->ki_vmspace = ki_addr(p->p_vmspace);
	kp->ki_flag = (uint32_t)p->p_flag;
	kp->ki_flag2 = (uint32_t)p->p_flag2;
	kp->ki_traceflag = p->p_traceflag;
	kp->ki_tracep = ki_addr(p->p_tracevp);
	struct ucred *cr = p->p_ucred;
	if (cr != nullptr) {
		kp->ki_uid = cr->cr_uid;
		kp->ki_ruid = cr->cr_ruid;
		kp->ki_svuid = cr->cr_svuid;
		// A longer group list is cut to its first KI_NGROUPS entries, and ki_ngroups gives the cut
		// count, so that it never exceeds what ki_groups holds.
		int n = cr->cr_ngroups < KI_NGROUPS ? cr->cr_ngroups : KI_NGROUPS;
		kp->ki_ngroups = (int16_t)n;
		for (int i = 0; i < n; i++)
			kp->ki_groups[i] = cr->cr_groups[i];
		kp->ki_rgid = cr->cr_rgid;
		kp->ki_svgid = cr->cr_svgid;
		// Or'ed into ki_flag, so it has to come after the assignment from p_flag above, which
		// would otherwise wipe it.
		if (jailed(cr))
			kp->ki_flag |= KI_P_JAILED;
	}
	struct sigacts *ps = p->p_sigacts;
	if (ps != nullptr) {
		// Both sets are read under one hold of the mutex, so that they describe the same moment.
		mtx_lock(&ps->ps_mtx);
		ki_sigset(kp->ki_sigignore, ps->ps_sigignore);
		ki_sigset(kp->ki_sigcatch, ps->ps_sigcatch);
		mtx_unlock(&ps->ps_mtx);
	}
	// The statistics are read only while PS_INMEM is set; for a process that is swapped out the
	// start time and usage fields stay zero.
	if ((p->p_sflag & PS_INMEM) && p->p_stats != nullptr) {
		// A local copy, because timevaladd changes its first argument and p_start must stay
		// relative to boot. A start 120 seconds after a boot time of 1000000 is reported as
		// 1000120.
		struct timeval start = p->p_stats->p_start;
		timevaladd(&start, &boottime);
		ki_timeval(&kp->ki_start, start);
		// calcru stores its computed user and system times through the pointers it is given; with
		// a copy, the process's own p_ru is not overwritten.
		struct rusage ru = p->p_stats->p_ru;
		calcru(p, &ru.ru_utime, &ru.ru_stime);
		ki_rusage(&kp->ki_rusage, ru);
		const struct rusage &cru = p->p_stats->p_cru;
		// User and system time of the children in one value, with the microseconds carried:
		// 1.700000 and 0.600000 make 2.300000.
		struct timeval child = cru.ru_utime;
		timevaladd(&child, &cru.ru_stime);
		ki_timeval(&kp->ki_childtime, child);
		kp->ki_rusage_ch.ru_utime_sec = cru.ru_utime.tv_sec;
		kp->ki_rusage_ch.ru_utime_usec = cru.ru_utime.tv_usec;
		kp->ki_rusage_ch.ru_stime_sec = cru.ru_stime.tv_sec;
		kp->ki_rusage_ch.ru_stime_usec = cru.ru_stime.tv_usec;
	}
	ki_session(p, kp);
	strlcpy(kp->ki_ocomm, p->p_comm, sizeof(kp->ki_ocomm));
	strlcpy(kp->ki_comm, p->p_comm, sizeof(kp->ki_comm));
	if (p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr && p->p_sysent->sv_name[0] != '\0')
		strlcpy(kp->ki_emul, p->p_sysent->sv_name, sizeof(kp->ki_emul));
	kp->ki_pid = p->p_pid;
	kp->ki_ppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
	kp->ki_xstat = p->p_xstat;
	kp->ki_acflag = p->p_acflag;
	kp->ki_lock = p->p_lock;

	// Taken only at this point because the signal and session parts above lock sleep mutexes,
	// which must not be acquired while a spin mutex is held.
	mtx_lock_spin(&sched_lock);
	// A process still being created or already a zombie has no address space to measure, so its
	// size fields stay zero.
	if (p->p_state != PRS_NEW && p->p_state != PRS_ZOMBIE && p->p_vmspace != nullptr)
		ki_vmsizes(p, kp);
	kp->ki_sflag = (uint32_t)p->p_sflag;
	kp->ki_swtime = p->p_swtime;
	const struct bintime &rt = p->p_rux.rux_runtime;
	// bintime holds the fraction of a second in units of 2^-64. Its top 32 bits are scaled to
	// microseconds, which fits in 64 bits: a half second has frac 2^63, so 2^31 * 1000000 >> 32
	// gives 500000.
	kp->ki_runtime = (uint64_t)rt.sec * 1000000u + (((rt.frac >> 32) * 1000000u) >> 32);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		// Added up over the threads for a whole-process record; fill_kinfo_thread replaces the sum
		// when the record is for a single thread.
		kp->ki_pctcpu += sched_pctcpu(td);
		kp->ki_estcpu += td->td_ksegrp != nullptr ? td->td_ksegrp->kg_estcpu : 0;
	}
	kp->ki_nice = p->p_nice;
	kp->ki_numthreads = p->p_numthreads;
	mtx_unlock_spin(&sched_lock);
}

// The thread's part; p locked and sched_lock held. A per-thread record
// (own) takes the thread's own processor use instead of the process's.
void fill_kinfo_thread(struct thread *td, struct kinfo_proc *kp, bool own)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	// In a per-thread listing the record starts as a copy of the first thread's, so the wait
	// message, lock name and KI_LOCKBLOCK are cleared first. Otherwise a thread that is not
	// waiting would show what the first one waits for.
	bzero(kp->ki_wmesg, sizeof(kp->ki_wmesg));
	if (td->td_wmesg != nullptr && td->td_wchan != nullptr)
		strlcpy(kp->ki_wmesg, td->td_wmesg, sizeof(kp->ki_wmesg));
	bzero(kp->ki_lockname, sizeof(kp->ki_lockname));
	kp->ki_kiflag &= ~KI_LOCKBLOCK;
	if (TD_ON_LOCK(td)) {
		kp->ki_kiflag |= KI_LOCKBLOCK;
		if (td->td_lockname != nullptr)
			strlcpy(kp->ki_lockname, td->td_lockname, sizeof(kp->ki_lockname));
	}
	if (p->p_state == PRS_NORMAL) {
		// The order of the tests decides the state. A thread that can run is reported as running
		// even in a process that should stop, and one that sleeps or waits for a lock in such a
		// process is reported as stopped. KI_SWAIT is what remains.
		if (TD_ON_RUNQ(td) || TD_CAN_RUN(td) || TD_IS_RUNNING(td))
			kp->ki_stat = KI_SRUN;
		else if (P_SHOULDSTOP(p))
			kp->ki_stat = KI_SSTOP;
		else if (TD_IS_SLEEPING(td))
			kp->ki_stat = KI_SSLEEP;
		else if (TD_ON_LOCK(td))
			kp->ki_stat = KI_SLOCK;
		else
			kp->ki_stat = KI_SWAIT;
	} else if (p->p_state == PRS_ZOMBIE) {
		kp->ki_stat = KI_SZOMB;
	} else {
		kp->ki_stat = KI_SIDL;
	}
	kp->ki_wchan = ki_addr(td->td_wchan);
	kp->ki_pri_level = td->td_priority;
	kp->ki_pri_native = td->td_base_pri;
	kp->ki_lastcpu = td->td_lastcpu;
	kp->ki_oncpu = td->td_oncpu;
	kp->ki_tdflags = (uint32_t)td->td_flags;
	kp->ki_tid = td->td_tid;
	kp->ki_numthreads = p->p_numthreads;
	kp->ki_pcb = ki_addr(td->td_pcb);
	kp->ki_kstack = (uint64_t)td->td_kstack;
	// Whole seconds since td_swtick. The difference is taken as an unsigned 32-bit number before
	// widening, so it cannot come out as a huge 64-bit value: 250 ticks at an hz of 100 give 2.
	kp->ki_swtick_age = (uint64_t)(uint32_t)(ticks - td->td_swtick) / (uint64_t)hz;
	// Without a ksegrp the scheduling fields keep what the record already had.
	if (kg != nullptr) {
		kp->ki_slptime = kg->kg_slptime;
		kp->ki_pri_class = kg->kg_pri_class;
		kp->ki_pri_user = kg->kg_user_pri;
		kp->ki_rt_floor = kg->kg_rt_floor;
		if (own)
			kp->ki_estcpu = kg->kg_estcpu;
	}
	// Replaces the process total that fill_kinfo_proc_only added up, so that the records of one
	// process do not each repeat the whole sum.
	if (own)
		kp->ki_pctcpu = sched_pctcpu(td);
	// Each record its own thread's pending signals with the process's.
	sigset_t pending = p->p_siglist;
	// pending is a local copy, so merging in the thread's set leaves the process's own p_siglist
	// alone.
	for (int i = 0; i < 4; i++)
		pending.__bits[i] |= td->td_siglist.__bits[i];
	ki_sigset(kp->ki_siglist, pending);
	ki_sigset(kp->ki_sigmask, td->td_sigmask);
}

// One record for the whole process, with its first thread standing for the thread fields. p must
// be locked by the caller and stays locked; sched_lock must not be held, since
// fill_kinfo_proc_only takes it itself. With no thread, the thread fields stay zero.
void fill_kinfo_proc(struct proc *p, struct kinfo_proc *kp)
{
	fill_kinfo_proc_only(p, kp);
	mtx_lock_spin(&sched_lock);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	if (td != nullptr)
		fill_kinfo_thread(td, kp, false);
	mtx_unlock_spin(&sched_lock);
}

namespace {

// A zombie of pid in zombproc; allproc_lock held.
struct proc *zpfind_locked(pid_t pid)
{
	struct proc *p;
	LIST_FOREACH(p, &zombproc, p_list)
		if (p->p_pid == pid) {
			// The match is returned locked, and the caller has to unlock it.
			PROC_LOCK(p);
			return p;
		}
	return nullptr;
}

} // namespace

// Drops the list lock but returns the zombie with its own lock held, which the caller must
// release. Gives nullptr when no zombie has that pid.
struct proc *zpfind(pid_t pid)
{
	sx_slock(&allproc_lock);
	struct proc *p = zpfind_locked(pid);
	sx_sunlock(&allproc_lock);
	return p;
}

// p locked, allproc_lock held shared (which keeps p's memory); p unlocked
// on return. The records are built with the locks held and sent without
// them, after which the pid must still name the same process.
int sysctl_out_proc(struct proc *p, struct sysctl_req *req, int flags)
{
	// Both are noted now because the lookup after the copy needs them: the pid to search for, and
	// which list to search.
	pid_t pid = p->p_pid;
	bool zombie = p->p_state == PRS_ZOMBIE;
	int room = 0;
	kinfo_proc *kp = nullptr;
	for (;;) {
		// The allocation may sleep, so p is unlocked for it and the thread count is read again
		// afterwards. If 3 threads became 5 meanwhile, room is 3 and want 5, so the buffer is
		// replaced; the loop ends only with p locked and enough room.
		int want = (flags & KERN_PROC_NOTHREADS) ? 1 : (p->p_numthreads > 0 ? p->p_numthreads : 1);
		if (want <= room)
			break;
		PROC_UNLOCK(p);
		free(kp, M_TEMP);
		room = want;
		kp = (kinfo_proc *)malloc((size_t)room * sizeof(kinfo_proc), M_TEMP, M_WAITOK);
		PROC_LOCK(p);
	}
	// Comes before sched_lock is taken, since this call acquires that lock itself.
	fill_kinfo_proc_only(p, &kp[0]);
	int n = 1;
	mtx_lock_spin(&sched_lock);
	if (flags & KERN_PROC_NOTHREADS) {
		struct thread *td = FIRST_THREAD_IN_PROC(p);
		if (td != nullptr)
			fill_kinfo_thread(td, &kp[0], false);
	} else {
		n = 0;
		struct thread *td;
		TAILQ_FOREACH(td, &p->p_threads, td_plist) {
			// Later records start from the first, which already holds the process part; its thread
			// fields are then overwritten. This saves gathering the process part again for each
			// thread.
			if (n > 0)
				kp[n] = kp[0];
			fill_kinfo_thread(td, &kp[n], true);
			n++;
		}
		// A process without threads still gets one record, holding just the process part.
		if (n == 0)
			n = 1;
	}
	mtx_unlock_spin(&sched_lock);
	// The jail id is given only to a caller outside any jail; in other cases ki_jid stays zero.
	if (jailed(p->p_ucred) && !jailed(req->td->td_ucred))
		for (int i = 0; i < n; i++)
			kp[i].ki_jid = p->p_ucred->cr_prison->pr_id;
	PROC_UNLOCK(p);
	// Copying to the caller may fault and sleep, so it is done from the private buffer after the
	// process lock is gone.
	int error = SYSCTL_OUT(req, kp, (size_t)n * sizeof(kinfo_proc));
	free(kp, M_TEMP);
	if (error != 0)
		return error;
	struct proc *np;
	if (zombie) {
		np = zpfind_locked(pid);
	} else {
		// Process 0 is accepted without a second lookup.
		if (pid == 0)
			return 0;
		np = pfind(pid);
	}
	if (np == nullptr)
		return EAGAIN;
	PROC_UNLOCK(np);
	// np is only compared, not used, once unlocked. EAGAIN tells the caller that the pid no longer
	// names the process just reported.
	return np != p ? EAGAIN : 0;
}

namespace {

// Whether p is one a selection node asks for; p locked.
bool proc_selected(struct proc *p, int what, int key)
{
	struct ucred *cr = p->p_ucred;
	switch (what) {
	case KERN_PROC_PGRP:
		return p->p_pgrp != nullptr && p->p_pgrp->pg_id == key;
	case KERN_PROC_SESSION:
		return p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr && p->p_pgrp->pg_session->s_sid == key;
	case KERN_PROC_TTY: {
		// A process without a controlling terminal never matches, even if its session has one.
		if (!(p->p_flag & P_CONTROLT) || p->p_pgrp == nullptr || p->p_pgrp->pg_session == nullptr)
			return false;
		struct session *sp = p->p_pgrp->pg_session;
		mtx_lock(&sp->s_mtx);
		bool match = sp->s_ttyp != nullptr && sp->s_ttyp->t_dev != nullptr &&
		    dev2udev(sp->s_ttyp->t_dev) == (uint32_t)key;
		mtx_unlock(&sp->s_mtx);
		return match;
	}
	case KERN_PROC_UID:
		// The effective user here and the real user in the next case: a process with real uid 1001
		// and effective uid 0 is found under key 0 here and under key 1001 there.
		return cr != nullptr && cr->cr_uid == (uid_t)key;
	case KERN_PROC_RUID:
		return cr != nullptr && cr->cr_ruid == (uid_t)key;
	case KERN_PROC_RGID:
		return cr != nullptr && cr->cr_rgid == (gid_t)key;
	case KERN_PROC_GID:
		// Compares only the first group, which is the effective gid; membership through the rest
		// of the list does not count.
		return cr != nullptr && cr->cr_ngroups > 0 && cr->cr_groups[0] == (gid_t)key;
	}
	// KERN_PROC_ALL and KERN_PROC_PROC have no case above and so accept each process.
	return true;
}

// Serves the whole table and the selections alike. The node number tells what to select and
// whether to list threads, and the trailing name component is the key. allproc_lock is held shared
// throughout the walk, which sysctl_out_proc depends on.
int sysctl_kern_proc(SYSCTL_HANDLER_ARGS)
{
	const int *name = (const int *)arg1;
	u_int namelen = (u_int)arg2;
	int oid = oidp->oid_number;
	int flags = 0;
	// The full table lists threads although its number lacks KERN_PROC_INC_THREAD; the other nodes
	// do so only with that bit.
	if (oid != KERN_PROC_ALL && !(oid & KERN_PROC_INC_THREAD))
		flags |= KERN_PROC_NOTHREADS;
	int what = oid & ~KERN_PROC_INC_THREAD;
	int error;
	if (what == KERN_PROC_PID) {
		if (namelen != 1)
			return EINVAL;
		// Wired before allproc_lock is taken, so that copies made while it is held do not have to
		// page the caller's buffer in.
		error = sysctl_wire_old_buffer(req, 0);
		if (error != 0)
			return error;
		sx_slock(&allproc_lock);
		struct proc *p = pfind((pid_t)name[0]);
		if (p == nullptr) {
			sx_sunlock(&allproc_lock);
			return ESRCH;
		}
		// pfind returned p locked. A refusal unlocks it here; otherwise sysctl_out_proc unlocks
		// it, on success and on error.
		error = p_cansee(req->td, p);
		if (error != 0)
			PROC_UNLOCK(p);
		else
			error = sysctl_out_proc(p, req, flags);
		sx_sunlock(&allproc_lock);
		return error;
	}
	// Name lengths by node: none for the full table, none or one for the process listing, exactly
	// one for the selections.
	if (oid == KERN_PROC_ALL ? namelen != 0 : what == KERN_PROC_PROC ? namelen > 1 : namelen != 1)
		return EINVAL;
	if (req->oldptr == nullptr) {
		// A request without a buffer only asks for the size. The slack leaves space for processes
		// that appear between this call and the one that fetches the data.
		error = SYSCTL_OUT(req, nullptr, KERN_PROC_SLACK_RECORDS * sizeof(kinfo_proc));
		if (error != 0)
			return error;
	}
	error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	int key = namelen > 0 ? name[0] : 0;
	sx_slock(&allproc_lock);
	// Live processes first, then zombies. An error from one record ends both loops.
	for (int list = 0; list < 2 && error == 0; list++) {
		struct proc *p = LIST_FIRST(list == 0 ? &allproc : &zombproc);
		// p is already unlocked when its successor is read; allproc_lock is what keeps the list
		// from changing.
		for (; p != nullptr && error == 0; p = LIST_NEXT(p, p_list)) {
			PROC_LOCK(p);
			// Processes still being created, hidden from the caller or not selected are passed
			// over without an error.
			if (p->p_state == PRS_NEW || p_cansee(req->td, p) != 0 || !proc_selected(p, what, key)) {
				PROC_UNLOCK(p);
				continue;
			}
			error = sysctl_out_proc(p, req, flags);
		}
	}
	sx_sunlock(&allproc_lock);
	return error;
}

// The process of a node's one component, -1 the caller; locked.
int proc_or_self(const void *arg1, int32_t arg2, struct thread *td, struct proc **pp)
{
	if ((u_int)arg2 != 1)
		return EINVAL;
	// -1 needs no lookup and no visibility check, since the caller is asking about itself.
	if (((const int *)arg1)[0] == -1) {
		*pp = td->td_proc;
		PROC_LOCK(*pp);
		return 0;
	}
	return proc_sysctl_target(arg1, arg2, td, p_cansee, pp);
}

int sysctl_kern_proc_sv_name(SYSCTL_HANDLER_ARGS)
{
	struct proc *p;
	int error = proc_sysctl_target(arg1, arg2, req->td, p_cansee, &p);
	if (error != 0)
		return error;
	// The vectors are static: the name outlives the lock.
	const char *name = p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr ? p->p_sysent->sv_name : "";
	PROC_UNLOCK(p);
	// The length includes the terminating NUL.
	return SYSCTL_OUT(req, name, strlen(name) + 1);
}

int sysctl_kern_proc_groups(SYSCTL_HANDLER_ARGS)
{
	struct proc *p;
	int error = proc_or_self(arg1, arg2, req->td, &p);
	if (error != 0)
		return error;
	// The extra reference keeps the credential alive once p is unlocked, even if the process
	// installs another one during the copy. A shared credential is not modified, so the group list
	// can be read without a lock.
	struct ucred *cr = crhold(p->p_ucred);
	PROC_UNLOCK(p);
	error = SYSCTL_OUT(req, cr->cr_groups, (size_t)cr->cr_ngroups * sizeof(cr->cr_groups[0]));
	crfree(cr);
	return error;
}

// kern.proc.kstack: a record a thread, its stack printed, the process
// held in memory while the records go out.
int sysctl_kern_proc_kstack(SYSCTL_HANDLER_ARGS)
{
	if ((u_int)arg2 != 1)
		return EINVAL;
	struct proc *p = pfind((pid_t)((const int *)arg1)[0]);
	if (p == nullptr)
		return ESRCH;
	// A process that is exiting or in the middle of an exec is treated as not found.
	if (p->p_flag & (P_WEXIT | P_INEXEC)) {
		PROC_UNLOCK(p);
		return ESRCH;
	}
	int error = p_candebug(req->td, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	// The hold count keeps the process from going away while its lock is dropped for allocations
	// and copies. Each path from here on must reach the decrement at the end.
	p->p_lock++;
	lwpid_t *tids = nullptr;
	int room = 0, n;
	for (;;) {
		n = p->p_numthreads;
		if (n <= room)
			break;
		PROC_UNLOCK(p);
		free(tids, M_TEMP);
		// Four spare slots allow for new threads while p is unlocked: with 10 threads room is 14,
		// and the loop ends unless more than 14 exist afterwards.
		room = n + 4;
		tids = (lwpid_t *)malloc((size_t)room * sizeof(lwpid_t), M_TEMP, M_WAITOK);
		PROC_LOCK(p);
	}
	n = 0;
	struct thread *td;
	mtx_lock_spin(&sched_lock);
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		if (n < room)
			tids[n++] = td->td_tid;
	mtx_unlock_spin(&sched_lock);
	auto *kk = (kstack_record *)malloc(sizeof(kstack_record), M_TEMP, M_WAITOK | M_ZERO);
	struct stack st;
	// Works from saved thread ids, not by walking the list, because p is unlocked for each copy
	// out and a thread may exit then.
	for (int i = 0; i < n && error == 0; i++) {
		mtx_lock_spin(&sched_lock);
		TAILQ_FOREACH(td, &p->p_threads, td_plist)
			if (td->td_tid == tids[i])
				break;
		// The thread has exited since the ids were gathered, so it gets no record.
		if (td == nullptr) {
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		bzero(kk, sizeof(*kk));
		kk->kkst_tid = td->td_tid;
		// Only a thread that is neither swapped out nor running has a stack at rest in memory to
		// walk; the other two get a state and an empty trace.
		if (TD_IS_SWAPPED(td))
			kk->kkst_state = KKST_STATE_SWAPPED;
		else if (TD_IS_RUNNING(td))
			kk->kkst_state = KKST_STATE_RUNNING;
		else {
			kk->kkst_state = KKST_STATE_STACKOK;
			stack_save_td(&st, td);
		}
		mtx_unlock_spin(&sched_lock);
		// The saved addresses are turned into text only after the spin lock is released, which
		// keeps the time under it short.
		if (kk->kkst_state == KKST_STATE_STACKOK) {
			struct sbuf sb;
			// One byte short, so that a cut trace keeps its NUL.
			sbuf_new(&sb, kk->kkst_trace, sizeof(kk->kkst_trace) - 1, SBUF_FIXEDLEN);
			stack_sbuf_print(&sb, &st);
			sbuf_finish(&sb);
		}
		PROC_UNLOCK(p);
		error = SYSCTL_OUT(req, kk, sizeof(*kk));
		PROC_LOCK(p);
	}
	// An exiting process waits on p_lock for its holds to drain, so whoever drops the last one has
	// to wake it.
	if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
	free(kk, M_TEMP);
	free(tids, M_TEMP);
	return error;
}

} // namespace

SYSCTL_DECL(_kern_proc);
// The only leaf among these. Its arg2 of 0 reaches the handler as a name length of zero, so the
// null arg1 is never read.
SYSCTL_PROC(_kern_proc, KERN_PROC_ALL, all, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0, sysctl_kern_proc, "S,proc",
    "Return entire process table");
// The selections, and their per-thread variants (16 added).
SYSCTL_NODE(_kern_proc, KERN_PROC_PID, pid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
// For a node, the name components after it arrive as arg1 and their number as arg2, which is where
// the handler finds its key.
SYSCTL_NODE(_kern_proc, KERN_PROC_PGRP, pgrp, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_SESSION, sid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_TTY, tty, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_UID, uid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RUID, ruid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RGID, rgid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_GID, gid, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PROC, proc, CTLFLAG_RD, sysctl_kern_proc, "Return process table, no threads");
// The added bit is all that sets these nodes apart: sysctl_kern_proc masks it off to find the
// selection and, seeing it, sends one record a thread.
SYSCTL_NODE(_kern_proc, KERN_PROC_PID | KERN_PROC_INC_THREAD, pid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PGRP | KERN_PROC_INC_THREAD, pgrp_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_SESSION | KERN_PROC_INC_THREAD, sid_td, CTLFLAG_RD, sysctl_kern_proc,
    "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_TTY | KERN_PROC_INC_THREAD, tty_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_UID | KERN_PROC_INC_THREAD, uid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RUID | KERN_PROC_INC_THREAD, ruid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_RGID | KERN_PROC_INC_THREAD, rgid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_GID | KERN_PROC_INC_THREAD, gid_td, CTLFLAG_RD, sysctl_kern_proc, "Process table");
SYSCTL_NODE(_kern_proc, KERN_PROC_PROC | KERN_PROC_INC_THREAD, proc_td, CTLFLAG_RD, sysctl_kern_proc,
    "Return process table, no threads");
// The remaining nodes have handlers of their own and take a single pid.
SYSCTL_NODE(_kern_proc, KERN_PROC_SV_NAME, sv_name, CTLFLAG_RD, sysctl_kern_proc_sv_name,
    "Process syscall vector name (ABI type)");
SYSCTL_NODE(_kern_proc, KERN_PROC_KSTACK, kstack, CTLFLAG_RD, sysctl_kern_proc_kstack, "Process kernel stacks");
SYSCTL_NODE(_kern_proc, KERN_PROC_GROUPS, groups, CTLFLAG_RD, sysctl_kern_proc_groups, "Process groups");
