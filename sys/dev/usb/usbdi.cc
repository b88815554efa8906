// Pipes, transfers and requests: the core every controller and class
// driver goes through. A transfer is completed exactly once, by the
// controller or, when its start failed, by the core.
#include "sys/dev/usb/usbdi.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Moves data between class drivers and host controllers. A caller obtains a transfer, fills it
// with one of the setup functions and submits it with usbd_transfer, which maps the data for DMA
// and passes it to the pipe's controller methods. Those methods queue it through
// usb_insert_transfer and later report the end through usb_transfer_complete, which copies data
// back, runs the callback and starts the next queued transfer. The pipe's queue, running, repeat
// and aborting fields tie these steps together. Control requests, stall recovery, polling and
// device matching are built on top or stand beside this path.
MALLOC_DEFINE(M_USB, "USB", "USB");
MALLOC_DEFINE(M_USBDEV, "USBdev", "USB device");
MALLOC_DEFINE(M_USBHC, "USBHC", "USB host controller");

namespace {

// Indexed by status value, so the order must follow the status constants. The assertion below
// checks the count and would not notice two swapped names.
const char *const usbd_error_strs[] = {"NORMAL_COMPLETION", "IN_PROGRESS", "PENDING_REQUESTS", "NOT_STARTED",
	"INVAL", "NOMEM", "CANCELLED", "BAD_ADDRESS", "IN_USE", "NO_ADDR", "SET_ADDR_FAILED", "NO_POWER", "TOO_DEEP",
	"IOERROR", "NOT_CONFIGURED", "TIMEOUT", "SHORT_XFER", "STALLED", "INTERRUPTED"};
static_assert(sizeof(usbd_error_strs) / sizeof(usbd_error_strs[0]) == USBD_ERROR_MAX, "a text per status");

// A control transfer takes its direction from the request, other transfers from the endpoint
// address: 0x81 has the IN bit set and reads, 0x01 writes. The pipe must already be set.
bool usbd_xfer_isread(const struct usbd_xfer *xfer)
{
	if (xfer->rqflags & URQ_REQUEST)
		return (xfer->request.bmRequestType & UT_READ) != 0;
	return (xfer->pipe->endpoint->edesc->bEndpointAddress & UE_DIR_IN) != 0;
}

// Undoes the map usbd_transfer made for a caller's own buffer. The flag marks ownership of that
// map, so a second call does nothing, and a map from usbd_alloc_buffer is left alone.
void usbd_release_automap(struct usbd_xfer *xfer)
{
	if (!(xfer->rqflags & URQ_AUTO_DMABUF))
		return;
	bus_dma_tag_t tag = xfer->pipe->device->bus->buffer_dmatag;
	bus_dmamap_unload(tag, xfer->dmamap);
	bus_dmamap_destroy(tag, xfer->dmamap);
	xfer->dmamap = nullptr;
	xfer->rqflags &= ~URQ_AUTO_DMABUF;
}

// The mapping callback: hand the mapped transfer to the pipe.
void usbd_start_transfer(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	auto *xfer = static_cast<struct usbd_xfer *>(arg);
	struct usbd_pipe *pipe = xfer->pipe;
	bus_dma_tag_t tag = pipe->device->bus->buffer_dmatag;
	if (error != 0) {
		// Clearing the flag along with the map tells usbd_transfer, which may still be on the
		// stack below, that nothing is left for it to destroy.
		if (xfer->rqflags & URQ_AUTO_DMABUF) {
			if (nseg > 0)
				bus_dmamap_unload(tag, xfer->dmamap);
			bus_dmamap_destroy(tag, xfer->dmamap);
			xfer->dmamap = nullptr;
			xfer->rqflags &= ~URQ_AUTO_DMABUF;
		}
		xfer->status = USBD_IOERROR;
		usb_transfer_complete(xfer);
		return;
	}
	if (nseg > USB_MAX_DMA_SEGS)
		nseg = USB_MAX_DMA_SEGS;
	// For a preallocated buffer usbd_transfer passes the transfer's own segment array, which needs
	// no copy onto itself.
	if (segs != xfer->dmamap_segs && nseg > 0)
		memcpy(xfer->dmamap_segs, segs, sizeof(*segs) * (size_t)nseg);
	xfer->nsegs = nseg;
	if (nseg > 0) {
		// Outgoing data must reach the DMA buffer before the sync, or the controller could send
		// stale bytes. The copy is needed just when the caller's buffer and allocbuf are different
		// memory; an automatically mapped buffer is itself what the controller reads.
		if (!usbd_xfer_isread(xfer)) {
			if (!(xfer->flags & USBD_NO_COPY) && xfer->allocbuf != nullptr && xfer->allocbuf != xfer->buffer &&
			    xfer->buffer != nullptr)
				memcpy(xfer->allocbuf, xfer->buffer, xfer->length);
			bus_dmamap_sync(tag, xfer->dmamap, BUS_DMASYNC_PREWRITE);
		} else if (xfer->rqflags & URQ_REQUEST) {
			bus_dmamap_sync(tag, xfer->dmamap, BUS_DMASYNC_PREWRITE);
		} else {
			bus_dmamap_sync(tag, xfer->dmamap, BUS_DMASYNC_PREREAD);
		}
	}
	uint32_t err = pipe->methods->transfer(xfer);
	// The controller refused the transfer and will not complete it, so it is completed here with
	// the error as its status. Both accepted values leave completion to the controller.
	if (err != USBD_IN_PROGRESS && err != USBD_NORMAL_COMPLETION) {
		usbd_release_automap(xfer);
		xfer->status = err;
		usb_transfer_complete(xfer);
	}
}

// Load callback for usbd_alloc_buffer. It may run inside bus_dmamap_load or later from another
// context, so it leaves its result in the transfer and wakes a possible sleeper. The done flag is
// set after the segments and status, since the waiter reads them once it sees done.
void usbd_alloc_callback(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	auto *xfer = static_cast<struct usbd_xfer *>(arg);
	if (error == 0) {
		if (nseg > USB_MAX_DMA_SEGS)
			nseg = USB_MAX_DMA_SEGS;
		memcpy(xfer->dmamap_segs, segs, sizeof(*segs) * (size_t)nseg);
		xfer->nsegs = nseg;
	}
	// The waiting allocator reads the error back from the status word.
	xfer->status = (uint32_t)error;
	xfer->done = 1;
	wakeup(xfer);
}

// Starts the head of the queue while leaving running set, so new submissions keep queueing behind
// it. On an empty queue running drops to 0, which makes usb_insert_transfer tell the next
// submitter to start its transfer itself.
void usbd_start_next(struct usbd_pipe *pipe)
{
	struct usbd_xfer *xfer = STAILQ_FIRST(&pipe->queue);
	if (xfer == nullptr) {
		pipe->running = 0;
		return;
	}
	uint32_t err = pipe->methods->start(xfer);
	if (err != USBD_IN_PROGRESS) {
		printf("usbd_start_next: error=%d\n", (int)err);
		pipe->running = 0;
	}
}

void usbd_do_request_async_cb(struct usbd_xfer *xfer, void *, uint32_t) { usbd_free_xfer(xfer); }

} // namespace

