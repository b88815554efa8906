// The device file system's global list of devices and how each mount's
// tree is brought up to date with it.
#include "fs/devfs/devfs.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/unr.h"
#include "sys/vnode.h"

// Devices and mounts meet here in two stages. devfs_create and devfs_destroy, called with the
// device mutex held, only mark a device on cdevp_list and raise devfs_generation. Later
// devfs_populate, under a mount's exclusive lock, sees the changed number and repeats
// devfs_populate_loop until a whole walk finds nothing to do. Each device keeps an array of
// entries indexed by mount, which tells the walk whether this mount already shows it. The device
// mutex is dropped before anything that may sleep, so every step ends the walk and the next starts
// from the head.
MALLOC_DEFINE(M_DEVFS, "DEVFS", "DEVFS data");
MALLOC_DEFINE(M_DEVFS2, "DEVFS2", "DEVFS data 2");
MALLOC_DEFINE(M_DEVFS3, "DEVFS3", "DEVFS data 3");
MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev_priv storage");

static TAILQ_HEAD(, cdev_priv) cdevp_list = TAILQ_HEAD_INITIALIZER(cdevp_list);
u_int devfs_generation;
static struct unrhdr *devfs_inos;
struct mtx devfs_de_interlock;
MTX_SYSINIT(devfs_de, &devfs_de_interlock, "devfs_de_interlock", MTX_DEF);

SYSCTL_NODE(_vfs, OID_AUTO, devfs, CTLFLAG_RW, nullptr, "DEVFS filesystem");
SYSCTL_UINT(_vfs_devfs, OID_AUTO, generation, CTLFLAG_RD, &devfs_generation, 0, "DEVFS generation number");

static void devfs_devs_init(void *)
{
	// Numbers start at 3, after the root's fixed 2, and end where an int32_t is still positive,
	// the type sysctl_devname reads. The pool shares the device mutex, so devfs_create can draw
	// from it with that mutex held.
	devfs_inos = new_unrhdr(DEVFS_ROOTINO + 1, 0x7fffffff, &devmtx);
}
SYSINIT(devfs_devs, SI_SUB_DEVFS, SI_ORDER_FIRST, devfs_devs_init, nullptr);

u_int devfs_alloc_inode(void) { return alloc_unr(devfs_inos); }

void devfs_free_inode(u_int ino)
{
	// Zero means the entry owns no number, and the root's was never drawn from the pool; neither
	// may be given back.
	if (ino > DEVFS_ROOTINO)
		free_unr(devfs_inos, ino);
}

// devname(3): the name of the device with a user-visible number.
static int sysctl_devname(SYSCTL_HANDLER_ARGS)
{
	int32_t ud;
	int error = SYSCTL_IN(req, &ud, sizeof(ud));
	if (error != 0)
		return error;
	if (ud == -1)
		return EINVAL;
	// The name is copied out under the lock because SYSCTL_OUT can fault on user memory and sleep,
	// and the device may go once the lock is dropped.
	char name[SPECNAMELEN + 1];
	bool found = false;
	dev_lock();
	struct cdev_priv *cdp;
	TAILQ_FOREACH(cdp, &cdevp_list, cdp_list) {
		if (cdp->cdp_inode == (u_int)ud) {
			strlcpy(name, cdp->cdp_c.si_name, sizeof(name));
			found = true;
			break;
		}
	}
	dev_unlock();
	if (!found)
		return ENOENT;
	return SYSCTL_OUT(req, name, strlen(name) + 1);
}
SYSCTL_PROC(_kern, OID_AUTO, devname, CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
    sysctl_devname, "", "devname(3) handler");

struct cdev *devfs_alloc(void)
{
	struct cdev_priv *cdp = (struct cdev_priv *)malloc(sizeof(*cdp), M_CDEVP, M_WAITOK | M_ZERO);
	// The embedded slot serves mount index 0, so no array is allocated until devfs_metoo meets a
	// higher index.
	cdp->cdp_dirents = &cdp->cdp_dirent0;
	cdp->cdp_maxdirent = 0;
	struct cdev *dev = &cdp->cdp_c;
	dev->si_priv = cdp;
	return dev;
}

void devfs_free(struct cdev *dev)
{
	struct cdev_priv *cdp = cdev2priv(dev);
	devfs_free_inode(cdp->cdp_inode);
	// A highest index of 0 means the embedded slot is still in use, and that is freed with the
	// record itself.
	if (cdp->cdp_maxdirent > 0)
		free(cdp->cdp_dirents, M_DEVFS2);
	free(cdp, M_CDEVP);
}

uint32_t dev2udev(struct cdev *dev) { return cdev2priv(dev)->cdp_inode; }

