// Logical-unit index manager: unit indexes from the unit table's ranges,
// or, where forwarding engines keep engine-local unit tables, indexes whose
// low part is free on the engine (local) or on every engine (global).
#include "sys/net/if/ifl_idx_mgr.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Hands out and takes back logical-unit indexes. Without engine-local tables the unit table picks
// the index and the manager just counts. With them, an index is tracked by its full value in
// global_map and by its low part in all_pfe_map and in one map per engine. A local index needs its
// low part free on one engine, so engines can share low parts; a global one needs it free
// everywhere. local_refs counts the local users of a low part and so tells the two kinds apart on
// free. ifl_idx_mgr_get creates the manager, and ifl_index_pfe_init must add an engine before it
// gets local indexes.
MALLOC_DEFINE(M_IFL_IDX_MGR, "ifl_idx_mgr", "logical-unit index manager");

struct ifl_idx_mgr_t *ifl_idx_mgr;
// Number of low parts held back in all_pfe_map for global allocations once the ordinary ones run
// out.
uint32_t num_res_glb_indices = 256;
// Start hint passed to the pool allocator for local indexes, moved on after each local attempt.
uint32_t gi_bias;
int ifl_idx_mgr_debug_level = 1;

namespace {

// An inclusive block of 10000 indexes (0x2270f - 0x20000 + 1) that post-init keeps out of
// global_map's free space when the map is large enough to contain it.
inline constexpr uint32_t FIXED_BLOCK_FIRST = 0x20000;
inline constexpr uint32_t FIXED_BLOCK_LAST = 0x2270f;

// A message appears when the debug level is greater than its own level: the default of 1 prints
// level 0 messages, and a level 5 message needs 6.
#define MGR_LOG(level, ...)                                                    \
	do {                                                                   \
		if (ifl_idx_mgr_debug_level > (level))                         \
			log(LOG_ERR, __VA_ARGS__);                             \
	} while (0)

// Bits are numbered from the lowest of each byte: index 10 is bit 2 of byte 1.
bool bit_test(const uint8_t *a, uint32_t i) { return (a[i >> 3] >> (i & 7)) & 1; }
void bit_set(uint8_t *a, uint32_t i) { a[i >> 3] = (uint8_t)(a[i >> 3] | (1u << (i & 7))); }
void bit_clear(uint8_t *a, uint32_t i) { a[i >> 3] = (uint8_t)(a[i >> 3] & ~(1u << (i & 7))); }

int bit_ffc(const uint8_t *a, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (!bit_test(a, i))
			return (int)i;
	return -1;
}

uint8_t *bits_alloc(uint32_t n)
{
	// Rounds up to whole bytes and adds one, so even n = 0 asks for a byte; 256 bits take 33
	// bytes.
	return static_cast<uint8_t *>(malloc((n + 7) / 8 + 1, M_IFL_IDX_MGR, M_NOWAIT | M_ZERO));
}

// Takes the pointer by reference and nulls it, so a second call does nothing.
void bits_free(uint8_t *&a)
{
	if (a)
		free(a, M_IFL_IDX_MGR);
	a = nullptr;
}

const char *ifl_name(const struct ifl_t *ifl)
{
	return ifl && ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "?";
}

uint32_t ifl_unit(const struct ifl_t *ifl) { return ifl ? ifl->ifl_subunit : 0; }

struct pfe_map_t *pfe_map_of(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id)
{
	if (mgr->pfe_table == nullptr)
		return nullptr;
	return static_cast<struct pfe_map_t *>(itable16_lookup(mgr->pfe_table, &pfe_id));
}

// The mask works only for a power-of-two width. With width 0x4000, index 0x12345 has low part
// 0x2345.
uint32_t low_of(uint32_t index, uint32_t width) { return index & (width - 1); }

// local_refs: per low part, the number of local indexes using it.
uint32_t local_refs_get(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	// The count itself is stored in the table's pointer slot. A missing entry reads as null and so
	// as 0, which is why a count of 0 is never stored and the last user removes the entry.
	return (uint32_t)(uintptr_t)itable32_lookup(mgr->local_refs, &low);
}

void local_refs_up(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	uint32_t n = local_refs_get(mgr, low);
	if (n)
		itable32_replace(mgr->local_refs, &low, (void *)(uintptr_t)(n + 1));
	else
		itable32_insert(mgr->local_refs, (void *)(uintptr_t)1, &low);
}

// The count after dropping one.
uint32_t local_refs_down(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	uint32_t n = local_refs_get(mgr, low);
	if (n <= 1) {
		itable32_remove(mgr->local_refs, &low);
		return 0;
	}
	itable32_replace(mgr->local_refs, &low, (void *)(uintptr_t)(n - 1));
	return n - 1;
}

bool in_reserve(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	// With base 60 and 256 reserved indexes, low parts 60 to 315 are in the reserve.
	return low >= mgr->res_glb_base && low - mgr->res_glb_base < num_res_glb_indices;
}

void all_maps_set(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	// Engine maps can differ in size, so the low part is masked again with the size of each map.
	for (struct pfe_map_t *p = mgr->pfe_maps; p; p = p->next)
		ibitmap_set(p->map, low_of(low, p->map->size));
}

void all_maps_free(struct ifl_idx_mgr_t *mgr, uint32_t low)
{
	for (struct pfe_map_t *p = mgr->pfe_maps; p; p = p->next)
		ibitmap_free_index(p->map, low_of(low, p->map->size));
}

// Undoes a post-init that stopped partway, when some members may still be null. Pointers and
// pfe_local_indices are cleared, so the manager falls back to plain unit-table allocation and
// post-init can be tried again.
void post_init_release(struct ifl_idx_mgr_t *mgr)
{
	ibitmap_free(mgr->global_map);
	ibitmap_free(mgr->all_pfe_map);
	itable16_destroy(mgr->pfe_table);
	itable32_destroy(mgr->local_refs);
	bits_free(mgr->res_glb_used);
	bits_free(mgr->pfe_slots);
	mgr->global_map = mgr->all_pfe_map = nullptr;
	mgr->pfe_table = nullptr;
	mgr->local_refs = nullptr;
	mgr->pfe_local_indices = 0;
}

// The non-public part [base, base + nres + npriv + nlocal - 1] of a range set.
void reserve_nonpublic(struct ibitmap *map, const struct itable_range &r)
{
	// A range set without public indexes is skipped.
	if (r.max_public == 0)
		return;
	// The sum is made in 64 bits so that it cannot wrap before it is clamped to the map. With base
	// 0 and counts 10, 20 and 30, indexes 0 to 59 are reserved.
	uint64_t n = (uint64_t)r.nres + r.npriv + r.nlocal;
	if (n == 0 || r.base >= map->size)
		return;
	uint64_t last = r.base + n - 1;
	if (last >= map->size)
		last = map->size - 1;
	ibitmap_reserve(map, r.base, (uint32_t)last);
}

int store_insert(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint32_t index)
{
	return itable32_insert(mgr->ifl_store, ifl, &index);
}

// Gets an index whose low part is free in this engine's map and whose full value is free in
// global_map, then records it in the unit table. If the insert fails, both maps are given the
// index back before the counters have changed.
int alloc_local(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, struct pfe_map_t *pm, uint32_t *out)
{
	uint32_t idx;
	uint32_t windows = mgr->max_index / pm->map->size;
	int err = ibitmap_alloc_index_from_pool(pm->map, mgr->global_map, gi_bias, &idx, 0);
	// Moves the start on even after a failed attempt. A max_index of 0x10000 and a map of 0x4000
	// give four windows, so the bias runs 0, 1, 2, 3, 0. A map larger than max_index gives no
	// window, and the test avoids a division by zero.
	gi_bias = windows ? (gi_bias + 1) % windows : 0;
	if (err)
		return err;
	err = store_insert(mgr, ifl, idx);
	if (err) {
		ibitmap_free_index(pm->map, low_of(idx, pm->map->size));
		ibitmap_free_index(mgr->global_map, idx);
		MGR_LOG(0, "%s itable32_insert failed index(%u) ifl(%s.%d)\n", __func__, idx,
		    ifl_name(ifl), ifl_unit(ifl));
		return err;
	}
	uint32_t low = low_of(idx, mgr->width);
	// Closes the low part to global indexes, while other engines' own maps still offer it to their
	// local units.
	ibitmap_set(mgr->all_pfe_map, low);
	local_refs_up(mgr, low);
	mgr->local_count++;
	*out = idx;
	return 0;
}

// Searches all_pfe_map, where a low part is taken if any engine uses it locally or a global index
// holds it, so the result fits on all engines.
int alloc_global(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint32_t *out)
{
	uint32_t idx;
	gi_bias = 0;
	int err = ibitmap_alloc_index_from_pool(mgr->all_pfe_map, mgr->global_map, 0, &idx, 1);
	gi_bias = 1;
	if (err == ENOMEM) {
		// The ordinary low parts are used up. One reserve slot is marked used and its bit in
		// all_pfe_map opened, so that the second search has a low part to find.
		int bit = bit_ffc(mgr->res_glb_used, num_res_glb_indices);
		if (bit < 0) {
			MGR_LOG(0, " %s Even global reserved pool is also full \n", __func__);
			return ENOMEM;
		}
		bit_set(mgr->res_glb_used, (uint32_t)bit);
		ibitmap_free_index(mgr->all_pfe_map, mgr->res_glb_base + (uint32_t)bit);
		MGR_LOG(5, "%s Bailing out, using reserved global  slots we allocate the global index\n",
		    __func__);
		err = ibitmap_alloc_index_from_pool(mgr->all_pfe_map, mgr->global_map, 0, &idx, 1);
	}
	if (err)
		return err;
	err = store_insert(mgr, ifl, idx);
	if (err) {
		ibitmap_free_index(mgr->all_pfe_map, idx);
		ibitmap_free_index(mgr->global_map, idx);
		MGR_LOG(0, "%s itable32_insert failed index(%u) ifl(%s.%d)\n", __func__, idx,
		    ifl_name(ifl), ifl_unit(ifl));
		return err;
	}
	// all_pfe_map already has the low part from the search; the engine maps must take it too, or a
	// later local allocation could reuse it.
	all_maps_set(mgr, idx);
	mgr->global_count++;
	*out = idx;
	return 0;
}

// Returns true so that callers can put it in the condition that leaves the free early. A debug
// level above 3 panics instead.
bool double_free(uint32_t index)
{
	log(LOG_ERR, "ifl idx %d is being freed twice \n", index);
	if (ifl_idx_mgr_debug_level > 3)
		panic("Global ifl idx is being removed twice\n");
	return true;
}

// Replaces a map by a copy in a larger one.
int grow_map(struct ibitmap **map, uint32_t size, const char *create_failed)
{
	struct ibitmap *m = ibitmap_create(size, 0);
	if (m == nullptr) {
		MGR_LOG(0, create_failed, "grow_map", size);
		return ENOMEM;
	}
	int ret = ibitmap_sync_maps(m, *map);
	if (ret) {
		MGR_LOG(0, "%s ibitmap_sync_maps failed duringexpansion, ret %d\n", "grow_map", ret);
		ibitmap_free(m);
		return EINVAL;
	}
	ibitmap_free(*map);
	*map = m;
	return 0;
}

} // namespace

