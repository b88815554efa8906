// VPLS tokens, line-card bridge instances and mesh groups (see
// vpls_token.h).
#include "sys/netbridge/vpls_token.h"

#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/vpls.h"
#include "schema/gencfg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_MESH_GROUP, "mesh_group", "VPLS mesh groups");
MALLOC_DEFINE(M_VPLS_LC_INSTANCE, "vpls_lc", "VPLS line-card instances");

struct itable16 *vpls_ucast_tokens;
struct itable16 *vpls_ucast_token_refs;
struct itable32 *vpls_flood_tokens;
struct itable32 *vpls_flood_token_refs;
struct instance_to_lc *instance_to_lc;
namespace {
void mg_no_report(int, struct rtb *, struct mesh_group *) {}
int mg_no_attach(struct rtb *, struct mesh_group *) { return 0; }
void mg_no_change(struct rtb *, struct mesh_group *) {}
} // namespace
// The detach slot stays empty until registered: without it a deleted
// group's index goes at once.
constexpr struct mesh_group_rts_ops mesh_group_rts_noops = {mg_no_report, mg_no_attach, mg_no_change, nullptr};
struct mesh_group_rts_ops mesh_group_rts_hooks = mesh_group_rts_noops;

namespace {

PATNODE_TO_STRUCT(mg_of, struct mesh_group, mg_node)

bool is_rep() { return if_platform()->is_rep != 0; }

enum class tclass { none, ucast, flood };

tclass class_of(uint32_t token)
{
	uint32_t c = (token >> 16) & 0xfff;
	if (c == 0)
		return tclass::ucast;
	if (c >= 3 && c <= 7)
		return tclass::flood;
	return tclass::none;
}

struct vpls_rtb_aux *mg_state(struct rtb *rtb) { return vpls_rtb_aux_of(rtb); }

bool table_deleted(struct rtb *rtb) { return (rtb->rtb_flags & RTBF_DELETED) != 0; }

void mg_key(char out[MESH_GROUP_NAMELEN], const char *name, uint16_t len)
{
	memset(out, 0, MESH_GROUP_NAMELEN);
	if (len > MESH_GROUP_NAMELEN)
		len = MESH_GROUP_NAMELEN;
	memcpy(out, name, len);
	out[MESH_GROUP_NAMELEN - 1] = '\0';
}

// A name of at most 32 characters whose NUL lies where its length says.
bool name_ok(const struct mesh_group_req *r)
{
	if (r->mgr_name_len == 0 || r->mgr_name_len > MESH_GROUP_NAMELEN)
		return false;
	return r->mgr_name[r->mgr_name_len - 1] == '\0' && strlen(r->mgr_name) + 1 == r->mgr_name_len;
}

struct mesh_group *by_name(struct vpls_rtb_aux *a, const char *name, uint16_t len)
{
	char k[MESH_GROUP_NAMELEN];
	mg_key(k, name, len);
	return mg_of(patricia_get(&a->rtb_vpls_mesh_root, MESH_GROUP_NAMELEN, k));
}

void report(int op, struct rtb *rtb, struct mesh_group *mg)
{
	mesh_group_rts_hooks.report(op, rtb, mg);
}

void mark_deleted_changed(struct rtb *rtb, struct mesh_group *mg)
{
	mg->mg_flags |= MG_F_DELETED;
	report(RT_OP_CHANGE, rtb, mg);
	mesh_group_rts_hooks.ifstate_change(rtb, mg);
}

// Adds a group at a given index (0xffff: allocate) without the request checks.
int group_create(struct rtb *rtb, const char *name, uint16_t name_len, uint16_t index, uint32_t config, uint32_t flags,
    uint8_t af, uint16_t rtb_id, struct mesh_group **out)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	auto *mg = static_cast<struct mesh_group *>(malloc(sizeof(struct mesh_group), M_MESH_GROUP, M_NOWAIT | M_ZERO));
	if (mg == nullptr) {
		log(LOG_ERR, "%s(): Memory allocation failed for mesh-group %s under rtb %s (id %u)\n", "mesh_group_add_req",
		    name, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOMEM;
	}
	mg_key(mg->mg_name, name, name_len);
	mg->mg_name_len = name_len;
	mg->mg_config = config;
	mg->mg_flags = flags & ~MG_F_DELETED;
	mg->mg_af = af;
	mg->mg_rtb_id = rtb_id;
	mg->mg_rtb_byte = (uint8_t)rtb->rtb_type;
	int e;
	if (index == VPLS_MESH_GROUP_NONE) {
		if (is_rep()) {
			free(mg, M_MESH_GROUP);
			return EINVAL;
		}
		uint16_t got = 0;
		e = itable16_alloc(a->mesh_group_table, mg, &got, ITABLE_PUBLIC);
		if (e == 0 && (got < 2 || got > a->rtb_vpls_max_mesh_group_index)) {
			itable16_remove(a->mesh_group_table, &got);
			e = ENOSPC;
		}
		index = got;
	} else {
		if (struct mesh_group *o = static_cast<struct mesh_group *>(
		        itable16_lookup_including_invalid(a->mesh_group_table, &index))) {
			(void)o;
			log(LOG_ERR, "%s(): Trying to add mesh-group %s (id %u) to rtb %s (id %u), but itable has mesh-group %s "
			             "with that index\n", "mesh_group_add_req", name, (unsigned)index, rtb->rtb_name,
			    (unsigned)rtb->rtb_id, "?");
			free(mg, M_MESH_GROUP);
			return EEXIST;
		}
		e = itable16_insert(a->mesh_group_table, mg, &index);
	}
	if (e != 0) {
		log(LOG_ERR, "%s(): itable allocation/insertion failed for mesh-group %s (id %u) in rtb %s (id %u)\n",
		    "mesh_group_add_req", name, (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id);
		free(mg, M_MESH_GROUP);
		return e;
	}
	mg->mg_index = index;
	patricia_node_init_length(&mg->mg_node, MESH_GROUP_NAMELEN);
	if (!patricia_add(&a->rtb_vpls_mesh_root, &mg->mg_node)) {
		log(LOG_ERR, "%s(): patricia add failed for mesh-group %s (id %u) in rtb %s (id %u)\n", "mesh_group_add_req",
		    name, (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id);
		itable16_remove(a->mesh_group_table, &index);
		free(mg, M_MESH_GROUP);
		return EEXIST;
	}
	rtb->rtb_refcnt++;
	report(RT_OP_ADD, rtb, mg);
	(void)mesh_group_rts_hooks.ifstate_attach(rtb, mg);
	if (vpls_debug)
		log(LOG_DEBUG, "%s(): Added mesh-group %s (id %u) to rtb %s (id %u)\n", "mesh_group_add_req", mg->mg_name,
		    (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id);
	if (out)
		*out = mg;
	return 0;
}

const char *kind_of_index(struct vpls_rtb_aux *a, uint16_t i)
{
	return i < 2 ? "default" : i > a->rtb_vpls_max_mesh_group_index ? "invalid" : "";
}

} // namespace

// ---- tokens ----

extern const struct gencfg_procs_t vpls_token_gencfg_procs;

void vpls_token_init(void)
{
	if (vpls_ucast_tokens != nullptr)
		return;
	struct itable_params ures = { VPLS_RESERVED_UCAST_TOKENS, 0, 0, 1, 0 };
	vpls_ucast_tokens = itable16_create(&ures);
	if (vpls_ucast_tokens == nullptr)
		panic("Could not create unicast tokens");
	itable16_set_maxindex(vpls_ucast_tokens, 0x10000);
	itable16_set_packed(vpls_ucast_tokens, 1);
	struct itable_params udef = { 1, 0, 0, 1, 0 };
	vpls_ucast_token_refs = itable16_create(&udef);
	if (vpls_ucast_token_refs == nullptr)
		panic("Could not create unicast tokens");
	itable16_set_maxindex(vpls_ucast_token_refs, 0x10000);
	struct itable_params fpriv = { 0, VPLS_FLOOD_TOKEN_FIRST, 0, 1, 0 };
	vpls_flood_tokens = itable32_create(&fpriv);
	if (vpls_flood_tokens == nullptr)
		panic("Could not create flood tokens");
	itable32_set_maxindex(vpls_flood_tokens, VPLS_FLOOD_TOKEN_MAX + 1);
	itable32_set_packed(vpls_flood_tokens, 1);
	struct itable_params fres = { 0x20000, 0, 0, 1, 0 };
	vpls_flood_token_refs = itable32_create(&fres);
	if (vpls_flood_token_refs == nullptr)
		panic("Could not create flood tokens");
	itable32_set_maxindex(vpls_flood_token_refs, VPLS_FLOOD_TOKEN_MAX + 1);
	(void)rts_gencfg_set_majortype_handler(GENCFG_MAJOR_VPLS_TOKEN, &vpls_token_gencfg_procs);
}

int vpls_token_alloc(uint32_t *token, void *owner, uint32_t wanted, int cls)
{
	if (cls == VPLS_TOKEN_CLASS_UCAST) {
		if (wanted != 0) {
			uint16_t i = (uint16_t)wanted;
			if (wanted > 0xffff)
				return EINVAL;
			int e = itable16_insert(vpls_ucast_tokens, owner, &i);
			if (e == 0)
				*token = wanted;
			return e;
		}
		uint16_t got = 0;
		int e = itable16_alloc_with_dep(vpls_ucast_tokens, vpls_ucast_token_refs, owner, &got, ITABLE_PUBLIC);
		if (e == 0)
			*token = got;
		return e;
	}
	if (cls == VPLS_TOKEN_CLASS_FLOOD) {
		if (wanted != 0) {
			if (class_of(wanted) != tclass::flood)
				return EINVAL;
			int e = itable32_insert(vpls_flood_tokens, owner, &wanted);
			if (e == 0)
				*token = wanted;
			return e;
		}
		uint32_t got = 0;
		int e = itable32_alloc_with_dep(vpls_flood_tokens, vpls_flood_token_refs, owner, &got, ITABLE_PUBLIC);
		if (e == 0)
			*token = got;
		return e;
	}
	return 0;
}

int vpls_token_free(uint32_t token)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		itable16_remove(vpls_ucast_tokens, &i);
		return 0;
	}
	case tclass::flood:
		itable32_remove(vpls_flood_tokens, &token);
		return 0;
	default:
		return 0;
	}
}

