// Common hardware-token operations: the installed device table, the token
// spaces every device type shares, and the unicast next-hop token.
#include "sys/netpfe/pfe_device.h"

#include "sys/net/if.h"
#include "sys/net/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const struct hw_token_procs_t *hw_token_procs;

struct bit_vector *vlan_hw_idx_bmap;
struct bit_vector *rnh_hw_idx_bmap;
struct bit_vector *mc_hw_idx_bmap;

int rnh_token_total_count;
int rnh_token_tunnel_count;

namespace {

// A space of maximum 0 is one the device does not have.
struct bit_vector *space_create(uint32_t size, const char *name, const char *fn)
{
	if (size == 0)
		return nullptr;
	struct bit_vector *v = bit_vector_init(size);
	if (v == nullptr)
		panic("%s: Could not create %s", fn, name);
	return v;
}

// Next-hop delete returns the token of a next hop that never reached the
// forwarding engines through the table's release slot.
void nh_token_release(uint32_t index, uint32_t token, int tunnel)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	if (p && p->rnh_release_hw_token && token != HW_TOKEN_RNH_NONE)
		p->rnh_release_hw_token(index, token, tunnel);
}

void release_hook_set(bool on)
{
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.hw_token_release = on ? nh_token_release : nullptr;
	rnh_kind_ops_register(&k);
}

} // namespace

int pfe_device_install(const struct hw_token_procs_t *procs)
{
	if (procs == nullptr)
		return EINVAL;
	if (hw_token_procs != nullptr)
		return EBUSY;
	hw_token_procs = procs;
	vlan_hw_idx_bmap = space_create(procs->vlan_hw_token_size, "vlan_hw_idx_bmap", __func__);
	rnh_hw_idx_bmap = space_create(procs->rnh_hw_token_size, "rnh_hw_idx_bmap", __func__);
	mc_hw_idx_bmap = space_create(procs->mc_hw_token_size, "mc_hw_idx_bmap", __func__);
	// Token 0 of the next-hop space means "no token".
	if (rnh_hw_idx_bmap && bit_vector_set(&rnh_hw_idx_bmap, 0) != 0)
		panic("%s: Could not reserve hardware token", __func__);
	if (procs->rnh_release_hw_token)
		release_hook_set(true);
	return 0;
}

void pfe_device_uninstall(void)
{
	bit_vector_free(vlan_hw_idx_bmap);
	bit_vector_free(rnh_hw_idx_bmap);
	bit_vector_free(mc_hw_idx_bmap);
	vlan_hw_idx_bmap = rnh_hw_idx_bmap = mc_hw_idx_bmap = nullptr;
	rnh_token_total_count = rnh_token_tunnel_count = 0;
	if (rnh_kind_hooks.hw_token_release == nh_token_release)
		release_hook_set(false);
	hw_token_procs = nullptr;
}

int pfe_token_take(struct bit_vector **space, uint32_t *token)
{
	*token = 0;
	if (space == nullptr || *space == nullptr)
		return ENOMEM;
	uint32_t t = bit_vector_ffr(*space);
	// A full space yields its maximum, which the set refuses.
	if (bit_vector_set(space, t) != 0)
		return ENOMEM;
	*token = t;
	return 0;
}

int pfe_token_give(struct bit_vector **space, uint32_t token)
{
	if (space == nullptr || *space == nullptr || !bit_vector_isset(*space, token))
		return EINVAL;
	bit_vector_reset(space, token);
	return 0;
}

int rnh_unicast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, struct bit_vector **space)
{
	if (nh == nullptr || token == nullptr)
		return EINVAL;
	if (!(nh->rnh_fwd_flags & RNH_FWD_HW_TOKEN))
		return 0;
	uint32_t t;
	if (rnh_is_replicated()) {
		// A replica takes the token the master chose, never its own.
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (cb == nullptr || cb->rtcb_type == 7) {
			*token = nh->rnh_hw_id;
			return 0;
		}
		struct thread *td = curthread;
		bool intr = td && (td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD));
		t = 0;
		if (!intr && cb->rtcb_addi_present) {
			VASSERT(cb->rtcb_addi && cb->rtcb_type == RTCB_TYPE_NH);
			t = cb->rtcb_addi[ADDI_HW_ID].value;
		}
		if (t == 0) {
			log(LOG_ERR, "\n%s: Hw token is 0 for rnh (id=%d)", __func__, (int)nh->rnh_index);
			*token = 0;
			return EINVAL;
		}
	} else {
		t = space && *space ? bit_vector_ffr(*space) : 0;
	}
	if (space == nullptr || *space == nullptr || bit_vector_set(space, t) != 0) {
		log(LOG_ERR, "\n%s: Token allocation failed for rnh (id=%d), hw token 0x%x", __func__,
		    (int)nh->rnh_index, t);
		*token = 0;
		return ENOMEM;
	}
	*token = t;
	return 0;
}

int es_rnh_subnh_change_request(struct rnh_t *nh, struct rnh_t *found, const uint32_t *req_index)
{
	if (nh == nullptr || req_index == nullptr)
		return EINVAL;
	if (*req_index != 0 && found == nullptr)
		return EINVAL;
	nh->rnh_subnh_index = *req_index;
	return 0;
}

int es_is_nh_non_pfe(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr ||
	    nh->rnh_iff->iff_ifl->ifl_dev == nullptr)
		return 0;
	// The management ports live on the routing engine itself.
	static const char *const mgmt[] = {"me", "vme", "bme"};
	const char *name = nh->rnh_iff->iff_ifl->ifl_dev->ifd_name;
	for (const char *m : mgmt)
		if (strncmp(name, m, strlen(m)) == 0)
			return 1;
	return 0;
}

uint32_t get_sw_inst_id(void) { return 0; }

uint32_t pfe_nh_msg_token(const struct rnh_t *nh, const struct ifl_t *ifl)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	if (p && ifl && nh->rnh_iff && p->is_ts_supported_for_tunneltype && p->iff_get_ts_hw_token &&
	    p->is_ts_supported_for_tunneltype(ifl)) {
		uint32_t ts = 0;
		if (p->iff_get_ts_hw_token(ifl, nh->rnh_iff, &ts) == 0)
			return ts;
	}
	return nh->rnh_hw_id;
}
