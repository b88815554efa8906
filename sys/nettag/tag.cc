// The MPLS domain (family 37): its one raw protocol, whose sockets cannot be
// made; start-up of the label core; the MPLS route tables with their
// permanent next hops and default route; the three input queues and their
// dispatch protocol; the "net.tag" knobs and the traffic counters.
#include "sys/nettag/tag.h"

#include "sys/net/netisr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/raw_cb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

MALLOC_DEFINE(M_TAGNH, "tagnh", "label next hops");

uint32_t tagstat[TAGS_NCOUNTERS];
int tag_debug;
int tag_rnh_tree_replace;
int tag_b2_mode;
int tag_mpls_ttl_checksum = 1;
int tag_icmp_label_switch;
int tag_decrement_ttl = 1;
int tag_icmpreply = 1;
int tag_max_intr_pkts = 50;
uint32_t tagqmaxlen = 200;
struct ifqueue tagintrQ, tagfragQ, tagttlQ;

SYSCTL_DECL(_net);
SYSCTL_NODE(_net, OID_AUTO, tag, CTLFLAG_RW, nullptr, "TAG Protocol Family");
SYSCTL_INT(_net_tag, OID_AUTO, tag_debug, CTLFLAG_RW, &tag_debug, 0, "Enable MPLS debug tracing");
SYSCTL_INT(_net_tag, OID_AUTO, rnh_tree_replace, CTLFLAG_RD, &tag_rnh_tree_replace, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, b2_mode, CTLFLAG_RW, &tag_b2_mode, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, mpls_ttl_checksum, CTLFLAG_RW, &tag_mpls_ttl_checksum, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, icmp_label_switch, CTLFLAG_RW, &tag_icmp_label_switch, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, decrement_ttl, CTLFLAG_RW, &tag_decrement_ttl, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, icmpreply, CTLFLAG_RW, &tag_icmpreply, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, intr_Q_drops, CTLFLAG_RD, &tagintrQ.ifq_drops, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, intr_Q_maxlen, CTLFLAG_RW, &tagintrQ.ifq_maxlen, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, ttl_Q_drops, CTLFLAG_RD, &tagttlQ.ifq_drops, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, ttl_Q_maxlen, CTLFLAG_RW, &tagttlQ.ifq_maxlen, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, frag_Q_drops, CTLFLAG_RD, &tagfragQ.ifq_drops, 0, "");
SYSCTL_UINT(_net_tag, OID_AUTO, frag_Q_maxlen, CTLFLAG_RW, &tagfragQ.ifq_maxlen, 0, "");
SYSCTL_INT(_net_tag, OID_AUTO, tag_max_intr_pkts, CTLFLAG_RW, &tag_max_intr_pkts, 0, "");

extern struct domain tagdomain;

namespace {

struct netisr_handler tag_nh;

// Route procedures: the table next hops and TLV information; keys are 52
// bits of an 8-byte string with no address offset.
const struct route_procs tag_route_procs = {
	nullptr, nullptr, nullptr, tag_getnh, rtb_tlv_info, nullptr, nullptr, 0, (uint16_t)TAG_KEY_BITS, nullptr,
	nullptr,
};

// Permanent next-hop slots (rtb_perm_nh_types): 3 discard, 5 reject, 2 receive.
constexpr int SLOT_RECV = 2;
constexpr int SLOT_DISCARD = 3;
constexpr int SLOT_REJECT = 5;

bool nonroot(const struct socket *so) { return so->so_cred != nullptr && so->so_cred->cr_uid != 0; }

void tag_usr_abort(struct socket *so)
{
	if (auto *rp = static_cast<struct rawcb *>(so->so_pcb)) {
		soisdisconnected(so);
		raw_detach(rp);
	}
}

int tag_usr_attach(struct socket *so, int, struct thread *) { return nonroot(so) ? EACCES : EOPNOTSUPP; }

void tag_usr_detach(struct socket *so)
{
	if (nonroot(so))
		return;
	if (auto *rp = static_cast<struct rawcb *>(so->so_pcb))
		raw_detach(rp);
}

int tag_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
    struct thread *)
{
	int e = nonroot(so) ? EACCES : (addr == nullptr || so->so_pcb == nullptr) ? EINVAL : 0;
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return e;
}

