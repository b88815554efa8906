// MFR bundle devices: the table of up to eight member links, bundle state
// under the minimum-links rule, bandwidth, the differential delay between
// links, and the bundle's LMI carried over one member link and back. Every
// link and bundle event reaches the forwarding driver through the hooks it
// installed on the device, once per DLCI of the bundle.
//
// No forwarding driver here registers the redundant link-services vector,
// so no bundle device belongs to a redundant group: every change acts on
// the device alone. This is a master routing engine.
#include "sys/net/media/if_mfr.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Bundle state lives in a slot table indexed by link id, and nearly everything here reads or
// rewrites it. A link enters through mfr_mb_lid_add, is announced to the driver by mfr_mb_link_op,
// and then rises and falls through mfr_mb_link_state_op. Joins, leaves and state changes lead to a
// recount of the up links, which sets or clears the hard-down bit, and to fresh bandwidth sums on
// the bundle's units. Round-trip reports feed the delay check, which may stop a slow link from
// sending and restore it later. Nothing works on a device before mfr_mb_attach has given it its
// state.
MALLOC_DECLARE(M_DEVBUF);

namespace {

inline constexpr uint32_t IFD_CHG_FLAGS = 0x2, IFD_CHG_MEDIA = 0x4;
inline constexpr uint32_t IFL_CHG_FLAGS = 0x1, IFL_CHG_BW = 0x40;
// A bundle counts as up only while none of these three bits is set. MFR_F_ADMINDOWN is not among
// them: mfr_mb_down tests it separately and leaves such a device alone.
inline constexpr uint32_t DOWN_BITS = MFR_F_HARDDOWN | MFR_F_DISABLED | MFR_F_LINKDOWN;
// The hold is compared with "greater than" on whole seconds, so a link changes state once 11
// seconds show on the clock difference, not at 10.
inline constexpr uint32_t DIFF_HOLD_SECONDS = 10;

// Gives null both for no device and for a device without bundle state, so callers need a single
// check.
struct mfr_mb *mb(struct ifd_t *d) { return d != nullptr ? d->ifd_mfr : nullptr; }

const char *lname(uint32_t idx)
{
	// Index 0 is no link. The result is always printable, since it goes straight into log
	// messages.
	struct ifl_t *l = idx != 0 ? ifl_get_by_index(idx) : nullptr;
	return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "NONE";
}

// The bundle link of a slot when it is a link of an MFR link device.
struct mfr_bl *slot_link(const struct mfr_mb_slot &s)
{
	// A slot keeps an interface index, not a pointer, so the link is looked up afresh each time
	// and one that has gone simply yields null.
	struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
	if (l == nullptr || l->ifl_dev == nullptr || l->ifl_dev->ifd_media.ifm_link != IFD_LINK_MFR)
		return nullptr;
	return mfr_bl_of(l);
}

// Reads the link's own MFR_BL_UP flag, not the slot's active mark. The minimum-links count and the
// bandwidth follow this flag, while the delay check follows the active mark.
bool slot_up(const struct mfr_mb_slot &s)
{
	struct mfr_bl *bl = slot_link(s);
	return bl != nullptr && (bl->lflags & MFR_BL_UP);
}

int find_slot(struct mfr_mb *b, uint32_t link_index)
{
	// Free slots hold index 0, so a search for 0 must stop here; otherwise it would match the
	// first empty slot.
	if (b == nullptr || link_index == 0)
		return -1;
	for (int i = 0; i < MFR_MAX_LINKS; i++)
		if (b->slots[i].ifl_index == link_index)
			return i;
	return -1;
}

void send_link_up_all(struct ifd_t *bundle)
{
	struct mfr_mb *b = mb(bundle);
	// The slot's position is the link id given to the driver. A failure is logged and the
	// remaining links are still told.
	for (int i = 0; i < MFR_MAX_LINKS; i++)
		if (slot_up(b->slots[i]))
			if (mfr_pfe_link_op(bundle, MFR_LINK_UP, i) != 0)
				log(LOG_ERR, "%s: link[%d] %s message failed", bundle->ifd_name, i, "UP");
}

void start_timing(struct mfr_mb_slot &s)
{
	s.timing = 1;
	// Seconds are kept in 32 bits. Readers subtract unsigned, so the elapsed time stays right
	// across a wrap of the counter.
	s.since = (uint32_t)time_second;
}

} // namespace

struct mfr_mb *mfr_mb_of(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_mfr : nullptr; }

bool is_mfr_bundle_ifd(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_link == IFD_LINK_MFR &&
	       (ifd->ifd_media.ifm_type == IFD_TYPE_MFR_BUNDLE || ifd->ifd_media.ifm_type == IFD_TYPE_MFR_BUNDLE2);
}

bool is_mfr_bundle_ifl(const struct ifl_t *ifl) { return ifl != nullptr && is_mfr_bundle_ifd(ifl->ifl_dev); }
bool is_mfr_link_ifl(const struct ifl_t *ifl) { return ifl != nullptr && is_mfr_link_ifd(ifl->ifl_dev); }

