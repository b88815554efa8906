// The pseudo file systems' vnode operations: lookup and readdir over the
// declared tree and the live processes, reads and writes through string
// buffers the nodes' fill functions produce or consume.
#include "fs/pseudofs/pseudofs.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"


// Implements the vnode operations of a tree of pfs_node records, where the pfs_vdata of a vnode
// pairs a node with a pid, or with PFS_NO_PID when no process is involved. Getattr, open, ioctl,
// lookup, readdir, read and write pass that pair through pfs_visible, which can hand the process
// back locked. Fill, ioctl and extattr callbacks run between pfs_hold and pfs_release with the
// process unlocked, so they may sleep while it stays in place. Lookup and readdir treat a
// PFST_PROCDIR node as one directory per process. Reads build text in an sbuf and copy it out;
// writes copy it in first.
MALLOC_DEFINE(M_PFSRDDIR, "pfs_readdir", "pseudofs readdir buffers");

// A directory record as readdir hands it out: always 32 bytes.
struct pfs_dirent {
	uint32_t d_fileno;
	uint16_t d_reclen;
	uint8_t d_type;
	uint8_t d_namlen;
	char d_name[PFS_NAMELEN];
};
// The fields before the name take 4 + 2 + 1 + 1 = 8 bytes, which leaves 24 for the name and its
// NUL. pfs_readdir copies an array of these records straight to the caller, so the layout is an
// interface and not an internal matter.
static_assert(sizeof(struct pfs_dirent) == 32, "pseudofs directory record");
static_assert(__builtin_offsetof(struct pfs_dirent, d_name) == DIRENT_HEADER_SIZE, "pseudofs directory record");
// Signed, so that the offset and resid arithmetic in pfs_readdir stays signed instead of turning
// negative values into huge unsigned ones.
static constexpr int PFS_DIRENT_SIZE = (int)sizeof(struct pfs_dirent);

static inline struct pfs_vdata *pfs_vd(struct vnode *vp) { return (struct pfs_vdata *)vp->v_data; }

// Tells whether td may see node pn for process pid. On success with a non-null p the process comes
// back locked and the caller must unlock it, or *p is null for PFS_NO_PID. With a null p no lock
// is kept, so the answer can be out of date as soon as it is returned. On failure *p is left
// unwritten and nothing is locked.
bool pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **p)
{
	if (pn->pn_flags & PFSF_DISABLED)
		return false;
	if (pid == PFS_NO_PID) {
		if (p != nullptr)
			*p = nullptr;
		return true;
	}
	struct proc *proc = pfind(pid);
	if (proc == nullptr)
		return false;
	// pfind returned the process locked, so the exit flag, p_cansee and the node's own pn_vis
	// filter all judge the same locked process. Each refusal has to drop that lock.
	if ((proc->p_flag & P_WEXIT) || p_cansee(td, proc) != 0 ||
	    (pn->pn_vis != nullptr && pn->pn_vis(td, proc, pn) == 0)) {
		PROC_UNLOCK(proc);
		return false;
	}
	if (p != nullptr)
		*p = proc;
	else
		PROC_UNLOCK(proc);
	return true;
}

// Pins a process (it cannot finish exiting) across a fill function, which
// may sleep; called and returns with the process locked.
static void pfs_hold(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_lock++;
}

static void pfs_release(struct proc *p)
{
	// Counterpart of pfs_hold, but entered with the process unlocked. The last holder wakes a
	// sleeper on p_lock only when the process is exiting, since that is when someone waits for the
	// count to reach zero.
	PROC_LOCK(p);
	if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
		wakeup(&p->p_lock);
	PROC_UNLOCK(p);
}

static int pfs_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vattr va;
	// The mode and owner come from getattr, so whatever a node's pn_attr changed there also
	// decides access here. A process that has gone shows up as getattr's ENOENT.
	int error = VOP_GETATTR(ap->a_vp, &va, ap->a_cred, ap->a_td);
	if (error != 0)
		return error;
	return vaccess(ap->a_vp->v_type, va.va_mode, va.va_uid, va.va_gid, ap->a_mode, ap->a_cred, nullptr);
}

