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
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(fat_mount(d, MNT_RDONLY, { "win95", "" }), 0) << tail_of(k.console(), 10);
		for (const std::string &dd : { std::string(""), std::string("sub"), std::string("sub/deeper"),
			     std::string("many"), std::string("emptydir") })
			EXPECT_EQ(kls(d, dd), names_in(t, dd)) << "directory /" << dd;
		uint32_t fd;
		ASSERT_EQ(d.open(ROOT, &fd), 0);
		std::vector<std::string> order;
		bridge_read_dirents<1024>(d.c, fd, [&](uint32_t, uint8_t type, const std::string &name) {
			if (order.size() < 2) {
				EXPECT_EQ(type, (uint8_t)SYS_DT_DIR) << name;
			}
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
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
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

namespace {

int call_path(ufs_client &d, uint32_t number, const std::string &a, uint32_t v = 0, uint32_t w = 0, uint32_t *rv = nullptr)
{
	libsyscall::result r = d.c.call(number, { ufs_client::path_arg(a), arg::value_of(v), arg::value_of(w) });
	if (rv != nullptr)
		*rv = r.rv0;
	return r.error;
}

int create_file(ufs_client &d, const std::string &p)
{
	uint32_t fd;
	int error = d.open_flags(P(p), SYS_O_RDWR | SYS_O_CREAT, 0644, &fd);
	if (error == 0)
		d.close(fd);
	return error;
}

} // namespace

// What FAT cannot store or do is refused with the errors callers expect,
// and the volume stays sound for fsck.fat.
TEST(Msdosfs, RefusedOperations)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	tree t = make_tree(src);
	const fat_kind kind = { "FAT16", 16, 16384, 4, 512 };
	std::string img = mkfat(dir.path, kind, src);
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(fat_mount(d, 0, { "win95", "" }), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		ASSERT_EQ(d.open_flags(P("a.txt"), SYS_O_RDWR, 0, &fd), 0);
		struct {
			const char *what;
			std::function<int()> op;
			int want;
		} cases[] = {
			{ "link", [&] { return pcall(d, CALL_link, P("a.txt"), P("a hard link")); }, SYS_EOPNOTSUPP },
			{ "symlink", [&] { return pcall(d, CALL_symlink, "a.txt", P("a symlink")); }, SYS_EOPNOTSUPP },
			{ "mkfifo", [&] { return call_path(d, CALL_mkfifo, P("a fifo"), 0644); }, SYS_EINVAL },
			{ "rename of a directory below itself", [&] { return pcall(d, CALL_rename, P("sub"), P("sub/deeper/x")); },
			    SYS_EINVAL },
			{ "rmdir of a directory with files", [&] { return call_path(d, CALL_rmdir, P("sub")); }, SYS_ENOTEMPTY },
			{ "unlink of a directory", [&] { return call_path(d, CALL_unlink, P("emptydir")); }, SYS_EPERM },
			{ "chown to another owner", [&] { return call_path(d, CALL_chown, P("a.txt"), 5, 0); }, SYS_EINVAL },
			{ "chown to the mount's owner", [&] { return call_path(d, CALL_chown, P("a.txt"), 0, 0); }, 0 },
			{ "a name no FAT name holds", [&] { return create_file(d, "bad*name"); }, SYS_EINVAL },
			{ "a write past 4 GiB", [&] { return d.pwrite(fd, "xy", 0xffffffffll); }, SYS_EFBIG },
			{ "a write to 4 GiB exactly", [&] { return d.pwrite(fd, "x", 0xfffffffell + 1); }, SYS_EFBIG },
		};
		for (auto &c : cases)
			EXPECT_EQ(c.op(), c.want) << c.what << tail_of(k.console(), 4);
		d.close(fd);
		// Read-only is the owner-write bit: the mode shows 0555 then.
		ustat st = {};
		ASSERT_EQ(call_path(d, CALL_chmod, P("a.txt"), 0444), 0);
		ASSERT_EQ(d.lstat(P("a.txt"), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0555);
		ASSERT_EQ(call_path(d, CALL_chmod, P("a.txt"), 0644), 0);
		ASSERT_EQ(d.lstat(P("a.txt"), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, 0777);
		uint32_t rv = 0;
		ASSERT_EQ(call_path(d, CALL_pathconf, P("a.txt"), SYS__PC_NAME_MAX, 0, &rv), 0);
		EXPECT_EQ(rv, 255u);
		ASSERT_EQ(call_path(d, CALL_pathconf, P("a.txt"), SYS__PC_LINK_MAX, 0, &rv), 0);
		EXPECT_EQ(rv, 1u);
		// A listing buffer smaller than one slot.
		ASSERT_EQ(d.open(ROOT, &fd), 0);
		uint8_t small[16];
		uint32_t base = 0;
		EXPECT_EQ(d.c.call(CALL_getdirentries, { arg::value_of(fd), arg::out(small, sizeof(small)), arg::value_of(sizeof(small)),
						       arg::out(&base, 4) }).error,
		    SYS_EINVAL);
		d.close(fd);
		// Names alike take generation numbers; a name that converts
		// exactly takes none.
		ASSERT_EQ(create_file(d, "Two Names Alike 1.txt"), 0);
		ASSERT_EQ(create_file(d, "Two Names Alike 2.txt"), 0);
		ASSERT_EQ(create_file(d, "EXACT.TXT"), 0);
		// Down to read-only and a sync, back up and a change.
		std::vector<const char *> upd = { "fstype", "msdosfs", "fspath", "/", "from", "/dev/md0", "update", "", "win95", "" };
		std::vector<const char *> ro = upd, rw = upd;
		ro.insert(ro.end(), { "ro", "" });
		rw.insert(rw.end(), { "rw", "" });
		ASSERT_EQ(d.nmount(ro, MNT_RDONLY), 0) << tail_of(k.console(), 6);
		EXPECT_EQ(create_file(d, "after the downgrade"), SYS_EROFS);
		EXPECT_EQ(d.c.call(CALL_sync, {}).error, 0);
		ASSERT_EQ(d.nmount(rw, 0), 0) << tail_of(k.console(), 6);
		EXPECT_EQ(create_file(d, "after the upgrade"), 0) << tail_of(k.console(), 6);
		std::vector<const char *> other = { "fstype", "msdosfs", "fspath", "/", "from", "/dev/md1", "update", "" };
		// Another device is refused (mounted over "/", its name is not
		// found at all).
		int e = d.nmount(other, 0);
		EXPECT_TRUE(e == SYS_EINVAL || e == SYS_ENOENT) << "an update naming another device: " << e;
		ASSERT_EQ(fat_unmount(d), 0);
		// Read-only, nothing is changed.
		ASSERT_EQ(fat_mount(d, MNT_RDONLY, { "win95", "" }), 0);
		EXPECT_EQ(create_file(d, "new"), SYS_EROFS);
		EXPECT_EQ(call_path(d, CALL_unlink, P("a.txt")), SYS_EROFS);
		ASSERT_EQ(fat_unmount(d), 0);
		// Without "win95" a FAT16 name is at most 8.3.
		ASSERT_EQ(fat_mount(d, MNT_RDONLY), 0);
		ASSERT_EQ(call_path(d, CALL_pathconf, P("a.txt"), SYS__PC_NAME_MAX, 0, &rv), 0);
		EXPECT_EQ(rv, 12u);
		ASSERT_EQ(fat_unmount(d), 0);
	}
	EXPECT_EQ(fsck_complaints(img), "");
	program_run listing = mtools_sh("mdir -a -i " + sh_quote(img) + " ::/");
	for (const char *line : { "TWONAM~1 TXT", "TWONAM~2 TXT", "EXACT    TXT" })
		EXPECT_NE(listing.out.find(line), std::string::npos) << line << "\n" << listing.out;
	// A FAT12 root of 16 slots fills up: the create after the last free
	// slot is refused, and the files made before stay sound.
	const fat_kind tiny = { "FAT12-tiny-root", 12, 1024, 1, 512 };
	std::string timg = dir.path + "/tiny.img";
	program_run r = run_program("/usr/sbin/mkfs.fat", { "-C", "-F", "12", "-r", "16", "-n", "KTEST", timg, "1024" });
	ASSERT_EQ(r.status, 0) << r.err;
	(void)tiny;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", timg + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(fat_mount(d, 0, { "win95", "" }), 0) << tail_of(k.console(), 10);
		int made = 0, error = 0;
		for (int i = 0; i < 20 && error == 0; i++)
			if ((error = create_file(d, "F" + std::to_string(i))) == 0)
				made++;
		EXPECT_EQ(error, SYS_ENOSPC) << tail_of(k.console(), 4);
		EXPECT_EQ(made, 15) << "16 slots, one the volume label's";
		EXPECT_EQ(pcall1(d, CALL_mkdir, P("D"), 0755), SYS_ENOSPC);
		// Space in subdirectories is not the root's.
		ASSERT_EQ(call_path(d, CALL_unlink, P("F0")), 0);
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("D"), 0755), 0);
		for (int i = 0; i < 40; i++)
			ASSERT_EQ(create_file(d, "D/inside " + std::to_string(i)), 0) << i;
		ASSERT_EQ(fat_unmount(d), 0);
	}
	EXPECT_EQ(fsck_complaints(timg), "");
}

