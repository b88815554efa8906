// The board's tree: the internal bus's children, what they reserve from
// it, power-gated rows, the decode windows read back from the register
// model, and bus space.
#include "machine/bus.h"
#include "machine/vmparam.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_bus.h"
#include "tests/sys/kern/kt_console.h"

// The body is empty because the expected console lines in the argument list are the whole test.
// The ranges shown are inclusive, so timer0's 0x30 bytes at 0xf1020300 end at 0xf102032f.
KTEST_BOOT(Mbus, TreeLinesAtStartUp, {nullptr, {}, nullptr, 0,
    "mbus0: <Marvell Internal Bus (Mbus)> on motherboard\n"
    "ic0: <Marvell Integrated Interrupt Controller> at mem 0xf1020200-0xf102023b on mbus0\n"
    "timer0: <Marvell CPU Timer> at mem 0xf1020300-0xf102032f irq 1 on mbus0\n"
    "rtc0: <Marvell Integrated RTC> at mem 0xf1010300-0xf1010307 on mbus0\n"
    "gpio0: <Marvell Integrated GPIO Controller> at mem 0xf1010100-0xf101011f irq 35,36,37,38,39,40,41 on mbus0\n"})
{
}

namespace {

device_t mbus0(void) { return devclass_get_device(devclass_find("mbus"), 0); }

// The region of the named manager that a device holds, as [start, size];
// false when there is none.
bool held_region(const char *manager, const char *devname, uint32_t *start, uint32_t *size)
{
	// The name takes at most 20 integers, which leaves room for the three appended below: bus
	// generation, manager index and region index.
	int mib[24];
	int n = kt_name2oid("hw.bus.rman", mib, 20);
	if (n <= 0)
		return false;
	// The sysctl refuses a stale generation, so the current one is fetched for each search.
	mib[n] = kt_bus_generation();
	for (int m = 0; m < 64; m++) {
		mib[n + 1] = m;
		// Region index -1 asks for the manager's own record; 0 and up ask for its regions.
		mib[n + 2] = -1;
		struct u_rman urm;
		// The call overwrites the length with what it returned, so it is set again before each
		// read.
		size_t len = sizeof urm;
		// An error here normally means the index has passed the last manager, so the search ends
		// without a match.
		if (kernel_sysctl(&thread0, mib, (u_int)n + 3, &urm, &len, nullptr, 0, nullptr, 0) != 0)
			return false;
		if (strcmp(urm.rm_descr, manager) != 0)
			continue;
		for (int r = 0; r < 256; r++) {
			struct u_resource ures;
			len = sizeof ures;
			mib[n + 2] = r;
			// Running out of regions ends the whole search: managers after the named one are not
			// tried.
			if (kernel_sysctl(&thread0, mib, (u_int)n + 3, &ures, &len, nullptr, 0, nullptr, 0) != 0)
				return false;
			// The outputs are written only on a match. A device with several regions yields the
			// first one listed.
			if (strcmp(ures.r_devname, devname) == 0) {
				*start = ures.r_start;
				*size = ures.r_size;
				return true;
			}
		}
	}
	return false;
}

} // namespace

