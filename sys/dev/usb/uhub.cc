// The hub driver, for the root hub and every hub below it: ports powered,
// the status-change pipe watched, and ports explored on request from the
// bus's explore thread. A hub's descriptor and port status are a device's
// answers: the port count is bounded by the descriptor we keep.
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"

// With 1 the ports are explored from the lowest number up, and with another value from the highest
// down. On a four-port hub that is 1, 2, 3, 4 or 4, 3, 2, 1.
int uhub_explore_direction = 1;

namespace {

constexpr int UHUB_MAX_DEPTH = 5;
constexpr int UHF_PORT_ENABLE = 1, UHF_PORT_POWER = 8, UHF_C_PORT_CONNECTION = 16,
	      UHF_C_PORT_ENABLE = 17;
constexpr uint16_t UPS_CURRENT_CONNECT_STATUS = 0x0001, UPS_PORT_ENABLED = 0x0002, UPS_PORT_POWER = 0x0100,
		   UPS_LOW_SPEED = 0x0200, UPS_HIGH_SPEED = 0x0400;
constexpr uint16_t UPS_C_CONNECT_STATUS = 0x0001, UPS_C_PORT_ENABLED = 0x0002;
constexpr uint8_t UDPROTO_HSHUBSTT = 1;

struct uhub_softc {
	device_t sc_dev;
	struct usbd_device *sc_hub;
	struct usbd_pipe *sc_ipipe;
	// Receives the interrupt pipe's data. The bitmap is not read back: uhub_explore asks the ports
	// for their status instead, so an interrupt means no more than that something changed.
	alignas(USB_DMA_LINE) uint8_t sc_status[32];
	// Set as the last step of a successful attach. Until then uhub_explore returns
	// USBD_NOT_STARTED, which keeps it off half-built port records.
	uint8_t sc_running;
};

bool dev_self_powered(struct usbd_device *dev) { return dev->self_powered != 0; }

// Sends a class request for the first len bytes of the hub descriptor, so hd must have room for
// len. The descriptor type goes in the high byte of wValue for addresses above 1, and lower
// addresses get 0. The return value is the request's USBD status.
uint32_t uhub_get_hub_desc(struct usbd_device *dev, struct usb_hub_descriptor *hd, uint16_t len)
{
	struct usb_device_request req;
	req.bmRequestType = UT_READ | UT_CLASS | UT_DEVICE;
	req.bRequest = UR_GET_DESCRIPTOR;
	le16enc(&req.wValue, dev->address > 1 ? (uint16_t)(UDESC_HUB << 8) : 0);
	le16enc(&req.wIndex, 0);
	le16enc(&req.wLength, len);
	return usbd_do_request(dev, &req, hd);
}

// Completion callback of the status-change pipe. It does no port requests itself but asks for an
// exploration, which later reaches uhub_explore. A stalled endpoint delivers nothing more until
// its halt is cleared, and the async form is used because a callback must not wait. Other
// statuses, such as a cancelled transfer, are ignored.
void uhub_intr(struct usbd_xfer *, void *priv, uint32_t status)
{
	auto *sc = static_cast<struct uhub_softc *>(priv);
	if (status == USBD_STALLED)
		usbd_clear_endpoint_stall_async(sc->sc_ipipe);
	else if (status == USBD_NORMAL_COMPLETION)
		usb_needs_explore(sc->sc_hub);
}

// Bids for a whole device whose class is hub and turns down offers made for a single interface. A
// negative probe result is a successful bid, and a driver returning a value closer to zero would
// win over this one.
int uhub_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	if (uaa == nullptr || uaa->iface != nullptr)
		return ENXIO;
	if (uaa->device->ddesc.bDeviceClass == UDCLASS_HUB)
		return -50;
	return ENXIO;
}

