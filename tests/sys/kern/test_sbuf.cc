// Safe string buffers: fixed and growing storage, overflow and finishing,
// and the fillers from user space.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

KTEST(Sbuf, ExtendSizeRule)
{
	static const struct {
		int request, size;
	} cases[] = {
		{ 0, 16 }, { 1, 16 }, { 16, 16 }, { 17, 32 }, { 2048, 2048 },
		{ 2049, 4096 }, { 4096, 4096 }, { 4097, 8192 }, { 8193, 12288 },
		{ 12289, 16384 }, { INT32_MAX, -1 },
	};

	for (const auto &c : cases) {
		if (sbuf_extendsize(c.request) != c.size) {
			ktest_fail(__FILE__, __LINE__, "sbuf_extendsize(%d)", c.request);
			printf("    got %d, want %d\n", sbuf_extendsize(c.request), c.size);
		}
	}
}

// Size 8 holds 7 characters; the eighth overflows, and finishing stores the
// NUL after the seventh and clears the overflow.
KTEST(Sbuf, FixedBufferOverflowAndFinish)
{
	char storage[8];
	struct sbuf sb, *s;

	memset(storage, 'x', sizeof(storage));
	s = sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_ASSERT_EQ(s, &sb);
	KT_EXPECT_EQ(sbuf_cat(s, "1234567"), 0);
	KT_EXPECT_EQ(sbuf_len(s), 7);
	KT_EXPECT_FALSE(sbuf_overflowed(s));
	KT_EXPECT_EQ(sbuf_putc(s, '8'), -1);
	KT_EXPECT_TRUE(sbuf_overflowed(s));
	KT_EXPECT_EQ(sbuf_len(s), -1);

	// Every append is refused once overflowed, changing nothing.
	KT_EXPECT_EQ(sbuf_cat(s, "a"), -1);
	KT_EXPECT_EQ(sbuf_bcat(s, "a", 1), -1);
	KT_EXPECT_EQ(sbuf_putc(s, 'a'), -1);
	KT_EXPECT_EQ(sbuf_printf(s, "%d", 1), -1);
	KT_EXPECT_EQ(sbuf_trim(s), -1);

	sbuf_finish(s);
	KT_EXPECT_FALSE(sbuf_overflowed(s));
	KT_EXPECT_TRUE(sbuf_done(s));
	KT_EXPECT_EQ(sbuf_len(s), 7);
	KT_EXPECT_EQ(sbuf_data(s), storage);
	KT_EXPECT_STREQ(sbuf_data(s), "1234567");

	// Clearing makes it usable again.
	sbuf_clear(s);
	KT_EXPECT_FALSE(sbuf_done(s));
	KT_EXPECT_EQ(sbuf_len(s), 0);
	KT_EXPECT_EQ(sbuf_cpy(s, "abc"), 0);
	sbuf_finish(s);
	KT_EXPECT_STREQ(sbuf_data(s), "abc");
	sbuf_delete(s);
}

KTEST(Sbuf, PartialAppendsKeepWhatFits)
{
	char storage[4];
	struct sbuf sb;

	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_bcat(&sb, "abcdef", 6), -1);
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "abc");

	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_cat(&sb, "wxyz"), -1);
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "wxy");

	// A NUL is accepted and not stored, even when the buffer is full.
	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_cat(&sb, "abc"), 0);
	KT_EXPECT_EQ(sbuf_putc(&sb, '\0'), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 3);
	KT_EXPECT_FALSE(sbuf_overflowed(&sb));
}