bool is_mfr_link_ifd(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_link == IFD_LINK_MFR && ifd->ifd_media.ifm_type != IFD_TYPE_MFR_BUNDLE;
}

bool is_mfr_ifd(const char *name, uint32_t len)
{
	// Only the first len bytes are searched for a colon, so the name does not have to be
	// terminated.
	return name != nullptr && memchr(name, ':', len) != nullptr;
}

// The first call allocates and sets defaults; a later call on the same device only replaces the
// hooks and keeps slots and settings. When memory is short it returns ENOMEM and leaves the device
// as it was.
int mfr_mb_attach(struct ifd_t *ifd, const struct mfr_mb_hooks *hooks)
{
	if (!is_mfr_bundle_ifd(ifd))
		return EINVAL;
	if (ifd->ifd_mfr == nullptr) {
		auto *b = static_cast<struct mfr_mb *>(malloc(sizeof(struct mfr_mb), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			return ENOMEM;
		// Milliseconds. mfr_mb_check_diff_delay falls back to the same 8 when the configured value
		// is 0.
		b->red = 8;
		b->min_links = 1;
		b->t_hello = 10;
		b->t_ack = 4;
		b->retry_max = 2;
		b->max_links = MFR_MAX_LINKS;
		ifd->ifd_mfr = b;
		// Hard down until its minimum of links is up.
		ifd->ifd_flags |= MFR_F_HARDDOWN;
	}
	ifd->ifd_mfr->hooks = hooks;
	return 0;
}

void mfr_mb_detach(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_mfr == nullptr)
		return;
	// Its links leave it while it can still be told; any link still
	// naming it (one that was joining) lets it go and waits for its
	// bundle again, as one named before the bundle was made.
	for (const struct mfr_mb_slot &s : ifd->ifd_mfr->slots)
		if (struct mfr_bl *bl = slot_link(s)) {
			(void)mfr_bl_link_op(bl->ifl, ML_OP_DELETE, 0);
			bl->link_id = -1;
		}
	// The pass above reaches only links that hold a slot. This one walks every MFR link device and
	// looks at its unit 0 for a bundle pointer still naming this device, which would dangle after
	// the free below.
	for (struct ifd_t *d = ifd_findnext(nullptr); d != nullptr; d = ifd_findnext(d)) {
		if (d == ifd || d->ifd_media.ifm_link != IFD_LINK_MFR || is_mfr_bundle_ifd(d))
			continue;
		struct mfr_bl *bl = mfr_bl_of(ifl_find(d, 0));
		if (bl == nullptr || bl->bundle != ifd)
			continue;
		// Timers stop before the bundle pointer and state are reset, so none is left running for a
		// link that has returned to the down state.
		mfrlip_stop_timers(bl);
		bl->bundle = nullptr;
		bl->link_id = -1;
		bl->lflags &= (uint8_t)~(MFR_BL_JOINED | MFR_BL_UP);
		bl->state = MFRLIP_ST_DOWN;
	}
	// The next hops are reachable only through this array, so they must be detached before the
	// structure holding it is freed.
	for (auto *&nh : ifd->ifd_mfr->link_nh)
		if (nh != nullptr) {
			rnh_detach(nh);
			nh = nullptr;
		}
	free(ifd->ifd_mfr, M_DEVBUF);
	ifd->ifd_mfr = nullptr;
}

// Calls the driver once per unit of the bundle and stops at the first error, so on failure the
// earlier units have been told and the later ones have not. A driver without the hook counts as
// success.
int mfr_pfe_link_op(struct ifd_t *bundle, int op, int link_id)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || b->hooks == nullptr || b->hooks->link_op == nullptr)
		return 0;
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l))
		if (int e = b->hooks->link_op(l, op, link_id))
			return e;
	return 0;
}

// Same walk and same early stop as mfr_pfe_link_op, for events that concern the bundle as a whole.
int mfr_pfe_bundle_op(struct ifd_t *bundle, int op)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || b->hooks == nullptr || b->hooks->bundle_op == nullptr)
		return 0;
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l))
		if (int e = b->hooks->bundle_op(l, op))
			return e;
	return 0;
}

void mfr_stats_on_link_op(struct ifd_t *bundle, int link_id, int op)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || b->hooks == nullptr || b->hooks->link_stats == nullptr)
		return;
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l))
		b->hooks->link_stats(l, link_id, op);
}

// Returns 0 or -1, not an errno value, and leaves *link_id untouched when the link has no slot.
int mfr_mb_get_lindex(struct ifd_t *bundle, uint32_t link_index, int *link_id)
{
	int i = find_slot(mb(bundle), link_index);
	if (i < 0)
		return -1;
	if (link_id != nullptr)
		*link_id = i;
	return 0;
}

