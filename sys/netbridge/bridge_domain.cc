// The bridge-domain index table and name tree (see bridge_domain.h): index
// allocation on the master and the backup's taking of the master's, the
// deferred delete, references, lookups and walks, and the information items
// that change a bridge domain in part.
#include "sys/netbridge/bridge_domain.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/bd.h"
#include "schema/info.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_BRIDGE_DOMAIN, "bridge_domain", "bridge domains");

struct itable16 *bridge_domain_table;
uint32_t bd_gbl_generation;
int bd_kern_log;
namespace {
void bd_no_report(int, struct bridge_domain *) {}
void bd_no_ifstate(struct bridge_domain *) {}
} // namespace
struct bd_rts_ops bd_rts_hooks = {bd_no_report, bd_no_ifstate, bd_no_ifstate, bd_no_ifstate};
void (*bd_callback)(struct bridge_domain *, int);
void (*bd_ifbd_callback)(struct bridge_domain *, struct ifbd *, int);

namespace {

struct patroot bridge_domain_root;
bool bd_table_ready;
constexpr uint16_t BD_MAX_INDEX = 0x7FFF;

PATNODE_TO_STRUCT(bd_of, struct bridge_domain, bd_node)

bool is_rep() { return if_platform()->is_rep != 0; }
bool in_issu() { return qzv_issu_state >= 49 && qzv_issu_state <= 191; }

#define BD_LOG(...)                                                                                                    \
	do {                                                                                                           \
		if (bd_kern_log)                                                                                       \
			log(LOG_DEBUG, __VA_ARGS__);                                                                   \
	} while (0)

void key_of(uint8_t key[BD_KEY_LEN], uint16_t rtb_id, const char *name)
{
	memset(key, 0, BD_KEY_LEN);
	memcpy(key, &rtb_id, 2);
	strlcpy(reinterpret_cast<char *>(key + 2), name ? name : "", BD_NAME_LEN);
}

bool explicit_bd(const struct bridge_domain *bd) { return bd->bd_private == 0; }

void report(int op, struct bridge_domain *bd)
{
	if (explicit_bd(bd))
		bd_rts_hooks.report(op, bd);
}

void changed(struct bridge_domain *bd)
{
	report(RT_OP_CHANGE, bd);
	if (explicit_bd(bd))
		bd_rts_hooks.ifstate_change(bd);
}

void take_params(struct bridge_domain *bd, const struct bd_params *p)
{
	bd->bd_seq = p->bd_seq;
	bd->bd_max_l2addr = p->bd_max_l2addr;
	bd->bd_route_hold_time = p->bd_route_hold_time;
	bd->bd_cfg_flags = p->bd_cfg_flags;
	bd->bd_state = p->bd_state;
	bd->bd_pbn_isid = p->bd_pbn_isid;
	bd->bd_ownership = p->bd_ownership;
	bd->bd_rgid = p->bd_rgid;
	bd->bd_shared_vlan_id = p->bd_shared_vlan_id;
	bd->bd_shared_l2_domain_id = p->bd_shared_l2_domain_id;
	bd->bd_pvlan_primary_bd_id = p->bd_pvlan_primary_bd_id;
	bd->bd_pvlan_group_id = p->bd_pvlan_group_id;
	bd->bd_vxlan_vni = p->bd_vxlan_vni;
	bd->bd_vxlan_addr1_len = p->bd_vxlan_addr1_len <= BD_VXLAN_ADDR_LEN ? p->bd_vxlan_addr1_len : BD_VXLAN_ADDR_LEN;
	memcpy(bd->bd_vxlan_addr1, p->bd_vxlan_addr1, BD_VXLAN_ADDR_LEN);
	bd->bd_vxlan_addr2_len = p->bd_vxlan_addr2_len <= BD_VXLAN_ADDR_LEN ? p->bd_vxlan_addr2_len : BD_VXLAN_ADDR_LEN;
	memcpy(bd->bd_vxlan_addr2, p->bd_vxlan_addr2, BD_VXLAN_ADDR_LEN);
	bd->bd_vxlan_underlay_rtb_id = p->bd_vxlan_underlay_rtb_id;
	bd->bd_vxlan_vlan_insertion = p->bd_vxlan_vlan_insertion;
	bd->bd_vxlan_option = p->bd_vxlan_option;
	bd->bd_vxlan_param = p->bd_vxlan_param;
	bd->bd_vxlan_udp_port = p->bd_vxlan_udp_port;
}

// The IRB unit of the domain follows the domain's redundancy group: in a
// group it is a multi-chassis unit. The item path also reports the unit.
void irb_mc_update(struct bridge_domain *bd, bool report_unit)
{
	struct ifl_t *irb = bd->bd_irb_ifl_index != 0 ? ifl_get_by_index(bd->bd_irb_ifl_index) : nullptr;
	if (irb == nullptr || !irb_ifl_set_mcae(irb, bd->bd_rgid != 0))
		return;
	if (report_unit)
		ifl_change(irb, 16);
	irb_process_mcae_state_chng(irb);
}

void filters_from(struct bridge_domain *bd, const bdtlv_filter_index_rec &f)
{
	// the item's order: element 0, elements 2 to 6, element 1
	bd->bd_filter_index[0] = f.bdf_filter_1;
	bd->bd_filter_index[2] = f.bdf_filter_2;
	for (int i = 0; i < 4; i++)
		bd->bd_filter_index[i + 3] = f.bdf_filters[i];
	bd->bd_filter_index[1] = f.bdf_filter_4;
}

// Items the backup takes from an add or a change: the filters and the
// private-VLAN ids. Others are ignored there.
bool backup_item(struct bridge_domain *bd, const struct rts_msg_info_rec *it)
{
	switch (it->sel) {
	case 0x08000001:
		filters_from(bd, it->u.bdtlv_filter_index);
		return true;
	case 0x0800000d:
		bd->bd_pvlan_primary_bd_id = it->u.bdtlv_pvlan_primary_bd_id.pvlan_primary_bd_id;
		return true;
	case 0x0800000e:
		bd->bd_pvlan_group_id = it->u.bdtlv_pvlan_group_id.pvlan_group_id;
		return true;
	default:
		return false;
	}
}

// The platform's hardware tokens of a new bridge domain: its VLAN token,
// and for a VXLAN domain the VXLAN, binding-VXLAN and flood tokens. On the
// backup the words already hold the master's tokens, which the methods
// take. A failure gives back what was taken.
int alloc_hw_tokens(struct bridge_domain *bd)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp == nullptr)
		return 0;
	int e = 0;
	if (hp->bd_vlan_alloc_hw_token != nullptr) {
		if ((e = hp->bd_vlan_alloc_hw_token(&bd->bd_cfg_flags, &bd->bd_vlan_token)) != 0)
			goto fail;
		bd->bd_hw_tokens |= BD_HWT_VLAN;
	}
	if (!(bd->bd_cfg_flags & BD_CFG_VXLAN))
		return 0;
	if (hp->vxlan_alloc_hw_token != nullptr) {
		if ((e = hp->vxlan_alloc_hw_token(&bd->bd_vxlan_token)) != 0)
			goto fail;
		bd->bd_hw_tokens |= BD_HWT_VXLAN;
	}
	if (hp->ifbd_vxlan_alloc_hw_token != nullptr) {
		if ((e = hp->ifbd_vxlan_alloc_hw_token(&bd->bd_ifbd_vxlan_token)) != 0)
			goto fail;
		bd->bd_hw_tokens |= BD_HWT_IFBD_VXLAN;
	}
	if (hp->mc_alloc_hw_token != nullptr) {
		// the method reads a next-hop request and a flood next hop; both
		// are made here for it, carrying the token the domain holds
		struct hw_mc_req req {};
		req.flags = HW_MC_F_TOKEN;
		req.mc_token = bd->bd_mc_token;
		struct rnh_t nh {};
		nh.rnh_msg_words[1] = RNH_MSG2_FLOOD;
		nh.rnh_hw_id = bd->bd_mc_token;
		if ((e = hp->mc_alloc_hw_token(&req, &nh)) != 0)
			goto fail;
		bd->bd_mc_token = nh.rnh_hw_id;
		bd->bd_hw_tokens |= BD_HWT_MC;
	}
	return 0;
