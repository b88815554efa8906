// Snapshot files an image brings, on build/kernel: read through their block
// maps (a pointer of 0 reads the file system's own block at that place, a
// marker reads zeros, a copy reads the copy), dropped from the superblock's
// list at a read-write mount when they are not snapshots or of the old
// format, and given back when they go, with their markers never freed as
// blocks. The snapshot files are made by patching files of a makefs image
// into that shape. Taking a snapshot through a mount update: the image the
// snapshot file holds is a file system of its own, read back by the
// checker and sleuthkit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

constexpr uint32_t SF_SNAPSHOT_FLAG = 0x200000;

struct snap_image {
	temp_dir dir;
	std::string img;
	uint32_t s = 0, old = 0, plain = 0;
	int64_t copy[2] = {}, old_blocks[2] = {};
	uint64_t image_bytes = 0;
	int64_t bsize = 0, spb = 0;

	snap_image(int version, int fsize)
	{
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/s", 8192, 1);
		write_file(src + "/old", 8192, 2);
		write_file(src + "/plain", 100, 3);
		img = makefs(dir.path, src, version, 4096, fsize);
		ufs_image im(img);
		superblock *fs = im.fs;
		bsize = fs->fs_blocksize;
		spb = fs->fs_fragsperblock;
		image_bytes = (uint64_t)((fs->fs_total_frags + spb - 1) / spb) * (uint64_t)bsize;
		s = im.entry(UFS_ROOTINO, "s")->ino;
		old = im.entry(UFS_ROOTINO, "old")->ino;
		plain = im.entry(UFS_ROOTINO, "plain")->ino;
		// s: a snapshot of the current format (its block list past the
		// image), logical block 1 and 5 its copies, 3 and 4 markers,
		// every other block shared with the file system.
		with_dinode(im, s, [&](auto *d) {
			copy[0] = d->dino_direct[0];
			copy[1] = d->dino_direct[1];
			for (int n = 0; n < UFS_NDADDR; n++)
				d->dino_direct[n] = 0;
			d->dino_direct[1] = (decltype(d->dino_direct[0]))copy[0];
			d->dino_direct[3] = (decltype(d->dino_direct[0]))SNAPBLK_NOCOPY;
			d->dino_direct[4] = (decltype(d->dino_direct[0]))SNAPBLK_SNAPSHOT;
			d->dino_direct[5] = (decltype(d->dino_direct[0]))copy[1];
			d->dino_size = image_bytes + 8;
			d->dino_mode = 0100400;
			d->dino_flags |= SF_SNAPSHOT_FLAG;
		});
		// old: a snapshot of the old format (no block list), with a
		// marker where its second block was.
		with_dinode(im, old, [&](auto *d) {
			old_blocks[0] = d->dino_direct[0];
			old_blocks[1] = d->dino_direct[1];
			d->dino_direct[1] = (decltype(d->dino_direct[0]))SNAPBLK_NOCOPY;
			d->dino_direct[7] = (decltype(d->dino_direct[0]))old_blocks[1];
			d->dino_size = image_bytes;
			d->dino_mode = 0100400;
			d->dino_flags |= SF_SNAPSHOT_FLAG;
		});
		fs->fs_snapshot_inos[0] = (int32_t)plain;
		fs->fs_snapshot_inos[1] = (int32_t)s;
		fs->fs_snapshot_inos[2] = (int32_t)old;
		fs->fs_snapshot_inos[3] = (int32_t)s;  // listed twice
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		im.save(img);
	}
};

// Both formats; with one and two fragments per block the markers 1 and 2
// are not below a block's fragments and must still read as markers.
constexpr std::pair<int, int> layouts[] = { { 1, 512 }, { 2, 512 }, { 1, 4096 }, { 2, 2048 } };

} // namespace

// The whole snapshot read back: the image's own bytes where it shares
// blocks, zeros at its markers and past the image, its copies elsewhere.
TEST(UfsSnapshot, ASnapshotFileReadsTheFileSystemThroughItsBlockMap)
{
	for (auto [version, fsize] : layouts) {
		SCOPED_TRACE("UFS" + std::to_string(version) + " fsize " + std::to_string(fsize));
		snap_image si(version, fsize);
		std::string image = slurp_bytes(si.img);
		std::string got;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", si.img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(d.read_all(ROOT + "/s", &got), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.stop(), 0);
		}
		ASSERT_EQ(got.size(), si.image_bytes + 8);
		auto block = [&](int64_t lbn) { return got.substr((size_t)(lbn * si.bsize), (size_t)si.bsize); };
		auto at = [&](int64_t frag) { return image.substr((size_t)(frag * (si.bsize / si.spb)), (size_t)si.bsize); };
		std::string zeros((size_t)si.bsize, '\0');
		// Where the copies stand the file system holds something else.
		ASSERT_TRUE(at(si.spb) != at(si.copy[0]) && at(5 * si.spb) != at(si.copy[1]));
		EXPECT_TRUE(block(1) == at(si.copy[0]));
		EXPECT_TRUE(block(5) == at(si.copy[1]));
		EXPECT_TRUE(block(3) == zeros);
		EXPECT_TRUE(block(4) == zeros);
		int64_t nblocks = (int64_t)(si.image_bytes / (uint64_t)si.bsize);
		std::vector<int64_t> mismatched;
		for (int64_t lbn = 2; lbn < nblocks; lbn++)
			if (lbn != 3 && lbn != 4 && lbn != 5 && block(lbn) != at(lbn * si.spb))
				mismatched.push_back(lbn);
		EXPECT_EQ(mismatched, std::vector<int64_t>());
		EXPECT_EQ(got.substr((size_t)si.image_bytes), std::string(8, '\0'));
	}
}

// A read-write mount, or an upgrade to one, keeps only the current-format
// snapshot in the superblock's list (the old-format one given back, its
// marker kept from the free maps); removing the snapshot empties the list
// and frees its copies alone.
TEST(UfsSnapshot, MountDropsWhatIsNoSnapshotAndRemovalGivesTheCopiesBack)
{
	for (auto [version, fsize] : layouts) {
		SCOPED_TRACE("UFS" + std::to_string(version) + " fsize " + std::to_string(fsize));
		snap_image si(version, fsize);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", si.img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			// UFS1 mounted read-write at once, UFS2 read-only and then
			// upgraded: both reach the list.
			if (version == 1) {
				ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			} else {
				ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
				EXPECT_EQ(k.console().find("ffs_snapshot_mount"), std::string::npos);
				ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0)
				    << tail_of(k.console(), 10);
			}
			std::string con = k.console();
			EXPECT_NE(con.find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(si.plain) + "\n"),
			    std::string::npos) << tail_of(con, 10);
			EXPECT_NE(con.find("ffs_snapshot_mount: old format snapshot inode " + std::to_string(si.old) + "\n"),
			    std::string::npos) << tail_of(con, 10);
			EXPECT_NE(con.find("ffs_snapshot_mount: " + std::to_string(si.s) + " already on list\n"), std::string::npos)
			    << tail_of(con, 10);
			ustat st = {};
			ASSERT_EQ(d.lstat(ROOT + "/old", &st), 0);
			EXPECT_EQ(st.st_size, 0);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/s"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(si.img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		for (int i = 0; i < 20; i++)
			EXPECT_EQ(im.fs->fs_snapshot_inos[i], 0) << i;
		for (int64_t f : { si.copy[0], si.copy[1], si.old_blocks[0], si.old_blocks[1] })
			EXPECT_TRUE(frag_free(im, f)) << f;
		// The markers named no blocks: the start of the file system stays
		// in use.
		for (int64_t f = 0; f < 3 * si.spb; f++)
			EXPECT_FALSE(frag_free(im, f)) << f;
		with_dinode(im, si.old, [&](auto *d) {
			EXPECT_EQ(d->dino_size, 0u);
			EXPECT_EQ(d->dino_flags & SF_SNAPSHOT_FLAG, 0u);
			EXPECT_EQ(d->dino_blocks, 0u);
		});
		with_dinode(im, si.s, [&](auto *d) { EXPECT_EQ(d->dino_mode, 0); });
	}
}

