// Next-hop index space: the base, extended and application-reservation
// tables, the range kinds, invalid markers of indexes that stay reserved,
// and the optional ring that records every index operation.
//
// Locks: none; callers hold Giant or run in the routing-socket request path.
#include "sys/backtrace.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_NH_IDX_TRACKING, "nh_idx_tracking", "next-hop index tracking ring");

struct itable32 *rnhtable, *rnhtable_ext, *rnhtable_invalid;
uint32_t private_range_rnhs;
uint32_t rnhtable_public_entry_start;
uint32_t allowed_non_iri_priv_nhs_percent = 100;
uint32_t max_nh_idx_tracking_entries;
int nh_idx_token_tracking_enabled = 1;
struct nh_idx_tracking_entry *nh_idx_tracking_entries;
uint32_t nh_idx_tracking_write_index, nh_idx_tracking_wrap_cnt;

namespace {

uint32_t last_max_nh_idx_tracking_entries;
constexpr uint32_t NHID_INVALID_MASK = 0xffffff00;
constexpr uint32_t EXT_LIMIT = 0xfffffc;

struct itable32 *nhid_create(uint32_t nres, uint32_t npriv)
{
	struct itable_params p = { nres, npriv, 0, 1, NHID_INVALID_MASK };
	struct itable32 *t = itable32_create_with_invalid_mask(&p);
	if (t)
		itable32_set_packed(t, 1);
	return t;
}

bool in_ext(uint32_t index)
{
	return index >= nhid_get_extended_base();
}

// The table an index lives in and its slot there.
struct itable32 *nhid_table(uint32_t index, uint32_t *slot)
{
	if (in_ext(index)) {
		*slot = index - nhid_get_extended_base();
		return rnhtable_ext;
	}
	*slot = index;
	return rnhtable;
}

// Category of a base-table index by its range sets.
uint8_t nhid_category(uint32_t i)
{
	for (const struct itable_range &r : rnhtable->ranges) {
		uint32_t b = r.base;
		if (i < b)
			continue;
		if (i < b + r.nres)
			return ITABLE_RESERVED;
		if (i < b + r.nres + r.npriv)
			return ITABLE_PRIVATE;
		if (i < b + r.nres + r.npriv + r.nlocal)
			return ITABLE_CHASSIS_LOCAL;
	}
	return ITABLE_PUBLIC;
}

// itable32 walks only take these masks; the others are filtered here.
uint32_t walk_mask(uint8_t cat)
{
	if (cat == ITABLE_PRIVATE || cat == ITABLE_RESERVED)
		return ITABLE_MASK_PRIVATE;
	if (cat == ITABLE_CHASSIS_LOCAL)
		return ITABLE_MASK_CHASSIS_LOCAL;
	return ITABLE_MASK_ALL;
}

} // namespace

const char *nhid_range_to_string(uint8_t kind)
{
	switch (kind) {
	case NHID_RANGE_RESERVED: return "reserved";
	case NHID_RANGE_PRIVATE: return "private";
	case NHID_RANGE_REGULAR: return "regular";
	case NHID_RANGE_EXTENDED: return "extended";
	case NHID_RANGE_PUBLIC: return "public";
	case NHID_RANGE_CHASSIS_LOCAL: return "chassis-local";
	case NHID_RANGE_ANY: return "any";
	case NHID_RANGE_PRIVATE_IRI: return "private IRI";
	default: return "unknown";
	}
}

uint8_t nhid_map_to_itable32_range(uint8_t kind)
{
	switch (kind) {
	case NHID_RANGE_RESERVED: return ITABLE_RESERVED;
	case NHID_RANGE_PRIVATE:
	case NHID_RANGE_PRIVATE_IRI: return ITABLE_PRIVATE;
	case NHID_RANGE_REGULAR:
	case NHID_RANGE_EXTENDED:
	case NHID_RANGE_PUBLIC: return ITABLE_PUBLIC;
	case NHID_RANGE_CHASSIS_LOCAL: return ITABLE_CHASSIS_LOCAL;
	case NHID_RANGE_ANY: return (uint8_t)ITABLE_MASK_ALL;
	default: return 0;
	}
}

