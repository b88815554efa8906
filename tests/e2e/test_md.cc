// Memory disks on build/kernel, driven through the system-call bridge:
// the control device's table of answers (sizes, sector sizes, unit numbers,
// busy detaches, the list, preloaded images refused from user space), and
// the units' device nodes read and written through the storage graph.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/mdioctl.h"
#include "tests/e2e/bridge_device.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// Every unit is free: no root image takes md0. Without a disk root
// build/kernel has no init and stops; the test kernel's native init
// keeps the bootstrap root's system up.
class MdBridge : public BridgeDeviceTest {
protected:
	MdBridge() : BridgeDeviceTest({ "--root-image", "devfs" }, KERNEL_KTESTDOM_BIN) {}
	void SetUp() override { connect_and_open("mdctl"); }

	int close(uint32_t fd) { return c.call(CALL_close, { arg::value_of(fd) }).error; }
	int mdctl(uint32_t cmd, md_control_request *m)
	{
		return c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(cmd), arg::inout(m, sizeof(*m)) }).error;
	}
	static md_control_request malloc_unit(uint32_t unit, int64_t size, uint32_t sectorsize = 0, uint32_t options = 0)
	{
		md_control_request m = {};
		m.md_type = MD_TYPE_MALLOC;
		m.md_unit = unit;
		m.md_mediasize = size;
		m.md_sectorsize = sectorsize;
		m.md_options = options;
		return m;
	}
	int detach(uint32_t unit)
	{
		md_control_request m = {};
		m.md_unit = unit;
		return mdctl(SYS_MD_IOC_DETACH, &m);
	}
	// The attach returns once the graph has settled: the node is there.
	int open_unit(uint32_t unit, int flags, uint32_t *fd) { return open("md" + std::to_string(unit), flags, fd); }
	int pio(uint32_t number, uint32_t fd, void *buf, uint32_t len, uint64_t off, uint32_t *done)
	{
		arg b = number == CALL_pread ? arg::out(buf, len) : arg::in(buf, len);
		libsyscall::result r = c.call(number, { arg::value_of(fd), b, arg::value_of(len), arg::value_of(0),
						       arg::value_of((uint32_t)off), arg::value_of((uint32_t)(off >> 32)) });
		*done = r.rv0;
		return r.error;
	}
};

