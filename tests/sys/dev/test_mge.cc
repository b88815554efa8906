// The management controller's receive ring walk over a ring of the test's
// own: a finished frame is copied out without its pad and check sequence,
// an impossible byte count is counted and dropped, the walk stops at the
// first descriptor the controller owns and hands every finished one back;
// and the multicast table's hash.
#include <initializer_list>

#include "machine/bus_dma.h"
#include "sys/dev/mge/if_mgevar.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "tests/ktest.h"

namespace {

struct ring {
	struct mge_port *sc = static_cast<struct mge_port *>(malloc(sizeof(struct mge_port), M_TEMP, M_WAITOK | M_ZERO));
	ring()
	{
		bus_dma_tag_create(nullptr, 8, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, MCLBYTES, 1,
		    MCLBYTES, 0, nullptr, nullptr, &sc->rx_buf_tag);
		for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
			struct mge_desc_slot *s = &sc->rx_ring[i];
			s->mge_desc = static_cast<struct mge_dma_desc *>(malloc(sizeof(struct mge_dma_desc), M_TEMP,
			    M_WAITOK | M_ZERO));
			bus_dmamap_create(sc->rx_buf_tag, 0, &s->buffer_dmap);
			struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
			m->m_len = m->m_pkthdr.len = MCLBYTES;
			uint8_t *b = mtod(m, uint8_t *);
			for (int k = 0; k < MCLBYTES; k++)
				b[k] = (uint8_t)(k + i);
			bus_dma_segment_t seg;
			int n = 0;
			bus_dmamap_load_mbuf_sg(sc->rx_buf_tag, s->buffer_dmap, m, &seg, &n, BUS_DMA_NOWAIT);
			s->buffer = m;
			s->mge_desc->buffer = (uint32_t)seg.ds_addr;
			s->mge_desc->buff_size = MGE_RX_BUFSIZE;
			s->mge_desc->cmd_status = MGE_RX_OWNED_INT;
		}
	}
	~ring()
	{
		for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
			struct mge_desc_slot *s = &sc->rx_ring[i];
			bus_dmamap_unload(sc->rx_buf_tag, s->buffer_dmap);
			bus_dmamap_destroy(sc->rx_buf_tag, s->buffer_dmap);
			m_freem(s->buffer);
			free(s->mge_desc, M_TEMP);
		}
		bus_dma_tag_destroy(sc->rx_buf_tag);
		free(sc, M_TEMP);
	}
	// The controller finished slot i with count bytes.
	void done(int i, uint16_t count)
	{
		sc->rx_ring[i].mge_desc->byte_count = count;
		sc->rx_ring[i].mge_desc->cmd_status = 0;
	}
};

} // namespace

KTEST(MgeRx, FramesHandedUpAndBadCountsDropped)
{
	struct {
		uint16_t count;
		int len;                // -1: dropped as bad, 0: nothing (an empty slot)
	} rows[] = {
		{70, 64}, {2 + 14 + 4, 14}, {2 + 13 + 4, -1}, {5, -1}, {1, -1}, {0, 0}, {2048, 2042}, {2049, -1},
		{0xffff, -1}, {1524, 1518},
	};
	ring r;
	int n = (int)(sizeof rows / sizeof rows[0]);
	for (int i = 0; i < n; i++)
		r.done(i, rows[i].count);
	struct mbuf *before[MGE_RX_DESC_NUM];
	for (int i = 0; i < MGE_RX_DESC_NUM; i++)
		before[i] = r.sc->rx_ring[i].buffer;
	struct mbuf *kept[MGE_RX_DESC_NUM];
	int k = mge_rx_ring_walk(r.sc, kept, MGE_RX_DESC_NUM);
	int want = 0, bad = 0;
	for (int i = 0, j = 0; i < n; i++) {
		struct mbuf *now = r.sc->rx_ring[i].buffer;
		KT_ASSERT_TRUE(now != nullptr);
		if (rows[i].len < 0) {
			// A dropped frame's slot keeps its buffer.
			KT_EXPECT_TRUE(now == before[i]);
			bad++;
			continue;
		}
		if (rows[i].len == 0)
			continue;
		want++;
		KT_ASSERT_TRUE(j < k);
		// A frame of a cluster's worth went up in the filled buffer and
		// the slot has a new one; a small one was copied out.
		bool loaned = rows[i].len >= MINCLSIZE;
		KT_EXPECT_EQ(kept[j] == before[i], loaned);
		KT_EXPECT_EQ(now != before[i], loaned);
		KT_EXPECT_EQ(kept[j]->m_pkthdr.len, rows[i].len);
		// The frame starts behind the controller's two pad bytes.
		uint8_t first;
		m_copydata(kept[j], 0, 1, &first);
		KT_EXPECT_EQ(first, (uint8_t)(2 + i));
		j++;
	}
	KT_EXPECT_EQ(k, want);
	KT_EXPECT_EQ(r.sc->ierrors, (uint64_t)bad);
	KT_EXPECT_EQ(r.sc->ipackets, (uint64_t)want);
	// It stopped at the first slot the controller owns, and every slot it
	// passed is the controller's again, empty.
	KT_EXPECT_EQ(r.sc->rx_next, n);
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		KT_EXPECT_EQ(r.sc->rx_ring[i].mge_desc->cmd_status, MGE_RX_OWNED_INT);
		KT_EXPECT_EQ(r.sc->rx_ring[i].mge_desc->byte_count, 0);
	}
	for (int i = 0; i < k; i++)
		m_freem(kept[i]);
}

KTEST(MgeRx, WalkWrapsAndKeepsAtMostItsBound)
{
	ring r;
	r.sc->rx_next = MGE_RX_DESC_NUM - 2;
	for (int i : {MGE_RX_DESC_NUM - 2, MGE_RX_DESC_NUM - 1, 0, 1, 2})
		r.done(i, 70);
	struct mbuf *kept[MGE_RX_DESC_NUM];
	KT_EXPECT_EQ(mge_rx_ring_walk(r.sc, kept, 3), 3);       // the bound: three this run
	KT_EXPECT_EQ(r.sc->rx_next, 1);
	KT_EXPECT_EQ(mge_rx_ring_walk(r.sc, kept + 3, MGE_RX_DESC_NUM), 2);
	KT_EXPECT_EQ(r.sc->rx_next, 3);
	for (int i = 0; i < 5; i++)
		m_freem(kept[i]);
	// A ring the controller handed back whole is walked once round.
	for (int i = 0; i < MGE_RX_DESC_NUM; i++)
		r.done(i, 70);
	int n = mge_rx_ring_walk(r.sc, kept, MGE_RX_DESC_NUM);
	KT_EXPECT_EQ(n, MGE_RX_DESC_NUM);
	for (int i = 0; i < n; i++)
		m_freem(kept[i]);
}

KTEST(MgeRx, MulticastHashIsCrc8)
{
	// CRC-8, polynomial 0x07, initial 0, no reflection: the check value of
	// "123456789" is 0xF4.
	KT_EXPECT_EQ(mge_crc8(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xF4);
	static const uint8_t zero[6] = {};
	KT_EXPECT_EQ(mge_crc8(zero, 6), 0);
	static const uint8_t one[1] = {0x01};
	KT_EXPECT_EQ(mge_crc8(one, 1), 0x07);
}
