// Fragment identifiers and flow labels: a permutation of a prime field
// driven by a linear congruential step, reseeded every few minutes or
// after a number of values, so that a value says little about the next.
// The top bit flips at each reseed, so two periods never give the same value.
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/time.h"

struct randomtab randomtab_32 = {
	32, 180, 1000000000, 2, 2147483629u, 7, 1836660096u, { 2, 3, 59652323, 0 }, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
struct randomtab randomtab_20 = {
	20, 180, 200000, 2, 524269, 7, 279936, { 2, 3, 14563, 0 }, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

namespace {

struct mtx ip6_id_mtx;

void ip6_id_sysinit(void *) { mtx_init(&ip6_id_mtx, "ip6_id_mtx", nullptr, MTX_DEF); }

uint32_t draw(void) { return arc4random(); }

uint32_t low_bits(uint32_t bits) { return bits >= 32 ? 0xffffffffu : (1u << bits) - 1; }

bool has_factor(const struct randomtab *p, uint32_t j)
{
	for (int i = 0; i < 4 && p->ru_pfacts[i] != 0; i++)
		if (j % p->ru_pfacts[i] == 0)
			return true;
	return false;
}

} // namespace

uint32_t pmod(uint32_t gen, uint32_t exp, uint32_t mod)
{
	uint64_t s = 1, t = gen % mod;
	for (uint32_t e = exp; e != 0; e >>= 1) {
		if (e & 1)
			s = s * t % mod;
		t = t * t % mod;
	}
	return (uint32_t)s;
}

void initid(struct randomtab *p)
{
	p->ru_x = draw() % p->ru_m;
	p->ru_seed = draw() & low_bits(p->ru_bits - 1);
	p->ru_seed2 = draw() & low_bits(p->ru_bits - 1);
	p->ru_b = (draw() & low_bits(p->ru_bits)) | 1;
	while (p->ru_b % 3 == 0)
		p->ru_b += 2;
	p->ru_a = pmod(p->ru_agen, draw() & low_bits(p->ru_bits) & ~1u, p->ru_m);
	uint32_t j = draw() % p->ru_n;
	while (has_factor(p, j))
		j = (j + 1) % p->ru_n;
	p->ru_g = pmod(p->ru_gen, j, p->ru_n);
	p->ru_counter = 0;
	p->ru_reseed = (uint32_t)time_uptime + p->ru_out;
	p->ru_msb = p->ru_msb == 0 ? 1u << (p->ru_bits - 1) : 0;
}

uint32_t randomid(struct randomtab *p)
{
	if (p->ru_counter >= p->ru_max || (uint32_t)time_uptime > p->ru_reseed)
		initid(p);
	uint32_t steps = draw() & 3;
	if (p->ru_counter + steps >= p->ru_max)
		initid(p);
	for (uint32_t i = 0; i <= steps; i++)
		p->ru_x = (uint32_t)(((uint64_t)p->ru_a * p->ru_x + p->ru_b) % p->ru_m);
	p->ru_counter += steps + 1;
	return (p->ru_seed ^ pmod(p->ru_g, p->ru_seed2 ^ p->ru_x, p->ru_n)) | p->ru_msb;
}

uint32_t ip6_randomid(void)
{
	mtx_lock(&ip6_id_mtx);
	uint32_t v = randomid(&randomtab_32);
	mtx_unlock(&ip6_id_mtx);
	return v;
}

uint32_t ip6_randomflowlabel(void)
{
	mtx_lock(&ip6_id_mtx);
	uint32_t v = randomid(&randomtab_20);
	mtx_unlock(&ip6_id_mtx);
	return v & IPV6_FLOWLABEL_MASK;
}

SYSINIT(ip6_id, SI_SUB_LOCK, SI_ORDER_ANY, ip6_id_sysinit, nullptr);
