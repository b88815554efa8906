// Derived composite next hops as each forwarding chipset counts them, the
// choice of counting routine when the chipset's next-hop optimisations are
// switched, and the composite next hops' calls into the platform's
// hardware-token table.
//
// Locks: Giant (routing-socket and device requests).
#include "sys/netpfe/dev/nh_pfe_platform.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/platform_hooks.h"

int (*rnh_derived_count_hook)(struct rnh_t *nh, uint32_t *count);
int (*rnh_bridge_comp_hook)(uint16_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name);

namespace {

constexpr uint32_t IFL_NOT_COUNTED = 0x1 | 0x2 | 0x8;

struct ifl_t *unit_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

bool in_list(uint32_t v, const uint32_t *lo_hi, size_t n)
{
	for (size_t i = 0; i < n; i += 2)
		if (v >= lo_hi[i] && v <= lo_hi[i + 1])
			return true;
	return false;
}

// Where the composite change hook reaches the token table.
bool change_forwards(void)
{
	static constexpr uint32_t re[] = { 32, 45, 67, 70, 72, 72, 80, 80, 84, 85, 90, 100, 106, 107, 111, 123, 129, 130,
		159, 159 };
	static constexpr uint32_t product[] = { 24, 28, 31, 32, 52, 62, 64, 70, 72, 74, 79, 81, 83, 84, 92, 92, 94, 94,
		96, 96, 102, 106, 110, 110, 118, 118, 124, 124, 127, 127, 134, 134, 136, 136, 139, 139, 162, 164 };
	return in_list(qzv_re_type, re, sizeof(re) / sizeof(re[0])) ||
	    in_list(qzv_product_type, product, sizeof(product) / sizeof(product[0]));
}

void derived_set(int optimized)
{
	rnh_comp_derived_set_vrk(optimized);
}

void nh_pfe_platform_init(void *)
{
	if_req_svcs.rnh_comp_derived_set_pdk = derived_set;
	rnh_comp_derived_alloc_fn = rnh_comp_alloc_derived_nh;
	rnh_comp_platform_change_fn = rnh_comp_platform_proc_change;
}

// Routing engines whose master makes no derived next hops; their backup
// only holds those the master lists.
bool ztseries_re(void)
{
	static constexpr uint32_t re[] = { 0, 0, 32, 45, 67, 70, 72, 77, 80, 80, 82, 85, 90, 100, 106, 107, 111, 123, 129,
		132, 159, 159, 168, 169, 172, 173 };
	return in_list(qzv_re_type, re, sizeof(re) / sizeof(re[0]));
}

constexpr uint32_t RNHUF_EXTENDED_INDEX = 0x2;
// The parent's kernel flags a derived next hop does not inherit: tag,
// association, pending and queue marks.
constexpr uint32_t DERIVED_KF_DROP = 0x20 | 0x1000 | RNHKF_DERIVED_ASSOC | RNHKF_COMP_PENDING | RNHKF_TOKEN_ASSOC;
// Function codes of the derived next hops themselves.
constexpr uint16_t DERIVED_FABRIC = NHC_FUNC_KERNEL3, DERIVED_ZWX = NHC_FUNC_KERNEL4;

struct rnh_comp_base *comp_base(struct rnh_t *nh) { return rnh_comp_get_variable_loc_start(nh); }

void no_derived(struct rnh_t *comp, int *present)
{
	*present = 0;
	rnh_comp_derived_list_clear(comp);
}

// A replica's composite that carries the master's tag list takes the
// master's count without a word.
bool carries_tag_list(struct rnh_t *comp)
{
	return (comp->rnh_kflags & RNHKF_IS_TAG) != 0 || comp_base(comp)->rnh_comp_derived_tokens != nullptr;
}

// Whether the master's count stands; 22 on the master, logged.
int reconcile(struct rnh_t *comp, uint32_t master, uint32_t local, const char *fn)
{
	if (!rnh_is_replicated()) {
		log(LOG_ERR, "%s: discrepancy in # derived nexhops: %d %d\n", fn, (int)master, (int)local);
		return EINVAL;
	}
	if (carries_tag_list(comp))
		return 0;
	if (qzv_issu_state < 48 || qzv_issu_state > 191) {
		log(LOG_WARNING, "%s: discrepancy in # derived nexhops: %d %d\n", fn, (int)master, (int)local);
	} else if (!(comp->rnh_kflags & RNHKF_DERIVED_ASSOC)) {
		log(LOG_WARNING, "%s: ISSU (non lb) discrepancy in # derived nexhops: %d %d\n", fn, (int)master, (int)local);
	} else if (local > master) {
		int error;
		if (!(comp->rnh_kflags & RNHKF_COMP_PENDING) && (error = rnh_comp_pending_list_add(comp)) != 0)
			log(LOG_ERR, "%s: ISSU: add to pending list failed: %d\n", fn, error);
	} else {
		log(LOG_DEBUG, "%s: ISSU: master has more derived nhs than backup: %d %d\n", fn, (int)master, (int)local);
	}
	return 0;
}

// One derived next hop of the composite, held once (by the composite).
int derived_make(struct rnh_t *comp, uint32_t wanted, uint16_t code, struct rnh_t **out)
{
	*out = nullptr;
	struct rnh_t *d;
	if (comp->rnh_uflags & RNHUF_EXTENDED_INDEX) {
		d = static_cast<struct rnh_t *>(malloc(sizeof(struct rnh_comp_rec), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (d == nullptr)
			return ENOMEM;
		d->rnh_size = sizeof(struct rnh_comp_rec);
		if (int error = rnh_index_alloc(d, wanted, NHID_RANGE_EXTENDED); error != 0) {
			free(d, M_RTNEXTHOP);
			return error;
		}
	} else if ((d = rnh_alloc2(sizeof(struct rnh_comp_rec), wanted, RNH_SCOPE_PUBLIC)) == nullptr) {
		return ENOMEM;
	}
	d->rnh_type = RNH_COMPOSITE;
	d->rnh_output = discard_output;
	d->rnh_nhfree = rnh_comp_free;
	d->rnh_refcnt = 1;
	d->rnh_flags |= RNHF_RELEASED;
	d->rnh_iff = comp->rnh_iff;
	d->rnh_kflags |= (comp->rnh_kflags & ~DERIVED_KF_DROP) | RNHKF_NEVER_PARK;
	uint32_t parent = comp->rnh_index;
	struct rnh_comp_parms p = {};
	p.func = &code;
	p.nh_ids = &parent;
	p.num_nhs = 1;
	p.has_nh_list = true;
	if (int error = rnh_comp_setup_parms(RNH_OP_ADD, d, &p); error != 0) {
		rnh_free(d);
		return error;
	}
	rnh_attach(d);
	d->rnh_af = comp->rnh_af;
	*out = d;
	return 0;
}

// Makes count derived next hops (the master's indexes when it listed
// them) and installs them as the composite's list; on failure none is
// left held.
int derived_fill(struct rnh_t *comp, const struct rnh_comp_block *master_list, uint32_t count, uint16_t code)
{
	auto *ids = static_cast<uint32_t *>(malloc((size_t)count * sizeof(uint32_t), M_TEMP, M_NOWAIT | M_ZERO));
	if (ids == nullptr)
		return ENOMEM;
	int error = 0;
	uint32_t made = 0;
	for (; made < count; made++) {
		struct rnh_t *d;
		uint32_t wanted = master_list != nullptr ? rnh_comp_ids(master_list)[made] : 0;
		if ((error = derived_make(comp, wanted, code, &d)) != 0)
			break;
		ids[made] = d->rnh_index;
	}
	if (error == 0 && !rnh_is_replicated()) {
		// The master's list is the one just made.
		rnh_comp_derived_list_clear(comp);
		struct rnh_comp_parms p = {};
		p.derived = ids;
		p.num_derived = count;
		p.has_derived = true;
		error = rnh_comp_setup_parms(RNH_OP_CHANGE, comp, &p);
	}
	if (error != 0)
		nh_comp_subnh_ref(0, nullptr, made, ids);
	free(ids, M_TEMP);
	return error;
}

// The fabric-distributing and zwx chipsets: how many, reconciled with the
// master's list, then made.
int derived_alloc(struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present, uint32_t minimum,
    bool zwx, const char *fn)
{
	struct rnh_comp_base *b = comp_base(comp);
	if (comp->rnh_type != RNH_COMPOSITE || b->rnh_comp_func == nullptr || *b->rnh_comp_func >= (zwx ? 17 : 18))
		return EINVAL;
	uint16_t func = *b->rnh_comp_func;
	uint32_t count;
	if (func == NHC_FUNC_CHAIN || (func >= 13 && func <= 17) || (zwx && func == NHC_FUNC_PLATFORM1)) {
		no_derived(comp, present);
		return 0;
	}
	if (func == NHC_FUNC_MCAST) {
		struct rnh_mc_comp_part *m = rnh_mc_comp_of(comp);
		if ((count = m != nullptr ? m->child_count : 0) == 0) {
			no_derived(comp, present);
			return 0;
		}
	} else if (func == NHC_FUNC_PLATFORM1 || func == NHC_FUNC_PLATFORM2) {
		count = 2;
		if (zwx) {
			if (b->rnh_comp_nh_list == nullptr || b->rnh_comp_nh_list->count == 0)
				return EINVAL;
			count = b->rnh_comp_nh_list->count;
		}
	} else {
		return EINVAL;
	}
	if (!zwx && minimum != 0 && count < minimum)
		count = minimum;
	*present = 1;
	if (master_list != nullptr && master_list->count != count) {
		if (zwx)
			return EINVAL;
		if (int error = reconcile(comp, master_list->count, count, fn); error != 0)
			return error;
		count = master_list->count;
	}
	return derived_fill(comp, master_list, count, zwx ? DERIVED_ZWX : DERIVED_FABRIC);
}

} // namespace

int rnh_num_derived_nhs(struct rnh_t *nh, uint32_t *count)
{
	*count = 0;
	if (!platform_has_mcast_ext || nh == nullptr || nh->rnh_type != RNH_UNICAST)
		return 0;
	struct ifl_t *unit = unit_of(nh);
	if (unit != nullptr && is_aggregate_ifl(unit) && (unit->ifl_flags & IFL_NOT_COUNTED) == 0)
		*count = 2 * agg_num_child_links(unit);
	return 0;
}

int rnh_zchip_num_derived_nhs(struct rnh_t *nh, uint32_t *count) { return rnh_num_derived_nhs(nh, count); }
int rnh_tqrv_num_derived_nhs(struct rnh_t *nh, uint32_t *count) { return rnh_num_derived_nhs(nh, count); }

int rnh_kvq_num_derived_nhs(struct rnh_t *nh, uint32_t *count)
{
	*count = 0;
	if (!platform_has_mcast_ext || nh == nullptr || nh->rnh_type != RNH_UNICAST)
		return 0;
	struct ifl_t *unit = unit_of(nh);
	*count = unit != nullptr && is_aggregate_ifl(unit) ? 2 * agg_num_child_links(unit) : 2;
	return 0;
}

int rnh_calc_num_derived_nhs(struct rnh_t *nh, uint32_t *count, void *)
{
	if (rnh_derived_count_hook == nullptr) {
		*count = 0;
		return 0;
	}
	return rnh_derived_count_hook(nh, count);
}

void rnh_comp_derived_set_vrk(int optimized)
{
	rnh_derived_count_hook = optimized != 0 ? nullptr : rnh_zchip_num_derived_nhs;
	wpf_derived_nh_alloc = optimized != 0 ? nullptr : rnh_comp_zchip_derived_nh_alloc;
	// The composites' own counting asks through the association table.
	struct rnh_assoc_ops ops = rnh_assoc_hooks;
	ops.num_derived_nhs = rnh_derived_count_hook;
	rnh_assoc_ops_register(&ops);
}

int rnh_comp_alloc_derived_nh(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum)
{
	*present = 0;
	if (comp == nullptr || comp->rnh_type != RNH_COMPOSITE || comp_base(comp)->rnh_comp_func == nullptr)
		return EINVAL;
	uint16_t func = *comp_base(comp)->rnh_comp_func;
	if (func == DERIVED_FABRIC || func == DERIVED_ZWX) {
		no_derived(comp, present);
		return 0;
	}
	bool rep = rnh_is_replicated();
	if (rep && master_list == nullptr)
		return 0;
	if (wpf_derived_nh_alloc != nullptr)
		return wpf_derived_nh_alloc(op, comp, master_list, present, minimum);
	if (ztseries_re()) {
		if (master_list == nullptr)
			return 0;
		int error = rnh_comp_ztseries_derived_nh_ref(op, comp);
		*present = error == 0 ? 1 : 0;
		if (error != 0)
			rnh_comp_derived_list_clear(comp);
		return error;
	}
	// The master's list is not held here: it goes, or the composite's
	// release would drop references it never took.
	if (master_list != nullptr)
		rnh_comp_derived_list_clear(comp);
	return 0;
}

int rnh_comp_fabric_distr_nh_alloc(int, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum)
{
	*present = 0;
	return derived_alloc(comp, master_list, present, minimum, false, "rnh_comp_fabric_distr_nh_alloc");
}

int rnh_comp_zchip_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list,
    int *present, uint32_t minimum)
{
	if ((qzv_product_type == 14 || qzv_product_type == 15) && qzv_cnh_pfe_type == 3) {
		no_derived(comp, present);
		return 0;
	}
	return rnh_comp_fabric_distr_nh_alloc(op, comp, master_list, present, minimum);
}

int rnh_comp_tqrv_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum)
{
	return rnh_comp_fabric_distr_nh_alloc(op, comp, master_list, present, minimum);
}

