// Compressed images on file-backed memory disks, on build/kernel: images
// made by tools/mkcmpimg.py (Python's zlib) kept in a UFS image, attached
// through /dev/mdctl, an ISO 9660 file system mounted off one, the units'
// nodes read across chunks, and the attach's refusals of damaged indexes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/geom_images.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

namespace md_cmp_test {

using namespace ufs_test;
namespace stdfs = std::filesystem;

constexpr uint32_t CHUNK = 65536;

int cmp_mdctl(ufs_client &d, uint32_t cmd, md_control_request *m, const std::string &path)
{
	constexpr uint32_t SEG_FIRST = 0x10000000;
	m->md_file = SEG_FIRST + (uint32_t)sizeof(*m);
	std::vector<uint8_t> b(sizeof(*m));
	memcpy(b.data(), m, sizeof(*m));
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.resize(sizeof(*m) + 1024);
	uint32_t ctl;
	int error = d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl);
	if (error != 0)
		return error;
	error = d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(b.data(), (uint32_t)b.size()) }).error;
	d.close(ctl);
	memcpy(m, b.data(), sizeof(*m));
	return error;
}

// The attach's error; the unit number in *unit.
int attach_compressed(ufs_client &d, const std::string &path, int64_t offset, uint32_t *unit, uint32_t options = 0)
{
	md_control_request m = {};
	m.md_type = MD_TYPE_VNODE;
	m.md_options = MDO_AUTOUNIT | MDO_COMPRESSED_IMAGE | options;
	m.md_offset = offset;
	int error = cmp_mdctl(d, SYS_MD_IOC_ATTACH, &m, path);
	*unit = m.md_unit;
	return error;
}

int64_t unit_size(ufs_client &d, uint32_t unit)
{
	md_control_request q = {};
	q.md_unit = unit;
	std::string path(1023, '\0');
	int error = cmp_mdctl(d, SYS_MD_IOC_QUERY, &q, path);
	return error != 0 ? -error : q.md_mediasize;
}

int unit_count(ufs_client &d)
{
	md_control_request l = {};
	int error = cmp_mdctl(d, SYS_MD_IOC_LIST, &l, "");
	return error != 0 ? -error : l.md_pad[0];
}

int pread_node(ufs_client &d, uint32_t fd, std::string *buf, uint64_t off, uint32_t *got)
{
	libsyscall::result r = d.c.call(CALL_pread, { arg::value_of(fd), arg::out(buf->data(), (uint32_t)buf->size()),
						       arg::value_of((uint32_t)buf->size()), arg::value_of(0), arg::value_of((uint32_t)off),
						       arg::value_of((uint32_t)(off >> 32)) });
	*got = r.rv0;
	return r.error;
}

void compress(const std::string &in, const std::string &out, const std::vector<std::string> &opts = {})
{
	std::vector<std::string> args = { SOURCE_DIR "/tools/mkcmpimg.py", in, out };
	args.insert(args.end(), opts.begin(), opts.end());
	program_run r = run_program("/usr/bin/python3", args);
	ASSERT_EQ(r.status, 0) << r.err;
}

void write_bytes(const std::string &path, const std::string &b) { std::ofstream(path, std::ios::binary) << b; }

std::string be32(uint32_t v)
{
	std::string s(4, '\0');
	for (int i = 0; i < 4; i++)
		s[i] = (char)(v >> (24 - 8 * i));
	return s;
}

// A data file that compresses, but not to nothing.
std::string pattern(size_t n, uint32_t seed)
{
	std::string b(n, '\0');
	uint32_t x = seed;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245 + 12345;
		b[i] = (char)((i % 997 < 500) ? (i / 64) % 251 : (x >> 24) & 0x3f);
	}
	return b;
}

// A UFS image holding the files of src, mounted on /tmp of a kernel booted
// with it as md0.
struct cmp_kernel {
	geom_kernel g;
	ufs_client d;
	explicit cmp_kernel(const std::string &img) : g({ "--md-image", img, "--clock", "virtual" }), d(g.k) {}
	bool mount_tmp()
	{
		ustat st = {};
		if (!wait_until(20000, [&] { return d.lstat("/dev/md0", &st) == 0; }))
			return false;
		return d.nmount({ "fstype", "ufs", "fspath", "/tmp", "from", "/dev/md0" }, 0) == 0;
	}
	std::string console() const { return g.k.console(); }
};