// Releases the port records and the translators, and clears dev->hub so that a second call does
// nothing. Devices on the ports must already be disconnected, because their port records lie
// inside this allocation.
void uhub_free_hub(struct usbd_device *dev)
{
	struct usbd_hub *hub = dev->hub;
	if (hub == nullptr)
		return;
	// The translators are one array, and port 0 points at its start whether the hub has one or one
	// per port. A single free therefore covers them all. The pointer is null if attach failed
	// before allocating them, since the hub is allocated zeroed.
	if (hub->hubdesc.bNbrPorts > 0 && hub->ports[0].tt != nullptr)
		free(hub->ports[0].tt, M_USBDEV);
	free(hub, M_USBDEV);
	dev->hub = nullptr;
}

// Configures the hub, reads its descriptor, builds the port records, opens the interrupt pipe and
// powers the ports, in that order. Failures before dev->hub is set return directly. Later ones go
// through bad, which frees the hub.
int uhub_attach(device_t self)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	struct usbd_device *dev = uaa->device;
	sc->sc_dev = self;
	sc->sc_hub = dev;

	char *devinfo = static_cast<char *>(malloc(USBD_DEVINFO_SIZE, M_TEMP, M_NOWAIT));
	if (devinfo == nullptr)
		return ENXIO;
	usbd_devinfo(dev, 1, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	free(devinfo, M_TEMP);
	const char *name = device_get_nameunit(self);

	if (dev->depth > 0 && dev->ddesc.bDeviceProtocol != 0) {
		bool single = dev->ddesc.bDeviceProtocol == UDPROTO_HSHUBSTT;
		printf("%s: %s transaction translator%s\n", name, single ? "single" : "multiple", single ? "" : "s");
	}
	if (usbd_set_config_index(dev, 0, 1) != USBD_NORMAL_COMPLETION)
		return ENXIO;
	// A hub at depth 5 is accepted and one at depth 6 is refused. uhub_explore applies the same
	// limit.
	if (dev->depth > UHUB_MAX_DEPTH) {
		printf("%s: hub depth (%d) exceeded, hub ignored\n", name, UHUB_MAX_DEPTH);
		return ENXIO;
	}

	usb_dma_stackbuf<struct usb_hub_descriptor> hd {};
	uint32_t err = uhub_get_hub_desc(dev, &hd.v, USB_HUB_DESCRIPTOR_SIZE);
	// The count is needed before the full length is known, as the removable bitmap grows with it.
	// Bit 0 is not a port, so 7 ports fit in the first byte. With 8 ports the second request asks
	// for (8 + 1) / 8 = 1 byte more.
	int nports = hd.v.bNbrPorts;
	// 255 ports would ask for 41 bytes: never more than the record holds.
	if (err == USBD_NORMAL_COMPLETION && nports > 7)
		err = uhub_get_hub_desc(dev, &hd.v,
		    (uint16_t)MIN(USB_HUB_DESCRIPTOR_SIZE + (nports + 1) / 8, (int)sizeof(hd.v)));
	if (err != USBD_NORMAL_COMPLETION)
		return ENXIO;
	// The removable bits and our port records hold no more than this.
	if (hd.v.bNbrPorts > USB_HUB_MAX_PORTS) {
		printf("%s: %d ports, only %d used\n", name, hd.v.bNbrPorts, USB_HUB_MAX_PORTS);
		hd.v.bNbrPorts = USB_HUB_MAX_PORTS;
	}
	// Read again because the second request refilled the record and the limit above may have
	// lowered the count. The clamped value is also what gets stored in hub->hubdesc, which bounds
	// the port loops elsewhere.
	nports = hd.v.bNbrPorts;
	int removable = 0;
	// A set bit marks a port whose device is not removable, so clear bits are counted. Port 9, for
	// example, is bit 1 of byte 1.
	for (int p = 1; p <= nports; p++)
		if (!(hd.v.DeviceRemovable[p / 8] & (1u << (p % 8))))
			removable++;
	printf("%s: %d port%s with %d removable, %s powered\n", name, nports, nports != 1 ? "s" : "", removable,
	    dev_self_powered(dev) ? "self" : "bus");
	// Zero has to be refused before the size below is worked out, because that sum subtracts one
	// port for the record already contained in struct usbd_hub.
	if (nports == 0) {
		printf("%s: no ports, hub ignored\n", name);
		return ENXIO;
	}
	size_t hubsize = sizeof(struct usbd_hub) + (size_t)(nports - 1) * sizeof(struct usbd_port);
	auto *hub = static_cast<struct usbd_hub *>(malloc(hubsize, M_USBDEV, M_NOWAIT | M_ZERO));
	if (hub == nullptr)
		return ENXIO;
	dev->hub = hub;
	hub->hubsoftc = sc;
	hub->explore = uhub_explore;
	hub->hubdesc = hd.v;

	struct usbd_interface *iface = nullptr;
	struct usb_endpoint_descriptor *ed = nullptr;
	int ntt = 0;
	// A bus-powered hub cannot supply enough current for another bus-powered hub behind it. A hub
	// whose power source has no parent passes this test.
	if (!dev_self_powered(dev) && dev->powersrc->parent != nullptr &&
	    !dev_self_powered(dev->powersrc->parent)) {
		printf("%s: bus powered hub connected to bus powered hub, ignored\n", name);
		goto bad;
	}
	if (usbd_device2interface_handle(dev, 0, &iface) != USBD_NORMAL_COMPLETION) {
		printf("%s: no interface handle\n", name);
		goto bad;
	}
	ed = usbd_interface2endpoint_descriptor(iface, 0);
	if (ed == nullptr) {
		printf("%s: no endpoint descriptor\n", name);
		goto bad;
	}
	// Endpoint 0 of the first interface must be the interrupt endpoint that reports port changes,
	// since nothing else would trigger uhub_intr.
	if ((ed->bmAttributes & UE_XFERTYPE) != UE_INTERRUPT) {
		printf("%s: bad interrupt endpoint\n", name);
		goto bad;
	}
	if (usbd_open_pipe_intr(iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK, &sc->sc_ipipe, sc, sc->sc_status,
		sizeof(sc->sc_status), uhub_intr, 255) != USBD_NORMAL_COMPLETION) {
		printf("%s: cannot open interrupt pipe\n", name);
		goto bad;
	}
	usbd_delay_ms(dev, 200);
	usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, dev, self);

	if (dev->ddesc.bDeviceProtocol != 0) {
		// A single-translator hub shares one record between its ports, while other nonzero
		// protocols get one per port. With 4 ports that makes 1 or 4 records.
		ntt = dev->ddesc.bDeviceProtocol == UDPROTO_HSHUBSTT ? 1 : nports;
		auto *tts = static_cast<struct usbd_tt *>(malloc((size_t)ntt * sizeof(struct usbd_tt), M_USBDEV,
		    M_NOWAIT | M_ZERO));
		if (tts == nullptr) {
			// The pipe is closed here because the bad label frees only the hub and knows nothing
			// of the pipe.
			usbd_abort_pipe(sc->sc_ipipe);
			usbd_close_pipe(sc->sc_ipipe);
			sc->sc_ipipe = nullptr;
			goto bad;
		}
		for (int i = 0; i < ntt; i++)
			tts[i].hub = hub;
		for (int p = 0; p < nports; p++)
			hub->ports[p].tt = &tts[ntt == 1 ? 0 : p];
	}
	for (int p = 0; p < nports; p++) {
		struct usbd_port *up = &hub->ports[p];
		up->device = nullptr;
		up->parent = dev;
		up->portno = (uint8_t)(p + 1);
		// The current a port can offer, in milliamps: 500 from a self-powered hub, 100 from one
		// that itself lives off the bus.
		up->power = dev_self_powered(dev) ? 500 : 100;
		up->restartcnt = 0;
	}
	for (int port = 1; port <= nports; port++) {
		// A port that fails to power on is logged and the rest carry on, so one bad port does not
		// cost the whole hub.
		err = usbd_set_port_feature(dev, port, UHF_PORT_POWER);
		if (err != USBD_NORMAL_COMPLETION)
			printf("%s: port %d power on failed, %s\n", name, port, usbd_errstr(err));
		// bPwrOn2PwrGood counts in units of 2 ms, and 20 ms are added as margin. A value of 50
		// gives a wait of 120 ms.
		usbd_delay_ms(dev, (unsigned)hd.v.bPwrOn2PwrGood * 2 + 20);
	}
	sc->sc_running = 1;
	return 0;

