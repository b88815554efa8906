// Descriptor handles and walks over a configuration image. The image is the
// device's answer: every walk is bounded by wTotalLength and by each
// descriptor's own length byte, and takes nothing that does not fit.
#include "sys/dev/usb/usbdi.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// Reads descriptors out of a configuration image in memory and hands back pointers into that
// image, not copies, so a result lasts only as long as the image. The small accessors serve fields
// of the device and interface records. The walks step from one descriptor to the next by its
// length byte and stop at wTotalLength, which usbd_cdesc_len decodes; usbd_find_edesc starts where
// usbd_find_idesc ends, and usb_find_desc runs on the iterator pair. A static table matched by
// usbd_find_quirk supplies per-device flags.
size_t usbd_cdesc_len(const struct usb_config_descriptor *cd) { return le16dec(&cd->wTotalLength); }

} // namespace

// Null while the device has no configuration. Changing the configuration frees this memory, so a
// caller must fetch the pointer again afterwards.
struct usb_config_descriptor *usbd_get_config_descriptor(struct usbd_device *dev) { return dev->cdesc; }
struct usb_device_descriptor *usbd_get_device_descriptor(struct usbd_device *dev) { return &dev->ddesc; }
struct usb_interface_descriptor *usbd_get_interface_descriptor(struct usbd_interface *iface)
{
	return iface->idesc;
}
int usbd_get_speed(struct usbd_device *dev) { return dev->speed; }
const uint32_t *usbd_get_quirks(struct usbd_device *dev) { return dev->quirks; }

uint32_t usbd_interface_count(struct usbd_device *dev, uint8_t *count)
{
	// On this failure *count is left untouched, so callers must test the return value before using
	// it.
	if (dev->cdesc == nullptr)
		return USBD_NOT_CONFIGURED;
	*count = dev->cdesc->bNumInterface;
	return USBD_NORMAL_COMPLETION;
}

uint32_t usbd_endpoint_count(struct usbd_interface *iface, uint8_t *count)
{
	*count = iface->idesc->bNumEndpoints;
	return USBD_NORMAL_COMPLETION;
}

uint32_t usbd_device2interface_handle(struct usbd_device *dev, uint8_t ifaceno, struct usbd_interface **iface)
{
	if (dev->cdesc == nullptr)
		return USBD_NOT_CONFIGURED;
	// bNumInterface is also the number of records allocated in dev->ifaces, so with 2 interfaces
	// only 0 and 1 pass. The argument is a position in that array, not a bInterfaceNumber.
	if (ifaceno >= dev->cdesc->bNumInterface)
		return USBD_INVAL;
	*iface = &dev->ifaces[ifaceno];
	return USBD_NORMAL_COMPLETION;
}

struct usbd_device *usbd_interface2device_handle(struct usbd_interface *iface) { return iface->device; }

struct usb_endpoint_descriptor *usbd_interface2endpoint_descriptor(struct usbd_interface *iface, uint8_t index)
{
	if (index >= iface->idesc->bNumEndpoints)
		return nullptr;
	return iface->endpoints[index].edesc;
}

struct usb_endpoint_descriptor *usbd_get_endpoint_descriptor(struct usbd_interface *iface, uint8_t address)
{
	for (int i = 0; i < iface->idesc->bNumEndpoints; i++) {
		struct usb_endpoint_descriptor *ed = iface->endpoints[i].edesc;
		// The whole address byte is compared, direction bit included, so 0x81 and 0x01 are
		// different endpoints.
		if (ed != nullptr && ed->bEndpointAddress == address)
			return ed;
	}
	return nullptr;
}

int usbd_get_interface_altindex(struct usbd_interface *iface) { return iface->altindex; }

// Counts every setting of the interface, the default one included: settings 0, 1 and 2 give 3.
// ifaceno is matched against bInterfaceNumber, unlike the positional index that usbd_find_idesc
// takes.
int usbd_get_no_alts(struct usb_config_descriptor *cdesc, int ifaceno)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(cdesc), *end = p + usbd_cdesc_len(cdesc);
	int n = 0;
	// Two bytes must remain to read length and type, a zero length would loop forever, and a
	// length beyond the end would leave the image. Any of these ends the walk quietly with the
	// count so far.
	while (end - p >= 2 && p[0] != 0 && p[0] <= end - p) {
		auto *d = reinterpret_cast<const struct usb_interface_descriptor *>(p);
		if (d->bDescriptorType == UDESC_INTERFACE && d->bLength >= USB_INTERFACE_DESCRIPTOR_SIZE &&
		    d->bInterfaceNumber == ifaceno)
			n++;
		p += p[0];
	}
	return n;
}

