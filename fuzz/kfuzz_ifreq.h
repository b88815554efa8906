#ifndef _FUZZ_KFUZZ_IFREQ_H_
#define _FUZZ_KFUZZ_IFREQ_H_

// The interface-request context of a kernel fuzz input: Giant held and the
// requests made as the booted kernel's own thread with every scope.
#include "sys/mutex.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"

inline void kfuzz_ifreq_enter(struct if_req_ctx *ctx)
{
	mtx_lock(&Giant);
	*ctx = {};
	ctx->cred = curthread->td_ucred;
	ctx->scope_mask = 7;
	if_req_enter(ctx);
}

inline void kfuzz_ifreq_leave(void)
{
	if_req_leave();
	mtx_unlock(&Giant);
}

#endif
