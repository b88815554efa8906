// qTD chains cut from a transfer's segments: how many, how long, where
// each starts, the data toggle they leave, the zero-length qTD a forced
// short transfer owes, and mappings no chain can carry.
#include "machine/bus_dma.h"
#include "sys/dev/usb/ehcivar.h"
#include "sys/libkern.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"

namespace {

struct kt_ehci {
	struct ehci_softc sc {};
	struct usb_endpoint_descriptor ed {7, UDESC_ENDPOINT, 0x81, UE_BULK, 512, 0};
	struct usbd_endpoint ep {};
	struct ehci_pipe epipe {};
	struct usbd_xfer xfer {};
	kt_ehci()
	{
		KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
		    BUS_SPACE_MAXSIZE, 1, BUS_SPACE_MAXSIZE, 0, nullptr, nullptr, &sc.sc_bus.parent_dmatag), 0);
		ep.edesc = &ed;
		epipe.pipe.endpoint = &ep;
		xfer.pipe = &epipe.pipe;
	}
	int nfree()
	{
		int n = 0;
		for (struct ehci_soft_qtd *q = sc.sc_freeqtds; q != nullptr; q = q->nextqtd)
			n++;
		return n;
	}
};

} // namespace

KTEST(EhciQtd, chains_and_toggles)
{
	struct seg {
		uint32_t addr, len;
	};
	struct row {
		uint16_t mps, flags;
		uint32_t len;
		seg segs[16];
		int nsegs;
		int nqtd;
		uint32_t qlen[6];
		int toggle;   // after the chain, from 0
	};
	static const row rows[] = {
		{512, USBD_FORCE_SHORT_XFER, 512, {{0x100000, 512}}, 1, 2, {512, 0}, 0},
		{512, 0, 512, {{0x100000, 512}}, 1, 1, {512}, 1},
		{512, 0, 1536, {{0x100000, 1536}}, 1, 1, {1536}, 1},
		{512, 0, 1024, {{0x100000, 1024}}, 1, 1, {1024}, 0},
		{64, USBD_FORCE_SHORT_XFER, 100, {{0x100000, 100}}, 1, 1, {100}, 0},   // short already: no extra
		{512, 0, 0, {}, 0, 1, {0}, 1},
		{512, 0, 20480, {{0x100100, 20480}}, 1, 2, {19968, 512}, 0},   // first page part: packet given back
		{512, 0, 65536, {{0x200000, 4096}, {0x201000, 4096}, {0x202000, 4096}, {0x203000, 4096},
			{0x204000, 4096}, {0x205000, 4096}, {0x206000, 4096}, {0x207000, 4096}, {0x208000, 4096},
			{0x209000, 4096}, {0x20a000, 4096}, {0x20b000, 4096}, {0x20c000, 4096}, {0x20d000, 4096},
			{0x20e000, 4096}, {0x20f000, 4096}}, 16, 4, {20480, 20480, 20480, 4096}, 0},
		{64, 0, 200, {{0x300000, 128}, {0x400040, 72}}, 2, 2, {128, 72}, 0},   // a segment ends off a page
	};
	for (const row &r : rows) {
		kt_ehci e;
		e.ed.wMaxPacketSize = r.mps;
		e.xfer.flags = r.flags;
		e.xfer.nsegs = r.nsegs;
		for (int i = 0; i < r.nsegs; i++)
			e.xfer.dmamap_segs[i] = {r.segs[i].addr, r.segs[i].len};
		struct ehci_soft_qtd *first = nullptr, *last = nullptr;
		KT_ASSERT_EQ(ehci_alloc_sqtd_chain(&e.epipe, &e.sc, (int)r.len, 1, &e.xfer, &first, &last),
		    (uint32_t)USBD_NORMAL_COMPLETION);
		int n = 0;
		uint32_t done = 0, toggle = 0;
		for (struct ehci_soft_qtd *q = first; q != nullptr; q = q->nextqtd, n++) {
			uint32_t t = q->qtd.qtd_status;
			if (n < 6)
				KT_EXPECT_EQ(EHCI_QTD_GET_BYTES(t), r.qlen[n]);
			KT_EXPECT_EQ(q->len, EHCI_QTD_GET_BYTES(t));
			KT_EXPECT_EQ(EHCI_QTD_GET_PID(t), 1u);
			KT_EXPECT_EQ((t & EHCI_QTD_TOGGLE) != 0, toggle != 0);   // each qTD starts on the running toggle
			uint32_t mps = r.mps, pk = q->len == 0 ? 1 : (q->len + mps - 1) / mps;
			toggle ^= pk & 1;
			KT_EXPECT_EQ((t & EHCI_QTD_IOC) != 0, q == last);
			KT_EXPECT_EQ(q->qtd.qtd_next, q == last ? EHCI_LINK_TERMINATE : q->nextqtd->physaddr);
			KT_EXPECT_EQ(q->qtd.qtd_altnext, q->qtd.qtd_next);
			KT_EXPECT_TRUE(q->xfer == &e.xfer);
			if (q->len != 0) {
				// The first buffer pointer is where the data so far ends.
				uint32_t at = done, s = 0;
				while (s < (uint32_t)r.nsegs && at >= r.segs[s].len)
					at -= r.segs[s++].len;
				KT_EXPECT_EQ(q->qtd.qtd_buffer[0], r.segs[s].addr + at);
			}
			done += q->len;
		}
		KT_EXPECT_EQ(n, r.nqtd);
		KT_EXPECT_EQ(done, r.len);
		KT_EXPECT_EQ(e.epipe.nexttoggle, r.toggle);
		KT_EXPECT_EQ((int)toggle, r.toggle);
		int before = e.nfree();
		ehci_free_sqtd_chain(&e.sc, first, nullptr);
		KT_EXPECT_EQ(e.nfree(), before + n);
	}
}

