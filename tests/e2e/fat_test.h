#ifndef TESTS_E2E_FAT_TEST_H
#define TESTS_E2E_FAT_TEST_H
// FAT images for end-to-end tests: made by mkfs.fat and filled by mtools,
// mounted by a bridge client of build/kernel, read back by fsck.fat and
// mtools after the kernel wrote them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/fs/msdosfs/fat_disk.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

namespace fat_test {

using namespace ufs_test;

struct fat_kind {
	const char *name;
	int fat;            // 12, 16, 32
	int kbytes;         // image size
	int sec_per_clust;
	int sector;         // bytes per sector
};

// Every FAT type, with small and large clusters and a sector of more than
// 512 bytes.
inline const std::vector<fat_kind> &fat_kinds()
{
	static const std::vector<fat_kind> k = {
		{ "FAT12", 12, 2048, 1, 512 },
		{ "FAT16", 16, 16384, 4, 512 },
		{ "FAT16-2048", 16, 32768, 1, 2048 },
		{ "FAT32", 32, 40960, 1, 512 },
	};
	return k;
}

inline std::string sh_quote(const std::string &s)
{
	std::string o = "'";
	for (char c : s) {
		if (c == '\'')
			o += "'\\''";
		else
			o += c;
	}
	return o + "'";
}

// mtools in a UTF-8 locale, so that long names outside ASCII pass as UTF-8.
inline program_run mtools_sh(const std::string &cmd)
{
	return run_program("/bin/sh", { "-c", "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 " + cmd });
}

// An image of the kind holding a copy of the tree at src (empty: none).
inline std::string mkfat(const std::string &dir, const fat_kind &k, const std::string &src)
{
	std::string img = dir + "/" + k.name + ".img";
	program_run r = run_program("/usr/sbin/mkfs.fat",
	    { "-C", "-F", std::to_string(k.fat), "-s", std::to_string(k.sec_per_clust), "-S", std::to_string(k.sector),
		"-n", "KTEST", img, std::to_string(k.kbytes) });
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	if (!src.empty()) {
		r = mtools_sh("mcopy -s -i " + sh_quote(img) + " " + sh_quote(src) + "/* ::/");
		EXPECT_EQ(r.status, 0) << r.out << r.err;
	}
	return img;
}

// fsck.fat's verdict of an image, read only: "" when it found nothing.
inline std::string fsck_complaints(const std::string &img)
{
	program_run r = run_program("/usr/sbin/fsck.fat", { "-n", "-v", img });
	if (r.status == 0)
		return "";
	return "fsck.fat exit " + std::to_string(r.status) + ":\n" + r.out + r.err;
}

// Free clusters of an image as fsck.fat counts them ("N files, used/total
// clusters"); -1 when it says nothing.
inline int64_t fsck_free_clusters(const std::string &img)
{
	program_run r = run_program("/usr/sbin/fsck.fat", { "-n", img });
	size_t at = r.out.find(" clusters");
	size_t slash = r.out.rfind('/', at);
	size_t comma = r.out.rfind(", ", slash);
	if (at == std::string::npos || slash == std::string::npos || comma == std::string::npos)
		return -1;
	int64_t used = strtoll(r.out.c_str() + comma + 2, nullptr, 10);
	int64_t total = strtoll(r.out.c_str() + slash + 1, nullptr, 10);
	return total - used;
}

// A file's bytes as mtools reads them.
inline bool mtype(const std::string &img, const std::string &path, std::string *out)
{
	std::string tmp = img + ".mtype";
	program_run r = mtools_sh("mcopy -n -i " + sh_quote(img) + " " + sh_quote("::" + path) + " " + sh_quote(tmp));
	if (r.status != 0)
		return false;
	*out = slurp_bytes(tmp);
	unlink(tmp.c_str());
	return true;
}

// The long names mtools lists in one directory.
inline std::set<std::string> mls(const std::string &img, const std::string &path)
{
	program_run r = mtools_sh("mdir -a -b -i " + sh_quote(img) + " " + sh_quote("::" + path));
	std::set<std::string> out;
	size_t at = 0;
	std::string prefix = "::" + (path == "/" ? std::string("/") : path + "/");
	while (at < r.out.size()) {
		size_t nl = r.out.find('\n', at);
		std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? r.out.size() : nl + 1;
		if (line.compare(0, prefix.size(), prefix) == 0)
			line = line.substr(prefix.size());
		while (!line.empty() && line.back() == '/')
			line.pop_back();
		if (!line.empty())
			out.insert(line);
	}
	return out;
}

// An image on the host, read and patched through the on-disk layout.
struct fat_image {
	std::string bytes;
	uint32_t bps = 0, spc = 0, reserved = 0, nfats = 0, rootents = 0, fatsecs = 0, rootclust = 0;
	int fat = 0;

