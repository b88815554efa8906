// Character-device nodes and their descriptors. Stand-in until the device
// file system and open(2) exist: the nodes live in one list and are opened
// by name; the descriptor's operations go to the node's switch.
#include <cstdarg>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/bio.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/sysproto.h"
#include "sys/ucred.h"

MALLOC_DEFINE(M_DEVT, "cdev", "cdev storage");

static LIST_HEAD(, cdev) cdev_list = LIST_HEAD_INITIALIZER(cdev_list);

struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
{
	struct cdev *dev = (struct cdev *)malloc(sizeof(*dev), M_DEVT, M_WAITOK | M_ZERO);
	dev->si_devsw = devsw;
	dev->si_unit = unit;
	dev->si_uid = uid;
	dev->si_gid = gid;
	dev->si_mode = (mode_t)mode;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(dev->si_name, sizeof(dev->si_name), fmt, ap);
	va_end(ap);
	dev->si_refcount = 1;
	mtx_lock(&Giant);
	LIST_INSERT_HEAD(&cdev_list, dev, si_list);
	mtx_unlock(&Giant);
	return dev;
}

// The switch of a node taken away while descriptors still name it.
static int dead_open(struct cdev *, int, int, struct thread *) { return ENXIO; }
static int dead_close(struct cdev *, int, int, struct thread *) { return 0; }
static int dead_rdwr(struct cdev *, struct uio *, int) { return ENXIO; }
static int dead_ioctl(struct cdev *, u_long, void *, int, struct thread *) { return ENXIO; }
static void dead_strategy(struct bio *bp) { biofinish(bp, nullptr, ENXIO); }
static struct cdevsw dead_cdevsw = {
	0, "dead", dead_open, dead_close, dead_rdwr, dead_rdwr, dead_ioctl, nullptr, nullptr, dead_strategy,
};

static void dev_ref_locked(struct cdev *dev)
{
	dev->si_refcount++;
}

static void dev_rel(struct cdev *dev)
{
	mtx_lock(&Giant);
	bool last = --dev->si_refcount == 0;
	mtx_unlock(&Giant);
	if (last)
		free(dev, M_DEVT);
}

void destroy_dev(struct cdev *dev)
{
	mtx_lock(&Giant);
	LIST_REMOVE(dev, si_list);
	dev->si_devsw = &dead_cdevsw;
	mtx_unlock(&Giant);
	dev_rel(dev);
}

void dev_lock(void) { mtx_lock(&devmtx); }
void dev_unlock(void) { mtx_unlock(&devmtx); }

const char *devtoname(struct cdev *dev) { return dev->si_name; }
int dev2unit(struct cdev *dev) { return dev->si_unit; }

// Entry points of a switch that asks for it run under Giant.
static bool dev_giant(struct cdev *dev)
{
	if (!(dev->si_devsw->d_flags & D_NEEDGIANT))
		return false;
	mtx_lock(&Giant);
	return true;
}

static void dev_ungiant(bool giant)
{
	if (giant)
		mtx_unlock(&Giant);
}

static int devf_read(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct cdev *dev = (struct cdev *)fp->data;
	if (dev->si_devsw->d_read == nullptr)
		return ENODEV;
	bool giant = dev_giant(dev);
	int error = dev->si_devsw->d_read(dev, uio, (fp->flags & FNONBLOCK) ? IO_NDELAY : 0);
	dev_ungiant(giant);
	return error;
}

static int devf_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct cdev *dev = (struct cdev *)fp->data;
	if (dev->si_devsw->d_write == nullptr)
		return ENODEV;
	bool giant = dev_giant(dev);
	int error = dev->si_devsw->d_write(dev, uio, (fp->flags & FNONBLOCK) ? IO_NDELAY : 0);
	dev_ungiant(giant);
	return error;
}

static int devf_ioctl(struct file *fp, uint32_t com, void *data, struct ucred *, struct thread *td)
{
	struct cdev *dev = (struct cdev *)fp->data;
	if (dev->si_devsw->d_ioctl == nullptr)
		return ENOTTY;
	bool giant = dev_giant(dev);
	int error = dev->si_devsw->d_ioctl(dev, com, data, (int)fp->flags, td);
	dev_ungiant(giant);
	// A command no layer of the driver took is not the device's.
	return error == ENOIOCTL ? ENOTTY : error;
}

static int devf_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct cdev *dev = (struct cdev *)fp->data;
	if (dev->si_devsw->d_poll == nullptr)
		return 0;
	bool giant = dev_giant(dev);
	int revents = dev->si_devsw->d_poll(dev, events, td);
	dev_ungiant(giant);
	return revents;
}

