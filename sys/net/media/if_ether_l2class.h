#ifndef _NET_IF_ETHER_L2CLASS_H_
#define _NET_IF_ETHER_L2CLASS_H_

// Layer-2 control frames: the tests that recognise them on receive, and
// the queues that carry them to the raw interface domain (family 41),
// where the control-protocol daemons read them under a raw protocol
// number. Each queue has its own mutex and a software interrupt that
// delivers a bounded number of frames per run.
#include "sys/net/if/if_var.h"
#include "sys/sys/socket.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifd_t;
struct ifl_t;

inline constexpr uint16_t ETHERTYPE_DOT1X = 0x888E;
inline constexpr uint16_t ETHERTYPE_LLDP = 0x88CC;
inline constexpr uint16_t ETHERTYPE_MVRP = 0x88F5;
inline constexpr uint16_t ETHERTYPE_IEEE_EXT = 0x88B7;
inline constexpr uint16_t ETHERTYPE_CFM = 0x8902;
inline constexpr uint16_t ETHERTYPE_KCCP = 0x8851;
inline constexpr uint16_t ETHERTYPE_PTP = 0x88F7;
// A type/length at most this is an 802.3 length: an LLC frame follows.
inline constexpr uint16_t ETHER_MAX_LLC_LEN = 1500;

// Raw interface protocols of the frames delivered: RAWIF_PROTO_* of
// sys/socket.h.

// Packet tags of autoconfiguration frames.
inline constexpr int PACKET_TAG_AUTOCONF_A = 52;
inline constexpr int PACKET_TAG_AUTOCONF_B = 53;

// Protocol destination addresses.
extern const uint8_t lldp_bpdu_mac_addr[6], lldp_bpdu_non_tpmr_bridge_mac_addr[6],
    lldp_bpdu_nearest_customer_mac_addr[6], elmi_bpdu_mac_addr[6], gvrp_bpdu_mac_addr[6], mvrp_bpdu_mac_addr[6],
    pmvrp_bpdu_mac_addr[6], mmrp_bpdu_mac_addr[6];

// Tests on a frame's 6 destination bytes, its type/length, or both. The
// frame's first buffer must hold the bytes read: the STP and FNP tests
// check that themselves, the others read the 14-byte header only.
bool is_packet_lldp_bpdu(const uint8_t *dst);
bool is_packet_dot1x_bpdu(uint16_t type);
bool is_packet_elmi_bpdu(const uint8_t *dst);
bool is_packet_gvrp_bpdu(const uint8_t *dst);
bool is_packet_mvrp_bpdu(const uint8_t *dst);
bool is_packet_mrp_bpdu(const uint8_t *dst);
bool is_packet_erp_pdu(const uint8_t *dst);
bool is_packet_stp_bpdu(const struct mbuf *m, uint16_t type);
// The same test on the bridge path.
bool check_packet_is_bpdu(const struct mbuf *m, uint16_t type);
// off: where the CFM header starts.
bool is_packet_fnp_bpdu(const struct mbuf *m, uint32_t off);
// The raw protocol l2protintr delivers a frame as; 0 to release it.
int l2prot_classify(const struct mbuf *m);

// One control-frame queue.
struct l2_ctlq {
	struct ifqueue q;
	uint32_t netisr;                   // its software interrupt
	int *max_run;                      // frames a run may deliver past the first
};
extern struct l2_ctlq autoconf_intrq, l2prot_intrq, stp_intrq, ptp_intrq, kccp_intrq;
// A stacking module's queue for the stack control protocol: when set, its
// frames go there with the Ethernet header stripped instead of to
// kccp_intrq whole.
extern struct l2_ctlq *kccp_intrqp;
extern int autoconf_max_intr_pkts, l2prot_max_intr_pkts, stp_max_intr_pkts, ptp_max_intr_pkts, kccp_max_intr_pkts;
inline constexpr uint32_t L2_CTLQ_BYTES = 200000;
inline constexpr uint32_t L2_CTLQ_FRAMES = 200;
struct netisr_handler;
// A queue's set-up, its bounded append (then the dispatch; ENOBUFS when
// full, the frame freed) and one run of at most *max_run + 1 frames, the
// rest left to the rate-limited dispatch.
void l2_ctlq_init(struct l2_ctlq *cq, const char *mtx_name, uint32_t netisr, int *max_run, struct netisr_handler *h);
int l2_ctlq_enqueue(struct l2_ctlq *cq, struct mbuf *m);
void l2_ctlq_run(struct l2_ctlq *cq, void (*deliver)(struct mbuf *));

