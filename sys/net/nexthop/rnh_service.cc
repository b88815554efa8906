// Service next hops requested by daemons: the key is looked up in the
// service tree, every member is built by its unit's family, two or more
// members are put under a unilist, and the record is filed by key until
// its delete request. The last reference releases it.
//
// Runs in the routing-socket request path (see rnh_request) and, for
// output, in packet forwarding.
#include "sys/net/nexthop/rnh_service.h"

#include "schema/rnhmember.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Maps a service key to one shared next hop that forwards through a single member or a unilist
// over several. An add builds the members first, then the unilist that names them by index, then
// takes references, files the record in the tree and attaches it. A delete only unfiles the record
// and drops its creation reference; rnh_service_free runs once nothing else holds it and gives
// back what the add took. Output just passes the packet to rnhv_fwd. The tree root is shared
// state, made by the first key lookup.
struct patroot *rnh_service_root;

namespace {

struct patroot service_root_store;

PATNODE_TO_STRUCT(service_of_node, struct rnh_service_t, rnhv_node)

bool af_ok(uint8_t af)
{
	return af == 2 || af == 28 || af == 37 || af == 74 || af == 75;
}

void make_key(struct rnh_service_key *k, const char *name, uint8_t type, uint8_t flags, uint8_t af,
    uint8_t key_flag, const uint8_t *block)
{
	// The tree compares keys as raw bytes, so padding and the tail behind a short name must be
	// zero for equal keys to match.
	memset(k, 0, sizeof(*k));
	k->type = type;
	k->flags = flags;
	k->af = af;
	strncpy(k->name, name, sizeof(k->name));
	k->key_flag = key_flag;
	// Without key_flag the block stays zero, so requests that differ only in their block share one
	// next hop.
	if (key_flag && block != nullptr)
		memcpy(k->block, block, sizeof(k->block));
}

struct rnh_service_t *find_key(const struct rnh_service_key *k)
{
	// An add relies on this: its lookup comes before patricia_add, so the root exists by then.
	if (rnh_service_root == nullptr) {
		rnh_service_root = patricia_root_init(&service_root_store, false, RNH_SERVICE_KEY_LEN, 0);
		return nullptr;
	}
	return service_of_node(patricia_get(rnh_service_root, RNH_SERVICE_KEY_LEN, k));
}

// The member list of the unilist over the members, one 196-byte element
// each, named by index.
int request_unilist(struct rnh_service_t *v, const struct rnh_service_info *in, uint8_t af, uint16_t rtb_id,
    struct rnh_t **out)
{
	uint32_t n = v->rnhv_count;
	auto *list = static_cast<rnhlist_info_rec *>(
	    malloc(n * sizeof(rnhlist_info_rec), M_TEMP, M_NOWAIT | M_ZERO));
	if (list == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++) {
		const struct rnh_t *m = v->rnhv_members[i];
		list[i].rnhi_len = RNHLIST_INFO_SIZE;
		list[i].rnhi_nh_type = RNH_UNICAST;
		list[i].rnhi_nh_flags = m->rnh_flags;
		list[i].rnhi_ifl_index.index = in->ifl[i];
		list[i].rnhi_nh_index.index = m->rnh_index;
		list[i].rnhi_ip_nh_index.index = m->rnh_subnh_index;
	}
	// The list is freed whether or not this succeeds, so nothing may keep a pointer into it after
	// the call.
	int error = rnhlist_request(nullptr, 3, n * RNHLIST_INFO_SIZE, list, in->list_index, af, rtb_id, out, 0, 0, 0,
	    0, 0);
	free(list, M_TEMP);
	return error;
}

int make_member(const struct rnh_service_info *in, uint32_t i, uint8_t af, uint16_t rtb_id, uint8_t sel,
    struct rnh_t **out)
{
	*out = nullptr;
	// A replica has no unit for this member and files a dead next hop under the given index in its
	// place.
	if (rnh_is_replicated() && in->ifl[i] == null_ifl_idx)
		return rnh_alloc_dead_nexthop_given_size(rtb_id, in->nh[i], sizeof(struct rnh_t), out);
	struct iff_t *iff = iff_get_by_index(af, in->ifl[i]);
	if (iff == nullptr)
		return ENOENT;
	iff_proc_t p = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_NHREQUEST] : nullptr;
	if (p == nullptr)
		return EOPNOTSUPP;
	struct rt_iff_nhreq_args a = { nullptr, RNH_UNICAST, 0, 0, nullptr, in->nh[i], in->ifl[i], sel, in, nullptr,
		out };
	int error = p(iff, &a, 0);
	// Turned into an error so that a return of 0 always comes with a member.
	if (error == 0 && *out == nullptr)
		error = ENOENT;
	return error;
}

