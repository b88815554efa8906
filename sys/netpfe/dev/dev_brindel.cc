// The brindel device type (zelm packet processor). Its forwarding-engine
// devices are joined by a fabric, so a next-hop token names the device (or
// all devices) in its high half and a bucket slot of that device in its low
// half; ifl tokens come from hashed sub-spaces.
#include "sys/netpfe/dev/dev_brindel.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern uint32_t qzv_re_type;

struct hw_token_hash_ent hw_token_hash_tbl[4];

// The number of device numbers; the value itself stands for all devices.
uint32_t zelm_all_devices(void)
{
	uint32_t pfes = qzv_router_max_pfe_per_fpc > 0 ? (uint32_t)qzv_router_max_pfe_per_fpc : 1;
	uint32_t fpcs = qzv_router_max_fpc_slots > 0 ? (uint32_t)qzv_router_max_fpc_slots : 1;
	return fpcs * pfes;
}

// A port's forwarding-engine device: its FPC's devices, then the PIC's.
uint32_t zelm_ifd_devnum(const struct ifd_t *ifd)
{
	uint32_t pfes = qzv_router_max_pfe_per_fpc > 0 ? (uint32_t)qzv_router_max_pfe_per_fpc : 1;
	return ifd->ifd_media.ifm_fpc_slot * pfes + ifd->ifd_media.ifm_pic_slot % pfes;
}
const uint32_t zt27xx_hw_token_hash_tbl_size[4] = {4096, 4096, 4096, 4094};

struct bit_vector *l3mc_hw_idx_bmap;
struct bit_vector *l3mc_mll_idx_bmap;
struct bit_vector *vlan_fmg_del_pend_bmap;
uint32_t zelm_uc_bkt_start_idx = 1;

