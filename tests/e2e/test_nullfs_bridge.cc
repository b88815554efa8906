// The null layer on build/kernel, through the system-call bridge: a UFS
// image mounted read-write at "/", a null mount of one of its directories
// elsewhere, and the changes made through the layer read back below it
// (and the other way round); the read-only layer's refusals, the mount's
// own errors, the layer's file-system id, renames out of the layer, and a
// null mount over a device file system.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

struct null_lab {
	temp_dir dir;
	std::string img;
	kernel_session k;
	ufs_client d;

	static std::string make_image(const std::string &path)
	{
		std::string src = path + "/tree";
		for (const char *sub : { "n", "n2", "d", "nd", "other", "src/sub" })
			stdfs::create_directories(src + "/" + sub);
		FILE *f = fopen((src + "/src/a").c_str(), "w");
		fputs("alpha", f);
		fclose(f);
		f = fopen((src + "/src/sub/b").c_str(), "w");
		fputs("beta", f);
		fclose(f);
		return makefs(path, src, 2, 8192, 1024);
	}
	null_lab() : img(make_image(dir.path)), k(KERNEL_BIN, { "--md-image", img + ",shared" }), d(k)
	{
		EXPECT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	}
	int null_mount(const std::string &at, const std::string &target, uint32_t flags = 0)
	{
		return d.nmount({ "fstype", "nullfs", "fspath", at.c_str(), "target", target.c_str() }, flags);
	}
	int unmount(const std::string &at, uint32_t flags = 0)
	{
		return d.c.call(CALL_unmount, { ufs_client::path_arg(at), arg::value_of(flags) }).error;
	}
	int create(const std::string &p, const std::string &text)
	{
		uint32_t fd;
		int error = d.open_flags(p, SYS_O_WRONLY | SYS_O_CREAT | SYS_O_TRUNC, 0644, &fd);
		if (error != 0)
			return error;
		error = d.write(fd, text);
		d.close(fd);
		return error;
	}
	std::string read(const std::string &p)
	{
		std::string s;
		int error = d.read_all(p, &s);
		return error == 0 ? s : "error " + std::to_string(error);
	}
	int two(uint32_t call, const std::string &a, const std::string &b) { return pcall(d, call, a, b); }
	int one(uint32_t call, const std::string &a, uint32_t v = 0) { return pcall1(d, call, a, v); }
	int truncate(const std::string &p, int64_t len)
	{
		return d.c.call(CALL_truncate, { ufs_client::path_arg(p), arg::value_of(0), arg::value_of((uint32_t)len),
						   arg::value_of((uint32_t)((uint64_t)len >> 32)) })
		    .error;
	}
	bool visible(const std::string &p)
	{
		ustat s;
		return d.lstat(p, &s) == 0;
	}
	ustat st(const std::string &p, int *error)
	{
		ustat s = {};
		*error = d.lstat(p, &s);
		return s;
	}
};

} // namespace

