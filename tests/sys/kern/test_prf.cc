// Kernel printf: the format engine against a table of cases, the bounded
// front ends, and the memory dumpers.
#include <climits>

#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/ktest.h"

namespace {

typedef int (*fmt_fn)(char *buf, size_t size);

struct fmt_case {
	const char *expect;
	const char *src;          // the call, for failure messages
	fmt_fn fn;
};

#define FCASE(expect, ...)                                                     \
	{ expect, #__VA_ARGS__,                                                \
	  [](char *b, size_t n) { return snprintf(b, n, __VA_ARGS__); } }

const u_char dump6[] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
const u_char dump16[] = { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
	0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xfe, 0xff };

const fmt_case fmt_cases[] = {
	// Plain text and percent signs.
	FCASE("plain text", "plain text"),
	FCASE("100%", "100%%"),
	FCASE("%", "%5%"),

	// Signed decimal, width, zero padding, left adjustment.
	FCASE("42", "%d", 42),
	FCASE("-42", "%i", -42),
	FCASE("  -42", "%5d", -42),
	FCASE("-0042", "%05d", -42),
	FCASE("-42  ", "%-5d", -42),
	FCASE("-42", "%2d", -42),
	FCASE("7", "%.3d", 7),               // precision ignored for numbers
	FCASE("5", "%+d", 5),                // no plus sign is ever printed
	FCASE("-2147483648", "%d", INT_MIN),
	FCASE("0", "%d", 0),

	// Left adjustment wins over zero padding: no trailing zeros.
	FCASE("-42  |", "%-05d|", -42),
	FCASE("0x1f  |", "%-#06x|", 0x1f),

	// Width and precision from arguments.
	FCASE("   42", "%*d", 5, 42),
	FCASE("42   |", "%*d|", -5, 42),     // negative width left-adjusts
	FCASE("   42|", "%-*d|", -5, 42),    // ... and toggles an explicit '-'
	FCASE("abc", "%.*s", 3, "abcdef"),
	FCASE("abcdef", "%.*s", -1, "abcdef"), // negative precision: none

	// Unsigned, octal, hexadecimal, alternate forms.
	FCASE("4294967295", "%u", -1),
	FCASE("10", "%o", 8),
	FCASE("010", "%#o", 8),
	FCASE("0", "%#o", 0),
	FCASE("deadbeef", "%x", 0xdeadbeefu),
	FCASE("deadbeef", "%X", 0xdeadbeefu),  // lower case for both
	FCASE("0xff", "%#x", 255),
	FCASE("0", "%#x", 0),                  // no prefix on zero
	FCASE("      0xff", "%#10x", 255),
	FCASE("0x000000ff", "%#010x", 255),
	FCASE("-ff", "%y", -255),
	FCASE("ff", "%y", 255),

	// Length modifiers.
	FCASE("-1", "%hd", 65535),
	FCASE("5", "%hu", 65541),
	FCASE("255", "%hhd", -1),             // char values are the unsigned low byte
	FCASE("255", "%hhu", -1),
	FCASE("-5", "%ld", -5L),
	FCASE("-1", "%qd", (quad_t)-1),
	FCASE("-1", "%lld", -1LL),
	FCASE("-9223372036854775808", "%lld", LLONG_MIN),
	FCASE("18446744073709551615", "%llu", ULLONG_MAX),
	FCASE("-9223372036854775808", "%jd", INTMAX_MIN),
	FCASE("18446744073709551615", "%ju", UINTMAX_MAX),
	FCASE("ffffffffffffffff", "%qx", (u_quad_t)-1),
	FCASE("-3", "%td", (ptrdiff_t)-3),
	FCASE("18446744073709551615", "%tu", (ptrdiff_t)-1), // sign-extended
	FCASE("123", "%zu", (size_t)123),

	// Characters and strings.
	FCASE("x", "%c", 'x'),
	FCASE("x", "%5c", 'x'),                // width ignored
	FCASE("(null)", "%s", (const char *)nullptr),
	FCASE("ab", "%.2s", "abcdef"),
	FCASE("   ab", "%5s", "ab"),
	FCASE("ab   |", "%-5s|", "ab"),
	FCASE("abc", "%2s", "abc"),
	FCASE("ab", "%.5s", "ab"),

	// Pointers: 0x prefix only without a width.
	FCASE("0x1234", "%p", (void *)0x1234),
	FCASE("    1234", "%8p", (void *)0x1234),
	FCASE("0", "%p", (void *)nullptr),

	// Bit fields.
	FCASE("3<A,B>", "%b", 3, "\020\001A\002B"),
	FCASE("0", "%b", 0, "\020\001A\002B"),
	FCASE("5<A,C>", "%b", 5, "\020\001A\002B\003C"),
	FCASE("4", "%b", 4, "\020\001A\002B"),   // set bit without a name
	FCASE("80000000<TOP>", "%b", (int)0x80000000u, "\020\040TOP"),
	FCASE("11<ONE,FOUR>", "%b", 9, "\010\001ONE\004FOUR"),
	FCASE("3<RUNNING,UP> end", "%b end", 3, "\020\001RUNNING\002UP"),

	// Hex dumps.
	FCASE("00:11:22:33:44:55", "%6D", dump6, ":"),
	FCASE("00-11", "%2D", dump6, "-"),
	FCASE("000102030405060708090a0b0c0dfeff", "%D", dump16, ""),

	// An unknown conversion prints as it stands, consumes nothing, and
	// everything after it prints literally.
	FCASE("a%wb%dc%%", "a%wb%dc%%", 5),
	FCASE("7 %5k %s", "%d %5k %s", 7, "unused"),

	// A format ending inside a conversion.
	FCASE("abc%", "abc%"),
	FCASE("abc%-5", "abc%-5"),
};

// Through vsnrprintf with a radix for the r conversion.
int rfmt(char *buf, size_t size, int radix, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = vsnrprintf(buf, size, radix, fmt, ap);
	va_end(ap);
	return r;
}

int kvprintf_raw(char *buf, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = kvprintf(fmt, nullptr, buf, 10, ap);
	va_end(ap);
	return r;
}

} // namespace

