// MAC filters of Ethernet ports: the slot of every programmed entry, the
// sub-structure that carries each change to the engines, the slot given
// back when every client has seen the deletion, the synchronisation of a
// port's list with a configured one, its info items and its debug dump.
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_filter.h"

#include "schema/ether_info.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Gives each Ethernet MAC filter a bit in the port's slot bitmap and carries each add or delete to
// the peers as a queued sub-structure. Configured lists come in through the item functions, which
// compare them with the port's list in the filter module; that module calls back into the slot
// code through the device's ifd_mfilter hook. An add sets its bit at once, while a delete leaves
// the bit set until its completion callback runs. On a replica the slot number comes with the
// request, elsewhere the lowest clear bit is taken. The last part turns two policer tables into a
// list of operations and has no link to the slots.
constexpr uint32_t TRACE_GENERAL = 0x1;
constexpr uint32_t TRACE_SLOTS = 0x2;
constexpr uint32_t TRACE_LIMITS = 0x4;
constexpr uint32_t IFD_CHANGE_FILTERS = 17;
constexpr uint8_t ETHER_MEDIA = 3;

// Decides who picks the slots: when is_rep is set the index in the request is used, otherwise
// slot_find chooses one.
bool replicating() { return if_platform()->is_rep != 0; }

// Accepts a null device, because the error paths of if_pfe_ge_mfilter ask before anything has been
// checked.
bool traced(const struct ifd_t *ifd, uint32_t bit)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr && (ifd->ifd_pfe->opts.trace_flags & bit) != 0;
}

struct ge_filter_substruct *subs_of(struct i802_filter_backlink *link)
{
	// Without this test a null link would turn into a non-null pointer just below address zero,
	// and the delete path relies on null to know that it must allocate a new record.
	if (link == nullptr)
		return nullptr;
	return reinterpret_cast<struct ge_filter_substruct *>(reinterpret_cast<uint8_t *>(link) -
	    offsetof(struct ge_filter_substruct, link));
}

// Slot n is bit n % 8 of byte n / 8, so slot 10 is mask 0x04 of byte 1. The number is not checked
// here; callers compare it with the slot count first.
bool slot_set(const uint8_t *bm, uint32_t n) { return (bm[n / 8] & (1u << (n % 8))) != 0; }

uint32_t bitmap_word(const uint8_t *bm, uint32_t slots)
{
	// For the trace lines: slots 0 to 31 as one number, slot 0 lowest, so slot 10 alone shows as
	// 0x400. The second loop condition keeps the read inside a short bitmap; with 12 slots just
	// two bytes are read.
	uint32_t w = 0;
	for (uint32_t i = 0; i < 4 && i * 8 < slots; i++)
		w |= (uint32_t)bm[i] << (8 * i);
	return w;
}

// The lowest free slot, or -1.
int slot_find(const uint8_t *bm, uint32_t slots)
{
	// The byte count is rounded up, so 12 slots make two bytes and the second is half used.
	for (uint32_t b = 0; b < (slots + 7) / 8; b++) {
		if (bm[b] == 0xff)
			continue;
		// The first clear bit of the last byte may lie past the end. With 12 slots all taken, byte
		// 1 is 0x0f, the first clear bit gives 8 + 4 = 12, and since that is not below 12 the
		// answer is -1.
		for (uint32_t i = 0; i < 8; i++)
			if (!(bm[b] & (1u << i)))
				return b * 8 + i < slots ? (int)(b * 8 + i) : -1;
	}
	return -1;
}

// May return null, since the allocation does not wait. The zeroed memory matters: a delete's
// record has a null link.entry, which the completion takes as no entry to detach.
struct ge_filter_substruct *subs_alloc()
{
	return static_cast<struct ge_filter_substruct *>(
	    malloc(sizeof(struct ge_filter_substruct), M_IFSTATE, M_NOWAIT | M_ZERO));
}

