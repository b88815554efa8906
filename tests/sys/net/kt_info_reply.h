// A family- or unit-information reply for the media's info producers:
// up to max_items items and the lists they point at, kept in place.
#ifndef TESTS_SYS_NET_KT_INFO_REPLY_H
#define TESTS_SYS_NET_KT_INFO_REPLY_H

#include "schema/info.h"
#include "schema/rtsmsg.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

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

// A unit reply being built in an mbuf chain, as the routing socket builds
// one: items and their bytes from the chain's free room, else from a
// buffer added to it.
struct kt_chain_reply {
	rts_hdr_rec hdr = {};
	struct mbuf *chain = nullptr;
	static rts_msg_info_rec *add(void *ctx, uint32_t type)
	{
		auto *r = static_cast<kt_chain_reply *>(ctx);
		return rts_rnh_info_add(&r->hdr, &r->chain, type);
	}
	static void *alloc(void *ctx, uint32_t n) { return rts_idl_alloc(n, &static_cast<kt_chain_reply *>(ctx)->chain); }
	struct iff_info_builder builder() { return { IFF_INFO_ITEMS, this, add, alloc }; }
	uint32_t buffers() const
	{
		uint32_t n = 0;
		for (const struct mbuf *m = chain; m != nullptr; m = m->m_next)
			n++;
		return n;
	}
	// A first buffer with left bytes of room (all of it for -1); its room.
	int start(int left)
	{
		if (rtsm_mbuf_alloc(&chain, 64, RTSM_PKTHDR, 1) == nullptr)
			return -1;
		chain->m_len = 0;
		const int space = m_trailingspace(chain);
		chain->m_len = left < 0 ? 0 : space - left;
		return space;
	}
	bool find_none(uint32_t type) const
	{
		for (uint32_t i = 0; i < hdr.info.count; i++)
			if (hdr.info.ptr.get()[i].get()->sel == type)
				return false;
		return true;
	}
	bool in_first(const void *p, int space) const
	{
		const char *first = mtod(chain, const char *);
		return (const char *)p >= first && (const char *)p < first + space;
	}
	~kt_chain_reply() { rtsm_mbuf_free(chain); }
};

#endif
