// 32-bit index tables: a directory itable16 over the upper half of the
// index whose entries are lower itable16 tables over the lower half.
#include "sys/net/tree/itable.h"

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// Resolves a 32-bit index in two steps: the upper 16 bits pick a directory word holding a pointer
// to a lower itable16, and the lower 16 bits pick the slot there. lower_of only looks a window up,
// while itable32_alloc_lower creates a missing one and gives it its share of the range sets, the
// packed flag and the index limit. Insert, replace, allocate and reference take the creating path.
// The mark maxentry is one past the highest index entered; itable32_remove recomputes it and trims
// empty lower tables from the top.
MALLOC_DEFINE(M_ITABLE32, "itable32", "32-bit index tables");

namespace {

constexpr int ITABLE_LOG_ERR = 3;  // error priority of the kernel log
constexpr uint32_t WIN = 65536;

// A zero max_public marks an unused set. itable32_init gives ranges[0] a nonzero limit and leaves
// ranges[1] zeroed until itable32_add_range splits it off.
bool set_in_use(const itable_range &r) { return r.max_public != 0; }

itable16 *lower_of(const itable32 *t, uint32_t h)
{
	uint32_t w = itable16_word(t->directory, h);
	// The directory stores the table pointer as a 32-bit word, so the word must pass the live test
	// before it is cast back; a null result means the window has no lower table.
	return itable_word_live(t->directory->invalid_mask, w) ? (itable16 *)(uintptr_t)w : nullptr;
}

uint32_t window_limit(const itable32 *t) { return t->maxindex / WIN; }

// Size of [a, b) inside [w0, w1).
uint32_t clip(uint64_t a, uint64_t b, uint64_t w0, uint64_t w1)
{
	// For [65530, 65550) this gives 6 in window 0 and 14 in window 1. The bounds are 64-bit
	// because the last window ends at 2^32.
	uint64_t lo = a > w0 ? a : w0, hi = b < w1 ? b : w1;
	return hi > lo ? (uint32_t)(hi - lo) : 0;
}

// Counts of one range set inside window h, and the set's offset there.
bool window_counts(const itable_range &r, uint32_t h, itable_params *q, uint32_t *off)
{
	uint64_t w0 = (uint64_t)h * WIN, w1 = w0 + WIN;
	// Reserved, private and chassis-local indices follow one another from the base. With base
	// 65500 and nres 100, window 0 gets 36 at offset 65500 and window 1 gets 64 at offset 0.
	uint64_t a = r.base, b = a + r.nres, c = b + r.npriv, d = c + r.nlocal;
	q->nres = clip(a, b, w0, w1);
	q->npriv = clip(b, c, w0, w1);
	q->nlocal = clip(c, d, w0, w1);
	*off = (a >= w0 && a < w1) ? (uint32_t)(a - w0) : 0;
	return q->nres + q->npriv + q->nlocal != 0;
}

void raise_maxentry(itable32 *t, uint32_t i)
{
	// An entry at the very last index saturates the mark.
	uint32_t past = i == UINT32_MAX ? UINT32_MAX : i + 1;
	// The mark only moves up here, so filling a hole below it changes nothing.
	if (past > t->maxentry)
		t->maxentry = past;
}

// Picks the first window to try. Public allocation resumes at the packed hint or at the window of
// the high mark, so lower windows are reached only after the walk wraps.
uint32_t category_start(const itable32 *t, uint8_t c)
{
	const itable_range &r = t->ranges[0];
	if (c == ITABLE_PRIVATE)
		return (r.base + r.nres) / WIN;
	if (c == ITABLE_CHASSIS_LOCAL)
		return (r.base + r.nres + r.npriv) / WIN;
	return t->packed ? t->public_hint : t->maxentry / WIN;
}

// Gives the last window in which alloc_walk may create a lower table for the category; 0xffff
// means no limit.
uint32_t category_limit(const itable32 *t, uint8_t c)
{
	if (c == ITABLE_PRIVATE)
		return it32_private_max_low_table(t);
	if (c == ITABLE_CHASSIS_LOCAL)
		return it32_chassis_local_max_low_table(t);
	return 0xffff;
}

int finish_alloc(itable32 *t, uint32_t h, uint16_t lo, uint8_t c, uint32_t *out)
{
	// Window 2 and slot 5 give 131077.
	uint32_t idx = h * WIN + lo;
	*out = idx;
	// The next packed public allocation starts at the window that last had room.
	if (t->packed && c == ITABLE_PUBLIC)
		t->public_hint = (uint16_t)h;
	raise_maxentry(t, idx);
	return 0;
}

// Both allocators walk the windows from the category's start, asking each
// lower table (created when missing) until one has room. Windows past
// maxindex do not exist: the walk wraps to window 0 instead of failing while
// earlier windows may still have room.
int alloc_walk(itable32 *t, itable32 *dep, void *entry, uint32_t *out, uint8_t c, uint32_t start)
{
	uint32_t limit = category_limit(t, c);
	uint32_t wl = window_limit(t);
	// With a dependent table the walk stays inside the windows that both tables can have.
	if (dep && window_limit(dep) < wl)
		wl = window_limit(dep);
	// The wrap only visits 0 to wl, so a start beyond wl would never be met again and the loop
	// would not end.
	if (start > wl)
		start = 0;
	uint32_t h = start;
	do {
		itable16 *l = lower_of(t, h);
		// The limit matters only when a table would have to be created, in either t or dep.
		if (l == nullptr || (dep && lower_of(dep, h) == nullptr)) {
			if (h > limit)
				return ENOMEM;
			l = itable32_alloc_lower(t, h);
			if (l == nullptr)
				return ENOMEM;
		}
		itable16 *dl = nullptr;
		if (dep) {
			// Both lower tables must exist before the slot is chosen, since the call below takes
			// the pair.
			dl = itable32_alloc_lower(dep, h);
			if (dl == nullptr)
				return ENOMEM;
		}
		uint16_t lo;
		int r = itable16_alloc_with_dep(l, dl, entry, &lo, c);
		if (r == 0)
			return finish_alloc(t, h, lo, c, out);
		// Only ENOMEM, meaning no room in this window, moves the walk on; another error ends it.
		if (r != ENOMEM)
			return r;
		h = h >= wl ? 0 : h + 1;
	} while (h != start);
	return ENOMEM;
}

} // namespace

