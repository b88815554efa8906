// The EHCI root hub: the controller's port registers shown as a USB 2.0
// hub. Its control pipe answers from fixed descriptors and PORTSC; its
// interrupt pipe reports which ports changed. Nothing goes on the wire.
#include "machine/bus_dma.h"
#include "sys/dev/usb/ehcivar.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// The vendor ID is zero here and is filled in on a copy for each request. String indexes 1 and 2
// match the vendor and product cases of the string reply.
const struct usb_device_descriptor ehci_devd = {
	USB_DEVICE_DESCRIPTOR_SIZE, UDESC_DEVICE, 0x0200, UDCLASS_HUB, 0, 1, 64, 0, 0, 0x0100, 1, 2, 0, 1,
};

const uint8_t ehci_odevd[10] = {10, UDESC_DEVICE_QUALIFIER, 0x00, 0x02, UDCLASS_HUB, 0, 0, 64, 1, 0};

// The total length of 25 is 9 bytes of configuration, 9 of interface and 7 of endpoint, the three
// pieces sent back to back. Changing one of them means changing this number.
const struct usb_config_descriptor ehci_confd = {
	USB_CONFIG_DESCRIPTOR_SIZE, UDESC_CONFIG, 25, 1, 1, 0, UC_SELF_POWERED, 0,
};
const struct usb_interface_descriptor ehci_ifcd = {
	USB_INTERFACE_DESCRIPTOR_SIZE, UDESC_INTERFACE, 0, 0, 1, UDCLASS_HUB, 0, 0, 0,
};
const struct usb_endpoint_descriptor ehci_endpd = {
	USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, 8, 255,
};

// Hub class requests and features.
constexpr uint8_t UR_GET_TT_STATE = 0x0a;
constexpr uint8_t UR_RESET_TT = 0x09;
constexpr uint8_t UR_CLEAR_TT_BUFFER = 0x08;
constexpr uint8_t UR_STOP_TT = 0x0b;
// Selectors below 16 act on port state; those from 16 to 20 name change bits, which are only ever
// cleared.
constexpr int UHF_PORT_ENABLE = 1, UHF_PORT_SUSPEND = 2, UHF_PORT_RESET = 4, UHF_PORT_POWER = 8,
	      UHF_C_PORT_CONNECTION = 16, UHF_C_PORT_ENABLE = 17, UHF_C_PORT_SUSPEND = 18,
	      UHF_C_PORT_OVER_CURRENT = 19, UHF_C_PORT_RESET = 20, UHF_PORT_TEST = 21, UHF_PORT_INDICATOR = 22;

// The cast holds because sc_bus is the first member of ehci_softc, so the bus and the controller
// record share one address.
struct ehci_softc *xsc(struct usbd_xfer *xfer)
{
	return reinterpret_cast<struct ehci_softc *>(xfer->pipe->device->bus);
}

// Where an answer goes: the transfer's own DMA buffer when it has one
// (the core copies it out), else the caller's.
uint8_t *answer_buf(struct usbd_xfer *xfer)
{
	return static_cast<uint8_t *>(xfer->allocbuf != nullptr ? xfer->allocbuf : xfer->buffer);
}

// Both root pipes finish here. The answer was written by the CPU and not by the controller, so the
// PREWRITE sync pushes it to memory before the core is told. Length and status must be set before
// usb_transfer_complete, which hands the transfer back.
void root_complete(struct usbd_xfer *xfer, uint32_t actlen, uint32_t status)
{
	xfer->actlen = actlen;
	xfer->status = status;
	if (xfer->dmamap != nullptr)
		bus_dmamap_sync(xfer->pipe->device->bus->buffer_dmatag, xfer->dmamap, BUS_DMASYNC_PREWRITE);
	usb_transfer_complete(xfer);
}

// Serves both root pipes: the transfer is queued, and on USBD_NORMAL_COMPLETION the head of the
// queue is started through the pipe's own method table. Any other result goes back to the caller
// with nothing started.
uint32_t ehci_root_transfer(struct usbd_xfer *xfer)
{
	uint32_t err = usb_insert_transfer(xfer);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return xfer->pipe->methods->start(STAILQ_FIRST(&xfer->pipe->queue));
}

