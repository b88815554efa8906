// Decoders of the ATM path message; input as fuzz_schema_input reads it.
#include "fuzz/fuzz_common.h"
#include "schema/ifvp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_schema_input(&idl_schema_ifvp_msg, data, size);
	return 0;
}