KTEST(Mbus, EveryRowIsAChildAndDriversHoldTheirResources)
{
	device_t mbus = mbus0();
	KT_ASSERT_TRUE(mbus != nullptr);
	KT_EXPECT_STREQ(device_get_nameunit(device_get_parent(mbus)), "nexus0");
	KT_EXPECT_TRUE(device_get_parent(device_get_parent(mbus)) == root_bus);
	// Order matters: the loop below compares child i with row i, so a row added to the board's
	// table needs its entry at the same place here.
	static const struct {
		const char *name;
		int state;
	} rows[] = {
		{"ic0", DS_ATTACHED}, {"timer0", DS_ATTACHED}, {"rtc0", DS_ATTACHED}, {"gpio0", DS_ATTACHED},
		{"uart0", DS_ATTACHED}, {"uart1", DS_NOTPRESENT}, {"xor0", DS_NOTPRESENT}, {"ehci0", DS_ATTACHED},
		// no mge0: the management controller has no medium here, and its
		// unit is left unclocked
		{"i2c0", DS_ATTACHED}, {"cfi0", DS_ATTACHED}, {"mpfe0", DS_ATTACHED},
		{"syspld0", DS_NOTPRESENT},        // this board's logic is on I2C
		{"pcib0", DS_ATTACHED},            // the configuration space behind it answers
	};
	device_t *children;
	int count;
	KT_ASSERT_EQ(device_get_children(mbus, &children, &count), 0);
	// An assertion rather than an expectation, since the loop indexes rows by the child count and
	// would run past the array if there were more children.
	KT_ASSERT_EQ(count, (int)(sizeof rows / sizeof rows[0]));
	for (int i = 0; i < count; i++) {
		KT_EXPECT_STREQ(device_get_nameunit(children[i]), rows[i].name);
		KT_EXPECT_EQ(device_get_state(children[i]), rows[i].state);
	}
	uintptr_t base = 0;
	// Child 1 is timer0. Instance variable 0 is its register base; index 1 does not exist and must
	// give ENOENT.
	KT_EXPECT_EQ(BUS_READ_IVAR(mbus, children[1], 0, &base), 0);
	KT_EXPECT_EQ(base, (uintptr_t)0xf1020300);
	KT_EXPECT_EQ(BUS_READ_IVAR(mbus, children[1], 1, &base), ENOENT);
	// device_get_children allocates the array, and the caller has to free it.
	free(children, M_TEMP);

	uint32_t start = 0, size = 0;
	KT_ASSERT_TRUE(held_region("Marvell OBIO Memory", "timer0", &start, &size));
	KT_EXPECT_EQ(start, 0xf1020300u);
	KT_EXPECT_EQ(size, 0x30u);
	KT_ASSERT_TRUE(held_region("Marvell OBIO IRQ", "timer0", &start, &size));
	KT_EXPECT_EQ(start, 1u);
	KT_EXPECT_EQ(size, 1u);
	KT_ASSERT_TRUE(held_region("Marvell OBIO IRQ", "gpio0", &start, &size));
	KT_EXPECT_EQ(start, 35u);
	KT_ASSERT_TRUE(held_region("Marvell OBIO IRQ", "ehci0", &start, &size));
	KT_EXPECT_EQ(start, 48u);   // the controller's line; its error line stays unclaimed
	KT_EXPECT_EQ(size, 1u);
	// Rows without a driver hold nothing.
	KT_EXPECT_FALSE(held_region("Marvell OBIO Memory", "xor0", &start, &size));
}

KTEST(Mbus, ReservationsAreExclusiveAndHighInterruptsArePins)
{
	// Both resources of this row at rid 0, the registers and interrupt 1, already belong to
	// timer0. Interrupt 78 is at rid 1 and is free; the null name ends the table.
	static struct obio_device table[] = {
		{"ktobio", 0xf1020300, 0x30, {1, 78, -1}, {-1}, 0, 0, 0, {}},
		{nullptr, 0, 0, {-1}, {-1}, 0, 0, 0, {}},
	};
	device_t mbus = mbus0();
	KT_ASSERT_EQ(mbus_add_obio_children(mbus, table), 1);
	device_t child = device_find_child(mbus, "ktobio", 0);
	KT_ASSERT_TRUE(child != nullptr);
	int rid = 0;
	// The timer's registers and its interrupt are the timer's.
	KT_EXPECT_TRUE(bus_alloc_resource_any(child, SYS_RES_MEMORY, &rid, RF_ACTIVE) == nullptr);
	KT_EXPECT_TRUE(bus_alloc_resource_any(child, SYS_RES_IRQ, &rid, RF_ACTIVE) == nullptr);
	// The row lists two interrupts, rids 0 and 1, so rid 5 names nothing and the allocation must
	// fail.
	rid = 5;
	KT_EXPECT_TRUE(bus_alloc_resource_any(child, SYS_RES_IRQ, &rid, RF_ACTIVE) == nullptr);

	// Interrupt 78 is served by the GPIO manager as a pin: 78 - 64 = 14.
	rid = 1;
	struct resource *pin = bus_alloc_resource_any(child, SYS_RES_IRQ, &rid, RF_ACTIVE);
	KT_ASSERT_TRUE(pin != nullptr);
	KT_EXPECT_EQ(rman_get_start(pin), 14u);
	uint32_t start = 0, size = 0;
	KT_ASSERT_TRUE(held_region("Marvell GPIO", "ktobio0", &start, &size));
	KT_EXPECT_EQ(start, 14u);
	void *cookie = nullptr;
	// Static so that the lambda can use it without a capture; only a captureless lambda converts
	// to the plain function pointer bus_setup_intr takes.
	static int hits;
	auto handler = [](void *) { hits++; };
	KT_ASSERT_EQ(bus_setup_intr(child, pin, INTR_TYPE_MISC, handler, nullptr, &cookie), 0);
	// Setting up the handler unmasks the pin, bit 14 or 0x4000, in the level mask; teardown must
	// clear it again.
	KT_EXPECT_EQ(mv_gpio_reg_read(GPIO_INT_LEV_MASK) & (1u << 14), 1u << 14);
	KT_EXPECT_EQ(bus_teardown_intr(child, pin, cookie), 0);
	KT_EXPECT_EQ(mv_gpio_reg_read(GPIO_INT_LEV_MASK) & (1u << 14), 0u);
	KT_EXPECT_EQ(bus_release_resource(child, SYS_RES_IRQ, 1, pin), 0);
	KT_EXPECT_FALSE(held_region("Marvell GPIO", "ktobio0", &start, &size));
	// Released: it can be had again.
	pin = bus_alloc_resource_any(child, SYS_RES_IRQ, &rid, 0);
	KT_ASSERT_TRUE(pin != nullptr);
	KT_EXPECT_EQ(bus_release_resource(child, SYS_RES_IRQ, 1, pin), 0);
	// Removes the extra child, since EveryRowIsAChildAndDriversHoldTheirResources expects an exact
	// number of children on this bus.
	KT_EXPECT_EQ(device_delete_child(mbus, child), 0);
}

