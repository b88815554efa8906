#ifndef _NETPFE_PFE_DEVICE_H_
#define _NETPFE_PFE_DEVICE_H_

// Hardware tokens: the small integers the forwarding ASICs use for VLANs,
// layer-3 units, next hops and multicast lists. The routing engine picks
// every token through the method table of the forwarding-device type,
// installed once at start-up; a null table means no tokens at all.
#include "sys/net/if/hw_token.h"
#include "sys/net/nexthop/rnh.h"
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
inline constexpr uint32_t HW_TOKEN_MC_NONE = 4095;      // varnel and varnelw

// Next-hop flag word bit: the next hop takes a hardware token.
inline constexpr uint64_t RNH_FWD_HW_TOKEN = 0x800000;

// Install a device table. The device's own start-up step creates its
// spaces right after; reset, when given, drops the device's private state on
// uninstall. A second install is refused with EBUSY.
int pfe_device_install(const struct hw_token_procs_t *procs, void (*reset)(void) = nullptr);
// Drop the installed table and every space made by pfe_space_create
// (tests and shutdown only).
void pfe_device_uninstall(void);

// Create a space of at most size bits (0: the device has none, left null),
// remembered for uninstall. Panics "<fn>: Could not create <name>".
void pfe_space_create(struct bit_vector **space, uint32_t size, const char *name, const char *fn);
// Reserve tokens first..last of a space; panics with msg naming fn.
void pfe_space_reserve(struct bit_vector **space, uint32_t first, uint32_t last, const char *msg,
    const char *fn);

// The start-up steps, one per device table; each installs its table only
// when the routing-engine type is its own.
void varnel_hw_token_init(void *);
void dremla_hw_token_init(void *);
void quorva_hw_token_init(void *);
void kovi_hw_token_init(void *);
void brindel_hw_token_init(void *);
void zvf_ng_hw_token_init(void *);
void selvak_hw_token_init(void *);

// The token the master chose, from the replicated data of the request
// being served: RTCB kind and addi entry. False when there is none to take
// (interrupt context, no request, no replicated data); a request of another
// kind panics.
inline constexpr uint8_t RTCB_KIND_ROUTE = 2;      // route next hops
inline constexpr uint8_t RTCB_KIND_TS = 7;         // tunnel starts
inline constexpr uint8_t RTCB_KIND_LOCAL = 8;      // local and broadcast next hops
inline constexpr uint32_t ADDI_LOCAL_HW_ID = 10;   // kind 8
inline constexpr uint32_t ADDI_TS_HW_ID = 23;      // kind 7
bool pfe_rep_token(uint8_t kind, uint32_t entry, uint32_t *token);
// The replica's token of a broadcast (local) or route next hop; *keep is set
// when the next hop keeps its present token (no request, or a tunnel-start
// request).
bool pfe_rep_rnh_token(const struct rnh_t *nh, uint32_t *token, bool *keep);
bool pfe_in_intr(void);
bool pfe_is_replica(void);

// 1 when the ifl has no device or its device's media lies outside the
// forwarding engines (media 0 or 150).
int es_is_ifl_non_pfe(struct ifl_t *ifl);
// Tag type of a tagged next hop, 0 untagged.
uint8_t pfe_rnh_tag_type(const struct rnh_t *nh);
// Media type of the port device under a next hop, 0 none.
uint8_t pfe_rnh_media(const struct rnh_t *nh);
inline constexpr uint8_t RNH_KIND_BCAST = 11;
// Multicast objects are next hops: a flood next hop (bit 0 of its second
// message flag word) or a layer-3 multicast one (0x20000 of the first).
inline constexpr uint32_t RNH_MSG_L3MC = 0x20000;      // rnh_msg_words[0]
inline constexpr uint32_t RNH_MSG2_FLOOD = 0x1;        // rnh_msg_words[1]
inline bool pfe_rnh_is_flood(const struct rnh_t *nh) { return (nh->rnh_msg_words[1] & RNH_MSG2_FLOOD) != 0; }
inline bool pfe_rnh_is_l3mc(const struct rnh_t *nh) { return (nh->rnh_msg_words[0] & RNH_MSG_L3MC) != 0; }
// Port media whose devices the tables treat apart.
inline constexpr uint8_t IFM_MEDIA_AE = 29;            // aggregated Ethernet
inline constexpr uint8_t IFM_MEDIA_L2SUB = 106;        // next hops over a layer-2 sub next hop
inline constexpr uint8_t IFM_MEDIA_NOTOKEN = 80;       // takes no ifl token