fail:
	bd_free_hw_tokens(bd->bd_hw_tokens, bd->bd_vlan_token, bd->bd_vxlan_token, bd->bd_ifbd_vxlan_token,
	    bd->bd_mc_token);
	bd->bd_hw_tokens = 0;
	return e;
}

void free_hw_tokens_of(struct bridge_domain *bd)
{
	bd_free_hw_tokens(bd->bd_hw_tokens, bd->bd_vlan_token, bd->bd_vxlan_token, bd->bd_ifbd_vxlan_token,
	    bd->bd_mc_token);
	bd->bd_hw_tokens = 0;
}

void do_delete(struct bridge_domain *bd)
{
	struct rtb *rtb = rt_table_get(AF_VPLS, bd->bd_rtb_id);
	if (rtb == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rtb", __FILE__, __LINE__);
	BD_LOG("BD Delete: %p (index %d, name %s): rt: %d: pbn: %d: ifbd: %s\n", bd, bd->bd_index, bd->bd_name,
	    bd->bd_route_refs, bd->bd_pbn_refs, bd->bd_ifbd_list ? "not-empty" : "empty");
	// blobs bound to this bridge domain let go of it (a deferred delete
	// too, not only one that completes at once)
	gencfg_proxy_mark_delete(GENCFG_DEP_BD, bd);
	mnh_ifl_cleanup(&bd->bd_mnh);
	if (bd_callback)
		bd_callback(bd, BD_EVENT_DELETE);
	if (bd->bd_re_token != 0)
		(void)vpls_token_invalidate(bd->bd_re_token);
	uint16_t index = bd->bd_index;
	(void)itable16_invalidate(bridge_domain_table, &index);
	(void)patricia_delete(&bridge_domain_root, &bd->bd_node);
	bool kept = false;
	if (explicit_bd(bd)) {
		report(RT_OP_DELETE, bd);
		if (bd->bd_ifstate != nullptr) {
			bd_rts_hooks.ifstate_detach(bd);
			kept = true;
		}
	}
	// without a record (an instance's own bridge domain never has one)
	// nothing waits for the index or the tokens
	if (!kept) {
		if (bd->bd_re_token != 0)
			(void)vpls_token_free(bd->bd_re_token);
		free_hw_tokens_of(bd);
		bd_remove_index(index);
	}
	free(bd, M_BRIDGE_DOMAIN);
	if (rtb->rtb_refcnt > 0)
		rtb->rtb_refcnt--;
	if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & (RTBF_DELETED | RTBF_HELD)) == RTBF_DELETED)
		(void)rt_table_unref(rtb);
}

