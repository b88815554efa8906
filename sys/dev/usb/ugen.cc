// The generic driver: any device no other driver claimed, reached by user
// programs through a control node (descriptors, configuration, requests)
// and one node per endpoint number (bulk and interrupt reads and writes).
// Isochronous endpoints are refused: the controller carries none.
#include "sys/conf.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/ioflag.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Gives user programs raw access to a USB device through a control node and one node per endpoint
// number. Attach selects a configuration, ugen_fill_iface records its endpoints by number and
// direction, and ugen_make_devnodes creates the nodes. Opening a data node opens a pipe for each
// requested direction; interrupt input then flows from ugenintr through a queue to ugenread, while
// bulk data moves directly during the call. Changing the configuration or an alternate setting
// replaces nodes and records, so it is refused while affected endpoints are open. The sc_dying
// flag turns callers away once detach begins.
#define USB_IOCTL(name, value)
// Each USB_GIOCTL entry in the list becomes a constant that can serve as a case label, and
// USB_IOCTL entries expand to nothing.
#define USB_GIOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/usb.def"
#undef USB_IOCTL
#undef USB_GIOCTL

namespace {

constexpr int USB_MAX_ENDPOINTS = 16;
// These index the second dimension of sc_endpoints, and the direction loops rely on OUT being 0
// and IN being 1.
constexpr int OUT = 0, IN = 1;
// State bits of an endpoint: a reader is asleep on the interrupt queue, and short bulk reads are
// accepted.
constexpr int UGEN_ASLP = 0x02, UGEN_SHORT_OK = 0x04;
constexpr int UGEN_BBSIZE = 1024;
constexpr int UGEN_IBSIZE = 1020;   // the interrupt input queue
// Bytes moved per step from the interrupt queue to the reader, through a buffer on the stack.
constexpr int UGEN_CHUNK = 128;

// The interrupt input queue: bytes in order, the oldest dropped never (a
// full queue refuses what does not fit, as a character list does).
struct ugen_queue {
	// The ring holds count bytes beginning at start, wrapping at size.
	uint8_t *buf;
	int size, start, count;
};

struct ugen_softc;

// One direction of one endpoint number. A non-null edesc means the current setting has the
// endpoint, and a non-null pipeh means it is open. The pointers edesc and iface refer to the USB
// layer's own data and have to be renewed when the setting changes.
struct ugen_endpoint {
	struct ugen_softc *sc;
	struct cdev *dev;
	struct usb_endpoint_descriptor *edesc;
	struct usbd_interface *iface;
	int state;
	struct usbd_pipe *pipeh;
	struct ugen_queue q;
	struct selinfo rsel;
	// Allocated with the queue's storage for interrupt input alone; for other endpoints both stay
	// null, and freeing null does nothing.
	uint8_t *ibuf;      // one packet of interrupt input
	uint32_t ibuflen;   // its size: what a completion may carry
	uint32_t timeout;
};

struct ugen_softc {
	device_t sc_dev;
	struct usbd_device *sc_udev;
	struct cdev *sc_ctldev;
	// One flag per endpoint number covers both directions, so a node has one opener at a time: a
	// program that needs to read and write opens it once for both.
	uint8_t sc_is_open[USB_MAX_ENDPOINTS];
	struct ugen_endpoint sc_endpoints[USB_MAX_ENDPOINTS][2];
	// Set before teardown starts, or when attach fails. Open, read, write and poll test it first.
	uint8_t sc_dying;
};

devclass_t ugen_devclass;

// The unit sits above four bits of endpoint number: unit 2, endpoint 3 is minor 0x23. Endpoint 0
// is the control node.
int UGENUNIT(struct cdev *d) { return (dev2unit(d) >> 4) & 0xfff; }
int UGENENDPOINT(struct cdev *d) { return dev2unit(d) & 0xf; }

struct ugen_softc *ugen_softc_of(struct cdev *d)
{
	device_t dv = devclass_get_device(ugen_devclass, UGENUNIT(d));
	return dv != nullptr ? static_cast<struct ugen_softc *>(device_get_softc(dv)) : nullptr;
}

void q_put(struct ugen_queue *q, const uint8_t *p, int n)
{
	for (int i = 0; i < n && q->count < q->size; i++) {
		// With size 1020, start 1000 and count 30 the next byte goes to index 10.
		q->buf[(q->start + q->count) % q->size] = p[i];
		q->count++;
	}
}

// Returns the number of bytes taken, which is less than n when the queue runs dry.
int q_get(struct ugen_queue *q, uint8_t *p, int n)
{
	int i = 0;
	for (; i < n && q->count > 0; i++) {
		p[i] = q->buf[q->start];
		q->start = (q->start + 1) % q->size;
		q->count--;
	}
	return i;
}

// Separates a signal and an expired time limit from the remaining failures, which all become EIO.
int ugen_xfer_error(uint32_t err)
{
	if (err == USBD_INTERRUPTED)
		return EINTR;
	if (err == USBD_TIMEOUT)
		return ETIMEDOUT;
	return EIO;
}

d_open_t ugenopen;
d_close_t ugenclose;
d_rdwr_t ugenread, ugenwrite;
d_ioctl_t ugenioctl;
d_poll_t ugenpoll;
d_purge_t ugenpurge;

// The control node has no read, write or poll entry; its work is done by ioctl.
struct cdevsw ugenctl_cdevsw = {D_VERSION, SW_NEEDGIANT, "ugenctl", ugenopen, ugenclose, nullptr, nullptr, ugenioctl,
	nullptr, nullptr, nullptr, ugenpurge, nullptr, {}};
struct cdevsw ugen_cdevsw = {D_VERSION, SW_NEEDGIANT, "ugen", ugenopen, ugenclose, ugenread, ugenwrite, ugenioctl,
	ugenpoll, nullptr, nullptr, ugenpurge, nullptr, {}};

void ugen_destroy_devnodes(struct ugen_softc *sc)
{
	for (int e = 1; e < USB_MAX_ENDPOINTS; e++) {
		// Both directions share one node, so it is destroyed once and then cleared in both
		// records.
		struct cdev *d = sc->sc_endpoints[e][IN].dev != nullptr ? sc->sc_endpoints[e][IN].dev
									  : sc->sc_endpoints[e][OUT].dev;
		if (d != nullptr)
			destroy_dev(d);
		sc->sc_endpoints[e][IN].dev = sc->sc_endpoints[e][OUT].dev = nullptr;
	}
}

void ugen_make_devnodes(struct ugen_softc *sc)
{
	int unit = device_get_unit(sc->sc_dev);
	for (int e = 1; e < USB_MAX_ENDPOINTS; e++) {
		// A number gets a node if either direction exists. One that already has a node is passed
		// over, so this can run again after part of the records changed.
		if (sc->sc_endpoints[e][IN].sc == nullptr && sc->sc_endpoints[e][OUT].sc == nullptr)
			continue;
		if (sc->sc_endpoints[e][IN].dev != nullptr || sc->sc_endpoints[e][OUT].dev != nullptr)
			continue;
		struct cdev *d = make_dev(&ugen_cdevsw, (unit << 4) | e, 0, 5, 0644, "%s.%d",
		    device_get_nameunit(sc->sc_dev), e);
		// Tying the data node to the control node makes it go away with that node, which therefore
		// has to be created first.
		if (d != nullptr && sc->sc_ctldev != nullptr)
			dev_depends(sc->sc_ctldev, d);
		sc->sc_endpoints[e][IN].dev = sc->sc_endpoints[e][OUT].dev = d;
	}
}

// Fill the endpoint records of one interface from its current setting.
void ugen_fill_iface(struct ugen_softc *sc, struct usbd_interface *iface)
{
	uint8_t nendpt;
	if (usbd_endpoint_count(iface, &nendpt) != USBD_NORMAL_COMPLETION)
		panic("ugen_set_config: endpoint count failed");
	for (int i = 0; i < nendpt; i++) {
		struct usb_endpoint_descriptor *ed = usbd_interface2endpoint_descriptor(iface, (uint8_t)i);
		if (ed == nullptr)
			continue;
		// The address byte holds number and direction: 0x81 is endpoint 1, IN, and 0x02 is
		// endpoint 2, OUT.
		int e = ed->bEndpointAddress & UE_ADDR;
		int dir = (ed->bEndpointAddress & UE_DIR_IN) ? IN : OUT;
		struct ugen_endpoint *sce = &sc->sc_endpoints[e][dir];
		sce->sc = sc;
		sce->edesc = ed;
		sce->iface = iface;
	}
}

// Switches the configuration and rebuilds the records, but creates no nodes; the caller follows
// with ugen_make_devnodes. An open data endpoint gives USBD_IN_USE before anything has changed.
// The control node does not count, since the request itself arrives through it.
uint32_t ugen_set_config(struct ugen_softc *sc, int configno)
{
	struct usbd_device *dev = sc->sc_udev;
	for (int e = 1; e < USB_MAX_ENDPOINTS; e++)
		if (sc->sc_is_open[e])
			return USBD_IN_USE;
	// If the device already has this configuration the request is skipped, yet the records are
	// still rebuilt below.
	if (dev->config != configno) {
		uint32_t err = usbd_set_config_no(dev, configno, 1);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
	}
	ugen_destroy_devnodes(sc);
	for (int e = 0; e < USB_MAX_ENDPOINTS; e++)
		for (int dir = OUT; dir <= IN; dir++) {
			struct ugen_endpoint *sce = &sc->sc_endpoints[e][dir];
			// These three are cleared because they describe the old configuration. The timeout
			// survives, so a limit set for control requests stays in force.
			sce->sc = nullptr;
			sce->edesc = nullptr;
			sce->iface = nullptr;
		}
	// Configuration 0 means unconfigured: the device has no interfaces, and the records stay
	// empty.
	if (configno == 0)
		return USBD_NORMAL_COMPLETION;
	uint8_t niface;
	if (usbd_interface_count(dev, &niface) != USBD_NORMAL_COMPLETION)
		panic("ugen_set_config: interface count failed");
	for (int i = 0; i < niface; i++) {
		struct usbd_interface *iface;
		if (usbd_device2interface_handle(dev, (uint8_t)i, &iface) != USBD_NORMAL_COMPLETION)
			panic("ugen_set_config: can't obtain interface handle");
		ugen_fill_iface(sc, iface);
	}
	return USBD_NORMAL_COMPLETION;
}

// Called by the USB layer when an interrupt input transfer ends. It moves the packet from ibuf to
// the queue and then notifies readers and pollers, in that order, so that whoever wakes finds the
// bytes.
void ugenintr(struct usbd_xfer *xfer, void *addr, uint32_t status)
{
	auto *sce = static_cast<struct ugen_endpoint *>(addr);
	if (status == USBD_STALLED) {
		// A stalled endpoint delivers nothing until the stall is cleared. The asynchronous form is
		// used because a completion callback must not sleep.
		usbd_clear_endpoint_stall_async(sce->pipeh);
		return;
	}
	if (status != USBD_NORMAL_COMPLETION)
		return;
	uint32_t count;
	usbd_get_xfer_status(xfer, nullptr, nullptr, &count, nullptr);
	// Never more than the packet buffer holds, whatever the transfer says.
	count = MIN(count, sce->ibuflen);
	q_put(&sce->q, sce->ibuf, (int)count);
	// The flag spares the wakeup when nobody sleeps. The reader sets it again if it has to wait
	// once more.
	if (sce->state & UGEN_ASLP) {
		sce->state &= ~UGEN_ASLP;
		wakeup(sce);
	}
	selwakeuppri(&sce->rsel, PZERO);
}

int ugenopen(struct cdev *dev, int flag, int, struct thread *)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	int endpt = UGENENDPOINT(dev);
	if (sc == nullptr || sc->sc_dying)
		return ENXIO;
	if (sc->sc_is_open[endpt])
		return EBUSY;
	if (endpt == 0) {
		sc->sc_is_open[0] = 1;
		return 0;
	}
	// Both requested directions are checked before any pipe is opened, because the loop below uses
	// edesc without a test.
	if ((flag & FWRITE) && sc->sc_endpoints[endpt][OUT].edesc == nullptr)
		return ENXIO;
	if ((flag & FREAD) && sc->sc_endpoints[endpt][IN].edesc == nullptr)
		return ENXIO;
	for (int dir = OUT; dir <= IN; dir++) {
		if (!(flag & (dir == OUT ? FWRITE : FREAD)))
			continue;
		struct ugen_endpoint *sce = &sc->sc_endpoints[endpt][dir];
		// Each open starts without short transfers and without a time limit, so ioctl settings for
		// a data endpoint have to follow the open.
		sce->state = 0;
		sce->timeout = USBD_NO_TIMEOUT;
		struct usb_endpoint_descriptor *ed = sce->edesc;
		switch (ed->bmAttributes & UE_XFERTYPE) {
		case UE_CONTROL:
			sce->timeout = USBD_DEFAULT_TIMEOUT;
			return EINVAL;
		case UE_BULK:
			if (usbd_open_pipe(sce->iface, ed->bEndpointAddress, 0, &sce->pipeh) != USBD_NORMAL_COMPLETION)
				return EIO;
			break;
		case UE_INTERRUPT:
			if (dir == OUT) {
				if (usbd_open_pipe(sce->iface, ed->bEndpointAddress, 0, &sce->pipeh) !=
				    USBD_NORMAL_COMPLETION)
					return EIO;
				break;
			}
			{
				// The low eleven bits are the packet size and the higher ones have another
				// meaning: 0x1400 gives 1024. A size of 0 is refused, as no packet could be
				// received.
				uint32_t isize = le16dec(&ed->wMaxPacketSize) & 0x7ff;
				if (isize == 0)
					return EINVAL;
				sce->ibuf = static_cast<uint8_t *>(malloc(isize, M_USBDEV, M_WAITOK));
				sce->ibuflen = isize;
				// Queue and packet buffer must be ready before the pipe is opened, since ugenintr
				// can run as soon as transfers start.
				sce->q.buf = static_cast<uint8_t *>(malloc(UGEN_IBSIZE, M_USBDEV, M_WAITOK));
				sce->q.size = UGEN_IBSIZE;
				sce->q.start = sce->q.count = 0;
				if (usbd_open_pipe_intr(sce->iface, ed->bEndpointAddress, USBD_SHORT_XFER_OK, &sce->pipeh, sce,
					sce->ibuf, isize, ugenintr, USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
					// Nothing uses the buffers when the pipe did not open. The pointers are
					// cleared too, because detach frees whatever they hold.
					free(sce->ibuf, M_USBDEV);
					free(sce->q.buf, M_USBDEV);
					sce->ibuf = nullptr;
					sce->q.buf = nullptr;
					return EIO;
				}
			}
			break;
		// Isochronous endpoints end up here.
		default:
			return EINVAL;
		}
	}
	sc->sc_is_open[endpt] = 1;
	return 0;
}

int ugenclose(struct cdev *dev, int flag, int, struct thread *)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	int endpt = UGENENDPOINT(dev);
	if (sc == nullptr)
		return 0;
	if (endpt == 0) {
		sc->sc_is_open[0] = 0;
		return 0;
	}
	for (int dir = OUT; dir <= IN; dir++) {
		// Handles the directions named in the flag, the same test as in ugenopen.
		if (!(flag & (dir == OUT ? FWRITE : FREAD)))
			continue;
		struct ugen_endpoint *sce = &sc->sc_endpoints[endpt][dir];
		if (sce->pipeh == nullptr)
			continue;
		// Aborting first ends the outstanding transfers, so ugenintr cannot write to the buffers
		// freed below.
		usbd_abort_pipe(sce->pipeh);
		usbd_close_pipe(sce->pipeh);
		sce->pipeh = nullptr;
		free(sce->q.buf, M_USBDEV);
		sce->q.buf = nullptr;
		sce->q.count = 0;
		free(sce->ibuf, M_USBDEV);
		sce->ibuf = nullptr;
		sce->ibuflen = 0;
	}
	sc->sc_is_open[endpt] = 0;
	return 0;
}

