// Clustered reads and writes on a file of a memory disk whose block map
// the test draws: which transfers go to the device, how far read-ahead
// goes, when a write cluster is written behind, and that the bytes arrive.
#include "tests/ktest.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"
#include "tests/sys/kern/kt_md.h"

namespace {

constexpr int BS = 4096;                 // the file's block
constexpr int IOMAX = 65536;             // the largest transfer: 16 blocks
constexpr int NBLK = 96;                 // blocks the map can name
constexpr int64_t SECT = BS / 512;

struct io_call {
	uint8_t cmd;
	int64_t lbn;
	long bcount;
	bool cluster;
};

struct kt_file {
	kt_md d;
	struct vnode *vp;
	struct mount *mp;
	int64_t map[NBLK];        // device block of each logical block, -1 a hole
	io_call calls[512];
	int ncalls;
	int realloc_calls;
	int realloc_rc;           // what the reallocation answers
	int64_t realloc_to;       // where a successful one puts the blocks
};

kt_file *kt_cur;

int kt_cl_bmap(void *v)
{
	struct vop_bmap_args *a = (struct vop_bmap_args *)v;
	if (a->a_bop != nullptr)
		*a->a_bop = &a->a_vp->v_bufobj;
	if (a->a_runp != nullptr)
		*a->a_runp = 0;
	if (a->a_runb != nullptr)
		*a->a_runb = 0;
	if (a->a_bnp == nullptr)
		return 0;
	if (a->a_bn < 0 || a->a_bn >= NBLK || kt_cur->map[a->a_bn] < 0) {
		*a->a_bnp = -1;
		return 0;
	}
	*a->a_bnp = kt_cur->map[a->a_bn];
	if (a->a_runp != nullptr) {
		int n = 0;
		while (n < IOMAX / BS - 1 && a->a_bn + n + 1 < NBLK &&
		       kt_cur->map[a->a_bn + n + 1] == kt_cur->map[a->a_bn] + (n + 1) * SECT)
			n++;
		*a->a_runp = n;
	}
	return 0;
}

int kt_cl_strategy(void *v)
{
	struct vop_strategy_args *a = (struct vop_strategy_args *)v;
	struct buf *bp = a->a_bp;
	// The file system's part: a block not mapped yet is mapped here.
	if (bp->b_blkno == bp->b_lblkno && bp->b_lblkno >= 0 && bp->b_lblkno < NBLK && kt_cur->map[bp->b_lblkno] >= 0) {
		bp->b_blkno = kt_cur->map[bp->b_lblkno];
		bp->b_diskoffset = bp->b_blkno * 512;
	}
	if (kt_cur->ncalls < (int)(sizeof(kt_cur->calls) / sizeof(kt_cur->calls[0])))
		kt_cur->calls[kt_cur->ncalls++] = {bp->b_iocmd, bp->b_lblkno, bp->b_bcount, (bp->b_flags & B_CLUSTER) != 0};
	struct bufobj *bo = &kt_cur->d.vp->v_bufobj;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

// Moves the blocks to realloc_to onwards, or fails as told.
int kt_cl_reallocblks(void *v)
{
	struct vop_reallocblks_args *a = (struct vop_reallocblks_args *)v;
	struct cluster_save *bl = (struct cluster_save *)a->a_buflist;
	kt_cur->realloc_calls++;
	if (kt_cur->realloc_rc != 0)
		return kt_cur->realloc_rc;
	for (int i = 0; i < bl->bs_nchildren; i++) {
		struct buf *bp = bl->bs_children[i];
		bp->b_blkno = kt_cur->map[bp->b_lblkno] = kt_cur->realloc_to + (int64_t)i * SECT;
	}
	return 0;
}

constinit struct vop_vector kt_cl_vector = [] {
	struct vop_vector v = {};
	v.vop_reallocblks = kt_cl_reallocblks;
	v.vop_default = &default_vnodeops;
	v.vop_bmap = kt_cl_bmap;
	v.vop_strategy = kt_cl_strategy;
	return v;
}();

uint8_t kt_byte(int64_t off) { return (uint8_t)(off * 13 + (off >> 12) * 7 + 1); }

// A file of NBLK blocks laid out contiguously from device block 64, its
// bytes on the disk; the map can be cut afterwards.
bool kt_file_open(kt_file &f)
{
	f = kt_file{};
	kt_cur = &f;
	if (kt_md_setup(f.d, (off_t)(NBLK + 64) * BS * 2, true) != 0)
		return false;
	for (int i = 0; i < NBLK; i++)
		f.map[i] = 64 + (int64_t)i * SECT;
	char *image = (char *)malloc((size_t)NBLK * BS, M_TEMP, M_WAITOK);
	for (int64_t i = 0; i < (int64_t)NBLK * BS; i++)
		image[i] = (char)kt_byte(i);
	int error = g_write_data(f.d.cp, 64 * 512, image, NBLK * BS);
	free(image, M_TEMP);
	if (error != 0)
		return false;
	f.mp = (struct mount *)malloc(sizeof(struct mount), M_TEMP, M_WAITOK | M_ZERO);
	f.mp->mnt_stat.f_iosize = BS;
	f.mp->mnt_iosize_max = IOMAX;
	if (getnewvnode("ktcl", nullptr, &kt_cl_vector, &f.vp) != 0)
		return false;
	f.vp->v_type = VREG;
	mtx_lock(&Giant);
	vnode_create_vobject_off(f.vp, (int64_t)NBLK * BS, curthread);
	mtx_unlock(&Giant);
	f.vp->v_bufobj.bo_object = f.vp->v_object;
	f.vp->v_bufobj.bo_bsize = BS;
	f.vp->v_mount = f.mp;
	return true;
}

bool kt_holds_file(const char *p, int64_t off, long len)
{
	for (long i = 0; i < len; i++)
		if ((uint8_t)p[i] != kt_byte(off + i))
			return false;
	return true;
}

int kt_reads(const kt_file &f)
{
	int n = 0;
	for (int i = 0; i < f.ncalls; i++)
		n += f.calls[i].cmd == BIO_IOCMD_READ;
	return n;
}

// The last block any read reached.
int64_t kt_read_end(const kt_file &f)
{
	int64_t end = -1;
	for (int i = 0; i < f.ncalls; i++)
		if (f.calls[i].cmd == BIO_IOCMD_READ)
			end = imax((int)end, (int)(f.calls[i].lbn + f.calls[i].bcount / BS - 1));
	return end;
}

// Waits for the asynchronous reads: every block up to `last` lockable.
void kt_settle(kt_file &f, int64_t last)
{
	for (int64_t b = 0; b <= last; b++) {
		struct buf *bp = getblk(f.vp, b, BS, 0, 0, GETBLK_NOCREATE);
		if (bp != nullptr)
			bqrelse(bp);
	}
}

} // namespace

// A sequential reader's first read clusters the blocks it asks for and
// reads ahead; the bytes are the disk's, and no transfer reaches past the
// last block wholly inside the file, whatever the file's size around the
// cluster bounds.
KTEST(Cluster, SequentialReadsGiveTheDisksBytesAndStopAtTheFileEnd)
{
	static const int64_t sizes[] = {BS, 2 * BS, 15 * BS + 100, 16 * BS, 16 * BS + 1, 17 * BS, 32 * BS - 1, 33 * BS,
		48 * BS + 2048, 64 * BS};
	for (int64_t filesize : sizes) {
		kt_file f;
		KT_ASSERT_TRUE(kt_file_open(f));
		int64_t whole = filesize / BS;
		int64_t nblocks = (filesize + BS - 1) / BS;
		int seq = 1;
		for (int64_t b = 0; b < nblocks; b++, seq = seq < 127 ? seq + 1 : seq) {
			long want = (long)imin((int)(filesize - b * BS), 4 * BS);
			struct buf *bp;
			KT_ASSERT_EQ(cluster_read(f.vp, (uint64_t)filesize, b, BS, nullptr, want, seq, &bp), 0);
			long have = (long)imin((int)(filesize - b * BS), BS);
			KT_EXPECT_TRUE(kt_holds_file(bp->b_data, b * BS, have));
			bqrelse(bp);
		}
		// Read-ahead of its own stays inside the whole blocks; only the
		// reader's own block may be the partial last one.
		for (int i = 0; i < f.ncalls; i++) {
			int64_t end = f.calls[i].lbn + f.calls[i].bcount / BS - 1;
			KT_EXPECT_TRUE(end < nblocks);
			if (end >= whole)
				KT_EXPECT_EQ(f.calls[i].bcount, (long)BS);
		}
		KT_EXPECT_EQ(kt_read_end(f), nblocks - 1);
		// Clustering took fewer transfers than blocks once there were
		// several.
		if (nblocks >= 4)
			KT_EXPECT_TRUE(kt_reads(f) < nblocks);
	}
}

// The read-ahead window: a first read clusters the blocks asked for; a
// cached block read with no sequential count starts nothing; a marked one
// with the next seven cached nothing either; with block 3 missing,
// read-ahead starts at block 3.
KTEST(Cluster, ReadAheadWindowFollowsTheMarks)
{
	const uint64_t fsize = (uint64_t)NBLK * BS;
	struct buf *bp;
	{
		kt_file f;
		KT_ASSERT_TRUE(kt_file_open(f));
		KT_ASSERT_EQ(cluster_read(f.vp, fsize, 0, BS, nullptr, 8 * BS, 8, &bp), 0);
		KT_ASSERT_TRUE(f.ncalls >= 1);
		KT_EXPECT_TRUE(f.calls[0].cluster);
		KT_EXPECT_EQ(f.calls[0].lbn, 0);
		KT_EXPECT_EQ(f.calls[0].bcount, 8L * BS);
		KT_EXPECT_EQ(f.ncalls, 1);
		bqrelse(bp);
		kt_settle(f, 8);
		for (int64_t b = 0; b < 8; b++) {
			struct buf *c = getblk(f.vp, b, BS, 0, 0, GETBLK_NOCREATE);
			KT_ASSERT_TRUE(c != nullptr);
			KT_EXPECT_TRUE(c->b_flags & B_CACHE);
			KT_EXPECT_TRUE(kt_holds_file(c->b_data, b * BS, BS));
			bqrelse(c);
		}
	}
	static const struct {
		int seq;
		int missing;        // block not cached, -1 none
		int64_t first_io;   // block the read-ahead starts at, -1 none
	} cases[] = {{0, 3, -1}, {8, -1, -1}, {8, 3, 3}, {8, 6, 6}};
	for (const auto &c : cases) {
		kt_file f;
		KT_ASSERT_TRUE(kt_file_open(f));
		for (int64_t b = 0; b < 8; b++) {
			if (b == c.missing)
				continue;
			KT_ASSERT_EQ(bread(f.vp, b, BS, nullptr, &bp), 0);
			bqrelse(bp);
		}
		bp = getblk(f.vp, 0, BS, 0, 0, 0);
		bp->b_flags |= B_RAM;
		bqrelse(bp);
		int before = f.ncalls;
		KT_ASSERT_EQ(cluster_read(f.vp, fsize, 0, BS, nullptr, BS, c.seq, &bp), 0);
		KT_EXPECT_EQ((bp->b_flags & B_RAM) != 0, c.seq == 0);
		bqrelse(bp);
		if (c.first_io < 0) {
			KT_EXPECT_EQ(f.ncalls, before);
			continue;
		}
		KT_ASSERT_TRUE(f.ncalls > before);
		KT_EXPECT_EQ(f.calls[before].cmd, BIO_IOCMD_READ);
		KT_EXPECT_EQ(f.calls[before].lbn, c.first_io);
		kt_settle(f, 8);
		bp = getblk(f.vp, c.first_io, BS, 0, 0, 0);
		KT_EXPECT_TRUE(bp->b_flags & B_CACHE);
		KT_EXPECT_TRUE(kt_holds_file(bp->b_data, c.first_io * BS, BS));
		bqrelse(bp);
	}
}

// A block the map does not continue is read alone; the read-ahead ends at
// a hole.
KTEST(Cluster, ClustersEndWhereTheDiskIsNotContiguous)
{
	kt_file f;
	KT_ASSERT_TRUE(kt_file_open(f));
	f.map[3] = 64 + 40 * SECT;      // block 3 lies elsewhere (block 40's place)
	f.map[6] = -1;                  // block 6 a hole
	struct buf *bp;
	KT_ASSERT_EQ(cluster_read(f.vp, (uint64_t)NBLK * BS, 0, BS, nullptr, 8 * BS, 8, &bp), 0);
	KT_EXPECT_TRUE(kt_holds_file(bp->b_data, 0, BS));
	bqrelse(bp);
	kt_settle(f, 8);
	KT_ASSERT_TRUE(f.ncalls >= 2);
	KT_EXPECT_EQ(f.calls[0].lbn, 0);
	KT_EXPECT_EQ(f.calls[0].bcount, 3L * BS);
	KT_EXPECT_EQ(f.calls[1].lbn, 3);
	KT_EXPECT_EQ(f.calls[1].bcount, (long)BS);
	for (int i = 0; i < f.ncalls; i++)
		KT_EXPECT_TRUE(f.calls[i].lbn + f.calls[i].bcount / BS <= 6);
	bp = getblk(f.vp, 3, BS, 0, 0, 0);
	KT_EXPECT_TRUE(kt_holds_file(bp->b_data, 40 * BS, BS));
	bqrelse(bp);
}

namespace {

// A whole block of the file written with bytes of seed, mapped as a file
// system's allocation would.
struct buf *kt_wblock(kt_file &f, int64_t lbn, uint8_t seed)
{
	struct buf *bp = getblk(f.vp, lbn, BS, 0, 0, 0);
	for (int i = 0; i < BS; i++)
		bp->b_data[i] = (char)(seed + i * 3 + lbn);
	bp->b_blkno = f.map[lbn];
	bp->b_flags |= B_CLUSTEROK;
	return bp;
}

bool kt_disk_holds(kt_file &f, int64_t lbn, uint8_t seed)
{
	int error;
	char *p = (char *)g_read_data(f.d.cp, f.map[lbn] * 512, BS, &error);
	if (p == nullptr || error != 0)
		return false;
	bool ok = true;
	for (int i = 0; i < BS && ok; i++)
		ok = p[i] == (char)(seed + i * 3 + lbn);
	free(p, M_GEOM);
	return ok;
}

int kt_writes(const kt_file &f, int from = 0)
{
	int n = 0;
	for (int i = from; i < f.ncalls; i++)
		n += f.calls[i].cmd == BIO_IOCMD_WRITE;
	return n;
}

// Waits for the writes: each component stays locked until its cluster
// completes.
void kt_flush(kt_file &f)
{
	kt_settle(f, NBLK - 1);
}

} // namespace

// Sequential whole-block writes wait until their cluster is full and go
// behind as one transfer; a write elsewhere writes the open cluster behind
// at once. Every byte reaches the disk.
KTEST(Cluster, WriteBehindOnFullClustersAndOnAJump)
{
	kt_file f;
	KT_ASSERT_TRUE(kt_file_open(f));
	const uint64_t fsize = (uint64_t)NBLK * BS;
	for (int64_t b = 0; b < 16; b++) {
		cluster_write(f.vp, kt_wblock(f, b, 11), fsize, 8);
		if (b < 15)
			KT_EXPECT_EQ(kt_writes(f), 0);
	}
	kt_flush(f);
	KT_ASSERT_EQ(kt_writes(f), 1);
	KT_EXPECT_TRUE(f.calls[0].cluster);
	KT_EXPECT_EQ(f.calls[0].lbn, 0);
	KT_EXPECT_EQ(f.calls[0].bcount, 16L * BS);
	for (int64_t b = 0; b < 16; b++)
		KT_EXPECT_TRUE(kt_disk_holds(f, b, 11));

	// Five more, then a jump to block 40: the five go behind together.
	for (int64_t b = 16; b < 21; b++)
		cluster_write(f.vp, kt_wblock(f, b, 22), fsize, 8);
	int before = f.ncalls;
	KT_EXPECT_EQ(kt_writes(f, before), 0);
	cluster_write(f.vp, kt_wblock(f, 40, 33), fsize, 1);
	kt_flush(f);
	KT_ASSERT_EQ(kt_writes(f, before), 1);
	KT_EXPECT_EQ(f.calls[before].lbn, 16);
	KT_EXPECT_EQ(f.calls[before].bcount, 5L * BS);
	for (int64_t b = 16; b < 21; b++)
		KT_EXPECT_TRUE(kt_disk_holds(f, b, 22));
	// Block 40 waits for its cluster; the whole range written out gets it
	// there.
	KT_EXPECT_TRUE(cluster_wbuild(f.vp, BS, 40, 1) == BS);
	kt_flush(f);
	KT_EXPECT_TRUE(kt_disk_holds(f, 40, 33));
}

// Write-behind set to 2 writes the cluster before the current one, so a
// cluster at block 4 of 8 blocks writes nothing behind; 0 none at all.
KTEST(Cluster, WriteBehindSettings)
{
	static const struct {
		int setting;
		int writes;
	} cases[] = {{1, 1}, {2, 0}, {0, 0}};
	int saved = write_behind;
	for (const auto &c : cases) {
		kt_file f;
		KT_ASSERT_TRUE(kt_file_open(f));
		write_behind = c.setting;
		const uint64_t fsize = (uint64_t)NBLK * BS;
		// A cluster from block 4, 8 blocks long, ended by a jump.
		for (int64_t b = 4; b < 12; b++)
			cluster_write(f.vp, kt_wblock(f, b, 44), fsize, 8);
		cluster_write(f.vp, kt_wblock(f, 50, 55), fsize, 8);
		kt_flush(f);
		KT_EXPECT_EQ(kt_writes(f), c.writes);
		// The blocks left are delayed writes still, written when asked.
		KT_EXPECT_TRUE(cluster_wbuild(f.vp, BS, 4, 8) == (c.writes ? 0 : 8 * BS));
		(void)cluster_wbuild(f.vp, BS, 50, 1);
		kt_flush(f);
		for (int64_t b = 4; b < 12; b++)
			KT_EXPECT_TRUE(kt_disk_holds(f, b, 44));
	}
	write_behind = saved;
}

// A locked buffer in the middle of the range: the part before it goes as
// one cluster, the rest as another, the locked one stays.
KTEST(Cluster, WbuildGoesAroundALockedBuffer)
{
	kt_file f;
	KT_ASSERT_TRUE(kt_file_open(f));
	for (int64_t b = 0; b < 8; b++)
		bdwrite(kt_wblock(f, b, 66));
	struct buf *held = getblk(f.vp, 3, BS, 0, 0, 0);
	int queued = cluster_wbuild(f.vp, BS, 0, 8);
	KT_EXPECT_EQ(queued, 7 * BS);
	kt_settle(f, 2);
	for (int64_t b = 4; b < 8; b++)
		bqrelse(getblk(f.vp, b, BS, 0, 0, 0));
	KT_ASSERT_EQ(kt_writes(f), 2);
	KT_EXPECT_EQ(f.calls[0].lbn, 0);
	KT_EXPECT_EQ(f.calls[0].bcount, 3L * BS);
	KT_EXPECT_EQ(f.calls[1].lbn, 4);
	KT_EXPECT_EQ(f.calls[1].bcount, 4L * BS);
	for (int64_t b = 0; b < 8; b++)
		if (b != 3)
			KT_EXPECT_TRUE(kt_disk_holds(f, b, 66));
	KT_EXPECT_TRUE(held->b_flags & B_DELWRI);
	bawrite(held);
	kt_flush(f);
	KT_EXPECT_TRUE(kt_disk_holds(f, 3, 66));
}

// A damaged map puts a run across the end of the disk: the blocks inside
// it are read, those past it fail, and nothing past the end is taken for
// data.
KTEST(Cluster, AClusterPastTheDiskEndIsCut)
{
	kt_file f;
	KT_ASSERT_TRUE(kt_file_open(f));
	int64_t end = (int64_t)(NBLK + 64) * BS * 2 / 512;
	for (int i = 0; i < 4; i++)
		f.map[10 + i] = end - 2 * SECT + i * SECT;
	char *image = (char *)malloc(2 * BS, M_TEMP, M_WAITOK);
	memset(image, 0x6b, 2 * BS);
	KT_ASSERT_EQ(g_write_data(f.d.cp, (end - 2 * SECT) * 512, image, 2 * BS), 0);
	free(image, M_TEMP);
	struct buf *bp;
	KT_ASSERT_EQ(cluster_read(f.vp, (uint64_t)NBLK * BS, 10, BS, nullptr, 4 * BS, 1, &bp), 0);
	KT_EXPECT_TRUE(f.calls[0].cluster);
	KT_EXPECT_EQ(f.calls[0].bcount, 4L * BS);
	KT_EXPECT_EQ((unsigned char)bp->b_data[0], 0x6b);
	bqrelse(bp);
	kt_settle(f, 13);
	bp = getblk(f.vp, 11, BS, 0, 0, 0);
	KT_EXPECT_TRUE(bp->b_flags & B_CACHE);
	KT_EXPECT_EQ((unsigned char)bp->b_data[BS - 1], 0x6b);
	bqrelse(bp);
	for (int64_t b = 12; b < 14; b++) {
		bp = getblk(f.vp, b, BS, 0, 0, 0);
		KT_EXPECT_FALSE(bp->b_flags & B_CACHE);
		bp->b_flags |= B_INVAL;
		brelse(bp);
	}
}

// A delayed write the buffer daemon or the dirty limit sends out takes
// its contiguous dirty neighbours, before and after it, in one transfer;
// a block lying elsewhere on the disk is not one of them.
KTEST(Cluster, AnAsynchronousWriteTakesItsDirtyNeighbours)
{
	kt_file f;
	KT_ASSERT_TRUE(kt_file_open(f));
	f.map[6] = 64 + 80 * SECT;
	for (int64_t b = 0; b < 7; b++)
		bdwrite(kt_wblock(f, b, 77));
	struct buf *bp = gbincore(&f.vp->v_bufobj, 2);
	KT_ASSERT_TRUE(bp != nullptr);
	KT_ASSERT_EQ(BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr), 0);
	KT_EXPECT_EQ(vfs_bio_awrite(bp), 6 * BS);
	kt_flush(f);
	KT_ASSERT_EQ(kt_writes(f), 1);
	KT_EXPECT_TRUE(f.calls[0].cluster);
	KT_EXPECT_EQ(f.calls[0].lbn, 0);
	KT_EXPECT_EQ(f.calls[0].bcount, 6L * BS);
	for (int64_t b = 0; b < 6; b++)
		KT_EXPECT_TRUE(kt_disk_holds(f, b, 77));
	bp = getblk(f.vp, 6, BS, 0, 0, 0);
	KT_EXPECT_TRUE(bp->b_flags & B_DELWRI);
	bawrite(bp);
	kt_flush(f);
	KT_EXPECT_TRUE(kt_disk_holds(f, 6, 77));
}

