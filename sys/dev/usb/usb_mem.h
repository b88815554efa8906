#ifndef _DEV_USB_USB_MEM_H_
#define _DEV_USB_USB_MEM_H_
// Memory a host controller reaches by bus address: whole blocks, or 64-byte
// fragments of shared 4096-byte blocks. Both recycle through free lists
// shared by every bus and told apart by the bus's parent DMA tag; nothing
// goes back to the system.
#include "machine/bus_dma.h"
#include "sys/queue.h"
#include "sys/types.h"

struct usbd_bus;

struct usb_dma_block {
	bus_dma_tag_t tag;   // the bus's parent tag once allocated
	bus_dmamap_t map;
	void *kaddr;
	bus_addr_t segaddr;
	bus_size_t seglen;
	int nsegs;
	size_t size;
	size_t align;
	int fullblock;
	LIST_ENTRY(usb_dma_block) next;
};

struct usb_dma {
	struct usb_dma_block *block;
	uint32_t offs;
	uint32_t len;
};

#define USB_MEM_SMALL 64
#define USB_MEM_CHUNKS (4096 / USB_MEM_SMALL)
#define USB_MEM_BLOCK 4096

inline void *KERNADDR(const struct usb_dma *d, uint32_t off = 0)
{
	return (char *)d->block->kaddr + d->offs + off;
}
inline bus_addr_t DMAADDR(const struct usb_dma *d, uint32_t off = 0)
{
	return d->block->segaddr + d->offs + off;
}

int usb_allocmem(struct usbd_bus *bus, size_t size, size_t align, struct usb_dma *p);
void usb_freemem(struct usbd_bus *bus, struct usb_dma *p);
int usb_block_allocmem(bus_dma_tag_t tag, size_t size, size_t align, struct usb_dma_block **dmap);
void usbmem_callback(void *arg, bus_dma_segment_t *segs, int nseg, int error);
// Free blocks on the shared list (for the tests' bookkeeping).
int usb_mem_free_blocks(void);

#endif
