// The configuration of a device and its interface records, built from the
// configuration descriptor it sends; each endpoint descriptor is taken only
// when it lies whole inside wTotalLength.
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Brings a connected device up to a configured record with drivers attached, and takes it down
// again on disconnect. usbd_new_device addresses the device, reads its descriptor and calls
// usbd_probe_and_attach, which selects configurations through usbd_set_config_index. That function
// replaces dev->cdesc and dev->ifaces together, because the interface records filled by
// usbd_fill_iface_data point into the descriptor memory. Waits go through usb_delay_ms, which
// spins when polling or cold and otherwise sleeps with a tick to spare: 50 ms at hz 100 is 6
// ticks.
void usb_delay_ms(struct usbd_bus *bus, unsigned ms)
{
	if (bus->use_polling || cold)
		DELAY((int)(ms + 1) * 1000);
	else
		tsleep(&ms, PRIBIO, "usbdly", (int)((hz * ms + 999) / 1000 + 1));
}

void usbd_delay_ms(struct usbd_device *dev, unsigned ms) { usb_delay_ms(dev->bus, ms); }

uint32_t usbd_set_config(struct usbd_device *dev, int conf)
{
	struct usb_device_request req = {UT_WRITE | UT_STANDARD | UT_DEVICE, UR_SET_CONFIG, 0, 0, 0};
	le16enc(&req.wValue, (uint16_t)conf);
	return usbd_do_request(dev, &req, nullptr);
}

// Builds one interface record from dev->cdesc, which must already be set. The old endpoints
// pointer is overwritten without being freed, so a record being refilled needs
// usbd_free_iface_data first.
uint32_t usbd_fill_iface_data(struct usbd_device *dev, int ifaceidx, int altidx)
{
	struct usbd_interface *ifc = &dev->ifaces[ifaceidx];
	struct usb_interface_descriptor *idesc = usbd_find_idesc(dev->cdesc, ifaceidx, altidx);
	if (idesc == nullptr)
		return USBD_INVAL;
	ifc->device = dev;
	ifc->idesc = idesc;
	ifc->index = ifaceidx;
	ifc->altindex = altidx;
	int nendpt = idesc->bNumEndpoints;
	ifc->endpoints = nullptr;
	if (nendpt != 0) {
		// Zero endpoints is valid and leaves the array null; the loop below then does not run.
		ifc->endpoints = static_cast<struct usbd_endpoint *>(
		    malloc(nendpt * sizeof(struct usbd_endpoint), M_USB, M_NOWAIT | M_ZERO));
		if (ifc->endpoints == nullptr)
			return USBD_NOMEM;
	}
	ifc->priv = nullptr;
	uint8_t *p = reinterpret_cast<uint8_t *>(idesc) + idesc->bLength;
	uint8_t *end = reinterpret_cast<uint8_t *>(dev->cdesc) + le16dec(&dev->cdesc->wTotalLength);
	for (int endpt = 0; endpt < nendpt; endpt++) {
		const char *why = nullptr;
		struct usb_endpoint_descriptor *ed = nullptr;
		// Skips descriptors of other types until an endpoint turns up that lies whole before end.
		// One with length 7 and only 5 bytes left pushes p past end, so ed is cleared and the
		// result is "out of data".
		while (p < end) {
			if (end - p < 2) {
				why = "out of data";
				break;
			}
			ed = reinterpret_cast<struct usb_endpoint_descriptor *>(p);
			// A zero length would keep p in place and the loop would not end.
			if (ed->bLength == 0) {
				why = "0 length";
				break;
			}
			p += ed->bLength;
			if (p <= end && ed->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE &&
			    ed->bDescriptorType == UDESC_ENDPOINT)
				break;
			// Reaching another interface means this one has fewer endpoints than bNumEndpoints
			// claims, so the whole interface is refused.
			if (ed->bDescriptorType == UDESC_INTERFACE) {
				why = "iface desc";
				break;
			}
			ed = nullptr;
		}
		if (why == nullptr && ed == nullptr)
			why = "out of data";
		if (why != nullptr) {
			printf("usbd_fill_iface_data: bad descriptor(s): %s\n", why);
			// On failure the record owns no endpoint array, which lets usbd_set_config_index clean
			// up only the interfaces before this one.
			free(ifc->endpoints, M_USB);
			ifc->endpoints = nullptr;
			return USBD_INVAL;
		}
		// At high speed the packet size is forced to 64 for control and 512 for bulk, whatever the
		// device reported. The write goes into the configuration image itself, so later readers of
		// dev->cdesc see the new value.
		if (dev->speed == USB_SPEED_HIGH) {
			if ((ed->bmAttributes & UE_XFERTYPE) == UE_CONTROL)
				le16enc(&ed->wMaxPacketSize, 64);
			else if ((ed->bmAttributes & UE_XFERTYPE) == UE_BULK)
				le16enc(&ed->wMaxPacketSize, 512);
		}
		ifc->endpoints[endpt].edesc = ed;
		ifc->endpoints[endpt].refcnt = 0;
		ifc->endpoints[endpt].savedtoggle = 0;
	}
	// Emptying the list forgets any pipe still on it, so pipes must be closed before a record is
	// filled again.
	LIST_INIT(&ifc->pipes);
	return USBD_NORMAL_COMPLETION;
}

