// Soft updates' write hooks on an inode block: buffers of a test file stand
// for the inode block, the cylinder-group block and a data block of a bare
// soft-update mount; each "write" runs the start hook, looks at what would
// reach the disk, and runs the completion hook.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

namespace {

constexpr int BSIZE = 8192;
constexpr uint32_t INO = 37;  // slot 5 of its block

struct sd_world {
	mount *kmp = nullptr, *qmp = nullptr;
	vnode *root = nullptr, *file = nullptr;
	superblock fs = {};
	ufsmount ump = {};
	dinode_v2 din = {};
	inode ip = {};

	sd_world()
	{
		root = ktfs_make_root(&kmp);
		ktfs_node *n = ktfs_add(kmp, ktfs_root_node(kmp), "blocks", VREG);
		KT_EXPECT_EQ(ktfs_vget(kmp, n, LK_EXCLUSIVE, &file), 0);
		vfs_mount_alloc(nullptr, &ktfs_vfsconf, "/sd", curthread, &qmp);
		vfs_unbusy(qmp, curthread);
		qmp->mnt_data = &ump;
		qmp->mnt_flag |= MF_SOFTDEP;
		ump.mountp = qmp;
		ump.fs = &fs;
		ump.fstype = 2;
		LIST_INIT(&ump.sd_pending);
		fs.fs_magic_number = UFS2_MAGIC;
		fs.fs_blocksize = BSIZE;
		fs.fs_fragsize = 1024;
		fs.fs_fragsperblock = 8;
		fs.fs_frag_shift = 10;
		fs.fs_block_shift = 13;
		fs.fs_inodes_per_block = 32;
		ip.ufsmount = &ump;
		ip.fs = &fs;
		ip.number = INO;
		ip.dinode.v2 = &din;
		din.dino_mode = 0100644;
		din.dino_nlink = 1;
		din.dino_gen = 77;
		ip.nlink = ip.effnlink = 1;
	}
	~sd_world()
	{
		qmp->mnt_data = nullptr;
		vput(file);
	}
	struct buf *block(int64_t lbn, int size = BSIZE)
	{
		struct buf *bp = getblk(file, lbn, size, 0, 0, 0);
		bzero(bp->b_data, (size_t)size);
		return bp;
	}
	dinode_v2 *slot(struct buf *bp) { return (dinode_v2 *)bp->b_data + INO % 32; }
	// The inode copied into its block, as the inode update does.
	void update(struct buf *ibp)
	{
		din.dino_size = ip.size;
		*slot(ibp) = din;
		softdep_update_inodeblock(&ip, ibp, 0);
	}
	// The bytes the start hook leaves for the disk, then the completion.
	dinode_v2 write(struct buf *bp)
	{
		bp->b_iocmd = BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bundirty(bp);
		bioops.io_start(bp);
		dinode_v2 out = *slot(bp);
		bioops.io_complete(bp);
		return out;
	}
	// A write the disk refused: what went out, then the failed completion.
	dinode_v2 write_failing(struct buf *bp)
	{
		bp->b_iocmd = BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bundirty(bp);
		bioops.io_start(bp);
		dinode_v2 out = *slot(bp);
		bp->b_iostatus = BIO_IOERROR;
		bioops.io_complete(bp);
		bp->b_iostatus = 0;
		return out;
	}
	void write_plain(struct buf *bp)
	{
		bp->b_iocmd = BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bundirty(bp);
		if (!LIST_EMPTY(&bp->b_deps))
			bioops.io_start(bp);
		if (!LIST_EMPTY(&bp->b_deps))
			bioops.io_complete(bp);
	}
	static void drop(struct buf *bp)
	{
		KT_EXPECT_TRUE(LIST_EMPTY(&bp->b_deps));
		bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
	}
};

} // namespace

