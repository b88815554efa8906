// Multilink bundles, the layer common to the multilink kinds: member
// links in the bundle unit's slots, link ids, bundle state from the
// minimum-links rule, bandwidth, keepalive pair, family MTU clamping and
// the links that wait for a bundle that does not exist yet.
//
// No forwarding driver here registers the redundant link-services vector,
// so no bundle device is a redundant one: up and down act on the bundle
// unit alone. This is a master routing engine: link ids are allocated
// here, never taken over from a master.
#include "sys/net/media/if_ml.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_startup.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Runs the life of a bundle unit and its member links. ml_ifd_attach puts the driver's hooks on
// the device and ml_bundle_attach gives a unit its slots; a link then gets an id from the bitmap
// and takes the slot of that id through ml_link_op, directly or by a static binding that also
// holds a next hop. Link state changes recount the up links and move the bundle's up marker and
// hard-down flag, with the driver told at each step. On a replica, ids and next hops come from the
// master's values instead. A tree keyed by bundle name keeps links whose bundle is still to come.
MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_DEVBUF);

// A bit mask, written through the sysctl at the end and tested by ml_debug. MFR bundle devices use
// it too.
int ml_debug_flags;

namespace {

inline constexpr uint8_t LT_PPP = 4, LT_FR = 5, LT_ATM = 8, LT_SERIAL = 17, LT_MLFR = 18;
inline constexpr uint8_t ENC_PPP_FR = 12, ENC_PPP_ATM = 55;
inline constexpr uint32_t IFD_ADMIN_DOWN = 0x4, IFD_LINK_DOWN = 0x8;
// The one address family that ml_iff_mrru_update leaves unclamped.
inline constexpr uint8_t AF_NOCLAMP = 52;

struct ml_bundle *mlb(struct ifl_t *b) { return b != nullptr ? b->ifl_ml : nullptr; }

const struct ml_driver_hooks *hooks_of(struct ifl_t *b)
{
	// Hooks belong to the device and are shared by its units. Once ml_ifd_detach has run this
	// gives null, and calls to the driver quietly stop.
	if (b == nullptr || b->ifl_dev == nullptr || b->ifl_dev->ifd_ml == nullptr)
		return nullptr;
	return b->ifl_dev->ifd_ml->hooks;
}

// Returns 0 both when the driver agrees and when it has no such hook; *present tells the two
// apart.
int call_bundle_op(struct ifl_t *b, int op, bool *present)
{
	const struct ml_driver_hooks *h = hooks_of(b);
	*present = h != nullptr && h->bundle_op != nullptr;
	return *present ? h->bundle_op(b, op) : 0;
}

int call_link_op(struct ifl_t *b, int op, int id, bool *present = nullptr)
{
	const struct ml_driver_hooks *h = hooks_of(b);
	bool p = h != nullptr && h->link_op != nullptr;
	if (present != nullptr)
		*present = p;
	return p ? h->link_op(b, op, id) : 0;
}

void call_slot_op(struct ifl_t *b, int id, int op)
{
	const struct ml_driver_hooks *h = hooks_of(b);
	if (h != nullptr && h->slot_op != nullptr)
		h->slot_op(b, id, op);
}

const char *dname(const struct ifl_t *l)
{
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "NONE";
}

bool link_is_up(struct ifl_t *link)
{
	// Null is accepted so that callers can pass the result of an index lookup directly: a slot
	// whose link has gone counts as down.
	if (link == nullptr)
		return false;
	if (is_mlfr_link_ifl(link))
		return (fr_ifl_of(link)->fr_ml.fr_lflags & FR_LF_UP) != 0;
	struct uppp_ifl *u = uppp_ifl_of(link);
	return is_mlppp_link_ifl(link) && u != nullptr && (u->pp_lflags & PP_BUNDLE_ACTIVE);
}

// The id is kept in the link's own record, in a different place for each kind. -1 means the link
// has none.
int link_id_of(struct ifl_t *link)
{
	if (is_mlfr_link_ifl(link))
		return fr_ifl_of(link)->fr_ml.link_id;
	struct uppp_ifl *u = uppp_ifl_of(link);
	return u != nullptr ? u->ml_link_index : -1;
}

// A member under link-state replication counts its bandwidth only while
// it is the active one of its pair.
bool lsrha(const struct ifl_t *link) { return is_mlfr_lsrha_link(link); }

// Id 11 is byte 1, bit 3. There is no range check here, so callers must have checked the id first.
bool bit_test(const struct ml_bundle *b, int id) { return (b->link_bits[id / 8] >> (id % 8)) & 1; }
void bit_set(struct ml_bundle *b, int id) { b->link_bits[id / 8] |= uint8_t(1u << (id % 8)); }
void bit_clear(struct ml_bundle *b, int id) { b->link_bits[id / 8] &= uint8_t(~(1u << (id % 8))); }

} // namespace

int ml_debug(int mask) { return ml_debug_flags & mask; }

int ml_ifd_attach(struct ifd_t *ifd, const struct ml_driver_hooks *hooks, uint16_t max_links)
{
	// Slots and bitmap have a fixed size, so a larger limit is refused instead of being cut.
	// Calling again on an attached device only updates hooks and limit.
	if (ifd == nullptr || max_links > ML_MAX_LINKS)
		return EINVAL;
	if (ifd->ifd_ml == nullptr) {
		ifd->ifd_ml = static_cast<struct ml_ifd *>(malloc(sizeof(struct ml_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (ifd->ifd_ml == nullptr)
			return ENOMEM;
	}
	ifd->ifd_ml->hooks = hooks;
	ifd->ifd_ml->max_links = max_links;
	return 0;
}

void ml_ifd_detach(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_ml == nullptr)
		return;
	free(ifd->ifd_ml, M_DEVBUF);
	ifd->ifd_ml = nullptr;
}

// Takes MLPPP and MLFR units only, since MFR bundles keep their state on the device. A unit that
// already has state is left unchanged and 0 is returned.
int ml_bundle_attach(struct ifl_t *ifl)
{
	if (ifl == nullptr || (ifl->ifl_encaps != ML_ENCAPS_MLPPP && ifl->ifl_encaps != ML_ENCAPS_MLFR))
		return EINVAL;
	if (ifl->ifl_ml != nullptr)
		return 0;
	auto *b = static_cast<struct ml_bundle *>(malloc(sizeof(struct ml_bundle), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOMEM;
	// The same pair that ml_update_bundle_ka falls back to without links, so an empty bundle
	// causes no keepalive change message.
	b->ka_interval = 10;
	b->ka_count = 3;
	// Points into the structure itself, so the structure must not be copied or moved.
	b->link_bits = b->link_bits_store;
	b->bundle_type = ifl->ifl_encaps == ML_ENCAPS_MLPPP ? ML_BUNDLE_MLPPP : ML_BUNDLE_MLFR;
	// Taken from the device once, at attach. The family clamps below work from this value.
	b->link_mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	ifl->ifl_ml = b;
	return 0;
}

void ml_bundle_detach(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_ml == nullptr)
		return;
	// Links still joined leave first: none keeps a mark or a slot of a
	// bundle that is gone.
	ml_detach_bundle_from_links(ifl);
	ml_walk_links(ifl->ifl_ml->slots, ML_OP_DELETE, 0);
	// Empties what the two passes above may leave, such as an MLPPP link that fills a slot without
	// carrying PP_BUNDLED, which ml_walk_links skips.
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		struct ifl_t *l = ifl->ifl_ml->slots[i].ifl_index != 0 ? ifl_get_by_index(ifl->ifl_ml->slots[i].ifl_index) : nullptr;
		if (l != nullptr)
			(void)ml_link_op(ifl, l->ifl_index, ML_OP_DELETE);
	}
	// next hops of ids whose links went without unbinding
	for (auto *&nh : ifl->ifl_ml->link_nh)
		if (nh != nullptr) {
			rnh_detach(nh);
			nh = nullptr;
		}
	free(ifl->ifl_ml, M_IFLOGICAL);
	ifl->ifl_ml = nullptr;
}

struct ml_bundle *ml_bundle_of(const struct ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_ml : nullptr; }

// True for MFR encapsulation as well, although ml_bundle_attach refuses it, so a true answer does
// not promise that ifl_ml is set.
bool is_ml_bundle_ifl(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_encaps == ML_ENCAPS_MLPPP || ifl->ifl_encaps == ML_ENCAPS_MLFR ||
				  ifl->ifl_encaps == ML_ENCAPS_MFR);
}

bool is_mlppp_bundle_ifl(const struct ifl_t *ifl) { return ifl != nullptr && ifl->ifl_encaps == ML_ENCAPS_MLPPP; }

// Link types 45 and 56 carry a multilink-configured flag no unit here
// can set, so they are never links.
bool is_mlppp_link_ifl(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_uppp == nullptr)
		return false;
	switch (ifl->ifl_dev->ifd_media.ifm_link) {
	case LT_PPP:
	case LT_SERIAL:
		return true;
	// On frame relay devices only a unit with PPP encapsulation qualifies; on a PPP or serial
	// device the device type alone is enough.
	case LT_FR:
	case LT_MLFR:
		return ifl->ifl_encaps == ENC_PPP_FR;
	case LT_ATM:
		return ifl->ifl_encaps == ENC_PPP_ATM;
	default:
		return false;
	}
}