// Created with size 0 it has 16 bytes; 5000 single characters take it
// through 32, 64, ..., 4096 to 8192.
KTEST(Sbuf, AutoExtendGrowthSizes)
{
	static const int want[] = { 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192 };
	int seen[16], nseen = 0;
	struct sbuf *s;
	bool content_ok = true;

	s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(s->s_size, 16);
	KT_EXPECT_TRUE((s->s_flags & SBUF_DYNSTRUCT) != 0);
	KT_EXPECT_TRUE((s->s_flags & SBUF_DYNAMIC) != 0);
	seen[nseen++] = s->s_size;
	for (int i = 0; i < 5000; i++) {
		KT_ASSERT_EQ(sbuf_putc(s, 'a' + i % 26), 0);
		if (s->s_size != seen[nseen - 1] && nseen < 16)
			seen[nseen++] = s->s_size;
	}
	KT_ASSERT_EQ(nseen, (int)nitems(want));
	for (int i = 0; i < nseen; i++)
		KT_EXPECT_EQ(seen[i], want[i]);
	sbuf_finish(s);
	KT_EXPECT_EQ(sbuf_len(s), 5000);
	for (int i = 0; i < 5000 && content_ok; i++)
		content_ok = sbuf_data(s)[i] == 'a' + i % 26;
	KT_EXPECT_TRUE(content_ok);
	KT_EXPECT_EQ(sbuf_data(s)[5000], '\0');
	sbuf_delete(s);
}

KTEST(Sbuf, ExtendsByWhatIsStillToCome)
{
	struct sbuf *s;
	char big[5000];

	memset(big, 'b', sizeof(big));
	s = sbuf_new(nullptr, nullptr, 10, SBUF_AUTOEXTEND);
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(s->s_size, 16);
	// One extension for the whole rest: 15 held, 4985 to come.
	uint64_t calls = M_SBUF->ks_calls;
	KT_EXPECT_EQ(sbuf_bcat(s, big, sizeof(big)), 0);
	KT_EXPECT_EQ(M_SBUF->ks_calls, calls + 1);
	KT_EXPECT_EQ(s->s_size, 8192);
	KT_EXPECT_EQ(sbuf_len(s), 5000);

	// The same for strings.
	sbuf_clear(s);
	big[sizeof(big) - 1] = '\0';
	KT_EXPECT_EQ(sbuf_cat(s, big), 0);
	calls = M_SBUF->ks_calls;
	KT_EXPECT_EQ(sbuf_cat(s, big), 0);               // 4999 + 4999 > 8191
	KT_EXPECT_EQ(M_SBUF->ks_calls, calls + 1);
	KT_EXPECT_EQ(s->s_size, 12288);
	KT_EXPECT_EQ(sbuf_len(s), 9998);
	sbuf_delete(s);
}

KTEST(Sbuf, CallerStorageGrowsIntoOwnStorage)
{
	char storage[4] = { 'x', 'x', 'x', 'x' };
	struct sbuf sb;

	sbuf_new(&sb, storage, sizeof(storage), SBUF_AUTOEXTEND);
	KT_EXPECT_EQ(sb.s_flags & (SBUF_DYNAMIC | SBUF_DYNSTRUCT), 0u);
	KT_EXPECT_EQ(sbuf_cat(&sb, "hello, world"), 0);
	KT_EXPECT_TRUE(sbuf_data(&sb) != storage);
	KT_EXPECT_TRUE((sb.s_flags & SBUF_DYNAMIC) != 0);
	KT_EXPECT_EQ(memcmp(storage, "helx", 4), 0);      // the NUL byte untouched
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "hello, world");
	sbuf_delete(&sb);
	KT_EXPECT_EQ(sb.s_buf, (char *)nullptr);
}

