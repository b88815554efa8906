// The root at start-up on build/kernel: the build's root image preloaded as
// a memory disk and mounted read-only on "/", the device file system moved
// to "/dev", and the operator prompt when no candidate mounts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/endian.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;
namespace fs = std::filesystem;

namespace {

const std::string ROOT_IMAGE = std::string(BUILD_DIR) + "/root.img";
const std::string PROGRAMS = std::string(BUILD_DIR) + "/usr/tests";

arg path_arg(const std::string &p) { return arg::in(p.c_str(), (uint32_t)p.size() + 1); }

struct root_client {
	libsyscall::conn c;

	explicit root_client(kernel_session &k)
	{
		std::string err;
		EXPECT_TRUE(c.connect(k.sock, err)) << err;
	}
	std::vector<ustatfs> mounts()
	{
		std::vector<ustatfs> v(8);
		libsyscall::result r = c.call(CALL_getfsstat,
		    { arg::out(v.data(), (uint32_t)(v.size() * sizeof(ustatfs))), arg::value_of((uint32_t)(v.size() * sizeof(ustatfs))),
			arg::value_of(1) });
		v.resize(r.error == 0 ? r.rv0 : 0);
		return v;
	}
	int lstat(const std::string &p, ustat *st) { return c.call(CALL_lstat, { path_arg(p), arg::out(st, sizeof(*st)) }).error; }
	int open(const std::string &p, uint32_t flags, uint32_t *fd)
	{
		libsyscall::result r = c.call(CALL_open, { path_arg(p), arg::value_of(flags), arg::value_of(0644) });
		*fd = r.rv0;
		return r.error;
	}
	int read_all(const std::string &p, std::string *out)
	{
		uint32_t fd;
		int error = open(p, SYS_O_RDONLY, &fd);
		out->clear();
		while (error == 0) {
			char buf[65536];
			libsyscall::result r = c.call(CALL_read, { arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf)) });
			error = r.error;
			if (r.error != 0 || r.rv0 == 0)
				break;
			out->append(buf, r.rv0);
		}
		if (fd != 0 || error == 0)
			c.call(CALL_close, { arg::value_of(fd) });
		return error;
	}
	// A control command on a record followed by a buffer of the path
	// (what the record's file field points at); the command's error.
	int mdctl(uint32_t cmd, md_control_request *m, std::string *path)
	{
		constexpr uint32_t SEG_FIRST = 0x10000000;
		m->md_file = SEG_FIRST + (uint32_t)sizeof(*m);
		std::vector<uint8_t> b(sizeof(*m));
		memcpy(b.data(), m, sizeof(*m));
		b.insert(b.end(), path->c_str(), path->c_str() + path->size() + 1);
		b.resize(sizeof(*m) + 1024);
		uint32_t ctl;
		int error = open("/dev/mdctl", SYS_O_RDWR, &ctl);
		if (error != 0)
			return error;
		error = c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(b.data(), (uint32_t)b.size()) }).error;
		c.call(CALL_close, { arg::value_of(ctl) });
		memcpy(m, b.data(), sizeof(*m));
		*path = std::string((const char *)b.data() + sizeof(*m));
		return error;
	}
	// Attaches a unit over the file at path: the unit number, or -errno.
	int attach_file(std::string path, uint32_t options)
	{
		md_control_request m = {};
		m.md_type = MD_TYPE_VNODE;
		m.md_options = options | MDO_AUTOUNIT;
		int error = mdctl(SYS_MD_IOC_ATTACH, &m, &path);
		return error != 0 ? -error : (int)m.md_unit;
	}
	int mount_ro(const std::string &from, const std::string &on)
	{
		ustat dev = {};
		wait_until(20000, [&] { return lstat(from, &dev) != SYS_ENOENT; });
		std::vector<const char *> pairs = { "fstype", "ufs", "fspath", on.c_str(), "from", from.c_str() };
		std::vector<uint8_t> b = bridge_nmount_iov(pairs);
		return c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)pairs.size()),
					       arg::value_of(SYS_MNT_RDONLY) }).error;
	}
	int remount(uint32_t flags, const std::vector<const char *> &extra)
	{
		std::vector<const char *> pairs = { "fstype", "ufs", "fspath", "/", "from", "/dev/md0" };
		pairs.insert(pairs.end(), extra.begin(), extra.end());
		std::vector<uint8_t> b = bridge_nmount_iov(pairs);
		return c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)pairs.size()),
					       arg::value_of(flags) }).error;
	}
};

