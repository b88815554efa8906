// String functions of the kernel.
#include "sys/libkern.h"
#include "sys/sys/endian.h"

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;
	while (n < maxlen && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	while (*a == *b++)
		if (*a++ == '\0')
			return 0;
	return *(const unsigned char *)a - *(const unsigned char *)(b - 1);
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n != 0; n--, a++, b++) {
		if (*a != *b)
			return *(const unsigned char *)a - *(const unsigned char *)b;
		if (*a == '\0')
			return 0;
	}
	return 0;
}

int strcasecmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		int ca = tolower((unsigned char)*a), cb = tolower((unsigned char)*b);
		if (ca != cb)
			return ca - cb;
		if (ca == 0)
			return 0;
	}
}

int strncasecmp(const char *a, const char *b, size_t n)
{
	for (; n != 0; n--, a++, b++) {
		int ca = tolower((unsigned char)*a), cb = tolower((unsigned char)*b);
		if (ca != cb)
			return ca - cb;
		if (ca == 0)
			return 0;
	}
	return 0;
}

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

char *strncpy(char *dst, const char *src, size_t n)
{
	size_t i = 0;
	for (; i < n && src[i]; i++)
		dst[i] = src[i];
	for (; i < n; i++)
		dst[i] = '\0';
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size != 0) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strnlen(dst, size);
	if (dlen == size)
		return size + strlen(src);
	return dlen + strlcpy(dst + dlen, src, size - dlen);
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == (char)c)
			return (char *)s;
		if (*s == '\0')
			return nullptr;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (*s == '\0')
			return (char *)last;
	}
}

char *index(const char *s, int c) { return strchr(s, c); }
char *rindex(const char *s, int c) { return strrchr(s, c); }

char *strstr(const char *s, const char *find)
{
	size_t len = strlen(find);
	if (len == 0)
		return (char *)s;
	for (; *s; s++)
		if (*s == *find && strncmp(s, find, len) == 0)
			return (char *)s;
	return nullptr;
}

char *strsep(char **stringp, const char *delim)
{
	char *s = *stringp;
	if (s == nullptr)
		return nullptr;
	for (char *p = s;; p++) {
		char c = *p;
		for (const char *d = delim;; d++) {
			if (*d == c) {
				if (c == '\0')
					*stringp = nullptr;
				else {
					*p = '\0';
					*stringp = p + 1;
				}
				return s;
			}
			if (*d == '\0')
				break;
		}
	}
}

// Words of any alignment (he64dec, he64enc): the bridge copies 64 KB
// segments at offsets the frame's layout decides, and a byte loop there cost
// more than the call.

// Sixteen bytes of any alignment, one vector move each way.
typedef uint64_t block16 __attribute__((vector_size(16), aligned(1), may_alias));

// Bytes from which the host processor's string move and store do better
// than the word loops: the bridge's 64 KB segments went word by word, and
// the copies took 40% of such a call. A string move copies forward one byte
// after another as far as the result shows, so it keeps copy_forward's
// promise for overlapping ranges. Not when the destination lies 1 to 63
// bytes past the source within a page: some host processors then take
// twenty times as long as the word loop.
static constexpr size_t STRING_OP_MIN = 128;
static constexpr uintptr_t STRING_OP_SLOW_DELTA = 64;
static constexpr uintptr_t STRING_OP_PAGE_MASK = 4095;     // the host's pages

// Forward copy; safe for overlapping ranges with dst below src: every
// block is loaded before it is stored.
static void copy_forward(unsigned char *d, const unsigned char *s, size_t n)
{
#if defined(__x86_64__)
	uintptr_t delta = ((uintptr_t)d - (uintptr_t)s) & STRING_OP_PAGE_MASK;
	if (n >= STRING_OP_MIN && (delta == 0 || delta >= STRING_OP_SLOW_DELTA)) {
		__asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
		return;
	}
#endif
	if (n >= 32) {
		while (((uintptr_t)d & 7) != 0) {
			*d++ = *s++;
			n--;
		}
		// Where the string move is slow: 128 bytes loaded, then stored,
		// twice the speed of the word loop (a bridge reply built in its
		// ring went that way).
		for (; n >= 128; n -= 128, d += 128, s += 128) {
			const block16 *f = (const block16 *)(const void *)s;
			block16 v0 = f[0], v1 = f[1], v2 = f[2], v3 = f[3], v4 = f[4], v5 = f[5], v6 = f[6], v7 = f[7];
			block16 *t = (block16 *)(void *)d;
			t[0] = v0, t[1] = v1, t[2] = v2, t[3] = v3, t[4] = v4, t[5] = v5, t[6] = v6, t[7] = v7;
		}
		for (; n >= 32; n -= 32, d += 32, s += 32) {
			uint64_t a = he64dec(s), b = he64dec(s + 8), c = he64dec(s + 16), e = he64dec(s + 24);
			he64enc(d, a);
			he64enc(d + 8, b);
			he64enc(d + 16, c);
			he64enc(d + 24, e);
		}
	}
	for (; n >= 8; n -= 8, d += 8, s += 8)
		he64enc(d, he64dec(s));
	while (n--)
		*d++ = *s++;
}

// Backward copy, for overlapping ranges with dst above src.
static void copy_backward(unsigned char *d, const unsigned char *s, size_t n)
{
	for (; n >= 8; n -= 8)
		he64enc(d + n - 8, he64dec(s + n - 8));
	while (n--)
		d[n] = s[n];
}

void *memcpy(void *dst, const void *src, size_t n)
{
	copy_forward((unsigned char *)dst, (const unsigned char *)src, n);
	return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)src;
	if (d == s || n == 0)
		return dst;
	if (d < s || d >= s + n)
		copy_forward(d, s, n);
	else
		copy_backward(d, s, n);
	return dst;
}

void *memset(void *b, int c, size_t n)
{
	unsigned char *p = (unsigned char *)b;
#if defined(__x86_64__)
	if (n >= STRING_OP_MIN) {
		__asm__ volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(c) : "memory");
		return b;
	}
#endif
	uint64_t w = 0x0101010101010101ull * (unsigned char)c;
	while (n > 0 && ((uintptr_t)p & 7) != 0) {
		*p++ = (unsigned char)c;
		n--;
	}
	for (; n >= 8; n -= 8, p += 8)
		he64enc(p, w);
	while (n--)
		*p++ = (unsigned char)c;
	return b;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

void bcopy(const void *src, void *dst, size_t n) { memmove(dst, src, n); }
void bzero(void *b, size_t n) { memset(b, 0, n); }

// For secrets about to be freed: the barrier keeps the compiler from
// taking the stores for dead.
void explicit_bzero(void *b, size_t n)
{
	memset(b, 0, n);
	__asm__ __volatile__("" : : "r"(b) : "memory");
}
int bcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n) != 0; }