// Hands a programmed change to the device's ifstate record; with no
// record there is no client to wait for and it completes at once.
void subs_submit(struct ifd_t *ifd, struct ge_filter_substruct *s, int op)
{
	// From here on the record is no longer the caller's: it is freed below or handed to the
	// ifstate library.
	s->node.kind = GE_FILTER_SUBS_KIND;
	s->node.rts_subs_op_done = i802_filter_ifs_op_done;
	s->node.follows_owner = 1;
	s->node.release_when_live = 1;
	s->node.live = op == MFILTER_OP_ADD;
	ifd_change(ifd, IFD_CHANGE_FILTERS);
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr) {
		// The callback reads the record, so it has to run before the free. For a delete this gives
		// the slot back before the request even returns.
		i802_filter_ifs_op_done(&s->node, op, 0);
		free(s, M_IFSTATE);
		return;
	}
	(void)rts_ifstate_substruct_request(ifs, &s->node, op);
}

struct i802_filter *own_list(struct ifd_t *ifd)
{
	// A list without entries counts as no list. The functions built on this therefore do nothing
	// on an empty list and cannot put the first entry into it.
	return ifd != nullptr && ifd->ifd_filter.root != nullptr ? &ifd->ifd_filter : nullptr;
}

} // namespace

void if_pfe_ge_filter_idx_ifs_trace(uint32_t ifd_index, const char *op, int filter_index, const uint8_t *mac)
{
	char buf[100];
	// The text is built first and then logged through a plain string format, so nothing in it is
	// read as a format again. The D conversion prints the six address bytes in hex, with the given
	// separator.
	snprintf(buf, sizeof(buf), "filter:ifd_idx=%d op=%s filt_idx=%d mac %6D\n", (int)ifd_index, op, filter_index,
	    mac, ":");
	rts_ifstate_log_producer(8, nullptr, "%s", buf);
}

// Works in three stages: check the request and find the slot, obtain the record, then change
// bitmap, count and entry. Failures return before the third stage, so a refused request leaves
// bitmap and count as they were.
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
		// Set before anything can fail, so that an entry whose add is refused claims no slot; the
		// full update to a new peer skips entries in this state.
		entry->index = I802_NO_INDEX;
		if (!replicating()) {
			idx = slot_find(sc->filter_slots, slots);
			if (idx < 0) {
				if (traced(ifd, TRACE_LIMITS))
					log(LOG_CRIT, "%s: can't find empty index for %6D\n", name, req->mac, ":");
				// The count drops when a delete is requested, the bit when it completes. With 4
				// slots full and one delete under way the count is 3 and the result ENOMEM; with
				// no delete under way it is 4 and the result ENOSPC.
				return sc->filter_slots_used < slots ? ENOMEM : ENOSPC;
			}
		} else {
			// The master's slot: what it sent is checked, not trusted.
			idx = req->index;
			// The upper bound is tested first because slot_set would read past the bitmap for a
			// larger index.
			if (idx >= 0 && (uint32_t)idx >= slots) {
				if (traced(ifd, TRACE_LIMITS))
					log(LOG_CRIT, "%s: limit of %lld filters exceeded for %6D", name, (long long)slots,
					    req->mac, ":");
				return ENOMEM;
			}
			// A negative index names no slot, and a bit already set means that another filter
			// holds the slot or that its deletion has not completed.
			if (idx < 0 || slot_set(sc->filter_slots, (uint32_t)idx)) {
				log(LOG_ERR, "%s: filter index %d unusable for %6D\n", name, idx, req->mac, ":");
				return EINVAL;
			}
		}
		// Allocated before the bit is set, so running out of memory needs no undoing.
		s = subs_alloc();
		if (s == nullptr)
			return ENOMEM;
		sc->filter_slots[idx / 8] |= (uint8_t)(1u << (idx % 8));
		if (traced(ifd, TRACE_SLOTS))
			log(LOG_DEBUG, "%s: After set index %d, bitstring is 0x%x\n", name, idx,
			    bitmap_word(sc->filter_slots, slots));
		entry->index = (int16_t)idx;
		sc->filter_slots_used++;
		// Entry and record point at each other until the add completes. A delete that comes
		// earlier finds the record through req->subs, and the completion finds the entry through
		// link.entry.
		entry->subs = &s->link;
		s->link.entry = entry;
		bool sa = (entry->flags & I802FF_SA) != 0;
		code = sa ? GE_FILTER_ADD_SA : GE_FILTER_ADD_DA;
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_NOTICE, "%s: Adding %6D (%s) @ index %d\n", name, req->mac, ":", sa ? "src" : "dest", idx);
		if_pfe_ge_filter_idx_ifs_trace(ifd->ifd_index, "IdxAdd", idx, req->mac);
	} else if (req->op == MFILTER_OP_DELETE) {
		idx = req->index;
		// There is no entry to consult on a delete, so the index in the request is checked by
		// itself: in range, and with its bit set.
		if (idx < 0 || (uint32_t)idx >= slots || !slot_set(sc->filter_slots, (uint32_t)idx)) {
			if (traced(ifd, TRACE_LIMITS))
				log(LOG_CRIT, "%s: no such index %d for %6D\n", name, idx, req->mac, ":");
			return ENOENT;
		}
		// If the add has not completed yet, its record is reused and rewritten below as the
		// delete. Otherwise the link is null and a new record is made.
		s = subs_of(req->subs);
		if (s == nullptr && (s = subs_alloc()) == nullptr)
			return ENOMEM;
		// Just the count changes here. The bit stays set until i802_filter_ifs_op_done, so
		// slot_find cannot hand the slot out while the deletion is on its way.
		if (sc->filter_slots_used > 0)
			sc->filter_slots_used--;
		// The entry has already left the list, so the direction comes from the flags of the
		// request instead of from the entry.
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
	// Copied because the record outlives the request: the synchronisation loops pass an address
	// held in a local array.
	memcpy(s->mac, req->mac, sizeof(s->mac));
	// Sharing flag, FPC and PIC are stored in the record so that the completion can still find the
	// shared bitmap after the port itself has gone.
	s->shared = (sc->pic_attr->port_caps & GE_PORTCAP_SHARED_SLOTS) != 0;
	s->fpc = ifd->ifd_media.ifm_fpc_slot;
	s->pic = sc->pic_slot;
	// The key and the mask are fixed at request time; peer_need_send gets them later to decide
	// whether a peer is sent this change.
	s->slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	s->class_mask = get_peer_class_mask(ifd, nullptr);
	// The record must not be touched after this call, as it may already have been completed and
	// freed.
	subs_submit(ifd, s, (int)req->op);
	return 0;
}

