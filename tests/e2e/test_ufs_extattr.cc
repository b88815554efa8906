// Extended attributes of UFS2 files on build/kernel: set, get, list and
// delete in the user and system name spaces through the system calls of a
// bridge client (root, and a second one as uid 1000), kept on the image
// across a restart, laid out there as records the test reads back itself,
// and their blocks freed with the last attribute or the file. UFS1 keeps
// none.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/ufs/ufs/extattr.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

const uint32_t USER = SYS_EXTATTR_NAMESPACE_USER, SYSTEM = SYS_EXTATTR_NAMESPACE_SYSTEM;

struct ea_client : ufs_client {
	using ufs_client::ufs_client;
	int set(const std::string &p, uint32_t ns, const std::string &name, const std::string &val)
	{
		return c.call(CALL_extattr_set_file, { path_arg(p), arg::value_of(ns), path_arg(name),
						       arg::in(val.data(), (uint32_t)val.size()), arg::value_of((uint32_t)val.size()) })
		    .error;
	}
	int get(const std::string &p, uint32_t ns, const std::string &name, std::string *out)
	{
		char buf[20000];
		libsyscall::result r = c.call(CALL_extattr_get_file,
		    { path_arg(p), arg::value_of(ns), path_arg(name), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
		if (r.error == 0)
			out->assign(buf, r.rv0);
		return r.error;
	}
	// With no buffer: the size alone.
	int size(const std::string &p, uint32_t ns, const std::string &name, uint32_t *n)
	{
		libsyscall::result r = c.call(CALL_extattr_get_file,
		    { path_arg(p), arg::value_of(ns), path_arg(name), arg::value_of(0), arg::value_of(0) });
		*n = r.rv0;
		return r.error;
	}
	int list(const std::string &p, uint32_t ns, std::string *out)
	{
		char buf[4096];
		libsyscall::result r =
		    c.call(CALL_extattr_list_file, { path_arg(p), arg::value_of(ns), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
		if (r.error == 0)
			out->assign(buf, r.rv0);
		return r.error;
	}
	int list_size(const std::string &p, uint32_t ns, uint32_t *n)
	{
		libsyscall::result r =
		    c.call(CALL_extattr_list_file, { path_arg(p), arg::value_of(ns), arg::value_of(0), arg::value_of(0) });
		*n = r.rv0;
		return r.error;
	}
	int del(const std::string &p, uint32_t ns, const std::string &name)
	{
		return c.call(CALL_extattr_delete_file, { path_arg(p), arg::value_of(ns), path_arg(name) }).error;
	}
	uint64_t bfree()
	{
		ustatfs sf = {};
		EXPECT_EQ(statfs(ROOT, &sf), 0);
		return sf.f_bfree;
	}
};

// The records of an inode's area as the image holds them: name space and
// name to content, each record's paddings checked to be zero.
std::map<std::pair<int, std::string>, std::string> image_records(ufs_image &im, uint32_t ino, int *extsize)
{
	std::map<std::pair<int, std::string>, std::string> out;
	auto *d = (dinode_v2 *)im.inode(ino);
	*extsize = d->dino_extsize;
	std::string area;
	int64_t bsize = im.fs->fs_blocksize;
	for (int i = 0; i * bsize < d->dino_extsize; i++) {
		int64_t n = std::min<int64_t>(bsize, d->dino_extsize - i * bsize);
		area.append(&im.bytes[(size_t)(d->dino_extblocks[i] * im.fs->fs_fragsize)], (size_t)n);
	}
	size_t at = 0;
	while (at + sizeof(ea_record_header) <= area.size()) {
		ea_record_header h;
		memcpy(&h, area.data() + at, sizeof(h));
		uint32_t len = h.length[0] | h.length[1] << 8 | h.length[2] << 16 | (uint32_t)h.length[3] << 24;
		EXPECT_EQ(len % 8, 0u);
		EXPECT_LE(at + len, area.size());
		if (len == 0 || at + len > area.size())
			break;
		size_t name_end = at + sizeof(h) + h.name_length, content = name_end + (size_t)ea_name_pad(h.name_length);
		EXPECT_EQ(content % 8, 0u);
		EXPECT_LT(h.content_pad, 8);
		size_t clen = at + len - content - h.content_pad;
		EXPECT_EQ(area.substr(name_end, content - name_end), std::string(content - name_end, '\0'));
		EXPECT_EQ(area.substr(at + len - h.content_pad, h.content_pad), std::string(h.content_pad, '\0'));
		out[{ h.name_space, area.substr(at + sizeof(h), h.name_length) }] = area.substr(content, clen);
		at += len;
	}
	EXPECT_EQ(at, area.size()) << "records do not fill the area";
	return out;
}

uint32_t inode_of(ea_client &d, const std::string &p)
{
	ustat st = {};
	EXPECT_EQ(d.lstat(p, &st), 0);
	return (uint32_t)st.st_ino;
}

std::string ea_pattern(size_t n, char seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)(seed + i * 7);
	return s;
}

} // namespace

// Records of every padding case go in, grow and shrink around their
// neighbours, and spill into the second block; a set past two blocks is
// refused and changes nothing. A restart reads them all back; the image
// holds exactly those records, its checker finds every area block owned
// once and marked used, and the last delete (and a removed file) gives the
// space back.
TEST(UfsExtattr, AttributesKeepTheirRecordsAcrossARestartAndFreeTheirBlocks)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/f", 3000, 1);
	write_file(src + "/g", 10, 2);
	std::string img = makefs(dir.path, src, 2, 4096, 512);
	const std::string F = ROOT + "/f", G = ROOT + "/g";
	std::map<std::pair<int, std::string>, std::string> want = {
		{ { USER, "a" }, "" },                      // p = 0, q = 0
		{ { USER, "bb" }, "x" },                    // p = 7, q = 7
		{ { USER, "eight" }, "12345678" },          // q = 0
		{ { SYSTEM, "a" }, "the system's own" },    // same name, other space
		{ { USER, std::string(254, 'n') }, "the longest name the calls take" },
	};
	uint32_t ino_f = 0;
	uint64_t free_before = 0;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ea_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		free_before = d.bfree();
		ino_f = inode_of(d, F);
		for (auto &[key, val] : want)
			ASSERT_EQ(d.set(F, key.first, key.second, val), 0) << key.second << tail_of(k.console(), 10);
		// Grown in place past its neighbours, then shrunk.
		ASSERT_EQ(d.set(F, USER, "bb", ea_pattern(300, 'b')), 0);
		ASSERT_EQ(d.set(F, USER, "bb", "shorter"), 0);
		want[{ USER, "bb" }] = "shorter";
		// Into the second block of the area.
		want[{ USER, "big" }] = ea_pattern(5000, 'B');
		ASSERT_EQ(d.set(F, USER, "big", want[{ USER, "big" }]), 0) << tail_of(k.console(), 10);
		// Past two blocks: refused, nothing changed.
		EXPECT_EQ(d.set(F, USER, "huge", ea_pattern(8000, 'h')), SYS_ENOSPC);
		EXPECT_EQ(d.set(F, USER, "big", ea_pattern(8000, 'h')), SYS_ENOSPC);
		for (auto &[key, val] : want) {
			std::string got;
			ASSERT_EQ(d.get(F, key.first, key.second, &got), 0) << key.second;
			EXPECT_EQ(got, val) << key.second;
			uint32_t n = 0;
			ASSERT_EQ(d.size(F, key.first, key.second, &n), 0);
			EXPECT_EQ(n, val.size());
		}
		std::string got;
		EXPECT_EQ(d.get(F, USER, "huge", &got), SYS_ENOATTR);
		EXPECT_EQ(d.get(F, USER, "eigh", &got), SYS_ENOATTR);
		EXPECT_EQ(d.del(F, SYSTEM, "bb"), SYS_ENOATTR);
		EXPECT_EQ(d.get(G, USER, "a", &got), SYS_ENOATTR);
		ASSERT_EQ(d.set(G, USER, "g", "on g"), 0);
		EXPECT_EQ(k.stop(), 0);
	}
	{
		ufs_image im(img);
		EXPECT_EQ(image_damage(im), std::vector<std::string>());
		int extsize = 0;
		EXPECT_EQ(image_records(im, ino_f, &extsize), want);
		EXPECT_GT(extsize, 4096);
		auto *d = (dinode_v2 *)im.inode(ino_f);
		EXPECT_NE(d->dino_extblocks[1], 0);
	}
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ea_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		for (auto &[key, val] : want) {
			std::string got;
			ASSERT_EQ(d.get(F, key.first, key.second, &got), 0) << key.second;
			EXPECT_EQ(got, val) << key.second;
		}
		// Each name with its length byte in front, per name space.
		std::string names;
		ASSERT_EQ(d.list(F, SYSTEM, &names), 0);
		EXPECT_EQ(names, std::string("\x01" "a"));
		ASSERT_EQ(d.list(F, USER, &names), 0);
		std::map<std::string, int> listed;
		for (size_t at = 0; at < names.size(); at += 1 + (uint8_t)names[at])
			listed[names.substr(at + 1, (uint8_t)names[at])]++;
		std::map<std::string, int> users;
		size_t sum = 0;
		for (auto &[key, val] : want)
			if (key.first == (int)USER) {
				users[key.second]++;
				sum += key.second.size() + 1;
			}
		EXPECT_EQ(listed, users);
		uint32_t n = 0;
		ASSERT_EQ(d.list_size(F, USER, &n), 0);
		EXPECT_EQ(n, sum);
		// The last one gone: the area is empty and its blocks free.
		for (auto &[key, val] : want)
			ASSERT_EQ(d.del(F, key.first, key.second), 0) << key.second;
		ASSERT_EQ(d.list_size(F, USER, &n), 0);
		EXPECT_EQ(n, 0u);
		ASSERT_EQ(pcall1(d, CALL_unlink, G), 0);
		EXPECT_EQ(d.bfree(), free_before + 1) << "g's data and area blocks are free, f's area is";
		EXPECT_EQ(k.stop(), 0);
	}
	ufs_image im(img);
	EXPECT_EQ(image_damage(im), std::vector<std::string>());
	auto *d = (dinode_v2 *)im.inode(ino_f);
	EXPECT_EQ(d->dino_extsize, 0);
	EXPECT_EQ(d->dino_extblocks[0], 0);
	EXPECT_EQ(d->dino_extblocks[1], 0);
}

