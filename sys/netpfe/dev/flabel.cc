// Forwarding labels: seven label spaces of 64-value pages, each page's
// entries a bitmap and a next-hop pointer array; pages move between a
// list's current page, its part-free and full lists and the table's empty
// pages, and a page freed less than five seconds ago is not taken again.
#include "sys/netpfe/dev/flabel.h"

#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/hbt.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DEFINE(M_FLABEL, "flabel", "forwarding labels");

const char *const fl_ops_str[] = { "-", "ALLOCATED", "REFERNCED", "FREED", "DEREFENCED" };
const char *const fl_rw_id_type_str[] = { "None", "SW Instance id", "IFD idx", "PFE id" };
struct hbt_node *fl_rw_map_root;

const char *const flabel_spaces[FL_NSPACES] = { "Per-PFE", "Per-LAG", "Per-Switching-Instance-L2",
	"Per-Switching-Instance-L3", "Global", "L2", "L3" };

uint32_t flabel_zvf_product_category;
int flabel_is_reserved;
int flabel_change_is_alloc;
uint32_t zvf_ine_type = ZVF_INE_SERVER;
uint8_t zvf_ine_idx;
struct fl_space_stats fl_stats[FL_NSPACES];
struct fl_debug_counters fl_debug_stats;
struct fl_debug_rec fl_debug_info[FL_DEBUG_RING];
uint32_t fl_debug_idx;

