// The MAC address filter module: single changes of an 802 filter list told
// to the engines' hook, engine filter indexes, synchronisation with
// configured lists, info items, device address changes and dumps.
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_filter.h"
#include "schema/ether_info.h"
#include "schema/info.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/tree/patricia.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Changes 802 filter lists and reports each effective change to a hook that programs it.
// filter_mod_core is the centre: it edits the list first, then calls the hook, and takes an add
// back if the hook refuses. The synchronisation functions add what an item names and then delete
// what it lacks, and an address change likewise adds the new address before the old one goes. A
// separate index allocator keeps one reference-counted index per multicast address in a tree
// shared by its callers. Boot code registers the unit handlers with the VLAN layer.
constexpr uint8_t ETHER_MEDIA = 3;
constexpr uint8_t VLAN_MEDIA = 33;
// Contains the SEEN bit (0x08), so that the marks of a synchronisation are not passed on as flags
// of a delete.
constexpr uint8_t STALE_BITS = 0x18;

bool replicating() { return if_platform()->is_rep != 0; }

// The lowest bit of the first octet marks a group address, so broadcast counts as one too: 0x01
// and 0xff qualify, 0x02 does not.
bool is_group(const uint8_t *mac) { return (mac[0] & 0x01) != 0; }

// One multicast address with its index and the number of its users. The tree node must stay first,
// because index_node_find casts the tree's pointer straight to this type.
struct mfilter_index_node {
	struct patnode mfin_patnode;
	uint8_t mfin_mac[6];
	uint16_t mfin_idx;
	uint32_t mfin_refcnt;
};

struct patroot mfilter_index_patroot_store;
// Null until the first filter_idx_alloc; lookup and release take null as an empty tree.
struct patroot *mfilter_index_patroot;

struct mfilter_index_node *index_node_find(const uint8_t *mac)
{
	if (mfilter_index_patroot == nullptr)
		return nullptr;
	return reinterpret_cast<struct mfilter_index_node *>(patricia_get(mfilter_index_patroot, 6, mac));
}

int call(filter_hook_t hook, void *arg, uint32_t op, int16_t index, uint32_t plen, const uint8_t *mac, uint8_t flags,
    struct i802_filter_backlink *subs, struct i802_filter_entry *entry)
{
	// Without a hook the list change alone counts as success.
	if (hook == nullptr)
		return 0;
	// The request lives on this stack frame, so a hook must not keep a pointer to it. Its ifl
	// stays null unless filter_ifl_cb fills it in.
	struct mfilter_request r = {};
	r.op = op;
	r.index = index;
	r.plen = (uint8_t)plen;
	r.mac = mac;
	r.subs = subs;
	r.flags = flags;
	return hook(arg, &r, entry);
}

bool is_lone_device(const struct i802_filter *list, const struct i802_filter_entry *e)
{
	// Tells whether an entry is broadcast, or the device address while it is the single one in the
	// list. filter_mod_core may change the index of such an entry in place.
	return (e->flags & I802FF_BCAST) || ((e->flags & I802FF_DEVICE) && list->dev_count == 1);
}

} // namespace

