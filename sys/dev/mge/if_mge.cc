// Driver of the system-on-chip's Gigabit Ethernet controller, the
// routing engine's management port "me0": descriptor rings in DMA memory,
// the receive and transmit interrupts, the address filters, the
// once-a-second tick with its transmit watchdog, and media through the
// MII bus. The port is an interface device with Ethernet encapsulation.
#include <initializer_list>

#include "sys/dev/mge/if_mgevar.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_vlan.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t MGE_DRV_ATTACHED = 0x0001;
constexpr uint32_t MGE_IFD_FLAGS = 0x8800;   // attach's device flags, the port brought up
// Identifies the tag that mge_intr_rx puts on received packets.
constexpr int MGE_MTAG_COOKIE = 0, MGE_MTAG_TYPE = 45;
// Limits of the send queue in bytes and in packets; attach lowers the packet limit when the system
// has few mbufs.
constexpr uint32_t MGE_QUEUE_BYTES = 12500000, MGE_QUEUE_PKTS_CAP = 41666;

// The ports attached, for the counters' sysctl.
constexpr int MGE_MAX_PORTS = 2;
// The first mge_nports entries are in use. The sysctl handlers walk them and return one record for
// each.
struct mge_port *mge_ports[MGE_MAX_PORTS];
int mge_nports;

uint32_t MGE_READ(struct mge_port *sc, bus_size_t reg)
{
	struct resource *r = sc->resources[0];
	return bus_space_read_4(rman_get_bustag(r), rman_get_bushandle(r), reg);
}
void MGE_WRITE(struct mge_port *sc, bus_size_t reg, uint32_t val)
{
	struct resource *r = sc->resources[0];
	bus_space_write_4(rman_get_bustag(r), rman_get_bushandle(r), reg, val);
}

// The pair of locks is taken transmit first; owning only one of them
// here would deadlock against another path.
void mge_global_lock(struct mge_port *sc)
{
	bool tx = mtx_owned(&sc->tx_lock), rx = mtx_owned(&sc->rx_lock);
	if (tx != rx)
		panic("mge deadlock possibility detection!");
	mtx_lock(&sc->tx_lock);
	mtx_lock(&sc->rx_lock);
}
// Releases in the reverse of the order in which mge_global_lock takes the pair.
void mge_global_unlock(struct mge_port *sc)
{
	mtx_unlock(&sc->rx_lock);
	mtx_unlock(&sc->tx_lock);
}

// The cast holds only while the ifd is at the very start of mge_port.
struct mge_port *port_of(struct ifd_t *ifd) { return reinterpret_cast<struct mge_port *>(ifd); }

// Callback of bus_dmamap_load. On failure it leaves the result untouched, so a caller that sets it
// to 0 beforehand can tell that no address came. Descriptors carry 32-bit bus addresses, hence the
// narrowing.
void mge_get_dma_addr(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	if (error != 0 || nseg != 1)
		return;
	*static_cast<uint32_t *>(arg) = (uint32_t)segs[0].ds_addr;
}

void mge_intr_rx(void *arg);
void mge_intr_tx(void *arg);
void mge_intr_misc(void *) { printf("%s\n", "mge_intr_misc"); }
void mge_intr_sum(void *) { printf("%s\n", "mge_intr_sum"); }
void mge_intr_err(void *) { printf("%s\n", "mge_intr_err"); }

struct mge_intr_row {
	driver_intr_t *handler;
	const char *description;
};
// Row i belongs to the interrupt in resources[1 + i]. Attach installs only the first two rows,
// receive and transmit.
const struct mge_intr_row mge_intrs[MGE_INTR_COUNT] = {
	{mge_intr_rx, "GbE receive interrupt"}, {mge_intr_tx, "GbE transmit interrupt"},
	{mge_intr_misc, "GbE misc interrupt"}, {mge_intr_sum, "GbE summary interrupt"},
	{mge_intr_err, "GbE error interrupt"},
};

// A receive buffer for a slot: the controller never owns a descriptor
// without one.
int mge_new_rxbuf(struct mge_port *sc, struct mge_desc_slot *slot)
{
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR);
	if (m == nullptr)
		return ENOBUFS;
	m->m_len = m->m_pkthdr.len = MCLBYTES;
	if (slot->buffer != nullptr)
		bus_dmamap_unload(sc->rx_buf_tag, slot->buffer_dmap);
	bus_dma_segment_t seg;
	int nsegs = 0;
	int error = bus_dmamap_load_mbuf_sg(sc->rx_buf_tag, slot->buffer_dmap, m, &seg, &nsegs, BUS_DMA_NOWAIT);
	// A descriptor holds a single buffer address, so a cluster that maps to more than one segment
	// cannot be used.
	if (nsegs != 1 || error != 0)
		panic("mge_new_rxbuf(): nsegs(%d), error(%d)", nsegs, error);
	bus_dmamap_sync(sc->rx_buf_tag, slot->buffer_dmap, BUS_DMASYNC_PREREAD);
	slot->buffer = m;
	slot->mge_desc->buffer = (uint32_t)seg.ds_addr;
	return 0;
}

// Allocates and links the descriptors of one ring. It runs from the last slot to the first because
// each descriptor needs the bus address of its successor: with three slots, slot 2 gets 0, slot 1
// the address of 2 and slot 0 that of 1, and afterwards slot 2 is pointed at slot 0 to close the
// ring. On failure the slots already built stay in place for mge_free_desc.
int mge_alloc_desc_dma(struct mge_port *sc, struct mge_desc_slot *tab, int size, bus_dma_tag_t buf_tag)
{
	uint32_t next = 0;
	for (int i = size - 1; i >= 0; i--) {
		struct mge_desc_slot *s = &tab[i];
		void *va = nullptr;
		if (bus_dmamem_alloc(sc->desc_tag, &va, BUS_DMA_NOWAIT | BUS_DMA_ZERO | BUS_DMA_COHERENT, &s->desc_dmap) !=
		    0) {
			device_printf(sc->dev, "failed to allocate DMA memory\n");
			s->desc_dmap = nullptr;
			return ENXIO;
		}
		s->mge_desc = static_cast<struct mge_dma_desc *>(va);
		// Zero stands for "no address": mge_get_dma_addr does not write when the load fails, and
		// the test below checks for both signs.
		s->mge_desc_paddr = 0;
		if (bus_dmamap_load(sc->desc_tag, s->desc_dmap, va, sizeof(struct mge_dma_desc), mge_get_dma_addr,
		    &s->mge_desc_paddr, BUS_DMA_NOWAIT) != 0 || s->mge_desc_paddr == 0) {
			device_printf(sc->dev, "can't load descriptor\n");
			// The memory is released here and both pointers cleared, so that mge_free_desc does
			// not free it a second time.
			bus_dmamem_free(sc->desc_tag, s->mge_desc, s->desc_dmap);
			s->mge_desc = nullptr;
			s->desc_dmap = nullptr;
			return ENXIO;
		}
		s->mge_desc->next_desc = next;
		next = s->mge_desc_paddr;
	}
	tab[size - 1].mge_desc->next_desc = tab[0].mge_desc_paddr;
	for (int i = 0; i < size; i++) {
		if (bus_dmamap_create(buf_tag, 0, &tab[i].buffer_dmap) != 0) {
			device_printf(sc->dev, "failed to create map for mbuf\n");
			return ENXIO;
		}
		tab[i].buffer = nullptr;
		tab[i].mge_desc->buffer = 0;
	}
	return 0;
}

