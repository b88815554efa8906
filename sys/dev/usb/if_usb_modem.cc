// USB modems: the method table of serial port type 98, which makes each
// such port a modem device "umd<port>", writes its frames and commands to
// the port's character device and routes the port's events to the device.
// It also gives the modems what they need of the layers above.
#include "sys/dev/usb/if_usb_modem.h"
#include "sys/dev/usb/ucom_devm.h"
#include "sys/net/media/if_modem.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock_async_opaque.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/uio.h"
#include "sys/systm.h"

// Connects one USB serial port to the modem layer. At boot the SYSINIT entry registers this table
// and fills the modem hooks; umodem_ifd_add then creates the device for a port and
// umodem_ifd_delete removes it. While a modem holds a port, the serial driver's d_open is replaced
// by ucom_nonumodem_open and kept in saved_ucom_open, which umodem_write calls on the first write.
// Input, carrier changes and finished transmissions arrive by port number and are passed on to the
// device looked up by name.
struct ucomdev_methods usb_modem_methods = {
	MODEM_PORTTYPE, 0, umodem_ifd_add, umodem_ifd_delete, nullptr, umodem_close, umodem_readcb, umodem_write,
	umodem_call_connect, nullptr, umodem_tx_done, nullptr,
};
d_open_t *saved_ucom_open;
// Counts the ports added: the first add replaces d_open and the last delete puts it back.
uint8_t ucom_open_refcnt;

namespace {

constexpr uint32_t TERMIOS_CLOCAL = 0x8000;
constexpr int UMODEM_FWRITE = 2;
constexpr int UMODEM_IO_NDELAY = 0x80;

// The one USB modem served, "umd<port>"; null (the line logged) else.
struct modem_ifd *umodem_get_ifd_from_port(int port)
{
	if (usb_modem_methods.nattached > 1) {
		log(LOG_CRIT, "%s: Exceeded max usb modem count on port =%u\n", "umodem_get_ifd_from_port",
		    (unsigned)port);
		return nullptr;
	}
	char name[IFD_NAMELEN];
	snprintf(name, sizeof(name), "umd%u", (unsigned)port);
	return modem_ifd_of(ifd_find(name, (uint32_t)strlen(name)));
}

bool port_ok(int port) { return port >= 0 && port < UCOM_MAX_PORTS; }

// Copies the record out, so the caller does not depend on the attribute's storage. A value shorter
// than the record is refused, a longer one loses its tail, and both strings are terminated here
// because the stored bytes may fill their arrays.
int port_attr(uint16_t porttype, struct modem_port_attr *out)
{
	struct attrib_value v = {};
	if (attrib_port_get(0, porttype, MODEM_ATTR_PORT, &v) != 0 || v.bytes == nullptr || v.len < sizeof(*out))
		return ENOENT;
	memcpy(out, v.bytes, sizeof(*out));
	out->mpa_prefix[sizeof(out->mpa_prefix) - 1] = '\0';
	out->mpa_name[sizeof(out->mpa_name) - 1] = '\0';
	return 0;
}

void umodem_sysinit(void *) { if_register_umodem_methods(); }

} // namespace

int ucom_nonumodem_open(struct cdev *dev, int flags, int mode, struct thread *td)
{
	// The pointer is read once, so the test and the call use the same value. With no saved open
	// the caller gets ENXIO.
	d_open_t *o = saved_ucom_open;
	return o != nullptr ? o(dev, flags, mode, td) : ENXIO;
}

void if_register_umodem_methods(void)
{
	modem_hooks.port_attr = port_attr;
	modem_hooks.pfe_output = if_pfe_ttp_output;
	modem_hooks.async_report = rts_async_opaque_report;
	// A handler that is already installed is kept.
	if (::modem_call_state_handler == nullptr)
		::modem_call_state_handler = modem_call_state_request;
	(void)rts_async_opaque_kernel_handler_register(MODEM_ASYNC_TYPE, modem_rts_async_opaque_handler);
	// Calling this function again adds no second entry, since the registry refuses a port type it
	// already has.
	register_ucomdev_methods(&usb_modem_methods);
}