namespace {

int take_snapshot(ufs_client &d, const std::string &path)
{
	return d.nmount({ "fstype", "ufs", "fspath", "/", "from", path.c_str(), "update", "", "snapshot", "" }, 0);
}

// A file's bytes as sleuthkit reads them from an image.
std::string icat(const std::string &img, int version, uint32_t ino)
{
	program_run r = run_program("/usr/bin/icat", { "-f", version == 1 ? "ufs1" : "ufs2", img, std::to_string(ino) });
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

// The bytes of a live image's blocks: as many as a snapshot file of it
// holds before its block list.
uint64_t image_bytes_of(ufs_image &live)
{
	int64_t spb = live.fs->fs_fragsperblock;
	return (uint64_t)((live.fs->fs_total_frags + spb - 1) / spb) * (uint64_t)live.fs->fs_blocksize;
}

// The file system a snapshot file holds (its first n bytes) written to path.
bool write_snapshot_image(const std::string &snap, uint64_t n, const std::string &path)
{
	FILE *f = snap.size() >= n ? fopen(path.c_str(), "wb") : nullptr;
	if (f == nullptr)
		return false;
	bool ok = fwrite(snap.data(), 1, (size_t)n, f) == n;
	return fclose(f) == 0 && ok;
}

// The free counts an image states agree with its maps: each group's
// whole free blocks, their sum in the summaries and in the superblock, and
// its cluster map and run counts.
std::vector<std::string> count_damage(ufs_image &im)
{
	std::vector<std::string> out;
	superblock *fs = im.fs;
	int64_t total = 0;
	const char *sum = &im.bytes[(size_t)(fs->fs_summary_frag * fs->fs_fragsize)];
	for (int64_t g = 0; g < fs->fs_ngroups; g++) {
		auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
		const uint8_t *map = (const uint8_t *)cgp + cgp->cg_blkmap_off;
		int64_t frags = std::min<int64_t>(fs->fs_frags_per_group, fs->fs_total_frags - group_base(fs, g));
		int64_t nb = 0;
		for (int64_t b = 0; b + fs->fs_fragsperblock <= frags; b += fs->fs_fragsperblock) {
			bool all = true;
			for (int64_t f = b; f < b + fs->fs_fragsperblock; f++)
				all = all && (map[f / 8] & (1 << (f % 8))) != 0;
			nb += all;
		}
		const group_summary *cs = (const group_summary *)sum + g;
		if (nb != cgp->cg_totals.cs_nbfree || nb != cs->cs_nbfree)
			out.push_back("group " + std::to_string(g) + ": map " + std::to_string(nb) + " header " +
			    std::to_string(cgp->cg_totals.cs_nbfree) + " summary " + std::to_string(cs->cs_nbfree));
		total += nb;
		if (fs->fs_cluster_max <= 0)
			continue;
		// The cluster map marks the whole free blocks, its run counts
		// the runs of them (a longer run counted at the largest size).
		const uint8_t *cmap = (const uint8_t *)cgp + cgp->cg_clustermap_off;
		const int32_t *sump = (const int32_t *)((const uint8_t *)cgp + cgp->cg_clustersum_off);
		std::vector<int32_t> runs((size_t)fs->fs_cluster_max + 1);
		int64_t run = 0, fpb = fs->fs_fragsperblock;
		for (int64_t i = 0; i <= cgp->cg_cluster_blocks; i++) {
			bool cfree = i < cgp->cg_cluster_blocks && (cmap[i / 8] & (1 << (i % 8))) != 0;
			if (i < cgp->cg_cluster_blocks) {
				bool all = (i + 1) * fpb <= frags;
				for (int64_t f = i * fpb; all && f < (i + 1) * fpb; f++)
					all = (map[f / 8] & (1 << (f % 8))) != 0;
				if (all != cfree)
					out.push_back("group " + std::to_string(g) + ": cluster map at block " + std::to_string(i));
			}
			if (cfree) {
				run++;
				continue;
			}
			if (run > 0)
				runs[(size_t)std::min<int64_t>(run, fs->fs_cluster_max)]++;
			run = 0;
		}
		for (int32_t n = 1; n <= fs->fs_cluster_max; n++)
			if (runs[(size_t)n] != sump[n])
				out.push_back("group " + std::to_string(g) + ": clusters of " + std::to_string(n) + " map " +
				    std::to_string(runs[(size_t)n]) + " header " + std::to_string(sump[n]));
	}
	if (total != fs->fs_totals[FS_TOTAL_NBFREE])
		out.push_back("superblock " + std::to_string(fs->fs_totals[FS_TOTAL_NBFREE]) + " maps " + std::to_string(total));
	return out;
}

// Every fragment a file maps, read from its inode and indirect blocks.
template <typename D> std::vector<int64_t> mapped_blocks(ufs_image &im, D *d)
{
	superblock *fs = im.fs;
	std::vector<int64_t> out;
	auto real = [&](int64_t p) { return p != 0 && p != SNAPBLK_NOCOPY && p != SNAPBLK_SNAPSHOT; };
	std::function<void(int64_t, int)> walk = [&](int64_t frag, int level) {
		out.push_back(frag);
		const char *b = &im.bytes[(size_t)(frag * fs->fs_fragsize)];
		for (int i = 0; i < fs->fs_ptrs_per_block; i++) {
			int64_t p = im.ufs2() ? ((const int64_t *)b)[i] : ((const int32_t *)b)[i];
			if (!real(p))
				continue;
			if (level > 0)
				walk(p, level - 1);
			else
				out.push_back(p);
		}
	};
	for (int n = 0; n < UFS_NDADDR; n++)
		if (real(d->dino_direct[n]))
			out.push_back(d->dino_direct[n]);
	for (int l = 0; l < UFS_NIADDR; l++)
		if (real(d->dino_indirect[l]))
			walk(d->dino_indirect[l], l);
	return out;
}

// A file's bytes read through its block map in an image.
std::string file_bytes(ufs_image &im, uint32_t ino)
{
	superblock *fs = im.fs;
	std::string out;
	uint64_t size = 0;
	std::vector<int64_t> data;
	std::function<void(int64_t, int)> walk = [&](int64_t frag, int level) {
		const char *b = &im.bytes[(size_t)(frag * fs->fs_fragsize)];
		for (int i = 0; i < fs->fs_ptrs_per_block; i++) {
			int64_t p = im.ufs2() ? ((const int64_t *)b)[i] : ((const int32_t *)b)[i];
			if (level > 0 && p != 0)
				walk(p, level - 1);
			else if (level == 0)
				data.push_back(p);
		}
	};
	with_dinode(im, ino, [&](auto *d) {
		size = d->dino_size;
		for (int n = 0; n < UFS_NDADDR; n++)
			data.push_back(d->dino_direct[n]);
		for (int l = 0; l < UFS_NIADDR; l++)
			if (d->dino_indirect[l] != 0)
				walk(d->dino_indirect[l], l);
	});
	for (int64_t p : data) {
		if (out.size() >= size)
			break;
		size_t n = (size_t)std::min<uint64_t>((uint64_t)fs->fs_blocksize, size - out.size());
		out += p == 0 ? std::string(n, '\0') : im.bytes.substr((size_t)(p * fs->fs_fragsize), n);
	}
	return out;
}

struct taken {
	temp_dir dir;
	std::string img, snapimg;
	int version;
	uint32_t a = 0, b = 0, fresh = 0, snap = 0;
	uint64_t image_bytes = 0;
	std::string snapfile;
};

// Makes an image with files, adds one on build/kernel, takes a snapshot
// and keeps the snapshot file's bytes.
void take(taken &t, int version, int bsize, int fsize, bool softdep = false)
{
	t.version = version;
	std::string src = t.dir.path + "/src";
	stdfs::create_directories(src + "/d");
	write_file(src + "/a", 20000, 7);
	write_file(src + "/d/b", 300000, 8);
	t.img = makefs(t.dir.path, src, version, bsize, fsize);
	{
		ufs_image im(t.img);
		if (softdep) {
			im.fs->fs_state_flags |= FSF_SOFTDEP;
			im.save(t.img);
		}
		int64_t spb = im.fs->fs_fragsperblock;
		t.image_bytes = (uint64_t)((im.fs->fs_total_frags + spb - 1) / spb) * (uint64_t)im.fs->fs_blocksize;
	}
	kernel_session k(KERNEL_BIN, { "--md-image", t.img + ",shared", "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	uint32_t fd;
	ASSERT_EQ(d.open_flags(ROOT + "/fresh", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &fd), 0);
	std::string body(70000, 'f');
	for (size_t i = 0; i < body.size(); i++)
		body[i] = (char)(i * 7 + i / 4096);
	ASSERT_EQ(d.write(fd, body), 0);
	d.close(fd);
	ASSERT_EQ(take_snapshot(d, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(take_snapshot(d, ROOT + "/.snap"), SYS_EEXIST);
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/.snap", &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0400u);
	EXPECT_GT((uint64_t)st.st_size, t.image_bytes);
	ASSERT_EQ(d.read_all(ROOT + "/.snap", &t.snapfile), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(t.snapfile.size(), (uint64_t)st.st_size);
	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT, &names), 0);
	t.a = names["a"];
	t.fresh = names["fresh"];
	t.snap = names[".snap"];
	std::map<std::string, uint32_t> sub;
	ASSERT_EQ(d.list(ROOT + "/d", &sub), 0);
	t.b = sub["b"];
	EXPECT_EQ(k.stop(), 0);
	t.snapimg = t.dir.path + "/snap.img";
	FILE *f = fopen(t.snapimg.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	fwrite(t.snapfile.data(), 1, (size_t)std::min<uint64_t>(t.image_bytes, t.snapfile.size()), f);
	fclose(f);
}

} // namespace

// A snapshot taken on a mounted file system is a file system of its own:
// the checker finds it whole and its counts true, sleuthkit reads the same
// tree and files from it as from the live one, the snapshot file inside it
// is an empty plain file whose blocks are free there; the live file system
// lists the snapshot and stays whole, and the list behind the image is
// sorted and names blocks of the image. Soft updates or not.
TEST(UfsSnapshot, ATakenSnapshotIsAWholeFileSystemOfItsOwn)
{
	struct shape { int version, bsize, fsize; bool softdep; };
	for (shape sh : { shape{ 1, 4096, 512, false }, shape{ 2, 4096, 512, false }, shape{ 1, 16384, 2048, false },
		 shape{ 2, 8192, 8192, false }, shape{ 1, 8192, 1024, true }, shape{ 2, 8192, 1024, true } }) {
		SCOPED_TRACE("UFS" + std::to_string(sh.version) + " " + std::to_string(sh.bsize) + "/" + std::to_string(sh.fsize) +
		    (sh.softdep ? " soft updates" : ""));
		taken t;
		take(t, sh.version, sh.bsize, sh.fsize, sh.softdep);
		if (HasFatalFailure())
			return;
		ufs_image live(t.img);
		EXPECT_EQ(image_damage(live), std::vector<std::string>());
		EXPECT_EQ(live.fs->fs_snapshot_inos[0], (int32_t)t.snap);
		EXPECT_EQ(live.fs->fs_snapshot_inos[1], 0);
		std::vector<int64_t> own;
		with_dinode(live, t.snap, [&](auto *d) {
			EXPECT_NE(d->dino_flags & SF_SNAPSHOT_FLAG, 0u);
			own = mapped_blocks(live, d);
		});
		// The list: its count, then logical blocks in ascending order.
		ASSERT_GE(t.snapfile.size(), t.image_bytes + 16);
		int64_t count;
		memcpy(&count, &t.snapfile[t.image_bytes], 8);
		ASSERT_EQ(t.snapfile.size(), t.image_bytes + (uint64_t)count * 8);
		std::vector<int64_t> list((size_t)count - 1);
		memcpy(list.data(), &t.snapfile[t.image_bytes + 8], list.size() * 8);
		EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
		int64_t nblocks = (int64_t)(t.image_bytes / (uint64_t)live.fs->fs_blocksize);
		for (int64_t lbn : list)
			EXPECT_TRUE(lbn >= 0 && lbn < nblocks) << lbn;
		// Every group header is among the blocks the snapshot copied.
		for (int64_t g = 0; g < live.fs->fs_ngroups; g++)
			EXPECT_TRUE(std::binary_search(list.begin(), list.end(), group_header_frag(live.fs, g) >> live.fs->fs_fpb_shift)) << g;

		ufs_image snap(t.snapimg);
		ASSERT_NE(snap.fs, nullptr);
		EXPECT_EQ(snap.fs->fs_clean_flag, 1);
		EXPECT_EQ(image_damage(snap), std::vector<std::string>());
		EXPECT_EQ(count_damage(snap), std::vector<std::string>());
		EXPECT_EQ(count_damage(live), std::vector<std::string>());
		with_dinode(snap, t.snap, [&](auto *d) {
			EXPECT_EQ(d->dino_mode & 0xf000, 0x8000);
			EXPECT_EQ(d->dino_size, 0u);
			EXPECT_EQ(d->dino_blocks, 0u);
			EXPECT_EQ(d->dino_flags & SF_SNAPSHOT_FLAG, 0u);
		});
		for (int64_t f : own)
			EXPECT_TRUE(frag_free(snap, f)) << f;
		if (sh.version == 1) {
			EXPECT_EQ(fls_tree(t.snapimg), fls_tree(t.img));
			int64_t blocks, frags, inodes;
			ASSERT_TRUE(fsstat_counts(t.snapimg, &blocks, &frags, &inodes));
			EXPECT_EQ(blocks, snap.fs->fs_totals[FS_TOTAL_NBFREE]);
		}
		for (uint32_t ino : { t.a, t.b, t.fresh }) {
			std::string want = file_bytes(live, ino);
			EXPECT_FALSE(want.empty()) << ino;
			EXPECT_TRUE(file_bytes(snap, ino) == want) << ino;
			if (sh.version == 1) {
				EXPECT_TRUE(icat(t.snapimg, sh.version, ino) == want) << ino;
			}
		}
	}
}

// Removing the snapshot gives back every block it took: the live file
// system's free count is the snapshot's own view of it again. A snapshot
// of a read-only mount is refused.
TEST(UfsSnapshot, RemovalGivesBackEveryBlockTheSnapshotTook)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		taken t;
		take(t, version, 4096, 512);
		if (HasFatalFailure())
			return;
		int64_t view;
		{
			ufs_image snap(t.snapimg);
			view = snap.fs->fs_totals[FS_TOTAL_NBFREE];
		}
		{
			kernel_session k(KERNEL_BIN, { "--md-image", t.img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(take_snapshot(d, ROOT + "/.snap2"), SYS_EROFS);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0);
			EXPECT_EQ(k.console().find("ffs_snapshot_mount"), std::string::npos) << tail_of(k.console(), 10);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(t.img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		EXPECT_EQ(count_damage(im), std::vector<std::string>());
		EXPECT_EQ(im.fs->fs_snapshot_inos[0], 0);
		EXPECT_EQ(im.fs->fs_totals[FS_TOTAL_NBFREE], view);
	}
}

// A group header that is not one fails the snapshot: the file stays, an
// empty plain file, and the superblock lists nothing.
TEST(UfsSnapshot, ADamagedGroupHeaderFailsTheSnapshotAndLeavesAnEmptyFile)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/a", 5000, 1);
		std::string img = makefs(dir.path, src, version, 4096, 512, "", "64m");
		int64_t nbfree;
		{
			ufs_image im(img);
			ASSERT_GE(im.fs->fs_ngroups, 2);
			nbfree = im.fs->fs_totals[FS_TOTAL_NBFREE];
			auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(im.fs, im.fs->fs_ngroups - 1) * im.fs->fs_fragsize)];
			cgp->cg_magic_number = 0x1234;
			im.save(img);
		}
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(take_snapshot(d, ROOT + "/.bad"), SYS_EIO) << tail_of(k.console(), 10);
			ustat st = {};
			ASSERT_EQ(d.lstat(ROOT + "/.bad", &st), 0);
			EXPECT_EQ(st.st_size, 0);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image after(img);
		EXPECT_EQ(image_damage(after), std::vector<std::string>());
		EXPECT_EQ(after.fs->fs_snapshot_inos[0], 0);
		EXPECT_EQ(after.fs->fs_totals[FS_TOTAL_NBFREE], nbfree);
	}
}

// Twenty snapshots fill the superblock's list: the next is refused with
// ENOSPC; removing one frees its slot, the list staying dense, and the
// next is taken into the last slot (reporting its suspension when asked).
TEST(UfsSnapshot, TwentySnapshotsFillTheListAndRemovalFreesASlot)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/a", 5000, 1);
	std::string img = makefs(dir.path, src, 2, 4096, 512, ",density=8192");
	std::vector<uint32_t> inos;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		for (int i = 0; i < 20; i++)
			ASSERT_EQ(take_snapshot(d, ROOT + "/s" + std::to_string(i)), 0) << i << tail_of(k.console(), 10);
		EXPECT_EQ(take_snapshot(d, ROOT + "/s20"), SYS_ENOSPC);
		// With the statistics switch the suspension's report counts the
		// groups copied again under it: on an idle file system the first
		// pass's copies all hold.
		ASSERT_EQ(bridge_sysctl_set(d.c, "debug.collectsnapstats", 1), 0);
		ustat st = {};
		EXPECT_EQ(d.lstat(ROOT + "/s20", &st), SYS_ENOENT);
		EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/s4"), 0);
		EXPECT_EQ(take_snapshot(d, ROOT + "/s20"), 0) << tail_of(k.console(), 10);
		int32_t groups = ufs_image(img).fs->fs_ngroups;
		std::string con = k.console();
		EXPECT_NE(con.find(" sec, redo 0 of " + std::to_string(groups) + "\n"), std::string::npos)
		    << tail_of(con, 5);
		EXPECT_EQ(con.find(" suspended "), con.rfind(" suspended "))
		    << tail_of(con, 5);
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(ROOT, &names), 0);
		for (int i = 0; i <= 20; i++)
			if (i != 4)
				inos.push_back(names["s" + std::to_string(i)]);
		EXPECT_EQ(k.stop(), 0);
	}
	ufs_image im(img);
	EXPECT_EQ(image_damage(im), std::vector<std::string>());
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(im.fs->fs_snapshot_inos[i], (int32_t)inos[(size_t)i]) << i;
}

