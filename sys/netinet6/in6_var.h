#ifndef _NETINET6_IN6_VAR_H_
#define _NETINET6_IN6_VAR_H_

// IPv6 interface addresses, their local next hops, source selection, the
// ICMPv6 statistics and the entry points of the family's input, output
// and neighbour discovery.
//
// Locks: none of their own; address and next-hop changes run under the
// routing-table serialisation (Giant), and so do the input and timer paths.
#include "sys/net/if.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"

struct mbuf;
struct rtb;
struct rtentry;

// Address state word of an IPv6 address.
inline constexpr uint32_t IN6A_ANYCAST = 0x01;
inline constexpr uint32_t IN6A_TENTATIVE = 0x02;
inline constexpr uint32_t IN6A_DUPLICATED = 0x04;
inline constexpr uint32_t IN6A_DETACHED = 0x08;
inline constexpr uint32_t IN6A_DEPRECATED = 0x10;

// Request flags an Ethernet-like family takes from an add, and those a
// change may set.
inline constexpr uint16_t IFAF6_ADD_MASK = 0xcd03;
// Prefixes up to this length have a subnet-router anycast address.
inline constexpr uint16_t IN6_ANYCAST_MAX_PLEN = 126;
inline constexpr uint16_t IFAF6_CHANGE_MASK = 0x4d03;
inline constexpr uint16_t IFAF6_KEEP_MASK = 0xb2fc;
inline constexpr uint16_t IFAF_DUPLICATE = 0x0200;

// The IPv6 address record (M_IFADDR, zeroed). The local part is the local
// next hop (ifa_nh[IFA_NH_LOCAL]), the destination part the subnet's
// resolve next hop (ifa_nh[IFA_NH_DEST]); their routes are the prefixes.
struct in6_ifa {
	struct ifa_t ia6_ifa;
	struct in6_ifa *ia6_group;         // head of the run sharing the destination
	struct in6_addr ia6_addr;          // the local address (a copy of the local part's)
	struct in6_addr ia6_dst;           // the destination prefix, masked
	uint16_t ia6_dlen;                 // 0 without destination
	uint16_t ia6_plen;                 // subnet length of the request
	uint32_t ia6_state;                // IN6A_*
	struct rtentry *ia6_ifroute;       // the address's own /128 route on its unit
	uint8_t collision_cnt;
	uint8_t ia6_sn_filtered;           // the port filters its solicited-node group for it
};
static inline struct in6_ifa *ifatoia6(struct ifa_t *ifa) { return reinterpret_cast<struct in6_ifa *>(ifa); }
static inline const struct in6_ifa *ifatoia6(const struct ifa_t *ifa)
{
	return reinterpret_cast<const struct in6_ifa *>(ifa);
}

struct in6_ifa *in6_ifa_alloc(void);
void in6_ifa_free(struct in6_ifa *ia);

// Address classes of in6_chkaddrs.
inline constexpr int IN6_IFCLASS_BCAST = 1;
inline constexpr int IN6_IFCLASS_P2P = 2;
inline constexpr int IN6_IFCLASS_HOST = 3;
int in6_chkaddrs(int ifclass, const struct in6_ifa *existing, uint16_t subnet_len, uint16_t dlen,
    const struct in6_addr *dst, uint16_t llen, const struct in6_addr *local, int allow_loopback);

// The address list of a family: link, re-mark, unlink and search.
struct ifa_t *in6_ifaadd(struct iff_t *iff, struct ifa_t *ifa);
struct ifa_t *in6_ifachangef(struct iff_t *iff, struct ifa_t *ifa);
struct ifa_t *in6_ifadelete(struct iff_t *iff, struct ifa_t *ifa);
struct ifa_t *in6_ifaget(struct iff_t *iff, const struct in6_addr *dst, uint16_t dlen, const struct in6_addr *local,
    uint16_t llen);
struct ifa_t *in6_ifagetnext(struct iff_t *iff, const struct in6_addr *dst, uint16_t dlen,
    const struct in6_addr *local, uint16_t llen);
// The table's local addresses (the records of its local next hops): the
// one of an address, the least above one (any with llen 0), and the
// get and get-next requests of a table's local family.
struct ifa_t *in6_local_ifaget(uint16_t rtbid, const struct in6_addr *local, uint16_t llen);
struct ifa_t *in6_local_ifagetnext(uint16_t rtbid, const struct in6_addr *local, uint16_t llen);
int in6_ifalrequest(struct iff_t *iff, void *arg, uint32_t op);
// The first usable link-local address of a family, or null.
const struct in6_addr *in6_get_linklocal(struct iff_t *iff);
// The family's address record whose local address is a, or null.
struct in6_ifa *in6_ifa_of(struct iff_t *iff, const struct in6_addr *a);

