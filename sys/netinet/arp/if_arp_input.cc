// ARP input: frames from the link layers wait on arpintrq until arpintr
// checks them, learns or refreshes the sender as an ARP entry, resolves
// entries that hold packets, and answers requests for the system's own
// addresses.
//
// Locks: the queue's own mutex while a frame is linked or unlinked; the
// entries are changed under the serialisation of the ARP layer (Giant).
#include "sys/netinet/arp/if_arp_input.h"

#include "machine/cpufunc.h"
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sched.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

struct ifqueue arpintrq;
int arp_max_intr_pkts = 600;
int arp_max_run_sched_slot_percent = 75;
int arp_max_intr_usecs;
int arp_passive_learning;
int arp_proxyall;
int arp_proxy_arp_reply_for_default;
int arp_no_proxy_arp_overwrite;
int ipnoneighborlearn;

namespace {

constexpr uint32_t ARP_Q_BYTES = 3000;
constexpr uint32_t ARP_Q_FRAMES = 50;
constexpr uint16_t ARPHRD_ETHER = 1;
constexpr uint16_t ARP_PRO_IP = 0x0800;
constexpr time_t ARP_DUP_LOG_SECS = 60;
// A target whose next hop carries this flag marks the frame with
// PACKET_TAG_ARP_TARGET_MARK for the engines.
constexpr uint16_t ARP_TARGET_NHF_MARK = 0x200;
constexpr int PACKET_TAG_ARP_TARGET_MARK = 114;
// A route whose targets sit behind another unit (or a service) and that
// the system answers for with its own MAC.
constexpr uint32_t ARP_RTF_REMOTE_PROXY = 0x200;
constexpr uint32_t ARP_RTF_REMOTE_ANY_UNIT = 0x400000;

time_t dup_logged_at;
bool dup_logged;

// What the checks of one frame decided.
struct arp_in {
	struct iff_t *iff;
	struct rtb *rtb;
	uint32_t ifl_index;
	uint32_t l2ifl;                    // the bridge member an IRB frame came in on
	uint16_t op;
	uint32_t spa, tpa;                 // host order
	const uint8_t *own_mac;
};

const struct netisr_handler arp_nh = netisr_legacy_handler("arp", arpintr, NETISR_ARP);

void arp_input_sysinit(void *)
{
	arpintrq.ifq_maxlen = ARP_Q_BYTES;
	arpintrq.ifq_maxpkts = ARP_Q_FRAMES;
	mtx_init(&arpintrq.ifq_mtx, "arp_intrq", nullptr, MTX_DEF);
	netisr_register(&arp_nh);
}

bool group_addr(uint32_t a) { return (a >> 28) == 0xe || a == 0xffffffffu; }
bool group_mac(const uint8_t *mac) { return mac[0] & 0x01; }
bool zero_mac(const uint8_t *mac) { return (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0; }

int drop(struct mbuf *m, int counter)
{
	if (counter >= 0)
		arp_stats.c[counter]++;
	m_freem(m);
	return 0;
}

// The link header length of the family (its ARP-offset slot), 14 without one.
int link_hdrlen(struct iff_t *iff, struct mbuf *m)
{
	iff_proc_t slot = iffp_slot(iff, IFFP_ARPOFFSET);
	if (slot == nullptr)
		return ETHER_HDR_LEN;
	struct in_ether_arpoffset_args a = { m, nullptr, 0 };
	int n = slot(iff, &a, 0);
	return n > 0 ? n : ETHER_HDR_LEN;
}


// A known entry heard from again: its rewrite follows the sender's MAC, an
// entry that held packets becomes unicast and sends them in order.
void update_entry(const struct arp_in *a, struct arpnh *an, const uint8_t *sha)
{
	struct rnh_t *nh = &an->an_rnh;
	if (nh->rnh_flags & ARPF_PERM)
		return;
	struct ifl_t *ifl = a->iff->iff_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	arp_nh_remove_from_q(an);
	int changed = 0;
	// an IRB neighbour is recorded behind the member it was last heard on
	if (a->l2ifl != 0 && arp_set_underlying_iflindex(an, a->l2ifl) == IRB_L2IFL_CHANGED)
		changed = 1;
	if (iff_proc_t fn = iffp_slot(a->iff, IFFP_SETREWRITE)) {
		struct in_ether_setrewrite_args sa = { nh, sha, ifd, nullptr, 0 };
		if (int rw = fn(a->iff, &sa, 0))
			changed = rw;
	}
	if (nh->rnh_type == RNH_HOLD) {
		nh->rnh_type = RNH_UNICAST;
		if (arp_driver_nh(a->iff, ARP_DRV_CHANGE, nh) != 0) {
			memset(an->an_l2rewrite, 0, an->an_l2len);
			an->an_l2len = 0;
			nh->rnh_type = RNH_HOLD;
			arp_stats.c[ARPS_DRV_REFUSED]++;
			arp_expire(an, ARPT_Q_RETRY);
			return;
		}
		nh->rnh_output = arp_resolved_output;
		arp_flush(an, 0);
		// the driver heard of it above; the clients still must
		changed = 2;
	}
	arp_expire(an, ARPT_Q_TIMO);
	if (changed) {
		if (changed == 1 && arp_driver_nh(a->iff, ARP_DRV_CHANGE, nh) != 0)
			arp_stats.c[ARPS_DRV_REFUSED]++;
		rnh_selective_change(nh, ifstate_all_clients_mask);
		if (nh->rnh_rt != nullptr)
			arp_rt_mark_changed(nh->rnh_rt, 3);
		if (arp_tag_event != nullptr && nh->rnh_type == RNH_UNICAST)
			arp_tag_event(ARP_TAG_RESOLVED, nh->rnh_index);
	}
}

void vrrp_mac(uint8_t group, uint8_t *mac)
{
	const uint8_t v[ETHER_ADDR_LEN] = { 0x00, 0x00, 0x5e, 0x00, 0x01, group };
	memcpy(mac, v, sizeof(v));
}

// Whether mac is the virtual MAC of a group the family is master of: our
// own frames coming back.
bool own_vrrp_mac(const struct iff_t *iff, const uint8_t *mac)
{
	for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
		if (ifatoia(ifa)->ia_vrrp_state != IN_VRRP_MASTER)
			continue;
		uint8_t v[ETHER_ADDR_LEN];
		vrrp_mac(ifatoia(ifa)->ia_vrrp_group, v);
		if (memcmp(v, mac, sizeof(v)) == 0)
			return true;
	}
	return false;
}

// The address record of the subnet the sender is on; the primary when
// none holds it.
struct ifa_t *sender_ifa(const struct arp_in *a)
{
	struct ifa_t *ifa = in_ifa_subnet_of(a->iff, a->spa, nullptr);
	if (ifa == nullptr)
		ifa = a->iff->iff_primary_ifa != nullptr ? a->iff->iff_primary_ifa : a->iff->iff_addrs;
	return ifa;
}

// A new neighbour on the subnet of the resolve next hop: the entry, or
// null with *why the counter of the refusal (-1 none).
struct arpnh *learn(const struct arp_in *a, struct rnh_t *resolve, const uint8_t *sha, int *why)
{
	*why = -1;
	// Above the cache threshold only a reply to our own request is worth
	// an entry: a burst of requests must not churn the cache.
	if (arp_cache_size_threshold != 0 && arp_cache_size > arp_cache_size_threshold &&
	    (a->op == ARPOP_REQUEST || a->spa == a->tpa)) {
		arp_stats.c[ARPS_OVER_THRESHOLD]++;
		return nullptr;
	}
	if (arp_get_vrrp_aware() && own_vrrp_mac(a->iff, sha)) {
		*why = ARPS_OWN_VRRP_MAC;
		return nullptr;
	}
	if ((a->iff->iff_flags & IFF_F_NO_LEARN) || ipnoneighborlearn)
		return nullptr;
	if (arp_no_proxy_arp_overwrite) {
		struct in_addr s;
		be32enc(&s, a->spa);
		struct rtentry *prt = ip_rtmatch(IP_MATCH_FWD, s, 0, a->rtb);
		if (prt != nullptr && (prt->rt_flags & ARP_RTF_REMOTE_PROXY)) {
			arp_stats.c[ARPS_NO_OVERWRITE]++;
			return nullptr;
		}
	}
	uint8_t addr[4];
	be32enc(addr, a->spa);
	struct rtentry *rt = nullptr;
	struct arpnh *an = nullptr;
	if (arp_rtclone(resolve, a->iff, sender_ifa(a), addr, 0, sha, 0, ARP_RTCLONE_ADD_ROUTE, a->l2ifl, RTT_IFDEST, &rt,
	        &an) != 0) {
		arp_stats.c[ARPS_CLONE_FAIL]++;
		return nullptr;
	}
	arp_expire(an, ARPT_Q_TIMO);
	return an;
}

// An entry on a VRRP address's subnet takes the group. A master's
// neighbours are sent to from the virtual MAC when VRRP awareness is on
// (*vmac), and a reply from that MAC is our own: its counter, else 0.
int vrrp_mark(const struct arp_in *a, struct arpnh *an, const uint8_t *sha, bool *vmac)
{
	*vmac = false;
	auto *ifa = static_cast<struct ifa_t *>(an->an_rnh.rnh_llinfo);
	if (ifa == nullptr || an->an_vrrp_resolved)
		return 0;
	const struct in_ifaddr *ia = ifatoia(ifa);
	if (ia->ia_vrrp_state != IN_VRRP_MASTER && ia->ia_vrrp_state != IN_VRRP_BACKUP)
		return 0;
	an->an_vrrp_resolved = 1;
	an->an_vrrp_group = ia->ia_vrrp_group;
	if (an->an_rnh.rnh_rt != nullptr)
		arp_rt_mark_changed(an->an_rnh.rnh_rt, 1);
	if (ia->ia_vrrp_state != IN_VRRP_MASTER || !arp_get_vrrp_aware())
		return 0;
	uint8_t v[ETHER_ADDR_LEN];
	vrrp_mac(ia->ia_vrrp_group, v);
	if (a->op == ARPOP_REPLY && memcmp(v, sha, sizeof(v)) == 0) {
		log(LOG_DEBUG, "%s: dropping arp reply for vrrp group %d\n", "in_arpinput", (int)ia->ia_vrrp_group);
		return ARPS_OWN_VRRP_MAC;
	}
	*vmac = true;
	return 0;
}

// A master's neighbour, once resolved, is sent to from the virtual MAC.
void vrrp_source(struct arpnh *an)
{
	if (an->an_rnh.rnh_type == RNH_UNICAST && an->an_rnh.rnh_rt != nullptr) {
		arp_vrrp_update_nh(an->an_rnh.rnh_rt);
		arp_rt_mark_changed(an->an_rnh.rnh_rt, 1);
	}
}

void duplicate(const struct arp_in *a, const uint8_t *sha)
{
	arp_stats.c[ARPS_DUP_ADDR]++;
	if (dup_logged && time_uptime - dup_logged_at < ARP_DUP_LOG_SECS)
		return;
	dup_logged = true;
	dup_logged_at = time_uptime;
	char ip[16];
	snprintf(ip, sizeof(ip), "%u.%u.%u.%u", a->spa >> 24, (a->spa >> 16) & 0xff, (a->spa >> 8) & 0xff,
	    a->spa & 0xff);
	log(LOG_ERR,
	    "KERN_ARP_DUPLICATE_ADDR: duplicate IP address %s! sent from address: "
	    "%02x:%02x:%02x:%02x:%02x:%02x (error count = %u)\n",
	    ip, sha[0], sha[1], sha[2], sha[3], sha[4], sha[5], arp_stats.c[ARPS_DUP_ADDR]);
}

// Checks one frame (link header still on it); 0 and the frame stripped to
// its ARP packet, or the counter index it was dropped under (-1: dropped
// before it counts for the run).
int accept(struct mbuf **mp, struct arp_in *a)
{
	struct mbuf *m = *mp;
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	a->iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (a->iff == nullptr || iffp_slot(a->iff, IFFP_ARPOUTPUT) == nullptr)
		return ARPS_NOFAMILY;
	a->ifl_index = ifl->ifl_index;
	a->l2ifl = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_media.ifm_type == IRB_MEDIA_TYPE ? irb_family_hooks.rcv_l2idx(m) : 0;
	int hl = link_hdrlen(a->iff, m);
	int need = hl + 8;
	if (m->m_pkthdr.len < need || (m->m_len < need && (m = *mp = m_pullup(m, need)) == nullptr))
		return ARPS_TOOSHORT;
	const uint8_t *p = mtod(m, const uint8_t *) + hl;
	need += 2 * (p[4] + p[5]);
	if (m->m_pkthdr.len < need || (m->m_len < need && (m = *mp = m_pullup(m, need)) == nullptr))
		return ARPS_TOOSHORT;
	// A replica answers only on its own private and chassis-local families:
	// the others' neighbours are the master's.
	if (rnh_is_replicated() && !(a->iff->iff_kflags & (IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL)))
		return ARPS_NOFAMILY;
	m_adj(m, hl);
	if (a->iff->iff_flags & IFF_F_NO_RESOLVE)
		return ARPS_DISABLED;
	arp_stats.c[ARPS_RECEIVED]++;
	const struct arp_hdr *ah = mtod(m, const struct arp_hdr *);
	if (be16dec(ah->ar_hrd) != ARPHRD_ETHER || be16dec(ah->ar_pro) != ARP_PRO_IP)
		return ARPS_BADTYPE;
	a->op = be16dec(ah->ar_op);
	if (a->op != ARPOP_REQUEST && a->op != ARPOP_REPLY)
		return ARPS_BADOP;
	if (ah->ar_pln != 4)
		return ARPS_BADPLEN;
	if (ah->ar_hln != ETHER_ADDR_LEN)
		return ARPS_BADHLEN;
	if (group_mac(ah->ar_sha))
		return ARPS_MCAST_SHA;
	a->spa = be32dec(ah->ar_spa);
	a->tpa = be32dec(ah->ar_tpa);
	if (group_addr(a->spa) || group_addr(a->tpa))
		return ARPS_BAD_ADDR;
	if (zero_mac(ah->ar_sha))
		return ARPS_ZERO_SHA;
	if (a->op == ARPOP_REPLY && group_mac(ah->ar_tha))
		return ARPS_REPLY_MCAST;
	if (a->op == ARPOP_REPLY && memcmp(ah->ar_tha, ah->ar_sha, ETHER_ADDR_LEN) == 0 && a->spa == a->tpa)
		return ARPS_GRAT_REPLY;
	a->own_mac = in_ether_enaddr_of(a->iff);
	if (a->own_mac != nullptr && memcmp(ah->ar_sha, a->own_mac, ETHER_ADDR_LEN) == 0)
		return ARPS_OWN_SHA;
	a->rtb = arp_iff_rtb(a->iff);
	if (a->rtb == nullptr)
		return ARPS_NOFAMILY;
	return 0;
}

// The local next hop when addr (host order) is one of the system's
// addresses in the table.
struct rnh_t *local_nh(const struct arp_in *a, uint32_t addr)
{
	struct in_addr t;
	be32enc(&t, addr);
	struct rtentry *rt = ip_rtmatch(IP_MATCH_ANY, t, 0, a->rtb);
	return rt != nullptr && rt->rt_plen == 32 && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_LOCAL
	    ? rt->rt_nh
	    : nullptr;
}

// The unit's proxy-ARP mode in force: 1, 2, or 0.
int proxy_mode(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || !(ifl->ifl_flags & IFL_F_PROXY_ARP))
		return 0;
	return (ifl->ifl_arp_opts & IFL_ARP_PROXY_ANY) ? 1 : (ifl->ifl_arp_opts & IFL_ARP_PROXY_REMOTE) ? 2 : 0;
}