// Returns null on failure and then frees just the manager: ifl_store and ifl_refs stay with the
// caller.
struct ifl_idx_mgr_t *ifl_index_mgr_init(uint32_t max_index, uint32_t width,
    struct itable32 *ifl_store, struct itable32 *ifl_refs, int32_t max_pfe_count)
{
	int dbg = 0;
	// A nonzero kernel environment value overrides the debug level; zero leaves the default.
	if (getenv_int("debug.ifl_idx_mgr_debug", &dbg) && dbg != 0)
		ifl_idx_mgr_debug_level = dbg;
	struct ifl_idx_mgr_t *mgr = static_cast<struct ifl_idx_mgr_t *>(
	    malloc(sizeof(*mgr), M_IFL_IDX_MGR, M_NOWAIT | M_ZERO));
	if (mgr == nullptr)
		return nullptr;
	mgr->ifl_store = ifl_store;
	mgr->ifl_refs = ifl_refs;
	mgr->max_index = max_index;
	mgr->width = width;
	mgr->max_pfe_count = max_pfe_count;
	if (if_platform()->engine_local_ifl) {
		int err = ifl_index_mgr_post_init(mgr, max_index, width, max_pfe_count);
		if (err) {
			free(mgr, M_IFL_IDX_MGR);
			MGR_LOG(0, "%s ifl_index_mgr_post_init failed, error %d\n", __func__, err);
			return nullptr;
		}
	} else {
		MGR_LOG(5, "%s No pfe local ifl index (%p)\n", __func__, (void *)mgr);
	}
	return mgr;
}

