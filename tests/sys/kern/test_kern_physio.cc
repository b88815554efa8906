// Raw device I/O: one pager buffer a request, pieces no larger than the
// device's largest transfer or the buffer's window, progress kept in the
// request's residual, the caller's user pages reached in place.
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_pager.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/kt_uio.h"
#include "tests/sys/kern/kt_user.h"

namespace {

constexpr uint32_t KT_RAW_SIZE = 256 * 1024;
uint8_t kt_raw_disk[KT_RAW_SIZE];
int kt_raw_pieces;
uint32_t kt_raw_len[16];
off_t kt_raw_fail_from = -1;   // pieces starting here or later fail with EIO

void kt_raw_strategy(struct bio *bp)
{
	if (kt_raw_pieces < 16)
		kt_raw_len[kt_raw_pieces] = bp->bio_bcount;
	kt_raw_pieces++;
	if (kt_raw_fail_from >= 0 && bp->bio_offset >= kt_raw_fail_from) {
		bp->bio_error = EIO;
		bp->bio_flags |= BIO_ERROR;
		bp->bio_resid = bp->bio_bcount;
		biodone(bp);
		return;
	}
	uint32_t n = 0;
	if (bp->bio_offset < (off_t)KT_RAW_SIZE) {
		n = KT_RAW_SIZE - (uint32_t)bp->bio_offset;
		if (n > bp->bio_bcount)
			n = bp->bio_bcount;
	}
	if (bp->bio_cmd == BIO_READ)
		memcpy(bp->bio_data, kt_raw_disk + bp->bio_offset, n);
	else
		memcpy(kt_raw_disk + bp->bio_offset, bp->bio_data, n);
	bp->bio_resid = bp->bio_bcount - n;
	biodone(bp);
}

struct cdevsw kt_raw_sw = {D_VERSION, SW_DISK, "ktraw", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, kt_raw_strategy, nullptr, {}};

uint8_t kt_raw_byte(uint32_t i) { return (uint8_t)(i * 7 + (i >> 9)); }

struct kt_raw_dev {
	struct cdev *dev;
	explicit kt_raw_dev(uint32_t maxio)
	{
		dev = make_dev(&kt_raw_sw, 0, 0, 0, 0600, "ktraw");
		dev->si_iosize_max = maxio;
		for (uint32_t i = 0; i < KT_RAW_SIZE; i++)
			kt_raw_disk[i] = kt_raw_byte(i);
		kt_raw_pieces = 0;
		kt_raw_fail_from = -1;
	}
	~kt_raw_dev() { destroy_dev(dev); }
};

// A request for len bytes of user memory at uva.
void kt_raw_useruio(struct uio *uio, struct iovec *iov, uvaddr_t uva, size_t len, enum uio_rw rw, off_t off)
{
	kt_sysuio(uio, iov, (void *)(uintptr_t)uva, len, rw);
	uio->uio_segflg = UIO_USERSPACE;
	uio->uio_offset = off;
}

} // namespace

KTEST(Physio, A200KbReadGoesInPiecesOfTheDevicesMaximum)
{
	struct {
		uint32_t maxio;
		size_t inpage;       // the buffer's offset in its first page
		int pieces;
		uint32_t first, last;
	} cases[] = {
		{64 * 1024, 0, 4, 65536, 8192},
		// The window is 128 KB: a buffer off a page boundary takes a page less.
		{128 * 1024, 0, 2, 131072, 73728},
		{128 * 1024, 100, 2, 126976, 77824},
	};
	int free_before = pbuf_free_count();
	for (const auto &c : cases) {
		kt_raw_dev d(c.maxio);
		uvaddr_t u = kt_umem(200 * 1024 + 2 * PAGE_SIZE);
		struct uio uio;
		struct iovec iov;
		kt_raw_useruio(&uio, &iov, u + c.inpage, 200 * 1024, UIO_READ, 4096);
		KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
		KT_EXPECT_EQ(uio.uio_resid, 0);
		KT_EXPECT_EQ(uio.uio_offset, 4096 + 200 * 1024);
		KT_EXPECT_EQ(kt_raw_pieces, c.pieces);
		KT_EXPECT_EQ(kt_raw_len[0], c.first);
		KT_EXPECT_EQ(kt_raw_len[c.pieces - 1], c.last);
		static uint8_t got[200 * 1024];
		KT_EXPECT_EQ(copyin(u + c.inpage, got, sizeof(got)), 0);
		bool same = true;
		for (uint32_t i = 0; i < sizeof(got); i++)
			same = same && got[i] == kt_raw_byte(4096 + i);
		KT_EXPECT_TRUE(same);
	}
	KT_EXPECT_EQ(pbuf_free_count(), free_before);
}

