// Decoders of the socket-address adapter (hand-written); input as fuzz_schema_input reads it.
#include "fuzz/fuzz_common.h"
#include "schema/sockaddr_adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_schema_input(&idl_schema_sockaddr_idl, data, size);
	return 0;
}
