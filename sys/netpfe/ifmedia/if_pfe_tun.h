#ifndef _NETPFE_IF_PFE_TUN_H_
#define _NETPFE_IF_PFE_TUN_H_

// The forwarding-engine half of the tunnel devices (GRE, UDP tunnels):
// each tunnel device's forwarding-engine context and driver record, the
// tunnel information of its units and the engines' get-info exchange, the
// tunnel address block of a unit, and the host-path hooks of tunnel ports.
//
// Locks: Giant. Device configuration is serialised by the routing-socket
// writer; the spare context, the counters and the address buffer rely on it.
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_tun_wire.h"
#include "sys/sys/types.h"

struct mbuf;
struct ifallstats;

inline constexpr uint16_t IF_MSG_TUN_GET_INFO = 64;
inline constexpr uint16_t IF_MSG_TUN_INFO = 261;
inline constexpr uint16_t TUN_PORTTYPE = 13;
inline constexpr uint8_t TUN_LINK_PS = 90;
inline constexpr uint8_t TUN_LINK_LT = 44;
inline constexpr uint8_t TUN_MEDIA_ETHER_PIC = 24;
inline constexpr uint32_t TUN_STAT_TLV_LEN = 10572;
// The peer mask (TLV 5) and the tunnel information (TLV 38) closing a
// tunnel device's statistics.
inline constexpr uint32_t TUN_FIXED_TLV_LEN = 20;

// Tunnel information (subtype 261), every field big-endian.
struct if_msg_tun_info_body {
	uint8_t ifl_index[4];
	uint8_t gre_key[4];
	uint8_t src[16];
	uint8_t dst[16];
	uint8_t addr_len;
	uint8_t zero[7];
};
static_assert(sizeof(struct if_msg_tun_info_body) == 48);

// The get-info request (subtype 64) to the engines of the device's slot.
struct if_msg_tun_get_info_req {
	uint8_t ifd_index[4];
	uint8_t req_id[2];
	uint8_t zero[6];
};
static_assert(sizeof(struct if_msg_tun_get_info_req) == 12);

// Its reply from an engine.
struct if_msg_tun_get_info_reply {
	uint8_t ifd_index[4];
	uint8_t tun_info[4];
	uint8_t req_id[2];
	uint8_t uniquifier[2];
};
static_assert(sizeof(struct if_msg_tun_get_info_reply) == 12);

// The device's forwarding-engine context: the common record, then the
// tunnel driver's data (the information byte the engines report).
struct if_pfe_tun_ctx {
	struct ifd_pfe pfe;
	uint8_t drv_data[4];
	uint8_t peer_mask[8];            // 1 << the FPC slot, big-endian
	int (*misc_handler)(struct ifd_t *ifd, int op, uint32_t *out);
};

// Channel add (97) and delete (98) of a unit, every field big-endian.
inline constexpr uint16_t IF_MSG_IFL_CHANNEL_ADD = 97, IF_MSG_IFL_CHANNEL_DELETE = 98;
struct if_msg_ifl_channel_body {
	uint8_t channel[4];
	uint8_t ifl_index[4];
	uint8_t chan_ifl_index[4];
	uint8_t unit[2];          // add: the unit number; delete: zero
	uint8_t ifd_index[2];     // delete: the device index; add: zero
	uint8_t tunnel_mode;
	uint8_t zero[31];
};
static_assert(sizeof(struct if_msg_ifl_channel_body) == 48);
int if_msg_ifl_channel_add(struct ifl_t *ifl, uint32_t channel, const uint32_t *chan_ifl_index, struct pfe_peer_t *peer,
    int mode);
