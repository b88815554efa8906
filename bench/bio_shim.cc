// Kernel side of bench_bio: a malloc memory disk of 4 KiB sectors opened
// through the VFS class, read a 64 KiB block at a time with bread, each
// buffer given back invalid so that every read reaches the disk.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kt_md.h"

namespace {
kt_md bio_disk;
}

namespace {
int setup_error = -1;
unsigned setup_size;

// The unit is made from a kernel process of its own: the start-up's thread
// holds what the storage graph's threads wait for.
void bio_setup_proc(void *)
{
	int error = kt_md_setup(bio_disk, (off_t)setup_size, false, 4096);
	// Every sector written once, so that reads copy real bytes.
	char *chunk = (char *)malloc(65536, M_TEMP, M_WAITOK);
	for (int i = 0; i < 65536; i++)
		chunk[i] = (char)(i * 7);
	for (unsigned off = 0; off < setup_size && error == 0; off += 65536)
		error = g_write_data(bio_disk.cp, (off_t)off, chunk, 65536);
	free(chunk, M_TEMP);
	setup_error = error;
	wakeup(&setup_error);
	kthread_exit(0);
}

// Reads the block of 64 KiB at index blk into *sum, the sum of a few of
// its bytes.
int bio_read_block(unsigned blk, int *sum)
{
	struct buf *bp;
	int error = bread(bio_disk.vp, (int64_t)blk * 128, 65536, nullptr, &bp);
	*sum = error == 0 ? bp->b_data[0] + bp->b_data[65535] : -1;
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	return error;
}
} // namespace

extern "C" {
int kbench_bio_setup(unsigned mediasize)
{
	setup_size = mediasize;
	if (kthread_create(bio_setup_proc, nullptr, nullptr, 0, 0, "kbenchbio") != 0)
		return ENOMEM;
	while (setup_error < 0)
		tsleep(&setup_error, 0, "kbbio", hz);
	if (setup_error != 0)
		return setup_error;
	// Each read's buffer takes the next free run of pages, so the reads
	// walk all of RAM before they reuse any: the host's first touch of
	// each page of its window (a fault and a zeroing, many times dearer
	// on a host idle a while) would otherwise land in the figure. One
	// untimed walk first, as the host's side has its file's pages already.
	unsigned blocks = mediasize / 65536;
	unsigned walk = (unsigned)(((uint64_t)cnt.v_page_count * PAGE_SIZE) / 65536) + blocks;
	int sum, error = 0;
	for (unsigned i = 0; i < walk && error == 0; i++)
		error = bio_read_block(i % blocks, &sum);
	return error;
}

// Reads the block of 64 KiB at index blk; the sum of a few of its bytes.
int kbench_bio_read(unsigned blk)
{
	int sum;
	bio_read_block(blk, &sum);
	return sum;
}
}