// The open endpoint of a data node in one direction, for a read or write.
int ugen_data_endpoint(struct cdev *dev, int dir, struct ugen_softc **scp, struct ugen_endpoint **scep)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	int endpt = UGENENDPOINT(dev);
	if (sc == nullptr || sc->sc_dying)
		return ENXIO;
	if (endpt == 0)
		return ENODEV;
	struct ugen_endpoint *sce = &sc->sc_endpoints[endpt][dir];
	// The node may be open in the other direction only: reading one opened just for writing gives
	// EIO. Callers depend on both pointers being non-null afterwards.
	if (sce->edesc == nullptr || sce->pipeh == nullptr)
		return EIO;
	*scp = sc;
	*scep = sce;
	return 0;
}

int ugenread(struct cdev *dev, struct uio *uio, int flag)
{
	struct ugen_softc *sc = nullptr;
	struct ugen_endpoint *sce = nullptr;
	int error = ugen_data_endpoint(dev, IN, &sc, &sce);
	if (error != 0)
		return error;
	switch (sce->edesc->bmAttributes & UE_XFERTYPE) {
	case UE_INTERRUPT: {
		// The count is tested again after every sleep, since a wakeup alone does not prove that
		// data came. The sleep has no time limit, so USB_SET_TIMEOUT does not affect interrupt
		// reads, but a signal ends it.
		while (sce->q.count == 0) {
			if (flag & IO_NDELAY)
				return EWOULDBLOCK;
			sce->state |= UGEN_ASLP;
			error = tsleep(sce, PZERO | PCATCH, "ugenri", 0);
			// Detach and purge wake the reader without data; the flag turns that into an error
			// instead of another sleep.
			if (sc->sc_dying)
				error = EIO;
			if (error != 0) {
				sce->state &= ~UGEN_ASLP;
				return error;
			}
		}
		uint8_t buf[UGEN_CHUNK];
		// Returns what is queued without waiting for the full request: 300 queued bytes go out as
		// 128, 128 and 44.
		while (sce->q.count > 0 && uio->uio_resid > 0 && error == 0) {
			int n = q_get(&sce->q, buf, MIN((int)uio->uio_resid, UGEN_CHUNK));
			error = uiomove(buf, n, uio);
		}
		return error;
	}
	case UE_BULK: {
		struct usbd_xfer *xfer = usbd_alloc_xfer(sc->sc_udev);
		if (xfer == nullptr)
			return ENOMEM;
		auto *buf = static_cast<uint8_t *>(malloc(UGEN_BBSIZE, M_TEMP, M_WAITOK));
		// Reads in pieces of up to 1024 bytes: a request for 2500 becomes 1024, 1024 and 452. A
		// piece that comes back short ends the read, so if the second one brings 300 bytes the
		// caller gets 1324.
		while (uio->uio_resid > 0 && error == 0) {
			uint32_t n = MIN((uint32_t)uio->uio_resid, (uint32_t)UGEN_BBSIZE);
			uint32_t tn = n;
			uint32_t err = usbd_bulk_transfer(xfer, sce->pipeh,
			    (sce->state & UGEN_SHORT_OK) ? USBD_SHORT_XFER_OK : 0, sce->timeout, buf, &tn, "ugenrb");
			if (err != USBD_NORMAL_COMPLETION) {
				error = ugen_xfer_error(err);
				// Leaves the loop instead of returning, so that the buffer and the transfer are
				// released below.
				break;
			}
			// The transfer never reports more than it was given room for.
			tn = MIN(tn, n);
			error = uiomove(buf, (int)tn, uio);
			if (tn < n)
				break;
		}
		free(buf, M_TEMP);
		usbd_free_xfer(xfer);
		return error;
	}
	default:
		return ENXIO;
	}
}