void i802_filter_ifs_op_done(struct rts_substruct_node *node, int op, int status)
{
	// The cast holds because node is the first member of the record.
	auto *s = reinterpret_cast<struct ge_filter_substruct *>(node);
	// The entry stops pointing at a record about to be released.
	if (s->link.entry != nullptr) {
		// The entry may point at another record by now, so its link is cleared only if it still
		// leads to this one.
		if (s->link.entry->subs == &s->link)
			s->link.entry->subs = nullptr;
		s->link.entry = nullptr;
	}
	// A completed add has nothing more to do: its slot stays taken for as long as the entry lives.
	if (op != MFILTER_OP_DELETE)
		return;
	// Looked up by index and not through a stored pointer, because the port can disappear while
	// the deletion is under way.
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)s->ifd_index);
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (status != 0 || sc == nullptr || sc->filter_slots == nullptr) {
		// The port is gone (its delete went to the engines with all its
		// filters): a slot of a shared bitmap still goes back to its PIC.
		struct pic *p = s->shared ? pic_find(s->fpc, s->pic) : nullptr;
		if (p != nullptr && p->pic_filter_slots != nullptr && ifd == nullptr)
			p->pic_filter_slots[s->filter_index / 8] &= (uint8_t)~(1u << (s->filter_index % 8));
		// If the port still exists but the deletion reported an error, the bit is left set and
		// slot_find will not offer the slot.
		return;
	}
	uint32_t idx = s->filter_index;
	if (idx >= sc->pic_attr->filter_slots)
		return;
	if (traced(ifd, TRACE_SLOTS))
		log(LOG_DEBUG, "%s(%s) : clearing index %d\n", "i802_filter_ifs_op_done", ifd->ifd_name, (int)idx);
	// The point where the slot becomes free for slot_find. For slot 10 this clears mask 0x04 in
	// byte 1.
	sc->filter_slots[idx / 8] &= (uint8_t)~(1u << (idx % 8));
	if (traced(ifd, TRACE_SLOTS))
		log(LOG_DEBUG, "%s: After clear index %d bitstring is 0x%x\n", ifd->ifd_name, (int)idx,
		    bitmap_word(sc->filter_slots, sc->pic_attr->filter_slots));
	if_pfe_ge_filter_idx_ifs_trace(s->ifd_index, "IdxFree", (int)idx, s->mac);
}

