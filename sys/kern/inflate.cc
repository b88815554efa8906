// Raw deflate decoding. Codes are canonical, so a table is just the count
// of codes of each length and the symbols in code order; a code is found
// by walking the lengths. Every distance is checked against what was
// decoded in this call: a window is never read where nothing was written.
#include "sys/inflate.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_GZIP, "gzip_trees", "Gzip trees");

inline constexpr int MAXBITS = 15;
inline constexpr int MAXLCODES = 286;
inline constexpr int MAXDCODES = 30;
inline constexpr int FIXLCODES = 288;

struct huft {
	uint16_t count[MAXBITS + 1];
	uint16_t symbol[FIXLCODES];
};

namespace {

const uint16_t lbase[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
	131, 163, 195, 227, 258 };
const uint8_t lext[29] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
const uint16_t dbase[30] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
	2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577 };
const uint8_t dext[30] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13,
	13 };
// Order of the code-length code lengths in a dynamic block's header.
const uint8_t clorder[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

// 1 when the input ran out first.
int need(struct inflate *gz, unsigned n)
{
	while (gz->gz_bk < n) {
		int c = gz->gz_input(gz->gz_private);
		if (c < 0 || c > 255)
			return 1;
		gz->gz_bb |= (uint32_t)c << gz->gz_bk;
		gz->gz_bk += 8;
	}
	return 0;
}

uint32_t take(struct inflate *gz, unsigned n)
{
	uint32_t v = gz->gz_bb & ((1u << n) - 1);
	gz->gz_bb = n < 32 ? gz->gz_bb >> n : 0;
	gz->gz_bk -= n;
	return v;
}

// 0 or the output's result.
int put(struct inflate *gz, u_char c)
{
	gz->gz_slide[gz->gz_wp++] = c;
	gz->gz_total++;
	if (gz->gz_wp == GZ_WSIZE) {
		gz->gz_wp = 0;
		return gz->gz_output(gz->gz_private, gz->gz_slide, GZ_WSIZE);
	}
	return 0;
}

// The symbol, or -1 when the input ended, -2 when no code matches.
int decode(struct inflate *gz, const struct huft *h)
{
	int code = 0, first = 0, index = 0;
	for (int len = 1; len <= MAXBITS; len++) {
		if (need(gz, 1))
			return -1;
		code |= (int)take(gz, 1);
		int count = h->count[len];
		if (code - count < first)
			return h->symbol[index + (code - first)];
		index += count;
		first += count;
		first <<= 1;
		code <<= 1;
	}
	return -2;
}

// Codes left unused (0: complete), or -1 when the lengths over-subscribe.
int build(struct huft *h, const uint8_t *length, int n)
{
	memset(h, 0, sizeof(*h));
	for (int s = 0; s < n; s++)
		h->count[length[s]]++;
	if (h->count[0] == n)
		return 1 << MAXBITS;
	int left = 1;
	for (int len = 1; len <= MAXBITS; len++) {
		left <<= 1;
		left -= h->count[len];
		if (left < 0)
			return -1;
	}
	uint16_t offs[MAXBITS + 1];
	offs[1] = 0;
	for (int len = 1; len < MAXBITS; len++)
		offs[len + 1] = (uint16_t)(offs[len] + h->count[len]);
	for (int s = 0; s < n; s++)
		if (length[s] != 0)
			h->symbol[offs[length[s]]++] = (uint16_t)s;
	h->count[0] = 0;
	return left;
}

// An incomplete code is taken only as one code of one bit (or, for
// distances, none at all): anything else would leave codes that decode to
// nothing.
bool usable(const struct huft *h, int left)
{
	if (left == 0)
		return true;
	if (left == 1 << MAXBITS)
		return true;
	int longer = 0;
	for (int len = 2; len <= MAXBITS; len++)
		longer += h->count[len];
	return h->count[1] == 1 && longer == 0;
}

struct huft *table_get(struct inflate *gz, const struct inflate_tables *t)
{
	struct huft *h = (struct huft *)t->alloc(t->arg, sizeof(struct huft));
	if (h != nullptr)
		gz->gz_hufts++;
	return h;
}

void table_put(struct inflate *gz, const struct inflate_tables *t, struct huft *h)
{
	if (h == nullptr)
		return;
	gz->gz_hufts--;
	t->release(t->arg, h);
}

int stored(struct inflate *gz)
{
	(void)take(gz, gz->gz_bk & 7);
	if (need(gz, 16))
		return GZ_BADDATA;
	uint32_t len = take(gz, 16);
	if (need(gz, 16))
		return GZ_BADDATA;
	if (take(gz, 16) != (~len & 0xffff))
		return GZ_BADDATA;
	while (len--) {
		if (need(gz, 8))
			return GZ_BADDATA;
		int r = put(gz, (u_char)take(gz, 8));
		if (r != 0)
			return r;
	}
	return 0;
}

int codes(struct inflate *gz, const struct huft *lencode, const struct huft *distcode)
{
	for (;;) {
		int sym = decode(gz, lencode);
		if (sym < 0)
			return GZ_BADDATA;
		if (sym < 256) {
			int r = put(gz, (u_char)sym);
			if (r != 0)
				return r;
			continue;
		}
		if (sym == 256)
			return 0;
		sym -= 257;
		if (sym >= 29)
			return GZ_BADDATA;
		if (need(gz, lext[sym]))
			return GZ_BADDATA;
		unsigned len = lbase[sym] + take(gz, lext[sym]);
		int dsym = decode(gz, distcode);
		if (dsym < 0 || dsym >= MAXDCODES)
			return GZ_BADDATA;
		if (need(gz, dext[dsym]))
			return GZ_BADDATA;
		unsigned dist = dbase[dsym] + take(gz, dext[dsym]);
		if (dist > gz->gz_total)
			return GZ_BADDATA;
		while (len--) {
			int r = put(gz, gz->gz_slide[(gz->gz_wp - dist) & (GZ_WSIZE - 1)]);
			if (r != 0)
				return r;
		}
	}
}

int fixed(struct inflate *gz, const struct inflate_tables *t)
{
	if (gz->gz_fixed_tl == nullptr) {
		uint8_t lengths[FIXLCODES];
		int s = 0;
		for (; s < 144; s++)
			lengths[s] = 8;
		for (; s < 256; s++)
			lengths[s] = 9;
		for (; s < 280; s++)
			lengths[s] = 7;
		for (; s < FIXLCODES; s++)
			lengths[s] = 8;
		struct huft *tl = table_get(gz, t);
		if (tl == nullptr)
			return GZ_NOMEM;
		struct huft *td = table_get(gz, t);
		if (td == nullptr) {
			table_put(gz, t, tl);
			return GZ_NOMEM;
		}
		(void)build(tl, lengths, FIXLCODES);
		for (s = 0; s < MAXDCODES; s++)
			lengths[s] = 5;
		(void)build(td, lengths, MAXDCODES);
		gz->gz_fixed_tl = tl;
		gz->gz_fixed_td = td;
		gz->gz_fixed_bl = 7;
		gz->gz_fixed_bd = 5;
	}
	return codes(gz, gz->gz_fixed_tl, gz->gz_fixed_td);
}

int dynamic(struct inflate *gz, const struct inflate_tables *t)
{
	if (need(gz, 14))
		return GZ_BADDATA;
	int nlen = (int)take(gz, 5) + 257;
	int ndist = (int)take(gz, 5) + 1;
	int ncode = (int)take(gz, 4) + 4;
	if (nlen > MAXLCODES || ndist > MAXDCODES)
		return GZ_BADDATA;
	uint8_t lengths[MAXLCODES + MAXDCODES];
	memset(lengths, 0, sizeof(lengths));
	for (int i = 0; i < ncode; i++) {
		if (need(gz, 3))
			return GZ_BADDATA;
		lengths[clorder[i]] = (uint8_t)take(gz, 3);
	}
	struct huft *lencode = table_get(gz, t);
	if (lencode == nullptr)
		return GZ_NOMEM;
	int error = GZ_BADDATA;
	struct huft *distcode = nullptr;
	int left;
	int index = 0;
	// The code-length code must be complete.
	if (build(lencode, lengths, 19) != 0)
		goto out;
	while (index < nlen + ndist) {
		int sym = decode(gz, lencode);
		if (sym < 0)
			goto out;
		if (sym < 16) {
			lengths[index++] = (uint8_t)sym;
			continue;
		}
		uint8_t len = 0;
		int rep;
		if (sym == 16) {
			if (index == 0)
				goto out;
			len = lengths[index - 1];
			if (need(gz, 2))
				goto out;
			rep = 3 + (int)take(gz, 2);
		} else if (sym == 17) {
			if (need(gz, 3))
				goto out;
			rep = 3 + (int)take(gz, 3);
		} else {
			if (need(gz, 7))
				goto out;
			rep = 11 + (int)take(gz, 7);
		}
		if (index + rep > nlen + ndist)
			goto out;
		while (rep--)
			lengths[index++] = len;
	}
	// No end-of-block code: the block could never end.
	if (lengths[256] == 0)
		goto out;
	distcode = table_get(gz, t);
	if (distcode == nullptr) {
		error = GZ_NOMEM;
		goto out;
	}
	left = build(lencode, lengths, nlen);
	if (left < 0)
		goto out;
	if (!usable(lencode, left)) {
		printf("(incomplete l-tree)  ");
		goto out;
	}
	left = build(distcode, lengths + nlen, ndist);
	if (left < 0)
		goto out;
	if (!usable(distcode, left)) {
		printf("(incomplete d-tree)  ");
		goto out;
	}
	error = codes(gz, lencode, distcode);
out:
	table_put(gz, t, distcode);
	table_put(gz, t, lencode);
	return error;
}

void *gzip_table_alloc(void *, size_t size) { return malloc(size, M_GZIP, M_NOWAIT); }

void gzip_table_release(void *, void *table) { free(table, M_GZIP); }

const struct inflate_tables gzip_tables = { gzip_table_alloc, gzip_table_release, nullptr };

} // namespace

