#ifndef _NET_IF_XT_H_
#define _NET_IF_XT_H_
// xt and ut tunnel units of a partitioned system: xt units are Frame Relay
// tunnels to a named unit of a peer domain, up only while the engines hold
// a transmit token for them; ut units are uplink tunnels to a unit of a
// shared-uplink device, whose state moves in step with theirs.
#include "sys/net/tunnel/if_tunnel.h"

struct rnh_t;

inline constexpr uint8_t XT_MEDIA_KIND = 37, UT_MEDIA_KIND = 36;
inline constexpr uint32_t XT_NAMELEN = 60;
inline constexpr uint32_t XT_LLADDR_MAX = 64;
inline constexpr uint8_t XT_TOKEN_SUBS_KIND = 26;
// xt_token_flags
inline constexpr uint8_t XT_REWRITE_VALID = 0x1, XT_TX_TOKEN_VALID = 0x2, XT_RX_TOKEN_OWNED = 0x4;

// The embedded statistics block of a unit (kind word 5).
struct xt_stats {
	uint32_t kind;
	uint64_t ipackets, ibytes, opackets, obytes;
};

struct xt_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	uint32_t xt_fr_addr;               // Q.922 address, wire order, control bits masked off
	uint8_t xt_fr_addrlen;
	char xt_peer_ifname[XT_NAMELEN];
	uint8_t xt_peer_ifnamelen;
	uint32_t xt_peer_unit;
	char xt_peer_qvx[XT_NAMELEN];
	uint8_t xt_peer_qvx_id;
	struct xt_stats xt_stats;
	uint8_t xt_linkaddr_buf[XT_LLADDR_MAX];
	uint32_t xt_cfg_mtu;
	uint32_t xt_linkmtu;
	uint8_t xt_rewrite[4];             // encapsulation cookie (big-endian), 0x80, 0
	uint8_t xt_token_flags;
	uint16_t xt_rx_token_kind;
	uint16_t xt_tx_token_aux;
	struct rnh_t *xt_rx_token;         // stands for the receive tunnel token
	uint32_t xt_tx_token;
	uint32_t xt_underlying;            // ifl index the engines deliver the unit's traffic to, 0 none
};

struct ut_ifl {
	struct ifl_t ifl;
	struct if_tunnel_data tun;
	char ut_peer_ifname[XT_NAMELEN];
	uint8_t ut_peer_ifnamelen;
	uint32_t ut_peer_unit;
	uint8_t ut_tokens_valid;
	struct xt_stats ut_stats;
	uint8_t ut_rewrite[4];
	uint8_t ut_rewrite_valid;
};

struct xt_ifd {
	struct ifd_t ifd;
	uint16_t pfe_index;
};

// What a token update record carries to the ifstate clients.
struct xt_token_info {
	uint32_t ifl_index;
	uint32_t underlying;
	uint8_t fpc;
	uint16_t rx_kind;
	uint32_t rx_nh;
	uint16_t tx_aux;
	uint32_t tx_token;
	uint8_t op;                        // 1 announce, 3 withdraw
};

// Where token records go; null: the routing socket's ifstate records
// (unit tests put their own here).
extern bool (*xt_token_announce)(struct ifl_t *, const struct xt_token_info *);
// The token of a kind-26 record of a unit's ifstate record; null for
// another record.
struct rts_substruct_node;
const struct xt_token_info *rts_xt_token_of(const struct rts_substruct_node *n);

struct xt_ifl *xt_unit(struct ifl_t *ifl);   // null unless an xt unit
struct ut_ifl *ut_unit(struct ifl_t *ifl);   // null unless a ut unit

int xt_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int xt_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// Families of xt units: inet, inet6 and MPLS on the Frame Relay kinds
// (sys/net/tunnel/if_xt_iff.cc); ISO and the cross-connects
// EPROTONOSUPPORT, every other pair EINVAL.
int xt_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
uint32_t xt_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *iff, uint8_t af, uint64_t flags);
// The family MTU: the unit's less the link header unless configured
// (family flag 0x800); 1 when it changed.
int xt_iff_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu, uint32_t l2len);
int xt_iff_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
// The family's next hop re-announced to every ifstate client (the IP and
// ISO families on encapsulations 10 to 12, any family on 13 and 36).
void xt_iff_nh_change(struct iff_t *f);
// Slot 8: mode 0 the next hop's Q.922 address, mode 2 the tunnel
// cookies' 8-byte prefix and the address; other modes nothing.
int xt_iff_fr_getrewrite(struct iff_t *iff, void *args, uint32_t mode);
extern const struct iff_procs_t in_xt_fr_procs, in6_xt_fr_procs;
int xt_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
int ut_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int ut_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);
int xt_input(struct ifd_t *ifd, struct mbuf *m);
const uint8_t *xt_getrewrite(void *, struct ifl_t *ifl, uint32_t *len);
const uint8_t *ut_getrewrite(void *, struct ifl_t *ifl, uint32_t *len);
uint32_t xt_ifl_l2hdr_compute(struct ifl_t *ifl, const void *, const uint8_t *l2, uint32_t l2len, uint8_t *out);
uint8_t xt_ifl_encaps_to_ucode_encaps(uint8_t encaps);
uint8_t ut_ifl_encaps_to_ucode_encaps(uint8_t encaps);
void xt_iflconfig_master(struct ifl_t *ifl);
void xt_iflconfig_replicated(struct ifl_t *ifl, const struct ifd_req *req);
void xt_rx_tunnel_token_free(struct ifl_t *ifl);
// The ut device's state changed: flags is its flag word (0x2 down).
void ut_ifd_uplink_update(const uint32_t *flags, struct ifl_t *ifl);

#endif