int vpls_token_invalidate(uint32_t token)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		return itable16_invalidate(vpls_ucast_tokens, &i);
	}
	case tclass::flood: return itable32_invalidate(vpls_flood_tokens, &token);
	default: return 0;
	}
}

int vpls_token_insert(uint32_t token, void *owner)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		return itable16_insert(vpls_ucast_tokens, owner, &i);
	}
	case tclass::flood: return itable32_insert(vpls_flood_tokens, owner, &token);
	default: return 0;
	}
}

int vpls_token_ref(uint32_t token)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		return itable16_reference_dep(vpls_ucast_token_refs, &i);
	}
	case tclass::flood: return itable32_reference_dep(vpls_flood_token_refs, &token);
	default: return 0;
	}
}

int vpls_token_unref(uint32_t token)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		return itable16_dereference_dep(vpls_ucast_token_refs, &i);
	}
	case tclass::flood: return itable32_dereference_dep(vpls_flood_token_refs, &token);
	default: return 0;
	}
}

void *vpls_token_owner(uint32_t token)
{
	switch (class_of(token)) {
	case tclass::ucast: {
		uint16_t i = (uint16_t)token;
		return itable16_lookup(vpls_ucast_tokens, &i);
	}
	case tclass::flood: return itable32_lookup(vpls_flood_tokens, &token);
	default: return nullptr;
	}
}