// Receive side. l2proto_input, stp_input and kccp_proto_input always
// take the frame (queued, or dropped and counted) and return 0.
int autoconf_input(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m);
int l2proto_input(struct mbuf *m);
int stp_input(struct mbuf *m);
int kccp_proto_input(struct mbuf *m);

// Queue handlers.
void autoconfintr(struct mbuf *);
void l2protintr(struct mbuf *);
void stpintr(struct mbuf *);
void kccp_proto_intr(struct mbuf *);
void ptpintr(struct mbuf *);

// PTP. A device's frame: IPv4 to the ordinary Ethernet input, any other
// processed at once (EINVAL, the frame released, from a device that
// refuses control frames). The processing: a PTP frame's 18 bytes of
// timing data become tag 93 and its IPv4/UDP payload goes to IPv4 input
// with a zero UDP checksum; anything else is released.
inline constexpr int PACKET_TAG_PTP_META = 93;
inline constexpr int PTP_META_LEN = 18;
int ptp_input(struct ifd_t *ifd, struct mbuf *m);
int ptp_input_process(struct mbuf *m);

// Send side: the raw interface protocols' output routines (the frame's
// unit by its forwarding index). Spanning tree and E-LMI frames carry the
// control-frame mark; the stack control protocol gets its own header on
// Ethernet ports (EPROTONOSUPPORT elsewhere). ENOENT for an unknown unit.
struct socket;
inline constexpr int PACKET_TAG_L2_CTL_FRAME = 39;
inline constexpr int PACKET_TAG_PLATFORM_CTL = 99;   // the platform's control mark
extern const uint8_t kccp_dst_mac_addr[6], kccp_src_mac_addr[6];
int stp_proto_output(struct mbuf *m, struct socket *so);
int l2proto_output(struct mbuf *m, struct socket *so);
int ptp_proto_output(struct mbuf *m, struct socket *so);
int vrrp_proto_output(struct mbuf *m, struct socket *so);
int kccp_proto_output(struct mbuf *m, struct socket *so);
// MRP frames a platform module sends (no raw protocol of their own): on a
// VPLS unit whose family has no default bridge domain a frame naming its
// bridge domain (tag 51) carries that index again as tag 67 (ENOENT when
// none can be had), any other the control-frame mark (ENOMEM).
inline constexpr int PACKET_TAG_MRP_BD_INDEX = 67;
int l2_mrp_proto_output(struct mbuf *m, struct socket *so);
// DHCP snooping's frames: a flood request (the sender's flood tag) becomes
// the engines' flood information, a VPLS unit's frame a bridge send into
// the bridge domain its tag names; others go as written.
int dhcpl2_proto_output(struct mbuf *m, struct socket *so);
extern uint64_t dhcpl2_tx_pkt_total, dhcpl2_tx_pkt_sent, dhcpl2_tx_pkt_drop, dhcpl2_pkt_flood_sent,
    dhcpl2_pkt_flood_drop;
inline constexpr int PACKET_TAG_L2_DHCP = 112;

// The raw interface domain's input, set by that domain: takes the frame.
// Until it is set, delivered frames are released.
using rawif_input_t = void (*)(struct mbuf *m, int proto);
extern rawif_input_t rawif_input_hook;

// The receive path's control-frame step: true when the frame was a
// control frame and has been taken.
bool ether_l2_control_input(struct ifl_t *ifl, struct mbuf *m, uint16_t type);

#endif
