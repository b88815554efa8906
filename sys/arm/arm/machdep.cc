// Machine start-up: from the loader's hand-off to the start-up walk.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/machdep.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/endian.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/kdb.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

vm_paddr_t phys_avail[10];
vm_paddr_t dump_avail[4];
struct mem_region availmem_regions[8];
int availmem_regions_sz;
vm_paddr_t phys_kernbase, phys_kernend;
int physmem;
int Maxmem;
int realmem;
uint32_t ticks_per_sec;
uint32_t iomem_size = 0x800000;
uint32_t iomem_physaddr;
uint32_t iomem_virtaddr = 0xffffffff;
vm_offset_t ksym_start, ksym_end;
void *bootinfo;
int hosted_halt_after_boot;

struct pv_addr kernelstack, msgbufpv, systempage, irqstack, abtstack, undstack;
static struct pv_addr kernel_l1pt;
static struct pv_addr kernel_pt_table[78];
static int kernel_pt_count;
vm_offset_t virtual_avail;

struct proc proc0;
struct thread thread0;
static struct trapframe proc0_tf;

// The virtual address that maps physical 0: the memory window here.
const vm_offset_t kernbase = KERNBASE;

// The devices' windows, identity-mapped, read/write, uncached.
static const struct pmap_devmap pmap_devmap[] = {
	{0xf1000000, 0xf1000000, 0x00100000, VM_PROT_READ | VM_PROT_WRITE, PTE_NOCACHE},  // internal registers
	{0xe8000000, 0xe8000000, 0x08000000, VM_PROT_READ | VM_PROT_WRITE, PTE_NOCACHE},  // PCI Express memory
	{0xf8000000, 0xf8000000, 0x00800000, VM_PROT_READ | VM_PROT_WRITE, PTE_NOCACHE},  // boot flash
	{0xf4000000, 0xf4000000, 0x04000000, VM_PROT_READ | VM_PROT_WRITE, PTE_NOCACHE},  // fourth CPU window
	{0, 0, 0, 0, 0},
};
const struct pmap_devmap *pmap_devmap_bootstrap_table;
vm_offset_t pmap_bootstrap_lastaddr;

int platform_pmap_init(void)
{
	pmap_bootstrap_lastaddr = KERNEL_VM_END;
	pmap_devmap_bootstrap_table = pmap_devmap;
	return 0;
}

static constexpr uint32_t PHYS_IMAGE = 0x01400000;

void *bootinfo_mr(void) { return (char *)bootinfo + 20; }

// Metadata for a boot without a loader: the kernel file alone.
static caddr_t fake_preload[48];
void *fake_preload_metadata(void)
{
	uint32_t *fp = (uint32_t *)fake_preload;
	int i = 0;
	uint32_t image = (uint32_t)(KERNBASE + PHYS_IMAGE);
	auto put_str = [&](uint32_t type, const char *s) {
		uint32_t len = (uint32_t)strlen(s) + 1;
		fp[i++] = type;
		fp[i++] = len;
		memcpy(&fp[i], s, len);
		i += (int)((len + 3) / 4);
	};
	put_str(MODINFO_NAME, "elf kernel");
	put_str(MODINFO_TYPE, "elf kernel");
	fp[i++] = MODINFO_ADDR;
	fp[i++] = 4;
	fp[i++] = image;
	// The hosted image is the host program; its end is the image start.
	uint32_t end = image;
	fp[i++] = MODINFO_SIZE;
	fp[i++] = 4;
	fp[i++] = end - image;
	const uint32_t *hdr = (const uint32_t *)(uintptr_t)image;
	if (hdr[0] == 0x5c000003) {
		ksym_start = hdr[1];
		ksym_end = hdr[2];
		fp[i++] = MODINFO_METADATA_SSYM;
		fp[i++] = 4;
		fp[i++] = (uint32_t)ksym_start;
		fp[i++] = MODINFO_METADATA_ESYM;
		fp[i++] = 4;
		fp[i++] = (uint32_t)ksym_end;
		end = (uint32_t)ksym_end;
	}
	fp[i++] = 0;
	fp[i++] = 0;
	preload_metadata = (caddr_t)fake_preload;
	return (void *)(uintptr_t)end;
}

