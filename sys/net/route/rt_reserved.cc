// Reserved route tables and the next hops every table owns: the fixed
// index layout of the built-in tables' next hops (identical on master and
// replica, stable across restarts), the permanent next hops, and the table
// next hop through which other tables forward into a table.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/route/route.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

const uint16_t reserved_route_table_indices[5] = { 0, 1, 2, 36735, 36736 };
struct rt_table_range rt_table_ranges[2] = { { 1, 0, 3 }, { 129534, 36735, 2 } };
uint32_t table_nh_loop_drop;
static uint32_t table_nh_depth;   // nesting of rnh_table_output on this path

// Slots: 0 mcast, 1 bcast, 2 recv, 3 discard, 4 mdiscard, 5 reject, 6 input, 7 type 16.
const uint8_t rtb_perm_nh_types[RTB_PERM_NHS] = { 12, 11, 9, 0, 14, 1, 8, 16 };

struct rnh_t **rtb_perm_nh_slot(struct rtb *rtb, int slot)
{
	switch (slot) {
	case 0: return &rtb->rtb_mcast_nh;
	case 1: return &rtb->rtb_bcast_nh;
	case 2: return &rtb->rtb_recv_nh;
	case 3: return &rtb->rtb_discard_nh;
	case 4: return &rtb->rtb_mdiscard_nh;
	case 5: return &rtb->rtb_reject_nh;
	case 6: return &rtb->rtb_input_nh;
	case 7: return &rtb->rtb_type16_nh;
	default: return nullptr;
	}
}

int rt_table_id_resvd_n(void)
{
	int n = wpf && wpf->props ? wpf->props->reserved_table_ids : 3;
	return n < 3 ? 3 : n > 5 ? 5 : n;
}

int rt_table_id_reserved(uint16_t id)
{
	for (int i = 0; i < rt_table_id_resvd_n(); i++)
		if (reserved_route_table_indices[i] == id)
			return i + 1;
	return 0;
}

int rt_table_id_ext_reserved(uint16_t id)
{
	if (!(wpf && wpf->props && wpf->props->ext_reserved_table_ids) || rt_table_id_resvd_n() <= 3)
		return 0;
	for (int i = 3; i < rt_table_id_resvd_n(); i++)
		if (reserved_route_table_indices[i] == id)
			return i + 1;
	return 0;
}

void rt_resvd_table_get_range_with_tid(struct rt_table_range *out, uint16_t id)
{
	int pos = rt_table_id_reserved(id);
	*out = rt_table_ranges[pos >= 4 ? 1 : 0];
}

void set_resv_nh_range_start_idx(int range, uint32_t start)
{
	if (range == 0 || range == 1)
		rt_table_ranges[range].first_nh = start;
}

static uint32_t family_pos(const char *fn, uint8_t af, uint16_t id)
{
	int o = rt_table_af_reserved_nh_offset(af);
	if (o < 0)
		panic("%s called with bad family value %d in reserved rtb %d", fn, af, id);
	return (uint32_t)o;
}

uint32_t rt_reserved_nh_table_idx_alloc(uint8_t af, uint16_t id)
{
	uint32_t o = family_pos("rt_reserved_nh_table_idx_alloc", af, id);
	struct rt_table_range r;
	rt_resvd_table_get_range_with_tid(&r, id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r.first_nh + n * (id - r.first_tid) + o;
}

uint32_t rt_reserved_nh_perm_alloc(int slot, uint8_t af, uint16_t id)
{
	uint32_t o = family_pos("rt_reserved_nh_perm_alloc", af, id);
	struct rt_table_range r;
	rt_resvd_table_get_range_with_tid(&r, id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r.first_nh + r.ntables * n + 8 * n * (id - r.first_tid) + 8 * o + (uint32_t)slot;
}

uint32_t rt_reserved_nh_link_local_alloc(int j, uint16_t id)
{
	struct rt_table_range r;
	rt_resvd_table_get_range_with_tid(&r, id);
	uint32_t n = (uint32_t)rt_table_max_af_with_reserved_nexthops();
	return r.first_nh + 9 * r.ntables * n + 2 * (id - r.first_tid) + (uint32_t)j;
}

void rtb_table_nh_index_to_use(uint8_t af, uint16_t id, uint32_t *out)
{
	if (!rt_table_id_reserved(id))
		panic("%s called with non reserved routing table id %d", "rtb_table_nh_index_to_use", id);
	*out = rt_reserved_nh_table_idx_alloc(af, id);
}

uint32_t rtb_perm_nh_index_to_use(struct rtb *rtb, int slot)
{
	if (rt_table_id_reserved(rtb->rtb_id))
		return rt_reserved_nh_perm_alloc(slot, rtb->rtb_af, rtb->rtb_id);
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (rnh_is_replicated() && cb && cb->rtcb_addi_present) {
		if (cb->rtcb_addi == nullptr || cb->rtcb_type != 1)
			panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 1",
			    __FILE__, __LINE__);
		return cb->rtcb_addi[slot].value;
	}
	return 0;
}

// As the interface requests scope a family, and the Ethernet-switching
// families in the private reserved tables are private too.
int rt_iff_scope(const struct iff_t *iff)
{
	const uint16_t id = iff->iff_rtbid;
	if (iff->iff_af == 55 && (id == 1 || id == 2 || id == 36735 || id == 36736))
		return RNH_SCOPE_PRIVATE;
	return ifreq::iff_scope(iff);
}

void rnh_mark_pfe(struct rnh_t *nh)
{
	if ((nh->rnh_index >= nhid_get_public_base() && nh->rnh_index < nhid_get_public_end()) ||
	    (nhid_get_extended_base() && nh->rnh_index >= nhid_get_extended_base()))
		nh->rnh_pfe = 1;
}

struct rnh_t *rt_table_rnh_perm_alloc(struct iff_t *iff, rnh_output_t output,
    uint8_t type, uint32_t index)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, rt_iff_scope(iff));
	if (nh == nullptr)
		return nullptr;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_type = type;
	nh->rnh_output = output;
	// The table's permanent routes go to the engines, whatever range their
	// index is in: so must the next hops they name.
	nh->rnh_pfe = 1;
	rnh_attach(nh);
	return nh;
}

