#ifndef _SYS_FILE_H_
#define _SYS_FILE_H_

// Open files: one record per opened object (vnode, socket, pipe, event
// queue, ...), reached through the descriptors of one or more tables, and
// the operations table of each object kind.
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/types.h"

struct file;
struct knote;
struct label;
struct socket;
struct stat;
struct thread;
struct ucred;
struct uio;
struct uma_zone;
struct vnode;

// Object kinds (file.type).
inline constexpr int16_t DTYPE_NONE = 0;      // being set up
inline constexpr int16_t DTYPE_VNODE = 1;
inline constexpr int16_t DTYPE_SOCKET = 2;
inline constexpr int16_t DTYPE_PIPE = 3;
inline constexpr int16_t DTYPE_FIFO = 4;
inline constexpr int16_t DTYPE_KQUEUE = 5;
inline constexpr int16_t DTYPE_CRYPTO = 6;
inline constexpr int16_t DTYPE_MQUEUE = 7;
inline constexpr int16_t DTYPE_UNKNOWN = 8;   // no object kind of this system
inline constexpr int16_t DTYPE_SEM = 9;

// Flags of fo_read and fo_write.
inline constexpr int FOF_OFFSET = 0x1;        // use the uio's offset, not the file's

typedef int fo_rdwr_t(struct file *fp, struct uio *uio, struct ucred *active_cred, int flags, struct thread *td);
typedef int fo_ioctl_t(struct file *fp, uint32_t com, void *data, struct ucred *active_cred, struct thread *td);
typedef int fo_poll_t(struct file *fp, int events, struct ucred *active_cred, struct thread *td);
typedef int fo_kqfilter_t(struct file *fp, struct knote *kn);
typedef int fo_stat_t(struct file *fp, struct stat *sb, struct ucred *active_cred, struct thread *td);
typedef int fo_close_t(struct file *fp, struct thread *td);

struct fileops {
	fo_rdwr_t *fo_read;
	fo_rdwr_t *fo_write;
	fo_ioctl_t *fo_ioctl;
	fo_poll_t *fo_poll;
	fo_kqfilter_t *fo_kqfilter;
	fo_stat_t *fo_stat;
	fo_close_t *fo_close;
	int fo_flags;                 // DFLAG_*
};

inline constexpr int DFLAG_PASSABLE = 0x01;   // may travel in UNIX-domain messages
inline constexpr int DFLAG_SEEKABLE = 0x02;   // positioned reads and writes allowed

// Marks of the UNIX-domain descriptor collector (file.gc_flags).
inline constexpr uint16_t FMARK = 0x1;
inline constexpr uint16_t FDEFER = 0x2;
inline constexpr uint16_t FWAIT = 0x4;        // being scanned with the mutex dropped

// Locks: (l) filelist_lock; (f) the file's pool mutex, FILE_LOCK; (c) set
// by falloc or finit before the file is published, constant afterwards;
// (o) the object's own code (socket, vnode) under its locks.
struct file {
	LIST_ENTRY(file) file_link;   // (l) in filehead
	int16_t type;                 // (c) DTYPE_*
	void *data;                   // (c) the object
	uint32_t flags;               // (f) FREAD, FWRITE, FNONBLOCK, ...
	struct mtx *mtx;              // (c) from the sleep mutex pool, shared
	struct fileops *ops;          // (c)
	struct ucred *cred;           // (c) the opener's, one reference
	int32_t ref_count;            // (f) one per descriptor slot plus temporary holders
	struct vnode *vnode;          // (c) vnode and FIFO files
	off_t offset;                 // (o)
	uint16_t gc_flags;            // (f) FMARK, FDEFER, FWAIT
	int32_t msg_count;            // (f) references in flight in UNIX-domain messages
	int32_t seq_count;            // (o) sequential-access score of the vnode read/write code
	off_t next_offset;            // (o) where the next sequential access is expected
	struct label *label;          // (c)
};

LIST_HEAD(filelist, file);

static inline void FILE_LOCK(struct file *fp) { mtx_lock(fp->mtx); }
static inline void FILE_UNLOCK(struct file *fp) { mtx_unlock(fp->mtx); }

static inline void fhold_locked(struct file *fp) { fp->ref_count++; }
static inline void fhold(struct file *fp)
{
	FILE_LOCK(fp);
	fhold_locked(fp);
	FILE_UNLOCK(fp);
}

extern struct filelist filehead;
extern int openfiles;
extern struct sx filelist_lock;
extern struct mtx sigio_lock;
extern struct uma_zone *file_zone;
extern struct fileops badfileops;
// Installed by a message-queue module; called for every closed descriptor
// of a DTYPE_MQUEUE file.
struct filedesc;
extern void (*mq_fdclose)(struct thread *td, int fd, struct file *fp);

int falloc(struct thread *td, struct file **resultfp, int *resultfd);
int fdrop(struct file *fp, struct thread *td);
int fdrop_locked(struct file *fp, struct thread *td);
int closef(struct file *fp, struct thread *td);
int fget(struct thread *td, int fd, struct file **fpp);
int fget_read(struct thread *td, int fd, struct file **fpp);
int fget_write(struct thread *td, int fd, struct file **fpp);
int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp);
void fputsock(struct socket *sp);