// Negotiated differs only on link types 45 and 56, which are never links here.
bool is_mlppp_link_ifl_negotiated(const struct ifl_t *ifl) { return is_mlppp_link_ifl(ifl); }

// An MLPPP bundle takes only MLPPP links and an MLFR bundle only MLFR links; the kinds never mix.
bool ml_encap_ok(const struct ifl_t *bundle, const struct ifl_t *link)
{
	if (bundle == nullptr)
		return false;
	return (bundle->ifl_encaps == ML_ENCAPS_MLPPP && is_mlppp_link_ifl(link)) ||
	       (bundle->ifl_encaps == ML_ENCAPS_MLFR && is_mlfr_link_ifl(link));
}

bool is_ml_link_ifl(const struct ifl_t *ifl)
{
	return is_mlppp_link_ifl(ifl) || is_mlfr_link_ifl(ifl);
}

int ml_get_max_links(struct ifl_t *bundle)
{
	// 0 for a device without multilink state, which makes id allocation fail instead of reading a
	// missing limit.
	if (bundle == nullptr || bundle->ifl_dev == nullptr || bundle->ifl_dev->ifd_ml == nullptr)
		return 0;
	return bundle->ifl_dev->ifd_ml->max_links;
}

int ml_ifd_supports_static_bundling(struct ifd_t *ifd)
{
	// An MFR bundle device keeps this bit in its own structure, so it is asked there; other
	// devices keep it in ifd_ml.
	if (is_mfr_bundle_ifd(ifd))
		return mfr_mb_of(ifd) != nullptr ? mfr_mb_of(ifd)->static_flags & 1 : 0;
	return ifd != nullptr && ifd->ifd_ml != nullptr ? ifd->ifd_ml->static_flags & 1 : 0;
}

// Returns 0 or -1. Index 0 marks a free slot and is refused before the search. id may be null when
// only membership matters, as in the duplicate check of ml_link_op.
int ml_get_lindex(struct ifl_t *bundle, uint32_t link_index, int *id)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr || link_index == 0)
		return -1;
	for (int i = 0; i < ML_MAX_LINKS; i++)
		if (b->slots[i].ifl_index == link_index) {
			if (id != nullptr)
				*id = i;
			return 0;
		}
	return -1;
}

int ml_link_present(struct ifl_t *bundle)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return 0;
	for (const auto &s : b->slots)
		if (s.ifl_index != 0)
			return 1;
	return 0;
}

// Up links are read from the links themselves, so a link's flag has to be changed before this is
// asked.
int ml_min_links_up(struct ifl_t *bundle)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return 0;
	int n = 0;
	for (const auto &s : b->slots) {
		if (s.ifl_index == 0 || !link_is_up(ifl_get_by_index(s.ifl_index)))
			continue;
		// Tested only after a link was counted, so a minimum of 0 behaves like 1: a bundle without
		// up links never passes.
		if (++n >= b->min_links)
			return 1;
	}
	return 0;
}

// Repeats one operation for each up link, used when the bundle itself rises or falls. A failed
// message is logged and the rest still go out.
void ml_send_link_op_msg(struct ifl_t *bundle, int op)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return;
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		if (b->slots[i].ifl_index == 0 || !link_is_up(ifl_get_by_index(b->slots[i].ifl_index)))
			continue;
		if (call_link_op(bundle, op, b->slots[i].link_id) != 0)
			log(LOG_ERR, "%s.%d: link[%d] %s message failed", dname(bundle), (int)bundle->ifl_subunit,
			    b->slots[i].link_id, op == ML_LINK_UP ? "UP" : "DOWN");
	}
}

void ml_update_bundle_bandwidth(struct ifl_t *bundle, struct ifl_t *link, int op, int is_static)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr || link == nullptr)
		return;
	// A link's bandwidth must be counted once. Static bundles count it when the link changes state
	// (ml_linkstate_op passes 1) and others when it joins or leaves (ml_link_op passes 0), so the
	// call of the wrong kind stops here.
	int st = (b->bundle_type == ML_BUNDLE_MLPPP || b->bundle_type == ML_BUNDLE_MLFR) &&
		 link->ifl_encaps != ENC_PPP_ATM && ml_ifd_supports_static_bundling(bundle->ifl_dev);
	if (st != (is_static != 0))
		return;
	if (op == ML_OP_ADD)
		bundle->ifl_bandwidth += link->ifl_bandwidth;
	else if (bundle->ifl_bandwidth != 0)
		bundle->ifl_bandwidth -= link->ifl_bandwidth;
	log(LOG_DEBUG, "%s: bundle %s.%d, link %s, bbw %llu, lbw %llu, op %s", __func__, dname(bundle),
	    (int)bundle->ifl_subunit, dname(link), (unsigned long long)bundle->ifl_bandwidth,
	    (unsigned long long)link->ifl_bandwidth, op == ML_OP_ADD ? "ADD" : "DELETE");
	// Only a redundant device's new bandwidth is announced here; for a plain bundle the sum just
	// changes.
	if (ml_is_rlsq_ifd(bundle->ifl_dev))
		ifl_change(bundle, 0x40);
}

// The bundle takes the pair of the up MLPPP link that is slowest to declare a peer dead, so it
// never gives up before that link does.
void ml_update_bundle_ka(struct ifl_t *bundle)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return;
	uint16_t iv = 10;
	uint8_t cnt = 3;
	uint32_t best = 0;
	bool found = false;
	for (const auto &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		struct uppp_ifl *u = uppp_ifl_of(l);
		if (!link_is_up(l) || !is_mlppp_link_ifl(l) || u == nullptr)
			continue;
		uint32_t prod = uint32_t(u->ka_interval) * u->ka_down_count;
		// The largest product of interval and count wins, and its two values are kept together: 10
		// x 3 = 30 loses to 5 x 7 = 35, giving (5, 7). On a tie the lower slot stays.
		if (!found || prod > best) {
			found = true;
			best = prod;
			iv = u->ka_interval;
			cnt = u->ka_down_count;
		}
	}
	// Without a change the driver is not called, as this runs on every switchover and on some
	// removals.
	if (iv == b->ka_interval && cnt == b->ka_count)
		return;
	log(LOG_DEBUG, "%s: Issuing keepalive change to bundle %s.%u, from(%u, %u) to (%u, %u)", __func__,
	    dname(bundle), bundle->ifl_subunit, b->ka_interval, b->ka_count, iv, cnt);
	b->ka_interval = iv;
	b->ka_count = cnt;
	bool p;
	(void)call_bundle_op(bundle, ML_BUNDLE_CHANGE, &p);
}

