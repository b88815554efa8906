// A new device on a hub port enumerated against answers the input gives:
// every control request the stack sends takes the next answer, so the
// device descriptor, the configuration images and the strings are all the
// device's to choose, short or long. Enumeration must either refuse the
// device or leave a configured record whose descriptors lie inside what
// was kept; disconnect then takes it all apart.
//
// Input: a sequence of answers [status: bit 0 stalls][length][bytes]; a
// request past the last answer stalls.
#include "machine/bus_dma.h"
#include "sys/bus.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// Plays a USB host controller in software, so that the stack's own enumeration code runs with no
// hardware. The bus table supplies transfers and opens pipes; opening one installs the pipe table,
// whose transfer entry queues a request and completes it before returning. Replies come from a
// shared cursor over the input, which must be set before enumeration starts. The bus and its
// parent device are built once and outlive an input, while the hub lasts for one, so each run has
// to leave the address table empty.
const uint8_t *fz_in;
size_t fz_left;

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_usb_enum: %s", what);
}

uint32_t fz_start(struct usbd_xfer *x)
{
	uint32_t status = USBD_STALLED, n = 0;
	if (x->rqflags & URQ_REQUEST) {
		if (fz_left >= 2) {
			uint8_t st = fz_in[0], len = fz_in[1];
			fz_in += 2;
			fz_left -= 2;
			// The answer may claim more than is left, and more than the caller asked for. With a
			// length byte of 18, 40 bytes left and an 8-byte request, have is 18 and n is 8.
			uint32_t have = MIN((uint32_t)len, (uint32_t)fz_left);
			n = MIN(have, x->length);
			if (!(st & 1)) {
				status = USBD_NORMAL_COMPLETION;
				if (n != 0 && x->buffer != nullptr && (x->request.bmRequestType & UT_READ))
					memcpy(x->buffer, fz_in, n);
			} else {
				n = 0;
			}
			// Skips the whole answer, not just the part copied, and does so for a stall too;
			// otherwise the next request would read leftover payload as its status and length.
			fz_in += have;
			fz_left -= have;
		}
	} else {
		status = USBD_NORMAL_COMPLETION;
	}
	// Status and length must be set before completion, which hands them to the stack.
	x->status = status;
	x->actlen = n;
	usb_transfer_complete(x);
	return USBD_IN_PROGRESS;
}

uint32_t fz_transfer(struct usbd_xfer *x)
{
	uint32_t err = usb_insert_transfer(x);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return fz_start(STAILQ_FIRST(&x->pipe->queue));
}

void fz_abort(struct usbd_xfer *x)
{
	x->status = USBD_CANCELLED;
	usb_transfer_complete(x);
}
void fz_close(struct usbd_pipe *) {}
void fz_cleartoggle(struct usbd_pipe *) {}
void fz_done(struct usbd_xfer *) {}
const struct usbd_pipe_methods fz_pipe_methods = {fz_transfer, fz_start, fz_abort, fz_close, fz_cleartoggle,
	fz_done};

uint32_t fz_open_pipe(struct usbd_pipe *p)
{
	p->methods = &fz_pipe_methods;
	return USBD_NORMAL_COMPLETION;
}
void fz_soft_intr(void *) {}
void fz_do_poll(struct usbd_bus *) {}
struct usbd_xfer *fz_allocx(struct usbd_bus *)
{
	return static_cast<struct usbd_xfer *>(malloc(sizeof(struct usbd_xfer), M_USB, M_NOWAIT | M_ZERO));
}
void fz_freex(struct usbd_bus *, struct usbd_xfer *x) { free(x, M_USB); }
const struct usbd_bus_methods fz_bus_methods = {fz_open_pipe, fz_soft_intr, fz_do_poll, nullptr, nullptr,
	fz_allocx, fz_freex};

struct usbd_bus *fz_bus;
device_t fz_parent;

void fz_inside(const void *d, size_t need, const struct usb_config_descriptor *cd)
{
	auto *p = static_cast<const uint8_t *>(d), *img = reinterpret_cast<const uint8_t *>(cd);
	size_t len = le16dec(&cd->wTotalLength);
	// With a total length of 32, a 9-byte interface descriptor may start no later than offset 23.
	fz_check(p >= img && p + need <= img + len, "descriptor outside the kept configuration");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return 0;
	if (fz_bus == nullptr) {
		fz_bus = static_cast<struct usbd_bus *>(malloc(sizeof(struct usbd_bus), M_USB, M_WAITOK | M_ZERO));
		fz_bus->methods = &fz_bus_methods;
		fz_bus->pipe_size = sizeof(struct usbd_pipe);
		fz_bus->use_polling = 1;   // delays busy-wait the machine clock
		fz_check(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 65536,
		    USB_MAX_DMA_SEGS, 65536, 0, nullptr, nullptr, &fz_bus->buffer_dmatag) == 0, "tag");
		fz_parent = device_add_child(root_bus, "usbfz", -1);
	}
	auto *hub = static_cast<struct usbd_hub *>(malloc(sizeof(struct usbd_hub), M_USB, M_WAITOK | M_ZERO));
	hub->hubdesc.bNbrPorts = 1;
	struct usbd_port *up = &hub->ports[0];
	up->portno = 1;
	up->power = 500;
	fz_in = data;
	fz_left = size;
	// The byte is only peeked at, so it is also the first answer's status: 4 gives speed 2 and a
	// reply, 3 gives speed 1 and a stall.
	int speed = size > 0 ? 1 + data[0] % 3 : USB_SPEED_HIGH;
	uint32_t err = usbd_new_device(fz_parent, fz_bus, 1, speed, 1, up);
	struct usbd_device *dev = up->device;
	if (err != USBD_NORMAL_COMPLETION) {
		fz_check(dev == nullptr, "a refused device left on its port");
	} else {
		fz_check(dev != nullptr && fz_bus->devices[dev->address] == dev, "device not entered");
		fz_check(dev->ddesc.bLength >= USB_DEVICE_DESCRIPTOR_SIZE, "short device descriptor kept");
		if (dev->cdesc != nullptr) {
			for (int i = 0; i < dev->cdesc->bNumInterface; i++) {
				struct usbd_interface *ifc = &dev->ifaces[i];
				// Checked before the next line reads the endpoint count out of this descriptor.
				fz_inside(ifc->idesc, USB_INTERFACE_DESCRIPTOR_SIZE, dev->cdesc);
				for (int e = 0; e < ifc->idesc->bNumEndpoints; e++)
					fz_inside(ifc->endpoints[e].edesc, USB_ENDPOINT_DESCRIPTOR_SIZE, dev->cdesc);
			}
		}
		// Not zeroed, so that cleared memory can't hide a missing terminator.
		auto *di = static_cast<struct usb_device_info *>(malloc(sizeof(struct usb_device_info), M_USB, M_WAITOK));
		usbd_fill_deviceinfo(dev, di, 1);
		fz_check(memchr(di->udi_vendor, 0, sizeof(di->udi_vendor)) != nullptr, "vendor text unterminated");
		fz_check(memchr(di->udi_product, 0, sizeof(di->udi_product)) != nullptr, "product text unterminated");
		free(di, M_USB);
		// Has to come before the hub is freed, since the port lies inside it.
		usb_disconnect_port(up, fz_parent);
		fz_check(up->device == nullptr, "disconnect left the device");
	}
	// Runs for refused devices as well; an entry left here would carry over to the next input.
	for (int a = 1; a < USB_MAX_DEVICES; a++)
		fz_check(fz_bus->devices[a] == nullptr, "address table not cleared");
	free(hub, M_USB);
	return 0;
}