namespace {

constexpr uint32_t ZELM_IFL_MAX = 16383;
constexpr uint32_t ZELM_ALL_BIT = 0x80000000u;
constexpr uint8_t RNH_KIND_RESOLVE = 1;

bool re80(void) { return qzv_re_type == 80; }

int zelm_vlan_hw_token_alloc(void *vreq, uint32_t *token)
{
	if (vreq == nullptr || token == nullptr)
		return EINVAL;
	return pfe_vlan_alloc(static_cast<const struct hw_vlan_req *>(vreq), token, &hw_token_hash_tbl[0].bmap, true,
	    __func__);
}

int zelm_vlan_hw_token_free(void *, uint32_t token)
{
	if (token == HW_TOKEN_VLAN_NONE || token >= zt27xx_hw_token_hash_tbl_size[0])
		return 0;
	return bit_vector_reset(&hw_token_hash_tbl[0].bmap, token);
}

int zelm_vlan_hw_token_change(void *vreq, uint16_t, uint32_t *token)
{
	if (vreq == nullptr || token == nullptr)
		return EINVAL;
	int r = *token == HW_TOKEN_VLAN_NONE ? 0 : zelm_vlan_hw_token_free(vreq, *token);
	if (r == 0)
		r = zelm_vlan_hw_token_alloc(vreq, token);
	if (r != 0)
		*token = HW_TOKEN_VLAN_NONE;
	return r;
}

int zelm_vlan_keyinit(void *vreq, uint8_t *key, uint32_t namelen)
{
	return pfe_vlan_keyinit(static_cast<const struct hw_vlan_req *>(vreq), key, namelen, true);
}

int zelm_ifl_hw_token_alloc(struct ifl_t *ifl, uint32_t *token)
{
	if (ifl == nullptr || token == nullptr)
		return EINVAL;
	if (ifl->ifl_dev != nullptr && es_is_ifl_non_pfe(ifl)) {
		*token = HW_TOKEN_IFL_NONE;
		return 0;
	}
	if (pfe_is_replica()) {
		uint32_t t = ifl->ifl_tunnel_token;
		if (t < 4096) {
			if (ifl->ifl_dev != nullptr) {
				*token = HW_TOKEN_IFL_NONE;
				return EINVAL;
			}
			if (qzv_issu_state >= 49 && qzv_issu_state <= 191 && re80()) {
				t = 4096 + ifl->ifl_subunit;
			} else if (qzv_re_type == 41 || qzv_re_type == 42) {
				return 0;
			} else {
				*token = HW_TOKEN_IFL_NONE;
				return EINVAL;
			}
		}
		if (t > ZELM_IFL_MAX)
			return EPERM;
		struct hw_token_hash_ent *h = &hw_token_hash_tbl[t >> 12];
		bool was = bit_vector_isset(h->bmap, t & 4095);
		int r = bit_vector_set(&h->bmap, t & 4095);
		if (r != 0)
			return r;
		if (!was)
			h->free_count--;
		*token = t;
		return 0;
	}
	for (uint32_t s = 1; s < 4; s++) {
		struct hw_token_hash_ent *h = &hw_token_hash_tbl[s];
		if (h->free_count == 0)
			continue;
		uint32_t bit = bit_vector_ffr(h->bmap);
		if (bit >= zt27xx_hw_token_hash_tbl_size[s])
			return 0;
		int r = bit_vector_set(&h->bmap, bit);
		if (r != 0)
			return r;
		h->free_count--;
		*token = 4096 * s + bit;
		return 0;
	}
	return EPERM;
}

// Only a token of an ifl sub-space that is in use is returned, so that a
// stray or repeated free cannot raise a free count past its space.
int zelm_ifl_hw_token_free(struct ifl_t *ifl, uint32_t token)
{
	if (es_is_ifl_non_pfe(ifl))
		return 0;
	if (token > ZELM_IFL_MAX)
		return EPERM;
	struct hw_token_hash_ent *h = &hw_token_hash_tbl[token >> 12];
	if (token < 4096 || !bit_vector_isset(h->bmap, token & 4095))
		return EINVAL;
	bit_vector_reset(&h->bmap, token & 4095);
	h->free_count++;
	return 0;
}

// Port media on which next hops take no zelm token.
bool media_refused(uint8_t m)
{
	static const uint8_t refused[] = {29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
		153, 160, 162, 163, 164, 184, 187, 190, 192, 204};
	for (uint8_t r : refused)
		if (r == m)
			return true;
	return false;
}

bool tunnel_tag(const struct rnh_t *nh)
{
	uint8_t t = pfe_rnh_tag_type(nh);
	return t == 3 || t == 4 || t == 6 || t == 7;
}

bool in_tunnel_pool(uint32_t t) { return (t & 0xffff) >= ZELM_TS_LOW && (t & 0xffff) <= ZELM_TS_HIGH; }
bool in_common_pool(uint32_t t) { return (t & 0xffff) >= ZELM_CMN_LOW && (t & 0xffff) <= ZELM_CMN_HIGH; }

// The list index an all-device token carries, 0 none.
uint32_t list_index_of(uint32_t t)
{
	if (!(t & ZELM_ALL_BIT) || (t >> 16) == 0xffff)
		return 0;
	return (t >> 16) & 0x7fff;
}

int zelm_rnh_token_fail(struct rnh_t *nh, uint32_t *token, int err, uint32_t owned_mll)
{
	log(LOG_DEBUG, "%s: token alloc failed (%d)\n", "zelm_rnh_token_alloc", err);
	log(LOG_ERR, "%s: token alloc internal error %d for nhindex %d invalidating current token 0x%x\n",
	    "zelm_rnh_token_alloc", err, (int)nh->rnh_index, *token);
	*token = 0;
	if (owned_mll != 0)
		bit_vector_reset(&l3mc_mll_idx_bmap, owned_mll);
	return EINVAL;
}

// The layer-2 sub next hop a media-106 next hop names.
struct rnh_t *l2_sub_nh(const struct rnh_t *nh)
{
	return nh->rnh_subnh_index != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(nh->rnh_subnh_index)) : nullptr;
}

constexpr uint32_t ZELM_HI_NO_MLL = 0xffffu << 16;   // all devices, no list index

