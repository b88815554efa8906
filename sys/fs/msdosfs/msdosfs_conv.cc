// FAT names and times: DOS dates to system time and back, the 11-byte short
// name, and the long-name entries (UCS-2 pieces of 13 characters).
#include "fs/msdosfs/fat.h"
#include "sys/clock.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/systm.h"
#include "sys/time.h"

// Only a loadable module installs a conversion service; without one the
// tables below apply.
fat_iconv_ops *msdosfs_iconv = nullptr;

#include "fs/msdosfs/msdosfs_tables.inc"

// Cumulative days at each month's end.
static const uint16_t regyear[] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
static const uint16_t leapyear[] = {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

static uint32_t lasttime = 0xffffffff;
static uint32_t lastday;
static uint16_t lastddate;
static uint16_t lastdtime;

void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp)
{
	int64_t st = (int64_t)tsp->tv_sec - (int64_t)tz_minuteswest * 60 - (wall_cmos_clock ? adjkerntz : 0);
	// Nothing before 1970 or past what 32 bits of seconds hold is stored.
	if (st < 0)
		st = 0;
	if (st > 0xffffffffLL)
		st = 0xffffffffLL;
	uint32_t t = (uint32_t)st & ~1u;
	if (t != lasttime) {
		lasttime = t;
		lastdtime = (uint16_t)(((t / 2) % 30) | (((t / 60) % 60) << DT_MINUTES_SHIFT) |
		    (((t / 3600) % 24) << DT_HOURS_SHIFT));
		uint32_t days = t / 86400;
		if (days != lastday) {
			lastday = days;
			uint32_t year = 1970;
			for (;;) {
				uint32_t inc = (year & 3) == 0 ? 366 : 365;
				if (days < inc)
					break;
				days -= inc;
				year++;
			}
			const uint16_t *months = (year & 3) == 0 ? leapyear : regyear;
			uint32_t month = 0;
			while (month < 11 && days >= months[month])
				month++;
			if (month > 0)
				days -= months[month - 1];
			uint32_t yfield = year > 1980 ? year - 1980 : 0;
			if (yfield > 127)
				yfield = 127;
			lastddate = (uint16_t)((days + 1) | ((month + 1) << DD_MONTH_SHIFT) | (yfield << DD_YEAR_SHIFT));
		}
	}
	if (dtp != nullptr)
		*dtp = lastdtime;
	if (dhp != nullptr)
		*dhp = (uint8_t)(((tsp->tv_sec & 1) ? 100 : 0) + tsp->tv_nsec / 10000000);
	*ddp = lastddate;
}

// Seconds from 1970 to 1980.
static constexpr uint32_t SECONDSTO1980 = 315532800;
static uint16_t lastdosdate;
static uint32_t lastseconds;

void dos2unixtime(uint16_t dd, uint16_t dt, uint8_t dh, struct timespec *tsp)
{
	if (dd == 0) {
		tsp->tv_sec = 0;
		tsp->tv_nsec = 0;
		return;
	}
	uint32_t seconds = 2 * (dt & DT_2SECONDS_MASK) + ((dt & DT_MINUTES_MASK) >> DT_MINUTES_SHIFT) * 60 +
	    ((dt & DT_HOURS_MASK) >> DT_HOURS_SHIFT) * 3600 + dh / 100;
	if (lastdosdate != dd) {
		lastdosdate = dd;
		uint32_t year = (dd & DD_YEAR_MASK) >> DD_YEAR_SHIFT;
		uint32_t days = year * 365 + year / 4 + ((year & 3) != 0 ? 1 : 0);
		const uint16_t *months = (year & 3) == 0 ? leapyear : regyear;
		uint32_t month = (dd & DD_MONTH_MASK) >> DD_MONTH_SHIFT;
		if (month < 1 || month > 12)
			printf("dos2unixtime(): month value out of range (%ld)\n", (long)month);
		else if (month > 1)
			days += months[month - 2];
		days += (dd & DD_DAY_MASK);
		// Day 0 of a damaged date counts as the month's first.
		if (days > 0)
			days--;
		lastseconds = days * 86400 + SECONDSTO1980;
	}
	tsp->tv_sec = (int32_t)(seconds + lastseconds + (uint32_t)(tz_minuteswest * 60) + (uint32_t)adjkerntz);
	tsp->tv_nsec = (dh % 100) * 10000000;
}

