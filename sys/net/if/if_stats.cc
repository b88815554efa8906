// Statistics of devices, units and families, MAC statistics and MAC
// databases, and device alarms: find the object a request names (or the
// next one the caller may see), check the caller's right to it, let the
// device type refresh the counters, and point the caller at the current
// counters and the baseline of the last clear.
#include "sys/net/if/if_stats.h"

#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/hook_noop.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

using namespace ifreq;

namespace {
// Without the engines' statistics code a device or unit has no TLV block.
uint8_t *no_tlv(struct ifd_t *, uint32_t *) { return nullptr; }
uint8_t *no_l_tlv(struct ifl_t *, uint32_t *) { return nullptr; }
void no_free_tlv(uint8_t *) {}
void no_stp_update(struct ifd_t *) {}
// The initialiser goes by position, so its order has to follow the members of if_stats_ops. Both
// free slots take the same no-op, since the no-op allocators never hand out a buffer.
constexpr struct if_stats_ops if_stats_noops = {no_tlv, no_l_tlv, no_free_tlv, no_free_tlv, no_stp_update};
} // namespace

struct if_stats_ops if_stats_hooks = if_stats_noops;

// Passing null puts the no-ops back. The new set is completed in a local copy and stored only
// then, because the code here calls these hooks without testing them for null.
void if_stats_ops_register(const struct if_stats_ops *ops)
{
	struct if_stats_ops h = ops != nullptr ? *ops : if_stats_noops;
	hooks_or_noops(h, if_stats_noops, &if_stats_ops::alloc_tlv_stat, &if_stats_ops::alloc_l_tlv_stat,
	    &if_stats_ops::free_tlv_stat, &if_stats_ops::free_l_tlv_stat, &if_stats_ops::stp_traffic_stats_update);
	if_stats_hooks = h;
}

