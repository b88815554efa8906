// Interface stacks kept inside stacked unit records, the counts of units
// stacked on each unit, and the walks down a stack.
#include "sys/net/if/if_stack.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Manages a small list of variable-length entries inside a stacked unit's own record, counts how
// many units sit on each unit, and follows ifl_under links towards the bottom of a stack.
// ifl_stack_init must run first: it sets the area's offset and writes a terminator, which adding
// and deleting then move. Every search of an area goes through find_entry, which panics on a
// damaged list. The walkers share walk_down and differ only in the test that ends the walk.
// Nothing here takes a lock, so callers must already be serialised.
MALLOC_DEFINE(M_IFLOGICAL, "iflogical", "logical interface scratch");

// Maps a unit's index to its count, stored directly as the pointer value. A null look-up therefore
// means zero, and a zero count is never stored.
struct itable32 *ifl_uifl_count_table;

namespace {

// An entry: 16-bit length to the next entry, 32-bit id, data at +8.
uint8_t *area(struct ifl_t *ifl) { return reinterpret_cast<uint8_t *>(ifl) + ifl->ifl_stack_off; }

// Copied bytewise because entry sizes are not rounded, so an entry can start at an unaligned
// address.
uint16_t ent_len(const uint8_t *e)
{
	uint16_t v;
	memcpy(&v, e, 2);
	return v;
}

uint32_t ent_id(const uint8_t *e)
{
	uint32_t v;
	memcpy(&v, e + 4, 4);
	return v;
}

void ent_set(uint8_t *e, uint16_t len, uint32_t id)
{
	memset(e, 0, IFL_STACK_HDR);
	memcpy(e, &len, 2);
	memcpy(e + 4, &id, 4);
}

// Offset of the entry with that id (the terminator for IFL_STACK_ID_LAST_ENTRY),
// -1 when absent; *term gets the terminator's offset when the walk reaches it.
int find_entry(struct ifl_t *ifl, uint32_t id, uint32_t *term)
{
	uint8_t *a = area(ifl);
	uint32_t off = 0, passed = 0;
	for (;;) {
		uint8_t *e = a + off;
		uint32_t eid = ent_id(e);
		if (eid == IFL_STACK_ID_LAST_ENTRY) {
			if (term)
				*term = off;
			return id == IFL_STACK_ID_LAST_ENTRY ? (int)off : -1;
		}
		if (eid == id)
			return (int)off;
		uint16_t len = ent_len(e);
		// A length below the header size could stall the walk on one entry. Together with the
		// limit on entries passed, this ends the walk on a corrupt list.
		if (++passed > IFL_STACK_MAX_WALK || len < IFL_STACK_HDR)
			panic("ifl stack corrupted");
		off += len;
	}
}

} // namespace

// The terminator's length field holds the size of the whole area, not a distance to a next entry;
// later additions read their limit from it. Both offset and size must fit in 16 bits.
int ifl_stack_init(struct ifl_t *ifl, uint32_t offset, uint32_t size)
{
	if (ifl == nullptr || size < IFL_STACK_HDR || size > 0xffff)
		return EINVAL;
	if (offset < sizeof(struct ifl_t) || offset > 0xffff)
		panic("Invalid value for offset");
	ifl->ifl_stack_off = (uint16_t)offset;
	ent_set(area(ifl), (uint16_t)size, IFL_STACK_ID_LAST_ENTRY);
	return 0;
}

void *ifl_get_stack_entry(struct ifl_t *ifl, uint32_t id)
{
	if (ifl == nullptr || ifl->ifl_stack_off == 0)
		return nullptr;
	int off = find_entry(ifl, id, nullptr);
	return off < 0 ? nullptr : area(ifl) + off + IFL_STACK_HDR;
}

int ifl_stack_add_entry(struct ifl_t *ifl, uint32_t id, uint32_t size)
{
	if (ifl == nullptr || ifl->ifl_stack_off == 0 || id == IFL_STACK_ID_LAST_ENTRY || id == 0)
		return EINVAL;
	uint32_t term;
	if (find_entry(ifl, id, &term) >= 0)
		return EEXIST;
	uint8_t *a = area(ifl);
	uint32_t total = ent_len(a + term);
	// Room is needed for the new header and data plus the terminator after them. In an empty
	// 64-byte area, 16 bytes of data need 0 + 16 + 16 = 32; the entry takes offsets 0 to 23 and
	// the terminator moves to 24, still recording 64. The 64-bit sum keeps a huge size from
	// wrapping past the check.
	if ((uint64_t)term + size + 2 * IFL_STACK_HDR > total)
		return EINVAL;
	ent_set(a + term, (uint16_t)(size + IFL_STACK_HDR), id);
	memset(a + term + IFL_STACK_HDR, 0, size);
	ent_set(a + term + IFL_STACK_HDR + size, (uint16_t)total, IFL_STACK_ID_LAST_ENTRY);
	return 0;
}

