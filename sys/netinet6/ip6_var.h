#ifndef _NETINET6_IP6_VAR_H_
#define _NETINET6_IP6_VAR_H_

// The IPv6 packet path: the statistics record, the input queues, the
// extension-header routines, fragment reassembly, output and
// fragmentation, and the ICMPv6 rate limiter.
//
// Locks: the options queue has its mutex; reassembly runs under ip6qlock;
// everything else under the serialisation of the input and timer paths.
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"

struct rnh_t;

// ---- Extension headers on the wire ----

struct ip6_ext {
	uint8_t ip6e_nxt;
	uint8_t ip6e_len;
};
static_assert(sizeof(struct ip6_ext) == 2, "every extension header starts with 2 bytes");

struct ip6_frag {
	uint8_t ip6f_nxt;
	uint8_t ip6f_reserved;
	uint8_t ip6f_offlg[2];             // offset << 3 | more-fragments bit
	uint8_t ip6f_ident[4];
};
static_assert(sizeof(struct ip6_frag) == 8, "the fragment header is 8 bytes");
inline constexpr uint16_t IP6F_OFF_MASK = 0xfff8;
inline constexpr uint16_t IP6F_MORE_FRAG = 0x0001;

struct ip6_rthdr {
	uint8_t ip6r_nxt;
	uint8_t ip6r_len;
	uint8_t ip6r_type;
	uint8_t ip6r_segleft;
};
static_assert(sizeof(struct ip6_rthdr) == 4, "the routing header starts with 4 bytes");

// Options of hop-by-hop and destination-options headers.
inline constexpr uint8_t IP6OPT_PAD1 = 0;
inline constexpr uint8_t IP6OPT_PADN = 1;
inline constexpr uint8_t IP6OPT_ROUTER_ALERT = 5;
inline constexpr uint8_t IP6OPT_JUMBO = 0xc2;
inline constexpr int IP6OPT_RTALERT_LEN = 4;
inline constexpr int IP6OPT_JUMBO_LEN = 6;

// ICMPv6 errors.
inline constexpr uint8_t ICMP6_PACKET_TOO_BIG = 2;
inline constexpr uint8_t ICMP6_PARAM_PROB = 4;
inline constexpr uint8_t ICMP6_DST_UNREACH_NOROUTE = 0;
inline constexpr uint8_t ICMP6_TIME_EXCEED_TRANSIT = 0;
inline constexpr uint8_t ICMP6_TIME_EXCEED_REASSEMBLY = 1;
inline constexpr uint8_t ICMP6_PARAMPROB_HEADER = 0;
inline constexpr uint8_t ICMP6_PARAMPROB_NEXTHEADER = 1;
inline constexpr uint8_t ICMP6_PARAMPROB_OPTION = 2;
inline constexpr uint8_t ND_REDIRECT = 137;

// Packet marks of the IPv6 path.
inline constexpr uint32_t M_LOOP6 = M_PROTO4;     // looped back by local output
inline constexpr uint32_t M_MCAST6 = M_PROTO5;    // sent or received as multicast

// Results of the protocol-switch input routines besides a next header.
inline constexpr int IP6_DONE = 257;
inline constexpr int IP6_GONE = 258;
inline constexpr int IP6_KEPT = 259;
typedef int ip6_input_t(struct mbuf **mp, int *offp, int proto);
// The protocol switch and its map from next-header values.
struct protosw;
extern struct protosw inet6sw[];
extern uint8_t ip6_protox[256];

// ---- Statistics (net.inet6.ip6.stats): word = byte offset / 8 ----
#include "sys/sys/abi/ip6stat.def"
static_assert(sizeof(struct ip6stat_t) == 3136, "ip6stat is exported whole");
static_assert(IP6S_EXTHDRTOOLONG * 8 == 2232 && IP6S_NOUPPER * 8 == 3104, "counter offsets");
extern struct ip6stat_t ip6stat;

// ---- Settings ----
extern int ip6_hlim_zero_reject, allow_v4mapped_packets, ip6_hdrnestlimit;
extern int ip6_pmtu_discovery, ip6_defmcasthlim, ip6_defhlim;
extern int ip6_maxfragpackets, ip6_maxfrags;
extern int icmp6tokenrate, icmp6bucketsize;
// Type-0 routing headers are sent (sockets may set them), so an error about
// such a packet names the header's last address as its final destination.
extern bool ip6_rthdr0_allowed;
// Probes duplicate address detection sends (net.inet6.ip6.dad_count, 0 .. 20).
extern uint32_t ip6_dad_count;
struct sysctl_oid;
struct sysctl_req;
int sysctl_handle_ip6_dad_count(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);