namespace {

// An owned shared uplink keeps its entries by index in its QVX tables too.
int qvx_reindexed(void *arg, uint8_t kinds, struct i802_filter_entry *old_entry, int16_t old_index,
    struct i802_filter_entry *new_entry, int16_t new_index)
{
	auto *ifd = static_cast<struct ifd_t *>(arg);
	// Returning 0 here lets filter_mod_core go on as if no hook were set. It calls this function
	// once the moved entry is back in the list and before the entry is programmed at its new
	// index.
	if (ifd->ifd_shared == nullptr || !sul_is_ifd_owner(ifd))
		return 0;
	int err = sul_qvx_ea_filter_update_all_qvx(ifd, kinds, old_entry, (uint16_t)old_index, new_entry,
	    (uint16_t)new_index);
	if (err != 0)
		log(LOG_ERR, "%s: failed to update filter %6D/%d to QVX filter tables from index %d to %d (%d)\n",
		    ifd->ifd_name, new_entry->addr, ":", (int)new_entry->plen, (int)old_index, (int)new_index, err);
	return err;
}

} // namespace

int if_pfe_ge_filter_mod(struct ifd_t *ifd, int op, uint8_t flags, const uint8_t *mac, uint32_t plen, int16_t index,
    struct i802_filter_entry **out_entry)
{
	// The port's own list, its own hook; a replica re-programs every
	// entry the master moved, broadcast and device address too.
	struct filter_mod_opts o = { false, ifd != nullptr ? ifd->ifd_name : "", out_entry, qvx_reindexed };
	// A missing or empty list goes down as null. The operation is checked before the list, so a
	// bad op gives EINVAL even then, and a good one returns 0.
	return filter_mod_core(own_list(ifd), op, flags, mac, plen, index, filter_ifd_cb, ifd, &o);
}

int if_pfe_ge_ea_proc(struct ifd_t *ifd, const struct ge_eafilter *item)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr)
		return 0;
	// The array must hold at least what the two counts promise. The sum is made in 32 bits, since
	// 40000 + 30000 would wrap in 16.
	if (item->count < (uint32_t)item->sa_count + item->plain_count)
		return EINVAL;
	struct filter_mod_opts o = { false, ifd->ifd_name, nullptr, qvx_reindexed };
	// With plain_only set and no device address, source entries and plain entries are compared
	// with the item; other kinds, such as the device's own address, are left alone.
	return filter_ea_sync(list, item->sa_count, item->plain_count, item->entries, true, nullptr, filter_ifd_cb, ifd,
	    &o);
}

int if_pfe_ge_safilter_tlv(struct ifd_t *ifd, const struct if_info_item *item)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr || item == nullptr)
		return EINVAL;
	// A replica's entries have to arrive with the master's slot numbers, and this item carries
	// none.
	if (replicating()) {
		log(LOG_WARNING, "%s: Unexpected TLV type %u\n", ifd->ifd_name, (unsigned)item->type);
		return EINVAL;
	}
	const auto *f = static_cast<const struct ge_safilter *>(item->data);
	if (f == nullptr || (f->count != 0 && f->addrs == nullptr))
		return EINVAL;
	// A non-empty item on hardware without the capability is logged and ignored, with success
	// returned. An empty one passes, so existing source filters can still be removed.
	if (f->count != 0 && !(sc->pic_attr->ether_caps & GE_ETHERCAP_SA_FILTERS)) {
		log(LOG_WARNING, "%s: Legacy SA filtering is not supported\n", ifd->ifd_name);
		return 0;
	}
	// Compares the requested number alone. Entries in the list that the item will replace are not
	// counted in.
	if (f->count > ge_sa_filter_limit(sc->pic_attr)) {
		if (traced(ifd, TRACE_GENERAL))
			log(LOG_INFO, "%s: src-filters limit exceeded\n", ifd->ifd_name);
		return ENOSPC;
	}
	struct i802_filter *list = own_list(ifd);
	return list != nullptr ? filter_sa_sync(list, f->addrs, f->count, filter_ifd_cb, ifd) : 0;
}

