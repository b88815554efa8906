// STAND-IN for the IPv6 family's route-table procedures: the IPv6 family's
// own code (sys/netinet6) is to register the family and create its
// built-in tables; until it does, this file does the least of it: the
// table operation (permanent next hops and the default route), the next
// hops a table hands out, and the built-in tables 0 to 2 at start-up.
#include "sys/net/route.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

int inet6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t, struct rnh_t **out)
{
	if (type == RNH_TABLE) {
		struct ifl_t *l = ifl_local_find(rtb->rtb_id);
		struct iff_t *iff = l ? iff_find(l, rtb->rtb_af) : nullptr;
		if (iff == nullptr)
			return ENOENT;
		*out = rnh_table_alloc(rtb, iff, index);
		return *out ? 0 : ENOMEM;
	}
	return rt_table_getnh(rtb, type, out);
}

const struct route_procs inet6_procs = {
	nullptr, nullptr, nullptr, inet6_getnh, rtb_tlv_info, nullptr, nullptr, 8, 128, nullptr, nullptr,
};

int inet6_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t)
{
	if (op == IF_OP_DELETE)
		return 0;
	if (op != IF_OP_ADD)
		return EOPNOTSUPP;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	struct iff_t *iff = l ? iff_find(l, rtb->rtb_af) : nullptr;
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip6_rttable_op",
		    rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	rtb->rtb_procs = &inet6_procs;
	for (int k = 0; k < RTB_PERM_NHS; k++) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, k);
		if (*slot || k == 1)
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, k == 3 ? discard_output : ifoutput_discard,
		    rtb_perm_nh_types[k], rtb_perm_nh_index_to_use(rtb, k));
		if (*slot == nullptr) {
			rt_table_delete_all_perm_nh(rtb);
			return ENOMEM;
		}
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	if (int e = rt_table_add_default_route(rtb))
		return e;
	return 0;
}

void builtin(uint16_t id, const char *name)
{
	if (rt_table_add_builtin(AF_INET6, id, name, id != 0) != 0)
		panic("%s() - table init failed for rtb %d", "ip6_init", id);
}

void rt_inet6_sysinit(void *)
{
	rt_inet6_init();
}

} // namespace

void rt_inet6_init(void)
{
	if (rt_table_ops[AF_INET6].alloc)
		return;
	rt_table_register(AF_INET6, rt_table_alloc, inet6_rttable_op, nullptr, nullptr);
	static const char *const names[3] = { "default", "__corvant_private1__", "__corvant_private2__" };
	for (uint16_t id = 0; id < 3; id++)
		builtin(id, names[id]);
}

SYSINIT(rt_inet6, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, rt_inet6_sysinit, nullptr);