// Every allocation of the buffers comes back on delete.
KTEST(Sbuf, DeleteFreesWhatWasAllocated)
{
	uint64_t before = M_SBUF->ks_memuse;
	struct sbuf *s;

	s = sbuf_new(nullptr, nullptr, 100, SBUF_FIXEDLEN);
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(s->s_size, 100);                    // fixed: not rounded
	KT_EXPECT_GT(M_SBUF->ks_memuse, before);
	sbuf_delete(s);
	KT_EXPECT_EQ(M_SBUF->ks_memuse, before);

	s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	for (int i = 0; i < 100; i++)
		sbuf_printf(s, "line %d\n", i);
	sbuf_delete(s);
	KT_EXPECT_EQ(M_SBUF->ks_memuse, before);

	// Only the caller's flags are kept; a negative size is refused.
	struct sbuf sb;
	char st[8];
	sbuf_new(&sb, st, sizeof(st), 0x7fff0000 | SBUF_AUTOEXTEND);
	KT_EXPECT_EQ(sb.s_flags, SBUF_AUTOEXTEND);
	KT_EXPECT_EQ(sbuf_new(nullptr, nullptr, -1, 0), (struct sbuf *)nullptr);
	KT_EXPECT_EQ(M_SBUF->ks_memuse, before);
}

KTEST(Sbuf, PrintfIntoShortBuffer)
{
	char storage[8];
	struct sbuf sb;

	// Less room than the text: the part that fits, and -1.
	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_cat(&sb, "ab"), 0);
	KT_EXPECT_EQ(sbuf_printf(&sb, "%s-%d", "hello", 42), -1);
	KT_EXPECT_TRUE(sbuf_overflowed(&sb));
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "abhello");

	// Text that exactly fills the room has not overflowed.
	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_printf(&sb, "%d", 1234567), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 7);
	KT_EXPECT_EQ(sbuf_printf(&sb, "%s", ""), 0);
	KT_EXPECT_EQ(sbuf_printf(&sb, "x"), -1);
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "1234567");
}

KTEST(Sbuf, PrintfGrowsAndAppends)
{
	struct sbuf *s;
	char want[512];
	int n = 0;

	s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	KT_ASSERT_TRUE(s != nullptr);
	for (int i = 0; i < 20; i++) {
		KT_EXPECT_EQ(sbuf_printf(s, "[%03d:%s]", i, "0123456789"), 0);
		n += snprintf(want + n, sizeof(want) - n, "[%03d:%s]", i, "0123456789");
	}
	KT_EXPECT_EQ(sbuf_len(s), n);
	KT_EXPECT_EQ(s->s_size, 512);
	sbuf_finish(s);
	KT_EXPECT_STREQ(sbuf_data(s), want);
	sbuf_delete(s);
}

KTEST(Sbuf, Setpos)
{
	char storage[16];
	struct sbuf sb;

	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	sbuf_cat(&sb, "abcdef");
	KT_EXPECT_EQ(sbuf_setpos(&sb, 7), -1);          // beyond the length
	KT_EXPECT_EQ(sbuf_setpos(&sb, -1), -1);
	KT_EXPECT_EQ(sbuf_len(&sb), 6);
	KT_EXPECT_EQ(sbuf_setpos(&sb, 6), 0);
	KT_EXPECT_EQ(sbuf_setpos(&sb, 3), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 3);
	sbuf_cat(&sb, "XY");
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "abcXY");
}

KTEST(Sbuf, Trim)
{
	static const struct {
		const char *in, *out;
	} cases[] = {
		{ "abc \t\n", "abc" },
		{ "a b\r\n\v\f", "a b" },
		{ " \t\n", "" },
		{ "", "" },
		{ "  lead", "  lead" },
	};
	char storage[32];
	struct sbuf sb;

	for (const auto &c : cases) {
		sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
		sbuf_cat(&sb, c.in);
		KT_EXPECT_EQ(sbuf_trim(&sb), 0);
		sbuf_finish(&sb);
		KT_EXPECT_STREQ(sbuf_data(&sb), c.out);
	}
}

KTEST(Sbuf, BinaryCopies)
{
	char storage[16];
	struct sbuf sb;

	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_bcat(&sb, "a\0b", 3), 0);       // NULs in data are kept
	KT_EXPECT_EQ(sbuf_len(&sb), 3);
	KT_EXPECT_EQ(memcmp(sbuf_data(&sb), "a\0b", 3), 0);
	KT_EXPECT_EQ(sbuf_bcpy(&sb, "xyz", 2), 0);        // copy replaces
	KT_EXPECT_EQ(sbuf_len(&sb), 2);
	KT_EXPECT_EQ(sbuf_bcat(&sb, "", 0), 0);
	sbuf_finish(&sb);
	KT_EXPECT_STREQ(sbuf_data(&sb), "xy");
}

