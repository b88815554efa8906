// Interface lists: find-or-create of shared lists by their members, their
// indexes per kind, the member references in the unit index manager, the
// release with its index kept while a next hop uses it, the RPF shortcut
// and fast-reroute lists.
#include "sys/net/if/iflist.h"

#include <cstddef>

#include "sys/mbuf.h"
#include "sys/net/hook_noop.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {
// Without next hops no index is in use and no list has an identifier.
bool no_index_in_use(uint16_t, uint32_t) { return false; }
uint32_t no_rpf_nh_id(uint32_t) { return 0; }
constexpr struct iflist_nh_ops iflist_nh_noops = {no_index_in_use, no_rpf_nh_id};
} // namespace

struct iflist_nh_ops iflist_nh_hooks = iflist_nh_noops;

void iflist_nh_ops_register(const struct iflist_nh_ops *ops)
{
	struct iflist_nh_ops h = ops ? *ops : iflist_nh_noops;
	hooks_or_noops(h, iflist_nh_noops, &iflist_nh_ops::index_in_use, &iflist_nh_ops::rpf_nh_id);
	iflist_nh_hooks = h;
}

namespace {

// One entry per kind: its lists in member order, and its index table.
struct iflt_entry {
	struct iflist *head;
	struct itable32 *table;
};
struct iflt_entry iflt[IFLT_KINDS];

constexpr uint32_t SORT_EXCHANGE_MAX = 31;

size_t record_bytes(uint32_t count) { return offsetof(struct iflist, members) + (size_t)count * sizeof(uint32_t); }

// Member order of two lists: member by member, then the shorter first.
int members_cmp(const struct iflist *a, const struct iflist *b)
{
	uint32_t n = a->count < b->count ? a->count : b->count;
	for (uint32_t i = 0; i < n; i++)
		if (a->members[i] != b->members[i])
			return a->members[i] < b->members[i] ? -1 : 1;
	return a->count == b->count ? 0 : a->count < b->count ? -1 : 1;
}

// Heap sort with iflist_cmp; true when two members were equal.
bool heap_sort(uint32_t *v, uint32_t n)
{
	bool dup = false;
	auto sift = [&](uint32_t start, uint32_t end) {
		uint32_t root = start;
		while (2 * root + 1 < end) {
			uint32_t child = 2 * root + 1, top = root;
			if (iflist_cmp(&v[top], &v[child], &dup) < 0)
				top = child;
			if (child + 1 < end && iflist_cmp(&v[top], &v[child + 1], &dup) < 0)
				top = child + 1;
			if (top == root)
				return;
			uint32_t t = v[root];
			v[root] = v[top];
			v[top] = t;
			root = top;
		}
	};
	for (uint32_t i = n / 2; i-- > 0;)
		sift(i, n);
	for (uint32_t end = n; end > 1; end--) {
		uint32_t t = v[0];
		v[0] = v[end - 1];
		v[end - 1] = t;
		sift(0, end - 1);
	}
	for (uint32_t i = 1; i < n; i++)
		if (v[i] == v[i - 1])
			dup = true;
	return dup;
}

int sort_members(struct iflist *l)
{
	uint32_t *v = l->members, n = l->count;
	if (n < SORT_EXCHANGE_MAX) {
		for (uint32_t i = 0; i < n; i++)
			for (uint32_t j = i + 1; j < n; j++) {
				if (v[i] == v[j]) {
					log(LOG_ERR, "%s: Duplicate(ifidx=%u) detected while sorting\n", "iflist_find", v[i]);
					return EINVAL;
				}
				if (v[j] < v[i]) {
					uint32_t t = v[i];
					v[i] = v[j];
					v[j] = t;
				}
			}
		return 0;
	}
	if (heap_sort(v, n)) {
		log(LOG_ERR, "%s: Duplicate detected while doing qsort\n", "iflist_find");
		return EINVAL;
	}
	return 0;
}

// The unit index manager's references on member indexes: the count is
// kept shifted clear of the table's invalid marker.
uintptr_t ref_word(uint32_t n) { return (uintptr_t)n << 2; }
uint32_t ref_count(void *w) { return (uint32_t)((uintptr_t)w >> 2); }

void members_ref(const struct iflist *l)
{
	for (uint32_t i = 0; i < l->count; i++)
		ifl_index_ref(l->members[i]);
}

void members_unref(const struct iflist *l)
{
	for (uint32_t i = 0; i < l->count; i++)
		ifl_index_unref(l->members[i]);
}

struct iflist *tree_find(uint16_t kind, const struct iflist *l)
{
	for (struct iflist *x = iflt[kind].head; x != nullptr; x = x->right) {
		int c = members_cmp(x, l);
		if (c == 0)
			return x;
		if (c > 0)
			return nullptr;
	}
	return nullptr;
}

void tree_insert(uint16_t kind, struct iflist *l)
{
	struct iflist **at = &iflt[kind].head, *prev = nullptr;
	while (*at != nullptr && members_cmp(*at, l) < 0) {
		prev = *at;
		at = &(*at)->right;
	}
	l->right = *at;
	l->left = prev;
	if (*at != nullptr)
		(*at)->left = l;
	*at = l;
}

void tree_remove(uint16_t kind, struct iflist *l)
{
	if (iflt[kind].head == nullptr)
		panic("iflist_free no list");
	if (tree_find(kind, l) != l)
		panic("iflist_free not in tree");
	if (l->left != nullptr)
		l->left->right = l->right;
	else
		iflt[kind].head = l->right;
	if (l->right != nullptr)
		l->right->left = l->left;
	l->left = l->right = nullptr;
}

struct itable32 *kind_table(uint16_t kind)
{
	struct iflt_entry &e = iflt[kind];
	if (e.table == nullptr) {
		struct itable_params p = { 1, 0, 0, 0, 0 };
		e.table = itable32_create(&p);
		if (e.table != nullptr && iflist_max_idx_debug != 0)
			itable32_set_maxindex(e.table, (uint32_t)iflist_max_idx_debug);
	}
	return e.table;
}

void index_release(struct iflist *l) { iflist_table_index_free(l->kind, l->index); }

// Releases a list that was entered in its kind (tree and, when it has one, index).
void iflist_free(struct iflist *l, uint16_t kind)
{
	if (l->sub != nullptr)
		free(l->sub, M_IFLIST);
	l->sub = nullptr;
	if (kind < IFLT_KINDS) {
		tree_remove(kind, l);
		index_release(l);
	}
	if (l->refcount != 0)
		members_unref(l);
	free(l, M_IFLIST);
}

// The members whose device has port type 0.
int collect_sub(struct iflist *l)
{
	bool rep = if_platform()->is_rep != 0;
	uint32_t n = 0;
	for (uint32_t i = 0; i < l->count; i++) {
		struct ifl_t *ifl = ifl_get_by_index(l->members[i]);
		if (ifl == nullptr) {
			if (rep)
				continue;
			log(LOG_ERR, "Nonexistent ifl index %u\n", l->members[i]);
			return EINVAL;
		}
		if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == 0)
			n++;
	}
	if (n == 0)
		return 0;
	l->sub = static_cast<uint32_t *>(malloc((n + 1) * sizeof(uint32_t), M_IFLIST, M_NOWAIT | M_ZERO));
	if (l->sub == nullptr)
		return ENOMEM;
	l->sub[0] = n;
	uint32_t k = 1;
	for (uint32_t i = 0; i < l->count; i++) {
		struct ifl_t *ifl = ifl_get_by_index(l->members[i]);
		if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_porttype == 0)
			l->sub[k++] = l->members[i];
	}
	return 0;
}

} // namespace

