// MAC filters of Ethernet ports: the slot of every programmed entry, the
// sub-structure that carries each change to the engines, the slot given
// back when every client has seen the deletion, the synchronisation of a
// port's list with a configured one, its info items and its debug dump.
#include "sys/netpfe/if_pfe_ge_mac.h"

#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/if_pfe_ge.h"
#include "sys/netpfe/if_pfe_ifdtlv.h"
#include "sys/netpfe/pfe_peer.h"
#include "sys/netrtsock/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Programs the MAC filters of a port and passes each change to the engines. if_pfe_ge_filter_mod
// edits the port's list and then calls the device's filter hook; if_pfe_ge_mfilter serves such a
// request by taking or checking a slot in the bitmap, filling a sub-structure and submitting it to
// the ifstate record. A deleted slot keeps its bit until i802_filter_ifs_op_done reports the
// deletion complete, so it is not handed out early. The two synchronising functions add what is
// wanted first and remove stale entries afterwards. On a replica the slot numbers come from the
// master.
constexpr uint32_t TRACE_GENERAL = 0x1;
constexpr uint32_t TRACE_SLOTS = 0x2;
constexpr uint32_t TRACE_LIMITS = 0x4;
constexpr uint32_t IFD_CHANGE_FILTERS = 17;
constexpr uint8_t ETHER_MEDIA = 3;

// Decides who picks slots: when false the bitmap is searched here, when true the index in the
// request is used.
bool replicating() { return if_platform()->is_rep != 0; }

// Accepts a null device or engine, so error paths can ask before the device has been checked.
bool traced(const struct ifd_t *ifd, uint32_t bit)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & bit) != 0;
}

// Steps back from the embedded link to the record around it, so the link must lie inside a
// ge_filter_substruct. Null stays null, which tells the delete path that no record is pending.
struct ge_filter_substruct *subs_of(struct i802_filter_backlink *link)
{
	if (link == nullptr)
		return nullptr;
	return reinterpret_cast<struct ge_filter_substruct *>(reinterpret_cast<uint8_t *>(link) -
	    offsetof(struct ge_filter_substruct, link));
}

// Slot 10 is bit 2 of byte 1. The range is not checked here; callers must keep n below the slot
// count.
bool slot_set(const uint8_t *bm, uint32_t n) { return (bm[n / 8] & (1u << (n % 8))) != 0; }

// Gives the first 32 slots for the debug log, byte 0 lowest: slots 0 and 9 set give 0x201.
uint32_t bitmap_word(const uint8_t *bm, uint32_t slots)
{
	uint32_t w = 0;
	for (uint32_t i = 0; i < 4 && i * 8 < slots; i++)
		w |= (uint32_t)bm[i] << (8 * i);
	return w;
}

// The lowest free slot, or -1.
int slot_find(const uint8_t *bm, uint32_t slots)
{
	for (uint32_t b = 0; b < (slots + 7) / 8; b++) {
		if (bm[b] == 0xff)
			continue;
		// The last byte may have bits beyond the slot count. With 12 slots and bytes ff 0f the
		// first clear bit is 12, which is no slot, so the result is -1.
		for (uint32_t i = 0; i < 8; i++)
			if (!(bm[b] & (1u << i)))
				return b * 8 + i < slots ? (int)(b * 8 + i) : -1;
	}
	return -1;
}

// Zeroed memory leaves link.entry null, which the completion takes as no entry to unhook. The
// allocation does not wait, so callers must expect null.
struct ge_filter_substruct *subs_alloc()
{
	return static_cast<struct ge_filter_substruct *>(
	    malloc(sizeof(struct ge_filter_substruct), M_IFSTATE, M_NOWAIT | M_ZERO));
}

// Hands a programmed change to the device's ifstate record; with no
// record there is no client to wait for and it completes at once.
void subs_submit(struct ifd_t *ifd, struct ge_filter_substruct *s, int op)
{
	s->node.kind = GE_FILTER_SUBS_KIND;
	s->node.rts_subs_op_done = i802_filter_ifs_op_done;
	s->node.follows_owner = 1;
	s->node.release_when_live = 1;
	s->node.live = op == MFILTER_OP_ADD;
	ifd_change(ifd, IFD_CHANGE_FILTERS);
	// Read after ifd_change, so a record attached during that call would be the one used.
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr) {
		// The completion reads the record, so it must run before the free. For a delete it clears
		// the slot bit right here.
		i802_filter_ifs_op_done(&s->node, op, 0);
		free(s, M_IFSTATE);
		return;
	}
	(void)rts_ifstate_substruct_request(ifs, &s->node, op);
}