bad:
	uhub_free_hub(dev);
	return ENXIO;
}

// A port error or a connect change: reset and enumerate what sits there.
void uhub_connect(struct uhub_softc *sc, struct usbd_device *dev, struct usbd_port *up, int port,
    bool clear_connect)
{
	const char *name = device_get_nameunit(sc->sc_dev);
	if (clear_connect) {
		usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
		// A connect change on an occupied port means the old device has gone, even if the status
		// shows something connected: a new one may have been plugged in since. The old device is
		// torn down before the new one is enumerated.
		if (up->device != nullptr) {
			usb_disconnect_port(up, sc->sc_dev);
			usbd_clear_port_feature(dev, port, UHF_C_PORT_CONNECTION);
		}
	}
	// Uses the status the caller has just stored in up->status. With nothing connected the work
	// ends here, which is the normal end of an unplug.
	uint16_t status = le16dec(&up->status.wPortStatus);
	if (!(status & UPS_CURRENT_CONNECT_STATUS))
		return;
	if (!(status & UPS_PORT_POWER))
		printf("%s: strange, connected port %d has no power\n", name, port);
	usbd_delay_ms(dev, 300);
	if (usbd_reset_port(dev, port, &up->status) != USBD_NORMAL_COMPLETION) {
		printf("%s: port %d reset failed\n", name, port);
		return;
	}
	usb_dma_stackbuf<struct usb_port_status> ps {};
	// Read afresh after the reset, because the device may have left meanwhile and the speed bits
	// are taken from this status.
	if (usbd_get_port_status(dev, port, &ps.v) != USBD_NORMAL_COMPLETION)
		return;
	up->status = ps.v;
	status = le16dec(&up->status.wPortStatus);
	if (!(status & UPS_CURRENT_CONNECT_STATUS))
		return;
	// Neither speed bit set means full speed. For example, 0x0503 is high, 0x0303 low and 0x0103
	// full.
	int speed = (status & UPS_HIGH_SPEED) ? USB_SPEED_HIGH : (status & UPS_LOW_SPEED) ? USB_SPEED_LOW : USB_SPEED_FULL;
	uint32_t err = usbd_new_device(sc->sc_dev, dev->bus, dev->depth + 1, speed, port, up);
	if (err != USBD_NORMAL_COMPLETION) {
		printf("%s: device problem (%s), disabling port %d\n", name, usbd_errstr(err), port);
		// Disabling the port keeps a device that failed enumeration from answering on the bus.
		usbd_clear_port_feature(dev, port, UHF_PORT_ENABLE);
		return;
	}
	up->restartcnt = 0;
	// If the new device is itself a hub, its ports are explored at once, in the same pass.
	if (up->device != nullptr && up->device->hub != nullptr)
		up->device->hub->explore(up->device);
}