// Takes down a ring in any state of completion, since each step is guarded by the pointer it
// needs, and clears the slots so that a second call finds nothing to do. A buffer is unloaded
// before its map is destroyed, and a descriptor before its memory is freed.
void mge_free_desc(struct mge_port *sc, struct mge_desc_slot *tab, int size, bus_dma_tag_t buf_tag, bool free_mbufs)
{
	for (int i = 0; i < size; i++) {
		struct mge_desc_slot *s = &tab[i];
		if (s->buffer_dmap != nullptr) {
			if (s->buffer != nullptr) {
				bus_dmamap_unload(buf_tag, s->buffer_dmap);
				if (free_mbufs)
					m_freem(s->buffer);
			}
			bus_dmamap_destroy(buf_tag, s->buffer_dmap);
		}
		s->buffer = nullptr;
		s->buffer_dmap = nullptr;
		if (s->desc_dmap != nullptr) {
			bus_dmamap_unload(sc->desc_tag, s->desc_dmap);
			bus_dmamem_free(sc->desc_tag, s->mge_desc, s->desc_dmap);
		}
		s->desc_dmap = nullptr;
		s->mge_desc = nullptr;
	}
}

// The receive ring with a buffer in every slot; a slot that gets none
// keeps its descriptor with the processor.
int mge_fill_rx_ring(struct mge_port *sc)
{
	int err = 0;
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		struct mge_desc_slot *s = &sc->rx_ring[i];
		if (mge_new_rxbuf(sc, s) != 0) {
			err = ENOBUFS;
			s->mge_desc->cmd_status = 0;
			continue;
		}
		s->mge_desc->byte_count = 0;
		s->mge_desc->buff_size = MGE_RX_BUFSIZE;
		// Written last, as this value gives the descriptor to the controller and the other fields
		// must be in place by then.
		s->mge_desc->cmd_status = MGE_RX_OWNED_INT;
	}
	return err;
}

// Builds tags, rings and receive buffers. A failure returns with the part already built left in
// the softc; attach then calls mge_detach, whose mge_free_dma copes with it. A shortage of receive
// buffers is no failure: the port starts with fewer filled slots.
int mge_allocate_dma(struct mge_port *sc)
{
	// Descriptors are aligned to 16 bytes, packet buffers below to 8. Both kinds of tag allow one
	// segment only.
	if (bus_dma_tag_create(nullptr, 16, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
	    sizeof(struct mge_dma_desc), 1, sizeof(struct mge_dma_desc), 0, nullptr, nullptr, &sc->desc_tag) != 0) {
		device_printf(sc->dev, "failed to create busdma tag for Tx/Rx \t\t\t\t      descriptors\n");
		return ENXIO;
	}
	if (bus_dma_tag_create(nullptr, 8, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, MCLBYTES, 1,
	    MCLBYTES, 0, nullptr, nullptr, &sc->tx_buf_tag) != 0) {
		device_printf(sc->dev, "failed to create busdma tag for Tx \t\t\t\t      mbufs\n");
		return ENXIO;
	}
	if (mge_alloc_desc_dma(sc, sc->tx_ring, MGE_TX_DESC_NUM, sc->tx_buf_tag) != 0)
		return ENXIO;
	if (bus_dma_tag_create(nullptr, 8, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, MCLBYTES, 1,
	    MCLBYTES, 0, nullptr, nullptr, &sc->rx_buf_tag) != 0) {
		device_printf(sc->dev, "failed to create busdma tag for Rx \t\t\t\t      mbufs\n");
		return ENXIO;
	}
	if (mge_alloc_desc_dma(sc, sc->rx_ring, MGE_RX_DESC_NUM, sc->rx_buf_tag) != 0)
		return ENXIO;
	(void)mge_fill_rx_ring(sc);
	// mge_init_locked loads these bus addresses into the controller at every start.
	sc->tx_ring_addr = sc->tx_ring[0].mge_desc_paddr;
	sc->rx_ring_addr = sc->rx_ring[0].mge_desc_paddr;
	sc->tx_next = sc->rx_next = sc->tx_reclaim = sc->tx_inuse = 0;
	return 0;
}

// The rings go first because unloading and destroying their maps needs the tags that are destroyed
// after them.
void mge_free_dma(struct mge_port *sc)
{
	mge_free_desc(sc, sc->rx_ring, MGE_RX_DESC_NUM, sc->rx_buf_tag, true);
	mge_free_desc(sc, sc->tx_ring, MGE_TX_DESC_NUM, sc->tx_buf_tag, false);
	if (sc->tx_buf_tag != nullptr)
		bus_dma_tag_destroy(sc->tx_buf_tag);
	if (sc->rx_buf_tag != nullptr)
		bus_dma_tag_destroy(sc->rx_buf_tag);
	if (sc->desc_tag != nullptr)
		bus_dma_tag_destroy(sc->desc_tag);
	sc->tx_buf_tag = sc->rx_buf_tag = sc->desc_tag = nullptr;
}

// Throws the receive ring away and builds a new one after a receive error; the caller holds
// rx_lock. Frames still waiting in the old buffers are lost.
void mge_reinit_rx(struct mge_port *sc)
{
	mge_free_desc(sc, sc->rx_ring, MGE_RX_DESC_NUM, sc->rx_buf_tag, true);
	if (mge_alloc_desc_dma(sc, sc->rx_ring, MGE_RX_DESC_NUM, sc->rx_buf_tag) != 0) {
		device_printf(sc->dev, "receive ring not rebuilt\n");
		return;
	}
	(void)mge_fill_rx_ring(sc);
	sc->rx_ring_addr = sc->rx_ring[0].mge_desc_paddr;
	// The controller starts again at slot 0, so the walk must as well. Both are set before the
	// queue is enabled.
	sc->rx_next = 0;
	MGE_WRITE(sc, MGE_RX_CUR_DESC_PTR, sc->rx_ring_addr);
	MGE_WRITE(sc, MGE_RX_QUEUE_CMD, MGE_ENABLE_RXQ);
}

// The first four bytes go into the high register and the last two into the low one: bytes 1 2 3 4
// 5 6 give 0x01020304 and 0x0506. Attach reads them back in the same layout.
void mge_set_mac_address(struct mge_port *sc)
{
	const uint8_t *a = sc->ed.ed_mac;
	MGE_WRITE(sc, MGE_MAC_ADDR_L, (uint32_t)a[4] << 8 | a[5]);
	MGE_WRITE(sc, MGE_MAC_ADDR_H, (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3]);
}

// The filter has one byte per value of the address's last four bits, four to a register. For a
// last byte of 0x1b the value is 11, so register 2 gets 0x01000000. The other registers are
// written as 0, which removes the entry of an earlier address.
void mge_set_ucast_address(struct mge_port *sc)
{
	uint8_t b = sc->ed.ed_mac[5] & 0xf;
	for (int i = 0; i < MGE_UCAST_REG_NUMBER; i++)
		MGE_WRITE(sc, MGE_DA_FILTER_UCAST + 4 * (bus_size_t)i, i == b / 4 ? 0x01u << (8 * (b % 4)) : 0);
}

