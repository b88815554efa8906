// What no image reaches of the block mapper: the per-format entries'
// refusals before anything is touched, and the placement preference of
// each format's block map.
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/fs/kt_ufs_file.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

// UFS1 has no extended-attribute area; UFS2's has two blocks, and a block
// past them is too big for it. Neither changes the inode.
KTEST(FfsBalloc, TheExtendedAttributeAreaByFormat)
{
	kt_ufs_file f1(1), f2(2);
	struct buf *bp = reinterpret_cast<struct buf *>(1);
	KT_EXPECT_EQ(ffs_balloc(&f1.vn, 0, 100, nullptr, IO_EXT, &bp), EOPNOTSUPP);
	KT_EXPECT_TRUE(bp == nullptr);
	bp = reinterpret_cast<struct buf *>(1);
	KT_EXPECT_EQ(ffs_balloc(&f2.vn, 2 * 4096, 100, nullptr, IO_EXT, &bp), EFBIG);
	KT_EXPECT_TRUE(bp == nullptr);
	KT_EXPECT_EQ(ffs_balloc(&f2.vn, 4000, 200, nullptr, IO_EXT, &bp), EINVAL);
	KT_EXPECT_EQ(ffs_balloc(&f2.vn, 0, 100, nullptr, IO_EXT | BA_METAONLY, &bp), EINVAL);
	KT_EXPECT_EQ(f2.din.dino_extsize, 0);
	KT_EXPECT_EQ(f2.din.dino_extblocks[0], 0);
	KT_EXPECT_EQ(f2.in.inode_flags, 0u);
}

// A block follows the one before it in its map, 32- or 64-bit, unless it
// starts a new run of the group.
KTEST(FfsBalloc, PreferenceFollowsTheMapEntryBefore)
{
	kt_ufs_file f(2);
	const int32_t map1[3] = {800, 808, 0};
	const int64_t map2[3] = {(int64_t)1 << 33, 0, 0};
	KT_EXPECT_EQ(ffs_blkpref_ufs1(&f.in, 2, 2, map1), 816);
	KT_EXPECT_EQ(ffs_blkpref_ufs2(&f.in, 1, 1, map2), ((int64_t)1 << 33) + 8);
}
