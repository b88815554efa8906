// The attribute and status calls through the system-call entry, over the
// tests' memory file system: status in three layouts, statistics, mode,
// owner, flags, times, size, the creation mask, path configuration and
// extended attributes.
#include "sys/abi/stat.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/jail.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

namespace {

uvaddr_t u_str(const char *s)
{
	uvaddr_t u = kt_umem(strlen(s) + 1);
	copyout(s, u, strlen(s) + 1);
	return u;
}

struct stat_world {
	struct mount *mp;
	struct ktfs_node *top, *file, *link, *dev;
	stat_world()
	{
		ktfs_make_root(&mp);
		top = ktfs_root_node(mp);
		file = ktfs_add(mp, top, "f", VREG);
		link = ktfs_add(mp, top, "l", VLNK, "/f");
		dev = ktfs_add(mp, top, "d", VCHR);
	}
};

// The calling process as another user for the scope (system calls take
// the process's credential).
struct as_user {
	struct ucred *saved, *psaved, *cr;
	explicit as_user(uid_t uid, struct prison *pr = nullptr)
	{
		struct proc *p = curthread->td_proc;
		saved = curthread->td_ucred;
		cr = crdup(saved);
		cr->cr_uid = cr->cr_ruid = uid;
		cr->cr_ngroups = 1;
		cr->cr_groups[0] = 100;
		if (pr != nullptr) {
			prison_hold(pr);
			cr->cr_prison = pr;
		}
		PROC_LOCK(p);
		psaved = p->p_ucred;
		p->p_ucred = crhold(cr);
		PROC_UNLOCK(p);
		curthread->td_ucred = crhold(cr);
	}
	~as_user()
	{
		struct proc *p = curthread->td_proc;
		PROC_LOCK(p);
		struct ucred *pc = p->p_ucred;
		p->p_ucred = psaved;
		PROC_UNLOCK(p);
		crfree(pc);
		struct ucred *tc = curthread->td_ucred;
		curthread->td_ucred = saved;
		crfree(tc);
		crfree(cr);
	}
};

template <typename Rec>
int u_stat(int call, const char *path, Rec *rec)
{
	uvaddr_t u = kt_umem(sizeof(Rec));
	int error = kt_sc(call, {(register_t)u_str(path), (register_t)u});
	if (error == 0)
		copyin(u, rec, sizeof(Rec));
	return error;
}

int u_utimes(int call, register_t target, const int32_t *tv)
{
	uvaddr_t u = 0;
	if (tv != nullptr) {
		u = kt_umem(16);
		copyout(tv, u, 16);
	}
	return kt_sc(call, {target, (register_t)u});
}

int u_close(int fd) { return kt_sc(SYS_close, {(register_t)fd}); }

}  // namespace

KTEST(VfsStat, StatFollowsLinksAndLstatDoesNot)
{
	stat_world w;
	w.file->size = 1234;
	w.file->mode = 0640;
	struct ustat st;
	KT_ASSERT_EQ(u_stat(SYS_stat, "/l", &st), 0);
	KT_EXPECT_EQ(st.st_mode, (uint16_t)(S_IFREG | 0640));
	KT_EXPECT_EQ(st.st_size, 1234);
	KT_EXPECT_EQ(st.st_ino, (uint32_t)w.file->id);
	KT_EXPECT_EQ(st.st_blksize, 4096u);
	KT_EXPECT_EQ(st.st_gen, 7u);
	KT_EXPECT_EQ(st.st_dev, (uint32_t)w.mp->mnt_stat.f_fsid.val[0]);
	KT_ASSERT_EQ(u_stat(SYS_lstat, "/l", &st), 0);
	KT_EXPECT_EQ(st.st_mode & S_IFMT, S_IFLNK);
	KT_EXPECT_EQ(st.st_size, 2);
	KT_EXPECT_EQ(u_stat(SYS_stat, "/nothere", &st), ENOENT);
	struct unstat nst;
	KT_ASSERT_EQ(u_stat(SYS_nstat, "/d", &nst), 0);
	KT_EXPECT_EQ(nst.st_mode, (uint32_t)(S_IFCHR | 0644));
	KT_ASSERT_EQ(u_stat(SYS_nlstat, "/l", &nst), 0);
	KT_EXPECT_EQ(nst.st_mode & S_IFMT, (uint32_t)S_IFLNK);
	// The generation number is the superuser's to see.
	{
		as_user u(1001);
		KT_ASSERT_EQ(u_stat(SYS_stat, "/f", &st), 0);
		KT_EXPECT_EQ(st.st_gen, 0u);
	}
}

