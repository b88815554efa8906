// The VLAN table: entries by index and by name, their add, change and
// delete requests, the reference count of the bridge routes that name a
// VLAN, and the delete that waits for the last of them.
#include "sys/netbridge/vlan.h"

#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Type for entries, their data items and lists, and the hardware-token records; each is freed with
// this same type.
MALLOC_DEFINE(M_VLAN, "vlan", "VLAN entries");

namespace {
// The empty binder returns 0, so adds, changes and deletes go through before a device has chained
// its own, and callers need no null check.
int vlan_no_vlanop(int, uint32_t, uint16_t) { return 0; }
void vlan_no_entry(int, struct vlan_entry *) {}
} // namespace
// Every slot starts as a no-op; the VLAN and IRB devices chain their unit
// binders onto the first, the routing socket fills the others.
struct vlan_ops vlan_hooks = {vlan_no_vlanop, vlan_no_entry, vlan_no_entry};
// When nonzero, a learning VLAN's resolve route counts as one reference in ve_refcnt, so the
// delete code treats a count of 1 as idle.
int vlan_resolve_route_ref;
// Has to be set before vlan_hwtoken2vid_map_init() runs, since that call does nothing while it is
// 0.
int vlan_token_map;

namespace {

// Maps an index to its entry. A deleted VLAN's index can stay here, invalidated, until
// vlan_remove_table_entry() frees it.
struct itable16 *vlan_table;
struct patroot vlan_hwtoken_vid_root;
bool token_map_ready;
PATNODE_TO_STRUCT(mapping_of, struct vlan_hwtoken_vid_mapping, vhm_node)

bool token_map_on() { return vlan_token_map && token_map_ready; }

// The token of an entry maps to its index (a platform with the map).
int map_token(const struct vlan_entry *ve)
{
	// With the map off this counts as success, so add and change requests need no case of their
	// own for such platforms.
	if (!token_map_on())
		return 0;
	struct vlan_hwtoken_vid_mapping *rec = nullptr;
	return vlan_create_hwtoken_vid_mapping(&rec, ve->ve_hw_token, ve->ve_index);
}

void unmap_token(uint32_t token, uint16_t index)
{
	// The record goes only if it still names this index. If token 100 maps to index 5, unmapping
	// token 100 for index 7 leaves it in place, so one VLAN can't drop another's mapping.
	if (!token_map_on())
		return;
	struct vlan_hwtoken_vid_mapping *rec = vlan_get_hwtoken_vid_mapping(token);
	if (rec != nullptr && rec->vhm_index == index)
		vlan_delete_hwtoken_vid_mapping(rec);
}
// Names of live VLANs, and names of deleted ones whose index is not yet released. vlan_add_req()
// searches both, so a name can't be reused too early.
struct patroot vlan_name_root, vlan_deleted_name_root;

PATNODE_TO_STRUCT(entry_of, struct vlan_entry, ve_node)

bool is_rep() { return if_platform()->is_rep != 0; }

// Builds the tree key: the two-byte table id in host order, then the name, zero-filled to the end.
// Table 5 with name "red" gives the id, three letters and zeros. The name is cut at VLAN_NAME_LEN
// - 1 bytes, so two names that differ only beyond that share a key, and the second add gets
// EEXIST.
void build_key(const struct vlan_req *req, uint8_t *key)
{
	// Clearing first matters because the trees compare the whole key; stale bytes after a short
	// name would make equal names differ.
	memset(key, 0, VLAN_KEY_LEN);
	memcpy(key, &req->vr_table_id, sizeof(req->vr_table_id));
	size_t n = strnlen(req->vr_name, VLAN_REQ_NAME_LEN - 1);
	memcpy(key + sizeof(uint16_t), req->vr_name, n < VLAN_NAME_LEN - 1 ? n : VLAN_NAME_LEN - 1);
}

// Returns a copy the entry owns, or null for an empty item. M_WAITOK sleeps until memory is there,
// so the result isn't checked, and callers must be able to sleep.
uint8_t *copy_data(const uint8_t *src, uint8_t len)
{
	if (len == 0 || src == nullptr)
		return nullptr;
	auto *d = static_cast<uint8_t *>(malloc(len, M_VLAN, M_WAITOK));
	memcpy(d, src, len);
	return d;
}

uint32_t *copy_list(const uint32_t *src, uint8_t count)
{
	if (count == 0 || src == nullptr)
		return nullptr;
	auto *d = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t), M_VLAN, M_WAITOK));
	memcpy(d, src, count * sizeof(uint32_t));
	return d;
}