// Builds the maps for engine-local indexes. Repeated calls return 0 without touching them, and so
// do calls on a platform without engine-local units. On failure everything built here is released
// and ENOMEM returned.
int ifl_index_mgr_post_init(struct ifl_idx_mgr_t *mgr, uint32_t max_index, uint32_t width,
    int32_t max_pfe_count)
{
	if (!if_platform()->engine_local_ifl || mgr->pfe_local_indices)
		return 0;
	if (mgr->ifl_refs)
		itable32_set_maxindex(mgr->ifl_refs, max_index);
	mgr->pfe_local_indices = 1;
	mgr->max_pfe_count = max_pfe_count;
	mgr->max_index = max_index;
	mgr->width = width;

	bool ok = true;
	mgr->global_map = ibitmap_create(max_index, 0);
	if (mgr->global_map) {
		reserve_nonpublic(mgr->global_map, mgr->ifl_store->ranges[0]);
		reserve_nonpublic(mgr->global_map, mgr->ifl_store->ranges[1]);
		if (FIXED_BLOCK_LAST < max_index)
			ibitmap_reserve(mgr->global_map, FIXED_BLOCK_FIRST, FIXED_BLOCK_LAST);
	}
	const struct itable_range &r0 = mgr->ifl_store->ranges[0];
	// The reserve starts right behind the non-public part of the first range set and must fit
	// inside the low-part width, which is checked below.
	mgr->res_glb_base = r0.base + r0.nres + r0.npriv + r0.nlocal;
	mgr->all_pfe_map = ibitmap_create(width, 0);
	if (mgr->all_pfe_map == nullptr || mgr->global_map == nullptr ||
	    mgr->res_glb_base + num_res_glb_indices > width) {
		ok = false;
	} else {
		// Marking the reserve as taken keeps ordinary global searches off it; alloc_global opens
		// it one slot at a time.
		ibitmap_reserve(mgr->all_pfe_map, mgr->res_glb_base,
		    mgr->res_glb_base + num_res_glb_indices - 1);
	}
	if (ok) {
		mgr->res_glb_used = bits_alloc(num_res_glb_indices);
		if (mgr->res_glb_used == nullptr) {
			MGR_LOG(0, "%s Failed to create reserved global inmgr (%p)\n", __func__, (void *)mgr);
			ok = false;
		}
	}
	if (ok) {
		itable_params p16 = { 0, 0, 0, 1, 0 };
		mgr->pfe_table = itable16_create(&p16);
		itable_params p32 = { 0, 0, 0, 1, 0 };
		mgr->local_refs = itable32_create(&p32);
		mgr->pfe_slots = bits_alloc((uint32_t)(max_pfe_count > 0 ? max_pfe_count : 1));
		ok = mgr->pfe_table && mgr->local_refs && mgr->pfe_slots;
		if (ok) {
			// Engine ids are the slot number times 256, so the table must span 256 ids per slot.
			itable16_set_maxindex(mgr->pfe_table,
			    (uint32_t)if_platform()->max_fpc_slots * 256);
			itable32_set_maxindex(mgr->local_refs, width);
			// Slot 0 is taken from the start, so engines get slots from 1 upwards.
			bit_set(mgr->pfe_slots, 0);
		}
	}
	if (!ok) {
		MGR_LOG(0, "%s error\n", __func__);
		post_init_release(mgr);
		return ENOMEM;
	}
	// Units already numbered keep their indexes, now global ones.
	uint32_t idx;
	// getnext reads idx as the previous key and writes the next one back into it. Since local_refs
	// is not raised here, a later free of these indexes takes the global path even if the caller
	// names an engine.
	for (void *e = itable32_getnext(mgr->ifl_store, nullptr, &idx, ITABLE_MASK_ALL); e;
	     e = itable32_getnext(mgr->ifl_store, &idx, &idx, ITABLE_MASK_ALL)) {
		struct ifl_t *ifl = static_cast<struct ifl_t *>(e);
		// Private and chassis-local units are numbered from the unit table's own ranges and stay
		// out of the engine maps.
		if (ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL))
			continue;
		if (idx < max_index)
			ibitmap_set(mgr->global_map, idx);
		ibitmap_set(mgr->all_pfe_map, low_of(idx, width));
		MGR_LOG(3, "%s index 0x%x synced\n", __func__, idx);
	}
	return 0;
}