// Fills the slot the caller chose, from 0 to MFR_MAX_LINKS - 1, replacing whatever it held, so the
// caller has to pick a free id. The driver hears nothing yet; that is the ML_OP_ADD step of
// mfr_mb_link_op, which looks for the slot made here.
int mfr_mb_lid_add(struct ifd_t *bundle, uint32_t link_index, int link_id)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return ENOENT;
	if (link_id < 0 || link_id >= MFR_MAX_LINKS) {
		log(LOG_CRIT, "%s: can't have more than %d links per bundle", __func__, MFR_MAX_LINKS);
		return EINVAL;
	}
	struct mfr_mb_slot &s = b->slots[link_id];
	// Clears the previous holder's delay, event counts and state bits, which would otherwise be
	// charged to the new link.
	s = mfr_mb_slot{};
	s.ifl_index = link_index;
	s.link_id = (uint8_t)link_id;
	start_timing(s);
	return 0;
}

int mfr_mb_lid_delete(struct ifd_t *bundle, int link_id)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || link_id < 0 || link_id >= MFR_MAX_LINKS || b->slots[link_id].ifl_index == 0)
		return ENOENT;
	// The slot is emptied before the recount below, so the leaving link no longer counts towards
	// the minimum.
	b->slots[link_id] = mfr_mb_slot{};
	if ((bundle->ifd_flags & MFR_F_HARDDOWN) == 0 && !mfr_mb_min_links_up(bundle)) {
		mfr_mb_down(bundle, MFR_F_HARDDOWN);
		if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_DOWN) != 0)
			log(LOG_ERR, "%s: bundle-down message failed", bundle->ifd_name);
	}
	// Despite its name, min_reached is set by mfr_mb_min_links_up whenever at least one link is
	// up. The remembered bundle id is dropped only when the last recount found none, so a peer
	// with another id can then be accepted.
	if (b->min_reached == 0)
		b->bid_known = 0;
	return 0;
}

// Besides answering, this stores min_reached for the bundle-id rule. With min_links 2 and one link
// up it returns 0 but sets min_reached to 1; with no link up both are 0.
int mfr_mb_min_links_up(struct ifd_t *bundle)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return 0;
	int up = 0;
	for (const struct mfr_mb_slot &s : b->slots)
		if (slot_up(s))
			up++;
	// A minimum of 0 still needs one link.
	if (up > 0 && up >= b->min_links) {
		b->min_reached = 1;
		return 1;
	}
	b->min_reached = up > 0 ? 1 : 0;
	return 0;
}

int mfr_mb_link_op(struct ifd_t *bundle, struct ifl_t *link, int op)
{
	struct mfr_mb *b = mb(bundle);
	struct mfr_bl *bl = mfr_bl_of(link);
	if (b == nullptr || bl == nullptr)
		return ENOENT;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s ifl %p ix= %d op=%d ifm_speed=%llu", __func__, bundle->ifd_name, (void *)link,
		    (int)bl->link_id, op, (unsigned long long)link->ifl_dev->ifd_media.ifm_speed);
	int id = -1;
	if (op == ML_OP_ADD) {
		// The slot must exist already: mfr_mb_lid_add comes before this call, or the add ends in
		// ENOENT.
		if (mfr_mb_get_lindex(bundle, link->ifl_index, &id) != 0)
			return ENOENT;
		if (int e = mfr_pfe_link_op(bundle, MFR_LINK_ADD, id)) {
			log(LOG_ERR, "%s: link[%d] add message failed", bundle->ifd_name, id);
			// The driver refused the link, so its slot is given back and the id can be used again.
			b->slots[id] = mfr_mb_slot{};
			return e;
		}
		b->slots[id].state |= MFR_SLOT_ADDED;
		return 0;
	}
	if (op != ML_OP_DELETE)
		return 0;
	if (mfr_mb_get_lindex(bundle, link->ifl_index, &id) != 0) {
		log(LOG_ERR, "%s: could not find link index for %s", bundle->ifd_name, link->ifl_dev->ifd_name);
		return ENOENT;
	}
	// The slot is still filled during the delete message, and this function does not empty it;
	// mfr_mb_lid_delete does. If the driver refuses, statistics and bandwidth stay as they were.
	if (int e = mfr_pfe_link_op(bundle, MFR_LINK_DELETE, id)) {
		log(LOG_ERR, "%s: link[%d] (bl ifl %u)delete message failed", bundle->ifd_name, id, link->ifl_index);
		return e;
	}
	mfr_stats_on_link_op(bundle, id, ML_OP_DELETE);
	mfr_mb_update_bandwidth(bundle);
	return 0;
}

