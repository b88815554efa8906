// A configuration image as a device answers it, walked every way the stack
// walks one: the descriptor iterator, the alternate count, the interface
// and endpoint search over every index, and the interface records
// enumeration builds from it. The image sits in a buffer of
// exactly its length, so a read past it is a sanitizer finding; every
// descriptor handed back must lie inside the image and fit its own length.
//
// Input: [1 byte: interface number asked][the configuration image]
#include "sys/dev/usb/usbdi.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_usb_desc: %s", what);
}

void fz_inside(const void *d, size_t need, const uint8_t *img, size_t len)
{
	if (d == nullptr)
		return;
	auto *p = static_cast<const uint8_t *>(d);
	// The walks hand back any non-empty descriptor that fits; the search
	// operations take only ones long enough for the record they return.
	if (need > sizeof(struct usb_descriptor))
		fz_check(p[0] >= need, "descriptor shorter than its record");
	fz_check(p >= img && p + need <= img + len, "descriptor outside the image");
	fz_check(p[0] != 0 && p + p[0] <= img + len, "descriptor past the image");
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1 + USB_CONFIG_DESCRIPTOR_SIZE || size > 65536)
		return 0;
	int ifno = data[0];
	size_t len = size - 1;
	auto *img = static_cast<uint8_t *>(malloc(len, M_USB, M_WAITOK));
	memcpy(img, data + 1, len);
	auto *cd = reinterpret_cast<struct usb_config_descriptor *>(img);
	// The stack holds wTotalLength bytes of a configuration it keeps.
	if (le16dec(&cd->wTotalLength) > len) {
		struct usbd_desc_iter it;
		usb_desc_iter_init_buf(img, len, &it);
		while (const struct usb_descriptor *d = usb_desc_iter_next(&it))
			fz_inside(d, sizeof(*d), img, len);
		free(img, M_USB);
		return 0;
	}
	struct usbd_desc_iter it;
	usb_desc_iter_init_buf(img, len, &it);
	while (const struct usb_descriptor *d = usb_desc_iter_next(&it))
		fz_inside(d, sizeof(*d), img, len);
	(void)usbd_get_no_alts(cd, ifno);
	for (int i = 0; i < 8; i++)
		for (int a = 0; a < 4; a++) {
			struct usb_interface_descriptor *id = usbd_find_idesc(cd, i, a);
			fz_inside(id, USB_INTERFACE_DESCRIPTOR_SIZE, img, len);
			if (id == nullptr)
				continue;
			for (int e = 0; e < 32; e++)
				fz_inside(usbd_find_edesc(cd, i, a, e), USB_ENDPOINT_DESCRIPTOR_SIZE, img, len);
		}
	// The interface records of a configuration made from the image, at each
	// speed (high speed rewrites maximum packets in place).
	struct usbd_device dev {};
	dev.cdesc = cd;
	dev.speed = (uint8_t)(1 + (ifno & 3) % 3);
	int nifc = cd->bNumInterface;
	dev.ifaces = static_cast<struct usbd_interface *>(
	    malloc((nifc ? nifc : 1) * sizeof(struct usbd_interface), M_USB, M_WAITOK | M_ZERO));
	for (int i = 0; i < nifc; i++) {
		for (int a = 0; a < 3; a++) {
			if (usbd_fill_iface_data(&dev, i, a) != USBD_NORMAL_COMPLETION)
				continue;
			struct usbd_interface *ifc = &dev.ifaces[i];
			fz_inside(ifc->idesc, USB_INTERFACE_DESCRIPTOR_SIZE, img, len);
			for (int e = 0; e < ifc->idesc->bNumEndpoints; e++)
				fz_inside(ifc->endpoints[e].edesc, USB_ENDPOINT_DESCRIPTOR_SIZE, img, len);
			usbd_free_iface_data(&dev, i);
		}
	}
	free(dev.ifaces, M_USB);
	free(img, M_USB);
	return 0;
}