// Chooses between the unit table, one engine's map and the global search. A non-global request
// falls back to global when its engine is unknown or has no map yet. That works for an engine
// added later, because its map starts as a copy of all_pfe_map.
int ifl_index_alloc(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint16_t pfe_id,
    uint32_t *index, uint8_t global)
{
	if (mgr == nullptr || ifl == nullptr || index == nullptr)
		return EINVAL;
	int err;
	// Private and chassis-local units use the unit table even with engine-local indexes on;
	// chassis-local wins if both flags are set.
	if (!mgr->pfe_local_indices || (ifl->ifl_kflags & (IFL_KF_PRIVATE | IFL_KF_CHASSIS_LOCAL))) {
		uint8_t cat = (ifl->ifl_kflags & IFL_KF_CHASSIS_LOCAL) ? ITABLE_CHASSIS_LOCAL
		    : (ifl->ifl_kflags & IFL_KF_PRIVATE)               ? ITABLE_PRIVATE
								       : ITABLE_PUBLIC;
		err = mgr->ifl_refs
		    ? itable32_alloc_with_dep(mgr->ifl_store, mgr->ifl_refs, ifl, index, cat)
		    : itable32_alloc(mgr->ifl_store, ifl, index, cat);
		if (err == 0) {
			mgr->global_count++;
			MGR_LOG(4, "returning idx %u (range %u) for ifl %s\n", *index, cat, ifl_name(ifl));
		}
		return err;
	}
	struct pfe_map_t *pm = nullptr;
	if (!global) {
		if (pfe_id == IFL_PFE_ID_UNKNOWN && get_pfe_id_from_ifl(ifl, &pfe_id) != 0)
			global = 1;
		if (!global) {
			pm = pfe_map_of(mgr, pfe_id);
			if (pm == nullptr) {
				MGR_LOG(1, "%s no pfe entry for pfe_id(%d) idx(%u) ifl(%s.%d)\n", __func__,
				    pfe_id, *index, ifl_name(ifl), ifl_unit(ifl));
				global = 1;
			}
		}
	}
	if (pm) {
		err = alloc_local(mgr, ifl, pm, index);
		if (err)
			MGR_LOG(0,
			    "%s returning err %d pfe_id %dis_global %d idx %u ifl(%s.%d) pfe maputilization is %d \n",
			    __func__, err, pfe_id, global, *index, ifl_name(ifl), ifl_unit(ifl),
			    (int)pm->map->used);
		return err;
	}
	err = alloc_global(mgr, ifl, index);
	MGR_LOG(err ? 0 : 5,
	    "%s returning err %d pfe_id %d is_global %d idx %u ifl(%s.%d). Total ifl count is %d, butglobal_count is %d  and local_count is %d \n",
	    __func__, err, pfe_id, global, *index, ifl_name(ifl), ifl_unit(ifl), ifl_count,
	    mgr->global_count, mgr->local_count);
	return err;
}

