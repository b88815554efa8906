// Mounts: the mount record, mount options, mounting, updating and
// unmounting, and walking a mount's vnodes.
#include <cstdarg>

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/shutdown.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vfs_syscalls.h"
#include "sys/disk.h"
#include "sys/reboot.h"
#include "sys/clock.h"
#include "sys/buf.h"
#include "sys/sx.h"

// Creates, changes and removes mounts, and sets up the root at start-up. A request arrives as name
// and value pairs, from a system call or from the mount_arg builders; vfs_donmount makes an option
// list of them, checks privilege and takes the new-mount or the update path, where the file
// system's own mount operation runs. dounmount reverses this and ends in vfs_mount_destroy.
// mountlist_mtx guards the list of mounts, the root holds and the root-ready flag; a mount's
// interlock guards its counts and vnode list.
MALLOC_DEFINE(M_MOUNT, "mount", "vfs mount structure");
static MALLOC_DEFINE(M_VNODE_MARKER, "vnodemarker", "vnode marker");

struct mntlist mountlist = TAILQ_HEAD_INITIALIZER(mountlist);
struct mtx mountlist_mtx;
MTX_SYSINIT(mountlist, &mountlist_mtx, "mountlist", MTX_DEF);

int usermount = 0;
SYSCTL_INT(_vfs, OID_AUTO, usermount, CTLFLAG_RW, &usermount, 0,
    "Unprivileged users may mount and unmount file systems");

// Options accepted for any file system type. vfs_filteropt strips a leading "no" before it
// compares, so "suid" here covers "nosuid" as well.
static const char *global_opts[] = {"errmsg", "fstype", "fspath", "rdonly", "ro", "rw", "suid", "exec", "update",
	nullptr};

// The size an option record has on the system's own machine.
static constexpr int MOUNT_OPTION_SIZE = 20;
static constexpr int MOUNT_OPTION_MAX = 65536;

// ---- Option lists.

static void vfs_freeopt_record(struct mount_option *opt)
{
	free(opt->name, M_MOUNT);
	if (opt->value != nullptr)
		free(opt->value, M_MOUNT);
	free(opt, M_MOUNT);
}

void vfs_freeopt(struct option_list *opts, struct mount_option *opt)
{
	TAILQ_REMOVE(opts, opt, link);
	vfs_freeopt_record(opt);
}

void vfs_freeopts(struct option_list *opts)
{
	if (opts == nullptr)
		return;
	while (!TAILQ_EMPTY(opts))
		vfs_freeopt(opts, TAILQ_FIRST(opts));
	free(opts, M_MOUNT);
}

// The read-write option is the negation of read-only.
static const char *vfs_optcanon(const char *name)
{
	return strcmp(name, "rw") == 0 ? "noro" : name;
}

// Whether two names are the same option: equal, or one "no" plus the other.
static bool vfs_equalopts(const char *a, const char *b)
{
	// "rw" turns into "noro" first, so it pairs with "ro" by the same rule that pairs "nosuid"
	// with "suid".
	a = vfs_optcanon(a);
	b = vfs_optcanon(b);
	if (strcmp(a, b) == 0)
		return true;
	if (strncmp(a, "no", 2) == 0 && strcmp(a + 2, b) == 0)
		return true;
	if (strncmp(b, "no", 2) == 0 && strcmp(b + 2, a) == 0)
		return true;
	return false;
}

// The last occurrence of an option wins.
static void vfs_sanitizeopts(struct option_list *opts)
{
	// Walks from the tail and deletes earlier entries that name the same option, so "ro" followed
	// by "rw" leaves "rw". The previous entry is read before tmp is freed; opt itself survives its
	// round, so its own link stays valid.
	struct mount_option *opt = TAILQ_LAST(opts, option_list);
	while (opt != nullptr) {
		struct mount_option *tmp = TAILQ_PREV(opt, option_list, link);
		while (tmp != nullptr) {
			struct mount_option *prev = TAILQ_PREV(tmp, option_list, link);
			if (vfs_equalopts(opt->name, tmp->name))
				vfs_freeopt(opts, tmp);
			tmp = prev;
		}
		opt = TAILQ_PREV(opt, option_list, link);
	}
}

// Takes the vector two entries at a time, name then value, and copies both into kernel memory. On
// success the caller owns the list and frees it with vfs_freeopts; on error the list is freed here
// and *options is left alone.
int vfs_buildopts(struct uio *auio, struct option_list **options)
{
	struct option_list *opts = (struct option_list *)malloc(sizeof(*opts), M_MOUNT, M_WAITOK);
	TAILQ_INIT(opts);
	int error = 0;
	size_t totalsize = 0;
	for (int i = 0; i + 1 < auio->uio_iovcnt; i += 2) {
		uint32_t namelen = auio->uio_iov[i].iov_len;
		uint32_t optlen = auio->uio_iov[i + 1].iov_len;
		// An option is charged its two lengths plus a fixed record size, so a 7-byte name with a
		// 4-byte value costs 31. The sum is kept in size_t and tested before this round's
		// allocations, which bounds the kernel memory one request can take.
		totalsize += (size_t)namelen + optlen + MOUNT_OPTION_SIZE;
		if (optlen > MOUNT_OPTION_MAX || totalsize > MOUNT_OPTION_MAX || namelen > MOUNT_OPTION_MAX ||
		    namelen == 0) {
			error = EINVAL;
			goto bad;
		}
		struct mount_option *opt = (struct mount_option *)malloc(sizeof(*opt), M_MOUNT, M_WAITOK);
		opt->name = (char *)malloc(namelen, M_MOUNT, M_WAITOK);
		opt->value = nullptr;
		opt->len = 0;
		// The record joins the list before its strings are copied, with value null and len 0, so
		// that vfs_freeopts at bad can release a half-filled one.
		TAILQ_INSERT_TAIL(opts, opt, link);
		error = copyinfrom(auio->uio_iov[i].iov_base, opt->name, namelen, (int)auio->uio_segflg);
		if (error != 0)
			goto bad;
		// Names are later handled with strcmp, so the terminator must be inside the given length.
		// Values are not checked here; readers that want a string test for the NUL themselves.
		if (opt->name[namelen - 1] != '\0') {
			error = EINVAL;
			goto bad;
		}
		if (optlen != 0) {
			opt->len = (int)optlen;
			opt->value = malloc(optlen, M_MOUNT, M_WAITOK);
			error = copyinfrom(auio->uio_iov[i + 1].iov_base, opt->value, optlen, (int)auio->uio_segflg);
			if (error != 0)
				goto bad;
		}
	}
	vfs_sanitizeopts(opts);
	*options = opts;
	return 0;
bad:
	vfs_freeopts(opts);
	return error;
}

// An update: the current options the new list neither names nor cancels
// are carried over. A new option of a pair replaces the current one, so
// the file system sees what the update asked for ("ro" after "rw").
static void vfs_mergeopts(struct option_list *toopts, struct option_list *opts)
{
	struct mount_option *opt;
	TAILQ_FOREACH(opt, opts, link) {
		bool named = false;
		struct mount_option *n;
		TAILQ_FOREACH(n, toopts, link) {
			if (vfs_equalopts(n->name, opt->name)) {
				named = true;
				break;
			}
		}
		if (named)
			continue;
		// Name and value are copied in full, because the two lists have separate lives: a
		// successful update frees the old list, a failed one frees the new.
		struct mount_option *c = (struct mount_option *)malloc(sizeof(*c), M_MOUNT, M_WAITOK);
		size_t nl = strlen(opt->name) + 1;
		c->name = (char *)malloc(nl, M_MOUNT, M_WAITOK);
		memcpy(c->name, opt->name, nl);
		c->len = opt->len;
		c->value = nullptr;
		if (opt->len != 0) {
			c->value = malloc((size_t)opt->len, M_MOUNT, M_WAITOK);
			memcpy(c->value, opt->value, (size_t)opt->len);
		}
		TAILQ_INSERT_TAIL(toopts, c, link);
	}
}

// Hands out a pointer into the list, not a copy, so the value lasts as long as the list does. The
// name must match exactly; "ro" does not find "noro".
int vfs_getopt(struct option_list *opts, const char *name, void **buf, int *len)
{
	if (opts == nullptr)
		return ENOENT;
	struct mount_option *opt;
	TAILQ_FOREACH(opt, opts, link) {
		if (strcmp(name, opt->name) == 0) {
			if (len != nullptr)
				*len = opt->len;
			if (buf != nullptr)
				*buf = opt->value;
			return 0;
		}
	}
	return ENOENT;
}

