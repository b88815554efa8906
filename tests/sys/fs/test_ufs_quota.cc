// Disk quotas of UFS as a library: the quota file a regular file of the
// test file system, read and written through the vnode interface; the
// quota mount a bare mount whose vnodes stand for UFS files (an inode
// each, no disk below), so the walks of turning quotas on and off and of
// writing them back see real vnodes.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"

MALLOC_DECLARE(M_TEMP);

namespace {

char qt_said[8][160];
size_t qt_nsaid;
void qt_hear(const char *text)
{
	if (qt_nsaid < 8)
		strlcpy(qt_said[qt_nsaid], text, sizeof(qt_said[0]));
	qt_nsaid++;
}

int qt_reclaim(void *v)
{
	((struct vop_reclaim_args *)v)->a_vp->v_data = nullptr;
	return 0;
}

struct vop_vector qt_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_reclaim = qt_reclaim;
	return v;
}();

struct qt_file {
	dinode_v2 din = {};
	inode in = {};
	vnode *vp = nullptr;
};

struct qt_world {
	mount *kmp = nullptr, *qmp = nullptr;
	vnode *root = nullptr;
	ktfs_node *user = nullptr, *group = nullptr;
	superblock fs = {};
	ufsmount ump = {};
	qt_file *files[8] = {};
	int nfiles = 0;

	qt_world()
	{
		root = ktfs_make_root(&kmp);
		user = ktfs_add(kmp, ktfs_root_node(kmp), "quota.user", VREG);
		group = ktfs_add(kmp, ktfs_root_node(kmp), "quota.group", VREG);
		ktfs_add(kmp, ktfs_root_node(kmp), "dir", VDIR);
		vfs_mount_alloc(nullptr, &ktfs_vfsconf, "/home", curthread, &qmp);
		vfs_unbusy(qmp, curthread);
		qmp->mnt_data = &ump;
		ump.mountp = qmp;
		ump.fs = &fs;
		ump.fstype = 2;
		dqinit();
		qt_nsaid = 0;
		quota_warn_hook = qt_hear;
	}
	~qt_world()
	{
		quota_warn_hook = nullptr;
		(void)quotaoff(curthread, qmp, USRQUOTA);
		(void)quotaoff(curthread, qmp, GRPQUOTA);
		dquninit();
		for (int i = 0; i < nfiles; i++) {
			qt_file *f = files[i];
			vgone(f->vp);
			vrele(f->vp);
			delete f;
		}
		qmp->mnt_data = nullptr;
	}
	// A file of the quota mount owned by uid and gid, open for writing
	// or not.
	qt_file *file(uint32_t uid, uint32_t gid, bool writing = true)
	{
		qt_file *f = new qt_file;
		getnewvnode("ufs", qmp, &qt_vnodeops, &f->vp);
		f->vp->v_type = VREG;
		f->vp->v_data = &f->in;
		f->vp->v_writecount = writing ? 1 : 0;
		f->in.vnode = f->vp;
		f->in.ufsmount = &ump;
		f->in.fs = &fs;
		f->in.dinode.v2 = &f->din;
		f->in.uid = uid;
		f->in.gid = gid;
		files[nfiles++] = f;
		return f;
	}
	static void put(ktfs_node *n, uint32_t id, const quota_record &r)
	{
		uint64_t end = ((uint64_t)id + 1) * sizeof(r);
		if (n->size < end) {
			char *d = (char *)malloc(end, M_TEMP, M_WAITOK | M_ZERO);
			if (n->data != nullptr)
				memcpy(d, n->data, n->size);
			free(n->data, M_TEMP);
			n->data = d;
			n->size = end;
		}
		memcpy(n->data + (uint64_t)id * sizeof(r), &r, sizeof(r));
	}
	static quota_record at(ktfs_node *n, uint32_t id)
	{
		quota_record r = {};
		if (((uint64_t)id + 1) * sizeof(r) <= n->size)
			memcpy(&r, n->data + (uint64_t)id * sizeof(r), sizeof(r));
		return r;
	}
	int on(int type, const char *path)
	{
		uvaddr_t u = kt_umem(strlen(path) + 1);
		copyout(path, u, strlen(path) + 1);
		return quotaon(curthread, qmp, type, u);
	}
};