KTEST(Physio, AWriteFromUserPagesReachesTheDeviceAndLeavesTheRestOfThePage)
{
	kt_raw_dev d(64 * 1024);
	uvaddr_t u = kt_umem(3 * PAGE_SIZE);
	static uint8_t src[3 * 4096];
	for (uint32_t i = 0; i < sizeof(src); i++)
		src[i] = (uint8_t)(0xa5 ^ i);
	KT_EXPECT_EQ(copyout(src, u, sizeof(src)), 0);
	struct uio uio;
	struct iovec iov;
	kt_raw_useruio(&uio, &iov, u + 1000, 6000, UIO_WRITE, 512);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	KT_EXPECT_EQ(uio.uio_resid, 0);
	KT_EXPECT_EQ(memcmp(kt_raw_disk + 512, src + 1000, 6000), 0);
	KT_EXPECT_EQ(kt_raw_disk[511], kt_raw_byte(511));
	KT_EXPECT_EQ(kt_raw_disk[6512], kt_raw_byte(6512));
	// Reading into the middle of the pages changes only the bytes read.
	kt_raw_useruio(&uio, &iov, u + 3000, 2000, UIO_READ, 0);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	static uint8_t after[3 * 4096];
	KT_EXPECT_EQ(copyin(u, after, sizeof(after)), 0);
	bool same = true;
	for (uint32_t i = 0; i < sizeof(after); i++) {
		uint8_t want = i >= 3000 && i < 5000 ? kt_raw_disk[i - 3000] : src[i];
		same = same && after[i] == want;
	}
	KT_EXPECT_TRUE(same);
}

KTEST(Physio, EndOfDeviceErrorsAndFaultsKeepTheProgressInTheResidual)
{
	kt_raw_dev d(64 * 1024);
	uvaddr_t u = kt_umem(200 * 1024);
	struct uio uio;
	struct iovec iov;
	// At the end: nothing done, 0, the residual as it was.
	kt_raw_useruio(&uio, &iov, u, 8192, UIO_READ, KT_RAW_SIZE);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	KT_EXPECT_EQ(uio.uio_resid, 8192);
	KT_EXPECT_EQ(uio.uio_offset, (off_t)KT_RAW_SIZE);
	// Across the end: what the device had, then 0.
	kt_raw_pieces = 0;
	kt_raw_useruio(&uio, &iov, u, 100 * 1024, UIO_READ, KT_RAW_SIZE - 70 * 1024);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	KT_EXPECT_EQ(uio.uio_resid, 30 * 1024);
	KT_EXPECT_EQ(kt_raw_pieces, 3);
	// A failing second piece: the device's error, the first piece counted.
	kt_raw_fail_from = 64 * 1024;
	kt_raw_useruio(&uio, &iov, u, 100 * 1024, UIO_READ, 0);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), EIO);
	KT_EXPECT_EQ(uio.uio_resid, 36 * 1024);
	KT_EXPECT_EQ(uio.uio_offset, 64 * 1024);
	kt_raw_fail_from = -1;
	// User memory that is not there: EFAULT, the device not asked.
	kt_raw_pieces = 0;
	kt_raw_useruio(&uio, &iov, 0xbf000000u, 4096, UIO_READ, 0);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), EFAULT);
	KT_EXPECT_EQ(kt_raw_pieces, 0);
	KT_EXPECT_EQ(uio.uio_resid, 4096);
	// A range that wraps past the top of the 32-bit space.
	kt_raw_useruio(&uio, &iov, 0xfffff000u, 8192, UIO_WRITE, 0);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), EFAULT);
	KT_EXPECT_EQ(kt_raw_pieces, 0);
}

KTEST(Physio, ASmallMaximumIsRaisedWithOneLine)
{
	kt_raw_dev d(512);
	static uint8_t buf[4096];
	struct uio uio;
	struct iovec iov;
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	kt_sysuio(&uio, &iov, buf, sizeof(buf), UIO_READ);
	uio.uio_offset = 0;
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	KT_EXPECT_EQ(d.dev->si_iosize_max, DFLTPHYS);
	KT_EXPECT_EQ(kt_raw_pieces, 1);
	KT_EXPECT_EQ(memcmp(buf, kt_raw_disk, sizeof(buf)), 0);
	static char text[4096];
	kt_msgbuf_since(seq, text, sizeof(text));
	KT_EXPECT_TRUE(strstr(text, "ktraw si_iosize_max=512, using DFLTPHYS.\n") != nullptr);
	kt_sysuio(&uio, &iov, buf, sizeof(buf), UIO_READ);
	KT_EXPECT_EQ(physio(d.dev, &uio, 0), 0);
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(fd);
	const char *first = strstr(text, "using DFLTPHYS");
	KT_EXPECT_TRUE(first != nullptr && strstr(first + 1, "using DFLTPHYS") == nullptr);
}

// Pool bookkeeping: a counter at 0 stops trypbuf with buffers free; a
// release moves the counter and the free count back.
KTEST(Physio, PagerBuffersCountTheirConsumers)
{
	int free_before = pbuf_free_count();
	int counter = 1;
	struct buf *bp = trypbuf(&counter);
	KT_EXPECT_TRUE(bp != nullptr);
	KT_EXPECT_EQ(counter, 0);
	KT_EXPECT_EQ(pbuf_free_count(), free_before - 1);
	KT_EXPECT_TRUE(trypbuf(&counter) == nullptr);
	KT_EXPECT_EQ(bp->b_kvasize, (int)MAXPHYS);
	KT_EXPECT_TRUE(bp->b_kvaaddr >= swapbkva && bp->b_kvaaddr + MAXPHYS <= swapbkva + (vm_offset_t)nswbuf * MAXPHYS);
	relpbuf(bp, &counter);
	KT_EXPECT_EQ(counter, 1);
	KT_EXPECT_EQ(pbuf_free_count(), free_before);
	KT_EXPECT_EQ(vnode_pbuf_freecnt, nswbuf / 2 + 1);
	KT_EXPECT_EQ(cluster_pbuf_freecnt, nswbuf / 2);
}