int call_hook(struct ifd_t *ifd, uint32_t op, int16_t index, uint32_t plen, const uint8_t *mac, uint8_t flags,
    struct i802_filter_backlink *subs, struct i802_filter_entry *entry)
{
	// A device without a hook succeeds: the list entry then stands alone, with no slot and no
	// message to the engines.
	if (ifd->ifd_mfilter == nullptr)
		return 0;
	struct mfilter_request r = {};
	r.op = op;
	r.index = index;
	r.plen = (uint8_t)plen;
	r.mac = mac;
	r.subs = subs;
	r.flags = flags;
	return ifd->ifd_mfilter(ifd, &r, entry);
}

// A list without a first entry counts as no list, and callers treat that as nothing to do:
// if_pfe_ge_filter_mod then returns 0 even for an add.
struct i802_filter *own_list(struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_filter.root != nullptr ? &ifd->ifd_filter : nullptr;
}

} // namespace

// Lets the life of a slot be followed in the log: IdxAdd when it is taken, IdxDel when its
// deletion is submitted, IdxFree when its bit is cleared.
void if_pfe_ge_filter_idx_ifs_trace(uint32_t ifd_index, const char *op, int filter_index, const uint8_t *mac)
{
	char buf[100];
	snprintf(buf, sizeof(buf), "filter:ifd_idx=%d op=%s filt_idx=%d mac %6D\n", (int)ifd_index, op, filter_index,
	    mac, ":");
	rts_ifstate_log_producer(8, nullptr, "%s", buf);
}