// Who may do what: the user name space follows the file's access rights,
// the system one is the superuser's, any other name space is refused.
TEST(UfsExtattr, NameSpacesFollowTheirPermissionRules)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/ro", 10, 1);
	write_file(src + "/mine", 10, 2);
	write_file(src + "/closed", 10, 3);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
	ea_client root(k);
	ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	const std::string RO = ROOT + "/ro", MINE = ROOT + "/mine", CLOSED = ROOT + "/closed";
	ASSERT_EQ(pcall1(root, CALL_chmod, RO, 0644), 0);
	ASSERT_EQ(pcall1(root, CALL_chmod, CLOSED, 0600), 0);
	ASSERT_EQ(pcall1(root, CALL_chown, MINE, 1000, 1000), 0);
	ASSERT_EQ(pcall1(root, CALL_chmod, MINE, 0600), 0);
	for (const std::string &p : { RO, MINE, CLOSED }) {
		ASSERT_EQ(root.set(p, USER, "u", "user"), 0);
		ASSERT_EQ(root.set(p, SYSTEM, "s", "system"), 0);
	}
	ea_client user(k);
	ASSERT_EQ(user.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	std::string got;
	uint32_t n;
	struct {
		const char *what;
		int result;
		int want;
	} cases[] = {
		{ "get user, readable", user.get(RO, USER, "u", &got), 0 },
		{ "set user, not writable", user.set(RO, USER, "u", "x"), SYS_EACCES },
		{ "delete user, not writable", user.del(RO, USER, "u"), SYS_EACCES },
		{ "list user, readable", user.list(RO, USER, &got), 0 },
		{ "get user, not readable", user.get(CLOSED, USER, "u", &got), SYS_EACCES },
		{ "list user, not readable", user.list_size(CLOSED, USER, &n), SYS_EACCES },
		{ "set user, own file", user.set(MINE, USER, "new", "mine"), 0 },
		{ "delete user, own file", user.del(MINE, USER, "u"), 0 },
		{ "get system, own file", user.get(MINE, SYSTEM, "s", &got), SYS_EPERM },
		{ "set system, own file", user.set(MINE, SYSTEM, "s", "x"), SYS_EPERM },
		{ "delete system, own file", user.del(MINE, SYSTEM, "s"), SYS_EPERM },
		{ "list system, own file", user.list_size(MINE, SYSTEM, &n), SYS_EPERM },
		{ "root, system, closed file", root.get(CLOSED, SYSTEM, "s", &got), 0 },
		{ "root, name space 3", root.set(RO, 3, "z", "x"), SYS_EPERM },
		{ "root, empty name", root.set(RO, USER, "", "x"), SYS_EINVAL },
	};
	for (auto &c : cases)
		EXPECT_EQ(c.result, c.want) << c.what;
	ASSERT_EQ(root.get(MINE, USER, "new", &got), 0);
	EXPECT_EQ(got, "mine");
	EXPECT_EQ(root.get(MINE, USER, "u", &got), SYS_ENOATTR);
	ASSERT_EQ(root.get(MINE, SYSTEM, "s", &got), 0);
	EXPECT_EQ(got, "system");
	ASSERT_EQ(root.get(RO, USER, "u", &got), 0);
	EXPECT_EQ(got, "user");
}

