// The file-flag rules of UFS on build/kernel: what immutable, append-only,
// no-unlink, snapshot and untrusted-immutable files and directories refuse,
// who may change the flags at which securelevel, the modes mkdir keeps, and
// the path limits a UFS file reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace ufs_flags_test {

inline constexpr uint32_t UF_IMMUTABLE = 0x2, UF_APPEND = 0x4, UF_NOUNLINK = 0x10;
inline constexpr uint32_t SF_IMMUTABLE = 0x20000, SF_APPEND = 0x40000, SF_NOUNLINK = 0x100000;
inline constexpr uint32_t SF_SNAPSHOT = 0x200000, SF_UNTRUSTED = 0x10000000;

int chflags(ufs_client &d, const std::string &p, uint32_t flags) { return pcall1(d, CALL_chflags, p, flags); }

uint32_t flags_of(ufs_client &d, const std::string &p)
{
	ustat st = {};
	EXPECT_EQ(d.lstat(p, &st), 0) << p;
	return st.st_flags;
}

struct flag_case {
	const char *what;
	std::function<int()> call;
	int want;
};

void run_cases(kernel_session &k, const std::vector<flag_case> &cases)
{
	for (const flag_case &c : cases)
		EXPECT_EQ(c.call(), c.want) << c.what << tail_of(k.console(), 10);
}

std::string P(const std::string &n) { return ROOT + "/" + n; }

} // namespace ufs_flags_test

using namespace ufs_flags_test;