void nhid_init(uint32_t nres, uint32_t npriv)
{
	if ((rnhtable = nhid_create(nres, npriv)) == nullptr)
		panic("Could not create rnhtable");
	if ((rnhtable_ext = nhid_create(0, 0)) == nullptr)
		panic("Could not create rnhtable_ext");
	if ((rnhtable_invalid = nhid_create(nres, npriv)) == nullptr)
		panic("Could not create rnhtable_invalid");
}

void nhid_set_maxidx(uint32_t maxidx)
{
	itable32_set_maxindex(rnhtable, maxidx);
	itable32_set_maxindex(rnhtable_invalid, maxidx);
	uint32_t ext = nhid_get_extended_base();
	itable32_set_maxindex(rnhtable_ext, ext < EXT_LIMIT ? EXT_LIMIT - ext : 1);
}

int nhid_set_num_chassis_locals(uint32_t n)
{
	return itable32_set_chassis_local(rnhtable, n);
}

int nhid_add_range(uint32_t base, uint32_t nres, uint32_t npriv, uint32_t nlocal)
{
	struct itable_params p = { nres, npriv, nlocal, 1, NHID_INVALID_MASK };
	int r = itable32_add_range(rnhtable, base, &p);
	if (r != 0)
		log(LOG_ERR, "Error adding new reserved range to rnhtable\n");
	return r;
}

uint32_t nhid_get_public_base(void)
{
	const struct itable_range &r = rnhtable->ranges[0];
	return r.base + r.nres + r.npriv + r.nlocal;
}

uint32_t nhid_get_public_end(void)
{
	return rnhtable->ranges[0].max_public;
}

uint32_t nhid_get_extended_base(void)
{
	uint32_t b = rnh_platform()->extended_base;
	return b != 0 ? b : rnhtable->maxindex;
}

uint32_t nhid_get_rnhtable_maxindex(void) { return rnhtable->maxindex; }
uint32_t nhid_get_rnhtable_ext_maxindex(void) { return rnhtable_ext->maxindex; }
uint32_t nhid_get_rnh_maxindex(void) { return rnhtable->maxindex + rnhtable_ext->maxindex; }

uint32_t nhid_get_rnh_max_public_entry(void)
{
	return rnhtable->maxentry ? rnhtable->maxentry - 1 : 0;
}

void nhid_get_index_range(void (*cb)(void *, int, uint32_t, uint32_t), void *arg, uint8_t kind)
{
	for (int i = 0; i < 2; i++) {
		const struct itable_range &r = rnhtable->ranges[i];
		uint32_t s = r.base, e = r.base;
		switch (kind) {
		case NHID_RANGE_RESERVED: e = s + r.nres; break;
		case NHID_RANGE_PRIVATE:
		case NHID_RANGE_PRIVATE_IRI: s += r.nres; e = s + r.npriv; break;
		case NHID_RANGE_CHASSIS_LOCAL: s += r.nres + r.npriv; e = s + r.nlocal; break;
		default: s += r.nres + r.npriv + r.nlocal; e = r.max_public; break;
		}
		cb(arg, i, s, e);
	}
}

