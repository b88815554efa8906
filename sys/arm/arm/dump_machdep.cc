// The crash dump writers: the full dump, every physical range of dump_avail
// as an ELF core file, and the minidump of what the kernel maps. Both are
// framed by the kernel dump header at their start and their end, in the last
// bytes of the dump partition.
#include "machine/machdep.h"
#include "machine/vmparam.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/msgbuf.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page_dump.h"

int do_minidump = 1;
SYSCTL_INT(_machdep, OID_AUTO, do_minidump, CTLFLAG_RW, &do_minidump, 0, "Enable mini crash dumps");

static constexpr int DUMPSYS_MAXCHUNKS = 20;
static constexpr size_t ELF_HDR_SIZE = 52;
static constexpr size_t ELF_PHDR_SIZE = 32;
static constexpr size_t DUMP_PIECE = 16 * PAGE_SIZE;    // at most 64 KB per device write
static constexpr off_t DUMP_RESERVE = 65536 + 1024;     // never-written start, and the two headers

struct dump_chunk {
	vm_paddr_t start;
	uint64_t size;
};

static struct dump_chunk chunks[DUMPSYS_MAXCHUNKS];
static uint8_t buffer[512];
static size_t fragsz;
static off_t dumplo;
static off_t fileofs;

bool is_dumpable(vm_paddr_t pa)
{
	for (int i = 0; i + 1 < (int)nitems(dump_avail) && (dump_avail[i] != 0 || dump_avail[i + 1] != 0); i += 2)
		if (dump_avail[i] <= pa && pa < dump_avail[i + 1])
			return true;
	return false;
}

// The console between two pieces: CTRL-C aborts the dump.
static int dump_poll_console(void)
{
	int c = cncheckc();
	if (c == 0x03)
		return ECANCELED;
	if (c != -1)
		printf(" (CTRL-C to abort) ");
	return 0;
}

static void dump_report_failure(int error)
{
	if (error == ECANCELED)
		printf("\nDump aborted\n");
	else if (error == ENOSPC)
		printf("\nDump failed. Partition too small.\n");
	else
		printf("\n** DUMP FAILED (ERROR %d) **\n", error);
}

// Where a dump of dumpsize bytes starts: it ends at the end of the
// partition, and the partition's first 64 KB stay. -1: it does not fit.
static off_t dump_start(const struct dumperinfo *di, uint64_t dumpsize)
{
	if (di->mediasize < (off_t)dumpsize + DUMP_RESERVE)
		return -1;
	return di->mediaoffset + di->mediasize - 1024 - (off_t)dumpsize;
}

static int foreach_chunk(void)
{
	int n = 0;
	for (int i = 0; dump_avail[i] != 0 || dump_avail[i + 1] != 0; i += 2) {
		if (i + 1 >= (int)nitems(dump_avail) || n == DUMPSYS_MAXCHUNKS)
			break;
		chunks[n].start = dump_avail[i];
		chunks[n].size = (uint64_t)dump_avail[i + 1] - dump_avail[i];
		n++;
	}
	return n;
}

static int buf_flush(struct dumperinfo *di)
{
	if (fragsz == 0)
		return 0;
	int error = dump_write(di, buffer, 0, dumplo, sizeof(buffer));
	dumplo += sizeof(buffer);
	fragsz = 0;
	return error;
}

static int buf_write(struct dumperinfo *di, const uint8_t *p, size_t sz)
{
	while (sz > 0) {
		size_t len = sizeof(buffer) - fragsz;
		if (len > sz)
			len = sz;
		memcpy(buffer + fragsz, p, len);
		fragsz += len;
		p += len;
		sz -= len;
		if (fragsz == sizeof(buffer)) {
			int error = dump_write(di, buffer, 0, dumplo, sizeof(buffer));
			if (error)
				return error;
			dumplo += sizeof(buffer);
			fragsz = 0;
		}
	}
	return 0;
}

