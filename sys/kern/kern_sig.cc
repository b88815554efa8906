// Signals: the actions table, masks and the signal system calls; sending,
// stops and continues; the choice of the next signal at the return to user
// mode and acting on it; the kill calls and the exit on a fatal signal.
#include <cstddef>

#include "machine/frame.h"
#include "machine/ucontext.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

// Carries a signal from its sender to its effect in two halves that meet in the pending sets.
// psignal picks a thread, and tdsignal queues the signal on that thread or on the process and
// wakes, stops or continues threads. Later the target itself runs cursig to choose a signal, and
// postsig enters the handler or ends the process through sigexit. signotify joins the halves: it
// moves what a thread may now take into its own set and flags the thread. Masks and pending sets
// change under the process lock, dispositions under ps_mtx, and thread flags under sched_lock,
// which is taken last.
const int sigproptbl[NSIG] = {
	0,
	SA_KILL | SA_PROC,                    // SIGHUP
	SA_KILL | SA_PROC,                    // SIGINT
	SA_KILL | SA_CORE | SA_PROC,          // SIGQUIT
	SA_KILL | SA_CORE,                    // SIGILL
	SA_KILL | SA_CORE,                    // SIGTRAP
	SA_KILL | SA_CORE,                    // SIGABRT
	SA_KILL | SA_CORE | SA_PROC,          // SIGEMT
	SA_KILL | SA_CORE,                    // SIGFPE
	SA_KILL | SA_PROC,                    // SIGKILL
	SA_KILL | SA_CORE,                    // SIGBUS
	SA_KILL | SA_CORE,                    // SIGSEGV
	SA_KILL | SA_CORE,                    // SIGSYS
	SA_KILL | SA_PROC,                    // SIGPIPE
	SA_KILL | SA_PROC,                    // SIGALRM
	SA_KILL | SA_PROC,                    // SIGTERM
	SA_IGNORE | SA_PROC,                  // SIGURG
	SA_STOP | SA_PROC,                    // SIGSTOP
	SA_STOP | SA_TTYSTOP | SA_PROC,       // SIGTSTP
	SA_IGNORE | SA_CONT | SA_PROC,        // SIGCONT
	SA_IGNORE | SA_PROC,                  // SIGCHLD
	SA_STOP | SA_TTYSTOP | SA_PROC,       // SIGTTIN
	SA_STOP | SA_TTYSTOP | SA_PROC,       // SIGTTOU
	SA_IGNORE | SA_PROC,                  // SIGIO
	SA_KILL,                              // SIGXCPU
	SA_KILL,                              // SIGXFSZ
	SA_KILL | SA_PROC,                    // SIGVTALRM
	SA_IGNORE | SA_PROC,                  // SIGPROF
	SA_IGNORE | SA_PROC,                  // SIGWINCH
	SA_IGNORE | SA_PROC,                  // SIGINFO
	SA_KILL | SA_PROC,                    // SIGUSR1
	SA_KILL | SA_PROC,                    // SIGUSR2
};

// Numbers from NSIG up get no properties rather than an error. Under SIG_DFL such a signal is
// neither a stop nor ignored, so cursig returns it and sigexit ends the process without a core.
int sigprop(int sig)
{
	return sig > 0 && sig < NSIG ? sigproptbl[sig] : 0;
}

// Consulted on sigexit's core path; a quiet exit, such as SIGTERM's, is not logged whatever the
// value.
int kern_logsigexit = 1;
SYSCTL_INT(_kern, OID_AUTO, logsigexit, CTLFLAG_RW, &kern_logsigexit, 0,
    "Log processes quitting on abnormal signals to syslog(3)");

// Actions seen by tdsignal.
static constexpr int SIGACT_DFL = 0;
static constexpr int SIGACT_CATCH = 2;
// The mask is tested before ps_sigcatch, so a blocked signal counts as held even when it has a
// handler.
static constexpr int SIGACT_HOLD = 3;

// Adds sig to the set when on holds, else removes it.
static void sig_setif(sigset_t &set, int sig, bool on)
{
	// Callers pass a masked flag word; the conversion to bool makes any nonzero bit count as on.
	if (on)
		SIGADDSET(set, sig);
	else
		SIGDELSET(set, sig);
}

// Word i goes to byte 4 * i in little-endian order, so word 2 starts at byte 8. set_decode is the
// exact inverse.
static void set_encode(const sigset_t &set, uint8_t *p)
{
	for (int i = 0; i < 4; i++)
		le32enc(p + 4 * i, set.__bits[i]);
}

static void set_decode(const uint8_t *p, sigset_t &set)
{
	for (int i = 0; i < 4; i++)
		set.__bits[i] = le32dec(p + 4 * i);
}

// The set is left untouched when the copy fails, so the error must be checked before the set is
// read.
static int copyin_set(uvaddr_t uaddr, sigset_t &set)
{
	uint8_t b[SIGSET_LEN];
	int error = copyin(uaddr, b, sizeof(b));
	if (error == 0)
		set_decode(b, set);
	return error;
}

static int copyout_set(const sigset_t &set, uvaddr_t uaddr)
{
	uint8_t b[SIGSET_LEN];
	set_encode(set, b);
	return copyout(b, uaddr, sizeof(b));
}

// Widens a 32-bit mask of the old calls; the other three words come out empty. Callers that must
// keep the higher signals of an existing mask copy only the first word of the result.
static void sigset_word0(sigset_t &set, uint32_t w)
{
	SIGEMPTYSET(set);
	set.__bits[0] = w;
}

// Callers hold the process lock for the sets. sched_lock is taken here for the walk of the thread
// list, so it must not be held already.
static void forget_on_threads(struct proc *p, const sigset_t &drop)
{
	struct thread *td;
	mtx_lock_spin(&sched_lock);
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		SIGSETNAND(td->td_siglist, drop);
	mtx_unlock_spin(&sched_lock);
}

// Drops a signal from the process's and every thread's pending sets.
static void sig_forget(struct proc *p, int sig)
{
	sigset_t one;
	SIGEMPTYSET(one);
	SIGADDSET(one, sig);
	SIGDELSET(p->p_siglist, sig);
	forget_on_threads(p, one);
}

// A process without a group counts as not orphaned, so its terminal stops still take effect.
static bool pgrp_orphaned(struct proc *p)
{
	return p->p_pgrp != nullptr && p->p_pgrp->pg_jobc == 0;
}

// The actions table.

struct sigacts *sigacts_alloc(void)
{
	struct sigacts *ps = (struct sigacts *)malloc(sizeof(*ps), M_SUBPROC, M_WAITOK | M_ZERO);
	// The creator owns the one reference. M_ZERO leaves each disposition at SIG_DFL and the signal
	// sets empty.
	ps->ps_refcnt = 1;
	mtx_init(&ps->ps_mtx, "sigacts", nullptr, MTX_DEF);
	return ps;
}

// The count is settled under the lock, but the mutex is destroyed only after it is released. Zero
// means no other holder is left who could still lock it.
void sigacts_free(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	int left = --ps->ps_refcnt;
	mtx_unlock(&ps->ps_mtx);
	if (left == 0) {
		mtx_destroy(&ps->ps_mtx);
		free(ps, M_SUBPROC);
	}
}

// The caller must already be sure of a live reference: a table whose count has reached zero is
// being freed.
struct sigacts *sigacts_hold(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	ps->ps_refcnt++;
	mtx_unlock(&ps->ps_mtx);
	return ps;
}

void sigacts_copy(struct sigacts *dest, struct sigacts *src)
{
	// Dispositions, masks, sets and flags; never the count or the lock.
	mtx_lock(&src->ps_mtx);
	// Copies all that is declared before ps_refcnt, so a new field to be inherited belongs above
	// it. dest is not locked, so nobody else may be using it yet.
	bcopy(src, dest, offsetof(struct sigacts, ps_refcnt));
	mtx_unlock(&src->ps_mtx);
}

// The answer is a snapshot, valid for certain only until the unlock.
int sigacts_shared(struct sigacts *ps)
{
	mtx_lock(&ps->ps_mtx);
	int shared = ps->ps_refcnt > 1;
	mtx_unlock(&ps->ps_mtx);
	return shared;
}

