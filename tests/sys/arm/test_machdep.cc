// Machine start-up: the loader hand-off and the memory-region fix-up.
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "sys/msgbuf.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"

void initarm_fixup_regions(vm_paddr_t K, vm_paddr_t E);

KTEST(Initarm, LoaderHandOff)
{
	// The hosted loader reports one region of the board's 512 MB.
	KT_EXPECT_EQ(availmem_regions_sz, 2);
	KT_EXPECT_EQ(physmem, 512 * 256);
	KT_EXPECT_EQ(Maxmem, physmem);
	KT_EXPECT_EQ(boothowto & RB_UNATTENDED, 0);
	KT_EXPECT_TRUE(kern_envp != nullptr);
	// The first megabyte is withheld, then 8 MB of I/O memory reserved.
	KT_EXPECT_EQ(iomem_physaddr, 0x100000u);
	KT_EXPECT_EQ(phys_avail[0], 0x900000u);
	KT_EXPECT_EQ(phys_avail[1], 0x1400000u);
	KT_EXPECT_GT(phys_avail[2], 0x1400000u);
	// The largest range now ends where the page records begin; the boot
	// pages of the zone allocator lie above them, up to the end of RAM.
	KT_EXPECT_EQ(phys_avail[3], vtophys_direct((vm_offset_t)vm_page_array));
	KT_EXPECT_EQ(phys_avail[3] + round_page(vm_page_array_size * sizeof(struct vm_page)) +
	        (vm_paddr_t)boot_pages * PAGE_SIZE, 0x20000000u);
	KT_EXPECT_EQ(phys_avail[4], 0u);
	KT_EXPECT_EQ(dump_avail[1], 0x20000000u);
}

// The board tells what it handed over zeroed: everything but what its
// loader wrote (the image with its metadata, symbols and disk images, from
// 20 MB up to the kernel's end); nothing outside RAM, nothing empty.
KTEST(Initarm, TheBoardNamesTheMemoryItHandedOverZeroed)
{
	const vm_paddr_t image = 0x1400000, end = phys_kernend, ram = (vm_paddr_t)physmem * PAGE_SIZE;
	KT_EXPECT_TRUE(end > image);
	KT_EXPECT_TRUE(pmap_boot_memory_zeroed(0x900000, image));
	KT_EXPECT_TRUE(pmap_boot_memory_zeroed(round_page(end) + 0x100000, ram));
	KT_EXPECT_FALSE(pmap_boot_memory_zeroed(image, image + PAGE_SIZE));
	KT_EXPECT_FALSE(pmap_boot_memory_zeroed(image - PAGE_SIZE, image + 1));
	KT_EXPECT_FALSE(pmap_boot_memory_zeroed(trunc_page(end) - PAGE_SIZE, trunc_page(end)));
	KT_EXPECT_FALSE(pmap_boot_memory_zeroed(ram - PAGE_SIZE, ram + PAGE_SIZE));
	KT_EXPECT_FALSE(pmap_boot_memory_zeroed(ram, ram));
}

KTEST_BOOT(Initarm, UnattendedBootFlag, {nullptr, {"boot_unattended=1"}})
{
	KT_EXPECT_NE(boothowto & RB_UNATTENDED, 0);
}

KTEST(Initarm, BannerReachesMessageBuffer)
{
	// Read the whole ring from the oldest byte held, without consuming it.
	static char text[MSGBUF_SIZE];
	static char chunk[512];
	int len = 0, n;
	u_int seq;
	msgbuf_peekbytes(msgbufp, nullptr, 0, &seq);
	while ((n = msgbuf_peekbytes(msgbufp, chunk, sizeof(chunk), &seq)) > 0)
		for (int i = 0; i < n && len < (int)sizeof(text) - 1; i++)
			if (chunk[i] != '\0')
				text[len++] = chunk[i];
	text[len] = '\0';
	// printf lines carry priority tag 2.
	KT_EXPECT_TRUE(strstr(text, "<2>TALVO is a registered trademark") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "<2>real memory  = 536870912 (512 MB)") != nullptr);
}

struct fixup_case {
	const char *what;
	struct mem_region in[4];
	vm_paddr_t K, E;
	vm_paddr_t want[8];           // phys_avail pairs, ended by {0, 0}
};

