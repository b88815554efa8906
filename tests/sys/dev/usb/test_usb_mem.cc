// Controller DMA memory: which requests take fragments and which blocks,
// the reuse rule of freed blocks, the order fragments come off a new block,
// and that what is handed out is the bus address of its own kernel memory.
#include "machine/bus_dma.h"
#include "sys/dev/usb/usb_mem.h"
#include "sys/dev/usb/usbdi.h"
#include "sys/libkern.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"

namespace {

struct kt_usbmem_bus {
	struct usbd_bus bus {};
	kt_usbmem_bus()
	{
		KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr,
		    BUS_SPACE_MAXSIZE, 1, BUS_SPACE_MAXSIZE, 0, nullptr, nullptr, &bus.parent_dmatag), 0);
	}
};

// The memory behind a descriptor is the page its bus address names.
void kt_check_mapping(const struct usb_dma *d)
{
	KT_EXPECT_EQ((bus_addr_t)pmap_kextract((vm_offset_t)KERNADDR(d)), DMAADDR(d));
	KT_EXPECT_EQ((bus_addr_t)pmap_kextract((vm_offset_t)KERNADDR(d, d->len - 1)), DMAADDR(d, d->len - 1));
}

} // namespace

KTEST(UsbMem, sizes_take_fragments_or_blocks)
{
	kt_usbmem_bus b;
	struct row {
		size_t size, align;
		uint32_t len;
		int full;
	} const rows[] = {
		{64, 64, 64, 0},
		{16, 0, 64, 0},
		{65, 0, 4096, 1},
		{5000, 1, 8192, 1},
		{32, 128, 4096, 1},   // alignment past a fragment's takes a block
	};
	for (const row &r : rows) {
		struct usb_dma d {};
		KT_ASSERT_EQ(usb_allocmem(&b.bus, r.size, r.align, &d), (int)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(d.len, r.len);
		KT_EXPECT_EQ(d.block->fullblock, r.full);
		KT_EXPECT_EQ(DMAADDR(&d) % (r.align == 0 ? 1 : r.align), 0u);
		kt_check_mapping(&d);
		memset(KERNADDR(&d), 0xa5, d.len);
		usb_freemem(&b.bus, &d);
	}
}

KTEST(UsbMem, fragments_come_from_the_top_and_recycle)
{
	kt_usbmem_bus b;
	struct usb_dma a {}, c {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 64, 0, &a), (int)USBD_NORMAL_COMPLETION);
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 64, 0, &c), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(a.offs, 4032u);
	KT_EXPECT_EQ(c.offs, 3968u);
	KT_EXPECT_EQ(a.block, c.block);
	struct usb_dma_block *blk = a.block;
	usb_freemem(&b.bus, &a);
	struct usb_dma again {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 8, 0, &again), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(again.block, blk);
	KT_EXPECT_EQ(again.offs, 4032u);
	// All 64 fragments of the block before a second block is made.
	struct usb_dma rest[62];
	for (auto &d : rest) {
		KT_ASSERT_EQ(usb_allocmem(&b.bus, 64, 0, &d), (int)USBD_NORMAL_COMPLETION);
		KT_EXPECT_EQ(d.block, blk);
	}
	struct usb_dma next {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 64, 0, &next), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_NE(next.block, blk);
	// Another bus's tag never gets this bus's fragments.
	kt_usbmem_bus other;
	usb_freemem(&b.bus, &c);
	struct usb_dma o {};
	KT_ASSERT_EQ(usb_allocmem(&other.bus, 64, 0, &o), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_NE(o.block, blk);
	KT_EXPECT_EQ(o.block->tag, other.bus.parent_dmatag);
}

KTEST(UsbMem, freed_block_reused_within_twice_the_size)
{
	kt_usbmem_bus b;
	struct usb_dma big {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 8192, 0, &big), (int)USBD_NORMAL_COMPLETION);
	struct usb_dma_block *blk = big.block;
	usb_freemem(&b.bus, &big);
	int nfree = usb_mem_free_blocks();
	struct usb_dma small {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 3000, 0, &small), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_NE(small.block, blk);   // 8192 is not below twice 4096
	KT_EXPECT_EQ(usb_mem_free_blocks(), nfree);
	struct usb_dma mid {};
	KT_ASSERT_EQ(usb_allocmem(&b.bus, 5000, 0, &mid), (int)USBD_NORMAL_COMPLETION);
	KT_EXPECT_EQ(mid.block, blk);
	KT_EXPECT_EQ(mid.len, 8192u);
	KT_EXPECT_EQ(usb_mem_free_blocks(), nfree - 1);
}
