#ifndef _NETINET_IF_PIME_H_
#define _NETINET_IF_PIME_H_
// PIM encapsulation devices ("pime", "pe-", "ppe") and units: each unit
// sends multicast data to one rendezvous point as PIM Register messages
// (RFC 4601; version 1 Registers ride in IGMP). The unit keeps a 28-byte
// template, the outer IPv4 header and the Register header, follows the
// path to the rendezvous point and may install a decapsulation route
// whose local next hop takes matching Registers apart again.
#include "sys/net/tree/patricia.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/in.h"

#include <cstddef>

struct mbuf;
struct rnh_t;

// The PIM Register header: the common PIM header and the Register flags.
struct __attribute__((packed)) pim_reg_hdr {
	uint8_t pim_vt;          // version (high nibble) and type (low nibble)
	uint8_t pim_reserved;
	uint16_t pim_cksum;      // network order, over these 8 bytes
	uint8_t reg_flags;       // Border 0x80, Null-Register 0x40
	uint8_t reg_reserved[3];
};
static_assert(sizeof(struct pim_reg_hdr) == 8);
inline constexpr uint8_t PIM_V2_REGISTER = 0x21;
inline constexpr uint8_t PIM_V1_VT = 0x14, PIM_V1_CODE = 0x01, PIM_V1_REGISTER = 0x10;
inline constexpr uint8_t PIM_REG_FLAGS_KEPT = 0xc0;
inline constexpr uint8_t IPPROTO_PIM_V2 = IPPROTO_PIM, IPPROTO_PIM_V1 = IPPROTO_IGMP;
inline constexpr uint32_t PIME_HDRLEN = 20 + sizeof(struct pim_reg_hdr);

// The link-level address of a unit request and of the unit's
// encapsulation record: the decapsulation key length rides in bytes 4-7.
struct __attribute__((packed)) pime_sdl {
	uint8_t len;
	uint8_t family;          // 18
	uint8_t info_type;       // 1
	uint8_t spare;
	uint32_t keylen;         // bits, host order
	uint8_t type;            // 131
	uint8_t nlen;
	uint8_t alen;            // 20
	uint8_t slen;            // PIM header bytes given, at most 8
};
static_assert(sizeof(struct pime_sdl) == 12);
inline constexpr uint32_t PIME_SDL_MIN = 32, PIME_LLADDR_MAX = 44;
inline constexpr uint32_t PIME_KEY_MAX = 104, PIME_KEY_V2 = 80, PIME_KEY_V1 = 88;

struct __attribute__((packed)) pime_encap {
	struct pime_sdl h;
	uint8_t tmpl[PIME_HDRLEN];
};
static_assert(sizeof(struct pime_encap) == 40);

// A unit's key in its device's tree.
struct __attribute__((packed)) pime_key {
	uint8_t src[4];
	uint8_t dst[4];
	uint16_t rtbid;
	uint8_t vt, reserved;
	uint16_t cksum;
	uint8_t zero[2];
};
static_assert(sizeof(struct pime_key) == 16);

// A request's template, checked and completed.
struct pime_taddr {
	uint8_t tmpl[PIME_HDRLEN];
	uint32_t keylen;
	uint16_t rtbid;
};

struct pime_stats {
	uint64_t in_bytes, in_pkts, unhandled;
	uint64_t out_bytes, out_pkts, out_mcast;
};

struct pime_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	uint8_t state;           // 0 up, 1 down, 2 looped: what the notify hook stored
	uint8_t decap;           // decapsulation on
	uint8_t reentry;
	struct rtentry *decap_rt;
	struct rtb *dst_rtb;
	struct patnode node;     // in the device's unit tree
	struct pime_key key;
	struct pime_encap encap;
	struct pime_stats stats;
	uint32_t cfg_mtu;        // IFTUN_NO_MTU: none
	uint32_t path_mtu;       // IFTUN_NO_MTU: not known
	uint32_t link_mtu;
	uint8_t lladdr[PIME_LLADDR_MAX];
};

struct pime_ifd {
	struct ifd_t ifd;
	struct patroot units;
	uint16_t pfe_index;
	uint32_t out_down;       // output while down
	uint64_t out_own_src, out_errors, out_bytes, out_pkts;
	uint64_t ierr_hdr;       // input header errors
};

