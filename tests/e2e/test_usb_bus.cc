// The USB bus as a user sees it through the system-call bridge: the board's
// root hub and the device behind its port (the loopback device, which the
// board is asked for; the default port is empty) enumerated at start-up, their
// records through /dev/usb0, control requests to the device and the checks
// on them, and /dev/usb's queue of events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/usb.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint16_t SIM_VENDOR = 0x1234, SIM_PRODUCT = 0x5678;

struct usb_kernel : kernel_session {
	libsyscall::conn c;
	explicit usb_kernel(std::vector<std::string> board = {"--usb-loopback"}) : kernel_session(KERNEL_BIN, board)
	{
		std::string err;
		EXPECT_TRUE(c.connect(sock, err)) << err;
	}
	int open(const char *path, int flags)
	{
		libsyscall::result r = c.call(CALL_open, {arg::in(path, (uint32_t)strlen(path) + 1), arg::value_of((uint32_t)flags)});
		return r.error != 0 ? -r.error : (int)r.rv0;
	}
	void close(int fd) { c.call(CALL_close, {arg::value_of((uint32_t)fd)}); }
	int read(int fd, void *buf, uint32_t n, uint32_t *got = nullptr)
	{
		libsyscall::result r = c.call(CALL_read, {arg::value_of((uint32_t)fd), arg::out(buf, n), arg::value_of(n)});
		if (got != nullptr)
			*got = r.rv0;
		return r.error;
	}
	int ioctl(int fd, uint32_t cmd, void *rec, uint32_t n)
	{
		return c.call(CALL_ioctl, {arg::value_of((uint32_t)fd), arg::value_of(cmd), arg::inout(rec, n)}).error;
	}
	int ioctl_int(int fd, uint32_t cmd, int32_t v)
	{
		uint8_t w[4];
		le32enc(w, (uint32_t)v);
		return c.call(CALL_ioctl, {arg::value_of((uint32_t)fd), arg::value_of(cmd), arg::in(w, 4)}).error;
	}
	int deviceinfo(int fd, uint8_t addr, struct usb_device_info *di)
	{
		memset(di, 0, sizeof(*di));
		di->udi_addr = addr;
		return ioctl(fd, SYS_USB_DEVICEINFO, di, sizeof(*di));
	}
	// The events up to the attach of the device behind the root port (the
	// bus's thread queued them before start-up went on), read from /dev/usb
	// (left open, non-blocking).
	int evfd = -1;
	std::vector<struct usb_event> wait_device()
	{
		std::vector<struct usb_event> evs;
		evfd = open("/dev/usb", SYS_O_RDONLY);
		EXPECT_GE(evfd, 0);
		if (evfd < 0)
			return evs;
		for (;;) {
			struct usb_event ev;
			uint32_t got = 0;
			int error = read(evfd, &ev, sizeof(ev), &got);
			EXPECT_EQ(error, 0);
			EXPECT_EQ(got, sizeof(ev));
			if (error != 0 || got != sizeof(ev))
				break;
			evs.push_back(ev);
			if (ev.ue_type == USB_EVENT_DEVICE_ATTACH && ev.u.ue_device.udi_addr == 2)
				break;
		}
		EXPECT_EQ(ioctl_int(evfd, SYS_FIONBIO, 1), 0);
		return evs;
	}
};

} // namespace

TEST(UsbBus, RootHubAndItsDeviceEnumerateAfterStartUp)
{
	usb_kernel k;
	int fd = k.open("/dev/usb0", SYS_O_RDWR);
	ASSERT_GE(fd, 0);
	k.wait_device();
	struct usb_device_info dev;
	ASSERT_EQ(k.deviceinfo(fd, 2, &dev), 0) << k.console();
	EXPECT_EQ(dev.udi_vendorNo, SIM_VENDOR);
	EXPECT_EQ(dev.udi_productNo, SIM_PRODUCT);
	EXPECT_STREQ(dev.udi_vendor, "Simulated");
	EXPECT_STREQ(dev.udi_product, "Loopback device");
	EXPECT_EQ(dev.udi_speed, USB_SPEED_HIGH);
	EXPECT_EQ(dev.udi_config, 1);
	EXPECT_EQ(dev.udi_power, 100);

	struct usb_device_info root;
	ASSERT_EQ(k.deviceinfo(fd, 1, &root), 0);
	EXPECT_STREQ(root.udi_product, "EHCI root hub");
	EXPECT_STREQ(root.udi_devnames[0], "uhub0");
	EXPECT_EQ(root.udi_class, UDCLASS_HUB);
	ASSERT_EQ(root.udi_nports, 1);
	EXPECT_EQ(root.udi_ports[0], 2);   // the port holds the device at address 2

	// Addresses outside 1..127 are refused, an empty one is not there.
	for (int addr : {0, 128, 200})
		EXPECT_EQ(k.deviceinfo(fd, (uint8_t)addr, &root), SYS_EINVAL) << addr;
	EXPECT_EQ(k.deviceinfo(fd, 3, &root), SYS_ENXIO);
	EXPECT_NE(k.console().find("uhub0: 1 port with 1 removable, self powered\n"), std::string::npos) << k.console();
}