int sysctl_bd_dump(SYSCTL_HANDLER_ARGS);

} // namespace

void bridge_domain_init_index(void)
{
	if (bd_table_ready)
		return;
	struct itable_params p = { 1, 0, 0, 1, 0 };
	bridge_domain_table = itable16_create(&p);
	if (bridge_domain_table == nullptr)
		panic("Could not create Bridge domain table");
	itable16_set_packed(bridge_domain_table, 0);
	itable16_set_maxindex(bridge_domain_table, BD_MAX_INDEX);
	patricia_root_init(&bridge_domain_root, false, BD_KEY_LEN, 0);
	bd_table_ready = true;
}

int bd_alloc_index(uint16_t index, const char *name, uint16_t rtb_id, const struct bd_params *params,
    struct bridge_domain **out)
{
	if (out)
		*out = nullptr;
	struct rtb *rtb = rt_table_get(AF_VPLS, rtb_id);
	if (rtb == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_rtb", __FILE__, __LINE__);
	if (vpls_rtb_aux_of(rtb) == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vpls_rtb_aux", __FILE__, __LINE__);
	auto *bd = static_cast<struct bridge_domain *>(
	    malloc(sizeof(struct bridge_domain), M_BRIDGE_DOMAIN, M_WAITOK | M_ZERO));
	if (bd == nullptr)
		return ENOMEM;
	mnh_init(&bd->bd_mnh);
	// an instance's own bridge domain is always implicit: a backup makes
	// it from the table's attribute 11, so it must not be replicated too
	bd->bd_private = params->bd_implicit || !(rtb->rtb_options & RTB_OPT_EXPLICIT_BDS) ? 1 : 0;
	const bool priv = (params->bd_cfg_flags & BD_CFG_PRIVATE) != 0;
	int e;
	uint16_t got = 0;
	if (is_rep()) {
		if (index != BD_INDEX_NONE && itable16_lookup_including_invalid(bridge_domain_table, &index) != nullptr) {
			free(bd, M_BRIDGE_DOMAIN);
			return EEXIST;
		}
		if (index == BD_INDEX_NONE && !in_issu()) {
			free(bd, M_BRIDGE_DOMAIN);
			return ENOENT;
		}
		if (index == BD_INDEX_NONE || priv) {
			e = itable16_alloc(bridge_domain_table, bd, &got, priv ? ITABLE_PRIVATE : ITABLE_PUBLIC);
		} else {
			got = index;
			e = index >= BD_MAX_INDEX ? EINVAL : itable16_insert(bridge_domain_table, bd, &got);
		}
		if (e == 0 && explicit_bd(bd)) {
			bd->bd_generation = params->bd_generation;
			if (bd_gbl_generation < params->bd_generation)
				bd_gbl_generation = params->bd_generation;
		}
		bd->bd_re_token = params->bd_re_token;
		bd->bd_mlp_token = params->bd_mlp_token;
		bd->bd_vlan_token = params->bd_vlan_token;
		bd->bd_mc_token = params->bd_mc_token;
		bd->bd_vxlan_token = params->bd_vxlan_token;
		bd->bd_ifbd_vxlan_token = params->bd_ifbd_vxlan_token;
	} else {
		e = itable16_alloc(bridge_domain_table, bd, &got, priv ? ITABLE_PRIVATE : ITABLE_PUBLIC);
		if (e == 0 && got >= BD_MAX_INDEX) {
			itable16_remove(bridge_domain_table, &got);
			e = ENOMEM;
		}
		if (e == 0 && explicit_bd(bd))
			bd->bd_generation = ++bd_gbl_generation;
	}
	if (e != 0) {
		free(bd, M_BRIDGE_DOMAIN);
		return e == ENOSPC ? ENOMEM : e;
	}
	bd->bd_index = got;
	strlcpy(bd->bd_name, name ? name : "", sizeof(bd->bd_name));
	bd->bd_rtb_id = rtb_id;
	bd->bd_vtag = params->bd_vtag;
	take_params(bd, params);
	if (vpls_hw_vectors.vhw_bd_alloc != nullptr && vpls_hw_vectors.vhw_bd_alloc(bd) != 0) {
		itable16_remove(bridge_domain_table, &got);
		free(bd, M_BRIDGE_DOMAIN);
		return EINVAL;
	}
	if ((e = alloc_hw_tokens(bd)) != 0) {
		BD_LOG("BD: Alloc: %p (index %d, name %s): hw token error %d\n", bd, bd->bd_index, bd->bd_name, e);
		itable16_remove(bridge_domain_table, &got);
		free(bd, M_BRIDGE_DOMAIN);
		return e;
	}
	patricia_node_init_length(&bd->bd_node, BD_KEY_LEN);
	if (!patricia_add(&bridge_domain_root, &bd->bd_node)) {
		free_hw_tokens_of(bd);
		itable16_remove(bridge_domain_table, &got);
		free(bd, M_BRIDGE_DOMAIN);
		return EEXIST;
	}
	rtb->rtb_refcnt++;
	if (bd_callback)
		bd_callback(bd, BD_EVENT_ADD);
	report(RT_OP_ADD, bd);
	if (explicit_bd(bd))
		bd_rts_hooks.ifstate_attach(bd);
	BD_LOG("BD: Alloc: %p (index %d, name %s)\n", bd, bd->bd_index, bd->bd_name);
	if (out)
		*out = bd;
	return 0;
}

int bd_delete_index(uint16_t index)
{
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr || bd->bd_deleted)
		return ENOENT;
	bd->bd_deleted = 1;
	BD_LOG("BD Del: %p (index %d, name %s): rt: %d: pbn: %d: ifbd: %s\n", bd, bd->bd_index, bd->bd_name,
	    bd->bd_route_refs, bd->bd_pbn_refs, bd->bd_ifbd_list ? "not-empty" : "empty");
	if (bd->bd_route_refs + bd->bd_pbn_refs != 0 || bd->bd_ifbd_list != nullptr) {
		changed(bd);
		return 0;
	}
	do_delete(bd);
	return 0;
}

void bd_try_delete(struct bridge_domain *bd)
{
	if (bd == nullptr || !bd->bd_deleted || bd->bd_route_refs != 0 || bd->bd_pbn_refs != 0 ||
	    bd->bd_ifbd_list != nullptr)
		return;
	do_delete(bd);
}

void bd_free_hw_tokens(uint32_t taken, uint32_t vlan, uint32_t vxlan, uint32_t ifbd_vxlan, uint32_t mc)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp == nullptr)
		return;
	if ((taken & BD_HWT_VLAN) && hp->bd_vlan_free_hw_token != nullptr)
		(void)hp->bd_vlan_free_hw_token(vlan);
	if ((taken & BD_HWT_VXLAN) && hp->vxlan_free_hw_token != nullptr)
		(void)hp->vxlan_free_hw_token(vxlan);
	if ((taken & BD_HWT_IFBD_VXLAN) && hp->ifbd_vxlan_free_hw_token != nullptr)
		(void)hp->ifbd_vxlan_free_hw_token(ifbd_vxlan);
	if ((taken & BD_HWT_MC) && hp->mc_free_hw_token != nullptr)
		(void)hp->mc_free_hw_token(0, 0, mc);
}

