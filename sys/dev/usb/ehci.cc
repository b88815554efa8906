// EHCI schedule records: QH and qTD pools in controller DMA memory, qTD
// chains cut from a transfer's DMA segments, and QH linking. The records
// are recycled and never returned to the system.
#include "sys/dev/usb/ehcivar.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// The records are little-endian, as are the board and the host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "EHCI records in host order");
constexpr uint32_t htole(uint32_t v) { return v; }
constexpr uint32_t letoh(uint32_t v) { return v; }

} // namespace

// The pool is a singly linked stack through next. An empty pool is refilled by carving one
// page-aligned DMA chunk into EHCI_SQH_CHUNK records, so a call either pops a record or returns
// nullptr with the pool still empty.
struct ehci_soft_qh *ehci_alloc_sqh(struct ehci_softc *sc)
{
	if (sc->sc_freeqhs == nullptr) {
		struct usb_dma dma;
		if (usb_allocmem(&sc->sc_bus, EHCI_CHUNK_BYTES, EHCI_PAGE_SIZE, &dma) != USBD_NORMAL_COMPLETION)
			return nullptr;
		for (size_t i = 0; i < EHCI_SQH_CHUNK; i++) {
			uint32_t offs = (uint32_t)(i * EHCI_SQH_SIZE);
			auto *sqh = static_cast<struct ehci_soft_qh *>(KERNADDR(&dma, offs));
			// The bus address is written once, when the chunk is carved. Later allocations clear
			// only the hardware part of the record, so physaddr must survive every trip through
			// the free list.
			sqh->physaddr = DMAADDR(&dma, offs);
			sqh->next = sc->sc_freeqhs;
			sc->sc_freeqhs = sqh;
		}
	}
	struct ehci_soft_qh *sqh = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh->next;
	// A recycled QH still holds the links, overlay and endpoint words of its last pipe. They are
	// wiped here because ehci_free_sqh leaves them as they were.
	memset(&sqh->qh, 0, sizeof(sqh->qh));
	sqh->next = sqh->prev = nullptr;
	sqh->sqtd = nullptr;
	return sqh;
}

// The caller must have unlinked the QH and let the controller move off it first, as
// ehci_close_pipe does through ehci_rem_qh. The next allocation may hand the same memory to
// another pipe.
void ehci_free_sqh(struct ehci_softc *sc, struct ehci_soft_qh *sqh)
{
	sqh->next = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh;
}

// Works as the QH pool does, but the free list runs through nextqtd, the same field that later
// links the qTDs of a transfer. It is therefore reset to nullptr before the record is handed out.
struct ehci_soft_qtd *ehci_alloc_sqtd(struct ehci_softc *sc)
{
	if (sc->sc_freeqtds == nullptr) {
		struct usb_dma dma;
		if (usb_allocmem(&sc->sc_bus, EHCI_CHUNK_BYTES, EHCI_PAGE_SIZE, &dma) != USBD_NORMAL_COMPLETION)
			return nullptr;
		for (size_t i = 0; i < EHCI_SQTD_CHUNK; i++) {
			uint32_t offs = (uint32_t)(i * EHCI_SQTD_SIZE);
			auto *sqtd = static_cast<struct ehci_soft_qtd *>(KERNADDR(&dma, offs));
			sqtd->physaddr = DMAADDR(&dma, offs);
			sqtd->nextqtd = sc->sc_freeqtds;
			sc->sc_freeqtds = sqtd;
		}
	}
	struct ehci_soft_qtd *sqtd = sc->sc_freeqtds;
	sc->sc_freeqtds = sqtd->nextqtd;
	memset(&sqtd->qtd, 0, sizeof(sqtd->qtd));
	sqtd->nextqtd = nullptr;
	sqtd->xfer = nullptr;
	return sqtd;
}

void ehci_free_sqtd(struct ehci_softc *sc, struct ehci_soft_qtd *sqtd)
{
	sqtd->nextqtd = sc->sc_freeqtds;
	sc->sc_freeqtds = sqtd;
}

// Frees from sqtd up to but not including sqtdend. With nullptr as the end the whole chain goes,
// which is how the callers here use it.
void ehci_free_sqtd_chain(struct ehci_softc *sc, struct ehci_soft_qtd *sqtd, struct ehci_soft_qtd *sqtdend)
{
	for (int i = 0; sqtd != sqtdend && sqtd != nullptr; i++) {
		// The successor is read before the free, because ehci_free_sqtd reuses nextqtd for the
		// pool link.
		struct ehci_soft_qtd *p = sqtd->nextqtd;
		ehci_free_sqtd(sc, sqtd);
		sqtd = p;
	}
}

// Cuts the mapped segments of a transfer into qTDs, each covering as many whole packets as its
// page pointers can reach. On success *sp and *ep are the first and last qTD, and the last one is
// terminated and asks for an interrupt. On failure the partial chain is freed, and *sp, *ep and
// the pipe's toggle stay untouched.
uint32_t ehci_alloc_sqtd_chain(struct ehci_pipe *epipe, struct ehci_softc *sc, int alen, int rd,
    struct usbd_xfer *xfer, struct ehci_soft_qtd **sp, struct ehci_soft_qtd **ep)
{
	// The low 11 bits hold the packet size. The bits above them are not part of the size and would
	// spoil the divisions below.
	uint32_t mps = le16dec(&epipe->pipe.endpoint->edesc->wMaxPacketSize) & 0x7ff;
	if (mps == 0)   // a device's endpoint that cannot carry a packet
		return USBD_INVAL;
	uint32_t len = (uint32_t)(alen < 0 ? 0 : alen);
	// The toggle is written into each qTD because ehci_open sets EHCI_QH_DTC, which makes the
	// controller take it from the qTD and not from the QH. That is why the driver has to keep
	// nexttoggle exact.
	uint32_t qtdstatus = EHCI_QTD_ACTIVE | EHCI_QTD_CERR(3) | (rd ? EHCI_QTD_PID_IN : EHCI_QTD_PID_OUT) |
	    (epipe->nexttoggle ? EHCI_QTD_TOGGLE : 0);
	// A transfer that ends on a packet boundary shows the other side no short packet. With the
	// flag set, 1024 bytes at 512 per packet get an extra zero-length qTD, while 1000 bytes
	// already end in a short packet. A length of zero gives one empty qTD and no second one.
	bool forceshort = ((xfer->flags & USBD_FORCE_SHORT_XFER) || len == 0) && len % mps == 0;
	int seg = 0;
	uint32_t segoff = 0;
	struct ehci_soft_qtd *cur = ehci_alloc_sqtd(sc), *first = cur;
	if (cur == nullptr)
		goto nomem;
	for (;;) {
		uint32_t curlen = 0;
		int nbuf = 0;
		memset(cur->qtd.qtd_buffer, 0, sizeof(cur->qtd.qtd_buffer));
		while (len > 0 && nbuf < EHCI_QTD_NBUFFERS) {
			if (seg >= xfer->nsegs)
				goto badmap;   // the mapping holds less than the transfer
			bus_addr_t a = xfer->dmamap_segs[seg].ds_addr + segoff;
			uint32_t left = xfer->dmamap_segs[seg].ds_len - segoff;
			// One buffer pointer covers at most the rest of its page, so a piece is the smallest
			// of what is left in the segment, in the transfer and in the page.
			uint32_t piece = MIN(MIN(left, len), EHCI_PAGE_SIZE - EHCI_PAGE_OFFSET(a));
			// The first pointer carries the starting offset within its page. The controller takes
			// the later ones from offset zero, so they hold a bare page address.
			cur->qtd.qtd_buffer[nbuf] = htole(nbuf == 0 ? a : EHCI_PAGE(a));
			nbuf++;
			curlen += piece;
			len -= piece;
			segoff += piece;
			if (segoff >= xfer->dmamap_segs[seg].ds_len) {
				seg++;
				segoff = 0;
			}
			// The controller moves on to the next pointer only at a page boundary. A piece that
			// stops inside a page therefore has to be the last one in this qTD.
			if (EHCI_PAGE_OFFSET(a + piece) != 0)
				break;
			// For the same reason the next segment can join this qTD only if it starts on a page
			// boundary.
			if (len > 0 && seg < xfer->nsegs && EHCI_PAGE_OFFSET(xfer->dmamap_segs[seg].ds_addr + segoff) != 0)
				break;
		}
		// A qTD in the middle of a transfer must end on a packet boundary, or the controller would
		// send a short packet there. With 1300 bytes gathered and 512 per packet, 276 are given
		// back and the qTD keeps 1024.
		if (len > 0 && curlen % mps != 0) {
			// Give the partial packet back to the next qTD.
			uint32_t back = curlen % mps;
			if (back == curlen)
				goto badmap;   // not one whole packet fits: the chain would stall
			curlen -= back;
			len += back;
			while (back > 0) {
				// A zero offset means the bytes to return lie in the previous segment, so the
				// cursor steps back to that segment's end. The loop repeats because the partial
				// packet may span several small segments.
				if (segoff == 0) {
					seg--;
					segoff = xfer->dmamap_segs[seg].ds_len;
				}
				uint32_t step = MIN(back, segoff);
				segoff -= step;
				back -= step;
			}
		}
		// Done, unless a zero-length qTD is still owed after this one.
		bool last = len == 0 && (!forceshort || curlen == 0);
		struct ehci_soft_qtd *next = nullptr;
		if (!last) {
			next = ehci_alloc_sqtd(sc);
			if (next == nullptr)
				goto nomem;
		}
		uint32_t link = next != nullptr ? htole(next->physaddr) : htole(EHCI_LINK_TERMINATE);
		// The new qTD is linked as soon as it exists and its own nextqtd is nullptr, so the chain
		// from first is properly ended whenever an error path frees it.
		cur->nextqtd = next;
		cur->qtd.qtd_next = cur->qtd.qtd_altnext = link;
		cur->qtd.qtd_status = htole(qtdstatus | EHCI_QTD_BYTES(curlen));
		cur->xfer = xfer;
		cur->len = (uint16_t)curlen;
		// The toggle flips once per packet, so only an odd count changes it: 1536 bytes at 512 are
		// three packets and flip it, 1024 are two and do not. An empty qTD still sends one packet.
		uint32_t packets = curlen == 0 ? 1 : (curlen + mps - 1) / mps;
		if (packets & 1)
			qtdstatus ^= EHCI_QTD_TOGGLE;
		if (next == nullptr) {
			// Only a chain that was built moves the pipe's toggle.
			epipe->nexttoggle = (qtdstatus & EHCI_QTD_TOGGLE) != 0;
			// Only the last qTD raises an interrupt on completion, so a long transfer costs one
			// interrupt and not one per qTD.
			cur->qtd.qtd_status |= htole(EHCI_QTD_IOC);
			*sp = first;
			*ep = cur;
			return USBD_NORMAL_COMPLETION;
		}
		cur = next;
	}
badmap:
	ehci_free_sqtd_chain(sc, first, nullptr);
	return USBD_INVAL;
nomem:
	if (first != nullptr)
		ehci_free_sqtd_chain(sc, first, nullptr);
	return USBD_NOMEM;
}