// A relayed data item: replaced when its length changed, freed at 0.
void set_data(uint8_t **dst, uint8_t *dst_len, const uint8_t *src, uint8_t len)
{
	// With an 8-byte item stored, a new 8-byte item is copied over it in place, while a 12-byte
	// one frees the old buffer and allocates another. A null source drops the item and sets its
	// length to 0, so a null pointer goes with length 0.
	if (len != *dst_len || src == nullptr) {
		free(*dst, M_VLAN);
		*dst = copy_data(src, len);
		*dst_len = *dst ? len : 0;
		return;
	}
	if (len)
		memcpy(*dst, src, len);
}

void set_list(uint32_t **dst, uint8_t *dst_count, const uint32_t *src, uint8_t count)
{
	// The count is in 32-bit elements, not bytes: 3 elements take 12 bytes. Unlike set_data(),
	// this reallocates even when the count is unchanged.
	free(*dst, M_VLAN);
	*dst = copy_list(src, count);
	*dst_count = *dst ? count : 0;
}

// Frees the entry with every buffer it owns. It must already be out of the name trees and the
// index table, as nothing here unlinks it.
void entry_free(struct vlan_entry *ve)
{
	free(ve->ve_data1, M_VLAN);
	free(ve->ve_data2, M_VLAN);
	free(ve->ve_data3, M_VLAN);
	free(ve->ve_data4, M_VLAN);
	free(ve->ve_list1, M_VLAN);
	free(ve->ve_list2, M_VLAN);
	free(ve, M_VLAN);
}

int ifl_vlanop(int op, uint32_t ifl_index, uint16_t vidx)
{
	// Interface index 0 means the VLAN has no layer 3 unit, so binding and unbinding succeed
	// without calling the hook.
	if (ifl_index == 0)
		return 0;
	return vlan_hooks.ifl_vlanop(op, ifl_index, vidx);
}

// Tells the hooks about an add (1), change (2) or delete (3). The ifstate hook is left out for a
// delete because vlan_delete_req() calls it itself, after invalidating the index.
void report(int op, struct vlan_entry *ve)
{
	vlan_hooks.report(op, ve);
	if (op != 3)
		vlan_hooks.ifstate(op, ve);
}

// Private and learning together need a resolve route for a private VLAN, which both request paths
// refuse on a replica.
bool private_learning(uint32_t flags) { return (flags & VLAN_F_PRIVATE) && !(flags & VLAN_F_NO_LEARN); }

} // namespace

void vlan_init(void)
{
	struct itable_params p = { 1, 1, 0, 1, 0 };
	vlan_table = itable16_create(&p);
	if (vlan_table == nullptr)
		panic("Could not create vlan_table");
	itable16_set_packed(vlan_table, 0);
	// Both trees take the same full-length key from build_key(), which lets one key be looked up
	// in either.
	patricia_root_init(&vlan_name_root, false, VLAN_KEY_LEN, 0);
	patricia_root_init(&vlan_deleted_name_root, false, VLAN_KEY_LEN, 0);
}

struct vlan_entry *vlan_lookup(uint16_t index)
{
	// Gives null before vlan_init() has created the table and for the reserved invalid index, so
	// callers have one failure case to handle.
	if (vlan_table == nullptr || index == VLAN_INVAL_IDX)
		return nullptr;
	return static_cast<struct vlan_entry *>(itable16_lookup(vlan_table, &index));
}