// Checks the request, reserves or confirms the slot, and submits one record that describes the
// change. An add needs the list entry, because the slot and the link to the record are written
// into it; a delete works from the index and link in the request.
int if_pfe_ge_mfilter(struct ifd_t *ifd, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	const char *name = ifd != nullptr ? ifd->ifd_name : "";
	if (req == nullptr) {
		if (traced(ifd, TRACE_SLOTS))
			log(LOG_CRIT, "if_pfe_ge_mfilter:(%s) mf is NULL\n", name);
		return EINVAL;
	}
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || sc->filter_slots == nullptr) {
		if (traced(ifd, TRACE_SLOTS))
			log(LOG_CRIT, "if_pfe_ge_mfilter:(%s) config is NULL\n", name);
		return EINVAL;
	}
	const uint32_t slots = sc->pic_attr->filter_slots;
	struct ge_filter_substruct *s = nullptr;
	int idx;
	uint16_t code;
	if (req->op == MFILTER_OP_ADD) {
		if (entry == nullptr) {
			if (traced(ifd, TRACE_SLOTS))
				log(LOG_CRIT, "%s: newf is NULL\n", name);
			return EINVAL;
		}
		// Set first, so that a refused add leaves the entry without a slot.
		entry->index = I802_NO_INDEX;
		if (!replicating()) {
			idx = slot_find(sc->filter_slots, slots);
			if (idx < 0) {
				if (traced(ifd, TRACE_LIMITS))
					log(LOG_CRIT, "%s: can't find empty index for %6D\n", name, req->mac, ":");
				// A delete lowers the count at once but clears its bit later. With 64 slots all
				// marked and two deletions pending the count is 62 and the answer is ENOMEM, a
				// shortage that passes; at 64 it is ENOSPC.
				return sc->filter_slots_used < slots ? ENOMEM : ENOSPC;
			}
		} else {
			// The master's slot: what it sent is checked, not trusted.
			idx = req->index;
			if (idx < 0 || slot_set(sc->filter_slots, (uint32_t)idx < slots ? (uint32_t)idx : 0)) {
				log(LOG_ERR, "%s: filter index %d unusable for %6D\n", name, idx, req->mac, ":");
				return EINVAL;
			}
			if ((uint32_t)idx >= slots) {
				if (traced(ifd, TRACE_LIMITS))
					log(LOG_CRIT, "%s: limit of %lld filters exceeded for %6D", name, (long long)slots,
					    req->mac, ":");
				return ENOMEM;
			}
		}
		// Allocated before the bit is set, so a failure leaves no slot to give back.
		s = subs_alloc();
		if (s == nullptr)
			return ENOMEM;
		sc->filter_slots[idx / 8] |= (uint8_t)(1u << (idx % 8));
		if (traced(ifd, TRACE_SLOTS))
			log(LOG_DEBUG, "%s: After set index %d, bitstring is 0x%x\n", name, idx,
			    bitmap_word(sc->filter_slots, slots));
		entry->index = (int16_t)idx;
		sc->filter_slots_used++;
		// The links go both ways: a later delete finds a pending record through the entry, and the
		// completion finds the entry through the record.
		entry->subs = &s->link;
		s->link.entry = entry;
		bool sa = (entry->flags & I802FF_SA) != 0;
		code = sa ? GE_FILTER_ADD_SA : GE_FILTER_ADD_DA;
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_NOTICE, "%s: Adding %6D (%s) @ index %d\n", name, req->mac, ":", sa ? "src" : "dest", idx);
		if_pfe_ge_filter_idx_ifs_trace(ifd->ifd_index, "IdxAdd", idx, req->mac);
	} else if (req->op == MFILTER_OP_DELETE) {
		idx = req->index;
		if (idx < 0 || (uint32_t)idx >= slots || !slot_set(sc->filter_slots, (uint32_t)idx)) {
			if (traced(ifd, TRACE_LIMITS))
				log(LOG_CRIT, "%s: no such index %d for %6D\n", name, idx, req->mac, ":");
			return ENOENT;
		}
		// If the record of the add is still linked it is reused and becomes the delete; otherwise
		// a new one is needed.
		s = subs_of(req->subs);
		if (s == nullptr && (s = subs_alloc()) == nullptr)
			return ENOMEM;
		// The bit stays set here on purpose: clients may still hold the old address at this slot
		// until the completion.
		if (sc->filter_slots_used > 0)
			sc->filter_slots_used--;
		code = (req->flags & I802FF_SA) ? GE_FILTER_DEL_SA : GE_FILTER_DEL_DA;
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_NOTICE, "%s: Deleting %6D @ index %d\n", name, req->mac, ":", idx);
		if_pfe_ge_filter_idx_ifs_trace(ifd->ifd_index, "IdxDel", idx, req->mac);
	} else {
		return EINVAL;
	}
	s->version = GE_FILTER_SUBS_VERSION;
	s->ifd_index = ifd->ifd_index;
	s->filter_index = (uint16_t)idx;
	s->op_code = code;
	s->plen = req->plen;
	// The record can outlive the request, so the address is copied.
	memcpy(s->mac, req->mac, sizeof(s->mac));
	// These two values later let send_one ask whether a given peer needs the message.
	s->slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	s->class_mask = get_peer_class_mask(ifd, nullptr);
	// The record may be freed inside this call, so it must not be touched afterwards.
	subs_submit(ifd, s, (int)req->op);
	return 0;
}

// Runs either straight from subs_submit or as the callback stored in the node. The cast relies on
// the node being the first member of the record.
void i802_filter_ifs_op_done(struct rts_substruct_node *node, int op, int status)
{
	auto *s = reinterpret_cast<struct ge_filter_substruct *>(node);
	// The entry stops pointing at a record about to be released.
	if (s->link.entry != nullptr) {
		// The pointer is cleared only if it still leads to this record, so a link to a newer one
		// survives.
		if (s->link.entry->subs == &s->link)
			s->link.entry->subs = nullptr;
		s->link.entry = nullptr;
	}
	// An add keeps its slot, and so does a deletion that reports an error; the rest is for
	// completed deletions.
	if (status != 0 || op != MFILTER_OP_DELETE)
		return;
	// The record holds an index and not a pointer, so the device is looked up again at this point.
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)s->ifd_index);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || sc->filter_slots == nullptr) {
		if (traced(ifd, TRACE_SLOTS))
			log(LOG_CRIT, "%s: (%s) config is NULL\n", "i802_filter_ifs_op_done", ifd->ifd_name);
		return;
	}
	uint32_t idx = s->filter_index;
	if (idx >= sc->pic_attr->filter_slots)
		return;
	if (traced(ifd, TRACE_SLOTS))
		log(LOG_DEBUG, "%s(%s) : clearing index %d\n", "i802_filter_ifs_op_done", ifd->ifd_name, (int)idx);
	// From here on slot_find can hand the slot out again.
	sc->filter_slots[idx / 8] &= (uint8_t)~(1u << (idx % 8));
	if (traced(ifd, TRACE_SLOTS))
		log(LOG_DEBUG, "%s: After clear index %d bitstring is 0x%x\n", ifd->ifd_name, (int)idx,
		    bitmap_word(sc->filter_slots, sc->pic_attr->filter_slots));
	if_pfe_ge_filter_idx_ifs_trace(s->ifd_index, "IdxFree", (int)idx, s->mac);
}

