// Process tracing: the ptrace call, the stop events, and the memory and
// register accessors the process file system shares.
#include "machine/ucontext.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kse.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"

// Lets one process stop, inspect and steer another. kern_ptrace finds the target, checks
// permission and state, performs the request and, where the request restarts the target, hands it
// a signal; sys_ptrace moves the fixed-size records between user space and a kernel buffer around
// that call. Target memory goes through proc_rwmem, which must be entered without the process
// lock. Where both are needed, proctree_lock comes before a process lock. The hook declared here
// is asked first by proc_rwmem: true means it dealt with the transfer and set the error.
bool (*platform_proc_rwmem)(struct proc *p, struct uio *uio, int *errorp);

typedef void (*app_debug_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(app_debug_start, app_debug_fn);
EVENTHANDLER_DECLARE(app_debug_finish, app_debug_fn);

namespace {

int ptrace_set_pc(struct thread *td, uvaddr_t pc)
{
	if (td->td_frame == nullptr)
		return EIO;
	struct reg r;
	fill_regs(td, &r);
	r.r_pc = pc;
	return set_regs(td, &r);
}

bool proc_in_memory(struct thread *td)
{
	// A swapped-out process or a thread without a frame has no registers to reach; the accessors
	// built on this turn that into EIO.
	return (td->td_proc->p_sflag & PS_INMEM) && td->td_frame != nullptr;
}

} // namespace

int proc_read_regs(struct thread *td, struct reg *regs)
{
	return proc_in_memory(td) ? fill_regs(td, regs) : EIO;
}

int proc_write_regs(struct thread *td, const struct reg *regs)
{
	return proc_in_memory(td) ? set_regs(td, regs) : EIO;
}

int proc_read_fpregs(struct thread *td, struct fpreg *regs)
{
	return proc_in_memory(td) ? fill_fpregs(td, regs) : EIO;
}

int proc_write_fpregs(struct thread *td, const struct fpreg *regs)
{
	return proc_in_memory(td) ? set_fpregs(td, regs) : EIO;
}

int proc_read_dbregs(struct thread *td, struct dbreg *regs)
{
	return proc_in_memory(td) ? fill_dbregs(td, regs) : EIO;
}

int proc_write_dbregs(struct thread *td, const struct dbreg *regs)
{
	return proc_in_memory(td) ? set_dbregs(td, regs) : EIO;
}

int proc_sstep(struct thread *td)
{
	return proc_in_memory(td) ? ptrace_single_step(td) : EIO;
}

// A page at a time through a bounce buffer: the caller's side may fault
// and sleep, which must not happen with the target's page in hand.
int proc_rwmem(struct proc *p, struct uio *uio)
{
	int error = 0;
	if (platform_proc_rwmem != nullptr && platform_proc_rwmem(p, uio, &error))
		return error;
	PROC_LOCK(p);
	// The reference keeps the address space in place once the process lock is dropped, even if the
	// target exits.
	struct vmspace *vm = vmspace_acquire_ref(p);
	if (vm == nullptr) {
		PROC_UNLOCK(p);
		return EFAULT;
	}
	PROC_UNLOCK(p);
	bool writing = uio->uio_rw == UIO_WRITE;
	uint8_t *bounce = (uint8_t *)malloc(PAGE_SIZE, M_TEMP, M_WAITOK);
	while (error == 0 && uio->uio_resid > 0) {
		// Tested for each piece, so a transfer that runs past the end of user space moves its
		// earlier pages and then fails; uio_resid tells how far it got.
		if (uio->uio_offset < 0 || uio->uio_offset >= (off_t)VM_MAXUSER_ADDRESS) {
			error = EFAULT;
			break;
		}
		uvaddr_t va = (uvaddr_t)uio->uio_offset;
		// Stop at the page boundary: with 4096-byte pages, 4 bytes at 0x1ffe go as 2 and 2, since
		// each page is translated separately.
		size_t n = PAGE_SIZE - (va & PAGE_MASK);
		if (n > (size_t)uio->uio_resid)
			n = (size_t)uio->uio_resid;
		if (writing) {
			off_t at = uio->uio_offset;
			error = uiomove(bounce, (int)n, uio);
			if (error != 0)
				break;
			// A write makes the target's private copy of a shared page.
			uint8_t *k = (uint8_t *)pmap_user_translate(vm, va, VM_PROT_WRITE);
			if (k == nullptr) {
				// Give the bytes back: none of them reached the target.
				uio->uio_resid += (int32_t)n;
				uio->uio_offset = at;
				for (int i = 0; uio->uio_iovcnt > 0 && i < 1; i++) {
					uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base - n;
					uio->uio_iov->iov_len += n;
				}
				error = EFAULT;
				break;
			}
			bcopy(bounce, k, n);
			vm_note_write(vm, va, n);
		} else {
			const uint8_t *k = (const uint8_t *)pmap_user_translate(vm, va, VM_PROT_READ);
			if (k == nullptr) {
				error = EFAULT;
				break;
			}
			bcopy(k, bounce, n);
			error = uiomove(bounce, (int)n, uio);
		}
	}
	free(bounce, M_TEMP);
	vmspace_free(vm);
	return error;
}

void stopevent(struct proc *p, u_int event, u_int value)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	// Whoever clears p_step ends the stop. Until then each wakeup publishes the event again and
	// sleeps on; msleep releases the process lock so that a watcher can get in.
	p->p_step = 1;
	do {
		p->p_xstat = (uint16_t)value;
		p->p_xthread = nullptr;
		p->p_stype = event;
		wakeup(&p->p_stype);
		msleep(&p->p_step, &p->p_mtx, PWAIT, "stopevent", 0);
	} while (p->p_step);
}

