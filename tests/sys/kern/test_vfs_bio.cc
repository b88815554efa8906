// The buffer cache on a memory disk: sizing, getblk races, failed writes,
// the dirty-buffer thresholds, the writers' throttle, buffer memory and
// VM-backed buffers, and the halt's sync of what is still dirty.
#include "tests/ktest.h"

#include "machine/vmparam.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_vfs.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"
#include "sys/msgbuf.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_md.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

bool kt_md_open(kt_md &d, off_t mediasize, bool vmio)
{
	return kt_md_setup(d, mediasize, vmio) == 0;
}

// What the unit holds, read past the buffer cache.
void kt_md_read(kt_md &d, off_t off, void *out, int len)
{
	int error;
	void *p = g_read_data(d.cp, off, len, &error);
	KT_ASSERT_EQ(error, 0);
	memcpy(out, p, (size_t)len);
	free(p, M_GEOM);
}

// Waits up to a minute for cond, in tenths of a second.
template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 600; i++) {
		if (cond())
			return true;
		pause("ktbuf", hz / 10 > 0 ? hz / 10 : 1);
	}
	return cond();
}

void kt_fill(struct buf *bp, uint8_t seed)
{
	for (long i = 0; i < bp->b_bcount; i++)
		bp->b_data[i] = (char)(seed + i * 7);
}

bool kt_holds(const char *p, long len, uint8_t seed)
{
	for (long i = 0; i < len; i++)
		if (p[i] != (char)(seed + i * 7))
			return false;
	return true;
}

// The limits the start-up derives, for nbuf headers.
struct limits {
	int nbuf, nswbuf, hibufspace, lobufspace, maxbufmallocspace, hidirtybuffers, dirtybufthresh,
	    lodirtybuffers, lofreebuffers, hifreebuffers;
};

limits kt_sizing(long pages)
{
	int saved_nbuf = nbuf, saved_nswbuf = nswbuf;
	struct buf *saved_buf = buf, *saved_swbuf = swbuf;
	limits saved = {nbuf, nswbuf, hibufspace, lobufspace, maxbufmallocspace, hidirtybuffers, dirtybufthresh,
		lodirtybuffers, lofreebuffers, hifreebuffers};
	int saved_max = maxbufspace, saved_free = numfreebuffers, saved_dirty = numdirtybuffers;
	nbuf = 0;
	kern_vfs_bio_buffer_alloc(0, pages);
	bufinit_limits();
	limits l = {nbuf, nswbuf, hibufspace, lobufspace, maxbufmallocspace, hidirtybuffers, dirtybufthresh,
		lodirtybuffers, lofreebuffers, hifreebuffers};
	nbuf = saved_nbuf;
	nswbuf = saved_nswbuf;
	buf = saved_buf;
	swbuf = saved_swbuf;
	hibufspace = saved.hibufspace;
	lobufspace = saved.lobufspace;
	maxbufmallocspace = saved.maxbufmallocspace;
	hidirtybuffers = saved.hidirtybuffers;
	dirtybufthresh = saved.dirtybufthresh;
	lodirtybuffers = saved.lodirtybuffers;
	lofreebuffers = saved.lofreebuffers;
	hifreebuffers = saved.hifreebuffers;
	maxbufspace = saved_max;
	numfreebuffers = saved_free;
	numdirtybuffers = saved_dirty;
	return l;
}

} // namespace

KTEST(BufCache, SizingFollowsMemory)
{
	limits l = kt_sizing(32768);
	KT_EXPECT_EQ(l.nbuf, 1483);
	KT_EXPECT_EQ(l.nswbuf, 256);
	KT_EXPECT_EQ(l.hibufspace, 23642112);
	KT_EXPECT_EQ(l.lobufspace, 23576576);
	KT_EXPECT_EQ(l.maxbufmallocspace, 1182105);
	KT_EXPECT_EQ(l.hidirtybuffers, 390);
	KT_EXPECT_EQ(l.dirtybufthresh, 351);
	KT_EXPECT_EQ(l.lodirtybuffers, 195);
	KT_EXPECT_EQ(l.lofreebuffers, 87);
	KT_EXPECT_EQ(l.hifreebuffers, 174);
	// 4 MB: fifty headers, and the dirty limit halves while its threshold
	// keeps the first value.
	l = kt_sizing(1024);
	KT_EXPECT_EQ(l.nbuf, 50);
	KT_EXPECT_EQ(l.nswbuf, 16);
	KT_EXPECT_EQ(l.hidirtybuffers, 16);
	KT_EXPECT_EQ(l.dirtybufthresh, 28);
}