// Changes the list first and calls the hook only when there is a slot to fill or give up. The
// index matters on a replica alone, where it is the master's slot. Deleting an unknown address
// returns 0, while adding a known one may return EEXIST, which the synchronising callers accept.
int if_pfe_ge_filter_mod(struct ifd_t *ifd, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    struct i802_filter_entry **out_entry)
{
	if (out_entry != nullptr)
		*out_entry = nullptr;
	if (op != MFILTER_OP_ADD && op != MFILTER_OP_DELETE)
		return EINVAL;
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr)
		return 0;
	// Zero or an excessive length means the full address; the source filter TLV relies on this and
	// passes 0.
	if (plen == 0 || plen > I802_FULL_LEN)
		plen = I802_FULL_LEN;
	const char *name = ifd->ifd_name;
	const bool rep = replicating();
	if (op == MFILTER_OP_DELETE) {
		if (i802_filter_find(list, plen, mac) == nullptr)
			return 0;
		// Preset to no slot: if it is still negative after the removal, the engines have nothing
		// to drop and the hook is skipped.
		int16_t idx = I802_NO_INDEX;
		struct i802_filter_backlink *subs = nullptr;
		int err = i802_filter_remove(list, plen, mac, flags, nullptr, &idx, &subs);
		if (err != 0) {
			if (traced(ifd, TRACE_GENERAL))
				log(LOG_ERR, "%s: filter_remove failed for %6D (error %d)\n", name, mac, ":", err);
			return err;
		}
		if (idx < 0)
			return 0;
		return call_hook(ifd, MFILTER_OP_DELETE, idx, plen, mac, flags, subs, nullptr);
	}
	// Goes in as the master's slot and comes back as the verdict: on a replica, zero with no new
	// entry means the known entry sits at another slot.
	int match = index;
	struct i802_filter_entry *e = nullptr;
	int err = i802_filter_add(list, plen, mac, flags, M_NOWAIT, nullptr, &e, rep ? &match : nullptr);
	if (err != 0 && err != EEXIST) {
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_ERR, "%s: filter_add failed for %6D (error %d)\n", name, mac, ":", err);
		return err;
	}
	if (e == nullptr) {
		// An existing entry: a reference or a kind more, or on a replica
		// an entry the master has at another slot.
		if (!rep || match)
			return err;
		struct i802_filter_entry *old = i802_filter_find(list, plen, mac);
		if (old == nullptr)
			panic("Old Filter Not found");
		// The count is saved because the entry is about to be replaced; it is zeroed and the entry
		// marked for the removal. If an entry with count 2 is at slot 5 and the master says 7,
		// slot 5 is deleted and the address is added again at 7 with count 2.
		uint16_t refs = old->refcnt;
		old->refcnt = 0;
		old->flags |= filter_entry_mark;
		uint8_t kinds = old->flags & I802FF_KINDS;
		// The recursion takes the delete branch, which does not call this function again, so it
		// goes one level deep.
		err = if_pfe_ge_filter_mod(ifd, MFILTER_OP_DELETE, kinds, mac, plen, index, nullptr);
		if (err != 0) {
			if (traced(ifd, TRACE_GENERAL))
				log(LOG_ERR, "%s: filter_del failed for %6D (error %d)\n", name, mac, ":", err);
			return err;
		}
		// The first add has overwritten this with its verdict, so the wanted slot must be put
		// back.
		match = index;
		err = i802_filter_add(list, plen, mac, kinds, M_NOWAIT, nullptr, &e, &match);
		if (err != 0 || e == nullptr) {
			if (traced(ifd, TRACE_GENERAL))
				log(LOG_ERR, "%s: filter_add failed for %6D (error %d)\n", name, mac, ":", err);
			return err != 0 ? err : EEXIST;
		}
		e->refcnt = refs;
	}
	// The entry must exist before the hook runs, since the slot is written into it. The master
	// passes no index because the slot is chosen from the bitmap.
	err = call_hook(ifd, MFILTER_OP_ADD, rep ? index : I802_NO_INDEX, plen, mac, e->flags, nullptr, e);
	if (err != 0) {
		// Undone with the kinds it was added with, and marked so that a
		// replica lets it go too: an entry left behind would hold no slot.
		e->flags |= filter_entry_mark;
		(void)i802_filter_remove(list, plen, mac, flags, nullptr, nullptr, nullptr);
		return err;
	}
	// On a replica the caller's pointer stays null even after a successful add.
	if (out_entry != nullptr && !rep)
		*out_entry = e;
	return 0;
}