KTEST(Prf, FormatTable)
{
	char buf[128];

	for (const fmt_case &c : fmt_cases) {
		memset(buf, 0x7f, sizeof(buf));
		int r = c.fn(buf, sizeof(buf));
		if (strcmp(buf, c.expect) != 0 || r != (int)strlen(c.expect)) {
			ktest_fail(__FILE__, __LINE__, "snprintf(%s)", c.src);
			printf("    got \"%s\" (%d), want \"%s\" (%d)\n", buf, r, c.expect,
			    (int)strlen(c.expect));
		}
	}
}

// Size values are zero-extended even for d: never negative.
KTEST(Prf, SizeIsZeroExtended)
{
	char buf[32];
	const char *want = sizeof(size_t) == 4 ? "4294967295" : "18446744073709551615";

	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%zd", (size_t)-1), (int)strlen(want));
	KT_EXPECT_STREQ(buf, want);
	snprintf(buf, sizeof(buf), "%zi", (size_t)-1);
	KT_EXPECT_STREQ(buf, want);
}

KTEST(Prf, RadixConversion)
{
	static const struct {
		int radix;
		const char *fmt;
		int value;
		const char *expect;
	} cases[] = {
		{ 2, "%r", 5, "101" },
		{ 8, "%r", 64, "100" },
		{ 16, "%r", -1, "ffffffff" },     // unsigned without '+'
		{ 16, "%+r", -1, "-1" },          // signed with '+'
		{ 36, "%r", 35, "z" },
		{ 36, "%r", 36, "10" },
		{ 1, "%r", 42, "42" },            // outside 2..36: decimal
		{ 37, "%r", 42, "42" },
		{ 0, "%r", 42, "42" },
		{ 2, "%d %x", 10, "10 a" },       // radix touches only r
	};
	char buf[64];

	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		int r;
		if (strcmp(c.fmt, "%d %x") == 0)
			r = rfmt(buf, sizeof(buf), c.radix, c.fmt, c.value, c.value);
		else
			r = rfmt(buf, sizeof(buf), c.radix, c.fmt, c.value);
		if (strcmp(buf, c.expect) != 0 || r != (int)strlen(c.expect)) {
			ktest_fail(__FILE__, __LINE__, "radix %d \"%s\" %d", c.radix, c.fmt, c.value);
			printf("    got \"%s\", want \"%s\"\n", buf, c.expect);
		}
	}
}