// Every process's note list is ready from its creation; process 0's from
// siginit.
typedef void (*proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_ctor, proc_event_fn);

// Both lists are guarded by p_mtx, which is why tdsignal can post to p_klist with KNOTE_LOCKED
// while it holds the process lock.
static void sig_process_ctor(void *, struct proc *p)
{
	knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
	knlist_init(&p->p_originklist, &p->p_mtx, nullptr, nullptr, nullptr);
}

static void sig_events_init(void *) { EVENTHANDLER_REGISTER(process_ctor, sig_process_ctor, nullptr, 0); }
SYSINIT(sig_events, SI_SUB_EVENTHANDLER, SI_ORDER_ANY, sig_events_init, nullptr);

void siginit(struct proc *p)
{
	knlist_init(&p->p_klist, &p->p_mtx, nullptr, nullptr, nullptr);
	knlist_init(&p->p_originklist, &p->p_mtx, nullptr, nullptr, nullptr);
	struct sigacts *ps = p->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	// SIGCONT is ignored by default but kept out of ps_sigignore: tdsignal drops what it finds
	// there before it reaches the code that continues a stopped process. Each place that fills
	// this set makes the same exception.
	for (int sig = 1; sig < NSIG; sig++)
		if ((sigprop(sig) & SA_IGNORE) && sig != SIGCONT)
			SIGADDSET(ps->ps_sigignore, sig);
	mtx_unlock(&ps->ps_mtx);
}

// Handlers belong to the old image, so caught signals fall back to the default, while ignored ones
// stay ignored except SIGCHLD. The signal mask is kept. Only the first thread is treated, so the
// process must be down to one thread by now.
void execsigs(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	struct sigacts *ps = p->p_sigacts;
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock(&ps->ps_mtx);
	int sig;
	// Each pass removes the signal it found, lowest number first, so the loop ends when the set is
	// empty.
	while ((sig = sig_ffs(ps->ps_sigcatch)) != 0) {
		SIGDELSET(ps->ps_sigcatch, sig);
		if (sigprop(sig) & SA_IGNORE) {
			if (sig != SIGCONT)
				SIGADDSET(ps->ps_sigignore, sig);
			// The signal has just become an ignored one, so a pending instance is discarded, as
			// kern_sigaction does for the same change.
			SIGDELSET(p->p_siglist, sig);
			SIGDELSET(td->td_siglist, sig);
		}
		ps->ps_sigact[sig - 1] = SIG_DFL;
	}
	td->td_sigstk.ss_sp = 0;
	td->td_sigstk.ss_size = 0;
	td->td_sigstk.ss_flags = SS_DISABLE;
	td->td_pflags &= ~TDP_ALTSTACK;
	ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
	if (ps->ps_sigact[SIGCHLD - 1] == SIG_IGN)
		ps->ps_sigact[SIGCHLD - 1] = SIG_DFL;
	mtx_unlock(&ps->ps_mtx);
}

// The old action is read before the new one is stored, under one hold of both locks, so the pair
// is consistent. A null act makes the call a pure query.
int kern_sigaction(struct thread *td, int sig, const struct sigaction_k *act, struct sigaction_k *oact)
{
	if (!_SIG_VALID(sig))
		return EINVAL;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
	if (oact != nullptr) {
		oact->sa_handler = ps->ps_sigact[sig - 1];
		oact->sa_mask = ps->ps_catchmask[sig - 1];
		oact->sa_flags = 0;
		if (SIGISMEMBER(ps->ps_sigonstack, sig))
			oact->sa_flags |= SA_ONSTACK;
		// Restarting is stored the other way round, as the set of signals that interrupt. A signal
		// absent from ps_sigintr therefore reports SA_RESTART.
		if (!SIGISMEMBER(ps->ps_sigintr, sig))
			oact->sa_flags |= SA_RESTART;
		if (SIGISMEMBER(ps->ps_sigreset, sig))
			oact->sa_flags |= SA_RESETHAND;
		if (SIGISMEMBER(ps->ps_signodefer, sig))
			oact->sa_flags |= SA_NODEFER;
		if (SIGISMEMBER(ps->ps_siginfo, sig))
			oact->sa_flags |= SA_SIGINFO;
		if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDSTOP))
			oact->sa_flags |= SA_NOCLDSTOP;
		if (sig == SIGCHLD && (ps->ps_flag & PS_NOCLDWAIT))
			oact->sa_flags |= SA_NOCLDWAIT;
	}
	if (act != nullptr) {
		// Asking for SIG_DFL is accepted for these two, since that is what they already have.
		if ((sig == SIGKILL || sig == SIGSTOP) && act->sa_handler != SIG_DFL) {
			mtx_unlock(&ps->ps_mtx);
			PROC_UNLOCK(p);
			return EINVAL;
		}
		ps->ps_catchmask[sig - 1] = act->sa_mask;
		// postsig ORs this mask straight into td_sigmask, so SIGKILL and SIGSTOP have to be
		// filtered out here to stay unblockable while a handler runs.
		SIG_CANTMASK(ps->ps_catchmask[sig - 1]);
		ps->ps_sigact[sig - 1] = act->sa_handler;
		int fl = act->sa_flags;
		sig_setif(ps->ps_siginfo, sig, fl & SA_SIGINFO);
		sig_setif(ps->ps_sigintr, sig, !(fl & SA_RESTART));
		sig_setif(ps->ps_sigonstack, sig, fl & SA_ONSTACK);
		sig_setif(ps->ps_sigreset, sig, fl & SA_RESETHAND);
		sig_setif(ps->ps_signodefer, sig, fl & SA_NODEFER);
		if (sig == SIGCHLD) {
			if (fl & SA_NOCLDSTOP)
				ps->ps_flag |= PS_NOCLDSTOP;
			else
				ps->ps_flag &= ~PS_NOCLDSTOP;
			// Process 1 is refused the flag silently: the call succeeds, and a later query shows
			// SA_NOCLDWAIT clear.
			if ((fl & SA_NOCLDWAIT) && p->p_pid != 1)
				ps->ps_flag |= PS_NOCLDWAIT;
			else
				ps->ps_flag &= ~PS_NOCLDWAIT;
			if (act->sa_handler == SIG_IGN)
				ps->ps_flag |= PS_CLDSIGIGN;
			else
				ps->ps_flag &= ~PS_CLDSIGIGN;
		}
		if (act->sa_handler == SIG_IGN || (act->sa_handler == SIG_DFL && (sigprop(sig) & SA_IGNORE))) {
			// Ignoring a signal discards it wherever it is pending.
			sig_forget(p, sig);
			if (sig != SIGCONT)
				SIGADDSET(ps->ps_sigignore, sig);
			SIGDELSET(ps->ps_sigcatch, sig);
		} else {
			SIGDELSET(ps->ps_sigignore, sig);
			if (act->sa_handler == SIG_DFL)
				SIGDELSET(ps->ps_sigcatch, sig);
			else
				SIGADDSET(ps->ps_sigcatch, sig);
		}
	}
	mtx_unlock(&ps->ps_mtx);
	PROC_UNLOCK(p);
	return 0;
}

// A nonzero old makes SIG_SETMASK replace only the first word, for callers that know just 32
// signals. *oset is filled even when how is invalid, and sys_osigprocmask relies on that.
int kern_sigprocmask(struct thread *td, int how, const sigset_t *set, sigset_t *oset, int old)
{
	struct proc *p = td->td_proc;
	int error = 0;
	PROC_LOCK(p);
	if (oset != nullptr)
		*oset = td->td_sigmask;
	if (set != nullptr) {
		sigset_t s = *set;
		SIG_CANTMASK(s);
		switch (how) {
		case SIG_BLOCK:
			// Blocking more signals cannot make a pending one deliverable, so this case needs no
			// signotify; the two below do.
			SIGSETOR(td->td_sigmask, s);
			break;
		case SIG_UNBLOCK:
			SIGSETNAND(td->td_sigmask, *set);
			signotify(td);
			break;
		case SIG_SETMASK:
			if (old)
				td->td_sigmask.__bits[0] = s.__bits[0];
			else
				td->td_sigmask = s;
			signotify(td);
			break;
		default:
			error = EINVAL;
			break;
		}
	}
	PROC_UNLOCK(p);
	return error;
}

