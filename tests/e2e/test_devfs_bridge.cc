// The device file system as the root of build/kernel, through the
// system-call bridge: /dev read as a directory, nodes coming and going with
// their devices and vfs.devfs.generation, removal hiding a node and mknod
// bringing it back, kern.devname, and the lookup cases of the name calls
// (symbolic-link chains, trailing slashes, long names, the current and root
// directories, access tests, the open mode check, device offsets).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/geom_images.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// A call's first buffer starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;
constexpr uint32_t MF_UPDATE = 0x10000;
constexpr int S_IFCHR_MODE = 0020000;

struct dirent_seen {
	uint32_t fileno;
	int type;
};

// The cases that look at the device file system as "/" (its "dev" link,
// names made in its root, chroot and the update and unmount of the root)
// boot without a disk root, on the test kernel: build/kernel has no init
// there and stops, the test kernel's native init keeps the system up.
const std::vector<std::string> DEVFS_ROOT = { "--root-image", "devfs" };

struct devfs_client {
	libsyscall::conn c;

	explicit devfs_client(kernel_session &k)
	{
		std::string err;
		EXPECT_TRUE(c.connect(k.sock, err)) << err;
	}
	static arg path_arg(const std::string &p) { return arg::in(p.c_str(), (uint32_t)p.size() + 1); }
	int open(const std::string &p, int flags, uint32_t *fd = nullptr)
	{
		libsyscall::result r = c.call(CALL_open, { path_arg(p), arg::value_of((uint32_t)flags), arg::value_of(0) });
		if (fd != nullptr)
			*fd = r.error == 0 ? r.rv0 : ~0u;
		else if (r.error == 0)
			close(r.rv0);
		return r.error;
	}
	int close(uint32_t fd) { return c.call(CALL_close, { arg::value_of(fd) }).error; }
	int path_call(uint32_t number, const std::string &p) { return c.call(number, { path_arg(p) }).error; }
	int path_int(uint32_t number, const std::string &p, uint32_t v)
	{
		return c.call(number, { path_arg(p), arg::value_of(v) }).error;
	}
	int symlink(const std::string &target, const std::string &link)
	{
		return c.call(CALL_symlink, { path_arg(target), path_arg(link) }).error;
	}
	int mknod(const std::string &p, uint32_t mode)
	{
		return c.call(CALL_mknod, { path_arg(p), arg::value_of(mode), arg::value_of(0) }).error;
	}
	int readlink(const std::string &p, std::string *out)
	{
		char buf[256] = {};
		libsyscall::result r = c.call(CALL_readlink, { path_arg(p), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
		if (r.error == 0)
			out->assign(buf, r.rv0);
		return r.error;
	}
	int getcwd(std::string *out)
	{
		char buf[256] = {};
		libsyscall::result r = c.call(CALL___getcwd, { arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
		*out = buf;
		return r.error;
	}
	// The entries of a directory, read in small pieces so the offsets go on
	// from one call to the next.
	int list(const std::string &dir, std::map<std::string, dirent_seen> *out)
	{
		uint32_t fd;
		int error = open(dir, SYS_O_RDONLY, &fd);
		if (error != 0)
			return error;
		error = bridge_read_dirents<128>(c, fd, [&](uint32_t ino, uint8_t type, const std::string &name) {
			(*out)[name] = { ino, type };
		});
		close(fd);
		return error;
	}
	int mdctl(uint32_t ctl, uint32_t cmd, md_control_request *m)
	{
		return c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(m, sizeof(*m)) }).error;
	}
	// kern.devname of a number: the name, or the error.
	int devname(int32_t number, std::string *name)
	{
		int error;
		std::vector<uint8_t> oid = bridge_sysctl_oid(c, "kern.devname", &error);
		if (error != 0)
			return error;
		char buf[64] = {};
		uint8_t len[4];
		le32enc(len, sizeof(buf));
		uint8_t in[4];
		le32enc(in, (uint32_t)number);
		libsyscall::result r = c.call(CALL___sysctl, { arg::in(oid.data(), (uint32_t)oid.size()),
							 arg::value_of((uint32_t)oid.size() / 4u), arg::out(buf, sizeof(buf)),
							 arg::inout(len, 4), arg::in(in, 4), arg::value_of(4) });
		if (r.error == 0)
			*name = buf;
		return r.error;
	}
};

} // namespace

// /dev of a kernel that attached a disk cut into a slice with a BSD label:
// its nodes read back as character devices, with the link "dev" and the two
// directory entries.
TEST(DevfsBridge, DevListsTheKernelsNodesAsCharacterDevices)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "disk.img", 8 << 20, "label: dos\nstart=2048, size=4096, type=a5\n");
	put_label(img, (2048 + 1) * 512, { { 1000, 2048 + 16, 2048, 7, 8, 16 }, { 4096, 2048, 0, 0, 0, 0 } }, 4096);
	geom_kernel g({ "--md-image", img, "--root-image", "devfs" }, KERNEL_KTESTDOM_BIN);
	devfs_client d(g.k);
	// The nodes come as the storage graph tastes the disk.
	ASSERT_TRUE(wait_until(20000, [&] { return d.open("/dev/md0s1a", SYS_O_RDONLY) == 0; }));
	std::map<std::string, dirent_seen> m;
	ASSERT_EQ(d.list("/dev", &m), 0);
	for (const char *name : { "md0", "md0s1", "md0s1a", "mdctl", "console", "klog", "geom.ctl", "ctty" }) {
		ASSERT_TRUE(m.count(name)) << name;
		EXPECT_EQ(m[name].type, SYS_DT_CHR) << name;
		std::string back;
		EXPECT_EQ(d.devname((int32_t)m[name].fileno, &back), 0) << name;
		EXPECT_EQ(back, name) << "kern.devname of the node's number";
	}
	EXPECT_EQ(m["."].type, SYS_DT_DIR);
	EXPECT_EQ(m[".."].type, SYS_DT_DIR);
	EXPECT_EQ(m["."].fileno, m[".."].fileno) << "the root's parent is itself";
	EXPECT_EQ(m["dev"].type, SYS_DT_LNK);
	std::string target;
	EXPECT_EQ(d.readlink("/dev/dev", &target), 0);
	EXPECT_EQ(target, "/");

	// Not a directory, or not open for reading.
	uint32_t fd;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDWR, &fd), 0);
	uint8_t buf[64];
	EXPECT_EQ(d.c.call(CALL_getdirentries, { arg::value_of(fd), arg::out(buf, 64), arg::value_of(64), arg::value_of(0) }).error,
	    SYS_EINVAL);
	d.close(fd);
	EXPECT_EQ(d.open("/dev", SYS_O_WRONLY), SYS_EISDIR);
}

