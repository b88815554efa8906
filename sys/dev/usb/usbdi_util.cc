// Ready-made requests on a device's default pipe, string reading, the HID
// descriptors of an interface, and the blocking bulk and interrupt
// exchanges. Every answer is the device's: lengths are checked before use.
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Builds the 8-byte setup packet for the wrappers below. USB sends the three 16-bit fields in
// little-endian order, hence le16enc rather than plain assignment. When len is 0 there is no data
// stage, and data may be null.
uint32_t usbd_req(struct usbd_device *dev, uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len,
    void *data)
{
	struct usb_device_request r;
	r.bmRequestType = type;
	r.bRequest = req;
	le16enc(&r.wValue, value);
	le16enc(&r.wIndex, index);
	le16enc(&r.wLength, len);
	return usbd_do_request(dev, &r, data);
}

// The transfer's address is the sleep channel, so this must match the tsleep in
// usbd_blocking_transfer.
void usbd_blocking_cb(struct usbd_xfer *xfer, void *, uint32_t) { wakeup(xfer); }

// Starts the transfer and sleeps until it is done, a signal arrives or the timeout given to the
// transfer ends it. size is read as the requested length and overwritten with the transferred
// count once the wait has finished; on the early returns it keeps the requested length. Must be
// called where sleeping is allowed.
uint32_t usbd_blocking_transfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, uint16_t flags, uint32_t timeout,
    void *buf, uint32_t *size, const char *lbl)
{
	usbd_setup_xfer(xfer, pipe, nullptr, buf, *size, flags, timeout, usbd_blocking_cb);
	uint32_t err = usbd_transfer(xfer);
	if (err != USBD_IN_PROGRESS)
		return err;
	// Wakeups may be spurious, so the done flag decides, not the return from tsleep. The sleep
	// itself has no limit (0), since the transfer carries the timeout.
	while (!xfer->done) {
		// PCATCH lets a signal end the sleep. If the transfer completed in the meantime, its real
		// result is reported instead of USBD_INTERRUPTED.
		if (tsleep(xfer, PZERO | PCATCH, lbl, 0) != 0 && !xfer->done) {
			// The transfer still refers to the caller's buffer, so it has to be cancelled before
			// returning.
			usbd_abort_pipe(pipe);
			return USBD_INTERRUPTED;
		}
	}
	usbd_get_xfer_status(xfer, nullptr, nullptr, size, &err);
	// A failed exchange may leave the endpoint halted, which would make the next transfer fail as
	// well. The original error is what gets returned, whatever the clearing yields.
	if (err != USBD_NORMAL_COMPLETION)
		usbd_clear_endpoint_stall(pipe);
	return err;
}

} // namespace

// wValue carries the descriptor type in its high byte and the index in its low byte: configuration
// (type 2) at index 1 becomes 0x0201. The length is cut to 16 bits, the width of wLength.
uint32_t usbd_get_desc(struct usbd_device *dev, int type, int index, int len, void *desc)
{
	return usbd_req(dev, UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_DESCRIPTOR, (uint16_t)(type << 8 | index), 0,
	    (uint16_t)len, desc);
}

uint32_t usbd_get_device_desc(struct usbd_device *dev, struct usb_device_descriptor *d)
{
	return usbd_get_desc(dev, UDESC_DEVICE, 0, USB_DEVICE_DESCRIPTOR_SIZE, d);
}

// Reads just the fixed header, whose wTotalLength tells how much usbd_get_config_desc_full must
// ask for. The type byte is checked so that an answer of some other kind is not taken for a
// configuration.
uint32_t usbd_get_config_desc(struct usbd_device *dev, int index, struct usb_config_descriptor *d)
{
	uint32_t err = usbd_get_desc(dev, UDESC_CONFIG, index, USB_CONFIG_DESCRIPTOR_SIZE, d);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return d->bDescriptorType == UDESC_CONFIG ? USBD_NORMAL_COMPLETION : USBD_INVAL;
}

uint32_t usbd_get_config_desc_full(struct usbd_device *dev, int index, void *d, int size)
{
	return usbd_get_desc(dev, UDESC_CONFIG, index, size, d);
}

uint32_t usbd_get_config(struct usbd_device *dev, uint8_t *conf)
{
	return usbd_req(dev, UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_CONFIG, 0, 0, 1, conf);
}