// An inode whose map is not on disk goes out empty but for its generation;
// the completion puts it back and dirties the block; once the map is
// written the real inode goes out and every record is gone.
KTEST(UfsSoftdep, AnInodeGoesOutZeroedUntilItsMapIsOnDisk)
{
	sd_world w;
	KT_ASSERT_TRUE(bioops.io_start != nullptr);
	struct buf *cg = w.block(0), *ib = w.block(1);
	softdep_setup_inomapdep(cg, &w.ip, INO);
	bdirty(cg);
	w.ip.size = 300;
	w.update(ib);
	KT_EXPECT_GT(w.ump.sd_live_deps, 0);
	KT_EXPECT_EQ(softdep_count_dependencies(ib, 1), 1);
	dinode_v2 out = w.write(ib);
	KT_EXPECT_EQ(out.dino_mode, 0);
	KT_EXPECT_EQ(out.dino_size, 0u);
	KT_EXPECT_EQ(out.dino_gen, 77);
	KT_EXPECT_EQ(w.slot(ib)->dino_mode, 0100644);
	KT_EXPECT_EQ(w.slot(ib)->dino_size, 300u);
	KT_EXPECT_TRUE(ib->b_flags & B_DELWRI);
	// Still not on disk: zeroed again.
	KT_EXPECT_EQ(w.write(ib).dino_mode, 0);
	w.write_plain(cg);
	out = w.write(ib);
	KT_EXPECT_EQ(out.dino_mode, 0100644);
	KT_EXPECT_EQ(out.dino_size, 300u);
	KT_EXPECT_FALSE(ib->b_flags & B_DELWRI);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	KT_EXPECT_EQ(softdep_count_dependencies(ib, 1), 0);
	w.drop(ib);
	w.drop(cg);
}

// Pointers to blocks not yet written, or not yet in their map, go out as
// they were, with the size cut to the last block on disk; both the data
// write and the map write are needed before the inode goes out whole.
KTEST(UfsSoftdep, PointersGoOutOnlyOnceTheirBlockAndItsMapAreOnDisk)
{
	static const struct {
		bool data_first;
	} cases[] = { { true }, { false } };
	for (const auto &c : cases) {
		sd_world w;
		struct buf *cg = w.block(0), *ib = w.block(1), *db = w.block(100);
		w.din.dino_direct[0] = 700;
		w.ip.size = BSIZE;
		softdep_setup_blkmapdep(cg, w.qmp, 800);
		bdirty(cg);
		w.din.dino_direct[1] = 800;
		w.ip.size = 2 * BSIZE;
		softdep_setup_allocdirect(&w.ip, 1, 800, 0, BSIZE, 0, db);
		bdirty(db);
		w.update(ib);
		dinode_v2 out = w.write(ib);
		KT_EXPECT_EQ(out.dino_direct[0], 700);
		KT_EXPECT_EQ(out.dino_direct[1], 0);
		KT_EXPECT_EQ(out.dino_size, (uint64_t)BSIZE);
		KT_EXPECT_EQ(w.slot(ib)->dino_direct[1], 800);
		KT_EXPECT_EQ(w.slot(ib)->dino_size, (uint64_t)(2 * BSIZE));
		KT_EXPECT_TRUE(ib->b_flags & B_DELWRI);
		w.write_plain(c.data_first ? db : cg);
		KT_EXPECT_EQ(w.write(ib).dino_direct[1], 0);
		w.write_plain(c.data_first ? cg : db);
		w.update(ib);
		out = w.write(ib);
		KT_EXPECT_EQ(out.dino_direct[1], 800);
		KT_EXPECT_EQ(out.dino_size, (uint64_t)(2 * BSIZE));
		KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
		w.drop(db);
		w.drop(ib);
		w.drop(cg);
	}
}

