#ifndef _NETPFE_IFDL_IF_PFE_DEMUX_H_
#define _NETPFE_IFDL_IF_PFE_DEMUX_H_

// Demux units: units stacked on an underlying unit that take its traffic
// by source prefix. The prefixes come with the unit's DEMUX_OPTIONS item
// and go to the engines as one prefix message per family.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct if_pfe_demux_options_rec;
struct pfe_peer_t;

inline constexpr uint32_t IFLITEM_DEMUX_OPTIONS = 210;
inline constexpr uint16_t IF_MSG_IFL_DEMUX_SET_PREFIXES = 177;
inline constexpr uint32_t DEMUX_MAX_PREFIXES = 16;

// One family's prefixes as the unit keeps them.
struct demux_inet_entry {
	uint8_t addr[4];
	uint16_t plen;
	uint8_t pad[2];
};
static_assert(sizeof(struct demux_inet_entry) == 8);
struct demux_inet6_entry {
	uint8_t addr[16];
	uint16_t plen;
	uint8_t pad[2];
};
static_assert(sizeof(struct demux_inet6_entry) == 20);
struct demux_src_block {
	uint16_t mode;
	uint16_t count;
	void *entries;                     // count entries of the family, M_DEVBUF
};

// The unit record: the unit, its interface-stack area, its two blocks.
struct demux_ifl {
	struct ifl_t ifl;
	uint8_t stack[IFL_STACK_AREA];
	struct demux_src_block *inet;      // null until a prefix comes
	struct demux_src_block *inet6;
};
static_assert(offsetof(struct demux_ifl, stack) == sizeof(struct ifl_t));

// The engines' prefix message, one per family.
struct __attribute__((packed)) if_msg_ifl_demux_prefix_body {
	uint8_t ifl_index[4];
	uint8_t mode;                      // 1 or 2
	uint8_t family;                    // 2 IPv4, 6 IPv6
	uint8_t count;
	uint8_t pad;
	uint8_t plen[DEMUX_MAX_PREFIXES][2];
	uint8_t addr[DEMUX_MAX_PREFIXES][16];
};
static_assert(sizeof(struct if_msg_ifl_demux_prefix_body) == 296);

// The unit's blocks, null on a unit of another device.
struct demux_ifl *demux_ifl_of(struct ifl_t *ifl);
// Takes a unit's DEMUX_OPTIONS record; an errno.
int if_pfe_demux_options_proc(struct ifd_t *ifd, struct ifl_t *ifl, const struct if_pfe_demux_options_rec *o);
// Fills one family's prefix message body; false when the block has none.
bool if_pfe_demux_fill_prefixes(const struct ifl_t *ifl, const struct demux_src_block *b, bool v6,
    struct if_msg_ifl_demux_prefix_body *out);

// A demux unit's call is in the hook of a device below it: that hook
// adds its media's part of the unit, not the unit's generic one.
bool if_pfe_demux_delegating(const struct ifl_t *ifl);

#endif
