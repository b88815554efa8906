// The forwarding side of unilist next hops: the member of one packet the
// kernel sends, the member a destination hashes to, the smallest-MTU
// member and the member walks. Only reads the unilist.
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Members of the lowest weight that are not marked out of selection (all
// unmarked ones when that weight is 0).
bool candidate(const struct rnhlist_member &m, uint16_t low)
{
	// With low at 0 the weight is not compared: members of weights 0 and 5 both qualify if
	// unmarked.
	return !(m.flags & RNHLIST_MF_NOT_CANDIDATE) && (low == 0 || m.weight == low);
}

// The n-th candidate, or null.
struct rnh_t *nth_candidate(const struct rnh_list_t *l, uint16_t low, uint32_t n)
{
	const struct rnhlist_member *mem = rnhlist_members(l);
	// n falls only on candidates, because the weight test comes first: with weights 1, 2, 1 and
	// low 1, n = 1 picks the third member.
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		if (candidate(mem[i], low) && n-- == 0)
			return mem[i].nh;
	return nullptr;
}

struct crc_tables {
	uint16_t t1[256], t2[256];
};

// Shifts one byte through eight steps of a 16-bit CRC. Byte 1 reaches the top bit after seven
// shifts and the eighth folds the polynomial in, which is why entry 1 of each table equals its
// polynomial.
constexpr uint16_t crc_of_byte(uint8_t b, uint16_t poly)
{
	uint16_t crc = (uint16_t)(b << 8);
	for (int i = 0; i < 8; i++)
		crc = (uint16_t)((crc & 0x8000) ? (crc << 1) ^ poly : crc << 1);
	return crc;
}

constexpr crc_tables make_tables()
{
	crc_tables t = {};
	for (int b = 0; b < 256; b++) {
		t.t1[b] = crc_of_byte((uint8_t)b, 0x38C8);
		t.t2[b] = crc_of_byte((uint8_t)b, 0x22AF);
	}
	return t;
}

constexpr crc_tables tables = make_tables();
static_assert(tables.t1[1] == 0x38C8 && tables.t2[1] == 0x22AF);
static_assert(tables.t1[255] == 0xC018 && tables.t2[255] == 0xECFE);

uint16_t address_hash(const uint8_t *key, uint32_t n, uint16_t seed)
{
	if (seed == 0) {
		uint8_t x = 0;
		for (uint32_t i = 0; i < n; i++)
			x ^= (uint8_t)((key[i] << 4) | (key[i] >> 4));
		return (uint16_t)(x * 257);
	}
	// Room for 16 key bytes and the two seed bytes; the caller must keep n at 16 or less.
	uint8_t buf[18];
	memcpy(buf, key, n);
	buf[n] = (uint8_t)(seed >> 8);
	buf[n + 1] = (uint8_t)seed;
	uint16_t c1 = 0, c2 = 0;
	// Runs from the end of the buffer, so the seed goes in before the address.
	for (uint32_t i = n + 2; i-- > 0;) {
		c1 = (uint16_t)(((c1 << 8) | buf[i]) ^ tables.t1[c1 >> 8]);
		c2 = (uint16_t)(((c2 << 8) | buf[i]) ^ tables.t2[c2 >> 8]);
	}
	// Rotates c1 left by the low four bits of c2. The mask on the right shift covers r = 0, where
	// the shift becomes 0 and c1 stays as it is.
	uint32_t r = c2 & 0xf;
	return (uint16_t)((c1 << r) | (c1 >> ((16 - r) & 15)));
}

uint32_t first_uflags(const struct rnh_list_t *l)
{
	const struct rnh_t *m = l->rnhl_nhops ? rnhlist_members(l)[0].nh : nullptr;
	return m != nullptr ? m->rnh_uflags : 0;
}

} // namespace

uint8_t poly_table(uint8_t b, uint16_t *t1, uint16_t *t2)
{
	*t1 = tables.t1[b];
	*t2 = tables.t2[b];
	return b;
}

// Needs two passes, as the lowest weight is known only after the first. Weights 1, 1, 2 give low 1
// and count 2. Both results stay 0 for another kind of next hop or when no member is unmarked.
void rnhlist_get_low_weights(const struct rnh_t *nh, uint16_t *low, uint32_t *count)
{
	*low = 0;
	*count = 0;
	const struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return;
	const struct rnhlist_member *mem = rnhlist_members(l);
	// Weight 0 is a real weight, so a separate flag tells whether a weight has been taken yet.
	bool any = false;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		if (mem[i].flags & RNHLIST_MF_NOT_CANDIDATE)
			continue;
		if (!any || mem[i].weight < *low)
			*low = mem[i].weight;
		any = true;
	}
	for (uint32_t i = 0; any && i < l->rnhl_nhops; i++)
		if (candidate(mem[i], *low))
			(*count)++;
}

