// The process file system's descriptive files: the current process's link,
// the arguments, the ABI, the status line, the limits, the executable's
// path, and the memory file.
#include "fs/procfs/procfs.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sbuf.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/conf.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"
#include "sys/vnode.h"

// Produces the text of a process's descriptive files into an sbuf, and for the memory file moves
// raw bytes straight to the caller's uio. The fillers share no state of their own; each takes what
// it needs from the process under its lock. Where later work may sleep or take long, the filler
// keeps a reference (limits, vnode, address space), drops the lock, and releases the reference at
// its end. The current-process link reads the calling thread and ignores the process argument.
int procfs_docurproc(struct thread *td, struct proc *, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	sbuf_printf(sb, "%ld", (long)td->td_proc->p_pid);
	return 0;
}

int procfs_doproccmdline(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	PROC_LOCK(p);
	if (p->p_args != nullptr && p_cansee(td, p) == 0) {
		// Copied by length, not as a string: the saved block can hold several arguments with NUL
		// bytes between them.
		sbuf_bcpy(sb, p->p_args->ar_args, p->p_args->ar_length);
		PROC_UNLOCK(p);
		return 0;
	}
	// A system process without saved arguments yields an empty file with success.
	if (p->p_flag & P_SYSTEM) {
		PROC_UNLOCK(p);
		return 0;
	}
	// Strings too long to keep: read from the process's memory.
	PROC_UNLOCK(p);
	// Called with the process lock released, since reading another process's memory may sleep.
	return proc_getargv(td, p, sb);
}

int procfs_doproctype(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	if (p != nullptr && p->p_sysent != nullptr && p->p_sysent->sv_name != nullptr)
		sbuf_printf(sb, "%s\n", p->p_sysent->sv_name);
	else
		sbuf_printf(sb, "Not Available\n");
	return 0;
}

int procfs_doprocstatus(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	PROC_LOCK(p);
	for (const char *c = p->p_comm; *c != '\0'; c++) {
		// Escapes keep the name a single field in a line split at spaces: "a b" becomes "a\040b",
		// and a backslash becomes "\134". Bytes above 0x7f are escaped whether char is signed or
		// not, and the cast keeps them to three octal digits.
		if (*c < '!' || *c > '~' || *c == '\\')
			sbuf_printf(sb, "\\%03o", (unsigned)(unsigned char)*c);
		else
			sbuf_putc(sb, *c);
	}
	struct pgrp *pg = p->p_pgrp;
	struct session *sess = pg != nullptr ? pg->pg_session : nullptr;
	// Held until the flags are written, so that the leader and terminal fields come from one state
	// of the session. Lock order here is process, then session.
	if (sess != nullptr)
		mtx_lock(&sess->s_mtx);
	sbuf_printf(sb, " %d %d %d %d ", (int)p->p_pid, p->p_pptr != nullptr ? (int)p->p_pptr->p_pid : 0,
	    pg != nullptr ? (int)pg->pg_id : 0,
	    sess != nullptr && sess->s_leader != nullptr ? (int)sess->s_leader->p_pid : 0);
	if ((p->p_flag & P_CONTROLT) && sess != nullptr && sess->s_ttyp != nullptr && sess->s_ttyp->t_dev != nullptr)
		sbuf_printf(sb, "%s ", devtoname(sess->s_ttyp->t_dev));
	else
		sbuf_printf(sb, "- ");
	// sep doubles as the "nothing printed yet" mark: it is empty until a flag is written. Both
	// flags give "ctty,sldr", none gives "noflags".
	const char *sep = "";
	if (sess != nullptr && sess->s_ttyvp != nullptr) {
		sbuf_printf(sb, "%sctty", sep);
		sep = ",";
	}
	if (sess != nullptr && sess->s_leader == p) {
		sbuf_printf(sb, "%ssldr", sep);
		sep = ",";
	}
	if (*sep == '\0')
		sbuf_printf(sb, "noflags");
	if (sess != nullptr)
		mtx_unlock(&sess->s_mtx);

	const char *wmesg;
	// The spin lock covers just the choice of the message pointer; formatting waits until it is
	// dropped.
	mtx_lock_spin(&sched_lock);
	if (p->p_flag & P_SA)
		wmesg = "-kse- ";
	else {
		struct thread *td2 = FIRST_THREAD_IN_PROC(p);
		wmesg = td2 != nullptr && td2->td_wchan != nullptr && td2->td_wmesg != nullptr ? td2->td_wmesg : "nochan";
	}
	mtx_unlock_spin(&sched_lock);

	// Without PS_INMEM the three time pairs are printed as -1,-1, so a reader still finds the same
	// number of fields.
	if (p->p_sflag & PS_INMEM) {
		struct timeval start = p->p_stats->p_start, ut, st;
		// p_start counts from boot; adding boottime turns it into wall-clock time.
		timevaladd(&start, &boottime);
		calcru(p, &ut, &st);
		sbuf_printf(sb, " %ld,%ld %ld,%ld %ld,%ld", (long)start.tv_sec, (long)start.tv_usec, (long)ut.tv_sec,
		    (long)ut.tv_usec, (long)st.tv_sec, (long)st.tv_usec);
	} else
		sbuf_printf(sb, " -1,-1 -1,-1 -1,-1");
	sbuf_printf(sb, " %s", wmesg);
	struct ucred *cr = p->p_ucred;
	sbuf_printf(sb, " %lu %lu %lu", (u_long)cr->cr_uid, (u_long)cr->cr_ruid, (u_long)cr->cr_rgid);
	// The groups extend the real group's field with commas: real group 20 with groups 20 and 5
	// prints "20,20,5".
	for (int i = 0; i < cr->cr_ngroups; i++)
		sbuf_printf(sb, ",%lu", (u_long)cr->cr_groups[i]);
	if (jailed(cr)) {
		mtx_lock(&cr->cr_prison->pr_mtx);
		sbuf_printf(sb, " %s", cr->cr_prison->pr_host);
		mtx_unlock(&cr->cr_prison->pr_mtx);
	} else
		sbuf_printf(sb, " -");
	sbuf_printf(sb, "\n");
	PROC_UNLOCK(p);
	return 0;
}