// Attaching and detaching a unit makes and takes away its node; each
// creation and destruction moves the generation.
TEST(DevfsBridge, NodesFollowTheirDevicesAndTheGeneration)
{
	kernel_session k;
	devfs_client d(k);
	uint32_t ctl;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDWR, &ctl), 0);
	int gen0 = sysctl_int(d.c, "vfs.devfs.generation");
	ASSERT_GE(gen0, 0);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	m.md_unit = 3;
	m.md_mediasize = 1 << 20;
	ASSERT_EQ(d.mdctl(ctl, SYS_MD_IOC_ATTACH, &m), 0);
	int gen1 = sysctl_int(d.c, "vfs.devfs.generation");
	EXPECT_NE(gen1, gen0) << "md3 made";
	std::map<std::string, dirent_seen> ls;
	ASSERT_EQ(d.list("/dev", &ls), 0);
	EXPECT_EQ(ls.count("md3"), 1u);
	EXPECT_EQ(d.open("/dev/md3", SYS_O_RDONLY), 0);

	md_control_request q = {};
	q.md_unit = 3;
	ASSERT_EQ(d.mdctl(ctl, SYS_MD_IOC_DETACH, &q), 0);
	// The storage graph takes the node away behind the detach.
	EXPECT_TRUE(wait_until(20000, [&] { return d.open("/dev/md3", SYS_O_RDONLY) == SYS_ENOENT; }));
	int gen2 = sysctl_int(d.c, "vfs.devfs.generation");
	EXPECT_NE(gen2, gen1) << "md3 destroyed";
	ls.clear();
	ASSERT_EQ(d.list("/dev", &ls), 0);
	EXPECT_EQ(ls.count("md3"), 0u);

	std::string name;
	EXPECT_EQ(d.devname(-1, &name), SYS_EINVAL);
	EXPECT_EQ(d.devname(0x7ffffff0, &name), SYS_ENOENT);
	d.close(ctl);
}

