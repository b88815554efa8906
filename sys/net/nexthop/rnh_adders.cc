// Next-hop adders, label tags and version ids. The set of daemons that
// hold a next hop is a 64-bit pattern; equal patterns share one interned
// element so a next hop keeps only its 16-bit pattern index.
//
// Locks: none (routing-socket request path); reference counts change with
// interrupts disabled.
#include "machine/cpufunc.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct patroot *nh_adders_patroot;
struct itable16 *nh_adders_itable;
const uint8_t null_tag[RNH_TAG_SIZE] = {};
int nh_oam_id_debug;
SYSCTL_INT(_net, OID_AUTO, nh_oam_id_debug, CTLFLAG_RW, &nh_oam_id_debug, 0,
    "nh oam session debugging");

namespace {

struct nh_adder_elem {
	struct patnode nh_adder_patnode;
	uint8_t key[8];                 // the pattern, big-endian
	uint64_t pattern;
	uint32_t refcnt;
	uint16_t index;
};
PATNODE_TO_STRUCT(elem_of, struct nh_adder_elem, nh_adder_patnode)

#define RNH_ASSERT(e)                                                         \
	do {                                                                  \
		if (!(e))                                                     \
			panic("assertion \"%s\" failed", #e);                 \
	} while (0)

const uint8_t bits_set_in_byte[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
	B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

struct nh_adder_elem *elem_at(uint16_t index)
{
	return static_cast<struct nh_adder_elem *>(itable16_lookup(nh_adders_itable, &index));
}

// Reference-count change of a next hop, with interrupts masked.
void refcnt_add(struct rnh_t *nh, int delta)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	nh->rnh_refcnt += (uint32_t)delta;
	restore_interrupts(s);
}

void announce(struct rnh_t *nh, int mode)
{
	rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, mode);
}

} // namespace

void rnh_adders_lookup_init(void)
{
	nh_adders_patroot = patricia_root_init(nullptr, false, 8, 0);
	RNH_ASSERT(nh_adders_patroot);
	struct itable_params p = { 1, 0, 0, 1, 0xffffffff };
	nh_adders_itable = itable16_create(&p);
	RNH_ASSERT(nh_adders_itable);
	itable16_set_packed(nh_adders_itable, 1);
	auto *new_elem = static_cast<struct nh_adder_elem *>(
	    malloc(sizeof(struct nh_adder_elem), M_RTNEXTHOP, M_WAITOK | M_ZERO));
	RNH_ASSERT(new_elem);
	patricia_node_init_length(&new_elem->nh_adder_patnode, 8);
	RNH_ASSERT(patricia_add(nh_adders_patroot, &(new_elem->nh_adder_patnode)));
	uint16_t zero_itab_idx = 0;
	RNH_ASSERT(!itable16_insert(nh_adders_itable, new_elem, &zero_itab_idx));
}

uint64_t rnh_get_pattern_from_idx(uint16_t index)
{
	if (index == 0)
		return 0;
	struct nh_adder_elem *e = elem_at(index);
	if (e == nullptr) {
		log(LOG_DEBUG, "%s(): could not find itable index %u\n", __func__, index);
		return 0;
	}
	return e->pattern;
}

uint32_t rnh_adder_pattern_refcnt(uint16_t index)
{
	struct nh_adder_elem *e = index ? elem_at(index) : nullptr;
	return e ? e->refcnt : 0;
}

int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *out, int may_sleep)
{
	if (pattern == 0) {
		*out = 0;
		return 0;
	}
	uint8_t key[8];
	be64enc(key, pattern);
	struct nh_adder_elem *e = elem_of(patricia_get(nh_adders_patroot, 8, key));
	if (e) {
		e->refcnt++;
		*out = e->index;
		return 0;
	}
	auto *new_elem = static_cast<struct nh_adder_elem *>(malloc(sizeof(struct nh_adder_elem),
	    M_RTNEXTHOP, (may_sleep ? M_WAITOK : M_NOWAIT) | M_ZERO));
	if (may_sleep)
		RNH_ASSERT(new_elem);
	if (new_elem == nullptr) {
		log(LOG_DEBUG, "%s(): Unable to allocate a new element for pattern 0x%llx\n", __func__,
		    (unsigned long long)pattern);
		return ENOMEM;
	}
	uint16_t new_itab_idx = 0;
	int r = itable16_alloc(nh_adders_itable, new_elem, &new_itab_idx, ITABLE_PUBLIC);
	if (r != 0) {
		free(new_elem, M_RTNEXTHOP);
		log(LOG_DEBUG, "%s(): Unable to allocate a new element for pattern 0x%llx\n", __func__,
		    (unsigned long long)pattern);
		return r;
	}
	RNH_ASSERT(new_itab_idx);
	new_elem->pattern = pattern;
	memcpy(new_elem->key, key, sizeof(key));
	patricia_node_init_length(&new_elem->nh_adder_patnode, 8);
	bool patricia_added = patricia_add(nh_adders_patroot, &new_elem->nh_adder_patnode);
	RNH_ASSERT(patricia_added);
	new_elem->refcnt = 1;
	new_elem->index = new_itab_idx;
	*out = new_itab_idx;
	return 0;
}