// Inserts sqh right after head, in both the driver's list and the one the controller walks. The
// head may be the circular async head or an interrupt slot. Slots have several predecessors in the
// tree, so prev is dependable only for the QHs of pipes, not for the slots.
void ehci_add_qh(struct ehci_soft_qh *sqh, struct ehci_soft_qh *head)
{
	sqh->next = head->next;
	sqh->prev = head;
	sqh->qh.qh_link = head->qh.qh_link;
	head->next = sqh;
	if (sqh->next != nullptr)
		sqh->next->prev = sqh;
	// The controller may be walking the list at this moment. The QH becomes reachable only with
	// this last store, after its own link already leads to the rest of the list.
	head->qh.qh_link = htole(sqh->physaddr | EHCI_LINK_QH);
}

// Points an idle QH at a new chain by rewriting its overlay. The controller must have no active
// qTD in this QH at the time of the call.
void ehci_set_qh_qtd(struct ehci_soft_qh *sqh, struct ehci_soft_qtd *sqtd)
{
	uint32_t keep = sqh->qh.qh_qtd.qtd_status & htole(0x80000001u);
	// Halted keeps the controller off the overlay while its fields are changed one by one. The
	// final store of keep clears it and lets the controller fetch the qTD in qtd_next.
	sqh->qh.qh_qtd.qtd_status = htole(EHCI_QTD_HALTED);
	// Zero marks a queue from which nothing has been fetched yet. ehci_abort_xfer relies on that
	// value to tell this state from one with a current qTD.
	sqh->qh.qh_curqtd = 0;
	sqh->qh.qh_qtd.qtd_next = htole(sqtd->physaddr);
	sqh->qh.qh_qtd.qtd_altnext = 0;
	for (int i = 0; i < EHCI_QTD_NBUFFERS; i++)
		sqh->qh.qh_qtd.qtd_buffer[i] = 0;
	sqh->sqtd = sqtd;
	sqh->qh.qh_qtd.qtd_status = keep;
}

// Decides whether a transfer has finished, and completes it if so. An inactive last qTD settles it
// at once. Otherwise the qTDs before it are searched for an early stop: if the first of three
// ended with 100 bytes left, the transfer is done although the last one was never run.
bool ehci_check_intr(struct ehci_softc *, struct ehci_xfer *ex)
{
	if (ex->sqtdstart == nullptr) {
		printf("ehci_check_intr: sqtdstart=NULL\n");
		return false;
	}
	struct ehci_soft_qtd *lsqtd = ex->sqtdend;
	if (lsqtd->qtd.qtd_status & htole(EHCI_QTD_ACTIVE)) {
		// Done early only at a halted qTD or a short packet before the last.
		struct ehci_soft_qtd *sqtd = ex->sqtdstart;
		for (; sqtd != lsqtd; sqtd = sqtd->nextqtd) {
			if (sqtd == nullptr)
				return false;   // a chain that lost its end is never taken as done
			uint32_t status = sqtd->qtd.qtd_status;
			if (status & htole(EHCI_QTD_ACTIVE))
				return false;
			if ((status & htole(EHCI_QTD_HALTED)) || EHCI_QTD_GET_BYTES(letoh(status)) != 0)
				break;
		}
		// Everything before the last qTD was moved in full and the last one is still active, so
		// the transfer is simply in progress.
		if (sqtd == lsqtd)
			return false;
	}
	// The timeout and its queued task are cancelled before the transfer is completed, since both
	// would lead to ehci_abort_xfer on a transfer that has already been handed back.
	callout_stop(&ex->xfer.timeout_handle);
	usb_rem_task(ex->xfer.pipe->device->bus->bdev, &ex->abort_task);
	ehci_idone(ex);
	return true;
}

// Turns the qTD status words into a byte count, a final status and a corrected toggle, then
// completes the transfer. It expects the chain to have been found finished by ehci_check_intr.
void ehci_idone(struct ehci_xfer *ex)
{
	struct usbd_xfer *xfer = &ex->xfer;
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	if (xfer->status == USBD_CANCELLED || xfer->status == USBD_TIMEOUT)
		return;   // the abort completes it
	uint32_t status = 0, actlen = 0, nstatus = 0;
	struct ehci_soft_qtd *lsqtd = ex->sqtdend;
	for (struct ehci_soft_qtd *sqtd = ex->sqtdstart; sqtd != nullptr; sqtd = sqtd->nextqtd) {
		nstatus = letoh(sqtd->qtd.qtd_status);
		// A qTD that is still active was never reached. Its toggle is the one the next packet
		// needs, whereas nexttoggle was advanced past the whole chain when it was built. The
		// status of the last finished qTD is kept for the checks below.
		if (nstatus & EHCI_QTD_ACTIVE) {
			if (xfer->pipe != xfer->pipe->device->default_pipe)
				epipe->nexttoggle = (nstatus & EHCI_QTD_TOGGLE) != 0;
			break;
		}
		status = nstatus;
		// A halt on the terminating qTD with no bytes left moved all its data, so it counts as
		// success.
		if ((status & EHCI_QTD_HALTED) && sqtd->qtd.qtd_next == htole(EHCI_LINK_TERMINATE) &&
		    EHCI_QTD_GET_BYTES(status) == 0)
			status &= ~EHCI_QTD_HALTED;
		// The request qTD from ehci_device_ctrl_start has PID code 2. Its 8 bytes are not payload
		// and stay out of actlen.
		if (EHCI_QTD_GET_PID(status) != 2) {
			// A count the controller left above the qTD's length is nothing moved.
			uint32_t left = EHCI_QTD_GET_BYTES(status);
			actlen += left <= sqtd->len ? sqtd->len - left : 0;
		}
		if (sqtd == lsqtd)
			break;
	}
	uint32_t mps = le16dec(&epipe->pipe.endpoint->edesc->wMaxPacketSize) & 0x7ff;
	// The chain's toggle assumed that every packet would be sent. If a 2048-byte qTD at 512 per
	// packet ends after one packet of 100 bytes, 1948 are left, 1948 / 512 = 3 packets were not
	// sent, and the odd count flips the toggle.
	if (mps != 0 && (EHCI_QTD_GET_BYTES(status) / mps) & 1)
		epipe->nexttoggle ^= 1;
	xfer->actlen = actlen;
	// A halt with retries left and no babble means that the device answered with a stall. Babble
	// or a used-up error counter is reported as an I/O error.
	if (!(status & EHCI_QTD_HALTED))
		xfer->status = USBD_NORMAL_COMPLETION;
	else if (!(status & EHCI_QTD_BABBLE) && EHCI_QTD_GET_CERR(status) != 0)
		xfer->status = USBD_STALLED;
	else
		xfer->status = USBD_IOERROR;
	usb_transfer_complete(xfer);
}

