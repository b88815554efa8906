// Exports through build/kernel: a UFS image mounted as the root and an ISO
// 9660 or a FAT image mounted on its /mnt are exported, re-exported, made public and
// unexported by mount updates that carry export arguments, as the exporting
// daemon sends them; the mount flags statfs reports show what each request
// left, and bad arguments answer errors.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The step tables give a request only the fields a step sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "sys/fs/cd9660/iso.h"
#include "sys/sys/abi/stat.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace export_test {

constexpr uint32_t EXP = SYS_MNT_EXPORTED, DEF = SYS_MNT_DEFEXPORTED, DEL = SYS_MNT_DELEXPORT,
		   PUB = SYS_MNT_EXPUBLIC;
constexpr uint32_t BITS = EXP | DEF | PUB;

struct target {
	const char *fstype, *path, *from;
};
// The UFS root is over the device file system's: "/." is its root.
const target UFS = { "ufs", "/.", "/dev/md0" }, ISO = { "cd9660", "/mnt", "/dev/md1" };

struct request {
	uint32_t flags = 0;
	uint8_t addrlen = 0;
	uint32_t version = 0;
	int16_t ngroups = 1;
	std::string index;         // the index-file name, when not empty
	uint32_t index_addr = 0;   // else this address, when not 0
	size_t len = sizeof(export_args);
};

std::vector<uint8_t> export_bytes(const request &r, uint32_t index_at)
{
	export_args a = {};
	a.ex_flags = (int32_t)r.flags;
	a.ex_anon.cr_version = r.version;
	a.ex_anon.cr_uid = 65534;
	a.ex_anon.cr_ngroups = r.ngroups;
	a.ex_anon.cr_groups[0] = 65533;
	a.ex_addrlen = r.addrlen;
	a.ex_indexfile = !r.index.empty() ? index_at : r.index_addr;
	std::vector<uint8_t> b((const uint8_t *)&a, (const uint8_t *)&a + sizeof(a));
	b.resize(r.len, 0);
	return b;
}

std::vector<uint8_t> str_bytes(const char *s) { return std::vector<uint8_t>(s, s + strlen(s) + 1); }

int update(ufs_client &d, const target &t, const request &r)
{
	std::vector<uint8_t> block(r.index.begin(), r.index.end());
	block.push_back(0);
	std::vector<uint8_t> b = bridge_nmount_iov_bytes(4, block, [&](uint32_t at) {
		return std::vector<std::pair<std::string, std::vector<uint8_t>>>{ { "fstype", str_bytes(t.fstype) },
			{ "fspath", str_bytes(t.path) }, { "from", str_bytes(t.from) }, { "export", export_bytes(r, at) } };
	});
	uint32_t flags = SYS_MNT_UPDATE | (&t == &ISO ? SYS_MNT_RDONLY : 0);
	return d.c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of(8u), arg::value_of(flags) })
	    .error;
}

uint32_t bits_of(ufs_client &d, const target &t)
{
	ustatfs sf = {};
	EXPECT_EQ(d.statfs(t.path, &sf), 0) << t.path;
	return sf.f_flags & BITS;
}

// The old mount entry of cd9660: an update whose record carries the export.
int iso_cmount_update(ufs_client &d, const request &r)
{
	std::vector<uint8_t> b(256, 0);
	strcpy((char *)b.data(), "cd9660");
	strcpy((char *)b.data() + 16, ISO.path);
	strcpy((char *)b.data() + 32, ISO.from);
	iso_args ia = {};
	ia.fspec = BRIDGE_SEG_FIRST + 32;
	std::vector<uint8_t> ex = export_bytes(r, 0);
	memcpy(&ia.export_info, ex.data(), sizeof(ia.export_info));
	memcpy(b.data() + 64, &ia, sizeof(ia));
	return d.c.call(CALL_mount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of(BRIDGE_SEG_FIRST + 16),
					arg::value_of((uint32_t)(SYS_MNT_UPDATE | SYS_MNT_RDONLY)),
					arg::value_of(BRIDGE_SEG_FIRST + 64) })
	    .error;
}

struct step {
	const char *what;
	const target *t;
	request r;
	int want;
	uint32_t ufs_bits, iso_bits;  // after the step
};

} // namespace export_test

using namespace export_test;