int mfr_mb_link_state_op(struct ifd_t *bundle, uint32_t link_index, int op)
{
	struct mfr_mb *b = mb(bundle);
	int id = -1;
	if (b == nullptr || mfr_mb_get_lindex(bundle, link_index, &id) != 0) {
		if (ifl_get_by_index(link_index) != nullptr && bundle != nullptr)
			log(LOG_ERR, "%s: could not find link index for %s", bundle->ifd_name, lname(link_index));
		return ENOENT;
	}
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s op=%d mb_ifd_flags=0x%x", __func__, bundle->ifd_name, op, bundle->ifd_flags);
	struct mfr_mb_slot &s = b->slots[id];
	int err = 0;
	if (op == MFR_LINK_UP) {
		// Only the first UP resets delay, state bits and hold time. A repeated UP leaves them
		// alone but is still passed to the driver below.
		if (!s.active) {
			s.active = 1;
			s.delay = 0;
			s.state = (uint8_t)((s.state | MFR_SLOT_INSERVICE) & ~MFR_SLOT_RED);
			start_timing(s);
		}
		err = mfr_pfe_link_op(bundle, MFR_LINK_UP, id);
		if ((bundle->ifd_flags & MFR_F_HARDDOWN) && mfr_mb_min_links_up(bundle)) {
			mfr_mb_up(bundle, MFR_F_HARDDOWN);
			// mfr_mb_up has just cleared the hard-down bit, so what this really tests is
			// MFR_F_LINKDOWN: while that is set, the driver is not told that the bundle is up.
			if ((bundle->ifd_flags & (MFR_F_HARDDOWN | MFR_F_LINKDOWN)) == 0) {
				if (int e = mfr_pfe_bundle_op(bundle, MFR_BUNDLE_UP)) {
					// The driver did not take the bundle-up, so the hard-down bit goes back on and
					// a later link-up will try again. This error replaces that of the link
					// message.
					mfr_mb_down(bundle, MFR_F_HARDDOWN);
					log(LOG_ERR, "%s: bundle-up message failed", bundle->ifd_name);
					err = e;
				} else {
					log(LOG_DEBUG, "%s: mfr bundle-up", bundle->ifd_name);
				}
			}
		}
	} else if (op == MFR_LINK_DOWN) {
		// The link stays a member and keeps its slot; it only drops out of the delay average and
		// out of service.
		s.active = 0;
		s.delay = 0;
		s.state &= (uint8_t)~MFR_SLOT_INSERVICE;
		if ((err = mfr_pfe_link_op(bundle, MFR_LINK_DOWN, id)) != 0)
			log(LOG_ERR, "%s: link[%d] DOWN message failed", bundle->ifd_name, id);
		mfr_stats_on_link_op(bundle, id, MFR_LINK_DOWN);
		// The recount runs even if the link message failed, so the bundle's state follows the
		// links and not the driver's answer.
		if ((bundle->ifd_flags & MFR_F_HARDDOWN) == 0 && !mfr_mb_min_links_up(bundle)) {
			mfr_mb_down(bundle, MFR_F_HARDDOWN);
			if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_DOWN) != 0)
				log(LOG_ERR, "%s: bundle-down message failed", bundle->ifd_name);
			else
				log(LOG_DEBUG, "%s: mfr bundle down", bundle->ifd_name);
		}
		if (b->min_reached == 0)
			b->bid_known = 0;
	} else {
		return 0;
	}
	// Reached for UP and DOWN only; any other operation has returned without touching the sums.
	mfr_mb_update_bandwidth(bundle);
	return err;
}

void mfr_mb_down(struct ifd_t *bundle, uint32_t reasons)
{
	if (bundle == nullptr)
		return;
	log(LOG_DEBUG, "%s %s: (flags were 0x%x) %s.", __func__, bundle->ifd_name, bundle->ifd_flags,
	    reasons == MFR_F_DISABLED ? "down" : "hard down");
	// An administratively down device is left as it is: no bits are added and no change is
	// announced, for it or its units.
	if (bundle->ifd_flags & MFR_F_ADMINDOWN)
		return;
	// Taken before the bits are set, because the device change is announced only on the step from
	// up to down. A second reason added later is recorded silently on the device, while each unit
	// still announces bits it lacked.
	const bool was_up = (bundle->ifd_flags & DOWN_BITS) == 0;
	bundle->ifd_flags |= reasons;
	if (was_up)
		ifd_change(bundle, IFD_CHG_FLAGS);
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l)) {
		if ((l->ifl_flags & reasons) != reasons) {
			l->ifl_flags |= reasons;
			ifl_change(l, IFL_CHG_FLAGS);
		}
	}
}

void mfr_mb_up(struct ifd_t *bundle, uint32_t reasons)
{
	if (bundle == nullptr)
		return;
	log(LOG_DEBUG, "%s %s: 0x%x (FLags were 0x%x) up.", __func__, bundle->ifd_name, reasons, bundle->ifd_flags);
	// Only the given reasons are cleared. The change is announced even if another down bit
	// remains, so a listener has to look at the flags.
	if (bundle->ifd_flags & reasons) {
		bundle->ifd_flags &= ~reasons;
		ifd_change(bundle, IFD_CHG_FLAGS);
	}
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l)) {
		if (l->ifl_flags & reasons) {
			l->ifl_flags &= ~reasons;
			ifl_change(l, IFL_CHG_FLAGS);
		}
	}
}