quota_record limits(uint32_t bsoft, uint32_t bhard, uint32_t bused, uint32_t isoft = 0, uint32_t ihard = 0,
    uint32_t iused = 0)
{
	quota_record r = {};
	r.qr_blk_soft = bsoft;
	r.qr_blk_hard = bhard;
	r.qr_blk_used = bused;
	r.qr_ino_soft = isoft;
	r.qr_ino_hard = ihard;
	r.qr_ino_used = iused;
	return r;
}

int qcall(int (*op)(struct thread *, struct mount *, uint32_t, int, uvaddr_t), qt_world &w, uint32_t id, int type,
    quota_record *r)
{
	uvaddr_t u = kt_umem(sizeof(*r));
	copyout(r, u, sizeof(*r));
	int error = op(curthread, w.qmp, id, type, u);
	copyin(u, r, sizeof(*r));
	return error;
}

} // namespace

KTEST(UfsQuota, OnAttachesFilesOpenForWritingAndOffDetachesAndWritesBack)
{
	qt_world w;
	quota_record r0 = {};
	r0.qr_blk_grace = 3600;     // the file's block grace; inodes keep the default
	qt_world::put(w.user, 0, r0);
	qt_world::put(w.user, 1000, limits(100, 120, 10));
	qt_file *writer = w.file(1000, 50);
	qt_file *reader = w.file(1001, 50, false);

	KT_EXPECT_EQ(w.on(USRQUOTA, "/dir"), EACCES);
	KT_EXPECT_EQ(w.on(USRQUOTA, "/none"), ENOENT);
	KT_EXPECT_EQ(w.on(2, "/quota.user"), EINVAL);
	{
		kt_as_cred as(1000);
		KT_EXPECT_EQ(w.on(USRQUOTA, "/quota.user"), EPERM);
	}
	KT_EXPECT_EQ(w.qmp->mnt_flag & MF_QUOTA, 0u);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	struct quota_state *qs = &w.ump.quota_state[USRQUOTA];
	KT_ASSERT_TRUE(qs->qs_vp != nullptr);
	KT_EXPECT_NE(w.qmp->mnt_flag & MF_QUOTA, 0u);
	KT_EXPECT_NE(qs->qs_vp->v_vflag & VV_SYSTEM, 0u);
	KT_EXPECT_EQ(qs->qs_blk_grace, 3600);
	KT_EXPECT_EQ(qs->qs_ino_grace, QUOTA_DEFAULT_GRACE);
	// The same file again keeps its single open.
	int writers = qs->qs_vp->v_writecount;
	KT_EXPECT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	KT_EXPECT_EQ(qs->qs_vp->v_writecount, writers);

	KT_ASSERT_TRUE(writer->in.dquot[USRQUOTA] != nullptr);
	KT_EXPECT_TRUE(writer->in.dquot[GRPQUOTA] == nullptr);  // group quotas are off
	KT_EXPECT_TRUE(reader->in.dquot[USRQUOTA] == nullptr);
	KT_EXPECT_EQ(writer->in.dquot[USRQUOTA]->qd_record.qr_blk_used, 10u);
	KT_EXPECT_EQ(writer->in.dquot[USRQUOTA]->qd_refs, 1u);

	// Charged, written back by the mount's sync, then by turning off.
	KT_EXPECT_EQ(chkdq(&writer->in, 5, curthread->td_ucred, 0), 0);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 10u);
	KT_EXPECT_EQ(qsync(w.qmp), 0);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 15u);
	KT_EXPECT_EQ(chkdq(&writer->in, 5, curthread->td_ucred, 0), 0);
	vnode *qvp = qs->qs_vp;
	KT_EXPECT_EQ(quotaoff(curthread, w.qmp, USRQUOTA), 0);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 20u);
	KT_EXPECT_TRUE(writer->in.dquot[USRQUOTA] == nullptr);
	KT_EXPECT_TRUE(qs->qs_vp == nullptr && qs->qs_cred == nullptr);
	KT_EXPECT_EQ(qvp->v_vflag & VV_SYSTEM, 0u);
	KT_EXPECT_EQ(w.qmp->mnt_flag & MF_QUOTA, 0u);
	KT_EXPECT_EQ(quotaoff(curthread, w.qmp, USRQUOTA), 0);
	// Off, a type has no records to give.
	struct dquot *dq;
	KT_EXPECT_EQ(dqget(nullptr, 1000, &w.ump, USRQUOTA, &dq), EINVAL);
	KT_EXPECT_TRUE(dq == nullptr);
	KT_EXPECT_EQ(getinoquota(&writer->in), 0);
	KT_EXPECT_EQ(chkdq(&writer->in, 1000, curthread->td_ucred, 0), 0);
}

