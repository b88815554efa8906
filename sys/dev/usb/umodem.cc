// The modem class driver. An interface of the communications class with
// abstract control and AT commands is a serial port of the modems' port
// type: its bulk pair is the line, its interrupt endpoint reports the
// carrier. The port is handed to the port type's methods through the
// serial registry; what the line brings in goes to their read callback,
// a finished write to their transmit-done, a carrier change to their
// call connect. The character device "ucom<port>" is how they write.
#include "sys/dev/usb/umodem.h"
#include "sys/dev/usb/ucom_devm.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/sys/abi/usb.h"
#include "sys/sys/bus.h"
#include "sys/sys/callout.h"
#include "sys/sys/conf.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/uio.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t UMODEM_PORTTYPE = 98;   // the modems' serial port type
constexpr int USB_MATCH_IFACECLASS = -40;
constexpr uint8_t UICLASS_CDC = 0x02, UISUBCLASS_ACM = 0x02, UIPROTO_AT = 0x01;
constexpr uint8_t UCDC_SET_CONTROL_LINE_STATE = 0x22;
constexpr uint16_t UCDC_LINE_DTR = 0x1, UCDC_LINE_RTS = 0x2;
constexpr uint32_t UMODEM_BUFSIZE = 512;     // one packet each way
constexpr uint32_t UMODEM_RING = 4096;       // writes wait here for the line
constexpr uint32_t UMODEM_READCB_MAX = 255;  // the read callback's largest count

struct umodem_softc {
	struct ucom_softc ucom;        // handed to the port type's methods
	device_t sc_dev;
	struct usbd_device *udev;
	struct usbd_interface *iface;
	int port;                      // -1: no port of the registry
	uint8_t bulkin, bulkout, intrin;
	struct usbd_pipe *inpipe, *outpipe, *intrpipe;
	struct usbd_xfer *inxfer, *outxfer;
	uint8_t *inbuf, *outbuf;
	uint8_t intrbuf[sizeof(struct ucdc_notification)];
	uint16_t line;                 // UCDC_LINE_*
	uint16_t sstate;               // the last serial state
	uint8_t gone, opened, writing, reading;
	uint8_t starting;              // a write is being started (its failure may complete it at once)
	uint8_t txdone_owed;           // a write completed where the methods could not be told
	struct callout retry;          // a failed pipe tried again, out of its completion
	struct mtx lock;               // the write ring
	uint8_t ring[UMODEM_RING];
	uint32_t rhead, rlen;
};

devclass_t umodem_devclass;
struct umodem_softc *umodem_ports[UCOM_MAX_PORTS];

struct ucomdev_methods *port_methods(struct umodem_softc *sc)
{
	return sc->port >= 0 ? get_uport_dev_methods(sc->port) : nullptr;
}

void umodem_set_line(struct umodem_softc *sc, uint16_t line)
{
	sc->line = line;
	if (sc->gone)
		return;
	struct usb_device_request req = {UT_WRITE | UT_CLASS | UT_INTERFACE, UCDC_SET_CONTROL_LINE_STATE, 0, 0, 0};
	le16enc(&req.wValue, line);
	le16enc(&req.wIndex, (uint16_t)sc->iface->idesc->bInterfaceNumber);
	// A timer may ask (a hang-up): never wait here.
	(void)usbd_do_request_async(sc->udev, &req, nullptr);
}

void umodem_modemctl(struct ucom_softc *ucom, uint32_t set, uint32_t clear)
{
	auto *sc = reinterpret_cast<struct umodem_softc *>(ucom);
	uint16_t line = sc->line;
	if (set & UCOM_LINE_DTR)
		line |= UCDC_LINE_DTR;
	if (clear & UCOM_LINE_DTR)
		line &= (uint16_t)~UCDC_LINE_DTR;
	if (line != sc->line)
		umodem_set_line(sc, line);
}

void umodem_read_start(struct umodem_softc *sc);
void umodem_write_start(struct umodem_softc *sc);

