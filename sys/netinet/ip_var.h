#ifndef _NETINET_IP_VAR_H_
#define _NETINET_IP_VAR_H_

// The IPv4 domain: its start-up, the family part of every IPv4 route
// table, the input queues and software interrupts it sets up, and the IPv4
// route lookups over a table's prefix tree.
#include "sys/net/netisr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip.h"
#include "sys/sys/mbuf.h"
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

// What an IP family puts into each of its route tables; the IPv4 and IPv6
// table operations share the steps.
struct ip_perm_route {
	uint8_t addr[16];
	uint8_t plen;
	int slot;                          // its permanent next hop
};
struct ip_rtb_family {
	uint8_t af;
	const char *op_name;               // in the log lines
	const char *leftover_panic;        // routes, table name, permanent count
	const int8_t *kinds;               // table kinds accepted
	int nkinds;
	const rnh_output_t *perm_output;   // by slot; null: the slot stays empty
	const struct ip_perm_route *routes;
	int nroutes_always;                // the rest only with IP_RTB_MCAST_ROUTES
	int nroutes;
	size_t ctx_size;                   // the default-address record
	const struct route_procs *procs;
	const struct iff_procs_t *null_procs;   // installed on a local family without procedures
	int (*getnh)(struct rtb *, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);
	const char *getnh_name;
	rnh_output_t mnh_output;   // of its multicast next hops; null: none made
};
// A table's permanent next hop of a kind, or (kind 15) the table next hop
// of the family's table tid, made with index when it has none.
int ip_rtb_getnh(const struct ip_rtb_family *f, struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid,
    struct rnh_t **out);
// A family's built-in tables, made at start-up (a failure panics).
struct ip_builtin_table {
	uint16_t id;
	const char *name;
	bool internal;
	int needs_resvd;                   // reserved tables the platform must have
};
void ip_rtb_add_builtins(uint8_t af, int8_t kind, const struct ip_builtin_table *tables, int n, const char *fn);
// The next-hop request slot of a table's local family.
int ip_rtb_nhrequest(const struct ip_rtb_family *f, struct iff_t *iff, void *arg);
int ip_rttable_family_add(const struct ip_rtb_family *f, struct rtb *rtb, uint8_t flags, uint8_t def_nh_type);
int ip_rttable_family_delete(const struct ip_rtb_family *f, struct rtb *rtb);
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
extern int (*ip_platform_dependent)(struct mbuf *m, struct rnh_t *nh);
// Output (packet, table, route, flags, control block, family): returns
// the packet's tag; fragments (list, link-header length, family, tag
// template); control messages (message, control, packet, label stack,
// socket options), for each message parse_cmsg_to_mtag does not take.
extern struct m_tag *(*ip_output_platform_dependent_pfe_tag_handler)(struct mbuf *m, struct rtb *rtb,
    struct rtentry *rt, int flags, void *pcb, int af);
extern void (*ip_fragment_platform_dependent_pfe_tag_handler)(struct mbuf *list, int l2len, int af, const void *tmpl);
extern int (*ip_cmsg_platform_dependent_pfe_tag_handler)(const void *cmsg, struct mbuf *control, struct mbuf *m,
    const void *labels, int so_options);
// The products whose engines need the tag handlers.
bool ip_product_has_pfe_tags(uint32_t product_type);
// The layer-3 output hook ip_init installs on those products (for modules:
// no kernel caller): marks a non-ICMP packet leaving through a next hop
// on a device of a device type for the engines' layer-3 output.
int ip_l3output_required(struct mbuf *m, struct rnh_t *nh);
// Installs the handlers by the product type (ip_init; again when a test
// changes the product).
void ip_init_platform_tags(void);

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
// Appends a packet, ifq_mtx held; the caller has checked the limits.
static inline void ip_inq_put_locked(struct ip_inq *q, struct mbuf *m)
{
	m->m_nextpkt = nullptr;
	if (q->ifq_tail != nullptr)
		q->ifq_tail->m_nextpkt = m;
	else
		q->ifq_head = m;
	q->ifq_tail = m;
	q->ifq_len++;
	q->ifq_bytes += (uint32_t)m->m_pkthdr.len;
}
extern struct ip_inq option_Q, mismatch_Q, icmp_Q, splnet_Q, splfwd_Q;
extern void *ipopt_swi_cookie, *ipfwd_swi_cookie, *ipmismatch_swi_cookie;
void swi_ipopt(void *arg);
void swi_ipfwd(void *arg);
void swi_ipmismatch(void *arg);
extern int ip_mismatch_rate;   // mismatches told a second
void ipintr(struct mbuf *m);
extern struct netisr_handler ip_nh;
extern struct mtx ipqlock;
extern int maxnipq;
extern int maxfragsperpacket;
extern struct uma_zone *ipq_zone;
void maxnipq_update(void);
void ipq_zone_change(void *arg);

