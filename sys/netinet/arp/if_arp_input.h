#ifndef _NETINET_IF_ARP_INPUT_H_
#define _NETINET_IF_ARP_INPUT_H_

// ARP input: the queue the link layers fill and its software interrupt.
#include "sys/net/if/if_var.h"
#include "sys/sys/types.h"

struct mbuf;
struct iff_t;
struct arpnh;

// An injected ARP frame the daemon marked: a request for one of our
// addresses is counted, not answered.
inline constexpr int PACKET_TAG_INJECT_MARK = 113;

extern struct ifqueue arpintrq;
extern int arp_max_intr_pkts;
extern int arp_max_run_sched_slot_percent;
extern int arp_max_intr_usecs;
extern int arp_passive_learning;
extern int ipnoneighborlearn;
// Queues a received ARP frame (link header still on it) for arpintr; a
// full queue counts a drop and frees the frame.
void arp_enqueue(struct mbuf *m);
void arpintr(struct mbuf *unused);
// Turns the request m into a reply saying target_ip (network order) is at
// mac, sent back to the requester through the family.
void arp_reply(struct iff_t *iff, struct arpnh *an, struct mbuf *m, const uint8_t *target_ip, const uint8_t *mac);

#endif
