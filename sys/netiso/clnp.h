// CLNP (ISO 8473) headers, statistics, reason codes, option checks,
// segmentation and reassembly.
#pragma once

#include "sys/netiso/iso.h"

struct mbuf;

// The fixed part of every header; the addresses follow it.
struct __attribute__((packed)) clnp_fixed {
	uint8_t cnf_proto_id;     // 0x81
	uint8_t cnf_hdr_len;
	uint8_t cnf_vers;         // 1
	uint8_t cnf_ttl;          // units of 500 ms
	uint8_t cnf_type;         // flags and type
	uint8_t cnf_seglen[2];    // big-endian
	uint8_t cnf_cksum[2];     // 0 0: none
};
static_assert(sizeof(struct clnp_fixed) == CLNP_FIXED_LEN, "fixed part is 9 bytes");
inline constexpr int CLNP_CKSUM_OFF = offsetof(struct clnp_fixed, cnf_cksum);

// Behind the addresses when segmentation is permitted.
struct __attribute__((packed)) clnp_segment {
	uint8_t cng_id[2];
	uint8_t cng_off[2];
	uint8_t cng_tot_len[2];
};
static_assert(sizeof(struct clnp_segment) == 6, "segmentation part is 6 bytes");

// The segmentation part in host order.
struct clnp_segpart {
	uint16_t id, off, tot_len;
};

inline constexpr uint8_t CNF_SEG_OK = 0x80, CNF_MORE_SEGS = 0x40, CNF_ERR_OK = 0x20, CNF_TYPE = 0x1f;
inline constexpr int CLNP_HDR_MIN = 9, CLNP_HDR_MAX = 254;
inline constexpr int CLNP_ADDR_MIN = 8;

// Options.
inline constexpr uint8_t CLNPOVAL_ERREAS = 0xc1, CLNPOVAL_QOS = 0xc3, CLNPOVAL_SECURE = 0xc5,
			 CLNPOVAL_SRCRT = 0xc8, CLNPOVAL_RECRT = 0xcb, CLNPOVAL_PAD = 0xcc, CLNPOVAL_PRIOR = 0xcd;

// Where the options of a datagram lie (offsets from the header's start to
// the option value).
struct clnp_optidx {
	uint16_t cni_securep;
	uint8_t cni_secure_len;
	uint16_t cni_srcrt_s;
	uint16_t cni_srcrt_len;
	uint16_t cni_recrtp;
	uint8_t cni_recrt_len;
	uint8_t cni_priorp;
	uint16_t cni_qos_formatp;
	uint8_t cni_qos_len;
	uint8_t cni_er_reason;    // 0xff: none
	uint8_t cni_pad[10];
};

// Reasons for discard.
inline constexpr uint8_t GEN_NOREAS = 0x00, GEN_PROTOERR = 0x01, GEN_BADCSUM = 0x02, GEN_CONGEST = 0x03,
			 GEN_HDRSYNTAX = 0x04, GEN_SEGNEEDED = 0x05, GEN_INCOMPLETE = 0x06, GEN_DUPOPT = 0x07,
			 ADDR_DESTUNREACH = 0x80, ADDR_DESTUNKNOWN = 0x81, SRCRT_UNSPECERR = 0x90,
			 SRCRT_SYNTAX = 0x91, SRCRT_UNKNOWNADDR = 0x92, SRCRT_BADPATH = 0x93, TTL_EXPTRANSIT = 0xa0,
			 TTL_EXPREASS = 0xa1, DISC_UNSUPPOPT = 0xb0, DISC_UNSUPPVERS = 0xb1, DISC_UNSUPPSECURE = 0xb2,
			 DISC_UNSUPPSRCRT = 0xb3, DISC_UNSUPPRECRT = 0xb4, REASS_INTERFERE = 0xc0;
inline constexpr int CLNP_ERRORS = 22;
extern const uint8_t clnp_er_codes[CLNP_ERRORS];
int clnp_er_index(uint8_t reason);