// Computes both multicast tables in memory and then writes every register, so groups that have
// been left disappear. Each table has one byte per index from 0 to 255, four to a register.
void mge_setup_multicast(struct mge_port *sc)
{
	uint32_t smt[MGE_MCAST_REG_NUMBER] = {}, omt[MGE_MCAST_REG_NUMBER] = {};
	if (sc->ifd.ifd_flags & 0x200) {
		// With this flag set every entry of both tables accepts.
		for (int i = 0; i < MGE_MCAST_REG_NUMBER; i++)
			smt[i] = omt[i] = 0x01010101;
	} else if (sc->ifd.ifd_filter.root != nullptr) {
		uint8_t (*addrs)[6] = static_cast<uint8_t (*)[6]>(malloc(6 * 256, M_TEMP, M_WAITOK));
		int n = 0;
		(void)if_setupmultiaddr(&sc->ifd, addrs, &n, 256);
		static const uint8_t special[5] = {0x01, 0x00, 0x5e, 0x00, 0x00};
		for (int k = 0; k < n && k < 256; k++) {
			const uint8_t *a = addrs[k];
			// Groups with this prefix are indexed by their last byte: 251 sets byte 3 of register
			// 62. Other groups are indexed by the CRC of the whole address, so groups with the
			// same CRC share an entry and the filter may let through more than was asked for.
			if (memcmp(a, special, 5) == 0) {
				smt[a[5] / 4] |= 0x01u << (8 * (a[5] % 4));
			} else {
				uint8_t crc = mge_crc8(a, 6);
				omt[crc / 4] |= 0x01u << (8 * (crc % 4));
			}
		}
		free(addrs, M_TEMP);
	}
	for (int i = 0; i < MGE_MCAST_REG_NUMBER; i++) {
		MGE_WRITE(sc, MGE_DA_FILTER_SPEC_MCAST + 4 * (bus_size_t)i, smt[i]);
		MGE_WRITE(sc, MGE_DA_FILTER_OTH_MCAST + 4 * (bus_size_t)i, omt[i]);
	}
}

void mge_tick(void *arg);
void mge_start_locked(struct mge_port *sc);

bool running(struct mge_port *sc) { return (sc->ifd.ifd_devflags & IFD_DRV_RUNNING) != 0; }

// Completed transmit slots back to the processor; the count freed.
int mge_reclaim_tx(struct mge_port *sc, bool count)
{
	int n = 0;
	while (sc->tx_inuse > 0) {
		struct mge_desc_slot *s = &sc->tx_ring[sc->tx_reclaim];
		uint32_t status = s->mge_desc->cmd_status;
		if (status & MGE_DMA_OWNED)
			break;
		sc->tx_reclaim = (sc->tx_reclaim + 1) % MGE_TX_DESC_NUM;
		sc->tx_inuse--;
		if (count && (status & MGE_ERR_SUMMARY)) {
			// One error code counts as a single collision, the other as 16.
			if ((status & MGE_ERR_MASK) == MGE_TX_ERROR_LC)
				sc->collisions += 1;
			if ((status & MGE_ERR_MASK) == MGE_TX_ERROR_RL)
				sc->collisions += 16;
		}
		if (s->buffer != nullptr) {
			// The map must be synced and unloaded before the mbuf goes, as the slot's next packet
			// reuses the same map.
			bus_dmamap_sync(sc->tx_buf_tag, s->buffer_dmap, BUS_DMASYNC_POSTWRITE);
			bus_dmamap_unload(sc->tx_buf_tag, s->buffer_dmap);
			m_freem(s->buffer);
			s->buffer = nullptr;
		}
		if (count)
			sc->opackets++;
		n++;
	}
	return n;
}

// Stops the port; the caller holds both locks. It does nothing when the port is not running, so it
// may be called twice in a row, as the watchdog path does through mge_init_locked.
void mge_stop(struct mge_port *sc)
{
	if (!running(sc))
		return;
	// Cleared first: from here on mge_start_locked refuses to queue.
	if_setdrvflagbits(&sc->ifd, 0, IFD_DRV_RUNNING | IFD_DRV_LINKDOWN | IFD_DRV_OACTIVE);
	sc->tx_watchdog = 0;
	// This does not wait for a tick that is already executing; detach uses callout_drain for that.
	callout_stop(&sc->tick_callout);
	for (bus_size_t r : {MGE_INT_CAUSE, MGE_INT_MASK, MGE_PORT_INT_CAUSE, MGE_PORT_INT_CAUSE_EXT, MGE_PORT_INT_MASK,
	    MGE_PORT_INT_MASK_EXT})
		MGE_WRITE(sc, r, 0);
	MGE_WRITE(sc, MGE_TX_QUEUE_CMD, MGE_READ(sc, MGE_TX_QUEUE_CMD) | MGE_DISABLE_TXQ);
	MGE_WRITE(sc, MGE_RX_QUEUE_CMD, MGE_DISABLE_RXQ_ALL);
	(void)mge_reclaim_tx(sc, false);
	// Waits until nothing is being sent and the FIFO is empty, in steps of 100 microseconds. The
	// limit of 1048576 steps is about 105 seconds, all of it with the caller's locks held. On a
	// timeout the port is disabled anyway.
	int count = 0x100000;
	for (; count > 0; count--) {
		uint32_t st = MGE_READ(sc, MGE_PORT_STATUS);
		if (!(st & MGE_STATUS_TX_IN_PROG) && (st & MGE_STATUS_TX_FIFO_EMPTY))
			break;
		DELAY(100);
	}
	if (count == 0)
		device_printf(sc->dev, "%s: timout while waiting for end of transmission\n", "mge_stop");
	MGE_WRITE(sc, MGE_PORT_SERIAL_CTRL, MGE_READ(sc, MGE_PORT_SERIAL_CTRL) & ~PORT_SERIAL_ENABLE);
}