TEST_F(MdBridge, ControlDeviceAnswersAsTheTableSays)
{
	md_control_request m = malloc_unit(0, 1000);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0);
	md_control_request q = {};
	q.md_unit = 0;
	ASSERT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), 0);
	EXPECT_EQ(q.md_mediasize, 1024) << "raised to a whole number of 512-byte sectors";
	EXPECT_EQ(q.md_sectorsize, 512u);
	EXPECT_EQ(q.md_type, (uint32_t)MD_TYPE_MALLOC);

	md_control_request odd = malloc_unit(1, 4096, 1000);
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &odd), SYS_EINVAL) << "sector size not a power of two";
	q.md_unit = 1;
	EXPECT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), SYS_ENOENT) << "a failed attach leaves no unit";

	md_control_request again = malloc_unit(0, 4096);
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &again), SYS_EBUSY);
	md_control_request autou = malloc_unit(0, 4096, 0, MDO_AUTOUNIT);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &autou), 0);
	EXPECT_EQ(autou.md_unit, 1u) << "one above the highest unit";

	md_control_request pre = {};
	pre.md_type = MD_TYPE_PRELOAD;
	pre.md_mediasize = 4096;
	pre.md_base = 0x1000;
	pre.md_options = MDO_AUTOUNIT;
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &pre), SYS_EINVAL) << "user space names no kernel image";
	md_control_request badver = malloc_unit(5, 4096);
	badver.md_version = 1;
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &badver), SYS_EINVAL);
	md_control_request badtype = malloc_unit(5, 4096);
	badtype.md_type = 4;
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &badtype), SYS_EINVAL);
	md_control_request swap = malloc_unit(5, 4096 + 512);
	swap.md_type = MD_TYPE_SWAP;
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &swap), SYS_ERANGE) << "whole pages only";
	md_control_request minus = malloc_unit(0xffffffffu, 4096);
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &minus), SYS_EINVAL) << "no unit -1";
	md_control_request big_sector = malloc_unit(5, 4096, 1u << 30);
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &big_sector), SYS_EINVAL) << "a sector is one transfer at most";
	md_control_request max_sector = malloc_unit(5, 4096, 65536);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &max_sector), 0);
	EXPECT_EQ(detach(5), 0);
	md_control_request huge = malloc_unit(5, INT64_MAX);
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &huge), SYS_EINVAL) << "no whole number of sectors fits the size";
	q.md_unit = 5;
	EXPECT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), SYS_ENOENT);
	md_control_request top = malloc_unit(5, INT64_MAX - 511);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &top), 0) << "the largest whole number of sectors";
	ASSERT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), 0);
	EXPECT_EQ(q.md_mediasize, INT64_MAX - 511);
	EXPECT_EQ(detach(5), 0);

	md_control_request ex = {};
	ex.md_unit = 1;
	EXPECT_EQ(mdctl(SYS_MD_IOC_EXISTS, &ex), 0);
	ex.md_unit = 7;
	EXPECT_EQ(mdctl(SYS_MD_IOC_EXISTS, &ex), SYS_ENOENT);
	ex.md_options = MDO_FORCE;
	EXPECT_EQ(mdctl(SYS_MD_IOC_EXISTS, &ex), SYS_EINVAL);
	EXPECT_EQ(c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(0xc1b46d04), arg::inout(&ex, sizeof(ex)) }).error,
	    SYS_ENOTTY)
	    << "number 4 is not the control device's";
	EXPECT_EQ(detach(7), SYS_ENOENT);
}

TEST_F(MdBridge, AnOpenUnitDetachesOnlyWhenForced)
{
	md_control_request plain = malloc_unit(0, 65536);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &plain), 0);
	md_control_request forced = malloc_unit(1, 65536, 0, MDO_FORCE);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &forced), 0);
	uint32_t fd0, fd1;
	ASSERT_EQ(open_unit(0, SYS_O_RDONLY, &fd0), 0) << tail_of(k.console(), 20);
	ASSERT_EQ(open_unit(1, SYS_O_RDONLY, &fd1), 0);
	EXPECT_EQ(detach(0), SYS_EBUSY);
	EXPECT_EQ(detach(1), 0);
	// A new md1 of other bytes: the old descriptor must not reach it.
	md_control_request again = malloc_unit(1, 65536);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &again), 0);
	uint32_t fd2;
	ASSERT_EQ(open_unit(1, SYS_O_RDWR, &fd2), 0);
	std::vector<uint8_t> mark(512, 0x6b);
	uint32_t n;
	ASSERT_EQ(pio(CALL_pwrite, fd2, mark.data(), 512, 0, &n), 0);
	uint8_t b[512] = {};
	EXPECT_EQ(pio(CALL_pread, fd1, b, sizeof(b), 0, &n), SYS_ENXIO) << "the forced unit's node is gone";
	EXPECT_NE(b[0], 0x6b) << "a stale descriptor read the new unit";
	EXPECT_EQ(close(fd1), 0);
	EXPECT_EQ(close(fd2), 0);
	EXPECT_EQ(close(fd0), 0);
	EXPECT_EQ(detach(0), 0);
}

TEST_F(MdBridge, HundredUnitsListAsNinetyThreeAndMinusOne)
{
	for (uint32_t u = 0; u < 100; u++) {
		md_control_request m = malloc_unit(u, 4096);
		ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0) << u;
	}
	md_control_request l = {};
	ASSERT_EQ(mdctl(SYS_MD_IOC_LIST, &l), 0);
	EXPECT_EQ(l.md_pad[0], 94);
	for (int i = 1; i <= 93; i++)
		EXPECT_EQ(l.md_pad[i], 100 - i) << "newest first, entry " << i;
	EXPECT_EQ(l.md_pad[94], -1);
}