namespace {

struct race {
	struct vnode *vp;
	struct buf *got;
	bool had_data;
};

void kt_racer(void *arg)
{
	race *r = (race *)arg;
	struct buf *bp = getblk(r->vp, 5, 4096, 0, 0, 0);
	r->got = bp;
	r->had_data = (bp->b_flags & B_CACHE) && kt_holds(bp->b_data, 4096, 9);
	brelse(bp);
	kthread_exit(0);
}

} // namespace

KTEST(BufCache, RacingGetblksShareTheBuffer)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	struct buf *bp = getblk(d.vp, 5, 4096, 0, 0, 0);
	KT_ASSERT_TRUE(bp != nullptr);
	KT_EXPECT_FALSE(bp->b_flags & B_CACHE);
	race r = {d.vp, nullptr, false};
	kt_spawn(kt_racer, &r, PRIBIO, "ktracer");
	kt_settle();
	// The other thread waits for this one's lock on the same block.
	KT_EXPECT_TRUE(r.got == nullptr);
	kt_fill(bp, 9);
	bp->b_flags |= B_CACHE;
	bdwrite(bp);
	KT_ASSERT_TRUE(wait_for([&] { return r.got != nullptr; }));
	KT_EXPECT_EQ(r.got, bp);
	KT_EXPECT_TRUE(r.had_data);
	KT_EXPECT_EQ(incore(&d.vp->v_bufobj, 5), bp);
	KT_EXPECT_EQ(d.vp->v_bufobj.bo_clean.bv_cnt + d.vp->v_bufobj.bo_dirty.bv_cnt, 1);
}

KTEST(BufCache, AFailedWriteStaysDirty)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 64 << 10, false));
	// A block past the end of the unit: the disk refuses the write.
	struct buf *bp = getblk(d.vp, 200, 2048, 0, 0, 0);
	kt_fill(bp, 3);
	int dirty = numdirtybuffers;
	KT_EXPECT_NE(bwrite(bp), 0);
	KT_EXPECT_EQ(numdirtybuffers, dirty + 1);
	KT_ASSERT_EQ(incore(&d.vp->v_bufobj, 200), bp);
	KT_EXPECT_TRUE(bp->b_flags & B_DELWRI);
	KT_EXPECT_TRUE(bp->b_listflags & BX_VNDIRTY);
	KT_EXPECT_EQ(bp->b_queue, BQ_DIRTY);
	KT_EXPECT_TRUE(kt_holds(bp->b_data, 2048, 3));
	// A failed read is emptied instead.
	struct buf *rb;
	KT_EXPECT_NE(bread(d.vp, 300, 2048, nullptr, &rb), 0);
	brelse(rb);
	KT_EXPECT_TRUE(incore(&d.vp->v_bufobj, 300) == nullptr);
}

