// The spanning-tree state table (family 60): one route per unit and
// spanning-tree instance, whose data holds the unit's forwarding state in
// that instance. The bridge reads it on receive and before each send.
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/bridge_table.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

namespace {

const struct route_procs span_route_procs = {
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, BRIDGE_SPAN_KEY_BITS, nullptr, nullptr,
};

// A state route's next hop is the table's discard next hop.
int bridge_span_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, AF_SPAN);
}

constinit const struct iff_procs_t bridge_span_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, bridge_span_nhrequest },
});

int span_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	return bridge_table_setup(rtb, op, type, &span_route_procs, &bridge_span_null_procs, false,
	    "bridge_span_rttable_op");
}

} // namespace

void bridge_span_key(uint8_t *key, uint32_t ifl_index, uint16_t msti)
{
	auto *k = reinterpret_cast<struct bridge_span_key *>(key);
	be32enc(k->ifl_index, ifl_index);
	be16enc(k->msti, msti);
}

int bridge_span_state(uint16_t table_id, uint32_t ifl_index, uint16_t msti, uint16_t *state)
{
	struct rtb *t = rt_table_get(AF_SPAN, table_id);
	if (t == nullptr || t->rtb_ops == nullptr)
		return ENXIO;
	uint8_t key[6];
	bridge_span_key(key, ifl_index, msti);
	struct rtentry *rt = t->rtb_ops->rn_match(t, 4, BRIDGE_SPAN_KEY_BITS, key, RN_NO_OWNER);
	if (rt == nullptr || rt->rt_plen != BRIDGE_SPAN_KEY_BITS)
		return ENOENT;
	if (rt->rt_qual == nullptr || rt->rt_qual->rq_key1 != RT_QUAL_OPAQUE)
		return EINVAL;
	auto *q = reinterpret_cast<const struct rt_qual_opaque *>(rt->rt_qual.get());
	if (q->rqo_len < BRIDGE_SPAN_STATE_OFF + sizeof(bridge_span_data::state))
		return EINVAL;
	*state = be16dec(rt_qual_opaque_data(q) + BRIDGE_SPAN_STATE_OFF);
	return 0;
}

int bridge_span_iff_delete(struct iff_t *iff) { return bridge_iff_routes_delete(AF_SPAN, iff); }

void bridge_span_init(void) { bridge_table_family_init(AF_SPAN, span_rttable_op, "bridge_span_init"); }

static void bridge_span_sysinit(void *)
{
	bridge_span_init();
}
SYSINIT(bridge_span, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, bridge_span_sysinit, nullptr);