// Builds the entry completely, then claims in turn the index, the layer 3 unit, the name, the
// token mapping and the resolve route. A failure at any of them undoes the earlier ones and
// returns the error with *out null.
int vlan_add_req(struct vlan_req *req, struct vlan_entry **out)
{
	if (out)
		*out = nullptr;
	// A request can't set the delete-pending bit; the kernel sets it when a delete has to wait.
	uint32_t flags = req->vr_flags & ~VLAN_F_DELETE_PENDING;
	if (is_rep() && private_learning(flags)) {
		log(LOG_ERR, "%s:%d resolve route addition not allowed for private vlan %s (nhidx %d)\n", "vlan_add_req",
		    178, req->vr_name, (int)req->vr_resolve_nh);
		return EINVAL;
	}
	uint8_t key[VLAN_KEY_LEN];
	build_key(req, key);
	if (patricia_get(&vlan_name_root, VLAN_KEY_LEN, key) || patricia_get(&vlan_deleted_name_root, VLAN_KEY_LEN, key))
		return EEXIST;

	auto *ve = static_cast<struct vlan_entry *>(malloc(sizeof(struct vlan_entry), M_VLAN, M_WAITOK | M_ZERO));
	memcpy(ve->ve_key, key, VLAN_KEY_LEN);
	ve->ve_table_id = req->vr_table_id;
	ve->ve_tag = req->vr_tag;
	ve->ve_flags = flags;
	ve->ve_flags2 = req->vr_flags2;
	ve->ve_msti = req->vr_msti;
	ve->ve_attr1 = req->vr_attr1;
	ve->ve_attr2 = req->vr_attr2;
	ve->ve_opt1 = req->vr_opt1;
	ve->ve_opt2 = req->vr_opt2;
	ve->ve_cfg = req->vr_cfg;
	ve->ve_primary = req->vr_primary;
	ve->ve_l3_ifl_index = req->vr_l3_ifl_index;
	// The length is stored only when a copy was made; otherwise the zeroed allocation leaves it at
	// 0, matching the null pointer.
	if ((ve->ve_data1 = copy_data(req->vr_data1, req->vr_data1_len)))
		ve->ve_data1_len = req->vr_data1_len;
	if ((ve->ve_data2 = copy_data(req->vr_data2, req->vr_data2_len)))
		ve->ve_data2_len = req->vr_data2_len;
	if ((ve->ve_data3 = copy_data(req->vr_data3, req->vr_data3_len)))
		ve->ve_data3_len = req->vr_data3_len;
	if ((ve->ve_data4 = copy_data(req->vr_data4, req->vr_data4_len)))
		ve->ve_data4_len = req->vr_data4_len;
	set_list(&ve->ve_list1, &ve->ve_list1_count, req->vr_list1, req->vr_list1_count);
	set_list(&ve->ve_list2, &ve->ve_list2_count, req->vr_list2, req->vr_list2_count);
	// The unit's generation is kept beside its index so that a later change request can tell a
	// recreated unit from the one bound here.
	if (struct ifl_t *l3 = ve->ve_l3_ifl_index ? ifl_get_by_index(ve->ve_l3_ifl_index) : nullptr)
		ve->ve_l3_ifl_gen = l3->ifl_gen;
	patricia_node_init_length(&ve->ve_node, VLAN_KEY_LEN);

	int err;
	uint16_t index = 0;
	bool bound = false, named = false, mapped = false;
	// A replica takes the master's index for a public VLAN so both agree on it. The lookup
	// includes invalidated slots, so an index whose delete is still under way gives EEXIST.
	// Private VLANs, and all VLANs on a master, get an index from the local allocator.
	if (is_rep() && !(flags & VLAN_F_PRIVATE)) {
		index = req->vr_index;
		if (index == VLAN_INVAL_IDX || itable16_lookup_including_invalid(vlan_table, &index) != nullptr)
			err = EEXIST;
		else
			err = itable16_insert(vlan_table, ve, &index);
	} else {
		err = itable16_alloc(vlan_table, ve, &index, (flags & VLAN_F_PRIVATE) ? ITABLE_PRIVATE : ITABLE_PUBLIC);
	}
	if (err) {
		entry_free(ve);
		return err;
	}
	// The index and token must be in place before map_token(), which reads both from the entry.
	ve->ve_index = index;
	ve->ve_hw_token = req->vr_tag;
	if ((err = ifl_vlanop(1, ve->ve_l3_ifl_index, index)) != 0) {
		log(LOG_WARNING, "%s:%d setting vlan [idx = %d] with ifl idx [%d] failed err [%d]\n", "vlan_add_req", 363,
		    (int)index, (int)ve->ve_l3_ifl_index, err);
		goto abort;
	}
	bound = true;
	if (!patricia_add(&vlan_name_root, &ve->ve_node)) {
		err = EEXIST;
		goto abort;
	}
	named = true;
	if ((err = map_token(ve)) != 0)
		goto abort;
	mapped = true;
	// The next-hop index in the request is used on a replica; on a master a nonzero one is logged
	// and replaced by 0.
	if (!(flags & VLAN_F_NO_LEARN)) {
		uint32_t nh = req->vr_resolve_nh;
		if (!is_rep() && nh != 0) {
			log(LOG_WARNING, "%s:asking for nh idx %d in master kernel\r\n", "vlan_add_req", (int)nh);
			nh = 0;
		}
		if ((err = bridge_vlan_add_resolve_route(index, ve->ve_table_id, nh)) != 0) {
			log(LOG_WARNING, "%s:%d resolve route addition failed for vlan %d (nhidx %d) err %d\n", "vlan_add_req",
			    412, (int)index, (int)nh, err);
			goto abort;
		}
	}
	// Reported last, when no step can fail any more, so the hooks don't hear of an entry that is
	// then undone.
	report(1, ve);
	if (out)
		*out = ve;
	return 0;

// Undoes in reverse the steps whose flags are set. The resolve route needs no undo here, because
// adding it is the last step that can fail.
abort:
	if (mapped)
		unmap_token(ve->ve_hw_token, index);
	if (named)
		patricia_delete(&vlan_name_root, &ve->ve_node);
	if (bound)
		ifl_vlanop(3, ve->ve_l3_ifl_index, index);
	itable16_remove(vlan_table, &index);
	entry_free(ve);
	return err;
}