// ---- The controller: start-up, pipes, transfers, interrupts, power. ----

void ehci_timeout_task(void *addr);

namespace {

uint32_t ehci_device_ctrl_transfer(struct usbd_xfer *xfer);
uint32_t ehci_device_ctrl_start(struct usbd_xfer *xfer);
void ehci_device_ctrl_abort(struct usbd_xfer *xfer);
void ehci_device_ctrl_close(struct usbd_pipe *pipe);
void ehci_device_ctrl_done(struct usbd_xfer *xfer);
uint32_t ehci_device_bulk_transfer(struct usbd_xfer *xfer);
uint32_t ehci_device_bulk_start(struct usbd_xfer *xfer);
void ehci_device_bulk_abort(struct usbd_xfer *xfer);
void ehci_device_bulk_close(struct usbd_pipe *pipe);
void ehci_device_bulk_done(struct usbd_xfer *xfer);
uint32_t ehci_device_intr_transfer(struct usbd_xfer *xfer);
uint32_t ehci_device_intr_start(struct usbd_xfer *xfer);
void ehci_device_intr_abort(struct usbd_xfer *xfer);
void ehci_device_intr_close(struct usbd_pipe *pipe);
void ehci_device_intr_done(struct usbd_xfer *xfer);
// Isochronous stubs. ehci_open refuses such endpoints with USBD_INVAL, so these only fill the
// method table.
uint32_t ehci_device_isoc_ioerror(struct usbd_xfer *) { return USBD_IOERROR; }
void ehci_device_isoc_nothing(struct usbd_xfer *) {}
void ehci_device_isoc_close(struct usbd_pipe *) {}
void ehci_device_clear_toggle(struct usbd_pipe *pipe);

uint32_t ehci_allocm(struct usbd_bus *bus, struct usb_dma *dma, uint32_t size)
{
	return usb_allocmem(bus, size, 0, dma) == 0 ? USBD_NORMAL_COMPLETION : USBD_NOMEM;
}

void ehci_freem(struct usbd_bus *bus, struct usb_dma *dma) { usb_freemem(bus, dma); }

// Reuses a transfer from the free list or allocates one without sleeping, and returns nullptr when
// neither works. The memory is sized and cleared as an ehci_xfer, because the driver casts the
// usbd_xfer back to it. The cast needs the usbd_xfer at the start of that structure.
struct usbd_xfer *ehci_allocx(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(bus);
	struct usbd_xfer *xfer = STAILQ_FIRST(&sc->sc_free_xfers);
	if (xfer != nullptr)
		STAILQ_REMOVE_HEAD(&sc->sc_free_xfers, next);
	else
		xfer = static_cast<struct usbd_xfer *>(malloc(sizeof(struct ehci_xfer), M_USB, M_NOWAIT));
	if (xfer == nullptr)
		return nullptr;
	memset(xfer, 0, sizeof(struct ehci_xfer));
	auto *ex = reinterpret_cast<struct ehci_xfer *>(xfer);
	ex->abort_task.fun = ehci_timeout_task;
	ex->abort_task.arg = xfer;
	callout_init(&xfer->timeout_handle, 0);
	return xfer;
}

void ehci_freex(struct usbd_bus *bus, struct usbd_xfer *xfer)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(bus);
	STAILQ_INSERT_HEAD(&sc->sc_free_xfers, xfer, next);
}

void ehci_poll(struct usbd_bus *bus)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(bus);
	if (EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS)) & sc->sc_eintrs)
		ehci_intr1(sc);
}

struct ehci_softc *xfer_sc(struct usbd_xfer *xfer)
{
	return reinterpret_cast<struct ehci_softc *>(xfer->pipe->device->bus);
}

// Wait for the async-advance interrupt after a QH left the list, so the
// controller holds no pointer into it.
void ehci_sync_hc(struct ehci_softc *sc)
{
	if (sc->sc_dying)
		return;
	// One doorbell at a time: all waiters sleep on the same channel, so one completion would
	// otherwise wake callers whose own request is still open.
	lockmgr(&sc->sc_doorbell_lock, LK_EXCLUSIVE, nullptr, curthread);
	EOWRITE4(sc, EHCI_USBCMD, EOREAD4(sc, EHCI_USBCMD) | EHCI_CMD_IAAD);
	// ehci_intr1 wakes this channel on the async-advance interrupt, and hz ticks, one second,
	// bound the wait. Because of this sleep, callers that remove a QH need process context.
	tsleep(sc->sc_async_head, PZERO, "ehcidi", hz);
	lockmgr(&sc->sc_doorbell_lock, LK_RELEASE, nullptr, curthread);
}

// Scans the active list again without an interrupt. ehci_softintr rearms it while transfers are
// pending on controllers flagged EHCI_FLAGS_LOSTINTRBUG.
void ehci_intrlist_timeout(void *arg)
{
	auto *sc = static_cast<struct ehci_softc *>(arg);
	ehci_softintr(sc);
}

// Drives a transfer to its end while interrupts are not used, checking the controller about once
// per millisecond. It returns when completion has changed the status, or else completes the
// transfer itself as timed out.
void ehci_waitintr(struct ehci_softc *sc, struct usbd_xfer *xfer)
{
	xfer->status = USBD_IN_PROGRESS;
	for (uint32_t ms = xfer->timeout; ms > 0; ms--) {
		if (sc->sc_dying)
			break;
		usb_delay_ms(&sc->sc_bus, 1);
		if (EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS)) & sc->sc_eintrs) {
			ehci_intr1(sc);
			if (xfer->status != USBD_IN_PROGRESS)
				return;
		}
	}
	xfer->status = USBD_TIMEOUT;
	usb_transfer_complete(xfer);
}

// Runs from the callout, where sleeping is not allowed, while ehci_abort_xfer sleeps and panics
// outside process context. The abort is therefore queued as a task. On a dying controller the
// abort takes a path without sleeping and can be called directly.
void ehci_timeout(void *addr)
{
	auto *ex = static_cast<struct ehci_xfer *>(addr);
	struct ehci_softc *sc = xfer_sc(&ex->xfer);
	if (sc->sc_dying) {
		ehci_abort_xfer(&ex->xfer, USBD_TIMEOUT);
		return;
	}
	usb_add_task(ex->xfer.pipe->device->bus->bdev, &ex->abort_task);
}

// Start a built chain on the pipe's QH and put the transfer on the active list.
uint32_t ehci_run_chain(struct ehci_softc *sc, struct ehci_pipe *epipe, struct usbd_xfer *xfer,
    struct ehci_soft_qtd *first, struct ehci_soft_qtd *last)
{
	auto *ex = reinterpret_cast<struct ehci_xfer *>(xfer);
	ex->sqtdstart = first;
	ex->sqtdend = last;
	ehci_set_qh_qtd(epipe->sqh, first);
	if (xfer->timeout != 0 && !sc->sc_bus.use_polling) {
		// The product is taken in 64 bits so that a long timeout cannot overflow. A short one is
		// rounded up to one tick: 5 ms at hz 100 gives 0 and becomes 1.
		int ticks = (int)((uint64_t)xfer->timeout * (uint64_t)hz / 1000);
		callout_reset(&xfer->timeout_handle, ticks > 0 ? ticks : 1, ehci_timeout, xfer);
	}
	LIST_INSERT_HEAD(&sc->sc_intrhead, ex, inext);
	xfer->status = USBD_IN_PROGRESS;
	// In polling mode the transfer has already finished when this returns, yet the result is still
	// USBD_IN_PROGRESS. The outcome is in xfer->status.
	if (sc->sc_bus.use_polling)
		ehci_waitintr(sc, xfer);
	return USBD_IN_PROGRESS;
}