int service_delete(struct rnh_t *existing)
{
	if (existing == nullptr)
		return ENOENT;
	struct rnh_service_t *v = rnh_service_of(existing);
	if (v == nullptr)
		return EINVAL;
	// The flag lets the creation reference be dropped only once. A repeated delete is ENOENT,
	// except on a replica, where it succeeds and releases a next hop that has no references left.
	if (existing->rnh_kflags & RNHKF_SERVICE_DELETED) {
		if (!rnh_is_replicated())
			return ENOENT;
		if (existing->rnh_refcnt == 0 && (existing->rnh_flags & RNHF_RELEASED))
			rnh_noref(existing);
		return 0;
	}
	existing->rnh_kflags |= RNHKF_SERVICE_DELETED;
	if (rnh_service_root == nullptr)
		panic("%s(): no tree", "rnh_service_request");
	// A replica may have filed another next hop under the key since.
	struct rnh_service_t *filed = find_key(&v->rnhv_key);
	// Say a replica held the key under index 100 and then got an add for it with index 200: 100
	// left the tree and 200 took its place. Deleting 100 now finds 200, sees the indexes differ
	// and leaves the tree alone, dropping only the reference on 100.
	if (filed != nullptr && filed->rnhv_nh.rnh_index == existing->rnh_index &&
	    !patricia_delete(rnh_service_root, &v->rnhv_node))
		panic("%s(): not in tree", "rnh_service_request");
	// This may free the next hop, so nothing may touch it afterwards.
	rnh_ref_drop(existing);   // the creation reference
	return 0;
}

} // namespace

struct rnh_t *rnh_service_find(const char *name, uint8_t type, uint8_t flags, uint8_t af, uint8_t key_flag,
    const uint8_t *block)
{
	struct rnh_service_key k;
	make_key(&k, name, type, flags, af, key_flag, block);
	struct rnh_service_t *v = find_key(&k);
	// No reference is taken for the caller.
	return v != nullptr ? &v->rnhv_nh : nullptr;
}

