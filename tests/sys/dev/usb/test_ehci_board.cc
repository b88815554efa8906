// The board's EHCI controller with the machine's device behind its root
// port, as the bus device and the hub driver leave it after start-up: the
// device enumerated and configured, its bulk pair looping data back, a halt
// set and cleared, a read with nothing to read timing out, the interrupt
// endpoint's report, and an unplug and replug through the machine's handle
// seen by the hub driver.
#include "machine/machdep.h"
#include "sys/bus.h"
#include "sys/dev/usb/ehcivar.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "tests/ktest.h"

namespace {

struct kt_dev {
	struct usbd_device d {};
	kt_dev(struct ehci_softc *sc, uint8_t addr)
	{
		d.bus = &sc->sc_bus;
		d.address = addr;
		d.speed = USB_SPEED_HIGH;
		d.def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL, 64, 0};
		d.def_ep.edesc = &d.def_ep_desc;
	}
	~kt_dev()
	{
		if (d.default_pipe != nullptr)
			usbd_close_pipe(d.default_pipe);
	}
	uint32_t open() { return usbd_setup_pipe(&d, nullptr, &d.def_ep, USBD_DEFAULT_INTERVAL, &d.default_pipe); }
	uint32_t req(uint8_t type, uint8_t r, uint16_t value, uint16_t index, uint16_t len, void *data,
	    int *actlen = nullptr)
	{
		struct usb_device_request q;
		q.bmRequestType = type;
		q.bRequest = r;
		le16enc(&q.wValue, value);
		le16enc(&q.wIndex, index);
		le16enc(&q.wLength, len);
		return usbd_do_request_flags(&d, &q, data, USBD_SHORT_XFER_OK, actlen, USBD_DEFAULT_TIMEOUT);
	}
};