// A null result has two meanings, told apart by *error: 0 when the option is absent, EINVAL when
// its value is empty or does not end in a NUL.
char *vfs_getopts(struct option_list *opts, const char *name, int *error)
{
	*error = 0;
	void *val;
	int len;
	if (vfs_getopt(opts, name, &val, &len) != 0)
		return nullptr;
	if (len <= 0 || ((char *)val)[len - 1] != '\0') {
		*error = EINVAL;
		return nullptr;
	}
	return (char *)val;
}

// Sets the bits when the option is present and clears them when it is not, so a default already in
// *w does not survive an absent option. With a null w it just reports presence.
int vfs_flagopt(struct option_list *opts, const char *name, uint32_t *w, uint32_t val)
{
	if (vfs_getopt(opts, name, nullptr, nullptr) == 0) {
		if (w != nullptr)
			*w |= val;
		return 1;
	}
	if (w != nullptr)
		*w &= ~val;
	return 0;
}

int vfs_scanopt(struct option_list *opts, const char *name, const char *fmt, ...)
{
	void *val;
	int len;
	if (vfs_getopt(opts, name, &val, &len) != 0)
		return 0;
	if (len <= 0 || ((char *)val)[len - 1] != '\0')
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int n = vsscanf((const char *)val, fmt, ap);
	va_end(ap);
	// A value that ends before the first conversion converted nothing: 0,
	// not the -1 that a caller testing for non-zero would take as success.
	return n < 0 ? 0 : n;
}

int vfs_copyopt(struct option_list *opts, const char *name, void *dest, int len)
{
	if (opts == nullptr)
		return ENOENT;
	struct mount_option *opt;
	TAILQ_FOREACH(opt, opts, link) {
		if (strcmp(name, opt->name) == 0) {
			// The length must match exactly; a shorter value is refused rather than copied into
			// part of dest.
			if (len != opt->len)
				return EINVAL;
			bcopy(opt->value, dest, (size_t)len);
			return 0;
		}
	}
	return ENOENT;
}

int vfs_filteropt(struct option_list *opts, const char **legal)
{
	if (opts == nullptr)
		return 0;
	struct mount_option *opt;
	TAILQ_FOREACH(opt, opts, link) {
		const char *p = opt->name;
		// The prefix is removed from whatever name starts with it, so "noatime" is compared as
		// "atime" and a file system's table must list that form. A null table leaves just the
		// global names.
		if (p[0] == 'n' && p[1] == 'o')
			p += 2;
		bool ok = false;
		for (const char **t = global_opts; *t != nullptr && !ok; t++)
			ok = strcmp(*t, p) == 0;
		for (const char **t = legal; t != nullptr && *t != nullptr && !ok; t++)
			ok = strcmp(*t, p) == 0;
		if (!ok) {
			printf("mount option <%s> is unknown\n", p);
			return EINVAL;
		}
	}
	return 0;
}

// ---- Mount records.

void vfs_ref(struct mount *mp)
{
	MNT_ILOCK(mp);
	mp->mnt_ref++;
	MNT_IUNLOCK(mp);
}

void vfs_rel(struct mount *mp)
{
	MNT_ILOCK(mp);
	// Wakes vfs_mount_destroy, which sleeps on the mount's address until the count reaches zero.
	if (--mp->mnt_ref == 0)
		wakeup(mp);
	MNT_IUNLOCK(mp);
}

// Returns the new mount already busied, and the caller must end that with vfs_unbusy or
// vfs_mount_destroy. The covered vnode is stored without taking a reference, so the caller's own
// becomes the mount's. The type's use count goes up here and down again in vfs_mount_destroy.
int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath, struct thread *td,
    struct mount **mpp)
{
	struct mount *mp = (struct mount *)malloc(sizeof(*mp), M_MOUNT, M_WAITOK | M_ZERO);
	TAILQ_INIT(&mp->mnt_nvnodelist);
	mp->mnt_nvnodelistsize = 0;
	mtx_init(&mp->mnt_mtx, "struct mount mtx", nullptr, MTX_DEF);
	lockinit(&mp->mnt_lock, 80, "vfslock", 0, 0);
	(void)vfs_busy(mp, MBF_NOWAIT, nullptr, td);
	mp->mnt_ref = 0;
	mp->mnt_op = vfsp->vfc_vfsops;
	mp->mnt_vfc = vfsp;
	vfsp->vfc_refcount++;
	mp->mnt_stat.f_type = (uint32_t)vfsp->vfc_typenum;
	// The type contributes its own flag bits, with those that stand for mount commands masked out.
	mp->mnt_flag |= (uint32_t)vfsp->vfc_flags & ~MF_CMDFLAGS;
	strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfc_name, MFSNAMELEN);
	mp->mnt_vnodecovered = vp;
	mp->mnt_cred = crdup(td->td_ucred);
	mp->mnt_stat.f_owner = td->td_ucred->cr_uid;
	strlcpy(mp->mnt_stat.f_mntonname, fspath, MNAMELEN);
	mp->mnt_iosize_max = 65536;
	mac_init_mount(mp);
	mac_create_mount(td->td_ucred, mp);
	arc4rand(&mp->mnt_hashseed, sizeof(mp->mnt_hashseed), 0);
	*mpp = mp;
	return 0;
}

// Waits (mount interlock held) until a count of writes in progress drains.
static void mnt_drain_writes(struct mount *mp, int32_t *count, const char *kind, const char *wmesg)
{
	if (*count <= 0)
		return;
	printf("Waiting for mount point %swrite ops\n", kind);
	// The sleep has no timeout and gives up the interlock while it lasts, so the count is read
	// again after a wakeup and the suspend flag is set once more before the next sleep.
	while (*count > 0) {
		mp->mnt_kern_flag |= MKF_SUSPEND;
		msleep(mp, MNT_MTX(mp), 80, wmesg, 0);
	}
	printf("mount point %swrite ops completed\n", kind);
}

void vfs_mount_destroy(struct mount *mp, struct thread *td)
{
	// Gives up the caller's hold on the mount lock, which comes from vfs_mount_alloc or from the
	// drain in dounmount. By now the mount must be off mountlist, or have never been on it, so
	// that no new user can find it.
	vfs_unbusy(mp, td);
	MNT_ILOCK(mp);
	// References are waited for at most three times, about a second each; after that the mount is
	// freed with a message. The hold count below is different: it is waited for without limit.
	for (int i = 0; mp->mnt_ref != 0 && i < 3; i++)
		msleep(mp, MNT_MTX(mp), 80, "mntref", hz);
	if (mp->mnt_ref != 0 && !(rebooting && !bootverbose))
		printf("Mount point %s had %d dangling refs\n", mp->mnt_stat.f_mntonname, mp->mnt_ref);
	if (mp->mnt_holdcnt != 0) {
		printf("Waiting for mount point to be unheld\n");
		// Holds come from vnode walks, which may have dropped the interlock to allocate or free
		// their marker. Freeing the mount before they return would leave them locking freed
		// memory.
		while (mp->mnt_holdcnt != 0) {
			mp->mnt_holdcntwaiters++;
			msleep(&mp->mnt_holdcnt, MNT_MTX(mp), 80, "mntdestroy", 0);
			mp->mnt_holdcntwaiters--;
		}
		printf("mount point unheld\n");
	}
	mnt_drain_writes(mp, &mp->mnt_writeopcount, "", "mntdestroy2");
	mnt_drain_writes(mp, &mp->mnt_secondary_writes, "secondary ", "mntdestroy3");
	MNT_IUNLOCK(mp);
	mp->mnt_vfc->vfc_refcount--;
	if (!TAILQ_EMPTY(&mp->mnt_nvnodelist))
		panic("unmount: dangling vnode");
	lockdestroy(&mp->mnt_lock);
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_MWAIT)
		wakeup(mp);
	// The counts were waited for or checked earlier, but the interlock was released in between, so
	// they are tested again before the record goes.
	if (mp->mnt_writeopcount != 0)
		panic("vfs_mount_destroy: nonzero writeopcount");
	if (mp->mnt_secondary_writes != 0)
		panic("vfs_mount_destroy: nonzero secondary_writes");
	if (mp->mnt_nvnodelistsize != 0)
		panic("vfs_mount_destroy: nonzero nvnodelistsize");
	mp->mnt_writeopcount = -1000;
	mp->mnt_nvnodelistsize = -1000;
	mp->mnt_secondary_writes = -1000;
	MNT_IUNLOCK(mp);
	mtx_destroy(&mp->mnt_mtx);
	mac_destroy_mount(mp);
	if (mp->mnt_opt != nullptr)
		vfs_freeopts(mp->mnt_opt);
	vfs_free_export(mp);
	crfree(mp->mnt_cred);
	free(mp, M_MOUNT);
}