// Copy up to what is left of the request into the answer.
struct answer {
	uint8_t *buf;
	uint32_t left;
	uint32_t len = 0;
	// Appends at most what is left, so a reply built from several pieces is cut at the right byte.
	// With 9 bytes asked of the 25-byte configuration, the first call copies 9 and the next two
	// copy nothing, leaving len at 9.
	void put(const void *p, uint32_t n)
	{
		n = MIN(n, left);
		if (buf != nullptr && n != 0)
			memcpy(buf + len, p, n);
		len += n;
		left -= n;
	}
};

// Port reset; a non-zero result other than a failure of the request is
// returned from the start method as it stands.
uint32_t ehci_port_reset(struct ehci_softc *sc, int index)
{
	uint32_t port = EHCI_PORTSC(index);
	// The change bits are cleared by writing 1, so they are masked out; writing back the value as
	// read would wipe changes not yet reported.
	uint32_t v = EOREAD4(sc, port) & ~EHCI_PS_CLEAR;
	// Line state K before the reset means a low-speed device, which this controller cannot drive,
	// so the port goes to the companion without a reset.
	if (EHCI_PS_LS(v) == EHCI_PORT_LS_K) {
		ehci_disown(sc, index);
		return USBD_NORMAL_COMPLETION;
	}
	// EHCI wants the enable bit at zero when reset is set; the first write drops it and the second
	// starts the reset.
	v &= ~(EHCI_PS_PE | EHCI_PS_PR);
	EOWRITE4(sc, port, v);
	EOWRITE4(sc, port, v | EHCI_PS_PR);
	usb_delay_ms(&sc->sc_bus, 250);
	// The delay can sleep, and the controller may be going away by the time it ends, so the flag
	// is tested before the registers are touched again.
	if (sc->sc_dying)
		return USBD_IOERROR;
	// With EHCI_FLAGS_NORESETEND the driver never writes the reset bit back to zero and only
	// checks below that the hardware has cleared it.
	if (!(sc->sc_flags & EHCI_FLAGS_NORESETEND)) {
		EOWRITE4(sc, port, v & ~EHCI_PS_PR);
		usb_delay_ms(&sc->sc_bus, 2);
		if (sc->sc_dying)
			return USBD_IOERROR;
	}
	v = EOREAD4(sc, port);
	if (v & EHCI_PS_PR) {
		printf("%s: port reset timeout\n", ehci_name(sc));
		return USBD_TIMEOUT;
	}
	// The hardware enables the port after a reset only for a high-speed device. A port left
	// disabled holds a slower one and is given up.
	if (v & EHCI_PS_PE)
		sc->sc_isreset = 1;
	else
		ehci_disown(sc, index);
	return USBD_NORMAL_COMPLETION;
}