KTEST(Prf, CountConversion)
{
	char buf[64];
	int i = -1;
	short sh = -1;
	char ch = -1;
	long l = -1;
	intmax_t j = -1;
	quad_t q = -1;
	size_t z = 0;

	snprintf(buf, sizeof(buf), "abc%nde%hnf%hhng%lnh%jni%qnj%zn", &i, &sh, &ch, &l, &j, &q, &z);
	KT_EXPECT_STREQ(buf, "abcdefghij");
	KT_EXPECT_EQ(i, 3);
	KT_EXPECT_EQ(sh, 5);
	KT_EXPECT_EQ(ch, 6);
	KT_EXPECT_EQ(l, 7L);
	KT_EXPECT_EQ(j, (intmax_t)8);
	KT_EXPECT_EQ(q, (quad_t)9);
	KT_EXPECT_EQ(z, (size_t)10);

	// A char-sized count leaves the neighbouring bytes alone.
	union {
		int word;
		char bytes[4];
	} u;
	u.word = 0;
	u.bytes[1] = 0x55;
	snprintf(buf, sizeof(buf), "xy%hhn", &u.bytes[0]);
	KT_EXPECT_EQ(u.bytes[0], 2);
	KT_EXPECT_EQ(u.bytes[1], 0x55);
}

KTEST(Prf, NullFormat)
{
	char buf[32];

	KT_EXPECT_EQ(snprintf(buf, sizeof(buf), nullptr), 11);
	KT_EXPECT_STREQ(buf, "(fmt null)\n");
}

KTEST(Prf, SnprintfBounds)
{
	char buf[16];

	// Size 1: only the NUL, and the full length is still returned.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(snprintf(buf, 1, "hello %d", 42), 8);
	KT_EXPECT_EQ(buf[0], '\0');
	KT_EXPECT_EQ(buf[1], 'x');

	// Size 0: nothing stored at all.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(snprintf(buf, 0, "hello"), 5);
	KT_EXPECT_EQ(buf[0], 'x');

	// Truncation keeps size - 1 characters and the NUL, nothing beyond.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(snprintf(buf, 5, "hello world"), 11);
	KT_EXPECT_STREQ(buf, "hell");
	KT_EXPECT_EQ(buf[5], 'x');

	// Exactly fitting text.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(snprintf(buf, 6, "hello"), 5);
	KT_EXPECT_STREQ(buf, "hello");
	KT_EXPECT_EQ(buf[6], 'x');

	// The bounded form with a radix is bounded the same way.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(rfmt(buf, 4, 2, "%r", 255), 8);
	KT_EXPECT_STREQ(buf, "111");
	KT_EXPECT_EQ(buf[4], 'x');
}

KTEST(Prf, UnboundedFrontEnds)
{
	char buf[32];

	// sprintf appends the NUL; it is not counted.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sprintf(buf, "%s-%d", "ab", 12), 5);
	KT_EXPECT_STREQ(buf, "ab-12");

	// The engine into memory stores no NUL.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(kvprintf_raw(buf, "%x!", 0xabc), 4);
	KT_EXPECT_EQ(memcmp(buf, "abc!x", 5), 0);
}

KTEST(Prf, Ksprintn)
{
	char nbuf[65];
	int len = -1;
	char *p;

	p = ksprintn(nbuf, 0, 10, &len);
	KT_EXPECT_EQ(len, 1);                  // always one digit
	KT_EXPECT_EQ(*p, '0');
	KT_EXPECT_EQ(p[-1], '\0');

	p = ksprintn(nbuf, 0x1f, 16, &len);
	KT_EXPECT_EQ(len, 2);
	KT_EXPECT_EQ(p[0], '1');               // most significant first, backwards
	KT_EXPECT_EQ(p[-1], 'f');
	KT_EXPECT_EQ(p[-2], '\0');

	// The largest value in base 2 fills all 64 digits behind the NUL.
	p = ksprintn(nbuf, UINTMAX_MAX, 2, &len);
	KT_EXPECT_EQ(len, 64);
	KT_EXPECT_EQ(p, &nbuf[64]);
	KT_EXPECT_EQ(nbuf[0], '\0');

	p = ksprintn(nbuf, 35, 36, nullptr);
	KT_EXPECT_EQ(*p, 'z');
	KT_EXPECT_EQ(strlen(hex2ascii_data), (size_t)36);
}