// Reassembly. A fragment's place in its datagram is kept in the protocol
// words of its first buffer's packet header, so holding a fragment costs no
// allocation of its own; the chain of a descriptor is the data from its
// offset on, the one at offset 0 led by the first fragment's header.
struct ipq_frag {
	kptr32<struct mbuf> if_next;      // the first buffer of the next descriptor
	uint32_t if_off;                   // payload offset, a multiple of 8
	uint32_t if_len;                   // payload bytes held
	uint32_t if_mf;                    // more fragments follow
};
static_assert(sizeof(struct ipq_frag) == sizeof(((struct pkthdr *)nullptr)->proto), "the protocol words");
static inline struct ipq_frag *ipq_frag_of(struct mbuf *m)
{
	return reinterpret_cast<struct ipq_frag *>(m->m_pkthdr.proto);
}
inline constexpr int IPREASS_NHASH = 253;
inline constexpr int IPFRAGTTL = 60;            // seconds a datagram may take
// One datagram being reassembled, from the zone "ipq".
struct ipq {
	struct ipq *ipq_next;              // bucket
	struct ipq **ipq_pprev;
	struct ipq *ipq_anext;             // age list
	struct ipq **ipq_apprev;
	struct mbuf *ipq_frags;            // descriptors by offset
	int32_t ipq_expire;                // uptime seconds
	uint32_t ipq_key;                  // identification | protocol << 16
	struct ip ipq_hdr;                 // addresses; all of it once offset 0 came
	uint8_t ipq_nfrags;
};
struct ipq_age {
	struct ipq *first;                 // oldest
	struct ipq **last;                 // next link of the newest
};
extern struct ipq *ip_frag_hashtable[IPREASS_NHASH];
extern struct ipq_age ip_frag_timeout;
extern int nipq;
struct mbuf *ip_reass(struct mbuf *m, int hlen);
void ip_freef(struct ipq *q);
void ip_slowtimo(void);
void ip_drain(void);

extern uint16_t ip_id;
// Identifiers: random ones (net.inet.ip.random_id) never repeat within the
// last array_size handed out and are never 0.
extern int ip_do_randomid;
extern int array_size;
extern uint32_t random_id_total, random_id_collisions;
extern struct mtx ip_id_mtx;
void ip_initid(void);
uint16_t ip_randomid(void);
// The identifier of the next locally sent packet (host order).
uint16_t ip_next_id(void);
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
// The final next hop of a route (through a resolving route's chain).
struct rnh_t *ip_route_final_nh(struct rtentry *rt, struct rtb *rtb);
// Whether a group next hop stands for a group nobody has joined.
bool in_dud_mgroup(const struct rnh_t *nh);
// How a family's lookups read the kinds of match: the group-placeholder
// test, whether kind 7 takes types up to 2 (else nothing), and whether
// kind 8 without a unit takes any unit's routes.
struct ip_match_rules {
	bool (*dud_group)(const struct rnh_t *nh);
	bool user_mode;
	bool ifdest_any_unit;
};
// Longest match of key over len bits, then ever shorter matching prefixes,
// until the kind accepts one.
struct rtentry *ip_match_filtered(const struct ip_match_rules *m, struct rtb *rtb, int kind, uint32_t len,
    const uint8_t *key, uint32_t ifl_index);

// ---- Input and output ----
// The IPv4 statistics (net.inet.ip.stats), words in this order.
#include "sys/sys/abi/ipstat.def"
// The virtual-node input check's result for a packet it kept, and the
// bytes of a received packet it reads: a header with options, an ICMP
// header, and the quoted header with options and 8 bytes.
inline constexpr int VN_CONSUMED = 3;
// Whether the virtual-node hooks look at a packet to a next hop: kinds 2
// to 5, but not an indirect one over a multicast next hop.
bool ip_vnode_checked_nh(struct rnh_t *nh);
inline constexpr int VN_MATCH_BYTES = 136;
static_assert(sizeof(struct ipstat_t) == 208, "ipstat is 52 words");
extern struct ipstat_t ipstat;
extern int ip_ttl_zero_reject;
extern int ip_defttl;

