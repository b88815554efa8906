// ISO 9660 images made by genisoimage and xorriso from a tree of the
// test's own, preloaded as md0 of build/kernel and mounted read-only as
// "cd9660" by a bridge client. Rock Ridge images read back as the tree
// (names, modes, owners, times, link targets, bytes, relocated deep
// directories); plain ISO and Joliet names are those isoinfo reads; the
// options change what they say; nothing can be written; patched images
// show the version, date and Joliet rules; damaged ones answer errors
// and leave the kernel running.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/fs/cd9660/iso.h"
#include "sys/sys/abi/stat.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace fs = std::filesystem;

namespace cd9660_test {

constexpr uint32_t FIOGETLBA_REQ = SYS_FIOGETLBA;

struct iso_client : ufs_client {
	using ufs_client::ufs_client;
	int mount_iso(const std::vector<const char *> &extra = {}, uint32_t flags = MNT_RDONLY)
	{
		ustat dev = {};
		wait_until(20000, [&] { return lstat("/dev/md0", &dev) != SYS_ENOENT; });
		std::vector<const char *> pairs = { "fstype", "cd9660", "fspath", "/", "from", "/dev/md0" };
		pairs.insert(pairs.end(), extra.begin(), extra.end());
		return nmount(pairs, flags);
	}
	// Every name under dir (recursively), with its status.
	int walk(const std::string &dir, const std::string &rel, std::map<std::string, ustat> *out)
	{
		std::map<std::string, uint32_t> names;
		int error = list(dir + rel, &names);
		if (error != 0)
			return error;
		for (const auto &n : names) {
			if (n.first == "." || n.first == "..")
				continue;
			ustat st = {};
			if ((error = lstat(dir + rel + "/" + n.first, &st)) != 0)
				return error;
			(*out)[rel + "/" + n.first] = st;
			if ((st.st_mode & 0170000) == 0040000 && (error = walk(dir, rel + "/" + n.first, out)) != 0)
				return error;
		}
		return 0;
	}
};

// The tree: files of nothing, one block, several and many blocks; long and
// mixed-case names; modes and owners; short, long and absolute links; a
// FIFO; a directory of many entries.
void make_tree(const std::string &src)
{
	fs::create_directories(src + "/Sub/Deeper");
	fs::create_directories(src + "/many");
	write_file(src + "/empty", 0, 1);
	write_file(src + "/one", 1, 2);
	write_file(src + "/Block.bin", 2048, 3);
	write_file(src + "/Sub/several.dat", 3 * 2048 + 100, 4);
	write_file(src + "/Sub/Deeper/large.dat", 1536 * 1024 + 333, 5);
	write_file(src + "/a file with a rather long name of sixty-odd characters.txt", 77, 6);
	for (int i = 0; i < 60; i++)
		write_file(src + "/many/entry_" + std::to_string(i), (size_t)i * 10, (uint32_t)i);
	ASSERT_EQ(symlink("one", (src + "/short.sym").c_str()), 0);
	ASSERT_EQ(symlink("../Sub/./Deeper/large.dat", (src + "/many/rel.sym").c_str()), 0);
	ASSERT_EQ(symlink("/usr/local/share/some/where", (src + "/abs.sym").c_str()), 0);
	ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
	ASSERT_EQ(chmod((src + "/one").c_str(), 04751), 0);
	ASSERT_EQ(chmod((src + "/Sub").c_str(), 0710), 0);
	ASSERT_EQ(chown((src + "/one").c_str(), 1001, 1002), 0);
	ASSERT_EQ(chown((src + "/Sub/several.dat").c_str(), 7, 8), 0);
	int64_t t = 1700000000;
	for (const char *p : { "/one", "/Block.bin", "/Sub/several.dat", "/empty" }) {
		struct timespec ts[2] = { { (time_t)(t + 5), 0 }, { (time_t)t, 0 } };
		ASSERT_EQ(utimensat(AT_FDCWD, (src + p).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
		t += 86400 * 3 + 17;
	}
}

// Ten levels: Rock Ridge images relocate what lies below the eighth.
void make_deep(const std::string &src)
{
	std::string d = src;
	for (int i = 1; i <= 10; i++)
		d += "/lvl" + std::to_string(i);
	fs::create_directories(d);
	write_file(d + "/bottom.txt", 4100, 9);
}

std::string make_iso(const std::string &dir, const std::string &name, const std::string &tool,
    const std::vector<std::string> &opts, const std::string &src)
{
	std::string img = dir + "/" + name + ".iso";
	std::vector<std::string> args;
	std::string bin = tool;
	if (tool == "xorriso") {
		bin = "/usr/bin/xorriso";
		args = { "-as", "mkisofs" };
	} else
		bin = "/usr/bin/genisoimage";
	args.push_back("-quiet");
	args.insert(args.end(), opts.begin(), opts.end());
	args.insert(args.end(), { "-o", img, src });
	program_run r = run_program(bin, args, -1, 0, 120000);
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

std::string lower(std::string s)
{
	for (char &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

// The names isoinfo reads from the primary (or, with -J, the Joliet)
// directories, shown as this system shows them.
std::set<std::string> isoinfo_names(const std::string &img, bool joliet, std::map<std::string, std::string> *recorded)
{
	std::vector<std::string> args = { "-f", "-i", img };
	if (joliet)
		args.insert(args.begin(), "-J");
	program_run r = run_program("/usr/bin/isoinfo", args);
	EXPECT_EQ(r.status, 0) << r.err;
	std::set<std::string> out;
	size_t at = 0;
	while (at < r.out.size()) {
		size_t nl = r.out.find('\n', at);
		std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? r.out.size() : nl + 1;
		if (line.empty())
			continue;
		std::string shown;
		size_t p = 0;
		while (p < line.size()) {
			size_t slash = line.find('/', p + 1);
			std::string comp = line.substr(p + 1, slash == std::string::npos ? std::string::npos : slash - p - 1);
			size_t semi = comp.find(';');
			if (semi != std::string::npos) {
				comp = comp.substr(0, semi);
				if (!comp.empty() && comp.back() == '.')
					comp.pop_back();
			}
			shown += "/" + (joliet ? comp : lower(comp));
			p = slash == std::string::npos ? line.size() : slash;
		}
		out.insert(shown);
		if (recorded != nullptr)
			(*recorded)[shown] = line;
	}
	return out;
}

std::string isoinfo_extract(const std::string &img, const std::string &recorded, bool joliet)
{
	std::vector<std::string> args = { "-i", img, "-x", recorded };
	if (joliet)
		args.insert(args.begin(), "-J");
	program_run r = run_program("/usr/bin/isoinfo", args);
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

std::vector<uint8_t> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void spit(const std::string &path, const std::vector<uint8_t> &b)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write((const char *)b.data(), (std::streamsize)b.size());
}

// The directory records of one directory extent of an image.
struct rec_at {
	size_t off;
	std::string name;
};
std::vector<rec_at> records(const std::vector<uint8_t> &img, uint32_t extent, uint32_t size)
{
	std::vector<rec_at> out;
	for (size_t blk = 0; blk * 2048 < size; blk++) {
		size_t base = ((size_t)extent + blk) * 2048;
		for (size_t o = 0; o < 2048;) {
			const iso_directory_record *r = (const iso_directory_record *)&img[base + o];
			if (r->length[0] == 0)
				break;
			out.push_back({ base + o, std::string((const char *)r->name, r->name_len[0]) });
			o += r->length[0];
		}
	}
	return out;
}
const iso_volume_descriptor *descriptor(const std::vector<uint8_t> &img, int type)
{
	for (int s = 16; s < 100; s++) {
		const iso_volume_descriptor *d = (const iso_volume_descriptor *)&img[(size_t)s * 2048];
		if (d->type[0] == type)
			return d;
		if (d->type[0] == 255)
			break;
	}
	return nullptr;
}
const iso_directory_record *root_of(const iso_volume_descriptor *d)
{
	return (const iso_directory_record *)d->root_directory_record;
}
void put733(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		p[i] = (uint8_t)(v >> (8 * i));
		p[7 - i] = (uint8_t)(v >> (8 * i));
	}
}

std::string host_bytes(const std::string &path) { return slurp_bytes(path); }

// Rock Ridge images of each maker read back as the source tree.
TEST(Cd9660, RockRidgeImagesReadBackAsTheirSourceTree)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	make_deep(src);
	struct maker {
		const char *name, *tool;
		std::vector<std::string> opts;
	};
	const maker makers[] = {
		{ "genisoimage-R", "genisoimage", { "-R" } },
		{ "genisoimage-RJ-level3", "genisoimage", { "-R", "-J", "-joliet-long", "-iso-level", "3" } },
		{ "xorriso-RJ", "xorriso", { "-R", "-J" } },
	};
	for (const maker &m : makers) {
		SCOPED_TRACE(m.name);
		std::string img = make_iso(dir.path, m.name, m.tool, m.opts, src);
		kernel_session k(KERNEL_BIN, { "--md-image", img });
		iso_client d(k);
		ASSERT_EQ(d.mount_iso(), 0) << tail_of(k.console(), 10);
		std::map<std::string, ustat> got;
		ASSERT_EQ(d.walk(ROOT, "", &got), 0) << tail_of(k.console(), 10);
		std::set<std::string> want, have;
		for (const auto &e : fs::recursive_directory_iterator(src))
			want.insert(e.path().string().substr(src.size()));
		for (const auto &g : got)
			if (g.first.find("rr_moved") == std::string::npos)
				have.insert(g.first);
		EXPECT_EQ(have, want);
		for (const std::string &rel : want) {
			if (got.count(rel) == 0)
				continue;
			SCOPED_TRACE(rel);
			struct stat hs;
			ASSERT_EQ(::lstat((src + rel).c_str(), &hs), 0);
			const ustat &us = got[rel];
			EXPECT_EQ(us.st_mode, (uint16_t)hs.st_mode);
			EXPECT_EQ(us.st_uid, hs.st_uid);
			EXPECT_EQ(us.st_gid, hs.st_gid);
			EXPECT_EQ(us.st_mtim.tv_sec, (int32_t)hs.st_mtim.tv_sec);
			if (S_ISREG(hs.st_mode)) {
				EXPECT_EQ(us.st_size, (int64_t)hs.st_size);
				std::string bytes;
				ASSERT_EQ(d.read_all(ROOT + rel, &bytes), 0);
				EXPECT_TRUE(bytes == host_bytes(src + rel)) << bytes.size() << " bytes read";
			} else if (S_ISLNK(hs.st_mode)) {
				std::string target;
				ASSERT_EQ(d.readlink(ROOT + rel, &target), 0);
				EXPECT_EQ(target, fs::read_symlink(src + rel).string());
				EXPECT_EQ(us.st_size, (int64_t)target.size());
			}
		}
		// The relocated directory is reached by its path and names its parent.
		std::string deep = ROOT;
		for (int i = 1; i <= 10; i++)
			deep += "/lvl" + std::to_string(i);
		ustat a = {}, b = {};
		ASSERT_EQ(d.lstat(deep + "/..", &a), 0);
		std::string up = deep.substr(0, deep.rfind('/'));
		ASSERT_EQ(d.lstat(up, &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino);
		ustatfs sf = {};
		ASSERT_EQ(d.statfs(ROOT, &sf), 0);
		EXPECT_STREQ(sf.f_fstypename, "cd9660");
		EXPECT_EQ(sf.f_bsize, 2048u);
		EXPECT_EQ(sf.f_blocks * 2048, (uint64_t)fs::file_size(img));
		EXPECT_EQ(sf.f_bfree, 0u);
	}
}

} // namespace cd9660_test
