#ifndef _NET_IF_ETHER_FILTER_H_
#define _NET_IF_ETHER_FILTER_H_

// The 802 destination-MAC filter list of an Ethernet-like device: the
// addresses and address prefixes the device accepts. It always holds the
// device's own address and broadcast; protocols and drivers add what they
// need on top. Ordinary adds are reference-counted; owners in a special
// role hold kind flags instead.
//
// Locks: none of its own. Lists change under the configuration
// serialisation of the interface model; receive paths only read them.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_IFMADDR);

struct ifd_t;
struct ifl_t;

inline constexpr int I802_ADDR_LEN = 6;
inline constexpr uint8_t I802_FULL_LEN = 48;

// Entry flags.
inline constexpr uint8_t I802FF_BCAST = 0x01;    // the broadcast entry; permanent
inline constexpr uint8_t I802FF_MCAST = 0x02;    // a group address (set on insertion)
inline constexpr uint8_t I802FF_SA = 0x04;       // a source-address filter
inline constexpr uint8_t filter_entry_mark = 0x10;   // stale; removable on a replica
inline constexpr uint8_t I802FF_DEVICE = 0x20;   // the device's own address
inline constexpr uint8_t I802FF_FLAGS = 0x40;    // a multichassis peer address
inline constexpr uint8_t I802FF_USER = 0x80;     // configured by the user
inline constexpr uint8_t I802FF_KINDS = I802FF_SA | I802FF_DEVICE | I802FF_FLAGS | I802FF_USER;

// Summary flags of a list.
inline constexpr uint16_t I802_SUM_ALL = 0x1;        // a zero-length prefix: every address
inline constexpr uint16_t I802_SUM_GROUPS = 0x2;     // the one-bit group prefix: every group address
inline constexpr uint16_t I802_SUM_IND_PREFIX = 0x4; // another individual prefix

inline constexpr int16_t I802_NO_INDEX = -1;

// The link an owner's record keeps back to its entry; an entry's
// sub-structure points at this link inside the owner's record.
struct i802_filter_entry;
struct i802_filter_backlink {
	struct i802_filter_entry *entry;
};

struct i802_filter_entry {
	struct i802_filter_entry *next;       // key order
	uint16_t refcnt;                      // ordinary adds not yet removed
	int16_t index;                        // hardware slot; I802_NO_INDEX when none
	uint8_t flags;
	uint8_t plen;                         // 0 to 48 bits
	uint8_t nbytes;                       // whole bytes of the prefix
	uint8_t mask;                         // mask of the partial last byte, 0 none
	uint8_t addr[I802_ADDR_LEN];          // bits beyond the prefix are zero
	struct i802_filter_backlink *subs;    // owner's record, or null
};

using i802_subs_update_t = void (*)(struct i802_filter_entry *old_entry, struct i802_filter_entry *new_entry);

struct i802_filter {
	struct i802_filter_entry *root;       // first entry in key order; null: no list
	i802_subs_update_t subs_update;
	uint16_t full_ind;                    // full-length individual entries
	uint16_t prefix_ind;
	uint16_t full_grp;
	uint16_t prefix_grp;
	uint16_t dev_count;                   // device-address entries
	uint16_t summary;
	int16_t dev_idx;                      // device-address index of a per-unit list
};

// What a device's multicast-filter hook (ifd_mfilter) is handed: one
// effective change of its list.
inline constexpr uint32_t MFILTER_OP_ADD = 1;
inline constexpr uint32_t MFILTER_OP_DELETE = 3;
struct mfilter_request {
	uint32_t op;
	int16_t index;                        // the slot to use or free; -1: the hook chooses
	uint8_t plen;
	const uint8_t *mac;
	struct i802_filter_backlink *subs;    // of a deleted entry
	struct ifl_t *ifl;                    // unit-level callers
	uint8_t flags;                        // the entry's kind flags
};
using ifd_mfilter_t = int (*)(struct ifd_t *, struct mfilter_request *, struct i802_filter_entry *);

int i802_filter_init(struct i802_filter *list, const uint8_t *dev_mac, int mflags);
// 0, EINVAL, EADDRNOTAVAIL (no list), EEXIST (kind already held), ENOMEM.
// idx_match (replicas): in the requested index, out whether the existing
// entry already has it.
int i802_filter_add(struct i802_filter *list, uint32_t plen, const uint8_t *mac, uint8_t kinds, int mflags,
    bool *newly_visible, struct i802_filter_entry **out_entry, int *idx_match);
// 0 or ENOENT; out: whether the address is no longer covered, the removed
// entry's index (-1 when it stays) and its sub-structure.
int i802_filter_remove(struct i802_filter *list, uint32_t plen, const uint8_t *mac, uint8_t kinds,
    bool *no_longer_covered, int16_t *out_index, struct i802_filter_backlink **out_subs);
void i802_filter_free(struct i802_filter *list);
void i802_filter_copy(struct i802_filter *list, struct i802_filter_entry *entry, struct i802_filter_entry *dst);
void i802_filter_update_substruct(struct i802_filter_entry *old_entry, struct i802_filter_entry *new_entry);
void i802_filter_set_subs_update(struct i802_filter *list, i802_subs_update_t hook);

// The entry of exactly this prefix, or null.
struct i802_filter_entry *i802_filter_find(const struct i802_filter *list, uint32_t plen, const uint8_t *mac);
// The device entry of a list moves to a new station address: the new one
// is added first, then (on a replica marked removable first) the old one
// removed. 0, or the add's error (*removing false) or the remove's (true).
int i802_filter_move_device_mac(struct i802_filter *list, const uint8_t *old_mac, const uint8_t *new_mac, bool rep,
    bool *removing);
// An entry that covers the 48-bit address, or null.
struct i802_filter_entry *i802_filter_match(const struct i802_filter *list, const uint8_t *mac);
bool i802_filter_covers(const struct i802_filter_entry *e, const uint8_t *mac);
// The key of a prefix: the address masked to plen bits; whole bytes and
// the partial mask are returned.
void i802_filter_key(uint32_t plen, const uint8_t *mac, uint8_t out[I802_ADDR_LEN], uint8_t *nbytes, uint8_t *mask);

// The list that applies to a device or one of its units; null when none.
struct i802_filter *ifd_i802_filter_list(struct ifd_t *ifd, struct ifl_t *ifl);

// One ordinary (counted) destination-address entry of a device's list:
// 0, EADDRNOTAVAIL without a list, or the list's error.
int ether_add_da_mac_filter(struct ifd_t *ifd, const uint8_t *mac);
int ether_del_da_mac_filter(struct ifd_t *ifd, const uint8_t *mac);

// A prefix on the list of a device or its unit, programmed through the
// device's filter-change procedure when the list changes (a refused add
// is taken out again): 0, EADDRNOTAVAIL without a list, or the error.
int ifd_filter_add(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t plen, const uint8_t *mac);
int ifd_filter_remove(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t plen, const uint8_t *mac);

#endif