// Indexed by resource number, so the order must follow the RLIM constants. The assertion below
// checks the count but cannot catch two names swapped.
static const char *const rlimit_ident[] = {"cpu", "fsize", "data", "stack", "core", "rss", "memlock", "nproc",
    "nofile", "sbsize", "vmem", "talvo_rq", "talvo_sq"};
static_assert(sizeof(rlimit_ident) / sizeof(rlimit_ident[0]) == RLIM_NLIMITS, "one name a limit");

int procfs_doprocrlimit(struct thread *, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	PROC_LOCK(p);
	// The hold keeps this limit structure alive, so the loop can format it without the process
	// lock; lim_free drops the hold.
	struct plimit *limp = lim_hold(p->p_limit);
	PROC_UNLOCK(p);
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		sbuf_printf(sb, "%s ", rlimit_ident[i]);
		const struct rlimit *rl = &limp->pl_rlimit[i];
		// An unlimited value prints as -1 rather than as a huge unsigned number. Each line reads
		// name, current, maximum, as in "core 0 -1".
		if (rl->rlim_cur == RLIM_INFINITY)
			sbuf_printf(sb, "-1 ");
		else
			sbuf_printf(sb, "%llu ", (unsigned long long)rl->rlim_cur);
		if (rl->rlim_max == RLIM_INFINITY)
			sbuf_printf(sb, "-1\n");
		else
			sbuf_printf(sb, "%llu\n", (unsigned long long)rl->rlim_max);
	}
	lim_free(limp);
	return 0;
}

int procfs_doprocfile(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *sb, struct uio *)
{
	char *fullpath = nullptr, *freepath = nullptr;
	// The vnode interlock ranks below the process lock: the reference is
	// taken just after the unlock, as the executable's path sysctl does.
	PROC_LOCK(p);
	struct vnode *vp = p->p_textvp;
	PROC_UNLOCK(p);
	if (vp != nullptr) {
		vref(vp);
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		// A failed lookup is not passed on as an error: the file then reads "unknown", as it does
		// for a process with no executable vnode.
		if (vn_fullpath(td, vp, &fullpath, &freepath) != 0)
			fullpath = nullptr;
		VOP_UNLOCK(vp, 0, td);
		exec_textvp_release(vp);
	}
	sbuf_printf(sb, "%s", fullpath != nullptr ? fullpath : "unknown");
	// fullpath may point into this buffer, so it is freed after the print.
	if (freepath != nullptr)
		free(freepath, M_TEMP);
	return 0;
}

// Reads of the process's memory at the offset as address. Writes are not
// built: the address space has no way yet to write another's pages past
// their copy-on-write sharing.
int procfs_doprocmem(struct thread *td, struct proc *p, struct pfs_node *, struct sbuf *, struct uio *uio)
{
	if (uio->uio_resid == 0)
		return 0;
	PROC_LOCK(p);
	int error = p_candebug(td, p);
	// The reference keeps the address space alive while the loop runs unlocked, even if the
	// process exits meanwhile. On either failure vm is null, so the early return has nothing to
	// release.
	struct vmspace *vm = error == 0 ? vmspace_acquire_ref(p) : nullptr;
	if (error == 0 && vm == nullptr)
		error = EIO;
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	PROC_UNLOCK(p);
	// A write skips the loop but still reaches vmspace_free below.
	if (uio->uio_rw != UIO_READ)
		error = EOPNOTSUPP;
	char chunk[256];
	while (error == 0 && uio->uio_resid > 0) {
		uvaddr_t va = (uvaddr_t)uio->uio_offset;
		// Checked on each pass, because uiomove advances the offset; a long read can thus move
		// some bytes and then end in EFAULT.
		if (uio->uio_offset < 0 || uio->uio_offset >= (off_t)VM_MAXUSER_ADDRESS) {
			error = EFAULT;
			break;
		}
		// Cuts the first piece at a 256-byte boundary, so that no piece straddles a page. At
		// offset 0x10f0 the low byte is 240, so 16 bytes are read first, then pieces of up to 256
		// from 0x1100.
		size_t n = sizeof(chunk) - (va & (sizeof(chunk) - 1));
		if (n > (size_t)uio->uio_resid)
			n = (size_t)uio->uio_resid;
		error = proc_read_mem(vm, va, chunk, n);
		if (error == 0)
			error = uiomove(chunk, (int)n, uio);
	}
	vmspace_free(vm);
	return error;
}
