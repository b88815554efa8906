// The IPv4 input path: every received packet is checked, looked up in the
// route table of its receiving family and handed to the next hop found;
// next hops that deliver locally come back through the dispatch protocol
// (ipintr) to ip_input and the protocol switch.
#include "machine/cpufunc.h"
#include "machine/in_cksum.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_var.h"
#include "sys/net/netisr.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/if/if_vnode.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_var.h"
#include "sys/net/sysconf.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct ipstat_t ipstat;
int ip_ttl_zero_reject = 1;
int ip_defttl = 64;
int ipforwarding = 1;
int ipsendredirects = 1;

namespace {

constexpr int NHIDX_WORD = 0;   // the packet-header word that holds the input next hop
constexpr int IP_MINHLEN = 20;
constexpr int RECV_NH_SLOT = 2, DISCARD_NH_SLOT = 3, LOCAL_NH_SLOT = 6;
constexpr uint64_t IFF_KERNEL_TRANSIT_FILTER = 1ull << 46;   // filter transit packets in the kernel

bool private_table(uint16_t tid) { return tid == 1 || tid == 2 || tid == 36735 || tid == 36736; }

void drop_ref(struct rnh_t *nh)
{
	if (nh != nullptr)
		rnh_ref_drop(nh);
}

struct rnh_t *packet_nh(const struct mbuf *m)
{
	return static_cast<struct rnh_t *>(nhid_lookup_idx(ip_nhidx(m)));
}

} // namespace

struct iff_t *ip_rcv_family(const struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	return ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
}

struct mbuf *ip_nhidx_set(struct mbuf *m, uint32_t idx)
{
	m->m_pkthdr.proto[NHIDX_WORD] = idx;
	return m;
}

uint32_t ip_nhidx(const struct mbuf *m) { return m->m_pkthdr.proto[NHIDX_WORD]; }

struct rtb *ip_iff_rtb(struct iff_t *iff)
{
	if (iff == nullptr)
		return nullptr;
	struct rtb *rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
	if (rtb == nullptr && iff->iff_ifl != nullptr)
		rtb = lr_get_default_rtb(iff->iff_ifl->ifl_lrid, iff->iff_af);
	return rtb;
}

// The machine's checksum routines.
uint16_t in_cksum_mbuf(const struct mbuf *m, int off, int len) { return in_checksum(m, len, off, 0); }

uint16_t in_cksum_buf(const void *p, int len) { return do_cksum(p, len); }

int ip_check_packet(struct rtb *, struct iff_t *iff, struct mbuf **mp, struct ip_pkt_key *key, int *hlenp)
{
	struct mbuf *m = *mp;
	int total = m->m_pkthdr.len;
	if (m->m_len == 0) {
		if ((m = *mp = m_pullup(m, total < 40 ? total : 40)) == nullptr) {
			ipstat.c[IPS_NOPULLUP]++;
			return 1;
		}
	}
	int hlen = IP_MINHLEN, want = IP_MINHLEN;
	uint8_t first = 0;
	if (total < 1) {
		ipstat.c[IPS_TOOSHORT]++;
		goto bad;
	}
	m_copydata(m, 0, 1, &first);
	if (first == 0x45) {
		if (total < IP_MINHLEN) {
			ipstat.c[IPS_TOOSHORT]++;
			goto bad;
		}
	} else {
		if ((first >> 4) != IPVERSION) {
			ipstat.c[IPS_BADVERS]++;
			goto bad;
		}
		hlen = (first & 0x0f) << 2;
		if (hlen < IP_MINHLEN) {
			ipstat.c[IPS_BADHLEN]++;
			goto bad;
		}
		if (total < hlen) {
			ipstat.c[IPS_TOOSHORT]++;
			goto bad;
		}
		want = total < hlen + 4 ? hlen : hlen + 4;
	}
	*hlenp = hlen;
	// A link header of 14 bytes leaves the IPv4 header off its word
	// boundary: it is copied up to one.
	if (reinterpret_cast<uintptr_t>(mtod(m, uint8_t *)) & 3) {
		if ((m = *mp = m_copyup(m, want, 0)) == nullptr) {
			ipstat.c[IPS_NOPULLUP]++;
			return 1;
		}
	} else if (m->m_len < want && (m = *mp = m_pullup(m, want)) == nullptr) {
		ipstat.c[IPS_NOPULLUP]++;
		return 1;
	}
	{
		struct ip *ip = mtod(m, struct ip *);
		if (in_cksum_mbuf(m, 0, hlen) != 0) {
			ipstat.c[IPS_BADSUM]++;
			goto bad;
		}
		int iplen = be16dec(&ip->ip_len);
		if (iplen < hlen) {
			ipstat.c[IPS_BADLEN]++;
			goto bad;
		}
		if (total < iplen) {
			ipstat.c[IPS_TOOSHORT]++;
			goto bad;
		}
		if (total > iplen)
			m_adj(m, iplen - total);
		memset(key, 0, sizeof(*key));
		memcpy(key->len, &ip->ip_len, 2);
		be32enc(key->ifl_index, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0xffffffffu);
		memcpy(key->dst, &ip->ip_dst, 4);
		memcpy(key->src, &ip->ip_src, 4);
		key->proto = ip->ip_p;
		int l4 = iplen - hlen;
		if (l4 > 0)
			m_copydata(m, hlen, l4 < 4 ? l4 : 4, key->l4);
		key->tos = ip->ip_tos;
		memcpy(key->off, &ip->ip_off, 2);
		if (l4 >= 14)
			m_copydata(m, hlen + 13, 1, &key->tcp_flags);
	}
	return 0;
bad:
	m_freem(m);
	*mp = nullptr;
	return 1;
}

