// Controller DMA memory: whole blocks and 64-byte fragments, recycled and
// never returned (a controller's structures come and go at the rate of its
// transfers, so steady state must not allocate).
#include "sys/dev/usb/usb_mem.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// A free fragment lives in its own first bytes.
struct usb_frag_dma {
	struct usb_dma_block *block;
	uint32_t offs;
	LIST_ENTRY(usb_frag_dma) next;
};
static_assert(sizeof(struct usb_frag_dma) <= USB_MEM_SMALL, "a free fragment fits in a fragment");

LIST_HEAD(usb_dma_block_qh, usb_dma_block) usb_blk_freelist = LIST_HEAD_INITIALIZER(usb_blk_freelist);
int usb_blk_nfree;
LIST_HEAD(usb_frag_qh, usb_frag_dma) usb_frag_freelist = LIST_HEAD_INITIALIZER(usb_frag_freelist);

size_t usb_roundup(size_t n, size_t m) { return (n + m - 1) / m * m; }

} // namespace

void usbmem_callback(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	auto *p = static_cast<struct usb_dma_block *>(arg);
	if (error == EFBIG) {
		printf("usb: mapping to large\n");
		return;
	}
	if (error != 0 || nseg < 1)
		return;
	p->segaddr = segs[0].ds_addr;
	p->seglen = segs[0].ds_len;
	p->nsegs = nseg;
}

int usb_block_allocmem(bus_dma_tag_t tag, size_t size, size_t align, struct usb_dma_block **dmap)
{
	struct usb_dma_block *p;
	LIST_FOREACH(p, &usb_blk_freelist, next) {
		if (p->tag == tag && p->size >= size && p->size < size * 2 && p->align >= align) {
			LIST_REMOVE(p, next);
			usb_blk_nfree--;
			*dmap = p;
			return USBD_NORMAL_COMPLETION;
		}
	}
	p = static_cast<struct usb_dma_block *>(malloc(sizeof(*p), M_USB, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return USBD_NOMEM;
	int error = bus_dma_tag_create(tag, align, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, size, 1,
	    size, BUS_DMA_ALLOCNOW, nullptr, nullptr, &p->tag);
	if (error == ENOMEM || p->tag == nullptr) {
		free(p, M_USB);
		return USBD_NOMEM;
	}
	p->size = size;
	p->align = align;
	if (bus_dmamem_alloc(p->tag, &p->kaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT, &p->map) != 0)
		goto free_tag;
	error = bus_dmamap_load(p->tag, p->map, p->kaddr, p->size, usbmem_callback, p, BUS_DMA_NOWAIT);
	// A load that failed, or one whose callback never saw a usable segment,
	// leaves no bus address to hand out.
	if (error != 0 || p->nsegs != 1 || p->seglen < size)
		goto unload;
	// Searches compare the parent tag; the block's own tag lives on in its
	// map and memory, which are never released.
	p->tag = tag;
	*dmap = p;
	return USBD_NORMAL_COMPLETION;

unload:
	if (error == 0)
		bus_dmamap_unload(p->tag, p->map);
	bus_dmamem_free(p->tag, p->kaddr, p->map);
free_tag:
	bus_dma_tag_destroy(p->tag);
	free(p, M_USB);
	return USBD_NOMEM;
}

int usb_allocmem(struct usbd_bus *bus, size_t size, size_t align, struct usb_dma *p)
{
	if (align == 0)
		align = 1;
	struct usb_dma_block *b;
	if (size > USB_MEM_SMALL || align > USB_MEM_SMALL) {
		size = usb_roundup(size, USB_MEM_BLOCK);
		int err = usb_block_allocmem(bus->parent_dmatag, size, align, &b);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		b->fullblock = 1;
		p->block = b;
		p->offs = 0;
		p->len = (uint32_t)size;
		return USBD_NORMAL_COMPLETION;
	}
	struct usb_frag_dma *f;
	LIST_FOREACH(f, &usb_frag_freelist, next)
		if (f->block->tag == bus->parent_dmatag)
			break;
	if (f == nullptr) {
		int err = usb_block_allocmem(bus->parent_dmatag, USB_MEM_BLOCK, USB_MEM_SMALL, &b);
		if (err != USBD_NORMAL_COMPLETION)
			return err;
		b->fullblock = 0;
		for (uint32_t i = 0; i < USB_MEM_BLOCK; i += USB_MEM_SMALL) {
			f = reinterpret_cast<struct usb_frag_dma *>((char *)b->kaddr + i);
			f->block = b;
			f->offs = i;
			LIST_INSERT_HEAD(&usb_frag_freelist, f, next);
		}
		f = LIST_FIRST(&usb_frag_freelist);
	}
	p->block = f->block;
	p->offs = f->offs;
	p->len = USB_MEM_SMALL;
	LIST_REMOVE(f, next);
	return USBD_NORMAL_COMPLETION;
}

void usb_freemem(struct usbd_bus *, struct usb_dma *p)
{
	if (p->block == nullptr)
		return;
	if (p->block->fullblock) {
		LIST_INSERT_HEAD(&usb_blk_freelist, p->block, next);
		usb_blk_nfree++;
	} else {
		auto *f = static_cast<struct usb_frag_dma *>(KERNADDR(p));
		f->block = p->block;
		f->offs = p->offs;
		LIST_INSERT_HEAD(&usb_frag_freelist, f, next);
	}
	p->block = nullptr;
}

int usb_mem_free_blocks(void) { return usb_blk_nfree; }