int rt_table_getnh(struct rtb *rtb, uint8_t type, struct rnh_t **out)
{
	for (int k = 0; k < RTB_PERM_NHS; k++) {
		if (rtb_perm_nh_types[k] == type) {
			*out = *rtb_perm_nh_slot(rtb, k);
			return 0;
		}
	}
	*out = nullptr;
	return EOPNOTSUPP;
}

int rt_table_perm_nhrequest(struct iff_t *iff, void *varg, uint8_t af)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type != 0)
		return EINVAL;
	struct rtb *rtb = a->rtb != nullptr ? a->rtb : rt_table_get(af, iff->iff_rtbid);
	return rtb != nullptr ? rt_table_getnh(rtb, 0, a->out) : ENOENT;
}

void rt_table_delete_all_perm_nh(struct rtb *rtb)
{
	struct rnh_t **order[RTB_PERM_NHS] = { &rtb->rtb_reject_nh, &rtb->rtb_discard_nh,
		&rtb->rtb_recv_nh, &rtb->rtb_bcast_nh, &rtb->rtb_mcast_nh, &rtb->rtb_mdiscard_nh,
		&rtb->rtb_type16_nh, &rtb->rtb_input_nh };
	for (struct rnh_t **p : order) {
		if (*p) {
			struct rnh_t *nh = *p;
			*p = nullptr;
			nh->rnh_flags |= RNHF_RELEASED;
			rnh_detach(nh);
		}
	}
}

struct rtb *rnh_table_target(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_TABLE || nh->rnh_size < sizeof(struct rnh_table_t))
		return nullptr;
	return reinterpret_cast<const struct rnh_table_t *>(nh)->rnht_rtb;
}

// A detached table next hop has become a discard next hop; its saved
// record still says what it was.
static bool was_table_nh(const struct rnh_t *nh)
{
	if (nh->rnh_size < sizeof(struct rnh_table_t))
		return false;
	if (nh->rnh_type == RNH_TABLE)
		return true;
	const struct rnh_opaque *o = nh->rnh_opaque;
	return nh->rnh_type == RNH_DISCARD && o && o->type == RNH_OPAQUE_DISCARD &&
	    reinterpret_cast<const struct rnh_saved_discard *>(o)->type == RNH_TABLE;
}

// Release of the table next hop's memory with its last reference. Only
// table next hops get this routine, so no type test (a detached one may
// have lost its saved record).
static void rnh_table_nhfree(struct rnh_t *nh)
{
	rnh_table_unlink(nh);
	rnh_free(nh);
}

struct rnh_t *rnh_table_alloc(struct rtb *rtb, struct iff_t *iff, uint32_t index)
{
	if (rtb->rtb_table_nh)
		return rtb->rtb_table_nh;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_table_t), index, rt_iff_scope(iff));
	if (nh == nullptr)
		return nullptr;
	auto *t = reinterpret_cast<struct rnh_table_t *>(nh);
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_type = RNH_TABLE;
	nh->rnh_flags = 5;
	nh->rnh_rtb_index = rtb->rtb_id;
	nh->rnh_output = rnh_table_output;
	nh->rnh_nhfree = rnh_table_nhfree;
	t->rnht_rtb = rtb;
	rnh_mark_pfe(nh);
	rnh_attach(nh);
	rtb->rtb_table_nh = nh;
	return nh;
}

void rnh_table_free(struct rnh_t *nh)
{
	if (!was_table_nh(nh))
		panic("rnh_table_free not table nexthop");
	rnh_table_unlink(nh);
}

void rnh_table_unlink(struct rnh_t *nh)
{
	if (nh->rnh_size < sizeof(struct rnh_table_t))
		return;
	auto *t = reinterpret_cast<struct rnh_table_t *>(nh);
	if (t->rnht_rtb) {
		struct rtb *rtb = t->rnht_rtb;
		t->rnht_rtb = nullptr;
		if (rtb->rtb_table_nh == nh)
			rtb->rtb_table_nh = nullptr;
	}
}

int discard_output(struct rnh_t *, void *m, int flags)
{
	if (m)
		m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

int rnh_table_output(struct rnh_t *nh, void *m, int flags)
{
	struct rtb *rtb = rnh_table_target(nh);
	if (rtb == nullptr)
		return discard_output(nh, m, flags);
	struct mbuf *mb = static_cast<struct mbuf *>(m);
	struct rnh_t *fwd = (mb && mb->m_len >= 20) ? rtb_rt_lookup(rtb, mtod(mb, const uint8_t *), nullptr)
						 : nullptr;
	if (fwd == nullptr) {
		discard_output(nh, m, flags);
		return EHOSTUNREACH;
	}
	if (table_nh_depth >= RT_TABLE_NH_DEPTH) {
		table_nh_loop_drop++;
		discard_output(nh, m, flags);
		return EINVAL;
	}
	if (fwd->rnh_output == nullptr) {
		discard_output(nh, m, flags);
		return EHOSTUNREACH;
	}
	table_nh_depth++;
	int r = fwd->rnh_output(fwd, m, flags);
	table_nh_depth--;
	return r;
}
