// The tap device and discard sampling. The engines send up what they did
// not forward only while someone wants it: the counts of mismatch
// listeners, sampling requests and tap units make the mode every engine is
// told through system-configuration item 1.
#include "sys/netpfe/ifmedia/if_pfe_tap.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/sysconf.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

// Runs one pseudo device, its single unit 0, and the handling of packets the engines hand up
// through it. A boot hook fills the system-configuration vectors, while the module's attach step
// creates the device and hooks mismatch registration. From then on unit adds and deletes,
// registrations and set requests move the listener counts and mark the configuration item, and
// rt_msg_discard_sample turns the counts into the mode byte for a peer. On the packet side
// if_pfe_tap_input owns the buffer it is given: multicast is checked against its route's expected
// unit, and a rejected frame is answered to its sender.
MALLOC_DECLARE(M_IFLOGICAL);

struct ifd_t if_pfe_tap_ifd;
// One count for each listener kind. if_pfe_tap_listeners is their sum, so code that changes one
// must change the other by the same amount.
uint32_t if_pfe_tap_type_listeners[TAP_LISTENER_TYPES];
uint32_t if_pfe_tap_listeners;

namespace {

constexpr uint32_t IFD_REQ_MASK = 0xe688ac06, IFD_REQ_MASK_REP = 0xe68bac0f;
// Each compare mask is its request mask plus 0x300. A request cannot set those two bits, but a
// device that has one set differs from the request and loses it in the change.
constexpr uint32_t IFD_CMP_MASK = 0xe688af06, IFD_CMP_MASK_REP = 0xe68baf0f;
constexpr uint32_t IFL_REQ_MASK = 0xf99fadd6, IFL_REQ_MASK_REP = 0xf9ffbddf;
constexpr uint16_t IFD_DEV_UP = 0x2;
constexpr uint32_t RTF_FRR_IFLIST = 0x800000;
constexpr uint16_t ETHERTYPE_VLAN = 0x8100, ETHERTYPE_IP = 0x0800, ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8_t TTP_PROTO_TAP_IPV4 = 2, TTP_PROTO_TAP_IPV6 = 6, TTP_PROTO_TAP_REJECT = 35;
constexpr uint8_t IPPROTO_TCP_NUM = 6;

bool replica(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// The first want bytes whole and on a word boundary, as the IP layers read
// them (an Ethernet header of 14 bytes leaves them off it); null, the
// packet freed, when it is shorter or no buffer could be had.
struct mbuf *header_up(struct mbuf *m, int want)
{
	// The test is on the whole packet's length, not the first buffer's: a long packet split over
	// several buffers is still good and is joined below.
	if (m->m_pkthdr.len < want) {
		m_freem(m);
		return nullptr;
	}
	// m_copyup and m_pullup both free the chain when they fail and may return a new head, so
	// callers must replace their pointer with the result and must not free after null.
	if (reinterpret_cast<uintptr_t>(mtod(m, uint8_t *)) & 3)
		return m_copyup(m, want, 0);
	return m->m_len < want ? m_pullup(m, want) : m;
}

void mark_changed(void) { sysconf_mark(SYSCONF_TAP_DISCARD_SAMPLE); }

// The SNMP id a device or unit change takes: only the interface daemons
// (routing-socket ids 7 and 12) name it.
bool snmp_changes(uint32_t have, uint32_t want)
{
	const uint32_t sender = rts_ifstate_sender_rtsid();
	if (sender != 7 && sender != 12)
		return false;
	// A zero from sender 7 counts as a change even when the id is zero already, so it is announced
	// again; the same request from sender 12 is not.
	return (want == 0 && sender == 7) || want != have;
}

uint64_t unit_speed(const struct ifl_req *lr, const struct ifd_t *ifd)
{
	// A rate of 0 means none was asked for; the unit then takes the device's speed, which the
	// attach step sets to all ones.
	return lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg, uint32_t mask)
{
	const struct ifl_req *lr = arg->lreq;
	auto *ifl = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (ifl == nullptr)
		return ENOMEM;
	ifl->ifl_subunit = 0;
	ifl->ifl_flags = lr->ifl_flags & mask;
	ifl->ifl_snmp_id = lr->snmp_id;
	ifl->ifl_index = lr->index;
	ifl->ifl_aux_id = lr->aux_id;
	ifl->ifl_bandwidth = unit_speed(lr, ifd);
	ifl->ifl_dev = ifd;
	// Until the attach succeeds the unit belongs to this function, which frees it on failure. The
	// listener is counted afterwards, so a failed add leaves the engines' mode as it was.
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 1); e != 0) {
		free(ifl, M_IFLOGICAL);
		return e;
	}
	arg->result = ifl;
	if_pfe_tap_add_listener(TAP_LISTENER_UNIT);
	return 0;
}