void bd_remove_index(uint16_t index)
{
	if (bridge_domain_table != nullptr && index != BD_INDEX_NONE)
		itable16_remove(bridge_domain_table, &index);
}

void bd_route_ref(uint16_t index)
{
	if (struct bridge_domain *bd = bd_lookup_index(index))
		bd->bd_route_refs++;
}

void bd_route_unref(uint16_t index)
{
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr)
		return;
	if (bd->bd_route_refs > 0)
		bd->bd_route_refs--;
	bd_try_delete(bd);
}

void bd_pbn_ref(uint16_t index)
{
	if (struct bridge_domain *bd = bd_lookup_index(index))
		bd->bd_pbn_refs++;
}

void bd_pbn_unref(uint16_t index)
{
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr)
		return;
	if (bd->bd_pbn_refs > 0)
		bd->bd_pbn_refs--;
	bd_try_delete(bd);
}

int bd_ifbd_attach(struct bridge_domain *bd, ifbd_t *b)
{
	if (bd == nullptr || b == nullptr) {
		log(LOG_ERR, "%s: Invalid Bridge Domain\n", "bd_ifbd_attach");
		return EINVAL;
	}
	for (ifbd_t *x = bd->bd_ifbd_list; x != nullptr; x = x->ifbd_next)
		if (x == b) {
			log(LOG_ERR, "IFBD %p is already present in Bridge Domain %d", b, bd->bd_index);
			return EEXIST;
		}
	b->ifbd_next = bd->bd_ifbd_list;
	if (bd->bd_ifbd_list)
		bd->bd_ifbd_list->ifbd_prevp = &b->ifbd_next;
	bd->bd_ifbd_list = b;
	b->ifbd_prevp = &bd->bd_ifbd_list;
	if (bd_ifbd_callback)
		bd_ifbd_callback(bd, b, BD_EVENT_ADD);
	return 0;
}