// A device's node is only hidden by unlink; mknod of its name brings it
// back, of any other name finds nothing to bring.
TEST(DevfsBridge, UnlinkHidesANodeAndMknodBringsItBack)
{
	kernel_session k;
	devfs_client d(k);
	ASSERT_EQ(d.path_call(CALL_unlink, "/dev/klog"), 0);
	EXPECT_EQ(d.open("/dev/klog", SYS_O_RDONLY), SYS_ENOENT);
	std::map<std::string, dirent_seen> ls;
	ASSERT_EQ(d.list("/dev", &ls), 0);
	EXPECT_EQ(ls.count("klog"), 0u);
	EXPECT_EQ(d.path_call(CALL_unlink, "/dev/klog"), SYS_ENOENT);

	EXPECT_EQ(d.mknod("/dev/klog", S_IFCHR_MODE | 0600), 0);
	uint32_t fd;
	EXPECT_EQ(d.open("/dev/klog", SYS_O_RDONLY, &fd), 0);
	d.close(fd);
	EXPECT_EQ(d.mknod("/dev/nosuchnode", S_IFCHR_MODE | 0600), SYS_ENOENT);
	EXPECT_EQ(d.mknod("/dev/klog", S_IFCHR_MODE | 0600), SYS_EEXIST);
	EXPECT_EQ(d.mknod("/dev/fifo", 0010000 | 0600), SYS_EINVAL) << "not a format mknod makes";

	// A link over a hidden node's name is what the name means until it
	// goes; the node can then be brought back.
	ASSERT_EQ(d.path_call(CALL_unlink, "/dev/klog"), 0);
	ASSERT_EQ(d.symlink("mdctl", "/dev/klog"), 0);
	std::string over;
	EXPECT_EQ(d.readlink("/dev/klog", &over), 0);
	EXPECT_EQ(over, "mdctl");
	EXPECT_EQ(d.mknod("/dev/klog", S_IFCHR_MODE | 0600), SYS_EEXIST);
	ls.clear();
	ASSERT_EQ(d.list("/dev", &ls), 0);
	EXPECT_EQ(ls["klog"].type, SYS_DT_LNK);
	ASSERT_EQ(d.path_call(CALL_unlink, "/dev/klog"), 0);
	EXPECT_EQ(d.open("/dev/klog", SYS_O_RDONLY), SYS_ENOENT);
	EXPECT_EQ(d.mknod("/dev/klog", S_IFCHR_MODE | 0600), 0);
	EXPECT_EQ(d.open("/dev/klog", SYS_O_RDONLY), 0);

	// A link a user made goes for good.
	ASSERT_EQ(d.symlink("klog", "/dev/k"), 0);
	ASSERT_EQ(d.path_call(CALL_unlink, "/dev/k"), 0);
	std::string t;
	EXPECT_EQ(d.readlink("/dev/k", &t), SYS_ENOENT);
	EXPECT_EQ(d.mknod("/dev/k", S_IFCHR_MODE | 0600), SYS_ENOENT);

	// Nobody but the superuser removes or links.
	ASSERT_EQ(d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	EXPECT_EQ(d.path_call(CALL_unlink, "/dev/klog"), SYS_EACCES) << "the directory is 0555";
	EXPECT_EQ(d.symlink("klog", "/dev/k2"), SYS_EPERM);
}

// The lookup cases of the name calls, one row each.
TEST(DevfsBridge, LookupThroughTheNameCalls)
{
	kernel_session k(KERNEL_KTESTDOM_BIN, DEVFS_ROOT);
	devfs_client d(k);
	// A chain of links: cN points at cN-1, c1 at the control node.
	ASSERT_EQ(d.symlink("mdctl", "/c1"), 0);
	for (int i = 2; i <= SYS_SYMLINK_MAX_FOLLOW + 1; i++)
		ASSERT_EQ(d.symlink("c" + std::to_string(i - 1), "/c" + std::to_string(i)), 0) << i;
	std::string name255(255, 'n'), name256(256, 'n');
	std::string c32 = "/c" + std::to_string(SYS_SYMLINK_MAX_FOLLOW);
	std::string c33 = "/c" + std::to_string(SYS_SYMLINK_MAX_FOLLOW + 1);
	struct {
		std::string path;
		int flags;
		int want;
		const char *why;
	} rows[] = {
		{ "/dev/mdctl", SYS_O_RDWR, 0, "through the link dev" },
		{ "/mdctl", SYS_O_RDWR, 0, "from the root itself" },
		{ "/dev/dev/dev/mdctl", SYS_O_RDWR, 0, "dev again and again" },
		{ "//dev///mdctl", SYS_O_RDWR, 0, "slashes run together" },
		{ "/dev/../mdctl", SYS_O_RDWR, 0, ".. of the root is the root" },
		{ c32, SYS_O_RDWR, 0, "32 links" },
		{ c33, SYS_O_RDWR, SYS_ELOOP, "33 links" },
		{ "/dev/mdctl/", SYS_O_RDWR, SYS_ENOTDIR, "a node with a trailing slash" },
		{ "/dev/mdctl/x", SYS_O_RDWR, SYS_ENOTDIR, "a node as a directory" },
		{ "/dev/" + name255, SYS_O_RDONLY, SYS_ENOENT, "255 characters" },
		{ "/dev/" + name256, SYS_O_RDONLY, SYS_ENAMETOOLONG, "256 characters" },
		{ "/dev/nosuch", SYS_O_RDONLY, SYS_ENOENT, "nobody's name" },
		{ "", SYS_O_RDONLY, SYS_ENOENT, "an empty path" },
		{ "/dev/mdctl", 3, SYS_EINVAL, "access mode 3" },
		{ "/dev/", SYS_O_WRONLY, SYS_EISDIR, "a directory for writing" },
	};
	for (auto &r : rows)
		EXPECT_EQ(d.open(r.path, r.flags), r.want) << r.why;

	std::string t;
	EXPECT_EQ(d.readlink("/c1", &t), 0);
	EXPECT_EQ(t, "mdctl");
	EXPECT_EQ(d.readlink("/dev/mdctl", &t), SYS_EINVAL) << "not a link";
	EXPECT_EQ(d.symlink("x", "/c1"), SYS_EEXIST);

	// Mode 3 is refused before a descriptor is taken: the next open gets
	// the number the refused one would have had.
	uint32_t fd1, fd2;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY, &fd1), 0);
	d.close(fd1);
	EXPECT_EQ(d.open("/dev/mdctl", 3), SYS_EINVAL);
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY, &fd2), 0);
	EXPECT_EQ(fd2, fd1);

	// A device takes a negative offset; a directory does not.
	libsyscall::result r = d.c.call(CALL_lseek, { arg::value_of(fd2), arg::value_of(0), arg::value_of((uint32_t)-5),
						 arg::value_of(0xffffffffu), arg::value_of(SYS_SEEK_SET) });
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, (uint32_t)-5);
	EXPECT_EQ(r.rv1, 0xffffffffu);
	r = d.c.call(CALL_lseek, { arg::value_of(fd2), arg::value_of(0), arg::value_of(3), arg::value_of(0),
				  arg::value_of(SYS_SEEK_CUR) });
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, (uint32_t)-2);
	d.close(fd2);
	uint32_t dirfd;
	ASSERT_EQ(d.open("/dev", SYS_O_RDONLY, &dirfd), 0);
	r = d.c.call(CALL_lseek, { arg::value_of(dirfd), arg::value_of(0), arg::value_of((uint32_t)-1),
				  arg::value_of(0xffffffffu), arg::value_of(SYS_SEEK_SET) });
	EXPECT_EQ(r.error, SYS_EINVAL);
	d.close(dirfd);
}