// An indirect block whose new pointers wait for their blocks and maps goes
// out from its safe copy: a pointer reaches the disk only once both are
// written, one completed while the block itself is being written waits for
// the next write, and a failed write changes nothing. With nothing left
// pending the real block goes out and the record is gone.
KTEST(UfsSoftdep, IndirectPointersGoOutOnlyOnceTheirBlockAndItsMapAreOnDisk)
{
	sd_world w;
	w.ump.devvp = w.file;
	w.fs.fs_ptrs_per_block = BSIZE / 8;
	struct buf *cg = w.block(0), *ind = w.block(2), *d1 = w.block(100), *d2 = w.block(101);
	auto *slots = (int64_t *)(void *)ind->b_data;
	slots[0] = 500;  // on disk already
	softdep_setup_blkmapdep(cg, w.qmp, 900);
	softdep_setup_blkmapdep(cg, w.qmp, 908);
	bdirty(cg);
	softdep_setup_allocindir_page(&w.ip, 13, d1, 1, 900, 0, ind);
	slots[1] = 900;
	softdep_setup_allocindir_page(&w.ip, 14, d2, 2, 908, 0, ind);
	slots[2] = 908;
	bdirty(d1);
	bdirty(d2);
	bdirty(ind);
	KT_EXPECT_EQ(softdep_count_dependencies(ind, 1), 2);
	int before = stat_indir_blk_ptrs;
	struct three {
		int64_t v[3];
		bool operator==(const three &) const = default;
	};
	// What one write of the indirect block puts on the disk; between the
	// start and the completion, during runs.
	auto write_ind = [&](auto during, bool fail) {
		ind->b_iocmd = BIO_IOCMD_WRITE;
		ind->b_iostatus = 0;
		bundirty(ind);
		bioops.io_start(ind);
		int64_t out[3] = { slots[0], slots[1], slots[2] };
		during();
		ind->b_iostatus = fail ? BIO_IOERROR : 0;
		if (!LIST_EMPTY(&ind->b_deps))
			bioops.io_complete(ind);
		ind->b_iostatus = 0;
		if (fail)
			bdirty(ind);
		return three{ { out[0], out[1], out[2] } };
	};
	auto nothing = [] {};
	KT_EXPECT_TRUE((write_ind(nothing, false) == three{ { 500, 0, 0 } }));
	KT_EXPECT_EQ(slots[1], 900);
	KT_EXPECT_EQ(slots[2], 908);
	KT_EXPECT_TRUE(ind->b_flags & B_DELWRI);
	KT_EXPECT_EQ(stat_indir_blk_ptrs, before + 1);
	// The data alone is not enough: its map is not on disk.
	w.write_plain(d1);
	KT_EXPECT_TRUE((write_ind(nothing, true) == three{ { 500, 0, 0 } }));
	KT_EXPECT_EQ(slots[1], 900);
	w.write_plain(cg);
	KT_EXPECT_EQ(softdep_count_dependencies(ind, 1), 1);
	// The second block is written while the indirect one is.
	KT_EXPECT_TRUE((write_ind([&] { w.write_plain(d2); }, false) == three{ { 500, 900, 0 } }));
	KT_EXPECT_EQ(softdep_count_dependencies(ind, 1), 0);
	KT_EXPECT_TRUE((write_ind(nothing, false) == three{ { 500, 900, 908 } }));
	KT_EXPECT_TRUE(LIST_EMPTY(&ind->b_deps));
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(d1);
	w.drop(d2);
	w.drop(ind);
	w.drop(cg);
}

// The extended-attribute area's pointers wait like the data's: the inode
// goes out without a new area block (and with the area's size cut to what
// is on disk) until the block and its map are written.
KTEST(UfsSoftdep, AreaPointersGoOutOnlyOnceTheirBlockAndItsMapAreOnDisk)
{
	sd_world w;
	struct buf *cg = w.block(0), *ib = w.block(1), *eb = w.block(100, 3072);
	softdep_setup_blkmapdep(cg, w.qmp, 900);
	bdirty(cg);
	w.din.dino_extblocks[0] = 900;
	w.din.dino_extsize = 3000;
	softdep_setup_allocext(&w.ip, 0, 900, 0, 3072, 0, eb);
	bdirty(eb);
	w.update(ib);
	KT_EXPECT_EQ(softdep_count_dependencies(ib, 1), 1);
	dinode_v2 out = w.write(ib);
	KT_EXPECT_EQ(out.dino_extblocks[0], 0);
	KT_EXPECT_EQ(out.dino_extsize, 0);
	KT_EXPECT_EQ(w.slot(ib)->dino_extblocks[0], 900);
	KT_EXPECT_EQ(w.slot(ib)->dino_extsize, 3000);
	KT_EXPECT_TRUE(ib->b_flags & B_DELWRI);
	w.write_plain(eb);
	KT_EXPECT_EQ(w.write(ib).dino_extblocks[0], 0);
	w.write_plain(cg);
	w.update(ib);
	out = w.write(ib);
	KT_EXPECT_EQ(out.dino_extblocks[0], 900);
	KT_EXPECT_EQ(out.dino_extsize, 3000);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(eb);
	w.drop(ib);
	w.drop(cg);
}