int tag_usr_sense(struct socket *so, struct stat *)
{
	return nonroot(so) ? EACCES : so->so_pcb == nullptr ? EINVAL : 0;
}

int tag_usr_shutdown(struct socket *so)
{
	if (nonroot(so))
		return EACCES;
	if (so->so_pcb == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

int tag_control(void) { return 0; }

int tag_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return tag_control(); }

// No label socket can be made; what one would ask of it is refused.
int tag_usr_disconnect(struct socket *) { return EOPNOTSUPP; }
int tag_usr_accept(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int tag_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int tag_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }
int tag_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }
int tag_usr_peeraddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }
int tag_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }
int tag_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }
int tag_usr_sockaddr(struct socket *, struct sockaddr **) { return EOPNOTSUPP; }

int tag_ctloutput(struct socket *, struct sockopt *)
{
	panic("tag_ctloutput");
	return 0;
}

void tag_ctlinput(int, struct sockaddr *, void *) {}
void tag_slowtimo(void) {}

struct pr_usrreqs tag_usrreqs = {
	.pru_leading = {},
	.pru_abort = tag_usr_abort,
	.pru_accept = tag_usr_accept,
	.pru_attach = tag_usr_attach,
	.pru_bind = tag_usr_bind,
	.pru_connect = tag_usr_connect,
	.pru_connect2 = nullptr,
	.pru_control = tag_usr_control,
	.pru_detach = tag_usr_detach,
	.pru_disconnect = tag_usr_disconnect,
	.pru_listen = tag_usr_listen,
	.pru_peeraddr = tag_usr_peeraddr,
	.pru_rcvd = tag_usr_rcvd,
	.pru_rcvoob = tag_usr_rcvoob,
	.pru_send = tag_usr_send,
	.pru_sense = tag_usr_sense,
	.pru_shutdown = tag_usr_shutdown,
	.pru_sockaddr = tag_usr_sockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = nullptr,
};

struct protosw tagsw[] = {
	{ .pr_type = SOCK_RAW, .pr_domain = &tagdomain, .pr_protocol = 0, .pr_flags = PR_ATOMIC | PR_ADDR,
		.pr_input = nullptr, .pr_output = nullptr, .pr_ctlinput = tag_ctlinput, .pr_ctloutput = tag_ctloutput,
		.pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = tag_slowtimo,
		.pr_drain = nullptr, .pr_usrreqs = &tag_usrreqs },
};

// The first MPLS table: id 0, "default", of the logical router "null".
constinit const struct rt_table_req tag_rtb = {
	.op = 0, .id = 0, .af = AF_MPLS_FAMILY, .type = (int8_t)254, .flags = 192, .change_mask = 0, .options = 0,
	.options_present = 1, .table_nh_index = 0, .def_rt_flags = 0, .def_rt_nh_type = 0, .lrid = 0, .lrnamelen = 0,
	.lrname = nullptr, .rep_words = {}, .rep_ext = nullptr, .namelen = sizeof("default"), .name = "default",
};

void queue_init(struct ifqueue *q, const char *name)
{
	q->ifq_maxlen = 1000 * tagqmaxlen;
	q->ifq_maxpkts = tagqmaxlen;
	mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
}

int add_failed(struct rtb *rtb, int e)
{
	rt_table_delete_all_perm_nh(rtb);
	return e;
}

} // namespace

