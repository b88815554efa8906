// FAT name and time conversion: short names with their result classes and
// generation numbers, long-name entry counts, an entry written and read
// back, DOS dates at their edges; names through the character sets.
#include "fs/msdosfs/fat.h"
#include "sys/clock.h"
#include "sys/dirent.h"
#include "sys/libkern.h"
#include "sys/kiconv.h"
#include "sys/time.h"
#include "tests/ktest.h"

namespace {

struct shortcase {
	const char *name;
	u_int gen;
	int want;
	const char *dn;     // the 11 bytes, when the result is not 0
};

const shortcase shortcases[] = {
	{ "READ.ME", 0, 1, "READ    ME " },
	{ "readme.txt", 0, 2, "README  TXT" },
	{ "long file name.text", 1, 3, "LONGFI~1TEX" },
	{ "long file name.text", 12, 3, "LONGF~12TEX" },
	{ "long file name.text", 0, 3, "LONGFILETEX" },
	{ "a+b", 0, 3, "A_B        " },
	{ "a*b", 0, 0, nullptr },
	{ "...", 0, 0, nullptr },
	{ ".", 0, 1, ".          " },
	{ "..", 0, 1, "..         " },
	{ ".profile", 1, 3, "PROFIL~1   " },
	{ "name.", 0, 2, "NAME       " },
	{ "README", 2, 0, nullptr },       // no generation for an exact name
	{ "x.y.z", 1, 3, "XY~1    Z  " },
	{ "abc", 1000000, 0, nullptr },    // more than six digits
};

} // namespace

KTEST(MsdosfsConv, ShortNamesAndTheirClasses)
{
	for (const shortcase &c : shortcases) {
		uint8_t dn[12];
		int got = unix2dosfn((const uint8_t *)c.name, dn, strlen(c.name), c.gen, nullptr);
		KT_EXPECT_EQ(got, c.want);
		if (got != c.want)
			printf("  for \"%s\" generation %u\n", c.name, c.gen);
		if (c.dn != nullptr && got != 0 && memcmp(dn, c.dn, 11) != 0) {
			dn[11] = 0;
			printf("  \"%s\" became \"%s\", want \"%s\"\n", c.name, (const char *)dn, c.dn);
			KT_EXPECT_TRUE(false);
		}
	}
	// A name whose short form starts with 0xE5 (code page 850's capital O
	// with tilde) stores 0x05 there and reads back as it was.
	uint8_t un[] = { 0xf5, 'a', 0 };
	uint8_t dn[12];
	KT_EXPECT_NE(unix2dosfn(un, dn, 2, 0, nullptr), 0);
	KT_EXPECT_EQ(dn[0], SLOT_E5);
	uint8_t out[16];
	KT_EXPECT_EQ(dos2unixfn(dn, out, LCASE_BASE, nullptr), 2);
	KT_EXPECT_EQ(out[0], 0xf5);
	KT_EXPECT_EQ(dn[0], SLOT_DELETED);
	// Either lower-case flag lower-cases the whole name.
	uint8_t rd[12];
	memcpy(rd, "README  TXT", 11);
	KT_EXPECT_EQ(dos2unixfn(rd, out, LCASE_EXT, nullptr), 10);
	KT_EXPECT_STREQ((const char *)out, "readme.txt");
	memcpy(rd, "README  TXT", 11);
	dos2unixfn(rd, out, 0, nullptr);
	KT_EXPECT_STREQ((const char *)out, "README.TXT");
}