namespace {

const char *down_reason(uint32_t reason, bool link_too)
{
	switch (reason) {
	case ML_DOWN_HARD: return "hard down";
	case ML_DOWN_CFG: return "down";
	case ML_DOWN_ADMIN: return "admin down";
	case ML_DOWN_LINK: return link_too ? "link down" : "unknown";
	default: return "unknown";
	}
}

// The unit's own down bit and bundle-up marker: the change flags to report.
uint32_t down_bits(struct ifl_t *ifl, uint32_t reason)
{
	struct ml_bundle *b = mlb(ifl);
	// Bit 1 reports a flags change and is set only if the unit was not down before. Bit 0x10
	// reports the up marker, so a first hard-down gives 0x11 and a configured-down unit going hard
	// down gives 0x10.
	uint32_t what = (ifl->ifl_flags & (ML_DOWN_HARD | ML_DOWN_CFG | ML_DOWN_LINK)) == 0 ? 1 : 0;
	if (reason == ML_DOWN_HARD) {
		if (b != nullptr)
			b->up = 0;
		what |= 0x10;
	}
	// A bundle with drv_attach does not take the hard-down flag: its state shows only in the up
	// marker.
	if (!(reason == ML_DOWN_HARD && b != nullptr && b->drv_attach != nullptr))
		ifl->ifl_flags |= reason;
	return what;
}

uint32_t up_bits(struct ifl_t *ifl, uint32_t reason)
{
	struct ml_bundle *b = mlb(ifl);
	ifl->ifl_flags &= ~reason;
	// Looks at the flags after clearing. While another of these two reasons remains, bit 1 is
	// withheld, because the unit is still down.
	uint32_t what = (ifl->ifl_flags & (ML_DOWN_HARD | ML_DOWN_CFG)) == 0 ? 1 : 0;
	if (reason == ML_DOWN_HARD) {
		if (b != nullptr)
			b->up = 1;
		what |= 0x10;
	}
	return what;
}

// A redundant bundle unit's members first, then the unit itself.
void each_member(struct ifl_t *bundle, uint32_t reason, void (*fn)(struct ifl_t *, uint32_t))
{
	if (ml_rlsq_vector->member_ifl == nullptr)
		return;
	// member_ifl moves the index on at each call, starting from -1. The bundle itself is skipped
	// because the caller handles it after its members.
	int index = -1;
	// a member list never holds more units than there are ids
	for (int n = 0; n < 0x10000; n++) {
		struct ifl_t *m = ml_rlsq_vector->member_ifl(bundle, &index);
		if (m == nullptr)
			break;
		if (m != bundle)
			fn(m, reason);
	}
}

} // namespace

// While this is null no device is redundant, and every up or down takes the plain path in
// reason_op.
const struct ml_rlsq_apis *ml_rlsq_vector;

bool ml_is_rlsq_ifd(const struct ifd_t *ifd)
{
	return ifd != nullptr && ml_rlsq_vector != nullptr && ml_rlsq_vector->is_rlsq_ifd != nullptr &&
	       ml_rlsq_vector->is_rlsq_ifd(ifd);
}

void ml_down_child(struct ifl_t *ifl, uint32_t reason)
{
	if (ifl == nullptr)
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	log(LOG_DEBUG, "ML_DOWN --> %s.%u: ml (flags were 0x%x) %s ifdev flags = 0x%x.", dname(ifl), ifl->ifl_subunit,
	    ifl->ifl_flags, down_reason(reason, true), ifd != nullptr ? ifd->ifd_flags : 0);
	// An administratively down device hides every other reason, so nothing is recorded or
	// announced for the unit.
	if (ifd != nullptr && (ifd->ifd_flags & IFD_ADMIN_DOWN))
		return;
	// A link-down reason is kept on the device, not on the unit, and only if none of the device's
	// down bits is set yet; a device already down is not announced twice.
	if (reason == ML_DOWN_LINK) {
		if (ifd != nullptr && (ifd->ifd_flags & (0x1 | 0x2 | 0x8)) == 0) {
			ifd->ifd_flags |= IFD_LINK_DOWN;
			ifd_change(ifd, 2);
		}
	} else if (uint32_t what = down_bits(ifl, reason); what != 0) {
		ifl_change(ifl, what);
	}
}

void ml_down_rlsq(struct ifl_t *ifl, uint32_t reason)
{
	// A redundant unit has no link-down state of its own: that reason goes only to its members,
	// through ml_down_child.
	if (ifl == nullptr || reason == ML_DOWN_LINK)
		return;
	log(LOG_NOTICE, "ML Bundle DOWN: %s.%u:Reason: %s ", dname(ifl), ifl->ifl_subunit, down_reason(reason, false));
	if (uint32_t what = down_bits(ifl, reason); what != 0)
		ifl_change(ifl, what);
}

void ml_up_child(struct ifl_t *ifl, uint32_t reason)
{
	if (ifl == nullptr)
		return;
	struct ifd_t *ifd = ifl->ifl_dev;
	log(LOG_DEBUG, "ML_UP --> %s.%u: 0x%x (flags were 0x%x) up.", dname(ifl), ifl->ifl_subunit, reason,
	    ifl->ifl_flags);
	if (reason == ML_DOWN_LINK) {
		if (ifd != nullptr) {
			// The bit is cleared in any case, but the change is announced only if neither of the
			// other two device down bits keeps it down.
			ifd->ifd_flags &= ~IFD_LINK_DOWN;
			if ((ifd->ifd_flags & (0x1 | 0x2)) == 0)
				ifd_change(ifd, 2);
		}
		return;
	}
	if (uint32_t what = up_bits(ifl, reason); what != 0)
		ifl_change(ifl, what);
}

void ml_up_rlsq(struct ifl_t *ifl, uint32_t reason)
{
	if (ifl == nullptr || reason == ML_DOWN_LINK)
		return;
	log(LOG_NOTICE, "ML Bundle UP: %s.%u ", dname(ifl), ifl->ifl_subunit);
	if (uint32_t what = up_bits(ifl, reason); what != 0)
		ifl_change(ifl, what);
}

namespace {

// A plain bundle's unit alone; a redundant one's members, then its unit.
void reason_op(struct ifl_t *bundle, uint32_t reason, void (*child)(struct ifl_t *, uint32_t),
    void (*rlsq)(struct ifl_t *, uint32_t))
{
	// child and rlsq are passed as a pair, so ml_down and ml_up share the same walk and order.
	if (mlb(bundle) == nullptr)
		return;
	if (!ml_is_rlsq_ifd(bundle->ifl_dev)) {
		child(bundle, reason);
		return;
	}
	each_member(bundle, reason, child);
	rlsq(bundle, reason);
}

} // namespace

void ml_down(struct ifl_t *bundle, uint32_t reason) { reason_op(bundle, reason, ml_down_child, ml_down_rlsq); }
void ml_up(struct ifl_t *bundle, uint32_t reason) { reason_op(bundle, reason, ml_up_child, ml_up_rlsq); }

// Frees a slot and takes the bundle down if that breaks the minimum. ml_link_op uses it both to
// remove a link and to undo an add that the driver refused.
void ml_link_op_delete(struct ifl_t *bundle, int id)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr || id < 0 || id >= ML_MAX_LINKS)
		return;
	// Cleared first, so that the recount in the next test no longer sees the leaving link. The
	// other fields of the slot stay.
	b->slots[id].ifl_index = 0;
	const struct ml_driver_hooks *h = hooks_of(bundle);
	// Nothing more to do if the bundle was not up, if the remaining links still meet the minimum,
	// or if the driver takes no bundle messages.
	if (!b->up || (ml_link_present(bundle) && ml_min_links_up(bundle)) || h == nullptr || h->bundle_op == nullptr)
		return;
	ml_update_bundle_ka(bundle);
	ml_send_link_op_msg(bundle, ML_LINK_DOWN);
	if (h->bundle_op(bundle, ML_BUNDLE_DOWN) != 0) {
		log(LOG_ERR, "%s.%d: bundle-down message failed", dname(bundle), (int)bundle->ifl_subunit);
		return;
	}
	// The marker falls only after the driver accepted the message; on a failure the bundle stays
	// marked up.
	b->up = 0;
	// Same rule as in down_bits: with drv_attach only the marker change is reported (0x10),
	// otherwise the hard-down flag goes with it (0x11).
	if (b->drv_attach == nullptr) {
		bundle->ifl_flags |= ML_DOWN_HARD;
		ifl_change(bundle, 0x11);
	} else {
		ifl_change(bundle, 0x10);
	}
}