void mfr_mb_bundle_state_op(struct ifd_t *bundle, uint32_t state)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s state=%x ifd_flags=%x", __func__, bundle->ifd_name, state, bundle->ifd_flags);
	if (state == 0) {
		if ((bundle->ifd_flags & MFR_F_LINKDOWN) == 0) {
			mfr_mb_up(bundle, MFR_F_LINKDOWN);
			if ((bundle->ifd_flags & MFR_F_HARDDOWN) == 0) {
				if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_UP) != 0)
					log(LOG_ERR, "%s: bundle-up message failed", bundle->ifd_name);
				else
					log(LOG_DEBUG, "%s: mfr bundle-up", bundle->ifd_name);
			}
		}
		// The state hook is called once with the first unit, not once per unit, and also when the
		// bundle was already up.
		struct ifl_t *first = ifl_findnext(bundle, nullptr);
		if (first != nullptr && b->hooks != nullptr && b->hooks->bundle_state != nullptr)
			b->hooks->bundle_state(bundle, first);
	} else if (state != 8) {
		(void)mfr_pfe_bundle_op(bundle, MFR_BUNDLE_DOWN);
	}
}

int mfr_mb_ifdconfig_change(struct ifd_t *bundle, uint8_t min_links, uint16_t red, uint32_t flags)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return EINVAL;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s: %x; flags: 0x%x", __func__, bundle->ifd_name, min_links, flags);
	// Stored before the recount, which compares the up links with the new minimum. Raising it from
	// 1 to 3 with two links up therefore takes the bundle down here.
	b->min_links = min_links;
	const bool hard = bundle->ifd_flags & MFR_F_HARDDOWN;
	const bool meets = mfr_mb_min_links_up(bundle);
	if (hard && meets) {
		mfr_mb_up(bundle, MFR_F_HARDDOWN | MFR_F_LINKDOWN);
		if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_UP) != 0) {
			log(LOG_ERR, "%s: bundle change message failed", bundle->ifd_name);
			return 0;
		}
		// These links came up while the bundle was hard down, so their UP is sent again now that
		// the driver has the bundle up.
		send_link_up_all(bundle);
	} else if (!hard && !meets) {
		mfr_mb_down(bundle, MFR_F_HARDDOWN | MFR_F_LINKDOWN);
		if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_DOWN) != 0) {
			log(LOG_ERR, "%s: bundle change message failed", bundle->ifd_name);
			return 0;
		}
	}
	bundle->ifd_flags = (bundle->ifd_flags & ~MFR_F_ADMINDOWN) | (flags & MFR_F_ADMINDOWN);
	// The exclusive-or acts only on a change of the disabled bit. The links follow the bundle:
	// disabling it deactivates them, enabling it activates them again.
	if ((flags ^ bundle->ifd_flags) & MFR_F_DISABLED) {
		if (flags & MFR_F_DISABLED) {
			mfr_mb_down(bundle, MFR_F_DISABLED);
			mfr_mb_sympathetic_change(bundle, 0);
		} else {
			mfr_mb_up(bundle, MFR_F_DISABLED);
			mfr_mb_sympathetic_change(bundle, 1);
		}
	}
	const uint16_t old = b->red;
	b->red = red;
	if (old != red && (bundle->ifd_flags & DOWN_BITS) == 0)
		mfr_mb_check_diff_delay(bundle);
	return 0;
}

int mfr_mb_ifdconfig_delete(struct ifd_t *bundle)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return 0;
	if (ml_debug(0x4))
		log(LOG_DEBUG, "%s %s", __func__, bundle->ifd_name);
	// Links are asked to leave before the driver hears of the bundle's deletion. The bundle state
	// itself stays until mfr_mb_detach.
	for (int i = 0; i < MFR_MAX_LINKS; i++) {
		struct ifl_t *l = b->slots[i].ifl_index != 0 ? ifl_get_by_index(b->slots[i].ifl_index) : nullptr;
		if (l == nullptr || l->ifl_dev == nullptr || l->ifl_dev->ifd_media.ifm_link != IFD_LINK_MFR)
			continue;
		if (ml_debug(0x4))
			log(LOG_DEBUG, "%s %s.%d lifl_idx=%u link_ix=%d", "mfr_mb_send_linkreq", l->ifl_dev->ifd_name,
			    (int)l->ifl_subunit, l->ifl_index, i);
		(void)mfr_bl_link_op(l, ML_OP_DELETE, 0);
	}
	if (mfr_pfe_bundle_op(bundle, MFR_BUNDLE_DELETE) != 0)
		log(LOG_ERR, "%s: bundledelete message failed", bundle->ifd_name);
	return 0;
}

void mfr_mb_sympathetic_change(struct ifd_t *bundle, int up)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr)
		return;
	for (const struct mfr_mb_slot &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		if (l == nullptr || l->ifl_dev == nullptr || l->ifl_dev->ifd_media.ifm_link != IFD_LINK_MFR)
			continue;
		if (up)
			mfrlip_ev_bl_act(l);
		else
			mfrlip_ev_bl_deact(l, 1);
	}
}

// Sums the up links only, with unit bandwidth and device speed kept apart. Either result pointer
// may be null, and a device without bundle state gives 0 for both.
void mfr_mb_calculate_bandwidth(struct ifd_t *bundle, uint64_t *ifl_bw, uint64_t *speed)
{
	uint64_t bw = 0, sp = 0;
	struct mfr_mb *b = mb(bundle);
	if (b != nullptr)
		for (const struct mfr_mb_slot &s : b->slots) {
			struct mfr_bl *bl = slot_link(s);
			if (bl == nullptr || !(bl->lflags & MFR_BL_UP))
				continue;
			bw += bl->ifl->ifl_bandwidth;
			sp += bl->ifl->ifl_dev->ifd_media.ifm_speed;
		}
	if (ifl_bw != nullptr)
		*ifl_bw = bw;
	if (speed != nullptr)
		*speed = sp;
}

