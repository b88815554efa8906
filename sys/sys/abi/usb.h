/*
 * Gives byte-exact layouts for USB traffic and for the records through which programs use the usb
 * and ugen devices. Bus structures are packed without alignment, since descriptors follow one
 * another at odd addresses; the device records are packed but aligned to 4 and carry explicit
 * padding. Several device records wrap a bus descriptor behind the indexes that select it. User
 * pointers are 32-bit words, and a size assertion guards each structure.
 */
#ifndef _SYS_ABI_USB_H_
#define _SYS_ABI_USB_H_

// What travels on a USB bus, byte-packed and little-endian as the bus
// standard lays it out (descriptors, the setup request, hub and port
// status), and the device-information record the usb and ugen devices copy
// out. For code of either world.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

// Descriptor types.
#define UDESC_DEVICE 0x01
#define UDESC_CONFIG 0x02
#define UDESC_STRING 0x03
#define UDESC_INTERFACE 0x04
#define UDESC_ENDPOINT 0x05
#define UDESC_DEVICE_QUALIFIER 0x06
#define UDESC_HUB 0x29

// bmRequestType and bRequest.
#define UT_READ 0x80
// bmRequestType is an OR of direction, type and recipient: a class read from an interface is 0x80
// | 0x20 | 0x01 = 0xa1. The names with value 0 cannot be tested with &; mask the field and
// compare.
#define UT_WRITE 0x00
#define UT_STANDARD 0x00
#define UT_CLASS 0x20
#define UT_DEVICE 0x00
#define UT_INTERFACE 0x01
#define UT_ENDPOINT 0x02
#define UT_OTHER 0x03
#define UR_GET_STATUS 0x00
#define UR_CLEAR_FEATURE 0x01
#define UR_SET_FEATURE 0x03
#define UR_SET_ADDRESS 0x05
#define UR_GET_DESCRIPTOR 0x06
#define UR_SET_DESCRIPTOR 0x07
#define UR_GET_CONFIG 0x08
#define UR_SET_CONFIG 0x09
#define UR_GET_INTERFACE 0x0a
#define UR_SET_INTERFACE 0x0b
#define UR_SYNCH_FRAME 0x0c
// HID class requests.
#define UR_GET_REPORT 0x01
// These numbers overlap the standard requests, for example 0x09 is both UR_SET_REPORT and
// UR_SET_CONFIG, so bRequest has a meaning only together with the type bits of bmRequestType.
#define UR_GET_PROTOCOL 0x03
#define UR_SET_REPORT 0x09
#define UR_SET_IDLE 0x0a
#define UR_SET_PROTOCOL 0x0b
#define UF_ENDPOINT_HALT 0
// A bit in the status word an endpoint returns, while UF_ENDPOINT_HALT is the feature number that
// goes into wValue to clear or set it.
#define UES_HALT 0x0001

// Endpoint address and attributes.
#define UE_DIR_IN 0x80
// Address 0x81 is endpoint 1 (0x81 & 0x0f), direction in.
#define UE_ADDR 0x0f
// Mask the attributes before comparing: an isochronous endpoint uses the higher bits too, so 0x0d
// is still type 1.
#define UE_XFERTYPE 0x03
#define UE_CONTROL 0x00
#define UE_ISOCHRONOUS 0x01
#define UE_BULK 0x02
#define UE_INTERRUPT 0x03

#define UC_SELF_POWERED 0x40
#define UC_BUS_POWERED 0x80
#define UDCLASS_HUB 0x09
#define USB_SPEED_LOW 1
#define USB_SPEED_FULL 2
#define USB_SPEED_HIGH 3
// Bus addresses have 7 bits, 0 to 127; a device answers at 0 until it is given its own.
#define USB_MAX_DEVICES 128
#define USB_MAX_DEVNAMES 4
#define USB_MAX_DEVNAMELEN 16
#define USB_MAX_PORTS 16

// Reading the device descriptor takes type 0x80, request 0x06, wValue 0x0100 (descriptor type in
// the high byte, index in the low one), wIndex 0 and wLength 18. A wLength of 0 means that there
// is no data stage.
struct __attribute__((packed)) usb_device_request {
	uint8_t bmRequestType;
	uint8_t bRequest;
	uint16_t wValue;
	uint16_t wIndex;
	uint16_t wLength;
};
static_assert(sizeof(struct usb_device_request) == 8, "setup request");