// A master's device, kind and high half for a next hop over a layer-2 sub
// next hop; false when it takes no token.
bool zelm_l2sub_choice(struct rnh_t *nh, int flag, uint32_t *dev, uint8_t *kind, uint32_t *hi, uint32_t *owned_mll)
{
	const uint32_t all = zelm_all_devices();
	*dev = all;
	if (flag) {
		*kind = ZELM_KIND_MLL;
		*hi = ZELM_HI_NO_MLL;
		return true;
	}
	*hi = ZELM_ALL_BIT;
	*kind = ZELM_KIND_ALL;
	if (nh->rnh_kflags & RNHKF_IS_TAG)
		return true;
	struct rnh_t *sub = l2_sub_nh(nh);
	if (sub == nullptr || (sub->rnh_flags & 0x2)) {
		log(LOG_ERR, "%s: error l2nhp is %p for rnh_index %d\n", "zelm_rnh_token_alloc", (void *)sub,
		    (int)nh->rnh_index);
		return false;
	}
	switch (sub->rnh_type) {
	case RNH_INDR:
		return true;
	case RNH_COMPOSITE: {
		uint32_t mll = bit_vector_ffr(l3mc_mll_idx_bmap);
		if (mll > 0x7fff || bit_vector_set(&l3mc_mll_idx_bmap, mll) != 0) {
			log(LOG_ERR, "%s: error dit_index (mll idx) alloc failure for l2nh %d, nhindex %d\n",
			    "zelm_rnh_token_alloc", (int)sub->rnh_index, (int)nh->rnh_index);
			return false;
		}
		*owned_mll = mll;
		*kind = ZELM_KIND_MLL;
		*hi = ZELM_ALL_BIT | mll << 16;
		return true;
	}
	case RNH_UNICAST:
		if (pfe_rnh_media(sub) == IFM_MEDIA_AE)
			return true;
		if (sub->rnh_iff == nullptr || sub->rnh_iff->iff_ifl == nullptr || sub->rnh_iff->iff_ifl->ifl_dev == nullptr)
			return false;
		*dev = zelm_ifd_devnum(sub->rnh_iff->iff_ifl->ifl_dev);
		*kind = ZELM_KIND_UC;
		*hi = *dev << 16;
		return true;
	default:
		return false;
	}
}