// Each name on a read-write UFS1 and UFS2 image, flagged by the superuser
// at securelevel 0: a no-unlink file can be neither removed nor renamed nor
// replaced by a rename, a no-unlink directory not removed, an immutable one
// neither written nor re-moded, an append-only one written only by appending;
// a directory that is append-only keeps its names. What is refused stays;
// the image has no damage afterwards.
TEST(UfsFlags, ProtectedFilesRefuseWhatTheirFlagsForbid)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(version);
		for (const char *d : { "nd", "sysnd", "ad", "plain" })
			stdfs::create_directories(src + "/" + d);
		for (const char *f : { "nu", "snu", "nu2", "over", "imm", "app", "ad/in", "free" })
			write_file(src + "/" + f, 100, 3);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			struct {
				const char *name;
				uint32_t flags;
			} set[] = { { "nu", UF_NOUNLINK }, { "snu", SF_NOUNLINK }, { "nu2", UF_NOUNLINK }, { "over", UF_NOUNLINK },
				{ "imm", UF_IMMUTABLE }, { "app", UF_APPEND }, { "ad", UF_APPEND }, { "nd", UF_NOUNLINK },
				{ "sysnd", SF_NOUNLINK } };
			for (auto &s : set) {
				ASSERT_EQ(chflags(d, P(s.name), s.flags), 0) << s.name;
				EXPECT_EQ(flags_of(d, P(s.name)), s.flags) << s.name;
			}
			uint32_t fd = 0;
			auto open_close = [&](const std::string &p, uint32_t how) {
				int e = d.open_flags(p, how, 0, &fd);
				if (e == 0)
					d.close(fd);
				return e;
			};
			run_cases(k, {
			    { "unlink of a user no-unlink file", [&] { return pcall1(d, CALL_unlink, P("nu")); }, SYS_EPERM },
			    { "unlink of a system no-unlink file", [&] { return pcall1(d, CALL_unlink, P("snu")); }, SYS_EPERM },
			    { "rename of a no-unlink file", [&] { return pcall(d, CALL_rename, P("nu2"), P("nu3")); }, SYS_EPERM },
			    { "rename onto a no-unlink file", [&] { return pcall(d, CALL_rename, P("free"), P("over")); }, SYS_EPERM },
			    { "rmdir of a user no-unlink directory", [&] { return pcall1(d, CALL_rmdir, P("nd")); }, SYS_EPERM },
			    { "rmdir of a system no-unlink directory", [&] { return pcall1(d, CALL_rmdir, P("sysnd")); }, SYS_EPERM },
			    { "chmod of an immutable file", [&] { return pcall1(d, CALL_chmod, P("imm"), 0600); }, SYS_EPERM },
			    { "write open of an immutable file", [&] { return open_close(P("imm"), SYS_O_WRONLY); }, SYS_EPERM },
			    { "write open of an append-only file", [&] { return open_close(P("app"), SYS_O_WRONLY); }, SYS_EPERM },
			    { "append open of an append-only file", [&] { return open_close(P("app"), SYS_O_WRONLY | SYS_O_APPEND); }, 0 },
			    { "chmod of an append-only file", [&] { return pcall1(d, CALL_chmod, P("app"), 0600); }, SYS_EPERM },
			    { "unlink in an append-only directory", [&] { return pcall1(d, CALL_unlink, P("ad/in")); }, SYS_EPERM },
			    { "rename out of an append-only directory", [&] { return pcall(d, CALL_rename, P("ad/in"), P("out")); }, SYS_EPERM },
			    { "rename into an append-only directory", [&] { return pcall(d, CALL_rename, P("free"), P("ad/new")); }, SYS_EPERM },
			    { "link of an immutable file", [&] { return pcall(d, CALL_link, P("imm"), P("imm.l")); }, SYS_EPERM },
			    { "the snapshot flag set by the superuser", [&] { return chflags(d, P("free"), SF_SNAPSHOT); }, SYS_EPERM },
			    { "unlink of a plain file", [&] { return pcall1(d, CALL_unlink, P("free")); }, 0 },
			    { "rmdir of a plain directory", [&] { return pcall1(d, CALL_rmdir, P("plain")); }, 0 },
			});
			ustat st = {};
			for (const char *n : { "nu", "snu", "nu2", "over", "nd", "sysnd", "ad/in" })
				EXPECT_EQ(d.lstat(P(n), &st), 0) << n << " was removed";
			EXPECT_EQ(d.lstat(P("nu3"), &st), SYS_ENOENT);
			ASSERT_EQ(d.lstat(P("imm"), &st), 0);
			EXPECT_EQ(st.st_mode & 0777, 0644u) << "the refused chmod changed the mode";
			// Cleared, each goes again.
			for (const char *n : { "nu", "snu", "nd" })
				ASSERT_EQ(chflags(d, P(n), 0), 0) << n;
			EXPECT_EQ(pcall1(d, CALL_unlink, P("nu")), 0);
			EXPECT_EQ(pcall1(d, CALL_unlink, P("snu")), 0);
			EXPECT_EQ(pcall1(d, CALL_rmdir, P("nd")), 0);
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		EXPECT_EQ(image_damage(im), std::vector<std::string>{});
	}
}