// VLAN tokens shared by the varnel and zelm forms: a replica takes the
// application's token (already set: logged, taken all the same), a master
// refuses a requested or preferred token in use with EEXIST. A VLAN id of 0
// on a master takes the first clear bit, or fails with EINVAL when
// vid0_einval.
int pfe_vlan_alloc(const struct hw_vlan_req *req, uint32_t *token, struct bit_vector **space,
    bool vid0_einval, const char *fn);
// The 136-byte lookup key: key word, name from byte 2, and the requested
// token at byte 132 when with_token.
int pfe_vlan_keyinit(const struct hw_vlan_req *req, uint8_t *key, uint32_t namelen, bool with_token);
// Multicast token of the varnel forms: without the request's token flag the
// next hop reads HW_TOKEN_MC_NONE; a replica takes the request's token, a
// master the first clear bit. The bit-vector result is returned.
int pfe_mc_alloc_flat(const struct hw_mc_req *req, struct rnh_t *nh, struct bit_vector **space);
// Ifl tokens of the VLAN space taken from top - 1 down to bottom; ENOENT when
// none is clear.
int pfe_ifl_token_scan(struct bit_vector **space, uint32_t top, uint32_t bottom, uint32_t *token);
inline constexpr uint8_t AF_PROTO_INET6 = 28;

int rnh_unicast_alloc_hw_token(struct rnh_t *nh, uint32_t *token, struct bit_vector **space);
int es_rnh_token_usedlist_add(struct rnh_t *nh);
void es_rnh_token_usedlist_cleanup(uint32_t nh_index);
int es_rnh_subnh_change_request(struct rnh_t *nh, struct rnh_t *found, const uint32_t *req_index);
// The sub-next-hop change of a broadcast next hop (slot 35 of varnel,
// varnelw and zelm): req is the decoded next-hop request (struct rnh_msg)
// whose sub-next-hop item (RNH_ITEM_SUBNH) names the new sub next hop.
int es_rnh_subnh_change(struct rnh_t *nh, void *req);
// Slot 36 of those tables: re-token after the change through slot 20, or
// give the token up through slot 22 when the family takes none.
int es_rnh_subnh_hw_token_change(struct rnh_t *nh, struct rnh_t *sub, uint32_t *index, int flag);
// Every device that fills slots 35 and 36 shares their form.
inline constexpr auto varnel_rnh_subnh_change = es_rnh_subnh_change;
inline constexpr auto varnel_rnh_subnh_hw_token_change = es_rnh_subnh_hw_token_change;
inline constexpr auto varnelw_rnh_subnh_change = es_rnh_subnh_change;
inline constexpr auto varnelw_rnh_subnh_hw_token_change = es_rnh_subnh_hw_token_change;
inline constexpr auto zelm_rnh_subnh_change = es_rnh_subnh_change;
inline constexpr auto zelm_rnh_subnh_hw_token_change = es_rnh_subnh_hw_token_change;
// The family of a next hop numbers its broadcast next hops with tokens.
inline constexpr uint32_t IFF_HI_HW_TOKEN = 0x400000;   // high word of iff_flags
// 1 when the next hop goes out a management port ("me", "vme", "bme"):
// such next hops never take a token.
int es_is_nh_non_pfe(const struct rnh_t *nh);
uint32_t get_sw_inst_id(void);
// 1 when an IPv4 or IPv6 indirect next hop over a multicast next hop, itself
// neither layer-3 multicast nor flood, is to be withheld from the engines.
int es_stop_snd_l3mc_nh_to_pfe(struct rnh_t *nh);
// True for a token of selvak's layer-3 multicast space.
bool selvak_l3_mc_token(uint32_t token);

// Tokens queued for deferred release under an index.
uint32_t es_rnh_token_usedlist_count(uint32_t nh_index);

// The token a next-hop message carries: a tunnel-start unit's family token
// in place of the next hop's own when the device numbers tunnels that way.
uint32_t pfe_nh_msg_token(const struct rnh_t *nh, const struct ifl_t *ifl);

#endif
