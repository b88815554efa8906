// Unit numbers. The list between first and last describes the numbers from
// low + first upward in order; neighbouring runs of the same kind are always
// merged, an allocated run at the head folds into first and a free run at
// the tail into last, and fragmented stretches are packed into bitmap blocks.
#include "sys/sys/unr.h"

#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_UNIT, "Unitno", "unit number allocation");

namespace {

struct mtx unit_mtx;

void unit_mtx_init(void *) { mtx_init(&unit_mtx, "unit# allocation", nullptr, MTX_DEF); }

uint32_t word(const void *p)
{
	uintptr_t v = (uintptr_t)p;
	VASSERT(v <= UINT32_MAX);
	return (uint32_t)v;
}

unr *at(uint32_t w) { return (unr *)(uintptr_t)w; }
unr *next(const unr *u) { return at(u->next); }
unr *prev(const unr *u) { return at(u->prev); }
unr *last_of(const unrhdr *uh) { return at(uh->head.last); }

// Put u after pos, or at the head when pos is null.
void insert_after(unrhdr *uh, unr *pos, unr *u)
{
	unr *n = pos ? next(pos) : unr_first(uh);
	u->prev = pos ? word(pos) : 0;
	u->next = n ? word(n) : 0;
	if (pos)
		pos->next = word(u);
	else
		uh->head.first = word(u);
	if (n)
		n->prev = word(u);
	else
		uh->head.last = word(u);
}

void insert_before(unrhdr *uh, unr *pos, unr *u) { insert_after(uh, prev(pos), u); }

void unlink(unrhdr *uh, unr *u)
{
	unr *p = prev(u), *n = next(u);
	if (p)
		p->next = u->next;
	else
		uh->head.first = u->next;
	if (n)
		n->prev = u->prev;
	else
		uh->head.last = u->prev;
	u->next = u->prev = 0;
}

void release_mem(unrhdr *uh, void *m)
{
	uh->alloc--;
	free(m, M_UNIT);
}

void release(unrhdr *uh, unr *u)
{
	unlink(uh, u);
	release_mem(uh, u);
}

unr *take(unrhdr *uh, unr **spare)
{
	for (int i = 0; i < 2; i++) {
		if (spare[i]) {
			unr *u = spare[i];
			spare[i] = nullptr;
			uh->alloc++;
			return u;
		}
	}
	panic("unit numbers: no spare run element");
}

bool bit_test(const unrb *ub, uint32_t i) { return (ub->map[i / 8] >> (i % 8)) & 1; }

void bit_put(unrb *ub, uint32_t i, bool v)
{
	if (v)
		ub->map[i / 8] |= (uint8_t)(1u << (i % 8));
	else
		ub->map[i / 8] &= (uint8_t)~(1u << (i % 8));
}

// Append the numbers of u (len of them) to the bitmap at offset pos.
void bitmap_append(unrhdr *uh, unrb *ub, uint32_t pos, const unr *u)
{
	const unrb *src = unr_bitmap(uh, u);
	for (uint32_t i = 0; i < u->len; i++) {
		bool v = src ? bit_test(src, i) : unr_is_alloc(uh, u);
		bit_put(ub, pos + i, v);
		ub->busy += v;
	}
}

// Pack the stretch that saves the most elements into one bitmap block:
// one point per element and one more per bitmap, at least three to be
// worth it. The first element's memory becomes the block when it is a run,
// and its successor's element carries it, so no memory is needed.
bool optimize(unrhdr *uh)
{
	unr *best = nullptr;
	uint32_t best_score = 0;
	for (unr *uf = unr_first(uh); uf; uf = next(uf)) {
		if (uf->len >= UNR_NBITS)
			continue;
		uint32_t score = 1 + (unr_bitmap(uh, uf) != nullptr), len = uf->len;
		for (unr *up = next(uf); up && len + up->len <= UNR_NBITS; up = next(up)) {
			score += 1 + (unr_bitmap(uh, up) != nullptr);
			len += up->len;
		}
		if (score > best_score) {
			best_score = score;
			best = uf;
		}
	}
	if (best_score < 3)
		return false;
	unr *us = best;
	if (unr_bitmap(uh, us) == nullptr) {
		// A run scores 1: a successor that fits exists.
		unr *uf = next(us);
		KASSERT(uf && us->len + uf->len <= UNR_NBITS, ("unit numbers: nothing to pack"));
		uint32_t len = us->len;
		bool allocated = unr_is_alloc(uh, us);
		unlink(uh, us);
		unrb *ub = reinterpret_cast<unrb *>(us);
		*ub = {};
		for (uint32_t i = 0; i < len; i++)
			bit_put(ub, i, allocated);
		ub->busy = allocated ? (uint8_t)len : 0;
		bitmap_append(uh, ub, len, uf);
		if (unrb *old = unr_bitmap(uh, uf))
			release_mem(uh, old);
		uf->len += len;
		uf->ptr = word(ub);
		us = uf;
	}
	unrb *ub = unr_bitmap(uh, us);
	for (unr *uf = next(us); uf && us->len + uf->len <= UNR_NBITS; uf = next(us)) {
		bitmap_append(uh, ub, us->len, uf);
		us->len += uf->len;
		if (unrb *old = unr_bitmap(uh, uf))
			release_mem(uh, old);
		release(uh, uf);
	}
	return true;
}

// Tidy the list after a change to u.
void collapse(unrhdr *uh, unr *u)
{
	if (unrb *ub = unr_bitmap(uh, u)) {
		if (ub->busy == u->len) {
			u->ptr = word(uh);
			release_mem(uh, ub);
		} else if (ub->busy == 0) {
			u->ptr = 0;
			release_mem(uh, ub);
		}
	}
	if (u->len == 0) {
		unr *n = prev(u) ? prev(u) : next(u);
		release(uh, u);
		u = n;
	}
	if (u && unr_bitmap(uh, u) == nullptr) {
		unr *p = prev(u);
		if (p && p->ptr == u->ptr) {
			u->len += p->len;
			release(uh, p);
		}
		unr *n = next(u);
		if (n && n->ptr == u->ptr) {
			u->len += n->len;
			release(uh, n);
		}
	}
	unr *h = unr_first(uh);
	if (h && unr_is_alloc(uh, h)) {
		uh->first += h->len;
		release(uh, h);
	}
	unr *t = last_of(uh);
	if (t && unr_is_free(t)) {
		uh->last += t->len;
		release(uh, t);
	}
	while (optimize(uh))
		;
}

void free_unrl(unrhdr *uh, uint32_t item, unr **spare)
{
	if (item < uh->low || item > uh->high)
		return;
	item -= uh->low;
	if (unr_first(uh) == nullptr && uh->first > 0 && item == uh->first - 1) {
		uh->first--;
		uh->last++;
		uh->busy--;
		return;
	}
	if (item < uh->first) {
		// Split first at item: item becomes a free run at the head and the
		// numbers after it an allocated run behind it.
		uint64_t after = uh->first - item - 1;
		unr *f = take(uh, spare);
		f->len = 1;
		f->ptr = 0;
		insert_after(uh, nullptr, f);
		if (after) {
			unr *a = take(uh, spare);
			a->len = (uint32_t)after;
			a->ptr = word(uh);
			insert_after(uh, f, a);
		}
		uh->first = item;
		uh->busy--;
		collapse(uh, f);
		return;
	}
	uint64_t pos = uh->first;
	unr *u;
	for (u = unr_first(uh); u; u = next(u)) {
		if (item < pos + u->len)
			break;
		pos += u->len;
	}
	if (u == nullptr || unr_is_free(u))
		return;     // not allocated: nothing to do
	if (unrb *ub = unr_bitmap(uh, u)) {
		uint32_t i = (uint32_t)(item - pos);
		if (!bit_test(ub, i))
			return;
		bit_put(ub, i, false);
		ub->busy--;
		uh->busy--;
		collapse(uh, u);
		return;
	}
	unr *p = prev(u), *n = next(u);
	if (u->len == 1) {
		u->ptr = 0;
	} else if (item == pos && p && unr_is_free(p)) {
		p->len++;
		u->len--;
	} else if (item == pos + u->len - 1 && n && unr_is_free(n)) {
		n->len++;
		u->len--;
	} else {
		// Up to three runs: allocated before, the item free, allocated after.
		uint32_t before = (uint32_t)(item - pos), after = (uint32_t)(pos + u->len - 1 - item);
		unr *f = take(uh, spare);
		f->len = 1;
		f->ptr = 0;
		if (before == 0) {
			insert_before(uh, u, f);
			u->len = after;
		} else {
			insert_after(uh, u, f);
			u->len = before;
			if (after) {
				unr *a = take(uh, spare);
				a->len = after;
				a->ptr = word(uh);
				insert_after(uh, f, a);
			}
		}
		u = f;
	}
	uh->busy--;
	collapse(uh, u);
}

} // namespace