// The mount's handle `which` when its names go through the conversion
// service, else none (the tables apply).
static void *conv_handle(const struct fat_mount *pmp, void *fat_mount::*which)
{
	if (pmp == nullptr || msdosfs_iconv == nullptr || !(pmp->pm_flags & FATMNT_KICONV))
		return nullptr;
	return pmp->*which;
}

void msdosfs_iconv_close(struct fat_mount *pmp)
{
	void *fat_mount::*const handles[] = {&fat_mount::pm_w2u, &fat_mount::pm_u2w, &fat_mount::pm_d2u,
		&fat_mount::pm_u2d};
	for (void *fat_mount::*h : handles) {
		if (pmp->*h != nullptr && msdosfs_iconv != nullptr)
			msdosfs_iconv->close(pmp->*h);
		pmp->*h = nullptr;
	}
}

// One character through a handle into at most `room` bytes: the bytes
// made, 0 when it cannot be converted (nothing consumed then).
static size_t conv_one(void *h, const uint8_t **instr, size_t *ilen, uint8_t *out, size_t room, int casing)
{
	const char *in = (const char *)*instr;
	size_t inleft = *ilen;
	char *o = (char *)out;
	size_t oleft = room;
	size_t r = casing != 0 ? msdosfs_iconv->convchr_case(h, &in, &inleft, &o, &oleft, casing)
			       : msdosfs_iconv->convchr(h, &in, &inleft, &o, &oleft);
	if (r != 0 || inleft >= *ilen || oleft >= room)
		return 0;
	*instr = (const uint8_t *)in;
	*ilen = inleft;
	return room - oleft;
}

// One short-name byte in the local set, at most 4 bytes at out: their count.
static size_t dos2unixchr(uint8_t *out, const uint8_t **instr, size_t *ilen, int lower, struct fat_mount *pmp)
{
	if (void *h = conv_handle(pmp, &fat_mount::pm_d2u)) {
		const uint8_t *in = *instr;
		size_t left = 1;
		size_t n = conv_one(h, &in, &left, out, 4, lower ? KICONV_LOWER : 0);
		(*instr)++;
		(*ilen)--;
		if (n == 0) {
			out[0] = '?';
			n = 1;
		}
		return n;
	}
	uint8_t c = **instr;
	(*instr)++;
	(*ilen)--;
	out[0] = lower ? u2l[dos2unix[c]] : dos2unix[c];
	return 1;
}

// Classes of a system character in a short name.
enum { DOSCHR_NONE = 0, DOSCHR_UNDERSCORE = 1, DOSCHR_DROP = 2, DOSCHR_STORE = 3 };

// One system character for a short name, consumed: its class, and with
// DOSCHR_STORE its one or two bytes at out.
static int unix2doschr(const uint8_t **instr, size_t *ilen, uint8_t out[2], size_t *outlen, struct fat_mount *pmp)
{
	void *u2w = conv_handle(pmp, &fat_mount::pm_u2w);
	void *u2d = conv_handle(pmp, &fat_mount::pm_u2d);
	uint8_t c = **instr;
	if (u2w != nullptr && u2d != nullptr) {
		// A character without a long-name form is allowed in no name.
		const uint8_t *in = *instr;
		size_t left = *ilen;
		uint8_t w[2];
		if (conv_one(u2w, &in, &left, w, sizeof(w), 0) == 0) {
			(*instr)++;
			(*ilen)--;
			return DOSCHR_NONE;
		}
		if (c >= 0x80) {
			const uint8_t *d = *instr;
			size_t dleft = *ilen;
			size_t n = conv_one(u2d, &d, &dleft, out, 2, KICONV_FROM_UPPER);
			*instr = in;
			*ilen = left;
			if (n == 0)
				return DOSCHR_UNDERSCORE;
			*outlen = n;
			return DOSCHR_STORE;
		}
	}
	(*instr)++;
	(*ilen)--;
	uint8_t d = unix2dos[l2u[c]];
	if (d <= DOSCHR_DROP)
		return d;
	out[0] = d;
	*outlen = 1;
	return DOSCHR_STORE;
}

