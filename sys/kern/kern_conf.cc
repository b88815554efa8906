// Character devices: records bound to their driver's switch, made and
// destroyed here and published in the device file system.
#include <cstdarg>

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/poll.h"
#include "sys/tty.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

void dev_lock(void) { mtx_lock(&devmtx); }
void dev_unlock(void) { mtx_unlock(&devmtx); }

// The switch's defaults.
int nullop(struct cdev *, int, int, struct thread *) { return 0; }
static int nullop_close(struct cdev *, int, int, struct thread *) { return 0; }
static int enodev_rdwr(struct cdev *, struct uio *, int) { return ENODEV; }
static int enodev_ioctl(struct cdev *, u_long, void *, int, struct thread *) { return ENODEV; }
static int enodev_kqfilter(struct cdev *, struct knote *) { return ENODEV; }
static int enodev_poll(struct cdev *, int, struct thread *) { return ENODEV; }
static int enxio_open(struct cdev *, int, int, struct thread *) { return ENXIO; }
static int enxio_rdwr(struct cdev *, struct uio *, int) { return ENXIO; }
static int enxio_ioctl(struct cdev *, u_long, void *, int, struct thread *) { return ENXIO; }
static int enxio_kqfilter(struct cdev *, struct knote *) { return ENXIO; }

int no_poll(struct cdev *, int events, struct thread *)
{
	if ((events & ~POLLSTANDARD) != 0)
		return POLLNVAL;
	return events & (POLLIN | POLLOUT | POLLRDNORM);
}

void no_strategy(struct bio *bp) { biofinish(bp, nullptr, ENODEV); }
static void dead_strategy(struct bio *bp) { biofinish(bp, nullptr, ENXIO); }

static int enodev_dump(void *, void *, vm_paddr_t, off_t, size_t) { return ENODEV; }
static int enxio_dump(void *, void *, vm_paddr_t, off_t, size_t) { return ENXIO; }
static int enodev_mmap(struct cdev *, vm_offset_t, vm_paddr_t *, int) { return ENODEV; }

// The driver's own entry points behind a SW_NEEDGIANT switch: the device
// is pinned, Giant held around the call. A device destroyed meanwhile
// answers ENXIO.
#define GIANT_CALL(dev, call)                                                  \
	do {                                                                   \
		struct cdevsw *dsw = dev_refthread(dev);                       \
		if (dsw == nullptr)                                            \
			return ENXIO;                                          \
		mtx_lock(&Giant);                                              \
		int retval = dsw->d_gianttrick->call;                          \
		mtx_unlock(&Giant);                                            \
		dev_relthread(dev);                                            \
		return retval;                                                 \
	} while (0)

int giant_open(struct cdev *dev, int oflags, int devtype, struct thread *td)
{
	GIANT_CALL(dev, d_open(dev, oflags, devtype, td));
}

int giant_fdopen(struct cdev *dev, int oflags, struct thread *td, struct file *fp)
{
	GIANT_CALL(dev, d_fdopen(dev, oflags, td, fp));
}

int giant_close(struct cdev *dev, int fflag, int devtype, struct thread *td)
{
	GIANT_CALL(dev, d_close(dev, fflag, devtype, td));
}

int giant_read(struct cdev *dev, struct uio *uio, int ioflag) { GIANT_CALL(dev, d_read(dev, uio, ioflag)); }

int giant_write(struct cdev *dev, struct uio *uio, int ioflag) { GIANT_CALL(dev, d_write(dev, uio, ioflag)); }

int giant_ioctl(struct cdev *dev, u_long cmd, void *data, int fflag, struct thread *td)
{
	GIANT_CALL(dev, d_ioctl(dev, cmd, data, fflag, td));
}

// Poll answers events, not errors: ENXIO's bits would read as ready, so a
// device destroyed meanwhile is hung up instead.
int giant_poll(struct cdev *dev, int events, struct thread *td)
{
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return POLLHUP;
	mtx_lock(&Giant);
	int revents = dsw->d_gianttrick->d_poll(dev, events, td);
	mtx_unlock(&Giant);
	dev_relthread(dev);
	return revents;
}

int giant_mmap(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot)
{
	GIANT_CALL(dev, d_mmap(dev, offset, paddr, nprot));
}

int giant_kqfilter(struct cdev *dev, struct knote *kn) { GIANT_CALL(dev, d_kqfilter(dev, kn)); }

#undef GIANT_CALL