int zelm_rnh_token_alloc(struct rnh_t *nh, uint32_t *token, int flag)
{
	const uint32_t all = zelm_all_devices();
	uint32_t dev, t = 0, owned_mll = 0, hi = 0;
	bool hi_fixed = false;
	uint8_t kind;
	bool rep = pfe_is_replica();
	bool tunnel = tunnel_tag(nh);
	uint8_t media = pfe_rnh_media(nh);
	if (rep) {
		bool keep;
		if (!pfe_rep_rnh_token(nh, &t, &keep))
			t = 0;
		if (t == 0 && nh->rnh_af == AF_PROTO_INET6) {
			*token = 0;
			return 0;
		}
		if (media == IFM_MEDIA_L2SUB && !flag) {
			bool tagged = (nh->rnh_kflags & RNHKF_IS_TAG) != 0;
			if (tagged && t == 0) {
				*token = 0;
				return 0;
			}
			if (!tagged) {
				struct rnh_t *sub = l2_sub_nh(nh);
				if (t == 0 && (nh->rnh_subnh_index == 0 || (sub != nullptr && sub->rnh_type == RNH_DISCARD))) {
					*token = 0;
					return 0;
				}
				if (t == 0 || nh->rnh_subnh_index == 0) {
					log(LOG_ERR, "%s: Token 0x%x or subnh %d invalid (zero) for nexthop %d\n", __func__, t,
					    (int)nh->rnh_subnh_index, (int)nh->rnh_index);
					*token = 0;
					return EINVAL;
				}
			}
		}
		if (t == 0)
			return zelm_rnh_token_fail(nh, token, 0, 0);
		if (t & ZELM_ALL_BIT) {
			dev = all;
			kind = ZELM_KIND_ALL;
			uint32_t mll = list_index_of(t);
			if ((t >> 16) == 0xffff) {
				kind = ZELM_KIND_MLL;
			} else if (mll != 0) {
				int r = bit_vector_set(&l3mc_mll_idx_bmap, mll);
				if (r != 0) {
					log(LOG_ERR, "%s: dit (0x%x) set failed error (%d) nexthop (%d)\n", __func__, t, r,
					    (int)nh->rnh_index);
					return r;
				}
				owned_mll = mll;
				kind = ZELM_KIND_MLL;
			}
		} else {
			dev = t >> 16;
			kind = re80() ? ZELM_KIND_ALL : ZELM_KIND_UC;
		}
	} else if (media == IFM_MEDIA_L2SUB) {
		if (!zelm_l2sub_choice(nh, flag, &dev, &kind, &hi, &owned_mll))
			return zelm_rnh_token_fail(nh, token, 0, owned_mll);
		hi_fixed = true;
	} else if (media == IFM_MEDIA_AE) {
		dev = all;
		kind = ZELM_KIND_ALL;
	} else if (media == 0 || media_refused(media)) {
		return zelm_rnh_token_fail(nh, token, 0, 0);
	} else {
		dev = zelm_ifd_devnum(nh->rnh_iff->iff_ifl->ifl_dev);
		kind = ZELM_KIND_UC;
	}
	// Type 80 marks every token valid on all devices (bit 31), so its
	// buckets are those of all devices: numbered per device, two next hops
	// on two devices would share a token, and neither could be released.
	if (re80() && !rep)
		dev = all;
	if (re80() && dev == all && kind == ZELM_KIND_UC)
		kind = ZELM_KIND_ALL;
	uint32_t ifl_index = nh->rnh_iff && nh->rnh_iff->iff_ifl ? nh->rnh_iff->iff_ifl->ifl_index : nh->rnh_ifl_index;
	uint32_t got = t;
	int r;
	bool rep_common = rep && in_common_pool(t);
	if (tunnel && !rep_common)
		r = zelm_ts_nh_token_alloc(dev, ifl_index, &got,
		    kind == ZELM_KIND_UC ? ZELM_KIND_TS_UC : ZELM_KIND_TS_ALL);
	else if (!rep_common)
		r = zelm_nh_token_alloc(dev, ifl_index, &got, kind, nh->rnh_index, nh->rnh_type, 0);
	else
		r = ENOMEM;
	if ((r == ENOMEM && !rep) || rep_common) {
		got = t;
		r = zelm_nh_token_alloc(dev, ifl_index, &got, kind, nh->rnh_index, nh->rnh_type, 1);
	}
	if (r != 0)
		return zelm_rnh_token_fail(nh, token, r, owned_mll);
	if (!rep) {
		// A layer-2 sub next hop fixed the high half, unless type 80 makes
		// a single-device token one of all devices.
		if (!hi_fixed || (re80() && !(hi & ZELM_ALL_BIT)))
			hi = dev == all || re80() ? ZELM_ALL_BIT : dev << 16;
		got = (got & 0xffff) | hi;
	}
	if (in_tunnel_pool(got))
		rnh_token_tunnel_count++;
	rnh_token_total_count++;
	*token = got;
	return 0;
}

int zelm_rnh_alloc_slot(struct rnh_t *nh, uint32_t *token, int flag, const char *fn)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	int r = zelm_rnh_token_alloc(nh, token, flag);
	if (r != 0)
		log(LOG_ERR, "%s: token alloc failed for rnh_index %d, err %d, token 0x%x, total rnh tokens = %d, tunnel tokens = %d\n",
		    fn, (int)nh->rnh_index, r, *token, rnh_token_total_count, rnh_token_tunnel_count);
	return r;
}

int zelm_rnh_uc_hw_token_alloc(struct rnh_t *nh, uint32_t *token, int flag)
{
	return zelm_rnh_alloc_slot(nh, token, flag, __func__);
}

int zelm_rnh_bcast_hw_token_alloc(struct rnh_t *nh, uint32_t *token, int flag)
{
	return zelm_rnh_alloc_slot(nh, token, flag, __func__);
}

int zelm_l3mc_uc_hw_token_alloc(struct rnh_t *nh, uint32_t *token) { return zelm_rnh_uc_hw_token_alloc(nh, token, 1); }

