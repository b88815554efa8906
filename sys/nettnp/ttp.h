#ifndef _NETTNP_TTP_H_
#define _NETTNP_TTP_H_

// Host packets between the routing engine and the forwarding engines: the
// 20-byte wrapping, its TLVs, the input path, the TLV handler table and the
// one raw socket that reads and writes whole wrapped packets.
#include "sys/types.h"

struct mbuf;
struct socket;

// The wrapping; multi-byte fields big-endian.
struct ttp_hdr {
	uint8_t type;
	uint8_t priority;
	uint8_t protocol;
	uint8_t queue;
	uint8_t ifl_index[4];
	uint8_t length[2];       // bytes after these 20
	uint8_t reserved[2];
	uint8_t nh_index[4];
	uint8_t hint[4];
} __attribute__((packed));
static_assert(sizeof(struct ttp_hdr) == 20, "the TTP header is 20 bytes");
inline constexpr int TTP_HDR_LEN = 20;

// TLV head: (type << 1) | more, a reserved byte, the value length.
struct ttp_tlv {
	uint8_t type_more[2];
	uint8_t reserved;
	uint8_t length;
} __attribute__((packed));
static_assert(sizeof(struct ttp_tlv) == 4, "a TLV head is 4 bytes");
inline constexpr int TTP_TLV_MAX_TYPES = 128;
inline constexpr int TTP_TLV_MAX_COUNT = 8;
inline constexpr int TTP_TLV_DDOS = 2;        // input TLVs with handlers
inline constexpr int TTP_TLV_L2_SNOOP = 3;

// Header types.
inline constexpr uint8_t TTP_TYPE_L2_IN = 1;
inline constexpr uint8_t TTP_TYPE_L2_OUT = 2;
inline constexpr uint8_t TTP_TYPE_L3_IN = 3;
inline constexpr uint8_t TTP_TYPE_L3_OUT = 4;
inline constexpr uint8_t TTP_TYPE_TAP = 5;

// Hint flags seen on input.
inline constexpr uint32_t TTP_HINT_DEBUG = 0x80000000;
inline constexpr uint32_t TTP_HINT_OUT_ONLY = 0x04e00000;   // the four PIC bits: output only
inline constexpr uint32_t TTP_HINT_TAG51 = 0x02000000;
inline constexpr uint32_t TTP_HINT_DEVINPUT = 0x00100000;
inline constexpr uint32_t TTP_HINT_TRIM = 0x00080000;
inline constexpr uint32_t TTP_HINT_TAG33 = 0x00040000;
inline constexpr uint32_t TTP_HINT_TLVS = 0x00008000;
inline constexpr uint32_t TTP_HINT_IRB = 0x00004000;
inline constexpr uint32_t TTP_HINT_TAG38 = 0x00000800;
inline constexpr uint32_t TTP_HINT_TAP = 0x00000080;
inline constexpr uint32_t TTP_HINT_RAWIF = 0x00000040;
inline constexpr uint32_t TTP_HINT_TAG110 = 0x00000020;
inline constexpr uint32_t TTP_HINT_QUEUE = 0x00000010;
inline constexpr uint32_t TTP_HINT_TAG79 = 0x00000008;
// Set on output: link rewrite bytes follow the TLVs.
inline constexpr uint32_t TTP_HINT_REWRITE = 0x00000001;

// TTP protocol numbers the input dispatches on.
inline constexpr uint8_t TTP_PROTO_IPV4 = 2;
inline constexpr uint8_t TTP_PROTO_MPLS_LO = 3;
inline constexpr uint8_t TTP_PROTO_MPLS_HI = 5;
inline constexpr uint8_t TTP_PROTO_IPV6 = 6;
inline constexpr uint8_t TTP_PROTO_ISO = 10;
inline constexpr uint8_t TTP_PROTO_VPLS = 27;
inline constexpr int TTP_PROTO_COUNTED = 56;   // higher protocols share the first counter