TEST_F(MdBridge, UnitNodeReadsWhatWasWritten)
{
	md_control_request m = malloc_unit(0, 1 << 20, 0, MDO_COMPRESS);
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0);
	uint32_t fd;
	ASSERT_EQ(open_unit(0, SYS_O_RDWR, &fd), 0) << tail_of(k.console(), 20);
	uint32_t ss = 0;
	ASSERT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(SYS_DIOCGSECTORSIZE), arg::out(&ss, 4) }).error, 0);
	EXPECT_EQ(ss, 512u);
	int64_t ms = 0;
	ASSERT_EQ(c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(SYS_DIOCGMEDIASIZE), arg::out(&ms, 8) }).error, 0);
	EXPECT_EQ(ms, 1 << 20);

	std::vector<uint8_t> w(3 * 512);
	for (size_t i = 0; i < w.size(); i++)
		w[i] = (uint8_t)(i * 7 + 3);
	memset(w.data() + 512, 0x5a, 512);    // a sector of one byte value
	uint32_t n = 0;
	ASSERT_EQ(pio(CALL_pwrite, fd, w.data(), (uint32_t)w.size(), 8192, &n), 0);
	EXPECT_EQ(n, w.size());
	std::vector<uint8_t> r(4 * 512, 0xee);
	ASSERT_EQ(pio(CALL_pread, fd, r.data(), (uint32_t)r.size(), 8192, &n), 0);
	EXPECT_EQ(n, r.size());
	EXPECT_EQ(0, memcmp(r.data(), w.data(), w.size()));
	EXPECT_EQ(std::vector<uint8_t>(r.begin() + 1536, r.end()), std::vector<uint8_t>(512, 0)) << "never written";

	EXPECT_EQ(pio(CALL_pread, fd, r.data(), 100, 0, &n), SYS_EINVAL) << "not a whole sector";
	EXPECT_EQ(pio(CALL_pread, fd, r.data(), 512, 1, &n), SYS_EINVAL);
	ASSERT_EQ(pio(CALL_pread, fd, r.data(), 1024, (1 << 20) - 512, &n), 0) << "shortened at the end";
	EXPECT_EQ(n, 512u);
	ASSERT_EQ(pio(CALL_pread, fd, r.data(), 512, 1 << 20, &n), 0);
	EXPECT_EQ(n, 0u) << "at the end: nothing";
	EXPECT_EQ(close(fd), 0);
}