// The next hop chosen on input, kept by index in the packet header.
struct mbuf *ip_nhidx_set(struct mbuf *m, uint32_t idx);
uint32_t ip_nhidx(const struct mbuf *m);

// The options a received packet carries, recorded in a packet-header word
// of their own (the mbuf flag bits they would take belong to the
// allocator here).
inline constexpr int IP_OPTFLAGS_WORD = 1;
inline constexpr uint32_t IPOPT_F_LSRR = 0x1;
inline constexpr uint32_t IPOPT_F_SSRR = 0x2;
inline constexpr uint32_t IPOPT_F_RR = 0x4;
inline constexpr uint32_t IPOPT_F_TS = 0x8;
inline constexpr uint32_t IPOPT_F_RA = 0x10;
inline constexpr uint32_t IPOPT_F_SECURITY = 0x20;
inline constexpr uint32_t IPOPT_F_SATID = 0x40;
void ip_optflags_set(struct mbuf *m, uint32_t flags);
uint32_t ip_optflags(const struct mbuf *m);
// The flags of the options of a header of hlen bytes (the walk stops at a
// malformed one).
uint32_t ip_options_seen(const struct mbuf *m, int hlen);
extern int ip_doopts, ip_dosourceroute, ip_acceptsourceroute, ip_rr, ip_ts, ip_option_rate;

// The input queues: a refused packet is freed and counted (ENOBUFS).
int ip_inq_enqueue(struct ip_inq *q, struct mbuf *m);
struct mbuf *ip_inq_dequeue(struct ip_inq *q);
// Serves a queue: its handler at once under direct dispatch, else its
// software interrupt.
void ip_inq_run(void *cookie, void (*handler)(void *));
// Slow-path forwarding: 1 when the caller sends the packet on, 0 when it
// was consumed (freed or answered).
int ip_forward(struct rnh_t *nh, struct mbuf *m);
// Whether a next hop sends received packets on to a neighbour.
bool ip_nh_forwards(const struct rnh_t *nh);
// A received packet to its next hop's output routine, through ip_forward
// when the next hop forwards.
int ip_nh_input_output(struct rnh_t *nh, struct mbuf *m);

// The lookup key ip_check_packet builds. The route layer reads the owner
// unit at byte 8 and the tree key from byte 12 plus the table's key offset
// (4 for IPv4, as in a socket address), so the key proper starts at 16.
struct ip_pkt_key {
	uint8_t zero;
	uint8_t filter;
	uint8_t len[2];
	uint8_t zero2[4];
	uint8_t ifl_index[4];
	uint8_t sa_head[4];
	uint8_t dst[4];
	uint8_t src[4];
	uint8_t proto;
	uint8_t l4[4];
	uint8_t tos;
	uint8_t off[2];
	uint8_t tcp_flags;
	uint8_t pad[3];
};
static_assert(__builtin_offsetof(struct ip_pkt_key, ifl_index) == 8, "the owner unit at byte 8");
static_assert(__builtin_offsetof(struct ip_pkt_key, dst) == 16, "the tree key at byte 16");
static_assert(sizeof(struct ip_pkt_key) == 36, "the packet key is 36 bytes");

