// Safe string buffers.
#include "sys/sbuf.h"

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Builds strings and byte sequences in storage that is either the caller's or allocated here, and
// grows it on demand when SBUF_AUTOEXTEND is set. sbuf_new prepares the state, the append
// functions write at s_len, and sbuf_finish adds the NUL. Appends from kernel memory that run out
// of room set SBUF_OVERFLOWED, and further appends then return -1 until sbuf_clear or sbuf_finish
// drops the flag. SBUF_DYNAMIC and SBUF_DYNSTRUCT tell sbuf_delete whether the storage and the
// structure are its to free.
MALLOC_DEFINE(M_SBUF, "sbuf", "string buffers");

inline constexpr int32_t SBUF_SIZE_MAX = INT32_MAX;

static inline bool sbuf_isset(const struct sbuf *s, uint32_t flag)
{
	return (s->s_flags & flag) != 0;
}

// Room for another character, always keeping one byte for the NUL.
static inline bool sbuf_hasroom(const struct sbuf *s)
{
	return s->s_len < s->s_size - 1;
}

// Characters that still fit; -1 only for storage too small for the NUL.
static inline int sbuf_freespace(const struct sbuf *s)
{
	return s->s_size - s->s_len - 1;
}

// 16, 32, ..., 4096, then steps of 4096; -1 when no int size is enough.
int sbuf_extendsize(int size)
{
	int newsize = SBUF_MINEXTENDSIZE;

	while (newsize < size) {
		// Room is tested before the addition, so newsize cannot overflow. A size of 4097 passes
		// through 4096 and gives 8192.
		if (newsize < SBUF_MAXEXTENDSIZE)
			newsize *= 2;
		else if (newsize <= SBUF_SIZE_MAX - SBUF_MAXEXTENDINCR)
			newsize += SBUF_MAXEXTENDINCR;
		else
			return -1;
	}
	return newsize;
}

// Moves the contents to a larger block; on failure s is unchanged. With s_size 16 and addlen 1,
// sbuf_extendsize(17) gives 32. A pointer taken earlier from sbuf_data does not follow the move.
static int sbuf_extend(struct sbuf *s, int addlen)
{
	char *newbuf;
	int newsize;

	if (!sbuf_isset(s, SBUF_AUTOEXTEND))
		return -1;
	// Tested by subtraction, since s_size + addlen could itself overflow an int.
	if (addlen < 0 || addlen > SBUF_SIZE_MAX - s->s_size)
		return -1;
	newsize = sbuf_extendsize(s->s_size + addlen);
	if (newsize < 0)
		return -1;
	newbuf = (char *)malloc((size_t)newsize, M_SBUF, M_WAITOK);
	if (newbuf == nullptr)
		return -1;
	if (s->s_buf != nullptr)
		memcpy(newbuf, s->s_buf, (size_t)s->s_size);
	// Storage supplied by the caller is left for the caller to release; the replacement belongs to
	// the sbuf.
	if (sbuf_isset(s, SBUF_DYNAMIC))
		free(s->s_buf, M_SBUF);
	else
		s->s_flags |= SBUF_DYNAMIC;
	s->s_buf = newbuf;
	s->s_size = newsize;
	return 0;
}

// A plain cast could make a huge length negative or small. The clamped value is one sbuf_extend
// refuses for any nonempty storage.
static inline int sbuf_clamp_len(size_t len)
{
	return len > (size_t)SBUF_SIZE_MAX ? SBUF_SIZE_MAX : (int)len;
}

struct sbuf *sbuf_new(struct sbuf *s, char *buf, int length, int flags)
{
	// Ownership flags are decided here, not by the caller, because sbuf_delete frees memory
	// according to them.
	uint32_t uflags = (uint32_t)flags & SBUF_USRFLAGMSK;
	bool dynstruct = false;

	if (length < 0)
		return nullptr;
	if (s == nullptr) {
		s = (struct sbuf *)malloc(sizeof(*s), M_SBUF, M_WAITOK | M_ZERO);
		if (s == nullptr)
			return nullptr;
		dynstruct = true;
	}
	memset(s, 0, sizeof(*s));
	s->s_flags = uflags | (dynstruct ? SBUF_DYNSTRUCT : 0);
	s->s_size = length;
	if (buf != nullptr) {
		s->s_buf = buf;
		return s;
	}
	if (uflags & SBUF_AUTOEXTEND)
		s->s_size = sbuf_extendsize(s->s_size);
	if (s->s_size >= 0)
		s->s_buf = (char *)malloc((size_t)s->s_size, M_SBUF, M_WAITOK);
	// Covers both a size that cannot be rounded up and a failed allocation; a structure passed in
	// by the caller is not freed.
	if (s->s_size < 0 || s->s_buf == nullptr) {
		if (dynstruct)
			free(s, M_SBUF);
		return nullptr;
	}
	s->s_flags |= SBUF_DYNAMIC;
	return s;
}