// A swap unit keeps what was written across page boundaries and reads
// zeros where nothing was; without a swap device nothing can be reserved.
TEST_F(MdBridge, SwapUnitReadsWhatWasWritten)
{
	md_control_request m = malloc_unit(3, 1 << 20);
	m.md_type = MD_TYPE_SWAP;
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0);
	md_control_request q = {};
	q.md_unit = 3;
	ASSERT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), 0);
	EXPECT_EQ(q.md_type, (uint32_t)MD_TYPE_SWAP);
	EXPECT_EQ(q.md_mediasize, 1 << 20);
	EXPECT_EQ(q.md_sectorsize, 512u);
	uint32_t fd;
	ASSERT_EQ(open_unit(3, SYS_O_RDWR, &fd), 0) << tail_of(k.console(), 20);
	// Three sectors ending across a page boundary, and a write of whole
	// pages further on.
	std::vector<uint8_t> w(3 * 512), big(3 * 4096);
	for (size_t i = 0; i < w.size(); i++)
		w[i] = (uint8_t)(i * 13 + 1);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (uint8_t)(i ^ (i >> 8));
	uint32_t n = 0;
	ASSERT_EQ(pio(CALL_pwrite, fd, w.data(), (uint32_t)w.size(), 4096 - 1024, &n), 0);
	EXPECT_EQ(n, w.size());
	ASSERT_EQ(pio(CALL_pwrite, fd, big.data(), (uint32_t)big.size(), 65536, &n), 0);
	std::vector<uint8_t> r(4 * 4096, 0xee);
	ASSERT_EQ(pio(CALL_pread, fd, r.data(), (uint32_t)r.size(), 0, &n), 0);
	EXPECT_EQ(n, r.size());
	EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 3072), std::vector<uint8_t>(3072, 0)) << "never written";
	EXPECT_EQ(0, memcmp(r.data() + 3072, w.data(), w.size()));
	EXPECT_EQ(std::vector<uint8_t>(r.begin() + 3072 + 1536, r.end()), std::vector<uint8_t>(r.size() - 3072 - 1536, 0))
	    << "the rest of the second page stays zero";
	std::vector<uint8_t> rb(big.size());
	ASSERT_EQ(pio(CALL_pread, fd, rb.data(), (uint32_t)rb.size(), 65536, &n), 0);
	EXPECT_EQ(rb, big);
	// A sector rewritten inside a page keeps the page's other bytes.
	std::vector<uint8_t> one(512, 0x77);
	ASSERT_EQ(pio(CALL_pwrite, fd, one.data(), 512, 65536 + 1024, &n), 0);
	ASSERT_EQ(pio(CALL_pread, fd, rb.data(), 4096, 65536, &n), 0);
	std::vector<uint8_t> want(big.begin(), big.begin() + 4096);
	memset(want.data() + 1024, 0x77, 512);
	EXPECT_EQ(std::vector<uint8_t>(rb.begin(), rb.begin() + 4096), want);
	EXPECT_EQ(close(fd), 0);
	EXPECT_EQ(detach(3), 0);

	md_control_request reserve = malloc_unit(3, 1 << 20, 0, MDO_RESERVE);
	reserve.md_type = MD_TYPE_SWAP;
	EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &reserve), SYS_ERANGE) << "no swap device to reserve on";
	q.md_unit = 3;
	EXPECT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), SYS_ENOENT) << "the failed unit is gone";
	// Options a swap unit has no use for are dropped; the unit keeps only
	// the forced detach.
	md_control_request opts = malloc_unit(3, 4096, 0, MDO_COMPRESS | MDO_FORCE | MDO_ASYNC);
	opts.md_type = MD_TYPE_SWAP;
	ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &opts), 0);
	ASSERT_EQ(mdctl(SYS_MD_IOC_QUERY, &q), 0);
	EXPECT_EQ(q.md_options, (uint32_t)MDO_FORCE);
	EXPECT_EQ(detach(3), 0);
}

// The swap units' pages in memory are counted together, and go with
// their unit.
TEST_F(MdBridge, SwapUnitsResidentPagesAreCounted)
{
	auto resident = [&] {
		int32_t v = -1;
		int error;
		EXPECT_EQ(bridge_sysctl_get(c, "vm.md_resident_pages", &v, sizeof(v), &error), 4u);
		EXPECT_EQ(error, 0);
		return v;
	};
	EXPECT_EQ(resident(), 0);
	std::vector<uint8_t> w(3 * 4096, 0x3c);
	// Each unit's count from its attach (the tasting classes read its
	// first pages) to after a write of pages nothing has read.
	auto attach_and_write = [&](uint32_t u, uint32_t pages, bool swap) {
		md_control_request m = malloc_unit(u, 1 << 20);
		if (swap)
			m.md_type = MD_TYPE_SWAP;
		EXPECT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0);
		uint32_t fd, n;
		EXPECT_EQ(open_unit(u, SYS_O_RDWR, &fd), 0) << tail_of(k.console(), 20);
		int32_t before = resident();
		EXPECT_EQ(pio(CALL_pwrite, fd, w.data(), pages * 4096, 8192, &n), 0);
		EXPECT_EQ(close(fd), 0);
		return std::pair{before, resident()};
	};
	auto [before2, after2] = attach_and_write(2, 3, true);
	EXPECT_EQ(after2, before2 + 3);
	auto [before4, after4] = attach_and_write(4, 1, true);
	EXPECT_EQ(after4, before4 + 1);
	auto [before7, after7] = attach_and_write(7, 3, false);
	EXPECT_EQ(after7, before7) << "a malloc unit holds no swap object";
	EXPECT_EQ(detach(4), 0);
	EXPECT_EQ(resident(), after2) << "md2's pages stay counted";
	EXPECT_EQ(detach(2), 0);
	EXPECT_EQ(resident(), 0);
}