// A damaged image gives errors, never a crash or a hang: boot sectors the
// geometry checks refuse, chains that leave the volume, loop or meet a free
// cluster, entries that point back at their own directory, long-name
// entries out of order. The kernel answers every later call.
TEST(Msdosfs, DamagedImagesGiveErrors)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	tree t = make_tree(src);
	const fat_kind k16 = { "FAT16", 16, 16384, 4, 512 };
	const fat_kind k32 = { "FAT32", 32, 40960, 1, 512 };
	std::string img16 = mkfat(dir.path, k16, src);
	std::string img32 = mkfat(dir.path, k32, src);
	auto sub_cluster = [](fat_image &im) { return im.start(im.entry(0, "SUB        ")); };
	auto big = [](fat_image &im, uint32_t sub) {
		fat_dirent *deeper = im.entry(sub, "DEEPER     ");
		return im.entry(im.start(deeper), "BIG     BIN");
	};
	struct damage {
		const char *what;
		bool fat32;
		std::function<void(fat_image &)> patch;
		int mount_error;
		std::function<void(ufs_client &, kernel_session &)> check;
	};
	auto read_gives = [](const std::string &p, std::vector<int> ok) {
		return [p, ok](ufs_client &d, kernel_session &k) {
			std::string got;
			int e = d.read_all(P(p), &got);
			EXPECT_NE(std::find(ok.begin(), ok.end(), e), ok.end()) << p << " answered " << e << tail_of(k.console(), 5);
		};
	};
	std::vector<damage> cases = {
		{ "bytes per sector 256", false, [](fat_image &im) { putushort(im.boot()->bytes_per_sector, 256); }, SYS_EINVAL, nullptr },
		{ "sectors per track 64", false, [](fat_image &im) { putushort(im.boot()->sectors_per_track, 64); }, SYS_EINVAL, nullptr },
		{ "no heads", false, [](fat_image &im) { putushort(im.boot()->heads, 0); }, SYS_EINVAL, nullptr },
		{ "3 sectors per cluster", false, [](fat_image &im) { im.boot()->sectors_per_cluster = 3; }, SYS_EINVAL, nullptr },
		{ "no FATs", false, [](fat_image &im) { im.boot()->nfats = 0; }, SYS_EINVAL, nullptr },
		{ "a volume larger than its disk", false,
		    [](fat_image &im) {
			    putushort(im.boot()->total_sectors16, 0);
			    putulong(im.boot()->total_sectors32, 0x00ffffff);
		    },
		    SYS_EINVAL, nullptr },
		{ "FAT32 version 1", true, [](fat_image &im) { putushort(im.boot()->fs_version, 1); }, SYS_EINVAL,
		    [](ufs_client &, kernel_session &k) {
			    EXPECT_NE(k.console().find("mountmsdosfs(): bad FAT32 filesystem"), std::string::npos);
		    } },
		{ "FAT32 root cluster off the volume", true, [](fat_image &im) { putulong(im.boot()->root_cluster, 0x0ffffff0); },
		    SYS_EINVAL, nullptr },
		{ "FAT32 root chain looping", true, [](fat_image &im) { im.set_fat(im.rootclust, im.rootclust); }, SYS_EIO, nullptr },
		{ "a file chain leaving the volume", false,
		    [&](fat_image &im) { im.set_fat(im.start(big(im, sub_cluster(im))), 0xfff0); }, 0,
		    read_gives("sub/deeper/big.bin", { SYS_EIO }) },
		{ "a file chain meeting a free cluster", false,
		    [&](fat_image &im) { im.set_fat(im.start(big(im, sub_cluster(im))) + 3, 0); }, 0,
		    read_gives("sub/deeper/big.bin", { SYS_EIO }) },
		{ "a file starting off the volume", true,
		    [&](fat_image &im) {
			    fat_dirent *e = big(im, sub_cluster(im));
			    putushort(e->start_cluster, 0xfff0);
			    putushort(e->high_cluster, 0x0fff);
		    },
		    0, read_gives("sub/deeper/big.bin", { SYS_EIO }) },
		{ "a file chain looping", false,
		    [&](fat_image &im) {
			    uint32_t c = im.start(big(im, sub_cluster(im)));
			    im.set_fat(c + 5, c);
		    },
		    0,
		    [&](ufs_client &d, kernel_session &k) {
			    read_gives("sub/deeper/big.bin", { 0, SYS_EIO })(d, k);
			    // Freed, the loop ends where it comes round.
			    EXPECT_EQ(call_path(d, CALL_unlink, P("sub/deeper/big.bin")), 0) << tail_of(k.console(), 5);
		    } },
		{ "a directory chain looping", false, [&](fat_image &im) { uint32_t s = sub_cluster(im); im.set_fat(s, s); }, 0,
		    [&](ufs_client &d, kernel_session &k) {
			    read_gives("sub/cluster", { SYS_EIO })(d, k);
			    std::string got;
			    EXPECT_EQ(d.read_all(P("a.txt"), &got), 0);
		    } },
		{ "an entry naming its own directory", true,
		    [&](fat_image &im) {
			    uint32_t s = sub_cluster(im);
			    fat_dirent *e = im.entry(s, "CLUSTER    ");
			    memcpy(e->name, "LOOP       ", 11);
			    e->attr = ATTR_DIRECTORY;
			    putushort(e->start_cluster, (uint16_t)s);
			    putushort(e->high_cluster, (uint16_t)(s >> 16));
		    },
		    0,
		    [&](ufs_client &d, kernel_session &k) {
			    ustat st = {};
			    EXPECT_EQ(d.lstat(P("sub/loop/loop/loop/deeper"), &st), 0) << tail_of(k.console(), 5);
			    EXPECT_EQ(st.st_mode & 0170000, 040000);
			    EXPECT_EQ(kls(d, "sub/loop").count("deeper"), 1u);
		    } },
		{ "a dot-dot naming its own directory", true,
		    [&](fat_image &im) {
			    uint32_t s = sub_cluster(im);
			    fat_dirent *dd = im.slots(s)[1];
			    putushort(dd->start_cluster, (uint16_t)s);
			    putushort(dd->high_cluster, (uint16_t)(s >> 16));
		    },
		    0,
		    [&](ufs_client &d, kernel_session &k) {
			    // The entry is the directory itself; the name cache may
			    // answer ".." with the parent it saw first.
			    ustat st = {};
			    EXPECT_EQ(d.lstat(P("sub/.."), &st), 0) << tail_of(k.console(), 5);
			    EXPECT_EQ(st.st_mode & 0170000, 040000);
			    EXPECT_EQ(d.lstat(P("sub/cluster"), &st), 0);
			    // A rename below it walks the ".." chain and stops.
			    int e = pcall(d, CALL_rename, P("many"), P("sub/many"));
			    EXPECT_TRUE(e == 0 || e == SYS_ENOTDIR) << e;
		    } },
		{ "long-name entries out of order", false,
		    [&](fat_image &im) {
			    for (fat_dirent *e : im.slots(0))
				    if (e->attr == ATTR_WIN95 && (e->name[0] & WIN_LAST))
					    e->name[0] = (uint8_t)(WIN_LAST | 7);
		    },
		    0,
		    [&](ufs_client &d, kernel_session &k) {
			    std::set<std::string> names = kls(d, "");
			    EXPECT_EQ(names.count("Mixed Case Long Name.data"), 0u);
			    // The short name as stored: the long-name mount keeps its case.
			    EXPECT_EQ(names.count("MIXEDC~1.DAT"), 1u) << ::testing::PrintToString(names);
			    read_gives("mixedc~1.dat", { 0 })(d, k);
		    } },
		{ "a slash inside a long name", false,
		    [&](fat_image &im) {
			    for (fat_dirent *e : im.slots(0))
				    if (e->attr == ATTR_WIN95)
					    putushort(((fat_lfn_entry *)e)->part1, '/');
		    },
		    0,
		    [&](ufs_client &d, kernel_session &k) {
			    std::set<std::string> names = kls(d, "");
			    for (const std::string &n : names)
				    EXPECT_EQ(n.find('/'), std::string::npos) << n;
			    read_gives("Mixed Case Long Name.data", { SYS_ENOENT })(d, k);
		    } },
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.what);
		fat_image im(c.fat32 ? img32 : img16);
		c.patch(im);
		std::string img = dir.path + "/damaged.img";
		im.save(img);
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		EXPECT_EQ(fat_mount(d, 0, { "win95", "" }), c.mount_error) << tail_of(k.console(), 6);
		if (c.mount_error == 0) {
			if (c.check)
				c.check(d, k);
			ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 6);
		} else if (c.check)
			c.check(d, k);
		ustatfs sf = {};
		EXPECT_EQ(d.statfs("/", &sf), 0) << "the kernel answers after the damage";
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 10);
	}
}