int unit_change(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifl_req *lr, uint32_t mask)
{
	uint32_t bits = 0;
	// The masked request replaces the unit's whole flag word; no old bit is carried over, unlike
	// the device's flags in if_pfe_tap_ifdconfig.
	const uint32_t flags = lr->ifl_flags & mask;
	if (flags != ifl->ifl_flags) {
		ifl->ifl_flags = flags;
		bits |= 0x1;
	}
	if (snmp_changes(ifl->ifl_snmp_id, lr->snmp_id)) {
		ifl->ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	const uint64_t speed = unit_speed(lr, ifd);
	if (speed != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = speed;
		bits |= 0x40;
	}
	// The bits gathered above go out in one notice: 0x1 for flags, 0x20 for the SNMP id, 0x40 for
	// bandwidth. A request that changes nothing sends none.
	if (bits != 0)
		ifl_change(ifl, bits);
	return 0;
}

// Whether the packet reached the kernel on a unit its route does not
// expect. A fast-reroute route names its incoming units in its next hop's
// list; another, in its reverse-path list when it has one, else by its
// next hop's unit.
bool arrived_elsewhere(const struct rtentry *rt, uint32_t arrival)
{
	const struct rnh_t *nh = rt->rt_nh.get();
	if (rt->rt_flags & RTF_FRR_IFLIST)
		return iflt_check_frr_ifl_mismatch(nh, arrival) != 0;
	if (const struct rnh_t *rpf = rt->rt_nhiflist.get(); rpf != nullptr && rpf->rnh_type == RNH_IFLIST)
		return iflt_check_frr_ifl_mismatch(rpf, arrival) != 0;
	// A route without a next hop expects no unit at all, so its packets count as arrived
	// elsewhere.
	return nh == nullptr || nh->rnh_ifl_index != arrival;
}

// The end of a multicast tap packet whose route is known.
void route_check(struct rtentry *rt, struct mbuf *m, uint8_t af)
{
	if (rt == nullptr) {
		rtr_stats[RTR_STAT_TAP_NO_ROUTE]++;
		m_freem(m);
		return;
	}
	// The arrival unit is the one recorded in the packet header. The packet stays this function's
	// after the notice, and both branches end in the free below.
	if (arrived_elsewhere(rt, m->m_pkthdr.rcvidx)) {
		(void)if_mismatch_notify(af, m);
	} else {
		rtr_stats[RTR_STAT_TAP_MATCH]++;
	}
	m_freem(m);
}

void input_ipv4(struct mbuf *m)
{
	rtr_stats[RTR_STAT_TAP_IN]++;
	if ((m = header_up(m, sizeof(struct ip))) == nullptr)
		return;
	const struct ip *ip = mtod(m, const struct ip *);
	const uint32_t dst = be32dec(&ip->ip_dst.s_addr);
	if (!IN_MULTICAST(dst) || dst <= INADDR_MAX_LOCAL_GROUP) {
		rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE]++;
		m_freem(m);
		return;
	}
	route_check(ip_rtlookup(1, ip, m->m_pkthdr.rcvidx, 0, nullptr), m, AF_INET_FAMILY);
}

