#ifndef _TESTS_SYS_DEV_USB_UMASS_FAKE_H_
#define _TESTS_SYS_DEV_USB_UMASS_FAKE_H_

// A mass-storage interface on a bus of the tests' own: enumeration's
// standard requests are answered from fixed descriptors (the interface's
// class, subclass and protocol given), every other transfer (class
// requests, stall clears, bulk stages) takes the next answer of a source
// the test or fuzz target supplies and completes at once. umass attaches
// through the ordinary probe; its rescan is stopped, so nothing but the
// caller drives it. Kernel world.
#include "machine/bus_dma.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/dev/usb/umass.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace umass_fake {

// One transfer the driver started, as the source sees it.
struct xfer_seen {
	bool control;
	uint8_t type, request;    // control: bmRequestType, bRequest
	uint16_t value, index, length;
	uint8_t endpoint;         // bulk: the endpoint address
	uint32_t buflen;
	const uint8_t *out;       // what the driver sends (bulk out, control out)
};

// The answer: a status and, for data the driver reads, up to buflen bytes.
// Return false for "nothing queued": the transfer then stalls.
using source_f = bool (*)(void *ctx, const xfer_seen &x, uint32_t *status, uint8_t *in, uint32_t *actlen);

struct state {
	source_f source;
	void *ctx;
	int sub, proto;           // the interface's subclass and protocol
	uint16_t vendor, product;
	struct usbd_bus *bus;
	device_t parent;
	struct usbd_hub *hub;
	int transfers;            // every non-standard transfer started
};

inline state *&current()
{
	static state *s;
	return s;
}

inline const uint8_t *config_image(int sub, int proto, uint32_t *len)
{
	static uint8_t c[32];
	const uint8_t img[32] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, UICLASS_MASS, (uint8_t)sub,
		(uint8_t)proto, 0, 7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x02, 2, 0x00, 0x02, 0};
	memcpy(c, img, sizeof(c));
	*len = sizeof(c);
	return c;
}

// Standard requests of enumeration: true when answered here.
inline bool standard(struct usbd_xfer *x, uint32_t *status, uint32_t *n)
{
	state *s = current();
	const struct usb_device_request &r = x->request;
	uint16_t value = le16dec(&r.wValue);
	*status = USBD_NORMAL_COMPLETION;
	*n = 0;
	if ((r.bmRequestType & 0x60) != UT_STANDARD || (r.bmRequestType & 0x1f) == UT_ENDPOINT)
		return false;
	auto *buf = static_cast<uint8_t *>(x->buffer);
	switch (r.bRequest) {
	case UR_GET_DESCRIPTOR: {
		uint8_t d[64] = {};
		uint32_t len = 0;
		if ((value >> 8) == UDESC_DEVICE) {
			const uint8_t dd[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, (uint8_t)s->vendor, (uint8_t)(s->vendor >> 8),
				(uint8_t)s->product, (uint8_t)(s->product >> 8), 0x00, 0x01, 0, 0, 0, 1};
			memcpy(d, dd, len = sizeof(dd));
		} else if ((value >> 8) == UDESC_CONFIG) {
			const uint8_t *c = config_image(s->sub, s->proto, &len);
			memcpy(d, c, len);
		} else {
			*status = USBD_STALLED;
			return true;
		}
		*n = MIN(len, x->length);
		if (buf != nullptr)
			memcpy(buf, d, *n);
		return true;
	}
	case UR_SET_ADDRESS:
	case UR_SET_CONFIG:
	case UR_SET_INTERFACE:
		return true;
	case UR_GET_STATUS:
		*n = MIN(2u, x->length);
		if (buf != nullptr)
			memset(buf, 0, *n);
		return true;
	default:
		*status = USBD_STALLED;
		return true;
	}
}