// Mask bit 0x1 selects a partial change: 0x1 updates the two attributes, 0x3 the two lists as
// well. Without that bit, as with 0x0 or 0x2, the other settings are replaced and the attributes
// and lists stay as they are.
int vlan_change_req(struct vlan_req *req, struct vlan_entry **out)
{
	if (out)
		*out = nullptr;
	struct vlan_entry *ve = vlan_lookup(req->vr_index);
	if (ve == nullptr)
		return ENOENT;
	uint32_t flags = req->vr_flags & ~VLAN_F_DELETE_PENDING;
	if (is_rep() && private_learning(flags)) {
		log(LOG_ERR, "%s:%d resolve route addition not allowed for private vlan %d (nhidx %d)\n", "vlan_change_req",
		    513, (int)req->vr_index, (int)req->vr_resolve_nh);
		return EINVAL;
	}
	if (req->vr_change_mask & 0x1) {
		ve->ve_attr1 = req->vr_attr1;
		ve->ve_attr2 = req->vr_attr2;
		if (req->vr_change_mask & 0x2) {
			set_list(&ve->ve_list1, &ve->ve_list1_count, req->vr_list1, req->vr_list1_count);
			set_list(&ve->ve_list2, &ve->ve_list2_count, req->vr_list2, req->vr_list2_count);
		}
	} else {
		// The old token is unmapped before the new one is mapped, so the VLAN doesn't leave a
		// record under a token it no longer uses.
		if (req->vr_tag != ve->ve_hw_token) {
			unmap_token(ve->ve_hw_token, ve->ve_index);
			ve->ve_hw_token = req->vr_tag;
			if (int err = map_token(ve))
				return err;
		}
		// The resolve route is touched only when learning switches on or off. A failed add returns
		// before the new flags are stored, so the entry doesn't claim to learn without a route; a
		// failed delete is logged and the change goes on.
		bool learnt = !(ve->ve_flags & VLAN_F_NO_LEARN), learns = !(flags & VLAN_F_NO_LEARN);
		if (!learnt && learns) {
			if (int err = bridge_vlan_add_resolve_route(ve->ve_index, ve->ve_table_id, req->vr_resolve_nh)) {
				log(LOG_WARNING, "%s:%d resolve route addition failed for vlan %d (nhidx %d) err %d\n",
				    "vlan_change_req", 636, (int)ve->ve_index, (int)req->vr_resolve_nh, err);
				return err;
			}
		} else if (learnt && !learns) {
			if (int err = bridge_vlan_delete_resolve_route(ve->ve_index, ve->ve_table_id))
				log(LOG_EMERG, "%s: resolv route delete FAIL for vlan %derr %d\n", "vlan_change_req",
				    (int)ve->ve_index, err);
		}
		// a pending delete is the kernel's own state, kept across changes
		ve->ve_flags = flags | (ve->ve_flags & VLAN_F_DELETE_PENDING);
		ve->ve_flags2 = req->vr_flags2;
		ve->ve_msti = req->vr_msti;
		ve->ve_cfg = req->vr_cfg;
		ve->ve_opt1 = req->vr_opt1;
		ve->ve_opt2 = req->vr_opt2;
		set_data(&ve->ve_data1, &ve->ve_data1_len, req->vr_data1, req->vr_data1_len);
		set_data(&ve->ve_data2, &ve->ve_data2_len, req->vr_data2, req->vr_data2_len);
		ve->ve_primary = req->vr_primary;
		set_data(&ve->ve_data3, &ve->ve_data3_len, req->vr_data3, req->vr_data3_len);
		set_data(&ve->ve_data4, &ve->ve_data4_len, req->vr_data4, req->vr_data4_len);
		struct ifl_t *l3 = req->vr_l3_ifl_index ? ifl_get_by_index(req->vr_l3_ifl_index) : nullptr;
		uint32_t gen = l3 ? l3->ifl_gen : 0;
		// Comparing the index alone would miss a unit deleted and recreated under the same number.
		// If unit 70 had generation 3 and now has 4, the indexes match but the VLAN is bound
		// again.
		if (req->vr_l3_ifl_index != ve->ve_l3_ifl_index || gen != ve->ve_l3_ifl_gen) {
			int err = ifl_vlanop(3, ve->ve_l3_ifl_index, ve->ve_index);
			// ENOENT is accepted because the old unit may be gone already. The entry's unit is
			// then cleared before the new binding, so if that fails the entry names no unit rather
			// than a stale one.
			if (err != 0 && err != ENOENT)
				return err;
			ve->ve_l3_ifl_index = 0;
			ve->ve_l3_ifl_gen = 0;
			if ((err = ifl_vlanop(1, req->vr_l3_ifl_index, ve->ve_index)) != 0)
				return err;
			ve->ve_l3_ifl_index = req->vr_l3_ifl_index;
			ve->ve_l3_ifl_gen = gen;
		}
		ve->ve_tag = req->vr_tag;
	}
	report(2, ve);
	if (out)
		*out = ve;
	return 0;
}

