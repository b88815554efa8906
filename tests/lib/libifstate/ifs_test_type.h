#ifndef _TESTS_LIB_LIBIFSTATE_IFS_TEST_TYPE_H_
#define _TESTS_LIB_LIBIFSTATE_IFS_TEST_TYPE_H_

// A small replicated object and its ifstate type for the chain tests:
// devices (type 0) own units (type 1), routes (type 5) depend on next hops
// (type 6). Clients record what they are told in an event log.
#include "lib/libifstate/rtsock_ifstate.h"

namespace ifst {

inline constexpr uint32_t T_DEV = 0, T_UNIT = 1, T_ROUTE = 5, T_NH = 6;

struct obj {
	struct rts_ifstate *ifs;   // the object's ifstate field
	int id;
	uint32_t type;
	int version;
	obj *parent;               // route: its next hop; unit: its device
};

// The type's record block.
struct rec {
	struct rts_ifstate base;
	struct rts_substruct_head subs;
	union rts_client_mask ack;
	int id;
	struct rts_ifstate *owner;   // the device's record of a unit
};

struct event {
	int op;       // 1 add, 2 change, 3 delete
	int id;
	int version;  // the object's version when told (0 for a delete)
};

struct tclient {
	struct rts_ifstate_client *cl;   // the owner field: first
	int wakeups;
	int nevents;
	event events[512];
};

extern int records_freed;
extern int records_made;

void setup(int shared = 0);
obj *make(uint32_t type, int id, obj *parent = nullptr);   // allocated object, not yet added
int add(obj *o);
int change(obj *o);
int del(obj *o);     // orphaning delete; the object is gone afterwards
int open(tclient *tc, uint64_t interest, uint8_t retrospect = 0, uint32_t type = IFSTATE_CLIENT_USER_DAEMON,
    uint8_t suppress_del = 0);
int drain(tclient *tc, int max = 1 << 30);   // tells the client up to max records
int chain_length();
int chain_ids(int *ids, int max);
constexpr uint64_t bit(uint32_t type) { return 1ull << type; }

} // namespace ifst

#endif