// Starts the port from any state, with both locks held: it stops a running port, programs
// addresses, filters and media, resets both rings to slot 0 and only then enables reception and
// interrupts. Attach, media changes, configuration changes and the watchdog all come through here.
void mge_init_locked(struct mge_port *sc)
{
	mge_stop(sc);
	for (bus_size_t r : {MGE_INT_CAUSE, MGE_INT_MASK, MGE_PORT_INT_CAUSE, MGE_PORT_INT_CAUSE_EXT, MGE_PORT_INT_MASK,
	    MGE_PORT_INT_MASK_EXT})
		MGE_WRITE(sc, r, 0);
	mge_set_mac_address(sc);
	mge_set_ucast_address(sc);
	mge_setup_multicast(sc);
	MGE_WRITE(sc, MGE_PORT_SERIAL_CTRL1, 0x8);
	MGE_WRITE(sc, MGE_TX_PRIO_FIXED, 1);
	MGE_WRITE(sc, MGE_PORT_CONFIG, 0x02000000);
	MGE_WRITE(sc, MGE_PORT_EXT_CONFIG, 0);
	// Kept when the applied media is not Ethernet or has none of the subtypes below. The
	// full-duplex bit is added for any Ethernet media that asks for it.
	uint32_t psc = 0x00040600;
	if (IFM_TYPE(sc->applied_media) == IFM_ETHER) {
		switch (IFM_SUBTYPE(sc->applied_media)) {
		case IFM_10_T: psc = 0x0004260C; break;
		case IFM_100_TX: psc = 0x0104260C; break;
		case IFM_1000_T: psc = 0x0084260C; break;
		}
		if (sc->applied_media & IFM_FDX)
			psc |= 0x00200000;
	}
	MGE_WRITE(sc, MGE_PORT_SERIAL_CTRL, psc);
	MGE_WRITE(sc, MGE_SDMA_CONFIG, 0x01000038);
	MGE_WRITE(sc, MGE_TX_FIFO_URGENT_TRSH, 0);
	MGE_WRITE(sc, MGE_TX_CUR_DESC_PTR, sc->tx_ring_addr);
	MGE_WRITE(sc, MGE_RX_CUR_DESC_PTR, sc->rx_ring_addr);
	// The controller was just pointed at the first descriptor of each ring, and the indexes must
	// agree with it. tx_inuse follows once the transmit slots are emptied.
	sc->tx_next = sc->rx_next = sc->tx_reclaim = 0;
	for (int i = 0; i < MGE_RX_DESC_NUM; i++) {
		struct mge_dma_desc *d = sc->rx_ring[i].mge_desc;
		// Only a slot with a buffer goes to the controller.
		d->cmd_status = sc->rx_ring[i].buffer != nullptr ? MGE_RX_OWNED_INT : 0;
		d->buff_size = MGE_RX_BUFSIZE;
	}
	// Slots the controller still held when it stopped are given up with
	// their packets.
	for (int i = 0; i < MGE_TX_DESC_NUM; i++) {
		struct mge_desc_slot *s = &sc->tx_ring[i];
		// Clearing the status takes the descriptor back from the controller before its packet is
		// unmapped and freed.
		s->mge_desc->cmd_status = 0;
		s->mge_desc->byte_count = 0;
		if (s->buffer != nullptr) {
			bus_dmamap_unload(sc->tx_buf_tag, s->buffer_dmap);
			m_freem(s->buffer);
			s->buffer = nullptr;
		}
	}
	sc->tx_inuse = 0;
	MGE_WRITE(sc, MGE_RX_QUEUE_CMD, MGE_ENABLE_RXQ);
	MGE_WRITE(sc, MGE_PORT_SERIAL_CTRL, MGE_READ(sc, MGE_PORT_SERIAL_CTRL) | PORT_SERIAL_ENABLE);
	// Gives the link up to 4096 * 100 microseconds, about 0.4 seconds, and goes on without it if
	// it does not come up.
	for (int count = 0; count < 4096; count++) {
		if (MGE_READ(sc, MGE_PORT_STATUS) & MGE_STATUS_LINKUP)
			break;
		DELAY(100);
	}
	MGE_WRITE(sc, MGE_PORT_INT_MASK, 0x806);
	MGE_WRITE(sc, MGE_PORT_INT_MASK_EXT, 0x000C0101);
	// Set only now, when rings and registers are ready, because mge_start_locked acts on this
	// flag.
	if_setdrvflagbits(&sc->ifd, IFD_DRV_RUNNING, 0);
	sc->tx_watchdog = 0;
	callout_reset(&sc->tick_callout, hz, mge_tick, sc);
	sc->started_once = 1;
}

// Moves packets from the send queue to the transmit ring until one of them runs out. The caller
// holds tx_lock; the queue's own lock is taken only around each queue operation.
void mge_start_locked(struct mge_port *sc)
{
	if (!running(sc))
		return;
	struct ifqueue *q = &sc->drv.snd;
	int queued = 0;
	// Slots the controller finished go back before new ones are taken, as
	// the transmit interrupt would give them back: a bulk sender fills
	// the ring faster than interrupts arrive.
	if (sc->tx_inuse > 0)
		(void)mge_reclaim_tx(sc, true);
	for (;;) {
		IF_LOCK(q);
		struct mbuf *m = ifq_dequeue_locked(q);
		// Room in the queue again lifts the mark that makes mge_devoutput drop packets.
		if (!ifq_full(q))
			sc->ifd.ifd_devflags &= (uint16_t)~IFD_DRV_OACTIVE;
		IF_UNLOCK(q);
		if (m == nullptr)
			break;
		// A slot takes one segment, so a chained packet is first compacted. If that fails the
		// original chain is tried, and it is dropped below should it not map to a single segment.
		if (m->m_next != nullptr) {
			struct mbuf *d = m_defrag(m, M_NOWAIT);
			if (d != nullptr)
				m = d;
		}
		struct mge_desc_slot *s = &sc->tx_ring[sc->tx_next];
		// A full ring (31 slots in use at most) keeps the packet at the
		// head of the queue for the next start, after the transmit
		// interrupt's reclaim: freeing it lost a frame at every burst.
		if (1 + sc->tx_inuse > MGE_TX_DESC_NUM - 1) {
			IF_LOCK(q);
			// Undoes the dequeue by hand, byte and packet counts included, so the packet keeps its
			// place in the order.
			m->m_nextpkt = q->ifq_head;
			q->ifq_head = m;
			if (q->ifq_tail == nullptr)
				q->ifq_tail = m;
			q->ifq_len += m->m_pkthdr.len;
			q->ifq_pkts++;
			IF_UNLOCK(q);
			break;
		}
		bus_dma_segment_t seg;
		int nsegs = 0;
		if (bus_dmamap_load_mbuf_sg(sc->tx_buf_tag, s->buffer_dmap, m, &seg, &nsegs, BUS_DMA_NOWAIT) != 0 ||
		    nsegs != 1) {
			// The packet is dropped and this pass ends, but packets queued before it are still
			// announced to the controller below.
			bus_dmamap_unload(sc->tx_buf_tag, s->buffer_dmap);
			m_freem(m);
			sc->ed.ed_odrops++;
			break;
		}
		// An unaligned packet goes through a bounce buffer: copied there now.
		bus_dmamap_sync(sc->tx_buf_tag, s->buffer_dmap, BUS_DMASYNC_PREWRITE);
		s->mge_desc->byte_count = (uint16_t)seg.ds_len;
		s->mge_desc->buffer = (uint32_t)seg.ds_addr;
		s->buffer = m;
		// The release store makes length, address and buffer visible before the controller can see
		// that it owns the slot.
		__atomic_store_n(&s->mge_desc->cmd_status, MGE_TX_START, __ATOMIC_RELEASE);
		sc->tx_next = (sc->tx_next + 1) % MGE_TX_DESC_NUM;
		sc->tx_inuse++;
		queued++;
		// The packet is still valid here although the controller may have sent it already: only a
		// reclaim frees it, and that needs tx_lock.
		bpf_ifdmtap(&sc->ifd, m, 0);
	}
	if (queued > 0) {
		// One command covers the whole batch. The watchdog is set to five ticks, so about five
		// seconds without a transmit interrupt lead to a restart.
		MGE_WRITE(sc, MGE_TX_QUEUE_CMD, MGE_ENABLE_TXQ);
		sc->tx_watchdog = 5;
	}
}

// Queues a packet and starts the ring; the mbuf is consumed in every case. When the queue is full,
// the first packet is still accepted and sets IFD_DRV_OACTIVE. Further ones are dropped with
// ENOBUFS until mge_start_locked finds room and clears the flag.
int mge_devoutput(struct ifd_t *ifd, struct mbuf *m)
{
	struct mge_port *sc = port_of(ifd);
	struct ifqueue *q = &sc->drv.snd;
	int err = 0;
	mtx_lock(&sc->tx_lock);
	IF_LOCK(q);
	if (!ifq_full(q)) {
		ifq_enqueue_locked(q, m);
	} else if (ifd->ifd_devflags & IFD_DRV_OACTIVE) {
		q->ifq_drops++;
		m_freem(m);
		err = ENOBUFS;
	} else {
		ifd->ifd_devflags |= IFD_DRV_OACTIVE;
		ifq_enqueue_locked(q, m);
	}
	IF_UNLOCK(q);
	mge_start_locked(sc);
	mtx_unlock(&sc->tx_lock);
	return err;
}