// The decoded address request of a family on a medium.
struct in6_ifareq {
	uint16_t llen, dlen;
	struct in6_addr local, dst;
	uint16_t flags;
};
int in6_ifareq_decode(void *arg, uint32_t op, struct in6_ifareq *out);
// Get (IFR_GET) and get-next of an address request of a family; the record
// into the ifa_op_arg, ENOENT without one.
int in6_ifareq_lookup(struct iff_t *iff, const struct in6_ifareq *r, struct ifa_op_arg *arg, uint32_t op);

// Local next hops: one per address and table, shared by count.
inline constexpr uint32_t IN6_RTF_LOCAL = 0x10000;
int in6_nhlocal(const struct in6_addr *a, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner, int chassis_local);
void in6_nhfree(struct rnh_t *nh, struct iff_t *iff);
uint32_t in6_nhlocal_refs(const struct rnh_t *nh);
// The table's local next hop of an address, or null.
struct rnh_t *in6_nhlocal_find(uint16_t rtbid, const struct in6_addr *a);

// The link-local address derived from the management port's MAC (zero
// when there is none).
extern struct in6_addr special_linklocal;
// Computes it once at start-up (again for tests).
void in6_special_linklocal_init(void);
void in6_linklocal_from_mac(const uint8_t mac[6], struct in6_addr *out);

// The IPv6 family context of a table: the default-address record (the
// table primary's local address, :: without one), the table primary and
// whether it is on the loopback device.
struct in6_rtb_ctx {
	struct sockaddr_in6 defaddr;
	struct in6_ifa *primary;
	uint8_t primary_on_lo;
};
struct in6_rtb_ctx *in6_rtb_ctx_of(const struct rtb *rtb);
// The table's default local address (:: when none); null without table.
const struct in6_addr *in6_default_local(const struct rtb *rtb);
// Table 0's, exported as net.inet6.ip6.system_default_address.
extern struct sockaddr_in6 dum_sin6_default_local;

// Source selection from a family's addresses; false when none (the
// table's default local address stands in when it is set).
bool in6_getsrc(struct iff_t *iff, const struct in6_addr *dst, struct in6_addr *out);
// The source of a locally originated packet through nh in rtb: the
// table's default local address for forwarding next hops (unless skip),
// else the primary of unit a's family, of the next hop's family, of unit
// b's family, each only when ready and of a scope not below dst's; the
// table's default local address last. Null: none (no table).
const struct in6_addr *in6_primary(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl_a, uint32_t ifl_b, int skip,
    const struct in6_addr *dst);
// The address record a next hop stands for: a local next hop's, or the
// address whose subnet a resolve next hop serves; null otherwise.
struct in6_ifa *in6_nh_ifa(struct rnh_t *nh);
// The route to a through table next hops (at most 16 in a row, none back
// into the table it leaves); with follow, the first route when the final
// next hop's family is of another table. Null: none.
struct rtentry *in6_src_rtlookup(int mode, const struct in6_addr *a, uint32_t ifl, struct rtb *rtb, int follow);
extern int ip6_use_deprecated;

// Statistics: the ICMPv6 counters in their exported order.
inline constexpr int ICMP6S_ERR_CALLS = 0;
inline constexpr int ICMP6S_ERR_ABOUT_ERROR = 1;
inline constexpr int ICMP6S_RATE_LIMITED = 2;
inline constexpr int ICMP6S_OUT = 3;               // [256] by type
inline constexpr int ICMP6S_BAD_CODE = 259;
inline constexpr int ICMP6S_TOO_SHORT = 260;
inline constexpr int ICMP6S_BAD_CKSUM = 261;
inline constexpr int ICMP6S_BAD_LEN = 262;
inline constexpr int ICMP6S_REFLECTED = 263;
inline constexpr int ICMP6S_IN = 264;              // [256] by type
inline constexpr int ICMP6S_ND_TOOMANYOPT = 520;
inline constexpr int ICMP6S_OUT_ERR = 521;         // [13] by kind
inline constexpr int ICMP6S_PMTU_CHANGES = 534;
inline constexpr int ICMP6S_ND_BADOPT = 535;
inline constexpr int ICMP6S_BAD_NS = 536;
inline constexpr int ICMP6S_BAD_NA = 537;
inline constexpr int ICMP6S_BAD_RS = 538;
inline constexpr int ICMP6S_BAD_RA = 539;
inline constexpr int ICMP6S_COUNTERS = 541;
struct icmp6stat_t {
	uint64_t c[ICMP6S_COUNTERS];
};
static_assert(sizeof(struct icmp6stat_t) == 4328, "icmp6stat is exported whole");
extern struct icmp6stat_t icmp6stat;