void iflist_table_index_free(uint16_t kind, uint32_t index)
{
	bool used;
	switch (kind) {
	case 0:
		used = mnh_getmnh(index, AF_INET, 0) != nullptr;
		break;
	case 5:
		used = mnh_getmnh(index, AF_INET, 1) != nullptr;
		break;
	case 2:
		used = mnh_getmnh(index, AF_INET6, 0) != nullptr;
		break;
	case IFLT_RPF:
	case 3:
	case 4:
		used = iflist_nh_hooks.index_in_use(kind, index);
		break;
	default:
		panic("%s:Bad iflist table %d\n", "iflist_table_index_free", (int)kind);
	}
	struct itable32 *t = iflt[kind].table;
	if (t == nullptr || index == 0)
		return;
	if (used)
		itable32_invalidate(t, &index);
	else
		itable32_remove(t, &index);
}

int ifl_index_ref(uint32_t idx)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	if (mgr == nullptr || mgr->ifl_refs == nullptr || mgr->ifl_store == nullptr)
		return -1;
	if (itable32_lookup(mgr->ifl_store, &idx) == nullptr)
		return -1;
	void *w = itable32_lookup(mgr->ifl_refs, &idx);
	int error = w == nullptr ? itable32_insert(mgr->ifl_refs, (void *)ref_word(1), &idx)
				 : itable32_replace(mgr->ifl_refs, &idx, (void *)ref_word(ref_count(w) + 1)) != nullptr ? 0 : EINVAL;
	if (error != 0)
		log(LOG_ERR, "failed increasing ref count of ifl index %u\n", idx);
	return error;
}

