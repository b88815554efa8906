// The 802 destination-MAC filter list. Entries are kept in key order, the
// key read bit by bit in transmission order, group bit first; a prefix
// stands before the longer prefixes it covers. Only the list knows the
// order: its users ask whether an address is covered and whether a change
// changed what the device must accept.
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_vlan.h"

#include "sys/net/if/if.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

// Stores MAC prefixes as a sorted linked list and reports what a change does to it. Add and remove
// reduce an address and length to a masked key, look up that exact prefix, and then adjust its
// reference count, its kind flags or the list itself; linking or unlinking an entry also refreshes
// the counters and the summary. ifd_filter_add and ifd_filter_remove sit on top: they pick the
// device's or unit's list, change it and pass the result to the driver hook through program.
// i802_filter_init must run first, because a null root means there is no list.
MALLOC_DEFINE(M_IFMADDR, "ifmaddr", "802 filter entries");

namespace {

// Indexed by the number of prefix bits in the first byte. The group bit 0x01 comes first and the
// rest follow from 0x80 down, so 3 bits give 0x01 | 0x80 | 0x40 = 0xC1. Must agree with bit_mask,
// or keys and their order would disagree.
constexpr uint8_t partial_mask_byte0[8] = { 0, 0x01, 0x81, 0xC1, 0xE1, 0xF1, 0xF9, 0xFD };
constexpr uint8_t partial_mask[8] = { 0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE };
constexpr uint8_t bcast[I802_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
constexpr uint16_t PORTTYPE_IRB = 80;

bool replicating() { return if_platform()->is_rep != 0; }

// Mask of key bit p within its byte. In byte 0 the group bit takes position 0 and shifts the
// others by one: p = 1 gives 0x80 and p = 7 gives 0x02. Later bytes run plainly from 0x80, so p =
// 8 gives 0x80 again.
uint8_t bit_mask(uint32_t p)
{
	if (p == 0)
		return 0x01;
	if (p < 8)
		return (uint8_t)(0x80 >> (p - 1));
	return (uint8_t)(0x80 >> (p % 8));
}

bool key_bit(const uint8_t *key, uint32_t p) { return (key[p / 8] & bit_mask(p)) != 0; }

// Order of two prefixes: <0, 0 or >0.
int key_order(const struct i802_filter_entry *a, uint32_t blen, const uint8_t *bkey)
{
	// Compares the common length first; if those bits agree, the shorter prefix sorts first.
	// Length 0 therefore precedes everything, and individual addresses precede group ones.
	uint32_t n = a->plen < blen ? a->plen : blen;
	for (uint32_t p = 0; p < n; p++) {
		bool x = key_bit(a->addr, p), y = key_bit(bkey, p);
		if (x != y)
			return x ? 1 : -1;
	}
	return (int)a->plen - (int)blen;
}

bool is_group(const uint8_t *mac) { return (mac[0] & 0x01) != 0; }

struct i802_filter_entry *entry_new(uint32_t plen, const uint8_t *key, uint8_t nbytes, uint8_t mask, int mflags)
{
	auto *e = static_cast<struct i802_filter_entry *>(malloc(sizeof(struct i802_filter_entry), M_IFMADDR,
	    mflags | M_ZERO));
	if (e == nullptr)
		return nullptr;
	e->plen = (uint8_t)plen;
	e->nbytes = nbytes;
	e->mask = mask;
	memcpy(e->addr, key, I802_ADDR_LEN);
	// The allocation is zeroed, so flags, refcnt, subs and next start empty; the index needs
	// setting because 0 is a valid slot.
	e->index = I802_NO_INDEX;
	return e;
}

// The counters an entry adds to (sign +1) or takes from (-1).
void count(struct i802_filter *l, const struct i802_filter_entry *e, int sign)
{
	bool grp = (e->flags & I802FF_MCAST) != 0;
	uint16_t *c = e->plen == I802_FULL_LEN ? (grp ? &l->full_grp : &l->full_ind) : (grp ? &l->prefix_grp : &l->prefix_ind);
	*c = (uint16_t)(*c + sign);
}

// Rebuilt from the whole list, since after a removal another entry may still justify the same bit.
// Group prefixes longer than one bit set no bit.
void summarise(struct i802_filter *l)
{
	uint16_t s = 0;
	for (const struct i802_filter_entry *e = l->root; e != nullptr; e = e->next) {
		if (e->plen == 0)
			s |= I802_SUM_ALL;
		else if (e->plen == 1 && (e->flags & I802FF_MCAST))
			s |= I802_SUM_GROUPS;
		else if (e->plen < I802_FULL_LEN && !(e->flags & I802FF_MCAST))
			s |= I802_SUM_IND_PREFIX;
	}
	l->summary = s;
}

// Whether another, shorter entry covers e (its address is then accepted
// whether or not e is there).
bool shadowed(const struct i802_filter *l, const struct i802_filter_entry *e)
{
	// Testing e->addr is enough although its tail is zeroed: o is shorter than e, so the
	// comparison stays within e's real bits. This also works once e has been unlinked, as long as
	// it has not been freed.
	for (const struct i802_filter_entry *o = l->root; o != nullptr; o = o->next)
		if (o != e && o->plen < e->plen && i802_filter_covers(o, e->addr))
			return true;
	return false;
}

void insert(struct i802_filter *l, struct i802_filter_entry *e)
{
	struct i802_filter_entry **at = &l->root;
	// Stops at the first entry that does not sort before e. The caller has already ruled out an
	// equal prefix with i802_filter_find.
	while (*at != nullptr && key_order(*at, e->plen, e->addr) < 0)
		at = &(*at)->next;
	e->next = *at;
	*at = e;
}

void unlink(struct i802_filter *l, struct i802_filter_entry *e)
{
	for (struct i802_filter_entry **at = &l->root; *at != nullptr; at = &(*at)->next)
		if (*at == e) {
			*at = e->next;
			e->next = nullptr;
			return;
		}
}

void release(struct i802_filter_entry *e)
{
	// Clears the owner's link only if it still points here; i802_filter_update_substruct may have
	// moved it to a copy. The subs record belongs to the owner and is not freed.
	if (e->subs != nullptr && e->subs->entry == e)
		e->subs->entry = nullptr;
	e->subs = nullptr;
	free(e, M_IFMADDR);
}

} // namespace

// Example: 01:80:c2:00:00:00 with plen 12 gives whole = 1 and r = 4, so the mask is 0xF0 and the
// key 01:80:00:00:00:00. The output is cleared before mac is read, so the two must not overlap.
void i802_filter_key(uint32_t plen, const uint8_t *mac, uint8_t out[I802_ADDR_LEN], uint8_t *nbytes, uint8_t *mask)
{
	if (plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	uint32_t whole = plen / 8, r = plen % 8;
	memset(out, 0, I802_ADDR_LEN);
	memcpy(out, mac, whole);
	uint8_t m = r == 0 ? 0 : (whole == 0 ? partial_mask_byte0[r] : partial_mask[r]);
	// With plen 48, whole is 6 and the mask 0; this test keeps the write inside the array.
	if (m != 0)
		out[whole] = mac[whole] & m;
	*nbytes = (uint8_t)whole;
	*mask = m;
}

bool i802_filter_covers(const struct i802_filter_entry *e, const uint8_t *mac)
{
	if (memcmp(e->addr, mac, e->nbytes) != 0)
		return false;
	// A zero mask must be tested first, because a full-length entry has nbytes 6 and mac[6] lies
	// past the address. A zero-length prefix compares no bytes and covers every address.
	return e->mask == 0 || (mac[e->nbytes] & e->mask) == e->addr[e->nbytes];
}

int i802_filter_init(struct i802_filter *list, const uint8_t *dev_mac, int mflags)
{
	if (is_group(dev_mac))
		return EINVAL;
	// Both entries are allocated before the list is touched, so a failure leaves it as it was.
	struct i802_filter_entry *dev = entry_new(I802_FULL_LEN, dev_mac, I802_ADDR_LEN, 0, mflags);
	struct i802_filter_entry *bc = entry_new(I802_FULL_LEN, bcast, I802_ADDR_LEN, 0, mflags);
	if (dev == nullptr || bc == nullptr) {
		if (dev != nullptr)
			free(dev, M_IFMADDR);
		if (bc != nullptr)
			free(bc, M_IFMADDR);
		return ENOMEM;
	}
	dev->flags = I802FF_DEVICE;
	bc->flags = I802FF_BCAST | I802FF_MCAST;
	// Overwrites the structure without freeing entries, so the list must not hold any at this
	// point.
	memset(list, 0, sizeof(*list));
	// Already in key order: the device address has group bit 0 and broadcast has 1.
	dev->next = bc;
	list->root = dev;
	list->full_ind = 1;
	list->full_grp = 1;
	list->dev_count = 1;
	list->dev_idx = I802_NO_INDEX;
	list->subs_update = i802_filter_update_substruct;
	return 0;
}

struct i802_filter_entry *i802_filter_find(const struct i802_filter *list, uint32_t plen, const uint8_t *mac)
{
	if (list == nullptr)
		return nullptr;
	uint8_t key[I802_ADDR_LEN], nb, mask;
	if (plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	i802_filter_key(plen, mac, key, &nb, &mask);
	// The length must match as well as the key: the zero-length prefix and the one-bit individual
	// prefix both have an all-zero key.
	for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (e->plen == plen && memcmp(e->addr, key, I802_ADDR_LEN) == 0)
			return e;
	return nullptr;
}

struct i802_filter_entry *i802_filter_match(const struct i802_filter *list, const uint8_t *mac)
{
	if (list == nullptr)
		return nullptr;
	// Since shorter prefixes come first, the entry returned is the shortest one that covers the
	// address.
	for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (i802_filter_covers(e, mac))
			return e;
	return nullptr;
}

int i802_filter_add(struct i802_filter *list, uint32_t plen, const uint8_t *mac, uint8_t kinds, int mflags,
    bool *newly_visible, struct i802_filter_entry **out_entry, int *idx_match)
{
	if (newly_visible != nullptr)
		*newly_visible = false;
	if (out_entry != nullptr)
		*out_entry = nullptr;
	if (plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	kinds &= I802FF_KINDS;
	if ((kinds & I802FF_DEVICE) && (plen == 0 || is_group(mac)))
		return EINVAL;
	if (list == nullptr || list->root == nullptr)
		return EADDRNOTAVAIL;
	const bool rep = replicating() && idx_match != nullptr;
	// For a prefix already present, newly_visible stays false and out_entry stays null;
	// ifd_filter_add relies on that null to skip programming.
	if (struct i802_filter_entry *e = i802_filter_find(list, plen, mac)) {
		// Reads the requested index before overwriting it with the answer: entry index 5 and
		// request 5 leave 1, request 6 leaves 0.
		if (rep)
			*idx_match = e->index == *idx_match;
		if (kinds != 0) {
			if (e->flags & kinds)
				return EEXIST;
			e->flags |= kinds;
			if (kinds & I802FF_DEVICE)
				list->dev_count++;
			return 0;
		}
		if (!rep)
			e->refcnt++;
		return 0;
	}
	if (idx_match != nullptr)
		*idx_match = 0;
	uint8_t key[I802_ADDR_LEN], nb, mask;
	i802_filter_key(plen, mac, key, &nb, &mask);
	struct i802_filter_entry *e = entry_new(plen, key, nb, mask, mflags);
	if (e == nullptr)
		return ENOMEM;
	// Kind holders and replica adds that pass an index are not counted; the entry starts at zero
	// references for them.
	e->refcnt = (kinds != 0 || rep) ? 0 : 1;
	e->flags = (uint8_t)(((plen > 0 && is_group(mac)) ? I802FF_MCAST : 0) | kinds);
	insert(list, e);
	count(list, e, 1);
	if (kinds & I802FF_DEVICE)
		list->dev_count++;
	summarise(list);
	if (newly_visible != nullptr)
		*newly_visible = !shadowed(list, e);
	if (out_entry != nullptr)
		*out_entry = e;
	return 0;
}

int i802_filter_remove(struct i802_filter *list, uint32_t plen, const uint8_t *mac, uint8_t kinds,
    bool *no_longer_covered, int16_t *out_index, struct i802_filter_backlink **out_subs)
{
	if (no_longer_covered != nullptr)
		*no_longer_covered = false;
	if (out_index != nullptr)
		*out_index = I802_NO_INDEX;
	if (out_subs != nullptr)
		*out_subs = nullptr;
	if (list == nullptr)
		return 0;
	if (list->root == nullptr)
		panic("i802_filter_remove no root");
	if (plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	kinds &= I802FF_KINDS;
	// Passing all the kind bits together forces removal, bypassing the reference count, the
	// last-device check and the replica mark. Broadcast still stays.
	const bool forced = kinds == I802FF_KINDS;
	struct i802_filter_entry *e = i802_filter_find(list, plen, mac);
	if (e == nullptr)
		return ENOENT;
	if (!forced) {
		if (kinds != 0) {
			if (!(e->flags & kinds))
				return ENOENT;
			// The last device address never leaves a live list.
			if ((kinds & e->flags & I802FF_DEVICE) && list->dev_count == 1)
				return 0;
			if (kinds & e->flags & I802FF_DEVICE)
				list->dev_count--;
			e->flags &= (uint8_t)~kinds;
		} else if (e->refcnt > 0 && --e->refcnt > 0) {
			return 0;
		}
		if (e->flags & I802FF_KINDS)
			return 0;
		// On a replica an unforced removal leaves the entry in place unless it was marked
		// beforehand, as i802_filter_move_device_mac does.
		if (replicating() && !(e->flags & filter_entry_mark))
			return 0;
	}
	if (e->flags & I802FF_BCAST)
		return 0;
	if (forced && (e->flags & I802FF_DEVICE))
		list->dev_count--;
	// Index and subs are copied out before release frees the entry; the early returns above leave
	// them at -1 and null.
	if (out_index != nullptr)
		*out_index = e->index;
	if (out_subs != nullptr)
		*out_subs = e->subs;
	count(list, e, -1);
	unlink(list, e);
	summarise(list);
	// Checked after unlinking but before release, because shadowed still reads e's address and
	// length.
	if (no_longer_covered != nullptr)
		*no_longer_covered = !shadowed(list, e);
	release(e);
	return 0;
}

void i802_filter_free(struct i802_filter *list)
{
	if (list == nullptr)
		return;
	for (struct i802_filter_entry *e = list->root, *next; e != nullptr; e = next) {
		next = e->next;
		release(e);
	}
	// Leaves root null, so a later add returns EADDRNOTAVAIL and a later remove panics until the
	// list is initialised again.
	memset(list, 0, sizeof(*list));
}

// The copy includes next and subs but is not linked into the list. The hook then moves the owner's
// link over to dst.
void i802_filter_copy(struct i802_filter *list, struct i802_filter_entry *entry, struct i802_filter_entry *dst)
{
	*dst = *entry;
	if (entry->subs != nullptr && list->subs_update != nullptr)
		list->subs_update(entry, dst);
}

void i802_filter_update_substruct(struct i802_filter_entry *old_entry, struct i802_filter_entry *new_entry)
{
	if (old_entry->subs != nullptr && old_entry->subs->entry == old_entry) {
		old_entry->subs->entry = new_entry;
		// Detaches the old entry, so releasing it later cannot clear the link that now names the
		// new one.
		old_entry->subs = nullptr;
	}
}

void i802_filter_set_subs_update(struct i802_filter *list, i802_subs_update_t hook) { list->subs_update = hook; }

struct i802_filter *ifd_i802_filter_list(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifd == nullptr)
		return nullptr;
	// Devices whose lists live on their units: no unit keeps one here.
	if (ifd->ifd_media.ifm_porttype == PORTTYPE_IRB || (ifd->ifd_kflags & IFD_KF_802_PER_IFL))
		return nullptr;
	// A VLAN device's units keep their own lists.
	if (ifl != nullptr && (ifd->ifd_feat_flags & VLAN_FEAT_UNIT_FILTERS) && vlan_is_vlan_ifd(ifd))
		return vlan_ifl_filter(ifl);
	return ifd->ifd_filter.root != nullptr ? &ifd->ifd_filter : nullptr;
}

int i802_filter_move_device_mac(struct i802_filter *list, const uint8_t *old_mac, const uint8_t *new_mac, bool rep,
    bool *removing)
{
	*removing = false;
	// Adding first raises dev_count to 2; with a count of 1 the removal below would return 0 and
	// keep the old address. If both addresses are equal, this add returns EEXIST and nothing
	// changes.
	if (int e = i802_filter_add(list, I802_FULL_LEN, new_mac, I802FF_DEVICE, M_NOWAIT, nullptr, nullptr, nullptr))
		return e;
	if (rep)
		if (struct i802_filter_entry *old = i802_filter_find(list, I802_FULL_LEN, old_mac))
			old->flags |= filter_entry_mark;
	*removing = true;
	return i802_filter_remove(list, I802_FULL_LEN, old_mac, I802FF_DEVICE, nullptr, nullptr, nullptr);
}

int ether_add_da_mac_filter(struct ifd_t *ifd, const uint8_t *mac)
{
	struct i802_filter *list = ifd_i802_filter_list(ifd, nullptr);
	if (list == nullptr)
		return EADDRNOTAVAIL;
	// Changes the list alone; the driver hook is not called on this path.
	return i802_filter_add(list, I802_FULL_LEN, mac, 0, M_NOWAIT, nullptr, nullptr, nullptr);
}

int ether_del_da_mac_filter(struct ifd_t *ifd, const uint8_t *mac)
{
	struct i802_filter *list = ifd_i802_filter_list(ifd, nullptr);
	if (list == nullptr)
		return EADDRNOTAVAIL;
	return i802_filter_remove(list, I802_FULL_LEN, mac, 0, nullptr, nullptr, nullptr);
}

namespace {

int program(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t op, int16_t index, uint8_t plen, const uint8_t *mac,
    struct i802_filter_backlink *subs, struct i802_filter_entry *e)
{
	// Without a hook the change counts as successful and lives in the list only.
	if (ifd->ifd_mfilter == nullptr)
		return 0;
	struct mfilter_request r = {};
	r.op = op;
	r.index = index;
	r.plen = plen;
	r.mac = mac;
	r.subs = subs;
	r.ifl = ifl;
	r.flags = e != nullptr ? e->flags : 0;
	return ifd->ifd_mfilter(ifd, &r, e);
}

} // namespace

int ifd_filter_add(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t plen, const uint8_t *mac)
{
	struct i802_filter *list = ifd_i802_filter_list(ifd, ifl);
	if (list == nullptr)
		return EADDRNOTAVAIL;
	struct i802_filter_entry *e = nullptr;
	int err = i802_filter_add(list, plen, mac, 0, M_NOWAIT, nullptr, &e, nullptr);
	// A replica takes the slot the master gave the entry when the
	// master's list arrives; until then the entry holds none.
	if (err != 0 || e == nullptr || replicating())
		return err;
	err = program(ifd, ifl, MFILTER_OP_ADD, I802_NO_INDEX, plen, mac, nullptr, e);
	// The new entry has one reference, so this ordinary removal takes it out again and the hook's
	// error is what the caller sees.
	if (err != 0)
		(void)i802_filter_remove(list, plen, mac, 0, nullptr, nullptr, nullptr);
	return err;
}

int ifd_filter_remove(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t plen, const uint8_t *mac)
{
	struct i802_filter *list = ifd_i802_filter_list(ifd, ifl);
	if (list == nullptr)
		return EADDRNOTAVAIL;
	bool gone = false;
	int16_t idx = I802_NO_INDEX;
	struct i802_filter_backlink *subs = nullptr;
	int err = i802_filter_remove(list, plen, mac, 0, &gone, &idx, &subs);
	if (err != 0)
		return err;
	// The entry is already freed here, so the hook gets a null entry and zero flags, and
	// identifies the filter by slot, prefix and subs.
	return gone && idx >= 0 ? program(ifd, ifl, MFILTER_OP_DELETE, idx, plen, mac, subs, nullptr) : 0;
}