void usbd_free_iface_data(struct usbd_device *dev, int ifaceidx)
{
	struct usbd_interface *ifc = &dev->ifaces[ifaceidx];
	if (ifc->endpoints != nullptr)
		free(ifc->endpoints, M_USB);
	// Clearing the pointer makes a second call harmless.
	ifc->endpoints = nullptr;
}

namespace {

// Frees the endpoint arrays of the first filled interfaces, then the records and the descriptor.
// The caller passes the count because setup can stop partway through.
void usbd_unconfigure(struct usbd_device *dev, int filled)
{
	for (int i = 0; i < filled; i++)
		usbd_free_iface_data(dev, i);
	if (dev->ifaces != nullptr)
		free(dev->ifaces, M_USB);
	dev->ifaces = nullptr;
	if (dev->cdesc != nullptr)
		free(dev->cdesc, M_USB);
	dev->cdesc = nullptr;
	dev->config = 0;
}

} // namespace

uint32_t usbd_set_config_index(struct usbd_device *dev, int index, int msg)
{
	if (dev->config != 0 && dev->cdesc != nullptr) {
		int nifc = dev->cdesc->bNumInterface;
		// All interfaces are checked before anything is freed, so USBD_IN_USE leaves the current
		// configuration whole.
		for (int i = 0; i < nifc; i++)
			if (!LIST_EMPTY(&dev->ifaces[i].pipes))
				return USBD_IN_USE;
		// The old configuration is gone from here on, and a later failure leaves the record
		// without one rather than going back.
		usbd_unconfigure(dev, nifc);
	}
	// Index -1 asks for the unconfigured state: value 0 is sent and no descriptor is read.
	if (index == -1)
		return usbd_set_config(dev, 0);
	// Only the fixed header is fetched first, to learn how large a buffer the complete descriptor
	// needs.
	usb_dma_stackbuf<struct usb_config_descriptor> cd {};
	uint32_t err = usbd_get_config_desc(dev, index, &cd.v);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	int len = le16dec(&cd.v.wTotalLength);
	// The header itself must fit in what the device says it sends.
	if (len < USB_CONFIG_DESCRIPTOR_SIZE)
		return USBD_INVAL;
	auto *cdp = static_cast<struct usb_config_descriptor *>(malloc(len, M_USB, M_NOWAIT | M_ZERO));
	if (cdp == nullptr)
		return USBD_NOMEM;
	// Up to three tries, each failure followed by 200 ms; err keeps the result of the last one.
	for (int i = 0; i < 3; i++) {
		err = usbd_get_desc(dev, UDESC_CONFIG, index, len, cdp);
		if (err == USBD_NORMAL_COMPLETION)
			break;
		usbd_delay_ms(dev, 200);
	}
	if (err != USBD_NORMAL_COMPLETION) {
		free(cdp, M_USB);
		return err;
	}
	// The full read is a second answer: its total must agree with the buffer.
	if (cdp->bDescriptorType != UDESC_CONFIG || le16dec(&cdp->wTotalLength) != len) {
		free(cdp, M_USB);
		return USBD_INVAL;
	}
	uint32_t quirks = dev->quirks != nullptr ? *dev->quirks : 0;
	// A descriptor with only the self-powered bit is believed. With both bits set the device is
	// asked for its present state, through its hub descriptor under UQ_POWER_CLAIM and its status
	// otherwise. If that request fails, the device counts as bus powered.
	int selfpowered = 0;
	if (!(quirks & UQ_BUS_POWERED) && (cdp->bmAttributes & UC_SELF_POWERED)) {
		if (!(cdp->bmAttributes & UC_BUS_POWERED)) {
			selfpowered = 1;
		} else if (quirks & UQ_POWER_CLAIM) {
			usb_dma_stackbuf<struct usb_hub_descriptor> hd {};
			struct usb_device_request req = {UT_READ | UT_CLASS | UT_DEVICE, UR_GET_DESCRIPTOR, 0, 0, 0};
			le16enc(&req.wLength, USB_HUB_DESCRIPTOR_SIZE);
			if (usbd_do_request(dev, &req, &hd.v) == USBD_NORMAL_COMPLETION)
				selfpowered = le16dec(&hd.v.wHubCharacteristics) & 1;
		} else {
			usb_dma_stackbuf<struct usb_status> ds {};
			if (usbd_get_device_status(dev, &ds.v) == USBD_NORMAL_COMPLETION)
				selfpowered = le16dec(&ds.v.wStatus) & 1;
		}
	}
	// bMaxPower counts units of 2 mA, so 50 means 100 mA. A need equal to the port's budget is
	// accepted; a larger one is refused before the configuration is sent to the device.
	int power = cdp->bMaxPower * 2;
	if (dev->powersrc != nullptr && power > dev->powersrc->power) {
		if (msg)
			printf("%s: device addr %d (config %d) exceeds power budget, %d mA > %d mA\n",
			    dev->bus->bdev != nullptr ? device_get_nameunit(dev->bus->bdev) : "usb", dev->address,
			    cdp->bConfigurationValue, power, dev->powersrc->power);
		free(cdp, M_USB);
		return USBD_NO_POWER;
	}
	dev->power = (uint16_t)power;
	dev->self_powered = (uint8_t)selfpowered;
	err = usbd_set_config(dev, cdp->bConfigurationValue);
	if (err != USBD_NORMAL_COMPLETION) {
		free(cdp, M_USB);
		return err;
	}
	int nifc = cdp->bNumInterface;
	// At least one record is allocated, so a null result means out of memory even for a
	// configuration with no interfaces.
	dev->ifaces = static_cast<struct usbd_interface *>(
	    malloc((nifc ? nifc : 1) * sizeof(struct usbd_interface), M_USB, M_NOWAIT | M_ZERO));
	if (dev->ifaces == nullptr) {
		free(cdp, M_USB);
		return USBD_NOMEM;
	}
	// The device record owns cdp from here on, so later failures free it through usbd_unconfigure.
	// It is stored before the loop because usbd_fill_iface_data searches dev->cdesc.
	dev->cdesc = cdp;
	dev->config = cdp->bConfigurationValue;
	for (int i = 0; i < nifc; i++) {
		LIST_INIT(&dev->ifaces[i].pipes);
		err = usbd_fill_iface_data(dev, i, 0);
		if (err != USBD_NORMAL_COMPLETION) {
			// Interfaces 0 to i-1 are complete, and number i has already released its own array,
			// so i is the exact count to free.
			usbd_unconfigure(dev, i);
			return err;
		}
	}
	return USBD_NORMAL_COMPLETION;
}

