// The board's EHCI controller with the machine's device behind its root
// port: the port powered, connected and reset through the root hub, the
// device addressed and configured over the control pipe, its bulk pair
// looping data back, a halt set and cleared, a read with nothing to read
// timing out, and the interrupt endpoint's report.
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

} // namespace

KTEST(EhciBoard, the_root_port_device_enumerates_and_moves_data)
{
	devclass_t dc = devclass_find("ehci");
	KT_ASSERT_TRUE(dc != nullptr);
	device_t ehci = devclass_get_device(dc, 0);
	KT_ASSERT_TRUE(ehci != nullptr);
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(ehci));
	KT_ASSERT_TRUE(sc->sc_flags & EHCI_FLAGS_INITED);
	usb_task_thread_start();

	// The root hub, moved off address 0 so the device can take it.
	kt_dev root(sc, 0);
	KT_ASSERT_EQ(root.open(), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(root.req(0x00, UR_SET_ADDRESS, 1, 0, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	root.d.address = 1;
	// Answers land in whole cache lines of their own, as the stack's do.
	usb_dma_stackbuf<uint8_t[4]> psb {};
	uint8_t *ps = psb.v;
	KT_ASSERT_EQ(root.req(0xa3, 0, 0, 1, 4, ps), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(le16dec(&ps[0]) & 0x0101, 0x0000);   // unpowered, nothing seen
	KT_ASSERT_EQ(root.req(0x23, UR_SET_FEATURE, 8, 1, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	for (int i = 0; i < 50; i++) {
		root.req(0xa3, 0, 0, 1, 4, ps);
		if (le16dec(&ps[0]) & 0x0001)
			break;
		kt_wait_ms(10);
	}
	KT_ASSERT_EQ(le16dec(&ps[0]) & 0x0101, 0x0101);
	KT_EXPECT_EQ(le16dec(&ps[2]) & 0x0001, 0x0001);
	KT_ASSERT_EQ(root.req(0x23, UR_CLEAR_FEATURE, 16, 1, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(root.req(0x23, UR_SET_FEATURE, 4, 1, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	root.req(0xa3, 0, 0, 1, 4, ps);
	KT_EXPECT_EQ(le16dec(&ps[0]), 0x0503);   // high speed, powered, enabled, connected
	KT_EXPECT_EQ(le16dec(&ps[2]), 0x0010);
	root.req(0x23, UR_CLEAR_FEATURE, 20, 1, 0, nullptr);

	kt_dev dev(sc, 0);
	KT_ASSERT_EQ(dev.open(), (uint32_t)USBD_NORMAL_COMPLETION);
	usb_dma_stackbuf<struct usb_device_descriptor> dd {};
	int n = 0;
	KT_ASSERT_EQ(dev.req(UT_READ, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18, &dd.v, &n),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(n, 18);
	KT_EXPECT_EQ(le16dec(&dd.v.idVendor), 0x1234);
	KT_EXPECT_EQ(dd.v.bMaxPacketSize, 64);
	KT_ASSERT_EQ(dev.req(0x00, UR_SET_ADDRESS, 5, 0, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	dev.d.address = 5;
	usb_dma_stackbuf<uint8_t[64]> cdb {};
	uint8_t *cd = cdb.v;
	KT_ASSERT_EQ(dev.req(UT_READ, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, 255, cd, &n),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(n, 39);
	KT_EXPECT_EQ(cd[9 + 1], UDESC_INTERFACE);
	// A request the device does not know stalls, and the pipe recovers.
	KT_EXPECT_EQ(dev.req(0xc0, 0x42, 0, 0, 4, cd), (uint32_t)USBD_STALLED);
	KT_ASSERT_EQ(dev.req(0x00, UR_SET_CONFIG, 1, 0, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);

	kt_ep out(dev, 0x02, UE_BULK, 512, 0), in(dev, 0x81, UE_BULK, 512, 0), intr(dev, 0x83, UE_INTERRUPT, 8, 4);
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
	KT_ASSERT_EQ(dev.req(0x02, UR_SET_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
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
	// A device gone from the address answers nothing.
	dev.d.address = 9;
	KT_EXPECT_EQ(dev.req(UT_READ, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, 18, &dd.v, &n), (uint32_t)USBD_IOERROR);
	dev.d.address = 5;
	// Power the port off again, so the controller stays as boot left it.
	root.req(0x23, UR_CLEAR_FEATURE, 8, 1, 0, nullptr);
	free(back, M_TEMP);
	free(data, M_TEMP);
}

KTEST(EhciBoard, enumeration_configures_the_device_and_disconnect_frees_it)
{
	device_t ehci = devclass_get_device(devclass_find("ehci"), 0);
	KT_ASSERT_TRUE(ehci != nullptr);
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(ehci));
	usb_task_thread_start();
	kt_dev root(sc, 0);
	KT_ASSERT_EQ(root.open(), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(root.req(0x00, UR_SET_ADDRESS, 1, 0, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	root.d.address = 1;
	sc->sc_bus.devices[1] = &root.d;
	auto *hub = static_cast<struct usbd_hub *>(malloc(sizeof(struct usbd_hub), M_TEMP, M_WAITOK | M_ZERO));
	hub->hubdesc.bNbrPorts = 1;
	struct usbd_port *up = &hub->ports[0];
	up->portno = 1;
	up->power = 500;
	up->parent = &root.d;
	root.d.hub = hub;

	KT_ASSERT_EQ(root.req(0x23, UR_SET_FEATURE, 8, 1, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	usb_dma_stackbuf<uint8_t[4]> psb {};
	uint8_t *ps = psb.v;
	for (int i = 0; i < 50 && !(le16dec(&ps[0]) & 0x0001); i++) {
		kt_wait_ms(10);
		root.req(0xa3, 0, 0, 1, 4, ps);
	}
	KT_ASSERT_EQ(le16dec(&ps[0]) & 0x0001, 0x0001);
	struct usb_port_status st;
	KT_ASSERT_EQ(usbd_reset_port(&root.d, 1, &st), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(le16dec(&st.wPortStatus) & 0x0403, 0x0403);

	KT_ASSERT_EQ(usbd_new_device(sc->sc_bus.bdev, &sc->sc_bus, 1, USB_SPEED_HIGH, 1, up),
	    (uint32_t)USBD_NORMAL_COMPLETION);
	struct usbd_device *dev = up->device;
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_EQ(dev->address, 2);
	KT_EXPECT_TRUE(sc->sc_bus.devices[2] == dev);
	KT_EXPECT_TRUE(dev->myhsport == up);
	// No driver took an interface: the one configuration stays, for the generic device.
	KT_EXPECT_EQ(dev->config, 1);
	KT_ASSERT_TRUE(dev->ifaces != nullptr);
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
	KT_EXPECT_EQ(di->udi_config, 1);
	KT_EXPECT_EQ(di->udi_speed, USB_SPEED_HIGH);
	KT_EXPECT_EQ(di->udi_power, 100);
	KT_EXPECT_EQ(di->udi_nports, 0);
	// The root hub's record shows the port's device.
	usbd_fill_deviceinfo(&root.d, di, 0);
	KT_EXPECT_EQ(di->udi_nports, 1);
	KT_EXPECT_EQ(di->udi_ports[0], 2);

	usb_disconnect_port(up, sc->sc_bus.bdev);
	KT_EXPECT_TRUE(up->device == nullptr);
	KT_EXPECT_TRUE(sc->sc_bus.devices[2] == nullptr);
	usbd_fill_deviceinfo(&root.d, di, 0);
	KT_EXPECT_EQ(di->udi_ports[0], USB_PORT_DISABLED);   // the status record as last read: none

	free(di, M_TEMP);
	root.req(0x23, UR_CLEAR_FEATURE, 8, 1, 0, nullptr);
	sc->sc_bus.devices[1] = nullptr;
	root.d.hub = nullptr;
	free(hub, M_TEMP);
}

namespace {

int kt_reports;
uint32_t kt_report_status;
void kt_report_cb(struct usbd_xfer *, void *, uint32_t status)
{
	kt_reports++;
	kt_report_status = status;
	wakeup(&kt_reports);
}

} // namespace

KTEST(EhciBoard, unplug_and_plug_are_reported_through_the_root_port)
{
	device_t ehci = devclass_get_device(devclass_find("ehci"), 0);
	KT_ASSERT_TRUE(ehci != nullptr);
	auto *sc = static_cast<struct ehci_softc *>(device_get_softc(ehci));
	kt_dev root(sc, 0);
	KT_ASSERT_EQ(root.open(), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(root.req(0x00, UR_SET_ADDRESS, 1, 0, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	root.d.address = 1;
	KT_ASSERT_EQ(root.req(0x23, UR_SET_FEATURE, 8, 1, 0, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	usb_dma_stackbuf<uint8_t[4]> psb {};
	uint8_t *ps = psb.v;
	for (int i = 0; i < 50 && !(le16dec(&ps[0]) & 0x0001); i++) {
		kt_wait_ms(10);
		root.req(0xa3, 0, 0, 1, 4, ps);
	}
	KT_ASSERT_EQ(le16dec(&ps[0]) & 0x0001, 0x0001);
	struct usb_port_status st;
	KT_ASSERT_EQ(usbd_reset_port(&root.d, 1, &st), (uint32_t)USBD_NORMAL_COMPLETION);
	root.req(0x23, UR_CLEAR_FEATURE, 16, 1, 0, nullptr);
	kt_wait_ms(1100);   // the port-change interrupt rests a second after the connect

	// The status-change pipe, as a hub driver keeps it.
	kt_ep sc_pipe(root, UE_DIR_IN | 1, UE_INTERRUPT, 8, 255);
	KT_ASSERT_TRUE(sc_pipe.pipe != nullptr);
	sc_pipe.pipe->repeat = 1;
	usb_dma_stackbuf<uint8_t[1]> bits {};
	struct usbd_xfer *x = usbd_alloc_xfer(&root.d);
	usbd_setup_xfer(x, sc_pipe.pipe, nullptr, bits.v, 1, USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, kt_report_cb);
	kt_reports = 0;
	KT_ASSERT_EQ(usbd_transfer(x), (uint32_t)USBD_IN_PROGRESS);

	board_usb_set_present(0);
	for (int i = 0; i < 50 && kt_reports == 0; i++)
		tsleep(&kt_reports, PZERO, "ktrep", hz / 50 + 1);
	KT_ASSERT_EQ(kt_reports, 1);
	KT_EXPECT_EQ(kt_report_status, (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(bits.v[0], 1 << 1);
	root.req(0xa3, 0, 0, 1, 4, ps);
	KT_EXPECT_EQ(le16dec(&ps[0]) & 0x0003, 0x0000);   // gone, and no longer enabled
	KT_EXPECT_EQ(le16dec(&ps[2]) & 0x0003, 0x0003);
	root.req(0x23, UR_CLEAR_FEATURE, 16, 1, 0, nullptr);
	root.req(0x23, UR_CLEAR_FEATURE, 17, 1, 0, nullptr);

	// Plugged back within the second's rest: reported once the rest ends.
	board_usb_set_present(1);
	for (int i = 0; i < 200 && kt_reports < 2; i++)
		tsleep(&kt_reports, PZERO, "ktrep", hz / 50 + 1);
	KT_ASSERT_EQ(kt_reports, 2);
	KT_EXPECT_EQ(bits.v[0], 1 << 1);
	root.req(0xa3, 0, 0, 1, 4, ps);
	KT_EXPECT_EQ(le16dec(&ps[0]) & 0x0001, 0x0001);
	KT_EXPECT_EQ(le16dec(&ps[2]) & 0x0001, 0x0001);

	usbd_abort_pipe(sc_pipe.pipe);
	KT_EXPECT_EQ(kt_report_status, (uint32_t)USBD_CANCELLED);
	usbd_free_xfer(x);
	root.req(0x23, UR_CLEAR_FEATURE, 16, 1, 0, nullptr);
	root.req(0x23, UR_CLEAR_FEATURE, 8, 1, 0, nullptr);
	callout_stop(&sc->sc_tmo_pcd);
	ehci_pcd_able(sc, 1);
}
