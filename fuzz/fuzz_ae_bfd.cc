// A bundle's micro-BFD configuration item as the daemon may send it, in a
// buffer of exactly its length: the decoder must refuse it or hand back
// parts that lie inside it, packed in order behind the fixed part, with
// the bit vectors' bits inside their parts. Any breach aborts; a read past
// the item is the sanitizer's report.
//
// The decoder is kernel code: its types are the kernel's, so no host
// header comes in beside it (a failure's reason is the trap's place).
#include "sys/netpfe/ifmedia/if_pfe_ae_bfd.h"

namespace {

[[noreturn]] void fail(const char *) { __builtin_trap(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, decltype(sizeof(0)) size)
{
	if (size > 1 << 16)
		return 0;
	uint8_t *v = new uint8_t[size ? size : 1];
	__builtin_memcpy(v, data, size);
	struct ae_bfd_view view;
	if (ae_bfd_options_decode(v, (uint32_t)size, &view) == 0) {
		if (size < sizeof(struct ae_bfd_fixed))
			fail("accepted an item shorter than its fixed part");
		const uint8_t *at = v + sizeof(struct ae_bfd_fixed);
		unsigned sum = 0;
		for (uint32_t i = 0; i < AE_BFD_PARTS; i++) {
			if (view.len[i] == 0) {
				if (view.part[i] != nullptr)
					fail("an empty part with bytes");
				continue;
			}
			if (view.part[i] != at || view.len[i] > (decltype(size))(v + size - at))
				fail("a part outside the item or out of order");
			for (uint32_t k = 0; k < view.len[i]; k++)
				sum += view.part[i][k];
			at += view.len[i];
		}
		if ((view.fixed.bits1 + 7u) / 8u > view.len[0] || (view.fixed.bits2 + 7u) / 8u > view.len[1])
			fail("a bit vector longer than its part");
		static volatile unsigned sink;
		sink = sum;
	}
	delete[] v;
	return 0;
}