// Enters a unit under an index the caller has chosen and brings the maps and counters in line with
// it. Unlike ifl_index_alloc it never picks another index: one that is in use gives EEXIST.
int ifl_index_insert(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint16_t pfe_id,
    uint32_t index, uint8_t global)
{
	if (mgr == nullptr || ifl == nullptr)
		return EINVAL;
	// An invalid entry still blocks its index, but its unit is not read for the message, so it is
	// logged as "invalid".
	struct ifl_t *cur = static_cast<struct ifl_t *>(itable32_lookup_including_invalid(mgr->ifl_store, &index));
	if (cur != nullptr) {
		bool live = itable32_lookup(mgr->ifl_store, &index) != nullptr;
		MGR_LOG(0, "%s error EEXIST idx (%u) cur ifl(%s.%d) new (%s.%d)\n", __func__, index,
		    live ? ifl_name(cur) : "invalid", live ? ifl_unit(cur) : 0, ifl_name(ifl),
		    ifl_unit(ifl));
		return EEXIST;
	}
	int err = store_insert(mgr, ifl, index);
	if (err) {
		MGR_LOG(0, "%s itable32_insert error(%d) idx(%u) ifl(%s.%d)\n", __func__, err, index,
		    ifl_name(ifl), ifl_unit(ifl));
		return err;
	}
	if (!mgr->pfe_local_indices) {
		mgr->global_count++;
		return 0;
	}
	struct pfe_map_t *pm = nullptr;
	if (!global) {
		if (pfe_id == IFL_PFE_ID_UNKNOWN && get_pfe_id_from_ifl(ifl, &pfe_id) != 0)
			pfe_id = IFL_PFE_ID_UNKNOWN;
		if (pfe_id != IFL_PFE_ID_UNKNOWN) {
			pm = pfe_map_of(mgr, pfe_id);
			if (pm == nullptr)
				MGR_LOG(1, "%s itable16_lookup failed pfe_id(%d) ifl(%s.%d) idx(%u)\n",
				    __func__, pfe_id, ifl_name(ifl), ifl_unit(ifl), index);
		}
	}
	// Indexes past the end of global_map are tracked by their low part alone.
	if (index < mgr->max_index)
		ibitmap_set(mgr->global_map, index);
	uint32_t low = low_of(index, mgr->width);
	// With a map found, the index is local: the low part is counted and other engines may still
	// use it.
	if (pm) {
		ibitmap_set(pm->map, low_of(index, pm->map->size));
		ibitmap_set(mgr->all_pfe_map, low);
		local_refs_up(mgr, low);
		mgr->local_count++;
		return 0;
	}
	ibitmap_set(mgr->all_pfe_map, low);
	// An index placed in the reserve must mark its slot used, or alloc_global would open the same
	// slot for another unit.
	if (in_reserve(mgr, low))
		bit_set(mgr->res_glb_used, low - mgr->res_glb_base);
	all_maps_set(mgr, low);
	mgr->global_count++;
	return 0;
}