KTEST(VfsStat, TheOldRecordCutsTheSize)
{
	stat_world w;
	struct {
		uint64_t size;
		int32_t old;
	} cases[] = {{0xffffffffull, -1}, {0x100000000ull, -2}, {0x100000001ull, -2}, {77, 77}};
	for (auto &c : cases) {
		w.file->size = c.size;
		w.file->times.va_mtime = {1000, 999};
		struct uostat ost;
		KT_ASSERT_EQ(u_stat(SYS_ostat, "/f", &ost), 0);
		KT_EXPECT_EQ(ost.st_size, c.old);
		KT_EXPECT_EQ(ost.st_mtim.tv_sec, 1000);
		KT_EXPECT_EQ(ost.st_mtim.tv_nsec, 0);
	}
	// A size with the top bit set does not fit any record.
	w.file->size = 0x8000000000000000ull;
	struct ustat st;
	KT_EXPECT_EQ(u_stat(SYS_stat, "/f", &st), EOVERFLOW);
}

KTEST(VfsStat, ModeOwnerAndFlagsAreSetThroughPathsAndDescriptors)
{
	stat_world w;
	KT_EXPECT_EQ(kt_sc(SYS_chmod, {(register_t)u_str("/l"), 0104755}), 0);
	KT_EXPECT_EQ(w.file->mode, 04755);
	KT_EXPECT_EQ(kt_sc(SYS_chown, {(register_t)u_str("/f"), 5, 6}), 0);
	KT_EXPECT_EQ(w.file->uid, 5u);
	KT_EXPECT_EQ(w.file->gid, 6u);
	// -1 leaves an id as it was.
	KT_EXPECT_EQ(kt_sc(SYS_chown, {(register_t)u_str("/f"), -1, 9}), 0);
	KT_EXPECT_EQ(w.file->uid, 5u);
	KT_EXPECT_EQ(w.file->gid, 9u);
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_ASSERT_TRUE(fd >= 0);
	KT_EXPECT_EQ(kt_sc(SYS_fchmod, {(register_t)fd, 0600}), 0);
	KT_EXPECT_EQ(w.file->mode, 0600);
	KT_EXPECT_EQ(kt_sc(SYS_fchown, {(register_t)fd, 0, -1}), 0);
	KT_EXPECT_EQ(w.file->uid, 0u);
	u_close(fd);
	KT_EXPECT_EQ(kt_sc(SYS_fchmod, {(register_t)fd, 0600}), EBADF);
	// A descriptor of something else than a file: EINVAL.
	register_t kq;
	KT_ASSERT_EQ(kt_sc(SYS_kqueue, {}, &kq), 0);
	KT_EXPECT_EQ(kt_sc(SYS_fchmod, {kq, 0600}), EINVAL);
	u_close((int)kq);
	// lchmod changes the link itself.
	KT_EXPECT_EQ(kt_sc(SYS_lchmod, {(register_t)u_str("/l"), 0700}), 0);
	KT_EXPECT_EQ(w.link->mode, 0700);
	KT_EXPECT_EQ(w.file->mode, 0600);
	// Device nodes' flags are the superuser's.
	{
		as_user u(1001);
		KT_EXPECT_EQ(kt_sc(SYS_chflags, {(register_t)u_str("/d"), 0x2}), EPERM);
	}
	KT_EXPECT_EQ(kt_sc(SYS_chflags, {(register_t)u_str("/d"), 0x2}), 0);
}

