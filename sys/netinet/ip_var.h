#ifndef _NETINET_IP_VAR_H_
#define _NETINET_IP_VAR_H_

// The IPv4 domain: its start-up, the family part of every IPv4 route
// table, the input queues and software interrupts it sets up, and the IPv4
// route lookups over a table's prefix tree.
#include "sys/net/netisr.h"
#include "sys/net/route.h"
#include "sys/netinet/ip.h"
#include "sys/sys/mutex.h"
#include "sys/sys/protosw.h"
#include "sys/sys/types.h"

struct mbuf;
struct intr_event;

// ---- Domain ----
extern struct domain inetdomain;
inline constexpr int INETSW_ROWS = 19;
extern struct protosw inetsw[INETSW_ROWS];
extern uint8_t ip_protox[IPPROTO_MAX];
void ip_init(void);
void ip_fini(void *arg);
int in_inithead(void **head, int off);

// ---- Per-table family part ----
// The table's state-flag bits this family uses.
inline constexpr uint16_t RTBF_IP_WALK = 0x0004;        // a walk of the family is running
inline constexpr uint16_t RTBF_IP_INTERNAL = 0x0020;    // skipped by local-address choice
inline constexpr uint16_t RTBF_IP_VNODE_REC = 0x4000;   // packets recorded for virtual nodes
// Table kinds an IPv4 table may have, and its flag-word bits.
inline constexpr uint32_t IP_RTB_MCAST_ROUTES = 0x1;   // carries the multicast and broadcast routes
inline constexpr uint32_t IP_RTB_FLAGS_MASK = 0x7;

// What rtb_af_data points to: the table's default local address and the
// interface address that supplied it.
struct ip_rtb_ctx {
	struct sockaddr_in ipc_defaddr;
	struct ifa_t *ipc_defaddr_ifa;
};
static inline struct ip_rtb_ctx *ip_rtb_ctx(const struct rtb *rtb)
{
	return static_cast<struct ip_rtb_ctx *>(rtb->rtb_af_data);
}

extern const struct route_procs ip_route_procs;
extern const struct iff_procs_t ipnull_procs;
int ip_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t def_nh_type);
void ip_delete_perm(void *rtb, struct rtentry *rt);
int ip_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);
int in_nhrequest(struct iff_t *iff, void *args, uint32_t flags);
int ip_nhfree(struct iff_t *iff, void *nh, uint32_t flags);
int ip_ifmulticast(struct rtb *rtb, struct iff_t *iff, int op);
// The multicast-filter slot's view of a request (the operation is the
// slot's third argument).
struct ip_mfilter_args {
	uint16_t plen;
	const uint8_t *group;
};

// Platform hooks: a table operation hook and a next-hop request hook, and
// the forwarding-engine tag handlers of products that need them.
extern int (*ip_platform_rtb_hook)(int op, uint32_t l3domain, uint16_t tid);
extern int (*ip_platform_nhrequest_hook)(struct iff_t *iff, void *args, uint8_t af);
extern int (*ip_platform_dependent)(struct mbuf *m);
extern int (*ip_output_platform_dependent_pfe_tag_handler)(struct mbuf *m, void *arg);
extern int (*ip_fragment_platform_dependent_pfe_tag_handler)(struct mbuf *m, struct mbuf *frag);
extern int (*ip_cmsg_platform_dependent_pfe_tag_handler)(struct mbuf *control, struct mbuf **tagsp);
// The products whose engines need the tag handlers.
bool ip_product_has_pfe_tags(uint32_t product_type);
// Set by the platform to supply the handlers ip_init installs on those
// products; until then the slots stay empty.
struct ip_pfe_tag_handlers {
	int (*l3output_required)(struct mbuf *m);
	int (*output_tag)(struct mbuf *m, void *arg);
	int (*frag_tag)(struct mbuf *m, struct mbuf *frag);
	int (*cmsg_tag)(struct mbuf *control, struct mbuf **tagsp);
};
extern const struct ip_pfe_tag_handlers *ip_pfe_tag_platform;

// Cloned routes (limits read by the clone code).
extern uint32_t rtclone_max_limit;
extern uint32_t rtclone_soft_limit;

// ---- Input queues, reassembly, identifiers ----
// A packet is refused when either limit is reached.
struct ip_inq {
	struct mbuf *ifq_head;
	struct mbuf *ifq_tail;
	uint32_t ifq_bytes;
	uint32_t ifq_maxbytes;
	uint32_t ifq_drops;
	uint32_t ifq_len;
	uint32_t ifq_maxlen;
	uint32_t ifq_rate;
	struct mtx ifq_mtx;
};
extern struct ip_inq option_Q, mismatch_Q, icmp_Q, splnet_Q, splfwd_Q;
extern void *ipopt_swi_cookie, *ipfwd_swi_cookie, *ipmismatch_swi_cookie;
void swi_ipopt(void *arg);
void swi_ipfwd(void *arg);
void swi_ipmismatch(void *arg);
void ipintr(struct mbuf *m);
extern struct netisr_handler ip_nh;
extern struct mtx ipqlock;
extern int maxnipq;
extern int maxfragsperpacket;
extern struct uma_zone *ipq_zone;
void maxnipq_update(void);
void ipq_zone_change(void *arg);
extern uint16_t ip_id;
extern struct mtx rmx_mtx;
extern struct itable32 *in_mtable;

// ---- Lookups ----
inline constexpr uint32_t IP_KEY_MAXBITS = 104;   // destination, source, protocol, 4 transport bytes
inline constexpr uint32_t IP_KEY_BYTES = 13;
// Match kinds.
inline constexpr int IP_MATCH_ANY = 0;
inline constexpr int IP_MATCH_FWD = 1;        // odd route type
inline constexpr int IP_MATCH_CLONABLE = 2;   // type below 10, not 2
inline constexpr int IP_MATCH_IF = 3;         // interface routes (7..12) of the unit
inline constexpr int IP_MATCH_HEAD = 4;
inline constexpr int IP_MATCH_IF_BCAST = 5;   // as 3, or broadcast and multicast next hops
inline constexpr int IP_MATCH_CLONES = 6;     // type above 12
inline constexpr int IP_MATCH_USER = 7;       // type 2 or below
inline constexpr int IP_MATCH_IFDEST = 8;     // types 9 and 12 of the unit

int ip_prefix_extract(uint32_t avail, const struct ip *ip, uint32_t nbits, uint8_t *key);
int ip_prefix(struct rtb *rtb, struct mbuf *m, uint32_t nbits, uint8_t *key);
int ip_snoop_prefix(struct rtb *rtb, struct mbuf *m, uint32_t nbits, uint8_t *key);
inline constexpr int PACKET_TAG_SNOOP_KEY = 46;
struct rtentry *ip_rtfind(struct in_addr addr, uint8_t types, uint32_t ifl_index, uint16_t key1,
    uint16_t key2, struct rtb *rtb);
struct rtentry *ip_rtmatch(int kind, struct in_addr dst, uint32_t ifl_index, struct rtb *rtb);
struct rtentry *ip_rtlookup(int kind, const struct ip *ip, uint32_t ifl_index, int have_transport,
    struct rtb *rtb);
// Whether a group next hop stands for a group nobody has joined.
bool in_dud_mgroup(const struct rnh_t *nh);

#endif