// The two bytes every descriptor starts with.
struct __attribute__((packed)) usb_descriptor {
	// The step to the next descriptor. A walk must refuse a value below 2, as 0 would never move
	// on, and a value that runs past the end of the data.
	uint8_t bLength;
	uint8_t bDescriptorType;
	// Belongs to the descriptor only if bLength is at least 3.
	uint8_t bDescriptorSubtype;
};
static_assert(sizeof(struct usb_descriptor) == 3, "descriptor head");

struct __attribute__((packed)) usb_device_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	// Binary-coded decimal: 0x0200 is USB 2.0.
	uint16_t bcdUSB;
	uint8_t bDeviceClass;
	uint8_t bDeviceSubClass;
	uint8_t bDeviceProtocol;
	// The packet size of endpoint 0. It is the eighth byte, so a host can read 8 bytes first and
	// learn the size it needs for the full read.
	uint8_t bMaxPacketSize;
	uint16_t idVendor;
	uint16_t idProduct;
	uint16_t bcdDevice;
	// This and the next two are string descriptor indexes; 0 means no string.
	uint8_t iManufacturer;
	uint8_t iProduct;
	uint8_t iSerialNumber;
	uint8_t bNumConfigurations;
};
static_assert(sizeof(struct usb_device_descriptor) == 18, "device descriptor");
#define USB_DEVICE_DESCRIPTOR_SIZE 18

struct __attribute__((packed)) usb_config_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	// Covers the interface, endpoint and class descriptors that follow as well, so a host reads
	// these 9 bytes first and then the whole: one interface with two endpoints makes 9 + 9 + 2 * 7
	// = 32.
	uint16_t wTotalLength;
	uint8_t bNumInterface;
	uint8_t bConfigurationValue;
	uint8_t iConfiguration;
	uint8_t bmAttributes;
	uint8_t bMaxPower;   // in 2 mA units
};
static_assert(sizeof(struct usb_config_descriptor) == 9, "configuration descriptor");
#define USB_CONFIG_DESCRIPTOR_SIZE 9

struct __attribute__((packed)) usb_interface_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint8_t bInterfaceNumber;
	uint8_t bAlternateSetting;
	// Endpoint 0 is not counted.
	uint8_t bNumEndpoints;
	uint8_t bInterfaceClass;
	uint8_t bInterfaceSubClass;
	uint8_t bInterfaceProtocol;
	uint8_t iInterface;
};
static_assert(sizeof(struct usb_interface_descriptor) == 9, "interface descriptor");
#define USB_INTERFACE_DESCRIPTOR_SIZE 9

struct __attribute__((packed)) usb_endpoint_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint8_t bEndpointAddress;
	uint8_t bmAttributes;
	// Bits 0 to 10 are the size; at high speed, bits 11 and 12 add transactions per microframe:
	// 0x1400 is 1024 bytes, three times.
	uint16_t wMaxPacketSize;
	uint8_t bInterval;
};
static_assert(sizeof(struct usb_endpoint_descriptor) == 7, "endpoint descriptor");
#define USB_ENDPOINT_DESCRIPTOR_SIZE 7

#define USB_MAX_STRING_LEN 128
struct __attribute__((packed)) usb_string_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	// UTF-16 units without a terminator, (bLength - 2) / 2 of them. As bLength is one byte, at
	// most 126 can arrive, and the last place stays unused.
	uint16_t bString[USB_MAX_STRING_LEN - 1];
};
static_assert(sizeof(struct usb_string_descriptor) == 256, "string descriptor");

#define UDESC_HID 0x21
#define UDESC_REPORT 0x22
struct __attribute__((packed)) usb_hid_descriptor {
	uint8_t bLength;
	uint8_t bDescriptorType;
	uint16_t bcdHID;
	uint8_t bCountryCode;
	uint8_t bNumDescriptors;
	uint8_t bReportDescriptorType;   // the first class descriptor: the report descriptor
	uint16_t wDescriptorLength;
};
static_assert(sizeof(struct usb_hid_descriptor) == 9, "HID descriptor");