int ugenwrite(struct cdev *dev, struct uio *uio, int)
{
	struct ugen_softc *sc = nullptr;
	struct ugen_endpoint *sce = nullptr;
	if (int e = ugen_data_endpoint(dev, OUT, &sc, &sce))
		return e;
	int type = sce->edesc->bmAttributes & UE_XFERTYPE;
	if (type != UE_BULK && type != UE_INTERRUPT)
		return ENXIO;
	// Bulk data goes out in 1024-byte pieces, interrupt data one packet at a time: 20 bytes for an
	// 8-byte endpoint become 8, 8 and 4.
	uint32_t piece = type == UE_BULK ? UGEN_BBSIZE : (le16dec(&sce->edesc->wMaxPacketSize) & 0x7ff);
	if (piece == 0)
		return EINVAL;
	struct usbd_xfer *xfer = usbd_alloc_xfer(sc->sc_udev);
	if (xfer == nullptr)
		return EIO;
	auto *buf = static_cast<uint8_t *>(malloc(piece, M_TEMP, M_WAITOK));
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		uint32_t n = MIN((uint32_t)uio->uio_resid, piece);
		// The user's bytes are copied to kernel memory before the transfer; if the copy fails,
		// that piece is not sent.
		error = uiomove(buf, (int)n, uio);
		if (error != 0)
			break;
		uint32_t err = type == UE_BULK ? usbd_bulk_transfer(xfer, sce->pipeh, 0, sce->timeout, buf, &n, "ugenwb")
					       : usbd_intr_transfer(xfer, sce->pipeh, 0, sce->timeout, buf, &n, "ugenwi");
		if (err != USBD_NORMAL_COMPLETION)
			error = ugen_xfer_error(err);
	}
	free(buf, M_TEMP);
	usbd_free_xfer(xfer);
	return error;
}

