#ifndef _DEV_USB_EHCIREG_H_
#define _DEV_USB_EHCIREG_H_
// EHCI registers and the schedule records the controller reads from memory
// (little-endian, 32-byte aligned).
#include "sys/types.h"

// Operational registers, from the capability length.
#define EHCI_USBCMD 0x00
#define EHCI_USBSTS 0x04
#define EHCI_USBINTR 0x08
#define EHCI_CTRLDSSEGMENT 0x10
#define EHCI_PERIODICLISTBASE 0x14
#define EHCI_ASYNCLISTADDR 0x18
#define EHCI_CONFIGFLAG 0x40
#define EHCI_PORTSC(n) (0x40 + 4 * (n))

// Link pointers.
#define EHCI_LINK_TERMINATE 0x00000001u
#define EHCI_LINK_QH 0x00000002u
#define EHCI_LINK_ADDR(x) ((x) & ~0x1fu)

// qTD token.
#define EHCI_QTD_ACTIVE 0x80u
#define EHCI_QTD_HALTED 0x40u
#define EHCI_QTD_BUFERR 0x20u
#define EHCI_QTD_BABBLE 0x10u
#define EHCI_QTD_XACTERR 0x08u
#define EHCI_QTD_PID_OUT 0x000u
#define EHCI_QTD_PID_IN 0x100u
#define EHCI_QTD_PID_SETUP 0x200u
#define EHCI_QTD_GET_PID(t) (((t) >> 8) & 3)
#define EHCI_QTD_CERR(n) ((uint32_t)(n) << 10)
#define EHCI_QTD_GET_CERR(t) (((t) >> 10) & 3)
#define EHCI_QTD_IOC 0x8000u
#define EHCI_QTD_BYTES(n) ((uint32_t)(n) << 16)
#define EHCI_QTD_GET_BYTES(t) (((t) >> 16) & 0x7fff)
#define EHCI_QTD_TOGGLE 0x80000000u
#define EHCI_QTD_NBUFFERS 5
#define EHCI_PAGE_SIZE 0x1000u
#define EHCI_PAGE(x) ((x) & ~0xfffu)
#define EHCI_PAGE_OFFSET(x) ((x) & 0xfffu)

struct __attribute__((packed, aligned(4))) ehci_qtd {
	uint32_t qtd_next;
	uint32_t qtd_altnext;
	uint32_t qtd_status;
	uint32_t qtd_buffer[EHCI_QTD_NBUFFERS];
	uint32_t qtd_buffer_hi[EHCI_QTD_NBUFFERS];
};
static_assert(sizeof(struct ehci_qtd) == 52, "qTD");

struct __attribute__((packed, aligned(4))) ehci_qh {
	uint32_t qh_link;
	uint32_t qh_endp;
	uint32_t qh_endphub;
	uint32_t qh_curqtd;
	struct ehci_qtd qh_qtd;   // the overlay
};
static_assert(sizeof(struct ehci_qh) == 68, "QH");
static_assert(__builtin_offsetof(struct ehci_qh, qh_qtd) == 16, "QH overlay");

#endif
