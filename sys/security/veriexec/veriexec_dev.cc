// The "veriexec" device: the fingerprint loader passes one entry per file,
// then moves the state to active or enforcing and may lock it; a trusted
// program may declare a disk image verified.
#include "security/veriexec/mac_veriexec_internal.h"
#include "fs/cd9660/iso.h"
#include "geom/geom.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/mdioctl.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// An ioctl command encodes its direction, group, number and argument size. These checks stop the
// build if a request record changes size without its command constant following.
static_assert(VEIOC_LOAD_ENTRY == _IOW('S', 1, sizeof(struct veriexec_entry_request)));
static_assert(VEIOC_SET_ACTIVE == _IO('S', 2) && VEIOC_SET_ENFORCE == _IO('S', 3) &&
    VEIOC_SET_LOCKED == _IO('S', 4) && VEIOC_DEBUG_CLEAR == _IO('S', 6));
static_assert(VEIOC_DEBUG_LEVEL == _IOWR('S', 5, sizeof(int)) && VEIOC_GET_STATE == _IOR('S', 7, sizeof(int)));
static_assert(VEIOC_LOAD_REPLACE == _IOW('S', 8, sizeof(struct veriexec_entry_request)) &&
    VEIOC_VERIFIED_IMAGE == _IOW('S', 9, sizeof(int)));

// A field of the record taken as text: NUL inside it, or refused.
static bool veriexec_field_ok(const char *field, size_t len) { return memchr(field, '\0', len) != nullptr; }

// Resolves the path in the request to a vnode and files the fingerprint under that vnode's fsid,
// fileid and generation. Later checks therefore go by the file's identity, not by its name.
static int veriexec_load(struct veriexec_entry_request *req, bool replace, struct thread *td)
{
	struct ucred *cred = td->td_ucred;
	// Above securelevel 0 a plain load is refused, and a replacing load passes only if entries
	// were loaded before.
	if (securelevel_gt(cred, 0) != 0 && (!replace || !mac_veriexec_in_state(VERIEXEC_STATE_LOADED)))
		return EPERM;
	if (mac_veriexec_in_state(VERIEXEC_STATE_LOCKED))
		return EPERM;
	// The path goes to the name lookup as a kernel string, so a field without a terminator inside
	// its bounds must be refused first.
	if (!veriexec_field_ok(req->file, sizeof(req->file)) || !veriexec_field_ok(req->type, sizeof(req->type)))
		return EINVAL;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, 0, UIO_SYSSPACE, req->file, td);
	// With O_NOFOLLOW a symbolic link as the last component is not followed.
	int flags = FREAD | O_NOFOLLOW;
	int error = vn_open(&nd, &flags, 0, -1);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	struct vattr va;
	// The error is kept and returned only after the vnode has been unlocked and closed.
	error = VOP_GETATTR(vp, &va, cred, td);
	// A file on a verified image mount is never overridden: a replacing load then behaves as a
	// plain one and keeps an existing fingerprint.
	bool override = replace && !(vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_IMAGE_VERIFIED));
	// The next check evaluates the new fingerprint.
	mac_veriexec_set_fingerprint_status(vp, FINGERPRINT_INVALID);
	VOP_UNLOCK(vp, 0, td);
	(void)vn_close(vp, FREAD, cred, td);
	VFS_UNLOCK_GIANT(vfslocked);
	if (error != 0)
		return error;
	// mac_veriexec_metadata_add_file asserts that this mutex is held.
	mtx_lock(&ve_mutex);
	// An entry no module can check is not added; the load still counts.
	(void)mac_veriexec_metadata_add_file((req->flags & VE_PLAIN_FILE) != 0, va.va_fsid, va.va_fileid, va.va_gen,
	    req->fingerprint, req->flags, req->type, override);
	mac_veriexec_set_state(VERIEXEC_STATE_LOADED);
	mtx_unlock(&ve_mutex);
	return 0;
}

// 0 when the memory disk behind a read-only ISO 9660 mount answers that
// its backing file is verified; the mount is marked or unmarked by it.
static int veriexec_image_mount(struct mount *mp, struct thread *td, int *result)
{
	// The cast holds only for cd9660 mounts, which the caller has selected by file system name.
	auto *imp = (struct iso_mnt *)mp->mnt_data;
	if (imp == nullptr || imp->im_dev == nullptr)
		return 0;
	struct cdev *dev = imp->im_dev;
	// The reference keeps the driver in place for the d_ioctl call, and each return below has to
	// release it.
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return 0;
	struct g_consumer *cp = imp->im_cp;
	struct g_provider *pp = cp != nullptr ? cp->provider : nullptr;
	// Accepts provider names of "md" and a digit, such as "md0"; "mdx" or "ada0" leaves the mount
	// and the result alone.
	if (pp == nullptr || pp->name == nullptr || strncmp(pp->name, "md", 2) != 0 || pp->name[2] < '0' ||
	    pp->name[2] > '9' || dsw->d_ioctl == nullptr) {
		dev_relthread(dev);
		return 0;
	}
	// Takes one read access on the provider for the time of the query; the call with -1 gives it
	// back.
	int error = g_access(cp, 1, 0, 0);
	if (error != 0) {
		*result = error;
		dev_relthread(dev);
		return 0;
	}
	*result = 0;
	int answer = dsw->d_ioctl(dev, MD_IOC_VERIFIED, nullptr, 0, td);
	error = g_access(cp, -1, 0, 0);
	if (error != 0)
		*result = answer != 0 ? answer : error;
	// An answer of 0 sets the mark and EAUTH clears it, while other errors leave it as it was.
	if (answer == 0)
		mp->mnt_flag |= MNT_IMAGE_VERIFIED;
	else if (answer == EAUTH)
		mp->mnt_flag &= ~MNT_IMAGE_VERIFIED;
	dev_relthread(dev);
	return 0;
}