void nh_idx_tracking_entry_add(uint8_t table, uint8_t op, uint32_t index, uint8_t range,
    uint32_t data)
{
	if (max_nh_idx_tracking_entries != last_max_nh_idx_tracking_entries && nh_idx_tracking_entries) {
		free(nh_idx_tracking_entries, M_NH_IDX_TRACKING);
		nh_idx_tracking_entries = nullptr;
		nh_idx_tracking_write_index = 0;
		nh_idx_tracking_wrap_cnt = 0;
		last_max_nh_idx_tracking_entries = 0;
	}
	if (max_nh_idx_tracking_entries == 0)
		return;
	if (nh_idx_tracking_entries == nullptr) {
		nh_idx_tracking_entries = static_cast<struct nh_idx_tracking_entry *>(
		    malloc((size_t)max_nh_idx_tracking_entries * sizeof(struct nh_idx_tracking_entry),
		        M_NH_IDX_TRACKING, M_NOWAIT | M_ZERO));
		if (nh_idx_tracking_entries == nullptr) {
			max_nh_idx_tracking_entries = 0;
			return;
		}
		last_max_nh_idx_tracking_entries = max_nh_idx_tracking_entries;
	}
	struct nh_idx_tracking_entry *e = &nh_idx_tracking_entries[nh_idx_tracking_write_index];
	struct timeval tv;
	microtime(&tv);
	e->sec = (int32_t)tv.tv_sec;
	e->usec = (int32_t)tv.tv_usec;
	e->table = table;
	e->op = op;
	e->replicated = rnh_is_replicated() ? 1 : 0;
	e->range = range;
	e->index = index;
	e->data = data;
	uint32_t pcs[20];
	get_stack_trace(20, pcs);
	for (int i = 0; i < 20; i++)
		e->stack[i] = pcs[i];
	if (nh_idx_tracking_write_index == max_nh_idx_tracking_entries - 1) {
		nh_idx_tracking_write_index = 0;
		nh_idx_tracking_wrap_cnt++;
	} else {
		nh_idx_tracking_write_index++;
	}
}

void nh_idx_token_tracking_entry_add(uint8_t op, uint32_t index, const struct rnh_token_list *l)
{
	if (!nh_idx_token_tracking_enabled || max_nh_idx_tracking_entries == 0 || l == nullptr ||
	    l->tokens == nullptr)
		return;
	for (uint32_t i = 0; i < l->count; i++)
		nh_idx_tracking_entry_add(in_ext(index) ? 1 : 0, op, index, NHID_RANGE_NONE,
		    be32dec(&l->tokens[i]));
}

int nhid_alloc_idx(void *object, uint32_t *out, uint8_t kind)
{
	if (out == nullptr)
		return EINVAL;
	if (kind == NHID_RANGE_EXTENDED) {
		uint32_t slot = 0;
		int r = itable32_alloc(rnhtable_ext, object, &slot, ITABLE_PUBLIC);
		*out = nhid_get_extended_base() + slot;
		if (r == 0)
			nh_idx_tracking_entry_add(1, 0, *out, kind, (uint32_t)(uintptr_t)object);
		return r;
	}
	if (kind == NHID_RANGE_PRIVATE && allowed_non_iri_priv_nhs_percent != 100) {
		uint32_t limit = allowed_non_iri_priv_nhs_percent *
		    (rnhtable->ranges[0].npriv + rnhtable->ranges[1].npriv) / 100;
		if (private_range_rnhs >= limit) {
			log(LOG_DEBUG,
			    "%s() line %d Number of Private NHs %d reached allowed_non_iri_priv_nhs %d , return ENOMEM \n",
			    __func__, __LINE__, (int)private_range_rnhs, (int)limit);
			return ENOMEM;
		}
	}
	uint8_t cat = nhid_map_to_itable32_range(kind);
	uint32_t idx = 0;
	int r = itable32_alloc(rnhtable, object, &idx, cat);
	if (r == 0 && idx == nhid_get_extended_base()) {
		itable32_remove(rnhtable, &idx);
		*out = idx;
		return ENOMEM;
	}
	*out = idx;
	if (r != 0)
		return r;
	nh_idx_tracking_entry_add(0, 0, idx, kind, (uint32_t)(uintptr_t)object);
	if (kind == NHID_RANGE_PRIVATE || kind == NHID_RANGE_PRIVATE_IRI)
		private_range_rnhs++;
	return 0;
}

int nhid_insert_idx(void *object, uint32_t index)
{
	uint32_t slot;
	struct itable32 *t = nhid_table(index, &slot);
	int r = itable32_insert(t, object, &slot);
	if (r == 0)
		nh_idx_tracking_entry_add(t == rnhtable_ext, 1, index, NHID_RANGE_NONE,
		    (uint32_t)(uintptr_t)object);
	return r;
}

