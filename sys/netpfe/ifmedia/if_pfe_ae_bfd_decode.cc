// The micro-BFD configuration item's decoder: nothing in the item is
// trusted, every length is checked against what is left of it.
#include "sys/netpfe/ifmedia/if_pfe_ae_bfd.h"

#include "sys/sys/errno.h"

int ae_bfd_options_decode(const uint8_t *v, uint32_t len, struct ae_bfd_view *out)
{
	if (v == nullptr || out == nullptr || len < sizeof(struct ae_bfd_fixed))
		return EINVAL;
	__builtin_memset(out, 0, sizeof(*out));
	__builtin_memcpy(&out->fixed, v, sizeof(out->fixed));
	const uint32_t lens[AE_BFD_PARTS] = { out->fixed.len1, out->fixed.len2, out->fixed.len3 };
	uint32_t at = sizeof(struct ae_bfd_fixed);
	for (uint32_t i = 0; i < AE_BFD_PARTS; i++) {
		if (lens[i] > len - at)
			return EINVAL;
		out->part[i] = lens[i] != 0 ? v + at : nullptr;
		out->len[i] = lens[i];
		at += lens[i];
	}
	if ((out->fixed.bits1 + 7u) / 8u > out->len[0] || (out->fixed.bits2 + 7u) / 8u > out->len[1])
		return EINVAL;
	return 0;
}