// Deletes the VLAN now, or marks it for vlan_upd_br_rt_refcnt() to delete when its last route
// goes. Both return 0, so success doesn't mean that the entry is gone.
int vlan_delete_req(struct vlan_req *req)
{
	struct vlan_entry *ve = vlan_lookup(req->vr_index);
	if (ve == nullptr)
		return ENOENT;
	bool learns = vlan_learning_supported(ve);
	// With the resolve route counted and learning on, a count of 1 is that route alone and the
	// delete proceeds; at 3, two other routes still hold the VLAN and it waits.
	if (ve->ve_refcnt != 0 && !(vlan_resolve_route_ref && learns && ve->ve_refcnt == 1)) {
		ve->ve_flags |= VLAN_F_DELETE_PENDING;
		return 0;
	}
	// Done first, while nothing has been taken apart, so that an error other than ENOENT can be
	// returned with the entry still whole.
	int err = ifl_vlanop(3, ve->ve_l3_ifl_index, ve->ve_index);
	if (err != 0 && err != ENOENT)
		return err;
	if (!patricia_delete(&vlan_name_root, &ve->ve_node))
		log(LOG_EMERG, "%s: patricia_delete FAIL \r\n", "vlan_delete_req");
	unmap_token(ve->ve_hw_token, ve->ve_index);
	// the resolve route's own reference goes with it
	if (learns && bridge_vlan_delete_resolve_route(ve->ve_index, ve->ve_table_id) != 0)
		log(LOG_EMERG, "%s: resolve route delete FAIL for vlan %d \r\n", "vlan_delete_req", (int)ve->ve_index);
	report(3, ve);
	uint16_t index = ve->ve_index;
	if (ve->ve_ifstate != nullptr) {
		// The index and the name stay taken until every reader has the
		// delete.
		itable16_invalidate(vlan_table, &index);
		vlan_hooks.ifstate(3, ve);
	} else {
		itable16_remove(vlan_table, &index);
	}
	// Buffers handed over by vlan_deletion_copy() are null in this entry by now, so they aren't
	// freed twice.
	entry_free(ve);
	return 0;
}

