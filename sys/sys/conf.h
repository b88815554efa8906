#ifndef _SYS_CONF_H_
#define _SYS_CONF_H_

// Character devices: a switch of entry points and the named devices that
// use it. The device file system allocates, publishes and frees the
// records (sys/fs/devfs); open(2) reaches them by name through lookup.
#include "sys/ioflag.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct cdev;
struct thread;
struct uio;

typedef int d_open_t(struct cdev *dev, int oflags, int devtype, struct thread *td);
typedef int d_close_t(struct cdev *dev, int fflag, int devtype, struct thread *td);
typedef int d_rdwr_t(struct cdev *dev, struct uio *uio, int ioflag);
typedef int d_ioctl_t(struct cdev *dev, u_long cmd, void *data, int fflag, struct thread *td);
typedef int d_poll_t(struct cdev *dev, int events, struct thread *td);
struct knote;
typedef int d_kqfilter_t(struct cdev *dev, struct knote *kn);
struct bio;
typedef void d_strategy_t(struct bio *bp);

inline constexpr uint32_t D_NEEDGIANT = 0x00400000;   // entry points run under Giant
inline constexpr uint32_t D_DISK = 0x00000002;        // a disk node: positioned reads and writes
inline constexpr uint32_t D_TTY = 0x00000004;         // a terminal
inline constexpr uint32_t D_TRACKCLOSE = 0x00080000;  // the driver sees every close, not the last only


struct cdevsw {
	uint32_t d_flags;         // D_NEEDGIANT, D_DISK, D_TTY, D_TRACKCLOSE
	const char *d_name;
	d_open_t *d_open;
	d_close_t *d_close;
	d_rdwr_t *d_read;
	d_rdwr_t *d_write;
	d_ioctl_t *d_ioctl;
	d_poll_t *d_poll;
	d_kqfilter_t *d_kqfilter;  // null: kernel events are not offered
	d_strategy_t *d_strategy;  // block requests of disk nodes (physio)
};

inline constexpr int SPECNAMELEN = 63;
inline constexpr uint32_t SI_CANDELETE = 0x1;
inline constexpr uint32_t DFLTPHYS = 64 * 1024;

inline constexpr uint32_t SI_ALIAS = 0x2;      // a second name of another device
inline constexpr uint32_t SI_NAMED = 0x4;      // published in the device file system

struct cdev {
	void *si_priv;            // the device file system's record (struct cdev_priv)
	struct cdevsw *si_devsw;
	int si_unit;
	uid_t si_uid;
	gid_t si_gid;
	mode_t si_mode;
	void *si_drv1;
	void *si_drv2;
	uint32_t si_iosize_max;   // largest single transfer of physio, 0: DFLTPHYS
	uint32_t si_flags;        // SI_CANDELETE, SI_ALIAS, SI_NAMED
	int32_t si_usecount;      // (d) use references of every vnode of the device
	int32_t si_refcount;      // (d) the device file system's list's and each vnode's
	int32_t si_threadcount;   // (d) threads inside the driver through this device
	struct timespec si_atime, si_ctime, si_mtime;
	char si_name[SPECNAMELEN + 1];
};

// The device mutex: device records and their use counts (d).
void dev_lock(void);
void dev_unlock(void);
// The use count of a device, read under the device mutex.
int count_dev(struct cdev *dev);

// References of a device record; the last one of a destroyed device frees
// it. dev_refl with the device lock held.
void dev_ref(struct cdev *dev);
void dev_refl(struct cdev *dev);
void dev_rel(struct cdev *dev);
// The switch of a live device with one more thread counted inside it, or
// null when the device has been destroyed; dev_relthread uncounts it.
struct vnode;
struct cdevsw *dev_refthread(struct cdev *dev);
struct cdevsw *devvn_refthread(struct vnode *vp, struct cdev **devp);
void dev_relthread(struct cdev *dev);

// The device file system's side of a device record (sys/fs/devfs):
// allocation, publication (device lock held), withdrawal (device lock
// held) and release.
struct cdev *devfs_alloc(void);
void devfs_create(struct cdev *dev);
void devfs_destroy(struct cdev *dev);
void devfs_free(struct cdev *dev);
// Gives a live device a new owner, group and mode, in its record and in
// every mount's node of it (a pseudo-terminal's slave follows its
// master's opener).
void dev_setowner(struct cdev *dev, uid_t uid, gid_t gid, mode_t mode);

// Creates the node "name" (printf format) served by devsw; waits for memory.
struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Takes the node away: it leaves the device file system (at each mount's
// next look), its open descriptors answer ENXIO from then on, and the
// record goes with the last reference.
void destroy_dev(struct cdev *dev);
// Raw I/O of a disk node: the transfer in pieces of si_iosize_max through
// the switch's strategy routine.
int physio(struct cdev *dev, struct uio *uio, int ioflag);
const char *devtoname(struct cdev *dev);
// The node's permission bits for cred and FREAD/FWRITE: 0 or EACCES; the
// superuser passes.
struct ucred;
int dev_access(struct cdev *dev, struct ucred *cred, int flags);
int dev2unit(struct cdev *dev);

// True when name (namelen bytes) is stem followed by a decimal unit
// number, which goes to *unit.
bool dev_stdclone(const char *name, int namelen, const char *stem, int *unit);

#endif