TEST(VfsExport, UpdatesExportUnexportAndPublishMountedFileSystems)
{
	temp_dir dir;
	std::string src = dir.path + "/src", isrc = dir.path + "/isrc";
	for (const char *d : { "/dev", "/mnt" })
		stdfs::create_directories(src + d);
	write_file(src + "/f", 100, 1);
	stdfs::create_directories(isrc + "/d");
	write_file(isrc + "/index.html", 100, 2);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	std::string iso = dir.path + "/x.iso";
	program_run mk = run_program("/usr/bin/genisoimage", { "-quiet", "-R", "-o", iso, isrc });
	ASSERT_EQ(mk.status, 0) << mk.err;

	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--md-image", iso });
	ufs_client d(k);
	ustat dev = {};
	wait_until(20000, [&] { return d.lstat("/dev/md1", &dev) != SYS_ENOENT; });
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "devfs", "fspath", "/dev" }, 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "cd9660", "fspath", "/mnt", "from", "/dev/md1" }, MNT_RDONLY), 0)
	    << tail_of(k.console(), 10);
	ASSERT_EQ(bits_of(d, UFS), 0u);
	ASSERT_EQ(bits_of(d, ISO), 0u);

	std::string long_name(255, 'n'), fits(254, 'n');
	const step steps[] = {
		{ "the default entry", &UFS, { EXP }, 0, EXP | DEF, 0 },
		{ "again: the entry is replaced", &UFS, { EXP | 0x10 }, 0, EXP | DEF, 0 },
		{ "an address entry, not stored", &ISO, { EXP, 16 }, 0, EXP | DEF, EXP },
		{ "the longest address", &ISO, { EXP, 232 }, 0, EXP | DEF, EXP },
		{ "an address too long", &ISO, { EXP, 233 }, SYS_EINVAL, EXP | DEF, EXP },
		{ "a credential of another version", &ISO, { DEL | EXP, 0, 1 }, SYS_EINVAL, EXP | DEF, EXP },
		{ "more groups than a credential holds", &UFS, { EXP, 0, 0, 17 }, SYS_EINVAL, EXP | DEF, EXP },
		{ "a negative group count", &UFS, { EXP, 0, 0, -1 }, SYS_EINVAL, EXP | DEF, EXP },
		{ "arguments of the wrong length are not exports", &ISO, { .flags = DEL, .len = 100 }, 0, EXP | DEF, EXP },
		{ "export flags of zero change nothing", &ISO, { 0 }, 0, EXP | DEF, EXP },
		{ "the public file system", &UFS, { EXP | PUB, 0, 0, 1, "index.html" }, 0, BITS, EXP },
		{ "a second one while it is", &ISO, { EXP | PUB }, SYS_EBUSY, BITS, EXP },
		{ "the same one again, no index", &UFS, { EXP | PUB }, 0, BITS, EXP },
		{ "an index name with a slash", &UFS, { EXP | PUB, 0, 0, 1, "a/index.html" }, SYS_EINVAL, BITS, EXP },
		{ "an index name of 255 bytes", &UFS, { EXP | PUB, 0, 0, 1, long_name }, SYS_ENAMETOOLONG, BITS, EXP },
		{ "an index name outside the caller", &UFS, { .flags = EXP | PUB, .index_addr = 0xfff00000u }, SYS_EFAULT,
		    BITS, EXP },
		{ "an index name of 254 bytes", &UFS, { EXP | PUB, 0, 0, 1, fits }, 0, BITS, EXP },
		{ "deleting the public export", &UFS, { DEL }, 0, 0, EXP },
		{ "deleting it twice", &UFS, { DEL }, SYS_ENOENT, 0, EXP },
		{ "now the other may be public", &ISO, { DEL | EXP | PUB }, 0, 0, BITS },
		{ "and the first not", &UFS, { EXP | PUB }, SYS_EBUSY, 0, BITS },
		{ "the first exported again", &UFS, { EXP }, 0, EXP | DEF, BITS },
		{ "a delete that then fails to go public", &UFS, { DEL | EXP | PUB }, SYS_EBUSY, 0, BITS },
	};
	for (const step &s : steps) {
		EXPECT_EQ(update(d, *s.t, s.r), s.want) << s.what << tail_of(k.console(), 10);
		EXPECT_EQ(bits_of(d, UFS), s.ufs_bits) << s.what;
		EXPECT_EQ(bits_of(d, ISO), s.iso_bits) << s.what;
	}
	// The image stays readable through the exports.
	ustat st = {};
	EXPECT_EQ(d.lstat("/mnt/index.html", &st), 0);
	EXPECT_EQ(st.st_size, 100);

	// The old mount entry carries the export too.
	EXPECT_EQ(iso_cmount_update(d, { DEL | EXP, 16 }), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(bits_of(d, ISO), EXP);
	EXPECT_EQ(update(d, UFS, { EXP | PUB }), 0) << "the delete gave the public file system up";
	EXPECT_EQ(bits_of(d, UFS), BITS);

	// Unmounting the public file system frees the public place.
	EXPECT_EQ(update(d, ISO, { EXP }), 0);
	EXPECT_EQ(update(d, UFS, { DEL }), 0);
	EXPECT_EQ(update(d, ISO, { EXP | PUB }), 0);
	EXPECT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/mnt"), arg::value_of(0u) }).error, 0);
	EXPECT_EQ(update(d, UFS, { EXP | PUB }), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(bits_of(d, UFS), BITS);
	// The halt unmounts the root and devfs on its /dev and ends.
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 20);
	EXPECT_EQ(k.console().find("unmount of"), std::string::npos) << tail_of(k.console(), 20);
}