bool ehci_on_active_list(struct ehci_softc *sc, struct ehci_xfer *ex)
{
	struct ehci_xfer *e;
	LIST_FOREACH(e, &sc->sc_intrhead, inext)
		if (e == ex)
			return true;
	return false;
}

void ehci_del_intr_list(struct ehci_softc *sc, struct ehci_xfer *ex) { LIST_REMOVE(ex, inext); (void)sc; }

// Done for control, bulk and one-shot interrupt transfers.
void ehci_chain_done(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xfer_sc(xfer);
	auto *ex = reinterpret_cast<struct ehci_xfer *>(xfer);
	if (xfer->status == USBD_NOMEM || !ehci_on_active_list(sc, ex))
		return;
	ehci_del_intr_list(sc, ex);
	ehci_free_sqtd_chain(sc, ex->sqtdstart, nullptr);
	ex->sqtdstart = ex->sqtdend = nullptr;
}

// Queues the transfer and starts the head of the pipe's queue. Any result other than
// USBD_NORMAL_COMPLETION from the insert goes back to the caller without a start.
uint32_t ehci_transfer_common(struct usbd_xfer *xfer)
{
	uint32_t err = usb_insert_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return xfer->pipe->methods->start(STAILQ_FIRST(&xfer->pipe->queue));
}

uint32_t ehci_device_ctrl_transfer(struct usbd_xfer *xfer) { return ehci_transfer_common(xfer); }
uint32_t ehci_device_bulk_transfer(struct usbd_xfer *xfer) { return ehci_transfer_common(xfer); }
uint32_t ehci_device_intr_transfer(struct usbd_xfer *xfer) { return ehci_transfer_common(xfer); }

// Builds the chain of a control transfer: request, optional data, status. The two fixed qTDs are
// taken first, so a failure in the data stage has only them to give back, the chain builder having
// freed its own.
uint32_t ehci_device_ctrl_start(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xfer_sc(xfer);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	const struct usb_device_request *req = &xfer->request;
	uint16_t len = le16dec(&req->wLength);
	bool isread = (req->bmRequestType & UT_READ) != 0;
	struct ehci_soft_qtd *setup = ehci_alloc_sqtd(sc);
	if (setup == nullptr)
		return USBD_NOMEM;
	struct ehci_soft_qtd *stat = ehci_alloc_sqtd(sc);
	if (stat == nullptr) {
		ehci_free_sqtd(sc, setup);
		return USBD_NOMEM;
	}
	struct usbd_device *dev = epipe->pipe.device;
	struct ehci_soft_qh *sqh = epipe->sqh;
	uint32_t mps = le16dec(&epipe->pipe.endpoint->edesc->wMaxPacketSize);
	// The address and packet size are rewritten for each control transfer, since both can change
	// during enumeration after ehci_open filled in the QH. The mask keeps the other endpoint bits.
	sqh->qh.qh_endp = htole((letoh(sqh->qh.qh_endp) & EHCI_QH_KEEP_ON_ADDR) | EHCI_QH_ADDR(dev->address) |
	    EHCI_QH_MPL(mps & 0x7ff));
	struct ehci_soft_qtd *next = stat;
	if (len != 0) {
		struct ehci_soft_qtd *data, *dataend;
		// The data stage of a control transfer begins with DATA1, whatever the pipe did before.
		epipe->nexttoggle = 1;
		uint32_t err = ehci_alloc_sqtd_chain(epipe, sc, len, isread, xfer, &data, &dataend);
		if (err != USBD_NORMAL_COMPLETION) {
			ehci_free_sqtd(sc, stat);
			ehci_free_sqtd(sc, setup);
			return err;
		}
		// The chain builder marked the last data qTD as the end of the transfer. Here it loses its
		// interrupt request and its terminating link, because the status qTD is now the end.
		dataend->qtd.qtd_status &= htole(~EHCI_QTD_IOC);
		dataend->nextqtd = stat;
		dataend->qtd.qtd_next = dataend->qtd.qtd_altnext = htole(stat->physaddr);
		next = data;
	}
	// The controller reads the request from DMA memory, so it is copied into the buffer that
	// ehci_open allocated for this pipe.
	memcpy(KERNADDR(&epipe->u.ctl.reqdma), req, sizeof(*req));
	setup->qtd.qtd_status = htole(0x80e80u);
	setup->qtd.qtd_buffer[0] = htole((uint32_t)DMAADDR(&epipe->u.ctl.reqdma));
	setup->qtd.qtd_buffer_hi[0] = 0;
	setup->nextqtd = next;
	setup->qtd.qtd_next = setup->qtd.qtd_altnext = htole(next->physaddr);
	setup->xfer = xfer;
	setup->len = sizeof(*req);
	// The status stage runs against the direction of the data, so reads and writes need different
	// tokens.
	stat->qtd.qtd_status = htole(isread ? 0x80008c80u : 0x80008d80u);
	stat->qtd.qtd_buffer[0] = 0;
	stat->nextqtd = nullptr;
	stat->qtd.qtd_next = stat->qtd.qtd_altnext = htole(EHCI_LINK_TERMINATE);
	stat->xfer = xfer;
	stat->len = 0;
	return ehci_run_chain(sc, epipe, xfer, setup, stat);
}

// The direction comes from the endpoint address. The chain starts with the toggle left by the
// pipe's previous transfer.
uint32_t ehci_device_bulk_start(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xfer_sc(xfer);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	epipe->u.bulk.length = xfer->length;
	bool isread = (epipe->pipe.endpoint->edesc->bEndpointAddress & UE_DIR_IN) != 0;
	struct ehci_soft_qtd *first, *last;
	uint32_t err = ehci_alloc_sqtd_chain(epipe, sc, (int)xfer->length, isread, xfer, &first, &last);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return ehci_run_chain(sc, epipe, xfer, first, last);
}

// An interrupt transfer starts like a bulk one, and only the QH's place in the periodic schedule
// differs. The length is kept because ehci_device_intr_done restores it for each repetition.
uint32_t ehci_device_intr_start(struct usbd_xfer *xfer)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	uint32_t err = ehci_device_bulk_start(xfer);
	epipe->u.intr.length = xfer->length;
	return err;
}

void ehci_device_ctrl_done(struct usbd_xfer *xfer) { ehci_chain_done(xfer); }
void ehci_device_bulk_done(struct usbd_xfer *xfer) { ehci_chain_done(xfer); }

// A repeating transfer stays on the active list: its finished chain is freed, a new one is built
// at the original length and the QH is pointed at it. If that fails, the transfer leaves the list
// with the error as its status.
void ehci_device_intr_done(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xfer_sc(xfer);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	auto *ex = reinterpret_cast<struct ehci_xfer *>(xfer);
	if (!xfer->pipe->repeat) {
		ehci_chain_done(xfer);
		return;
	}
	if (!ehci_on_active_list(sc, ex))
		return;
	ehci_free_sqtd_chain(sc, ex->sqtdstart, nullptr);
	ex->sqtdstart = ex->sqtdend = nullptr;
	xfer->length = epipe->u.intr.length;
	bool isread = (epipe->pipe.endpoint->edesc->bEndpointAddress & UE_DIR_IN) != 0;
	struct ehci_soft_qtd *first, *last;
	uint32_t err = ehci_alloc_sqtd_chain(epipe, sc, (int)xfer->length, isread, xfer, &first, &last);
	if (err != USBD_NORMAL_COMPLETION) {
		xfer->status = err;
		ehci_del_intr_list(sc, ex);
		return;
	}
	ex->sqtdstart = first;
	ex->sqtdend = last;
	ehci_set_qh_qtd(epipe->sqh, first);
	if (xfer->timeout != 0 && !sc->sc_bus.use_polling) {
		int ticks = (int)((uint64_t)xfer->timeout * (uint64_t)hz / 1000);
		callout_reset(&xfer->timeout_handle, ticks > 0 ? ticks : 1, ehci_timeout, xfer);
	}
	xfer->status = USBD_IN_PROGRESS;
}

