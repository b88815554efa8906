// Files behind descriptors, over the tests' memory file system, where the
// calls meet what no program reads: path buffers, the descriptor's table
// and flags, kernel file I/O, write suspension, dead vnodes, a named pipe's
// pair, vnode filters and lock marks. What a program sees of opening,
// reading, writing, pipes, events, locks and file handles runs as
// usr/tests/vnfiles on the root's UFS.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/vm/uma_int.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_uio.h"
#include "tests/sys/kern/kt_user.h"

namespace {

struct vn_world {
	struct mount *mp;
	struct vnode *root;
	struct ktfs_node *top;
	vn_world()
	{
		root = ktfs_make_root(&mp);
		top = ktfs_root_node(mp);
	}
};

int u_write(int fd, const void *buf, size_t len, register_t *done = nullptr)
{
	uvaddr_t u = kt_umem(len);
	copyout(buf, u, len);
	return kt_sc(SYS_write, {(register_t)fd, (register_t)u, (register_t)len}, done);
}

int u_read(int fd, void *buf, size_t len, register_t *done)
{
	uvaddr_t u = kt_umem(len);
	int error = kt_sc(SYS_read, {(register_t)fd, (register_t)u, (register_t)len}, done);
	if (error == 0)
		copyin(u, buf, (size_t)*done);
	return error;
}

int u_close(int fd) { return kt_sc(SYS_close, {(register_t)fd}); }

struct file *fd_file(int fd)
{
	struct file *fp;
	if (fget(curthread, fd, &fp) != 0)
		return nullptr;
	fdrop(fp, curthread);
	return fp;
}

struct vnode *fd_vnode(int fd)
{
	struct file *fp = fd_file(fd);
	return fp != nullptr ? fp->vnode : nullptr;
}

}  // namespace

// ---- Opening.

// Opens and their errors run as usr/tests/vnfiles; what vn_open hands
// back is the kernel's.
KTEST(VnOpen, OCreatOfAnExistingFileForgetsTheFlag)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "file", VREG);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, 0, 1, "/file", curthread);
	int flags = (int)FFLAGS(O_CREAT | O_RDWR);
	KT_ASSERT_EQ(vn_open(&nd, &flags, 0644, -1), 0);
	KT_EXPECT_EQ(flags & O_CREAT, 0);
	KT_EXPECT_EQ(ktfs_counts.creates, 0);
	KT_EXPECT_EQ(nd.ni_vp->v_writecount, 1);
	VOP_UNLOCK(nd.ni_vp, 0, curthread);
	KT_EXPECT_EQ(vn_close(nd.ni_vp, flags, curthread->td_ucred, curthread), 0);
}

namespace {
uma_zone_t namei_zone_found;
void find_namei(uma_zone_t z)
{
	if (strcmp(z->uz_name, "NAMEI") == 0)
		namei_zone_found = z;
}
// Path buffers out of their zone, the processors' caches counted.
int namei_bufs(void)
{
	zone_foreach(find_namei);
	return uma_zone_get_cur(namei_zone_found);
}
}  // namespace

KTEST(VnOpen, CreatingOpensGiveBackTheirPathBuffers)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "there", VREG);
	int before = namei_bufs();
	char path[16];
	for (int i = 0; i < 8; i++) {
		snprintf(path, sizeof(path), "/new%d", i);
		int error;
		for (const char *p : {(const char *)path, "/there"}) {
			int fd = kt_vn_openfd(p, O_CREAT | O_RDWR, 0644, &error);
			KT_ASSERT_TRUE(fd >= 0);
			u_close(fd);
		}
		KT_EXPECT_EQ(kt_vn_openfd("/there", O_CREAT | O_EXCL | O_RDWR, 0644, &error), -1);
		KT_EXPECT_EQ(error, EEXIST);
	}
	KT_EXPECT_EQ(ktfs_counts.creates, 8);
	KT_EXPECT_EQ(namei_bufs(), before);
}

