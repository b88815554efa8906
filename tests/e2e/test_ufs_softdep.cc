// Soft updates on images whose superblock asks for them: metadata goes out
// delayed, ordered by dependencies. After an unmount the image is whole;
// after a kernel killed mid-workload the only faults are space lost (never
// a pointer to a block the maps call free, nor file bytes that were never
// written).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sys/sys/abi/stat.h"
#include "sys/ufs/ffs/fs.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;

namespace {

std::string text(size_t n, uint32_t seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + (i * 7 + seed * 13 + i / 97) % 26);
	return s;
}

std::string softdep_image(const std::string &dir, int version, int bsize = 8192, int fsize = 1024,
    const std::string &size = "16m")
{
	std::string src = dir + "/src" + std::to_string(version);
	std::filesystem::create_directories(src);
	write_file(src + "/keep", 12000, 5);
	std::string img = makefs(dir, src, version, bsize, fsize, ",density=4096", size);
	ufs_image im(img);
	EXPECT_NE(im.fs, nullptr);
	im.fs->fs_state_flags |= FSF_SOFTDEP;
	// Free space holds old bytes, as on a used disk: a pointer to a block
	// never written reads them.
	for (int64_t f = 0; f < im.fs->fs_total_frags; f++)
		if (frag_free(im, f))
			memset(&im.bytes[(size_t)(f * im.fs->fs_fragsize)], 0xa5, (size_t)im.fs->fs_fragsize);
	im.save(img);
	return img;
}

// One round of the workload: files of every size class (fragments, whole
// blocks, past the direct blocks), grown by appends, directories, renames,
// removals and truncations. want holds the expected contents by name.
int workload(ufs_client &d, int round, std::map<std::string, std::string> *want)
{
	static const size_t sizes[] = { 100, 3000, 9000, 40000, 120000 };
	std::string R = ROOT + "/";
	std::string dir = "d" + std::to_string(round);
	int error = pcall1(d, CALL_mkdir, R + dir, 0755);
	if (error != 0)
		return error;
	for (int i = 0; i < 10; i++) {
		std::string name = dir + "/f" + std::to_string(i);
		uint32_t seed = (uint32_t)(round * 100 + i);
		std::string body = text(sizes[i % 5], seed);
		uint32_t fd;
		if ((error = d.open_flags(R + name, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd)) != 0)
			return error;
		error = d.write(fd, body);
		d.close(fd);
		if (error != 0)
			return error;
		(*want)[name] = body;
		// Small appends grow the last fragment run in place or move it.
		if (i % 5 < 2) {
			std::string more = text(1500, seed + 7);
			if ((error = d.append(R + name, more)) != 0)
				return error;
			(*want)[name] += more;
		}
	}
	for (int i = 0; i < 10; i += 3) {
		std::string from = dir + "/f" + std::to_string(i), to = dir + "/r" + std::to_string(i);
		if ((error = pcall(d, CALL_rename, R + from, R + to)) != 0)
			return error;
		(*want)[to] = (*want)[from];
		want->erase(from);
	}
	for (int i : { 1, 5, 7 }) {
		std::string name = dir + "/f" + std::to_string(i);
		if ((error = pcall1(d, CALL_unlink, R + name)) != 0)
			return error;
		want->erase(name);
	}
	// Cut short: past the direct blocks to inside them, and inside a
	// block to a fragment run.
	for (auto [i, len] : { std::pair<int, size_t>{ 4, 20000 }, { 8, 5500 } }) {
		std::string name = dir + "/f" + std::to_string(i);
		uint32_t fd;
		if ((error = d.open_flags(R + name, SYS_O_WRONLY, 0, &fd)) != 0)
			return error;
		error = d.ftruncate(fd, (int64_t)len);
		d.close(fd);
		if (error != 0)
			return error;
		(*want)[name].resize(len);
	}
	std::string t = dir + "/f2";
	uint32_t fd;
	if ((error = d.open_flags(R + t, SYS_O_WRONLY | SYS_O_TRUNC, 0, &fd)) != 0)
		return error;
	std::string body = text(5000, (uint32_t)round + 55);
	error = d.write(fd, body);
	d.close(fd);
	(*want)[t] = body;
	if (round > 0) {
		std::string old = "d" + std::to_string(round - 1);
		if ((error = pcall1(d, CALL_unlink, R + old + "/f8")) != 0)
			return error;
		want->erase(old + "/f8");
	}
	return error;
}

// Whether every fragment of got is that of body or zeros: a block whose
// data never reached the disk reads as a hole, never as another file's.
bool written_by(const std::string &got, const std::string &body)
{
	if (got.size() > body.size())
		return false;
	for (size_t at = 0; at < got.size(); at += 1024) {
		size_t n = std::min<size_t>(1024, got.size() - at);
		if (got.compare(at, n, body, at, n) != 0 && got.find_first_not_of('\0', at) < at + n)
			return false;
	}
	return true;
}