namespace {

constexpr uint8_t AF_INET_ = 2, AF_INET6_ = 28, AF_MPLS_ = 37, AF_BRIDGE_ = 55;
constexpr uint16_t PORT_AE = 29, PORT_SUBNH = 106;
constexpr uint32_t RW_MAX = 16;

struct fl_page;
struct fl_page_list {
	struct fl_page *flpl_part_free_head, *flpl_part_free_tail;   // newest free first
	struct fl_page *flpl_full_head;
	struct fl_page *flpl_cur_page;                               // on neither list
};

struct fl_page {
	struct fl_page *next, *prev;        // in one list
	struct fl_page_list *flp_listp;
	uint32_t flp_index;                 // in the table
	uint64_t flp_bitmap;
	uint16_t flp_entries;
	uint16_t flp_free_cnt;
	time_t flp_last_free;
	struct rnh_t **flp_nh;
};

struct fl_page_key {
	uint16_t flags;                     // 1 engine id, 2 ifd index, 4 software instance
	uint16_t pfe_id;
	uint16_t ifd_idx;
	uint16_t sw_inst;
	uint8_t rw[RW_MAX];
	uint32_t rw_len;
};
static_assert(sizeof(struct fl_page_key) == 28);
constexpr uint16_t FLK_PFE = 1, FLK_IFD = 2, FLK_SWINST = 4;

struct fl_tree_node {
	struct hbt_node node;
	struct fl_page_key key;
	struct fl_page_list list;
};

struct fl_table {
	uint8_t layer;                      // 0 stride 2, 1 stride 3
	uint8_t space;
	uint16_t pfe;
	uint8_t per_page;
	uint8_t stride;
	uint32_t base;                      // page number of index 0
	struct itable32 *pages;
	struct fl_page *flt_empty_pg_head, *flt_empty_pg_tail;   // newest first
	struct fl_page_list default_list;
	struct hbt_node *tree;                                   // keyed page lists
};

struct space_def {
	uint8_t stride;
	uint32_t base, max_index;
};
constexpr space_def space_defs[FL_NSPACES] = {
	{ 2, 0, 4094 }, { 2, 0, 4094 }, { 2, 4096, 4094 }, { 3, 8208, 8190 }, { 3, 8192, 14 }, { 2, 0, 4094 },
	{ 3, 4096, 12282 },
};

struct fl_table *per_pfe_fl_table[FLABEL_MAX_PFE + 1];
struct fl_table *per_lag_fl_table, *per_sw_inst_l2_fl_table, *per_sw_inst_l3_fl_table, *global_fl_table,
    *l2_fl_table, *l3_fl_table;

// ---- Lists ----

void unlink(struct fl_page **head, struct fl_page **tail, struct fl_page *p)
{
	if (p->prev != nullptr)
		p->prev->next = p->next;
	else
		*head = p->next;
	if (p->next != nullptr)
		p->next->prev = p->prev;
	else if (tail != nullptr)
		*tail = p->prev;
	p->next = p->prev = nullptr;
}

void push_head(struct fl_page **head, struct fl_page **tail, struct fl_page *p)
{
	p->prev = nullptr;
	p->next = *head;
	if (*head != nullptr)
		(*head)->prev = p;
	else if (tail != nullptr)
		*tail = p;
	*head = p;
}

bool on_list(struct fl_page *head, const struct fl_page *p)
{
	for (; head != nullptr; head = head->next)
		if (head == p)
			return true;
	return false;
}

// ---- The page-list tree ----

int fl_page_key_cmp(const struct fl_page_key *a, const struct fl_page_key *b)
{
	if ((a->flags & FLK_PFE) && a->pfe_id != b->pfe_id)
		return a->pfe_id < b->pfe_id ? -1 : 1;
	if ((a->flags & FLK_IFD) && a->ifd_idx != b->ifd_idx)
		return a->ifd_idx < b->ifd_idx ? -1 : 1;
	if ((a->flags & FLK_SWINST) && a->sw_inst != b->sw_inst)
		return a->sw_inst < b->sw_inst ? -1 : 1;
	return 0;
}

struct fl_tree_node *tree_node(const struct hbt_node *h)
{
	return h != nullptr ? reinterpret_cast<fl_tree_node *>(const_cast<hbt_node *>(h)) : nullptr;
}

int tree_cmp(const void *key, const struct hbt_node *n)
{
	return fl_page_key_cmp(static_cast<const fl_page_key *>(key), &tree_node(n)->key);
}

int tree_ins(const void *node, const struct hbt_node *n)
{
	return fl_page_key_cmp(&tree_node(static_cast<const hbt_node *>(node))->key, &tree_node(n)->key);
}

// ---- Tables ----

struct fl_table *fl_tbl_init(uint8_t space, uint16_t pfe)
{
	const space_def &def = space_defs[space];
	auto *t = static_cast<fl_table *>(malloc(sizeof(fl_table), M_FLABEL, M_WAITOK | M_ZERO));
	t->layer = def.stride == 3 ? 1 : 0;
	t->space = space;
	t->pfe = pfe;
	t->per_page = FLABEL_PAGE_VALUES;
	t->stride = def.stride;
	t->base = def.base;
	struct itable_params p = {};
	p.nres = space == FL_SPACE_L2 || (space == FL_SPACE_PER_PFE && pfe == 0) ? 1 : 0;
	p.grow = 64;
	t->pages = itable32_create(&p);
	// A page number has 14 bits: a page past them would alias another
	// space's labels.
	uint32_t max_index = def.max_index < FLABEL_PAGE_MASK - def.base ? def.max_index : FLABEL_PAGE_MASK - def.base;
	if (t->pages != nullptr)
		itable32_set_maxindex(t->pages, max_index);
	if (t->pages == nullptr)
		panic("flabel: cannot make the %s table", flabel_spaces[space]);
	return t;
}

bool server_node() { return zvf_ine_type == ZVF_INE_SERVER; }

uint32_t high_bits(const struct fl_table *t)
{
	if (t->space == FL_SPACE_PER_PFE)
		return (uint32_t)t->pfe << FLABEL_PFE_SHIFT;
	if (t->space == FL_SPACE_PER_LAG)
		return (uint32_t)(zvf_ine_idx + 1) << FLABEL_BLK_SHIFT;
	return 0;
}

struct fl_table *flabel_get_table(uint32_t label)
{
	uint32_t page = (label >> FLABEL_PAGE_SHIFT) & FLABEL_PAGE_MASK;
	if (server_node())
		return l3_fl_table != nullptr && page < l3_fl_table->base ? l2_fl_table : l3_fl_table;
	uint32_t blk = fl_blk(label);
	if (blk != 0)
		return blk == (uint32_t)zvf_ine_idx + 1 ? per_lag_fl_table : nullptr;
	if (page < space_defs[FL_SPACE_PER_SW_INST_L2].base) {
		uint32_t pfe = label >> FLABEL_PFE_SHIFT;
		return pfe <= FLABEL_MAX_PFE ? per_pfe_fl_table[pfe] : nullptr;
	}
	if (page < space_defs[FL_SPACE_GLOBAL].base)
		return per_sw_inst_l2_fl_table;
	if (page < space_defs[FL_SPACE_PER_SW_INST_L3].base)
		return global_fl_table;
	return per_sw_inst_l3_fl_table;
}

struct fl_page *page_of(struct fl_table *t, uint32_t label)
{
	uint32_t page = (label >> FLABEL_PAGE_SHIFT) & FLABEL_PAGE_MASK;
	if (page < t->base)
		return nullptr;
	uint32_t index = page - t->base;
	return static_cast<fl_page *>(itable32_lookup(t->pages, &index));
}

void ring(uint32_t op, uint32_t label, const struct rnh_t *nh)
{
	if (fl_debug_idx >= FL_DEBUG_RING)
		fl_debug_idx = 0;
	fl_debug_info[fl_debug_idx++] = { op, label, nh != nullptr ? nh->rnh_index : 0 };
}

// The hold-down: a page freed from less than five seconds ago is not taken.
bool is_fl_page_reusable(const struct fl_page *p)
{
	return time_uptime >= p->flp_last_free + (time_t)FLABEL_HOLD_SECONDS;
}

// The lowest clear entry of the page's bitmap, word by word; the label it
// names points back at the next hop.
uint32_t flabel_alloc_idx_from_page(struct fl_table *t, struct fl_page *p, struct rnh_t *nh)
{
	if (p->flp_free_cnt == 0)
		panic("Assertion %s failed", "fl_page->flp_free_cnt");
	uint32_t entry = p->flp_entries;
	for (uint32_t w = 0; w < (p->flp_entries + 31u) / 32u && entry == p->flp_entries; w++) {
		uint32_t used = (uint32_t)(p->flp_bitmap >> (32 * w));
		if (used != 0xffffffffu && 32 * w + (uint32_t)ffs((int)~used) - 1 < p->flp_entries)
			entry = 32 * w + (uint32_t)ffs((int)~used) - 1;
	}
	if (entry >= p->flp_entries)
		panic("Flabel page allocation bitmap and free count mismatch\n");
	p->flp_nh[entry] = nh;
	p->flp_bitmap |= 1ull << entry;
	p->flp_free_cnt--;
	return entry * t->stride | (p->flp_index + t->base) << FLABEL_PAGE_SHIFT | high_bits(t);
}

// The page list of a key: the table's default list, or the tree's node of
// the key, made when missing.
struct fl_page_list *page_list_of(struct fl_table *t, const struct fl_page_key *key, int *error)
{
	if (key->flags == 0)
		return &t->default_list;
	struct fl_tree_node *n = tree_node(hbt_lookup(t->tree, key, tree_cmp));
	if (n != nullptr)
		return &n->list;
	n = static_cast<fl_tree_node *>(malloc(sizeof(fl_tree_node), M_FLABEL, M_NOWAIT | M_ZERO));
	if (n == nullptr) {
		log(LOG_ERR, "Could not allocate Flabel Page tree node!!!");
		fl_stats[t->space].nomem_tree++;
		*error = ENOMEM;
		return nullptr;
	}
	n->key = *key;
	if (!hbt_insert(&t->tree, &n->node, tree_ins)) {
		fl_debug_stats.page_insert_fail++;
		log(LOG_ERR, "Couldn't insert a fl page tree node\n");
		free(n, M_FLABEL);
		*error = EINVAL;
		return nullptr;
	}
	return &n->list;
}

struct fl_page *new_page(struct fl_table *t, struct fl_page_list *l, int *error)
{
	struct fl_space_stats &st = fl_stats[t->space];
	auto *p = static_cast<fl_page *>(malloc(sizeof(fl_page), M_FLABEL, M_NOWAIT | M_ZERO));
	if (p == nullptr) {
		log(LOG_ERR, "Could not allocate Flabel Page!!!");
		log(LOG_ERR, "Flabel Allocation: all buckets full!!!");
		st.nomem_page++;
		*error = ENOMEM;
		return nullptr;
	}
	p->flp_nh = static_cast<rnh_t **>(malloc(sizeof(rnh_t *) * (FLABEL_PAGE_VALUES * 4 / t->stride / 4 + 1),
	    M_FLABEL, M_NOWAIT | M_ZERO));
	if (p->flp_nh == nullptr) {
		log(LOG_ERR, "Could not allocate Flabel Nexhop pointers!!!");
		log(LOG_ERR, "Flabel Allocation: all buckets full!!!");
		st.nomem_page++;
		free(p, M_FLABEL);
		*error = ENOMEM;
		return nullptr;
	}
	p->flp_entries = p->flp_free_cnt = (uint16_t)(FLABEL_PAGE_VALUES / t->stride);
	int e = itable32_alloc(t->pages, p, &p->flp_index, ITABLE_PUBLIC);
	if (e != 0) {
		log(LOG_ERR, "itable32_alloc of flabel page failed. ret = %d", e);
		st.nomem_page++;
		free(p->flp_nh, M_FLABEL);
		free(p, M_FLABEL);
		*error = e;
		return nullptr;
	}
	p->flp_listp = l;
	st.pages_allocated++;
	return p;
}

int flabel_alloc_internal(struct rnh_t *nh, uint32_t *label, uint8_t space, const struct fl_page_key *key)
{
	struct fl_table *t = nullptr;
	if (space < FL_NSPACES) {
		if (space == FL_SPACE_PER_PFE)
			t = key->pfe_id <= FLABEL_MAX_PFE ? per_pfe_fl_table[key->pfe_id] : nullptr;
		else
			t = space == FL_SPACE_PER_LAG ? per_lag_fl_table
			    : space == FL_SPACE_PER_SW_INST_L2 ? per_sw_inst_l2_fl_table
			    : space == FL_SPACE_PER_SW_INST_L3 ? per_sw_inst_l3_fl_table
			    : space == FL_SPACE_GLOBAL ? global_fl_table
			    : space == FL_SPACE_L2 ? l2_fl_table
						   : l3_fl_table;
	}
	if (t == nullptr) {
		log(LOG_ERR, "Invalid Flabel Space\n");
		fl_debug_stats.invalid++;
		return EINVAL;
	}
	struct fl_space_stats &st = fl_stats[space];
	st.alloc_requests++;
	int error = 0;
	struct fl_page_list *l = page_list_of(t, key, &error);
	struct fl_page *p = nullptr;
	if (l != nullptr) {
		if (l->flpl_part_free_tail != nullptr && is_fl_page_reusable(l->flpl_part_free_tail)) {
			p = l->flpl_part_free_tail;
		} else if (l->flpl_cur_page != nullptr) {
			p = l->flpl_cur_page;
		} else if (t->flt_empty_pg_tail != nullptr && is_fl_page_reusable(t->flt_empty_pg_tail)) {
			p = t->flt_empty_pg_tail;
			unlink(&t->flt_empty_pg_head, &t->flt_empty_pg_tail, p);
			p->flp_listp = l;
			l->flpl_cur_page = p;
		} else if ((p = new_page(t, l, &error)) != nullptr) {
			l->flpl_cur_page = p;
		}
	}
	if (p == nullptr) {
		log(LOG_ERR, "flabel alloc failed. err = %d\n", error);
		return error;
	}
	*label = flabel_alloc_idx_from_page(t, p, nh);
	if (p->flp_free_cnt == 0) {
		if (p == l->flpl_part_free_tail || on_list(l->flpl_part_free_head, p))
			unlink(&l->flpl_part_free_head, &l->flpl_part_free_tail, p);
		if (l->flpl_cur_page == p)
			l->flpl_cur_page = nullptr;
		push_head(&l->flpl_full_head, nullptr, p);
	}
	st.in_use++;
	st.alloc_ok++;
	ring(FL_OP_ALLOCATED, *label, nh);
	return 0;
}

uint8_t family_of(const struct rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0; }

bool supported_family(uint8_t af) { return af == AF_INET_ || af == AF_INET6_ || af == AF_BRIDGE_ || af == AF_MPLS_; }

const struct ifd_t *ifd_of(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_dev : nullptr;
}

uint16_t port_of(const struct rnh_t *nh)
{
	const struct ifd_t *d = ifd_of(nh);
	return d != nullptr ? d->ifd_media.ifm_porttype : 0;
}

// A fixed label by kind and family; false when the pair takes none.
bool fixed_label(const struct rnh_t *nh, uint8_t af, uint32_t *label)
{
	switch (nh->rnh_type) {
	case RNH_UNICAST:
	case RNH_HOLD:
		if (af == AF_MPLS_)
			return false;
		if (af == AF_BRIDGE_) {
			*label = nh->rnh_index;
			return true;
		}
		if (port_of(nh) == PORT_SUBNH) {
			auto *sub = static_cast<const rnh_t *>(nhid_lookup_idx(nh->rnh_subnh_index));
			*label = sub != nullptr && sub->rnh_type == RNH_UNICAST ? 5 : 6;
		} else {
			*label = 5;
		}
		return true;
	case RNH_INDR:
		*label = 0;
		return af != AF_INET6_;
	case RNH_RESOLVE:
		*label = af == AF_INET_ || af == AF_INET6_ ? 1 : 0;
		return true;
	case RNH_PLATFORM:
		*label = af == AF_INET_ ? 3 : 0;
		return af != AF_INET6_;
	default:
		return false;
	}
}

// Kinds whose labels are fixed: always, or in reserved mode.
bool takes_fixed(const struct rnh_t *nh)
{
	uint8_t k = nh->rnh_type;
	return k == RNH_INDR || k == RNH_RESOLVE || k == RNH_PLATFORM ||
	    (flabel_is_reserved && (k == RNH_UNICAST || k == RNH_HOLD));
}

void count_reserved(uint8_t af, bool alloc)
{
	fl_debug_counters &d = fl_debug_stats;
	if (af == AF_INET_ || af == AF_INET6_)
		(alloc ? d.l3_resv_alloc : d.l3_resv_free)++;
	else if (af == AF_BRIDGE_)
		(alloc ? d.l2_resv_alloc : d.l2_resv_free)++;
	else
		(alloc ? d.tag_resv_alloc : d.tag_resv_free)++;
}

bool paged_kind(const struct rnh_t *nh, uint8_t af)
{
	if (nh->rnh_type == RNH_UNICAST && (af == AF_INET_ || af == AF_INET6_ || af == AF_BRIDGE_))
		return true;
	log(LOG_ERR, "flabel is not supported for the type %d or family %d\n", nh->rnh_type, af);
	fl_debug_stats.invalid++;
	return false;
}

// The family's layer-2 rewrite into the key (at most 16 bytes).
void rewrite_into(struct rnh_t *nh, struct fl_page_key *k)
{
	iff_proc_t rw = iffp_slot(nh->rnh_iff, IFFP_GETREWRITE);
	if (rw == nullptr)
		return;
	struct {
		const struct rnh_t *nh;
		uint8_t *buf;
		uint32_t cap;
	} args = { nh, k->rw, RW_MAX };
	int n = rw(nh->rnh_iff, &args, 0);
	k->rw_len = n <= 0 ? 0 : (uint32_t)n < RW_MAX ? (uint32_t)n : RW_MAX;
}

int sw_inst_id(const struct rnh_t *) { return 0; }

} // namespace