// Answers a request on the spot. Once it reaches root_complete the outcome, good or bad, travels
// in the transfer's status, and the return value is USBD_IN_PROGRESS so that the caller does not
// complete it again.
uint32_t ehci_root_ctrl_start(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xsc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	const struct usb_device_request *req = &xfer->request;
	uint16_t value = le16dec(&req->wValue);
	uint16_t index = le16dec(&req->wIndex);
	uint16_t len = le16dec(&req->wLength);
	// Never past the transfer's own buffer, whatever wLength says.
	uint8_t *buf = answer_buf(xfer);
	// With wLength 255 and a transfer of 8 bytes, 8 are left to fill. Without a buffer nothing is
	// left, so put copies nothing and the length stays 0.
	answer a{buf, buf != nullptr ? MIN((uint32_t)len, xfer->length) : 0};
	uint32_t err = USBD_NORMAL_COMPLETION;
	// Ports count from 1. The register offset below is computed even for a bad index, but each
	// case that uses it tests port_ok first; index 0 would land on EHCI_CONFIGFLAG.
	bool port_ok = index >= 1 && index <= sc->sc_noport;
	uint32_t port = EHCI_PORTSC(index);
	uint8_t b[4];
	// Request type in the high byte, request code in the low one: type 0x80 with code 0x06, get
	// descriptor, gives 0x8006.
	switch ((uint16_t)(req->bmRequestType << 8 | req->bRequest)) {
	// These are accepted without doing anything and succeed with zero bytes.
	case 0x0001: case 0x0101: case 0x0201:
	case 0x0007: case 0x010b: case 0x020c:
	case 0x2001: case 0x2003:
	case 0x2300 | UR_CLEAR_TT_BUFFER: case 0x2300 | UR_RESET_TT: case 0x2300 | UR_STOP_TT:
	case 0xa300 | UR_GET_TT_STATE:
		break;
	case 0x8008:
		if (len > 0)
			a.put(&sc->sc_conf, 1);
		break;
	case 0x8006: {
		uint8_t type = value >> 8, idx = value & 0xff;
		// Only strings come in numbered variants here, so a non-zero index on another type is
		// refused.
		if (type != UDESC_STRING && idx != 0) {
			err = USBD_IOERROR;
			break;
		}
		switch (type) {
		case UDESC_DEVICE: {
			struct usb_device_descriptor d = ehci_devd;
			le16enc(&d.idVendor, sc->sc_id_vendor);
			a.put(&d, sizeof(d));
			break;
		}
		case UDESC_DEVICE_QUALIFIER:
			a.put(ehci_odevd, sizeof(ehci_odevd));
			break;
		case UDESC_CONFIG:
		case 7: {
			struct usb_config_descriptor c = ehci_confd;
			// The reply repeats the type that was asked for, which lets both cases share one body.
			c.bDescriptorType = type;
			a.put(&c, sizeof(c));
			a.put(&ehci_ifcd, sizeof(ehci_ifcd));
			a.put(&ehci_endpd, sizeof(ehci_endpd));
			break;
		}
		case UDESC_STRING: {
			if (len == 0)
				break;
			// Index 0 is the language table. Run through ehci_str, the one-character string
			// becomes the bytes 4, 3, 1, 0: length, type and language 0x0001. An index above 2
			// gets a single zero byte.
			const char *s = idx == 0 ? "\001" : idx == 1 ? sc->sc_vendor : idx == 2 ? "EHCI root hub" : nullptr;
			if (s == nullptr) {
				uint8_t z = 0;
				a.put(&z, 1);
				break;
			}
			uint8_t tmp[2 + 2 * 64];
			int n = ehci_str(tmp, (int)MIN(a.left, sizeof(tmp)), s);
			a.put(tmp, (uint32_t)n);
			break;
		}
		default:
			err = USBD_IOERROR;
		}
		break;
	}
	case 0x810a:
		if (len > 0) {
			b[0] = 0;
			a.put(b, 1);
		}
		break;
	case 0x8000:
		if (len > 1) {
			le16enc(b, 0x0001);
			a.put(b, 2);
		}
		break;
	case 0x8100: case 0x8200:
		if (len > 1) {
			le16enc(b, 0);
			a.put(b, 2);
		}
		break;
	case 0x0005:
		// USB addresses have seven bits.
		if (value > 127)
			err = USBD_IOERROR;
		else
			sc->sc_addr = (uint8_t)value;
		break;
	case 0x0009:
		// 0 unconfigures the hub, and 1 is the sole configuration value in ehci_confd.
		if (value != 0 && value != 1)
			err = USBD_IOERROR;
		else
			sc->sc_conf = (uint8_t)value;
		break;
	case 0xa006: {
		if ((value & 0xff) != 0) {
			err = USBD_IOERROR;
			break;
		}
		uint8_t hd[USB_HUB_DESCRIPTOR_SIZE + 2 * 2] = {};
		uint32_t groups = (uint32_t)(sc->sc_noport + 7) / 8;
		hd[0] = (uint8_t)(USB_HUB_DESCRIPTOR_SIZE + 2 * groups - 2);
		hd[1] = UDESC_HUB;
		hd[2] = (uint8_t)sc->sc_noport;
		le16enc(&hd[3], EHCI_HCS_PPC(EREAD4(sc, EHCI_HCSPARAMS)) ? 0x0001 : 0x0080);
		// The field counts in units of 2 ms, so hub code is told to wait 400 ms after switching
		// port power on.
		hd[5] = 200;
		a.put(hd, MIN((uint32_t)hd[0], sizeof(hd)));
		break;
	}
	case 0xa000:
		if (len != 4) {
			err = USBD_IOERROR;
			break;
		}
		memset(b, 0, 4);
		a.put(b, 4);
		break;
	case 0xa300: {
		if (!port_ok || len != 4) {
			err = USBD_IOERROR;
			break;
		}
		uint32_t v = EOREAD4(sc, port);
		uint16_t st = 0, ch = 0;
		// Speed 2 is high, 1 is low, and 0 is full, which sets neither bit. Without
		// EHCI_FLAGS_PORTSPEED the port is reported as high speed, since slower devices are passed
		// to a companion.
		if (sc->sc_flags & EHCI_FLAGS_PORTSPEED) {
			if (EHCI_PS_PSPD(v) == 2)
				st |= 0x0400;
			else if (EHCI_PS_PSPD(v) == 1)
				st |= 0x0200;
		} else {
			st |= 0x0400;
		}
		if (v & EHCI_PS_CS) st |= 0x0001;
		if (v & EHCI_PS_PE) st |= 0x0002;
		if (v & EHCI_PS_SUSP) st |= 0x0004;
		if (v & EHCI_PS_OCA) st |= 0x0008;
		if (v & EHCI_PS_PR) st |= 0x0010;
		if (v & EHCI_PS_PP) st |= 0x0100;
		if (v & EHCI_PS_CSC) ch |= 0x0001;
		if (v & EHCI_PS_PEC) ch |= 0x0002;
		if (v & EHCI_PS_OCC) ch |= 0x0008;
		// PORTSC has no bit for a finished reset, so the change is kept in software until
		// UHF_C_PORT_RESET clears it.
		if (sc->sc_isreset) ch |= 0x0010;
		// Status goes first and changes second, both little-endian. A powered, connected and
		// enabled high-speed port gives 0x0100 + 0x0001 + 0x0002 + 0x0400 = 0x0503.
		le16enc(&b[0], st);
		le16enc(&b[2], ch);
		a.put(b, 4);
		break;
	}
	case 0x2301: {
		if (!port_ok) {
			err = USBD_IOERROR;
			break;
		}
		// All change bits are masked out first, so acknowledging one by writing it as 1 leaves the
		// others pending.
		uint32_t v = EOREAD4(sc, port) & ~EHCI_PS_CLEAR;
		switch (value) {
		case UHF_PORT_ENABLE: EOWRITE4(sc, port, v & ~EHCI_PS_PE); break;
		case UHF_PORT_SUSPEND: EOWRITE4(sc, port, v & ~EHCI_PS_SUSP); break;
		case UHF_PORT_POWER: EOWRITE4(sc, port, v & ~EHCI_PS_PP); break;
		case UHF_C_PORT_CONNECTION: EOWRITE4(sc, port, v | EHCI_PS_CSC); break;
		case UHF_C_PORT_ENABLE: EOWRITE4(sc, port, v | EHCI_PS_PEC); break;
		case UHF_C_PORT_SUSPEND: case UHF_PORT_TEST: break;
		case UHF_C_PORT_OVER_CURRENT: EOWRITE4(sc, port, v | EHCI_PS_OCC); break;
		case UHF_C_PORT_RESET: sc->sc_isreset = 0; break;
		case UHF_PORT_INDICATOR: EOWRITE4(sc, port, v & ~EHCI_PS_PIC); break;
		default: err = USBD_IOERROR;
		}
		break;
	}
	case 0x2303: {
		if (!port_ok) {
			err = USBD_IOERROR;
			break;
		}
		uint32_t v = EOREAD4(sc, port) & ~EHCI_PS_CLEAR;
		switch (value) {
		case UHF_PORT_ENABLE: EOWRITE4(sc, port, v | EHCI_PS_PE); break;
		case UHF_PORT_SUSPEND: EOWRITE4(sc, port, v | EHCI_PS_SUSP); break;
		case UHF_PORT_POWER: EOWRITE4(sc, port, v | EHCI_PS_PP); break;
		case UHF_PORT_TEST: break;
		case UHF_PORT_INDICATOR: EOWRITE4(sc, port, v | EHCI_PS_PIC); break;
		case UHF_PORT_RESET: {
			uint32_t r = ehci_port_reset(sc, index);
			if (r == USBD_TIMEOUT)
				return r;   // the core completes it
			err = r;
			break;
		}
		default: err = USBD_IOERROR;
		}
		break;
	}
	default:
		err = USBD_IOERROR;
	}
	root_complete(xfer, err == USBD_NORMAL_COMPLETION ? a.len : 0, err);
	return USBD_IN_PROGRESS;
}