// Sectors past the first 1024 to the power of the tree's height need one
// more level; without it the last sectors would land on the first ones.
TEST_F(MdBridge, SectorsPastATreeLevelKeepApart)
{
	struct {
		int64_t size;
		int64_t last;    // offset of the last sector
	} cases[] = {
		{1025 * 512 - 412, 1024 * 512},          // a part sector raised to a whole one
		{(1024 * 1024 + 1) * 512LL, 1024 * 1024 * 512LL},
	};
	uint32_t unit = 0;
	for (auto &t : cases) {
		md_control_request m = malloc_unit(unit, t.size);
		ASSERT_EQ(mdctl(SYS_MD_IOC_ATTACH, &m), 0) << t.size;
		uint32_t fd, n;
		ASSERT_EQ(open_unit(unit, SYS_O_RDWR, &fd), 0) << tail_of(k.console(), 20);
		std::vector<uint8_t> w(512);
		for (size_t i = 0; i < w.size(); i++)
			w[i] = (uint8_t)(i * 5 + 1);
		ASSERT_EQ(pio(CALL_pwrite, fd, w.data(), 512, (uint64_t)t.last, &n), 0) << t.size;
		std::vector<uint8_t> r(512, 0xee);
		ASSERT_EQ(pio(CALL_pread, fd, r.data(), 512, 0, &n), 0);
		EXPECT_EQ(r, std::vector<uint8_t>(512, 0)) << "sector 0 of a " << t.size << "-byte unit";
		ASSERT_EQ(pio(CALL_pread, fd, r.data(), 512, (uint64_t)t.last, &n), 0);
		EXPECT_EQ(r, w);
		EXPECT_EQ(close(fd), 0);
		EXPECT_EQ(detach(unit), 0);
		unit++;
	}
}

} // namespace

namespace {

// A file of n bytes whose every byte says where it is.
std::string pattern_file(const std::string &dir, const char *name, size_t n)
{
	std::string path = dir + "/" + name;
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (uint8_t)(i * 31 + (i >> 9));
	FILE *f = fopen(path.c_str(), "wb");
	fwrite(b.data(), 1, b.size(), f);
	fclose(f);
	return path;
}

std::vector<uint8_t> file_bytes(const std::string &path)
{
	std::string s = slurp(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

// Images the loader hands over become md0, md1... in order; a shared one is
// the file itself, which keeps what the kernel wrote when it is killed.
TEST(MdPreload, ImagesBecomeUnitsAndASharedFileKeepsWrites)
{
	temp_dir files;
	std::string copy = pattern_file(files.path, "copy.img", 65536);
	std::string shared = pattern_file(files.path, "shared.img", 256 * 1024 + 100);
	std::vector<uint8_t> copy_before = file_bytes(copy);
	kernel_session k(KERNEL_BIN, { "--md-image", copy, "--md-image", shared + ",type=mfs_root,shared" });
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	std::string line0 = "md0: Preloaded image <" + copy + "> 65536 bytes at ";
	std::string line1 = "md1: Preloaded image <" + shared + "> 262244 bytes at ";
	EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(line1) != std::string::npos; })) << k.console();
	EXPECT_NE(k.console().find(line0), std::string::npos);