// The Ethernet layer's send of a frame whose header is in place.
int mge_ether_output(struct ether_dev *ed, struct mbuf *m)
{
	auto *sc = static_cast<struct mge_port *>(ed->ed_softc);
	// A link that is down takes nothing.
	if (sc->ifd.ifd_devflags & IFD_DRV_LINKDOWN) {
		m_freem(m);
		sc->ed.ed_odrops++;
		return ENETDOWN;
	}
	return mge_devoutput(&sc->ifd, m);
}

void mge_intr_tx(void *arg)
{
	auto *sc = static_cast<struct mge_port *>(arg);
	// The complement has a 0 only in the bit of this cause, so the others are left pending. It is
	// acknowledged before the ring is examined: a packet that completes during the reclaim raises
	// the interrupt again.
	MGE_WRITE(sc, MGE_PORT_INT_CAUSE_EXT, ~MGE_PORT_INT_EXT_TXBUF0);
	mtx_lock(&sc->tx_lock);
	sc->tx_watchdog = 0;
	// Without a freed slot there is no new room in the ring, so the queue is left alone.
	if (mge_reclaim_tx(sc, true) > 0)
		mge_start_locked(sc);
	mtx_unlock(&sc->tx_lock);
}

} // namespace

// Collects received frames into kept, whose mbufs then belong to the caller, and returns their
// number. The caller holds rx_lock. The walk ends at the first descriptor the controller owns,
// after max frames, or after one full round, so a steady stream cannot hold it forever.
int mge_rx_ring_walk(struct mge_port *sc, struct mbuf **kept, int max)
{
	int n = 0;
	for (int seen = 0; seen < MGE_RX_DESC_NUM && n < max; seen++) {
		struct mge_desc_slot *s = &sc->rx_ring[sc->rx_next];
		struct mge_dma_desc *d = s->mge_desc;
		// The acquire load keeps the read of byte_count from moving ahead of the ownership test.
		uint32_t status = __atomic_load_n(&d->cmd_status, __ATOMIC_ACQUIRE);
		if (status & MGE_DMA_OWNED)
			break;
		sc->rx_next = (sc->rx_next + 1) % MGE_RX_DESC_NUM;
		// The count is the controller's word: a frame fills its buffer
		// at most, and holds the pad, a header and the check sequence at
		// least.
		int count = d->byte_count;
		if (count != 0 && s->buffer != nullptr) {
			if (count < MGE_RX_PAD + ETHER_HDR_LEN + MGE_RX_CRC || count > MGE_RX_BUFSIZE) {
				sc->ierrors++;
			} else {
				bus_dmamap_sync(sc->rx_buf_tag, s->buffer_dmap, BUS_DMASYNC_POSTREAD);
				// A frame that needs a cluster anyway goes up in the
				// filled buffer and the slot takes a new one; a small one
				// (whose cluster would weigh on a socket buffer's count),
				// or one when no buffer is to be had, is copied out.
				struct mbuf *m = s->buffer;
				// The size is tested first, so a new cluster is allocated only for a frame that
				// will use it. If the allocation fails, the slot still has its filled buffer and
				// the copy below reads from that. m was saved beforehand because mge_new_rxbuf
				// overwrites slot->buffer.
				if (count - MGE_RX_CRC - MGE_RX_PAD >= MINCLSIZE && mge_new_rxbuf(sc, s) == 0)
					m->m_len = m->m_pkthdr.len = count - MGE_RX_CRC;
				else
					m = m_devget(mtod(s->buffer, char *), count - MGE_RX_CRC, 0, 0, nullptr);
				if (m == nullptr) {
					sc->iqdrops++;
				} else {
					// Drops the pad in front of the Ethernet header; the check sequence was
					// already left out of the length.
					m_adj(m, MGE_RX_PAD);
					sc->ipackets++;
					sc->ibytes += (uint64_t)m->m_pkthdr.len;
					kept[n++] = m;
				}
			}
		}
		// Each visited slot goes back to the controller, also after a bad count or a failed copy.
		// The count is cleared first so that a stale one is not taken for a frame later.
		d->byte_count = 0;
		if (s->buffer != nullptr)
			bus_dmamap_sync(sc->rx_buf_tag, s->buffer_dmap, BUS_DMASYNC_PREREAD);
		__atomic_store_n(&d->cmd_status, s->buffer != nullptr ? MGE_RX_OWNED_INT : 0, __ATOMIC_RELEASE);
	}
	return n;
}

