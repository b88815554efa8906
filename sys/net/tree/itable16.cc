// 16-bit index tables: the building block of every wider table.
#include "sys/net/tree/itable.h"

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_ITABLE16, "itable16", "16-bit index tables");

namespace {

constexpr int ITABLE_LOG_ERR = 3;  // error priority of the kernel log

int cat_slot(uint32_t c)
{
	switch (c) {
	case ITABLE_RESERVED: return 0;
	case ITABLE_PRIVATE: return 1;
	case ITABLE_CHASSIS_LOCAL: return 2;
	case ITABLE_PUBLIC: return 3;
	default: return -1;
	}
}

// [start, end) of category slot k within one range set.
void part(const itable_range &r, int k, uint32_t *s, uint32_t *e)
{
	uint32_t a = r.base, b = a + r.nres, c = b + r.npriv, d = c + r.nlocal;
	switch (k) {
	case 0: *s = a; *e = b; break;
	case 1: *s = b; *e = c; break;
	case 2: *s = c; *e = d; break;
	default: *s = d; *e = r.max_public > d ? r.max_public : d; break;
	}
}

bool set1_exists(const itable16 *t) { return t->ranges[1].base != 0; }

// Entries are kernel addresses or counts, always below 4 GiB.
uint32_t entry_word(const void *entry)
{
	uintptr_t v = (uintptr_t)entry;
	VASSERT(v <= UINT32_MAX);
	return (uint32_t)v;
}

uint32_t *slot_ptr(itable16 *t, uint32_t i, bool create)
{
	itable16_mid *&m = t->pages[(i >> 12) & 15];
	if (m == nullptr) {
		if (!create)
			return nullptr;
		m = static_cast<itable16_mid *>(malloc(sizeof(*m), M_ITABLE16, M_NOWAIT | M_ZERO));
		if (m == nullptr)
			return nullptr;
	}
	itable16_leaf *&l = m->leaf[(i >> 6) & 63];
	if (l == nullptr) {
		if (!create)
			return nullptr;
		l = static_cast<itable16_leaf *>(malloc(sizeof(*l), M_ITABLE16, M_NOWAIT | M_ZERO));
		if (l == nullptr)
			return nullptr;
	}
	return &l->slot[i & 63];
}

// One past the highest occupied index in [lo, hi), or 0 when none.
uint32_t highest_occupied(const itable16 *t, uint32_t lo, uint32_t hi)
{
	uint32_t i = hi;
	while (i > lo) {
		uint32_t j = i - 1;
		const itable16_mid *m = t->pages[j >> 12];
		if (m == nullptr) {
			i = j & ~4095u;
			continue;
		}
		const itable16_leaf *l = m->leaf[(j >> 6) & 63];
		if (l == nullptr) {
			i = j & ~63u;
			continue;
		}
		if (l->slot[j & 63] != 0)
			return j + 1;
		i = j;
	}
	return 0;
}

// The lowest index in [lo, hi) holding a live entry, or hi.
uint32_t lowest_live(const itable16 *t, uint32_t lo, uint32_t hi)
{
	uint32_t i = lo;
	while (i < hi) {
		const itable16_mid *m = t->pages[i >> 12];
		if (m == nullptr) {
			i = (i | 4095u) + 1;
			continue;
		}
		const itable16_leaf *l = m->leaf[(i >> 6) & 63];
		if (l == nullptr) {
			i = (i | 63u) + 1;
			continue;
		}
		if (itable_word_live(t->invalid_mask, l->slot[i & 63]))
			return i;
		i++;
	}
	return hi;
}

void raise_marks(itable16 *t, uint32_t i)
{
	if (i >= t->maxentry)
		t->maxentry = i + 1;
	int k = cat_slot(itable16_category(t, i));
	if (k >= 0 && i >= t->cat_maxentry[k])
		t->cat_maxentry[k] = i + 1;
}

int insert_word(itable16 *t, uint32_t w, uint32_t i)
{
	if (i >= t->maxindex) {
		log(ITABLE_LOG_ERR, "itable16: inserting illegal index (%d)\n", (int)i);
		return EINVAL;
	}
	if (w == 0)
		return EINVAL;   // an empty word would occupy nothing
	uint32_t *s = slot_ptr(t, i, true);
	if (s == nullptr)
		return ENOMEM;
	if (itable_word_invalid(t->invalid_mask, *s))
		return ENOMEM;
	if (itable_word_invalid(t->invalid_mask, w) && *s == 0)
		return 0;
	*s = w;
	raise_marks(t, i);
	return 0;
}

bool dep_blocks(const itable16 *dep, uint32_t i)
{
	return dep && itable_word_live(dep->invalid_mask, itable16_word(dep, i));
}

// Past the category's high-water mark.
int alloc_tail(itable16 *t, itable16 *dep, uint32_t w, int k, uint16_t *out)
{
	uint32_t s0, e0, end;
	part(t->ranges[0], k, &s0, &e0);
	uint32_t cand = t->cat_maxentry[k];
	if (cand < s0)
		cand = s0;
	if (cand < e0) {
		end = e0;
	} else if (set1_exists(t)) {
		uint32_t s1, e1;
		part(t->ranges[1], k, &s1, &e1);
		if (cand < s1) {
			cand = s1;
			t->cat_maxentry[k] = s1;
		}
		if (cand >= e1)
			return ENOMEM;
		end = e1;
	} else {
		return ENOMEM;
	}
	// Every slot past the mark is free by construction; checking our own
	// slot as well keeps a slot filled by replace from being handed out.
	while (cand < end && (itable16_word(t, cand) != 0 || dep_blocks(dep, cand)))
		cand++;
	if (cand >= end)
		return ENOMEM;
	uint32_t *s = slot_ptr(t, cand, true);
	if (s == nullptr)
		return ENOMEM;
	*s = w;
	*out = (uint16_t)cand;
	if (cand >= t->maxentry)
		t->maxentry = cand + 1;
	t->cat_maxentry[k] = cand + 1;
	return 0;
}

// The lowest free index from the category's head hint.
int alloc_head(itable16 *t, itable16 *dep, uint32_t w, int k, uint16_t *out)
{
	uint32_t s0, e0, end;
	part(t->ranges[0], k, &s0, &e0);
	uint32_t h = t->cat_head[k];
	if (h < s0)
		h = s0;
	if (h < e0) {
		end = e0;
	} else if (set1_exists(t)) {
		uint32_t s1, e1;
		part(t->ranges[1], k, &s1, &e1);
		if (h < s1) {
			h = s1;
			t->cat_head[k] = s1;
		}
		if (h >= e1)
			return ENOMEM;
		end = e1;
	} else {
		return ENOMEM;
	}
	bool skipped = false;
	uint32_t first_skip = 0;
	for (uint32_t i = h; i < end; i++) {
		const itable16_mid *m = t->pages[i >> 12];
		const itable16_leaf *l = m ? m->leaf[(i >> 6) & 63] : nullptr;
		if (l == nullptr) {
			if (!t->grow)
				return ENOMEM;
		} else if (l->slot[i & 63] != 0) {
			continue;
		}
		if (dep_blocks(dep, i)) {
			if (!skipped) {
				skipped = true;
				first_skip = i;
			}
			continue;
		}
		uint32_t *s = slot_ptr(t, i, true);
		if (s == nullptr)
			return ENOMEM;
		*s = w;
		*out = (uint16_t)i;
		t->cat_head[k] = skipped ? first_skip : i + 1;
		raise_marks(t, i);
		return 0;
	}
	// Everything from the head on is taken: the next search starts at the
	// end (a removal lowers the head again).
	t->cat_head[k] = skipped ? first_skip : end;
	return ENOMEM;
}

} // namespace