uint32_t usbd_get_device_status(struct usbd_device *dev, struct usb_status *st)
{
	return usbd_req(dev, UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_STATUS, 0, 0, sizeof(*st), st);
}

// A hub answers with two 16-bit words, status and change, the same shape as a port's answer, so
// the port structure serves here as well.
uint32_t usbd_get_hub_status(struct usbd_device *dev, struct usb_port_status *st)
{
	return usbd_req(dev, UT_READ | UT_CLASS | UT_DEVICE, UR_GET_STATUS, 0, 0, sizeof(*st), st);
}

// The recipient is "other", with the port number in wIndex; the same request addressed to the
// device would return the hub's own status. Ports count from 1.
uint32_t usbd_get_port_status(struct usbd_device *dev, int port, struct usb_port_status *ps)
{
	return usbd_req(dev, UT_READ | UT_CLASS | UT_OTHER, UR_GET_STATUS, 0, (uint16_t)port, sizeof(*ps), ps);
}

uint32_t usbd_set_hub_feature(struct usbd_device *dev, int sel)
{
	return usbd_req(dev, UT_WRITE | UT_CLASS | UT_DEVICE, UR_SET_FEATURE, (uint16_t)sel, 0, 0, nullptr);
}

uint32_t usbd_clear_hub_feature(struct usbd_device *dev, int sel)
{
	return usbd_req(dev, UT_WRITE | UT_CLASS | UT_DEVICE, UR_CLEAR_FEATURE, (uint16_t)sel, 0, 0, nullptr);
}

uint32_t usbd_set_port_feature(struct usbd_device *dev, int port, int sel)
{
	return usbd_req(dev, UT_WRITE | UT_CLASS | UT_OTHER, UR_SET_FEATURE, (uint16_t)sel, (uint16_t)port, 0,
	    nullptr);
}

uint32_t usbd_clear_port_feature(struct usbd_device *dev, int port, int sel)
{
	return usbd_req(dev, UT_WRITE | UT_CLASS | UT_OTHER, UR_CLEAR_FEATURE, (uint16_t)sel, (uint16_t)port, 0,
	    nullptr);
}

// Sends only the request; dev->address is not changed here.
uint32_t usbd_set_address(struct usbd_device *dev, int addr)
{
	return usbd_req(dev, UT_WRITE | UT_STANDARD | UT_DEVICE, UR_SET_ADDRESS, (uint16_t)addr, 0, 0, nullptr);
}

// Without a descriptor there is no interface number to address, so nothing is sent. The answer is
// a single byte, the alternate setting in use.
uint32_t usbd_get_interface(struct usbd_interface *iface, uint8_t *aiface)
{
	if (iface->idesc == nullptr)
		return USBD_IOERROR;
	return usbd_req(iface->device, UT_READ | UT_STANDARD | UT_INTERFACE, UR_GET_INTERFACE, 0,
	    iface->idesc->bInterfaceNumber, 1, aiface);
}

// HID class requests to an interface's device, by its interface number.
static uint32_t usbd_hid_req(struct usbd_interface *iface, uint8_t type, uint8_t req, uint16_t value, uint16_t len,
    void *data, bool async)
{
	// Checked before anything is built, because the interface number in wIndex comes from this
	// descriptor.
	if (iface->idesc == nullptr)
		return USBD_IOERROR;
	struct usb_device_request r;
	r.bmRequestType = type;
	r.bRequest = req;
	le16enc(&r.wValue, value);
	le16enc(&r.wIndex, iface->idesc->bInterfaceNumber);
	le16enc(&r.wLength, len);
	return async ? usbd_do_request_async(iface->device, &r, data) : usbd_do_request(iface->device, &r, data);
}

// The HID idle rate counts in units of 4 ms and sits in the high byte, with the report id in the
// low byte: duration 125 with id 0 gives 0x7d00, or 500 ms. Duration 0 means the device reports
// only on change.
uint32_t usbd_set_idle(struct usbd_interface *iface, int duration, int id)
{
	return usbd_hid_req(iface, UT_WRITE | UT_CLASS | UT_INTERFACE, UR_SET_IDLE, (uint16_t)(duration << 8 | id), 0,
	    nullptr, false);
}

// The report type goes in the high byte of wValue and the id in the low byte, so an input report
// (type 1) with id 2 is 0x0102.
uint32_t usbd_get_report(struct usbd_interface *iface, int type, int id, void *data, int len)
{
	return usbd_hid_req(iface, UT_READ | UT_CLASS | UT_INTERFACE, UR_GET_REPORT, (uint16_t)(type << 8 | id),
	    (uint16_t)len, data, false);
}