bool responds(const struct iff_t *iff)
{
	return iff->iff_ifl != nullptr && (iff->iff_ifl->ifl_arp_opts & IFL_ARP_RESPOND);
}

bool on_unit(const struct rnh_t *nh, uint32_t ifl_index)
{
	return nh != nullptr && nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr &&
	    nh->rnh_iff->iff_ifl->ifl_index == ifl_index;
}

// A published entry of the unit for the target: the MAC it answers with,
// or null.
const uint8_t *published_mac(const struct arp_in *a)
{
	struct rtentry *rt = arp_host_route(a->rtb, a->tpa, a->ifl_index);
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || !arp_is_entry(nh) || !(nh->rnh_flags & ARPF_PUBLISH) ||
	    (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD))
		return nullptr;
	const struct arpnh *an = arpnh_of(nh);
	return an->an_l2len >= an->an_mac_offset + ETHER_ADDR_LEN ? an->an_l2rewrite + an->an_mac_offset : nullptr;
}

// Whether the family sends from its VRRP groups' virtual MACs.
bool vrrp_family(const struct iff_t *iff)
{
	if (!arp_get_vrrp_aware() || iff->iff_media == nullptr || !(iff->iff_state & IFF_STATE_ETHER))
		return false;
	return (static_cast<const struct in_ether_media *>(iff->iff_media)->vrrp_word & IN_ETHER_VRRP_VMAC) != 0;
}

