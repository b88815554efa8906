// AVL table: recursive insertion from the root link; an entry that exists is
// refreshed with fill instead.
#include "sys/sys/avlt.h"

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// Keeps entries in a height-balanced tree whose ordering, filling and memory come from callbacks
// in the descriptor. A negative compare(e, key) leads to first, a positive one to second; balance
// is -1 when first is deeper and 1 when second is. Insertion reports growth back up the recursion,
// and each level adjusts its balance or rotates.
MALLOC_DEFINE(M_IFSTAT, "ifstat", "interface statistics");

namespace {

using entry = avlt_entry;

// The first side grew under *link, which was tilted toward it.
void rotate_first(entry **link)
{
	entry *a = *link, *c = a->first;
	// The new entry went to the outer side, so one rotation is enough. Otherwise it went to the
	// inner side and g, the grandchild, becomes the top.
	if (c->balance == -1) {
		a->first = c->second;
		c->second = a;
		a->balance = c->balance = 0;
		*link = c;
		return;
	}
	entry *g = c->second;
	c->second = g->first;
	g->first = c;
	a->first = g->second;
	g->second = a;
	// With g at -1, its shorter second subtree went to a, leaving a deeper on its second side.
	a->balance = g->balance == -1 ? 1 : 0;
	c->balance = g->balance == 1 ? -1 : 0;
	g->balance = 0;
	*link = g;
}

void rotate_second(entry **link)
{
	entry *a = *link, *c = a->second;
	if (c->balance == 1) {
		a->second = c->first;
		c->first = a;
		a->balance = c->balance = 0;
		*link = c;
		return;
	}
	entry *g = c->first;
	c->first = g->second;
	g->second = c;
	a->second = g->first;
	g->first = a;
	a->balance = g->balance == 1 ? -1 : 0;
	c->balance = g->balance == -1 ? 1 : 0;
	g->balance = 0;
	*link = g;
}

// Returns true when the subtree under *link grew.
bool insert(avlt_desc *d, entry **link, const void *key)
{
	entry *e = *link;
	if (e == nullptr) {
		*link = avlt_alloc_entry(d, key);
		// A failed allocation counts as no growth, so the levels above keep their balances.
		return *link != nullptr;
	}
	int c = d->compare(e, key);
	if (c == 0) {
		// fill also runs on linked entries, so it must leave the links, balance and ordering
		// alone.
		d->fill(e, key, d->argument);
		return false;
	}
	if (c < 0) {
		if (!insert(d, &e->first, key))
			return false;
		if (e->balance == 0) {
			e->balance = -1;
			return true;
		}
		if (e->balance == 1)
			e->balance = 0;
		else
			rotate_first(link);
		return false;
	}
	if (!insert(d, &e->second, key))
		return false;
	if (e->balance == 0) {
		e->balance = 1;
		return true;
	}
	if (e->balance == -1)
		e->balance = 0;
	else
		rotate_second(link);
	return false;
}

void release_all(avlt_desc *d, entry *e)
{
	if (e == nullptr)
		return;
	// Children go first, because release may free the entry holding their links.
	release_all(d, e->first);
	release_all(d, e->second);
	d->release(e, d->argument);
}

} // namespace

struct avlt_desc *avlt_init_desc(void (*setup)(struct avlt_desc *desc))
{
	if (setup == nullptr)
		return nullptr;
	avlt_desc *d = static_cast<avlt_desc *>(malloc(sizeof(*d), M_IFSTAT, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return nullptr;
	setup(d);
	if (!d->compare || !d->fill || !d->allocate || !d->release) {
		free(d, M_IFSTAT);
		return nullptr;
	}
	return d;
}

struct avlt_entry *avlt_lookup_entry(struct avlt_desc *d, const void *key)
{
	if (d == nullptr || d->compare == nullptr)
		return nullptr;
	entry *e = d->root;
	while (e) {
		int c = d->compare(e, key);
		if (c == 0)
			return e;
		e = c < 0 ? e->first : e->second;
	}
	return nullptr;
}

int avlt_lookup_and_add_entry(struct avlt_desc *d, const void *key)
{
	insert(d, &d->root, key);
	return 0;
}

struct avlt_entry *avlt_alloc_entry(struct avlt_desc *d, const void *key)
{
	entry *e = d->allocate(d->argument);
	if (e == nullptr)
		return nullptr;
	d->fill(e, key, d->argument);
	// Set after fill, so nothing it wrote there survives.
	e->first = e->second = nullptr;
	e->balance = 0;
	for (uint8_t &b : e->reserved)
		b = 0;
	return e;
}

void avlt_remove_all_entries(struct avlt_desc *d)
{
	release_all(d, d->root);
	d->root = nullptr;
}
