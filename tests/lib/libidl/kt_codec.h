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

static inline void kt_envelope_release(bool tlv, rts_msg_rec *msg, rts_msg_map *map, kmem_count *c)
{
	if (tlv)
		tlv_release_rts_msg_0(msg, map, kt_free, c);
	else
		idr_release_rts_msg_0(msg, kt_free, c);
}

// A member message through the envelope: encoded (TLV without a map, or
// IDR) into a buffer, then decoded with kernel malloc; release() gives the
// decoded parts back.
struct kt_envelope {
	bool tlv;
	kmem_count c = {};
	rts_msg_rec msg;
	rts_msg_map map;
	uint32_t len = 0;   // of the encoding
	int32_t res = 0;    // of the decoder

	explicit kt_envelope(bool t) : tlv(t) {}

	// True when the decoder took the whole encoding.
	bool through(uint32_t type, void *member, uint8_t *buf, uint32_t size)
	{
		rts_msg_rec out = { type, {} };
		out.member.set(member);
		len = tlv ? tlv_encode_rts_msg_0(&out, nullptr, buf, size) :
		    idr_encode_rts_msg_0(&out, buf, size);
		res = len > size ? IDL_EMALFORMED : kt_envelope_decode(tlv, buf, len, &msg, &map, &c);
		return res == (int32_t)len && msg.rts_msg_type == type;
	}

	template <typename T> const T *member() const { return (const T *)msg.member.get(); }

	void release() { kt_envelope_release(tlv, &msg, &map, &c); }
};

static inline uint32_t kt_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#endif