// A lookup for create, delete or rename keeps the path buffer that the
// directory operation reads the name from; a plain lookup, or a create
// that found the name, gives it back at once.
KTEST(VnOpen, LookupKeepsTheLastNameForTheDirectoryOperation)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "there", VREG);
	struct {
		uint32_t op;
		const char *path;
		bool kept;
	} cases[] = {
	    {NAMEI_LOOKUP, "/there", false},
	    {NAMEI_CREATE, "/there", false},
	    {NAMEI_CREATE, "/missing", true},
	    {NAMEI_DELETE, "/there", true},
	    {NAMEI_RENAME, "/there", true},
	    {NAMEI_RENAME, "/missing", true},
	};
	int before = namei_bufs();
	for (auto &c : cases) {
		struct nameidata nd;
		NDINIT(&nd, c.op, LOCKDIR | LOCKRESULT, 1, c.path, curthread);
		KT_ASSERT_EQ(namei(&nd), 0);
		bool kept = (nd.ni_cnd.cn_flags & HASPATHBUF) != 0;
		KT_EXPECT_EQ(kept, c.kept);
		KT_EXPECT_EQ(namei_bufs(), before + (c.kept ? 1 : 0));
		if (kept) {
			KT_EXPECT_EQ(nd.ni_cnd.cn_namelen, (int)strlen(c.path) - 1);
			KT_EXPECT_EQ(strncmp(nd.ni_cnd.cn_nameptr, c.path + 1, (size_t)nd.ni_cnd.cn_namelen), 0);
		}
		NDFREE(&nd, 0);
		KT_EXPECT_EQ(namei_bufs(), before);
	}
}

// The name-changing calls give back every path buffer, whether the
// file system does the operation or refuses it. (The tests' file system
// has no rename, whose operation would own the vnodes.)
KTEST(VnOpen, NameCallsGiveBackTheirPathBuffers)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "file", VREG);
	ktfs_add(w.mp, w.top, "dir", VDIR);
	struct thread *td = curthread;
	int before = namei_bufs();
	struct {
		const char *what;
		int (*call)(struct thread *);
	} calls[] = {
	    {"mkdir new", [](struct thread *t) { return kern_mkdir(t, "/newdir", UIO_SYSSPACE, 0755); }},
	    {"mkdir existing", [](struct thread *t) { return kern_mkdir(t, "/dir", UIO_SYSSPACE, 0755); }},
	    {"mkfifo", [](struct thread *t) { return kern_mkfifo(t, "/fifo", UIO_SYSSPACE, 0644); }},
	    {"mknod", [](struct thread *t) { return kern_mknod(t, "/node", UIO_SYSSPACE, S_IFCHR | 0600, 0); }},
	    {"mknod whiteout", [](struct thread *t) { return kern_mknod(t, "/wh", UIO_SYSSPACE, S_IFWHT, 0); }},
	    {"symlink", [](struct thread *t) { return kern_symlink(t, "/file", "/link", UIO_SYSSPACE); }},
	    {"link", [](struct thread *t) { return kern_link(t, "/file", "/hard", UIO_SYSSPACE); }},
	    {"link existing", [](struct thread *t) { return kern_link(t, "/file", "/dir", UIO_SYSSPACE); }},
	    {"unlink", [](struct thread *t) { return kern_unlink(t, "/file", UIO_SYSSPACE); }},
	    {"unlink missing", [](struct thread *t) { return kern_unlink(t, "/nothing", UIO_SYSSPACE); }},
	    {"rmdir", [](struct thread *t) { return kern_rmdir(t, "/dir", UIO_SYSSPACE); }},
	    {"rename onto", [](struct thread *t) { return kern_rename(t, "/file", "/file", UIO_SYSSPACE); }},
	    {"rename missing", [](struct thread *t) { return kern_rename(t, "/nothing", "/x", UIO_SYSSPACE); }},
	};
	for (auto &c : calls) {
		c.call(td);
		if (!KT__CMP(==, namei_bufs(), before))
			printf("    after %s\n", c.what);
	}
}

// Reads, writes, status, ioctls and poll of a file run as
// usr/tests/vnfiles; the descriptor's table and the write's flags are the
// kernel's.
KTEST(VnFile, DescriptorWritesGoThroughTheVnodeAsUnits)
{
	vn_world w;
	int fd = kt_vn_openfd("/f", O_CREAT | O_RDWR, 0640);
	KT_ASSERT_TRUE(fd >= 0);
	struct file *fp = fd_file(fd);
	KT_ASSERT_TRUE(fp != nullptr);
	KT_EXPECT_TRUE(fp->ops == &vnops);
	register_t n = 0;
	KT_EXPECT_EQ(u_write(fd, "hello, world", 12, &n), 0);
	KT_EXPECT_EQ(fp->offset, 12);
	// IO_UNIT on every descriptor write.
	struct ktfs_node *np = (struct ktfs_node *)fp->vnode->v_data;
	KT_EXPECT_TRUE((np->last_ioflag & IO_UNIT) != 0);
	KT_EXPECT_EQ(u_close(fd), 0);
	KT_EXPECT_EQ(np->size, 12u);
}