void input_ipv6(struct mbuf *m)
{
	rtr_stats[RTR_STAT_TAP_IN]++;
	// 40 bytes is the fixed IPv6 header; the destination address starts at its byte 24.
	if ((m = header_up(m, 40)) == nullptr)
		return;
	const uint8_t *h = mtod(m, const uint8_t *);
	// the multicast scope alone decides: node-, link-local and reserved go
	const uint8_t scope = h[24 + 1] & 0x0f;
	// The scope is the low half of the address's second byte: ff02::5 has scope 2 and is dropped,
	// ff05::2 has scope 5 and is looked up.
	if (scope <= 2) {
		rtr_stats[RTR_STAT_TAP_NOT_ELIGIBLE]++;
		m_freem(m);
		return;
	}
	route_check(ip6_rtlookup(1, reinterpret_cast<const struct ip6_hdr *>(h), m->m_pkthdr.rcvidx, nullptr), m,
	    AF_INET6_FAMILY);
}

// A rejected frame: its sender is told, by a reset for TCP when the code
// asks for one, else by an unreachable.
void input_reject(struct mbuf *m)
{
	struct m_tag *t = m_tag_find(m, PACKET_TAG_TAP_REJECT, nullptr);
	if (t == nullptr) {
		m_freem(m);
		return;
	}
	const uint8_t code = *static_cast<const uint8_t *>(m_tag_data(t));
	uint8_t eh[18];
	// The header is copied out instead of pulled up because it is about to be cut off; a frame too
	// short for it fails the copy and is dropped.
	if (m_copydata_nopanic(m, 0, 14, eh) != 0) {
		m_freem(m);
		return;
	}
	int hlen = 14;
	uint16_t type = be16dec(eh + 12);
	// One VLAN tag is stepped over: the real type then lies at byte 16 and 18 bytes are cut. A
	// second tag leaves a type that matches neither protocol, and the frame is freed.
	if (type == ETHERTYPE_VLAN) {
		if (m_copydata_nopanic(m, 0, 18, eh) != 0) {
			m_freem(m);
			return;
		}
		hlen = 18;
		type = be16dec(eh + 16);
	}
	m_adj(m, hlen);
	if (type == ETHERTYPE_IP) {
		if ((m = header_up(m, sizeof(struct ip))) == nullptr)
			return;
		const struct ip *ip = mtod(m, const struct ip *);
		// Codes above 15 ask for a reset. With code 16 a TCP packet gets the reset and a UDP
		// packet an unreachable with code 1; code 3 goes out unchanged for both.
		if (ip->ip_p == IPPROTO_TCP_NUM && code > 15)
			(void)tcp_sendreset(m, 20);
		else
			(void)icmp_error(m, ICMP_UNREACH, code > 15 ? 1 : code, 0, 0, nullptr, 0);
		return;
	}
	if (type == ETHERTYPE_IPV6) {
		if ((m = header_up(m, 40)) == nullptr)
			return;
		// Byte 6 is the next-header field, so TCP is recognised when it follows the fixed header
		// directly; behind an extension header the answer is an unreachable.
		if (mtod(m, const uint8_t *)[6] == IPPROTO_TCP_NUM && code > 4)
			(void)tcp_sendreset(m, 40);
		else
			icmp6_error(m, ICMP6_DST_UNREACH, code, 0);
		return;
	}
	m_freem(m);
}

void if_pfe_tap_init(void *)
{
	sysconf_rts_get_vector[SYSCONF_TAP_SLOT] = if_pfe_tap_discard_sample_get;
	sysconf_rts_set_vector[SYSCONF_TAP_SLOT] = if_pfe_tap_discard_sample_set;
	pfe_sysconf_vector[SYSCONF_TAP_SLOT] = rt_msg_discard_sample;
}

} // namespace

struct moduledata if_pfe_tap_mod = { "if_pfe_tap", if_pfe_tap_modevent, reinterpret_cast<void *>(if_pfe_tap_attach) };

int if_pfe_tap_modevent(struct module *, int event, void *attach)
{
	return modevent_load_once("if_pfe_tap", event, attach);
}