// Snapshots taken while another process keeps making, writing and
// removing files (some removed while open, closed while writes may be
// suspended): every one is taken, and once they and the files are gone
// the file system is whole with its free space back.
TEST(UfsSnapshot, SnapshotsTakenUnderWritesLeaveTheFileSystemWhole)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/a", 30000, 3);
		std::string img = makefs(dir.path, src, version, 4096, 512, ",density=8192", "24m");
		int64_t nbfree = ufs_image(img).fs->fs_totals[FS_TOTAL_NBFREE];
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			std::atomic<bool> done{ false };
			std::atomic<int> failures{ 0 };
			std::thread writer([&] {
				ufs_client w(k);
				std::string body(9000, 'w');
				for (int i = 0; !done; i++) {
					std::string p = ROOT + "/w" + std::to_string(i % 4);
					uint32_t fd;
					if (w.open_flags(p, SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd) != 0 || w.write(fd, body) != 0)
						failures++;
					if (pcall1(w, CALL_unlink, p) != 0)
						failures++;
					w.close(fd);
				}
			});
			for (int i = 0; i < 8; i++)
				EXPECT_EQ(take_snapshot(d, ROOT + "/s" + std::to_string(i)), 0) << i << tail_of(k.console(), 10);
			done = true;
			writer.join();
			EXPECT_EQ(failures, 0);
			for (int i = 0; i < 8; i++)
				EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/s" + std::to_string(i)), 0) << i;
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		EXPECT_EQ(count_damage(im), std::vector<std::string>());
		EXPECT_EQ(im.fs->fs_snapshot_inos[0], 0);
		EXPECT_EQ(im.fs->fs_totals[FS_TOTAL_NBFREE], nbfree);
	}
}

