// The device file system from inside: names with slashes as directories,
// a destroyed device's node going at the next look, the current and root
// directories below the root, the driver's close on the last descriptor
// only, and clone handlers kept from names longer than a device's.
#include "fs/devfs/devfs.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/lock_rank.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/uio.h"
#include "sys/vfs_stat.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_devopen.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_uio.h"

namespace {

int kt_devfs_opens, kt_devfs_closes;
int kt_devfs_open(struct cdev *, int, int, struct thread *) { kt_devfs_opens++; return 0; }
int kt_devfs_close(struct cdev *, int, int, struct thread *) { kt_devfs_closes++; return 0; }
struct cdevsw kt_devfs_sw = {D_VERSION, 0, "ktdevfs", kt_devfs_open, kt_devfs_close, nullptr, nullptr, nullptr, nullptr, nullptr};
struct cdevsw kt_devfs_track_sw = {
	D_VERSION, SW_TRACKCLOSE, "kttrack", kt_devfs_open, kt_devfs_close, nullptr, nullptr, nullptr, nullptr, nullptr};

// The vnode a path names, referenced and unlocked; null when there is none.
struct vnode *kt_lookup(const char *path, int *error)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, path, curthread);
	*error = namei(&nd);
	if (*error != 0)
		return nullptr;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	return nd.ni_vp;
}

int kt_nlink(const char *path)
{
	int error;
	struct vnode *vp = kt_lookup(path, &error);
	if (vp == nullptr)
		return -error;
	struct vattr va;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	error = VOP_GETATTR(vp, &va, curthread->td_ucred, curthread);
	VOP_UNLOCK(vp, 0, curthread);
	vrele(vp);
	return error != 0 ? -error : va.va_nlink;
}

enum vtype kt_type(const char *path)
{
	int error;
	struct vnode *vp = kt_lookup(path, &error);
	if (vp == nullptr)
		return VNON;
	enum vtype t = vp->v_type;
	vrele(vp);
	return t;
}

const char *kt_cwd(char *buf, u_int len)
{
	int error = kern___getcwd(curthread, buf, UIO_SYSSPACE, len);
	return error == 0 ? buf : "(error)";
}

int kt_clone_calls;
void kt_counting_clone(void *, struct ucred *, const char *, int, struct cdev **) { kt_clone_calls++; }

} // namespace

// A device named kta/b/c: directories kta and kta/b and the node c; kta
// has three links (its own two and b's ".."), b two.
KTEST(Devfs, NamesWithSlashesAreDirectories)
{
	struct cdev *dev = make_dev(&kt_devfs_sw, 0, 0, 0, 0600, "kta/b/c");
	KT_EXPECT_EQ(kt_type("/dev/kta/b/c"), VCHR);
	KT_EXPECT_EQ(kt_type("/dev/kta/b"), VDIR);
	KT_EXPECT_EQ(kt_nlink("/kta"), 3);
	KT_EXPECT_EQ(kt_nlink("/kta/b"), 2);
	KT_EXPECT_EQ(kt_nlink("/kta/b/c"), 1);
	KT_EXPECT_EQ(kt_type("/kta/b/../b/./c"), VCHR);

	// Gone at the next look once destroyed; its directories stay.
	destroy_dev(dev);
	int error;
	KT_EXPECT_TRUE(kt_lookup("/kta/b/c", &error) == nullptr);
	KT_EXPECT_EQ(error, ENOENT);
	KT_EXPECT_EQ(kt_type("/kta/b"), VDIR);
}