// A fabric member's tables: a server node's spaces, then a network node's
// (the Per-PFE tables come one by one as engines appear).
void flabel_server_ine_init(void)
{
	if (l2_fl_table == nullptr)
		l2_fl_table = fl_tbl_init(FL_SPACE_L2, 0);
	if (l3_fl_table == nullptr)
		l3_fl_table = fl_tbl_init(FL_SPACE_L3, 0);
}

void flabel_network_ine_init(void)
{
	if (per_sw_inst_l2_fl_table == nullptr)
		per_sw_inst_l2_fl_table = fl_tbl_init(FL_SPACE_PER_SW_INST_L2, 0);
	if (global_fl_table == nullptr)
		global_fl_table = fl_tbl_init(FL_SPACE_GLOBAL, 0);
	if (per_sw_inst_l3_fl_table == nullptr)
		per_sw_inst_l3_fl_table = fl_tbl_init(FL_SPACE_PER_SW_INST_L3, 0);
	if (per_lag_fl_table == nullptr)
		per_lag_fl_table = fl_tbl_init(FL_SPACE_PER_LAG, 0);
}

void flabel_init_category(uint32_t category)
{
	flabel_zvf_product_category = category;
	if (category == ZVF_CATEGORY_FABRIC) {
		flabel_server_ine_init();
		flabel_network_ine_init();
		flabel_is_reserved = flabel_change_is_alloc = 0;
	} else {
		flabel_is_reserved = flabel_change_is_alloc = 1;
	}
	bzero(fl_debug_info, sizeof(fl_debug_info));
	fl_debug_idx = 0;
}

