// The way back to user mode: ast, for a thread with asynchronous work
// pending (deferred signals, the CPU limit, a reschedule), and userret,
// the last steps of every system call, trap and ast (the routing-engine
// host's pending duties, the livelock hold, the scheduler's priority).
//
// Kernel processes have no user side to deliver to (the test harness and
// the bridge sessions enter system calls from them), so their signals
// stay pending and the host duties are all they run.
#include "sys/cpuhog.h"
#include "sys/interrupt.h"
#include "sys/kse.h"
#include "sys/mutex.h"
#include "sys/ktrace.h"
#include "sys/mac.h"
#include "machine/frame.h"
#include "sys/time.h"
#include "sys/vm/vm_page.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

int qzv_reboot_on_disk_failure;

static void userret_no_driver_work(void) {}
void (*userret_driver_work)(void) = userret_no_driver_work;
void (*userret_geom_wait)(void);

namespace {

constexpr int AST_PROC_FLAGS = PS_ALRMPEND | PS_PROFPEND | PS_XCPU | PS_MACPEND | PS_KILLPEND;
constexpr int AST_THREAD_FLAGS = TDF_ASTPENDING | TDF_INTERRUPT | TDF_NEEDRESCHED | TDF_NEEDSIGCHK;
constexpr int64_t CPU_LIMIT_GRACE = 5;   // seconds the soft limit grows by

// Run time in whole seconds against the CPU limit: a kill at the hard
// limit, else SIGXCPU with the soft limit moved on.
void cpu_limit(struct proc *p)
{
	PROC_LOCK(p);
	int64_t cur = lim_cur(p, RLIMIT_CPU), max = lim_max(p, RLIMIT_CPU);
	if (p->p_rux.rux_runtime.sec >= max) {
		killproc(p, "exceeded maximum CPU limit");
	} else {
		if (cur < max) {
			struct rlimit r = { cur + CPU_LIMIT_GRACE < max ? cur + CPU_LIMIT_GRACE : max, max };
			PROC_UNLOCK(p);
			(void)kern_setrlimit(curthread, RLIMIT_CPU, &r);
			PROC_LOCK(p);
		}
		psignal(p, SIGXCPU);
	}
	PROC_UNLOCK(p);
}

// One pending signal acted on per return: the next is taken when its
// handler returns.
void deliver_signals(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	int sig = cursig(td);
	if (sig != 0) {
		postsig(sig);
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
		mtx_unlock_spin(&sched_lock);
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
}

} // namespace

void userret(struct thread *td, struct trapframe *frame, uint64_t oticks)
{
	struct proc *p = td->td_proc;
	cpu_hog_checkpoint();
	userret_driver_work();
	if (qzv_reboot_on_disk_failure == 1 || qzv_reboot_on_disk_failure == 2) {
		int howto = qzv_reboot_on_disk_failure == 1 ? RB_NOSYNC : RB_NOSYNC | RB_HALT;
		qzv_reboot_on_disk_failure = 0;
		boot(howto);
	}
	if (!(p->p_flag & P_KTHREAD)) {
		PROC_LOCK(p);
		if (P_SHOULDSTOP(p))
			thread_suspend_check(0);
		// A temporary mask no handler took over ends with the call.
		if (td->td_pflags & TDP_OLDMASK) {
			td->td_pflags &= ~TDP_OLDMASK;
			td->td_sigmask = td->td_oldsigmask;
			signotify(td);
		}
		PROC_UNLOCK(p);
		// A thread that changed the storage graph returns once the
		// graph has settled (its new nodes exist).
		if ((td->td_pflags & TDP_GEOM) && userret_geom_wait != nullptr)
			userret_geom_wait();
		ktruserret(td);
		if (td->td_pflags & TDP_LIVELOCK) {
			mtx_lock_spin(&kern_ll_mtx);
			if (kern_ll_blocked != 0)
				msleep_spin(&kern_ll_blocked, &kern_ll_mtx, "ll_blocked", 0);
			mtx_unlock_spin(&kern_ll_mtx);
		}
		if (td->td_pflags & TDP_SA)
			thread_userret(td, frame);
	}
	// A profiled program is charged its time in the kernel at its pc.
	if (p->p_flag & P_PROFIL) {
		uint64_t ticks = td->td_sticks - oticks;
		addupc_task(td, frame->tf_pc, (u_int)(ticks * (uint64_t)psratio));
	}
	sched_userret(td);
}

void ast(struct trapframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	uint64_t sticks = td->td_sticks;
	if (p->p_flag & P_KTHREAD) {
		userret(td, frame, sticks);
		return;
	}
	mtx_lock_spin(&sched_lock);
	int tflags = td->td_flags, sflags = p->p_sflag;
	p->p_sflag &= ~AST_PROC_FLAGS;
	td->td_flags &= ~AST_THREAD_FLAGS;
	pcpu_cnt.v_soft++;
	mtx_unlock_spin(&sched_lock);
	if (td->td_ucred != p->p_ucred)
		cred_update_thread(td);
	if (sflags & (PS_KILLPEND | PS_ALRMPEND | PS_PROFPEND)) {
		PROC_LOCK(p);
		if (sflags & PS_KILLPEND)
			psignal(p, SIGKILL);
		if (sflags & PS_ALRMPEND)
			psignal(p, SIGVTALRM);
		if (sflags & PS_PROFPEND)
			psignal(p, SIGPROF);
		PROC_UNLOCK(p);
	}
	if (sflags & PS_XCPU)
		cpu_limit(p);
	if (td->td_pflags & TDP_OWEUPC) {
		td->td_pflags &= ~TDP_OWEUPC;
		u_int owed = td->td_profil_ticks;
		td->td_profil_ticks = 0;
		addupc_task(td, td->td_profil_addr, owed);
	}
	if (sflags & PS_MACPEND)
		mac_thread_userret(td);
	if (tflags & TDF_NEEDRESCHED) {
		bool traced = ktrpoint(td, KTR_CSW);
		if (traced)
			ktrcsw(1, 1);
		mtx_lock_spin(&sched_lock);
		sched_prio(td, td->td_ksegrp->kg_user_pri);
		mi_switch(SW_INVOL, nullptr);
		mtx_unlock_spin(&sched_lock);
		if (traced)
			ktrcsw(0, 1);
	}
	// Signals posted above are looked at now, not at the next return.
	if ((tflags & TDF_NEEDSIGCHK) || (sflags & (PS_KILLPEND | PS_ALRMPEND | PS_PROFPEND | PS_XCPU)))
		deliver_signals(td);
	userret(td, frame, sticks);
}
