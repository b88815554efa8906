#ifndef _NETBRIDGE_VPLS_INPUT_H_
#define _NETBRIDGE_VPLS_INPUT_H_

// VPLS receive processing: the receive queue and its dispatch handler, the
// layer-3 intercept that offers IPv4 and IPv6 control packets of an
// instance to the VPLS sockets, and the sockets' delivery.
//
// Locks: the queue has its mutex "vpls_inq"; the rest runs under Giant.
#include "sys/netinet/ip_var.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifl_t;
struct rnh_t;
struct l2_ctlq;

inline constexpr int PACKET_TAG_VPLS_L3 = 46;        // the intercept record below
inline constexpr int PACKET_TAG_VPLS_BD_INDEX = 51;  // 16-bit bridge-domain index
inline constexpr int PACKET_TAG_VPLS_TTP = 47;       // 32-bit TTP protocol
inline constexpr int PACKET_TAG_VPLS_L2INFO = 58;    // four 32-bit words
inline constexpr int PACKET_TAG_VPLS_VAL97 = 97;     // one byte
inline constexpr int PACKET_TAG_VPLS_L2_SNOOP = 105; // no data

// The intercept tag's data (host order but for the VLAN words, which are
// as received).
struct __attribute__((packed)) vpls_l3_tag {
	uint32_t ifl_index;
	uint16_t len;          // of what follows: 8, or 10 with two VLAN tags
	uint8_t one;
	uint8_t zero;
	uint8_t body[10];      // the tag control word(s), outer first (zero untagged), then the source MAC
};
static_assert(sizeof(struct vpls_l3_tag) == 18, "the intercept tag is 18 bytes");

inline constexpr uint32_t VPLS_Q_BYTES = 200000;
inline constexpr uint32_t VPLS_Q_FRAMES = 200;
inline constexpr uint16_t VPLS_OAM_PORT = 3503;

extern struct l2_ctlq vpls_intrq;
extern int vpls_max_intr_pkts;

// A received frame of a unit with a VPLS family (receive index set) to the
// queue; the frame is always consumed.
void vpls_recv_input(struct mbuf *m);
// The host-packet TLV of layer-2 snooping: the packet gets the snooping
// tag; 0 (drop) when no tag can be had.
int vpls_process_l2_snoop_ttp_tlv(const uint8_t *value, int length, struct mbuf *m);
void vpls_intr(struct mbuf *unused);
// Frames of the Ethernet receive path: 1 when a copy was taken (the caller
// keeps *mp), else 0 with the frame consumed.
int vpls_ether_input(struct ifl_t *ifl, struct mbuf **mp, int copy);
int vpls_l3_intercept(uint16_t ethertype, struct mbuf *m, int two_tags);
// The output of an instance's receive next hop.
int vpls_input(struct rnh_t *nh, void *m, int flags);
// OAM packets (UDP port 3503 either way) of a unit with a VPLS family; the
// packet may move (null when a pull-up failed).
struct mbuf *if_vpls_oam_packet(struct mbuf *m, struct ifl_t *ifl, int *is_oam);

// Software flooding of frames no socket took: the platform says per unit
// whether it floods them (null: never).
extern int (*vpls_platform_floods)(struct ifl_t *ifl);
struct ifbd;
struct bridge_domain;
// A copy of the frame (arg) to one member of its bridge domain, its VLAN
// tags fitted to the member; always 0, so that a walk goes on.
int bridge_broadcast(struct ifbd *member, void *frame);
// The link header of a VPLS OAM packet for tagging kind 0, 1 or 2 (none,
// the domain's outer tag, both): its length, 0 for a kind it cannot build.
int vpls_oam_build_header(uint8_t *buf, const struct bridge_domain *bd, const uint8_t *dst, int kind);
// An OAM packet of a bridge domain (link header in place) goes out of the
// virtual-Ethernet unit target, or of every one of the domain with target
// 0 (none when the domain does not exist); it consumes the packet.
// vpls_oam_send sends a copy out of one unit and leaves the packet to its
// caller: 0; ENETDOWN without the domain, ENOENT without the unit's VPLS
// family, and then the packet is freed.
int vpls_oam_xmit(uint16_t bd_index, uint32_t target, struct mbuf *m);
int vpls_oam_send(uint32_t target, uint16_t bd_index, struct mbuf *m);

// An IPv4 OAM packet of a socket (its header in front) into bridge domain
// bd_index, out of the virtual-Ethernet unit out_ifl (0: every one) to the
// MAC dst: the link header of the domain's tagging goes in front. ENETDOWN
// for a domain or unit that does not exist, EOPNOTSUPP for a unit that is
// no pseudowire end; consumes the packet.
int vpls_oam_ip_output(struct mbuf *m, uint32_t out_ifl, uint16_t bd_index, const uint8_t *dst);
// The length of the link header the domain's tagging puts in front of an
// OAM packet, -1 when there is no such domain.
int vpls_oam_link_hdr_len(uint16_t bd_index);

// The forwarding hint a virtual-Ethernet unit's sends carry (tag 34); a
// packet with tag 111 already carries its VLAN tags.
inline constexpr int PACKET_TAG_VE_FWD = 34;
inline constexpr int PACKET_TAG_NO_VE_VTAG = 111;
struct vpls_ve_fwd_tag {
	uint32_t hdr_len;                  // the link header's length
	uint8_t flag;                      // 1: the unit's VLAN tags are to be applied
	uint8_t spare;
	uint16_t value;                    // the bridge domain's word
	uint32_t ifl_index;
};
static_assert(sizeof(struct vpls_ve_fwd_tag) == 12, "the forwarding hint is 12 bytes");
// A chain of packets (linked by m_nextpkt) out of a virtual-Ethernet unit's
// pseudowire (its family's interface next hop); the last packet's result.
// Without the next hop the chain is freed (ENOENT).
int vpls_iff_ve_interface_fwd(uint32_t ifl_index, struct mbuf *chain, int arg, uint32_t hdr_len, uint16_t value);

// The VPLS sockets (vpls_sock.cc). key is the packet key: its protocol and
// the 16 bits that follow it select sockets. 1 when a socket took m.
int vpls_proto_input(struct mbuf *m, int unused, int af, const struct ip_pkt_key *key);
// Completes the key of an IPv6 packet (IPv6 header first in *mp); 1, or 0
// when the packet is of no served kind.
int check_and_set_protos_in_v6key(struct mbuf **mp, struct ip_pkt_key *key);
void vpls_domain_init(void);
// A socket's receive control records for frame m (null when its options
// ask for none the frame carries, or no buffer is to be had).
struct vpls_cb;
void vpls_savecontrol(struct vpls_cb *cb, struct mbuf **out, struct mbuf *m);
// The platform's multicast cookie of a flooded send prepended to *mp (no
// platform, no cookie); ENOBUFS when it fails, *mp null if the frame went.
int vpls_prepend_mcast_cookie(struct mbuf **mp, uint16_t bd, int kind, struct ifl_t *ifl, uint32_t arg);

#endif