const char *usbd_errstr(uint32_t err)
{
	// Values outside the table are formatted here. The storage is shared between calls, so the
	// text lasts until the next unknown value is formatted, and it holds at most four characters
	// plus the terminator.
	static char buffer[5];
	if (err < USBD_ERROR_MAX)
		return usbd_error_strs[err];
	snprintf(buffer, sizeof(buffer), "%d", (int)err);
	return buffer;
}

// The controller supplies the memory and may return null. The device is recorded at once because
// usbd_alloc_buffer and usbd_free_xfer reach the bus through it, even before a pipe is set.
struct usbd_xfer *usbd_alloc_xfer(struct usbd_device *dev)
{
	struct usbd_xfer *xfer = dev->bus->methods->allocx(dev->bus);
	if (xfer == nullptr)
		return nullptr;
	xfer->device = dev;
	callout_init(&xfer->timeout_handle, 0);
	return xfer;
}

uint32_t usbd_free_xfer(struct usbd_xfer *xfer)
{
	// The buffer and the timeout are dealt with first, as both are reached through the transfer
	// that freex then takes back.
	if (xfer->rqflags & URQ_DEV_DMABUF)
		usbd_free_buffer(xfer);
	callout_stop(&xfer->timeout_handle);
	xfer->device->bus->methods->freex(xfer->device->bus, xfer);
	return USBD_NORMAL_COMPLETION;
}