// The current and root directories: chdir, fchdir and chroot, and __getcwd
// after each; ".." never climbs out of a chroot.
TEST(DevfsBridge, CurrentAndRootDirectories)
{
	kernel_session k(KERNEL_KTESTDOM_BIN, DEVFS_ROOT);
	devfs_client d(k);
	std::string cwd;
	ASSERT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/");
	EXPECT_EQ(d.path_call(CALL_chdir, "/dev/mdctl"), SYS_ENOTDIR);
	EXPECT_EQ(d.path_call(CALL_chdir, "/dev/nosuch"), SYS_ENOENT);
	ASSERT_EQ(d.path_call(CALL_chdir, "/dev"), 0);
	ASSERT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/") << "dev is a link to the root";
	EXPECT_EQ(d.open("mdctl", SYS_O_RDONLY), 0) << "relative to the current directory";
	EXPECT_EQ(d.open("dev/mdctl", SYS_O_RDONLY), 0);

	uint32_t fd;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY, &fd), 0);
	EXPECT_EQ(d.c.call(CALL_fchdir, { arg::value_of(fd) }).error, SYS_ENOTDIR);
	d.close(fd);
	ASSERT_EQ(d.open("/", SYS_O_RDONLY, &fd), 0);
	EXPECT_EQ(d.c.call(CALL_fchdir, { arg::value_of(fd) }).error, 0);
	ASSERT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/");
	d.close(fd);
	EXPECT_EQ(d.c.call(CALL_fchdir, { arg::value_of(77) }).error, SYS_EBADF);

	ASSERT_EQ(d.path_call(CALL_chroot, "/dev"), 0);
	ASSERT_EQ(d.path_call(CALL_chdir, "../../.."), 0);
	ASSERT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/");
	EXPECT_EQ(d.open("../mdctl", SYS_O_RDONLY), 0);
	// Not yet in a chroot (dev is the root itself): an open directory
	// does not stand in the way.
	ASSERT_EQ(d.open("/", SYS_O_RDONLY, &fd), 0);
	EXPECT_EQ(d.path_call(CALL_chroot, "/"), 0);
	d.close(fd);

	ASSERT_EQ(d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	EXPECT_EQ(d.path_call(CALL_chroot, "/"), SYS_EPERM) << "the superuser's call";
}