SYSINIT(unit_mtx, SI_SUB_LOCK, SI_ORDER_ANY, unit_mtx_init, nullptr);

struct unrhdr *new_unrhdr(uint32_t low, uint32_t high, struct mtx *mutex)
{
	VASSERT(low <= high);
	unrhdr *uh = static_cast<unrhdr *>(malloc(sizeof(*uh), M_UNIT, M_WAITOK | M_ZERO));
	if (uh == nullptr)
		return nullptr;
	uh->low = low;
	uh->high = high;
	uh->first = 0;
	uh->last = (uint64_t)high - low + 1;
	uh->mtx = mutex ? mutex : &unit_mtx;
	return uh;
}

void delete_unrhdr(struct unrhdr *uh)
{
	unr *u;
	while ((u = unr_first(uh)) != nullptr) {
		if (unrb *ub = unr_bitmap(uh, u))
			release_mem(uh, ub);
		release(uh, u);
	}
	free(uh, M_UNIT);
}

uint32_t alloc_unrl(struct unrhdr *uh)
{
	unr *u = unr_first(uh);
	if (u == nullptr) {
		if (uh->last == 0)
			return UNR_NONE;
		uh->first++;
		uh->last--;
		uh->busy++;
		return (uint32_t)(uh->low + uh->first - 1);
	}
	uint32_t x = (uint32_t)(uh->low + uh->first);
	if (unrb *ub = unr_bitmap(uh, u)) {
		uint32_t i = 0;
		while (i < u->len && bit_test(ub, i))
			i++;
		KASSERT(i < u->len, ("unit numbers: full bitmap at the head"));
		bit_put(ub, i, true);
		ub->busy++;
		x += i;
	} else {
		// Never an allocated run here: that would have folded into first.
		KASSERT(unr_is_free(u), ("unit numbers: allocated run at the head"));
		uh->first++;
		u->len--;
	}
	uh->busy++;
	collapse(uh, u);
	return x;
}

uint32_t alloc_unr(struct unrhdr *uh)
{
	mtx_lock(uh->mtx);
	uint32_t x = alloc_unrl(uh);
	mtx_unlock(uh->mtx);
	return x;
}

void free_unr(struct unrhdr *uh, uint32_t item)
{
	// Allocate before taking the mutex: nothing sleeps under it.
	unr *spare[2];
	spare[0] = static_cast<unr *>(malloc(sizeof(unr), M_UNIT, M_WAITOK | M_ZERO));
	spare[1] = static_cast<unr *>(malloc(sizeof(unr), M_UNIT, M_WAITOK | M_ZERO));
	mtx_lock(uh->mtx);
	free_unrl(uh, item, spare);
	mtx_unlock(uh->mtx);
	for (unr *s : spare)
		if (s)
			free(s, M_UNIT);
}