void sbuf_clear(struct sbuf *s)
{
	s->s_flags &= ~(SBUF_FINISHED | SBUF_OVERFLOWED);
	s->s_len = 0;
}

// Can only shorten the contents, and leaves an overflow mark in place.
int sbuf_setpos(struct sbuf *s, int pos)
{
	if (pos < 0 || pos > s->s_len)
		return -1;
	s->s_len = pos;
	return 0;
}

int sbuf_bcat(struct sbuf *s, const void *buf, size_t len)
{
	const char *str = (const char *)buf;

	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	for (; len > 0; len--) {
		// Asks for all the remaining bytes at once, so one extension serves the rest of the loop.
		// If it fails, the bytes already copied stay.
		if (!sbuf_hasroom(s) && sbuf_extend(s, sbuf_clamp_len(len)) < 0)
			break;
		s->s_buf[s->s_len++] = *str++;
	}
	if (len > 0) {
		s->s_flags |= SBUF_OVERFLOWED;
		return -1;
	}
	return 0;
}

// Stores the least significant byte first on any host: 0x01020304 becomes 04 03 02 01. The bytes
// may include zeros, where sbuf_cat would stop, hence sbuf_bcat.
int sbuf_le32(struct sbuf *s, uint32_t v)
{
	uint8_t b[4];
	le32enc(b, v);
	return sbuf_bcat(s, b, sizeof(b));
}

int sbuf_le64(struct sbuf *s, uint64_t v)
{
	uint8_t b[8];
	le64enc(b, v);
	return sbuf_bcat(s, b, sizeof(b));
}

int sbuf_bcpy(struct sbuf *s, const void *buf, size_t len)
{
	sbuf_clear(s);
	return sbuf_bcat(s, buf, len);
}

int sbuf_cat(struct sbuf *s, const char *str)
{
	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	while (*str != '\0') {
		if (!sbuf_hasroom(s) && sbuf_extend(s, sbuf_clamp_len(strlen(str))) < 0)
			break;
		s->s_buf[s->s_len++] = *str++;
	}
	if (*str != '\0') {
		s->s_flags |= SBUF_OVERFLOWED;
		return -1;
	}
	return 0;
}

int sbuf_cpy(struct sbuf *s, const char *str)
{
	sbuf_clear(s);
	return sbuf_cat(s, str);
}

// A NUL is accepted but never stored, so it needs no room.
int sbuf_putc(struct sbuf *s, int c)
{
	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	if (c == '\0')
		return 0;
	if (!sbuf_hasroom(s) && sbuf_extend(s, 1) < 0) {
		s->s_flags |= SBUF_OVERFLOWED;
		return -1;
	}
	s->s_buf[s->s_len++] = (char)c;
	return 0;
}

// Formats straight into the free space; when the text does not fit the
// storage grows by the shortfall and the text is formatted again. The buffer
// overflows only when text was lost, not when it merely became full.
int sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap)
{
	va_list aq;
	int len, room;

	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	for (;;) {
		room = sbuf_freespace(s);
		// Each pass needs its own copy, because vsnprintf uses up the list it walks.
		va_copy(aq, ap);
		if (room >= 0)
			len = vsnprintf(s->s_buf + s->s_len, (size_t)room + 1, fmt, aq);
		else
			len = vsnprintf(nullptr, 0, fmt, aq);
		va_end(aq);
		// With s_size 16 and s_len 10, room is 5; a text of 8 extends by 3, giving size 32 and
		// room 21 on the next pass. A room of -1 makes the request one larger, for the NUL.
		if (len <= room || sbuf_extend(s, len - room) < 0)
			break;
	}
	if (len > room) {
		// vsnprintf has stored the first room characters, so the truncated text is kept.
		if (room > 0)
			s->s_len += room;
		s->s_flags |= SBUF_OVERFLOWED;
		return -1;
	}
	s->s_len += len;
	return 0;
}