// Fits the loader's memory regions around the kernel [K, E) and builds
// phys_avail from what is left.
void initarm_fixup_regions(vm_paddr_t K, vm_paddr_t E)
{
	int n = availmem_regions_sz;
	int i = 0;
	while (i < n && availmem_regions[i].mr_size != 0) {
		uint64_t start = availmem_regions[i].mr_start;
		uint64_t end = start + availmem_regions[i].mr_size;
		bool drop = false;
		if (start < K && end > E) {
			if (n < (int)nitems(availmem_regions)) {
				availmem_regions[n].mr_start = E;
				availmem_regions[n].mr_size = (uint32_t)(end - E);
				n++;
			} else
				printf("WARNING: no room for the memory above the kernel\n");
			end = K;
		} else if (start >= K && start < E) {
			if (end > E)
				start = E;
			else
				drop = true;
		} else if (end > K && end <= E && start < K) {
			end = K;
		}
		if (!drop) {
			start = round_page(start);
			end = trunc_page(end);
			if (end <= start)
				drop = true;
		}
		if (drop) {
			printf("skipping\n");
			for (int j = i; j < n - 1; j++)
				availmem_regions[j] = availmem_regions[j + 1];
			n--;
			availmem_regions[n].mr_start = 0;
			availmem_regions[n].mr_size = 0;
			continue;
		}
		struct mem_region r = {(uint32_t)start, (uint32_t)(end - start)};
		int j = 0;
		while (j < i && availmem_regions[j].mr_start <= r.mr_start)
			j++;
		for (int k = i; k > j; k--)
			availmem_regions[k] = availmem_regions[k - 1];
		availmem_regions[j] = r;
		i++;
	}
	availmem_regions_sz = n;
	int max_ranges = (int)(nitems(phys_avail) / 2) - 1;
	if (n > max_ranges)
		printf("WARNING: %d memory ranges beyond the first %d ignored\n", n - max_ranges, max_ranges);
	int k = 0;
	for (int r = 0; r < n && r < max_ranges; r++) {
		phys_avail[k++] = availmem_regions[r].mr_start;
		phys_avail[k++] = availmem_regions[r].mr_start + availmem_regions[r].mr_size;
	}
	phys_avail[k] = 0;
	phys_avail[k + 1] = 0;
}

// Boot allocator: zeroed areas from the free position upwards.
static vm_offset_t freemempos;
static void valloc_pages(struct pv_addr *pv, size_t npages)
{
	pv->pv_va = freemempos;
	pv->pv_pa = vtophys_direct(freemempos);
	freemempos += npages * PAGE_SIZE;
	bzero((void *)pv->pv_va, npages * PAGE_SIZE);
}

// The kernel's first-level table. The window itself needs no entries (the
// kernel reaches memory at its window addresses); the table maps the
// vector page and the user-shared page in the last megabyte, and the
// first two megabytes of kernel space get start-up second-level tables
// for the physical map's own reservations.
static void build_kernel_tables(void)
{
	pd_entry_t *l1 = (pd_entry_t *)kernel_l1pt.pv_va;
	pmap_kernel_pt_reset();
	pmap_link_l2pt(l1, ARM_VECTORS_HIGH, &kernel_pt_table[0]);
	pmap_map_entry(l1, ARM_VECTORS_HIGH, systempage.pv_pa, VM_PROT_READ, PTE_CACHE);
	pmap_link_l2pt(l1, KERNVIRTADDR_MIN, &kernel_pt_table[1]);
	pmap_link_l2pt(l1, KERNVIRTADDR_MIN + L1_S_SIZE, &kernel_pt_table[2]);
	pmap_curmaxkvaddr = KERNVIRTADDR_MIN + 2 * L1_S_SIZE;
}

static void stop_startup(void)
{
	// No memory to run in: the processor spins.
	for (;;)
		hostif_wait_for_interrupt(UINT64_MAX);
}