int if_pfe_tap_attach(void)
{
	struct ifd_t *ifd = &if_pfe_tap_ifd;
	memset(ifd, 0, sizeof(*ifd));
	strlcpy(ifd->ifd_name, "tap", sizeof(ifd->ifd_name));
	ifd->ifd_index = TAP_IFD_INDEX;
	ifd->ifd_devflags = 1;
	ifd->ifd_flags = 2;
	ifd->ifd_media.ifm_speed = ~0ull;
	ifd->ifd_media.ifm_mtu = ~0u;
	ifd->ifd_media.ifm_kind = 2;
	ifd->ifd_media.ifm_type = 1;      // the SNMP type: other
	ifd->ifd_media.ifm_link = 255;
	ifd->ifd_media.ifm_fpc_slot = 255;
	// The handlers must be in place before ifd_attach makes the device known, since configuration
	// can reach it from then on.
	ifd->ifd_ifdconfig = if_pfe_tap_ifdconfig;
	ifd->ifd_iflconfig = if_pfe_tap_iflconfig;
	ifd->ifd_iffconfig = if_pfe_tap_iffconfig;
	if (ifd_attach(ifd) != 0)
		panic("if_pfe_tap_attach");
	rts_ifmmregister_callback = if_pfe_tap_ifmismatch_register;
	return 0;
}

void if_pfe_tap_add_listener(uint32_t type)
{
	// An unknown kind changes no count. Kind 0 goes into its own count and the total but has no
	// part in the mode.
	if (type < TAP_LISTENER_TYPES) {
		if_pfe_tap_type_listeners[type]++;
		if_pfe_tap_listeners++;
	}
	mark_changed();
}

void if_pfe_tap_remove_listener(uint32_t type)
{
	// A removal without a matching add is ignored; the unsigned counts would otherwise wrap and
	// hold the engines in a sampling mode.
	if (type < TAP_LISTENER_TYPES && if_pfe_tap_type_listeners[type] != 0) {
		if_pfe_tap_type_listeners[type]--;
		if_pfe_tap_listeners--;
	}
	mark_changed();
}

void if_pfe_tap_ifmismatch_register(int op)
{
	if (op == 0)
		if_pfe_tap_add_listener(TAP_LISTENER_SAMPLE);
	else
		if_pfe_tap_remove_listener(TAP_LISTENER_SAMPLE);
}

uint8_t if_pfe_tap_discard_sample_mode(void)
{
	// With one unit and five sampling listeners the mode is 2; once the unit is deleted it falls
	// back to 1.
	if (if_pfe_tap_type_listeners[TAP_LISTENER_UNIT] != 0)
		return 2;
	return if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE] != 0 ? 1 : 0;
}

void if_pfe_tap_discard_sample_set(const struct rts_sysconf_msg_rec *req)
{
	// the mastership machinery owns the count while it is in charge
	if (qzv_kernel_caps[QZV_CAP_PMASTER] || qzv_kernel_caps[QZV_CAP_PBACKUP])
		return;
	const uint32_t want = req->v6, have = if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE];
	if (want == have)
		return;
	if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE] = want;
	// The request carries the new count itself, not a step. The unsigned difference also works
	// downwards: from 3 to 1 it wraps to 2^32 - 2, which lowers the total by 2.
	if_pfe_tap_listeners += want - have;
	mark_changed();
}

int if_pfe_tap_discard_sample_get(struct rts_sysconf_msg_rec *reply, struct mbuf **)
{
	reply->v6 = if_pfe_tap_type_listeners[TAP_LISTENER_SAMPLE];
	return 0;
}