void vpls_token_rt_key(uint8_t key[8], uint16_t bd_index, uint16_t mg_index, uint32_t token)
{
	memset(key, 0, 8);
	be16enc(key, bd_index);
	be16enc(key + 2, mg_index);
	uint32_t t = (token & 0x7ffff) << 5;
	key[4] = (uint8_t)(t >> 16);
	key[5] = (uint8_t)(t >> 8);
	key[6] = (uint8_t)t;
}

// ---- line-card bridge instances ----

int bridge_lc_register(void)
{
	if (instance_to_lc != nullptr) {
		log(LOG_ERR, "%s: vpls lc memory already created\n", "bridge_lc_register");
		return 0;
	}
	if (VPLS_MAX_LC_INSTANCES == 0)
		panic("vpls lc Max Lc Instances not set for this platform");
	instance_to_lc = static_cast<struct instance_to_lc *>(
	    malloc(VPLS_MAX_LC_INSTANCES * sizeof(struct instance_to_lc), M_VPLS_LC_INSTANCE, M_NOWAIT | M_ZERO));
	if (instance_to_lc == nullptr)
		panic("Unable to create member for vpls bridge LC");
	return 0;
}

int check_vpls_instance_number(uint32_t index)
{
	if (instance_to_lc == nullptr) {
		log(LOG_ERR, "vpls LC instances not initialized\n");
		return 1;
	}
	if (index >= VPLS_MAX_LC_INSTANCES) {
		log(LOG_ERR, "vpls LC instance number %d beyond maximum %d\n", (int)index, (int)VPLS_MAX_LC_INSTANCES);
		return 1;
	}
	return 0;
}

int bridge_lc_instance_register(uint32_t index, struct iff_t *iff)
{
	const char *fn = "bridge_lc_instance_register";
	if (check_vpls_instance_number(index) != 0 || iff == nullptr)
		return EINVAL;
	struct instance_to_lc *e = &instance_to_lc[index];
	if (e->lc_iff != nullptr) {
		log(LOG_ERR, "%s Failed to register LC instance! Already exists\n", fn);
		return EEXIST;
	}
	if (e->lc_nh != nullptr)
		panic("%s Nexthop already registered?\n", fn);
	struct rtb *def = rt_table_get(AF_VPLS, 1);
	if (def == nullptr) {
		log(LOG_ERR, "%s Failed to determine default rtb\n", fn);
		return ENOENT;
	}
	struct rnh_t *nh = nullptr;
	if (int r = vpls_iff_nhrequest(iff, &nh, nullptr)) {
		log(LOG_ERR, "%s: Error adding nexthop for instance %u (%d)\n", fn, index, r);
		return r;
	}
	struct vpls_iff_aux *aux = iff->iff_ifl ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) : nullptr;
	if (aux == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "aux", __FILE__, __LINE__);
	uint32_t old_token = aux->viff_token, old_flags = aux->viff_flags;
	aux->viff_token = index + 1;
	aux->viff_flags |= VIFF_HAS_TOKEN;
	uint8_t key[8];
	vpls_token_rt_key(key, VPLS_BD_NONE, VPLS_MESH_GROUP_NONE, index + 1);
	struct rtentry *rt = rt_add(def, VPLS_TOKEN_RT_PLEN, key, 0, 7, 0, 0x2020, nh, nullptr);
	if (rt == nullptr) {
		log(LOG_ERR, "%s: Error adding route for instance %u\n", fn, index);
		aux->viff_token = old_token;
		aux->viff_flags = old_flags;
		return EINVAL;
	}
	e->lc_iff = iff;
	e->lc_nh = nh;
	e->lc_rt = rt;
	return 0;
}