void flabel_init(void)
{
	uint32_t category = 0;
	size_t len = sizeof(category);
	if (kernel_sysctlbyname(curthread, "hw.zvf.product_category", &category, &len, nullptr, 0, nullptr, 0) != 0) {
		log(LOG_CRIT, "Couldn't find ZVF product category\n");
		panic("Assertion %s failed", "FALSE");
	}
	flabel_init_category(category);
}

int flabel_per_pfe_table_init(uint32_t pfe)
{
	if (zvf_ine_type != ZVF_INE_NETWORK || pfe > FLABEL_MAX_PFE || per_pfe_fl_table[pfe] != nullptr)
		return -1;
	per_pfe_fl_table[pfe] = fl_tbl_init(FL_SPACE_PER_PFE, (uint16_t)pfe);
	fl_debug_stats.per_pfe_tables++;
	return 0;
}

int flabel_alloc(struct rnh_t *nh, uint32_t *label)
{
	if (nh == nullptr || label == nullptr)
		return EINVAL;
	uint8_t af = family_of(nh);
	if (!supported_family(af)) {
		log(LOG_ERR, "flabel is not supported for the family %d\n", af);
		fl_debug_stats.invalid++;
		return EINVAL;
	}
	if (takes_fixed(nh)) {
		if (!fixed_label(nh, af, label)) {
			log(LOG_ERR, "flabel is not supported for the type %d or family %d\n", nh->rnh_type, af);
			fl_debug_stats.invalid++;
			return EINVAL;
		}
		count_reserved(af, true);
		ring(FL_OP_ALLOCATED, *label, nh);
		return 0;
	}
	if (!paged_kind(nh, af))
		return EINVAL;
	struct fl_page_key k = {};
	uint8_t space;
	if (af == AF_BRIDGE_) {
		fl_debug_stats.l2_alloc++;
		rewrite_into(nh, &k);
	} else {
		fl_debug_stats.l3_alloc++;
	}
	if (zvf_ine_type == ZVF_INE_SERVER) {
		space = af == AF_BRIDGE_ ? FL_SPACE_L2 : FL_SPACE_L3;
	} else if (zvf_ine_type == ZVF_INE_NETWORK) {
		const struct ifd_t *d = ifd_of(nh);
		uint16_t port = port_of(nh);
		if (af != AF_BRIDGE_) {
			if (port == PORT_SUBNH) {
				k.sw_inst = (uint16_t)sw_inst_id(nh);
				k.flags |= FLK_SWINST;
				space = FL_SPACE_PER_SW_INST_L3;
			} else {
				space = FL_SPACE_GLOBAL;
			}
		} else if (port == PORT_AE) {
			if (zvf_ine_idx > 14) {
				fl_debug_stats.invalid++;
				return EINVAL;
			}
			k.ifd_idx = d != nullptr ? d->ifd_index : 0;
			k.flags |= FLK_IFD;
			space = FL_SPACE_PER_LAG;
		} else if (port == 7 || port == 27) {
			k.pfe_id = d != nullptr ? d->ifd_media.ifm_fpc_slot : 0;
			k.flags |= FLK_PFE;
			if (k.pfe_id > FLABEL_MAX_PFE || per_pfe_fl_table[k.pfe_id] == nullptr) {
				fl_debug_stats.invalid++;
				return EINVAL;
			}
			space = FL_SPACE_PER_PFE;
		} else {
			k.sw_inst = (uint16_t)sw_inst_id(nh);
			k.flags |= FLK_PFE;
			space = FL_SPACE_PER_SW_INST_L2;
		}
	} else {
		log(LOG_ERR, "Unknown INE type: %d\n", (int)zvf_ine_type);
		return EINVAL;
	}
	return flabel_alloc_internal(nh, label, space, &k);
}

