#ifndef TESTS_E2E_UFS_TEST_H
#define TESTS_E2E_UFS_TEST_H
// UFS images for end-to-end tests: made by makefs, patched through the
// on-disk layout, mounted and used by a bridge client of build/kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/ufs/ffs/fs.h"
#include "sys/ufs/ufs/dir.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

namespace ufs_test {

using libsyscall::arg;
using namespace sysabi;

inline constexpr uint32_t MNT_RDONLY = SYS_MNT_RDONLY;
inline constexpr uint32_t MNT_FORCE = SYS_MNT_FORCE;
// The UFS root is mounted over the device file system's root: names from
// "/" are its names.
inline const std::string ROOT = "/.";

inline void write_file(const std::string &path, size_t n, uint32_t seed)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)((i * 131 + seed + (i >> 12)) ^ (i >> 20));
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	if (n != 0)
		fwrite(b.data(), 1, n, f);
	fclose(f);
}

inline std::string makefs(const std::string &dir, const std::string &src, int version, int bsize, int fsize,
    const std::string &extra = "", const std::string &size = "")
{
	std::string img = dir + "/ufs" + std::to_string(version) + "-" + std::to_string(bsize) + ".img";
	program_run r = run_program("/usr/sbin/makefs",
	    { "-t", "ffs", "-s", !size.empty() ? size : bsize >= 65536 ? "24m" : "12m", "-o",
		"version=" + std::to_string(version) + ",bsize=" + std::to_string(bsize) + ",fsize=" + std::to_string(fsize) +
		    extra,
		img, src });
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

struct ufs_client {
	libsyscall::conn c;

	explicit ufs_client(kernel_session &k)
	{
		std::string err;
		EXPECT_TRUE(c.connect(k.sock, err)) << err;
	}
	static arg path_arg(const std::string &p) { return arg::in(p.c_str(), (uint32_t)p.size() + 1); }
	// The preloaded unit's node comes with the storage graph, behind the
	// bridge's start.
	int mount(const std::string &from, uint32_t flags = MNT_RDONLY, const std::vector<const char *> &extra = {})
	{
		ustat dev = {};
		wait_until(20000, [&] { return lstat(from, &dev) != SYS_ENOENT; });
		std::vector<const char *> pairs = { "fstype", "ufs", "fspath", "/", "from", from.c_str() };
		pairs.insert(pairs.end(), extra.begin(), extra.end());
		return nmount(pairs, flags);
	}
	int nmount(const std::vector<const char *> &pairs, uint32_t flags)
	{
		std::vector<uint8_t> b = bridge_nmount_iov(pairs);
		return c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)pairs.size()),
					       arg::value_of(flags) }).error;
	}
	int lstat(const std::string &p, ustat *st)
	{
		return c.call(CALL_lstat, { path_arg(p), arg::out(st, sizeof(*st)) }).error;
	}
	int statfs(const std::string &p, ustatfs *sf)
	{
		return c.call(CALL_statfs, { path_arg(p), arg::out(sf, sizeof(*sf)) }).error;
	}
	int open(const std::string &p, uint32_t *fd)
	{
		libsyscall::result r = c.call(CALL_open, { path_arg(p), arg::value_of((uint32_t)SYS_O_RDONLY), arg::value_of(0) });
		*fd = r.rv0;
		return r.error;
	}
	void close(uint32_t fd) { c.call(CALL_close, { arg::value_of(fd) }); }
	int open_flags(const std::string &p, uint32_t flags, uint32_t mode, uint32_t *fd)
	{
		libsyscall::result r = c.call(CALL_open, { path_arg(p), arg::value_of(flags), arg::value_of(mode) });
		*fd = r.rv0;
		return r.error;
	}
	int pwrite(uint32_t fd, const std::string &b, int64_t off)
	{
		return c.call(CALL_pwrite, { arg::value_of(fd), arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)b.size()),
					       arg::value_of(0), arg::value_of((uint32_t)off), arg::value_of((uint32_t)((uint64_t)off >> 32)) })
		    .error;
	}
	// In pieces the bridge carries.
	int write(uint32_t fd, const std::string &b)
	{
		for (size_t at = 0; at < b.size() || at == 0; at += 65536) {
			uint32_t n = (uint32_t)std::min<size_t>(65536, b.size() - at);
			int error = c.call(CALL_write, { arg::value_of(fd), arg::in(b.data() + at, n), arg::value_of(n) }).error;
			if (error != 0 || b.empty())
				return error;
		}
		return 0;
	}
	int ftruncate(uint32_t fd, int64_t len)
	{
		return c.call(CALL_ftruncate, { arg::value_of(fd), arg::value_of(0), arg::value_of((uint32_t)len),
						  arg::value_of((uint32_t)((uint64_t)len >> 32)) })
		    .error;
	}
	int fsync(uint32_t fd) { return c.call(CALL_fsync, { arg::value_of(fd) }).error; }
	// Writes the whole text at the path's end (opened for appending).
	int append(const std::string &p, const std::string &b)
	{
		uint32_t fd;
		int error = open_flags(p, SYS_O_WRONLY | SYS_O_APPEND, 0, &fd);
		if (error != 0)
			return error;
		error = write(fd, b);
		close(fd);
		return error;
	}
	int read_all(const std::string &p, std::string *out)
	{
		uint32_t fd;
		int error = open(p, &fd);
		if (error != 0)
			return error;
		out->clear();
		for (;;) {
			char buf[65536];
			libsyscall::result r = c.call(CALL_read, { arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
			if (r.error != 0) {
				close(fd);
				return r.error;
			}
			if (r.rv0 == 0)
				break;
			out->append(buf, r.rv0);
		}
		close(fd);
		return 0;
	}
	int readlink(const std::string &p, std::string *out)
	{
		char buf[1024] = {};
		libsyscall::result r = c.call(CALL_readlink, { path_arg(p), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
		if (r.error == 0)
			out->assign(buf, r.rv0);
		return r.error;
	}
	// Names and numbers of a directory.
	int list(const std::string &dir, std::map<std::string, uint32_t> *out)
	{
		uint32_t fd;
		int error = open(dir, &fd);
		if (error != 0)
			return error;
		error = bridge_read_dirents<1024>(c, fd, [&](uint32_t ino, uint8_t, const std::string &name) {
			if (ino != 0)
				(*out)[name] = ino;
		});
		close(fd);
		return error;
	}
};

inline std::string slurp_bytes(const std::string &path)
{
	std::string s;
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return s;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

// Free counts of fsstat's report: blocks, fragments, inodes.
inline bool fsstat_counts(const std::string &img, int64_t *blocks, int64_t *frags, int64_t *inodes)
{
	program_run r = run_program("/usr/bin/fsstat", { "-f", "ufs1", img });
	if (r.status != 0)
		return false;
	auto field = [&](const char *name, int64_t *v) {
		size_t at = r.out.find(name);
		if (at == std::string::npos)
			return false;
		*v = strtoll(r.out.c_str() + at + strlen(name), nullptr, 10);
		return true;
	};
	return field("Num of Avail Full Blocks: ", blocks) && field("Num of Avail Fragments: ", frags) &&
	    field("Num of Avail Inodes: ", inodes);
}

// An image on the host, read and patched through the on-disk layout.
struct ufs_image {
	std::string path;
	std::string bytes;
	superblock *fs = nullptr;
	int64_t sbloc = -1;

	explicit ufs_image(const std::string &p) : path(p), bytes(slurp_bytes(p))
	{
		for (int i = 0; sblock_try[i] != -1 && fs == nullptr; i++) {
			auto *c = (superblock *)&bytes[(size_t)sblock_try[i]];
			if (c->fs_magic_number == UFS1_MAGIC || c->fs_magic_number == UFS2_MAGIC) {
				fs = c;
				sbloc = sblock_try[i];
			}
		}
	}
	bool ufs2() const { return fs->fs_magic_number == UFS2_MAGIC; }
	char *inode(uint32_t ino)
	{
		size_t dsize = ufs2() ? sizeof(dinode_v2) : sizeof(dinode_v1);
		return &bytes[(size_t)(ino_to_frag(fs, ino) * fs->fs_fragsize) + ino_in_block(fs, ino) * dsize];
	}
	// The first directory block of a directory inode.
	dir_entry *dirblock(uint32_t ino)
	{
		int64_t frag = ufs2() ? ((dinode_v2 *)inode(ino))->dino_direct[0] : ((dinode_v1 *)inode(ino))->dino_direct[0];
		return (dir_entry *)&bytes[(size_t)(frag * fs->fs_fragsize)];
	}
	// The entry of a name in that block.
	dir_entry *entry(uint32_t dir, const char *name)
	{
		char *blk = (char *)dirblock(dir);
		for (int off = 0; off < DIRBLKSIZ;) {
			auto *ep = (dir_entry *)(blk + off);
			if (ep->reclen == 0)
				break;
			if (ep->namlen == strlen(name) && memcmp(ep->name, name, ep->namlen) == 0)
				return ep;
			off += ep->reclen;
		}
		return nullptr;
	}
	void save(const std::string &to) const
	{
		FILE *f = fopen(to.c_str(), "wb");
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
	}
};

// A UFS version, with soft updates or not (the flag patched into a makefs
// image by ufs_set_softdep).
struct ufs_case {
	int version;
	bool softdep;
	std::string name() const { return "UFS" + std::to_string(version) + (softdep ? " with soft updates" : ""); }
};
inline void ufs_set_softdep(const std::string &img)
{
	ufs_image im(img);
	im.fs->fs_state_flags |= FSF_SOFTDEP;
	im.save(img);
}

template <typename F> inline void with_dinode(ufs_image &im, uint32_t ino, F f)
{
	if (im.ufs2())
		f((dinode_v2 *)im.inode(ino));
	else
		f((dinode_v1 *)im.inode(ino));
}

// Whether the group map of fragment f calls it free.
inline bool frag_free(ufs_image &im, int64_t f)
{
	superblock *fs = im.fs;
	int64_t g = frag_to_group(fs, f);
	auto *cgp = (cg_header *)&im.bytes[(size_t)(group_header_frag(fs, g) * fs->fs_fragsize)];
	const uint8_t *map = (const uint8_t *)cgp + cgp->cg_blkmap_off;
	int64_t rel = f - group_base(fs, g);
	return (map[rel / 8] & (1 << (rel % 8))) != 0;
}
// Rounds of work on a client of their own (round(w, i), nonzero stops them)
// while syncs put delayed blocks out in whatever order; the kernel killed
// once `cut` rounds are done (`settle` microseconds later). Whether the cut
// came before the time-out.
template <typename R>
inline bool kill_during_rounds(kernel_session &k, int nrounds, int cut, R round, int timeout_ms = 120000,
    useconds_t sync_pause = 3000, useconds_t settle = 0)
{
	std::atomic<int> rounds{ 0 };
	std::atomic<bool> dead{ false };
	std::thread worker([&] {
		ufs_client w(k);
		for (int i = 0; i < nrounds && !dead.load(); i++) {
			if (round(w, i) != 0)
				return;
			rounds++;
		}
	});
	std::thread syncer([&] {
		ufs_client s(k);
		while (!dead.load() && s.c.call(CALL_sync, {}).error == 0)
			usleep(sync_pause);
	});
	bool reached = wait_until(timeout_ms, [&] { return rounds.load() >= cut; });
	if (settle != 0)
		usleep(settle);
	kill(k.pid, SIGKILL);
	dead = true;
	k.wait_exit();
	worker.join();
	syncer.join();
	return reached;
}


// What a checker could not mend without losing data: a fragment an inode
// maps (data, indirect or extended-attribute blocks) that its group's map
// calls free, one mapped by two inodes, a pointer outside the file system.
// Space marked used that nothing maps is only lost and is not reported.
// A snapshot file's markers (1, 2 and any below one block's fragments)
// map nothing.
inline std::vector<std::string> image_damage(ufs_image &im)
{
	std::vector<std::string> out;
	superblock *fs = im.fs;
	if (fs == nullptr)
		return { "no superblock" };
	std::map<int64_t, uint32_t> owner;
	auto claim = [&](uint32_t ino, int64_t frag, int64_t n) {
		if (frag <= 0 || frag + n > fs->fs_total_frags) {
			out.push_back("inode " + std::to_string(ino) + " maps fragment " + std::to_string(frag));
			return false;
		}
		for (int64_t f = frag; f < frag + n; f++) {
			auto [it, fresh] = owner.emplace(f, ino);
			if (!fresh)
				out.push_back("fragment " + std::to_string(f) + " of inodes " + std::to_string(it->second) + " and " +
				    std::to_string(ino));
		}
		return true;
	};
	bool snapshot = false;
	auto none = [&](int64_t p) { return p == 0 || (snapshot && (p <= 2 || p < fs->fs_fragsperblock)); };
	std::function<void(uint32_t, int64_t, int)> indirect = [&](uint32_t ino, int64_t frag, int level) {
		if (!claim(ino, frag, fs->fs_fragsperblock))
			return;
		const char *b = &im.bytes[(size_t)(frag * fs->fs_fragsize)];
		for (int i = 0; i < fs->fs_ptrs_per_block; i++) {
			int64_t p = im.ufs2() ? ((const int64_t *)b)[i] : ((const int32_t *)b)[i];
			if (none(p))
				continue;
			if (level > 0)
				indirect(ino, p, level - 1);
			else
				claim(ino, p, fs->fs_fragsperblock);
		}
	};
	uint32_t inodes = (uint32_t)fs->fs_ngroups * (uint32_t)fs->fs_inodes_per_group;
	for (uint32_t ino = 2; ino < inodes; ino++) {
		with_dinode(im, ino, [&](auto *d) {
			uint16_t type = d->dino_mode & 0xf000;
			if (d->dino_mode == 0 || (type != 0x8000 && type != 0x4000 && type != 0xa000) ||
			    (type == 0xa000 && d->dino_blocks == 0))
				return;
			snapshot = (d->dino_flags & 0x200000) != 0;
			for (int n = 0; n < UFS_NDADDR; n++)
				if (!none(d->dino_direct[n]))
					claim(ino, d->dino_direct[n], frags_of_size(fs, block_size_at(fs, d->dino_size, n)));
			for (int l = 0; l < UFS_NIADDR; l++)
				if (d->dino_indirect[l] != 0)
					indirect(ino, d->dino_indirect[l], l);
			if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*d)>, dinode_v2>) {
				for (int n = 0; n < 2; n++)
					if (d->dino_extblocks[n] != 0)
						claim(ino, d->dino_extblocks[n], frags_of_size(fs, block_size_at(fs, (uint64_t)d->dino_extsize, n)));
			}
		});
	}
	for (auto [f, ino] : owner) {
		if (frag_free(im, f))
			out.push_back("fragment " + std::to_string(f) + " of inode " + std::to_string(ino) + " is free in its map");
	}
	return out;
}

// Calls on one or two paths.
inline int pcall(ufs_client &d, uint32_t number, const std::string &a, const std::string &b)
{
	return d.c.call(number, { ufs_client::path_arg(a), ufs_client::path_arg(b) }).error;
}
inline int pcall1(ufs_client &d, uint32_t number, const std::string &a, uint32_t v = 0, uint32_t w = 0)
{
	return d.c.call(number, { ufs_client::path_arg(a), arg::value_of(v), arg::value_of(w) }).error;
}

// The tree fls lists: "type/type name" lines, sorted.
inline std::set<std::string> fls_tree(const std::string &img)
{
	program_run r = run_program("/usr/bin/fls", { "-f", "ufs1", "-r", "-p", img });
	EXPECT_EQ(r.status, 0) << r.err;
	std::set<std::string> out;
	size_t at = 0;
	while (at < r.out.size()) {
		size_t nl = r.out.find('\n', at);
		std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? r.out.size() : nl + 1;
		size_t colon = line.find(":\t");
		size_t sp = line.find(' ');
		// Names of removed entries ("*") stay in the blocks.
		if (colon == std::string::npos || sp == std::string::npos || line.find(" * ") != std::string::npos)
			continue;
		out.insert(line.substr(0, sp) + " " + line.substr(colon + 2));
	}
	return out;
}


} // namespace ufs_test

#endif
