// The port-mirroring analyzer table (see analyzer.h).
#include "sys/netbridge/analyzer.h"
#include "sys/net/if/if.h"
#include "sys/net/if/iflist.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_ANALYZER, "analyzer", "port-mirroring analyzers");

namespace {
void analyzer_no_report(int, struct analyzer *) {}
void analyzer_no_ifstate(struct analyzer *) {}
void analyzer_no_ifstate_change(struct analyzer *, uint32_t) {}
// Without clients to wait for, a replaced next hop's reference goes now.
void analyzer_unref_now(struct analyzer *, uint32_t nh_index) { analyzer_nh_release(nh_index); }
} // namespace

struct analyzer_rts_ops analyzer_rts_hooks = {analyzer_no_report, analyzer_no_ifstate, analyzer_no_ifstate_change, analyzer_no_ifstate, analyzer_unref_now};
struct itable16 *analyzer_table;

namespace {

struct patroot analyzer_name_root;

// The shared lists the analyzers' input next hops stand for.
constexpr uint16_t ANALYZER_IFLT_KIND = 3;

bool is_backup(void) { return if_platform()->is_rep != 0; }

struct rnh_t *nh_of(uint32_t index) { return index != 0 ? rnh_lookup_check(index) : nullptr; }

void nh_hold(struct rnh_t *nh) { (void)rnh_ref_take(nh); }

// An input-interface list's next hop: 0 for an empty list, else the
// next hop of the shared list of those units with one more reference.
int input_list_nh(const char *fn, const uint32_t *units, uint32_t bytes, uint32_t list_hint, uint32_t nh_hint,
    uint32_t *out)
{
	*out = 0;
	if (bytes == 0)
		return 0;
	// the list is copied through one cluster: no more than it holds
	if (units == nullptr || bytes > ANALYZER_LIST_MAX_BYTES || bytes % 4 != 0)
		return EINVAL;
	struct iflist *l = nullptr;
	int e = iflt_find(nullptr, units, bytes / 4, nullptr, ANALYZER_IFLT_KIND, &l, list_hint);
	if (e != 0) {
		log(LOG_ERR, "%s: iflt_find failed, err %d\n", fn, e);
		return e;
	}
	if (is_backup() && nh_hint == 0)
		panic("%s: nhindex 0 for analyzer public nexthop unexpected\n", fn);
	struct rnh_t *nh = nullptr;
	e = iflt_nhrequest(nh_hint, 1, l, &nh, 0);
	iflt_free(l, ANALYZER_IFLT_KIND);   // the find's; the next hop holds its own
	if (e != 0 || nh == nullptr) {
		log(LOG_ERR, "%s: iflt_nhrequest failed, err %d\n", fn, e != 0 ? e : ENOMEM);
		return e != 0 ? e : ENOMEM;
	}
	nh_hold(nh);
	*out = nh->rnh_index;
	return 0;
}

int analyzer_add_ingr_iif_list(const struct analyzer_request *req, uint32_t *out)
{
	return input_list_nh("analyzer_add_ingr_iif_list", req->ingress_ifls, req->ingress_len, req->ingress_iflt,
	    req->ingress_nh, out);
}

int analyzer_add_egr_iif_list(const struct analyzer_request *req, uint32_t *out)
{
	return input_list_nh("analyzer_add_egr_iif_list", req->egress_ifls, req->egress_len, req->egress_iflt,
	    req->egress_nh, out);
}

int set_pfe(struct rnh_t *nh)
{
	struct rnh_pfe_info hint = { 0, 0, null_ifl_idx, 1, 0 };
	return rnh_traverse(
	    nh, &hint, [](struct rnh_t *m, void *h) { return rnh_set_pfe(m, static_cast<const struct rnh_pfe_info *>(h)); });
}

// The output next hop: kept as given; an existing one is held and marked
// for the engines.
void analyzer_add_oif_nh(struct analyzer *a, uint32_t index)
{
	a->analyzer_output_nh = index;
	if (struct rnh_t *nh = nh_of(index)) {
		nh_hold(nh);
		(void)set_pfe(nh);
	}
}

// A copy of a VLAN list, exactly its byte length; false when the memory
// is not there (nothing changed then).
bool vlan_list_copy(const uint16_t *src, uint16_t len, uint16_t **out)
{
	*out = nullptr;
	if (len == 0 || src == nullptr)
		return true;
	*out = static_cast<uint16_t *>(malloc(len, M_ANALYZER, M_NOWAIT));
	if (*out == nullptr)
		return false;
	memcpy(*out, src, len);
	return true;
}

void analyzer_delete_iif_list(uint32_t nh_index) { analyzer_nh_release(nh_index); }
void analyzer_delete_oif_nh(uint32_t nh_index) { analyzer_nh_release(nh_index); }

void release_all(struct analyzer *a)
{
	analyzer_delete_iif_list(a->analyzer_ingress_nh);
	analyzer_delete_iif_list(a->analyzer_egress_nh);
	analyzer_delete_oif_nh(a->analyzer_output_nh);
	a->analyzer_ingress_nh = a->analyzer_egress_nh = a->analyzer_output_nh = 0;
	free(a->analyzer_vlan_list1, M_ANALYZER);
	free(a->analyzer_vlan_list2, M_ANALYZER);
	a->analyzer_vlan_list1 = a->analyzer_vlan_list2 = nullptr;
}

void undo_add(struct analyzer *a, bool indexed)
{
	if (indexed)
		itable16_remove(analyzer_table, &a->analyzer_index);
	release_all(a);
	free(a, M_ANALYZER);
}

// The replaced next hop of a change waits for the clients.
void delay_release(struct analyzer *a, uint32_t index)
{
	if (index == 0)
		return;
	analyzer_rts_hooks.delay_unref(a, index);
}

void name_key(const char *name, char key[ANALYZER_NAME_LEN])
{
	memset(key, 0, ANALYZER_NAME_LEN);
	strlcpy(key, name, ANALYZER_NAME_LEN);
}

void analyzer_init(void *)
{
	struct itable_params p = { 1, 0, 0, 1, 0 };
	analyzer_table = itable16_create(&p);
	if (analyzer_table == nullptr)
		panic("Could not create the analyzer table");
	itable16_set_packed(analyzer_table, 0);
	patricia_root_init(&analyzer_name_root, false, ANALYZER_NAME_LEN, 0);
}

} // namespace

