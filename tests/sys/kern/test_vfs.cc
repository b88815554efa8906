// Vnode operations, vnodes, mounts, path lookup and the name cache, over
// the tests' memory file system.
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

// ---- Dispatch.

static int kt_bypass_calls;
static int kt_bypass(void *) { kt_bypass_calls++; return 77; }
static int kt_getattr_below(void *) { return 66; }

static constinit struct vop_vector kt_below_vector = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_getattr = kt_getattr_below;
	return v;
}();

static constinit struct vop_vector kt_bypass_vector = [] {
	struct vop_vector v = {};
	v.vop_default = &kt_below_vector;
	v.vop_bypass = kt_bypass;
	return v;
}();

static constinit struct vop_vector kt_empty_vector = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	return v;
}();

static struct vnode *kt_loose_vnode(struct vop_vector *ops)
{
	struct vnode *vp;
	getnewvnode("kt", nullptr, ops, &vp);
	return vp;
}

KTEST(VopDispatch, EmptySlotsAnswerEopnotsuppOrTheDefault)
{
	struct vnode *vp = kt_loose_vnode(&kt_empty_vector);
	struct vattr va;
	KT_EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, curthread), EOPNOTSUPP);
	struct vop_mkdir_args mk = {&vop_mkdir_desc, vp, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(VOP_MKDIR_APV(vp->v_op, &mk), EOPNOTSUPP);
	struct vop_setacl_args sa = {&vop_setacl_desc, vp, 0, nullptr, nullptr, nullptr};
	KT_EXPECT_EQ(VOP_SETACL_APV(vp->v_op, &sa), EOPNOTSUPP);
	register_t v = 0;
	struct vop_pathconf_args pc = {&vop_pathconf_desc, vp, 1, &v};
	KT_EXPECT_EQ(VOP_PATHCONF_APV(vp->v_op, &pc), EINVAL);
	struct vop_ioctl_args io = {&vop_ioctl_desc, vp, 0, nullptr, 0, nullptr, nullptr};
	KT_EXPECT_EQ(VOP_IOCTL_APV(vp->v_op, &io), ENOTTY);
	KT_EXPECT_EQ(VOP_OPEN(vp, 0, nullptr, curthread, -1), 0);
	struct vnode *res = vp;
	KT_EXPECT_EQ(VOP_LOOKUP(vp, &res, nullptr), ENOTDIR);
	KT_EXPECT_TRUE(res == nullptr);
	struct vop_poll_args po = {&vop_poll_desc, vp, POLLIN | 0x200, nullptr, nullptr};
	KT_EXPECT_EQ(VOP_POLL_APV(vp->v_op, &po), POLLNVAL);
	po.a_events = POLLIN | POLLPRI;
	KT_EXPECT_EQ(VOP_POLL_APV(vp->v_op, &po), POLLIN);
	// The call routine finds the vector through the descriptor's first
	// vnode position.
	struct vop_getattr_args ga = {&vop_getattr_desc, vp, &va, nullptr, nullptr};
	KT_EXPECT_EQ(vop_getattr_desc.vdesc_call(&ga), EOPNOTSUPP);
	KT_EXPECT_EQ(vop_rename_desc.vdesc_flags, 0xf);
	KT_EXPECT_STREQ(vop_default_desc.vdesc_name, "default");
}

KTEST(VopDispatch, BypassTakesEveryOperationItDoesNotFill)
{
	struct vnode *vp = kt_loose_vnode(&kt_bypass_vector);
	struct vattr va;
	kt_bypass_calls = 0;
	// The vector below fills getattr, but the bypass answers first.
	KT_EXPECT_EQ(VOP_GETATTR(vp, &va, nullptr, curthread), 77);
	KT_EXPECT_EQ(VOP_ACCESS(vp, VREAD, nullptr, curthread), 77);
	KT_EXPECT_EQ(VOP_REVOKE(vp, 0), 77);
	KT_EXPECT_EQ(kt_bypass_calls, 3);
}

KTEST_BOOT(VopDispatch, RevokeThroughTheDefaultVectorStops,
    {nullptr, {}, "filesystem goof: vop_panic[vop_revoke]", 0, nullptr})
{
	struct vnode *vp = kt_loose_vnode(&kt_empty_vector);
	VOP_REVOKE(vp, 1);
}

// ---- Vnodes.

KTEST(Vnode, InactiveRunsOnceAtTheLastUse)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "f", VREG);
	struct vnode *vp;
	KT_ASSERT_EQ(ktfs_vget(mp, np, 0, &vp), 0);
	vref(vp);
	vrele(vp);
	KT_EXPECT_EQ(np->inactive_calls, 0);
	vrele(vp);
	KT_EXPECT_EQ(np->inactive_calls, 1);
	KT_EXPECT_EQ(vp->v_iflag & VI_INACTIVEDUE, 0u);
	// Found again through the hash: the same vnode, active once more.
	struct vnode *again;
	KT_ASSERT_EQ(ktfs_vget(mp, np, (int)LK_EXCLUSIVE, &again), 0);
	KT_EXPECT_TRUE(again == vp);
	vput(again);
	KT_EXPECT_EQ(np->inactive_calls, 2);
	vrele(root);
}

KTEST(Vnode, DoomedVnodeIsFreedAtItsLastHold)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *a = ktfs_add(mp, ktfs_root_node(mp), "a", VREG);
	struct ktfs_node *b = ktfs_add(mp, ktfs_root_node(mp), "b", VREG);
	struct vnode *va, *vb;
	KT_ASSERT_EQ(ktfs_vget(mp, a, 0, &va), 0);
	KT_ASSERT_EQ(ktfs_vget(mp, b, 0, &vb), 0);
	// Not doomed: onto the free list.
	u_long freebefore = freevnodes;
	vrele(vb);
	KT_EXPECT_EQ(freevnodes, freebefore + 1);
	KT_EXPECT_TRUE((vb->v_iflag & VI_FREE) != 0);
	// Doomed while held: it lives on as a dead vnode until the hold goes.
	vhold(va);
	vrele(va);
	vn_lock(va, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(va);
	KT_EXPECT_EQ(a->reclaim_calls, 1);
	KT_EXPECT_TRUE(va->v_op == &dead_vnodeops);
	KT_EXPECT_EQ((int)va->v_type, (int)VBAD);
	// A second reclamation does nothing.
	vgone(va);
	KT_EXPECT_EQ(a->reclaim_calls, 1);
	VOP_UNLOCK(va, 0, curthread);
	u_long before = numvnodes;
	vdrop(va);
	KT_EXPECT_EQ(numvnodes, before - 1);
	vrele(root);
}