// A device's second name is a root-owned link to its first, climbing out
// of the directories of its own name; opening it opens the device.
KTEST(Devfs, AliasesAreLinksToTheirDevice)
{
	struct cdev *dev = make_dev(&kt_devfs_sw, 1, 0, 0, 0600, "ktaliased");
	struct cdev *top = make_dev_alias(dev, "ktalias");
	struct cdev *deep = make_dev_alias(dev, "ktalias.d/x/y");
	struct {
		const char *path, *target;
	} rows[] = {{"/dev/ktalias", "ktaliased"}, {"/dev/ktalias.d/x/y", "../../ktaliased"}};
	for (const auto &r : rows) {
		char buf[128] = {};
		KT_EXPECT_EQ(kern_readlink(curthread, r.path, UIO_SYSSPACE, buf, UIO_SYSSPACE, sizeof(buf) - 1), 0);
		KT_EXPECT_STREQ(buf, r.target);
		struct stat st;
		KT_ASSERT_EQ(kern_lstat(curthread, r.path, UIO_SYSSPACE, &st), 0);
		KT_EXPECT_EQ(st.st_mode, (mode_t)(S_IFLNK | 0755));
		KT_EXPECT_EQ(st.st_uid, 0u);
		KT_EXPECT_EQ(st.st_gid, 0u);
		KT_EXPECT_EQ(kt_type(r.path), VCHR);
		int opens = kt_devfs_opens, fd;
		KT_ASSERT_EQ(kt_devopen(curthread, r.path + 5, FREAD, &fd), 0);
		KT_EXPECT_EQ(kt_devfs_opens, opens + 1);
		kern_close(curthread, fd);
	}
	(void)top;
	(void)deep;
	// The aliases go with the device.
	destroy_dev(dev);
	int error;
	KT_EXPECT_TRUE(kt_lookup("/dev/ktalias", &error) == nullptr);
	KT_EXPECT_EQ(error, ENOENT);
}

// __getcwd below the root, after chdir, fchdir and chroot; ".." stops at
// the chroot's top.
KTEST(Devfs, CurrentAndRootDirectoriesBelowTheRoot)
{
	struct thread *td = curthread;
	make_dev(&kt_devfs_sw, 1, 0, 0, 0600, "ktd/e/f");
	char buf[64];
	KT_ASSERT_EQ(kern_chdir(td, "/dev/ktd/e", UIO_SYSSPACE), 0);
	KT_EXPECT_STREQ(kt_cwd(buf, sizeof(buf)), "/ktd/e");
	KT_ASSERT_EQ(kern_chdir(td, "..", UIO_SYSSPACE), 0);
	KT_EXPECT_STREQ(kt_cwd(buf, sizeof(buf)), "/ktd");
	KT_EXPECT_EQ(kt_type("e/f"), VCHR);
	KT_EXPECT_EQ(kern___getcwd(td, buf, UIO_SYSSPACE, 4), ENOMEM);

	KT_ASSERT_EQ(kern_open(td, "/ktd/e", UIO_SYSSPACE, O_RDONLY, 0), 0);
	int dirfd = (int)td->td_retval[0];
	KT_ASSERT_EQ(kern_chdir(td, "/", UIO_SYSSPACE), 0);
	struct fchdir_args fa = {dirfd};
	KT_ASSERT_EQ(sys_fchdir(td, &fa), 0);
	KT_EXPECT_STREQ(kt_cwd(buf, sizeof(buf)), "/ktd/e");
	kern_close(td, dirfd);

	struct vnode *top;
	int error;
	top = kt_lookup("/ktd", &error);
	KT_ASSERT_TRUE(top != nullptr);
	KT_ASSERT_EQ(change_root(top, td), 0);
	KT_ASSERT_EQ(kern_chdir(td, "/../../e/..", UIO_SYSSPACE), 0);
	KT_EXPECT_STREQ(kt_cwd(buf, sizeof(buf)), "/");
	KT_EXPECT_EQ(kt_type("/e/f"), VCHR);
	KT_EXPECT_EQ(kt_type("/../e/f"), VCHR);
	KT_EXPECT_EQ(kt_type("/dev"), VNON);
	// Inside a chroot another is refused while a directory is open.
	KT_ASSERT_EQ(kern_open(td, "/e", UIO_SYSSPACE, O_RDONLY, 0), 0);
	dirfd = (int)td->td_retval[0];
	KT_EXPECT_EQ(change_root(top, td), EPERM);
	kern_close(td, dirfd);
	KT_EXPECT_EQ(change_root(top, td), 0);
	vrele(top);
}