// On success *devvpp is referenced and locked, and the caller must vput it. On error it is null
// and nothing is held.
int vfs_mount_devvp(const char *from, int amode, struct thread *td, struct vnode **devvpp)
{
	*devvpp = nullptr;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, from, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *devvp = nd.ni_vp;
	if (!vn_isdisk(devvp, &error)) {
		vput(devvp);
		return error;
	}
	error = VOP_ACCESS(devvp, amode, td->td_ucred, td);
	// Superuser rights override a refusal by the device node's permissions.
	if (error != 0 && suser(td) == 0)
		error = 0;
	if (error != 0) {
		vput(devvp);
		return error;
	}
	*devvpp = devvp;
	return 0;
}

void vfs_mountedfrom(struct mount *mp, const char *from)
{
	// Clearing the whole field first keeps the tail of a longer, earlier name out of the record,
	// which __vfs_statfs copies out in full.
	bzero(mp->mnt_stat.f_mntfromname, sizeof(mp->mnt_stat.f_mntfromname));
	strlcpy(mp->mnt_stat.f_mntfromname, from, sizeof(mp->mnt_stat.f_mntfromname));
}

int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	struct statfs *sp = &mp->mnt_stat;
	sp->f_version = STATFS_VERSION;
	sp->f_namemax = NAME_MAX;
	sp->f_flags = mp->mnt_flag & MF_VISFLAGMASK;
	int error = VFS_STATFS(mp, sp, td);
	// The mount's own record serves as the cache: it is refreshed in place and then copied out.
	// Callers that pass &mp->mnt_stat just want the refresh, so the copy onto itself is skipped.
	if (sbp != sp)
		bcopy(sp, sbp, sizeof(*sbp));
	return error;
}

int vfs_suser(struct mount *mp, struct thread *td)
{
	// MF_USER is set by vfs_donmount for a mount made without privilege, and lets the user who
	// made it update or unmount it again.
	if ((mp->mnt_flag & MF_USER) && mp->mnt_cred->cr_uid == td->td_ucred->cr_uid)
		return 0;
	return suser(td);
}

// ---- Walking a mount's vnodes (mount interlock held throughout).

static struct vnode *mnt_vnode_skipmarkers(struct vnode *vp)
{
	while (vp != nullptr && vp->v_type == VMARKER)
		vp = TAILQ_NEXT(vp, v_nmntvnodes);
	return vp;
}

static void mnt_unhold(struct mount *mp)
{
	mp->mnt_holdcnt--;
	if (mp->mnt_holdcnt == 0 && mp->mnt_holdcntwaiters != 0)
		wakeup(&mp->mnt_holdcnt);
}

// Starts a walk in which a marker entry keeps the position, so the caller may drop the interlock
// between steps. The interlock is held on entry and on return. A caller that stops before the walk
// returns null must call __mnt_vnode_markerfree.
struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp)
{
	struct vnode *vp = mnt_vnode_skipmarkers(TAILQ_FIRST(&mp->mnt_nvnodelist));
	if (vp == nullptr) {
		*mvp = nullptr;
		return nullptr;
	}
	// The allocation may sleep, so the interlock is dropped around it. The hold keeps
	// vfs_mount_destroy from freeing the mount meanwhile.
	mp->mnt_holdcnt++;
	MNT_IUNLOCK(mp);
	struct vnode *marker = (struct vnode *)malloc(sizeof(struct vnode), M_VNODE_MARKER, M_WAITOK | M_ZERO);
	MNT_ILOCK(mp);
	marker->v_type = VMARKER;
	// The list may have changed during the allocation, so the first vnode is looked up afresh and
	// the earlier pointer is discarded.
	vp = mnt_vnode_skipmarkers(TAILQ_FIRST(&mp->mnt_nvnodelist));
	if (vp == nullptr) {
		MNT_IUNLOCK(mp);
		free(marker, M_VNODE_MARKER);
		MNT_ILOCK(mp);
		*mvp = nullptr;
		mnt_unhold(mp);
		return nullptr;
	}
	mp->mnt_markercnt++;
	marker->v_mount = mp;
	TAILQ_INSERT_AFTER(&mp->mnt_nvnodelist, vp, marker, v_nmntvnodes);
	*mvp = marker;
	return vp;
}

struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp)
{
	// Goes on from the marker and not from the previous vnode, which may have left the list since.
	// Markers of other walks are passed over.
	struct vnode *vp = mnt_vnode_skipmarkers(TAILQ_NEXT(*mvp, v_nmntvnodes));
	if (vp == nullptr) {
		__mnt_vnode_markerfree(mvp, mp);
		return nullptr;
	}
	// The marker moves behind the vnode being returned, so the next call starts after it.
	TAILQ_REMOVE(&mp->mnt_nvnodelist, *mvp, v_nmntvnodes);
	TAILQ_INSERT_AFTER(&mp->mnt_nvnodelist, vp, *mvp, v_nmntvnodes);
	return vp;
}

void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp)
{
	// A null marker means that the walk already ended or found nothing. The hold was dropped in
	// that case, and a second call changes nothing.
	if (*mvp == nullptr)
		return;
	TAILQ_REMOVE(&mp->mnt_nvnodelist, *mvp, v_nmntvnodes);
	MNT_IUNLOCK(mp);
	free(*mvp, M_VNODE_MARKER);
	MNT_ILOCK(mp);
	*mvp = nullptr;
	mp->mnt_markercnt--;
	mnt_unhold(mp);
}

// ---- Mounting.

// A writable mount has a syncer vnode on the wheel; a read-only one has
// none.
static int vfs_fit_syncvnode(struct mount *mp)
{
	if (mp->mnt_flag & MF_RDONLY) {
		if (mp->mnt_syncer != nullptr)
			vrele(mp->mnt_syncer);
		mp->mnt_syncer = nullptr;
		return 0;
	}
	return mp->mnt_syncer == nullptr ? vfs_allocate_syncvnode(mp) : 0;
}

// Takes over vp, which arrives locked and referenced and must be the root of the mount to change.
// The reference is dropped on every return, because an update needs no new covered vnode.
static int vfs_domount_update(struct thread *td, struct vnode *vp, uint32_t fsflags, struct option_list **optlist)
{
	if ((vp->v_vflag & VV_ROOT) == 0) {
		vput(vp);
		return EINVAL;
	}
	struct mount *mp = vp->v_mount;
	// The flags as they were, kept to be put back if the file system refuses the update.
	uint32_t flag = mp->mnt_flag, kern_flag = mp->mnt_kern_flag;
	if ((fsflags & MF_RELOAD) && (flag & MF_RDONLY) == 0) {
		vput(vp);
		return EOPNOTSUPP;
	}
	int error = vfs_suser(mp, td);
	if (error != 0) {
		vput(vp);
		return error;
	}
	// No waiting here, because vp is locked: a forced unmount locks this same root vnode through
	// VFS_ROOT while it holds the mount's lock.
	if (vfs_busy(mp, MBF_NOWAIT, nullptr, td) != 0) {
		vput(vp);
		return EBUSY;
	}
	VI_LOCK(vp);
	if ((vp->v_iflag & VI_MOUNTING) || vp->v_mountedhere != nullptr) {
		VI_UNLOCK(vp);
		vfs_unbusy(mp, td);
		vput(vp);
		return EBUSY;
	}
	vp->v_iflag |= VI_MOUNTING;
	VI_UNLOCK(vp);
	MNT_ILOCK(mp);
	mp->mnt_flag |= fsflags & (MF_RELOAD | MF_FORCE | MF_UPDATE | MF_SNAPSHOT | MF_ROOTFS);
	MNT_IUNLOCK(mp);
	// The file system's mount operation runs without the vnode lock. VI_MOUNTING stays set in its
	// place and makes another mount or update on this vnode fail with EBUSY.
	VOP_UNLOCK(vp, 0, td);
	mp->mnt_optnew = *optlist;
	vfs_mergeopts(mp->mnt_optnew, mp->mnt_opt);

	MNT_ILOCK(mp);
	if (fsflags & MF_RDONLY)
		mp->mnt_flag |= MF_RDONLY;
	mp->mnt_flag &= ~MF_UPDATEMASK;
	mp->mnt_flag |= fsflags & (MF_UPDATEMASK | MF_FORCE | MF_ROOTFS);
	mp->mnt_flag |= MF_NOATIME;
	MNT_IUNLOCK(mp);
	error = VFS_MOUNT(mp, td);
	// The medium cannot be written: one more attempt is made as a read-only mount before the error
	// counts.
	if (error == EROFS && (mp->mnt_flag & MF_RDONLY) == 0) {
		mp->mnt_flag |= MF_RDONLY;
		error = VFS_MOUNT(mp, td);
	}
	if (error == 0) {
		if (mp->mnt_opt != nullptr)
			vfs_freeopts(mp->mnt_opt);
		mp->mnt_opt = mp->mnt_optnew;
		*optlist = nullptr;
		(void)__vfs_statfs(mp, &mp->mnt_stat, td);
	} else
		*optlist = nullptr;  // the list stays with the update's new options, freed below
	// The failed list is remembered and freed after the interlock is released; mnt_optnew is
	// cleared in both cases.
	struct option_list *failed = error != 0 ? mp->mnt_optnew : nullptr;
	mp->mnt_optnew = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~(MF_UPDATE | MF_RELOAD | MF_FORCE | MF_SNAPSHOT);
	if (error != 0) {
		// The export bits describe the export record, which a failed
		// request may have deleted: they are not put back.
		const uint32_t export_bits = MF_EXPORTED | MF_DEFEXPORTED | MF_EXPUBLIC;
		// Takes the export bits from the present flags and the rest from the saved ones, so if the
		// request turned MF_NOSUID on and deleted the exports, MF_NOSUID goes off again and
		// MF_EXPORTED stays off.
		mp->mnt_flag = (flag & ~export_bits) | (mp->mnt_flag & export_bits);
		mp->mnt_kern_flag = kern_flag;
	}
	MNT_IUNLOCK(mp);
	if (failed != nullptr)
		vfs_freeopts(failed);
	// Runs after a failed update too, since it looks at the flags as they finally stand. Going
	// read-only releases the syncer and going read-write makes one.
	int serror = vfs_fit_syncvnode(mp);
	vfs_unbusy(mp, td);
	VI_LOCK(vp);
	vp->v_iflag &= ~VI_MOUNTING;
	VI_UNLOCK(vp);
	vrele(vp);
	return error != 0 ? error : serror;
}