// ML_OP_ADD puts a link into the slot of the id it already has; ML_OP_DELETE finds the slot by
// interface index. The id must therefore be assigned before an add, but a delete works even after
// the link has lost it.
int ml_link_op(struct ifl_t *bundle, uint32_t link_index, int op)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return EINVAL;
	struct ifl_t *link = link_index != 0 ? ifl_get_by_index(link_index) : nullptr;
	if (op == ML_OP_DELETE) {
		struct uppp_ifl *u = uppp_ifl_of(link);
		if (u != nullptr)
			u->bundle_ref = nullptr;
		int id;
		// A link that has gone and has no slot is already removed, so that is success; a link that
		// exists but is not a member is an error.
		if (ml_get_lindex(bundle, link_index, &id) != 0) {
			if (link != nullptr) {
				log(LOG_ERR, "%s.%d: could not find link index for %s", dname(bundle),
				    (int)bundle->ifl_subunit, dname(link));
				return ENOENT;
			}
			return 0;
		}
		b->flags &= ~ML_BF_COMPDEV;
		// The driver hears of the removal while the slot is still filled. If it fails, the slot is
		// freed all the same and the error is returned at the end.
		int e = call_link_op(bundle, ML_LINK_DELETE, id);
		if (e != 0)
			log(LOG_ERR, "%s.%d: link[%d] delete message failed", dname(bundle), (int)bundle->ifl_subunit,
			    id);
		call_slot_op(bundle, id, ML_OP_DELETE);
		ml_link_op_delete(bundle, id);
		// A member under link-state replication is taken off only if it is the active one of its
		// pair, since only that one was counted.
		if (link != nullptr && bundle->ifl_bandwidth != 0 && (!lsrha(link) || ifl_redundancy_is_active(link)))
			ml_update_bundle_bandwidth(bundle, link, ML_OP_DELETE, 0);
		return e;
	}
	if (op != ML_OP_ADD)
		return EINVAL;
	if (ml_get_lindex(bundle, link_index, nullptr) == 0)
		return EEXIST;
	if (link == nullptr)
		return ENOENT;
	if (!is_mlppp_link_ifl(link) && !is_mlfr_link_ifl(link)) {
		log(LOG_ERR, "%s.%u invalid link %s.%u", dname(bundle), bundle->ifl_subunit, dname(link),
		    link->ifl_subunit);
		// The wrong kind of link is logged but reported as success, so a return of 0 does not
		// prove that the link has joined.
		return 0;
	}
	int id = link_id_of(link);
	// The id indexes the slots: one the link never got, or one past the
	// table, has no slot.
	if (id < 0 || id >= ML_MAX_LINKS || b->slots[id].ifl_index != 0)
		return ENOENT;
	bool p = false;
	const struct ml_driver_hooks *h = hooks_of(bundle);
	// The new link is not in its slot yet, so this counts only earlier members. It raises a bundle
	// whose links came up before the driver could be told.
	if (!b->up && ml_min_links_up(bundle) && h != nullptr && h->bundle_op != nullptr) {
		int e = h->bundle_op(bundle, ML_BUNDLE_UP);
		if (e != 0) {
			log(LOG_ERR, "%s.%d: bundle-up message failed", dname(bundle), (int)bundle->ifl_subunit);
			return e;
		}
		uint32_t mtu = link->ifl_dev != nullptr ? link->ifl_dev->ifd_media.ifm_mtu : 1504;
		bundle->ifl_flags &= ~ML_DOWN_HARD;
		b->up = 1;
		ifl_change(bundle, 0x11);
		ml_send_link_op_msg(bundle, ML_LINK_UP);
		// An MTU too small for the bundle's packets sets an internal fragment size. With link_mtu
		// 1504, an MTU of 1500 and no configured threshold, 1500 < 1512 holds, (1500 - 12) / 128
		// is 11, and 64 x 11 gives 704. A configured threshold that already fits the link prevents
		// this.
		if (mtu < b->link_mtu + 8 && (b->frag_threshold == 0 || mtu < uint32_t(b->frag_threshold) + 12)) {
			b->int_frag_threshold = uint16_t(64 * ((mtu - 12) / 128));
			e = call_bundle_op(bundle, ML_BUNDLE_CHANGE, &p);
			if (e != 0) {
				log(LOG_ERR, "%s.%d: bundle change message failed", dname(bundle),
				    (int)bundle->ifl_subunit);
				return e;
			}
			log(LOG_DEBUG, "%s.%d: frag-threshold internally changed to %d", dname(bundle),
			    (int)bundle->ifl_subunit, b->int_frag_threshold);
		}
	}
	struct uppp_ifl *u = uppp_ifl_of(link);
	const bool comp_dev = u != nullptr && u->ml_bundle_comp &&
	    ((link->ifl_dev != nullptr && link->ifl_dev->ifd_media.ifm_link == LT_SERIAL) || link->ifl_encaps == ENC_PPP_FR);
	if (comp_dev) {
		// Checked before the slot is filled, so a refused link leaves no entry behind.
		if (b->comp_dev_count > 1) {
			log(LOG_ERR, "%s.%d: link[%d] attempting to add more than 1 link to comp-dev", dname(bundle),
			    (int)bundle->ifl_subunit, id);
			return EMLINK;
		}
		b->flags |= ML_BF_COMPDEV;
	}
	call_slot_op(bundle, id, ML_OP_ADD);
	// The slot is filled before ML_LINK_ADD is sent, so the driver can look the link up by its id.
	// If the driver refuses, ml_link_op_delete empties it again.
	b->slots[id].ifl_index = link_index;
	b->slots[id].link_id = uint8_t(id);
	int e = call_link_op(bundle, ML_LINK_ADD, id);
	if (e != 0) {
		log(LOG_ERR, "%s.%d: link[%d] add message failed", dname(bundle), (int)bundle->ifl_subunit, id);
		ml_link_op_delete(bundle, id);
		return e;
	}
	ifl_change(link, 0x82);
	// Replicated members are not added here, because both of a pair may join while only the active
	// one counts.
	if (!lsrha(link))
		ml_update_bundle_bandwidth(bundle, link, ML_OP_ADD, 0);
	if (u != nullptr)
		u->bundle_ref = nullptr;   // the back-pointer is for MFR bundle devices only
	return 0;
}

// If the bundle is already up, only this link is announced. Otherwise the link may be the one that
// completes the minimum; then the bundle is announced first and all up links after it, this one
// included.
int ml_linkstate_up(struct ifl_t *bundle, int id)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return EINVAL;
	bool lp;
	if (b->up) {
		int e = call_link_op(bundle, ML_LINK_UP, id, &lp);
		if (lp && e != 0)
			log(LOG_ERR, "%s.%d: link[%d] UP message failed", dname(bundle), (int)bundle->ifl_subunit, id);
		return e;
	}
	if (!ml_min_links_up(bundle))
		return 0;
	// Flags and marker are raised before the driver is asked and put back by ml_down if it
	// refuses.
	ml_up(bundle, ML_DOWN_HARD);
	bool p;
	int e = call_bundle_op(bundle, ML_BUNDLE_UP, &p);
	// Without a bundle hook there is nobody to tell: the bundle stays up and no link messages
	// follow.
	if (!p)
		return 0;
	if (e != 0) {
		ml_down(bundle, ML_DOWN_HARD);
		log(LOG_ERR, "%s.%d: bundle-up message failed", dname(bundle), (int)bundle->ifl_subunit);
		return e;
	}
	ml_send_link_op_msg(bundle, ML_LINK_UP);
	return 0;
}

// The reverse order of going up: first this link, then the links still up, then the bundle. The
// link's own up flag must be clear before the call, because the recount reads it. Only the error
// of this link's message is returned.
int ml_linkstate_down(struct ifl_t *bundle, int id)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return EINVAL;
	bool lp;
	int e = call_link_op(bundle, ML_LINK_DOWN, id, &lp);
	if (lp && e != 0)
		log(LOG_ERR, "%s.%d: link[%d] DOWN message failed", dname(bundle), (int)bundle->ifl_subunit, id);
	if (b->up && !ml_min_links_up(bundle)) {
		ml_send_link_op_msg(bundle, ML_LINK_DOWN);
		ml_down(bundle, ML_DOWN_HARD);
		bool p;
		if (call_bundle_op(bundle, ML_BUNDLE_DOWN, &p) != 0)
			log(LOG_ERR, "%s.%d: bundle-down message failed", dname(bundle), (int)bundle->ifl_subunit);
	}
	return e;
}

