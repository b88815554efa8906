#ifndef _NETPFE_IF_PFE_PLATFORM_H_
#define _NETPFE_IF_PFE_PLATFORM_H_

// The forwarding-engine address of a device as the routing socket reports
// it in unit messages: the engine that serves the device (or, for a bundle
// unit, each member's), chosen by the chassis transport's plane selection.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

// True when the device is served by an engine at all: a real type, on a
// line card or of a virtual port type, with its forwarding-engine record,
// not of the types kept off the engines and not of link byte 70.
bool if_pfe_ifd_has_pfe_addr(const struct ifd_t *ifd);
// 4 when the device has a forwarding-engine address, else 0.
uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd_t *ifd);
// Writes the addresses (4 bytes each, at most max of them) into buf and
// returns their number; *family is 2 when the platform's engine addresses
// are IPv4 addresses, 38 when chassis-transport ones, 0 when none is given.
uint32_t if_pfe_get_ifd_pfe_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *buf, uint32_t max,
    uint8_t *family);

// What the platform registers at start-up: its slot counts and its
// vectors. The first vector is the card hook, called at a card's add
// (op 1) and delete (op 3); a non-zero answer to an add refuses the card.
// This board registers no vectors.
struct platform_attributes_t {
	uint32_t fpc_count;
	uint32_t pics_per_fpc;
	uint32_t flags;
};
typedef int (*platform_pic_hook_t)(uint8_t fpc, uint8_t pic, uint16_t type, int op);
struct platform_vectors_t {
	platform_pic_hook_t pic_hook;
	void *reserved[2];
};
inline constexpr int PLATFORM_PIC_ADD = 1;
inline constexpr int PLATFORM_PIC_DELETE = 3;
extern struct platform_attributes_t platform_attributes;
extern struct platform_vectors_t platform_vectors;
void platform_info_register(const struct platform_attributes_t *attributes, const struct platform_vectors_t *vectors);

// The platform's choices, made once at start-up (ifinit_platform) by the
// product type: hooks that stay null where the product needs none, the
// index limits of units and next hops, the bundle link limits.
struct pfe_peer_t;
extern uint32_t (*sys_platform_max_pfe_per_lcc)(void);
extern int (*pfe_get_platform_resolve)(uint16_t vks, uint32_t *type, uint32_t *slot);
extern uint32_t nstats_peers, stats_peer_bitset;
// The board's link-services driver: makes an MFR bundle device's own
// state (null: the board has none, and the encapsulation is refused).
struct ifd_t;
struct ifd_media_blk;
extern int (*if_pfe_mfr_bundle_attach)(struct ifd_t *ifd, const struct ifd_media_blk *mb);
void ifinit_platform(void);
uint32_t list_idx_to_unique_idx_mt(uint32_t index);
uint32_t list_idx_to_unique_idx_morlek(uint32_t index);
uint32_t sys_platform_max_pfe_per_lcc_morlek(void);
uint32_t sys_platform_max_pfe_per_lc_zt1700(void);
uint32_t sys_platform_max_pfe_per_lc_zqwxx00(void);
// A wanted type-10 engine a line-card chassis stands for: its type and
// slot become the chassis routing engine's.
int pfe_get_platform_resolve_morlek(uint16_t vks, uint32_t *type, uint32_t *slot);
struct pfe_peer_t *rt_pfe_nh_home_peer_ferrix(uint32_t type, uint32_t slot, uint16_t vksid);
struct pfe_peer_t *rt_pfe_nh_home_peer_lcc_morlek(uint32_t type, uint32_t slot, uint16_t vksid);
bool if_pfe_platform_supports_eth_lfm(void);
// Whether aggregate next hops may be built over the unit: the platform's
// property, never for a unit whose first family is the bridge family.
int if_pfe_nh_agg_nh_supported(const struct ifl_t *ifl);
// The platform's unit records: the record (zeroed, M_IFLOGICAL), its
// 12-byte statistics-control block and, where link-fault management is
// recorded per unit, its 4-byte flags word. 0 with the record in *out, or
// 12 with nothing left allocated.
int platform_ifl_alloc(struct ifl_t **out);
void platform_ifl_free(struct ifl_t *ifl);
int ifl_eth_lfm_allocate_mem(struct ifl_t *ifl);
void ifl_eth_lfm_free_mem(struct ifl_t *ifl);
// The forwarding board changed type (1 standard, 3 enhanced): the limits
// follow and the backup resynchronises (hw.product.asic_type).
void platform_reinit_netif(uint32_t type);

#endif