// The group headers are copied first with writes running and again under
// the suspension only where a group changed in between: snapshots taken
// while another process keeps allocating and freeing in several groups
// are each a whole file system with true counts, and each report counts
// no more groups than there are.
TEST(UfsSnapshot, GroupsChangedAfterTheFirstPassAreCopiedAgain)
{
	for (ufs_case uc : { ufs_case{ 1, false }, ufs_case{ 2, false }, ufs_case{ 2, true } }) {
		SCOPED_TRACE(uc.name());
		int version = uc.version;
		temp_dir dir;
		std::string src = dir.path + "/src";
		for (int i = 0; i < 4; i++)
			stdfs::create_directories(src + "/d" + std::to_string(i));
		write_file(src + "/a", 30000, 3);
		std::string img = makefs(dir.path, src, version, 4096, 512, ",density=8192", "48m");
		if (uc.softdep)
			ufs_set_softdep(img);
		int32_t groups = ufs_image(img).fs->fs_ngroups;
		ASSERT_GT(groups, 2);
		std::vector<std::string> snaps;
		std::string con;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(bridge_sysctl_set(d.c, "debug.collectsnapstats", 1), 0);
			std::atomic<bool> done{ false };
			std::thread writer([&] {
				ufs_client w(k);
				std::string body(20000, 'w');
				for (int i = 0; !done; i++) {
					std::string p = ROOT + "/d" + std::to_string(i % 4) + "/w" + std::to_string(i % 3);
					uint32_t fd;
					if (w.open_flags(p, SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd) == 0) {
						(void)w.write(fd, body);
						w.close(fd);
					}
					if (i % 2 == 1)
						(void)pcall1(w, CALL_unlink, p);
				}
			});
			for (int i = 0; i < 6; i++) {
				std::string s = ROOT + "/s" + std::to_string(i);
				EXPECT_EQ(take_snapshot(d, s), 0) << i << tail_of(k.console(), 10);
				std::string bytes;
				EXPECT_EQ(d.read_all(s, &bytes), 0);
				snaps.push_back(bytes);
			}
			done = true;
			writer.join();
			con = k.console();
			EXPECT_EQ(k.stop(), 0);
		}
		int reports = 0;
		for (size_t at = con.find(" sec, redo "); at != std::string::npos; at = con.find(" sec, redo ", at + 1)) {
			int n = -1, of = -1;
			ASSERT_EQ(sscanf(con.c_str() + at, " sec, redo %d of %d", &n, &of), 2);
			EXPECT_EQ(of, groups);
			EXPECT_GE(n, 0);
			EXPECT_LE(n, groups);
			reports++;
		}
		EXPECT_EQ(reports, 6);
		ufs_image live(img);
		EXPECT_EQ(image_damage(live), std::vector<std::string>());
		uint64_t image_bytes = image_bytes_of(live);
		for (size_t i = 0; i < snaps.size(); i++) {
			SCOPED_TRACE("snapshot " + std::to_string(i));
			std::string path = dir.path + "/snap" + std::to_string(i) + ".img";
			ASSERT_TRUE(write_snapshot_image(snaps[i], image_bytes, path)) << snaps[i].size();
			ufs_image snap(path);
			ASSERT_NE(snap.fs, nullptr);
			EXPECT_EQ(image_damage(snap), std::vector<std::string>());
			EXPECT_EQ(count_damage(snap), std::vector<std::string>());
		}
	}
}

