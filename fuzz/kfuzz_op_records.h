#ifndef _FUZZ_KFUZZ_OP_RECORDS_H_
#define _FUZZ_KFUZZ_OP_RECORDS_H_

// Inputs that are runs of records [op][length][bytes...]: the length byte
// counts `unit` bytes and the last record is cut to what is left; a lone
// byte at the end is no record. Hands each record to `each(op, bytes, n)`.
// An input longer than `cap` is not read at all: false.
#include "sys/sys/types.h"

template <typename F>
static inline bool kfuzz_op_records(const uint8_t *data, size_t size, size_t cap, F &&each, size_t unit = 1)
{
	if (size > cap)
		return false;
	for (size_t at = 0; at + 2 <= size;) {
		const uint8_t op = data[at];
		size_t n = data[at + 1] * unit;
		at += 2;
		if (n > size - at)
			n = size - at;
		const uint8_t *p = data + at;
		at += n;
		each(op, p, n);
	}
	return true;
}

#endif