KTEST(VnFile, SequentialReadsRaiseTheCountAndSeeksDropIt)
{
	vn_world w;
	int fd = kt_vn_openfd("/seq", O_CREAT | O_RDWR, 0644);
	KT_ASSERT_TRUE(fd >= 0);
	struct file *fp = fd_file(fd);
	struct ktfs_node *np = (struct ktfs_node *)fp->vnode->v_data;
	static char big[64 * 1024];
	KT_ASSERT_EQ(u_write(fd, big, sizeof(big)), 0);
	fp->offset = 0;
	fp->seq_count = 0;
	fp->next_offset = -1;
	static char buf[16384];
	register_t n;
	struct {
		off_t seek;     // -1: go on where the last read ended
		int count;      // the file's count after the read
		int ioseq;      // the count the file system was given
	} steps[] = {{0, 0, 0}, {-1, 1, 1}, {-1, 2, 2}, {40000, 1, 0}, {1000, 0, 0}};
	// The first read at 0 with no history counts nothing; the next ones
	// continue it; a jump elsewhere tells the file system nothing.
	for (auto &s : steps) {
		if (s.seek >= 0)
			fp->offset = s.seek;
		KT_ASSERT_EQ(u_read(fd, buf, sizeof(buf), &n), 0);
		KT_EXPECT_EQ(fp->seq_count, s.count);
		KT_EXPECT_EQ(np->last_ioflag >> IO_SEQSHIFT, s.ioseq);
	}
	u_close(fd);
}

// ---- Kernel reads and writes.

KTEST(VnRdwr, InChunksEndsChunksOnSixtyFourKilobyteBoundaries)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "k", VREG);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/k", NAMEI_LOOKUP, 0, &vp), 0);
	struct ktfs_node *np = (struct ktfs_node *)vp->v_data;
	static char data[100000];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7);
	size_t resid = 1;
	struct ucred *cred = curthread->td_ucred;
	KT_ASSERT_EQ(vn_rdwr_inchunks(UIO_WRITE, vp, data, sizeof(data), 1000, UIO_SYSSPACE, 0, cred, nullptr,
	    &resid, curthread), 0);
	KT_EXPECT_EQ(resid, 0u);
	KT_ASSERT_EQ(np->writes, 2);
	KT_EXPECT_EQ(np->write_len[0], 64536);
	KT_EXPECT_EQ(np->write_len[1], 35464);
	KT_EXPECT_EQ(np->size, 101000u);
	KT_EXPECT_EQ(memcmp(np->data + 1000, data, sizeof(data)), 0);

	// A short read without a residual out is an error; with one it is not.
	static char back[200];
	KT_EXPECT_EQ(vn_rdwr(UIO_READ, vp, back, 200, 100900, UIO_SYSSPACE, 0, cred, nullptr, nullptr, curthread),
	    EIO);
	int r = 0;
	KT_EXPECT_EQ(vn_rdwr(UIO_READ, vp, back, 200, 100900, UIO_SYSSPACE, 0, cred, nullptr, &r, curthread), 0);
	KT_EXPECT_EQ(r, 100);
	// With the lock held by the caller.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	KT_EXPECT_EQ(vn_rdwr(UIO_READ, vp, back, 10, 1000, UIO_SYSSPACE, IO_NODELOCKED, cred, nullptr, nullptr,
	    curthread), 0);
	VOP_UNLOCK(vp, 0, curthread);
	KT_EXPECT_EQ(memcmp(back, data, 10), 0);
	vrele(vp);
}

// The test's root takes the places of the bootstrap devfs's root and gives
// back the references it held there.
KTEST(VnOpen, TheTestRootReleasesTheRootItReplaces)
{
	struct vnode *devroot = rootvnode;
	KT_ASSERT_TRUE(devroot != nullptr);
	struct filedesc *fdp = curthread->td_proc->p_fd;
	int held = 1 + (fdp->cur_dir == devroot) + (fdp->root_dir == devroot);
	vref(devroot);
	int before = devroot->v_usecount;
	vn_world w;
	KT_EXPECT_TRUE(rootvnode == w.root);
	KT_EXPECT_EQ(devroot->v_usecount, before - held);
	vrele(devroot);
}