// vp arrives locked and referenced. On success the reference stays behind as the mount's hold on
// the covered directory, which dounmount drops; on failure it is released here.
static int vfs_domount_new(struct thread *td, struct vnode *vp, struct vfsconf *vfsp, const char *fspath,
    uint32_t fsflags, struct option_list **optlist)
{
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	// A user may mount on a directory he owns; on another's directory it takes superuser rights.
	if (error == 0 && va.va_uid != td->td_ucred->cr_uid)
		error = suser(td);
	if (error == 0)
		error = vinvalbuf(vp, 1, td, 0, 0);
	if (error == 0 && vp->v_type != VDIR)
		error = ENOTDIR;
	if (error != 0) {
		vput(vp);
		return error;
	}
	VI_LOCK(vp);
	if ((vp->v_iflag & VI_MOUNTING) || vp->v_mountedhere != nullptr) {
		VI_UNLOCK(vp);
		vput(vp);
		return EBUSY;
	}
	vp->v_iflag |= VI_MOUNTING;
	VI_UNLOCK(vp);
	// Nothing is mounted on a file system that is going away.
	struct mount *below = vp->v_mount;
	if (below != nullptr) {
		MNT_ILOCK(below);
		bool going = below->mnt_kern_flag & MKF_UNMOUNT;
		MNT_IUNLOCK(below);
		if (going) {
			VI_LOCK(vp);
			vp->v_iflag &= ~VI_MOUNTING;
			VI_UNLOCK(vp);
			vput(vp);
			return EBUSY;
		}
	}
	struct mount *mp;
	vfs_mount_alloc(vp, vfsp, fspath, td, &mp);
	// From here on the option list belongs to the mount, so *optlist is cleared to stop
	// vfs_donmount from freeing it as well. VI_MOUNTING guards vp while it is unlocked.
	VOP_UNLOCK(vp, 0, td);
	mp->mnt_optnew = *optlist;
	*optlist = nullptr;

	if (fsflags & MF_RDONLY)
		mp->mnt_flag |= MF_RDONLY;
	mp->mnt_flag &= ~MF_UPDATEMASK;
	mp->mnt_flag |= fsflags & (MF_UPDATEMASK | MF_FORCE | MF_ROOTFS);
	mp->mnt_flag |= MF_NOATIME;
	error = VFS_MOUNT(mp, td);
	if (error == EROFS && (mp->mnt_flag & MF_RDONLY) == 0) {
		mp->mnt_flag |= MF_RDONLY;
		error = VFS_MOUNT(mp, td);
	}
	if (error == 0) {
		mp->mnt_opt = mp->mnt_optnew;
		(void)__vfs_statfs(mp, &mp->mnt_stat, td);
	} else
		vfs_freeopts(mp->mnt_optnew);
	mp->mnt_optnew = nullptr;

	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// Cached names around the covered directory must go, or a lookup could still reach what the
	// new mount hides.
	cache_purge(vp);
	if (error != 0) {
		VI_LOCK(vp);
		vp->v_iflag &= ~VI_MOUNTING;
		VI_UNLOCK(vp);
		vfs_mount_destroy(mp, td);
		vput(vp);
		return error;
	}
	VI_LOCK(vp);
	vp->v_iflag &= ~VI_MOUNTING;
	VI_UNLOCK(vp);
	// The mount becomes visible to lookup with this store. It comes after the file system's mount
	// operation succeeded and while vp is locked, so a walk does not cross into a half-made mount.
	vp->v_mountedhere = mp;
	mtx_lock(&mountlist_mtx);
	// New mounts go to the tail. sys_unmount searches from the tail, so of two mounts on one path
	// it finds the later.
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	vfs_event_signal(nullptr, VQ_MOUNT, 0);
	struct vnode *newdp;
	if (VFS_ROOT(mp, (int)LK_EXCLUSIVE, &newdp, td) != 0)
		panic("mount: lost mount");
	VOP_UNLOCK(vp, 0, td);
	// Processes whose current or root directory is the covered vnode are moved to the new root;
	// they would otherwise go on working underneath the mount.
	mountcheckdirs(vp, newdp);
	eventhandler_invoke<void (*)(void *, struct mount *, struct vnode *, struct thread *)>("vfs_mounted", mp,
	    newdp, td);
	vput(newdp);
	error = vfs_fit_syncvnode(mp);
	vfs_unbusy(mp, td);
	return error;
}

static int vfs_optlen(struct option_list *opts, const char *name, char **val)
{
	void *v;
	int len;
	*val = nullptr;
	// The length returned includes the NUL, so "ufs" gives 4 and an empty string gives 1; absent
	// or unterminated values give -1. That is why the caller refuses lengths up to 1.
	if (vfs_getopt(opts, name, &v, &len) != 0 || len <= 0 || ((char *)v)[len - 1] != '\0')
		return -1;
	*val = (char *)v;
	return len;
}

static bool vfs_hasopt(struct option_list *opts, const char *name)
{
	return vfs_getopt(opts, name, nullptr, nullptr) == 0;
}