static int sigsuspend_common(struct thread *td, const sigset_t &mask, bool word0, const char *wmesg)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	// The frame built for the handler restores the mask of before.
	td->td_oldsigmask = td->td_sigmask;
	// postsig uses td_oldsigmask only while this flag is set, and clears the flag as it does so.
	td->td_pflags |= TDP_OLDMASK;
	if (word0)
		td->td_sigmask.__bits[0] = mask.__bits[0];
	else
		td->td_sigmask = mask;
	SIG_CANTMASK(td->td_sigmask);
	signotify(td);
	// A plain wakeup returns 0 and the thread sleeps again; it takes a signal to end the loop.
	// EINTR is returned even if the sleep gave ERESTART, so the call is not restarted.
	while (msleep(&p->p_sigacts, &p->p_mtx, PPAUSE | PCATCH, wmesg, 0) == 0)
		continue;
	PROC_UNLOCK(p);
	return EINTR;
}

int kern_sigsuspend(struct thread *td, sigset_t mask)
{
	return sigsuspend_common(td, mask, false, "pause");
}

int sigonstack(uvaddr_t sp)
{
	struct thread *td = curthread;
	if (!(td->td_pflags & TDP_ALTSTACK))
		return 0;
	// One subtraction gives the offset into the stack. With ss_sp 0x1000 and ss_size 0x2000, an sp
	// of 0x1800 gives 0x800 and is on it; 0x3000 gives 0x2000 and is just past the end.
	if (td->td_sigstk.ss_size != 0)
		return sp - td->td_sigstk.ss_sp < td->td_sigstk.ss_size;
	// A size of zero is what sys_osigstack stores, so there is no range to test and the flag
	// decides.
	return td->td_sigstk.ss_flags & SS_ONSTACK;
}

static uvaddr_t user_sp(struct thread *td)
{
	return td->td_frame != nullptr ? td->td_frame->tf_usr_sp : 0;
}

// *oss is written before the new stack is checked, so it holds the old state even when the call
// then fails.
int kern_sigaltstack(struct thread *td, const struct sigaltstack *ss, struct sigaltstack *oss)
{
	int onstack = sigonstack(user_sp(td));
	if (oss != nullptr) {
		*oss = td->td_sigstk;
		if (td->td_pflags & TDP_ALTSTACK)
			oss->ss_flags = onstack ? SS_ONSTACK : 0;
		else
			oss->ss_flags = SS_DISABLE;
	}
	if (ss != nullptr) {
		// A handler is running on the current stack, which may be neither replaced nor disabled
		// beneath it.
		if (onstack)
			return EPERM;
		if ((ss->ss_flags & ~SS_DISABLE) != 0)
			return EINVAL;
		if (ss->ss_flags & SS_DISABLE) {
			// The old base and size stay in td_sigstk and are still reported by later queries,
			// with SS_DISABLE as the flags.
			td->td_pflags &= ~TDP_ALTSTACK;
		} else {
			if (ss->ss_size < MINSIGSTKSZ)
				return ENOMEM;
			td->td_sigstk = *ss;
			td->td_pflags |= TDP_ALTSTACK;
		}
	}
	return 0;
}

// Takes a waited signal without running its handler. Each round scans first and only then looks at
// the error of the last sleep and at the deadline, so a signal that arrives together with a
// timeout or interruption wins over the error.
int kern_sigtimedwait(struct thread *td, sigset_t waitset, int *sigp, uint8_t *info, const struct timespec *timeout)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	struct timespec deadline = {0, 0};
	bool deadline_valid = false;
	int error = 0, sig = 0;
	int chan;     // nobody wakes it

	SIG_CANTMASK(waitset);
	PROC_LOCK(p);
	sigset_t savedmask = td->td_sigmask;
	// A bad tv_nsec is not refused yet. EINVAL comes only if the scan finds no signal to take.
	if (timeout != nullptr && timeout->tv_nsec >= 0 && timeout->tv_nsec < 1000000000) {
		getnanouptime(&deadline);
		timespecadd(&deadline, timeout);
		deadline_valid = true;
	}
	for (;;) {
		sig = 0;
		for (int i = 1; i <= _SIG_MAXSIG && sig == 0; i++) {
			if (!SIGISMEMBER(waitset, i))
				continue;
			if (!SIGISMEMBER(td->td_siglist, i)) {
				if (!SIGISMEMBER(p->p_siglist, i))
					continue;
				// Moving the signal to this thread's own set lets cursig find it and keeps other
				// threads from taking it.
				SIGDELSET(p->p_siglist, i);
				SIGADDSET(td->td_siglist, i);
			}
			// With all but signal i and the unmaskable two blocked, cursig passes over other
			// pending signals yet still applies its rules on stops and debuggers to this one.
			SIGFILLSET(td->td_sigmask);
			SIG_CANTMASK(td->td_sigmask);
			SIGDELSET(td->td_sigmask, i);
			mtx_lock(&ps->ps_mtx);
			sig = cursig(td);
			mtx_unlock(&ps->ps_mtx);
			if (sig == 0)
				i = 0;      // stopped and continued: scan again
		}
		if (sig != 0)
			break;
		if (error != 0)
			break;
		int timo = 0;
		if (timeout != nullptr) {
			if (!deadline_valid) {
				error = EINVAL;
				break;
			}
			struct timespec now;
			getnanouptime(&now);
			// A zero timeout therefore polls: the deadline is the time of entry, and the first
			// round returns EAGAIN without sleeping.
			if (timespeccmp3(&now, &deadline) >= 0) {
				error = EAGAIN;
				break;
			}
			struct timespec left = deadline;
			timespecsub(&left, &now);
			struct timeval tv = {left.tv_sec, left.tv_nsec / 1000};
			timo = tvtohz(&tv);
		}
		// Callers usually have the waited signals blocked. They must be open during the sleep, or
		// tdsignal would only queue them and leave the thread asleep.
		td->td_sigmask = savedmask;
		SIGSETNAND(td->td_sigmask, waitset);
		signotify(td);
		int e = msleep(&chan, &p->p_mtx, PPAUSE | PCATCH, "sigwait", timo);
		if (timeout != nullptr) {
			// A restart would begin the whole interval afresh, so a timed wait reports EINTR. An
			// expired sleep becomes 0, which gives one more scan before the deadline test returns
			// EAGAIN.
			if (e == ERESTART)
				e = EINTR;
			else if (e == EWOULDBLOCK)
				e = 0;
		}
		error = e;
	}
	// Signals queued while the scan's mask was in force may be open under the saved one, hence the
	// signotify that follows.
	td->td_sigmask = savedmask;
	signotify(td);
	if (sig != 0) {
		error = 0;
		SIGDELSET(td->td_siglist, sig);
		if (info != nullptr)
			cpu_thread_siginfo(sig, 0, info);
		if (ktrpoint(td, KTR_PSIG)) {
			mtx_lock(&ps->ps_mtx);
			uint32_t action = ps->ps_sigact[sig - 1];
			mtx_unlock(&ps->ps_mtx);
			ktrpsig(sig, action, &td->td_sigmask, 0);
		}
		// SIGKILL can turn up although it is not in waitset, because the scan's mask leaves it
		// open. It is acted on here and not handed to the program.
		if (sig == SIGKILL) {
			p->p_sig = SIGKILL;
			p->p_code = 0;
			sigexit(td, SIGKILL);
		}
		*sigp = sig;
	}
	PROC_UNLOCK(p);
	return error;
}

// Sending.

void psignal(struct proc *p, int sig)
{
	if (!_SIG_VALID(sig))
		panic("psignal(): invalid signal");
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (p->p_state == PRS_ZOMBIE || p->p_sigacts == nullptr)
		return;
	// The current thread is preferred if it belongs to p and does not block the signal, then the
	// first thread that does not block it. If all block it the first thread stands in, and
	// tdsignal queues the signal on the process for whichever thread unblocks it.
	struct thread *td = curthread;
	if (td->td_proc != p || SIGISMEMBER(td->td_sigmask, sig)) {
		mtx_lock_spin(&sched_lock);
		struct thread *t;
		td = FIRST_THREAD_IN_PROC(p);
		TAILQ_FOREACH(t, &p->p_threads, td_plist) {
			if (!SIGISMEMBER(t->td_sigmask, sig)) {
				td = t;
				break;
			}
		}
		mtx_unlock_spin(&sched_lock);
		if (td == nullptr)
			return;
	}
	tdsignal(td, sig, SIGTARGET_PROC);
}