// The default board: the root hub alone, its port powered and empty, and
// no generic device.
TEST(UsbBus, AnEmptyPortLeavesTheRootHubAlone)
{
	usb_kernel k(std::vector<std::string>{});
	int fd = k.open("/dev/usb0", SYS_O_RDWR);
	ASSERT_GE(fd, 0);
	struct usb_device_info root;
	ASSERT_EQ(k.deviceinfo(fd, 1, &root), 0) << k.console();
	EXPECT_STREQ(root.udi_devnames[0], "uhub0");
	ASSERT_EQ(root.udi_nports, 1);
	EXPECT_EQ(root.udi_ports[0], USB_PORT_POWERED);
	EXPECT_EQ(k.deviceinfo(fd, 2, &root), SYS_ENXIO);
	EXPECT_EQ(k.open("/dev/ugen0", SYS_O_RDONLY), -SYS_ENOENT);
	// Start-up's events, all in before the bridge served: the controller,
	// the root hub's driver and the root hub.
	int ev = k.open("/dev/usb", SYS_O_RDONLY);
	ASSERT_GE(ev, 0);
	ASSERT_EQ(k.ioctl_int(ev, SYS_FIONBIO, 1), 0);
	std::vector<int32_t> types;
	struct usb_event e;
	while (k.read(ev, &e, sizeof(e)) == 0)
		types.push_back(e.ue_type);
	EXPECT_EQ(types, (std::vector<int32_t>{USB_EVENT_CTRLR_ATTACH, USB_EVENT_DRIVER_ATTACH, USB_EVENT_DEVICE_ATTACH}));
}