// Pass 2 copies again what changed after pass 1: on the test kernel a
// snapshot stops between its passes (debug.snaptest.hold); held with
// nothing written it redoes no group, held while another process writes a
// new file it redoes the groups the file went into, and its image holds
// that file, whole, with maps that agree (a stale header copy would show
// the file's blocks free). A niced taker is at nice 0 meanwhile.
TEST(UfsSnapshot, PassTwoRedoesTheGroupAWriteChangedBetweenThePasses)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		for (int i = 0; i < 4; i++)
			stdfs::create_directories(src + "/d" + std::to_string(i));
		write_file(src + "/a", 30000, 3);
		std::string img = makefs(dir.path, src, version, 4096, 512, ",density=8192", "48m");
		int32_t groups = ufs_image(img).fs->fs_ngroups;
		ASSERT_GT(groups, 2);
		const std::string body(50000, 'n');
		std::string snap_bytes, con;
		{
			kernel_session k(KERNEL_KTESTDOM_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k), ctl(k), writer(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(bridge_sysctl_set(ctl.c, "debug.collectsnapstats", 1), 0);
			auto held_snapshot = [&](const std::string &s, const std::function<void()> &between) {
				ASSERT_EQ(bridge_sysctl_set(ctl.c, "debug.snaptest.hold", 1), 0);
				int result = -1;
				std::thread taker([&] { result = take_snapshot(d, s); });
				bool held = wait_until(60000, [&] { return sysctl_int(ctl.c, "debug.snaptest.held") == 1; });
				if (held)
					between();
				EXPECT_EQ(bridge_sysctl_set(ctl.c, "debug.snaptest.hold", 0), 0);
				taker.join();
				ASSERT_TRUE(held) << tail_of(k.console(), 10);
				EXPECT_EQ(result, 0) << tail_of(k.console(), 10);
			};
			// A niced taker runs at nice 0 while the file system waits on it.
			ASSERT_EQ(d.c.call(CALL_setpriority, { arg::value_of(SYS_PRIO_PROCESS), arg::value_of(0), arg::value_of(10) }).error, 0);
			uint32_t taker_pid = d.c.call(CALL_getpid, {}).rv0;
			auto nice_of = [&](ufs_client &c, uint32_t pid) {
				return (int32_t)c.c.call(CALL_getpriority, { arg::value_of(SYS_PRIO_PROCESS), arg::value_of(pid) }).rv0;
			};
			held_snapshot(ROOT + "/s0", [&] { EXPECT_EQ(nice_of(ctl, taker_pid), 0); });
			EXPECT_EQ(nice_of(d, 0), 10);
			held_snapshot(ROOT + "/s1", [&] {
				uint32_t fd;
				ASSERT_EQ(writer.open_flags(ROOT + "/d2/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
				EXPECT_EQ(writer.write(fd, body), 0);
				writer.close(fd);
			});
			EXPECT_EQ(d.read_all(ROOT + "/s1", &snap_bytes), 0);
			con = k.console();
			EXPECT_EQ(k.stop(), 0);
		}
		std::vector<int> redo;
		for (size_t at = con.find(" sec, redo "); at != std::string::npos; at = con.find(" sec, redo ", at + 1)) {
			int n = -1, of = -1;
			ASSERT_EQ(sscanf(con.c_str() + at, " sec, redo %d of %d", &n, &of), 2);
			EXPECT_EQ(of, groups);
			redo.push_back(n);
		}
		ASSERT_EQ(redo.size(), 2u) << tail_of(con, 10);
		EXPECT_EQ(redo[0], 0) << "held with nothing written";
		EXPECT_GE(redo[1], 1) << "the new file's group";
		EXPECT_LT(redo[1], groups);

		ufs_image live(img);
		std::string path = dir.path + "/snap.img";
		ASSERT_TRUE(write_snapshot_image(snap_bytes, image_bytes_of(live), path)) << snap_bytes.size();
		ufs_image snap(path);
		ASSERT_NE(snap.fs, nullptr);
		EXPECT_EQ(image_damage(snap), std::vector<std::string>());
		EXPECT_EQ(count_damage(snap), std::vector<std::string>());
		// sleuthkit reads UFS1 only at these sizes.
		if (version == 1) {
			program_run found = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "d2/new", path });
			ASSERT_EQ(found.status, 0) << found.err;
			EXPECT_TRUE(icat(path, version, (uint32_t)atoi(found.out.c_str())) == body);
		}
	}
}

