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
		while (p < end) {
			if (end - p < 2) {
				why = "out of data";
				break;
			}
			ed = reinterpret_cast<struct usb_endpoint_descriptor *>(p);
			if (ed->bLength == 0) {
				why = "0 length";
				break;
			}
			p += ed->bLength;
			if (p <= end && ed->bLength >= USB_ENDPOINT_DESCRIPTOR_SIZE &&
			    ed->bDescriptorType == UDESC_ENDPOINT)
				break;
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
			free(ifc->endpoints, M_USB);
			ifc->endpoints = nullptr;
			return USBD_INVAL;
		}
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
	LIST_INIT(&ifc->pipes);
	return USBD_NORMAL_COMPLETION;
}

void usbd_free_iface_data(struct usbd_device *dev, int ifaceidx)
{
	struct usbd_interface *ifc = &dev->ifaces[ifaceidx];
	if (ifc->endpoints != nullptr)
		free(ifc->endpoints, M_USB);
	ifc->endpoints = nullptr;
}

namespace {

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
		for (int i = 0; i < nifc; i++)
			if (!LIST_EMPTY(&dev->ifaces[i].pipes))
				return USBD_IN_USE;
		usbd_unconfigure(dev, nifc);
	}
	if (index == -1)
		return usbd_set_config(dev, 0);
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
	dev->ifaces = static_cast<struct usbd_interface *>(
	    malloc((nifc ? nifc : 1) * sizeof(struct usbd_interface), M_USB, M_NOWAIT | M_ZERO));
	if (dev->ifaces == nullptr) {
		free(cdp, M_USB);
		return USBD_NOMEM;
	}
	dev->cdesc = cdp;
	dev->config = cdp->bConfigurationValue;
	for (int i = 0; i < nifc; i++) {
		LIST_INIT(&dev->ifaces[i].pipes);
		err = usbd_fill_iface_data(dev, i, 0);
		if (err != USBD_NORMAL_COMPLETION) {
			usbd_unconfigure(dev, i);
			return err;
		}
	}
	return USBD_NORMAL_COMPLETION;
}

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