static int pfs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct pfs_vdata *pvd = pfs_vd(vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct vattr *vap = ap->a_vap;
	struct proc *proc;
	// From here to the unlock near the end the process, if any, is locked, so nothing in between
	// may sleep.
	if (!pfs_visible(curthread, pn, pvd->pvd_pid, &proc))
		return ENOENT;
	bzero(vap, sizeof(*vap));
	vattr_null(vap);
	vap->va_type = vp->v_type;
	vap->va_fileid = pn->pn_fileno;
	vap->va_flags = 0;
	vap->va_blocksize = 4096;
	vap->va_size = 0;
	vap->va_bytes = 0;
	vap->va_filerev = 0;
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	vap->va_nlink = 1;
	struct timespec now;
	nanotime(&now);
	// These files have no stored times: all three stamps are the moment of the call, so two calls
	// in a row can differ.
	vap->va_atime.tv_sec = vap->va_mtime.tv_sec = vap->va_ctime.tv_sec = (int32_t)now.tv_sec;
	vap->va_atime.tv_nsec = vap->va_mtime.tv_nsec = vap->va_ctime.tv_nsec = (int32_t)now.tv_nsec;
	// Default modes by node type, read and search for directories and read for files and links.
	// They are set before pn_attr runs, so that the callback can replace them, for instance to
	// make a node writable.
	switch (pn->pn_type) {
	case PFST_PROCDIR:
	case PFST_ROOT:
	case PFST_DIR:
		vap->va_mode = 0555;
		break;
	case PFST_FILE:
	case PFST_SYMLINK:
		vap->va_mode = 0444;
		break;
	default:
		printf("shouldn't be here!\n");
		vap->va_mode = 0;
		break;
	}
	int error = 0;
	if (proc != nullptr) {
		vap->va_uid = proc->p_ucred->cr_ruid;
		vap->va_gid = proc->p_ucred->cr_rgid;
		// Called with the process locked, unlike the fill and ioctl callbacks, and only for nodes
		// bound to a process. It comes after the owner is filled in, so it may override uid and
		// gid too.
		if (pn->pn_attr != nullptr)
			error = pn->pn_attr(curthread, proc, pn, vap);
		PROC_UNLOCK(proc);
	} else {
		vap->va_uid = 0;
		vap->va_gid = 0;
	}
	return error;
}

static int pfs_setattr(void *) { return EOPNOTSUPP; }

static int pfs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct pfs_vdata *pvd = pfs_vd(ap->a_vp);
	if (!pfs_visible(ap->a_td, pvd->pvd_pn, pvd->pvd_pid, nullptr))
		return ENOENT;
	if (ap->a_mode & (O_SHLOCK | O_EXLOCK))
		return EOPNOTSUPP;
	return 0;
}

// Runs the node's close hook when the vnode has no other reference. The hook gets the process
// locked, or a null process if the node has none or the process has already gone, so it must cope
// with both and must not sleep.
static int pfs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct pfs_vdata *pvd = pfs_vd(ap->a_vp);
	struct pfs_node *pn = pvd->pvd_pn;
	// Only the last close matters.
	if (vrefcnt(ap->a_vp) > 1 || pn->pn_close == nullptr)
		return 0;
	if (pvd->pvd_pid == PFS_NO_PID)
		return pn->pn_close(ap->a_td, nullptr, pn);
	struct proc *proc = pfind(pvd->pvd_pid);
	int error = pn->pn_close(ap->a_td, proc, pn);
	if (proc != nullptr)
		PROC_UNLOCK(proc);
	return error;
}

static int pfs_ioctl(void *v)
{
	struct vop_ioctl_args *ap = (struct vop_ioctl_args *)v;
	struct pfs_vdata *pvd = pfs_vd(ap->a_vp);
	struct pfs_node *pn = pvd->pvd_pn;
	if (ap->a_vp->v_type != VREG)
		return EINVAL;
	// Tested before pfs_visible, so that this return has no process lock to drop.
	if (pn->pn_ioctl == nullptr)
		return ENOTTY;
	struct proc *proc;
	if (!pfs_visible(ap->a_td, pn, pvd->pvd_pid, &proc))
		return EIO;
	// The hold must be taken before the unlock: between the two the process could otherwise finish
	// exiting and leave the callback with a dead pointer.
	if (proc != nullptr) {
		pfs_hold(proc);
		PROC_UNLOCK(proc);
	}
	int error = pn->pn_ioctl(ap->a_td, proc, pn, ap->a_command, ap->a_data);
	if (proc != nullptr)
		pfs_release(proc);
	return error;
}

