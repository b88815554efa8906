// Growable bit vectors (M_TEMP). Bits beyond the stored bytes read as clear.
#include "sys/sys/bit_vector.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

namespace {

bool beyond(const bit_vector *v, uint32_t bit) { return v->maximum != 0 && bit >= v->maximum; }

} // namespace

struct bit_vector *bit_vector_init(uint32_t maximum)
{
	bit_vector *v = static_cast<bit_vector *>(malloc(sizeof(*v), M_TEMP, M_WAITOK | M_ZERO));
	if (v)
		v->maximum = maximum;
	return v;
}

int bit_vector_copy(const struct bit_vector *v, struct bit_vector **copy)
{
	bit_vector *c = static_cast<bit_vector *>(malloc(sizeof(*v) + v->bytes, M_TEMP, M_WAITOK));
	if (c == nullptr)
		return ENOMEM;
	memcpy(c, v, sizeof(*v) + v->bytes);
	*copy = c;
	return 0;
}

void bit_vector_free(struct bit_vector *v)
{
	if (v)
		free(v, M_TEMP);
}

int bit_vector_set(struct bit_vector **vp, uint32_t bit)
{
	bit_vector *v = *vp;
	if (beyond(v, bit))
		return 1;
	uint32_t need = (bit / 32 + 1) * 4;
	if (need > v->bytes) {
		bit_vector *n = static_cast<bit_vector *>(realloc(v, sizeof(*v) + need, M_TEMP, M_WAITOK));
		if (n == nullptr)
			return ENOMEM;
		memset(n->bits + n->bytes, 0, need - n->bytes);
		n->bytes = need;
		*vp = v = n;
	}
	v->bits[bit / 8] |= (uint8_t)(1u << (bit % 8));
	return 0;
}

int bit_vector_reset(struct bit_vector **vp, uint32_t bit)
{
	bit_vector *v = *vp;
	if (beyond(v, bit))
		return 1;
	if (bit / 8 < v->bytes)
		v->bits[bit / 8] &= (uint8_t)~(1u << (bit % 8));
	return 0;
}

int bit_vector_isset(const struct bit_vector *v, uint32_t bit)
{
	return bit / 8 < v->bytes ? v->bits[bit / 8] & (1u << (bit % 8)) : 0;
}

int bit_vector_isclear(const struct bit_vector *v)
{
	for (uint32_t i = 0; i < v->bytes; i++)
		if (v->bits[i])
			return 0;
	return 1;
}

uint32_t bit_vector_ffr(const struct bit_vector *v)
{
	for (uint32_t w = 0; w < v->bytes; w += 4) {
		for (uint32_t i = w; i < w + 4; i++) {
			if (v->bits[i] != 0xff)
				return i * 8 + (uint32_t)__builtin_ctz(~(uint32_t)v->bits[i]);
		}
	}
	return v->bytes * 8;
}

void bit_vector_reset_all(struct bit_vector **vp)
{
	bit_vector *v = *vp;
	bit_vector *n = static_cast<bit_vector *>(realloc(v, sizeof(*v), M_TEMP, M_WAITOK));
	if (n)
		*vp = v = n;
	v->bytes = 0;
}
