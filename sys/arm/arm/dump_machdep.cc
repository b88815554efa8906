// The crash dump writer: every physical range of dump_avail as an ELF core
// file, framed by the kernel dump header at its start and its end, in the
// last bytes of the dump partition.
#include "sys/arm/include/machdep.h"
#include "sys/arm/include/vmparam.h"
#include "sys/errno.h"
#include "sys/kerneldump.h"
#include "sys/param.h"
#include "sys/systm.h"

// The minidump needs the kernel page tables, which the hosted machine does
// not build: the full dump is the one kind written.
int do_minidump;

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

static void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v)
{
	put16(p, (uint16_t)v);
	put16(p + 2, (uint16_t)(v >> 16));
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
		int c2 = cncheckc();
		if (c2 == 0x03) {
			error = ECANCELED;
			break;
		}
		if (c2 != -1)
			printf(" (CTRL-C to abort) ");
	}
	printf(" ... %s\n", error ? "fail" : "ok");
	return error;
}

void dumpsys(struct dumperinfo *di, int live)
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

	// The dump ends at the end of the partition; its first 64 KB stay.
	if (di->mediasize < (off_t)dumpsize + DUMP_RESERVE) {
		error = ENOSPC;
		goto fail;
	}
	dumplo = di->mediaoffset + di->mediasize - 1024 - (off_t)dumpsize;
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
	put16(ehdr + 16, 4);  // core
	put16(ehdr + 18, 40); // ARM
	put32(ehdr + 20, 0);
	put32(ehdr + 24, 0);
	put32(ehdr + 28, (uint32_t)ELF_HDR_SIZE);
	put32(ehdr + 32, 0);
	put32(ehdr + 36, 0);
	put16(ehdr + 40, (uint16_t)ELF_HDR_SIZE);
	put16(ehdr + 42, (uint16_t)ELF_PHDR_SIZE);
	put16(ehdr + 44, (uint16_t)n);
	put16(ehdr + 46, 40);
	put16(ehdr + 48, 0);
	put16(ehdr + 50, 0);
	error = buf_write(di, ehdr, sizeof(ehdr));
	if (error)
		goto fail;

	for (int i = 0; i < n; i++) {
		bzero(phdr, sizeof(phdr));
		put32(phdr + 0, 1);                          // loadable
		put32(phdr + 4, (uint32_t)fileofs);
		put32(phdr + 8, chunks[i].start);            // virtual = physical
		put32(phdr + 12, chunks[i].start);
		put32(phdr + 16, (uint32_t)chunks[i].size);
		put32(phdr + 20, (uint32_t)chunks[i].size);
		put32(phdr + 24, 4);                         // readable
		put32(phdr + 28, PAGE_SIZE);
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
	if (error == ECANCELED)
		printf("\nDump aborted\n");
	else if (error == ENOSPC)
		printf("\nDump failed. Partition too small.\n");
	else
		printf("\n** DUMP FAILED (ERROR %d) **\n", error);
}