// ---- Write suspension.

namespace {
struct suspend_opener {
	int fd = -2;
	int error = -1;
	bool done = false;
};
// A kernel process takes the test's root as its directories, whatever it
// inherited (the bootstrap devfs once the system has one).
void take_root_dirs(void)
{
	struct filedesc *fdp = curthread->td_proc->p_fd;
	struct vnode *old_cur, *old_root;
	vref(rootvnode);
	vref(rootvnode);
	FILEDESC_LOCK(fdp);
	old_cur = fdp->cur_dir;
	old_root = fdp->root_dir;
	fdp->cur_dir = rootvnode;
	fdp->root_dir = rootvnode;
	FILEDESC_UNLOCK(fdp);
	if (old_cur != nullptr)
		vrele(old_cur);
	if (old_root != nullptr)
		vrele(old_root);
}

void open_creating(void *arg)
{
	suspend_opener *o = (suspend_opener *)arg;
	take_root_dirs();
	o->fd = kt_vn_openfd("/late", O_CREAT | O_RDWR, 0644, &o->error);
	o->done = true;
	kthread_exit(0);
}
}  // namespace

KTEST(VnSuspend, ACreationMeetingASuspendedMountWaitsThenLooksUpAgain)
{
	vn_world w;
	KT_ASSERT_EQ(vfs_write_suspend(w.mp), 0);
	KT_EXPECT_EQ(ktfs_counts.suspend_syncs, 1);
	KT_EXPECT_TRUE((w.mp->mnt_kern_flag & MKF_SUSPENDED) != 0);
	// A write start without waiting is refused; a secondary one too once
	// the mount is suspended.
	struct mount *mp = nullptr;
	KT_EXPECT_EQ(vn_start_write(w.root, &mp, V_NOWAIT), EWOULDBLOCK);
	KT_EXPECT_EQ(vn_start_secondary_write(w.root, &mp, V_NOWAIT), EWOULDBLOCK);
	KT_EXPECT_EQ(vn_write_suspend_wait(w.root, nullptr, V_NOWAIT), EWOULDBLOCK);

	suspend_opener o;
	struct thread *td = kt_spawn(open_creating, &o, curthread->td_priority, "opener");
	for (int i = 0; i < 1000 && !(td->td_wmesg != nullptr && strcmp(td->td_wmesg, "suspfs") == 0); i++)
		kt_settle();
	KT_ASSERT_TRUE(td->td_wmesg != nullptr && strcmp(td->td_wmesg, "suspfs") == 0);
	KT_EXPECT_FALSE(o.done);
	KT_EXPECT_EQ(ktfs_counts.creates, 0);
	// The name appears while the creator waits: after the suspension it
	// finds the file instead of making a second one.
	ktfs_add(w.mp, w.top, "late", VREG);
	vfs_write_resume(w.mp);
	for (int i = 0; i < 1000 && !o.done; i++)
		kt_settle();
	KT_ASSERT_TRUE(o.done);
	KT_EXPECT_EQ(o.error, 0);
	KT_EXPECT_EQ(ktfs_counts.creates, 0);
	KT_EXPECT_EQ(w.mp->mnt_kern_flag & (MKF_SUSPEND | MKF_SUSPENDED), 0u);
	KT_EXPECT_EQ(w.mp->mnt_writeopcount, 0);
	// Writes are counted while they run.
	KT_ASSERT_EQ(vn_start_write(w.root, &mp, V_WAIT), 0);
	KT_EXPECT_TRUE(mp == w.mp);
	KT_EXPECT_EQ(w.mp->mnt_writeopcount, 1);
	vn_finished_write(mp);
	KT_EXPECT_EQ(w.mp->mnt_writeopcount, 0);
}