// A held reference to a file, dropped (fdrop) when the holder leaves scope:
//	file_ref fp(td);
//	if ((error = fget(td, fd, fp.out())) != 0)
//		return error;
//	... fp->data ...
class file_ref {
public:
	explicit file_ref(struct thread *td) : td_(td) {}
	// Takes over a reference the caller holds.
	file_ref(struct thread *td, struct file *held) : td_(td), fp_(held) {}
	~file_ref() { reset(); }
	file_ref(const file_ref &) = delete;
	file_ref &operator=(const file_ref &) = delete;

	// Where a lookup stores the reference; any one held is dropped first.
	struct file **out()
	{
		reset();
		return &fp_;
	}
	struct file *get() const { return fp_; }
	struct file *operator->() const { return fp_; }
	explicit operator bool() const { return fp_ != nullptr; }
	// The object of a socket file.
	struct socket *socket() const { return (struct socket *)fp_->data; }
	// Drops the reference now; fdrop's result.
	int reset()
	{
		struct file *fp = fp_;
		fp_ = nullptr;
		return fp != nullptr ? fdrop(fp, td_) : 0;
	}
	// Hands the reference to the caller, who drops it.
	struct file *release()
	{
		struct file *fp = fp_;
		fp_ = nullptr;
		return fp;
	}

private:
	struct thread *td_;
	struct file *fp_ = nullptr;
};
// The object's status through a descriptor.
int kern_fstat(struct thread *td, int fd, struct stat *sbp);

// The object's operations; their results are the object's.
static inline int fo_read(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *td)
{
	return fp->ops->fo_read(fp, uio, cred, flags, td);
}
static inline int fo_write(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *td)
{
	return fp->ops->fo_write(fp, uio, cred, flags, td);
}
static inline int fo_ioctl(struct file *fp, uint32_t com, void *data, struct ucred *cred, struct thread *td)
{
	return fp->ops->fo_ioctl(fp, com, data, cred, td);
}
static inline int fo_poll(struct file *fp, int events, struct ucred *cred, struct thread *td)
{
	return fp->ops->fo_poll(fp, events, cred, td);
}
static inline int fo_kqfilter(struct file *fp, struct knote *kn) { return fp->ops->fo_kqfilter(fp, kn); }
static inline int fo_stat(struct file *fp, struct stat *sb, struct ucred *cred, struct thread *td)
{
	return fp->ops->fo_stat(fp, sb, cred, td);
}
static inline int fo_close(struct file *fp, struct thread *td) { return fp->ops->fo_close(fp, td); }

// Generic I/O (sys_generic.cc). Results: the byte count in td->td_retval[0].
// dofileread/dofilewrite flags: FOF_OFFSET for positioned I/O at offset.
int dofileread(struct thread *td, int fd, struct file *fp, struct uio *auio, off_t offset, int flags);
int dofilewrite(struct thread *td, int fd, struct file *fp, struct uio *auio, off_t offset, int flags);
int kern_readv(struct thread *td, int fd, struct uio *auio);
int kern_preadv(struct thread *td, int fd, struct uio *auio, off_t offset);
int kern_writev(struct thread *td, int fd, struct uio *auio);
int kern_pwritev(struct thread *td, int fd, struct uio *auio, off_t offset);
// A write from a kernel buffer.
int kern_write(struct thread *td, int fd, const void *buf, size_t nbyte);

// Argument records of the generic I/O calls: the call's 32-bit words; a
// 64-bit offset is two words, low first, after a padding word.
struct read_args {
	register_t fd;
	uvaddr_t buf;
	u_int nbyte;
};
struct write_args {
	register_t fd;
	uvaddr_t buf;
	u_int nbyte;
};
struct pread_args {
	register_t fd;
	uvaddr_t buf;
	u_int nbyte;
	register_t pad;
	u_register_t offset_lo;
	u_register_t offset_hi;
};
struct pwrite_args {
	register_t fd;
	uvaddr_t buf;
	u_int nbyte;
	register_t pad;
	u_register_t offset_lo;
	u_register_t offset_hi;
};
struct readv_args {
	register_t fd;
	uvaddr_t iovp;
	u_int iovcnt;
};
struct writev_args {
	register_t fd;
	uvaddr_t iovp;
	u_int iovcnt;
};
struct preadv_args {
	register_t fd;
	uvaddr_t iovp;
	u_int iovcnt;
	register_t pad;
	u_register_t offset_lo;
	u_register_t offset_hi;
};
struct pwritev_args {
	register_t fd;
	uvaddr_t iovp;
	u_int iovcnt;
	register_t pad;
	u_register_t offset_lo;
	u_register_t offset_hi;
};
struct ioctl_args {
	register_t fd;
	u_register_t com;
	uvaddr_t data;
};
int sys_read(struct thread *td, struct read_args *uap);
int sys_write(struct thread *td, struct write_args *uap);
int sys_pread(struct thread *td, struct pread_args *uap);
int sys_pwrite(struct thread *td, struct pwrite_args *uap);
int sys_readv(struct thread *td, struct readv_args *uap);
int sys_writev(struct thread *td, struct writev_args *uap);
int sys_preadv(struct thread *td, struct preadv_args *uap);
int sys_pwritev(struct thread *td, struct pwritev_args *uap);
int sys_ioctl(struct thread *td, struct ioctl_args *uap);

#endif