void bridge_lc_instance_unregister(uint32_t index)
{
	if (check_vpls_instance_number(index) != 0)
		return;
	struct instance_to_lc *e = &instance_to_lc[index];
	if (e->lc_iff == nullptr || e->lc_nh == nullptr) {
		log(LOG_ERR, "%s Already unregistered\n", "bridge_lc_instance_unregister");
		return;
	}
	struct rtb *def = rt_table_get(AF_VPLS, 1);
	if (def != nullptr && e->lc_rt != nullptr)
		rt_delete(def, e->lc_rt);
	memset(e, 0, sizeof(*e));
}

// ---- mesh groups ----

int mesh_group_init(struct rtb *rtb)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr)
		return ENOENT;
	struct itable_params p = { 1, 0, 0, 1, 0 };
	a->mesh_group_table = itable16_create(&p);
	if (a->mesh_group_table == nullptr) {
		log(LOG_ERR, "%s(): Failed to create mesh-group itable in rtb %s (id %u)\n", "mesh_group_init", rtb->rtb_name,
		    (unsigned)rtb->rtb_id);
		return ENOMEM;
	}
	patricia_root_init(&a->rtb_vpls_mesh_root, false, MESH_GROUP_NAMELEN, 0);
	a->rtb_vpls_max_mesh_group_index =
	    vpls_hw_vectors.vhw_max_mesh_groups ? vpls_hw_vectors.vhw_max_mesh_groups(rtb) : MESH_GROUP_DEFAULT_MAX;
	// indexes 0 and 1 are the defaults: the public range starts past them
	itable16_set_maxindex(a->mesh_group_table, (uint32_t)a->rtb_vpls_max_mesh_group_index + 1);
	a->mesh_ready = true;
	static const struct {
		const char *name;
		uint16_t index;
	} defs[2] = { { "__ves__", 0 }, { "__all_ces__", 1 } };
	for (int i = 0; i < 2; i++) {
		uint32_t flags = i == 0 ? 1 : (a->rtb_vpls_flags & RTB_VPLS_ALL_CES_FLAGGED) ? 1 : 0;
		uint16_t idx = defs[i].index;
		// the defaults sit in the reserved slot 0 and the first public one
		int e = group_create(rtb, defs[i].name, (uint16_t)(strlen(defs[i].name) + 1), idx, 1, flags, rtb->rtb_af,
		    rtb->rtb_id, nullptr);
		if (e != 0) {
			log(LOG_ERR, "%s(): Failed to add mesh-group %s (id %u) to rtb %s (id %u)\n", "mesh_group_init",
			    defs[i].name, (unsigned)idx, rtb->rtb_name, (unsigned)rtb->rtb_id);
			if (i == 1)
				(void)mesh_group_delete_one(rtb, mesh_group_lookup(rtb, 0));
			mesh_group_table_destroy(rtb);
			return e;
		}
	}
	return 0;
}

void mesh_group_table_destroy(struct rtb *rtb)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr)
		return;
	(void)itable16_destroy(a->mesh_group_table);
	a->mesh_group_table = nullptr;
	a->mesh_ready = false;
}

struct mesh_group *mesh_group_lookup(struct rtb *rtb, uint16_t index)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr)
		return nullptr;
	return static_cast<struct mesh_group *>(itable16_lookup(a->mesh_group_table, &index));
}