namespace {

// A member's state change and the bandwidth following it, as the bundle is
// static or not; the keepalives after it on a switchover.
int linkstate_op(struct ifl_t *bundle, uint32_t link_index, int op, int is_static, bool ka)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return EINVAL;
	struct ifl_t *link = ifl_get_by_index(link_index);
	int id;
	if (ml_get_lindex(bundle, link_index, &id) != 0) {
		if (link != nullptr)
			log(LOG_ERR, "%s.%d: could not find link index for %s", dname(bundle), (int)bundle->ifl_subunit,
			    dname(link));
		return ENOENT;
	}
	int e;
	// Anything other than ML_LINK_UP is handled as down.
	if (op == ML_LINK_UP) {
		e = ml_linkstate_up(bundle, id);
		// Bandwidth is added only if going up succeeded but taken off whatever the driver
		// answered, as a down link carries nothing in either case.
		if (e == 0)
			ml_update_bundle_bandwidth(bundle, link, ML_OP_ADD, is_static);
	} else {
		e = ml_linkstate_down(bundle, id);
		ml_update_bundle_bandwidth(bundle, link, ML_OP_DELETE, is_static);
	}
	// On a switchover the active link may have other keepalive values, so the bundle's pair is
	// worked out again after the state change.
	if (ka)
		ml_update_bundle_ka(bundle);
	return e;
}

} // namespace

int ml_linkstate_op(struct ifl_t *bundle, uint32_t link_index, int op) { return linkstate_op(bundle, link_index, op, 1, false); }

// The same on a switchover: the bandwidth follows for static bundles when
// the link's flags stayed, for dynamic ones when they changed.
int ml_sw_linkstate_op(struct ifl_t *bundle, uint32_t link_index, int op, int changed)
{
	return linkstate_op(bundle, link_index, op, changed ? 0 : 1, true);
}

void ml_sympathetic_change(struct ifl_t *bundle, int up)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return;
	for (const auto &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		if (is_mlppp_link_ifl(l))
			mlppp_sympathetic_change(l, up);
		else if (is_mlfr_link_ifl(l))
			mlfr_sympathetic_change(l, up);
	}
}

// Every member of the slots: MLPPP links leave the bundle unless kept,
// MLFR links get the operation.
void ml_walk_links(struct ml_link_slot *slots, int op, int keep)
{
	if (slots == nullptr)
		return;
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		struct ifl_t *l = slots[i].ifl_index != 0 ? ifl_get_by_index(slots[i].ifl_index) : nullptr;
		if (l == nullptr)
			continue;
		struct uppp_ifl *u = uppp_ifl_of(l);
		if (is_mlppp_link_ifl(l) && u != nullptr && (u->pp_lflags & PP_BUNDLED)) {
			if (!keep) {
				(void)uppp_link_op(l, ML_OP_DELETE);
				// With the mark gone, a second walk passes this link by.
				u->pp_lflags &= uint8_t(~PP_BUNDLED);
			}
		} else if (is_mlfr_link_ifl(l)) {
			(void)mlfr_link_op(l, op);
		}
	}
}

// index is the next hop id to use: ml_static_bind passes the master's on a replica, so both sides
// agree, and 0 otherwise.
struct rnh_t *ml_link_nh_alloc(struct ifl_t *bundle, uint32_t index)
{
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return nullptr;
	nh->rnh_type = RNH_UNICAST;
	// the engines forward over it (so they are given it); the host never
	// sends through it
	nh->rnh_pfe = 1;
	nh->rnh_output = ifoutput_discard;
	nh->rnh_ifl_index = bundle != nullptr ? bundle->ifl_index : 0;
	// A next hop that could not be attached is unknown to anyone else, so it is freed directly and
	// not detached.
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return nullptr;
	}
	return nh;
}

void ml_link_nh_ref(struct rnh_t *nh, const char *name, int id)
{
	// The count logged is the one before the new reference is taken.
	log(LOG_DEBUG, "INCR: %s: index %d, refcnt %d", name, id, (int)nh->rnh_refcnt);
	(void)rnh_ref_take(nh);
}

// Returns what is left. A count of 0 is not dropped again, so an extra call cannot take it below
// zero.
uint32_t ml_link_nh_unref(struct rnh_t *nh, const char *name, int id)
{
	if (nh->rnh_refcnt != 0) {
		log(LOG_DEBUG, "DECR %s: index %d, refcnt %d", name, id, (int)nh->rnh_refcnt);
		rnh_ref_drop(nh);
	}
	return nh->rnh_refcnt;
}

namespace {

// The id's next hop goes with its last binding; an id the master still
// replicates gives its bit back now.
void link_nh_release(struct ml_bundle *b, int id)
{
	struct rnh_t *nh = b->link_nh[id];
	// Other bindings of the same id keep the next hop alive; only the last one to go removes it.
	if (nh == nullptr || nh->rnh_refcnt != 0)
		return;
	log(LOG_DEBUG, "%s: Freed rnh[%d] with %d", "ml_handle_static_bundling", id, (int)nh->rnh_refcnt);
	b->link_nh[id] = nullptr;
	b->slots[id].nh_index = 0;
	rnh_detach(nh);
	// ml_iff_link_bitstring_op left this bit set when the link was deleted, so that the id could
	// not be reused while its next hop was bound. Now it can.
	if (b->slots[id].replicated) {
		bit_clear(b, id);
		b->slots[id].replicated = 0;
	}
}

bool ml_down_bits(uint32_t flags) { return (flags & (0x1 | 0x2 | 0x8)) != 0; }

} // namespace

// Works through pointers into the link's own record, so PPP and frame relay links share it. It
// returns 0 also when it declined to bind, so callers must look at the bound flag afterwards.
int ml_static_bind(struct ifl_t *bundle, struct ifl_t *link, const struct ml_static_link *sl, bool mark_first,
    const char *who)
{
	struct ml_bundle *b = mlb(bundle);
	const int id = *sl->link_id;
	if (b == nullptr || id < 0 || id >= ML_MAX_LINKS || (*sl->flags & sl->bound))
		return 0;
	if (if_platform()->is_rep) {
		// A replica binds only with the next hop received from the master, and only if the
		// bundle's index and generation match. A bundle deleted and made again under the same
		// index has another generation and is skipped.
		if (*sl->nh_index == 0)
			return 0;
		if (*sl->bundle_idx != bundle->ifl_index || *sl->bundle_gen != bundle->ifl_gen) {
			log(LOG_DEBUG, "%s: from bundle: ml-ifl idx %d, generation %d\n\t\tfrom link: ml-ifl idx %d, generation %d",
			    who, (int)bundle->ifl_index, (int)bundle->ifl_gen, (int)*sl->bundle_idx, (int)*sl->bundle_gen);
			log(LOG_DEBUG, "\t\tskipping static bundling due to mismatch");
			return 0;
		}
	}
	// The id is usually reserved already. It is counted only if its bit was clear, which keeps
	// cur_links from counting a link twice.
	if (!bit_test(b, id)) {
		bit_set(b, id);
		b->cur_links++;
	}
	// With mark_first the link stays marked even if the allocation below fails, so the mark alone
	// does not prove that it holds a next hop.
	if (mark_first)
		*sl->flags |= sl->bound;
	// One next hop serves the id: a later binding of the same id reuses it and only adds a
	// reference.
	if (b->link_nh[id] == nullptr) {
		struct rnh_t *nh = ml_link_nh_alloc(bundle, if_platform()->is_rep ? *sl->nh_index : 0);
		if (nh == nullptr) {
			log(LOG_CRIT, "%s:Link Nexthop allocation failed", who);
			return ENOMEM;
		}
		b->link_nh[id] = nh;
		b->slots[id].nh_index = nh->rnh_index;
	}
	*sl->flags |= sl->bound;
	// An index already in the link's record is kept, which on a replica is the master's.
	if (*sl->nh_index == 0)
		*sl->nh_index = b->link_nh[id]->rnh_index;
	// One reference per binding, given back by ml_static_unbind.
	ml_link_nh_ref(b->link_nh[id], dname(link), id);
	return 0;
}