KTEST(Mbus, RowsOfUnclockedUnitsMakeNoChild)
{
	// The field after the interrupt and pin lists is the power mask. A row becomes a child only
	// when all its mask bits are set in CPU_POWER_CTRL; mask 0 needs none. With ~0x100, the
	// register ANDed with 0x10100 gives 0x10000, not the full mask, so ktxor is left out.
	static struct obio_device table[] = {
		{"ktalways", 0x1000, 0x10, {-1}, {-1}, 0, 0, 0, {}},
		{"ktusb", 0x2000, 0x10, {-1}, {-1}, 0x8, 0, 0, {}},
		{"ktxor", 0x3000, 0x10, {-1}, {-1}, 0x10100, 0, 0, {}},
		{nullptr, 0, 0, {-1}, {-1}, 0, 0, 0, {}},
	};
	struct pcase {
		uint32_t power;
		// The trailing underscore is needed because xor is an operator keyword in C++.
		bool usb, xor_;
	};
	static const pcase cases[] = {
		{0xffffffff, true, true},
		{~0x8u, false, true},
		{~0x100u, true, false},      // both of the unit's bits are needed
		{0, false, false},
	};
	uint32_t saved = read_cpu_ctrl(CPU_POWER_CTRL);
	for (const pcase &pc : cases) {
		// A new bus for each case, so children made under one power value cannot satisfy the
		// lookups of the next.
		device_t bus = device_add_child(root_bus, "ktpower", -1);
		KT_ASSERT_TRUE(bus != nullptr);
		write_cpu_ctrl(CPU_POWER_CTRL, pc.power);
		mbus_add_obio_children(bus, table);
		// Restored before any check, so the altered power value is in force only while the rows
		// are added.
		write_cpu_ctrl(CPU_POWER_CTRL, saved);
		KT_EXPECT_TRUE(device_find_child(bus, "ktalways", -1) != nullptr);
		KT_EXPECT_EQ(device_find_child(bus, "ktusb", -1) != nullptr, pc.usb);
		KT_EXPECT_EQ(device_find_child(bus, "ktxor", -1) != nullptr, pc.xor_);
		KT_EXPECT_EQ(device_delete_child(root_bus, bus), 0);
	}
	KT_EXPECT_EQ(read_cpu_ctrl(CPU_POWER_CTRL), saved);
}

namespace {

// Uses the address directly as the handle, which works for registers in the fixed device map,
// where a mapping returns the address itself.
uint32_t reg(uint32_t pa) { return bus_space_read_4(obio_tag, pa, 0); }

} // namespace