// CRC-8 with polynomial 0x07, high bit first, starting from 0. The single byte 0x01 is shifted up
// to 0x80 in seven steps, and the eighth shifts that bit out and leaves 0x07. mge_setup_multicast
// uses the result as a table index.
uint8_t mge_crc8(const uint8_t *data, int size)
{
	uint8_t crc = 0;
	for (int i = 0; i < size; i++) {
		crc ^= data[i];
		for (int b = 0; b < 8; b++)
			crc = (uint8_t)((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
	}
	return crc;
}

namespace {

void mge_intr_rx(void *arg)
{
	auto *sc = static_cast<struct mge_port *>(arg);
	uint32_t cause = MGE_READ(sc, MGE_PORT_INT_CAUSE), ext = MGE_READ(sc, MGE_PORT_INT_CAUSE_EXT);
	if ((cause & MGE_PORT_INT_RXQ0) || (ext & MGE_PORT_INT_EXT_RXOR)) {
		// Acknowledged before the walk, so a frame that arrives while it runs raises the interrupt
		// again.
		MGE_WRITE(sc, MGE_PORT_INT_CAUSE, ~MGE_PORT_INT_RXQ0);
		MGE_WRITE(sc, MGE_PORT_INT_CAUSE_EXT, ~MGE_PORT_INT_EXT_RXOR);
		struct mbuf *kept[MGE_RX_DESC_NUM];
		mtx_lock(&sc->rx_lock);
		int n = mge_rx_ring_walk(sc, kept, MGE_RX_DESC_NUM);
		// The frames are delivered after the lock is released, so the network stack does not run
		// under rx_lock.
		mtx_unlock(&sc->rx_lock);
		struct ifl_t *ifl = n > 0 ? ifl_find(&sc->ifd, 0) : nullptr;
		uint32_t rcvidx = ifl != nullptr ? ifl->ifl_index : 0;
		for (int i = 0; i < n; i++) {
			struct mbuf *m = kept[i];
			m->m_pkthdr.rcvidx = rcvidx;
			bpf_ifdmtap(&sc->ifd, m, BPF_DIR_IN);
			// On a management port, while rt_pfe_transit_host is 0, each packet goes up with this
			// tag. If the tag cannot be allocated the packet is dropped rather than passed on
			// untagged.
			if (sc->mgmt == 1 && rt_pfe_transit_host == 0 &&
			    m_tag_locate(m, MGE_MTAG_COOKIE, MGE_MTAG_TYPE, nullptr) == nullptr) {
				struct m_tag *t = m_tag_alloc(MGE_MTAG_COOKIE, MGE_MTAG_TYPE, 0, M_NOWAIT);
				if (t == nullptr) {
					sc->iqdrops++;
					m_freem(m);
					continue;
				}
				m_tag_prepend(m, t);
			}
			if (sc->ed.ed_input != nullptr)
				sc->ed.ed_input(&sc->ifd, m);
			else
				ether_input(&sc->ifd, m);
		}
	}
	// The cause is read afresh, after any waiting frames were taken out, because rebuilding the
	// ring discards its contents.
	if (MGE_READ(sc, MGE_PORT_INT_CAUSE) & MGE_PORT_INT_RXERRQ0) {
		mtx_lock(&sc->rx_lock);
		mge_reinit_rx(sc);
		mtx_unlock(&sc->rx_lock);
		MGE_WRITE(sc, MGE_PORT_INT_CAUSE, ~MGE_PORT_INT_RXERRQ0);
	}
}

// Applies the selected media by restarting the port. It takes both locks itself, so the caller
// must own neither.
int mge_ifmedia_upd(struct ifd_t *ifd)
{
	struct mge_port *sc = port_of(ifd);
	mge_global_lock(sc);
	// Recorded before the restart because mge_init_locked derives the serial control value from
	// it; mge_tick compares against it as well.
	sc->applied_media = mii_cur_media(sc->mii);
	(void)mii_mediachg(sc->mii);
	mge_init_locked(sc);
	mge_global_unlock(sc);
	return 0;
}

void mge_ifmedia_sts(struct ifd_t *ifd, struct ifmediareq *req)
{
	struct mge_port *sc = port_of(ifd);
	// tx_lock keeps the active media and the status read here consistent with other holders of the
	// lock, such as sysctl_mge_media.
	mtx_lock(&sc->tx_lock);
	mii_pollstat(sc->mii);
	req->req_active = sc->mii->mii_media_active;
	req->req_status = sc->mii->mii_media_status;
	mtx_unlock(&sc->tx_lock);
}

// Runs once a second and sets itself up again at the end. The locks are held only for the watchdog
// part and dropped before the MII calls, since mge_ifmedia_upd takes them itself.
void mge_tick(void *arg)
{
	auto *sc = static_cast<struct mge_port *>(arg);
	if ((sc->ifd.ifd_flags & (MII_IFD_LINKDOWN | MII_IFD_DOWN)) == 0) {
		mge_global_lock(sc);
		// A value of 0 means disarmed. Set to 5 by a start, it reaches 0 on the fifth tick without
		// a transmit interrupt, and the port is restarted.
		if (sc->tx_watchdog != 0 && --sc->tx_watchdog == 0) {
			sc->oerrors++;
			device_printf(sc->dev, "watchdog timeout\n");
			mge_stop(sc);
			mge_init_locked(sc);
		}
		mge_global_unlock(sc);
	}
	// The PHY is watched while the link is down too: that is how it
	// comes back.
	mii_tick(sc->mii);
	mii_pollstat(sc->mii);
	// Restarts the port only when the selection differs from what was last applied, not on every
	// tick.
	if (mii_cur_media(sc->mii) != sc->applied_media)
		(void)mge_ifmedia_upd(&sc->ifd);
	callout_reset(&sc->tick_callout, hz, mge_tick, sc);
}

// The entry itself is not used: the tables are rebuilt from the interface's whole filter list. A
// stopped port needs nothing, as mge_init_locked builds them when it starts.
int mge_mfilter(struct ifd_t *ifd, struct mfilter_request *req, struct i802_filter_entry *)
{
	struct mge_port *sc = port_of(ifd);
	if (req == nullptr || (req->op != MFILTER_OP_ADD && req->op != MFILTER_OP_DELETE))
		return EINVAL;
	if (running(sc)) {
		mtx_lock(&sc->tx_lock);
		mge_setup_multicast(sc);
		mtx_unlock(&sc->tx_lock);
	}
	return 0;
}

// Device changes: the configurable flags and the address.
int mge_ifdconfig(struct ifd_t *ifd, int op, void *arg)
{
	struct mge_port *sc = port_of(ifd);
	if (op != IFR_CHANGE)
		return EOPNOTSUPP;
	auto *req = static_cast<const struct ifd_req *>(arg);
	if (req == nullptr)
		return EINVAL;
	const uint8_t *lladdr = req->attrs != nullptr ? req->attrs->lladdr : nullptr;
	const uint8_t *mac = nullptr;
	if (lladdr != nullptr) {
		auto *sdl = reinterpret_cast<const struct ether_sdl *>(lladdr);
		// The link-layer address is a header, a name of sdl_nlen bytes and then the six address
		// bytes. The lengths must agree before mac is pointed past the name. This runs before
		// anything is changed, so a malformed request leaves the port as it was.
		if (sdl->sdl_len < 12 || sdl->sdl_len > 18 + sdl->sdl_nlen || sdl->sdl_family != 18 || sdl->sdl_alen != 6 ||
		    (uint32_t)sizeof(struct ether_sdl) + sdl->sdl_nlen + 6 > sdl->sdl_len)
			return EINVAL;
		mac = lladdr + sizeof(struct ether_sdl) + sdl->sdl_nlen;
	}
	uint32_t changes = 0;
	bool restart = false;
	mge_global_lock(sc);
	uint32_t want = req->dev_flags & IFD_REPORT_MASK, have = ifd->ifd_flags & IFD_REPORT_MASK;
	if (want != have) {
		// Only the bits in IFD_REPORT_MASK come from the request; the others keep their value.
		ifd->ifd_flags = want | (ifd->ifd_flags & ~IFD_REPORT_MASK);
		changes |= 0x02;
		// Other flags are stored and reported without disturbing traffic; only these need the
		// controller reprogrammed.
		if ((want ^ have) & (MII_IFD_DOWN | 0x100 | 0x200))
			restart = true;
	}
	if (mac != nullptr && memcmp(mac, sc->ed.ed_mac, 6) != 0) {
		memcpy(sc->ed.ed_mac, mac, 6);
		changes |= 0x08;
		restart = true;
	}
	// A port that is down just keeps the new values, and the next start programs them. When the
	// change brings the port down, the restart is skipped and the stop below runs instead.
	if (restart && (ifd->ifd_flags & MII_IFD_DOWN) == 0)
		mge_init_locked(sc);
	if ((ifd->ifd_flags & MII_IFD_DOWN) && running(sc))
		mge_stop(sc);
	mge_global_unlock(sc);
	// Listeners are told after the locks are released, and only if something really changed.
	if (changes != 0) {
		ifd_change(ifd, changes);
		if (changes & (0x02 | 0x08))
			ether_ifchange(ifd, changes);
	}
	return 0;
}

// The port's interface needs the interface model's own devices in place
// first (their indexes are fixed): the probe waits for the start-up step
// below.
bool mge_ifaces_ready;

int mge_probe(device_t dev)
{
	if (!mge_ifaces_ready)
		return ENXIO;
	device_set_desc(dev, "Marvell Gigabit Ethernet controller");
	// A negative value is a bid, not an error: a driver that returns a higher one wins the device.
	return -20;
}

// Entry 0 is the register window and entry i an interrupt with resource id i - 1, so entry 2 has
// id 1. Entries that were never allocated are skipped.
void mge_release_resources(device_t dev, struct mge_port *sc)
{
	for (int i = 0; i < 1 + MGE_INTR_COUNT; i++) {
		if (sc->resources[i] != nullptr)
			bus_release_resource(dev, i == 0 ? SYS_RES_MEMORY : SYS_RES_IRQ, i == 0 ? 0 : i - 1,
			    sc->resources[i]);
		sc->resources[i] = nullptr;
	}
}

int mge_detach(device_t dev);

// Sets the port up in the order resources, PHY, rings, interrupt handlers, interface, start.
// Failures before the rings are unwound by hand; from the rings until the interface is attached,
// mge_detach does it.
int mge_attach(device_t dev)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	sc->dev = dev;
	mtx_init(&sc->tx_lock, "mge TX lock", nullptr, MTX_DEF);
	mtx_init(&sc->rx_lock, "mge RX lock", nullptr, MTX_DEF);
	int rid = 0;
	sc->resources[0] = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &rid, RF_ACTIVE);
	for (int i = 0; i < MGE_INTR_COUNT && sc->resources[0] != nullptr; i++) {
		rid = i;
		sc->resources[1 + i] = bus_alloc_resource_any(dev, SYS_RES_IRQ, &rid, RF_ACTIVE | RF_SHAREABLE);
		if (sc->resources[1 + i] == nullptr)
			break;
	}
	// The registers and the first two interrupts are required. The remaining interrupts may be
	// missing, which is why the loop above simply stops.
	if (sc->resources[0] == nullptr || sc->resources[1] == nullptr || sc->resources[2] == nullptr) {
		device_printf(dev, "could not allocate resources\n");
		mge_release_resources(dev, sc);
		mtx_destroy(&sc->rx_lock);
		mtx_destroy(&sc->tx_lock);
		return ENXIO;
	}
	struct ifd_t *ifd = &sc->ifd;
	ifd->ifd_drv = &sc->drv;
	sc->drv.softc = sc;
	ifd->ifd_devflags = MGE_DRV_ATTACHED;
	ifd->ifd_flags = MGE_IFD_FLAGS;
	ifd->ifd_ifdconfig = mge_ifdconfig;
	ifd->ifd_mfilter = mge_mfilter;
	ifd->ifd_media.ifm_speed = 0;
	sc->duplex = 0;
	sc->media_flags = 0;
	sc->drv.snd.ifq_maxlen = MGE_QUEUE_BYTES;
	uint32_t pkts = (uint32_t)nmbufs / 4;
	// A quarter of the system's mbufs, but at most the cap: 100000 mbufs allow 25000 packets,
	// while 200000 would give 50000 and are held to 41666.
	sc->drv.snd.ifq_maxpkts = pkts < MGE_QUEUE_PKTS_CAP ? pkts : MGE_QUEUE_PKTS_CAP;
	mtx_init(&sc->drv.snd.ifq_mtx, "mge_snd_q", nullptr, MTX_DEF);
	sc->mgmt = 1;
	// The address is taken from the registers as they stand at attach, before the first start
	// writes them. perm_addr keeps it, while ed_mac may be changed later by mge_ifdconfig.
	uint32_t hi = MGE_READ(sc, MGE_MAC_ADDR_H), lo = MGE_READ(sc, MGE_MAC_ADDR_L);
	uint8_t *a = sc->perm_addr;
	a[0] = (uint8_t)(hi >> 24), a[1] = (uint8_t)(hi >> 16), a[2] = (uint8_t)(hi >> 8), a[3] = (uint8_t)hi;
	a[4] = (uint8_t)(lo >> 8), a[5] = (uint8_t)lo;
	memcpy(sc->ed.ed_mac, a, 6);
	device_printf(dev, "hardware MAC address %02x:%02x:%02x:%02x:%02x:%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
	snprintf(ifd->ifd_name, sizeof(ifd->ifd_name), "me%d", device_get_unit(dev));
	ifd->ifd_media.ifm_kind = 3;
	ifd->ifd_media.ifm_hdrlen = ETHER_HDR_LEN;
	sc->ed.ed_mtu = ETHER_MTU;
	sc->ed.ed_output = mge_ether_output;
	sc->ed.ed_softc = sc;
	callout_init(&sc->tick_callout, 0);
	// The PHYs before the rings and the interface: a port without one
	// holds no buffers and leaves nothing attached behind it (an
	// Ethernet device is never detached).
	int err = mii_phy_probe(dev, &sc->miibus, mge_ifmedia_upd, mge_ifmedia_sts);
	if (err != 0) {
		device_printf(dev, "MII failed to find PHY\n");
		mge_release_resources(dev, sc);
		mtx_destroy(&sc->drv.snd.ifq_mtx);
		mtx_destroy(&sc->rx_lock);
		mtx_destroy(&sc->tx_lock);
		return err;
	}
	sc->mii = static_cast<struct miibus_state *>(device_get_softc(sc->miibus));
	if (mge_allocate_dma(sc) != 0) {
		// This works on a half-built port because if_attached is still false and whatever was not
		// set up is still null.
		mge_detach(dev);
		return ENXIO;
	}
	// The lines stay quiet until the port starts.
	for (int i = 0; i < 2; i++) {
		if (bus_setup_intr(dev, sc->resources[1 + i], INTR_TYPE_NET | INTR_MPSAFE, mge_intrs[i].handler, sc,
		    &sc->intr_handles[i]) != 0) {
			device_printf(dev, "could not setup %s\n", mge_intrs[i].description);
			mge_detach(dev);
			return ENXIO;
		}
	}
	err = me_ifattach(ifd, &sc->ed);
	if (err != 0) {
		device_printf(dev, "cannot attach %s (%d)\n", ifd->ifd_name, err);
		mge_detach(dev);
		return ENXIO;
	}
	// From here on mge_detach answers EBUSY, so nothing after this point may rely on it for
	// cleaning up.
	sc->if_attached = true;
	// A port beyond the table works all the same but does not appear in the sysctls.
	if (mge_nports < MGE_MAX_PORTS)
		mge_ports[mge_nports++] = sc;
	// The port comes up with its media: the board's management port
	// carries traffic from the start.
	sc->applied_media = mii_cur_media(sc->mii);
	(void)mii_mediachg(sc->mii);
	mge_global_lock(sc);
	mge_init_locked(sc);
	mge_global_unlock(sc);
	mii_pollstat(sc->mii);
	return 0;
}

int mge_shutdown(device_t dev)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	mge_global_lock(sc);
	mge_stop(sc);
	mge_global_unlock(sc);
	return 0;
}

// Undoes attach, complete or partial. The order matters: the hardware is stopped, then the tick
// and the interrupt handlers, and only then are the MII bus, the DMA memory, the registers and the
// locks they use taken away.
int mge_detach(device_t dev)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	// The interface model keeps an Ethernet device for good: the port
	// record it points into must stay.
	if (sc->if_attached)
		return EBUSY;
	if (sc->resources[0] != nullptr && running(sc))
		(void)mge_shutdown(dev);
	// Waits for a tick in progress, which still uses the locks and the MII state.
	callout_drain(&sc->tick_callout);
	for (int i = 0; i < 2; i++) {
		if (sc->intr_handles[i] == nullptr)
			continue;
		if (bus_teardown_intr(dev, sc->resources[1 + i], sc->intr_handles[i]) != 0)
			device_printf(dev, "could not release %s\n", mge_intrs[i].description);
		sc->intr_handles[i] = nullptr;
	}
	if (sc->miibus != nullptr) {
		device_delete_child(dev, sc->miibus);
		sc->miibus = nullptr;
		sc->mii = nullptr;
	}
	for (int i = 0; i < mge_nports; i++)
		if (mge_ports[i] == sc)
			mge_ports[i] = mge_ports[--mge_nports];
	mge_free_dma(sc);
	mge_release_resources(dev, sc);
	mtx_destroy(&sc->drv.snd.ifq_mtx);
	mtx_destroy(&sc->rx_lock);
	mtx_destroy(&sc->tx_lock);
	return 0;
}