// The old token waits for every peer's acknowledgement; the caller stores
// the new one.
int zelm_rnh_hw_token_change(struct rnh_t *nh, uint32_t *token, int flag)
{
	if (es_is_nh_non_pfe(nh)) {
		*token = 0;
		return 0;
	}
	if (nh->rnh_type == RNH_KIND_RESOLVE || nh->rnh_type == RNH_HOLD) {
		if (nh->rnh_hw_id != 0)
			es_rnh_token_usedlist_add(nh);
		*token = 0;
		return 0;
	}
	uint32_t t = 0;
	int r = zelm_rnh_token_alloc(nh, &t, flag);
	if (r != 0) {
		log(LOG_ERR, "%s: token change failed for rnh_index %d, err %d, token 0x%x, total rnh tokens = %d, tunnel tokens = %d\n",
		    __func__, (int)nh->rnh_index, r, t, rnh_token_total_count, rnh_token_tunnel_count);
		return r;
	}
	if (nh->rnh_hw_id != 0)
		es_rnh_token_usedlist_add(nh);
	nh->rnh_hw_id = 0;
	*token = t;
	return 0;
}

int zelm_rnh_change_slot(struct rnh_t *nh, uint32_t *token, int flag, uint8_t kind, uint32_t entry)
{
	if (pfe_is_replica() && !es_is_nh_non_pfe(nh)) {
		struct rnh_rtcb *cb = rnh_current_rtcb();
		if (kind == RTCB_KIND_LOCAL && (cb == nullptr || cb->rtcb_type == RTCB_KIND_TS))
			return zelm_rnh_hw_token_change(nh, token, flag);
		uint32_t t = 0;
		if (!pfe_rep_token(kind, entry, &t))
			t = 0;
		if (t == nh->rnh_hw_id) {
			*token = t;
			return 0;
		}
	}
	return zelm_rnh_hw_token_change(nh, token, flag);
}

int zelm_rnh_uc_hw_token_change(struct rnh_t *nh, uint32_t *token, int flag)
{
	return zelm_rnh_change_slot(nh, token, flag, RTCB_KIND_ROUTE, ADDI_HW_ID);
}

int zelm_rnh_bcast_hw_token_change(struct rnh_t *nh, uint32_t *token, int flag)
{
	return zelm_rnh_change_slot(nh, token, flag, RTCB_KIND_LOCAL, ADDI_LOCAL_HW_ID);
}

int zelm_rnh_bcast_hw_token_free(struct rnh_t *nh, int op, uint32_t)
{
	if (es_is_nh_non_pfe(nh) || op == RNH_OP_DELETE)
		return 0;
	if (nh->rnh_hw_id != 0)
		es_rnh_token_usedlist_add(nh);
	nh->rnh_hw_id = 0;
	return 0;
}

// The tunnel counter follows the pool the token came from, so that a plain
// next hop numbered from the common pool never lowers it.
int zelm_rnh_hw_token_release(uint32_t index, uint32_t token, int)
{
	if (token == 0)
		return 0;
	uint32_t dev = token >> 16;
	if (token & ZELM_ALL_BIT) {
		uint32_t mll = list_index_of(token);
		if (mll != 0)
			bit_vector_reset(&l3mc_mll_idx_bmap, mll);
		dev = zelm_all_devices();
	}
	int r = in_tunnel_pool(token) ? zelm_ts_nh_token_dealloc(dev, token) : zelm_nh_token_dealloc(dev, token);
	if (r != 0) {
		log(LOG_ERR, "%s: token de-alloc failed for rnh_index %d, err %d, token 0x%x total nh tokens = %d, tunnel tokens = %d\n",
		    __func__, (int)index, r, token, rnh_token_total_count, rnh_token_tunnel_count);
		return 0;
	}
	if (in_tunnel_pool(token))
		rnh_token_tunnel_count--;
	rnh_token_total_count--;
	return 0;
}

int zelm_rnh_ifstate_process_ack(struct rnh_t *nh)
{
	es_rnh_token_usedlist_cleanup(nh->rnh_index);
	return 0;
}