int ifl_stack_delete_entry(struct ifl_t *ifl, uint32_t id)
{
	if (ifl == nullptr || ifl->ifl_stack_off == 0)
		return EINVAL;
	if (id == IFL_STACK_ID_LAST_ENTRY)
		panic("attempting to delete IFL_STACK_ID_LAST_ENTRY");
	int off = find_entry(ifl, id, nullptr);
	if (off < 0)
		return ENOENT;
	uint32_t term;
	find_entry(ifl, IFL_STACK_ID_LAST_ENTRY, &term);
	uint8_t *a = area(ifl);
	uint32_t total = ent_len(a + term);
	// Covers the doomed entry and everything up to the terminator. The tail is copied out first
	// because the entries move down over their own old place.
	uint32_t span = term - (uint32_t)off;
	uint8_t *tmp = static_cast<uint8_t *>(malloc(span ? span : 1, M_IFLOGICAL, M_NOWAIT));
	if (tmp == nullptr)
		return ENOMEM;
	// Id 0 marks the entry to drop, which is why ifl_stack_add_entry refuses that id. The length
	// is kept so the loop below can step over it.
	ent_set(a + off, ent_len(a + off), 0);
	memcpy(tmp, a + off, span);
	uint32_t w = (uint32_t)off;
	// With entries of 24 and 16 bytes, deleting the first gives a span of 40: the first is
	// skipped, the second lands at offset 0, and the terminator is rewritten at 16.
	for (uint32_t r = 0; r < span;) {
		uint16_t len = ent_len(tmp + r);
		if (ent_id(tmp + r) != 0) {
			memcpy(a + w, tmp + r, len);
			w += len;
		}
		r += len;
	}
	ent_set(a + w, (uint16_t)total, IFL_STACK_ID_LAST_ENTRY);
	free(tmp, M_IFLOGICAL);
	return 0;
}

int ifl_get_stack_size(struct ifl_t *ifl, struct ifd_t *ifd, uint32_t *size)
{
	if (ifl == nullptr || ifd == nullptr || size == nullptr)
		return EINVAL;
	static const uint32_t products[] = { 21, 33, 48, 88, 89, 120, 121, 122, 123, 128, 137, 138,
		149, 150, 151, 152, 166, 170 };
	// On products not in the list the size is 0 and the call succeeds; an error from a device hook
	// leaves it at 0 too.
	uint32_t p = if_platform()->product_type;
	bool stacked = false;
	for (uint32_t v : products)
		stacked |= v == p;
	*size = 0;
	if (!stacked)
		return 0;
	// Starts with the terminator's header. Each unit on the way down that wants data adds it plus
	// a header, so requests of 64 and 0 bytes total 8 + 64 + 8 = 80.
	uint32_t total = IFL_STACK_HDR;
	struct ifl_t *l = ifl;
	struct ifd_t *d = ifd;
	for (uint32_t depth = 0; l && d && depth <= IFL_STACK_MAX_WALK; depth++) {
		if (d->ifd_iflconfig) {
			uint32_t sz = 0;
			int err = d->ifd_iflconfig(d, l, 4, &sz);
			if (err)
				return err;
			if (sz)
				total += sz + IFL_STACK_HDR;
		}
		if (l->ifl_under == 0)
			break;
		struct ifl_t *u = ifl_get_by_index(l->ifl_under);
		if (u == l)
			break;
		l = u;
		d = u ? u->ifl_dev : nullptr;
	}
	*size = total;
	return 0;
}

// An existing tag is overwritten, so storing again replaces the index rather than adding a second
// tag. The allocation does not sleep and can fail with ENOMEM.
int ifl_store_stackifl_in_mbuf(struct mbuf *m, uint32_t index)
{
	struct m_tag *t = m_tag_find(m, MTAG_STACKIFL, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_STACKIFL, 4, M_NOWAIT);
		if (t == nullptr)
			return ENOMEM;
		m_tag_prepend(m, t);
	}
	memcpy(m_tag_data(t), &index, 4);
	return 0;
}

struct ifl_t *ifl_get_stackifl_from_mbuf(struct mbuf *m)
{
	struct m_tag *t = m_tag_find(m, MTAG_STACKIFL, nullptr);
	if (t == nullptr || t->m_tag_len < 4)
		return nullptr;
	uint32_t index;
	memcpy(&index, m_tag_data(t), 4);
	return ifl_get_by_index(index);
}

// ---- Stacked-unit counts ----