// Translates a configuration value into its index by reading each header in turn: if indexes 0 and
// 1 carry values 1 and 2, asking for 2 selects index 1. Value 0 means unconfigured.
uint32_t usbd_set_config_no(struct usbd_device *dev, int no, int msg)
{
	if (no == 0)
		return usbd_set_config_index(dev, -1, msg);
	for (int index = 0; index < dev->ddesc.bNumConfigurations; index++) {
		usb_dma_stackbuf<struct usb_config_descriptor> cd {};
		uint32_t err = usbd_get_config_desc(dev, index, &cd.v);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		if (cd.v.bConfigurationValue == no)
			return usbd_set_config_index(dev, index, msg);
	}
	return USBD_INVAL;
}

// ---- Enumeration: a connected device made into a configured record with
// its drivers, and taken apart again on disconnect. ----

namespace {

uint32_t usbd_next_cookie;
int usbd_nbuses;

const char *bus_name(struct usbd_bus *bus) { return bus->bdev != nullptr ? device_get_nameunit(bus->bdev) : "usb"; }

struct usb_attach_arg *uaa_new(void)
{
	return static_cast<struct usb_attach_arg *>(malloc(sizeof(struct usb_attach_arg), M_USB, M_NOWAIT | M_ZERO));
}

// Creates a child that is not yet tied to a driver and hangs a zeroed attach argument on it as
// ivars. child_delete is the counterpart that frees both.
device_t child_new(device_t parent)
{
	device_t dv = device_add_child(parent, nullptr, -1);
	if (dv == nullptr)
		return nullptr;
	device_quiet(dv);
	struct usb_attach_arg *uaa = uaa_new();
	if (uaa == nullptr) {
		device_delete_child(parent, dv);
		return nullptr;
	}
	device_set_ivars(dv, uaa);
	return dv;
}

void child_delete(device_t parent, device_t dv)
{
	// The argument is fetched and freed while the child still exists, since the child holds the
	// pointer to it.
	free(device_get_ivars(dv), M_USB);
	device_set_ivars(dv, nullptr);
	device_delete_child(parent, dv);
}

void uaa_fill(struct usb_attach_arg *uaa, struct usbd_device *dev, int port, int configno, int ifaceno,
    struct usbd_interface *iface, int usegeneric, struct usbd_interface **ifaces, int nifaces)
{
	uaa->port = port;
	uaa->configno = configno;
	uaa->ifaceno = ifaceno;
	uaa->vendor = le16dec(&dev->ddesc.idVendor);
	uaa->product = le16dec(&dev->ddesc.idProduct);
	uaa->release = le16dec(&dev->ddesc.bcdDevice);
	uaa->matchlvl = 0;
	uaa->device = dev;
	uaa->iface = iface;
	uaa->usegeneric = usegeneric;
	uaa->ifaces = ifaces;
	uaa->nifaces = nifaces;
}

// Offer the device, then its interfaces configuration by configuration,
// then the whole device to the generic driver.
uint32_t usbd_probe_and_attach(device_t parent, struct usbd_device *dev, int port, int addr)
{
	device_t bdev = child_new(parent);
	if (bdev == nullptr) {
		device_printf(parent, "Device creation failed\n");
		return USBD_INVAL;
	}
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(bdev));
	// Two slots hold the child and the null that ends the list; usb_disconnect_port and
	// usbd_fill_deviceinfo walk subdevs up to that null.
	dev->subdevs = static_cast<device_t *>(malloc(2 * sizeof(device_t), M_USB, M_NOWAIT | M_ZERO));
	if (dev->subdevs == nullptr) {
		child_delete(parent, bdev);
		return USBD_NOMEM;
	}
	dev->subdevs[0] = bdev;
	dev->ifacenums = nullptr;
	// The -1 pair and the null interface mark an offer of the whole device, made before any
	// configuration has been chosen here.
	uaa_fill(uaa, dev, port, -1, -1, nullptr, 0, nullptr, 0);
	if (device_probe_and_attach(bdev) == 0)
		return USBD_NORMAL_COMPLETION;
	// No driver took the whole device. The list goes, but the same child is kept for the interface
	// offers.
	free(dev->subdevs, M_USB);
	dev->subdevs = nullptr;

