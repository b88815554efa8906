// The file systems' kernel processes: the syncer's wheel and speed-ups,
// vnlru_mem's switch, and the syncer vnodes of mounts.
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"

namespace {

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

int get_int(const char *name)
{
	int v = -1;
	size_t len = sizeof(v);
	if (kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0) != 0)
		return -1;
	return v;
}

bool sleeping_on(struct proc *p, const char *wmesg)
{
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	return td->td_wmesg != nullptr && strcmp(td->td_wmesg, wmesg) == 0;
}

// Whether the process's sleep has a time-out running.
bool timed(struct proc *p) { return callout_pending(&FIRST_THREAD_IN_PROC(p)->td_slpcallout) != 0; }

bool wait_for(bool (*cond)(void))
{
	for (int i = 0; i < 200; i++) {
		if (cond())
			return true;
		pause("kwait", hz / 2);
	}
	return cond();
}

}  // namespace

KTEST(VfsDaemons, VnlruMemParksOnOneResumesOnZeroAndIgnoresTwo)
{
	KT_ASSERT_TRUE(vnlrumemproc != nullptr && vnlruproc != nullptr);
	// Between passes: the interval sleep.
	KT_ASSERT_TRUE(wait_for([] { return sleeping_on(vnlrumemproc, "vnlrumemp") && timed(vnlrumemproc); }));
	KT_EXPECT_EQ(get_int("vfs.vnlrumem_intvl"), 15);
	KT_EXPECT_EQ(get_int("vfs.vnlrumem_disable"), 0);
	KT_ASSERT_EQ(set_int("vfs.vnlrumem_disable", 1), 0);
	KT_EXPECT_EQ(get_int("vfs.vnlrumem_disable"), 1);
	// Its next check parks it: a sleep with no time-out.
	KT_ASSERT_TRUE(wait_for([] { return sleeping_on(vnlrumemproc, "vnlrumemp") && !timed(vnlrumemproc); }));
	KT_ASSERT_EQ(set_int("vfs.vnlrumem_disable", 2), 0);
	KT_EXPECT_EQ(get_int("vfs.vnlrumem_disable"), 1);
	pause("kwait", hz * 2);
	KT_EXPECT_TRUE(sleeping_on(vnlrumemproc, "vnlrumemp") && !timed(vnlrumemproc));
	KT_ASSERT_EQ(set_int("vfs.vnlrumem_disable", 0), 0);
	KT_EXPECT_EQ(get_int("vfs.vnlrumem_disable"), 0);
	KT_EXPECT_TRUE(wait_for([] { return sleeping_on(vnlrumemproc, "vnlrumemp") && timed(vnlrumemproc); }));
}

KTEST(VfsDaemons, SpeedupIsGrantedFifteenTimes)
{
	int before = get_int("debug.rush_requests");
	int granted = 0;
	for (int i = 0; i < 20; i++)
		granted += speedup_syncer();
	// Fifteen seconds of work at most are owed (the syncer may have done
	// some of them meanwhile, which lets more in).
	KT_EXPECT_GE(granted, 15);
	KT_EXPECT_EQ(get_int("debug.rush_requests"), before + granted);
}

KTEST(VfsDaemons, SyncerVnodesAreOnTheWheelAndLeaveIt)
{
	struct mount *mp;
	ktfs_make_root(&mp);
	int before = get_int("vfs.worklist_len");
	KT_ASSERT_EQ(vfs_allocate_syncvnode(mp), 0);
	struct vnode *svp = mp->mnt_syncer;
	KT_ASSERT_TRUE(svp != nullptr);
	KT_EXPECT_TRUE((svp->v_bufobj.bo_flag & BO_ONSYNCLIST) != 0);
	KT_EXPECT_EQ(get_int("vfs.worklist_len"), before + 1);
	// Other wait modes than lazy do nothing.
	KT_EXPECT_EQ(VOP_FSYNC(svp, MNT_WAIT, curthread), 0);
	vgone(svp);
	KT_EXPECT_TRUE(mp->mnt_syncer == nullptr);
	KT_EXPECT_EQ(get_int("vfs.worklist_len"), before);
}
