// Scope holders: a file reference dropped when its holder leaves scope
// (and the file with it, once the descriptor is gone), and the mutex and
// network-Giant guards.
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socketcalls.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"

extern int debug_mpsafenet;     // sys/net/netisr.cc

static struct tobj obj;

KTEST(FileRef, TheReferenceLastsAsLongAsItsHolder)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	KT_ASSERT_TRUE(fd >= 0);
	struct file *f = kt_file(fd);
	KT_EXPECT_EQ(f->ref_count, 1);
	{
		file_ref fp(td);
		KT_ASSERT_EQ(fget(td, fd, fp.out()), 0);
		KT_EXPECT_TRUE(fp.get() == f);
		KT_EXPECT_EQ(f->ref_count, 2);
		// Closing the descriptor leaves the file to the holder.
		KT_EXPECT_EQ(kern_close(td, fd), 0);
		KT_EXPECT_EQ(f->ref_count, 1);
		KT_EXPECT_EQ(obj.closes, 0);
	}
	KT_EXPECT_EQ(obj.closes, 1);
}

KTEST(FileRef, RelookupDropsTheOldAndReleaseHandsItOver)
{
	struct thread *td = curthread;
	int a = kt_open(&obj), b = kt_open(&obj);
	struct file *fa = kt_file(a), *fb = kt_file(b);
	file_ref fp(td);
	KT_ASSERT_EQ(fget(td, a, fp.out()), 0);
	KT_ASSERT_EQ(fget(td, b, fp.out()), 0);
	KT_EXPECT_EQ(fa->ref_count, 1);
	KT_EXPECT_EQ(fb->ref_count, 2);
	struct file *mine = fp.release();
	KT_EXPECT_FALSE((bool)fp);
	KT_EXPECT_EQ(fb->ref_count, 2);
	KT_EXPECT_EQ(fdrop(mine, td), 0);
	KT_EXPECT_EQ(fb->ref_count, 1);
	// A failed lookup leaves the holder empty, with nothing to drop.
	KT_EXPECT_EQ(fget(td, 1 << 20, fp.out()), EBADF);
	KT_EXPECT_FALSE((bool)fp);
	KT_EXPECT_EQ(fp.reset(), 0);
}

KTEST(FileRef, GuardsHoldForTheirScope)
{
	struct mtx m;
	mtx_init(&m, "guarded", nullptr, MTX_DEF);
	{
		mtx_guard g(&m);
		KT_EXPECT_TRUE(mtx_owned(&m));
	}
	KT_EXPECT_FALSE(mtx_owned(&m));
	mtx_destroy(&m);

	int held = giant_drop();
	{
		net_giant_guard g;
		// Taken only while the network stack is not MP-safe.
		KT_EXPECT_EQ(mtx_owned(&Giant) != 0, debug_mpsafenet == 0);
	}
	KT_EXPECT_FALSE(mtx_owned(&Giant));
	giant_pickup(held);
}
