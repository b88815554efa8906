// A routing-socket message as the request path sees it: the first word
// chooses the decoder (0x5011 TLV, 0x5022 IDR); any other word must be
// refused with -3 by both.
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "schema/rtsmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const idl_schema *s = &idl_schema_rts_msg;
	uint32_t word = 0;
	if (size >= 4)
		memcpy(&word, data, 4);
	if (word == rts_msg_magic_tlv) {
		fuzz_one(s, FUZZ_TLV, false, 0, data, size);
		fuzz_one(s, FUZZ_TLV, true, 0, data, size);
	} else if (word == rts_msg_magic_idr) {
		fuzz_one(s, FUZZ_IDR, false, 0, data, size);
	} else if (size >= 12) {
		rts_msg_rec rec;
		rts_msg_map map;
		low_arena &a = fuzz_arena();
		a.reset();
		if (idl_tlv_decode(s, &rec, &map, data, size, low_arena::alloc_cb, &a) != IDL_EMAGIC ||
		    idl_idr_decode(s, &rec, data, size, low_arena::alloc_cb, &a) != IDL_EMAGIC ||
		    a.calls() != 0)
			fuzz_fail("envelope with a wrong first word not refused", s);
	}
	return 0;
}