int debug_count(ufs_client &d, const char *name)
{
	int32_t v = -1;
	int error = 0;
	bridge_sysctl_get(d.c, name, &v, sizeof(v), &error);
	EXPECT_EQ(error, 0) << name;
	return v;
}

// What the names on disk say against the inodes: every entry names an
// inode in use (in its map and with a mode), and no inode has fewer links
// than the names (".", ".." included) that lead to it. More links than
// names is only a lost inode.
std::vector<std::string> name_damage(ufs_image &im)
{
	std::vector<std::string> out;
	superblock *fs = im.fs;
	uint32_t inodes = (uint32_t)fs->fs_ngroups * (uint32_t)fs->fs_inodes_per_group;
	auto in_use = [&](uint32_t ino) {
		int64_t g = ino_to_group(fs, ino);
		auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
		const uint8_t *map = (const uint8_t *)cgp + cgp->cg_inomap_off;
		uint32_t rel = ino % (uint32_t)fs->fs_inodes_per_group;
		uint16_t mode = 0;
		with_dinode(im, ino, [&](auto *d) { mode = d->dino_mode; });
		return (map[rel / 8] & (1 << (rel % 8))) != 0 && mode != 0;
	};
	std::map<uint32_t, int> names;
	std::set<uint32_t> seen;
	std::vector<uint32_t> dirs{ UFS_ROOTINO };
	while (!dirs.empty()) {
		uint32_t dino = dirs.back();
		dirs.pop_back();
		if (!seen.insert(dino).second)
			continue;
		uint64_t size = 0;
		int64_t direct[UFS_NDADDR] = {};
		with_dinode(im, dino, [&](auto *d) {
			size = d->dino_size;
			for (int n = 0; n < UFS_NDADDR; n++)
				direct[n] = d->dino_direct[n];
		});
		for (int n = 0; n < UFS_NDADDR && (uint64_t)n * fs->fs_blocksize < size; n++) {
			int64_t len = block_size_at(fs, size, n);
			if (direct[n] <= 0 || direct[n] + frags_of_size(fs, len) > fs->fs_total_frags)
				continue;
			const char *blk = &im.bytes[(size_t)(direct[n] * fs->fs_fragsize)];
			for (int64_t off = 0; off + DIRBLKSIZ <= len && (uint64_t)(n * fs->fs_blocksize + off) < size;) {
				auto *ep = (const dir_entry *)(blk + off);
				if (ep->reclen < 8 || off % DIRBLKSIZ + ep->reclen > DIRBLKSIZ) {
					out.push_back("directory " + std::to_string(dino) + " block " + std::to_string(n) + " broken at " +
					    std::to_string(off));
					break;
				}
				if (ep->ino > UFS_WINO) {
					std::string nm(ep->name, ep->namlen);
					if (ep->ino >= inodes || !in_use(ep->ino))
						out.push_back("directory " + std::to_string(dino) + " names free inode " +
						    std::to_string(ep->ino) + " as " + nm);
					else {
						names[ep->ino]++;
						bool isdir = false;
						with_dinode(im, ep->ino, [&](auto *d) { isdir = (d->dino_mode & 0xf000) == 0x4000; });
						if (isdir && nm != "." && nm != "..")
							dirs.push_back(ep->ino);
					}
				}
				off += ep->reclen;
			}
		}
	}
	for (auto [ino, n] : names) {
		int nlink = 0;
		with_dinode(im, ino, [&](auto *d) { nlink = d->dino_nlink; });
		if (nlink < n)
			out.push_back("inode " + std::to_string(ino) + " has " + std::to_string(nlink) + " links for " +
			    std::to_string(n) + " names");
	}
	return out;
}

std::string icat_name(const std::string &img, const std::string &name)
{
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", name, img });
	if (f.status != 0)
		return "<no " + name + ">";
	program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
	return c.out;
}

} // namespace

// Heavy work on a soft-update mount, then unmount: the image is clean, its
// maps agree with every inode, and what the kernel wrote reads back through
// sleuthkit (UFS1) and a second mount (both versions).
TEST(UfsSoftdep, AWorkloadThenUnmountLeavesAConsistentImage)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = softdep_image(dir.path, version);
		std::map<std::string, std::string> want;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			for (int round = 0; round < 6; round++)
				ASSERT_EQ(workload(d, round, &want), 0) << "round " << round << tail_of(k.console(), 10);
			// Inode blocks went out with pointers held back for blocks
			// not yet written.
			EXPECT_GT(debug_count(d, "debug.direct_blk_ptrs"), 0);
			ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
			EXPECT_EQ(k.console().find("softdep"), std::string::npos) << tail_of(k.console(), 20);
			// Space and inodes counted as on their way back all came back.
			EXPECT_EQ(k.console().find("pending error"), std::string::npos) << tail_of(k.console(), 20);
			EXPECT_EQ(k.console().find("got error"), std::string::npos) << tail_of(k.console(), 20);
			// Read back through a fresh mount.
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			for (auto &[name, body] : want) {
				std::string got;
				ASSERT_EQ(d.read_all(ROOT + "/" + name, &got), 0) << name;
				EXPECT_TRUE(got == body) << name << ": " << got.size() << " bytes, want " << body.size();
			}
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		EXPECT_EQ(im.fs->fs_clean_flag, 1);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		if (version == 1) {
			std::set<std::string> listed = fls_tree(img);
			for (auto &[name, body] : want) {
				EXPECT_EQ(listed.count("r/r " + name), 1u) << name;
				EXPECT_TRUE(icat_name(img, name) == body) << name;
			}
		}
	}
}