int ip_recv_input(struct mbuf *m);
// ip_recv_input's body: the checks, the lookup and the choice of path.
int ip_recv_input_work(struct mbuf *m);
// Received-packet tags: deliver to the table's local next hop (an injected
// packet), and received on the system-on-chip Gigabit Ethernet port.
inline constexpr int IP_TAG_TO_LOCAL = 33;
inline constexpr int IP_TAG_SOC_PORT = 45;
// Whether the next hop sends through a forwarding engine.
bool if_nh_is_pfe(const struct rnh_t *nh);
// The platform's tests on a received header: take the slow forwarding
// path; dispatch under the dispatcher's rate limit. Its properties: tag
// delivered packets with the table's layer-3 domain; run the loopback
// family's input filter in the kernel. None is set without a platform.
struct ip_input_platform_t {
	bool (*slowpath)(const struct ip *ip);
	bool (*ratelimit)(const struct ip *ip);
	bool l3domains;
	bool loopback_filters;
};
extern struct ip_input_platform_t ip_input_platform;
// Local delivery: the output routine of local next hops.
int ip_input(struct rnh_t *nh, void *m, int flags);
int ip_check_packet(struct rtb *rtb, struct iff_t *iff, struct mbuf **mp, struct ip_pkt_key *key, int *hlenp);
int ip_local_input(struct mbuf *m, struct rnh_t *nh);
int ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb);
// Fragmentation in the output slots. ip_fragment cuts m (header at the data
// pointer) to mtu, each fragment led by the hdrlen bytes of hdr: 0 and the
// list (linked through m_nextpkt, first fragment first), or EMSGSIZE or
// ENOBUFS; m is consumed either way. ip_flush hands each packet of a list,
// trimmed by adjust bytes (from the front when positive, the end when
// negative), to send; after a failure the rest is freed unsent.
inline constexpr int IP_FORWARDING = 0x1;       // ip_fragment flags: a forwarded packet
extern int fragoptlen;
int ip_fragment(struct mbuf *m, int flags, uint32_t mtu, int hdrlen, const uint8_t *hdr, struct mbuf **list);
int ip_flush(struct mbuf *list, int adjust, int (*send)(void *arg, struct mbuf *m), void *arg);
// Puts hdrlen bytes in front of m (in place when there is writable room);
// null when it cannot, m then freed.
struct mbuf *ip_link_prepend(struct mbuf *m, int hdrlen, const uint8_t *hdr);
// The IPv4 family of a packet's receiving unit, or null.
struct iff_t *ip_rcv_family(const struct mbuf *m);
// The route table of a family (its own, else its router's default).
struct rtb *ip_iff_rtb(struct iff_t *iff);
// The Internet checksum of len bytes of a chain from off.
uint16_t in_cksum_mbuf(const struct mbuf *m, int off, int len);
// The same over len bytes at p.
uint16_t in_cksum_buf(const void *p, int len);

// ---- Socket options (level 0) ----
#define IP_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"

// The control messages a received datagram gives the block's socket, in
// one buffer (*mp null when none was asked for or none could be had).
struct inpcb;
void ip_savecontrol(struct inpcb *inp, struct mbuf **mp, const struct ip *ip, struct mbuf *m);
// The link-level address of a unit in control messages: length 8, family
// 18, two zero bytes, the unit's index.
struct ll_addr {
	uint8_t sdl_len;
	uint8_t sdl_family;
	uint8_t sdl_zero[2];
	uint32_t sdl_index;
};
static_assert(sizeof(struct ll_addr) == 8, "the link-level address is 8 bytes");
// Appends one control message (12-byte header, data, padding to 4) to the
// control buffer c; one that does not fit the buffer is left out.
void ip_cmsg_append(struct mbuf *c, int32_t level, int32_t type, const void *data, int len);

// ---- ICMP ----
// Message types and the codes the stack sends.
inline constexpr uint8_t ICMP_ECHOREPLY = 0;
inline constexpr uint8_t ICMP_UNREACH = 3;
inline constexpr uint8_t ICMP_SOURCEQUENCH = 4;
inline constexpr uint8_t ICMP_REDIRECT = 5;
inline constexpr uint8_t ICMP_ECHO = 8;
inline constexpr uint8_t ICMP_ROUTERADVERT = 9;
inline constexpr uint8_t ICMP_ROUTERSOLICIT = 10;
inline constexpr uint8_t ICMP_TIMXCEED = 11;
inline constexpr uint8_t ICMP_PARAMPROB = 12;
inline constexpr uint8_t ICMP_TSTAMP = 13;
inline constexpr uint8_t ICMP_TSTAMPREPLY = 14;
inline constexpr uint8_t ICMP_IREQ = 15;
inline constexpr uint8_t ICMP_IREQREPLY = 16;
inline constexpr uint8_t ICMP_MASKREQ = 17;
inline constexpr uint8_t ICMP_MASKREPLY = 18;
inline constexpr uint8_t ICMP_UNREACH_HOST = 1;
inline constexpr uint8_t ICMP_UNREACH_PORT = 3;
inline constexpr uint8_t ICMP_UNREACH_NEEDFRAG = 4;
inline constexpr uint8_t ICMP_UNREACH_FILTER_PROHIB = 13;
inline constexpr uint8_t ICMP_REDIRECT_HOST = 1;
inline constexpr uint8_t ICMP_TIMXCEED_INTRANS = 0;

