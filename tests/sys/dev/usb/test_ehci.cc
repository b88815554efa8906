// The EHCI controller on a register file that behaves as the hardware's:
// start-up and the interrupt tree, the root hub's answers and port
// features, port changes, interrupt slots, and transfers completed,
// stalled, aborted and timed out through the interrupt handler.
#include "machine/bus.h"
#include "machine/bus_dma.h"
#include "sys/dev/usb/ehcivar.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "tests/ktest.h"

namespace {

// Runs the EHCI driver against a register model in memory: a copied bus tag sends the driver's
// register reads and writes to the global fk, which imitates the side effects of a write. A test
// builds a kt_hc, calls ehci_init on its softc, opens a kt_pipe and submits through the pipe's
// methods. The model walks no schedule and moves no data, so the tests play the controller: they
// rewrite qTD status words, raise bits in fk.sts and call ehci_intr by hand. Building a kt_hc
// resets fk and the tag, so two of them cannot be in use at once.
constexpr uint32_t CAPLEN = 0x20;

struct fake_ehci {
	uint32_t nports = 1;
	uint32_t cmd = 0, sts = EHCI_STS_HCH, intr = 0, plist = 0, alist = 0, cfg = 0, mode = 0;
	// Indexed by port number from 1, so entry 0 goes unused and nports can be at most 15.
	uint32_t portsc[16] = {};
	bool stuck_reset = false;   // the reset bit never clears
	bool low_speed = false;     // a K state on the line
	bool high_speed = true;     // the device answers the chirp
};
constinit fake_ehci fk;

uint32_t fake_r_4(void *, bus_space_handle_t, bus_size_t o)
{
	// The port count occupies the low four bits, next to the 0x10 flag; a count above 15 would
	// spill into it.
	if (o == EHCI_HCSPARAMS)
		return fk.nports | 0x10;
	if (o == EHCI_HCCPARAMS)
		return 0;
	// The remaining capability registers read as zero. Returning here also keeps the subtraction
	// below from wrapping.
	if (o < CAPLEN)
		return 0;
	o -= CAPLEN;
	switch (o) {
	case EHCI_USBCMD: return fk.cmd;
	case EHCI_USBSTS: return fk.sts;
	case EHCI_USBINTR: return fk.intr;
	case EHCI_PERIODICLISTBASE: return fk.plist;
	case EHCI_ASYNCLISTADDR: return fk.alist;
	case EHCI_CONFIGFLAG: return fk.cfg;
	}
	// The bound follows nports: with one port, PORTSC(1) is answered and PORTSC(2) falls through
	// to zero.
	if (o > EHCI_PORTSC(0) && o <= EHCI_PORTSC(fk.nports))
		return fk.portsc[(o - EHCI_PORTSC(0)) / 4];
	return 0;
}

// The byte at offset 0 is the capability length, from which the driver learns where the
// operational registers begin (sc_offs).
uint8_t fake_r_1(void *, bus_space_handle_t, bus_size_t o) { return o == 0 ? CAPLEN : 0; }
uint16_t fake_r_2(void *, bus_space_handle_t, bus_size_t o) { return o == EHCI_HCIVERSION ? 0x0100 : 0; }

void fake_w_4(void *, bus_space_handle_t, bus_size_t o, uint32_t v)
{
	o -= CAPLEN;
	switch (o) {
	case EHCI_USBCMD:
		// The reset ends within the write: the bit already reads back clear at the driver's first
		// poll, and the other bits written with it are dropped. Just the command and status
		// registers return to their initial state.
		if (v & EHCI_CMD_HCRESET) {
			fk.cmd = 0;
			fk.sts = EHCI_STS_HCH;
			return;
		}
		// The doorbell is answered at once, but nothing is delivered: IAA stays pending in fk.sts
		// until something calls ehci_intr.
		if (v & EHCI_CMD_IAAD) {
			v &= ~EHCI_CMD_IAAD;
			fk.sts |= EHCI_STS_IAA;
		}
		fk.cmd = v;
		// HCH is the inverse of the run bit, so it is recomputed on each command write while
		// pending interrupt bits are kept.
		fk.sts = (fk.sts & ~EHCI_STS_HCH) | ((v & EHCI_CMD_RS) ? 0 : EHCI_STS_HCH);
		return;
	// Writing ones clears, and just in the low six bits, so HCH cannot be cleared from here. With
	// bits 0 and 2 pending, writing 4 leaves bit 0.
	case EHCI_USBSTS: fk.sts &= ~(v & 0x3f); return;
	case EHCI_USBINTR: fk.intr = v; return;
	case EHCI_PERIODICLISTBASE: fk.plist = v; return;
	case EHCI_ASYNCLISTADDR: fk.alist = v; return;
	case EHCI_CONFIGFLAG: fk.cfg = v; return;
	case EHCI_USBMODE: fk.mode = v; return;
	}
	if (o > EHCI_PORTSC(0) && o <= EHCI_PORTSC(fk.nports)) {
		uint32_t &p = fk.portsc[(o - EHCI_PORTSC(0)) / 4];
		uint32_t was = p;
		// Change bits clear when written as one and survive a zero; every other bit is taken from
		// v. With PP and CSC set, writing PP keeps CSC, while writing PP|CSC clears it. A driver
		// that wrote back exactly what it read would therefore lose port changes.
		p = (v & ~EHCI_PS_CLEAR) | (was & EHCI_PS_CLEAR & ~v);
		// Only the write that drops PR ends a reset. A high-speed device then comes up enabled;
		// for any other, PE stays as written, which is how the driver can tell that the port needs
		// a companion.
		if ((was & EHCI_PS_PR) && !(v & EHCI_PS_PR)) {
			if (fk.stuck_reset)
				p |= EHCI_PS_PR;
			else if (fk.high_speed)
				p |= EHCI_PS_PE;
		}
	}
}

// Refreshed from obio_tag by each kt_hc, so a test may replace an access function without
// affecting the next one.
struct bus_space fake_tag;


// A controller started on the fake registers, with a device to open pipes on.
struct kt_hc {
	struct ehci_softc sc {};
	struct usbd_device dev {};
	struct usbd_pipe defpipe {};
	kt_hc(uint32_t nports = 1)
	{
		// Must come before the port count is set, as it wipes whatever an earlier test left in the
		// registers.
		fk = fake_ehci{};
		fk.nports = nports;
		fake_tag = *obio_tag;
		fake_tag.bs_r_1 = fake_r_1;
		fake_tag.bs_r_2 = fake_r_2;
		fake_tag.bs_r_4 = fake_r_4;
		fake_tag.bs_w_4 = fake_w_4;
		sc.iot = &fake_tag;
		sc.sc_flags = EHCI_FLAGS_HOSTMODE | EHCI_FLAGS_PORTSPEED;
		// The name and ID come back in the root hub's descriptors: seven letters give a string
		// descriptor of 2 + 7 * 2 = 16 bytes, and 0x1286 appears low byte first as 0x86, 0x12.
		strlcpy(sc.sc_vendor, "Marvell", sizeof(sc.sc_vendor));
		sc.sc_id_vendor = 0x1286;
		KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
		    BUS_SPACE_MAXSIZE, 1, BUS_SPACE_MAXSIZE, 0, nullptr, nullptr, &sc.sc_bus.parent_dmatag), 0);
		dev.bus = &sc.sc_bus;
		// Differs from the root hub's address, so ehci_open gives these pipes the ordinary
		// transfer methods. The root hub tests overwrite it with 0 before opening.
		dev.address = 2;
		dev.speed = USB_SPEED_HIGH;
		dev.default_pipe = &defpipe;
	}
	~kt_hc() { sc.sc_dying = 1; }
};