// A FAT file system takes its exports as the others do: by an update with
// export arguments, or by the old mount entry's record, which carries them
// at byte 4.
TEST(VfsExport, FatMountsKeepTheirExports)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	for (const char *d : { "/dev", "/mnt" })
		stdfs::create_directories(src + d);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	std::string fat = dir.path + "/fat.img";
	program_run mk = run_program("/usr/sbin/mkfs.fat", { "-C", "-F", "12", "-n", "EXPORTS", fat, "2048" });
	ASSERT_EQ(mk.status, 0) << mk.err;

	kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--md-image", fat + ",shared" });
	ufs_client d(k);
	ustat dev = {};
	wait_until(20000, [&] { return d.lstat("/dev/md1", &dev) != SYS_ENOENT; });
	ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "devfs", "fspath", "/dev" }, 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(d.nmount({ "fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1" }, 0), 0) << tail_of(k.console(), 10);
	const target FAT = { "msdosfs", "/mnt", "/dev/md1" };
	ASSERT_EQ(bits_of(d, FAT), 0u);
	struct {
		const char *what;
		request r;
		int want;
		uint32_t bits;
	} steps[] = {
		{ "the default entry", { EXP }, 0, EXP | DEF },
		{ "an address entry", { EXP, 16 }, 0, EXP | DEF },
		{ "an address too long", { EXP, 233 }, SYS_EINVAL, EXP | DEF },
		{ "the public file system", { EXP | PUB }, 0, BITS },
		{ "deleted", { DEL }, 0, 0 },
		{ "deleted twice", { DEL }, SYS_ENOENT, 0 },
		{ "exported again", { EXP }, 0, EXP | DEF },
	};
	for (const auto &s : steps) {
		EXPECT_EQ(update(d, FAT, s.r), s.want) << s.what << tail_of(k.console(), 10);
		EXPECT_EQ(bits_of(d, FAT), s.bits) << s.what;
	}
	// Still a working file system, written through the exports.
	uint32_t fd;
	ASSERT_EQ(d.open_flags("/mnt/new.txt", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(d.pwrite(fd, "text", 0), 0);
	d.close(fd);

	// The old entry: device path pointer at 0, export arguments at 4.
	std::vector<uint8_t> b(64 + 404, 0);
	strcpy((char *)b.data(), "msdosfs");
	strcpy((char *)b.data() + 16, FAT.path);
	strcpy((char *)b.data() + 32, FAT.from);
	uint32_t from_at = BRIDGE_SEG_FIRST + 32;
	memcpy(b.data() + 64, &from_at, 4);
	std::vector<uint8_t> ex = export_bytes({ DEL }, 0);
	memcpy(b.data() + 68, ex.data(), ex.size());
	EXPECT_EQ(d.c.call(CALL_mount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of(BRIDGE_SEG_FIRST + 16),
					 arg::value_of((uint32_t)SYS_MNT_UPDATE), arg::value_of(BRIDGE_SEG_FIRST + 64) })
		      .error,
	    0)
	    << tail_of(k.console(), 10);
	EXPECT_EQ(bits_of(d, FAT), 0u);
	EXPECT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/mnt"), arg::value_of(0u) }).error, 0);
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 20);
}

#pragma GCC diagnostic pop
