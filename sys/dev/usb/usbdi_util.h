/*
 * Offers drivers and enumeration code the usual USB requests as plain calls, so that they need not
 * build setup packets themselves. The request helpers return a usbd_status value and wait for the
 * answer, except usbd_set_report_async. Data returns through caller-supplied buffers, apart from
 * the report descriptor, which is allocated for the caller. The configuration calls work on the
 * interface records that the interface helpers read.
 */
#ifndef _DEV_USB_USBDI_UTIL_H_
#define _DEV_USB_USBDI_UTIL_H_
// Standard requests, string reading and blocking transfers over the core,
// and the configuration and interface records enumeration builds.
#include "sys/dev/usb/usbdi.h"

uint32_t usbd_get_desc(struct usbd_device *dev, int type, int index, int len, void *desc);
uint32_t usbd_get_device_desc(struct usbd_device *dev, struct usb_device_descriptor *d);
uint32_t usbd_get_config_desc(struct usbd_device *dev, int index, struct usb_config_descriptor *d);
uint32_t usbd_get_config_desc_full(struct usbd_device *dev, int index, void *d, int size);
uint32_t usbd_get_config(struct usbd_device *dev, uint8_t *conf);
uint32_t usbd_get_device_status(struct usbd_device *dev, struct usb_status *st);
uint32_t usbd_get_hub_status(struct usbd_device *dev, struct usb_port_status *st);
uint32_t usbd_get_port_status(struct usbd_device *dev, int port, struct usb_port_status *ps);
uint32_t usbd_set_hub_feature(struct usbd_device *dev, int sel);
uint32_t usbd_clear_hub_feature(struct usbd_device *dev, int sel);
uint32_t usbd_set_port_feature(struct usbd_device *dev, int port, int sel);
uint32_t usbd_clear_port_feature(struct usbd_device *dev, int port, int sel);
uint32_t usbd_set_address(struct usbd_device *dev, int addr);
uint32_t usbd_get_interface(struct usbd_interface *iface, uint8_t *aiface);
// altidx is the position of the alternate setting, not its bAlternateSetting number. Close the
// interface's pipes first, or the call returns USBD_IN_USE.
uint32_t usbd_set_interface(struct usbd_interface *iface, int altidx);
uint32_t usbd_get_string_desc(struct usbd_device *dev, int sindex, int langid, struct usb_string_descriptor *sdesc,
    int *sizep);
// buf must hold USB_MAX_STRING_LEN bytes.
uint32_t usbd_get_string(struct usbd_device *dev, int si, char *buf);
// size is both input and output: the length wanted, then the count moved. lbl is the wait message
// shown while the thread sleeps.
uint32_t usbd_bulk_transfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, uint16_t flags, uint32_t timeout,
    void *buf, uint32_t *size, const char *lbl);
uint32_t usbd_intr_transfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, uint16_t flags, uint32_t timeout,
    void *buf, uint32_t *size, const char *lbl);

// HID class: the interface's HID descriptor inside the configuration, and
// its report descriptor read into memory of the given type (the caller's).
struct usb_hid_descriptor;
const struct usb_hid_descriptor *usbd_get_hid_descriptor(struct usbd_interface *iface);
uint32_t usbd_read_report_desc(struct usbd_interface *iface, void **descp, int *sizep, struct malloc_type *mem);
// Takes the interface number, not its index; size must not exceed the room at d.
uint32_t usbd_get_report_descriptor(struct usbd_device *dev, int ifcno, int size, void *d);
// The class requests to an interface; IOERROR without its descriptor.
uint32_t usbd_set_idle(struct usbd_interface *iface, int duration, int id);
uint32_t usbd_get_report(struct usbd_interface *iface, int type, int id, void *data, int len);
uint32_t usbd_set_report(struct usbd_interface *iface, int type, int id, void *data, int len);
uint32_t usbd_set_report_async(struct usbd_interface *iface, int type, int id, void *data, int len);
uint32_t usbd_set_protocol(struct usbd_interface *iface, int report);
uint32_t usbd_get_protocol(struct usbd_interface *iface, uint8_t *report);

// Identity texts; a devinfo buffer holds USBD_DEVINFO_SIZE bytes.
#define USBD_DEVINFO_SIZE 1024
// Edits the string in place, so it must be writable.
void usbd_trim_spaces(char *p);
void usbd_devinfo_vp(struct usbd_device *dev, char *v, char *p, int usedev);
void usbd_devinfo(struct usbd_device *dev, int showclass, char *cp);

// Configuration and interface records.
uint32_t usbd_set_config(struct usbd_device *dev, int conf);
// By position among the device's configurations, whereas usbd_set_config_no goes by the
// configuration's own number.
uint32_t usbd_set_config_index(struct usbd_device *dev, int index, int msg);
uint32_t usbd_set_config_no(struct usbd_device *dev, int no, int msg);
// ifaceidx and altidx are positions. A caller replacing an existing setting keeps the old
// endpoints pointer and frees it after success, as usbd_set_interface does.
uint32_t usbd_fill_iface_data(struct usbd_device *dev, int ifaceidx, int altidx);
void usbd_free_iface_data(struct usbd_device *dev, int ifaceidx);
void usb_delay_ms(struct usbd_bus *bus, unsigned ms);
void usbd_delay_ms(struct usbd_device *dev, unsigned ms);

#endif