// A pipe's failure taken up again: the read restarted, the ring's next
// packet sent, a completion owed to the methods told.
void umodem_retry(void *arg)
{
	auto *sc = static_cast<struct umodem_softc *>(arg);
	if (sc->gone)
		return;
	umodem_read_start(sc);
	umodem_write_start(sc);
	mtx_lock(&sc->lock);
	bool tell = sc->txdone_owed && !sc->writing;
	if (tell)
		sc->txdone_owed = 0;
	mtx_unlock(&sc->lock);
	struct ucomdev_methods *m = port_methods(sc);
	if (tell && m != nullptr && m->tx_done != nullptr)
		(void)m->tx_done(sc->port);
}

void umodem_readcb(struct usbd_xfer *xfer, void *priv, uint32_t status)
{
	auto *sc = static_cast<struct umodem_softc *>(priv);
	sc->reading = 0;
	if (sc->gone || status == USBD_CANCELLED)
		return;
	uint32_t n = 0;
	usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
	if (status == USBD_STALLED)
		usbd_clear_endpoint_stall_async(sc->inpipe);
	if (status != USBD_NORMAL_COMPLETION && status != USBD_STALLED) {
		// A read that failed may have failed at its start, inside the
		// last one's completion: starting again here could recurse
		// without end.
		callout_reset(&sc->retry, hz / 10 + 1, umodem_retry, sc);
		return;
	}
	if (n > UMODEM_BUFSIZE)
		n = UMODEM_BUFSIZE;
	struct ucomdev_methods *m = port_methods(sc);
	for (uint32_t at = 0; status == USBD_NORMAL_COMPLETION && m != nullptr && m->readcb != nullptr && at < n;) {
		uint32_t k = n - at < UMODEM_READCB_MAX ? n - at : UMODEM_READCB_MAX;
		(void)m->readcb(sc->port, sc->inbuf + at, (int)k);
		at += k;
	}
	umodem_read_start(sc);
}

void umodem_read_start(struct umodem_softc *sc)
{
	if (sc->gone || sc->reading)
		return;
	sc->reading = 1;
	usbd_setup_xfer(sc->inxfer, sc->inpipe, sc, sc->inbuf, UMODEM_BUFSIZE, USBD_SHORT_XFER_OK | USBD_NO_COPY,
	    USBD_NO_TIMEOUT, umodem_readcb);
	uint32_t err = usbd_transfer(sc->inxfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
		sc->reading = 0;
}

void umodem_writecb(struct usbd_xfer *xfer, void *priv, uint32_t status)
{
	auto *sc = static_cast<struct umodem_softc *>(priv);
	if (sc->gone || status == USBD_CANCELLED) {
		sc->writing = 0;
		return;
	}
	if (status == USBD_STALLED)
		usbd_clear_endpoint_stall_async(sc->outpipe);
	mtx_lock(&sc->lock);
	sc->writing = 0;
	const bool inside = sc->starting;
	if (inside)
		sc->txdone_owed = 1;
	mtx_unlock(&sc->lock);
	if (inside) {
		// Failed at its start: the writer holds its device's lock, which
		// the transmit-done method takes. Told from the retry instead.
		callout_reset(&sc->retry, hz / 10 + 1, umodem_retry, sc);
		return;
	}
	umodem_write_start(sc);
	mtx_lock(&sc->lock);
	bool idle = !sc->writing;
	mtx_unlock(&sc->lock);
	struct ucomdev_methods *m = port_methods(sc);
	if (idle && m != nullptr && m->tx_done != nullptr)
		(void)m->tx_done(sc->port);
}

// The next packet of the ring, when none is on its way.
void umodem_write_start(struct umodem_softc *sc)
{
	mtx_lock(&sc->lock);
	if (sc->gone || sc->writing || sc->rlen == 0) {
		mtx_unlock(&sc->lock);
		return;
	}
	uint32_t n = sc->rlen < UMODEM_BUFSIZE ? sc->rlen : UMODEM_BUFSIZE;
	for (uint32_t i = 0; i < n; i++)
		sc->outbuf[i] = sc->ring[(sc->rhead + i) % UMODEM_RING];
	sc->rhead = (sc->rhead + n) % UMODEM_RING;
	sc->rlen -= n;
	sc->writing = 1;
	sc->starting = 1;
	mtx_unlock(&sc->lock);
	usbd_setup_xfer(sc->outxfer, sc->outpipe, sc, sc->outbuf, n, USBD_NO_COPY, USBD_NO_TIMEOUT, umodem_writecb);
	uint32_t err = usbd_transfer(sc->outxfer);
	mtx_lock(&sc->lock);
	sc->starting = 0;
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS)
		sc->writing = 0;
	mtx_unlock(&sc->lock);
}