// The ICMP header; the last word by type.
struct icmp_hdr {
	uint8_t icmp_type;
	uint8_t icmp_code;
	uint8_t icmp_cksum[2];
	union {
		uint8_t ih_word[4];
		struct in_addr ih_gwaddr;      // redirect
		struct {
			uint8_t ipm_void[2];
			uint8_t ipm_nextmtu[2];   // need-fragment
		} ih_pmtu;
		struct {
			uint8_t ipp_ptr;           // parameter problem
			uint8_t ipp_void[3];
		} ih_pptr;
		struct {
			uint8_t idq_id[2];
			uint8_t idq_seq[2];
		} ih_idseq;
	} icmp_hun;
};
static_assert(sizeof(struct icmp_hdr) == 8, "the ICMP header is 8 bytes");
inline constexpr int ICMP_MINLEN = 8;
inline constexpr int ICMP_TSLEN = 20;       // header, originate, receive, transmit
inline constexpr int ICMP_MASKLEN = 12;     // header and the mask
inline constexpr int ICMP_ADVLENMIN = 36;   // header, quoted header, 8 quoted bytes

// What the control-input routine of a transport gets with an ICMP error:
// the quoted IP header, the receiving table and the next-hop MTU (host
// order, need-fragment only).
struct icmp_ctlparam {
	const struct ip *ic_ip;
	struct rtb *ic_rtb;
	uint32_t ic_nextmtu;
};
// Control commands given to the transports.
inline constexpr int PRC_QUENCH = 4;
inline constexpr int PRC_MSGSIZE = 5;
inline constexpr int PRC_UNREACH_NET = 8;
inline constexpr int PRC_UNREACH_PORT = 11;
inline constexpr int PRC_TIMXCEED_INTRANS = 18;
inline constexpr int PRC_PARAMPROB = 20;
inline constexpr int PRC_UNREACH_ADMIN_PROHIB = 21;
inline constexpr int PRC_HOSTDEAD = 6;
inline constexpr int PRC_NCMDS = 22;
// The error number each command gives a socket (0: none).
extern const uint8_t inetctlerrmap[PRC_NCMDS];

#include "sys/sys/abi/icmpstat.def"
inline constexpr int ICMP_MAXTYPE = 40;
static_assert(sizeof(struct icmpstat_t) == 388, "icmpstat is 97 words");
extern struct icmpstat_t icmpstat;
extern int icmpbucketsize, icmptokenrate, icmpbmcastecho, icmpmaskrepl;
extern int log_redirect, drop_redirect;
extern int ipforwarding, ipsendredirects;
// The platform's ICMP input hook (types 0, 3, 8 and 11): -1 goes on, 0
// took the packet, anything else drops it.
extern int (*icmp_platform_input_hook)(struct mbuf *m, int type);
void icmp_input(struct mbuf *m, int hlen);
int icmp_overrate(void);
// Milliseconds since midnight UTC, network order.
uint32_t iptime(void);
// The plateau below the MTU (dir >= 0) or the smallest above it (dir < 0).
int ip_next_mtu(int mtu, int dir);
// Source-route options: a length, the offset of the first-hop address
// within the options, then the options unless given apart.
struct ipoption_rec {
	uint16_t ipopt_len;
	uint16_t ipopt_first;
	uint8_t ipopt_list[40];
};
int ip_checkoptions(struct ipoption_rec *o, uint8_t *opts);
// Keeps the options of rec (or opts) in m or a new buffer: {length,
// first-hop offset, options}, reversed with invert; null, m freed, for
// none.
struct mbuf *ip_saveoptions(struct mbuf *m, int how, const struct ipoption_rec *rec, const uint8_t *opts, int invert);
int ip_invertoptions(struct ipoption_rec *o, uint8_t *opts);
// Flags of icmp_error.
inline constexpr int ICMP_ERR_LOCALONLY = 0x1;   // only for packets addressed to this system
inline constexpr int ICMP_ERR_KEEP = 0x2;        // the caller keeps the packet
inline constexpr int ICMP_ERR_IFSRC = 0x4;       // source from the interface, never the packet's destination
// The parameter is the gateway (network order) for redirects, the next-hop
// MTU for need-fragment, the pointer byte for parameter problems.
int icmp_error(struct mbuf *m, int type, int code, uint32_t param, int flags, const uint8_t *label,
    int label_len);
