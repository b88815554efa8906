#ifndef _TESTS_SYS_NET_IFF_FILTERS_H_
#define _TESTS_SYS_NET_IFF_FILTERS_H_

// The filter list a family keeps, as tests read it.
#include "schema/iff.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/sys/libkern.h"

// The value of the family's list entry of a kind, 0 when absent.
inline uint32_t listed(const struct iff_t *iff, uint8_t kind)
{
	if (iff->iff_filters == nullptr)
		return 0;
	const uint8_t *p = static_cast<const uint8_t *>(iff->iff_filters);
	uint16_t n;
	memcpy(&n, p, sizeof(n));
	for (uint16_t i = 0; i < n; i++) {
		struct iff_filter_entry e;
		memcpy(&e, p + IFF_FILTERS_HDR + i * sizeof(e), sizeof(e));
		if (e.kind == kind)
			return e.value;
	}
	return 0;
}

#endif