uint8_t itable16_category(const struct itable16 *t, uint32_t i)
{
	for (int s = 0; s < 2; s++) {
		const itable_range &r = t->ranges[s];
		if (s == 1 && r.max_public == 0)
			break;
		if (i < r.base || i >= r.max_public)
			continue;
		if (i < r.base + r.nres)
			return ITABLE_RESERVED;
		if (i < r.base + r.nres + r.npriv)
			return ITABLE_PRIVATE;
		if (i < r.base + r.nres + r.npriv + r.nlocal)
			return ITABLE_CHASSIS_LOCAL;
		return ITABLE_PUBLIC;
	}
	return 0;
}

void itable16_init_with_invalid_mask(struct itable16 *t, const struct itable_params *p)
{
	if (t == nullptr)
		return;
	t->invalid_mask = p->invalid_mask;
	t->maxindex = ITABLE16_SIZE;
	t->ranges[0] = { 0, p->nres, p->npriv, p->nlocal, ITABLE16_SIZE };
	t->cat_head[0] = 0;
	t->cat_head[1] = p->nres;
	t->cat_head[2] = p->nres + p->npriv;
	t->cat_head[3] = p->nres + p->npriv + p->nlocal;
	t->packed = 0;
	t->grow = p->grow;
}

void itable16_init(struct itable16 *t, struct itable_params *p)
{
	itable_params q = *p;
	q.invalid_mask = 0xffffffff;
	itable16_init_with_invalid_mask(t, &q);
}