int mesh_group_add_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || req == nullptr)
		return ENOENT;
	if (!name_ok(req))
		return EINVAL;
	if (table_deleted(rtb)) {
		if (vpls_debug)
			log(LOG_WARNING, "%s(): Trying to add mesh-group %s to rtb %s (id %u), when table is in deleted state\n",
			    "mesh_group_add_req", req->mgr_name, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	if (by_name(a, req->mgr_name, req->mgr_name_len) != nullptr) {
		log(LOG_ERR, "%s(): Trying to add mesh-group %s (id %u) to rtb %s (id %u), but mesh-group already exists in "
		             "patricia tree\n", "mesh_group_add_req", req->mgr_name, (unsigned)req->mgr_index, rtb->rtb_name,
		    (unsigned)rtb->rtb_id);
		return EEXIST;
	}
	if (req->mgr_index != VPLS_MESH_GROUP_NONE && req->mgr_index > a->rtb_vpls_max_mesh_group_index) {
		log(LOG_ERR, "%s(): Trying to add mesh-group %s with invalid index %u under rtb %s (id %u)\n",
		    "mesh_group_add_req", req->mgr_name, (unsigned)req->mgr_index, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	return group_create(rtb, req->mgr_name, req->mgr_name_len, req->mgr_index, req->mgr_config, req->mgr_flags,
	    req->mgr_af, req->mgr_rtb_id, out);
}

int mesh_group_change_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || req == nullptr)
		return ENOENT;
	const uint16_t i = req->mgr_index;
	if (table_deleted(rtb))
		return ENOENT;
	if (i < 2 || i > a->rtb_vpls_max_mesh_group_index) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s(): Trying change operation on %s mesh-group id %u in rtb %s (id %u)\n",
			    "mesh_group_change_req", kind_of_index(a, i), (unsigned)i, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	struct mesh_group *mg = mesh_group_lookup(rtb, i);
	if (mg == nullptr) {
		log(LOG_WARNING, "%s(): Lookup failed for mesh-group %s (id %u) in rtb %s (id %u)\n", "mesh_group_change_req",
		    req->mgr_name, (unsigned)i, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	if (mg->mg_flags & MG_F_DELETED) {
		log(LOG_WARNING, "%s(): Trying to change flags for mesh-group %s (id %u) in rtb %s (id %u), when mesh-group "
		                 "is in deleted state\n", "mesh_group_change_req", mg->mg_name, (unsigned)i, rtb->rtb_name,
		    (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	mg->mg_flags = req->mgr_flags & ~MG_F_DELETED;
	report(RT_OP_CHANGE, rtb, mg);
	mesh_group_rts_hooks.ifstate_change(rtb, mg);
	if (out)
		*out = mg;
	return 0;
}

int mesh_group_delete_req(struct rtb *rtb, const struct mesh_group_req *req)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || req == nullptr)
		return ENOENT;
	const uint16_t i = req->mgr_index;
	if (i < 2 || i > a->rtb_vpls_max_mesh_group_index) {
		log(LOG_WARNING, "%s(): Trying to delete %s mesh-group id %u from rtb %s (id %u)\n", "mesh_group_delete_req",
		    kind_of_index(a, i), (unsigned)i, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return EINVAL;
	}
	struct mesh_group *mg = mesh_group_lookup(rtb, i);
	if (mg == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s(): rtb itable lookup failed for mesh-group %s (id %u) in rtb %s (id %u)\n",
			    "mesh_group_delete_req", req->mgr_name, (unsigned)i, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	return mesh_group_delete_one(rtb, mg);
}

int mesh_group_delete_one(struct rtb *rtb, struct mesh_group *mg)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || mg == nullptr)
		return ENOENT;
	if (mg->mg_num_iffs != 0) {
		if (!(mg->mg_flags & MG_F_DELETED))
			mark_deleted_changed(rtb, mg);
		return EBUSY;
	}
	mg->mg_flags |= MG_F_DELETED;
	report(RT_OP_DELETE, rtb, mg);
	uint16_t idx = mg->mg_index;
	if (!patricia_delete(&a->rtb_vpls_mesh_root, &mg->mg_node))
		log(LOG_ERR, "%s(): patricia delete failed for mesh-group %s (id %u) in rtb %s (id %u)\n",
		    "mesh_group_delete_one", mg->mg_name, (unsigned)idx, rtb->rtb_name, (unsigned)rtb->rtb_id);
	if (mesh_group_rts_hooks.ifstate_detach) {
		// the index stays taken until the group's record is freed
		(void)itable16_invalidate(a->mesh_group_table, &idx);
		mesh_group_rts_hooks.ifstate_detach(rtb, mg);
	} else {
		mesh_group_remove_table_entry(rtb, idx);
	}
	if (vpls_debug)
		log(LOG_DEBUG, "%s(): Deleted mesh-group %s (id %u) from rtb %s (id %u)\n", "mesh_group_delete_one",
		    mg->mg_name, (unsigned)idx, rtb->rtb_name, (unsigned)rtb->rtb_id);
	free(mg, M_MESH_GROUP);
	if (rtb->rtb_refcnt > 0)
		rtb->rtb_refcnt--;
	// the last group of a deleted instance releases it
	if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & (RTBF_DELETED | RTBF_HELD)) == RTBF_DELETED)
		(void)rt_table_unref(rtb);
	return 0;
}

void mesh_group_remove_table_entry(struct rtb *rtb, uint16_t index)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a != nullptr && a->mesh_group_table != nullptr)
		itable16_remove(a->mesh_group_table, &index);
}

