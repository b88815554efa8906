// Peer sets of statistics requests: which listener slots a request went
// to and which still owe a reply. Two sets of different sizes meeting is a
// broken invariant, never a peer's doing.
#include "sys/netpfe/stats/pfestat.h"

#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t WORDS = PFESTAT_MASK_BITS / 64;

bool bad_size(uint32_t n) { return n == 0 || n > PFESTAT_MASK_BITS; }

void print_mask(int level, const char *prefix, const struct pfestat_mask *m)
{
	log(level, "%s", prefix);
	if (m->nbits <= 64) {
		log(level, "%#llx", (unsigned long long)m->w[0]);
		return;
	}
	// Byte by byte from the highest one down.
	for (uint32_t i = (m->nbits + 7) / 8; i-- > 0;)
		log(level, "%x", (unsigned)(m->w[i / 8] >> (8 * (i % 8)) & 0xff));
}

} // namespace

void pfestat_mask_init(struct pfestat_mask *m, uint32_t nbits)
{
	m->nbits = nbits > PFESTAT_MASK_BITS ? PFESTAT_MASK_BITS : nbits;
	for (uint64_t &w : m->w)
		w = 0;
}

bool pfestat_mask_empty(const struct pfestat_mask *m)
{
	for (uint64_t w : m->w)
		if (w != 0)
			return false;
	return true;
}

struct pfestat_mask pfestat_mask_for_peers(void)
{
	struct pfestat_mask m;
	uint32_t n = pfe_stat_get_max_peer();
	pfestat_mask_init(&m, n < 64 ? 64 : n);
	return m;
}

bool pfestat_mask_is_clear(struct pfestat_mask mask) { return pfestat_mask_is_clear_heap(&mask); }

bool pfestat_mask_is_clear_heap(const struct pfestat_mask *mask)
{
	return bad_size(mask->nbits) || pfestat_mask_empty(mask);
}

void pfestat_mask_mask_clear(struct pfestat_mask *a, const struct pfestat_mask *b)
{
	if (a->nbits != b->nbits)
		panic("pfestat_mask doesn't match in size");
	for (uint32_t i = 0; i < WORDS; i++)
		a->w[i] &= ~b->w[i];
}

void pfestat_mask_or(struct pfestat_mask *a, const struct pfestat_mask *b)
{
	if (a->nbits != b->nbits)
		panic("PFESTAT_MASK_LOGICAL_OR, size not match.\n");
	for (uint32_t i = 0; i < WORDS; i++)
		a->w[i] |= b->w[i];
}

bool pfestat_mask_is_overlap(struct pfestat_mask mask, const struct pfestat_mask *heap)
{
	if (mask.nbits != heap->nbits)
		panic("pfestat_mask doesn't match in size.");
	for (uint32_t i = 0; i < WORDS; i++)
		if ((mask.w[i] & heap->w[i]) != 0)
			return true;
	return false;
}

bool pfestat_mask_is_equal(struct pfestat_mask a, struct pfestat_mask b)
{
	if (a.nbits != b.nbits)
		panic("pfestat_mask doesn't match in size.");
	for (uint32_t i = 0; i < WORDS; i++)
		if (a.w[i] != b.w[i])
			return false;
	return true;
}

void pfestat_print_mask(int level, const char *prefix, struct pfestat_mask mask)
{
	print_mask(level, prefix, &mask);
}

void pfestat_print_mask_heap(int level, const char *prefix, const struct pfestat_mask *mask)
{
	print_mask(level, prefix, mask);
}

void pfestat_log_print_mask(int level, const char *prefix, struct pfestat_mask mask)
{
	if (pfestat_log_enabled)
		print_mask(level, prefix, &mask);
}

void pfestat_log_print_mask_heap(int level, const char *prefix, const struct pfestat_mask *mask)
{
	if (pfestat_log_enabled)
		print_mask(level, prefix, mask);
}