// A pipe built by hand, without the USB layer's set-up. Constructing it does not open it; the test
// calls ehci_open, which picks the methods.
struct kt_pipe {
	struct usb_endpoint_descriptor ed;
	struct usbd_endpoint ep {};
	struct usbd_pipe *pipe = nullptr;
	kt_pipe(kt_hc &hc, uint8_t addr, uint8_t type, uint16_t mps, uint8_t ival = 0, int interval = USBD_DEFAULT_INTERVAL)
	    : ed{7, UDESC_ENDPOINT, addr, type, mps, ival}
	{
		// Points into this same object, so a kt_pipe has to stay where it was built.
		ep.edesc = &ed;
		// The driver's pipe is larger than usbd_pipe, and pipe_size is filled in by ehci_init, so
		// a kt_pipe can be built only after that has run.
		pipe = static_cast<struct usbd_pipe *>(malloc(hc.sc.sc_bus.pipe_size, M_TEMP, M_WAITOK | M_ZERO));
		pipe->device = &hc.dev;
		pipe->endpoint = &ep;
		pipe->interval = interval;
		STAILQ_INIT(&pipe->queue);
	}
	~kt_pipe() { free(pipe, M_TEMP); }
	struct ehci_pipe *e() { return reinterpret_cast<struct ehci_pipe *>(pipe); }
};

// Zeroed by a test before the part it counts, so that a transfer completed twice shows up as 2.
// The time-out test also sleeps on its address.
int kt_calls;
uint32_t kt_last;
void kt_cb(struct usbd_xfer *, void *, uint32_t status)
{
	kt_calls++;
	kt_last = status;
}