// A kernel killed in the middle of the workload: the image may lose space
// but holds no pointer to free or doubly used space, and every file that
// sleuthkit finds holds only bytes that were written to it (or zeros where
// a block's data had not reached the disk).
TEST(UfsSoftdep, AKernelKilledMidWorkloadLeavesOnlyLostSpace)
{
	temp_dir dir;
	for (int cut : { 2, 5 }) {
		SCOPED_TRACE("cut after " + std::to_string(cut) + " rounds");
		std::string img = softdep_image(dir.path, 1);
		std::map<std::string, std::string> done;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			std::map<std::string, std::string> want;
			bool reached = kill_during_rounds(k, 40, cut, [&](ufs_client &w, int round) { return workload(w, round, &want); });
			ASSERT_TRUE(reached) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		// Each name's bytes are a prefix of what some round wrote under it:
		// contents are rebuilt the way the workload makes them.
		std::set<std::string> listed = fls_tree(img);
		EXPECT_EQ(listed.count("r/r keep"), 1u);
		for (const std::string &line : listed) {
			if (line.rfind("r/r d", 0) != 0)
				continue;
			std::string name = line.substr(4);
			std::string got = icat_name(img, name);
			size_t slash = name.find('/');
			int round = atoi(name.c_str() + 1), i = atoi(name.c_str() + slash + 2);
			static const size_t sizes[] = { 100, 3000, 9000, 40000, 120000 };
			uint32_t seed = (uint32_t)(round * 100 + i);
			std::string body = text(sizes[i % 5], seed);
			if (i % 5 < 2)
				body += text(1500, seed + 7);
			std::string trunc = text(5000, (uint32_t)round + 55);
			bool ok = written_by(got, body) || (i == 2 && written_by(got, trunc));
			EXPECT_TRUE(ok) << name << ": " << got.size() << " bytes not written there";
		}
	}
}

// A damaged inode map calling an inode in use free (the directory being
// added to, or a file): the create answers EIO, the inode keeps its place
// in the map, the allocation's record goes with the failure, and the
// unmount still flushes everything.
TEST(UfsSoftdep, AMapOfferingAnInodeInUseFailsTheCreateAndTheUnmountFlushes)
{
	temp_dir dir;
	std::string img = softdep_image(dir.path, 1);
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "keep", img });
	ASSERT_EQ(f.status, 0) << f.err;
	for (uint32_t ino : { (uint32_t)UFS_ROOTINO, (uint32_t)atoi(f.out.c_str()) }) {
		SCOPED_TRACE("inode " + std::to_string(ino));
		ufs_image im(img);
		auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(im.fs, 0) * im.fs->fs_fragsize)];
		ASSERT_EQ(cgp->cg_magic_number, CG_MAGIC);
		uint8_t *inomap = (uint8_t *)cgp + cgp->cg_inomap_off;
		// Every lower inode looks used, so that the allocation lands on ino.
		for (uint32_t i = 0; i < ino; i++)
			inomap[i / 8] |= (uint8_t)(1 << (i % 8));
		inomap[ino / 8] &= (uint8_t)~(1 << (ino % 8));
		std::string damaged = dir.path + "/damaged.img";
		im.save(damaged);
		kernel_session k(KERNEL_BIN, { "--md-image", damaged + ",shared" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		EXPECT_EQ(d.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), SYS_EIO) << tail_of(k.console(), 10);
		EXPECT_NE(k.console().find("inum = " + std::to_string(ino) + ", fs = "), std::string::npos)
		    << tail_of(k.console(), 10);
		std::string got;
		EXPECT_EQ(d.read_all(ROOT + "/keep", &got), 0);
		EXPECT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
		    << tail_of(k.console(), 10);
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		ufs_image after(damaged);
		std::vector<std::string> damage = image_damage(after);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
	}
}