KTEST(EhciQtd, mappings_no_chain_carries)
{
	struct {
		uint16_t mps;
		uint32_t len;
		bus_dma_segment_t segs[2];
		int nsegs;
	} const rows[] = {
		{0, 64, {{0x100000, 64}}, 1},                          // an endpoint of no packet size
		{64, 200, {{0x100000, 100}, {0x200010, 100}}, 2},      // less than a packet between breaks
		{64, 200, {{0x100000, 100}}, 1},                       // the mapping holds less than asked
	};
	for (const auto &r : rows) {
		kt_ehci e;
		e.ed.wMaxPacketSize = r.mps;
		e.xfer.nsegs = r.nsegs;
		memcpy(e.xfer.dmamap_segs, r.segs, sizeof(r.segs));
		struct ehci_soft_qtd *first = nullptr, *last = nullptr;
		// Prime the pool so that what the failure frees can be counted.
		ehci_free_sqtd(&e.sc, ehci_alloc_sqtd(&e.sc));
		int before = e.nfree();
		KT_EXPECT_EQ(ehci_alloc_sqtd_chain(&e.epipe, &e.sc, (int)r.len, 0, &e.xfer, &first, &last),
		    (uint32_t)USBD_INVAL);
		KT_EXPECT_EQ(e.nfree(), before);
		KT_EXPECT_EQ(e.epipe.nexttoggle, 0);
	}
}

KTEST(EhciQtd, records_in_dma_memory_and_qh_links)
{
	kt_ehci e;
	struct ehci_soft_qh *head = ehci_alloc_sqh(&e.sc), *a = ehci_alloc_sqh(&e.sc), *b = ehci_alloc_sqh(&e.sc);
	KT_ASSERT_TRUE(head != nullptr && a != nullptr && b != nullptr);
	struct ehci_soft_qh *all[] = {head, a, b};
	for (auto *q : all) {
		KT_EXPECT_EQ(q->physaddr % 32, 0u);
		KT_EXPECT_EQ((uint32_t)pmap_kextract((vm_offset_t)q), q->physaddr);
	}
	head->qh.qh_link = EHCI_LINK_TERMINATE;
	ehci_add_qh(a, head);
	ehci_add_qh(b, head);
	KT_EXPECT_EQ(head->qh.qh_link, b->physaddr | EHCI_LINK_QH);
	KT_EXPECT_EQ(b->qh.qh_link, a->physaddr | EHCI_LINK_QH);
	KT_EXPECT_EQ(a->qh.qh_link, EHCI_LINK_TERMINATE);
	KT_EXPECT_EQ(head->next, b);
	KT_EXPECT_EQ(b->next, a);
	KT_EXPECT_EQ(a->prev, b);
	struct ehci_soft_qtd *t = ehci_alloc_sqtd(&e.sc);
	a->qh.qh_qtd.qtd_status = EHCI_QTD_TOGGLE | EHCI_QTD_ACTIVE | 1;
	ehci_set_qh_qtd(a, t);
	KT_EXPECT_EQ(a->qh.qh_qtd.qtd_status, EHCI_QTD_TOGGLE | 1u);   // toggle and ping kept, not active
	KT_EXPECT_EQ(a->qh.qh_qtd.qtd_next, t->physaddr);
	KT_EXPECT_EQ(a->sqtd, t);
}

