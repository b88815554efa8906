#ifndef _NETTNP_TNP_PCB_H_
#define _NETTNP_TNP_PCB_H_

// TNP socket addresses and control blocks: one block per socket of the
// family, on one list, found by ports and remote address.
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socketvar.h"
#include "sys/types.h"

struct mbuf;
struct rdp_conn;
struct sockaddr;
struct socket;
struct thread;

// 8 bytes: length, family, port in network order, TNP address in host
// order (the form the network layer passes addresses in).
struct sockaddr_tnp {
	uint8_t stnp_len;
	uint8_t stnp_family;
	uint16_t stnp_port;   // network order (htobe16_k)
	uint32_t stnp_addr;
};
static_assert(sizeof(struct sockaddr_tnp) == 8, "TNP socket address is 8 bytes");
inline constexpr uint8_t SOCKADDR_TNP_LEN = 8;

inline constexpr uint32_t TCB_F_REPLICATION = 0x1;   // registered replication socket

// Every field is changed only under Giant, which serialises the network
// stack (socket requests, TNP input, protocol timers).
struct tcb {
	struct tcb *tcb_next;
	struct tcb **tcb_prevp;
	struct sockaddr_tnp tcb_remote;       // address 0 and port 0: unconnected
	struct sockaddr_tnp tcb_local;        // port 0: unbound
	struct socket *tcb_socket;
	uint32_t tcb_flags;                   // TCB_F_*
	struct rdp_conn *tcb_conn;            // RDP blocks only
	uint8_t tcb_proto;                    // 3 RDP, 4 datagram, raw: the socket's protocol
	void (*tcb_destructor)(void *arg);    // run when a replication block goes
	void *tcb_destructor_arg;
};

extern struct tcb *tcblist;                  // newest first
extern uint16_t tnp_port_ephemeral_lo;       // 1024
extern uint16_t tnp_port_ephemeral_hi;       // 65535, exclusive
extern uint16_t tnp_port_ephemeral_last;     // next port to try
extern uint32_t tcb_sendspace, tcb_recvspace;

int tcb_attach(struct socket *so, int proto);
void tcb_detach(struct tcb *tp);
int tcb_register_destructor(struct socket *so, void (*fn)(void *), void *arg);
struct tcb *tnp_tcblookup(uint16_t lport, uint32_t raddr, uint16_t rport, int proto, int wildcard);
// A free port in host order; 0 once every ephemeral port is taken.
uint16_t tnp_alloc_port(int proto);
int tcb_bind(struct tcb *tp, const struct sockaddr *nam);
int tcb_connect(struct tcb *tp, const struct sockaddr *nam, struct thread *td);
int tcb_disconnect(struct tcb *tp);
int tcb_output(struct tcb *tp, struct mbuf *m);
struct sockaddr *tcb_getaddr(const struct sockaddr_tnp *part);
// Writes an address into a zeroed generic record.
void tnp_sockaddr_put(const struct sockaddr_tnp *part, struct sockaddr *sa);
// The socket address in a request, checked for length; null when too short.
bool tnp_sockaddr_get(const struct sockaddr *nam, struct sockaddr_tnp *out);
// Whether a remote address is this node (the chassis server counts where
// the product or mastership says so).
bool tnp_addr_is_local(uint32_t addr);

// Datagrams (protocol 4).
inline constexpr int TNP_UDP_HDR_LEN = 8;
inline constexpr int TUDPS_DELIVERED = 0;
inline constexpr int TUDPS_SHORT = 1;
inline constexpr int TUDPS_BADSUM = 2;
inline constexpr int TUDPS_NOPORT = 5;
inline constexpr int TUDPS_NOPORT_BCAST = 6;
inline constexpr int TUDPS_FULLSOCK = 7;
inline constexpr int TUDPS_SENT = 10;
inline constexpr int TUDPS_COUNT = 12;
extern uint32_t tudpstat[TUDPS_COUNT];       // unlocked counters
// The family's protocol switch.
inline constexpr int TNPSW_COUNT = 5;
struct protosw;
extern struct protosw tnpsw[TNPSW_COUNT];
// Raw and datagram socket requests; the TTP socket's are these with its own
// attach and detach.
struct pr_usrreqs;
extern struct pr_usrreqs tnp_usrreqs;
extern struct pr_usrreqs ttp_usrreqs;

int tnp_udp_output(struct mbuf *m, struct tcb *tp);
void tnp_udp_input(struct mbuf *m);
void tnp_rawinput(struct mbuf *m, uint32_t src, int proto);

static inline struct tcb *sotcb(struct socket *so) { return static_cast<struct tcb *>(so->so_pcb); }

#endif