KTEST(MsdosfsConv, LongNameEntriesRoundTrip)
{
	const char *n13 = "thirteen_char", *n14 = "fourteen_chars";
	KT_EXPECT_EQ(winSlotCnt((const uint8_t *)n13, 13, nullptr), 1);
	KT_EXPECT_EQ(winSlotCnt((const uint8_t *)n14, 14, nullptr), 2);
	char longest[257];
	memset(longest, 'x', 256);
	longest[256] = 0;
	KT_EXPECT_EQ(winSlotCnt((const uint8_t *)longest, 255, nullptr), 20);
	KT_EXPECT_EQ(winSlotCnt((const uint8_t *)longest, 256, nullptr), 0);
	KT_EXPECT_EQ(winLenFixup((const uint8_t *)"name. . ", 8), 4u);
	// Written highest first as on disk, read back in that order.
	const char *name = "A Long Name Of Thirty Letters.";
	size_t len = strlen(name);
	int cnt = winSlotCnt((const uint8_t *)name, len, nullptr);
	KT_ASSERT_EQ(cnt, 3);
	uint8_t dn[12];
	KT_EXPECT_EQ(unix2dosfn((const uint8_t *)name, dn, len, 1, nullptr), 3);
	uint8_t sum = winChksum(dn);
	fat_lfn_entry e[3];
	for (int i = 1; i <= cnt; i++)
		KT_EXPECT_EQ(unix2winfn((const uint8_t *)name, len, &e[i - 1], i, sum, nullptr), i < cnt ? 1 : 0);
	KT_EXPECT_EQ(e[2].seq, (uint8_t)(WIN_LAST | 3));
	KT_EXPECT_EQ(e[0].attr, ATTR_WIN95);
	struct mbnambuf nb;
	mbnambuf_init(&nb);
	int k = -1;
	for (int i = cnt; i >= 1; i--)
		k = win2unixfn(&nb, &e[i - 1], k, nullptr);
	KT_EXPECT_EQ(k, (int)sum);
	// Compared without regard to case, trailing dots left out.
	const char *other = "a long name of thirty letters";
	KT_EXPECT_EQ(winChkName(&nb, (const uint8_t *)other, strlen(other), k, nullptr), (int)sum);
	for (int i = cnt; i >= 1; i--)
		k = win2unixfn(&nb, &e[i - 1], i == cnt ? -1 : k, nullptr);
	KT_EXPECT_EQ(winChkName(&nb, (const uint8_t *)"another name", 12, k, nullptr), -2);
	KT_EXPECT_EQ(winChkName(&nb, (const uint8_t *)other, strlen(other), k, nullptr), -1);
	// Out of order or with a foreign checksum, an entry continues nothing.
	mbnambuf_init(&nb);
	k = win2unixfn(&nb, &e[2], -1, nullptr);
	KT_EXPECT_EQ(win2unixfn(&nb, &e[0], k, nullptr), -1);
	mbnambuf_init(&nb);
	k = win2unixfn(&nb, &e[2], -1, nullptr);
	e[1].chksum ^= 1;
	KT_EXPECT_EQ(win2unixfn(&nb, &e[1], k, nullptr), -1);
	// The highest sequence number first names no slot past the buffer.
	fat_lfn_entry far;
	memcpy(longest, "abcdefghijklm", 13);
	unix2winfn((const uint8_t *)longest, 13, &far, 1, 0, nullptr);
	far.seq = WIN_LAST | 20;
	mbnambuf_init(&nb);
	win2unixfn(&nb, &far, -1, nullptr);
	struct dirent d;
	char *got = mbnambuf_flush(&nb, &d);
	KT_EXPECT_TRUE(got == nullptr || strlen(got) == d.d_namlen);
}

KTEST(MsdosfsConv, DosDatesAtTheirEdges)
{
	struct timespec ts = {12345, 6};
	dos2unixtime(0, 0, 0, &ts);
	KT_EXPECT_EQ((int64_t)ts.tv_sec, 0);
	// What the conversions take off: the zone and a local real-time clock.
	int64_t zone = (int64_t)tz_minuteswest * 60 + (wall_cmos_clock ? adjkerntz : 0);
	dos2unixtime(0x21, 0, 0, &ts);
	KT_EXPECT_EQ((int64_t)ts.tv_sec - (int64_t)tz_minuteswest * 60 - adjkerntz, 315532800);
	// Before 1980 the year field is 0.
	struct timespec old = {(time_t)(86400 * 400 + zone), 0};
	uint16_t dd, dt;
	uint8_t dh;
	unix2dostime(&old, &dd, &dt, &dh);
	KT_EXPECT_EQ(dd >> DD_YEAR_SHIFT, 0);
	// 1 March 1980 (a leap year), 13:14:16 and a half.
	struct timespec mar = {(time_t)(315532800 + 86400 * 60 + 13 * 3600 + 14 * 60 + 17 + zone), 500000000};
	unix2dostime(&mar, &dd, &dt, &dh);
	KT_EXPECT_EQ(dd, (uint16_t)(1 | (3 << DD_MONTH_SHIFT)));
	KT_EXPECT_EQ(dt, (uint16_t)(8 | (14 << DT_MINUTES_SHIFT) | (13 << DT_HOURS_SHIFT)));
	KT_EXPECT_EQ(dh, 150);
	// Two-second steps, and back.
	struct timespec now = {(time_t)(1767225600 + 7 + zone), 0};
	unix2dostime(&now, &dd, &dt, nullptr);
	dos2unixtime(dd, dt, 0, &ts);
	KT_EXPECT_EQ((int64_t)ts.tv_sec - (int64_t)tz_minuteswest * 60 - adjkerntz, 1767225606);
}