KTEST(UfsQuota, RecordsBeyondTheFileOrCutByItsEndReadAsZeros)
{
	qt_world w;
	quota_record big = limits(1, 2, 3, 4, 5, 6);
	qt_world::put(w.user, 32767, big);   // a file of 1 MB
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	struct dquot *dq;
	KT_ASSERT_EQ(dqget(nullptr, 70000, &w.ump, USRQUOTA, &dq), 0);
	KT_EXPECT_EQ(dq->qd_flags, QD_NOLIMITS);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_hard | dq->qd_record.qr_blk_used | dq->qd_record.qr_ino_soft, 0u);
	// An id other than 0 starts grace periods it lacks.
	KT_EXPECT_TRUE(dq->qd_record.qr_blk_grace >= time_second + QUOTA_DEFAULT_GRACE - 1);
	dqrele(nullptr, dq);
	KT_EXPECT_EQ(w.user->size, 32768u * 32);   // nothing was changed: nothing written

	// Still cached: the same record, found again.
	struct dquot *again;
	KT_ASSERT_EQ(dqget(nullptr, 70000, &w.ump, USRQUOTA, &again), 0);
	KT_EXPECT_TRUE(again == dq);
	dqrele(nullptr, again);

	KT_ASSERT_EQ(dqget(nullptr, 32767, &w.ump, USRQUOTA, &dq), 0);
	KT_EXPECT_EQ(dq->qd_record.qr_ino_used, 6u);
	KT_EXPECT_EQ(dq->qd_flags, 0);
	dqrele(nullptr, dq);
	// The last record cut after its first 10 bytes: the rest is zeros,
	// not what the cache held before.
	w.user->size -= 22;
	KT_EXPECT_EQ(quotaoff(curthread, w.qmp, USRQUOTA), 0);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	KT_ASSERT_EQ(dqget(nullptr, 32767, &w.ump, USRQUOTA, &dq), 0);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_hard, 2u);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_used & 0xffff, 3u);
	KT_EXPECT_EQ(dq->qd_record.qr_ino_hard | dq->qd_record.qr_ino_used, 0u);
	dqrele(nullptr, dq);
}

namespace {

// One scenario for blocks (chkdq) and for inodes (chkiq).
struct charge_case {
	dq_kind kind;
	const char *exceeded, *limit, *too_long;
};

int charge(qt_file *f, dq_kind kind, int64_t n, int flags = 0)
{
	return kind == DQ_BLOCKS ? chkdq(&f->in, n, curthread->td_ucred, flags) :
				   chkiq(&f->in, (uint32_t)n, curthread->td_ucred, flags);
}

uint32_t used(qt_file *f, dq_kind kind)
{
	const quota_record &r = f->in.dquot[USRQUOTA]->qd_record;
	return kind == DQ_BLOCKS ? r.qr_blk_used : r.qr_ino_used;
}

int32_t &grace(qt_file *f, dq_kind kind)
{
	quota_record &r = f->in.dquot[USRQUOTA]->qd_record;
	return kind == DQ_BLOCKS ? r.qr_blk_grace : r.qr_ino_grace;
}

} // namespace