void giant_strategy(struct bio *bp)
{
	struct cdev *dev = bp->bio_dev;
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	mtx_lock(&Giant);
	dsw->d_gianttrick->d_strategy(bp);
	mtx_unlock(&Giant);
	dev_relthread(dev);
}

// The room for a SW_NEEDGIANT switch's own copy, taken before the device
// mutex since the allocation may sleep; null when none is needed.
static struct cdevsw *prep_cdevsw_room(struct cdevsw *csw)
{
	if ((csw->d_flags & (SW_NEEDGIANT | SW_INIT)) != SW_NEEDGIANT)
		return nullptr;
	return (struct cdevsw *)malloc(sizeof(*csw), M_DEVT, M_WAITOK);
}

// Readies a switch at its first device: a driver built for another
// version is refused; a terminal's missing entries are the terminal's, any
// other missing entry its default; a SW_NEEDGIANT switch keeps its own
// copy (in room, freed when not used) and gets the Giant wrappers. Device
// lock held; false, with nothing done, when the copy needs room and none
// was given.
static bool prep_cdevsw(struct cdevsw *csw, struct cdevsw *room)
{
	mtx_assert(&devmtx, MA_OWNED);
	if (csw->d_flags & SW_INIT) {
		if (room != nullptr)
			free(room, M_DEVT);
		return true;
	}
	// Its last device went between the look and the lock: no room yet.
	if ((csw->d_flags & SW_NEEDGIANT) && csw->d_gianttrick == nullptr && room == nullptr)
		return false;
	if (csw->d_version != D_VERSION) {
		printf("WARNING: Device driver \"%s\" has wrong version %s\n", csw->d_name,
		    "and is disabled.  Recompile KLD module.");
		csw->d_open = enxio_open;
		csw->d_close = enxio_open;
		csw->d_read = enxio_rdwr;
		csw->d_write = enxio_rdwr;
		csw->d_ioctl = enxio_ioctl;
		csw->d_poll = enodev_poll;
		csw->d_mmap = enodev_mmap;
		csw->d_strategy = dead_strategy;
		csw->d_dump = enxio_dump;
		csw->d_kqfilter = enxio_kqfilter;
	}
	if (csw->d_flags & SW_TTY) {
		if (csw->d_ioctl == nullptr)
			csw->d_ioctl = ttyioctl;
		if (csw->d_read == nullptr)
			csw->d_read = ttyread;
		if (csw->d_write == nullptr)
			csw->d_write = ttywrite;
		if (csw->d_kqfilter == nullptr)
			csw->d_kqfilter = ttykqfilter;
		if (csw->d_poll == nullptr)
			csw->d_poll = ttypoll;
	}
	bool giant = (csw->d_flags & SW_NEEDGIANT) != 0;
	if (giant) {
		if (csw->d_gianttrick == nullptr) {
			memcpy(room, csw, sizeof(*csw));
			csw->d_gianttrick = room;
		} else if (room != nullptr) {
			free(room, M_DEVT);
		}
	} else if (room != nullptr) {
		free(room, M_DEVT);
	}
#define FIXUP(member, noop, wrapper)                                           \
	do {                                                                   \
		if (csw->member == nullptr)                                    \
			csw->member = noop;                                    \
		else if (giant)                                                \
			csw->member = wrapper;                                 \
	} while (0)
	FIXUP(d_open, nullop, giant_open);
	FIXUP(d_fdopen, nullptr, giant_fdopen);
	FIXUP(d_close, nullop_close, giant_close);
	FIXUP(d_read, enodev_rdwr, giant_read);
	FIXUP(d_write, enodev_rdwr, giant_write);
	FIXUP(d_ioctl, enodev_ioctl, giant_ioctl);
	FIXUP(d_poll, no_poll, giant_poll);
	FIXUP(d_mmap, enodev_mmap, giant_mmap);
	FIXUP(d_strategy, no_strategy, giant_strategy);
	FIXUP(d_kqfilter, enodev_kqfilter, giant_kqfilter);
#undef FIXUP
	if (csw->d_dump == nullptr)
		csw->d_dump = enodev_dump;
	LIST_INIT(&csw->d_devs);
	csw->d_flags |= SW_INIT;
	return true;
}

// Takes the device mutex with the switch prepared.
static void dev_lock_prepared(struct cdevsw *csw)
{
	struct cdevsw *room = prep_cdevsw_room(csw);
	dev_lock();
	while (!prep_cdevsw(csw, room)) {
		dev_unlock();
		room = (struct cdevsw *)malloc(sizeof(*csw), M_DEVT, M_WAITOK);
		dev_lock();
	}
}