struct ip_input_platform_t ip_input_platform;

namespace {

// Devices of the engines that are not a port of a card.
bool ip_pseudo_port_type(uint16_t pt, const char *name)
{
	static constexpr uint16_t pseudo[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
		153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
	for (uint16_t p : pseudo)
		if (p == pt)
			return true;
	return pt == 13 && (strncmp(name, "gr", 2) == 0 || strncmp(name, "ip", 2) == 0 || strncmp(name, "lt", 2) == 0);
}

} // namespace

bool if_nh_is_pfe(const struct rnh_t *nh)
{
	if (nh == nullptr || (nh->rnh_type >= 8 && nh->rnh_type <= 14))
		return false;
	const struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return false;
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	bool slot = pt != 0 && ifd->ifd_media.ifm_fpc_slot != 255;
	if (!slot && !ip_pseudo_port_type(pt, ifd->ifd_name))
		return false;
	return !rnh_is_indr_multirt(nh);
}

namespace {

// One input filter's run: false when the packet is gone. A reroute to a
// table by name carries on in that table.
bool run_input_filter(uint32_t filter, struct mbuf *m, struct iff_t *iff, struct rtb **rtb)
{
	struct dfw_ri_out ri = {};
	int v = in_dfw_match(filter, m, iff, &ri, 0, 1, 1);
	if (v == DFW_ACCEPT)
		return true;
	if (v == DFW_REJECT)
		return false;   // answered and consumed
	if (v == DFW_REROUTE) {
		if (struct rtb *t = in_dfw_reroute_table(&ri, AF_INET)) {
			*rtb = t;
			return true;
		}
	}
	m_freem(m);
	return false;
}

// Queues on one of the input path's own queues and has its handler run;
// a refusal drops the packet's next-hop reference.
void own_queue(struct ip_inq *q, struct mbuf *m, struct rnh_t *nh, void *cookie, void (*handler)(void *))
{
	if (ip_inq_enqueue(q, m) != 0) {
		if (nh != nullptr)
			rnh_ref_drop(nh);
		return;
	}
	ip_inq_run(cookie, handler);
}

// The platform's rate-limit test on a header: when it says so, IPv4
// joins the dispatcher's rate-limited protocols.
bool platform_ratelimit(const struct ip *ip)
{
	if (ip_input_platform.ratelimit == nullptr || !ip_input_platform.ratelimit(ip))
		return false;
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	netratelimit |= 1u << NETISR_IP;
	restore_interrupts(s);
	return true;
}

// The input filter of the loopback family of the receiving table (of the
// default table when it has none), for tables other than the private
// ones: 0 delivers, 1 the packet is gone.
int loopback_input_filter(struct mbuf *m)
{
	struct ifd_t *lodev = if_loop_device();
	if (lodev == nullptr || ifl_find(lodev, 0) == nullptr)
		return 0;
	struct iff_t *iff = ip_rcv_family(m);
	if (iff == nullptr) {
		m_freem(m);
		return 1;
	}
	if (private_table(iff->iff_rtbid))
		return 0;
	struct in_rtb_state *t = in_rtb_state_get(iff->iff_rtbid, false);
	struct iff_t *lo = t != nullptr ? t->loop_iff : nullptr;
	if (lo == nullptr && (t = in_rtb_state_get(0, false)) != nullptr)
		lo = t->loop_iff;
	uint32_t filter = 0;
	if (lo == nullptr || !in_dfw_input_filter(lo, &filter))
		return 0;
	int v = in_dfw_match(filter, m, lo, nullptr, 0, 1, 1);
	if (v == DFW_ACCEPT)
		return 0;
	if (v != DFW_REJECT)
		m_freem(m);
	return 1;
}

void count_on_nh(struct rnh_t *nh, const struct mbuf *m)
{
	nh->rnh_pkts++;
	nh->rnh_bytes += (uint64_t)m->m_pkthdr.len;
}

} // namespace

int ip_recv_input(struct mbuf *m) { return ip_recv_input_work(m); }

int ip_recv_input_work(struct mbuf *m)
{
	ipstat.c[IPS_TOTAL]++;
	const bool to_local = m_tag_locate(m, MTAG_ABI_COMPAT, IP_TAG_TO_LOCAL, nullptr) != nullptr;
	struct iff_t *iff = ip_rcv_family(m);
	if (iff == nullptr) {
		ipstat.c[IPS_NOFAMILY]++;
		m_freem(m);
		return 0;
	}
	struct rtb *rtb = ip_iff_rtb(iff);
	if (!(iff->iff_kflags & IFF_KF_PRIVATE) && !private_table(iff->iff_rtbid))
		ipstat.c[IPS_PUBLIC]++;
	struct ip_pkt_key key;
	int hlen = 0;
	if (ip_check_packet(rtb, iff, &m, &key, &hlen) != 0)
		return 0;
	struct ip *ip = mtod(m, struct ip *);
	if (ip->ip_ttl == 0 && ip_ttl_zero_reject) {
		icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0);
		return 0;
	}
	uint32_t optflags = 0;
	if (hlen > IP_MINHLEN)
		optflags = ip_options_seen(m, hlen);
	// The family's input filter, where the kernel applies it.
	uint32_t filter = 0;
	if (iff->iff_filters != nullptr && (ip_firewall_enabled(iff) || ((iff->iff_flags & IFF_KERNEL_TRANSIT_FILTER) &&
	    ip->ip_ttl > 1)) && in_dfw_input_filter(iff, &filter)) {
		if (!run_input_filter(filter, m, iff, &rtb))
			return 0;
		ip = mtod(m, struct ip *);
	}
	if (rtb == nullptr) {
		m_freem(m);
		return 0;
	}
	if (rtb->rtb_flags & RTBF_VNODE) {
		// the match reads the headers, an ICMP error's quote included
		uint8_t hdrs[VN_MATCH_BYTES];
		uint32_t n = (uint32_t)m->m_pkthdr.len < sizeof(hdrs) ? (uint32_t)m->m_pkthdr.len : (uint32_t)sizeof(hdrs);
		m_copydata(m, 0, (int)n, hdrs);
		int v = vn_input_proc(rtb, ifl_get_by_index(m->m_pkthdr.rcvidx), n, hdrs);
		if (v == VN_CONSUMED) {
			ipstat.c[IPS_VNODE_CONSUMED]++;
			return 0;
		}
		if (v != 0) {
			m_freem(m);
			return 0;
		}
		ip = mtod(m, struct ip *);
	}
	struct rtentry *rt = nullptr;
	struct rnh_t *nh = nullptr;
	if (to_local) {
		// an injected packet goes to the table's own stack
		nh = ifl_local_find(rtb->rtb_id) != nullptr ? *rtb_perm_nh_slot(rtb, LOCAL_NH_SLOT) : nullptr;
		if (nh == nullptr) {
			m_freem(m);
			return 0;
		}
	} else {
		nh = rtb_rt_lookup(rtb, reinterpret_cast<const uint8_t *>(&key), &rt);
		if (rt != nullptr && (rt->rt_flags & RTF_RESOLVE_FWD))
			nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
		if (rt == nullptr) {
			// every table has its default route: a table without one is
			// broken, not the packet
			log(LOG_ERR, "no route in ip_recv_input!\n");
			m_freem(m);
			return 0;
		}
		if (nh == nullptr) {
			// A route without a next hop did not expect the packet on
			// this unit: the daemons are told of it.
			own_queue(&mismatch_Q, m, nullptr, ipmismatch_swi_cookie, swi_ipmismatch);
			return 0;
		}
	}
	if (nh->rnh_output == nullptr) {
		m_freem(m);
		return 0;
	}
	if (nh->rnh_flags & 0x2) {
		// not for traffic of this path; with options it still has them
		// processed, on the table's discard next hop
		ipstat.c[IPS_NOTRE]++;
		nh = hlen > IP_MINHLEN ? *rtb_perm_nh_slot(rtb, DISCARD_NH_SLOT) : nullptr;
		if (nh == nullptr) {
			m_freem(m);
			return 0;
		}
	}
	if (!rt_pfe_transit_host && m_tag_locate(m, MTAG_ABI_COMPAT, IP_TAG_SOC_PORT, nullptr) != nullptr &&
	    if_nh_is_pfe(nh)) {
		ipstat.c[IPS_PFE_TRANSIT]++;
		m_freem(m);
		return 0;
	}
	ip_optflags_set(m, optflags);
	ip_nhidx_set(m, nh->rnh_index);
	if ((rtb->rtb_flags & RTBF_VNODE) && ip_vnode_checked_nh(nh) &&
	    vn_output_proc(rtb, nh, m, 0) != 0) {
		ipstat.c[IPS_VNODE_REFUSED]++;
		m_freem(m);
		return 0;
	}
	rnh_ref_take(nh);
	if (ip_input_platform.slowpath != nullptr && ip_input_platform.slowpath(ip)) {
		own_queue(&splfwd_Q, m, nh, ipfwd_swi_cookie, swi_ipfwd);
		return 0;
	}
	if (hlen > IP_MINHLEN) {
		own_queue(&option_Q, m, nh, ipopt_swi_cookie, swi_ipopt);
		return 0;
	}
	if (!(nh->rnh_flags & 0x1) || (ip_recv_all[ip->ip_p] != 0 && ip->ip_ttl <= 1)) {
		if (!netisr_direct)
			(void)platform_ratelimit(ip);
		// A refused packet is already freed; its reference goes with it.
		if (netisr_dispatch(NETISR_IP, m) != 0)
			rnh_ref_drop(nh);
		return 0;
	}
	own_queue(&splfwd_Q, m, nh, ipfwd_swi_cookie, swi_ipfwd);
	return 0;
}

