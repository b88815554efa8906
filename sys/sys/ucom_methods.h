#ifndef _SYS_UCOM_METHODS_H_
#define _SYS_UCOM_METHODS_H_
// The method table of a USB serial port type and the port state its
// driver hands it: shared by the serial registry (sys/dev/usb) and the
// interface devices made on such ports (the modems of sys/net).
#include "sys/sys/types.h"

struct ifd_t;
struct cdev;

// A port type's methods; the ports' events come in by port number, the
// device's own calls (close, write) by its interface device.
struct ucomdev_methods {
	uint16_t porttype;
	uint16_t nattached;
	int (*ifd_add)(int port, void *ctx);
	int (*ifd_delete)(int port);
	void (*unused0)(void);
	int (*close)(struct ifd_t *ifd);
	int (*readcb)(int port, const uint8_t *buf, int len);   // len at most 255
	int (*write)(struct ifd_t *ifd, const void *buf, int len, int *taken);
	int (*callconnect)(int port, int carrier);
	void (*unused1)(void);
	int (*tx_done)(int port);
	struct ucomdev_methods *next;
};

// What a USB serial port's driver hands the port type's methods as its
// state: the port's character device, its largest write, the control
// words of its terminal settings and its modem-control operation.
inline constexpr uint32_t UCOM_LINE_DTR = 1;
struct ucom_softc {
	struct cdev *sc_dev;
	int sc_obufsize;                 // largest write
	uint32_t sc_cflag[2];            // control flags: the port's and its initial settings'
	void (*sc_modemctl)(struct ucom_softc *, uint32_t set, uint32_t clear);
	void *sc_drv;                    // the driver's own
};

#endif
