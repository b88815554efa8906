// IPv4 route lookups over a table's prefix tree: the exact host-route find,
// the longest match with a route-kind filter, the packet lookup over keys
// of several header fields, and the key builders. They only read the tree
// and allocate nothing; callers hold the table serialisation.
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

namespace {

// Relies on the RTT_ values from RTT_IF to RTT_IFDEST_DOWN being contiguous, so a type added
// between them counts as an interface route.
inline bool is_if_route(uint8_t t) { return t >= RTT_IF && t <= RTT_IFDEST_DOWN; }

// Top-n-bits mask of a partial last key byte.
constexpr uint8_t partial_mask[9] = { 0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff };

// Copies n bits of src to dst: whole bytes, then the masked partial byte.
void copy_bits(uint8_t *dst, const uint8_t *src, uint32_t n)
{
	memcpy(dst, src, n / 8);
	// For n = 27, three whole bytes are copied and the fourth keeps its top three bits (mask
	// 0xe0). When n is a multiple of 8, the byte after the last whole one is neither read nor
	// written.
	if (n % 8)
		dst[n / 8] = src[n / 8] & partial_mask[n % 8];
}

bool if_route_of(const struct rtentry *r, uint32_t ifl_index)
{
	return is_if_route(r->rt_type) && (ifl_index == 0 || r->rt_owner == ifl_index);
}

bool bcast_route_of(const struct ip_match_rules *m, const struct rtentry *r, uint32_t ifl_index)
{
	const struct rnh_t *nh = r->rt_nh;
	if (nh == nullptr || nh->rnh_type < 11 || nh->rnh_type > 14 || (m->dud_group != nullptr && m->dud_group(nh)))
		return false;
	// Unlike in if_route_of, a route with owner 0 fits whichever unit is asked for.
	return r->rt_owner == 0 || ifl_index == 0 || r->rt_owner == ifl_index;
}

// The route of one prefix's chain the kind accepts, or null.
struct rtentry *filter_chain(const struct ip_match_rules *m, int kind, struct rtentry *head, uint32_t ifl_index)
{
	// The kinds up to IP_MATCH_USER judge a prefix by its head route alone; the interface kinds
	// search the whole chain, as their route may sit behind a head of another type.
	switch (kind) {
	case IP_MATCH_ANY:
	case IP_MATCH_HEAD:
		return head;
	case IP_MATCH_FWD:
		return (head->rt_type & 1) ? head : nullptr;
	case IP_MATCH_CLONABLE:
		return head->rt_type < 10 && head->rt_type != RTT_NOCLONE ? head : nullptr;
	case IP_MATCH_CLONES:
		return head->rt_type > RTT_IFDEST_DOWN ? head : nullptr;
	case IP_MATCH_USER:
		return m->user_mode && head->rt_type <= RTT_NOCLONE ? head : nullptr;
	case IP_MATCH_IF:
	case IP_MATCH_IF_BCAST:
		for (struct rtentry *r = head; r; r = r->rt_next)
			if (if_route_of(r, ifl_index) || (kind == IP_MATCH_IF_BCAST && bcast_route_of(m, r, ifl_index)))
				return r;
		return nullptr;
	case IP_MATCH_IFDEST:
		// The owner must match exactly here: unit 0 is a wildcard only when the rules set
		// ifdest_any_unit.
		for (struct rtentry *r = head; r; r = r->rt_next)
			if ((r->rt_type == RTT_IFDEST || r->rt_type == RTT_IFDEST_DOWN) &&
			    (r->rt_owner == ifl_index || (m->ifdest_any_unit && ifl_index == 0)))
				return r;
		return nullptr;
	default:
		return nullptr;
	}
}

const struct ip_match_rules ip_rules = { in_dud_mgroup, true, false };

} // namespace