// ---- Input ----
extern struct ip_inq ip6_optionsQ;
// Packets whose route is bound to another incoming unit, for the daemons.
extern struct ip_inq ip6mismatch_Q;
void swi_ip6opt(void *arg);
void swi_ip6mismatch(void *arg);
// The domain's route-attach routine: IPv6 tables come from table requests.
int in6_inithead(void **head, int off);
int ip6_NQ(struct mbuf *m, struct ip_inq *q);
int process_ipv6_headers(struct rnh_t **nhp, struct mbuf **mp, int nxt, int *offp, int mode, int prev_type,
    int prev_off);
// The next hop index a received packet carries.
uint32_t ip6_nhidx(const struct mbuf *m);
void ip6_nhidx_set(struct mbuf *m, uint32_t idx);

// ---- Extension headers ----
int ip6_exthdr_check(struct mbuf **mp, int off, int len);
struct inpcb;
// A path-MTU notice on the block's socket, with the destination as sender;
// nothing without an MTU.
void ip6_notify_pmtu(struct inpcb *inp, const struct sockaddr_in6 *dst, const uint32_t *mtu);
// The packet's auxiliary record (a tag of 48 zeroed bytes): made when
// missing (null when no tag can be had), found, removed.
inline constexpr int IP6_AUX_TAG = 14;
inline constexpr int IP6_AUX_LEN = 48;
void *ip6_addaux(struct mbuf *m);
void *ip6_findaux(struct mbuf *m);
void ip6_delaux(struct mbuf *m);
// Makes a hop-by-hop or destination-options header at off contiguous:
// its length, or -1 with the packet gone.
int ip6_exthdr_whole(struct mbuf **mp, int off);
int adjust_pkt_for_hdrs(struct mbuf **mp, int *offp, int *lastoffp, int *nxtp, int *lasttypep);
int ip6_process_hopopts(struct mbuf *m, const uint8_t *opts, int len, int *rtalert, uint32_t *jumbo);
int ip6_unknown_opt(const uint8_t *opt, struct mbuf *m, int off);
int dest6_input(struct mbuf **mp, int *offp, int proto);
int ip6_nexthdr(const struct mbuf *m, int off, int proto, int *nxtp);
int ip6_lasthdr(const struct mbuf *m, int off, int proto, int *nxtp);
uint8_t *ip6_get_prevhdr(struct mbuf *m, int off);

// ---- Reassembly ----
void frag6_init(void);
int frag6_input(struct mbuf **mp, int *offp, int proto);
void frag6_slowtimo(void);
void frag6_drain(void);
// Datagrams and fragments held.
extern int frag6_nfragpackets, frag6_nfrags;

// ---- Output ----
// ip6_fragment cuts m (the IPv6 header at its data pointer) for mtu, each
// fragment led by hdrlen bytes of hdr: 0 and the list, 40 or 55; m is
// consumed either way.
int ip6_fragment(struct mbuf *m, uint32_t mtu, uint8_t hdrlen, const uint8_t *hdr, struct mbuf **list);
// Sends a fragment list as ip_flush does, with the same arguments and result.
int ip6_flush(struct mbuf *list, int adjust, int (*send)(void *arg, struct mbuf *m), void *arg);
// The MTU for a packet on a family; *atomic set when every packet to its
// destination needs a fragment header.
uint32_t ip6_getpmtu(struct iff_t *iff, struct mbuf *m, uint8_t *atomic);
uint32_t ip6_randomid(void);

// The state of one kind of unpredictable identifier (ip6_id.cc).
struct randomtab {
	uint32_t ru_bits;          // bits of a value
	uint32_t ru_out;           // seconds between reseeds
	uint32_t ru_max;           // values between reseeds
	uint32_t ru_gen;           // generator of the prime field
	uint32_t ru_n;             // the prime
	uint32_t ru_agen;          // base of the multiplier
	uint32_t ru_m;             // modulus of the congruential step
	uint32_t ru_pfacts[4];     // prime factors of ru_n - 1, ended by 0
	uint32_t ru_counter;       // values since the reseed
	uint32_t ru_msb;           // top bit, flipped at each reseed
	uint32_t ru_x;
	uint32_t ru_seed, ru_seed2;
	uint32_t ru_a, ru_b;
	uint32_t ru_g;
	uint32_t ru_reseed;        // uptime second of the next reseed
};
static_assert(sizeof(struct randomtab) == 80, "randomtab is 20 words");
extern struct randomtab randomtab_32, randomtab_20;
uint32_t randomid(struct randomtab *p);
void initid(struct randomtab *p);
uint32_t pmod(uint32_t gen, uint32_t exp, uint32_t mod);
struct inpcb;
struct ip6_pktopts;
// Bytes of the extension headers a control block's sticky options add.
int ip6_optlen(const struct inpcb *inp);
// The fixed header into a packet-header buffer of its own (0, or 55 with
// the packet released).
int ip6_splithdr(struct mbuf *m, struct mbuf **mp);
// A buffer holding len bytes of an extension header (h copied when given).
int ip6_copyexthdr(struct mbuf **mp, const uint8_t *h, int len);
// A payload beyond 65535 bytes: the hop-by-hop header (*hbh, made when
// null) gains a jumbo-payload option saying the payload is *plen bytes
// with the header's growth, which *plen then counts. 0, EMSGSIZE when the
// header cannot grow, ENOBUFS.
int ip6_insert_jumbo(struct mbuf **hbh, int *plen);
// The traffic class of a locally sent packet: its DSCP tag, else the
// local-traffic DSCP, replaced by the control block's own.
void set_local_traffic_ip6_dscp_bits(struct mbuf *m, struct ip6_hdr *ip6, const struct inpcb *inp);
// The above, then the options' traffic class where the header has none.
void set_ip6_dscp_ecn_bits(struct mbuf *m, struct ip6_hdr *ip6, const struct inpcb *inp, const struct ip6_pktopts *opt);