uint32_t it32_private_max_low_table(const struct itable32 *t)
{
	// The second range set, when in use, lies above the first and so decides the last private
	// window.
	const itable_range &r = set_in_use(t->ranges[1]) ? t->ranges[1] : t->ranges[0];
	uint64_t sum = (uint64_t)r.base + r.nres + r.npriv;
	// With nothing configured there is no last private window, so no limit applies.
	if (t->ranges[0].max_public == 0 || sum == 0)
		return 0xffff;
	// The sum is one past the last private index, hence the minus one: 65536 still gives window 0
	// and 65552 gives window 1. Adding in 64 bits keeps a large sum from wrapping.
	return (uint32_t)((sum - 1) / WIN);
}

uint32_t it32_chassis_local_max_low_table(const struct itable32 *t)
{
	const itable_range &r = set_in_use(t->ranges[1]) ? t->ranges[1] : t->ranges[0];
	uint64_t sum = (uint64_t)r.base + r.nres + r.npriv + r.nlocal;
	// As for the private limit, an empty layout means every window is allowed.
	if (t->ranges[0].max_public == 0 || sum == 0)
		return 0xffff;
	return (uint32_t)((sum - 1) / WIN);
}

uint32_t it32_chassis_local_min_low_table(const struct itable32 *t)
{
	const itable_range &r = t->ranges[0];
	return (r.base + r.nres + r.npriv) / WIN;
}

int itable32_init(struct itable32 *t, struct itable_params *p)
{
	itable_params def = { 1, 0, 0, 1, 0xffffffff };
	if (p == nullptr)
		p = &def;
	t->invalid_mask = p->invalid_mask;
	t->maxentry = 0;
	t->maxindex = 0xffffffff;
	t->ranges[0] = { 0, p->nres, p->npriv, p->nlocal, 0xffffffff };
	t->ranges[1] = {};
	t->packed = 0;
	t->public_hint = 0;
	t->grow = p->grow;
	// The directory gets no reserved or private counts, because its slots are window numbers and
	// the ranges of t apply to full indices.
	itable_params dp = { 0, 0, 0, p->grow, p->invalid_mask };
	t->directory = itable16_create_with_invalid_mask(&dp);
	// On ENOMEM t itself is left to the caller, which still has to free it.
	return t->directory ? 0 : ENOMEM;
}