void analyzer_nh_release(uint32_t nh_index)
{
	if (struct rnh_t *nh = nh_of(nh_index))
		rnh_ref_drop(nh);
}

struct analyzer *analyzer_lookup_index(uint16_t index)
{
	return analyzer_table ? static_cast<struct analyzer *>(itable16_lookup(analyzer_table, &index)) : nullptr;
}

int analyzer_add_req(const struct analyzer_request *req, struct analyzer **out)
{
	*out = nullptr;
	char key[ANALYZER_NAME_LEN];
	name_key(req->name, key);
	if (patricia_get(&analyzer_name_root, ANALYZER_NAME_LEN, key) != nullptr)
		return EEXIST;
	auto *a = static_cast<struct analyzer *>(malloc(sizeof(struct analyzer), M_ANALYZER, M_NOWAIT | M_ZERO));
	if (a == nullptr)
		return ENOMEM;
	a->analyzer_flags = req->flags;
	a->analyzer_value120 = req->value120;
	a->analyzer_value16 = req->value16;
	a->analyzer_value8 = req->value8;
	a->analyzer_output_vlan = req->output_vlan;
	a->analyzer_output_ifl = req->output_ifl;
	int e = analyzer_add_ingr_iif_list(req, &a->analyzer_ingress_nh);
	if (e == 0)
		e = analyzer_add_egr_iif_list(req, &a->analyzer_egress_nh);
	if (e == 0 &&
	    (!vlan_list_copy(req->vlan_list1, req->vlan_list1_len, &a->analyzer_vlan_list1) ||
		!vlan_list_copy(req->vlan_list2, req->vlan_list2_len, &a->analyzer_vlan_list2)))
		e = ENOMEM;
	if (e != 0) {
		undo_add(a, false);
		return e;
	}
	a->analyzer_vlan_list1_len = a->analyzer_vlan_list1 ? req->vlan_list1_len : 0;
	a->analyzer_vlan_list2_len = a->analyzer_vlan_list2 ? req->vlan_list2_len : 0;
	analyzer_add_oif_nh(a, req->output_nh);
	memcpy(a->analyzer_name, key, ANALYZER_NAME_LEN);
	if (is_backup()) {
		a->analyzer_index = req->index;
		if (req->index == 0 || itable16_lookup_including_invalid(analyzer_table, &req->index) != nullptr)
			e = EEXIST;
		else
			e = itable16_insert(analyzer_table, a, &req->index);
	} else {
		e = itable16_alloc(analyzer_table, a, &a->analyzer_index, ITABLE_PUBLIC);
	}
	if (e != 0) {
		undo_add(a, false);
		return e;
	}
	patricia_node_init_length(&a->analyzer_node, ANALYZER_NAME_LEN);
	if (!patricia_add(&analyzer_name_root, &a->analyzer_node)) {
		undo_add(a, true);
		return EEXIST;
	}
	analyzer_rts_hooks.report(RT_OP_ADD, a);
	analyzer_rts_hooks.ifstate_attach(a);
	*out = a;
	return 0;
}