int umodem_ifd_add(int port, void *devstate)
{
	static const char op[] = "umodem_ifd_add";
	auto *sc = static_cast<struct ucom_softc *>(devstate);
	if (sc == nullptr) {
		log(LOG_CRIT, "%s: called with softc = NULL, port=%u\n", op, (unsigned)port);
		return EINVAL;
	}
	if (sc->sc_dev == nullptr) {
		log(LOG_CRIT, "%s: called with sc->dev = NULL, port=%u\n", op, (unsigned)port);
		return EINVAL;
	}
	// The lookup fails until the table is registered, so if_register_umodem_methods has to run
	// before a port is added.
	const struct ucomdev_methods *devm = get_ucomdev_methods(MODEM_PORTTYPE);
	if (devm == nullptr) {
		log(LOG_CRIT, "%s: NULL device methods!! \n", op);
		return EINVAL;
	}
	if (!port_ok(port))
		return EINVAL;
	int err = modem_ifd_add(MODEM_PORTTYPE, (uint16_t)port, sc, devm);
	if (err != 0)
		return err;
	// The reference keeps the device's switch table in place while its open entry is changed; each
	// successful dev_refthread is paired with a dev_relthread.
	struct cdevsw *sw = dev_refthread(sc->sc_dev);
	if (sw == nullptr) {
		log(LOG_CRIT, "%s: called with NULL cdevsw ptr, port %d\n", op, port);
		// a device that can never write is not left behind
		modem_ifd_delete(umodem_get_ifd_from_port(port));
		return EINVAL;
	}
	// Saving on the first add alone is essential. A second save would store ucom_nonumodem_open as
	// the original, and that function would then call itself without end.
	if (ucom_open_refcnt == 0) {
		saved_ucom_open = sw->d_open;
		sw->d_open = ucom_nonumodem_open;
	}
	// umodem_write opens the port only while this flag is set.
	ucom_open_bitmap[port].open = 1;
	ucom_open_bitmap[port].devm = &usb_modem_methods;
	ucom_open_refcnt++;
	dev_relthread(sc->sc_dev);
	return 0;
}

int umodem_ifd_delete(int port)
{
	static const char op[] = "umodem_ifd_delete";
	struct modem_ifd *md = umodem_get_ifd_from_port(port);
	if (md == nullptr) {
		log(LOG_CRIT, "%s: delete attempted with bad port number %u\n", op, (unsigned)port);
		return EINVAL;
	}
	// The name and the softc pointer are taken out first, because md must not be used after
	// modem_ifd_delete and the messages below still need the name.
	char name[IFD_NAMELEN];
	strlcpy(name, md->md_ifd.ifd_name, sizeof(name));
	auto *sc = static_cast<struct ucom_softc *>(md->md_devstate);
	// The dial timer is part of md, so it is stopped before the device goes away.
	if (md->md_callstate == MODEM_CALL_DIALING)
		callout_stop(&md->md_dialtick);
	modem_ifd_delete(md);
	if (sc == nullptr) {
		log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", op, name);
		return EINVAL;
	}
	if (sc->sc_dev == nullptr) {
		log(LOG_CRIT, "%s: called with NULL device ptr, ifd (%s), port=%u\n", op, name, (unsigned)port);
		return EINVAL;
	}
	struct cdevsw *sw = dev_refthread(sc->sc_dev);
	if (sw == nullptr) {
		log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", op, name);
		return EINVAL;
	}
	if (port_ok(port)) {
		ucom_open_bitmap[port].open = 0;
		ucom_open_bitmap[port].devm = nullptr;
	}
	// The count is tested before it is lowered, so it cannot wrap below zero. Of two added ports,
	// the first delete leaves 1 and keeps the replacement, and the second restores the driver's
	// own open.
	if (ucom_open_refcnt > 0 && --ucom_open_refcnt == 0) {
		sw->d_open = saved_ucom_open;
		saved_ucom_open = nullptr;
	}
	dev_relthread(sc->sc_dev);
	return 0;
}

int umodem_close(struct ifd_t *ifd)
{
	static const char op[] = "umodem_close";
	struct modem_ifd *md = modem_ifd_of(ifd);
	auto *sc = md != nullptr ? static_cast<struct ucom_softc *>(md->md_devstate) : nullptr;
	const char *name = ifd != nullptr ? ifd->ifd_name : "";
	if (sc == nullptr) {
		log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", op, name);
		return EINVAL;
	}
	if (sc->sc_dev == nullptr) {
		log(LOG_CRIT, "%s: called with NULL device ptr, ifd (%s)\n", op, name);
		return EINVAL;
	}
	struct cdevsw *sw = dev_refthread(sc->sc_dev);
	if (sw == nullptr) {
		log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", op, name);
		return EINVAL;
	}
	// The flag matches the one umodem_write opened with. A driver without a close entry counts as
	// closed.
	int err = sw->d_close != nullptr ? sw->d_close(sc->sc_dev, UMODEM_FWRITE, 0, curthread) : 0;
	dev_relthread(sc->sc_dev);
	return err;
}