KTEST(DecodeWin, ProgrammedFromTheBoardTables)
{
	// One 512 MB chip select at 0.
	KT_ASSERT_EQ(ddr_size(0), 0x20000000u);
	KT_ASSERT_TRUE(ddr_is_active(0) && !ddr_is_active(1));
	struct rcase {
		uint32_t pa, value;
	};
	// A CPU window's control word is (size - 1) with the low 16 bits cleared, then attribute << 8,
	// target << 4 and the enable bit. Window 2, 128 MB with target 4 and attribute 0xe8, gives
	// 0x07ff0000 | 0xe800 | 0x40 | 1 = 0x07ffe841. The Ethernet enable register works the other
	// way round: a set bit disables, so 0x3e leaves only window 0 on.
	static const rcase cases[] = {
		{0xf1041820, 0x1fff0e01},    // PCI Express window 0: the chip select
		{0xf1041824, 0x00000000},
		{0xf1041830, 0},             // window 1 unused
		{0xf1041804, 0x1fff0001},    // BAR control: the total, enabled
		{0xf1020000, 0x00070f11},    // CPU windows from the board's table
		{0xf1020004, 0xf1300000},
		{0xf1020008, 0xf1300000},    // remappable: its own base
		{0xf1020010, 0x007f1e11},
		{0xf1020020, 0x07ffe841},
		{0xf1020024, 0xe8000000},
		{0xf1020030, 0x03ff00c1},
		{0xf1020040, 0},             // the rest off
		{0xf1072200, 0x00000e00},    // Ethernet window 0: the chip select
		{0xf1072204, 0x1fff0000},
		{0xf1072290, 0x0000003e},    // windows 1-5 disabled
		{0xf1072294, 0x00000003},
		{0xf1050320, 0x1fff0e01},    // USB
		{0xf1030a04, 0x1fff0e01},    // CESA control
		{0xf1060a50, 0xe800e804},    // XOR unit 0 window 0: the table's row
		{0xf1060a70, 0x07ff0000},
		{0xf1060a60, 0x00000e00},    // window 4: the chip select for channel 0
	};
	for (const rcase &c : cases) {
		if (reg(c.pa) != c.value)
			printf("register 0x%08x\n", c.pa);
		KT_EXPECT_EQ(reg(c.pa), c.value);
	}
	// The log position is taken before the dump, so console_since returns only what the dump
	// printed.
	u_int seq = msgbufp->write_seq;
	soc_dump_decode_win();
	char out[1024];
	console_since(seq, out, sizeof out);
	KT_EXPECT_TRUE(strstr(out, "CPU window#2: c 0x07ffe841, b 0xe8000000, rl 0xe8000000, rh 0x00000000\n") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "Internal regs base: 0xf1000000\n") != nullptr);
	KT_EXPECT_TRUE(strstr(out, "DDR CS#0: b 0x00000000, s 0x1f000001\n") != nullptr);
}

KTEST(DecodeWin, BadTablesLeaveTheWindowsAsTheyWere)
{
	// Fields are target, attribute, base, size and remap address, with -1 for no remap. This
	// window would end at 0xf8000000 + 0x10000000 = 0x108000000, beyond 32 bits.
	static const struct decode_win no_space[] = {{1, 0x1e, 0xf8000000, 0x10000000, -1}};
	static const struct decode_win overlap[] = {{4, 0xe8, 0xe8000000, 0x08000000, -1}, {1, 0x0f, 0xea000000, 0x00100000, -1}};
	static const struct decode_win ddr[] = {{0, 0x0e, 0x40000000, 0x00100000, -1}};
	// Four plain windows push the remapping one to index 4, the first CPU window that cannot
	// remap.
	static const struct decode_win remap[] = {
		{1, 0, 0x10000000, 0x10000, -1}, {1, 0, 0x20000000, 0x10000, -1}, {1, 0, 0x30000000, 0x10000, -1},
		{1, 0, 0x40000000, 0x10000, -1}, {1, 0, 0x50000000, 0x10000, 0x60000000}};
	struct vcase {
		const struct decode_win *tab;
		int n;
		const char *message;
	};
	static const vcase cases[] = {
		{no_space, 1, "CPU window#0: no space for size 0x10000000 at 0xf8000000\n"},
		{overlap, 2, "CPU window#0: (0xe8000000 - 0xefffffff) overlaps with #1 (0xea000000 - 0xea0fffff)\n"},
		{ddr, 1, "CPU window#0: DDR target window is not supposed to be reprogrammed!\n"},
		{remap, 5, "CPU window#4: not capable of remapping, but val 0x60000000 defined\n"},
	};
	const struct decode_win *saved = cpu_wins;
	int saved_no = cpu_wins_no;
	uint32_t before = reg(0xf1020000);
	for (const vcase &vc : cases) {
		cpu_wins = vc.tab;
		cpu_wins_no = vc.n;
		u_int seq = msgbufp->write_seq;
		int rv = soc_decode_win();
		char out[512];
		console_since(seq, out, sizeof out);
		KT_EXPECT_EQ(rv, -1);
		KT_EXPECT_TRUE(strstr(out, vc.message) != nullptr);
		// Window 0's control register is unchanged, so the table was refused before that window
		// was rewritten.
		KT_EXPECT_EQ(reg(0xf1020000), before);
	}
	// The board's table must be back before the last call, which programs the windows from it and
	// has to succeed.
	cpu_wins = saved;
	cpu_wins_no = saved_no;
	KT_EXPECT_EQ(soc_decode_win(), 0);
	KT_EXPECT_EQ(reg(0xf1041820), 0x1fff0e01u);
}