// Packet-tag types input writes.
inline constexpr int TTP_TAG_L3_HINT = 33;
inline constexpr int TTP_TAG_EXTHDR = 36;
inline constexpr int TTP_TAG_38 = 38;
inline constexpr int TTP_TAG_SRC_PFE = 44;
inline constexpr int TTP_TAG_51 = 51;
inline constexpr int TTP_TAG_DEVINPUT_L2 = 52;
inline constexpr int TTP_TAG_DEVINPUT = 53;
inline constexpr int TTP_TAG_TAP = 57;
inline constexpr int TTP_TAG_79 = 79;
inline constexpr int TTP_TAG_QUEUE = 97;
inline constexpr int TTP_TAG_110 = 110;

// Packet-tag types output reads.
inline constexpr int TTP_TAG_PROTO = 47;      // first byte: the TTP protocol
inline constexpr int TTP_TAG_RPM = 61;
inline constexpr int TTP_TAG_OUT_SRC = 62;    // TLV 1
inline constexpr int TTP_TAG_OUT_IFL = 77;    // TLV 4
inline constexpr int TTP_TAG_OUT_COOKIE = 78; // TLV 8
inline constexpr int TTP_TAG_LAYER25 = 108;   // TLV 128: unit index and next-hop id

// Packet flags (m_flags) output reads (TTP_MF_FRAME and TTP_MF_L3 in sys/sys/mbuf.h).
inline constexpr uint32_t TTP_MF_FLAG200 = 0x200;
inline constexpr uint32_t TTP_MF_FLAG100000 = 0x100000;

// Device and unit flag bits output and input test.
inline constexpr uint32_t IFX_DOWN_BITS = 0x3;
inline constexpr uint32_t IFX_NOTRANSMIT = 0x400;
inline constexpr uint32_t IFX_DISCARD = 0x800;
inline constexpr uint8_t TTP_KIND_ALWAYS_UP = 70;     // device kind that passes in any system state

// The extension header some engines put ahead of the packet.
inline constexpr int TTP_EXTHDR_LEN = 40;
inline constexpr uint8_t TTP_EXTHDR_MARKER[4] = { 0x09, 0x11, 0x01, 0x15 };

// Counters of both directions.
enum {
	TTPS_SENT = 0,
	TTPS_OUT_NODEST = 1,
	TTPS_OUT_DOWN = 2,
	TTPS_OUT_NOPFE = 3,
	TTPS_NOBUFS_OUT = 4,
	TTPS_L2_DEVINPUT = 5,
	TTPS_PROTO0 = 6,          // 6 + protocol, protocols 0 to 56
	TTPS_RAWIF = 63,
	TTPS_NOTREADY = 64,
	TTPS_BADIFL = 65,
	TTPS_NOBUFS = 66,
	TTPS_BADTYPE = 67,
	TTPS_TAP = 68,
	TTPS_TOOMANY_TLVS = 69,
	TTPS_TLV_PAST_LEN = 70,
	TTPS_TLV_NOHANDLER = 71,
	TTPS_TLV_DROPPED = 72,
	TTPS_L3_HINT = 73,
	TTPS_COUNT = 74,
};
extern uint64_t ttp_stats[TTPS_COUNT];       // unlocked, under the stack's serialisation

// A handler gets the TLV's value (length bytes, the length at value[-1]
// is not promised) and the packet; non-zero lets the packet go on.
using ttp_tlv_func_t = int (*)(const uint8_t *value, int length, struct mbuf *m);
extern ttp_tlv_func_t ttp_tlv_rx_func[TTP_TLV_MAX_TYPES];
void ttp_register_tlv_func(int tlv_type, ttp_tlv_func_t fn);
// Runs the TLVs after the header; the packet, or null when it was dropped
// (freed). *hdr_len gets the length of header and TLVs.
struct mbuf *ttp_process_tlv_data(struct mbuf *m, int *hdr_len);

// Input from TNP (protocol 5, TNP header removed) or from over IP.
void if_pfe_ttp_input(struct mbuf *m, uint32_t src);