void usb_desc_iter_init_buf(const void *cdesc, size_t len, struct usbd_desc_iter *iter)
{
	iter->cur = static_cast<const uint8_t *>(cdesc);
	// wTotalLength sits in bytes 2 and 3, so a shorter buffer is treated as empty. The smaller of
	// the two lengths wins: a total of 32 in a 9-byte buffer walks 9 bytes.
	size_t total = len >= 4 ? usbd_cdesc_len(static_cast<const struct usb_config_descriptor *>(cdesc)) : 0;
	iter->end = iter->cur + MIN(total, len);
}

void usb_desc_iter_init(struct usbd_device *dev, struct usbd_desc_iter *iter)
{
	const struct usb_config_descriptor *cd = usbd_get_config_descriptor(dev);
	iter->cur = reinterpret_cast<const uint8_t *>(cd);
	// With no configuration both pointers are null, and usb_desc_iter_next then reports the end
	// without printing anything.
	iter->end = cd == nullptr ? iter->cur : iter->cur + usbd_cdesc_len(cd);
}

const struct usb_descriptor *usb_desc_iter_next(struct usbd_desc_iter *iter)
{
	// Three bytes cover length, type and subtype, the fields usb_find_desc reads. Landing exactly
	// on the end is the normal finish; one or two bytes left over are reported as a bad
	// descriptor.
	if (iter->cur == nullptr || iter->end - iter->cur < 3) {
		if (iter->cur != iter->end)
			printf("usb_desc_iter_next: bad descriptor\n");
		return nullptr;
	}
	auto *desc = reinterpret_cast<const struct usb_descriptor *>(iter->cur);
	if (desc->bLength == 0) {
		printf("usb_desc_iter_next: descriptor length = 0\n");
		return nullptr;
	}
	if (desc->bLength > iter->end - iter->cur) {
		printf("usb_desc_iter_next: descriptor length too large\n");
		return nullptr;
	}
	// The cursor moves before the return, so the caller may stop at any point and resume later
	// with the same iterator.
	iter->cur += desc->bLength;
	return desc;
}

// Returns the first match in image order; a subtype of -1 matches any subtype.
const struct usb_descriptor *usb_find_desc(struct usbd_device *dev, int type, int subtype)
{
	struct usbd_desc_iter iter;
	usb_desc_iter_init(dev, &iter);
	const struct usb_descriptor *desc;
	while ((desc = usb_desc_iter_next(&iter)) != nullptr)
		if (desc->bDescriptorType == type && (subtype == -1 || desc->bDescriptorSubtype == subtype))
			return desc;
	return nullptr;
}

struct usb_interface_descriptor *usbd_find_idesc(struct usb_config_descriptor *cd, int ifaceidx, int altidx)
{
	uint8_t *p = reinterpret_cast<uint8_t *>(cd), *end = p + usbd_cdesc_len(cd);
	// Both indexes are positions in the image. A changed bInterfaceNumber starts a new interface
	// at setting 0, a repeated one is the next setting: numbers 0, 0, 2 become (0,0), (0,1),
	// (1,0). lastidx starts at -1, which no byte can equal, so the first interface always counts
	// as new.
	int curidx = -1, lastidx = -1, curaidx = 0;
	while (end - p >= 2 && p[0] != 0 && p[0] <= end - p) {
		auto *d = reinterpret_cast<struct usb_interface_descriptor *>(p);
		p += d->bLength;
		if (d->bDescriptorType != UDESC_INTERFACE || d->bLength < USB_INTERFACE_DESCRIPTOR_SIZE)
			continue;
		if (d->bInterfaceNumber != lastidx) {
			lastidx = d->bInterfaceNumber;
			curidx++;
			curaidx = 0;
		} else {
			curaidx++;
		}
		if (ifaceidx == curidx && altidx == curaidx)
			return d;
	}
	return nullptr;
}

