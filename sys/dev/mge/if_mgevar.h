#ifndef _DEV_MGE_IF_MGEVAR_H_
#define _DEV_MGE_IF_MGEVAR_H_

// The management port's Gigabit Ethernet controller: its port record,
// descriptor format and registers.
#include <cstdint>

#include "machine/bus.h"
#include "machine/bus_dma.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/dev/mii/miivar.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/sys/abi/mgestat.def"

inline constexpr int MGE_TX_DESC_NUM = 32, MGE_RX_DESC_NUM = 256;
inline constexpr int MGE_INTR_COUNT = 5;
inline constexpr int MGE_RX_BUFSIZE = 2048;
inline constexpr int MGE_RX_PAD = 2, MGE_RX_CRC = 4;

// The controller's descriptor (little-endian, 16-byte aligned).
struct mge_dma_desc {
	uint32_t cmd_status;
	uint16_t buff_size;
	uint16_t byte_count;
	uint32_t buffer;
	uint32_t next_desc;
};
static_assert(sizeof(struct mge_dma_desc) == 16 && offsetof(struct mge_dma_desc, buffer) == 8 &&
    offsetof(struct mge_dma_desc, next_desc) == 12, "the controller's descriptor is 16 bytes, no padding");

inline constexpr uint32_t MGE_DMA_OWNED = 1u << 31;
inline constexpr uint32_t MGE_RX_ENABLE_INT = 1u << 29;
inline constexpr uint32_t MGE_TX_PADDING = 1u << 19, MGE_TX_LAST = 1u << 20, MGE_TX_FIRST = 1u << 21,
			  MGE_TX_GEN_CRC = 1u << 22, MGE_TX_ENABLE_INT = 1u << 23;
inline constexpr uint32_t MGE_ERR_SUMMARY = 1u << 0, MGE_ERR_MASK = 3u << 1;
inline constexpr uint32_t MGE_TX_ERROR_LC = 0u << 1, MGE_TX_ERROR_RL = 2u << 1;
inline constexpr uint32_t MGE_RX_OWNED_INT = MGE_DMA_OWNED | MGE_RX_ENABLE_INT;   // 0xA0000000
inline constexpr uint32_t MGE_TX_START = MGE_DMA_OWNED | MGE_TX_ENABLE_INT | MGE_TX_GEN_CRC | MGE_TX_FIRST |
			  MGE_TX_LAST | MGE_TX_PADDING;                           // 0x80F80000
static_assert(MGE_RX_OWNED_INT == 0xA0000000u && MGE_TX_START == 0x80F80000u, "descriptor words");

// Registers.
inline constexpr bus_size_t MGE_REG_SMI = 0x004, MGE_INT_CAUSE = 0x080, MGE_INT_MASK = 0x084,
			   MGE_PORT_CONFIG = 0x400, MGE_PORT_EXT_CONFIG = 0x404, MGE_MAC_ADDR_L = 0x414,
			   MGE_MAC_ADDR_H = 0x418, MGE_SDMA_CONFIG = 0x41C, MGE_PORT_SERIAL_CTRL = 0x43C,
			   MGE_PORT_STATUS = 0x444, MGE_TX_QUEUE_CMD = 0x448, MGE_PORT_SERIAL_CTRL1 = 0x44C,
			   MGE_PORT_INT_CAUSE = 0x460, MGE_PORT_INT_CAUSE_EXT = 0x464, MGE_PORT_INT_MASK = 0x468,
			   MGE_PORT_INT_MASK_EXT = 0x46C, MGE_TX_FIFO_URGENT_TRSH = 0x474, MGE_TX_PRIO_FIXED = 0x4DC,
			   MGE_RX_CUR_DESC_PTR = 0x60C, MGE_RX_QUEUE_CMD = 0x680, MGE_TX_CUR_DESC_PTR = 0x6C0,
			   MGE_DA_FILTER_SPEC_MCAST = 0x1400, MGE_DA_FILTER_OTH_MCAST = 0x1500,
			   MGE_DA_FILTER_UCAST = 0x1600;
inline constexpr int MGE_MCAST_REG_NUMBER = 64, MGE_UCAST_REG_NUMBER = 4;
inline constexpr uint32_t MGE_SMI_READ = 1u << 26, MGE_SMI_READVALID = 1u << 27, MGE_SMI_BUSY = 1u << 28;
inline constexpr uint32_t MGE_SMI_MASK = 0x1fffffff;
inline constexpr uint32_t PORT_SERIAL_ENABLE = 1u << 0;
inline constexpr uint32_t MGE_STATUS_LINKUP = 1u << 1, MGE_STATUS_TX_IN_PROG = 1u << 7,
			  MGE_STATUS_TX_FIFO_EMPTY = 1u << 10;
inline constexpr uint32_t MGE_ENABLE_TXQ = 1u << 0, MGE_DISABLE_TXQ = 1u << 8;
inline constexpr uint32_t MGE_ENABLE_RXQ = 1, MGE_DISABLE_RXQ_ALL = 0xFF00;
inline constexpr uint32_t MGE_PORT_INT_EXTEND = 1u << 1, MGE_PORT_INT_RXQ0 = 1u << 2,
			  MGE_PORT_INT_RXERRQ0 = 1u << 11;
inline constexpr uint32_t MGE_PORT_INT_EXT_TXBUF0 = 1u << 0, MGE_PORT_INT_EXT_TXERR0 = 1u << 8,
			  MGE_PORT_INT_EXT_RXOR = 1u << 18, MGE_PORT_INT_EXT_TXUR = 1u << 19;

struct mge_desc_slot {
	bus_dmamap_t desc_dmap;
	struct mge_dma_desc *mge_desc;
	uint32_t mge_desc_paddr;
	bus_dmamap_t buffer_dmap;
	struct mbuf *buffer;
};

// The port: the interface device first (the device and the driver record
// are one allocation, the device's softc).
struct mge_port {
	struct ifd_t ifd;
	struct ether_dev ed;
	struct ifd_drv drv;
	device_t dev;
	device_t miibus;
	struct miibus_state *mii;
	struct resource *resources[1 + MGE_INTR_COUNT];
	void *intr_handles[MGE_INTR_COUNT];
	struct mtx tx_lock, rx_lock;
	uint32_t applied_media;
	struct callout tick_callout;
	int tx_watchdog;
	bus_dma_tag_t desc_tag, tx_buf_tag, rx_buf_tag;
	uint32_t tx_ring_addr, rx_ring_addr;
	int tx_next, rx_next, tx_reclaim, tx_inuse;
	struct mge_desc_slot tx_ring[MGE_TX_DESC_NUM];
	struct mge_desc_slot rx_ring[MGE_RX_DESC_NUM];
	int started_once;
	bool if_attached;                  // the interface is the model's for good
	uint8_t duplex;                    // 0 not reported, 1 half, 2 full
	uint16_t media_flags;              // 0x0004 autonegotiation
	uint8_t mgmt;                      // the management marker
	uint8_t perm_addr[6];
	// Counters.
	uint64_t ipackets, ibytes, opackets, collisions, iqdrops, link_changes, oerrors, ierrors;
};

inline constexpr uint16_t MGE_MEDIA_AUTONEG = 0x0004;

// The receive ring's walk (also the fuzz target's way in): hands back
// every descriptor the controller finished, handing up at most max
// frames in order; bad byte counts are counted and dropped. The count kept.
int mge_rx_ring_walk(struct mge_port *sc, struct mbuf **kept, int max);
// CRC-8 of an address for the multicast table (polynomial 0x07).
uint8_t mge_crc8(const uint8_t *data, int size);

#endif
