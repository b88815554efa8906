// Index-table glue of the interface model: 16-bit device-style tables that
// are created on first use, and the first use of the 32-bit unit tables.
#include "sys/net/if/if.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sysctl.h"

// Wraps the itable16 and itable32 calls so that callers can start with a null table pointer.
// Inserting and allocating take the address of that pointer and create the table first; the other
// calls mostly answer a missing table with null, 0 or an error. The caller's scope becomes a
// category when an index is allocated and a mask when a table is walked.
int iflist_max_idx_debug;
SYSCTL_DECL(_debug);
// Read only when ift32_ready creates a table, so 16-bit tables and existing ones are unaffected.
SYSCTL_INT(_debug, OID_AUTO, iflist_max_idx_debug, CTLFLAG_RW, &iflist_max_idx_debug, 0,
    "Largest index of interface-list tables created from now on (0: the default)");

namespace {

// Any scope that is neither chassis-local nor private counts as public.
uint8_t category_of(int kind)
{
	if (kind == IF_SCOPE_CHASSIS_LOCAL)
		return ITABLE_CHASSIS_LOCAL;
	if (kind == IF_SCOPE_PRIVATE)
		return ITABLE_PRIVATE;
	return ITABLE_PUBLIC;
}

// Not a mirror of category_of: a public walk uses the mask for all categories, so it also returns
// chassis-local and private entries.
uint32_t mask_of(int kind)
{
	if (kind == IF_SCOPE_CHASSIS_LOCAL)
		return ITABLE_MASK_CHASSIS_LOCAL;
	if (kind == IF_SCOPE_PRIVATE)
		return ITABLE_MASK_PRIVATE;
	return ITABLE_MASK_ALL;
}

// An empty table starts with one reserved index (index 0).
bool ift_ready(struct itable16 **table)
{
	if (*table == nullptr) {
		uint16_t sizes[3] = { 1, 0, 0 };
		ift_init(table, sizes);
	}
	return *table != nullptr;
}

// Returns false only when creation fails, which callers report as ENOMEM.
bool ift32_ready(struct itable32 **table)
{
	if (*table != nullptr)
		return true;
	itable_params p = { 1, 0, 0, 1, 0 };
	*table = itable32_create(&p);
	if (*table == nullptr)
		return false;
	if (iflist_max_idx_debug != 0) {
		log(LOG_DEBUG, " %s: IFLIST: Setting the max index = %d\n ", __func__,
		    iflist_max_idx_debug);
		itable32_set_maxindex(*table, (uint32_t)iflist_max_idx_debug);
	}
	return true;
}

} // namespace

// Overwrites *table without looking at it, so it must not already hold a table; ift_ready checks
// that first. The three sizes are required, and a null pointer panics.
int ift_init(struct itable16 **table, const uint16_t *sizes)
{
	if (sizes == nullptr)
		panic("ift_init: no sizes");
	itable_params p = { sizes[0], sizes[1], sizes[2], 1, 0 };
	*table = itable16_create(&p);
	return *table ? 0 : ENOMEM;
}

int ift_add_range(struct itable16 *table, uint16_t start, const uint16_t *sizes)
{
	if (sizes == nullptr)
		panic("ift_add_range: no sizes");
	if (table == nullptr)
		return ENOENT;
	itable_params p = { sizes[0], sizes[1], sizes[2], 1, 0 };
	return itable16_add_range(table, start, &p);
}

void ift_set_maxindex(struct itable16 *table, uint32_t n)
{
	if (table)
		itable16_set_maxindex(table, n);
}

uint32_t ift_get_maxindex(struct itable16 *table)
{
	return table ? itable16_get_maxindex(table) : 0;
}

// The highest public index in use, 0 when there is none.
uint32_t ift_get_max_public_entry(struct itable16 *table)
{
	uint32_t max = 0;
	uint16_t i;
	// The walk returns every category, hence the check on each entry. The last public index seen
	// is kept, which relies on the walk going upward. The variable i serves as both the previous
	// and the next index.
	for (void *e = ift_getnext(table, nullptr, &i, IF_SCOPE_PUBLIC); e;
	     e = ift_getnext(table, &i, &i, IF_SCOPE_PUBLIC))
		if (itable16_category(table, i) == ITABLE_PUBLIC)
			max = i;
	return max;
}

// A chassis-local range of n times 64 indexes; -1 without a table.
int ift_set_chassis_local(struct itable16 *table, uint16_t n)
{
	if (table == nullptr)
		return -1;
	return itable16_set_chassis_local(table, n);
}

// Unlike ift_insert, a lookup does not create the table.
void *ift_lookup(struct itable16 **table, uint16_t index)
{
	return *table ? itable16_lookup(*table, &index) : nullptr;
}

int ift_insert(struct itable16 **table, void *object, uint16_t index)
{
	if (!ift_ready(table))
		return ENOMEM;
	return itable16_insert(*table, object, &index);
}

// Picks a free index and returns it through index. With dep given, the choice is made together
// with that second table.
int ift_alloc(struct itable16 **table, void *object, struct itable16 *dep, uint16_t *index,
    int kind)
{
	if (!ift_ready(table))
		return ENOMEM;
	if (dep)
		return itable16_alloc_with_dep(*table, dep, object, index, category_of(kind));
	return itable16_alloc(*table, object, index, category_of(kind));
}

void ift_remove(struct itable16 *table, uint16_t index)
{
	if (table)
		itable16_remove(table, &index);
}

int ift_invalidate(struct itable16 *table, uint16_t index)
{
	return table ? itable16_invalidate(table, &index) : ENOENT;
}

int ift_reference(struct itable16 *table, uint16_t index)
{
	return table ? itable16_reference_dep(table, &index) : ENOENT;
}

// Panics on a missing table or a failed release, so each call must match an earlier successful
// ift_reference.
void ift_dereference(struct itable16 *table, uint16_t index)
{
	if (table == nullptr || itable16_dereference_dep(table, &index) != 0)
		panic("ift_dereference");
}

void *ift_getnext(struct itable16 *table, const uint16_t *prev, uint16_t *out, int kind)
{
	return table ? itable16_getnext(table, prev, out, mask_of(kind)) : nullptr;
}

// Steps over entries of all scopes, because the public scope maps to the full mask. ENOENT marks
// the end or a missing table.
int ift_getnext_index(struct itable16 *table, const uint16_t *prev, uint16_t *out)
{
	return ift_getnext(table, prev, out, IF_SCOPE_PUBLIC) ? 0 : ENOENT;
}

int ift32_alloc(struct itable32 **table, void *object, struct itable32 *dep, uint32_t *index,
    int kind)
{
	if (!ift32_ready(table))
		return ENOMEM;
	if (dep)
		return itable32_alloc_with_dep(*table, dep, object, index, category_of(kind));
	return itable32_alloc(*table, object, index, category_of(kind));
}

// The caller chooses the index here, whereas ift32_alloc has the table choose it.
int ift32_insert(struct itable32 **table, void *object, uint32_t index)
{
	if (!ift32_ready(table))
		return ENOMEM;
	return itable32_insert(*table, object, &index);
}