void umodem_intr(struct usbd_xfer *xfer, void *priv, uint32_t status)
{
	auto *sc = static_cast<struct umodem_softc *>(priv);
	if (sc->gone || status == USBD_CANCELLED)
		return;
	if (status != USBD_NORMAL_COMPLETION) {
		if (status == USBD_STALLED)
			usbd_clear_endpoint_stall_async(sc->intrpipe);
		return;
	}
	uint32_t n = 0;
	usbd_get_xfer_status(xfer, nullptr, nullptr, &n, nullptr);
	uint16_t st;
	if (!umodem_serial_state(sc->intrbuf, n, &st))
		return;
	uint16_t was = sc->sstate;
	sc->sstate = st;
	struct ucomdev_methods *m = port_methods(sc);
	if (((was ^ st) & UCDC_N_SERIAL_DCD) && m != nullptr && m->callconnect != nullptr)
		(void)m->callconnect(sc->port, (st & UCDC_N_SERIAL_DCD) != 0);
}

// ---- The character device. ----

struct umodem_softc *dev_sc(struct cdev *dev)
{
	return dev != nullptr ? static_cast<struct umodem_softc *>(dev->si_drv1) : nullptr;
}

int ucom_open(struct cdev *dev, int, int, struct thread *)
{
	struct umodem_softc *sc = dev_sc(dev);
	if (sc == nullptr || sc->gone)
		return ENXIO;
	if (!sc->opened) {
		sc->opened = 1;
		umodem_set_line(sc, UCDC_LINE_DTR | UCDC_LINE_RTS);
	}
	return 0;
}

int ucom_close(struct cdev *dev, int, int, struct thread *)
{
	struct umodem_softc *sc = dev_sc(dev);
	if (sc == nullptr)
		return ENXIO;
	if (sc->opened) {
		sc->opened = 0;
		umodem_set_line(sc, 0);
	}
	return 0;
}

// Takes the whole write into the ring or none of it (EWOULDBLOCK): the
// modems count a write as taken whole, so a part taken would be bytes lost.
int ucom_write(struct cdev *dev, struct uio *uio, int)
{
	struct umodem_softc *sc = dev_sc(dev);
	if (sc == nullptr || sc->gone)
		return ENXIO;
	if (!sc->opened)
		return EIO;
	if (uio->uio_resid < 0 || uio->uio_resid > (int32_t)UMODEM_RING)
		return EINVAL;
	mtx_lock(&sc->lock);
	const bool room = (uint32_t)uio->uio_resid <= UMODEM_RING - sc->rlen;
	mtx_unlock(&sc->lock);
	if (!room)
		return EWOULDBLOCK;
	uint8_t tmp[UMODEM_BUFSIZE];
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		uint32_t n = (uint32_t)uio->uio_resid < sizeof(tmp) ? (uint32_t)uio->uio_resid : (uint32_t)sizeof(tmp);
		error = uiomove(tmp, (int)n, uio);
		if (error != 0)
			break;
		// Only this writer adds to the ring (the modem device's lock
		// serialises writes), so the room seen above is still there.
		mtx_lock(&sc->lock);
		for (uint32_t i = 0; i < n; i++)
			sc->ring[(sc->rhead + sc->rlen + i) % UMODEM_RING] = tmp[i];
		sc->rlen += n;
		mtx_unlock(&sc->lock);
	}
	umodem_write_start(sc);
	return error;
}

struct cdevsw ucom_cdevsw = {D_VERSION, 0, "ucom", ucom_open, ucom_close, nullptr, ucom_write, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, {}};

