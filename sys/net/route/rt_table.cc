// Route tables of every family and logical routers: registration of the
// families' table operations, creation and naming (one name has one id
// across families), default tables, attributes, deletion and release.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps one id-indexed list and one name tree per address family, plus an index shared by the
// families that ties each name to a single id. rt_table_alloc and rt_table_init enter a table into
// all three and bind it to the local unit numbered like its id, undoing their steps on failure.
// Removal goes through rt_table_cleanup, which marks the table deleted and frees it at once or
// leaves it until rt_table_unref finds no reference left. Both ways end in table_release, whose
// order of steps matters because its callbacks can reach back to the table. Attributes travel as
// fixed-size entries, and each logical router has a default table per family that is replaced when
// it goes.
MALLOC_DEFINE(M_RTABLE, "rtable", "route tables and routes");
MALLOC_DEFINE(M_LOGICALROUTER, "logicalrouter", "logical routers");

struct rt_table_ops_t rt_table_ops[RT_AF_MAX + 1];
int (*rt_table_stats[RT_AF_MAX + 1])(struct rtb *, struct rtentry *, void *);
uint32_t rt_table_seqno[RT_AF_MAX + 1];
struct rtb *rt_table_default[RT_AF_MAX + 1];
struct itable16 *rt_table_list[RT_AF_MAX + 1];
struct itable32 *rt_table_if[RT_AF_MAX + 1];
struct itable16 *lrtable;
int lrdebug;