// Drops the unit-table entry first, then the map bits, and finally the full index in global_map.
// The caller's global flag is a hint: local_refs decides in the cases where the engine's map or
// the time of allocation makes the flag misleading.
void ifl_index_free(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id, uint32_t index, uint8_t global)
{
	if (mgr == nullptr)
		return;
	itable32_remove(mgr->ifl_store, &index);
	// Without engine maps, or below the reserve, the entry and the count are all there is to undo;
	// the bitmaps keep their reserved bits.
	if (!mgr->pfe_local_indices || index < mgr->res_glb_base) {
		if (mgr->global_count > 0)
			mgr->global_count--;
		return;
	}
	uint32_t low = low_of(index, mgr->width);
	bool as_global = global != 0;
	if (!as_global) {
		struct pfe_map_t *pm = pfe_map_of(mgr, pfe_id);
		if (pm == nullptr) {
			MGR_LOG(3, "%s lookup failed pfe_id(%d) idx(%u)\n", __func__, pfe_id, index);
			as_global = true;
		} else if (local_refs_get(mgr, low) == 0) {
			// An engine map exists but no local user of the low part is counted, so the index was
			// given out as a global one and must be cleared from all maps.
			MGR_LOG(1,
			    "%s called for a global allocation made prior to pfe map creation pfe_id(%d) idx(%u)\n",
			    __func__, pfe_id, index);
			as_global = true;
		} else {
			uint32_t plow = low_of(index, pm->map->size);
			// A clear bit means the index was freed before. Leaving here protects the reference
			// count and global_map from a second release.
			if (!is_ibitmap_set(pm->map, plow) && double_free(index))
				return;
			// Indexes 0x4123 and 0x8123 on two engines share low part 0x123 at width 0x4000.
			// Freeing the first leaves one user and the low part stays closed to global indexes;
			// freeing the second opens it.
			if (local_refs_down(mgr, low) == 0)
				ibitmap_free_index(mgr->all_pfe_map, low);
			ibitmap_free_index(pm->map, plow);
			if (mgr->local_count > 0)
				mgr->local_count--;
		}
	}
	if (as_global) {
		if (local_refs_get(mgr, low) != 0) {
			// Local on an engine whose map is gone.
			mgr->late_local_frees++;
			MGR_LOG(0, "Local index is getting deletedafter the pfe map delete %s \n", __func__);
		} else {
			if (!is_ibitmap_set(mgr->all_pfe_map, low) && double_free(index))
				return;
			all_maps_free(mgr, low);
			ibitmap_free_index(mgr->all_pfe_map, low);
			if (mgr->global_count > 0)
				mgr->global_count--;
			if (in_reserve(mgr, low)) {
				// A freed reserve slot is marked as taken again in all maps, so ordinary searches
				// keep passing it by; clearing its used bit lets alloc_global open it once more.
				ibitmap_set(mgr->all_pfe_map, low);
				all_maps_set(mgr, low);
				bit_clear(mgr->res_glb_used, low - mgr->res_glb_base);
			}
		}
	}
	// An interface list that still names the unit keeps the index taken.
	if (index < mgr->max_index &&
	    (mgr->ifl_refs == nullptr || itable32_lookup_including_invalid(mgr->ifl_refs, &index) == nullptr))
		ibitmap_free_index(mgr->global_map, index);
}

