// What the routing socket gives the network layer's requests and tables,
// which reach it through these tables only: the sender of the message being
// served, and the address listeners the virtual-node tables' watcher joins.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"

extern const struct if_req_rts_ops if_req_rts_hooks = {
	.sender = rts_ifstate_sender_rtsid,
};

extern const struct vn_rts_ops vn_rts_hooks = {
	.ifa_register = rts_ifaregister,
};