// A fragment run grown in place and not yet written: the inode goes out
// with the size ending at the old run, and nothing after it.
KTEST(UfsSoftdep, AGrownRunGoesOutWithTheOldSize)
{
	sd_world w;
	struct buf *cg = w.block(0), *ib = w.block(1), *db = w.block(100, 4096);
	w.din.dino_direct[0] = 700;
	w.din.dino_indirect[0] = 0;
	w.ip.size = 2000;
	softdep_setup_blkmapdep(cg, w.qmp, 700);
	bdirty(cg);
	w.write_plain(cg);
	w.ip.size = 4000;
	softdep_setup_allocdirect(&w.ip, 0, 700, 700, 4096, 2048, db);
	bdirty(db);
	w.update(ib);
	dinode_v2 out = w.write(ib);
	KT_EXPECT_EQ(out.dino_direct[0], 700);
	KT_EXPECT_EQ(out.dino_size, 2048u);
	KT_EXPECT_EQ(w.slot(ib)->dino_size, 4000u);
	w.write_plain(db);
	w.update(ib);
	out = w.write(ib);
	KT_EXPECT_EQ(out.dino_size, 4000u);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(db);
	w.drop(ib);
	w.drop(cg);
}

// A write the disk refuses leaves the records as they were and the buffer
// with its real contents: the next write rolls back again (rather than
// finding the previous write still under way), and the inode reaches the
// disk once its map and block have.
KTEST(UfsSoftdep, AFailedWriteIsRolledBackAgainByTheNext)
{
	sd_world w;
	struct buf *cg = w.block(0), *ib = w.block(1), *db = w.block(100);
	softdep_setup_inomapdep(cg, &w.ip, INO);
	bdirty(cg);
	w.update(ib);
	KT_EXPECT_EQ(w.write_failing(ib).dino_mode, 0);
	KT_EXPECT_EQ(w.slot(ib)->dino_mode, 0100644);
	KT_EXPECT_EQ(w.write(ib).dino_mode, 0);
	w.write_plain(cg);
	softdep_setup_blkmapdep(cg, w.qmp, 800);
	bdirty(cg);
	w.din.dino_direct[0] = 800;
	w.ip.size = BSIZE;
	softdep_setup_allocdirect(&w.ip, 0, 800, 0, BSIZE, 0, db);
	bdirty(db);
	w.update(ib);
	dinode_v2 out = w.write_failing(ib);
	KT_EXPECT_EQ(out.dino_mode, 0100644);
	KT_EXPECT_EQ(out.dino_direct[0], 0);
	KT_EXPECT_EQ(w.slot(ib)->dino_direct[0], 800);
	KT_EXPECT_EQ(w.slot(ib)->dino_size, (uint64_t)BSIZE);
	KT_EXPECT_EQ(w.write(ib).dino_direct[0], 0);
	w.write_plain(cg);
	w.write_plain(db);
	w.update(ib);
	out = w.write(ib);
	KT_EXPECT_EQ(out.dino_direct[0], 800);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(db);
	w.drop(ib);
	w.drop(cg);
}

// A new entry naming an inode not yet on disk goes out as an empty slot,
// and with its inode number once the inode is written; then every record
// is gone. The inode itself waits for its map as usual.
KTEST(UfsSoftdep, AnEntryGoesOutEmptyUntilItsInodeIsOnDisk)
{
	sd_world w;
	w.fs.fs_qblock_mask = BSIZE - 1;
	w.fs.fs_qfrag_mask = 1023;
	dinode_v2 ddin = {};
	ddin.dino_mode = 040755;
	ddin.dino_nlink = 2;
	inode dp = {};
	dp.ufsmount = &w.ump;
	dp.fs = &w.fs;
	dp.number = 2;
	dp.dinode.v2 = &ddin;
	dp.mode = 040755;
	dp.nlink = dp.effnlink = 2;
	struct buf *cg = w.block(0), *ib = w.block(1), *db = w.block(200, 1024);
	softdep_setup_inomapdep(cg, &w.ip, INO);
	bdirty(cg);
	w.update(ib);
	constexpr int OFF = 24;
	auto *ep = (dir_entry *)(db->b_data + OFF);
	ep->ino = INO;
	ep->reclen = DIRBLKSIZ - OFF;
	ep->namlen = 1;
	ep->name[0] = 'f';
	softdep_setup_directory_add(db, &dp, OFF, INO, nullptr, 0);
	bdirty(db);
	KT_EXPECT_EQ(softdep_count_dependencies(db, 1), 1);
	auto out_ino = [&](struct buf *bp) {
		bp->b_iocmd = BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bundirty(bp);
		bioops.io_start(bp);
		uint32_t on_disk = ((dir_entry *)(bp->b_data + OFF))->ino;
		bioops.io_complete(bp);
		return on_disk;
	};
	KT_EXPECT_EQ(out_ino(db), 0u);
	KT_EXPECT_EQ(ep->ino, INO);
	KT_EXPECT_TRUE(db->b_flags & B_DELWRI);
	// The inode block goes out zeroed while the map is not written: the
	// entry still may not name it.
	KT_EXPECT_EQ(w.write(ib).dino_mode, 0);
	KT_EXPECT_EQ(out_ino(db), 0u);
	w.write_plain(cg);
	KT_EXPECT_EQ(w.write(ib).dino_mode, 0100644);
	KT_EXPECT_EQ(out_ino(db), INO);
	KT_EXPECT_FALSE(db->b_flags & B_DELWRI);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(db);
	w.drop(ib);
	w.drop(cg);
}

