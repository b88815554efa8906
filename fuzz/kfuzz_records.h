#ifndef _FUZZ_KFUZZ_RECORDS_H_
#define _FUZZ_KFUZZ_RECORDS_H_

// Inputs of the kernel targets are runs of records, each a 16-bit
// big-endian length and that many bytes; the last one is cut to what is
// left. Takes the next record off the input; false when none is left.
#include "sys/sys/types.h"

static inline bool kfuzz_next_record(const uint8_t **data, size_t *size, const uint8_t **rec, size_t *len)
{
	if (*size < 2)
		return false;
	size_t n = (size_t)(*data)[0] << 8 | (*data)[1];
	*data += 2;
	*size -= 2;
	if (n > *size)
		n = *size;
	*rec = *data;
	*len = n;
	*data += n;
	*size -= n;
	return true;
}

// The mode byte that leads the inputs of most kernel targets: false for an
// input without one or longer than the targets take.
static inline bool kfuzz_take_mode(const uint8_t **data, size_t *size, uint8_t *mode)
{
	if (*size < 1 || *size > 65536)
		return false;
	*mode = (*data)[0];
	*data += 1;
	*size -= 1;
	return true;
}

#endif