// Makes a stand-alone copy that outlives the entry and holds its name and index. The buffers move
// to the copy and are cleared in the original, giving them one owner.
struct vlan_entry *vlan_deletion_copy(struct vlan_entry *ve)
{
	auto *c = static_cast<struct vlan_entry *>(malloc(sizeof(struct vlan_entry), M_VLAN, M_WAITOK));
	memcpy(c, ve, sizeof(*c));
	ve->ve_data1 = ve->ve_data2 = ve->ve_data3 = ve->ve_data4 = nullptr;
	ve->ve_list1 = ve->ve_list2 = nullptr;
	c->ve_ifstate = nullptr;
	// The copied bytes include the original's tree links, so the node is set up afresh before it
	// joins the other tree.
	patricia_node_init_length(&c->ve_node, VLAN_KEY_LEN);
	if (!patricia_add(&vlan_deleted_name_root, &c->ve_node))
		panic("pat-add failed for %s", vlan_name(c));
	return c;
}

// Ends what vlan_deletion_copy() began: the name and index become free for new VLANs and the copy
// is released. The caller must not use the copy afterwards.
void vlan_remove_table_entry(struct vlan_entry *c)
{
	if (!patricia_delete(&vlan_deleted_name_root, &c->ve_node))
		log(LOG_ERR, "%s: pat-delete fail for %s\n", "vlan_remove_table_entry", vlan_name(c));
	uint16_t index = c->ve_index;
	itable16_remove(vlan_table, &index);
	entry_free(c);
}

// The name starts after the key's two-byte table id. The pointer is into the entry and is good
// only while the entry exists.
const char *vlan_name(const struct vlan_entry *ve) { return reinterpret_cast<const char *>(ve->ve_key + sizeof(uint16_t)); }

// Tries the whole key first. Unless the request asks for an exact match, it falls back to an entry
// that shares the key's first VLAN_KEY_PREFIX_BITS bits, so the result can have another name.
struct vlan_entry *vlan_get_req_by_name(struct vlan_req *req)
{
	uint8_t key[VLAN_KEY_LEN];
	build_key(req, key);
	if (struct patnode *n = patricia_get(&vlan_name_root, VLAN_KEY_LEN, key))
		return entry_of(n);
	if (req->vr_exact)
		return nullptr;
	return entry_of(patricia_subtree_match(&vlan_name_root, VLAN_KEY_PREFIX_BITS, key));
}

// A name takes precedence, then a layer 3 unit, then the index. A unit number for which no unit
// exists is ignored and the index is used instead.
int vlan_get_req(struct vlan_req *req, struct vlan_entry **out)
{
	struct vlan_entry *ve = nullptr;
	if (req->vr_name[0] != '\0') {
		ve = vlan_get_req_by_name(req);
	} else if (req->vr_l3_ifl_index != 0 && ifl_get_by_index(req->vr_l3_ifl_index) != nullptr) {
		uint16_t prev = 0, idx = 0;
		// Walks the table from index 0 over public and private entries, and stops at the first one
		// bound to this unit.
		for (void *e; (e = itable16_getnext(vlan_table, &prev, &idx, ITABLE_MASK_ALL)) != nullptr; prev = idx) {
			auto *v = static_cast<struct vlan_entry *>(e);
			if (v->ve_l3_ifl_index == req->vr_l3_ifl_index) {
				ve = v;
				break;
			}
		}
	} else {
		ve = vlan_lookup(req->vr_index);
	}
	*out = ve;
	return ve ? 0 : ENOENT;
}

// Steps through the table: the request holds the previous index, and the entry after it is
// returned. ENOENT marks the end.
int vlan_getnext_req(struct vlan_req *req, struct vlan_entry **out)
{
	uint16_t next = 0;
	*out = static_cast<struct vlan_entry *>(itable16_getnext(vlan_table, &req->vr_index, &next, ITABLE_MASK_ALL));
	return *out ? 0 : ENOENT;
}

// Defines a getter that copies one field of the entry. On ENOENT *out is left untouched, so
// callers must check the result before using it.
#define VLAN_FIELD_LOOKUP(fn, type, field)                                        \
	int fn(uint16_t index, type *out)                                         \
	{                                                                         \
		struct vlan_entry *ve = vlan_lookup(index);                       \
		if (ve == nullptr)                                                \
			return ENOENT;                                            \
		*out = ve->field;                                                 \
		return 0;                                                         \
	}