int sbuf_printf(struct sbuf *s, const char *fmt, ...)
{
	va_list ap;
	int result;

	va_start(ap, fmt);
	result = sbuf_vprintf(s, fmt, ap);
	va_end(ap);
	return result;
}

// Room for len more bytes: extend by want when short, then cut len to the
// free space. The caller has checked for overflow.
static size_t sbuf_fit(struct sbuf *s, size_t len, size_t want)
{
	if (len > (size_t)sbuf_freespace(s))
		(void)sbuf_extend(s, sbuf_clamp_len(want));
	if (len > (size_t)sbuf_freespace(s))
		len = (size_t)sbuf_freespace(s);
	return len;
}

int sbuf_copyin(struct sbuf *s, uvaddr_t uaddr, size_t len)
{
	size_t done = 0;

	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	// A zero length means whatever fits now, without extending.
	if (len == 0)
		len = (size_t)sbuf_freespace(s);
	len = sbuf_fit(s, len, len);
	if (sbuf_freespace(s) < 0)
		return -1;
	switch (copyinstr(uaddr, s->s_buf + s->s_len, len + 1, &done)) {
	// A truncated string still returns 0, so the caller must ask sbuf_overflowed or sbuf_len. The
	// count in done includes the final byte, which is not part of the text.
	case ENAMETOOLONG:
		s->s_flags |= SBUF_OVERFLOWED;
		s->s_len += (int)done - 1;
		return 0;
	case 0:
		// The count includes the NUL: "abc" gives 4 and adds 3.
		s->s_len += (int)done - 1;
		return 0;
	default:
		return -1;
	}
}

int sbuf_bcopyin(struct sbuf *s, uvaddr_t uaddr, size_t len)
{
	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	if (len == 0)
		return 0;
	if (sbuf_freespace(s) >= 0 && len > (size_t)sbuf_freespace(s))
		len = sbuf_fit(s, len, len - (size_t)sbuf_freespace(s));
	if (sbuf_freespace(s) < 0)
		return -1;
	if (copyin(uaddr, s->s_buf + s->s_len, len) != 0)
		return -1;
	s->s_len += (int)len;
	return 0;
}

struct sbuf *sbuf_uionew(struct sbuf *s, struct uio *uio, int *error)
{
	// A residual of the largest size leaves no room for the NUL.
	if (uio->uio_resid < SBUF_SIZE_MAX)
		s = sbuf_new(s, nullptr, uio->uio_resid + 1, 0);
	else
		s = nullptr;
	if (s == nullptr) {
		*error = ENOMEM;
		return nullptr;
	}
	*error = uiomove(s->s_buf, uio->uio_resid, uio);
	if (*error != 0) {
		sbuf_delete(s);
		return nullptr;
	}
	// uiomove has lowered uio_resid by now, so the length comes from s_size, which was set to the
	// residual plus one.
	s->s_len = s->s_size - 1;
	*error = 0;
	return s;
}

static inline bool sbuf_isspace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int sbuf_trim(struct sbuf *s)
{
	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	while (s->s_len > 0 && sbuf_isspace(s->s_buf[s->s_len - 1]))
		s->s_len--;
	return 0;
}

int sbuf_overflowed(struct sbuf *s)
{
	return sbuf_isset(s, SBUF_OVERFLOWED);
}

// Clears the overflow mark, so truncation must be checked before this call; afterwards sbuf_len
// reports the shortened length.
void sbuf_finish(struct sbuf *s)
{
	// False only for storage of size 0, which has no byte for the NUL.
	if (s->s_len < s->s_size)
		s->s_buf[s->s_len] = '\0';
	s->s_flags &= ~SBUF_OVERFLOWED;
	s->s_flags |= SBUF_FINISHED;
}

char *sbuf_data(struct sbuf *s)
{
	return s->s_buf;
}

int sbuf_len(struct sbuf *s)
{
	if (sbuf_isset(s, SBUF_OVERFLOWED))
		return -1;
	return s->s_len;
}

int sbuf_done(struct sbuf *s)
{
	return sbuf_isset(s, SBUF_FINISHED);
}

void sbuf_delete(struct sbuf *s)
{
	bool dynstruct;

	if (sbuf_isset(s, SBUF_DYNAMIC))
		free(s->s_buf, M_SBUF);
	// Read before the memset, which wipes the flag.
	dynstruct = sbuf_isset(s, SBUF_DYNSTRUCT);
	memset(s, 0, sizeof(*s));
	if (dynstruct)
		free(s, M_SBUF);
}