KTEST(Vnode, HashRaceLoserIsDisposedOf)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "r", VREG);
	struct vnode *winner;
	KT_ASSERT_EQ(ktfs_vget(mp, np, (int)LK_EXCLUSIVE, &winner), 0);
	VOP_UNLOCK(winner, 0, curthread);
	u_long before = numvnodes;
	struct vnode *loser;
	getnewvnode("ktfs", mp, &ktfs_vnodeops, &loser);
	loser->v_type = VREG;
	struct vnode *found;
	KT_ASSERT_EQ(vfs_hash_insert(loser, (u_int)np->id, (int)LK_EXCLUSIVE, curthread, &found, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(found == winner);
	// The loser was reclaimed and freed (its removal from the side list
	// was harmless); the winner holds a second use reference.
	KT_EXPECT_EQ(numvnodes, before);
	KT_EXPECT_EQ(winner->v_usecount, 2);
	vput(found);
	vrele(winner);
	vrele(root);
}

KTEST(Vnode, GetnewvnodeOverTheTargetReturnsWithinASecond)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	u_long saved = desiredvnodes;
	desiredvnodes = numvnodes > 0 ? numvnodes - 1 : 0;
	int t0 = ticks;
	struct vnode *vp;
	KT_EXPECT_EQ(getnewvnode("ktfs", mp, &ktfs_vnodeops, &vp), 0);
	int waited = ticks - t0;
	desiredvnodes = saved;
	KT_EXPECT_TRUE(vp != nullptr);
	KT_EXPECT_LE(waited, hz + 1);
	KT_EXPECT_EQ(vlru_wakeup_flag, 1);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(vp);
	vput(vp);
	vrele(root);
}

// A fresh root with one regular file, its vnode referenced and unlocked.
static struct vnode *kt_root_and_file(const char *name, struct vnode **rootp, struct ktfs_node **npp)
{
	struct mount *mp;
	*rootp = ktfs_make_root(&mp);
	*npp = ktfs_add(mp, ktfs_root_node(mp), name, VREG);
	struct vnode *vp;
	if (ktfs_vget(mp, *npp, 0, &vp) != 0)
		panic("kt_root_and_file");
	return vp;
}

KTEST(Vnode, VgetNowaitOnAnInactiveOwedVnodeIsBusy)
{
	struct vnode *root;
	struct ktfs_node *np;
	struct vnode *vp = kt_root_and_file("n", &root, &np);
	VI_LOCK(vp);
	vp->v_iflag |= VI_INACTIVEDUE;
	VI_UNLOCK(vp);
	KT_EXPECT_EQ(vget(vp, (int)(LK_EXCLUSIVE | LK_NOWAIT), curthread), EBUSY);
	KT_EXPECT_EQ(vp->v_usecount, 1);
	// Lock type 0: locked to inactivate, then handed back unlocked.
	KT_EXPECT_EQ(vget(vp, 0, curthread), 0);
	KT_EXPECT_EQ(np->inactive_calls, 1);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	vrele(vp);
	vrele(vp);
	vrele(root);
}

// A free lock is taken at once; a busy one falls back to the waiting
// request, and a request that cannot be met leaves no reference behind;
// a reclaimed vnode answers ENOENT unless the caller retries.
KTEST(Vnode, VgetOfAFreeBusyAndDoomedVnode)
{
	struct vnode *root;
	struct ktfs_node *np;
	struct vnode *vp = kt_root_and_file("g", &root, &np);
	KT_EXPECT_EQ(vget(vp, (int)LK_EXCLUSIVE, curthread), 0);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), (int)LK_EXCLUSIVE);
	KT_EXPECT_EQ(vp->v_usecount, 2);
	vput(vp);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	KT_EXPECT_EQ(vp->v_usecount, 1);
	int holds = vp->v_holdcnt;
	// Held exclusively by another owner.
	KT_ASSERT_EQ(lockmgr(vp->v_vnlock, LK_EXCLUSIVE, nullptr, nullptr), 0);
	KT_EXPECT_EQ(vget(vp, (int)(LK_EXCLUSIVE | LK_NOWAIT), curthread), EBUSY);
	// Vnode locks are never shared: a shared request waits the same.
	KT_EXPECT_EQ(vget(vp, (int)(LK_SHARED | LK_NOWAIT), curthread), EBUSY);
	KT_EXPECT_EQ(vp->v_usecount, 1);
	KT_EXPECT_EQ(vp->v_holdcnt, holds);
	lockmgr(vp->v_vnlock, LK_RELEASE, nullptr, nullptr);
	// Reclaimed: ENOENT and nothing taken, or the dead vnode with retry.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(vp);
	VOP_UNLOCK(vp, 0, curthread);
	holds = vp->v_holdcnt;
	KT_EXPECT_EQ(vget(vp, (int)LK_EXCLUSIVE, curthread), ENOENT);
	KT_EXPECT_EQ(vp->v_usecount, 1);
	KT_EXPECT_EQ(vp->v_holdcnt, holds);
	KT_EXPECT_EQ(vget(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread), 0);
	KT_EXPECT_EQ(vp->v_usecount, 2);
	vput(vp);
	vrele(vp);
	vrele(root);
}

// vput of the last use under a shared lock upgrades it without waiting;
// when another owner shares it the vnode stays inactive-owed and the next
// vget runs the inactive operation. Vnode locks are never shared, so the
// vnode uses a lock of the test's, as a file system may point it at one.
KTEST(Vnode, VputUnderASharedLockThatCannotUpgrade)
{
	struct vnode *root;
	struct ktfs_node *np;
	struct vnode *vp = kt_root_and_file("s", &root, &np);
	static struct lockmgr_lock shared;
	lockinit(&shared, 80, "ktshared", 0, 0);
	vp->v_vnlock = &shared;
	KT_ASSERT_EQ(vn_lock(vp, (int)(LK_SHARED | LK_RETRY), curthread), 0);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), (int)LK_SHARED);
	vput(vp);
	KT_EXPECT_EQ(np->inactive_calls, 1);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), 0);
	KT_ASSERT_EQ(vget(vp, (int)LK_SHARED, curthread), 0);
	KT_ASSERT_EQ(lockmgr(&shared, LK_SHARED, nullptr, nullptr), 0);
	KT_EXPECT_EQ(shared.lk_sharecount, 2);
	vput(vp);
	KT_EXPECT_EQ(np->inactive_calls, 1);
	KT_EXPECT_NE(vp->v_iflag & VI_INACTIVEDUE, 0u);
	KT_EXPECT_EQ(shared.lk_sharecount, 1);
	lockmgr(&shared, LK_RELEASE, nullptr, nullptr);
	KT_EXPECT_EQ(vget(vp, (int)LK_SHARED, curthread), 0);
	KT_EXPECT_EQ(np->inactive_calls, 2);
	KT_EXPECT_EQ(vp->v_iflag & VI_INACTIVEDUE, 0u);
	KT_EXPECT_EQ(VOP_ISLOCKED(vp, curthread), (int)LK_EXCLUSIVE);
	vput(vp);
	KT_EXPECT_EQ(np->inactive_calls, 3);
	vp->v_vnlock = &vp->v_lock;
	vrele(root);
}