void ifl_increment_uifl_count(struct ifl_t *ifl)
{
	// Created on first use; the other count functions treat a missing table as all zeros.
	if (ifl_uifl_count_table == nullptr) {
		itable_params p = { 1, 0, 0, 1, 0 };
		ifl_uifl_count_table = itable32_create(&p);
		if (ifl_uifl_count_table == nullptr)
			panic("Could not create ifl_uifl_count_table");
		itable32_set_packed(ifl_uifl_count_table, 1);
	}
	uintptr_t n = (uintptr_t)itable32_lookup(ifl_uifl_count_table, &ifl->ifl_index);
	// The first unit stacked inserts the key and later ones replace its value. The comma makes the
	// replace branch yield 0, so only an insert can report an error.
	int err = n ? (itable32_replace(ifl_uifl_count_table, &ifl->ifl_index, (void *)(n + 1)), 0)
		    : itable32_insert(ifl_uifl_count_table, (void *)(uintptr_t)1, &ifl->ifl_index);
	if (err)
		log(LOG_ERR, "%s(): Itable32 insert failed with error %d for ifl %s.%d\n", __func__, err,
		    ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "?", ifl->ifl_subunit);
}

void ifl_decrement_uifl_count(struct ifl_t *ifl)
{
	if (ifl_uifl_count_table == nullptr)
		return;
	uintptr_t n = (uintptr_t)itable32_lookup(ifl_uifl_count_table, &ifl->ifl_index);
	if (n == 0)
		return;
	// The last one removes the key, since a stored 0 would look the same as an absent one.
	if (n == 1)
		itable32_remove(ifl_uifl_count_table, &ifl->ifl_index);
	else
		itable32_replace(ifl_uifl_count_table, &ifl->ifl_index, (void *)(n - 1));
}

uint32_t ifl_get_uifl_count(struct ifl_t *ifl)
{
	if (ifl_uifl_count_table == nullptr || ifl == nullptr)
		return 0;
	return (uint32_t)(uintptr_t)itable32_lookup(ifl_uifl_count_table, &ifl->ifl_index);
}

// ---- Walking down ----

struct ifl_t *ifl_get_uifl(struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	// A unit with nothing below answers itself, which walk_down reads as the bottom; null is left
	// for a failed look-up.
	return ifl->ifl_under == 0 ? ifl : ifl_get_by_index(ifl->ifl_under);
}

namespace {

constexpr int IFL_STACK_MAX_DEPTH = 16;

bool follows_down(const struct ifl_t *ifl) { return ifl->ifl_stack_off != 0 || ifl->ifl_encaps == 63; }

// Down from a stacked unit until stop() holds, the unit repeats or nothing
// is left below; the last unit reached.
template <typename Stop> struct ifl_t *walk_down(struct ifl_t *ifl, Stop stop)
{
	if (ifl == nullptr)
		return nullptr;
	// A stack is a few units deep; a longer chain is a loop that does not
	// pass through the first unit.
	struct ifl_t *cur = ifl;
	// The stop test runs before each step, so the starting unit itself can be the answer.
	for (int depth = 0; depth < IFL_STACK_MAX_DEPTH && follows_down(cur) && !stop(cur); depth++) {
		struct ifl_t *u = ifl_get_uifl(cur);
		// When the link below is missing or leads back to the start, the walk keeps the last unit
		// it reached rather than failing.
		if (u == nullptr || u == cur || u == ifl)
			break;
		cur = u;
	}
	return cur;
}

} // namespace

struct ifl_t *ifl_get_phy_ifl(struct ifl_t *ifl)
{
	return walk_down(ifl, [](struct ifl_t *) { return false; });
}

struct ifd_t *ifl_get_phy_ifd(struct ifl_t *ifl)
{
	struct ifl_t *b = ifl_get_phy_ifl(ifl);
	return b ? b->ifl_dev : nullptr;
}

// If no VLAN unit is met, the result is simply where the walk ended, so callers that need one must
// test it. ifl_get_aeifl behaves the same way.
struct ifl_t *ifl_get_l2ifl(struct ifl_t *ifl)
{
	return walk_down(ifl, [](struct ifl_t *l) { return ifl_is_ether_vlan(l); });
}

struct ifl_t *ifl_get_aeifl(struct ifl_t *ifl)
{
	return walk_down(ifl, [](struct ifl_t *l) { return ifl_has_aggregate_bundle(l); });
}

// Goes down one unit only, unlike ifl_get_phy_ifd.
struct ifd_t *ifl_get_uifd(struct ifl_t *ifl)
{
	struct ifl_t *u = ifl_get_uifl(ifl);
	return u ? u->ifl_dev : nullptr;
}

struct ifd_t *ifl_get_l2ifd(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return nullptr;
	// Port type 67 steps down a single unit; other devices resolve to the bottom of the stack.
	if (ifl->ifl_dev->ifd_media.ifm_porttype != 67)
		return ifl_get_phy_ifd(ifl);
	if (ifl->ifl_under == 0)
		return ifl->ifl_dev;
	struct ifl_t *u = ifl_get_by_index(ifl->ifl_under);
	// A missing lower unit is logged and the unit's own device stands in, so the caller still gets
	// a device.
	if (u == nullptr) {
		log(LOG_ERR, "%s: ifl %s.%d uintf not present\n", __func__, ifl->ifl_dev->ifd_name,
		    ifl->ifl_subunit);
		return ifl->ifl_dev;
	}
	return u->ifl_dev;
}