	int nconf = dev->ddesc.bNumConfigurations;
	struct usbd_interface **ifaces = nullptr;
	int nifaces = 0;
	for (int confi = 0; confi < nconf; confi++) {
		uint32_t err = usbd_set_config_index(dev, confi, 1);
		if (err != USBD_NORMAL_COMPLETION) {
			printf("%s: port %d, set config at addr %d failed\n", device_get_nameunit(parent), port, addr);
			child_delete(parent, bdev);
			free(ifaces, M_USB);
			return err;
		}
		nifaces = dev->cdesc->bNumInterface;
		free(ifaces, M_USB);
		ifaces = static_cast<struct usbd_interface **>(
		    malloc((size_t)(nifaces ? nifaces : 1) * sizeof(*ifaces), M_USB, M_NOWAIT | M_ZERO));
		// One slot more than there are interfaces leaves room for the closing null even when each
		// interface gets its own driver.
		dev->subdevs = static_cast<device_t *>(malloc((size_t)(nifaces + 1) * sizeof(device_t), M_USB,
		    M_NOWAIT | M_ZERO));
		dev->ifacenums = static_cast<int *>(malloc((size_t)(nifaces ? nifaces : 1) * sizeof(int), M_USB,
		    M_NOWAIT | M_ZERO));
		if (ifaces == nullptr || dev->subdevs == nullptr || dev->ifacenums == nullptr) {
			free(ifaces, M_USB);
			free(dev->subdevs, M_USB);
			free(dev->ifacenums, M_USB);
			dev->subdevs = nullptr;
			dev->ifacenums = nullptr;
			child_delete(parent, bdev);
			return USBD_NOMEM;
		}
		for (int i = 0; i < nifaces; i++)
			ifaces[i] = &dev->ifaces[i];
		int found = 0;
		for (int j = 0; j < nifaces; j++) {
			// This loop clears an entry only after passing it, so a null met here was cleared by
			// an earlier driver through uaa->ifaces, and that interface is not offered again.
			if (ifaces[j] == nullptr)
				continue;
			uaa_fill(uaa, dev, port, dev->config, ifaces[j]->idesc->bInterfaceNumber, ifaces[j], 0, ifaces,
			    nifaces);
			// The child is listed, with a null behind it, before the offer, so the list is well
			// formed while the driver's attach code runs. A refusal takes the entry out again.
			dev->subdevs[found] = bdev;
			dev->subdevs[found + 1] = nullptr;
			dev->ifacenums[found] = j;
			if (device_probe_and_attach(bdev) == 0) {
				ifaces[j] = nullptr;
				found++;
				// The attached child now belongs to its driver, so the next interface needs a
				// fresh one. If none can be made, the result is still success because at least one
				// driver is attached.
				bdev = child_new(parent);
				if (bdev == nullptr) {
					device_printf(parent, "Device add failed\n");
					free(ifaces, M_USB);
					return USBD_NORMAL_COMPLETION;
				}
				uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(bdev));
			} else {
				dev->subdevs[found] = nullptr;
			}
		}
		// The last child made was not taken by a driver, so it is deleted. One attached driver is
		// enough to settle on this configuration and leave the remaining ones untried.
		if (found != 0) {
			child_delete(parent, bdev);
			free(ifaces, M_USB);
			return USBD_NORMAL_COMPLETION;
		}
		// Both lists are sized by the interface count, so they are dropped before the next
		// configuration brings its own.
		free(dev->subdevs, M_USB);
		free(dev->ifacenums, M_USB);
		dev->subdevs = nullptr;
		dev->ifacenums = nullptr;
	}
	if (nconf > 1)
		(void)usbd_set_config_index(dev, 0, 0);
	dev->subdevs = static_cast<device_t *>(malloc(2 * sizeof(device_t), M_USB, M_NOWAIT | M_ZERO));
	if (dev->subdevs == nullptr) {
		free(ifaces, M_USB);
		child_delete(parent, bdev);
		return USBD_NOMEM;
	}
	dev->subdevs[0] = bdev;
	uaa_fill(uaa, dev, port, -1, -1, nullptr, 1, ifaces, nifaces);
	if (device_probe_and_attach(bdev) != 0) {
		// Usable without a driver: nothing claimed it.
		dev->subdevs[0] = nullptr;
		child_delete(parent, bdev);
	}
	free(ifaces, M_USB);
	uaa->ifaces = nullptr;
	return USBD_NORMAL_COMPLETION;
}

