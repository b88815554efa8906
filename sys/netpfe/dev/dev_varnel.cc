// The varnel device: VLANs, layer-3 units, next hops and multicast objects
// numbered from three flat spaces. Next-hop tokens are released at once.
#include "sys/netpfe/dev/pfe_device.h"

#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

namespace {

int varnel_vlan_alloc_hw_token(void *vreq, uint32_t *token)
{
	if (vreq == nullptr || token == nullptr)
		return EINVAL;
	return pfe_vlan_alloc(static_cast<const struct hw_vlan_req *>(vreq), token, &vlan_hw_idx_bmap, false,
	    __func__);
}

int varnel_vlan_free_hw_token(void *, uint32_t token)
{
	if (token == HW_TOKEN_VLAN_NONE || token == 0)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

// The VLAN takes a fresh token: the one it holds (none: 0xffff) goes first.
int varnel_vlan_change_hw_token(void *vreq, uint16_t, uint32_t *token)
{
	if (vreq == nullptr || token == nullptr)
		return EINVAL;
	int r = varnel_vlan_free_hw_token(vreq, *token);
	if (r == 0)
		r = varnel_vlan_alloc_hw_token(vreq, token);
	if (r != 0)
		*token = HW_TOKEN_VLAN_NONE;
	return r;
}

int varnel_vlan_keyinit(void *vreq, uint8_t *key, uint32_t namelen)
{
	return pfe_vlan_keyinit(static_cast<const struct hw_vlan_req *>(vreq), key, namelen, true);
}

int varnel_ifl_alloc_hw_token(struct ifl_t *ifl, uint32_t *token)
{
	if (es_is_ifl_non_pfe(ifl)) {
		*token = HW_TOKEN_IFL_NONE;
		return 0;
	}
	uint32_t t;
	if (pfe_is_replica()) {
		t = ifl->ifl_tunnel_token;
		if (t == 0) {
			*token = HW_TOKEN_IFL_NONE;
			return EINVAL;
		}
		int r = bit_vector_set(&vlan_hw_idx_bmap, t);
		if (r == 0)
			*token = t;
		return r;
	}
	if (pfe_ifl_token_scan(&vlan_hw_idx_bmap, hw_token_procs->ifl_hw_token_top, 1, &t) != 0) {
		*token = HW_TOKEN_IFL_NONE;
		log(LOG_ERR, "%s: could not allocate hardware token, hardware token exhausted\n", __func__);
		return ENODEV;
	}
	int r = bit_vector_set(&vlan_hw_idx_bmap, t);
	if (r != 0) {
		*token = HW_TOKEN_IFL_NONE;
		log(LOG_ERR, "%s: could not allocate hardware token", __func__);
		return r;
	}
	*token = t;
	return 0;
}

int varnel_ifl_free_hw_token(struct ifl_t *ifl, uint32_t token)
{
	if (es_is_ifl_non_pfe(ifl) || token == HW_TOKEN_VLAN_NONE || token == 0 || token == HW_TOKEN_IFL_NONE)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

int varnel_rnh_alloc_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		if (pfe_is_replica())
			rnh_token_total_count++;
		return 0;
	}
	uint32_t t;
	if (pfe_is_replica()) {
		bool keep;
		if (!pfe_rep_rnh_token(nh, &t, &keep) || (t == 0 && !keep)) {
			if (nh->rnh_af != AF_PROTO_INET6)
				panic("%s: no rnh hw id on backup for idx [%u] type [%u] af [%u]",
				    "varnel_rep_rnh_alloc_hw_token", nh->rnh_index, nh->rnh_type, nh->rnh_af);
			*token = 0;
			rnh_token_total_count++;
			return 0;
		}
		if (keep) {
			*token = t;
			rnh_token_total_count++;
			return 0;
		}
	} else {
		t = bit_vector_ffr(rnh_hw_idx_bmap);
	}
	int r = bit_vector_set(&rnh_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "%s: token alloc internal error %d for nhindex %d, total rnh tokens = %d\n", __func__, r,
		    (int)nh->rnh_index, rnh_token_total_count);
		return r;
	}
	*token = t;
	rnh_token_total_count++;
	return 0;
}

int varnel_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int) { return varnel_rnh_alloc_hw_token(nh, token); }
int varnel_rnh_bcast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return varnel_rnh_alloc_hw_token(nh, token);
}

int varnel_rnh_change_hw_token(struct rnh_t *nh, uint32_t *token)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	if (nh->rnh_hw_id != 0) {
		*token = nh->rnh_hw_id;
		return 0;
	}
	int r = varnel_rnh_alloc_hw_token(nh, token);
	if (r != 0)
		log(LOG_ERR, "%s: token change failed with error %d token 0x%x rnh_index %d total rnh tokens = %d\n",
		    __func__, r, *token, (int)nh->rnh_index, rnh_token_total_count);
	return r;
}