// sched_lock held. Makes a thread that sleeps interruptibly act on sig.
static void tdsigwakeup(struct thread *td, int sig, int action, int intrval)
{
	struct proc *p = td->td_proc;
	int prop = sigprop(sig);
	if (action == SIGACT_DFL && (prop & SA_KILL)) {
		// Let a process about to die get to it soon.
		if (p->p_nice > 0)
			sched_nice(p, 0);
		if (td->td_priority > PUSER)
			sched_prio(td, PUSER);
	}
	if (!TD_ON_SLEEPQ(td) || !(td->td_flags & TDF_SINTR))
		return;
	// A default SIGCONT has no effect on a thread that is not stopped, so it is forgotten and the
	// sleep goes on.
	if (action == SIGACT_DFL && (prop & SA_CONT)) {
		SIGDELSET(p->p_siglist, sig);
		SIGDELSET(td->td_siglist, sig);
		return;
	}
	if (td->td_priority > PUSER)
		sched_prio(td, PUSER);
	// intrval becomes the result of the broken sleep: EINTR for signals in ps_sigintr, ERESTART
	// for the rest.
	sleepq_abort(td, intrval);
}

// sched_lock held.
static void sig_suspend_threads(struct thread *td, struct proc *p, int sending)
{
	struct thread *td2;
	// Interruptible sleepers are suspended where they are. Other threads only get an AST and have
	// to stop themselves on the way to user mode. With sending 0, td is left out because it
	// suspends itself right after.
	TAILQ_FOREACH(td2, &p->p_threads, td_plist) {
		if ((TD_IS_SLEEPING(td2) || TD_IS_SWAPPED(td2)) && (td2->td_flags & TDF_SINTR) &&
		    !TD_IS_SUSPENDED(td2)) {
			thread_suspend_one(td2);
		} else if (sending || td2 != td) {
			td2->td_flags |= TDF_ASTPENDING;
		}
	}
}

// Tells the parent once the last thread has stopped. The current thread counts before it is
// suspended: with three threads, two suspended and the third calling, 2 + 1 equals 3. sched_lock
// is held on entry and return but dropped in between to take the parent's lock, so thread state
// read earlier may be stale.
void thread_stopped(struct proc *p)
{
	int n = p->p_suspcount;
	if (p == curthread->td_proc)
		n++;
	if ((p->p_flag & P_STOPPED_SIG) && n == p->p_numthreads && p->p_pptr != nullptr) {
		mtx_unlock_spin(&sched_lock);
		struct proc *pp = p->p_pptr;
		p->p_flag &= ~P_WAITED;
		PROC_LOCK(pp);
		pp->p_flag |= P_STATCHILD;
		wakeup(pp);
		// PS_NOCLDSTOP holds back only the SIGCHLD; a parent asleep in wait has been woken
		// already.
		if (!(pp->p_sigacts->ps_flag & PS_NOCLDSTOP))
			psignal(pp, SIGCHLD);
		PROC_UNLOCK(pp);
		mtx_lock_spin(&sched_lock);
	}
}

// Runs under the process lock in three steps: choose the pending set, cancel opposing signals and
// queue this one, then act according to whether the process is stopped, running or neither.
// Entering a handler or exiting is left to the target thread.
void tdsignal(struct thread *td, int sig, int target)
{
	if (!_SIG_VALID(sig))
		panic("do_tdsignal(): invalid signal");
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (p->p_flag & P_WEXIT)
		return;
	// Counted by signal filters even when it is then discarded.
	KNOTE_LOCKED(&p->p_klist, NOTE_SIGNAL | sig);
	int prop = sigprop(sig);
	// A blocked signal sent to the process stays on the process so that another thread can take
	// it. One aimed at a thread stays on that thread even when blocked.
	sigset_t *siglist =
	    (target == SIGTARGET_TD || !SIGISMEMBER(td->td_sigmask, sig)) ? &td->td_siglist : &p->p_siglist;

	mtx_lock(&ps->ps_mtx);
	if (SIGISMEMBER(ps->ps_sigignore, sig)) {
		mtx_unlock(&ps->ps_mtx);
		return;
	}
	// SIGCONT set to SIG_IGN is in neither ps_sigignore nor ps_sigcatch, so it arrives here as
	// SIGACT_DFL and still continues the process.
	int action = SIGISMEMBER(td->td_sigmask, sig) ? SIGACT_HOLD
	    : SIGISMEMBER(ps->ps_sigcatch, sig)       ? SIGACT_CATCH
						       : SIGACT_DFL;
	int intrval = SIGISMEMBER(ps->ps_sigintr, sig) ? EINTR : ERESTART;
	mtx_unlock(&ps->ps_mtx);

	// Stops and continues cancel each other while pending, whichever came last winning. This
	// happens even when the new signal is itself blocked.
	if (prop & SA_CONT) {
		sigset_t stops;
		sigset_word0(stops, SIG_STOPSIGMASK);
		SIGSETNAND(p->p_siglist, stops);
		forget_on_threads(p, stops);
	}
	if (prop & SA_STOP) {
		// A terminal's stop of an orphaned group would never be continued.
		if ((prop & SA_TTYSTOP) && pgrp_orphaned(p) && action == SIGACT_DFL)
			return;
		sig_forget(p, SIGCONT);
		p->p_flag &= ~P_CONTINUED;
	}
	SIGADDSET(*siglist, sig);
	signotify(td);

	// A blocked signal just waits, except that SIGCONT must resume a stopped process even when it
	// is blocked.
	if (action == SIGACT_HOLD && !((prop & SA_CONT) && (p->p_flag & P_STOPPED_SIG)))
		return;

	if (P_SHOULDSTOP(p)) {
		if (sig == SIGKILL) {
			// Not even a debugger holds a process back from SIGKILL:
			// its stopped threads let go of the debugger's stop and
			// take the signal.
			if (p->p_flag & P_TRACED) {
				mtx_lock_spin(&sched_lock);
				struct thread *t;
				TAILQ_FOREACH(t, &p->p_threads, td_plist) {
					if (t->td_flags & TDF_XSIG)
						t->td_xsig = SIGKILL;
					t->td_flags &= ~(TDF_XSIG | TDF_DBSUSPEND);
				}
				mtx_unlock_spin(&sched_lock);
				p->p_xthread = nullptr;
			}
			p->p_flag &= ~(P_STOPPED_SIG | P_STOPPED_TRACE);
			goto runfast;
		}
		// The signal stays queued; a process stopped under a debugger is resumed by the debugger,
		// not by a signal other than SIGKILL.
		if (p->p_flag & P_TRACED)
			return;
		if (prop & SA_CONT) {
			p->p_flag &= ~P_STOPPED_SIG;
			p->p_flag |= P_CONTINUED;
			// By default the continuing was the whole effect, so the signal is spent. A caught one
			// needs the target awake to run its handler. A blocked one stays pending while the
			// process resumes.
			if (action == SIGACT_DFL) {
				SIGDELSET(*siglist, sig);
			} else if (action == SIGACT_CATCH) {
				goto runfast;
			}
			mtx_lock_spin(&sched_lock);
			thread_unsuspend(p);
			mtx_unlock_spin(&sched_lock);
			return;
		}
		if (prop & SA_STOP) {
			// Already stopped: the parent must not hear of it twice.
			p->p_flag |= P_STOPPED_SIG;
			SIGDELSET(*siglist, sig);
			return;
		}
		// The process stays stopped with the signal pending. Breaking the sleep now lets the
		// thread meet the signal as soon as it is continued.
		mtx_lock_spin(&sched_lock);
		if (TD_ON_SLEEPQ(td) && (td->td_flags & TDF_SINTR))
			sleepq_abort(td, intrval);
		mtx_unlock_spin(&sched_lock);
		return;
	} else if (p->p_state == PRS_NORMAL) {
		// Only the chosen thread is woken. If the process is traced, the stop for the debugger
		// happens later in cursig, in that thread's own context.
		if ((p->p_flag & P_TRACED) || action == SIGACT_CATCH) {
			mtx_lock_spin(&sched_lock);
			tdsigwakeup(td, sig, action, intrval);
			mtx_unlock_spin(&sched_lock);
			return;
		}
		if (prop & SA_STOP) {
			// The parent is waiting for this child after a vfork, and stopping the child would
			// hang both. The signal stays pending, and cursig passes over it while P_PPWAIT is
			// set.
			if (p->p_flag & P_PPWAIT)
				return;
			p->p_flag |= P_STOPPED_SIG;
			p->p_xstat = (uint16_t)sig;
			mtx_lock_spin(&sched_lock);
			sig_suspend_threads(td, p, 1);
			thread_stopped(p);
			// With all threads suspended on the spot the stop is complete and the signal is spent.
			// Otherwise it stays pending for a thread that has yet to reach cursig.
			if (p->p_numthreads == p->p_suspcount) {
				SIGDELSET(p->p_siglist, p->p_xstat);
				struct thread *td2;
				TAILQ_FOREACH(td2, &p->p_threads, td_plist)
					SIGDELSET(td2->td_siglist, p->p_xstat);
			}
			mtx_unlock_spin(&sched_lock);
			return;
		}
	} else {
		SIGDELSET(*siglist, sig);
		return;
	}
// Also reached by falling through, for a running process and a default action that is not a stop.
// The suspended threads are released too, since a process that is to die needs them to run.
runfast:
	mtx_lock_spin(&sched_lock);
	tdsigwakeup(td, sig, action, intrval);
	thread_unsuspend(p);
	mtx_unlock_spin(&sched_lock);
}

