// The device framework as a user sees it through the system-call bridge:
// /dev/devctl's start-up lines, build/tools/devinfo's tree and managers,
// hw.bus's generation and index checks, and /dev/null and /dev/zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/bus.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;
const std::string DEVINFO_TOOL = std::string(BUILD_DIR) + "/tools/devinfo";

struct devctl_bridge_kernel : kernel_session {
	libsyscall::conn c;
	devctl_bridge_kernel() : kernel_session(KERNEL_BIN)
	{
		std::string err;
		EXPECT_TRUE(c.connect(sock, err)) << err;
	}
	// open(2): the descriptor, or -errno.
	int open(const char *path, int flags)
	{
		libsyscall::result r = c.call(CALL_open, {arg::in(path, (uint32_t)strlen(path) + 1), arg::value_of((uint32_t)flags)});
		return r.error != 0 ? -r.error : (int)r.rv0;
	}
	// read(2) of up to n bytes: the bytes, or the error in *error.
	std::string read(int fd, uint32_t n, int *error = nullptr)
	{
		std::vector<char> buf(n, '\x7f');
		libsyscall::result r = c.call(CALL_read, {arg::value_of((uint32_t)fd), arg::out(buf.data(), n), arg::value_of(n)});
		if (error != nullptr)
			*error = r.error;
		return r.error != 0 ? std::string() : std::string(buf.data(), r.rv0);
	}
	int ioctl_int(int fd, uint32_t cmd, int32_t v)
	{
		uint8_t w[4];
		le32enc(w, (uint32_t)v);
		return c.call(CALL_ioctl, {arg::value_of((uint32_t)fd), arg::value_of(cmd), arg::in(w, 4)}).error;
	}
	// poll(2) of one descriptor with a zero time-out: revents, or -errno.
	int poll(int fd, int events)
	{
		uint8_t pfd[8];
		le32enc(pfd, (uint32_t)fd);
		le16enc(pfd + 4, (uint16_t)events);
		le16enc(pfd + 6, 0);
		libsyscall::result r = c.call(CALL_poll, {arg::inout(pfd, 8), arg::value_of(1), arg::value_of(0)});
		return r.error != 0 ? -r.error : le16dec(pfd + 6);
	}
};

} // namespace

