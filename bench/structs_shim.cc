// Kernel-world side of the index-structure benchmarks: patricia and radix
// trees over IPv4 prefixes and a 32-bit index table, behind names of their
// own. The benchmarks run inside a booted kernel (kernel malloc), entered
// from the last start-up step.
#include "sys/net/tree/itable.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/tree/radix.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/sys/endian.h"

namespace {

// Patricia key: the masked address, then the prefix length, so that every
// prefix is a fixed-length key.
struct pat_rec {
	struct patnode node;
	uint8_t key[5];
};
PATNODE_TO_STRUCT(pat_rec_of, struct pat_rec, node)

struct rad_rec {
	struct radix_node node;
	uint8_t key[4];
};

uint32_t nprefix;
pat_rec *pats;
rad_rec *rads;
patroot proot;
radix_root rroot;
itable32 *it;
uint32_t it_n;

uint32_t mask(uint32_t len) { return len == 0 ? 0 : ~0u << (32 - len); }

} // namespace

extern "C" {

int bench_structs_setup(uint32_t n, const uint32_t *addr, const uint8_t *len)
{
	pats = static_cast<pat_rec *>(malloc(sizeof(pat_rec) * n, M_TEMP, M_WAITOK | M_ZERO));
	rads = static_cast<rad_rec *>(malloc(sizeof(rad_rec) * n, M_TEMP, M_WAITOK | M_ZERO));
	if (pats == nullptr || rads == nullptr)
		return ENOMEM;
	nprefix = n;
	for (uint32_t i = 0; i < n; i++) {
		be32enc(pats[i].key, addr[i] & mask(len[i]));
		pats[i].key[4] = len[i];
		be32enc(rads[i].key, addr[i] & mask(len[i]));
		radix_node_init(&rads[i].node, len[i], 0);
	}
	return 0;
}

uint32_t bench_pat_record_size(void) { return sizeof(pat_rec); }
uint32_t bench_radix_record_size(void) { return sizeof(rad_rec); }

uint32_t bench_pat_build(void)
{
	patricia_root_init(&proot, false, 5, 0);
	uint32_t ok = 0;
	for (uint32_t i = 0; i < nprefix; i++) {
		patricia_node_init_length(&pats[i].node, 0);
		ok += patricia_add(&proot, &pats[i].node);
	}
	return ok;
}

void bench_pat_clear(void)
{
	for (uint32_t i = 0; i < nprefix; i++)
		patricia_delete(&proot, &pats[i].node);
}

const void *bench_pat_get(uint32_t addr, uint32_t len)
{
	uint8_t k[5];
	be32enc(k, addr);
	k[4] = (uint8_t)len;
	return patricia_get(&proot, 5, k);
}

// Longest match by probing each length from the longest.
const void *bench_pat_lpm(uint32_t addr, uint32_t minlen, uint32_t maxlen)
{
	uint8_t k[5];
	for (uint32_t len = maxlen + 1; len-- > minlen;) {
		be32enc(k, addr & mask(len));
		k[4] = (uint8_t)len;
		patnode *n = patricia_get(&proot, 5, k);
		if (n)
			return n;
	}
	return nullptr;
}

uint32_t bench_radix_build(void)
{
	radix_init_root(&rroot, 0, 0);
	uint32_t ok = 0;
	for (uint32_t i = 0; i < nprefix; i++)
		ok += radix_add(&rroot, &rads[i].node) == 0;
	return ok;
}

void bench_radix_clear(void)
{
	for (uint32_t i = 0; i < nprefix; i++)
		if (rads[i].node.rn_parent || rroot.rr_top == &rads[i].node)
			radix_delete(&rroot, &rads[i].node);
	radix_mem_free(&rroot);
}

const void *bench_radix_lpm(uint32_t addr)
{
	uint8_t k[4];
	be32enc(k, addr);
	return radix_lookup(&rroot, k);
}

uint64_t bench_radix_inner_bytes(void) { return M_RNODE->ks_memuse; }

// A dense index table: n public indexes allocated from the bottom.
uint32_t bench_it32_build(uint32_t n)
{
	itable_params p = { 1, 0, 0, 1, 0 };
	it = itable32_create(&p);
	it_n = 0;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t idx;
		if (itable32_alloc(it, &pats[i % nprefix], &idx, ITABLE_PUBLIC) != 0)
			break;
		it_n++;
	}
	return it_n;
}

const void *bench_it32_lookup(uint32_t idx) { return itable32_lookup(it, &idx); }

void bench_it32_clear(void)
{
	itable32_destroy(it);
	it = nullptr;
}

uint64_t bench_it32_bytes(void) { return M_ITABLE16->ks_memuse + M_ITABLE32->ks_memuse; }

}