// Undoes attach: the pipe goes first so that no status change arrives during teardown, then the
// devices on the ports, then the hub record they hang from. Without a hub record there is nothing
// to undo and it succeeds.
int uhub_detach(device_t self)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(self));
	struct usbd_device *dev = sc->sc_hub;
	if (dev == nullptr || dev->hub == nullptr)
		return 0;
	if (sc->sc_ipipe != nullptr) {
		usbd_abort_pipe(sc->sc_ipipe);
		usbd_close_pipe(sc->sc_ipipe);
		sc->sc_ipipe = nullptr;
	}
	struct usbd_hub *hub = dev->hub;
	for (int p = 0; p < hub->hubdesc.bNbrPorts; p++)
		if (hub->ports[p].device != nullptr)
			usb_disconnect_port(&hub->ports[p], self);
	usbd_add_drv_event(USB_EVENT_DRIVER_DETACH, dev, self);
	uhub_free_hub(dev);
	sc->sc_running = 0;
	return 0;
}

// The port (index from 0) and the device of a child of this hub.
struct usbd_port *uhub_find_child(device_t parent, device_t child, int *portp, int *ifacep)
{
	auto *sc = static_cast<struct uhub_softc *>(device_get_softc(parent));
	if (sc->sc_hub == nullptr || sc->sc_hub->hub == nullptr)
		return nullptr;
	struct usbd_hub *hub = sc->sc_hub->hub;
	for (int p = 0; p < hub->hubdesc.bNbrPorts; p++) {
		struct usbd_device *dev = hub->ports[p].device;
		if (dev == nullptr || dev->subdevs == nullptr)
			continue;
		// The subdevs list ends at a null entry. ifacenums runs parallel to it, and -1 is reported
		// when the device has no such list. The outputs are written only when the child is found.
		for (int i = 0; dev->subdevs[i] != nullptr; i++) {
			if (dev->subdevs[i] != child)
				continue;
			*portp = p;
			*ifacep = dev->ifacenums != nullptr ? dev->ifacenums[i] : -1;
			return &hub->ports[p];
		}
	}
	return nullptr;
}