// Adds an engine's map or enlarges an existing one. The same size again is accepted without
// change, and a smaller one is refused, since indexes in use could lie beyond it.
int ifl_index_pfe_init(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id, uint32_t count)
{
	if (!if_platform()->engine_local_ifl)
		return 0;
	if (mgr == nullptr || mgr->pfe_table == nullptr) {
		MGR_LOG(0, "%s error pfe_table(%p)\n", __func__, mgr ? (void *)mgr->pfe_table : nullptr);
		return EINVAL;
	}
	struct pfe_map_t *old = pfe_map_of(mgr, pfe_id);
	if (old) {
		if (old->map->size == count) {
			MGR_LOG(5, "%s matched old entry (%u)\n", __func__, count);
			return 0;
		}
		if (old->map->size > count) {
			MGR_LOG(0, "%s old entry(%u) > new entry(%u)\n", __func__, old->map->size, count);
			return EINVAL;
		}
		return grow_map(&old->map, count, "%s ibitmap_create failedduring expansion num_indices(%u)\n");
	}
	struct pfe_map_t *pm = static_cast<struct pfe_map_t *>(
	    malloc(sizeof(*pm), M_IFL_IDX_MGR, M_NOWAIT | M_ZERO));
	if (pm == nullptr) {
		MGR_LOG(0, "%s malloc pfe_map_t failed\n", __func__);
		return ENOMEM;
	}
	pm->pfe_id = pfe_id;
	pm->map = ibitmap_create(count, 0);
	if (pm->map == nullptr) {
		MGR_LOG(0, "%s ibitmap_create failed, num_indices(%d)\n", __func__, count);
		free(pm, M_IFL_IDX_MGR);
		return ENOMEM;
	}
	// Starts from all_pfe_map, which holds the low parts of global indexes, the reserve and the
	// local ones of other engines. The loop below then reopens the local ones, leaving what is
	// closed on all engines.
	int ret = ibitmap_sync_maps(pm->map, mgr->all_pfe_map);
	if (ret) {
		MGR_LOG(0, "%s ibitmap_sync_maps failed, ret %d\n", __func__, ret);
		ibitmap_free(pm->map);
		free(pm, M_IFL_IDX_MGR);
		return EINVAL;
	}
	// Other engines' local low parts are free on this one.
	uint32_t low;
	for (void *e = itable32_getnext(mgr->local_refs, nullptr, &low, ITABLE_MASK_ALL); e;
	     e = itable32_getnext(mgr->local_refs, &low, &low, ITABLE_MASK_ALL))
		ibitmap_free_index(pm->map, low);
	int slot = bit_ffc(mgr->pfe_slots, (uint32_t)mgr->max_pfe_count);
	if (slot < 0) {
		MGR_LOG(0, "%s bit_ffc error pfe_id %d max_pfe_count %d\n", __func__, pfe_id,
		    mgr->max_pfe_count);
		ibitmap_free(pm->map);
		free(pm, M_IFL_IDX_MGR);
		return ENOMEM;
	}
	// The slot bit is set and the map linked only after this insert, so the failure path has
	// nothing but the new allocations to free.
	ret = itable16_insert(mgr->pfe_table, pm, &pfe_id);
	if (ret) {
		MGR_LOG(0, "%s insert failed for pfe_id %d ret %d\n", __func__, pfe_id, ret);
		ibitmap_free(pm->map);
		free(pm, M_IFL_IDX_MGR);
		return ret;
	}
	bit_set(mgr->pfe_slots, (uint32_t)slot);
	pm->slot = (uint16_t)slot;
	pm->next = mgr->pfe_maps;
	mgr->pfe_maps = pm;
	return 0;
}