namespace {

// Names above all: files made, linked, renamed within and across
// directories (over files and over empty directories), removed; each round
// takes the previous round's tree down again.
int name_workload(ufs_client &d, int round)
{
	std::string N = ROOT + "/n" + std::to_string(round), A = N + "/a/", B = N + "/b/";
	int error;
	auto step = [&](int e) {
		if (error == 0)
			error = e;
	};
	error = pcall1(d, CALL_mkdir, N, 0755);
	step(pcall1(d, CALL_mkdir, A, 0755));
	step(pcall1(d, CALL_mkdir, B, 0755));
	for (int i = 0; i < 20 && error == 0; i++) {
		uint32_t fd;
		step(d.open_flags(A + "f" + std::to_string(i), SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd));
		if (error == 0) {
			step(d.write(fd, text(100 + 37 * (size_t)i, (uint32_t)(round + i))));
			d.close(fd);
		}
	}
	step(pcall(d, CALL_link, A + "f0", B + "l0"));
	step(pcall(d, CALL_rename, A + "f1", B + "f1"));
	step(pcall(d, CALL_rename, A + "f2", A + "f3"));
	for (const char *s : { "s1", "s2", "x", "y" })
		step(pcall1(d, CALL_mkdir, A + s, 0755));
	step(pcall1(d, CALL_mkdir, B + "e", 0755));
	step(pcall(d, CALL_rename, A + "s1", B + "s1"));
	step(pcall(d, CALL_rename, A + "s2", B + "e"));
	step(pcall(d, CALL_rename, A + "x", A + "y"));
	for (int i = 4; i < 10; i++)
		step(pcall1(d, CALL_unlink, A + "f" + std::to_string(i)));
	step(pcall1(d, CALL_rmdir, B + "s1"));
	if (round > 0 && error == 0) {
		std::string P = ROOT + "/n" + std::to_string(round - 1), PA = P + "/a/", PB = P + "/b/";
		for (int i : { 0, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19 })
			step(pcall1(d, CALL_unlink, PA + "f" + std::to_string(i)));
		for (const char *f : { "l0", "f1" })
			step(pcall1(d, CALL_unlink, PB + f));
		step(pcall1(d, CALL_rmdir, PA + "y"));
		step(pcall1(d, CALL_rmdir, PB + "e"));
		step(pcall1(d, CALL_rmdir, PA));
		step(pcall1(d, CALL_rmdir, PB));
		step(pcall1(d, CALL_rmdir, P));
	}
	return error;
}

} // namespace

// Name operations on a soft-update mount, ended by an unmount or by killing
// the kernel: no entry on disk names an inode that is free or not yet
// written, no inode has fewer links than names, no block is claimed twice
// or claimed while free; after the unmount the image is clean as well.
TEST(UfsSoftdep, NamesSurviveAnUnmountOrAKillWithLinksNeverBelowTheirNames)
{
	temp_dir dir;
	static const struct {
		int version, cut;  // cut 0: unmount after the rounds
	} cases[] = { { 1, 0 }, { 2, 0 }, { 1, 2 }, { 2, 3 }, { 1, 7 } };
	for (const auto &c : cases) {
		SCOPED_TRACE("UFS" + std::to_string(c.version) + " cut " + std::to_string(c.cut));
		std::string img = softdep_image(dir.path, c.version);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			if (c.cut == 0) {
				for (int round = 0; round < 6; round++)
					ASSERT_EQ(name_workload(d, round), 0) << "round " << round << tail_of(k.console(), 10);
				ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
				    << tail_of(k.console(), 10);
				EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
				EXPECT_EQ(k.console().find("softdep"), std::string::npos) << tail_of(k.console(), 20);
				EXPECT_EQ(k.console().find("pending error"), std::string::npos) << tail_of(k.console(), 20);
				EXPECT_EQ(k.console().find("got error"), std::string::npos) << tail_of(k.console(), 20);
				EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
			} else {
				// Syncs meanwhile put the delayed blocks out in whatever order, so the
				// cut finds entries and inodes half written.
				bool reached = kill_during_rounds(
				    k, 60, c.cut, [&](ufs_client &w, int round) { return name_workload(w, round); }, 120000, 2000);
				ASSERT_TRUE(reached) << tail_of(k.console(), 10);
			}
		}
		ufs_image im(img);
		if (c.cut == 0) {
			EXPECT_EQ(im.fs->fs_clean_flag, 1);
			// A directory made here: the rest of its first fragment past
			// the 512 bytes in use holds empty entries.
			uint32_t ino = 2;
			for (const char *n : { "n5", "b", "e" }) {
				dir_entry *e = im.entry(ino, n);
				ASSERT_TRUE(e != nullptr) << n;
				ino = e->ino;
			}
			const char *blk = (const char *)im.dirblock(ino);
			for (int off = DIRBLKSIZ; off < im.fs->fs_fragsize; off += DIRBLKSIZ)
				EXPECT_EQ(((const dir_entry *)(blk + off))->reclen, DIRBLKSIZ) << off;
		}
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		if (c.cut == 0 && c.version == 1) {
			std::set<std::string> listed = fls_tree(img);
			EXPECT_EQ(listed.count("r/r n5/a/f3"), 1u);
			EXPECT_EQ(listed.count("r/r n5/b/l0"), 1u);
			EXPECT_EQ(listed.count("d/d n5/b/e"), 1u);
			EXPECT_EQ(listed.count("d/d n4"), 0u);
		}
	}
}