void *initarm(void *arg)
{
	vm_offset_t lastaddr = 0;
	uint64_t memsize = 0;

	// The processor's function table comes before anything uses it.
	set_cpufuncs();
	if (hostif_window_base() != KERNBASE)
		stop_startup();
	hosted_halt_after_boot = hostif_halt_after_boot();

	uintptr_t mdp = (uintptr_t)arg & ~(uintptr_t)PAGE_MASK;
	if (mdp != 0) {
		preload_metadata = (caddr_t)mdp;
		caddr_t kmdp = preload_search_by_type("elf kernel");
		if (kmdp != nullptr) {
			bootinfo = preload_search_info(kmdp, MODINFO_METADATA_BOOTINFO);
			boothowto = (int)preload_info_word(preload_search_info(kmdp, MODINFO_METADATA_HOWTO));
			kern_envp = (char *)(uintptr_t)preload_info_word(preload_search_info(kmdp, MODINFO_METADATA_ENVP));
			lastaddr = preload_info_word(preload_search_info(kmdp, MODINFO_METADATA_KERNEND));
			ksym_start = preload_info_word(preload_search_info(kmdp, MODINFO_METADATA_SSYM));
			ksym_end = preload_info_word(preload_search_info(kmdp, MODINFO_METADATA_ESYM));
		}
		int count = bootinfo != nullptr ? ((const unsigned char *)bootinfo)[16] : 0;
		const unsigned char *mr = bootinfo != nullptr ? (const unsigned char *)bootinfo_mr() : nullptr;
		int i = 0;
		for (; i < count && i < 8; i++) {
			availmem_regions[i].mr_start = le32dec(mr + 8 * i);
			availmem_regions[i].mr_size = le32dec(mr + 8 * i + 4);
			memsize += availmem_regions[i].mr_size;
		}
		availmem_regions_sz = i;
		if (count == 0 || memsize == 0)
			stop_startup();
	} else {
		boothowto = RB_VERBOSE | RB_SINGLE;
		lastaddr = (vm_offset_t)fake_preload_metadata();
		memsize = 0x20000000;
	}
	if (memsize > hostif_window_size())
		memsize = hostif_window_size();

	phys_kernbase = 0;
	phys_kernend = vtophys_direct(lastaddr);
	if (platform_pmap_init() != 0)
		return nullptr;

	pcpu_init(&__pcpu[0], 0, sizeof(struct pcpu));
	PCPU_SET(curthread, &thread0);

	// Second-level tables: enough to map the page array, with spare.
	int l2count = (int)(((memsize / PAGE_SIZE) * 72 / (1u << 20)) + 7);
	l2count &= ~3;
	kernel_pt_count = l2count;

	freemempos = round_page(lastaddr);
	while (freemempos & (0x4000 - 1))
		freemempos += PAGE_SIZE;
	valloc_pages(&kernel_l1pt, 0x4000 / PAGE_SIZE);
	for (int i = 0; i < l2count; i++) {
		if ((i & 3) == 0) {
			valloc_pages(&kernel_pt_table[i], 1);
		} else {
			kernel_pt_table[i].pv_va = kernel_pt_table[i - 1].pv_va + 0x400;
			kernel_pt_table[i].pv_pa = kernel_pt_table[i - 1].pv_pa + 0x400;
		}
	}
	valloc_pages(&systempage, 1);
	valloc_pages(&irqstack, 1);
	valloc_pages(&abtstack, 1);
	valloc_pages(&undstack, 1);
	// Thread 0's stack, below a guard page.
	freemempos += KSTACK_GUARD_PAGES * PAGE_SIZE;
	hostif_window_guard(freemempos - PAGE_SIZE, PAGE_SIZE, 1);
	valloc_pages(&kernelstack, KSTACK_HOST_PAGES);
	valloc_pages(&msgbufpv, MSGBUF_SIZE / PAGE_SIZE);
	build_kernel_tables();

	// Onto the kernel's tables; the start-up map is then free again (and
	// zero, as the board handed that memory over).
	cpufuncs.cf_domains(1);
	cpufuncs.cf_setttb(kernel_l1pt.pv_pa);
	cpufuncs.cf_tlb_flushID();
	cpufuncs.cf_domains(1);
	bzero((void *)phystov_direct(Lstartup_pagetable), L1_TABLE_SIZE);

	// The devices' windows are identity-mapped. The hosted kernel reaches
	// their registers as host code, so no section of its table maps them.
	// Known before the console, whose UART's registers are in one of them.
	pmap_devmap_register(pmap_devmap_bootstrap_table);

	cninit();
	kdb_init();
	physmem = (int)(memsize / PAGE_SIZE);

	if (testenv("boot_unattended"))
		boothowto |= RB_UNATTENDED;

	if (soc_decode_win() != 0)
		printf("WARNING: could not re-initialise decode windows! Running with existing settings...\n");

	cpufuncs.cf_control(1, 1);
	set_stackptr(PSR_IRQ32_MODE, irqstack.pv_va + PAGE_SIZE);
	set_stackptr(PSR_ABT32_MODE, abtstack.pv_va + PAGE_SIZE);
	set_stackptr(PSR_UND32_MODE, undstack.pv_va + PAGE_SIZE);
	cpufuncs.cf_idcache_wbinv_all();

	proc_linkup(&proc0, &ksegrp0, &thread0);
	thread0.td_kstack = kernelstack.pv_va;
	thread0.td_kstack_pages = KSTACK_HOST_PAGES;
	cpu_thread_setup(&thread0);
	thread0.td_pcb->pcb_flags = 0;
	thread0.td_frame = &proc0_tf;
	PCPU_SET(curpcb, thread0.td_pcb);

	dump_avail[0] = 0;
	dump_avail[1] = (vm_paddr_t)memsize;
	dump_avail[2] = 0;
	dump_avail[3] = 0;

	virtual_avail = freemempos;
	msgbufinit((void *)msgbufpv.pv_va, MSGBUF_SIZE);
	mutex_init();
	pmap_bootstrap(KERNVIRTADDR_MIN, pmap_bootstrap_lastaddr, &kernel_l1pt);
	arm_vector_init(ARM_VECTORS_HIGH, ARM_VEC_ALL);
	arm_exception_handlers_init();
	undefined_init();

	vm_paddr_t K = PHYS_IMAGE;
	vm_paddr_t E = vtophys_direct(virtual_avail);
	if (mdp == 0) {
		phys_avail[0] = 0;
		phys_avail[1] = K;
		phys_avail[2] = E;
		phys_avail[3] = 0x20000000;
		phys_avail[4] = 0;
		phys_avail[5] = 0;
	} else
		initarm_fixup_regions(K, E);

	init_param1();
	init_param2(physmem);
	platform_early_bootinit();

	return (void *)(thread0.td_kstack + (size_t)thread0.td_kstack_pages * PAGE_SIZE - PCB_SIZE);
}