// access checks with the real user, eaccess with the effective one.
TEST(DevfsBridge, AccessAsRootAndAsAnotherUser)
{
	kernel_session k;
	devfs_client d(k);
	struct row {
		const char *path;
		uint32_t mode;
		int root, user;
	} rows[] = {
		{ "/dev/mdctl", (uint32_t)SYS_F_OK, 0, 0 },
		{ "/dev/mdctl", (uint32_t)(SYS_R_OK | SYS_W_OK), 0, SYS_EACCES },
		{ "/dev/ctty", (uint32_t)(SYS_R_OK | SYS_W_OK), 0, 0 },
		{ "/dev/ctty", (uint32_t)SYS_X_OK, 0, SYS_EACCES },
		{ "/dev", (uint32_t)(SYS_R_OK | SYS_X_OK), 0, 0 },
		{ "/dev", (uint32_t)SYS_W_OK, 0, SYS_EACCES },
		{ "/dev/nosuch", (uint32_t)SYS_F_OK, SYS_ENOENT, SYS_ENOENT },
	};
	for (const row &r : rows) {
		EXPECT_EQ(d.path_int(CALL_access, r.path, r.mode), r.root) << r.path << " " << r.mode;
		EXPECT_EQ(d.path_int(CALL_eaccess, r.path, r.mode), r.root) << r.path << " " << r.mode;
	}
	// Effective user 1000, real user still root.
	ASSERT_EQ(d.c.call(CALL_seteuid, { arg::value_of(1000) }).error, 0);
	for (const row &r : rows) {
		EXPECT_EQ(d.path_int(CALL_access, r.path, r.mode), r.root) << r.path << " " << r.mode;
		EXPECT_EQ(d.path_int(CALL_eaccess, r.path, r.mode), r.user) << r.path << " " << r.mode;
	}
	ASSERT_EQ(d.c.call(CALL_seteuid, { arg::value_of(0) }).error, 0);
	ASSERT_EQ(d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	for (const row &r : rows) {
		EXPECT_EQ(d.path_int(CALL_access, r.path, r.mode), r.user) << r.path << " " << r.mode;
		EXPECT_EQ(d.path_int(CALL_eaccess, r.path, r.mode), r.user) << r.path << " " << r.mode;
	}
}

// The device file system refuses an update of its mount.
TEST(DevfsBridge, AnUpdateMountIsRefused)
{
	kernel_session k(KERNEL_KTESTDOM_BIN, DEVFS_ROOT);
	devfs_client d(k);
	std::vector<const char *> pairs = { "fstype", "devfs", "fspath", "/" };
	std::vector<uint8_t> b = bridge_nmount_iov(pairs);
	libsyscall::result r = d.c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()),
						     arg::value_of((uint32_t)pairs.size()), arg::value_of(MF_UPDATE) });
	EXPECT_EQ(r.error, SYS_EOPNOTSUPP);
	EXPECT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY), 0) << "the root is as it was";

	// It is the system's root for good: no unmount, forced or not.
	constexpr uint32_t MF_FORCE = 0x80000;
	for (uint32_t flags : { 0u, MF_FORCE }) {
		for (std::string on : { "/", "/dev" }) {
			EXPECT_EQ(d.c.call(CALL_unmount, { devfs_client::path_arg(on), arg::value_of(flags) }).error,
			    SYS_EINVAL)
			    << on << " " << flags;
			EXPECT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY), 0) << on << " " << flags;
		}
	}
	std::string cwd;
	EXPECT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/");
}

