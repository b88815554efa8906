// The transfer core over a controller of the test's own that answers at
// once from a script: status texts, pipe opening rules, short transfers,
// closing with queued work, the stall recovery of a control request, and
// the descriptor walks over configuration images a device might send.
#include "machine/bus_dma.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/dev/usb/usbdi_util.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "tests/ktest.h"

namespace {

// What the fake controller does with the next transfers.
struct kt_hc {
	struct usbd_bus bus {};
	uint32_t answer = USBD_NORMAL_COMPLETION;   // status of a data transfer
	uint32_t actlen = ~0u;                      // bytes a data transfer moves; ~0: all
	bool hold = false;                          // leave data transfers queued
	// One stall only: kt_start clears the flag before it completes the request, so the recovery
	// requests that follow are answered normally.
	bool ctrl_stall = false;                    // the next control request stalls
	bool ep0_halted = true;                     // GET_STATUS of endpoint 0 says halted
	// Setup packets in the order they were started. Recording stops after eight, so seen[nseen -
	// 1] is the latest request only while fewer than nine have been sent.
	struct usb_device_request seen[8];
	int nseen = 0;
	// A device's descriptors: configuration images by index, strings by
	// index (byte images as sent), and how short each answer is cut.
	const uint8_t *configs[2] = {};
	size_t config_len[2] = {};
	const uint8_t *strings[4] = {};
	size_t string_len[4] = {};
	int string_reads = 0;
	uint16_t last_langid = 0;
	int set_config = -1;
	int total2 = -1;   // wTotalLength patched into a configuration read longer than 9
	int closed = 0, aborted = 0, toggles = 0;
};
// The pipe methods are handed a transfer or a pipe, not the controller, so they find the script
// here. Each kt_dev constructor points it at its own kt_hc, so only one kt_dev may be in use at a
// time.
kt_hc *kt_cur;

// The status and count must be stored before the call, because completion works from them: it is
// the core, not this controller, that turns a short count into USBD_SHORT_XFER.
void kt_finish(struct usbd_xfer *x, uint32_t status, uint32_t actlen)
{
	x->status = status;
	x->actlen = actlen;
	usb_transfer_complete(x);
}

// Answers a transfer from the script. Even when it completes the transfer before returning, the
// return value is USBD_IN_PROGRESS, so the outcome has to be read from x->status.
uint32_t kt_start(struct usbd_xfer *x)
{
	kt_hc *hc = kt_cur;
	if (x->rqflags & URQ_REQUEST) {
		if (hc->nseen < 8)
			hc->seen[hc->nseen++] = x->request;
		if (hc->ctrl_stall) {
			hc->ctrl_stall = false;
			kt_finish(x, USBD_STALLED, 0);
		} else if (x->request.bRequest == UR_GET_DESCRIPTOR && (x->request.wValue >> 8) == UDESC_CONFIG) {
			// wValue carries the descriptor type in its high byte and the index in its low byte.
			// An index with no image is answered with a stall.
			int i = x->request.wValue & 0xff;
			if (i >= 2 || hc->configs[i] == nullptr) {
				kt_finish(x, USBD_STALLED, 0);
			} else {
				// The copy is bounded by both the image and the request, so a read of the 9-byte
				// header gets just the header and a larger read gets no more than config_len.
				uint32_t n = MIN((uint32_t)hc->config_len[i], x->length);
				memcpy(x->buffer, hc->configs[i], n);
				// Only the longer read is patched, and only in the caller's buffer. The header
				// read still reports the image's own total, so the two reads can disagree, as with
				// 55 first and 200 afterwards.
				if (hc->total2 >= 0 && x->length > 9)
					le16enc((uint8_t *)x->buffer + 2, (uint16_t)hc->total2);
				kt_finish(x, USBD_NORMAL_COMPLETION, n);
			}
		} else if (x->request.bRequest == UR_GET_DESCRIPTOR && (x->request.wValue >> 8) == UDESC_STRING) {
			int i = x->request.wValue & 0xff;
			hc->string_reads++;
			hc->last_langid = x->request.wIndex;
			if (i >= 4 || hc->strings[i] == nullptr) {
				kt_finish(x, USBD_STALLED, 0);
			} else {
				uint32_t n = MIN((uint32_t)hc->string_len[i], x->length);
				memcpy(x->buffer, hc->strings[i], n);
				kt_finish(x, USBD_NORMAL_COMPLETION, n);
			}
		} else if (x->request.bRequest == UR_SET_CONFIG && (x->request.bmRequestType & UT_CLASS) == 0) {
			hc->set_config = x->request.wValue;
			kt_finish(x, USBD_NORMAL_COMPLETION, 0);
		} else if (x->request.bRequest == UR_GET_STATUS && x->length == 2) {
			// The two status bytes go out low byte first, and the halt bit is in the first.
			uint8_t *b = static_cast<uint8_t *>(x->buffer);
			b[0] = hc->ep0_halted ? UES_HALT : 0, b[1] = 0;
			kt_finish(x, USBD_NORMAL_COMPLETION, 2);
		} else {
			// Any other request succeeds at full length, but its buffer is not written, so a test
			// must not expect data from a read answered here.
			kt_finish(x, USBD_NORMAL_COMPLETION, x->length);
		}
		return USBD_IN_PROGRESS;
	}
	// The check comes after the request branch, so control requests are still answered while data
	// transfers are held.
	if (hc->hold)
		return USBD_IN_PROGRESS;
	// A scripted count is limited to the request: with actlen 300 and a length of 100, n is 100,
	// which also keeps the memset below inside the buffer.
	uint32_t n = hc->actlen == ~0u ? x->length : MIN(hc->actlen, x->length);
	if (x->buffer != nullptr && (x->pipe->endpoint->edesc->bEndpointAddress & UE_DIR_IN))
		memset(x->buffer, 0x5a, n);
	kt_finish(x, hc->answer, n);
	return USBD_IN_PROGRESS;
}

uint32_t kt_transfer(struct usbd_xfer *x)
{
	// Any result but normal completion goes straight back without starting anything. Otherwise the
	// head of the queue is started, which need not be x if others were queued before it.
	uint32_t err = usb_insert_transfer(x);
	if (err != USBD_NORMAL_COMPLETION)
		return err;
	return kt_start(STAILQ_FIRST(&x->pipe->queue));
}

void kt_abort(struct usbd_xfer *x)
{
	// The count rises once per cancelled transfer, not once per aborted pipe. Completing the
	// transfer here is what lets the core take it off the queue.
	kt_cur->aborted++;
	kt_finish(x, USBD_CANCELLED, 0);
}
void kt_close(struct usbd_pipe *) { kt_cur->closed++; }
void kt_cleartoggle(struct usbd_pipe *) { kt_cur->toggles++; }
void kt_done(struct usbd_xfer *) {}

// The initializer is positional, so the functions must stay in the order in which the structure
// declares its members.
const struct usbd_pipe_methods kt_pipe_methods = {kt_transfer, kt_start, kt_abort, kt_close, kt_cleartoggle,
	kt_done};

uint32_t kt_open_pipe(struct usbd_pipe *p)
{
	// Every pipe gets the same table, the default pipe included, so kt_start tells control
	// requests from data by URQ_REQUEST and not by the pipe.
	p->methods = &kt_pipe_methods;
	return USBD_NORMAL_COMPLETION;
}
void kt_soft_intr(void *) {}
void kt_do_poll(struct usbd_bus *) {}
struct usbd_xfer *kt_allocx(struct usbd_bus *)
{
	// M_NOWAIT means this can return null, and M_ZERO gives each new transfer clear flags and
	// pointers.
	return static_cast<struct usbd_xfer *>(malloc(sizeof(struct usbd_xfer), M_USB, M_NOWAIT | M_ZERO));
}
void kt_freex(struct usbd_bus *, struct usbd_xfer *x) { free(x, M_USB); }

const struct usbd_bus_methods kt_bus_methods = {kt_open_pipe, kt_soft_intr, kt_do_poll, nullptr, nullptr,
	kt_allocx, kt_freex};

// A configured device with one interface: bulk in 0x81, bulk out 0x02.
struct kt_dev {
	kt_hc hc;
	struct usbd_device dev {};
	struct usbd_interface iface {};
	struct usb_interface_descriptor idesc {9, UDESC_INTERFACE, 0, 0, 2, 0xff, 0, 0, 0};
	struct usb_endpoint_descriptor ed[2] = {{7, UDESC_ENDPOINT, 0x81, UE_BULK, 64, 0},
		{7, UDESC_ENDPOINT, 0x02, UE_BULK, 64, 0}};
	struct usbd_endpoint eps[2] {};
	kt_dev()
	{
		// The order matters: the bus needs its methods, pipe size and DMA tag, and the device its
		// bus and endpoint 0 descriptor, before usbd_setup_pipe opens the default pipe through
		// them.
		kt_cur = &hc;
		hc.bus.methods = &kt_bus_methods;
		hc.bus.pipe_size = sizeof(struct usbd_pipe);
		KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
		    65536, USB_MAX_DMA_SEGS, 65536, 0, nullptr, nullptr, &hc.bus.buffer_dmatag), 0);
		dev.bus = &hc.bus;
		dev.def_ep_desc = {7, UDESC_ENDPOINT, 0, UE_CONTROL, 8, 0};
		dev.def_ep.edesc = &dev.def_ep_desc;
		KT_EXPECT_EQ(usbd_setup_pipe(&dev, nullptr, &dev.def_ep, USBD_DEFAULT_INTERVAL, &dev.default_pipe),
		    (uint32_t)USBD_NORMAL_COMPLETION);
		iface.device = &dev;
		iface.idesc = &idesc;
		iface.endpoints = eps;
		LIST_INIT(&iface.pipes);
		// The endpoint records point into ed, so a test can take a descriptor away from one record
		// without touching the other.
		for (int i = 0; i < 2; i++)
			eps[i].edesc = &ed[i];
	}
	~kt_dev()
	{
		// The pipe is closed while the bus and its methods still exist. It is null if the setup in
		// the constructor failed.
		if (dev.default_pipe != nullptr)
			usbd_close_pipe(dev.default_pipe);
		bus_dma_tag_destroy(hc.bus.buffer_dmatag);
	}
};

} // namespace