// The unit's last block reads whole; a block the unit's end cuts short,
// and one that starts at the end, fail and leave nothing cached, with or
// without pages, and a write there is not taken as done.
KTEST(BufCache, ABlockAtTheUnitsEndIsWholeOrFails)
{
	struct {
		bool vmio;
		int64_t blkno;         // 2048-byte blocks of a 64 KiB unit: 124 is the last
		bool whole;
	} cases[] = {
		{false, 124, true}, {false, 126, false}, {false, 128, false},
		{true, 124, true}, {true, 126, false}, {true, 128, false},
	};
	for (auto &c : cases) {
		kt_md d;
		KT_ASSERT_TRUE(kt_md_open(d, 64 << 10, c.vmio));
		char *image = (char *)malloc(2048, M_TEMP, M_WAITOK);
		for (int i = 0; i < 2048; i++)
			image[i] = (char)(0x40 + i * 7);
		KT_ASSERT_EQ(g_write_data(d.cp, (64 << 10) - 2048, image, 2048), 0);
		free(image, M_TEMP);
		// Old bytes in the buffer's memory that the device must replace.
		struct buf *bp = getblk(d.vp, c.blkno, 2048, 0, 0, 0);
		memset(bp->b_data, 0x5a, 2048);
		bp->b_flags |= B_INVAL;
		brelse(bp);
		int error = bread(d.vp, c.blkno, 2048, nullptr, &bp);
		if (c.whole) {
			KT_EXPECT_EQ(error, 0);
			KT_EXPECT_TRUE(kt_holds(bp->b_data, 2048, 0x40));
			bqrelse(bp);
			KT_EXPECT_TRUE(incore(&d.vp->v_bufobj, c.blkno) != nullptr);
			continue;
		}
		KT_EXPECT_EQ(error, EIO);
		brelse(bp);
		KT_EXPECT_TRUE(incore(&d.vp->v_bufobj, c.blkno) == nullptr);
		KT_EXPECT_EQ(bread(d.vp, c.blkno, 2048, nullptr, &bp), EIO);
		brelse(bp);
		bp = getblk(d.vp, c.blkno, 2048, 0, 0, 0);
		KT_EXPECT_FALSE(bp->b_flags & B_CACHE);
		kt_fill(bp, 9);
		int dirty = numdirtybuffers;
		KT_EXPECT_EQ(bwrite(bp), EIO);
		KT_EXPECT_EQ(numdirtybuffers, dirty + 1);
		bp = getblk(d.vp, c.blkno, 2048, 0, 0, 0);
		KT_EXPECT_TRUE(bp->b_flags & B_DELWRI);
		// Thrown away, so the syncer does not keep retrying it.
		bundirty(bp);
		bp->b_flags |= B_INVAL;
		brelse(bp);
	}
}

namespace {

// Makes n dirty 512-byte buffers of the unit, blocks from `first` on.
void kt_dirty(kt_md &d, int first, int n)
{
	for (int i = 0; i < n; i++) {
		struct buf *bp = getblk(d.vp, first + i, 512, 0, 0, 0);
		kt_fill(bp, (uint8_t)(first + i));
		bdwrite(bp);
	}
}

// Keeps the buffer daemon and the writers' throttle out of the way.
struct dirty_limits {
	int lo = lodirtybuffers, hi = hidirtybuffers, thresh = dirtybufthresh;
	dirty_limits(int nlo, int nhi, int nthresh)
	{
		lodirtybuffers = nlo;
		hidirtybuffers = nhi;
		dirtybufthresh = nthresh;
	}
	~dirty_limits()
	{
		lodirtybuffers = lo;
		hidirtybuffers = hi;
		dirtybufthresh = thresh;
	}
};

} // namespace

namespace {

struct one_bdwrite {
	int ndirty;        // the object's dirty buffers before it
	int conversions;   // other buffers it wrote
	int syncs;         // syncs of the object it asked for
	int after;         // dirty buffers once the writes are done
};

// Brings the object to ndirty dirty buffers, then delays one more write
// with the threshold at 351.
one_bdwrite kt_bdwrite_at(kt_md &d, int ndirty, int *next)
{
	struct bufobj *bo = &d.vp->v_bufobj;
	dirtybufthresh = 100000;
	while (bo->bo_dirty.bv_cnt < ndirty)
		kt_dirty(d, (*next)++, 1);
	dirtybufthresh = 351;
	int flushes = dirtybufferflushes, syncs = altbufferflushes;
	kt_dirty(d, (*next)++, 1);
	wait_for([&] { return bo->bo_numoutput == 0; });
	return {ndirty, dirtybufferflushes - flushes, altbufferflushes - syncs, bo->bo_dirty.bv_cnt};
}

} // namespace