struct itable32 *itable32_create_with_invalid_mask(struct itable_params *p)
{
	VASSERT(p);
	if (p->invalid_mask < ITABLE_INVALID_MASK_MIN)
		return nullptr;
	// The three counts are added in 64 bits so that a layout too large for the index space is
	// refused instead of wrapping.
	if ((uint64_t)p->nres + p->npriv + p->nlocal > 0xffffffffull)
		return nullptr;
	// M_NOWAIT means the allocation can fail at once, so callers must handle a null table.
	itable32 *t = static_cast<itable32 *>(malloc(sizeof(*t), M_ITABLE32, M_NOWAIT | M_ZERO));
	if (t == nullptr)
		return nullptr;
	if (itable32_init(t, p) != 0) {
		free(t, M_ITABLE32);
		return nullptr;
	}
	return t;
}

struct itable32 *itable32_create(struct itable_params *p)
{
	VASSERT(p);
	// This writes into the caller's parameter block, which keeps the new mask after the call.
	p->invalid_mask = 0xffffffff;
	return itable32_create_with_invalid_mask(p);
}

uint32_t itable32_destroy(struct itable32 *t)
{
	if (t == nullptr)
		return 0;
	uint32_t n = 0;
	if (t->directory) {
		uint16_t h;
		void *e = itable16_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL);
		while (e) {
			n += itable16_destroy(static_cast<itable16 *>(e));
			e = itable16_getnext(t->directory, &h, &h, ITABLE_MASK_ALL);
		}
		// The directory goes last because the loop above iterates over it.
		itable16_destroy(t->directory);
	}
	free(t, M_ITABLE32);
	return n;
}

// Returns the lower table of window h, creating and registering it if missing. Null means that h
// lies past maxindex or that an allocation or the directory insert failed.
struct itable16 *itable32_alloc_lower(struct itable32 *t, uint32_t h)
{
	if (h > window_limit(t) || h > 0xffff)
		return nullptr;
	itable16 *l = lower_of(t, h);
	if (l)
		return l;
	itable_params zero = { 0, 0, 0, t->grow, t->invalid_mask };
	// Windows past the last configured range skip the clipping and get a blank table.
	if (h <= it32_chassis_local_max_low_table(t)) {
		for (int s = 0; s < 2; s++) {
			const itable_range &r = t->ranges[s];
			if (!set_in_use(r))
				continue;
			itable_params q = { 0, 0, 0, t->grow, t->invalid_mask };
			uint32_t off;
			if (!window_counts(r, h, &q, &off))
				continue;
			if (l == nullptr) {
				// Counts that start at slot 0 can be given at creation. A set that starts further
				// in needs a blank table first, then itable16_add_range at its offset.
				l = itable16_create_with_invalid_mask(off == 0 ? &q : &zero);
				if (l == nullptr)
					return nullptr;
				if (off == 0)
					continue;
			}
			itable16_add_range(l, off, &q);
		}
	}
	if (l == nullptr) {
		l = itable16_create_with_invalid_mask(&zero);
		if (l == nullptr)
			return nullptr;
	}
	uint16_t h16 = (uint16_t)h;
	if (itable16_insert(t->directory, l, &h16) != 0) {
		// The directory did not take the table, so nothing else refers to it and it is destroyed
		// here.
		itable16_destroy(l);
		return nullptr;
	}
	l->packed = t->packed;
	// The last window may be partial. With maxindex 70000 it is window 1, and its table is limited
	// to 4464 + 1 = 4465 slots.
	if (h == window_limit(t))
		itable16_set_maxindex(l, (t->maxindex % WIN) + 1);
	return l;
}