void ml_static_unbind(struct ifl_t *bundle, const struct ifl_t *link, const struct ml_static_link *sl)
{
	struct ml_bundle *b = mlb(bundle);
	// Read first, because the link's id is reset to -1 at the end.
	const int id = *sl->link_id;
	// Only a bound link holds a reference, so a repeated unbind changes nothing.
	if (!(*sl->flags & sl->bound))
		return;
	// a bundle that went took its next hops along: only the mark is left
	if (b != nullptr && id >= 0 && id < ML_MAX_LINKS)
		if (struct rnh_t *nh = b->link_nh[id]; nh != nullptr) {
			(void)ml_link_nh_unref(nh, dname(link), id);
			link_nh_release(b, id);
		}
	*sl->flags &= uint8_t(~sl->bound);
	*sl->link_id = -1;
	*sl->nh_index = 0;
	*sl->bundle_idx = 0;
	*sl->bundle_gen = 0;
}

namespace {

struct ml_static_link ppp_static_link(struct uppp_ifl *u)
{
	// These are addresses inside u, so the result is only good while u exists.
	return { &u->pp_lflags, PP_BUNDLE_LINKED, &u->ml_link_index, &u->ml_nh_idx, &u->ml_bundle_idx, &u->ml_bundle_gen };
}

} // namespace

// Binds or unbinds a PPP link on a device with static bundling and passes the change to
// ml_link_op. ctx only selects a word in the log. Most refusals return 0; EOPNOTSUPP tells the
// caller that this bundle or link is not handled statically.
int ml_handle_static_bundling(struct ifl_t *bundle, struct ifl_t *link, int op, int ctx)
{
	struct uppp_ifl *u = uppp_ifl_of(link);
	if (u == nullptr)
		return 0;
	// Without a bundle given, the name recorded on the link is looked up, which may find none yet.
	if (bundle == nullptr)
		bundle = ml_bundle_by_name(u->ml_bundle, (uint32_t)strnlen(u->ml_bundle, sizeof(u->ml_bundle)));
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr) {
		// The bundle has gone, and its next hops with it, but the link still has to lose its mark
		// and ids before it can join another.
		if (op == ML_OP_DELETE) {
			const struct ml_static_link sl = ppp_static_link(u);
			ml_static_unbind(nullptr, link, &sl);
		}
		return 0;
	}
	if ((b->bundle_type != ML_BUNDLE_MLPPP && b->bundle_type != ML_BUNDLE_MLFR) || link->ifl_encaps == ENC_PPP_ATM ||
	    !ml_ifd_supports_static_bundling(bundle->ifl_dev))
		return EOPNOTSUPP;
	log(LOG_DEBUG, "%s: op %d, ifl %s.%d, link_ifd %s, pp_lflags 0x%x lindex %d, nhid %d, ctx %s", __func__, op,
	    dname(bundle), (int)bundle->ifl_subunit, dname(link), u->pp_lflags, (int)u->ml_link_index, (int)u->ml_nh_idx,
	    ctx != 0 ? "Link" : "Bundle");
	// The link needs its id before it can be bound; without one there is nothing to do in either
	// direction.
	const int id = u->ml_link_index;
	if (id < 0 || id >= ML_MAX_LINKS)
		return 0;
	const struct ml_static_link sl = ppp_static_link(u);
	if (op == ML_OP_ADD) {
		if (u->pp_lflags & PP_BUNDLE_LINKED)
			return 0;
		// a link whose next hop could not be had stays marked, unbound
		if (ml_static_bind(bundle, link, &sl, true, __func__) != 0 || !(u->pp_lflags & PP_BUNDLE_LINKED))
			return 0;
		(void)ml_link_op(bundle, link->ifl_index, ML_OP_ADD);
		// On a replica, a link that is up on both unit and device is also put into the bundle at
		// once.
		if (if_platform()->is_rep && !ml_down_bits(link->ifl_flags) &&
		    (link->ifl_dev == nullptr || !ml_down_bits(link->ifl_dev->ifd_flags)))
			(void)uppp_link_op(link, ML_OP_ADD);
		return 0;
	}
	if (op != ML_OP_DELETE || !(u->pp_lflags & PP_BUNDLE_LINKED))
		return 0;
	// The unbind resets the link's id, yet the removal after it still works, because ml_link_op
	// finds the slot by interface index.
	ml_static_unbind(bundle, link, &sl);
	(void)ml_link_op(bundle, link->ifl_index, ML_OP_DELETE);
	return 0;
}

void ml_detach_bundle_from_links(struct ifl_t *bundle)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return;
	// Slots are read again at each step, as the call below empties them while the loop runs.
	for (int i = 0; i < ML_MAX_LINKS; i++) {
		struct ifl_t *l = b->slots[i].ifl_index != 0 ? ifl_get_by_index(b->slots[i].ifl_index) : nullptr;
		if (l == nullptr)
			continue;
		(void)ml_handle_static_bundling(bundle, l, ML_OP_DELETE, 0);
		if (struct uppp_ifl *u = uppp_ifl_of(l))
			u->bundle_ref = nullptr;
	}
}

// Switchover to a link's redundant partner.
void ml_perform_switchover(struct ifl_t *from, struct ifl_t *to)
{
	if (from == nullptr || to == nullptr)
		return;
	log(LOG_DEBUG, "%s: Switching over from %s.%u to %s.%u", __func__, dname(from), from->ifl_subunit, dname(to),
	    to->ifl_subunit);
	if (is_mlfr_link_ifl(from))
		mlfr_ifl_perform_switchover(from, to);
	else if (is_mlppp_link_ifl(from))
		uppp_ifl_perform_switchover(from, to);
}

// Always returns 0; whether a switchover took place is not reported. The reason matters only to
// MLFR links, and a link without a partner is left alone.
int ml_attempt_link_switchover(struct ifl_t *link, int reason)
{
	struct ifl_t *partner = link != nullptr ? ifl_get_redundant_ifl(link) : nullptr;
	if (partner == nullptr)
		return 0;
	bool can;
	if (is_mlfr_lsrha_link(link))
		can = mlfr_ifl_can_switchover(link, partner, reason);
	else if (is_mlppp_link_ifl(link))
		can = uppp_ifl_can_switchover(link, partner);
	else
		return 0;
	if (can)
		ml_perform_switchover(link, partner);
	return 0;
}

// Reason 1 here and 0 in the next function are what the MLFR check uses to tell the two causes
// apart.
void ml_handle_sonet_aps_active_down(struct ifl_t *link) { (void)ml_attempt_link_switchover(link, 1); }
void ml_handle_delete_from_link(struct ifl_t *link) { (void)ml_attempt_link_switchover(link, 0); }

// Splits at the last dot into device name and unit number. "ml-0/0/0.5" has length 10, so dot
// becomes 9: the first 8 characters name the device and the unit is 5.
struct ifl_t *ml_bundle_by_name(const char *name, uint32_t len)
{
	if (name == nullptr || len == 0 || len >= ML_NAME_LEN)
		return nullptr;
	uint32_t dot = len;
	while (dot > 0 && name[dot - 1] != '.')
		dot--;
	// Refuses a name without a dot, with nothing before it or with no digits after it.
	if (dot <= 1 || dot == len)
		return nullptr;
	uint32_t unit = 0;
	for (uint32_t i = dot; i < len; i++) {
		// The limit is tested before multiplying, so the largest unit that can result is
		// 1000000009, which still fits 32 bits.
		if (name[i] < '0' || name[i] > '9' || unit > 100000000)
			return nullptr;
		unit = unit * 10 + uint32_t(name[i] - '0');
	}
	struct ifd_t *ifd = ifd_find(name, dot - 1);
	return ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
}