VLAN_FIELD_LOOKUP(vlanidx2tag, uint16_t, ve_tag)
VLAN_FIELD_LOOKUP(vlanidx2tid, uint16_t, ve_table_id)
VLAN_FIELD_LOOKUP(vlanidx2msti, uint16_t, ve_msti)
VLAN_FIELD_LOOKUP(vlanidx2hwtoken, uint32_t, ve_hw_token)

struct ifl_t *vlan_get_ifl(uint16_t index)
{
	struct vlan_entry *ve = vlan_lookup(index);
	if (ve == nullptr || ve->ve_l3_ifl_index == 0)
		return nullptr;
	return ifl_get_by_index(ve->ve_l3_ifl_index);
}

// Records the new unit index and reports a change; the unit binder is not called from here.
int vlan_change_l3ifl_index(uint16_t index, uint32_t ifl_index)
{
	struct vlan_entry *ve = vlan_lookup(index);
	if (ve == nullptr)
		return ENOENT;
	ve->ve_l3_ifl_index = ifl_index;
	report(2, ve);
	return 0;
}

int vlan_learning_supported(const struct vlan_entry *ve) { return ve != nullptr && !(ve->ve_flags & VLAN_F_NO_LEARN); }

namespace {
int flag_of(uint16_t index, uint32_t bit, bool second = false)
{
	// An unknown index reads as a clear flag, so 0 doesn't prove that the VLAN exists.
	struct vlan_entry *ve = vlan_lookup(index);
	return ve != nullptr && ((second ? ve->ve_flags2 : ve->ve_flags) & bit) != 0;
}
} // namespace

int vlan_is_mgmt_vlan(uint16_t index) { return flag_of(index, VLAN_F_MGMT); }
int vlan_is_internal_vlan(uint16_t index) { return flag_of(index, VLAN_F_INTERNAL); }
int vlan_has_no_hw_token(uint16_t index) { return flag_of(index, VLAN_F_NO_HW_TOKEN); }
int vlan_has_mcae_interface(uint16_t index) { return flag_of(index, VLAN_F2_MCAE, true); }

// Takes or drops one route reference. Taking returns 1 when a delete is pending, so no new route
// can keep a dying VLAN alive. Management VLANs aren't counted and return 0 both ways.
int vlan_upd_br_rt_refcnt(uint16_t index, int take)
{
	struct vlan_entry *ve = vlan_lookup(index);
	if (ve == nullptr)
		return ENOENT;
	if (ve->ve_flags & VLAN_F_MGMT)
		return 0;
	if (take) {
		if (ve->ve_flags & VLAN_F_DELETE_PENDING)
			return 1;
		ve->ve_refcnt++;
		return 0;
	}
	if (ve->ve_refcnt == 0)
		panic("%s() - Vlan RefCnt went negative", "vlan_upd_br_rt_refcnt");
	ve->ve_refcnt--;
	if (!(ve->ve_flags & VLAN_F_DELETE_PENDING))
		return 0;
	bool learns = vlan_learning_supported(ve);
	// With the resolve route counted, a pending VLAN at 2 references is deleted when a drop leaves
	// 1. The test is for exactly 1, so a further drop to 0 doesn't start the delete a second time.
	bool complete = vlan_resolve_route_ref && learns ? ve->ve_refcnt == 1 : ve->ve_refcnt == 0;
	if (complete) {
		// The delete looks the entry up again by index and can free it, so ve must not be used
		// after this call.
		struct vlan_req req;
		memset(&req, 0, sizeof(req));
		req.vr_index = index;
		req.vr_msg_type = 84;
		(void)vlan_delete_req(&req);
	}
	return 0;
}

static void vlan_sysinit(void *)
{
	vlan_init();
}
// Creates the table and name trees during boot; until then vlan_lookup() finds nothing.
SYSINIT(vlan_table, SI_SUB_CONFIGURE, SI_ORDER_FIRST, vlan_sysinit, nullptr);

// ---- the hardware-token map ----

void vlan_hwtoken2vid_map_init(void)
{
	// A repeated call returns here; setting up the root again would lose the records already in
	// the tree.
	if (!vlan_token_map || token_map_ready)
		return;
	patricia_root_init(&vlan_hwtoken_vid_root, false, 4, 0);
	token_map_ready = true;
}