namespace {

// The master's filter entries with their slots: a replica's list becomes
// the master's. Elsewhere slots are chosen here, never taken from a request.
int eafilter_item(struct ifd_t *ifd, const struct if_info_item &it)
{
	// A list item is the routing socket's decoded record, or nothing.
	const auto *rec = static_cast<const ge_eafilter_rec *>(it.data);
	// The length is checked before any field is read, so a short record is refused.
	if (rec == nullptr || it.rec_len < sizeof(ge_eafilter_rec))
		return EINVAL;
	if (!replicating()) {
		log(LOG_WARNING, "%s: Unexpected TLV type %u\n", ifd->ifd_name, (unsigned)it.type);
		return EINVAL;
	}
	// The decoded entries are used in place as struct ether_filter, without a copy. These checks
	// stop the build if size or offsets of the two types drift apart.
	static_assert(sizeof(ether_filter_rec) == sizeof(struct ether_filter));
	static_assert(offsetof(ether_filter_rec, index) == offsetof(struct ether_filter, index));
	static_assert(offsetof(ether_filter_rec, mac) == offsetof(struct ether_filter, mac));
	struct ge_eafilter f = { rec->count1, rec->count2,
		reinterpret_cast<struct ether_filter *>(const_cast<ether_filter_rec *>(rec->filters.ptr.get())),
		rec->filters.count };
	return if_pfe_ge_ea_proc(ifd, &f);
}

} // namespace

int if_pfe_ge_mac_items(struct ifd_t *ifd, const struct ifd_req *req)
{
	if (req == nullptr)
		return 0;
	int err = 0;
	// Items are taken in request order and the first error ends the loop; what earlier items
	// changed stays changed. Other item types are passed over.
	for (uint32_t i = 0; i < req->nitems && err == 0; i++) {
		const struct if_info_item &it = req->items[i];
		if (it.type == IF_INFO_GE_EAFILTER) {
			err = eafilter_item(ifd, it);
			continue;
		}
		if (it.type != IF_INFO_GE_SAFILTER)
			continue;
		const auto *rec = static_cast<const ge_safilter_rec *>(it.data);
		if (rec == nullptr || it.rec_len < sizeof(ge_safilter_rec))
			return EINVAL;
		// Six bytes with no padding, so the record array can be read as an array of addresses.
		static_assert(sizeof(ether_addr_rec) == 6);
		struct ge_safilter f = { reinterpret_cast<const uint8_t (*)[6]>(rec->source_macs.ptr.get()), rec->source_macs.count };
		// Wraps the decoded list in the form if_pfe_ge_safilter_tlv expects. Both structures are
		// local, so they are valid just for the call.
		struct if_info_item one = { it.type, &f, sizeof(f) };
		err = if_pfe_ge_safilter_tlv(ifd, &one);
	}
	return err;
}

uint32_t sa_cntlen(struct ifd_t *ifd, uint32_t *count)
{
	// Without a list the length is 0 and *count is not written, so the caller has to set it
	// beforehand.
	struct i802_filter *list = own_list(ifd);
	return list != nullptr ? filter_sa_cntlen(list, count) : 0;
}

void iftlv_sa_putblk(struct ifd_t *ifd, struct ge_safilter *item)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr)
		return;
	// Starts at 0, so a null address array gives an item with no addresses. Otherwise the array
	// needs room for the number sa_cntlen reported.
	struct sa_filter f = { item->addrs, 0 };
	filter_tlv_sa_putblk(list, &f);
	item->count = f.count;
}

uint32_t ea_cntlen(struct ifd_t *ifd, uint16_t *sa_count, uint16_t *plain_count)
{
	struct i802_filter *list = own_list(ifd);
	// Counts with the same plain_only setting as iftlv_ea_putblk, so that the length matches what
	// is written later.
	return list != nullptr ? filter_ea_cntlen_of(list, true, sa_count, plain_count) : 0;
}

void iftlv_ea_putblk(struct ifd_t *ifd, struct ge_eafilter *item, uint32_t first_plain)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || item == nullptr || item->entries == nullptr)
		return;
	// first_plain has to be the source count from ea_cntlen. With 2 source and 3 plain entries it
	// is 2: sources fill places 0 and 1, plain ones 2 to 4, and the count is 5.
	item->count = filter_ea_putblk_of(list, true, item->entries, first_plain, &item->sa_count, &item->plain_count);
}