int uhub_child_location_str(device_t parent, device_t child, char *buf, size_t len)
{
	// Giant is held across both the lookup and the use of its result.
	mtx_lock(&Giant);
	int port, iface;
	if (uhub_find_child(parent, child, &port, &iface) == nullptr)
		buf[0] = '\0';
	else if (iface >= 0)
		snprintf(buf, len, "port=%i interface=%i", port, iface);
	else
		snprintf(buf, len, "port=%i", port);
	mtx_unlock(&Giant);
	return 0;
}

int uhub_child_pnpinfo_str(device_t parent, device_t child, char *buf, size_t len)
{
	mtx_lock(&Giant);
	int port, iface;
	struct usbd_port *up = uhub_find_child(parent, child, &port, &iface);
	if (up == nullptr) {
		buf[0] = '\0';
		mtx_unlock(&Giant);
		return 0;
	}
	struct usbd_device *dev = up->device;
	char serial[USB_MAX_STRING_LEN] = "";
	if (dev->ddesc.iSerialNumber != 0)
		(void)usbd_get_string(dev, dev->ddesc.iSerialNumber, serial);
	int n = snprintf(buf, len,
	    "vendor=0x%04x product=0x%04x devclass=0x%02x devsubclass=0x%02x release=0x%04x sernum=\"%s\"",
	    le16dec(&dev->ddesc.idVendor), le16dec(&dev->ddesc.idProduct), dev->ddesc.bDeviceClass,
	    dev->ddesc.bDeviceSubClass, le16dec(&dev->ddesc.bcdDevice), serial);
	// snprintf returns the length it wanted, not what it wrote. With len 64 and n 100 the text was
	// cut, and appending at buf + n would write past the end while len - n would wrap.
	if (iface >= 0 && n >= 0 && (size_t)n < len && dev->ifaces != nullptr) {
		struct usb_interface_descriptor *id = dev->ifaces[iface].idesc;
		if (id != nullptr)
			snprintf(buf + n, len - (size_t)n, " intclass=0x%02x intsubclass=0x%02x", id->bInterfaceClass,
			    id->bInterfaceSubClass);
	}
	mtx_unlock(&Giant);
	return 0;
}

