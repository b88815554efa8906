// ICMP for IPv4: echo requests are answered, everything else is counted;
// every message the system sends passes one token bucket.
#include "sys/mbuf.h"
#include "sys/net/if.h"
#include "sys/net/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

struct icmpstat_t icmpstat;
int icmpbucketsize = 5;
int icmptokenrate = 1000;
int icmpbmcastecho = 1;

namespace {

constexpr uint8_t ICMP_ECHOREPLY = 0, ICMP_ECHO = 8;
constexpr int ICMP_MINLEN = 8;
constexpr int ICMP_DEF_RATE = 1000, ICMP_DEF_BUCKET = 5;
constexpr uint32_t M_BCAST_FLAG = 0x100;

int32_t icmp_tokens;
struct timeval icmp_timestamp;

struct icmp_hdr {
	uint8_t type;
	uint8_t code;
	uint8_t cksum[2];
	uint8_t rest[4];
};
static_assert(sizeof(struct icmp_hdr) == ICMP_MINLEN, "the ICMP header is 8 bytes");

int cur_pid()
{
	struct thread *td = curthread;
	return td != nullptr && td->td_proc != nullptr ? (int)td->td_proc->p_pid : 0;
}

bool class_d(const struct in_addr &a) { return (be32dec(&a) >> 28) == 0xe; }

// Answers the request in m (type already changed) back to its sender.
void reflect(struct mbuf *m, int hlen, uint8_t type)
{
	icmpstat.c[ICMPS_REFLECT]++;
	icmpstat.c[ICMPS_OUTHIST + type]++;
	if (icmp_overrate()) {
		icmpstat.c[ICMPS_OVERRATE]++;
		m_freem(m);
		return;
	}
	struct ifl_t *rifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *iff = rifl != nullptr ? iff_find(rifl, AF_INET_FAMILY) : nullptr;
	struct rtb *rtb = ip_iff_rtb(iff);
	struct ifl_t *lu = rtb != nullptr ? ifl_local_find(rtb->rtb_id) : nullptr;
	if (lu == nullptr) {
		icmpstat.c[ICMPS_NOLOCAL]++;
		m_freem(m);
		return;
	}
	m->m_pkthdr.fwdidx = m->m_pkthdr.rcvidx;
	m->m_pkthdr.rcvidx = lu->ifl_index;
	m->m_flags &= ~M_BCAST_FLAG;
	struct ip *ip = mtod(m, struct ip *);
	struct in_addr src = ip->ip_dst;
	ip->ip_dst = ip->ip_src;
	ip->ip_src = src;
	ip->ip_ttl = (uint8_t)ip_defttl;
	// Options are not reflected: the reply carries the plain header.
	if (hlen > (int)sizeof(struct ip)) {
		memmove(mtod(m, uint8_t *) + hlen - sizeof(struct ip), ip, sizeof(struct ip));
		m_adj(m, hlen - (int)sizeof(struct ip));
		ip = mtod(m, struct ip *);
		ip->ip_vhl = 0x45;
		be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	}
	struct rtentry *rt = ip_rtlookup(IP_MATCH_FWD, ip, 0, 0, rtb);
	if (rt == nullptr) {
		icmpstat.c[ICMPS_NOROUTE]++;
		m_freem(m);
		return;
	}
	ip_output(m, rtb, rt, 0, nullptr);
}

} // namespace

int icmp_overrate(void)
{
	struct timeval now;
	microtime(&now);
	long elapsed = (long)(now.tv_sec - icmp_timestamp.tv_sec);
	if (now.tv_usec < icmp_timestamp.tv_usec)
		elapsed--;
	if (icmptokenrate == 0) {
		log(0, "icmp.tokenrate: proc %d tried to use zero value, set default\n", cur_pid());
		icmptokenrate = ICMP_DEF_RATE;
	}
	if (icmpbucketsize == 0) {
		log(0, "icmp.bucketsize: proc %d tried to use zero value, set default\n", cur_pid());
		icmpbucketsize = ICMP_DEF_BUCKET;
	}
	uint64_t cap = (uint64_t)(uint32_t)icmptokenrate * (uint32_t)icmpbucketsize;
	int64_t t = (int64_t)icmp_tokens + (elapsed > 0 ? (int64_t)(uint32_t)icmptokenrate * elapsed : 0);
	if (t < 0 || (uint64_t)t > cap)
		t = t < 0 ? t : (int64_t)cap;
	if (t > INT32_MAX)
		t = INT32_MAX;
	icmp_tokens = (int32_t)t;
	if (elapsed > 0)
		icmp_timestamp = now;
	if (icmp_tokens <= 0)
		return 1;
	icmp_tokens--;
	return 0;
}

void icmp_input(struct mbuf *m, int hlen)
{
	struct ip *ip = mtod(m, struct ip *);
	int iplen = be16dec(&ip->ip_len);
	int icmplen = iplen - hlen;
	if (m->m_pkthdr.len < iplen || icmplen < ICMP_MINLEN) {
		icmpstat.c[ICMPS_TOOSHORT]++;
		m_freem(m);
		return;
	}
	int want = iplen < hlen + 36 ? iplen : hlen + 36;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		icmpstat.c[ICMPS_TOOSHORT]++;
		return;
	}
	ip = mtod(m, struct ip *);
	uint32_t s = be32dec(&ip->ip_src);
	if (s == 0 || s == 0xffffffffu) {
		icmpstat.c[ICMPS_BADADDR]++;
		m_freem(m);
		return;
	}
	if (in_cksum_mbuf(m, hlen, icmplen) != 0) {
		icmpstat.c[ICMPS_CHECKSUM]++;
		m_freem(m);
		return;
	}
	auto *icp = reinterpret_cast<struct icmp_hdr *>(mtod(m, uint8_t *) + hlen);
	if (icp->type > ICMP_MAXTYPE) {
		// for raw sockets only, which this kernel does not have yet
		m_freem(m);
		return;
	}
	icmpstat.c[ICMPS_INHIST + icp->type]++;
	if (icp->type != ICMP_ECHO) {
		m_freem(m);
		return;
	}
	if (!icmpbmcastecho && ((m->m_flags & M_BCAST_FLAG) || class_d(ip->ip_dst))) {
		icmpstat.c[ICMPS_BMCASTECHO]++;
		m_freem(m);
		return;
	}
	icp->type = ICMP_ECHOREPLY;
	// Incremental update: the type word went down by 0x0800.
	uint32_t sum = be16dec(icp->cksum) + 0x0800u;
	sum = (sum & 0xffff) + (sum >> 16);
	be16enc(icp->cksum, (uint16_t)sum);
	reflect(m, hlen, ICMP_ECHOREPLY);
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 1, icmp, CTLFLAG_RW, nullptr, "ICMP");
SYSCTL_OPAQUE(_net_inet_icmp, OID_AUTO, stats, CTLFLAG_RD, &icmpstat, sizeof(icmpstat), "S,icmpstat", "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bucketsize, CTLFLAG_RW, &icmpbucketsize, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, tokenrate, CTLFLAG_RW, &icmptokenrate, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &icmpbmcastecho, 0, "");
