// The subscriber scan of the socket reporters of routes, route tables,
// bindings and next hops.
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"

bool rts_topic_someone_takes(struct rts_topic_list *list, uint8_t af, uint8_t type, uint16_t lr)
{
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic) {
		if (rl->rl_proto != 0 && af != 0 && rl->rl_proto != af)
			continue;
		if (rts_listener_takes(rl, 0, current_rtcb, type, lr, rts_get_scope(0)))
			return true;
	}
	return false;
}
