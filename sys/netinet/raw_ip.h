#ifndef _NETINET_RAW_IP_H_
#define _NETINET_RAW_IP_H_

// Raw IPv4 sockets: their control blocks, buffer sizes, options and entry
// points.
#include "sys/netinet/in_pcb.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct sockopt;

// Socket options of level 0 handled here.
#define RAW_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"

extern struct inpcbinfo ripcbinfo;
extern struct inpcbhead ripcb;
extern u_long rip_sendspace, rip_recvspace;
// Per protocol, the raw sockets that asked for every packet of it.
extern uint16_t ip_recv_all[256];
// Per protocol, who decides whether a packet with a router alert for
// local delivery is the protocol's: non-zero to deliver it; it may
// consume the packet (*mp cleared). Transports register themselves.
typedef int ip_ra_handler_t(struct mbuf **mp, int hlen, int proto);
extern ip_ra_handler_t *ip_recv_ra_pkt[256];
extern struct pr_usrreqs rip_usrreqs;

void rip_init(void);
void rip_input(struct mbuf *m, int hlen);
int rip_output(struct mbuf *m, struct socket *so, uint32_t dst, struct mbuf *control);
int rip_ctloutput(struct socket *so, struct sockopt *sopt);

#endif
