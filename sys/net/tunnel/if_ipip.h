#ifndef _NET_IF_IPIP_H_
#define _NET_IF_IPIP_H_
// IP-IP tunnel devices and units: a plain outer IPv4 or IPv6 header in
// front of an IPv4 or IPv6 packet. The unit record the IP-IP families
// read, their decapsulation routes and the packet paths.
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/tree/patricia.h"

struct mbuf;
struct rnh_t;
struct sockaddr;

// The tunnel address of a unit request: a link-level socket address with
// the outer header template and the two table ids behind the name.
struct __attribute__((packed)) ipip_tunnel_sdl {
	uint8_t len;
	uint8_t family;          // 18
	uint8_t one;             // 1
	uint8_t spare[5];
	uint8_t type;            // IPIP_SDL_IP4 or IPIP_SDL_IP6
	uint8_t nlen;
	uint8_t alen;            // 20 or 40
	uint8_t slen;            // at most 4
};
static_assert(sizeof(struct ipip_tunnel_sdl) == 12);
inline constexpr uint8_t IPIP_SDL_IP4 = 131, IPIP_SDL_IP6 = 132;
inline constexpr uint32_t IPIP_SDL_MIN4 = 32, IPIP_SDL_MIN6 = 52, IPIP_SDL_MAX = 56;
inline constexpr uint8_t IPIP_HDR_MAX = 40;
inline constexpr uint32_t IPIP_MTU_MIN = 88;
inline constexpr uint8_t IPIP_CARRIER4 = 2, IPIP_CARRIER6 = 28;
// The outer protocol (IPv4) or next header (IPv6) of each inner family.
inline constexpr uint8_t IPIP_INNER_IP4 = 4, IPIP_INNER_IP6 = 41, IPIP_INNER_MPLS = 137;

struct ipip_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	struct patnode node;     // in the device's unit tree
	const uint8_t *node_key; // the template's source and destination
	uint8_t taddr[sizeof(struct ipip_tunnel_sdl) + IPIP_HDR_MAX];   // normalised address and template
	uint8_t *hdr;            // the outer header template, in taddr
	uint8_t hdrlen;          // 20 or 40
	uint8_t carrier;         // IPIP_CARRIER4 or IPIP_CARRIER6
	uint8_t down;            // tunnel-down byte: state last notified
	uint8_t reentry;
	uint32_t cfg_mtu;        // all ones: none configured
	uint32_t path_mtu;
	uint32_t unit_mtu;       // the tunnel MTU the families derive theirs from
	struct rtb *dst_rtb;
	uint8_t lladdr[IPIP_SDL_MAX];   // the request's tunnel address
	uint64_t in_bytes, in_pkts, out_bytes, out_pkts, unhandled;
	struct rtentry *mpls_decap;   // the MPLS family's decapsulation route (protocol 137)
};

struct ipip_ifd {
	struct ifd_t ifd;
	struct patroot units;    // by outer (source, destination)
	uint16_t pfe_index;      // slot in the cookie database, 0 none
	uint64_t out_bytes, out_pkts, oerrors, ierrors, looped, noroute;
};

static inline struct ipip_ifl *ipip_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_linktype == IFL_LT_IPIP || ifl->ifl_linktype == IFL_LT_IPIP6)
	    ? reinterpret_cast<struct ipip_ifl *>(ifl)
	    : nullptr;
}
static inline struct ipip_ifd *ipip_dev(struct ipip_ifl *u) { return reinterpret_cast<struct ipip_ifd *>(u->ifl.ifl_dev); }

extern int ipip_pmtu_discovery;

int ipip_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int ipip_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int ipip4_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int ipip6_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int ipip_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
void ipip_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
// The unit's information (the device's ifd_iflinfo): object-index entries
// {4, 0, encapsulation index}, {4, 1, decapsulation index} and
// {4, 6, tunnel-down byte}; with no buffer the bytes needed.
inline constexpr uint32_t IPIP_OBJ_TUNNEL = 4, IPIP_OBJ_DOWN = 6;
uint32_t ipip_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
// A family's information (the device's ifd_iffinfo): the object-index
// entry {5, 0, decapsulation next-hop index}, which a replica makes its
// own decapsulation next hop under.
inline constexpr uint32_t IPIP_OBJ_FAMILY = 5, IPIP_OBJ_DECAP = 0;
int ipip_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
uint32_t ipip_set_mtu(struct ipip_ifl *u, struct iff_t *iff, uint32_t mtu);
struct ipip_ifl *ipip_ifl_find(struct ifd_t *ifd, const uint8_t *ip);
struct ipip_ifl *ipip_ip6_ifl_find(struct ifd_t *ifd, const uint8_t *ip6);
int ipip_ifl_insert(struct ifd_t *ifd, struct ipip_ifl *u);
void ipip_ifl_remove(struct ifd_t *ifd, struct ipip_ifl *u);
int ipip_ifldelete(struct ifd_t *ifd, struct ipip_ifl *u);
struct ifd_t *ipip_default_device(void);