// Takes a descriptor open on the image file, marks that file, then asks the memory disk behind
// each read-only cd9660 mount. It works only in the enforcing state, and each path after fget must
// drop the file reference.
static int veriexec_verified_image(int fd, struct thread *td)
{
	if (!mac_veriexec_in_state(VERIEXEC_STATE_ENFORCE))
		return EAUTH;
	struct file *fp;
	int error = fget(td, fd, &fp);
	if (error != 0)
		return error;
	if (fp->type != DTYPE_VNODE || fp->vnode == nullptr) {
		fdrop(fp, td);
		return EINVAL;
	}
	struct vnode *vp = fp->vnode;
	if (vp->v_writecount > 0) {
		fdrop(fp, td);
		return EPERM;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// Setting the status needs no table entry; the exclusive lock covers the change.
	mac_veriexec_set_fingerprint_status(vp, FINGERPRINT_NOT_EXECUTABLE);
	VOP_UNLOCK(vp, 0, td);
	// g_access needs the topology lock, which is taken before the mount list mutex and released
	// after it.
	g_topology_lock();
	mtx_lock(&mountlist_mtx);
	// Stays ENOENT when no mount gets as far as the query.
	int result = ENOENT;
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if ((mp->mnt_flag & MF_RDONLY) == 0 || mp->mnt_vfc == nullptr ||
		    strcmp(mp->mnt_vfc->vfc_name, "cd9660") != 0)
			continue;
		veriexec_image_mount(mp, td, &result);
	}
	mtx_unlock(&mountlist_mtx);
	g_topology_unlock();
	fdrop(fp, td);
	return result;
}

static int verifiedexecioctl(struct cdev *, u_long cmd, void *data, int, struct thread *td)
{
	// Once active, every command, even reading the state, is limited to processes that
	// mac_veriexec_trusted accepts.
	if (mac_veriexec_in_state(VERIEXEC_STATE_ACTIVE) && mac_veriexec_trusted(td->td_proc) != 0)
		return EPERM;
	switch ((uint32_t)cmd) {
	case VEIOC_LOAD_ENTRY:
		return veriexec_load((struct veriexec_entry_request *)data, false, td);
	case VEIOC_LOAD_REPLACE:
		return veriexec_load((struct veriexec_entry_request *)data, true, td);
	case VEIOC_SET_ACTIVE:
	case VEIOC_SET_ENFORCE: {
		int error = 0;
		mtx_lock(&ve_mutex);
		// Neither state can be entered before a load has happened. Enforcing also sets the active
		// bit.
		if (!mac_veriexec_in_state(VERIEXEC_STATE_LOADED))
			error = EINVAL;
		else
			mac_veriexec_set_state(cmd == VEIOC_SET_ACTIVE ? VERIEXEC_STATE_ACTIVE
							      : VERIEXEC_STATE_ACTIVE | VERIEXEC_STATE_ENFORCE);
		mtx_unlock(&ve_mutex);
		return error;
	}
	case VEIOC_SET_LOCKED:
		mtx_lock(&ve_mutex);
		mac_veriexec_set_state(VERIEXEC_STATE_LOCKED);
		mtx_unlock(&ve_mutex);
		return 0;
	case VEIOC_DEBUG_LEVEL: {
		int *level = (int *)data;
		mtx_lock(&ve_mutex);
		// A positive argument sets the level, and otherwise the level goes up by one. From level
		// 2, an argument of 0 gives 3 and an argument of 5 gives 5; the new level is passed back.
		mac_veriexec_debug++;
		if (*level > 0)
			mac_veriexec_debug = *level;
		*level = mac_veriexec_debug;
		mtx_unlock(&ve_mutex);
		return 0;
	}
	case VEIOC_DEBUG_CLEAR:
		mac_veriexec_debug = 0;
		return 0;
	case VEIOC_GET_STATE:
		*(int *)data = mac_veriexec_get_state();
		return 0;
	case VEIOC_VERIFIED_IMAGE:
		return veriexec_verified_image(*(int *)data, td);
	default:
		return ENODEV;
	}
}

static struct cdevsw veriexec_cdevsw = {D_VERSION, SW_PSEUDO, "veriexec", nullptr, nullptr, nullptr, nullptr,
    verifiedexecioctl, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

// Mode 0600 with owner 0 leaves opening the device to root.
static void veriexec_drvinit(void *) { make_dev(&veriexec_cdevsw, 0, 0, 0, 0600, "veriexec"); }
SYSINIT(veriexec, SI_SUB_PSEUDO, SI_ORDER_ANY, veriexec_drvinit, nullptr);
MODULE_DEPEND(veriexec, mac_veriexec, 1, 1, 1);