void nhid_remove_idx(uint32_t index)
{
	uint32_t slot;
	struct itable32 *t = nhid_table(index, &slot);
	itable32_remove(t, &slot);
	nh_idx_tracking_entry_add(t == rnhtable_ext, 2, index, NHID_RANGE_NONE, 0);
	const struct itable_range &r = rnhtable->ranges[0];
	if (t == rnhtable && index >= r.base + r.nres && index < r.base + r.nres + r.npriv &&
	    private_range_rnhs > 0)
		private_range_rnhs--;
}

void nhid_invalidate_idx(uint8_t reason, uint32_t index)
{
	uint32_t slot, marker = NHID_INVALID_BASE | reason;
	struct itable32 *t = nhid_table(index, &slot);
	itable32_replace(t, &slot, (void *)(uintptr_t)marker);
	nh_idx_tracking_entry_add(t == rnhtable_ext, 3, index, NHID_RANGE_NONE, marker);
}

void *nhid_lookup_idx(uint32_t index)
{
	uint32_t slot;
	struct itable32 *t = nhid_table(index, &slot);
	return itable32_lookup(t, &slot);
}

uintptr_t nhid_lookup_idx_exact(uint32_t index)
{
	uint32_t slot;
	struct itable32 *t = nhid_table(index, &slot);
	return (uintptr_t)itable32_lookup_including_invalid(t, &slot);
}

void *nhid_getnext_idx(const uint32_t *after, uint32_t *out, uint8_t kind)
{
	uint32_t ext = nhid_get_extended_base();
	if (after == nullptr || *after < ext) {
		uint8_t cat = nhid_map_to_itable32_range(kind);
		uint32_t mask = kind == NHID_RANGE_ANY ? ITABLE_MASK_ALL : walk_mask(cat);
		uint32_t prev = after ? *after : 0, i;
		const uint32_t *p = after;
		for (;;) {
			void *o = itable32_getnext(rnhtable, p, &i, mask);
			if (o == nullptr || i >= ext)
				break;
			if (kind == NHID_RANGE_ANY || nhid_category(i) == cat) {
				*out = i;
				return o;
			}
			prev = i;
			p = &prev;
		}
	}
	if (kind != NHID_RANGE_PUBLIC && kind != NHID_RANGE_EXTENDED && kind != NHID_RANGE_ANY)
		return nullptr;
	uint32_t prev, i;
	const uint32_t *p = nullptr;
	if (after && *after >= ext) {
		prev = *after - ext;
		p = &prev;
	}
	void *o = itable32_getnext(rnhtable_ext, p, &i, ITABLE_MASK_ALL);
	if (o)
		*out = i + ext;
	return o;
}

int nhid_invalid_alloc(struct nhid_owner *owner, uint32_t *index, uint8_t kind)
{
	if (owner == nullptr || index == nullptr)
		return EINVAL;
	int r;
	if (*index != 0) {
		if (nhid_lookup_idx(*index)) {
			log(LOG_ERR, "%s: NHID exists %d\n", __func__, (int)*index);
			return EEXIST;
		}
		if ((r = nhid_insert_idx(owner, *index)) != 0) {
			log(LOG_ERR, "%s:Insert invalid idx at %d failed %d\n", __func__, (int)*index, r);
			return r;
		}
	} else if ((r = nhid_alloc_idx(owner, index, kind)) != 0) {
		return r;
	}
	nhid_invalidate_idx(NHID_INV_APP, *index);
	if (itable32_lookup_including_invalid(rnhtable_invalid, index))
		log(LOG_ERR, "%s: Invalid table is not empty at idx %d\n", __func__, (int)*index);
	if ((r = itable32_insert(rnhtable_invalid, owner, index)) != 0) {
		log(LOG_ERR, "%s: Failed to insert invalid idx %d Err %d\n", __func__, (int)*index, r);
		nhid_remove_idx(*index);
		return r;
	}
	return 0;
}

