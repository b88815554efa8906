// IPv6 route lookups over a table's prefix tree: the longest match with a
// route-kind filter, the packet lookup over destination-and-source keys,
// the exact host-route find, the own-receive-address check and the key
// builder. They only read the tree and allocate nothing; callers hold the
// table serialisation.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_mcast.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/libkern.h"

const uint8_t ip6_masks[8] = { 0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe };

namespace {

constexpr uint32_t KEY_BITS = 256;   // destination, then source
constexpr uint8_t NH_RECEIVE = 9;

// No IPv6 group next hop of this kernel stands in for a group yet, so none
// is a placeholder to pass over; kind 7 takes nothing.
const struct ip_match_rules ip6_rules = { in6_dud_mgroup, false, true };

// Copies n bits of src to dst: whole bytes, then the masked partial byte.
void copy_bits(uint8_t *dst, const uint8_t *src, uint32_t n)
{
	memcpy(dst, src, n / 8);
	if (n % 8)
		dst[n / 8] = src[n / 8] & ip6_masks[n % 8];
}

} // namespace

uint32_t in6_prf_highbit(const uint8_t v[16])
{
	for (uint32_t i = 0; i < 16; i++)
		if (v[i] != 0)
			return i * 8 + (uint32_t)__builtin_clz((unsigned)v[i]) - 24;
	return 128;
}

struct rtentry *ip6_rtmatch(int mode, const struct in6_addr *a, uint32_t ifl, struct rtb *rtb)
{
	if (a == nullptr || mode < 0 || mode > IP6_MATCH_IFDEST || mode == IP6_MATCH_NONE)
		return nullptr;
	return ip_match_filtered(&ip6_rules, rtb, mode, 128, a->s6_addr, ifl);
}

struct rtentry *ip6_rtlookup(int mode, const struct ip6_hdr *ip6, uint32_t ifl, struct rtb *rtb)
{
	if (ip6 == nullptr || mode < 0 || mode > IP6_MATCH_IF_BCAST)
		return nullptr;
	if (rtb == nullptr) {
		struct iff_t *iff = ifl != 0 ? iff_get_by_index(AF_INET6_FAMILY, ifl) : nullptr;
		rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : lr_get_default_rtb(0, AF_INET6_FAMILY);
		if (rtb == nullptr)
			return nullptr;
	}
	uint8_t key[KEY_BITS / 8];
	memcpy(key, ip6->ip6_dst.s6_addr, 16);
	memcpy(key + 16, ip6->ip6_src.s6_addr, 16);
	uint32_t len = rtb_max_plen(rtb);
	return ip_match_filtered(&ip6_rules, rtb, mode, len > KEY_BITS ? KEY_BITS : len, key, ifl);
}

struct rtentry *ip6_rtfind(const struct in6_addr *a, uint8_t types, uint32_t ifl, uint16_t kind, uint16_t second,
    struct rtb *rtb)
{
	if (a == nullptr || rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	struct rtentry *head = rtb->rtb_ops->rn_find(rtb, 128, a->s6_addr, 0, 0, 0, 0);
	if (head == nullptr || head->rt_plen != 128)
		return nullptr;
	if (types == 0)
		return head;
	uint8_t lo = types, hi = types;
	if (types > 14) {
		lo = types & 0x0f;
		hi = types >> 4;
		if (lo > hi) {
			uint8_t t = lo;
			lo = hi;
			hi = t;
		}
	}
	// The chain is sorted by type, unit, then the route-data keys.
	for (struct rtentry *r = head; r != nullptr; r = r->rt_next) {
		if (r->rt_type > hi)
			break;
		if ((r->rt_type != lo && r->rt_type != hi) || r->rt_owner != ifl)
			continue;
		const struct rt_qual *q = r->rt_qual;
		if (q == nullptr) {
			if (kind == 0 && second == 0)
				return r;
			continue;
		}
		if (kind != 0 && q->rq_key1 != kind)
			continue;
		if (second != 0 && q->rq_key2 != second)
			continue;
		return r;
	}
	return nullptr;
}

struct rtentry *ip6_rtmatch_sraddr(struct iff_t *iff, const struct in6_addr *a)
{
	if (iff == nullptr)
		return nullptr;
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	struct rtentry *rt = ip6_rtmatch(IP6_MATCH_IF, a, ifl, rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid));
	return rt != nullptr && rt->rt_plen == 128 && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == NH_RECEIVE ? rt
	                                                                                                          : nullptr;
}

int ip6_prefix(struct rtb *, struct mbuf *m, uint32_t nbits, uint8_t *key)
{
	if (nbits > KEY_BITS)
		return E2BIG;
	if (nbits == 0)
		return 0;
	// The destination is at byte 24, the source at byte 8.
	uint32_t need = nbits <= 128 ? 24 + (nbits + 7) / 8 : 40;
	if (m == nullptr || m->m_len < 0 || (uint32_t)m->m_len < need)
		return EMSGSIZE;
	const auto *ip6 = mtod(m, const struct ip6_hdr *);
	if (nbits <= 128) {
		copy_bits(key, ip6->ip6_dst.s6_addr, nbits);
		return 0;
	}
	memcpy(key, ip6->ip6_dst.s6_addr, 16);
	copy_bits(key + 16, ip6->ip6_src.s6_addr, nbits - 128);
	return 0;
}