struct itable16 *itable16_create_with_invalid_mask(struct itable_params *p)
{
	VASSERT(p);
	if (p->invalid_mask < ITABLE_INVALID_MASK_MIN)
		return nullptr;
	if ((uint64_t)p->nres + p->npriv + p->nlocal > ITABLE16_SIZE)
		return nullptr;
	itable16 *t = static_cast<itable16 *>(malloc(sizeof(*t), M_ITABLE16, M_NOWAIT | M_ZERO));
	if (t)
		itable16_init_with_invalid_mask(t, p);
	return t;
}

struct itable16 *itable16_create(struct itable_params *p)
{
	VASSERT(p);
	p->invalid_mask = 0xffffffff;
	return itable16_create_with_invalid_mask(p);
}

uint32_t itable16_destroy(struct itable16 *t)
{
	if (t == nullptr)
		return 0;
	uint32_t n = 0;
	for (uint32_t p = 0; p < ITABLE16_PAGES; p++) {
		itable16_mid *m = t->pages[p];
		if (m == nullptr)
			continue;
		for (uint32_t j = 0; j < ITABLE16_SLOTS; j++) {
			itable16_leaf *l = m->leaf[j];
			if (l == nullptr)
				continue;
			for (uint32_t s = 0; s < ITABLE16_SLOTS; s++)
				n += l->slot[s] != 0;
			free(l, M_ITABLE16);
		}
		free(m, M_ITABLE16);
	}
	free(t, M_ITABLE16);
	return n;
}

uint32_t itable16_get_maxindex(const struct itable16 *t) { return t->maxindex; }

void itable16_set_max_public_index(struct itable16 *t, uint32_t n)
{
	if (t == nullptr || n == 0 || n > ITABLE16_SIZE)
		return;
	if (t->ranges[1].max_public != 0)
		t->ranges[1].max_public = n;
	else if (t->ranges[0].max_public != 0)
		t->ranges[0].max_public = n;
}

void itable16_set_maxindex(struct itable16 *t, uint32_t n)
{
	if (t == nullptr || n == 0 || n > ITABLE16_SIZE)
		return;
	const itable_range *r = &t->ranges[1];
	uint32_t end = r->base + r->nres + r->npriv + r->nlocal;
	if (end == 0) {
		r = &t->ranges[0];
		end = r->base + r->nres + r->npriv + r->nlocal;
	}
	t->maxindex = n > end ? n : end;
	itable16_set_max_public_index(t, t->maxindex);
}

void itable16_set_packed(struct itable16 *t, uint32_t packed)
{
	if (t)
		t->packed = packed;
}

