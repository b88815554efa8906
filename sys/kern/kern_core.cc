// Core files of processes a signal ends: the name from kern.corefile, the
// checks that leave no core, the file made afresh and handed to the ABI's
// core writer, and the events around it.
#include "sys/libkern.h"

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/jail.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/shutdown.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

// Turns a process that a signal kills into a core file on disk. coredump is the entry: it takes
// the process locked, drops that lock, refuses early if a switch, the core limit or the ABI rules
// a core out, then works under Giant. The name is built by expand_name, numbered by choose_index
// when the template has a digit slot, and opened through core_open; the ABI's writer then fills
// the vnode. The settings below are sysctl variables, read afresh for each dump, so a change takes
// effect at the next one.
static int do_coredump = 1;
SYSCTL_INT(_kern, OID_AUTO, coredump, CTLFLAG_RW, &do_coredump, 0, "Enable/Disable coredumps");
static int sugid_coredump = 1;
SYSCTL_INT(_kern, OID_AUTO, sugid_coredump, CTLFLAG_RW, &sugid_coredump, 0,
    "Enable coredumping set user/group ID processes");
static int sugid_core_uid = 0;
SYSCTL_INT(_kern, OID_AUTO, sugid_core_uid, CTLFLAG_RW, &sugid_core_uid, 0,
    "UID to use while coredumping set user/group ID processes");
static int sugid_core_gid = 0;
SYSCTL_INT(_kern, OID_AUTO, sugid_core_gid, CTLFLAG_RW, &sugid_core_gid, 0,
    "GID to use while coredumping set user/group ID processes");
static int nodump_coredump = 1;
SYSCTL_INT(_kern, OID_AUTO, nodump_coredump, CTLFLAG_RW, &nodump_coredump, 0,
    "Enable setting the NODUMP flag on coredump files");
static int coredump_on_shutdown = 1;
SYSCTL_INT(_kern, OID_AUTO, coredump_on_shutdown, CTLFLAG_RW, &coredump_on_shutdown, 0,
    "Enable/Disable coredumps on system shutdown");
// With the default template a process named sh gets "sh.core.0.gz" when compression is on, and the
// digit at offset 8 is the one choose_index rewrites.
static char corefilename[1025] = "%N.core.%I";
SYSCTL_STRING(_kern, OID_AUTO, corefile, CTLFLAG_RW, corefilename, sizeof(corefilename),
    "process corefile name format string");
static int compress_user_cores = 1;
SYSCTL_INT(_kern, OID_AUTO, compress_user_cores, CTLFLAG_RW, &compress_user_cores, 0, "");

static int num_cores = 5;
// The handler works on a copy, so a read or a failed copy-in leaves num_cores as it was.
static int sysctl_debug_num_cores_check(SYSCTL_HANDLER_ARGS)
{
	int n = num_cores;
	int error = sysctl_handle_int(oidp, &n, 0, req);
	if (error != 0 || req->newptr == 0)
		return error;
	// Clamped to 0 through 10, so 25 is stored as 10 and -3 as 0. choose_index writes the index as
	// the single character '0' + i, and ten indexes end at '9'.
	num_cores = n < 0 ? 0 : n > 10 ? 10 : n;
	return 0;
}
SYSCTL_PROC(_debug, OID_AUTO, ncores, CTLTYPE_INT | CTLFLAG_RW, 0, sizeof(int), sysctl_debug_num_cores_check,
    "I", "");

MALLOC_DEFINE(M_CORENAME, "corename", "core file names");

static constexpr size_t CORENAME_LEN = 1024;
static constexpr uint32_t UF_NODUMP_ = 0x1;

// Appends to a bounded name; false once it would overflow.
struct corename_buf {
	char *b;
	size_t n;
	bool overflow;
	void put(const char *s, size_t len)
	{
		// The test keeps n at 1023 or less, which leaves one byte of the zeroed buffer as the
		// terminator. Once a piece is refused, later shorter ones are refused too, so a name never
		// has a hole in its middle.
		if (overflow || len >= CORENAME_LEN - n) {
			overflow = true;
			return;
		}
		memcpy(b + n, s, len);
		n += len;
	}
	void put(const char *s) { put(s, strlen(s)); }
};

