// EHCI schedule records: QH and qTD pools in controller DMA memory, qTD
// chains cut from a transfer's DMA segments, and QH linking. The records
// are recycled and never returned to the system.
#include "sys/dev/usb/ehcivar.h"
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

struct ehci_soft_qh *ehci_alloc_sqh(struct ehci_softc *sc)
{
	if (sc->sc_freeqhs == nullptr) {
		struct usb_dma dma;
		if (usb_allocmem(&sc->sc_bus, EHCI_CHUNK_BYTES, EHCI_PAGE_SIZE, &dma) != USBD_NORMAL_COMPLETION)
			return nullptr;
		for (size_t i = 0; i < EHCI_SQH_CHUNK; i++) {
			uint32_t offs = (uint32_t)(i * EHCI_SQH_SIZE);
			auto *sqh = static_cast<struct ehci_soft_qh *>(KERNADDR(&dma, offs));
			sqh->physaddr = DMAADDR(&dma, offs);
			sqh->next = sc->sc_freeqhs;
			sc->sc_freeqhs = sqh;
		}
	}
	struct ehci_soft_qh *sqh = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh->next;
	memset(&sqh->qh, 0, sizeof(sqh->qh));
	sqh->next = sqh->prev = nullptr;
	sqh->sqtd = nullptr;
	return sqh;
}

void ehci_free_sqh(struct ehci_softc *sc, struct ehci_soft_qh *sqh)
{
	sqh->next = sc->sc_freeqhs;
	sc->sc_freeqhs = sqh;
}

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

void ehci_free_sqtd_chain(struct ehci_softc *sc, struct ehci_soft_qtd *sqtd, struct ehci_soft_qtd *sqtdend)
{
	for (int i = 0; sqtd != sqtdend && sqtd != nullptr; i++) {
		struct ehci_soft_qtd *p = sqtd->nextqtd;
		ehci_free_sqtd(sc, sqtd);
		sqtd = p;
	}
}

uint32_t ehci_alloc_sqtd_chain(struct ehci_pipe *epipe, struct ehci_softc *sc, int alen, int rd,
    struct usbd_xfer *xfer, struct ehci_soft_qtd **sp, struct ehci_soft_qtd **ep)
{
	uint32_t mps = le16dec(&epipe->pipe.endpoint->edesc->wMaxPacketSize) & 0x7ff;
	if (mps == 0)   // a device's endpoint that cannot carry a packet
		return USBD_INVAL;
	uint32_t len = (uint32_t)(alen < 0 ? 0 : alen);
	uint32_t qtdstatus = EHCI_QTD_ACTIVE | EHCI_QTD_CERR(3) | (rd ? EHCI_QTD_PID_IN : EHCI_QTD_PID_OUT) |
	    (epipe->nexttoggle ? EHCI_QTD_TOGGLE : 0);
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
			uint32_t piece = MIN(MIN(left, len), EHCI_PAGE_SIZE - EHCI_PAGE_OFFSET(a));
			cur->qtd.qtd_buffer[nbuf] = htole(nbuf == 0 ? a : EHCI_PAGE(a));
			nbuf++;
			curlen += piece;
			len -= piece;
			segoff += piece;
			if (segoff >= xfer->dmamap_segs[seg].ds_len) {
				seg++;
				segoff = 0;
			}
			if (EHCI_PAGE_OFFSET(a + piece) != 0)
				break;
			if (len > 0 && seg < xfer->nsegs && EHCI_PAGE_OFFSET(xfer->dmamap_segs[seg].ds_addr + segoff) != 0)
				break;
		}
		if (len > 0 && curlen % mps != 0) {
			// Give the partial packet back to the next qTD.
			uint32_t back = curlen % mps;
			if (back == curlen)
				goto badmap;   // not one whole packet fits: the chain would stall
			curlen -= back;
			len += back;
			while (back > 0) {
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
		cur->nextqtd = next;
		cur->qtd.qtd_next = cur->qtd.qtd_altnext = link;
		cur->qtd.qtd_status = htole(qtdstatus | EHCI_QTD_BYTES(curlen));
		cur->xfer = xfer;
		cur->len = (uint16_t)curlen;
		uint32_t packets = curlen == 0 ? 1 : (curlen + mps - 1) / mps;
		if (packets & 1)
			qtdstatus ^= EHCI_QTD_TOGGLE;
		if (next == nullptr) {
			// Only a chain that was built moves the pipe's toggle.
			epipe->nexttoggle = (qtdstatus & EHCI_QTD_TOGGLE) != 0;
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

void ehci_add_qh(struct ehci_soft_qh *sqh, struct ehci_soft_qh *head)
{
	sqh->next = head->next;
	sqh->prev = head;
	sqh->qh.qh_link = head->qh.qh_link;
	head->next = sqh;
	if (sqh->next != nullptr)
		sqh->next->prev = sqh;
	head->qh.qh_link = htole(sqh->physaddr | EHCI_LINK_QH);
}

void ehci_set_qh_qtd(struct ehci_soft_qh *sqh, struct ehci_soft_qtd *sqtd)
{
	uint32_t keep = sqh->qh.qh_qtd.qtd_status & htole(0x80000001u);
	sqh->qh.qh_qtd.qtd_status = htole(EHCI_QTD_HALTED);
	sqh->qh.qh_curqtd = 0;
	sqh->qh.qh_qtd.qtd_next = htole(sqtd->physaddr);
	sqh->qh.qh_qtd.qtd_altnext = 0;
	for (int i = 0; i < EHCI_QTD_NBUFFERS; i++)
		sqh->qh.qh_qtd.qtd_buffer[i] = 0;
	sqh->sqtd = sqtd;
	sqh->qh.qh_qtd.qtd_status = keep;
}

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
		if (sqtd == lsqtd)
			return false;
	}
	callout_stop(&ex->xfer.timeout_handle);
	ehci_idone(ex);
	return true;
}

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
		if (nstatus & EHCI_QTD_ACTIVE) {
			if (xfer->pipe != xfer->pipe->device->default_pipe)
				epipe->nexttoggle = (nstatus & EHCI_QTD_TOGGLE) != 0;
			break;
		}
		status = nstatus;
		if ((status & EHCI_QTD_HALTED) && sqtd->qtd.qtd_next == htole(EHCI_LINK_TERMINATE) &&
		    EHCI_QTD_GET_BYTES(status) == 0)
			status &= ~EHCI_QTD_HALTED;
		if (EHCI_QTD_GET_PID(status) != 2) {
			// A count the controller left above the qTD's length is nothing moved.
			uint32_t left = EHCI_QTD_GET_BYTES(status);
			actlen += left <= sqtd->len ? sqtd->len - left : 0;
		}
		if (sqtd == lsqtd)
			break;
	}
	uint32_t mps = le16dec(&epipe->pipe.endpoint->edesc->wMaxPacketSize) & 0x7ff;
	if (mps != 0 && (EHCI_QTD_GET_BYTES(status) / mps) & 1)
		epipe->nexttoggle ^= 1;
	xfer->actlen = actlen;
	if (!(status & EHCI_QTD_HALTED))
		xfer->status = USBD_NORMAL_COMPLETION;
	else if (!(status & EHCI_QTD_BABBLE) && EHCI_QTD_GET_CERR(status) != 0)
		xfer->status = USBD_STALLED;
	else
		xfer->status = USBD_IOERROR;
	usb_transfer_complete(xfer);
}