// Fillers from a simulated user space of the test's process.
static constexpr uvaddr_t SB_UBASE = 0x10000;

static bool sb_user_space()
{
	struct proc *p = curthread->td_proc;
	return vmspace_exec(p, M_WAITOK) == 0 && vm_map_anon(vmspace_of(p), SB_UBASE, 2 * PAGE_SIZE, VM_PROT_RW) == 0;
}

// A string copy is bounded by the length (0: the free space); a string that
// does not fit marks the buffer overflowed but keeps what was copied.
KTEST(Sbuf, CopyinUserStrings)
{
	KT_ASSERT_TRUE(sb_user_space());
	KT_ASSERT_EQ(copyout("hello", SB_UBASE, 6), 0);
	KT_ASSERT_EQ(copyout("abcdefghij", SB_UBASE + 16, 11), 0);
	static const struct {
		uvaddr_t at;
		size_t len;
		int result;
		bool overflowed;
		const char *text;
	} cases[] = {
		{ SB_UBASE, 0, 0, false, "hello" },
		{ SB_UBASE, 5, 0, false, "hello" },
		{ SB_UBASE, 3, 0, true, "hel" },
		{ SB_UBASE + 16, 0, 0, true, "abcdefg" },      // size 8: 7 fit
		{ SB_UBASE + 16, 100, 0, true, "abcdefg" },    // cut to the free space
		{ SB_UBASE + 2 * PAGE_SIZE, 0, -1, false, "" },  // unmapped
	};
	for (const auto &c : cases) {
		char storage[8];
		struct sbuf sb;
		sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
		int r = sbuf_copyin(&sb, c.at, c.len);
		bool ovf = sbuf_overflowed(&sb) != 0;
		sbuf_finish(&sb);
		if (r != c.result || ovf != c.overflowed || strcmp(sbuf_data(&sb), c.text) != 0) {
			ktest_fail(__FILE__, __LINE__, "sbuf_copyin(%#x, %zu)", (unsigned)c.at, c.len);
			printf("    got %d %d \"%s\", want %d %d \"%s\"\n", r, ovf, sbuf_data(&sb), c.result,
			    c.overflowed, c.text);
		}
	}

	// An extending buffer grows by the length asked for and appends.
	struct sbuf *s = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(sbuf_cat(s, "0123456789abc"), 0);
	KT_EXPECT_EQ(sbuf_copyin(s, SB_UBASE + 16, 64), 0);
	KT_EXPECT_FALSE(sbuf_overflowed(s));
	KT_EXPECT_EQ(sbuf_len(s), 23);
	KT_EXPECT_TRUE(s->s_size >= 13 + 64 + 1);
	sbuf_finish(s);
	KT_EXPECT_STREQ(sbuf_data(s), "0123456789abcabcdefghij");
	// Overflowed buffers take nothing more.
	char small[4];
	struct sbuf f;
	sbuf_new(&f, small, sizeof(small), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_cat(&f, "xyzw"), -1);
	KT_EXPECT_EQ(sbuf_copyin(&f, SB_UBASE, 0), -1);
	KT_EXPECT_EQ(sbuf_bcopyin(&f, SB_UBASE, 2), -1);
	sbuf_delete(s);
}

