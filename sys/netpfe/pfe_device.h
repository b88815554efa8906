#ifndef _NETPFE_PFE_DEVICE_H_
#define _NETPFE_PFE_DEVICE_H_

// Hardware tokens: the small integers the forwarding ASICs use for VLANs,
// layer-3 units, next hops and multicast lists. The routing engine picks
// every token through the method table of the forwarding-device type,
// installed once at start-up; a null table means no tokens at all.
#include "sys/net/hw_token.h"
#include "sys/sys/types.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/hbt.h"

struct rnh_t;
struct ifl_t;
struct iff_t;

// Shared token spaces (set bit: token in use). Token code takes no lock of
// its own: the request and peer-message threads and start-up share these.
extern struct bit_vector *vlan_hw_idx_bmap;   // VLANs from the bottom, ifls from the top
extern struct bit_vector *rnh_hw_idx_bmap;    // next hops; token 0 reserved
extern struct bit_vector *mc_hw_idx_bmap;     // multicast lists

extern int rnh_token_total_count;             // next-hop tokens in use
extern int rnh_token_tunnel_count;            // of those, tunnel tokens

// No-token values.
inline constexpr uint32_t HW_TOKEN_VLAN_NONE = 0xffff;
inline constexpr uint32_t HW_TOKEN_IFL_NONE = 0xffffffffu;
inline constexpr uint32_t HW_TOKEN_RNH_NONE = 0;

// Next-hop flag word bit: the next hop takes a hardware token.
inline constexpr uint64_t RNH_FWD_HW_TOKEN = 0x800000;

// Install a device table and create its spaces (next-hop token 0 reserved).
// Panics when a space cannot be made; a second install is refused with EBUSY.
int pfe_device_install(const struct hw_token_procs_t *procs);
// Drop the installed table and its spaces (tests and shutdown only).
void pfe_device_uninstall(void);

// Take the first clear bit of *space and mark it; ENOMEM when full or the
// space is missing.
int pfe_token_take(struct bit_vector **space, uint32_t *token);
// Return a token to its space; EINVAL when it was not in use.
int pfe_token_give(struct bit_vector **space, uint32_t token);

int rnh_unicast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, struct bit_vector **space);
int es_rnh_token_usedlist_add(struct rnh_t *nh);
void es_rnh_token_usedlist_cleanup(uint32_t nh_index);
int es_rnh_subnh_change_request(struct rnh_t *nh, struct rnh_t *found, const uint32_t *req_index);
// 1 when the next hop goes out a management port ("me", "vme", "bme"):
// such next hops never take a token.
int es_is_nh_non_pfe(const struct rnh_t *nh);
uint32_t get_sw_inst_id(void);

// Tokens queued for deferred release under an index.
uint32_t es_rnh_token_usedlist_count(uint32_t nh_index);

// The token a next-hop message carries: a tunnel-start unit's family token
// in place of the next hop's own when the device numbers tunnels that way.
uint32_t pfe_nh_msg_token(const struct rnh_t *nh, const struct ifl_t *ifl);

#endif