// Gives one byte per port: the address of the attached device, or else a state code. Tests run in
// order and the first hit wins, so a port without a device and with status 0x0102 reports
// USB_PORT_ENABLED, not USB_PORT_POWERED.
void usbd_port_status_bits(struct usbd_port *p, uint8_t &out)
{
	uint16_t s = le16dec(&p->status.wPortStatus);
	if (p->device != nullptr)
		out = p->device->address;
	else if (s & 0x0002)
		out = USB_PORT_ENABLED;
	else if (s & 0x0004)
		out = USB_PORT_SUSPENDED;
	else if (s & 0x0100)
		out = USB_PORT_POWERED;
	else
		out = USB_PORT_DISABLED;
}

} // namespace

void usbd_init(void) { usbd_nbuses++; }
void usbd_finish(void) { usbd_nbuses--; }

// Transfers are aborted and the controller's close method runs while the pipe and its endpoint are
// still valid; the memory goes last.
void usbd_kill_pipe(struct usbd_pipe *pipe)
{
	usbd_abort_pipe(pipe);
	pipe->methods->close(pipe);
	pipe->endpoint->refcnt--;
	free(pipe, M_USB);
}

// Undoes a failed usbd_new_device from any stage after up->device is set. The pipe may not exist
// yet, and an address of 0 means the bus table was not filled in.
void usbd_remove_device(struct usbd_device *dev, struct usbd_port *up)
{
	if (dev->default_pipe != nullptr)
		usbd_kill_pipe(dev->default_pipe);
	up->device = nullptr;
	if (dev->address != 0 && dev->bus->devices[dev->address] == dev)
		dev->bus->devices[dev->address] = nullptr;
	free(dev, M_USB);
}