KTEST(UfsQuota, SoftAndHardLimitsWithTheirGraceAndWarnings)
{
	const charge_case cases[] = {
		{ DQ_BLOCKS, "\n/home: warning, user disk quota exceeded\n", "\n/home: write failed, user disk limit reached\n",
		    "\n/home: write failed, user disk quota exceeded for too long\n" },
		{ DQ_INODES, "\n/home: warning, user inode quota exceeded\n",
		    "\n/home: write failed, user inode limit reached\n",
		    "\n/home: write failed, user inode quota exceeded for too long\n" },
	};
	for (const charge_case &c : cases) {
		qt_world w;
		quota_record r0 = {};
		r0.qr_blk_grace = 7200;
		r0.qr_ino_grace = 7200;
		qt_world::put(w.user, 0, r0);
		quota_record lim = c.kind == DQ_BLOCKS ? limits(100, 120, 90) : limits(0, 0, 0, 100, 120, 90);
		qt_world::put(w.user, 1000, lim);
		qt_world::put(w.user, 1001, lim);
		qt_file *mine = w.file(1000, 50);
		qt_file *other = w.file(1001, 50);
		KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
		kt_as_cred as(1000);
		// Crossing the soft limit: allowed, warned, grace started.
		KT_EXPECT_EQ(charge(mine, c.kind, 20), 0);
		KT_EXPECT_EQ(used(mine, c.kind), 110u);
		KT_EXPECT_TRUE(grace(mine, c.kind) >= time_second + 7200 - 1 && grace(mine, c.kind) <= time_second + 7200);
		KT_ASSERT_EQ(qt_nsaid, 1u);
		KT_EXPECT_STREQ(qt_said[0], c.exceeded);
		// Within the grace period a charge below the hard limit goes.
		KT_EXPECT_EQ(charge(mine, c.kind, 5), 0);
		// Past the hard limit: refused, told once.
		KT_EXPECT_EQ(charge(mine, c.kind, 30), EDQUOT);
		KT_EXPECT_EQ(charge(mine, c.kind, 30), EDQUOT);
		KT_EXPECT_EQ(used(mine, c.kind), 115u);
		KT_ASSERT_EQ(qt_nsaid, 2u);
		KT_EXPECT_STREQ(qt_said[1], c.limit);
		{
			// A soft limit raised over the usage takes the mark away.
			kt_as_cred root(0u);
			quota_record in = c.kind == DQ_BLOCKS ? limits(116, 120, 0) : limits(0, 0, 0, 116, 120, 0);
			KT_EXPECT_EQ(qcall(setquota, w, 1000, USRQUOTA, &in), 0);
		}
		KT_EXPECT_EQ(charge(mine, c.kind, 1), 0);
		KT_ASSERT_EQ(qt_nsaid, 3u);
		KT_EXPECT_STREQ(qt_said[2], c.exceeded);
		// Grace over: refused, told once.
		grace(mine, c.kind) = (int32_t)time_second - 1;
		KT_EXPECT_EQ(charge(mine, c.kind, 1), EDQUOT);
		KT_EXPECT_EQ(charge(mine, c.kind, 1), EDQUOT);
		KT_ASSERT_EQ(qt_nsaid, 4u);
		KT_EXPECT_STREQ(qt_said[3], c.too_long);
		// Forced: never refused.
		KT_EXPECT_EQ(charge(mine, c.kind, 10, QC_FORCE), 0);
		KT_EXPECT_EQ(used(mine, c.kind), 126u);
		// Someone else's file: refused without a word to the caller.
		grace(other, c.kind) = 0;
		KT_EXPECT_EQ(charge(other, c.kind, 31), EDQUOT);
		KT_EXPECT_EQ(charge(other, c.kind, 20), 0);
		KT_EXPECT_EQ(qt_nsaid, 4u);
		if (c.kind == DQ_BLOCKS) {
			// A credit clears the mark: the next refusal is told again,
			// and usage never goes below 0.
			KT_EXPECT_EQ(chkdq(&mine->in, -1, curthread->td_ucred, 0), 0);
			KT_EXPECT_EQ(charge(mine, c.kind, 1), EDQUOT);
			KT_ASSERT_EQ(qt_nsaid, 5u);
			KT_EXPECT_STREQ(qt_said[4], c.limit);
			KT_EXPECT_EQ(chkdq(&mine->in, -1000, curthread->td_ucred, 0), 0);
			KT_EXPECT_EQ(used(mine, c.kind), 0u);
		}
	}
}

KTEST(UfsQuota, TheSuperuserAndForcedChargesStillStartTheGrace)
{
	qt_world w;
	qt_world::put(w.user, 1000, limits(100, 120, 90));
	qt_file *f = w.file(1000, 50);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	grace(f, DQ_BLOCKS) = 5;
	KT_EXPECT_EQ(chkdq(&f->in, 500, curthread->td_ucred, 0), 0);   // the superuser
	KT_EXPECT_EQ(used(f, DQ_BLOCKS), 590u);
	KT_EXPECT_TRUE(grace(f, DQ_BLOCKS) >= time_second + QUOTA_DEFAULT_GRACE - 1);
	KT_EXPECT_EQ(qt_nsaid, 0u);
	// Counts stop at their field's limit instead of wrapping to little.
	KT_EXPECT_EQ(chkdq(&f->in, (int64_t)UINT32_MAX + 5, curthread->td_ucred, QC_FORCE), 0);
	KT_EXPECT_EQ(used(f, DQ_BLOCKS), UINT32_MAX);
}

