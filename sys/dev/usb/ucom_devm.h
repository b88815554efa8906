#ifndef _DEV_USB_UCOM_DEVM_H_
#define _DEV_USB_UCOM_DEVM_H_
// The USB serial registry: serial-port drivers publish a method set per
// port type, and the modem driver finds a port's set through the port
// table. Sets are the drivers' own records, never copied.
#include "sys/types.h"
#include "sys/ucom_methods.h"

#define UCOM_MAX_PORTTYPE 204
#define UCOM_MAX_PORTS 5

struct ucom_port_entry {
	uint16_t porttype;
	uint16_t open;   // 1 while the modem driver has the port
	void *ctx;
	struct ucomdev_methods *devm;   // set while open
};

extern struct ucomdev_methods *ucom_devm_list_head;
extern struct ucom_port_entry ucom_open_bitmap[UCOM_MAX_PORTS];

void register_ucomdev_methods(struct ucomdev_methods *devm);
void unregister_ucomdev_methods(struct ucomdev_methods *devm);
struct ucomdev_methods *get_ucomdev_methods(int porttype);
struct ucomdev_methods *get_uport_dev_methods(int port);
void ucomdev_attach_all(int porttype);

#endif
