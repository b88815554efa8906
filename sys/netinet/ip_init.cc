// The IPv4 domain: its protocol switch, the start-up of the family
// (ip_init), and the family part of every IPv4 route table: permanent next
// hops and routes, the default-address record, the route procedures and
// the next hops a table hands out.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/tree/itable.h"
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_vnode_pkt_rec.h"
#include "sys/netinet/ip_mnh.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/uma.h"

// Output routines of the permanent next hops that their own code provides
// (see ip_standin.cc for what stands in until it does).
int in_bmcast_output(struct rnh_t *nh, void *m, int flags);
int in_mdiscard_output(struct rnh_t *nh, void *m, int flags);
int ip_input(struct rnh_t *nh, void *m, int flags);

struct protosw inetsw[INETSW_ROWS] = {
	{ 0, &inetdomain, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ip_init, nullptr, ip_slowtimo,
	    ip_drain, &nousrreqs },
	{ SOCK_DGRAM, &inetdomain, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, udp_input, nullptr, udp_ctlinput,
	    udp_ctloutput, nullptr, udp_init, nullptr, nullptr, nullptr, &udp_usrreqs },
	{ SOCK_STREAM, &inetdomain, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, tcp_input,
	    nullptr, tcp_ctlinput, tcp_ctloutput, nullptr, tcp_init, nullptr, tcp_slowtimo, tcp_drain, &tcp_usrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_RAW, PR_ATOMIC | PR_ADDR, rip_input, nullptr, nullptr, rip_ctloutput,
	    nullptr, rip_init, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_ICMP, PR_ATOMIC | PR_ADDR | PR_LASTHDR, icmp_input, nullptr, nullptr,
	    rip_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_IGMP, PR_ATOMIC | PR_ADDR | PR_LASTHDR, igmp_input, nullptr, nullptr,
	    rip_ctloutput, nullptr, igmp_init, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_RSVP, PR_ATOMIC | PR_ADDR | PR_LASTHDR, rip_input, nullptr, nullptr,
	    rip_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_ESP, PR_ATOMIC | PR_ADDR, esp4_input, nullptr, es_ipsec_ctlinput, nullptr,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &nousrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_AH, PR_ATOMIC | PR_ADDR, ah4_input, nullptr, es_ipsec_ctlinput, nullptr,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &nousrreqs },
	{ SOCK_RAW, &inetdomain, IPPROTO_TTP, PR_ATOMIC, ip_ttp_input, nullptr, nullptr, nullptr, nullptr,
	    nullptr, nullptr, nullptr, nullptr, &nousrreqs },
#define IN_SPARE                                                                              \
	{ 0, &inetdomain, PROTO_SPACER, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, \
	    nullptr, nullptr, nullptr, &nousrreqs }
	IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE, IN_SPARE,
#undef IN_SPARE
	{ SOCK_RAW, &inetdomain, 0, PR_ATOMIC | PR_ADDR, rip_input, nullptr, nullptr, rip_ctloutput, nullptr,
	    nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
};

struct domain inetdomain = {
	AF_INET, "internet", nullptr, nullptr, nullptr, nullptr, inetsw, &inetsw[INETSW_ROWS], nullptr,
	in_inithead, nullptr, 32, 16, nullptr, nullptr,
};
DOMAIN_SET(inet);

uint8_t ip_protox[IPPROTO_MAX];

int (*ip_platform_rtb_hook)(int, uint32_t, uint16_t);
int (*ip_platform_nhrequest_hook)(struct iff_t *, void *, uint8_t);
int (*ip_platform_dependent)(struct mbuf *, struct rnh_t *);
struct m_tag *(*ip_output_platform_dependent_pfe_tag_handler)(struct mbuf *, struct rtb *, struct rtentry *, int, void *,
    int);
void (*ip_fragment_platform_dependent_pfe_tag_handler)(struct mbuf *, int, int, const void *);
int (*ip_cmsg_platform_dependent_pfe_tag_handler)(const void *, struct mbuf *, struct mbuf *, const void *, int);

uint32_t rtclone_max_limit = 1000000;
uint32_t rtclone_soft_limit = 800000;

struct ip_inq option_Q, mismatch_Q, icmp_Q, splnet_Q, splfwd_Q;
void *ipopt_swi_cookie, *ipfwd_swi_cookie, *ipmismatch_swi_cookie;
struct mtx ipqlock;
int maxnipq;
int maxfragsperpacket;
struct uma_zone *ipq_zone;
uint16_t ip_id;
struct mtx rmx_mtx;
struct itable32 *in_mtable;

struct netisr_handler ip_nh = {
	"ip", ipintr, nullptr, nullptr, nullptr, NETISR_IP, 1000, NETISR_POLICY_FLOW, { 0 }, { nullptr },
	NETISR_FLAG_RATELIMIT, { 0 }, 500,
};

const struct route_procs ip_route_procs = {
	ip_ifmulticast, in_mgroup_proc, ip_prefix, ip_getnh, rtb_tlv_info, nullptr, nullptr,
	(uint16_t)__builtin_offsetof(struct sockaddr_in, sin_addr), 32, nullptr, nullptr,
};

constinit const struct iff_procs_t ipnull_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_nhrequest }, { IFFP_IFAREQUEST, in_ifalrequest }, { IFFP_NHFREE, ip_nhfree },
});

