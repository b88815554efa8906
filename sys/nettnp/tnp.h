#ifndef _NETTNP_TNP_H_
#define _NETTNP_TNP_H_

// The chassis transport's network layer: the TNP header, its packet
// queues, statistics and the input and output paths. The header is in
// network byte order and is read and written byte by byte.
#include "sys/net/if/if_var.h"
#include "sys/socket.h"     // AF_TNP, TNP_PROTO_*
#include "sys/net/media/if_ether.h"   // ETHERTYPE_TNP
#include "sys/types.h"

struct mbuf;
struct ifl_t;
struct iff_t;
struct tnp_neighbor;

inline constexpr uint32_t TNP_BROADCAST = 0xffffffff;
inline constexpr uint32_t TNP_BROADCAST_SHORT = 0xff;

// Header layout.
inline constexpr int TNP_HDR_SHORT = 8;
inline constexpr int TNP_HDR_LONG = 16;
inline constexpr int TNP_OFF_VP = 0;         // version bits 7-4, protocol bits 3-0
inline constexpr int TNP_OFF_FRAG = 1;
inline constexpr int TNP_OFF_LEN = 2;
inline constexpr int TNP_OFF_SEQ = 4;
inline constexpr int TNP_OFF_SDST = 6;       // short form addresses
inline constexpr int TNP_OFF_SSRC = 7;
inline constexpr int TNP_OFF_LDST = 8;       // long form addresses
inline constexpr int TNP_OFF_LSRC = 12;
inline constexpr uint8_t TNP_FRAG_MORE = 0x80;

// Header length from byte 0: bits 5-4 of 2 or 3 give the long form.
static inline int tnp_hdr_len(uint8_t b0)
{
	uint8_t v = (b0 >> 4) & 3;
	return v == 2 || v == 3 ? TNP_HDR_LONG : TNP_HDR_SHORT;
}
// The 32-bit address fields are used when the whole version nibble is 2 or 3.
static inline bool tnp_hdr_long_addrs(uint8_t b0)
{
	uint8_t v = b0 >> 4;
	return v == 2 || v == 3;
}
uint32_t tnp_hdr_dst(const uint8_t *h);
uint32_t tnp_hdr_src(const uint8_t *h);
void tnp_hdr_set_src(uint8_t *h, uint32_t src);

// Address fields.
static inline uint32_t tnp_node(uint32_t a) { return a & 0x3f; }
static inline uint32_t tnp_chassis(uint32_t a) { return (a >> 24) & 0x3f; }
static inline bool tnp_is_broadcast(uint32_t a) { return a == TNP_BROADCAST || a == TNP_BROADCAST_SHORT; }

// Statistics: an input block and an output block of twenty counters.
inline constexpr int TNPS_UNICAST = 0;
inline constexpr int TNPS_BROADCAST = 1;
inline constexpr int TNPS_FRAGMENTED = 3;
inline constexpr int TNPS_RDP_SHORT = 4;
inline constexpr int TNPS_FRAG_DROPPED = 5;
inline constexpr int TNPS_FRAG_FLUSHES = 6;
inline constexpr int TNPS_DUP_ADDR = 7;
inline constexpr int TNPS_PROTO = 8;          // 8 counters, protocols 0-7
inline constexpr int TNPS_VERSION = 16;       // 4 counters, versions 0-3
inline constexpr int TNPS_BLOCK = 20;
struct tnpstat {
	uint64_t in[TNPS_BLOCK];
	uint64_t out[TNPS_BLOCK];
};
extern struct tnpstat tnpstat;                 // unlocked counters
extern uint64_t tnp_bogus_packets;

// Packet queues served by the dispatcher (each by its own mutex).
extern struct ifqueue tnpintrq;
extern struct ifqueue tnplocalq;
inline constexpr uint32_t TNP_QUEUE_BYTES = 1250000;
inline constexpr uint32_t TNP_QUEUE_PKTS_MAX = 4166;
// A neighbour's reassembly queue.
inline constexpr uint32_t TNP_FRAQ_BYTES = 75000;
inline constexpr uint32_t TNP_FRAQ_PKTS = 50;