	explicit fat_image(const std::string &path) : bytes(slurp_bytes(path))
	{
		const fat_bootsector *b = boot();
		bps = getushort(b->bytes_per_sector);
		spc = b->sectors_per_cluster;
		reserved = getushort(b->reserved_sectors);
		nfats = b->nfats;
		rootents = getushort(b->root_entries);
		fatsecs = getushort(b->fat_sectors16);
		if (rootents == 0) {
			fatsecs = getulong(b->fat_sectors32);
			rootclust = getulong(b->root_cluster);
			fat = 32;
		} else {
			uint32_t total = getushort(b->total_sectors16) ? getushort(b->total_sectors16) : getulong(b->total_sectors32);
			uint32_t clusters = (total - first_data_sector()) / spc;
			fat = clusters + 1 <= 0xff4 ? 12 : 16;
		}
	}
	fat_bootsector *boot() { return (fat_bootsector *)&bytes[0]; }
	uint32_t root_sector() const { return reserved + nfats * fatsecs; }
	uint32_t first_data_sector() const { return root_sector() + (rootents * 32 + bps - 1) / bps; }
	size_t cluster_offset(uint32_t cn) const { return (size_t)(first_data_sector() + (cn - 2) * spc) * bps; }
	uint32_t cluster_bytes() const { return spc * bps; }
	// FAT entry cn of every copy.
	void set_fat(uint32_t cn, uint32_t v)
	{
		for (uint32_t i = 0; i < nfats; i++) {
			uint8_t *f = (uint8_t *)&bytes[(size_t)(reserved + i * fatsecs) * bps];
			if (fat == 32)
				putulong(f + 4 * cn, (getulong(f + 4 * cn) & 0xf0000000u) | (v & 0x0fffffffu));
			else if (fat == 16)
				putushort(f + 2 * cn, (uint16_t)v);
			else {
				uint8_t *p = f + cn * 3 / 2;
				uint16_t w = getushort(p);
				w = (cn & 1) ? (uint16_t)((w & 0xf) | (v << 4)) : (uint16_t)((w & 0xf000) | (v & 0xfff));
				putushort(p, w);
			}
		}
	}
	uint32_t get_fat(uint32_t cn) const
	{
		const uint8_t *f = (const uint8_t *)&bytes[(size_t)reserved * bps];
		if (fat == 32)
			return getulong(f + 4 * cn) & 0x0fffffffu;
		if (fat == 16)
			return getushort(f + 2 * cn);
		uint16_t w = getushort(f + cn * 3 / 2);
		return (cn & 1) ? w >> 4 : w & 0xfff;
	}
	// The 32-byte slots of a directory (0: the root), along its chain.
	std::vector<fat_dirent *> slots(uint32_t dircluster)
	{
		std::vector<fat_dirent *> out;
		if (dircluster == 0 && fat != 32) {
			size_t off = (size_t)root_sector() * bps;
			for (size_t i = 0; i < rootents; i++)
				out.push_back((fat_dirent *)&bytes[off + 32 * i]);
			return out;
		}
		uint32_t eof = fat == 32 ? 0x0ffffff8u : fat == 16 ? 0xfff8u : 0xff8u;
		uint32_t cn = dircluster == 0 ? rootclust : dircluster;
		for (int n = 0; n < 4096 && cn >= 2 && cn < eof; n++, cn = get_fat(cn)) {
			size_t off = cluster_offset(cn);
			for (size_t i = 0; i < cluster_bytes() / 32; i++)
				out.push_back((fat_dirent *)&bytes[off + 32 * i]);
		}
		return out;
	}
	// The short entry of an 11-byte name in a directory (0: the root).
	fat_dirent *entry(uint32_t dircluster, const char *name11)
	{
		for (fat_dirent *e : slots(dircluster))
			if (memcmp(e->name, name11, 11) == 0)
				return e;
		return nullptr;
	}
	uint32_t start(const fat_dirent *e) const
	{
		return getushort(e->start_cluster) | (fat == 32 ? (uint32_t)getushort(e->high_cluster) << 16 : 0);
	}
	void save(const std::string &to) const
	{
		FILE *f = fopen(to.c_str(), "wb");
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
	}
};

inline int fat_mount(ufs_client &d, uint32_t flags = MNT_RDONLY, const std::vector<const char *> &extra = {})
{
	ustat dev = {};
	wait_until(20000, [&] { return d.lstat("/dev/md0", &dev) != SYS_ENOENT; });
	std::vector<const char *> pairs = { "fstype", "msdosfs", "fspath", "/", "from", "/dev/md0" };
	pairs.insert(pairs.end(), extra.begin(), extra.end());
	return d.nmount(pairs, flags);
}

inline int fat_unmount(ufs_client &d)
{
	return d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error;
}

} // namespace fat_test

#endif
