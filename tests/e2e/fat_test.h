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

inline program_run sh(const std::string &cmd) { return run_program("/bin/sh", { "-c", "MTOOLS_SKIP_CHECK=1 " + cmd }); }

// An image of the kind holding a copy of the tree at src (empty: none).
inline std::string mkfat(const std::string &dir, const fat_kind &k, const std::string &src)
{
	std::string img = dir + "/" + k.name + ".img";
	program_run r = run_program("/usr/sbin/mkfs.fat",
	    { "-C", "-F", std::to_string(k.fat), "-s", std::to_string(k.sec_per_clust), "-S", std::to_string(k.sector),
		"-n", "KTEST", img, std::to_string(k.kbytes) });
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	if (!src.empty()) {
		r = sh("mcopy -s -i " + sh_quote(img) + " " + sh_quote(src) + "/* ::/");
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
	program_run r = sh("mcopy -n -i " + sh_quote(img) + " " + sh_quote("::" + path) + " " + sh_quote(tmp));
	if (r.status != 0)
		return false;
	*out = slurp_bytes(tmp);
	unlink(tmp.c_str());
	return true;
}

// The long names mtools lists in one directory.
inline std::set<std::string> mls(const std::string &img, const std::string &path)
{
	program_run r = sh("mdir -a -b -i " + sh_quote(img) + " " + sh_quote("::" + path));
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