struct nhid_owner *nhid_invalid_delete(uint32_t index)
{
	if (index == 0)
		return nullptr;
	auto *o = static_cast<struct nhid_owner *>(itable32_lookup(rnhtable_invalid, &index));
	if (o == nullptr) {
		log(LOG_ERR, "%s:Nothing at invalid idx %d\n", __func__, (int)index);
		return nullptr;
	}
	itable32_remove(rnhtable_invalid, &index);
	nhid_remove_idx(index);
	return o;
}

void nhid_table_indexes(uint32_t out[2])
{
	uint32_t maxidx = rnhtable->maxindex, pub = nhid_get_rnh_max_public_entry();
	if (pub >= maxidx - 1536)
		pub = maxidx - 1537;
	out[0] = pub;
	out[1] = maxidx;
}

// ---------------------------------------------------------------------
// sysctl nodes

static int sysctl_nhid_invalid_table(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 256, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	sbuf_cat(sb, "List of all indexes invalidated by application\n");
	sbuf_cat(sb, "    NHID    Owner id    Owner data    Lookup\n");
	uint32_t i;
	const uint32_t *p = nullptr;
	uint32_t prev = 0;
	while (rnhtable_invalid) {
		auto *o = static_cast<struct nhid_owner *>(itable32_getnext(rnhtable_invalid, p, &i,
		    ITABLE_MASK_ALL));
		if (o == nullptr)
			break;
		char line[48];
		snprintf(line, sizeof(line), "%8d%12d%14p%10d\n", (int)i, (int)o->owner_id, o->owner_data,
		    nhid_lookup_idx(i) ? 1 : 0);
		sbuf_cat(sb, line);
		prev = i;
		p = &prev;
	}
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, nhid_invalid_table, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_nhid_invalid_table, "A", "List of next-hop indexes invalidated by applications");

static int sysctl_allowed_priv(SYSCTL_HANDLER_ARGS)
{
	uint32_t v = allowed_non_iri_priv_nhs_percent;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v < 1 || v > 100)
		return EINVAL;
	allowed_non_iri_priv_nhs_percent = v;
	return 0;
}
SYSCTL_PROC(_net, OID_AUTO, allowed_non_iri_priv_nhs_percent, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    sysctl_allowed_priv, "IU", "Percentage of allowed non-IRI private nexthops");

static int sysctl_nhid_table_indexes(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[2] = { 0, 0 };
	if (rnhtable)
		nhid_table_indexes(w);
	return SYSCTL_OUT(req, w, sizeof(w));
}
SYSCTL_PROC(_net, OID_AUTO, nhid_table_indexes, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_nhid_table_indexes, "S", "Return rnhtable max indexes");

static int itable_range_size = 2;
SYSCTL_INT(_net, OID_AUTO, itable_range_size, CTLFLAG_RD, &itable_range_size, 0,
    "Gives the number of public ranges in rnhtable");

static int sysctl_rnh_public_range(SYSCTL_HANDLER_ARGS)
{
	uint32_t w[4] = { 0, 0, 0, 0 };
	if (rnhtable)
		nhid_get_index_range([](void *a, int i, uint32_t s, uint32_t e) {
			uint32_t *o = static_cast<uint32_t *>(a);
			o[2 * i] = s;
			o[2 * i + 1] = e;
		}, w, NHID_RANGE_PUBLIC);
	return SYSCTL_OUT(req, w, sizeof(w));
}
SYSCTL_PROC(_net, OID_AUTO, rnh_public_range, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
    sysctl_rnh_public_range, "S", "Public next-hop index ranges");

SYSCTL_UINT(_net, OID_AUTO, rnh_public_entry_start, CTLFLAG_RD, &rnhtable_public_entry_start, 0,
    "First public next-hop index");
SYSCTL_UINT(_debug, OID_AUTO, max_nh_idx_tracking_entries, CTLFLAG_RW, &max_nh_idx_tracking_entries,
    0, "Maximum number of NH index tracking entries");
SYSCTL_INT(_debug, OID_AUTO, nh_idx_token_tracking_enabled, CTLFLAG_RW,
    &nh_idx_token_tracking_enabled, 0, "Enable token tracking with NH index tracking");