// The devctl lines of the bus: the root hub's driver, then the device behind
// its port offered whole to the drivers and taken by the generic one; all
// in before the bridge served.
TEST(UsbBus, DevctlTellsOfTheRootHubAndTheDevice)
{
	usb_kernel k;
	int fd = k.open("/dev/devctl", SYS_O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(k.ioctl_int(fd, SYS_FIONBIO, 1), 0);
	std::vector<std::string> usb;
	char line[1024];
	uint32_t got = 0;
	int error;
	while ((error = k.read(fd, line, sizeof(line), &got)) == 0 && got > 0) {
		std::string l(line, got);
		if (l.find(" on usb0\n") != std::string::npos || l.find(" on uhub0\n") != std::string::npos)
			usb.push_back(l);
	}
	EXPECT_EQ(error, SYS_EAGAIN);
	ASSERT_EQ(usb.size(), 3u) << (usb.empty() ? "" : usb.back());
	EXPECT_EQ(usb[0], "+uhub0  at   on usb0\n");
	const std::string pnp = "vendor=0x1234 product=0x5678 devclass=0x00 devsubclass=0x00 release=0x0100 sernum=\"0001\"";
	EXPECT_EQ(usb[1], "? at port=0 " + pnp + " on uhub0\n");
	EXPECT_EQ(usb[2], "+ugen0 " + pnp + " at port=0 " + pnp + " on uhub0\n");
}

TEST(UsbBus, ControlRequestsThroughTheBusDevice)
{
	usb_kernel k;
	int fd = k.open("/dev/usb0", SYS_O_RDWR);
	ASSERT_GE(fd, 0);
	k.wait_device();

	struct req_case {
		int32_t addr;
		uint8_t type, request;
		uint16_t value, index, wlength;
		int error;
		int32_t actlen;   // written back on success
	};
	// Without a user buffer of the bridge's own, the data address is 0: an
	// answer that came cannot be copied out.
	const req_case cases[] = {
		{2, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, 0, 0},
		{2, UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18, SYS_EFAULT, 18},
		{2, UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 32769, SYS_EINVAL, 0},
		{0, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, SYS_EINVAL, 0},
		{3, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, SYS_EINVAL, 0},
		{128, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, SYS_EINVAL, 0},
		{-1, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, SYS_EINVAL, 0},
		// An outbound request's data is copied in before anything is sent.
		{2, UT_WRITE | UT_STANDARD | UT_DEVICE, UR_SET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18, SYS_EFAULT, 0},
		// The device refuses an unknown request: an I/O error, and the
		// control pipe works afterwards (the case after it).
		{2, UT_READ | UT_STANDARD | UT_DEVICE, 0x77, 0, 0, 0, SYS_EIO, 0},
		{2, UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x02, 0, 0, 0},
	};
	for (const req_case &t : cases) {
		struct usb_ctl_request ur;
		memset(&ur, 0, sizeof(ur));
		ur.ucr_addr = t.addr;
		ur.ucr_request.bmRequestType = t.type;
		ur.ucr_request.bRequest = t.request;
		le16enc(&ur.ucr_request.wValue, t.value);
		le16enc(&ur.ucr_request.wIndex, t.index);
		le16enc(&ur.ucr_request.wLength, t.wlength);
		ur.ucr_flags = 0;
		ur.ucr_actlen = -7;
		EXPECT_EQ(k.ioctl(fd, SYS_USB_REQUEST, &ur, sizeof(ur)), t.error) << t.addr << " " << (int)t.request;
		if (t.error == 0) {
			EXPECT_EQ(ur.ucr_actlen, t.actlen) << t.addr << " " << (int)t.request;
		}
	}
	uint32_t stats[4] = {};
	ASSERT_EQ(k.ioctl(fd, SYS_USB_DEVICESTATS, stats, sizeof(stats)), 0);
	EXPECT_GT(stats[UE_CONTROL], 0u);
	EXPECT_EQ(stats[UE_ISOCHRONOUS], 0u);
}
TEST(UsbBus, EventDeviceQueuesTheBusesEvents)
{
	usb_kernel k;
	std::vector<struct usb_event> evs = k.wait_device();
	int fd = k.evfd;
	ASSERT_GE(fd, 0);
	EXPECT_EQ(k.open("/dev/usb", SYS_O_RDONLY), -SYS_EBUSY);
	uint8_t small[100];
	EXPECT_EQ(k.read(fd, small, sizeof(small)), SYS_EINVAL);
	struct usb_event ev;
	EXPECT_EQ(k.read(fd, &ev, sizeof(ev)), SYS_EAGAIN);
	// The controller, the root hub's driver, the root hub, then the device behind it.
	ASSERT_EQ(evs.size(), 4u);
	EXPECT_EQ(evs[0].ue_type, USB_EVENT_CTRLR_ATTACH);
	EXPECT_EQ(evs[0].u.ue_ctrlr_bus, 0);
	// The hub driver attaches inside the root hub's enumeration.
	EXPECT_EQ(evs[1].ue_type, USB_EVENT_DRIVER_ATTACH);
	EXPECT_STREQ(evs[1].u.ue_driver.ue_devname, "uhub0");
	EXPECT_EQ(evs[2].ue_type, USB_EVENT_DEVICE_ATTACH);
	EXPECT_EQ(evs[2].u.ue_device.udi_addr, 1);
	EXPECT_EQ(evs[1].u.ue_driver.ue_cookie, evs[2].u.ue_device.udi_cookie);
	EXPECT_EQ(evs[3].ue_type, USB_EVENT_DEVICE_ATTACH);
	EXPECT_EQ(evs[3].u.ue_device.udi_vendorNo, SIM_VENDOR);
	k.close(fd);
	fd = k.open("/dev/usb", SYS_O_RDONLY);
	EXPECT_GE(fd, 0);
}

namespace {

struct ugen_kernel : usb_kernel {
	int ctl = -1;
	ugen_kernel()
	{
		wait_device();
		ctl = open("/dev/ugen0", SYS_O_RDWR);
		EXPECT_GE(ctl, 0);
	}
	int write(int fd, const void *buf, uint32_t n)
	{
		return c.call(CALL_write, {arg::value_of((uint32_t)fd), arg::in(buf, n), arg::value_of(n)}).error;
	}
	int request(int fd, uint8_t type, uint8_t r, uint16_t value, uint16_t index, uint16_t len)
	{
		struct usb_ctl_request ur;
		memset(&ur, 0, sizeof(ur));
		ur.ucr_request.bmRequestType = type;
		ur.ucr_request.bRequest = r;
		le16enc(&ur.ucr_request.wValue, value);
		le16enc(&ur.ucr_request.wIndex, index);
		le16enc(&ur.ucr_request.wLength, len);
		return ioctl(fd, SYS_USB_DO_REQUEST, &ur, sizeof(ur));
	}
};

} // namespace

TEST(Ugen, ControlNodeDescribesTheDevice)
{
	ugen_kernel k;
	ASSERT_GE(k.ctl, 0);
	struct usb_device_descriptor dd;
	ASSERT_EQ(k.ioctl(k.ctl, SYS_USB_GET_DEVICE_DESC, &dd, sizeof(dd)), 0);
	EXPECT_EQ(le16dec(&dd.idVendor), SIM_VENDOR);
	EXPECT_EQ(le16dec(&dd.idProduct), SIM_PRODUCT);
	int32_t conf = 0;
	ASSERT_EQ(k.ioctl(k.ctl, SYS_USB_GET_CONFIG, &conf, sizeof(conf)), 0);
	EXPECT_EQ(conf, 1);
	struct usb_config_desc cd;
	memset(&cd, 0, sizeof(cd));
	cd.ucd_config_index = USB_CURRENT_CONFIG_INDEX;
	ASSERT_EQ(k.ioctl(k.ctl, SYS_USB_GET_CONFIG_DESC, &cd, sizeof(cd)), 0);
	EXPECT_EQ(le16dec(&cd.ucd_desc.wTotalLength), 39);
	EXPECT_EQ(cd.ucd_desc.bNumInterface, 1);
	// Read from the device by index, and the endpoints of its interface.
	struct endpoint_case {
		int32_t config, alt, index;
		int error;
		uint8_t address, attributes;
	};
	const endpoint_case eps[] = {{USB_CURRENT_CONFIG_INDEX, USB_CURRENT_ALT_INDEX, 0, 0, 0x81, UE_BULK},
		{0, 0, 1, 0, 0x02, UE_BULK}, {0, 0, 2, 0, 0x83, UE_INTERRUPT}, {0, 0, 3, SYS_EINVAL, 0, 0},
		{1, 0, 0, SYS_EINVAL, 0, 0}};
	for (const endpoint_case &t : eps) {
		struct usb_endpoint_desc ed;
		memset(&ed, 0, sizeof(ed));
		ed.ued_config_index = t.config;
		ed.ued_alt_index = t.alt;
		ed.ued_endpoint_index = t.index;
		EXPECT_EQ(k.ioctl(k.ctl, SYS_USB_GET_ENDPOINT_DESC, &ed, sizeof(ed)), t.error) << t.config << " " << t.index;
		if (t.error == 0) {
			EXPECT_EQ(ed.ued_desc.bEndpointAddress, t.address);
			EXPECT_EQ(ed.ued_desc.bmAttributes, t.attributes);
		}
	}
	struct usb_device_info di;
	ASSERT_EQ(k.ioctl(k.ctl, SYS_USB_GET_DEVICEINFO, &di, sizeof(di)), 0);
	EXPECT_STREQ(di.udi_devnames[0], "ugen0");
	EXPECT_STREQ(di.udi_product, "Loopback device");

	// Requests that would move the device from under its records, and one
	// too long, are refused before they are sent; a read-only opener sends none.
	EXPECT_EQ(k.request(k.ctl, UT_WRITE | UT_DEVICE, UR_SET_ADDRESS, 9, 0, 0), SYS_EINVAL);
	EXPECT_EQ(k.request(k.ctl, UT_WRITE | UT_DEVICE, UR_SET_CONFIG, 1, 0, 0), SYS_EINVAL);
	EXPECT_EQ(k.request(k.ctl, UT_WRITE | UT_INTERFACE, UR_SET_INTERFACE, 0, 0, 0), SYS_EINVAL);
	EXPECT_EQ(k.request(k.ctl, UT_READ | UT_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 32768), SYS_EINVAL);
	EXPECT_EQ(k.request(k.ctl, UT_WRITE | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0), 0);
	// One opener of a node at a time.
	EXPECT_EQ(k.open("/dev/ugen0", SYS_O_RDONLY), -SYS_EBUSY);
	k.close(k.ctl);
	int ro = k.open("/dev/ugen0", SYS_O_RDONLY);
	ASSERT_GE(ro, 0);
	EXPECT_EQ(k.request(ro, UT_WRITE | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0), SYS_EPERM);
}

TEST(Ugen, BulkLoopsBackInterruptReportsStallsClearAndReadsTimeOut)
{
	ugen_kernel k;
	ASSERT_GE(k.ctl, 0);
	int out = k.open("/dev/ugen0.2", SYS_O_WRONLY), in = k.open("/dev/ugen0.1", SYS_O_RDONLY);
	ASSERT_GE(out, 0);
	ASSERT_GE(in, 0);
	// An endpoint opened the way it does not go.
	EXPECT_EQ(k.open("/dev/ugen0.3", SYS_O_WRONLY), -SYS_ENXIO);

	std::vector<uint8_t> data(5000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 13 + 1);
	ASSERT_EQ(k.write(out, data.data(), (uint32_t)data.size()), 0);
	std::vector<uint8_t> back(8192, 0);
	uint32_t got = 0;
	int32_t on = 1;
	ASSERT_EQ(k.ioctl(in, SYS_USB_SET_SHORT_XFER, &on, sizeof(on)), 0);
	ASSERT_EQ(k.read(in, back.data(), (uint32_t)back.size(), &got), 0);
	ASSERT_EQ(got, data.size());
	EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

	// Nothing to read: the endpoint's time-out ends the read.
	int32_t ms = 100;
	ASSERT_EQ(k.ioctl(in, SYS_USB_SET_TIMEOUT, &ms, sizeof(ms)), 0);
	EXPECT_EQ(k.read(in, back.data(), 512, &got), SYS_ETIMEDOUT);

	// A halted endpoint fails the read until its halt is cleared.
	ASSERT_EQ(k.request(k.ctl, UT_WRITE | UT_ENDPOINT, UR_SET_FEATURE, UF_ENDPOINT_HALT, 0x81, 0), 0);
	ASSERT_EQ(k.write(out, data.data(), 10), 0);
	EXPECT_EQ(k.read(in, back.data(), 512, &got), SYS_EIO);
	k.close(in);
	ASSERT_EQ(k.request(k.ctl, UT_WRITE | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0), 0);
	in = k.open("/dev/ugen0.1", SYS_O_RDONLY);
	ASSERT_GE(in, 0);
	ASSERT_EQ(k.ioctl(in, SYS_USB_SET_SHORT_XFER, &on, sizeof(on)), 0);
	ASSERT_EQ(k.ioctl(in, SYS_USB_SET_TIMEOUT, &ms, sizeof(ms)), 0);
	ASSERT_EQ(k.read(in, back.data(), 512, &got), 0);
	EXPECT_EQ(got, 10u);
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, back.begin()));

	// The interrupt endpoint's counter, queued as it comes.
	int intr = k.open("/dev/ugen0.3", SYS_O_RDONLY);
	ASSERT_GE(intr, 0);
	uint8_t rep[16];
	ASSERT_EQ(k.read(intr, rep, 8, &got), 0);
	ASSERT_EQ(got, 8u);
	uint32_t first = le32dec(rep);
	ASSERT_EQ(k.read(intr, rep, 8, &got), 0);
	ASSERT_EQ(got, 8u);
	EXPECT_GT(le32dec(rep), first);
	EXPECT_EQ(k.open("/dev/ugen0.3", SYS_O_RDONLY), -SYS_EBUSY);
}

// A bus device registers its caller for a signal on every event; a number
// that is no signal is refused, and a second registration replaces the
// first.
TEST(UsbBus, EventSignalRegistration)
{
	usb_kernel k;
	k.wait_device();
	int fd = k.open("/dev/usb0", SYS_O_RDWR);
	ASSERT_GE(fd, 0);
	struct {
		int32_t signo;
		int error;
	} const rows[] = {{0, SYS_EINVAL}, {-1, SYS_EINVAL}, {129, SYS_EINVAL}, {SYS_SIGUSR1, 0}, {SYS_SIGUSR2, 0}};
	for (const auto &r : rows)
		EXPECT_EQ(k.ioctl_int(fd, SYS_USB_SET_EVENT_SIGNAL, r.signo), r.error) << r.signo;
	// The event device takes no such request.
	EXPECT_EQ(k.ioctl_int(k.evfd, SYS_USB_SET_EVENT_SIGNAL, SYS_SIGUSR1), SYS_EINVAL);
	k.close(fd);
}