namespace {

// A mount's worth of conversion handles from local set `local`.
struct conv_mount {
	fat_mount pm = {};
	fat_iconv_ops *saved = msdosfs_iconv;
	conv_mount(const char *local, const char *dos)
	{
		msdosfs_iconv = const_cast<fat_iconv_ops *>(&kiconv_functions);
		pm.pm_flags = FATMNT_KICONV;
		kiconv_open("UTF-16BE", local, &pm.pm_u2w);
		kiconv_open(local, "UTF-16BE", &pm.pm_w2u);
		kiconv_open(dos, local, &pm.pm_u2d);
		kiconv_open(local, dos, &pm.pm_d2u);
	}
	~conv_mount()
	{
		msdosfs_iconv_close(&pm);
		msdosfs_iconv = saved;
	}
};

struct convcase {
	const char *local, *dos, *name;
	int want;
	const char *dn;
};

const convcase convcases[] = {
	{ "UTF-8", "CP850", "caf\xc3\xa9.txt", 2, "CAF\x90    TXT" },
	{ "UTF-8", "CP866", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", 2, "\x8f\x90\x88\x82\x85\x92  TXT" },
	{ "UTF-8", "CP850", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt", 3, "______  TXT" },
	{ "UTF-8", "CP850", "PLAIN.TXT", 1, "PLAIN   TXT" },
	{ "KOI8-R", "CP866", "\xd0\xd2\xc9\xd7\xc5\xd4", 2, "\x8f\x90\x88\x82\x85\x92     " },
	// No long-name form, or no character of the local set: no name.
	{ "UTF-8", "CP850", "\xf0\x9f\x98\x80.txt", 0, nullptr },
	{ "UTF-8", "CP850", "bad\xff", 0, nullptr },
	{ "UTF-8", "CP850", "bad\xc3", 0, nullptr },
};

} // namespace

KTEST(MsdosfsConv, NamesThroughTheCharacterSets)
{
	for (const convcase &c : convcases) {
		conv_mount m(c.local, c.dos);
		uint8_t dn[12];
		KT_EXPECT_EQ(unix2dosfn((const uint8_t *)c.name, dn, strlen(c.name), 0, &m.pm), c.want);
		if (c.dn != nullptr)
			KT_EXPECT_EQ(memcmp(dn, c.dn, 11), 0);
	}
	conv_mount m("UTF-8", "CP850");
	// A short name back through the short-name set, lower-cased.
	uint8_t dn[11];
	memcpy(dn, "CAF\x90    TXT", 11);
	uint8_t out[64];
	KT_EXPECT_EQ(dos2unixfn(dn, out, LCASE_BASE, &m.pm), 9);
	KT_EXPECT_EQ(memcmp(out, "caf\xc3\xa9.txt", 10), 0);
	// 30 two-byte characters: 3 entries, not the 5 their 60 bytes would
	// take, and pieces of 26 bytes assembled back in order.
	char name[61] = {};
	for (int i = 0; i < 30; i++)
		memcpy(name + 2 * i, i % 2 ? "\xd0\xb4" : "\xd0\x96", 2);
	const size_t namelen = 60;
	KT_EXPECT_EQ(winSlotCnt((const uint8_t *)name, namelen, &m.pm), 3);
	fat_lfn_entry e[3];
	for (int i = 1; i <= 3; i++)
		KT_EXPECT_EQ(unix2winfn((const uint8_t *)name, namelen, &e[i - 1], i, 0x5a, &m.pm), i < 3 ? 1 : 0);
	KT_EXPECT_EQ(getushort(e[0].part1), 0x416);
	struct mbnambuf nb;
	mbnambuf_init(&nb);
	int k = -1;
	for (int i = 3; i >= 1; i--)
		k = win2unixfn(&nb, &e[i - 1], k, &m.pm);
	KT_EXPECT_EQ(k, 0x5a);
	KT_EXPECT_EQ(nb.nb_len, namelen);
	KT_EXPECT_EQ(memcmp(nb.nb_buf, name, namelen), 0);
	// Looked up in another case, through the sets.
	char upper[61] = {};
	for (int i = 0; i < 30; i++)
		memcpy(upper + 2 * i, i % 2 ? "\xd0\x94" : "\xd0\x96", 2);
	KT_EXPECT_EQ(winChkName(&nb, (const uint8_t *)upper, namelen, k, &m.pm), 0x5a);
	// 20 entries of 13 two-byte characters are more than a name holds: the
	// name is dropped, nothing is stored past the buffer.
	static char huge[520];
	for (int i = 0; i < 260; i++)
		memcpy(huge + 2 * i, "\xd0\xb4", 2);
	fat_lfn_entry h[20];
	for (int i = 1; i <= 20; i++)
		unix2winfn((const uint8_t *)huge, sizeof(huge), &h[i - 1], i, 1, &m.pm);
	mbnambuf_init(&nb);
	k = -1;
	for (int i = 20; i >= 1; i--)
		k = win2unixfn(&nb, &h[i - 1], k, &m.pm);
	struct dirent d;
	char *got = mbnambuf_flush(&nb, &d);
	KT_EXPECT_TRUE(got == nullptr || d.d_namlen == 0);
	// A code the local set lacks shows as "?".
	conv_mount koi("KOI8-R", "CP866");
	fat_lfn_entry one;
	unix2winfn((const uint8_t *)"x", 1, &one, 1, 2, nullptr);
	putushort(one.part1, 0x65e5);
	mbnambuf_init(&nb);
	KT_EXPECT_EQ(win2unixfn(&nb, &one, -1, &koi.pm), 2);
	KT_EXPECT_EQ(nb.nb_len, 1u);
	KT_EXPECT_EQ(nb.nb_buf[0], '?');
}
