// FAT12, FAT16 and FAT32 images made by mkfs.fat and filled by mtools,
// preloaded as md0 of build/kernel and mounted through nmount by a bridge
// client: what Linux wrote reads back byte for byte with its long names;
// what the kernel writes (files, long and clashing names, holes, truncation,
// directories over several clusters, renames, removals) passes fsck.fat and
// reads back through mtools; what FAT cannot do is refused; damaged boot
// sectors, chains and entries give errors, never a crash or a hang.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "tests/e2e/fat_test.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using namespace fat_test;
namespace stdfs = std::filesystem;

namespace {

std::string pattern(size_t n, uint32_t seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i * 13 + seed + (i >> 11)) ^ (i >> 17));
	return s;
}

void put(const std::string &path, const std::string &b)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	if (!b.empty())
		fwrite(b.data(), 1, b.size(), f);
	fclose(f);
}

// The source tree as files and directories, relative to its top.
struct tree {
	std::map<std::string, std::string> files;
	std::set<std::string> dirs;
};

tree make_tree(const std::string &src)
{
	tree t;
	t.dirs = { "sub", "sub/deeper", "many", "emptydir" };
	for (const std::string &d : t.dirs)
		stdfs::create_directories(src + "/" + d);
	t.files["README"] = "";
	t.files["a.txt"] = "short and lower case\n";
	t.files["Mixed Case Long Name.data"] = pattern(5000, 1);
	t.files["thirteen_char"] = pattern(13, 2);
	t.files["fourteen_chars"] = pattern(14, 3);
	t.files[std::string(200, 'n') + ".long"] = pattern(700, 4);
	t.files["sub/deeper/big.bin"] = pattern(300000, 5);
	t.files["sub/cluster"] = pattern(2048, 6);
	// Enough names to take the directory over several clusters.
	for (int i = 0; i < 90; i++)
		t.files["many/entry number " + std::to_string(i) + " of many.txt"] = pattern((size_t)i * 37, (uint32_t)i);
	for (auto &[p, b] : t.files)
		put(src + "/" + p, b);
	return t;
}

std::string P(const std::string &p) { return ROOT + "/" + p; }

// Names listed in one directory of the mount, "." and ".." left out.
std::set<std::string> kls(ufs_client &d, const std::string &dir)
{
	std::map<std::string, uint32_t> m;
	EXPECT_EQ(d.list(P(dir), &m), 0) << dir;
	std::set<std::string> out;
	for (auto &[n, ino] : m)
		if (n != "." && n != "..")
			out.insert(n);
	return out;
}

std::set<std::string> names_in(const tree &t, const std::string &dir)
{
	std::set<std::string> out;
	std::string prefix = dir.empty() ? "" : dir + "/";
	auto add = [&](const std::string &p) {
		if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos && p != dir)
			out.insert(p.substr(prefix.size()));
	};
	for (auto &[p, b] : t.files)
		add(p);
	for (const std::string &p : t.dirs)
		add(p);
	return out;
}

} // namespace