TEST(DevctlBridge, StartUpLinesOldestFirstThenNothing)
{
	devctl_bridge_kernel k;
	int fd = k.open("/dev/devctl", SYS_O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(k.poll(fd, SYS_POLLIN), SYS_POLLIN);
	// The USB bus's own lines come from its explore thread, among the others
	// at any point of start-up: read apart.
	std::vector<std::string> usb;
	auto next = [&]() {
		for (;;) {
			std::string l = k.read(fd, 1024);
			if (l.find(" on usb0\n") == std::string::npos && l.find(" on uhub0\n") == std::string::npos)
				return l;
			usb.push_back(l);
		}
	};
	EXPECT_EQ(next(), "+ic0  at   on mbus0\n");
	EXPECT_EQ(next(), "+timer0  at   on mbus0\n");
	EXPECT_EQ(next(), "+rtc0  at   on mbus0\n");
	EXPECT_EQ(next(), "+gpio0  at   on mbus0\n");
	EXPECT_EQ(next(), "+uart0  at   on mbus0\n");
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(next(), "? at   on mbus0\n");
	// The USB controller after its bus device.
	EXPECT_EQ(next(), "+usb0  at   on ehci0\n");
	EXPECT_EQ(next(), "+ehci0  at   on mbus0\n");
	// No row for the management controller: its unit is left unclocked
	// without the mge setting. The I2C bus's children: the system logic
	// and the clock (the Power over Ethernet manager's attach fails on
	// this board, which has none).
	EXPECT_EQ(next(), "+syspld1  at   on i2c0\n");
	EXPECT_EQ(next(), "+i2c_8564_rtc0  at   on i2c0\n");
	EXPECT_EQ(next(), "+i2c0  at   on mbus0\n");
	EXPECT_EQ(next(), "+cfi0  at   on mbus0\n");
	// The packet-processor ASIC on the internal bus, then the logic's row: on I2C here.
	EXPECT_EQ(next(), "+mpfe0  at   on mbus0\n");
	EXPECT_EQ(next(), "? at   on mbus0\n");
	// The PCI Express bridge's buses: the card's two functions no driver
	// claims, then each bus after its children.
	EXPECT_EQ(next(), "? at slot=0 function=0 vendor=0x7a57 device=0x0002 subvendor=0x7a57 "
				    "subdevice=0x1002 class=0x020000 on pci1\n");
	EXPECT_EQ(next(), "? at slot=0 function=1 vendor=0x7a57 device=0x0003 subvendor=0x7a57 "
				    "subdevice=0x1003 class=0x0c0500 on pci1\n");
	EXPECT_EQ(next(), "+pci1  at   on pcib1\n");
	EXPECT_EQ(next(), "+pcib1 vendor=0x7a57 device=0x0001 subvendor=0x0040 subdevice=0x0000 "
				    "class=0x060400 at slot=1 function=0 vendor=0x7a57 device=0x0001 subvendor=0x0040 "
				    "subdevice=0x0000 class=0x060400 on pci0\n");
	EXPECT_EQ(next(), "+pci0  at   on pcib0\n");
	EXPECT_EQ(next(), "+pcib0  at   on mbus0\n");
	EXPECT_EQ(next(), "+mbus0  at   on nexus0\n");
	EXPECT_EQ(next(), "+nexus0  at   on root0\n");
	// The bridge this client came by, once the kernel's threads ran.
	EXPECT_EQ(next(), "+sysbridge0  at   on mbus0\n");
	ASSERT_EQ(k.ioctl_int(fd, SYS_FIONBIO, 1), 0);
	int error = 0;
	for (std::string l; (l = k.read(fd, 1024, &error)) != "";)
		usb.push_back(l);
	EXPECT_EQ(error, SYS_EAGAIN);
	// The root hub's driver; nothing behind its port on this board.
	ASSERT_EQ(usb.size(), 1u) << usb.back();
	EXPECT_EQ(usb[0], "+uhub0  at   on usb0\n");
	EXPECT_EQ(k.poll(fd, SYS_POLLIN), 0);
	// One reader at a time.
	EXPECT_EQ(k.open("/dev/devctl", SYS_O_RDONLY), -SYS_EBUSY);
}

TEST(DevinfoTool, PrintsTheTreeAndTheManagers)
{
	devctl_bridge_kernel k;
	program_run tree = run_program(DEVINFO_TOOL, {"--socket", k.sock});
	ASSERT_EQ(tree.status, 0) << tree.err;
	EXPECT_EQ(tree.out, "nexus0\n  mbus0\n    ic0\n    timer0\n    rtc0\n    gpio0\n    uart0\n    ehci0\n      usb0\n"
	                    "        uhub0\n    i2c0\n      syspld1\n      i2c_8564_rtc0\n    cfi0\n    mpfe0\n    pcib0\n"
	                    "      pci0\n"
	                    "        pcib1\n          pci1\n    sysbridge0\n");

	program_run res = run_program(DEVINFO_TOOL, {"--socket", k.sock, "-r"});
	ASSERT_EQ(res.status, 0) << res.err;
	EXPECT_NE(res.out.find("    timer0\n        Marvell OBIO Memory:\n            0xf1020300-0xf102032f\n"
	                       "        Marvell OBIO IRQ:\n            0x1\n"),
	    std::string::npos)
	    << res.out;

	program_run all = run_program(DEVINFO_TOOL, {"--socket", k.sock, "-v"});
	ASSERT_EQ(all.status, 0) << all.err;
	EXPECT_NE(all.out.find("    timer0 <Marvell CPU Timer>\n"), std::string::npos) << all.out;
	// Descriptions are cut to the record's 32 bytes.
	EXPECT_NE(all.out.find("    pcib0 <Marvell 88F6281 PCI-Express hos>\n      pci0 <PCI bus>\n"), std::string::npos)
	    << all.out;
	EXPECT_NE(all.out.find("        pcib1 <PCI-PCI bridge> pnpinfo vendor=0x7a57 device=0x0001 "), std::string::npos)
	    << all.out;
	EXPECT_NE(all.out.find("            unknown pnpinfo vendor=0x7a57 device=0x0003 subvendor=0x7a57 "
	                       "subdevice=0x1003 class=0x0c0500 at slot=0 function=1 (no driver attached)\n"),
	    std::string::npos)
	    << all.out;
	EXPECT_NE(all.out.find("    uart0 <16550 or compatible>\n    uart1 <ns8250> (no driver attached)\n"),
	    std::string::npos)
	    << all.out;
	EXPECT_NE(all.out.find("    ehci0 <Marvell Integrated USB 2.0 cont>\n"), std::string::npos) << all.out;

	program_run use = run_program(DEVINFO_TOOL, {"--socket", k.sock, "-u"});
	ASSERT_EQ(use.status, 0) << use.err;
	EXPECT_NE(use.out.find("Marvell OBIO IRQ:\n    0x0 (free)\n    0x1 (timer0)\n"), std::string::npos) << use.out;
	EXPECT_NE(use.out.find("I/O memory addresses:\n    0x0-0xffffffff (free)\n"), std::string::npos) << use.out;
}

TEST(DevinfoTool, BusNodesCheckGenerationAndIndex)
{
	devctl_bridge_kernel k;
	std::vector<int> info, devices;
	ASSERT_EQ(libsyscall::sysctl_name2oid(k.c, "hw.bus.info", info), 0);
	ASSERT_EQ(libsyscall::sysctl_name2oid(k.c, "hw.bus.devices", devices), 0);
	u_businfo ub;
	size_t len = sizeof ub;
	ASSERT_EQ(libsyscall::sysctl(k.c, info, &ub, &len, nullptr, 0), 0);
	ASSERT_EQ(len, sizeof ub);
	EXPECT_EQ(ub.ub_version, BUS_USER_VERSION);
	int last = -1;
	for (int i = 0; i < 200; i++) {
		std::vector<int> oid = devices;
		oid.insert(oid.end(), {ub.ub_generation, i});
		u_device d;
		len = sizeof d;
		int error = libsyscall::sysctl(k.c, oid, &d, &len, nullptr, 0);
		if (error != 0) {
			EXPECT_EQ(error, SYS_ENOENT);
			break;
		}
		last = i;
	}
	// root, nexus, mbus, its thirteen rows (the logic's among them), the
	// bridge, the USB controller's bus and its root hub, the I2C bus's three
	// children (the logic, the clock and the PoE manager), the two PCI
	// buses, the PCI-PCI bridge and the card's two functions.
	EXPECT_EQ(last, 26);
	std::vector<int> stale = devices;
	stale.insert(stale.end(), {ub.ub_generation + 1, 0});
	u_device d;
	len = sizeof d;
	EXPECT_EQ(libsyscall::sysctl(k.c, stale, &d, &len, nullptr, 0), SYS_EINVAL);
}

TEST(MemoryDevicesBridge, NullAndZero)
{
	devctl_bridge_kernel k;
	int null = k.open("/dev/null", SYS_O_RDWR);
	ASSERT_GE(null, 0);
	std::vector<char> big(65536, 'x');
	libsyscall::result w = k.c.call(CALL_write, {arg::value_of((uint32_t)null), arg::in(big.data(), (uint32_t)big.size()),
		arg::value_of((uint32_t)big.size())});
	EXPECT_EQ(w.error, 0);
	EXPECT_EQ(w.rv0, big.size());
	int error = -1;
	EXPECT_EQ(k.read(null, 100, &error), "");
	EXPECT_EQ(error, 0);

	int zero = k.open("/dev/zero", SYS_O_RDONLY);
	ASSERT_GE(zero, 0);
	std::string z = k.read(zero, 10000, &error);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(z, std::string(10000, '\0'));
}
