#ifndef _DEV_USB_IF_USB_MODEM_H_
#define _DEV_USB_IF_USB_MODEM_H_
// USB modems: serial port type 98 as modem devices "umd<port>".
#include "sys/sys/conf.h"
#include "sys/sys/types.h"
#include "sys/sys/ucom_methods.h"

extern struct ucomdev_methods usb_modem_methods;
extern d_open_t *saved_ucom_open;   // the serial device's own open, while a modem holds it
extern uint8_t ucom_open_refcnt;

// Registers the modems' asynchronous opaque handler (type 10) and the
// method table, and gives the modem devices their hooks.
void if_register_umodem_methods(void);

int umodem_ifd_add(int port, void *devstate);
int umodem_ifd_delete(int port);
int umodem_close(struct ifd_t *ifd);
int umodem_readcb(int port, const uint8_t *buf, int len);
int umodem_write(struct ifd_t *ifd, const void *buf, int len, int *taken);
int umodem_call_connect(int port, int carrier);
int umodem_tx_done(int port);
int ucom_nonumodem_open(struct cdev *dev, int flags, int mode, struct thread *td);

#endif