void usb_free_device(struct usbd_device *dev)
{
	if (dev->default_pipe != nullptr)
		usbd_kill_pipe(dev->default_pipe);
	// The number of interfaces is read from cdesc, so the descriptor has to outlive this loop.
	if (dev->ifaces != nullptr && dev->cdesc != nullptr) {
		for (int i = 0; i < dev->cdesc->bNumInterface; i++)
			usbd_free_iface_data(dev, i);
		free(dev->ifaces, M_USB);
	}
	free(dev->cdesc, M_USB);
	free(dev->subdevs, M_USB);
	free(dev->ifacenums, M_USB);
	free(dev, M_USB);
}

// Starts a reset and polls the port up to ten times at 50 ms, so USBD_TIMEOUT comes after at least
// 500 ms.
uint32_t usbd_reset_port(struct usbd_device *dev, int port, struct usb_port_status *ps)
{
	uint32_t err = usbd_set_port_feature(dev, port, 4);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	for (int n = 0; n < 10; n++) {
		usbd_delay_ms(dev, 50);
		usb_dma_stackbuf<struct usb_port_status> st {};
		err = usbd_get_port_status(dev, port, &st.v);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		*ps = st.v;
		// This ending also reports success, before the change bit has been seen. A caller that
		// must tell the two endings apart has to look at the status left in ps.
		if (!(le16dec(&st.v.wPortStatus) & 0x0001))
			return USBD_NORMAL_COMPLETION;
		if (le16dec(&st.v.wPortChange) & 0x0010) {
			err = usbd_clear_port_feature(dev, port, 20);
			usbd_delay_ms(dev, 250);
			return err;
		}
	}
	return USBD_TIMEOUT;
}

// Retries failed transfers up to three times, but a descriptor that arrives with the wrong type or
// a short length is refused at once. dev->ddesc is replaced only by one that passed.
uint32_t usbd_reload_device_desc(struct usbd_device *dev)
{
	uint32_t err = USBD_NORMAL_COMPLETION;
	for (int i = 0; i < 3; i++) {
		usb_dma_stackbuf<struct usb_device_descriptor> dd {};
		err = usbd_get_device_desc(dev, &dd.v);
		if (err == USBD_NORMAL_COMPLETION) {
			// A whole descriptor, or nothing of it.
			if (dd.v.bDescriptorType != UDESC_DEVICE || dd.v.bLength < USB_DEVICE_DESCRIPTOR_SIZE)
				return USBD_INVAL;
			if (dev->speed == USB_SPEED_HIGH)
				dd.v.bMaxPacketSize = 64;
			dev->ddesc = dd.v;
			break;
		}
		usbd_delay_ms(dev, 200);
	}
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// Quirks are matched on vendor, product and release, so they are looked up again whenever the
	// descriptor is reloaded.
	dev->quirks = usbd_find_quirk(&dev->ddesc);
	return USBD_NORMAL_COMPLETION;
}

