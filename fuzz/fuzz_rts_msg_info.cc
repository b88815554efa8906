// Decoders of one info item; input as fuzz_schema_input reads it.
#include "fuzz/fuzz_common.h"
#include "schema/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_schema_input(&idl_schema_rts_msg_info, data, size);
	return 0;
}