int bd_ifbd_detach(struct bridge_domain *bd, ifbd_t *b)
{
	if (bd == nullptr || b == nullptr) {
		log(LOG_ERR, "%s: Invalid Bridge Domain\n", "bd_ifbd_detach");
		return EINVAL;
	}
	if (b->ifbd_prevp == nullptr) {
		log(LOG_ERR, "IFBD %p is not present in Bridge Domain %d", b, bd->bd_index);
		return ENOENT;
	}
	if (b->ifbd_next)
		b->ifbd_next->ifbd_prevp = b->ifbd_prevp;
	*b->ifbd_prevp = b->ifbd_next;
	b->ifbd_next = nullptr;
	b->ifbd_prevp = nullptr;
	if (bd_ifbd_callback)
		bd_ifbd_callback(bd, b, BD_EVENT_DELETE);
	return 0;
}

int bd_register_callback(void (*fn)(struct bridge_domain *, int))
{
	if (bd_callback != nullptr)
		return EEXIST;
	bd_callback = fn;
	return 0;
}

int bd_register_ifbd_callback(void (*fn)(struct bridge_domain *, struct ifbd *, int))
{
	if (bd_ifbd_callback != nullptr)
		return EEXIST;
	bd_ifbd_callback = fn;
	return 0;
}

void bd_copy_parms_from_rtb(uint16_t index)
{
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr || bd->bd_deleted)
		return;
	if (!bd->bd_private)
		panic("Assertion %s (file %s, line %d) failed!", "bd->bd_private", __FILE__, __LINE__);
	struct rtb *rtb = rt_table_get(AF_VPLS, bd->bd_rtb_id);
	const struct vpls_rtb_aux *a = vpls_rtb_aux_of(rtb);
	if (a == nullptr)
		return;
	bd->bd_vtag = { a->rtb_vpls_vtag[0], a->rtb_vpls_vtag[1], a->rtb_vpls_vtag[2], a->rtb_vpls_vtag[3] };
	bd->bd_max_l2addr = (uint32_t)a->vpls_rtb_aux_max_learnt;
	bd->bd_route_hold_time = a->vpls_rtb_aux_route_hold_time;
	bd->bd_state = (uint16_t)((bd->bd_state & ~BD_STATE_MAC_LIMIT) | (a->vpls_rtb_aux_ml_reached ? BD_STATE_MAC_LIMIT : 0));
	const uint32_t o = rtb->rtb_options;
	uint32_t f = bd->bd_cfg_flags & ~(BD_CFG_LEARNING | BD_CFG_MAC_STATS | BD_CFG_DROP_AT_LIMIT);
	f |= (o & RTB_OPT_LEARN_DISABLED) ? 0 : BD_CFG_LEARNING;
	f |= (o & RTB_OPT_MAC_STATS) ? BD_CFG_MAC_STATS : 0;
	f |= (o & RTB_OPT_MAC_LIMIT_DROP) ? BD_CFG_DROP_AT_LIMIT : 0;
	bd->bd_cfg_flags = f;
}

struct bridge_domain *bd_lookup_index(uint16_t index)
{
	if (bridge_domain_table == nullptr || index == BD_INDEX_NONE)
		return nullptr;
	return static_cast<struct bridge_domain *>(itable16_lookup(bridge_domain_table, &index));
}

struct bridge_domain *bd_get_by_key(uint16_t rtb_id, const char *name)
{
	if (!bd_table_ready || name == nullptr || strnlen(name, BD_NAME_LEN) >= BD_NAME_LEN)
		return nullptr;
	uint8_t key[BD_KEY_LEN];
	key_of(key, rtb_id, name);
	return bd_of(patricia_get(&bridge_domain_root, BD_KEY_LEN, key));
}

struct bridge_domain *bd_getnext_by_key(uint16_t rtb_id, const char *name)
{
	if (!bd_table_ready || (name != nullptr && strnlen(name, BD_NAME_LEN) >= BD_NAME_LEN))
		return nullptr;
	uint8_t key[BD_KEY_LEN];
	key_of(key, rtb_id, name);
	struct bridge_domain *bd = bd_of(patricia_getnext(&bridge_domain_root, BD_KEY_LEN, key, false));
	while (bd != nullptr && bd->bd_private)
		bd = bd_of(patricia_getnext(&bridge_domain_root, BD_KEY_LEN, &bd->bd_rtb_id, false));
	return bd;
}