KTEST(UfsQuota, ReadingRecordsIsForTheirOwnersUnlessTheSwitchIsOn)
{
	qt_world w;
	qt_world::put(w.user, 1000, limits(100, 120, 90));
	qt_world::put(w.user, 1001, limits(7, 8, 9));
	qt_world::put(w.group, 60, limits(1, 2, 3));
	qt_world::put(w.group, 61, limits(4, 5, 6));
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	KT_ASSERT_EQ(w.on(GRPQUOTA, "/quota.group"), 0);
	kt_as_cred as(kt_cred(1000, 1000, 1000, 60));
	quota_record r = {};
	KT_EXPECT_EQ(qcall(getquota, w, 1000, USRQUOTA, &r), 0);
	KT_EXPECT_EQ(r.qr_blk_used, 90u);
	KT_EXPECT_EQ(qcall(getquota, w, 1001, USRQUOTA, &r), EPERM);
	KT_EXPECT_EQ(qcall(getquota, w, 60, GRPQUOTA, &r), 0);
	KT_EXPECT_EQ(r.qr_blk_used, 3u);
	KT_EXPECT_EQ(qcall(getquota, w, 61, GRPQUOTA, &r), EPERM);
	KT_EXPECT_EQ(qcall(getquota, w, 1000, 2, &r), EINVAL);
	unprivileged_get_quota = 1;
	KT_EXPECT_EQ(qcall(getquota, w, 1001, USRQUOTA, &r), 0);
	KT_EXPECT_EQ(r.qr_blk_used, 9u);
	KT_EXPECT_EQ(qcall(getquota, w, 61, GRPQUOTA, &r), 0);
	KT_EXPECT_EQ(r.qr_blk_used, 6u);
	unprivileged_get_quota = 0;
	// Setting is the superuser's.
	KT_EXPECT_EQ(qcall(setquota, w, 1000, USRQUOTA, &r), EPERM);
	KT_EXPECT_EQ(qcall(setuse, w, 1000, USRQUOTA, &r), EPERM);
}

KTEST(UfsQuota, SettingLimitsAndUsageRestartsGraceAndIsWrittenBack)
{
	qt_world w;
	quota_record r0 = {};
	r0.qr_blk_grace = 600;
	r0.qr_blk_used = 50;   // the superuser's own usage, in the record of lengths
	qt_world::put(w.user, 0, r0);
	qt_world::put(w.user, 1000, limits(0, 0, 90));
	qt_file *f = w.file(1000, 50);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	struct dquot *dq = f->in.dquot[USRQUOTA];
	KT_EXPECT_EQ(dq->qd_flags & QD_NOLIMITS, QD_NOLIMITS);
	dq->qd_flags |= QD_BLKS_WARNED;

	// A soft limit under the usage starts the grace; usage and grace end
	// are not the caller's to set here.
	quota_record in = limits(80, 200, 12345);
	in.qr_blk_grace = 1;
	KT_EXPECT_EQ(qcall(setquota, w, 1000, USRQUOTA, &in), 0);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_soft, 80u);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_used, 90u);
	KT_EXPECT_TRUE(dq->qd_record.qr_blk_grace >= time_second + 600 - 1);
	KT_EXPECT_EQ(dq->qd_flags & (QD_NOLIMITS | QD_BLKS_WARNED), QD_BLKS_WARNED);
	// Raised over the usage: the warned mark goes.
	in = limits(100, 200, 0);
	KT_EXPECT_EQ(qcall(setquota, w, 1000, USRQUOTA, &in), 0);
	KT_EXPECT_EQ(dq->qd_flags & QD_BLKS_WARNED, 0);
	// Usage set across the soft limit restarts the grace; written back
	// when the last reference goes.
	dq->qd_record.qr_blk_grace = 3;
	in = limits(0, 0, 150, 0, 0, 7);
	KT_EXPECT_EQ(qcall(setuse, w, 1000, USRQUOTA, &in), 0);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_used, 150u);
	KT_EXPECT_EQ(dq->qd_record.qr_ino_used, 7u);
	KT_EXPECT_EQ(dq->qd_record.qr_blk_soft, 100u);
	KT_EXPECT_TRUE(dq->qd_record.qr_blk_grace > 3);
	// The file's reference keeps it cached: written by the sync.
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 90u);
	KT_EXPECT_EQ(qsync(w.qmp), 0);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 150u);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_soft, 100u);

	// The record of id 0 takes the caller's grace lengths, and a soft
	// limit under its usage leaves them lengths.
	in = limits(10, 0, 0);
	in.qr_blk_grace = 900;
	in.qr_ino_grace = 60;
	KT_EXPECT_EQ(qcall(setquota, w, 0, USRQUOTA, &in), 0);
	quota_record back = qt_world::at(w.user, 0);
	KT_EXPECT_EQ(back.qr_blk_grace, 900);
	KT_EXPECT_EQ(back.qr_ino_grace, 60);
	KT_EXPECT_EQ(back.qr_blk_used, 50u);
	KT_EXPECT_EQ(qcall(setquota, w, 5, 3, &in), EINVAL);
}