uint32_t usbd_set_report(struct usbd_interface *iface, int type, int id, void *data, int len)
{
	return usbd_hid_req(iface, UT_WRITE | UT_CLASS | UT_INTERFACE, UR_SET_REPORT, (uint16_t)(type << 8 | id),
	    (uint16_t)len, data, false);
}

// Returns once the request is started.
uint32_t usbd_set_report_async(struct usbd_interface *iface, int type, int id, void *data, int len)
{
	return usbd_hid_req(iface, UT_WRITE | UT_CLASS | UT_INTERFACE, UR_SET_REPORT, (uint16_t)(type << 8 | id),
	    (uint16_t)len, data, true);
}

// In HID, 0 selects the boot protocol and 1 the report protocol.
uint32_t usbd_set_protocol(struct usbd_interface *iface, int report)
{
	return usbd_hid_req(iface, UT_WRITE | UT_CLASS | UT_INTERFACE, UR_SET_PROTOCOL, (uint16_t)report, 0, nullptr,
	    false);
}

uint32_t usbd_get_protocol(struct usbd_interface *iface, uint8_t *report)
{
	return usbd_hid_req(iface, UT_READ | UT_CLASS | UT_INTERFACE, UR_GET_PROTOCOL, 0, 1, report, false);
}

uint32_t usbd_set_interface(struct usbd_interface *iface, int altidx)
{
	// Open pipes point into the endpoints array that is about to be freed.
	if (!LIST_EMPTY(&iface->pipes))
		return USBD_IN_USE;
	// Saved first because filling the interface puts a new array in its place. The old one is
	// freed only after that has succeeded.
	struct usbd_endpoint *old = iface->endpoints;
	uint32_t err = usbd_fill_iface_data(iface->device, iface->index, altidx);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	if (old != nullptr)
		free(old, M_USB);
	// Both numbers are read from idesc after the fill, so altidx, a position, is translated into
	// the setting number the device knows.
	return usbd_req(iface->device, UT_WRITE | UT_STANDARD | UT_INTERFACE, UR_SET_INTERFACE,
	    iface->idesc->bAlternateSetting, iface->idesc->bInterfaceNumber, 0, nullptr);
}

// Reads in two steps: the 2-byte header to learn bLength, then the descriptor at that length.
// bLength is one byte, so the second read asks for at most 255 bytes, and sdesc must have room for
// them. sizep receives the count that arrived and is written only on success.
uint32_t usbd_get_string_desc(struct usbd_device *dev, int sindex, int langid, struct usb_string_descriptor *sdesc,
    int *sizep)
{
	struct usb_device_request req;
	req.bmRequestType = UT_READ | UT_STANDARD | UT_DEVICE;
	req.bRequest = UR_GET_DESCRIPTOR;
	le16enc(&req.wValue, (uint16_t)(UDESC_STRING << 8 | (sindex & 0xff)));
	le16enc(&req.wIndex, (uint16_t)langid);
	le16enc(&req.wLength, 2);
	int actlen = 0;
	uint32_t err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// With fewer than two bytes, bLength and the type were not both delivered, so the second
	// request would rest on an incomplete header.
	if (actlen < 2)
		return USBD_SHORT_XFER;
	le16enc(&req.wLength, sdesc->bLength);
	err = usbd_do_request_flags(dev, &req, sdesc, USBD_SHORT_XFER_OK, &actlen, USBD_DEFAULT_TIMEOUT);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	*sizep = actlen;
	return USBD_NORMAL_COMPLETION;
}

