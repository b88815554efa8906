#ifndef _NETINET_UDP_VAR_H_
#define _NETINET_UDP_VAR_H_

// UDP over IPv4 for the routing engine's daemons: the protocol's control
// blocks, statistics, switches and entry points.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip.h"
#include "sys/sys/types.h"

struct mbuf;
struct m_tag;
struct rtb;
struct rtentry;
struct sockaddr;
struct socket;
struct sockopt;

struct udphdr {
	uint16_t uh_sport;
	uint16_t uh_dport;
	uint16_t uh_ulen;
	uint16_t uh_sum;
};
static_assert(sizeof(struct udphdr) == 8);

// The IPv4 and UDP headers of a datagram.
struct udpiphdr {
	struct ip ui_i;
	struct udphdr ui_u;
};
static_assert(sizeof(struct udpiphdr) == 28);

// udpstat words, in this order (net.inet.udp.stats).
#include "sys/sys/abi/udpstat.def"
static_assert(sizeof(struct udpstat_t) == 48);
extern struct udpstat_t udpstat;

// Socket options of level 17.
#define UDP_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"

extern struct inpcbinfo udbinfo;
extern struct inpcbhead udb;
extern u_long udp_sendspace, udp_recvspace;
extern int udpcksum, udp_blackhole, udp_log_in_vain;
// A tunnel's decapsulation of a datagram no socket took (off: the IP
// header's length): non-zero when it took the packet. Null: none.
extern int (*udp_tunnel_input)(struct mbuf *m, int off);
extern struct pr_usrreqs udp_usrreqs;

// The controllers' receive hold (set by their driver): told of each
// datagram dropped at a full socket (the packet names its receiving unit),
// and, while a hold or a full socket is in its watch, of each read (half:
// it left the socket at most half full). Null: no driver holds.
struct udp_rxhold_ops {
	void (*full)(const struct socket *so, const struct mbuf *m);
	void (*read)(const struct socket *so, bool half);
};
extern const struct udp_rxhold_ops *udp_rxhold;
// Holds and full sockets watched (the driver's count); reads look at it
// before anything else.
extern int udp_rxhold_held;

void udp_init(void);
void udp_input(struct mbuf *m, int off);
// Both families' reads: soreceive, then the receive hold's watch.
int udp_soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
    struct mbuf **controlp, int *flagsp);
int udp_ctloutput(struct socket *so, struct sockopt *sopt);
void udp_ctlinput(int cmd, struct sockaddr *sa, void *vip);
struct inpcb *udp_notify(struct inpcb *inp, int error);
int udp_recv_ra_pkt(struct mbuf **mp, int off);

// The ones'-complement sum of the IPv4 pseudo-header (addresses as
// stored, protocol, length in host order) and len bytes of m from off,
// complemented: 0 for a datagram whose checksum is right.
// An IPv4 address (network order) in dotted decimal.
void in_dotted(char *buf, size_t n, struct in_addr a);
// Whether the packet came to a broadcast or multicast next hop or address.
bool in_packet_bmcast(const struct mbuf *m, const struct ip *ip);

uint16_t in_pseudo_cksum(const struct mbuf *m, int off, int len, struct in_addr src, struct in_addr dst,
    uint8_t proto);

// The forwarding-engine tag of a locally sent packet (packet tag 36),
// host order while in the tag; the chassis transport converts it when it
// copies it into its header.
struct pfe_tag {
	uint32_t tag_magic;
	uint16_t ext_len;                  // extension bytes behind the 40
	uint8_t flags;
	uint8_t flags2;
	uint32_t in_ifl;                   // the sending block's unit
	uint32_t out_ifl;                  // the unit a send message names
	uint32_t rsvd16;
	uint32_t rsvd20;
	uint32_t rsvd24;
	uint32_t rtbl_idx;
	uint32_t ip_len;
	uint8_t rsvd36;
	uint8_t pad[3];
};
static_assert(sizeof(struct pfe_tag) == 40, "the forwarding-engine tag is 40 bytes");
static_assert(__builtin_offsetof(struct pfe_tag, in_ifl) == 8 && __builtin_offsetof(struct pfe_tag, rtbl_idx) == 28 &&
	__builtin_offsetof(struct pfe_tag, ip_len) == 32, "tag field offsets");
inline constexpr int PACKET_TAG_PFE_META = 36;
inline constexpr int PACKET_TAG_TTP_PROTO = 47;
inline constexpr uint32_t TTP_PROTO_IPV6 = 6;
inline constexpr uint32_t PFE_TAG_MAGIC = 0x09110114;
inline constexpr uint32_t PFE_TAG_MAGIC_OLD = 0x09110115;   // rebuilt on output
inline constexpr uint8_t PFE_TAG_F_CONTROL = 0x02;   // control packet routed to its unit, or labelled and not routed
inline constexpr uint8_t PFE_TAG_F_NH = 0x04;        // broadcast next hop, or unicast with engine flags
extern int usp_parse_cmsg_debug;
extern int ip_l3_offset_calc_debug;
// Set by a platform whose engines take flags2 4 for sockets that do not
// look routes up.
extern int pfe_tag_no_rtlookup_cap;

void pfe_tag_init(struct pfe_tag *p);
// The output hook: the packet's tag built or brought up to date (table,
// ifl, length, flags); none for other families or without memory.
struct m_tag *usp_add_update_pfe_tag(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb,
    int af);
// The fragment hook: every fragment of the list (m_nextpkt) gets the
// first one's tag with its own IP length, read l2len bytes in.
void usp_add_update_pfe_tag_in_ip_frag(struct mbuf *first, int l2len, int af, const void *tmpl);
// The control-message hook: a message naming the outgoing unit (level 0
// type 107, level 41 type 19) puts a new tag naming it on the packet.
int usp_parse_cmsg_to_pfe_tag(const void *cmsg, struct mbuf *control, struct mbuf *m, const void *labels,
    int so_options);
// The chassis-transport protocol tag (47) set to proto; 0 or an errno.
int usp_add_update_tag_ttp_proto(struct mbuf *m, uint32_t proto);
// The label stack a send's control messages carry (message 112), or none.
const void *usp_cmsg_labels(struct mbuf *control);

#endif