// The driver sees the last close of its device only, unless its switch
// asks to see every one.
KTEST(Devfs, OnlyTheLastCloseReachesTheDriver)
{
	struct thread *td = curthread;
	make_dev(&kt_devfs_sw, 2, 0, 0, 0600, "ktclose");
	make_dev(&kt_devfs_track_sw, 3, 0, 0, 0600, "kttrack");
	struct {
		const char *name;
		int closes_after_first;
	} rows[] = {{"ktclose", 0}, {"kttrack", 1}};
	for (auto &r : rows) {
		kt_devfs_opens = kt_devfs_closes = 0;
		int fd1, fd2;
		KT_ASSERT_EQ(kt_devopen(td, r.name, FREAD, &fd1), 0);
		KT_ASSERT_EQ(kt_devopen(td, r.name, FREAD, &fd2), 0);
		KT_EXPECT_EQ(kt_devfs_opens, 2);
		kern_close(td, fd1);
		KT_EXPECT_EQ(kt_devfs_closes, r.closes_after_first);
		kern_close(td, fd2);
		KT_EXPECT_EQ(kt_devfs_closes, r.closes_after_first + 1);
	}
}

// A missing name is offered to the clone handlers only when its full path
// could be a device's name (63 characters at most).
KTEST(Devfs, LongNamesAreNotOfferedToCloneHandlers)
{
	make_dev(&kt_devfs_sw, 4, 0, 0, 0600, "ktclone/x");
	eventhandler_tag tag = eventhandler_register(nullptr, "dev_clone",
	    reinterpret_cast<eventhandler_fn_t>(kt_counting_clone), nullptr, 1000);
	char path[128];
	struct {
		int len;    // of the missing name, below ktclone/
		int calls;
	} rows[] = {{10, 1}, {63 - 8, 1}, {63 - 7, 0}, {100, 0}};
	for (auto &r : rows) {
		kt_clone_calls = 0;
		snprintf(path, sizeof(path), "/ktclone/%.*s", r.len, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn");
		int error;
		KT_EXPECT_TRUE(kt_lookup(path, &error) == nullptr);
		KT_EXPECT_EQ(error, ENOENT);
		KT_EXPECT_EQ(kt_clone_calls, r.calls);
	}
	eventhandler_deregister(eventhandler_find_list("dev_clone"), tag);
}

// The device file system's own locks are ranked: a reversal among them and
// the vnode locks is caught, not left to deadlock.
KTEST(Devfs, ItsLocksAreRanked)
{
	KT_EXPECT_EQ(devfs_de_interlock.lock_object.lo_rank, LR_DEVFS_DE);
	struct mount *mp = rootvnode->v_mount;
	KT_ASSERT_TRUE(mp != nullptr && strcmp(mp->mnt_vfc->vfc_name, "devfs") == 0);
	KT_EXPECT_EQ(VFSTODEVFS(mp)->dm_lock.lock_object.lo_rank, LR_DEVFS_MOUNT);
	KT_EXPECT_LT(lock_rank_of("vfslock"), lock_rank_of("devfsmount"));
	KT_EXPECT_LT(lock_rank_of("devfsmount"), lock_rank_of("devfs_de_interlock"));
	KT_EXPECT_LT(lock_rank_of("devfs_de_interlock"), lock_rank_of("vnode interlock"));
}

namespace {

// A driver whose read stays inside until the test lets it go.
bool kt_drain_release, kt_drain_inside;
int kt_drain_read(struct cdev *, struct uio *, int)
{
	kt_drain_inside = true;
	while (!kt_drain_release)
		pause("ktdrain", 1);
	kt_drain_inside = false;
	return 0;
}
struct cdevsw kt_drain_sw = {
	D_VERSION, 0, "ktdrain", kt_devfs_open, kt_devfs_close, kt_drain_read, nullptr, nullptr, nullptr, nullptr};

// Opens the node in its own process, reads (and stays inside the driver
// until released), then reads again once the device is gone.
struct kt_drain_reader {
	int open_error = -1;
	int error = -1;
	int again_error = -1;
	bool done = false;
};
int kt_read4(int fd)
{
	char b[4];
	struct iovec iov;
	struct uio uio;
	kt_sysuio(&uio, &iov, b, sizeof(b), UIO_READ);
	return kern_readv(curthread, fd, &uio);
}
void kt_drain_read_thread(void *arg)
{
	kt_drain_reader *r = (kt_drain_reader *)arg;
	int fd;
	r->open_error = kt_devopen(curthread, "ktdrain", FREAD, &fd);
	if (r->open_error == 0) {
		r->error = kt_read4(fd);
		r->again_error = kt_read4(fd);
		kern_close(curthread, fd);
	}
	r->done = true;
	kthread_exit(0);
}

struct kt_destroyer {
	struct cdev *dev;
	bool done = false;
};
void kt_destroy_thread(void *arg)
{
	kt_destroyer *d = (kt_destroyer *)arg;
	destroy_dev(d->dev);
	d->done = true;
	kthread_exit(0);
}

bool kt_sleeps_on(struct thread *td, const char *wmesg)
{
	return td->td_wmesg != nullptr && strcmp(td->td_wmesg, wmesg) == 0;
}

}  // namespace

// destroy_dev waits for the threads already inside the driver, and only
// then lets the driver's state go; the node is gone at once and a new call
// through an open descriptor gets ENXIO.
KTEST(Devfs, DestroyWaitsForTheThreadsInsideTheDriver)
{
	struct thread *td = curthread;
	struct cdev *dev = make_dev(&kt_drain_sw, 5, 0, 0, 0600, "ktdrain");
	dev->si_drv1 = &kt_drain_sw;
	kt_drain_release = false;
	kt_drain_inside = false;
	kt_drain_reader r;
	kt_spawn(kt_drain_read_thread, &r, td->td_priority, "ktreader");
	for (int i = 0; i < 1000 && !kt_drain_inside && !r.done; i++)
		kt_settle();
	KT_ASSERT_TRUE(kt_drain_inside);
	kt_destroyer d;
	d.dev = dev;
	struct thread *dtd = kt_spawn(kt_destroy_thread, &d, td->td_priority, "ktdestroy");
	for (int i = 0; i < 1000 && !d.done && !kt_sleeps_on(dtd, "devdrn"); i++)
		kt_settle();
	KT_EXPECT_TRUE(kt_sleeps_on(dtd, "devdrn"));
	KT_EXPECT_FALSE(d.done);
	KT_EXPECT_TRUE(dev->si_drv1 != nullptr);
	int error;
	KT_EXPECT_TRUE(kt_lookup("/dev/ktdrain", &error) == nullptr);
	KT_EXPECT_EQ(error, ENOENT);
	kt_drain_release = true;
	for (int i = 0; i < 1000 && !(d.done && r.done); i++)
		kt_settle();
	KT_ASSERT_TRUE(d.done && r.done);
	KT_EXPECT_EQ(r.open_error, 0);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.again_error, ENXIO);
	KT_EXPECT_TRUE(dev->si_drv1 == nullptr);
}

