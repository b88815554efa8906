// The generic USB device as a program sees it: the device behind the
// board's root port on /dev/ugen0, its descriptors and a request through
// the control node, data written to the bulk-out endpoint read back from
// the bulk-in one, the interrupt endpoint's counter, a read timing out, a
// halted endpoint failing its read until the halt is cleared, and the
// checks on requests that would move the device. "ugenio: ok" at the end.
#include <string.h>

#include "checks.h"
#include "usb.h"
#define USB_IOCTL(name, value) static const uint32_t name = (value);
#define USB_GIOCTL(name, value) static const uint32_t name = (value);
#include "usb.def"
#undef USB_IOCTL
#undef USB_GIOCTL

static int request(int fd, int type, int req, int value, int index, int len, void *data)
{
	struct usb_ctl_request ur;
	memset(&ur, 0, sizeof(ur));
	ur.ucr_request.bmRequestType = (uint8_t)type;
	ur.ucr_request.bRequest = (uint8_t)req;
	ur.ucr_request.wValue = (uint16_t)value;
	ur.ucr_request.wIndex = (uint16_t)index;
	ur.ucr_request.wLength = (uint16_t)len;
	ur.ucr_data = (uint32_t)data;
	ur.ucr_flags = 0x04;   // short answers accepted
	return __sys_ioctl(fd, USB_DO_REQUEST, &ur) == 0 ? ur.ucr_actlen : -1;
}

static uint8_t data[3000], back[4096];

int main(void)
{
	// The bus explores its port in its own thread after start-up.
	int ctl = -1;
	for (int i = 0; i < 200 && ctl < 0; i++) {
		ctl = __sys_open("/dev/ugen0", O_RDWR);
		if (ctl < 0)
			sleep_ms(50);
	}
	check(ctl >= 0, "/dev/ugen0 open");
	struct usb_device_descriptor dd;
	check(__sys_ioctl(ctl, USB_GET_DEVICE_DESC, &dd) == 0 && dd.idVendor == 0x1234 && dd.idProduct == 0x5678,
	    "the device descriptor: the simulated device");
	uint8_t full[64];
	struct usb_full_desc fd = {USB_CURRENT_CONFIG_INDEX, sizeof(full), (uint32_t)full};
	check(__sys_ioctl(ctl, USB_GET_FULL_DESC, &fd) == 0 && full[1] == UDESC_CONFIG && full[9 + 1] == UDESC_INTERFACE &&
		full[18 + 2] == 0x81 && full[25 + 2] == 0x02 && full[32 + 2] == 0x83,
	    "the whole configuration: one interface, its three endpoints");
	uint8_t str[64];
	int n = request(ctl, UT_READ | UT_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 2, 0x0409, sizeof(str), str);
	check(n == 2 + 2 * 15 && str[1] == UDESC_STRING && str[2] == 'L', "a string descriptor by request");
	check(request(ctl, UT_WRITE | UT_DEVICE, UR_SET_ADDRESS, 7, 0, 0, NULL) < 0 && errno == EINVAL,
	    "SET_ADDRESS refused: EINVAL");

	int out = __sys_open("/dev/ugen0.2", O_WRONLY), in = __sys_open("/dev/ugen0.1", O_RDONLY);
	check(out >= 0 && in >= 0, "the bulk endpoints open");
	int on = 1, ms = 200;
	check(__sys_ioctl(in, USB_SET_SHORT_XFER, &on) == 0 && __sys_ioctl(in, USB_SET_TIMEOUT, &ms) == 0,
	    "short reads and a time-out on the bulk-in endpoint");
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (uint8_t)(i * 5 + 11);
	check(__sys_write(out, data, sizeof(data)) == (int)sizeof(data), "3000 bytes written");
	n = __sys_read(in, back, sizeof(back));
	check(n == (int)sizeof(data) && memcmp(back, data, sizeof(data)) == 0, "read back whole");
	check(__sys_read(in, back, 512) < 0 && errno == ETIMEDOUT, "nothing more: the read times out");

	check(request(ctl, UT_WRITE | UT_ENDPOINT, UR_SET_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, NULL) == 0,
	    "the bulk-in endpoint halted");
	__sys_write(out, data, 20);
	check(__sys_read(in, back, 512) < 0 && errno == EIO, "a halted endpoint: EIO");
	check(request(ctl, UT_WRITE | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT, 0x81, 0, NULL) == 0,
	    "the halt cleared");
	__sys_close(in);
	in = __sys_open("/dev/ugen0.1", O_RDONLY);
	__sys_ioctl(in, USB_SET_SHORT_XFER, &on);
	__sys_ioctl(in, USB_SET_TIMEOUT, &ms);
	n = __sys_read(in, back, 512);
	check(n == 20 && memcmp(back, data, 20) == 0, "the data sent meanwhile reads back");

	int intr = __sys_open("/dev/ugen0.3", O_RDONLY);
	uint8_t rep[8];
	uint32_t a = 0, b = 0;
	int ok = intr >= 0 && __sys_read(intr, rep, 8) == 8;
	memcpy(&a, rep, 4);
	ok = ok && __sys_read(intr, rep, 8) == 8;
	memcpy(&b, rep, 4);
	check(ok && b > a, "the interrupt endpoint's counter rises");
	__sys_close(intr);
	__sys_close(in);
	__sys_close(out);
	__sys_close(ctl);
	return checks_done("ugenio");
}