// Whether the unit's proxy-ARP mode answers for the target, with the MAC
// it answers with in mac; the counter of a refusal in *why.
bool proxy_answers(const struct arp_in *a, int mode, bool sender_known, uint8_t *mac, int *why)
{
	*why = mode == 1 ? ARPS_PROXY_ANY_NOANS : ARPS_PROXY_REMOTE_NOANS;
	struct in_addr t;
	be32enc(&t, a->tpa);
	if (mode == 2) {
		// a neighbour of this unit answers for itself
		struct rtentry *h = arp_host_route(a->rtb, a->tpa, a->ifl_index);
		if (h != nullptr && h->rt_nh != nullptr &&
		    (h->rt_nh->rnh_type == RNH_UNICAST || h->rt_nh->rnh_type == IN_NH_BCAST))
			return false;
	}
	struct rtentry *rt = ip_rtmatch(IP_MATCH_ANY, t, 0, a->rtb);
	const struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || !sender_known || nh->rnh_type == RNH_DISCARD || nh->rnh_type == IN_NH_REJECT ||
	    nh->rnh_type == RNH_PROHIBIT || (rt->rt_plen == 0 && !arp_proxy_arp_reply_for_default))
		return false;
	if (mode == 2 && on_unit(nh, a->ifl_index) &&
	    (nh->rnh_type == RNH_RESOLVE || nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD))
		return false;
	// A neighbour of ours not resolved yet is looked for rather than
	// answered for: the virtual router must not claim a live host.
	if (vrrp_family(a->iff) && nh->rnh_iff == a->iff &&
	    (nh->rnh_type == RNH_HOLD || nh->rnh_type == RNH_RESOLVE)) {
		if (nh->rnh_type == RNH_RESOLVE) {
			uint8_t addr[4];
			be32enc(addr, a->tpa);
			struct rtentry *out = nullptr;
			(void)arp_resolve(a->rtb, const_cast<struct rnh_t *>(nh), 32, addr, &out);
		}
		*why = ARPS_VRRP_RESOLVE;
		return false;
	}
	memcpy(mac, a->own_mac, ETHER_ADDR_LEN);
	if (a->iff->iff_flags & IFF_F_UNNUMBERED)
		return true;
	// The sender's subnet decides for a virtual router: its master answers
	// from the group's MAC, a backup leaves the answer to the master.
	struct ifa_t *ifa = in_ifa_subnet_of(a->iff, a->spa, nullptr);
	const uint8_t state = ifa != nullptr ? ifatoia(ifa)->ia_vrrp_state : IN_VRRP_NONE;
	if (state == IN_VRRP_MASTER) {
		vrrp_mac(ifatoia(ifa)->ia_vrrp_group, mac);
		return true;
	}
	if (state == IN_VRRP_BACKUP)
		return false;
	if (state != IN_VRRP_NONE) {
		const struct ifd_t *ifd = a->iff->iff_ifl != nullptr ? a->iff->iff_ifl->ifl_dev : nullptr;
		log(LOG_ERR, "%s: %s  invalid vrrp mastership state\n", "serve_vrrp_arp_request",
		    ifd != nullptr ? ifd->ifd_name : "");
		return false;
	}
	return true;
}