KTEST(BufCache, DirtyThresholdsOfOneObject)
{
	KT_ASSERT_TRUE(nbuf > 420);
	dirty_limits lim(100000, 100000, 351);
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	// Above 351 a delayed write converts another into a write; above 361
	// it syncs the object instead.
	static const one_bdwrite cases[] = {
		{351, 0, 0, 352},
		{352, 1, 0, 352},
		{361, 1, 0, 361},
		{362, 0, 1, 363},
	};
	int next = 0;
	for (const one_bdwrite &c : cases) {
		one_bdwrite got = kt_bdwrite_at(d, c.ndirty, &next);
		KT_EXPECT_EQ(got.conversions, c.conversions);
		KT_EXPECT_EQ(got.syncs, c.syncs);
		KT_EXPECT_EQ(got.after, c.after);
	}
	// The converted write reached the unit.
	char sector[512];
	kt_md_read(d, 0, sector, 512);
	KT_EXPECT_TRUE(kt_holds(sector, 512, 0));
}

namespace {

struct writer {
	volatile bool returned;
};

void kt_writer(void *arg)
{
	bwillwrite();
	((writer *)arg)->returned = true;
	kthread_exit(0);
}

} // namespace

KTEST(BufCache, BwillwriteSleepsUntilTheDaemonFlushes)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	int base = numdirtybuffers;
	{
		dirty_limits lim(100000, 100000, 100000);
		kt_dirty(d, 0, 40);
	}
	// Below the limit: no wait.
	dirty_limits lim(100000, base + 41, 100000);
	writer w = {false};
	kt_spawn(kt_writer, &w, PRIBIO, "ktwriter");
	kt_settle();
	KT_EXPECT_TRUE(w.returned);
	// At the limit the writer sleeps until the daemon has written enough.
	hidirtybuffers = base + 40;
	writer w2 = {false};
	struct thread *td = kt_spawn(kt_writer, &w2, PRIBIO, "ktwriter");
	kt_settle();
	KT_ASSERT_TRUE(!w2.returned);
	KT_EXPECT_EQ(strcmp(td->td_wmesg, "flswai"), 0);
	lodirtybuffers = base + 10;
	bd_wakeup(1);
	KT_ASSERT_TRUE(wait_for([&] { return w2.returned; }));
	KT_EXPECT_TRUE(numdirtybuffers < hidirtybuffers);
}

KTEST(BufCache, AMallocBufferGrownIntoPagesKeepsItsData)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	struct buf *bp = getblk(d.vp, 8, 512, 0, 0, 0);
	KT_ASSERT_TRUE(bp->b_flags & B_MALLOC);
	KT_EXPECT_EQ(bp->b_bufsize, 512);
	int mallocspace = bufmallocspace;
	kt_fill(bp, 77);
	// Shrinking a malloc block only changes the count.
	allocbuf(bp, 300);
	KT_EXPECT_EQ(bp->b_bcount, 300);
	KT_EXPECT_EQ(bp->b_bufsize, 512);
	allocbuf(bp, 512);
	allocbuf(bp, 4096);
	KT_EXPECT_FALSE(bp->b_flags & B_MALLOC);
	KT_EXPECT_EQ(bp->b_bufsize, 4096);
	KT_EXPECT_EQ(bp->b_npages, 1);
	KT_EXPECT_EQ(bufmallocspace, mallocspace - 512);
	KT_EXPECT_TRUE(kt_holds(bp->b_data, 512, 77));
	kt_fill(bp, 78);
	KT_EXPECT_EQ(bwrite(bp), 0);
	char block[4096];
	kt_md_read(d, 8 * 512, block, 4096);
	KT_EXPECT_TRUE(kt_holds(block, 4096, 78));
}