namespace {

// Next-hop kinds as the permanent slots use them.
constexpr uint8_t NH_DISCARD = 0, NH_REJECT = 1, NH_RECEIVE = 9, NH_BCAST = 11, NH_MCAST_RE = 12,
		  NH_MDISCARD = 14, NH_TABLE = 15, NH_PROHIBIT = 16, NH_MULTICAST = 10, NH_IFLIST = 19;

// The permanent next hops in slot order (the table layer keeps their
// types in rtb_perm_nh_types).
const rnh_output_t perm_output[RTB_PERM_NHS] = {
	in_bmcast_output, in_bmcast_output, in_recv_nh_output, discard_output,
	in_mdiscard_output, in_reject_nh_output, ip_input, in_reject_nh_output,
};

// 0.0.0.0/32 always; the rest on tables that carry multicast routes.
constexpr struct ip_perm_route ip_perm_routes[4] = {
	{ { 0, 0, 0, 0 }, 32, 3 },
	{ { 224, 0, 0, 0 }, 4, 4 },
	{ { 224, 0, 0, 1 }, 32, 0 },
	{ { 255, 255, 255, 255 }, 32, 1 },
};

constexpr int8_t ip_table_kinds[3] = { 0, 4, -2 };

constexpr struct ip_builtin_table ip_rtb[5] = {
	{ 0, "default", false, 0 },
	{ 1, "__corvant_private1__", true, 0 },
	{ 2, "__corvant_private2__", false, 0 },
	{ 36735, "__corvant_private3__", true, 4 },
	{ 36736, "__corvant_private4__", true, 5 },
};

const struct ip_rtb_family ip_family = {
	AF_INET, "ip_rttable_op", "%s() %d routes left in table %s after clone removal; permanent routes: %d\n",
	ip_table_kinds, 3, perm_output, ip_perm_routes, 1, 4, sizeof(struct ip_rtb_ctx), &ip_route_procs,
	&ipnull_procs, ip_getnh, "ip_getnh", ip_multirt_output,
};

// The products whose engines take the IPv4 packet tags.
constexpr uint8_t pfe_tag_products[][2] = {
	{ 52, 62 }, { 64, 70 }, { 72, 74 }, { 79, 79 }, { 92, 92 }, { 102, 106 }, { 110, 110 },
	{ 118, 118 }, { 127, 127 }, { 139, 139 },
};

void ip_init_queue(struct ip_inq *q, uint32_t maxlen, uint32_t maxbytes, uint32_t rate,
    const char *mtxname)
{
	q->ifq_maxlen = maxlen;
	q->ifq_maxbytes = maxbytes;
	q->ifq_rate = rate;
	if (mtxname)
		mtx_init(&q->ifq_mtx, mtxname, nullptr, MTX_DEF);
}

void ip_init_tables(void)
{
	rt_table_register(AF_INET, rt_table_alloc, ip_rttable_op, nullptr, nullptr);
	rtclone_soft_limit = rtclone_max_limit * 80 / 100;
	ip_rtb_add_builtins(AF_INET, 4, ip_rtb, 5, "ip_init");   // kind 4: keyed by the destination
}

void ip_init_protox(void)
{
	struct protosw *raw = pffindproto(AF_INET, IPPROTO_RAW, SOCK_RAW);
	if (raw == nullptr)
		panic("%s(): could not find rawip protocol switch table", "ip_init");
	memset(ip_protox, (int)(raw - inetsw), sizeof(ip_protox));
	for (struct protosw *pr = inetdomain.dom_protosw; pr < inetdomain.dom_protoswNPROTOSW; pr++)
		if (inetdomain.dom_family == AF_INET && pr->pr_protocol != 0 && pr->pr_protocol != IPPROTO_RAW &&
		    pr->pr_protocol < IPPROTO_MAX)
			ip_protox[pr->pr_protocol] = (uint8_t)(pr - inetsw);
}

} // namespace