int umodem_readcb(int port, const uint8_t *buf, int len)
{
	struct modem_ifd *md = umodem_get_ifd_from_port(port);
	if (md == nullptr) {
		log(LOG_CRIT, "%s: pkts received on bad port number %u\n", "umodem_readcb", (unsigned)port);
		return EINVAL;
	}
	return modem_input(md, buf, len);
}

// Sends at most one output buffer's worth and reports the amount in *taken, which stays 0 on an
// error. Success with *taken at 0 is also possible, when the port is not held or len is not
// positive, so callers must look at both results.
int umodem_write(struct ifd_t *ifd, const void *buf, int len, int *taken)
{
	static const char op[] = "umodem_write";
	*taken = 0;
	struct modem_ifd *md = modem_ifd_of(ifd);
	auto *sc = md != nullptr ? static_cast<struct ucom_softc *>(md->md_devstate) : nullptr;
	const char *name = ifd != nullptr ? ifd->ifd_name : "";
	if (sc == nullptr) {
		log(LOG_CRIT, "%s: called with NULL softc, ifd (%s)\n", op, name);
		return EINVAL;
	}
	if (sc->sc_dev == nullptr) {
		log(LOG_CRIT, "%s: called with sc->dev = NULL, ifd (%s)\n", op, name);
		return EINVAL;
	}
	if (!md->md_opened) {
		if (!port_ok(md->md_port) || !ucom_open_bitmap[md->md_port].open)
			return 0;
		if (saved_ucom_open == nullptr) {
			log(LOG_CRIT, "%s: NULL saved d_open; ifd (%s)\n", op, name);
			return ENXIO;
		}
		// Giant is taken around the open unless this thread owns it already, and is released only
		// if it was taken here; otherwise the caller would lose its own lock.
		const bool giant = !mtx_owned(&Giant);
		if (giant)
			mtx_lock(&Giant);
		// the open must not wait for carrier
		sc->sc_cflag[0] |= TERMIOS_CLOCAL;
		sc->sc_cflag[1] |= TERMIOS_CLOCAL;
		int err = saved_ucom_open(sc->sc_dev, UMODEM_FWRITE, 0, curthread);
		if (giant)
			mtx_unlock(&Giant);
		if (err != 0)
			return err;
		// Set after a successful open, so a failed one is tried again on the next write.
		md->md_opened = 1;
	}
	// For example, 1500 bytes against an output buffer of 1024 give *taken = 1024, and the caller
	// still has 476 to send.
	int n = len < sc->sc_obufsize ? len : sc->sc_obufsize;
	if (n <= 0)
		return 0;
	struct cdevsw *sw = dev_refthread(sc->sc_dev);
	if (sw == nullptr || sw->d_write == nullptr) {
		if (sw != nullptr)
			dev_relthread(sc->sc_dev);
		log(LOG_CRIT, "%s: called with NULL cdevsw ptr, ifd (%s)\n", op, name);
		return EINVAL;
	}
	struct iovec iov = { const_cast<void *>(buf), (uint32_t)n };
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = n;
	// The data lies in kernel memory, so the copy must not treat the address as a user one.
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_WRITE;
	uio.uio_td = curthread;
	int err = sw->d_write(sc->sc_dev, &uio, UMODEM_IO_NDELAY);
	dev_relthread(sc->sc_dev);
	if (err == 0)
		*taken = n;
	return err;
}

int umodem_call_connect(int port, int carrier)
{
	struct modem_ifd *md = umodem_get_ifd_from_port(port);
	if (md == nullptr) {
		log(LOG_CRIT, "%s: ifd not found for the port=%u\n", "umodem_call_connect", (unsigned)port);
		return EINVAL;
	}
	// Carrier changes go to the modem layer unaltered, and its result is returned to the serial
	// driver.
	return modem_call_connect(md, carrier);
}

int umodem_tx_done(int port)
{
	struct modem_ifd *md = umodem_get_ifd_from_port(port);
	if (md == nullptr) {
		log(LOG_CRIT, "%s: called with bad port number %u\n", "umodem_tx_done", (unsigned)port);
		return EINVAL;
	}
	return modem_tx_done(md);
}

// Runs the registration during the driver stage of startup.
SYSINIT(umodem, SI_SUB_DRIVERS, SI_ORDER_ANY, umodem_sysinit, nullptr);
