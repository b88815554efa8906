#ifndef _TESTS_SYS_KERN_KTEST_PROTO_H_
#define _TESTS_SYS_KERN_KTEST_PROTO_H_

// A protocol family for tests and benchmarks, registered at start-up as
// real families are: sockets in one kernel talk to each other through it.
//
//   SOCK_DGRAM     protocol 1: atomic records with the sender's address
//   SOCK_STREAM    protocol 2: connection-oriented byte stream with flow
//                  control (data waits in the sender's send buffer until
//                  the receiver's buffer has room) and one out-of-band byte
//   SOCK_SEQPACKET protocol 3: connection-oriented atomic records
//
// Addresses are 16-byte socket addresses of family AF_KTPROTO with a 16-bit
// port in sa_data[0..1] (low byte first).
#include "sys/socket.h"
#include "sys/types.h"

struct socket;
struct mbuf;

inline constexpr int AF_KTPROTO = 96;
inline constexpr int KTPROTO_DGRAM = 1;
inline constexpr int KTPROTO_STREAM = 2;
inline constexpr int KTPROTO_SEQPACKET = 3;

// Buffer sizes reserved at attach (changeable before creating sockets).
extern uint32_t ktproto_sendspace;
extern uint32_t ktproto_recvspace;

// Requests the protocol saw, for tests.
struct ktproto_stats {
	uint32_t sends;          // send requests
	uint32_t send_mbufs;     // mbufs handed over in them
	uint32_t last_sendflags; // PRUS_* of the last send
	uint32_t rcvd;           // received notifications
	uint32_t attaches, detaches, aborts;
	uint32_t ctloutput;      // control-output calls
	int ctloutput_error;     // what control output answers
	uint32_t last_m_flags;   // m_flags of the first mbuf of the last send
	int32_t last_m_off;      // data offset into the first mbuf's storage
	uint32_t last_m_type;
};
extern struct ktproto_stats ktproto_stats;

// Called at the end of every shutdown request when set (tests only).
extern void (*ktproto_shutdown_hook)(struct socket *so);

void ktproto_addr(struct sockaddr *sa, uint16_t port);
uint16_t ktproto_port(const struct sockaddr *sa);

// Takes the first complete connection off a listener (waiting unless the
// listener is non-blocking) and accepts it; the new socket has one
// reference, like a descriptor's.
int ktproto_accept(struct socket *head, struct socket **aso, struct sockaddr **nam);

// Two connected sockets of a connection type, or two datagram sockets
// connected to each other.
int ktproto_pair(int type, struct socket **a, struct socket **b);

// Creates a socket with the current thread's credential.
int ktproto_socket(int type, struct socket **so);

// The same for tests that cannot go on without it: panics on failure.
struct socket *kt_socket(int type);

#endif