uint32_t usbd_new_device(device_t parent, struct usbd_bus *bus, int depth, int speed, int port,
    struct usbd_port *up)
{
	int addr;
	// Address 0 is skipped because it belongs to a device that has not been given one yet.
	for (addr = 1; addr < USB_MAX_DEVICES; addr++)
		if (bus->devices[addr] == nullptr)
			break;
	if (addr == USB_MAX_DEVICES) {
		printf("%s: No free USB addresses, new device ignored.\n", bus_name(bus));
		return USBD_NO_ADDR;
	}
	auto *dev = static_cast<struct usbd_device *>(malloc(sizeof(struct usbd_device), M_USB, M_NOWAIT | M_ZERO));
	if (dev == nullptr)
		return USBD_NOMEM;
	dev->bus = bus;
	// Endpoint 0 starts with a packet size of 8 until the device has reported its own.
	dev->def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL, 8, 0};
	dev->def_ep.edesc = &dev->def_ep_desc;
	dev->quirks = &usbd_no_quirk;
	dev->address = 0;
	dev->ddesc.bMaxPacketSize = 0;
	dev->depth = (uint8_t)depth;
	dev->powersrc = up;
	dev->myhub = up->parent;
	// Must precede the port search below: for a device plugged straight into a high-speed hub,
	// adev is this device, and the search finds it through the port's device pointer.
	up->device = dev;
	// The nearest high-speed hub above, and its port on the path down.
	struct usbd_device *adev = dev, *hub = up->parent;
	// For a full-speed device behind a full-speed hub on a high-speed hub, adev ends as the
	// full-speed hub, and myhsport becomes the high-speed hub's port that leads to it.
	while (hub != nullptr && hub->speed != USB_SPEED_HIGH) {
		adev = hub;
		hub = hub->myhub;
	}
	dev->myhsport = nullptr;
	if (hub != nullptr && hub->hub != nullptr) {
		for (int p = 0; p < hub->hub->hubdesc.bNbrPorts; p++)
			if (hub->hub->ports[p].device == adev) {
				dev->myhsport = &hub->hub->ports[p];
				break;
			}
		if (dev->myhsport == nullptr)
			panic("usbd_new_device: cannot find HS port\n");
	}
	dev->speed = (uint8_t)speed;
	dev->langid = -1;
	// Every record gets a new number, so two devices that hold the same address one after the
	// other can be told apart.
	dev->cookie = ++usbd_next_cookie;
	uint32_t err = usbd_setup_pipe(dev, nullptr, &dev->def_ep, USBD_DEFAULT_INTERVAL, &dev->default_pipe);
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	int i;
	for (i = 0; i < 15; i++) {
		err = usbd_set_address(dev, addr);
		if (err == USBD_NORMAL_COMPLETION)
			break;
		usbd_delay_ms(dev, 200);
		// Tries 3, 7 and 11, counted from 0, also reset the port before going on. Without a parent
		// hub there is nothing to send the reset through.
		if ((i & 3) == 3 && up->parent != nullptr) {
			struct usb_port_status ps;
			(void)usbd_reset_port(up->parent, port, &ps);
		}
	}
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return USBD_SET_ADDR_FAILED;
	}
	usbd_delay_ms(dev, 10);
	// The record keeps address 0 until the device has accepted the new one, and only then takes
	// its slot in the bus table.
	dev->address = (uint8_t)addr;
	bus->devices[addr] = dev;
	{
		usb_dma_stackbuf<struct usb_device_descriptor> dd {};
		// Eight bytes reach exactly through bMaxPacketSize, the last of them, and fit in one
		// packet of the provisional size. The full descriptor is read once the real size is in
		// place.
		err = usbd_get_desc(dev, UDESC_DEVICE, 0, 8, &dd.v);
		if (err != USBD_NORMAL_COMPLETION) {
			usbd_remove_device(dev, up);
			return err;
		}
		if (speed == USB_SPEED_HIGH)
			dd.v.bMaxPacketSize = 64;
		if (dd.v.bDescriptorType != UDESC_DEVICE || dd.v.bLength < USB_DEVICE_DESCRIPTOR_SIZE ||
		    dd.v.bMaxPacketSize == 0) {
			usbd_remove_device(dev, up);
			return USBD_INVAL;
		}
		dev->ddesc.bMaxPacketSize = dd.v.bMaxPacketSize;
		le16enc(&dev->def_ep_desc.wMaxPacketSize, dd.v.bMaxPacketSize);
	}
	err = usbd_reload_device_desc(dev);
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	// Starting values; a successful usbd_set_config_index replaces both with what the chosen
	// configuration says.
	dev->power = 100;
	dev->self_powered = 0;
	err = usbd_probe_and_attach(parent, dev, port, addr);
	if (err != USBD_NORMAL_COMPLETION) {
		usbd_remove_device(dev, up);
		return err;
	}
	// Sent only once enumeration has succeeded, so a device that fails on the way raises no attach
	// event.
	usbd_add_dev_event(USB_EVENT_DEVICE_ATTACH, dev);
	return USBD_NORMAL_COMPLETION;
}