int if_msg_mac_filter_send(struct pfe_peer_t *peer, uint32_t slot_key, uint32_t class_mask, uint32_t ifd_index,
    uint16_t filter_index, uint16_t op_code, uint16_t plen, const uint8_t mac[6], uint32_t ifl_index)
{
	// Asked before a message is built, so nothing is allocated for a peer that takes none. The 1
	// is an answer and not an error; both callers turn it into 0.
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, slot_key, 0, class_mask))
		return 1;
	auto *b = static_cast<struct if_msg_mac_filter_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_MAC_FILTER, sizeof(struct if_msg_mac_filter_body)));
	if (b == nullptr)
		return ENOMEM;
	// An 802 filter has no channel or policers: those stay zero.
	be32enc(b->ifd_index, ifd_index);
	// Numbers are encoded big-endian into byte fields, whatever the byte order of the host.
	be16enc(b->filter_index, filter_index);
	be16enc(b->op_code, op_code);
	be16enc(b->plen, plen);
	memcpy(b->mac, mac, sizeof(b->mac));
	be32enc(b->ifl_index, ifl_index);
	return peer_send(peer, b);
}

int i802_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node)
{
	// The kind must be tested before the cast. if_pfe_ge_filters_update passes in the whole
	// sub-structure list, and for other kinds 0 means nothing to send.
	if (peer == nullptr || node == nullptr || node->kind != GE_FILTER_SUBS_KIND)
		return 0;
	const auto *s = reinterpret_cast<const struct ge_filter_substruct *>(node);
	int err = if_msg_mac_filter_send(peer, s->slot_key, s->class_mask, s->ifd_index, s->filter_index, s->op_code,
	    s->plen, s->mac, 0);
	// Leaves before the acknowledgement is requested, since no message went out.
	if (err == 1)
		return 0;
	// The change is the engine's once it has acknowledged it.
	if (err == 0)
		peer_set_ack_required(peer);
	return err;
}

int if_pfe_ge_filters_update(struct ifd_t *ifd, struct pfe_peer_t *peer, struct rts_ifstate *ifs, int op)
{
	if (if_pfe_ge_softc_of(ifd) == nullptr || peer == nullptr || ifs == nullptr)
		return 0;
	if (op == 1) {
		// A peer new to the port hears its whole list; the queued changes
		// are in it already.
		const struct i802_filter *list = own_list(ifd);
		// Key of the FPC, or for a PIC-class peer four keys per FPC: FPC 2 with PIC 1 gives 2 * 4
		// + 1 = 9.
		uint32_t key = ifd->ifd_media.ifm_fpc_slot;
		if (peer->pfe_class == PFE_PEER_CLASS_PIC)
			key = key * 4 + if_pfe_ge_softc_of(ifd)->pic_slot;
		const uint32_t mask = get_peer_class_mask(ifd, nullptr);
		for (const struct i802_filter_entry *e = list != nullptr ? list->root : nullptr; e != nullptr; e = e->next) {
			if (e->index == I802_NO_INDEX)
				continue;
			int err = if_msg_mac_filter_send(peer, key, mask, ifd->ifd_index, (uint16_t)e->index,
			    (e->flags & I802FF_SA) ? GE_FILTER_ADD_SA : GE_FILTER_ADD_DA, e->plen, e->addr, 0);
			// Key and mask are the same for the whole list, so a peer that declines one entry
			// would decline the rest, and the walk ends with success.
			if (err != 0)
				return err == 1 ? 0 : err;
		}
		return 0;
	}
	struct rts_substruct_head *l = rts_substruct_list(ifs);
	if (l == nullptr)
		return 0;
	// Every change not yet seen by all clients: an engine takes a repeated
	// add or delete of the same slot as it stands.
	for (struct rts_substruct_node *n = l->first; n != nullptr; n = n->next) {
		if (int err = i802_filter_ifs_update(peer, n))
			return err;
	}
	return 0;
}