int itable16_set_chassis_local(struct itable16 *t, uint16_t n)
{
	itable_range &r = t->ranges[0];
	if (r.nlocal != 0) {
		log(ITABLE_LOG_ERR, "%s: Cannot resize chassis local for table %p new %d\n", __func__,
		    (void *)t, (int)n);
		return EEXIST;
	}
	uint32_t low = r.nres + r.npriv;
	if (low < t->maxentry || low + n > t->maxindex || low + n > r.max_public) {
		log(ITABLE_LOG_ERR,
		    "%s:Cant increase chassis local range for table %p nres=%d npriv=%d local=%d total=%d maxentry=%d\n",
		    __func__, (void *)t, (int)r.nres, (int)r.npriv, (int)n, (int)t->maxindex,
		    (int)t->maxentry);
		return ENOSPC;
	}
	r.nlocal = n;
	t->cat_head[2] = low;
	if (t->cat_head[3] < low + n)
		t->cat_head[3] = low + n;
	return 0;
}

int itable16_add_range(struct itable16 *t, uint32_t base, const struct itable_params *p)
{
	VASSERT(p);
	if (p->nres == 0 && p->npriv == 0 && p->nlocal == 0)
		return 1;
	if (t->maxentry != 0 && t->maxentry > base)
		return EINVAL;
	uint64_t sum = (uint64_t)p->nres + p->npriv + p->nlocal;
	itable_range *r;
	if (base == 0 || base == t->ranges[0].base) {
		r = &t->ranges[0];
	} else if (set1_exists(t) && base == t->ranges[1].base) {
		r = &t->ranges[1];
	} else if (!set1_exists(t)) {
		itable_range &r0 = t->ranges[0];
		if (base <= r0.base || base >= r0.max_public || base + sum > r0.max_public)
			return EINVAL;
		t->ranges[1] = { base, p->nres, p->npriv, p->nlocal, r0.max_public };
		r0.max_public = base;
		return 0;
	} else {
		return 1;
	}
	if (r->nres || r->npriv || r->nlocal)
		return EINVAL;
	if (r->base + sum > r->max_public)
		return EINVAL;
	r->nres = p->nres;
	r->npriv = p->npriv;
	r->nlocal = p->nlocal;
	if (r == &t->ranges[0]) {
		t->cat_head[0] = r->base;
		t->cat_head[1] = r->base + r->nres;
		t->cat_head[2] = r->base + r->nres + r->npriv;
		t->cat_head[3] = (uint32_t)(r->base + sum);
	}
	return 0;
}

int itable16_insert(struct itable16 *t, void *entry, const uint16_t *index)
{
	return insert_word(t, entry_word(entry), *index);
}

int itable16_invalidate(struct itable16 *t, const uint16_t *index)
{
	return insert_word(t, ITABLE_INVALID, *index);
}

void *itable16_replace(struct itable16 *t, const uint16_t *index, void *entry)
{
	if (*index >= t->maxentry)
		return nullptr;
	uint32_t *s = slot_ptr(t, *index, false);
	if (s == nullptr)
		return nullptr;
	uint32_t old = *s;
	*s = entry_word(entry);
	return (void *)(uintptr_t)old;
}

void itable16_remove(struct itable16 *t, const uint16_t *index)
{
	uint32_t i = *index;
	uint32_t *s = slot_ptr(t, i, false);
	if (s == nullptr || *s == 0)
		return;
	*s = 0;
	int k = cat_slot(itable16_category(t, i));
	if (k >= 0 && t->cat_head[k] > i)
		t->cat_head[k] = i;
	if (i + 1 == t->maxentry) {
		t->maxentry = highest_occupied(t, 0, i);
		if (t->maxentry == 0) {
			for (int c = 0; c < 4; c++)
				t->cat_maxentry[c] = 0;
			return;
		}
	}
	for (int c = 3; c >= 0; c--) {
		if (i + 1 != t->cat_maxentry[c])
			continue;
		uint32_t m = 0, ps, pe;
		if (set1_exists(t)) {
			part(t->ranges[1], c, &ps, &pe);
			m = highest_occupied(t, ps, pe);
		}
		if (m == 0) {
			part(t->ranges[0], c, &ps, &pe);
			m = highest_occupied(t, ps, pe);
		}
		t->cat_maxentry[c] = m;
		break;
	}
}

