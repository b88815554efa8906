// What no system call reaches of UFS2 extended attributes: a batch between
// an explicit open and close of the area, with its records' paddings, a
// second open, a failure latched for the commit and a close of nothing.
// The area starts empty, and a commit with a latched error writes nothing,
// so the file needs no disk below it.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/fs/kt_ufs_file.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/extattr.h"
#include "ufs/ufs/inode.h"

namespace {

struct ea_file : kt_ufs_file {
	int open() { vop_openextattr_args a = { nullptr, &vn, nullptr, curthread }; return ffs_openextattr(&a); }
	int close(int commit) { vop_closeextattr_args a = { nullptr, &vn, commit, nullptr, curthread }; return ffs_closeextattr(&a); }
	int set(int ns, const char *name, const char *val, size_t n, ucred *cred = nullptr)
	{
		iovec iov = { (void *)val, (uint32_t)n };
		uio u = { &iov, 1, 0, (int32_t)n, UIO_SYSSPACE, UIO_WRITE, curthread };
		vop_setextattr_args a = { nullptr, &vn, ns, name, &u, cred, curthread };
		return ffs_setextattr(&a);
	}
	int get(int ns, const char *name, char *buf, size_t room, size_t *got)
	{
		iovec iov = { buf, (uint32_t)room };
		uio u = { &iov, 1, 0, (int32_t)room, UIO_SYSSPACE, UIO_READ, curthread };
		vop_getextattr_args a = { nullptr, &vn, ns, name, &u, nullptr, nullptr, curthread };
		int error = ffs_getextattr(&a);
		*got = room - (size_t)u.uio_resid;
		return error;
	}
	int del(int ns, const char *name, ucred *cred = nullptr)
	{
		vop_deleteextattr_args a = { nullptr, &vn, ns, name, cred, curthread };
		return ffs_deleteextattr(&a);
	}
};

} // namespace

KTEST(UfsExtattrBatch, RecordsPadAndAFailureInABatchKeepsTheDiskAsItWas)
{
	ea_file f;
	KT_ASSERT_EQ(f.open(), 0);
	KT_EXPECT_EQ(f.open(), EBUSY);
	struct {
		const char *name, *val;
		int len;     // the record: header, name, padding, content, padding
	} recs[] = {
		{ "a", "", 8 },              // 7 + 1: no padding at all
		{ "bb", "x", 24 },           // 7 + 2 + 7, 1 + 7
		{ "eight", "12345678", 24 }, // 7 + 5 + 4, 8 + 0
	};
	int total = 0;
	for (auto &r : recs) {
		KT_ASSERT_EQ(f.set(EXTATTR_NAMESPACE_USER, r.name, r.val, strlen(r.val)), 0);
		total += r.len;
		KT_EXPECT_EQ(f.in.ea_len, total);
	}
	// Longer, then shorter: the record after it moves each time.
	KT_ASSERT_EQ(f.set(EXTATTR_NAMESPACE_USER, "bb", "twenty bytes of text", 20), 0);
	KT_EXPECT_EQ(f.in.ea_len, total - 24 + 40);
	KT_ASSERT_EQ(f.set(EXTATTR_NAMESPACE_USER, "bb", "", 0), 0);
	KT_EXPECT_EQ(f.in.ea_len, total - 24 + 16);
	char buf[64];
	size_t got = 0;
	KT_ASSERT_EQ(f.get(EXTATTR_NAMESPACE_USER, "eight", buf, sizeof(buf), &got), 0);
	KT_EXPECT_EQ(got, 8u);
	KT_EXPECT_EQ(memcmp(buf, "12345678", 8), 0);
	KT_EXPECT_EQ(f.get(EXTATTR_NAMESPACE_SYSTEM, "eight", buf, sizeof(buf), &got), ENOATTR);
	KT_EXPECT_EQ(f.del(EXTATTR_NAMESPACE_USER, "a"), 0);
	KT_EXPECT_EQ(f.del(EXTATTR_NAMESPACE_USER, "a"), ENOATTR);
	KT_EXPECT_EQ(f.in.ea_len, 16 + 24);
	// Refused to someone else than the superuser: kept for the commit,
	// which then writes nothing (there is no disk to write to).
	ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = 1000;
	KT_EXPECT_EQ(f.set(EXTATTR_NAMESPACE_SYSTEM, "s", "x", 1, cr), EPERM);
	KT_EXPECT_EQ(f.del(EXTATTR_NAMESPACE_SYSTEM, "eight", cr), EPERM);
	crfree(cr);
	KT_EXPECT_EQ(f.in.ea_error, EPERM);
	KT_EXPECT_EQ(f.close(1), EPERM);
	KT_EXPECT_TRUE(f.in.ea_area == nullptr);
	KT_EXPECT_EQ(f.din.dino_extsize, 0);
	KT_EXPECT_EQ(f.close(0), EINVAL);
	// A stand-alone get opens and closes the (empty) area around itself.
	KT_EXPECT_EQ(f.get(EXTATTR_NAMESPACE_USER, "eight", buf, sizeof(buf), &got), ENOATTR);
	KT_EXPECT_TRUE(f.in.ea_area == nullptr);
	f.vn.v_type = VCHR;
	KT_EXPECT_EQ(f.open(), EOPNOTSUPP);
	KT_EXPECT_EQ(f.get(EXTATTR_NAMESPACE_USER, "eight", buf, sizeof(buf), &got), EOPNOTSUPP);
}