struct domain tagdomain = {
	.dom_family = AF_MPLS_FAMILY,
	.dom_name = "tag-domain",
	.dom_init = tag_init,
	.dom_destroy = nullptr,
	.dom_externalize = nullptr,
	.dom_dispose = nullptr,
	.dom_protosw = tagsw,
	.dom_protoswNPROTOSW = &tagsw[1],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 48,
	.dom_maxrtkey = 29,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(tag);

void tag_init(void)
{
	tag_nhinit();
	// ICMP errors about labelled packets ask the label layer their way
	icmp_tag_route = tag_icmp_route;
	icmp_tag_send = tag_icmp_send;
	icmp6_tag_route = tag_icmp6_route;
	icmp6_tag_send = tag_icmp_send;
	rnh_comp_tag_send_chain = tag_send_nh_chain;
	tag_comp_procs_init();
	if (rt_table_ops[AF_MPLS_FAMILY].alloc == nullptr)
		rt_table_register(AF_MPLS_FAMILY, rt_table_alloc, tag_rttable_op, nullptr, nullptr);
	struct rt_table_req r = tag_rtb;
	struct rtb *t = nullptr;
	if (rt_table_get(AF_MPLS_FAMILY, 0) == nullptr) {
		int e = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
		if (e != 0 || t == nullptr)
			panic("%s() rt_table_request failed, err=%u\n", "tag_init", (unsigned)(e ? e : ENOMEM));
	}
	queue_init(&tagintrQ, "tag_intrq");
	queue_init(&tagfragQ, "tag_fraqQ");
	queue_init(&tagttlQ, "tag_ttlQ");
	tag_nh = netisr_legacy_handler("tag", tagintr, NETISR_TAG, tagqmaxlen, 0);
	tag_nh.nh_policy = NETISR_POLICY_GIANT;
	tag_nh.nh_flags = NETISR_FLAG_LEGACY | NETISR_FLAG_RATELIMIT;
	netisr_register(&tag_nh);
}

int tag_rttable_op(struct rtb *rtb, int op, uint8_t def_flags, uint8_t def_kind)
{
	if (op == IF_OP_DELETE)
		return rtb->rtb_routes == 1 && rtb->rtb_refcnt == 0 ? 0 : EBUSY;
	if (op != IF_OP_ADD)
		return EOPNOTSUPP;
	const int8_t type = rtb->rtb_type;
	if ((type != 0 && type != -2 && type != 4) || (rtb->rtb_options & ~0xdu))
		return EINVAL;
	struct ifl_t *ifl = ifl_local_find(rtb->rtb_id);
	if (ifl == nullptr) {
		log(LOG_ERR, "%s(): adding route-table %u (%s) without a local ifl \n", "tag_rttable_op", rtb->rtb_id,
		    rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(ifl, AF_MPLS_FAMILY);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding route-table %u (%s) without a local family \n", "tag_rttable_op",
		    rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	iff->iff_procs = &tagnull_procs;
	static const struct {
		int slot;
		rnh_output_t output;
	} perm[] = { { SLOT_DISCARD, tag_discard_output }, { SLOT_REJECT, tag_reject_output },
		{ SLOT_RECV, tag_recv_output } };
	for (const auto &p : perm) {
		struct rnh_t **slot = rtb_perm_nh_slot(rtb, p.slot);
		if (*slot != nullptr)
			continue;
		*slot = rt_table_rnh_perm_alloc(iff, p.output, rtb_perm_nh_types[p.slot],
		    rtb_perm_nh_index_to_use(rtb, p.slot));
		if (*slot == nullptr)
			return add_failed(rtb, ENOMEM);
		if (p.slot == SLOT_DISCARD)
			(*slot)->rnh_flags |= 0x1;
		(*slot)->rnh_rtb_index = rtb->rtb_id;
	}
	if (def_kind != RNH_DISCARD && def_kind != RNH_LOCAL && def_kind != 9 && def_kind != RNH_TABLE)
		return add_failed(rtb, EINVAL);
	struct rnh_t *def_nh = nullptr;
	if (tag_getnh(rtb, def_kind, 0, null_ifl_idx, &def_nh) != 0 || def_nh == nullptr)
		return add_failed(rtb, EINVAL);
	rtb->rtb_procs = &tag_route_procs;
	struct rtentry *def = rt_alloc(0, nullptr, 5, 0, def_flags & RTF_STATS, def_nh, nullptr);
	if (def == nullptr)
		return add_failed(rtb, ENOMEM);
	if (int e = rn_init(rtb, rtb->rtb_id == 0 ? 1 : 0, def); e != 0) {
		rt_free(def);
		return add_failed(rtb, e);
	}
	if (rt_rts_hooks.rt_ifstate_attach)
		rt_rts_hooks.rt_ifstate_attach(def, rtb->rtb_af, 0);
	return 0;
}

int tag_getnh(struct rtb *rtb, uint8_t kind, uint32_t nh_index, uint16_t table_id, struct rnh_t **out)
{
	*out = nullptr;
	switch (kind) {
	case RNH_DISCARD:
	case RNH_LOCAL:
	case 9:
		return rtb != nullptr ? rt_table_getnh(rtb, kind, out) : ENOENT;
	case RNH_TABLE: {
		struct rtb *target = rt_table_get(AF_MPLS_FAMILY, table_id);
		if (target == nullptr)
			return ENOENT;
		if (target->rtb_table_nh != nullptr) {
			*out = target->rtb_table_nh;
			return 0;
		}
		if (rtb == nullptr || !(rtb->rtb_flags & 0x80))
			return EOPNOTSUPP;
		struct ifl_t *ifl = ifl_local_find(target->rtb_id);
		struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_MPLS_FAMILY) : nullptr;
		if (iff == nullptr)
			return ENOENT;
		*out = rnh_table_alloc(target, iff, nh_index);
		if (*out == nullptr) {
			log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", "tag_getnh",
			    nh_index, target->rtb_name);
			return ENOMEM;
		}
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

int tag_discard_output(struct rnh_t *, void *mv, int flags)
{
	TAG_DEBUG("tag-discard-output");
	tagstat[TAGS_NO_ROUTE]++;
	m_freem(static_cast<struct mbuf *>(mv));
	return 0;
}

int tag_reject_output(struct rnh_t *nh, void *mv, int flags)
{
	return tag_reject_output_flags(nh, static_cast<struct mbuf *>(mv), 0);
}

// A rejected labelled IPv4 packet is answered with host unreachable once
// its stack is gone and its header proves sound.
int tag_reject_output_flags(struct rnh_t *, struct mbuf *m, int flags)
{
	TAG_DEBUG("tag-reject-output");
	tagstat[TAGS_NO_ROUTE]++;
	if ((flags & TAG_OF_LABELLED) && !(m->m_flags & 0x100)) {
		for (;;) {
			if (m->m_len < 20 && (m = m_pullup(m, m->m_pkthdr.len < 20 ? m->m_pkthdr.len : 20)) == nullptr)
				return 0;
			if (m->m_len < (int)sizeof(struct tag_shim)) {
				m_freem(m);
				return EHOSTUNREACH;
			}
			bool bos = shim_bos(mtod(m, const struct tag_shim *));
			m_adj(m, (int)sizeof(struct tag_shim));
			if (bos)
				break;
		}
		if (m->m_len < 20 && (m = m_pullup(m, m->m_pkthdr.len < 20 ? m->m_pkthdr.len : 20)) == nullptr)
			return 0;
		const uint8_t *ip = mtod(m, const uint8_t *);
		const int hlen = (ip[0] & 0xf) * 4;
		if (m->m_len >= 20 && (ip[0] >> 4) == 4 && hlen >= 20 && tag_icmpreply &&
		    (m->m_len >= hlen || (m = m_pullup(m, hlen)) != nullptr) &&
		    in_cksum_buf(mtod(m, const uint8_t *), hlen) == 0) {
			icmp_error(m, 3, 1, 0, 0, nullptr, 0);
			return EHOSTUNREACH;
		}
		if (m == nullptr)
			return EHOSTUNREACH;
	}
	m_freem(m);
	return EHOSTUNREACH;
}