namespace {

// Each root is set up by name_root() on first use, so code that reads one directly must check
// name_root_ready first.
struct patroot rt_table_name_roots[RT_AF_MAX + 1];
bool name_root_ready[RT_AF_MAX + 1];

// The name index: one id per name, counted once per family table.
struct nameidx_node {
	// Must stay the first member: nameidx_find casts the tree's patnode pointer straight to this
	// struct. The tree gets no pointer to the name either, so keep name directly behind it.
	struct patnode node;
	char name[RTB_NAMELEN];
	uint16_t id;
	uint32_t refs;
};
struct patroot rt_table_nameidx_tree;
struct itable16 *rt_table_nameidx_list;
struct nameidx_node reserved_name_node;

// The arrays have RT_AF_MAX + 1 slots so that a family indexes them directly; slot 0 exists but is
// not a valid family.
bool af_ok(uint32_t af) { return af >= 1 && af <= RT_AF_MAX; }

const char *err_text(int e)
{
	switch (e) {
	case ENOENT: return "No such file or directory";
	case ENOMEM: return "Cannot allocate memory";
	case EBUSY: return "Device busy";
	case EINVAL: return "Invalid argument";
	case EOPNOTSUPP: return "Operation not supported";
	default: return "Unknown error";
	}
}

// Key length of a name, counting its terminator: "vpn" gives 4 and "vpn1" gives 5. With the
// terminator in the key, no name is a prefix of another. A name that fills all RTB_NAMELEN bytes
// has no terminator and gives RTB_NAMELEN.
uint32_t name_len(const char *name)
{
	uint32_t n = (uint32_t)strnlen(name, RTB_NAMELEN);
	return n < RTB_NAMELEN ? n + 1 : RTB_NAMELEN;
}

void nameidx_init(void)
{
	// The list pointer doubles as the "already done" mark, so each caller may run this first at no
	// cost.
	if (rt_table_nameidx_list)
		return;
	patricia_root_init(&rt_table_nameidx_tree, false, RTB_NAMELEN, 0);
	static const uint16_t none[3] = { 0, 0, 0 };
	ift_init(&rt_table_nameidx_list, none);
	// The limits here must match those of the family lists in rt_tables_init, since an id allotted
	// here is then inserted there. 0x8fff is 36863, which is 128 above 36735, the same as the 64 +
	// 64 in ext.
	const struct platform_props *pp = wpf && wpf->props ? wpf->props : nullptr;
	if (pp && pp->ext_reserved_table_ids) {
		ift_set_maxindex(rt_table_nameidx_list, 0x8fff + 1);
		static const uint16_t ext[3] = { 64, 64, 0 };
		ift_add_range(rt_table_nameidx_list, 36735, ext);
	} else {
		ift_set_maxindex(rt_table_nameidx_list, 36735 + 1);
	}
	// One placeholder fills each reserved slot, so ift_alloc does not hand the id out and a
	// request for it by another name gets EEXIST. The node is not in the name tree, so no lookup
	// by name returns it.
	strlcpy(reserved_name_node.name, "dont_use_ggsn_only", sizeof(reserved_name_node.name));
	for (int i = 0; i < rt_table_id_resvd_n(); i++)
		ift_insert(&rt_table_nameidx_list, &reserved_name_node, reserved_route_table_indices[i]);
}

struct nameidx_node *nameidx_find(const char *name)
{
	uint32_t len = name_len(name);
	struct patnode *p = patricia_get(&rt_table_nameidx_tree, (uint16_t)len, name);
	return p ? reinterpret_cast<struct nameidx_node *>(p) : nullptr;
}

// The id the name has, or a new one: EEXIST when the id asked for is
// another name's, ENOMEM when none is left.
int rt_table_name_to_index(const char *name, uint16_t *id)
{
	nameidx_init();
	// A known name wins over the id asked for. If "vpn" has id 7 and the caller asks for 12, the
	// mismatch is logged, *id becomes 7 and the call succeeds, so callers must go on with the id
	// they get back.
	struct nameidx_node *n = nameidx_find(name);
	if (n) {
		if (*id != RTB_ID_NONE && *id != n->id)
			log(LOG_ERR, "%s: rtb %s already has index %d allocated\n", "rt_table_name_to_index",
			    name, n->id);
		*id = n->id;
		// Each successful call takes one reference, which rt_table_name_index_unref must give
		// back.
		n->refs++;
		return 0;
	}
	// An id another name holds is not given to this one: an insert would
	// take it from that name and its tables.
	if (*id != RTB_ID_NONE && ift_lookup(&rt_table_nameidx_list, *id) != nullptr)
		return EEXIST;
	n = static_cast<struct nameidx_node *>(malloc(sizeof(*n), M_RTABLE, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return ENOMEM;
	strlcpy(n->name, name, sizeof(n->name));
	int e;
	// Works on a copy, so *id is unchanged when the call fails.
	uint16_t want = *id;
	if (want == RTB_ID_NONE)
		e = ift_alloc(&rt_table_nameidx_list, n, nullptr, &want, IF_SCOPE_PUBLIC);
	else
		e = ift_insert(&rt_table_nameidx_list, n, want);
	if (e) {
		// A failed insert may still have left the node in its slot. The slot is cleared only if it
		// holds this node, so that another name's entry stays and no pointer to freed memory is
		// left behind.
		if (want != 0 && want != RTB_ID_NONE && ift_lookup(&rt_table_nameidx_list, want) == n)
			ift_remove(rt_table_nameidx_list, want);
		free(n, M_RTABLE);
		return ENOMEM;
	}
	n->id = want;
	// The name must be in place before this, as the key length is taken from it and patricia_add
	// sorts by it.
	patricia_node_init_length(&n->node, (uint16_t)name_len(name));
	if (!patricia_add(&rt_table_nameidx_tree, &n->node))
		panic("%s name add failed", "rt_table_name_to_index");
	n->refs = 1;
	*id = want;
	return 0;
}

struct patroot *name_root(uint8_t af)
{
	if (!name_root_ready[af]) {
		patricia_root_init(&rt_table_name_roots[af], false, RTB_NAMELEN, 0);
		name_root_ready[af] = true;
	}
	return &rt_table_name_roots[af];
}

bool list_ready(uint8_t af)
{
	if (rt_table_list[af] == nullptr)
		rt_tables_init();
	return rt_table_list[af] != nullptr;
}

// Gives back the table's reference on its logical router. This can free the router, so nothing may
// use it afterwards.
void lr_rtb_unref(struct rtb *rtb)
{
	struct lr *lr = lr_find(rtb->rtb_lrid);
	if (lr == nullptr) {
		log(LOG_ERR, "%s: could not find logical router id %d for rtb %d name %s\n", "lr_rtb_unref",
		    rtb->rtb_lrid, rtb->rtb_id, rtb->rtb_name);
		return;
	}
	lr_unref(lr, "lr_rtb_unref", LOG_DEBUG);
}

// Walk callback for a newly announced table: reports permanent routes and the zero-length route,
// whatever its type, and passes over the others.
void report_add_cb(void *arg, struct rtentry *rt)
{
	auto *rtb = static_cast<struct rtb *>(arg);
	if (rt->rt_type == RTT_PERM || rt->rt_plen == 0)
		rt_rts_hooks.rtreport(RT_OP_ADD, rtb, rt, nullptr);
}

void report_delete_cb(void *arg, struct rtentry *rt)
{
	auto *rtb = static_cast<struct rtb *>(arg);
	// The permanent zero-length route outlives the walk; rn_free hands it to free_default_cb later
	// in table_release.
	if (rt->rt_type == RTT_PERM && rt->rt_plen == 0)
		return;
	// The report comes before rt_delete, which may free the route.
	if (rt->rt_type == RTT_PERM) {
		if (rts_rtlisteners)
			rt_rts_hooks.rtreport(RT_OP_DELETE, rtb, rt, nullptr);
	}
	rt_delete(rtb, rt);
}

// A refused add's routes: never announced with the table, so not reported
// gone either.
void discard_route_cb(void *arg, struct rtentry *rt)
{
	if (!(rt->rt_type == RTT_PERM && rt->rt_plen == 0))
		rt_delete(static_cast<struct rtb *>(arg), rt);
}

// Last step for the route the delete walks skip: its routing-socket state is detached while the
// route still exists, then the route is freed.
void free_default_cb(void *, struct rtentry *rt)
{
	rt_rts_hooks.rt_ifstate_detach(rt, 0);
	rt->rt_ifstate = nullptr;
	rt_free(rt);
}

// Tells whether the local unit is still needed. The table's own family is skipped because the
// table is still in its list when table_release asks. Tables marked deleted but not yet freed
// count as users, since they remain in their lists.
bool id_used_elsewhere(const struct rtb *rtb)
{
	for (uint32_t af = 1; af <= RT_AF_MAX; af++)
		if (af != rtb->rtb_af && rt_table_get((uint8_t)af, rtb->rtb_id))
			return true;
	return false;
}

// The next table of the family above id that is not deleted (of lrid
// unless any_lr).
struct rtb *next_live_table(uint8_t af, uint16_t id, bool any_lr, uint8_t lrid)
{
	// The search begins above id, so a table that passes its own id cannot get itself back, even
	// before RTBF_DELETED is set on it.
	uint16_t prev = id, out;
	void *e;
	while (rt_table_list[af] &&
	    (e = itable16_getnext(rt_table_list[af], &prev, &out, ITABLE_MASK_ALL)) != nullptr) {
		auto *t = static_cast<struct rtb *>(e);
		if (!(t->rtb_flags & RTBF_DELETED) && (any_lr || t->rtb_lrid == lrid))
			return t;
		prev = out;
	}
	return nullptr;
}

} // namespace

// May be called again at any time: each list that exists is left alone and only missing ones are
// made.
void rt_tables_init(void)
{
	const struct platform_props *pp = wpf && wpf->props ? wpf->props : nullptr;
	static const uint16_t none[3] = { 0, 0, 0 };
	static const uint16_t ext[3] = { 64, 64, 0 };
	for (uint32_t af = 0; af <= RT_AF_MAX; af++) {
		if (rt_table_list[af])
			continue;
		ift_init(&rt_table_list[af], none);
		if (pp && pp->ext_reserved_table_ids) {
			ift_set_maxindex(rt_table_list[af], 0x8fff + 1);
			ift_add_range(rt_table_list[af], 36735, ext);
		} else {
			ift_set_maxindex(rt_table_list[af], 36735 + 1);
		}
	}
	if (lrtable == nullptr)
		ift_init(&lrtable, none);
	for (uint32_t af = 0; af <= RT_AF_MAX; af++) {
		if (rt_table_if[af])
			continue;
		itable_params p = { 0, 0, 0, 1, 0 };
		rt_table_if[af] = itable32_create(&p);
		if (rt_table_if[af] == nullptr)
			panic("Could not create rt_table_if");
		itable32_set_packed(rt_table_if[af], 1);
	}
}

// A later registration for the same family replaces the earlier one whole. The operation and the
// detach function may be null; their callers here test for that.
void rt_table_register(uint8_t af, rt_table_alloc_t alloc, rt_table_op_t op,
    void (*ifstate_detach)(struct rtb *), void (*ifstate_free)(struct rtb *))
{
	if (!af_ok(af))
		panic("rt_table_register bad AF");
	rt_table_ops[af] = { alloc, op, ifstate_detach, ifstate_free };
}

void rt_table_register_stats(uint8_t af, int (*fn)(struct rtb *, struct rtentry *, void *))
{
	if (!af_ok(af))
		panic("rt_table_register_stats bad AF");
	rt_table_stats[af] = fn;
}

// Returns tables marked deleted too, as long as they have not been released; callers that need a
// live one must check RTBF_DELETED. Null for a bad family or before the lists exist.
struct rtb *rt_table_get(uint8_t af, uint16_t id)
{
	if (!af_ok(af) || rt_table_list[af] == nullptr)
		return nullptr;
	return static_cast<struct rtb *>(itable16_lookup(rt_table_list[af], &id));
}

// On failure the block is freed here and *out is not written, so rt_table_init must leave no list
// or tree pointing at the table when it returns an error.
int rt_table_alloc(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type, uint32_t namelen,
    const char *name, uint32_t options, struct rtb **out, uint32_t lu_word, uint16_t lu_half, int priv)
{
	auto *rtb = static_cast<struct rtb *>(malloc(sizeof(struct rtb), M_RTABLE, M_NOWAIT | M_ZERO));
	if (rtb == nullptr)
		return ENOMEM;
	int e = rt_table_init(af, id, lrid, type, namelen, name, options, rtb, lu_word, lu_half, priv);
	if (e) {
		free(rtb, M_RTABLE);
		return e;
	}
	*out = rtb;
	return 0;
}

// Fills in caller-provided memory and enters it under its id and name. With *id at RTB_ID_NONE the
// name index picks the id; otherwise the given one is tried. *id is written only on success. The
// routes' own storage and the logical router's default are not touched here.
int rt_table_init(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type, uint32_t namelen,
    const char *name, uint32_t options, struct rtb *rtb, uint32_t lu_word, uint16_t lu_half, int priv)
{
	if (rtb == nullptr)
		return EINVAL;
	rtb->rtb_af = af;
	rtb->rtb_type = type;
	rtb->rtb_options = options;
	rtb->rtb_lrid = lrid;
	rtb->rtb_kflags = priv ? RTB_KF_PRIVATE : 0;
	if (namelen > RTB_NAMELEN || name == nullptr)
		return EINVAL;
	memcpy(rtb->rtb_name, name, namelen);
	// Clips the name at namelen. A name of exactly RTB_NAMELEN bytes fills the array and gets no
	// terminator, which name_len allows for.
	if (namelen < RTB_NAMELEN)
		rtb->rtb_name[namelen] = '\0';
	if (!af_ok(af))
		panic("rt_table_name_add bad family");
	if (!list_ready(af))
		return ENOMEM;

	uint16_t tid = *id;
	// Reserved ids bypass the name index: their slots there hold the placeholder, so asking for
	// one would end in EEXIST.
	bool reserved = tid != RTB_ID_NONE && rt_table_id_reserved(tid);
	if (!reserved) {
		int e = rt_table_name_to_index(rtb->rtb_name, &tid);
		if (e)
			return e;
	}
	// tid may differ from *id here, as the name may already have another id.
	rtb->rtb_id = tid;
	// an insert replaces: the family's table at the id would be lost
	int e = rt_table_get(af, tid) != nullptr ? EEXIST : ift_insert(&rt_table_list[af], rtb, tid);
	// The table is not in the name tree yet, so only the index reference is undone. From the
	// patricia_add on, rt_table_name_delete undoes list, tree and index together.
	if (e) {
		if (!reserved)
			rt_table_name_index_unref(rtb->rtb_name);
		return e;
	}
	patricia_node_init_length(&rtb->rtb_patnode, (uint16_t)name_len(rtb->rtb_name));
	if (!patricia_add(name_root(af), &rtb->rtb_patnode))
		panic("%s name add failed", "rt_table_name_add");

	// The unit number is the table id. Tables of several families under one name share the id and
	// so the unit, and the unit may already exist.
	struct ifl_t *ifl = ifl_local_find(tid);
	const bool made_unit = ifl == nullptr;
	if (made_unit) {
		struct local_ifl_req req = { tid, 0, lrid };
		(void)lu_word;
		(void)lu_half;
		e = local_iflconfig(ifd_local, nullptr, IF_OP_ADD, &req, &ifl, 0);
		if (e) {
			rt_table_name_delete(rtb);
			return e;
		}
	}
	struct iff_t *iff = iff_find(ifl, af);
	if (iff == nullptr) {
		struct local_iff_req req = { af, tid };
		e = local_iffconfig(ifl, nullptr, IF_OP_ADD, &req, &iff);
		if (e) {
			// A unit found rather than made here belongs to another family's table as well and
			// must stay.
			if (made_unit)
				(void)local_iflconfig(ifd_local, ifl, IF_OP_DELETE, nullptr, nullptr, 0);
			rt_table_name_delete(rtb);
			return e;
		}
	}
	if (priv) {
		// a unit another family's table shares is given back as it was
		// should this add be refused
		if (!(ifl->ifl_kflags & IFL_KF_PRIVATE) && !made_unit)
			rtb->rtb_kflags |= RTB_KF_UNIT_MARKED;
		ifl->ifl_kflags |= IFL_KF_PRIVATE;
		iff->iff_kflags = (uint8_t)((iff->iff_kflags & ~(IFF_KF_PUBLIC | IFF_KF_CHASSIS_LOCAL)) |
		    IFF_KF_PRIVATE);
	}
	// Counted per family and raised first, so a family's first table gets 1.
	rtb->rtb_seqno = ++rt_table_seqno[af];
	rtb->rtb_localization_fpc_bitmap[0] = rtb->rtb_localization_fpc_bitmap[1] = 0xffffffff;
	*id = tid;
	return 0;
}

struct rtb *rt_table_name_find(uint8_t af, uint32_t namelen, const char *name)
{
	if (!af_ok(af) || !name_root_ready[af] || name == nullptr)
		return nullptr;
	// A length of 0 means the name is terminated and is to be measured here.
	if (namelen == 0)
		namelen = (uint32_t)strlen(name) + 1;
	char key[RTB_NAMELEN];
	// The zeroed copy makes the key independent of whether namelen counts the terminator: "vpn1"
	// with 4 or with 5 both give a key of length 5.
	memset(key, 0, sizeof(key));
	memcpy(key, name, namelen < RTB_NAMELEN ? namelen : RTB_NAMELEN);
	struct patnode *p = patricia_get(&rt_table_name_roots[af], (uint16_t)name_len(key), key);
	// Valid only while rtb_patnode is the first member of struct rtb.
	return p ? reinterpret_cast<struct rtb *>(p) : nullptr;
}

uint16_t rt_table_name_index_lookup(const char *name)
{
	if (rt_table_nameidx_list == nullptr)
		return RTB_ID_NONE;
	struct nameidx_node *n = nameidx_find(name);
	return n ? n->id : RTB_ID_NONE;
}

uint32_t rt_table_name_index_refs(const char *name)
{
	if (rt_table_nameidx_list == nullptr)
		return 0;
	struct nameidx_node *n = nameidx_find(name);
	return n ? n->refs : 0;
}

void rt_table_name_delete(struct rtb *rtb)
{
	if (!af_ok(rtb->rtb_af))
		panic("rt_table_name_delete bad family");
	// Removes the slot only if it holds this very table, so an entry of another table under the
	// same id is left alone.
	if (rt_table_get(rtb->rtb_af, rtb->rtb_id) == rtb)
		ift_remove(rt_table_list[rtb->rtb_af], rtb->rtb_id);
	if (!patricia_delete(name_root(rtb->rtb_af), &rtb->rtb_patnode))
		panic("%s : name delete failed", "rt_table_name_delete");
	// Mirrors rt_table_init: a reserved id took no index reference, and dropping one here would
	// panic on the missing node or take another table's.
	if (!rt_table_id_reserved(rtb->rtb_id))
		rt_table_name_index_unref(rtb->rtb_name);
}

void rt_table_name_index_unref(const char *name)
{
	struct nameidx_node *n = rt_table_nameidx_list ? nameidx_find(name) : nullptr;
	if (n == nullptr)
		panic("%s : no such node in the name index tree", "rt_table_name_index_unref");
	// A name used by tables of two families has refs 2: the first call leaves 1 and returns, the
	// second removes the name and makes its id available again.
	if (--n->refs)
		return;
	if (!patricia_delete(&rt_table_nameidx_tree, &n->node))
		panic("%s : delete from name-index tree failed", "rt_table_name_index_unref");
	ift_remove(rt_table_nameidx_list, n->id);
	free(n, M_RTABLE);
}

// Announces a table's change. Listeners hear of the table itself before its routes, and on
// deletion the report goes out before the family detaches its state.
void rtb_update(int op, struct rtb *rtb)
{
	if (rts_rtblisteners)
		rt_rts_hooks.rtbreport(op, rtb);
	switch (op) {
	case IF_OP_ADD:
		if (rts_rtlisteners && rtb->rtb_ops)
			rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, report_add_cb, rtb, 0);
		rt_rts_hooks.rtb_ifstate_attach(rtb);
		break;
	case IF_OP_CHANGE:
		rt_rts_hooks.rtb_ifstate_change(rtb);
		break;
	case IF_OP_DELETE:
		// Without a routing-socket layer there is no record to detach.
		if (rt_rts_hooks.rtb_held && rtb->rtb_ifstate == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "rtb->rtb_ifstate", __FILE__, __LINE__);
		if (rt_table_ops[rtb->rtb_af].ifstate_detach)
			rt_table_ops[rtb->rtb_af].ifstate_detach(rtb);
		break;
	default:
		break;
	}
}

// Starts a deletion. A family error other than EBUSY leaves the table as it was. With EBUSY, or
// with references left, the table stays in its list marked deleted and the change is announced;
// otherwise rtb is freed before the return. The result is the family's, so 0 does not tell whether
// the table is gone.
int rt_table_cleanup(struct rtb *rtb, uint8_t af)
{
	int r = rt_table_ops[af].rttable_op ? rt_table_ops[af].rttable_op(rtb, IF_OP_DELETE, 0, 0) : 0;
	if (r != 0 && r != EBUSY)
		return r;
	// Done before the table can be freed, so that no default pointer is left to it.
	lr_rtb_update_default(rtb, IF_OP_DELETE, 0);
	rtb->rtb_flags |= RTBF_DELETED;
	if (r == EBUSY || rtb->rtb_refcnt != 0)
		rtb_update(IF_OP_CHANGE, rtb);
	else
		rt_table_free(rtb);
	return r;
}

// Completes a deferred deletion. If the family still refuses, the table stays marked deleted and a
// later call can try again. On 0 the table is freed.
int rt_table_unref(struct rtb *rtb)
{
	if (rtb->rtb_refcnt != 0 || !(rtb->rtb_flags & RTBF_DELETED))
		return EBUSY;
	const rt_table_op_t op = rt_table_ops[rtb->rtb_af].rttable_op;
	if (op && op(rtb, IF_OP_DELETE, 0, 0) != 0)
		return EOPNOTSUPP;
	rt_table_free(rtb);
	return 0;
}

void rt_table_nh_unref(uint16_t rtb_index, uint8_t af)
{
	struct rtb *rtb = rt_table_get(af, rtb_index);
	if (rtb == nullptr)
		return;
	// A count already at 0 is not lowered further, but the test below still runs.
	if (rtb->rtb_refcnt != 0)
		rtb->rtb_refcnt--;
	// True only for deleted and not held: the hold keeps a reference dropped during table_release
	// from freeing the table a second time.
	if (rtb->rtb_refcnt == 0 && (rtb->rtb_flags & (RTBF_DELETED | RTBF_HELD)) == RTBF_DELETED)
		rt_table_unref(rtb);
}

namespace {

// Next hops that hold their family's table give the reference back here.
void rt_table_nh_sysinit(void *)
{
	// Starts from a copy of the current hooks and changes one, so the others are registered back
	// as they were.
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.rt_table_unref = rt_table_nh_unref;
	rnh_kind_ops_register(&k);
}

} // namespace

SYSINIT(rt_table_nh, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rt_table_nh_sysinit, nullptr);

void nuke_rtb_if_required(struct rtb *rtb)
{
	// Clones are taken off the route count before the comparison: 12 routes with 4 clones and 3
	// interface clones leave 5, which passes. rt_table_unref still checks the references itself.
	if ((rtb->rtb_flags & RTBF_DELETED) && !(rtb->rtb_flags & RTBF_HELD) &&
	    rtb->rtb_routes - rtb->rtb_clones - rtb->rtb_ifclones <= 5)
		rt_table_unref(rtb);
}

namespace {

// Gives back all a table holds: its table next hop, routes and permanent
// next hops, its local family and (unless a table of another family has
// the id) its local unit, its names and its logical router's reference.
// A table never announced (a refused add) is not reported gone.
void table_release(struct rtb *rtb, bool announced)
{
	// no callback below may free the table again
	rtb->rtb_flags |= RTBF_HELD;
	if (struct rnh_t *tnh = rtb->rtb_table_nh) {
		// detached or not, it must no longer name this table
		rnh_table_unlink(tnh);
		// Cleared before the reference is dropped, since the drop may free the next hop.
		rtb->rtb_table_nh = nullptr;
		rt_nh_unref(tnh);
	}
	// Routes go first, then the permanent next hops, then the storage with the route the walk
	// left.
	if (rtb->rtb_ops)
		rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0,
		    announced ? report_delete_cb : discard_route_cb, rtb, 0);
	rt_table_delete_all_perm_nh(rtb);
	if (rtb->rtb_ops)
		rtb->rtb_ops->rn_free(rtb, free_default_cb, nullptr);
	if (announced)
		rtb_update(IF_OP_DELETE, rtb);

