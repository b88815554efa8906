// What every file system shares: the Unix permission check, the
// extended-attribute and disk tests, file timestamps, and poll and kernel
// events on vnodes and file systems.
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Checks a credential against a file's owner, group and mode bits, and turns changes on vnodes and
// mounts into poll and kqueue wakeups. For a vnode, vfs_kqfilter picks the filter table, hooks the
// knote to the vnode and puts it on the note list in the vnode's poll info, which vn_pollrecord
// also uses; the filter functions then decide when the knote fires. File-system events go through
// one global list instead, which must be initialised at boot before filt_fsattach or
// vfs_event_signal touches it. The remaining functions help file systems with timestamps, disk
// checks and directory entries.
int timestamp_precision;
SYSCTL_INT(_vfs, OID_AUTO, timestamp_precision, CTLFLAG_RW, &timestamp_precision, 0, "");

int vaccess(enum vtype type, mode_t file_mode, uid_t file_uid, gid_t file_gid, int acc_mode, struct ucred *cred,
    int *privused)
{
	if (privused != nullptr)
		*privused = 0;
	int dac_granted = 0;
	// Exactly one class applies, the first that matches. An owner facing mode 0077 gets no read,
	// write or execute from the bits, even though group and others have them.
	if (cred->cr_uid == file_uid) {
		dac_granted |= VADMIN;
		if (file_mode & 0100)
			dac_granted |= VEXEC;
		if (file_mode & 0400)
			dac_granted |= VREAD;
		if (file_mode & 0200)
			dac_granted |= VWRITE | VAPPEND;
	} else if (groupmember(file_gid, cred)) {
		if (file_mode & 010)
			dac_granted |= VEXEC;
		if (file_mode & 040)
			dac_granted |= VREAD;
		if (file_mode & 020)
			dac_granted |= VWRITE | VAPPEND;
	} else {
		if (file_mode & 01)
			dac_granted |= VEXEC;
		if (file_mode & 04)
			dac_granted |= VREAD;
		if (file_mode & 02)
			dac_granted |= VWRITE | VAPPEND;
	}
	if ((acc_mode & dac_granted) == acc_mode)
		return 0;
	// Privilege is tried only after the mode bits fall short, so *privused becomes 1 only when the
	// access depended on it.
	if (suser_cred(cred, PRIV_ALLOWJAIL) == 0) {
		if (privused != nullptr)
			*privused = 1;
		return 0;
	}
	int priv_granted = 0;
	// With mode 0640, a group member asking for VREAD and VWRITE holds VREAD, so only VWRITE is
	// missing and only PRIV_VFS_WRITE is tried. If that is refused, the result is EACCES.
	int missing = acc_mode & ~dac_granted;
	if ((missing & VEXEC) &&
	    priv_check_cred(cred, type == VDIR ? PRIV_VFS_LOOKUP : PRIV_VFS_EXEC, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VEXEC;
	if ((missing & VREAD) && priv_check_cred(cred, PRIV_VFS_READ, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VREAD;
	if ((missing & (VWRITE | VAPPEND)) && priv_check_cred(cred, PRIV_VFS_WRITE, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VWRITE | VAPPEND;
	if ((missing & VADMIN) && priv_check_cred(cred, PRIV_VFS_ADMIN, PRIV_ALLOWJAIL) == 0)
		priv_granted |= VADMIN;
	if ((acc_mode & (priv_granted | dac_granted)) == acc_mode) {
		if (privused != nullptr)
			*privused = 1;
		return 0;
	}
	return (acc_mode & VADMIN) ? EPERM : EACCES;
}

int extattr_check_cred(struct vnode *vp, int attrnamespace, struct ucred *cred, struct thread *td, int access)
{
	// A null credential skips the check, which is how the kernel's own calls, such as
	// vn_extattr_get, get through.
	if (cred == nullptr)
		return 0;
	switch (attrnamespace) {
	case EXTATTR_NAMESPACE_SYSTEM:
		return suser_cred(cred, 0);
	case EXTATTR_NAMESPACE_USER:
		return VOP_ACCESS(vp, access, cred, td);
	default:
		return EPERM;
	}
}

int vn_isdisk(struct vnode *vp, int *errp)
{
	int error;
	// The device lock keeps v_rdev and its si_devsw stable between the null tests and the read of
	// d_flags.
	dev_lock();
	if (vp->v_type != VCHR)
		error = ENOTBLK;
	else if (vp->v_rdev == nullptr || vp->v_rdev->si_devsw == nullptr)
		error = ENXIO;
	else if ((vp->v_rdev->si_devsw->d_flags & SW_DISK) == 0)
		error = ENOTBLK;
	else
		error = 0;
	dev_unlock();
	if (errp != nullptr)
		*errp = error;
	return error == 0;
}

void vfs_timestamp(struct timespec *tsp)
{
	switch (timestamp_precision) {
	case 0:
		tsp->tv_sec = time_second;
		tsp->tv_nsec = 0;
		break;
	case 1:
		getnanotime(tsp);
		break;
	case 2: {
		struct timeval tv;
		microtime(&tv);
		tsp->tv_sec = tv.tv_sec;
		// Microseconds scaled to nanoseconds: 123456 becomes 123456000.
		tsp->tv_nsec = (int32_t)tv.tv_usec * 1000;
		break;
	}
	default:
		nanotime(tsp);
		break;
	}
}

void vfs_mark_atime(struct vnode *vp, struct thread *td)
{
	if (vp->v_mount == nullptr || (vp->v_mount->mnt_flag & (MF_RDONLY | MF_NOATIME)))
		return;
	// Starting from va_null leaves the other attributes marked as not set, so the call asks for
	// nothing but the access-time mark.
	struct vattr atimeattr = va_null;
	atimeattr.va_vaflags |= VA_MARK_ATIME;
	(void)VOP_SETATTR(vp, &atimeattr, td->td_ucred, td);
}

int vn_pollrecord(struct vnode *vp, struct thread *td, int events)
{
	if (vp->v_pollinfo == nullptr)
		v_addpollinfo(vp);
	// Requested events accumulate in vpi_events under the same lock that covers selrecord, so a
	// waker holding it sees both or neither. The 0 returned means nothing is ready yet.
	mtx_lock(&vp->v_pollinfo->vpi_lock);
	vp->v_pollinfo->vpi_events |= (short)events;
	selrecord(td, &vp->v_pollinfo->vpi_selinfo);
	mtx_unlock(&vp->v_pollinfo->vpi_lock);
	return 0;
}

// ---- Kernel events on vnodes.

static void filt_vfsdetach(struct knote *kn)
{
	struct vnode *vp = (struct vnode *)kn->kn_hook;
	knlist_remove(&vp->v_pollinfo->vpi_selinfo.si_note, kn, 0);
}

static int filt_vfsread(struct knote *kn, long hint)
{
	struct vnode *vp = (struct vnode *)kn->kn_hook;
	if (hint == NOTE_REVOKE) {
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
		return 1;
	}
	struct vattr va;
	if (VOP_GETATTR(vp, &va, curthread->td_ucred, curthread) != 0)
		return 0;
	// The difference of the low 32 bits, as the record's data word holds.
	kn->kn_data = (int32_t)((uint32_t)va.va_size - (uint32_t)kn->kn_fp->offset);
	return kn->kn_data != 0;
}

static int filt_vfswrite(struct knote *kn, long hint)
{
	if (hint == NOTE_REVOKE)
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
	kn->kn_data = 0;
	return 1;
}

static int filt_vfsvnode(struct knote *kn, long hint)
{
	// Only events the knote asked for are recorded, but a revoke fires it with EV_EOF whether
	// asked for or not.
	if (kn->kn_sfflags & (uint32_t)hint)
		kn->kn_fflags |= (uint32_t)hint;
	if (hint == NOTE_REVOKE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	return kn->kn_fflags != 0;
}

// The leading 1 marks a filter on a descriptor. There is no attach function because vfs_kqfilter
// does that work itself.
static const struct filterops vfsread_filtops = {1, nullptr, filt_vfsdetach, filt_vfsread};
static const struct filterops vfswrite_filtops = {1, nullptr, filt_vfsdetach, filt_vfswrite};
static const struct filterops vfsvnode_filtops = {1, nullptr, filt_vfsdetach, filt_vfsvnode};

int vfs_kqfilter(void *ap)
{
	struct vop_kqfilter_args *a = (struct vop_kqfilter_args *)ap;
	struct vnode *vp = a->a_vp;
	struct knote *kn = a->a_kn;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = &vfsread_filtops;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &vfswrite_filtops;
		break;
	case EVFILT_VNODE:
		kn->kn_fop = &vfsvnode_filtops;
		break;
	default:
		return EINVAL;
	}
	// The hook must be set before knlist_add, since the filter and detach functions find the vnode
	// through it as soon as the knote is on the list.
	kn->kn_hook = vp;
	if (vp->v_pollinfo == nullptr)
		v_addpollinfo(vp);
	if (vp->v_pollinfo == nullptr)
		return ENOMEM;
	knlist_add(&vp->v_pollinfo->vpi_selinfo.si_note, kn, 0);
	return 0;
}

// ---- File-system events.

static struct knlist fs_knlist;

static int filt_fsattach(struct knote *kn)
{
	// EV_CLEAR resets the state once the event is delivered; otherwise the bits gathered by
	// filt_fsevent would keep the knote firing.
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&fs_knlist, kn, 0);
	return 0;
}

static void filt_fsdetach(struct knote *kn) { knlist_remove(&fs_knlist, kn, 0); }

static int filt_fsevent(struct knote *kn, long hint)
{
	kn->kn_fflags |= (uint32_t)hint;
	return kn->kn_fflags != 0;
}

const struct filterops fs_filtops = {0, filt_fsattach, filt_fsdetach, filt_fsevent};

static void vfs_event_init(void *) { knlist_init(&fs_knlist, nullptr, nullptr, nullptr, nullptr); }
SYSINIT(vfs_knlist, SI_SUB_VFS, SI_ORDER_ANY, vfs_event_init, nullptr);

void vfs_event_signal(struct fsid32 *, uint32_t event, intptr_t)
{
	// The event goes to the whole list; the file system's id and the data argument are not passed
	// on.
	KNOTE_UNLOCKED(&fs_knlist, event);
}

int vfs_read_dirent(struct vop_readdir_args *ap, struct dirent *dp, off_t off)
{
	struct uio *uio = ap->a_uio;
	// Checked before copying, so an entry that does not fit is never partly written to the caller.
	if ((int64_t)dp->d_reclen > (int64_t)uio->uio_resid)
		return ENAMETOOLONG;
	int error = uiomove(dp, dp->d_reclen, uio);
	if (error != 0) {
		// A failed copy also throws away the cookies gathered for earlier entries, leaving a null
		// array and a count of 0.
		if (ap->a_ncookies != nullptr) {
			if (ap->a_cookies != nullptr && *ap->a_cookies != nullptr)
				free(*ap->a_cookies, M_TEMP);
			if (ap->a_cookies != nullptr)
				*ap->a_cookies = nullptr;
			*ap->a_ncookies = 0;
		}
		return error;
	}
	if (ap->a_ncookies == nullptr || ap->a_cookies == nullptr)
		return 0;
	// One more slot: the old ones kept, the new one the entry's offset.
	const int n = *ap->a_ncookies;
	// With two cookies held, an array of three is allocated, the two are copied, the old array is
	// freed and the new offset goes in slot 2.
	u_long *c = (u_long *)malloc((size_t)(n + 1) * sizeof(u_long), M_TEMP, M_WAITOK | M_ZERO);
	if (n > 0 && *ap->a_cookies != nullptr)
		memcpy(c, *ap->a_cookies, (size_t)n * sizeof(u_long));
	if (*ap->a_cookies != nullptr)
		free(*ap->a_cookies, M_TEMP);
	c[n] = (u_long)off;
	*ap->a_cookies = c;
	*ap->a_ncookies = n + 1;
	return 0;
}