// A target with no host route on the unit but behind a route flagged for
// remote answers: 1 answered with our MAC when it leads off this unit (or
// to any unit, or to a service), -1 when it leads back here, 0 otherwise.
int remote_target(const struct arp_in *a)
{
	if (arp_host_route(a->rtb, a->tpa, a->ifl_index) != nullptr)
		return 0;
	struct in_addr t;
	be32enc(&t, a->tpa);
	struct rtentry *rt = ip_rtmatch(IP_MATCH_FWD, t, 0, a->rtb);
	if (rt == nullptr || !(rt->rt_flags & ARP_RTF_REMOTE_PROXY))
		return 0;
	const struct rnh_t *f = rt_get_final_nexthop(rt, 1, 0, a->rtb, 0);
	if (f == nullptr)
		return 0;
	if ((rt->rt_flags & ARP_RTF_REMOTE_ANY_UNIT) || f->rnh_type == RNH_SERVICE || !on_unit(f, a->ifl_index))
		return 1;
	return -1;
}

// proxyall: a target reached through another family.
bool proxyall_answers(const struct arp_in *a)
{
	struct in_addr t;
	be32enc(&t, a->tpa);
	struct rtentry *rt = ip_rtmatch(IP_MATCH_ANY, t, 0, a->rtb);
	const struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_iff == a->iff)
		return false;
	return nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_DISCARD ||
	    (rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN);
}