void *itable16_getnext(struct itable16 *t, const uint16_t *prev, uint16_t *out, uint32_t mask)
{
	uint32_t iv[4][2];
	int n = 0;
	const itable_range *last = set1_exists(t) ? &t->ranges[1] : &t->ranges[0];
	uint32_t end;
	if (mask == ITABLE_MASK_ALL) {
		iv[n][0] = 0;
		iv[n++][1] = t->maxentry;
		end = t->maxentry;
	} else if (mask == ITABLE_MASK_PRIVATE || mask == ITABLE_MASK_CHASSIS_LOCAL) {
		for (int s = 0; s < (set1_exists(t) ? 2 : 1); s++) {
			const itable_range &r = t->ranges[s];
			uint32_t a = r.base, b = a + r.nres, c = b + r.npriv, d = c + r.nlocal;
			if (mask == ITABLE_MASK_PRIVATE) {
				iv[n][0] = a;
				iv[n++][1] = c;
			} else {
				iv[n][0] = a;
				iv[n++][1] = b;
				iv[n][0] = c;
				iv[n++][1] = d;
			}
		}
		end = last->base + last->nres + last->npriv +
		    (mask == ITABLE_MASK_CHASSIS_LOCAL ? last->nlocal : 0);
	} else {
		return nullptr;
	}
	uint32_t start = 0;
	if (prev) {
		if ((uint32_t)*prev + 1 >= end)
			return nullptr;
		start = (uint32_t)*prev + 1;
	}
	for (int j = 0; j < n; j++) {
		uint32_t a = iv[j][0] > start ? iv[j][0] : start;
		uint32_t b = iv[j][1] < t->maxentry ? iv[j][1] : t->maxentry;
		if (a >= b)
			continue;
		uint32_t i = lowest_live(t, a, b);
		if (i < b) {
			if (out)
				*out = (uint16_t)i;
			return (void *)(uintptr_t)itable16_word(t, i);
		}
	}
	return nullptr;
}

int itable16_alloc_with_dep(struct itable16 *t, struct itable16 *dep, void *entry, uint16_t *out,
    uint8_t category)
{
	int k = cat_slot(category);
	uint32_t w = entry_word(entry);
	if (k < 0 || w == 0)
		return EINVAL;
	int r;
	if (t->packed) {
		r = alloc_head(t, dep, w, k, out);
		if (r == ENOMEM)
			r = alloc_tail(t, dep, w, k, out);
	} else {
		r = alloc_tail(t, dep, w, k, out);
		if (r == ENOMEM)
			r = alloc_head(t, dep, w, k, out);
	}
	return r;
}

int itable16_alloc(struct itable16 *t, void *entry, uint16_t *out, uint8_t category)
{
	return itable16_alloc_with_dep(t, nullptr, entry, out, category);
}

int itable16_reference_dep(struct itable16 *t, const uint16_t *index)
{
	uint32_t w = itable16_word(t, *index);
	if (itable_word_invalid(t->invalid_mask, w))
		return ENOMEM;
	return insert_word(t, w + 1, *index);
}

int itable16_dereference_dep(struct itable16 *t, const uint16_t *index)
{
	uint32_t w = itable16_word(t, *index);
	if (w == 0)
		return ENOENT;   // no reference held: never wrap the count
	if (itable_word_invalid(t->invalid_mask, w))
		return ENOMEM;
	if (w == 1) {
		itable16_remove(t, index);
		return 0;
	}
	return insert_word(t, w - 1, *index);
}