int filter_mod_core(struct i802_filter *list, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    filter_hook_t hook, void *hook_arg, const struct filter_mod_opts *opts)
{
	// Cleared first, so the caller reads null after an error and also when the address was already
	// listed.
	if (opts->out_entry != nullptr)
		*opts->out_entry = nullptr;
	if (op != MFILTER_OP_ADD && op != MFILTER_OP_DELETE)
		return EINVAL;
	// An empty list is left alone with success, so the first entry cannot be added through here.
	if (list == nullptr || list->root == nullptr)
		return 0;
	// A length of 0 or one beyond the full address means the full address; mac_update relies on
	// this by passing 0.
	if (plen == 0 || plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	const char *name = opts->name;
	const bool rep = replicating();
	if (op == MFILTER_OP_DELETE) {
		// Deleting an address that is not listed succeeds, so a delete can be repeated.
		if (i802_filter_find(list, plen, mac) == nullptr)
			return 0;
		int16_t idx = I802_NO_INDEX;
		struct i802_filter_backlink *subs = nullptr;
		int err = i802_filter_remove(list, plen, mac, flags, nullptr, &idx, &subs);
		if (err != 0) {
			log(LOG_ERR, "%s: filter_remove failed for %6D (error %d)\n", name, mac, ":", err);
			return err;
		}
		// The hook hears of the delete only if the removal stored an index in idx, which started
		// out as I802_NO_INDEX.
		return idx >= 0 ? call(hook, hook_arg, MFILTER_OP_DELETE, idx, plen, mac, flags, subs, nullptr) : 0;
	}
	// On a replica this goes in as the master's index. If the address turns out to be listed
	// already, a zero coming back sends the code into the move below.
	int match = index;
	struct i802_filter_entry *e = nullptr;
	int err = i802_filter_add(list, plen, mac, flags, M_NOWAIT, nullptr, &e, rep ? &match : nullptr);
	if (err != 0 && err != EEXIST) {
		log(LOG_ERR, "%s: filter_add failed for %6D (error %d)\n", name, mac, ":", err);
		return err;
	}
	if (e == nullptr) {
		// An existing entry: a reference or a kind more, or on a replica
		// an entry the master has at another index.
		if (!rep || match)
			return err;
		struct i802_filter_entry *old = i802_filter_find(list, plen, mac);
		// The add has just reported this address as present, so a failed lookup means that the
		// list is corrupt.
		if (old == nullptr)
			panic("Old Filter Not found");
		// Shortcut for a lone entry: it gets the new index where it stands and is programmed
		// again, without a delete for the old index.
		if (opts->reindex_shortcut && is_lone_device(list, old)) {
			old->index = index;
			return call(hook, hook_arg, MFILTER_OP_ADD, index, plen, mac, old->flags, nullptr, old);
		}
		// References, kinds and index are saved before the removal, because the entry is taken out
		// and built anew at the other index.
		uint16_t refs = old->refcnt;
		uint8_t kinds = old->flags & I802FF_KINDS;
		const int16_t old_index = old->index;
		// With no references left and the mark set, the single delete below takes the entry out
		// however many users it had. An entry with 3 references gets the 3 back after it is added
		// again.
		old->refcnt = 0;
		old->flags |= filter_entry_mark;
		// Has no out_entry, so the caller's pointer is untouched. The nested call is a delete and
		// cannot reach the move code a second time.
		struct filter_mod_opts del = { opts->reindex_shortcut, name, nullptr };
		err = filter_mod_core(list, MFILTER_OP_DELETE, kinds, mac, plen, index, hook, hook_arg, &del);
		if (err != 0) {
			log(LOG_ERR, "%s: filter_del failed for %6D (error %d)\n", name, mac, ":", err);
			return err;
		}
		// Set again because the first add overwrote it with its answer.
		match = index;
		err = i802_filter_add(list, plen, mac, kinds, M_NOWAIT, nullptr, &e, &match);
		if (err != 0 || e == nullptr) {
			log(LOG_ERR, "%s: filter_add failed for %6D (error %d)\n", name, mac, ":", err);
			return err != 0 ? err : EEXIST;
		}
		e->refcnt = refs;
		if (opts->reindexed != nullptr && (err = opts->reindexed(hook_arg, kinds, old, old_index, e, index)) != 0)
			return err;
	}
	// Off a replica the hook gets no index and has to choose one itself. The flags come from the
	// entry, so they hold what the list recorded.
	err = call(hook, hook_arg, MFILTER_OP_ADD, rep ? index : I802_NO_INDEX, plen, mac, e->flags, nullptr, e);
	if (err != 0) {
		// Undone with the kinds it was added with, and marked so that a
		// replica lets it go too: an entry left behind would hold no index.
		e->flags |= filter_entry_mark;
		(void)i802_filter_remove(list, plen, mac, flags, nullptr, nullptr, nullptr);
		return err;
	}
	// Set just for a newly created entry and not on a replica; an address already listed has
	// returned further up.
	if (opts->out_entry != nullptr && !rep)
		*opts->out_entry = e;
	return 0;
}

int filter_mod(struct i802_filter *list, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    filter_hook_t hook, void *hook_arg)
{
	// The default settings: lone entries may be moved in place, and nobody is told of a move.
	struct filter_mod_opts o = { true, "filter_mod", nullptr };
	return filter_mod_core(list, op, flags, mac, plen, index, hook, hook_arg, &o);
}

// Returns the index, or a negative errno in the same 16-bit value, so callers have to test for
// below zero before using it.
int16_t filter_idx_alloc(struct bit_vector **bitmap, const struct mfilter_request *req, uint8_t flags)
{
	if (bitmap == nullptr || *bitmap == nullptr)
		panic("Null value of mfilter bitmap index\n");
	// The tree is made on first use, ahead of the multicast lookup that needs it.
	if (mfilter_index_patroot == nullptr)
		mfilter_index_patroot = patricia_root_init(&mfilter_index_patroot_store, false, 6, 0);
	const bool rep = replicating();
	int32_t cand = -1;
	if (rep) {
		cand = req->index;
		if (cand < 0)
			return -EINVAL;   // the master's index is checked, not trusted
	} else if (flags & I802FF_DEVICE) {
		// One of two fixed indexes, whichever the unit's present device address does not use.
		cand = filter_get_device_mac_idx(req->ifl);
	} else if (flags & I802FF_BCAST) {
		cand = MFILTER_IDX_BCAST;
	} else if (!(flags & I802FF_MCAST)) {
		cand = (int32_t)bit_vector_ffr(*bitmap);
	}
	// Users of the same multicast address share an index. If the first one gets 40, a second finds
	// the node, gets 40 as well and the count becomes 2. A node found here also overrides the
	// index chosen above.
	if (flags & I802FF_MCAST) {
		if (struct mfilter_index_node *n = index_node_find(req->mac)) {
			cand = n->mfin_idx;
			n->mfin_refcnt++;
		} else {
			auto *nn = static_cast<struct mfilter_index_node *>(
			    malloc(sizeof(struct mfilter_index_node), M_DEVBUF, M_NOWAIT | M_ZERO));
			if (nn == nullptr)
				return -ENOMEM;
			cand = rep ? req->index : (int32_t)bit_vector_ffr(*bitmap);
			nn->mfin_idx = (uint16_t)cand;
			nn->mfin_refcnt = 1;
			memcpy(nn->mfin_mac, req->mac, 6);
			patricia_node_init_length(&nn->mfin_patnode, 6);
			if (!patricia_add(mfilter_index_patroot, &nn->mfin_patnode))
				panic("Assertion %s (file %s, line %d) failed!",
				    "patricia_add(mfilter_index_patroot, &index_node->mfin_patnode)", "sys/netpfe/if_pfe_filter",
				    957);
		}
	} else if (flags & I802FF_DEVICE) {
		// Remembered in the unit's list, so that the next device address is given the other fixed
		// index.
		filter_set_device_mac_idx(req->ifl, (int16_t)cand);
	}
	// The upper bound comes from the 16-bit return type, where a larger index would turn negative
	// and read as an error.
	if (cand < 0 || cand > INT16_MAX)
		return -ENOMEM;
	// For a shared multicast index the bit is already set, and setting it again changes nothing.
	int err = bit_vector_set(bitmap, (uint32_t)cand);
	return err != 0 ? (int16_t)-err : (int16_t)cand;
}

int filter_idx_dealloc(struct bit_vector **bitmap, uint8_t, const uint8_t *mac, int16_t index)
{
	// The fixed broadcast and device indexes are not given back. Without a tree no index has been
	// handed out yet, so there is nothing to release.
	if (index < 0 || mfilter_index_patroot == nullptr || index == MFILTER_IDX_BCAST || index == MFILTER_IDX_DEVICE)
		return 0;
	if (is_group(mac)) {
		struct mfilter_index_node *n = index_node_find(mac);
		if (n == nullptr)
			return 0;
		// The index stays taken while other users remain. From a count of 2, the first release
		// stops here and the second goes on to drop the node and reset the bit.
		if (--n->mfin_refcnt != 0)
			return 0;
		// Unlinked before the free, or the tree would keep a pointer to released memory.
		patricia_delete(mfilter_index_patroot, &n->mfin_patnode);
		free(n, M_DEVBUF);
	}
	return bit_vector_reset(bitmap, (uint32_t)index);
}

// A changed address is added before the old one is deleted, so for a moment two device addresses
// need different indexes. The answer therefore alternates: a list at MFILTER_IDX_DEVICE gets
// MFILTER_IDX_DEVICE2, otherwise it gets MFILTER_IDX_DEVICE.
int16_t filter_get_device_mac_idx(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_kflags & IFD_KF_802_PER_IFL))
		return MFILTER_IDX_DEVICE;
	const struct i802_filter *l = ifd_i802_filter_list(ifl->ifl_dev, ifl);
	return l != nullptr && l->dev_idx == MFILTER_IDX_DEVICE ? MFILTER_IDX_DEVICE2 : MFILTER_IDX_DEVICE;
}

