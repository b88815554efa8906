// The slow-path forwarding of the routing engine: the checks a transit
// packet passes before its next hop sends it (the forwarding switch, TTL,
// redirects), the "ipfwd" queue that carries transit packets off the
// driver's thread, and the input queues' link and unlink.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint64_t IFF_NO_REDIRECTS = 0x2;
constexpr uint64_t IFF_NO_TTL_DECR = 0x2000;
constexpr uint32_t IFL_NO_TTL_DECR = 0x2000;

// The neighbour a next hop sends to, when it names one (host order).
bool nh_gateway(const struct rnh_t *nh, uint32_t *gw)
{
	if (nh->rnh_addr == nullptr || nh->rnh_addr[0] < 8 || nh->rnh_addr[1] != AF_INET)
		return false;
	*gw = be32dec(nh->rnh_addr + 4);
	return true;
}

// Whether src lies in a subnet of one of the family's addresses.
bool on_subnet(const struct iff_t *iff, uint32_t src)
{
	for (const struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
		uint32_t net = 0;
		uint16_t plen = 0;
		if (!in_ifa_dest(ifa, &net, &plen) || plen == 0 || plen > 32)
			continue;
		uint32_t mask = plen == 32 ? 0xffffffffu : ~(0xffffffffu >> plen);
		if ((src & mask) == net)
			return true;
	}
	return false;
}

// A redirect is due when the packet leaves where it came in, through a
// gateway on the sender's own subnet.
bool wants_redirect(const struct rnh_t *nh, const struct mbuf *m, const struct ip *ip, uint32_t *gw)
{
	struct iff_t *out = nh->rnh_iff;
	if (ip_hl_bytes(ip) != (int)sizeof(struct ip) || out == nullptr || out->iff_ifl == nullptr ||
	    out->iff_ifl->ifl_index != m->m_pkthdr.rcvidx)
		return false;
	if (!nh_gateway(nh, gw) || *gw == be32dec(&ip->ip_dst) || *gw == 0)
		return false;
	return on_subnet(out, be32dec(&ip->ip_src));
}

} // namespace

int ip_inq_enqueue(struct ip_inq *q, struct mbuf *m)
{
	mtx_lock(&q->ifq_mtx);
	if (q->ifq_bytes >= q->ifq_maxbytes || q->ifq_len >= q->ifq_maxlen) {
		q->ifq_drops++;
		mtx_unlock(&q->ifq_mtx);
		m_freem(m);
		return ENOBUFS;
	}
	ip_inq_put_locked(q, m);
	mtx_unlock(&q->ifq_mtx);
	return 0;
}

struct mbuf *ip_inq_dequeue(struct ip_inq *q)
{
	mtx_lock(&q->ifq_mtx);
	struct mbuf *m = q->ifq_head;
	if (m != nullptr) {
		q->ifq_head = m->m_nextpkt;
		if (q->ifq_head == nullptr)
			q->ifq_tail = nullptr;
		m->m_nextpkt = nullptr;
		q->ifq_len--;
		uint32_t len = (uint32_t)m->m_pkthdr.len;
		if (len > q->ifq_bytes) {
			printf("ifq_len? %d\n", (int)(q->ifq_bytes - len));
			q->ifq_bytes = 0;
		} else {
			q->ifq_bytes -= len;
		}
	}
	mtx_unlock(&q->ifq_mtx);
	return m;
}

bool ip_nh_forwards(const struct rnh_t *nh)
{
	if (!(nh->rnh_flags & 0x1))
		return false;
	switch (nh->rnh_type) {
	case IN_NH_DISCARD:
	case IN_NH_REJECT:
	case IN_NH_REJECT_ADMIN:
		return false;
	default:
		return nh->rnh_type < 8 || nh->rnh_type > 14;
	}
}

int ip_forward(struct rnh_t *nh, struct mbuf *m)
{
	if (!ipforwarding) {
		m_freem(m);
		return 0;
	}
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr)
		return 0;
	struct ip *ip = mtod(m, struct ip *);
	if (ip->ip_ttl <= 1) {
		icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0);
		return 0;
	}
	uint32_t gw = 0;
	if (ipsendredirects && wants_redirect(nh, m, ip, &gw) && !(nh->rnh_iff->iff_flags & IFF_NO_REDIRECTS)) {
		uint32_t gw_n;
		be32enc(&gw_n, gw);
		if (icmp_error(m, ICMP_REDIRECT, ICMP_REDIRECT_HOST, gw_n, ICMP_ERR_KEEP, nullptr, 0) == 0)
			ipstat.c[IPS_REDIRECTSENT]++;
		ip = mtod(m, struct ip *);
	}
	struct iff_t *rif = ip_rcv_family(m);
	struct ifl_t *oifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (!(rif != nullptr && (rif->iff_flags & IFF_NO_TTL_DECR)) && !(oifl != nullptr && (oifl->ifl_flags & IFL_NO_TTL_DECR))) {
		ip->ip_ttl--;
		// The TTL is the high byte of its header word: the sum gains 0x100.
		uint32_t sum = be16dec(&ip->ip_sum) + 0x100u;
		sum = (sum & 0xffff) + (sum >> 16);
		be16enc(&ip->ip_sum, (uint16_t)sum);
	}
	ipstat.c[IPS_FORWARD]++;
	return 1;
}

int ip_nh_input_output(struct rnh_t *nh, struct mbuf *m)
{
	if (ip_nh_forwards(nh) && ip_forward(nh, m) == 0)
		return 0;
	return nh->rnh_output(nh, m, RNH_OUT_FORWARD);
}

void swi_ipfwd(void *)
{
	struct mbuf *m;
	while ((m = ip_inq_dequeue(&splfwd_Q)) != nullptr) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(ip_nhidx(m)));
		if (nh == nullptr) {
			m_freem(m);
			continue;
		}
		if ((nh->rnh_flags & 0x2) || nh->rnh_output == nullptr) {
			ipstat.c[IPS_NOTRE]++;
			m_freem(m);
		} else {
			nh->rnh_pkts++;
			nh->rnh_bytes += (uint64_t)m->m_pkthdr.len;
			ip_nh_input_output(nh, m);
		}
		rnh_ref_drop(nh);
	}
}

void ip_inq_run(void *cookie, void (*handler)(void *))
{
	if (netisr_direct)
		handler(nullptr);
	else
		swi_sched(cookie, 0);
}