// Start has already answered the request when it returns, so there is nothing in flight to stop.
void ehci_root_ctrl_abort(struct usbd_xfer *) {}
void ehci_root_ctrl_close(struct usbd_pipe *) {}
void ehci_root_ctrl_done(struct usbd_xfer *) {}

// Parks the transfer in sc_intrxfer without completing it; it stays pending until a port change is
// reported through ehci_pcd or it is aborted.
uint32_t ehci_root_intr_start(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xsc(xfer);
	if (sc->sc_dying)
		return USBD_IOERROR;
	sc->sc_intrxfer = xfer;
	return USBD_IN_PROGRESS;
}

// Both pointers are dropped before completion, so nothing can reach the transfer through them once
// the core has it back.
void ehci_root_intr_abort(struct usbd_xfer *xfer)
{
	struct ehci_softc *sc = xsc(xfer);
	if (xfer->pipe->intrxfer == xfer)
		xfer->pipe->intrxfer = nullptr;
	if (sc->sc_intrxfer == xfer)
		sc->sc_intrxfer = nullptr;   // never reported into after its end
	xfer->status = USBD_CANCELLED;
	usb_transfer_complete(xfer);
}

void ehci_root_intr_close(struct usbd_pipe *pipe)
{
	reinterpret_cast<struct ehci_softc *>(pipe->device->bus)->sc_intrxfer = nullptr;
}