int flabel_change(struct rnh_t *nh, uint32_t *label)
{
	if (nh == nullptr || label == nullptr)
		return EINVAL;
	if (nh->rnh_type != RNH_UNICAST) {
		*label = nh->rnh_flabel;
		return 0;
	}
	if (nh->rnh_flabel == 0)
		return flabel_alloc(nh, label);
	if (!flabel_change_is_alloc) {
		*label = nh->rnh_flabel;
		return 0;
	}
	fl_debug_stats.change_requests++;
	flabel_free(nh);
	int error = flabel_alloc(nh, label);
	if (error == 0)
		fl_debug_stats.change_ok++;
	return error;
}

int flabel_free(struct rnh_t *nh)
{
	if (nh == nullptr)
		return EINVAL;
	uint8_t af = family_of(nh);
	if (!supported_family(af)) {
		log(LOG_ERR, "flabel is not supported for the family %d\n", af);
		fl_debug_stats.invalid++;
		return EINVAL;
	}
	uint32_t label = nh->rnh_flabel;
	// Reserved-mode unicast labels of MPLS were never given: refused below.
	bool reserved_mpls = af == AF_MPLS_ && (nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD);
	if (takes_fixed(nh) && !reserved_mpls) {
		count_reserved(af, false);
		ring(FL_OP_FREED, label, nh);
		return 0;
	}
	if (!paged_kind(nh, af))
		return EINVAL;
	(af == AF_BRIDGE_ ? fl_debug_stats.l2_free : fl_debug_stats.l3_free)++;
	struct fl_table *t = flabel_get_table(label);
	if (t == nullptr) {
		fl_debug_stats.invalid++;
		log(LOG_ERR, "Unable to find the flabel table for the nhid %u flabel %x\n", nh->rnh_index, label);
		return ENOENT;
	}
	struct fl_space_stats &st = fl_stats[t->space];
	st.free_requests++;
	struct fl_page *p = page_of(t, label);
	uint32_t entry = (label & FLABEL_OFFSET_MASK) / t->stride;
	if (p == nullptr || entry >= p->flp_entries || (p->flp_bitmap & (1ull << entry)) == 0)
		return ENOENT;
	struct fl_page_list *l = p->flp_listp;
	p->flp_bitmap &= ~(1ull << entry);
	if (l->flpl_cur_page == p)
		l->flpl_cur_page = nullptr;
	else if (p->flp_free_cnt == 0)
		unlink(&l->flpl_full_head, nullptr, p);
	else
		unlink(&l->flpl_part_free_head, &l->flpl_part_free_tail, p);
	p->flp_last_free = time_uptime;
	p->flp_free_cnt++;
	p->flp_nh[entry] = nullptr;
	if (p->flp_free_cnt == p->flp_entries)
		push_head(&t->flt_empty_pg_head, &t->flt_empty_pg_tail, p);
	else
		push_head(&l->flpl_part_free_head, &l->flpl_part_free_tail, p);
	st.in_use--;
	st.free_ok++;
	ring(FL_OP_FREED, label, nh);
	return 0;
}