// Allocates memory that stays mapped across transfers, sparing usbd_transfer a map per submission.
// It may sleep, both in malloc and while waiting for the load. The result is null on failure, with
// the map and memory already released.
void *usbd_alloc_buffer(struct usbd_xfer *xfer, uint32_t size)
{
	bus_dma_tag_t tag = xfer->device->bus->buffer_dmatag;
	if (bus_dmamap_create(tag, 0, &xfer->dmamap) != 0)
		return nullptr;
	void *buf = malloc(size, M_USB, M_WAITOK);
	// Both fields are borrowed during the load: status carries an errno value, not a USB status.
	// They must be cleared first, because the callback can run before bus_dmamap_load returns.
	xfer->done = 0;
	xfer->status = 0;
	int error = bus_dmamap_load(tag, xfer->dmamap, buf, size, usbd_alloc_callback, xfer, 0);
	// The load was deferred, so the callback delivers the outcome. Memory and map have to stay in
	// place until it has run.
	if (error == EINPROGRESS) {
		while (!xfer->done)
			tsleep(xfer, PRIBIO, "usbdab", 0);
		error = (int)xfer->status;
		if (error != 0) {
			bus_dmamap_destroy(tag, xfer->dmamap);
			free(buf, M_USB);
			return nullptr;
		}
	} else if (error != 0 || xfer->status != 0) {
		if (error == 0)
			bus_dmamap_unload(tag, xfer->dmamap);
		bus_dmamap_destroy(tag, xfer->dmamap);
		free(buf, M_USB);
		return nullptr;
	}
	xfer->done = 0;
	// The borrowed fields get their normal meaning back before the transfer is handed out.
	xfer->status = USBD_NOT_STARTED;
	xfer->allocbuf = buf;
	xfer->rqflags |= URQ_DEV_DMABUF;
	return buf;
}

void usbd_free_buffer(struct usbd_xfer *xfer)
{
	// The flag makes a repeated call harmless and keeps this from touching a map that
	// usbd_transfer created.
	if (!(xfer->rqflags & URQ_DEV_DMABUF))
		return;
	bus_dma_tag_t tag = xfer->device->bus->buffer_dmatag;
	xfer->rqflags &= ~URQ_DEV_DMABUF;
	bus_dmamap_unload(tag, xfer->dmamap);
	bus_dmamap_destroy(tag, xfer->dmamap);
	xfer->dmamap = nullptr;
	free(xfer->allocbuf, M_USB);
	xfer->allocbuf = nullptr;
	xfer->nsegs = 0;
}

void *usbd_get_buffer(struct usbd_xfer *xfer)
{
	return (xfer->rqflags & URQ_DEV_DMABUF) ? xfer->allocbuf : nullptr;
}

// Prepares a transfer for a first or repeated use. The DMA buffer flags are kept, so memory from
// usbd_alloc_buffer survives reuse, while the request flag is cleared so that a former control
// transfer is not taken for one again.
void usbd_setup_xfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, void *priv, void *buffer, uint32_t length,
    uint16_t flags, uint32_t timeout, usbd_callback callback)
{
	xfer->pipe = pipe;
	xfer->priv = priv;
	xfer->buffer = buffer;
	xfer->length = length;
	xfer->actlen = 0;
	xfer->flags = flags;
	xfer->timeout = timeout;
	xfer->status = USBD_NOT_STARTED;
	xfer->callback = callback;
	xfer->rqflags &= ~URQ_REQUEST;
	xfer->nframes = 0;
}

