#ifndef _NETPFE_IF_PFE_GE_MAC_FILTER_H_
#define _NETPFE_IF_PFE_GE_MAC_FILTER_H_

// The MAC address filter module: the media-independent layer above a
// device's (or unit's) 802 filter list. It adds and deletes single
// entries and tells every effective change to a hook that programs the
// engines, hands out engine filter indexes (one shared index per group
// address), brings a list into line with a configured one, writes a list
// back as info items and follows a device's address change.
//
// Locks: none of its own; callers serialise every call (the routing-socket
// request path and the peer threads that encode info items).
#include "sys/net/media/if_ether_filter.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct bit_vector;
struct ether_filter;

inline constexpr int16_t MFILTER_IDX_BCAST = 0x7ffd;
inline constexpr int16_t MFILTER_IDX_DEVICE2 = 0x7ffe;
inline constexpr int16_t MFILTER_IDX_DEVICE = 0x7fff;

// Items 221 and 222.
inline constexpr uint32_t IF_INFO_SA_FILTER = 221;
inline constexpr uint32_t IF_INFO_EA_FILTER = 222;
struct sa_filter {
	const uint8_t (*addrs)[6];
	uint32_t count;
};
struct ea_filter {
	uint16_t sa_count;
	uint16_t other_count;
	struct ether_filter *entries;
	uint32_t count;
};

// hook(hook_arg, request, entry): programs one change; 0 or an errno.
using filter_hook_t = int (*)(void *hook_arg, struct mfilter_request *req, struct i802_filter_entry *entry);

int filter_mod(struct i802_filter *list, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    filter_hook_t hook, void *hook_arg);
int16_t filter_idx_alloc(struct bit_vector **bitmap, const struct mfilter_request *req, uint8_t flags);
int filter_idx_dealloc(struct bit_vector **bitmap, uint8_t flags, const uint8_t *mac, int16_t index);
int16_t filter_get_device_mac_idx(struct ifl_t *ifl);
void filter_set_device_mac_idx(struct ifl_t *ifl, int16_t index);
int filter_sa_proc(struct i802_filter *list, const struct sa_filter *item, filter_hook_t hook, void *hook_arg);
int filter_ea_proc(struct i802_filter *list, const struct ea_filter *item, filter_hook_t hook, void *hook_arg);
uint32_t filter_sa_cntlen(const struct i802_filter *list, uint32_t *count);
void filter_tlv_sa_putblk(const struct i802_filter *list, struct sa_filter *item);
uint32_t filter_ea_cntlen(const struct i802_filter *list, uint16_t *sa_count, uint16_t *other_count);
void filter_tlv_ea_putblk(const struct i802_filter *list, struct ea_filter *item, uint32_t first_other);
void filter_free(struct i802_filter *list, void (*fn)(struct i802_filter_entry *e));
void filter_ifd_mac_update(const uint8_t *mac, struct ifd_t *ifd);
void filter_ifl_mac_update(const uint8_t *mac, struct ifl_t *ifl);
int filter_ifd_cb(void *ifd, struct mfilter_request *req, struct i802_filter_entry *entry);
int filter_ifl_cb(void *ifl, struct mfilter_request *req, struct i802_filter_entry *entry);
void filter_dump(const struct i802_filter *list, bool to_log);

// Shared by the Ethernet driver's own variants.
struct filter_mod_opts {
	bool reindex_shortcut;              // broadcast and a lone device address keep their entry
	const char *name;                   // in the log lines
	struct i802_filter_entry **out_entry;
	// A replica's entry the master moved to another index: told the old
	// entry (gone by then, compared only), its index and the new one; its
	// error ends the add. Null: nobody keeps entries by index.
	int (*reindexed)(void *hook_arg, uint8_t kinds, struct i802_filter_entry *old_entry, int16_t old_index,
	    struct i802_filter_entry *new_entry, int16_t new_index) = nullptr;
};
int filter_mod_core(struct i802_filter *list, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    filter_hook_t hook, void *hook_arg, const struct filter_mod_opts *opts);
// The synchronisation of a list with item entries: source-address entries
// first (sa_count of them), then the others; plain_only: only entries with
// none of 0xe5 are compared and removed besides source addresses; dev_mac:
// items with this address are added as the device address.
int filter_ea_sync(struct i802_filter *list, uint16_t sa_count, uint16_t other_count,
    const struct ether_filter *entries, bool plain_only, const uint8_t *dev_mac, filter_hook_t hook,
    void *hook_arg, const struct filter_mod_opts *opts);
// Item 222 (plain_only: the Ethernet item 109) of a list: its length with
// the counts, and its entries written from slot 0 and first_other on.
uint32_t filter_ea_cntlen_of(const struct i802_filter *list, bool plain_only, uint16_t *sa_count,
    uint16_t *other_count);
uint32_t filter_ea_putblk_of(const struct i802_filter *list, bool plain_only, struct ether_filter *out,
    uint32_t first_other, uint16_t *nsa, uint16_t *nother);
// Source-address filters become exactly macs[0..n).
int filter_sa_sync(struct i802_filter *list, const uint8_t (*macs)[6], uint32_t n, filter_hook_t hook, void *hook_arg);

#endif