// fsync on a soft-update mount makes the file's name durable as well: the
// kernel killed right after the call leaves every fsynced file under its
// name with its bytes, in new directories (whose parents' links then count
// them) and in old ones, and renamed over an older name (the file fsynced
// after the rename).
TEST(UfsSoftdep, AFileFsyncedBeforeAKillIsThereUnderItsName)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string img = softdep_image(dir.path, version);
		std::map<std::string, std::string> want;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			std::string R = ROOT + "/";
			ASSERT_EQ(pcall1(d, CALL_mkdir, R + "a", 0755), 0);
			ASSERT_EQ(pcall1(d, CALL_mkdir, R + "a/b", 0755), 0);
			auto put = [&](const std::string &name, size_t n, uint32_t seed) {
				uint32_t fd;
				ASSERT_EQ(d.open_flags(R + name, SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd), 0) << name;
				std::string body = text(n, seed);
				ASSERT_EQ(d.write(fd, body), 0) << name;
				ASSERT_EQ(d.fsync(fd), 0) << name;
				d.close(fd);
				want[name] = body;
			};
			for (int i = 0; i < 12; i++)
				put("a/b/f" + std::to_string(i), 200 + 900 * (size_t)i, (uint32_t)i);
			put("top", 5000, 99);
			// Past the direct blocks: the indirect block's pointers too.
			put("a/big", 300000, 42);
			put("a/x.tmp", 3000, 7);
			ASSERT_EQ(pcall(d, CALL_rename, R + "a/x.tmp", R + "a/b/f3"), 0);
			want["a/b/f3"] = want["a/x.tmp"];
			want.erase("a/x.tmp");
			uint32_t fd;
			ASSERT_EQ(d.open_flags(R + "a/b/f3", SYS_O_RDONLY, 0, &fd), 0);
			ASSERT_EQ(d.fsync(fd), 0);
			d.close(fd);
			kill(k.pid, SIGKILL);
			k.wait_exit();
		}
		ufs_image im(img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		// Read back through a kernel that mounts the image as it was left.
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", MNT_FORCE), 0) << tail_of(k.console(), 10);
		for (auto &[name, body] : want) {
			std::string got;
			ASSERT_EQ(d.read_all(ROOT + "/" + name, &got), 0) << name;
			EXPECT_TRUE(got == body) << name << ": " << got.size() << " bytes, want " << body.size();
		}
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
	}
}

namespace {

// Free fragments and inodes as the group maps say.
std::pair<int64_t, int64_t> free_in_maps(ufs_image &im)
{
	superblock *fs = im.fs;
	int64_t frags = 0, inodes = 0;
	for (int64_t f = 0; f < fs->fs_total_frags; f++)
		frags += frag_free(im, f);
	for (int64_t g = 0; g < fs->fs_ngroups; g++) {
		auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
		const uint8_t *map = (const uint8_t *)cgp + cgp->cg_inomap_off;
		for (int64_t i = 0; i < fs->fs_inodes_per_group; i++)
			inodes += (map[i / 8] & (1 << (i % 8))) == 0;
	}
	return { frags, inodes };
}

} // namespace