// Creating through open: a device's name opens the device, a new name is
// refused cleanly, and a device is never asked to be a directory.
KTEST(Devfs, OpenWithCreate)
{
	struct thread *td = curthread;
	make_dev(&kt_devfs_sw, 6, 0, 0, 0600, "ktcreat");
	struct {
		const char *path;
		int oflags;
		int error;
	} rows[] = {
		{"/dev/ktcreat", O_CREAT | O_RDWR, 0},
		{"/dev/ktcreat", O_CREAT | O_EXCL | O_RDWR, EEXIST},
		{"/dev/ktnew", O_CREAT | O_RDWR, EOPNOTSUPP},
		{"/dev/ktcreat/x", O_CREAT | O_RDWR, ENOTDIR},
		{"/dev/ktcreat/", O_CREAT | O_RDWR, ENOTDIR},
	};
	for (auto &r : rows) {
		int error = kern_open(td, r.path, UIO_SYSSPACE, r.oflags, 0644);
		KT_EXPECT_EQ(error, r.error);
		if (error == 0)
			kern_close(td, (int)td->td_retval[0]);
	}
	int error;
	KT_EXPECT_TRUE(kt_lookup("/dev/ktnew", &error) == nullptr);
	KT_EXPECT_EQ(error, ENOENT);
}
