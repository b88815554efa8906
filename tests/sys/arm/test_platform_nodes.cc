// The machine and board nodes: each answers with its kind and its value
// after start-up; the chip's identity line; the USB status byte; the
// fixed I/O window of the boards that ask for one.
#include "machine/machdep.h"
#include "platform/ztseries/sys/platform.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

// The node's kind as sysctl.oidfmt reports it, 0 when there is no node.
uint32_t node_kind(const char *name)
{
	// The prefix {0, 4} is sysctl.oidfmt; the node's own numbers follow it, hence the two extra
	// places.
	int mib[CTL_MAXNAME + 2] = {0, 4};
	size_t len = CTL_MAXNAME * sizeof(int), got = 0;
	// The name goes in as the new value and its numbers come back behind the prefix. got is in
	// bytes, so a two-part name returns 8 and the next call passes 2 + 8 / 4 = 4 integers.
	if (kernel_sysctlbyname(&thread0, "sysctl.name2oid", mib + 2, &len, name, strlen(name), &got, 0) != 0)
		return 0;
	uint8_t fmt[64];
	size_t flen = sizeof(fmt);
	if (kernel_sysctl(&thread0, mib, (u_int)(2 + got / sizeof(int)), fmt, &flen, nullptr, 0, nullptr, 0) != 0)
		return 0;
	uint32_t kind;
	// The reply starts with the 32-bit kind, followed by the format string. memcpy avoids an
	// unaligned read from the byte buffer.
	memcpy(&kind, fmt, 4);
	return kind;
}

// Reads a node; *len becomes the length of the value.
int read_node(const char *name, void *buf, size_t *len)
{
	// On entry *len is the buffer's capacity. It is replaced even on failure, so a caller must set
	// it again before each read.
	size_t got = 0;
	int error = kernel_sysctlbyname(&thread0, name, buf, len, nullptr, 0, &got, 0);
	*len = got;
	return error;
}

int write_int(const char *name, int v)
{
	// With no old-value buffer this is a pure write; the error comes back to the caller.
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

} // namespace

KTEST(PlatformNodes, KindsAndValuesAfterStartUp)
{
	struct {
		const char *name;
		uint32_t type;
		bool writable;
		uint64_t value;
	} cases[] = {
		{"hw.ticks_per_sec", CTLTYPE_UINT, false, 200000000},
		{"machdep.iomem_size", CTLTYPE_UINT, false, 0x800000},
		{"machdep.iomem_physaddr", CTLTYPE_UINT, false, 0x100000},
		{"machdep.iomem_virtaddr", CTLTYPE_UINT, false, 0xffffffff},
		// No firmware count: the page count times 8 of the 512 MB board.
		{"hw.512binstalledmem", CTLTYPE_QUAD, false, 512ull * 1024 * 1024 / 512},
		{"hw.usb_status", CTLTYPE_INT, true, 0},
		{"hw.usb_status_write", CTLTYPE_INT, true, 0},
		{"hw.re.qzv_rebooting", CTLTYPE_INT, true, 0},
		{"hw.re.reboot_reason", CTLTYPE_UINT, false, 0},
		{"debug.kern_backtrace_state", CTLTYPE_INT, true, 0},
		{"debug.cksum_collect_debug_data", CTLTYPE_INT, true, 1},
		{"debug.in_checksum_out_of_data", CTLTYPE_INT, false, 0},
		{"machdep.adjkerntz", CTLTYPE_INT, true, 0},
		{"machdep.disable_rtc_set", CTLTYPE_INT, true, 0},
		{"machdep.wall_cmos_clock", CTLTYPE_INT, true, 0},
	};
	for (auto &c : cases) {
		// A missing node gives kind 0, which fails both the type and the readable check.
		uint32_t kind = node_kind(c.name);
		KT_EXPECT_EQ(kind & CTLTYPE, c.type);
		KT_EXPECT_TRUE((kind & CTLFLAG_RD) != 0);
		KT_EXPECT_EQ((kind & CTLFLAG_WR) != 0, c.writable);
		uint8_t buf[8] = {};
		size_t len = sizeof(buf);
		// Must succeed before the copy below, which relies on len being no more than the 8 bytes
		// offered.
		KT_ASSERT_EQ(read_node(c.name, buf, &len), 0);
		// Starts at zero so that a 4-byte value fills the low half and is compared without sign
		// extension.
		uint64_t v = 0;
		memcpy(&v, buf, len);
		KT_EXPECT_EQ(len, (c.type == CTLTYPE_QUAD ? 8u : 4u));
		KT_EXPECT_EQ(v, c.value);
	}
	// Checked apart from the table, since an opaque node has no integer value to compare.
	KT_EXPECT_EQ(node_kind("debug.kern_backtrace_info") & CTLTYPE, CTLTYPE_OPAQUE);
	// Read-only nodes refuse a write.
	KT_EXPECT_EQ(write_int("hw.re.reboot_reason", 5), EPERM);
	KT_EXPECT_EQ(write_int("hw.ticks_per_sec", 5), EPERM);
}

