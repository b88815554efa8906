#ifndef _NET_IF_GRE_H_
#define _NET_IF_GRE_H_
// GRE tunnel devices and units: the wire layouts, the unit record the GRE
// families read, and the entry points of the tunnel media code.
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/net/tree/patricia.h"

struct mbuf;
struct rnh_t;
struct iff_procs_t;

// The GRE header's fixed part (RFC 2784, with RFC 2890 key and sequence and
// RFC 1701 recursion control in the first byte).
struct __attribute__((packed)) gre_hdr {
	uint8_t gre_flags;       // GRE_F_* and the recursion control (low 3 bits)
	uint8_t gre_ver;         // version in the low 3 bits
	uint16_t gre_proto;      // big-endian
};
static_assert(sizeof(struct gre_hdr) == 4);
inline constexpr uint8_t GRE_F_CSUM = 0x80;
inline constexpr uint8_t GRE_F_ROUTING = 0x40;
inline constexpr uint8_t GRE_F_KEY = 0x20;
inline constexpr uint8_t GRE_F_SEQ = 0x10;
inline constexpr uint8_t GRE_F_SSR = 0x08;
inline constexpr uint8_t GRE_RECUR_MASK = 0x07;
inline constexpr uint8_t GRE_VER_MASK = 0x07;
inline constexpr uint16_t GRE_PROTO_KEEPALIVE = 0x0000;
inline constexpr uint16_t GRE_PROTO_IP = 0x0800;
inline constexpr uint16_t GRE_PROTO_IP6 = 0x86dd;
inline constexpr uint16_t GRE_PROTO_ISO = 0x00fe;
inline constexpr uint16_t GRE_PROTO_MPLS = 0x8847;
inline constexpr uint32_t GRE_HDR_MAX = 16;       // fixed part and three optional words

// The tunnel address of a unit request: a link-level socket address with
// the outer IPv4 header template and the selector behind the name.
struct __attribute__((packed)) gre_tunnel_sdl {
	uint8_t len;
	uint8_t family;          // 18
	uint8_t one;             // 1
	uint8_t spare[5];
	uint8_t type;            // 131
	uint8_t nlen;
	uint8_t alen;            // 20
	uint8_t slen;            // 4, 8 or 12
};
static_assert(sizeof(struct gre_tunnel_sdl) == 12);
inline constexpr uint8_t GRE_SDL_TYPE = 131;
inline constexpr uint32_t GRE_SDL_MIN = 32, GRE_SDL_MAX = 44;

inline constexpr uint32_t GRE_KA_ENABLED = 0x2, GRE_KA_PFE_FLAG = 0x1;
struct gre_ka_oam_info {
	uint32_t flags;          // GRE_KA_ENABLED, GRE_KA_PFE_FLAG
	uint32_t rx;
	uint32_t tx;
};
static_assert(sizeof(struct gre_ka_oam_info) == 12);

struct gre_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	uint8_t down;            // tunnel-down byte: state last notified
	uint8_t key_present;
	uint16_t hdrlen;         // outer header length: 20 + GRE header length, 0 none
	uint8_t *hdr;            // the outer header template, in taddr
	uint32_t tos_copy;
	struct gre_ka_oam_info ka;
	struct rtentry *rt_nofrag;   // the 3-tuple route
	struct rtentry *rt_df;
	struct rtentry *rt_frag;
	struct rtentry *rt_unilist;
	struct rtb *dst_rtb;
	uint32_t seq;
	uint32_t key;
	uint32_t cfg_mtu;        // all ones: none configured
	uint32_t path_mtu;
	uint8_t opts;            // GRE_F_CSUM | GRE_F_KEY | GRE_F_SEQ of the template
	uint8_t next_opt;
	struct patnode node;     // in the device's tunnel tree
	uint8_t node_key[8];     // outer source and destination
	uint8_t decap_enabled;
	uint8_t reentry;
	uint16_t src_rtbid;
	uint32_t unit_mtu;       // the tunnel MTU the families derive theirs from
	uint8_t taddr[sizeof(struct gre_tunnel_sdl) + 20 + GRE_HDR_MAX];   // normalised address and template
	uint8_t lladdr[GRE_SDL_MAX];   // the request's tunnel address
	uint64_t in_bytes, in_pkts, out_bytes, out_pkts, unhandled;
};

struct gre_ifd {
	struct ifd_t ifd;
	struct patroot units;    // by outer (source, destination)
	uint16_t pfe_index;      // slot in the cookie database, 0 none
	uint64_t out_bytes, out_pkts, oerrors, ierr_hdr, ierr_len;
};

static inline struct gre_ifl *gre_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_GRE &&
	    (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_link != MT_MEDIA_LINK)
	    ? reinterpret_cast<struct gre_ifl *>(ifl)
	    : nullptr;
}

extern int gre_pmtu_discovery;