int varnel_rnh_uc_change_hw_token(struct rnh_t *nh, uint32_t *token, int) { return varnel_rnh_change_hw_token(nh, token); }
int varnel_rnh_bcast_change_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return varnel_rnh_change_hw_token(nh, token);
}

int varnel_rnh_free_hw_token(struct rnh_t *nh)
{
	uint32_t t = nh->rnh_hw_id;
	if (t == 0)
		return 0;
	nh->rnh_hw_id = 0;
	int r = bit_vector_reset(&rnh_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "%s: token free failed with error %d token 0x%x rnh_index %d total rnh tokens = %d\n",
		    __func__, r, t, (int)nh->rnh_index, rnh_token_total_count);
		return r;
	}
	rnh_token_total_count--;
	return 0;
}

int varnel_rnh_uc_free_hw_token(struct rnh_t *nh) { return varnel_rnh_free_hw_token(nh); }
int varnel_rnh_bcast_free_hw_token(struct rnh_t *nh, int, uint32_t) { return varnel_rnh_free_hw_token(nh); }

int varnel_mc_alloc_hw_token(void *nhreq, struct rnh_t *nh)
{
	return pfe_mc_alloc_flat(static_cast<const struct hw_mc_req *>(nhreq), nh, &mc_hw_idx_bmap);
}

int varnel_mc_free_hw_token(uint32_t, uint16_t, uint32_t token)
{
	if (token == HW_TOKEN_MC_NONE)
		return 0;
	return bit_vector_reset(&mc_hw_idx_bmap, token);
}

int varnelw_is_ts_supported_for_tunneltype(const struct ifl_t *ifl) { return gre_is_ts_supported_for_tunneltype(ifl); }

int varnelw_iff_get_ts_hw_token(const struct ifl_t *ifl, const struct iff_t *iff, uint32_t *token)
{
	return gre_iff_get_ts_hw_token(__func__, ifl, iff, token);
}

constexpr struct hw_token_procs_t varnel_hw_token_procs = [] {
	struct hw_token_procs_t p {};
	p.vlan_alloc_hw_token = varnel_vlan_alloc_hw_token;
	p.vlan_change_hw_token = varnel_vlan_change_hw_token;
	p.vlan_free_hw_token = varnel_vlan_free_hw_token;
	p.vlan_keyinit = varnel_vlan_keyinit;
	p.ifl_alloc_hw_token = varnel_ifl_alloc_hw_token;
	p.ifl_free_hw_token = varnel_ifl_free_hw_token;
	p.is_ts_supported_for_tunneltype = varnelw_is_ts_supported_for_tunneltype;
	p.iff_get_ts_hw_token = varnelw_iff_get_ts_hw_token;
	p.rnh_uc_alloc_hw_token = varnel_rnh_uc_alloc_hw_token;
	p.rnh_bcast_alloc_hw_token = varnel_rnh_bcast_alloc_hw_token;
	p.rnh_uc_change_hw_token = varnel_rnh_uc_change_hw_token;
	p.rnh_bcast_change_hw_token = varnel_rnh_bcast_change_hw_token;
	p.rnh_uc_free_hw_token = varnel_rnh_uc_free_hw_token;
	p.rnh_bcast_free_hw_token = varnel_rnh_bcast_free_hw_token;
	p.mc_alloc_hw_token = varnel_mc_alloc_hw_token;
	p.mc_free_hw_token = varnel_mc_free_hw_token;
	p.rnh_subnh_change = varnel_rnh_subnh_change;
	p.rnh_subnh_hw_token_change = varnel_rnh_subnh_hw_token_change;
	p.is_ifl_non_pfe = es_is_ifl_non_pfe;
	p.vlan_hw_token_size = 4095;
	p.ifl_hw_token_top = 4095;
	p.rnh_hw_token_size = 4095;
	p.mc_hw_token_size = 4095;
	return p;
}();

void varnel_hw_init(void)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	pfe_space_create(&vlan_hw_idx_bmap, p->vlan_hw_token_size, "vlan_hw_idx_bmap", __func__);
	pfe_space_reserve(&vlan_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token", __func__);
	pfe_space_create(&rnh_hw_idx_bmap, p->rnh_hw_token_size, "rnh_hw_idx_bmap", __func__);
	pfe_space_reserve(&rnh_hw_idx_bmap, 0, 0, "%s: Could not reserve NH hardware token", __func__);
	pfe_space_create(&mc_hw_idx_bmap, p->mc_hw_token_size, "mc_hw_idx_bmap", __func__);
}

} // namespace

void varnel_hw_token_init(void *)
{
	if (qzv_re_type != 31)
		return;
	if (pfe_device_install(&varnel_hw_token_procs) == 0)
		varnel_hw_init();
}

SYSINIT(varnel_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, varnel_hw_token_init, nullptr);