int mge_suspend(device_t) { return printf("%s\n", "mge_suspend"), 0; }
int mge_resume(device_t) { return printf("%s\n", "mge_resume"), 0; }

// Starts a read with the PHY number from bit 16 and the register number from bit 21, so PHY 8 and
// register 1 give 0x280000 plus the read flag. It then polls for about 0.1 seconds at most. A
// timeout is only logged, and the low 16 bits of the last value are returned regardless.
int mge_miibus_readreg(device_t dev, int phy, int reg)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	MGE_WRITE(sc, MGE_REG_SMI, MGE_SMI_MASK & ((uint32_t)phy << 16 | (uint32_t)reg << 21 | MGE_SMI_READ));
	int retries = 999;
	uint32_t v = 0;
	while (--retries > 0 && !((v = MGE_READ(sc, MGE_REG_SMI)) & MGE_SMI_READVALID))
		DELAY(100);
	if (retries == 0)
		device_printf(dev, "Timeout while reading from PHY\n");
	return (int)(v & 0xffff);
}

// Uses the same layout as the read, but without the read flag and with the value in the low 16
// bits. It returns once the busy bit clears or after about 0.1 seconds, and the caller is not told
// of a timeout.
void mge_miibus_writereg(device_t dev, int phy, int reg, int value)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	MGE_WRITE(sc, MGE_REG_SMI,
	    MGE_SMI_MASK & ((uint32_t)phy << 16 | (uint32_t)reg << 21 | ((uint32_t)value & 0xffff)));
	int retries = 999;
	while (--retries > 0 && (MGE_READ(sc, MGE_REG_SMI) & MGE_SMI_BUSY))
		DELAY(100);
	if (retries == 0)
		device_printf(dev, "Timeout while writing to PHY\n");
}