// Every name, type, size and byte of the tree mtools wrote reads back, long
// names assembled; the root lists "." and ".." first; statfs counts
// clusters, and files only where the root has a fixed size.
TEST(Msdosfs, LinuxImagesReadBack)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	tree t = make_tree(src);
	for (const fat_kind &kind : fat_kinds()) {
		SCOPED_TRACE(kind.name);
		std::string img = mkfat(dir.path, kind, src);
		kernel_session k(KERNEL_BIN, { "--md-image", img });
		ufs_client d(k);
		ASSERT_EQ(fat_mount(d, MNT_RDONLY, { "win95", "" }), 0) << tail_of(k.console(), 10);
		for (const std::string &dd : { std::string(""), std::string("sub"), std::string("sub/deeper"),
			     std::string("many"), std::string("emptydir") })
			EXPECT_EQ(kls(d, dd), names_in(t, dd)) << "directory /" << dd;
		uint32_t fd;
		ASSERT_EQ(d.open(ROOT, &fd), 0);
		std::vector<std::string> order;
		bridge_read_dirents<1024>(d.c, fd, [&](uint32_t, uint8_t type, const std::string &name) {
			if (order.size() < 2)
				EXPECT_EQ(type, (uint8_t)SYS_DT_DIR) << name;
			order.push_back(name);
		});
		d.close(fd);
		ASSERT_GE(order.size(), 2u);
		EXPECT_EQ(order[0], ".");
		EXPECT_EQ(order[1], "..");
		for (auto &[p, b] : t.files) {
			std::string got;
			ASSERT_EQ(d.read_all(P(p), &got), 0) << p << tail_of(k.console(), 5);
			EXPECT_TRUE(got == b) << p << ": " << got.size() << " bytes, want " << b.size();
			ustat st = {};
			ASSERT_EQ(d.lstat(P(p), &st), 0) << p;
			EXPECT_EQ((uint64_t)st.st_size, b.size()) << p;
			EXPECT_EQ(st.st_mode & 0170000, 0100000) << p;
		}
		for (const std::string &p : t.dirs) {
			ustat st = {};
			ASSERT_EQ(d.lstat(P(p), &st), 0) << p;
			EXPECT_EQ(st.st_mode & 0170000, 040000) << p;
		}
		// Names are matched without regard to case, short forms too.
		std::string got;
		EXPECT_EQ(d.read_all(P("A.TXT"), &got), 0);
		EXPECT_EQ(got, t.files["a.txt"]);
		EXPECT_EQ(d.read_all(P("MIXED CASE LONG NAME.DATA"), &got), 0);
		EXPECT_EQ(d.read_all(P("sub/../sub/./cluster"), &got), 0);
		EXPECT_EQ(got, t.files["sub/cluster"]);
		ustatfs sf = {};
		ASSERT_EQ(d.statfs(ROOT, &sf), 0);
		EXPECT_EQ(sf.f_bsize, (uint64_t)kind.sec_per_clust * kind.sector);
		EXPECT_EQ(sf.f_files, kind.fat == 32 ? 0u : 512u);
		EXPECT_GT(sf.f_bfree, 0u);
		EXPECT_LT(sf.f_bfree, sf.f_blocks);
		ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
		// Without "win95" only the short names show.
		ASSERT_EQ(fat_mount(d), 0) << tail_of(k.console(), 10);
		std::set<std::string> shortnames = kls(d, "");
		EXPECT_EQ(shortnames.count("mixedc~1.dat"), 1u) << ::testing::PrintToString(shortnames);
		EXPECT_EQ(shortnames.count("Mixed Case Long Name.data"), 0u);
		EXPECT_EQ(d.read_all(P("mixedc~1.dat"), &got), 0);
		EXPECT_TRUE(got == t.files["Mixed Case Long Name.data"]);
		ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
	}
}