int ugenpoll(struct cdev *dev, int events, struct thread *td)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	if (sc == nullptr || sc->sc_dying)
		return POLLERR;
	int endpt = UGENENDPOINT(dev);
	struct ugen_endpoint *sce = &sc->sc_endpoints[endpt][IN];
	if (endpt == 0 || sce->edesc == nullptr || sce->pipeh == nullptr)
		return 0;
	switch (sce->edesc->bmAttributes & UE_XFERTYPE) {
	case UE_INTERRUPT:
		if (events & (POLLIN | POLLRDNORM)) {
			if (sce->q.count > 0)
				return events & (POLLIN | POLLRDNORM);
			// With nothing queued the thread is recorded here, and the selwakeuppri call in
			// ugenintr makes it poll again.
			selrecord(td, &sce->rsel);
		}
		return 0;
	case UE_BULK:
		// Bulk endpoints count as ready because a transfer does not start until read or write is
		// called, so there is no queue to inspect.
		return events & (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
	default:
		return 0;
	}
}

void ugenpurge(struct cdev *dev)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	if (sc == nullptr)
		return;
	struct ugen_endpoint *sce = &sc->sc_endpoints[UGENENDPOINT(dev)][IN];
	// Aborting the pipe makes a reader that is waiting in a bulk transfer return.
	if (sce->pipeh != nullptr)
		usbd_abort_pipe(sce->pipeh);
	// An interrupt reader asleep on its queue sees the device dying.
	wakeup(sce);
}