KTEST(VfsStat, TimesAreSetAsGivenOrNow)
{
	stat_world w;
	int32_t tv[4] = {100, 5, 200, 7};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), tv), 0);
	KT_EXPECT_EQ(w.file->times.va_atime.tv_sec, 100);
	KT_EXPECT_EQ(w.file->times.va_atime.tv_nsec, 5000);
	KT_EXPECT_EQ(w.file->times.va_mtime.tv_sec, 200);
	KT_EXPECT_EQ(w.file->times.va_vaflags & VA_UTIMES_NULL, 0u);
	// A modification time before the birth moves the birth back.
	w.file->times.va_birthtime = {150, 0};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), tv), 0);
	KT_EXPECT_EQ(w.file->times.va_birthtime.tv_sec, 150);
	int32_t earlier[4] = {100, 0, 120, 0};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), earlier), 0);
	KT_EXPECT_EQ(w.file->times.va_birthtime.tv_sec, 120);
	for (int32_t bad : {-1, 1000000}) {
		int32_t t[4] = {1, 0, 1, bad};
		KT_EXPECT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), t), EINVAL);
	}
	// No times: now, marked so.
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), nullptr), 0);
	KT_EXPECT_TRUE((w.file->times.va_vaflags & VA_UTIMES_NULL) != 0);
	KT_EXPECT_GT(w.file->times.va_mtime.tv_sec, 200);
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_ASSERT_TRUE(fd >= 0);
	KT_ASSERT_EQ(u_utimes(SYS_futimes, fd, tv), 0);
	KT_EXPECT_EQ(w.file->times.va_mtime.tv_sec, 200);
	u_close(fd);
	KT_ASSERT_EQ(u_utimes(SYS_lutimes, (register_t)u_str("/l"), earlier), 0);
	KT_EXPECT_EQ(w.link->times.va_mtime.tv_sec, 120);
}

KTEST(VfsStat, TruncateSetsTheSizeWhereWritingIsAllowed)
{
	stat_world w;
	ktfs_add(w.mp, w.top, "dir", VDIR);
	struct {
		const char *path;
		int64_t length;
		int error;
	} cases[] = {{"/f", 10, 0}, {"/l", 3, 0}, {"/f", -1, EINVAL}, {"/dir", 0, EISDIR}, {"/none", 0, ENOENT}};
	for (auto &c : cases) {
		uint64_t len = (uint64_t)c.length;
		KT_EXPECT_EQ(kt_sc(SYS_truncate, {(register_t)u_str(c.path), 0, (register_t)(uint32_t)len,
		    (register_t)(uint32_t)(len >> 32)}), c.error);
	}
	KT_EXPECT_EQ(w.file->size, 3u);
	// The owner's write bit decides for a path; the descriptor's mode for
	// ftruncate.
	w.file->mode = 0444;
	{
		as_user u(1001);
		KT_EXPECT_EQ(kt_sc(SYS_truncate, {(register_t)u_str("/f"), 0, 0, 0}), EACCES);
	}
	int rfd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_EXPECT_EQ(kt_sc(SYS_ftruncate, {(register_t)rfd, 0, 0, 0}), EINVAL);
	u_close(rfd);
	w.file->mode = 0644;
	int wfd = kt_vn_openfd("/f", O_WRONLY, 0);
	KT_EXPECT_EQ(kt_sc(SYS_ftruncate, {(register_t)wfd, 0, 0x1000, 0}), 0);
	KT_EXPECT_EQ(w.file->size, 0x1000u);
	KT_EXPECT_EQ(kt_sc(SYS_ftruncate, {(register_t)wfd, 0, 0, (register_t)0x80000000u}), EINVAL);
	u_close(wfd);
}