void answer(struct mbuf *m, const struct arp_in *a, const uint8_t *mac)
{
	uint8_t ip[4];
	be32enc(ip, a->tpa);
	arp_reply(a->iff, nullptr, m, ip, mac);
}

void process(struct mbuf *m, struct arp_in *a)
{
	const struct arp_hdr *ah = mtod(m, const struct arp_hdr *);
	uint8_t sha[ETHER_ADDR_LEN];
	memcpy(sha, ah->ar_sha, sizeof(sha));
	struct rnh_t *tnh = local_nh(a, a->tpa);
	const bool local = tnh != nullptr;
	const bool probe = a->spa == 0;
	const bool grat = a->op == ARPOP_REQUEST && a->spa == a->tpa;
	const int mode = proxy_mode(a->iff);
	const uint8_t *pub = local ? nullptr : published_mac(a);
	if (tnh != nullptr && (tnh->rnh_flags & ARP_TARGET_NHF_MARK)) {
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_ARP_TARGET_MARK, 0, M_NOWAIT);
		if (t == nullptr) {
			drop(m, ARPS_NOMEM);
			return;
		}
		m_tag_prepend(m, t);
	}
	const int remote = local || pub != nullptr ? 0 : remote_target(a);
	if (remote < 0 && probe) {
		drop(m, ARPS_REMOTE_PROBE);
		return;
	}
	bool sender_known = false;
	if (!probe) {
		struct in_addr s;
		be32enc(&s, a->spa);
		// A sender using one of our addresses is found before its subnet.
		struct rnh_t *snh = local_nh(a, a->spa);
		if (snh == nullptr) {
			struct rtentry *srt = ip_rtmatch(IP_MATCH_IF, s, a->ifl_index, a->rtb);
			snh = srt != nullptr ? srt->rt_nh : nullptr;
		}
		// With the ARP-response option a sender on no subnet of the unit
		// but routed through it is answered, never learnt.
		bool off_subnet = false;
		if (snh == nullptr && responds(a->iff)) {
			struct rtentry *srt = ip_rtmatch(IP_MATCH_FWD, s, 0, a->rtb);
			off_subnet = srt != nullptr && on_unit(srt->rt_nh, a->ifl_index);
		}
		if (snh == nullptr && !off_subnet) {
			drop(m, ARPS_NOT_SUBNET);
			return;
		}
		sender_known = true;
		// Worth an entry: what the system answers for, or learning asked.
		const bool wanted =
		    local || pub != nullptr || remote > 0 || mode != 0 || arp_proxyall || arp_passive_learning;
		struct arpnh *an = nullptr;
		bool vmac = false;
		int why = 0;
		switch (off_subnet ? -1 : snh->rnh_type) {
		case -1:
			break;
		case RNH_RESOLVE:
			if (!wanted) {
				drop(m, ARPS_IGNORED);
				return;
			}
			an = learn(a, snh, sha, &why);
			if (an == nullptr && why >= 0) {
				drop(m, why);
				return;
			}
			if (an != nullptr && (why = vrrp_mark(a, an, sha, &vmac)) != 0) {
				drop(m, why);
				return;
			}
			if (vmac)
				vrrp_source(an);
			break;
		case RNH_UNICAST:
		case RNH_HOLD:
			if (!arp_is_entry(snh)) {
				drop(m, ARPS_BAD_ADDR);
				return;
			}
			if (snh->rnh_type == RNH_HOLD && !local && !grat && !arp_passive_learning) {
				drop(m, ARPS_IGNORED);
				return;
			}
			an = arpnh_of(snh);
			if (mode == 1 && grat && on_unit(snh, a->ifl_index) && snh->rnh_type == RNH_UNICAST) {
				if (an->an_l2len >= an->an_mac_offset + ETHER_ADDR_LEN &&
				    memcmp(an->an_l2rewrite + an->an_mac_offset, sha, ETHER_ADDR_LEN) == 0) {
					drop(m, ARPS_GRAT_SAME_MAC);
					return;
				}
			}
			if (!(snh->rnh_flags & ARPF_PERM) && (why = vrrp_mark(a, an, sha, &vmac)) != 0) {
				drop(m, why);
				return;
			}
			update_entry(a, an, sha);
			if (vmac)
				vrrp_source(an);
			break;
		case IN_NH_LOCAL:
			duplicate(a, sha);
			if (grat && a->own_mac != nullptr) {
				// defend the address
				answer(m, a, a->own_mac);
				return;
			}
			m_freem(m);
			return;
		default:
			drop(m, ARPS_BAD_ADDR);
			return;
		}
	}
	if (a->op == ARPOP_REPLY) {
		drop(m, ARPS_REPLIES_RCVD);
		return;
	}
	if (local && a->own_mac != nullptr) {
		arp_stats.c[ARPS_REQ_ANSWERED]++;
		// a request injected with the mark is counted, not answered
		if (m_tag_find(m, PACKET_TAG_INJECT_MARK, nullptr) != nullptr) {
			m_freem(m);
			return;
		}
		answer(m, a, a->own_mac);
		return;
	}
	if (pub != nullptr) {
		arp_stats.c[ARPS_REQ_ANSWERED]++;
		uint8_t mac[ETHER_ADDR_LEN];
		memcpy(mac, pub, sizeof(mac));
		answer(m, a, mac);
		return;
	}
	if (remote > 0 && a->own_mac != nullptr) {
		arp_stats.c[ARPS_REQ_ANSWERED]++;
		arp_stats.c[ARPS_PROXY]++;
		answer(m, a, a->own_mac);
		return;
	}
	// A neighbour announcing its own address is never answered for: the
	// answer would take the address from it.
	if (a->own_mac != nullptr && !grat && mode != 0) {
		int why = 0;
		uint8_t mac[ETHER_ADDR_LEN];
		if (!proxy_answers(a, mode, sender_known, mac, &why)) {
			drop(m, why);
			return;
		}
		arp_stats.c[mode == 1 ? ARPS_PROXY_ANY : ARPS_PROXY_REMOTE]++;
		answer(m, a, mac);
		return;
	}
	if (a->own_mac != nullptr && !grat && arp_proxyall && !probe) {
		if (!proxyall_answers(a)) {
			drop(m, ARPS_PROXY_ANY_NOANS);
			return;
		}
		arp_stats.c[ARPS_PROXY]++;
		answer(m, a, a->own_mac);
		return;
	}
	drop(m, ARPS_IGNORED);
}

} // namespace