void ehci_device_ctrl_abort(struct usbd_xfer *xfer) { ehci_abort_xfer(xfer, USBD_CANCELLED); }
void ehci_device_bulk_abort(struct usbd_xfer *xfer) { ehci_abort_xfer(xfer, USBD_CANCELLED); }

// The pipe's pointer to its repeating transfer is dropped first, so that it does not outlive the
// abort.
void ehci_device_intr_abort(struct usbd_xfer *xfer)
{
	if (xfer->pipe->intrxfer == xfer)
		xfer->pipe->intrxfer = nullptr;
	ehci_abort_xfer(xfer, USBD_CANCELLED);
}

// The QH is returned to the pool only after ehci_rem_qh has waited for the controller. The toggle
// is saved in the endpoint, where ehci_open picks it up if the pipe is opened again.
void ehci_close_pipe(struct usbd_pipe *pipe, struct ehci_soft_qh *head)
{
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(pipe);
	auto *sc = reinterpret_cast<struct ehci_softc *>(pipe->device->bus);
	ehci_rem_qh(sc, epipe->sqh, head);
	ehci_free_sqh(sc, epipe->sqh);
	epipe->sqh = nullptr;
	pipe->endpoint->savedtoggle = epipe->nexttoggle;
}

void ehci_device_ctrl_close(struct usbd_pipe *pipe)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(pipe->device->bus);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(pipe);
	ehci_close_pipe(pipe, sc->sc_async_head);
	// The request buffer goes last, when the QH that could lead the controller to it has left the
	// schedule.
	usb_freemem(&sc->sc_bus, &epipe->u.ctl.reqdma);
}

void ehci_device_bulk_close(struct usbd_pipe *pipe)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(pipe->device->bus);
	ehci_close_pipe(pipe, sc->sc_async_head);
}

void ehci_device_intr_close(struct usbd_pipe *pipe)
{
	auto *sc = reinterpret_cast<struct ehci_softc *>(pipe->device->bus);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(pipe);
	ehci_close_pipe(pipe, sc->sc_islots[epipe->sqh->islot]);
}

void ehci_device_clear_toggle(struct usbd_pipe *pipe)
{
	reinterpret_cast<struct ehci_pipe *>(pipe)->nexttoggle = 0;
}

// The QH starts with a zeroed overlay: halted-free, terminated links.
void ehci_qh_idle(struct ehci_soft_qh *sqh, uint32_t token)
{
	sqh->qh.qh_curqtd = htole(EHCI_LINK_TERMINATE);
	sqh->qh.qh_qtd.qtd_next = htole(EHCI_LINK_TERMINATE);
	sqh->qh.qh_qtd.qtd_altnext = htole(EHCI_LINK_TERMINATE);
	sqh->qh.qh_qtd.qtd_status = htole(token);
}

// Slots form a binary tree stored level by level, where level l covers slots 2^l - 1 to 2^(l+1) -
// 2. Slot 0 is level 0, slots 1 and 2 are level 1, and slot 127 is the first of level 7.
int ehci_level_of_slot(int i)
{
	int l = 0;
	while ((2 << l) <= i + 1)
		l++;
	return l;
}

} // namespace

const struct usbd_bus_methods ehci_bus_methods = {
	ehci_open, ehci_softintr, ehci_poll, ehci_allocm, ehci_freem, ehci_allocx, ehci_freex,
};
// Control pipes need no toggle reset, because ehci_device_ctrl_start sets the toggle of each stage
// itself.
const struct usbd_pipe_methods ehci_device_ctrl_methods = {
	ehci_device_ctrl_transfer, ehci_device_ctrl_start, ehci_device_ctrl_abort, ehci_device_ctrl_close,
	ehci_noop, ehci_device_ctrl_done,
};
const struct usbd_pipe_methods ehci_device_bulk_methods = {
	ehci_device_bulk_transfer, ehci_device_bulk_start, ehci_device_bulk_abort, ehci_device_bulk_close,
	ehci_device_clear_toggle, ehci_device_bulk_done,
};
const struct usbd_pipe_methods ehci_device_intr_methods = {
	ehci_device_intr_transfer, ehci_device_intr_start, ehci_device_intr_abort, ehci_device_intr_close,
	ehci_device_clear_toggle, ehci_device_intr_done,
};
const struct usbd_pipe_methods ehci_device_isoc_methods = {
	ehci_device_isoc_ioerror, ehci_device_isoc_ioerror, ehci_device_isoc_nothing, ehci_device_isoc_close,
	ehci_noop, ehci_device_isoc_nothing,
};

void ehci_noop(struct usbd_pipe *) {}

const char *ehci_name(const struct ehci_softc *sc)
{
	return sc->sc_bus.bdev != nullptr ? device_get_nameunit(sc->sc_bus.bdev) : "ehci";
}

void ehci_timeout_task(void *addr)
{
	ehci_abort_xfer(static_cast<struct usbd_xfer *>(addr), USBD_TIMEOUT);
}