KTEST(UfsQuota, ChownMovesTheUsageToTheNewOwnersRecord)
{
	qt_world w;
	qt_world::put(w.user, 1000, limits(0, 0, 40));
	qt_world::put(w.user, 1001, limits(0, 30, 0));
	qt_world::put(w.user, 1002, limits(0, 0, 5));
	qt_file *f = w.file(1000, 50);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	// The routines' transfer: credit the old owner, take the new owner's
	// record, charge it; a refusal gives the file back to the old owner.
	auto chown_to = [&](uint32_t uid, int64_t blocks, ucred *cred) {
		uint32_t old = f->in.uid;
		KT_ASSERT_EQ(chkdq(&f->in, -blocks, cred, 0), 0);
		dqrele(f->vp, f->in.dquot[USRQUOTA]);
		f->in.dquot[USRQUOTA] = nullptr;
		f->in.uid = uid;
		int error = getinoquota(&f->in);
		if (error == 0)
			error = chkdq(&f->in, blocks, cred, 0);
		if (error != 0) {
			dqrele(f->vp, f->in.dquot[USRQUOTA]);
			f->in.dquot[USRQUOTA] = nullptr;
			f->in.uid = old;
			KT_ASSERT_EQ(getinoquota(&f->in), 0);
			KT_ASSERT_EQ(chkdq(&f->in, blocks, cred, QC_FORCE), 0);
		}
		KT_EXPECT_EQ(error, uid == 1001 ? EDQUOT : 0);
	};
	ucred *cr = kt_cred(1000);
	chown_to(1001, 40, cr);   // over the new owner's hard limit
	KT_EXPECT_EQ(f->in.uid, 1000u);
	chown_to(1002, 40, cr);
	KT_EXPECT_EQ(f->in.uid, 1002u);
	crfree(cr);
	KT_EXPECT_EQ(quotaoff(curthread, w.qmp, USRQUOTA), 0);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 0u);
	KT_EXPECT_EQ(qt_world::at(w.user, 1001).qr_blk_used, 0u);
	KT_EXPECT_EQ(qt_world::at(w.user, 1002).qr_blk_used, 45u);
}

KTEST(UfsQuota, AFailedWriteBackIsReportedAndTheRecordStaysCached)
{
	qt_world w;
	qt_world::put(w.user, 1000, limits(0, 0, 40));
	qt_file *f = w.file(1000, 50);
	KT_ASSERT_EQ(w.on(USRQUOTA, "/quota.user"), 0);
	struct dquot *dq = f->in.dquot[USRQUOTA];
	KT_EXPECT_EQ(chkdq(&f->in, 2, curthread->td_ucred, 0), 0);
	w.user->write_error = EIO;
	KT_EXPECT_EQ(dqsync(f->vp, dq), EIO);
	KT_EXPECT_EQ(qt_world::at(w.user, 1000).qr_blk_used, 40u);
	KT_EXPECT_EQ(dqsync(f->vp, dq), 0);   // not marked modified any more
	w.user->write_error = 0;
	KT_EXPECT_EQ(dq->qd_record.qr_blk_used, 42u);
}