void usbd_setup_default_xfer(struct usbd_xfer *xfer, struct usbd_device *dev, void *priv, uint32_t timeout,
    const struct usb_device_request *req, void *buffer, uint32_t length, uint16_t flags, usbd_callback callback)
{
	usbd_setup_xfer(xfer, dev->default_pipe, priv, buffer, length, flags, timeout, callback);
	xfer->request = *req;
	// Must follow usbd_setup_xfer, which clears this flag.
	xfer->rqflags |= URQ_REQUEST;
}

// The length is the sum of the frame lengths: frames of 192, 192 and 196 bytes give 580. No caller
// buffer is set, so the copy steps are skipped and the data stays in the memory from
// usbd_alloc_buffer. The frlengths array is kept by pointer and must outlive the transfer.
void usbd_setup_isoc_xfer(struct usbd_xfer *xfer, struct usbd_pipe *pipe, void *priv, uint16_t *frlengths,
    uint32_t nframes, uint16_t flags, usbd_callback callback)
{
	uint32_t len = 0;
	for (uint32_t i = 0; i < nframes; i++)
		len += frlengths[i];
	usbd_setup_xfer(xfer, pipe, priv, nullptr, len, flags, USBD_NO_TIMEOUT, callback);
	xfer->frlengths = frlengths;
	// Set after usbd_setup_xfer, which resets the frame count to 0.
	xfer->nframes = (int)nframes;
}

void usbd_get_xfer_status(struct usbd_xfer *xfer, void **priv, void **buffer, uint32_t *count, uint32_t *status)
{
	if (priv != nullptr)
		*priv = xfer->priv;
	if (buffer != nullptr)
		*buffer = xfer->buffer;
	if (count != nullptr)
		*count = xfer->actlen;
	if (status != nullptr)
		*status = xfer->status;
}

// Submits a prepared transfer along one of three paths: map the caller's buffer now, use the
// preallocated buffer, or go without data. With USBD_SYNCHRONOUS it sleeps until completion and
// returns the final status; otherwise the callback reports the outcome.
uint32_t usbd_transfer(struct usbd_xfer *xfer)
{
	struct usbd_pipe *pipe = xfer->pipe;
	struct usbd_bus *bus = pipe->device->bus;
	// Cleared before anything is started, since completion can happen before the calls below
	// return.
	xfer->done = 0;
	// Refusing new work during an abort lets usbd_abort_pipe empty the queue even if a callback
	// resubmits. The callback is not run for a transfer refused here.
	if (pipe->aborting)
		return USBD_CANCELLED;
	if (xfer->length != 0 && !(xfer->rqflags & URQ_DEV_DMABUF)) {
		if (bus_dmamap_create(bus->buffer_dmatag, 0, &xfer->dmamap) != 0)
			return USBD_NOMEM;
		// Set before the load because the callback may run inside it and has to know that this map
		// is to be released on completion.
		xfer->rqflags |= URQ_AUTO_DMABUF;
		int error = bus_dmamap_load(bus->buffer_dmatag, xfer->dmamap, xfer->buffer, xfer->length,
		    usbd_start_transfer, xfer, 0);
		if (error != 0 && error != EINPROGRESS) {
			// A callback that saw the error has completed the transfer
			// and let the map go already.
			if (xfer->rqflags & URQ_AUTO_DMABUF) {
				xfer->rqflags &= ~URQ_AUTO_DMABUF;
				bus_dmamap_destroy(bus->buffer_dmatag, xfer->dmamap);
				xfer->dmamap = nullptr;
			}
			return xfer->done ? xfer->status : USBD_INVAL;
		}
	} else if (xfer->length != 0) {
		usbd_start_transfer(xfer, xfer->dmamap_segs, xfer->nsegs, 0);
	} else {
		usbd_start_transfer(xfer, nullptr, 0, 0);
	}
	if (!(xfer->flags & USBD_SYNCHRONOUS))
		return xfer->done ? USBD_NORMAL_COMPLETION : USBD_IN_PROGRESS;
	// With polling on there is no sleeping, so the transfer must have finished by the time the
	// controller's transfer method returned.
	while (!xfer->done) {
		if (bus->use_polling)
			panic("usbd_transfer: not done");
		tsleep(xfer, PRIBIO, "usbsyn", 0);
	}
	return xfer->status;
}