// A long-name character as this system shows it, at most 4 bytes at out:
// their count. Through the service the character is handed over
// big-endian; a failed conversion, or without it a code above 255, is "?".
static size_t win2unixchr(uint8_t *out, uint16_t wc, struct fat_mount *pmp)
{
	if (void *h = conv_handle(pmp, &fat_mount::pm_w2u)) {
		uint8_t be[2] = {(uint8_t)(wc >> 8), (uint8_t)wc};
		const uint8_t *in = be;
		size_t left = 2;
		size_t n = conv_one(h, &in, &left, out, 4, 0);
		if (n == 0 || left != 0) {
			out[0] = '?';
			n = 1;
		}
		return n;
	}
	out[0] = wc > 0xff ? '?' : (uint8_t)wc;
	return 1;
}

// The next system character as a long-name (UCS-2) code, consumed; 0 at
// the end. One the service cannot convert counts as its first byte.
static uint16_t unix2winchr(const uint8_t **instr, size_t *ilen, int lower, struct fat_mount *pmp)
{
	if (*ilen == 0)
		return 0;
	if (void *h = conv_handle(pmp, &fat_mount::pm_u2w)) {
		uint8_t w[2];
		size_t n = conv_one(h, instr, ilen, w, sizeof(w), lower ? KICONV_LOWER : 0);
		if (n == 2)
			return (uint16_t)(w[0] << 8 | w[1]);
		if (n == 1)
			return w[0];
	}
	uint8_t c = **instr;
	(*instr)++;
	(*ilen)--;
	return lower ? u2l[c] : c;
}

// Advances over n characters of a name of len bytes.
static const uint8_t *mbsadjpos(const uint8_t *un, size_t n, size_t len, struct fat_mount *pmp)
{
	if (conv_handle(pmp, &fat_mount::pm_u2w) == nullptr)
		return un + (n < len ? n : len);
	while (n-- > 0 && len > 0)
		(void)unix2winchr(&un, &len, 0, pmp);
	return un;
}

int dos2unixfn(uint8_t dn[11], uint8_t *un, int lower, struct fat_mount *pmp)
{
	int lc = (lower & (LCASE_BASE | LCASE_EXT)) != 0;
	if (dn[0] == SLOT_E5)
		dn[0] = SLOT_DELETED;
	int n = 0;
	const uint8_t *cp = dn;
	size_t left = 8;
	while (left > 0 && *cp != ' ')
		n += (int)dos2unixchr(un + n, &cp, &left, lc, pmp);
	if (dn[8] != ' ') {
		un[n++] = '.';
		cp = dn + 8;
		left = 3;
		while (left > 0 && *cp != ' ')
			n += (int)dos2unixchr(un + n, &cp, &left, lc, pmp);
	}
	un[n] = 0;
	return n;
}

size_t winLenFixup(const uint8_t *un, size_t unlen)
{
	while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.'))
		unlen--;
	return unlen;
}

// One character into the short name's bytes up to `limit`: its class
// decides what is stored. `second` marks the second bytes of two-byte
// characters, so that a generation number does not split one.
static void short_put(const uint8_t **cp, size_t *left, uint8_t *dn, int *at, int limit, int *conv, bool *second,
    struct fat_mount *pmp)
{
	const uint8_t *src = *cp;
	uint8_t b[2];
	size_t bl = 0;
	switch (unix2doschr(cp, left, b, &bl, pmp)) {
	case DOSCHR_UNDERSCORE:
		dn[(*at)++] = '_';
		*conv = 3;
		return;
	case DOSCHR_NONE:
	case DOSCHR_DROP:
		*conv = 3;
		return;
	}
	if (*at + (int)bl > limit) {
		*conv = 3;
		*at = limit;
		return;
	}
	memcpy(dn + *at, b, bl);
	if (bl == 2 && second != nullptr)
		second[*at + 1] = true;
	*at += (int)bl;
	size_t srclen = (size_t)(*cp - src);
	if (((b[0] & 0x80) || bl != srclen || memcmp(b, src, bl) != 0) && *conv < 2)
		*conv = 2;
}

