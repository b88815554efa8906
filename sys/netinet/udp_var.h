#ifndef _NETINET_UDP_VAR_H_
#define _NETINET_UDP_VAR_H_

// UDP over IPv4 for the routing engine's daemons: the protocol's control
// blocks, statistics, switches and entry points.
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip.h"
#include "sys/sys/types.h"

struct mbuf;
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
inline constexpr int UDPS_IPACKETS = 0;
inline constexpr int UDPS_HDROPS = 1;
inline constexpr int UDPS_BADSUM = 2;
inline constexpr int UDPS_NOSUM = 3;
inline constexpr int UDPS_BADLEN = 4;
inline constexpr int UDPS_NOPORT = 5;
inline constexpr int UDPS_NOPORTBCAST = 6;
inline constexpr int UDPS_FULLSOCK = 7;
inline constexpr int UDPS_PCBCACHEMISS = 8;
inline constexpr int UDPS_PCBHASHMISS = 9;
inline constexpr int UDPS_OPACKETS = 10;
inline constexpr int UDPS_NOPORTMCAST = 11;
inline constexpr int UDPS_NWORDS = 12;
struct udpstat_t {
	uint32_t c[UDPS_NWORDS];
};
static_assert(sizeof(struct udpstat_t) == 48);
extern struct udpstat_t udpstat;

// Socket options of level 17.
inline constexpr int UDP_OPT_RECVHDR = 1;
inline constexpr int UDP_OPT_DELIVER_ALL = 2;

extern struct inpcbinfo udbinfo;
extern struct inpcbhead udb;
extern u_long udp_sendspace, udp_recvspace;
extern int udpcksum, udp_blackhole, udp_log_in_vain;
extern struct pr_usrreqs udp_usrreqs;

void udp_init(void);
void udp_input(struct mbuf *m, int off);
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

#endif