static int pfs_getextattr(void *v)
{
	struct vop_getextattr_args *ap = (struct vop_getextattr_args *)v;
	struct pfs_vdata *pvd = pfs_vd(ap->a_vp);
	struct pfs_node *pn = pvd->pvd_pn;
	struct proc *proc;
	if (!pfs_visible(ap->a_td, pn, pvd->pvd_pid, &proc))
		return EIO;
	// Here the process is already locked when the missing callback is noticed, hence the unlock on
	// this path.
	if (pn->pn_getextattr == nullptr) {
		if (proc != nullptr)
			PROC_UNLOCK(proc);
		return EOPNOTSUPP;
	}
	if (proc != nullptr) {
		pfs_hold(proc);
		PROC_UNLOCK(proc);
	}
	int error = pn->pn_getextattr(ap->a_td, proc, pn, ap->a_attrnamespace, ap->a_name, ap->a_uio, ap->a_size,
	    ap->a_cred);
	if (proc != nullptr)
		pfs_release(proc);
	return error;
}

// Reached through vfs_cache_lookup when the name cache has no answer. It resolves one component of
// a path: "." is the directory itself, ".." its parent, and anything else a declared child or a
// pid. vn is locked on entry and again on return, though the ".." case drops the lock in between.
static int pfs_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *vn = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	struct pfs_vdata *pvd = pfs_vd(vn);
	struct pfs_node *pd = pvd->pvd_pn;
	pid_t pid = pvd->pvd_pid;
	const char *pname = cnp->cn_nameptr;
	int namelen = cnp->cn_namelen;

	if (vn->v_type != VDIR)
		return ENOTDIR;
	int error = VOP_ACCESS(vn, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;
	if ((cnp->cn_flags & LASTCOMPONENT) &&
	    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EOPNOTSUPP;
	// Besides rejecting names that no node can have, this bounds namelen before it is used as an
	// index into the node names below.
	if (namelen >= PFS_NAMELEN)
		return ENOENT;
	if (!pfs_visible(td, pd, pid, nullptr))
		return ENOENT;
	if (namelen == 1 && pname[0] == '.') {
		// The result needs a reference of its own even though it is the same vnode, because the
		// caller releases the directory and the result separately.
		vref(vn);
		*ap->a_vpp = vn;
		return 0;
	}

	struct pfs_node *pn = nullptr;
	bool dotdot = (cnp->cn_flags & DOTDOT) != 0;
	if (dotdot) {
		if (pd->pn_type == PFST_ROOT)
			return EIO;
		// Vnode locks are taken parent first. Locking the parent while still holding the child
		// could deadlock against a lookup going down, so the child is unlocked now and locked
		// again once the parent has been obtained.
		VOP_UNLOCK(vn, 0, td);
		pn = pd->pn_parent;
		// Above a process directory the tree is no longer bound to a process. From a deeper
		// directory ".." keeps the pid.
		if (pd->pn_type == PFST_PROCDIR)
			pid = PFS_NO_PID;
	} else {
		struct pfs_node *pdn = nullptr;
		// Declared names win over pids: the process directory node is only remembered during the
		// scan and tried after no name has matched. The check for a NUL at namelen makes the
		// comparison exact, so "stat" does not match a node called "status".
		for (struct pfs_node *c = pd->pn_nodes; c != nullptr; c = c->pn_next) {
			if (c->pn_type == PFST_PROCDIR)
				pdn = c;
			else if (c->pn_name[namelen] == '\0' && memcmp(pname, c->pn_name, (size_t)namelen) == 0) {
				pn = c;
				break;
			}
		}
		if (pn == nullptr) {
			if (pdn == nullptr)
				return ENOENT;
			// A process directory: the name is a pid in decimal, below
			// the unbound instance's number.
			pid_t n = 0;
			int i = 0;
			// The limit is tested after each digit, so n is still below PFS_NO_PID whenever it is
			// multiplied by ten, and a long digit string stops the loop early instead of
			// overflowing. Any early stop leaves i short of namelen: "12a" ends with i = 2 against
			// 3 and yields ENOENT.
			while (i < namelen && pname[i] >= '0' && pname[i] <= '9') {
				n = n * 10 + (pname[i] - '0');
				if (n > PFS_NO_PID - 1)
					break;
				i++;
			}
			if (i != namelen)
				return ENOENT;
			pn = pdn;
			pid = n;
		}
	}
	// Parent links are filled in lazily on the way down. In the ".." case pn is the parent of pd,
	// and the first test keeps it, the root above all, from being given its own child as parent.
	if (pn != pd->pn_parent && pn->pn_parent == nullptr)
		pn->pn_parent = pd;
	// Repeated for the child, since the earlier call judged only the directory. For a numeric name
	// this is also where a pid with no live process turns into ENOENT.
	if (!pfs_visible(td, pn, pid, nullptr))
		error = ENOENT;
	else
		error = pfs_vncache_alloc(vn->v_mount, ap->a_vpp, pn, pid);
	// Done on failure as well as success, because the caller expects vn locked either way.
	if (dotdot)
		vn_lock(vn, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (error != 0)
		return error;
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vn, *ap->a_vpp, cnp);
	return 0;
}

// The next visible entry of pd: a process directory stands for one entry
// per process; -1 at the end. Called with allproc_lock shared.
static int pfs_iterate(struct thread *td, pid_t pid, struct pfs_node *pd, struct pfs_node **pn, struct proc **p)
{
	// *pn and *p together are the cursor, both null at the start. On a process directory *p steps
	// along allproc while *pn stays put; once the list runs out *p is null again and *pn moves on.
	// Entries that are not visible are skipped by looping. The shared allproc_lock keeps *p valid
	// between calls.
	for (;;) {
		if (*pn == nullptr)
			*pn = pd->pn_nodes;
		else if ((*pn)->pn_type != PFST_PROCDIR)
			*pn = (*pn)->pn_next;
		if (*pn != nullptr && (*pn)->pn_type == PFST_PROCDIR) {
			*p = *p == nullptr ? LIST_FIRST(&allproc) : LIST_NEXT(*p, p_list);
			if (*p == nullptr)
				*pn = (*pn)->pn_next;
		}
		if (*pn == nullptr)
			return -1;
		if (pfs_visible(td, *pn, *p != nullptr ? (*p)->p_pid : pid, nullptr))
			return 0;
	}
}

static int pfs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vn = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct pfs_vdata *pvd = pfs_vd(vn);
	struct pfs_node *pd = pvd->pvd_pn;
	pid_t pid = pvd->pvd_pid;
	struct thread *td = curthread;
	struct pfs_info *pi = pd->pn_info;

	if (vn->v_type != VDIR)
		return ENOTDIR;
	if (ap->a_ncookies != nullptr) {
		*ap->a_ncookies = 0;
		*ap->a_cookies = nullptr;
	}
	if (!pfs_visible(td, pd, pid, nullptr))
		return ENOENT;
	off_t offset = uio->uio_offset;
	int resid = uio->uio_resid;
	// Offsets count whole records, so 64 means two entries already delivered. An offset inside a
	// record, or a buffer too small for one, is refused.
	if (offset < 0 || offset % PFS_DIRENT_SIZE != 0 || (resid > 0 && resid < PFS_DIRENT_SIZE))
		return EINVAL;
	if (resid <= 0)
		return 0;

	sx_slock(&allproc_lock);
	struct pfs_node *pn = nullptr;
	struct proc *p = nullptr;
	// No position is saved between calls: the walk restarts and discards visible entries.
	// Processes that come or go between calls therefore shift what a given offset refers to.
	for (off_t skip = offset; skip > 0; skip -= PFS_DIRENT_SIZE) {
		if (pfs_iterate(td, pid, pd, &pn, &p) == -1) {
			sx_sunlock(&allproc_lock);
			return 0;
		}
	}
	// Entries are gathered in a kernel buffer because the copy to the caller may fault and sleep,
	// which should not happen under allproc_lock. Zeroing keeps stale kernel bytes out of the
	// unused tail of each name.
	char *buf = (char *)malloc((size_t)resid, M_PFSRDDIR, M_WAITOK | M_ZERO);
	int len = 0;
	// Only whole records are produced: a resid of 100 yields at most three, 96 bytes.
	while (resid - len >= PFS_DIRENT_SIZE && pfs_iterate(td, pid, pd, &pn, &p) != -1) {
		struct pfs_dirent *e = (struct pfs_dirent *)(buf + len);
		if (pn->pn_parent == nullptr)
			pn->pn_parent = pd;
		if (pn->pn_fileno == 0)
			pfs_fileno_alloc(pi, pn);
		// Scaling the node's number by PFS_NO_PID and adding the pid, which is smaller than that,
		// gives the same node a different number under each process.
		e->d_fileno = pid == PFS_NO_PID ? pn->pn_fileno : pn->pn_fileno * PFS_NO_PID + (uint32_t)pid;
		e->d_reclen = PFS_DIRENT_SIZE;
		size_t nlen = strnlen(pn->pn_name, PFS_NAMELEN - 1);
		memcpy(e->d_name, pn->pn_name, nlen);
		e->d_name[nlen] = '\0';
		e->d_namlen = (uint8_t)nlen;
		switch (pn->pn_type) {
		case PFST_PROCDIR:
			// A process directory has no fixed name: the pid in decimal replaces the one copied
			// above, and the number is built from this entry's process instead of the pid of the
			// directory being read.
			e->d_fileno = pn->pn_fileno * PFS_NO_PID + (uint32_t)p->p_pid;
			e->d_namlen = (uint8_t)snprintf(e->d_name, PFS_NAMELEN, "%d", (int)p->p_pid);
			[[fallthrough]];
		case PFST_ROOT:
		case PFST_DIR:
		case PFST_THIS:
		case PFST_PARENT:
			e->d_type = DT_DIR;
			break;
		case PFST_FILE:
			e->d_type = DT_REG;
			break;
		case PFST_SYMLINK:
			e->d_type = DT_LNK;
			break;
		default:
			panic("%s has unexpected node type: %d", pn->pn_name, (int)pn->pn_type);
		}
		len += PFS_DIRENT_SIZE;
	}
	sx_sunlock(&allproc_lock);
	int error = uiomove(buf, len, uio);
	free(buf, M_PFSRDDIR);
	return error;
}