uint32_t usbd_sync_transfer(struct usbd_xfer *xfer)
{
	xfer->flags |= USBD_SYNCHRONOUS;
	return usbd_transfer(xfer);
}

// Called to queue a transfer and learn who starts it. On an idle pipe the first transfer gets
// USBD_NORMAL_COMPLETION, meaning the caller starts it now. A second one gets USBD_IN_PROGRESS and
// waits until usbd_start_next reaches it.
uint32_t usb_insert_transfer(struct usbd_xfer *xfer)
{
	struct usbd_pipe *pipe = xfer->pipe;
	STAILQ_INSERT_TAIL(&pipe->queue, xfer, next);
	if (pipe->running)
		return USBD_IN_PROGRESS;
	pipe->running = 1;
	return USBD_NORMAL_COMPLETION;
}

// Ends a transfer: data is made visible to the caller, the transfer leaves the queue, the callback
// runs and the pipe moves on. Transfers on a repeating pipe stay queued and mapped for the next
// round.
void usb_transfer_complete(struct usbd_xfer *xfer)
{
	struct usbd_pipe *pipe = xfer->pipe;
	struct usbd_bus *bus = pipe->device->bus;
	// Status and repeat are saved up front because the callback can change both, for example by
	// aborting the pipe, which clears repeat.
	uint32_t status = xfer->status;
	int repeat = pipe->repeat;
	if (bus->use_polling)
		pipe->running = 0;
	if (xfer->actlen != 0 && usbd_xfer_isread(xfer)) {
		if (xfer->actlen > xfer->length)   // a controller's count is never trusted past the buffer
			xfer->actlen = xfer->length;
		// The sync comes before the copy, so the CPU reads what the controller wrote.
		if (xfer->dmamap != nullptr)
			bus_dmamap_sync(bus->buffer_dmatag, xfer->dmamap, BUS_DMASYNC_POSTREAD);
		if (!(xfer->flags & USBD_NO_COPY) && xfer->allocbuf != nullptr && xfer->allocbuf != xfer->buffer &&
		    xfer->buffer != nullptr)
			memcpy(xfer->buffer, xfer->allocbuf, xfer->actlen);
	}
	if (!repeat) {
		// Unmapping waits until the sync above is done. Dequeuing comes before the callback, which
		// may then submit the same transfer again without linking it twice.
		usbd_release_automap(xfer);
		// After a normal completion it is the head; after a failed start
		// it may be anywhere, or not queued at all.
		struct usbd_xfer *x;
		STAILQ_FOREACH(x, &pipe->queue, next)
			if (x == xfer)
				break;
		if (x != nullptr)
			STAILQ_REMOVE(&pipe->queue, xfer, usbd_xfer, next);
	}
	bus->stats[pipe->endpoint->edesc->bmAttributes & UE_XFERTYPE]++;
	xfer->done = 1;
	// A normal completion with too little data becomes an error unless the caller allowed it: 10
	// of 64 bytes gives USBD_SHORT_XFER. This happens before the callback, so the callback sees
	// the final status.
	if (xfer->status == USBD_NORMAL_COMPLETION && xfer->actlen < xfer->length &&
	    !(xfer->flags & USBD_SHORT_XFER_OK))
		xfer->status = USBD_SHORT_XFER;
	// On a repeating pipe the callback sees the data before the controller's done method gets the
	// transfer back. Otherwise done goes first, because the callback may free the transfer, as the
	// one for asynchronous requests does.
	if (repeat) {
		if (xfer->callback != nullptr)
			xfer->callback(xfer, xfer->priv, xfer->status);
		pipe->methods->done(xfer);
	} else {
		pipe->methods->done(xfer);
		if (xfer->callback != nullptr)
			xfer->callback(xfer, xfer->priv, xfer->status);
	}
	if ((xfer->flags & USBD_SYNCHRONOUS) && !bus->use_polling)
		wakeup(xfer);
	if (!repeat) {
		// After a cancel or timeout an interface pipe is left idle, and the rest of its queue is
		// not started from here. A pipe without an interface, such as one for control requests,
		// carries on with its next transfer.
		if ((status == USBD_CANCELLED || status == USBD_TIMEOUT) && pipe->iface != nullptr)
			pipe->running = 0;
		else
			usbd_start_next(pipe);
	}
}

