#ifndef _DEV_USB_EHCIVAR_H_
#define _DEV_USB_EHCIVAR_H_
// The EHCI driver's software records: QHs and qTDs in controller DMA
// memory with their software links, the pipe and transfer tails, and the
// controller record.
#include "sys/dev/usb/ehcireg.h"
#include "sys/dev/usb/usb_mem.h"
#include "sys/dev/usb/usbdi.h"

struct ehci_soft_qtd {
	struct ehci_qtd qtd;
	struct ehci_soft_qtd *nextqtd;
	uint32_t physaddr;
	struct usbd_xfer *xfer;
	uint16_t len;
};

struct ehci_soft_qh {
	struct ehci_qh qh;
	struct ehci_soft_qh *next;
	struct ehci_soft_qh *prev;
	struct ehci_soft_qtd *sqtd;
	uint32_t physaddr;
	int islot;
};

// Records are cut 42 to a 4032-byte allocation on the board (96-byte
// stride); a wider host's pointers take a wider stride.
inline constexpr size_t ehci_stride(size_t n) { return n <= 96 ? 96 : (n + 31) / 32 * 32; }
#define EHCI_SQTD_SIZE ehci_stride(sizeof(struct ehci_soft_qtd))
#define EHCI_SQH_SIZE ehci_stride(sizeof(struct ehci_soft_qh))
#define EHCI_CHUNK_BYTES 4032
#define EHCI_SQTD_CHUNK (EHCI_CHUNK_BYTES / EHCI_SQTD_SIZE)
#define EHCI_SQH_CHUNK (EHCI_CHUNK_BYTES / EHCI_SQH_SIZE)

struct ehci_pipe {
	struct usbd_pipe pipe;
	int nexttoggle;
	struct ehci_soft_qh *sqh;
	union {
		struct {
			struct usb_dma reqdma;
			uint32_t length;
		} ctl;
		struct {
			uint32_t length;
		} bulk;
		struct {
			uint32_t length;
		} intr;
	} u;
};

// A transfer as the controller driver keeps it.
struct ehci_xfer {
	struct usbd_xfer xfer;
	struct usb_task abort_task;
	LIST_ENTRY(ehci_xfer) inext;
	struct ehci_soft_qtd *sqtdstart;
	struct ehci_soft_qtd *sqtdend;
	uint32_t ehci_xfer_flags;   // bit 0 aborting, bit 1 a caller waits for the abort
};

// The part of the controller record the schedule builders use.
struct ehci_softc {
	struct usbd_bus sc_bus;
	struct ehci_soft_qh *sc_freeqhs;
	struct ehci_soft_qtd *sc_freeqtds;
	uint8_t sc_dying;
};

struct ehci_soft_qh *ehci_alloc_sqh(struct ehci_softc *sc);
void ehci_free_sqh(struct ehci_softc *sc, struct ehci_soft_qh *sqh);
struct ehci_soft_qtd *ehci_alloc_sqtd(struct ehci_softc *sc);
void ehci_free_sqtd(struct ehci_softc *sc, struct ehci_soft_qtd *sqtd);
uint32_t ehci_alloc_sqtd_chain(struct ehci_pipe *epipe, struct ehci_softc *sc, int alen, int rd,
    struct usbd_xfer *xfer, struct ehci_soft_qtd **sp, struct ehci_soft_qtd **ep);
void ehci_free_sqtd_chain(struct ehci_softc *sc, struct ehci_soft_qtd *sqtd, struct ehci_soft_qtd *sqtdend);
// Completion: whether the hardware is done with a transfer's chain, and
// its actual length, toggle and status from the qTDs.
bool ehci_check_intr(struct ehci_softc *sc, struct ehci_xfer *ex);
void ehci_idone(struct ehci_xfer *ex);
void ehci_add_qh(struct ehci_soft_qh *sqh, struct ehci_soft_qh *head);
void ehci_set_qh_qtd(struct ehci_soft_qh *sqh, struct ehci_soft_qtd *sqtd);

#endif