// revoke takes a node from the descriptors that have it open: their reads,
// writes and requests answer ENXIO, while a new open works as before.
TEST(DevfsBridge, RevokeLeavesOldDescriptorsNothing)
{
	kernel_session k;
	devfs_client d(k);
	uint32_t old;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDWR, &old), 0);
	md_control_request q = {};
	q.md_unit = 9;
	EXPECT_EQ(d.mdctl(old, SYS_MD_IOC_QUERY, &q), SYS_ENOENT) << "no unit 9, but the driver answers";
	char buf[16] = {};
	EXPECT_EQ(d.c.call(CALL_read, { arg::value_of(old), arg::out(buf, 16), arg::value_of(16) }).error, SYS_ENODEV);

	EXPECT_EQ(d.path_call(CALL_revoke, "/dev"), SYS_EINVAL) << "a directory";
	EXPECT_EQ(d.path_call(CALL_revoke, "/dev/nosuch"), SYS_ENOENT);
	ASSERT_EQ(d.path_call(CALL_revoke, "/dev/mdctl"), 0);
	EXPECT_EQ(d.mdctl(old, SYS_MD_IOC_QUERY, &q), SYS_ENXIO);
	EXPECT_EQ(d.c.call(CALL_read, { arg::value_of(old), arg::out(buf, 16), arg::value_of(16) }).error, SYS_ENXIO);
	EXPECT_EQ(d.c.call(CALL_write, { arg::value_of(old), arg::in(buf, 16), arg::value_of(16) }).error, SYS_ENXIO);

	uint32_t fresh;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDWR, &fresh), 0);
	EXPECT_EQ(d.mdctl(fresh, SYS_MD_IOC_QUERY, &q), SYS_ENOENT);
	EXPECT_EQ(d.close(old), 0);
	EXPECT_EQ(d.mdctl(fresh, SYS_MD_IOC_QUERY, &q), SYS_ENOENT) << "the old descriptor's close is not the new one's";

	// Somebody else's node: the owner's or the superuser's call.
	ASSERT_EQ(d.c.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	EXPECT_EQ(d.path_call(CALL_revoke, "/dev/mdctl"), SYS_EPERM);
	EXPECT_EQ(d.mdctl(fresh, SYS_MD_IOC_QUERY, &q), SYS_ENOENT);
}

namespace {

// jail(2) of a record whose strings follow it in the same buffer.
libsyscall::result jail_call(libsyscall::conn &c, uint32_t version, const std::string &path, const std::string &host)
{
	std::vector<uint8_t> b(16, 0);
	le32enc(&b[0], version);
	le32enc(&b[4], SEG0 + 16);
	le32enc(&b[8], SEG0 + 16 + (uint32_t)path.size() + 1);
	le32enc(&b[12], 0x7f000001);
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.insert(b.end(), host.c_str(), host.c_str() + host.size() + 1);
	return c.call(CALL_jail, { arg::in(b.data(), (uint32_t)b.size()) });
}

} // namespace