// The process's name as one path component: it never adds a directory
// to the template nor climbs out of one.
static void put_comm(corename_buf &nb, const char *comm)
{
	char c[MAXCOMLEN + 1];
	strlcpy(c, comm, sizeof(c));
	for (char *q = c; *q != '\0'; q++)
		if (*q == '/')
			*q = '_';
	// After the slashes are replaced only these two names still mean a directory: "a/b" has become
	// "a_b", and ".." becomes "__".
	if (strcmp(c, ".") == 0 || strcmp(c, "..") == 0)
		memset(c, '_', strlen(c));
	nb.put(c);
}

// The expanded name in a new buffer, the "%I" digit's position in *idx
// (-1 none); null when there is no name.
static char *expand_name(struct proc *p, uid_t uid, long *idx)
{
	// M_ZERO matters, as corename_buf copies bytes without a terminator. The caller owns the
	// buffer and frees it as M_CORENAME.
	char *name = static_cast<char *>(malloc(CORENAME_LEN, M_CORENAME, M_NOWAIT | M_ZERO));
	if (name == nullptr)
		return nullptr;
	corename_buf nb = {name, 0, false};
	*idx = -1;
	const char *fmt = corefilename;
	char num[24];
	for (size_t i = 0; fmt[i] != '\0' && !nb.overflow; i++) {
		if (fmt[i] != '%') {
			nb.put(&fmt[i], 1);
			continue;
		}
		char c = fmt[++i];
		switch (c) {
		case '%':
			nb.put("%");
			break;
		case 'H': {
			char *host = static_cast<char *>(malloc(256, M_CORENAME, M_NOWAIT | M_ZERO));
			if (host == nullptr) {
				log(LOG_ERR, "pid %ld (%s), uid (%lu): unable to alloc memory for corefile hostname\n",
				    (long)p->p_pid, p->p_comm, (unsigned long)uid);
				free(name, M_CORENAME);
				return nullptr;
			}
			// Without a prison the host buffer stays empty and "%H" adds nothing. The prison's
			// mutex keeps the host name steady while it is copied.
			struct prison *pr = p->p_ucred != nullptr ? p->p_ucred->cr_prison : nullptr;
			if (pr != nullptr) {
				mtx_lock(&pr->pr_mtx);
				strlcpy(host, pr->pr_host, 256);
				mtx_unlock(&pr->pr_mtx);
			}
			nb.put(host);
			free(host, M_CORENAME);
			break;
		}
		// The "0" holds the place for choose_index. With several "%I" only the last position is
		// remembered, and the earlier ones stay "0".
		case 'I':
			*idx = (long)nb.n;
			nb.put("0");
			break;
		case 'N':
			put_comm(nb, p->p_comm);
			break;
		case 'P':
			snprintf(num, sizeof(num), "%d", p->p_pid);
			nb.put(num);
			break;
		case 'U':
			snprintf(num, sizeof(num), "%u", (unsigned)uid);
			nb.put(num);
			break;
		default:
			log(LOG_ERR, "Unknown format character %c in `%s'\n", c != '\0' ? c : '%', corefilename);
			break;
		}
		if (c == '\0')
			break;     // a lone '%' at the end: stop at the template's end
	}
	if (compress_user_cores)
		nb.put(".gz");
	if (nb.overflow) {
		log(LOG_ERR, "pid %ld (%s), uid (%lu): corename is too long\n", (long)p->p_pid, p->p_comm,
		    (unsigned long)uid);
		free(name, M_CORENAME);
		return nullptr;
	}
	if (*idx >= (long)nb.n)
		*idx = -1;
	return name;
}