// To be called after a change that opens the mask or queues a signal. With 2 and 15 pending on the
// process and 15 blocked by td, 2 moves to the thread and 15 stays where another thread can take
// it.
void signotify(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	sigset_t take = p->p_siglist;
	SIGSETNAND(take, td->td_sigmask);
	SIGSETOR(td->td_siglist, take);
	SIGSETNAND(p->p_siglist, take);
	sigset_t pending = td->td_siglist;
	SIGSETNAND(pending, td->td_sigmask);
	if (!SIGISEMPTY(pending)) {
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_NEEDSIGCHK | TDF_ASTPENDING;
		mtx_unlock_spin(&sched_lock);
	}
}

// The group lock keeps the membership steady during the walk, and each process lock is taken
// inside it. With checkctty set, members without a controlling terminal are passed over.
void pgsignal(struct pgrp *pgrp, int sig, int checkctty)
{
	if (pgrp == nullptr)
		return;
	mtx_assert(&pgrp->pg_mtx, MA_OWNED);
	struct proc *p;
	LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
		PROC_LOCK(p);
		if (!checkctty || (p->p_flag & P_CONTROLT))
			psignal(p, sig);
		PROC_UNLOCK(p);
	}
}

void gsignal(int pgid, int sig)
{
	if (pgid == 0)
		return;
	sx_slock(&proctree_lock);
	struct pgrp *pgrp = pgfind(pgid);
	sx_sunlock(&proctree_lock);
	// pgfind returned the group locked, so it can be used after proctree_lock is gone. pgsignal
	// needs that lock held, and it is released here.
	if (pgrp != nullptr) {
		pgsignal(pgrp, sig, 0);
		mtx_unlock(&pgrp->pg_mtx);
	}
}

// Whether the credential that set a notification owner may signal p.
static bool cansigio(const struct ucred *cr, const struct proc *p)
{
	const struct ucred *t = p->p_ucred;
	if (cr == nullptr || t == nullptr)
		return false;
	return cr->cr_uid == 0 || cr->cr_ruid == t->cr_ruid || cr->cr_uid == t->cr_ruid ||
	    cr->cr_ruid == t->cr_uid || cr->cr_uid == t->cr_uid;
}

void pgsigio(struct sigio **sigiop, int sig, int checkctty)
{
	mtx_lock(&sigio_lock);
	struct sigio *sigio = *sigiop;
	if (sigio == nullptr) {
		mtx_unlock(&sigio_lock);
		return;
	}
	// The sign of sio_pgid selects the target: positive for one process, negative for a group,
	// zero for nobody. sigio_lock is kept to the end because the owner record and its credential
	// are in use throughout.
	if (sigio->sio_pgid > 0) {
		struct proc *p = sigio->sio_proc;
		PROC_LOCK(p);
		if (cansigio(sigio->sio_ucred, p))
			psignal(p, sig);
		PROC_UNLOCK(p);
	} else if (sigio->sio_pgid < 0) {
		struct pgrp *pg = sigio->sio_pgrp;
		mtx_lock(&pg->pg_mtx);
		struct proc *p;
		LIST_FOREACH(p, &pg->pg_members, p_pglist) {
			PROC_LOCK(p);
			if (cansigio(sigio->sio_ucred, p) && (!checkctty || (p->p_flag & P_CONTROLT)))
				psignal(p, sig);
			PROC_UNLOCK(p);
		}
		mtx_unlock(&pg->pg_mtx);
	}
	mtx_unlock(&sigio_lock);
}

void killproc(struct proc *p, const char *why)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	log(LOG_ERR, "pid %d (%s), uid %d, was killed: %s\n", p->p_pid, p->p_comm,
	    p->p_ucred != nullptr ? (int)p->p_ucred->cr_uid : -1, why);
	psignal(p, SIGKILL);
}

