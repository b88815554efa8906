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

typedef void d_purge_t(struct cdev *dev);
// The physical address behind byte offset of the device, for a mapping
// with protection nprot: 0, or an error when that page may not be mapped.
typedef int d_mmap_t(struct cdev *dev, vm_offset_t offset, vm_paddr_t *paddr, int nprot);

// A driver's switch carries the version it was built for; another is
// refused at its first device.
inline constexpr uint32_t D_VERSION = 0x17032005;

inline constexpr uint32_t SW_DISK = 0x00000002;        // a disk node: positioned reads and writes
inline constexpr uint32_t SW_TTY = 0x00000004;         // a terminal: missing entries are the terminal's
inline constexpr uint32_t SW_MEM = 0x00000008;         // a memory device
inline constexpr uint32_t SW_TRACKCLOSE = 0x00080000;  // the driver sees every close, not the last only
inline constexpr uint32_t SW_MMAP_ANON = 0x00100000;   // mapping it gives anonymous memory
inline constexpr uint32_t SW_PSEUDO = 0x00200000;      // no hardware behind it
inline constexpr uint32_t SW_NEEDGIANT = 0x00400000;   // entry points run under Giant
inline constexpr uint32_t SW_INIT = 0x80000000;        // prepared: defaults filled in
// Drivers written before the switch's flags had their own names.
inline constexpr uint32_t D_DISK = SW_DISK, D_TTY = SW_TTY, D_MEM = SW_MEM, D_TRACKCLOSE = SW_TRACKCLOSE,
			  D_MMAP_ANON = SW_MMAP_ANON, D_PSEUDO = SW_PSEUDO, D_NEEDGIANT = SW_NEEDGIANT;

struct file;
typedef int d_fdopen_t(struct cdev *dev, int oflags, struct thread *td, struct file *fp);
typedef int d_dump_t(void *priv, void *virtual_addr, vm_paddr_t physical, off_t offset, size_t length);

struct cdev;
LIST_HEAD(cdev_list, cdev);

struct cdevsw {
	uint32_t d_version;       // D_VERSION
	uint32_t d_flags;         // SW_NEEDGIANT, SW_DISK, SW_TTY, SW_TRACKCLOSE, ...
	const char *d_name;
	d_open_t *d_open;
	d_close_t *d_close;
	d_rdwr_t *d_read;
	d_rdwr_t *d_write;
	d_ioctl_t *d_ioctl;
	d_poll_t *d_poll;
	d_kqfilter_t *d_kqfilter;
	d_strategy_t *d_strategy;  // block requests of disk nodes (physio)
	d_purge_t *d_purge;        // asked to let the threads inside go at destruction
	d_mmap_t *d_mmap;          // pages of its mappings (the device pager)
	struct cdev_list d_devs;   // (d) the devices of this switch, not aliases
	d_fdopen_t *d_fdopen;      // open with the descriptor being made; tried before d_open
	d_dump_t *d_dump;          // a crash dump's writes
	// (d) With SW_NEEDGIANT, the switch as its driver supplied it: the
	// entry points here take Giant and call its own.
	struct cdevsw *d_gianttrick;
};

inline constexpr int SPECNAMELEN = 63;
inline constexpr uint32_t SI_CANDELETE = 0x1;
inline constexpr uint32_t DFLTPHYS = 64 * 1024;

inline constexpr uint32_t SI_ALIAS = 0x2;      // a second name of another device
inline constexpr uint32_t SI_NAMED = 0x4;      // published in the device file system
inline constexpr uint32_t SI_CHEAPCLONE = 0x8; // made again for the same minor: the same record
inline constexpr uint32_t SI_CHILD = 0x10;     // on its parent's list of children
inline constexpr uint32_t SI_CLONELIST = 0x200; // on a clone list

