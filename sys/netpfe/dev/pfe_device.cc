// Common hardware-token operations: the installed device table, the token
// spaces every device type shares, and the unicast next-hop token.
#include "sys/netpfe/dev/pfe_device.h"

#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/nexthop/rnh_indr.h"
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

// Spaces made by pfe_space_create, freed on uninstall.
constexpr int PFE_MAX_SPACES = 16;
struct bit_vector **pfe_spaces[PFE_MAX_SPACES];
int pfe_nspaces;
void (*pfe_reset)(void);

// A deleted next hop that no peer uses any more returns its token, and the
// tokens still queued under its index, through the table's release slot.
void nh_token_release(uint32_t index, uint32_t token, int tunnel)
{
	const struct hw_token_procs_t *p = hw_token_procs;
	if (p && p->rnh_release_hw_token && token != HW_TOKEN_RNH_NONE)
		p->rnh_release_hw_token(index, token, tunnel);
	es_rnh_token_usedlist_cleanup(index);
}

void release_hook_set(bool on)
{
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.hw_token_release = on ? nh_token_release : nullptr;
	rnh_kind_ops_register(&k);
}

} // namespace

void pfe_space_create(struct bit_vector **space, uint32_t size, const char *name, const char *fn)
{
	*space = nullptr;
	if (size == 0)
		return;
	*space = bit_vector_init(size);
	if (*space == nullptr)
		panic("%s: Could not create %s", fn, name);
	for (int i = 0; i < pfe_nspaces; i++)
		if (pfe_spaces[i] == space)
			return;
	if (pfe_nspaces == PFE_MAX_SPACES)
		panic("%s: too many token spaces", fn);
	pfe_spaces[pfe_nspaces++] = space;
}

void pfe_space_reserve(struct bit_vector **space, uint32_t first, uint32_t last, const char *msg,
    const char *fn)
{
	for (uint32_t t = first; t <= last; t++)
		if (bit_vector_set(space, t) != 0)
			panic(msg, fn, (int)t);
}

int pfe_device_install(const struct hw_token_procs_t *procs, void (*reset)(void))
{
	if (procs == nullptr)
		return EINVAL;
	if (hw_token_procs != nullptr)
		return EBUSY;
	hw_token_procs = procs;
	pfe_reset = reset;
	if (procs->rnh_release_hw_token)
		release_hook_set(true);
	return 0;
}

void pfe_device_uninstall(void)
{
	if (pfe_reset)
		pfe_reset();
	pfe_reset = nullptr;
	for (int i = 0; i < pfe_nspaces; i++) {
		bit_vector_free(*pfe_spaces[i]);
		*pfe_spaces[i] = nullptr;
	}
	pfe_nspaces = 0;
	rnh_token_total_count = rnh_token_tunnel_count = 0;
	if (rnh_kind_hooks.hw_token_release == nh_token_release)
		release_hook_set(false);
	hw_token_procs = nullptr;
}

bool pfe_in_intr(void)
{
	struct thread *td = curthread;
	return td && (td->td_intr_nesting_level != 0 || (td->td_pflags & TDP_ITHREAD));
}

bool pfe_is_replica(void) { return rnh_is_replicated(); }

bool pfe_rep_token(uint8_t kind, uint32_t entry, uint32_t *token)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (pfe_in_intr() || cb == nullptr || !cb->rtcb_addi_present)
		return false;
	if (cb->rtcb_addi == nullptr || cb->rtcb_type != kind) {
		const char *what = kind == RTCB_KIND_LOCAL ? "addi && current_rtcb->rtcb_type == 8"
		    : kind == RTCB_KIND_TS                 ? "addi && current_rtcb->rtcb_type == 7"
							   : "addi && current_rtcb->rtcb_type == 2";
		panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
	}
	*token = cb->rtcb_addi[entry].value;
	return true;
}

