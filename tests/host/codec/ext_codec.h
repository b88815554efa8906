#ifndef _TESTS_HOST_CODEC_EXT_CODEC_H_
#define _TESTS_HOST_CODEC_EXT_CODEC_H_

// Record of the hand-written test schema t_ext: a byte string, coded by
// delegating to the generated t_bytes codecs and counting the calls.
#include "lib/libidl/idl.h"

struct t_ext_rec {
	idl_bytes b;
};

struct t_ext_map {
	uint32_t flags0;
};

extern unsigned t_ext_calls;

#endif