KTEST(VfsStat, UmaskAndPathconf)
{
	stat_world w;
	register_t old = -1;
	KT_ASSERT_EQ(kt_sc(SYS_umask, {0777777}, &old), 0);
	KT_ASSERT_EQ(kt_sc(SYS_umask, {022}, &old), 0);
	KT_EXPECT_EQ(old, 07777);
	struct {
		const char *path;
		int name;
		int error;
		register_t value;
	} cases[] = {{"/f", _PC_LINK_MAX, 0, 32767}, {"/l", _PC_PIPE_BUF, 0, 512}, {"/f", _PC_ASYNC_IO, 0, 0},
		{"/f", 12345, EINVAL, 0}, {"/none", _PC_LINK_MAX, ENOENT, 0}};
	for (auto &c : cases) {
		register_t v = -1;
		KT_EXPECT_EQ(kt_sc(SYS_pathconf, {(register_t)u_str(c.path), c.name}, &v), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(v, c.value);
	}
}

KTEST(VfsStat, StatfsShowsTheIdOnlyToTheSuperuser)
{
	stat_world w;
	uvaddr_t u = kt_umem(sizeof(struct ustatfs));
	struct ustatfs sf;
	KT_ASSERT_EQ(kt_sc(SYS_statfs, {(register_t)u_str("/f"), (register_t)u}), 0);
	copyin(u, &sf, sizeof(sf));
	KT_EXPECT_EQ(sf.f_version, STATFS_VERSION);
	KT_EXPECT_EQ(sf.f_namemax, 255u);
	KT_EXPECT_EQ(sf.f_iosize, 512u);
	KT_EXPECT_EQ(strcmp(sf.f_fstypename, "ktfs"), 0);
	KT_EXPECT_EQ(sf.f_fsid.val[0], w.mp->mnt_stat.f_fsid.val[0]);
	KT_EXPECT_NE(sf.f_fsid.val[0] | sf.f_fsid.val[1], 0);
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	{
		as_user as(1001);
		KT_ASSERT_EQ(kt_sc(SYS_fstatfs, {(register_t)fd, (register_t)u}), 0);
		copyin(u, &sf, sizeof(sf));
		KT_EXPECT_EQ(sf.f_fsid.val[0] | sf.f_fsid.val[1], 0);
		KT_EXPECT_EQ(strcmp(sf.f_fstypename, "ktfs"), 0);
	}
	// A file whose vnode was reclaimed has no file system any more.
	struct file *fp;
	KT_ASSERT_EQ(fget(curthread, fd, &fp), 0);
	vgone(fp->vnode);
	fdrop(fp, curthread);
	KT_EXPECT_EQ(kt_sc(SYS_fstatfs, {(register_t)fd, (register_t)u}), EBADF);
	u_close(fd);
}

KTEST(VfsStat, GetfsstatCountsAndFillsWhatFits)
{
	stat_world w;
	ktfs_add(w.mp, w.top, "m1", VDIR);
	ktfs_add(w.mp, w.top, "m2", VDIR);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/m1"}), 0);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/m2"}), 0);
	register_t n = -1;
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {0, 0, MNT_WAIT}, &n), 0);
	int mounts = 0;
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		mounts++;
	KT_EXPECT_EQ(n, mounts);
	KT_ASSERT_TRUE(mounts >= 3);
	// Room for two: two filled, two answered.
	uvaddr_t u = kt_umem(2 * sizeof(struct ustatfs) + 100);
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)(2 * sizeof(struct ustatfs) + 100), MNT_WAIT},
	    &n), 0);
	KT_EXPECT_EQ(n, 2);
	struct ustatfs sf[2];
	copyin(u, sf, sizeof(sf));
	KT_EXPECT_EQ(strcmp(sf[0].f_mntonname, TAILQ_FIRST(&mountlist)->mnt_stat.f_mntonname), 0);
	KT_EXPECT_EQ(sf[1].f_version, STATFS_VERSION);
	// No-wait answers the cached record without asking the file system.
	mp = TAILQ_FIRST(&mountlist);
	mp->mnt_stat.f_iosize = 4321;
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)sizeof(struct ustatfs), MNT_NOWAIT}, &n), 0);
	copyin(u, sf, sizeof(sf[0]));
	KT_EXPECT_EQ(sf[0].f_iosize, 4321u);
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)sizeof(struct ustatfs), MNT_WAIT}, &n), 0);
	copyin(u, sf, sizeof(sf[0]));
	KT_EXPECT_EQ(sf[0].f_iosize, 512u);
}