int rnh_comp_zwx_derived_nh_alloc(int, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t)
{
	*present = 0;
	return derived_alloc(comp, master_list, present, 0, true, "rnh_comp_zwx_derived_nh_alloc");
}

int default_comp_derived_nh_alloc(int, struct rnh_t *, const struct rnh_comp_block *, int *present, uint32_t)
{
	*present = 0;
	return 0;
}

int rnh_comp_ztseries_derived_nh_ref(int op, struct rnh_t *comp)
{
	if (op != RNH_OP_ADD)
		return 0;
	const struct rnh_comp_block *d = comp_base(comp)->rnh_comp_derived_nh_list;
	if (d == nullptr)
		panic("Assertion %s failed!", "deriv_list");
	return nh_comp_subnh_ref(d->count, rnh_comp_ids(d), 0, nullptr);
}

int rnh_comp_platform_proc_add(void *req, struct rnh_t *comp)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	return hp != nullptr && hp->mc_alloc_hw_token != nullptr ? hp->mc_alloc_hw_token(req, comp) : 0;
}

int rnh_comp_platform_proc_change(void *req, struct rnh_t *comp)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (!change_forwards() || hp == nullptr || hp->mc_change_hw_token == nullptr)
		return 0;
	return hp->mc_change_hw_token(req, comp);
}

int rnh_comp_platform_proc_delete(uint32_t index, uint32_t value, uint32_t token)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	return hp != nullptr && hp->mc_free_hw_token != nullptr ? hp->mc_free_hw_token(index, (uint16_t)value, token) : 0;
}

int rnh_get_bridge_comp_rnh(uint32_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name)
{
	if (rnh_bridge_comp_hook == nullptr)
		return EOPNOTSUPP;
	return rnh_bridge_comp_hook((uint16_t)vlan, a, b, out, name);
}

SYSINIT(nh_pfe_platform, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, nh_pfe_platform_init, nullptr);