int zelm_iff_ts_hw_token_alloc(struct ifl_t *ifl, uint32_t family, uint32_t *token)
{
	if (ifl == nullptr || token == nullptr)
		return EINVAL;
	uint32_t all = zelm_all_devices(), dev, t = 0;
	bool rep = pfe_is_replica();
	if (rep) {
		if (!pfe_rep_token(RTCB_KIND_TS, ADDI_TS_HW_ID, &t))
			t = 0;
		dev = (t & ZELM_ALL_BIT) ? all : t >> 16;
	} else if (re80() || ifl->ifl_dev == nullptr) {
		dev = all;
	} else {
		dev = zelm_ifd_devnum(ifl->ifl_dev);
	}
	uint32_t got = t;
	int r = rep && !in_tunnel_pool(t) ? EINVAL : zelm_ts_iff_token_alloc(dev, ifl->ifl_index, &got, ZELM_KIND_TS_UC);
	if (r != 0) {
		if (rep)
			log(LOG_ERR, "\n %s: IFF tunnel start hw token alloc failed, err= %d, ts hw token= %d, ifl index = %d, af = %u",
			    __func__, r, (int)t, (int)ifl->ifl_index, family);
		else
			log(LOG_ERR, "\n %s: IFF tunnel start hw token alloc failed, err= %d, ifl index = %d, af = %u", __func__, r,
			    (int)ifl->ifl_index, family);
		*token = 0;
		return r;
	}
	*token = rep ? got : (got & 0xffff) | (dev == all ? ZELM_ALL_BIT : dev << 16);
	return 0;
}

int zelm_iff_ts_hw_token_free(uint32_t ifl_index, uint32_t family, uint32_t token)
{
	if (token == 0)
		return 0;
	uint32_t dev = (token & ZELM_ALL_BIT) ? zelm_all_devices() : token >> 16;
	int r = zelm_ts_iff_token_dealloc(dev, token & 0xffff);
	if (r != 0)
		log(LOG_ERR, "\n %s: IFL tunnel start hw token free failed, err= %d,ifl index = %d, af= %u", __func__, r,
		    (int)ifl_index, family);
	return r;
}

int zelm_is_ts_supported_for_tunneltype(const struct ifl_t *ifl) { return gre_is_ts_supported_for_tunneltype(ifl); }

int zelm_iff_ts_hw_token_get(const struct ifl_t *ifl, const struct iff_t *iff, uint32_t *token)
{
	return gre_iff_get_ts_hw_token(__func__, ifl, iff, token);
}

// The multicast-group slots are filled in at start-up (zelm_mc_fill).
constinit struct hw_token_procs_t zelm_hw_token_procs = [] {
	struct hw_token_procs_t p {};
	p.vlan_alloc_hw_token = zelm_vlan_hw_token_alloc;
	p.vlan_change_hw_token = zelm_vlan_hw_token_change;
	p.vlan_free_hw_token = zelm_vlan_hw_token_free;
	p.vlan_keyinit = zelm_vlan_keyinit;
	p.ifl_alloc_hw_token = zelm_ifl_hw_token_alloc;
	p.ifl_free_hw_token = zelm_ifl_hw_token_free;
	p.is_ts_supported_for_tunneltype = zelm_is_ts_supported_for_tunneltype;
	p.iff_alloc_ts_hw_token = zelm_iff_ts_hw_token_alloc;
	p.iff_get_ts_hw_token = zelm_iff_ts_hw_token_get;
	p.iff_free_ts_hw_token = zelm_iff_ts_hw_token_free;
	p.rnh_uc_alloc_hw_token = zelm_rnh_uc_hw_token_alloc;
	p.rnh_bcast_alloc_hw_token = zelm_rnh_bcast_hw_token_alloc;
	p.rnh_uc_change_hw_token = zelm_rnh_uc_hw_token_change;
	p.rnh_bcast_change_hw_token = zelm_rnh_bcast_hw_token_change;
	p.rnh_bcast_free_hw_token = zelm_rnh_bcast_hw_token_free;
	p.rnh_subnh_change = zelm_rnh_subnh_change;
	p.rnh_subnh_hw_token_change = zelm_rnh_subnh_hw_token_change;
	p.rnh_release_hw_token = zelm_rnh_hw_token_release;
	p.rnh_ifstate_process_ack = zelm_rnh_ifstate_process_ack;
	p.irb_vlan_iif_nhs = 1;
	p.l3mc_uc_hw_token_alloc = zelm_l3mc_uc_hw_token_alloc;
	p.is_ifl_non_pfe = es_is_ifl_non_pfe;
	p.vlan_hw_token_size = 4095;
	p.ifl_hw_token_top = 4095;
	p.rnh_hw_token_size = 4095;
	p.mc_hw_token_size = 4094;
	return p;
}();