static int cb_dumpdata(struct dumperinfo *di, int seqnr, const struct dump_chunk *c)
{
	uint64_t pgs = c->size / PAGE_SIZE;
	vm_paddr_t pa = c->start;
	uint64_t left = c->size;
	uint64_t since_report = 0;
	int error = 0;
	printf("  chunk %d: %dMB (%d pages)", seqnr, (int)(pgs / 256), (int)pgs);
	while (left > 0) {
		size_t sz = left < DUMP_PIECE ? (size_t)left : DUMP_PIECE;
		// Physical memory is the memory window's.
		error = dump_write(di, (void *)phystov_direct(pa), 0, dumplo, sz);
		if (error)
			break;
		dumplo += sz;
		pa += sz;
		left -= sz;
		since_report += sz;
		if (since_report >= (16u << 20)) {
			printf(" %jd", (intmax_t)left);
			since_report = 0;
		}
		error = dump_poll_console();
		if (error)
			break;
	}
	printf(" ... %s\n", error ? "fail" : "ok");
	return error;
}

static void full_dumpsys(struct dumperinfo *di, int live)
{
	struct kerneldumpheader kdh;
	uint8_t ehdr[ELF_HDR_SIZE];
	uint8_t phdr[ELF_PHDR_SIZE];
	int error = 0;

	int n = foreach_chunk();
	size_t hdrsz = ELF_HDR_SIZE + ELF_PHDR_SIZE * (size_t)n;
	uint64_t hdrsz_rounded = round_page(hdrsz);
	uint64_t dumpsize = hdrsz_rounded;
	for (int i = 0; i < n; i++)
		dumpsize += chunks[i].size;

	dumplo = dump_start(di, dumpsize);
	if (dumplo < 0) {
		error = ENOSPC;
		goto fail;
	}
	fragsz = 0;
	fileofs = (off_t)hdrsz_rounded;

	mkdumpheader(&kdh, KERNELDUMP_ARM_VERSION, dumpsize, di->blocksize, KERNELDUMPMAGIC, live);
	printf("Dumping %llu MB (%d chunks)\n", (unsigned long long)(dumpsize >> 20), n);

	error = dump_write(di, kdh.kdh_bytes, 0, dumplo, sizeof(kdh.kdh_bytes));
	if (error)
		goto fail;
	dumplo += sizeof(kdh.kdh_bytes);

	// ELF header: a 32-bit little-endian ARM core file.
	bzero(ehdr, sizeof(ehdr));
	ehdr[0] = 0x7f;
	ehdr[1] = 'E';
	ehdr[2] = 'L';
	ehdr[3] = 'F';
	ehdr[4] = 1;          // 32-bit
	ehdr[5] = 1;          // little-endian
	ehdr[6] = 1;          // identification version
	ehdr[7] = 0xff;       // OS ABI: standalone
	le16enc(ehdr + 16, 4);  // core
	le16enc(ehdr + 18, 40); // ARM
	le32enc(ehdr + 20, 0);
	le32enc(ehdr + 24, 0);
	le32enc(ehdr + 28, (uint32_t)ELF_HDR_SIZE);
	le32enc(ehdr + 32, 0);
	le32enc(ehdr + 36, 0);
	le16enc(ehdr + 40, (uint16_t)ELF_HDR_SIZE);
	le16enc(ehdr + 42, (uint16_t)ELF_PHDR_SIZE);
	le16enc(ehdr + 44, (uint16_t)n);
	le16enc(ehdr + 46, 40);
	le16enc(ehdr + 48, 0);
	le16enc(ehdr + 50, 0);
	error = buf_write(di, ehdr, sizeof(ehdr));
	if (error)
		goto fail;

	for (int i = 0; i < n; i++) {
		bzero(phdr, sizeof(phdr));
		le32enc(phdr + 0, 1);                          // loadable
		le32enc(phdr + 4, (uint32_t)fileofs);
		le32enc(phdr + 8, chunks[i].start);            // virtual = physical
		le32enc(phdr + 12, chunks[i].start);
		le32enc(phdr + 16, (uint32_t)chunks[i].size);
		le32enc(phdr + 20, (uint32_t)chunks[i].size);
		le32enc(phdr + 24, 4);                         // readable
		le32enc(phdr + 28, PAGE_SIZE);
		fileofs += (off_t)chunks[i].size;
		error = buf_write(di, phdr, sizeof(phdr));
		if (error)
			goto fail;
	}
	error = buf_flush(di);
	if (error)
		goto fail;

	// The data starts at the page-rounded header size.
	dumplo += (off_t)(hdrsz_rounded - roundup(hdrsz, sizeof(buffer)));

	for (int i = 0; i < n; i++) {
		error = cb_dumpdata(di, i, &chunks[i]);
		if (error)
			goto fail;
	}

	error = dump_write(di, kdh.kdh_bytes, 0, dumplo, sizeof(kdh.kdh_bytes));
	if (error)
		goto fail;
	dump_write(di, nullptr, 0, 0, 0);
	printf("\nDump complete\n");
	return;

fail:
	dump_report_failure(error);
}

