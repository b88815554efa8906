#ifndef _NETPFE_IF_PFE_GE_MAC_H_
#define _NETPFE_IF_PFE_GE_MAC_H_

// MAC filters of Ethernet ports: every entry of a port's 802 filter list
// that the engines must know holds one of the port's hardware filter
// slots; each change reaches the engines as a sub-structure of the
// device's ifstate record, and a slot is given back only once every
// client has seen its deletion.
//
// Locks: none of its own; the request path and the ifstate consumer that
// completes the sub-structures are serialised by the interface model.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_wire.h"
#include "sys/sys/types.h"

struct ifd_t;
struct pfe_peer_t;
struct if_info_item;

inline constexpr uint8_t GE_FILTER_SUBS_KIND = 4;
inline constexpr uint8_t GE_FILTER_SUBS_VERSION = 1;

// One programmed change of a port's filters.
struct ge_filter_substruct {
	struct rts_substruct_node node;     // first: the ifstate library frees it as M_IFSTATE
	uint8_t version;
	uint32_t ifd_index;
	uint16_t filter_index;
	uint16_t op_code;
	uint16_t plen;
	uint8_t mac[6];
	uint8_t slot_key;
	uint8_t class_mask;
	uint8_t shared;                     // the slot is of its PIC's shared bitmap
	uint8_t fpc, pic;                   // that PIC
	struct i802_filter_backlink link;   // the entry of an add, until the add completed
};


// Info items of filter lists, decoded.
struct ether_filter {
	uint8_t plen;
	uint8_t pad;
	int16_t index;
	uint8_t mac[6];
};
static_assert(sizeof(struct ether_filter) == 10);

// Item 37: the port's source-address filters.
inline constexpr uint32_t IF_INFO_GE_SAFILTER = 37;
struct ge_safilter {
	const uint8_t (*addrs)[6];
	uint32_t count;
};
// Items 109 and 169: source-address entries first, then plain entries.
inline constexpr uint32_t IF_INFO_GE_EAFILTER = 109;
struct ge_eafilter {
	uint16_t sa_count;
	uint16_t plain_count;
	struct ether_filter *entries;
	uint32_t count;
};

// Entries with none of these are plain.
inline constexpr uint8_t I802FF_NOT_PLAIN = 0xe5;

// ifd_mfilter of Ethernet ports.
int if_pfe_ge_mfilter(struct ifd_t *ifd, struct mfilter_request *req, struct i802_filter_entry *entry);
void i802_filter_ifs_op_done(struct rts_substruct_node *node, int op, int status);
void if_pfe_ge_filter_idx_ifs_trace(uint32_t ifd_index, const char *op, int filter_index, const uint8_t *mac);
// op 1 add, 3 delete one entry of the port's list, told to ifd_mfilter.
int if_pfe_ge_filter_mod(struct ifd_t *ifd, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    struct i802_filter_entry **out_entry);
// Makes the port's list equal to the item.
int if_pfe_ge_ea_proc(struct ifd_t *ifd, const struct ge_eafilter *item);
// The port's source-address filters become those of item 37.
int if_pfe_ge_safilter_tlv(struct ifd_t *ifd, const struct if_info_item *item);

// The MAC filter items of a device request; 0 or the first error.
struct ifd_req;
int if_pfe_ge_mac_items(struct ifd_t *ifd, const struct ifd_req *req);

// Block builders: item lengths, 0 for a device without a list.
uint32_t sa_cntlen(struct ifd_t *ifd, uint32_t *count);
void iftlv_sa_putblk(struct ifd_t *ifd, struct ge_safilter *item);
uint32_t ea_cntlen(struct ifd_t *ifd, uint16_t *sa_count, uint16_t *plain_count);
void iftlv_ea_putblk(struct ifd_t *ifd, struct ge_eafilter *item, uint32_t first_plain);

// The MAC filter message of one 802 filter (of a unit's list when
// ifl_index is not 0): 1 when the peer takes none, else 0, ENOMEM or the
// send's error.
int if_msg_mac_filter_send(struct pfe_peer_t *peer, uint32_t slot_key, uint32_t class_mask, uint32_t ifd_index,
    uint16_t filter_index, uint16_t op_code, uint16_t plen, const uint8_t mac[6], uint32_t ifl_index);

// One queued filter change (sub-structure kind 4) to a peer as a MAC
// filter message: 0 (also when the peer takes none), ENOMEM or the send's
// error.
int i802_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node);

// The port's filters to a peer: at add (op 1) its whole list, else its
// changes not yet seen by every client; 0 or the send's error.
int if_pfe_ge_filters_update(struct ifd_t *ifd, struct pfe_peer_t *peer, struct rts_ifstate *ifs, int op);

// Gives back to a shared slot bitmap the slots the port's entries hold,
// then frees the list.
struct if_pfe_ge_softc;
void if_pfe_ge_filters_release(struct ifd_t *ifd, struct if_pfe_ge_softc *sc);

// Calls fn for every entry of a port's list in key order; stops at and
// returns the first non-zero result.
int if_pfe_ge_foreach_filter(struct ifd_t *ifd, int (*fn)(void *arg, const struct i802_filter_entry *e), void *arg);

// A unit's E-policer table of one EMAC filter: a header word and four
// slots, compared whole.
struct emac_epol_slot {
	uint8_t flags;                // bit 0: valid
	uint8_t param;
	uint8_t b2, b3;
	uint32_t w1, w2;
};
static_assert(sizeof(struct emac_epol_slot) == 12);
inline constexpr int EMAC_EPOL_SLOTS = 4;
struct emac_epol_table {
	uint32_t header;
	struct emac_epol_slot slot[EMAC_EPOL_SLOTS];
};
static_assert(sizeof(struct emac_epol_table) == 52);

// One policer operation of an EMAC filter change.
inline constexpr uint8_t EMAC_EPOL_ADD = 1;
inline constexpr uint8_t EMAC_EPOL_DELETE = 2;
inline constexpr uint8_t EMAC_EPOL_CHANGE = 3;
struct emac_epol_op {
	uint8_t op;
	uint8_t slot;
	uint8_t param;
	uint8_t pad;
	uint32_t w1, w2;
};
static_assert(sizeof(struct emac_epol_op) == 12);

// The operations that turn old into new (either may be null), in slot
// order; their count.
int if_pfe_emac_epol_mod(const struct emac_epol_table *old_table, const struct emac_epol_table *new_table,
    struct emac_epol_op ops[EMAC_EPOL_SLOTS]);

#endif
