// The kernel's sscanf: integer conversions by base, widths, suppression,
// length modifiers, characters, strings, scan sets, counts, literals, and
// the results of a matching failure and of input that ends early.
#include <climits>
#include <cstdint>

#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/ktest.h"

struct scan_int_case {
	const char *fmt;
	const char *in;
	int ret;
	int a, b;        // the two int arguments afterwards (both start at -7)
};

static const struct scan_int_case scan_int_cases[] = {
	{"%d", "42", 1, 42, -7},
	{"%d", "  -17xyz", 1, -17, -7},
	{"%d", "+8", 1, 8, -7},
	{"%i", "0x1f", 1, 31, -7},
	{"%i", "017", 1, 15, -7},
	{"%i", "-0X10", 1, -16, -7},
	{"%x", "ff", 1, 255, -7},
	{"%X", "0xAb", 1, 171, -7},
	{"%x", "0xg", 1, 0, -7},          // no hex digit after "0x": the 0 alone
	{"%o", "777", 1, 511, -7},
	{"%o", "8", 0, -7, -7},            // not an octal digit: matching failure
	{"%u", "4294967295", 1, -1, -7},
	{"%d", "abc", 0, -7, -7},
	{"%d", "", -1, -7, -7},           // ends before the first conversion
	{"%d", "   ", -1, -7, -7},
	{"%d %d", "3", 1, 3, -7},         // ends after one
	{"%d,%d", "3,4", 2, 3, 4},
	{"%d,%d", "3;4", 1, 3, -7},       // a literal that does not match
	{"%d , %d", "3   ,4", 2, 3, 4},   // white space matches any amount, even none
	{"%2d%d", "12345", 2, 12, 345},   // widths
	{"%1d%1d", "-5", 0, -7, -7},      // a sign alone is no number
	{"%*d %d", "9 10", 1, 10, -7},    // suppressed: converted, not counted
	{"%d%%%d", "5% 6", 2, 5, 6},
	{"%d%n", "123 ", 1, 123, 3},      // %n counts, is not counted
	{"x%n", "x", 0, 1, -7},
	{"%d %n", "7", 1, 7, 1},
	{"%3x", "0x1ff", 1, 1, -7},       // the prefix eats the width
	{"%d", "99999999999999999999", 1, -1, -7},   // saturates, then truncates
};

KTEST(Scanf, IntegerConversionsTable)
{
	for (const struct scan_int_case &c : scan_int_cases) {
		int a = -7, b = -7;
		int ret = sscanf(c.in, c.fmt, &a, &b);
		if (ret != c.ret || a != c.a || b != c.b)
			printf("sscanf(\"%s\", \"%s\") = %d, %d, %d\n", c.in, c.fmt, ret, a, b);
		KT_EXPECT_EQ(ret, c.ret);
		KT_EXPECT_EQ(a, c.a);
		KT_EXPECT_EQ(b, c.b);
	}
}

KTEST(Scanf, LengthModifiersStoreTheirWidth)
{
	signed char hh = 0;
	short h = 0;
	long l = 0;
	long long ll = 0;
	long long q = 0;
	intmax_t j = 0;
	size_t z = 0;
	ptrdiff_t t = 0;
	signed char guard[2] = {0x11, 0x11};
	KT_EXPECT_EQ(sscanf("300 70000 -5 123456789012 -9 0x7fffffffffffffff 17 -3", "%hhd %hd %ld %lld %qd %jx %zu %td",
	    &hh, &h, &l, &ll, &q, &j, &z, &t), 8);
	KT_EXPECT_EQ(hh, (signed char)44);        // 300 truncated to 8 bits
	KT_EXPECT_EQ(h, (short)4464);             // 70000 truncated to 16 bits
	KT_EXPECT_EQ(l, -5L);
	KT_EXPECT_EQ(ll, 123456789012LL);
	KT_EXPECT_EQ(q, -9LL);
	KT_EXPECT_EQ(j, (intmax_t)INT64_MAX);
	KT_EXPECT_EQ(z, (size_t)17);
	KT_EXPECT_EQ(t, (ptrdiff_t)-3);
	// %hhn writes one byte only.
	KT_EXPECT_EQ(sscanf("ab", "ab%hhn", &guard[0]), 0);
	KT_EXPECT_EQ(guard[0], 2);
	KT_EXPECT_EQ(guard[1], 0x11);
	void *p = nullptr;
	KT_EXPECT_EQ(sscanf("0xdeadbeef", "%p", &p), 1);
	KT_EXPECT_EQ((uintptr_t)p, (uintptr_t)0xdeadbeef);
}