void arp_enqueue(struct mbuf *m)
{
	IF_LOCK(&arpintrq);
	if (ifq_full(&arpintrq)) {
		IF_DROP(&arpintrq);
		IF_UNLOCK(&arpintrq);
		m_freem(m);
		return;
	}
	ifq_enqueue_locked(&arpintrq, m);
	IF_UNLOCK(&arpintrq);
	netisr_dispatch(NETISR_ARP, m);
}

namespace {

// A run may take this share of the scheduler's slice; a percentage
// outside 1..100 goes back to the default before it is used.
void arp_run_budget(void)
{
	if (arp_max_run_sched_slot_percent < 1 || arp_max_run_sched_slot_percent > 100)
		arp_max_run_sched_slot_percent = 75;
	arp_max_intr_usecs = (int)((int64_t)sched_rr_interval() * arp_max_run_sched_slot_percent * tick / 100);
}

int64_t usecs_since(const struct timeval *t0)
{
	struct timeval now;
	microuptime(&now);
	return (int64_t)(now.tv_sec - t0->tv_sec) * 1000000 + (now.tv_usec - t0->tv_usec);
}

} // namespace

void arpintr(struct mbuf *)
{
	int n = 0;
	arp_run_budget();
	struct timeval start;
	microuptime(&start);
	for (;;) {
		IF_LOCK(&arpintrq);
		struct mbuf *m = ifq_dequeue_locked(&arpintrq);
		IF_UNLOCK(&arpintrq);
		if (m == nullptr)
			return;
		struct arp_in a = {};
		int why = accept(&m, &a);
		if (why == ARPS_NOFAMILY || why == ARPS_TOOSHORT) {
			// not counted for the run
			if (m != nullptr)
				drop(m, why);
			else
				arp_stats.c[why]++;
			continue;
		}
		if (why != 0)
			drop(m, why);
		else
			process(m, &a);
		if (++n > arp_max_intr_pkts || usecs_since(&start) > arp_max_intr_usecs) {
			IF_LOCK(&arpintrq);
			struct mbuf *more = arpintrq.ifq_head;
			IF_UNLOCK(&arpintrq);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_ARP;
				restore_interrupts(s);
				netisr_dispatch(NETISR_ARP, more);
			}
			return;
		}
	}
}

