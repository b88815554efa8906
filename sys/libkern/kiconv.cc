// Character-set conversion of file-system names: each character is read
// from its set into a Unicode code point and written in the other set.
// The input is a disc's or a caller's bytes: every read checks its length
// and its form, and a character that cannot be read or written stops the
// conversion before it.
#include "sys/kiconv.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

#include "libkern/kiconv_tables.inc"

// Converts file names one character at a time between the character sets listed in one static
// table, with a Unicode code point as the middle form. Opening a handle pairs two rows of that
// table. The conversion calls then share one step, which decodes, changes case if asked, encodes,
// and only after that moves the caller's pointers and counts. The handle is not written after
// opening, so no shift state passes between calls, and on failure the pointers rest on the
// character that stopped the work.
MALLOC_DEFINE(M_KICONV, "kiconv", "character conversion handles");

namespace {

enum cs_kind : uint8_t { CS_UTF8, CS_UTF16BE, CS_UTF16LE, CS_ASCII, CS_LATIN1, CS_TABLE };

struct charset {
	const char *names[4];      // the name, then aliases; nullptr ends
	cs_kind kind;
	// Entry i is the code point of byte 0x80 + i, and 0 marks a byte with no character. Null for
	// the other kinds, which do not read it.
	const uint16_t *upper;     // CS_TABLE: 0x80-0xff
};

// Open handles point at these rows. Plain "UCS-2" means big-endian here, and the UCS-2 names take
// surrogate pairs just as the UTF-16 ones do.
constexpr charset charsets[] = {
	{{"UTF-8", "UTF8", nullptr}, CS_UTF8, nullptr},
	{{"UTF-16BE", "UCS-2BE", "UCS-2", nullptr}, CS_UTF16BE, nullptr},
	{{"UTF-16LE", "UCS-2LE", nullptr}, CS_UTF16LE, nullptr},
	{{"US-ASCII", "ASCII", nullptr}, CS_ASCII, nullptr},
	{{"ISO-8859-1", "ISO8859-1", "LATIN1", nullptr}, CS_LATIN1, nullptr},
	{{"ISO-8859-15", "ISO8859-15", "LATIN9", nullptr}, CS_TABLE, kiconv_iso_8859_15},
	{{"CP437", "IBM437", nullptr}, CS_TABLE, kiconv_cp437},
	{{"CP850", "IBM850", nullptr}, CS_TABLE, kiconv_cp850},
	{{"CP866", "IBM866", nullptr}, CS_TABLE, kiconv_cp866},
	{{"CP1251", "WINDOWS-1251", nullptr}, CS_TABLE, kiconv_cp1251},
	{{"KOI8-R", nullptr}, CS_TABLE, kiconv_koi8_r},
};

struct kiconv_handle {
	const charset *from, *to;
};

bool name_is(const char *a, const char *b)
{
	for (; *a != '\0' && *b != '\0'; a++, b++)
		if (toupper((unsigned char)*a) != toupper((unsigned char)*b))
			return false;
	// True only if both names ended together: "CP437" against "CP4370" stops at '\0' against '0'
	// and fails.
	return *a == *b;
}

const charset *find_charset(const char *name)
{
	if (name == nullptr)
		return nullptr;
	for (const charset &cs : charsets)
		for (int i = 0; i < 4 && cs.names[i] != nullptr; i++)
			if (name_is(name, cs.names[i]))
				return &cs;
	return nullptr;
}

bool is_surrogate(uint32_t cp) { return cp >= 0xd800 && cp <= 0xdfff; }

// One character at p (n bytes there): its length, 0 when the bytes are
// not a whole, well-formed character of the set.
size_t decode(const charset *cs, const uint8_t *p, size_t n, uint32_t *cp)
{
	if (n == 0)
		return 0;
	switch (cs->kind) {
	case CS_UTF8: {
		uint8_t b = p[0];
		size_t len;
		uint32_t c, min;
		// Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 only
		// values past 0x10ffff, so both groups are refused here.
		if (b < 0x80) {
			*cp = b;
			return 1;
		} else if (b >= 0xc2 && b <= 0xdf) {
			len = 2, c = b & 0x1f, min = 0x80;
		} else if (b >= 0xe0 && b <= 0xef) {
			len = 3, c = b & 0x0f, min = 0x800;
		} else if (b >= 0xf0 && b <= 0xf4) {
			len = 4, c = b & 0x07, min = 0x10000;
		} else
			return 0;
		// A character cut off by the end of the input gives the same 0 as a malformed one; callers
		// cannot tell them apart.
		if (n < len)
			return 0;
		for (size_t i = 1; i < len; i++) {
			if ((p[i] & 0xc0) != 0x80)
				return 0;
			c = (c << 6) | (p[i] & 0x3f);
		}
		// The length alone does not prove the form: e0 80 80 has valid continuation bytes but
		// yields 0, below the minimum of 0x800 for three bytes.
		if (c < min || c > 0x10ffff || is_surrogate(c))
			return 0;
		*cp = c;
		return len;
	}
	case CS_UTF16BE:
	case CS_UTF16LE: {
		bool be = cs->kind == CS_UTF16BE;
		auto unit = [&](size_t at) {
			return be ? (uint32_t)(p[at] << 8 | p[at + 1]) : (uint32_t)(p[at + 1] << 8 | p[at]);
		};
		if (n < 2)
			return 0;
		uint32_t u = unit(0);
		if (!is_surrogate(u)) {
			*cp = u;
			return 2;
		}
		// A low surrogate cannot come first, and a high one needs two more bytes. Units d83d de00
		// give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
		if (u >= 0xdc00 || n < 4)
			return 0;
		uint32_t lo = unit(2);
		if (lo < 0xdc00 || lo > 0xdfff)
			return 0;
		*cp = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
		return 4;
	}
	case CS_ASCII:
		if (p[0] >= 0x80)
			return 0;
		*cp = p[0];
		return 1;
	case CS_LATIN1:
		*cp = p[0];
		return 1;
	case CS_TABLE:
		if (p[0] < 0x80) {
			*cp = p[0];
			return 1;
		}
		if (cs->upper[p[0] - 0x80] == 0)
			return 0;
		*cp = cs->upper[p[0] - 0x80];
		return 1;
	}
	return 0;
}

// The character written at out (room bytes there): its length, 0 when the
// set has no such character or it does not fit.
size_t encode(const charset *cs, uint32_t cp, uint8_t *out, size_t room)
{
	switch (cs->kind) {
	case CS_UTF8: {
		size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
		if (room < len)
			return 0;
		if (len == 1) {
			out[0] = (uint8_t)cp;
			return 1;
		}
		// Filled from the last byte back, so that what remains in cp is the lead byte's payload.
		// 0x20ac gives ac, then 82, and leaves 2 for the lead byte e2.
		for (size_t i = len - 1; i > 0; i--) {
			out[i] = (uint8_t)(0x80 | (cp & 0x3f));
			cp >>= 6;
		}
		out[0] = (uint8_t)((len == 2 ? 0xc0 : len == 3 ? 0xe0 : 0xf0) | cp);
		return len;
	}
	case CS_UTF16BE:
	case CS_UTF16LE: {
		bool be = cs->kind == CS_UTF16BE;
		auto put = [&](uint8_t *at, uint32_t u) {
			at[be ? 0 : 1] = (uint8_t)(u >> 8);
			at[be ? 1 : 0] = (uint8_t)u;
		};
		if (cp < 0x10000) {
			if (room < 2)
				return 0;
			put(out, cp);
			return 2;
		}
		if (room < 4)
			return 0;
		// The inverse of decode: 0x1f600 less 0x10000 is 0xf600, which splits into 0x3d and 0x200,
		// giving d83d de00.
		put(out, 0xd800 + ((cp - 0x10000) >> 10));
		put(out + 2, 0xdc00 + ((cp - 0x10000) & 0x3ff));
		return 4;
	}
	case CS_ASCII:
	case CS_LATIN1:
		if (room < 1 || cp >= (cs->kind == CS_ASCII ? 0x80u : 0x100u))
			return 0;
		out[0] = (uint8_t)cp;
		return 1;
	case CS_TABLE:
		if (room < 1)
			return 0;
		if (cp < 0x80) {
			out[0] = (uint8_t)cp;
			return 1;
		}
		// The table is searched backwards, from code point to byte. cp is at least 0x80 here, so
		// the 0 entries for missing characters cannot match.
		for (int i = 0; i < 128; i++)
			if (cs->upper[i] == cp) {
				out[0] = (uint8_t)(0x80 + i);
				return 1;
			}
		return 0;
	}
	return 0;
}

// Simple case pairs: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
uint32_t to_lower(uint32_t c)
{
	// 0xd7 is the multiplication sign, in the middle of the Latin-1 capitals, and 0x3a2 is an
	// unassigned gap in the Greek ones.
	if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7) || (c >= 0x391 && c <= 0x3ab && c != 0x3a2) ||
	    (c >= 0x410 && c <= 0x42f))
		return c + 0x20;
	if (c >= 0x400 && c <= 0x40f)
		return c + 0x50;
	// Here capitals are even and the small letter follows. The range skips 0x130 and 0x131, the
	// dotted and dotless i, which are not a pair of each other.
	if (((c >= 0x100 && c <= 0x12f) || (c >= 0x132 && c <= 0x137) || (c >= 0x14a && c <= 0x177)) && (c & 1) == 0)
		return c + 1;
	// In these two ranges the parity is reversed: 0x139 is a capital and 0x13a its small letter.
	if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e)) && (c & 1) == 1)
		return c + 1;
	return c;
}