int unix2dosfn(const uint8_t *un, uint8_t dn[12], size_t unlen, u_int gen, struct fat_mount *pmp)
{
	memset(dn, ' ', 11);
	dn[11] = 0;
	if (unlen == 1 && un[0] == '.') {
		dn[0] = '.';
		return gen <= 1;
	}
	if (unlen == 2 && un[0] == '.' && un[1] == '.') {
		dn[0] = dn[1] = '.';
		return gen <= 1;
	}
	size_t i;
	for (i = 0; i < unlen; i++)
		if (un[i] != ' ' && un[i] != '.')
			break;
	if (i == unlen)
		return 0;
	{
		const uint8_t *cp = un;
		size_t left = unlen;
		uint8_t b[2];
		size_t bl;
		while (left > 0)
			if (unix2doschr(&cp, &left, b, &bl, pmp) == DOSCHR_NONE)
				return 0;
	}
	size_t l = winLenFixup(un, unlen);
	// The extension follows the last dot, never one in the first place.
	size_t dot = 0;
	for (size_t j = l; j-- > 1;)
		if (un[j] == '.') {
			dot = j;
			break;
		}
	int conv = 1;
	size_t baselen = l;
	if (dot != 0) {
		int at = 8;
		const uint8_t *cp = un + dot + 1;
		size_t left = l - dot - 1;
		while (left > 0 && at < 11)
			short_put(&cp, &left, dn, &at, 11, &conv, nullptr, pmp);
		if (left > 0)
			conv = 3;
		baselen = winLenFixup(un, dot);
	}
	bool second[8] = {};
	int at = 0;
	const uint8_t *cp = un;
	size_t left = baselen;
	while (left > 0 && at < 8)
		short_put(&cp, &left, dn, &at, 8, &conv, second, pmp);
	if (left > 0)
		conv = 3;
	if (at == 0) {
		dn[0] = '_';
		at = 1;
		conv = 3;
	}
	if (conv < 3 && gen > 1)
		return 0;
	if (conv == 3 && gen > 0) {
		char gentext[8];
		int glen = snprintf(gentext, sizeof(gentext), "~%u", gen);
		if (gen > 999999 || glen < 2 || glen > 7)
			return 0;
		int pos = at;
		if (pos > 8 - glen)
			pos = 8 - glen;
		if (pos > 0 && second[pos])
			pos--;
		for (int k = 0; k < glen; k++)
			dn[pos + k] = (uint8_t)gentext[k];
		for (int k = pos + glen; k < 8; k++)
			dn[k] = ' ';
	}
	if (dn[0] == SLOT_DELETED)
		dn[0] = SLOT_E5;
	return conv;
}

uint8_t winChksum(const uint8_t *name)
{
	uint8_t s = 0;
	for (int i = 0; i < 11; i++)
		s = (uint8_t)(((s & 1) << 7) + (s >> 1) + name[i]);
	return s;
}

int winSlotCnt(const uint8_t *un, size_t unlen, struct fat_mount *pmp)
{
	unlen = winLenFixup(un, unlen);
	if (void *h = conv_handle(pmp, &fat_mount::pm_u2w)) {
		char wn[WIN_MAXLEN * 2];
		const char *in = (const char *)un;
		size_t inleft = unlen;
		char *out = wn;
		size_t outleft = sizeof(wn);
		msdosfs_iconv->conv(h, &in, &inleft, &out, &outleft);
		if (inleft != 0)
			return 0;
		return (int)((WIN_MAXLEN - outleft / 2 + 12) / 13);
	}
	if (unlen > WIN_MAXLEN)
		return 0;
	return (int)((unlen + 12) / 13);
}

// The 13 character positions of a long-name entry, in name order.
static uint8_t *lfn_char(struct fat_lfn_entry *wep, int i)
{
	if (i < 5)
		return wep->part1 + 2 * i;
	if (i < 11)
		return wep->part2 + 2 * (i - 5);
	return wep->part3 + 2 * (i - 11);
}

int unix2winfn(const uint8_t *un, size_t unlen, struct fat_lfn_entry *wep, int cnt, int chksum, struct fat_mount *pmp)
{
	unlen = winLenFixup(un, unlen);
	const uint8_t *cp = mbsadjpos(un, (size_t)(cnt - 1) * WIN_CHARS, unlen, pmp);
	size_t left = unlen - (size_t)(cp - un);
	memset(wep, 0xff, sizeof(*wep));
	wep->seq = (uint8_t)cnt;
	wep->attr = ATTR_WIN95;
	wep->type = 0;
	wep->chksum = (uint8_t)chksum;
	putushort(wep->start_cluster, 0);
	bool ended = false;
	for (int i = 0; i < WIN_CHARS; i++) {
		uint16_t code = unix2winchr(&cp, &left, 0, pmp);
		putushort(lfn_char(wep, i), code);
		if (code == 0) {
			ended = true;
			break;
		}
	}
	if (ended || left == 0) {
		wep->seq |= WIN_LAST;
		return 0;
	}
	return 1;
}

