// Kernel-world side of the ifstate chain benchmark: objects of one type
// (array masks), changes appended to the chain, clients that drain it.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t BENCH_TYPE = 1;

struct bobj {
	struct rts_ifstate *ifs;
};

bobj *objs;
int nobjs;
int next_change;
struct rts_ifstate_client *clients[127];
int nclients;
uint64_t told;

int asyncmsg(int, struct rts_ifstate_ident *, struct rts_ifstate_client **, struct rts_ifstate **)
{
	told++;
	return 0;
}

const rts_ifstate_methods methods = {asyncmsg, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr};
const rts_ifstate_client_methods client_type = {nullptr, nullptr, nullptr};
int booted_once;

uint64_t chain_bytes()
{
	return malloc_type_inuse(M_IFSTATE) + malloc_type_inuse(M_SHARED_BITVECTOR);
}

} // namespace

extern "C" {

// A fresh library with n objects added and c clients that took them all.
void kbench_ifstate_setup(int c, int shared, int n)
{
	if (booted_once) {
		for (int i = 0; i < nclients; i++)
			rts_ifstate_client_close(clients[i]);
		for (int i = 0; i < nobjs; i++)
			rts_ifstate_selective_del(objs[i].ifs, ifstate_all_clients_mask, 1);
		free(objs, M_TEMP);
	}
	booted_once = 1;
	rts_shared_bitvector_ifstate_infra = shared;
	rts_ifstate_init(55, 4);
	rts_ifstate_register(BENCH_TYPE, &methods, 0);
	for (uint32_t t = 0; t < 4; t++)
		rts_ifstate_client_type_register(t, &client_type);
	nclients = c;
	for (int i = 0; i < c; i++)
		rts_ifstate_client_open(&clients[i], IFSTATE_CLIENT_PFE_PEER, 1u << BENCH_TYPE, 0, 0, 0, 0, 0, "bench",
		    0xffff);
	objs = static_cast<bobj *>(malloc(sizeof(bobj) * (size_t)n, M_TEMP, M_WAITOK | M_ZERO));
	nobjs = n;
	next_change = 0;
	for (int i = 0; i < n; i++) {
		auto *r = static_cast<rts_ifstate *>(malloc(sizeof(rts_ifstate), M_IFSTATE, M_WAITOK | M_ZERO));
		rts_ifstate_new(r, BENCH_TYPE, &objs[i].ifs, nullptr, 0, 0);
	}
}

// n changes, spread over the objects.
void kbench_ifstate_append(int n)
{
	for (int i = 0; i < n; i++) {
		rts_ifstate_chg(objs[next_change].ifs, nullptr, 0);
		next_change = (next_change + 1) % nobjs;
	}
}

// Every client reads what it has pending; the records told.
uint64_t kbench_ifstate_consume(void)
{
	told = 0;
	for (int i = 0; i < nclients; i++)
		for (rts_ifstate *r; (r = rts_ifstate_get_next(clients[i])) != nullptr;) {
			rts_ifstate_asyncmsg(nullptr, r, clients[i]);
			rts_ifstate_dispose(r, clients[i]);
		}
	return told;
}

// Chain memory (records and their masks) per object, everything pending.
uint64_t kbench_ifstate_bytes(void) { return nobjs ? chain_bytes() / (uint64_t)nobjs : 0; }
}