struct cdev {
	void *si_priv;            // the device file system's record (struct cdev_priv)
	struct cdevsw *si_devsw;
	uint32_t si_drv0;         // the minor number
	uid_t si_uid;
	gid_t si_gid;
	mode_t si_mode;
	void *si_drv1;
	void *si_drv2;
	uint32_t si_iosize_max;   // largest single transfer of physio, 0: DFLTPHYS
	uint32_t si_flags;        // (d) SI_*
	int32_t si_usecount;      // (d) use references of every vnode of the device
	int32_t si_refcount;      // (d) the device file system's list's and each vnode's
	int32_t si_threadcount;   // (d) threads inside the driver through this device
	struct timespec si_atime, si_ctime, si_mtime;
	LIST_ENTRY(cdev) si_list;       // (d) on its switch's d_devs
	LIST_ENTRY(cdev) si_clone;      // (d) on a clone list
	struct cdev_list si_children;   // (d) aliases and dependants
	LIST_ENTRY(cdev) si_siblings;   // (d) among its parent's children
	struct cdev *si_parent;
	char si_name[SPECNAMELEN + 1];
	void *cdev_snapdata;      // a UFS mount's active snapshots, null without any
};

// Minor numbers keep bits 8 to 15 clear: a unit's low byte, then the rest
// of it 8 bits further up.
static inline uint32_t unit2minor(int unit) { return ((uint32_t)unit & 0xff) | (((uint32_t)unit >> 8) << 16); }
static inline int minor2unit(uint32_t minor) { return (int)((minor & 0xff) | ((minor >> 8) & 0xffff00)); }
static inline uint32_t minor(struct cdev *dev) { return dev == nullptr ? ~0u : dev->si_drv0 & 0xffff00ff; }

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

// Creates the node "name" (printf format) of the given minor number served
// by devsw; waits for memory. A named record of the same switch and minor
// marked SI_CHEAPCLONE is returned as it is.
struct cdev *make_dev(struct cdevsw *devsw, int minor, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
struct cdev *make_dev_cred(struct cdevsw *devsw, int minor, struct ucred *cr, uid_t uid, gid_t gid, int mode,
    const char *fmt, ...) __attribute__((format(printf, 7, 8)));
// A second name of dev, destroyed with it.
struct cdev *make_dev_alias(struct cdev *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Makes child go when parent does.
void dev_depends(struct cdev *parent, struct cdev *child);
// Takes the node away: it leaves the device file system (at each mount's
// next look), its open descriptors answer ENXIO from then on, and the
// record goes with the last reference. Its dependants go first; the
// threads inside its driver finish before it returns.
void destroy_dev(struct cdev *dev);
// Raw I/O of a disk node: the transfer in pieces of si_iosize_max through
// the switch's strategy routine.
int physio(struct cdev *dev, struct uio *uio, int ioflag);
const char *devtoname(struct cdev *dev);
// The number a program sees for the device (stat's st_rdev).
uint32_t dev2udev(struct cdev *dev);
// The node's permission bits for cred and FREAD/FWRITE: 0 or EACCES; the
// superuser passes.
struct ucred;
int dev_access(struct cdev *dev, struct ucred *cred, int flags);
int dev2unit(struct cdev *dev);

// 0 unless name starts with stem and a decimal unit (no leading zero, at
// most 0xffffff), which goes to *unit; then 1 when the name ends there, 2
// when more follows (*rest points at it).
int dev_stdclone(const char *name, const char **rest, const char *stem, int *unit);

// Clone lists: the devices of a cloning driver in unit order.
struct clonedevs;
void clone_setup(struct clonedevs **cdp);
void clone_cleanup(struct clonedevs **cdp);
// The device of unit *up | extra (-1: the lowest free unit, stored in
// *up): 0 with an existing one in *dp, or 1 with a new unnamed record for
// make_dev to name.
int clone_create(struct clonedevs **cdp, struct cdevsw *csw, int *up, struct cdev **dp, int extra);

// Defaults of a switch's missing entries: open and close succeed, poll
// finds a device always ready, a block request ends with ENODEV.
d_open_t nullop;
d_poll_t no_poll;
d_strategy_t no_strategy;

// The entry points of a SW_NEEDGIANT switch once it is prepared: each
// counts its thread in, takes Giant and calls the driver's own (ENXIO for
// a destroyed device).
d_open_t giant_open;
d_fdopen_t giant_fdopen;
d_close_t giant_close;
d_rdwr_t giant_read;
d_rdwr_t giant_write;
d_ioctl_t giant_ioctl;
d_poll_t giant_poll;
d_mmap_t giant_mmap;
d_strategy_t giant_strategy;
d_kqfilter_t giant_kqfilter;

#endif