// The configuration descriptor of an index (-1 the current one), whole;
// the caller frees it.
struct usb_config_descriptor *ugen_get_cdesc(struct ugen_softc *sc, int index, int *lenp)
{
	if (index == USB_CURRENT_CONFIG_INDEX) {
		struct usb_config_descriptor *cur = usbd_get_config_descriptor(sc->sc_udev);
		if (cur == nullptr)
			return nullptr;
		int len = le16dec(&cur->wTotalLength);
		// The USB layer keeps its descriptor, so a copy is made and the caller can free the result
		// for either kind of index.
		auto *cd = static_cast<struct usb_config_descriptor *>(malloc((size_t)len, M_TEMP, M_WAITOK));
		memcpy(cd, cur, (size_t)len);
		*lenp = len;
		return cd;
	}
	usb_dma_stackbuf<struct usb_config_descriptor> cdb {};
	// Two steps: the fixed header tells the total length, then the whole descriptor is fetched
	// into a buffer of that size.
	if (usbd_get_config_desc(sc->sc_udev, index, &cdb.v) != USBD_NORMAL_COMPLETION)
		return nullptr;
	int len = le16dec(&cdb.v.wTotalLength);
	// Callers copy the fixed header out of the result, so a total length below its size is
	// refused.
	if (len < USB_CONFIG_DESCRIPTOR_SIZE)
		return nullptr;
	auto *cd = static_cast<struct usb_config_descriptor *>(malloc((size_t)len, M_TEMP, M_WAITOK));
	// The device answers twice and may give a different length the second time. Later searches go
	// by the length inside the descriptor, so it has to equal the size allocated.
	if (usbd_get_config_desc_full(sc->sc_udev, index, cd, len) != USBD_NORMAL_COMPLETION ||
	    le16dec(&cd->wTotalLength) != len) {
		free(cd, M_TEMP);
		return nullptr;
	}
	*lenp = len;
	return cd;
}

// Returns -1 when the interface does not exist; callers treat a negative setting as not found.
int ugen_get_alt_index(struct ugen_softc *sc, int ifaceidx)
{
	struct usbd_interface *iface;
	if (usbd_device2interface_handle(sc->sc_udev, (uint8_t)ifaceidx, &iface) != USBD_NORMAL_COMPLETION)
		return -1;
	return usbd_get_interface_altindex(iface);
}

// A configuration's descriptor and the alternate setting a request names
// (the current one for the current configuration's "current" index).
struct usb_config_descriptor *ugen_cdesc_alt(struct ugen_softc *sc, int config_index, int iface_index,
    int alt_index, int *altp)
{
	int len = 0;
	struct usb_config_descriptor *cd = ugen_get_cdesc(sc, config_index, &len);
	if (cd == nullptr)
		return nullptr;
	*altp = config_index == USB_CURRENT_CONFIG_INDEX && alt_index == USB_CURRENT_ALT_INDEX
	    ? ugen_get_alt_index(sc, iface_index)
	    : alt_index;
	return cd;
}