// Names outside ASCII through the conversion module ("kiconv" with the
// long-name, local and short-name sets): long names mtools wrote list and
// look up in the local set, case aside, a character the set lacks as "?";
// short names come through the short-name set; without it the built-in
// tables give ISO 8859-1. A set not known, or one not given, fails the
// mount.
TEST(Msdosfs, NamesConvertThroughTheCharacterSets)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	// A long name of 40 two-byte characters: pieces of 26 bytes.
	std::string longcyr;
	for (int i = 0; i < 40; i++)
		longcyr += "\xd0\xb4";
	const std::vector<std::string> names = { "caf\xc3\xa9 au lait.txt", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt",
		"\xe6\x97\xa5\xe6\x9c\xac.txt", "plain.txt", longcyr + ".txt" };
	for (size_t i = 0; i < names.size(); i++)
		put(src + "/" + names[i], pattern(100 + i, (uint32_t)i));
	const fat_kind kind = { "FAT16", 16, 16384, 4, 512 };
	std::string img = mkfat(dir.path, kind, src);
	ASSERT_EQ(mls(img, "/"), std::set<std::string>(names.begin(), names.end()));
	struct mount_case {
		const char *what;
		std::vector<const char *> opts;
		int want;
		std::set<std::string> shown;
		std::map<std::string, size_t> files;   // a name looked up and the source it reads as
	};
	const std::vector<const char *> utf8 = { "win95", "", "kiconv", "", "cs_win", "UTF-16BE", "cs_local", "UTF-8",
		"cs_dos", "CP850" };
	const mount_case cases[] = {
		{ "no conversion", { "win95", "" }, 0,
		    { "caf\xe9 au lait.txt", "??????.txt", "??.txt", "plain.txt", std::string(40, '?') + ".txt" },
		    { { "caf\xe9 au lait.txt", 0 }, { "CAF\xc9 AU LAIT.TXT", 0 }, { "plain.txt", 3 } } },
		{ "UTF-8", utf8, 0, std::set<std::string>(names.begin(), names.end()),
		    { { names[0], 0 }, { names[1], 1 }, { names[2], 2 }, { names[4], 4 },
			{ "CAF\xc3\x89 AU LAIT.TXT", 0 }, { "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.TXT", 1 } } },
		{ "KOI8-R", { "win95", "", "kiconv", "", "cs_win", "UCS-2BE", "cs_local", "KOI8-R", "cs_dos", "CP866" }, 0,
		    { "caf? au lait.txt", "\xd0\xd2\xc9\xd7\xc5\xd4.txt", "??.txt", "plain.txt", std::string(40, '\xc4') + ".txt" },
		    { { "\xd0\xd2\xc9\xd7\xc5\xd4.txt", 1 }, { "\xf0\xf2\xe9\xf7\xe5\xf4.txt", 1 }, { "plain.txt", 3 },
			{ std::string(40, '\xc4') + ".txt", 4 } } },
		// Short names only: the cp850 short name in the local set, lower case.
		{ "short names, UTF-8", { "kiconv", "", "cs_win", "UTF-16BE", "cs_local", "UTF-8", "cs_dos", "CP850" }, 0,
		    { "caf\xc3\xa9" "au~1.txt", "______.txt", "__.txt", "plain.txt", "______~1.txt" },
		    { { "caf\xc3\xa9" "au~1.txt", 0 }, { "plain.txt", 3 } } },
		{ "short names, no conversion", {}, 0,
		    { "caf\xe9" "au~1.txt", "______.txt", "__.txt", "plain.txt", "______~1.txt" },
		    { { "caf\xe9" "au~1.txt", 0 } } },
		{ "a set not known", { "kiconv", "", "cs_win", "UTF-16BE", "cs_local", "EBCDIC", "cs_dos", "CP850" },
		    SYS_EINVAL, {}, {} },
		{ "no short-name set", { "kiconv", "", "cs_win", "UTF-16BE", "cs_local", "UTF-8" }, SYS_EINVAL, {}, {} },
	};
	for (const mount_case &c : cases) {
		SCOPED_TRACE(c.what);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		int error = fat_mount(d, MNT_RDONLY, c.opts);
		if (c.want != 0) {
			EXPECT_EQ(error, c.want);
			continue;
		}
		ASSERT_EQ(error, 0) << tail_of(k.console(), 10);
		EXPECT_EQ(kls(d, ""), c.shown);
		for (const auto &[name, i] : c.files) {
			std::string got;
			ASSERT_EQ(d.read_all(P(name), &got), 0) << name;
			EXPECT_TRUE(got == pattern(100 + i, (uint32_t)i)) << name;
		}
		ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 10);
	}
}