int ip_l3output_required(struct mbuf *m, struct rnh_t *nh)
{
	const struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	const struct ifd_t *ifd = iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_media.ifm_porttype == 0 || m == nullptr || m->m_len < (int)sizeof(struct ip))
		return 0;
	if (mtod(m, const struct ip *)->ip_p != IPPROTO_ICMP)
		m->m_flags |= TTP_MF_L3;
	return 0;
}

void ip_init_platform_tags(void)
{
	bool tags = ip_product_has_pfe_tags(qzv_product_type);
	ip_platform_dependent = tags ? ip_l3output_required : nullptr;
	ip_output_platform_dependent_pfe_tag_handler = tags ? usp_add_update_pfe_tag : nullptr;
	ip_fragment_platform_dependent_pfe_tag_handler = tags ? usp_add_update_pfe_tag_in_ip_frag : nullptr;
	ip_cmsg_platform_dependent_pfe_tag_handler = tags ? usp_parse_cmsg_to_pfe_tag : nullptr;
}

bool ip_product_has_pfe_tags(uint32_t product_type)
{
	for (const auto &r : pfe_tag_products)
		if (product_type >= r[0] && product_type <= r[1])
			return true;
	return false;
}

void ip_init(void)
{
	mnh_output_register(AF_INET_FAMILY, ip_multirt_output);
	if_svc_hooks.in_mcast_check_iff = in_mcast_check_iff;
	vn_inet_hooks = { vn_initialize_pkt_rec, vn_un_initialize_pkt_rec, vn_in_ifa_listener, vn_in_create_pkt_record,
		vn_in_match_pkt_rec };
	rnh_comp_mcast_output_register(AF_INET_FAMILY, ip_mc_comp_output);
	ip_init_tables();
	ip_init_protox();

	mtx_init(&ipqlock, "ipqlock", nullptr, MTX_DEF);
	maxnipq = nmbclusters / 128;
	maxfragsperpacket = 16;
	ipq_zone = uma_zcreate("ipq", sizeof(struct ipq), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	maxnipq_update();

	struct timeval tv;
	getmicrouptime(&tv);
	ip_id = (uint16_t)((uint32_t)tv.tv_sec ^ (uint32_t)tv.tv_usec);
	mtx_init(&ip_id_mtx, "ip_id_mtx", nullptr, MTX_DEF);

	ip_init_queue(&option_Q, 200, 200000, 0, nullptr);
	ip_init_queue(&mismatch_Q, 200, 200000, 0, nullptr);
	ip_init_queue(&splnet_Q, 1000, 1000000, 500, nullptr);
	ip_init_queue(&splfwd_Q, 1000, 1000000, 0, nullptr);
	ip_init_queue(&icmp_Q, 50, 50000, 0, nullptr);

	mtx_init(&rmx_mtx, "route metrics", nullptr, MTX_DEF);
	in_rttimo(nullptr);
	// the IPv6 domain's start-up is to arm this; until it exists, here
	in6_age_pmtus(nullptr);

	ip_nh.nh_qlimit = 1000;
	ip_nh.nh_batch = 500;
	netisr_register(&ip_nh);

	mtx_init(&option_Q.ifq_mtx, "option_inq", nullptr, MTX_DEF);
	mtx_init(&mismatch_Q.ifq_mtx, "mismatch_inq", nullptr, MTX_DEF);
	mtx_init(&icmp_Q.ifq_mtx, "icmp_inq", nullptr, MTX_DEF);
	mtx_init(&splfwd_Q.ifq_mtx, "splfwd_inq", nullptr, MTX_DEF);

	struct itable_params p;
	memset(&p, 0, sizeof(p));
	in_mtable = itable32_create(&p);
	if (in_mtable == nullptr)
		panic("Could not create in_mtable");

	ip_init_platform_tags();

	EVENTHANDLER_REGISTER(nmbclusters_change, ipq_zone_change, nullptr, 10000);

	if (swi_add(nullptr, "ipopt", swi_ipopt, nullptr, 3, 0, &ipopt_swi_cookie) != 0)
		panic("Could not start options handling thread");
	if (swi_add(nullptr, "ipfwd", swi_ipfwd, nullptr, 1, 0, &ipfwd_swi_cookie) != 0)
		panic("Could not start forwarding thread");
	if (swi_add(nullptr, "ipmismatch", swi_ipmismatch, nullptr, 4, 0, &ipmismatch_swi_cookie) != 0)
		panic("Could not start mismatch handling thread");
}

// Route tables are made by the table layer, not by the domain.
int in_inithead(void **, int)
{
	return 1;
}

int ip_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t def_nh_type)
{
	switch (op) {
	case IF_OP_ADD:
		return ip_rttable_family_add(&ip_family, rtb, flags, def_nh_type);
	case IF_OP_DELETE: {
		// The table's per-peer TCP segment sizes go with it.
		(void)tcpmss_rtb_aux_delete(rtb->rtb_lrid, 2, rtb->rtb_name);
		int e = ip_rttable_family_delete(&ip_family, rtb);
		if (e == 0 && ip_platform_rtb_hook)
			ip_platform_rtb_hook(IF_OP_DELETE, rtb->rtb_l3domain, rtb->rtb_id);
		return e;
	}
	default:
		return EOPNOTSUPP;
	}
}