// A name renamed over twice before anything is written: each write of the
// block carries the inode number that is on disk (the first one's), until
// the last inode named is; the replaced inodes' links are then handed to
// the flush process (here it cannot get them, and lets the records go).
KTEST(UfsSoftdep, ARenamedOverEntryGoesOutWithTheInodeOnDisk)
{
	sd_world w;
	w.fs.fs_qblock_mask = BSIZE - 1;
	w.fs.fs_qfrag_mask = 1023;
	constexpr uint32_t OLD = 40, B = INO + 1;
	constexpr int OFF = 36;
	dinode_v2 ddin = {}, bdin = {}, odin = {};
	inode dp = {}, bip = {}, oip = {};
	auto setup = [&](inode *ip, dinode_v2 *din, uint32_t ino) {
		ip->ufsmount = &w.ump;
		ip->fs = &w.fs;
		ip->number = ino;
		ip->dinode.v2 = din;
		ip->nlink = ip->effnlink = 1;
		din->dino_mode = ip->mode = 0100644;
		din->dino_nlink = 1;
	};
	setup(&dp, &ddin, 2);
	setup(&bip, &bdin, B);
	setup(&oip, &odin, OLD);
	dp.mode = ddin.dino_mode = 040755;
	dp.dir_offset = OFF;
	struct buf *cg = w.block(0), *ib = w.block(1), *db = w.block(200, 1024);
	softdep_setup_inomapdep(cg, &w.ip, INO);
	softdep_setup_inomapdep(cg, &bip, B);
	bdirty(cg);
	w.update(ib);
	((dinode_v2 *)ib->b_data)[B % 32] = bdin;
	softdep_update_inodeblock(&bip, ib, 0);
	auto *ep = (dir_entry *)(db->b_data + OFF);
	ep->reclen = DIRBLKSIZ - OFF;
	ep->namlen = 1;
	ep->name[0] = 'n';
	ep->ino = INO;
	softdep_setup_directory_change(db, &dp, &oip, INO, 0);
	ep->ino = B;
	softdep_setup_directory_change(db, &dp, &w.ip, B, 0);
	bdirty(db);
	auto out_ino = [&] {
		db->b_iocmd = BIO_IOCMD_WRITE;
		db->b_iostatus = 0;
		bundirty(db);
		bioops.io_start(db);
		uint32_t on_disk = ep->ino;
		bioops.io_complete(db);
		return on_disk;
	};
	KT_EXPECT_EQ(out_ino(), OLD);
	KT_EXPECT_EQ(ep->ino, B);
	// The middle name never reached the disk: its link goes at once.
	KT_EXPECT_EQ(w.ump.sd_pending_count, 1);
	w.write_plain(cg);
	KT_EXPECT_EQ(w.write(ib).dino_mode, 0100644);
	KT_EXPECT_EQ(out_ino(), B);
	KT_EXPECT_FALSE(db->b_flags & B_DELWRI);
	KT_EXPECT_EQ(w.ump.sd_pending_count, 2);
	softdep_process_worklist(w.qmp, 1);
	KT_EXPECT_EQ(w.ump.sd_pending_count, 0);
	KT_EXPECT_EQ(w.ump.sd_live_deps, 0);
	w.drop(db);
	w.drop(ib);
	w.drop(cg);
}