// Names outside ASCII written by the kernel through the conversion module
// (create, mkdir, rename, long names over several entries): fsck.fat finds
// nothing to mend, mtools lists and reads them as UTF-8, and the short
// names are the short-name set's upper case. A name with a character the
// long-name set cannot hold, or bytes that are no character of the local
// set, is refused.
TEST(Msdosfs, KernelWritesNamesThroughTheCharacterSets)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	put(src + "/\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", "hello\n");
	const fat_kind kind = { "FAT32", 32, 40960, 1, 512 };
	std::string img = mkfat(dir.path, kind, src);
	std::string longname;
	// 232 bytes, 132 characters: 11 long-name entries.
	for (int i = 0; i < 25; i++)
		longname += "\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0 ";   // "ёлка "
	longname += "end.txt";
	std::map<std::string, std::string> want = {
		{ "/na\xc3\xafve r\xc3\xa9sum\xc3\xa9.txt", "one" },
		{ "/" + longname, pattern(5000, 1) },
		{ "/\xd0\xba\xd0\xb0\xd1\x82\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "two" },
		{ "/\xd0\xb7\xd0\xb4\xd1\x80\xd0\xb0\xd0\xb2\xd1\x81\xd1\x82\xd0\xb2\xd1\x83\xd0\xb9.txt", "hello\n" },
	};
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(fat_mount(d, 0, { "win95", "", "kiconv", "", "cs_win", "UTF-16BE", "cs_local", "UTF-8", "cs_dos",
					      "CP850" }),
		    0) << tail_of(k.console(), 10);
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("\xd0\xba\xd0\xb0\xd1\x82\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3"), 0755), 0)
		    << tail_of(k.console(), 5);
		for (const auto &[p, b] : want) {
			if (b == "hello\n")
				continue;
			uint32_t fd;
			ASSERT_EQ(d.open_flags(ROOT + p, SYS_O_RDWR | SYS_O_CREAT, 0644, &fd), 0) << p << tail_of(k.console(), 5);
			ASSERT_EQ(d.write(fd, b), 0) << p;
			d.close(fd);
		}
		ASSERT_EQ(pcall(d, CALL_rename, P("\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2.txt"),
			      ROOT + "/\xd0\xb7\xd0\xb4\xd1\x80\xd0\xb0\xd0\xb2\xd1\x81\xd1\x82\xd0\xb2\xd1\x83\xd0\xb9.txt"),
		    0) << tail_of(k.console(), 5);
		struct {
			const char *what;
			std::string name;
		} refused[] = {
			{ "a character past the long-name set", "smile \xf0\x9f\x98\x80.txt" },
			{ "bytes that are no UTF-8", "bad \xff\xfe.txt" },
			{ "a lone continuation byte", "bad \x80.txt" },
		};
		for (const auto &r : refused) {
			uint32_t fd;
			EXPECT_EQ(d.open_flags(P(r.name), SYS_O_RDWR | SYS_O_CREAT, 0644, &fd), SYS_EINVAL) << r.what;
		}
		for (const auto &[p, b] : want) {
			std::string got;
			ASSERT_EQ(d.read_all(ROOT + p, &got), 0) << p;
			EXPECT_TRUE(got == b) << p;
		}
		ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 10);
	}
	EXPECT_EQ(fsck_complaints(img), "");
	for (const auto &[p, b] : want) {
		std::string got;
		ASSERT_TRUE(mtype(img, p, &got)) << p;
		EXPECT_TRUE(got == b) << p;
	}
	EXPECT_EQ(mls(img, "/"), (std::set<std::string>{ want.begin()->first.substr(1), longname,
				       "\xd0\xba\xd0\xb0\xd1\x82\xd0\xb0\xd0\xbb\xd0\xbe\xd0\xb3",
				       "\xd0\xb7\xd0\xb4\xd1\x80\xd0\xb0\xd0\xb2\xd1\x81\xd1\x82\xd0\xb2\xd1\x83\xd0\xb9.txt" }));
	// The short name: cp850 upper case, a generation number after it.
	fat_image fi(img);
	EXPECT_NE(fi.entry(0, "NA\xd8VER~1TXT"), nullptr);
}