int itable32_insert(struct itable32 *t, void *entry, const uint32_t *index)
{
	uint32_t i = *index;
	if (i > t->maxindex)
		return EINVAL;
	itable16 *l = itable32_alloc_lower(t, i >> 16);
	if (l == nullptr)
		return ENOMEM;
	uint16_t lo = (uint16_t)i;
	int r = itable16_insert(l, entry, &lo);
	// The mark moves only after success, though a lower table created for a failed insert stays in
	// the directory.
	if (r == 0)
		raise_maxentry(t, i);
	return r;
}

int itable32_invalidate(struct itable32 *t, const uint32_t *index)
{
	itable16 *l = lower_of(t, *index >> 16);
	// A window without a lower table has nothing to invalidate, which counts as success.
	if (l == nullptr)
		return 0;
	uint16_t lo = (uint16_t)*index;
	return itable16_invalidate(l, &lo);
}

void *itable32_replace(struct itable32 *t, const uint32_t *index, void *entry)
{
	itable16 *l = itable32_alloc_lower(t, *index >> 16);
	if (l == nullptr)
		return nullptr;
	uint16_t lo = (uint16_t)*index;
	return itable16_replace(l, &lo, entry);
}

void itable32_remove(struct itable32 *t, const uint32_t *index)
{
	uint32_t i = *index, h = i >> 16;
	itable16 *l = lower_of(t, h);
	if (l == nullptr)
		return;
	uint16_t lo = (uint16_t)i;
	itable16_remove(l, &lo);
	// Moving the hint down lets packed allocation find the freed slot again: with hint 5, removing
	// index 131077 sets it to 2.
	if (t->public_hint > h)
		t->public_hint = (uint16_t)h;
	uint32_t past = i == UINT32_MAX ? UINT32_MAX : i + 1;
	// Only removing the topmost entry can lower the mark. The last two indices share the saturated
	// mark, so removing either one leads to a recount.
	if (past != t->maxentry)
		return;
	// Drop the empty lower tables at the top and find the new mark.
	t->maxentry = 0;
	itable16 *dir = t->directory;
	while (dir->maxentry != 0) {
		uint16_t top = (uint16_t)(dir->maxentry - 1);
		itable16 *x = lower_of(t, top);
		// The highest window with entries sets the mark: window 3 with a lower mark of 10 gives
		// 196618. If no window has any, the mark stays 0.
		if (x && x->maxentry != 0) {
			// The last window's mark can be WIN: saturate as raise_maxentry does.
			uint64_t past = (uint64_t)top * WIN + x->maxentry;
			t->maxentry = past > UINT32_MAX ? UINT32_MAX : (uint32_t)past;
			break;
		}
		// The directory word is cleared before the table is destroyed, so no lookup can reach
		// freed memory. Pointers to lower tables held across a remove may be stale.
		itable16_remove(dir, &top);
		if (x)
			itable16_destroy(x);
	}
}

void *itable32_getnext(struct itable32 *t, const uint32_t *prev, uint32_t *out, uint32_t mask)
{
	if (t == nullptr || t->directory == nullptr)
		return nullptr;
	uint32_t hlimit;
	if (mask == ITABLE_MASK_ALL)
		hlimit = 0xffff;
	else if (mask == ITABLE_MASK_PRIVATE)
		hlimit = it32_private_max_low_table(t);
	else if (mask == ITABLE_MASK_CHASSIS_LOCAL)
		hlimit = it32_chassis_local_max_low_table(t);
	else
		return nullptr;
	uint32_t start = 0;
	if (prev) {
		// The last index has no successor, and adding one would wrap the search back to 0.
		if (*prev == UINT32_MAX)
			return nullptr;
		start = *prev + 1;
	}
	uint32_t h = start >> 16;
	uint16_t lo = (uint16_t)start;
	bool first = true;
	while (h <= hlimit) {
		itable16 *l = lower_of(t, h);
		if (l) {
			uint16_t p16 = (uint16_t)(lo - 1), o16;
			// The lower search also wants a predecessor. After 65540 it starts in window 1 with
			// predecessor 4; after 65535 the slot is 0, so null asks for the window's first entry.
			void *e = itable16_getnext(l, (first && lo) ? &p16 : nullptr, &o16, mask);
			if (e) {
				if (out)
					*out = h * WIN + o16;
				return e;
			}
		}
		first = false;
		uint16_t hp = (uint16_t)h, hn;
		// The directory supplies the next window that has a table, so gaps cost nothing.
		if (itable16_getnext(t->directory, &hp, &hn, ITABLE_MASK_ALL) == nullptr)
			return nullptr;
		h = hn;
	}
	return nullptr;
}