struct rtentry *ip_match_filtered(const struct ip_match_rules *m, struct rtb *rtb, int kind, uint32_t len,
    const uint8_t *key, uint32_t ifl_index)
{
	if (rtb == nullptr || rtb->rtb_tree == nullptr)
		return nullptr;
	// A prefix whose chain has no acceptable route doesn't end the search: if a /24 is rejected,
	// the covering /16 is tried next, and so on up the tree.
	for (struct rtentry *h = rn_best_head(rtb, len, key); h; h = rn_up_head(h))
		if (struct rtentry *r = filter_chain(m, kind, h, ifl_index))
			return r;
	return nullptr;
}

int ip_prefix_extract(uint32_t avail, const struct ip *ip, uint32_t nbits, uint8_t *key)
{
	// A zero-length key succeeds without touching key or looking at the packet, so even a null ip
	// is fine.
	if (nbits == 0)
		return 0;
	if (nbits > IP_KEY_MAXBITS)
		return E2BIG;
	// every key reads the fixed header; longer keys the transport bytes too
	if (ip == nullptr || avail < sizeof(struct ip))
		return EMSGSIZE;
	const uint32_t hl = (uint32_t)ip_hl_bytes(ip);
	// Bits past 72 (32 + 32 + 8) come from behind the header, options included: a 24-byte header
	// needs 28 bytes available. The 4 bytes checked cover keys up to 104 bits.
	if (nbits > 72 && (hl < sizeof(struct ip) || avail < hl + 4))
		return EMSGSIZE;
	const uint8_t *dst = reinterpret_cast<const uint8_t *>(&ip->ip_dst);
	const uint8_t *src = reinterpret_cast<const uint8_t *>(&ip->ip_src);
	if (nbits <= 32) {
		copy_bits(key, dst, nbits);
		return 0;
	}
	memcpy(key, dst, 4);
	if (nbits <= 64) {
		copy_bits(key + 4, src, nbits - 32);
		return 0;
	}
	memcpy(key + 4, src, 4);
	if (nbits <= 72) {
		copy_bits(key + 8, &ip->ip_p, nbits - 64);
		return 0;
	}
	key[8] = ip->ip_p;
	copy_bits(key + 9, reinterpret_cast<const uint8_t *>(ip) + hl, nbits - 72);
	return 0;
}

int ip_prefix(struct rtb *, struct mbuf *m, uint32_t nbits, uint8_t *key)
{
	if (m == nullptr)
		return EMSGSIZE;
	// Only the first mbuf's bytes count. A negative length becomes 0, since the cast alone would
	// turn it into a huge value that passes the size check.
	return ip_prefix_extract(m->m_len < 0 ? 0 : (uint32_t)m->m_len, mtod(m, const struct ip *), nbits, key);
}

// The requested length is ignored: the key is always 64 bits of addresses plus two tag bytes, so
// it needs room for 10 bytes. Without a suitable tag, bytes 8 and 9 keep what the caller put there
// and the result is still 0.
int ip_snoop_prefix(struct rtb *rtb, struct mbuf *m, uint32_t, uint8_t *key)
{
	int e = ip_prefix(rtb, m, 64, key);
	if (e != 0)
		return e;
	if (m->m_flags & M_PKTHDR) {
		struct m_tag *t = m_tag_find(m, PACKET_TAG_SNOOP_KEY, nullptr);
		if (t != nullptr && t->m_tag_len >= 2)
			memcpy(key + 8, t + 1, 2);
	}
	return 0;
}

