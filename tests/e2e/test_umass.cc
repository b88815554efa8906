// The board's USB device as a mass-storage device over a FAT image
// (build/kernel --usb-disk): umass attaches on the hub, the SCSI transport
// finds its one target and da0 appears; the image made by mkfs.fat and
// filled by mtools reads back whole through /dev/da0 (in the disk
// driver's largest transfers) and mounts through it, its files byte for
// byte, and what the kernel writes reads back after a remount.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fat_test.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using namespace fat_test;

namespace {

std::string bytes_of(size_t n, uint32_t seed)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = (char)((i * 31 + seed) ^ (i >> 9));
	return s;
}

void put(const std::string &path, const std::string &b)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	fwrite(b.data(), 1, b.size(), f);
	fclose(f);
}

int da_mount(ufs_client &d, uint32_t flags)
{
	ustat dev = {};
	wait_until(20000, [&] { return d.lstat("/dev/da0", &dev) != SYS_ENOENT; });
	return d.nmount({ "fstype", "msdosfs", "fspath", "/", "from", "/dev/da0", "win95", "" }, flags);
}

TEST(Umass, FatImageOnTheUsbDiskMountsReadsAndWrites)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	ASSERT_EQ(system(("mkdir -p " + sh_quote(src + "/sub")).c_str()), 0);
	const std::string small = "hello through the USB disk\n", big = bytes_of(300000, 3),
			  nested = bytes_of(70000, 4);
	put(src + "/hello.txt", small);
	put(src + "/A long name for a big file.bin", big);
	put(src + "/sub/nested.bin", nested);
	for (const fat_kind &kind : fat_kinds()) {
		if (kind.sector != 512)
			continue;   // the device's blocks are 512 bytes
		SCOPED_TRACE(kind.name);
		std::string img = mkfat(dir.path, kind, src);
		const std::string written = bytes_of(200000, (uint32_t)kind.fat);
		{
			kernel_session k(KERNEL_BIN, { "--clock", "virtual", "--usb-disk", img });
			ufs_client d(k);
			ustat dev = {};
			wait_until(20000, [&] { return d.lstat("/dev/da0", &dev) != SYS_ENOENT; });
			std::string raw, want;
			ASSERT_EQ(d.read_all("/dev/da0", &raw), 0) << tail_of(k.console(), 20);
			{
				FILE *f = fopen(img.c_str(), "rb");
				ASSERT_NE(f, nullptr);
				char buf[65536];
				size_t n;
				while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
					want.append(buf, n);
				fclose(f);
			}
			EXPECT_TRUE(raw == want) << raw.size() << " bytes, want " << want.size();
			ASSERT_EQ(da_mount(d, MNT_RDONLY), 0) << tail_of(k.console(), 20);
			std::string con = k.console();
			EXPECT_NE(con.find("umass0: Simulated Mass storage device"), std::string::npos) << con;
			EXPECT_NE(con.find("da0 at umass-sim0 bus 0 target 0 lun 0"), std::string::npos) << con;
			std::string got;
			ASSERT_EQ(d.read_all(ROOT + "/hello.txt", &got), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(got, small);
			ASSERT_EQ(d.read_all(ROOT + "/A long name for a big file.bin", &got), 0);
			EXPECT_TRUE(got == big) << got.size() << " bytes, want " << big.size();
			ASSERT_EQ(d.read_all(ROOT + "/sub/nested.bin", &got), 0);
			EXPECT_TRUE(got == nested) << got.size() << " bytes, want " << nested.size();
			ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);

			// Written, unmounted, mounted again: read back from the device.
			ASSERT_EQ(da_mount(d, 0), 0) << tail_of(k.console(), 10);
			uint32_t fd;
			ASSERT_EQ(d.open_flags(ROOT + "/written by the kernel.bin", SYS_O_RDWR | SYS_O_CREAT, 0644, &fd), 0);
			ASSERT_EQ(d.write(fd, written), 0) << tail_of(k.console(), 10);
			d.close(fd);
			ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(da_mount(d, MNT_RDONLY), 0) << tail_of(k.console(), 10);
			ASSERT_EQ(d.read_all(ROOT + "/written by the kernel.bin", &got), 0);
			EXPECT_TRUE(got == written) << got.size() << " bytes, want " << written.size();
			ASSERT_EQ(d.read_all(ROOT + "/A long name for a big file.bin", &got), 0);
			EXPECT_TRUE(got == big);
			ASSERT_EQ(fat_unmount(d), 0) << tail_of(k.console(), 10);
			EXPECT_EQ(k.console().find("Invalid CSW"), std::string::npos) << k.console();
			EXPECT_EQ(k.console().find("panic"), std::string::npos) << k.console();
		}
	}
}

// A disk image the device cannot carry is refused before the boot.
TEST(Umass, ImageOfPartBlocksIsRefused)
{
	temp_dir dir;
	std::string img = dir.path + "/odd.img";
	put(img, std::string(1000, 'x'));
	kernel_run r = run_kernel({ "--usb-disk", img, "--halt-after-boot" });
	EXPECT_EQ(r.status, 2) << r.out << r.err;
	EXPECT_NE(r.err.find("whole 512-byte blocks"), std::string::npos) << r.err;
}

// The board's one USB port takes the disk or the loopback device, not both.
TEST(Umass, TheDiskAndTheLoopbackDeviceExcludeEachOther)
{
	temp_dir dir;
	std::string img = dir.path + "/disk.img";
	put(img, std::string(4096, '\0'));
	kernel_run r = run_kernel({ "--usb-disk", img, "--usb-loopback", "--halt-after-boot" });
	EXPECT_EQ(r.status, 2) << r.out << r.err;
	EXPECT_NE(r.err.find("the USB port holds one device"), std::string::npos) << r.err;
}

} // namespace