std::string host_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string sha256(const temp_dir &tmp, const std::string &bytes)
{
	std::string p = tmp.path + "/sum";
	std::ofstream(p, std::ios::binary) << bytes;
	program_run r = run_program("sha256sum", { p });
	return r.out.substr(0, r.out.find(' '));
}

// The console once it has shown text (the kernel is still running).
bool console_shows(const kernel_session &k, const std::string &text)
{
	return wait_until(60000, [&] { return k.console().find(text) != std::string::npos; });
}

} // namespace

// A plain boot mounts the image from md0 read-only on "/", with the device
// file system on "/dev" and no bootstrap link left in it; every program of
// the image reads back as the build made it, with the owners and
// modes usr/root.mtree gives.
TEST(RootMount, BootMountsTheImageWithDevfsOnDev)
{
	ASSERT_TRUE(fs::exists(ROOT_IMAGE));
	kernel_session k;
	root_client d(k);
	ASSERT_TRUE(console_shows(k, "Trying to mount root from ufs:/dev/md0\n")) << tail_of(k.console(), 10);
	std::vector<ustatfs> m = d.mounts();
	ASSERT_EQ(m.size(), 2u) << tail_of(k.console(), 10);
	EXPECT_STREQ(m[0].f_fstypename, "ufs");
	EXPECT_STREQ(m[0].f_mntonname, "/");
	EXPECT_STREQ(m[0].f_mntfromname, "/dev/md0");
	EXPECT_NE(m[0].f_flags & SYS_MNT_RDONLY, 0u);
	EXPECT_STREQ(m[1].f_fstypename, "devfs");
	EXPECT_STREQ(m[1].f_mntonname, "/dev");

	ustat st = {};
	EXPECT_EQ(d.lstat("/dev/dev", &st), SYS_ENOENT) << "the bootstrap link is gone";
	ASSERT_EQ(d.lstat("/dev/md0", &st), 0);
	ASSERT_EQ(d.lstat("/dev", &st), 0);
	EXPECT_EQ(st.st_mode, 040555) << "the device file system's root";
	for (const char *dir : { "/etc", "/sbin", "/usr/tests" }) {
		ASSERT_EQ(d.lstat(dir, &st), 0) << dir;
		EXPECT_EQ(st.st_mode, 040755) << dir;
		EXPECT_EQ(st.st_uid, 0u) << dir;
	}
	ASSERT_EQ(d.lstat("/tmp", &st), 0);
	EXPECT_EQ(st.st_mode, 041777);

	temp_dir tmp;
	int programs = 0;
	for (const auto &e : fs::directory_iterator(PROGRAMS)) {
		std::string name = e.path().filename().string();
		SCOPED_TRACE(name);
		std::string bytes;
		ASSERT_EQ(d.read_all("/usr/tests/" + name, &bytes), 0);
		EXPECT_EQ(sha256(tmp, bytes), sha256(tmp, host_bytes(e.path().string())));
		ASSERT_EQ(d.lstat("/usr/tests/" + name, &st), 0);
		EXPECT_EQ(st.st_size, (int64_t)fs::file_size(e.path()));
		if (name == "euid") {
			EXPECT_EQ(st.st_mode, 0104555);
			EXPECT_EQ(st.st_uid, 1001u);
			EXPECT_EQ(st.st_gid, 1001u);
		} else {
			EXPECT_EQ(st.st_mode, 0100555);
			EXPECT_EQ(st.st_uid, 0u);
		}
		programs++;
	}
	EXPECT_GT(programs, 0) << "the build made no ARM programs";
}