// An ISO 9660 image made by genisoimage, compressed in 64 KiB chunks (one
// of them stored) and kept behind 3000 bytes of other data in its file:
// the unit is the size of the ISO, reads of its node across chunk
// boundaries give the ISO's bytes, and the file system mounted off it
// reads back its tree. A write to the unit fails with EPERM.
TEST(MdCompressed, AnIsoImageMountsOffACompressedUnit)
{
	temp_dir dir;
	std::string tree = dir.path + "/tree";
	stdfs::create_directories(tree + "/sub");
	write_bytes(tree + "/big", pattern(300000, 1));
	write_bytes(tree + "/sub/small", pattern(5000, 2));
	std::string iso = dir.path + "/x.iso";
	program_run r = run_program("/usr/bin/genisoimage", { "-quiet", "-R", "-o", iso, tree }, -1, 0, 120000);
	ASSERT_EQ(r.status, 0) << r.err;
	std::string isob = slurp_bytes(iso);
	ASSERT_GT(isob.size(), 4 * CHUNK);
	std::string src = dir.path + "/src";
	stdfs::create_directories(src + "/iso");
	compress(iso, src + "/x.z", { "--prefix", "3000", "--store", "2" });
	std::string img = makefs(dir.path, src, 1, 8192, 1024, "", "8m");
	cmp_kernel k(img);
	ASSERT_TRUE(k.mount_tmp()) << tail_of(k.console(), 10);
	ufs_client &d = k.d;
	uint32_t unit;
	ASSERT_EQ(attach_compressed(d, "/tmp/x.z", 3000, &unit, MDO_READONLY), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(unit_size(d, unit), (int64_t)((isob.size() + 511) / 512 * 512));
	std::string node = "/dev/md" + std::to_string(unit);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat(node, &st) == 0; }));
	uint32_t fd;
	ASSERT_EQ(d.open_flags(node, SYS_O_RDONLY, 0, &fd), 0) << tail_of(k.console(), 10);
	struct {
		uint64_t off;
		uint32_t len;
	} reads[] = { { 0, 4096 }, { CHUNK - 1024, 4096 }, { 2 * CHUNK - 512, CHUNK + 1024 }, { 3 * CHUNK + 512, 512 },
		{ 3 * CHUNK + 1024, 2048 }, { 0, 8192 } };
	for (const auto &t : reads) {
		std::string buf(t.len, '\xee');
		uint32_t got;
		ASSERT_EQ(pread_node(d, fd, &buf, t.off, &got), 0) << t.off << tail_of(k.console(), 10);
		ASSERT_EQ(got, t.len) << t.off;
		EXPECT_TRUE(buf == isob.substr(t.off, t.len)) << "bytes at " << t.off;
	}
	d.close(fd);

	ASSERT_EQ(d.nmount({ "fstype", "cd9660", "fspath", "/tmp/iso", "from", node.c_str() }, MNT_RDONLY), 0)
	    << tail_of(k.console(), 10);
	std::string got;
	ASSERT_EQ(d.read_all("/tmp/iso/big", &got), 0) << tail_of(k.console(), 10);
	EXPECT_TRUE(got == slurp_bytes(tree + "/big"));
	ASSERT_EQ(d.read_all("/tmp/iso/sub/small", &got), 0) << tail_of(k.console(), 10);
	EXPECT_TRUE(got == slurp_bytes(tree + "/sub/small"));
	EXPECT_EQ(k.g.k.stop(), 0);
}

// A unit attached without MDO_READONLY opens for writing, but a write
// reaches no file: EPERM, and the unit still reads.
TEST(MdCompressed, AWriteToACompressedUnitFails)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	std::string data = pattern(3 * CHUNK, 5);
	write_bytes(dir.path + "/raw", data);
	compress(dir.path + "/raw", src + "/w.z");
	cmp_kernel k(makefs(dir.path, src, 1, 8192, 1024, "", "4m"));
	ASSERT_TRUE(k.mount_tmp()) << tail_of(k.console(), 10);
	uint32_t unit;
	ASSERT_EQ(attach_compressed(k.d, "/tmp/w.z", 0, &unit), 0) << tail_of(k.console(), 10);
	std::string node = "/dev/md" + std::to_string(unit);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return k.d.lstat(node, &st) == 0; }));
	uint32_t fd;
	ASSERT_EQ(k.d.open_flags(node, SYS_O_RDWR, 0, &fd), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(k.d.pwrite(fd, std::string(512, 'x'), 0), SYS_EPERM);
	std::string buf(1024, '\0');
	uint32_t got;
	ASSERT_EQ(pread_node(k.d, fd, &buf, CHUNK - 512, &got), 0);
	EXPECT_TRUE(buf == data.substr(CHUNK - 512, 1024));
	k.d.close(fd);
	EXPECT_EQ(k.g.k.stop(), 0);
}