void ip_delete_perm(void *, struct rtentry *rt)
{
	if (rt_rts_hooks.rt_ifstate_detach && rt->rt_ifstate)
		rt_rts_hooks.rt_ifstate_detach(rt, 0);
	rt->rt_ifstate = nullptr;
	rt_free(rt);
}

namespace {

void free_defaddr(struct rtb *rtb)
{
	if (rtb->rtb_af_data) {
		free(rtb->rtb_af_data, M_RTABLE);
		rtb->rtb_af_data = nullptr;
	}
}

// Undoes a half-made family part: the record, the permanent next hops and,
// once the tree exists, the tree with its routes.
int add_failed(struct rtb *rtb, bool tree, int error)
{
	free_defaddr(rtb);
	rt_table_delete_all_perm_nh(rtb);
	if (tree && rtb->rtb_ops)
		rtb->rtb_ops->rn_free(rtb, ip_delete_perm, rtb);
	return error;
}

bool add_perm_route(struct rtb *rtb, const struct ip_perm_route &p)
{
	struct rnh_t *nh = *rtb_perm_nh_slot(rtb, p.slot);
	return nh != nullptr && rt_add(rtb, p.plen, p.addr, 0, RTT_PERM, 0, 0, nh, nullptr) != nullptr;
}

bool kind_ok(const struct ip_rtb_family *f, int8_t kind)
{
	for (int i = 0; i < f->nkinds; i++)
		if (f->kinds[i] == kind)
			return true;
	return false;
}

void stale_clone_cb(void *arg, struct rtentry *rt)
{
	if (rt->rt_type == RTT_CLONE && rt->rt_clone_refs == 0)
		rt_delete(static_cast<struct rtb *>(arg), rt);
}

void remove_clone_cb(void *arg, struct rtentry *rt)
{
	auto *rtb = static_cast<struct rtb *>(arg);
	// the clone's owner lets go of it first (a socket clone's metrics)
	if ((rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE) && rt_clone_change(rtb, rt, nullptr) != 2)
		rt_delete(rtb, rt);
}

void walk_clones(struct rtb *rtb, void (*cb)(void *, struct rtentry *))
{
	rtb->rtb_flags |= RTBF_IP_WALK;
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_CLONES, RN_NO_OWNER, 0, cb, rtb, 0);
	rtb->rtb_flags &= (uint16_t)~RTBF_IP_WALK;
}

} // namespace