KTEST(PlatformNodes, UsbStatusByteIsSignExtended)
{
	// Only the low byte is kept, as a signed char: 0x1ff becomes 0xff, stored as -1, while the
	// write node shows it unsigned as 255.
	struct {
		int written;
		int stored;
		int shown;
	} cases[] = {{0x05, 5, 5}, {0x80, -128, 0x80}, {0x1ff, -1, 0xff}, {0x100, 0, 0}};
	for (auto &c : cases) {
		KT_ASSERT_EQ(write_int("hw.usb_status_write", c.written), 0);
		int v = 0;
		size_t len = sizeof(v);
		KT_ASSERT_EQ(read_node("hw.usb_status", &v, &len), 0);
		KT_EXPECT_EQ(v, c.stored);
		len = sizeof(v);
		KT_ASSERT_EQ(read_node("hw.usb_status_write", &v, &len), 0);
		KT_EXPECT_EQ(v, c.shown);
	}
	// The plain node stores the whole integer.
	KT_ASSERT_EQ(write_int("hw.usb_status", 0x1234), 0);
	KT_EXPECT_EQ(usb_status, 0x1234);
	// Back to the start-up value that KindsAndValuesAfterStartUp expects.
	usb_status = 0;
}

KTEST_BOOT(PlatformNodes, FirmwareMemoryCount, {nullptr, {"smbios.memory.enabled=1048576"}})
{
	// 1 GB reported on a 512 MB board: the firmware's count wins.
	uint64_t v = 0;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(read_node("hw.512binstalledmem", &v, &len), 0);
	// The firmware value is in kilobytes: 1048576 * 1024 / 512 = 2097152 blocks, twice what the
	// board's own page count would give.
	KT_EXPECT_EQ(v, 1024ull * 1024 * 1024 / 512);
}

KTEST(PlatformNodes, ChipIdentityAndCoreClock)
{
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	// Revision 2 of this chip is the one the start-up line prints as A0.
	KT_EXPECT_EQ(dev, 0x6281u);
	KT_EXPECT_EQ(rev, 2u);
	KT_EXPECT_EQ(get_tclk(), 200000000u);
	KT_EXPECT_EQ(ticks_per_sec, get_tclk());
}

KTEST_BOOT(PlatformNodes, IdentityLineAtStartUp, {nullptr, {}, nullptr, 0, "SOC: Marvell 88F6281 rev A0, TClock 200MHz\n"})
{
}

KTEST(PlatformNodes, FixedIoWindowBoards)
{
	// These globals are shared with the rest of the kernel, so their start-up values are kept for
	// the end.
	uint32_t size = iomem_size, virt = iomem_virtaddr, id = assmid;
	struct {
		const char *board;
		uint32_t virt;
		uint32_t size;
	} cases[] = {
		{"9e3", 0xfc000000, 0x2000000}, {"9e5", 0xfc000000, 0x2000000}, {"b9a", 0xfc000000, 0x2000000},
		{"9e6", 0xffffffff, 0x800000}, {"537", 0xffffffff, 0x800000},
	};
	for (auto &c : cases) {
		// Reset for each case, because boards without the fixed window leave both values alone;
		// otherwise 9e6 would still show b9a's 0xfc000000.
		iomem_size = size;
		iomem_virtaddr = virt;
		KT_ASSERT_EQ(setenv("hw.board.type", c.board), 0);
		platform_early_set_misc();
		KT_EXPECT_EQ(iomem_virtaddr, c.virt);
		KT_EXPECT_EQ(iomem_size, c.size);
	}
	// Selecting board 537 again brings assmid back to its saved value. The window variables are
	// then restored by hand, as the call does not reset them.
	setenv("hw.board.type", "537");
	platform_early_set_misc();
	KT_EXPECT_EQ(assmid, id);
	iomem_size = size;
	iomem_virtaddr = virt;
}