int analyzer_change_req(const struct analyzer_request *req, struct analyzer **out)
{
	*out = nullptr;
	struct analyzer *a = analyzer_lookup_index(req->index);
	if (a == nullptr)
		return ENOENT;
	const uint32_t mask = req->change_mask;
	// What can fail comes first, so that a refused change leaves the
	// analyzer as it was.
	uint32_t ingress = a->analyzer_ingress_nh, egress = a->analyzer_egress_nh;
	uint16_t *list1 = a->analyzer_vlan_list1, *list2 = a->analyzer_vlan_list2;
	int e = 0;
	if (mask & ANALYZER_CHG_INGRESS)
		e = analyzer_add_ingr_iif_list(req, &ingress);
	if (e == 0 && (mask & ANALYZER_CHG_EGRESS))
		e = analyzer_add_egr_iif_list(req, &egress);
	if (e == 0 && (mask & ANALYZER_CHG_VLAN_LIST1) && !vlan_list_copy(req->vlan_list1, req->vlan_list1_len, &list1))
		e = ENOMEM;
	if (e == 0 && (mask & ANALYZER_CHG_VLAN_LIST2) && !vlan_list_copy(req->vlan_list2, req->vlan_list2_len, &list2))
		e = ENOMEM;
	if (e != 0) {
		if ((mask & ANALYZER_CHG_INGRESS) && ingress != a->analyzer_ingress_nh)
			analyzer_delete_iif_list(ingress);
		if ((mask & ANALYZER_CHG_EGRESS) && egress != a->analyzer_egress_nh)
			analyzer_delete_iif_list(egress);
		if (list1 != a->analyzer_vlan_list1)
			free(list1, M_ANALYZER);
		if (list2 != a->analyzer_vlan_list2)
			free(list2, M_ANALYZER);
		return e;
	}
	uint32_t old_ingress = 0, old_egress = 0, old_output = 0;
	if (mask & ANALYZER_CHG_INGRESS) {
		old_ingress = a->analyzer_ingress_nh;
		a->analyzer_ingress_nh = ingress;
	}
	if (mask & ANALYZER_CHG_EGRESS) {
		old_egress = a->analyzer_egress_nh;
		a->analyzer_egress_nh = egress;
	}
	if (mask & ANALYZER_CHG_VALUE120)
		a->analyzer_value120 = req->value120;
	if (mask & ANALYZER_CHG_OUTPUT_IFL) {
		a->analyzer_output_ifl = req->output_ifl;
		// the unit takes the place of the output next hop at once
		analyzer_delete_oif_nh(a->analyzer_output_nh);
		a->analyzer_output_nh = 0;
		if (a->analyzer_output_vlan != 0) {
			a->analyzer_output_vlan = 0;
			a->analyzer_flags &= ~ANALYZER_F_OUTPUT;
		}
	}
	if (mask & ANALYZER_CHG_VALUE16)
		a->analyzer_value16 = req->value16;
	if (mask & ANALYZER_CHG_VALUE8)
		a->analyzer_value8 = req->value8;
	if (mask & ANALYZER_CHG_VLAN_LIST1) {
		free(a->analyzer_vlan_list1, M_ANALYZER);
		a->analyzer_vlan_list1 = list1;
		a->analyzer_vlan_list1_len = list1 ? req->vlan_list1_len : 0;
	}
	if (mask & ANALYZER_CHG_VLAN_LIST2) {
		free(a->analyzer_vlan_list2, M_ANALYZER);
		a->analyzer_vlan_list2 = list2;
		a->analyzer_vlan_list2_len = list2 ? req->vlan_list2_len : 0;
	}
	if (mask & ANALYZER_CHG_OUTPUT_NH) {
		old_output = a->analyzer_output_nh;
		a->analyzer_output_ifl = 0;
		analyzer_add_oif_nh(a, req->output_nh);
		a->analyzer_output_vlan = req->output_vlan;
		a->analyzer_flags = (a->analyzer_flags & ~ANALYZER_F_OUTPUT) | (req->flags & ANALYZER_F_OUTPUT);
	}
	constexpr struct {
		uint32_t chg, flag;
	} flag_bits[] = { { ANALYZER_CHG_FLAG1, 0x2 }, { ANALYZER_CHG_FLAG3, 0x8 }, { ANALYZER_CHG_FLAG2, 0x4 } };
	for (const auto &b : flag_bits)
		if (mask & b.chg)
			a->analyzer_flags = (a->analyzer_flags & ~b.flag) | (req->flags & b.flag);
	analyzer_rts_hooks.report(RT_OP_CHANGE, a);
	analyzer_rts_hooks.ifstate_change(a, mask);
	delay_release(a, old_ingress);
	delay_release(a, old_egress);
	delay_release(a, old_output);
	*out = a;
	return 0;
}