// What a read and a write check first: a regular file that allows the
// direction and has a fill routine, visible to the caller. Its process, if
// any, comes back held and unlocked, for pfs_release after the fill.
static int pfs_rw_begin(struct vnode *vn, uint32_t allow, struct thread *td, struct pfs_node **pnp,
    struct proc **procp)
{
	struct pfs_vdata *pvd = pfs_vd(vn);
	struct pfs_node *pn = pvd->pvd_pn;
	if (vn->v_type != VREG)
		return EINVAL;
	if (!(pn->pn_flags & allow))
		return EBADF;
	if (pn->pn_fill == nullptr)
		return EIO;
	// *pnp and *procp are written only on success, so after an error the caller has nothing to
	// release.
	struct proc *proc;
	if (!pfs_visible(td, pn, pvd->pvd_pid, &proc))
		return EIO;
	if (proc != nullptr) {
		pfs_hold(proc);
		PROC_UNLOCK(proc);
	}
	*pnp = pn;
	*procp = proc;
	return 0;
}

static int pfs_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct uio *uio = ap->a_uio;
	struct thread *td = curthread;
	struct pfs_node *pn;
	struct proc *proc;
	int error = pfs_rw_begin(ap->a_vp, PFSF_READ, td, &pn, &proc);
	if (error != 0)
		return error;
	if (pn->pn_flags & PFSF_RAWREAD) {
		// A raw node gets no sbuf and moves the data through uio itself.
		error = pn->pn_fill(td, proc, pn, nullptr, uio);
	} else {
		off_t sum;
		// The offset and length come from the caller. Checking the addition for overflow and then
		// the total against PFS_MAXBUFSIZ bounds the allocation and lets the total be narrowed to
		// int.
		if (uio->uio_offset < 0 || uio->uio_offset >= ((off_t)1 << 32) || uio->uio_resid < 0 ||
		    __builtin_add_overflow(uio->uio_offset, (off_t)uio->uio_resid, &sum) || sum < 0) {
			error = EINVAL;
		} else if (sum > PFS_MAXBUFSIZ) {
			error = EIO;
		} else {
			// The buffer keeps its last byte for the terminating NUL; an
			// empty request still gets room for it.
			struct sbuf *sb = sbuf_new(nullptr, nullptr, sum > 0 ? (int)sum : 1, SBUF_FIXEDLEN);
			if (sb == nullptr)
				error = EIO;
			else {
				// The text is generated from its beginning whatever the offset, and
				// uiomove_frombuf then skips to the offset. That is why the buffer covers offset
				// plus length: offset 100 and length 50 need 150 bytes.
				error = pn->pn_fill(td, proc, pn, sb, uio);
				if (error == 0) {
					sbuf_finish(sb);
					error = uiomove_frombuf(sbuf_data(sb), sbuf_len(sb), uio);
				}
				sbuf_delete(sb);
			}
		}
	}
	if (proc != nullptr)
		pfs_release(proc);
	return error;
}