	// The unit must still exist, since rt_table_init made or found it; its absence means broken
	// state, hence the panic. Failed deletions below are only logged, and the release goes on.
	struct ifl_t *ifl = ifl_local_find(rtb->rtb_id);
	if (ifl == nullptr)
		panic("%s(): Could not find local ifl while deleting rtb %s (tid %u)\n", "rt_table_free",
		    rtb->rtb_name, rtb->rtb_id);
	struct iff_t *iff = iff_find(ifl, rtb->rtb_af);
	if (iff == nullptr)
		panic("%s(): Could not find local family while deleting rtb %s (tid %u)\n", "rt_table_free",
		    rtb->rtb_name, rtb->rtb_id);
	int e = local_iffconfig(ifl, iff, IF_OP_DELETE, nullptr, nullptr);
	if (e)
		log(LOG_ERR, "%s(): Could not delete local family (af %u, route-table %u): %s\n",
		    "rt_table_free", rtb->rtb_af, rtb->rtb_id, err_text(e));
	if (!announced && (rtb->rtb_kflags & RTB_KF_UNIT_MARKED))
		ifl->ifl_kflags &= (uint16_t)~IFL_KF_PRIVATE;
	if (!id_used_elsewhere(rtb) && !rt_table_id_reserved(rtb->rtb_id)) {
		e = local_iflconfig(ifd_local, ifl, IF_OP_DELETE, nullptr, nullptr, 0);
		if (e)
			log(LOG_ERR, "%s(): deletion of unit %u of .local. failed at route-table deletion (%s)\n",
			    "rt_table_free", rtb->rtb_id, err_text(e));
	}
	// Needs the table's id and name, and comes after the unit's removal so that the id is not free
	// for reuse while its old unit exists.
	rt_table_name_delete(rtb);
	if (rtb->rtb_lrname)
		lr_rtb_unref(rtb);
	if (rtb->rtb_flags & RTBF_VNODE)
		(void)vn_rtb_aux_op(rtb, IF_OP_DELETE);
	free(rtb, M_RTABLE);
}

} // namespace