namespace {

// Text the kernel buffer received since seq.
void msgbuf_since(u_int seq, char *buf, int size) { kt_msgbuf_since(seq, buf, size); }

char captured[512];
size_t captured_len;

int capture_pr(const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = vsnprintf(captured + captured_len, sizeof(captured) - captured_len, fmt, ap);
	va_end(ap);
	captured_len += (size_t)r;
	if (captured_len >= sizeof(captured))
		captured_len = sizeof(captured) - 1;
	return r;
}

} // namespace

KTEST(Prf, Hexdump)
{
	static const struct {
		const char *data;
		int len;
		const char *hdr;
		int flags;
		const char *expect;   // as logged, with the printf priority tag
	} cases[] = {
		{ "AB\001", 3, "hd: ", 4, "<2>hd: 0000   41 42 01     |AB. |\n" },
		{ "AB\001", 3, nullptr, (':' << 8) | 2,
		  "<2>0000  :41:42  |AB|\n<2>0002  :01     |. |\n" },
		{ "~\177 ", 3, nullptr, HD_OMIT_COUNT, nullptr },
		{ "ABCD", 4, nullptr, HD_OMIT_COUNT | HD_OMIT_CHARS | 2, "<2> 41 42 43 44" },
		{ "AB", 2, nullptr, HD_OMIT_HEX | HD_OMIT_COUNT | 2, "<2>  |AB|\n" },
		{ "", 0, "never", 0, "" },
	};
	char got[256], want[256];

	for (const auto &c : cases) {
		const char *expect = c.expect;
		if (expect == nullptr) {
			// Sixteen columns: printable edge characters and DEL.
			snprintf(want, sizeof(want), "<2> 7e 7f 20%*s  |~. %*s|\n", 13 * 3, "", 13, "");
			expect = want;
		}
		printf("\n");
		u_int seq = msgbufp->write_seq;
		hexdump(c.data, c.len, c.hdr, c.flags);
		msgbuf_since(seq, got, sizeof(got));
		printf("\n");
		KT_EXPECT_STREQ(got, expect);
	}
}

KTEST(Prf, DumpMemory)
{
	static uint32_t words[8] = { 0x01234567, 0x89abcdef, 0xdeadbeef, 0x00000001,
		0xffffffff, 0x0, 0x1, 0x2 };
	char want[512];
	uintptr_t base = (uintptr_t)words;

	// A range inside two words covers both of them.
	captured_len = 0;
	captured[0] = '\0';
	dump_memory((const char *)words + 1, 6, capture_pr);
	snprintf(want, sizeof(want),
	    "Memory dump of 2 words starting at %p\n0x%08x: 01234567 89abcdef \n",
	    (void *)words, (u_int)base);
	KT_EXPECT_STREQ(captured, want);

	// Five words: a full line of four and one more.
	captured_len = 0;
	captured[0] = '\0';
	dump_memory(words, 20, capture_pr);
	snprintf(want, sizeof(want),
	    "Memory dump of 5 words starting at %p\n"
	    "0x%08x: 01234567 89abcdef deadbeef 00000001 \n"
	    "0x%08x: ffffffff \n",
	    (void *)words, (u_int)base, (u_int)(base + 16));
	KT_EXPECT_STREQ(captured, want);

	// No print routine: nothing happens.
	dump_memory(words, 20, nullptr);
}

KTEST(Prf, PrintfReachesBufferAndCounts)
{
	char got[64];

	printf("\n");
	u_int seq = msgbufp->write_seq;
	int saved = consintr;
	msgbuftrigger = 0;
	KT_EXPECT_EQ(printf("val=%d\n", 17), 7);
	KT_EXPECT_EQ(consintr, saved);
	msgbuf_since(seq, got, sizeof(got));
	KT_EXPECT_STREQ(got, "<2>val=17\n");
	KT_EXPECT_EQ(msgbuftrigger, 1);
}

KTEST(Prf, UprintfWithoutTerminal)
{
	KT_EXPECT_EQ(uprintf("nobody sees %d\n", 1), 0);
}

KTEST(Prf, TprintfLogsUnlessUnprioritised)
{
	char got[64];

	printf("\n");
	u_int seq = msgbufp->write_seq;
	tprintf(nullptr, 5, "tp %s\n", "five");
	tprintf(nullptr, -1, "unlogged\n");
	msgbuf_since(seq, got, sizeof(got));
	KT_EXPECT_STREQ(got, "<5>tp five\n");
}
