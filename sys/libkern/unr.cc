// Unit numbers. The list between first and last describes the numbers from
// low + first upward in order; neighbouring runs of the same kind are always
// merged, an allocated run at the head folds into first and a free run at
// the tail into last.
#include "sys/sys/unr.h"

#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_UNIT, "Unitno", "unit number allocation");

namespace {

struct mtx unit_mtx;

void unit_mtx_init(void *) { mtx_init(&unit_mtx, "unit# allocation", nullptr, MTX_DEF); }

bool is_free(const unr *u) { return u->ptr == nullptr; }

void release(unrhdr *uh, unr *u)
{
	TAILQ_REMOVE(&uh->head, u, list);
	uh->alloc--;
	free(u, M_UNIT);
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

// Merge around u and fold the ends into first and last.
void collapse(unrhdr *uh, unr *u)
{
	if (u && u->len == 0) {
		unr *n = TAILQ_PREV(u, unrhd, list);
		if (n == nullptr)
			n = TAILQ_NEXT(u, list);
		release(uh, u);
		u = n;
	}
	if (u) {
		unr *p = TAILQ_PREV(u, unrhd, list);
		if (p && p->ptr == u->ptr) {
			u->len += p->len;
			release(uh, p);
		}
		unr *n = TAILQ_NEXT(u, list);
		if (n && n->ptr == u->ptr) {
			u->len += n->len;
			release(uh, n);
		}
	}
	unr *h = TAILQ_FIRST(&uh->head);
	if (h && !is_free(h)) {
		uh->first += h->len;
		release(uh, h);
	}
	unr *t = TAILQ_LAST(&uh->head, unrhd);
	if (t && is_free(t)) {
		uh->last += t->len;
		release(uh, t);
	}
}

void free_unrl(unrhdr *uh, uint32_t item, unr **spare)
{
	if (item < uh->low || item > uh->high)
		return;
	item -= uh->low;
	if (TAILQ_EMPTY(&uh->head) && uh->first > 0 && item == uh->first - 1) {
		uh->first--;
		uh->last++;
		uh->busy--;
		return;
	}
	if (item < uh->first) {
		// Split first: item up to its end becomes an allocated run.
		unr *u = take(uh, spare);
		u->len = uh->first - item;
		u->ptr = uh;
		TAILQ_INSERT_HEAD(&uh->head, u, list);
		uh->first = item;
	}
	uint32_t pos = uh->first;
	unr *u;
	TAILQ_FOREACH(u, &uh->head, list) {
		if (item < pos + u->len)
			break;
		pos += u->len;
	}
	if (u == nullptr || is_free(u))
		return;     // not allocated: nothing to do
	if (u->len == 1) {
		u->ptr = nullptr;
	} else if (item == pos && TAILQ_PREV(u, unrhd, list) && is_free(TAILQ_PREV(u, unrhd, list))) {
		TAILQ_PREV(u, unrhd, list)->len++;
		u->len--;
	} else if (item == pos + u->len - 1 && TAILQ_NEXT(u, list) && is_free(TAILQ_NEXT(u, list))) {
		TAILQ_NEXT(u, list)->len++;
		u->len--;
	} else {
		// Up to three runs: allocated before, the item free, allocated after.
		uint32_t before = item - pos, after = pos + u->len - 1 - item;
		unr *f = take(uh, spare);
		f->len = 1;
		f->ptr = nullptr;
		if (before == 0) {
			TAILQ_INSERT_BEFORE(u, f, list);
			u->len = after;
		} else {
			TAILQ_INSERT_AFTER(&uh->head, u, f, list);
			u->len = before;
			if (after) {
				unr *a = take(uh, spare);
				a->len = after;
				a->ptr = uh;
				TAILQ_INSERT_AFTER(&uh->head, f, a, list);
			}
		}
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
	TAILQ_INIT(&uh->head);
	uh->low = low;
	uh->high = high;
	uh->first = 0;
	uh->last = high - low + 1;
	uh->mtx = mutex ? mutex : &unit_mtx;
	return uh;
}

void delete_unrhdr(struct unrhdr *uh)
{
	unr *u;
	while ((u = TAILQ_FIRST(&uh->head)) != nullptr)
		release(uh, u);
	free(uh, M_UNIT);
}

uint32_t alloc_unrl(struct unrhdr *uh)
{
	uint32_t x = uh->low + uh->first;
	unr *u = TAILQ_FIRST(&uh->head);
	if (u == nullptr) {
		if (uh->last == 0)
			return UNR_NONE;
		uh->first++;
		uh->last--;
		uh->busy++;
		return x;
	}
	// The head is a free run: take its first number.
	uh->first++;
	u->len--;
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