void rt_table_free(struct rtb *rtb)
{
	if (!(rtb->rtb_flags & RTBF_DELETED))
		panic("rt_table_free not deleted");
	table_release(rtb, true);
}

// For a table whose add is refused after rt_table_init succeeded. It sets the deleted mark itself
// and frees rtb without reporting it gone.
void rt_table_discard(struct rtb *rtb)
{
	rtb->rtb_flags |= RTBF_DELETED;
	table_release(rtb, false);
}

int route_table_walk(int (*fn)(void *, uint8_t, struct rtb *), uint8_t af, void *arg)
{
	if (!af_ok(af) || rt_table_list[af] == nullptr)
		return 0;
	// The stepping below starts above 0, so table 0 is looked up on its own. Only the id is kept
	// between steps, not the table pointer. A nonzero result from fn ends the walk and is
	// returned.
	uint16_t id = 0, out;
	struct rtb *t = rt_table_get(af, 0);
	if (t) {
		int r = fn(arg, af, t);
		if (r)
			return r;
	}
	void *e;
	while ((e = itable16_getnext(rt_table_list[af], &id, &out, ITABLE_MASK_ALL)) != nullptr) {
		int r = fn(arg, af, static_cast<struct rtb *>(e));
		if (r)
			return r;
		id = out;
	}
	return 0;
}

