// The items of a VPLS family. Every item is checked against the record the
// routing socket decoded it into before a byte of it is read; an item the
// family does not know is dropped and logged at a limited rate.
#include "sys/netbridge/vpls_iff_tlv.h"
#include "schema/info.h"
#include "schema/fc_fabric.h"
#include "schema/vpls_iff.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint64_t vpls_iff_unknown_tlvs;

const uint32_t vpls_iff_tlvs[VPLS_IFF_TLV_COUNT] = {
	161, 162, 165, 166, 190, 193, 194, 163, 164, 208, 209, 216, 223, 224,
	244, 248, 249, 286, 315, 316, 318, 323, 351, 365, 386, 247, 407,
};

namespace {

constexpr uint32_t TLV_PW_TOPOLOGY = 282;
constexpr uint32_t TLV_MAC_ADDR = 196;
constexpr uint32_t TLV_IMPLICIT_IFBD_TOKEN = 406;

// Burst of ten, then one a second.
struct ratelimit_state unknown_limit = { 0, 0, 10000, 10000, 1, 0, 0, 0 };

#define VPLS_DEBUG(...)                                                                                                \
	do {                                                                                                           \
		if (vpls_debug)                                                                                        \
			log(LOG_DEBUG, __VA_ARGS__);                                                                    \
	} while (0)

bool master() { return if_platform()->is_rep == 0; }

const char *dev_name(const struct iff_t *iff)
{
	const struct ifl_t *l = iff != nullptr ? iff->iff_ifl : nullptr;
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "---";
}
int subunit(const struct iff_t *iff) { return iff != nullptr && iff->iff_ifl ? (int)iff->iff_ifl->ifl_subunit : -1; }

struct tlv_ctx {
	struct iff_t *iff;
	struct vpls_iff_aux *aux;
	const void *val;
	int *changed;
};

template <typename R> const R &rec(const tlv_ctx &c) { return *static_cast<const R *>(c.val); }
// A field of the item's record.
template <typename R, typename T> T field(const tlv_ctx &c, T R::*m) { return rec<R>(c).*m; }

// A family flag that follows a value: set when non-zero; true when it flipped.
bool follow_flag(tlv_ctx &c, uint64_t bit, uint32_t value)
{
	const uint64_t old = c.iff->iff_flags;
	if (value != 0)
		c.iff->iff_flags |= bit;
	else
		c.iff->iff_flags &= ~bit;
	if (old == c.iff->iff_flags)
		return false;
	*c.changed = 1;
	return true;
}

// Deletes the family's learnt MACs that are not static.
int flush_learnt(struct vpls_iff_aux *a) { return vpls_delete_iff_learnt_routes(a->viff_ifl_index, UINT32_MAX, true); }

int set_max_learn(tlv_ctx &c)
{
	const uint32_t v = field(c, &ifftlv_viff_max_learn_rec::max_learn);
	struct vpls_iff_aux *a = c.aux;
	if (v == a->viff_max_learn)
		return 0;
	*c.changed = 1;
	VPLS_DEBUG("%s:Got new learning max on %s.%d as %d old=%d Already learnt %d\n", "vpls_iff_set_tlv",
	    dev_name(c.iff), subunit(c.iff), (int)v, (int)a->viff_max_learn, (int)a->viff_num_learnt);
	if (master() && v != 0) {
		if (a->viff_num_learnt > v) {
			int e = vpls_delete_iff_learnt_routes(a->viff_ifl_index, a->viff_num_learnt - v, true);
			if (e != 0)
				log(LOG_ERR, "%s: VPLS Failed to delete routes for iff %s.%d, curr_learnt=%d curr_max=%d, check "
				             "static routes err=%d\n", "vpls_iff_set_tlv", dev_name(c.iff), subunit(c.iff),
				    (int)a->viff_num_learnt, (int)v, e);
		}
		if (a->viff_num_learnt == v)
			log(LOG_WARNING, "VPLS: Reached maximum configured learning limit on interface %s.%d\n",
			    dev_name(c.iff), subunit(c.iff));
	}
	a->viff_max_learn = v;
	return 0;
}

int set_seq_no(tlv_ctx &c)
{
	const uint16_t v = (uint16_t)field(c, &ifftlv_viff_seq_no_rec::seq_no);
	if (master() ? v == 0 : v == c.aux->viff_seq_no)
		return 0;
	c.aux->viff_seq_no = master() ? (uint16_t)(c.aux->viff_seq_no + v) : v;
	*c.changed = 1;
	return 0;
}

int set_ml_reached(tlv_ctx &c)
{
	(void)follow_flag(c, VIFF_F_MAC_LIMIT_REACHED, field(c, &ifftlv_ml_reached_rec::ml_reached));
	c.aux->viff_ml_reached = (uint8_t)field(c, &ifftlv_ml_reached_rec::ml_reached);
	return 0;
}

int set_learn_disable(tlv_ctx &c)
{
	const uint8_t v = (uint8_t)field(c, &ifftlv_learn_disable_rec::learn_disable);
	if (v != 0) {
		c.iff->iff_flags |= VIFF_F_LEARN_DISABLED;
		if (c.aux->viff_learn_disable == 0) {
			*c.changed = 1;
			if (master())
				c.aux->viff_seq_no++;
		}
	} else if (c.iff->iff_flags & VIFF_F_LEARN_DISABLED) {
		c.iff->iff_flags &= ~VIFF_F_LEARN_DISABLED;
		*c.changed = 1;
	}
	c.aux->viff_learn_disable = v;
	return 0;
}

int set_status_down(tlv_ctx &c)
{
	const uint32_t v = field(c, &ifftlv_viff_status_down_rec::status_down);
	struct vpls_iff_aux *a = c.aux;
	if (v > 1)
		return EINVAL;
	if (v == a->viff_status_down)
		return 0;
	VPLS_DEBUG("%s:Got new status down on %s.%d as %d old=%d Already learnt %d\n", "vpls_iff_set_tlv",
	    dev_name(c.iff), subunit(c.iff), (int)v, (int)a->viff_status_down, (int)a->viff_num_learnt);
	// a pseudowire-facing family goes down with its pseudowire, not on a daemon's word
	if (!a->viff_not_ve && !(c.iff->iff_flags & VPLS_IFF_VE)) {
		log(LOG_ERR, "%s: Cannot set status down on non CE facing IFF %s.%d\n", "vpls_iff_set_tlv",
		    dev_name(c.iff), subunit(c.iff));
		return 0;
	}
	*c.changed = 1;
	if (v == 1)
		a->viff_mac_flush = 0;
	a->viff_status_down = v;
	// a port that is down is not reached by its token, nor one of its instance's active ports
	(void)vpls_if_aux_token_ucast_rt_op(c.iff, v == 1 ? 3 : 1);
	vpls_iff_aux_rtb_list_update(a, v == 1 ? VPLS_AUX_DELETE : VPLS_AUX_ADD);
	if (v == 1 && master()) {
		const uint32_t prev = a->viff_num_learnt;
		if (int e = flush_learnt(a))
			log(LOG_ERR, "%s: VPLS Failed to delete routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check "
			             "statics err=%d, err value as ENOENT is fine if only static routes have not been "
			             "deleted.\n", "vpls_iff_set_tlv", dev_name(c.iff), subunit(c.iff), (int)prev,
			    (int)a->viff_num_learnt, e);
		a->viff_seq_no++;
	}
	return 0;
}

int set_stp_index(tlv_ctx &c)
{
	if (vpls_is_switching_platform())
		vpls_iff_stp_update(c.iff, c.aux, rec<if_stp_info_s_rec>(c).stp_index, c.changed);
	return 0;
}

int accept(tlv_ctx &) { return 0; }

int set_mac_limit_action(tlv_ctx &c)
{
	(void)follow_flag(c, VIFF_F_MAC_LIMIT_ACTION, field(c, &ifftlv_mac_limit_action_rec::mac_limit_action));
	return 0;
}

int set_mac_stats(tlv_ctx &c)
{
	if (field(c, &ifftlv_mac_stat_enable_rec::mac_stat_enable) > 1)
		return EINVAL;
	if (follow_flag(c, VIFF_F_MAC_STATS, field(c, &ifftlv_mac_stat_enable_rec::mac_stat_enable)) && master())
		c.aux->viff_seq_no++;
	return 0;
}

int set_mesh_group(tlv_ctx &c)
{
	const uint16_t idx = rec<mesh_gidx_idl_rec>(c).index;
	if (idx == VPLS_MESH_GROUP_NONE)
		return 0;
	log(LOG_INFO, "%s(): Received tlv IFTLV_TYPE_MESH_GROUP_INDEX_T for iff %s:%u with mesh-group id %u\n",
	    "vpls_iff_set_tlv", dev_name(c.iff), (unsigned)subunit(c.iff), (unsigned)idx);
	if (c.aux->viff_mesh_group_index == idx)
		return 0;
	// mesh_group_add_iff takes the family out of its old group
	int e = mesh_group_add_iff(c.aux, c.iff, idx);
	if (e == 0)
		*c.changed = 1;
	return e;
}

int set_stp_enable(tlv_ctx &c)
{
	if (vpls_is_switching_platform())
		(void)follow_flag(c, VIFF_F_STP, field(c, &ifftlv_stp_enable_rec::stp_enable));
	return 0;
}

int set_cfm(tlv_ctx &c)
{
	(void)follow_flag(c, VIFF_F_CFM, field(c, &ifftlv_cfm_state_rec::cfm_state));
	return 0;
}

int set_l2pt(tlv_ctx &c)
{
	if (vpls_is_switching_platform() && field(c, &ifftlv_l2pt_enable_rec::l2pt_enable) != c.aux->viff_l2pt_enable) {
		c.aux->viff_l2pt_enable = field(c, &ifftlv_l2pt_enable_rec::l2pt_enable);
		*c.changed = 1;
	}
	return 0;
}

int set_mac_flush(tlv_ctx &c)
{
	const uint32_t v = field(c, &ifftlv_viff_mac_flush_rec::mac_flush);
	struct vpls_iff_aux *a = c.aux;
	VPLS_DEBUG("vpls: we are at vpls tlv for mac_flush =%d, master=%d, num_learnt=%d, status_down=%d, changed=%d.\n",
	    (int)v, (int)master(), (int)a->viff_num_learnt, (int)a->viff_status_down, *c.changed);
	if (v > 1)
		return EINVAL;
	if (a->viff_status_down != 0)
		return 0;
	if (!master()) {
		if (v != a->viff_mac_flush) {
			a->viff_mac_flush = v;
			*c.changed = 1;
		}
		return 0;
	}
	if (v == 0)
		return EINVAL;
	if (a->viff_num_learnt == 0)
		return 0;
	const uint32_t was = a->viff_mac_flush;
	if (was == 0) {
		a->viff_mac_flush = 1;
		iff_change(c.iff);
	}
	const uint32_t prev = a->viff_num_learnt;
	if (int e = flush_learnt(a))
		VPLS_DEBUG("%s: VPLS Failed to flush learnt mac routes for iff %s.%d, prev_learnt=%d, curr_learnt=%d, check "
		           "statics err=%d, err value as ENOENT is fine if only static routes have not been deleted.\n",
		    "vpls_iff_set_tlv", dev_name(c.iff), subunit(c.iff), (int)prev, (int)a->viff_num_learnt, e);
	if (a->viff_num_learnt == prev) {
		if (was == 0)
			a->viff_mac_flush = 0;
	} else {
		a->viff_flush_words[0] = a->viff_flush_words[1];
	}
	a->viff_seq_no++;
	return 0;
}

int set_eswitching(tlv_ctx &c)
{
	const auto &r = rec<eswitching_info_rec>(c);
	const eswitching_options_rec *o = r.options.ptr.get();
	if (r.options.count != 0 && o == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < r.options.count; i++) {
		if (o[i].sel != 1)
			continue;
		const uint64_t flags = o[i].u.esw_iff_flags_info.iff_flags;
		c.aux->viff_esw_bitmap |= 1u << 1;
		c.aux->viff_esw_iff_flags[0] = (uint32_t)flags;
		c.aux->viff_esw_iff_flags[1] = (uint32_t)(flags >> 32);
		*c.changed = 1;
	}
	return 0;
}

struct vpls_dyn_prof *prof_of(struct vpls_iff_aux *a)
{
	if (a->viff_prof == nullptr)
		a->viff_prof = static_cast<struct vpls_dyn_prof *>(
		    malloc(sizeof(struct vpls_dyn_prof), M_IFFAMILY, M_NOWAIT | M_ZERO));
	return a->viff_prof;
}

int set_prof_name(tlv_ctx &c)
{
	const char *name = rec<ifftlv_dyn_prof_name_rec>(c).dyn_prof_name;
	const size_t n = strnlen(name, 80);
	if (c.aux->viff_prof != nullptr && c.aux->viff_prof->vdp_name[0] != 0) {
		VPLS_DEBUG("%s: Failed to update dyn_prof_name for iff %s.%d\nfrom %s to %.80s", "vpls_iff_set_tlv",
		    dev_name(c.iff), subunit(c.iff), c.aux->viff_prof->vdp_name, name);
		return 0;
	}
	struct vpls_dyn_prof *p = prof_of(c.aux);
	if (p == nullptr)
		return ENOMEM;
	memcpy(p->vdp_name, name, n);
	p->vdp_name[n] = 0;
	return 0;
}

int set_prof_sess(tlv_ctx &c)
{
	const uint64_t v = field(c, &ifftlv_dyn_prof_sess_id_rec::dyn_prof_sess_id);
	struct vpls_dyn_prof *p = prof_of(c.aux);
	if (p == nullptr)
		return ENOMEM;
	const uint64_t old = (uint64_t)p->vdp_sess_id[1] << 32 | p->vdp_sess_id[0];
	if (old != 0) {
		VPLS_DEBUG("%s: Failed to change prof sess id for iff %s.%d from %llu to %llu\n", "vpls_iff_set_tlv",
		    dev_name(c.iff), subunit(c.iff), (unsigned long long)old, (unsigned long long)v);
		return 0;
	}
	p->vdp_sess_id[0] = (uint32_t)v;
	p->vdp_sess_id[1] = (uint32_t)(v >> 32);
	return 0;
}

int set_mmrp(tlv_ctx &c)
{
	if (vpls_is_switching_platform())
		(void)follow_flag(c, VIFF_F_MMRP, field(c, &ifftlv_mmrp_enable_rec::mmrp_enable));
	return 0;
}

int follow_viff_bit(tlv_ctx &c, uint32_t bit, uint8_t value)
{
	const uint32_t old = c.aux->viff_flags;
	c.aux->viff_flags = value != 0 ? old | bit : old & ~bit;
	if (old != c.aux->viff_flags)
		*c.changed = 1;
	return 0;
}
int set_backhaul(tlv_ctx &c)
{
	return follow_viff_bit(c, 0x1, field(c, &ifftlv_l2_backhaul_enable_rec::l2_backhaul_enable));
}
int set_backhaul_pe(tlv_ctx &c)
{
	return follow_viff_bit(c, 0x2, field(c, &ifftlv_l2_backhaul_pe_role_rec::l2_backhaul_pe_role));
}

int set_fec129(tlv_ctx &c)
{
	const auto &r = rec<ifftlv_l2vpn_fec129_ai_rec>(c);
	const uint32_t ai[5] = { r.attr1, r.attr2, r.attr3, r.attr4, r.attr5 };
	memcpy(c.aux->viff_fec129_ai, ai, sizeof(c.aux->viff_fec129_ai));
	VPLS_DEBUG("%s: Setting fec129 vpn id %d.%d, iff %s.%d\n", "vpls_iff_set_tlv", (int)r.attr1, (int)r.attr2,
	    dev_name(c.iff), subunit(c.iff));
	return 0;
}

int set_flush_count(tlv_ctx &c)
{
	c.aux->viff_mac_flush_count = (uint8_t)field(c, &ifftlv_mac_flush_rec::mac_flush_count);
	*c.changed = 1;
	return 0;
}

int set_rtg(tlv_ctx &c)
{
	c.aux->viff_rtg_ifl = field(c, &ifftlv_rtg_intf_info_rec::rtg_intf_ifl).value;
	*c.changed = 1;
	return 0;
}

int set_macmove(tlv_ctx &c)
{
	c.aux->viff_macmove_blocked = field(c, &ifftlv_viff_macmove_blocked_rec::macmove_blocked) != 0 ? 3 : 2;
	*c.changed = 1;
	return 0;
}

int set_esi(tlv_ctx &c)
{
	const auto &r = rec<ifftlv_viff_esi_info_rec>(c);
	struct vpls_iff_aux *a = c.aux;
	static const uint8_t zero[10] = {};
	if (memcmp(r.esi_value, zero, sizeof(zero)) == 0) {
		if (a->viff_esi != nullptr) {
			free(a->viff_esi, M_IFFAMILY);
			a->viff_esi = nullptr;
			*c.changed = 1;
		}
		return 0;
	}
	if (a->viff_esi == nullptr) {
		VPLS_DEBUG("%s: Allocating mem esi_info for iff %s.%d\n", "vpls_iff_set_tlv", dev_name(c.iff), subunit(c.iff));
		a->viff_esi = static_cast<struct vpls_esi *>(malloc(sizeof(struct vpls_esi), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (a->viff_esi == nullptr) {
			VPLS_DEBUG("%s: failed to allocate memory for esi_info for iff %s.%d\n", "vpls_iff_set_tlv",
			    dev_name(c.iff), subunit(c.iff));
			return ENOMEM;
		}
	}
	struct vpls_esi *e = a->viff_esi;
	if (memcmp(e->ve_esi, r.esi_value, sizeof(e->ve_esi)) != 0 || e->ve_mode != r.mode ||
	    e->ve_df_role != r.df_role || e->ve_sh_label != r.sh_label) {
		memcpy(e->ve_esi, r.esi_value, sizeof(e->ve_esi));
		e->ve_mode = r.mode;
		e->ve_df_role = r.df_role;
		e->ve_sh_label = r.sh_label;
		*c.changed = 1;
	}
	return 0;
}

int set_esi_bias(tlv_ctx &c)
{
	const auto &r = rec<ifftlv_viff_esi_local_bias_rec>(c);
	const uint32_rec_rec *l = r.rvtep_ifls.ptr.get();
	const uint32_t n = r.rvtep_ifls.count;
	// the record holds 64 endpoints: more is a request the family cannot keep
	if (n > VPLS_ESI_BIAS_MAX || (n != 0 && l == nullptr))
		return EINVAL;
	struct vpls_iff_aux *a = c.aux;
	if (a->viff_esi_bias == nullptr) {
		VPLS_DEBUG("%s: Allocating mem esi_local_bias for iff %s.%d\n", "vpls_iff_set_tlv", dev_name(c.iff),
		    subunit(c.iff));
		a->viff_esi_bias = static_cast<struct vpls_esi_bias *>(
		    malloc(sizeof(struct vpls_esi_bias), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (a->viff_esi_bias == nullptr) {
			VPLS_DEBUG("%s: failed to allocate memory for ESI local bias for IFF %s.%d\n", "vpls_iff_set_tlv",
			    dev_name(c.iff), subunit(c.iff));
			return ENOMEM;
		}
	}
	struct vpls_esi_bias *b = a->viff_esi_bias;
	bool moved = b->vb_count != n;
	b->vb_count = (uint8_t)n;
	for (uint32_t i = 0; i < VPLS_ESI_BIAS_MAX; i++) {
		const uint32_t v = i < n ? l[i].value : 0;
		moved |= b->vb_ifl[i] != v;
		b->vb_ifl[i] = v;
	}
	if (moved)
		*c.changed = 1;
	log(LOG_INFO, "%s: setting local bias info for interface %s.%u entries %d\n", "vpls_iff_set_tlv", dev_name(c.iff),
	    (unsigned)subunit(c.iff), (int)n);
	return 0;
}

// An address held as its four bytes in network order.
struct addr_text {
	char s[16];
};
addr_text ipv4_text(uint32_t image)
{
	uint8_t b[4];
	memcpy(b, &image, sizeof(b));
	addr_text t;
	snprintf(t.s, sizeof(t.s), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
	return t;
}

// The pseudowire entries, one by one into the family's topology tree; the
// first refused entry ends the list, which still counts as taken.
int set_pw_topology(tlv_ctx &c)
{
	const auto &r = rec<ifftlv_l2ckt_pw_msg_list_rec>(c);
	const ifftlv_l2ckt_pw_msg_rec *l = r.entries.ptr.get();
	const uint32_t n = r.entries.count;
	if (n != 0 && l == nullptr)
		return EINVAL;
	log(LOG_DEBUG, "%s: ifd %s tlv type %d topo count %d\n", "iff_l2ckt_pw_topology_action", dev_name(c.iff),
	    (int)TLV_PW_TOPOLOGY, (int)n);
	static_assert(sizeof(ifftlv_l2ckt_pw_msg_rec) == IFF_TOPO_VALUE_MAX);
	constexpr uint32_t key_len = sizeof(l2ckt_pw_key_idl_rec);
	for (uint32_t i = 0; i < n; i++) {
		const ifftlv_l2ckt_pw_msg_rec &e = l[i];
		log(LOG_DEBUG, "%s: action %d ifli 0x%x vc id 0x%x local addr %s\n", "iff_l2ckt_pw_topology_action",
		    (int)e.action, (unsigned)e.key.ifli.value, (unsigned)e.key.vc_id,
		    ipv4_text(e.local_addr.value).s);
		log(LOG_DEBUG, "%s: remote addr %s LA status %d PA status %d oper state %d\n",
		    "iff_l2ckt_pw_topology_action", ipv4_text(e.key.remote_addr.value).s,
		    (int)e.la_status, (int)e.pa_status, (int)e.oper_state);
		int rc = iff_topology_do_action(c.iff, &c.aux->viff_topology, TLV_PW_TOPOLOGY, &e, key_len, &e,
		    sizeof(e), e.action, c.changed);
		if (rc != 0) {
			log(LOG_ERR, "%s: iff_topology_do_action failed for tlv %d, rc = %d\n",
			    "iff_l2ckt_pw_topology_action", (int)TLV_PW_TOPOLOGY, rc);
			VPLS_DEBUG("%s: iff_l2ckt_pw_topology_action failed tlv_type %d rc %d\n", "vpls_iff_set_tlv",
			    (int)TLV_PW_TOPOLOGY, rc);
			break;
		}
	}
	return 0;
}

// Each item's record (the bytes it must carry) and what applies it.
struct tlv_handler {
	uint32_t type;
	uint32_t rec_size;
	int (*apply)(tlv_ctx &);
};
constexpr tlv_handler TLV_HANDLERS[] = {
	{ 161, sizeof(ifftlv_viff_max_learn_rec), set_max_learn },
	{ 162, sizeof(ifftlv_viff_seq_no_rec), set_seq_no },
	{ 163, sizeof(ifftlv_ml_reached_rec), set_ml_reached },
	{ 164, sizeof(ifftlv_learn_disable_rec), set_learn_disable },
	{ 165, sizeof(ifftlv_viff_status_down_rec), set_status_down },
	{ 166, sizeof(if_stp_info_s_rec), set_stp_index },
	{ 190, 0, accept },
	{ 193, sizeof(ifftlv_mac_limit_action_rec), set_mac_limit_action },
	{ 194, sizeof(ifftlv_mac_stat_enable_rec), set_mac_stats },
	{ TLV_MAC_ADDR, 0, accept },
	{ 208, sizeof(mesh_gidx_idl_rec), set_mesh_group },
	{ 209, sizeof(ifftlv_stp_enable_rec), set_stp_enable },
	{ 216, sizeof(ifftlv_cfm_state_rec), set_cfm },
	{ 223, sizeof(ifftlv_l2pt_enable_rec), set_l2pt },
	{ 224, 0, accept },
	{ 244, sizeof(ifftlv_viff_mac_flush_rec), set_mac_flush },
	{ 247, sizeof(eswitching_info_rec), set_eswitching },
	{ 248, sizeof(ifftlv_dyn_prof_name_rec), set_prof_name },
	{ 249, sizeof(ifftlv_dyn_prof_sess_id_rec), set_prof_sess },
	{ 286, sizeof(ifftlv_mmrp_enable_rec), set_mmrp },
	{ 315, sizeof(ifftlv_l2_backhaul_enable_rec), set_backhaul },
	{ 316, sizeof(ifftlv_l2_backhaul_pe_role_rec), set_backhaul_pe },
	{ 318, sizeof(ifftlv_l2vpn_fec129_ai_rec), set_fec129 },
	{ 323, sizeof(ifftlv_mac_flush_rec), set_flush_count },
	{ 351, sizeof(ifftlv_rtg_intf_info_rec), set_rtg },
	{ 365, sizeof(ifftlv_viff_macmove_blocked_rec), set_macmove },
	{ 386, sizeof(ifftlv_viff_esi_info_rec), set_esi },
	{ 407, sizeof(ifftlv_viff_esi_local_bias_rec), set_esi_bias },
	{ TLV_PW_TOPOLOGY, sizeof(ifftlv_l2ckt_pw_msg_list_rec), set_pw_topology },
};

const tlv_handler *handler_of(uint32_t type)
{
	for (const tlv_handler &h : TLV_HANDLERS)
		if (h.type == type)
			return &h;
	return nullptr;
}

// Items the interface model or the family's creation reads itself.
bool read_elsewhere(uint32_t type)
{
	return type == IF_INFO_OBJ_INDEX || type == IF_INFO_NOTIFY || type == IF_INFO_SKIP || type == IF_INFO_OPAQUE ||
	    type == RTS_INFO_GENERIC || type == TLV_IMPLICIT_IFBD_TOKEN;
}

struct vpls_iff_aux *aux_of(struct iff_t *iff, int *err)
{
	*err = 0;
	if (iff == nullptr || iff->iff_af != AF_VPLS || iff->iff_ifl == nullptr) {
		*err = EINVAL;
		return nullptr;
	}
	struct vpls_iff_aux *a = vpls_iff_aux_lookup(iff->iff_ifl->ifl_index);
	if (a == nullptr) {
		VPLS_DEBUG("%s: No iff aux data for iff %s.%d\n", "vpls_set_iff_tlv_info", dev_name(iff), subunit(iff));
		*err = ENOENT;
	}
	return a;
}

} // namespace

bool vpls_is_switching_platform(void)
{
	// every board this kernel runs on switches layer 2
	return true;
}

bool vpls_iff_is_vpls_iff_tlv(uint32_t type)
{
	for (uint32_t t : vpls_iff_tlvs)
		if (t == type)
			return true;
	return type == TLV_PW_TOPOLOGY;
}

int vpls_iff_set_tlv(struct iff_t *iff, struct vpls_iff_aux *aux, const struct if_info_item *item, int *changed)
{
	if (iff == nullptr || aux == nullptr || item == nullptr || changed == nullptr)
		return EINVAL;
	const tlv_handler *h = handler_of(item->type);
	if (h == nullptr)
		return EOPNOTSUPP;
	// the item must be the record its type names, whole
	if (h->rec_size != 0 && (item->data == nullptr || item->rec_len < h->rec_size))
		return EINVAL;
	tlv_ctx c = { iff, aux, item->data, changed };
	return h->apply(c);
}

int vpls_set_iff_tlv_info(struct iff_t *iff, const struct if_info_item *items, uint32_t count, int *changed)
{
	int err;
	struct vpls_iff_aux *a = aux_of(iff, &err);
	if (a == nullptr)
		return err;
	for (uint32_t i = 0; items != nullptr && i < count; i++) {
		int e = vpls_iff_set_tlv(iff, a, &items[i], changed);
		if (e == EOPNOTSUPP) {
			if (!read_elsewhere(items[i].type)) {
				vpls_iff_unknown_tlvs++;
				if (qzv_ratelimit_throttle_allows(&unknown_limit))
					log(LOG_ERR, "%s: unknown tlv type %u for iff %s.%d dropped\n", "vpls_set_iff_tlv_info",
					    (unsigned)items[i].type, dev_name(iff), subunit(iff));
			}
			continue;
		}
		if (e != 0) {
			log(LOG_ERR, "%s() error [%d] in processing vpls tlv %u for %s.%d\n", "vpls_set_iff_tlv_info", e,
			    (unsigned)items[i].type, dev_name(iff), subunit(iff));
			return e;
		}
	}
	return 0;
}

int vpls_iff_pointchange_tlv_idl(struct iff_t *iff, const struct if_info_item *items, uint32_t count, uint32_t index,
    int *changed)
{
	int err;
	struct vpls_iff_aux *a = aux_of(iff, &err);
	if (a == nullptr)
		return err;
	if (items == nullptr || index >= count)
		return EINVAL;
	return vpls_iff_set_tlv(iff, a, &items[index], changed);
}

int vpls_iff_aux_change_common_data(struct iff_t *iff, const struct iff_req *req, int *changed)
{
	int err;
	struct vpls_iff_aux *a = aux_of(iff, &err);
	if (a == nullptr)
		return err;
	if (master() && ((req->iff_flags ^ iff->iff_flags) & 0xc) != 0 && (req->iff_flags & 0x6) != 0) {
		a->viff_seq_no++;
		*changed = 1;
	}
	// the request's flags first: its items then set their own bits
	if (req->iff_flags != iff->iff_flags) {
		iff->iff_flags = req->iff_flags;
		*changed = 1;
	}
	return vpls_set_iff_tlv_info(iff, req->items, req->nitems, changed);
}

void vpls_iff_aux_free_tlv_data(struct vpls_iff_aux *aux)
{
	if (aux == nullptr)
		return;
	free(aux->viff_prof, M_IFFAMILY);
	free(aux->viff_esi, M_IFFAMILY);
	free(aux->viff_esi_bias, M_IFFAMILY);
	aux->viff_prof = nullptr;
	aux->viff_esi = nullptr;
	aux->viff_esi_bias = nullptr;
	iff_topo_patricia_tree_delete(&aux->viff_topology);
}

int vpls_iff_get_tlvs(int, struct iff_t *iff, struct iff_info_builder *b)
{
	int err;
	struct vpls_iff_aux *a = aux_of(iff, &err);
	if (a == nullptr || b == nullptr)
		return 0;
	const bool sw = vpls_is_switching_platform();
	auto add = [&](uint32_t type) { return b->add(b->ctx, type); };
	auto flag = [&](uint64_t bit) { return (uint8_t)((iff->iff_flags & bit) != 0); };
	struct rts_msg_info_rec *it;
	// an allocation failure ends the report; what is in stays
#define PUT(type, member, field, v)                                                                                    \
	do {                                                                                                           \
		if ((it = add(type)) == nullptr)                                                                       \
			return 0;                                                                                      \
		it->u.member.field = (v);                                                                              \
	} while (0)
	PUT(161, ifftlv_viff_max_learn, max_learn, a->viff_max_learn);
	PUT(162, ifftlv_viff_seq_no, seq_no, a->viff_seq_no);
	PUT(165, ifftlv_viff_status_down, status_down, (uint16_t)a->viff_status_down);
	if (sw) {
		if ((it = add(166)) == nullptr)
			return 0;
		it->u.if_stp_info_s.stp_index = a->viff_stp_index;
	}
	if (a->viff_intf_nh != nullptr) {
		if ((it = add(190)) == nullptr)
			return 0;
		it->u.ifftlv_nh_info.nh_index.index = a->viff_intf_nh->rnh_index;
		it->u.ifftlv_nh_info.nh_type = a->viff_intf_nh->rnh_type;
		it->u.ifftlv_nh_info.vpls_aux = a->viff_intf_nh_flags;
	}
	PUT(193, ifftlv_mac_limit_action, mac_limit_action, flag(VIFF_F_MAC_LIMIT_ACTION));
	PUT(194, ifftlv_mac_stat_enable, mac_stat_enable, flag(VIFF_F_MAC_STATS));
	PUT(163, ifftlv_ml_reached, ml_reached, a->viff_ml_reached);
	PUT(164, ifftlv_learn_disable, learn_disable, a->viff_learn_disable);
	if ((it = add(208)) == nullptr)
		return 0;
	it->u.mesh_gidx_idl.index = a->viff_mesh_group_index;
	PUT(209, ifftlv_stp_enable, stp_enable, flag(VIFF_F_STP));
	PUT(223, ifftlv_l2pt_enable, l2pt_enable, a->viff_l2pt_enable);
	if (a->viff_has_default_bd && a->viff_def_bd_index != VPLS_BD_NONE) {
		if ((it = add(224)) == nullptr)
			return 0;
		it->u.iff_tlv_bd_index.bd_index = a->viff_def_bd_index;
	}
	PUT(244, ifftlv_viff_mac_flush, mac_flush, (uint8_t)a->viff_mac_flush);
	if (a->viff_prof != nullptr) {
		if ((it = add(248)) == nullptr)
			return 0;
		memcpy(it->u.ifftlv_dyn_prof_name.dyn_prof_name, a->viff_prof->vdp_name,
		    sizeof(a->viff_prof->vdp_name));
		PUT(249, ifftlv_dyn_prof_sess_id, dyn_prof_sess_id,
		    (uint64_t)a->viff_prof->vdp_sess_id[1] << 32 | a->viff_prof->vdp_sess_id[0]);
	}
	PUT(286, ifftlv_mmrp_enable, mmrp_enable, flag(VIFF_F_MMRP));
	PUT(315, ifftlv_l2_backhaul_enable, l2_backhaul_enable, (uint8_t)(a->viff_flags & 0x1));
	PUT(316, ifftlv_l2_backhaul_pe_role, l2_backhaul_pe_role, (uint8_t)((a->viff_flags >> 1) & 0x1));
	if (a->viff_fec129_ai[0] != 0 || a->viff_fec129_ai[1] != 0) {
		if ((it = add(318)) == nullptr)
			return 0;
		auto &ai = it->u.ifftlv_l2vpn_fec129_ai;
		ai.attr1 = a->viff_fec129_ai[0], ai.attr2 = a->viff_fec129_ai[1], ai.attr3 = a->viff_fec129_ai[2];
		ai.attr4 = a->viff_fec129_ai[3], ai.attr5 = a->viff_fec129_ai[4];
	}
	if (a->viff_mac_flush_count != 0)
		PUT(323, ifftlv_mac_flush, mac_flush_count, a->viff_mac_flush_count);
	if ((it = add(351)) == nullptr)
		return 0;
	it->u.ifftlv_rtg_intf_info.rtg_intf_ifl.value = a->viff_rtg_ifl;
	PUT(365, ifftlv_viff_macmove_blocked, macmove_blocked, (uint8_t)(a->viff_macmove_blocked & 0x1));
	if ((it = add(386)) == nullptr)
		return 0;
	if (a->viff_esi != nullptr) {
		auto &e = it->u.ifftlv_viff_esi_info;
		memcpy(e.esi_value, a->viff_esi->ve_esi, sizeof(e.esi_value));
		e.mode = a->viff_esi->ve_mode;
		e.df_role = a->viff_esi->ve_df_role;
		e.sh_label = a->viff_esi->ve_sh_label;
	}
	if (a->viff_esw_bitmap != 0) {
		const uint32_t n = (uint32_t)__builtin_popcountll(a->viff_esw_bitmap);
		auto *o = static_cast<eswitching_options_rec *>(b->alloc(b->ctx, n * sizeof(eswitching_options_rec)));
		if (o == nullptr || (it = add(247)) == nullptr)
			return 0;
		memset(o, 0, n * sizeof(*o));
		auto &e = it->u.eswitching_info;
		e.option_mask = a->viff_esw_bitmap;
		// options in increasing bit order; only bit 1 carries words
		uint32_t k = 0;
		for (uint32_t bit = 0; bit < 64; bit++) {
			if (!(a->viff_esw_bitmap & (1ull << bit)))
				continue;
			if (bit == 1) {
				o[k].sel = 1;
				o[k].u.esw_iff_flags_info.iff_flags =
				    a->viff_esw_iff_flags[0] | (uint64_t)a->viff_esw_iff_flags[1] << 32;
			}
			k++;
		}
		e.options.ptr.set(o);
		e.options.count = n;
	}
	if (a->viff_esi_bias != nullptr) {
		const uint32_t n = a->viff_esi_bias->vb_count;
		auto *l = static_cast<uint32_rec_rec *>(b->alloc(b->ctx, (n ? n : 1) * sizeof(uint32_rec_rec)));
		if (l == nullptr || (it = add(407)) == nullptr)
			return 0;
		for (uint32_t i = 0; i < n; i++)
			l[i].value = a->viff_esi_bias->vb_ifl[i];
		it->u.ifftlv_viff_esi_local_bias.rvtep_ifls.ptr.set(l);
		it->u.ifftlv_viff_esi_local_bias.rvtep_ifls.count = n;
	}
	// the pseudowire entries, in key order
	if (a->viff_topology != nullptr && a->viff_topology->topo_node_count != 0) {
		const struct iff_topo_hdr *t = a->viff_topology;
		const uint32_t n = t->topo_node_count;
		ifftlv_l2ckt_pw_msg_rec *l = nullptr;
		if (t->topo_type != TLV_PW_TOPOLOGY)
			VPLS_DEBUG("%s: iff_prot_intf_get_topology_info failed, rc = %d\n", "vpls_iff_get_tlvs", EINVAL);
		else if ((l = static_cast<ifftlv_l2ckt_pw_msg_rec *>(b->alloc(b->ctx, n * sizeof(*l)))) == nullptr)
			VPLS_DEBUG("%s: iff_prot_intf_get_topology_info failed, rc = %d\n", "vpls_iff_get_tlvs", ENOMEM);
		else if ((it = add(TLV_PW_TOPOLOGY)) != nullptr) {
			uint32_t k = 0;
			for (const struct iff_topo_node *p = iff_topo_next(t, nullptr); p != nullptr && k < n;
			    p = iff_topo_next(t, p))
				memcpy(&l[k++], p->tn_value, sizeof(*l));
			it->u.ifftlv_l2ckt_pw_msg_list.entries.ptr.set(l);
			it->u.ifftlv_l2ckt_pw_msg_list.entries.count = k;
		}
	}
#undef PUT
	return 0;
}

uint32_t vpls_fillup_eswitching_info(const struct vpls_iff_aux *a, uint8_t *out)
{
	if (a == nullptr)
		return 0;
	const uint32_t n = (uint32_t)__builtin_popcountll(a->viff_esw_bitmap);
	const uint32_t size = (uint32_t)(sizeof(struct esw_info_hdr) + n * sizeof(struct esw_option));
	if (out == nullptr)
		return size;
	memset(out, 0, size);
	auto *h = reinterpret_cast<struct esw_info_hdr *>(out);
	h->bitmap[0] = (uint32_t)a->viff_esw_bitmap;
	h->bitmap[1] = (uint32_t)(a->viff_esw_bitmap >> 32);
	h->count = n;
	auto *o = reinterpret_cast<struct esw_option *>(h + 1);
	for (uint32_t bit = 0; bit < 64; bit++) {
		if (!(a->viff_esw_bitmap & (1ull << bit)))
			continue;
		if (bit == ESW_OPT_IFF_FLAGS) {
			o->selector = ESW_OPT_IFF_FLAGS;
			memcpy(o->data, a->viff_esw_iff_flags, sizeof(o->data));
		}
		o++;
	}
	return 0;
}

uint32_t vpls_iff_aux_msg_add(uint8_t *out, uint32_t room, const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const struct vpls_iff_aux *a =
	    ifl != nullptr && ifl->ifl_dev != nullptr ? vpls_iff_aux_lookup(ifl->ifl_index) : nullptr;
	const uint32_t size = vpls_fillup_eswitching_info(a, nullptr);
	if (size == 0)
		return 0;
	auto *buf = static_cast<uint8_t *>(malloc(size, M_PFEIPC, M_NOWAIT));
	if (buf == nullptr)
		return 0;
	(void)vpls_fillup_eswitching_info(a, buf);
	const auto *h = reinterpret_cast<const struct esw_info_hdr *>(buf);
	const auto *src = reinterpret_cast<const struct esw_option *>(h + 1);
	// the encoder takes the record form: one entry per option
	eswitching_options_rec o[64];
	eswitching_info_rec e = {};
	e.option_mask = (uint64_t)h->bitmap[0] | (uint64_t)h->bitmap[1] << 32;
	for (uint32_t i = 0; i < h->count; i++) {
		o[i] = {};
		o[i].sel = src[i].selector;
		if (src[i].selector == ESW_OPT_IFF_FLAGS) {
			uint32_t w[2];
			memcpy(w, src[i].data, sizeof(w));
			o[i].u.esw_iff_flags_info.iff_flags = w[0] | (uint64_t)w[1] << 32;
		}
	}
	e.options.count = h->count != 0 && e.options.ptr.set(o) ? h->count : 0;
	free(buf, M_PFEIPC);
	return eswitching_info_encode(&e, out, room);
}

void vpls_iff_msg_attr_add(const struct iff_t *iff, uint32_t *max_learn, uint16_t *seq, uint16_t *stp_index,
    uint32_t *l2pt, uint32_t *nh_index)
{
	*max_learn = 0;
	*seq = 0;
	*stp_index = 0;
	*l2pt = 0;
	*nh_index = 0;
	const struct ifl_t *ifl = iff != nullptr && iff->iff_af == AF_VPLS ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_index == 0)
		return;
	const struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl->ifl_index);
	if (a == nullptr)
		return;
	*max_learn = a->viff_max_learn;
	*seq = a->viff_seq_no;
	*stp_index = a->viff_stp_index;
	*l2pt = a->viff_l2pt_enable;
	if (a->viff_intf_nh != nullptr)
		*nh_index = a->viff_intf_nh->rnh_index;
}

void vpls_pw_membership_changes(uint32_t ifl_index)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr || ifl->ifl_dev == nullptr || iff_find(ifl, AF_VPLS) == nullptr)
		return;
	constexpr uint8_t MEDIA_LSI = 20, MEDIA_VT = 31;
	const uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
	if (media == MEDIA_LSI || media == MEDIA_VT)
		(void)mnh_report_membership_change_on_parent_ifl(ifl);
}
