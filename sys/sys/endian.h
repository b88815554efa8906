#ifndef _SYS_ENDIAN_H_
#define _SYS_ENDIAN_H_

// Fields of user records, wire formats and images, byte by byte: the layout
// never depends on the host. World-neutral: kernel, lib/, tools/, tests/ and
// bench/ all include this one header.
#include <cstddef>
#include <cstdint>

static inline void le16enc(void *pp, uint16_t v)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

static inline void le32enc(void *pp, uint32_t v)
{
	uint8_t *p = (uint8_t *)pp;
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

static inline void le64enc(void *pp, uint64_t v)
{
	le32enc(pp, (uint32_t)v);
	le32enc((uint8_t *)pp + 4, (uint32_t)(v >> 32));
}

static inline uint16_t le16dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint16_t)(p[0] | p[1] << 8);
}

static inline uint32_t le32dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline uint64_t le64dec(const void *pp)
{
	return (uint64_t)le32dec(pp) | (uint64_t)le32dec((const uint8_t *)pp + 4) << 32;
}

static inline void be16enc(void *pp, uint16_t v)
{
	uint8_t *p = (uint8_t *)pp;
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

static inline void be32enc(void *pp, uint32_t v)
{
	uint8_t *p = (uint8_t *)pp;
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (24 - 8 * i));
}

static inline void be64enc(void *pp, uint64_t v)
{
	be32enc(pp, (uint32_t)(v >> 32));
	be32enc((uint8_t *)pp + 4, (uint32_t)v);
}

static inline uint16_t be16dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint16_t)(p[0] << 8 | p[1]);
}

static inline uint32_t be32dec(const void *pp)
{
	const uint8_t *p = (const uint8_t *)pp;
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline uint64_t be64dec(const void *pp)
{
	return (uint64_t)be32dec(pp) << 32 | (uint64_t)be32dec((const uint8_t *)pp + 4);
}

// Big-endian fields of 1 to 4 bytes whose width a schema gives.
static inline uint32_t be_dec(const void *pp, uint32_t n)
{
	const uint8_t *p = (const uint8_t *)pp;
	uint32_t v = 0;
	for (uint32_t i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

static inline void be_enc(void *pp, uint32_t v, uint32_t n)
{
	uint8_t *p = (uint8_t *)pp;
	for (uint32_t i = 0; i < n; i++)
		p[n - 1 - i] = (uint8_t)(v >> (8 * i));
}

// Fields whose order the caller picks per message: big-endian when `big`.
static inline uint16_t ord16dec(const void *p, bool big) { return big ? be16dec(p) : le16dec(p); }

static inline uint32_t ord32dec(const void *p, bool big) { return big ? be32dec(p) : le32dec(p); }

static inline void ord16enc(void *p, uint16_t v, bool big) { big ? be16enc(p, v) : le16enc(p, v); }

static inline void ord32enc(void *p, uint32_t v, bool big) { big ? be32enc(p, v) : le32enc(p, v); }

// Network-order values kept in a host word (ports and addresses in pcbs and
// socket addresses). The `_k` names: glibc's <endian.h> defines htobe16 and
// the rest as macros, which would rewrite these in host code.
static inline uint16_t htobe16_k(uint16_t v)
{
	uint16_t r;
	be16enc(&r, v);
	return r;
}

static inline uint16_t be16toh_k(uint16_t v) { return be16dec(&v); }

static inline uint32_t htobe32_k(uint32_t v)
{
	uint32_t r;
	be32enc(&r, v);
	return r;
}

static inline uint32_t be32toh_k(uint32_t v) { return be32dec(&v); }

// Host order, at any alignment: the ifstate infos, the routing socket's
// own records and the codecs' host-order records, which the daemons read on
// this machine, and word-wise string and memory loops.
static inline void he16enc(void *p, uint16_t v) { __builtin_memcpy(p, &v, sizeof(v)); }

static inline void he32enc(void *p, uint32_t v) { __builtin_memcpy(p, &v, sizeof(v)); }

static inline uint16_t he16dec(const void *p)
{
	uint16_t v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline uint32_t he32dec(const void *p)
{
	uint32_t v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

static inline void he64enc(void *p, uint64_t v) { __builtin_memcpy(p, &v, sizeof(v)); }

static inline uint64_t he64dec(const void *p)
{
	uint64_t v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

#endif