void ipintr(struct mbuf *m)
{
	if (m == nullptr)
		return;
	struct iff_t *iff = ip_rcv_family(m);
	struct rnh_t *nh = packet_nh(m);
	if (iff != nullptr && nh != nullptr && !(nh->rnh_flags & 0x2) && nh->rnh_output != nullptr) {
		const struct ip *ip = mtod(m, const struct ip *);
		struct rtb *rtb = ip_iff_rtb(iff);
		struct rnh_t *recv = rtb != nullptr ? *rtb_perm_nh_slot(rtb, RECV_NH_SLOT) : nullptr;
		if (m->m_len >= IP_MINHLEN && ip->ip_ttl < 2 && ip_recv_all[ip->ip_p] != 0 && recv != nullptr) {
			ip_input(recv, m, 0);
		} else {
			count_on_nh(nh, m);
			if (ip_input_platform.l3domains && rtb != nullptr &&
			    ip_tag_set_rtb_l3domain(m, rtb->rtb_l3domain) != 0)
				m_freem(m);
			else
				nh->rnh_output(nh, m, RNH_OUT_FORWARD);   // in the input direction
		}
	} else {
		ipstat.c[IPS_NOTRE]++;
		m_freem(m);
	}
	drop_ref(nh);
}

int ip_input(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 1;
	// A packet this system sent to itself goes round through the input
	// queue: delivered here, the sender's locks would still be held.
	if (flags & RNH_OUT_LOCAL)
		return ip_local_input(m, nh) != 0 ? 1 : 0;
	if (m->m_len < IP_MINHLEN && (m = m_pullup(m, IP_MINHLEN)) == nullptr)
		return 1;
	if (ip_input_platform.loopback_filters && loopback_input_filter(m) != 0)
		return 1;
	struct ip *ip = mtod(m, struct ip *);
	int hlen = ip_hl_bytes(ip);
	if (be16dec(&ip->ip_off) & (IP_MF | IP_OFFMASK)) {
		if (maxnipq == 0) {
			ipstat.c[IPS_FRAGMENTS]++;
			ipstat.c[IPS_FRAGDROPPED]++;
			m_freem(m);
			return 0;
		}
		if ((m = ip_reass(m, hlen)) == nullptr)
			return 0;
		ip = mtod(m, struct ip *);
		hlen = ip_hl_bytes(ip);
	}
	ipstat.c[IPS_DELIVERED]++;
	struct protosw *pr = &inetsw[ip_protox[ip->ip_p]];
	if (pr->pr_input == nullptr) {
		m_freem(m);
		return 0;
	}
	pr->pr_input(m, hlen);
	return 0;
}