struct bridge_domain *bd_getnext(uint16_t index)
{
	if (bridge_domain_table == nullptr || index == BD_INDEX_NONE)
		return nullptr;
	uint16_t prev = index, at = 0;
	while (void *e = itable16_getnext(bridge_domain_table, &prev, &at, ITABLE_MASK_ALL)) {
		auto *bd = static_cast<struct bridge_domain *>(bd_lookup_index(at));
		if (bd != nullptr && bd == e && !bd->bd_private)
			return bd;
		if (at <= prev)
			break;
		prev = at;
	}
	return nullptr;
}

int bd_walk_all_members(uint16_t index, int (*fn)(ifbd_t *, void *), void *arg)
{
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr) {
		log(LOG_ERR, "%s: Invalid Bridge Domain is %u\n", "bd_walk_all_members", (unsigned)index);
		return -1;
	}
	return bd_ifbd_list_walk(bd, fn, arg) != 0 ? 1 : 0;
}

int bd_ifbd_list_walk(struct bridge_domain *bd, int (*fn)(ifbd_t *, void *), void *arg)
{
	// the next one first: fn may delete the binding it is given
	for (ifbd_t *b = bd->bd_ifbd_list, *next; b != nullptr; b = next) {
		next = b->ifbd_next;
		if (int r = fn(b, arg))
			return r;
	}
	return 0;
}

namespace {

struct ve_walk {
	int (*fn)(struct ifl_t *, void *);
	void *arg;
};

int ve_member(ifbd_t *b, void *arg)
{
	auto *w = static_cast<struct ve_walk *>(arg);
	if (b->ifbd_key.kind != IFBD_KIND_IF || b->ifbd_aux == nullptr || b->ifbd_aux->viff_not_ve)
		return 0;
	struct ifl_t *ifl = bd_get_ifbd_ifl(b);
	return ifl != nullptr ? w->fn(ifl, w->arg) : 0;
}

} // namespace

struct bridge_domain *bd_get_ifl_bd(const struct ifl_t *ifl)
{
	if (ifl == nullptr)
		return nullptr;
	// an access unit's one binding, else a trunk's first
	struct ifbd_key key;
	ifbd_default_key_create(&key, ifl->ifl_index, BD_INDEX_NONE);
	ifbd_t *b = ifbd_lookup(&key, 4);
	if (b == nullptr)
		b = ifbd_lookup(&key, 5);
	return b != nullptr && b->ifbd_key.kind == IFBD_KIND_IF ? b->ifbd_bd : nullptr;
}

struct ifl_t *bd_get_ifbd_ifl(const struct ifbd *b)
{
	if (b == nullptr || b->ifbd_key.kind != IFBD_KIND_IF)
		return nullptr;
	uint32_t idx;
	memcpy(&idx, b->ifbd_key.index, sizeof(idx));
	return ifl_get_by_index(idx);
}

namespace {

constexpr uint32_t IFL_F_UNUSABLE = 0x100F;

// A member an IRB unit can forward through: a pseudowire-facing unit that
// is up, or a plain layer-2 unit that is not down, not a redundant-trunk
// member and not a tunnel endpoint (those need the endpoint's layer-3
// unit, which nothing here resolves).
int bd_walk_members_ifbd(ifbd_t *b, void *arg)
{
	struct ifl_t *ifl = bd_get_ifbd_ifl(b);
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	const uint8_t media = ifl->ifl_dev->ifd_media.ifm_type;
	bool ok;
	if (media == IRB_FWD_MEDIA_LSI || media == IRB_FWD_MEDIA_VT) {
		int up = 0;
		ok = vpls_is_ve_ifl_up(ifl, &up) == 0 && up;
	} else {
		ok = (ifl->ifl_dev->ifd_flags & IFD_F_DOWN_MASK) == 0 && (ifl->ifl_flags & IFL_F_UNUSABLE) == 0 &&
		    !ifl_is_rtg(ifl) && ifl->ifl_linktype != IFL_LINKTYPE_VTEP;
	}
	if (!ok)
		return 0;
	*static_cast<uint32_t *>(arg) = ifl->ifl_index;
	return 1;
}

} // namespace

int bd_get_any_underlying_l2_ifl(uint16_t index, uint32_t *out)
{
	*out = null_ifl_idx;
	if (bd_lookup_index(index) == nullptr) {
		irb_glob_stats.no_bd++;
		return ENOENT;
	}
	if (bd_walk_all_members(index, bd_walk_members_ifbd, out) != 1) {
		*out = null_ifl_idx;
		irb_glob_stats.no_l2_ifl++;
		return ENOENT;
	}
	return 0;
}