int win2unixfn(struct mbnambuf *nbp, struct fat_lfn_entry *wep, int chksum, struct fat_mount *pmp)
{
	// What was assembled before a broken entry is no name: the short
	// entry that follows is taken for itself.
	int seq = wep->seq & WIN_CNT;
	if (seq < 1 || seq > WIN_MAXSUBENTRIES) {
		mbnambuf_init(nbp);
		return -1;
	}
	if (wep->seq & WIN_LAST) {
		mbnambuf_init(nbp);
		chksum = wep->chksum;
	} else if (wep->chksum != chksum || nbp->nb_last_id != seq) {
		// Not the entry just below the one before it: not a continuation.
		mbnambuf_init(nbp);
		return -1;
	}
	// Each character takes up to 4 bytes in the local set.
	char piece[WIN_CHARS * 4 + 1];
	size_t n = 0;
	for (int i = 0; i < WIN_CHARS; i++) {
		uint16_t code = getushort(lfn_char(wep, i));
		if (code == 0)
			break;
		if (code == '/') {
			mbnambuf_init(nbp);
			return -1;
		}
		n += win2unixchr((uint8_t *)piece + n, code, pmp);
	}
	piece[n] = 0;
	mbnambuf_write(nbp, piece, seq - 1);
	return chksum;
}

void mbnambuf_init(struct mbnambuf *nbp)
{
	memset(nbp->nb_buf, 0, sizeof(nbp->nb_buf));
	nbp->nb_len = 0;
	nbp->nb_last_id = -1;
}

int mbnambuf_write(struct mbnambuf *nbp, const char *name, int id)
{
	size_t n = strlen(name);
	size_t at = (size_t)id * WIN_CHARS;
	// The pieces numbered above this one lie from at + 13 on; a piece of
	// another length (characters of several bytes) moves them. Nothing
	// lands past the buffer, whatever the entries' numbers say.
	size_t tail = nbp->nb_len;
	size_t reach = at + (n > WIN_CHARS ? n : WIN_CHARS) + tail;
	if (nbp->nb_len + n >= sizeof(nbp->nb_buf) || at + n >= sizeof(nbp->nb_buf) ||
	    (tail > 0 && reach >= sizeof(nbp->nb_buf))) {
		printf("msdosfs: file name %ld too long\n", (long)(nbp->nb_len + n));
		return ENAMETOOLONG;
	}
	if (tail > 0 && n != WIN_CHARS)
		memmove(nbp->nb_buf + at + n, nbp->nb_buf + at + WIN_CHARS, tail);
	memcpy(nbp->nb_buf + at, name, n);
	nbp->nb_len += n;
	nbp->nb_last_id = id;
	return 0;
}

char *mbnambuf_flush(struct mbnambuf *nbp, struct dirent *dp)
{
	if (nbp->nb_len > 255 || nbp->nb_len > sizeof(dp->d_name) - 1) {
		mbnambuf_init(nbp);
		return nullptr;
	}
	memcpy(dp->d_name, nbp->nb_buf, nbp->nb_len);
	dp->d_name[nbp->nb_len] = 0;
	dp->d_namlen = (uint8_t)nbp->nb_len;
	mbnambuf_init(nbp);
	return dp->d_name;
}

int winChkName(struct mbnambuf *nbp, const uint8_t *un, size_t unlen, int chksum, struct fat_mount *pmp)
{
	struct dirent dirbuf;
	if (mbnambuf_flush(nbp, &dirbuf) == nullptr || dirbuf.d_namlen == 0)
		return -1;
	unlen = winLenFixup(un, unlen);
	if (dirbuf.d_namlen != unlen)
		return -2;
	const uint8_t *a = (const uint8_t *)dirbuf.d_name, *b = un;
	size_t aleft = unlen, bleft = unlen;
	while (aleft > 0 && bleft > 0)
		if (unix2winchr(&a, &aleft, 1, pmp) != unix2winchr(&b, &bleft, 1, pmp))
			return -2;
	return aleft == bleft ? chksum : -2;
}
