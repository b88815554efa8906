#ifndef _TESTS_LIB_LIBIDL_KT_CODEC_H_
#define _TESTS_LIB_LIBIDL_KT_CODEC_H_

// Kernel malloc as the codecs' allocation callback, counting what is live,
// and refusing one chosen call.
#include "schema/rtsmsg.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

struct kmem_count {
	int live;
	int calls;
	int fail_at;    // refuse this call (1-based); 0: never
};

static inline void *kt_alloc(uint32_t size, void *arg)
{
	kmem_count *c = (kmem_count *)arg;
	if (++c->calls == c->fail_at)
		return nullptr;
	void *p = malloc(size, M_TEMP, M_NOWAIT);
	if (p != nullptr)
		c->live++;
	return p;
}

static inline void kt_free(void *p, void *arg)
{
	((kmem_count *)arg)->live--;
	free(p, M_TEMP);
}

static inline int32_t kt_envelope_decode(bool tlv, const uint8_t *buf, uint32_t n, rts_msg_rec *msg,
    rts_msg_map *map, kmem_count *c)
{
	return tlv ? tlv_decode_rts_msg_0(msg, map, buf, n, kt_alloc, c) :
	    idr_decode_rts_msg_0(msg, buf, n, kt_alloc, c);
}

// A member message through the envelope: encoded (TLV without a map, or
// IDR) into buf, then decoded into msg/map with kernel malloc. Returns the
// decoder's result; *len gets the encoding's length.
static inline int32_t kt_envelope_through(uint32_t type, void *member, bool tlv, uint8_t *buf,
    uint32_t size, uint32_t *len, rts_msg_rec *msg, rts_msg_map *map, kmem_count *c)
{
	rts_msg_rec out = { type, {} };
	out.member.set(member);
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&out, nullptr, buf, size) :
	    idr_encode_rts_msg_0(&out, buf, size);
	*len = n;
	if (n > size)
		return IDL_EMALFORMED;
	return kt_envelope_decode(tlv, buf, n, msg, map, c);
}

static inline void kt_envelope_release(bool tlv, rts_msg_rec *msg, rts_msg_map *map, kmem_count *c)
{
	if (tlv)
		tlv_release_rts_msg_0(msg, map, kt_free, c);
	else
		idr_release_rts_msg_0(msg, kt_free, c);
}

static inline uint32_t kt_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#endif