namespace {
// A name call run by a kernel process on the test's root; the name it
// works on is "/late".
struct suspend_caller {
	int (*call)(struct thread *td);
	int error = -1;
	bool done = false;
};
void run_suspend_caller(void *arg)
{
	suspend_caller *c = (suspend_caller *)arg;
	take_root_dirs();
	c->error = c->call(curthread);
	c->done = true;
	kthread_exit(0);
}
int mkdir_late(struct thread *td) { return kern_mkdir(td, "/late", UIO_SYSSPACE, 0755); }
int truncate_late(struct thread *td) { return kern_truncate(td, "/late", UIO_SYSSPACE, 5); }
}  // namespace

// The name calls that restart give the mount back while they wait and look
// the name up again afterwards; the calls that wait do so with nothing
// locked and then go on with what they found.
KTEST(VnSuspend, NameCallsMeetingASuspendedMountWait)
{
	struct {
		const char *what;
		int (*call)(struct thread *td);
		bool file_first;   // "/late" a file before the call
		int error;         // the call's result after the resume
		int mkdirs;
		uint64_t size;     // of "/late" afterwards
	} cases[] = {
		// The name appears while mkdir waits: it finds it on its second look.
		{"mkdir", mkdir_late, false, EEXIST, 0, 0},
		{"truncate", truncate_late, true, 0, 0, 5},
	};
	for (auto &c : cases) {
		vn_world w;
		ktfs_counts.mkdirs = 0;
		struct ktfs_node *late = c.file_first ? ktfs_add(w.mp, w.top, "late", VREG) : nullptr;
		KT_ASSERT_EQ(vfs_write_suspend(w.mp), 0);
		suspend_caller sc;
		sc.call = c.call;
		struct thread *td = kt_spawn(run_suspend_caller, &sc, curthread->td_priority, "namecall");
		auto waiting = [&] { return td->td_wmesg != nullptr && strcmp(td->td_wmesg, "suspfs") == 0; };
		for (int i = 0; i < 1000 && !sc.done && !waiting(); i++)
			kt_settle();
		KT_EXPECT_TRUE(!sc.done && waiting());
		KT_EXPECT_EQ(ktfs_counts.mkdirs, 0);
		// No directory is left locked by the waiter.
		KT_EXPECT_EQ(VOP_ISLOCKED(w.root, nullptr), 0);
		if (late == nullptr)
			late = ktfs_add(w.mp, w.top, "late", VREG);
		vfs_write_resume(w.mp);
		for (int i = 0; i < 1000 && !sc.done; i++)
			kt_settle();
		KT_ASSERT_TRUE(sc.done);
		KT_EXPECT_EQ(sc.error, c.error);
		KT_EXPECT_EQ(ktfs_counts.mkdirs, c.mkdirs);
		KT_EXPECT_EQ(late->size, c.size);
		KT_EXPECT_EQ(w.mp->mnt_writeopcount, 0);
	}
}

KTEST(VnSuspend, TheSyncerVnodeCountsNoWrite)
{
	vn_world w;
	KT_ASSERT_EQ(vfs_allocate_syncvnode(w.mp), 0);
	struct mount *mp = w.mp;
	KT_EXPECT_EQ(vn_start_write(w.mp->mnt_syncer, &mp, V_WAIT), 0);
	KT_EXPECT_EQ(w.mp->mnt_writeopcount, 0);
	vgone(w.mp->mnt_syncer);
	KT_EXPECT_TRUE(w.mp->mnt_syncer == nullptr);
}

// ---- Dead vnodes.

KTEST(DeadVnode, OperationsFailCleanly)
{
	vn_world w;
	struct vnode *vp;
	getnewvnode("kt", w.mp, &dead_vnodeops, &vp);
	char b[4];
	struct iovec iov;
	struct uio uio;
	kt_sysuio(&uio, &iov, b, sizeof(b), UIO_READ);
	KT_EXPECT_EQ(VOP_WRITE(vp, &uio, 0, nullptr), EIO);
	KT_EXPECT_EQ(VOP_READ(vp, &uio, 0, nullptr), EIO);
	vp->v_vflag |= VV_TERMINAL;
	KT_EXPECT_EQ(VOP_READ(vp, &uio, 0, nullptr), 0);
	KT_EXPECT_EQ(VOP_POLL(vp, POLLIN, nullptr, curthread), POLLHUP);
	KT_EXPECT_EQ(VOP_OPEN(vp, FREAD, nullptr, curthread, -1), ENXIO);
	struct vattr va;
	KT_EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, curthread), EBADF);
	struct mount *mp = w.mp;
	KT_EXPECT_EQ(VOP_GETWRITEMOUNT(vp, &mp), 0);
	KT_EXPECT_TRUE(mp == nullptr);
	struct vnode *res = vp;
	struct componentname cn = {};
	KT_EXPECT_EQ(VOP_LOOKUP(vp, &res, &cn), ENOTDIR);
	KT_EXPECT_TRUE(res == nullptr);
	KT_EXPECT_EQ(VOP_IOCTL(vp, FIONREAD, b, 0, nullptr, curthread), EBADF);
	vrele(vp);
}

