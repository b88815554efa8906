// Registration points of the interface model: the routing-socket layer's
// ifstate and report operations, and the calls into neighbouring
// subsystems. Until their owners register, every slot is empty and the
// interface model goes on as if each call had succeeded.
#include "sys/net/if.h"
#include "sys/sys/libkern.h"

struct if_rts_ops if_rts_hooks;
struct if_svc_ops if_svc_hooks;

// Listener counts, raised and lowered by the routing socket as sockets
// subscribe; a report is only built while its count is non-zero.
int rts_ifdlisteners, rts_ifllisteners, rts_ifflisteners, rts_ifalisteners, rts_ifallisteners,
    rts_iffllisteners, rts_ifvclisteners, rts_ifvplisteners;

void if_rts_ops_register(const struct if_rts_ops *ops)
{
	if (ops)
		if_rts_hooks = *ops;
	else
		memset(&if_rts_hooks, 0, sizeof(if_rts_hooks));
}

void if_svc_ops_register(const struct if_svc_ops *ops)
{
	if (ops)
		if_svc_hooks = *ops;
	else
		memset(&if_svc_hooks, 0, sizeof(if_svc_hooks));
}