// A traced thread's stop for its debugger (process lock held): the other
// threads suspended, the debugger told through wait, until it resumes the
// process or detaches.
static void ptrace_stop_here(struct thread *td, struct proc *p, bool whole)
{
	// The stop may last indefinitely, so Giant is let go first and taken back to the same depth
	// afterwards.
	int giant = giant_drop();
	mtx_lock_spin(&sched_lock);
	if (whole)
		sig_suspend_threads(td, p, 0);
	// The order matters: thread_stopped counts the current thread as stopped already, so it has to
	// run before the suspension. sched_lock is then held from the suspension to the switch, so the
	// process lock can be dropped without a resume slipping in between.
	thread_stopped(p);
	thread_suspend_one(td);
	PROC_UNLOCK(p);
	mi_switch(SW_INVOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	giant_pickup(giant);
	PROC_LOCK(p);
}

// Returns the signal to take in place of sig: what td_xsig holds after the stop, or SIGKILL if one
// is pending. The process lock is dropped during a stop, so callers must read process state again.
int ptracestop(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_lock_spin(&sched_lock);
	td->td_flags |= TDF_XSIG;
	mtx_unlock_spin(&sched_lock);
	td->td_xsig = sig;
	// TDF_XSIG still set after a resume means that the stop was not answered, and it is reported
	// again.
	while ((p->p_flag & P_TRACED) && (td->td_flags & TDF_XSIG)) {
		// A SIGKILL already sent is not held up by this stop.
		if (SIGISMEMBER(td->td_siglist, SIGKILL) || SIGISMEMBER(p->p_siglist, SIGKILL)) {
			mtx_lock_spin(&sched_lock);
			td->td_flags &= ~TDF_XSIG;
			mtx_unlock_spin(&sched_lock);
			return SIGKILL;
		}
		// Another thread is ending the process, and a stop here would hold it up.
		if (p->p_flag & P_SINGLE_EXIT) {
			mtx_lock_spin(&sched_lock);
			td->td_flags &= ~TDF_XSIG;
			mtx_unlock_spin(&sched_lock);
			return sig;
		}
		p->p_xstat = (uint16_t)sig;
		p->p_xthread = td;
		p->p_flag |= P_STOPPED_SIG | P_STOPPED_TRACE;
		ptrace_stop_here(td, p, true);
		// Held back by the debugger while the rest run on.
		while ((p->p_flag & P_TRACED) && (td->td_flags & TDF_DBSUSPEND) && !(p->p_flag & P_SINGLE_EXIT))
			ptrace_stop_here(td, p, false);
		if (!(p->p_flag & P_TRACED))
			break;
	}
	return td->td_xsig;
}

// Taking and acting.

int cursig(struct thread *td)
{
	// The chosen signal is left in td_siglist for the caller to remove, as postsig and
	// kern_sigtimedwait do. Both locks are held on return but may have been dropped on the way, so
	// nothing read before the call can be relied on.
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&ps->ps_mtx, MA_OWNED);
	// What was posted to the process and this thread does not block is
	// this thread's to take.
	sigset_t take = p->p_siglist;
	SIGSETNAND(take, td->td_sigmask);
	SIGSETOR(td->td_siglist, take);
	SIGSETNAND(p->p_siglist, take);
	for (;;) {
		int traced = p->p_flag & P_TRACED;
		sigset_t pending = td->td_siglist;
		SIGSETNAND(pending, td->td_sigmask);
		// Stops are hidden from this choice, not discarded; they count again once the flag is
		// gone.
		if (p->p_flag & P_PPWAIT)
			SIG_STOPSIGDEL(pending);
		// The lowest number goes first, not the oldest: with SIGTERM (15) and then SIGHUP (1)
		// pending, SIGHUP is taken.
		int sig = sig_ffs(pending);
		if (sig == 0)
			return 0;
		if (SIGISMEMBER(ps->ps_sigignore, sig) && !traced) {
			SIGDELSET(td->td_siglist, sig);
			continue;
		}
		// A traced process stops for its debugger at every signal it
		// takes but SIGKILL, which the debugger may not take away; the
		// debugger's answer replaces the signal.
		if (traced && !(p->p_flag & P_PPWAIT) && sig != SIGKILL) {
			mtx_unlock(&ps->ps_mtx);
			// A step ends at any stop: the debugger asks again.
			ptrace_clear_single_step(td);
			int newsig = ptracestop(td, sig);
			mtx_lock(&ps->ps_mtx);
			// An answer of 0 or out of range means no signal at all. A replacement that the thread
			// blocks stays pending while the search goes on. If SIGINT is answered with SIGTERM, 2
			// leaves the set, 15 enters it and is handled below.
			if (newsig != sig) {
				SIGDELSET(td->td_siglist, sig);
				if (newsig <= 0 || newsig > _SIG_MAXSIG)
					continue;
				sig = newsig;
				SIGADDSET(td->td_siglist, sig);
				if (SIGISMEMBER(td->td_sigmask, sig))
					continue;
			}
			// The debugger may have detached during the stop.
			traced = p->p_flag & P_TRACED;
		}
		int prop = sigprop(sig);
		uint32_t action = ps->ps_sigact[sig - 1];
		if (action == SIG_DFL) {
			if (p->p_pid <= 1) {
				// Default actions never apply to process 0 or init.
			} else if (prop & SA_STOP) {
				// A traced process has already had its stop in ptracestop and does not stop a
				// second time. A terminal stop in an orphaned group is dropped, since nobody would
				// continue it.
				if (!traced && (!pgrp_orphaned(p) || !(prop & SA_TTYSTOP))) {
					p->p_flag |= P_STOPPED_SIG;
					p->p_xstat = (uint16_t)sig;
					// The suspension may not hold the actions lock.
					mtx_unlock(&ps->ps_mtx);
					int giant = giant_drop();
					mtx_lock_spin(&sched_lock);
					sig_suspend_threads(td, p, 0);
					thread_stopped(p);
					thread_suspend_one(td);
					PROC_UNLOCK(p);
					mi_switch(SW_INVOL, nullptr);
					mtx_unlock_spin(&sched_lock);
					giant_pickup(giant);
					PROC_LOCK(p);
					mtx_lock(&ps->ps_mtx);
				}
			} else if (!(prop & SA_IGNORE)) {
				// Whatever is neither a stop nor ignored by default is fatal; postsig passes it on
				// to sigexit.
				return sig;
			}
		} else if (action == SIG_IGN) {
			if (!(prop & SA_CONT) && !traced)
				printf("issignal\n");
		} else {
			return sig;
		}
		// Signals that get here had no effect, or had it already as a stop, so they are removed
		// and the search starts again.
		SIGDELSET(td->td_siglist, sig);
	}
}

// Needs both locks and a signal just returned by cursig for the current thread. Both are still
// held on return, but a default action ends in sigexit and does not come back.
void postsig(int sig)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	mtx_assert(&ps->ps_mtx, MA_OWNED);
	SIGDELSET(td->td_siglist, sig);
	uint32_t action = ps->ps_sigact[sig - 1];
	if (ktrpoint(td, KTR_PSIG))
		ktrpsig(sig, action, (td->td_pflags & TDP_OLDMASK) ? &td->td_oldsigmask : &td->td_sigmask, 0);
	if (action == SIG_DFL) {
		mtx_unlock(&ps->ps_mtx);
		sigexit(td, sig);
	}
	sigset_t returnmask;
	if (td->td_pflags & TDP_OLDMASK) {
		returnmask = td->td_oldsigmask;
		td->td_pflags &= ~TDP_OLDMASK;
	} else {
		returnmask = td->td_sigmask;
	}
	SIGSETOR(td->td_sigmask, ps->ps_catchmask[sig - 1]);
	if (!SIGISMEMBER(ps->ps_signodefer, sig))
		SIGADDSET(td->td_sigmask, sig);
	// The handler address was read before this, so the present signal still reaches the handler
	// and the next one meets the default.
	if (SIGISMEMBER(ps->ps_sigreset, sig)) {
		SIGDELSET(ps->ps_sigcatch, sig);
		if (sig != SIGCONT && (sigprop(sig) & SA_IGNORE))
			SIGADDSET(ps->ps_sigignore, sig);
		ps->ps_sigact[sig - 1] = SIG_DFL;
	}
	if (p->p_stats != nullptr)
		p->p_stats->p_ru.ru_nsignals++;
	u_long code = 0;
	// The code was left by trapsignal. It is used only for the matching signal and then cleared,
	// so a later signal of the same number sent by kill carries 0.
	if (p->p_sig == sig) {
		code = p->p_code;
		p->p_code = 0;
		p->p_sig = 0;
	}
	sendsig(action, sig, &returnmask, code);
}

// For a signal raised by td's own execution. If it is caught and open it is delivered at once,
// past the pending sets. Otherwise its code is recorded for postsig and it is posted to this
// thread alone, so that a debugger, if any, sees it through cursig.
void trapsignal(struct thread *td, int sig, u_long code)
{
	struct proc *p = td->td_proc;
	struct sigacts *ps = p->p_sigacts;
	PROC_LOCK(p);
	mtx_lock(&ps->ps_mtx);
	if (!(p->p_flag & P_TRACED) && SIGISMEMBER(ps->ps_sigcatch, sig) && !SIGISMEMBER(td->td_sigmask, sig)) {
		if (p->p_stats != nullptr)
			p->p_stats->p_ru.ru_nsignals++;
		sigset_t mask = td->td_sigmask;
		if (ktrpoint(td, KTR_PSIG))
			ktrpsig(sig, ps->ps_sigact[sig - 1], &mask, (int)code);
		// This must come before the reset below, which overwrites the handler address. The mask
		// was copied earlier, so the frame restores the one in force before the signal.
		sendsig(ps->ps_sigact[sig - 1], sig, &mask, code);
		SIGSETOR(td->td_sigmask, ps->ps_catchmask[sig - 1]);
		if (!SIGISMEMBER(ps->ps_signodefer, sig))
			SIGADDSET(td->td_sigmask, sig);
		if (SIGISMEMBER(ps->ps_sigreset, sig)) {
			SIGDELSET(ps->ps_sigcatch, sig);
			if (sig != SIGCONT && (sigprop(sig) & SA_IGNORE))
				SIGADDSET(ps->ps_sigignore, sig);
			ps->ps_sigact[sig - 1] = SIG_DFL;
		}
		mtx_unlock(&ps->ps_mtx);
	} else {
		mtx_unlock(&ps->ps_mtx);
		p->p_code = code;
		p->p_sig = sig;
		tdsignal(td, sig, SIGTARGET_TD);
	}
	PROC_UNLOCK(p);
}

typedef void (*sigcore_exit_fn)(void *, struct thread *, int);
EVENTHANDLER_DECLARE(process_sigcore_exit, sigcore_exit_fn);