uint32_t usbd_setup_pipe(struct usbd_device *dev, struct usbd_interface *iface, struct usbd_endpoint *ep, int ival,
    struct usbd_pipe **pipe)
{
	// The controller sets the size so it can keep private state behind the common part. Zeroing
	// gives the pipe its idle state: not running, aborting or repeating, and with no interrupt
	// transfer.
	auto *p = static_cast<struct usbd_pipe *>(malloc(dev->bus->pipe_size, M_USB, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return USBD_NOMEM;
	p->device = dev;
	p->iface = iface;
	p->endpoint = ep;
	// Counts open pipes on the endpoint for the exclusive-use test; taken back if the controller
	// cannot open the pipe.
	ep->refcnt++;
	p->refcnt = 1;
	p->interval = ival;
	STAILQ_INIT(&p->queue);
	uint32_t err = dev->bus->methods->open_pipe(p);
	if (err != USBD_NORMAL_COMPLETION) {
		ep->refcnt--;
		free(p, M_USB);
		return err;
	}
	*pipe = p;
	return USBD_NORMAL_COMPLETION;
}

uint32_t usbd_open_pipe(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe)
{
	return usbd_open_pipe_ival(iface, address, flags, pipe, USBD_DEFAULT_INTERVAL);
}

uint32_t usbd_open_pipe_ival(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe,
    int ival)
{
	if (iface->endpoints == nullptr || iface->idesc == nullptr)
		return USBD_BAD_ADDRESS;
	struct usbd_endpoint *ep = nullptr;
	for (int i = 0; i < iface->idesc->bNumEndpoints; i++) {
		if (iface->endpoints[i].edesc == nullptr)
			return USBD_IOERROR;
		// The address includes the direction bit, so 0x81 and 0x01 name different endpoints.
		if (iface->endpoints[i].edesc->bEndpointAddress == address) {
			ep = &iface->endpoints[i];
			break;
		}
	}
	if (ep == nullptr)
		return USBD_BAD_ADDRESS;
	if ((flags & USBD_EXCLUSIVE_USE) && ep->refcnt != 0)
		return USBD_IN_USE;
	struct usbd_pipe *p;
	uint32_t err = usbd_setup_pipe(iface->device, iface, ep, ival, &p);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	// Linked only after a successful open, so a failed one leaves nothing on the interface's list.
	LIST_INSERT_HEAD(&iface->pipes, p, next);
	*pipe = p;
	return USBD_NORMAL_COMPLETION;
}

// Opens an endpoint exclusively and starts one transfer that repeats until the pipe is aborted.
// The flags argument goes to the transfer, not to the open. On success the pipe owns the transfer,
// and usbd_close_pipe frees it.
uint32_t usbd_open_pipe_intr(struct usbd_interface *iface, uint8_t address, uint8_t flags, struct usbd_pipe **pipe,
    void *priv, void *buffer, uint32_t length, usbd_callback cb, int ival)
{
	struct usbd_pipe *ipipe;
	uint32_t err = usbd_open_pipe_ival(iface, address, USBD_EXCLUSIVE_USE, &ipipe, ival);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	struct usbd_xfer *xfer = usbd_alloc_xfer(iface->device);
	if (xfer == nullptr) {
		usbd_close_pipe(ipipe);
		return USBD_NOMEM;
	}
	usbd_setup_xfer(xfer, ipipe, priv, buffer, length, flags & 0xff, USBD_NO_TIMEOUT, cb);
	// Both are set before submission, because a completion may arrive at once and reads repeat to
	// decide whether the transfer stays queued.
	ipipe->intrxfer = xfer;
	ipipe->repeat = 1;
	err = usbd_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
		// Cleared so that usbd_close_pipe does not free the transfer a second time.
		ipipe->intrxfer = nullptr;
		ipipe->repeat = 0;
		usbd_free_xfer(xfer);
		usbd_close_pipe(ipipe);
		return err;
	}
	*pipe = ipipe;
	return USBD_NORMAL_COMPLETION;
}

// Drops one reference and tears the pipe down with the last. Transfers still queued point at the
// pipe, so it is then kept and USBD_PENDING_REQUESTS returned; call usbd_abort_pipe first.
uint32_t usbd_close_pipe(struct usbd_pipe *pipe)
{
	if (--pipe->refcnt != 0)
		return USBD_NORMAL_COMPLETION;
	if (!STAILQ_EMPTY(&pipe->queue)) {
		pipe->refcnt = 1;   // a later close, once the queue is gone, closes it
		return USBD_PENDING_REQUESTS;
	}
	// Pipes without an interface were never put on a list.
	if (pipe->iface != nullptr)
		LIST_REMOVE(pipe, next);
	pipe->endpoint->refcnt--;
	pipe->methods->close(pipe);
	if (pipe->intrxfer != nullptr)
		usbd_free_xfer(pipe->intrxfer);
	free(pipe, M_USB);
	return USBD_NORMAL_COMPLETION;
}

uint32_t usbd_abort_pipe(struct usbd_pipe *pipe)
{
	// Without this, completion would leave a repeating transfer at the head of the queue and the
	// loop below would not end. The loop relies on the abort method completing each transfer,
	// which removes it.
	pipe->repeat = 0;
	pipe->aborting = 1;
	struct usbd_xfer *xfer;
	while ((xfer = STAILQ_FIRST(&pipe->queue)) != nullptr)
		pipe->methods->abort(xfer);
	pipe->aborting = 0;
	return USBD_NORMAL_COMPLETION;
}

void usbd_abort_default_pipe(struct usbd_device *dev) { usbd_abort_pipe(dev->default_pipe); }

// Resets the data toggle on the host side and then clears the halt on the device, which resets its
// own toggle, so both sides start again in step. The request is synchronous and may sleep; the
// async variant below does not wait for it.
uint32_t usbd_clear_endpoint_stall(struct usbd_pipe *pipe)
{
	pipe->methods->cleartoggle(pipe);
	struct usb_device_request req = {UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT,
		pipe->endpoint->edesc->bEndpointAddress, 0};
	return usbd_do_request(pipe->device, &req, nullptr);
}

uint32_t usbd_clear_endpoint_stall_async(struct usbd_pipe *pipe)
{
	pipe->methods->cleartoggle(pipe);
	struct usb_device_request req = {UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE, UF_ENDPOINT_HALT,
		pipe->endpoint->edesc->bEndpointAddress, 0};
	return usbd_do_request_async(pipe->device, &req, nullptr);
}

void usbd_clear_endpoint_toggle(struct usbd_pipe *pipe) { pipe->methods->cleartoggle(pipe); }

struct usbd_device *usbd_pipe2device_handle(struct usbd_pipe *pipe) { return pipe->device; }

uint32_t usbd_do_request_flags_pipe(struct usbd_device *dev, struct usbd_pipe *pipe,
    const struct usb_device_request *req, void *data, uint16_t flags, int *actlen, uint32_t timeout)
{
	struct usbd_xfer *xfer = usbd_alloc_xfer(dev);
	if (xfer == nullptr)
		return USBD_NOMEM;
	usbd_setup_default_xfer(xfer, dev, nullptr, timeout, req, data, le16dec(&req->wLength), flags, nullptr);
	// Replaces the default pipe that the setup function filled in.
	xfer->pipe = pipe;
	uint32_t err = usbd_sync_transfer(xfer);
	// The count is taken, and err kept, before stall recovery reuses the same transfer and
	// overwrites its results.
	if (actlen != nullptr)
		*actlen = (int)xfer->actlen;
	if (err == USBD_STALLED) {
		// Recover the control endpoint; the caller still sees the stall.
		usb_dma_stackbuf<struct usb_status> st {};
		struct usb_device_request gs = {UT_READ | UT_STANDARD | UT_ENDPOINT, UR_GET_STATUS, 0, 0, 2};
		usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &gs, &st.v, 2, 0, nullptr);
		uint32_t nerr = usbd_sync_transfer(xfer);
		if (nerr == USBD_NORMAL_COMPLETION && (le16dec(&st.v.wStatus) & UES_HALT)) {
			struct usb_device_request cf = {UT_WRITE | UT_STANDARD | UT_ENDPOINT, UR_CLEAR_FEATURE,
				UF_ENDPOINT_HALT, 0, 0};
			usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, &cf, nullptr, 0, 0, nullptr);
			(void)usbd_sync_transfer(xfer);
		}
	}
	usbd_free_xfer(xfer);
	return err;
}