bool pfe_rep_rnh_token(const struct rnh_t *nh, uint32_t *token, bool *keep)
{
	*keep = false;
	*token = 0;
	if (nh->rnh_type == RNH_KIND_BCAST) {
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (cb == nullptr || cb->rtcb_type == RTCB_KIND_TS) {
			*keep = true;
			*token = nh->rnh_hw_id;
			return true;
		}
		return pfe_rep_token(RTCB_KIND_LOCAL, ADDI_LOCAL_HW_ID, token) && *token != 0;
	}
	return pfe_rep_token(RTCB_KIND_ROUTE, ADDI_HW_ID, token) && *token != 0;
}

int es_is_ifl_non_pfe(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		log(LOG_ERR, "%s: no ifd for ifl %u \r\n", __func__, ifl ? ifl->ifl_index : 0u);
		return 1;
	}
	uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
	return media == 0 || media == 150;
}

uint8_t pfe_rnh_tag_type(const struct rnh_t *nh)
{
	if (!(nh->rnh_kflags & RNHKF_IS_TAG))
		return 0;
	const uint8_t *tag = rnh_get_tag(nh);
	return tag ? tag[RNH_TAG_OP] : 0;
}

uint8_t pfe_rnh_media(const struct rnh_t *nh)
{
	if (nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr || nh->rnh_iff->iff_ifl->ifl_dev == nullptr)
		return 0;
	return nh->rnh_iff->iff_ifl->ifl_dev->ifd_media.ifm_type;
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
		if (cb == nullptr || cb->rtcb_type == RTCB_KIND_TS) {
			*token = nh->rnh_hw_id;
			return 0;
		}
		t = 0;
		if (!pfe_rep_token(RTCB_KIND_LOCAL, ADDI_LOCAL_HW_ID, &t) || t == 0) {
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

int es_stop_snd_l3mc_nh_to_pfe(struct rnh_t *nh)
{
	if (nh == nullptr || (nh->rnh_af != 2 && nh->rnh_af != AF_PROTO_INET6) || nh->rnh_type != RNH_INDR)
		return 0;
	// An indirect next hop over several routes' multicast next hop.
	struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
	bool over_mc = fwd != nullptr &&
	    (fwd->rnh_type == RNH_MULTIRT || (fwd->rnh_type == RNH_COMPOSITE && rnh_is_composition_mcast(fwd)));
	return over_mc && !pfe_rnh_is_l3mc(nh) && !pfe_rnh_is_flood(nh) ? 1 : 0;
}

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

int pfe_vlan_alloc(const struct hw_vlan_req *req, uint32_t *token, struct bit_vector **space,
    bool vid0_einval, const char *fn)
{
	if (req->flags & HW_VLAN_F_NO_TOKEN) {
		*token = HW_TOKEN_VLAN_NONE;
		return 0;
	}
	uint32_t t;
	if (pfe_is_replica()) {
		if (req->token != 0 && bit_vector_isset(*space, req->token))
			log(LOG_ERR, "%s: hardware token %lu already allocated \r\n", fn, (unsigned long)req->token);
		if (req->token != 0)
			t = req->token;
		else if (req->flags & HW_VLAN_F_TOKEN_ZERO)
			t = 0;
		else {
			log(LOG_ERR, "%s: no hardware token value sent by application \r\n", fn);
			if (vid0_einval)
				*token = HW_TOKEN_VLAN_NONE;
			return EINVAL;
		}
	} else if (req->token != 0) {
		if (bit_vector_isset(*space, req->token))
			return EEXIST;
		t = req->token;
	} else if (req->flags & HW_VLAN_F_TOKEN_ZERO) {
		t = 0;
	} else if (req->vlan_id != 0) {
		if (bit_vector_isset(*space, req->vlan_id))
			return EEXIST;
		t = req->vlan_id;
	} else if (vid0_einval) {
		*token = HW_TOKEN_VLAN_NONE;
		return EINVAL;
	} else {
		t = bit_vector_ffr(*space);
	}
	int r = bit_vector_set(space, t);
	if (r == 0)
		*token = t;
	return r;
}

int pfe_vlan_keyinit(const struct hw_vlan_req *req, uint8_t *key, uint32_t namelen, bool with_token)
{
	if (req == nullptr || key == nullptr)
		return EINVAL;
	bzero(key, HW_VLAN_KEY_LEN);
	memcpy(key, &req->key_word, sizeof(req->key_word));
	// The name and its NUL end before the token word.
	uint32_t n = strnlen(req->name, sizeof(req->name));
	if (namelen < n + 1)
		n = namelen ? namelen - 1 : 0;
	if (n > HW_VLAN_KEY_TOKEN_OFF - 3)
		n = HW_VLAN_KEY_TOKEN_OFF - 3;
	memcpy(key + 2, req->name, n);
	if (with_token)
		memcpy(key + HW_VLAN_KEY_TOKEN_OFF, &req->token, sizeof(req->token));
	return 0;
}

int pfe_ifl_token_scan(struct bit_vector **space, uint32_t top, uint32_t bottom, uint32_t *token)
{
	for (uint32_t t = top; t-- > bottom;) {
		if (!bit_vector_isset(*space, t)) {
			*token = t;
			return 0;
		}
	}
	return ENOENT;
}

int pfe_mc_alloc_flat(const struct hw_mc_req *req, struct rnh_t *nh, struct bit_vector **space)
{
	if (req == nullptr || nh == nullptr)
		return EINVAL;
	if (!(req->flags & HW_MC_F_TOKEN)) {
		nh->rnh_hw_id = HW_TOKEN_MC_NONE;
		return 0;
	}
	uint32_t t = pfe_is_replica() ? req->mc_token : bit_vector_ffr(*space);
	int r = bit_vector_set(space, t);
	if (r == 0)
		nh->rnh_hw_id = t;
	return r;
}

namespace {
bool family_takes_tokens(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr && ((uint32_t)(nh->rnh_iff->iff_flags >> 32) & IFF_HI_HW_TOKEN) != 0;
}
} // namespace

int es_rnh_subnh_change(struct rnh_t *nh, void *vreq)
{
	if (nh == nullptr)
		return ENOENT;
	auto *req = static_cast<const struct rnh_msg *>(vreq);
	const struct rnh_msg_item *it = req != nullptr ? rnh_msg_find(req, RNH_ITEM_SUBNH) : nullptr;
	if (it == nullptr)
		return pfe_is_replica() ? 0 : EOPNOTSUPP;
	uint32_t want = it->aux;
	auto *sub = want != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(want)) : nullptr;
	if (nh->rnh_type != RNH_KIND_BCAST)
		return 0;
	int r = es_rnh_subnh_change_request(nh, sub, &want);
	const struct hw_token_procs_t *p = hw_token_procs;
	if (r == 0 && p != nullptr && family_takes_tokens(nh) && p->rnh_subnh_hw_token_change != nullptr)
		r = p->rnh_subnh_hw_token_change(nh, sub, &want, 0);
	if (r != 0)
		return r;
	if (nh->rnh_addr == nullptr)
		return EINVAL;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	return 0;
}

int es_rnh_subnh_hw_token_change(struct rnh_t *nh, struct rnh_t *sub, uint32_t *index, int flag)
{
	if (sub == nullptr && index != nullptr && *index != 0)
		return EINVAL;
	const struct hw_token_procs_t *p = hw_token_procs;
	if (family_takes_tokens(nh)) {
		uint32_t t = nh->rnh_hw_id;
		if (p->rnh_bcast_change_hw_token != nullptr) {
			(void)p->rnh_bcast_change_hw_token(nh, &t, flag);
			nh->rnh_hw_id = t;
		}
		return 0;
	}
	if (p->rnh_bcast_free_hw_token != nullptr)
		(void)p->rnh_bcast_free_hw_token(nh, RNH_OP_CHANGE, 0);
	return 0;
}
