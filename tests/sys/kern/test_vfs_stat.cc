// The attribute and status calls through the system-call entry, over the
// tests' memory file system, where they meet what no program reaches: a
// size no disk holds, the attribute record's birth time and marks, a
// reclaimed vnode, the mount list, extended attributes and prisons. What a
// program sees of them runs as usr/tests/vfsstat on the root's UFS.
#include "security/mac/mac_internal.h"
#include "sys/abi/stat.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/jail.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/module.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_stat.h"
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

// The rest of the old record's rules run as usr/tests/vfsstat; a size with
// the top bit set is one no disk file system here can hold.
KTEST(VfsStat, ASizeWithTheTopBitSetFitsNoRecord)
{
	stat_world w;
	w.file->size = 0x8000000000000000ull;
	struct ustat st;
	KT_EXPECT_EQ(u_stat(SYS_stat, "/f", &st), EOVERFLOW);
	struct uostat ost;
	KT_EXPECT_EQ(u_stat(SYS_ostat, "/f", &ost), EOVERFLOW);
}

// Times as given or now run as usr/tests/vfsstat; UFS keeps no birth
// time through setattr, and the mark of a call without times is the
// attribute record's.
KTEST(VfsStat, AnEarlierModificationMovesTheBirthBackAndNoTimesAreMarked)
{
	stat_world w;
	int32_t tv[4] = {100, 5, 200, 7};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), tv), 0);
	KT_EXPECT_EQ(w.file->times.va_vaflags & VA_UTIMES_NULL, 0u);
	// A modification time before the birth moves the birth back.
	w.file->times.va_birthtime = {150, 0};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), tv), 0);
	KT_EXPECT_EQ(w.file->times.va_birthtime.tv_sec, 150);
	int32_t earlier[4] = {100, 0, 120, 0};
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), earlier), 0);
	KT_EXPECT_EQ(w.file->times.va_birthtime.tv_sec, 120);
	// No times: now, marked so.
	KT_ASSERT_EQ(u_utimes(SYS_utimes, (register_t)u_str("/f"), nullptr), 0);
	KT_EXPECT_TRUE((w.file->times.va_vaflags & VA_UTIMES_NULL) != 0);
}

// Who sees the id runs as usr/tests/vfsstat; a program cannot reclaim
// the vnode behind its descriptor.
KTEST(VfsStat, AFileWhoseVnodeWasReclaimedHasNoStatistics)
{
	stat_world w;
	uvaddr_t u = kt_umem(sizeof(struct ustatfs));
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_ASSERT_EQ(kt_sc(SYS_fstatfs, {(register_t)fd, (register_t)u}), 0);
	struct ustatfs sf;
	copyin(u, &sf, sizeof(sf));
	KT_EXPECT_EQ(strcmp(sf.f_fstypename, "ktfs"), 0);
	KT_EXPECT_EQ(sf.f_iosize, 512u);
	struct file *fp;
	KT_ASSERT_EQ(fget(curthread, fd, &fp), 0);
	vgone(fp->vnode);
	fdrop(fp, curthread);
	KT_EXPECT_EQ(kt_sc(SYS_fstatfs, {(register_t)fd, (register_t)u}), EBADF);
	u_close(fd);
}

// What getfsstat fills runs as usr/tests/vfsstat; the count against the
// mount list and the kept record against the file system's are records.
KTEST(VfsStat, GetfsstatCountsEveryMountAndNoWaitAnswersTheKeptRecord)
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
	uvaddr_t u = kt_umem(sizeof(struct ustatfs));
	struct ustatfs sf;
	// No-wait answers the cached record without asking the file system.
	mp = TAILQ_FIRST(&mountlist);
	mp->mnt_stat.f_iosize = 4321;
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)sizeof(struct ustatfs), MNT_NOWAIT}, &n), 0);
	copyin(u, &sf, sizeof(sf));
	KT_EXPECT_EQ(sf.f_iosize, 4321u);
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)sizeof(struct ustatfs), MNT_WAIT}, &n), 0);
	copyin(u, &sf, sizeof(sf));
	KT_EXPECT_EQ(sf.f_iosize, 512u);
}

// UFS here has no extended attributes: the tests' file system alone.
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