namespace {

// The range includes from and excludes to. Addresses alone are compared, not prefix lengths.
bool listed_mac(const struct ether_filter *v, uint32_t from, uint32_t to, const uint8_t *mac)
{
	for (uint32_t i = from; i < to; i++)
		if (memcmp(v[i].mac, mac, 6) == 0)
			return true;
	return false;
}

// The first entry of the list the item does not keep, or null.
struct i802_filter_entry *ea_stale(struct i802_filter *list, const struct ge_eafilter *item, uint8_t *del_flags)
{
	// The item lists source addresses first and plain ones after them: with counts 2 and 3,
	// entries 0 and 1 are sources and 2 to 4 are plain.
	const uint32_t nsa = item->sa_count, total = (uint32_t)item->sa_count + item->plain_count;
	for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		if (e->flags & I802FF_SA) {
			// Testing for an empty item first keeps its entries pointer, which may then be null,
			// from being read.
			if (total == 0 || !listed_mac(item->entries, 0, nsa, e->addr)) {
				*del_flags = I802FF_USER | I802FF_SA;
				return e;
			}
		} else if (!(e->flags & I802FF_NOT_PLAIN) && e->refcnt == 0 &&
		    (total == 0 || !listed_mac(item->entries, nsa, total, e->addr))) {
			// A plain entry gets here only with a zero reference count, so one still referenced is
			// kept even if the item lacks it.
			e->flags |= filter_entry_mark;
			*del_flags = 0;
			return e;
		}
	}
	return nullptr;
}

} // namespace

// Brings the list in line with the item: every listed address is added, then what the item lacks
// is removed one by one. An empty item is valid and removes the source kinds and the unreferenced
// plain entries.
int if_pfe_ge_ea_proc(struct ifd_t *ifd, const struct ge_eafilter *item)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr)
		return 0;
	const uint32_t total = (uint32_t)item->sa_count + item->plain_count;
	// The array must cover both counts, because the loops below index up to their sum.
	if (total != 0 && (item->entries == nullptr || item->count < total))
		return EINVAL;
	for (uint32_t i = 0; i < total; i++) {
		const struct ether_filter &f = item->entries[i];
		uint8_t flags = i < item->sa_count ? (I802FF_USER | I802FF_SA) : 0;
		int err = if_pfe_ge_filter_mod(ifd, MFILTER_OP_ADD, flags, f.mac, f.plen, f.index, nullptr);
		if (err != 0 && err != EEXIST) {
			// The master's own index is no reason to stop: the error goes back.
			log(LOG_WARNING, "%s: filter add failed for idx %d, error %d\n", ifd->ifd_name, f.index, err);
			return err;
		}
	}
	// Each round takes one entry away or one kind off an entry: bounded.
	uint32_t rounds = 0;
	// Two rounds per entry, since one entry can lose its source kind in one round and its plain
	// kind in another: five entries allow ten rounds.
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		rounds += 2;
	uint8_t del_flags = 0;
	for (struct i802_filter_entry *e; rounds-- > 0 && (e = ea_stale(list, item, &del_flags)) != nullptr;) {
		uint8_t key[6];
		// The removal may free the entry while the address is still needed for the hook, so a copy
		// is passed. The next round searches from the root again for the same reason.
		memcpy(key, e->addr, sizeof(key));
		int err = if_pfe_ge_filter_mod(ifd, MFILTER_OP_DELETE, del_flags, key, e->plen, 0, nullptr);
		if (err != 0)
			return err;
	}
	return 0;
}

