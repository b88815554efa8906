#ifndef _SYS_CONF_H_
#define _SYS_CONF_H_

// Character devices: a switch of entry points and the named nodes that use
// it. Stand-in until the device file system and open(2) exist: nodes are
// kept in one list and opened by name into a descriptor (devfs_open).
#include "sys/ioflag.h"
#include "sys/queue.h"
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


struct cdevsw {
	uint32_t d_flags;         // D_NEEDGIANT, D_DISK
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

struct cdev {
	LIST_ENTRY(cdev) si_list;
	struct cdevsw *si_devsw;
	int si_unit;
	uid_t si_uid;
	gid_t si_gid;
	mode_t si_mode;
	void *si_drv1;
	void *si_drv2;
	uint32_t si_iosize_max;   // largest single transfer of physio, 0: DFLTPHYS
	uint32_t si_flags;        // SI_CANDELETE
	int32_t si_usecount;      // (d) use references of every vnode of the device
	int32_t si_refcount;      // (Giant) the node's own and each open descriptor's
	char si_name[SPECNAMELEN + 1];
};

// The device mutex: device records and their use counts (d).
void dev_lock(void);
void dev_unlock(void);
// The use count of a device, read under the device mutex.
int count_dev(struct cdev *dev);

// Creates the node "name" (printf format) served by devsw; waits for memory.
struct cdev *make_dev(struct cdevsw *devsw, int unit, uid_t uid, gid_t gid, int mode, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Takes the node away: it leaves the name list at once, its open
// descriptors answer ENXIO from then on, and the record goes with the last
// of them.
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

// Opens the node "name" (without "/dev/") for td with FREAD/FWRITE/
// FNONBLOCK flags: the node's permission bits, then its open entry; the new
// descriptor in *fdp. ENOENT for no such node, EACCES when refused. A name
// no node has is offered to the "dev_clone" handlers first:
//   void handler(void *arg, struct ucred *, const char *name, int namelen, struct cdev **dev)
// which may make the node and leave it in *dev.
int devfs_open(struct thread *td, const char *name, int flags, int *fdp);

#endif
