// Compact-form decoders of every configuration blob. Input: [u16 schema
// index][flags][bytes]; flags bit 0: decode with a presence map; bits 4-7:
// refuse that allocation.
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || idl_compact_registry_count == 0)
		return 0;
	const idl_schema *s = idl_compact_registry[(data[0] | data[1] << 8) % idl_compact_registry_count].schema;
	fuzz_one(s, FUZZ_CTLV, data[2] & 1, data[2] >> 4, data + 3, size - 3);
	return 0;
}