int ip_rttable_family_add(const struct ip_rtb_family *f, struct rtb *rtb, uint8_t flags, uint8_t def_nh_type)
{
	if (!kind_ok(f, rtb->rtb_type) || (rtb->rtb_options & ~IP_RTB_FLAGS_MASK))
		return EINVAL;
	struct ifl_t *ifl = ifl_local_find(rtb->rtb_id);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl \n", f->op_name, rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(ifl, f->af);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family \n", f->op_name, rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	if (iff->iff_procs == nullptr && f->null_procs != nullptr)
		iff->iff_procs = f->null_procs;
	for (int k = 0; k < RTB_PERM_NHS; k++) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, k);
		if (*slot || f->perm_output[k] == nullptr)
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, f->perm_output[k], rtb_perm_nh_types[k], rtb_perm_nh_index_to_use(rtb, k));
		if (*slot == nullptr)
			return add_failed(rtb, false, ENOMEM);
		if (rtb_perm_nh_types[k] == NH_DISCARD)
			(*slot)->rnh_flags |= 0x1;
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	if (rtb->rtb_af_data == nullptr) {
		rtb->rtb_af_data = malloc(f->ctx_size, M_RTABLE, M_NOWAIT | M_ZERO);
		if (rtb->rtb_af_data == nullptr)
			return add_failed(rtb, false, ENOMEM);
	}
	struct rnh_t *def_nh = nullptr;
	if ((def_nh_type != NH_DISCARD && def_nh_type != NH_REJECT && def_nh_type != NH_RECEIVE &&
		def_nh_type != NH_PROHIBIT) ||
	    f->getnh(rtb, def_nh_type, 0, rtb->rtb_id, &def_nh) != 0 || def_nh == nullptr)
		return add_failed(rtb, false, EINVAL);
	rtb->rtb_procs = f->procs;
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
	int n = (rtb->rtb_options & IP_RTB_MCAST_ROUTES) ? f->nroutes : f->nroutes_always;
	for (int i = 0; i < n; i++)
		if (!add_perm_route(rtb, f->routes[i]))
			return add_failed(rtb, true, ENOMEM);
	return 0;
}

int ip_rttable_family_delete(const struct ip_rtb_family *f, struct rtb *rtb)
{
	const uint32_t perm = 1 + (uint32_t)((rtb->rtb_options & IP_RTB_MCAST_ROUTES) ? f->nroutes : f->nroutes_always);
	const bool walking = (rtb->rtb_flags & RTBF_IP_WALK) != 0;
	if (rtb->rtb_ops && rtb->rtb_clones && !rnh_is_replicated() && !walking)
		walk_clones(rtb, stale_clone_cb);
	if (rtb->rtb_routes - rtb->rtb_clones - rtb->rtb_ifclones != perm || walking)
		return EBUSY;
	if (rtb->rtb_ops && (rtb->rtb_clones || rtb->rtb_ifclones)) {
		walk_clones(rtb, remove_clone_cb);
		if (rtb->rtb_clones == 0 && rtb->rtb_ifclones == 0 && rtb->rtb_routes != perm)
			panic(f->leftover_panic, f->op_name, (int)rtb->rtb_routes, rtb->rtb_name, (int)perm);
	}
	if (rtb->rtb_refcnt != 0)
		return EBUSY;
	free_defaddr(rtb);
	return 0;
}