// Common path of both mount system calls and of mounts made by the kernel. It owns the option list
// until the update or new-mount function takes it, and the early returns therefore free it.
int vfs_donmount(struct thread *td, int fsflags_in, struct uio *fsoptions)
{
	struct option_list *optlist;
	int error = vfs_buildopts(fsoptions, &optlist);
	if (error != 0)
		return error;
	char *fstype, *fspath;
	int fstypelen = vfs_optlen(optlist, "fstype", &fstype);
	int fspathlen = vfs_optlen(optlist, "fspath", &fspath);
	if (fstypelen <= 1 || fspathlen <= 1) {
		vfs_freeopts(optlist);
		return EINVAL;
	}
	uint32_t fsflags = (uint32_t)fsflags_in | MF_NOCLUSTERR | MF_NOCLUSTERW;
	// Options that map to a flag bit. A name present in the list overrides the flags argument:
	// with MF_RDONLY passed in and "rw" listed, the bit is cleared. The entries are applied in
	// table order, so a later one wins over an earlier one for the same bit.
	static const struct {
		const char *name;
		uint32_t bit;
		bool set;
	} flagopts[] = {
		{"update", MF_UPDATE, true}, {"async", MF_ASYNC, true}, {"force", MF_FORCE, true},
		{"multilabel", MF_MULTILABEL, true}, {"noasync", MF_ASYNC, false}, {"noatime", MF_NOATIME, true},
		{"noclusterr", MF_NOCLUSTERR, true}, {"noclusterw", MF_NOCLUSTERW, true},
		// Clustering is off unless asked for (a file system refuses the
		// option when it has none).
		{"clusterr", MF_NOCLUSTERR, false}, {"clusterw", MF_NOCLUSTERW, false},
		{"noexec", MF_NOEXEC, true}, {"nosuid", MF_NOSUID, true}, {"nosymfollow", MF_NOSYMFOLLOW, true},
		{"noro", MF_RDONLY, false}, {"ro", MF_RDONLY, true}, {"rdonly", MF_RDONLY, true},
		{"rw", MF_RDONLY, false}, {"snapshot", MF_SNAPSHOT, true}, {"suiddir", MF_SUIDDIR, true},
		{"sync", MF_SYNCHRONOUS, true}, {"union", MF_UNION, true},
	};
	for (const auto &f : flagopts) {
		if (!vfs_hasopt(optlist, f.name))
			continue;
		if (f.set)
			fsflags |= f.bit;
		else
			fsflags &= ~f.bit;
	}
	if (fstypelen > MFSNAMELEN - 2 || fspathlen > MNAMELEN - 2) {
		vfs_freeopts(optlist);
		return ENAMETOOLONG;
	}
	if (jailed(td->td_ucred)) {
		vfs_freeopts(optlist);
		return EPERM;
	}
	// With usermount on, an ordinary user gets this far, but exporting and MF_SUIDDIR still need
	// privilege.
	if (usermount == 0 || (fsflags & (MF_EXPORTED | MF_SUIDDIR))) {
		error = suser(td);
		if (error != 0) {
			vfs_freeopts(optlist);
			return error;
		}
	}
	// A mount made without privilege ignores set-user-ID bits, and MF_USER marks it so that
	// vfs_suser later recognises its owner.
	if (suser(td) != 0)
		fsflags |= MF_NOSUID | MF_USER;
	struct vfsconf *vfsp = nullptr;
	// An update keeps the type of the existing mount, so fstype is not resolved and vfsp stays
	// null. A root mount considers just the types already present, as there is no file system yet
	// to load a module from.
	if ((fsflags & MF_UPDATE) == 0) {
		if (fsflags & MF_ROOTFS)
			vfsp = vfs_byname(fstype);
		else {
			int kerr = 0;
			vfsp = vfs_byname_kld(fstype, td, &kerr);
		}
		if (vfsp == nullptr) {
			vfs_freeopts(optlist);
			return ENODEV;
		}
	}
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, 1, fspath, td);
	error = namei(&nd);
	if (error != 0) {
		vfs_freeopts(optlist);
		return error;
	}
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	char path[MNAMELEN];
	// fspath points into the option list, which changes hands in the calls below; the copy does
	// not depend on it.
	strlcpy(path, fspath, sizeof(path));
	if (fsflags & MF_UPDATE)
		error = vfs_domount_update(td, vp, fsflags, &optlist);
	else
		error = vfs_domount_new(td, vp, vfsp, path, fsflags, &optlist);
	// Still set when the function returned before taking the list over, for instance with EBUSY.
	if (optlist != nullptr)
		vfs_freeopts(optlist);
	return error;
}

// ---- Option builders for kernel callers.

struct mount_arg_list {
	struct iovec *v;
	int len;          // vector entries, always even
	int error;
	struct mount_arg_string *strings;
};

struct mount_arg_string {
	struct mount_arg_string *next;
	char s[];
};

static struct mount_arg_list *mount_arg_alloc(struct mount_arg_list *ma)
{
	if (ma == nullptr)
		ma = (struct mount_arg_list *)malloc(sizeof(*ma), M_MOUNT, M_WAITOK | M_ZERO);
	return ma;
}

static char *mount_arg_string(struct mount_arg_list *ma, size_t len)
{
	struct mount_arg_string *s = (struct mount_arg_string *)malloc(sizeof(*s) + len, M_MOUNT, M_WAITOK | M_ZERO);
	s->next = ma->strings;
	ma->strings = s;
	return s->s;
}

struct mount_arg_list *mount_arg(struct mount_arg_list *ma, const char *name, const void *val, int len)
{
	ma = mount_arg_alloc(ma);
	if (ma->error != 0)
		return ma;
	// A new vector two entries longer replaces the old one, so pointers into ma->v do not survive
	// a call.
	struct iovec *nv = (struct iovec *)malloc(sizeof(struct iovec) * (size_t)(ma->len + 2), M_MOUNT, M_WAITOK);
	if (ma->v != nullptr) {
		memcpy(nv, ma->v, sizeof(struct iovec) * (size_t)ma->len);
		free(ma->v, M_MOUNT);
	}
	ma->v = nv;
	ma->v[ma->len].iov_base = const_cast<char *>(name);
	ma->v[ma->len].iov_len = (uint32_t)strlen(name) + 1;
	ma->v[ma->len + 1].iov_base = const_cast<void *>(val);
	// A negative length asks for a string's size with its NUL, so "ufs" is stored as 4; a null
	// value becomes length 0, an option without a value.
	if (len < 0)
		len = val != nullptr ? (int)strlen((const char *)val) + 1 : 0;
	ma->v[ma->len + 1].iov_len = (uint32_t)len;
	ma->len += 2;
	return ma;
}

struct mount_arg_list *mount_argb(struct mount_arg_list *ma, int flag, const char *name)
{
	// name must begin with "no", and a set flag skips those two characters: "noro" gives "ro" when
	// the flag is set and "noro" when it is clear.
	return mount_arg(ma, name + (flag ? 2 : 0), nullptr, 0);
}

struct mount_arg_list *mount_argf(struct mount_arg_list *ma, const char *name, const char *fmt, ...)
{
	ma = mount_arg_alloc(ma);
	if (ma->error != 0)
		return ma;
	va_list ap;
	va_start(ap, fmt);
	// The first pass just measures. The argument list is used up by it and must be started again
	// for the pass that writes n characters and the NUL.
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	char *s = mount_arg_string(ma, (size_t)n + 1);
	va_start(ap, fmt);
	vsnprintf(s, (size_t)n + 1, fmt, ap);
	va_end(ap);
	return mount_arg(ma, name, s, -1);
}

struct mount_arg_list *mount_argsu(struct mount_arg_list *ma, const char *name, uvaddr_t val, int len)
{
	ma = mount_arg_alloc(ma);
	// An address of zero leaves the option out without an error, so the check for a required
	// option falls to vfs_donmount.
	if (ma->error != 0 || val == 0)
		return ma;
	char *s = mount_arg_string(ma, (size_t)len);
	// A copy that fails, or a string that does not fit in len bytes, is remembered in the list and
	// comes back from kernel_mount.
	ma->error = copyinstr(val, s, (size_t)len, nullptr);
	if (ma->error != 0)
		return ma;
	return mount_arg(ma, name, s, -1);
}

// A list whose building failed: kernel_mount frees it and returns the error.
struct mount_arg_list *mount_arg_error(struct mount_arg_list *ma, int error)
{
	ma = mount_arg_alloc(ma);
	if (ma->error == 0)
		ma->error = error;
	return ma;
}

static void mount_arg_free(struct mount_arg_list *ma)
{
	while (ma->strings != nullptr) {
		struct mount_arg_string *s = ma->strings;
		ma->strings = s->next;
		free(s, M_MOUNT);
	}
	if (ma->v != nullptr)
		free(ma->v, M_MOUNT);
	free(ma, M_MOUNT);
}

// Frees the list whether the mount succeeds or not, so ma must not be used afterwards. An error
// met while building is returned without attempting the mount.
int kernel_mount(struct mount_arg_list *ma, int flags)
{
	int error = ma->error;
	if (error == 0) {
		struct uio auio = {};
		auio.uio_iov = ma->v;
		auio.uio_iovcnt = ma->len;
		auio.uio_segflg = UIO_SYSSPACE;
		error = vfs_donmount(curthread, flags, &auio);
	}
	mount_arg_free(ma);
	return error;
}

// Arguments are name and value strings in pairs, ended by a null name. A null value passes the
// option without one, and a call with no pairs gives EINVAL.
int kernel_vmount(int flags, ...)
{
	struct mount_arg_list *ma = nullptr;
	va_list ap;
	va_start(ap, flags);
	for (;;) {
		const char *name = va_arg(ap, const char *);
		if (name == nullptr)
			break;
		const char *val = va_arg(ap, const char *);
		ma = mount_arg(ma, name, val, -1);
	}
	va_end(ap);
	if (ma == nullptr)
		return EINVAL;
	return kernel_mount(ma, flags);
}

// ---- System calls.

int sys_nmount(struct thread *td, struct nmount_args *uap)
{
	uint32_t flags = (uint32_t)uap->flags;
	u_int iovcnt = (u_int)uap->iovcnt;
	if (flags & MF_ROOTFS)
		return EINVAL;
	// Two pairs is the least that can work, since fstype and fspath are both required; an odd
	// count would leave a name without a value.
	if (iovcnt < 4 || (iovcnt & 1) != 0)
		return EINVAL;
	struct uio *auio;
	int error = copyinuio(uap->iovp, iovcnt, &auio);
	if (error != 0)
		return error;
	for (u_int i = 0; i < iovcnt; i++) {
		if (auio->uio_iov[i].iov_len > MOUNT_OPTION_MAX) {
			free(auio, M_IOV);
			return EINVAL;
		}
	}
	error = vfs_donmount(td, (int)flags, auio);
	free(auio, M_IOV);
	return error;
}

