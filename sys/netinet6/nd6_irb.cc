// Neighbours of an IRB family: the member unit each was last heard behind,
// and their verification when that member goes down or their MAC moves.
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet6/nd6.h"

void (*nd6_nh_watcher)(int op, struct rnh_t *nh);

uint32_t nd6_rcv_l2ifl(const struct iff_t *iff, struct mbuf *m)
{
	return iff != nullptr && irb_family_hooks.is_irb(iff->iff_ifl) ? irb_family_hooks.rcv_l2idx(m) : 0;
}

int nd6_set_underlying_iflindex(struct rnh_t *nh, uint32_t index)
{
	return irb_nh_set_l2ifl(nh, index, (nh->rnh_kflags & RNHKF_IS_TAG) != 0);
}

void nd6_set_l2ifl(struct ndnh *nn, uint32_t l2ifl_index)
{
	// Only IRB families name a layer-2 unit.
	if (nn == nullptr || l2ifl_index == 0)
		return;
	if (nd6_set_underlying_iflindex(&nn->nn_rnh, l2ifl_index) == IRB_L2IFL_CHANGED && nd6_nh_watcher != nullptr)
		nd6_nh_watcher(RNH_OP_CHANGE, &nn->nn_rnh);
}

int nd6_process_l2ifl_up(struct ndnh *nn) { return nn != nullptr && (nn->nn_rnh.rnh_flags & ND6_NHF_PERM) ? 1 : 0; }

int nd6_process_l2ifl_down(struct ndnh *nn, int report)
{
	if (nn == nullptr || (nn->nn_rnh.rnh_flags & ND6_NHF_PERM))
		return 1;
	nn->nn_rnh.rnh_sec_ifl_index = 0;
	if (report)
		rnh_selective_change(&nn->nn_rnh, ifstate_all_clients_mask);
	return nd6_process_mac_move(nn);
}

int nd6_process_mac_move(struct ndnh *nn)
{
	if (nn->nn_rnh.rnh_type != RNH_UNICAST || (nn->nn_rnh.rnh_flags & ND6_NHF_PERM))
		return 0;
	// Verified again at the next timer run: unicast probes, then the entry
	// fails when nobody answers.
	if (nn->nn_state == ND6_LLINFO_REACHABLE || nn->nn_state == ND6_LLINFO_STALE ||
	    nn->nn_state == ND6_LLINFO_DELAY) {
		nn->nn_state = ND6_LLINFO_DELAY;
		uint32_t soon = nd6_uptime() + 1;
		if (nn->nn_expire == 0 || nn->nn_expire > soon)
			nn->nn_expire = soon;
	}
	return 0;
}

// The one-second timer picks the entries up: nothing to re-arm.
void nd6_l2ifl_down_post_process(void) {}
