/*
 * Gives register offsets, bit masks and the in-memory layouts that driver and controller share.
 * Capability offsets count from the start of the host registers, operational ones from the
 * capability length, so the two sets overlap in number and need different access macros. The QH
 * and qTD macros build or take apart the 32-bit words of the two structures at the end, whose
 * sizes are asserted because the hardware reads them directly.
 */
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
// Ports count from 1, so port 1 is at 0x44; n of 0 would give EHCI_CONFIGFLAG.
#define EHCI_PORTSC(n) (0x40 + 4 * (n))

// Capability registers.
#define EHCI_CAPLENGTH 0x00
#define EHCI_HCIVERSION 0x02
#define EHCI_HCSPARAMS 0x04
#define EHCI_HCCPARAMS 0x08
#define EHCI_HCS_N_PORTS(x) ((x) & 0xf)
#define EHCI_HCS_PPC(x) ((x) & 0x10)
// Ports per companion, with the number of companions in the next field. A value of 0x2204 reads as
// 4 ports, 2 ports per companion and 2 companions.
#define EHCI_HCS_N_PCC(x) (((x) >> 8) & 0xf)
#define EHCI_HCS_N_CC(x) (((x) >> 12) & 0xf)
#define EHCI_HCC_64BIT(x) ((x) & 0x1)

#define EHCI_CMD_RS 0x00000001u
#define EHCI_CMD_HCRESET 0x00000002u
#define EHCI_CMD_FLS_M 0x0000000cu
// The frame list has 1024 entries for 0, 512 for 1 and 256 for 2.
#define EHCI_CMD_FLS(x) (((x) >> 2) & 3)
#define EHCI_CMD_PSE 0x00000010u
#define EHCI_CMD_ASE 0x00000020u
// Asks for an interrupt once the controller has let go of cached async schedule entries;
// EHCI_STS_IAA is the reply.
#define EHCI_CMD_IAAD 0x00000040u
#define EHCI_CMD_ITC_2 0x00020000u

#define EHCI_STS_INT 0x01u
#define EHCI_STS_ERRINT 0x02u
#define EHCI_STS_PCD 0x04u
#define EHCI_STS_FLR 0x08u
#define EHCI_STS_HSE 0x10u
#define EHCI_STS_IAA 0x20u
#define EHCI_STS_INTRS(x) ((x) & 0x3fu)
#define EHCI_STS_HCH 0x1000u
#define EHCI_STS_PSS 0x4000u
#define EHCI_STS_ASS 0x8000u
// The sum of INT, ERRINT, PCD, HSE and IAA; frame list rollover, 0x08, is left out.
#define EHCI_NORMAL_INTRS 0x37u

#define EHCI_PS_CS 0x00000001u
#define EHCI_PS_CSC 0x00000002u
#define EHCI_PS_PE 0x00000004u
#define EHCI_PS_PEC 0x00000008u
#define EHCI_PS_OCA 0x00000010u
#define EHCI_PS_OCC 0x00000020u
#define EHCI_PS_FPR 0x00000040u
#define EHCI_PS_SUSP 0x00000080u
#define EHCI_PS_PR 0x00000100u
#define EHCI_PS_LS(x) (((x) >> 10) & 3)
#define EHCI_PS_PP 0x00001000u
#define EHCI_PS_PO 0x00002000u
#define EHCI_PS_PIC 0x0000c000u
#define EHCI_PS_PSPD(x) (((x) >> 26) & 3)
// The three bits that a write of 1 clears, 0x2a together. Mask them out of a read-modify-write, or
// test them to see whether a port changed.
#define EHCI_PS_CLEAR (EHCI_PS_OCC | EHCI_PS_PEC | EHCI_PS_CSC)
#define EHCI_PORT_LS_K 1

// Vendor registers of the Marvell controller.
#define EHCI_USBMODE 0x68
#define EHCI_USBMODE_VENDOR 0x4c
#define EHCI_USBMODE_HOST 3

// QH fields.
#define EHCI_QH_ADDR(x) ((uint32_t)(x))
#define EHCI_QH_EPS(x) ((uint32_t)(x) << 12)
#define EHCI_QH_EP(x) ((uint32_t)(x) << 8)
#define EHCI_QH_DTC 0x00004000u
#define EHCI_QH_HRECL 0x00008000u
#define EHCI_QH_MPL(x) ((uint32_t)(x) << 16)
#define EHCI_QH_CTL 0x08000000u
#define EHCI_QH_NRL(x) ((uint32_t)(x) << 28)
#define EHCI_QH_SPEED_FULL 0
#define EHCI_QH_SPEED_LOW 1
#define EHCI_QH_SPEED_HIGH 2
#define EHCI_QH_MULT(x) ((uint32_t)(x) << 30)
#define EHCI_QH_SMASK(x) ((uint32_t)(x))
#define EHCI_QH_CMASK(x) ((uint32_t)(x) << 8)
#define EHCI_QH_HUBA(x) ((uint32_t)(x) << 16)
#define EHCI_QH_PORT(x) ((uint32_t)(x) << 23)
// Keeps everything in the endpoint word except the device address, bits 0 to 6, and the maximum
// packet size, bits 16 to 26, so those two can be replaced.
#define EHCI_QH_KEEP_ON_ADDR 0xf800ff80u

// Link pointers.
#define EHCI_LINK_TERMINATE 0x00000001u
#define EHCI_LINK_QH 0x00000002u
// Records are 32-byte aligned, so the low five bits carry flags: link 0x1062 points to 0x1060.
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
// The controller counts this field down, so it holds the bytes not moved: 512 queued with 112 left
// means 400 were transferred.
#define EHCI_QTD_GET_BYTES(t) (((t) >> 16) & 0x7fff)
#define EHCI_QTD_TOGGLE 0x80000000u
// Five pages carry 20480 bytes from a page-aligned start; a start at offset 0x800 leaves 18432.
#define EHCI_QTD_NBUFFERS 5
#define EHCI_PAGE_SIZE 0x1000u
#define EHCI_PAGE(x) ((x) & ~0xfffu)
#define EHCI_PAGE_OFFSET(x) ((x) & 0xfffu)

struct __attribute__((packed, aligned(4))) ehci_qtd {
	uint32_t qtd_next;
	uint32_t qtd_altnext;
	uint32_t qtd_status;
	uint32_t qtd_buffer[EHCI_QTD_NBUFFERS];
	// Upper halves of the buffer addresses, used by controllers with 64-bit addressing.
	uint32_t qtd_buffer_hi[EHCI_QTD_NBUFFERS];
};
static_assert(sizeof(struct ehci_qtd) == 52, "qTD");

struct __attribute__((packed, aligned(4))) ehci_qh {
	uint32_t qh_link;
	uint32_t qh_endp;
	uint32_t qh_endphub;
	uint32_t qh_curqtd;
	// The controller works on the current qTD in this copy, which must begin at byte 16 of the QH.
	struct ehci_qtd qh_qtd;   // the overlay
};
static_assert(sizeof(struct ehci_qh) == 68, "QH");
static_assert(__builtin_offsetof(struct ehci_qh, qh_qtd) == 16, "QH overlay");

#endif