	auto open_dev = [&](const char *name, uint32_t *fd) {
		std::string path = std::string("/dev/") + name;
		int e = SYS_ENOENT;
		wait_until(20000, [&] {
			libsyscall::result r = c.call(CALL_open, { arg::in(path.c_str(), (uint32_t)path.size() + 1),
							     arg::value_of(SYS_O_RDWR), arg::value_of(0) });
			*fd = r.rv0;
			return (e = r.error) != SYS_ENOENT;
		});
		return e;
	};
	auto pio = [&](uint32_t number, uint32_t fd, void *buf, uint32_t len, uint32_t off) {
		arg b = number == CALL_pread ? arg::out(buf, len) : arg::in(buf, len);
		return c.call(number, { arg::value_of(fd), b, arg::value_of(len), arg::value_of(0), arg::value_of(off),
				       arg::value_of(0) });
	};
	uint32_t fd0, fd1;
	ASSERT_EQ(open_dev("md0", &fd0), 0) << tail_of(k.console(), 20);
	ASSERT_EQ(open_dev("md1", &fd1), 0);
	std::vector<uint8_t> r(65536);
	libsyscall::result res = pio(CALL_pread, fd0, r.data(), (uint32_t)r.size(), 0);
	ASSERT_EQ(res.error, 0);
	EXPECT_EQ(res.rv0, 65536u);
	EXPECT_EQ(r, copy_before);
	int64_t ms = 0;
	ASSERT_EQ(c.call(CALL_ioctl, { arg::value_of(fd1), arg::value_of(SYS_DIOCGMEDIASIZE), arg::out(&ms, 8) }).error, 0);
	EXPECT_EQ(ms, 256 * 1024 + 512) << "whole sectors";

	std::vector<uint8_t> w(8192, 0xa7);
	ASSERT_EQ(pio(CALL_pwrite, fd0, w.data(), (uint32_t)w.size(), 4096).error, 0);
	ASSERT_EQ(pio(CALL_pwrite, fd1, w.data(), (uint32_t)w.size(), 128 * 1024).error, 0);
	// The last sector runs 412 bytes past the image: they read as zeros
	// whatever was written there.
	std::vector<uint8_t> tail(512, 0xa7), back(512, 0xee);
	ASSERT_EQ(pio(CALL_pwrite, fd1, tail.data(), 512, 256 * 1024).error, 0);
	ASSERT_EQ(pio(CALL_pread, fd1, back.data(), 512, 256 * 1024).error, 0);
	std::vector<uint8_t> want(512, 0);
	memset(want.data(), 0xa7, 100);
	EXPECT_EQ(back, want);
	kill(k.pid, SIGKILL);
	k.wait_exit();
	EXPECT_EQ(file_bytes(copy), copy_before) << "a copied image leaves its file alone";
	std::vector<uint8_t> after = file_bytes(shared);
	ASSERT_EQ(after.size(), 256u * 1024 + 100);
	EXPECT_EQ(std::vector<uint8_t>(after.begin() + 128 * 1024, after.begin() + 136 * 1024), w);
	EXPECT_EQ(after[128 * 1024 - 1], (uint8_t)((128 * 1024 - 1) * 31 + ((128 * 1024 - 1) >> 9)));
	EXPECT_EQ(std::vector<uint8_t>(after.begin() + 256 * 1024, after.end()), std::vector<uint8_t>(100, 0xa7));
}

// The buffer daemon runs on the kernel and is stopped before the halt's
// disk sync, which finds no buffer to write.
TEST(BufDaemon, RunsAndStopsBeforeTheHaltsSync)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	// A served call: the start-up is over.
	ASSERT_EQ(c.call(CALL_getpid, {}).error, 0);
	EXPECT_EQ(k.stop(), 0);
	std::string console = k.console();
	size_t stopped = console.find("Waiting (max 60 seconds) for system process `bufdaemon' to stop...done\n");
	size_t sync = console.find("\nsyncing disks... \n");
	EXPECT_NE(stopped, std::string::npos) << console;
	EXPECT_NE(sync, std::string::npos) << tail_of(console, 20);
	EXPECT_LT(stopped, sync);
}