// The root mounts read-only: creating or writing a file fails with EROFS.
// An update with "rw" makes it writable, one with "ro" alone (the new
// option replaces the current "rw") refuses writes again, and what was
// written stays.
TEST(RootMount, TheRootIsReadOnlyUntilAnUpdateMakesItWritable)
{
	kernel_session k;
	root_client d(k);
	ASSERT_TRUE(console_shows(k, "Trying to mount root from ufs:/dev/md0\n"));
	uint32_t fd = 0;
	EXPECT_EQ(d.open("/tmp/new", SYS_O_WRONLY | SYS_O_CREAT, &fd), SYS_EROFS);
	EXPECT_EQ(d.open("/usr/tests/hello", SYS_O_WRONLY, &fd), SYS_EROFS);
	ASSERT_EQ(d.remount(SYS_MNT_UPDATE, { "rw", "" }), 0);
	std::vector<ustatfs> m = d.mounts();
	ASSERT_FALSE(m.empty());
	EXPECT_EQ(m[0].f_flags & SYS_MNT_RDONLY, 0u) << "still read-only";
	ASSERT_EQ(d.open("/tmp/new", SYS_O_WRONLY | SYS_O_CREAT, &fd), 0);
	const char text[] = "written on the root\n";
	libsyscall::result w = d.c.call(CALL_write, { arg::value_of(fd), arg::in(text, sizeof(text) - 1), arg::value_of(sizeof(text) - 1) });
	EXPECT_EQ(w.error, 0);
	EXPECT_EQ(w.rv0, sizeof(text) - 1);
	d.c.call(CALL_close, { arg::value_of(fd) });
	EXPECT_EQ(d.remount(SYS_MNT_UPDATE, { "ro", "" }), 0) << "the option alone, no flag";
	m = d.mounts();
	ASSERT_FALSE(m.empty());
	EXPECT_NE(m[0].f_flags & SYS_MNT_RDONLY, 0u);
	EXPECT_EQ(d.open("/tmp/other", SYS_O_WRONLY | SYS_O_CREAT, &fd), SYS_EROFS);
	std::string back;
	EXPECT_EQ(d.read_all("/tmp/new", &back), 0);
	EXPECT_EQ(back, text);
	// And writable once more: the "rw" cancels the "ro" now current.
	ASSERT_EQ(d.remount(SYS_MNT_UPDATE, { "rw", "" }), 0);
	ASSERT_EQ(d.open("/tmp/other", SYS_O_WRONLY | SYS_O_CREAT, &fd), 0);
	d.c.call(CALL_close, { arg::value_of(fd) });
}

// Without a root candidate the search ends at the prompt. "?" lists the
// disks; an answer the scan cannot split (a capital, a slash first),
// a type alone (device "root_device") or a device that is not there is
// tried and prompts again; an empty line, the prompt being the last resort,
// stops the system. One that mounts ends the search.
TEST(RootMount, ThePromptListsDisksMountsOrAborts)
{
	struct prompt_case {
		const char *answers;
		std::vector<std::string> shows;  // in this order on the console
		bool mounts;
	} cases[] = {
		{ "?\nUFS:/dev/md0\n/dev/md0\nufs\nufs:\nufs:/dev/nothere\n\n",
		    { "\nList of GEOM managed disk devices:\n  md0\n", "Trying to mount root from UFS:/dev/md0\n",
			"Trying to mount root from /dev/md0\n", "Trying to mount root from ufs\n",
			"Trying to mount root from ufs:\n", "Trying to mount root from ufs:/dev/nothere\n",
			"panic: Root mount failed, startup aborted." },
		    false },
		// The console ends: an empty line.
		{ "", { "panic: Root mount failed, startup aborted." }, false },
		// Backspace erases.
		{ "?\nx\bufs:/dev/md0\n", { "md0\n", "Trying to mount root from ufs:/dev/md0\n" }, true },
	};
	for (const prompt_case &c : cases) {
		SCOPED_TRACE(c.answers);
		temp_dir tmp;
		std::string in = tmp.path + "/console-in";
		std::ofstream(in) << c.answers;
		// The virtual clock: the stop's automatic-reboot wait passes at once.
		kernel_session k(KERNEL_BIN,
		    { "--clock", "virtual", "--root-image", "none", "--md-image", ROOT_IMAGE, "--console-input", in });
		ASSERT_TRUE(console_shows(k, c.shows.back())) << tail_of(k.console(), 20);
		std::string con = k.console();
		size_t at = con.find("\nManual root filesystem specification:\n");
		ASSERT_NE(at, std::string::npos);
		for (const std::string &line : c.shows) {
			at = con.find(line, at);
			ASSERT_NE(at, std::string::npos) << line << tail_of(con, 30);
		}
		if (c.mounts) {
			root_client d(k);
			std::vector<ustatfs> m = d.mounts();
			ASSERT_EQ(m.size(), 2u);
			EXPECT_STREQ(m[0].f_mntonname, "/");
			EXPECT_STREQ(m[1].f_mntonname, "/dev");
			EXPECT_EQ(k.stop(), 0);
		} else {
			EXPECT_EQ(k.wait_exit(), 4) << "the stop resets the board";
			EXPECT_EQ(k.console().find("Trying to mount root from ufs:/dev/md0\n"), std::string::npos);
		}
	}
}