int analyzer_delete_req(const struct analyzer_request *req)
{
	struct analyzer *a = analyzer_lookup_index(req->index);
	if (a == nullptr)
		return ENOENT;
	// The index stays taken until the record's readers have the delete:
	// invalid first, as the record may be freed (and the index given back)
	// at once.
	const bool recorded = a->analyzer_ifstate != nullptr;
	(void)itable16_invalidate(analyzer_table, &a->analyzer_index);
	analyzer_rts_hooks.report(RT_OP_DELETE, a);
	analyzer_rts_hooks.ifstate_detach(a);
	release_all(a);
	if (!patricia_delete(&analyzer_name_root, &a->analyzer_node))
		log(LOG_EMERG, "%s: patricia_delete FAIL \r\n", "analyzer_delete_req");
	if (!recorded)
		itable16_remove(analyzer_table, &a->analyzer_index);
	free(a, M_ANALYZER);
	return 0;
}

int analyzer_get_req(const struct analyzer_request *req, struct analyzer **out)
{
	*out = analyzer_lookup_index(req->index);
	return *out != nullptr ? 0 : ENOENT;
}

int analyzer_getnext_req(const struct analyzer_request *req, struct analyzer **out)
{
	*out = nullptr;
	if (analyzer_table == nullptr)
		return ENOENT;
	uint16_t prev = req->index, at = 0;
	while (void *e = itable16_getnext(analyzer_table, &prev, &at, ITABLE_MASK_ALL)) {
		struct analyzer *a = analyzer_lookup_index(at);
		if (a != nullptr && a == e) {
			*out = a;
			return 0;
		}
		if (at <= prev)
			break;
		prev = at;
	}
	return ENOENT;
}

void analyzer_remove_table_entry(uint16_t index)
{
	if (analyzer_table != nullptr && index != 0)
		itable16_remove(analyzer_table, &index);
}

SYSINIT(analyzer_init, SI_SUB_CONFIGURE, SI_ORDER_SECOND, analyzer_init, nullptr);
