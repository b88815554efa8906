#ifndef _NETINET_IN_RMX_H_
#define _NETINET_IN_RMX_H_

// Cloned host routes of sockets (IPv4 and IPv6) and the path-MTU state
// they carry: a metrics record per clone, counted against the system's
// clone limits, idle clones deleted after rmx_expire_time seconds, IPv6
// path MTUs restored after ip6_pmtu_timeout minutes. Lists and records
// under rmx_mtx.
#include "sys/net/route/route.h"
#include "sys/sys/types.h"

struct inpcb;
struct iff_t;

MALLOC_DECLARE(M_METRICS);

inline constexpr uint16_t RMX_KIND_SOCKET = 11;    // the first secondary key of socket clones
inline constexpr uint8_t RMXF_ATOMIC_FRAG = 0x1;   // every packet needs a fragment header
inline constexpr uint8_t RMXF_PMTU_LOWERED = 0x2;  // lowered by path-MTU discovery
inline constexpr uint32_t RMX_EXPIRE_TIME = 120;   // seconds an idle clone is kept
inline constexpr uint32_t IPV6_MMTU = 1280;

// The metrics record. Its qualifier is the clone's: the route, the
// change procedure (proto_clone_change) and the two secondary keys.
struct rt_metrics_t {
	struct rt_qual rmx_q;
	struct rt_metrics_t *rmx_next;      // on the one list the record is on
	struct rt_metrics_t **rmx_prev;
	struct inpcb *rmx_pcbs;             // the blocks that use the clone
	struct inpcb **rmx_pcbtail;
	uint32_t rmx_users;
	uint32_t rmx_mtu;
	uint32_t rmx_basemtu;               // the MTU the record was made with
	uint32_t rmx_time;                  // uptime of the last MTU change or refresh
	uint8_t rmx_flags;
	uint32_t rmx_expire;                // nonzero exactly while on the timeout list
	uint8_t rmx_af;
	// What TCP learnt of the path, for the next connection to the peer.
	uint8_t rmx_locks;                  // RTV_*: values TCP must not change
	uint32_t rmx_mssopt;                // the peer's last MSS offer
	uint32_t rmx_rtt, rmx_rttvar;       // microseconds
	uint32_t rmx_ssthresh;              // bytes
	uint32_t rmx_sendpipe, rmx_recvpipe;
};
inline constexpr uint8_t RTV_MTU = 0x01;
inline constexpr uint8_t RTV_SSTHRESH = 0x20;
inline constexpr uint8_t RTV_RTT = 0x40;
inline constexpr uint8_t RTV_RTTVAR = 0x80;
int proto_clone_change(struct rtb *rtb, int op, struct rtentry *clone, struct rnh_t *nh);
// The record of a socket clone; null for every other route.
static inline struct rt_metrics_t *rt_metrics(const struct rtentry *rt)
{
	return rt != nullptr && rt->rt_qual != nullptr && rt->rt_qual->rq_key1 == RMX_KIND_SOCKET &&
		rt->rt_qual->rq_change == proto_clone_change
	    ? reinterpret_cast<struct rt_metrics_t *>(rt->rt_qual.get())
	    : nullptr;
}

extern uint32_t rtclone_system_cnt;
extern int ip6_pmtu_timeout;               // minutes
extern int ipv6_allow_atomic_fragments;

struct rtentry *in_rtlookup(struct inpcb *inp, const struct sockaddr *dst, struct rtb *rtb, struct iff_t *iff);
void in_rtfree(struct inpcb *inp, int delete_now);
void in_rttimo(void *arg);
int in6_adjust_mtu(struct rtentry *clone, uint32_t *mtu, int flag);
void in6_age_pmtus(void *arg);
void in_cleanup_rttimo_list(void);
void in_cleanup_v6_livelist(void);

#endif