int ip_rtb_getnh(const struct ip_rtb_family *f, struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid,
    struct rnh_t **out)
{
	*out = nullptr;
	if (rtb == nullptr && type != NH_TABLE)
		return ENOENT;
	switch (type) {
	case NH_BCAST:
		if (f->perm_output[1] == nullptr)
			return EOPNOTSUPP;
		return rt_table_getnh(rtb, type, out);
	case NH_DISCARD:
	case NH_REJECT:
	case NH_RECEIVE:
	case NH_MCAST_RE:
	case NH_MDISCARD:
	case NH_PROHIBIT:
		return rt_table_getnh(rtb, type, out);
	case NH_TABLE: {
		struct rtb *target = rt_table_get(f->af, tid);
		if (target == nullptr)
			return ENOENT;
		if (target->rtb_table_nh) {
			*out = target->rtb_table_nh;
			return 0;
		}
		struct ifl_t *ifl = ifl_local_find(target->rtb_id);
		struct iff_t *iff = ifl ? iff_find(ifl, f->af) : nullptr;
		if (iff == nullptr)
			return ENOENT;
		*out = rnh_table_alloc(target, iff, index);
		if (*out == nullptr) {
			log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", f->getnh_name,
			    index, target->rtb_name);
			return ENOMEM;
		}
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void ip_rtb_add_builtins(uint8_t af, int8_t kind, const struct ip_builtin_table *tables, int n, const char *fn)
{
	for (int i = 0; i < n; i++) {
		const struct ip_builtin_table &d = tables[i];
		if (d.needs_resvd && rt_table_id_resvd_n() < d.needs_resvd)
			continue;
		struct rt_table_req r;
		memset(&r, 0, sizeof(r));
		r.af = af;
		r.id = d.id;
		r.type = kind;
		r.name = d.name;
		r.namelen = (uint32_t)strlen(d.name) + 1;
		r.options = IP_RTB_MCAST_ROUTES;
		r.options_present = 1;
		r.hdr_private = d.id != 0;
		struct rtb *t = nullptr;
		if (rt_table_request(IF_OP_ADD, &r, &t, nullptr) != 0 || t == nullptr)
			panic("%s() - table init failed for rtb %d", fn, d.id);
		if (d.internal)
			t->rtb_flags |= RTBF_IP_INTERNAL;
	}
}

int ip_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out)
{
	return ip_rtb_getnh(&ip_family, rtb, type, index, tid, out);
}

int ip_rtb_nhrequest(const struct ip_rtb_family *f, struct iff_t *iff, void *arg)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(arg);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->type == NH_MULTICAST) {
		if (f->mnh_output == nullptr)
			return EOPNOTSUPP;
		return mnh_mnhrequest(a->index, a->selector == 1 ? 1 : 0, const_cast<void *>(a->members), a->out,
		    a->rtb != nullptr ? a->rtb->rtb_lrid : 0, f->mnh_output, f->af);
	}
	if (a->type == NH_IFLIST) {
		auto *list = static_cast<struct iflist *>(const_cast<void *>(a->members));
		return iflt_nhrequest(a->index, list != nullptr ? 1 : 0, list, a->out,
		    a->rtb != nullptr ? a->rtb->rtb_lrid : 0);
	}
	if (a->selector != 0)
		return EINVAL;
	if (ip_platform_nhrequest_hook)
		return ip_platform_nhrequest_hook(iff, arg, f->af);
	return f->getnh(a->rtb, a->type, a->index, iff ? iff->iff_rtbid : 0, a->out);
}

int in_nhrequest(struct iff_t *iff, void *arg, uint32_t) { return ip_rtb_nhrequest(&ip_family, iff, arg); }