void mge_miibus_statchg(device_t dev)
{
	auto *sc = static_cast<struct mge_port *>(device_get_softc(dev));
	// A status change can arrive before attach has set sc->mii, so the state is then looked up
	// through the bus device.
	uint32_t w = sc->mii != nullptr ? sc->mii->mii_media_active : device_get_softc(sc->miibus) != nullptr
	    ? static_cast<struct miibus_state *>(device_get_softc(sc->miibus))->mii_media_active : 0;
	// Stays 0 for media that is not Ethernet or has another subtype.
	uint64_t speed = 0;
	if (IFM_TYPE(w) == IFM_ETHER) {
		switch (IFM_SUBTYPE(w)) {
		case IFM_100_TX: speed = 100000000; break;
		case IFM_1000_T: speed = 1000000000; break;
		case IFM_10_T: speed = 10000000; break;
		}
	}
	sc->ifd.ifd_media.ifm_speed = speed;
	// 2 is full duplex, 1 half, and 0 neither reported.
	sc->duplex = (w & IFM_FDX) ? 2 : (w & IFM_HDX) ? 1 : 0;
	sc->media_flags = (w & 1) ? 0 : MGE_MEDIA_AUTONEG;
	// Counts the calls of this method, whether or not the speed or duplex differs from before.
	sc->link_changes++;
	ifd_change(&sc->ifd, 0x04);
}

kobj_method_entry mge_methods[] = {
	KOBJMETHOD(device_probe, mge_probe),
	KOBJMETHOD(device_attach, mge_attach),
	KOBJMETHOD(device_detach, mge_detach),
	KOBJMETHOD(device_shutdown, mge_shutdown),
	KOBJMETHOD(device_suspend, mge_suspend),
	KOBJMETHOD(device_resume, mge_resume),
	KOBJMETHOD(miibus_readreg, mge_miibus_readreg),
	KOBJMETHOD(miibus_writereg, mge_miibus_writereg),
	KOBJMETHOD(miibus_statchg, mge_miibus_statchg),
	KOBJMETHOD_END,
};
// The size makes the bus code allocate a zeroed mge_port for each device, and the null tests in
// detach and release depend on that.
driver_t mge_driver = {"mge", mge_methods, sizeof(struct mge_port), nullptr, 0, nullptr};
devclass_t mge_devclass;

// Copies the counters without taking the ports' locks, so those of a busy port may be from
// slightly different moments. Without ports the result is empty.
int sysctl_mge_stats(SYSCTL_HANDLER_ARGS)
{
	mge_stats_t v[MGE_MAX_PORTS] = {};
	for (int i = 0; i < mge_nports; i++) {
		struct mge_port *sc = mge_ports[i];
		uint64_t *p = v[i].c;
		p[MGES_IPACKETS] = sc->ipackets, p[MGES_IBYTES] = sc->ibytes, p[MGES_OPACKETS] = sc->opackets;
		p[MGES_IQDROPS] = sc->iqdrops, p[MGES_IERRORS] = sc->ierrors, p[MGES_COLLISIONS] = sc->collisions;
		p[MGES_OERRORS] = sc->oerrors;
		// Joins packets refused for a missing link or a failed mapping with those dropped at a
		// full queue.
		p[MGES_ODROPS] = sc->ed.ed_odrops + (uint64_t)sc->drv.snd.ifq_drops;
	}
	return SYSCTL_OUT(req, v, sizeof(mge_stats_t) * (size_t)mge_nports);
}

// Unlike the statistics, each record is read under tx_lock, the lock that mge_ifmedia_sts holds
// while it polls the same MII state.
int sysctl_mge_media(SYSCTL_HANDLER_ARGS)
{
	mge_media_t v[MGE_MAX_PORTS] = {};
	for (int i = 0; i < mge_nports; i++) {
		struct mge_port *sc = mge_ports[i];
		uint64_t *p = v[i].c;
		mtx_lock(&sc->tx_lock);
		p[MGEM_CURRENT] = mii_cur_media(sc->mii), p[MGEM_ACTIVE] = sc->mii->mii_media_active;
		p[MGEM_STATUS] = sc->mii->mii_media_status, p[MGEM_SPEED] = sc->ifd.ifd_media.ifm_speed;
		p[MGEM_DUPLEX] = sc->duplex, p[MGEM_LINK_CHANGES] = sc->link_changes;
		mtx_unlock(&sc->tx_lock);
	}
	return SYSCTL_OUT(req, v, sizeof(mge_media_t) * (size_t)mge_nports);
}

} // namespace

DRIVER_MODULE(mge, mbus, mge_driver, mge_devclass, nullptr, nullptr);

namespace {

// Once the kernel threads run, as the interfaces' input needs them: the
// internal bus's controller rows are probed again.
void mge_configure(void *)
{
	// Must be set before the loop, as mge_probe refuses every device until then.
	mge_ifaces_ready = true;
	devclass_t dc = devclass_find("mge");
	for (int unit = 0; dc != nullptr && unit <= devclass_get_maxunit(dc); unit++) {
		device_t dev = devclass_get_device(dc, unit);
		// Unit numbers may have gaps, and devices already attached are left alone.
		if (dev != nullptr && !device_is_attached(dev))
			(void)device_probe_and_attach(dev);
	}
}

} // namespace

// Before the other host controllers' driver, which starts the host's
// threads: the controller's model sets its port up before they run.
SYSINIT(mge, SI_SUB_KTHREAD_IDLE, SI_ORDER_FIRST, mge_configure, nullptr);

SYSCTL_NODE(_hw, OID_AUTO, mge, CTLFLAG_RD, nullptr, "Management Ethernet controllers");
SYSCTL_INT(_hw_mge, OID_AUTO, count, CTLFLAG_RD, &mge_nports, 0, "Ports attached");
SYSCTL_PROC(_hw_mge, OID_AUTO, stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_mge_stats, "Q",
    "Per port: frames in, bytes in, frames out, input drops, bad receive counts, collisions, output errors, "
    "output drops");
SYSCTL_PROC(_hw_mge, OID_AUTO, media, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_mge_media, "Q",
    "Per port: selected media, active media, media status, speed, duplex, link changes");
