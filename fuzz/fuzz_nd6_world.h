#ifndef _FUZZ_FUZZ_ND6_WORLD_H_
#define _FUZZ_FUZZ_ND6_WORLD_H_

// The world of the neighbour-discovery targets: the test Ethernet unit with
// its IPv6 family (2001:db8::1/64 on unit 0), the dispatcher in direct
// mode so that queued protocols do their work in the caller.
#include "sys/net/netisr.h"
#include "sys/netinet6/nd6.h"
#include "sys/systm.h"
#include "tests/sys/netinet6/nd6_fixture.h"

static inline void fz_nd6_world(const char *who)
{
	if (!nd6test::make())
		panic("%s: no IPv6 family to feed", who);
	debug_mpsafenet = 1;
	netisr_direct = 1;
	netisr_direct_force = 1;
}

// Each input starts under Giant with no neighbours and no frames sent.
static inline void fz_nd6_begin(void)
{
	mtx_lock(&Giant);
	nd6_purge(nd6test::W.iff);
	nd6test::W.nframes = 0;
}

#endif