// Entered with the process lock held and does not return: both paths end in exit1.
void sigexit(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_acflag |= AXSIG;
	// A signal without a core, or a process whose other threads could not
	// be held: exit quietly.
	if (sig <= 0 || sig >= NSIG || !(sigprop(sig) & SA_CORE) || thread_single(SINGLE_NO_EXIT) != 0) {
		PROC_UNLOCK(p);
		exit1(td, sig);
	}
	p->p_sig = sig;
	EVENTHANDLER_INVOKE(process_sigcore_exit, td, sig);
	int status = sig;
	// The core bit is added only if the dump succeeded, so SIGSEGV gives 11 | WCOREFLAG, or plain
	// 11 when no core was written.
	if (coredump(td) == 0)
		status |= WCOREFLAG;
	if (kern_logsigexit)
		log(LOG_INFO, "pid %d (%s), uid %d: exited on signal %d%s\n", p->p_pid, p->p_comm,
		    td->td_ucred != nullptr ? (int)td->td_ucred->cr_uid : -1, sig,
		    (status & WCOREFLAG) ? " (core dumped)" : "");
	exit1(td, status);
}

// System calls.

static int killpg1(struct thread *td, int sig, int pgid, int all)
{
	// Success means that at least one process could be signalled. Members that p_cansignal refuses
	// are not counted, so a group made up only of those gives ESRCH. Signal 0 counts without
	// sending.
	struct proc *p;
	int nfound = 0;
	if (all) {
		sx_slock(&allproc_lock);
		LIST_FOREACH(p, &allproc, p_list) {
			PROC_LOCK(p);
			// A broadcast leaves out its sender; the group walk below has no such test, so there
			// the caller can signal itself.
			if (p->p_pid <= 1 || (p->p_flag & P_SYSTEM) || p == td->td_proc || p->p_state == PRS_NEW) {
				PROC_UNLOCK(p);
				continue;
			}
			if (p_cansignal(td, p, sig) == 0) {
				nfound++;
				if (sig != 0)
					psignal(p, sig);
			}
			PROC_UNLOCK(p);
		}
		sx_sunlock(&allproc_lock);
		return nfound ? 0 : ESRCH;
	}
	struct pgrp *pgrp;
	sx_slock(&proctree_lock);
	if (pgid == 0) {
		pgrp = td->td_proc->p_pgrp;
		// pgfind hands back a locked group, so the caller's own group is locked here to match, and
		// one unlock at the end serves both.
		if (pgrp != nullptr)
			mtx_lock(&pgrp->pg_mtx);
	} else {
		pgrp = pgfind(pgid);
	}
	sx_sunlock(&proctree_lock);
	if (pgrp == nullptr)
		return ESRCH;
	LIST_FOREACH(p, &pgrp->pg_members, p_pglist) {
		PROC_LOCK(p);
		if (p->p_pid <= 1 || (p->p_flag & P_SYSTEM) || p->p_state == PRS_NEW) {
			PROC_UNLOCK(p);
			continue;
		}
		if (p_cansignal(td, p, sig) == 0) {
			nfound++;
			if (sig != 0)
				psignal(p, sig);
		}
		PROC_UNLOCK(p);
	}
	mtx_unlock(&pgrp->pg_mtx);
	return nfound ? 0 : ESRCH;
}

// A live process, else a zombie, locked.
static struct proc *pfind_any(pid_t pid)
{
	struct proc *p = pfind(pid);
	if (p != nullptr)
		return p;
	// kill on a zombie thus succeeds after the permission check, though psignal then discards the
	// signal. When the loop finds nothing, p ends up null.
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &zombproc, p_list) {
		if (p->p_pid == pid) {
			PROC_LOCK(p);
			break;
		}
	}
	sx_sunlock(&allproc_lock);
	return p;
}

int sys_kill(struct thread *td, struct kill_args *uap)
{
	int sig = (int)uap->signum;
	// The unsigned comparison also refuses negative numbers: -1 becomes 4294967295. Signal 0
	// passes and only tests existence and permission.
	if ((u_int)sig > (u_int)_SIG_MAXSIG)
		return EINVAL;
	pid_t pid = (pid_t)uap->pid;
	if (pid > 0) {
		struct proc *p = pfind_any(pid);
		if (p == nullptr)
			return ESRCH;
		int error = p_cansignal(td, p, sig);
		if (error == 0 && sig != 0)
			psignal(p, sig);
		PROC_UNLOCK(p);
		return error;
	}
	switch (pid) {
	case -1:
		return killpg1(td, sig, 0, 1);
	case 0:
		return killpg1(td, sig, 0, 0);
	// Other negative values name a group, so -500 signals group 500.
	default:
		return killpg1(td, sig, -pid, 0);
	}
}

int sys_okillpg(struct thread *td, struct okillpg_args *uap)
{
	if ((u_int)uap->signum > (u_int)_SIG_MAXSIG)
		return EINVAL;
	return killpg1(td, (int)uap->signum, (int)uap->pgid, 0);
}

int sys_sigaction(struct thread *td, struct sigaction_args *uap)
{
	struct sigaction_k act, oact;
	uint8_t b[SIGACTION_LEN];
	if (uap->act != 0) {
		int error = copyin(uap->act, b, sizeof(b));
		if (error != 0)
			return error;
		// The user's record holds the handler at byte 0, the flags at 4 and the mask from 8; the
		// old records keep the mask before the flags.
		act.sa_handler = le32dec(b);
		act.sa_flags = (int)le32dec(b + 4);
		set_decode(b + 8, act.sa_mask);
	}
	int error = kern_sigaction(td, (int)uap->sig, uap->act != 0 ? &act : nullptr, uap->oact != 0 ? &oact : nullptr);
	if (error == 0 && uap->oact != 0) {
		le32enc(b, oact.sa_handler);
		le32enc(b + 4, (uint32_t)oact.sa_flags);
		set_encode(oact.sa_mask, b + 8);
		error = copyout(b, uap->oact, sizeof(b));
	}
	return error;
}

// The old 12-byte records: {handler, 32-bit mask, flags}. The vector form
// has the restart flag's sense reversed.
static int old_action(struct thread *td, int sig, uvaddr_t nsa, uvaddr_t osa, bool vec)
{
	if (sig <= 0 || sig >= NSIG)
		return EINVAL;
	struct sigaction_k act, oact;
	uint8_t b[OSIGACTION_LEN];
	if (nsa != 0) {
		int error = copyin(nsa, b, sizeof(b));
		if (error != 0)
			return error;
		act.sa_handler = le32dec(b);
		sigset_word0(act.sa_mask, le32dec(b + 4));
		act.sa_flags = (int)le32dec(b + 8);
		// A vector caller that leaves the bit clear gets SA_RESTART set, and one that sets it asks
		// for interruption. The same flip is made on the way out, where SA_NOCLDWAIT is also
		// hidden.
		if (vec)
			act.sa_flags ^= SA_RESTART;
	}
	int error = kern_sigaction(td, sig, nsa != 0 ? &act : nullptr, osa != 0 ? &oact : nullptr);
	if (error == 0 && osa != 0) {
		int fl = oact.sa_flags;
		if (vec)
			fl = (fl & ~SA_NOCLDWAIT) ^ SA_RESTART;
		le32enc(b, oact.sa_handler);
		le32enc(b + 4, oact.sa_mask.__bits[0]);
		le32enc(b + 8, (uint32_t)fl);
		error = copyout(b, osa, sizeof(b));
	}
	return error;
}

int sys_osigaction(struct thread *td, struct osigaction_args *uap)
{
	return old_action(td, (int)uap->signum, uap->nsa, uap->osa, false);
}

int sys_osigvec(struct thread *td, struct osigvec_args *uap)
{
	return old_action(td, (int)uap->signum, uap->nsv, uap->osv, true);
}

int sys_sigprocmask(struct thread *td, struct sigprocmask_args *uap)
{
	sigset_t set, oset;
	if (uap->set != 0) {
		int error = copyin_set(uap->set, set);
		if (error != 0)
			return error;
	}
	int error = kern_sigprocmask(td, (int)uap->how, uap->set != 0 ? &set : nullptr, uap->oset != 0 ? &oset : nullptr, 0);
	if (error == 0 && uap->oset != 0)
		error = copyout_set(oset, uap->oset);
	return error;
}

int sys_osigprocmask(struct thread *td, struct osigprocmask_args *uap)
{
	sigset_t set, oset;
	sigset_word0(set, (uint32_t)uap->mask);
	int error = kern_sigprocmask(td, (int)uap->how, &set, &oset, 1);
	// kern_sigprocmask fills oset before it checks how, so this value is defined even when the
	// call fails with EINVAL.
	td->td_retval[0] = (register_t)oset.__bits[0];
	return error;
}

