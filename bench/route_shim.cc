// Kernel-world side of the route benchmark: 10^6 IPv4 /24 prefixes added
// to, looked up in and deleted from one route table of the booted kernel,
// behind names of their own.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

struct rtb *table;
struct rtentry **routes;
struct rnh_t *nh;
uint32_t nroutes;

// Prefix i of the run; bench/route_linux.sh makes the same ones.
inline uint32_t prefix_of(uint32_t i) { return ((i * 40503u + 12345u) & 0xffffffu) << 8; }

} // namespace

extern "C" {

int kbench_route_setup(uint32_t n)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = 2;
	r.id = RTB_ID_NONE;
	r.type = 4;
	r.name = "bench";
	r.namelen = 6;
	if (rt_table_request(IF_OP_ADD, &r, &table, nullptr) != 0)
		return 1;
	routes = static_cast<struct rtentry **>(malloc(sizeof(*routes) * n, M_TEMP, M_WAITOK | M_ZERO));
	nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	if (routes == nullptr || nh == nullptr)
		return 1;
	nh->rnh_type = RNH_UNICAST;
	rnh_attach(nh);
	rnh_ref_take(nh);
	nroutes = n;
	return 0;
}

uint64_t kbench_route_bytes(void) { return M_RTABLE->ks_memuse + M_RNODE->ks_memuse; }

// Adds every prefix; the number that failed.
uint32_t kbench_route_add_all(void)
{
	uint32_t bad = 0;
	for (uint32_t i = 0; i < nroutes; i++) {
		uint32_t a = prefix_of(i);
		uint8_t p[4] = { (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), 0 };
		routes[i] = rt_add(table, 24, p, 0, RTT_USER, 0, 0, nh, nullptr);
		bad += routes[i] == nullptr;
	}
	return bad;
}

// Looks an address inside every prefix up, in a scattered order; the
// number that found their own route.
uint32_t kbench_route_lookup_all(void)
{
	uint32_t found = 0;
	uint8_t hdr[20] = { 0x45, 0, 0, 20 };
	for (uint32_t i = 0, j = 0; i < nroutes; i++, j = (j + 7919) % nroutes) {
		uint32_t a = prefix_of(j) | 0x2a;
		hdr[16] = (uint8_t)(a >> 24);
		hdr[17] = (uint8_t)(a >> 16);
		hdr[18] = (uint8_t)(a >> 8);
		hdr[19] = (uint8_t)a;
		struct rtentry *rt = nullptr;
		rt_lookup_internal(table, hdr, &rt);
		found += rt == routes[j];
	}
	return found;
}

void kbench_route_delete_all(void)
{
	for (uint32_t i = 0; i < nroutes; i++) {
		if (routes[i])
			rt_delete(table, routes[i]);
		routes[i] = nullptr;
	}
}

} // extern "C"
