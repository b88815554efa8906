// The route-table topic as the tunnel kinds reach it: each tunnel unit
// watches the table its destination lives in.
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"

const struct tun_rts_ops tun_rts_hooks = { rts_rtbregister };