static const struct fixup_case fixup_cases[] = {
	{"one region around the image is split",
	    {{0, 0x20000000}}, 0x1400000, 0x1500000,
	    {0, 0x1400000, 0x1500000, 0x20000000, 0, 0}},
	{"a region inside the image is dropped",
	    {{0, 0x1000000}, {0x1400000, 0x80000}, {0x2000000, 0x1000000}}, 0x1400000, 0x1500000,
	    {0, 0x1000000, 0x2000000, 0x3000000, 0, 0}},
	{"a region starting in the image moves to its end",
	    {{0x1480000, 0x100000}}, 0x1400000, 0x1500000,
	    {0x1500000, 0x1580000, 0, 0}},
	{"a region ending in the image is cut",
	    {{0x1000000, 0x480000}}, 0x1400000, 0x1500000,
	    {0x1000000, 0x1400000, 0, 0}},
	{"regions are sorted and pages trimmed",
	    {{0x3000000, 0x1000}, {0x800, 0x2000}}, 0x1400000, 0x1500000,
	    {0x1000, 0x2000, 0x3000000, 0x3001000, 0, 0}},
};

KTEST(Initarm, RegionFixup)
{
	for (const struct fixup_case &c : fixup_cases) {
		int n = 0;
		bzero(availmem_regions, sizeof(availmem_regions));
		for (; n < 4 && c.in[n].mr_size != 0; n++)
			availmem_regions[n] = c.in[n];
		availmem_regions_sz = n;
		initarm_fixup_regions(c.K, c.E);
		for (int i = 0; i < 8; i += 2) {
			if (phys_avail[i] != c.want[i] || phys_avail[i + 1] != c.want[i + 1]) {
				ktest_fail(__FILE__, __LINE__, "%s: range %d is [%#x, %#x), want [%#x, %#x)", c.what,
				    i / 2, phys_avail[i], phys_avail[i + 1], c.want[i], c.want[i + 1]);
				break;
			}
			if (c.want[i + 1] == 0)
				break;
		}
	}
}

// The start-up section map the entry builds from mmu_init_table: 64 MB at
// 0 onto itself and 64 MB at 0xc0000000 onto physical 0, one 1 MB section
// descriptor a word; then the device table, the kernel space's end and
// thread 0's frame and control block as start-up left them.
KTEST(Initarm, StartupMapDeviceTableAndThreadZero)
{
	static uint32_t l1[L1_TABLE_SIZE / 4];
	memset(l1, 0xff, sizeof(l1));
	for (size_t i = 0; i < 64; i++)
		l1[i] = 0, l1[0xc00 + i] = 0;
	startup_pagetable_build(l1, mmu_init_table);
	for (uint32_t i = 0; i < 64; i++) {
		KT_EXPECT_EQ(l1[i], 0x40au + (i << 20));
		KT_EXPECT_EQ(l1[0xc00 + i], 0x40au + (i << 20));
	}
	KT_EXPECT_EQ(l1[64], 0xffffffffu);
	KT_EXPECT_EQ(l1[0xc00 + 64], 0xffffffffu);
	KT_EXPECT_EQ(l1[0xbff], 0xffffffffu);
	KT_EXPECT_EQ(Lstartup_pagetable, 0x00100000u);
	KT_EXPECT_EQ(kernbase, KERNBASE);

	KT_EXPECT_EQ(pmap_bootstrap_lastaddr, 0xf0000000u);
	static const struct {
		uint32_t va, size;
	} devices[] = {{0xf1000000, 0x00100000}, {0xe8000000, 0x08000000}, {0xf8000000, 0x00800000},
	    {0xf4000000, 0x04000000}, {0, 0}};
	for (size_t i = 0; i < sizeof(devices) / sizeof(devices[0]); i++) {
		KT_EXPECT_EQ(pmap_devmap_bootstrap_table[i].pd_va, devices[i].va);
		KT_EXPECT_EQ(pmap_devmap_bootstrap_table[i].pd_pa, (vm_paddr_t)devices[i].va);
		KT_EXPECT_EQ(pmap_devmap_bootstrap_table[i].pd_size, devices[i].size);
	}
	// The registered table answers for the PCI Express memory window.
	KT_EXPECT_TRUE(pmap_devmap_find_pa(0xe8001000, 0x1000) == &pmap_devmap_bootstrap_table[1]);

	KT_EXPECT_TRUE(thread0.td_frame != nullptr);
	KT_EXPECT_EQ(thread0.td_pcb->pcb_und_sp, thread0.td_kstack + 0xff0);
	// The simulated core runs with domain 0 a client, the MMU on.
	KT_EXPECT_EQ(cpufunc_domains_value(), 1u);
	KT_EXPECT_EQ(cpufuncs.cf_control(0, 0) & 1u, 1u);
}