// On success the vnode comes back open and locked, so the caller must unlock it and later close it
// with FWRITE. NDFREE releases just the path buffer and leaves the vnode's reference alone.
static int core_open(struct thread *td, const char *name, int fmode, struct vnode **vpp)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, name, td);
	int flags = fmode;
	int error = vn_open(&nd, &flags, 0660, -1);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	*vpp = nd.ni_vp;
	return 0;
}

// The numbered name: the first free index below debug.ncores, else the
// last one, which is replaced.
static int choose_index(struct thread *td, char *name, long idx, uid_t uid)
{
	struct proc *p = td->td_proc;
	// O_EXCL makes the open itself the test for a free name, with no gap between looking and
	// creating. With files 0 and 1 present the loop passes both on EEXIST, creates 2 and leaves
	// that digit in name.
	for (int i = 0; i < num_cores; i++) {
		name[idx] = (char)('0' + i);
		struct vnode *vp;
		int error = core_open(td, name, O_CREAT | O_EXCL | O_NOFOLLOW | FWRITE, &vp);
		if (error == EEXIST)
			continue;
		if (error != 0) {
			log(LOG_ERR, "pid %d (%s), uid (%u):  Path `%s' failed on initial open test, error = %d\n",
			    p->p_pid, p->p_comm, (unsigned)uid, name, error);
			return error;
		}
		VOP_UNLOCK(vp, 0, td);
		error = vn_close(vp, FWRITE, td->td_ucred, td);
		if (error != 0) {
			log(LOG_ERR,
			    "pid %d (%s), uid (%u):  Path `%s' failed on close after initial open test, error = %d\n",
			    p->p_pid, p->p_comm, (unsigned)uid, name, error);
			return error;
		}
		return 0;
	}
	// Reached when no index was free: name still holds the last digit tried, and the caller
	// unlinks that file. With num_cores at 0 the loop never ran and the digit is the "0" from
	// expand_name.
	return 0;
}

typedef void (*coredump_start_fn)(void *, struct thread *, const char *);
EVENTHANDLER_DECLARE(app_coredump_start, coredump_start_fn);
typedef void (*coredump_finish_fn)(void *, struct thread *);
EVENTHANDLER_DECLARE(app_coredump_finish, coredump_finish_fn);