#define USB_HUB_MAX_PORTS 16
struct __attribute__((packed)) usb_hub_descriptor {
	uint8_t bDescLength;
	uint8_t bDescriptorType;
	uint8_t bNbrPorts;
	uint16_t wHubCharacteristics;
	uint8_t bPwrOn2PwrGood;   // in 2 ms units
	uint8_t bHubContrCurrent;
	// One bit per port with bit 0 reserved, and on the bus just as many bytes as the ports need.
	// With up to 7 ports that is one byte, so the mask byte comes right behind it at offset 8 and
	// the descriptor has 9 bytes, not 40.
	uint8_t DeviceRemovable[32];
	uint8_t PortPowerCtrlMask[1];
};
static_assert(sizeof(struct usb_hub_descriptor) == 40, "hub descriptor");
#define USB_HUB_DESCRIPTOR_SIZE 9

struct __attribute__((packed)) usb_status {
	uint16_t wStatus;
};
static_assert(sizeof(struct usb_status) == 2, "device status");

struct __attribute__((packed)) usb_port_status {
	uint16_t wPortStatus;
	uint16_t wPortChange;
};
static_assert(sizeof(struct usb_port_status) == 4, "port status");

// What the usb and ugen devices report of one device.
struct __attribute__((packed, aligned(4))) usb_device_info {
	uint8_t udi_bus;
	uint8_t udi_addr;
	uint8_t udi_pad0[2];
	uint32_t udi_cookie;
	char udi_product[USB_MAX_STRING_LEN];
	char udi_vendor[USB_MAX_STRING_LEN];
	char udi_release[8];
	uint16_t udi_productNo;
	uint16_t udi_vendorNo;
	uint16_t udi_releaseNo;
	uint8_t udi_class;
	uint8_t udi_subclass;
	uint8_t udi_protocol;
	uint8_t udi_config;
	uint8_t udi_speed;
	// Brings udi_power to offset 284, a multiple of 4.
	uint8_t udi_pad1;
	int32_t udi_power;   // mA, 0 when self powered
	int32_t udi_nports;
	char udi_devnames[USB_MAX_DEVNAMES][USB_MAX_DEVNAMELEN];
	uint8_t udi_ports[USB_MAX_PORTS];
};
static_assert(sizeof(struct usb_device_info) == 372, "device information record");
static_assert(__builtin_offsetof(struct usb_device_info, udi_release) == 264, "release text");
static_assert(__builtin_offsetof(struct usb_device_info, udi_power) == 284, "power");
static_assert(__builtin_offsetof(struct usb_device_info, udi_devnames) == 292, "device names");
static_assert(__builtin_offsetof(struct usb_device_info, udi_ports) == 356, "ports");

// A control request through the bus device; the data lies at a user address.
struct __attribute__((packed, aligned(4))) usb_ctl_request {
	int32_t ucr_addr;
	struct usb_device_request ucr_request;
	uint32_t ucr_data;
	int32_t ucr_flags;
	// May be less than wLength, since a device can answer with less than it was asked for.
	int32_t ucr_actlen;   // written back
};
static_assert(sizeof(struct usb_ctl_request) == 24, "bus control request");

// One record of the event device: the bus unit, a device's record, or a
// driver's cookie and instance name.
#define USB_EVENT_CTRLR_ATTACH 1
#define USB_EVENT_CTRLR_DETACH 2
#define USB_EVENT_DEVICE_ATTACH 3
#define USB_EVENT_DEVICE_DETACH 4
#define USB_EVENT_DRIVER_ATTACH 5
#define USB_EVENT_DRIVER_DETACH 6
struct __attribute__((packed, aligned(4))) usb_event {
	int32_t ue_type;
	uint32_t ue_sec;
	uint32_t ue_nsec;
	// ue_type tells which member holds. The largest, the 372-byte device record, sets the size, so
	// an event takes 12 + 372 = 384 bytes whatever its type.
	union {
		int32_t ue_ctrlr_bus;
		struct usb_device_info ue_device;
		struct __attribute__((packed)) {
			uint32_t ue_cookie;
			char ue_devname[16];
		} ue_driver;
	} u;
};
static_assert(sizeof(struct usb_event) == 384, "event record");

struct __attribute__((packed, aligned(4))) usb_device_stats {
	// Indexed by the UE_XFERTYPE values: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
	uint32_t uds_requests[4];   // by endpoint type
};
static_assert(sizeof(struct usb_device_stats) == 16, "request counters");

