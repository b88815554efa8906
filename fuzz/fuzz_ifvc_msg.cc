// Decoders of the circuit message; input as fuzz_schema_input reads it.
#include "fuzz/fuzz_common.h"
#include "schema/ifvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_schema_input(&idl_schema_ifvc_msg, data, size);
	return 0;
}