namespace {

// The master's value of one multilink entry in the information of the
// request being served: a family request (kind 5) or a unit request (kind
// 4) carries the same values under its own ids.
bool rtcb_value(const char *who, uint32_t fam_id, uint32_t unit_id, uint32_t *out)
{
	const struct if_req_ctx *c = if_req_current();
	if (c == nullptr) {
		log(LOG_DEBUG, "%s: current_rtcb == NULL\n", who);
		return false;
	}
	// Only a replica takes values from a request; on a master the answer is false even if the
	// values are there.
	if (!if_platform()->is_rep || !c->addi_valid || c->addi == nullptr)
		return false;
	uint32_t kind, id;
	if (c->addi_type == IF_OBJ_IFF) {
		kind = 5;
		id = fam_id;
	} else if (c->addi_type == IF_OBJ_IFL) {
		kind = 4;
		id = unit_id;
	} else {
		log(LOG_DEBUG, "%s: unrecognized rtcb_type (%d)\n", who, (int)c->addi_type);
		return false;
	}
	// An entry sits at the position of its own id, so position, kind and id must all agree. An
	// entry the sender left out fails this test and is not read as 0.
	if (id >= c->addi_count || c->addi[id].type != kind || c->addi[id].id != id)
		return false;
	*out = c->addi[id].value;
	return true;
}

} // namespace

bool ml_link_get_failover_lid_params_in_rtcb(int16_t *link_id)
{
	if (link_id == nullptr) {
		log(LOG_DEBUG, "%s: ml_link_id == NULL\n", __func__);
		return false;
	}
	uint32_t v;
	// Values outside the slot table are refused, which also guarantees that the id fits 16 bits.
	if (!rtcb_value(__func__, 8, 19, &v) || v >= ML_MAX_LINKS)
		return false;
	*link_id = int16_t(v);
	return true;
}

bool ml_link_get_failover_lnh_params_in_rtcb(uint32_t *nh)
{
	if (nh == nullptr) {
		log(LOG_DEBUG, "%s: ml_nh_idx == NULL\n", __func__);
		return false;
	}
	return rtcb_value(__func__, 9, 11, nh);
}

bool ml_get_bundle_failover_params_from_rtcb(uint32_t *bundle_index, uint32_t *gen)
{
	uint32_t b = 0, g = 0;
	// The bundle index is required but the generation is not: if it is missing, 0 is stored and
	// the call still succeeds.
	if (bundle_index == nullptr || gen == nullptr || !rtcb_value(__func__, 20, 29, &b))
		return false;
	(void)rtcb_value(__func__, 21, 30, &g);
	*bundle_index = b;
	*gen = g;
	return true;
}

void ml_get_link_failover_params_from_ifl(uint32_t link_index, uint32_t *nh, int16_t *link_id)
{
	// On a master, or if the link cannot be found, the results are not written, so callers set
	// them beforehand, as with held = 0 and id = -1 below.
	if (!if_platform()->is_rep)
		return;
	struct ifl_t *link = ifl_get_by_index(link_index);
	if (link == nullptr) {
		log(LOG_DEBUG, "%s: link_ifl == NULL\n", __func__);
		return;
	}
	if (is_mlfr_link_ifl(link)) {
		const struct fr_ml_link &l = fr_ifl_of(link)->fr_ml;
		if (nh != nullptr)
			*nh = l.nh_index;
		if (link_id != nullptr)
			*link_id = l.link_id;
	} else if (is_mlppp_link_ifl(link) && uppp_ifl_of(link) != nullptr) {
		const struct uppp_ifl *u = uppp_ifl_of(link);
		if (nh != nullptr)
			*nh = u->ml_nh_idx;
		if (link_id != nullptr)
			*link_id = u->ml_link_index;
	}
}

// Compares the next hop in the master's request with the one the link holds. 0 means that nothing
// had to change or the link has left the bundle; EINVAL means that the request carried no next
// hop.
int ml_handle_link_nh_changes(struct ifl_t *link)
{
	uint32_t nh = 0;
	if (link == nullptr || !ml_link_get_failover_lnh_params_in_rtcb(&nh)) {
		log(LOG_DEBUG, "%s: Invalid params from rtcb for interface (%d) %s.%d", __func__,
		    link != nullptr ? (int)link->ifl_index : 0, dname(link), link != nullptr ? (int)link->ifl_subunit : 0);
		return EINVAL;
	}
	uint32_t held = 0;
	ml_get_link_failover_params_from_ifl(link->ifl_index, &held, nullptr);
	// A link holding none has nothing to give up, so only a different, nonzero id forces it out.
	if (held != 0 && held != nh) {
		// out of the bundle, to come back with the master's next hop
		if (is_mlfr_link_ifl(link))
			return mlfr_link_op(link, ML_OP_DELETE);
		return uppp_link_op(link, ML_OP_DELETE);
	}
	log(LOG_DEBUG, "%s:Skipping cleanup: New nh id %d curr nh id %d,for interface (%d) %s.%d", __func__, (int)nh,
	    (int)held, (int)link->ifl_index, dname(link), (int)link->ifl_subunit);
	return 0;
}

int ml_iff_link_bitstring_op(const char *name, uint32_t len, uint32_t link_index, int op, int16_t *link_id,
			     int replicate)
{
	if (name == nullptr || len == 0)
		return EINVAL;
	struct ifl_t *bundle = ml_bundle_by_name(name, len);
	struct ml_bundle *b = mlb(bundle);
	// A bundle that does not exist yet is not an error: 0 is returned and *link_id stays as the
	// caller set it.
	if (b == nullptr)
		return 0;
	if (op == ML_OP_ADD && if_platform()->is_rep) {
		// a replica takes the id the master gave the link
		int16_t id = -1;
		ml_get_link_failover_params_from_ifl(link_index, nullptr, &id);
		if (id == -1)
			return 0;
		const int max = ml_get_max_links(bundle);
		// The limit is the device's own, which may be lower than the size of the table.
		if (id < 0 || id >= max) {
			log(LOG_ERR, "%s.%d: can't have more than %d links per bundle", dname(bundle),
			    (int)bundle->ifl_subunit, max);
			return EINVAL;
		}
		if (bit_test(b, id)) {
			// set again by a change: the link keeps its id (not link 0's)
			log(LOG_INFO, "%s:Replicate Bit index %d is already set on ifd=%s.", "ml_lid_bitrstring_add",
			    (int)id, dname(bundle));
			if (link_id != nullptr)
				*link_id = id;
			return 0;
		}
		bit_set(b, id);
		b->cur_links++;
		if (link_id != nullptr)
			*link_id = id;
		return 0;
	}
	if (op == ML_OP_ADD) {
		// The lowest free id is taken, so ids given back are used again first.
		int max = ml_get_max_links(bundle);
		for (int id = 0; id < max; id++) {
			// A full byte is skipped in one step: at id 0 the counter is set to 7 and the loop
			// goes on at 8.
			if (b->link_bits[id / 8] == 0xff) {
				id = id / 8 * 8 + 7;
				continue;
			}
			if (bit_test(b, id))
				continue;
			bit_set(b, id);
			b->cur_links++;
			if (link_id != nullptr)
				*link_id = int16_t(id);
			return 0;
		}
		// cur_links falls at once when a replicated link is deleted, but its bit stays until the
		// next hop is released. With 8 ids, all bits set and cur_links 7, an id will soon be free,
		// so the answer is ENOMEM; with cur_links 8 the bundle is really full and it is ENOSPC.
		if (b->cur_links >= uint32_t(max)) {
			log(LOG_ERR, "%s.%d: can't find empty link index", dname(bundle), (int)bundle->ifl_subunit);
			return ENOSPC;
		}
		log(LOG_ERR, "%s.%d: temporarily can't find empty link index", dname(bundle), (int)bundle->ifl_subunit);
		return ENOMEM;
	}
	if (op != ML_OP_DELETE)
		return EOPNOTSUPP;
	if (link_id == nullptr)
		return 0;
	int id = *link_id;
	if (id < 0 || id >= ML_MAX_LINKS) {
		log(LOG_ERR, "%s: Invalid link id (%d) for bundle %.*s", __func__, id, (int)len, name);
		return 0;
	}
	// Deleting an id that is not set changes neither bits nor count.
	if (bit_test(b, id)) {
		// The id stays reserved, and link_nh_release clears the bit once the last binding of its
		// next hop has gone.
		if (replicate)
			b->slots[id].replicated = 1;
		else
			bit_clear(b, id);
		if (b->cur_links > 0)
			b->cur_links--;
	}
	return 0;
}

