// The route-table topic as the tunnel kinds reach it: each tunnel unit
// watches the table its destination lives in. And the xt units' token
// records on their ifstate records.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

namespace {

// The token update record: the chain owns it once requested and frees it
// when every client has read it.
struct xt_token_subs {
	struct rts_substruct_node node;   // first
	uint8_t type;                     // 26
	uint8_t one;
	struct ifl_t *ifl;
	struct xt_token_info info;
};

void xt_tunnel_token_update_done(struct rts_substruct_node *, int, int) {}

bool xt_token_update(struct ifl_t *ifl, const struct xt_token_info *info)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (ifs == nullptr || rts_substruct_list(ifs) == nullptr)
		return false;
	auto *s = static_cast<struct xt_token_subs *>(malloc(sizeof(struct xt_token_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return false;
	s->node.kind = XT_TOKEN_SUBS_KIND;
	s->node.rts_subs_op_done = xt_tunnel_token_update_done;
	s->node.release_when_live = 1;
	s->node.engines_only = 1;   // a daemon hears the unit, not its token
	s->node.live = info->op != 3;
	s->type = XT_TOKEN_SUBS_KIND;
	s->one = 1;
	s->ifl = ifl;
	s->info = *info;
	if (rts_ifstate_substruct_request(ifs, &s->node, info->op) != 0) {
		free(s, M_IFSTATE);
		return false;
	}
	return true;
}

} // namespace

const struct tun_rts_ops tun_rts_hooks = { rts_rtbregister, xt_token_update };

const struct xt_token_info *rts_xt_token_of(const struct rts_substruct_node *n)
{
	return n != nullptr && n->kind == XT_TOKEN_SUBS_KIND ? &reinterpret_cast<const struct xt_token_subs *>(n)->info
							      : nullptr;
}