// ---- Route lookups ----
// Match modes: which routes of the longest match and the shorter
// matching prefixes qualify.
inline constexpr int IP6_MATCH_ANY = 0;
inline constexpr int IP6_MATCH_FWD = 1;        // odd route type
inline constexpr int IP6_MATCH_CLONABLE = 2;   // type 9 or below, not 2
inline constexpr int IP6_MATCH_IF = 3;         // interface routes (7..12) of the unit
inline constexpr int IP6_MATCH_HEAD = 4;
inline constexpr int IP6_MATCH_IF_BCAST = 5;   // as 3, or broadcast and multicast next hops
inline constexpr int IP6_MATCH_CLONES = 6;     // type above 12
inline constexpr int IP6_MATCH_NONE = 7;
inline constexpr int IP6_MATCH_IFDEST = 8;     // types 9 and 12 of the unit
struct ip6_hdr;
extern const uint8_t ip6_masks[8];
// Leading zero bits of a 128-bit value (128 when all zero).
uint32_t in6_prf_highbit(const uint8_t v[16]);
struct rtentry *ip6_rtmatch(int mode, const struct in6_addr *a, uint32_t ifl, struct rtb *rtb);
// A packet's route on destination and source; no table: the unit's
// family's, else logical router 0's default.
struct rtentry *ip6_rtlookup(int mode, const struct ip6_hdr *ip6, uint32_t ifl, struct rtb *rtb);
// The /128 route of a that meets the selectors: one type or two packed
// in halves (0 any), the unit, the route-data kind and second field.
struct rtentry *ip6_rtfind(const struct in6_addr *a, uint8_t types, uint32_t ifl, uint16_t kind, uint16_t second,
    struct rtb *rtb);
// The family's receive host route of a, or null.
struct rtentry *ip6_rtmatch_sraddr(struct iff_t *iff, const struct in6_addr *a);
int ip6_prefix(struct rtb *rtb, struct mbuf *m, uint32_t nbits, uint8_t *key);

// Input: a frame's IPv6 packet (link header stripped, receiving unit in
// the packet header). Consumes the packet.
int ip6_recv_input(struct mbuf *m);
// Local delivery: the output routine of local next hops.
int ip6_input(struct rnh_t *nh, void *m);
// Loops a locally sent packet back to local input through nh.
int ip6_local_input(struct mbuf *m, struct rnh_t *nh);
// Outputs of receive next hops (deliver a received packet) and of reject
// and prohibit ones (answer a received packet).
int in6_recv_output(struct rnh_t *nh, void *m);
int in6_reject_output(struct rnh_t *nh, void *m);
// Whether a packet may be forwarded through nh (false: it is gone);
// decrement lowers its hop limit, quoted replaces the destination the
// errors quote.
bool ip6_forward_check(struct rnh_t *nh, struct mbuf *m, int decrement, const struct in6_addr *quoted);
// Set by platforms that drop a forwarded packet once its sender has been
// redirected.
extern uint8_t ip6_platform_drop_redirected;
void icmp6_input(struct mbuf *m, int off);
// A redirect to the sender of a forwarded packet (m, its first bytes;
// consumed) that leaves by the link it came in on through nh.
void icmp6_redirect_output(struct mbuf *m, struct rnh_t *nh, struct iff_t *iff);
extern int ipv6_icmp_redirects;
// An error about a packet (consumed).
void icmp6_error(struct mbuf *m, uint8_t type, uint8_t code, uint32_t param);
// Output of a locally built packet whose fixed header is complete but for
// the source when it is unspecified: through the route table given (or
// the family's of the receiving unit, or the default one) to the route
// found for its destination. Flag 1 lets an unspecified source leave.
// Consumes the packet.
inline constexpr int IPV6_UNSPECSRC = 0x1;
int ip6_output(struct mbuf *m, void *opts, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb);
// Output straight to a link-layer destination on a family (multicast
// neighbour discovery).
int in6_ether_output_to(struct iff_t *iff, struct mbuf *m, const uint8_t *mac);

// Neighbour discovery.
void nd6_ns_input(struct mbuf *m, int off, int len);
// The same for a message the secure-ND daemon wrote back (from_daemon 1),
// which secure mode no longer holds back.
void nd6_ns_input_from(struct mbuf *m, int off, int len, int from_daemon);
void nd6_na_input(struct iff_t *iff, struct mbuf *m, int off, int len);
// The same for an advertisement the secure-ND daemon wrote back (from_daemon 1).
void nd6_na_input_from(struct iff_t *iff, struct mbuf *m, int off, int len, int from_daemon);
// Router solicitations and advertisements: checked, counted and their
// senders learnt; an advertisement's parameters go to the family.
void nd6_rs_input(struct mbuf *m, int off, int len);
void nd6_ra_input(struct mbuf *m, int off, int len);
// The same for a router message the secure-ND daemon wrote back
// (from_daemon 1).
void nd6_rs_input_from(struct mbuf *m, int off, int len, int from_daemon);
void nd6_ra_input_from(struct mbuf *m, int off, int len, int from_daemon);
int nd6_ns_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, bool unicast,
    const uint8_t *dst_mac);
// proxy: the 6-byte MAC the target link-layer option carries instead of
// the unit's own (or null); dst_mac: the destination's MAC when no route
// leads to it (or null). Without the option the override flag is cleared.
int nd6_na_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, uint8_t flags,
    bool include_tlla, const uint8_t *proxy, const uint8_t *dst_mac);
// The timer of a delayed advertisement (its record is freed).
void anycast_delay_do_timeout(void *arg);

#endif
