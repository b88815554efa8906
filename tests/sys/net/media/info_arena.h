#pragma once
// A reply being built by a media's information hook: its items and their
// bytes from one arena (zeroed memory is its starting state).
#include "sys/net/if/if.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/libkern.h"

struct info_arena {
	alignas(8) uint8_t bytes[2048];
	uint32_t used = 0;
	rts_msg_info_rec *items[4] = {};
	uint32_t types[4] = {};
	int n = 0;
	static void *alloc(void *ctx, uint32_t len)
	{
		auto *a = static_cast<info_arena *>(ctx);
		len = (len + 7) & ~7u;
		if (a->used + len > sizeof(a->bytes))
			return nullptr;
		void *p = a->bytes + a->used;
		a->used += len;
		memset(p, 0, len);
		return p;
	}
	static rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *a = static_cast<info_arena *>(ctx);
		if (a->n == 4)
			return nullptr;
		auto *it = static_cast<rts_msg_info_rec *>(alloc(ctx, sizeof(rts_msg_info_rec)));
		a->types[a->n] = type;
		a->items[a->n++] = it;
		return it;
	}
};
