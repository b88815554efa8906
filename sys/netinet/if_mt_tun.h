#ifndef _NETINET_IF_MT_TUN_H_
#define _NETINET_IF_MT_TUN_H_
// Multicast tunnel devices ("mtun", "mt-") and units: IPv4 and IPv6 in GRE
// (RFC 2784; the checksum and sequence options of RFC 2890, the recursion
// field of RFC 1701) sent to an IPv4 multicast group. An encapsulating
// unit keeps a template (outer header and GRE header) and sends through
// the group's route; a decapsulation-only unit (flag 0x2000) only takes
// packets apart. Every unit has one local decapsulation next hop that the
// long routes its families request point at.
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/ip_var.h"

struct mbuf;
struct rnh_t;
struct pimd_rt;

inline constexpr uint8_t MT_MEDIA_KIND = 10, MT_MEDIA_MODE = 12;   // the link byte is MT_MEDIA_LINK
inline constexpr uint8_t MT_LINKTYPE2 = 22;
inline constexpr uint32_t MT_IFL_DECAP_ONLY = 0x2000;
inline constexpr uint32_t MT_GRE_MAX = 12;
inline constexpr uint32_t MT_LLADDR_MAX = 44;   // the longest address: a 12-byte selector

// The link-level address of a request: 12 bytes, the name, the outer IPv4
// header (alen 20) and the selector: the GRE bytes given (slen - 4, at
// most 8) and the source and destination table ids.
struct __attribute__((packed)) mt_sdl {
	uint8_t len;
	uint8_t family;          // 18
	uint8_t info_type;       // 1
	uint8_t spare[5];
	uint8_t type;            // 131
	uint8_t nlen;
	uint8_t alen;            // 20
	uint8_t slen;            // 4, 8 or 12
};
static_assert(sizeof(struct mt_sdl) == 12);

// A request's template, checked and completed.
struct mt_taddr {
	uint8_t hdr[20 + MT_GRE_MAX];
	uint16_t grelen;
	uint16_t src_rtbid, dst_rtbid;
	uint32_t seq;            // the sequence word given (host order)
};

struct mt_stats {
	uint64_t in_bytes, in_pkts, out_bytes, out_pkts, unhandled;
};

struct mt_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	uint8_t state;           // 0 up, 1 down, 2 looped (the byte the tunnel layer reads behind the record)
	uint8_t gre_opts;        // the template's checksum and sequence bits
	uint8_t seq_pos;         // the sequence word's position among the option words
	uint8_t reentry;
	struct pimd_rt *rt_head;   // the decapsulation routes (as a PIM decapsulation unit's)
	struct pimd_rt **rt_tail;
	uint16_t hdrlen;         // 20 + GRE length; 0 for a decapsulation-only unit
	uint8_t *hdr;            // into encap, or null
	struct rnh_t *decap_nh;
	struct rtb *dst_rtb;
	uint32_t seq;            // the next sequence number to send
	uint32_t cfg_mtu;        // IFTUN_NO_MTU: none
	uint32_t path_mtu;       // IFTUN_NO_MTU: not known
	uint32_t link_mtu;       // the unit's MTU, the header included
	struct mt_stats stats;
	struct patnode node;     // in the device's unit tree
	uint8_t key[8];          // the template's source and destination
	uint8_t encap[sizeof(struct mt_sdl) + 20 + MT_GRE_MAX];
	struct ip_pkt_key lookup;   // the outer packet's route lookup
	uint8_t lladdr[MT_LLADDR_MAX];
};

struct mt_ifd {
	struct ifd_t ifd;
	struct patroot units;
	uint16_t pfe_index;
	uint64_t ierr_len, ierr_hdr, oerrors, out_bytes, out_pkts;
};

// The decapsulation next hop and its unit.
struct mt_decap_nh {
	struct rnh_t nh;
	struct mt_ifl *owner;
};

bool mt_is_unit(const struct ifl_t *ifl);
static inline struct mt_ifl *mt_unit(struct ifl_t *ifl)
{
	return mt_is_unit(ifl) ? reinterpret_cast<struct mt_ifl *>(ifl) : nullptr;
}

// Checks a request's link-level address and completes the template
// (device: its port type rules).
int mt_parse_sdl(const struct ifd_t *ifd, const uint8_t *sa, struct mt_taddr *t);
int mt_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int mt_ifdconfig(struct ifd_t *ifd, int op, void *req);
int mt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int mt_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
uint32_t mt_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
void mt_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
uint32_t mt_set_mtu(struct mt_ifl *u, struct iff_t *iff, uint32_t mtu);
struct mt_ifl *mt_ifl_find(struct ifd_t *ifd, const uint8_t *hdr);
struct ifd_t *mt_default_device(void);

// The packet paths (if_mt_tun_io.cc).
extern const struct iff_procs_t mt_iffprocs;
int mt_ifoutput(struct mt_ifl *u, struct mbuf *chain, uint16_t proto, uint8_t recursion, uint8_t tos);
// A received GRE packet for the unit (its outer IPv4 header first): 0 when
// handed on or not yet whole, else the errno of the drop.
int mt_l2input(struct ifl_t *ifl, struct mbuf *m);
int mt_nhinput(struct rnh_t *nh, void *m, int flags);
// Slot 3 of the families: the long routes.
int inmt_rtrequest(struct iff_t *iff, void *args, uint32_t);
int mt_getrewrite_buf(struct rnh_t *nh, int kind, const uint8_t **out);
// The families' slots 2, 7, 8 and 4.
int inmt_nhrequest(struct iff_t *iff, void *args, uint32_t);
int inmt_nhfree(struct iff_t *iff, void *nh, uint32_t);
int inmt_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int mt_moutput(struct iff_t *iff, void *args, uint32_t);
// The DSCP of traffic the routing engine sends: a DSCP tag on the packet,
// else the local-traffic setting (unless the packet is exempt), else the
// socket's own; the checksum is the caller's.
struct ip;
struct inpcb;
void set_local_traffic_ip4_dscp_bits(struct mbuf *m, struct ip *ip, const struct inpcb *inp);

#endif