// ---- Named pipes.

namespace {
struct fifo_opener {
	struct vnode *vp;
	int mode;
	int error = -1;
	bool done = false;
};
void fifo_open_thread(void *arg)
{
	fifo_opener *o = (fifo_opener *)arg;
	vn_lock(o->vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	o->error = VOP_OPEN(o->vp, o->mode, curthread->td_ucred, curthread, 0);
	VOP_UNLOCK(o->vp, 0, curthread);
	o->done = true;
	kthread_exit(0);
}

bool sleeps_on(struct thread *td, const char *wmesg)
{
	for (int i = 0; i < 1000; i++) {
		if (td->td_wmesg != nullptr && strcmp(td->td_wmesg, wmesg) == 0)
			return true;
		kt_settle();
	}
	return false;
}

bool finishes(const bool *done)
{
	for (int i = 0; i < 1000 && !*done; i++)
		kt_settle();
	return *done;
}

int fifo_kwrite(int fd, const char *s, size_t len)
{
	struct file *fp = fd_file(fd);
	struct iovec iov = {(void *)s, (uint32_t)len};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_resid = (int32_t)len;
	uio.uio_rw = UIO_WRITE;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_td = curthread;
	return fo_write(fp, &uio, curthread->td_ucred, 0, curthread);
}
}  // namespace

// The non-blocking opens' rules run as usr/tests/vnfiles; the pair a
// named pipe keeps while it is open, and its descriptor's table, are the
// kernel's.
KTEST(Fifo, APairIsKeptOnlyWhileThePipeIsOpen)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "p", VFIFO);
	int error;
	// Writing without a reader: ENXIO, and no pair is kept.
	KT_EXPECT_EQ(kt_vn_openfd("/p", O_WRONLY | O_NONBLOCK, 0, &error), -1);
	KT_EXPECT_EQ(error, ENXIO);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/p", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp->v_un.vu_fifoinfo == nullptr);
	int rfd = kt_vn_openfd("/p", O_RDONLY | O_NONBLOCK, 0, &error);
	KT_ASSERT_TRUE(rfd >= 0);
	KT_EXPECT_TRUE(fd_file(rfd)->ops == &fifo_ops_f);
	KT_EXPECT_TRUE(vp->v_un.vu_fifoinfo != nullptr);
	int wfd = kt_vn_openfd("/p", O_WRONLY | O_NONBLOCK, 0, &error);
	KT_ASSERT_TRUE(wfd >= 0);
	u_close(wfd);
	u_close(rfd);
	KT_EXPECT_TRUE(vp->v_un.vu_fifoinfo == nullptr);
	// The last reader gone: the writer's next write is a broken pipe.
	rfd = kt_vn_openfd("/p", O_RDONLY | O_NONBLOCK, 0);
	wfd = kt_vn_openfd("/p", O_WRONLY | O_NONBLOCK, 0);
	u_close(rfd);
	KT_EXPECT_EQ(fifo_kwrite(wfd, "zz", 2), EPIPE);
	u_close(wfd);
	vrele(vp);
}

KTEST(Fifo, BlockingOpensSleepUntilTheOtherSideComes)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "p", VFIFO);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/p", NAMEI_LOOKUP, 0, &vp), 0);
	struct {
		int waiter, other;
		const char *wmesg;
	} cases[] = {{FREAD, O_WRONLY, "fifoor"}, {FWRITE, O_RDONLY, "fifoow"}};
	for (auto &c : cases) {
		fifo_opener o;
		o.vp = vp;
		o.mode = c.waiter;
		struct thread *td = kt_spawn(fifo_open_thread, &o, curthread->td_priority, "fifo");
		KT_ASSERT_TRUE(sleeps_on(td, c.wmesg));
		KT_EXPECT_FALSE(o.done);
		int fd = kt_vn_openfd("/p", c.other, 0);
		KT_ASSERT_TRUE(fd >= 0);
		KT_ASSERT_TRUE(finishes(&o.done));
		KT_EXPECT_EQ(o.error, 0);
		u_close(fd);
		// The waiter's open is closed as its descriptor would be.
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
		VOP_CLOSE(vp, c.waiter, curthread->td_ucred, curthread);
		VOP_UNLOCK(vp, 0, curthread);
		KT_EXPECT_TRUE(vp->v_un.vu_fifoinfo == nullptr);
	}
	vrele(vp);
}