// The generic device's records.
struct __attribute__((packed, aligned(4))) usb_alt_interface {
	int32_t uai_config_index;
	int32_t uai_interface_index;
	int32_t uai_alt_no;
};
static_assert(sizeof(struct usb_alt_interface) == 12, "alternate interface");
// The reason why the index fields below are signed.
#define USB_CURRENT_CONFIG_INDEX (-1)
#define USB_CURRENT_ALT_INDEX (-1)
struct __attribute__((packed, aligned(4))) usb_config_desc {
	int32_t ucd_config_index;
	struct usb_config_descriptor ucd_desc;
	uint8_t ucd_pad[3];
};
static_assert(sizeof(struct usb_config_desc) == 16, "configuration descriptor record");
struct __attribute__((packed, aligned(4))) usb_interface_desc {
	int32_t uid_config_index;
	int32_t uid_interface_index;
	int32_t uid_alt_index;
	struct usb_interface_descriptor uid_desc;
	uint8_t uid_pad[3];
};
static_assert(sizeof(struct usb_interface_desc) == 24, "interface descriptor record");
struct __attribute__((packed, aligned(4))) usb_endpoint_desc {
	int32_t ued_config_index;
	int32_t ued_interface_index;
	int32_t ued_alt_index;
	int32_t ued_endpoint_index;
	struct usb_endpoint_descriptor ued_desc;
	uint8_t ued_pad[1];
};
static_assert(sizeof(struct usb_endpoint_desc) == 24, "endpoint descriptor record");
// The full set varies in length, so it is passed through a buffer address and not held in the
// record.
struct __attribute__((packed, aligned(4))) usb_full_desc {
	int32_t ufd_config_index;
	uint32_t ufd_size;
	uint32_t ufd_data;   // user address
};
static_assert(sizeof(struct usb_full_desc) == 12, "full descriptor record");
struct __attribute__((packed, aligned(4))) usb_string_desc {
	int32_t usd_string_index;
	int32_t usd_language_id;
	struct usb_string_descriptor usd_desc;
};
static_assert(sizeof(struct usb_string_desc) == 264, "string descriptor record");

// These four lie above 127, the highest bus address, so one byte can hold either a device address
// or a port state.
#define USB_PORT_ENABLED 0xff
#define USB_PORT_SUSPENDED 0xfe
#define USB_PORT_POWERED 0xfd
#define USB_PORT_DISABLED 0xfc

// Mass storage, Bulk-Only: the command block wrapper the host sends and the
// status wrapper the device answers with (little-endian words).
#define UICLASS_MASS 0x08
#define UR_BBB_RESET 0xff
#define UR_BBB_GET_MAX_LUN 0xfe
#define UR_CBI_ADSC 0x00
#define CBWSIGNATURE 0x43425355u   // "USBC"
#define CSWSIGNATURE 0x53425355u   // "USBS"
// The bytes "USBU" on the wire, which differ from CSWSIGNATURE in the fourth byte.
#define CSWSIGNATURE_USBU 0x55425355u
#define CBWFLAGS_IN 0x80
#define CBWCDBLENGTH 16
#define CSWSTATUS_GOOD 0
#define CSWSTATUS_FAILED 1
#define CSWSTATUS_PHASE 2
struct __attribute__((packed)) umass_bbb_cbw {
	uint32_t dCBWSignature;
	// The device copies the tag into dCSWTag, which lets the host match a status to its command.
	uint32_t dCBWTag;
	uint32_t dCBWDataTransferLength;
	uint8_t bCBWFlags;
	uint8_t bCBWLUN;
	// The valid bytes of CBWCDB. The wrapper is sent with its full 31 bytes even so: a 6-byte
	// command leaves 10 unused.
	uint8_t bCDBLength;
	uint8_t CBWCDB[CBWCDBLENGTH];
};
static_assert(sizeof(struct umass_bbb_cbw) == 31, "command block wrapper");
struct __attribute__((packed)) umass_bbb_csw {
	uint32_t dCSWSignature;
	uint32_t dCSWTag;
	// The requested length less what the device processed: 512 asked for and 500 processed give
	// 12.
	uint32_t dCSWDataResidue;
	uint8_t bCSWStatus;
};
static_assert(sizeof(struct umass_bbb_csw) == 13, "command status wrapper");

#endif