// A chunk whose stream is damaged fails its reads with EIO and shows its
// first six bytes on the console; the chunks around it still read, and so
// does it again after reads of others (nothing stale is kept).
TEST(MdCompressed, ADamagedChunkFailsOnlyItsReads)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	std::string data = pattern(4 * CHUNK, 9);
	write_bytes(dir.path + "/raw", data);
	compress(dir.path + "/raw", src + "/bad.z", { "--corrupt", "1" });
	cmp_kernel k(makefs(dir.path, src, 1, 8192, 1024, "", "4m"));
	ASSERT_TRUE(k.mount_tmp()) << tail_of(k.console(), 10);
	uint32_t unit;
	ASSERT_EQ(attach_compressed(k.d, "/tmp/bad.z", 0, &unit, MDO_READONLY), 0) << tail_of(k.console(), 10);
	std::string node = "/dev/md" + std::to_string(unit);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return k.d.lstat(node, &st) == 0; }));
	uint32_t fd;
	ASSERT_EQ(k.d.open_flags(node, SYS_O_RDONLY, 0, &fd), 0) << tail_of(k.console(), 10);
	struct {
		uint64_t off;
		int error;
	} reads[] = { { 0, 0 }, { CHUNK, SYS_EIO }, { 2 * CHUNK, 0 }, { CHUNK + 4096, SYS_EIO }, { 3 * CHUNK + 512, 0 } };
	for (const auto &t : reads) {
		std::string buf(512, '\0');
		uint32_t got;
		EXPECT_EQ(pread_node(k.d, fd, &buf, t.off, &got), t.error) << t.off;
		if (t.error == 0) {
			EXPECT_TRUE(buf == data.substr(t.off, 512)) << t.off;
		}
	}
	k.d.close(fd);
	EXPECT_TRUE(wait_until(10000, [&] {
		return k.console().find("error 2, {bytes: 0x07 0x11 0x22 0x33 0x44 0x55 }") != std::string::npos;
	})) << tail_of(k.console(), 10);
	EXPECT_EQ(k.g.k.stop(), 0);
}

// The index is checked at attach: each damaged header or entry is refused
// with EINVAL and its message, and leaves no unit; the largest index
// attaches.
TEST(MdCompressed, TheAttachChecksTheIndex)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	std::string head_max = be32(65536) + be32(0xffffffffu);
	std::string table_max;
	uint32_t end = 8 + 8 * 65536;
	for (int i = 0; i < 65536; i++)
		table_max += be32(end) + be32(0);
	write_bytes(src + "/max", head_max + table_max + std::string(16, '\0'));
	write_bytes(src + "/empty", be32(0) + be32(0));
	write_bytes(src + "/many", be32(65537) + be32(0) + std::string(64, '\0'));
	write_bytes(src + "/usize", be32(1) + be32(65537) + be32(16) + be32(4) + std::string(4, '\0'));
	write_bytes(src + "/past", be32(2) + be32(100000) + be32(24) + be32(4) + be32(28) + be32(40) + std::string(8, '\0'));
	write_bytes(src + "/inside", be32(1) + be32(100) + be32(8) + be32(4) + std::string(8, '\0'));
	write_bytes(src + "/short", be32(3));
	write_bytes(src + "/offset", std::string(100, 'z') + be32(0) + be32(0));
	cmp_kernel k(makefs(dir.path, src, 1, 8192, 1024, "", "4m"));
	ASSERT_TRUE(k.mount_tmp()) << tail_of(k.console(), 10);
	struct {
		const char *file;
		int64_t offset;
		int error;
		int64_t size;
		const char *message;
	} cases[] = {
		{ "empty", 0, 0, 0, nullptr },
		{ "max", 0, 0, 4294967296LL, nullptr },
		{ "offset", 100, 0, 0, nullptr },
		{ "many", 0, SYS_EINVAL, 0, "too many compressed chunks (maximum of 65536)" },
		{ "usize", 0, SYS_EINVAL, 0, "stored uncompressed size too large" },
		{ "past", 0, SYS_EINVAL, 0, "invalid compression index entry #1, 28 = offset, 40 = size, 32 = filesize" },
		{ "inside", 0, SYS_EINVAL, 0, "invalid compression index entry #0, 8 = offset" },
		{ "short", 0, SYS_EINVAL, 0, "vninit_compression: error reading uncompressed size" },
		{ "offset", 0, SYS_EINVAL, 0, nullptr },
		{ "empty", 9, SYS_EINVAL, 0, "vninit_compression: error reading file" },
		{ "empty", -1, SYS_EINVAL, 0, nullptr },
	};
	int units = unit_count(k.d);
	for (const auto &t : cases) {
		SCOPED_TRACE(std::string(t.file) + " at " + std::to_string(t.offset));
		uint32_t unit;
		int error = attach_compressed(k.d, std::string("/tmp/") + t.file, t.offset, &unit, MDO_READONLY);
		EXPECT_EQ(error, t.error);
		if (error == 0) {
			EXPECT_EQ(unit_size(k.d, unit), t.size);
			md_control_request gone = {};
			gone.md_unit = unit;
			EXPECT_EQ(cmp_mdctl(k.d, SYS_MD_IOC_DETACH, &gone, ""), 0);
		} else {
			EXPECT_EQ(unit_count(k.d), units) << "nothing of the unit is left";
		}
		if (t.message != nullptr) {
			EXPECT_TRUE(wait_until(10000, [&] { return k.console().find(t.message) != std::string::npos; }))
			    << tail_of(k.console(), 10);
		}
	}
	EXPECT_EQ(k.g.k.stop(), 0);
}

} // namespace md_cmp_test