// Output (the forwarding-engine devices' output routine).
struct ifd_t;
struct ifl_t;
// Whether host packets flow at all for a device: this engine is master,
// an in-service upgrade is under way, or the device's kind is always up.
bool ttp_traffic_flows(const struct ifd_t *ifd);
// Whether a unit of the device takes host packets: while this engine is
// the master of a line-card chassis outside stacking, or a backup during
// an upgrade, only a unit whose family record is ready does.
bool ttp_unit_ready(const struct ifd_t *ifd, struct ifl_t *ifl);
inline constexpr int TTP_MAP_LEN = 6;
extern uint32_t ttp_output_addr;             // net.tnp.ttp.outputaddr: fallback engine, 0 none
extern int ttp_output_mode;                  // net.tnp.ttp.outputmode, 0 to 3
extern int ttp_output_slot;                  // net.tnp.ttp.outputslot
extern uint32_t ttp_output_mask;             // net.tnp.ttp.outputmask
extern uint8_t current_ttp_map[TTP_MAP_LEN]; // active FEB slot of FPC slots 0 to 5
extern int ttp_debug_rpm_pkts, ttp_debug_l3_only_pkts;
int if_pfe_ttp_output(struct ifd_t *ifd, struct mbuf *m);
int if_pfe_ttp_send_packet(struct mbuf *m, uint32_t dst, int over_ip, void *ip_arg);
// Whether a layer-2 packet of the device comes with its link rewrite in
// front (the Ethernet layer builds the header before the device sends).
bool ttp_link_header_in_place(const struct ifd_t *ifd);
int if_pfe_ttp_select_plane(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t *addr, int *flag);
// Over IP (the platform's bme_tnp property), the platform chooses the IPv4
// destination (host order) of a device's host packets: 0 with *addr set,
// else an errno; flag is the table the packet is routed in. Null: plane
// selection chooses.
extern int (*ttp_ip_output_addr_hook)(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t *addr, int *flag,
    struct mbuf *m);
// The platform's routines that find a forwarding-engine tag of a packet
// (its length in *len, 0 when it carries none) and copy len bytes of it
// after the TLVs (ttp_len the bytes after the header, extra the TLVs'),
// deleting it; null where the board carries no such tags.
struct m_tag;
extern struct m_tag *(*ttp_platform_dependent_find_pfe_tag)(struct mbuf *m, void *ignored, uint32_t *len);
extern int (*ttp_platform_dependent_copy_pfe_tag)(struct mbuf *m, uint8_t *dst, struct m_tag *tag, uint32_t len,
    void *ignored, uint32_t ttp_len, uint32_t extra);
uint32_t if_pfe_get_ttp_output_addr(void);
int pfe_peer_get_active_feb_slot(uint32_t fpc_slot);   // -1 none
int if_pfe_ttp_update_packet_tag_ttp_proto(struct mbuf *m, uint8_t proto);
// The TTP protocol of a family code: -1 for 0, 1 for codes not listed.
int ttp_family_proto(uint8_t family);

struct bpf_if;
// Capture of host packets. The listener of the nearest unit below a
// stacked unit that has one (the unit's own, then its device's), else the
// given device's, gets the packet.
void if_pfe_ttp_ifl_stack_mtap(struct ifd_t *ifd, struct ifl_t *ifl, struct mbuf *m, uint16_t dir);
// Where a host packet of the unit is captured: the unit's listener, else
// its device's, else (stacked) a unit's below it, else last's; null none.
struct bpf_if *ttp_capture_point(struct ifl_t *ifl, struct ifd_t *last);
// Captures m at bp, behind a 4-byte word when with_word (fn names the
// path in the log when no buffer can be had for it).
void ttp_capture(struct bpf_if *bp, struct mbuf *m, bool with_word, uint32_t word, uint16_t dir, const char *fn);

// The TTP socket: at most one raw TNP socket of protocol 5.
extern struct socket *localttp_socket;
// 0 (consumed), EHOSTUNREACH without a socket, ENOBUFS when it has no room;
// on an error the caller keeps the packet.
int ttp_appendrcvbuf(struct mbuf *m);
extern int ttp_debug_proto;
// The socket table's start-up: also takes protocol 5 off TNP input.
void ttp_init(void);                  // net.tnp.ttp.debug_proto

#endif
