// STAND-IN for the IPv4 and IPv6 families' route-table procedures: their
// own code (sys/netinet, sys/netinet6) is to register the families and
// create their built-in tables; until it does, this file does the least of
// it: the table operation (permanent next hops and permanent routes), the
// next hops a table hands out, and the built-in tables at start-up.
#include "sys/net/route.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Supplies the procedures that route tables of families 2 and 28 run on, and creates tables 0 to 2
// for both at start-up. rt_inet_init registers the procedures first and then requests the tables
// through builtin. inet_rttable_op fills in a new table in a fixed order: the local ifl and
// family, the permanent next hops, the tree with its default route, and last the IPv4 multicast
// and broadcast routes. inet_getnh answers next-hop requests on a table.
constexpr uint8_t AF_INET4 = 2, AF_INET6_ = 28;

int inet_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t, struct rnh_t **out)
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

const struct route_procs inet_procs = {
	nullptr, nullptr, nullptr, inet_getnh, rtb_tlv_info, nullptr, nullptr, 4, 32, nullptr, nullptr,
};
const struct route_procs inet6_procs = {
	nullptr, nullptr, nullptr, inet_getnh, rtb_tlv_info, nullptr, nullptr, 8, 128, nullptr, nullptr,
};

void perm_route(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, struct rnh_t *nh)
{
	// A table without this next hop goes without the route; that is not an error.
	if (nh)
		rt_add(rtb, plen, prefix, 0, RTT_PERM, 0, 0, nh, nullptr);
}

int inet_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t)
{
	const bool v4 = rtb->rtb_af == AF_INET4;
	if (op == IF_OP_DELETE)
		return 0;
	if (op != IF_OP_ADD)
		return EOPNOTSUPP;
	// Only IPv4 tables are held to types 0, -2 and 4 and to options 0 to 7; the type 12 that
	// rt_inet_init gives its IPv6 tables is not checked.
	if ((v4 && rtb->rtb_type != 0 && rtb->rtb_type != -2 && rtb->rtb_type != 4) ||
	    (v4 && rtb->rtb_options > 7))
		return EINVAL;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", "ip_rttable_op",
		    rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(l, rtb->rtb_af);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip_rttable_op",
		    rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	rtb->rtb_procs = v4 ? &inet_procs : &inet6_procs;
	for (int k = 0; k < RTB_PERM_NHS; k++) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, k);
		// A filled slot is kept, and IPv6 leaves slot 1 empty.
		if (*slot || (!v4 && k == 1))
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, k == 3 ? discard_output : ifoutput_discard,
		    rtb_perm_nh_types[k], rtb_perm_nh_index_to_use(rtb, k));
		if (*slot == nullptr) {
			rt_table_delete_all_perm_nh(rtb);
			return ENOMEM;
		}
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	// The default route points at the discard next hop, so the loop above must have run first.
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, 0, rtb->rtb_discard_nh, nullptr);
	if (def == nullptr || rn_init(rtb, 1, def) != 0) {
		// rn_init takes the route over only when it succeeds; after a failure it is still ours to
		// free.
		if (def)
			rt_free(def);
		rt_table_delete_all_perm_nh(rtb);
		return ENOMEM;
	}
	if (v4 && (rtb->rtb_options & 1)) {
		static const uint8_t mc[4] = { 224, 0, 0, 0 }, all[4] = { 224, 0, 0, 1 },
				     bc[4] = { 255, 255, 255, 255 };
		perm_route(rtb, 4, mc, rtb->rtb_mdiscard_nh);
		perm_route(rtb, 32, all, rtb->rtb_mcast_nh);
		perm_route(rtb, 32, bc, rtb->rtb_bcast_nh);
	}
	return 0;
}

int inet_alloc(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type, uint32_t namelen,
    const char *name, uint32_t options, struct rtb **out, uint32_t w, uint16_t h, int priv)
{
	return rt_table_alloc(af, id, lrid, type, namelen, name, options, out, w, h, priv);
}

void builtin(uint8_t af, uint16_t id, const char *name, int8_t type)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = af;
	r.id = id;
	r.type = type;
	r.name = name;
	// The length counts the terminating null, so "default" gives 8.
	r.namelen = (uint32_t)strlen(name) + 1;
	// Option bit 1 is what makes inet_rttable_op add the multicast and broadcast routes.
	r.options = af == AF_INET4 ? 1 : 0;
	r.options_present = 1;
	r.hdr_private = id != 0;
	struct rtb *t = nullptr;
	int e = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
	if (e || t == nullptr)
		panic("%s() - table init failed for rtb %d", "ip_init", id);
	if (id != 0 && af == AF_INET4)
		t->rtb_flags |= 0x0020;
}

void rt_inet_sysinit(void *)
{
	rt_inet_init();
}

} // namespace

void rt_inet_init(void)
{
	// Makes a repeated call harmless: the IPv4 registration stands for both families.
	if (rt_table_ops[AF_INET4].alloc)
		return;
	rt_table_register(AF_INET4, inet_alloc, inet_rttable_op, nullptr, nullptr);
	rt_table_register(AF_INET6_, inet_alloc, inet_rttable_op, nullptr, nullptr);
	static const char *const names[3] = { "default", "__corvant_private1__", "__corvant_private2__" };
	for (uint16_t id = 0; id < 3; id++) {
		builtin(AF_INET4, id, names[id], 4);
		builtin(AF_INET6_, id, names[id], 12);
	}
}

SYSINIT(rt_inet, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, rt_inet_sysinit, nullptr);