// Replaces the port's source filters with a packed array of 6-byte addresses. The master alone
// accepts it; a replica refuses it with EINVAL.
int if_pfe_ge_safilter_tlv(struct ifd_t *ifd, const struct if_info_item *item)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || item == nullptr)
		return EINVAL;
	if (replicating()) {
		log(LOG_WARNING, "%s: Unexpected TLV type %u\n", ifd->ifd_name, (unsigned)item->type);
		return EINVAL;
	}
	// 18 bytes are three addresses and 20 are refused. Length 0 is valid and leads to the removal
	// of all source filters.
	if (item->len % 6 != 0 || (item->len != 0 && item->data == nullptr))
		return EINVAL;
	const auto *macs = static_cast<const uint8_t *>(item->data);
	const uint32_t n = item->len / 6;
	if (n > sc->pic_attr->filter_slots) {
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_INFO, "%s: src-filters limit exceeded\n", ifd->ifd_name);
		return ENOSPC;
	}
	// The lowest bit of the first byte marks a group address, which cannot be a source. All are
	// checked before the first add, so one bad address leaves the list unchanged.
	for (uint32_t i = 0; i < n; i++)
		if (macs[i * 6] & 0x01)
			return EINVAL;
	for (uint32_t i = 0; i < n; i++) {
		int err = if_pfe_ge_filter_mod(ifd, MFILTER_OP_ADD, I802FF_USER | I802FF_SA, macs + i * 6, 0, 0, nullptr);
		if (err != 0 && err != EEXIST)
			return err;
	}
	struct i802_filter *list = own_list(ifd);
	// Each deletion may free the entry the walk stands on, so the walk restarts at the root and
	// ends with a pass that finds nothing to remove.
	for (bool again = list != nullptr; again;) {
		again = false;
		for (struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
			if (!(e->flags & I802FF_SA))
				continue;
			bool keep = false;
			for (uint32_t i = 0; i < n && !keep; i++)
				keep = memcmp(macs + i * 6, e->addr, 6) == 0;
			if (keep)
				continue;
			uint8_t key[6];
			memcpy(key, e->addr, sizeof(key));
			int err = if_pfe_ge_filter_mod(ifd, MFILTER_OP_DELETE, I802FF_USER | I802FF_SA, key, e->plen, 0,
			    nullptr);
			if (err != 0)
				return err;
			again = true;
			break;
		}
	}
	return 0;
}

// Sizes the block that iftlv_sa_putblk fills: 8 bytes plus 6 per source filter, so three need 26.
// Without a list it returns 0 and leaves the count unset.
uint32_t sa_cntlen(struct ifd_t *ifd, uint32_t *count)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr)
		return 0;
	uint32_t n = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		n += (e->flags & I802FF_SA) != 0;
	if (count != nullptr)
		*count = n;
	return 8 + 6 * n;
}

// Writes without a bound, so the caller must provide room for the number sa_cntlen reported and
// the list must not grow in between.
void iftlv_sa_putblk(struct ifd_t *ifd, struct ge_safilter *item)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr)
		return;
	auto *out = const_cast<uint8_t (*)[6]>(item->addrs);
	uint32_t n = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (e->flags & I802FF_SA)
			memcpy(out[n++], e->addr, 6);
	item->count = n;
}

// Takes 12 bytes plus 10 per entry: two source and three plain entries give 62. An entry of both
// kinds counts as a source only, as it does in iftlv_ea_putblk, so the two agree.
uint32_t ea_cntlen(struct ifd_t *ifd, uint16_t *sa_count, uint16_t *plain_count)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr)
		return 0;
	uint16_t nsa = 0, nplain = 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		if (e->flags & I802FF_SA)
			nsa++;
		else if (!(e->flags & I802FF_NOT_PLAIN))
			nplain++;
	}
	if (sa_count != nullptr)
		*sa_count = nsa;
	if (plain_count != nullptr)
		*plain_count = nplain;
	return 12 + 10 * ((uint32_t)nsa + nplain);
}