// Converts a UTF-16 string descriptor to single bytes. buf must hold USB_MAX_STRING_LEN bytes and
// is a valid empty string after any failure. Index 0 means the device has no such string; on the
// wire it would fetch the language table instead.
uint32_t usbd_get_string(struct usbd_device *dev, int si, char *buf)
{
	uint32_t quirks = dev->quirks != nullptr ? *dev->quirks : 0;
	buf[0] = '\0';
	if (si == 0)
		return USBD_INVAL;
	if (quirks & UQ_NO_STRINGS)
		return USBD_STALLED;
	usb_dma_stackbuf<struct usb_string_descriptor> usb {};
	struct usb_string_descriptor &us = usb.v;
	int size = 0;
	if (dev->langid == -1) {
		uint32_t err = usbd_get_string_desc(dev, 0, 0, &us, &size);
		// A usable table has the 2-byte header and at least one 2-byte language code, 4 bytes in
		// all. Storing 0 on failure also keeps later calls from asking again.
		if (err != USBD_NORMAL_COMPLETION || size <= 3)
			dev->langid = 0;
		else
			dev->langid = (int16_t)le16dec(&us.bString[0]);
	}
	// The cast keeps a language code of 0x8000 or above from being sign-extended.
	uint32_t err = usbd_get_string_desc(dev, si, (uint16_t)dev->langid, &us, &size);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// A device may answer fewer bytes than its own length byte claims.
	int n = size / 2 - 1;
	// Two header bytes go, then two bytes make a character: size 18 gives 8 characters, while size
	// 0 or 1 gives -1 and is raised to 0.
	if (n < 0)
		n = 0;
	// Leaves a byte for the terminator.
	if (n > USB_MAX_STRING_LEN - 1)
		n = USB_MAX_STRING_LEN - 1;
	char *s = buf;
	for (int i = 0; i < n; i++) {
		uint16_t c = le16dec(&us.bString[i]);
		// Codes up to 0xff are kept as they are. With UQ_SWAP_UNICODE a byte-swapped 0x4100 yields
		// 0x41, 'A'; a code such as 0x20ac becomes '?'.
		if ((c & 0xff00) == 0)
			*s++ = (char)c;
		else if ((c & 0x00ff) == 0 && (quirks & UQ_SWAP_UNICODE))
			*s++ = (char)(c >> 8);
		else
			*s++ = '?';
	}
	*s = '\0';
	return USBD_NORMAL_COMPLETION;
}

// Same code path as usbd_intr_transfer: the kind of transfer follows from the pipe's endpoint.
uint32_t usbd_bulk_transfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, uint16_t flags, uint32_t timeout,
    void *buf, uint32_t *size, const char *lbl)
{
	return usbd_blocking_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

uint32_t usbd_intr_transfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, uint16_t flags, uint32_t timeout,
    void *buf, uint32_t *size, const char *lbl)
{
	return usbd_blocking_transfer(xfer, pipe, flags, timeout, buf, size, lbl);
}

uint32_t usbd_get_report_descriptor(struct usbd_device *dev, int ifcno, int size, void *d)
{
	// A standard request, though addressed to the interface: the type is in the high byte of
	// wValue and the index is 0.
	return usbd_req(dev, UT_READ | UT_STANDARD | UT_INTERFACE, UR_GET_DESCRIPTOR, UDESC_REPORT << 8,
	    (uint16_t)ifcno, (uint16_t)size, d);
}

// Walks the descriptors that follow the interface's own and stops at the next interface, so
// another interface's HID descriptor is never returned. The result points into the device's
// configuration image; the caller must not free it or use it after that image is gone.
const struct usb_hid_descriptor *usbd_get_hid_descriptor(struct usbd_interface *iface)
{
	struct usb_interface_descriptor *id = usbd_get_interface_descriptor(iface);
	struct usb_config_descriptor *cd = usbd_get_config_descriptor(iface->device);
	if (id == nullptr || cd == nullptr)
		return nullptr;
	const uint8_t *p = reinterpret_cast<const uint8_t *>(id) + id->bLength;
	const uint8_t *end = reinterpret_cast<const uint8_t *>(cd) + le16dec(&cd->wTotalLength);
	// Both the length and type bytes must lie inside the image. A zero length would leave p in
	// place and loop forever.
	while (end - p >= 2 && p[0] != 0) {
		if (p[1] == UDESC_INTERFACE)
			return nullptr;
		// Taken only when it ends within the configuration and holds its fields.
		if (p[1] == UDESC_HID && p[0] <= end - p && p[0] >= sizeof(struct usb_hid_descriptor))
			return reinterpret_cast<const struct usb_hid_descriptor *>(p);
		// Stops before p can step past the end of the image.
		if (p[0] > end - p)
			return nullptr;
		p += p[0];
	}
	return nullptr;
}