// Brings the controller from an unknown state to running: read its capabilities, reset it, build
// both schedules in memory, then enable interrupts and start it. The register writes at the end
// depend on the structures built before them.
uint32_t ehci_init(struct ehci_softc *sc)
{
	const char *name = ehci_name(sc);
	// This is the offset of the operational registers, so it has to be known before the first of
	// them is accessed.
	sc->sc_offs = EREAD1(sc, EHCI_CAPLENGTH);
	uint16_t vers = EREAD2(sc, EHCI_HCIVERSION);
	printf("%s: EHCI version %x.%x\n", name, vers >> 8, vers & 0xff);
	uint32_t sparams = EREAD4(sc, EHCI_HCSPARAMS);
	sc->sc_npcomp = (int)EHCI_HCS_N_PCC(sparams);
	int ncomp = (int)EHCI_HCS_N_CC(sparams);
	// The smaller of the reported and the attached count is used, and it is then limited to the
	// size of sc_comps, so the loop below stays within the array.
	if (ncomp != sc->sc_ncomp) {
		if (bootverbose)
			printf("%s: wrong number of companions (%d != %d)\n", name, ncomp, sc->sc_ncomp);
		if (ncomp < sc->sc_ncomp)
			sc->sc_ncomp = ncomp;
	}
	if (sc->sc_ncomp > EHCI_COMPANION_MAX)
		sc->sc_ncomp = EHCI_COMPANION_MAX;
	if (sc->sc_ncomp > 0) {
		printf("%s: companion controller%s, %d port%s each:", name, sc->sc_ncomp != 1 ? "s" : "",
		    sc->sc_npcomp, sc->sc_npcomp != 1 ? "s" : "");
		for (int i = 0; i < sc->sc_ncomp; i++)
			printf(" %s", sc->sc_comps[i] != nullptr && sc->sc_comps[i]->bdev != nullptr ?
			    device_get_nameunit(sc->sc_comps[i]->bdev) : "?");
		printf("\n");
	}
	sc->sc_noport = (int)EHCI_HCS_N_PORTS(sparams);
	if (EHCI_HCC_64BIT(EREAD4(sc, EHCI_HCCPARAMS)))
		EOWRITE4(sc, EHCI_CTRLDSSEGMENT, 0);
	sc->sc_bus.usbrev = USBREV_2_0;

	// The controller is stopped before the reset, because EHCI does not allow a reset while it is
	// running.
	EOWRITE4(sc, EHCI_USBCMD, 0);
	usb_delay_ms(&sc->sc_bus, 1);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
	int i;
	for (i = 0; i < 100; i++) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (!(EOREAD4(sc, EHCI_USBCMD) & EHCI_CMD_HCRESET))
			break;
	}
	if (i == 100) {
		printf("%s: reset timeout\n", name);
		return USBD_IOERROR;
	}
	// The mode is set after the reset, which returns registers to their defaults, and before the
	// controller runs.
	if (sc->sc_flags & EHCI_FLAGS_HOSTMODE)
		EOWRITE4(sc, EHCI_USBMODE, EHCI_USBMODE_HOST);
	if (sc->sc_flags & EHCI_FLAGS_VENDOR4C)
		EOWRITE4(sc, EHCI_USBMODE_VENDOR, EHCI_USBMODE_HOST);

	// The frame list must have as many entries as the controller will walk. At 1024 entries of 4
	// bytes it fills 4096 bytes, and the hardware needs it on a page boundary.
	switch (EHCI_CMD_FLS(EOREAD4(sc, EHCI_USBCMD))) {
	case 0: sc->sc_flsize = 1024; break;
	case 1: sc->sc_flsize = 512; break;
	case 2: sc->sc_flsize = 256; break;
	default: return USBD_IOERROR;
	}
	if (usb_allocmem(&sc->sc_bus, sc->sc_flsize * sizeof(uint32_t), EHCI_PAGE_SIZE, &sc->sc_fldma) != 0)
		return USBD_NOMEM;
	sc->sc_flist = static_cast<uint32_t *>(KERNADDR(&sc->sc_fldma));
	EOWRITE4(sc, EHCI_PERIODICLISTBASE, (uint32_t)DMAADDR(&sc->sc_fldma));

	sc->sc_bus.methods = &ehci_bus_methods;
	sc->sc_bus.pipe_size = sizeof(struct ehci_pipe);
	sc->sc_eintrs = EHCI_NORMAL_INTRS;
	LIST_INIT(&sc->sc_intrhead);
	STAILQ_INIT(&sc->sc_free_xfers);

	for (i = 0; i < EHCI_INTRQHS; i++) {
		struct ehci_soft_qh *sqh = ehci_alloc_sqh(sc);
		if (sqh == nullptr) {
			usb_freemem(&sc->sc_bus, &sc->sc_fldma);
			return USBD_NOMEM;
		}
		sc->sc_islots[i] = sqh;
	}
	for (i = 0; i < EHCI_INTRQHS; i++) {
		struct ehci_soft_qh *sqh = sc->sc_islots[i];
		int l = ehci_level_of_slot(i);
		if (l == 0) {
			sqh->next = nullptr;
			sqh->qh.qh_link = htole(EHCI_LINK_TERMINATE);
		} else {
			// Two slots of one level share a parent on the level above. For slot 127, half is 64
			// and the parent is 128 % 64 + 63 = 63; slot 191 gives 192 % 64 + 63 = 63 as well.
			int half = 1 << (l - 1);
			struct ehci_soft_qh *up = sc->sc_islots[((i + 1) % half) + half - 1];
			sqh->next = up;
			sqh->qh.qh_link = htole(up->physaddr | EHCI_LINK_QH);
		}
		sqh->qh.qh_endp = htole(EHCI_QH_EPS(EHCI_QH_SPEED_HIGH));
		sqh->qh.qh_endphub = htole(EHCI_QH_MULT(1));
		ehci_qh_idle(sqh, EHCI_QTD_HALTED);
		sqh->islot = i;
	}
	// Each frame enters the tree at a leaf and follows the links down to slot 0. Frame 0 enters at
	// slot 127 and frame 64 at slot 191, both passing slot 63. A QH on level l is thus visited
	// every 2^l frames.
	for (uint32_t f = 0; f < sc->sc_flsize; f++)
		sc->sc_flist[f] = htole(sc->sc_islots[127 + f % 128]->physaddr | EHCI_LINK_QH);

	struct ehci_soft_qh *head = ehci_alloc_sqh(sc);
	if (head == nullptr) {
		usb_freemem(&sc->sc_bus, &sc->sc_fldma);
		return USBD_NOMEM;
	}
	// The async list is a ring with this QH as its permanent member. EHCI_QH_HRECL marks the one
	// head by which the controller notices that it has gone all the way round. Being halted, it
	// carries no transfers itself.
	head->qh.qh_endp = htole(EHCI_QH_EPS(EHCI_QH_SPEED_HIGH) | EHCI_QH_HRECL);
	head->qh.qh_link = htole(head->physaddr | EHCI_LINK_QH);
	head->next = head->prev = head;
	ehci_qh_idle(head, EHCI_QTD_HALTED);
	sc->sc_async_head = head;
	EOWRITE4(sc, EHCI_ASYNCLISTADDR, head->physaddr | EHCI_LINK_QH);

	callout_init(&sc->sc_tmo_pcd, 0);
	callout_init(&sc->sc_tmo_intrlist, 0);
	lockinit(&sc->sc_doorbell_lock, PZERO, "ehcidb", 0, 0);
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
	// The frame list size bits are carried over, as the list was allocated to match them. Both
	// schedules are switched on only now, with their base addresses already set.
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_ITC_2 | (EOREAD4(sc, EHCI_USBCMD) & EHCI_CMD_FLS_M) | EHCI_CMD_ASE |
	    EHCI_CMD_PSE | EHCI_CMD_RS);
	// This flag routes the ports to this controller and away from the companions.
	EOWRITE4(sc, EHCI_CONFIGFLAG, 1);
	for (i = 0; i < 100; i++) {
		usb_delay_ms(&sc->sc_bus, 1);
		if (!(EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_HCH))
			return USBD_NORMAL_COMPLETION;
	}
	printf("%s: run timeout\n", name);
	return USBD_IOERROR;
}

// Chooses the methods for a pipe and, for a real device, builds its QH and links it into a
// schedule. Each failure after the QH allocation returns the QH and clears epipe->sqh.
uint32_t ehci_open(struct usbd_pipe *pipe)
{
	struct usbd_device *dev = pipe->device;
	auto *sc = reinterpret_cast<struct ehci_softc *>(dev->bus);
	const struct usb_endpoint_descriptor *ed = pipe->endpoint->edesc;
	uint8_t addr = dev->address;
	uint8_t xfertype = ed->bmAttributes & UE_XFERTYPE;
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(pipe);
	if (sc->sc_dying)
		return USBD_IOERROR;
	epipe->nexttoggle = pipe->endpoint->savedtoggle;
	// The root hub is handled by the driver itself, so its pipes get their own methods and no QH.
	// It has just the control endpoint and one interrupt IN endpoint.
	if (addr == sc->sc_addr) {
		switch (ed->bEndpointAddress) {
		case 0: pipe->methods = &ehci_root_ctrl_methods; return USBD_NORMAL_COMPLETION;
		case UE_DIR_IN | 1: pipe->methods = &ehci_root_intr_methods; return USBD_NORMAL_COMPLETION;
		default: return USBD_INVAL;
		}
	}
	int speed;
	switch (dev->speed) {
	case USB_SPEED_LOW: speed = EHCI_QH_SPEED_LOW; break;
	case USB_SPEED_FULL: speed = EHCI_QH_SPEED_FULL; break;
	case USB_SPEED_HIGH: speed = EHCI_QH_SPEED_HIGH; break;
	default: panic("ehci_open: bad device speed %d", dev->speed);
	}
	if (speed != EHCI_QH_SPEED_HIGH && xfertype == UE_ISOCHRONOUS) {
		printf("%s: *** WARNING: opening low/full speed device, this does not work yet.\n", ehci_name(sc));
		return USBD_INVAL;
	}
	// A low or full speed device behind a high speed hub is reached by split transactions, which
	// need the address and port of that hub. Without such a hub both stay zero.
	int hshubaddr = 0, hshubport = 0;
	if (dev->myhsport != nullptr && dev->myhsport->parent != nullptr) {
		hshubaddr = dev->myhsport->parent->address;
		hshubport = dev->myhsport->portno;
	}
	struct ehci_soft_qh *sqh = ehci_alloc_sqh(sc);
	if (sqh == nullptr)
		return USBD_NOMEM;
	uint32_t mps = le16dec(&ed->wMaxPacketSize) & 0x7ff;
	sqh->qh.qh_endp = htole(EHCI_QH_ADDR(addr) | EHCI_QH_EP(ed->bEndpointAddress & UE_ADDR) |
	    EHCI_QH_EPS(speed) | EHCI_QH_DTC | EHCI_QH_MPL(mps) |
	    (speed != EHCI_QH_SPEED_HIGH && xfertype == UE_CONTROL ? EHCI_QH_CTL : 0) | EHCI_QH_NRL(8));
	// A nonzero start mask marks a QH as periodic, so it must be zero for control and bulk
	// endpoints on the async list.
	sqh->qh.qh_endphub = htole(EHCI_QH_MULT(1) | EHCI_QH_CMASK(0x1c) |
	    (xfertype == UE_INTERRUPT ? EHCI_QH_SMASK(0x01) : 0) | EHCI_QH_HUBA(hshubaddr) | EHCI_QH_PORT(hshubport));
	ehci_qh_idle(sqh, 0);
	epipe->sqh = sqh;
	switch (xfertype) {
	case UE_CONTROL:
		// The buffer is allocated before the QH is linked, so this error path has nothing to take
		// out of the schedule.
		if (usb_allocmem(&sc->sc_bus, sizeof(struct usb_device_request), 0, &epipe->u.ctl.reqdma) != 0) {
			ehci_free_sqh(sc, sqh);
			epipe->sqh = nullptr;
			return USBD_NOMEM;
		}
		pipe->methods = &ehci_device_ctrl_methods;
		ehci_add_qh(sqh, sc->sc_async_head);
		break;
	case UE_BULK:
		pipe->methods = &ehci_device_bulk_methods;
		ehci_add_qh(sqh, sc->sc_async_head);
		break;
	case UE_INTERRUPT: {
		pipe->methods = &ehci_device_intr_methods;
		int ival = pipe->interval;
		if (ival == USBD_DEFAULT_INTERVAL)
			ival = ed->bInterval;
		int lev = 0;
		// Picks the largest power of two not above the interval, with a limit of 128. An interval
		// of 10 gives level 3, which is polled every 8 frames and so never more slowly than asked.
		// An interval of 0 or 1 leaves level 0, polled every frame.
		for (int l = 7; l >= 1; l--)
			if ((1 << l) <= ival) {
				lev = l;
				break;
			}
		// A random slot within the level spreads the endpoints over different frames. For level 3
		// the value lies between 8 and 15, so the slot is 7 to 14.
		int islot = (int)((random() & ((1u << lev) - 1)) | (1u << lev)) - 1;
		sqh->islot = islot;
		ehci_add_qh(sqh, sc->sc_islots[islot]);
		break;
	}
	default:
		pipe->methods = &ehci_device_isoc_methods;
		ehci_free_sqh(sc, sqh);
		epipe->sqh = nullptr;
		return USBD_INVAL;
	}
	return USBD_NORMAL_COMPLETION;
}