void ifl_index_unref(uint32_t idx, bool free_unowned)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	if (mgr == nullptr || mgr->ifl_refs == nullptr)
		return;
	void *w = itable32_lookup(mgr->ifl_refs, &idx);
	if (w == nullptr) {
		log(LOG_ERR, "failed decrementing ref count of ifl index %u\n", idx);
		return;
	}
	if (ref_count(w) > 1) {
		itable32_replace(mgr->ifl_refs, &idx, (void *)ref_word(ref_count(w) - 1));
		return;
	}
	itable32_remove(mgr->ifl_refs, &idx);
	// The unit went while the index was held: the index is free now.
	if (free_unowned && idx < mgr->max_index && mgr->global_map != nullptr &&
	    (mgr->ifl_store == nullptr || itable32_lookup_including_invalid(mgr->ifl_store, &idx) == nullptr))
		ibitmap_free_index(mgr->global_map, idx);
}

uint32_t ifl_index_refs(uint32_t idx)
{
	struct ifl_idx_mgr_t *mgr = ifl_idx_mgr_get();
	if (mgr == nullptr || mgr->ifl_refs == nullptr)
		return 0;
	void *w = itable32_lookup(mgr->ifl_refs, &idx);
	return w != nullptr ? ref_count(w) : 0;
}

int iflist_cmp(const void *a, const void *b, bool *equal)
{
	uint32_t x, y;
	memcpy(&x, a, sizeof(x));
	memcpy(&y, b, sizeof(y));
	if (x == y && equal != nullptr)
		*equal = true;
	return x < y ? -1 : x > y ? 1 : 0;
}

struct iflist *iflt_lookup(uint16_t kind, uint32_t index)
{
	if (kind >= IFLT_KINDS || iflt[kind].table == nullptr)
		return nullptr;
	return static_cast<struct iflist *>(itable32_lookup(iflt[kind].table, &index));
}

int iflt_find(struct mbuf *m, const uint32_t *array, uint32_t len, const uint32_t *off, uint16_t kind,
    struct iflist **out, uint32_t index)
{
	if (kind > IFLT_PRIVATE)
		return -1;
	uint32_t count = m != nullptr ? len / 4 : len;
	if (count == 0 || count > 0xffff || (m == nullptr && array == nullptr))
		return EINVAL;
	auto *l = static_cast<struct iflist *>(malloc(record_bytes(count), M_IFLIST, M_WAITOK | M_ZERO));
	if (l == nullptr)
		return ENOMEM;
	l->count = (uint16_t)count;
	l->kind = kind;
	if (m != nullptr) {
		uint32_t o = off != nullptr ? *off : 0;
		if (o > 0x7fffffffu || count * 4 > 0x7fffffffu - o ||
		    m_copydata_nopanic(m, (int)o, (int)(count * 4), l->members) != 0) {
			free(l, M_IFLIST);
			return EINVAL;
		}
	} else
		memcpy(l->members, array, count * sizeof(uint32_t));
	bool ascending = true;
	for (uint32_t i = 1; i < count; i++) {
		if (l->members[i] == l->members[i - 1]) {
			log(LOG_ERR, "%s: Duplicate (ifindex=%u) in list\n", "iflist_find", l->members[i]);
			free(l, M_IFLIST);
			return EINVAL;
		}
		if (l->members[i] < l->members[i - 1])
			ascending = false;
	}
	if (!ascending && sort_members(l) != 0) {
		free(l, M_IFLIST);
		return EINVAL;
	}