// A second snapshot leaves the first out of its view: the first is an
// empty plain file there, the blocks it holds are free in the second's
// maps and marked in the second's block map as a snapshot's, and both
// images are whole.
TEST(UfsSnapshot, ANewerSnapshotLeavesTheOlderOutOfItsView)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/a", 70000, 4);
		std::string img = makefs(dir.path, src, version, 4096, 512);
		uint64_t image_bytes;
		{
			ufs_image im(img);
			int64_t spb = im.fs->fs_fragsperblock;
			image_bytes = (uint64_t)((im.fs->fs_total_frags + spb - 1) / spb) * (uint64_t)im.fs->fs_blocksize;
		}
		std::string second;
		std::map<std::string, uint32_t> names;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(take_snapshot(d, ROOT + "/s1"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(take_snapshot(d, ROOT + "/s2"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(d.read_all(ROOT + "/s2", &second), 0);
			ASSERT_EQ(d.list(ROOT, &names), 0);
			EXPECT_EQ(k.stop(), 0);
		}
		ASSERT_GT(second.size(), image_bytes);
		std::string snapimg = dir.path + "/s2.img";
		{
			FILE *f = fopen(snapimg.c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fwrite(second.data(), 1, (size_t)image_bytes, f);
			fclose(f);
		}
		ufs_image live(img), snap(snapimg);
		EXPECT_EQ(image_damage(live), std::vector<std::string>());
		EXPECT_EQ(live.fs->fs_snapshot_inos[0], (int32_t)names["s1"]);
		EXPECT_EQ(live.fs->fs_snapshot_inos[1], (int32_t)names["s2"]);
		EXPECT_EQ(image_damage(snap), std::vector<std::string>());
		EXPECT_EQ(count_damage(snap), std::vector<std::string>());
		std::vector<int64_t> first;
		with_dinode(live, names["s1"], [&](auto *d) { first = mapped_blocks(live, d); });
		ASSERT_FALSE(first.empty());
		// The second's pointer for each of the first's blocks.
		auto pointer = [&](int64_t lbn) -> int64_t {
			int64_t out = -1;
			with_dinode(live, names["s2"], [&](auto *d) {
				if (lbn < UFS_NDADDR) {
					out = d->dino_direct[lbn];
					return;
				}
				int64_t P = live.fs->fs_ptrs_per_block, b = lbn - UFS_NDADDR;
				int64_t ind = b < P ? d->dino_indirect[0] : 0;
				if (b >= P) {
					b -= P;
					const char *dbl = &live.bytes[(size_t)(d->dino_indirect[1] * live.fs->fs_fragsize)];
					ind = live.ufs2() ? ((const int64_t *)dbl)[b / P] : ((const int32_t *)dbl)[b / P];
				}
				const char *blk = &live.bytes[(size_t)(ind * live.fs->fs_fragsize)];
				out = live.ufs2() ? ((const int64_t *)blk)[b % P] : ((const int32_t *)blk)[b % P];
			});
			return out;
		};
		for (int64_t f : first) {
			EXPECT_TRUE(frag_free(snap, f)) << f;
			EXPECT_EQ(pointer(f >> live.fs->fs_fpb_shift), SNAPBLK_SNAPSHOT) << f;
		}
		with_dinode(snap, names["s1"], [&](auto *d) {
			EXPECT_EQ(d->dino_mode & 0xf000, 0x8000);
			EXPECT_EQ(d->dino_size, 0u);
			EXPECT_EQ(d->dino_blocks, 0u);
			EXPECT_EQ(d->dino_flags & SF_SNAPSHOT_FLAG, 0u);
		});
		EXPECT_TRUE(file_bytes(snap, names["a"]) == file_bytes(live, names["a"]));
		if (version == 1) {
			EXPECT_EQ(fls_tree(snapimg), fls_tree(img));
		}
	}
}

namespace {

// The inode numbers of the root's and d's entries.
std::map<std::string, uint32_t> inode_names(ufs_client &d)
{
	std::map<std::string, uint32_t> names, sub;
	EXPECT_EQ(d.list(ROOT, &names), 0);
	EXPECT_EQ(d.list(ROOT + "/d", &sub), 0);
	for (auto &[n, ino] : sub)
		names["d/" + n] = ino;
	return names;
}

int rewrite(ufs_client &d, const std::string &path, const std::string &bytes, int64_t off)
{
	uint32_t fd;
	int error = d.open_flags(ROOT + "/" + path, SYS_O_WRONLY, 0, &fd);
	if (error != 0)
		return error;
	for (size_t at = 0; at < bytes.size() && error == 0; at += 65536)
		error = d.pwrite(fd, bytes.substr(at, 65536), off + (int64_t)at);
	if (error == 0)
		error = d.fsync(fd);
	d.close(fd);
	return error;
}

int shorten(ufs_client &d, const std::string &path, int64_t len)
{
	uint32_t fd;
	int error = d.open_flags(ROOT + "/" + path, SYS_O_WRONLY, 0, &fd);
	if (error != 0)
		return error;
	error = d.ftruncate(fd, len);
	d.close(fd);
	return error;
}

int make_file(ufs_client &d, const std::string &path, size_t n, char seed)
{
	uint32_t fd;
	int error = d.open_flags(ROOT + "/" + path, SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd);
	if (error != 0)
		return error;
	std::string body(n, seed);
	for (size_t i = 0; i < n; i++)
		body[i] = (char)(seed + i * 13 + i / 1000);
	error = d.write(fd, body);
	if (error == 0)
		error = d.fsync(fd);
	d.close(fd);
	return error;
}

// The live file system changes every way a snapshot must not see: blocks
// rewritten in place, whole blocks and fragments freed by truncation and
// removal, new files written over the space.
void change_live(ufs_client &d, char seed)
{
	EXPECT_EQ(rewrite(d, "a", std::string(20000, seed), 0), 0);
	EXPECT_EQ(rewrite(d, "d/b", std::string(9000, (char)(seed + 1)), 150000), 0);
	EXPECT_EQ(shorten(d, "d/b", 70000), 0);
	EXPECT_EQ(shorten(d, "c", 700), 0);
	EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/e"), 0);
	EXPECT_EQ(make_file(d, std::string("n") + seed, 250000, seed), 0);
}

// The blocks in use in the snapshot's own view whose bytes changed: the
// ones it calls free (its own blocks, whose contents are the snapshot's
// working space) may change.
std::vector<int64_t> changed_blocks(const std::string &was, const std::string &now)
{
	std::vector<int64_t> out;
	temp_dir tmp;
	std::string path = tmp.path + "/view.img";
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return { -1 };
	fwrite(was.data(), 1, was.size(), f);
	fclose(f);
	ufs_image view(path);
	if (view.fs == nullptr || now.size() != was.size())
		return { -1 };
	int64_t bsize = view.fs->fs_blocksize, fpb = view.fs->fs_fragsperblock;
	for (int64_t b = 0; (b + 1) * bsize <= (int64_t)was.size(); b++) {
		if (memcmp(&was[(size_t)(b * bsize)], &now[(size_t)(b * bsize)], (size_t)bsize) == 0)
			continue;
		bool used = false;
		for (int64_t fr = b * fpb; fr < (b + 1) * fpb && !used; fr++)
			used = fr < view.fs->fs_total_frags && !frag_free(view, fr);
		if (used)
			out.push_back(b);
	}
	return out;
}

} // namespace

// A snapshot stays frozen while the live file system changes: its image
// reads back byte for byte as when it was taken and its files hold the
// bytes they had before, with and without soft updates. Unmounted, both
// images are whole and their counts true; mounted again the snapshot is
// active again and stays frozen under more changes; removed, it leaves
// the live file system whole.
TEST(UfsSnapshot, ASnapshotStaysFrozenWhileTheFileSystemChanges)
{
	struct shape { int version, bsize, fsize; bool softdep; };
	for (shape sh : { shape{ 1, 4096, 512, false }, shape{ 2, 8192, 1024, false }, shape{ 1, 8192, 1024, true },
		 shape{ 2, 16384, 2048, true } }) {
		SCOPED_TRACE("UFS" + std::to_string(sh.version) + " " + std::to_string(sh.bsize) + "/" + std::to_string(sh.fsize) +
		    (sh.softdep ? " soft updates" : ""));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/d");
		write_file(src + "/a", 20000, 7);
		write_file(src + "/d/b", 300000, 8);
		write_file(src + "/c", 5000, 9);
		write_file(src + "/e", 90000, 10);
		std::string img = makefs(dir.path, src, sh.version, sh.bsize, sh.fsize);
		uint64_t image_bytes;
		{
			ufs_image im(img);
			if (sh.softdep) {
				im.fs->fs_state_flags |= FSF_SOFTDEP;
				im.save(img);
			}
			int64_t fpb = im.fs->fs_fragsperblock;
			image_bytes = (uint64_t)((im.fs->fs_total_frags + fpb - 1) / fpb) * (uint64_t)im.fs->fs_blocksize;
		}
		std::map<std::string, std::string> before;
		std::map<std::string, uint32_t> names;
		std::string taken;
		auto snapshot_image = [&](ufs_client &d) {
			std::string s;
			EXPECT_EQ(d.read_all(ROOT + "/.snap", &s), 0);
			return s.substr(0, (size_t)std::min<uint64_t>(image_bytes, s.size()));
		};
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			for (const char *f : { "a", "d/b", "c", "e" })
				ASSERT_EQ(d.read_all(ROOT + "/" + f, &before[f]), 0);
			ASSERT_EQ(take_snapshot(d, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
			names = inode_names(d);
			taken = snapshot_image(d);
			ASSERT_EQ(taken.size(), image_bytes);
			change_live(d, 'x');
			EXPECT_EQ(changed_blocks(taken, snapshot_image(d)), std::vector<int64_t>()) << tail_of(k.console(), 10);
			std::string now;
			ASSERT_EQ(d.read_all(ROOT + "/d/b", &now), 0);
			EXPECT_EQ(now.size(), 70000u);
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		std::string snapimg = dir.path + "/snap.img";
		{
			FILE *f = fopen(snapimg.c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fwrite(taken.data(), 1, taken.size(), f);
			fclose(f);
			ufs_image snap(snapimg);
			ASSERT_NE(snap.fs, nullptr);
			EXPECT_EQ(image_damage(snap), std::vector<std::string>());
			EXPECT_EQ(count_damage(snap), std::vector<std::string>());
			for (auto &[f, bytes] : before)
				EXPECT_TRUE(file_bytes(snap, names[f]) == bytes) << f;
			ufs_image live(img);
			EXPECT_EQ(image_damage(live), std::vector<std::string>());
			EXPECT_EQ(count_damage(live), std::vector<std::string>());
			EXPECT_EQ(live.fs->fs_snapshot_inos[0], (int32_t)names[".snap"]);
		}
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(changed_blocks(taken, snapshot_image(d)), std::vector<int64_t>());
			EXPECT_EQ(make_file(d, "e", 90000, 'y'), 0);
			change_live(d, 'z');
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/a"), 0);
			EXPECT_EQ(changed_blocks(taken, snapshot_image(d)), std::vector<int64_t>()) << tail_of(k.console(), 10);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/.snap"), 0);
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		ufs_image live(img);
		EXPECT_EQ(image_damage(live), std::vector<std::string>());
		EXPECT_EQ(count_damage(live), std::vector<std::string>());
		EXPECT_EQ(live.fs->fs_snapshot_inos[0], 0);
	}
}

// A kernel killed while files change under an active snapshot (soft
// updates): the image holds no pointer to free or doubly used space, the
// snapshot is made active again by the next mount, reads whole, and its
// removal leaves the file system whole.
TEST(UfsSnapshot, AKillUnderAnActiveSnapshotLeavesOnlyLostSpace)
{
	for (int cut : { 1, 4 }) {
		SCOPED_TRACE("cut after " + std::to_string(cut) + " rounds");
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/d");
		write_file(src + "/a", 20000, 7);
		write_file(src + "/d/b", 300000, 8);
		write_file(src + "/c", 5000, 9);
		std::string img = makefs(dir.path, src, 2, 8192, 1024);
		uint64_t image_bytes;
		{
			ufs_image im(img);
			im.fs->fs_state_flags |= FSF_SOFTDEP;
			im.save(img);
			int64_t fpb = im.fs->fs_fragsperblock;
			image_bytes = (uint64_t)((im.fs->fs_total_frags + fpb - 1) / fpb) * (uint64_t)im.fs->fs_blocksize;
		}
		uint32_t snapino = 0;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(take_snapshot(d, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
			snapino = inode_names(d)[".snap"];
			bool reached = kill_during_rounds(k, 40, cut, [&](ufs_client &w, int round) {
				char seed = (char)('a' + round % 26);
				if (rewrite(w, "a", std::string(20000, seed), 0) != 0 ||
				    rewrite(w, "d/b", std::string(30000, seed), (round * 20000) % 250000) != 0 ||
				    make_file(w, "n" + std::to_string(round), 60000 + (size_t)round * 1000, seed) != 0 ||
				    (round > 0 && pcall1(w, CALL_unlink, ROOT + "/n" + std::to_string(round - 1)) != 0) ||
				    shorten(w, "c", 5000 - round * 100) != 0)
					return 1;
				return 0;
			});
			ASSERT_TRUE(reached) << tail_of(k.console(), 10);
		}
		{
			ufs_image im(img);
			std::vector<std::string> damage = image_damage(im);
			EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
			EXPECT_EQ(im.fs->fs_snapshot_inos[0], (int32_t)snapino);
		}
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			std::string s;
			ASSERT_EQ(d.read_all(ROOT + "/.snap", &s), 0) << tail_of(k.console(), 10);
			EXPECT_GT(s.size(), image_bytes);
			EXPECT_EQ(rewrite(d, "a", std::string(20000, 'q'), 0), 0);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/.snap"), 0);
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		EXPECT_EQ(im.fs->fs_snapshot_inos[0], 0);
	}
}

// Space freed under a snapshot: whole blocks it still shares become its
// own (the live free count stays, the snapshot file grows by them), a
// removed file's fragment run in a block shared with others is copied, a
// rewritten block copied before the write; with
// debug.snapdebug each is reported. Removing the snapshot gives the
// claimed blocks back.
TEST(UfsSnapshot, FreedBlocksGoToTheSnapshotAndFreedFragmentsAreCopied)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/d");
		write_file(src + "/a", 20000, 7);
		write_file(src + "/d/b", 300000, 8);
		write_file(src + "/c", 5000, 9);
		// Small files packed as fragment runs into shared blocks.
		stdfs::create_directories(src + "/f");
		for (int i = 1; i <= 8; i++)
			write_file(src + "/f/f" + std::to_string(i), 600, (uint32_t)(20 + i));
		std::string img = makefs(dir.path, src, version, 4096, 512, ",density=8192");
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(take_snapshot(d, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
		std::map<std::string, uint32_t> names = inode_names(d), small;
		ASSERT_EQ(d.list(ROOT + "/f", &small), 0);
		ASSERT_EQ(bridge_sysctl_set(d.c, "debug.snapdebug", 1), 0);
		ustat snap0 = {}, snap1 = {};
		ustatfs fs0 = {}, fs1 = {}, fs2 = {};
		ASSERT_EQ(d.lstat(ROOT + "/.snap", &snap0), 0);
		ASSERT_EQ(d.statfs(ROOT, &fs0), 0);
		EXPECT_EQ(shorten(d, "d/b", 0), 0);
		EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/f/f1"), 0);
		EXPECT_EQ(rewrite(d, "a", std::string(20000, 'r'), 0), 0);
		ASSERT_EQ(d.statfs(ROOT, &fs1), 0);
		ASSERT_EQ(d.lstat(ROOT + "/.snap", &snap1), 0);
		// b's 74 data blocks (and its indirect block) stay in use.
		int64_t bblocks = 300000 / 4096;
		EXPECT_LT((int64_t)fs1.f_bfree - (int64_t)fs0.f_bfree, 8 * 2) << fs0.f_bfree << " " << fs1.f_bfree;
		EXPECT_GE((int64_t)(snap1.st_blocks - snap0.st_blocks), bblocks * 4096 / 512);
		std::string con = k.console();
		std::string sino = std::to_string(names[".snap"]);
		EXPECT_NE(con.find("Grabonremove: snapino " + sino + " lbn "), std::string::npos) << tail_of(con, 5);
		EXPECT_NE(con.find(" from inum " + std::to_string(names["d/b"]) + "\n"), std::string::npos) << tail_of(con, 5);
		EXPECT_NE(con.find("Copyonremove: snapino " + sino + " lbn "), std::string::npos) << tail_of(con, 5);
		EXPECT_NE(con.find(" for inum " + std::to_string(small["f1"]) + " size "), std::string::npos) << tail_of(con, 5);
		EXPECT_NE(con.find("Copyonwrite: snapino " + sino + " lbn "), std::string::npos) << tail_of(con, 5);
		EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/.snap"), 0);
		ASSERT_EQ(d.statfs(ROOT, &fs2), 0);
		// The snapshot's own blocks and the claimed ones come back.
		EXPECT_GT((int64_t)fs2.f_bfree - (int64_t)fs1.f_bfree, bblocks * 4096 / (int64_t)fs2.f_bsize);
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		ufs_image im(img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		EXPECT_EQ(count_damage(im), std::vector<std::string>());
	}
}

namespace {

bool inode_free(ufs_image &im, uint32_t ino)
{
	superblock *fs = im.fs;
	int64_t g = ino / (uint32_t)fs->fs_inodes_per_group, idx = ino % (uint32_t)fs->fs_inodes_per_group;
	auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
	const uint8_t *map = (const uint8_t *)cgp + cgp->cg_inomap_off;
	return (map[idx / 8] & (1 << (idx % 8))) == 0;
}

// The free fragments outside whole free blocks agree with each group's
// header and summary.
std::vector<std::string> frag_count_damage(ufs_image &im)
{
	std::vector<std::string> out;
	superblock *fs = im.fs;
	const char *sum = &im.bytes[(size_t)(fs->fs_summary_frag * fs->fs_fragsize)];
	for (int64_t g = 0; g < fs->fs_ngroups; g++) {
		auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
		int64_t frags = std::min<int64_t>(fs->fs_frags_per_group, fs->fs_total_frags - group_base(fs, g));
		int64_t nf = 0;
		for (int64_t b = 0; b + fs->fs_fragsperblock <= frags; b += fs->fs_fragsperblock) {
			int64_t n = 0;
			for (int64_t f = b; f < b + fs->fs_fragsperblock; f++)
				n += frag_free(im, group_base(fs, g) + f);
			if (n < fs->fs_fragsperblock)
				nf += n;
		}
		const group_summary *cs = (const group_summary *)sum + g;
		if (nf != cgp->cg_totals.cs_nffree || nf != cs->cs_nffree)
			out.push_back("group " + std::to_string(g) + ": map " + std::to_string(nf) + " header " +
			    std::to_string(cgp->cg_totals.cs_nffree) + " summary " + std::to_string(cs->cs_nffree));
	}
	return out;
}

} // namespace

// Files unlinked but still open when a snapshot is taken are not in its
// view: their inodes are empty and free there and every fragment they map
// (a fragment tail, indirect blocks) is free in its maps with the counts
// true; the snapshot keeps none of their blocks, so closing them gives all
// back to the live file system, which checks whole after unmount.
TEST(UfsSnapshot, AnOpenUnlinkedFileIsNotInANewSnapshot)
{
	struct shape { int version, bsize, fsize; };
	for (shape sh : { shape{ 1, 4096, 512 }, shape{ 2, 8192, 1024 }, shape{ 1, 16384, 2048 }, shape{ 2, 8192, 8192 } }) {
		SCOPED_TRACE("UFS" + std::to_string(sh.version) + " " + std::to_string(sh.bsize) + "/" + std::to_string(sh.fsize));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		write_file(src + "/a", 20000, 7);
		std::string img = makefs(dir.path, src, sh.version, sh.bsize, sh.fsize);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		// One file ends in a fragment tail, one reaches through indirect blocks.
		struct held { const char *name; int64_t size; uint32_t fd = 0, ino = 0; };
		held files[] = { { "tail", 5 * sh.bsize + sh.fsize + 100 }, { "big", 40 * (int64_t)sh.bsize + 300 } };
		for (held &h : files) {
			ASSERT_EQ(d.open_flags(ROOT + "/" + h.name, SYS_O_RDWR | SYS_O_CREAT | SYS_O_EXCL, 0644, &h.fd), 0);
			std::string body((size_t)h.size, 'u');
			for (size_t i = 0; i < body.size(); i++)
				body[i] = (char)(i * 13 + i / 512);
			ASSERT_EQ(d.write(h.fd, body), 0);
			ASSERT_EQ(d.fsync(h.fd), 0);
		}
		// A file after them bounds their space: freed in the snapshot's
		// maps it makes runs of free blocks of its own there.
		uint32_t kfd;
		ASSERT_EQ(d.open_flags(ROOT + "/kept", SYS_O_WRONLY | SYS_O_CREAT | SYS_O_EXCL, 0644, &kfd), 0);
		ASSERT_EQ(d.write(kfd, std::string((size_t)(3 * sh.bsize), 'k')), 0);
		d.close(kfd);
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(ROOT, &names), 0);
		// The fragments each maps, from its inode as written.
		std::map<uint32_t, std::vector<int64_t>> frags;
		{
			ufs_image live(img);
			int64_t fpb = live.fs->fs_fragsperblock;
			for (held &h : files) {
				h.ino = names[h.name];
				with_dinode(live, h.ino, [&](auto *di) {
					ASSERT_EQ(di->dino_size, (uint64_t)h.size);
					std::set<int64_t> direct;
					for (int n = 0; n < UFS_NDADDR; n++) {
						int64_t p = di->dino_direct[n];
						if (p == 0)
							continue;
						direct.insert(p);
						for (int64_t f = 0; f < frags_of_size(live.fs, block_size_at(live.fs, di->dino_size, n)); f++)
							frags[h.ino].push_back(p + f);
					}
					for (int64_t b : mapped_blocks(live, di)) {
						if (direct.count(b) != 0)
							continue;
						for (int64_t f = 0; f < fpb; f++)
							frags[h.ino].push_back(b + f);
					}
				});
			}
		}
		if (HasFatalFailure())
			return;
		for (held &h : files)
			ASSERT_EQ(pcall1(d, CALL_unlink, ROOT + "/" + h.name), 0);
		ASSERT_EQ(take_snapshot(d, ROOT + "/.snap"), 0) << tail_of(k.console(), 10);
		std::string snapfile;
		ASSERT_EQ(d.read_all(ROOT + "/.snap", &snapfile), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(d.list(ROOT, &names), 0);
		for (held &h : files)
			d.close(h.fd);
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);

		ufs_image live(img);
		uint64_t image_bytes = image_bytes_of(live);
		ASSERT_GT(snapfile.size(), image_bytes);
		std::string snapimg = dir.path + "/snap.img";
		ASSERT_TRUE(write_snapshot_image(snapfile, image_bytes, snapimg));
		ufs_image snap(snapimg);
		ASSERT_NE(snap.fs, nullptr);
		EXPECT_EQ(image_damage(snap), std::vector<std::string>());
		EXPECT_EQ(count_damage(snap), std::vector<std::string>());
		EXPECT_EQ(frag_count_damage(snap), std::vector<std::string>());
		for (held &h : files) {
			SCOPED_TRACE(h.name);
			EXPECT_TRUE(inode_free(snap, h.ino));
			with_dinode(snap, h.ino, [&](auto *di) {
				EXPECT_EQ(di->dino_mode, 0);
				EXPECT_EQ(di->dino_size, 0u);
				EXPECT_EQ(di->dino_blocks, 0u);
				for (int n = 0; n < UFS_NDADDR; n++)
					EXPECT_EQ(di->dino_direct[n], 0);
				for (int l = 0; l < UFS_NIADDR; l++)
					EXPECT_EQ(di->dino_indirect[l], 0);
			});
			ASSERT_FALSE(frags[h.ino].empty());
			for (int64_t fr : frags[h.ino]) {
				EXPECT_TRUE(frag_free(snap, fr)) << fr;
				EXPECT_TRUE(frag_free(live, fr)) << fr;
			}
			EXPECT_TRUE(inode_free(live, h.ino));
		}
		EXPECT_TRUE(file_bytes(snap, names["a"]) == file_bytes(live, names["a"]));
		if (sh.version == 1) {
			int64_t blocks, nfrags, inodes;
			ASSERT_TRUE(fsstat_counts(snapimg, &blocks, &nfrags, &inodes));
			EXPECT_EQ(blocks, snap.fs->fs_totals[FS_TOTAL_NBFREE]);
		}
		// The live file system, the snapshot still active on it.
		EXPECT_EQ(live.fs->fs_snapshot_inos[0], (int32_t)names[".snap"]);
		EXPECT_EQ(image_damage(live), std::vector<std::string>());
		EXPECT_EQ(count_damage(live), std::vector<std::string>());
		EXPECT_EQ(frag_count_damage(live), std::vector<std::string>());
	}
}

// Under soft updates: a file removed just before a downgrade to read-only
// is freed by the downgrade's flush (the mount is marked read-only before
// it, the file system is not), and snapshots removed later give back what
// they counted as on its way back, no more: the unmount finds nothing
// pending and the image states the space and the inode free.
TEST(UfsSnapshot, RemovalsAroundADowngradeUnderSoftUpdatesLeaveNothingPending)
{
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src + "/d");
		write_file(src + "/a", 20000, 7);
		write_file(src + "/d/b", 70000, 8);
		std::string img = makefs(dir.path, src, version, 4096, 512, "", "1m");
		ufs_set_softdep(img);
		int64_t nbfree, nffree;
		{
			ufs_image im(img);
			nbfree = im.fs->fs_totals[FS_TOTAL_NBFREE];
			nffree = im.fs->fs_totals[FS_TOTAL_NIFREE];
		}
		uint32_t gone = 0;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(take_snapshot(d, ROOT + "/snapf"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(take_snapshot(d, ROOT + "/snapg"), 0) << tail_of(k.console(), 10);
			uint32_t fd;
			ASSERT_EQ(d.open_flags(ROOT + "/cw", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(d.write(fd, std::string(20000, 'c')), 0);
			d.close(fd);
			ustat st = {};
			ASSERT_EQ(d.lstat(ROOT + "/cw", &st), 0);
			gone = (uint32_t)st.st_ino;
			// Its entry on disk: the removal waits for the directory's
			// next write, which the downgrade makes.
			d.c.call(CALL_sync, {});
			ASSERT_EQ(pcall1(d, CALL_unlink, ROOT + "/cw"), 0);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "ro", "" }, 0), 0)
			    << tail_of(k.console(), 10);
			ASSERT_EQ(d.nmount({ "fstype", "ufs", "fspath", "/", "from", "/dev/md0", "update", "", "rw", "" }, 0), 0)
			    << tail_of(k.console(), 10);
			// Blocks changed under the snapshots, which copy them.
			ASSERT_EQ(d.open_flags(ROOT + "/a", SYS_O_WRONLY, 0, &fd), 0);
			ASSERT_EQ(d.write(fd, std::string(5000, 'w')), 0);
			d.close(fd);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/snapf"), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/snapg"), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("pending error"), std::string::npos) << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("update error"), std::string::npos) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		with_dinode(im, gone, [&](auto *dp) {
			EXPECT_EQ(dp->dino_mode, 0) << "the removed file's inode is free";
			EXPECT_EQ(dp->dino_blocks, 0);
		});
		EXPECT_EQ(im.fs->fs_totals[FS_TOTAL_NBFREE], nbfree);
		EXPECT_EQ(im.fs->fs_totals[FS_TOTAL_NIFREE], nffree);
		EXPECT_EQ(im.fs->fs_pending_blocks, 0);
		EXPECT_EQ(im.fs->fs_pending_inodes, 0);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		EXPECT_EQ(count_damage(im), std::vector<std::string>());
		EXPECT_EQ(frag_count_damage(im), std::vector<std::string>());
	}
}