// A file-backed memory disk over an image on the (read-only) root: a unit
// that would write is refused with EROFS, a read-only one answers the query
// with its file, reads the file's bytes and its UFS1 file system mounts on
// /tmp with its file.
TEST(RootMount, AFileBackedMemoryDiskOverAnImageOnTheRootMounts)
{
	kernel_session k;
	root_client d(k);
	ASSERT_TRUE(console_shows(k, "Trying to mount root from ufs:/dev/md0\n"));
	const std::string image = "/usr/tests/data/ufs1.img";
	EXPECT_EQ(d.attach_file(image, 0), -SYS_EROFS);
	EXPECT_EQ(d.attach_file("/usr/tests", MDO_READONLY), -SYS_EINVAL) << "not a regular file";
	EXPECT_EQ(d.attach_file("/usr/tests/nothere", MDO_READONLY), -SYS_ENOENT);
	int unit = d.attach_file(image, MDO_READONLY);
	ASSERT_GT(unit, 0) << tail_of(k.console(), 10);
	std::string dev = "/dev/md" + std::to_string(unit);
	md_control_request q = {};
	q.md_unit = (uint32_t)unit;
	std::string path;
	ASSERT_EQ(d.mdctl(SYS_MD_IOC_QUERY, &q, &path), 0);
	EXPECT_EQ(q.md_type, (uint32_t)MD_TYPE_VNODE);
	EXPECT_NE(q.md_options & MDO_READONLY, 0u);
	EXPECT_EQ(q.md_mediasize, 256 * 1024);
	EXPECT_EQ(path, image);

	std::string host_image = host_bytes(std::string(BUILD_DIR) + "/usr/data/ufs1.img");
	ASSERT_FALSE(host_image.empty());
	std::string raw;
	wait_until(20000, [&] { return d.read_all(dev, &raw) == 0; });
	ASSERT_EQ(d.read_all(dev, &raw), 0);
	EXPECT_TRUE(raw == host_image) << raw.size() << " bytes read";

	ASSERT_EQ(d.mount_ro(dev, "/tmp"), 0) << tail_of(k.console(), 10);
	std::string motd;
	ASSERT_EQ(d.read_all("/tmp/motd", &motd), 0);
	EXPECT_EQ(motd, host_bytes(std::string(BUILD_DIR) + "/usr/data/src/motd"));
	std::vector<ustatfs> m = d.mounts();
	ASSERT_EQ(m.size(), 3u);
	EXPECT_STREQ(m[2].f_mntonname, "/tmp");
	EXPECT_STREQ(m[2].f_mntfromname, dev.c_str());
	EXPECT_EQ(k.stop(), 0);
}
