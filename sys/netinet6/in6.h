#ifndef _NETINET6_IN6_H_
#define _NETINET6_IN6_H_

// IPv6 addresses, socket addresses and the wire layouts of the IPv6
// header, ICMPv6 and neighbour discovery, with the address utilities
// every part of the family shares.
#include "sys/sys/types.h"

inline constexpr uint8_t AF_INET6_FAMILY = 28;
#define INET6_PROTO(name, value) inline constexpr uint8_t name = value;
#include "sys/sys/abi/inet.def"
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;

struct in6_addr {
	uint8_t s6_addr[16];
};
static_assert(sizeof(struct in6_addr) == 16, "an IPv6 address is 16 bytes");

struct sockaddr_in6 {
	uint8_t sin6_len;                  // 28
	uint8_t sin6_family;               // 28
	uint16_t sin6_port;
	uint32_t sin6_flowinfo;
	struct in6_addr sin6_addr;
	uint32_t sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "address at byte 8");

// The path-MTU notice a socket that asked for it receives: the destination
// and its new path MTU.
struct ip6_mtuinfo {
	struct sockaddr_in6 ip6m_addr;
	uint32_t ip6m_mtu;
};
static_assert(sizeof(struct ip6_mtuinfo) == 32, "a path-MTU notice is 32 bytes");

// The fixed header; multi-byte fields in network order.
struct ip6_hdr {
	uint8_t ip6_vfc[4];                // version 6, class, flow label
	uint8_t ip6_plen[2];               // payload length
	uint8_t ip6_nxt;
	uint8_t ip6_hlim;
	struct in6_addr ip6_src;
	struct in6_addr ip6_dst;
};
static_assert(sizeof(struct ip6_hdr) == 40, "the IPv6 header is 40 bytes");

struct icmp6_hdr {
	uint8_t icmp6_type;
	uint8_t icmp6_code;
	uint8_t icmp6_cksum[2];
	uint8_t icmp6_data[4];             // identifier and sequence, flags, pointer or MTU
};
static_assert(sizeof(struct icmp6_hdr) == 8, "the ICMPv6 header is 8 bytes");

// Solicitation and advertisement: the header (flags in the first data
// byte of an advertisement), then the target.
struct nd_neighbor_msg {
	struct icmp6_hdr nd_hdr;
	struct in6_addr nd_target;
};
static_assert(sizeof(struct nd_neighbor_msg) == 24, "NS and NA are 24 bytes before their options");

// Router advertisement: the header (hop limit and flags in its data),
// then the lifetime, reachable time and retransmission timer.
struct nd_router_advert {
	struct icmp6_hdr nd_ra_hdr;        // [0] current hop limit, [1] flags, [2..3] router lifetime
	uint8_t nd_ra_reachable[4];        // ms
	uint8_t nd_ra_retransmit[4];       // ms
};
static_assert(sizeof(struct nd_router_advert) == 16, "an RA is 16 bytes before its options");

struct nd_opt_hdr {
	uint8_t nd_opt_type;
	uint8_t nd_opt_len;                // units of 8 bytes
};

// A link-layer address option for Ethernet.
struct nd_opt_lladdr {
	struct nd_opt_hdr hdr;
	uint8_t addr[6];
};
static_assert(sizeof(struct nd_opt_lladdr) == 8, "an Ethernet link-layer address option is 8 bytes");

inline constexpr uint8_t ICMP6_DST_UNREACH = 1;
inline constexpr uint8_t ICMP6_DST_UNREACH_ADMIN = 1;
inline constexpr uint8_t ICMP6_DST_UNREACH_ADDR = 3;
inline constexpr uint8_t ICMP6_TIME_EXCEEDED = 3;
inline constexpr uint8_t ICMP6_ECHO_REQUEST = 128;
inline constexpr uint8_t ICMP6_ECHO_REPLY = 129;
inline constexpr uint8_t ND_ROUTER_SOLICIT = 133;
inline constexpr uint8_t ND_ROUTER_ADVERT = 134;
inline constexpr uint8_t ND_NEIGHBOR_SOLICIT = 135;
inline constexpr uint8_t ND_NEIGHBOR_ADVERT = 136;

// Redirect: the header, the better first hop (target) and the
// destination redirected.
struct nd_redirect {
	struct icmp6_hdr nd_rd_hdr;
	struct in6_addr nd_rd_target;
	struct in6_addr nd_rd_dst;
};
static_assert(sizeof(struct nd_redirect) == 40, "a redirect is 40 bytes before its options");

// The redirected-header option: 8 bytes, then as much of the packet as
// fits in whole 8-byte units.
struct nd_opt_rd_hdr {
	struct nd_opt_hdr hdr;
	uint8_t reserved[6];
};
static_assert(sizeof(struct nd_opt_rd_hdr) == 8, "the redirected-header option starts with 8 bytes");

inline constexpr uint8_t ND_OPT_SOURCE_LINKADDR = 1;
inline constexpr uint8_t ND_OPT_TARGET_LINKADDR = 2;
inline constexpr uint8_t ND_OPT_REDIRECTED_HEADER = 4;
inline constexpr uint8_t ND_OPT_CGA = 11;           // 11 to 14: secure-ND options

// Advertisement flags (first data byte).
inline constexpr uint8_t ND_NA_FLAG_ROUTER = 0x80;
inline constexpr uint8_t ND_NA_FLAG_SOLICITED = 0x40;
inline constexpr uint8_t ND_NA_FLAG_OVERRIDE = 0x20;

inline bool in6_is_unspecified(const struct in6_addr *a)
{
	for (uint8_t b : a->s6_addr)
		if (b != 0)
			return false;
	return true;
}
inline bool in6_is_loopback(const struct in6_addr *a)
{
	for (int i = 0; i < 15; i++)
		if (a->s6_addr[i] != 0)
			return false;
	return a->s6_addr[15] == 1;
}
inline bool in6_is_multicast(const struct in6_addr *a) { return a->s6_addr[0] == 0xff; }
inline bool in6_is_linklocal(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}
bool in6_equal(const struct in6_addr *a, const struct in6_addr *b);
// ff02::1:ffXX:XXXX of an address.
void in6_solicited_node(const struct in6_addr *a, struct in6_addr *out);
bool in6_is_solicited_node(const struct in6_addr *a);
extern const struct in6_addr in6addr_linklocal_allnodes;

// Scopes: 1 interface-local, 2 link-local, 5 site-local, 14 global.
int in6_addrscope(const struct in6_addr *a);
// The scope of a less that of b.
int scope6_in6_cmp_scope(const struct in6_addr *a, const struct in6_addr *b);
// Clears the scope zone embedded in bytes 2-3 of a link-local unicast or an
// interface- or link-local multicast address; true when one was set.
bool in6_clearscope(struct in6_addr *a);
// The number of leading bits in which two addresses agree (0 to 128).
int in6_matchlen(const struct in6_addr *a, const struct in6_addr *b);
// Whether two addresses agree in their first len bits.
bool in6_prefix_match(const struct in6_addr *a, const struct in6_addr *b, int len);
// The text form, in one of eight rotating buffers.
const char *ip6_sprintf(const struct in6_addr *a);

// The ICMPv6 checksum of len bytes from off in a packet whose IPv6
// header is at its start (0 when the stored checksum is right).
struct mbuf;
uint16_t in6_cksum(const struct mbuf *m, uint8_t nxt, int off, int len);

#endif
