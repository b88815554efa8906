// The IPv6 part of every route table of family 28: the permanent next
// hops, the default-address record, the default and permanent routes and
// the route procedures; the built-in tables at start-up; the next hops a
// table hands out.
#include "sys/net/if.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int ip6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);

const struct route_procs ip6_route_procs = {
	nullptr, nullptr, ip6_prefix, ip6_getnh, rtb_tlv_info, nullptr, nullptr,
	(uint16_t)__builtin_offsetof(struct sockaddr_in6, sin6_addr), 128, nullptr, nullptr,
};

namespace {

constexpr uint8_t NH_DISCARD = 0, NH_REJECT = 1, NH_RECEIVE = 9, NH_MCAST_RE = 12, NH_MDISCARD = 14,
		  NH_TABLE = 15, NH_PROHIBIT = 16;
constexpr int BCAST_SLOT = 1;                 // IPv4's broadcast next hop; IPv6 has none

// Outputs of the permanent next hops in slot order. Until the group,
// receive and reject outputs exist those next hops drop what they get.
int (*const perm_output[RTB_PERM_NHS])(struct rnh_t *, void *) = {
	ifoutput_discard, nullptr, ifoutput_discard, discard_output,
	ifoutput_discard, ifoutput_discard, ip6_input, ifoutput_discard,
};

struct perm_route {
	uint8_t addr[16];
	uint8_t plen;
	int slot;
};
// ::/128 always; the group routes on tables that carry multicast routes.
constexpr struct perm_route host_zero = { {}, 128, 3 };
constexpr struct perm_route mcast_routes[2] = {
	{ { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 128, 0 },
	{ { 0xff }, 8, 4 },
};

struct builtin_table {
	uint16_t id;
	const char *name;
	bool internal;
	int needs_resvd;                   // reserved tables the platform must have
};
constexpr struct builtin_table ip6_rtb[] = {
	{ 0, "default", false, 0 },
	{ 1, "__corvant_private1__", true, 0 },
	{ 2, "__corvant_private2__", false, 0 },
	{ 36735, "__corvant_private3__", true, 4 },
};

void free_defaddr(struct rtb *rtb)
{
	if (rtb->rtb_af_data) {
		free(rtb->rtb_af_data, M_RTABLE);
		rtb->rtb_af_data = nullptr;
	}
}

void ip6_delete_perm(void *, struct rtentry *rt) { ip_delete_perm(nullptr, rt); }

int add_failed(struct rtb *rtb, bool tree, int error)
{
	free_defaddr(rtb);
	rt_table_delete_all_perm_nh(rtb);
	if (tree && rtb->rtb_ops)
		rtb->rtb_ops->rn_free(rtb, ip6_delete_perm, rtb);
	return error;
}

bool add_perm_route(struct rtb *rtb, const struct perm_route &p)
{
	struct rnh_t *nh = *rtb_perm_nh_slot(rtb, p.slot);
	return nh != nullptr && rt_add(rtb, p.plen, p.addr, 0, RTT_PERM, 0, 0, nh, nullptr) != nullptr;
}

int ip6_rttable_add(struct rtb *rtb, uint8_t flags, uint8_t def_nh_type)
{
	// Kind 12 is what this system's table requests give IPv6 tables.
	if ((rtb->rtb_type != 0 && rtb->rtb_type != -2 && rtb->rtb_type != 12 && rtb->rtb_type != 16) ||
	    (rtb->rtb_options & ~IP_RTB_FLAGS_MASK))
		return EINVAL;
	struct ifl_t *ifl = ifl_local_find(rtb->rtb_id);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", "ip6_rttable_op", rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(ifl, AF_INET6_FAMILY);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", "ip6_rttable_op",
		    rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	for (int k = 0; k < RTB_PERM_NHS; k++) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, k);
		if (*slot || k == BCAST_SLOT)
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, perm_output[k], rtb_perm_nh_types[k], rtb_perm_nh_index_to_use(rtb, k));
		if (*slot == nullptr)
			return add_failed(rtb, false, ENOMEM);
		if (rtb_perm_nh_types[k] == NH_DISCARD)
			(*slot)->rnh_flags |= 0x1;
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	if (rtb->rtb_af_data == nullptr) {
		rtb->rtb_af_data = malloc(sizeof(struct sockaddr_in6), M_RTABLE, M_NOWAIT | M_ZERO);
		if (rtb->rtb_af_data == nullptr)
			return add_failed(rtb, false, ENOMEM);
	}
	struct rnh_t *def_nh = nullptr;
	if ((def_nh_type != NH_DISCARD && def_nh_type != NH_REJECT && def_nh_type != NH_RECEIVE &&
		def_nh_type != NH_PROHIBIT) ||
	    ip6_getnh(rtb, def_nh_type, 0, 0, &def_nh) != 0 || def_nh == nullptr)
		return add_failed(rtb, false, EINVAL);
	rtb->rtb_procs = &ip6_route_procs;
	struct rtentry *def = rt_alloc(0, nullptr, RTT_PERM, 0, flags & RTF_STATS, def_nh, nullptr);
	if (def == nullptr)
		return add_failed(rtb, false, ENOMEM);
	int e = rn_init(rtb, rtb->rtb_id == 0 ? 1 : 0, def);
	if (e != 0) {
		rt_free(def);
		return add_failed(rtb, false, e);
	}
	if (rt_rts_hooks.rt_ifstate_attach)
		rt_rts_hooks.rt_ifstate_attach(def, rtb->rtb_af, 0);
	if (!add_perm_route(rtb, host_zero))
		return add_failed(rtb, true, ENOMEM);
	if (rtb->rtb_options & IP_RTB_MCAST_ROUTES)
		for (const struct perm_route &p : mcast_routes)
			if (!add_perm_route(rtb, p))
				return add_failed(rtb, true, ENOMEM);
	return 0;
}