void mfr_mb_update_bandwidth(struct ifd_t *bundle)
{
	if (mb(bundle) == nullptr)
		return;
	uint64_t bw = 0, sp = 0;
	mfr_mb_calculate_bandwidth(bundle, &bw, &sp);
	for (struct ifl_t *l = ifl_findnext(bundle, nullptr); l != nullptr; l = ifl_findnext(bundle, l)) {
		// Each unit gets the whole sum, not a share of it: two up links of 1,500,000 make every
		// unit 3,000,000.
		l->ifl_bandwidth = bw;
		ifl_change(l, IFL_CHG_BW);
	}
	bundle->ifd_media.ifm_speed = sp;
	ifd_change(bundle, IFD_CHG_MEDIA);
}

void mfr_mb_report_link_delay(struct ifd_t *bundle, uint32_t link_index, uint32_t rtt)
{
	struct mfr_mb *b = mb(bundle);
	int id = find_slot(b, link_index);
	if (id < 0)
		return;
	struct mfr_mb_slot &s = b->slots[id];
	// Half the round trip is the one-way delay, in tenths of a millisecond as the check below uses
	// it: a round trip of 100 gives 50, or 5.0 ms. Larger values are capped to fit 16 bits.
	s.delay = (uint16_t)(rtt / 2 > 0xffff ? 0xffff : rtt / 2);
	// max_diff covers a window of 256 reports. The counter goes from 256 to 0 and the next report
	// opens a new window.
	if (s.countdown == 0) {
		s.countdown = 256;
		s.max_diff = 0;
	}
	s.countdown--;
	mfr_mb_check_diff_delay(bundle);
}

void mfr_mb_check_diff_delay(struct ifd_t *bundle)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || (bundle->ifd_flags & DOWN_BITS))
		return;
	const uint32_t red_ms = b->red != 0 ? b->red : 8;
	uint32_t sum = 0, act = 0;
	for (const struct mfr_mb_slot &s : b->slots)
		if (s.active && s.delay != 0) {
			sum += s.delay;
			act++;
		}
	if (act == 0)
		return;
	const uint32_t avg = sum / act;
	int worst = -1;
	uint32_t worst_rank = 0;
	for (int i = 0; i < MFR_MAX_LINKS; i++) {
		struct mfr_mb_slot &s = b->slots[i];
		if (!s.active || s.delay == 0)
			continue;
		const uint32_t diff = s.delay > avg ? s.delay - avg : avg - s.delay;
		s.diff = (uint16_t)diff;
		if (diff > s.max_diff)
			s.max_diff = (uint16_t)diff;
		// A link slower than the average outranks one equally far below it. Delays 100 and 200
		// average 150 and both differ by 50, but the ranks are 50 and 51, so the slow link is the
		// worst. On equal ranks the higher slot wins.
		const uint32_t rank = s.delay > avg ? diff + 1 : diff;
		if (worst < 0 || rank >= worst_rank) {
			worst = i;
			worst_rank = rank;
		}
	}
	// Thresholds are in milliseconds and differences in tenths, hence the factor: red 8 becomes
	// 80, so a difference of 100 (10.0 ms) is over it.
	const uint32_t red = red_ms * 10, yellow = (uint32_t)b->yellow * 10;
	const uint32_t now = (uint32_t)time_second;
	for (int i = 0; i < MFR_MAX_LINKS; i++) {
		struct mfr_mb_slot &s = b->slots[i];
		if (s.ifl_index == 0)
			continue;
		// Only the worst link is judged afresh. The others are looked at when they were last seen
		// over red (timing is 0) or are marked red, so that they can recover.
		if (!(i == worst || !s.timing || (s.state & MFR_SLOT_RED)))
			continue;
		struct ifl_t *l = ifl_get_by_index(s.ifl_index);
		if (l == nullptr)
			continue;
		const char *ln = l->ifl_dev->ifd_name;
		if (s.diff > red) {
			if (s.state & MFR_SLOT_RED) {
				s.timing = 0;
			} else if (s.timing) {
				// First sight over red: the clock starts and timing goes to 0. Later passes act
				// only if the link is still over after the hold time.
				s.since = now;
				s.timing = 0;
			} else if ((s.state & MFR_SLOT_INSERVICE) && now - s.since > DIFF_HOLD_SECONDS) {
				log(LOG_WARNING,
				    "MFR bundle %s link %s differential %d.%d ms over red differential delay %d ms act links %d",
				    bundle->ifd_name, ln, s.diff / 10, s.diff % 10, (int)red_ms, (int)act);
				s.red_events++;
				// The event is counted in any case, but the only measured link is never taken out,
				// as the bundle would then have nothing to send on.
				if (act > 1) {
					s.state = (uint8_t)((s.state & ~MFR_SLOT_INSERVICE) | MFR_SLOT_RED);
					// With red_action 1 the link is deactivated through its own protocol events;
					// otherwise it stays up and only its sending is stopped, which the branch
					// further down can undo.
					if (b->red_action == 1) {
						mfrlip_ev_bl_deact(l, 1);
					} else {
						l->ifl_dev->ifd_flags |= MFR_F_TXDISABLE;
						(void)mfr_pfe_link_op(bundle, MFR_LINK_TX_DISABLE, i);
					}
				}
			}
			continue;
		}
		if (yellow != 0 && s.diff > yellow) {
			log(LOG_WARNING, "MFR bundle %s link %s differential %d.%d ms over yellow differential delay %d ms",
			    bundle->ifd_name, ln, s.diff / 10, s.diff % 10, (int)b->yellow);
			s.yellow_events++;
		}
		// Back under red: timing returns to 1 and the hold starts again, so a link that crosses
		// the threshold back and forth is not restored.
		if (!s.timing) {
			start_timing(s);
			if (ml_debug(0x4))
				log(LOG_DEBUG, "MFR bundle %s link %s differential %d.%d ms drop below red differential delay %d ms",
				    bundle->ifd_name, ln, s.diff / 10, s.diff % 10, (int)red_ms);
		} else if (!(s.state & MFR_SLOT_INSERVICE) && now - s.since > DIFF_HOLD_SECONDS && b->red_action != 1) {
			log(LOG_WARNING,
			    "MFR bundle %s link %s differential %d.%d ms restore after 10 seconds below red differential delay %d ms",
			    bundle->ifd_name, ln, s.diff / 10, s.diff % 10, (int)red_ms);
			// Sending resumes only after the hold below red, and never here with red_action 1. In
			// that case the slot returns to service through MFR_LINK_UP in mfr_mb_link_state_op.
			l->ifl_dev->ifd_flags &= ~(MFR_F_TXDISABLE | MFR_F_DISABLED);
			(void)mfr_pfe_link_op(bundle, MFR_LINK_TX_ENABLE, i);
			s.state = (uint8_t)((s.state | MFR_SLOT_INSERVICE) & ~MFR_SLOT_RED);
		}
	}
}