bool pmap_boot_memory_zeroed(vm_paddr_t start, vm_paddr_t end)
{
	return end > start && end <= (vm_paddr_t)hostif_window_size() &&
	    hostif_window_zeroed(hostif_window_base() + (uintptr_t)start, (size_t)(end - start)) != 0;
}

// Reserves the forwarding-ASIC access device's memory before the page
// allocator sees phys_avail.
static void arm_get_iomem(void *)
{
	if (phys_avail[0] < 0x100000)
		phys_avail[0] = 0x100000;
	if (phys_avail[1] <= phys_avail[0])
		return;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		if (phys_avail[i + 1] - phys_avail[i] > iomem_size) {
			iomem_physaddr = phys_avail[i];
			phys_avail[i] += iomem_size;
			return;
		}
	}
}
SYSINIT(iomem, SI_SUB_SETTINGS, SI_ORDER_ANY, arm_get_iomem, nullptr);

// The buffer, clean and pager submaps' ranges.
static vm_offset_t kmi_bounds[6];

static void cpu_startup(void *)
{
	static char no_options[] = "";
	cpufuncs.cf_setup(no_options);
	identify_arm_cpu();
	printf("real memory  = %ju (%ju MB)\n", (uintmax_t)physmem * PAGE_SIZE,
	    (uintmax_t)physmem * PAGE_SIZE / (1024 * 1024));
	realmem = physmem;
	if (bootverbose) {
		printf("Physical memory chunk(s):\n");
		for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
			vm_paddr_t size = phys_avail[i + 1] - phys_avail[i];
			printf("%#08jx - %#08jx, %ju bytes (%ju pages)\n", (uintmax_t)phys_avail[i],
			    (uintmax_t)phys_avail[i + 1] - 1, (uintmax_t)size, (uintmax_t)size / PAGE_SIZE);
		}
	}
	printf("avail memory = %ju (%ju MB)\n", (uintmax_t)cnt.v_free_count * PAGE_SIZE,
	    (uintmax_t)cnt.v_free_count * PAGE_SIZE / (1024 * 1024));
	thread0.td_pcb->pcb_und_sp = thread0.td_kstack + 0xff0;
	pmap_postinit();
	vm_ksubmap_init(kmi_bounds);
	realmem = physmem;
	if (boothowto & RB_KDB)
		printf("Boot flags requested debugger\n");
}
SYSINIT(cpu, SI_SUB_CPU, SI_ORDER_FIRST, cpu_startup, nullptr);

static void arm_set_this_re(void *)
{
	Maxmem = physmem;
	ticks_per_sec = get_tclk();
}
SYSINIT(set_this_re, SI_SUB_CPU, SI_ORDER_FIRST, arm_set_this_re, nullptr);

static void platform_identify(void *) { soc_identify(); }
SYSINIT(platform_identify, SI_SUB_CPU, SI_ORDER_SECOND, platform_identify, nullptr);

SYSCTL_UINT(_machdep, OID_AUTO, iomem_size, CTLFLAG_RD, &iomem_size, 0, "");
SYSCTL_UINT(_machdep, OID_AUTO, iomem_virtaddr, CTLFLAG_RD, &iomem_virtaddr, 0, "");
SYSCTL_UINT(_machdep, OID_AUTO, iomem_physaddr, CTLFLAG_RD, &iomem_physaddr, 0, "");
SYSCTL_UINT(_hw, OID_AUTO, ticks_per_sec, CTLFLAG_RD, &ticks_per_sec, 0, "");

// The kernel's text as the program is laid out: from the start of the
// executable to the end of its code.
extern "C" char __executable_start[], etext[];

size_t cpu_boot_entropy(void *buf, size_t len) { return hostif_entropy(buf, len); }

void board_usb_set_present(int present) { hostif_usb_set_present(present); }

void cpu_kernel_text(uintptr_t *lo, uintptr_t *hi)
{
	*lo = (uintptr_t)__executable_start;
	*hi = (uintptr_t)etext;
}
