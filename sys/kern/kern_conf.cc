// Character devices: records bound to their driver's switch, made and
// destroyed here and published in the device file system.
#include <cstdarg>

#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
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

struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
{
	struct cdev *dev = devfs_alloc();
	dev->si_devsw = devsw;
	dev->si_unit = unit;
	dev->si_uid = uid;
	dev->si_gid = gid;
	dev->si_mode = (mode_t)mode;
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(dev->si_name, sizeof(dev->si_name), fmt, ap);
	va_end(ap);
	if (len > SPECNAMELEN)
		printf("WARNING: Device name truncated! (%s)\n", dev->si_name);
	dev_lock();
	dev->si_flags |= SI_NAMED;
	devfs_create(dev);
	dev_unlock();
	return dev;
}

// The switch of a device taken away while vnodes or descriptors still name
// it.
static int dead_open(struct cdev *, int, int, struct thread *) { return ENXIO; }
static int dead_close(struct cdev *, int, int, struct thread *) { return 0; }
static int dead_rdwr(struct cdev *, struct uio *, int) { return ENXIO; }
static int dead_ioctl(struct cdev *, u_long, void *, int, struct thread *) { return ENXIO; }
static void dead_strategy(struct bio *bp) { biofinish(bp, nullptr, ENXIO); }
static struct cdevsw dead_cdevsw = {
	0, "dead", dead_open, dead_close, dead_rdwr, dead_rdwr, dead_ioctl, nullptr, nullptr, dead_strategy,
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

void destroy_dev(struct cdev *dev)
{
	dev_lock();
	// Held across the withdrawal: the list's own reference may go at any
	// mount's next population.
	dev_refl(dev);
	devfs_destroy(dev);
	dev->si_flags &= ~SI_NAMED;
	dev->si_devsw = &dead_cdevsw;
	dev_unlock();
	dev_rel(dev);
}

const char *devtoname(struct cdev *dev) { return dev->si_name; }
int dev2unit(struct cdev *dev) { return dev->si_unit; }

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

bool dev_stdclone(const char *name, int namelen, const char *stem, int *unit)
{
	int sl = (int)strlen(stem);
	if (namelen <= sl || strncmp(name, stem, (size_t)sl) != 0)
		return false;
	// No leading zeros: "bpf01" is not unit 1's name.
	if (name[sl] == '0' && namelen > sl + 1)
		return false;
	long u = 0;
	for (int i = sl; i < namelen; i++) {
		if (name[i] < '0' || name[i] > '9')
			return false;
		u = u * 10 + (name[i] - '0');
		if (u > 0xffffff)
			return false;
	}
	*unit = (int)u;
	return true;
}