// The switch's record of this minor, else fresh (put on the switch's
// list). Device lock held; an unused fresh record is the caller's to free
// once the lock is dropped.
static struct cdev *newdev(struct cdevsw *csw, uint32_t minor, struct cdev *fresh)
{
	mtx_assert(&devmtx, MA_OWNED);
	struct cdev *dev;
	LIST_FOREACH(dev, &csw->d_devs, si_list)
		if (dev->si_drv0 == minor)
			return dev;
	fresh->si_drv0 = minor;
	fresh->si_devsw = csw;
	LIST_INIT(&fresh->si_children);
	LIST_INSERT_HEAD(&csw->d_devs, fresh, si_list);
	return fresh;
}

static struct cdev *make_dev_credv(struct cdevsw *devsw, int minor, struct ucred *cr, uid_t uid, gid_t gid,
    int mode, const char *fmt, va_list ap)
{
	struct cdev *fresh = devfs_alloc();
	dev_lock_prepared(devsw);
	struct cdev *dev = newdev(devsw, (uint32_t)minor, fresh);
	if ((dev->si_flags & (SI_NAMED | SI_CHEAPCLONE)) == (SI_NAMED | SI_CHEAPCLONE)) {
		dev_unlock();
		devfs_free(fresh);
		return dev;
	}
	KASSERT(!(dev->si_flags & SI_NAMED), ("make_dev: %s made again", dev->si_name));
	int len = vsnprintf(dev->si_name, sizeof(dev->si_name), fmt, ap);
	if (len > SPECNAMELEN)
		printf("WARNING: Device name truncated! (%s)\n", dev->si_name);
	dev->si_flags |= SI_NAMED;
	(void)cr;
	dev->si_uid = uid;
	dev->si_gid = gid;
	dev->si_mode = (mode_t)mode;
	devfs_create(dev);
	dev_unlock();
	if (dev != fresh)
		devfs_free(fresh);
	return dev;
}

struct cdev *make_dev(struct cdevsw *devsw, int minor, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct cdev *dev = make_dev_credv(devsw, minor, nullptr, uid, gid, mode, fmt, ap);
	va_end(ap);
	return dev;
}

struct cdev *make_dev_cred(struct cdevsw *devsw, int minor, struct ucred *cr, uid_t uid, gid_t gid, int mode,
    const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct cdev *dev = make_dev_credv(devsw, minor, cr, uid, gid, mode, fmt, ap);
	va_end(ap);
	return dev;
}

static void dev_dependsl(struct cdev *parent, struct cdev *child)
{
	mtx_assert(&devmtx, MA_OWNED);
	child->si_parent = parent;
	child->si_flags |= SI_CHILD;
	LIST_INSERT_HEAD(&parent->si_children, child, si_siblings);
}

void dev_depends(struct cdev *parent, struct cdev *child)
{
	dev_lock();
	dev_dependsl(parent, child);
	dev_unlock();
}

struct cdev *make_dev_alias(struct cdev *pdev, const char *fmt, ...)
{
	struct cdev *dev = devfs_alloc();
	dev_lock();
	dev->si_flags |= SI_ALIAS | SI_NAMED;
	dev->si_devsw = pdev->si_devsw;
	dev->si_drv0 = pdev->si_drv0;
	dev->si_uid = pdev->si_uid;
	dev->si_gid = pdev->si_gid;
	dev->si_mode = pdev->si_mode;
	LIST_INIT(&dev->si_children);
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(dev->si_name, sizeof(dev->si_name), fmt, ap);
	va_end(ap);
	if (len > SPECNAMELEN)
		printf("WARNING: Device name truncated! (%s)\n", dev->si_name);
	devfs_create(dev);
	dev_dependsl(pdev, dev);
	dev_unlock();
	return dev;
}

// The switch of a device taken away while vnodes or descriptors still name
// it.
static int dead_close(struct cdev *, int, int, struct thread *) { return 0; }
static int dead_poll(struct cdev *, int, struct thread *) { return ENODEV; }
static struct cdevsw dead_cdevsw = {
	D_VERSION, SW_NEEDGIANT | SW_INIT, "dead", enxio_open, dead_close, enxio_rdwr, enxio_rdwr, enxio_ioctl, dead_poll,
	enxio_kqfilter, dead_strategy, nullptr, enodev_mmap, {}, nullptr, enxio_dump, nullptr,
};

void dev_refl(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	dev->si_refcount++;
}

void dev_ref(struct cdev *dev)
{
	dev_lock();
	dev->si_refcount++;
	dev_unlock();
}

