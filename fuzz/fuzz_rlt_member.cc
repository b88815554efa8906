// The records a redundant logical-tunnel bundle takes: each input is one
// record in a buffer of exactly its length, read as a member's container
// family record and as the bundle device's address. What is accepted lies
// inside the record and names a device and a unit.
//
// The decoder is kernel code: its types are the kernel's, so no host
// header comes in beside it.
#include "sys/netpfe/ifmedia/if_pfe_rlt_decode.h"

namespace {

[[noreturn]] void fail(const char *) { __builtin_trap(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, decltype(sizeof(0)) size)
{
	if (size > 1 << 10)
		return 0;
	uint8_t *v = new uint8_t[size ? size : 1];
	__builtin_memcpy(v, data, size);
	struct rlt_member_rec r;
	__builtin_memset(&r, 0xa5, sizeof(r));
	if (rlt_member_record_parse(size ? v : nullptr, (uint32_t)size, &r) == 0) {
		if (r.device_len == 0 || r.device_len >= RLT_AGG_NAME_MAX || r.device[r.device_len] != 0)
			fail("a device name out of its bounds");
		if (RLT_SDL_HDR + v[9] + RLT_AGG_OPT_LEN > v[0] || v[0] > size)
			fail("a record taken past its length");
	}
	const int at = rlt_sdl_mac_at(size ? v : nullptr, (uint32_t)size);
	if (at >= 0 && ((uint32_t)at + RLT_ADDR_LEN > v[0] || v[0] > size))
		fail("an address past its record");
	delete[] v;
	return 0;
}