// ---- ICMPv6 ----
// What an ICMPv6 error tells the quoted protocol's control input: the
// error packet, copies of its ICMPv6 header and of the quoted fixed
// header, where the quoted upper header starts in the packet, the quoted
// packet's source and final destination, its flow label and the
// receiving unit's table.
struct ip6ctlparam {
	struct mbuf *ip6c_m;
	struct icmp6_hdr ip6c_icmp6;
	struct ip6_hdr ip6c_ip6;
	int ip6c_off;
	struct sockaddr_in6 ip6c_src;
	struct in6_addr ip6c_finaldst;
	uint32_t ip6c_flowlabel;
	uint16_t ip6c_rtbid;
};
bool icmp6_overrate(void);
void icmp6_errcount(struct icmp6stat_t *st, uint8_t type, uint8_t code);
bool icmp6_pkt_valid(struct mbuf *m, uint8_t type, uint8_t code);
void icmp6_mtudisc_update(const struct in6_addr *dst, uint32_t mtu, uint32_t rcvidx);
void icmp6_init(void);
// Sends a built message back to its packet's source (off: where the
// message starts).
void icmp6_reflect(struct mbuf *m, int off);
// A duplicate-address probe for an address of the family.
int nd6_ns_output_dad(struct iff_t *iff, const struct in6_addr *target);
int icmp6_proto_input(struct mbuf **mp, int *offp, int proto);

// ---- Group memberships and MLD ----
struct in6_multi;
void mld6_init(void);
// An MLD message at off (consumed).
void mld6_input(struct mbuf *m, int off);
// Joins a group on a logical interface (a repeated join counts); 0 and
// the entry, or an errno.
int in6_addgroup(const struct in6_addr *group, uint32_t iflidx, struct in6_multi **out);
void in6_remgroup(struct in6_multi *e);
bool in6_multi_joined(uint32_t iflidx, const struct in6_addr *group);
// The membership of a unit in a group, null when none; whether the unit
// has a membership record at all.
struct in6_multi *in6_multi_find(uint32_t iflidx, const struct in6_addr *group);
bool in6_multi_recorded(uint32_t iflidx);

// ---- Duplicate address detection ----
void nd6_dad_start(struct in6_ifa *ia, int delay);
void nd6_dad_delete(struct in6_ifa *ia);
struct dad_probe;
struct dad_probe *nd6_dad_find(const struct in6_ifa *ia);
// The probes' hash bucket of an address record, below ND6_DAD_BUCKETS.
constexpr uint32_t ND6_DAD_BUCKETS = 512;
uint32_t nd6_dad_bucket(const struct in6_ifa *ia);
void nd6_dad_duplicated(struct in6_ifa *ia);
// A family's unit or device went down or came up: down, its addresses
// go back on trial; up, their probes start again.
void nd6_if_change(struct iff_t *iff);
// The unit's station address changed: its entries are told again and its
// usable addresses advertised with the new one.
void nd6_ifaddrchange(struct iff_t *iff);
// One route of that walk: a resolved entry takes the unit's new address as
// its source (the family's setlocal slot) and is told again; a local
// address is advertised unless it is on trial or duplicated.
void nd6_newaddr(struct iff_t *iff, struct rtentry *rt);
// The multi-chassis state of an IRB unit changed: an enabled unit's
// addresses are usable at once, never probed. -1 without an IPv6 family.
int nd6_if_mcae_cfg_change(struct iff_t *iff);
extern int nd6_no_dad_on_state_change;
// A probe or advertisement from another node for a tentative address.
void nd6_dad_ns_input(struct in6_ifa *ia);
void nd6_dad_na_input(struct in6_ifa *ia);
// Whether an address may be used (neither tentative nor duplicated).
bool in6_addr_is_ready(struct iff_t *iff, const struct in6_addr *a);
int in6_get_EUI64_ifid(struct ifd_t *dev, struct in6_addr *a);

#endif