// A header's range is an entry of the buffer map, which holds nbuf ranges
// of the usual size and no more.
KTEST(BufCache, RangesComeFromTheBufferMap)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	KT_ASSERT_TRUE(buffer_map != nullptr);
	KT_EXPECT_EQ(vm_map_size(buffer_map), (vm_size_t)nbuf * BKVASIZE);
	struct buf *bp = getblk(d.vp, 16, 8192, 0, 0, 0);
	vm_offset_t va = bp->b_kvaaddr;
	vm_offset_t lo, hi;
	vm_map_bounds(buffer_map, &lo, &hi);
	KT_EXPECT_TRUE(va >= lo && va + (vm_offset_t)bp->b_kvasize <= hi);
	vm_size_t used = vm_map_used(buffer_map);
	KT_EXPECT_TRUE(used >= (vm_size_t)bp->b_kvasize);
	struct vm_map_entry *e = nullptr;
	vm_map_lock(buffer_map);
	bool found = vm_map_lookup_entry(buffer_map, va, &e);
	vm_map_unlock(buffer_map);
	KT_EXPECT_TRUE(found);
	bp->b_flags |= B_INVAL;
	brelse(bp);
}

KTEST(BufCache, VmBackedBuffersSharePagesWithTheObject)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, true));
	struct vm_object *obj = (struct vm_object *)d.vp->v_bufobj.bo_object;
	KT_ASSERT_TRUE(obj != nullptr);
	// The disk's bytes, written around the cache.
	char *image = (char *)malloc(16384, M_TEMP, M_WAITOK);
	for (int i = 0; i < 16384; i++)
		image[i] = (char)(5 + i * 7);
	KT_ASSERT_EQ(g_write_data(d.cp, 0, image, 16384), 0);
	// Blocks of 512 bytes: block 8 is the second page; 16 sectors = 2 pages.
	struct buf *bp;
	KT_ASSERT_EQ(bread(d.vp, 8, 8192, nullptr, &bp), 0);
	KT_EXPECT_TRUE(bp->b_flags & B_VMIO);
	KT_ASSERT_EQ(bp->b_npages, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(bp->b_pages[i], vm_page_lookup(obj, 1 + (uint64_t)i));
		KT_EXPECT_EQ(bp->b_pages[i]->valid, VM_PAGE_BITS_ALL);
	}
	KT_EXPECT_EQ(memcmp(bp->b_data, image + 4096, 8192), 0);
	// Written through the buffer, the bytes are the object's.
	memset(bp->b_data, 0x5a, 8192);
	bp->b_flags |= B_RELBUF;
	bdwrite(bp);
	struct vm_page *m = vm_page_lookup(obj, 2);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ((unsigned char)((char *)phystov_direct(m->phys_addr))[100], 0x5a);
	// Another buffer over one of those pages needs no read.
	struct buf *bp2 = getblk(d.vp, 16, 4096, 0, 0, GETBLK_NOCREATE);
	KT_EXPECT_TRUE(bp2 == nullptr);
	bp2 = getblk(d.vp, 20, 2048, 0, 0, 0);
	KT_EXPECT_TRUE(bp2->b_flags & B_CACHE);
	KT_EXPECT_EQ(bp2->b_pages[0], m);
	KT_EXPECT_EQ((unsigned char)bp2->b_data[0], 0x5a);
	brelse(bp2);
	free(image, M_TEMP);
}