extern uint16_t tnp_seq;                       // unlocked, one per packet sent
extern int tnp_max_intr_pkts;

// Addresses of this routing engine (tnp_addr.cc).
extern uint32_t tnp_vc_local_addr;
extern uint32_t fpc_local_addr;
extern uint32_t tnp_addr_virt_chassis_server;
extern uint32_t tnp_vc_server_addr;
extern uint8_t tnp_virt_chassis_id;
bool tnp_is_own_addr(uint32_t a);
void tnp_sys_set_virt_cid(uint32_t cid);
uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr);
uint32_t tnp_local_addr_to_ipv4(void);
uint32_t tnp_chassis_server_to_ipv4(void);
bool tnp_is_vc_global_ifl(struct ifl_t *ifl);
bool tnp_is_vc_virtual_ifl(struct ifl_t *ifl);
// The platform runs TNP in virtual-chassis mode (property vc_tnp_mode).
bool tnp_vc_tnp_mode(void);
// Platform property flags TNP reads: a bit of a flag byte.
struct tnp_prop {
	int byte;
	uint8_t mask;
};
inline constexpr tnp_prop TNP_PROP_BACKUP_TABLE = { 3, 0x10 };   // backup neighbour table
inline constexpr tnp_prop TNP_PROP_MAC_MOVE = { 4, 0x40 };       // a MAC change on a unit moves the routes
inline constexpr tnp_prop TNP_PROP_RE_BITMAPS = { 7, 0x02 };     // routing-engine presence bitmaps
inline constexpr tnp_prop TNP_PROP_BME_TNP = { 2, 0x80 };        // host packets travel over IP
bool tnp_platform_flag(tnp_prop p);

// The address fields of a TNP address request, as read from the request's
// message record (ifa_req.addr holds an ifa_msg_rec).
struct tnp_ifa_fields {
	uint32_t llen;          // local address length in bits: 32
	uint32_t lcl;           // the address
	uint32_t dlen;          // destination and broadcast: must be 0
	uint32_t dst;
	uint32_t blen;
	uint32_t bcast;
	uint32_t flags;
};
int tnp_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **result);
uint32_t tnp_ether_get_ifd_mtu(struct ifl_t *ifl);

// The network layer (tnp.cc).
// Products whose forwarding engines take host packets over TNP even when
// addressed to this node.
bool ttp_direct_product(void);
void tnp_init(void);
int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, int proto, struct ifl_t *ifl,
    void *tcb, int version);
void tnp_receive(struct mbuf *m);
void tnp_input(struct mbuf *m, const uint8_t *eh);
void tnp_loopback(void *arg, struct mbuf *m);
void tnpintr(struct mbuf *m);
struct mbuf *tnp_reassemble(struct mbuf *m);
struct mbuf *tnp_fragment(struct mbuf *m, int mtu);
int tnp_setsum(int proto, struct mbuf **mp, int len);
int tnp_checksum(struct mbuf *m);
void tnp_dostats(const uint8_t *hdr, int direction);
void tnp_dropQ(struct ifqueue *q);
void tnp_control_input(struct mbuf *m);
int tnp_ether_output(struct tnp_neighbor *nbr, struct mbuf *m);

// Delivery to the protocols above; a null slot frees the packet. The
// datagram, RDP, raw-socket and host-packet paths register here.
struct tnp_upper {
	void (*hello_input)(struct mbuf *m, const uint8_t *eh);
	void (*rdp_input)(struct mbuf *m);
	void (*udp_input)(struct mbuf *m);
	void (*rawinput)(struct mbuf *m, uint32_t src, int proto);
	void (*ttp_input)(struct mbuf *m, uint32_t src);
};
extern struct tnp_upper tnp_upper;

#endif
