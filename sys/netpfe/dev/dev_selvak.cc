// The selvak device: bridge-domain VLAN and ifl tokens share one space,
// counted apart; local next hops and layer-3 multicast next hops share the
// layer-3 multicast space.
#include "sys/netpfe/dev/pfe_device.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

struct bit_vector *l3_mc_hw_idx_bmap;
int vlan_hw_token_count;
int l3ifl_hw_token_count;

namespace {

constexpr uint32_t BD_F_NO_TOKEN = 0x100;
constexpr uint32_t SELVAK_MC_SIZE = 8192;

int selvak_vlan_alloc_hw_token(uint32_t *bd_flags, uint32_t *token)
{
	if (bd_flags == nullptr || token == nullptr)
		return EINVAL;
	if (*bd_flags & BD_F_NO_TOKEN) {
		*token = HW_TOKEN_VLAN_NONE;
		return 0;
	}
	uint32_t t = pfe_is_replica() ? *token : bit_vector_ffr(vlan_hw_idx_bmap);
	if (bit_vector_set(&vlan_hw_idx_bmap, t) != 0) {
		*token = HW_TOKEN_VLAN_NONE;
		log(LOG_ERR, "%s: Couldn't allocate hardware token %lu vlan(HW tkn cnt):%d l3ifl(HW tkn cnt):%d\n", __func__,
		    (unsigned long)t, vlan_hw_token_count, l3ifl_hw_token_count);
		return ENOMEM;
	}
	vlan_hw_token_count++;
	*token = t;
	return 0;
}

int selvak_vlan_free_hw_token(uint32_t token)
{
	if (token == HW_TOKEN_VLAN_NONE || token == 0)
		return 0;
	vlan_hw_token_count--;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

bool selvak_ifl_takes_none(struct ifl_t *ifl)
{
	return es_is_ifl_non_pfe(ifl) || ifl->ifl_dev->ifd_media.ifm_type == IFM_MEDIA_NOTOKEN;
}

int selvak_ifl_alloc_hw_token(struct ifl_t *ifl, uint32_t *token)
{
	if (ifl == nullptr || token == nullptr)
		return EINVAL;
	if (selvak_ifl_takes_none(ifl)) {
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
	} else if (pfe_ifl_token_scan(&vlan_hw_idx_bmap, hw_token_procs->ifl_hw_token_top, 1, &t) != 0) {
		log(LOG_ERR, "%s: Hardware token exhausted vlan(HW tkn cnt):%d l3ifl(HW tkn cnt):%d\n", __func__,
		    vlan_hw_token_count, l3ifl_hw_token_count);
		return ENOBUFS;
	}
	int r = bit_vector_set(&vlan_hw_idx_bmap, t);
	if (r != 0) {
		*token = HW_TOKEN_IFL_NONE;
		log(LOG_ERR, "%s: could not allocate hardware token vlan(HW tkn cnt):%d l3ifl(HW tkn cnt):%d\n", __func__,
		    vlan_hw_token_count, l3ifl_hw_token_count);
		return r;
	}
	l3ifl_hw_token_count++;
	*token = t;
	return 0;
}

int selvak_ifl_free_hw_token(struct ifl_t *ifl, uint32_t token)
{
	if (ifl == nullptr)
		return EINVAL;
	if (selvak_ifl_takes_none(ifl) || token == HW_TOKEN_IFL_NONE || token == 0)
		return 0;
	l3ifl_hw_token_count--;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

int selvak_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return rnh_unicast_alloc_hw_token(nh, token, &l3_mc_hw_idx_bmap);
}

int selvak_mc_alloc_hw_token(void *, struct rnh_t *nh)
{
	if (nh == nullptr)
		return EINVAL;
	if (!pfe_rnh_is_flood(nh) && !pfe_rnh_is_l3mc(nh))
		return 0;
	uint32_t t = pfe_is_replica() ? nh->rnh_hw_id : bit_vector_ffr(l3_mc_hw_idx_bmap);
	if (bit_vector_set(&l3_mc_hw_idx_bmap, t) != 0) {
		log(LOG_ERR, "%s: token allocation failed: %lu\n", "selvak_l3_mc_alloc_hw_token", (unsigned long)t);
		nh->rnh_hw_id = 0;
		return ENOMEM;
	}
	nh->rnh_hw_id = t;
	return 0;
}

// Tokens 0 and 1 are reserved; one past the space is only logged.
void selvak_mc_token_clear(uint32_t token, uint32_t index, const char *msg, const char *fn)
{
	if (token >= SELVAK_MC_SIZE)
		log(LOG_ERR, msg, fn, (int)index, token);
	else if (token > 1)
		bit_vector_reset(&l3_mc_hw_idx_bmap, token);
}

int selvak_mc_free_hw_token(uint32_t index, uint16_t, uint32_t token)
{
	selvak_mc_token_clear(token, index, "%s: Wrong tokens freed: nh %d, token 0x%x\n", __func__);
	return 0;
}

int selvak_rnh_release_hw_token(uint32_t index, uint32_t token, int)
{
	selvak_mc_token_clear(token, index, "%s: Wrong token for free: nh (id=%d), token 0x%x\n", __func__);
	return 0;
}

constexpr struct hw_token_procs_t selvak_hw_token_procs = [] {
	struct hw_token_procs_t p {};
	p.bd_vlan_alloc_hw_token = selvak_vlan_alloc_hw_token;
	p.bd_vlan_free_hw_token = selvak_vlan_free_hw_token;
	p.ifl_alloc_hw_token = selvak_ifl_alloc_hw_token;
	p.ifl_free_hw_token = selvak_ifl_free_hw_token;
	p.rnh_uc_alloc_hw_token = selvak_rnh_uc_alloc_hw_token;
	p.mc_alloc_hw_token = selvak_mc_alloc_hw_token;
	p.mc_free_hw_token = selvak_mc_free_hw_token;
	p.rnh_release_hw_token = selvak_rnh_release_hw_token;
	p.irb_vlan_iif_nhs = 1;
	p.vlan_hw_token_size = 4096;
	p.ifl_hw_token_top = 4096;
	p.mc_hw_token_size = SELVAK_MC_SIZE;
	return p;
}();

void selvak_reset(void) { vlan_hw_token_count = l3ifl_hw_token_count = 0; }

void selvak_hw_init(void)
{
	const char *fn = "selvak_hw_init";
	const struct hw_token_procs_t *p = hw_token_procs;
	pfe_space_create(&vlan_hw_idx_bmap, p->vlan_hw_token_size, "vlan_hw_idx_bmap", fn);
	pfe_space_reserve(&vlan_hw_idx_bmap, 0, 2, "%s: Could not reserve hardware token %d", fn);
	pfe_space_create(&l3_mc_hw_idx_bmap, p->mc_hw_token_size, "l3_mc_hw_idx_bmap", fn);
	pfe_space_reserve(&l3_mc_hw_idx_bmap, 0, 1, "%s: Could not reserve hardware token %d", fn);
}

} // namespace

bool selvak_l3_mc_token(uint32_t token) { return token < SELVAK_MC_SIZE; }

void selvak_hw_token_init(void *)
{
	if (!((qzv_re_type >= 151 && qzv_re_type <= 157) || qzv_re_type == 162))
		return;
	if (pfe_device_install(&selvak_hw_token_procs, selvak_reset) == 0)
		selvak_hw_init();
}

SYSINIT(selvak_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, selvak_hw_token_init, nullptr);