int bd_walk_all_ve(uint16_t index, int (*fn)(struct ifl_t *, void *), void *arg)
{
	struct ve_walk w = { fn, arg };
	return bd_walk_all_members(index, ve_member, &w);
}

const struct bridge_vtag *bd_get_bridge_vtag(const struct bridge_domain *bd, int *count)
{
	*count = 0;
	if (bd == nullptr || (bd->bd_cfg_flags & BD_CFG_NO_VTAG) || bd->bd_vtag.bv_outer == 4095)
		return nullptr;
	if (bd->bd_vtag.bv_outer == 0x1FFF || bd->bd_vtag.bv_outer == 0x2FFF)
		return &bd->bd_vtag;
	*count = bd->bd_vtag.bv_inner == 4095 ? 1 : 2;
	return &bd->bd_vtag;
}

uint8_t bd_get_vxlan_vlan_insertion(const struct bridge_domain *bd) { return bd ? bd->bd_vxlan_vlan_insertion : 0; }

uint16_t bd_get_vxlan_dest_udp_port(const struct bridge_domain *bd) { return bd ? bd->bd_vxlan_udp_port : 0; }

const char *bd_get_config_name(const char *name, uint16_t rtb_id)
{
	static char buf[BD_CONFIG_NAME_LEN];
	buf[0] = '\0';
	struct rtb *rtb = rt_table_get(AF_VPLS, rtb_id);
	if (rtb == nullptr)
		return buf;
	char own[BD_NAME_LEN];
	strlcpy(own, name ? name : "", sizeof(own));
	if (char *plus = strrchr(own, '+'))
		*plus = '\0';
	snprintf(buf, sizeof(buf), "%s/%s", rtb->rtb_name, own);
	return buf;
}

int bd_tlv_pointchange(uint16_t index, const struct rts_msg_info_rec *const *items, uint32_t count)
{
	auto *bd = static_cast<struct bridge_domain *>(
	    bridge_domain_table ? itable16_lookup_including_invalid(bridge_domain_table, &index) : nullptr);
	if (bd == nullptr || (uintptr_t)bd == ITABLE_INVALID || index == BD_INDEX_NONE)
		return ENOENT;
	if (bd->bd_private)
		return EINVAL;
	if (bd->bd_index != index)
		panic("Assertion %s (file %s, line %d) failed!", "bd_idx == bd->bd_index", __FILE__, __LINE__);
	if (bd->bd_deleted)
		return ENOENT;
	const bool rep = is_rep();
	for (uint32_t i = 0; i < count; i++) {
		const struct rts_msg_info_rec *it = items[i];
		if (it == nullptr)
			continue;
		if (rep) {
			if (it->sel == 0x08000001)
				filters_from(bd, it->u.bdtlv_filter_index);
			else if (it->sel < 0x08000001 || it->sel > 0x0800000e || it->sel == 0x08000006)
				return EINVAL;
			continue;
		}
		switch (it->sel) {
		case 0x08000001:
			filters_from(bd, it->u.bdtlv_filter_index);
			break;
		case 0x08000002:
			bd->bd_seq = (uint16_t)(bd->bd_seq + it->u.bdtlv_sequence_no.sequence_no);
			break;
		case 0x08000003: {
			static const uint16_t bits[] = { 0x0001, 0x0020, 0x0002, 0x0004, 0x0008, 0x0010, 0x0040, 0x0800,
				0x1000, 0x0400, 0x2000, 0x8000 };
			const uint16_t v = it->u.bdtlv_config_flags.flags_value, m = it->u.bdtlv_config_flags.flags_mask;
			for (uint16_t b : bits)
				if (m & b)
					bd->bd_cfg_flags = (v & b) ? (bd->bd_cfg_flags | b) : (bd->bd_cfg_flags & ~(uint32_t)b);
			if (m & (0x0002 | 0x0008))
				bd->bd_seq++;
			break;
		}
		case 0x08000004:
			if (it->u.bdtlv_state_flags.flags_mask & BD_STATE_MAC_LIMIT)
				bd->bd_state = (uint16_t)((bd->bd_state & ~BD_STATE_MAC_LIMIT) |
				    (it->u.bdtlv_state_flags.flags_value & BD_STATE_MAC_LIMIT));
			break;
		case 0x08000005:
			bd->bd_max_l2addr = it->u.bdtlv_max_l2addr.max_l2addr;
			break;
		case 0x08000007:
			bd->bd_pbn_isid = it->u.bdtlv_pbn_isid.pbn_isid;
			break;
		case 0x08000008:
			bd->bd_ownership = it->u.bdtlv_ownership_flags.ownership_flags;
			break;
		case 0x08000009:
			bd->bd_rgid = it->u.bdtlv_rgid.rgid;
			irb_mc_update(bd, true);
			break;
		case 0x0800000a:
			bd->bd_service_id = it->u.bdtlv_serviceid.serviceid;
			break;
		case 0x0800000b:
			bd->bd_shared_vlan_id = it->u.bdtlv_shared_vlan_id.vlan_id;
			break;
		case 0x0800000c:
			bd->bd_shared_l2_domain_id = it->u.bdtlv_shared_l2_domain_id.l2_domain_id;
			break;
		case 0x0800000d:
		case 0x0800000e:
			(void)backup_item(bd, it);
			break;
		default:
			return EINVAL;
		}
	}
	changed(bd);
	return 0;
}