static struct cdevsw kt_devsw = {D_VERSION, 0, "ktdev", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Every vnode of one device adds its use references to the device's count,
// whichever way it took them (vref, vget, a lookup through the cache); a
// reclaimed vnode takes its references off, and its later releases do not
// touch the device.
KTEST(Vnode, DeviceUseCountsAddUpOverItsVnodes)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct cdev *dev = make_dev(&kt_devsw, 0, 0, 0, 0600, "ktdev0");
	struct ktfs_node *na = ktfs_add(mp, ktfs_root_node(mp), "a", VCHR);
	struct ktfs_node *nb = ktfs_add(mp, ktfs_root_node(mp), "b", VCHR);
	na->dev = nb->dev = dev;
	KT_EXPECT_EQ(count_dev(dev), 0);
	struct vnode *va, *vb;
	KT_ASSERT_EQ(ktfs_vget(mp, na, 0, &va), 0);
	KT_EXPECT_EQ(count_dev(dev), 1);
	KT_ASSERT_EQ(ktfs_vget(mp, nb, 0, &vb), 0);
	KT_EXPECT_EQ(vcount(va), 2);
	KT_EXPECT_EQ(vcount(vb), 2);
	KT_EXPECT_EQ(vrefcnt(va), 1);
	vref(va);
	KT_EXPECT_EQ(count_dev(dev), 3);
	vrele(va);
	KT_EXPECT_EQ(count_dev(dev), 2);
	// Found again through the vnode hash (vget), then by name.
	struct vnode *again;
	KT_ASSERT_EQ(ktfs_vget(mp, na, (int)LK_EXCLUSIVE, &again), 0);
	KT_EXPECT_TRUE(again == va);
	KT_EXPECT_EQ(count_dev(dev), 3);
	vput(again);
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(kt_namei("/a", NAMEI_LOOKUP, 0, &again), 0);
		KT_EXPECT_EQ(vcount(vb), 3);
		vrele(again);
	}
	KT_EXPECT_EQ(count_dev(dev), 2);
	// The last use of one vnode; the other reclaimed while in use.
	vrele(va);
	KT_EXPECT_EQ(count_dev(dev), 1);
	vn_lock(vb, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(vb);
	KT_EXPECT_EQ(count_dev(dev), 0);
	vput(vb);
	KT_EXPECT_EQ(count_dev(dev), 0);
	destroy_dev(dev);
	vrele(root);
}

// ---- Types and the sysctl tree.