// ---- attributes ----

namespace {
constexpr uint32_t TLV_LB_HASH_SEED = 10, TLV_FRR_PRIO = 13, TLV_L3DOMAIN = 18,
		   TLV_LOCALIZATION = 20, TLV_FPC_BITMAP = 26, TLV_REPLAY = 27;

// An entry is little-endian: the type in bytes 0 to 3, the value from byte 4, and for the bitmap a
// second word at byte 8, so RTB_TLV_SIZE must be at least 12. Returns false for an unknown type or
// a value its setter refuses.
bool tlv_set(struct rtb *rtb, const uint8_t *e)
{
	uint32_t num = le32dec(e);
	switch (num) {
	case TLV_LB_HASH_SEED:
		rtb->rtb_lb_hash_seed = le16dec(e + 4);
		return true;
	case TLV_FRR_PRIO:
		rtb->rtb_frr_prio = e[4];
		return true;
	case TLV_L3DOMAIN:
		rtb->rtb_l3domain = le32dec(e + 4);
		return true;
	case TLV_LOCALIZATION:
		rtb->rtb_localization = e[4];
		return true;
	case TLV_FPC_BITMAP:
		return rtb_set_fpc_bitmap(rtb, le32dec(e + 4), le32dec(e + 8)) == 0;
	case TLV_REPLAY:
		return rtb_set_replay(rtb, e[4]) == 0;
	default:
		log(LOG_DEBUG, "%s(): Unknown TLV type %u\n", "rtb_set_tlv_info", num);
		return false;
	}
}

void tlv_get(const struct rtb *rtb, uint32_t num, uint8_t *attrs, int n)
{
	uint8_t *e = rtb_tlv_entry(attrs, n, num);
	switch (num) {
	case TLV_LB_HASH_SEED:
		le16enc(e + 4, rtb->rtb_lb_hash_seed);
		break;
	case TLV_FRR_PRIO:
		e[4] = rtb->rtb_frr_prio;
		break;
	case TLV_L3DOMAIN:
		le32enc(e + 4, rtb->rtb_l3domain);
		break;
	case TLV_LOCALIZATION:
		e[4] = rtb->rtb_localization;
		break;
	case TLV_FPC_BITMAP:
		le32enc(e + 4, rtb->rtb_localization_fpc_bitmap[0]);
		le32enc(e + 8, rtb->rtb_localization_fpc_bitmap[1]);
		break;
	case TLV_REPLAY:
		e[4] = rtb->rtb_localization_replay;
		break;
	default:
		break;
	}
}
} // namespace