struct rnh_t *flabel_to_rnh(uint32_t label)
{
	if (flabel_zvf_product_category != ZVF_CATEGORY_FABRIC)
		return static_cast<rnh_t *>(nhid_lookup_idx(label));
	struct fl_table *t = flabel_get_table(label);
	struct fl_page *p = t != nullptr ? page_of(t, label) : nullptr;
	if (p == nullptr)
		return nullptr;
	uint32_t entry = (label & FLABEL_OFFSET_MASK) / t->stride;
	return entry < p->flp_entries ? p->flp_nh[entry] : nullptr;
}

// ---- Reports ----

void flabel_print_stats(void)
{
	printf("Flabel Statistics\n");
	printf("-----------------\n\n");
	uint32_t first = server_node() ? FL_SPACE_L2 : FL_SPACE_PER_PFE;
	uint32_t last = server_node() ? FL_SPACE_L3 : FL_SPACE_GLOBAL;
	for (uint32_t s = first; s <= last; s++) {
		const fl_space_stats &c = fl_stats[s];
		printf("%s:\n", flabel_spaces[s]);
		printf("Num of Flabel pages  allocated    : %d\n", (int)c.pages_allocated);
		printf("Num of Flabel currently allocated : %d\n", (int)c.in_use);
		printf("Num of Flabel reused              : %d\n", (int)c.reused);
		printf("Num of Flabel allocation requests : %d\n", (int)c.alloc_requests);
		printf("Num of Flabel allocation succeded : %d\n", (int)c.alloc_ok);
		printf("Num of Flabel free requests       : %d\n", (int)c.free_requests);
		printf("Num of Flabel free succeded       : %d\n", (int)c.free_ok);
		printf("Num of Failures (No mem - PG Tree): %d\n", (int)c.nomem_tree);
		printf("Num of Failures (No mem - RWFL)   : %d\n", (int)c.nomem_rwfl);
		printf("Num of Failures (No mem - FL Page): %d\n", (int)c.nomem_page);
		printf("\n");
	}
	const fl_debug_counters &d = fl_debug_stats;
	printf("Flabel Debug Statistics\n");
	printf("-----------------------\n\n");
	printf("Total L2 Allocation requests            : %d\n", (int)d.l2_alloc);
	printf("Total L3 Allocation requests            : %d\n", (int)d.l3_alloc);
	printf("Total L2 Free requests                  : %d\n", (int)d.l2_free);
	printf("Total L3 Free requests                  : %d\n", (int)d.l3_free);
	printf("Invalid Errors                          : %d\n", (int)d.invalid);
	printf("Total Change Requests                   : %d\n", (int)d.change_requests);
	printf("Total Successful Change Requests        : %d\n", (int)d.change_ok);
	printf("Total L2 Reserved Allocation requests   : %d\n", (int)d.l2_resv_alloc);
	printf("Total L3 Reserved Allocation requests   : %d\n", (int)d.l3_resv_alloc);
	printf("Total Tag Reserved Allocation requests  : %d\n", (int)d.tag_resv_alloc);
	printf("Total L2 Reserved Free requests         : %d\n", (int)d.l2_resv_free);
	printf("Total L3 Reserved Free requests         : %d\n", (int)d.l3_resv_free);
	printf("Total Tag Reserved Free requests        : %d\n", (int)d.tag_resv_free);
	printf("Flabel-rewrite map insertion failure    : %d\n", (int)d.rw_insert_fail);
	printf("Flabel page insertion failure           : %d\n", (int)d.page_insert_fail);
	printf("Number of Per-PFE flabel table allocated: %d\n", (int)d.per_pfe_tables);
	printf("\n");
}