struct kt_ep {
	struct usb_endpoint_descriptor ed;
	struct usbd_endpoint ep {};
	struct usbd_pipe *pipe = nullptr;
	kt_ep(kt_dev &dv, uint8_t addr, uint8_t type, uint16_t mps, uint8_t ival) : ed{7, UDESC_ENDPOINT, addr, type, mps, ival}
	{
		ep.edesc = &ed;
		KT_EXPECT_EQ(usbd_setup_pipe(&dv.d, nullptr, &ep, USBD_DEFAULT_INTERVAL, &pipe),
		    (uint32_t)USBD_NORMAL_COMPLETION);
	}
	// An endpoint of a configured interface, opened as a driver does.
	kt_ep(struct usbd_interface *iface, uint8_t addr) : ed{}
	{
		KT_EXPECT_EQ(usbd_open_pipe(iface, addr, 0, &pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	}
	~kt_ep()
	{
		if (pipe != nullptr)
			usbd_close_pipe(pipe);
	}
	uint32_t xfer(void *buf, uint32_t len, uint32_t timeout, uint32_t *actlen)
	{
		struct usbd_xfer *x = usbd_alloc_xfer(pipe->device);
		usbd_setup_xfer(x, pipe, nullptr, buf, len, USBD_SHORT_XFER_OK, timeout, nullptr);
		uint32_t err = usbd_sync_transfer(x);
		*actlen = x->actlen;
		usbd_free_xfer(x);
		return err;
	}
};

int kt_chan;
void kt_wait_ms(int ms) { tsleep(&kt_chan, PZERO, "ktwait", ms * hz / 1000 + 1); }

struct ehci_softc *kt_board_ehci()
{
	devclass_t dc = devclass_find("ehci");
	device_t ehci = dc != nullptr ? devclass_get_device(dc, 0) : nullptr;
	return ehci != nullptr ? static_cast<struct ehci_softc *>(device_get_softc(ehci)) : nullptr;
}

// The device at the address once its enumeration is through (configured,
// taken by a driver), or null after about ten seconds.
struct usbd_device *kt_wait_device(struct ehci_softc *sc, int addr, bool present = true)
{
	for (int i = 0; i < 1000; i++) {
		struct usbd_device *d = sc->sc_bus.devices[addr];
		if (!present && d == nullptr)
			return nullptr;
		// Through once the generic driver, the last offer, has attached.
		if (present && d != nullptr && d->config != 0 && d->ifaces != nullptr && d->subdevs != nullptr &&
		    d->subdevs[0] != nullptr && device_is_attached(d->subdevs[0]))
			return d;
		kt_wait_ms(10);
	}
	return present ? nullptr : sc->sc_bus.devices[addr];
}

uint32_t kt_req(struct usbd_device *d, uint8_t type, uint8_t r, uint16_t value, uint16_t index, uint16_t len,
    void *data, int *actlen = nullptr)
{
	struct usb_device_request q;
	q.bmRequestType = type;
	q.bRequest = r;
	le16enc(&q.wValue, value);
	le16enc(&q.wIndex, index);
	le16enc(&q.wLength, len);
	return usbd_do_request_flags(d, &q, data, USBD_SHORT_XFER_OK, actlen, USBD_DEFAULT_TIMEOUT);
}

} // namespace

// The board's option: the loopback device on the port from power-on.
constexpr ktest_boot WITH_DEVICE = {.usb_loopback = 1};

KTEST_BOOT(EhciBoard, the_bus_explores_the_root_port_and_configures_its_device, WITH_DEVICE)
{
	struct ehci_softc *sc = kt_board_ehci();
	KT_ASSERT_TRUE(sc != nullptr);
	KT_ASSERT_TRUE(sc->sc_flags & EHCI_FLAGS_INITED);
	// Start-up waited for the bus's first exploration: the device is in,
	// configured and driven, before the test runs.
	struct usbd_device *dev = sc->sc_bus.devices[2];
	KT_ASSERT_TRUE(dev != nullptr);
	KT_ASSERT_TRUE(dev->subdevs != nullptr && dev->subdevs[0] != nullptr);
	KT_EXPECT_TRUE(device_is_attached(dev->subdevs[0]));
	struct usbd_device *root = sc->sc_bus.root_hub;
	KT_ASSERT_TRUE(root != nullptr && root->hub != nullptr);
	KT_EXPECT_TRUE(sc->sc_bus.devices[1] == root);
	KT_EXPECT_EQ(root->hub->hubdesc.bNbrPorts, 1);
	struct usbd_port *up = &root->hub->ports[0];
	KT_EXPECT_TRUE(up->device == dev);
	KT_EXPECT_TRUE(dev->myhsport == up);
	KT_EXPECT_TRUE(dev->powersrc == up);
	KT_EXPECT_EQ(dev->depth, 1);
	KT_EXPECT_EQ(dev->speed, USB_SPEED_HIGH);
	KT_EXPECT_EQ(up->power, 500);   // the root hub is self powered
	// No driver took an interface: the one configuration stays, for the generic device.
	KT_EXPECT_EQ(dev->config, 1);
	KT_EXPECT_STREQ(device_get_nameunit(dev->subdevs[0]), "ugen0");
	KT_EXPECT_EQ(dev->ifaces[0].idesc->bNumEndpoints, 3);
	KT_EXPECT_EQ(dev->ifaces[0].endpoints[2].edesc->bEndpointAddress, 0x83);

	auto *di = static_cast<struct usb_device_info *>(malloc(sizeof(struct usb_device_info), M_TEMP, M_WAITOK));
	usbd_fill_deviceinfo(dev, di, 1);
	KT_EXPECT_EQ(di->udi_addr, 2);
	KT_EXPECT_STREQ(di->udi_vendor, "Simulated");
	KT_EXPECT_STREQ(di->udi_product, "Loopback device");
	KT_EXPECT_STREQ(di->udi_release, "1.00");
	KT_EXPECT_EQ(di->udi_vendorNo, 0x1234);
	KT_EXPECT_EQ(di->udi_productNo, 0x5678);
	KT_EXPECT_EQ(di->udi_power, 100);
	KT_EXPECT_EQ(di->udi_nports, 0);
	usbd_fill_deviceinfo(root, di, 0);
	KT_EXPECT_STREQ(di->udi_devnames[0], "uhub0");
	KT_EXPECT_EQ(di->udi_nports, 1);
	KT_EXPECT_EQ(di->udi_ports[0], 2);
	free(di, M_TEMP);

	// The root hub's driver, on the bus device.
	device_t uhub0 = devclass_get_device(devclass_find("uhub"), 0);
	KT_ASSERT_TRUE(uhub0 != nullptr);
	KT_EXPECT_TRUE(device_is_attached(uhub0));
}

KTEST_BOOT(EhciBoard, the_configured_device_moves_data_stalls_and_times_out, WITH_DEVICE)
{
	struct ehci_softc *sc = kt_board_ehci();
	KT_ASSERT_TRUE(sc != nullptr);
	struct usbd_device *dev = kt_wait_device(sc, 2);
	KT_ASSERT_TRUE(dev != nullptr);
	struct usbd_interface *iface = nullptr;
	KT_ASSERT_EQ(usbd_device2interface_handle(dev, 0, &iface), (uint32_t)USBD_NORMAL_COMPLETION);

	usb_dma_stackbuf<uint8_t[64]> cdb {};
	uint8_t *cd = cdb.v;
	int n = 0;
	// A request the device does not know stalls, and the control pipe recovers.
	KT_EXPECT_EQ(kt_req(dev, 0xc0, 0x42, 0, 0, 4, cd), (uint32_t)USBD_STALLED);
	KT_ASSERT_EQ(kt_req(dev, UT_READ, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, sizeof(cdb.v), cd, &n),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(n, 39);

	kt_ep out(iface, 0x02), in(iface, 0x81), intr(iface, 0x83);
	KT_ASSERT_TRUE(out.pipe != nullptr && in.pipe != nullptr && intr.pipe != nullptr);
	// Board memory, as a driver's buffers are.
	constexpr uint32_t NDATA = 6000;
	auto *data = static_cast<uint8_t *>(malloc(NDATA, M_TEMP, M_WAITOK));
	auto *back = static_cast<uint8_t *>(malloc(8192, M_TEMP, M_WAITOK));
	for (size_t i = 0; i < NDATA; i++)
		data[i] = (uint8_t)(i * 7 + 3);
	uint32_t got = 0;
	KT_ASSERT_EQ(out.xfer(data, NDATA, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(got, NDATA);
	KT_ASSERT_EQ(in.xfer(back, 8192, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(got, NDATA);
	KT_EXPECT_EQ(memcmp(back, data, NDATA), 0);
	// Nothing left to read: the read times out, and the pipe still works after.
	KT_EXPECT_EQ(in.xfer(back, 512, 50, &got), (uint32_t)USBD_TIMEOUT);
	KT_ASSERT_EQ(out.xfer(data, 100, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(in.xfer(back, 512, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(got, 100u);
	// A halted endpoint stalls until its halt is cleared.
	KT_ASSERT_EQ(kt_req(dev, 0x02, UR_SET_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, nullptr),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(out.xfer(data, 10, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(in.xfer(back, 512, 1000, &got), (uint32_t)USBD_STALLED);
	KT_EXPECT_EQ(usbd_clear_endpoint_stall(in.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(in.xfer(back, 512, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(got, 10u);
	// The interrupt endpoint's counter, read through the periodic schedule.
	usb_dma_stackbuf<uint8_t[8]> repb {};
	uint8_t *rep = repb.v;
	KT_ASSERT_EQ(intr.xfer(rep, 8, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(got, 8u);
	uint32_t first = le32dec(rep);
	KT_ASSERT_EQ(intr.xfer(rep, 8, 1000, &got), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(le32dec(rep), first + 1);
	free(back, M_TEMP);
	free(data, M_TEMP);
}

KTEST_BOOT(EhciBoard, unplug_and_replug_are_explored_by_the_hub_driver, WITH_DEVICE)
{
	struct ehci_softc *sc = kt_board_ehci();
	KT_ASSERT_TRUE(sc != nullptr);
	struct usbd_device *dev = kt_wait_device(sc, 2);
	KT_ASSERT_TRUE(dev != nullptr);
	uint32_t cookie = dev->cookie;
	struct usbd_port *up = &sc->sc_bus.root_hub->hub->ports[0];

	board_usb_set_present(0);
	KT_EXPECT_TRUE(kt_wait_device(sc, 2, false) == nullptr);
	KT_EXPECT_TRUE(up->device == nullptr);

	// Back in: enumerated again at the lowest free address, a new device.
	board_usb_set_present(1);
	dev = kt_wait_device(sc, 2);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_TRUE(up->device == dev);
	KT_EXPECT_NE(dev->cookie, cookie);
	KT_EXPECT_EQ(dev->config, 1);
	usb_dma_stackbuf<struct usb_device_descriptor> dd {};
	KT_ASSERT_EQ(kt_req(dev, UT_READ, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18, &dd.v),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(le16dec(&dd.v.idVendor), 0x1234);
}

// The default board: nothing on the port. The root hub is there with its
// one port and no device; one plugged in later is found by the hub driver.
KTEST(EhciBoard, an_empty_port_leaves_the_root_hub_alone_until_a_device_comes)
{
	struct ehci_softc *sc = kt_board_ehci();
	KT_ASSERT_TRUE(sc != nullptr);
	struct usbd_device *root = sc->sc_bus.root_hub;
	KT_ASSERT_TRUE(root != nullptr && root->hub != nullptr);
	KT_EXPECT_TRUE(sc->sc_bus.devices[1] == root);
	KT_EXPECT_EQ(root->hub->hubdesc.bNbrPorts, 1);
	struct usbd_port *up = &root->hub->ports[0];
	KT_EXPECT_TRUE(up->device == nullptr);
	KT_EXPECT_TRUE(sc->sc_bus.devices[2] == nullptr);
	KT_EXPECT_TRUE(devclass_get_device(devclass_find("ugen"), 0) == nullptr);
	device_t uhub0 = devclass_get_device(devclass_find("uhub"), 0);
	KT_ASSERT_TRUE(uhub0 != nullptr);
	KT_EXPECT_TRUE(device_is_attached(uhub0));

	board_usb_set_present(1);
	struct usbd_device *dev = kt_wait_device(sc, 2);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_TRUE(up->device == dev);
	KT_EXPECT_STREQ(device_get_nameunit(dev->subdevs[0]), "ugen0");
}
