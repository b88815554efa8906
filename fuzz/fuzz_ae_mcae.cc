// A bundle's multichassis device items as the daemons may send them: each
// input is a run of [type selector][length][bytes] records applied to one
// record, each item in a buffer of exactly its length. An item is taken
// whole or refused; a refused one leaves the record as it was, and the
// status always keeps the options' id.
//
// The item code is kernel code: its types are the kernel's, so no host
// header comes in beside it.
#include "sys/netpfe/ifmedia/if_pfe_ae_mcae.h"

namespace {

[[noreturn]] void fail(const char *) { __builtin_trap(); }

constexpr uint32_t types[4] = { MCAE_ITEM_OPTIONS, MCAE_ITEM_STATUS, MCAE_ITEM_PROTO_STATE, 113 };

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, decltype(sizeof(0)) size)
{
	if (size > 1 << 12)
		return 0;
	struct mcae_info mc;
	__builtin_memset(&mc, 0, sizeof(mc));
	for (decltype(size) at = 0; at + 2 <= size;) {
		const uint8_t sel = data[at], want = data[at + 1];
		at += 2;
		const uint32_t len = want <= size - at ? want : (uint32_t)(size - at);
		uint8_t *v = new uint8_t[len ? len : 1];
		__builtin_memcpy(v, data + at, len);
		at += len;
		struct mcae_info before = mc;
		uint32_t what = 0, old = 0;
		const bool pc = (sel & 0x4) != 0;
		int e = mcae_item_apply(&mc, types[sel & 3], len ? v : nullptr, len, pc, &what, &old);
		if (e != 0 && __builtin_memcmp(&before, &mc, sizeof(mc)) != 0)
			fail("a refused item changed the record");
		if (e != 0 && e != 22 && e != 45)
			fail("an unexpected result");
		if (old != before.proto.proto_state)
			fail("the old protocol state is not the record's");
		if (mc.status.mc_ae_id != mc.options.mc_ae_id)
			fail("the status lost the options' id");
		delete[] v;
	}
	return 0;
}