int sys_mount(struct thread *td, struct mount_args *uap)
{
	// The root flag is reserved for the kernel. It is masked off here, while sys_nmount refuses a
	// request that carries it.
	uint32_t flags = (uint32_t)uap->flags & ~MF_ROOTFS;
	if (uap->data == 0)
		return EINVAL;
	char fstype[MFSNAMELEN];
	int error = copyinstr(uap->type, fstype, sizeof(fstype), nullptr);
	if (error != 0)
		return error;
	int kerr = 0;
	struct vfsconf *vfsp = vfs_byname_kld(fstype, td, &kerr);
	if (vfsp == nullptr) {
		// No module to load for the name: the type is not there.
		return kerr != 0 && kerr != ENODEV ? kerr : ENOENT;
	}
	if (vfsp->vfc_vfsops->vfs_cmount == nullptr)
		return EOPNOTSUPP;
	struct mount_arg_list *ma = nullptr;
	ma = mount_argsu(ma, "fstype", uap->type, MNAMELEN);
	ma = mount_argsu(ma, "fspath", uap->path, MNAMELEN);
	// Turns the old flag bits into options: with MF_RDONLY set the list gets "ro", otherwise
	// "noro"; with MF_NOSUID set it gets "nosuid", otherwise "suid".
	ma = mount_argb(ma, (flags & MF_RDONLY) != 0, "noro");
	ma = mount_argb(ma, (flags & MF_NOSUID) == 0, "nosuid");
	ma = mount_argb(ma, (flags & MF_NOEXEC) == 0, "noexec");
	return (*vfsp->vfc_vfsops->vfs_cmount)(ma, (void *)(uintptr_t)uap->data, (int)flags, td);
}

// "FSID:%d:%d", exactly two numbers.
static bool parse_fsid(const char *s, struct fsid32 *fsid)
{
	if (strncmp(s, "FSID:", 5) != 0)
		return false;
	const char *p = s + 5;
	for (int i = 0; i < 2; i++) {
		char *end;
		if (*p == '\0' || (i == 1 && p[-1] != ':'))
			return false;
		long v = strtol(p, &end, 10);
		if (end == p)
			return false;
		fsid->val[i] = (int32_t)v;
		p = end;
		// The first number must be followed by a colon, which is stepped over: in "FSID:12:34"
		// val[0] becomes 12 and p moves on to "34". strtol accepts a sign, as the halves are
		// signed.
		if (i == 0) {
			if (*p != ':')
				return false;
			p++;
		}
	}
	return true;
}

int sys_unmount(struct thread *td, struct unmount_args *uap)
{
	uint32_t flags = (uint32_t)uap->flags;
	if (jailed(td->td_ucred))
		return EPERM;
	if (usermount == 0) {
		int error = suser(td);
		if (error != 0)
			return error;
	}
	char pathbuf[MNAMELEN];
	int error = copyinstr(uap->path, pathbuf, sizeof(pathbuf), nullptr);
	if (error != 0)
		return error;
	struct mount *mp = nullptr;
	if (flags & MF_BYFSID) {
		struct fsid32 id;
		if (!parse_fsid(pathbuf, &id))
			return EINVAL;
		mtx_lock(&mountlist_mtx);
		TAILQ_FOREACH_REVERSE(mp, &mountlist, mntlist, mnt_list) {
			if (mp->mnt_stat.f_fsid.val[0] == id.val[0] && mp->mnt_stat.f_fsid.val[1] == id.val[1])
				break;
		}
		mtx_unlock(&mountlist_mtx);
	} else {
		// The path is compared as text with the one recorded at mount time, without a name lookup,
		// so "/mnt/" does not find a mount made on "/mnt".
		mtx_lock(&mountlist_mtx);
		TAILQ_FOREACH_REVERSE(mp, &mountlist, mntlist, mnt_list) {
			if (strcmp(mp->mnt_stat.f_mntonname, pathbuf) == 0)
				break;
		}
		mtx_unlock(&mountlist_mtx);
	}
	if (mp == nullptr)
		return (flags & MF_BYFSID) ? ENOENT : EINVAL;
	error = vfs_suser(mp, td);
	if (error != 0)
		return error;
	// The root carries this flag and cannot be unmounted by the system call, whoever asks.
	if (mp->mnt_flag & MF_ROOTFS)
		return EINVAL;
	return dounmount(mp, (int)flags, td);
}

// A failed unmount (mount interlock held, released here): the mount is
// live again, waiters are told, the covered vnode unlocked.
static void dounmount_undo(struct mount *mp, struct vnode *coveredvp, struct thread *td)
{
	mp->mnt_kern_flag &= ~(MKF_UNMOUNT | MKF_UNMOUNTF);
	if (mp->mnt_kern_flag & MKF_MWAIT) {
		mp->mnt_kern_flag &= ~MKF_MWAIT;
		wakeup(mp);
	}
	MNT_IUNLOCK(mp);
	if (coveredvp != nullptr)
		VOP_UNLOCK(coveredvp, 0, td);
}

// Whether another mount stands on this one (interlock held): a layer over
// it, or a file system mounted, or being mounted, on one of its vnodes.
// The mount side checks the unmount flag after marking its vnode, so
// one of the two sees the other.
static bool mnt_has_uppers(struct mount *mp)
{
	if (mp->mnt_uppers != 0)
		return true;
	struct vnode *vp;
	TAILQ_FOREACH(vp, &mp->mnt_nvnodelist, v_nmntvnodes) {
		if (vp->v_type == VMARKER)
			continue;
		VI_LOCK(vp);
		// The mounted-here slot is shared with other types' fields.
		bool above = vp->v_type == VDIR && (vp->v_mountedhere != nullptr || (vp->v_iflag & VI_MOUNTING));
		VI_UNLOCK(vp);
		if (above)
			return true;
	}
	return false;
}