int mesh_group_delete_default(struct rtb *rtb)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr)
		return 0;
	if (a->mesh_group_table == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "vrtb->mesh_group_table", __FILE__, __LINE__);
	int r = 0;
	for (uint16_t i = 0; i < 2; i++) {
		struct mesh_group *mg = mesh_group_lookup(rtb, i);
		if (mg == nullptr)
			continue;
		if (mg->mg_flags & MG_F_DELETED) {
			if (vpls_debug)
				log(LOG_DEBUG, "%s: Skipping mesh-group idx %u for tid %u \n", "mesh_group_delete_default",
				    (unsigned)i, (unsigned)rtb->rtb_id);
			continue;
		}
		r = mesh_group_delete_one(rtb, mg);
		if (r != 0 && r != EBUSY)
			log(LOG_ERR, "%s(): Could not delete mesh-group id %u from rtb %s (id %u)\n", "mesh_group_delete_default",
			    (unsigned)i, rtb->rtb_name, (unsigned)rtb->rtb_id);
	}
	return r;
}

int mesh_group_get_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || req == nullptr)
		return ENOENT;
	struct mesh_group *mg = nullptr;
	if (req->mgr_index == VPLS_MESH_GROUP_NONE) {
		if (req->mgr_name_len == 0 || req->mgr_name_len > MESH_GROUP_NAMELEN)
			return EINVAL;
		mg = by_name(a, req->mgr_name, req->mgr_name_len);
	} else if (req->mgr_index > a->rtb_vpls_max_mesh_group_index) {
		return EINVAL;
	} else {
		mg = mesh_group_lookup(rtb, req->mgr_index);
	}
	if (mg == nullptr)
		return ENOENT;
	*out = mg;
	return 0;
}

int mesh_group_getnext_req(struct rtb *rtb, const struct mesh_group_req *req, struct mesh_group **out)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || req == nullptr)
		return ENOENT;
	struct mesh_group *mg = nullptr;
	if (req->mgr_index == VPLS_MESH_GROUP_NONE) {
		if (req->mgr_name_len > MESH_GROUP_NAMELEN)
			return EINVAL;
		char k[MESH_GROUP_NAMELEN];
		mg_key(k, req->mgr_name, req->mgr_name_len);
		mg = mg_of(patricia_getnext(&a->rtb_vpls_mesh_root, MESH_GROUP_NAMELEN, k, false));
	} else if (req->mgr_index > a->rtb_vpls_max_mesh_group_index) {
		return EINVAL;
	} else {
		uint16_t at = 0;
		mg = static_cast<struct mesh_group *>(itable16_getnext(a->mesh_group_table, &req->mgr_index, &at,
		    ITABLE_MASK_ALL));
	}
	if (mg == nullptr)
		return ENOENT;
	*out = mg;
	return 0;
}

int mesh_group_walk(struct rtb *rtb, int (*fn)(struct rtb *, struct mesh_group *, void *), void *arg)
{
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr || fn == nullptr)
		return 0;
	if (struct mesh_group *g0 = mesh_group_lookup(rtb, 0))
		if (int r = fn(rtb, g0, arg))
			return r;
	uint16_t prev = 0, at = 0;
	void *e = itable16_getnext(a->mesh_group_table, &prev, &at, ITABLE_MASK_ALL);
	while (e != nullptr) {
		uint16_t cur = at;
		void *next = itable16_getnext(a->mesh_group_table, &cur, &at, ITABLE_MASK_ALL);
		if (int r = fn(rtb, static_cast<struct mesh_group *>(e), arg))
			return r;
		e = next;
	}
	return 0;
}