KTEST(Usbdi, status_texts)
{
	struct {
		uint32_t code;
		const char *text;
	} const rows[] = {{USBD_NORMAL_COMPLETION, "NORMAL_COMPLETION"}, {USBD_SET_ADDR_FAILED, "SET_ADDR_FAILED"},
		{USBD_STALLED, "STALLED"}, {USBD_INTERRUPTED, "INTERRUPTED"}, {19, "19"}, {1000, "1000"},
		{99999, "9999"}};   // one static 5-byte buffer
	// Numeric texts share one buffer, so each must be compared before the next call. Five bytes
	// hold four characters and the terminator, which is why 99999 comes back as 9999.
	for (const auto &r : rows)
		KT_EXPECT_STREQ(usbd_errstr(r.code), r.text);
}

KTEST(Usbdi, opening_pipes)
{
	kt_dev d;
	struct usbd_pipe *p = nullptr, *q = nullptr;
	KT_EXPECT_EQ(usbd_open_pipe(&d.iface, 0x83, 0, &p), (uint32_t)USBD_BAD_ADDRESS);
	KT_ASSERT_EQ(usbd_open_pipe(&d.iface, 0x81, USBD_EXCLUSIVE_USE, &p), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(d.eps[0].refcnt, 1);
	// The refused second open must leave the first pipe as it was: still the one on the
	// interface's list, and closed once below.
	KT_EXPECT_EQ(usbd_open_pipe(&d.iface, 0x81, USBD_EXCLUSIVE_USE, &q), (uint32_t)USBD_IN_USE);
	KT_EXPECT_EQ(LIST_FIRST(&d.iface.pipes), p);
	KT_EXPECT_EQ(usbd_close_pipe(p), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(d.eps[0].refcnt, 0);
	KT_EXPECT_TRUE(LIST_EMPTY(&d.iface.pipes));
	KT_EXPECT_EQ(d.hc.closed, 1);
	// An interface whose endpoint record lacks its descriptor.
	d.eps[0].edesc = nullptr;
	// Endpoint 0x02 has its descriptor, but the record before it in the array does not. The search
	// meets that one first and gives up with an error instead of stepping over it.
	KT_EXPECT_EQ(usbd_open_pipe(&d.iface, 0x02, 0, &p), (uint32_t)USBD_IOERROR);
	struct usbd_interface bare {};
	KT_EXPECT_EQ(usbd_open_pipe(&bare, 0x81, 0, &p), (uint32_t)USBD_BAD_ADDRESS);
}

KTEST(Usbdi, short_and_empty_transfers)
{
	kt_dev d;
	struct usbd_pipe *p;
	KT_ASSERT_EQ(usbd_open_pipe(&d.iface, 0x81, 0, &p), (uint32_t)USBD_NORMAL_COMPLETION);
	struct usbd_xfer *x = usbd_alloc_xfer(&d.dev);
	KT_ASSERT_TRUE(x != nullptr);
	uint8_t buf[257];   // one past the longest transfer, to see it untouched
	struct {
		uint16_t flags;
		uint32_t len, moved, status;
	} const rows[] = {
		{0, 256, 256, USBD_NORMAL_COMPLETION},
		{0, 256, 100, USBD_SHORT_XFER},
		{USBD_SHORT_XFER_OK, 256, 100, USBD_NORMAL_COMPLETION},
		{0, 0, 0, USBD_NORMAL_COMPLETION},
		{0, 100, 300, USBD_NORMAL_COMPLETION},   // a count past the buffer is cut to it
	};
	// One transfer structure serves all the rows, so each pass also checks that nothing of the
	// previous mapping, count or status is left behind.
	for (const auto &r : rows) {
		d.hc.actlen = r.moved;
		memset(buf, 0, sizeof(buf));
		usbd_setup_xfer(x, p, nullptr, buf, r.len, r.flags, 1000, nullptr);
		KT_EXPECT_EQ(usbd_sync_transfer(x), r.status);
		uint32_t actlen, status;
		usbd_get_xfer_status(x, nullptr, nullptr, &actlen, &status);
		KT_EXPECT_EQ(actlen, MIN(r.moved, r.len));
		KT_EXPECT_EQ(status, r.status);
		// A zero-length transfer has nothing to map, so it must complete without any DMA segments.
		KT_EXPECT_EQ(x->nsegs > 0, r.len > 0);
		KT_EXPECT_EQ(x->rqflags & URQ_AUTO_DMABUF, 0u);   // the mapping went with the completion
		// This is the byte just past the request: buf[256] for a length of 256, buf[100] for 100
		// and buf[0] for the empty transfer. The fill pattern must not have reached it.
		KT_EXPECT_EQ(buf[r.len], 0);
	}
	// One count for each of the five rows, the short and empty transfers included.
	KT_EXPECT_EQ(d.hc.bus.stats[UE_BULK], 5u);
	usbd_free_xfer(x);
	KT_EXPECT_EQ(usbd_close_pipe(p), (uint32_t)USBD_NORMAL_COMPLETION);
}

// Memory outside the board's RAM (this file's own data, on a hosted
// board) cannot be mapped: the transfer completes once with the failure,
// its map let go once.
static uint8_t kt_unmappable[512];

KTEST(Usbdi, a_buffer_that_cannot_be_mapped_fails_the_transfer_once)
{
	kt_dev d;
	struct usbd_pipe *p;
	KT_ASSERT_EQ(usbd_open_pipe(&d.iface, 0x81, 0, &p), (uint32_t)USBD_NORMAL_COMPLETION);
	struct usbd_xfer *x = usbd_alloc_xfer(&d.dev);
	KT_ASSERT_TRUE(x != nullptr);
	usbd_setup_xfer(x, p, nullptr, kt_unmappable, sizeof(kt_unmappable), 0, 1000, nullptr);
	uint32_t st = usbd_sync_transfer(x);
	KT_EXPECT_TRUE(st == USBD_IOERROR || st == USBD_NORMAL_COMPLETION);   // mappable where the image is RAM
	// Holds for both accepted results: after a failed load or a normal completion, the transfer
	// keeps no map that freeing it could release a second time.
	KT_EXPECT_TRUE(x->dmamap == nullptr);
	KT_EXPECT_EQ(x->rqflags & URQ_AUTO_DMABUF, 0u);
	KT_EXPECT_EQ(d.hc.bus.stats[UE_BULK], 1u);   // completed once
	usbd_free_xfer(x);
	KT_EXPECT_EQ(usbd_close_pipe(p), (uint32_t)USBD_NORMAL_COMPLETION);
}

KTEST(Usbdi, close_with_queued_work_waits_for_abort)
{
	kt_dev d;
	struct usbd_pipe *p;
	KT_ASSERT_EQ(usbd_open_pipe(&d.iface, 0x02, 0, &p), (uint32_t)USBD_NORMAL_COMPLETION);
	// With data transfers held, the first stays active and the second waits behind it, so the
	// close below finds work on the pipe.
	d.hc.hold = true;
	struct usbd_xfer *x[2];
	uint8_t buf[2][64] = {};
	for (int i = 0; i < 2; i++) {
		x[i] = usbd_alloc_xfer(&d.dev);
		usbd_setup_xfer(x[i], p, nullptr, buf[i], 64, 0, 0, nullptr);
		KT_EXPECT_EQ(usbd_transfer(x[i]), (uint32_t)USBD_IN_PROGRESS);
	}
	KT_EXPECT_TRUE(p->running);
	// A refused close changes nothing: the pipe keeps its reference and the controller's close
	// method is not called, so the same pipe can still be aborted and then closed.
	KT_EXPECT_EQ(usbd_close_pipe(p), (uint32_t)USBD_PENDING_REQUESTS);
	KT_EXPECT_EQ(p->refcnt, 1);
	KT_EXPECT_EQ(d.hc.closed, 0);
	KT_EXPECT_EQ(usbd_abort_pipe(p), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(d.hc.aborted, 2);
	KT_EXPECT_EQ(x[0]->status, (uint32_t)USBD_CANCELLED);
	KT_EXPECT_EQ(x[1]->status, (uint32_t)USBD_CANCELLED);
	KT_EXPECT_FALSE(p->running);
	KT_EXPECT_EQ(usbd_close_pipe(p), (uint32_t)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(d.hc.closed, 1);
	for (auto *xf : x)
		usbd_free_xfer(xf);
}

KTEST(Usbdi, stalled_control_request_clears_endpoint_zero)
{
	for (int h = 1; h >= 0; h--) {
		bool halted = h != 0;
		kt_dev d;
		d.hc.ctrl_stall = true;
		d.hc.ep0_halted = halted;
		uint8_t data[18];
		struct usb_device_request req = {UT_READ | UT_STANDARD | UT_DEVICE, UR_GET_DESCRIPTOR,
			UDESC_DEVICE << 8, 0, sizeof(data)};
		// The caller still gets the stall even though the recovery succeeds, because clearing the
		// endpoint does not repeat the request.
		KT_EXPECT_EQ(usbd_do_request(&d.dev, &req, data), (uint32_t)USBD_STALLED);
		// Halted: the request itself, GET_STATUS and CLEAR_FEATURE make three. Not halted: the
		// status answer ends the recovery after two.
		KT_ASSERT_EQ(d.hc.nseen, halted ? 3 : 2);
		KT_EXPECT_EQ(d.hc.seen[1].bmRequestType, UT_READ | UT_STANDARD | UT_ENDPOINT);
		KT_EXPECT_EQ(d.hc.seen[1].bRequest, UR_GET_STATUS);
		if (halted) {
			KT_EXPECT_EQ(d.hc.seen[2].bmRequestType, UT_WRITE | UT_STANDARD | UT_ENDPOINT);
			KT_EXPECT_EQ(d.hc.seen[2].bRequest, UR_CLEAR_FEATURE);
			KT_EXPECT_EQ((int)d.hc.seen[2].wIndex, 0);
		}
		// A data pipe's stall clearing resets the toggle and names the endpoint.
		struct usbd_pipe *p;
		KT_ASSERT_EQ(usbd_open_pipe(&d.iface, 0x81, 0, &p), (uint32_t)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(usbd_clear_endpoint_stall(p), (uint32_t)USBD_NORMAL_COMPLETION);
		// The counter covers every pipe, so a value of one also shows that the recovery of
		// endpoint zero did not go through the toggle method.
		KT_EXPECT_EQ(d.hc.toggles, 1);
		KT_EXPECT_EQ((int)d.hc.seen[d.hc.nseen - 1].wIndex, 0x81);
		usbd_close_pipe(p);
	}
}

namespace {

// A configuration: interface 0 (two alternates, the second with one
// endpoint), interface 1 with a class descriptor and two endpoints.
const uint8_t kt_cfg[] = {
	9, UDESC_CONFIG, 55, 0, 2, 1, 0, 0x80, 50,
	9, UDESC_INTERFACE, 0, 0, 0, 0xff, 0, 0, 0,
	9, UDESC_INTERFACE, 0, 1, 1, 0xff, 0, 0, 0,
	7, UDESC_ENDPOINT, 0x81, UE_INTERRUPT, 8, 0, 10,
	9, UDESC_INTERFACE, 1, 0, 2, 3, 0, 0, 0,
	5, 0x21, 0x42, 0, 0,
	7, UDESC_ENDPOINT, 0x82, UE_BULK, 64, 0, 0,
};
// The size must equal the total length in the image's third byte. The tests below also patch fixed
// offsets: 27 is the first endpoint's length, 38 the endpoint count of interface 1 and 48 the last
// endpoint's length.
static_assert(sizeof(kt_cfg) == 55);

// Counts the descriptors the iterator yields before it stops, whether it stops at the end of the
// image or at a malformed entry.
int kt_walk(const uint8_t *img, size_t len)
{
	struct usbd_desc_iter it;
	usb_desc_iter_init_buf(img, len, &it);
	int n = 0;
	while (usb_desc_iter_next(&it) != nullptr)
		n++;
	return n;
}

} // namespace

KTEST(Usbdi, descriptor_walks)
{
	uint8_t img[sizeof(kt_cfg) + 8];
	memcpy(img, kt_cfg, sizeof(kt_cfg));
	auto *cd = reinterpret_cast<struct usb_config_descriptor *>(img);
	KT_EXPECT_EQ(kt_walk(img, sizeof(kt_cfg)), 7);
	KT_EXPECT_EQ(usbd_get_no_alts(cd, 0), 2);
	KT_EXPECT_EQ(usbd_get_no_alts(cd, 1), 1);
	struct usb_interface_descriptor *id = usbd_find_idesc(cd, 0, 1);
	KT_ASSERT_TRUE(id != nullptr);
	KT_EXPECT_EQ(id->bAlternateSetting, 1);
	KT_EXPECT_TRUE(usbd_find_idesc(cd, 0, 2) == nullptr);
	KT_EXPECT_TRUE(usbd_find_idesc(cd, 2, 0) == nullptr);
	struct usb_endpoint_descriptor *ed = usbd_find_edesc(cd, 1, 0, 0);
	KT_ASSERT_TRUE(ed != nullptr);
	KT_EXPECT_EQ(ed->bEndpointAddress, 0x82);   // past the class descriptor
	KT_EXPECT_TRUE(usbd_find_edesc(cd, 1, 0, 1) == nullptr);   // claimed two, carries one
	// Alternate 0 has no endpoints. The search must end at the next interface descriptor and not
	// return the endpoint of alternate 1.
	KT_EXPECT_TRUE(usbd_find_edesc(cd, 0, 0, 0) == nullptr);
	// Images a device might send: each walk stops at the fault.
	struct {
		int at, value;     // byte changed, -1 none
		size_t len;        // bytes the caller holds
		int descs;
	} const rows[] = {
		{2, 53, sizeof(kt_cfg), 6},             // total cuts the last endpoint short
		{2, 54, sizeof(kt_cfg), 6},             // one byte of it left
		{2, 60, sizeof(kt_cfg), 7},             // total past what was read
		{27, 0, sizeof(kt_cfg), 3},             // zero length
		{27, 200, sizeof(kt_cfg), 3},           // length past the end
		{-1, 0, 4, 0},                          // the head alone
		{-1, 0, 2, 0},
	};
	for (const auto &r : rows) {
		memcpy(img, kt_cfg, sizeof(kt_cfg));
		if (r.at >= 0)
			img[r.at] = (uint8_t)r.value;
		// The last endpoint occupies bytes 48 to 54, so a total of 53 leaves five of its seven
		// bytes and six descriptors count. A total of 60 is held to the 55 bytes given, so all
		// seven do. A bad length at byte 27 leaves the three descriptors before it.
		KT_EXPECT_EQ(kt_walk(img, r.len), r.descs);
		// These lookups take no buffer length and go by wTotalLength alone, so they are run only
		// when that total lies within the bytes held. Their results are not checked, only that
		// they return on a damaged image.
		if (r.len == sizeof(kt_cfg) && le16dec(&cd->wTotalLength) <= sizeof(kt_cfg)) {
			(void)usbd_get_no_alts(cd, 0);
			(void)usbd_find_edesc(cd, 1, 0, 0);
		}
	}
}

KTEST(Usbdi, quirks_and_match_tables)
{
	struct usb_device_descriptor dd {};
	dd.idVendor = 0x03f0, dd.idProduct = 0x0304, dd.bcdDevice = 0x1234;
	KT_EXPECT_EQ(*usbd_find_quirk(&dd), 0x2000u);   // any release
	dd.idVendor = 0x0711, dd.idProduct = 0x0100, dd.bcdDevice = 0x0102;
	KT_EXPECT_EQ(*usbd_find_quirk(&dd), (uint32_t)UQ_BUS_POWERED);
	dd.bcdDevice = 0x0103;
	// Only the release differs from the entry matched above. The result is compared by address
	// because a device without an entry gets the shared default, not null.
	KT_EXPECT_EQ(usbd_find_quirk(&dd), &usbd_no_quirk);
	struct ent {
		uint16_t vendor, product;
		int tag;
	} const tbl[] = {{0x1234, 0x0001, 1}, {0x1234, 0xffff, 2}, {0x5678, 0x0002, 3}};
	// The entry size is passed as the stride, so a table may carry its own fields after the two
	// ids. Tag 0 stands for no match.
	auto m = [&](uint16_t v, uint16_t p) {
		auto *e = static_cast<const ent *>(usb_match_device(tbl, 3, sizeof(ent), v, p));
		return e == nullptr ? 0 : e->tag;
	};
	KT_EXPECT_EQ(m(0x1234, 0x0001), 1);
	// Product 0xffff in an entry matches any product of that vendor. The exact entry stands ahead
	// of it, so product 0x0001 gets tag 1 while 0x0009 falls through to tag 2.
	KT_EXPECT_EQ(m(0x1234, 0x0009), 2);
	KT_EXPECT_EQ(m(0x5678, 0x0002), 3);
	KT_EXPECT_EQ(m(0x5678, 0x0003), 0);
	char bcd[8];
	KT_EXPECT_EQ(usbd_printBCD(bcd, sizeof(bcd), 0x0210), 4);
	KT_EXPECT_STREQ(bcd, "2.10");
}

KTEST(Usbdi, configuration_builds_interface_records)
{
	struct {
		int at, value;      // byte of kt_cfg changed, -1 none
		int total2;         // wTotalLength of the full read, -1 as the first
		uint32_t status;
	} const rows[] = {
		{-1, 0, -1, USBD_NORMAL_COMPLETION},
		{38, 2, -1, USBD_INVAL},                // claims two endpoints, carries one
		{8, 251, -1, USBD_NO_POWER},            // 502 mA on a 500 mA port
		{-1, 0, 200, USBD_INVAL},               // the full read claims more than was read
		{1, UDESC_INTERFACE, -1, USBD_INVAL},   // not a configuration
		{48, 0, -1, USBD_INVAL},                // an endpoint of length 0
		{48, 6, -1, USBD_INVAL},                // an endpoint too short to read
		{2, 5, -1, USBD_INVAL},                 // a total shorter than the header
	};
	for (const auto &r : rows) {
		kt_dev d;
		struct usbd_port port {};
		// The port's budget in mA. The descriptor counts in units of 2 mA, so its 50 asks for 100
		// and fits, while the row with 251 asks for 502 and is refused.
		port.power = 500;
		d.dev.powersrc = &port;
		d.dev.speed = USB_SPEED_HIGH;
		d.dev.quirks = &usbd_no_quirk;
		uint8_t img[sizeof(kt_cfg)];
		memcpy(img, kt_cfg, sizeof(kt_cfg));
		// Set before the row's own change, so that the row writing 2 to the same byte brings the
		// false count back.
		img[38] = 1;   // interface 1 with the one endpoint it carries
		if (r.at >= 0)
			img[r.at] = (uint8_t)r.value;
		d.hc.configs[0] = img;
		d.hc.config_len[0] = sizeof(img);
		d.hc.total2 = r.total2;
		KT_EXPECT_EQ(usbd_set_config_index(&d.dev, 0, 1), r.status);
		if (r.status != USBD_NORMAL_COMPLETION) {
			// Whatever step failed, the device must be left unconfigured, with neither the
			// descriptor copy nor the interface records still attached.
			KT_EXPECT_EQ(d.dev.config, 0);
			KT_EXPECT_TRUE(d.dev.cdesc == nullptr);
			KT_EXPECT_TRUE(d.dev.ifaces == nullptr);
			continue;
		}
		// This is the configuration's value from byte 5 of the image, not the index 0 that was
		// asked for.
		KT_EXPECT_EQ(d.hc.set_config, 1);
		KT_EXPECT_EQ(d.dev.config, 1);
		KT_EXPECT_EQ(d.dev.power, 100);
		uint8_t n;
		KT_ASSERT_EQ(usbd_interface_count(&d.dev, &n), (uint32_t)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(n, 2);
		struct usbd_interface *ifc;
		KT_EXPECT_EQ(usbd_device2interface_handle(&d.dev, 2, &ifc), (uint32_t)USBD_INVAL);
		KT_ASSERT_EQ(usbd_device2interface_handle(&d.dev, 1, &ifc), (uint32_t)USBD_NORMAL_COMPLETION);
		struct usb_endpoint_descriptor *ed = usbd_interface2endpoint_descriptor(ifc, 0);
		KT_ASSERT_TRUE(ed != nullptr);
		KT_EXPECT_EQ(ed->bEndpointAddress, 0x82);
		// The image says 64. The device is set to high speed above, where bulk endpoints use 512,
		// so the core corrects its copy of the descriptor.
		KT_EXPECT_EQ(le16dec(&ed->wMaxPacketSize), 512);   // a high-speed bulk endpoint's
		KT_EXPECT_TRUE(usbd_interface2endpoint_descriptor(ifc, 1) == nullptr);
		// Alternate 1 of interface 0 has an interrupt endpoint, kept as sent.
		KT_ASSERT_EQ(usbd_device2interface_handle(&d.dev, 0, &ifc), (uint32_t)USBD_NORMAL_COMPLETION);
		KT_ASSERT_EQ(usbd_set_interface(ifc, 1), (uint32_t)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(ifc->altindex, 1);
		ed = usbd_get_endpoint_descriptor(ifc, 0x81);
		KT_ASSERT_TRUE(ed != nullptr);
		KT_EXPECT_EQ(le16dec(&ed->wMaxPacketSize), 8);
		struct usbd_pipe *p;
		KT_ASSERT_EQ(usbd_open_pipe(ifc, 0x81, 0, &p), (uint32_t)USBD_NORMAL_COMPLETION);
		// An open pipe refers to the interface's endpoint records, so both changing the alternate
		// and leaving the configuration are refused until it is closed.
		KT_EXPECT_EQ(usbd_set_interface(ifc, 0), (uint32_t)USBD_IN_USE);
		KT_EXPECT_EQ(usbd_set_config_index(&d.dev, -1, 0), (uint32_t)USBD_IN_USE);
		usbd_close_pipe(p);
		KT_EXPECT_EQ(usbd_set_config_index(&d.dev, -1, 0), (uint32_t)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(d.dev.config, 0);
		KT_EXPECT_TRUE(d.dev.cdesc == nullptr);
	}
}

KTEST(Usbdi, strings_as_text)
{
	const uint8_t langs[] = {4, UDESC_STRING, 0x09, 0x04};
	// Four little-endian units: 'A', 0x00e9, 0x4100 and 0x1234. A unit that fits in one byte is
	// kept and others become '?'. With the swap quirk, 0x4100, whose low byte is zero, gives its
	// high byte 'A'.
	const uint8_t name[] = {10, UDESC_STRING, 'A', 0, 0xe9, 0, 0, 0x41, 0x34, 0x12};
	const uint8_t empty[] = {2, UDESC_STRING};
	const uint8_t liar[] = {255, UDESC_STRING, 'x', 0};   // claims far more than it sends
	struct {
		uint32_t quirks;
		int index;
		uint32_t status;
		const char *text;
	} const rows[] = {
		{0, 0, USBD_INVAL, ""},
		{UQ_NO_STRINGS, 1, USBD_STALLED, ""},
		{0, 1, USBD_NORMAL_COMPLETION, "A\xe9??"},
		{UQ_SWAP_UNICODE, 1, USBD_NORMAL_COMPLETION, "A\xe9" "A?"},
		{0, 2, USBD_NORMAL_COMPLETION, ""},
		{0, 3, USBD_NORMAL_COMPLETION, "x"},
	};
	for (const auto &r : rows) {
		kt_dev d;
		// -1 marks the language as not yet asked for. A fresh device in each row makes the first
		// string fetch read the language list too.
		d.dev.langid = -1;
		d.dev.quirks = &r.quirks;
		d.hc.strings[0] = langs, d.hc.string_len[0] = sizeof(langs);
		d.hc.strings[1] = name, d.hc.string_len[1] = sizeof(name);
		d.hc.strings[2] = empty, d.hc.string_len[2] = sizeof(empty);
		d.hc.strings[3] = liar, d.hc.string_len[3] = sizeof(liar);
		char buf[USB_MAX_STRING_LEN];
		// The filler shows that a failing call really stores an empty string and does not just
		// leave the buffer alone.
		memset(buf, 'z', sizeof(buf));
		KT_EXPECT_EQ(usbd_get_string(&d.dev, r.index, buf), r.status);
		KT_EXPECT_STREQ(buf, r.text);
		if (r.status == USBD_NORMAL_COMPLETION) {
			KT_EXPECT_EQ(d.dev.langid, 0x0409);
			KT_EXPECT_EQ(d.hc.last_langid, 0x0409);
			int reads = d.hc.string_reads;
			KT_EXPECT_EQ(usbd_get_string(&d.dev, r.index, buf), (uint32_t)USBD_NORMAL_COMPLETION);
			// A string costs two reads; asking for the language list once more would push the
			// count past that.
			KT_EXPECT_EQ(d.hc.string_reads, reads + 2);   // the language is not asked again
		}
	}
	// A language list of 3 bytes: language 0; a 1-byte answer is short.
	kt_dev d;
	d.dev.langid = -1;
	d.dev.quirks = &usbd_no_quirk;
	const uint8_t shortlangs[] = {3, UDESC_STRING, 0x09};
	d.hc.strings[0] = shortlangs, d.hc.string_len[0] = sizeof(shortlangs);
	d.hc.strings[1] = name, d.hc.string_len[1] = 1;
	char buf[USB_MAX_STRING_LEN];
	KT_EXPECT_EQ(usbd_get_string(&d.dev, 1, buf), (uint32_t)USBD_SHORT_XFER);
	// Language 0 is a stored answer, distinct from the -1 of a device that has not been asked, and
	// it stays even though the string read itself failed.
	KT_EXPECT_EQ(d.dev.langid, 0);
	KT_EXPECT_STREQ(buf, "");
}

KTEST(Usbdi, hid_descriptor_lookup)
{
	// Interface 0 followed directly by interface 1; interface 1's HID
	// descriptor, then an endpoint.
	uint8_t img[] = {9, UDESC_CONFIG, 34, 0, 2, 1, 0, 0x80, 50,
		9, UDESC_INTERFACE, 0, 0, 0, 3, 0, 0, 0,
		9, UDESC_INTERFACE, 1, 0, 0, 3, 0, 0, 0,
		9, UDESC_HID, 0x10, 0x01, 0, 1, UDESC_REPORT, 52, 0};
	static_assert(sizeof(img) == 36);
	struct {
		int total;
		int hidlen;
		bool found0, found1;
	} const rows[] = {
		{36, 9, false, true},
		{35, 9, false, false},   // the HID descriptor would run past the configuration
		{36, 6, false, false},   // too short to hold its fields
	};
	// The HID descriptor starts at byte 27 and takes nine bytes, so it needs a total of 36. At 35
	// its last byte falls outside, and it must not be found.
	for (const auto &r : rows) {
		img[2] = (uint8_t)r.total;
		img[27] = (uint8_t)r.hidlen;
		kt_dev d;
		// The device only borrows this stack image, so the pointer is cleared again at the end of
		// the row.
		d.dev.cdesc = reinterpret_cast<struct usb_config_descriptor *>(img);
		struct usbd_interface ifc[2] {};
		for (int i = 0; i < 2; i++) {
			ifc[i].device = &d.dev;
			ifc[i].idesc = usbd_find_idesc(d.dev.cdesc, i, 0);
			KT_ASSERT_TRUE(ifc[i].idesc != nullptr);
		}
		// The search from interface 0 must stop at the descriptor of interface 1; otherwise it
		// would return the HID descriptor that belongs to its neighbour.
		KT_EXPECT_EQ(usbd_get_hid_descriptor(&ifc[0]) != nullptr, r.found0);
		KT_EXPECT_EQ(usbd_get_hid_descriptor(&ifc[1]) != nullptr, r.found1);
		void *rd = nullptr;
		int size = -1;
		uint32_t err = usbd_read_report_desc(&ifc[0], &rd, &size, M_TEMP);
		KT_EXPECT_EQ(err, (uint32_t)USBD_IOERROR);
		if (r.found1) {
			err = usbd_read_report_desc(&ifc[1], &rd, &size, M_TEMP);
			KT_EXPECT_EQ(err, (uint32_t)USBD_NORMAL_COMPLETION);
			// The size comes from the last two bytes of the HID descriptor, 52 and 0. On success
			// the buffer belongs to the caller, who frees it with the malloc type passed in.
			KT_EXPECT_EQ(size, 52);
			KT_EXPECT_EQ((int)d.hc.seen[d.hc.nseen - 1].wValue, UDESC_REPORT << 8);
			KT_EXPECT_EQ((int)d.hc.seen[d.hc.nseen - 1].wIndex, 1);
			free(rd, M_TEMP);
		}
		d.dev.cdesc = nullptr;
	}
}

// The HID class requests go to the interface's number with the class's
// type and codes; an interface without a descriptor sends nothing.
KTEST(Usbdi, hid_class_requests)
{
	kt_dev d;
	// Different from the interface's position 0, so a wIndex of 2 can only have come from the
	// descriptor.
	d.idesc.bInterfaceNumber = 2;
	uint8_t buf[4] = {1, 2, 3, 4};
	uint8_t proto = 0xee;
	struct {
		const char *what;
		// The lambdas capture nothing, so they convert to this one function type, and each simply
		// ignores the arguments it does not need.
		uint32_t (*send)(struct usbd_interface *, uint8_t *, uint8_t *);
		uint8_t type, req;
		uint16_t value, len;
	} const rows[] = {
		{"set idle", [](struct usbd_interface *i, uint8_t *, uint8_t *) { return usbd_set_idle(i, 5, 1); }, 0x21,
		    10, 5 * 256 + 1, 0},
		{"get report", [](struct usbd_interface *i, uint8_t *b, uint8_t *) { return usbd_get_report(i, 1, 3, b, 4); },
		    0xa1, 1, 1 * 256 + 3, 4},
		{"set report", [](struct usbd_interface *i, uint8_t *b, uint8_t *) { return usbd_set_report(i, 2, 0, b, 2); },
		    0x21, 9, 2 * 256, 2},
		{"set report, started", [](struct usbd_interface *i, uint8_t *b,
		    uint8_t *) { return usbd_set_report_async(i, 2, 7, b, 1); }, 0x21, 9, 2 * 256 + 7, 1},
		{"set protocol", [](struct usbd_interface *i, uint8_t *, uint8_t *) { return usbd_set_protocol(i, 1); }, 0x21,
		    11, 1, 0},
		{"get protocol", [](struct usbd_interface *i, uint8_t *, uint8_t *p) { return usbd_get_protocol(i, p); },
		    0xa1, 3, 0, 1},
	};
	for (const auto &r : rows) {
		// Starting again from zero puts the row's request in seen[0] and keeps the record from
		// filling up over the rows.
		int before = d.hc.nseen = 0;
		uint32_t err = r.send(&d.iface, buf, &proto);
		// The started variant returns USBD_IN_PROGRESS although this controller has already
		// answered it; the others wait and return the final status.
		KT_EXPECT_TRUE(err == USBD_NORMAL_COMPLETION || err == USBD_IN_PROGRESS);
		KT_ASSERT_EQ(d.hc.nseen, before + 1);
		const struct usb_device_request &q = d.hc.seen[0];
		KT_EXPECT_EQ(q.bmRequestType, r.type);
		KT_EXPECT_EQ(q.bRequest, r.req);
		// The high byte holds the duration or the report type and the low byte the report id: set
		// idle with 5 and 1 gives 0x0501.
		KT_EXPECT_EQ(le16dec(&q.wValue), r.value);
		KT_EXPECT_EQ(le16dec(&q.wIndex), 2);
		KT_EXPECT_EQ(le16dec(&q.wLength), r.len);
	}
	d.iface.idesc = nullptr;
	d.hc.nseen = 0;
	for (const auto &r : rows)
		KT_EXPECT_EQ(r.send(&d.iface, buf, &proto), (uint32_t)USBD_IOERROR);
	KT_EXPECT_EQ(d.hc.nseen, 0);
}

KTEST(Usbdi, identity_texts)
{
	kt_dev d;
	d.dev.langid = -1;
	d.dev.quirks = &usbd_no_quirk;
	d.dev.address = 3;
	d.dev.ddesc.idVendor = 0x1d6b, d.dev.ddesc.idProduct = 0x0002;
	d.dev.ddesc.bcdUSB = 0x0200, d.dev.ddesc.bcdDevice = 0x0105;
	d.dev.ddesc.bDeviceClass = 9;
	char buf[USBD_DEVINFO_SIZE];
	usbd_devinfo(&d.dev, 0, buf);
	// Both string indexes are still 0, so the names fall back to the numeric ids. The releases are
	// BCD: 0x0105 prints as 1.05.
	KT_EXPECT_STREQ(buf, "vendor 0x1d6b product 0x0002, rev 2.00/1.05, addr 3");
	usbd_devinfo(&d.dev, 1, buf);
	KT_EXPECT_STREQ(buf, "vendor 0x1d6b product 0x0002, class 9/0, rev 2.00/1.05, addr 3");
	const uint8_t langs[] = {4, UDESC_STRING, 0x09, 0x04};
	const uint8_t maker[] = {10, UDESC_STRING, ' ', 0, 'A', 0, ' ', 0, 'B', 0};
	const uint8_t blank[] = {6, UDESC_STRING, ' ', 0, ' ', 0};
	d.hc.strings[0] = langs, d.hc.string_len[0] = sizeof(langs);
	d.hc.strings[1] = maker, d.hc.string_len[1] = sizeof(maker);
	d.hc.strings[2] = blank, d.hc.string_len[2] = sizeof(blank);
	d.dev.ddesc.iManufacturer = 1, d.dev.ddesc.iProduct = 2;
	char v[USB_MAX_STRING_LEN], p[USB_MAX_STRING_LEN];
	usbd_devinfo_vp(&d.dev, v, p, 1);
	// The leading space goes and the inner one stays. A product string made only of spaces counts
	// as no name, so the number is printed instead.
	KT_EXPECT_STREQ(v, "A B");
	KT_EXPECT_STREQ(p, "product 0x0002");
	// The buffers still hold the last texts, so this shows that a null device empties both.
	usbd_devinfo_vp(nullptr, v, p, 1);
	KT_EXPECT_STREQ(v, "");
	KT_EXPECT_STREQ(p, "");
}