int rnh_update_adder_pattern_refcnt(uint16_t index, int delta)
{
	if (index == 0) {
		log(LOG_DEBUG, "%s(): attempt to update the refcount of unused (%uth) itable element\n",
		    __func__, index);
		return EINVAL;
	}
	struct nh_adder_elem *elem = elem_at(index);
	if (elem == nullptr)
		return ENOENT;
	elem->refcnt += (uint32_t)delta;
	if (elem->refcnt == 0) {
		RNH_ASSERT(patricia_delete(nh_adders_patroot, &(elem->nh_adder_patnode)));
		itable16_remove(nh_adders_itable, &index);
		free(elem, M_RTNEXTHOP);
	}
	return 0;
}

// Moves a next hop from its adder pattern to the one with the adder's bit
// set or cleared. The old pattern's hold is released first; when the new
// one cannot be had the next hop is left with none.
static int change_nh_adder(struct rnh_t *nh, uint32_t adder, bool set, int may_sleep)
{
	if (adder > 63)
		return EINVAL;
	uint64_t old = rnh_get_pattern_from_idx(nh->rnh_adder_pattern);
	if (nh->rnh_adder_pattern) {
		int r = rnh_update_adder_pattern_refcnt(nh->rnh_adder_pattern, -1);
		if (r)
			return r;
		nh->rnh_adder_pattern = 0;
	}
	uint64_t bit = 1ull << adder;
	uint16_t idx;
	int r = rnh_insert_adder_pattern(set ? old | bit : old & ~bit, &idx, may_sleep);
	if (r == 0)
		nh->rnh_adder_pattern = idx;
	return r;
}

int set_nh_adder(struct rnh_t *nh, uint32_t adder, int may_sleep)
{
	return change_nh_adder(nh, adder, true, may_sleep);
}

int clear_nh_adder(struct rnh_t *nh, uint32_t adder, int may_sleep)
{
	return change_nh_adder(nh, adder, false, may_sleep);
}

bool is_nh_adder(const struct rnh_t *nh, uint32_t adder)
{
	return adder < 64 && (rnh_get_pattern_from_idx(nh->rnh_adder_pattern) >> adder & 1);
}

uint32_t count_nh_adders_in_pattern(uint64_t pattern)
{
	uint32_t n = 0;
	for (int i = 0; i < 8; i++)
		n += bits_set_in_byte[(pattern >> (8 * i)) & 0xff];
	return n;
}

uint32_t count_nh_adders(const struct rnh_t *nh)
{
	return count_nh_adders_in_pattern(rnh_get_pattern_from_idx(nh->rnh_adder_pattern));
}

int get_nh_adders(uint64_t *pattern, const struct rnh_msg *msg)
{
	const struct rnh_msg_item *it = rnh_msg_find(msg, RNH_ITEM_ADDERS);
	if (it == nullptr)
		return 0;
	*pattern = it->value;
	return 1;
}

void update_nh_adders(struct rnh_t *nh, uint64_t pattern, int may_sleep)
{
	if (!rnh_is_replicated())
		panic("assertion \"IS_REPLICATED()\" failed");
	uint64_t old = rnh_get_pattern_from_idx(nh->rnh_adder_pattern);
	if (old == pattern) {
		announce(nh, 2);
		if (pattern == 0 && (nh->rnh_flags & RNHF_RELEASED) && nh->rnh_refcnt == 0)
			rnh_noref(nh);
		return;
	}
	uint64_t added = pattern & ~old, removed = old & ~pattern;
	uint32_t a = count_nh_adders_in_pattern(added), r = count_nh_adders_in_pattern(removed);
	if (nh->rnh_adder_pattern) {
		rnh_update_adder_pattern_refcnt(nh->rnh_adder_pattern, -1);
		nh->rnh_adder_pattern = 0;
	}
	uint16_t idx = 0;
	if (rnh_insert_adder_pattern((old | added) & ~removed, &idx, may_sleep) == 0)
		nh->rnh_adder_pattern = idx;
	announce(nh, 3);
	for (uint32_t i = a; i > r; i--) {
		if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASED))
			rnh_firstref(nh);
		refcnt_add(nh, 1);
	}
	if (r > a) {
		if (nh->rnh_refcnt < r - a)
			panic("%s(): nh refcnt inconsistent\n", __func__);
		for (uint32_t i = r - a; i > 0; i--) {
			refcnt_add(nh, -1);
			if (nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASED)) {
				rnh_noref(nh);
				return;
			}
		}
	}
}