// Raw bytes: NULs are kept, the length is cut to the free space of a fixed
// buffer, an extending one grows by the shortfall.
KTEST(Sbuf, BcopyinUserBytes)
{
	KT_ASSERT_TRUE(sb_user_space());
	static const char raw[] = { 'a', '\0', 'b', 'c', '\0', 'd', 'e', 'f', 'g', 'h' };
	KT_ASSERT_EQ(copyout(raw, SB_UBASE + PAGE_SIZE - 4, sizeof(raw)), 0);   // across a page
	char storage[8];
	struct sbuf sb;
	sbuf_new(&sb, storage, sizeof(storage), SBUF_FIXEDLEN);
	KT_EXPECT_EQ(sbuf_bcopyin(&sb, SB_UBASE + PAGE_SIZE - 4, 0), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 0);
	KT_EXPECT_EQ(sbuf_bcopyin(&sb, SB_UBASE + PAGE_SIZE - 4, 5), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 5);
	KT_EXPECT_EQ(sbuf_bcopyin(&sb, SB_UBASE + PAGE_SIZE - 4, sizeof(raw)), 0);
	KT_EXPECT_EQ(sbuf_len(&sb), 7);
	KT_EXPECT_EQ(memcmp(storage, "a\0bc\0a\0", 7), 0);
	KT_EXPECT_EQ(sbuf_bcopyin(&sb, SB_UBASE, 1), 0);       // full: nothing to copy
	KT_EXPECT_EQ(sbuf_len(&sb), 7);

	struct sbuf *s = sbuf_new(nullptr, nullptr, 16, SBUF_AUTOEXTEND);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(sbuf_bcopyin(s, SB_UBASE + PAGE_SIZE - 4, sizeof(raw)), 0);
	KT_EXPECT_EQ(sbuf_len(s), 30);
	KT_EXPECT_EQ(memcmp(sbuf_data(s) + 20, raw, sizeof(raw)), 0);
	// A fault copies nothing and reports -1.
	KT_EXPECT_EQ(sbuf_bcopyin(s, SB_UBASE + 2 * PAGE_SIZE - 2, 4), -1);
	KT_EXPECT_EQ(sbuf_len(s), 30);
	sbuf_delete(s);
}

// A buffer made from an I/O description holds exactly its residual bytes.
KTEST(Sbuf, UionewFromUserPieces)
{
	KT_ASSERT_TRUE(sb_user_space());
	KT_ASSERT_EQ(copyout("key=", SB_UBASE, 4), 0);
	KT_ASSERT_EQ(copyout("value", SB_UBASE + 100, 5), 0);
	struct iovec iov[2] = { { (void *)(uintptr_t)SB_UBASE, 4 }, { (void *)(uintptr_t)(SB_UBASE + 100), 5 } };
	struct uio u = {};
	u.uio_iov = iov;
	u.uio_iovcnt = 2;
	u.uio_resid = 9;
	u.uio_segflg = UIO_USERSPACE;
	u.uio_rw = UIO_WRITE;
	u.uio_td = curthread;
	int error = -1;
	struct sbuf *s = sbuf_uionew(nullptr, &u, &error);
	KT_ASSERT_TRUE(s != nullptr);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(sbuf_len(s), 9);
	KT_EXPECT_EQ(s->s_size, 10);
	KT_EXPECT_EQ(u.uio_resid, 0);
	KT_EXPECT_EQ(memcmp(sbuf_data(s), "key=value", 9), 0);
	KT_EXPECT_EQ(sbuf_putc(s, 'x'), -1);      // fixed: no room left
	sbuf_delete(s);

	// A piece that faults: no buffer, the move's error.
	struct iovec bad = { (void *)(uintptr_t)(SB_UBASE + 2 * PAGE_SIZE), 4 };
	u.uio_iov = &bad;
	u.uio_iovcnt = 1;
	u.uio_resid = 4;
	error = 0;
	KT_EXPECT_TRUE(sbuf_uionew(nullptr, &u, &error) == nullptr);
	KT_EXPECT_EQ(error, EFAULT);

	// Nothing to move: an empty buffer, on the caller's record.
	struct sbuf rec;
	u.uio_resid = 0;
	u.uio_iovcnt = 0;
	KT_EXPECT_EQ(sbuf_uionew(&rec, &u, &error), &rec);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(sbuf_len(&rec), 0);
	sbuf_delete(&rec);
}