int mfr_mb_check_bid(struct ifd_t *bundle, char *text)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || text == nullptr)
		return 1;
	// The first id heard becomes the bundle's. Later a differing id is not refused: the caller's
	// buffer is overwritten with the bundle's own, so it must have room for MFR_ID_LEN bytes.
	if (b->bid_known == 0 || b->bid[0] == '\0') {
		strlcpy(b->bid, text, sizeof(b->bid));
		b->bid_known = 1;
	} else if (strncmp(b->bid, text, sizeof(b->bid)) != 0) {
		strlcpy(text, b->bid, MFR_ID_LEN);
	}
	return 1;
}

struct ifd_t *mfr_mb_find_bundle(struct ifl_t *link, int need_up)
{
	struct mfr_bl *bl = mfr_bl_of(link);
	if (bl == nullptr || !bl->has_option)
		return nullptr;
	// The option holds the bundle name with its length in the byte behind it, so the lookup uses
	// that length and needs no terminator.
	const uint32_t len = bl->option[MFR_NAME_LEN];
	if (len == 0 || len > MFR_NAME_LEN)
		return nullptr;
	struct ifd_t *d = ifd_find(reinterpret_cast<const char *>(bl->option), len);
	if (d == nullptr || d->ifd_mfr == nullptr)
		return nullptr;
	if (need_up && (d->ifd_devflags & MFR_DEV_UP) == 0)
		return nullptr;
	return d;
}

// On failure past the argument check the packet is gone and *mp is null; on success *mp carries
// the header and *out is the member link device to send it on.
int mfr_mb_lmi_output(struct ifd_t *bundle, struct mbuf **mp, struct ifd_t **out)
{
	struct mfr_mb *b = mb(bundle);
	if (b == nullptr || mp == nullptr || *mp == nullptr)
		return EINVAL;
	if (ml_debug(0x1))
		log(LOG_DEBUG, "%s: MFR LMI XMT len=%d", bundle->ifd_name, (*mp)->m_pkthdr.len);
	struct ifd_t *via = nullptr;
	for (const struct mfr_mb_slot &s : b->slots) {
		struct ifl_t *l = s.ifl_index != 0 ? ifl_get_by_index(s.ifl_index) : nullptr;
		// The loopback modes are the media configuration's; a device
		// without it is taken as not looped.
		if (l != nullptr && l->ifl_dev != nullptr && (l->ifl_flags & (MFR_F_HARDDOWN | MFR_F_DISABLED)) == 0) {
			via = l->ifl_dev;
			break;
		}
	}
	if (via == nullptr) {
		m_freem(*mp);
		*mp = nullptr;
		return EIO;
	}
	struct mbuf *m = m_prepend(*mp, 2, M_NOWAIT);
	if (m == nullptr) {
		// m_prepend frees the packet when it fails, so only the caller's pointer needs clearing.
		log(LOG_DEBUG, "%s: failed to prepend MFR hdr", __func__);
		*mp = nullptr;
		return ENOMEM;
	}
	// The sequence has 12 bits and wraps from 0xfff to 0. Its top four bits go above bit 0 of the
	// first byte: 0x123 gives 0x02 beside the begin and end bits, then 0x23.
	b->lmi_seq = (uint16_t)((b->lmi_seq + 1) & 0xfff);
	m->m_data[0] = (char)(MFR_HDR_BE | ((b->lmi_seq >> 8) & 0xf) << 1);
	m->m_data[1] = (char)(b->lmi_seq & 0xff);
	ifd_change(bundle, 0x11);
	if (ml_debug(0x1))
		log(LOG_DEBUG, "%s TX %s len=%d MFR header %x %x", bundle->ifd_name, via->ifd_name, m->m_pkthdr.len,
		    (uint8_t)m->m_data[0], (uint8_t)m->m_data[1]);
	*mp = m;
	if (out != nullptr)
		*out = via;
	return 0;
}