// Files made, grown, cut and moved by the kernel, with long names, names
// that share a short form and directories past one cluster: fsck.fat finds
// nothing to mend and mtools reads what a model of the tree holds.
TEST(Msdosfs, KernelWritesPassFsckAndReadBackThroughMtools)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	tree t = make_tree(src);
	for (const fat_kind &kind : fat_kinds()) {
		SCOPED_TRACE(kind.name);
		std::string img = mkfat(dir.path, kind, src);
		ASSERT_EQ(fsck_complaints(img), "");
		tree m = t;
		ustatfs sf = {};
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
			ufs_client d(k);
			ASSERT_EQ(fat_mount(d, 0, { "win95", "" }), 0) << tail_of(k.console(), 10);
			auto create = [&](const std::string &p, const std::string &b) {
				uint32_t fd;
				ASSERT_EQ(d.open_flags(P(p), SYS_O_RDWR | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd), 0)
				    << p << tail_of(k.console(), 5);
				ASSERT_EQ(d.write(fd, b), 0) << p;
				d.close(fd);
				m.files[p] = b;
			};
			create("new file with a long name.text", pattern(10000, 7));
			create("long file name one.txt", pattern(100, 8));
			create("long file name two.txt", pattern(200, 9));
			create("UPPER.TXT", "upper\n");
			create("sub/deeper/Nested New.bin", pattern(70000, 10));
			ASSERT_EQ(d.append(P("a.txt"), "appended\n"), 0);
			m.files["a.txt"] += "appended\n";
			// A write past the end leaves zeros in the gap.
			uint32_t fd;
			ASSERT_EQ(d.open_flags(P("hole.bin"), SYS_O_RDWR | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(d.pwrite(fd, "tail", 70001), 0);
			d.close(fd);
			m.files["hole.bin"] = std::string(70001, '\0') + "tail";
			ASSERT_EQ(d.open_flags(P("sub/deeper/big.bin"), SYS_O_RDWR, 0, &fd), 0);
			ASSERT_EQ(d.ftruncate(fd, 1000), 0);
			ASSERT_EQ(d.ftruncate(fd, 5000), 0);
			d.close(fd);
			m.files["sub/deeper/big.bin"] = m.files["sub/deeper/big.bin"].substr(0, 1000) + std::string(4000, '\0');
			ASSERT_EQ(pcall1(d, CALL_mkdir, P("new dir"), 0755), 0) << tail_of(k.console(), 5);
			m.dirs.insert("new dir");
			for (int i = 0; i < 70; i++)
				create("new dir/file with a longer name " + std::to_string(i), pattern((size_t)i, (uint32_t)i + 50));
			ASSERT_EQ(pcall(d, CALL_rename, P("new file with a long name.text"), P("new dir/moved here.text")), 0)
			    << tail_of(k.console(), 5);
			m.files["new dir/moved here.text"] = m.files["new file with a long name.text"];
			m.files.erase("new file with a long name.text");
			ASSERT_EQ(pcall(d, CALL_rename, P("thirteen_char"), P("renamed in place")), 0);
			m.files["renamed in place"] = m.files["thirteen_char"];
			m.files.erase("thirteen_char");
			// A directory to another parent: its ".." follows.
			ASSERT_EQ(pcall(d, CALL_rename, P("sub"), P("new dir/sub moved")), 0) << tail_of(k.console(), 5);
			for (const char *p : { "sub", "sub/deeper" }) {
				m.dirs.erase(p);
				m.dirs.insert(std::string("new dir/sub moved") + (p + 3));
			}
			tree moved;
			for (auto &[p, b] : m.files)
				moved.files[p.compare(0, 4, "sub/") == 0 ? "new dir/sub moved/" + p.substr(4) : p] = b;
			m.files = moved.files;
			std::string got;
			ASSERT_EQ(d.read_all(P("new dir/sub moved/../sub moved/deeper/big.bin"), &got), 0);
			EXPECT_TRUE(got == m.files["new dir/sub moved/deeper/big.bin"]);
			// An existing target is replaced.
			ASSERT_EQ(pcall(d, CALL_rename, P("long file name two.txt"), P("long file name one.txt")), 0);
			m.files["long file name one.txt"] = m.files["long file name two.txt"];
			m.files.erase("long file name two.txt");
			ASSERT_EQ(pcall1(d, CALL_unlink, P("README")), 0);
			m.files.erase("README");
			ASSERT_EQ(pcall1(d, CALL_rmdir, P("emptydir")), 0) << tail_of(k.console(), 5);
			m.dirs.erase("emptydir");
			for (int i = 0; i < 90; i += 3) {
				std::string p = "many/entry number " + std::to_string(i) + " of many.txt";
				ASSERT_EQ(pcall1(d, CALL_unlink, P(p)), 0) << p;
				m.files.erase(p);
			}
			create("many/a new name where old ones were removed", pattern(3000, 11));
			// The kernel reads its own writes before they reach the disk.
			for (auto &[p, b] : m.files) {
				ASSERT_EQ(d.read_all(P(p), &got), 0) << p;
				EXPECT_TRUE(got == b) << p << ": " << got.size() << " bytes, want " << b.size();
			}
			for (const std::string &dd : { std::string(""), std::string("new dir"), std::string("many") })
				EXPECT_EQ(kls(d, dd), names_in(m, dd)) << "directory /" << dd;
			ASSERT_EQ(d.statfs(ROOT, &sf), 0);
			ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 10);
		}
		EXPECT_EQ(fsck_complaints(img), "");
		EXPECT_EQ((int64_t)sf.f_bfree, fsck_free_clusters(img)) << "statfs's free count before the unmount";
		for (auto &[p, b] : m.files) {
			std::string got;
			ASSERT_TRUE(mtype(img, "/" + p, &got)) << p;
			EXPECT_TRUE(got == b) << p << ": " << got.size() << " bytes, want " << b.size();
		}
		for (const std::string &dd : { std::string(""), std::string("new dir"), std::string("many"),
			     std::string("new dir/sub moved") })
			EXPECT_EQ(mls(img, "/" + dd), names_in(m, dd)) << "directory /" << dd;
	}
}
