#ifndef _TESTS_SYS_KERN_KT_FILES_H_
#define _TESTS_SYS_KERN_KT_FILES_H_

// A test object behind descriptors: a byte buffer to read and write, a
// readiness mask for poll with a select record, and a log of the
// operations the descriptor layer called.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ioccom.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"

struct tobj {
	char buf[512];
	int len;                  // bytes written
	int rpos;                 // next byte to read
	int ready;                // events poll reports
	int short_read_error;     // read: move half of the request, then fail with this
	uint32_t fail_cmd;        // ioctl: this command fails with ENOTTY
	int write_error;          // write: fails with this, moving nothing
	struct selinfo sel;
	int reads, writes, closes, polls;
	int ioctls;
	uint32_t cmds[8];         // the ioctl commands, in order
	int args[8];              // their integer arguments
	int last_read_flags;
	off_t last_read_offset;
};

static inline int tobj_read(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *)
{
	struct tobj *o = (struct tobj *)fp->data;
	o->reads++;
	o->last_read_flags = flags;
	o->last_read_offset = uio->uio_offset;
	int n = o->len - o->rpos;
	if (n > uio->uio_resid)
		n = uio->uio_resid;
	if (o->short_read_error != 0)
		n = uio->uio_resid / 2;
	int error = uiomove(o->buf + o->rpos, n, uio);
	o->rpos += n;
	return error != 0 ? error : o->short_read_error;
}

static inline int tobj_write(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	struct tobj *o = (struct tobj *)fp->data;
	o->writes++;
	if (o->write_error != 0)
		return o->write_error;
	int n = uio->uio_resid;
	if (n > (int)sizeof(o->buf) - o->len)
		return ENOSPC;
	int error = uiomove(o->buf + o->len, n, uio);
	if (error == 0)
		o->len += n;
	return error;
}

static inline int tobj_ioctl(struct file *fp, uint32_t com, void *data, struct ucred *, struct thread *)
{
	struct tobj *o = (struct tobj *)fp->data;
	if (o->ioctls < 8) {
		o->cmds[o->ioctls] = com;
		o->args[o->ioctls] = *(int *)data;
	}
	o->ioctls++;
	if ((com & IOC_OUT) && IOCPARM_LEN(com) >= 4)
		*(int *)data = 77;
	return com == o->fail_cmd ? ENOTTY : 0;
}

static inline int tobj_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct tobj *o = (struct tobj *)fp->data;
	o->polls++;
	int revents = events & o->ready;
	if (revents == 0)
		selrecord(td, &o->sel);
	return revents;
}

static inline int tobj_kqfilter(struct file *, struct knote *) { return EINVAL; }
static inline int tobj_stat(struct file *, struct stat *sb, struct ucred *, struct thread *)
{
	sb->st_dev = 0x11223344;
	sb->st_ino = 7;
	sb->st_mode = S_IFSOCK | 0644;
	sb->st_nlink = 1;
	sb->st_uid = 1001;
	sb->st_gid = 1002;
	sb->st_atimespec = {100, 5};
	sb->st_size = 0x123456789LL;
	sb->st_blksize = 4096;
	return 0;
}
static inline int tobj_close(struct file *fp, struct thread *)
{
	((struct tobj *)fp->data)->closes++;
	return 0;
}

inline struct fileops tobj_ops = {tobj_read, tobj_write, tobj_ioctl, tobj_poll, tobj_kqfilter, tobj_stat,
    tobj_close, DFLAG_PASSABLE};
inline struct fileops tobj_seekable_ops = {tobj_read, tobj_write, tobj_ioctl, tobj_poll, tobj_kqfilter, tobj_stat,
    tobj_close, DFLAG_PASSABLE | DFLAG_SEEKABLE};

// Opens o in the current process's table; returns the descriptor or -errno.
static inline int kt_open(struct tobj *o, uint32_t fflags = FREAD | FWRITE, struct fileops *ops = &tobj_ops,
    int16_t type = DTYPE_PIPE)
{
	struct thread *td = curthread;
	struct file *fp;
	int fd;
	int error = falloc(td, &fp, &fd);
	if (error != 0)
		return -error;
	fp->data = o;
	fp->flags = fflags;
	fp->type = type;
	fp->ops = ops;
	fdrop(fp, td);
	return fd;
}

// The file at a descriptor of the current table, or null.
static inline struct file *kt_file(int fd)
{
	struct filedesc *fdp = curthread->td_proc->p_fd;
	return fd >= 0 && fd < fdp->nfiles ? fdp->files[fd] : nullptr;
}

// Sets the soft descriptor limit of the current process.
static inline void kt_set_nofile(int64_t v)
{
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur = v;
	PROC_UNLOCK(p);
}

#endif