struct rnh_t *rnhlist_get_fwd_nh(struct rnh_t *nh)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr || l->rnhl_nhops == 0)
		return nullptr;
	uint16_t low;
	uint32_t count;
	rnhlist_get_low_weights(nh, &low, &count);
	// Every member is marked: the first one is used all the same, so null is left to mean no
	// unilist or an empty one.
	if (count == 0) {
		log(LOG_ERR, "Unlist %d failed to get fwd nh properly - nhops=%d first uflags=0x%x\n", (int)nh->rnh_index,
		    (int)l->rnhl_nhops, first_uflags(l));
		return rnhlist_members(l)[0].nh;
	}
	// When all members qualify, the draw indexes the array directly and saves the walk.
	if (count == l->rnhl_nhops)
		return rnhlist_members(l)[random() % l->rnhl_nhops].nh;
	return nth_candidate(l, low, (uint32_t)(random() % count));
}

int rnhlist_output(struct rnh_t *nh, void *m, int flags)
{
	struct rnh_t *member = rnhlist_get_fwd_nh(nh);
	if (member == nullptr || member->rnh_output == nullptr)
		return ifoutput_discard(nh, m, flags);
	return member->rnh_output(member, m, flags);
}

struct rnh_t *rnhlist_get_final_nh(const struct rtentry *rt, struct rnh_t *nh, int *several, const struct rtb *rtb)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return nullptr;
	uint16_t low;
	uint32_t count;
	rnhlist_get_low_weights(nh, &low, &count);
	struct rnh_t *first = l->rnhl_nhops ? rnhlist_members(l)[0].nh : nullptr;
	// A caller that passes several learns whether there is a choice; unless the route has flag
	// 0x10, it gets the first candidate without hashing.
	if (several != nullptr) {
		*several = count > 1;
		if (rt == nullptr || !(rt->rt_flags & 0x10))
			return count != 0 ? nth_candidate(l, low, 0) : first;
	}
	uint32_t index = 0xffffffff;
	struct rnh_t *chosen = nullptr;
	if (count != 0 && rt != nullptr) {
		// Prefix bits rounded up to whole bytes: a length of 20 hashes 3 bytes.
		uint32_t n = ((uint32_t)rt->rt_plen + 7) / 8;
		if (n > 16)
			n = 16;
		uint16_t hash = address_hash(rt_key(rt), n, rtb != nullptr ? rtb->rtb_lb_hash_seed : 0);
		// Scales the 16-bit hash to 0 up to count - 1: with 3 candidates, hash 0x8000 gives 1 and
		// 0xffff gives 2. The same key, length and seed keep the same member while the list is
		// unchanged.
		index = (count * hash) >> 16;
		chosen = nth_candidate(l, low, index);
	}
	if (chosen == nullptr) {
		log(LOG_ERR, "Unlist %d failed to get final nh properly - nhops=%d index=%u first uflags=0x%x\n",
		    (int)nh->rnh_index, (int)l->rnhl_nhops, index, first_uflags(l));
		return first;
	}
	return chosen;
}

// Nested unilists are resolved by recursion. The lowest weight is taken over all members, marked
// or not, and on equal MTUs the earlier member stays. If no member leads to an interface family,
// nh itself comes back.
struct rnh_t *rnhlist_get_minmtu_rnh(struct rnh_t *nh, int *depth)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return nh;
	uint16_t low = 0xffff;
	struct rnhlist_member *mem = rnhlist_members(l);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		if (mem[i].weight < low)
			low = mem[i].weight;
	struct rnh_t *best = nullptr;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		if (low != 0 && mem[i].weight != low)
			continue;
		struct rnh_t *m = mem[i].nh;
		struct rnh_t *r = m->rnh_type == RNH_UNILIST ? rnhlist_get_minmtu_rnh(m, depth) : m;
		if (r != nullptr && r->rnh_iff != nullptr && (best == nullptr || r->rnh_iff->iff_mtu < best->rnh_iff->iff_mtu))
			best = r;
	}
	return best != nullptr ? best : nh;
}

uint32_t rnh_list_get_max_agg_children(struct rnh_t *nh)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return 0;
	uint16_t low;
	uint32_t count;
	rnhlist_get_low_weights(nh, &low, &count);
	// Only a list with exactly one candidate reports a number; the maximum below then runs over
	// all members.
	if (count != 1)
		return 0;
	uint32_t most = 0;
	struct rnhlist_member *mem = rnhlist_members(l);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		uint32_t n = rnh_ucast_get_agg_children_count(mem[i].nh);
		if (n > most)
			most = n;
	}
	return most;
}

int rtnhlist_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *))
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return EINVAL;
	struct rnhlist_member *mem = rnhlist_members(l);
	// The first member whose walk returns nonzero ends the traversal, and its value is turned into
	// EINVAL.
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		if (rnh_traverse(mem[i].nh, arg, cb) != 0)
			return EINVAL;
	return 0;
}