// Returns 0 with mp freed, or an error with the mount live again. The covered vnode is locked
// first and stays locked throughout, which keeps lookups and new mounts off that directory while
// the mount goes away.
int dounmount(struct mount *mp, int flags, struct thread *td)
{
	struct vnode *coveredvp = mp->mnt_vnodecovered;
	if (coveredvp != nullptr)
		vn_lock(coveredvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	MNT_ILOCK(mp);
	// The flag admits one unmount at a time; a second caller gets EBUSY and must leave the first
	// one's flag in place.
	if (mp->mnt_kern_flag & MKF_UNMOUNT) {
		MNT_IUNLOCK(mp);
		if (coveredvp != nullptr)
			VOP_UNLOCK(coveredvp, 0, td);
		return EBUSY;
	}
	mp->mnt_kern_flag |= MKF_UNMOUNT;
	if (mnt_has_uppers(mp)) {
		// Even forced: the upper mount would stand on a freed one.
		dounmount_undo(mp, coveredvp, td);
		return EBUSY;
	}
	if (flags & MF_FORCE)
		mp->mnt_kern_flag |= MKF_UNMOUNTF;
	// LK_DRAIN waits for threads that hold the mount busy; without MF_FORCE, LK_NOWAIT turns that
	// wait into an error. LK_INTERLOCK lets lockmgr release the mount interlock, so the failure
	// path takes it again before dounmount_undo.
	u_int lkflags = LK_DRAIN | LK_INTERLOCK | ((flags & MF_FORCE) ? 0 : LK_NOWAIT);
	int error = lockmgr(&mp->mnt_lock, lkflags, MNT_MTX(mp), td);
	if (error != 0) {
		MNT_ILOCK(mp);
		dounmount_undo(mp, coveredvp, td);
		return error;
	}
	if (mp->mnt_flag & MF_EXPUBLIC)
		vfs_unexport_public(mp);
	// Asynchronous writing is off during the final sync, and the bit is remembered for the case
	// where the unmount fails.
	uint32_t async_flag = mp->mnt_flag & MF_ASYNC;
	mp->mnt_flag &= ~MF_ASYNC;
	cache_purgevfs(mp);
	if (mp->mnt_syncer != nullptr)
		vrele(mp->mnt_syncer);

	struct vnode *fsrootvp;
	// Processes that stand on this file system's root are moved to the covered directory, and the
	// system root variable lets go of its reference, so these do not keep the root vnode in use.
	if ((flags & MF_FORCE) && VFS_ROOT(mp, (int)LK_EXCLUSIVE, &fsrootvp, td) == 0) {
		if (coveredvp != nullptr)
			mountcheckdirs(fsrootvp, coveredvp);
		if (fsrootvp == rootvnode) {
			vrele(rootvnode);
			rootvnode = nullptr;
		}
		vput(fsrootvp);
	}
	error = 0;
	if ((mp->mnt_flag & MF_RDONLY) == 0)
		error = VFS_SYNC(mp, MNT_WAIT, td);
	// A failed sync stops an ordinary unmount, and its error is the one returned. A forced unmount
	// goes on, and the result of VFS_UNMOUNT takes its place.
	if ((mp->mnt_flag & MF_RDONLY) || error == 0 || (flags & MF_FORCE))
		error = VFS_UNMOUNT(mp, flags, td);
	if (error != 0) {
		// Undoes the forced move: processes on the covered directory go back to the root, and
		// rootvnode is set again if it had been cleared.
		if ((flags & MF_FORCE) && VFS_ROOT(mp, (int)LK_EXCLUSIVE, &fsrootvp, td) == 0) {
			if (coveredvp != nullptr)
				mountcheckdirs(coveredvp, fsrootvp);
			if (rootvnode == nullptr) {
				rootvnode = fsrootvp;
				vref(rootvnode);
			}
			vput(fsrootvp);
		}
		if ((mp->mnt_flag & MF_RDONLY) == 0 && mp->mnt_syncer == nullptr)
			(void)vfs_allocate_syncvnode(mp);
		MNT_ILOCK(mp);
		mp->mnt_flag |= async_flag;
		lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td);
		dounmount_undo(mp, coveredvp, td);
		return error;
	}
	mtx_lock(&mountlist_mtx);
	TAILQ_REMOVE(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	eventhandler_invoke<void (*)(void *, struct mount *, struct thread *)>("vfs_unmounted", mp, td);
	if (coveredvp != nullptr) {
		// Clearing the pointer uncovers the directory. The vput that follows drops both the lock
		// taken above and the reference held since the mount was made.
		coveredvp->v_mountedhere = nullptr;
		vput(coveredvp);
	}
	vfs_event_signal(nullptr, VQ_UNMOUNT, 0);
	vfs_mount_destroy(mp, td);
	return 0;
}

// ---- The root at start-up.

struct root_hold_token {
	const char *who;
	LIST_ENTRY(root_hold_token) list;
};
// Subsystems that may still bring up the root's device each keep a token here, and root_mount_wait
// does not return until the list is empty. mountlist_mtx guards it.
static LIST_HEAD(, root_hold_token) root_holds = LIST_HEAD_INITIALIZER(root_holds);

struct root_hold_token *root_mount_hold(const char *identifier)
{
	struct root_hold_token *h = (struct root_hold_token *)malloc(sizeof(*h), M_DEVBUF, M_ZERO | M_WAITOK);
	// The text is not copied, so it must stay valid until root_mount_rel; root_mount_wait prints
	// it.
	h->who = identifier;
	mtx_lock(&mountlist_mtx);
	LIST_INSERT_HEAD(&root_holds, h, list);
	mtx_unlock(&mountlist_mtx);
	return h;
}

void root_mount_rel(struct root_hold_token *h)
{
	mtx_lock(&mountlist_mtx);
	LIST_REMOVE(h, list);
	wakeup(&root_holds);
	mtx_unlock(&mountlist_mtx);
	free(h, M_DEVBUF);
}

void root_mount_wait(void)
{
	for (;;) {
		// Storage discovery is waited for without Giant.
		int giant = 0;
		// Giant can be held several times over. The holds are counted as they are released, and
		// the same number is taken back after the wait.
		while (mtx_owned(&Giant)) {
			mtx_unlock(&Giant);
			giant++;
		}
		g_waitidle();
		while (giant-- > 0)
			mtx_lock(&Giant);
		mtx_lock(&mountlist_mtx);
		if (LIST_EMPTY(&root_holds)) {
			mtx_unlock(&mountlist_mtx);
			return;
		}
		printf("Root mount waiting for:");
		struct root_hold_token *h;
		LIST_FOREACH(h, &root_holds, list)
			printf(" %s", h->who);
		printf("\n");
		// PDROP leaves the mutex released on waking. The sleep ends on a wakeup or after a second,
		// and the loop then waits for storage again, since a released hold may have brought new
		// devices.
		msleep(&root_holds, &mountlist_mtx, PZERO | PDROP, "roothold", hz);
	}
}

// The first mount's root becomes the system root and the process's root
// and current directory.
static void set_rootvnode(struct thread *td)
{
	// Takes the first entry of mountlist, so the intended root must be at the head. The reference
	// from VFS_ROOT stays with rootvnode, and the two directory pointers below get one each.
	if (VFS_ROOT(TAILQ_FIRST(&mountlist), (int)LK_EXCLUSIVE, &rootvnode, td))
		panic("Cannot find root vnode");
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	struct vnode *oldcur = fdp->cur_dir, *oldroot = fdp->root_dir;
	fdp->cur_dir = rootvnode;
	vref(rootvnode);
	fdp->root_dir = rootvnode;
	vref(rootvnode);
	FILEDESC_UNLOCK(fdp);
	// The old directories are released after the table is unlocked, because vrele may sleep.
	if (oldcur != nullptr)
		vrele(oldcur);
	if (oldroot != nullptr)
		vrele(oldroot);
	VOP_UNLOCK(rootvnode, 0, td);
}

// A device file system as "/" so device nodes have names while the root
// is looked for; "dev" in it points back at it, so "/dev/NAME" resolves.
// It stays busied until it is moved under the new root.
static struct mount *vfs_mountroot_devfs(struct thread *td)
{
	struct vfsconf *vfsp = vfs_byname("devfs");
	if (vfsp == nullptr)
		return nullptr;
	struct mount *mp;
	// Built by hand and not through vfs_donmount, since there is no root yet to look a path up
	// from. The recorded name is "/dev", where the file system ends up, although it starts as "/"
	// and covers nothing.
	if (vfs_mount_alloc(nullptr, vfsp, "/dev", td, &mp) != 0)
		return nullptr;
	int error = VFS_MOUNT(mp, td);
	if (error != 0) {
		vfs_unbusy(mp, td);
		vfs_mount_destroy(mp, td);
		return nullptr;
	}
	struct option_list *opts = (struct option_list *)malloc(sizeof(*opts), M_MOUNT, M_WAITOK);
	TAILQ_INIT(opts);
	// An empty list rather than a null pointer, because vfs_mergeopts walks it when the mount is
	// updated.
	mp->mnt_opt = opts;
	mtx_lock(&mountlist_mtx);
	// Goes to the head, since set_rootvnode takes the first mount.
	TAILQ_INSERT_HEAD(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	set_rootvnode(td);
	// Processes made before there was a root (process 0 and the kernel
	// processes forked from it) look names up from it too.
	mountcheckdirs(nullptr, rootvnode);
	error = kern_symlink(td, "/", "dev", UIO_SYSSPACE);
	if (error != 0)
		printf("kern_symlink /dev -> / returns %d\n", error);
	return mp;
}

// The bootstrap device file system leaves "/" (the new root covers it) and
// is mounted on the new root's "/dev".
static void vfs_mountroot_movedevfs(struct thread *td, struct mount *devmp)
{
	mtx_lock(&mountlist_mtx);
	// With the device file system off the list, the new root is the first entry, as set_rootvnode
	// needs.
	TAILQ_REMOVE(&mountlist, devmp, mnt_list);
	struct mount *rootmp = TAILQ_FIRST(&mountlist);
	mtx_unlock(&mountlist_mtx);
	cache_purgevfs(devmp);
	struct vnode *devroot;
	if (VFS_ROOT(devmp, (int)LK_EXCLUSIVE, &devroot, td) != 0)
		panic("Cannot find root vnode");
	VI_LOCK(devroot);
	devroot->v_iflag &= ~VI_MOUNTING;
	// The new root was mounted over the device file system's root. Both directions of that tie are
	// cut, here and in mnt_vnodecovered below, so the new root covers nothing.
	devroot->v_mountedhere = nullptr;
	VI_UNLOCK(devroot);
	rootmp->mnt_vnodecovered = nullptr;
	// The processes moved to the new root when it was mounted over the
	// old; the variable's reference moves too.
	struct vnode *oldroot = rootvnode;
	set_rootvnode(td);
	if (oldroot != nullptr)
		vrele(oldroot);
	cache_purgevfs(rootmp);

	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, "/dev", td);
	int error = namei(&nd);
	if (error != 0) {
		printf("Lookup of /dev for devfs, error: %d\n", error);
		vput(devroot);
		vfs_unbusy(devmp, td);
		return;
	}
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *dvp = nd.ni_vp;
	// Without a usable directory at /dev the new root still stands, and the device file system is
	// left unmounted.
	if (dvp->v_type != VDIR || vinvalbuf(dvp, V_SAVE, td, 0, 0) != 0) {
		vput(dvp);
		vput(devroot);
		vfs_unbusy(devmp, td);
		return;
	}
	cache_purge(dvp);
	// dvp is unlocked below but not released: its reference becomes the mount's hold on the
	// covered directory.
	devmp->mnt_vnodecovered = dvp;
	dvp->v_mountedhere = devmp;
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, devmp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	VOP_UNLOCK(dvp, 0, td);
	vput(devroot);
	vfs_unbusy(devmp, td);
	(void)kern_unlink(td, "/dev/dev", UIO_SYSSPACE);
}

// Mounts the root from "type:device"; 0 or the error.
static int vfs_mountroot_try(struct thread *td, struct mount *devmp, const char *spec)
{
	if (spec == nullptr)
		return EINVAL;
	printf("Trying to mount root from %s\n", spec);
	char *type = (char *)malloc(MFSNAMELEN, M_MOUNT, M_WAITOK | M_ZERO);
	char *dev = (char *)malloc(MNAMELEN, M_MOUNT, M_WAITOK | M_ZERO);
	char fmt[32];
	// The widths leave room for a NUL in both buffers. "ufs:/dev/da0a" yields two fields, type
	// "ufs" and device "/dev/da0a"; "ufs" alone yields one, and the device name falls back to
	// "root_device". A text that starts with another character than a-z or 0-9 yields none.
	snprintf(fmt, sizeof(fmt), "%%%d[a-z0-9]:%%%ds", MFSNAMELEN - 1, MNAMELEN - 1);
	int error = 0;
	int n = sscanf(spec, fmt, type, dev);
	if (n < 1)
		error = EINVAL;
	else {
		if (n == 1)
			strlcpy(dev, "root_device", MNAMELEN);
		// The root is first mounted read-only, and MF_ROOTFS later makes sys_unmount refuse it.
		error = kernel_vmount(MF_RDONLY | MF_ROOTFS, "fstype", type, "fspath", "/", "from", dev, nullptr);
	}
	free(dev, M_MOUNT);
	free(type, M_MOUNT);
	if (error != 0)
		return error;

	// The clock from the newest file system.
	time_t newest = 0;
	struct mount *mp;
	mtx_lock(&mountlist_mtx);
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		if ((time_t)mp->mnt_time > newest)
			newest = mp->mnt_time;
	mtx_unlock(&mountlist_mtx);
	inittodr(newest);
	if (devmp != nullptr)
		vfs_mountroot_movedevfs(td, devmp);
	else
		set_rootvnode(td);
	return 0;
}

// The operator names the root: 0 once it mounted, 1 on an empty line.
static int vfs_mountroot_ask(struct thread *td, struct mount *devmp)
{
	char line[128];
	for (;;) {
		printf("\nManual root filesystem specification:\n");
		printf("  <fstype>:<device>  Mount <device> using filesystem <fstype>\n");
		printf("                       eg. ufs:/dev/da0a\n");
		printf("  ?                  List valid disk boot devices\n");
		printf("  <empty line>       Abort manual input\n");
		printf("\nmountroot> ");
		gets(line, sizeof(line), 1);
		if (line[0] == '\0')
			return 1;
		if (line[0] == '?') {
			printf("\nList of GEOM managed disk devices:\n  ");
			g_dev_print();
			continue;
		}
		// A failed attempt brings the prompt back; the loop ends with a mounted root or an empty
		// line.
		if (vfs_mountroot_try(td, devmp, line) == 0)
			return 0;
	}
}

// The routing-engine host names the boot device's root; the hosted board's
// has none to name.
static int whost_set_rootdev_to_bootdev(char *, size_t) { return 0; }

static const char *ctrootdevname;
static const char *const cdrom_rootdevnames[] = { "cd9660:cd0", "cd9660:acd0", nullptr };
static const char *rootdevnames[2];
static char qzv_rootstr[32];

// Whether the variable's value mounted; the value is released either way.
static int vfs_mountroot_try_env(struct thread *td, struct mount *devmp, bool only_md_iso)
{
	char *cp = getenv("vfs.root.mountfrom");
	if (cp == nullptr)
		return EINVAL;
	int error = EINVAL;
	// vfs_mountroot calls this twice: first for a CD image on the memory disk alone, later for
	// whatever the variable names, so that such an image is preferred to other candidates.
	if (!only_md_iso || strcmp(cp, "cd9660:/dev/md0") == 0)
		error = vfs_mountroot_try(td, devmp, cp);
	freeenv(cp);
	return error;
}

// Set once vfs_mountroot is done: the bridge's sessions, which stand for
// user programs, wait for the root (and devfs on its /dev) before serving.
static int vfs_root_ready;

void vfs_mountroot_await(void)
{
	mtx_lock(&mountlist_mtx);
	// Loops because a wakeup is not proof; the flag, read under the mutex, is.
	while (!vfs_root_ready)
		msleep(&vfs_root_ready, &mountlist_mtx, PVFS, "rootwait", 0);
	mtx_unlock(&mountlist_mtx);
}

int vfs_root_bootstrap;

// A root of files holds the programs; the bootstrap device file system
// as the root has none.
static void vfs_mountroot_done(bool bootstrap)
{
	mtx_lock(&mountlist_mtx);
	// Stored before the ready flag and under the same mutex, so a thread that returns from
	// vfs_mountroot_await sees the final value.
	vfs_root_bootstrap = bootstrap;
	vfs_root_ready = 1;
	wakeup(&vfs_root_ready);
	mtx_unlock(&mountlist_mtx);
}

void vfs_mountroot(void)
{
	struct thread *td = curthread;
	root_mount_wait();
	// A root that already exists is kept and nothing is mounted.
	if (rootvnode != nullptr) {
		// No mount here gives a time stamp: the clock alone sets the time.
		inittodr(0);
		vfs_mountroot_done(true);
		return;
	}
	struct mount *devmp = vfs_mountroot_devfs(td);
	// "vfs.root.bootstrap_only": tests that need every memory-disk unit
	// free boot without a disk root.
	int bootstrap_only = 0;
	if (getenv_int("vfs.root.bootstrap_only", &bootstrap_only) && bootstrap_only != 0) {
		// It stays the root, which is never unmounted, and an unmount
		// must not wait for its busy reference forever.
		if (devmp != nullptr) {
			MNT_ILOCK(devmp);
			devmp->mnt_flag |= MF_ROOTFS;
			MNT_IUNLOCK(devmp);
			vfs_unbusy(devmp, td);
		}
		inittodr(0);
		vfs_mountroot_done(true);
		return;
	}
	bool asked = false;
	if (boothowto & RB_ASKNAME) {
		// Candidates are tried in turn until one mounts. RB_ASKNAME puts the operator first, and
		// an empty line there goes on to the automatic choices; the prompt then does not come a
		// second time at the end.
		if (vfs_mountroot_ask(td, devmp) == 0)
			goto mounted;
		asked = true;
	}
	if (ctrootdevname != nullptr && (boothowto & RB_DFLTROOT)) {
		if (vfs_mountroot_try(td, devmp, ctrootdevname) == 0)
			goto mounted;
		ctrootdevname = nullptr;
	}
	// Drives are tried in table order, up to the null entry.
	if (boothowto & RB_CDROM) {
		for (int i = 0; cdrom_rootdevnames[i] != nullptr; i++)
			if (vfs_mountroot_try(td, devmp, cdrom_rootdevnames[i]) == 0)
				goto mounted;
	}
	if (vfs_mountroot_try_env(td, devmp, true) == 0)
		goto mounted;
	if (whost_set_rootdev_to_bootdev(qzv_rootstr, sizeof(qzv_rootstr)) != 0 &&
	    vfs_mountroot_try(td, devmp, qzv_rootstr) == 0)
		goto mounted;
	if (vfs_mountroot_try_env(td, devmp, false) == 0)
		goto mounted;
	// Null entries are harmless, as vfs_mountroot_try answers them with EINVAL.
	if (vfs_mountroot_try(td, devmp, rootdevnames[0]) == 0 || vfs_mountroot_try(td, devmp, rootdevnames[1]) == 0)
		goto mounted;
	if (ctrootdevname != nullptr && vfs_mountroot_try(td, devmp, ctrootdevname) == 0)
		goto mounted;
	if (!asked && vfs_mountroot_ask(td, devmp) == 0)
		goto mounted;
	// Nothing mounted and the operator gave up: there is no root to run programs from, so start-up
	// cannot go on.
	panic("Root mount failed, startup aborted.");
mounted:
	vfs_mountroot_done(false);
}