// Counters of clnp_stat, in their exported order.
enum clnp_counter : int {
	CNS_TOTAL = 0, CNS_TOOSMALL, CNS_BADHLEN, CNS_BADCSUM, CNS_BADADDR, CNS_BADVERS, CNS_NOSEG,
	CNS_NOPROTO, CNS_DELIVERED, CNS_TTLEXPIRED, CNS_FORWARD, CNS_SENT, CNS_ODROPPED, CNS_UNUSED13,
	CNS_FRAGMENTED, CNS_FRAGMENTS, CNS_FRAGDROPPED, CNS_FRAGTIMEOUT, CNS_CANTFRAG, CNS_REASSEMBLED,
	CNS_ER_INHIST = 20, CNS_ER_OUTHIST = 43, CNS_UNUSED66 = 66, CNS_RAW_SENDERR = 67,
	CNS_RAW_FULL = 68, CNS_RAW_APPENDFAIL = 69, CNS_RAW_NOCOPY = 70, CNS_NH_GOING = 71,
	CNS_NOROUTE = 72, CNS_ER_SUPPRESSED = 73, CNS_ER_FAILED = 74,
};
static_assert(CNS_ER_OUTHIST == CNS_ER_INHIST + CLNP_ERRORS + 1 && CNS_UNUSED66 == CNS_ER_OUTHIST + CLNP_ERRORS + 1);
static_assert(CNS_ER_FAILED + 1 == CLNP_STAT_COUNT);
extern uint32_t clnp_stat[CLNP_STAT_COUNT];

// The parts of a header that the checks found, for the steps after them.
struct clnp_hdr_view {
	int hdr_len;
	int seg_len;
	uint8_t type;               // flags and type byte
	struct iso_nsap dst, src;
	bool has_seg;
	struct clnp_segpart seg;
	int opt_off, opt_len;       // option area inside the header
};

// The option index under the name the option walk's callers know it by.
using clnp_option_index = struct clnp_optidx;

// Option walk: 0 or the reason for discard.
int clnp_opt_sanity(struct mbuf *m, const uint8_t *opts, int len, struct clnp_optidx *oidx);

// A chain shorter than the segment length: 1; a longer one is trimmed at
// its tail to it (its packet length too) and 0 returned.
int clnp_data_ck(struct mbuf *m, int seglen);

// The header checks of datagram input, in their order. 0: the datagram is
// sound and *mp holds its whole header in the first mbuf, trimmed to its
// segment length; otherwise the reason to discard it with, or -1 when a
// pull-up failed and the datagram is already gone (*mp none). Each failure
// is counted.
int clnp_check_header(struct mbuf **mp, struct clnp_hdr_view *v);

// The discard function: an error report goes back to the sender when the
// datagram asks for one and may have one; else the datagram is freed.
void clnp_discard(struct mbuf *m, uint8_t reason);
void clnp_emit_er(struct mbuf *m, uint8_t reason);
void clnp_er_input(struct mbuf *m, const struct iso_nsap *src, uint8_t reason);
extern int erpdutokenrate, erpdubucketsize;

struct rnh_t;
struct rtb;
struct socket;

// How a raw socket or the echo answer describes a datagram to send; the
// lookup fields choose the table when none is given.
struct clnp_output_request {
	void *pcb;
	const struct iso_sockaddr *src;       // none: the table's primary
	const struct iso_sockaddr *dst;
	void *opts;                           // never set: no datagram of this system carries options
	uint8_t ttl;                          // 0: the template's
	const struct socket *so;
	uint32_t pcb_ifl;
	uint16_t pcb_tid, pcb_bound_tid;
};

inline constexpr int CLNP_KEY_LEN = 52;
inline constexpr uint16_t RNHF_GOING = 0x2;
inline constexpr int CLNP_OF_NOSEG = 0x10, CLNP_OF_NOER = 0x20, CLNP_OF_RAW = 0x80, CLNP_OF_NOCKSUM = 0x100,
		     CLNP_OF_ECHO = 0x200, CLNP_OF_ECHOR = 0x800, CLNP_OF_MASK = 0x1fb0;
extern struct ifqueue clnlintr_Q;
extern int clnpqmaxlen;
// The raw CLNP protocol's input, set when raw sockets start.
extern int (*clnp_raw_input)(struct mbuf *, int hlen);