static int pfs_write(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	struct uio *uio = ap->a_uio;
	struct thread *td = curthread;
	struct pfs_node *pn;
	struct proc *proc;
	int error = pfs_rw_begin(ap->a_vp, PFSF_WRITE, td, &pn, &proc);
	if (error != 0)
		return error;
	if (pn->pn_flags & PFSF_RAWWRITE) {
		error = pn->pn_fill(td, proc, pn, nullptr, uio);
	} else if (uio->uio_resid > PFS_MAXBUFSIZ) {
		// The text is copied into the kernel whole: bounded as reads are.
		error = EIO;
	} else {
		// Copies the caller's text in before the fill function sees it. If that fails, sb is null
		// and error already holds the reason.
		struct sbuf *sb = sbuf_uionew(nullptr, uio, &error);
		if (sb != nullptr) {
			error = pn->pn_fill(td, proc, pn, sb, uio);
			sbuf_delete(sb);
		}
	}
	if (proc != nullptr)
		pfs_release(proc);
	return error;
}

static int pfs_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct vnode *vn = ap->a_vp;
	struct pfs_vdata *pvd = pfs_vd(vn);
	struct pfs_node *pn = pvd->pvd_pn;
	struct thread *td = curthread;

	if (vn->v_type != VLNK)
		return EINVAL;
	if (pn->pn_fill == nullptr)
		return EIO;
	struct proc *proc = nullptr;
	if (pvd->pvd_pid != PFS_NO_PID) {
		// The process comes back locked, so the exiting case has to unlock before leaving, and the
		// hold is taken before the lock is dropped.
		proc = pfind(pvd->pvd_pid);
		if (proc == nullptr)
			return EIO;
		if (proc->p_flag & P_WEXIT) {
			PROC_UNLOCK(proc);
			return EIO;
		}
		pfs_hold(proc);
		PROC_UNLOCK(proc);
	}
	char buf[1024];
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
	int error = pn->pn_fill(td, proc, pn, &sb, nullptr);
	// Released before the copy out: the link text is already in the local buffer, so the process
	// need not be pinned while uiomove_frombuf may sleep.
	if (proc != nullptr)
		pfs_release(proc);
	if (error == 0) {
		sbuf_finish(&sb);
		error = uiomove_frombuf(sbuf_data(&sb), sbuf_len(&sb), ap->a_uio);
	}
	sbuf_delete(&sb);
	return error;
}