	int err;
	bool shared = kind < IFLT_KINDS;
	if (shared) {
		if (struct iflist *x = tree_find(kind, l)) {
			x->refcount++;
			free(l, M_IFLIST);
			*out = x;
			return 0;
		}
		struct itable32 *t = kind_table(kind);
		if (t == nullptr) {
			free(l, M_IFLIST);
			return ENOMEM;
		}
		if (index != 0) {
			if (itable32_lookup_including_invalid(t, &index) != nullptr) {
				free(l, M_IFLIST);
				return EEXIST;
			}
			err = itable32_insert(t, l, &index);
			l->index = index;
		} else
			err = itable32_alloc(t, l, &l->index, ITABLE_PUBLIC);
		if (err != 0) {
			l->index = 0;
			free(l, M_IFLIST);
			return err;
		}
		tree_insert(kind, l);
	}
	if ((err = collect_sub(l)) != 0) {
		iflist_free(l, shared ? kind : IFLT_PRIVATE);
		return err;
	}
	l->refcount = 1;
	members_ref(l);
	if (shared && index == 0 && if_platform()->is_rep)
		log(LOG_DEBUG, "%s: REPLICATED ifle_index 0 allocated %d caller %#lx\n", "iflist_find", (int)l->index,
		    (unsigned long)(uintptr_t)__builtin_return_address(0));
	*out = l;
	return 0;
}

void iflt_free(struct iflist *l, uint16_t kind)
{
	if (l == nullptr || kind >= IFLT_PRIVATE)
		return;
	if (l->refcount > 1) {
		l->refcount--;
		return;
	}
	// The list's own kind names the tree it is in: a caller's other kind
	// would look for it in the wrong one.
	if (kind != l->kind)
		log(LOG_ERR, "iflt_free:  table (%d) does not match ifle tbl id (%d)\n", (int)kind, (int)l->kind);
	iflist_free(l, l->kind < IFLT_KINDS ? l->kind : IFLT_PRIVATE);
}

int (*iflt_engines_check)(uint32_t n);

bool iflt_engines_take(uint32_t n)
{
	return iflt_engines_check == nullptr || iflt_engines_check(n) != 0;
}

void iflt_release(struct iflist *l)
{
	if (l == nullptr)
		return;
	if (l->kind < IFLT_KINDS) {
		iflt_free(l, l->kind);
		return;
	}
	if (l->elems != nullptr) {
		// A fast-reroute list holds elements and no member references.
		free(l->elems, M_IFLIST);
		free(l, M_IFLIST);
		return;
	}
	iflist_free(l, IFLT_PRIVATE);
}

int iflt_rpf_ifindex_get(uint32_t ifl_index, uint32_t *list_index, uint32_t *nh_id)
{
	*list_index = 0;
	*nh_id = 0;
	if (iflt[IFLT_RPF].head == nullptr)
		return ENOENT;
	alignas(struct iflist) uint8_t buf[sizeof(struct iflist) + sizeof(uint32_t)] = {};
	auto *probe = reinterpret_cast<struct iflist *>(buf);
	probe->count = 1;
	probe->members[0] = ifl_index;
	struct iflist *l = tree_find(IFLT_RPF, probe);
	if (l == nullptr)
		return ENOENT;
	l->refcount++;
	*list_index = l->index;
	*nh_id = iflist_nh_hooks.rpf_nh_id(l->index);
	iflt_free(l, IFLT_RPF);
	return 0;
}

int iflt_alloc_frr_list(const struct iflist_frr_elem *elems, uint16_t kind, uint32_t count, struct iflist **out)
{
	if (count == 0 || elems == nullptr || count > 0xffff) {
		mofrr_stats.bad_args++;
		return EINVAL;
	}
	auto *l = static_cast<struct iflist *>(malloc(sizeof(struct iflist), M_IFLIST, M_NOWAIT | M_ZERO));
	auto *e = static_cast<struct iflist_frr_elem *>(
	    malloc(count * sizeof(struct iflist_frr_elem), M_IFLIST, M_NOWAIT | M_ZERO));
	if (l == nullptr || e == nullptr) {
		free(l, M_IFLIST);
		free(e, M_IFLIST);
		mofrr_stats.alloc_fail++;
		return ENOMEM;
	}
	memcpy(e, elems, count * sizeof(*e));
	l->count = (uint16_t)count;
	l->kind = kind;
	l->refcount = 1;
	l->elems = e;
	*out = l;
	return 0;
}

void iflt_print_rpf_element(const struct iflist_frr_elem *e)
{
	if (!mofrr_debug)
		return;
	log(LOG_DEBUG, "ifl_index   =   %u\n", e->ifl_index);
	log(LOG_DEBUG, "outer label =   %u\n", e->outer_label);
	log(LOG_DEBUG, "inner label =   %u\n", e->inner_label);
	log(LOG_DEBUG, "weight      =   %hu\n", e->weight);
	log(LOG_DEBUG, "flags       =   0x%hx\n", e->flags);
}