void arp_reply(struct iff_t *iff, struct arpnh *, struct mbuf *m, const uint8_t *target_ip, const uint8_t *mac)
{
	if (iff->iff_flags & IFF_F_NO_RESOLVE) {
		m_freem(m);
		return;
	}
	iff_proc_t arpoutput = iffp_slot(iff, IFFP_ARPOUTPUT);
	if (arpoutput == nullptr) {
		m_freem(m);
		return;
	}
	if (m->m_pkthdr.len > (int)sizeof(struct arp_hdr))
		m_adj(m, (int)sizeof(struct arp_hdr) - m->m_pkthdr.len);
	auto *ah = mtod(m, struct arp_hdr *);
	be16enc(ah->ar_op, ARPOP_REPLY);
	memcpy(ah->ar_tha, ah->ar_sha, ETHER_ADDR_LEN);
	memcpy(ah->ar_tpa, ah->ar_spa, 4);
	memcpy(ah->ar_sha, mac, ETHER_ADDR_LEN);
	memcpy(ah->ar_spa, target_ip, 4);
	uint8_t dst[ETHER_ADDR_LEN];
	memcpy(dst, ah->ar_tha, sizeof(dst));
	m->m_flags &= ~M_L2_BCAST;
	arp_stats.c[ARPS_REPLIES_SENT]++;
	struct iffp_arpoutput_args out = { m, ETHER_HDR_LEN, dst };
	arpoutput(iff, &out, 0);
}