struct kobj_method_entry uhub_methods[] = {
	KOBJMETHOD(device_probe, uhub_match),
	KOBJMETHOD(device_attach, uhub_attach),
	KOBJMETHOD(device_detach, uhub_detach),
	KOBJMETHOD(bus_child_pnpinfo_str, uhub_child_pnpinfo_str),
	KOBJMETHOD(bus_child_location_str, uhub_child_location_str),
	KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};

struct kobj_method_entry uhubroot_methods[] = {
	KOBJMETHOD(bus_child_location_str, uhub_child_location_str),
	KOBJMETHOD(bus_child_pnpinfo_str, uhub_child_pnpinfo_str),
	KOBJMETHOD(bus_driver_added, bus_generic_driver_added),
	KOBJMETHOD(device_probe, uhub_match),
	KOBJMETHOD(device_attach, uhub_attach),
	KOBJMETHOD(device_detach, uhub_detach),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD_END,
};

driver_t uhub_driver = {"uhub", uhub_methods, sizeof(struct uhub_softc), nullptr, 0, nullptr};
driver_t uhubroot_driver = {"uhub", uhubroot_methods, sizeof(struct uhub_softc), nullptr, 0, nullptr};
devclass_t uhub_devclass;

} // namespace

// Visits the ports of one hub, handling enable changes before connect changes, and descends into
// hubs below through their explore pointer. A port whose status cannot be read is skipped and the
// others are still visited.
uint32_t uhub_explore(struct usbd_device *dev)
{
	struct usbd_hub *hub = dev->hub;
	if (hub == nullptr)
		return USBD_NOT_STARTED;
	auto *sc = static_cast<struct uhub_softc *>(hub->hubsoftc);
	if (!sc->sc_running)
		return USBD_NOT_STARTED;
	if (dev->depth > UHUB_MAX_DEPTH)
		return USBD_TOO_DEEP;
	const char *name = device_get_nameunit(sc->sc_dev);
	int nports = hub->hubdesc.bNbrPorts;
	for (int i = 0; i < nports; i++) {
		int port = uhub_explore_direction == 1 ? i + 1 : nports - i;
		struct usbd_port *up = &hub->ports[port - 1];
		usb_dma_stackbuf<struct usb_port_status> ps {};
		if (usbd_get_port_status(dev, port, &ps.v) != USBD_NORMAL_COMPLETION)
			continue;
		up->status = ps.v;
		uint16_t status = le16dec(&up->status.wPortStatus);
		uint16_t change = le16dec(&up->status.wPortChange);
		if (change & UPS_C_PORT_ENABLED) {
			usbd_clear_port_feature(dev, port, UHF_C_PORT_ENABLE);
			if (change & UPS_C_CONNECT_STATUS) {
				// the connect change below handles it
			} else if (status & UPS_PORT_ENABLED) {
				printf("%s: illegal enable change, port %d\n", name, port);
			} else {
				if (up->restartcnt != 0)
					printf("%s: port error, restarting port %d\n", name, port);
				// Five restarts are allowed in a row and the sixth error gives up. A successful
				// enumeration in uhub_connect sets the count back to 0.
				if (up->restartcnt++ < 5) {
					uhub_connect(sc, dev, up, port, false);
					continue;
				}
				printf("%s: port error, giving up port %d\n", name, port);
			}
		}
		if (!(change & UPS_C_CONNECT_STATUS)) {
			// Nothing was plugged or unplugged at this port, but a hub sitting on it may have
			// changes of its own further down.
			if (up->device != nullptr && up->device->hub != nullptr)
				up->device->hub->explore(up->device);
			continue;
		}
		uhub_connect(sc, dev, up, port, true);
	}
	return USBD_NORMAL_COMPLETION;
}

// The driver is registered twice under one name and device class: on the usb bus for the root hub,
// and on uhub itself for hubs plugged into other hubs.
DRIVER_MODULE(uhub, usb, uhubroot_driver, uhub_devclass, usbd_driver_load, nullptr);
DRIVER_MODULE(uhub, uhub, uhub_driver, uhub_devclass, usbd_driver_load, nullptr);