uint32_t usbd_do_request_flags(struct usbd_device *dev, const struct usb_device_request *req, void *data,
    uint16_t flags, int *actlen, uint32_t timeout)
{
	return usbd_do_request_flags_pipe(dev, dev->default_pipe, req, data, flags, actlen, timeout);
}

uint32_t usbd_do_request(struct usbd_device *dev, const struct usb_device_request *req, void *data)
{
	return usbd_do_request_flags(dev, req, data, 0, nullptr, USBD_DEFAULT_TIMEOUT);
}

// Returns once the request is submitted. The transfer is then freed by its callback, and the
// outcome is not reported to the caller. The data memory must stay valid until the request ends.
uint32_t usbd_do_request_async(struct usbd_device *dev, const struct usb_device_request *req, void *data)
{
	struct usbd_xfer *xfer = usbd_alloc_xfer(dev);
	if (xfer == nullptr)
		return USBD_NOMEM;
	usbd_setup_default_xfer(xfer, dev, nullptr, USBD_DEFAULT_TIMEOUT, req, data, le16dec(&req->wLength), 0,
	    usbd_do_request_async_cb);
	uint32_t err = usbd_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION && err != USBD_IN_PROGRESS) {
		usbd_free_xfer(xfer);
		return err;
	}
	return USBD_NORMAL_COMPLETION;
}