// A transfer on a pipe, its buffer mapped as one fake segment.
struct usbd_xfer *kt_xfer(kt_hc &hc, struct usbd_pipe *pipe, uint32_t len, uint32_t timeout)
{
	// The bus methods are set by ehci_init, so this too needs a started controller.
	struct usbd_xfer *x = hc.sc.sc_bus.methods->allocx(&hc.sc.sc_bus);
	x->pipe = pipe;
	x->device = &hc.dev;
	x->length = len;
	x->timeout = timeout;
	x->callback = kt_cb;
	x->status = USBD_NOT_STARTED;
	x->nsegs = len != 0 ? 1 : 0;
	// The address is made up; the driver puts it in qTDs but the model never reads from it.
	// Lengths can be checked this way, contents cannot.
	x->dmamap_segs[0] = {0x300000, len};
	return x;
}

// What the controller would leave in a qTD: done with n bytes left, or halted.
void kt_finish(struct ehci_soft_qtd *q, uint32_t left, uint32_t err = 0)
{
	// Toggle, PID and interrupt-on-complete bits stay as the driver queued them. The byte field
	// counts what was not moved: 1536 queued with 100 left makes an actlen of 1436.
	uint32_t t = q->qtd.qtd_status & ~(EHCI_QTD_ACTIVE | EHCI_QTD_BYTES(0x7fff));
	q->qtd.qtd_status = t | EHCI_QTD_BYTES(left) | err;
}

// Sends one control request to the root hub and returns its final status. The hub is answered by
// software within the transfer call, so the status can be read straight afterwards with no
// interrupt.
uint32_t root_req(kt_hc &hc, struct usbd_pipe *pipe, uint8_t type, uint8_t req, uint16_t value, uint16_t index,
    uint16_t len, uint8_t *buf, uint32_t *actlen)
{
	struct usbd_xfer *x = kt_xfer(hc, pipe, len, 0);
	x->nsegs = 0;
	x->buffer = buf;
	// Many requests ask for more than the answer holds, such as 64 bytes for an 18-byte
	// descriptor, and that must not count as an error.
	x->flags = USBD_SHORT_XFER_OK;
	x->rqflags |= URQ_REQUEST;
	x->request = {type, req, value, index, len};
	uint32_t r = pipe->methods->transfer(x);
	uint32_t st = r == USBD_IN_PROGRESS ? x->status : r;
	if (actlen != nullptr)
		*actlen = x->actlen;
	// Any other return is the status itself, with the transfer not completed by the driver.
	// Completing it here takes it off the pipe before it is freed.
	if (r != USBD_IN_PROGRESS) {
		x->status = r;
		usb_transfer_complete(x);
	}
	hc.sc.sc_bus.methods->freex(&hc.sc.sc_bus, x);
	return st;
}

} // namespace

KTEST(Ehci, init_builds_the_interrupt_tree_and_runs)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(hc.sc.sc_offs, CAPLEN);
	KT_EXPECT_EQ(hc.sc.sc_noport, 1);
	KT_EXPECT_EQ(hc.sc.sc_flsize, 1024u);
	KT_EXPECT_EQ(fk.mode, (uint32_t)EHCI_USBMODE_HOST);
	KT_EXPECT_EQ(fk.intr, 0x37u);
	KT_EXPECT_EQ(fk.cfg, 1u);
	KT_EXPECT_EQ(fk.cmd, EHCI_CMD_ITC_2 | EHCI_CMD_ASE | EHCI_CMD_PSE | EHCI_CMD_RS);
	KT_EXPECT_EQ(fk.plist, (uint32_t)DMAADDR(&hc.sc.sc_fldma));
	KT_EXPECT_EQ(fk.alist, hc.sc.sc_async_head->physaddr | EHCI_LINK_QH);
	// With no endpoint open, the async list is a ring of one: the head links to itself.
	KT_EXPECT_EQ(hc.sc.sc_async_head->qh.qh_link, hc.sc.sc_async_head->physaddr | EHCI_LINK_QH);
	// Slot 0 ends the tree; every other slot links one level up.
	KT_EXPECT_EQ(hc.sc.sc_islots[0]->qh.qh_link, EHCI_LINK_TERMINATE);
	// Level k holds slots 2^k - 1 to 2^(k+1) - 2, and position j in it links to position j mod
	// 2^(k-1) one level up. Slot 5 is level 2, position 2, so it links to position 0 of level 1,
	// slot 1; slot 254 is level 7, position 127, and links to 63 + 63 = 126.
	struct {
		int slot, up;
	} const links[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 1}, {6, 2}, {127, 63}, {128, 64}, {254, 126}};
	for (const auto &l : links)
		KT_EXPECT_EQ(hc.sc.sc_islots[l.slot]->qh.qh_link, hc.sc.sc_islots[l.up]->physaddr | EHCI_LINK_QH);
	// The 128 leaves, slots 127 to 254, repeat through the 1024 frames: frame 1023 starts at 127 +
	// 127 = 254. A slot on level k is thus reached every 2^k frames, slot 0 in each one.
	static const uint32_t frames[] = {0, 1, 127, 128, 1023};
	for (uint32_t f : frames)
		KT_EXPECT_EQ(hc.sc.sc_flist[f], hc.sc.sc_islots[127 + f % 128]->physaddr | EHCI_LINK_QH);
	// The slots' own QHs carry no transfers; halted, the controller passes through them to the
	// next link.
	KT_EXPECT_EQ(hc.sc.sc_islots[5]->qh.qh_qtd.qtd_status, EHCI_QTD_HALTED);
}