KTEST(Fifo, PathconfAndLocksAnswerAsAPipe)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "p", VFIFO);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/p", NAMEI_LOOKUP, 0, &vp), 0);
	struct {
		int name;
		int error;
		register_t value;
	} cases[] = {{_PC_LINK_MAX, 0, 32767}, {_PC_PIPE_BUF, 0, 512}, {_PC_CHOWN_RESTRICTED, 0, 1},
		{_PC_NAME_MAX, EINVAL, 0}};
	for (auto &c : cases) {
		register_t v = 0;
		KT_EXPECT_EQ(VOP_PATHCONF(vp, c.name, &v), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(v, c.value);
	}
	struct flock fl = {};
	KT_EXPECT_EQ(VOP_ADVLOCK(vp, nullptr, F_SETLK, &fl, F_FLOCK), EOPNOTSUPP);
	KT_EXPECT_EQ(VOP_ADVLOCK(vp, nullptr, F_SETLK, &fl, F_POSIX), EINVAL);
	vrele(vp);
}

// ---- Permissions.

KTEST(Vaccess, GrantsFollowOwnerGroupOtherAndPrivilege)
{
	struct ucred *root = crget();
	root->cr_uid = 0;
	struct ucred *u = crget();
	u->cr_uid = 1001;
	u->cr_ngroups = 1;
	u->cr_groups[0] = 20;
	struct {
		struct ucred *cred;
		enum vtype type;
		mode_t mode;
		uid_t uid;
		gid_t gid;
		int acc;
		int error;
		int privused;
	} cases[] = {
		{u, VREG, 0, 1001, 0, VADMIN, 0, 0},          // the owner administers a mode-0 file
		{u, VREG, 0, 1001, 0, VREAD, EACCES, 0},      // but does not read it
		{u, VREG, 0400, 1001, 0, VREAD, 0, 0},
		{u, VREG, 0040, 0, 20, VREAD, 0, 0},          // by group
		{u, VREG, 0004, 0, 30, VREAD, 0, 0},          // by others
		{u, VREG, 0044, 1001, 0, VREAD, EACCES, 0},   // the owner's bits alone count for the owner
		{u, VREG, 0644, 0, 0, VWRITE, EACCES, 0},
		{u, VREG, 0666, 0, 0, VAPPEND, 0, 0},
		{u, VREG, 0777, 0, 0, VADMIN, EPERM, 0},      // administer refused: EPERM
		{u, VREG, 0777, 0, 0, VADMIN | VREAD, EPERM, 0},
		{root, VREG, 0, 5, 5, VEXEC, 0, 1},           // the superuser executes anything
		{root, VDIR, 0, 5, 5, VREAD | VWRITE | VADMIN, 0, 1},
	};
	for (auto &c : cases) {
		int privused = -1;
		KT_EXPECT_EQ(vaccess(c.type, c.mode, c.uid, c.gid, c.acc, c.cred, &privused), c.error);
		KT_EXPECT_EQ(privused, c.privused);
	}
	crfree(root);
	crfree(u);
}

KTEST(Vaccess, ExtendedAttributeNamespacesOutsideUserAndSystemAreRefused)
{
	vn_world w;
	struct ucred *root = crget();
	root->cr_uid = 0;
	for (int ns : {0, 3})
		KT_EXPECT_EQ(extattr_check_cred(w.root, ns, root, curthread, VREAD), EPERM);
	KT_EXPECT_EQ(extattr_check_cred(w.root, EXTATTR_NAMESPACE_SYSTEM, root, curthread, VREAD), 0);
	KT_EXPECT_EQ(extattr_check_cred(w.root, 3, nullptr, curthread, VREAD), 0);
	crfree(root);
	int err = -1;
	KT_EXPECT_EQ(vn_isdisk(w.root, &err), 0);
	KT_EXPECT_EQ(err, ENOTBLK);
}