void filter_set_device_mac_idx(struct ifl_t *ifl, int16_t index)
{
	// The same condition as in filter_get_device_mac_idx, so what is stored here is what that
	// function reads.
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !(ifl->ifl_dev->ifd_kflags & IFD_KF_802_PER_IFL))
		return;
	if (struct i802_filter *l = ifd_i802_filter_list(ifl->ifl_dev, ifl))
		l->dev_idx = index;
}

// Adds first and deletes afterwards. Replacing 4 addresses by 4 others thus has 8 source entries
// in the list between the two passes, and the hook needs room for them. With n at 0 the source
// entries are removed.
int filter_sa_sync(struct i802_filter *list, const uint8_t (*macs)[6], uint32_t n, filter_hook_t hook, void *hook_arg)
{
	const uint8_t sa = I802FF_USER | I802FF_SA;
	for (uint32_t i = 0; i < n; i++) {
		// A group address cannot be the source of a frame. The test is made address by address, so
		// those before it have been added by then.
		if (is_group(macs[i]))
			return EINVAL;
		int err = filter_mod(list, MFILTER_OP_ADD, sa, macs[i], 48, 0, hook, hook_arg);
		// EEXIST means the address was already listed, which is the wanted state.
		if (err != 0 && err != EEXIST)
			return err;
	}
	for (struct i802_filter_entry *e = list->root; e != nullptr;) {
		bool keep = !(e->flags & I802FF_SA);
		for (uint32_t i = 0; i < n && !keep; i++)
			keep = memcmp(macs[i], e->addr, 6) == 0;
		if (keep) {
			e = e->next;
			continue;
		}
		uint8_t key[6];
		// Copied because the delete may free the entry while the address is still needed for the
		// hook and the log.
		memcpy(key, e->addr, sizeof(key));
		int err = filter_mod(list, MFILTER_OP_DELETE, sa, key, e->plen, 0, hook, hook_arg);
		if (err != 0)
			return err;
		// The deleted entry's next pointer can no longer be used, so the walk starts over.
		e = list->root;   // from the first entry again
	}
	return 0;
}