void stale_clone_cb(void *arg, struct rtentry *rt)
{
	if (rt->rt_type == RTT_CLONE && rt->rt_clone_refs == 0)
		rt_delete(static_cast<struct rtb *>(arg), rt);
}

void remove_clone_cb(void *arg, struct rtentry *rt)
{
	auto *rtb = static_cast<struct rtb *>(arg);
	if ((rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE) && rt_clone_change(rtb, rt, nullptr) != 2)
		rt_delete(rtb, rt);
}

void walk_clones(struct rtb *rtb, void (*cb)(void *, struct rtentry *))
{
	rtb->rtb_flags |= RTBF_IP_WALK;
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_CLONES, RN_NO_OWNER, 0, cb, rtb, 0);
	rtb->rtb_flags &= (uint16_t)~RTBF_IP_WALK;
}

int ip6_rttable_delete(struct rtb *rtb)
{
	const uint32_t perm = (rtb->rtb_options & IP_RTB_MCAST_ROUTES) ? 4 : 2;
	const bool walking = (rtb->rtb_flags & RTBF_IP_WALK) != 0;
	if (rtb->rtb_ops && rtb->rtb_clones && !rnh_is_replicated() && !walking)
		walk_clones(rtb, stale_clone_cb);
	if (rtb->rtb_routes - rtb->rtb_clones - rtb->rtb_ifclones != perm || walking)
		return EBUSY;
	if (rtb->rtb_ops && (rtb->rtb_clones || rtb->rtb_ifclones)) {
		walk_clones(rtb, remove_clone_cb);
		if (rtb->rtb_clones == 0 && rtb->rtb_ifclones == 0 && rtb->rtb_routes != perm)
			panic("ip6_rttable_op: %d routes left in table %s after clone removal; permanent routes: %d\n",
			    (int)rtb->rtb_routes, rtb->rtb_name, (int)perm);
	}
	if (rtb->rtb_refcnt != 0)
		return EBUSY;
	free_defaddr(rtb);
	return 0;
}

int ip6_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t def_nh_type)
{
	switch (op) {
	case IF_OP_ADD:
		return ip6_rttable_add(rtb, flags, def_nh_type);
	case IF_OP_DELETE:
		return ip6_rttable_delete(rtb);
	default:
		return EOPNOTSUPP;
	}
}

void ip6_tables_sysinit(void *)
{
	if (rt_table_ops[AF_INET6_FAMILY].alloc)
		return;
	rt_table_register(AF_INET6_FAMILY, rt_table_alloc, ip6_rttable_op, nullptr, nullptr);
	for (const struct builtin_table &d : ip6_rtb) {
		if (d.needs_resvd && rt_table_id_resvd_n() < d.needs_resvd)
			continue;
		struct rt_table_req r;
		memset(&r, 0, sizeof(r));
		r.af = AF_INET6_FAMILY;
		r.id = d.id;
		r.type = 12;
		r.name = d.name;
		r.namelen = (uint32_t)strlen(d.name) + 1;
		r.options = IP_RTB_MCAST_ROUTES;
		r.options_present = 1;
		r.hdr_private = d.id != 0;
		struct rtb *t = nullptr;
		if (rt_table_request(IF_OP_ADD, &r, &t, nullptr) != 0 || t == nullptr)
			panic("%s - table init failed for rtb %d", "ip6_init", d.id);
		if (d.internal)
			t->rtb_flags |= RTBF_IP_INTERNAL;
	}
}

} // namespace

int ip6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out)
{
	*out = nullptr;
	if (rtb == nullptr && type != NH_TABLE)
		return ENOENT;
	switch (type) {
	case NH_DISCARD:
	case NH_REJECT:
	case NH_RECEIVE:
	case NH_MCAST_RE:
	case NH_MDISCARD:
	case NH_PROHIBIT:
		return rt_table_getnh(rtb, type, out);
	case NH_TABLE: {
		struct rtb *target = rt_table_get(AF_INET6_FAMILY, tid);
		if (target == nullptr)
			return ENOENT;
		if (target->rtb_table_nh) {
			*out = target->rtb_table_nh;
			return 0;
		}
		struct ifl_t *ifl = ifl_local_find(target->rtb_id);
		struct iff_t *iff = ifl ? iff_find(ifl, AF_INET6_FAMILY) : nullptr;
		if (iff == nullptr)
			return ENOENT;
		*out = rnh_table_alloc(target, iff, index);
		if (*out == nullptr) {
			log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", "ip6_getnh", index,
			    target->rtb_name);
			return ENOMEM;
		}
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

SYSINIT(ip6_tables, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, ip6_tables_sysinit, nullptr);