// ---- Kernel events.

// A growing write's events run as usr/tests/vnfiles; the generic vnode
// filter's refusal of the filters it has not is the kernel's to ask.
KTEST(VnEvent, FiltersAVnodeHasNotAreRefused)
{
	vn_world w;
	int fd = kt_vn_openfd("/watched", O_CREAT | O_RDWR, 0644);
	KT_ASSERT_TRUE(fd >= 0);
	struct knote kn = {};
	kn.kn_filter = EVFILT_PROC;
	struct vop_kqfilter_args a = {&vop_kqfilter_desc, fd_file(fd)->vnode, &kn};
	KT_EXPECT_EQ(vfs_kqfilter(&a), EINVAL);
	u_close(fd);
}

// ---- Advisory locks and path configuration through descriptors.

namespace {
int u_flock(int fd, int how) { return kt_sc(SYS_flock, {(register_t)fd, (register_t)how}); }

int u_fcntl_lock(int fd, int cmd, int16_t type, int16_t whence, off_t start, off_t len)
{
	uint8_t b[FLOCK32_SIZE] = {};
	le64enc(b, (uint64_t)start);
	le64enc(b + 8, (uint64_t)len);
	le16enc(b + 20, (uint16_t)type);
	le16enc(b + 22, (uint16_t)whence);
	uvaddr_t u = kt_umem(sizeof(b));
	copyout(b, u, sizeof(b));
	return kt_sc(SYS_fcntl, {(register_t)fd, (register_t)cmd, (register_t)u});
}

// The lock another owner would meet on the whole file: its type.
int16_t lock_seen_by_other(struct vnode *vp)
{
	struct flock fl = {};
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	static int other_owner;
	if (VOP_ADVLOCK(vp, &other_owner, F_GETLK, &fl, F_POSIX) != 0)
		return -1;
	return fl.l_type;
}
}  // namespace

// flock's rules run as usr/tests/vnfiles; the open file's mark is the
// kernel's.
KTEST(VnLocks, TheLockingFileIsMarkedUntilItLetsGo)
{
	vn_world w;
	int a = kt_vn_openfd("/l", O_CREAT | O_RDWR, 0644);
	KT_ASSERT_TRUE(a >= 0);
	KT_EXPECT_EQ(u_flock(a, LOCK_EX | LOCK_NB), 0);
	KT_EXPECT_TRUE((fd_file(a)->flags & FHASLOCK) != 0);
	KT_EXPECT_EQ(u_flock(a, LOCK_UN), 0);
	KT_EXPECT_EQ(fd_file(a)->flags & FHASLOCK, 0u);
	u_close(a);
}

// Record locks' rules run as usr/tests/vnfiles; the process's mark and
// the lock at the vnode are the kernel's.
KTEST(VnLocks, ARecordLockMarksItsProcessUntilAnyClose)
{
	vn_world w;
	int a = kt_vn_openfd("/r", O_CREAT | O_RDWR, 0644);
	int b = kt_vn_openfd("/r", O_RDONLY, 0);
	KT_ASSERT_TRUE(a >= 0 && b >= 0);
	struct vnode *vp = fd_vnode(a);
	KT_ASSERT_EQ(u_fcntl_lock(a, F_SETLK, F_WRLCK, SEEK_SET, 0, 0), 0);
	KT_EXPECT_EQ(lock_seen_by_other(vp), (int16_t)F_WRLCK);
	KT_EXPECT_TRUE((curthread->td_proc->p_leader->p_flag & P_ADVLOCK) != 0);
	vref(vp);
	u_close(b);
	KT_EXPECT_EQ(lock_seen_by_other(vp), (int16_t)F_UNLCK);
	u_close(a);
	vrele(vp);
}

KTEST(Fifo, AFifoNeverOpenedIsReclaimedWithoutAPair)
{
	vn_world w;
	ktfs_add(w.mp, w.top, "p", VFIFO);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/p", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp->v_un.vu_fifoinfo == nullptr);
	// Held, so the reclaim closes it first.
	vgone(vp);
	KT_EXPECT_TRUE(vp->v_op == &dead_vnodeops);
	vrele(vp);
}