KTEST(Ehci, init_reports_a_reset_that_never_ends)
{
	kt_hc hc;
	// Swapped in after the constructor, which installs the normal function. Reads still go to
	// fake_r_4, so the driver sees the reset bit set on every poll and has to give up.
	fake_tag.bs_w_4 = [](void *, bus_space_handle_t, bus_size_t o, uint32_t v) {
		if (o == CAPLEN + EHCI_USBCMD)
			fk.cmd = v;   // the reset bit stays set
	};
	KT_EXPECT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_IOERROR);
}

KTEST(Ehci, root_hub_descriptors_and_requests)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	hc.dev.address = 0;   // the root hub's, before it is addressed
	kt_pipe p(hc, 0, UE_CONTROL, 64);
	KT_ASSERT_EQ(ehci_open(p.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(p.pipe->methods == &ehci_root_ctrl_methods);
	// Two rows ask for 255 bytes, more than this holds; they rely on the answer ending at the 25
	// bytes of the configuration.
	uint8_t b[64];
	uint32_t n;
	// The actlen is the whole answer's length, while nhead says how many leading bytes are
	// compared with head.
	struct row {
		uint8_t type, req;
		uint16_t value, index, len;
		uint32_t status, actlen;
		int nhead;
		uint8_t head[12];
	} const rows[] = {
		{0x80, 6, 0x0302, 0, 8, USBD_NORMAL_COMPLETION, 8, 8, {28, 3, 'E', 0, 'H', 0, 'C', 0}},
		{0x80, 6, 0x0200, 0, 9, USBD_NORMAL_COMPLETION, 9, 6, {9, 2, 25, 0, 1, 1}},
		{0x80, 6, 0x0200, 0, 255, USBD_NORMAL_COMPLETION, 25, 11, {9, 2, 25, 0, 1, 1, 0, 0x40, 0, 9, 4}},
		{0x80, 6, 0x0700, 0, 255, USBD_NORMAL_COMPLETION, 25, 2, {9, 7}},
		{0x80, 6, 0x0100, 0, 64, USBD_NORMAL_COMPLETION, 18, 10, {18, 1, 0, 2, 9, 0, 1, 64, 0x86, 0x12}},
		{0x80, 6, 0x0600, 0, 64, USBD_NORMAL_COMPLETION, 10, 5, {10, 6, 0, 2, 9}},
		{0x80, 6, 0x0301, 0, 64, USBD_NORMAL_COMPLETION, 16, 6, {16, 3, 'M', 0, 'a', 0}},
		{0x80, 6, 0x0300, 0, 64, USBD_NORMAL_COMPLETION, 4, 4, {4, 3, 1, 0}},
		{0x80, 6, 0x0309, 0, 64, USBD_NORMAL_COMPLETION, 1, 1, {0}},
		{0x80, 6, 0x0101, 0, 64, USBD_IOERROR, 0, 0, {}},
		{0x80, 6, 0x0500, 0, 64, USBD_IOERROR, 0, 0, {}},
		{0xa0, 6, 0x2900, 0, 64, USBD_NORMAL_COMPLETION, 9, 7, {9, 0x29, 1, 0x01, 0, 200, 0}},
		{0xa0, 0, 0, 0, 4, USBD_NORMAL_COMPLETION, 4, 4, {0, 0, 0, 0}},
		{0xa0, 0, 0, 0, 2, USBD_IOERROR, 0, 0, {}},
		{0x80, 0, 0, 0, 2, USBD_NORMAL_COMPLETION, 2, 2, {1, 0}},
		{0xa3, 0, 0, 0, 4, USBD_IOERROR, 0, 0, {}},   // port 0
		{0xa3, 0, 0, 2, 4, USBD_IOERROR, 0, 0, {}},   // above the port count
		{0x23, 3, 30, 1, 0, USBD_IOERROR, 0, 0, {}},  // no such feature
		{0x00, 5, 128, 0, 0, USBD_IOERROR, 0, 0, {}},
		{0x00, 9, 2, 0, 0, USBD_IOERROR, 0, 0, {}},
		{0x40, 1, 0, 0, 0, USBD_IOERROR, 0, 0, {}},   // a vendor request
	};
	for (const auto &r : rows) {
		// The fill makes the byte just after the answer a guard. For a refused request actlen is
		// 0, so the guard is b[0] and the buffer must be untouched there.
		memset(b, 0xee, sizeof(b));
		KT_EXPECT_EQ(root_req(hc, p.pipe, r.type, r.req, r.value, r.index, r.len, b, &n), r.status);
		KT_EXPECT_EQ(n, r.actlen);
		int i = 0;
		for (; i < r.nhead; i++)
			KT_EXPECT_EQ(b[i], r.head[i]);
		KT_EXPECT_EQ(b[r.actlen], 0xee);   // nothing past the answer
	}
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x00, 5, 1, 0, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(hc.sc.sc_addr, 1);
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x00, 9, 1, 0, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	// Reads back the configuration value set by the request before it.
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x80, 8, 0, 0, 1, b, &n), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(b[0], 1);
}