int filter_sa_proc(struct i802_filter *list, const struct sa_filter *item, filter_hook_t hook, void *hook_arg)
{
	if (list == nullptr || list->root == nullptr || item == nullptr)
		return 0;
	// A count without an array is refused before the loops read it.
	if (item->count != 0 && item->addrs == nullptr)
		return EINVAL;
	return filter_sa_sync(list, item->addrs, item->count, hook, hook_arg);
}

namespace {

// Searches places from up to but not including to, which lets one array serve both halves of an
// item. Addresses are compared, prefix lengths are not.
bool listed(const struct ether_filter *v, uint32_t from, uint32_t to, const uint8_t *mac)
{
	for (uint32_t i = from; i < to; i++)
		if (memcmp(v[i].mac, mac, 6) == 0)
			return true;
	return false;
}

// Set on an entry while one synchronisation has looked at it.
constexpr uint8_t SEEN = 0x08;

// The first entry the item does not keep and the flags of its delete, or
// null. Broadcast, device, flag and user entries are never taken.
struct i802_filter_entry *stale(struct i802_filter *list, uint32_t nsa, uint32_t total,
    const struct ether_filter *v, bool plain_only, uint8_t *del_flags)
{
	for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		// The SEEN bit is what lets the next call go on where this one stopped, although the entry
		// it returned has been deleted since.
		if (e->flags & SEEN)
			continue;
		e->flags |= SEEN;
		if (e->flags & I802FF_SA) {
			// Source entries are looked up in the first nsa places alone, so the same address
			// among the others does not keep them.
			if (!listed(v, 0, nsa, e->addr)) {
				e->flags |= filter_entry_mark;
				*del_flags = I802FF_USER | I802FF_SA;
				return e;
			}
			continue;
		}
		// SEEN, set just above, is 0x08 and not part of the 0xe5 mask, so it does not make an
		// entry count as not plain.
		bool plain = !(e->flags & I802FF_NOT_PLAIN);
		// With plain_only or an empty item, entries that are not plain are passed over. Otherwise
		// they too are looked up in the item.
		if ((plain_only || total == 0) && !plain)
			continue;
		if (total != 0 && listed(v, nsa, total, e->addr))
			continue;
		e->flags |= filter_entry_mark;
		// An entry that still has references is marked but stays in the list.
		if (e->refcnt != 0)
			continue;
		*del_flags = (uint8_t)(e->flags & ~STALE_BITS);
		return e;
	}
	return nullptr;
}

} // namespace