namespace {

void kt_done(struct usbd_xfer *) {}
uint32_t kt_start(struct usbd_xfer *) { return USBD_IN_PROGRESS; }
const struct usbd_pipe_methods kt_methods = {nullptr, kt_start, nullptr, nullptr, nullptr, kt_done};

} // namespace

KTEST(EhciQtd, completion_from_the_tokens)
{
	// What the controller left in each of four qTDs (20480 x 3 + 4096).
	enum { DONE, ACTIVE, SHORT, STALL, BABBLE, NOERRS };
	struct {
		int q[4];
		uint16_t flags;
		bool done;
		uint32_t status, actlen;
	} const rows[] = {
		{{DONE, DONE, DONE, DONE}, 0, true, USBD_NORMAL_COMPLETION, 65536},
		{{DONE, ACTIVE, ACTIVE, ACTIVE}, 0, false, 0, 0},
		{{DONE, DONE, DONE, ACTIVE}, 0, false, 0, 0},
		{{DONE, SHORT, ACTIVE, ACTIVE}, 0, true, USBD_SHORT_XFER, 20480 + 19480},
		{{DONE, SHORT, ACTIVE, ACTIVE}, USBD_SHORT_XFER_OK, true, USBD_NORMAL_COMPLETION, 20480 + 19480},
		{{STALL, ACTIVE, ACTIVE, ACTIVE}, 0, true, USBD_STALLED, 0},
		{{DONE, BABBLE, ACTIVE, ACTIVE}, 0, true, USBD_IOERROR, 20480},
		{{NOERRS, ACTIVE, ACTIVE, ACTIVE}, 0, true, USBD_IOERROR, 0},
	};
	for (const auto &r : rows) {
		kt_ehci e;
		struct usbd_device dev {};
		struct usbd_pipe defpipe {};
		dev.bus = &e.sc.sc_bus;
		dev.default_pipe = &defpipe;
		e.epipe.pipe.device = &dev;
		e.epipe.pipe.methods = &kt_methods;
		STAILQ_INIT(&e.epipe.pipe.queue);
		struct ehci_xfer ex {};
		callout_init(&ex.xfer.timeout_handle, 0);
		ex.xfer.pipe = &e.epipe.pipe;
		ex.xfer.length = 65536;
		ex.xfer.flags = r.flags;
		ex.xfer.status = USBD_IN_PROGRESS;
		ex.xfer.nsegs = 16;
		for (int i = 0; i < 16; i++)
			ex.xfer.dmamap_segs[i] = {(bus_addr_t)(0x200000 + 4096 * i), 4096};
		KT_ASSERT_EQ(ehci_alloc_sqtd_chain(&e.epipe, &e.sc, 65536, 1, &ex.xfer, &ex.sqtdstart, &ex.sqtdend),
		    (uint32_t)USBD_NORMAL_COMPLETION);
		int i = 0;
		for (struct ehci_soft_qtd *q = ex.sqtdstart; q != nullptr; q = q->nextqtd, i++) {
			uint32_t t = q->qtd.qtd_status & ~(EHCI_QTD_ACTIVE | EHCI_QTD_BYTES(0x7fff) | EHCI_QTD_CERR(3));
			switch (r.q[i]) {
			case DONE: t |= EHCI_QTD_CERR(3); break;
			case ACTIVE: t = q->qtd.qtd_status; break;
			case SHORT: t |= EHCI_QTD_CERR(3) | EHCI_QTD_BYTES(1000); break;
			case STALL: t |= EHCI_QTD_CERR(3) | EHCI_QTD_HALTED | EHCI_QTD_BYTES(q->len); break;
			case BABBLE: t |= EHCI_QTD_CERR(2) | EHCI_QTD_HALTED | EHCI_QTD_BABBLE | EHCI_QTD_BYTES(q->len); break;
			case NOERRS: t |= EHCI_QTD_HALTED | EHCI_QTD_XACTERR | EHCI_QTD_BYTES(q->len); break;
			}
			q->qtd.qtd_status = t;
		}
		KT_EXPECT_EQ(ehci_check_intr(&e.sc, &ex), r.done);
		if (!r.done) {
			KT_EXPECT_FALSE(ex.xfer.done);
			continue;
		}
		KT_EXPECT_TRUE(ex.xfer.done);
		KT_EXPECT_EQ(ex.xfer.status, r.status);
		KT_EXPECT_EQ(ex.xfer.actlen, r.actlen);
	}
}