int ip_nhfree(struct iff_t *, void *arg, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(arg);
	switch (nh->rnh_type) {
	case 2:
	case 7:
		rnh_free(nh);
		return 0;
	case NH_TABLE:
		rnh_table_free(nh);
		return 0;
	case NH_MULTICAST:
		ip_mnhfree(nh);
		return 0;
	case 13:
		in_mgroup_free(nh);
		return 0;
	case 3: case 4: case 5: case NH_IFLIST: case 20: case 22:
		// kinds whose own release is not in this kernel
		log(LOG_ERR, "%s: no release for next hop type %u\n", "ip_nhfree", nh->rnh_type);
		return EOPNOTSUPP;
	default:
		panic("ip_nhfree: bad next hop type %u", nh->rnh_type);
	}
}

int ip_ifmulticast(struct rtb *, struct iff_t *iff, int op)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	uint16_t &refs = iff->iff_ifl->ifl_in_mcast_refs;
	iff_proc_t filter = iff->iff_procs ? iff->iff_procs->slot[IFF_PROC_MFILTER] : nullptr;
	if (op == IF_OP_DELETE) {
		if (refs == 0)
			panic("ip_ifmulticast no references");
		if (refs > 1 || filter == nullptr) {
			refs--;
			return 0;
		}
	} else if (refs != 0 || filter == nullptr) {
		refs++;
		return 0;
	}
	static const uint8_t all_groups[4] = { 224, 0, 0, 0 };
	struct ip_mfilter_args a = { 4, all_groups };
	int e = filter(iff, &a, (uint32_t)op);
	if (e != 0)
		return e;
	refs = op == IF_OP_DELETE ? 0 : 1;
	igmp_ifchange(iff);
	return 0;
}

void ipq_zone_change(void *)
{
	if (maxnipq > 0 && maxnipq < nmbclusters / 32) {
		maxnipq = nmbclusters / 32;
		maxnipq_update();
	}
}

namespace {

int sysctl_netinet_net_queue_maxlen(SYSCTL_HANDLER_ARGS)
{
	u_int qlimit;
	netisr_getqlimit(&ip_nh, &qlimit);
	int v = (int)qlimit;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v <= 0)
		return EINVAL;
	return netisr_setqlimit(&ip_nh, (u_int)v);
}

int sysctl_netinet_net_queue_drops(SYSCTL_HANDLER_ARGS)
{
	uint64_t drops;
	netisr_getqdrops(&ip_nh, &drops);
	int v = (int)drops;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v != 0)
		return EINVAL;
	netisr_clearqdrops(&ip_nh);
	return 0;
}

} // namespace

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_IP, ip, CTLFLAG_RW, nullptr, "IP");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, net_Q_maxlen, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_netinet_net_queue_maxlen, "I", "Maximum size of the IP input queue");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, net_Q_drops, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
    sysctl_netinet_net_queue_drops, "I", "Number of packets dropped from the IP input queue");

// The routing engine's own input queues: the byte limit and the packets
// refused.
#define IP_INQ_SYSCTLS(q, what)                                                                               \
	SYSCTL_UINT(_net_inet_ip, OID_AUTO, q##_maxlen, CTLFLAG_RW, &q.ifq_maxbytes, 0,                        \
	    "Maximum bytes in the " what " queue");                                                            \
	SYSCTL_UINT(_net_inet_ip, OID_AUTO, q##_drops, CTLFLAG_RD, &q.ifq_drops, 0,                            \
	    "Number of packets dropped from the " what " queue")
IP_INQ_SYSCTLS(option_Q, "IP options");
IP_INQ_SYSCTLS(splfwd_Q, "IP forwarding");
IP_INQ_SYSCTLS(mismatch_Q, "IP route mismatch");
IP_INQ_SYSCTLS(icmp_Q, "ICMP");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, net_Q_rate, CTLFLAG_RW, &splnet_Q.ifq_rate, 0, "Rate of the IP input queue");
