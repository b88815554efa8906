// The spanning-tree state table (family 60): one route per unit and
// spanning-tree instance, whose data holds the unit's forwarding state in
// that instance. The bridge reads it on receive and before each send.
#include "sys/net/if/hw_token.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/bridge_table.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

// The platform's span token methods program the states into the chips;
// the table's root route is none of theirs.
int bridge_span_rt_update(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old, int undo)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (rt == nullptr || rt->rt_plen == 0 || hp == nullptr)
		return 0;
	if (undo || op == RT_OP_DELETE)
		return hp->span_delete != nullptr ? hp->span_delete(rtb, rt) : 0;
	if (op == RT_OP_ADD)
		return hp->span_add != nullptr ? hp->span_add(rtb, old, rt) : 0;
	if (op == RT_OP_CHANGE)
		return hp->span_change != nullptr ? hp->span_change(rtb, nullptr, rt, old) : 0;
	return 0;
}

const struct route_procs bridge_span_route_procs = {
	nullptr, nullptr, nullptr, nullptr, nullptr, bridge_span_rt_update, nullptr, 0, BRIDGE_SPAN_KEY_BITS, nullptr,
	nullptr,
};

// A state route's next hop is the table's discard next hop.
int bridge_span_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, AF_SPAN);
}

constinit const struct iff_procs_t bridge_span_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, bridge_span_nhrequest },
});

// The root route's data: after the back pointer's room, the engines'
// defaults of a table (16-bit values, little-endian).
struct rt_qual *span_root_data()
{
	auto *q = static_cast<struct rt_qual_opaque *>(
	    malloc(sizeof(struct rt_qual_opaque) + sizeof(struct bridge_span_data), M_RTDATA, M_NOWAIT | M_ZERO));
	if (q == nullptr)
		return nullptr;
	q->q.rq_key1 = RT_QUAL_OPAQUE;
	// a raw block every reader sees, so that walks step past the root
	q->q.rq_key2 = RT_DATA_SHOWN | RT_DATA_RAW;
	q->rqo_len = sizeof(struct bridge_span_data);
	static const uint16_t values[] = { 9, 0, 0x3004, 4, 0x100, 0 };
	auto *d = reinterpret_cast<uint8_t *>(q + 1) + 8;
	for (uint16_t v : values) {
		le16enc(d, v);
		d += 2;
	}
	return &q->q;
}

int span_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	if (op != IF_OP_ADD)
		return 0;
	struct rt_qual *root = span_root_data();
	if (root == nullptr)
		return ENOMEM;
	return bridge_table_setup(rtb, op, type, &bridge_span_route_procs, &bridge_span_null_procs, false,
	    "bridge_span_rttable_op", root);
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
	// a state the master took back with its unit is no state
	if (rt == nullptr || rt->rt_plen != BRIDGE_SPAN_KEY_BITS || bridge_rt_is_deleted(rt))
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