// Protocol 0 is LMI and gets the header and a member link here. Everything else leaves on the
// bundle device unchanged.
int mfr_mb_output(struct ifd_t *bundle, struct mbuf **mp, struct ifd_t **out, uint32_t proto)
{
	if (proto == 0)
		return mfr_mb_lmi_output(bundle, mp, out);
	if (ml_debug(0x8) && mp != nullptr && *mp != nullptr)
		log(LOG_DEBUG, "%s: %s len=%d", bundle != nullptr ? bundle->ifd_name : "",
		    proto == 0x21 || proto == 0x23 || proto == 0x57 || proto == 0x8281 ? " MFR PKT XMT" : " MFR UNKNOWN XMT",
		    (*mp)->m_pkthdr.len);
	if (out != nullptr)
		*out = bundle;
	return 0;
}

// Takes the packet over on every path: it is freed here or handed to fr_input.
int mfr_mb_lmi_input(struct ifd_t *link_dev, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	struct ifl_t *l0 = link_dev != nullptr ? ifl_find(link_dev, 0) : nullptr;
	if (l0 == nullptr) {
		log(LOG_DEBUG, "%s: %s: can't find any unit 0 ifl.", __func__, link_dev != nullptr ? link_dev->ifd_name : "");
		m_freem(m);
		return ENOENT;
	}
	uint8_t h[4] = {};
	if (m->m_pkthdr.len < 2 || m_copydata_nopanic(m, 0, m->m_pkthdr.len < 4 ? m->m_pkthdr.len : 4, h) != 0) {
		m_freem(m);
		return EINVAL;
	}
	// After the two header bytes comes the frame relay address. The masks ignore the command and
	// congestion bits, so 0x00 0x01 (DLCI 0) and 0xfc 0xf1 (DLCI 1023) both pass as LMI.
	const bool lmi_dlci = m->m_pkthdr.len >= 4 && (h[0] & 0x01) && ((h[2] & ~0x02) == 0x00 || (h[2] & ~0x02) == 0xfc) &&
			      ((h[3] & 0xf1) == 0xf1 || (h[3] & 0xf1) == 0x01);
	// LMI is not reassembled, so a packet without both the begin and the end bit is dropped.
	if (lmi_dlci && (h[0] & MFR_HDR_BE) != MFR_HDR_BE) {
		log(LOG_DEBUG, "%s: drop fragmented lmi pkt!", __func__);
		m_freem(m);
		return 0;
	}
	struct ifd_t *bundle = mfr_mb_find_bundle(l0, 1);
	if (bundle == nullptr) {
		m_freem(m);
		return 0;
	}
	// The MFR header comes off and the bundle becomes the receiving interface, so frame relay
	// input sees the packet as the bundle's own.
	m_adj(m, 2);
	m->m_pkthdr.rcvidx = bundle->ifd_index;
	if (ml_debug(0x1)) {
		if (lmi_dlci)
			log(LOG_DEBUG, "bl:%s mb:%s lmiseq=%d", link_dev->ifd_name, bundle->ifd_name, (h[0] & 0x1e) * 128 + h[1]);
		else
			log(LOG_DEBUG, "bl:%s mb:%s other", link_dev->ifd_name, bundle->ifd_name);
	}
	return fr_input(bundle, m);
}

int mfr_mb_input(struct ifd_t *, struct mbuf *m)
{
	log(LOG_DEBUG, "%s: mfr bundle: received unexpected mfr packet ", __func__);
	m_freem(m);
	return 0;
}

void mfr_update_keepalive(struct mbuf *m)
{
	if (m != nullptr)
		m->m_flags &= ~0x200;
}

void mfr_set_rcvidx(struct mbuf *m, uint32_t ifl_index)
{
	// Follows the list of packets, not the buffers of one packet, and skips entries that have no
	// packet header to write to.
	for (; m != nullptr; m = m->m_nextpkt)
		if (m->m_flags & M_PKTHDR)
			m->m_pkthdr.rcvidx = ifl_index;
}