int filter_ea_sync(struct i802_filter *list, uint16_t sa_count, uint16_t other_count,
    const struct ether_filter *entries, bool plain_only, const uint8_t *dev_mac, filter_hook_t hook,
    void *hook_arg, const struct filter_mod_opts *opts)
{
	// Added in 32 bits, as two 16-bit counts can exceed 65535 together.
	const uint32_t total = (uint32_t)sa_count + other_count;
	if (total != 0 && entries == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < total; i++) {
		const struct ether_filter &f = entries[i];
		// The position decides the kind. With sa_count 2 and other_count 3, entries 0 and 1 are
		// source filters and 2 to 4 the others, of which one equal to the device address is added
		// as such.
		uint8_t flags = i < sa_count ? (I802FF_USER | I802FF_SA)
					     : (dev_mac != nullptr && memcmp(f.mac, dev_mac, 6) == 0 ? I802FF_DEVICE : 0);
		// The item's index takes effect on a replica; elsewhere filter_mod_core hands the hook no
		// index.
		int err = filter_mod_core(list, MFILTER_OP_ADD, flags, f.mac, f.plen, f.index, hook, hook_arg, opts);
		if (err != 0 && err != EEXIST) {
			// The master's index itself may be what is wrong: the error
			// goes back rather than stopping the system.
			log(LOG_WARNING, "%s: filter add failed for idx %d, error %d\n", opts->name, f.index, err);
			return err;
		}
	}
	int err = 0;
	uint8_t del_flags = 0;
	// Each round asks for one stale entry and deletes it, so no pointer into the list is kept
	// across a delete.
	for (struct i802_filter_entry *e; err == 0 && (e = stale(list, sa_count, total, entries, plain_only, &del_flags));) {
		uint8_t key[6];
		memcpy(key, e->addr, sizeof(key));
		err = filter_mod_core(list, MFILTER_OP_DELETE, del_flags, key, e->plen, 0, hook, hook_arg, opts);
	}
	// Done even after a failed delete, because a SEEN bit left behind would make the next
	// synchronisation skip that entry. The early return above needs no clearing, as no bit has
	// been set by then.
	for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		e->flags &= (uint8_t)~SEEN;
	return err;
}

int filter_ea_proc(struct i802_filter *list, const struct ea_filter *item, filter_hook_t hook, void *hook_arg)
{
	if (list == nullptr || list->root == nullptr || item == nullptr)
		return 0;
	const uint8_t *dev = nullptr;
	for (const struct i802_filter_entry *e = list->root; e != nullptr && dev == nullptr; e = e->next)
		if (e->flags & I802FF_DEVICE)
			dev = e->addr;
	uint8_t dev_mac[6] = {};
	// Copied out of the entry, since the synchronisation may replace or free it while the address
	// is still being compared.
	if (dev != nullptr)
		memcpy(dev_mac, dev, sizeof(dev_mac));
	struct filter_mod_opts o = { true, "filter_ea_proc", nullptr };
	return filter_ea_sync(list, item->sa_count, item->other_count, item->entries, false, dev ? dev_mac : nullptr,
	    hook, hook_arg, &o);
}

uint32_t filter_sa_cntlen(const struct i802_filter *list, uint32_t *count)
{
	// Without entries just the fixed 8 bytes are reported and *count is not written, so the caller
	// sets it beforehand.
	if (list == nullptr || list->root == nullptr)
		return 8;
	uint32_t n = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		n += (e->flags & I802FF_SA) != 0;
	if (count != nullptr)
		*count = n;
	// Eight fixed bytes and six for each address: 3 source filters give 26.
	return 8 + 6 * n;
}

void filter_tlv_sa_putblk(const struct i802_filter *list, struct sa_filter *item)
{
	if (list == nullptr || item == nullptr || item->addrs == nullptr)
		return;
	// The array is const in the structure but is the caller's output buffer here. It needs room
	// for as many addresses as filter_sa_cntlen counted.
	auto *out = const_cast<uint8_t (*)[6]>(item->addrs);
	uint32_t n = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (e->flags & I802FF_SA)
			memcpy(out[n++], e->addr, 6);
	item->count = n;
}