uint8_t *rtb_tlv_entry(uint8_t *attrs, int n, uint32_t type)
{
	uint8_t *e = attrs + (size_t)n * RTB_TLV_SIZE;
	// Cleared first, so the bytes a short value does not use are sent as 0 rather than as old
	// memory.
	memset(e, 0, RTB_TLV_SIZE);
	le32enc(e, type);
	return e;
}

// Op 1 sets and returns how many entries were taken, op 255 gets and returns how many were
// written, op 0 does nothing, and other ops return -1.
int rtb_tlv_info(int op, struct rtb *rtb, uint8_t *attrs, int count)
{
	if (op == 0)
		return 0;
	if (op == 1) {
		if (attrs == nullptr || count <= 0)
			return 0;
		int taken = 0;
		for (int i = 0; i < count; i++)
			if (tlv_set(rtb, attrs + (size_t)i * RTB_TLV_SIZE))
				taken++;
		// The vnode layer is given the whole array, not just the entries refused above, and its
		// count is added.
		if (taken < count && (rtb->rtb_flags & RTBF_VNODE))
			taken += vn_rtb_set_tlv_info(rtb, attrs, count);
		return taken;
	}
	if (op == 255) {
		static const uint32_t nums[] = { TLV_LB_HASH_SEED, TLV_FRR_PRIO, TLV_L3DOMAIN,
			TLV_LOCALIZATION, TLV_FPC_BITMAP, TLV_REPLAY };
		int n = 0;
		for (uint32_t num : nums) {
			// A null array with count 0 asks only for the number of entries, so a caller can size
			// its buffer. With a buffer of 4 the first four types are written and the vnode layer
			// is not asked; with 8 it gets the remaining two.
			if (attrs == nullptr && count == 0) {
				n++;
				continue;
			}
			if (n >= count)
				break;
			tlv_get(rtb, num, attrs, n);
			n++;
		}
		if (rtb->rtb_flags & RTBF_VNODE) {
			if (attrs == nullptr && count == 0)
				n += vn_rtb_get_tlv_info(rtb, nullptr, 0);
			else if (n < count)
				n += vn_rtb_get_tlv_info(rtb, attrs + (size_t)n * RTB_TLV_SIZE, count - n);
		}
		return n;
	}
	return -1;
}