void devfs_create(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	struct cdev_priv *cdp = cdev2priv(dev);
	cdp->cdp_flags |= CDP_ACTIVE;
	cdp->cdp_inode = alloc_unrl(devfs_inos);
	// This reference belongs to the list; devfs_populate_loop drops it when it unlinks the device.
	dev_refl(dev);
	TAILQ_INSERT_TAIL(&cdevp_list, cdp, cdp_list);
	devfs_generation++;
}

void devfs_destroy(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	// The device stays listed so that each mount can still find and remove its own entry.
	cdev2priv(dev)->cdp_flags &= ~CDP_ACTIVE;
	devfs_generation++;
}

void dev_setowner(struct cdev *dev, uid_t uid, gid_t gid, mode_t mode)
{
	struct cdev_priv *cdp = cdev2priv(dev);
	dev_lock();
	dev->si_uid = uid;
	dev->si_gid = gid;
	dev->si_mode = mode;
	// Existing entries hold copies of the owner and mode, so each is rewritten, including values a
	// rule had set. The bound is inclusive: cdp_maxdirent is an index, not a count.
	for (u_int i = 0; i <= cdp->cdp_maxdirent; i++) {
		struct devfs_dirent *de = cdp->cdp_dirents[i];
		if (de == nullptr)
			continue;
		de->de_uid = uid;
		de->de_gid = gid;
		de->de_mode = mode;
	}
	dev_unlock();
}

struct devfs_dirent *devfs_newdirent(const char *name, int namelen)
{
	int reclen = GENERIC_DIRSIZ(namelen);
	// The entry and its dirent share one allocation, so devfs_dirent_free releases both at once.
	struct devfs_dirent *de =
	    (struct devfs_dirent *)malloc(sizeof(*de) + (size_t)reclen, M_DEVFS3, M_WAITOK | M_ZERO);
	struct dirent *d = (struct dirent *)(de + 1);
	d->d_namlen = (uint8_t)namelen;
	d->d_reclen = (uint16_t)reclen;
	bcopy(name, d->d_name, (size_t)namelen);
	d->d_name[namelen] = '\0';
	de->de_dirent = d;
	struct timespec now;
	getnanotime(&now);
	de->de_atime = de->de_mtime = de->de_ctime = now;
	de->de_links = 1;
	// This first hold stands for the entry's place in the tree and is dropped by devfs_delete.
	de->de_holdcnt = 1;
	TAILQ_INIT(&de->de_dlist);
	mac_init_devfsdirent(de);
	return de;
}

struct devfs_dirent *devfs_vmkdir(struct devfs_mount_state *dm, const char *name, int namelen,
    struct devfs_dirent *dotdot, u_int inode)
{
	struct devfs_dirent *dd = devfs_newdirent(name, namelen);
	dd->de_dirent->d_type = DT_DIR;
	dd->de_mode = 0555;
	// One link for the name in the parent and one for "."; each subdirectory's ".." adds another
	// to its parent below.
	dd->de_links = 2;
	// A directory's de_dir is itself, while a device entry's is the directory holding it. The
	// parent is reached through "..".
	dd->de_dir = dd;
	dd->de_inode = inode != 0 ? inode : devfs_alloc_inode();
	mac_create_devfs_directory(dm->dm_mount, name, namelen, dd);

	struct devfs_dirent *de = devfs_newdirent(".", 1);
	de->de_dirent->d_type = DT_DIR;
	de->de_flags |= DE_DOT;
	de->de_dir = dd;
	mac_create_devfs_directory(dm->dm_mount, name, namelen, de);
	TAILQ_INSERT_TAIL(&dd->de_dlist, de, de_list);

	de = devfs_newdirent("..", 2);
	de->de_dirent->d_type = DT_DIR;
	de->de_flags |= DE_DOTDOT;
	// With no parent given, ".." leads back to the directory itself, as at the root of a tree.
	de->de_dir = dotdot != nullptr ? dotdot : dd;
	mac_create_devfs_directory(dm->dm_mount, name, namelen, de);
	TAILQ_INSERT_TAIL(&dd->de_dlist, de, de_list);

	if (dotdot != nullptr) {
		TAILQ_INSERT_TAIL(&dotdot->de_dlist, dd, de_list);
		dotdot->de_links++;
	}
	return dd;
}

// A hidden entry answers only when no visible one has the name: a link
// made over a hidden node's name is what the name means.
struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name, int namelen)
{
	struct devfs_dirent *de, *hidden = nullptr;
	TAILQ_FOREACH(de, &dd->de_dlist, de_list) {
		if (namelen != de->de_dirent->d_namlen)
			continue;
		if (bcmp(name, de->de_dirent->d_name, (size_t)namelen) != 0)
			continue;
		if (!(de->de_flags & DE_WHITEOUT))
			return de;
		if (hidden == nullptr)
			hidden = de;
	}
	return hidden;
}