int itable32_alloc(struct itable32 *t, void *entry, uint32_t *out, uint8_t category)
{
	if (category != ITABLE_PRIVATE && category != ITABLE_CHASSIS_LOCAL && category != ITABLE_PUBLIC)
		return EINVAL;
	return alloc_walk(t, nullptr, entry, out, category, category_start(t, category));
}

int itable32_alloc_with_dep(struct itable32 *t, struct itable32 *dep, void *entry, uint32_t *out,
    uint8_t category)
{
	if (category != ITABLE_PRIVATE && category != ITABLE_CHASSIS_LOCAL && category != ITABLE_PUBLIC)
		return EINVAL;
	if (dep == nullptr)
		return itable32_alloc(t, entry, out, category);
	// With a dependent table, private allocation starts at window 0 instead of the first private
	// window.
	uint32_t start = category == ITABLE_PRIVATE ? 0 : category_start(t, category);
	return alloc_walk(t, dep, entry, out, category, start);
}

void itable32_set_max_public_index(struct itable32 *t, uint32_t n)
{
	if (t == nullptr || n == 0)
		return;
	// The limit belongs to the uppermost set in use, since the first set ends where the second
	// begins.
	if (set_in_use(t->ranges[1]))
		t->ranges[1].max_public = n;
	else if (set_in_use(t->ranges[0]))
		t->ranges[0].max_public = n;
}

void itable32_set_maxindex(struct itable32 *t, uint32_t n)
{
	if (t == nullptr || n == 0)
		return;
	// The window that held the old limit gets its full size back first. Otherwise it would stay
	// cut short after the limit is raised.
	if (t->maxindex != 0xffffffff) {
		itable16 *l = lower_of(t, t->maxindex / WIN);
		if (l)
			itable16_set_maxindex(l, WIN);
	}
	t->maxindex = n;
	itable16 *l = lower_of(t, n / WIN);
	// If this lower table does not exist yet, itable32_alloc_lower applies the limit when it
	// creates it.
	if (l)
		itable16_set_maxindex(l, (n % WIN) + 1);
	itable32_set_max_public_index(t, n);
}

void itable32_set_packed(struct itable32 *t, uint16_t packed)
{
	if (t == nullptr || t->packed == packed)
		return;
	t->packed = packed;
	uint16_t h;
	void *e = itable16_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL);
	while (e) {
		// Existing lower tables are updated here; later ones copy the flag in
		// itable32_alloc_lower.
		itable16_set_packed(static_cast<itable16 *>(e), packed);
		e = itable16_getnext(t->directory, &h, &h, ITABLE_MASK_ALL);
	}
}

int itable32_add_range(struct itable32 *t, uint32_t base, const struct itable_params *p)
{
	VASSERT(p);
	if (p->nres == 0 && p->npriv == 0 && p->nlocal == 0)
		return 1;
	// The mark is one past the highest entry, so a mark equal to base is still allowed.
	if (t->maxentry != 0 && t->maxentry > base)
		return EINVAL;
	uint64_t sum = (uint64_t)p->nres + p->npriv + p->nlocal;
	itable_range *r;
	itable_range &r0 = t->ranges[0], &r1 = t->ranges[1];
	if (base == 0 || base == r0.base) {
		r = &r0;
	} else if (set_in_use(r1) && base == r1.base) {
		r = &r1;
	} else if (!set_in_use(r1)) {
		if (base <= r0.base || base >= r0.max_public || base + sum > r0.max_public)
			return EINVAL;
		// The second set takes over the upper limit and the first now ends at base. With base
		// 1000, set 0 ends at 1000 and set 1 runs from there to the old limit.
		r1 = { base, 0, 0, 0, r0.max_public };
		r0.max_public = base;
		r = &r1;
	} else {
		return 1;
	}
	// A set's reserved and private counts can be given only once.
	if (r->nres || r->npriv)
		return EINVAL;
	if (r->base + sum > r->max_public)
		return EINVAL;
	r->nres = p->nres;
	r->npriv = p->npriv;
	r->nlocal = p->nlocal;
	// Push the new ranges into the lower tables already there.
	uint16_t h;
	void *e = itable16_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL);
	while (e) {
		itable_params q = { 0, 0, 0, t->grow, t->invalid_mask };
		uint32_t off;
		if (window_counts(*r, h, &q, &off)) {
			int err = itable16_add_range(static_cast<itable16 *>(e), off, &q);
			if (err != 0)
				return err;
		}
		e = itable16_getnext(t->directory, &h, &h, ITABLE_MASK_ALL);
	}
	return 0;
}