int mesh_group_add_iff(struct vpls_iff_aux *aux, struct iff_t *iff, uint16_t index)
{
	if (aux == nullptr || iff == nullptr)
		return EINVAL;
	struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtbid);
	if (rtb == nullptr) {
		log(LOG_ERR, "%s(): RTB lookup failed for af %d, rtb_id %d\n ", "mesh_group_add_iff", (int)AF_VPLS,
		    (int)iff->iff_rtbid);
		return ENOENT;
	}
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (table_deleted(rtb) || a == nullptr || a->mesh_group_table == nullptr) {
		if (vpls_debug)
			log(LOG_WARNING, "%s(): Trying to add iff to mesh-group id %u in rtb %s (id %u), %s\n",
			    "mesh_group_add_iff", (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id,
			    table_deleted(rtb) ? "when table is in deleted state" : "but rtb has no mesh-group itable");
		return ENOENT;
	}
	struct mesh_group *mg = mesh_group_lookup(rtb, index);
	if (mg == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "%s(): rtb itable lookup failed for mesh-group id %u in rtb %s (id %u)\n",
			    "mesh_group_add_iff", (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	if (mg->mg_flags & MG_F_DELETED)
		log(LOG_ERR, "%s(): Trying to add iff to mesh-group id %u in rtb %s (id %u), when mesh-group is in deleted "
		             "state\n", "mesh_group_add_iff", (unsigned)index, rtb->rtb_name, (unsigned)rtb->rtb_id);
	// a family moving between groups leaves the old one first
	if (aux->viff_mesh_group_index != VPLS_MESH_GROUP_NONE && aux->viff_mesh_group_index != index)
		(void)mesh_group_del_iff(aux, iff, aux->viff_ifl_index);
	else if (aux->viff_mesh_group_index == index)
		return 0;
	mg->mg_num_iffs++;
	aux->viff_mesh_group_index = index;
	return 0;
}

int mesh_group_del_iff(struct vpls_iff_aux *aux, struct iff_t *iff, uint32_t)
{
	if (aux == nullptr || iff == nullptr)
		return EINVAL;
	struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtbid);
	if (rtb == nullptr) {
		log(LOG_ERR, "%s(): RTB lookup failed for af %d, rtb_id %d\n", "mesh_group_del_iff", (int)AF_VPLS,
		    (int)iff->iff_rtbid);
		return ENOENT;
	}
	struct vpls_rtb_aux *a = mg_state(rtb);
	if (a == nullptr || a->mesh_group_table == nullptr) {
		log(LOG_ERR, "%s(): Trying to delete iff from mesh-group in rtb %s (id %u), but rtb has no mesh-group itable\n",
		    "mesh_group_del_iff", rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	uint16_t idx = aux->viff_mesh_group_index;
	auto *mg = static_cast<struct mesh_group *>(
	    idx == VPLS_MESH_GROUP_NONE ? nullptr : itable16_lookup_including_invalid(a->mesh_group_table, &idx));
	if (mg == nullptr || patricia_node_in_tree(&mg->mg_node) == false) {
		log(LOG_ERR, "%s(): rtb itable lookup failed for mesh-group id %u in rtb %s (id %u)\n", "mesh_group_del_iff",
		    (unsigned)idx, rtb->rtb_name, (unsigned)rtb->rtb_id);
		return ENOENT;
	}
	aux->viff_mesh_group_index = VPLS_MESH_GROUP_NONE;
	if (mg->mg_num_iffs > 0)
		mg->mg_num_iffs--;
	if (mg->mg_num_iffs == 0 && (mg->mg_flags & MG_F_DELETED))
		(void)mesh_group_delete_one(rtb, mg);
	return 0;
}

// ---- flood tokens of configuration blobs (major type 13) ----
// The blob's first word is its token: the master writes the one it
// allocates, a replica brings the master's.

namespace {

bool blob_token(const void *blob, uint32_t len, uint32_t *token)
{
	if (blob == nullptr || len < sizeof(uint32_t))
		return false;
	memcpy(token, blob, sizeof(uint32_t));
	return true;
}

} // namespace

int vpls_token_gencfg_add(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t)
{
	// the token is written into the stored blob: only a heap copy can take it
	if (node->gc_mem_mgr != nullptr && node->gc_mem_mgr != &default_mem_mgr)
		return EINVAL;
	if (node->gc_blob == nullptr || node->gc_bloblen == 0) {
		log(LOG_ERR, "VPLS token Gencfg: RTM_ADD without blob pointer: sender(%d) \n", (int)if_req_sender());
		return EINVAL;
	}
	uint32_t want = 0;
	if (!blob_token(node->gc_blob, node->gc_bloblen, &want))
		return EINVAL;
	if (!is_rep()) {
		want = 0;
	} else if (want == 0) {
		uint16_t type = 0;
		if (node->gc_bloblen >= 6)
			memcpy(&type, static_cast<const uint8_t *>(node->gc_blob) + 4, sizeof(type));
		log(LOG_ERR, "VPLS token Gencfg: RTM_ADD on replicated,  without token, sender(%d) type=%d\n",
		    (int)if_req_sender(), (int)type);
		return EINVAL;
	}
	uint32_t token = 0;
	if (int e = vpls_token_alloc(&token, node, want, VPLS_TOKEN_CLASS_FLOOD))
		return e;
	memcpy(node->gc_blob, &token, sizeof(token));
	int e = gencfg_add(node, m, t);
	if (e != 0)
		(void)vpls_token_free(token);
	return e;
}

int vpls_token_gencfg_change(gencfg_t *node, const gencfg_msg_rec *m)
{
	uint32_t now = 0, asked = 0;
	if (!blob_token(m->gm_blob.ptr.get(), m->gm_blob.len, &asked))
		return EINVAL;
	if (!blob_token(node->gc_blob, node->gc_bloblen, &now) || now != asked)
		return EPERM;
	return gencfg_change(node, m);
}

int vpls_token_gencfg_delete(gencfg_t *node, const gencfg_msg_rec *m, const gencfg_procs_t *t, int flags)
{
	uint32_t token = 0;
	if (!blob_token(node->gc_blob, node->gc_bloblen, &token)) {
		// A removal after the last dependent must unlink the node whatever it holds.
		if (m == nullptr)
			return gencfg_delete(node, m, t, flags);
		log(LOG_ERR, "VPLS token Gencfg: RTM_DELETE without blob pointer: keylen(%d) ", (int)node->gc_keylen);
		return EINVAL;
	}
	int e = gencfg_delete(node, m, t, flags);
	(void)vpls_token_free(token);
	return e;
}

const struct gencfg_procs_t vpls_token_gencfg_procs = { gencfg_get, gencfg_getnext, vpls_token_gencfg_add,
	vpls_token_gencfg_change, vpls_token_gencfg_delete, nullptr };

// ---- token routes of families ----

namespace {

constexpr uint32_t TOKEN_RT_FLAGS = 0x2020;
constexpr uint8_t TOKEN_RT_TYPE = 7;
constexpr uint32_t RTF_TOKEN_NH_FLAG = 0x10;

struct vpls_iff_aux *token_aux(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? vpls_iff_aux_lookup(iff->iff_ifl->ifl_index) : nullptr;
}

} // namespace

int vpls_token_ucast_rt_add(struct iff_t *iff, struct rnh_t *nh, uint32_t rt_flags)
{
	struct vpls_rtb_aux *ra = iff != nullptr ? get_vpls_rtb_aux(iff->iff_rtbid) : nullptr;
	if (ra == nullptr)
		return 0;
	struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtbid);
	if (rtb == nullptr) {
		vpls_stat.c[vs_no_rtb]++;
		return 0;
	}
	if (!(ra->rtb_vpls_flags & RTB_VPLS_HW_LEARNING))
		return 0;
	struct vpls_iff_aux *a = token_aux(iff);
	if (a == nullptr) {
		log(LOG_ERR, "%s(): Unable to get iff_aux\n", "vpls_token_ucast_rt_add");
		return ENOENT;
	}
	if (!(a->viff_flags & VIFF_HAS_TOKEN) || a->viff_token_rt != nullptr)
		return 0;
	uint8_t key[8];
	vpls_token_rt_key(key, a->viff_has_default_bd ? a->viff_def_bd_index : VPLS_BD_NONE, a->viff_mesh_group_index,
	    a->viff_token);
	a->viff_token_rt = rt_add(rtb, VPLS_TOKEN_RT_PLEN, key, 0, TOKEN_RT_TYPE, a->viff_ifl_index,
	    rt_flags | TOKEN_RT_FLAGS, nh, nullptr);
	return 0;
}

int vpls_fix_token_rts_on_iff(struct rtb *rtb, struct iff_t *iff, struct rnh_t *nh, int op, uint32_t rt_flags)
{
	if ((op != 2 && op != 3) || rtb == nullptr || iff == nullptr)
		return 0;
	struct vpls_iff_aux *a = token_aux(iff);
	if (a == nullptr) {
		log(LOG_WARNING, "%s(): Unable to get iff_aux\n", "vpls_fix_token_rts_on_iff");
		return 0;
	}
	struct rtentry *rt = a->viff_token_rt;
	if (op == 3) {
		a->viff_token_rt = nullptr;
		if (rt != nullptr)
			rt_delete(rtb, rt);
		return 0;
	}
	if (rt == nullptr)
		return ENOENT;
	rt_change_flags(rt, (rt->rt_flags & ~RTF_TOKEN_NH_FLAG) | (rt_flags & RTF_TOKEN_NH_FLAG));
	struct rtentry *moved = rt_change(rtb, rt, nh);
	if (moved == nullptr)
		return ENOMEM;
	a->viff_token_rt = moved;
	return 0;
}

int vpls_if_aux_token_ucast_rt_op(struct iff_t *iff, int op)
{
	if (op != 1 && op != 2 && op != 3)
		return EINVAL;
	// a family a daemon named without an instance has no token route
	// rather than a panic
	struct vpls_iff_aux *a = token_aux(iff);
	if (a == nullptr)
		return ENOENT;
	struct rtb *rtb = rt_table_get(AF_VPLS, iff->iff_rtbid);
	if (op == 3) {
		if (rtb == nullptr) {
			a->viff_token_rt = nullptr;
			return 0;
		}
		return vpls_fix_token_rts_on_iff(rtb, iff, nullptr, 3, 0);
	}
	struct vpls_rtb_aux *ra = get_vpls_rtb_aux(iff->iff_rtbid);
	if (rtb == nullptr || ra == nullptr || !(ra->rtb_vpls_flags & RTB_VPLS_HW_LEARNING))
		return 0;
	// a customer-facing family delivers through its own next hop, a
	// pseudowire-facing one through the pseudowire's
	struct rnh_t *nh = nullptr;
	uint32_t flags = 0;
	int e;
	if (a->viff_not_ve || (iff->iff_flags & VPLS_IFF_VE))
		e = vpls_iff_nhrequest(iff, &nh, nullptr);
	else
		e = vpls_iff_get_interface_nh(a, &nh, &flags);
	if (e != 0)
		return e;
	return op == 1 ? vpls_token_ucast_rt_add(iff, nh, flags) : vpls_fix_token_rts_on_iff(rtb, iff, nh, 2, flags);
}
