#ifndef _NETINET_IP_TTP_H_
#define _NETINET_IP_TTP_H_

// The chassis transport's host packets (IP protocol 84) carried in IPv4
// over the internal tables, and the routing engine's and chassis server's
// addresses on the internal routing interface.
#include "sys/sys/types.h"

struct mbuf;

// Installed by the chassis transport's start-up (null until then): the
// routing engine's and the chassis server's internal IPv4 addresses, in
// network order.
extern uint32_t (*tnp_local_addr_to_ipv4_callback)(void);
extern uint32_t (*tnp_chassis_server_to_ipv4_callback)(void);

extern int ip_deftos;   // net.inet.ip.tos

// Host order; 0 when nothing knows.
uint32_t get_iri_ipv4_local_addr(uint16_t tid);
uint32_t get_iri_ipv4_chassis_server(uint16_t tid);
bool iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *m, uint16_t tid);
// Sends a TTP packet to dst (host order) in table tid (0 means 1); always
// consumes the packet.
int ip_ttp_output(struct mbuf *m, uint32_t dst, uint16_t tid);
// The platform's output of TTP packets for this engine's own internal
// addresses (they never go through a route); consumes the packet. Null:
// such packets are refused with EINVAL.
extern int (*ip_ttp_local_output_hook)(struct mbuf *m);
// The platform's test of an internal address for this engine (null: the
// engine's own and the chassis server's both are).
extern bool (*ip_ttp_iri_is_local_hook)(uint32_t addr);
void ip_ttp_input(struct mbuf *m, int off);
// Where an unwrapped TTP packet goes (its IPv4 source in host order): the
// chassis transport's input, which registers itself; until then the
// packet is dropped. Consumes the packet.
extern void (*ip_ttp_deliver_hook)(struct mbuf *m, uint32_t src);

inline constexpr int PACKET_TAG_TTP_RTB = 84;   // 32-bit table id overriding the caller's

#endif
