#ifndef _NET_IF_UD_H_
#define _NET_IF_UD_H_
// UDP tunnel devices ("ud-") and units: each unit is one tunnel carrying
// IPv4 multicast data in AMT Multicast Data messages (RFC 7450). The
// forwarding engines encapsulate and decapsulate; the kernel keeps the
// outer header, the cookies, the destination tracking and path MTU, and
// the 5-tuple route that hands the tunnel's own packets to local delivery.
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_tunnel.h"

struct mbuf;
struct rnh_t;

// The AMT header the data messages carry behind the UDP header.
struct __attribute__((packed)) amt_hdr {
	uint8_t amt_type;
	uint8_t amt_reserved;
};
static_assert(sizeof(struct amt_hdr) == 2);
inline constexpr uint16_t AMT_PORT = 2268;
inline constexpr uint8_t AMT_TYPE_DATA = 6;

struct __attribute__((packed)) ud_udphdr {
	uint16_t uh_sport;
	uint16_t uh_dport;
	uint16_t uh_ulen;
	uint16_t uh_sum;
};
static_assert(sizeof(struct ud_udphdr) == 8);

// The tunnel address of a unit request is the tunnel link-level address of
// the GRE units (struct gre_tunnel_sdl): the outer IPv4 header, then a
// selector of the UDP header, the AMT header and the two table ids.
inline constexpr uint32_t UD_SDL_MIN = 32;
inline constexpr uint32_t UD_SEL_LEN = sizeof(struct ud_udphdr) + sizeof(struct amt_hdr) + sizeof(struct tun_sel_tables);
static_assert(UD_SEL_LEN == 14);
inline constexpr uint32_t UD_LLADDR_MAX = 48;
inline constexpr uint32_t UD_ENCAP_LEN = 20 + sizeof(struct ud_udphdr) + sizeof(struct amt_hdr);

// A request's tunnel address, checked and completed.
struct ud_taddr {
	uint8_t ip[20];
	struct ud_udphdr udp;
	struct amt_hdr amt;
	uint16_t src_rtbid, dst_rtbid;
	bool given;
};

// The decapsulation key: local, remote, 17, remote port, local port.
struct __attribute__((packed)) ud_decap_key {
	uint8_t local[4];
	uint8_t remote[4];
	uint8_t proto;
	uint16_t rport;          // network order
	uint16_t lport;          // network order
};
static_assert(sizeof(struct ud_decap_key) == 13);
inline constexpr uint16_t UD_DECAP_KEY_BITS = sizeof(struct ud_decap_key) * 8;

struct udif_stats {
	uint64_t in_bytes, in_pkts, unhandled;
};

struct udif {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	uint8_t down;            // state last notified: 0 up, 1 down, 2 looped
	uint16_t encap_len;      // 20 + UDP + AMT header lengths
	uint8_t *hdr;            // the outer IPv4 header, in encap
	struct rtentry *decap_rt;
	struct rtb *dst_rtb;
	uint32_t cfg_mtu;        // always IFTUN_NO_MTU for this kind
	uint32_t path_mtu;       // IFTUN_NO_MTU: not known
	uint32_t link_mtu;
	struct udif_stats stats;
	uint8_t encap[sizeof(struct gre_tunnel_sdl) + UD_ENCAP_LEN];
	uint8_t lladdr[UD_LLADDR_MAX];
};

struct ud_ifd {
	struct ifd_t ifd;
	uint32_t limit[2];
	uint16_t pfe_index;      // slot in the cookie database
	uint64_t ierr_len;       // input length errors
};

// Global counters, never reset.
struct udpt_stats_t {
	uint32_t ifd_created, ifd_deleted, ifl_created, ifl_deleted, iff_created, iff_deleted;
};
struct udpt_errors_t {
	uint32_t no_attrs, unused, nomem, bad_lladdr, ifd_attach, cookie_slot, iff_attach, filter_copy, not_inet;
};
extern struct udpt_stats_t udpt_stats;
extern struct udpt_errors_t udpt_errors;
extern int debug_udpt_tun;

static inline struct udif *ud_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_UDPT ? reinterpret_cast<struct udif *>(ifl) : nullptr;
}

// Checks a request's tunnel address (its first byte the length) and
// completes its headers: 0 or EINVAL (counted). Without an address the
// tables are the default one and nothing is given.
int ud_parse_sdl(const char *name, const uint8_t *sa, uint16_t def_rtbid, struct ud_taddr *t);

int ud_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int ud_ifdconfig(struct ifd_t *ifd, int op, void *req);
int ud_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// The device's class-of-service binding to one engine (its update hook).
int ud_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
void ud_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
uint32_t ud_set_mtu(struct udif *u);
int ud_set_iff_mtu(struct iff_t *iff);
int ud_decaps_add_5tuple_route(struct rtb *rtb, struct udif *u);
void ud_decaps_delete(struct udif *u);
int ud_l2input(struct ifl_t *ifl, struct mbuf *m);
int ud_nhinput(struct rnh_t *nh, void *m, int flags);

// The IPv4 family of UDP tunnel units (sys/netinet/in_ud.cc).
extern const struct iff_procs_t inud_iffprocs;

#endif