int bd_change_index(uint16_t index, const struct bd_params *params, const struct rts_msg_info_rec *const *items,
    uint32_t count, struct bridge_domain **out)
{
	if (!is_rep())
		panic("Assertion %s (file %s, line %d) failed!", "IS_REPLICATED()", __FILE__, __LINE__);
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr || bd->bd_deleted)
		return ENOENT;
	if (bd->bd_private)
		return EINVAL;
	// a whole change carries no shared or private-VLAN ids: only its
	// items may change them
	const uint32_t shared_vlan = bd->bd_shared_vlan_id;
	const uint16_t shared_l2 = bd->bd_shared_l2_domain_id, primary = bd->bd_pvlan_primary_bd_id,
		       group = bd->bd_pvlan_group_id;
	take_params(bd, params);
	bd->bd_shared_vlan_id = shared_vlan;
	bd->bd_shared_l2_domain_id = shared_l2;
	bd->bd_pvlan_primary_bd_id = primary;
	bd->bd_pvlan_group_id = group;
	irb_mc_update(bd, false);
	for (uint32_t i = 0; i < count; i++)
		if (items[i] != nullptr && !backup_item(bd, items[i]))
			BD_LOG("\n TLV:%d ignored on backup RE", (int)items[i]->sel);
	if (out)
		*out = bd;
	changed(bd);
	return 0;
}

void bd_get_tlv_on_backup(struct bridge_domain *bd, const struct rts_msg_info_rec *const *items, uint32_t count)
{
	if (bd == nullptr || !is_rep())
		return;
	for (uint32_t i = 0; i < count; i++)
		if (items[i] != nullptr)
			(void)backup_item(bd, items[i]);
}

namespace {

uint16_t bd_dump_index = BD_INDEX_NONE;

int sysctl_bd_dump(SYSCTL_HANDLER_ARGS)
{
	char text[512] = {};
	int n = 0;
	if (struct bridge_domain *bd = bd_lookup_index(bd_dump_index)) {
		n = snprintf(text, sizeof(text),
		    "Index: %d, Name: %s Route Table: %d\n  Vlan outer: %d inner: %d, IRB: %d, State: %d Cfg: %d\n"
		    "  Tokens: RE: 0x%x, MLP: 0x%x, VLAN: 0x%x\n  Deleted: %s, Implicit: %s, IFBD list: %s, Routes: %d, "
		    "pbns: %d.\n",
		    bd->bd_index, bd->bd_name, bd->bd_rtb_id, bd->bd_vtag.bv_outer, bd->bd_vtag.bv_inner,
		    (int)bd->bd_irb_ifl_index, bd->bd_state, (int)bd->bd_cfg_flags, bd->bd_re_token, bd->bd_mlp_token,
		    bd->bd_vlan_token, bd->bd_deleted ? "Yes" : "No", bd->bd_private ? "Yes" : "No",
		    bd->bd_ifbd_list ? "not-empty" : "empty", (int)bd->bd_route_refs, bd->bd_pbn_refs);
	}
	int error = SYSCTL_OUT(req, text, (size_t)(n > 0 ? n + 1 : 1));
	if (error == 0 && n > 0 && req->oldptr != nullptr)
		bd_dump_index = BD_INDEX_NONE;
	if (error != 0 || req->newptr == nullptr)
		return error;
	char in[16] = {};
	size_t len = req->newlen < sizeof(in) - 1 ? req->newlen : sizeof(in) - 1;
	if ((error = SYSCTL_IN(req, in, len)) != 0)
		return error;
	char *end = nullptr;
	unsigned long v = strtoul(in, &end, 10);
	if (end == in || v > 0xffff)
		return EINVAL;
	bd_dump_index = (uint16_t)v;
	return 0;
}

void bridge_domain_sysinit(void *) { bridge_domain_init_index(); }

} // namespace

SYSINIT(bridge_domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, bridge_domain_sysinit, nullptr);

SYSCTL_NODE(_debug, OID_AUTO, bd, CTLFLAG_RW, nullptr, "bridge domains");
SYSCTL_INT(_debug_bd, OID_AUTO, kernel_log, CTLFLAG_RW, &bd_kern_log, 0, "Flag to control debugging for Bridge Domain");
SYSCTL_PROC(_debug_bd, OID_AUTO, dump, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_bd_dump, "A",
    "Dump Bridge Domain information, input is BD index");