// A tunnel unit's token record (kind 26 of the unit's ifstate record):
// add (188) and delete (189) to one peer; the update sends what the
// record's operation says (1 add, 3 delete, else EOPNOTSUPP). 0 when sent
// or nothing had to be, ENOMEM, EINVAL (an add for a unit gone) or the
// send's error.
struct xt_token_info;
struct rts_substruct_node;
int if_msg_ifl_tunnel_token_add(const struct xt_token_info *t, struct pfe_peer_t *peer);
int if_msg_ifl_tunnel_token_delete(const struct xt_token_info *t, struct pfe_peer_t *peer);
int if_msg_ifl_tunnel_token_update(struct pfe_peer_t *peer, struct rts_substruct_node *node);
int if_msg_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, uint32_t chan_ifl_index, struct pfe_peer_t *peer,
    uint16_t fpc, uint16_t ifd_index, int mode);

// The family of a tunnel-port unit's tunnel address block in its
// link-level address message (if_msg_ifl_maddr_add).
inline constexpr uint8_t IF_MADDR_FAMILY_TUNNEL = 18;

// What a tunnel unit's replication record keeps so that a delete can be
// sent after the unit is gone, and each peer's sending state: the
// encapsulating unit last sent to it and a sent bit.
struct if_pfe_tun_ifs {
	uint32_t ifl_index;
	uint8_t tunnel;
	uint8_t flags;            // bit 0: the unit needs no channel
	uint16_t cookie;
	uint16_t fpc;
	uint8_t want_encap;
	uint32_t nbits;
	uint64_t *sent;           // nbits bits, behind the record
	uint32_t *encap_ifl;      // nbits slots, behind the bits
};
struct rts_ifl_ifstate;
struct if_pfe_tun_ifs *tun_ifs_get(struct rts_ifl_ifstate *r);
int if_pfe_tun_encap_update(struct pfe_peer_t *peer, int op, struct rts_ifl_ifstate *ifs, struct ifl_t *ifl);
void if_pfe_tun_fixup_post_relayg_split(struct rts_ifl_ifstate *ifs, uint32_t old_index, uint32_t new_index);
int if_pfe_tunnel_resync_encaps_channel(struct ifl_t *ifl, struct pfe_peer_t *peer);

struct if_pfe_tun_errors_t {
	uint32_t start_add, start_delete, start_change, start_other;
	uint32_t done_add, done_delete, done_change, done_other;
	uint32_t start_no_loc, start_porttype, start_fpc, start_pic, start_pic_attr, start_channel, start_prealloc;
	uint32_t done_add_no_spare, done_add_alloc;
	uint32_t done_delete_no_ctx, done_change_no_ctx;
	uint32_t start_last_op, done_last_op;
};
extern struct if_pfe_tun_errors_t if_pfe_tun_errors;
extern const struct if_pfe_driver if_pfe_tun_driver;
extern const struct if_pfe_msg_desc if_pfe_tun_msg_block[];
extern bool if_pfe_tun_message_registered;

int if_pfe_tun_ifd_start(int op, const struct tun_pfe_loc *loc);
void if_pfe_tun_ifd_done(int op, struct ifd_t *ifd, uint32_t change_flags);
// The tunnel context of a device, null when it has none.
struct if_pfe_tun_ctx *if_pfe_tun_ctx_of(const struct ifd_t *ifd);
int if_pfe_tun_iflconfig(struct ifl_t *ifl, int op, void *arg);
int if_pfe_tun_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply);
int if_pfe_tun_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_tun_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
int if_pfe_tun_info_update(struct ifl_t *ifl, struct pfe_peer_t *peer);
// The tunnel address block of a unit on a tunnel port, in a static
// buffer the caller copies before the next call; 0 or EINVAL.
int if_pfe_tun_ifl_get_addr(struct ifl_t *ifl, uint8_t *len_out, const uint8_t **block_out);
int if_pfe_tun_append_rewrite_info(struct mbuf **mp, struct ifd_t *ifd);
int if_pfe_tun_misc_handler(struct ifd_t *ifd, int op, uint32_t *out);
// The prefix a PIC type puts in front of host packets: its length (0 or 2).
uint32_t if_pfe_tun_rewrite_prefix(uint32_t pic_type, uint16_t port, uint8_t out[2]);

#endif