// Reads, writes, creates, renames, links and removals through the layer
// are the lower directory's; changes made below show through the layer;
// the listing is the same; "." is the directory itself.
TEST(NullBridge, ChangesThroughTheLayerAreTheLowerTreesAndBack)
{
	null_lab l;
	ASSERT_EQ(l.null_mount("/n", "/src"), 0) << tail_of(l.k.console(), 10);
	EXPECT_EQ(l.read("/n/a"), "alpha");
	EXPECT_EQ(l.read("/n/sub/b"), "beta");

	ASSERT_EQ(l.create("/n/new", "made above"), 0);
	EXPECT_EQ(l.read("/src/new"), "made above");
	ASSERT_EQ(l.d.append("/n/a", "+more"), 0);
	EXPECT_EQ(l.read("/src/a"), "alpha+more");
	ASSERT_EQ(l.create("/src/below", "made below"), 0);
	EXPECT_EQ(l.read("/n/below"), "made below");

	ASSERT_EQ(l.two(CALL_rename, "/n/new", "/n/sub/moved"), 0);
	EXPECT_EQ(l.read("/src/sub/moved"), "made above");
	int error;
	l.st("/src/new", &error);
	EXPECT_EQ(error, SYS_ENOENT);
	ASSERT_EQ(l.one(CALL_unlink, "/n/sub/moved"), 0);
	l.st("/src/sub/moved", &error);
	EXPECT_EQ(error, SYS_ENOENT);

	ASSERT_EQ(l.one(CALL_mkdir, "/n/dir", 0755), 0);
	ustat below = l.st("/src/dir", &error);
	ASSERT_EQ(error, 0);
	EXPECT_EQ(below.st_mode & S_IFMT, (unsigned)S_IFDIR);
	ASSERT_EQ(l.two(CALL_symlink, "a", "/n/ln"), 0);
	EXPECT_EQ(l.read("/src/ln"), "alpha+more");
	std::string target;
	ASSERT_EQ(l.d.readlink("/n/ln", &target), 0);
	EXPECT_EQ(target, "a");
	ASSERT_EQ(l.one(CALL_rmdir, "/n/dir"), 0);
	l.st("/src/dir", &error);
	EXPECT_EQ(error, SYS_ENOENT);
	ASSERT_EQ(l.one(CALL_chmod, "/n/a", 0600), 0);
	EXPECT_EQ(l.st("/src/a", &error).st_mode & 07777, 0600);
	ASSERT_EQ(l.truncate("/n/a", 2), 0);
	EXPECT_EQ(l.read("/src/a"), "al");

	std::map<std::string, uint32_t> up, down;
	ASSERT_EQ(l.d.list("/n", &up), 0);
	ASSERT_EQ(l.d.list("/src", &down), 0);
	EXPECT_EQ(up, down);

	// "." and the directory are one vnode of the layer, with the layer's
	// file-system id and the lower file's number.
	ustat dir = l.st("/n", &error), dot = l.st("/n/.", &error);
	EXPECT_EQ(dir.st_ino, dot.st_ino);
	EXPECT_EQ(dir.st_dev, dot.st_dev);
	ustat a_up = l.st("/n/a", &error), a_down = l.st("/src/a", &error);
	EXPECT_EQ(a_up.st_ino, a_down.st_ino);
	EXPECT_NE(a_up.st_dev, a_down.st_dev);
	ustatfs sf = {};
	ASSERT_EQ(l.d.statfs("/n", &sf), 0);
	EXPECT_EQ(a_up.st_dev, (uint32_t)sf.f_fsid.val[0]);
	EXPECT_EQ(std::string(sf.f_mntfromname), "/src");
	ustatfs lsf = {};
	ASSERT_EQ(l.d.statfs("/src", &lsf), 0);
	EXPECT_EQ(sf.f_blocks, lsf.f_blocks);
	EXPECT_EQ(sf.f_bsize, lsf.f_bsize);

	// Nothing of the layer pins the tree: a plain unmount goes, and the
	// mount point is the empty directory again.
	ASSERT_EQ(l.unmount("/n"), 0) << tail_of(l.k.console(), 10);
	up.clear();
	ASSERT_EQ(l.d.list("/n", &up), 0);
	EXPECT_EQ(up.count("a"), 0u);
	EXPECT_EQ(l.k.console().find("panic"), std::string::npos) << tail_of(l.k.console(), 10);
}

