// A family- or unit-information reply for the media's info producers:
// up to max_items items and the lists they point at, kept in place.
#ifndef TESTS_SYS_NET_KT_INFO_REPLY_H
#define TESTS_SYS_NET_KT_INFO_REPLY_H

#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/sys/libkern.h"

struct kt_info_reply {
	static constexpr uint32_t MAX = 40;
	rts_msg_info_rec items[MAX];
	uint32_t n = 0, max_items = MAX;
	alignas(8) uint8_t bytes[4096];
	uint32_t used = 0;
	static rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *r = static_cast<kt_info_reply *>(ctx);
		if (r->n == r->max_items)
			return nullptr;
		rts_msg_info_rec *it = &r->items[r->n++];
		bzero(it, sizeof(*it));
		it->sel = type;
		return it;
	}
	static void *alloc(void *ctx, uint32_t len)
	{
		auto *r = static_cast<kt_info_reply *>(ctx);
		if (r->used + len > sizeof(r->bytes))
			return nullptr;
		r->used += len;
		return r->bytes + r->used - len;
	}
	struct iff_info_builder builder() { return { IFF_INFO_ITEMS, this, add, alloc }; }
	const rts_msg_info_rec *find(uint32_t type) const
	{
		for (uint32_t i = 0; i < n; i++)
			if (items[i].sel == type)
				return &items[i];
		return nullptr;
	}
};

#endif