// UFS1 files keep no extended attributes: every call says so.
TEST(UfsExtattr, Ufs1FilesHaveNone)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/f", 10, 1);
	std::string img = makefs(dir.path, src, 1, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
	ea_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	const std::string F = ROOT + "/f";
	std::string got;
	uint32_t n;
	EXPECT_EQ(d.set(F, USER, "a", "x"), SYS_EOPNOTSUPP);
	EXPECT_EQ(d.get(F, USER, "a", &got), SYS_EOPNOTSUPP);
	EXPECT_EQ(d.list_size(F, SYSTEM, &n), SYS_EOPNOTSUPP);
	EXPECT_EQ(d.del(F, USER, "a"), SYS_EOPNOTSUPP);
}

// A damaged area on the image: a size past two blocks or a pointer onto the
// group's own blocks is refused EIO with a console line, and nothing is
// written; a record of length 0 ends the walk, the records before it stay
// readable, and a new attribute goes where the walk can find it again.
TEST(UfsExtattr, DamagedAreasAreRefusedOrReadUpToTheDamage)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/f", 100, 1);
	std::string img = makefs(dir.path, src, 2, 4096, 512);
	const std::string F = ROOT + "/f";
	uint32_t ino = 0;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ea_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		ino = inode_of(d, F);
		ASSERT_EQ(d.set(F, USER, "first", "one"), 0);
		ASSERT_EQ(d.set(F, USER, "second", "two"), 0);
		ASSERT_EQ(d.set(F, USER, "third", "three"), 0);
		EXPECT_EQ(k.stop(), 0);
	}
	const std::string good = slurp_bytes(img);
	struct {
		const char *what;
		std::function<void(dinode_v2 *)> damage;
	} refused[] = {
		{ "a size past two blocks", [](dinode_v2 *d) { d->dino_extsize = 3 * 4096; } },
		{ "a negative size", [](dinode_v2 *d) { d->dino_extsize = -8; } },
		{ "a pointer onto the group's header", [](dinode_v2 *d) { d->dino_extblocks[0] = 16; } },
		{ "a pointer past the area", [](dinode_v2 *d) { d->dino_extblocks[1] = d->dino_extblocks[0]; } },
	};
	for (auto &c : refused) {
		SCOPED_TRACE(c.what);
		{
			ufs_image im(img);
			im.bytes = good;
			c.damage((dinode_v2 *)im.inode(ino));
			im.save(img);
		}
		std::string before = slurp_bytes(img);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ea_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			std::string got;
			EXPECT_EQ(d.get(F, USER, "first", &got), SYS_EIO);
			EXPECT_EQ(d.set(F, USER, "new", "x"), SYS_EIO);
			EXPECT_EQ(d.del(F, USER, "first"), SYS_EIO);
			EXPECT_NE(k.console().find("bad extended-attribute area, ino " + std::to_string(ino)), std::string::npos)
			    << tail_of(k.console(), 10);
			// The file itself still reads.
			std::string data;
			EXPECT_EQ(d.read_all(F, &data), 0);
			EXPECT_EQ(data.size(), 100u);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image after(img);
		ufs_image b0(img);
		b0.bytes = before;
		EXPECT_EQ(memcmp(((dinode_v2 *)after.inode(ino))->dino_extblocks, ((dinode_v2 *)b0.inode(ino))->dino_extblocks,
		    sizeof(dinode_v2::dino_extblocks)), 0) << "the area's pointers changed";
		EXPECT_EQ(((dinode_v2 *)after.inode(ino))->dino_extsize, ((dinode_v2 *)b0.inode(ino))->dino_extsize);
	}
	// The second record's length cut to 0.
	{
		ufs_image im(img);
		im.bytes = good;
		auto *d = (dinode_v2 *)im.inode(ino);
		char *area = &im.bytes[(size_t)(d->dino_extblocks[0] * im.fs->fs_fragsize)];
		uint32_t first = (uint8_t)area[0];
		memset(area + first, 0, 4);
		im.save(img);
	}
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ea_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		std::string got;
		ASSERT_EQ(d.get(F, USER, "first", &got), 0);
		EXPECT_EQ(got, "one");
		EXPECT_EQ(d.get(F, USER, "second", &got), SYS_ENOATTR);
		EXPECT_EQ(d.get(F, USER, "third", &got), SYS_ENOATTR);
		ASSERT_EQ(d.set(F, USER, "fourth", "four"), 0);
		std::string names;
		ASSERT_EQ(d.list(F, USER, &names), 0);
		EXPECT_EQ(names, std::string("\x05" "first" "\x06" "fourth"));
		EXPECT_EQ(k.stop(), 0);
	}
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ea_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", MNT_RDONLY), 0) << tail_of(k.console(), 10);
		std::string got;
		ASSERT_EQ(d.get(F, USER, "fourth", &got), 0);
		EXPECT_EQ(got, "four");
	}
	ufs_image im(img);
	EXPECT_EQ(image_damage(im), std::vector<std::string>());
}
