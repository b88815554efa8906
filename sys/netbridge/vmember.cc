// The VLAN-member route table (family 56): one route per membership of a
// unit (a tag, untagged, a tag range, or a tag and a MAC), whose data
// names the VLAN a received frame belongs to.
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_table.h"
#include "sys/netbridge/vlan.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct vmember_lookup_rec vmember_debug[VMEMBER_RING];
uint32_t vmember_lookup_index;

namespace {

const struct route_procs vmbr_route_procs = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, VMBR_KEY_BITS_MAC, nullptr, nullptr,
};

// A member route's next hop is the table's discard next hop.
int vmbr_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, AF_VMEMBER);
}

constinit const struct iff_procs_t vmbr_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, vmbr_nhrequest },
});

int vmbr_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	return bridge_table_setup(rtb, op, type, &vmbr_route_procs, &vmbr_null_procs, false, "vmbr_rttable_op");
}

// The member value of a route, or null when it carries none.
const struct vmbr_value *value_of(const struct rtentry *rt)
{
	if (rt == nullptr || rt->rt_qual == nullptr || rt->rt_qual->rq_key1 != RT_QUAL_OPAQUE)
		return nullptr;
	auto *q = reinterpret_cast<const struct rt_qual_opaque *>(rt->rt_qual.get());
	if (q->rqo_len < sizeof(struct vmbr_value))
		return nullptr;
	return reinterpret_cast<const struct vmbr_value *>(rt_qual_opaque_data(q));
}

bool is_range(const struct rtentry *rt, uint16_t *low, uint16_t *high)
{
	if (rt->rt_plen <= VMBR_KEY_BITS_SHORT || rt->rt_plen < 18 * 8)
		return false;
	auto *k = reinterpret_cast<const struct vmbr_key *>(rt_key(rt));
	if (be16dec(k->item_type) != VMBR_ITEM_RANGE)
		return false;
	*low = be16dec(k->range.low);
	*high = be16dec(k->range.high);
	return true;
}

// Of two ranges that both hold the id, the narrower from below wins: the
// larger low bound, then the smaller high bound, then the later one.
bool range_beats(uint16_t lo, uint16_t hi, uint16_t best_lo, uint16_t best_hi)
{
	if (lo != best_lo)
		return lo > best_lo;
	return hi <= best_hi;
}

} // namespace

int vmember_getkey(struct vmbr_key *key, uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac)
{
	memset(key, 0, sizeof(*key));
	be32enc(key->ifl_index, ifl_index);
	be16enc(key->tag_type, VMBR_ITEM_TAG);
	be16enc(key->tag_len, 6);
	be16enc(key->vlan_id, vlan_id == 0 ? VMBR_UNTAGGED : vlan_id);
	if (mac == nullptr)
		return VMBR_KEY_BITS_SHORT;
	be16enc(key->item_type, VMBR_ITEM_MAC);
	be16enc(key->item_len, 10);
	memcpy(key->mac, mac, 6);
	return VMBR_KEY_BITS_MAC;
}

struct rtentry *vmember_lookup_rt(struct rtb *table, uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac)
{
	if (table == nullptr || table->rtb_ops == nullptr)
		return nullptr;
	static const uint8_t no_mac[6] = {};
	struct vmbr_key key;
	int bits = vmember_getkey(&key, ifl_index, vlan_id, mac ? mac : no_mac);
	struct rtentry *rt = table->rtb_ops->rn_match(table, 4, (uint16_t)bits, (const uint8_t *)&key, RN_NO_OWNER);
	// a match shorter than the unit is no membership of this unit, nor is
	// one the master took back with its unit
	if (rt != nullptr && (rt->rt_plen < VMBR_KEY_BITS_SHORT || bridge_rt_is_deleted(rt)))
		rt = nullptr;
	if (vlan_id == 0)
		return rt;
	if (rt != nullptr && value_of(rt) != nullptr)
		return rt;

	bits = vmember_getkey(&key, ifl_index, 0, nullptr);
	struct rtentry *cur = table->rtb_ops->rn_match(table, 4, (uint16_t)bits, (const uint8_t *)&key, RN_NO_OWNER);
	if (cur == nullptr || cur->rt_plen < VMBR_KEY_BITS_SHORT || value_of(cur) == nullptr)
		cur = table->rtb_ops->rn_findnext(table, (uint16_t)bits, (const uint8_t *)&key, 0, RN_NO_OWNER, 0, 0);
	struct rtentry *best = nullptr;
	uint16_t best_lo = 0, best_hi = 0;
	for (; cur != nullptr; cur = table->rtb_ops->rn_getnext(table, cur, 1)) {
		if (cur->rt_plen < 32 || be32dec(rt_key(cur)) != ifl_index)
			break;
		uint16_t lo, hi;
		if (bridge_rt_is_deleted(cur) || !is_range(cur, &lo, &hi) || vlan_id < lo || vlan_id > hi)
			continue;
		if (best == nullptr) {
			best = cur;
			best_lo = lo;
			best_hi = hi;
			continue;
		}
		return range_beats(lo, hi, best_lo, best_hi) ? cur : best;
	}
	return best;
}

int vmember_get_rt_info(struct rtentry *rt, uint16_t *out_index, int *out_qinq, uint32_t *out_flags)
{
	if (out_index)
		*out_index = 0;
	if (out_qinq)
		*out_qinq = 0;
	if (out_flags)
		*out_flags = 0;
	const struct vmbr_value *v = value_of(rt);
	if (v == nullptr)
		return EINVAL;
	uint32_t flags = be32dec(v->flags);
	if (out_index)
		*out_index = be16dec(v->vidx);
	if (out_qinq)
		*out_qinq = (flags & VMBR_F_QINQ_ACCESS) != 0;
	if (out_flags)
		*out_flags = flags;
	return 0;
}

int vmember_qinq_access_route(struct rtentry *rt)
{
	int q = 0;
	vmember_get_rt_info(rt, nullptr, &q, nullptr);
	return q;
}

uint16_t vmember_lookup_vidx(uint32_t ifl_index, uint16_t vlan_id, const uint8_t *mac)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct iff_t *iff = ifl ? iff_find(ifl, AF_BRIDGE) : nullptr;
	if (iff == nullptr)
		return 0;
	uint16_t vidx = 0;
	vmember_get_rt_info(vmember_lookup_rt(rt_table_get(AF_VMEMBER, iff->iff_rtbid), ifl_index, vlan_id, mac), &vidx,
	    nullptr, nullptr);
	return vidx;
}

void vmember_log_lookup_result(uint32_t ifl_index, uint16_t vlan_id, uint16_t vidx)
{
	struct vmember_lookup_rec &r = vmember_debug[vmember_lookup_index++ % VMEMBER_RING];
	r.ifl_index = (uint16_t)ifl_index;
	r.vlan_id = vlan_id;
	r.vidx = vidx;
}

int vmbr_iff_delete(struct iff_t *iff)
{
	return bridge_iff_routes_delete(AF_VMEMBER, iff);
}

void vmembers_init(void) { bridge_table_family_init(AF_VMEMBER, vmbr_rttable_op, "vmembers_init"); }

static void vmembers_sysinit(void *)
{
	vmembers_init();
}
SYSINIT(vmembers, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, vmembers_sysinit, nullptr);
