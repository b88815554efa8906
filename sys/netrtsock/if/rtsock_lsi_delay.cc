// The wait of a deleted label-switched unit's key: a node on the unit's
// ifstate record that completes once no client has anything of the record
// left to read, so the key is not given again before every client has
// seen the unit go.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"

namespace {

constexpr uint8_t SUBS_LSI_DELAY_UNREF = 35;

struct lsi_wait_node {
	struct rts_substruct_node node;   // first: the chain hands this back (and frees it)
	void (*done)(void *);
	void *arg;
};

void lsi_delay_unref_op_done(struct rts_substruct_node *n, int, int)
{
	auto *w = reinterpret_cast<struct lsi_wait_node *>(n);
	if (w->done == nullptr)
		return;
	void (*done)(void *) = w->done;
	w->done = nullptr;
	done(w->arg);
}

int lsi_wait_delete_read(struct ifl_t *ifl, void (*done)(void *), void *arg)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (ifs == nullptr || rts_substruct_list(ifs) == nullptr)
		return ENOENT;
	auto *w = static_cast<struct lsi_wait_node *>(malloc(sizeof(struct lsi_wait_node), M_IFSTATE, M_WAITOK | M_ZERO));
	rts_subs_node_follow_owner(&w->node, SUBS_LSI_DELAY_UNREF, lsi_delay_unref_op_done);
	w->done = done;
	w->arg = arg;
	(void)rts_ifstate_substruct_request(ifs, &w->node, 1);
	return 0;
}

void rts_lsi_delay_init(void *) { lsi_ifstate_hooks.wait_delete_read = lsi_wait_delete_read; }

} // namespace

SYSINIT(rts_lsi_delay, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_lsi_delay_init, nullptr);
