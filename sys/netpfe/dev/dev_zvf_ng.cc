// The zvf_ng device: VLANs are bridge domains (no per-VLAN lookup key), the
// local next hop's token comes from the multicast-side space, and bridge
// domains and their interface bindings take VXLAN tokens.
#include "sys/netpfe/dev/pfe_device.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

struct bit_vector *vxlan_hw_idx_bmap;
struct bit_vector *vxlan_ifbd_hw_idx_bmap;

int simulation_type;
SYSCTL_DECL(_hw_product);
SYSCTL_INT(_hw_product, OID_AUTO, qmseries_simulation, CTLFLAG_RW, &simulation_type, 0, "BIT Mask for Simulation type");

namespace {

constexpr uint32_t BD_F_NO_TOKEN = 0x1100;
constexpr uint32_t ZVF_MC_NONE = 4096;
constexpr uint8_t IFL_TYPE_IFBD = 64;   // an interface-to-bridge-domain binding

int zvf_ng_vlan_alloc_hw_token(uint32_t *bd_flags, uint32_t *token)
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
		log(LOG_ERR, "%s: Couldn't allocate hardware token %d\n", __func__, (int)t);
		return ENOMEM;
	}
	*token = t;
	return 0;
}

int zvf_ng_vlan_free_hw_token(uint32_t token)
{
	if (token <= 2 || token == HW_TOKEN_VLAN_NONE)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

// A master's first clear bit equal to the space's size: the space is full.
int vxlan_take(struct bit_vector **space, uint32_t size, uint32_t *token, int full_err, const char *full_msg,
    const char *fail_msg)
{
	uint32_t t = pfe_is_replica() ? *token : bit_vector_ffr(*space);
	if (!pfe_is_replica() && t == size) {
		if (full_msg)
			log(LOG_ERR, full_msg, "zvf_ng_get_vxlan_ifbd_hw_token", t);
		*token = HW_TOKEN_VLAN_NONE;
		return full_err;
	}
	int r = bit_vector_set(space, t);
	if (r != 0) {
		if (fail_msg)
			log(LOG_ERR, fail_msg, "zvf_ng_get_vxlan_ifbd_hw_token", t);
		*token = HW_TOKEN_VLAN_NONE;
		return r;
	}
	*token = t;
	return 0;
}

int zvf_ng_vxlan_alloc_hw_token(uint32_t *token)
{
	return vxlan_take(&vxlan_hw_idx_bmap, hw_token_procs->vxlan_hw_token_size, token, EINVAL, nullptr, nullptr);
}

int zvf_ng_ifbd_vxlan_alloc_hw_token(uint32_t *token)
{
	return vxlan_take(&vxlan_ifbd_hw_idx_bmap, hw_token_procs->ifbd_vxlan_hw_token_size, token, ENOMEM,
	    "%s: Max vxlan ifbd hw token reached %u\n", "%s: Couldn't allocate vxlan ifbd hw token %u\n");
}

int zvf_ng_vxlan_free_hw_token(uint32_t token) { return token == 0 ? 0 : bit_vector_reset(&vxlan_hw_idx_bmap, token); }
int zvf_ng_ifbd_vxlan_free_hw_token(uint32_t token)
{
	return token == 0 ? 0 : bit_vector_reset(&vxlan_ifbd_hw_idx_bmap, token);
}

bool zvf_ifl_takes_none(struct ifl_t *ifl)
{
	return es_is_ifl_non_pfe(ifl) || is_pseudo_ifl(ifl) || ifl->ifl_dev->ifd_media.ifm_type == IFM_MEDIA_NOTOKEN;
}

int zvf_ng_ifl_alloc_hw_token(struct ifl_t *ifl, uint32_t *token)
{
	if (ifl == nullptr || token == nullptr)
		return EINVAL;
	if (ifl->ifl_linktype == IFL_TYPE_IFBD) {
		if (pfe_is_replica())
			*token = ifl->ifl_tunnel_token;
		return zvf_ng_ifbd_vxlan_alloc_hw_token(token);
	}
	if (zvf_ifl_takes_none(ifl)) {
		*token = HW_TOKEN_VLAN_NONE;
		return 0;
	}
	uint32_t t;
	if (pfe_is_replica()) {
		t = ifl->ifl_tunnel_token;
		if (t == 0) {
			*token = HW_TOKEN_VLAN_NONE;
			return EINVAL;
		}
		int r = bit_vector_set(&vlan_hw_idx_bmap, t);
		if (r != 0) {
			log(LOG_ERR, "%s: Could not allocate hardware token for IFL (idx=%d)\n", "zvf_ng_rep_ifl_alloc_hw_token",
			    (int)ifl->ifl_index);
			return r;
		}
		*token = t;
		return 0;
	}
	if (pfe_ifl_token_scan(&vlan_hw_idx_bmap, hw_token_procs->ifl_hw_token_top, 3, &t) != 0) {
		log(LOG_ERR, "%s: Hardware token exhausted; IFL (idx=%d)\n", __func__, (int)ifl->ifl_index);
		return ENOBUFS;
	}
	int r = bit_vector_set(&vlan_hw_idx_bmap, t);
	if (r != 0) {
		log(LOG_ERR, "%s: Could not allocate hardware token for IFL (idx=%d), error=%d\n", __func__,
		    (int)ifl->ifl_index, r);
		return r;
	}
	*token = t;
	return 0;
}

int zvf_ng_ifl_free_hw_token(struct ifl_t *ifl, uint32_t token)
{
	if (ifl == nullptr)
		return EINVAL;
	if (ifl->ifl_linktype == IFL_TYPE_IFBD)
		return zvf_ng_ifbd_vxlan_free_hw_token(token);
	if (zvf_ifl_takes_none(ifl) || token == HW_TOKEN_VLAN_NONE || token == 0)
		return 0;
	return bit_vector_reset(&vlan_hw_idx_bmap, token);
}

int zvf_ng_rnh_uc_alloc_hw_token(struct rnh_t *nh, uint32_t *token, int)
{
	return rnh_unicast_alloc_hw_token(nh, token, &mc_hw_idx_bmap);
}

constexpr uint32_t RNH_MSG2_EXTRA_TOKEN = 0x80000000u;   // rnh_msg_words[1]
constexpr uint16_t NHC_FUNC_NO_TOKEN = 17;

// A composite whose function decides: function 17 takes none, function 2
// one more multicast token.
int zvf_ng_mc_extra_token(struct rnh_t *nh)
{
	uint16_t func = rnh_comp_get_func(nh);
	if (func == NHC_FUNC_NO_TOKEN) {
		nh->rnh_hw_id = 0xffffffffu;
		return 0;
	}
	if (func != NHC_FUNC_PLATFORM2)
		return 0;
	uint32_t t = pfe_is_replica() ? nh->rnh_hw_id : bit_vector_ffr(mc_hw_idx_bmap);
	if (bit_vector_set(&mc_hw_idx_bmap, t) != 0) {
		nh->rnh_hw_id = ZVF_MC_NONE;
		log(LOG_ERR, "%s: Token allocation failed for openflow-nh[idx =%d]token = %d\n", "zvf_ng_mc_alloc_hw_token",
		    (int)nh->rnh_index, (int)t);
		return ENOMEM;
	}
	nh->rnh_hw_id = t;
	return 0;
}

int zvf_ng_mc_alloc_hw_token(void *, struct rnh_t *nh)
{
	if (nh == nullptr)
		return EINVAL;
	if (!pfe_rnh_is_flood(nh) && !pfe_rnh_is_l3mc(nh))
		return (nh->rnh_msg_words[1] & RNH_MSG2_EXTRA_TOKEN) ? zvf_ng_mc_extra_token(nh) : 0;
	uint32_t t = pfe_is_replica() ? nh->rnh_hw_id : bit_vector_ffr(mc_hw_idx_bmap);
	if (bit_vector_set(&mc_hw_idx_bmap, t) != 0) {
		nh->rnh_hw_id = pfe_rnh_is_flood(nh) ? 0 : ZVF_MC_NONE;
		log(LOG_ERR, "%s: Token allocation failed for nh[idx =%d]token = %d\n", __func__, (int)nh->rnh_index,
		    (int)t);
		return ENOMEM;
	}
	nh->rnh_hw_id = t;
	return 0;
}

int zvf_ng_mc_free_hw_token(uint32_t, uint16_t, uint32_t token)
{
	if (token == ZVF_MC_NONE || token <= 1 || token == 0xffffffffu)
		return 0;
	return bit_vector_reset(&mc_hw_idx_bmap, token);
}

int zvf_ng_rnh_release_hw_token(uint32_t, uint32_t token, int) { return zvf_ng_mc_free_hw_token(0, 0, token); }

int zvf_ng_ifl_is_non_pfe(struct ifl_t *ifl) { return es_is_ifl_non_pfe(ifl) || is_pseudo_ifl(ifl); }

constexpr struct hw_token_procs_t zvf_ng_hw_token_procs = [] {
	struct hw_token_procs_t p {};
	p.bd_vlan_alloc_hw_token = zvf_ng_vlan_alloc_hw_token;
	p.bd_vlan_free_hw_token = zvf_ng_vlan_free_hw_token;
	p.vxlan_alloc_hw_token = zvf_ng_vxlan_alloc_hw_token;
	p.vxlan_free_hw_token = zvf_ng_vxlan_free_hw_token;
	p.ifbd_vxlan_alloc_hw_token = zvf_ng_ifbd_vxlan_alloc_hw_token;
	p.ifbd_vxlan_free_hw_token = zvf_ng_ifbd_vxlan_free_hw_token;
	p.ifl_alloc_hw_token = zvf_ng_ifl_alloc_hw_token;
	p.ifl_free_hw_token = zvf_ng_ifl_free_hw_token;
	p.rnh_uc_alloc_hw_token = zvf_ng_rnh_uc_alloc_hw_token;
	p.mc_alloc_hw_token = zvf_ng_mc_alloc_hw_token;
	p.mc_free_hw_token = zvf_ng_mc_free_hw_token;
	p.rnh_release_hw_token = zvf_ng_rnh_release_hw_token;
	p.irb_vlan_iif_nhs = 1;
	p.is_ifl_non_pfe = zvf_ng_ifl_is_non_pfe;
	p.vlan_hw_token_size = 4096;
	p.ifl_hw_token_top = 4096;
	p.mc_hw_token_size = 4095;
	p.vxlan_hw_token_size = 8192;
	p.ifbd_vxlan_hw_token_size = 16382;
	return p;
}();

bool zvf_ng_type(uint32_t t)
{
	return t == 87 || t == 133 || (t >= 163 && t <= 167) || t == 170 || t == 171;
}

void zvf_ng_hw_init(void)
{
	const char *fn = "zvf_ng_hw_init";
	const struct hw_token_procs_t *p = hw_token_procs;
	pfe_space_create(&vlan_hw_idx_bmap, p->vlan_hw_token_size, "vlan_hw_idx_bmap", fn);
	pfe_space_reserve(&vlan_hw_idx_bmap, 0, 2, "%s: Could not reserve hardware token %d", fn);
	pfe_space_create(&mc_hw_idx_bmap, p->mc_hw_token_size, "mc_hw_idx_bmap", fn);
	pfe_space_reserve(&mc_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token %d", fn);
	if (zvf_ng_type(qzv_re_type) || (qzv_re_type == 75 && simulation_type == 0x80))
		pfe_space_reserve(&mc_hw_idx_bmap, 1, 1, "%s: Could not reserve hardware token %d", fn);
	if (qzv_vc_get_fabric_mode())
		pfe_space_reserve(&mc_hw_idx_bmap, 2, 33, "%s: Could not reserve hardware token %d", fn);
	pfe_space_create(&vxlan_hw_idx_bmap, p->vxlan_hw_token_size, "vxlan_hw_idx_bmap", fn);
	pfe_space_reserve(&vxlan_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token %d", fn);
	pfe_space_create(&vxlan_ifbd_hw_idx_bmap, p->ifbd_vxlan_hw_token_size, "vxlan_ifbd_hw_idx_bmap", fn);
	pfe_space_reserve(&vxlan_ifbd_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token %d", fn);
}

} // namespace

void zvf_ng_hw_token_init(void *)
{
	bool sim = qzv_re_type == 75 && (simulation_type == 0x80 || simulation_type == 0x200);
	if (!zvf_ng_type(qzv_re_type) && !sim)
		return;
	if (pfe_device_install(&zvf_ng_hw_token_procs) == 0)
		zvf_ng_hw_init();
}

SYSINIT(zvf_ng_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, zvf_ng_hw_token_init, nullptr);