void usbd_set_polling(struct usbd_device *dev, int on)
{
	// Polling nests: after two calls with on set, one call without it leaves the count at 1 and
	// polling active. A surplus off at 0 is ignored.
	if (on)
		dev->bus->use_polling++;
	else if (dev->bus->use_polling > 0)
		dev->bus->use_polling--;
	if (dev->bus->use_polling)
		dev->bus->methods->soft_intr(dev->bus);
}

void usbd_dopoll(struct usbd_interface *iface) { iface->device->bus->methods->do_poll(iface->device->bus); }

// Returns 1 at most once for the same second, to limit messages. With last at 100, a call at
// second 100 gives 0 and one at 101 gives 1 and stores 101.
int usbd_ratecheck(struct timeval *last)
{
	if (last->tv_sec == time_second)
		return 0;
	last->tv_sec = time_second;
	return 1;
}

// Walks entries of sz bytes, each starting with a 16-bit vendor and a 16-bit product; what follows
// is up to the caller. Product 0xffff in an entry matches any product of that vendor. The first
// match wins, so specific entries must precede such a wildcard.
const void *usb_match_device(const void *tbl, size_t nentries, size_t sz, uint16_t vendor, uint16_t product)
{
	for (const char *p = static_cast<const char *>(tbl); nentries-- > 0; p += sz) {
		uint16_t v, pr;
		// Copying bytes avoids assuming the entry's type or alignment.
		memcpy(&v, p, 2);
		memcpy(&pr, p + 2, 2);
		if (v == vendor && (pr == product || pr == 0xffff))
			return p;
	}
	return nullptr;
}

// Sleeps on the device handle until usb_detach_wakeup is called with the same handle. After 60
// seconds it prints a message and returns anyway, so returning does not prove the device has
// detached.
void usb_detach_wait(device_t dv)
{
	if (tsleep(dv, PZERO, "usbdet", hz * 60))
		printf("usb_detach_wait: %s didn't detach\n", device_get_nameunit(dv));
}

void usb_detach_wakeup(device_t dv) { wakeup(dv); }

// Accepts any module event without doing work.
int usbd_driver_load(struct module *, int, void *) { return 0; }
