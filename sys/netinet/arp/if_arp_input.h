#ifndef _NETINET_IF_ARP_INPUT_H_
#define _NETINET_IF_ARP_INPUT_H_

// ARP input: the queue the link layers fill and its software interrupt.
#include "sys/net/if/if_var.h"
#include "sys/sys/types.h"

struct mbuf;
struct iff_t;
struct arpnh;

extern struct ifqueue arpintrq;
extern int arp_max_intr_pkts;
extern int ipnoneighborlearn;
// Queues a received ARP frame (link header still on it) for arpintr; a
// full queue counts a drop and frees the frame.
void arp_enqueue(struct mbuf *m);
void arpintr(struct mbuf *unused);
// Turns the request m into a reply saying target_ip (network order) is at
// mac, sent back to the requester through the family.
void arp_reply(struct iff_t *iff, struct arpnh *an, struct mbuf *m, const uint8_t *target_ip, const uint8_t *mac);

// Counter indexes of arp_stats this file moves.
inline constexpr int ARPS_RECEIVED = 0;
inline constexpr int ARPS_REQ_ANSWERED = 1;
inline constexpr int ARPS_REPLIES_RCVD = 2;
inline constexpr int ARPS_NOFAMILY = 3;
inline constexpr int ARPS_TOOSHORT = 4;
inline constexpr int ARPS_BADTYPE = 10;
inline constexpr int ARPS_BADOP = 11;
inline constexpr int ARPS_BADPLEN = 12;
inline constexpr int ARPS_BADHLEN = 13;
inline constexpr int ARPS_MCAST_SHA = 14;
inline constexpr int ARPS_REPLY_MCAST = 15;
inline constexpr int ARPS_OWN_SHA = 16;
inline constexpr int ARPS_NOT_SUBNET = 17;
inline constexpr int ARPS_BAD_ADDR = 18;
inline constexpr int ARPS_DUP_ADDR = 19;
inline constexpr int ARPS_IGNORED = 21;
inline constexpr int ARPS_REPLIES_SENT = 25;
inline constexpr int ARPS_OVER_THRESHOLD = 26;
inline constexpr int ARPS_ZERO_SHA = 27;
inline constexpr int ARPS_DISABLED = 37;
inline constexpr int ARPS_GRAT_REPLY = 39;
inline constexpr int ARPS_CLONE_FAIL = 44;
inline constexpr int ARPS_DRV_REFUSED = 49;

#endif
