#ifndef _NET_RNH_FMBB_H_
#define _NET_RNH_FMBB_H_

// Make-before-break lists of point-to-multipoint multicast composites: the
// forwarding engines that serve each member, as a byte stream kept in a
// chain of blocks, so that the engines can start replicating to a new set
// before they stop using the old one. Also the configured protected-engine
// list copied into every new such composite.
//
// Locks: Giant, like every composite request.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

// One block of the chain; the data follows the head.
struct fmbb_blk {
	struct fmbb_blk *next;
	uint8_t *start;   // first data byte
	uint8_t *cur;     // end of the data written
	uint8_t *end;     // end of the buffer
};
inline constexpr uint32_t FMBB_BLK_MIN = 256;   // head included

// The stream's header and record heads (host order).
struct __attribute__((packed)) fmbb_hdr {
	uint16_t len;        // total bytes, header included
	uint16_t random;
	uint8_t additions;   // addition sections
	uint8_t pad[3];
};
static_assert(sizeof(struct fmbb_hdr) == 8);

struct __attribute__((packed)) fmbb_rec {
	uint8_t type;
	uint8_t count;
	uint16_t len;        // head included
};
static_assert(sizeof(struct fmbb_rec) == 4);

inline constexpr uint8_t FMBB_ORIGINAL = 1;
inline constexpr uint8_t FMBB_ADDITION = 2;
inline constexpr uint8_t FMBB_UCAST = 3;
inline constexpr uint8_t FMBB_AGG = 4;
inline constexpr uint8_t FMBB_ULIST = 5;
inline constexpr uint32_t FMBB_AGG_MAX_PFES = 64;
inline constexpr uint32_t FMBB_ITEM = 0x400000e;

// The engines serving a next hop (one for a unicast next hop, up to cap for
// one on an aggregate unit): 0, EOPNOTSUPP when the platform cannot tell,
// or another errno. The forwarding-engine drivers register it; null: none
// can tell.
extern int (*rnh_pfe_id_fn)(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count);

// The platform's make-before-break capability (0 by default: no platform
// here announces it).
extern int rnh_comp_fmbb_capable;
// A multicast point-to-multipoint composite on a capable platform; with
// phase 2 one that also carries its list.
bool rnh_comp_is_fmbb(const struct rnh_t *nh, int phase);

extern uint32_t fmbb_random_next;
uint16_t fmbb_random(void);

int fmbb_alloc_blk(struct fmbb_blk *prev, uint32_t len, struct fmbb_blk **out);
void fmbb_free_blks(struct fmbb_blk *chain);
uint16_t fmbb_blk_size(const struct fmbb_blk *chain);
uint32_t fmbb_blk_bcopy(const struct fmbb_blk *chain, uint8_t *dst);
int fmbb_copy_blks(const struct fmbb_blk *chain, struct fmbb_blk **copy);

int fmbb_create(struct rnh_t *nh, struct fmbb_blk **chain);
int fmbb_fast_update(struct rnh_t *nh, const uint32_t *added, uint32_t count, struct fmbb_blk *chain, int *recorded);
// items: the message's items as (id, data, len) triples.
struct rnh_msg_item;
int fmbb_replicate(struct fmbb_blk **chain, const struct rnh_msg_item *items, uint32_t count);

void fmbb_blk_save(struct fmbb_blk *chain, struct fmbb_blk **tail, uint8_t **tail_end, uint8_t *additions);
void fmbb_blk_restore(struct fmbb_blk *chain, struct fmbb_blk *tail, uint8_t *tail_end, uint8_t additions);

int fmbb_blk_advance_ptr(struct fmbb_blk *blk, uint8_t *ptr, uint32_t len, struct fmbb_blk **blk_out, uint8_t **ptr_out);
int fmbb_lookup_pfe(const struct fmbb_hdr *hdr, uint8_t *section, struct fmbb_blk *blk, uint32_t id);

void fmbb_dump(const uint8_t *list);
void fmbb_blk_dump(const struct fmbb_blk *chain);

// The configured protected engines.
struct protected_pfe_list_t {
	uint32_t count;
	uint32_t *ids;
};
extern struct protected_pfe_list_t protected_pfe_list;
// A composite's copy: {pointer, count, ids} in one block (the composite
// part's counted-block form).
struct rnh_comp_block;
int protected_pfe_create(struct rnh_comp_block **copy);
// The system-configuration record of the list: its count and ids.
struct protected_pfe_rec {
	uint32_t count;
	const uint32_t *ids;
};
int protected_pfe_list_set(const struct protected_pfe_rec *rec);
int protected_pfe_list_get(struct protected_pfe_rec *rec, uint32_t *buf, uint32_t cap);

#endif