void clnp_init(void);
void clnlintr(struct mbuf *);
void clnp_recv_input(struct mbuf *m);
int clnp_local_input(struct mbuf *m, struct rnh_t *nh);
int clnp_forward(struct rnh_t *nh, struct mbuf *m);
int clnp_output(struct mbuf *data, const struct clnp_output_request *req, int datalen, int flags, struct rtb *rtb);
int clnp_echoreply(struct mbuf *m, int len, const struct iso_nsap *requester, const struct iso_nsap *requested);
void clnp_key_extract(uint8_t *key, const struct iff_t *iff, const struct clnp_hdr_view *v);
// 0 with *out a usable next hop; 1 a route without one; -1 none.
int clnp_calculate_route(struct mbuf *m, const struct clnp_hdr_view *v, struct rnh_t **out);

// Segmentation: m cut into complete frames linked by m_nextpkt, each with
// the link header in front. 0 with *out the first frame, else an errno;
// m is consumed.
int clnp_fragment(struct mbuf *m, int flags, int mtu, int l2len, const uint8_t *l2hdr, struct mbuf **out);
inline constexpr int CLNP_NO_CKSUM = 0x100;
int clnp_flush(struct mbuf *frames, int adjust, int (*send)(void *, struct mbuf *), void *arg);
// The gate of a point-to-point unit's next-hop output: a device or unit
// that is down refuses m (ENETDOWN); a quenched device drops it (ENOBUFS),
// counted where drops, when given, points for the device; a forwarded
// datagram that CLNP forwarding takes is gone (0). ISO_OUT_SEND: m is the
// caller's to send on *iffp; otherwise m is consumed and the result is the
// output's.
inline constexpr int ISO_OUT_SEND = -1;
int iso_p2p_output_gate(struct rnh_t *nh, struct mbuf *m, int flags, uint64_t *(*drops)(struct ifd_t *),
    struct iff_t **iffp);
// A PDU out of a point-to-point unit: the link header in front, or in front
// of each segment of a CLNP datagram longer than the family MTU (another
// PDU that long: EMSGSIZE); each frame, marked as the unit's, goes to
// send(arg, frame). m is consumed.
int iso_link_send(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t hl,
    int (*send)(void *, struct mbuf *), void *arg);

// Reassembly of segments addressed to this system.
struct mbuf *clnp_reass(struct mbuf *m, const struct iso_nsap *src, const struct iso_nsap *dst,
    const struct clnp_segpart *seg);
void clnp_slowtimo(void);
void clnp_drain(void);
int clnp_frag_lists(void);

// Header templates of this system's datagrams (header and segment lengths
// filled when sent): raw, echo request, echo reply, data.
extern const uint8_t raw_template[CLNP_FIXED_LEN], echo_template[CLNP_FIXED_LEN], echor_template[CLNP_FIXED_LEN],
    dt_template[CLNP_FIXED_LEN];
// ISO protocol number to its entry in the domain's protocol table (only
// raw CLNP's is filled, at start-up).
extern uint8_t clnp_protox[256];
void clnp_protox_init(void);

// Trace switches: a non-zero byte prints the traces of its kind.
inline constexpr int VEXO_DEBUG_FLAGS = 128;
inline constexpr int VEXO_INPUT = 1, VEXO_OUTPUT = 2, VEXO_OPTS = 6, VEXO_FORWARD = 12, VEXO_ODUMP = 13,
		     VEXO_IDUMP = 14;
extern uint8_t vexo_debug[VEXO_DEBUG_FLAGS];
// "[len] " and the address in lower-case hex, in a static buffer.
const char *clnp_iso_addrp(const struct iso_nsap *a);
// The same with the transport selector in hex in brackets behind it.
const char *clnp_saddr_isop(const struct iso_sockaddr *s);
// Two hex digits per byte at where (NUL-terminated); the new end.
char *clnp_hexp(const uint8_t *src, int len, char *where);
// Rows of 8 bytes: numbers, then the printable ones.
void Dump_buf(const void *buf, int len);

// Source routes, kept for modules: no address is this system's on a route
// (clnp_ours 0), so the route's pointer never advances.
int clnp_ours(const struct iso_nsap *a);
void clnp_update_srcrt(struct mbuf *m, const struct clnp_optidx *oidx);
int clnp_ctloutput(void);