namespace {

// The thread with id tid in any process, its process locked; null if none.
struct thread *ptrace_find_thread(lwpid_t tid)
{
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		PROC_LOCK(p);
		struct thread *t;
		TAILQ_FOREACH(t, &p->p_threads, td_plist) {
			if (t->td_tid == tid) {
				// Only allproc_lock is released on a match: the process lock passes to the caller,
				// who must drop it.
				sx_sunlock(&allproc_lock);
				return t;
			}
		}
		PROC_UNLOCK(p);
	}
	sx_sunlock(&allproc_lock);
	return nullptr;
}

// True when q is p or one of p's ancestors (proctree_lock held).
bool proc_is_ancestor(struct proc *q, struct proc *p)
{
	for (struct proc *a = p; a != nullptr; a = a->p_pptr) {
		if (a == q)
			return true;
		if (a->p_pid <= 1)
			break;
	}
	return false;
}

int ptrace_move_word(struct thread *td, struct proc *p, uvaddr_t addr, uint32_t *word, bool write)
{
	struct iovec iov;
	iov.iov_base = word;
	iov.iov_len = sizeof(*word);
	struct uio uio;
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = (off_t)addr;
	uio.uio_resid = sizeof(*word);
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = write ? UIO_WRITE : UIO_READ;
	uio.uio_td = td;
	int error = proc_rwmem(p, &uio);
	// A short move is an error even when proc_rwmem reported none; EFAULT is passed on as it is.
	if (uio.uio_resid != 0 && (error == 0 || error == ENOSPC || error == EPERM))
		error = EINVAL;
	return error;
}

} // namespace