// A GRE unit's key and outer IPv4 source and destination (zeros for any
// other unit).
void gre_ifl_get_tun_info(struct ifl_t *ifl, uint32_t *key, uint8_t src[4], uint8_t dst[4]);
// The unit's flag for the engines' address messages: 0x2000000000 while its
// keepalive flag for the engines (GRE_KA_PFE_FLAG) is set; 0 for anything
// else, a null unit too.
inline constexpr uint64_t GRE_KA_IFL_FLAG = 0x2000000000ull;
uint64_t gre_get_keepalive_flags(struct ifl_t *ifl);
// The table the unit's tunnel destination is looked up in; 0 without.
uint16_t gre_get_dst_rtbid(struct ifl_t *ifl);

int gre_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int gre_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int gre_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
void gre_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
uint32_t gre_set_mtu(struct gre_ifl *u, struct iff_t *iff, uint32_t mtu);
struct gre_ifl *gre_ifl_find(struct ifd_t *ifd, const uint8_t *hdr);
int gre_ifl_insert(struct ifd_t *ifd, struct gre_ifl *u);
void gre_ifl_remove(struct ifd_t *ifd, struct gre_ifl *u);
struct ifd_t *gre_default_device(void);

int gre_decaps_add(struct rtb *rtb, struct gre_ifl *u, const uint8_t *hdr);
int gre_decaps_enable_routes_on_ifl(struct rtb *rtb, struct gre_ifl *u, const uint8_t *hdr);
void gre_decaps_disable_routes_on_ifl(struct gre_ifl *u);
void gre_decaps_delete(struct gre_ifl *u);
void gre_rnh_set_forwarding_flags(struct rnh_t *nh);

int gre_ifoutput(struct gre_ifl *u, struct mbuf *m, uint16_t proto, uint8_t recursion, uint8_t tos);
int gre_l2input(struct ifl_t *ifl, struct mbuf *m);
int gre_nhinput(struct rnh_t *nh, void *m);
struct sockaddr;
void gre_input(struct mbuf *m, int off);
void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg);
int gre_rnh_getrewrite(const struct rnh_t *nh, int kind, const uint8_t **out, uint16_t proto);

// The GRE families (sys/netinet/in_gre.cc, sys/netinet6/in6_gre.cc): the
// common record and the tunnel-start token the platform's token table gave
// it at the add (0 without one).
struct gre_fam {
	struct iff_t iff;
	uint32_t hw_token;
};
int ingre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_gre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// The add, change and delete of either family, by its number and table.
int gre_fam_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg, uint8_t af, const struct iff_procs_t *procs);
// The ISO family of GRE units and the input of its decapsulated PDUs,
// filled by the ISO family at its start-up (empty: the family is refused
// and ISO packets are counted as unhandled).
struct gre_iso_ops {
	int (*iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
	int (*input)(struct iff_t *iff, struct mbuf *m);
};
extern struct gre_iso_ops gre_iso_hooks;
// 0, or the error of an output refused with the packet released: no unit
// (ENETDOWN), or its destination unusable (EHOSTDOWN).
int gre_fam_refuse(struct gre_ifl *u, struct mbuf *m);
// Slots 7, 8 (with the family's protocol type) and 10 of both families.
int gre_fam_nhfree(struct iff_t *iff, void *nh, uint32_t);
int gre_fam_getrewrite(void *args, uint32_t kind, uint16_t proto);
// A rise or fall of the tunnel MTU moves the family's.
int gre_fam_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int ingre_input(struct iff_t *iff, struct mbuf *m);
int in6_gre_input(struct iff_t *iff, struct mbuf *m);
// The families' slots: the one family next hop (kind 2 only; with a label
// request the label layer's next hop over it), its release, the host's
// multicast output, address requests, rewrites and the tunnel MTU's moves.
int ingre_nhrequest(struct iff_t *iff, void *args, uint32_t);
int ingre_nhfree(struct iff_t *iff, void *nh, uint32_t);
int ingre_moutput(struct iff_t *iff, void *args, uint32_t);
int ingre_ifarequest(struct iff_t *iff, void *args, uint32_t op);
int ingre_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int ingre_ifchange(struct iff_t *iff, void *args, uint32_t bits);
int in6_gre_nhrequest(struct iff_t *iff, void *args, uint32_t);
int in6_gre_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in6_gre_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_gre_ifarequest(struct iff_t *iff, void *args, uint32_t op);
int in6_gre_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in6_gre_ifchange(struct iff_t *iff, void *args, uint32_t bits);
// The tunnel-start token of a GRE unit's inet or inet6 family (0: none).
uint32_t in_gre_get_iff_hwtoken(const struct iff_t *iff);
// The forwarding token of a GRE unit's family: 0 and the token, or EINVAL
// for a family GRE units do not carry.
int gre_get_iff_hwtoken(const struct iff_t *iff, uint32_t *token);
// The hardware-token slots 12 and 14 of the devices that number tunnel
// starts: GRE units (link type 7) take their families' tokens.
int gre_is_ts_supported_for_tunneltype(const struct ifl_t *ifl);
int gre_iff_get_ts_hw_token(const char *fn, const struct ifl_t *ifl, const struct iff_t *iff, uint32_t *token);
uint32_t ingre_config_mtu(struct gre_ifl *u, struct iff_t *iff, uint32_t requested);

#endif