struct usb_endpoint_descriptor *usbd_find_edesc(struct usb_config_descriptor *cd, int ifaceidx, int altidx,
    int endptidx)
{
	struct usb_interface_descriptor *d = usbd_find_idesc(cd, ifaceidx, altidx);
	if (d == nullptr || endptidx >= d->bNumEndpoints)
		return nullptr;
	// The search starts just after the chosen interface descriptor, since its endpoints follow it.
	uint8_t *p = reinterpret_cast<uint8_t *>(d) + d->bLength, *end = reinterpret_cast<uint8_t *>(cd) +
	    usbd_cdesc_len(cd);
	int curidx = 0;
	while (end - p >= 2 && p[0] != 0 && p[0] <= end - p) {
		auto *e = reinterpret_cast<struct usb_endpoint_descriptor *>(p);
		// The next interface descriptor closes this setting, so an endpoint of another setting is
		// not returned even when bNumEndpoints promises more than are present.
		if (e->bDescriptorType == UDESC_INTERFACE)
			return nullptr;
		p += e->bLength;
		if (e->bDescriptorType == UDESC_ENDPOINT && e->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE) {
			if (curidx == endptidx)
				return e;
			curidx++;
		}
	}
	return nullptr;
}

int usbd_printBCD(char *cp, size_t l, int bcd)
{
	int n = snprintf(cp, l, "%x.%02x", bcd >> 8, bcd & 0xff);
	// Returns the characters really stored, not the length snprintf wanted: 0x0210 prints as 2.10,
	// and with l of 4 the result is 3.
	return n < 0 ? 0 : (size_t)n >= l ? (int)(l > 0 ? l - 1 : 0) : n;
}

const uint32_t usbd_no_quirk = 0;

const struct usbd_quirk_entry usb_quirks[] = {
	{0x0458, 0x0001, 0x0100, 0x0001},
	{0x1608, 0x0001, 0x0094, 0x0002},
	{0x04fa, 0x4201, 0x00a2, 0x0010},
	{0x04fa, 0x4201, 0x00a2, 0x0100},
	{0x04d2, 0x0070, 0x0103, 0x0010},
	{0x04d2, 0xff05, 0x0000, 0x0040},
	{0x05c7, 0x2011, 0x0110, 0x0080},
	{0x0566, 0x2802, 0x0001, 0x0080},
	{0x0711, 0x0100, 0x0102, 0x0020},
	{0x0711, 0x0210, 0x0102, 0x0020},
	{0x0870, 0x0001, 0x0100, 0x1000},
	{0x0474, 0x0701, 0x0000, 0x1000},
	{0x0451, 0x1446, 0x0110, 0x0200},
	{0x0562, 0x0001, 0x0009, 0x0400},
	{0x1527, 0x0201, 0x0100, 0x0800},
	{0x03f0, 0x0004, USBD_ANY_RELEASE, 0x2000},
	{0x03f0, 0x0104, USBD_ANY_RELEASE, 0x2000},
	{0x03f0, 0x0204, USBD_ANY_RELEASE, 0x2000},
	{0x03f0, 0x0304, USBD_ANY_RELEASE, 0x2000},
	{0x03f0, 0x0404, USBD_ANY_RELEASE, 0x2000},
	{0x03f0, 0x0212, USBD_ANY_RELEASE, 0x2000},
	{0x0499, 0x4000, USBD_ANY_RELEASE, 0x1000},
	{0x0499, 0x4004, USBD_ANY_RELEASE, 0x1000},
	{0x0499, 0x4001, USBD_ANY_RELEASE, 0x1000},
	{0x0499, 0x4002, USBD_ANY_RELEASE, 0x1000},
	{0x05c6, 0x3196, USBD_ANY_RELEASE, 0x1000},
	{0x1004, 0x6000, USBD_ANY_RELEASE, 0x1000},
	{0x05db, 0x000b, 0x0100, 0x1000},
	{0x051d, 0x0002, USBD_ANY_RELEASE, 0x8000},
	{0x1163, 0x0100, USBD_ANY_RELEASE, 0x8000},
	{0x0463, 0x0001, USBD_ANY_RELEASE, 0x8000},
	{0x0463, 0xffff, USBD_ANY_RELEASE, 0x8000},
	{0, 0, 0, 0},
};

// Never returns null: a device that matches no entry gets usbd_no_quirk. The result points at
// static storage and must not be freed.
const uint32_t *usbd_find_quirk(const struct usb_device_descriptor *d)
{
	uint16_t vendor = le16dec(&d->idVendor), product = le16dec(&d->idProduct), release = le16dec(&d->bcdDevice);
	// An entry with both vendor and flags zero ends the scan, so new entries belong above it.
	for (const struct usbd_quirk_entry *t = usb_quirks; t->idVendor != 0 || t->flags != 0; t++)
		if (t->idVendor == vendor && t->idProduct == product &&
		    (t->bcdDevice == USBD_ANY_RELEASE || t->bcdDevice == release))
			return &t->flags;
	return &usbd_no_quirk;
}