// ---- logical routers ----

struct lr *lr_find(uint8_t lrid)
{
	if (lrtable == nullptr)
		return nullptr;
	uint16_t id = lrid;
	return static_cast<struct lr *>(itable16_lookup(lrtable, &id));
}

// Without a default of its own, a router falls back to router 0's, which may be null as well.
// Family 50 returns null without log or fallback.
struct rtb *lr_get_default_rtb(uint8_t lrid, uint8_t af)
{
	struct lr *lr = lr_find(lrid);
	struct rtb *t = lr && af <= RT_AF_MAX ? lr->lr_default[af] : nullptr;
	if (t)
		return t;
	if (af == 50)
		return nullptr;
	log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n", "lr_get_default_rtb",
	    lrid, af, (void *)lr, (void *)t);
	struct lr *lr0 = lr_find(0);
	return lr0 && af <= RT_AF_MAX ? lr0->lr_default[af] : nullptr;
}

// Unlike lr_get_default_rtb there is no fallback to router 0: a missing default is logged and
// answered with id 0.
uint16_t lr_get_default_rtb_id(uint8_t lrid, uint8_t af)
{
	struct lr *lr = lr_find(lrid);
	struct rtb *t = lr && af <= RT_AF_MAX ? lr->lr_default[af] : nullptr;
	if (t)
		return t->rtb_id;
	log(LOG_ERR, "%s: could not find default tid for lr %d af %d lr %p rtb %p\n",
	    "lr_get_default_rtb_id", lrid, af, (void *)lr, (void *)t);
	return 0;
}