// A jail with the path "/": its maker and a process attached later are in
// it, with the jail's root as their root; a jailed process attaches nowhere.
TEST(DevfsBridge, JailWithTheRootAndJailAttach)
{
	kernel_session k;
	devfs_client d(k);
	EXPECT_EQ(d.c.call(CALL_jail_attach, { arg::value_of(12345) }).error, SYS_EINVAL) << "no such jail";
	EXPECT_EQ(jail_call(d.c, 1, "/", "j").error, SYS_EINVAL) << "version 1";
	EXPECT_EQ(jail_call(d.c, 0, "/nosuch", "j").error, SYS_ENOENT);
	EXPECT_EQ(sysctl_int(d.c, "security.jail.jailed"), 0) << "the refusals made no jail";

	libsyscall::result r = jail_call(d.c, 0, "/", "j1");
	ASSERT_EQ(r.error, 0);
	uint32_t jid = r.rv0;
	EXPECT_GE(jid, 1u);
	EXPECT_EQ(sysctl_int(d.c, "security.jail.jailed"), 1);
	std::string cwd;
	EXPECT_EQ(d.getcwd(&cwd), 0);
	EXPECT_EQ(cwd, "/");
	EXPECT_EQ(d.open("/dev/mdctl", SYS_O_RDWR), 0) << "the whole tree is the jail's";
	EXPECT_EQ(d.c.call(CALL_jail_attach, { arg::value_of(jid) }).error, SYS_EPERM) << "already jailed";
	EXPECT_EQ(jail_call(d.c, 0, "/", "j2").error, SYS_EPERM) << "nor may it make a jail";

	devfs_client other(k);
	EXPECT_EQ(sysctl_int(other.c, "security.jail.jailed"), 0);
	ASSERT_EQ(other.c.call(CALL_jail_attach, { arg::value_of(jid) }).error, 0);
	EXPECT_EQ(sysctl_int(other.c, "security.jail.jailed"), 1);
	EXPECT_EQ(other.open("/dev/mdctl", SYS_O_RDONLY), 0);
}

// Sizes, flushes and the old directory-entry form on the device tree.
TEST(DevfsBridge, TruncateFsyncAndTheOldDirectoryForm)
{
	kernel_session k(KERNEL_KTESTDOM_BIN, DEVFS_ROOT);
	devfs_client d(k);
	auto truncate = [&](const std::string &p, int64_t len) {
		return d.c.call(CALL_truncate, { devfs_client::path_arg(p), arg::value_of(0), arg::value_of((uint32_t)len),
						   arg::value_of((uint32_t)((uint64_t)len >> 32)) })
		    .error;
	};
	auto ftruncate = [&](uint32_t fd, int64_t len) {
		return d.c.call(CALL_ftruncate, { arg::value_of(fd), arg::value_of(0), arg::value_of((uint32_t)len),
						    arg::value_of((uint32_t)((uint64_t)len >> 32)) })
		    .error;
	};
	EXPECT_EQ(truncate("/dev/mdctl", -1), SYS_EINVAL);
	EXPECT_EQ(truncate("/dev", 0), SYS_EISDIR);
	EXPECT_EQ(truncate("/dev/nosuch", 0), SYS_ENOENT);
	EXPECT_EQ(truncate("/dev/mdctl", 0), 0) << "a device has no size to change";
	uint32_t ro, rw;
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDONLY, &ro), 0);
	ASSERT_EQ(d.open("/dev/mdctl", SYS_O_RDWR, &rw), 0);
	EXPECT_EQ(ftruncate(ro, 0), SYS_EINVAL) << "not open for writing";
	EXPECT_EQ(ftruncate(rw, -1), SYS_EINVAL);
	EXPECT_EQ(ftruncate(rw, 0), 0);
	EXPECT_EQ(d.c.call(CALL_fsync, { arg::value_of(rw) }).error, 0);
	EXPECT_EQ(d.c.call(CALL_fsync, { arg::value_of(99) }).error, SYS_EBADF);

	uint32_t dir;
	ASSERT_EQ(d.open("/dev", SYS_O_RDONLY, &dir), 0);
	std::vector<uint8_t> buf(65536);
	EXPECT_EQ(d.c.call(CALL_ogetdirentries, { arg::value_of(dir), arg::out(buf.data(), 4096), arg::value_of(65537),
						    arg::value_of(0) }).error,
	    SYS_EINVAL);
	uint32_t base = 7;
	libsyscall::result r = d.c.call(CALL_ogetdirentries,
	    { arg::value_of(dir), arg::out(buf.data(), 65536), arg::value_of(65536), arg::out(&base, 4) });
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(base, 0u) << "where the read began";
	std::map<std::string, uint32_t> names;
	for (uint32_t at = 0; at + 8 <= r.rv0;) {
		uint16_t reclen = le16dec(&buf[at + 4]), namlen = le16dec(&buf[at + 6]);
		ASSERT_GT(reclen, 0);
		names[std::string((const char *)&buf[at + 8], namlen)] = le32dec(&buf[at]);
		at += reclen;
	}
	EXPECT_EQ(names.count("mdctl"), 1u);
	EXPECT_EQ(names.count("dev"), 1u);
	EXPECT_EQ(names.count(".."), 1u);
	d.close(dir);
}