inline uint32_t start(struct usbd_xfer *x)
{
	state *s = current();
	uint32_t status = USBD_STALLED, n = 0;
	if (!((x->rqflags & URQ_REQUEST) && standard(x, &status, &n))) {
		xfer_seen seen = {};
		seen.control = (x->rqflags & URQ_REQUEST) != 0;
		seen.buflen = x->length;
		bool read;
		if (seen.control) {
			seen.type = x->request.bmRequestType;
			seen.request = x->request.bRequest;
			seen.value = le16dec(&x->request.wValue);
			seen.index = le16dec(&x->request.wIndex);
			seen.length = le16dec(&x->request.wLength);
			read = (seen.type & UT_READ) != 0;
		} else {
			seen.endpoint = x->pipe->endpoint->edesc->bEndpointAddress;
			read = (seen.endpoint & UE_DIR_IN) != 0;
		}
		seen.out = read ? nullptr : static_cast<const uint8_t *>(x->buffer);
		s->transfers++;
		uint8_t *in = read ? static_cast<uint8_t *>(x->buffer) : nullptr;
		if (!s->source(s->ctx, seen, &status, in, &n))
			status = USBD_STALLED;
		if (n > x->length)
			n = x->length;   // the controller never gives more than asked
		if (!read)
			n = status == USBD_NORMAL_COMPLETION ? x->length : 0;
		if (status == USBD_NORMAL_COMPLETION && read && n < x->length && !(x->flags & USBD_SHORT_XFER_OK))
			status = USBD_SHORT_XFER;
	}
	x->status = status;
	x->actlen = n;
	usb_transfer_complete(x);
	return USBD_IN_PROGRESS;
}

inline uint32_t transfer(struct usbd_xfer *x)
{
	uint32_t err = usb_insert_transfer(x);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return start(STAILQ_FIRST(&x->pipe->queue));
}

inline void abort(struct usbd_xfer *x)
{
	x->status = USBD_CANCELLED;
	usb_transfer_complete(x);
}
inline void close(struct usbd_pipe *) {}
inline void cleartoggle(struct usbd_pipe *) {}
inline void done(struct usbd_xfer *) {}
inline const struct usbd_pipe_methods pipe_methods = {transfer, start, abort, close, cleartoggle, done};
inline uint32_t open_pipe(struct usbd_pipe *p)
{
	p->methods = &pipe_methods;
	return USBD_NORMAL_COMPLETION;
}
inline void soft_intr(void *) {}
inline void do_poll(struct usbd_bus *) {}
inline struct usbd_xfer *allocx(struct usbd_bus *)
{
	return static_cast<struct usbd_xfer *>(malloc(sizeof(struct usbd_xfer), M_USB, M_NOWAIT | M_ZERO));
}
inline void freex(struct usbd_bus *, struct usbd_xfer *x) { free(x, M_USB); }
inline const struct usbd_bus_methods bus_methods = {open_pipe, soft_intr, do_poll, nullptr, nullptr, allocx, freex};

// Enumerates the device on a port of its own; the attached driver's state,
// or null when no umass took it.
inline struct umass_softc *plug(state *s)
{
	current() = s;
	static struct usbd_bus *bus;
	static device_t parent;
	if (bus == nullptr) {
		bus = static_cast<struct usbd_bus *>(malloc(sizeof(struct usbd_bus), M_USB, M_WAITOK | M_ZERO));
		bus->methods = &bus_methods;
		bus->pipe_size = sizeof(struct usbd_pipe);
		bus->usbrev = USBREV_2_0;
		bus->use_polling = 1;   // delays busy-wait the machine clock
		if (bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 65536,
		    USB_MAX_DMA_SEGS, 65536, 0, nullptr, nullptr, &bus->buffer_dmatag) != 0)
			panic("umass_fake: tag");
		parent = device_add_child(root_bus, "uhub", -1);
	}
	s->bus = bus;
	s->parent = parent;
	s->hub = static_cast<struct usbd_hub *>(malloc(sizeof(struct usbd_hub), M_USB, M_WAITOK | M_ZERO));
	s->hub->hubdesc.bNbrPorts = 1;
	struct usbd_port *up = &s->hub->ports[0];
	up->portno = 1;
	up->power = 500;
	if (usbd_new_device(parent, bus, 1, USB_SPEED_HIGH, 1, up) != USBD_NORMAL_COMPLETION || up->device == nullptr)
		return nullptr;
	struct usbd_device *dev = up->device;
	for (int i = 0; dev->subdevs != nullptr && dev->subdevs[i] != nullptr; i++) {
		device_t child = dev->subdevs[i];
		if (strcmp(device_get_name(child), "umass") == 0 && device_is_attached(child)) {
			auto *sc = static_cast<struct umass_softc *>(device_get_softc(child));
			callout_drain(&sc->rescan_timer);
			return sc;
		}
	}
	return nullptr;
}

inline void unplug(state *s)
{
	struct usbd_port *up = &s->hub->ports[0];
	if (up->device != nullptr)
		usb_disconnect_port(up, s->parent);
	free(s->hub, M_USB);
	s->hub = nullptr;
}

} // namespace umass_fake

#endif