// ---- Probe, attach, detach. ----

int umodem_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	if (uaa == nullptr || uaa->iface == nullptr)
		return ENXIO;
	struct usb_interface_descriptor *id = usbd_get_interface_descriptor(uaa->iface);
	if (id == nullptr || id->bInterfaceClass != UICLASS_CDC || id->bInterfaceSubClass != UISUBCLASS_ACM ||
	    id->bInterfaceProtocol != UIPROTO_AT)
		return ENXIO;
	return USB_MATCH_IFACECLASS;
}

int umodem_detach(device_t self);

int umodem_attach(device_t self)
{
	auto *sc = static_cast<struct umodem_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	sc->sc_dev = self;
	sc->udev = uaa->device;
	sc->iface = uaa->iface;
	sc->port = -1;
	mtx_init(&sc->lock, "umodem", nullptr, MTX_DEF);
	callout_init(&sc->retry, 0);
	char *devinfo = static_cast<char *>(malloc(USBD_DEVINFO_SIZE, M_TEMP, M_WAITOK));
	usbd_devinfo(uaa->device, 0, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	free(devinfo, M_TEMP);
	struct usb_interface_descriptor *id = usbd_get_interface_descriptor(sc->iface);
	for (int i = 0; id != nullptr && i < id->bNumEndpoints; i++) {
		struct usb_endpoint_descriptor *ed = usbd_interface2endpoint_descriptor(sc->iface, (uint8_t)i);
		if (ed == nullptr)
			continue;
		uint8_t t = ed->bmAttributes & UE_XFERTYPE, a = ed->bEndpointAddress;
		if (t == UE_BULK && (a & UE_DIR_IN))
			sc->bulkin = a;
		else if (t == UE_BULK)
			sc->bulkout = a;
		else if (t == UE_INTERRUPT && (a & UE_DIR_IN))
			sc->intrin = a;
	}
	// A free port of the registry: the unit numbers may run past them.
	for (int p = 0; p < UCOM_MAX_PORTS && sc->port < 0; p++)
		if (umodem_ports[p] == nullptr)
			sc->port = p;
	if (sc->bulkin == 0 || sc->bulkout == 0 || sc->intrin == 0 || sc->port < 0) {
		device_printf(self, "%s\n", sc->port < 0 ? "no free serial port" : "missing endpoints");
		sc->port = -1;
		umodem_detach(self);
		return ENXIO;
	}
	umodem_ports[sc->port] = sc;
	if (usbd_open_pipe(sc->iface, sc->bulkin, USBD_EXCLUSIVE_USE, &sc->inpipe) != USBD_NORMAL_COMPLETION ||
	    usbd_open_pipe(sc->iface, sc->bulkout, USBD_EXCLUSIVE_USE, &sc->outpipe) != USBD_NORMAL_COMPLETION ||
	    usbd_open_pipe_intr(sc->iface, sc->intrin, USBD_SHORT_XFER_OK, &sc->intrpipe, sc, sc->intrbuf,
		sizeof(sc->intrbuf), umodem_intr, USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
		umodem_detach(self);
		return ENXIO;
	}
	sc->inxfer = usbd_alloc_xfer(sc->udev);
	sc->outxfer = usbd_alloc_xfer(sc->udev);
	if (sc->inxfer == nullptr || sc->outxfer == nullptr ||
	    (sc->inbuf = static_cast<uint8_t *>(usbd_alloc_buffer(sc->inxfer, UMODEM_BUFSIZE))) == nullptr ||
	    (sc->outbuf = static_cast<uint8_t *>(usbd_alloc_buffer(sc->outxfer, UMODEM_BUFSIZE))) == nullptr) {
		umodem_detach(self);
		return ENXIO;
	}
	sc->ucom.sc_obufsize = (int)UMODEM_BUFSIZE;
	sc->ucom.sc_modemctl = umodem_modemctl;
	sc->ucom.sc_drv = sc;
	sc->ucom.sc_dev = make_dev(&ucom_cdevsw, sc->port, 0, 0, 0600, "ucom%d", sc->port);
	if (sc->ucom.sc_dev == nullptr) {
		umodem_detach(self);
		return ENXIO;
	}
	sc->ucom.sc_dev->si_drv1 = sc;
	umodem_read_start(sc);
	// The port is the modem's from here: it answers calls before the
	// first write opens the device, and a hang-up's DTR drop must show.
	umodem_set_line(sc, UCDC_LINE_DTR | UCDC_LINE_RTS);
	ucom_open_bitmap[sc->port].porttype = UMODEM_PORTTYPE;
	ucom_open_bitmap[sc->port].ctx = &sc->ucom;
	// This port only: the ports already attached stay as they are.
	struct ucomdev_methods *m = get_ucomdev_methods(UMODEM_PORTTYPE);
	if (m != nullptr && m->ifd_add != nullptr && m->ifd_add(sc->port, &sc->ucom) == 0)
		m->nattached++;
	return 0;
}

int umodem_detach(device_t self)
{
	auto *sc = static_cast<struct umodem_softc *>(device_get_softc(self));
	sc->gone = 1;
	callout_drain(&sc->retry);
	if (sc->port >= 0) {
		struct ucomdev_methods *m = port_methods(sc);
		if (m == nullptr)
			m = get_ucomdev_methods(UMODEM_PORTTYPE);
		if (ucom_open_bitmap[sc->port].open && m != nullptr && m->ifd_delete != nullptr) {
			(void)m->ifd_delete(sc->port);
			if (m->nattached > 0)
				m->nattached--;
		}
		ucom_open_bitmap[sc->port].porttype = 0;
		ucom_open_bitmap[sc->port].ctx = nullptr;
	}
	if (sc->intrpipe != nullptr) {
		usbd_abort_pipe(sc->intrpipe);
		usbd_close_pipe(sc->intrpipe);
		sc->intrpipe = nullptr;
	}
	if (sc->inpipe != nullptr)
		usbd_abort_pipe(sc->inpipe);
	if (sc->outpipe != nullptr)
		usbd_abort_pipe(sc->outpipe);
	if (sc->inxfer != nullptr)
		usbd_free_xfer(sc->inxfer);
	if (sc->outxfer != nullptr)
		usbd_free_xfer(sc->outxfer);
	sc->inxfer = sc->outxfer = nullptr;
	if (sc->inpipe != nullptr)
		usbd_close_pipe(sc->inpipe);
	if (sc->outpipe != nullptr)
		usbd_close_pipe(sc->outpipe);
	sc->inpipe = sc->outpipe = nullptr;
	if (sc->ucom.sc_dev != nullptr) {
		destroy_dev(sc->ucom.sc_dev);
		sc->ucom.sc_dev = nullptr;
	}
	if (sc->port >= 0 && umodem_ports[sc->port] == sc)
		umodem_ports[sc->port] = nullptr;
	sc->port = -1;
	if (mtx_initialized(&sc->lock))
		mtx_destroy(&sc->lock);
	return 0;
}

struct kobj_method_entry umodem_methods[] = {
	KOBJMETHOD(device_probe, umodem_match),
	KOBJMETHOD(device_attach, umodem_attach),
	KOBJMETHOD(device_detach, umodem_detach),
	KOBJMETHOD_END,
};

driver_t umodem_driver = {"umodem", umodem_methods, sizeof(struct umodem_softc), nullptr, 0, nullptr};

} // namespace

bool umodem_serial_state(const uint8_t *buf, uint32_t len, uint16_t *state)
{
	struct ucdc_notification n;
	if (buf == nullptr || len < sizeof(n))
		return false;
	memcpy(&n, buf, sizeof(n));
	if (n.bmRequestType != UCDC_NOTIFICATION || n.bNotification != UCDC_N_SERIAL_STATE ||
	    le16dec(n.wLength) != sizeof(n.data))
		return false;
	*state = le16dec(n.data);
	return true;
}

DRIVER_MODULE(umodem, uhub, umodem_driver, umodem_devclass, usbd_driver_load, nullptr);