void flabel_print_debug_log(uint32_t n)
{
	if (n > FL_DEBUG_RING)
		n = FL_DEBUG_RING;
	printf("Flabel debug info:\n");
	// Newest first: back from the write position.
	for (uint32_t k = 0; k < n; k++) {
		uint32_t i = (fl_debug_idx + FL_DEBUG_RING - 1 - k) % FL_DEBUG_RING;
		const fl_debug_rec &r = fl_debug_info[i];
		if (r.op >= FL_OP_ALLOCATED && r.op <= FL_OP_DEREFERENCED)
			printf("%d: op = %s flabel = %x nhidx = %u\n", (int)i, fl_ops_str[r.op], r.label, r.nh_index);
		else
			printf("%d:\n", (int)i);
	}
	printf("\n");
	fl_rw_map_print();
}

void fl_rw_map_print(void)
{
	for (struct hbt_node *n = hbt_iterate_next(fl_rw_map_root, nullptr); n != nullptr;
	     n = hbt_iterate_next(fl_rw_map_root, n)) {
		const auto *e = reinterpret_cast<const struct fl_rw_map_ent *>(n);
		if (e->id_type == 0)
			printf("[");
		else
			printf("id type=%d(%s): id=%u,rw=[", (int)e->id_type,
			    e->id_type < 4 ? fl_rw_id_type_str[e->id_type] : "?", (unsigned)e->id);
		if (e->rw_len == 0)
			printf("0");
		for (uint32_t k = 0; k < e->rw_len && k < sizeof(e->rw); k++)
			printf("%x:", e->rw[k]);
		printf("],fl=%x,ref=%d\n", e->label, (int)e->ref);
	}
}

namespace {

int sysctl_flabel_stats(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr && v != 0)
		flabel_print_stats();
	return error;
}

int sysctl_flabel_debug_log(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error == 0 && req->newptr != nullptr && v > 0)
		flabel_print_debug_log((uint32_t)v);
	return error;
}

} // namespace

SYSCTL_DECL(_net_pfe);
SYSCTL_NODE(_net_pfe, OID_AUTO, zvf, CTLFLAG_RW, nullptr, "ZVF");
SYSCTL_NODE(_net_pfe_zvf, OID_AUTO, flabel, CTLFLAG_RW, nullptr, "ZVF Flabel");
SYSCTL_PROC(_net_pfe_zvf_flabel, OID_AUTO, stats, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_flabel_stats, "I",
    "Print the forwarding-label statistics");
SYSCTL_PROC(_net_pfe_zvf_flabel, OID_AUTO, debug_log, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_flabel_debug_log,
    "I", "Print the last forwarding-label operations");