KTEST(Ehci, ehci_str_fits_whole_pairs)
{
	uint8_t b[8];
	KT_EXPECT_EQ(ehci_str(b, 0, "ab"), 0);
	// The first byte is the full descriptor length, 2 + 2 * 2 = 6 for "ab", even when only that
	// byte fits. With 5 bytes there is room for the header and one character, so 4 are written and
	// the fifth is left.
	KT_EXPECT_EQ(ehci_str(b, 1, "ab"), 1);
	KT_EXPECT_EQ(b[0], 6);
	KT_EXPECT_EQ(ehci_str(b, 5, "ab"), 4);
	KT_EXPECT_EQ(ehci_str(b, 8, "ab"), 6);
	KT_EXPECT_EQ(b[4], 'b');
}

KTEST(Ehci, root_port_status_features_and_reset)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	hc.dev.address = 0;
	kt_pipe p(hc, 0, UE_CONTROL, 64);
	KT_ASSERT_EQ(ehci_open(p.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	uint8_t b[4];
	uint32_t n;
	// Stored directly, not through fake_w_4, so the change bit is set rather than cleared.
	fk.portsc[1] = EHCI_PS_PP | EHCI_PS_CS | EHCI_PS_CSC | (2u << 26);
	KT_ASSERT_EQ(root_req(hc, p.pipe, 0xa3, 0, 0, 1, 4, b, &n), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(le16dec(&b[0]), 0x0501);   // high speed, powered, connected
	KT_EXPECT_EQ(le16dec(&b[2]), 0x0001);
	// Setting a feature leaves the change bits alone; clearing one acknowledges it.
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 3, 8, 1, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(fk.portsc[1] & EHCI_PS_CSC);
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 1, 16, 1, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_FALSE(fk.portsc[1] & EHCI_PS_CSC);
	// A reset enables a high-speed device and reports the reset change once.
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 3, 4, 1, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(fk.portsc[1] & EHCI_PS_PE);
	root_req(hc, p.pipe, 0xa3, 0, 0, 1, 4, b, &n);
	KT_EXPECT_EQ(le16dec(&b[0]) & 0x0003, 0x0003);
	// PORTSC has no reset-change bit, so the driver has to remember this one itself until feature
	// 20 is cleared below.
	KT_EXPECT_EQ(le16dec(&b[2]), 0x0010);
	root_req(hc, p.pipe, 0x23, 1, 20, 1, 0, nullptr, nullptr);
	root_req(hc, p.pipe, 0xa3, 0, 0, 1, 4, b, &n);
	KT_EXPECT_EQ(le16dec(&b[2]), 0x0000);
	// A full-speed device goes to the companion; so does a low-speed one, at once.
	fk.high_speed = false;
	fk.portsc[1] = EHCI_PS_PP | EHCI_PS_CS;
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 3, 4, 1, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(fk.portsc[1] & EHCI_PS_PO);
	// The K state shows low speed before any reset, so the port is handed over without one; that
	// is why PR must be clear afterwards.
	fk.portsc[1] = EHCI_PS_PP | EHCI_PS_CS | (1u << 10);
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 3, 4, 1, 0, nullptr, nullptr), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(fk.portsc[1] & EHCI_PS_PO);
	KT_EXPECT_FALSE(fk.portsc[1] & EHCI_PS_PR);
	root_req(hc, p.pipe, 0xa3, 0, 0, 1, 4, b, &n);
	KT_EXPECT_EQ(le16dec(&b[0]) & 0x0200, 0x0000);
	KT_EXPECT_EQ(le16dec(&b[2]), 0x0000);
	// A port stuck in reset is a time-out.
	fk.stuck_reset = true;
	fk.portsc[1] = EHCI_PS_PP | EHCI_PS_CS;
	KT_EXPECT_EQ(root_req(hc, p.pipe, 0x23, 3, 4, 1, 0, nullptr, nullptr), (uint32_t)USBD_TIMEOUT);
}

KTEST(Ehci, port_change_reports_and_rests)
{
	// Nine ports put the last one's bit in a second byte of the change bitmap, beyond the one-byte
	// transfer used here.
	kt_hc hc(9);
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	hc.dev.address = 0;
	kt_pipe p(hc, UE_DIR_IN | 1, UE_INTERRUPT, 8);
	KT_ASSERT_EQ(ehci_open(p.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_TRUE(p.pipe->methods == &ehci_root_intr_methods);
	// Keeps the transfer on the pipe after it completes, so the same x reports the second change
	// too.
	p.pipe->repeat = 1;
	uint8_t b[1] = {0xff};
	kt_calls = 0;
	struct usbd_xfer *x = kt_xfer(hc, p.pipe, 1, 0);
	x->buffer = b;
	x->nsegs = 0;
	KT_ASSERT_EQ(p.pipe->methods->transfer(x), (uint32_t)USBD_IN_PROGRESS);
	fk.portsc[3] = EHCI_PS_CSC;
	fk.portsc[9] = EHCI_PS_CSC;   // past what one byte holds
	fk.sts |= EHCI_STS_PCD;
	KT_EXPECT_EQ(ehci_intr(&hc.sc), 1);
	KT_EXPECT_EQ(kt_calls, 1);
	KT_EXPECT_EQ(b[0], 1 << 3);
	KT_EXPECT_FALSE(fk.intr & EHCI_STS_PCD);   // resting for a second
	fk.portsc[5] = EHCI_PS_PEC;
	fk.sts |= EHCI_STS_PCD;
	// The change is masked, not lost: PCD stays pending in fk.sts, and the later ehci_intr finds
	// it without the test raising it again.
	KT_EXPECT_EQ(ehci_intr(&hc.sc), 0);
	KT_EXPECT_EQ(kt_calls, 1);
	// Called directly in place of waiting for the callout to end the rest.
	ehci_pcd_enable(&hc.sc);
	KT_EXPECT_EQ(ehci_intr(&hc.sc), 1);
	KT_EXPECT_EQ(kt_calls, 2);
	// Port 3 is reported again because nobody has acknowledged its change; the bitmap shows
	// current state, not news.
	KT_EXPECT_EQ(b[0], (1 << 3) | (1 << 5));
	// The second report started the rest again. Its callout must not fire once hc has left the
	// stack.
	callout_stop(&hc.sc.sc_tmo_pcd);
	p.pipe->methods->abort(x);
	KT_EXPECT_EQ(kt_last, (uint32_t)USBD_CANCELLED);
	KT_EXPECT_TRUE(hc.sc.sc_intrxfer == nullptr);
}

KTEST(Ehci, interrupt_endpoints_land_on_their_level)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	// The interval is rounded down to a power of two, which picks the level: 3 becomes 2, slots 1
	// to 2, and 255 becomes 128, slots 127 to 254. Which slot within the level is up to the
	// driver, hence a range.
	struct {
		uint8_t ival;
		int lo, hi;
	} const rows[] = {{1, 0, 0}, {2, 1, 2}, {3, 1, 2}, {8, 7, 14}, {255, 127, 254}};
	for (const auto &r : rows) {
		kt_pipe p(hc, UE_DIR_IN | 3, UE_INTERRUPT, 8, r.ival);
		KT_ASSERT_EQ(ehci_open(p.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
		int slot = p.e()->sqh->islot;
		KT_EXPECT_GE(slot, r.lo);
		KT_EXPECT_LE(slot, r.hi);
		// The endpoint's QH goes directly behind its slot's, ahead of the link to the next level
		// up.
		KT_EXPECT_EQ(hc.sc.sc_islots[slot]->qh.qh_link, p.e()->sqh->physaddr | EHCI_LINK_QH);
		KT_EXPECT_EQ(p.e()->sqh->qh.qh_endphub & 0xff, 0x01u);
		hc.sc.sc_dying = 1;   // closing without the doorbell
		// The pipe is freed at the end of each turn, so its QH has to leave the schedule first.
		p.pipe->methods->close(p.pipe);
		hc.sc.sc_dying = 0;
	}
	kt_pipe iso(hc, 1, UE_ISOCHRONOUS, 8);
	hc.dev.speed = USB_SPEED_FULL;
	KT_EXPECT_EQ(ehci_open(iso.pipe), (uint32_t)USBD_INVAL);
}

KTEST(Ehci, transfers_complete_through_the_interrupt)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	kt_pipe bulk(hc, UE_DIR_IN | 1, UE_BULK, 512);
	KT_ASSERT_EQ(ehci_open(bulk.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	struct ehci_soft_qh *sqh = bulk.e()->sqh;
	KT_EXPECT_EQ(sqh->qh.qh_endp, 2u | (1u << 8) | (2u << 12) | EHCI_QH_DTC | (512u << 16) | (8u << 28));
	KT_EXPECT_EQ(hc.sc.sc_async_head->qh.qh_link, sqh->physaddr | EHCI_LINK_QH);
	// A halt alone is a stall, but a halt with an error bit is an I/O error. The 100 bytes left
	// give USBD_SHORT_XFER because kt_xfer does not set USBD_SHORT_XFER_OK.
	struct {
		uint32_t left, err, status, actlen;
	} const rows[] = {
		{0, 0, USBD_NORMAL_COMPLETION, 1536},
		{100, 0, USBD_SHORT_XFER, 1436},
		{1536, EHCI_QTD_HALTED, USBD_STALLED, 0},
		{1536, EHCI_QTD_HALTED | EHCI_QTD_BABBLE, USBD_IOERROR, 0},
	};
	for (const auto &r : rows) {
		kt_calls = 0;
		struct usbd_xfer *x = kt_xfer(hc, bulk.pipe, 1536, 0);
		KT_ASSERT_EQ(bulk.pipe->methods->transfer(x), (uint32_t)USBD_IN_PROGRESS);
		auto *ex = reinterpret_cast<struct ehci_xfer *>(x);
		// The driver's own pointer and the bus address the controller follows must name the same
		// first qTD.
		KT_EXPECT_TRUE(sqh->sqtd == ex->sqtdstart);
		KT_EXPECT_EQ(sqh->qh.qh_qtd.qtd_next, ex->sqtdstart->physaddr);
		KT_EXPECT_EQ(ehci_intr(&hc.sc), 0);   // nothing pending
		KT_EXPECT_EQ(kt_calls, 0);
		// One qTD carries all 1536 bytes, so finishing the first finishes the transfer.
		kt_finish(ex->sqtdstart, r.left, r.err);
		fk.sts |= r.err ? EHCI_STS_ERRINT : EHCI_STS_INT;
		KT_EXPECT_EQ(ehci_intr(&hc.sc), 1);
		KT_EXPECT_EQ(kt_calls, 1);
		KT_EXPECT_EQ(kt_last, r.status);
		KT_EXPECT_EQ(x->actlen, r.actlen);
		KT_EXPECT_TRUE(LIST_EMPTY(&hc.sc.sc_intrhead));
		KT_EXPECT_FALSE(bulk.pipe->running);
		hc.sc.sc_bus.methods->freex(&hc.sc.sc_bus, x);
	}
}

KTEST(Ehci, control_transfer_stages)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	kt_pipe ctl(hc, 0, UE_CONTROL, 64);
	KT_ASSERT_EQ(ehci_open(ctl.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	// The QH was built with the old address; the check of qh_endp below shows that it is brought
	// up to date when a request is sent.
	hc.dev.address = 5;   // addressed since the pipe opened
	struct usbd_xfer *x = kt_xfer(hc, ctl.pipe, 18, 0);
	x->rqflags |= URQ_REQUEST;
	x->request = {0x80, 6, 0x0100, 0, 18};
	KT_ASSERT_EQ(ctl.pipe->methods->transfer(x), (uint32_t)USBD_IN_PROGRESS);
	auto *ex = reinterpret_cast<struct ehci_xfer *>(x);
	struct ehci_soft_qtd *setup = ex->sqtdstart, *data = setup->nextqtd, *stat = ex->sqtdend;
	KT_ASSERT_TRUE(data != nullptr && data->nextqtd == stat);
	KT_EXPECT_EQ(ctl.e()->sqh->qh.qh_endp & 0x7f, 5u);
	// 8 bytes (0x80000), three error retries (0xc00), the SETUP PID (0x200) and active (0x80). The
	// toggle is 0, as a setup packet requires.
	KT_EXPECT_EQ(setup->qtd.qtd_status, 0x80e80u);
	// The data stage starts at toggle 1 and asks for no interrupt of its own.
	KT_EXPECT_EQ(data->qtd.qtd_status & (EHCI_QTD_IOC | EHCI_QTD_TOGGLE | 0x300), EHCI_QTD_TOGGLE | EHCI_QTD_PID_IN);
	// The status stage runs opposite to the data, so OUT here, with no bytes, toggle 1 and the one
	// interrupt of the transfer.
	KT_EXPECT_EQ(stat->qtd.qtd_status, 0x80008c80u);
	// The controller fetches the setup packet by DMA, so the request is copied from the xfer to
	// the pipe's DMA memory.
	KT_EXPECT_EQ(memcmp(KERNADDR(&ctl.e()->u.ctl.reqdma), &x->request, 8), 0);
	kt_finish(setup, 0);
	kt_finish(data, 0);
	kt_finish(stat, 0);
	fk.sts |= EHCI_STS_INT;
	kt_calls = 0;
	ehci_intr(&hc.sc);
	KT_EXPECT_EQ(kt_calls, 1);
	KT_EXPECT_EQ(kt_last, (uint32_t)USBD_NORMAL_COMPLETION);
	// The 8 setup bytes are not counted.
	KT_EXPECT_EQ(x->actlen, 18u);
}

KTEST(Ehci, a_timeout_aborts_in_the_task_thread)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	// The abort has to sleep for the doorbell, which a callout cannot do, so the time-out is
	// passed to this thread.
	usb_task_thread_start();
	kt_pipe bulk(hc, 2, UE_BULK, 512);
	KT_ASSERT_EQ(ehci_open(bulk.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	kt_calls = 0;
	struct usbd_xfer *x = kt_xfer(hc, bulk.pipe, 512, 20);
	KT_ASSERT_EQ(bulk.pipe->methods->transfer(x), (uint32_t)USBD_IN_PROGRESS);
	// Bounded at 500 ticks, so a time-out that never arrives fails the checks below instead of
	// hanging.
	for (int i = 0; i < 500 && kt_calls == 0; i++) {
		if (fk.sts & EHCI_STS_IAA)
			ehci_intr(&hc.sc);   // the doorbell, answered as the board's interrupt would
		// Gives up the processor so that the callout and the task thread can run. The callback
		// wakes nobody; the one-tick limit ends each sleep.
		tsleep(&kt_calls, PZERO, "kttmo", 1);
	}
	KT_EXPECT_EQ(kt_calls, 1);
	KT_EXPECT_EQ(kt_last, (uint32_t)USBD_TIMEOUT);
	KT_EXPECT_TRUE(LIST_EMPTY(&hc.sc.sc_intrhead));
	// The QH is back behind the async head, its queue past the transfer.
	KT_EXPECT_EQ(hc.sc.sc_async_head->qh.qh_link, bulk.e()->sqh->physaddr | EHCI_LINK_QH);
	// A queue the controller never fetched from no longer points at the freed qTDs.
	KT_EXPECT_EQ(bulk.e()->sqh->qh.qh_qtd.qtd_next, EHCI_LINK_TERMINATE);
}

KTEST(Ehci, an_abort_after_the_controller_finished_completes_once)
{
	kt_hc hc;
	KT_ASSERT_EQ(ehci_init(&hc.sc), (uint32_t)USBD_NORMAL_COMPLETION);
	kt_pipe bulk(hc, UE_DIR_IN | 1, UE_BULK, 512);
	KT_ASSERT_EQ(ehci_open(bulk.pipe), (uint32_t)USBD_NORMAL_COMPLETION);
	kt_calls = 0;
	struct usbd_xfer *x = kt_xfer(hc, bulk.pipe, 512, 0);
	KT_ASSERT_EQ(bulk.pipe->methods->transfer(x), (uint32_t)USBD_IN_PROGRESS);
	auto *ex = reinterpret_cast<struct ehci_xfer *>(x);
	// Done in the hardware, its interrupt not yet taken: the abort's own
	// completion scan must pass over it rather than spin on it.
	kt_finish(ex->sqtdstart, 0);
	bulk.pipe->methods->abort(x);
	KT_EXPECT_EQ(kt_calls, 1);
	// The abort's status stands even though the qTD had finished without error.
	KT_EXPECT_EQ(kt_last, (uint32_t)USBD_CANCELLED);
	KT_EXPECT_EQ(hc.sc.sc_async_head->qh.qh_link, bulk.e()->sqh->physaddr | EHCI_LINK_QH);
	hc.sc.sc_bus.methods->freex(&hc.sc.sc_bus, x);
}