KTEST(Scanf, CharactersStringsAndScanSets)
{
	char c[4] = {'-', '-', '-', '-'};
	KT_EXPECT_EQ(sscanf(" xy", "%c", &c[0]), 1);
	KT_EXPECT_EQ(c[0], ' ');                 // %c takes white space as it comes
	KT_EXPECT_EQ(sscanf("abc", "%3c", c), 1);
	KT_EXPECT_EQ(memcmp(c, "abc-", 4), 0);   // no NUL added
	KT_EXPECT_EQ(sscanf("ab", "%3c", c), -1); // too few characters
	char s[16], s2[16];
	KT_EXPECT_EQ(sscanf("  hello world", "%s %s", s, s2), 2);
	KT_EXPECT_STREQ(s, "hello");
	KT_EXPECT_STREQ(s2, "world");
	KT_EXPECT_EQ(sscanf("abcdefgh", "%3s%s", s, s2), 2);
	KT_EXPECT_STREQ(s, "abc");
	KT_EXPECT_STREQ(s2, "defgh");
	KT_EXPECT_EQ(sscanf("key=value;", "%[a-z]=%[^;]", s, s2), 2);
	KT_EXPECT_STREQ(s, "key");
	KT_EXPECT_STREQ(s2, "value");
	KT_EXPECT_EQ(sscanf("]]x", "%[]]", s), 1);    // ']' first is a member
	KT_EXPECT_STREQ(s, "]]");
	KT_EXPECT_EQ(sscanf("a-b", "%[-ab]", s), 1);
	KT_EXPECT_STREQ(s, "a-b");
	KT_EXPECT_EQ(sscanf("123abc", "%*[0-9]%s", s), 1);
	KT_EXPECT_STREQ(s, "abc");
	s[0] = 'q';
	KT_EXPECT_EQ(sscanf("xyz", "%[0-9]", s), 0);  // empty match: a matching failure
	KT_EXPECT_EQ(s[0], 'q');
	// An unterminated set and an unknown conversion end the scan.
	const char *unterminated = "%[abc", *unknown = "%y";
	KT_EXPECT_EQ(sscanf("abc", unterminated, s), 0);
	KT_EXPECT_EQ(sscanf("5", unknown, s), 0);
}

// Mount options are read through it: "FSID:%d:%d" style values and sizes.
KTEST(Scanf, MountOptionsScanThroughIt)
{
	static char n1[] = "size", v1[] = "64k", n2[] = "id", v2[] = "FSID:3:-4", n3[] = "raw";
	static char v3[] = {'1', '2'};
	struct iovec iov[6] = {{n1, 5}, {v1, 4}, {n2, 3}, {v2, 10}, {n3, 4}, {v3, 2}};
	struct uio auio = {};
	auio.uio_iov = iov;
	auio.uio_iovcnt = 6;
	auio.uio_segflg = UIO_SYSSPACE;
	struct option_list *opts;
	KT_ASSERT_EQ(vfs_buildopts(&auio, &opts), 0);
	int n = 0, a = 0, b = 0;
	char unit = 0;
	KT_EXPECT_EQ(vfs_scanopt(opts, "size", "%d%c", &n, &unit), 2);
	KT_EXPECT_EQ(n, 64);
	KT_EXPECT_EQ(unit, 'k');
	KT_EXPECT_EQ(vfs_scanopt(opts, "id", "FSID:%d:%d", &a, &b), 2);
	KT_EXPECT_EQ(a, 3);
	KT_EXPECT_EQ(b, -4);
	KT_EXPECT_EQ(vfs_scanopt(opts, "raw", "%d", &n), 0);     // not NUL-terminated
	KT_EXPECT_EQ(vfs_scanopt(opts, "absent", "%d", &n), 0);
	vfs_freeopts(opts);
}