int rnh_service_request(int op, uint16_t rtb_id, uint32_t, uint8_t af, uint8_t sel, uint32_t len,
    const void *info, uint32_t index, struct rnh_t *existing, struct rnh_t **result, struct rtb *rtb)
{
	*result = nullptr;
	if (!af_ok(af))
		return EOPNOTSUPP;
	if (op == RNH_OP_DELETE)
		return service_delete(existing);
	if (sel != RNH_SERVICE_INFO_SEL || len != sizeof(struct rnh_service_info) || info == nullptr)
		return EINVAL;
	// The request's copy: the daemon's bytes need not be aligned.
	struct rnh_service_info in;
	memcpy(&in, info, sizeof(in));
	// Bounds the strncpy in make_key when the daemon fills the name to its last byte.
	in.name[sizeof(in.name) - 1] = 0;
	struct rnh_service_key key;
	make_key(&key, in.name, in.type, in.flags, af, in.key_flag, in.key_block);
	struct rnh_service_t *found = find_key(&key);
	if (op == RNH_OP_GET) {
		if (found == nullptr)
			return ENOENT;
		*result = &found->rnhv_nh;
		return 0;
	}
	if (op != RNH_OP_ADD)
		return EOPNOTSUPP;
	// The caller gets the existing next hop along with EEXIST.
	if (found != nullptr) {
		*result = &found->rnhv_nh;
		if (!rnh_is_replicated() || found->rnhv_nh.rnh_index == index)
			return EEXIST;
		// The master filed the key under another index: the old next hop
		// lives on for its holders, outside the tree.
		patricia_delete(rnh_service_root, &found->rnhv_node);
		*result = nullptr;
	}
	if (in.count > RNH_SERVICE_MAX)
		return EINVAL;
	auto *v = reinterpret_cast<struct rnh_service_t *>(
	    rnh_alloc2(sizeof(struct rnh_service_t), index, RNH_SCOPE_PUBLIC));
	if (v == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &v->rnhv_nh;
	v->rnhv_count = in.count;
	int error = 0;
	uint32_t made = 0;
	for (uint32_t i = 0; error == 0 && i < in.count; i++) {
		error = make_member(&in, i, af, rtb_id, sel, &v->rnhv_members[i]);
		// Checked even on error, as a failing family may still have handed back a next hop. If the
		// second of three fails, made is 2 when it left one and 1 when it did not.
		if (v->rnhv_members[i] != nullptr)
			made = i + 1;
	}
	struct rnh_t *list = nullptr;
	if (error == 0 && in.count >= 2)
		error = request_unilist(v, &in, af, rtb_id, &list);
	if (error != 0) {
		// The pointers are copied out because rnh_free takes the record that holds them; the extra
		// slot is for the unilist. No references have been taken yet, so the members are released
		// as unheld rather than dropped.
		struct rnh_t *mem[RNH_SERVICE_MAX + 1];
		memcpy(mem, v->rnhv_members, sizeof(v->rnhv_members));
		mem[made] = list;
		rnh_free(nh);
		rnh_release_unheld_all(mem, made + (list != nullptr ? 1 : 0));
		return error;
	}
	v->rnhv_fwd = in.count >= 2 ? list : v->rnhv_members[0];
	struct ifl_t *lifl = ifd_local != nullptr ? ifl_find(ifd_local, rtb_id) : nullptr;
	struct iff_t *local = lifl != nullptr ? iff_find(lifl, af) : nullptr;
	struct rtb *ltb = local != nullptr ? rt_table_get(af, rtb_id) : nullptr;
	if (local == nullptr)
		log(LOG_ERR, "%s: not able to get local family\n", "rnh_service_request");
	if (ltb != nullptr) {
		ltb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	(void)rtb;
	// Must be set before patricia_add, and must not change while the record is in the tree.
	v->rnhv_key = key;
	v->rnhv_cookie = in.cookie;
	v->rnhv_param1 = in.param1;
	v->rnhv_param2 = in.param2;
	// Only this local copy differs on a replica; the key is built from key_block on both sides.
	memcpy(v->rnhv_local_block, rnh_is_replicated() ? in.replica_block : in.key_block, RNH_SERVICE_BLOCK);
	if (in.type == RNH_SERVICE_TYPE_TUNNEL)
		memcpy(v->rnhv_type_data, in.type_data, 4);
	else if (in.type == RNH_SERVICE_TYPE_WZP)
		memcpy(v->rnhv_type_data, in.type_data, 12);
	nh->rnh_type = RNH_SERVICE;
	nh->rnh_af = af;
	nh->rnh_rtb_index = rtb_id;
	nh->rnh_flags = RNHF_RELEASED;
	nh->rnh_output = rnh_service_output;
	nh->rnh_nhfree = rnh_service_free;
	nh->rnh_iff = local;
	// A lone member is rnhv_fwd itself and gets one reference. With three members the unilist gets
	// one and each member one, four in all, and rnh_service_free must drop exactly these.
	if (v->rnhv_fwd != nullptr)
		rnh_ref_take(v->rnhv_fwd);
	if (in.count >= 2)
		for (uint32_t i = 0; i < in.count; i++)
			rnh_ref_take(v->rnhv_members[i]);
	// Keeps a service that no route uses alive and findable until its delete request.
	rnh_ref_take(nh);   // the creation reference, dropped by the delete
	patricia_node_init_length(&v->rnhv_node, RNH_SERVICE_KEY_LEN);
	if (!patricia_add(rnh_service_root, &v->rnhv_node))
		panic("%s(): unable to add to tree", "rnh_service_request");
	rnh_attach(nh);
	*result = nh;
	return 0;
}

void rnh_service_free(struct rnh_t *nh)
{
	struct rnh_service_t *v = rnh_service_of(nh);
	if (v == nullptr)
		return;
	// Readers hear of this next hop's end before that of what it rests on.
	struct rnh_t *mem[RNH_SERVICE_MAX];
	// Zero for a lone member, whose only reference is dropped through fwd; counting it here as
	// well would drop it twice. The tree needs no work, since the record left it before the
	// creation reference was dropped.
	uint32_t n = v->rnhv_count >= 2 ? v->rnhv_count : 0;
	memcpy(mem, v->rnhv_members, sizeof(mem));
	struct rnh_t *fwd = v->rnhv_fwd;
	rnh_free(nh);
	for (uint32_t i = 0; i < n; i++)
		if (mem[i] != nullptr)
			rnh_ref_drop(mem[i]);
	if (fwd != nullptr)
		rnh_ref_drop(fwd);
}

int rnh_service_output(struct rnh_t *nh, void *m, int flags)
{
	struct rnh_service_t *v = rnh_service_of(nh);
	struct rnh_t *fwd = v != nullptr ? v->rnhv_fwd : nullptr;
	// The packet is consumed on either path: freed here, or handed to the output of rnhv_fwd.
	if (fwd == nullptr || fwd->rnh_output == nullptr) {
		if (m != nullptr)
			m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return fwd->rnh_output(fwd, m, flags);
}

namespace {

bool uses(const struct rnh_service_t *v, const struct rnh_t *member)
{
	if (v->rnhv_fwd == member)
		return true;
	for (uint32_t i = 0; v->rnhv_count >= 2 && i < v->rnhv_count; i++)
		if (v->rnhv_members[i] != nullptr && v->rnhv_members[i] == member)
			return true;
	return false;
}

} // namespace

void rnh_service_get_cookie_info(const struct rnh_t *member, struct rnh_service_cookie_info *out)
{
	if (rnh_service_root == nullptr || out == nullptr)
		return;
	memset(out, 0, sizeof(*out));
	for (struct patnode *n = patricia_find_next(rnh_service_root, nullptr); n != nullptr;
	     n = patricia_find_next(rnh_service_root, n)) {
		const struct rnh_service_t *v = service_of_node(n);
		// The first match in tree order wins when several services use the member; with no match,
		// out stays zeroed.
		if (!uses(v, member))
			continue;
		out->cookie = v->rnhv_cookie;
		out->type = v->rnhv_key.type;
		out->flags = v->rnhv_key.flags;
		// type_data points into the record, so it is valid only as long as the service next hop
		// lives.
		if (v->rnhv_key.type == RNH_SERVICE_TYPE_TUNNEL || v->rnhv_key.type == RNH_SERVICE_TYPE_WZP)
			out->type_data = v->rnhv_type_data;
		return;
	}
}

void rtnh_service_nh_walk(void (*fn)(struct rnh_t *, void *), void *arg)
{
	if (rnh_service_root == nullptr)
		return;
	struct patnode *n = patricia_find_next(rnh_service_root, nullptr);
	while (n != nullptr) {
		// Fetched before the callback, which may therefore remove the current next hop, but not
		// the following one.
		struct patnode *next = patricia_find_next(rnh_service_root, n);
		fn(&service_of_node(n)->rnhv_nh, arg);
		n = next;
	}
}

struct rnh_opaque *rnh_services_save_opaque_data(struct rnh_t *nh)
{
	auto *o = static_cast<struct rnh_opaque *>(malloc(sizeof(struct rnh_opaque), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (o == nullptr)
		return nullptr;
	o->type = RNH_OPAQUE_SERVICES;
	o->len = 0;
	nh->rnh_opaque = o;
	return o;
}

int rnh_is_services_discard_nexthop(const struct rnh_t *nh)
{
	// The type must be checked before the cast below, which holds only for a discard record.
	if (nh == nullptr || nh->rnh_opaque == nullptr || nh->rnh_opaque->type != RNH_OPAQUE_DISCARD)
		return 0;
	return reinterpret_cast<const struct rnh_saved_discard *>(nh->rnh_opaque)->prev_opaque == RNH_OPAQUE_SERVICES;
}

struct rnh_t *rnh_service_member(const struct rnh_t *nh, uint32_t i)
{
	const struct rnh_service_t *v = rnh_service_of(nh);
	if (v == nullptr)
		return nullptr;
	// The members, then the unilist over them.
	if (i < v->rnhv_count)
		return v->rnhv_members[i];
	// With three members, 0 to 2 give the members, 3 the unilist and 4 null; with one member, 1 is
	// already null.
	return i == v->rnhv_count && v->rnhv_count >= 2 ? v->rnhv_fwd : nullptr;
}

namespace {

int service_kind_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	uint8_t af = req->rnh_req_af;
	struct rtb *rtb = nullptr;
	// Only an add needs the route table to exist. An unsupported family skips the lookup, so that
	// rnh_service_request refuses it with EOPNOTSUPP instead of ENOENT.
	if (req->rnh_req_op == RNH_OP_ADD && af_ok(af) && (rtb = rt_table_get(af, req->rnh_req_rtb_index)) == nullptr)
		return ENOENT;
	return rnh_service_request(req->rnh_req_op, req->rnh_req_rtb_index, req->rnh_req_ifl_index, af,
	    req->rnh_req_info_sel, req->rnh_req_info_len, req->rnh_req_info, req->rnh_req_index, existing,
	    req->rnh_req_result, rtb);
}

int service_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	struct rnh_service_t *v = rnh_service_of(nh);
	if (v == nullptr || v->rnhv_fwd == nullptr)
		return 0;
	// Members under a unilist are not visited here one by one; the callback sees the unilist
	// alone.
	return fn(v->rnhv_fwd, arg);
}

void rnh_service_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_SERVICE] = service_kind_request;
	rnh_kind_hooks.members_walk_kind[RNH_SERVICE] = service_members_walk;
}

} // namespace

SYSINIT(rnh_service, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_service_sysinit, nullptr);
