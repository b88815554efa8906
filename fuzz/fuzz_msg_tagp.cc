// Decoders of the list form of a label template; input as fuzz_schema_input reads it.
#include "fuzz/fuzz_common.h"
#include "schema/tagp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_schema_input(&idl_schema_msg_tagp, data, size);
	return 0;
}