// Takes the engine out of the list and the table before freeing its map. local_refs is left as it
// is, so a later free of one of its local indexes is recognised there and counted in
// late_local_frees.
int ifl_index_pfe_delete(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id)
{
	struct pfe_map_t *pm = mgr ? pfe_map_of(mgr, pfe_id) : nullptr;
	if (pm == nullptr) {
		MGR_LOG(0, "%s mgr(%p) pfe_id(%d) lookup failed\n", __func__, (void *)mgr, pfe_id);
		return ENOENT;
	}
	if (pm->map->used > mgr->all_pfe_map->used)
		MGR_LOG(1, "%s deleting non empty pfe man for pfe_id %d", __func__, pfe_id);
	// Walking the address of each link lets the first entry be removed like any other.
	for (struct pfe_map_t **pp = &mgr->pfe_maps; *pp; pp = &(*pp)->next) {
		if (*pp == pm) {
			*pp = pm->next;
			break;
		}
	}
	bit_clear(mgr->pfe_slots, pm->slot);
	itable16_remove(mgr->pfe_table, &pfe_id);
	ibitmap_free(pm->map);
	free(pm, M_IFL_IDX_MGR);
	return 0;
}

// Widens the low part. A smaller width is an error on the master, while elsewhere it returns 0 and
// the wider map stays.
int ifl_index_adj_all_pfe_map(struct ifl_idx_mgr_t *mgr, uint32_t width)
{
	if (!if_platform()->engine_local_ifl)
		return 0;
	if (mgr == nullptr || mgr->all_pfe_map == nullptr)
		return EINVAL;
	uint32_t cur = mgr->all_pfe_map->size;
	if (width == cur)
		return 0;
	if (width < cur) {
		if (!if_platform()->master)
			return 0;
		MGR_LOG(0, "%s old entry(%u) > new entry(%u)\n", __func__, cur, width);
		return EINVAL;
	}
	int err = grow_map(&mgr->all_pfe_map, width,
	    "%s ibitmap_create failedduring expansion new_all_pfe_width(%u)\n");
	if (err)
		return err;
	// Changed only after the map has grown, since low parts are masked with width and must fit the
	// map. local_refs is keyed by low part, so its limit follows.
	mgr->width = width;
	itable32_set_maxindex(mgr->local_refs, width);
	return 0;
}

int ifl_index_mgr_audit(void)
{
	return 0;
}

// Derives the engine id from the card slot: slot 2 gives 512. The device's PIC is asked first,
// then its media slot, where 255 means none. Port types 67 and 107 are resolved through the unit
// beneath. On -1 pfe_id keeps its old value.
int get_pfe_id_from_ifl(struct ifl_t *ifl, uint16_t *pfe_id)
{
	// The depth limit ends the walk if units refer to each other in a ring.
	for (int depth = 0; ifl && depth < 8; depth++) {
		struct ifd_t *ifd = ifl->ifl_dev;
		if (ifd == nullptr) {
			log(LOG_ERR, "%s NULL ifd pointer ifl(%p)\n", __func__, (void *)ifl);
			return -1;
		}
		if (ifd->ifd_pic) {
			*pfe_id = (uint16_t)(ifd->ifd_pic->fpc * 256);
			return 0;
		}
		uint8_t slot = ifd->ifd_media.ifm_fpc_slot;
		if (slot != 255) {
			*pfe_id = (uint16_t)(slot * 256);
			return 0;
		}
		uint16_t pt = ifd->ifd_media.ifm_porttype;
		if ((pt != 67 && pt != 107) || ifl->ifl_under == 0)
			return -1;
		struct ifl_t *u = ifl_get_by_index(ifl->ifl_under);
		if (u == ifl)
			return -1;
		ifl = u;
	}
	return -1;
}

// Creates the manager on first use and returns the same one afterwards. A failure leaves
// ifl_idx_mgr null, so the next call tries again.
struct ifl_idx_mgr_t *ifl_idx_mgr_get(void)
{
	if (ifl_idx_mgr)
		return ifl_idx_mgr;
	// The unit table iftable[0] is passed to the manager below, so the tables are set up first.
	if (if_tables_init() != 0)
		return nullptr;
	itable_params p = { 0, 0, 0, 1, 0 };
	struct itable32 *refs = itable32_create(&p);
	if (refs == nullptr)
		return nullptr;
	const struct if_platform_t *pf = if_platform();
	ifl_idx_mgr = ifl_index_mgr_init(pf->ifl_max_index, IFL_IDX_DEFAULT_WIDTH, iftable[0], refs,
	    (int32_t)pf->max_fpc_slots * pf->max_pfe_per_fpc);
	// The manager does not free the reference table when its own setup fails.
	if (ifl_idx_mgr == nullptr)
		itable32_destroy(refs);
	return ifl_idx_mgr;
}