int kern_ptrace(struct thread *td, int req, pid_t pid, void *addr, int data)
{
	struct proc *curp = td->td_proc;
	struct proc *p;
	struct thread *td2 = nullptr;
	int error = 0, write = 0;
	bool proctree_locked = false;
	bool forced_detach = false;
	uvaddr_t uaddr = (uvaddr_t)(uintptr_t)addr;

	// Requests that may change parentage or restart the target take the tree lock here, before a
	// process lock is held. An unknown request is refused before anything is locked.
	switch (req) {
	case PT_TRACE_ME: case PT_CONTINUE: case PT_STEP: case PT_ATTACH: case PT_DETACH:
	case PT_TO_SCE: case PT_TO_SCX: case PT_SYSCALL:
		sx_xlock(&proctree_lock);
		proctree_locked = true;
		break;
	case PT_READ_I: case PT_READ_D: case PT_WRITE_I: case PT_WRITE_D: case PT_KILL: case PT_IO:
	case PT_LWPINFO: case PT_GETNUMLWPS: case PT_GETLWPLIST: case PT_CLEARSTEP: case PT_SETSTEP:
	case PT_SUSPEND: case PT_RESUME: case PT_GETREGS: case PT_SETREGS: case PT_GETFPREGS: case PT_SETFPREGS:
	case PT_GETDBREGS: case PT_SETDBREGS:
		break;
	default:
		return EINVAL;
	}

	if (req == PT_TRACE_ME) {
		p = curp;
		PROC_LOCK(p);
	} else if (pid > PT_PID_MAX) {
		// Numbers above PT_PID_MAX are thread ids. Both lookups return with the process locked, as
		// the rest of the function expects.
		td2 = ptrace_find_thread((lwpid_t)pid);
		if (td2 == nullptr) {
			if (proctree_locked)
				sx_xunlock(&proctree_lock);
			return ESRCH;
		}
		p = td2->td_proc;
	} else {
		p = pfind(pid);
		if (p == nullptr) {
			if (proctree_locked)
				sx_xunlock(&proctree_lock);
			return ESRCH;
		}
	}

	// For exits before p_lock is raised; later errors leave through the common end, which also
	// drops that count.
	auto fail = [&](int e) {
		PROC_UNLOCK(p);
		if (proctree_locked)
			sx_xunlock(&proctree_lock);
		return e;
	};
	if (p->p_flag & P_WEXIT)
		return fail(ESRCH);
	if ((error = p_cansee(td, p)) != 0)
		return fail(error);
	if ((error = p_candebug(td, p)) != 0) {
		if (!(p->p_flag & P_TRACED))
			return fail(EPERM);
		// No longer allowed: a stopped debugger lets it go, every
		// caller is refused.
		req = PT_DETACH;
		forced_detach = true;
		data = 0;
		uaddr = PT_RESUME_HERE;
		if (!proctree_locked) {
			PROC_UNLOCK(p);
			sx_xlock(&proctree_lock);
			proctree_locked = true;
			PROC_LOCK(p);
		}
	}
	if (p->p_flag & P_SYSTEM)
		return fail(forced_detach ? EPERM : EINVAL);

	// A process id alone selects the thread that reported the trace stop, or else the first one.
	if (td2 == nullptr) {
		if ((p->p_flag & P_STOPPED_TRACE) && p->p_xthread != nullptr)
			td2 = p->p_xthread;
		else
			td2 = FIRST_THREAD_IN_PROC(p);
	}

	switch (req) {
	case PT_TRACE_ME:
		break;
	case PT_ATTACH:
		if (p == curp)
			return fail(EINVAL);
		if (p->p_flag & P_TRACED)
			return fail(EBUSY);
		// A traced caller may not attach to one of its own ancestors, or the parent links would
		// form a loop.
		if ((curp->p_flag & P_TRACED) && proc_is_ancestor(p, curp))
			return fail(EINVAL);
		break;
	// A thread may clear its own step state without being traced; for another id the debugger
	// checks apply.
	case PT_CLEARSTEP:
		if (pid == td->td_tid)
			break;
		[[fallthrough]];
	default:
		if (!(p->p_flag & P_TRACED))
			return fail(EPERM);
		if (p->p_pptr != curp)
			return fail(forced_detach ? EPERM : EBUSY);
		mtx_lock_spin(&sched_lock);
		// Every thread must be suspended and the stop already collected by a wait, which P_WAITED
		// records; before that the target's registers could still change.
		bool stopped = P_SHOULDSTOP(p) && p->p_suspcount == p->p_numthreads && (p->p_flag & P_WAITED);
		mtx_unlock_spin(&sched_lock);
		if (!stopped)
			return fail(forced_detach ? EPERM : EBUSY);
		if (!(p->p_flag & P_STOPPED_TRACE)) {
			static bool told;
			if (!told) {
				told = true;
				printf("P_STOPPED_TRACE not set.\n");
			}
		}
		break;
	}

	// Holds the target while requests drop its lock. The end of the function wakes an exit that is
	// waiting for the count to reach zero.
	p->p_lock++;
	td->td_retval[0] = 0;
	int sig = 0;
	bool resume = false;
	switch (req) {
	case PT_TRACE_ME:
		p->p_flag |= P_TRACED;
		p->p_oppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
		EVENTHANDLER_INVOKE(app_debug_start, p);
		break;
	case PT_ATTACH:
		p->p_flag |= P_TRACED;
		// Remembered for PT_DETACH, which returns the process to this parent. If the caller is the
		// parent already, the ids match later and no move is made.
		p->p_oppid = p->p_pptr != nullptr ? p->p_pptr->p_pid : 0;
		if (p->p_pptr != curp) {
			if (p->p_pptr != nullptr)
				p->p_pptr->p_dbg_child++;
			proc_reparent(p, curp);
		}
		EVENTHANDLER_INVOKE(app_debug_start, p);
		sig = SIGSTOP;
		resume = true;
		break;
	case PT_READ_I: case PT_READ_D: case PT_WRITE_I: case PT_WRITE_D: {
		write = req == PT_WRITE_I || req == PT_WRITE_D;
		uint32_t word = write ? (uint32_t)data : 0;
		// proc_rwmem takes the process lock itself and can sleep.
		PROC_UNLOCK(p);
		error = ptrace_move_word(td, p, uaddr, &word, write);
		PROC_LOCK(p);
		if (error == 0 && !write)
			td->td_retval[0] = (register_t)word;
		break;
	}
	case PT_IO: {
		uint8_t *d = (uint8_t *)addr;
		uint32_t op = le32dec(d + PIOD_OP), offs = le32dec(d + PIOD_OFFS), buf = le32dec(d + PIOD_ADDR),
			 len = le32dec(d + PIOD_SIZE);
		if (op < (uint32_t)PIOD_READ_D || op > (uint32_t)PIOD_WRITE_I || len > (uint32_t)INT32_MAX) {
			error = EINVAL;
			break;
		}
		write = op == (uint32_t)PIOD_WRITE_D || op == (uint32_t)PIOD_WRITE_I;
		struct iovec iov;
		iov.iov_base = (void *)(uintptr_t)buf;
		iov.iov_len = len;
		struct uio uio;
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_offset = (off_t)offs;
		uio.uio_resid = (int32_t)len;
		uio.uio_segflg = UIO_USERSPACE;
		uio.uio_rw = write ? UIO_WRITE : UIO_READ;
		uio.uio_td = td;
		PROC_UNLOCK(p);
		error = proc_rwmem(p, &uio);
		PROC_LOCK(p);
		// The size field returns the bytes moved: of 8192 asked with 4096 left over, it says 4096.
		le32enc(d + PIOD_SIZE, len - (uint32_t)uio.uio_resid);
		break;
	}
	case PT_CONTINUE: case PT_STEP: case PT_DETACH: case PT_TO_SCE: case PT_TO_SCX: case PT_SYSCALL:
		if (data < 0 || data > _SIG_MAXSIG) {
			error = EINVAL;
			break;
		}
		if (req == PT_STEP && (error = proc_sstep(td2)) != 0)
			break;
		if (req == PT_TO_SCE)
			p->p_stops |= S_SCE;
		else if (req == PT_TO_SCX)
			p->p_stops |= S_SCX;
		else if (req == PT_SYSCALL)
			p->p_stops |= S_SCE | S_SCX;
		if (uaddr != (uvaddr_t)PT_RESUME_HERE && (error = ptrace_set_pc(td2, uaddr)) != 0)
			break;
		if (req == PT_DETACH) {
			if (p->p_pptr != nullptr && p->p_oppid != p->p_pptr->p_pid) {
				// One process lock at a time; the tree lock keeps both.
				PROC_UNLOCK(p);
				struct proc *pp = pfind(p->p_oppid);
				if (pp == nullptr)
					pp = initproc;
				else
					PROC_UNLOCK(pp);
				PROC_LOCK(p);
				if (pp != nullptr) {
					// Init expects SIGCHLD from its children, whatever signal the process was set
					// up to send its old parent.
					proc_reparent(p, pp);
					pp->p_dbg_child--;
					if (pp == initproc)
						p->p_sigparent = SIGCHLD;
				}
			}
			p->p_oppid = 0;
			p->p_flag &= ~(P_TRACED | P_WAITED);
			EVENTHANDLER_INVOKE(app_debug_finish, p);
		}
		sig = data;
		resume = true;
		break;
	case PT_KILL:
		sig = SIGKILL;
		resume = true;
		break;
	case PT_LWPINFO: {
		if (data < 1 || data > PL_LEN) {
			error = EINVAL;
			break;
		}
		uint8_t *r = (uint8_t *)addr;
		// The fields are filled in whatever data says; sys_ptrace copies out only the first data
		// bytes.
		le32enc(r, (uint32_t)td2->td_tid);
		le32enc(r + 4, (td2->td_flags & TDF_XSIG) ? PL_EVENT_SIGNAL : PL_EVENT_NONE);
		uint32_t flags = 0;
		if (td2->td_pflags & TDP_SA) {
			flags = PL_FLAG_SA;
			if (td2->td_upcall != nullptr && !(td2->td_pflags & TDP_CAN_UNBIND))
				flags |= PL_FLAG_BOUND;
		}
		le32enc(r + 8, flags);
		break;
	}
	case PT_GETNUMLWPS:
		td->td_retval[0] = p->p_numthreads;
		break;
	case PT_GETLWPLIST: {
		if (data < 1) {
			error = EINVAL;
			break;
		}
		int n = data < p->p_numthreads ? data : p->p_numthreads;
		// The process lock forbids sleeping, so this allocation may fail. The lock is dropped
		// before copyout, which can fault.
		int32_t *ids = (int32_t *)malloc(sizeof(int32_t) * (size_t)n, M_TEMP, M_NOWAIT);
		if (ids == nullptr) {
			error = ENOMEM;
			break;
		}
		int i = 0;
		struct thread *t;
		TAILQ_FOREACH(t, &p->p_threads, td_plist) {
			if (i >= n)
				break;
			ids[i++] = t->td_tid;
		}
		PROC_UNLOCK(p);
		error = copyout(ids, uaddr, sizeof(int32_t) * (size_t)i);
		free(ids, M_TEMP);
		PROC_LOCK(p);
		if (error == 0)
			td->td_retval[0] = i;
		break;
	}
	case PT_CLEARSTEP:
		error = ptrace_clear_single_step(td2);
		break;
	case PT_SETSTEP:
		error = ptrace_single_step(td2);
		break;
	case PT_SUSPEND: case PT_RESUME:
		mtx_lock_spin(&sched_lock);
		if (req == PT_SUSPEND)
			td2->td_flags |= TDF_DBSUSPEND;
		else
			td2->td_flags &= ~TDF_DBSUSPEND;
		mtx_unlock_spin(&sched_lock);
		break;
	case PT_GETREGS:
		error = proc_read_regs(td2, (struct reg *)addr);
		break;
	case PT_SETREGS:
		error = proc_write_regs(td2, (const struct reg *)addr);
		break;
	case PT_GETFPREGS:
		error = proc_read_fpregs(td2, (struct fpreg *)addr);
		break;
	case PT_SETFPREGS:
		error = proc_write_fpregs(td2, (const struct fpreg *)addr);
		break;
	case PT_GETDBREGS:
		error = proc_read_dbregs(td2, (struct dbreg *)addr);
		break;
	case PT_SETDBREGS:
		error = proc_write_dbregs(td2, (const struct dbreg *)addr);
		break;
	}

	if (resume && error == 0) {
		if (proctree_locked) {
			sx_xunlock(&proctree_lock);
			proctree_locked = false;
		}
		p->p_xstat = (uint16_t)sig;
		p->p_xthread = nullptr;
		if (P_SHOULDSTOP(p)) {
			mtx_lock_spin(&sched_lock);
			// sig takes the place of the signal this thread stopped on; 0 leaves it with none.
			td2->td_flags &= ~TDF_XSIG;
			td2->td_xsig = sig;
			if (req == PT_DETACH) {
				// After a detach no debugger is left to resume threads that it had suspended one
				// by one.
				struct thread *t;
				TAILQ_FOREACH(t, &p->p_threads, td_plist)
					t->td_flags &= ~TDF_DBSUSPEND;
			}
			mtx_unlock_spin(&sched_lock);
			thread_continued(p);
			// The stop flags are cleared before the threads are let go, or they would find the
			// process still stopped.
			p->p_flag &= ~(P_STOPPED_TRACE | P_STOPPED_SIG | P_WAITED);
			mtx_lock_spin(&sched_lock);
			thread_unsuspend(p);
			mtx_unlock_spin(&sched_lock);
		} else if (sig != 0) {
			// A target that is still running, as a newly attached one may be, gets the signal
			// posted; for an attach that SIGSTOP brings it to its first stop.
			psignal(p, sig);
		}
	}

	if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
	if (proctree_locked)
		sx_xunlock(&proctree_lock);
	return forced_detach ? EPERM : error;
}