void ml_set_family_mtu(struct iff_t *iff, struct ifl_t *bundle, uint32_t mtu, uint64_t)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr || iff == nullptr)
		return;
	// The family's own entry is looked for first and a free one (af 0) only after that, so a
	// family never gets two. If the table is full the configured value is not recorded, but the
	// clamp below still applies.
	struct ml_family_mtu *slot = nullptr;
	for (auto &f : b->fam_mtu)
		if (f.af == iff->iff_af)
			slot = &f;
	for (auto &f : b->fam_mtu)
		if (slot == nullptr && f.af == 0)
			slot = &f;
	if (slot != nullptr) {
		slot->af = iff->iff_af;
		// The value before clamping, so that ml_family_cfg_mtu can still tell what was configured.
		slot->cfg_mtu = mtu;
	}
	uint32_t limit;
	if (b->bundle_type == ML_BUNDLE_MLPPP)
		limit = b->remote_mrru != 0 ? b->remote_mrru : 0;
	else if (b->bundle_type == ML_BUNDLE_MLFR)
		limit = b->link_mtu >= 4 ? b->link_mtu - 4 : 0;
	else {
		log(LOG_WARNING, "%s: IFL %s.%u: Invalid multilink bundle type (%d)", __func__, dname(bundle),
		    bundle->ifl_subunit, b->bundle_type);
		return;
	}
	if (limit != 0 && mtu > limit) {
		iff->iff_mtu = limit;
		iff->iff_flags |= IFF_MTU_CLAMPED;
	} else {
		// Clearing the flag matters when a smaller MTU replaces one that had been clamped.
		iff->iff_mtu = mtu;
		iff->iff_flags &= ~IFF_MTU_CLAMPED;
	}
}

uint32_t ml_family_cfg_mtu(struct ifl_t *bundle, const struct iff_t *iff)
{
	struct ml_bundle *b = mlb(bundle);
	if (b != nullptr && iff != nullptr)
		for (const auto &f : b->fam_mtu)
			if (f.af == iff->iff_af)
				return f.cfg_mtu;
	// Without a record, the MTU in force is the best answer.
	return iff != nullptr ? iff->iff_mtu : 0;
}

// Brings the bundle's families under the link MTU. It only lowers values: a family clamped earlier
// does not rise here when the link MTU grows, and the configured value stays in fam_mtu.
void ml_iff_mrru_update(struct ifl_t *bundle)
{
	struct ml_bundle *b = mlb(bundle);
	if (b == nullptr)
		return;
	for (struct iff_t *iff = bundle->ifl_family; iff != nullptr; iff = iff->iff_next) {
		if (iff->iff_af == AF_NOCLAMP)
			continue;
		log(LOG_DEBUG, "%s ifl_linkmtu=%d, iff mtu=%d", __func__, (int)b->link_mtu, (int)iff->iff_mtu);
		// The test for at least 4 comes first, since the unsigned subtraction would otherwise wrap
		// to a huge limit.
		if (b->link_mtu >= 4 && iff->iff_mtu > b->link_mtu - 4) {
			iff->iff_mtu = b->link_mtu - 4;
			iff->iff_flags |= IFF_MTU_CLAMPED;
		}
	}
}

// The pending links, by bundle name: a name of up to 29 characters is
// keyed with its NUL, one of 30 without; longer ones are never found.
struct patroot ml_pending_pat_root;
// Keeps the root from being set up twice, which would lose every node in it.
bool ml_pending_patricia_tree_initialized;

// The tree is set up with key offset 0, so the key is the bytes straight after the node; the
// assertion holds the name in that place.
PATNODE_TO_STRUCT(pending_of, struct ml_pending_node, node)
static_assert(offsetof(struct ml_pending_node, name) == sizeof(struct patnode));

// The functions that change the tree call this first, so no separate start-up step is needed. A
// plain lookup does not: before the first change it just finds nothing.
void ml_init_pending_patricia_tree_root(void)
{
	if (ml_pending_patricia_tree_initialized)
		return;
	patricia_root_init(&ml_pending_pat_root, false, ML_PENDING_KEY_LEN, 0);
	ml_pending_patricia_tree_initialized = true;
}

namespace {

// The 30-byte key of a name: 0 when the name can have none.
size_t pending_key(const char *name, uint8_t (&key)[ML_PENDING_KEY_LEN])
{
	if (name == nullptr)
		return 0;
	const size_t n = strnlen(name, ML_NAME_LEN);
	if (n == 0 || n > ML_PENDING_KEY_LEN)
		return 0;
	// Keys are compared over their full 30 bytes, so the rest must be zero; leftover stack bytes
	// would make equal names differ.
	memset(key, 0, sizeof(key));
	memcpy(key, name, n);
	return n;
}

} // namespace

struct ml_pending_node *ml_get_bundle_from_name(const char *name)
{
	uint8_t key[ML_PENDING_KEY_LEN];
	if (!ml_pending_patricia_tree_initialized || pending_key(name, key) == 0)
		return nullptr;
	return pending_of(patricia_get(&ml_pending_pat_root, ML_PENDING_KEY_LEN, key));
}

// Returns 1 if the tree is as asked afterwards, also when the node was already there or already
// gone, and 0 if the name is unusable or memory is short. Other operations panic.
int ml_bundle_pending_tree_op(const char *name, int op)
{
	ml_init_pending_patricia_tree_root();
	struct ml_pending_node *p = ml_get_bundle_from_name(name);
	if (op == ML_OP_ADD) {
		if (p != nullptr)
			return 1;
		uint8_t key[ML_PENDING_KEY_LEN];
		const size_t n = pending_key(name, key);
		if (n == 0)
			return 0;
		p = static_cast<struct ml_pending_node *>(
		    malloc(sizeof(struct ml_pending_node), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (p == nullptr)
			return 0;
		// The node was allocated zeroed, so the copied name is padded just like the lookup key.
		memcpy(p->name, name, n);
		patricia_node_init_length(&p->node, ML_PENDING_KEY_LEN);
		// The lookup above found no such key, so a refused insert means that the tree is damaged.
		if (!patricia_add(&ml_pending_pat_root, &p->node))
			panic("Insert ml_new_bundle");
		return 1;
	}
	if (op != ML_OP_DELETE)
		panic("ml_bundle_pending_tree_op: op %d", op);
	if (p == nullptr)
		return 1;
	(void)patricia_delete(&ml_pending_pat_root, &p->node);
	// The links still listed in the node are forgotten with it; they are not told.
	free(p, M_IFFAMILY);
	return 1;
}

// Needs the bundle's node to exist already. The list has a fixed size: adding a link twice is
// success, and a full list returns 0.
int ml_ifl_pending_tree_op(const char *name, struct ifl_t *ifl, int op)
{
	struct ml_pending_node *p = ml_get_bundle_from_name(name);
	if (p == nullptr)
		return 0;
	if (op == ML_OP_ADD) {
		for (auto *l : p->ifls)
			if (l == ifl)
				return 1;
		// Deletion leaves gaps, so a new link takes the first one. The duplicate check above has
		// to cover the whole list before this starts.
		for (auto *&l : p->ifls)
			if (l == nullptr) {
				l = ifl;
				return 1;
			}
		return 0;
	}
	if (op != ML_OP_DELETE)
		panic("ml_ifl_pending_tree_op: op %d", op);
	for (auto *&l : p->ifls)
		if (l == ifl)
			l = nullptr;
	return 1;
}

// An add makes the bundle's node if needed and then lists the link. A delete removes only the
// link, so an empty node stays until ml_bundle_pending_tree_op deletes it, and an unknown name
// returns 0.
int ml_handle_bundle_ifl_patricia_op(const char *name, struct ifl_t *ifl, int op)
{
	ml_init_pending_patricia_tree_root();
	if (op == ML_OP_ADD)
		return ml_bundle_pending_tree_op(name, ML_OP_ADD) ? ml_ifl_pending_tree_op(name, ifl, ML_OP_ADD) : 0;
	if (op == ML_OP_DELETE)
		return ml_ifl_pending_tree_op(name, ifl, ML_OP_DELETE);
	panic("ml_handle_bundle_ifl_patricia_op: op %d", op);
}

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, ml, CTLFLAG_RW, nullptr, "Multilink");
SYSCTL_INT(_net_link_ml, OID_AUTO, debug, CTLFLAG_RW, &ml_debug_flags, 0, "ML debug flags");