struct rtentry *ip_rtfind(struct in_addr addr, uint8_t types, uint32_t ifl_index, uint16_t key1,
    uint16_t key2, struct rtb *rtb)
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return nullptr;
	const uint8_t *key = reinterpret_cast<const uint8_t *>(&addr);
	struct rtentry *head = rtb->rtb_ops->rn_find(rtb, 32, key, 0, 0, 0, 0);
	if (head == nullptr || head->rt_plen != 32)
		return nullptr;
	// Type 0 takes the head as it is, ignoring unit and both keys.
	if (types == 0)
		return head;
	uint8_t lo = types, hi = types;
	// From 15 up, the value packs two types, one per nibble: 0x35 gives lo 5 and hi 3, swapped to
	// 3 and 5. The swap matters because the loop stops at the first type above hi. Types between
	// the two don't match.
	if (types >= 15) {
		lo = types & 0x0f;
		hi = types >> 4;
		if (lo > hi) {
			uint8_t t = lo;
			lo = hi;
			hi = t;
		}
	}
	// the chain is sorted by type, unit, then the metrics keys
	for (struct rtentry *r = head; r; r = r->rt_next) {
		if (r->rt_type > hi)
			break;
		if ((r->rt_type != lo && r->rt_type != hi) || r->rt_owner != ifl_index)
			continue;
		const struct rt_qual *q = r->rt_qual;
		// A zero key1 accepts the first qualified route whatever its keys; an unqualified route
		// matches only when both keys are zero.
		if ((key1 == 0 && q != nullptr) || (q != nullptr && q->rq_key1 == key1 && q->rq_key2 == key2) ||
		    (q == nullptr && key1 == 0 && key2 == 0))
			return r;
	}
	return nullptr;
}

struct rtentry *ip_rtmatch(int kind, struct in_addr dst, uint32_t ifl_index, struct rtb *rtb)
{
	if (kind < 0 || kind > IP_MATCH_IFDEST)
		return nullptr;
	return ip_match_filtered(&ip_rules, rtb, kind, 32, reinterpret_cast<const uint8_t *>(&dst), ifl_index);
}

struct rtentry *ip_rtlookup(int kind, const struct ip *ip, uint32_t ifl_index, int have_transport,
    struct rtb *rtb)
{
	if (ip == nullptr || kind < 0 || kind > IP_MATCH_IF_BCAST)
		return nullptr;
	if (rtb == nullptr) {
		// A unit without an IPv4 family ends the lookup; it doesn't fall back to a default table.
		if (ifl_index != 0) {
			struct ifl_t *ifl = ifl_get_by_index(ifl_index);
			struct iff_t *iff = ifl ? iff_find(ifl, AF_INET) : nullptr;
			if (iff == nullptr)
				return nullptr;
			rtb = iff->iff_rtbid != RTB_ID_NONE ? rt_table_get(AF_INET, iff->iff_rtbid)
							    : lr_get_default_rtb(ifl->ifl_lrid, AF_INET);
		} else {
			rtb = lr_get_default_rtb(0, AF_INET);
		}
		if (rtb == nullptr)
			return nullptr;
	}
	// destination, source, protocol, then the transport bytes (zero when
	// the packet has none)
	uint8_t key[16];
	memset(key, 0, sizeof(key));
	memcpy(key, &ip->ip_dst, 4);
	memcpy(key + 4, &ip->ip_src, 4);
	key[8] = ip->ip_p;
	// No length is checked here, so have_transport is the caller's promise that 4 bytes behind the
	// header are readable.
	if (have_transport)
		memcpy(key + 9, reinterpret_cast<const uint8_t *>(ip) + ip_hl_bytes(ip), 4);
	if (kind == IP_MATCH_FWD && rtb->rtb_ops != nullptr && rtb->rtb_rcache != nullptr)
		return rtb->rtb_ops->rn_lookup(rtb, key);
	// The cap of 128 bits matches the 16-byte key; its last 3 bytes are always zero.
	return ip_match_filtered(&ip_rules, rtb, kind, rtb_max_plen(rtb) > 128 ? 128 : rtb_max_plen(rtb), key, ifl_index);
}

struct rnh_t *ip_route_final_nh(struct rtentry *rt, struct rtb *rtb)
{
	if (rt == nullptr)
		return nullptr;
	if (rt->rt_flags & RTF_RESOLVE_FWD)
		return rt_get_final_nexthop(rt, 0, 0, rtb, 1);
	return rt->rt_nh;
}