// Called with the process lock held; it is released on every way out. Returns 0 or an errno value.
int coredump(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	// A fault after a change of ids comes in without a system call's
	// refresh: the core is made with the process's present credential.
	struct ucred *stale = nullptr;
	if (td->td_ucred != p->p_ucred) {
		stale = td->td_ucred;
		td->td_ucred = crhold(p->p_ucred);
	}
	struct ucred *cred = td->td_ucred;
	uid_t uid = cred != nullptr ? cred->cr_uid : 0;
	// Posted before the checks below, so a watcher hears of the event even when no core follows.
	KNOTE_LOCKED(&p->p_klist, NOTE_COREDUMP);
	int compress = compress_user_cores != 0;
	if (do_coredump == 0 || ((p->p_flag & P_SUGID) && sugid_coredump == 0) ||
	    (rebooting && coredump_on_shutdown == 0)) {
		PROC_UNLOCK(p);
		if (stale != nullptr)
			crfree(stale);
		return EFAULT;
	}
	// The limit is read while the process lock is still held, and the stale credential is let go
	// only after that lock is dropped.
	int64_t limit = lim_cur(p, RLIMIT_CORE);
	PROC_UNLOCK(p);
	if (stale != nullptr)
		crfree(stale);
	if (limit == 0)
		return EFBIG;
	if (p->p_sysent == nullptr || p->p_sysent->sv_coredump == nullptr)
		return ENOSYS;
	mtx_lock(&Giant);
	int error;
	char *name;
	struct vnode *vp;
	struct mount *mp;
	bool locked;
	struct flock lf;
restart:
	long idx;
	name = expand_name(p, uid, &idx);
	if (name == nullptr) {
		mtx_unlock(&Giant);
		return EINVAL;
	}
	// name now carries its final digit. The unlink that follows may fail for want of a file, which
	// is no error here; it makes the open below create a new file instead of writing into an old
	// one.
	if (idx >= 0 && (error = choose_index(td, name, idx, uid)) != 0)
		goto out;
	(void)kern_unlink(td, name, UIO_SYSSPACE);
	if ((error = core_open(td, name, O_CREAT | O_NOFOLLOW | FWRITE, &vp)) != 0)
		goto out;
	{
		struct vattr va;
		// The open has no O_EXCL, so its result is checked: only a regular file with exactly one
		// link is accepted, which keeps the core out of devices and out of files that have a
		// second name.
		if (vp->v_type != VREG || VOP_GETATTR(vp, &va, cred, td) != 0 || va.va_nlink != 1) {
			VOP_UNLOCK(vp, 0, td);
			vn_close(vp, FWRITE, cred, td);
			error = EFAULT;
			goto out;
		}
	}
	VOP_UNLOCK(vp, 0, td);
	lf = {};
	lf.l_whence = SEEK_SET;
	lf.l_type = F_WRLCK;
	// A zeroed start and length cover the whole file. The lock is advisory and failing to get it
	// does not stop the dump; locked records whether there is one to release.
	locked = VOP_ADVLOCK(vp, (void *)p, F_SETLK, &lf, F_FLOCK) == 0;
	// V_NOWAIT fails while the file system has writes suspended. The lock and the file are given
	// up before the wait, and the work then starts over from the name, since the file may have
	// changed meanwhile.
	if (vn_start_write(vp, &mp, V_NOWAIT) != 0) {
		if (locked) {
			lf.l_type = F_UNLCK;
			VOP_ADVLOCK(vp, (void *)p, F_UNLCK, &lf, F_FLOCK);
		}
		if ((error = vn_close(vp, FWRITE, cred, td)) != 0)
			goto out;
		// V_XSLEEP waits out the suspension without beginning a write, so no vn_finished_write is
		// owed before the restart. PCATCH lets a signal end the wait, and the dump with it.
		if ((error = vn_start_write(nullptr, &mp, V_XSLEEP | PCATCH)) != 0)
			goto out;
		free(name, M_CORENAME);
		goto restart;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	VOP_LEASE(vp, td, cred, LEASE_WRITE);
	{
		struct vattr va = va_null;
		va.va_size = 0;
		if (nodump_coredump)
			va.va_flags = UF_NODUMP_;
		// va_null marks all attributes as unchanged, so just the size and perhaps the flags are
		// set. This uses the process's credential and comes before the change of owner below.
		VOP_SETATTR(vp, &va, cred, td);
		if (p->p_flag & P_SUGID) {
			// Giving a file to another owner needs privilege the process may lack, so a temporary
			// root credential is used for this one call.
			struct ucred *root = crget();
			root->cr_uid = 0;
			root->cr_ngroups = 1;
			root->cr_groups[0] = 0;
			va = va_null;
			va.va_uid = (uint32_t)sugid_core_uid;
			va.va_gid = (uint32_t)sugid_core_gid;
			VOP_SETATTR(vp, &va, root, td);
			crfree(root);
		}
	}
	VOP_UNLOCK(vp, 0, td);
	PROC_LOCK(p);
	p->p_acflag |= ACORE;
	PROC_UNLOCK(p);
	EVENTHANDLER_INVOKE(app_coredump_start, td, (const char *)name);
	// The writer gets the vnode unlocked, and the finish event follows whether or not it succeeds.
	error = p->p_sysent->sv_coredump(td, vp, limit, compress);
	EVENTHANDLER_INVOKE(app_coredump_finish, td);
	if (locked) {
		lf.l_type = F_UNLCK;
		VOP_ADVLOCK(vp, (void *)p, F_UNLCK, &lf, F_FLOCK);
	}
	vn_finished_write(mp);
	{
		// The file is closed even after a failed write, and the writer's error wins over the one
		// from closing.
		int cerror = vn_close(vp, FWRITE, cred, td);
		if (error == 0)
			error = cerror;
	}
out:
	mtx_unlock(&Giant);
	free(name, M_CORENAME);
	return error;
}