static inline struct pime_ifl *pime_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_linktype == IFL_LT_PIME ? reinterpret_cast<struct pime_ifl *>(ifl) : nullptr;
}

// The one's-complement checksum of the Register header (its checksum
// field not counted).
uint16_t pim_reg_cksum(const struct pim_reg_hdr *h);
// Checks a request's link-level address (its first byte the length) and
// completes the template; def_rtbid when the address names no table.
int pime_parse_sdl(const struct ifd_t *ifd, const uint8_t *sa, uint16_t def_rtbid, struct pime_taddr *t);

int pime_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int pime_ifdconfig(struct ifd_t *ifd, int op, void *req);
int pime_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int pime_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
uint32_t pime_iflinfo(int op, struct ifl_t *ifl, uint8_t *buf, uint32_t room);
void pime_rtchange(struct if_tunnel_data *rec, uint32_t mtu, int state);
uint32_t pime_set_mtu(struct pime_ifl *u, struct iff_t *iff, uint32_t mtu);
int pime_decaps_add(struct pime_ifl *u, const uint8_t *tmpl, uint32_t keylen);
void pime_decaps_delete(struct pime_ifl *u);
int pime_nhinput(struct rnh_t *nh, void *m, int flags);
// A Register for a decapsulating unit: reassembled, counted, the outer
// IPv4 and Register headers stripped and the inner packet handed to IPv4
// input as received on the unit (the unit's first family demanding a
// multicast one when its flag 0x10 is set).
struct pim_in_counters {
	uint64_t *in_bytes, *in_pkts, *unhandled, *ierr_hdr;
};
int pim_register_input(struct ifl_t *ifl, const struct pim_in_counters *c, struct mbuf *m);
struct pime_ifl *pime_ifl_find(struct ifd_t *ifd, const struct pime_key *key);
struct ifd_t *pime_default_device(void);

// What the PIM device kinds attach alike: media bytes, a unit tree of
// keybytes-long keys, the configuration hooks.
struct pim_dev_kind {
	uint8_t media_kind, media_link;
	uint16_t keybytes;
	int (*ifdconfig)(struct ifd_t *, int, void *);
	int (*iflconfig)(struct ifd_t *, struct ifl_t *, int, void *);
	int (*iffconfig)(struct ifd_t *, struct iff_t *, int, void *);
	uint32_t (*iflinfo)(int, struct ifl_t *, uint8_t *, uint32_t);
	int (*iffinfo)(int, struct iff_t *, struct iff_info_builder *);   // null: none
	int (*update)(struct ifd_t *, void *peer, int);
};
int pim_dev_attach(struct ifd_t *ifd, struct patroot *units, const struct pim_dev_kind *k, uint32_t namelen,
    const char *name, uint32_t flags, uint64_t speed);
// A device add (a record of size bytes, its cookie slot at pfe_off),
// change or delete of a PIM kind.
// masks: the kind's own device flag masks (null: the tunnel kinds').
struct tun_flag_masks;
int pim_dev_conf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *varg, struct ifd_t **out,
    size_t size, size_t pfe_off, int (*attach)(struct ifd_t *, uint32_t, const char *, uint32_t, uint64_t),
    const struct tun_flag_masks *masks = nullptr);

// The Register encapsulation of the family (sys/netinet/if_pime_out.cc).
extern const struct iff_procs_t pime_iffprocs;
// The family's slots and the output of its unicast and destination next
// hops (flag bit 0: a forwarded packet).
int pime_nhrequest(struct iff_t *iff, void *args, uint32_t);
int pime_nhfree(struct iff_t *iff, void *nh, uint32_t);
int pime_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int pime_moutput(struct iff_t *iff, void *args, uint32_t);
int pime_ifarequest(struct iff_t *iff, void *args, uint32_t op);
int pime_nhoutput(struct rnh_t *nh, void *m, int flags);
// nh: the next hop a unicast packet came by (null for multicast output).
int pime_encap_send(struct iff_t *iff, struct pime_ifl *u, struct rnh_t *nh, struct mbuf *m, int flags, bool mcast);
int pime_getrewrite_buf(struct rnh_t *nh, int kind, const uint8_t **out);

// Protocol 103 (and the unit's decapsulation next hops) on the routing
// engine: the decapsulation route of a Register, else raw sockets.
void pim_input(struct mbuf *m, int off);

#endif
