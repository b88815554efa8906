// The bloat-o-meter: per malloc type and size class, allocations, live
// items, items that use little of their class and the slack they carry.
// The slack of each item is marked and the mark checked on release, which
// catches writes past the requested size.
#include "machine/cpufunc.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vm/redzone.h"

int debug_bloatometer;
struct mtx bloato_lock;
struct bloat_row stats[BLOAT_MAX_TYPES];
int mtype_index;

static constexpr uint32_t BLOAT_MARK = 0xcafe0000;
static constexpr uint32_t BLOAT_MARK_MASK = 0xffff0000;
static constexpr uint32_t BLOAT_FILL = 0xc01dc0fe;

static uint32_t word_at(const void *addr, u_long off)
{
	uint32_t w;
	memcpy(&w, (const char *)addr + off, sizeof(w));
	return w;
}

static void word_put(void *addr, u_long off, uint32_t w) { memcpy((char *)addr + off, &w, sizeof(w)); }

void bloatm_stat(struct malloc_type *mtp, void *addr, int indx, u_long req, u_long size, u_long lower)
{
	if (mtp->ks_bloat_slot < 0) {
		mtx_lock_spin(&bloato_lock);
		// Types past the table are left untracked rather than written
		// beyond it.
		if (mtp->ks_bloat_slot < 0 && mtype_index < BLOAT_MAX_TYPES)
			mtp->ks_bloat_slot = mtype_index++;
		mtx_unlock_spin(&bloato_lock);
		if (mtp->ks_bloat_slot < 0)
			return;
		stats[mtp->ks_bloat_slot].name = mtp->ks_shortdesc;
	}
	struct bloat_bucket *b = &stats[mtp->ks_bloat_slot].bucket[indx];
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	b->allocs++;
	b->inuse++;
	restore_interrupts(s);
	if (indx == 0)
		return;
	u_long r = roundup(req, 4ul);
	if (r >= size) {
		word_put(addr, size - 4, 0);
		return;
	}
	s = disable_interrupts(I32_bit | F32_bit);
	b->slack += (uint32_t)(size - r);
	if (r <= lower + (size - lower) / 16 + (size - lower) / 4)
		b->lowuse++;
	restore_interrupts(s);
	uint32_t mark = BLOAT_MARK | (uint32_t)r;
	word_put(addr, r, mark);
	for (u_long off = r + 4; off < size - 4; off += 4)
		word_put(addr, off, BLOAT_FILL);
	word_put(addr, size - 4, mark);
}

void bloatf_stat(void *addr, u_long size, int indx, int slot)
{
	if (slot < 0 || slot >= BLOAT_MAX_TYPES)
		return;
	struct bloat_bucket *b = &stats[slot].bucket[indx];
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	b->inuse--;
	restore_interrupts(s);
	if (indx == 0)
		return;
	uint32_t w = word_at(addr, size - 4);
	if ((w & BLOAT_MARK_MASK) != BLOAT_MARK)
		return;
	u_long r = w & ~BLOAT_MARK_MASK;
	if (r + 4 > size || word_at(addr, r) != w)
		log(LOG_CRIT, "\nBloat-o-Meter: Overflow Detected. size %lx \n", size);
	// A mark past the item is not one this item was given: its slack is
	// unknown, so the counter is left alone.
	if (r + 4 > size)
		return;
	s = disable_interrupts(I32_bit | F32_bit);
	b->slack -= (uint32_t)(size - r);
	restore_interrupts(s);
}