void dev_rel(struct cdev *dev)
{
	dev_lock();
	KASSERT(dev->si_refcount > 0, ("dev_rel: %s has no references", dev->si_name));
	bool last = --dev->si_refcount == 0 && dev->si_devsw == &dead_cdevsw;
	dev_unlock();
	if (last)
		devfs_free(dev);
}

struct cdevsw *dev_refthread(struct cdev *dev)
{
	dev_lock();
	struct cdevsw *csw = dev->si_devsw;
	if (csw == &dead_cdevsw)
		csw = nullptr;
	if (csw != nullptr)
		dev->si_threadcount++;
	dev_unlock();
	return csw;
}

struct cdevsw *devvn_refthread(struct vnode *vp, struct cdev **devp)
{
	struct cdevsw *csw = nullptr;
	dev_lock();
	*devp = vp->v_rdev;
	if (*devp != nullptr) {
		csw = (*devp)->si_devsw;
		if (csw == &dead_cdevsw)
			csw = nullptr;
		if (csw != nullptr)
			(*devp)->si_threadcount++;
	}
	dev_unlock();
	return csw;
}

void dev_relthread(struct cdev *dev)
{
	dev_lock();
	dev->si_threadcount--;
	dev_unlock();
}

static void destroy_devl(struct cdev *dev)
{
	mtx_assert(&devmtx, MA_OWNED);
	if (dev->si_flags & SI_NAMED) {
		devfs_destroy(dev);
		dev->si_flags &= ~SI_NAMED;
	}
	if (dev->si_flags & SI_CHILD) {
		LIST_REMOVE(dev, si_siblings);
		dev->si_flags &= ~SI_CHILD;
	}
	while (!LIST_EMPTY(&dev->si_children))
		destroy_devl(LIST_FIRST(&dev->si_children));
	if (dev->si_flags & SI_CLONELIST) {
		LIST_REMOVE(dev, si_clone);
		dev->si_flags &= ~SI_CLONELIST;
	}
	// Held across the withdrawal: the list's own reference may go at any
	// mount's next population.
	dev_refl(dev);
	struct cdevsw *csw = dev->si_devsw;
	// No new thread enters; those already inside the driver finish before
	// its state may go.
	dev->si_devsw = &dead_cdevsw;
	if (csw != nullptr && csw->d_purge != nullptr && dev->si_threadcount != 0) {
		while (dev->si_threadcount != 0) {
			printf("Purging %lu threads from %s\n", (u_long)dev->si_threadcount, devtoname(dev));
			csw->d_purge(dev);
			msleep(csw, &devmtx, PRIBIO, "devprg", hz / 10);
		}
		printf("All threads purged from %s\n", devtoname(dev));
	}
	// Nobody wakes the drain: it looks again each tenth.
	while (dev->si_threadcount != 0)
		msleep(&dev->si_threadcount, &devmtx, PRIBIO, "devdrn", hz / 10);
	dev->si_drv1 = nullptr;
	dev->si_drv2 = nullptr;
	if (!(dev->si_flags & SI_ALIAS) && csw != nullptr && csw != &dead_cdevsw) {
		LIST_REMOVE(dev, si_list);
		// Its last device gone, the switch is its driver's again and is
		// readied afresh next time.
		if (LIST_EMPTY(&csw->d_devs)) {
			struct cdevsw *own = csw->d_gianttrick;
			if (own != nullptr) {
				memcpy(csw, own, sizeof(*csw));
				free(own, M_DEVT);
			}
			csw->d_flags &= ~SW_INIT;
		}
	}
	dev->si_flags &= ~SI_ALIAS;
	// The caller's reference, then the list's: the last dev_rel frees it.
	dev->si_refcount--;
	KASSERT(dev->si_refcount >= 0, ("destroy_dev: %s has no references", dev->si_name));
	if (dev->si_refcount == 0) {
		dev_unlock();
		devfs_free(dev);
		dev_lock();
	}
}

void destroy_dev(struct cdev *dev)
{
	dev_lock();
	destroy_devl(dev);
	dev_unlock();
}

// A record without a name of its own is shown by its switch and minor.
const char *devtoname(struct cdev *dev)
{
	if (dev->si_name[0] == '#' || dev->si_name[0] == '\0') {
		char *p = dev->si_name;
		size_t left = sizeof(dev->si_name);
		int n = 0;
		if (dev->si_devsw != nullptr && dev->si_devsw != &dead_cdevsw)
			n = snprintf(p, left, "(%s)", dev->si_devsw->d_name);
		if (n >= 0 && (size_t)n < left) {
			uint32_t m = minor(dev);
			snprintf(p + n, left - (size_t)n, m > 255 ? "/%#x" : "/%d", m);
		}
	}
	return dev->si_name;
}