int rt_msg_discard_sample(struct pfe_peer_t *peer)
{
	if (!peer_need_send(peer, PFE_MSG_TYPE_RT, PFE_RT_MSG_DISCARD_SAMPLE, 255, 0, 0))
		return 0;
	auto *body = static_cast<uint8_t *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_RT, PFE_RT_MSG_DISCARD_SAMPLE, TAP_DISCARD_SAMPLE_MSG_LEN));
	if (body == nullptr)
		return ENOMEM;
	memset(body, 0, TAP_DISCARD_SAMPLE_MSG_LEN);
	// The mode is read when the message is built, so several changes before a send reach the peer
	// as the latest state.
	body[0] = if_pfe_tap_discard_sample_mode();
	return peer_send(peer, body);
}

int if_pfe_tap_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	if (op != IFR_CHANGE)
		return EOPNOTSUPP;
	const auto *req = static_cast<const struct ifd_req *>(varg);
	if (req == nullptr)
		return EINVAL;
	if (req->nitems != 0)
		return ENOTTY;
	const bool rep = replica();
	const uint32_t take = rep ? IFD_REQ_MASK_REP : IFD_REQ_MASK, cmp = rep ? IFD_CMP_MASK_REP : IFD_CMP_MASK;
	const uint32_t want = req->dev_flags & take;
	uint32_t bits = 0;
	if (want != (ifd->ifd_flags & cmp)) {
		// The device's up bit mirrors the down flag inverted and is touched just when that flag
		// flips.
		if ((want ^ ifd->ifd_flags) & IFD_F_DOWN) {
			if (want & IFD_F_DOWN)
				ifd->ifd_devflags &= (uint16_t)~IFD_DEV_UP;
			else
				ifd->ifd_devflags |= IFD_DEV_UP;
		}
		// Bits outside the compare mask belong to the kernel and survive the request.
		ifd->ifd_flags = want | (ifd->ifd_flags & ~cmp);
		bits |= 0x2;
	}
	if (snmp_changes(ifd->ifd_snmp_id, req->snmp_id)) {
		ifd->ifd_snmp_id = req->snmp_id;
		bits |= 0x20;
	}
	if (bits != 0)
		ifd_change(ifd, bits);
	return 0;
}

int if_pfe_tap_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	const struct ifl_req *lr = arg != nullptr ? arg->lreq : nullptr;
	// The unit number comes from the request, else from the existing unit, else it is 0; any
	// number but 0 is refused.
	const uint32_t unit = lr != nullptr ? lr->unit : ifl != nullptr ? ifl->ifl_subunit : 0;
	if (unit != 0)
		return EINVAL;
	const uint32_t mask = replica() ? IFL_REQ_MASK_REP : IFL_REQ_MASK;
	switch (op) {
	case IFR_ADD:
		return lr != nullptr ? unit_add(ifd, arg, mask) : EINVAL;
	case IFR_CHANGE:
		return lr != nullptr && ifl != nullptr ? unit_change(ifd, ifl, lr, mask) : EINVAL;
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		// The count drops first, then the unit is detached, and the free comes last because the
		// detach still works on it.
		if_pfe_tap_remove_listener(TAP_LISTENER_UNIT);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 1);
		free(ifl, M_IFLOGICAL);
		return 0;
	default:
		return 0;
	}
}

int if_pfe_tap_iffconfig(struct ifd_t *, struct iff_t *, int, void *) { return EPROTONOSUPPORT; }

void if_pfe_tap_input(uint8_t proto, struct mbuf *m)
{
	if (m == nullptr)
		return;
	switch (proto) {
	case TTP_PROTO_TAP_IPV4:
		input_ipv4(m);
		return;
	case TTP_PROTO_TAP_IPV6:
		input_ipv6(m);
		return;
	case TTP_PROTO_TAP_REJECT:
		input_reject(m);
		return;
	default:
		m_freem(m);
		return;
	}
}

SYSINIT(if_pfe_tap_vectors, SI_SUB_PSEUDO, SI_ORDER_MIDDLE, if_pfe_tap_init, nullptr);
// Ahead of the level's last modules: its fixed index is one a device whose
// index is allocated ("mtun") would otherwise take first.
DECLARE_MODULE(if_pfe_tap, if_pfe_tap_mod, SI_SUB_PSEUDO, SI_ORDER_MIDDLE);