// Takes a QH out of its list and waits until the controller has let go of it. It may sleep.
void ehci_rem_qh(struct ehci_softc *sc, struct ehci_soft_qh *sqh, struct ehci_soft_qh *)
{
	struct ehci_soft_qh *p = sqh->prev;
	if (p == nullptr)
		return;   // not linked
	// Only the predecessor's link changes. The removed QH keeps its own qh_link, so a controller
	// that is on it at this moment still finds its way back into the list.
	p->qh.qh_link = sqh->qh.qh_link;
	p->next = sqh->next;
	if (sqh->next != nullptr)
		sqh->next->prev = p;
	// A cleared prev makes a second removal return early.
	sqh->prev = sqh->next = nullptr;
	ehci_sync_hc(sc);
}

// Checks every listed transfer for completion. Besides the soft interrupt, it is run by the
// lost-interrupt callout and by ehci_abort_xfer. The raised intr_context makes an abort attempted
// from within a completion panic instead of sleeping.
void ehci_softintr(void *v)
{
	auto *sc = static_cast<struct ehci_softc *>(v);
	sc->sc_bus.intr_context++;
	struct ehci_xfer *ex, *nex;
	for (ex = LIST_FIRST(&sc->sc_intrhead); ex != nullptr; ex = nex) {
		// Completing a transfer can take it off the list, so its successor is read first.
		nex = LIST_NEXT(ex, inext);
		if (ex->sqtdstart == nullptr) {
			printf("ehci_check_intr: sqtdstart=NULL\n");
			continue;
		}
		(void)ehci_check_intr(sc, ex);
	}
	if ((sc->sc_flags & EHCI_FLAGS_LOSTINTRBUG) && !LIST_EMPTY(&sc->sc_intrhead))
		callout_reset(&sc->sc_tmo_intrlist, hz / 5 > 0 ? hz / 5 : 1, ehci_intrlist_timeout, sc);
	sc->sc_bus.intr_context--;
}

// Acknowledges the pending causes and hands them out. Each handled cause is cleared from eintrs,
// and whatever is left at the end gets disabled. The result is 1 if an enabled cause was found and
// 0 otherwise.
int ehci_intr1(struct ehci_softc *sc)
{
	uint32_t intrs = EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS));
	if (intrs == 0)
		return 0;
	uint32_t eintrs = intrs & sc->sc_eintrs;
	if (eintrs == 0)
		return 0;
	// The causes are acknowledged before they are handled, so an event that arrives during the
	// handling sets its bit again and is not lost.
	EOWRITE4(sc, EHCI_USBSTS, intrs);
	sc->sc_bus.intr_context++;
	sc->sc_bus.no_intrs++;
	if (eintrs & EHCI_STS_IAA) {
		wakeup(sc->sc_async_head);
		eintrs &= ~EHCI_STS_IAA;
	}
	if (eintrs & (EHCI_STS_INT | EHCI_STS_ERRINT)) {
		usb_schedsoftintr(&sc->sc_bus);
		eintrs &= ~(EHCI_STS_INT | EHCI_STS_ERRINT);
	}
	// The bit is left in eintrs on purpose of the check below, which then masks it, so a halted
	// controller does not keep interrupting.
	if (eintrs & EHCI_STS_HSE)
		printf("%s: unrecoverable error, controller halted\n", ehci_name(sc));
	if (eintrs & EHCI_STS_PCD) {
		ehci_pcd(sc, sc->sc_intrxfer);
		eintrs &= ~EHCI_STS_PCD;
	}
	sc->sc_bus.intr_context--;
	if (eintrs != 0) {
		sc->sc_eintrs &= ~eintrs;
		EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
		printf("%s: blocking intrs 0x%x\n", ehci_name(sc), eintrs);
	}
	return 1;
}

int ehci_intr(void *v)
{
	auto *sc = static_cast<struct ehci_softc *>(v);
	if (sc == nullptr || sc->sc_dying)
		return 0;
	// While polling is in force the causes are only acknowledged here. ehci_poll and ehci_waitintr
	// do the completion work.
	if (sc->sc_bus.use_polling) {
		uint32_t intrs = EHCI_STS_INTRS(EOREAD4(sc, EHCI_USBSTS));
		if (intrs != 0)
			EOWRITE4(sc, EHCI_USBSTS, intrs);
		return 0;
	}
	return ehci_intr1(sc);
}