namespace {

// Negative, so it cannot be confused with 0 or with an errno value such as ENOENT. Callers test
// for it first and turn it into a kernel fallback or an error.
constexpr int STATS_NONE = -1;   // a device type's "keeps no such statistics"

bool user_fwd_stats() { return qzv_kernel_caps[QZV_CAP_USER_FWD_STATS] != 0; }

// The wall clock into a block's time stamp.
void stamp(uint8_t *block, uint32_t off)
{
	struct timeval tv;
	microtime(&tv);
	// Built in a local and copied bytewise, so the offset in the block needs no particular
	// alignment.
	struct if_time t = { (int32_t)tv.tv_sec, (int32_t)tv.tv_usec };
	memcpy(block + off, &t, sizeof(t));
}

uint32_t ifd_counter_flags(const struct ifd_t *ifd)
{
	uint32_t f;
	memcpy(&f, ifd->ifd_counters + IFD_COUNTERS_FLAGS_OFF, sizeof(f));
	return f;
}

bool is_local_device(const struct ifd_t *ifd)
{
	return ifd->ifd_index == 0 || strncmp(ifd->ifd_name, ".local.", IFD_NAMELEN) == 0;
}

// A nonzero index wins and the name is then ignored. With index 0 the name decides, and a request
// with neither finds nothing.
struct ifd_t *find_ifd(uint16_t index, uint32_t namelen, const char *name)
{
	if (index != 0)
		return ifd_get_by_index(index);
	uint32_t n = name_len(namelen, name);
	return n != 0 ? ifd_find(name, n) : nullptr;
}

// The forwarding-engine statistics buffer of a device or unit.
void alloc_tlv(struct ifd_t *ifd, struct ifl_t *ifl, struct ifallstats *st)
{
	uint32_t len = 0;
	uint8_t *buf = nullptr;
	if (ifl == nullptr)
		buf = if_stats_hooks.alloc_tlv_stat(ifd, &len);
	else
		buf = if_stats_hooks.alloc_l_tlv_stat(ifl, &len);
	st->tlv = buf;
	// A hook that returns no buffer may have left a length behind; forcing it to 0 keeps a scan
	// from reading through a null pointer.
	st->tlv_len = buf != nullptr ? len : 0;
	// Remembers which allocator was used, because device and unit buffers go back through
	// different hooks.
	st->tlv_is_ifd = ifl == nullptr;
}

void release_tlv(struct ifallstats *st)
{
	if (st->tlv != nullptr) {
		(st->tlv_is_ifd ? if_stats_hooks.free_tlv_stat : if_stats_hooks.free_l_tlv_stat)(st->tlv);
	}
	// Clearing the pointer makes a second release do nothing, so callers can release on every
	// path.
	st->tlv = nullptr;
	st->tlv_len = 0;
}

int statsop(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	// A device type without a handler gives the same answer as a handler that keeps no such
	// statistics, so callers have one case to deal with.
	return ifd->ifd_statsop != nullptr ? ifd->ifd_statsop(ifd, op, ifl, kind, st) : STATS_NONE;
}

// The ARP statistics of a unit: nothing is kept for them.
void ifl_arp_stats_op(struct ifl_t *, int) {}

bool aggregate_link(const struct ifd_t *ifd)
{
	uint8_t l = ifd->ifd_media.ifm_link;
	return (ifd->ifd_kflags & IFD_KF_AGGREGATE) != 0 && (l == 22 || l == 8 || l == 33 || l == 46);
}

// Traffic counters of an aggregate's unit: shown as zero.
const uint8_t zero_counters[IFD_COUNTERS_BYTES] = {};

uint8_t *ifl_block(struct ifl_t *ifl, int slot) { return static_cast<uint8_t *>(ifl->ifl_stats[slot]); }

// A baseline copy of the unit's block of slot into slot + 1.
int ifl_copy_base(struct ifl_t *ifl, int slot, uint32_t bytes, struct malloc_type *type)
{
	// Each live block has its baseline in the slot after it. The first clear allocates that
	// baseline and later clears overwrite it; the live counters are never reset, so readers
	// subtract the baseline from them.
	uint8_t *cur = ifl_block(ifl, slot);
	if (cur == nullptr)
		return EOPNOTSUPP;
	if (ifl->ifl_stats[slot + 1] == nullptr &&
	    (ifl->ifl_stats[slot + 1] = malloc(bytes, type, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	memcpy(ifl->ifl_stats[slot + 1], cur, bytes);
	if (bytes == IFL_STATS_BYTES)
		stamp(ifl_block(ifl, slot + 1), IFSTAT_TIME_OFF);
	return 0;
}

} // namespace

void ifd_release_ifallstats(struct ifallstats *st) { release_tlv(st); }
void ifl_release_ifallstats(struct ifallstats *st) { release_tlv(st); }

// Devices the caller may see, after the one named: by index through the
// device table, or by name; never the local device.
struct ifd_t *ifd_rtcb_getnext_ifd(uint16_t index, uint32_t namelen, const char *name)
{
	uint32_t n = name_len(namelen, name);
	// A name shorter than two characters is treated as no name, so index 0 with an empty name
	// starts the walk at the beginning of the device table.
	bool by_index = n < 2 || index != 0;
	struct ifd_t *ifd;
	uint16_t at = index;
	auto next_by_index = [&at]() {
		// The lookup overwrites at with the index it found, so the old position is handed over in
		// a copy.
		uint16_t prev = at;
		return static_cast<struct ifd_t *>(ift_getnext(ifdevtable, &prev, &at, IF_SCOPE_PUBLIC));
	};
	ifd = by_index ? next_by_index() : ifd_getnext(name, n);
	// Devices the caller may not see are stepped over, not reported as an error, so one hidden
	// device does not end the walk. Each step uses the same order, index or name, as the first
	// lookup.
	while (ifd != nullptr &&
	    (is_local_device(ifd) || !sync_op_ok(ifd_scope(ifd), IFR_GETNEXT, ifd, IF_OBJ_IFD)))
		ifd = by_index ? next_by_index() : ifd_findnext(ifd);
	return ifd;
}

// Units the caller may see after the one named: by unit index through the
// unit table, or by number on the named device.
struct ifl_t *ifl_rtcb_getnext_ifl(uint32_t ifl_index, uint16_t dev_index, uint32_t namelen, const char *name,
    uint32_t unit, bool by_name)
{
	// With by_name set or no unit index, the walk stays on one device and moves by unit number; it
	// does not go on to the next device when the units run out.
	if (by_name || ifl_index == 0) {
		struct ifd_t *ifd = find_ifd(dev_index, namelen, name);
		if (ifd == nullptr || !op_ok(ifd_scope(ifd), IFR_GETNEXT))
			return nullptr;
		struct ifl_t *ifl = ifl_getnext(ifd, unit);
		while (ifl != nullptr && !sync_op_ok(ifl_scope(ifl), IFR_GETNEXT, ifl, IF_OBJ_IFL))
			ifl = ifl_findnext(ifd, ifl);
		return ifl;
	}
	if (iftable[0] == nullptr)
		return nullptr;
	uint32_t at = ifl_index;
	for (;;) {
		uint32_t prev = at;
		auto *ifl = static_cast<struct ifl_t *>(itable32_getnext(iftable[0], &prev, &at, ITABLE_MASK_ALL));
		if (ifl == nullptr)
			return nullptr;
		// The unit the caller named is left out even if the table returns it, so a caller that
		// feeds back the last index always moves on.
		if (ifl->ifl_index != ifl_index && sync_op_ok(ifl_scope(ifl), IFR_GETNEXT, ifl, IF_OBJ_IFL))
			return ifl;
	}
}

// Handles get, get-next and clear for a device. st is zeroed before anything can fail, so the
// caller can and should pass it to ifd_release_ifallstats whatever the result. *out is written
// only on success. A clear leaves the live counters in place and copies them into the baseline
// block.
int ifd_getstats(int op, uint16_t index, uint32_t namelen, const char *name, uint8_t kind,
    struct ifallstats *st, struct ifd_t **out)
{
	bzero(st, sizeof(*st));
	struct ifd_t *ifd;
	if (op == IFR_GET || op == IFR_CLEAR)
		ifd = find_ifd(index, namelen, name);
	else if (op == IFR_GETNEXT)
		ifd = ifd_rtcb_getnext_ifd(index, namelen, name);
	else
		return EOPNOTSUPP;
	if (ifd == nullptr || !op_ok(ifd_scope(ifd), op))
		return ENOENT;

	if (op == IFR_CLEAR) {
		// Remembers whether the block was created by this call. If the device type then answers
		// EAGAIN or ENOENT, only a new block is freed; an older baseline stays as it was. Other
		// errors do not stop the clear.
		bool made = ifd->ifd_stats == nullptr;
		if (made && (ifd->ifd_stats = malloc(IFD_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
			return ENOMEM;
		if (ifd->ifd_statsop != nullptr) {
			int err = ifd->ifd_statsop(ifd, IFR_CLEAR, nullptr, kind, st);
			if (err == EAGAIN || err == ENOENT) {
				if (made) {
					free(ifd->ifd_stats, M_IFSTAT);
					ifd->ifd_stats = nullptr;
				}
				return err;
			}
		}
		auto *base = static_cast<uint8_t *>(ifd->ifd_stats);
		// The three counter groups are stored back to back in one block. The read path below
		// computes base[1] and base[2] from the same sizes, so both places must change together.
		memcpy(base, ifd->ifd_counters, IFD_COUNTERS_BYTES);
		memcpy(base + IFD_COUNTERS_BYTES, ifd->ifd_counters2, IFD_COUNTERS2_BYTES);
		memcpy(base + IFD_COUNTERS_BYTES + IFD_COUNTERS2_BYTES, ifd->ifd_counters3, IFD_COUNTERS3_BYTES);
		if_stats_hooks.stp_traffic_stats_update(ifd);
		// The copied counters bring along their own time stamp; writing this one last makes it the
		// time of the clear.
		stamp(base, IFSTAT_TIME_OFF);
		*out = ifd;
		return 0;
	}

	alloc_tlv(ifd, nullptr, st);
	int err = statsop(ifd, op, nullptr, kind, st);
	if (err == STATS_NONE) {
		// Statistics of this kind come only from the device type, so there is no kernel copy to
		// fall back on.
		if (kind == IFSTAT_PFE)
			return EPROTONOSUPPORT;
		st->kernel_copy = 1;
	} else if (err != 0)
		return err;
	else if (st->cur[0] != nullptr) {
		*out = ifd;
		return 0;
	}
	st->cur[0] = ifd->ifd_counters;
	if (kind != IFSTAT_TRAFFIC) {
		st->cur[1] = ifd->ifd_counters2;
		st->cur[2] = ifd->ifd_counters3;
	}
	// Without an earlier clear the base pointers stay null, meaning there is nothing to subtract.
	if (ifd->ifd_stats != nullptr) {
		auto *base = static_cast<const uint8_t *>(ifd->ifd_stats);
		st->base[0] = base;
		if (kind != IFSTAT_TRAFFIC) {
			st->base[1] = base + IFD_COUNTERS_BYTES;
			st->base[2] = base + IFD_COUNTERS_BYTES + IFD_COUNTERS2_BYTES;
		}
	}
	stamp(ifd->ifd_counters, IFSTAT_TIME_OFF);
	*out = ifd;
	return 0;
}

// Takes a new baseline for one kind of unit statistics. Only the two kinds that have slots are
// accepted; ifl_getstats splits a request for all kinds into two calls.
int ifl_clearstats(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind)
{
	if (kind != IFSTAT_TYPE1 && kind != IFSTAT_PFE)
		return EINVAL;
	ifl_arp_stats_op(ifl, op);
	int cur = kind == IFSTAT_TYPE1 ? IFL_ST_CUR : IFL_ST_PFE;
	if (kind == IFSTAT_PFE && ifl->ifl_stats[IFL_ST_POL] != nullptr) {
		int err = ifl_copy_base(ifl, IFL_ST_POL, IFL_POL_STATS_BYTES, M_IFLPOLSTAT);
		if (err != 0)
			return err;
	}
	// The baseline is allocated before the device is asked, so running out of memory is reported
	// before its handler has cleared anything.
	if (ifl->ifl_stats[cur] != nullptr && ifl->ifl_stats[cur + 1] == nullptr &&
	    (ifl->ifl_stats[cur + 1] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	bool ask = ifd->ifd_statsop != nullptr;
	// With user-space forwarding statistics on, the device is never asked for the first kind. For
	// the other it is asked only if the unit has IFL_KF_KERNEL_STATS or bypasses user space.
	if (user_fwd_stats() && (kind == IFSTAT_TYPE1 ||
	    ((ifl->ifl_kflags & IFL_KF_KERNEL_STATS) == 0 && !ifl_bypass_userspace_stats(ifl))))
		ask = false;
	if (ask) {
		struct ifallstats st = {};
		int err = ifd->ifd_statsop(ifd, IFR_CLEAR, ifl, kind, &st);
		// Only ENOENT ends the clear. After any other answer the baseline is still taken from the
		// counters the kernel holds.
		if (err == ENOENT)
			return err;
	}
	return ifl_copy_base(ifl, cur, IFL_STATS_BYTES, M_IFSTAT);
}

int ifl_getstats(int op, uint32_t ifl_index, uint16_t dev_index, uint32_t namelen, const char *name,
    uint32_t unit, uint8_t kind, struct ifallstats *st, struct ifl_t **out)
{
	bzero(st, sizeof(*st));
	uint32_t n = name_len(namelen, name);
	// A request with no unit index, device index or name counts as a lookup by index 0, not as a
	// lookup by unit number on an unnamed device.
	bool by_index = ifl_index != 0 || (dev_index == 0 && n == 0);
	struct ifl_t *ifl = nullptr;
	if (op == IFR_GET || op == IFR_CLEAR) {
		if (by_index)
			ifl = ifl_get_by_index(ifl_index);
		else if (struct ifd_t *ifd = find_ifd(dev_index, namelen, name))
			ifl = ifl_find(ifd, unit);
	} else if (op == IFR_GETNEXT)
		ifl = ifl_rtcb_getnext_ifl(ifl_index, dev_index, namelen, name, unit, !by_index);
	else
		return EOPNOTSUPP;
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !op_ok(ifl_scope(ifl), op))
		return ENOENT;
	struct ifd_t *ifd = ifl->ifl_dev;

	if (op == IFR_CLEAR) {
		int err;
		if (kind == IFSTAT_ALL) {
			err = ifl_clearstats(ifd, op, ifl, IFSTAT_TYPE1);
			// A unit without counters of the first kind may still have the second, so EOPNOTSUPP
			// is passed over and the second call decides the result. Other errors end the clear
			// with the second kind untouched.
			if (err == 0 || err == EOPNOTSUPP)
				err = ifl_clearstats(ifd, op, ifl, IFSTAT_PFE);
		} else if (kind <= IFSTAT_PFE)
			err = ifl_clearstats(ifd, op, ifl, kind);
		else
			err = 0;    // nothing to clear
		if (err != 0)
			return err;
		*out = ifl;
		return 0;
	}

	alloc_tlv(ifd, ifl, st);
	bool ask = ifd->ifd_statsop != nullptr && kind != IFSTAT_TYPE1 && (ifl->ifl_flags & IFL_F_NO_DEVICE_STATS) == 0;
	bool done = false;
	// In this case the device is not asked and the result counts as success, so cur stays empty
	// and kernel_copy stays 0. Without done, err would become STATS_NONE and the kernel's counters
	// would be shown instead.
	if (ask && user_fwd_stats() &&
	    (ifl->ifl_kflags & IFL_KF_KERNEL_STATS) == 0 && !ifl_bypass_userspace_stats(ifl)) {
		ask = false;
		done = true;
	}
	int err = done ? 0 : ask ? ifd->ifd_statsop(ifd, op, ifl, kind, st) : STATS_NONE;
	if (err == STATS_NONE) {
		if (kind == IFSTAT_PFE)
			return EPROTONOSUPPORT;
		st->kernel_copy = 1;
		// The unit's own block comes first. Without one, the device's counters stand in unless its
		// flags forbid it; an aggregate shows zeros, because its totals are not those of a single
		// unit.
		if (ifl->ifl_stats[IFL_ST_CUR] != nullptr) {
			st->cur[0] = ifl_block(ifl, IFL_ST_CUR);
			st->base[0] = ifl_block(ifl, IFL_ST_BASE);
		} else if ((ifd_counter_flags(ifd) & IFD_CF_NOT_FOR_UNITS) == 0) {
			if (aggregate_link(ifd))
				st->cur[0] = zero_counters;
			else {
				st->cur[0] = ifd->ifd_counters;
				st->base[0] = static_cast<const uint8_t *>(ifd->ifd_stats);
			}
		}
		// The device's buffer stands for the unit's.
		release_tlv(st);
		alloc_tlv(ifd, nullptr, st);
		ifl_arp_stats_op(ifl, op);
	} else if (err != 0)
		return err;
	if (kind != IFSTAT_TYPE1 && ifl->ifl_stats[IFL_ST_POL] != nullptr) {
		st->pol[0] = ifl_block(ifl, IFL_ST_POL);
		st->pol[1] = ifl_block(ifl, IFL_ST_POL_BASE);
	}
	if (st->kernel_copy && ifl->ifl_stats[IFL_ST_CUR] != nullptr)
		stamp(ifl_block(ifl, IFL_ST_CUR), IFSTAT_TIME_OFF);
	else if (ifl->ifl_stats[IFL_ST_PFE] != nullptr)
		stamp(ifl_block(ifl, IFL_ST_PFE), IFSTAT_TIME_OFF);
	*out = ifl;
	return 0;
}

int iff_getstats(int op, uint32_t ifl_index, uint8_t kind, void *buf, uint8_t af, struct iff_t **out)
{
	// One family is served; other values are refused before any lookup. The counters go straight
	// into buf through the family's own handler, and *out is set only if that handler returns 0.
	if (af != 50)
		return EOPNOTSUPP;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr)
		return ENOENT;
	struct iff_t *iff;
	if (op == IFR_GET)
		iff = iff_find(ifl, af);
	else if (op == IFR_GETNEXT)
		iff = iff_getnext(ifl, af);
	else
		return EOPNOTSUPP;
	if (iff == nullptr || !op_ok(iff_scope(iff), op))
		return ENOENT;
	iff_proc_t f = iffp_slot(iff, IFFP_STATS);
	if (kind != IFSTAT_PFE || f == nullptr)
		return EOPNOTSUPP;
	int err = f(iff, buf, (uint32_t)op);
	if (err == 0)
		*out = iff;
	return err;
}

// The request names a unit, but the right is checked on its device and that device is what *out
// returns. The handler gets the unit as well, and writes its result to buf.
int ifd_getmacstats(int op, uint32_t ifl_index, uint8_t kind, void *buf, struct ifd_t **out)
{
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		log(LOG_ERR, "Invalid ifl %d\n", (int)ifl_index);
		return ENOENT;
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	if (!op_ok(ifd_scope(ifd), op))
		return ENOENT;
	if (op != IFR_GET)
		return STATS_NONE;
	int err = ifd->ifd_macstatsop != nullptr ? ifd->ifd_macstatsop(ifd, op, ifl, kind, buf) : STATS_NONE;
	// The internal marker is turned into an errno here: EPROTONOSUPPORT for forwarding-engine
	// statistics, EOPNOTSUPP for the rest.
	if (err == STATS_NONE && kind == IFSTAT_PFE)
		return EPROTONOSUPPORT;
	if (err == STATS_NONE)
		return EOPNOTSUPP;
	if (err == 0)
		*out = ifd;
	return err;
}

int ifd_getmacdb(int op, uint16_t index, uint32_t ifl_index, uint32_t namelen, const char *name, uint8_t kind,
    void *query, struct ifd_t **out)
{
	if (op != IFR_GET && op != IFR_GETNEXT) {
		log(LOG_ERR, "EOPNOTSUPP ifd %d\n", (int)index);
		return EOPNOTSUPP;
	}
	uint32_t qflags = 0;
	// The query must begin with a 32-bit flag word, so a non-null query needs at least four
	// readable bytes. A null query means no flags, and the device is then found by index or name.
	if (query != nullptr)
		memcpy(&qflags, query, sizeof(qflags));
	struct ifl_t *ifl = nullptr;
	struct ifd_t *ifd;
	if (qflags & IFD_MACDB_Q_UNIT) {
		ifl = ifl_get_by_index(ifl_index);
		if (ifl == nullptr || ifl->ifl_dev == nullptr) {
			log(LOG_ERR, "Invalid ifl %d\n", (int)ifl_index);
			return EINVAL;
		}
		ifd = ifl->ifl_dev;
	} else
		ifd = find_ifd(index, namelen, name);
	if (ifd == nullptr || !op_ok(ifd_scope(ifd), op))
		return ENOENT;
	// Get and get-next find the same device here; op is passed on, so stepping through the
	// database is up to the handler. ifl is null unless the query asked for a unit.
	int err = ifd->ifd_macdbop != nullptr ? ifd->ifd_macdbop(ifd, op, ifl, kind, query) : STATS_NONE;
	if (err == STATS_NONE)
		return EOPNOTSUPP;
	if (err == 0)
		*out = ifd;
	return err;
}

namespace {

// The device and unit a MAC clear names: by name (and unit number unless
// the whole device is meant), by device index for the whole device, or
// by unit index. ENOENT with the reason logged when missing.
int mac_clear_target(uint16_t dev_index, uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit,
    int whole, struct ifd_t **ifdp, struct ifl_t **iflp)
{
	uint32_t n = name_len(namelen, name);
	*iflp = nullptr;
	// A name takes priority over both indexes. On failure *ifdp may not have been written, so
	// callers must return without reading it.
	if (n != 0) {
		*ifdp = ifd_find(name, n);
		if (*ifdp == nullptr) {
			log(LOG_ERR, "Cannot retrieve ifd ptr for %.*s\n", (int)n, name);
			return ENOENT;
		}
		// For a whole-device clear *iflp stays null, and the device's clear handler receives that
		// null together with the whole flag.
		if (!whole && (*iflp = ifl_find(*ifdp, unit)) == nullptr) {
			log(LOG_ERR, "canot retrieve ifl ptr for %.*s.%d\n", (int)n, name, (int)unit);
			return ENOENT;
		}
	} else if (whole) {
		if ((*ifdp = ifd_get_by_index(dev_index)) == nullptr) {
			log(LOG_ERR, "cannot retrive ifd ptr from index=%d\n", (int)dev_index);
			return ENOENT;
		}
	} else {
		*iflp = ifl_get_by_index(ifl_index);
		if (*iflp == nullptr || (*iflp)->ifl_dev == nullptr) {
			log(LOG_ERR, "cannot retrieve ifl ptr from index=%d\n", (int)ifl_index);
			return ENOENT;
		}
		*ifdp = (*iflp)->ifl_dev;
	}
	return 0;
}

} // namespace

int ifd_clearmacstats(uint16_t dev_index, uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit,
    int whole)
{
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	int err = mac_clear_target(dev_index, ifl_index, namelen, name, unit, whole, &ifd, &ifl);
	if (err != 0)
		return err;
	return ifd->ifd_macstatsclear != nullptr ? ifd->ifd_macstatsclear(ifd, ifl, whole) : EOPNOTSUPP;
}

int ifd_clearmacdb(uint16_t dev_index, uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit,
    uint32_t a, uint32_t b, uint32_t c, int whole)
{
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	int err = mac_clear_target(dev_index, ifl_index, namelen, name, unit, whole, &ifd, &ifl);
	if (err != 0)
		return err;
	return ifd->ifd_macdbclear != nullptr ? ifd->ifd_macdbclear(ifd, ifl, a, b, c, whole) : EOPNOTSUPP;
}

namespace {

// One row per alarm type: where its value sits and which kind to report for it. Types 129 and 273
// both map to kind 7.
struct alarm_tlv {
	uint16_t type;
	uint8_t kind;
	uint8_t word;          // the word of the value (or of each entry) that is the value
	uint16_t entry_bytes;  // 0: one value; else entries counted by the value's first 16 bits
};

// Row { 11, 1, 2, 208 } takes word 2 of each 208-byte entry. The entries start after the 4-byte
// count, so the words lie at offsets 12, 220, 428 and so on. Row { 129, 7, 1, 0 } reads a single
// word at offset 4.
constexpr alarm_tlv alarm_tlvs[] = {
	{ 11, 1, 2, 208 }, { 28, 2, 0, 0 }, { 34, 3, 0, 0 }, { 53, 4, 0, 0 }, { 98, 5, 0, 0 },
	{ 115, 6, 0, 0 }, { 129, 7, 1, 0 }, { 273, 7, 1, 0 }, { 150, 9, 0, 0 }, { 232, 10, 3, 352 },
	{ 311, 14, 0, 0 },
};

uint32_t word_at(const uint8_t *v, uint32_t vlen, uint32_t off, bool *ok)
{
	// ok is only ever cleared here, so the caller sets it to true once and can test it after
	// several reads. A word that ends exactly at vlen is accepted: offset 4 needs a value of at
	// least 8 bytes.
	if (off + 4 > vlen) {
		*ok = false;
		return 0;
	}
	uint32_t w;
	memcpy(&w, v + off, sizeof(w));
	return w;
}

} // namespace

// TLVs of {16-bit type, 16-bit length, value}, the length counting the
// 4-byte head as the engines' drivers write it, each padded to 4 bytes; a
// length of 0 (or one shorter than the head) ends the scan, and so does a
// TLV that runs past the buffer or a value too short for the word it
// should hold.
void ifdalarm_scan(const uint8_t *tlv, uint32_t len, uint32_t *kind, uint32_t *value)
{
	*kind = 0;
	*value = 0;
	for (uint32_t at = 0; tlv != nullptr && at + 4 <= len;) {
		uint16_t type, tlen;
		memcpy(&type, tlv + at, 2);
		memcpy(&tlen, tlv + at + 2, 2);
		// The loop condition keeps at below len, so the subtraction cannot wrap. A zero length has
		// to stop the scan, or at would not advance and the loop would not end.
		if (tlen < 4 || tlen > len - at)
			return;
		const uint8_t *v = tlv + at + 4;
		const uint32_t vlen = tlen - 4u;
		for (const alarm_tlv &a : alarm_tlvs) {
			if (a.type != type)
				continue;
			bool ok = true;
			uint32_t val = 0;
			if (a.entry_bytes == 0)
				val = word_at(v, vlen, 4u * a.word, &ok);
			else {
				// The value is the OR of the chosen word over all entries, so a bit set in one
				// entry shows in the result. A value too short for the count is read as zero
				// entries and still reports its kind, with value 0.
				uint16_t n = 0;
				if (vlen >= 2)
					memcpy(&n, v, 2);
				// The entries follow the count's word.
				for (uint32_t i = 0; ok && i < n; i++)
					val |= word_at(v, vlen, 4 + i * a.entry_bytes + 4u * a.word, &ok);
			}
			// kind and value are still 0 here, so a truncated alarm looks the same as none. The
			// first TLV with a known type ends the scan either way.
			if (!ok)
				return;
			*kind = a.kind;
			*value = val;
			return;
		}
		// Rounds up to the next multiple of 4: a length of 10 advances by 12, a length of 8 by 8.
		at += (tlen + 3u) & ~3u;
	}
}

int ifdalarm_request(int op, uint16_t index, uint32_t namelen, const char *name, uint32_t *kind, uint32_t *value,
    struct ifd_t **out)
{
	struct ifallstats st;
	*kind = 0;
	*value = 0;
	int err = ifd_getstats(op, index, namelen, name, IFSTAT_ALL, &st, out);
	// The scan reads the buffer held by st, so it has to run before the release. The release also
	// covers a failed request, which may already have obtained a buffer.
	if (err == 0)
		ifdalarm_scan(st.tlv, st.tlv_len, kind, value);
	ifd_release_ifallstats(&st);
	return err;
}

void ifdalarm_change(struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t extra)
{
	if_rts_hooks.ifdalmreport(IF_OP_CHANGE, ifd, kind, value, extra);
	// This lives on the stack, so the pointer passed below is valid only for the duration of that
	// call.
	struct ifd_alarm_info info = { kind, value };
	if_rts_hooks.ifd_ifstate_change(ifd, IFD_CHANGE_ALARM, &info);
}

// Decides from product, card and port type whether a unit's statistics are still asked of the
// device when user-space forwarding statistics are on; ifl_getstats and ifl_clearstats both rely
// on it. A unit without a device gives false.
bool ifl_bypass_userspace_stats(const struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr)
		return false;
	uint32_t c = ifd->ifd_media.ifm_card_id, pt = ifd->ifd_media.ifm_porttype;
	// Tested before the product lists, so it gives true even for a product that would otherwise
	// give false.
	if (c == 0 && (pt == 79 || pt == 30))
		return true;
	auto in = [](uint32_t v, std::initializer_list<uint32_t> set) {
		for (uint32_t s : set)
			if (s == v)
				return true;
		return false;
	};
	auto between = [](uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
	uint32_t p = product_type();
	if (in(p, { 7, 8, 10, 49 }))
		return in(c, { 629, 630, 642, 679, 680 });
	if (in(p, { 96, 136, 156, 157, 158, 159, 160, 161, 168, 169 }) || between(p, 142, 148))
		return false;
	// Product 121 falls in the range 120 to 123: card 577 then gives true for each port type, card
	// 2587 gives true unless the port type is 131, and an unlisted card gives false. A product in
	// none of the lists reaches the end and gives true.
	if (in(p, { 21, 33, 48, 88, 89, 128, 137, 138, 166, 170 }) || between(p, 120, 123) || between(p, 149, 152)) {
		if (in(c, { 577, 608, 629, 630, 632, 636, 642, 679, 680, 718, 719, 724, 756 }) || between(c, 682, 685))
			return true;
		if (in(c, { 2587, 2635, 2682, 2683 }))
			return pt != 131;
		return false;
	}
	return true;
}

// Counts one packet of the given size per call. A null unit or one without a live block is skipped
// silently.
void ifl_count_traffic(struct ifl_t *ifl, bool output, uint32_t bytes)
{
	auto *c = ifl != nullptr ? static_cast<uint8_t *>(ifl->ifl_stats[IFL_ST_CUR]) : nullptr;
	if (c == nullptr)
		return;
	// The IFC_ constants number 64-bit fields, so they are multiplied by 8 to get byte offsets. An
	// output packet of 1500 bytes adds 1500 to the first field and 1 to the second.
	uint8_t *b = c + (output ? IFC_OBYTES : IFC_IBYTES) * sizeof(uint64_t);
	uint8_t *p = c + (output ? IFC_OPACKETS : IFC_IPACKETS) * sizeof(uint64_t);
	he64enc(b, he64dec(b) + bytes);
	he64enc(p, he64dec(p) + 1);
}