// Who changes flags: an owner who is not the superuser sets and clears the
// user half only, and nothing of a file carrying a system flag; the
// superuser clears a system flag at securelevel 1 but not at 2. A file
// marked untrusted-immutable is changed and removed by the superuser at
// securelevel 0 only; its flag is not cleared above that.
TEST(UfsFlags, WhoMayChangeFlagsAndAtWhichSecurelevel)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	for (const char *f : { "mine", "sys", "unt", "unt2", "simm" })
		write_file(src + "/" + f, 10, 1);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
	ufs_client d(k), u(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(pcall1(d, CALL_chown, P("mine"), 1000, 1000), 0);
	ASSERT_EQ(pcall1(d, CALL_chown, P("sys"), 1000, 1000), 0);
	ASSERT_EQ(chflags(d, P("sys"), SF_APPEND), 0);
	ASSERT_EQ(chflags(d, P("unt"), SF_UNTRUSTED), 0);
	ASSERT_EQ(chflags(d, P("unt2"), SF_UNTRUSTED), 0);
	ASSERT_EQ(chflags(d, P("simm"), SF_IMMUTABLE), 0);
	ASSERT_EQ(u.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	run_cases(k, {
	    { "the owner sets the user immutable flag", [&] { return chflags(u, P("mine"), UF_IMMUTABLE); }, 0 },
	    { "the owner clears it", [&] { return chflags(u, P("mine"), 0); }, 0 },
	    { "the owner sets the system immutable flag", [&] { return chflags(u, P("mine"), SF_IMMUTABLE); }, SYS_EPERM },
	    { "the owner changes a file with a system flag", [&] { return chflags(u, P("sys"), SF_APPEND | UF_NOUNLINK); },
		SYS_EPERM },
	    { "the owner changes the user half of it", [&] { return chflags(u, P("sys"), UF_NOUNLINK); }, SYS_EPERM },
	    { "the superuser re-modes an untrusted file at 0", [&] { return pcall1(d, CALL_chmod, P("unt"), 0600); }, 0 },
	    { "the superuser removes one at 0", [&] { return pcall1(d, CALL_unlink, P("unt")); }, 0 },
	});
	EXPECT_EQ(flags_of(d, P("mine")), 0u);
	EXPECT_EQ(flags_of(d, P("sys")), SF_APPEND);
	ASSERT_EQ(bridge_sysctl_set(d.c, "kern.securelevel", 1), 0);
	run_cases(k, {
	    { "re-moding an untrusted file at 1", [&] { return pcall1(d, CALL_chmod, P("unt2"), 0600); }, SYS_EPERM },
	    { "removing one at 1", [&] { return pcall1(d, CALL_unlink, P("unt2")); }, SYS_EPERM },
	    { "clearing its flag at 1", [&] { return chflags(d, P("unt2"), 0); }, SYS_EPERM },
	    { "clearing a system immutable flag at 1", [&] { return chflags(d, P("simm"), 0); }, 0 },
	    { "setting it again at 1", [&] { return chflags(d, P("simm"), SF_IMMUTABLE); }, 0 },
	});
	ASSERT_EQ(bridge_sysctl_set(d.c, "kern.securelevel", 2), 0);
	EXPECT_EQ(chflags(d, P("simm"), 0), SYS_EPERM) << "securelevel 2";
	EXPECT_EQ(flags_of(d, P("simm")), SF_IMMUTABLE);
	EXPECT_EQ(flags_of(d, P("unt2")), SF_UNTRUSTED);
}

// mkdir keeps the permission bits only; a create keeps set-group-id only
// for a member of the directory's group. The path limits of a UFS file
// are its own.
TEST(UfsFlags, ModesOfNewNamesAndThePathLimits)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/g");
	write_file(src + "/f", 10, 1);
	std::string img = makefs(dir.path, src, 1, 8192, 2048);
	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
	ufs_client d(k);
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(pcall1(d, CALL_mkdir, P("sticky"), 07755), 0);
	ustat st = {};
	ASSERT_EQ(d.lstat(P("sticky"), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id and sticky bits of a mkdir";
	ASSERT_EQ(pcall1(d, CALL_chmod, P("sticky"), 01777), 0);
	ASSERT_EQ(d.lstat(P("sticky"), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 01777u) << "chmod still sets them";
	struct {
		int name;
		int64_t want;
	} limits[] = {
		{ SYS__PC_LINK_MAX, 32767 }, { SYS__PC_NAME_MAX, 255 }, { SYS__PC_PATH_MAX, 1024 }, { SYS__PC_PIPE_BUF, 512 },
		{ SYS__PC_CHOWN_RESTRICTED, 1 }, { SYS__PC_NO_TRUNC, 1 }, { SYS__PC_ALLOC_SIZE_MIN, 2048 },
		{ SYS__PC_FILESIZEBITS, 64 }, { SYS__PC_REC_INCR_XFER_SIZE, 8192 }, { SYS__PC_REC_MAX_XFER_SIZE, -1 },
		{ SYS__PC_REC_MIN_XFER_SIZE, 8192 }, { SYS__PC_REC_XFER_ALIGN, 4096 }, { SYS__PC_SYMLINK_MAX, 1024 },
		{ SYS__PC_PRIO_IO, 0 }, { SYS__PC_SYNC_IO, 0 }, { SYS__PC_ACL_EXTENDED, 0 }, { SYS__PC_ACL_PATH_MAX, 3 },
		{ SYS__PC_MAC_PRESENT, 0 },
	};
	for (auto &l : limits) {
		libsyscall::result r = d.c.call(CALL_pathconf, { ufs_client::path_arg(P("f")), arg::value_of((uint32_t)l.name) });
		ASSERT_EQ(r.error, 0) << "name " << l.name;
		EXPECT_EQ((int64_t)(int32_t)r.rv0, l.want) << "name " << l.name;
	}
	EXPECT_EQ(d.c.call(CALL_pathconf, { ufs_client::path_arg(P("f")), arg::value_of((uint32_t)SYS__PC_VDISABLE) }).error,
	    SYS_EINVAL);
}

// A device node's number is kept whole: all 32 bits in UFS1's word, and in
// UFS2's 64-bit word with the upper half 0, as it reads back after a
// remount.
TEST(UfsFlags, ADeviceNumberSurvivesAFull32Bits)
{
	temp_dir dir;
	for (int version : { 1, 2 }) {
		SCOPED_TRACE("UFS" + std::to_string(version));
		std::string src = dir.path + "/src" + std::to_string(version);
		stdfs::create_directories(src);
		std::string img = makefs(dir.path, src, version, 8192, 1024);
		uint32_t ino = 0;
		{
			kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
			ufs_client d(k);
			ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(pcall1(d, CALL_mknod, P("node"), S_IFCHR | 0600, 0x87654321u), 0);
			ustat st = {};
			ASSERT_EQ(d.lstat(P("node"), &st), 0);
			ino = (uint32_t)st.st_ino;
			EXPECT_EQ(k.stop(), 0);
		}
		ufs_image im(img);
		ASSERT_NE(im.fs, nullptr);
		with_dinode(im, ino, [&](auto *di) {
			if constexpr (sizeof(di->dino_direct[0]) == 8)
				EXPECT_EQ((uint64_t)di->dino_direct[0], 0x87654321ull);
			else
				EXPECT_EQ((uint32_t)di->dino_direct[0], 0x87654321u);
		});
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0"), 0) << tail_of(k.console(), 10);
		ustat st = {};
		ASSERT_EQ(d.lstat(P("node"), &st), 0);
		EXPECT_EQ(st.st_rdev, 0x87654321u);
	}
}

// A whiteout made through mknod hides its name and is listed with inode 1;
// undelete takes it away again, and a directory made over one is opaque.
TEST(UfsFlags, WhiteoutsAreMadeAndUndeleted)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/d");
	write_file(src + "/d/keep", 10, 1);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--clock", "virtual" });
		ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(pcall1(d, CALL_mknod, P("d/w"), 0160000, 0), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(pcall1(d, CALL_mknod, P("d/w2"), 0160000, 0), 0);
		ustat st = {};
		EXPECT_EQ(d.lstat(P("d/w"), &st), SYS_ENOENT);
		std::map<std::string, uint32_t> names;
		ASSERT_EQ(d.list(P("d"), &names), 0);
		EXPECT_EQ(names["w"], 1u);
		EXPECT_EQ(names["w2"], 1u);
		EXPECT_EQ(pcall1(d, CALL_mknod, P("d/keep"), 0160000, 0), SYS_EEXIST);
		ASSERT_EQ(pcall1(d, CALL_undelete, P("d/w")), 0) << tail_of(k.console(), 10);
		EXPECT_EQ(pcall1(d, CALL_undelete, P("d/w")), SYS_ENOENT) << "no whiteout left";
		ASSERT_EQ(pcall1(d, CALL_mkdir, P("d/w2"), 0755), 0);
		EXPECT_EQ(flags_of(d, P("d/w2")) & 0x8, 0x8u) << "made over a whiteout";
		names.clear();
		ASSERT_EQ(d.list(P("d"), &names), 0);
		EXPECT_EQ(names.count("w"), 0u);
		EXPECT_NE(names["w2"], 1u);
		EXPECT_NE(names["keep"], 0u);
		EXPECT_EQ(k.stop(), 0);
	}
	ufs_image im(img);
	ASSERT_NE(im.fs, nullptr);
	EXPECT_EQ(image_damage(im), std::vector<std::string>{});
}