static int devf_kqfilter(struct file *fp, struct knote *kn)
{
	struct cdev *dev = (struct cdev *)fp->data;
	if (dev->si_devsw->d_kqfilter == nullptr)
		return EOPNOTSUPP;
	bool giant = dev_giant(dev);
	int error = dev->si_devsw->d_kqfilter(dev, kn);
	dev_ungiant(giant);
	return error;
}

static int devf_stat(struct file *fp, struct stat *sb, struct ucred *, struct thread *)
{
	struct cdev *dev = (struct cdev *)fp->data;
	bzero(sb, sizeof(*sb));
	sb->st_mode = S_IFCHR | dev->si_mode;
	sb->st_uid = dev->si_uid;
	sb->st_gid = dev->si_gid;
	return 0;
}

static int devf_close(struct file *fp, struct thread *td)
{
	struct cdev *dev = (struct cdev *)fp->data;
	int error = 0;
	if (dev->si_devsw->d_close != nullptr) {
		bool giant = dev_giant(dev);
		error = dev->si_devsw->d_close(dev, (int)fp->flags, S_IFCHR, td);
		dev_ungiant(giant);
	}
	fp->data = nullptr;
	dev_rel(dev);
	return error;
}

static struct fileops devfs_ops_f = {
	devf_read, devf_write, devf_ioctl, devf_poll, devf_kqfilter, devf_stat, devf_close, 0,
};
static struct fileops devfs_disk_ops_f = {
	devf_read, devf_write, devf_ioctl, devf_poll, devf_kqfilter, devf_stat, devf_close, DFLAG_SEEKABLE,
};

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

static struct cdev *dev_lookup(const char *name)
{
	struct cdev *dev;
	mtx_lock(&Giant);
	LIST_FOREACH(dev, &cdev_list, si_list)
		if (strcmp(dev->si_name, name) == 0)
			break;
	if (dev != nullptr)
		dev_ref_locked(dev);
	mtx_unlock(&Giant);
	return dev;
}

using dev_clone_fn = void (*)(void *, struct ucred *, const char *, int, struct cdev **);

int devfs_open(struct thread *td, const char *name, int flags, int *fdp)
{
	struct cdev *dev = dev_lookup(name);
	if (dev == nullptr) {
		eventhandler_invoke<dev_clone_fn>("dev_clone", td->td_ucred, name, (int)strlen(name), &dev);
		if (dev == nullptr)
			return ENOENT;
		mtx_lock(&Giant);
		dev_ref_locked(dev);
		mtx_unlock(&Giant);
	}
	// The descriptor holds the node until its close, so a node taken away
	// meanwhile is never freed under it.
	int error = dev_access(dev, td->td_ucred, flags);
	if (error != 0) {
		dev_rel(dev);
		return error;
	}
	struct file *fp;
	int fd;
	if ((error = falloc(td, &fp, &fd)) != 0) {
		dev_rel(dev);
		return error;
	}
	if (dev->si_devsw->d_open != nullptr) {
		bool giant = dev_giant(dev);
		error = dev->si_devsw->d_open(dev, flags, S_IFCHR, td);
		dev_ungiant(giant);
	}
	struct filedesc *fdp_tab = td->td_proc->p_fd;
	if (error != 0) {
		fdclose(fdp_tab, fp, fd, td);
		fdrop(fp, td);
		dev_rel(dev);
		return error;
	}
	FILEDESC_LOCK_FAST(fdp_tab);
	fp->data = dev;
	fp->flags = (uint32_t)(flags & (FREAD | FWRITE | FNONBLOCK));
	fp->ops = (dev->si_devsw->d_flags & D_DISK) ? &devfs_disk_ops_f : &devfs_ops_f;
	fp->type = DTYPE_VNODE;
	FILEDESC_UNLOCK_FAST(fdp_tab);
	fdrop(fp, td);
	*fdp = fd;
	return 0;
}

// open(2) of device nodes: the one kind of path there is, "/dev/" and a
// node's name.
int sys_open(struct thread *td, struct open_args *uap)
{
	char path[SPECNAMELEN + 6];
	size_t done;
	int error = copyinstr(uap->path, path, sizeof(path), &done);
	if (error == ENAMETOOLONG)
		return ENOENT;
	if (error != 0)
		return error;
	static constexpr char prefix[] = "/dev/";
	if (strncmp(path, prefix, sizeof(prefix) - 1) != 0 || path[sizeof(prefix) - 1] == '\0')
		return ENOENT;
	int oflags = (int)uap->flags;
	if ((oflags & O_ACCMODE) == O_ACCMODE)
		return EINVAL;
	int fd;
	error = devfs_open(td, path + sizeof(prefix) - 1, (int)FFLAGS(oflags), &fd);
	if (error == 0)
		td->td_retval[0] = fd;
	return error;
}