// ---------------------------------------------------------------------
// Label tags

static uint32_t tag_data_len(const uint8_t *tag)
{
	uint8_t c = tag[RNH_TAG_COUNTS];
	return 8u * (c & 0xf) + 7u * (c >> 4);
}

int rnh_set_tag(struct rnh_t *nh, const uint8_t *tag, uint32_t offset)
{
	if (nh == nullptr)
		panic("assertion \"rnh\" failed");
	if (!(nh->rnh_kflags & RNHKF_IS_TAG))
		panic("assertion \"(rnh->rnh_kflags & RNHKF_IS_TAG)\" failed");
	uint32_t len = tag_data_len(tag);
	// The label data goes inside the record: refuse what would not fit.
	if (offset < sizeof(struct rnh_t) + RNH_TAG_SIZE || offset > nh->rnh_size ||
	    len > nh->rnh_size - offset)
		return EINVAL;
	uint8_t *part = reinterpret_cast<uint8_t *>(nh + 1);
	memcpy(part, tag, RNH_TAG_SIZE);
	uint8_t *data = reinterpret_cast<uint8_t *>(nh) + offset;
	le32enc(part + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)data);
	const uint8_t *src = reinterpret_cast<const uint8_t *>((uintptr_t)le32dec(tag + RNH_TAG_DATA_PTR));
	if (len && src)
		memcpy(data, src, len);
	if (!rnh_kind_hooks.rt_pfe_agg_child_nh(nh))
		rnh_kind_hooks.tag_nh_iff_record_allocation(nh);
	return 0;
}

const uint8_t *rnh_get_tag(const struct rnh_t *nh)
{
	if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		return null_tag;
	return reinterpret_cast<const uint8_t *>(nh + 1);
}

int rnh_compare_tag(const struct rnh_t *nh, const uint8_t *tag)
{
	if (nh == nullptr || tag == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		return 1;
	const uint8_t *mine = rnh_get_tag(nh);
	if (memcmp(mine, tag, 19) != 0)
		return 1;
	uint32_t len = tag_data_len(tag);
	const void *a = reinterpret_cast<const void *>((uintptr_t)le32dec(mine + RNH_TAG_DATA_PTR));
	const void *b = reinterpret_cast<const void *>((uintptr_t)le32dec(tag + RNH_TAG_DATA_PTR));
	if (len == 0)
		return 0;
	if (a == nullptr || b == nullptr)
		return 1;
	return memcmp(a, b, len) == 0 ? 0 : 1;
}

bool rnh_has_valid_tag(const struct rnh_t *nh)
{
	if (nh == nullptr || !(nh->rnh_kflags & RNHKF_IS_TAG))
		return false;
	uint8_t op = rnh_get_tag(nh)[RNH_TAG_OP];
	return op >= 1 && op <= 13;
}

// ---------------------------------------------------------------------
// Version ids

int rnh_vid_processing(struct rnh_t *nh, uint32_t vid, int flag, int unchanged)
{
	if (vid == 0 || nh == nullptr)
		return 0;
	if (nh->rnh_type != RNH_INDR)
		return EINVAL;
	uint32_t *slot = rnh_kind_hooks.indr_version_id(nh);
	uint32_t prev = slot ? *slot : 0;
	if (prev == vid) {
		unchanged = 1;
	} else if (slot) {
		*slot = vid;
		if (nh_oam_id_debug)
			log(LOG_DEBUG, "%s: version id changed prev = %u new = %u rnh-idx = %d\n", __func__,
			    prev, vid, (int)nh->rnh_index);
	}
	if (!unchanged && nh->rnh_ifstate)
		announce(nh, flag ? 12 : 13);
	return 0;
}