// Adds one token record. Token 0 gives EINVAL, a map not yet set up ENXIO, and a token already
// mapped EEXIST with the earlier record unchanged.
int vlan_create_hwtoken_vid_mapping(struct vlan_hwtoken_vid_mapping **out, uint32_t token, uint16_t index)
{
	*out = nullptr;
	if (token == 0)
		return EINVAL;
	if (!token_map_ready)
		return ENXIO;
	auto *rec = static_cast<struct vlan_hwtoken_vid_mapping *>(
	    malloc(sizeof(struct vlan_hwtoken_vid_mapping), M_VLAN, M_WAITOK | M_ZERO));
	rec->vhm_token = token;
	rec->vhm_index = index;
	// Stored with the high byte first, so that byte order in the tree matches numeric order: token
	// 258 becomes 0, 0, 1, 2.
	be32enc(rec->vhm_key, token);
	patricia_node_init_length(&rec->vhm_node, 4);
	if (!patricia_add(&vlan_hwtoken_vid_root, &rec->vhm_node)) {
		free(rec, M_VLAN);
		return EEXIST;
	}
	*out = rec;
	return 0;
}

void vlan_delete_hwtoken_vid_mapping(struct vlan_hwtoken_vid_mapping *rec)
{
	if (rec == nullptr)
		return;
	// Unlinks the tree's record only if it is this very one, so a record that isn't in the tree
	// can't take out another with the same token. The memory is freed either way.
	if (token_map_ready && mapping_of(patricia_get(&vlan_hwtoken_vid_root, 4, rec->vhm_key)) == rec) {
		log(LOG_DEBUG, "%s: Deleting mapping for vlan_hw_token %d to vlan_index %d\n",
		    "vlan_delete_hwtoken_vid_mapping", (int)rec->vhm_token, (int)rec->vhm_index);
		patricia_delete(&vlan_hwtoken_vid_root, &rec->vhm_node);
	}
	free(rec, M_VLAN);
}

struct vlan_hwtoken_vid_mapping *vlan_get_hwtoken_vid_mapping(uint32_t token)
{
	if (!token_map_ready)
		return nullptr;
	uint8_t key[4];
	be32enc(key, token);
	return mapping_of(patricia_get(&vlan_hwtoken_vid_root, 4, key));
}

int vlan_hwtoken_to_idx(uint32_t token, uint16_t *out)
{
	// A map that isn't set up also gives ENOENT, the same as an unmapped token, and *out is left
	// as it was.
	struct vlan_hwtoken_vid_mapping *rec = vlan_get_hwtoken_vid_mapping(token);
	if (rec == nullptr)
		return ENOENT;
	*out = rec->vhm_index;
	return 0;
}

namespace {

int sysctl_vlanhwtoken2vid_map_handler(SYSCTL_HANDLER_ARGS)
{
	// Passing null asks for the first record. A map not set up and an empty one print the same
	// message.
	struct patnode *n = token_map_ready ? patricia_find_next(&vlan_hwtoken_vid_root, nullptr) : nullptr;
	if (n == nullptr) {
		static const char none[] = "\nNo mappings at present\n";
		return SYSCTL_OUT(req, none, sizeof(none) - 1);
	}
	static const char head[] = "\nvlan hwtoken to vlan_index mapping\n";
	int err = SYSCTL_OUT(req, head, sizeof(head) - 1);
	for (; n != nullptr && err == 0; n = patricia_find_next(&vlan_hwtoken_vid_root, n)) {
		char line[128];
		struct vlan_hwtoken_vid_mapping *rec = mapping_of(n);
		int len = snprintf(line, sizeof(line), "\t%d --> %d\n", (int)rec->vhm_token, (int)rec->vhm_index);
		// snprintf() returns the length the full text would need, so the count is capped at 127,
		// the most the 128-byte buffer holds besides its terminator.
		err = SYSCTL_OUT(req, line, (size_t)(len < (int)sizeof(line) ? len : (int)sizeof(line) - 1));
	}
	return err;
}

} // namespace

SYSCTL_DECL(_debug_bridge);
SYSCTL_PROC(_debug_bridge, OID_AUTO, vlanhwtoken2vid_map, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_vlanhwtoken2vid_map_handler, "A", "VLAN hardware tokens and the VLAN indexes they map to");