void zelm_reset(void)
{
	zelm_pool_reset(&arp_pool);
	zelm_pool_reset(&cmn_pool);
	zelm_pool_reset(&ts_pool);
	for (auto &h : hw_token_hash_tbl)
		h.free_count = 0;
	zelm_uc_bkt_start_idx = 1;
	zelm_mc_reset();
	if (rnh_comp_token_hooks.derived_token_alloc == zelm_derived_token_alloc) {
		struct rnh_comp_token_ops ops = rnh_comp_token_hooks;
		ops.derived_token_alloc = nullptr;
		ops.derived_token_free = nullptr;
		rnh_comp_token_ops_register(&ops);
	}
	struct itable32 **tables[] = {&zelm_ae_links_itable, &zelm_derived_token_itable};
	for (struct itable32 **t : tables) {
		if (*t != nullptr)
			itable32_destroy(*t);
		*t = nullptr;
	}
}

void zelm_hw_init(void)
{
	const char *fn = "zelm_hw_init";
	const struct hw_token_procs_t *p = hw_token_procs;
	for (uint32_t s = 0; s < 4; s++) {
		pfe_space_create(&hw_token_hash_tbl[s].bmap, zt27xx_hw_token_hash_tbl_size[s], "hw_idx_bmap", fn);
		hw_token_hash_tbl[s].free_count = zt27xx_hw_token_hash_tbl_size[s];
	}
	pfe_space_reserve(&hw_token_hash_tbl[0].bmap, 0, 0, "%s: Could not reserve hardware token", fn);
	hw_token_hash_tbl[0].free_count--;
	pfe_space_create(&rnh_hw_idx_bmap, p->rnh_hw_token_size, "rnh_hw_idx_bmap", fn);
	pfe_space_reserve(&rnh_hw_idx_bmap, 0, 0, "%s: Could not reserve NH hardware token", fn);
	pfe_space_create(&mc_hw_idx_bmap, p->mc_hw_token_size, "mc_hw_idx_bmap", fn);
	pfe_space_reserve(&mc_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token", fn);
	pfe_space_create(&l3mc_hw_idx_bmap, 4094, "l3mc_hw_idx_bmap", fn);
	pfe_space_reserve(&l3mc_hw_idx_bmap, 0, 0, "%s: Could not reserve hardware token", fn);
	pfe_space_create(&l3mc_mll_idx_bmap, 16384, "l3mc_mll_idx_bmap", fn);
	pfe_space_reserve(&l3mc_mll_idx_bmap, 0, 0, "%s: Could not reserve hardware token for mll", fn);
	pfe_space_create(&vlan_fmg_del_pend_bmap, 4096, "vlan_fmg_del_pend_bmap", fn);
	if (re80())
		zelm_uc_bkt_start_idx++;
	struct itable_params ip = {};
	ip.grow = 64;
	if ((zelm_derived_token_itable = itable32_create(&ip)) == nullptr)
		panic("zelm_derived_token_itable can not be crated\n");
	if ((zelm_ae_links_itable = itable32_create(&ip)) == nullptr)
		panic("zelm_ae_links_itable can not be crated\n");
	zelm_marker_val = 0;
	// Composites of this platform take their derived tokens here.
	struct rnh_comp_token_ops ops = rnh_comp_token_hooks;
	ops.derived_token_alloc = zelm_derived_token_alloc;
	ops.derived_token_free = zelm_derived_token_free;
	rnh_comp_token_ops_register(&ops);
}

} // namespace

void brindel_hw_token_init(void *)
{
	if (!(re80() || ((qzv_re_type == 41 || qzv_re_type == 42) && !qzv_vc_is_enabled())))
		return;
	zelm_mc_fill(&zelm_hw_token_procs);
	if (pfe_device_install(&zelm_hw_token_procs, zelm_reset) == 0)
		zelm_hw_init();
}

SYSINIT(brindel_hw_token, SI_SUB_CONFIGURE, SI_ORDER_SECOND, brindel_hw_token_init, nullptr);