namespace {

// Counts of the source entries and the others (plain_only: plain ones).
void ea_count(const struct i802_filter *list, bool plain_only, uint16_t *nsa, uint16_t *nother)
{
	*nsa = *nother = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		// The test and its order must stay the same as in filter_ea_putblk_of, or the announced
		// length and the written entries disagree.
		if (e->flags & I802FF_SA)
			(*nsa)++;
		else if (!plain_only || !(e->flags & I802FF_NOT_PLAIN))
			(*nother)++;
	}
}

} // namespace

uint32_t filter_ea_cntlen_of(const struct i802_filter *list, bool plain_only, uint16_t *sa_count, uint16_t *other_count)
{
	if (list == nullptr || list->root == nullptr)
		return 12;
	uint16_t nsa, nother;
	ea_count(list, plain_only, &nsa, &nother);
	if (sa_count != nullptr)
		*sa_count = nsa;
	if (other_count != nullptr)
		*other_count = nother;
	// Twelve fixed bytes and ten per entry, the size of struct ether_filter: 2 source and 3 other
	// entries give 62.
	return 12 + 10 * ((uint32_t)nsa + nother);
}

uint32_t filter_ea_cntlen(const struct i802_filter *list, uint16_t *sa_count, uint16_t *other_count)
{
	return filter_ea_cntlen_of(list, false, sa_count, other_count);
}

uint32_t filter_ea_putblk_of(const struct i802_filter *list, bool plain_only, struct ether_filter *out,
    uint32_t first_other, uint16_t *nsa_out, uint16_t *nother_out)
{
	// Two write positions move through one array in a single pass. first_other must equal the
	// number of source entries; a smaller value would let the two parts overwrite each other.
	uint32_t nsa = 0, nother = first_other;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		uint32_t at;
		if (e->flags & I802FF_SA)
			at = nsa++;
		else if (!plain_only || !(e->flags & I802FF_NOT_PLAIN))
			at = nother++;
		else
			continue;
		// An entry without an index goes out with -1: the receiver
		// assigns one; nothing here stops the system for it.
		struct ether_filter &f = out[at];
		f.plen = e->plen;
		f.pad = 0;
		f.index = e->index;
		memcpy(f.mac, e->addr, 6);
	}
	*nsa_out = (uint16_t)nsa;
	*nother_out = (uint16_t)(nother - first_other);
	// The starting offset is taken off again: with 2 source entries and nother at 5 after starting
	// from 2, the result is 5.
	return nsa + nother - first_other;
}

void filter_tlv_ea_putblk(const struct i802_filter *list, struct ea_filter *item, uint32_t first_other)
{
	if (list == nullptr || list->root == nullptr || item == nullptr || item->entries == nullptr)
		return;
	item->count = filter_ea_putblk_of(list, false, item->entries, first_other, &item->sa_count, &item->other_count);
}

void filter_free(struct i802_filter *list, void (*fn)(struct i802_filter_entry *e))
{
	if (list == nullptr || fn == nullptr)
		return;
	for (struct i802_filter_entry *e = list->root, *next; e != nullptr; e = next) {
		// Read before the call, so fn may free the entry it is given.
		next = e->next;
		fn(e);
	}
}

int filter_ifd_cb(void *arg, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	auto *ifd = static_cast<struct ifd_t *>(arg);
	// A device without the hook keeps its filters in the list alone, and the change counts as
	// done.
	return ifd->ifd_mfilter != nullptr ? ifd->ifd_mfilter(ifd, req, entry) : 0;
}

int filter_ifl_cb(void *arg, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	// The unit has to be in the request, since filter_idx_alloc uses it to find and store the
	// device address index.
	req->ifl = ifl;
	return filter_ifd_cb(ifl->ifl_dev, req, entry);
}