void ehci_root_intr_done(struct usbd_xfer *) {}

} // namespace

const struct usbd_pipe_methods ehci_root_ctrl_methods = {
	ehci_root_transfer, ehci_root_ctrl_start, ehci_root_ctrl_abort, ehci_root_ctrl_close, ehci_noop,
	ehci_root_ctrl_done,
};
const struct usbd_pipe_methods ehci_root_intr_methods = {
	ehci_root_transfer, ehci_root_intr_start, ehci_root_intr_abort, ehci_root_intr_close, ehci_noop,
	ehci_root_intr_done,
};

// Writes an ASCII string as a USB string descriptor, two bytes a character, and returns the bytes
// written. The first byte gives the full length even when the output is cut: for "EHCI root hub",
// 13 characters, it is 28, yet with len 10 only 4 characters fit and 10 is returned. That byte has
// room for at most 126 characters.
int ehci_str(void *buf, int len, const char *s)
{
	auto *p = static_cast<uint8_t *>(buf);
	if (len <= 0)
		return 0;
	int slen = (int)strlen(s);
	p[0] = (uint8_t)(2 * (slen + 1));
	if (len == 1)
		return 1;
	p[1] = UDESC_STRING;
	len -= 2;
	int i;
	// A character is written only if both its bytes fit, so an odd len leaves its last byte
	// unused.
	for (i = 0; i < slen && len > 1; i++, len -= 2) {
		p[2 + 2 * i] = (uint8_t)s[i];
		p[3 + 2 * i] = 0;
	}
	return 2 * i + 2;
}

// Setting the owner bit routes the port to a companion controller; pending change bits are masked
// so that they survive the write.
void ehci_disown(struct ehci_softc *sc, int index)
{
	uint32_t port = EHCI_PORTSC(index);
	EOWRITE4(sc, port, (EOREAD4(sc, port) & ~EHCI_PS_CLEAR) | EHCI_PS_PO);
}

// sc_eintrs mirrors the interrupt enable register, which is written whole, so the other sources
// keep their setting.
void ehci_pcd_able(struct ehci_softc *sc, int on)
{
	if (on)
		sc->sc_eintrs |= EHCI_STS_PCD;
	else
		sc->sc_eintrs &= ~EHCI_STS_PCD;
	EOWRITE4(sc, EHCI_USBINTR, sc->sc_eintrs);
}

void ehci_pcd_enable(void *v) { ehci_pcd_able(static_cast<struct ehci_softc *>(v), 1); }

// Reports port changes into the interrupt transfer, if there is one, then silences the port change
// interrupt for a second (hz ticks). A null transfer still gets the silence, so a port that keeps
// changing cannot flood the system.
void ehci_pcd(struct ehci_softc *sc, struct usbd_xfer *xfer)
{
	if (xfer != nullptr) {
		uint8_t *p = answer_buf(xfer);
		if (p != nullptr && xfer->length != 0) {
			memset(p, 0, xfer->length);
			// Bit 0 of the bitmap stands for the hub itself, so a 1-byte transfer has room for
			// ports 1 to 7.
			int m = MIN(sc->sc_noport, (int)(xfer->length * 8) - 1);
			for (int i = 1; i <= m; i++)
				if (EOREAD4(sc, EHCI_PORTSC(i)) & EHCI_PS_CLEAR)
					p[i / 8] |= (uint8_t)(1 << (i % 8));
		}
		root_complete(xfer, xfer->length, USBD_NORMAL_COMPLETION);
	}
	ehci_pcd_able(sc, 0);
	callout_reset(&sc->sc_tmo_pcd, hz, ehci_pcd_enable, sc);
}