// A file growing by appends whose next block is not adjacent on the disk:
// one reallocation attempt of the open cluster; given, the blocks stay
// delayed writes at their new places; refused, the cluster goes behind.
KTEST(Cluster, AnAppendNotAdjacentAsksForReallocationOnce)
{
	static const struct {
		int rc;
		int writes;
	} cases[] = {{ENOSPC, 1}, {0, 0}};
	for (const auto &c : cases) {
		kt_file f;
		KT_ASSERT_TRUE(kt_file_open(f));
		f.realloc_rc = c.rc;
		f.realloc_to = 64 + 60 * SECT;
		f.map[5] = 64 + 90 * SECT;
		for (int64_t b = 0; b < 6; b++)
			cluster_write(f.vp, kt_wblock(f, b, 88), (uint64_t)(b + 1) * BS, 8);
		kt_flush(f);
		KT_EXPECT_EQ(f.realloc_calls, 1);
		KT_EXPECT_EQ(kt_writes(f), c.writes);
		if (c.writes == 1) {
			KT_EXPECT_EQ(f.calls[0].lbn, 0);
			KT_EXPECT_EQ(f.calls[0].bcount, 5L * BS);
		}
		(void)cluster_wbuild(f.vp, BS, 0, 6);
		kt_flush(f);
		for (int64_t b = 0; b < 6; b++)
			KT_EXPECT_TRUE(kt_disk_holds(f, b, 88));
		if (c.rc == 0)
			KT_EXPECT_EQ(f.map[5], f.realloc_to + 5 * SECT);
	}
}