// Files with data past the direct blocks and extended attributes, made and
// then removed on a soft-update mount: each unmount leaves the image whole,
// and once everything is removed every fragment and inode is free again
// (the space went back through the deferred releases, nothing twice).
TEST(UfsSoftdep, RemovedFilesGiveAllTheirSpaceBackThroughTheDeferredReleases)
{
	temp_dir dir;
	std::string img = softdep_image(dir.path, 2);
	std::pair<int64_t, int64_t> before;
	{
		ufs_image im(img);
		before = free_in_maps(im);
	}
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
	ufs_client d(k);
	std::string R = ROOT + "/";
	auto unmount = [&] {
		ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
		    << tail_of(k.console(), 10);
		ufs_image im(img);
		EXPECT_EQ(im.fs->fs_clean_flag, 1);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
	};
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(pcall1(d, CALL_mkdir, R + "x", 0755), 0);
	for (int i = 0; i < 16; i++) {
		std::string name = R + "x/f" + std::to_string(i);
		uint32_t fd;
		ASSERT_EQ(d.open_flags(name, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
		ASSERT_EQ(d.write(fd, text(i % 2 ? 150000 : 2500, (uint32_t)i)), 0);
		d.close(fd);
		std::string val = text(1000 + 400 * (size_t)i, (uint32_t)i + 3);
		ASSERT_EQ(d.c.call(CALL_extattr_set_file, { ufs_client::path_arg(name), arg::value_of(SYS_EXTATTR_NAMESPACE_USER),
					   ufs_client::path_arg("note"), arg::in(val.data(), (uint32_t)val.size()),
					   arg::value_of((uint32_t)val.size()) })
			      .error,
		    0);
	}
	unmount();
	// Areas made smaller: the old blocks go once the inode without them is
	// on disk, the new ones are the file's.
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	for (int i = 1; i < 16; i += 2) {
		std::string name = R + "x/f" + std::to_string(i);
		std::string val = text(200, (uint32_t)i + 9);
		ASSERT_EQ(d.c.call(CALL_extattr_set_file, { ufs_client::path_arg(name), arg::value_of(SYS_EXTATTR_NAMESPACE_USER),
					   ufs_client::path_arg("note"), arg::in(val.data(), (uint32_t)val.size()),
					   arg::value_of((uint32_t)val.size()) })
			      .error,
		    0);
		char got[512];
		libsyscall::result r = d.c.call(CALL_extattr_get_file, { ufs_client::path_arg(name), arg::value_of(SYS_EXTATTR_NAMESPACE_USER),
						     ufs_client::path_arg("note"), arg::out(got, sizeof(got)), arg::value_of(sizeof(got)) });
		ASSERT_EQ(r.error, 0);
		EXPECT_EQ(std::string(got, (size_t)r.rv0), val);
	}
	unmount();
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	for (int i = 0; i < 16; i++) {
		std::string name = R + "x/f" + std::to_string(i);
		if (i % 3 == 0) {
			uint32_t fd;
			ASSERT_EQ(d.open_flags(name, SYS_O_WRONLY | SYS_O_TRUNC, 0, &fd), 0);
			d.close(fd);
		}
		ASSERT_EQ(pcall1(d, CALL_unlink, name), 0);
	}
	ASSERT_EQ(pcall1(d, CALL_rmdir, R + "x"), 0);
	unmount();
	EXPECT_EQ(k.console().find("pending error"), std::string::npos) << tail_of(k.console(), 20);
	EXPECT_EQ(k.console().find("got error"), std::string::npos) << tail_of(k.console(), 20);
	EXPECT_EQ(k.console().find("freeing free"), std::string::npos) << tail_of(k.console(), 20);
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
	ufs_image im(img);
	std::pair<int64_t, int64_t> after = free_in_maps(im);
	EXPECT_EQ(after.first, before.first);
	EXPECT_EQ(after.second, before.second);
}

// A file system not cleanly unmounted, whose file claims two blocks more
// than its pointers hold: the file truncated to nothing gives back what its
// pointers name, and once the released space is counted the two blocks it
// claimed and did not have stay on the inode (on disk too, for the checker),
// in both versions. On a clean file system the count goes to nothing.
TEST(UfsSoftdep, AFreedFileOnAnUncleanFileSystemKeepsTheBlocksItClaimedWithoutHolding)
{
	temp_dir dir;
	static const struct {
		int version;
		bool unclean;
	} cases[] = { { 1, true }, { 2, true }, { 2, false } };
	for (const auto &c : cases) {
		SCOPED_TRACE("UFS" + std::to_string(c.version) + (c.unclean ? " unclean" : " clean"));
		std::string img = softdep_image(dir.path, c.version);
		uint32_t ino;
		int64_t units;
		{
			ufs_image im(img);
			ASSERT_NE(im.fs, nullptr);
			dir_entry *ep = im.entry(UFS_ROOTINO, "keep");
			ASSERT_NE(ep, nullptr);
			ino = ep->ino;
			units = im.fs->fs_blocksize / 512;
			with_dinode(im, ino, [&](auto *d) { d->dino_blocks += (uint64_t)(2 * units); });
			if (c.unclean)
				im.fs->fs_clean_flag = 0;
			im.save(img);
		}
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			uint32_t fd;
			ASSERT_EQ(d.open_flags(ROOT + "/keep", SYS_O_WRONLY | SYS_O_TRUNC, 0, &fd), 0) << tail_of(k.console(), 10);
			// The emptied inode on disk lets the blocks go.
			ASSERT_EQ(d.fsync(fd), 0);
			d.close(fd);
			ustat st = {};
			int64_t want = c.unclean ? 2 * units : 0;
			// The release runs from the flush process, behind the write.
			EXPECT_TRUE(wait_until(30000, [&] { return d.lstat(ROOT + "/keep", &st) == 0 && (int64_t)st.st_blocks == want; }))
			    << st.st_blocks << tail_of(k.console(), 10);
			ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
			EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		int64_t blocks = -1, size = -1;
		with_dinode(im, ino, [&](auto *d) {
			blocks = (int64_t)d->dino_blocks;
			size = (int64_t)d->dino_size;
		});
		EXPECT_EQ(size, 0);
		EXPECT_EQ(blocks, c.unclean ? 2 * units : 0);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
	}
}

namespace {

// Files grown in uneven appends through their single and double indirect
// blocks (4096-byte blocks): g0 only grows; g1 grows, is emptied and grows
// again; g2 grows, is cut to a part that still uses its indirect block, and
// grows again. Each round works in a directory of its own. alt receives
// the other contents a file may show after a crash (before its cut).
constexpr size_t INDIR_CHUNK = 20000;

// A file's bytes read straight from the image through its block pointers
// (holes and pointers outside the image read as zeros); "<no NAME>" when
// the path (a directory of the root, then a name in it) is not there.
std::string image_file(ufs_image &im, const std::string &dir, const std::string &name)
{
	dir_entry *de = im.entry(UFS_ROOTINO, dir.c_str());
	dir_entry *fe = de == nullptr || de->ino == 0 ? nullptr : im.entry(de->ino, name.c_str());
	if (fe == nullptr || fe->ino == 0)
		return "<no " + dir + "/" + name + ">";
	superblock *fs = im.fs;
	int64_t bsize = fs->fs_blocksize, P = fs->fs_ptrs_per_block;
	uint64_t size = 0;
	int64_t direct[UFS_NDADDR] = {}, indir[UFS_NIADDR] = {};
	with_dinode(im, fe->ino, [&](auto *d) {
		size = d->dino_size;
		for (int n = 0; n < UFS_NDADDR; n++)
			direct[n] = d->dino_direct[n];
		for (int n = 0; n < UFS_NIADDR; n++)
			indir[n] = d->dino_indirect[n];
	});
	auto inside = [&](int64_t frag) { return frag > 0 && (size_t)((frag + 1) * fs->fs_fragsize) <= im.bytes.size(); };
	auto slot = [&](int64_t blk, int64_t i) -> int64_t {
		if (!inside(blk))
			return 0;
		const char *b = &im.bytes[(size_t)(blk * fs->fs_fragsize)];
		return im.ufs2() ? ((const int64_t *)b)[i] : ((const int32_t *)b)[i];
	};
	std::string out(size, '\0');
	for (int64_t lbn = 0; (uint64_t)(lbn * bsize) < size; lbn++) {
		int64_t blk;
		if (lbn < UFS_NDADDR)
			blk = direct[lbn];
		else if (lbn - UFS_NDADDR < P)
			blk = slot(indir[0], lbn - UFS_NDADDR);
		else {
			int64_t r = lbn - UFS_NDADDR - P;
			blk = r < P * P ? slot(slot(indir[1], r / P), r % P) : 0;
		}
		size_t n = (size_t)std::min<int64_t>(bsize, (int64_t)size - lbn * bsize);
		if (inside(blk) && (size_t)(blk * fs->fs_fragsize) + n <= im.bytes.size())
			memcpy(&out[(size_t)(lbn * bsize)], &im.bytes[(size_t)(blk * fs->fs_fragsize)], n);
	}
	return out;
}

int grow(ufs_client &d, const std::string &path, const std::string &body, size_t from)
{
	for (size_t at = from; at < body.size(); at += INDIR_CHUNK) {
		int error = d.append(path, body.substr(at, INDIR_CHUNK));
		if (error != 0)
			return error;
	}
	return 0;
}

int indirect_round(ufs_client &d, int round, size_t big, std::map<std::string, std::string> *want,
    std::map<std::string, std::string> *alt)
{
	std::string dir = "i" + std::to_string(round), R = ROOT + "/";
	int error = pcall1(d, CALL_mkdir, R + dir, 0755);
	uint32_t fd;
	for (int i = 0; error == 0 && i < 3; i++) {
		std::string name = dir + "/g" + std::to_string(i);
		if ((error = d.open_flags(R + name, SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd)) != 0)
			break;
		d.close(fd);
		// An extended attribute (UFS2; UFS1 has none) grown, then set
		// smaller: new area blocks wait like the data's.
		for (size_t n : { 3000, 7000, 1500 }) {
			std::string val = text(n, (uint32_t)(round * 10 + i) + (uint32_t)n);
			error = d.c.call(CALL_extattr_set_file, { ufs_client::path_arg(R + name), arg::value_of(SYS_EXTATTR_NAMESPACE_USER),
							ufs_client::path_arg("note"), arg::in(val.data(), (uint32_t)val.size()),
							arg::value_of((uint32_t)val.size()) })
				    .error;
			if (error == SYS_EOPNOTSUPP)
				error = 0;
		}
		if (error != 0)
			break;
		std::string body = text(i == 0 ? big : i == 1 ? 300000 : 200000, (uint32_t)(round * 10 + i));
		(*want)[name] = body;
		if ((error = grow(d, R + name, body, 0)) != 0 || i == 0)
			continue;
		(*alt)[name] = body;
		size_t keep = i == 1 ? 0 : 60000;
		std::string again = body.substr(0, keep) + text(i == 1 ? 150000 : 90000, (uint32_t)(round * 10 + i + 5));
		(*want)[name] = again;
		if ((error = d.open_flags(R + name, SYS_O_WRONLY, 0, &fd)) != 0)
			break;
		error = d.ftruncate(fd, (int64_t)keep);
		d.close(fd);
		if (error == 0)
			error = grow(d, R + name, again, keep);
	}
	return error;
}

} // namespace

// Grown through their indirect blocks, emptied and cut, then unmounted:
// the image is whole, the files read back, indirect blocks went out with
// pointers held back, and once removed every fragment is free again.
TEST(UfsSoftdep, FilesGrownThroughTheirIndirectBlocksAndCutReadBackAndGiveTheirSpaceBack)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		// Past the single indirect block: 12 + 1024 (UFS1) or 512 blocks.
		size_t big = version == 1 ? 4400000 : 2300000;
		std::string img = softdep_image(dir.path, version, 4096, 512, "32m");
		std::pair<int64_t, int64_t> before;
		{
			ufs_image im(img);
			before = free_in_maps(im);
		}
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client d(k);
		auto unmount = [&] {
			ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0)
			    << tail_of(k.console(), 10);
			ufs_image im(img);
			EXPECT_EQ(im.fs->fs_clean_flag, 1);
			std::vector<std::string> damage = image_damage(im);
			EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
			std::vector<std::string> names = name_damage(im);
			EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		};
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		std::map<std::string, std::string> want, alt;
		for (int round = 0; round < 2; round++)
			ASSERT_EQ(indirect_round(d, round, big, &want, &alt), 0) << "round " << round << tail_of(k.console(), 10);
		EXPECT_GT(debug_count(d, "debug.indir_blk_ptrs"), 0);
		unmount();
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		for (auto &[name, body] : want) {
			std::string got;
			ASSERT_EQ(d.read_all(ROOT + "/" + name, &got), 0) << name;
			EXPECT_TRUE(got == body) << name << ": " << got.size() << " bytes, want " << body.size();
		}
		for (auto &[name, body] : want) {
			if (name.back() == '0') {
				// Emptied without waiting, through the deferred release.
				uint32_t fd;
				ASSERT_EQ(d.open_flags(ROOT + "/" + name, SYS_O_WRONLY | SYS_O_TRUNC, 0, &fd), 0);
				d.close(fd);
			}
			ASSERT_EQ(pcall1(d, CALL_unlink, ROOT + "/" + name), 0) << name;
		}
		for (int round = 0; round < 2; round++)
			ASSERT_EQ(pcall1(d, CALL_rmdir, ROOT + "/i" + std::to_string(round)), 0);
		unmount();
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
		EXPECT_EQ(k.console().find("got error"), std::string::npos) << tail_of(k.console(), 20);
		EXPECT_EQ(k.console().find("freeing free"), std::string::npos) << tail_of(k.console(), 20);
		EXPECT_EQ(k.console().find("bad block"), std::string::npos) << tail_of(k.console(), 20);
		EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
		ufs_image im(img);
		std::pair<int64_t, int64_t> after = free_in_maps(im);
		EXPECT_EQ(after.first, before.first);
		EXPECT_EQ(after.second, before.second);
	}
}