// Passes one control request from the user to the device through a kernel buffer. Data is copied
// in before a write and out after a read, limited to the length the device returned. Configuration
// and interface changes are refused here because the ioctls for them also rebuild the endpoint
// records.
int ugen_do_request(struct ugen_softc *sc, struct usb_ctl_request *ur)
{
	uint16_t len = le16dec(&ur->ucr_request.wLength);
	uint8_t type = ur->ucr_request.bmRequestType, r = ur->ucr_request.bRequest;
	// Requests that would take the device from under its records.
	if ((type == (UT_WRITE | UT_DEVICE) && r == UR_SET_ADDRESS) ||
	    (type == (UT_WRITE | UT_DEVICE) && r == UR_SET_CONFIG) ||
	    (type == (UT_WRITE | UT_INTERFACE) && r == UR_SET_INTERFACE))
		return EINVAL;
	if (len > 32767)
		return EINVAL;
	void *ptr = nullptr;
	int error = 0;
	if (len != 0) {
		ptr = malloc(len, M_TEMP, M_WAITOK | M_ZERO);   // a no-copy answer leaves it as it is
		if (!(type & UT_READ) && (error = copyin(ur->ucr_data, ptr, len)) != 0) {
			free(ptr, M_TEMP);
			return error;
		}
	}
	int actlen = 0;
	// The IN record of endpoint 0 holds the limit set by USB_SET_TIMEOUT on the control node. It
	// is 0 after attach, which selects the default.
	uint32_t timeout = sc->sc_endpoints[0][IN].timeout;
	uint32_t err = usbd_do_request_flags(sc->sc_udev, &ur->ucr_request, ptr, (uint16_t)ur->ucr_flags, &actlen,
	    timeout != 0 ? timeout : USBD_DEFAULT_TIMEOUT);
	// The reported length bounds the copy to the user, so a value outside the buffer is replaced
	// by the buffer's length.
	if (actlen < 0 || actlen > len)
		actlen = len;
	// Filled in even when the request fails.
	ur->ucr_actlen = actlen;
	if (err != USBD_NORMAL_COMPLETION)
		error = EIO;
	else if ((type & UT_READ) && actlen != 0)
		error = copyout(ptr, ur->ucr_data, (size_t)actlen);
	free(ptr, M_TEMP);
	return error;
}