KTEST(BusSpace, MapsAndCopies)
{
	bus_space_handle_t h = 0;
	// Inside the device map: its fixed address, nothing allocated.
	KT_ASSERT_EQ(bus_space_map(obio_tag, 0xf1020300, 0x30, 0, &h), 0);
	KT_EXPECT_EQ(h, 0xf1020300u);
	// Offset 0x14 is timer 0's counter. The two reads agree only because the modelled counter
	// stands still between them.
	KT_EXPECT_EQ(bus_space_read_4(obio_tag, h, 0x14), mv_get_timer(0));
	bus_space_unmap(obio_tag, h, 0x30);

	// Memory outside it: a mapping of its own, at the same page offset.
	auto page = static_cast<uint32_t *>(malloc(2 * PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO));
	// Rounding up can skip almost a page, so two pages were allocated to leave one whole aligned
	// page.
	auto aligned = reinterpret_cast<uint32_t *>(round_page(page));
	// Word 4 is at byte 0x10, the offset mapped below.
	aligned[4] = 0x12345678;
	vm_paddr_t pa = vtophys_direct((vm_offset_t)aligned);
	KT_ASSERT_EQ(bus_space_map(obio_tag, (bus_addr_t)pa + 0x10, 0x20, 0, &h), 0);
	KT_EXPECT_EQ(h & PAGE_MASK, 0x10u);
	KT_EXPECT_GE(h, 0xc0000000u);
	KT_EXPECT_EQ(bus_space_read_4(obio_tag, h, 0), 0x12345678u);
	// Byte 1 is the second lowest on this little-endian layout, so 0x56 becomes 0xab.
	bus_space_write_1(obio_tag, h, 1, 0xab);
	KT_EXPECT_EQ(aligned[4], 0x1234ab78u);
	bus_space_unmap(obio_tag, h, 0x20);
	// Frees the pointer malloc returned, not the rounded one.
	free(page, M_TEMP);

	// Halfword copy with the source below the destination: backwards.
	static uint16_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	auto hb = (bus_space_handle_t)(uintptr_t)buf;
	// Offsets are in bytes and the count in halfwords: six elements move from index 0 to index 2.
	// A forward copy would overwrite 3 and 4 before reading them and leave 1, 2 repeated
	// throughout.
	generic_armv4_bs_c_2(nullptr, hb, 0, hb, 4, 6);
	static const uint16_t want[8] = {1, 2, 1, 2, 3, 4, 5, 6};
	KT_EXPECT_EQ(memcmp(buf, want, sizeof buf), 0);
	// Now the source lies above the destination, so the copy must run forwards; backwards would
	// leave 5, 6 repeated.
	generic_armv4_bs_c_2(nullptr, hb, 4, hb, 0, 6);
	static const uint16_t want2[8] = {1, 2, 3, 4, 5, 6, 5, 6};
	KT_EXPECT_EQ(memcmp(buf, want2, sizeof buf), 0);
	// Counts of 0 touch nothing.
	uint32_t untouched[2] = {7, 7};
	generic_bs_rm_4(nullptr, 0xf1020300, 0, untouched, 0);
	generic_bs_rr_4(nullptr, 0xf1020300, 0, untouched, 0);
	KT_EXPECT_EQ(untouched[0], 7u);
	// This slot is null, so code using this tag must not call the 4-byte region write.
	KT_EXPECT_EQ(obio_tag->bs_wr_4, (bs_wm_4_t *)nullptr);
	KT_EXPECT_TRUE(obio_tag->bs_rm_2_s == generic_armv4_bs_rm_2);
}