void devfs_dirent_free(struct devfs_dirent *de)
{
	mac_destroy_devfsdirent(de);
	free(de, M_DEVFS3);
}

// Called with the mount lock held exclusively; it is dropped around the
// vnode's destruction and held again on return.
void devfs_delete(struct devfs_mount_state *dm, struct devfs_dirent *de, int vp_locked)
{
	struct thread *td = curthread;
	// Set before the mount lock is dropped, so whoever takes that lock meanwhile can tell the
	// entry is going.
	de->de_flags |= DE_DOOMED;
	mtx_lock(&devfs_de_interlock);
	struct vnode *vp = de->de_vnode;
	if (vp != nullptr) {
		// The vnode's interlock is taken before the entry's is released, leaving no gap in which
		// the vnode could go before vholdl pins it.
		VI_LOCK(vp);
		mtx_unlock(&devfs_de_interlock);
		vholdl(vp);
		sx_xunlock(&dm->dm_lock);
		// LK_INTERLOCK has vn_lock release the interlock; a caller that already holds the vnode
		// lock needs it released by hand.
		if (!vp_locked)
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY), td);
		else
			VI_UNLOCK(vp);
		vgone(vp);
		if (!vp_locked)
			VOP_UNLOCK(vp, 0, td);
		vdrop(vp);
		sx_xlock(&dm->dm_lock);
	} else
		mtx_unlock(&devfs_de_interlock);
	if (de->de_symlink != nullptr) {
		free(de->de_symlink, M_DEVFS);
		de->de_symlink = nullptr;
	}
	devfs_free_inode(de->de_inode);
	// Other holders may remain; whoever drops the last hold frees the memory.
	if (--de->de_holdcnt == 0)
		devfs_dirent_free(de);
}

void devfs_purge(struct devfs_mount_state *dm, struct devfs_dirent *dd)
{
	for (;;) {
		// The head is fetched afresh each time because devfs_delete drops the mount lock, so a
		// saved next pointer could be stale.
		struct devfs_dirent *de = TAILQ_FIRST(&dd->de_dlist);
		if (de == nullptr)
			break;
		TAILQ_REMOVE(&dd->de_dlist, de, de_list);
		if (de->de_flags & (DE_DOT | DE_DOTDOT))
			devfs_delete(dm, de, 0);
		else if (de->de_dirent->d_type == DT_DIR)
			devfs_purge(dm, de);
		else
			devfs_delete(dm, de, 0);
	}
	devfs_delete(dm, dd, 0);
}

// Makes room for this mount's slot in a device's entry array.
static void devfs_metoo(struct cdev_priv *cdp, struct devfs_mount_state *dm)
{
	// Readable without the lock because the highest index only grows: once the slot exists it
	// stays.
	if (dm->dm_idx <= cdp->cdp_maxdirent)
		return;
	// For mount index 3 on a fresh device this allocates 4 slots; the one old slot is copied and
	// the rest stay null.
	u_int n = dm->dm_idx + 1;
	struct devfs_dirent **dep = (struct devfs_dirent **)malloc(sizeof(*dep) * n, M_DEVFS2, M_WAITOK | M_ZERO);
	dev_lock();
	// The allocation may have slept while another mount grew the array, so the test is repeated
	// under the lock.
	if (dm->dm_idx <= cdp->cdp_maxdirent) {
		dev_unlock();
		free(dep, M_DEVFS2);
		return;
	}
	bcopy(cdp->cdp_dirents, dep, sizeof(*dep) * (cdp->cdp_maxdirent + 1));
	struct devfs_dirent **old = cdp->cdp_maxdirent > 0 ? cdp->cdp_dirents : nullptr;
	cdp->cdp_dirents = dep;
	cdp->cdp_maxdirent = dm->dm_idx;
	dev_unlock();
	if (old != nullptr)
		free(old, M_DEVFS2);
}

// A second name of a device is a link to the device's own name. The name
// is from the top of the mount, so a link made in a directory climbs back
// up first ("disk/a" naming "md0" reads "../md0"): the bare name would
// resolve inside that directory.
static void devfs_alias_link(struct devfs_dirent *de, struct cdev *alias)
{
	char target[3 * SPECNAMELEN + SPECNAMELEN + 1];
	size_t n = 0;
	// Each slash adds three bytes: "disk/a" gives "../" with n at 3, and "md0" is then appended
	// there, 7 bytes with the NUL.
	for (const char *c = alias->si_name; *c != '\0'; c++)
		if (*c == '/' && n + 3 < sizeof(target)) {
			memcpy(target + n, "../", 3);
			n += 3;
		}
	dev_lock();
	const char *name = alias->si_parent != nullptr ? alias->si_parent->si_name : "";
	strlcpy(target + n, name, sizeof(target) - n);
	dev_unlock();
	de->de_uid = 0;
	de->de_gid = 0;
	de->de_mode = 0755;
	de->de_dirent->d_type = DT_LNK;
	size_t len = strlen(target) + 1;
	de->de_symlink = (char *)malloc(len, M_DEVFS, M_WAITOK);
	bcopy(target, de->de_symlink, len);
}