// The kernel's own callers: paths, times and the statistics array in
// kernel space.
KTEST(VfsStat, KernelRoutinesTakeKernelPathsTimesAndBuffers)
{
	stat_world w;
	struct thread *td = curthread;
	KT_ASSERT_EQ(kern_chmod(td, "/f", UIO_SYSSPACE, 0104640), 0);
	KT_EXPECT_EQ(w.file->mode & 07777, 04640);
	KT_ASSERT_EQ(kern_chown(td, "/l", UIO_SYSSPACE, 7, -1), 0);
	KT_EXPECT_EQ(w.file->uid, 7u);
	KT_ASSERT_EQ(kern_lchown(td, "/l", UIO_SYSSPACE, 9, 11), 0);
	KT_EXPECT_EQ(w.link->uid, 9u);
	KT_EXPECT_EQ(w.file->uid, 7u);
	struct timeval tv[2] = {{100, 5}, {200, 7}};
	KT_ASSERT_EQ(kern_utimes(td, "/f", UIO_SYSSPACE, tv, UIO_SYSSPACE), 0);
	KT_EXPECT_EQ(w.file->times.va_mtime.tv_sec, 200);
	KT_EXPECT_EQ(w.file->times.va_mtime.tv_nsec, 7000);
	tv[1].tv_usec = 1000000;
	KT_EXPECT_EQ(kern_lutimes(td, "/l", UIO_SYSSPACE, tv, UIO_SYSSPACE), EINVAL);
	tv[1] = {300, 0};
	int fd = kt_vn_openfd("/f", O_RDONLY, 0);
	KT_ASSERT_TRUE(fd >= 0);
	KT_ASSERT_EQ(kern_futimes(td, fd, tv, UIO_SYSSPACE), 0);
	KT_EXPECT_EQ(w.file->times.va_mtime.tv_sec, 300);
	u_close(fd);

	ktfs_add(w.mp, w.top, "m1", VDIR);
	ktfs_add(w.mp, w.top, "m2", VDIR);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/m1"}), 0);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/m2"}), 0);
	struct statfs *buf = nullptr;
	KT_ASSERT_EQ(kern_getfsstat(td, &buf, 0, UIO_SYSSPACE, MNT_WAIT), 0);
	KT_EXPECT_TRUE(buf == nullptr);
	register_t all = td->td_retval[0];
	KT_ASSERT_TRUE(all >= 3);
	// Room for two: an array of two, both filled.
	KT_ASSERT_EQ(kern_getfsstat(td, &buf, 2 * sizeof(struct statfs) + 10, UIO_SYSSPACE, MNT_WAIT), 0);
	KT_EXPECT_EQ(td->td_retval[0], 2);
	KT_ASSERT_TRUE(buf != nullptr);
	KT_EXPECT_EQ(buf[0].f_version, STATFS_VERSION);
	KT_EXPECT_EQ(buf[1].f_version, STATFS_VERSION);
	free(buf, M_TEMP);
}

namespace {

struct mount *hidden_mount;
int hide_one(struct ucred *, struct mount *mp, struct label *) { return mp == hidden_mount ? EACCES : 0; }
struct mac_policy_ops hide_ops = [] {
	struct mac_policy_ops o = {};
	o.check_mount_stat = hide_one;
	return o;
}();
struct mac_policy_conf hide_policy = {"hidemount", "mount hider", &hide_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

} // namespace

// A mount the security policy hides is neither listed nor counted.
KTEST(VfsStat, GetfsstatLeavesOutWhatThePolicyHides)
{
	stat_world w;
	ktfs_add(w.mp, w.top, "m1", VDIR);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/m1"}), 0);
	register_t all = -1, seen = -1;
	KT_ASSERT_EQ(kt_sc(SYS_getfsstat, {0, 0, MNT_WAIT}, &all), 0);
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list)
		hidden_mount = mp;
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &hide_policy), 0);
	KT_EXPECT_EQ(kt_sc(SYS_getfsstat, {0, 0, MNT_WAIT}, &seen), 0);
	uvaddr_t u = kt_umem(8 * sizeof(struct ustatfs));
	register_t filled = -1;
	KT_EXPECT_EQ(kt_sc(SYS_getfsstat, {(register_t)u, (register_t)(8 * sizeof(struct ustatfs)), MNT_NOWAIT}, &filled),
	    0);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &hide_policy), 0);
	hidden_mount = nullptr;
	KT_EXPECT_EQ(seen, all - 1);
	KT_EXPECT_EQ(filled, all - 1);
}