KTEST(VfsStat, ExtendedAttributesThroughPathsLinksAndDescriptors)
{
	stat_world w;
	uvaddr_t name = u_str("color");
	uvaddr_t val = u_str("blue");
	register_t n = -1;
	KT_ASSERT_EQ(kt_sc(SYS_extattr_set_file, {(register_t)u_str("/l"), EXTATTR_NAMESPACE_USER, (register_t)name,
	    (register_t)val, 4}, &n), 0);
	KT_EXPECT_EQ(n, 4);
	KT_EXPECT_EQ(w.file->ea_len, 4);
	KT_EXPECT_EQ(w.link->ea_len, -1);
	// Size only, then the bytes.
	KT_ASSERT_EQ(kt_sc(SYS_extattr_get_file, {(register_t)u_str("/f"), EXTATTR_NAMESPACE_USER, (register_t)name, 0,
	    0}, &n), 0);
	KT_EXPECT_EQ(n, 4);
	uvaddr_t buf = kt_umem(16);
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_ASSERT_EQ(kt_sc(SYS_extattr_get_fd, {(register_t)fd, EXTATTR_NAMESPACE_USER, (register_t)name,
	    (register_t)buf, 16}, &n), 0);
	KT_EXPECT_EQ(n, 4);
	char got[16] = {};
	copyin(buf, got, 4);
	KT_EXPECT_EQ(memcmp(got, "blue", 4), 0);
	KT_ASSERT_EQ(kt_sc(SYS_extattr_list_fd, {(register_t)fd, EXTATTR_NAMESPACE_USER, (register_t)buf, 16}, &n), 0);
	KT_EXPECT_EQ(n, 6);
	// Refusals: a name space that is neither user nor system, a size past
	// 2^31 - 1, a name of 255 characters.
	KT_EXPECT_EQ(kt_sc(SYS_extattr_get_fd, {(register_t)fd, 3, (register_t)name, (register_t)buf, 16}), EPERM);
	KT_EXPECT_EQ(kt_sc(SYS_extattr_get_fd, {(register_t)fd, EXTATTR_NAMESPACE_USER, (register_t)name,
	    (register_t)buf, (register_t)0x80000000u}), EINVAL);
	char longname[256];
	memset(longname, 'n', 255);
	longname[255] = '\0';
	KT_EXPECT_EQ(kt_sc(SYS_extattr_get_fd, {(register_t)fd, EXTATTR_NAMESPACE_USER, (register_t)u_str(longname),
	    (register_t)buf, 16}), ENAMETOOLONG);
	// Delete without a delete operation: the set with no data removes it.
	KT_EXPECT_EQ(kt_sc(SYS_extattr_delete_fd, {(register_t)fd, EXTATTR_NAMESPACE_USER, (register_t)name}), 0);
	KT_EXPECT_EQ(w.file->ea_len, -1);
	KT_EXPECT_EQ(kt_sc(SYS_extattr_delete_file, {(register_t)u_str("/f"), EXTATTR_NAMESPACE_USER,
	    (register_t)name}), ENOATTR);
	// The link variants act on the link.
	KT_ASSERT_EQ(kt_sc(SYS_extattr_set_link, {(register_t)u_str("/l"), EXTATTR_NAMESPACE_USER, (register_t)name,
	    (register_t)val, 2}, &n), 0);
	KT_EXPECT_EQ(w.link->ea_len, 2);
	KT_EXPECT_EQ(kt_sc(SYS_extattr_delete_link, {(register_t)u_str("/l"), EXTATTR_NAMESPACE_USER,
	    (register_t)name}), 0);
	u_close(fd);
}

KTEST(VfsStat, AJailedCallerSeesTheMountsEnforceStatfsAllows)
{
	stat_world w;
	ktfs_add(w.mp, w.top, "jail", VDIR);
	ktfs_add(w.mp, w.top, "other", VDIR);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/jail"}), 0);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/other"}), 0);
	int all = 0;
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		all++;
	struct prison *whole, *sub;
	KT_ASSERT_EQ(prison_create("/", "j1", 0xc0000201, &whole), 0);
	KT_ASSERT_EQ(prison_create("/jail", "j2", 0xc0000202, &sub), 0);
	uvaddr_t u = kt_umem(8 * sizeof(struct ustatfs));
	struct ustatfs sf[8];
	struct {
		int enforce;
		struct prison *pr;
		int visible;            // mounts getfsstat answers
		const char *jailname;   // what the jail's mount is called
		const char *rootname;   // and the system root's
	} cases[] = {
		{0, sub, all, "/jail", "/"},
		{1, whole, all, "/jail", "/"},
		{1, sub, 1, "/", "[restricted]"},
		{2, whole, 0, "[restricted]", "[restricted]"},
	};
	for (auto &c : cases) {
		jail_enforce_statfs = c.enforce;
		as_user as(1001, c.pr);
		register_t n = -1;
		KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)sizeof(sf), MNT_NOWAIT}, &n), 0);
		KT_EXPECT_EQ(n, c.visible);
		KT_ASSERT_EQ(kt_sc(SYS_statfs, {(register_t)u_str("/jail/."), (register_t)u}), 0);
		copyin(u, sf, sizeof(sf[0]));
		KT_EXPECT_EQ(strcmp(sf[0].f_mntonname, c.jailname), 0);
		KT_ASSERT_EQ(kt_sc(SYS_statfs, {(register_t)u_str("/f"), (register_t)u}), 0);
		copyin(u, sf, sizeof(sf[0]));
		KT_EXPECT_EQ(strcmp(sf[0].f_mntonname, c.rootname), 0);
	}
	jail_enforce_statfs = 2;
	prison_free(whole);
	prison_free(sub);
}