// An error with a label stack extension answers a packet that came in
// labelled: the label layer (when there is one) names the IPv4 route the
// error takes, or the label route it goes out on with the stack put back.
extern int (*icmp_tag_route)(struct mbuf *n, struct in_addr dst, struct in_addr src, const uint8_t *ext, int len,
    uint32_t *ifl_index, struct rtentry **ip_rt, struct rtentry **tag_rt);
extern void (*icmp_tag_send)(struct mbuf *m, struct rtentry *tag_rt, const uint8_t *ext, int len);

// What ip_parsecontrol reads from the control messages of a send.
struct ip_vpls_oam {
	uint32_t word;
	uint8_t b0;
	uint16_t table;
	uint8_t b1;
	struct in_addr addr;
	uint8_t l2[6];
} __attribute__((packed));
static_assert(sizeof(struct ip_vpls_oam) == 18, "the VPLS OAM record is 18 bytes");
// The bridge's side of a VPLS OAM send, which the bridge fills at start-up;
// until then no bridge domain exists and every such send is refused.
struct ip_vpls_oam_ops {
	// The length of the link header the domain's tagging puts in front,
	// -1 when there is no such domain.
	int (*link_hdr_len)(uint16_t bd_index);
	// Sends the packet into the domain (consumes it): 0 or the errno.
	int (*output)(struct mbuf *m, uint32_t out_ifl, uint16_t bd_index, const uint8_t *dst);
};
extern struct ip_vpls_oam_ops ip_vpls_oam_hooks;
// Null restores the defaults; empty slots get theirs.
void ip_vpls_oam_ops_register(const struct ip_vpls_oam_ops *ops);
struct ip_sendctl_in {
	struct socket *so;              // the sender, may be null
	int privileged;                 // a source address needs no check
	int takes_val123;
};
struct ip_sendctl {
	uint32_t table;
	uint32_t out_ifl, rcv_ifl;
	struct in_addr src;
	struct ipoption_rec opts;
	struct ip_vpls_oam oam;
	const uint8_t *pfe_rec;         // within the control buffer
	const uint8_t *l2addr;
	uint32_t pfe_rec_len;
	uint32_t val111, val123;
	uint16_t val127;
	uint8_t val116;
	uint8_t table_set, src_set, opts_set, oam_set, val111_set, val127_set, parent;
};
// 0, or the errno that refuses the send; a partly read list leaves what
// came before it set.
int ip_parsecontrol(struct mbuf *control, const struct ip_sendctl_in *in, struct ip_sendctl *out);

// Packet tags from a send's control messages (forwarding-engine metadata,
// no layer-3 output, MPLS EXP marking): 0 or the errno; and a received
// packet's forwarding-engine metadata as control message 119 (the tag is
// then gone).
int parse_cmsg_to_mtag(struct mbuf *control, struct mbuf *m, const void *labels = nullptr, int so_options = 0);
// A send's layer-2 address block (message 126): its 72 bytes ride in
// packet tag 46 to ip_output, which hands the packet to the unit's raw
// output (the packet's fwdidx). ENOBUFS when no tag can be had.
inline constexpr int PACKET_TAG_L2ADDR = 46;
inline constexpr uint32_t IP_L2ADDR_LEN = 72;
int ip_tag_l2addr(struct mbuf *m, const uint8_t *block);
// A packet carrying that tag leaves by the family's raw output with the
// block (the tag deleted first); without that output, or with a short
// tag, the packet is freed and the result is EHOSTUNREACH.
struct iff_t;
struct m_tag;
int ip_l2addr_output(struct iff_t *iff, struct mbuf *m, struct m_tag *l2);
// A packet whose hop limit (TTL) a label path is to copy rather than set.
inline constexpr int PACKET_TAG_KEEP_TTL = 98;
void parse_mtag_to_cmsg(struct mbuf *m, struct mbuf **controlp);
// Tags a packet with its table's layer-3 domain (none for 0 and 1).
int ip_tag_set_rtb_l3domain(struct mbuf *m, uint32_t l3domain);

#endif