namespace {

const struct i802_filter_entry *device_entry(const struct i802_filter *list)
{
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (e->flags & I802FF_DEVICE)
			return e;
	return nullptr;
}

// The new address before the old one goes: the list always has one.
void mac_update(struct i802_filter *list, const uint8_t *mac, filter_hook_t hook, void *arg, const char *dev,
    int unit)
{
	// After the add below this pointer is used just to tell whether there was an old address; the
	// address itself comes from the copy.
	const struct i802_filter_entry *old_e = device_entry(list);
	uint8_t old[6] = {};
	if (old_e != nullptr)
		memcpy(old, old_e->addr, sizeof(old));
	// An unchanged address ends here; going on would add and then delete the same entry.
	if (old_e != nullptr && memcmp(old, mac, 6) == 0)
		return;
	int err = filter_mod(list, MFILTER_OP_ADD, I802FF_DEVICE, mac, 0, 0, hook, arg);
	if (err != 0) {
		// A unit below zero stands for the device as a whole, which is named without a unit
		// number.
		if (unit < 0)
			log(LOG_ERR, "%s filter add failed for %6D [error %d]\n", dev, mac, ":", err);
		else
			log(LOG_ERR, "%s.%d filter add failed for %6D [error %d]\n", dev, unit, mac, ":", err);
		filter_dump(list, true);
		return;
	}
	// With no earlier device address there is nothing to take out.
	if (old_e == nullptr)
		return;
	err = filter_mod(list, MFILTER_OP_DELETE, I802FF_DEVICE, old, 0, 0, hook, arg);
	if (err != 0) {
		if (unit < 0)
			log(LOG_ERR, "%s filter del failed for %6D [error %d]\n", dev, old, ":", err);
		else
			log(LOG_ERR, "%s.%d filter del failed for %6D [error %d]\n", dev, unit, old, ":", err);
		filter_dump(list, true);
	}
}

} // namespace

void filter_ifd_mac_update(const uint8_t *mac, struct ifd_t *ifd)
{
	// A replica does not derive entries from an address change. Private and chassis-local devices
	// are left out as well.
	if (replicating() || ifd == nullptr || (ifd->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)))
		return;
	struct i802_filter *list = ifd_i802_filter_list(ifd, nullptr);
	if (list == nullptr)
		return;
	mac_update(list, mac, filter_ifd_cb, ifd, ifd->ifd_name, -1);
}

void filter_ifl_mac_update(const uint8_t *mac, struct ifl_t *ifl)
{
	if (replicating() || ifl == nullptr || ifl->ifl_dev == nullptr ||
	    (ifl->ifl_dev->ifd_kflags & (IFD_KF_PRIVATE | IFD_KF_CHASSIS_LOCAL)))
		return;
	struct i802_filter *list = ifd_i802_filter_list(ifl->ifl_dev, ifl);
	if (list == nullptr)
		return;
	// Goes through filter_ifl_cb so that the hook learns which unit the address belongs to.
	mac_update(list, mac, filter_ifl_cb, ifl, ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit);
}

void filter_dump(const struct i802_filter *list, bool to_log)
{
	if (list == nullptr)
		return;
	if (!to_log)
		printf("\n");
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		// Both branches print the same fields; the log is used after a failed address change, the
		// console for a dump asked for by sysctl.
		if (to_log)
			log(LOG_ERR, "idx = %4d, flags = %4x, refcnt %d mac %6D plen %d\n", e->index, e->flags, e->refcnt,
			    e->addr, ":", e->plen);
		else
			printf("idx = %4d, flags = %4x, refcnt %d mac %6D plen %d\n", e->index, e->flags, e->refcnt, e->addr,
			    ":", e->plen);
	}
}

namespace {

// Hold the last index written, which is also what a read of the sysctl returns.
int dump_ifd_filters, dump_ifl_filters;

bool dumpable_media(const struct ifd_t *ifd)
{
	return ifd->ifd_media.ifm_type == ETHER_MEDIA || ifd->ifd_media.ifm_type == VLAN_MEDIA;
}

int sysctl_dump_ifd_filters(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &dump_ifd_filters, 0, req);
	// Without a new value this is a read, and nothing is dumped.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Values outside 1 to 0xffff give no device, because the cast to 16 bits would otherwise pick
	// a different one.
	struct ifd_t *ifd = dump_ifd_filters > 0 && dump_ifd_filters <= 0xffff
	    ? ifd_get_by_index((uint16_t)dump_ifd_filters) : nullptr;
	if (ifd != nullptr && dumpable_media(ifd) && ifd->ifd_filter.root != nullptr)
		filter_dump(&ifd->ifd_filter, false);
	return 0;
}

