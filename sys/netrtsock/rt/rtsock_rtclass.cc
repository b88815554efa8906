// The route-class topic (subscription bit 21): every name-table entry's
// add, pending delete and delete told to daemons as the name-table message
// (type 28), without object filtering.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

// Fans each name-table change out to registered callbacks, and supplies the callback that turns a
// change into a message for one topic list. Registering the topic puts rts_rtclass_reporter in the
// table with that list as its argument. rts_rtclass_report then calls slots 0 to
// rts_rtclass_listeners - 1 in order, so the used slots must stay packed at the front and the
// count must change together with the table.
int rts_rtclass_listeners;   // Giant

namespace {

rts_listener<rts_rtclass_listener_fn> rts_rtclass_reporters[RTS_MAX_LISTENERS];   // Giant

int topic_rtclass_register(int unregister, struct rts_topic_list *list)
{
	return rts_rtclass_register(unregister, rts_rtclass_reporter, list);
}

void rts_rtclass_init(void *) { rts_topic_register[RTS_TOPIC_RTCLASS] = topic_rtclass_register; }

} // namespace

int rts_rtclass_register(int unregister, rts_rtclass_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_rtclass_reporters, &rts_rtclass_listeners, unregister, cb, arg);
}

void rts_rtclass_report(int op, uint8_t kind, const struct ntbl_entry *e)
{
	for (int i = 0; i < rts_rtclass_listeners; i++)
		rts_rtclass_reporters[i].cb(rts_rtclass_reporters[i].arg, op, kind, e);
}

void rts_rtclass_reporter(void *arg, int op, uint8_t kind, const struct ntbl_entry *e)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	struct mbuf *chain = nullptr;
	if (rts_ntblmput(op, 0, kind, e->id, e->name, e->datalen, e->data, e->ntble_flags, &chain) != 0 ||
	    chain == nullptr) {
		// Nothing can be queued after an error or an empty chain, so the list's sequence is moved
		// on instead; the change is not tried again here.
		rts_bumpseq(list, 0, RTS_TYPE_NTBL);
		return;
	}
	rts_input_idl(chain, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
}

SYSINIT(rts_rtclass, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rtclass_init, nullptr);