// The device's buffers are pages of its vnode's object, as big as the
// media; a page dirtied outside a buffer is cleaned through the buffer
// object's strategy (the device vnode has no write of its own) and
// reaches the disk.
KTEST(BufCache, ADisksObjectIsItsVnodesAndCleansThroughItsBufferObject)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, true));
	struct vm_object *obj = d.vp->v_object;
	KT_ASSERT_TRUE(obj != nullptr);
	KT_EXPECT_TRUE(d.vp->v_bufobj.bo_object == obj);
	KT_EXPECT_EQ(obj->type, OBJT_VNODE);
	KT_EXPECT_TRUE(obj->handle == d.vp);
	KT_EXPECT_EQ(obj->un_pager.vnp_size, (int64_t)(1 << 20));
	KT_EXPECT_EQ(obj->size, (uint64_t)256);
	struct buf *bp;
	KT_ASSERT_EQ(bread(d.vp, 24, 4096, nullptr, &bp), 0);
	brelse(bp);
	struct vm_page *m = vm_page_lookup(obj, 3);
	KT_ASSERT_TRUE(m != nullptr);
	memset((char *)phystov_direct(m->phys_addr), 0x3c, PAGE_SIZE);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_dirty(m);
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_set_writeable_dirty(obj);
	vm_object_page_clean(obj, 0, 0, OBJPC_SYNC);
	KT_EXPECT_EQ(m->dirty, 0);
	char sector[512];
	kt_md_read(d, 3 * 4096 + 512, sector, 512);
	bool all = true;
	for (char c : sector)
		all = all && (unsigned char)c == 0x3c;
	KT_EXPECT_TRUE(all);
}

namespace {

u_int halt_seq;

// After the sync: the progress line as printed, and the blocks on the
// disk.
void kt_halt_check(void *arg, int)
{
	kt_md *d = (kt_md *)arg;
	static char text[1024];
	console_since(halt_seq, text, sizeof(text));
	// Six to write, then none; the rounds between depend on how soon the
	// disk answers.
	bool progress = strstr(text, "\nsyncing disks... Syncing disks, buffers remaining... 6 ") != nullptr &&
	    strstr(text, "All buffers synced.\nFinal sync complete\n") != nullptr;
	KT_EXPECT_TRUE(progress);
	char sector[512];
	int ok = 0;
	for (int i = 0; i < 6; i++) {
		int error;
		void *p = g_read_data(d->cp, (off_t)i * 512, 512, &error);
		if (p == nullptr)
			continue;
		memcpy(sector, p, 512);
		free(p, M_GEOM);
		ok += kt_holds(sector, 512, (uint8_t)i);
	}
	KT_EXPECT_EQ(ok, 6);
	// The halt never returns to the harness: the case ends here.
	printf("ktest BufCache.AHaltWritesTheDirtyBuffers: %s\n", ktest_failures == 0 ? "passed" : "FAILED");
}

} // namespace

KTEST(BufCache, AHaltWritesTheDirtyBuffers)
{
	static kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
	{
		dirty_limits lim(100000, 100000, 100000);
		kt_dirty(d, 0, 6);
	}
	EVENTHANDLER_REGISTER(shutdown_post_sync, kt_halt_check, &d, SHUTDOWN_PRI_FIRST);
	halt_seq = msgbufp->write_seq;
	boot(RB_HALT);
}

// A vnode whose file system has no strategy routine: the read fails at
// once instead of leaving the buffer waiting for an I/O nobody does.
KTEST(BufCache, AReadWithoutStrategyFails)
{
	struct vnode *vp;
	KT_ASSERT_EQ(getnewvnode("ktnone", nullptr, &default_vnodeops, &vp), 0);
	vp->v_type = VREG;
	vp->v_bufobj.bo_bsize = 512;
	struct buf *bp;
	KT_EXPECT_EQ(bread(vp, 0, 512, nullptr, &bp), EOPNOTSUPP);
	KT_EXPECT_TRUE(bp->b_iostatus & BIO_IOERROR);
	brelse(bp);
	KT_EXPECT_TRUE(incore(&vp->v_bufobj, 0) == nullptr);
}

namespace {

struct holder {
	kt_md *d;
	int64_t lbn;
	bool release;  // once the flush's first pass has left only this one
	bool flushing;
	bool held;
};

// Holds a dirty block of the disk; with release, writes it back delayed
// once everything else of the disk has been written.
void kt_holder(void *arg)
{
	holder *h = (holder *)arg;
	struct bufobj *bo = &h->d->vp->v_bufobj;
	struct buf *bp = getblk(h->d->vp, h->lbn, 512, 0, 0, 0);
	kt_fill(bp, (uint8_t)(0x40 + h->lbn));
	bdirty(bp);
	h->held = true;
	for (int i = 0; h->release && i < 5000 && !(h->flushing && bo->bo_dirty.bv_cnt == 1); i++)
		pause("kthold", 1);
	while (!h->release)
		pause("kthold", 1);
	h->held = false;
	bdwrite(bp);
	kthread_exit(0);
}

} // namespace