int sysctl_dump_ifl_filters(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &dump_ifl_filters, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct ifl_t *ifl = dump_ifl_filters > 0 ? ifl_get_by_index((uint32_t)dump_ifl_filters) : nullptr;
	// Unlike the device variant, which quietly returns 0, a unit that is missing or of another
	// medium is reported to the writer as an error.
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return ENOENT;
	if (!dumpable_media(ifl->ifl_dev))
		return EINVAL;
	const struct i802_filter *l = ifd_i802_filter_list(ifl->ifl_dev, ifl);
	if (l != nullptr && l->root != nullptr)
		filter_dump(l, false);
	return 0;
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_ifd_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_ifd_filters, "I", "");
SYSCTL_PROC(_debug, OID_AUTO, dump_ifl_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_ifl_filters, "I", "");

namespace {

// A unit's items are the routing socket's decoded records (items 221 and
// 222): their lists are the records' own, never a pointer read from bytes.
int vlan_sa_proc(struct i802_filter *list, const void *item, filter_hook_t hook, void *arg)
{
	// The record's length is not checked here; filter_vlan_sysinit publishes the expected size
	// next to this handler.
	const auto *rec = static_cast<const sa_filter_rec *>(item);
	static_assert(sizeof(ether_addr_rec) == 6);
	const struct sa_filter f = { reinterpret_cast<const uint8_t (*)[6]>(rec->source_macs.ptr.get()),
		rec->source_macs.count };
	return filter_sa_proc(list, &f, hook, arg);
}

int vlan_ea_proc(struct i802_filter *list, const void *item, filter_hook_t hook, void *arg)
{
	const auto *rec = static_cast<const ea_filter_rec *>(item);
	// The record array is read in place as struct ether_filter, so the two layouts have to agree.
	static_assert(sizeof(ether_filter_rec) == sizeof(struct ether_filter));
	static_assert(offsetof(ether_filter_rec, index) == offsetof(struct ether_filter, index));
	static_assert(offsetof(ether_filter_rec, mac) == offsetof(struct ether_filter, mac));
	const struct ea_filter f = { rec->count1, rec->count2,
		reinterpret_cast<struct ether_filter *>(const_cast<ether_filter_rec *>(rec->filters.ptr.get())),
		rec->filters.count };
	return filter_ea_proc(list, &f, hook, arg);
}

// Item 222 of a unit's information: its list, source filters first.
int vlan_ea_item(const struct i802_filter *list, struct iff_info_builder *b)
{
	uint16_t nsa = 0, nother = 0;
	(void)filter_ea_cntlen(list, &nsa, &nother);
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_EA_FILTER);
	if (it == nullptr)
		return ENOMEM;
	const uint32_t n = (uint32_t)nsa + nother;
	// The item has been added by now, so an empty list still shows up in the unit's information,
	// without an entry array.
	if (n == 0)
		return 0;
	auto *arr = static_cast<ether_filter_rec *>(b->alloc(b->ctx, n * (uint32_t)sizeof(ether_filter_rec)));
	if (arr == nullptr || !it->u.ea_filter.filters.ptr.set(arr))
		return ENOMEM;
	memset(arr, 0, n * sizeof(ether_filter_rec));
	struct ea_filter f = { 0, 0, reinterpret_cast<struct ether_filter *>(arr), 0 };
	// The source count is passed as the first place of the others, so they follow the source
	// entries without a gap.
	filter_tlv_ea_putblk(list, &f, nsa);
	it->u.ea_filter.count1 = f.sa_count;
	it->u.ea_filter.count2 = f.other_count;
	it->u.ea_filter.filters.count = f.count;
	return 0;
}

// VLAN units' filter items come through this module.
void filter_vlan_sysinit(void *)
{
	vlan_filter_hooks.sa_proc = vlan_sa_proc;
	vlan_filter_hooks.ea_proc = vlan_ea_proc;
	// The sizes are those of the record types the two handlers cast their item to, and have to
	// change together with them.
	vlan_filter_hooks.sa_item_len = sizeof(sa_filter_rec);
	vlan_filter_hooks.ea_item_len = sizeof(ea_filter_rec);
	vlan_filter_hooks.ea_item = vlan_ea_item;
}

} // namespace

// Runs once during kernel start-up; the VLAN layer reaches the handlers through the hooks set
// there.
SYSINIT(filter_vlan, SI_SUB_PSEUDO, SI_ORDER_ANY, filter_vlan_sysinit, nullptr);