// Handles the commands of the control node. The argument at addr is already in kernel memory, but
// pointers inside it, such as ufd_data and ucr_data, are user addresses and need copyin or
// copyout. Commands that can change the device require the node to be open for writing and give
// EPERM otherwise.
int ugen_ctl_ioctl(struct ugen_softc *sc, u_long cmd, void *addr, int flag)
{
	struct usbd_device *dev = sc->sc_udev;
	switch (cmd) {
	case USB_GET_CONFIG: {
		usb_dma_stackbuf<uint8_t> conf {};
		if (usbd_get_config(dev, &conf.v) != USBD_NORMAL_COMPLETION)
			return EIO;
		*static_cast<int32_t *>(addr) = conf.v;
		return 0;
	}
	case USB_SET_CONFIG: {
		if (!(flag & FWRITE))
			return EPERM;
		uint32_t err = ugen_set_config(sc, *static_cast<int32_t *>(addr));
		if (err == USBD_IN_USE)
			return EBUSY;
		if (err != USBD_NORMAL_COMPLETION)
			return EIO;
		// The old nodes were destroyed with the old records, so the new endpoints need theirs.
		ugen_make_devnodes(sc);
		return 0;
	}
	case USB_GET_ALTINTERFACE: {
		auto *ai = static_cast<struct usb_alt_interface *>(addr);
		struct usbd_interface *iface;
		if (usbd_device2interface_handle(dev, (uint8_t)ai->uai_interface_index, &iface) !=
		    USBD_NORMAL_COMPLETION || ai->uai_interface_index < 0)
			return EINVAL;
		struct usb_interface_descriptor *id = usbd_get_interface_descriptor(iface);
		if (id == nullptr)
			return EIO;
		ai->uai_alt_no = id->bAlternateSetting;
		return 0;
	}
	case USB_SET_ALTINTERFACE: {
		if (!(flag & FWRITE))
			return EPERM;
		auto *ai = static_cast<struct usb_alt_interface *>(addr);
		struct usbd_interface *iface;
		if (ai->uai_interface_index < 0 ||
		    usbd_device2interface_handle(dev, (uint8_t)ai->uai_interface_index, &iface) != USBD_NORMAL_COMPLETION)
			return EINVAL;
		// An open pipe would be left on an endpoint that the new setting may lack, so the change
		// is refused while an endpoint number of this interface is open.
		for (int e = 1; e < USB_MAX_ENDPOINTS; e++)
			for (int dir = OUT; dir <= IN; dir++)
				if (sc->sc_endpoints[e][dir].iface == iface && sc->sc_is_open[e])
					return EINVAL;
		if (usbd_set_interface(iface, ai->uai_alt_no) != USBD_NORMAL_COMPLETION)
			return EINVAL;
		ugen_destroy_devnodes(sc);
		for (int e = 0; e < USB_MAX_ENDPOINTS; e++)
			for (int dir = OUT; dir <= IN; dir++) {
				struct ugen_endpoint *sce = &sc->sc_endpoints[e][dir];
				// Records of the other interfaces keep their contents, and ugen_make_devnodes
				// gives them nodes again along with the new ones.
				if (sce->iface == iface) {
					sce->sc = nullptr;
					sce->edesc = nullptr;
					sce->iface = nullptr;
				}
			}
		ugen_fill_iface(sc, iface);
		ugen_make_devnodes(sc);
		return 0;
	}
	case USB_GET_NO_ALT: {
		auto *ai = static_cast<struct usb_alt_interface *>(addr);
		int len = 0;
		struct usb_config_descriptor *cd = ugen_get_cdesc(sc, ai->uai_config_index, &len);
		if (cd == nullptr)
			return EINVAL;
		// The request names an interface by index while the count of settings goes by interface
		// number. Setting 0 is looked up to translate one into the other.
		struct usb_interface_descriptor *id = usbd_find_idesc(cd, ai->uai_interface_index, 0);
		if (id == nullptr) {
			free(cd, M_TEMP);
			return EINVAL;
		}
		ai->uai_alt_no = usbd_get_no_alts(cd, id->bInterfaceNumber);
		free(cd, M_TEMP);
		return 0;
	}
	case USB_GET_DEVICE_DESC:
		memcpy(addr, usbd_get_device_descriptor(dev), sizeof(struct usb_device_descriptor));
		return 0;
	case USB_GET_CONFIG_DESC: {
		auto *cdr = static_cast<struct usb_config_desc *>(addr);
		int len = 0;
		struct usb_config_descriptor *cd = ugen_get_cdesc(sc, cdr->ucd_config_index, &len);
		if (cd == nullptr)
			return EINVAL;
		// Returns the fixed header alone; USB_GET_FULL_DESC gives the whole descriptor.
		cdr->ucd_desc = *cd;
		free(cd, M_TEMP);
		return 0;
	}
	case USB_GET_INTERFACE_DESC: {
		auto *idr = static_cast<struct usb_interface_desc *>(addr);
		int alt = 0;
		struct usb_config_descriptor *cd =
		    ugen_cdesc_alt(sc, idr->uid_config_index, idr->uid_interface_index, idr->uid_alt_index, &alt);
		if (cd == nullptr)
			return EINVAL;
		// A negative setting comes from an interface that was not found and skips the search.
		struct usb_interface_descriptor *id =
		    alt < 0 ? nullptr : usbd_find_idesc(cd, idr->uid_interface_index, alt);
		if (id != nullptr)
			idr->uid_desc = *id;
		// The result points into cd, so it was copied before this free; afterwards the pointer is
		// just compared with null.
		free(cd, M_TEMP);
		return id != nullptr ? 0 : EINVAL;
	}
	case USB_GET_ENDPOINT_DESC: {
		auto *edr = static_cast<struct usb_endpoint_desc *>(addr);
		int alt = 0;
		struct usb_config_descriptor *cd =
		    ugen_cdesc_alt(sc, edr->ued_config_index, edr->ued_interface_index, edr->ued_alt_index, &alt);
		if (cd == nullptr)
			return EINVAL;
		struct usb_endpoint_descriptor *ed =
		    alt < 0 ? nullptr : usbd_find_edesc(cd, edr->ued_interface_index, alt, edr->ued_endpoint_index);
		if (ed != nullptr)
			edr->ued_desc = *ed;
		free(cd, M_TEMP);
		return ed != nullptr ? 0 : EINVAL;
	}
	case USB_GET_FULL_DESC: {
		auto *fd = static_cast<struct usb_full_desc *>(addr);
		int len = 0;
		struct usb_config_descriptor *cd = ugen_get_cdesc(sc, fd->ufd_config_index, &len);
		if (cd == nullptr)
			return EINVAL;
		// A buffer smaller than the descriptor receives its first bytes, without an error.
		size_t n = MIN((size_t)fd->ufd_size, (size_t)len);
		int error = copyout(cd, fd->ufd_data, n);
		free(cd, M_TEMP);
		return error;
	}
	case USB_GET_STRING_DESC: {
		auto *si = static_cast<struct usb_string_desc *>(addr);
		usb_dma_stackbuf<struct usb_string_descriptor> sd {};
		int size = 0;
		if (usbd_get_string_desc(dev, si->usd_string_index, si->usd_language_id, &sd.v, &size) !=
		    USBD_NORMAL_COMPLETION)
			return EINVAL;
		si->usd_desc = sd.v;
		return 0;
	}
	case USB_DO_REQUEST:
		if (!(flag & FWRITE))
			return EPERM;
		return ugen_do_request(sc, static_cast<struct usb_ctl_request *>(addr));
	case USB_GET_DEVICEINFO:
		usbd_fill_deviceinfo(dev, static_cast<struct usb_device_info *>(addr), 1);
		return 0;
	default:
		return EINVAL;
	}
}