// Joins both pending sets, whether or not the signals are blocked. A copy is returned so that the
// caller can copy it out to user memory without the process lock.
static sigset_t pending_set(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	sigset_t set = p->p_siglist;
	SIGSETOR(set, td->td_siglist);
	PROC_UNLOCK(p);
	return set;
}

int sys_sigpending(struct thread *td, struct sigpending_args *uap)
{
	return copyout_set(pending_set(td), uap->set);
}

int sys_osigpending(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)pending_set(td).__bits[0];
	return 0;
}

int sys_osigblock(struct thread *td, struct osigblock_args *uap)
{
	struct proc *p = td->td_proc;
	sigset_t set;
	sigset_word0(set, (uint32_t)uap->mask);
	SIG_CANTMASK(set);
	PROC_LOCK(p);
	td->td_retval[0] = (register_t)td->td_sigmask.__bits[0];
	SIGSETOR(td->td_sigmask, set);
	PROC_UNLOCK(p);
	return 0;
}

int sys_osigsetmask(struct thread *td, struct osigblock_args *uap)
{
	struct proc *p = td->td_proc;
	sigset_t set;
	sigset_word0(set, (uint32_t)uap->mask);
	SIG_CANTMASK(set);
	PROC_LOCK(p);
	td->td_retval[0] = (register_t)td->td_sigmask.__bits[0];
	// Only the first word is replaced: signals that this call cannot name keep their blocked
	// state.
	td->td_sigmask.__bits[0] = set.__bits[0];
	signotify(td);
	PROC_UNLOCK(p);
	return 0;
}

int sys_sigsuspend(struct thread *td, struct sigsuspend_args *uap)
{
	sigset_t mask;
	int error = copyin_set(uap->sigmask, mask);
	if (error != 0)
		return error;
	return kern_sigsuspend(td, mask);
}

int sys_osigsuspend(struct thread *td, struct osigblock_args *uap)
{
	sigset_t mask;
	sigset_word0(mask, (uint32_t)uap->mask);
	return sigsuspend_common(td, mask, true, "opause");
}

int sys_sigaltstack(struct thread *td, struct sigaltstack_args *uap)
{
	struct sigaltstack ss, oss;
	uint8_t b[SIGSTACK_LEN];
	if (uap->ss != 0) {
		int error = copyin(uap->ss, b, sizeof(b));
		if (error != 0)
			return error;
		ss.ss_sp = le32dec(b);
		ss.ss_size = le32dec(b + 4);
		ss.ss_flags = (int)le32dec(b + 8);
	}
	int error = kern_sigaltstack(td, uap->ss != 0 ? &ss : nullptr, uap->oss != 0 ? &oss : nullptr);
	if (error == 0 && uap->oss != 0) {
		le32enc(b, oss.ss_sp);
		le32enc(b + 4, oss.ss_size);
		le32enc(b + 8, (uint32_t)oss.ss_flags);
		error = copyout(b, uap->oss, sizeof(b));
	}
	return error;
}

int sys_osigstack(struct thread *td, struct osigstack_args *uap)
{
	uint8_t b[OSIGSTACK_LEN];
	uvaddr_t nsp = 0;
	int nonstack = 0;
	if (uap->nss != 0) {
		int error = copyin(uap->nss, b, sizeof(b));
		if (error != 0)
			return error;
		nsp = le32dec(b);
		nonstack = (int)le32dec(b + 4);
	}
	// The new values are already decoded, so the buffer is used again for the old state, which has
	// to be taken before the update below.
	le32enc(b, td->td_sigstk.ss_sp);
	le32enc(b + 4, (uint32_t)sigonstack(user_sp(td)));
	if (uap->nss != 0) {
		td->td_sigstk.ss_sp = nsp;
		// This interface gives no size; zero tells sigonstack to go by the flag instead of a
		// range.
		td->td_sigstk.ss_size = 0;
		td->td_sigstk.ss_flags |= nonstack & SS_ONSTACK;
		td->td_pflags |= TDP_ALTSTACK;
	}
	return uap->oss != 0 ? copyout(b, uap->oss, sizeof(b)) : 0;
}

// A signal taken but not handed over goes back to the thread.
static void repost(struct thread *td, int sig)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	// Aimed at the thread, so that no other thread receives it in the meantime.
	tdsignal(td, sig, SIGTARGET_TD);
	PROC_UNLOCK(p);
}

static int timedwait_common(struct thread *td, uvaddr_t uset, uvaddr_t uinfo, const struct timespec *timeout)
{
	sigset_t set;
	int error = copyin_set(uset, set);
	if (error != 0)
		return error;
	int sig = 0;
	uint8_t info[SIGINFO_LEN];
	error = kern_sigtimedwait(td, set, &sig, info, timeout);
	if (error != 0)
		return error;
	// The signal has already left the pending set, so without the repost a bad address would lose
	// it.
	if (uinfo != 0 && (error = copyout(info, uinfo, sizeof(info))) != 0) {
		repost(td, sig);
		return error;
	}
	td->td_retval[0] = sig;
	return 0;
}

int sys_sigtimedwait(struct thread *td, struct sigtimedwait_args *uap)
{
	struct timespec ts;
	if (uap->timeout != 0) {
		uint8_t b[8];
		int error = copyin(uap->timeout, b, sizeof(b));
		if (error != 0)
			return error;
		// The signed casts matter: a nanosecond field of 0xffffffff becomes -1, which
		// kern_sigtimedwait treats as invalid.
		ts.tv_sec = (int32_t)le32dec(b);
		ts.tv_nsec = (int32_t)le32dec(b + 4);
	}
	return timedwait_common(td, uap->set, uap->info, uap->timeout != 0 ? &ts : nullptr);
}

int sys_sigwaitinfo(struct thread *td, struct sigwaitinfo_args *uap)
{
	return timedwait_common(td, uap->set, uap->info, nullptr);
}

int sys_sigwait(struct thread *td, struct sigwait_args *uap)
{
	// Errors are the call's value, as the interface returns them; only a
	// restart goes back through the entry.
	sigset_t set;
	int error = copyin_set(uap->set, set);
	if (error != 0) {
		td->td_retval[0] = error;
		return 0;
	}
	int sig = 0;
	error = kern_sigtimedwait(td, set, &sig, nullptr, nullptr);
	// Possible here because there is no timeout; kern_sigtimedwait turns ERESTART into EINTR only
	// for timed waits.
	if (error == ERESTART)
		return ERESTART;
	if (error == 0) {
		uint8_t b[4];
		le32enc(b, (uint32_t)sig);
		error = copyout(b, uap->sig, sizeof(b));
		if (error != 0)
			repost(td, sig);
	}
	td->td_retval[0] = error;
	return 0;
}

// The signal filter: a note on the current process that counts the sends
// of the signal it names.
static int filt_sigattach(struct knote *kn)
{
	struct proc *p = curthread->td_proc;
	kn->kn_ptr.p_proc = p;
	// The count starts again after each retrieval, so an event reports the sends since the last
	// one.
	kn->kn_flags |= EV_CLEAR;
	// The final 0 says that the process lock is not held, so the list takes it itself; the same
	// goes for the removal.
	knlist_add(&p->p_klist, kn, 0);
	return 0;
}

static void filt_sigdetach(struct knote *kn)
{
	// The process is taken from the note and not from curthread, since the note belongs to the
	// process that attached it.
	struct proc *p = kn->kn_ptr.p_proc;
	knlist_remove(&p->p_klist, kn, 0);
}

static int filt_signal(struct knote *kn, long hint)
{
	// tdsignal posts NOTE_SIGNAL | sig. For signal 15 the flag is stripped and 15 is compared with
	// kn_id. Hints without the flag leave the count alone.
	if ((hint & NOTE_SIGNAL) && (uint32_t)(hint & ~NOTE_SIGNAL) == kn->kn_id)
		kn->kn_data++;
	return kn->kn_data != 0;
}

// The leading 0 marks the identifier as something other than a file descriptor: here it is a
// signal number.
const struct filterops sig_filtops = {0, filt_sigattach, filt_sigdetach, filt_signal};
