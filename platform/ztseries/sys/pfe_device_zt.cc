// The board's forwarding ASIC as a token device: next hops take tokens
// from the shared next-hop space, replaced broadcast tokens wait for the
// peers' acknowledgement, and the VLAN, layer-3 and multicast spaces are
// sized for a 4K-entry table. Installed at CONFIGURE, before any request.
#include "sys/netpfe/pfe_device.h"
#include "sys/net/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint32_t ZT_TOKEN_SPACE = 4095;

int zt_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	if (es_is_nh_non_pfe(nh))
		return 0;
	uint32_t before = *token;
	int r = rnh_unicast_alloc_hw_token(nh, token, &rnh_hw_idx_bmap);
	if (r == 0 && *token != 0 && *token != before)
		rnh_token_total_count++;
	return r;
}

int zt_rnh_release_hw_token(uint32_t, uint32_t token, int tunnel)
{
	if (token == 0 || pfe_token_give(&rnh_hw_idx_bmap, token) != 0)
		return EINVAL;
	rnh_token_total_count--;
	if (tunnel)
		rnh_token_tunnel_count--;
	return 0;
}

int zt_rnh_uc_free_hw_token(struct rnh_t *nh)
{
	int r = zt_rnh_release_hw_token(nh->rnh_index, nh->rnh_hw_id, 0);
	if (r == 0)
		nh->rnh_hw_id = 0;
	return r;
}

// Forwarding engines may still use the old token: queue it.
int zt_rnh_bcast_free_hw_token(struct rnh_t *nh, int, uint32_t)
{
	if (nh->rnh_hw_id == 0)
		return 0;
	return es_rnh_token_usedlist_add(nh);
}

int zt_rnh_ifstate_process_ack(struct rnh_t *nh)
{
	es_rnh_token_usedlist_cleanup(nh->rnh_index);
	return 0;
}

constexpr struct hw_token_procs_t zt_hw_token_procs = [] {
	struct hw_token_procs_t p {};
	p.rnh_uc_alloc_hw_token = zt_rnh_uc_alloc_hw_token;
	p.rnh_uc_free_hw_token = zt_rnh_uc_free_hw_token;
	p.rnh_bcast_free_hw_token = zt_rnh_bcast_free_hw_token;
	p.rnh_release_hw_token = zt_rnh_release_hw_token;
	p.rnh_ifstate_process_ack = zt_rnh_ifstate_process_ack;
	p.vlan_hw_token_size = ZT_TOKEN_SPACE;
	p.ifl_hw_token_top = ZT_TOKEN_SPACE;
	p.rnh_hw_token_size = ZT_TOKEN_SPACE;
	p.mc_hw_token_size = ZT_TOKEN_SPACE;
	return p;
}();

void ztseries_hw_token_init(void *) { pfe_device_install(&zt_hw_token_procs); }

} // namespace

SYSINIT(ztseries_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, ztseries_hw_token_init, nullptr);