static int pfs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	return pfs_vncache_free(ap->a_vp);
}

// Built at compile time by the lambda. Lookups enter through vfs_cache_lookup, which calls the
// cachedlookup slot on a miss. Operations that would change the tree answer EOPNOTSUPP, and slots
// left null fall back to default_vnodeops.
constinit struct vop_vector pfs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_access = pfs_access;
	v.vop_cachedlookup = pfs_lookup;
	v.vop_close = pfs_close;
	v.vop_create = vop_eopnotsupp;
	v.vop_getattr = pfs_getattr;
	v.vop_getextattr = pfs_getextattr;
	v.vop_ioctl = pfs_ioctl;
	v.vop_link = vop_eopnotsupp;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_mkdir = vop_eopnotsupp;
	v.vop_mknod = vop_eopnotsupp;
	v.vop_open = pfs_open;
	v.vop_read = pfs_read;
	v.vop_readdir = pfs_readdir;
	v.vop_readlink = pfs_readlink;
	v.vop_reclaim = pfs_reclaim;
	v.vop_remove = vop_eopnotsupp;
	v.vop_rename = vop_eopnotsupp;
	v.vop_rmdir = vop_eopnotsupp;
	v.vop_setattr = pfs_setattr;
	v.vop_symlink = vop_eopnotsupp;
	v.vop_write = pfs_write;
	return v;
}();
