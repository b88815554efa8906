#ifndef _NET_IF_PPPOE_H_
#define _NET_IF_PPPOE_H_

// PPPoE on the routing engine: discovery frames that arrive on an
// underlying unit go to the PPPoE daemon through the raw interface domain
// (protocol 1) by way of the "pppoe" software interrupt; the frames the
// daemon writes there leave by the unit its record names.
//
// Locks: the discovery queue has its own mutex; the rest runs under Giant.
#include "sys/sys/socket.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct ifl_t;
struct l2_ctlq;

inline constexpr uint16_t ETHERTYPE_PPPOE_DISC = 0x8863;
inline constexpr uint16_t ETHERTYPE_PPPOE_SESS = 0x8864;

// The discovery queue: 200 frames (net.pppoe.pppoe_Q_maxpackets changes
// it at run time) and 200000 bytes.
inline constexpr uint32_t PPPOE_Q_MAXLEN = 200;
inline constexpr uint32_t PPPOE_Q_BYTES = 1000 * PPPOE_Q_MAXLEN;
// The shortest frame looked at: a 14-byte header and the 6-byte PPPoE one.
inline constexpr int PPPOE_MIN_FRAME = 20;

extern struct l2_ctlq pppoe_intrq;
extern int pppoe_max_intr_pkts;

void pppoe_init(void);
// A discovery frame (link header in place) on an underlying unit; always
// takes the frame and returns 0.
int pppoe_control_input(struct ifl_t *ifl, struct mbuf *m);
void pppoeintr(struct mbuf *);
// Raw interface protocol 1's output: the frame leaves by the unit the
// packet's fwdidx names; consumes m.
int pppoe_proto_output(struct mbuf *m, struct socket *so);
// The Ethertype behind up to two VLAN tags and the header length before
// it (14, 18 or 22); 0 when the frame is too short to hold it.
uint16_t pppoe_ether_type(const struct mbuf *m, int *hdrlen);

#endif