bool lr_rtb_is_default(const struct rtb *rtb)
{
	struct lr *lr = lr_find(rtb->rtb_lrid);
	return lr && lr->lr_default[rtb->rtb_af] == rtb;
}

bool lr_rtb_id_is_default(uint16_t id, uint8_t af)
{
	struct rtb *t = rt_table_get(af, id);
	return t && lr_rtb_is_default(t);
}

void lr_rtb_update_default(struct rtb *rtb, int op, int make_default)
{
	struct lr *lr = lr_find(rtb->rtb_lrid);
	if (lr == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "lr != NULL", __FILE__, __LINE__);
	uint8_t af = rtb->rtb_af;
	if (op == IF_OP_ADD) {
		// A router's first table of a family becomes its default even when not asked for;
		// make_default replaces an existing one. The family-wide default goes to the first table
		// and is not moved by make_default.
		if (make_default || lr->lr_default[af] == nullptr)
			lr->lr_default[af] = rtb;
		if (rt_table_default[af] == nullptr)
			rt_table_default[af] = rtb;
		return;
	}
	if (op != IF_OP_DELETE)
		panic("Assertion %s (file %s, line %d) failed!", "0", __FILE__, __LINE__);
	if (lr->lr_default[af] == rtb) {
		// The replacement must belong to the same logical router, while the family-wide default
		// below may pass to a table of any router.
		struct rtb *next = next_live_table(af, rtb->rtb_id, false, rtb->rtb_lrid);
		log(LOG_DEBUG, "%s: Updated default rtb for lr %d af %d from tid %d to %d\n",
		    "lr_rtb_update_default", lr->lr_id, af, rtb->rtb_id, next ? (int)next->rtb_id : -1);
		lr->lr_default[af] = next;
	}
	if (rt_table_default[af] == rtb)
		rt_table_default[af] = next_live_table(af, rtb->rtb_id, true, 0);
}

void lr_unref(struct lr *lr, const char *who, int level)
{
	if (lr->lr_references == 0)
		panic("Assertion %s (file %s, line %d) failed!", "lr->lr_references > 0", __FILE__, __LINE__);
	lr->lr_references--;
	// May free lr, so callers must not touch it after this call.
	lr_free_if_unused(lr, who, level);
}

void lr_free_if_unused(struct lr *lr, const char *who, int level)
{
	// Interface units are counted apart from other references, and both counts must be 0.
	if (lr->lr_references || lr->lr_ifl_refs)
		return;
	uint16_t id = lr->lr_id;
	// Taken out of lrtable before the memory is freed, so lr_find cannot return a freed router.
	ift_remove(lrtable, id);
	lr_unlock(lr->lr_id);
	log(level, "%s: Freeing logical router id %d\n", who, lr->lr_id);
	free(lr, M_LOGICALROUTER);
}

// The name-table locks of logical routers belong to the message layer,
// which is not here yet: there is nothing to unlock.
void lr_unlock(uint8_t) {}

bool match_lr_index(uint8_t slrid, uint8_t af, uint16_t tid, int match_type, uint8_t rlrid)
{
	if (slrid == LOGICAL_ROUTER_ID_UNSPEC)
		return false;
	if (match_type == MATCH_RTB_ID) {
		if (tid == MATCH_ANY_ROUTE_TABLE) {
			if (lrdebug & 1)
				log(LOG_DEBUG, "%s(): matched any route table for lr %d\n", "match_lr_index", slrid);
			return false;
		}
		struct rtb *t = rt_table_get(af, tid);
		if (t == nullptr)
			return false;
		// For a match by table id the router comes from the table, and the rlrid passed in is
		// ignored.
		rlrid = t->rtb_lrid;
	} else if (match_type != MATCH_LR_ID) {
		panic("Assertion %s (file %s, line %d) failed!", "matchtype == MATCH_LR_ID", __FILE__, __LINE__);
	}
	if (rlrid != slrid && (lrdebug & 1))
		log(LOG_DEBUG, "%s(): rlrid %d does not match slrid %d\n", "match_lr_index", rlrid, slrid);
	return rlrid == slrid;
}