// Decapsulation routes, one per family (the family record's iff_decap).
int ipip_decaps_add(struct ipip_ifl *u, struct iff_t *iff, uint16_t keybits, const uint8_t *key, uint32_t nhindex,
    uint8_t carrier);
void ipip_decaps_delete(struct ipip_ifl *u, struct iff_t *iff);
int ipip_decaps_change(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier);
int ipip_decaps_enable_route(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier);
int ipip_decaps_disable_route(struct ipip_ifl *u, struct iff_t *iff, uint32_t nhindex, uint8_t carrier);
void ipip_decaps_enable_routes_on_ifl(struct ipip_ifl *u);
void ipip_decaps_disable_routes_on_ifl(struct ipip_ifl *u);
// The family's decapsulation route key: (local, remote, inner protocol);
// returns its length in bits.
uint16_t ipip_decap_key(const struct ipip_ifl *u, uint8_t proto, uint8_t key[33]);

int ipip_ifoutput(struct ipip_ifl *u, struct mbuf *m, uint8_t proto, uint8_t tos);
int ipip_nhinput(struct rnh_t *nh, void *m, int flags);
// The unit a decapsulating next hop hands its packets to, or null.
struct ipip_ifl *ipip_nh_owner(const struct rnh_t *nh);
void ipip_input(struct mbuf *m, int off);
int ipip_ip6_input(struct mbuf **mp, int *offp, int proto);
void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg);
void ipip6_ctlinput(int cmd, struct sockaddr *sa, void *arg);
int ipip_getrewrite(struct ipip_ifl *u, int kind, const uint8_t **out, uint8_t proto);

// What the inet and inet6 families share (if_ipip_fam.cc): the unit or
// its device down; the encapsulating next hop usable; a packet that cannot
// leave released and counted (0: it can); the tunnel-MTU change and
// next-hop free slots; the family add, change and delete.
bool ipip_fam_down(const struct ipip_ifl *u);
bool ipip_encap_usable(struct ipip_ifl *u);
// A transit packet's guards, before its forwarding checks: true when the
// packet was taken (dropped and counted as looped, or reported to its
// sender by unreach for want of a route to the tunnel destination).
bool ipip_fam_transit_taken(struct ipip_ifl *u, struct mbuf *m, bool looped, void (*unreach)(struct mbuf *m));
int ipip_fam_refuse(struct ipip_ifl *u, struct mbuf *m);
int ipip_fam_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int ipip_fam_nhfree(struct iff_t *iff, void *nh, uint32_t);
// The family MTU of a requested one (0: no limit), through the tunnel MTU
// it asks for with the outer header: 1 when the family MTU changed.
int ipip_fam_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested);
typedef int (*ipip_config_mtu_t)(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested);
struct iff_procs_t;
int ipip_fam_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg, uint8_t af,
    const struct iff_procs_t *procs, ipip_config_mtu_t config_mtu);

// The families (sys/netinet/in_ipip.cc, sys/netinet6/in6_ipip.cc).
int in_ipip_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in_ipip_input(struct iff_t *iff, struct mbuf *m);
int in_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested);
int in6_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested);
// Slot 10: a tunnel MTU change (unit bit 0x8000) moves the family's.
int in_ipip_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int in6_ipip_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int in6_ipip_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_ipip_input(struct iff_t *iff, struct mbuf *m);
// A family of an IP-IP unit: the common record and its decapsulation route.
struct ipip_fam {
	struct iff_t iff;
	struct rtentry *decap;
};
static inline struct ipip_fam *ipip_fam_of(struct iff_t *iff) { return reinterpret_cast<struct ipip_fam *>(iff); }
// The families that keep a decapsulation route: inet and inet6 in their own
// record, MPLS (its record is the label layer's) in the unit's.
static inline bool ipip_decap_family(const struct iff_t *iff)
{
	return iff->iff_af == 2 || iff->iff_af == 28 || iff->iff_af == AF_MPLS_FAMILY;
}
// Where the family's decapsulation route is kept.
static inline struct rtentry **ipip_decap_slot(struct ipip_ifl *u, struct iff_t *iff)
{
	return iff->iff_af == AF_MPLS_FAMILY ? &u->mpls_decap : &ipip_fam_of(iff)->decap;
}

#endif
