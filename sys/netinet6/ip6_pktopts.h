#ifndef _NETINET6_IP6_PKTOPTS_H_
#define _NETINET6_IP6_PKTOPTS_H_
// IPv6 socket options (level 41), the packet-option record every send
// carries (sticky per socket, or built from the control messages of one
// send call), and a socket's group memberships.
//
// Locks: none of their own; callers hold the socket's protocol
// serialisation.
#include <cstddef>
#include <cstdint>

#include "sys/netinet6/in6.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_IP6OPT);

struct inpcb;
struct mbuf;
struct socket;
struct sockopt;
struct in6_multi;

inline constexpr int IPPROTO_IPV6_LEVEL = IPPROTO_IPV6;

// Option numbers, as socket options and as control-message types.
#define IP6_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"

// Control-block flags of the IPv6 options (inp_flags; the second word is
// inp_flags3).
inline constexpr uint32_t IN6P_PKTINFO = 0x20000;
inline constexpr uint32_t IN6P_HOPLIMIT = 0x40000;
inline constexpr uint32_t IN6P_HOPOPTS = 0x80000;
inline constexpr uint32_t IN6P_DSTOPTS = 0x100000;
inline constexpr uint32_t IN6P_RTHDR = 0x200000;
inline constexpr uint32_t IN6P_RTHDRDSTOPTS = 0x400000;
inline constexpr uint32_t IN6P_TCLASS = 0x800000;
inline constexpr uint32_t IN6P_RFC2292 = 0x2000000;
inline constexpr uint32_t IN6P_RECVRTBL = 0x8000000;
inline constexpr uint32_t IN6P_RECVTAG32 = 0x40000000;
inline constexpr uint32_t IN6P_RECVNXTHDR = 0x80000000;
inline constexpr uint32_t IN6P3_RECVTAG54 = 0x1;
inline constexpr uint32_t IN6P3_PFE_MARK = 0x8;
inline constexpr uint32_t IN6P3_RECVTAG107 = 0x40;

struct inpcb;

// A control message: length (header included), level, type, data.
struct ip6_cmsghdr {
	uint32_t cmsg_len;
	int32_t cmsg_level;
	int32_t cmsg_type;
};
static_assert(sizeof(struct ip6_cmsghdr) == 12, "a control message header is 12 bytes");

struct in6_pktinfo {
	struct in6_addr ipi6_addr;
	uint32_t ipi6_ifindex;
};
static_assert(sizeof(struct in6_pktinfo) == 20, "packet-info is 20 bytes");

// A join or leave request.
struct ipv6_mreq {
	struct in6_addr ipv6mr_multiaddr;
	uint32_t ipv6mr_interface;
};
static_assert(sizeof(struct ipv6_mreq) == 20, "a membership request is 20 bytes");

// The link socket address of options 64 and 65: length, family 18, the
// unit index.
inline constexpr uint8_t AF_LINK_FAMILY = 18;
struct ip6_sdl_head {
	uint8_t sdl_len;
	uint8_t sdl_family;
	uint16_t sdl_index;
};

// The parent-unit record of option 80.
struct ip6_parent_rec {
	uint16_t ipr_ifd_index;
	uint8_t ipr_use_untagged;
	uint8_t ipr_use_parent;
};
static_assert(sizeof(struct ip6_parent_rec) == 4, "the parent-unit record is 4 bytes");

inline constexpr size_t IP6_STICKY_MAX = 2048;

// The packet-option record (M_IP6OPT).
struct ip6_pktopts {
	int32_t ip6po_hlim;                // -1 unset
	struct in6_pktinfo *ip6po_pktinfo;
	uint8_t *ip6po_nexthop;            // a socket address, byte 0 its length
	uint8_t *ip6po_hbh;
	uint8_t *ip6po_dest1;              // before a routing header
	uint8_t *ip6po_rthdr;
	uint8_t *ip6po_dest2;              // after the routing header
	int32_t ip6po_tclass;              // -1 unset
	int32_t ip6po_minmtu;              // -1 unset
	int32_t ip6po_prefer_tempaddr;     // -1 unset
	uint32_t ip6po_flags;
};
inline constexpr uint32_t IP6PO_DONTFRAG = 0x4;
inline constexpr uint32_t IP6PO_L2DIRECT = 0x10;   // set by the transport

// What a send's control messages select; a caller that takes none passes
// no record. The caller sets dst_multicast.
struct ip6_sendsel {
	uint32_t ifl;                      // selected unit
	bool ifl_given;
	struct in6_addr src;
	bool src_given;
	uint16_t rtbl;
	int rtbl_count;
	uint32_t rcv_ifl;                  // option 65
	const uint8_t *lsp;                // option 74
	const uint8_t *l2addr;             // option 76
	const struct ip6_parent_rec *parent;   // option 80
	bool dst_multicast;
};

// The selections a datagram send cannot carry out: a layer-2 address
// without its unit (EINVAL, logged) and a label stack (EOPNOTSUPP). 0 when
// the send may go on.
int ip6_sendsel_check(const struct ip6_sendsel *sel);
// A layer-2 address the send gave rides with the packet (tag 46) to the
// selected unit's raw output: 0, or ENOBUFS.
int ip6_sendsel_tag(const struct ip6_sendsel *sel, struct mbuf *m);

int ip6_ctloutput(struct socket *so, struct sockopt *sopt);
int ip6_raw_ctloutput(struct socket *so, struct sockopt *sopt);
int ip6_setpktopts(struct mbuf *control, struct ip6_pktopts *opt, const struct ip6_pktopts *stickyopt, int priv,
    int uproto, struct ip6_sendsel *sel, struct inpcb *inp);
int ip6_setpktopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts *opt, int priv, int sticky, int cmsg,
    int uproto, struct ip6_sendsel *sel, struct inpcb *inp);
int ip6_pcbopt(int optname, const uint8_t *buf, int len, struct ip6_pktopts **pktopt, int priv, int uproto);
void ip6_initpktopts(struct ip6_pktopts *opt);
int copypktopts(struct ip6_pktopts *dst, const struct ip6_pktopts *src, int canwait);
struct ip6_pktopts *ip6_copypktopts(const struct ip6_pktopts *src, int canwait);
void ip6_clearpktopts(struct ip6_pktopts *opt, int optname);
void ip6_freepcbopts(struct ip6_pktopts *opt);

// A socket's memberships: blocks of slots as IPv4's (ip_mship).
struct ip_mship;
void ip6_freemoptions(struct ip_mship *chain);

// The control messages a received packet (IPv6 header at the front) gives
// the block's socket, by the receive options it set; none when it asked
// for nothing or no buffer could be had.
void ip6_savecontrol(struct inpcb *inp, struct mbuf *m, struct mbuf **mp);

// A socket's IPv6 state goes with its control block.
void ip6_pcb_release(struct inpcb *inp);

extern unsigned ipv6_mgroup_logs;
// Router-alert receivers by protocol.
extern uint16_t ip6_recv_hopopts[256];

#endif