// The minidump: a header page, the message buffer, the page bitmap, the
// kernel page tables and the pages they map.
//
// The hosted machine builds no kernel page tables: its memory window maps
// all RAM at KERNBASE, so the kernel space is the window and each of its
// megabytes reads as a section mapping that megabyte of RAM.
static constexpr char MINIDUMP_MAGIC[] = "minidump Velmora/arm";
static constexpr size_t MINIDUMP_MAGIC_LEN = 24;
static constexpr uint32_t MINIDUMP_VERSION = 1;
static constexpr uint32_t L2_L_PAGES = 16;               // a large page spans 16 entries
static constexpr uint32_t MINIDUMP_PTE_BITS = 0x552;     // synthesized small pages: kernel read/write
static constexpr uint64_t MINIDUMP_REPORT = 4u << 20;

static_assert(sizeof(MINIDUMP_MAGIC) <= MINIDUMP_MAGIC_LEN, "minidump magic fits its field");

static uint8_t md_page[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
static off_t md_dumplo;
static vm_paddr_t md_frag_pa;       // physical run collected in the dump window
static size_t md_fragsz;
static uint64_t md_progress;        // bytes still to write
static uint64_t md_counter;         // bytes since the last report

static vm_offset_t kernel_vm_end_hosted(void)
{
	return KERNBASE + roundup((vm_offset_t)physmem * PAGE_SIZE, L1_S_SIZE);
}

// The kernel's first-level descriptor for the megabyte at va.
static uint32_t kernel_pde(vm_offset_t va)
{
	if (va < KERNBASE || va >= kernel_vm_end_hosted())
		return 0;
	return (vtophys_direct(va) & L1_S_FRAME) | L1_TYPE_S;
}

void minidump_mark_l2(const uint32_t *l2)
{
	for (uint32_t i = 0; i < L2_ENTRIES; i++) {
		uint32_t pte = l2[i];
		if ((pte & L2_TYPE_MASK) == L2_TYPE_S) {
			vm_paddr_t pa = pte & L2_S_FRAME;
			if (is_dumpable(pa))
				dump_add_page(pa);
		} else if ((pte & L2_TYPE_MASK) == L2_TYPE_L) {
			vm_paddr_t pa = pte & L2_L_FRAME;
			for (uint32_t k = 0; k < L2_L_PAGES; k++, pa += PAGE_SIZE)
				if (is_dumpable(pa))
					dump_add_page(pa);
			// The walk goes on with the entry after the large page's 16.
			i += L2_L_PAGES - 1;
		}
	}
}

// One device write at the dump position, with the progress report and the
// console poll that follow every piece.
static int md_device_write(struct dumperinfo *di, void *va, vm_paddr_t pa, size_t len)
{
	int error = dump_write(di, va, pa, md_dumplo, len);
	if (error)
		return error;
	md_dumplo += (off_t)len;
	md_progress = md_progress > len ? md_progress - len : 0;
	md_counter += len;
	if (md_counter >= MINIDUMP_REPORT) {
		printf(" %lld", (long long)((md_progress / PAGE_SIZE + 255) / 256));
		md_counter = 0;
	}
	return dump_poll_console();
}

static int blk_flush(struct dumperinfo *di)
{
	if (md_fragsz == 0)
		return 0;
	size_t len = md_fragsz;
	md_fragsz = 0;
	return md_device_write(di, nullptr, md_frag_pa, len);
}

// Writes len bytes from a kernel virtual address or from physical memory.
// Physical bytes collect in the dump window (a physically contiguous run of
// at most 64 KB, written by the device from the window) until it is full or
// the next bytes do not follow on.
static int blk_write(struct dumperinfo *di, const void *va, vm_paddr_t pa, size_t len, bool physical)
{
	int error;
	if (va != nullptr && physical) {
		printf("cant have both va and pa!\n");
		return EINVAL;
	}
	if (!physical) {
		error = blk_flush(di);
		if (error)
			return error;
		const uint8_t *p = (const uint8_t *)va;
		while (len > 0) {
			size_t n = len < DUMP_PIECE ? len : DUMP_PIECE;
			error = md_device_write(di, (void *)p, 0, n);
			if (error)
				return error;
			p += n;
			len -= n;
		}
		return 0;
	}
	while (len > 0) {
		if (md_fragsz > 0 && md_frag_pa + md_fragsz != pa) {
			error = blk_flush(di);
			if (error)
				return error;
		}
		if (md_fragsz == 0)
			md_frag_pa = pa;
		size_t n = DUMP_PIECE - md_fragsz;
		if (n > len)
			n = len;
		md_fragsz += n;
		pa += (vm_paddr_t)n;
		len -= n;
		if (md_fragsz == DUMP_PIECE) {
			error = blk_flush(di);
			if (error)
				return error;
		}
	}
	return 0;
}

static int blk_write_cont(struct dumperinfo *di, vm_paddr_t pa, size_t len)
{
	int error = blk_write(di, nullptr, pa, len, true);
	return error ? error : blk_flush(di);
}

// One megabyte's block of synthesized or zero entries from the staging page.
static int md_write_pt_block(struct dumperinfo *di, uint32_t pde)
{
	bzero(md_page, L2_TABLE_SIZE_REAL);
	if ((pde & L1_TYPE_MASK) == L1_TYPE_S)
		for (uint32_t i = 0; i < L2_ENTRIES; i++)
			le32enc(md_page + 4 * i, ((pde & L1_S_FRAME) + i * PAGE_SIZE) | MINIDUMP_PTE_BITS);
	int error = blk_write(di, md_page, 0, L2_TABLE_SIZE_REAL, false);
	return error ? error : blk_flush(di);
}

static int md_write_page_tables(struct dumperinfo *di, vm_offset_t kend)
{
	vm_paddr_t run_pa = 0;
	size_t run_len = 0;
	int error = 0;
	for (vm_offset_t va = KERNBASE; va < kend; va += L1_S_SIZE) {
		uint32_t pde = kernel_pde(va);
		if ((pde & L1_TYPE_MASK) == L1_TYPE_C) {
			// Second-level tables that follow one another go in one write.
			vm_paddr_t pa = pde & L1_C_ADDR_MASK;
			if (run_len > 0 && run_pa + run_len != pa) {
				error = blk_write_cont(di, run_pa, run_len);
				run_len = 0;
				if (error)
					return error;
			}
			if (run_len == 0)
				run_pa = pa;
			run_len += L2_TABLE_SIZE_REAL;
			continue;
		}
		if (run_len > 0) {
			error = blk_write_cont(di, run_pa, run_len);
			run_len = 0;
			if (error)
				return error;
		}
		error = md_write_pt_block(di, pde);
		if (error)
			return error;
	}
	return run_len > 0 ? blk_write_cont(di, run_pa, run_len) : 0;
}

// Calls fn(physical address) for every marked page in ascending order; stops
// at the first error.
template <typename F> static int foreach_marked_page(F fn)
{
	for (uint32_t w = 0; w < vm_page_dump_size / 4; w++) {
		uint32_t bits = vm_page_dump[w];
		while (bits != 0) {
			uint32_t bit = (uint32_t)__builtin_ctz(bits);
			bits &= bits - 1;
			int error = fn(((vm_paddr_t)w * 32 + bit) * PAGE_SIZE);
			if (error)
				return error;
		}
	}
	return 0;
}

static int md_write_pages(struct dumperinfo *di)
{
	int error = foreach_marked_page([di](vm_paddr_t pa) { return blk_write(di, nullptr, pa, PAGE_SIZE, true); });
	return error ? error : blk_flush(di);
}

void minidumpsys(struct dumperinfo *di, int live)
{
	struct kerneldumpheader kdh;
	int error;

	// The hosted processor has no caches to write back.
	md_counter = 0;
	md_fragsz = 0;

	// Mark the pages the kernel maps.
	vm_offset_t kend = kernel_vm_end_hosted();
	uint32_t ptesize = 0;
	for (vm_offset_t va = KERNBASE; va < kend; va += L1_S_SIZE) {
		uint32_t pde = kernel_pde(va);
		if ((pde & L1_TYPE_MASK) == L1_TYPE_S) {
			vm_paddr_t pa = pde & L1_S_FRAME;
			for (uint32_t i = 0; i < L2_ENTRIES; i++, pa += PAGE_SIZE)
				if (is_dumpable(pa))
					dump_add_page(pa);
		} else if ((pde & L1_TYPE_MASK) == L1_TYPE_C)
			minidump_mark_l2((const uint32_t *)phystov_direct(pde & L1_C_ADDR_MASK));
		ptesize += L2_TABLE_SIZE_REAL;
	}

	uint32_t msgbufsize = msgbufp != nullptr ? msgbufp->size : 0;
	uint64_t dumpsize = (uint64_t)ptesize + round_page(msgbufsize) + round_page(vm_page_dump_size);
	foreach_marked_page([&dumpsize](vm_paddr_t pa) {
		if (is_dumpable(pa))
			dumpsize += PAGE_SIZE;
		else
			dump_drop_page(pa);
		return 0;
	});
	dumpsize += PAGE_SIZE;

	md_dumplo = dump_start(di, dumpsize);
	if (md_dumplo < 0) {
		dump_report_failure(ENOSPC);
		return;
	}
	md_progress = dumpsize;

	bzero(md_page, sizeof(md_page));
	memcpy(md_page, MINIDUMP_MAGIC, sizeof(MINIDUMP_MAGIC));
	le32enc(md_page + 24, MINIDUMP_VERSION);
	le32enc(md_page + 28, msgbufsize);
	le32enc(md_page + 32, vm_page_dump_size);
	le32enc(md_page + 36, ptesize);
	le32enc(md_page + 40, (uint32_t)KERNBASE);
	mkdumpheader(&kdh, KERNELDUMP_ARM_VERSION, dumpsize, di->blocksize, KERNELDUMPMAGIC, live);

	printf("Physical memory: %u MB\n", (u_int)(((uint64_t)physmem * PAGE_SIZE) >> 20));
	printf("Dumping %llu MB:", (unsigned long long)(dumpsize >> 20));

	error = dump_write(di, kdh.kdh_bytes, 0, md_dumplo, sizeof(kdh.kdh_bytes));
	if (error)
		goto fail;
	md_dumplo += sizeof(kdh.kdh_bytes);

	error = blk_write(di, md_page, 0, PAGE_SIZE, false);
	if (error)
		goto fail;
	// The message-buffer region: the text, the ring header after it.
	if (msgbufsize > 0) {
		error = blk_write(di, (const void *)(uintptr_t)msgbufp->buffer, 0, round_page(msgbufsize), false);
		if (error)
			goto fail;
	}
	error = blk_write(di, vm_page_dump, 0, round_page(vm_page_dump_size), false);
	if (error)
		goto fail;
	error = md_write_page_tables(di, kend);
	if (error)
		goto fail;
	error = md_write_pages(di);
	if (error)
		goto fail;

	error = dump_write(di, kdh.kdh_bytes, 0, md_dumplo, sizeof(kdh.kdh_bytes));
	if (error)
		goto fail;
	dump_write(di, nullptr, 0, 0, 0);
	printf("\nDump complete\n");
	return;

fail:
	dump_report_failure(error);
}

void dumpsys(struct dumperinfo *di, int live)
{
	if (do_minidump)
		minidumpsys(di, live);
	else
		full_dumpsys(di, live);
}