// Withdraws a transfer the controller may be working on. The QH is unlinked, its queue is moved
// past the transfer's qTDs, and it is linked again. Only then is the transfer completed with the
// given status, so its qTDs are not released while the controller can still reach them.
void ehci_abort_xfer(struct usbd_xfer *xfer, uint32_t status)
{
	auto *ex = reinterpret_cast<struct ehci_xfer *>(xfer);
	auto *epipe = reinterpret_cast<struct ehci_pipe *>(xfer->pipe);
	struct ehci_softc *sc = xfer_sc(xfer);
	// The controller is being shut down, so the schedule is left alone and the transfer is just
	// completed.
	if (sc->sc_dying) {
		xfer->status = status;
		callout_stop(&xfer->timeout_handle);
		usb_rem_task(xfer->pipe->device->bus->bdev, &ex->abort_task);
		usb_transfer_complete(xfer);
		return;
	}
	if (sc->sc_bus.intr_context || curthread == nullptr)
		panic("ehci_abort_xfer: not in process context");
	// Another abort of this transfer is already under way. A timeout gives way to it, while a
	// cancellation replaces the status and sleeps until the first abort has finished.
	if (ex->ehci_xfer_flags & EHCI_XFER_ABORTING) {
		if (status == USBD_TIMEOUT)
			return;
		xfer->status = status;
		ex->ehci_xfer_flags |= EHCI_XFER_ABORTWAIT;
		while (ex->ehci_xfer_flags & EHCI_XFER_ABORTING)
			tsleep(&ex->ehci_xfer_flags, PZERO, "ehciaw", 0);
		return;
	}
	ex->ehci_xfer_flags |= EHCI_XFER_ABORTING;
	// With the status set, ehci_idone leaves this transfer alone even if it finishes during the
	// steps below, which keeps it from being completed twice.
	xfer->status = status;
	callout_stop(&xfer->timeout_handle);
	usb_rem_task(xfer->pipe->device->bus->bdev, &ex->abort_task);

	struct ehci_soft_qh *sqh = epipe->sqh;
	// The predecessor is remembered because ehci_rem_qh clears it, and the QH has to go back to
	// the same place.
	struct ehci_soft_qh *psqh = sqh->prev;
	ehci_rem_qh(sc, sqh, psqh);
	ehci_softintr(sc);

	// Step the queue past this transfer's qTDs.
	uint32_t qhcur = letoh(sqh->qh.qh_curqtd) & ~0x1fu;
	// For a transfer that is alone on its queue, first equals the address of sqh->sqtd and after
	// is nullptr. The search loop then has no steps, and the queue ends up idle.
	uint32_t first = ex->sqtdstart != nullptr ? ex->sqtdstart->physaddr : 0;
	struct ehci_soft_qtd *after = ex->sqtdend != nullptr ? ex->sqtdend->nextqtd : nullptr;
	uint32_t afteraddr = after != nullptr ? after->physaddr : EHCI_LINK_TERMINATE;
	bool curbefore = false;
	struct ehci_soft_qtd *prev = nullptr;
	// Links that lead into the transfer are redirected to the qTD after it. If the controller's
	// current qTD lies before the transfer, this is enough, because it will follow the changed
	// link.
	for (struct ehci_soft_qtd *s = sqh->sqtd; s != nullptr && s != ex->sqtdstart; s = s->nextqtd) {
		if (s->physaddr == qhcur)
			curbefore = true;
		if (letoh(s->qtd.qtd_next) == first)
			s->qtd.qtd_next = htole(afteraddr);
		if (letoh(s->qtd.qtd_altnext) == first)
			s->qtd.qtd_altnext = htole(afteraddr);
		prev = s;
	}
	if (prev != nullptr && ex->sqtdstart != nullptr)
		prev->nextqtd = after;
	if (!curbefore && ex->sqtdstart != nullptr) {
		bool curin = false;
		for (struct ehci_soft_qtd *s = ex->sqtdstart; s != nullptr; s = s->nextqtd) {
			if (s->physaddr == qhcur)
				curin = true;
			if (s == ex->sqtdend)
				break;
		}
		// A queue the controller has not fetched from yet still points
		// at the transfer through its overlay.
		if (qhcur == 0 && letoh(sqh->qh.qh_qtd.qtd_next) == first)
			curin = true;
		// The overlay holds part of the aborted transfer, so it has to be replaced: by the
		// following qTD if there is one, else by an empty queue.
		if (curin) {
			if (after != nullptr) {
				ehci_set_qh_qtd(sqh, after);
			} else {
				sqh->qh.qh_curqtd = 0;
				sqh->qh.qh_qtd.qtd_status = 0;
				sqh->qh.qh_qtd.qtd_next = htole(EHCI_LINK_TERMINATE);
				sqh->qh.qh_qtd.qtd_altnext = htole(EHCI_LINK_TERMINATE);
			}
		}
	}
	if (psqh != nullptr)
		ehci_add_qh(sqh, psqh);
	bool wake = (ex->ehci_xfer_flags & EHCI_XFER_ABORTWAIT) != 0;
	// The flags are cleared before the wakeup because a waiting abort checks EHCI_XFER_ABORTING
	// again and would go back to sleep.
	ex->ehci_xfer_flags &= ~(EHCI_XFER_ABORTING | EHCI_XFER_ABORTWAIT);
	if (wake)
		wakeup(&ex->ehci_xfer_flags);
	usb_transfer_complete(xfer);
}

// State 1 suspends and state 0 resumes; other values do nothing. use_polling is raised for the
// duration, so ehci_intr only acknowledges what arrives meanwhile.
void ehci_power(int state, void *priv)
{
	auto *sc = static_cast<struct ehci_softc *>(priv);
	const char *name = ehci_name(sc);
	int i;
	if (state == 1) {
		sc->sc_bus.use_polling++;
		for (i = 1; i <= sc->sc_noport; i++) {
			uint32_t v = EOREAD4(sc, EHCI_PORTSC(i));
			// Only enabled ports that this controller owns are suspended. A port with EHCI_PS_PO
			// set belongs to a companion.
			if ((v & (EHCI_PS_PO | EHCI_PS_PE)) == EHCI_PS_PE)
				EOWRITE4(sc, EHCI_PORTSC(i), v | EHCI_PS_SUSP);
		}
		// The running command word is saved for the resume, which writes it back to turn on the
		// schedules and the controller together.
		sc->sc_cmd = EOREAD4(sc, EHCI_USBCMD);
		uint32_t cmd = sc->sc_cmd & ~(EHCI_CMD_ASE | EHCI_CMD_PSE);
		EOWRITE4(sc, EHCI_USBCMD, cmd);
		// The schedules have to report idle before the run bit is cleared. Each wait gives up
		// after about 100 ms with a message, and the suspend goes on.
		for (i = 0; i < 100; i++) {
			if (!(EOREAD4(sc, EHCI_USBSTS) & (EHCI_STS_ASS | EHCI_STS_PSS)))
				break;
			usb_delay_ms(&sc->sc_bus, 1);
		}
		if (i == 100)
			printf("%s: reset timeout\n", name);
		cmd &= ~EHCI_CMD_RS;
		EOWRITE4(sc, EHCI_USBCMD, cmd);
		for (i = 0; i < 100; i++) {
			if (EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_HCH)
				break;
			usb_delay_ms(&sc->sc_bus, 1);
		}
		if (i == 100)
			printf("%s: config timeout\n", name);
		sc->sc_bus.use_polling--;
	} else if (state == 0) {
		sc->sc_bus.use_polling++;
		// The controller may have lost its registers while powered down. The schedules themselves
		// are still in memory, so only their addresses and the interrupt mask are written again.
		EOWRITE4(sc, EHCI_CTRLDSSEGMENT, 0);
		EOWRITE4(sc, EHCI_PERIODICLISTBASE, (uint32_t)DMAADDR(&sc->sc_fldma));
		EOWRITE4(sc, EHCI_ASYNCLISTADDR, sc->sc_async_head->physaddr | EHCI_LINK_QH);
		EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
		bool hcr = false;
		for (i = 1; i <= sc->sc_noport; i++) {
			uint32_t v = EOREAD4(sc, EHCI_PORTSC(i));
			if ((v & (EHCI_PS_PO | EHCI_PS_SUSP)) == EHCI_PS_SUSP) {
				EOWRITE4(sc, EHCI_PORTSC(i), v | EHCI_PS_FPR);
				hcr = true;
			}
		}
		// Resume signalling has to be held for a while before it is ended. One 50 ms wait serves
		// all ports, and it is skipped if none was suspended.
		if (hcr) {
			usb_delay_ms(&sc->sc_bus, 50);
			for (i = 1; i <= sc->sc_noport; i++) {
				uint32_t v = EOREAD4(sc, EHCI_PORTSC(i));
				if ((v & (EHCI_PS_PO | EHCI_PS_SUSP)) == EHCI_PS_SUSP)
					EOWRITE4(sc, EHCI_PORTSC(i), v & ~EHCI_PS_FPR);
			}
		}
		EOWRITE4(sc, EHCI_USBCMD, sc->sc_cmd);
		for (i = 0; i < 100; i++) {
			if (!(EOREAD4(sc, EHCI_USBSTS) & EHCI_STS_HCH))
				break;
			usb_delay_ms(&sc->sc_bus, 1);
		}
		if (i == 100)
			printf("%s: config timeout\n", name);
		usb_delay_ms(&sc->sc_bus, 50);
		sc->sc_bus.use_polling--;
	}
}

int ehci_detach(struct ehci_softc *sc, int)
{
	// This is set first, so that new transfers are refused, ehci_intr returns at once and
	// ehci_sync_hc does not wait for a controller that no longer answers.
	sc->sc_dying = 1;
	EOWRITE4(sc, EHCI_USBCMD, 0);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
	callout_stop(&sc->sc_tmo_intrlist);
	callout_stop(&sc->sc_tmo_pcd);
	// The frame list is freed only after the reset and this delay, because a running controller
	// reads it in every frame.
	usb_delay_ms(&sc->sc_bus, 300);
	usb_freemem(&sc->sc_bus, &sc->sc_fldma);
	return 0;
}

// Stops and resets the controller so that it no longer accesses memory. Nothing is freed or waited
// for.
void ehci_shutdown(void *v)
{
	auto *sc = static_cast<struct ehci_softc *>(v);
	EOWRITE4(sc, EHCI_USBCMD, 0);
	EOWRITE4(sc, EHCI_USBCMD, EHCI_CMD_HCRESET);
}
