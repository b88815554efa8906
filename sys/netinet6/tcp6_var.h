#ifndef _NETINET6_TCP6_VAR_H_
#define _NETINET6_TCP6_VAR_H_

// TCP over IPv6: the protocol-switch entries, the user requests of IPv6
// TCP sockets (IPv4 peers through IPv4-mapped addresses) and the pieces
// of segment building the IPv4 paths share. Connections share tcbinfo
// with IPv4.
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"

struct mbuf;
struct pr_usrreqs;
struct sockaddr;
struct tcpcb;
struct tcphdr;
struct thread;

extern struct pr_usrreqs tcp6_usrreqs;
extern int tcp_v6mssdflt;

int tcp6_input(struct mbuf **mp, int *offp, int proto);
void tcp6_ctlinput(int cmd, struct sockaddr *sa, void *d);
int tcp6_connect(struct tcpcb *tp, struct sockaddr *nam, struct thread *td);

// Whether a block carries IPv6 (an IPv4 peer of an IPv6 socket does not).
inline bool tcp_pcb_is6(const struct inpcb *inp) { return (inp->inp_vflag & INP_IPV6) != 0; }
// Whether a network header is IPv6 (by its version nibble).
inline bool tcp_hdr_is6(const void *ip) { return (*static_cast<const uint8_t *>(ip) >> 4) == 6; }
// The network header length of a block's segments.
inline int tcp_pcb_iphlen(const struct inpcb *inp) { return tcp_pcb_is6(inp) ? 40 : 20; }
// The block's routing-table family and default segment size.
inline uint8_t tcp_pcb_af(const struct inpcb *inp) { return tcp_pcb_is6(inp) ? AF_INET6_FAMILY : AF_INET; }
inline int tcp_dflt_mss(const struct inpcb *inp) { return tcp_pcb_is6(inp) ? tcp_v6mssdflt : tcp_mssdflt; }

// Sends an IPv6 segment whose 40-byte header and TCP header (tcplen bytes
// with options and data) are filled: the checksum, the hop limit for the
// unit it leaves by, the interface fields; inp may be null (a reply with
// no connection: rtb is then the receiving family's table, or null).
int tcp6_send(struct mbuf *m, struct inpcb *inp, int tcplen, struct rtb *rtb, int flags);
// The source address of a segment as text ("a.b.c.d" or an IPv6 address,
// without brackets) into buf (46 bytes at least).
void tcp_src_text(const void *ip, char *buf, size_t len);
// A block's local or foreign address as text (48 bytes hold either).
void tcp_pcb_addr_text(const struct inpcb *inp, bool local, char *buf, size_t len);
// The debug line of a connection whose route points at a composite next
// hop, which carries no routing-engine traffic (fn: the caller's name).
void tcp_log_composite_nh(const struct inpcb *inp, const char *fn);
// Whether a received segment's addresses forbid an answer (or a new
// connection): group and unspecified addresses, and the IPv4 forms
// carried in IPv6 ones that are groups or broadcast.
bool tcp6_bad_address(const struct mbuf *m, const struct ip6_hdr *ip6);
// Progress of an IPv6 connection with a cached route tells neighbour
// discovery its next hop answers.
void tcp6_nud_hint(const struct inpcb *inp);

#endif
