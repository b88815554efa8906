// The management controller's receive ring as the controller leaves it:
// every descriptor's status and byte count, where the walk starts, and
// the bytes in the buffers are the input. The walk must hand every
// finished descriptor back with its buffer, copy out only frames whose
// count fits the buffer, and leave nothing behind once the kept frames
// are freed; a read past a buffer, a panic or a leaked packet is a
// finding.
//
// Input: [1 byte: first slot][per slot, up to 256: u32 status, u16 count]
//        [the rest: buffer bytes, repeated over every buffer]
#include "machine/bus_dma.h"
#include "sys/dev/mge/if_mgevar.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct ring {
	struct mge_port *sc = nullptr;
	bool ready = false;
};
ring r;

bool setup()
{
	r.sc = static_cast<struct mge_port *>(malloc(sizeof(struct mge_port), M_TEMP, M_WAITOK | M_ZERO));
	struct mge_port *sc = r.sc;
	if (bus_dma_tag_create(nullptr, 8, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, MCLBYTES, 1,
	    MCLBYTES, 0, nullptr, nullptr, &sc->rx_buf_tag) != 0)
		return false;
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		struct mge_desc_slot *s = &sc->rx_ring[i];
		s->mge_desc = static_cast<struct mge_dma_desc *>(malloc(sizeof(struct mge_dma_desc), M_TEMP,
		    M_WAITOK | M_ZERO));
		if (bus_dmamap_create(sc->rx_buf_tag, 0, &s->buffer_dmap) != 0)
			return false;
	}
	return true;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!r.ready) {
		if (!setup())
			panic("fuzz_mge_rx: no ring");
		r.ready = true;
	}
	if (size < 1)
		return 0;
	struct mge_port *sc = r.sc;
	sc->rx_next = data[0] % MGE_RX_DESC_NUM;
	size_t at = 1;
	int slots = 0;
	for (; slots < MGE_RX_DESC_NUM && at + 6 <= size; slots++, at += 6) {
		struct mge_desc_slot *s = &sc->rx_ring[slots];
		memcpy(&s->mge_desc->cmd_status, data + at, 4);
		memcpy(&s->mge_desc->byte_count, data + at + 4, 2);
		s->mge_desc->buff_size = MGE_RX_BUFSIZE;
	}
	// The rest are the controller's still.
	for (int i = slots; i < MGE_RX_DESC_NUM; i++)
		sc->rx_ring[i].mge_desc->cmd_status = MGE_RX_OWNED_INT;
	const uint8_t *fill = data + at;
	size_t nfill = size - at;
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		struct mge_desc_slot *s = &sc->rx_ring[i];
		// Now and then a slot went without a buffer (an allocation that
		// failed on a rebuild).
		if ((i * 7 + data[0]) % 61 == 0) {
			// The driver never hands such a slot to the controller.
			s->buffer = nullptr;
			s->mge_desc->cmd_status &= ~MGE_DMA_OWNED;
			continue;
		}
		struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
		m->m_len = m->m_pkthdr.len = MCLBYTES;
		uint8_t *b = mtod(m, uint8_t *);
		for (int k = 0; k < MCLBYTES; k++)
			b[k] = nfill != 0 ? fill[k % nfill] : (uint8_t)k;
		bus_dma_segment_t seg;
		int nsegs = 0;
		if (bus_dmamap_load_mbuf_sg(sc->rx_buf_tag, s->buffer_dmap, m, &seg, &nsegs, BUS_DMA_NOWAIT) != 0 ||
		    nsegs != 1)
			panic("fuzz_mge_rx: no buffer map");
		s->buffer = m;
		s->mge_desc->buffer = (uint32_t)seg.ds_addr;
	}
	struct mbuf *kept[MGE_RX_DESC_NUM];
	int n = mge_rx_ring_walk(sc, kept, MGE_RX_DESC_NUM);
	if (n < 0 || n > MGE_RX_DESC_NUM)
		panic("fuzz_mge_rx: %d frames kept", n);
	for (int i = 0; i < n; i++) {
		// A kept frame lies within its buffer and holds a header.
		if (kept[i]->m_pkthdr.len < ETHER_HDR_LEN || kept[i]->m_pkthdr.len > MGE_RX_BUFSIZE)
			panic("fuzz_mge_rx: a frame of %d bytes", kept[i]->m_pkthdr.len);
		m_freem(kept[i]);
	}
	// Every finished descriptor is the controller's again, with a buffer.
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		struct mge_desc_slot *s = &sc->rx_ring[i];
		if ((s->mge_desc->cmd_status & MGE_DMA_OWNED) && s->buffer == nullptr)
			panic("fuzz_mge_rx: slot %d owned without a buffer", i);
		if (s->buffer != nullptr) {
			bus_dmamap_unload(sc->rx_buf_tag, s->buffer_dmap);
			m_freem(s->buffer);
			s->buffer = nullptr;
		}
	}
	return 0;
}
