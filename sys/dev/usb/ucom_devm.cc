// The serial method registry and the port table.
#include "sys/dev/usb/ucom_devm.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Keeps the method sets on a list linked through their own next fields, so a registered set must
// stay in memory until it is unregistered. The port table ties each port to a port type, and
// ucomdev_attach_all uses it to offer matching ports to a driver.
struct ucomdev_methods *ucom_devm_list_head;
struct ucom_port_entry ucom_open_bitmap[UCOM_MAX_PORTS];

struct ucomdev_methods *get_ucomdev_methods(int porttype)
{
	for (struct ucomdev_methods *m = ucom_devm_list_head; m != nullptr; m = m->next)
		if (m->porttype == porttype)
			return m;
	return nullptr;
}

void register_ucomdev_methods(struct ucomdev_methods *devm)
{
	if (devm == nullptr) {
		log(LOG_DEBUG, "%s: NULL devm!\n", __func__);
		return;
	}
	if (devm->porttype > UCOM_MAX_PORTTYPE) {
		log(LOG_DEBUG, "%s: Invalid porttype\n", __func__);
		return;
	}
	// One set per port type: a second registration is logged and dropped, so the first keeps
	// serving.
	if (get_ucomdev_methods(devm->porttype) != nullptr) {
		log(LOG_DEBUG, "%s: The methods for porttype %d already exist\n", __func__, devm->porttype);
		return;
	}
	devm->next = ucom_devm_list_head;
	ucom_devm_list_head = devm;
}

void unregister_ucomdev_methods(struct ucomdev_methods *devm)
{
	if (devm == nullptr) {
		log(LOG_DEBUG, "%s: NULL devm!\n", __func__);
		return;
	}
	// Walking by the address of each link removes the head and later entries alike.
	for (struct ucomdev_methods **pp = &ucom_devm_list_head; *pp != nullptr; pp = &(*pp)->next) {
		if (*pp != devm)
			continue;
		log(LOG_DEBUG, "%s: Unregistering the methods for  porttype %d\n", __func__, devm->porttype);
		for (int port = 0; port < UCOM_MAX_PORTS; port++) {
			if (ucom_open_bitmap[port].porttype != devm->porttype || devm->ifd_delete == nullptr)
				continue;
			log(LOG_DEBUG, "%s: doing ifd delete for the device on port %d\n", __func__, port);
			// Ports are deleted before the set is unlinked, so a lookup by port type still
			// succeeds during the callbacks.
			devm->ifd_delete(port);
		}
		*pp = devm->next;
		return;
	}
}

struct ucomdev_methods *get_uport_dev_methods(int port)
{
	if (port < 0 || port >= UCOM_MAX_PORTS)
		return nullptr;
	return ucom_open_bitmap[port].devm;
}

void ucomdev_attach_all(int porttype)
{
	struct ucomdev_methods *m = get_ucomdev_methods(porttype);
	if (m == nullptr)
		return;
	for (int port = 0; port < UCOM_MAX_PORTS; port++) {
		if (ucom_open_bitmap[port].porttype != porttype || m->ifd_add == nullptr)
			continue;
		m->ifd_add(port, ucom_open_bitmap[port].ctx);
		m->nattached++;
	}
}