// The same work killed at points, with syncs putting buffers out in any
// order meanwhile: only space is lost, and every file sleuthkit finds holds
// only bytes written to it (zeros where a block's data had not reached the
// disk), before or after its cut.
TEST(UfsSoftdep, AKernelKilledWhileFilesGrowThroughTheirIndirectBlocksLeavesOnlyLostSpace)
{
	temp_dir dir;
	static const struct {
		int version;
		int cut;  // rounds done before the kill
	} cases[] = { { 1, 1 }, { 2, 1 }, { 2, 3 } };
	for (const auto &c : cases) {
		SCOPED_TRACE("UFS" + std::to_string(c.version) + " cut after " + std::to_string(c.cut) + " rounds");
		size_t big = c.version == 1 ? 4400000 : 2300000;
		std::string img = softdep_image(dir.path, c.version, 4096, 512, "64m");
		std::map<std::string, std::string> want, alt;
		std::mutex mu;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			// Killed part way into the next round's growth.
			bool reached = kill_during_rounds(k, 12, c.cut, [&](ufs_client &w, int round) {
				std::map<std::string, std::string> rw, ra;
				int error = indirect_round(w, round, big, &rw, &ra);
				{
					std::lock_guard<std::mutex> g(mu);
					want.insert(rw.begin(), rw.end());
					alt.insert(ra.begin(), ra.end());
				}
				return error;
			}, 240000, 3000, 150000);
			ASSERT_TRUE(reached) << tail_of(k.console(), 10);
		}
		ufs_image im(img);
		std::vector<std::string> damage = image_damage(im);
		EXPECT_TRUE(damage.empty()) << damage.size() << " faults, the first: " << damage[0];
		std::vector<std::string> names = name_damage(im);
		EXPECT_TRUE(names.empty()) << names.size() << " faults, the first: " << names[0];
		int found = 0;
		for (auto &[name, body] : want) {
			// Sleuthkit reads UFS1 images only.
			size_t slash = name.find('/');
			std::string got = c.version == 1 ? icat_name(img, name)
							 : image_file(im, name.substr(0, slash), name.substr(slash + 1));
			if (got.rfind("<no ", 0) == 0)
				continue;
			found++;
			bool ok = written_by(got, body) || (alt.count(name) != 0 && written_by(got, alt[name]));
			EXPECT_TRUE(ok) << name << ": " << got.size() << " bytes not written there";
		}
		EXPECT_GT(found, 0);
	}
}