void iftlv_ea_putblk(struct ifd_t *ifd, struct ge_eafilter *item, uint32_t first_plain)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr || item->entries == nullptr)
		return;
	// Sources fill the array from 0 and plain entries from first_plain, so first_plain must be at
	// least the number of sources or the two parts overlap.
	uint32_t nsa = 0, nplain = first_plain;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		uint32_t at;
		if (e->flags & I802FF_SA)
			at = nsa++;
		else if (!(e->flags & I802FF_NOT_PLAIN))
			at = nplain++;
		else
			continue;
		// A plain entry without a slot goes out with index -1: the
		// receiver chooses one for it.
		struct ether_filter &f = item->entries[at];
		f.plen = e->plen;
		f.pad = 0;
		f.index = e->index;
		memcpy(f.mac, e->addr, 6);
	}
	// The plain cursor began at first_plain, which is taken off again: two sources and a cursor
	// moved from 2 to 5 give counts 2, 3 and 5.
	item->sa_count = (uint16_t)nsa;
	item->plain_count = (uint16_t)(nplain - first_plain);
	item->count = nsa + nplain - first_plain;
}

namespace {

int send_one(struct pfe_peer_t *peer, const struct ge_filter_substruct *s)
{
	// A peer that does not need the message counts as success, so the walk in the caller goes on.
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_FILTER, s->slot_key, 0, s->class_mask))
		return 0;
	auto *b = static_cast<struct if_msg_ge_mac_filter_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_GE_MAC_FILTER, sizeof(struct if_msg_ge_mac_filter_body)));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->ifd_index, s->ifd_index);
	be16enc(b->filter_index, s->filter_index);
	be16enc(b->op_code, s->op_code);
	be16enc(b->plen, s->plen);
	memcpy(b->mac, s->mac, sizeof(b->mac));
	return peer_send(peer, b);
}

} // namespace

int if_pfe_ge_filters_update(struct ifd_t *ifd, struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	if (if_pfe_ge_softc_of(ifd) == nullptr || peer == nullptr || ifs == nullptr)
		return 0;
	struct rts_substruct_head *l = rts_substruct_list(ifs);
	if (l == nullptr)
		return 0;
	// Every change not yet seen by all clients: an engine takes a repeated
	// add or delete of the same slot as it stands.
	for (struct rts_substruct_node *n = l->first; n != nullptr; n = n->next) {
		// The list may hold records of other kinds, and the cast below fits this kind alone.
		if (n->kind != GE_FILTER_SUBS_KIND)
			continue;
		if (int err = send_one(peer, reinterpret_cast<const struct ge_filter_substruct *>(n)))
			return err;
	}
	return 0;
}

void if_pfe_ge_filters_release(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	// Must come before i802_filter_free, because the slot numbers are read from the entries. With
	// this capability the bits are cleared directly, without a deletion record; entries with a
	// negative index hold no slot.
	if (sc != nullptr && sc->filter_slots != nullptr && (sc->pic_attr->port_caps & GE_PORTCAP_SHARED_SLOTS)) {
		for (const struct i802_filter_entry *e = ifd->ifd_filter.root; e != nullptr; e = e->next)
			if (e->index >= 0 && (uint32_t)e->index < sc->pic_attr->filter_slots)
				sc->filter_slots[e->index / 8] &= (uint8_t)~(1u << (e->index % 8));
	}
	i802_filter_free(&ifd->ifd_filter);
}

// A nonzero result of the callback ends the walk and is returned. The callback must not remove the
// entry it is given, since the next pointer is read from it afterwards.
int if_pfe_ge_foreach_filter(struct ifd_t *ifd, int (*fn)(void *arg, const struct i802_filter_entry *e), void *arg)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || fn == nullptr)
		return 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (int r = fn(arg, e))
			return r;
	return 0;
}

namespace {

int dump_ether_filters;

int sysctl_dump_ether_filters(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &dump_ether_filters, 0, req);
	// A plain read has no new value and ends here, so only a write prints the list.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The device index has 16 bits: without this bound 65537 would be cut to 1 and show another
	// device.
	if (dump_ether_filters <= 0 || dump_ether_filters > 0xffff)
		return 0;
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)dump_ether_filters);
	if (ifd == nullptr || ifd->ifd_media.ifm_type != ETHER_MEDIA || ifd->ifd_filter.root == nullptr)
		return 0;
	printf("\n");
	for (const struct i802_filter_entry *e = ifd->ifd_filter.root; e != nullptr; e = e->next)
		printf("idx = %4d, flags = %4x, refcnt %d mac %6D plen %d\n", e->index, e->flags, e->refcnt, e->addr, ":",
		    e->plen);
	return 0;
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_ether_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_dump_ether_filters,
    "I", "");
