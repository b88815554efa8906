#ifndef _SYS_BIT_VECTOR_H_
#define _SYS_BIT_VECTOR_H_

// Growable bit vector in one allocation; operations that grow or shrink it
// may move it and update the caller's pointer.
#include "sys/sys/types.h"

struct bit_vector {
	uint32_t bytes;      // bytes of bits stored, a multiple of 4
	uint32_t maximum;    // bit numbers stay below this; 0: no maximum
	uint8_t bits[];      // bit n: bit (n mod 8) of byte n / 8
};

struct bit_vector *bit_vector_init(uint32_t maximum);
int bit_vector_copy(const struct bit_vector *vector, struct bit_vector **copy);
void bit_vector_free(struct bit_vector *vector);
int bit_vector_set(struct bit_vector **vector, uint32_t bit);
int bit_vector_reset(struct bit_vector **vector, uint32_t bit);
int bit_vector_isset(const struct bit_vector *vector, uint32_t bit);
int bit_vector_isclear(const struct bit_vector *vector);
uint32_t bit_vector_ffr(const struct bit_vector *vector);
void bit_vector_reset_all(struct bit_vector **vector);

#endif