int ip_mismatch_rate = 200;

namespace {

int32_t mismatch_ration;
time_t mismatch_ration_time;
bool mismatch_ration_granted;

} // namespace

// At most ip_mismatch_rate mismatches a second are told; every one is freed.
void swi_ipmismatch(void *)
{
	if (!mismatch_ration_granted || time_uptime - mismatch_ration_time >= 1) {
		mismatch_ration = ip_mismatch_rate;
		mismatch_ration_time = time_uptime;
		mismatch_ration_granted = true;
	}
	while (struct mbuf *m = ip_inq_dequeue(&mismatch_Q)) {
		if (mismatch_ration-- > 0)
			(void)if_mismatch_notify(AF_INET_FAMILY, m);
		m_freem(m);
	}
}

int ip_local_input(struct mbuf *m, struct rnh_t *nh)
{
	if (nh == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	// Listeners of the table's loopback unit, else of the loopback
	// device, see the packet behind its family word before it moves on.
	struct in_rtb_state *t = in_rtb_state_get(nh->rnh_rtb_index, false);
	struct ifl_t *lo = t != nullptr && t->loop_iff != nullptr ? t->loop_iff->iff_ifl : nullptr;
	const uint32_t len = (uint32_t)m->m_pkthdr.len;
	ifl_count_traffic(lo, true, len);
	ifl_count_traffic(lo, false, len);
	bpf_mtap_word(bpf_if_of(lo, if_loop_device()), m, AF_INET_FAMILY, BPF_DIR_IN | BPF_DIR_NOL2, "ip_local_input");
	ip_nhidx_set(m, nh->rnh_index);
	rnh_ref_take(nh);
	int e = platform_ratelimit(mtod(m, const struct ip *)) ? netisr_dispatch(NETISR_IP, m) : netisr_queue(NETISR_IP, m);
	if (e != 0)
		rnh_ref_drop(nh);
	return e;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_OPAQUE(_net_inet_ip, OID_AUTO, stats, CTLFLAG_RD, &ipstat, sizeof(ipstat), "S,ipstat", "IP statistics");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_ttl_zero_reject, CTLFLAG_RW, &ip_ttl_zero_reject, 0, "");
SYSCTL_INT(_net_inet_ip, OID_AUTO, mismatch_rate, CTLFLAG_RW, &ip_mismatch_rate, 0,
    "Maximum number of mismatched packets processed per second");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ttl, CTLFLAG_RW, &ip_defttl, 0, "");
SYSCTL_INT(_net_inet_ip, OID_AUTO, forwarding, CTLFLAG_RW, &ipforwarding, 0, "Enable IP forwarding between interfaces");

// The switch is an item of the replicated system configuration.
int sysctl_sendredirects(SYSCTL_HANDLER_ARGS)
{
	int v = ipsendredirects;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v != ipsendredirects) {
		ipsendredirects = v;
		sysconf_mark(SYSCONF_ICMP_REDIRECT);
	}
	return 0;
}
SYSCTL_PROC(_net_inet_ip, OID_AUTO, redirect, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sendredirects, "I",
    "Enable sending IP redirects");
