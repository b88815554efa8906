#ifndef _FUZZ_KFUZZ_COS_H_
#define _FUZZ_KFUZZ_COS_H_

// The class-of-service targets' device "cs-0/0/0" with units 0 and 1, for
// the bindings their messages name.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

static inline void kfuzz_cos_units(uint32_t ifl[2], const char *who)
{
	ifreqtest::register_types();
	struct if_req_ctx ctx = {};
	ctx.cred = curthread->td_ucred;
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	struct ifd_t *d = iftest::new_ifd("cs-0/0/0");
	if (ifd_attach(d) != 0)
		panic("%s: no device", who);
	for (uint32_t u = 0; u < 2; u++) {
		struct ifl_t *l = iftest::new_ifl(u);
		if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
			panic("%s: no unit", who);
		ifl[u] = l->ifl_index;
	}
	if_req_leave();
}

#endif