// Drivers are detached first, while the device record they may still use is intact. Then the event
// is sent, the bus slot and port are cleared, and the record is freed. A port without a device is
// left alone.
void usb_disconnect_port(struct usbd_port *up, device_t parent)
{
	struct usbd_device *dev = up->device;
	if (dev == nullptr)
		return;
	if (dev->subdevs != nullptr) {
		for (int i = 0; dev->subdevs[i] != nullptr; i++) {
			device_t dv = dev->subdevs[i];
			printf("%s: at %s", device_get_nameunit(dv), device_get_nameunit(parent));
			if (up->portno != 0)
				printf(" port %d", up->portno);
			printf(" (addr %d) disconnected\n", dev->address);
			device_detach(dv);
			// Deleting through child_delete also frees the attach argument made in child_new.
			child_delete(device_get_parent(dv), dv);
			dev->subdevs[i] = nullptr;
		}
	}
	usbd_add_dev_event(USB_EVENT_DEVICE_DETACH, dev);
	// The slot is cleared only if it still names this device.
	if (dev->bus->devices[dev->address] == dev)
		dev->bus->devices[dev->address] = nullptr;
	up->device = nullptr;
	usb_free_device(dev);
}

void usbd_fill_deviceinfo(struct usbd_device *dev, struct usb_device_info *di, int usedev)
{
	// Name and port entries that are not filled below therefore read as zero.
	memset(di, 0, sizeof(*di));
	di->udi_bus = (uint8_t)(dev->bus->bdev != nullptr ? device_get_unit(dev->bus->bdev) : 0);
	di->udi_addr = dev->address;
	di->udi_cookie = dev->cookie;
	usbd_devinfo_vp(dev, di->udi_vendor, di->udi_product, usedev);
	usbd_printBCD(di->udi_release, sizeof(di->udi_release), le16dec(&dev->ddesc.bcdDevice));
	di->udi_vendorNo = le16dec(&dev->ddesc.idVendor);
	di->udi_productNo = le16dec(&dev->ddesc.idProduct);
	di->udi_releaseNo = le16dec(&dev->ddesc.bcdDevice);
	di->udi_class = dev->ddesc.bDeviceClass;
	di->udi_subclass = dev->ddesc.bDeviceSubClass;
	di->udi_protocol = dev->ddesc.bDeviceProtocol;
	di->udi_config = dev->config;
	// A self-powered device is reported as drawing nothing from the bus.
	di->udi_power = dev->self_powered ? 0 : dev->power;
	di->udi_speed = dev->speed;
	if (dev->subdevs != nullptr) {
		// Children are listed in subdevs order, and a slot whose child is not attached stays an
		// empty string instead of being closed up.
		for (int i = 0; dev->subdevs[i] != nullptr && i < USB_MAX_DEVNAMES; i++)
			if (device_is_attached(dev->subdevs[i]))
				strlcpy(di->udi_devnames[i], device_get_nameunit(dev->subdevs[i]), USB_MAX_DEVNAMELEN);
	}
	if (dev->hub != nullptr) {
		int n = dev->hub->hubdesc.bNbrPorts;
		// The copy stops at USB_MAX_PORTS while udi_nports carries the hub's own count, so a
		// reader has to apply both limits.
		for (int i = 0; i < n && i < USB_MAX_PORTS; i++)
			usbd_port_status_bits(&dev->hub->ports[i], di->udi_ports[i]);
		di->udi_nports = n;
	}
}