KTEST(VfsTypes, RegistrationRules)
{
	ktfs_register();
	KT_EXPECT_EQ(vfs_register(&ktfs_vfsconf), EEXIST);
	static struct vfsops ops = {};
	static struct vfsconf bad = {0x1234, "ktbad", &ops, -1, 0, 0, nullptr, {}};
	KT_EXPECT_EQ(vfs_register(&bad), EINVAL);
	static struct vfsops ops2 = {};
	static struct vfsconf hi = {VFS_VERSION, "kthigh", &ops2, -1, 0, 0, nullptr, {}};
	int before = maxvfsconf;
	KT_ASSERT_EQ(vfs_register(&hi), 0);
	KT_EXPECT_EQ(hi.vfc_typenum, before);
	KT_EXPECT_EQ(maxvfsconf, before + 1);
	// Defaults fill the slots the type left empty.
	struct vnode *vp = nullptr;
	KT_EXPECT_EQ(ops2.vfs_root(nullptr, 0, &vp, curthread), EOPNOTSUPP);
	KT_EXPECT_EQ(ops2.vfs_sync(nullptr, 0, curthread), 0);
	KT_EXPECT_TRUE(ops2.vfs_mount == nullptr);
	KT_EXPECT_EQ(vfs_unregister(&hi), 0);
	KT_EXPECT_EQ(maxvfsconf, before);
	KT_EXPECT_TRUE(vfs_byname("ffs") == vfs_byname("ufs"));

	// The listings carry no kernel address: the old record's operation
	// table word and the new record's reserved words are zero.
	int name[2] = {CTL_VFS, 0};
	struct ovfsconf old[16];
	size_t len = sizeof(old), got = 0;
	KT_ASSERT_EQ(kernel_sysctl(curthread, name, 2, old, &len, nullptr, 0, &got, 0), 0);
	KT_ASSERT_EQ(got % sizeof(struct ovfsconf), 0u);
	bool seen = false;
	for (size_t i = 0; i < got / sizeof(struct ovfsconf); i++) {
		KT_EXPECT_EQ(old[i].vfc_vfsops, 0u);
		seen = seen || strcmp(old[i].vfc_name, "ktfs") == 0;
	}
	KT_EXPECT_TRUE(seen);
	int name2[4] = {CTL_VFS, 0, 2, ktfs_vfsconf.vfc_typenum};
	struct xvfsconf x;
	len = sizeof(x);
	KT_ASSERT_EQ(kernel_sysctl(curthread, name2, 4, &x, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(x.vfc_vfsops, 0u);
	KT_EXPECT_EQ(x.vfc_next, 0u);
	KT_EXPECT_EQ(x.vfc_typenum, ktfs_vfsconf.vfc_typenum);
	int name3[4] = {CTL_VFS, 0, 1, 5};
	KT_EXPECT_EQ(kernel_sysctl(curthread, name3, 4, &x, &len, nullptr, 0, nullptr, 0), ENOTDIR);
}

// ---- Mounts.

struct kt_vfs_world {
	struct mount *rootmp;
	struct vnode *root;
	struct ktfs_node *mnt, *mnt2;
};

static void kt_world(struct kt_vfs_world *w)
{
	w->root = ktfs_make_root(&w->rootmp);
	w->mnt = ktfs_add(w->rootmp, ktfs_root_node(w->rootmp), "mnt", VDIR);
	w->mnt2 = ktfs_add(w->rootmp, ktfs_root_node(w->rootmp), "mnt2", VDIR);
}

static struct mount *kt_mount_at(const char *path)
{
	struct mount *mp;
	TAILQ_FOREACH_REVERSE(mp, &mountlist, mntlist, mnt_list) {
		if (strcmp(mp->mnt_stat.f_mntonname, path) == 0)
			return mp;
	}
	return nullptr;
}

static int kt_unmount(const char *path, uint32_t flags = 0)
{
	uvaddr_t u = kt_umem(strlen(path) + 1);
	copyout(path, u, strlen(path) + 1);
	return kt_sc(SYS_unmount, {(register_t)u, (register_t)flags});
}

KTEST(Mount, UpdateKeepsTheCurrentOptions)
{
	struct kt_vfs_world w;
	kt_world(&w);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt", "nosuid", nullptr, "label", "one"}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	KT_ASSERT_TRUE(mp != nullptr);
	uint32_t flags = mp->mnt_flag;
	KT_EXPECT_TRUE((flags & MF_NOSUID) != 0);
	KT_ASSERT_EQ(kt_nmount({"update", nullptr, "fspath", "/mnt", "fstype", "ktfs"}), 0);
	int err = -1;
	const char *label = vfs_getopts(mp->mnt_opt, "label", &err);
	KT_EXPECT_EQ(err, 0);
	KT_ASSERT_TRUE(label != nullptr);
	KT_EXPECT_STREQ(label, "one");
	KT_EXPECT_EQ(vfs_getopt(mp->mnt_opt, "nosuid", nullptr, nullptr), 0);
	KT_EXPECT_EQ(mp->mnt_flag & ~MF_UPDATEMASK, flags & ~MF_UPDATEMASK);
	KT_EXPECT_EQ(mp->mnt_flag & MF_UPDATE, 0u);
	// An update of a directory that is not a file system's root.
	KT_EXPECT_EQ(kt_nmount({"update", nullptr, "fspath", "/mnt2", "fstype", "ktfs"}), EINVAL);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

// Busy, forced and refused mounts run as usr/tests/mounts; what a forced
// unmount leaves of a held vnode, and a file system's EROFS answer, are
// the kernel's and the tests' file system's.
KTEST(Mount, AForcedUnmountLeavesHeldVnodesDeadAndEroFsMountsReadOnly)
{
	struct kt_vfs_world w;
	kt_world(&w);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt"}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/mnt", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_EQ(kt_unmount("/mnt"), EBUSY);
	char id[32];
	snprintf(id, sizeof(id), "FSID:%d:%d", mp->mnt_stat.f_fsid.val[0], mp->mnt_stat.f_fsid.val[1]);
	KT_EXPECT_EQ(kt_unmount(id, MF_BYFSID | MF_FORCE), 0);
	KT_EXPECT_TRUE(vp->v_op == &dead_vnodeops);
	vrele(vp);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt", "rofail", nullptr}), 0);
	KT_EXPECT_TRUE((kt_mount_at("/mnt")->mnt_flag & MF_RDONLY) != 0);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

KTEST(Mount, OptionRoutines)
{
	struct option_list *opts;
	static char n1[] = "exec", n2[] = "noexec", n3[] = "size", v3[] = "12", n4[] = "raw";
	static char v4[] = {'a', 'b'};
	struct iovec iov[8] = {{n1, 5}, {nullptr, 0}, {n2, 7}, {nullptr, 0}, {n3, 5}, {v3, 3}, {n4, 4}, {v4, 2}};
	struct uio auio = {};
	auio.uio_iov = iov;
	auio.uio_iovcnt = 8;
	auio.uio_segflg = UIO_SYSSPACE;
	KT_ASSERT_EQ(vfs_buildopts(&auio, &opts), 0);
	// "noexec" cancelled the earlier "exec".
	KT_EXPECT_EQ(vfs_getopt(opts, "exec", nullptr, nullptr), ENOENT);
	KT_EXPECT_EQ(vfs_getopt(opts, "noexec", nullptr, nullptr), 0);
	int err = -1, n = 0;
	KT_EXPECT_TRUE(vfs_getopts(opts, "raw", &err) == nullptr);
	KT_EXPECT_EQ(err, EINVAL);
	KT_EXPECT_TRUE(vfs_getopts(opts, "absent", &err) == nullptr);
	KT_EXPECT_EQ(err, 0);
	KT_EXPECT_EQ(vfs_scanopt(opts, "size", "%d", &n), 1);
	KT_EXPECT_EQ(n, 12);
	char two[2];
	KT_EXPECT_EQ(vfs_copyopt(opts, "raw", two, 2), 0);
	KT_EXPECT_EQ(vfs_copyopt(opts, "raw", two, 1), EINVAL);
	uint32_t w = 0;
	KT_EXPECT_EQ(vfs_flagopt(opts, "noexec", &w, 0x4), 1);
	KT_EXPECT_EQ(w, 0x4u);
	static const char *legal[] = {"size", nullptr};
	KT_EXPECT_EQ(vfs_filteropt(opts, legal), EINVAL);   // "raw" is unknown
	static const char *legal2[] = {"size", "raw", nullptr};
	KT_EXPECT_EQ(vfs_filteropt(opts, legal2), 0);
	vfs_freeopts(opts);
	KT_EXPECT_EQ(kernel_vmount(0, nullptr), EINVAL);

	// Lengths are judged before anything is allocated for them: a name
	// that claims 2 GiB, an empty name, one without its NUL, a value over
	// 64 KiB and a vector whose total is.
	static char n5[] = "ab";
	struct {
		uint32_t namelen, vallen;
	} bad[] = {{0x7fffffff, 0}, {0, 0}, {2, 0}, {3, 65537}, {3, 65536 - 22}};
	for (auto &b : bad) {
		struct iovec v[2] = {{n5, b.namelen}, {v3, b.vallen}};
		struct uio u = {};
		u.uio_iov = v;
		u.uio_iovcnt = 2;
		u.uio_segflg = UIO_SYSSPACE;
		KT_EXPECT_EQ(vfs_buildopts(&u, &opts), EINVAL);
	}
}

// ---- Path-name lookup.

KTEST(Lookup, SlashesDotDotAndMountPoints)
{
	struct kt_vfs_world w;
	kt_world(&w);
	struct ktfs_node *d = ktfs_add(w.rootmp, ktfs_root_node(w.rootmp), "d", VDIR);
	struct ktfs_node *f = ktfs_add(w.rootmp, d, "f", VREG);
	struct vnode *vp, *fv;
	KT_ASSERT_EQ(ktfs_vget(w.rootmp, f, 0, &fv), 0);
	KT_ASSERT_EQ(kt_namei("//d///f", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp == fv);
	vrele(vp);
	KT_EXPECT_EQ(kt_namei("/d/f/", NAMEI_LOOKUP, 0, &vp), ENOTDIR);
	KT_EXPECT_EQ(kt_namei("/d/", NAMEI_LOOKUP, 0, &vp), 0);
	vrele(vp);
	KT_EXPECT_EQ(kt_namei("", NAMEI_LOOKUP, 0, &vp), ENOENT);
	KT_ASSERT_EQ(kt_namei("/", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp == w.root);
	vrele(vp);
	KT_ASSERT_EQ(kt_namei("/../../..", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp == w.root);
	vrele(vp);
	KT_EXPECT_EQ(kt_namei("/d/..", NAMEI_DELETE, LOCKDIR | LOCKRESULT, &vp), EINVAL);
	KT_EXPECT_EQ(kt_namei("/d/missing/x", NAMEI_LOOKUP, 0, &vp), ENOENT);
	// ".." from a mounted file system's root continues in the covered
	// directory's parent.
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt"}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	ktfs_add(mp, ktfs_root_node(mp), "inner", VDIR);
	KT_ASSERT_EQ(kt_namei("/mnt/inner/../../d/f", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp == fv);
	vrele(vp);
	KT_ASSERT_EQ(kt_namei("/mnt/inner", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_TRUE(vp->v_mount == mp);
	vrele(vp);
	KT_EXPECT_EQ(kt_namei("/mnt/inner", NAMEI_LOOKUP, NOMOUNTCROSS, &vp), ENOENT);
	vrele(fv);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

KTEST(Lookup, CreateOfAMissingNameWithATrailingSlash)
{
	struct kt_vfs_world w;
	kt_world(&w);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | LOCKRESULT, 1, "/newdir/", curthread);
	KT_EXPECT_EQ(namei(&nd), ENOENT);
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | LOCKRESULT | WILLBEDIRECTORY, 1, "/newdir/", curthread);
	KT_ASSERT_EQ(namei(&nd), 0);
	KT_EXPECT_TRUE(nd.ni_vp == nullptr);
	KT_EXPECT_TRUE(nd.ni_dvp == w.root);
	NDFREE(&nd, 0);
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | LOCKRESULT | READONLYLOOKUP, 1, "/x", curthread);
	KT_EXPECT_EQ(namei(&nd), EROFS);
	// "." with parent and result one vnode: unlocked once, both
	// references dropped.
	int uses = w.root->v_usecount;
	NDINIT(&nd, NAMEI_LOOKUP, LOCKDIR | LOCKRESULT, 1, "/.", curthread);
	KT_ASSERT_EQ(namei(&nd), 0);
	KT_EXPECT_EQ(w.root->v_usecount, uses + 2);
	NDFREE(&nd, 0);
	KT_EXPECT_EQ(w.root->v_usecount, uses);
	KT_EXPECT_EQ(VOP_ISLOCKED(w.root, curthread), 0);
}

// ---- Name cache.

static u_long kt_sysctl_ulong(const char *name)
{
	u_long v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) != 0)
		panic("kt_sysctl_ulong %s", name);
	return v;
}

KTEST(NameCache, NegativeEntriesStayAtMostOneSixteenth)
{
	struct kt_vfs_world w;
	kt_world(&w);
	struct vnode *vp;
	// The first entry of an empty cache is a negative one: 1 x 16 > 1.
	KT_EXPECT_EQ(kt_namei("/nope", NAMEI_LOOKUP, 0, &vp), ENOENT);
	KT_EXPECT_EQ(kt_sysctl_ulong("debug.numneg"), 0ul);
	struct ktfs_node *top = ktfs_root_node(w.rootmp);
	char name[16];
	for (int i = 0; i < 20; i++) {
		snprintf(name, sizeof(name), "p%d", i);
		ktfs_add(w.rootmp, top, name, VREG);
		KT_ASSERT_EQ(kt_namei(name, NAMEI_LOOKUP, 0, &vp), 0);
		vrele(vp);
	}
	for (int i = 0; i < 4; i++) {
		snprintf(name, sizeof(name), "/neg%d", i);
		KT_EXPECT_EQ(kt_namei(name, NAMEI_LOOKUP, 0, &vp), ENOENT);
		u_long neg = kt_sysctl_ulong("debug.numneg"), all = kt_sysctl_ulong("debug.numcache");
		KT_EXPECT_LE(neg * 16, all);
	}
	KT_EXPECT_GE(kt_sysctl_ulong("debug.numneg"), 1ul);
	// A negative hit does not reach the file system; a create through
	// the same name drops the entry and searches the directory.
	int searches = top->searches;
	KT_EXPECT_EQ(kt_namei("/neg3", NAMEI_LOOKUP, 0, &vp), ENOENT);
	KT_EXPECT_EQ(top->searches, searches);
	u_long negbefore = kt_sysctl_ulong("debug.numneg");
	struct nameidata nd;
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | LOCKRESULT, 1, "/neg3", curthread);
	KT_ASSERT_EQ(namei(&nd), 0);
	KT_EXPECT_EQ(top->searches, searches + 1);
	KT_EXPECT_EQ(kt_sysctl_ulong("debug.numneg"), negbefore - 1);
	KT_EXPECT_TRUE(nd.ni_vp == nullptr);
	KT_ASSERT_EQ(VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, nullptr), 0);
	NDFREE(&nd, 0);
	KT_ASSERT_EQ(kt_namei("/neg3", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_EQ((int)vp->v_type, (int)VREG);
	vrele(vp);
}

// getcwd(2) and the chains and lengths of names run as usr/tests/lookups;
// the path from the cache and its answer to ".." are the kernel's.
KTEST(NameCache, FullPathOfACachedFileAndItsDirectory)
{
	struct kt_vfs_world w;
	kt_world(&w);
	struct ktfs_node *a = ktfs_add(w.rootmp, ktfs_root_node(w.rootmp), "a", VDIR);
	struct ktfs_node *b = ktfs_add(w.rootmp, a, "b", VDIR);
	ktfs_add(w.rootmp, b, "file", VREG);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/a/b/file", NAMEI_LOOKUP, 0, &vp), 0);
	char *path, *freebuf;
	KT_ASSERT_EQ(vn_fullpath(curthread, vp, &path, &freebuf), 0);
	KT_EXPECT_STREQ(path, "/a/b/file");
	free(freebuf, M_TEMP);
	vrele(vp);
	KT_ASSERT_EQ(vn_fullpath(curthread, w.root, &path, &freebuf), 0);
	KT_EXPECT_STREQ(path, "/");
	free(freebuf, M_TEMP);
	KT_EXPECT_EQ(vn_fullpath(curthread, nullptr, &path, &freebuf), EINVAL);

	// The current directory set to /a/b.
	struct vnode *dir;
	KT_ASSERT_EQ(kt_namei("/a/b", NAMEI_LOOKUP, 0, &dir), 0);
	struct filedesc *fdp = curthread->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	struct vnode *old = fdp->cur_dir;
	fdp->cur_dir = dir;
	FILEDESC_UNLOCK(fdp);
	vrele(old);
	// Relative lookups start there; ".." is answered by the cache.
	KT_ASSERT_EQ(kt_namei("file", NAMEI_LOOKUP, 0, &vp), 0);
	vrele(vp);
	int searches = b->searches;
	KT_ASSERT_EQ(kt_namei("..", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_EQ(b->searches, searches);
	vrele(vp);
}

KTEST(NameCache, DisabledCacheNeverHits)
{
	struct kt_vfs_world w;
	kt_world(&w);
	int off = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "debug.vfscache", nullptr, nullptr, &off, sizeof(off), nullptr, 0),
	    0);
	struct ktfs_node *top = ktfs_root_node(w.rootmp);
	ktfs_add(w.rootmp, top, "x", VREG);
	struct vnode *vp;
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(kt_namei("/x", NAMEI_LOOKUP, 0, &vp), 0);
		vrele(vp);
	}
	KT_EXPECT_EQ(top->searches, 2);
	KT_EXPECT_EQ(kt_sysctl_ulong("debug.numcache"), 0ul);
}

// ---- Mount records, ids, iteration and busying.

namespace {

struct kt_vfsidctl {
	int32_t vers;
	int32_t fsid[2];
	char type[16];
	int32_t op;
	uint32_t ptr, len;
	uint32_t spare[12];
};
static_assert(sizeof(kt_vfsidctl) == 88);

int kt_vfs_ctl(struct mount *mp, const char *type, int op)
{
	kt_vfsidctl vc = {};
	vc.vers = 1;
	vc.fsid[0] = mp->mnt_stat.f_fsid.val[0];
	vc.fsid[1] = mp->mnt_stat.f_fsid.val[1];
	strlcpy(vc.type, type, sizeof(vc.type));
	vc.op = op;
	return kernel_sysctlbyname(curthread, "vfs.ctl", nullptr, nullptr, &vc, sizeof(vc), nullptr, 0);
}

} // namespace

KTEST(MountRecord, CtlByIdReachesTheTypesOwnOperation)
{
	struct kt_vfs_world w;
	kt_world(&w);
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt"}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	KT_EXPECT_EQ(kt_vfs_ctl(mp, "*", 7), 0);
	KT_EXPECT_EQ(ktfs_counts.sysctl_op, 7);
	KT_EXPECT_TRUE(ktfs_counts.sysctl_mp == mp);
	KT_EXPECT_EQ(kt_vfs_ctl(mp, "ktfs", 8), 0);
	KT_EXPECT_EQ(ktfs_counts.sysctl_op, 8);
	KT_EXPECT_EQ(kt_vfs_ctl(mp, "ufs", 9), EINVAL);
	KT_EXPECT_EQ(ktfs_counts.sysctl_op, 8);
	// A fresh id skips the ids of mounted file systems of the type.
	struct fsid32 id = mp->mnt_stat.f_fsid;
	KT_EXPECT_TRUE(vfs_getvfs(&id) == mp);
	uint16_t saved = mntid_base;
	mntid_base = (uint16_t)(((uint32_t)id.val[0] & 0xff) | (((uint32_t)id.val[0] >> 8) & 0xff00));
	struct mount probe = {};
	probe.mnt_vfc = mp->mnt_vfc;
	vfs_getnewfsid(&probe);
	KT_EXPECT_EQ(probe.mnt_stat.f_fsid.val[1], id.val[1]);
	KT_EXPECT_NE(probe.mnt_stat.f_fsid.val[0], id.val[0]);
	KT_EXPECT_TRUE(vfs_getvfs(&probe.mnt_stat.f_fsid) == nullptr);
	mntid_base = saved;
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
	KT_EXPECT_EQ(kt_vfs_ctl(mp, "*", 7), ENOENT);
}

KTEST(MountRecord, IterationOverMarkersAloneLeavesNothing)
{
	struct kt_vfs_world w;
	kt_world(&w);
	// Read-only: no syncer vnode on the list beside the file system's own.
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt", "ro", nullptr}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	// A walk's marker left alone on the list (its vnode reclaimed): a
	// second walk finds nothing and leaves no marker of its own.
	struct vnode *outer, *second;
	MNT_ILOCK(mp);
	struct vnode *first = __mnt_vnode_first(&outer, mp);
	MNT_IUNLOCK(mp);
	KT_ASSERT_TRUE(first != nullptr);
	KT_ASSERT_EQ(vget(first, (int)LK_EXCLUSIVE, curthread), 0);
	vgone(first);
	vput(first);
	MNT_ILOCK(mp);
	KT_EXPECT_TRUE(__mnt_vnode_first(&second, mp) == nullptr);
	KT_EXPECT_TRUE(second == nullptr);
	KT_EXPECT_EQ(mp->mnt_markercnt, 1);
	KT_EXPECT_EQ(mp->mnt_holdcnt, 1);
	__mnt_vnode_markerfree(&outer, mp);
	KT_EXPECT_EQ(mp->mnt_markercnt, 0);
	KT_EXPECT_EQ(mp->mnt_holdcnt, 0);
	KT_EXPECT_TRUE(TAILQ_EMPTY(&mp->mnt_nvnodelist));
	MNT_IUNLOCK(mp);
	// With vnodes: each once, the marker gone at the end.
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/mnt", NAMEI_LOOKUP, 0, &vp), 0);
	ktfs_add(mp, ktfs_root_node(mp), "x", VREG);
	struct vnode *xv;
	KT_ASSERT_EQ(kt_namei("/mnt/x", NAMEI_LOOKUP, 0, &xv), 0);
	int seen = 0;
	MNT_ILOCK(mp);
	for (struct vnode *v = __mnt_vnode_first(&outer, mp); v != nullptr; v = __mnt_vnode_next(&outer, mp))
		seen++;
	KT_EXPECT_EQ(seen, 2);
	KT_EXPECT_EQ(mp->mnt_markercnt, 0);
	KT_EXPECT_EQ(mp->mnt_holdcnt, 0);
	MNT_IUNLOCK(mp);
	// Being unmounted: a no-wait busy fails at once.
	MNT_ILOCK(mp);
	mp->mnt_kern_flag |= MKF_UNMOUNT;
	MNT_IUNLOCK(mp);
	KT_EXPECT_EQ(vfs_busy(mp, MBF_NOWAIT, nullptr, curthread), ENOENT);
	KT_EXPECT_EQ(mp->mnt_ref, 2);   // the two vnodes' references alone
	MNT_ILOCK(mp);
	mp->mnt_kern_flag &= ~MKF_UNMOUNT;
	MNT_IUNLOCK(mp);
	vrele(xv);
	vrele(vp);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

KTEST(MountRecord, VflushWithOnlyTheRootBusyAsReferenced)
{
	struct kt_vfs_world w;
	kt_world(&w);
	// Read-only: no syncer vnode on the list beside the file system's own.
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt", "ro", nullptr}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	struct vnode *root;
	KT_ASSERT_EQ(VFS_ROOT(mp, 0, &root, curthread), 0);
	vref(root);
	// Two root references given, the root the only busy vnode: flushed.
	KT_EXPECT_EQ(vflush(mp, 2, 0, curthread), 0);
	KT_EXPECT_TRUE(root->v_op == &dead_vnodeops);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

KTEST(VopDispatch, RenameHoldsEachVnodeOnce)
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	struct ktfs_node *np = ktfs_add(mp, ktfs_root_node(mp), "r", VREG);
	struct vnode *vp;
	KT_ASSERT_EQ(ktfs_vget(mp, np, 0, &vp), 0);
	int dholds = root->v_holdcnt, holds = vp->v_holdcnt;
	// to-vp the same as from-vp, one directory: held and dropped once
	// each; the file system's empty slot answers.
	struct vop_rename_args a = {&vop_rename_desc, root, vp, nullptr, root, vp, nullptr};
	KT_EXPECT_EQ(VOP_RENAME_APV(root->v_op, &a), EOPNOTSUPP);
	KT_EXPECT_EQ(root->v_holdcnt, dholds);
	KT_EXPECT_EQ(vp->v_holdcnt, holds);
	struct vop_fsync_args f = {&vop_fsync_desc, vp, MNT_NOWAIT, curthread};
	KT_EXPECT_EQ(vop_stdfsync(&f), 0);
	vrele(vp);
	vrele(root);
}

// ---- Lock order.

#ifdef LOCK_RANK_CHECK
// The file system's mutexes in the order its paths nest them, named as the
// kernel's so they take its ranks: mount id, mount list, a mount's
// interlock, the vnode hash, the name cache, a vnode's interlock, the free
// list, then the device and syncer leaves.
static const char *const kt_vfs_order[] = {"mntid", "mountlist", "struct mount mtx", "vfs hash", "Name Cache",
	"vnode interlock", "vnode_free_list", "cdev"};
static constexpr int KT_VFS_ORDER = (int)(sizeof(kt_vfs_order) / sizeof(kt_vfs_order[0]));
static struct mtx kt_vfs_locks[KT_VFS_ORDER];

static void kt_vfs_init_locks(void)
{
	for (int i = 0; i < KT_VFS_ORDER; i++)
		mtx_init(&kt_vfs_locks[i], kt_vfs_order[i], nullptr, MTX_DEF);
}

KTEST(VfsLockOrder, TheDocumentedOrderPasses)
{
	kt_vfs_init_locks();
	for (int i = 0; i < KT_VFS_ORDER; i++) {
		KT_EXPECT_NE(kt_vfs_locks[i].lock_object.lo_rank, LR_NONE);
		if (i > 0)
			KT_EXPECT_LT(kt_vfs_locks[i - 1].lock_object.lo_rank, kt_vfs_locks[i].lock_object.lo_rank);
	}
	KT_EXPECT_EQ(lock_rank_of("Syncer mtx"), lock_rank_of("cdev"));
	KT_EXPECT_EQ(lock_rank_of("vfslock"), LR_VNODE);
	KT_EXPECT_GT(lock_rank_of("mntid"), lock_rank_of("filedesc structure"));
	int before = curthread->td_nheld;
	for (int i = 0; i < KT_VFS_ORDER; i++)
		mtx_lock(&kt_vfs_locks[i]);
	KT_EXPECT_EQ(curthread->td_nheld, before + KT_VFS_ORDER);
	for (int i = KT_VFS_ORDER; i-- > 0;)
		mtx_unlock(&kt_vfs_locks[i]);
	KT_EXPECT_EQ(curthread->td_nheld, before);

	// The kernel's own: every vnode lock takes the vnode rank whatever its
	// tag; a lock request handing over the interlock is checked after it,
	// and a lookup, a cache hit, a hold, a reclaim and an unmount run the
	// order through.
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	KT_EXPECT_EQ(root->v_lock.lk_rank, LR_VNODE);
	KT_EXPECT_EQ(mp->mnt_lock.lk_rank, LR_VNODE);
	KT_EXPECT_EQ(VI_MTX(root)->lock_object.lo_rank, LR_VNODE_INTERLOCK);
	KT_EXPECT_EQ(MNT_MTX(mp)->lock_object.lo_rank, LR_MOUNT);
	KT_EXPECT_EQ(vnode_free_list_mtx.lock_object.lo_rank, LR_VNODE_FREELIST);
	KT_EXPECT_EQ(mountlist_mtx.lock_object.lo_rank, LR_MOUNTLIST);
	VI_LOCK(root);
	KT_EXPECT_EQ(vn_lock(root, (int)(LK_EXCLUSIVE | LK_INTERLOCK), curthread), 0);
	VOP_UNLOCK(root, 0, curthread);
	struct ktfs_node *d = ktfs_add(mp, ktfs_root_node(mp), "d", VDIR);
	ktfs_add(mp, d, "f", VREG);
	struct vnode *vp;
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_EQ(kt_namei("/d/f", NAMEI_LOOKUP, 0, &vp), 0);
		vrele(vp);
	}
	KT_EXPECT_EQ(kt_namei("/d/none", NAMEI_LOOKUP, 0, &vp), ENOENT);
	char *path, *freebuf;
	KT_ASSERT_EQ(kt_namei("/d/f", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_EQ(vn_fullpath(curthread, vp, &path, &freebuf), 0);
	free(freebuf, M_TEMP);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	vgone(vp);
	vput(vp);
	vrele(root);
}

// A vnode's interlock is taken after the name cache, never before it.
KTEST_BOOT(VfsLockOrder, NameCacheUnderAnInterlockPanics,
    {nullptr, {}, "lock order reversal: \"Name Cache\" (rank 55) at *", 0,
        "while holding \"vnode interlock\" (rank 57)"})
{
	kt_vfs_init_locks();
	mtx_lock(&kt_vfs_locks[5]);
	mtx_lock(&kt_vfs_locks[4]);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// The free list is taken after an interlock; the other way is only tried.
KTEST_BOOT(VfsLockOrder, InterlockUnderTheFreeListPanics,
    {nullptr, {}, "lock order reversal: \"vnode interlock\" (rank 57) at *"})
{
	kt_vfs_init_locks();
	mtx_lock(&kt_vfs_locks[6]);
	KT_EXPECT_TRUE(mtx_trylock(&kt_vfs_locks[5]));
	mtx_unlock(&kt_vfs_locks[5]);
	mtx_lock(&kt_vfs_locks[5]);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// A vnode lock waited for under a mount's interlock: the covered vnode's
// lock comes first.
KTEST_BOOT(VfsLockOrder, VnodeLockUnderAMountInterlockPanics,
    {nullptr, {}, "lock order reversal: \"ktfs\" (rank 49) at *", 0, "while holding \"struct mount mtx\""})
{
	struct mount *mp;
	struct vnode *root = ktfs_make_root(&mp);
	MNT_ILOCK(mp);
	vn_lock(root, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	ktest_fail(__FILE__, __LINE__, "no panic");
}
#endif

// ---- The syncer.

static int kt_worklist_len(void)
{
	int v = 0;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, "vfs.worklist_len", &v, &len, nullptr, 0, nullptr, 0) != 0)
		panic("kt_worklist_len");
	return v;
}

// A writable mount has a syncer vnode on the wheel from its mount to its
// unmount; a read-only update takes it away and a writable one gives a
// new one; a refused unmount leaves one.
KTEST(Syncer, WritableMountsHaveASyncerVnode)
{
	struct kt_vfs_world w;
	kt_world(&w);
	int before = kt_worklist_len();
	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt"}), 0);
	struct mount *mp = kt_mount_at("/mnt");
	KT_ASSERT_TRUE(mp != nullptr);
	KT_ASSERT_TRUE(mp->mnt_syncer != nullptr);
	KT_EXPECT_STREQ(mp->mnt_syncer->v_tag, "syncer");
	KT_EXPECT_EQ((int)mp->mnt_syncer->v_type, (int)VNON);
	KT_EXPECT_TRUE(mp->mnt_syncer->v_mount == mp);
	KT_EXPECT_EQ(kt_worklist_len(), before + 1);

	KT_ASSERT_EQ(kt_nmount({"update", nullptr, "fspath", "/mnt", "fstype", "ktfs", "ro", nullptr}), 0);
	KT_EXPECT_TRUE(mp->mnt_syncer == nullptr);
	KT_EXPECT_EQ(kt_worklist_len(), before);
	KT_ASSERT_EQ(kt_nmount({"update", nullptr, "fspath", "/mnt", "fstype", "ktfs", "rw", nullptr}), 0);
	KT_EXPECT_TRUE(mp->mnt_syncer != nullptr);
	KT_EXPECT_EQ(kt_worklist_len(), before + 1);

	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/mnt", NAMEI_LOOKUP, 0, &vp), 0);
	KT_EXPECT_EQ(kt_unmount("/mnt"), EBUSY);
	KT_EXPECT_TRUE(mp->mnt_syncer != nullptr);
	KT_EXPECT_EQ(kt_worklist_len(), before + 1);
	vrele(vp);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
	KT_EXPECT_EQ(kt_worklist_len(), before);

	KT_ASSERT_EQ(kt_nmount({"fstype", "ktfs", "fspath", "/mnt", "ro", nullptr}), 0);
	KT_EXPECT_TRUE(kt_mount_at("/mnt")->mnt_syncer == nullptr);
	KT_EXPECT_EQ(kt_worklist_len(), before);
	KT_EXPECT_EQ(kt_unmount("/mnt"), 0);
}

// A buffer written late reaches the file system's strategy within the
// file delay, and its vnode leaves the wheel once clean.
KTEST(Syncer, ADelayedWriteReachesTheStrategyWithinTheFileDelay)
{
	struct kt_vfs_world w;
	kt_world(&w);
	ktfs_add(w.rootmp, ktfs_root_node(w.rootmp), "data", VREG);
	struct vnode *vp;
	KT_ASSERT_EQ(kt_namei("/data", NAMEI_LOOKUP, 0, &vp), 0);
	int writes = ktfs_counts.strategy_writes;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
	struct buf *bp = getblk(vp, 0, 512, 0, 0, 0);
	KT_ASSERT_TRUE(bp != nullptr);
	memset(bp->b_data, 0x5a, 512);
	bdwrite(bp);
	VOP_UNLOCK(vp, 0, curthread);
	KT_EXPECT_EQ(vp->v_bufobj.bo_dirty.bv_cnt, 1);
	KT_EXPECT_TRUE((vp->v_bufobj.bo_flag & BO_ONSYNCLIST) != 0);
	time_t start = time_uptime;
	// The file delay plus the slot the syncer is on, and room to spare.
	while (ktfs_counts.strategy_writes == writes && time_uptime - start < 3 * filedelay)
		pause("sync", hz);
	KT_EXPECT_EQ(ktfs_counts.strategy_writes, writes + 1);
	KT_EXPECT_LE(time_uptime - start, (time_t)filedelay + 2);
	VI_LOCK(vp);
	int dirty = vp->v_bufobj.bo_dirty.bv_cnt;
	int onwheel = (vp->v_bufobj.bo_flag & BO_ONSYNCLIST) != 0;
	VI_UNLOCK(vp);
	KT_EXPECT_EQ(dirty, 0);
	KT_EXPECT_EQ(onwheel, 0);
	vrele(vp);
}

// A readdir's entries go out one at a time: each asked-for cookie is the
// entry's offset, a record longer than what is left is refused, and a copy
// that fails takes the cookies gathered so far with it.
KTEST(VfsReadDirent, CookiesFollowTheEntriesAndGoWithAFailedCopy)
{
	struct dirent d = {};
	d.d_fileno = 7;
	d.d_namlen = 3;
	memcpy(d.d_name, "abc", 3);
	d.d_reclen = GENERIC_DIRSIZ(3);
	char out[64];
	struct iovec iov = {out, sizeof(out)};
	struct uio uio = {&iov, 1, 0, (int32_t)sizeof(out), UIO_SYSSPACE, UIO_READ, curthread};
	int ncookies = 0;
	u_long *cookies = nullptr;
	struct vop_readdir_args a = {&vop_readdir_desc, nullptr, &uio, nullptr, nullptr, &ncookies, &cookies};
	KT_ASSERT_EQ(vfs_read_dirent(&a, &d, 0), 0);
	KT_ASSERT_EQ(vfs_read_dirent(&a, &d, 512), 0);
	KT_ASSERT_EQ(ncookies, 2);
	KT_EXPECT_EQ(cookies[0], 0ul);
	KT_EXPECT_EQ(cookies[1], 512ul);
	KT_EXPECT_EQ(uio.uio_resid, (int32_t)(sizeof(out) - 2 * d.d_reclen));
	KT_EXPECT_EQ(memcmp(out + d.d_reclen, &d, d.d_reclen), 0);
	// What is left is shorter than the record: refused, nothing taken.
	uio.uio_resid = d.d_reclen - 1;
	iov.iov_len = (size_t)uio.uio_resid;
	KT_EXPECT_EQ(vfs_read_dirent(&a, &d, 1024), ENAMETOOLONG);
	KT_EXPECT_EQ(ncookies, 2);
	// A copy into user memory nobody mapped fails and drops the cookies.
	iov = {(void *)(uintptr_t)8, sizeof(out)};
	uio.uio_resid = (int32_t)sizeof(out);
	uio.uio_segflg = UIO_USERSPACE;
	KT_EXPECT_EQ(vfs_read_dirent(&a, &d, 2048), EFAULT);
	KT_EXPECT_EQ(ncookies, 0);
	KT_EXPECT_TRUE(cookies == nullptr);
	// Without a cookie request nothing is gathered.
	iov = {out, sizeof(out)};
	uio.uio_resid = (int32_t)sizeof(out);
	uio.uio_segflg = UIO_SYSSPACE;
	a.a_ncookies = nullptr;
	a.a_cookies = nullptr;
	KT_EXPECT_EQ(vfs_read_dirent(&a, &d, 0), 0);
}
