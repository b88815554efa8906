#ifndef _TESTS_SYS_NETRTSOCK_KT_ACKS_H_
#define _TESTS_SYS_NETRTSOCK_KT_ACKS_H_

// Acknowledgement tests and benchmark: a route-like ifstate type whose
// records carry an ack mask, and stand-in peers (ifstate clients of type
// 1-3 with a peer record) whose proxy takes the chain in order and answers
// commit proposals by cookie and sequence, as a forwarding engine or the
// backup routing engine would. Header-only: the benchmark shares it.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace kta {

inline constexpr uint32_t T_RT = 5;

struct robj {
	struct rts_ifstate *ifs;
	int id;
};

struct rrec {
	struct rts_ifstate base;
	union rts_client_mask ack;
	int id;
};

inline int freed;      // route records freed
inline int freed_twice;

struct standin {
	pfe_peer_t peer;            // peer.pfe_ifclient is the client's owner field: first
	int wakeups;
	uint32_t cookie, seq;       // the last own proposal reached
	uint32_t sack_cookie, sack_seq;   // backup: the last slave-ack proposal reached
	int told;
};

inline void rt_free(struct rts_ifstate *ifs)
{
	rrec *r = reinterpret_cast<rrec *>(ifs);
	if (r->id < 0) {
		freed_twice++;
		return;
	}
	r->id = -1 - r->id;
	ifs_mask_release(T_RT, &r->ack);
	freed++;
	free(ifs, M_IFSTATE);
}

inline void *rt_handle(struct rts_ifstate *ifs, int which)
{
	return which == IFS_HANDLE_ACKMASK ? &reinterpret_cast<rrec *>(ifs)->ack : nullptr;
}

inline const rts_ifstate_methods rt_methods = {nullptr, nullptr, nullptr, rt_free, nullptr, nullptr, rt_handle,
    nullptr, nullptr};

inline void peer_wakeup(struct rts_ifstate_client **owner) { reinterpret_cast<standin *>(owner)->wakeups++; }
inline void daemon_wakeup(struct rts_ifstate_client **) {}
inline const rts_ifstate_client_methods peer_client_methods = {peer_wakeup, nullptr, nullptr};
inline const rts_ifstate_client_methods daemon_client_methods = {daemon_wakeup, nullptr, nullptr};

// A fresh chain with the route type, the commit types and the hooks.
inline void setup(int shared = 0)
{
	rts_shared_bitvector_ifstate_infra = shared;
	rts_ifstate_init(55, 4);
	rts_ifstate_register(T_RT, &rt_methods, 0);
	rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &daemon_client_methods);
	for (uint32_t ct = 1; ct < 4; ct++)
		rts_ifstate_client_type_register(ct, &peer_client_methods);
	rts_ifstate_ack_init();
	rts_commit_ifstate_init();
	freed = freed_twice = 0;
}

inline robj *add(int id)
{
	auto *o = static_cast<robj *>(malloc(sizeof(robj), M_TEMP, M_WAITOK | M_ZERO));
	auto *r = static_cast<rrec *>(malloc(sizeof(rrec), M_IFSTATE, M_WAITOK | M_ZERO));
	o->id = r->id = id;
	ifs_mask_init(T_RT, &r->ack);
	if (rts_ifstate_new(&r->base, T_RT, &o->ifs, nullptr, 0, 0) != 0)
		panic("kta::add");
	return o;
}

inline void del(robj *o)
{
	rts_ifstate_selective_del(o->ifs, ifstate_all_clients_mask, 1);
	free(o, M_TEMP);
}

inline constexpr uint64_t PEER_TYPES = 1ull << T_RT | 1ull << IFS_TYPE_COMMIT | 1ull << IFS_TYPE_COMMIT_PROPOSAL |
    1ull << IFS_TYPE_MARKER;

// Opens the peer's client (acknowledging) and registers it.
inline int peer_open(standin *s, uint32_t type, uint32_t index, uint32_t cltype = IFSTATE_CLIENT_PFE_PEER,
    int compressed = 1)
{
	*s = standin{};
	int error = rts_ifstate_client_open(&s->peer.pfe_ifclient, cltype, (uint32_t)PEER_TYPES, (uint32_t)(PEER_TYPES >> 32),
	    0, 0, 1, 0, "peer", 0xffff);
	if (error != 0)
		return error;
	pfe_peer_set_type(&s->peer, type);
	s->peer.pfe_index = index;
	s->peer.pfe_class = type == PFE_PEER_SLAVE ? PFE_CLASS_RE : PFE_CLASS_FPC;
	s->peer.pfe_compressed_ack = (uint8_t)compressed;
	return rts_commit_proposal_attach(&s->peer);
}

inline void peer_close(standin *s)
{
	rts_ifstate_client *cl = s->peer.pfe_ifclient;
	rts_commit_proposal_detach(&s->peer);
	if (cl != nullptr)
		rts_ifstate_client_close(cl);
}

// The proxy: takes everything pending, noting its own proposals.
inline int proxy(standin *s)
{
	rts_ifstate_client *cl = s->peer.pfe_ifclient;
	int n = 0;
	for (rts_ifstate *r = rts_ifstate_get_next(cl); r != nullptr; r = rts_ifstate_get_next(cl)) {
		if (r->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL && rts_check_cp_ifs_peer(cl, r)) {
			rts_commit_proposal *cp = rts_cp(r);
			if (r == s->peer.pfe_commit_proposal_ifstate) {
				s->cookie = cp->cookie;
				s->seq = cp->seq;
				if (s->peer.pfe_type == PFE_PEER_SLAVE)
					commit_proposal_re_update(&s->peer, r);
			} else if (r == s->peer.pfe_slave_ack_proposal_ifstate) {
				s->sack_cookie = cp->cookie;
				s->sack_seq = cp->seq;
				commit_proposal_re_update(&s->peer, r);
			}
		}
		rts_ifstate_dispose(r, cl);
		n++;
	}
	s->told += n;
	return n;
}

// A forwarding engine acknowledges what its proxy last reached.
inline int ack(standin *s) { return rts_pfe_ack_handler(&s->peer, s->cookie, s->seq); }

// The ack-mask bit of client cl on a route record.
inline bool owes(struct rts_ifstate *ifs, standin *s)
{
	return ifs_mask_test(T_RT, &reinterpret_cast<rrec *>(ifs)->ack, s->peer.pfe_ifclient->rts_ifcl_num);
}

// Giant for a test's scope: the chain and its callouts run under it.
struct giant_held {
	giant_held() { mtx_lock(&Giant); }
	~giant_held() { mtx_unlock(&Giant); }
};

// Lets the callouts of `n` ticks run (they take Giant).
inline void run_ticks(int n)
{
	mtx_unlock(&Giant);
	pause("ktacks", n);
	mtx_lock(&Giant);
}

} // namespace kta

#endif