uint32_t to_upper(uint32_t c)
{
	// Excludes the division sign 0xf7 and the final sigma 0x3c2, whose value less 0x20 would be
	// the unassigned 0x3a2. 0xdf and 0xff also stay as they are, having no capital within Latin-1.
	if ((c >= 'a' && c <= 'z') || (c >= 0xe0 && c <= 0xfe && c != 0xf7) || (c >= 0x3b1 && c <= 0x3cb && c != 0x3c2) ||
	    (c >= 0x430 && c <= 0x44f))
		return c - 0x20;
	if (c >= 0x450 && c <= 0x45f)
		return c - 0x50;
	if (((c >= 0x101 && c <= 0x12f) || (c >= 0x133 && c <= 0x137) || (c >= 0x14b && c <= 0x177)) && (c & 1) == 1)
		return c - 1;
	if (((c >= 0x13a && c <= 0x148) || (c >= 0x17a && c <= 0x17e)) && (c & 1) == 0)
		return c - 1;
	return c;
}

// One character from *in to *out; false, nothing moved, when it cannot.
bool convert_one(const kiconv_handle *h, const char **in, size_t *inleft, char **out, size_t *outleft, int casing)
{
	uint32_t cp;
	size_t used = decode(h->from, (const uint8_t *)*in, *inleft, &cp);
	if (used == 0)
		return false;
	// Lowering wins when flags for both directions are set. The case changes on the code point, so
	// it is the changed character that must exist in the target set.
	if (casing & (KICONV_LOWER | KICONV_FROM_LOWER))
		cp = to_lower(cp);
	else if (casing & KICONV_FROM_UPPER)
		cp = to_upper(cp);
	size_t made = encode(h->to, cp, (uint8_t *)*out, *outleft);
	if (made == 0)
		return false;
	*in += used;
	*inleft -= used;
	*out += made;
	*outleft -= made;
	return true;
}