int dev2unit(struct cdev *dev) { return dev == nullptr ? -1 : minor2unit(minor(dev)); }

// The permission bits of the node for the credential; the superuser passes.
int dev_access(struct cdev *dev, struct ucred *cred, int flags)
{
	if (cred->cr_uid == 0)
		return 0;
	mode_t shift = cred->cr_uid == dev->si_uid ? 6 : groupmember(dev->si_gid, cred) ? 3 : 0;
	mode_t bits = (mode_t)(dev->si_mode >> shift);
	if ((flags & FREAD) && !(bits & 04))
		return EACCES;
	if ((flags & FWRITE) && !(bits & 02))
		return EACCES;
	return 0;
}

int dev_stdclone(const char *name, const char **rest, const char *stem, int *unit)
{
	size_t sl = strlen(stem);
	if (strncmp(name, stem, sl) != 0)
		return 0;
	const char *p = name + sl;
	if (*p < '0' || *p > '9')
		return 0;
	// No leading zeros: "bpf01" is not unit 1's name.
	if (p[0] == '0' && p[1] >= '0' && p[1] <= '9')
		return 0;
	long u = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		u = u * 10 + (*p - '0');
		if (u > 0xffffff)
			return 0;
	}
	*unit = (int)u;
	if (rest != nullptr)
		*rest = p;
	return *p == '\0' ? 1 : 2;
}

// Clone lists.
struct clonedevs {
	LIST_HEAD(, cdev) head;
};

void clone_setup(struct clonedevs **cdp)
{
	*cdp = (struct clonedevs *)malloc(sizeof(**cdp), M_DEVBUF, M_WAITOK | M_ZERO);
	LIST_INIT(&(*cdp)->head);
}

int clone_create(struct clonedevs **cdp, struct cdevsw *csw, int *up, struct cdev **dp, int extra)
{
	KASSERT(*cdp != nullptr, ("clone_create: no clone list"));
	struct cdev *fresh = devfs_alloc();
	dev_lock_prepared(csw);
	int unit = *up;
	uint32_t want = (uint32_t)unit | (uint32_t)extra;
	int low = extra;
	struct cdev *after = nullptr, *before = nullptr, *dev;
	LIST_FOREACH(dev, &(*cdp)->head, si_clone) {
		int u = dev2unit(dev);
		if (unit != -1 && (uint32_t)u == want) {
			*dp = dev;
			dev_unlock();
			devfs_free(fresh);
			return 0;
		}
		if (unit == -1) {
			if (u != low) {
				before = dev;
				break;
			}
			low++;
			after = dev;
		} else {
			if ((uint32_t)u > want) {
				before = dev;
				break;
			}
			after = dev;
		}
	}
	if (unit == -1)
		unit = low & ~0xfff00000;
	dev = newdev(csw, unit2minor(unit | extra), fresh);
	if (dev->si_flags & SI_CLONELIST) {
		printf("dev %p (%s) is on clonelist\n", dev, dev->si_name);
		printf("unit=%d, low=%d, extra=0x%x\n", unit, low, extra);
		struct cdev *e;
		LIST_FOREACH(e, &(*cdp)->head, si_clone)
			printf("\t%p %s\n", e, e->si_name);
		panic("foo");
	}
	if (before != nullptr)
		LIST_INSERT_BEFORE(before, dev, si_clone);
	else if (after != nullptr)
		LIST_INSERT_AFTER(after, dev, si_clone);
	else
		LIST_INSERT_HEAD(&(*cdp)->head, dev, si_clone);
	dev->si_flags |= SI_CLONELIST;
	*up = unit;
	*dp = dev;
	dev_unlock();
	if (dev != fresh)
		devfs_free(fresh);
	return 1;
}

void clone_cleanup(struct clonedevs **cdp)
{
	struct clonedevs *cd = *cdp;
	if (cd == nullptr)
		return;
	dev_lock();
	while (!LIST_EMPTY(&cd->head)) {
		struct cdev *dev = LIST_FIRST(&cd->head);
		LIST_REMOVE(dev, si_clone);
		dev->si_flags &= ~SI_CLONELIST;
		destroy_devl(dev);
	}
	dev_unlock();
	free(cd, M_DEVBUF);
	*cdp = nullptr;
}
