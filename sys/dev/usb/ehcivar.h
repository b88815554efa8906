/*
 * Ties the controller's view of memory to the driver's. Each soft record starts with the hardware
 * structure and adds virtual links and the physical address, since the hardware follows physical
 * addresses and the driver follows pointers. Pipes and transfers extend the core's own records in
 * the same way, with the core's part first. The softc holds the state shared by the attachment,
 * the root hub and the schedule code, and the register macros work from its tag, handle and
 * offset.
 */
#ifndef _DEV_USB_EHCIVAR_H_
#define _DEV_USB_EHCIVAR_H_
// The EHCI driver's software records: QHs and qTDs in controller DMA
// memory with their software links, the pipe and transfer tails, and the
// controller record.
#include "sys/dev/usb/ehcireg.h"
#include "sys/dev/usb/usb_mem.h"
#include "sys/dev/usb/usbdi.h"
#include "machine/bus.h"
#include "sys/lockmgr.h"

struct ehci_soft_qtd {
	struct ehci_qtd qtd;
	// The CPU's link to the next record; qtd_next holds a bus address, which cannot be followed as
	// a pointer.
	struct ehci_soft_qtd *nextqtd;
	uint32_t physaddr;
	struct usbd_xfer *xfer;
	// Sixteen bits are enough, as one qTD carries at most five pages, 20480 bytes.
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
// Strides are multiples of 32, so each record in an aligned chunk keeps the alignment the
// controller needs. With 8-byte pointers a soft qTD takes 88 bytes and still fits the 96-byte
// stride, while a soft QH takes 104 and moves to 128.
#define EHCI_SQTD_SIZE ehci_stride(sizeof(struct ehci_soft_qtd))
#define EHCI_SQH_SIZE ehci_stride(sizeof(struct ehci_soft_qh))
#define EHCI_CHUNK_BYTES 4032
#define EHCI_SQTD_CHUNK (EHCI_CHUNK_BYTES / EHCI_SQTD_SIZE)
// The division rounds down: at a 128-byte stride 31 QHs fit in 4032 bytes and the last 64 bytes
// stay unused.
#define EHCI_SQH_CHUNK (EHCI_CHUNK_BYTES / EHCI_SQH_SIZE)

struct ehci_pipe {
	// Must stay first, so that the core's pipe and this record have the same address.
	struct usbd_pipe pipe;
	int nexttoggle;
	struct ehci_soft_qh *sqh;
	// The arms share storage, so only the one for the pipe's own transfer type may be used.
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
	// Must stay first, for the same reason as in ehci_pipe.
	struct usbd_xfer xfer;
	struct usb_task abort_task;
	LIST_ENTRY(ehci_xfer) inext;
	struct ehci_soft_qtd *sqtdstart;
	struct ehci_soft_qtd *sqtdend;
	uint32_t ehci_xfer_flags;   // bit 0 aborting, bit 1 a caller waits for the abort
};

#define EHCI_FLAGS_INITED 0x01
#define EHCI_FLAGS_LOSTINTRBUG 0x02
#define EHCI_FLAGS_HOSTMODE 0x04
#define EHCI_FLAGS_PORTSPEED 0x08
// The port reset code leaves the end of a reset to the hardware when this is set.
#define EHCI_FLAGS_NORESETEND 0x10
#define EHCI_FLAGS_VENDOR4C 0x10000

#define EHCI_INTRQHS 255
#define EHCI_COMPANION_MAX 8
#define EHCI_XFER_ABORTING 0x01
#define EHCI_XFER_ABORTWAIT 0x02

// The controller record.
struct ehci_softc {
	// Must stay first: the root hub code casts a usbd_bus pointer straight to the softc.
	struct usbd_bus sc_bus;
	uint32_t sc_flags;
	bus_space_tag_t iot;
	bus_space_handle_t ioh;
	bus_size_t sc_size;
	// Interrupt cookie; null means that no handler is installed, and detach relies on that.
	void *ih;
	struct resource *io_res;
	struct resource *irq_res;
	// Distance from the start of the host registers to the operational ones; EOREAD4 and EOWRITE4
	// add it.
	uint32_t sc_offs;
	char sc_vendor[32];
	uint16_t sc_id_vendor;
	uint32_t sc_cmd;
	int sc_ncomp;
	int sc_npcomp;
	struct usbd_bus *sc_comps[EHCI_COMPANION_MAX];
	struct usb_dma sc_fldma;
	uint32_t *sc_flist;
	uint32_t sc_flsize;
	struct ehci_soft_qh *sc_islots[EHCI_INTRQHS];
	LIST_HEAD(, ehci_xfer) sc_intrhead;
	struct ehci_soft_qh *sc_freeqhs;
	struct ehci_soft_qtd *sc_freeqtds;
	int sc_noport;
	uint8_t sc_addr;
	uint8_t sc_conf;
	// The root hub's parked interrupt transfer, or null. Abort and close must clear it so that no
	// ended transfer is kept here.
	struct usbd_xfer *sc_intrxfer;
	// Set when a port reset ends with the port enabled, and cleared when the hub driver
	// acknowledges the reset change.
	uint8_t sc_isreset;
	// Software copy of the interrupt enable register; change it here and then write it out whole.
	uint32_t sc_eintrs;
	struct ehci_soft_qh *sc_async_head;
	STAILQ_HEAD(, usbd_xfer) sc_free_xfers;
	struct lockmgr_lock sc_doorbell_lock;
	struct callout sc_tmo_pcd;
	struct callout sc_tmo_intrlist;
	// Once non-zero, the root hub's start methods refuse new work and a port reset gives up after
	// its delay.
	uint8_t sc_dying;
};

// The macros evaluate sc more than once, so pass a plain pointer without side effects. The EREAD
// forms reach capability registers, the EO forms operational ones.
#define EREAD4(sc, a) bus_space_read_4((sc)->iot, (sc)->ioh, (a))
#define EREAD2(sc, a) bus_space_read_2((sc)->iot, (sc)->ioh, (a))
#define EREAD1(sc, a) bus_space_read_1((sc)->iot, (sc)->ioh, (a))
#define EOREAD4(sc, a) bus_space_read_4((sc)->iot, (sc)->ioh, (sc)->sc_offs + (a))
#define EOWRITE4(sc, a, x) bus_space_write_4((sc)->iot, (sc)->ioh, (sc)->sc_offs + (a), (x))

// For the attachment.
uint32_t ehci_init(struct ehci_softc *sc);
int ehci_intr(void *v);
int ehci_detach(struct ehci_softc *sc, int flags);
void ehci_shutdown(void *v);
// The state comes first: 1 before sleep, 0 on wake-up.
void ehci_power(int state, void *priv);

// For the core and the root hub.
extern const struct usbd_bus_methods ehci_bus_methods;
extern const struct usbd_pipe_methods ehci_root_ctrl_methods;
extern const struct usbd_pipe_methods ehci_root_intr_methods;
extern const struct usbd_pipe_methods ehci_device_ctrl_methods;
extern const struct usbd_pipe_methods ehci_device_bulk_methods;
extern const struct usbd_pipe_methods ehci_device_intr_methods;
extern const struct usbd_pipe_methods ehci_device_isoc_methods;
uint32_t ehci_open(struct usbd_pipe *pipe);
void ehci_softintr(void *v);
void ehci_noop(struct usbd_pipe *pipe);
void ehci_abort_xfer(struct usbd_xfer *xfer, uint32_t status);
void ehci_rem_qh(struct ehci_softc *sc, struct ehci_soft_qh *sqh, struct ehci_soft_qh *head);
// Accepts a null transfer, in which case only the interrupt is held off.
void ehci_pcd(struct ehci_softc *sc, struct usbd_xfer *xfer);
void ehci_pcd_able(struct ehci_softc *sc, int on);
// Takes a void pointer so that it can serve as the callout that turns port change interrupts back
// on.
void ehci_pcd_enable(void *v);
void ehci_disown(struct ehci_softc *sc, int index);
int ehci_str(void *buf, int len, const char *s);
int ehci_intr1(struct ehci_softc *sc);
const char *ehci_name(const struct ehci_softc *sc);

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
