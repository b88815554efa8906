// The path to a block through the indirect blocks: the logical numbers of
// the indirect blocks on the way (single -12, double -(12 + P + 1), triple
// -(12 + P + 1 + P^2 + 1), a child k of block m at m + 1 - k * c) and the
// entry taken in each, for data blocks and for indirect blocks themselves.
#include "sys/errno.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

KTEST(UfsBmap, GetLbnsNamesEveryIndirectBlockOnThePath)
{
	constexpr int64_t P = 4;
	ufsmount ump = {};
	ump.nindir = P;
	inode ip = {};
	ip.ufsmount = &ump;
	vnode vn = {};
	vn.v_data = &ip;
	struct row {
		int64_t lbn;
		int steps;
		indir_step want[4];
	};
	const row rows[] = {
		{5, 0, {}},
		{11, 0, {}},
		{-1, 0, {}},
		{12, 2, {{-12, 0, 0}, {-12, 0, 0}}},
		{15, 2, {{-12, 0, 0}, {-12, 3, 0}}},
		{16, 3, {{-17, 1, 0}, {-17, 0, 0}, {-16, 0, 0}}},
		{21, 3, {{-17, 1, 0}, {-17, 1, 0}, {-20, 1, 0}}},
		{31, 3, {{-17, 1, 0}, {-17, 3, 0}, {-28, 3, 0}}},
		{32, 4, {{-34, 2, 0}, {-34, 0, 0}, {-33, 0, 0}, {-32, 0, 0}}},
		{95, 4, {{-34, 2, 0}, {-34, 3, 0}, {-81, 3, 0}, {-92, 3, 0}}},
		// Indirect blocks by their own numbers: the path stops at them.
		{-12, 1, {{-12, 0, 0}}},
		{-17, 1, {{-17, 1, 0}}},
		{-16, 2, {{-17, 1, 0}, {-17, 0, 0}}},
		{-20, 2, {{-17, 1, 0}, {-17, 1, 0}}},
		{-34, 1, {{-34, 2, 0}}},
		{-33, 2, {{-34, 2, 0}, {-34, 0, 0}}},
	};
	for (const row &r : rows) {
		indir_step path[UFS_NIADDR + 1] = {};
		int steps = -1;
		KT_EXPECT_EQ(ufs_getlbns(&vn, r.lbn, path, &steps), 0);
		KT_EXPECT_EQ(steps, r.steps);
		for (int i = 0; i < r.steps; i++) {
			KT_EXPECT_EQ(path[i].step_lbn, r.want[i].step_lbn);
			KT_EXPECT_EQ(path[i].step_off, r.want[i].step_off);
			KT_EXPECT_EQ(path[i].step_exists, 0);
		}
	}
	// Past the triple level.
	int steps = -1;
	indir_step path[UFS_NIADDR + 1];
	KT_EXPECT_EQ(ufs_getlbns(&vn, 12 + P + P * P + P * P * P, path, &steps), EFBIG);
	KT_EXPECT_EQ(steps, 0);
}