int sys_ptrace(struct thread *td, struct ptrace_args *uap)
{
	// Serves records in both directions, so PT_FPREGS_LEN has to be the largest length used here.
	// It is zeroed because bytes that a request does not fill are copied out too.
	alignas(uint32_t) uint8_t rec[PT_FPREGS_LEN];
	bzero(rec, sizeof(rec));
	size_t in = 0, out = 0;
	switch (uap->req) {
	case PT_IO:
		in = out = PIOD_LEN;
		break;
	case PT_LWPINFO:
		out = uap->data >= 1 && uap->data <= PL_LEN ? (size_t)uap->data : 0;
		break;
	case PT_SETREGS:
		in = PT_REGS_LEN;
		break;
	case PT_SETFPREGS:
		in = PT_FPREGS_LEN;
		break;
	case PT_SETDBREGS:
		in = PT_DBREGS_LEN;
		break;
	case PT_GETREGS:
		out = PT_REGS_LEN;
		break;
	case PT_GETFPREGS:
		out = PT_FPREGS_LEN;
		break;
	case PT_GETDBREGS:
		out = PT_DBREGS_LEN;
		break;
	}
	// These requests get the kernel copy as addr. The range test relies on the register requests
	// being numbered without gaps. Others keep the caller's value, such as a target address or,
	// for PT_GETLWPLIST, a user buffer.
	bool kernel_rec = uap->req == PT_IO || uap->req == PT_LWPINFO ||
	    (uap->req >= PT_GETREGS && uap->req <= PT_SETDBREGS);
	if (in != 0) {
		int error = copyin(uap->addr, rec, in);
		if (error != 0)
			return error;
	}
	int error = kern_ptrace(td, uap->req, uap->pid, kernel_rec ? (void *)rec : (void *)(uintptr_t)uap->addr,
	    uap->data);
	// Records go out only on success, so a failed PT_IO leaves the caller's size field as it was.
	if (error == 0 && out != 0)
		error = copyout(rec, uap->addr, out);
	return error;
}