int itable32_set_chassis_local(struct itable32 *t, uint32_t n)
{
	itable_range &r = t->ranges[0];
	// The chassis-local count can be set once; a second call fails even with the same number.
	if (r.nlocal != 0) {
		log(ITABLE_LOG_ERR,
		    "%s:Cant increase chassis local range for table %p needed chassis local %d already configured %d\n",
		    __func__, (void *)t, (int)n, (int)r.nlocal);
		return EEXIST;
	}
	uint64_t low = (uint64_t)r.nres + r.npriv;
	// Entries must all lie below the new range, and the range must not pass maxindex.
	if (low < t->maxentry || low + n > t->maxindex) {
		log(ITABLE_LOG_ERR,
		    "%s:Cant increase chassis local range for table %p nres=%d npriv=%d local=%d total=%d maxentry=%d\n",
		    __func__, (void *)t, (int)r.nres, (int)r.npriv, (int)n, (int)t->maxindex,
		    (int)t->maxentry);
		return ENOSPC;
	}
	// The range must end inside window 0, so only that lower table needs changing. With nres 16
	// and npriv 1000, n can be at most 64520.
	if (low + n > WIN) {
		log(ITABLE_LOG_ERR,
		    "%s: Cant resize chassis local range. Total till  chassis local = %d, end = %d table=%p\n",
		    __func__, (int)n, (int)(low + n), (void *)t);
		return ENOSPC;
	}
	itable16 *l = lower_of(t, 0);
	if (l) {
		uint32_t room = WIN - (uint32_t)low, m = n;
		if (n > room) {
			log(ITABLE_LOG_ERR,
			    "%s: chassis local range remaining.  chassis local = %d, remaining = %d, table=%p\n",
			    __func__, (int)n, (int)(n - room), (void *)t);
			m = room;
		}
		int err = itable16_set_chassis_local(l, (uint16_t)m);
		if (err != 0)
			return err;
	}
	// The count is recorded only after the lower table accepts it. If window 0 has no table yet,
	// itable32_alloc_lower picks the count up from here.
	r.nlocal = n;
	return 0;
}

int itable32_reference_dep(struct itable32 *t, const uint32_t *index)
{
	if (t == nullptr || t->directory == nullptr)
		return ENOENT;
	// A reference to an index whose lower table is missing must still be
	// recorded, or the index could be handed out while referenced.
	itable16 *l = itable32_alloc_lower(t, *index >> 16);
	if (l == nullptr)
		return ENOMEM;
	uint16_t lo = (uint16_t)*index;
	int r = itable16_reference_dep(l, &lo);
	// A referenced slot counts as used, so the mark must cover it.
	if (r == 0)
		raise_maxentry(t, *index);
	return r;
}

int itable32_dereference_dep(struct itable32 *t, const uint32_t *index)
{
	if (t == nullptr || t->directory == nullptr)
		return ENOENT;
	itable16 *l = lower_of(t, *index >> 16);
	if (l == nullptr)
		return ENOENT;
	uint16_t lo = (uint16_t)*index;
	uint32_t w = itable16_word(l, lo);
	// A word of 1 is handled as the last reference. It goes through itable32_remove so that the
	// mark, the hint and the empty tables are kept up to date, and l must not be used afterwards.
	if (w == 1) {
		itable32_remove(t, index);
		return 0;
	}
	return itable16_dereference_dep(l, &lo);
}