// On success the caller owns *descp and must free it with the same malloc type. The allocation
// does not wait, so USBD_NOMEM is an ordinary outcome. A declared length of 0 still allocates one
// byte, so null always means failure.
uint32_t usbd_read_report_desc(struct usbd_interface *iface, void **descp, int *sizep, struct malloc_type *mem)
{
	struct usb_interface_descriptor *id = usbd_get_interface_descriptor(iface);
	if (id == nullptr)
		return USBD_INVAL;
	const struct usb_hid_descriptor *hid = usbd_get_hid_descriptor(iface);
	if (hid == nullptr)
		return USBD_IOERROR;
	*sizep = le16dec(&hid->wDescriptorLength);
	*descp = malloc(*sizep ? *sizep : 1, mem, M_NOWAIT);
	if (*descp == nullptr)
		return USBD_NOMEM;
	uint32_t err = usbd_get_report_descriptor(iface->device, id->bInterfaceNumber, *sizep, *descp);
	if (err != USBD_NORMAL_COMPLETION) {
		free(*descp, mem);
		*descp = nullptr;
		return err;
	}
	return USBD_NORMAL_COMPLETION;
}

// Works in place: q skips leading blanks, p copies down, and e stays just past the last non-blank,
// where the string is cut. " ab c " becomes "ab c", and a string of blanks becomes empty.
void usbd_trim_spaces(char *p)
{
	char *q = p, *e = p;
	while (*q == ' ')
		q++;
	while ((*p = *q++) != '\0')
		if (*p++ != ' ')
			e = p;
	*e = '\0';
}

// Both buffers need USB_MAX_STRING_LEN bytes. With usedev 0 the device is not asked and the texts
// come from the numeric ids; the same fallback covers strings that fail or are blank after
// trimming. A null dev leaves both empty.
void usbd_devinfo_vp(struct usbd_device *dev, char *v, char *p, int usedev)
{
	v[0] = p[0] = '\0';
	if (dev == nullptr)
		return;
	struct usb_device_descriptor *udd = &dev->ddesc;
	if (usedev) {
		if (usbd_get_string(dev, udd->iManufacturer, v) == USBD_NORMAL_COMPLETION)
			usbd_trim_spaces(v);
		else
			v[0] = '\0';
		if (usbd_get_string(dev, udd->iProduct, p) == USBD_NORMAL_COMPLETION)
			usbd_trim_spaces(p);
		else
			p[0] = '\0';
	}
	if (v[0] == '\0')
		snprintf(v, USB_MAX_STRING_LEN, "vendor 0x%04x", le16dec(&udd->idVendor));
	if (p[0] == '\0')
		snprintf(p, USB_MAX_STRING_LEN, "product 0x%04x", le16dec(&udd->idProduct));
}

// Needs a non-null dev and a buffer of USBD_DEVINFO_SIZE bytes. Bit 0 of showclass adds the device
// class and bit 1 the class of the first interface. It requests strings from the device, so it can
// take as long as those requests do.
void usbd_devinfo(struct usbd_device *dev, int showclass, char *cp)
{
	char vendor[USB_MAX_STRING_LEN], product[USB_MAX_STRING_LEN];
	size_t n = 0, room = USBD_DEVINFO_SIZE;
	// snprintf returns the length it wanted, not what fitted, so the step is capped. With n at
	// 1000 and 50 wanted, n moves by 23 to 1023; room - n thus stays at least 1 and the next call
	// stays in bounds.
	auto add = [&](int w) { n += w < 0 ? 0 : MIN((size_t)w, room - 1 - n); };
	usbd_devinfo_vp(dev, vendor, product, 1);
	struct usb_device_descriptor *udd = &dev->ddesc;
	add(snprintf(cp, room, "%s %s", vendor, product));
	if (showclass & 1)
		add(snprintf(cp + n, room - n, ", class %d/%d", udd->bDeviceClass, udd->bDeviceSubClass));
	// The versions are binary-coded decimal, so printing them in hex gives the right digits:
	// 0x0110 shows as 1.10.
	int bcdUSB = le16dec(&udd->bcdUSB), bcdDevice = le16dec(&udd->bcdDevice);
	add(snprintf(cp + n, room - n, ", rev %x.%02x/%x.%02x", bcdUSB >> 8, bcdUSB & 0xff, bcdDevice >> 8,
	    bcdDevice & 0xff));
	add(snprintf(cp + n, room - n, ", addr %d", dev->address));
	if ((showclass & 2) && dev->ifaces != nullptr && dev->ifaces[0].idesc != nullptr)
		add(snprintf(cp + n, room - n, ", iclass %d/%d", dev->ifaces[0].idesc->bInterfaceClass,
		    dev->ifaces[0].idesc->bInterfaceSubClass));
}