// Two null mounts of one tree: a change through one shows through the
// other, each answers with its own id, and both unmount.
TEST(NullBridge, TwoLayersOverOneTreeAreDistinct)
{
	null_lab l;
	ASSERT_EQ(l.null_mount("/n", "/src"), 0);
	ASSERT_EQ(l.null_mount("/n2", "/src"), 0);
	ASSERT_EQ(l.create("/n/x", "one"), 0);
	EXPECT_EQ(l.read("/n2/x"), "one");
	int error;
	ustat x1 = l.st("/n/x", &error), x2 = l.st("/n2/x", &error);
	EXPECT_EQ(x1.st_ino, x2.st_ino);
	EXPECT_NE(x1.st_dev, x2.st_dev);
	// A file held open through one layer while the other removes it.
	uint32_t fd;
	ASSERT_EQ(l.d.open("/n/x", &fd), 0);
	ASSERT_EQ(l.one(CALL_unlink, "/n2/x"), 0);
	char buf[8] = {};
	libsyscall::result r = l.d.c.call(CALL_read, { arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(std::string(buf, r.rv0), "one");
	EXPECT_EQ(l.unmount("/n"), SYS_EBUSY);
	l.d.close(fd);
	EXPECT_EQ(l.unmount("/n"), 0);
	EXPECT_EQ(l.unmount("/n2"), 0);
}

// Renames leaving the layer, or coming into it, are refused EXDEV and
// leave every vnode released: the layer still unmounts without force.
TEST(NullBridge, RenameAcrossTheLayerIsRefusedAndReleasesEverything)
{
	null_lab l;
	ASSERT_EQ(l.null_mount("/n", "/src"), 0);
	ASSERT_EQ(l.create("/other/o", "other"), 0);
	struct rename_case {
		const char *from, *to;
	};
	for (rename_case c : std::vector<rename_case>{ { "/n/a", "/other/a" }, { "/n/a", "/other/o" },
		     { "/other/o", "/n/o" }, { "/other/o", "/n/a" }, { "/n/sub/b", "/src/b" } }) {
		SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
		EXPECT_EQ(l.two(CALL_rename, c.from, c.to), SYS_EXDEV);
	}
	EXPECT_EQ(l.read("/n/a"), "alpha");
	EXPECT_EQ(l.read("/other/o"), "other");
	EXPECT_EQ(l.unmount("/n"), 0) << tail_of(l.k.console(), 10);
	EXPECT_EQ(l.unmount("/"), SYS_EBUSY) << "the client's directories are on it";
}

// A read-only layer over a writable tree refuses every change, whatever
// the lower file system would allow; the tree below stays writable.
TEST(NullBridge, AReadOnlyLayerRefusesChanges)
{
	null_lab l;
	ASSERT_EQ(l.null_mount("/n", "/src", SYS_MNT_RDONLY), 0);
	ASSERT_EQ(pcall1(l.d, CALL_mkfifo, "/src/fifo", 0644), 0);
	struct change {
		const char *what;
		std::function<int()> call;
		int error;
	};
	std::vector<change> cases = {
		{ "create", [&] { return l.create("/n/x", "x"); }, SYS_EROFS },
		{ "write", [&] { return l.d.append("/n/a", "x"); }, SYS_EROFS },
		{ "chmod", [&] { return l.one(CALL_chmod, "/n/a", 0600); }, SYS_EROFS },
		{ "unlink", [&] { return l.one(CALL_unlink, "/n/a"); }, SYS_EROFS },
		{ "rename", [&] { return l.two(CALL_rename, "/n/a", "/n/b"); }, SYS_EROFS },
		{ "mkdir", [&] { return l.one(CALL_mkdir, "/n/dir", 0755); }, SYS_EROFS },
		{ "symlink", [&] { return l.two(CALL_symlink, "a", "/n/ln"); }, SYS_EROFS },
		{ "truncate", [&] { return l.truncate("/n/a", 0); }, SYS_EROFS },
		{ "read", [&] { return l.read("/n/a") == "alpha" ? 0 : -1; }, 0 },
	};
	for (change &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.call(), c.error);
	}
	EXPECT_EQ(l.read("/src/a"), "alpha");
	int error;
	l.st("/src/x", &error);
	EXPECT_EQ(error, SYS_ENOENT);
	EXPECT_EQ(l.create("/src/x", "below"), 0);
	EXPECT_EQ(l.read("/n/x"), "below");
	EXPECT_EQ(l.unmount("/n"), 0);
}

// The mount's own refusals: no target, a target that is not there, a
// layer over its own lower directory, an update without export
// arguments; and the bypass trace the debug switch turns on.
TEST(NullBridge, MountErrorsAndTheBypassTrace)
{
	null_lab l;
	EXPECT_EQ(l.d.nmount({ "fstype", "nullfs", "fspath", "/n" }, 0), SYS_EINVAL);
	EXPECT_EQ(l.null_mount("/n", "/nothere"), SYS_ENOENT);
	ASSERT_EQ(l.null_mount("/n", "/src"), 0);
	EXPECT_EQ(l.null_mount("/n/sub", "/src/sub"), SYS_EDEADLK);
	EXPECT_EQ(l.d.nmount({ "fstype", "nullfs", "fspath", "/n", "target", "/src", "update", "" }, 0), SYS_EOPNOTSUPP);
	// A layer over a layer is another lower tree.
	ASSERT_EQ(l.null_mount("/n2", "/n/sub"), 0);
	EXPECT_EQ(l.read("/n2/b"), "beta");
	EXPECT_EQ(l.unmount("/n"), SYS_EBUSY);

	ASSERT_EQ(bridge_sysctl_set(l.d.c, "debug.nullfs_bug_bypass", 1), 0);
	int error;
	l.st("/n2/b", &error);
	ASSERT_EQ(bridge_sysctl_set(l.d.c, "debug.nullfs_bug_bypass", 0), 0);
	EXPECT_EQ(error, 0);
	EXPECT_TRUE(wait_until(5000, [&] { return l.k.console().find("null_bypass: vop_getattr") != std::string::npos; }))
	    << tail_of(l.k.console(), 10);
	EXPECT_EQ(l.unmount("/n2"), 0);
	EXPECT_EQ(l.unmount("/n"), 0);
}

// A null layer over a device file system: the same nodes, and a node
// removed through the layer is hidden below.
TEST(NullBridge, ALayerOverTheDeviceFileSystem)
{
	null_lab l;
	ASSERT_EQ(l.d.nmount({ "fstype", "devfs", "fspath", "/d" }, 0), 0);
	ASSERT_EQ(l.null_mount("/nd", "/d"), 0);
	std::map<std::string, uint32_t> up, down;
	ASSERT_EQ(l.d.list("/nd", &up), 0);
	ASSERT_EQ(l.d.list("/d", &down), 0);
	EXPECT_EQ(up, down);
	ASSERT_EQ(up.count("klog"), 1u);
	int error;
	ustat k_up = l.st("/nd/klog", &error), k_down = l.st("/d/klog", &error);
	EXPECT_EQ(k_up.st_mode, k_down.st_mode);
	EXPECT_EQ(k_up.st_mode & S_IFMT, (unsigned)S_IFCHR);
	EXPECT_EQ(k_up.st_rdev, k_down.st_rdev);
	// A device opens through the layer; its descriptor's calls need the
	// device file system's own node.
	uint32_t fd;
	ASSERT_EQ(l.d.open_flags("/nd/console", SYS_O_WRONLY, 0, &fd), 0);
	EXPECT_EQ(l.d.write(fd, "x"), SYS_ENXIO);
	l.d.close(fd);
	ASSERT_EQ(l.d.open_flags("/d/console", SYS_O_WRONLY, 0, &fd), 0);
	EXPECT_EQ(l.d.write(fd, "x"), 0);
	l.d.close(fd);
	// A revoke through the layer counts the layer's node's users (it has
	// no device record of its own).
	EXPECT_EQ(l.one(CALL_revoke, "/nd/console"), 0);
	EXPECT_TRUE(l.visible("/d/console"));
	ASSERT_EQ(l.one(CALL_unlink, "/nd/klog"), 0);
	l.st("/d/klog", &error);
	EXPECT_EQ(error, SYS_ENOENT);
	l.st("/nd/klog", &error);
	EXPECT_EQ(error, SYS_ENOENT);
	ASSERT_EQ(l.two(CALL_symlink, "console", "/nd/cons"), 0);
	std::string target;
	ASSERT_EQ(l.d.readlink("/d/cons", &target), 0);
	EXPECT_EQ(target, "console");
	EXPECT_EQ(l.unmount("/nd"), 0);
	EXPECT_EQ(l.unmount("/d"), 0) << tail_of(l.k.console(), 10);
}

// A mount with another above it, a layer over one of its directories or a
// file system mounted on one, is not unmounted even by force: the upper
// mount would be left on a freed record. Once the upper one is gone the
// forced unmount goes.
TEST(NullBridge, AMountWithAnotherAboveItStays)
{
	struct upper_case {
		const char *name;
		std::function<int(null_lab &)> lower, upper;
		const char *lower_at, *upper_at, *seen; // seen: a name read through the upper mount
	};
	const std::vector<upper_case> cases = {
		{ "layer over a device file system",
		    [](null_lab &l) { return l.d.nmount({ "fstype", "devfs", "fspath", "/d" }, 0); },
		    [](null_lab &l) { return l.null_mount("/nd", "/d"); }, "/d", "/nd", "/nd/klog" },
		{ "layer over a layer",
		    [](null_lab &l) { return l.null_mount("/n", "/src"); },
		    [](null_lab &l) { return l.null_mount("/n2", "/n/sub"); }, "/n", "/n2", "/n2/b" },
		{ "device file system on a layer's directory",
		    [](null_lab &l) { return l.null_mount("/n", "/src"); },
		    [](null_lab &l) { return l.d.nmount({ "fstype", "devfs", "fspath", "/n/sub" }, 0); }, "/n",
		    "/n/sub", "/n/sub/klog" },
		{ "layer over a device file system on a layer's directory",
		    [](null_lab &l) {
			    int e = l.null_mount("/n", "/src");
			    return e != 0 ? e : l.d.nmount({ "fstype", "devfs", "fspath", "/n/sub" }, 0);
		    },
		    [](null_lab &l) { return l.null_mount("/nd", "/n/sub"); }, "/n/sub", "/nd", "/nd/klog" },
	};
	for (const upper_case &c : cases) {
		SCOPED_TRACE(c.name);
		null_lab l;
		ASSERT_EQ(c.lower(l), 0) << tail_of(l.k.console(), 10);
		ASSERT_EQ(c.upper(l), 0) << tail_of(l.k.console(), 10);
		EXPECT_EQ(l.unmount(c.lower_at, MNT_FORCE), SYS_EBUSY) << tail_of(l.k.console(), 10);
		EXPECT_EQ(l.unmount(c.lower_at), SYS_EBUSY);
		// The upper mount still stands on a live one.
		EXPECT_TRUE(l.visible(c.seen)) << tail_of(l.k.console(), 10);
		ustatfs sf = {};
		EXPECT_EQ(l.d.statfs(c.upper_at, &sf), 0);
		std::map<std::string, uint32_t> names;
		EXPECT_EQ(l.d.list(c.upper_at, &names), 0);
		EXPECT_EQ(l.unmount(c.upper_at), 0) << tail_of(l.k.console(), 10);
		EXPECT_EQ(l.unmount(c.lower_at, MNT_FORCE), 0) << tail_of(l.k.console(), 10);
		EXPECT_FALSE(l.visible(c.seen));
		EXPECT_EQ(l.k.console().find("panic"), std::string::npos) << tail_of(l.k.console(), 10);
	}
}