SYSINIT(arp_input, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, arp_input_sysinit, nullptr);

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, noneighborlearn, CTLFLAG_RW, &ipnoneighborlearn, 0,
    "Disable Neighbor Address learning");
SYSCTL_DECL(_net_link_ether_inet);
SYSCTL_OPAQUE(_net_link_ether_inet, OID_AUTO, stats, CTLFLAG_RD, &arp_stats, sizeof(arp_stats), "S,arp_stats", "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_max_intr_pkts, CTLFLAG_RW, &arp_max_intr_pkts, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_intr_sched_slot_percent, CTLFLAG_RW, &arp_max_run_sched_slot_percent,
    0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_max_intr_usecs, CTLFLAG_RW, &arp_max_intr_usecs, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_passive_learning, CTLFLAG_RW, &arp_passive_learning, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, proxyall, CTLFLAG_RW, &arp_proxyall, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_proxy_arp_reply_for_default, CTLFLAG_RW,
    &arp_proxy_arp_reply_for_default, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, arp_no_proxy_arp_overwrite, CTLFLAG_RW, &arp_no_proxy_arp_overwrite, 0,
    "");
SYSCTL_UINT(_net_link_ether_inet, OID_AUTO, Q_maxlen, CTLFLAG_RW, &arpintrq.ifq_maxlen, 0, "");
SYSCTL_INT(_net_link_ether_inet, OID_AUTO, Q_drops, CTLFLAG_RD, &arpintrq.ifq_drops, 0, "");