int inflate_run(struct inflate *gz, const struct inflate_tables *t)
{
	gz->gz_bb = 0;
	gz->gz_bk = 0;
	gz->gz_hufts = 0;
	gz->gz_wp = 0;
	gz->gz_total = 0;
	gz->gz_fixed_tl = nullptr;
	gz->gz_fixed_td = nullptr;
	int error = 0;
	int last;
	do {
		if (need(gz, 3)) {
			error = GZ_BADDATA;
			break;
		}
		last = (int)take(gz, 1);
		switch (take(gz, 2)) {
		case 0:
			error = stored(gz);
			break;
		case 1:
			error = fixed(gz, t);
			break;
		case 2:
			error = dynamic(gz, t);
			break;
		default:
			error = GZ_BADBLOCK;
			break;
		}
	} while (error == 0 && !last);
	if (error == 0 && gz->gz_wp != 0)
		error = gz->gz_output(gz->gz_private, gz->gz_slide, gz->gz_wp);
	table_put(gz, t, gz->gz_fixed_td);
	table_put(gz, t, gz->gz_fixed_tl);
	gz->gz_fixed_tl = nullptr;
	gz->gz_fixed_td = nullptr;
	return error;
}

int inflate(struct inflate *gz)
{
	bool own = gz->gz_slide == nullptr;
	if (own) {
		gz->gz_slide = (u_char *)malloc(GZ_WSIZE, M_GZIP, M_WAITOK);
		if (gz->gz_slide == nullptr)
			return ENOMEM;
	}
	int error = inflate_run(gz, &gzip_tables);
	if (own) {
		free(gz->gz_slide, M_GZIP);
		gz->gz_slide = nullptr;
	}
	return error;
}
