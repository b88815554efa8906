// I/O moves, copies by space, hash tables and stack records.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/ktest.h"

namespace {

// The uio holds 13 bytes in pieces of 3, 0 and 10. Moving 10 with UIO_READ copies from src into
// the pieces: 3 land in a, the empty piece takes none, and 7 land in c. That leaves 13 - 10 = 3
// bytes, seen both in uio_resid and in the length of the last piece, because uiomove updates the
// iovec array in place.
KTEST(Subr, UiomoveAcrossPieces)
{
	char a[3], b[0 + 1], c[10];
	struct iovec iov[3] = { { a, sizeof(a) }, { b, 0 }, { c, sizeof(c) } };
	struct uio uio = { iov, 3, 0, 13, UIO_SYSSPACE, UIO_READ, nullptr };
	char src[] = "abcdefghij";
	KT_ASSERT_EQ(uiomove(src, 10, &uio), 0);
	KT_EXPECT_EQ(uio.uio_resid, 3);
	KT_EXPECT_EQ(uio.uio_offset, 10);
	KT_EXPECT_EQ(memcmp(a, "abc", 3), 0);
	KT_EXPECT_EQ(memcmp(c, "defghij", 7), 0);
	KT_EXPECT_EQ(iov[2].iov_len, 3u);       // the empty piece was stepped over
	KT_EXPECT_EQ(uio.uio_iovcnt, 1);

	char dst[4] = {};
	char in[] = "wxyz";
	struct iovec wi = { in, 4 };
	// UIO_WRITE turns the direction round: the pieces are now the source and the kernel buffer dst
	// is filled.
	struct uio w = { &wi, 1, 0, 4, UIO_SYSSPACE, UIO_WRITE, nullptr };
	KT_ASSERT_EQ(uiomove(dst, 4, &w), 0);
	KT_EXPECT_EQ(memcmp(dst, "wxyz", 4), 0);

	// A user piece faults until user memory exists.
	struct iovec ui = { (void *)(uintptr_t)0x1000, 4 };
	struct uio u = { &ui, 1, 0, 4, UIO_USERSPACE, UIO_READ, nullptr };
	KT_EXPECT_EQ(uiomove(src, 4, &u), EFAULT);
}

// The offset in the uio picks the starting point in a 10-byte buffer. At 10 the call succeeds and
// moves nothing; at 4 it moves the 6 bytes left, although the uio has room for 16.
KTEST(Subr, UiomoveFrombufOffsets)
{
	char buf[] = "0123456789";
	char out[16] = {};
	struct iovec iov = { out, sizeof(out) };
	struct uio uio = { &iov, 1, 10, 16, UIO_SYSSPACE, UIO_READ, nullptr };
	KT_EXPECT_EQ(uiomove_frombuf(buf, 10, &uio), 0);
	KT_EXPECT_EQ(uio.uio_resid, 16);          // offset at the end: nothing moves
	uio.uio_offset = 4;
	KT_EXPECT_EQ(uiomove_frombuf(buf, 10, &uio), 0);
	KT_EXPECT_EQ(memcmp(out, "456789", 6), 0);
	uio.uio_offset = -1;
	KT_EXPECT_EQ(uiomove_frombuf(buf, 10, &uio), EINVAL);
	// A positive offset of 2^33 does not fit in 32 bits, so it is refused instead of being cut
	// down to 0. The cast comes before the shift because shifting a plain int by 33 is undefined.
	uio.uio_offset = (off_t)1 << 33;
	KT_EXPECT_EQ(uiomove_frombuf(buf, 10, &uio), EINVAL);
}

KTEST(Subr, CopiesBySpace)
{
	char dst[8];
	KT_EXPECT_EQ(copyinfrom("abc", dst, 4, UIO_SYSSPACE), 0);
	KT_EXPECT_STREQ(dst, "abc");
	size_t done = 0;
	KT_EXPECT_EQ(copyinstrfrom("hello", dst, sizeof(dst), &done, UIO_SYSSPACE), 0);
	// The count includes the terminator, 5 + 1 = 6. In the next call the string does not fit in 4
	// bytes, and the count reports the 4 that were copied.
	KT_EXPECT_EQ(done, (size_t)6);
	KT_EXPECT_EQ(copyinstrfrom("toolongtext", dst, 4, &done, UIO_SYSSPACE), ENAMETOOLONG);
	KT_EXPECT_EQ(done, (size_t)4);
	KT_EXPECT_EQ(copyinfrom((void *)(uintptr_t)0x1000, dst, 4, UIO_USERSPACE), EFAULT);
	struct uio *uio;
	// The piece count has to be refused before the array is read, since reading user address
	// 0x1000 would give EFAULT and not EINVAL. The pointer starts uninitialised, so the null seen
	// below must have been stored by copyinuio.
	KT_EXPECT_EQ(copyinuio(0x1000, 1025, &uio), EINVAL);
	KT_EXPECT_TRUE(uio == nullptr);
}

LIST_HEAD(head, elem);
struct elem {
	LIST_ENTRY(elem) link;
};

KTEST(Subr, HashTables)
{
	// The bucket count is rounded down to a power of two and the mask is one less: 1000 elements
	// give 512 buckets and mask 511.
	struct { int elements; u_long mask; } pow2[] = { { 1, 0 }, { 2, 1 }, { 1000, 511 }, { 1024, 1023 } };
	for (auto &c : pow2) {
		u_long mask = 99;
		struct head *t = (struct head *)hashinit(c.elements, M_TEMP, &mask);
		KT_EXPECT_EQ(mask, c.mask);
		for (u_long i = 0; i <= mask; i++)
			KT_EXPECT_TRUE(LIST_EMPTY(&t[i]));
		hashdestroy(t, M_TEMP, mask);
	}
	// The size is a prime from a fixed set, the largest not above the request: 100 gives 61,
	// though 97 is prime too, 12 falls back to 1, and 100000 stops at 32749.
	struct { int elements; u_long size; } primes[] = { { 1, 1 }, { 12, 1 }, { 13, 13 }, { 100, 61 },
		{ 8192, 8191 }, { 100000, 32749 } };
	for (auto &c : primes) {
		u_long n = 0;
		void *t = phashinit(c.elements, M_TEMP, &n);
		KT_EXPECT_EQ(n, c.size);
		free(t, M_TEMP);
	}
}

KTEST_BOOT(Subr, HashDestroyRefusesNonEmpty, { nullptr, {}, "hashdestroy: hash not empty" })
{
	u_long mask;
	struct head *t = (struct head *)hashinit(4, M_TEMP, &mask);
	static struct elem e;
	// The element goes into bucket 1, so finding bucket 0 empty is not enough for the check to
	// pass.
	LIST_INSERT_HEAD(&t[1], &e, link);
	hashdestroy(t, M_TEMP, mask);
}

KTEST(Subr, StackRecords)
{
	struct stack *st = stack_create();
	for (int i = 0; i < STACK_MAX; i++)
		KT_EXPECT_EQ(stack_put(st, (vm_offset_t)(0x1000 + i)), 0);
	// A full record refuses another address with -1 and stays as it was: the depth is still
	// STACK_MAX and the last slot keeps its own address.
	KT_EXPECT_EQ(stack_put(st, 0x9999), -1);
	KT_EXPECT_EQ(st->depth, STACK_MAX);
	KT_EXPECT_EQ(st->pcs[STACK_MAX - 1], 0x1000u + STACK_MAX - 1);
	struct stack copy;
	stack_copy(st, &copy);
	KT_EXPECT_EQ(copy.depth, STACK_MAX);
	stack_zero(st);
	KT_EXPECT_EQ(st->depth, 0);
	stack_destroy(st);
}

// Saves the stack from inside itself: the first entry returns into it.
__attribute__((noinline, used)) void kt_stack_probe(struct sbuf *sb)
{
	struct stack st;
	stack_save(&st);
	stack_sbuf_print(sb, &st);
	__asm__ volatile("" ::: "memory");     // keeps the call from being a tail call
}

KTEST(Subr, StackPrintNamesTheFunctionsOfTheAddresses)
{
	static char buf[2048];
	struct sbuf sb;
	sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
	kt_stack_probe(&sb);
	sbuf_finish(&sb);
	const char *text = sbuf_data(&sb);
	KT_EXPECT_EQ(strncmp(text, "#0 ", 3), 0);
	// The match stops at "+0x" because the offset within the function depends on how the code was
	// generated.
	KT_EXPECT_TRUE(strstr(text, " at kt_stack_probe+0x") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "\n#1 ") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "Unknown func") == nullptr);
}

// Two shared holds keep an exclusive try out; with one of them dropped, the sole holder can
// upgrade. The recursive exclusive hold is released once before the downgrade, which leaves one
// shared hold. The try adds a second, so two shared unlocks are needed before the lock counts as
// unlocked and can be destroyed.
KTEST(Subr, SxHolds)
{
	struct sx lock;
	sx_init(&lock, "test sx");
	sx_slock(&lock);
	sx_slock(&lock);
	KT_EXPECT_EQ(sx_try_xlock(&lock), 0);
	sx_assert(&lock, SA_SLOCKED);
	sx_sunlock(&lock);
	KT_EXPECT_EQ(sx_try_upgrade(&lock), 1);
	KT_EXPECT_TRUE(sx_xlocked(&lock));
	sx_xlock(&lock);                  // the owner recurses
	sx_assert(&lock, SA_XLOCKED | SA_RECURSED);
	sx_xunlock(&lock);
	sx_downgrade(&lock);
	KT_EXPECT_EQ(sx_try_slock(&lock), 1);
	sx_sunlock(&lock);
	sx_sunlock(&lock);
	sx_assert(&lock, SA_UNLOCKED);
	sx_destroy(&lock);
}


} // namespace