// A block someone holds is passed over, not the end of the device's flush:
// the rest of the list is written; a waiting flush comes back for the held
// block once it is let go, and one held all along is left dirty without
// stopping the flush for good.
KTEST(BufCache, ADeviceFlushWritesPastAHeldBlockAndComesBackForIt)
{
	static const struct {
		int64_t held;
		bool release;
	} cases[] = { { 0, true }, { 3, true }, { 0, false }, { 5, false } };  // first, among, last
	dirty_limits lim(100000, 100000, 100000);
	for (const auto &c : cases) {
		kt_md d;
		KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, false));
		struct bufobj *bo = &d.vp->v_bufobj;
		holder h = { &d, c.held, c.release, false, false };
		for (int64_t i = 0; i < 6; i++)
			if (i != c.held)
				kt_dirty(d, (int)i, 1);
		kt_spawn(kt_holder, &h, PRIBIO, "ktholder");
		KT_ASSERT_TRUE(wait_for([&] { return h.held; }));
		KT_EXPECT_EQ(bo->bo_dirty.bv_cnt, 6);
		h.flushing = true;
		g_vfs_flush(bo, MNT_WAIT);
		KT_EXPECT_EQ(bo->bo_numoutput, 0);
		KT_EXPECT_EQ(bo->bo_dirty.bv_cnt, c.release ? 0 : 1);
		char sector[512];
		for (int64_t i = 0; i < 6; i++) {
			kt_md_read(d, i * 512, sector, 512);
			bool want = i != c.held || c.release;
			uint8_t seed = (uint8_t)(i == c.held ? 0x40 + i : i);
			KT_EXPECT_EQ(kt_holds(sector, 512, seed), want);
		}
		if (!c.release) {
			h.release = true;
			KT_ASSERT_TRUE(wait_for([&] { return !h.held; }));
			g_vfs_flush(bo, MNT_WAIT);
			KT_EXPECT_EQ(bo->bo_dirty.bv_cnt, 0);
		}
	}
}

namespace {

struct pip_waiter {
	struct vm_object *obj;
	bool returned;
};

void kt_pip_waiter(void *arg)
{
	auto *w = (pip_waiter *)arg;
	vm_object_pip_wait(w->obj, "ktpip");
	w->returned = true;
	kthread_exit(0);
}

} // namespace

// A buffer's I/O counts on its object's paging in flight like any pager's:
// a waiter that marked the object is woken at the end and the mark goes.
KTEST(BufCache, ABuffersPagingInFlightWakesTheObjectsWaiter)
{
	kt_md d;
	KT_ASSERT_TRUE(kt_md_open(d, 1 << 20, true));
	struct vm_object *obj = (struct vm_object *)d.vp->v_bufobj.bo_object;
	struct buf *bp;
	KT_ASSERT_EQ(bread(d.vp, 0, 8192, nullptr, &bp), 0);
	KT_ASSERT_EQ(bp->b_npages, 2);
	int base = obj->paging_in_progress;
	vfs_busy_pages(bp, 0);
	KT_EXPECT_EQ(obj->paging_in_progress, base + 2);
	pip_waiter w = {obj, false};
	kt_spawn(kt_pip_waiter, &w, PVM, "ktpip");
	kt_settle();
	KT_ASSERT_TRUE(!w.returned);
	KT_EXPECT_TRUE(obj->flags & OBJ_PIPWNT);
	vfs_unbusy_pages(bp);
	KT_EXPECT_EQ(obj->paging_in_progress, base);
	KT_ASSERT_TRUE(wait_for([&] { return w.returned; }));
	KT_EXPECT_TRUE(!(obj->flags & OBJ_PIPWNT));
	brelse(bp);
}