// Commands that apply to a single endpoint are handled first, on whichever node they arrive. The
// rest belong to the control node and give EINVAL on a data node.
int ugenioctl(struct cdev *dev, u_long cmd, void *addr, int flag, struct thread *)
{
	struct ugen_softc *sc = ugen_softc_of(dev);
	int endpt = UGENENDPOINT(dev);
	switch (cmd) {
	// Accepted without storing anything, since ugenread takes the non-blocking choice from the
	// flag of each call.
	case FIONBIO:
	case FIOASYNC:
		return 0;
	case USB_SET_SHORT_XFER: {
		if (endpt == 0)
			return EINVAL;
		if (sc == nullptr)
			return ENXIO;
		struct ugen_endpoint *sce = &sc->sc_endpoints[endpt][IN];
		if (sce->pipeh == nullptr) {
			printf("ugenioctl: USB_SET_SHORT_XFER, no pipe\n");
			return EIO;
		}
		// Takes effect with the next bulk read and lasts until the endpoint is opened again.
		if (*static_cast<int32_t *>(addr))
			sce->state |= UGEN_SHORT_OK;
		else
			sce->state &= ~UGEN_SHORT_OK;
		return 0;
	}
	case USB_SET_TIMEOUT:
		if (sc == nullptr)
			return ENXIO;
		// Stored in the IN record: for endpoint 0 it limits control requests, for a data node it
		// limits bulk reads.
		sc->sc_endpoints[endpt][IN].timeout = (uint32_t)*static_cast<int32_t *>(addr);
		return 0;
	default:
		break;
	}
	if (endpt != 0)
		return EINVAL;
	if (sc == nullptr || sc->sc_dying)
		return ENXIO;
	return ugen_ctl_ioctl(sc, cmd, addr, flag);
}

int ugen_match(device_t self)
{
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	// A negative probe result is a bid, and the one nearest zero wins, so a driver that bids
	// higher gets the device instead.
	if (uaa != nullptr && uaa->usegeneric)
		return -140;
	return ENXIO;
}

int ugen_attach(device_t self)
{
	auto *sc = static_cast<struct ugen_softc *>(device_get_softc(self));
	auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(self));
	sc->sc_dev = self;
	sc->sc_udev = uaa->device;
	char *devinfo = static_cast<char *>(malloc(USBD_DEVINFO_SIZE, M_TEMP, M_WAITOK));
	usbd_devinfo(uaa->device, 0, devinfo);
	device_set_desc_copy(self, devinfo);
	device_printf(self, "%s\n", devinfo);
	free(devinfo, M_TEMP);
	const char *name = device_get_nameunit(self);
	memset(sc->sc_endpoints, 0, sizeof(sc->sc_endpoints));
	// A configuration must be in place before its descriptor can be read below for the value that
	// ugen_set_config needs.
	if (usbd_set_config_index(sc->sc_udev, 0, 0) != USBD_NORMAL_COMPLETION) {
		printf("%s: setting configuration index 0 failed\n", name);
		sc->sc_dying = 1;
		return ENXIO;
	}
	int conf = usbd_get_config_descriptor(sc->sc_udev)->bConfigurationValue;
	if (ugen_set_config(sc, conf) != USBD_NORMAL_COMPLETION) {
		printf("%s: setting configuration %d failed\n", name, conf);
		sc->sc_dying = 1;
		return ENXIO;
	}
	int unit = device_get_unit(self);
	// Created before the data nodes, which are made dependent on it.
	sc->sc_ctldev = make_dev(&ugenctl_cdevsw, unit << 4, 0, 5, 0644, "%s", name);
	ugen_make_devnodes(sc);
	return 0;
}

// The order matters. The dying flag comes first so that woken readers leave and new opens fail;
// then transfers are aborted and sleepers woken. Destroying the nodes waits for threads still
// inside the driver, and after that the pipes and buffers can be released without a user.
int ugen_detach(device_t self)
{
	auto *sc = static_cast<struct ugen_softc *>(device_get_softc(self));
	sc->sc_dying = 1;
	for (int e = 0; e < USB_MAX_ENDPOINTS; e++)
		for (int dir = OUT; dir <= IN; dir++) {
			struct ugen_endpoint *sce = &sc->sc_endpoints[e][dir];
			if (sce->pipeh != nullptr)
				usbd_abort_pipe(sce->pipeh);
			// A reader asleep on the endpoint leaves with EIO.
			wakeup(sce);
			selwakeuppri(&sce->rsel, PZERO);
		}
	ugen_destroy_devnodes(sc);
	if (sc->sc_ctldev != nullptr)
		destroy_dev(sc->sc_ctldev);
	sc->sc_ctldev = nullptr;
	// Pipes left open by a holder of an endpoint node go with the device.
	for (int e = 1; e < USB_MAX_ENDPOINTS; e++)
		for (int dir = OUT; dir <= IN; dir++) {
			struct ugen_endpoint *sce = &sc->sc_endpoints[e][dir];
			if (sce->pipeh != nullptr) {
				usbd_close_pipe(sce->pipeh);
				sce->pipeh = nullptr;
			}
			// Both pointers are null if the endpoint was closed properly or carried no interrupt
			// input.
			free(sce->q.buf, M_USBDEV);
			sce->q.buf = nullptr;
			free(sce->ibuf, M_USBDEV);
			sce->ibuf = nullptr;
		}
	return 0;
}

struct kobj_method_entry ugen_methods[] = {
	KOBJMETHOD(device_probe, ugen_match),
	KOBJMETHOD(device_attach, ugen_attach),
	KOBJMETHOD(device_detach, ugen_detach),
	KOBJMETHOD_END,
};

// The bus code allocates a zeroed softc of this size for each device, so pipes, flags and nodes
// start out empty.
driver_t ugen_driver = {"ugen", ugen_methods, sizeof(struct ugen_softc), nullptr, 0, nullptr};

} // namespace

// Registers the driver under the hub driver, which offers it the devices.
DRIVER_MODULE(ugen, uhub, ugen_driver, ugen_devclass, usbd_driver_load, nullptr);