// One unit of work: 1 when something was done, 0 when the mount's tree
// matches the device list.
static int devfs_populate_loop(struct devfs_mount_state *dm, int cleanup)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	dev_lock();
	struct cdev_priv *cdp;
	TAILQ_FOREACH(cdp, &cdevp_list, cdp_list) {
		struct cdev *dev = &cdp->cdp_c;
		struct devfs_dirent *de =
		    dm->dm_idx <= cdp->cdp_maxdirent ? cdp->cdp_dirents[dm->dm_idx] : nullptr;
		// An entry goes when its device is dead, or whatever the device's state when the mount is
		// being torn down.
		if ((cleanup || !(cdp->cdp_flags & CDP_ACTIVE)) && de != nullptr) {
			cdp->cdp_dirents[dm->dm_idx] = nullptr;
			KASSERT(cdp == de->de_cdp, ("devfs: entry of another device"));
			// Once this count is dropped and the lock released, another walk may unlink and free
			// the device, so cdp is not touched again.
			cdp->cdp_inuse--;
			dev_unlock();
			TAILQ_REMOVE(&de->de_dir->de_dlist, de, de_list);
			de->de_cdp = nullptr;
			// The number belongs to the device and is returned by devfs_free; zero keeps
			// devfs_delete from returning it too.
			de->de_inode = 0;
			devfs_delete(dm, de, 0);
			return 1;
		}
		if (!(cdp->cdp_flags & CDP_ACTIVE)) {
			// Some mount or revocation still uses the record; a later walk unlinks it when the
			// count reaches zero.
			if (cdp->cdp_inuse > 0)
				continue;
			TAILQ_REMOVE(&cdevp_list, cdp, cdp_list);
			dev_unlock();
			dev_rel(dev);
			return 1;
		}
		if (cleanup || de != nullptr)
			continue;
		// Counted before the lock is dropped, which keeps the device listed through the sleeping
		// allocations below.
		cdp->cdp_inuse++;
		dev_unlock();
		devfs_metoo(cdp, dm);

		// Each part of the name before a slash is a directory.
		struct devfs_dirent *dd = dm->dm_rootdir;
		const char *s = dev->si_name;
		for (;;) {
			// For "disk/a" the first pass finds or makes "disk", the second stops at the NUL, and
			// "a" is left as the entry's own name.
			const char *q = s;
			while (*q != '/' && *q != '\0')
				q++;
			if (*q != '/')
				break;
			struct devfs_dirent *sub = devfs_find(dd, s, (int)(q - s));
			if (sub == nullptr)
				sub = devfs_vmkdir(dm, s, (int)(q - s), dd, 0);
			dd = sub;
			s = q + 1;
		}
		de = devfs_newdirent(s, (int)strlen(s));
		if (dev->si_flags & SI_ALIAS) {
			devfs_alias_link(de, dev);
		} else {
			de->de_uid = dev->si_uid;
			de->de_gid = dev->si_gid;
			de->de_mode = dev->si_mode;
			de->de_dirent->d_type = DT_CHR;
		}
		de->de_inode = cdp->cdp_inode;
		de->de_cdp = cdp;
		de->de_dir = dd;
		// A device keeps no credential of its maker.
		mac_create_devfs_device(nullptr, dm->dm_mount, dev, de);
		TAILQ_INSERT_TAIL(&dd->de_dlist, de, de_list);
		devfs_rules_apply(dm, de);
		dev_lock();
		// Filling the slot is what makes later walks skip this device for this mount.
		cdp->cdp_dirents[dm->dm_idx] = de;
		dev_unlock();
		return 1;
	}
	dev_unlock();
	return 0;
}

void devfs_populate(struct devfs_mount_state *dm)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	// The generation as it was before the walk: a device made meanwhile
	// brings the next look back here.
	u_int gen = devfs_generation;
	if (dm->dm_generation == gen)
		return;
	while (devfs_populate_loop(dm, 0))
		continue;
	// Storing the earlier value costs at most one needless walk, whereas the current one could
	// hide a change made after the last pass.
	dm->dm_generation = gen;
}

void devfs_cleanup(struct devfs_mount_state *dm)
{
	sx_assert(&dm->dm_lock, SA_XLOCKED);
	while (devfs_populate_loop(dm, 1))
		continue;
	// Device entries must be gone first: purging them directly would leave the devices' slots
	// pointing at freed memory. What remains is the directories and entries no device owns.
	devfs_purge(dm, dm->dm_rootdir);
}