void if_pfe_ge_filters_release(struct ifd_t *ifd, struct if_pfe_ge_softc *sc)
{
	if (ifd == nullptr)
		return;
	// Reads the indexes from the entries, so it has to come before the list is freed. Filters
	// whose deletion is still under way are no longer in the list; their bits are returned by the
	// completion.
	if (sc != nullptr && sc->pic_attr != nullptr && sc->filter_slots != nullptr && (sc->pic_attr->port_caps & GE_PORTCAP_SHARED_SLOTS)) {
		const uint32_t slots = sc->pic_attr->filter_slots;
		for (const struct i802_filter_entry *e = ifd->ifd_filter.root; e != nullptr; e = e->next)
			if (e->index >= 0 && (uint32_t)e->index < slots)
				sc->filter_slots[e->index / 8] &= (uint8_t)~(1u << (e->index % 8));
	}
	i802_filter_free(&ifd->ifd_filter);
}

int if_pfe_ge_foreach_filter(struct ifd_t *ifd, int (*fn)(void *arg, const struct i802_filter_entry *e), void *arg)
{
	struct i802_filter *list = own_list(ifd);
	if (list == nullptr || fn == nullptr)
		return 0;
	// The next pointer is read after fn returns, so fn must not remove or free the entry it is
	// given.
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next)
		if (int r = fn(arg, e))
			return r;
	return 0;
}

namespace {

void epol_op(struct emac_epol_op *o, uint8_t op, uint8_t slot, const struct emac_epol_slot &data)
{
	o->op = op;
	o->slot = slot;
	o->param = data.param;
	// The caller's array is not cleared anywhere, so the padding is set explicitly.
	o->pad = 0;
	o->w1 = data.w1;
	o->w2 = data.w2;
}

} // namespace

int if_pfe_emac_epol_mod(const struct emac_epol_table *old_table, const struct emac_epol_table *new_table,
    struct emac_epol_op ops[EMAC_EPOL_SLOTS])
{
	if (old_table == nullptr && new_table == nullptr)
		return 0;
	// Compares the headers too. If just the headers differ, the loop below runs but finds no
	// operation.
	if (old_table != nullptr && new_table != nullptr && memcmp(old_table, new_table, sizeof(*old_table)) == 0)
		return 0;
	int n = 0;
	// Example: slot 0 has a new w1, slot 1 goes from valid to flags 0 and slot 2 becomes valid.
	// The result is CHANGE 0, DELETE 1, ADD 2 and a return of 3. A slot yields one operation at
	// most, so ops cannot overflow.
	for (uint8_t i = 0; i < EMAC_EPOL_SLOTS; i++) {
		const struct emac_epol_slot *o = old_table != nullptr ? &old_table->slot[i] : nullptr;
		const struct emac_epol_slot *w = new_table != nullptr ? &new_table->slot[i] : nullptr;
		bool was = o != nullptr && (o->flags & 1), is = w != nullptr && (w->flags & 1);
		// A delete carries the old slot's values, the other two operations the new ones. This
		// branch also takes the case of a null w, so the comparison after it can read w.
		if (was && (w == nullptr || w->flags == 0))
			epol_op(&ops[n++], EMAC_EPOL_DELETE, i, *o);
		else if (was && memcmp(o, w, sizeof(*o)) != 0)
			epol_op(&ops[n++], EMAC_EPOL_CHANGE, i, *w);
		else if (!was && is)
			epol_op(&ops[n++], EMAC_EPOL_ADD, i, *w);
	}
	return n;
}

namespace {

int dump_ether_filters;

int if_pfe_ge_dump_filters(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &dump_ether_filters, 0, req);
	// A plain read of the variable ends here; the dump needs a written value.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The index is cut to 16 bits below, so without this limit 0x10001 would dump port 1.
	if (dump_ether_filters <= 0 || dump_ether_filters > 0xffff)
		return 0;
	struct ifd_t *ifd = ifd_get_by_index((uint16_t)dump_ether_filters);
	if (ifd == nullptr || ifd->ifd_media.ifm_type != ETHER_MEDIA || ifd->ifd_filter.root == nullptr)
		return 0;
	filter_dump(&ifd->ifd_filter, false);
	return 0;
}

} // namespace

SYSCTL_PROC(_debug, OID_AUTO, dump_ether_filters, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, if_pfe_ge_dump_filters,
    "I", "");