bool usable(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft)
{
	return handle != nullptr && in != nullptr && *in != nullptr && inleft != nullptr && out != nullptr &&
	    *out != nullptr && outleft != nullptr;
}

// Fills the slot of kiconv_functions that has no implementation here.
int kiconv_unused(void) { return EOPNOTSUPP; }

} // namespace

// The handle is cleared first, so after a failed open it is null, which kiconv_close accepts.
int kiconv_open(const char *to, const char *from, void **handle)
{
	*handle = nullptr;
	const charset *t = find_charset(to), *f = find_charset(from);
	if (t == nullptr || f == nullptr)
		return EINVAL;
	// M_WAITOK sleeps until memory is there, hence no null check; the caller must be allowed to
	// sleep.
	kiconv_handle *h = (kiconv_handle *)malloc(sizeof(*h), M_KICONV, M_WAITOK);
	h->from = f;
	h->to = t;
	*handle = h;
	return 0;
}

int kiconv_close(void *handle)
{
	if (handle != nullptr)
		free(handle, M_KICONV);
	return 0;
}

size_t kiconv_conv(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft)
{
	// No input: the start state, which these sets do not have.
	if (handle != nullptr && (in == nullptr || *in == nullptr))
		return 0;
	if (!usable(handle, in, inleft, out, outleft))
		return KICONV_FAILED;
	// Characters converted before a failure stay in the output, and the counts show how far it
	// got. A full output buffer also ends in KICONV_FAILED.
	while (*inleft > 0)
		if (!convert_one((const kiconv_handle *)handle, in, inleft, out, outleft, 0))
			return KICONV_FAILED;
	return 0;
}

size_t kiconv_convchr(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft)
{
	return kiconv_convchr_case(handle, in, inleft, out, outleft, 0);
}

size_t kiconv_convchr_case(void *handle, const char **in, size_t *inleft, char **out, size_t *outleft, int c)
{
	// Exactly one character is wanted, so empty input is a failure here, while kiconv_conv returns
	// 0 for it.
	if (!usable(handle, in, inleft, out, outleft) || *inleft == 0)
		return KICONV_FAILED;
	return convert_one((const kiconv_handle *)handle, in, inleft, out, outleft, c) ? 0 : KICONV_FAILED;
}

const struct kiconv_ops kiconv_functions = {
	kiconv_open, kiconv_close, kiconv_conv, kiconv_unused, kiconv_convchr, kiconv_convchr_case,
};
