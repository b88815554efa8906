// Peripheral instances: allocation with unit numbers, references, the open
// lock, ccbs for drivers and their threads, and error recovery.
#include "sys/cam/cam_periph.h"

#include "sys/cam/cam.h"
#include "sys/cam/cam_sim.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/bus_hints.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/vm_pager.h"

MALLOC_DEFINE(M_CAMPERIPH, "CAM periph", "CAM peripheral buffers");

// Head of the list of registered drivers. periphdriver_register appends to it, so every walk sees
// the drivers in the order they registered.
struct periph_driver *periph_drivers;
// These three delays are in milliseconds. cam_periph_error passes them as the time a device queue
// stays frozen before a command is tried again.
int periph_selto_delay = 1000;
int periph_noresrc_delay = 500;
int periph_busy_delay = 500;

namespace {

// Compares names by content, so name must not be null. Returns null for a driver that never
// registered, and callers have to handle that.
struct periph_driver *periph_driver_find(const char *name)
{
	for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next)
		if (strcmp(d->driver_name, name) == 0)
			return d;
	return nullptr;
}

// Returns the first number from newunit upward that no instance of the driver holds and, for an
// unwired device, that no hint reserves. With units 0 and 1 taken and no hints, a search from 0
// returns 2. A wired caller skips the hint check, because the hint is what sent it here.
uint32_t camperiphnextunit(struct periph_driver *p_drv, uint32_t newunit, bool wired, uint32_t pathid,
    uint32_t target, int32_t lun)
{
	for (;; newunit++) {
		struct cam_periph *p = p_drv->units;
		while (p != nullptr && p->unit_number != newunit)
			p = p->unit_next;
		if (p != nullptr) {
			if (wired) {
				xpt_print(p->path, "Duplicate Wired Device entry!\n");
				xpt_print(p->path, "Second device (%s device at scbus%d target %d lun %d) will not be wired\n",
				    p_drv->driver_name, pathid, target, lun);
				// From here on the device counts as unwired, so the later candidates must also
				// pass the hint checks. If wired unit 3 is taken, 4 is tried next, but only given
				// out if no hint claims it.
				wired = false;
			}
			continue;
		}
		if (wired)
			return newunit;
		// A hint of this number reserves it for a wired device.
		int ival;
		const char *sval;
		// The mere presence of a target hint reserves the number; its value does not matter. An
		// "at" hint reserves it too unless it is the bare word "scbus", so "scbus0" also blocks
		// the number.
		if (resource_int_value(p_drv->driver_name, (int)newunit, "target", &ival) == 0)
			continue;
		if (resource_string_value(p_drv->driver_name, (int)newunit, "at", &sval) == 0 &&
		    strcmp(sval, "scbus") != 0)
			continue;
		return newunit;
	}
}

// Hints "hint.<driver>.<unit>.at=scbus<path id>", ".target" and ".lun"
// wire a unit number to a device.
constexpr int CAM_HINT_UNITS = 256;

// A hint that is absent is neutral, one that is present must match, and at least one must match.
// For unit 2 with at=scbus0 and target=3 but no lun, every lun of target 3 on path 0 fits. The
// lowest fitting unit wins, even if a later one matches on more fields.
uint32_t camperiphunit(struct periph_driver *p_drv, uint32_t pathid, uint32_t target, int32_t lun)
{
	char pathbuf[32];
	snprintf(pathbuf, sizeof(pathbuf), "scbus%d", pathid);
	for (int dunit = 0; dunit < CAM_HINT_UNITS; dunit++) {
		int matches = 0;
		bool reject = false;
		const char *sval;
		int ival;
		if (resource_string_value(p_drv->driver_name, dunit, "at", &sval) == 0) {
			if (strcmp(sval, pathbuf) == 0)
				matches++;
			else
				reject = true;
		}
		if (!reject && resource_int_value(p_drv->driver_name, dunit, "target", &ival) == 0) {
			if ((uint32_t)ival == target)
				matches++;
			else
				reject = true;
		}
		if (!reject && resource_int_value(p_drv->driver_name, dunit, "lun", &ival) == 0) {
			if (ival == lun)
				matches++;
			else
				reject = true;
		}
		if (!reject && matches > 0)
			return camperiphnextunit(p_drv, (uint32_t)dunit, true, pathid, target, lun);
	}
	// No hint fits, so the search starts at 0 and leaves out numbers that are reserved for wired
	// devices.
	return camperiphnextunit(p_drv, 0, false, pathid, target, lun);
}

// Reached once an instance is invalid and its last reference is gone, from cam_periph_release or
// cam_periph_invalidate. The destructor runs first, while the instance is still linked and its
// path is still usable. The path is freed near the end because the deferred callback needs it. The
// caller's pointer is dead afterwards.
void camperiphfree(struct cam_periph *periph)
{
	struct periph_driver *drv = periph_driver_find(periph->periph_name);
	if (drv == nullptr) {
		printf("camperiphfree: attempt to free non-existant periph\n");
		return;
	}
	if (periph->periph_dtor != nullptr)
		periph->periph_dtor(periph);
	struct cam_periph **pp = &drv->units;
	while (*pp != nullptr && *pp != periph)
		pp = &(*pp)->unit_next;
	if (*pp == periph)
		*pp = periph->unit_next;
	// The generation goes up with each change to the units list, here and in cam_periph_alloc.
	drv->generation++;
	xpt_remove_periph(periph);
	// Announces a device that cam_periph_alloc put off with CAM_REQ_INPROG. The old instance is
	// already off the units list, so an allocation made from the callback does not run into it
	// again.
	if ((periph->flags & CAM_PERIPH_NEW_DEV_FOUND) != 0 && periph->deferred_callback != nullptr) {
		union ccb ccb;
		memset(&ccb, 0, sizeof(ccb));
		// Stays null for codes other than the two below. Otherwise it points to the ccb on this
		// stack, so the callback must not keep it.
		void *arg = nullptr;
		if (periph->deferred_ac == AC_FOUND_DEVICE) {
			xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
			ccb.ccb_h.func_code = FC_GET_DEVICE;
			xpt_action(&ccb);
			arg = &ccb;
		} else if (periph->deferred_ac == AC_PATH_REGISTERED) {
			xpt_setup_ccb(&ccb.ccb_h, periph->path, 1);
			ccb.ccb_h.func_code = FC_PATH_INQUIRY;
			xpt_action(&ccb);
			arg = &ccb;
		}
		periph->deferred_callback(nullptr, periph->deferred_ac, periph->path, arg);
	}
	xpt_free_path(periph->path);
	free(periph, M_CAMPERIPH);
}

} // namespace

// Links the caller's structure itself rather than a copy, so it must stay in memory for as long as
// the list is used.
void periphdriver_register(void *data)
{
	struct periph_driver *drv = (struct periph_driver *)data;
	struct periph_driver **pp = &periph_drivers;
	while (*pp != nullptr)
		pp = &(*pp)->next;
	drv->next = nullptr;
	*pp = drv;
}

// A null name searches all drivers; otherwise only the named one is searched. An instance that is
// invalid but not yet freed is still found, and cam_periph_alloc relies on that.
struct cam_periph *cam_periph_find(struct xpt_path *path, const char *name)
{
	for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next) {
		if (name != nullptr && strcmp(d->driver_name, name) != 0)
			continue;
		for (struct cam_periph *p = d->units; p != nullptr; p = p->unit_next)
			if (xpt_path_comp(p->path, path) == 0)
				return p;
		if (name != nullptr)
			return nullptr;
	}
	return nullptr;
}

// Builds an instance in steps and undoes the finished ones if a later step fails. A live duplicate
// or an unknown driver gives CAM_REQ_INVALID. A duplicate that is being torn down gives
// CAM_REQ_INPROG, and the callback is kept so that camperiphfree can call it later.
uint32_t cam_periph_alloc(periph_ctor_t *periph_ctor, periph_oninv_t *periph_oninvalidate,
    periph_dtor_t *periph_dtor, periph_start_t *periph_start, const char *name, uint32_t type,
    struct xpt_path *path, ac_callback_t *ac_callback, uint32_t code, void *arg)
{
	struct cam_periph *old = cam_periph_find(path, name);
	if (old != nullptr) {
		if ((old->flags & CAM_PERIPH_INVALID) != 0) {
			// Announced again once the old instance is gone.
			old->flags |= CAM_PERIPH_NEW_DEV_FOUND;
			old->deferred_callback = ac_callback;
			old->deferred_ac = code;
			return CAM_REQ_INPROG;
		}
		return CAM_REQ_INVALID;
	}
	// M_NOWAIT means this can fail rather than sleep. M_ZERO provides the starting state of no
	// references, no flags and an empty ccb list.
	struct cam_periph *periph = (struct cam_periph *)malloc(sizeof(*periph), M_CAMPERIPH, M_NOWAIT | M_ZERO);
	if (periph == nullptr)
		return CAM_RESRC_UNAVAIL;
	struct periph_driver *drv = periph_driver_find(name);
	if (drv == nullptr) {
		free(periph, M_CAMPERIPH);
		return CAM_REQ_INVALID;
	}
	// The instance starts off every queue. Lower numbers are more urgent, so 0xffffffff gives way
	// to any real request.
	periph->pinfo.index = CAM_UNQUEUED_INDEX;
	periph->pinfo.priority = 0xffffffff;
	periph->periph_start = periph_start;
	// Only the pointer is kept, so the string must outlive the instance. camperiphfree uses it to
	// find the driver again.
	periph->periph_name = name;
	periph->periph_oninval = periph_oninvalidate;
	periph->periph_dtor = periph_dtor;
	periph->type = type;
	periph->immediate_priority = 0xffffffff;
	// Chosen before the instance joins the units list, where its zeroed unit number would look
	// like a taken unit 0.
	periph->unit_number = camperiphunit(drv, xpt_path_path_id(path), xpt_path_target_id(path), xpt_path_lun_id(path));
	// The instance gets its own path with the same ids. The caller's path remains the caller's to
	// free.
	struct xpt_path *own;
	uint32_t st = xpt_create_path(&own, periph, xpt_path_path_id(path), xpt_path_target_id(path),
	    xpt_path_lun_id(path));
	if (st != CAM_REQ_CMP) {
		free(periph, M_CAMPERIPH);
		return st;
	}
	periph->path = own;
	st = xpt_add_periph(periph);
	if (st != CAM_REQ_CMP) {
		xpt_free_path(own);
		free(periph, M_CAMPERIPH);
		return st;
	}
	// Keeps the list sorted by unit number: with units 0 and 2 present, a new unit 1 goes between
	// them.
	struct cam_periph **pp = &drv->units;
	while (*pp != nullptr && (*pp)->unit_number < periph->unit_number)
		pp = &(*pp)->unit_next;
	periph->unit_next = *pp;
	*pp = periph;
	drv->generation++;
	// The constructor runs when the instance can already be found by others. If it fails, the
	// instance is unlinked and freed without a call to periph_dtor, so the constructor must clean
	// up whatever it set up itself.
	st = periph_ctor(periph, arg);
	if (st != CAM_REQ_CMP) {
		pp = &drv->units;
		while (*pp != nullptr && *pp != periph)
			pp = &(*pp)->unit_next;
		if (*pp == periph)
			*pp = periph->unit_next;
		drv->generation++;
		xpt_remove_periph(periph);
		xpt_free_path(own);
		free(periph, M_CAMPERIPH);
	}
	return st;
}

uint32_t cam_periph_acquire(struct cam_periph *periph)
{
	if (periph == nullptr)
		return CAM_REQ_CMP_ERR;
	periph->refcount++;
	return CAM_REQ_CMP;
}

// Dropping the last reference of an invalid instance frees it, so the caller must not touch periph
// afterwards. A valid instance stays allocated at a count of zero.
void cam_periph_release(struct cam_periph *periph)
{
	if (periph == nullptr)
		return;
	if (periph->refcount > 0)
		periph->refcount--;
	if (periph->refcount == 0 && (periph->flags & CAM_PERIPH_INVALID) != 0)
		camperiphfree(periph);
}

// A successful lock also holds a reference, which cam_periph_unlock drops. Each error return gives
// the reference back, so a caller that failed must not unlock.
int cam_periph_lock(struct cam_periph *periph, int priority)
{
	if (cam_periph_acquire(periph) != CAM_REQ_CMP)
		return ENXIO;
	while ((periph->flags & CAM_PERIPH_LOCKED) != 0) {
		// Set again on every pass, because cam_periph_unlock clears it before waking the sleepers.
		// Several may wake and only one gets the lock; the others have to ask again.
		periph->flags |= CAM_PERIPH_LOCK_WANTED;
		int error = msleep(periph, nullptr, priority, "caplck", 0);
		if (error != 0) {
			cam_periph_release(periph);
			return error;
		}
		// The instance may have been invalidated during the sleep. Reading its flags is still
		// possible because the reference taken above keeps it allocated.
		if ((periph->flags & CAM_PERIPH_INVALID) != 0) {
			cam_periph_release(periph);
			return ENXIO;
		}
	}
	periph->flags |= CAM_PERIPH_LOCKED;
	return 0;
}

void cam_periph_unlock(struct cam_periph *periph)
{
	periph->flags &= ~CAM_PERIPH_LOCKED;
	if ((periph->flags & CAM_PERIPH_LOCK_WANTED) != 0) {
		periph->flags &= ~CAM_PERIPH_LOCK_WANTED;
		wakeup(periph);
	}
	// Must come last, since it can free an instance that was invalidated while locked.
	cam_periph_release(periph);
}

void cam_periph_invalidate(struct cam_periph *periph)
{
	// The hook runs on the first invalidation only, before the flag is set.
	if ((periph->flags & CAM_PERIPH_INVALID) == 0 && periph->periph_oninval != nullptr)
		periph->periph_oninval(periph);
	periph->flags |= CAM_PERIPH_INVALID;
	// cam_periph_alloc sets this flag only on an invalid instance, so it can be set here only on a
	// repeated invalidation. The device that was waiting is then gone as well, and its
	// announcement is dropped.
	periph->flags &= ~CAM_PERIPH_NEW_DEV_FOUND;
	// With references outstanding, the free is left to the last cam_periph_release.
	if (periph->refcount == 0)
		camperiphfree(periph);
}

// Sleeps until a ccb is available, so it needs a context that may sleep. The caller owns the
// result and hands it back with xpt_release_ccb, as cam_periph_ioctl does.
union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority)
{
	while (periph->ccb_list == nullptr) {
		if (periph->immediate_priority > priority)
			periph->immediate_priority = priority;
		xpt_schedule(periph, priority);
		// xpt_schedule can deliver the ccb before it returns. Sleeping then would wait for a
		// wakeup that has already happened.
		if (periph->ccb_list != nullptr && periph->ccb_list->ccb_h.pinfo.priority == priority)
			break;
		msleep(&periph->ccb_list, nullptr, PRIBIO, "cgticb", 0);
	}
	union ccb *c = periph->ccb_list;
	periph->ccb_list = c->ccb_h.periph_links.next;
	return c;
}

void cam_periph_ccbwait(union ccb *ccb)
{
	// The ccb must be off the queue and also no longer in progress. The status is masked because
	// flag bits such as CAM_DEV_QFRZN share the word.
	while (ccb->ccb_h.pinfo.index != CAM_UNQUEUED_INDEX ||
	       (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
		msleep(&ccb->ccb_h.cbfcnp, nullptr, PRIBIO, "cbwait", 0);
}

void cam_periph_done_wakeup(union ccb *ccb)
{
	// The address of cbfcnp serves only as the sleep channel, and it must be the one
	// cam_periph_ccbwait sleeps on.
	wakeup(&ccb->ccb_h.cbfcnp);
}

// Starts the ccb and waits for it. An error routine that returns -1 has started the ccb again, so
// the loop waits once more. Without an error routine a failed command also returns 0, and the
// caller must check the ccb status itself.
int cam_periph_runccb(union ccb *ccb, periph_error_t *error_routine, uint32_t cam_flags,
    uint32_t sense_flags, struct devstat *ds)
{
	if (ds != nullptr && ccb->ccb_h.func_code == FC_SCSI_IO)
		devstat_start_transaction(ds, nullptr);
	xpt_action(ccb);
	int error;
	do {
		cam_periph_ccbwait(ccb);
		if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP)
			error = 0;
		else if (error_routine != nullptr)
			error = error_routine(ccb, cam_flags, sense_flags);
		else
			error = 0;
	} while (error == -1);
	if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
		cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
	if (ds != nullptr && ccb->ccb_h.func_code == FC_SCSI_IO) {
		uint32_t dir = ccb->ccb_h.flags & CAM_DIR_MASK;
		devstat_end_transaction(ds, ccb->csio.dxfer_len, ccb->csio.tag_action & 0xf,
		    dir == CAM_DIR_NONE ? DEVSTAT_NO_DATA : dir == CAM_DIR_OUT ? DEVSTAT_WRITE : DEVSTAT_READ,
		    nullptr, nullptr);
	}
	return error;
}

uint32_t cam_release_devq(struct xpt_path *path, uint32_t relsim_flags, uint32_t openings, uint32_t timeout,
    int getcount_only)
{
	union ccb crs;
	memset(&crs, 0, sizeof(crs));
	xpt_setup_ccb(&crs.ccb_h, path, 1);
	crs.ccb_h.func_code = FC_RELEASE_QUEUE;
	// CAM_DEV_QFREEZE keeps the request from dropping a freeze right away, so the call can read
	// the count or arm a timed release.
	crs.ccb_h.flags = getcount_only ? CAM_DEV_QFREEZE : 0;
	crs.crs.release_flags = relsim_flags;
	crs.crs.openings = openings;
	crs.crs.release_timeout = timeout;
	xpt_action(&crs);
	return crs.crs.qfrozen_cnt;
}

void cam_periph_freeze_after_event(struct cam_periph *periph, const cam_timeval *event_time,
    uint32_t duration_ms)
{
	struct timeval now;
	microtime(&now);
	// Elapsed milliseconds; the second term may be negative. For an event at 98.7 s and a present
	// time of 100.2 s this gives 2000 - 500 = 1500, so a duration of 2000 leaves a freeze of 500
	// ms.
	int64_t elapsed = ((int64_t)now.tv_sec - event_time->tv_sec) * 1000 +
	                  ((int64_t)now.tv_usec - event_time->tv_usec) / 1000;
	// The clock may have been set back since the event; the full duration is then used.
	if (elapsed < 0)
		elapsed = 0;
	if (elapsed < (int64_t)duration_ms) {
		// The freeze is taken first, and the timed release below later lifts it. The last argument
		// of 1 stops that call from undoing the freeze at once.
		xpt_freeze_devq(periph->path, 1);
		cam_release_devq(periph->path, RELSIM_RELEASE_AFTER_TIMEOUT, 0,
		    (uint32_t)(duration_ms - elapsed), 1);
	}
}

// Freezes the device queue for whatever is left of the settle time since the last reset. If the
// statistics can't be read, nothing is frozen.
void cam_periph_bus_settle(struct cam_periph *periph, uint32_t bus_settle_ms)
{
	union ccb cgds;
	memset(&cgds, 0, sizeof(cgds));
	xpt_setup_ccb(&cgds.ccb_h, periph->path, 1);
	cgds.ccb_h.func_code = FC_DEVICE_STATS;
	xpt_action(&cgds);
	if ((cgds.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
		return;
	// Never reset: nothing to wait for.
	if (cgds.cgds.last_reset.tv_sec == 0 && cgds.cgds.last_reset.tv_usec == 0)
		return;
	cam_periph_freeze_after_event(periph, &cgds.cgds.last_reset, bus_settle_ms);
}

void cam_periph_async(struct cam_periph *periph, uint32_t code, struct xpt_path *path, void *arg)
{
	switch (code) {
	case AC_LOST_DEVICE:
		// This may free the instance, so a caller must not use periph after passing AC_LOST_DEVICE
		// unless it holds a reference.
		cam_periph_invalidate(periph);
		break;
	case AC_SENT_BDR:
	case AC_BUS_RESET:
		cam_periph_bus_settle(periph, (uint32_t)scsi_delay);
		break;
	default:
		break;
	}
}

namespace {

// Completes a recovery command that cam_periph_error started. The recovery command runs in the
// driver's own ccb while the original contents wait in saved_ccb. Usually the original is copied
// back and run again; after a failure worth repeating, the recovery command itself is sent once
// more.
void camperiphdone(struct cam_periph *periph, union ccb *done_ccb)
{
	union ccb *saved_ccb = (union ccb *)(uintptr_t)done_ccb->ccb_h.periph_priv[0];
	uint32_t relsim_flags = 0;
	uint32_t timeout = 0;
	bool hand_back = false;
	// Lifts the freeze caused by an error in this completion. It is separate from the release near
	// the end of the function.
	if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
		cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
	uint32_t st = done_ccb->ccb_h.status & CAM_STATUS_MASK;
	if (st == CAM_REQ_CMP) {
		if (done_ccb->ccb_h.func_code == FC_SCSI_IO) {
			uint8_t op = done_ccb->csio.cdb_io.cdb_bytes[0];
			if (op == START_STOP_UNIT)
				xpt_async(AC_INQ_CHANGED, done_ccb->ccb_h.path, nullptr);
			else if (op == REQUEST_SENSE && (saved_ccb->csio.sense_data[2] & 0x0f) != 0) {
				// REQUEST SENSE wrote straight into the saved ccb, and a nonzero sense key (the
				// low four bits of byte 2) means there is something to report. The original then
				// goes back to its driver with that sense data instead of being run again.
				saved_ccb->ccb_h.status |= CAM_AUTOSNS_VALID;
				hand_back = true;
			}
		}
		memcpy(done_ccb, saved_ccb, sizeof(union ccb));
		periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
		if (!hand_back)
			xpt_action(done_ccb);
	} else if (st == CAM_SCSI_STATUS_ERROR && (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0) {
		uint32_t action = scsi_error_action(&done_ccb->csio, nullptr, 0);
		scsi_sense_fields f;
		scsi_extract_sense((const scsi_sense_data *)done_ccb->csio.sense_data, done_ccb->csio.sense_len, &f);
		// The device rejected the load/eject bit of START STOP UNIT with 24/00, invalid field in
		// CDB. The bit is cleared, turning 0x03 into 0x01, and a plain start is tried.
		if (done_ccb->csio.cdb_io.cdb_bytes[0] == START_STOP_UNIT &&
		    (done_ccb->csio.cdb_io.cdb_bytes[4] & 0x02) != 0 && f.asc == 0x24 && f.ascq == 0x00 &&
		    done_ccb->ccb_h.retry_count > 0) {
			done_ccb->csio.cdb_io.cdb_bytes[4] &= ~0x02;
			xpt_action(done_ccb);
		} else if (done_ccb->ccb_h.retry_count > 1 && (action & SS_MASK) != SS_FAIL) {
			// Repeats the command with the queue held for 500 ms. A count of 120 allows 119
			// repeats, about one minute of polling.
			relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
			timeout = 500;
			xpt_action(done_ccb);
		} else {
			// Recovery is given up. The original command is run again, and its own result decides
			// what happens next.
			memcpy(done_ccb, saved_ccb, sizeof(union ccb));
			periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
			xpt_action(done_ccb);
		}
	} else {
		memcpy(done_ccb, saved_ccb, sizeof(union ccb));
		periph->flags &= ~CAM_PERIPH_RECOVERY_INPROG;
		xpt_action(done_ccb);
	}
	if (done_ccb->ccb_h.retry_count > 0)
		done_ccb->ccb_h.retry_count--;
	// Matches the freeze that CAM_DEV_QFREEZE requested for the recovery command. It is immediate
	// unless a timed repeat was chosen above.
	cam_release_devq(done_ccb->ccb_h.path, relsim_flags, 0, timeout, 0);
	if (hand_back) {
		// Read after the copy, so this is the driver's own completion routine and not
		// camperiphdone.
		periph_done_t cb = (periph_done_t)done_ccb->ccb_h.cbfcnp.get();
		if (cb != nullptr)
			cb(periph, done_ccb);
	}
}

} // namespace

// Decides what to do with a finished ccb. Returns 0 for no error, -1 if the ccb has been sent
// again and must be left alone until it completes, or an errno. save_ccb holds the original during
// recovery, so it must stay valid until camperiphdone has run.
int cam_periph_error(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags, union ccb *save_ccb)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	const char *action_string = nullptr;
	uint32_t status = ccb->ccb_h.status & CAM_STATUS_MASK;
	// Noted now because the flag is cleared and the ccb may be resubmitted before the queue is
	// released.
	bool frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
	uint32_t relsim_flags = 0;
	uint32_t openings = 0;
	uint32_t timeout = 0;
	int error = 0;
	bool retry = false; // "retry" per the status table
	bool print_selto = true;
	auto do_retry = [&](const char *exhausted) {
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			error = -1;
		} else {
			action_string = exhausted;
			error = EIO;
		}
	};
	switch (status) {
	case CAM_REQ_CMP:
		error = 0;
		break;
	case CAM_SCSI_STATUS_ERROR:
		switch (ccb->csio.scsi_status) {
		case SCSI_STATUS_OK:
		case SCSI_STATUS_COND_MET:
		case SCSI_STATUS_INTERMED:
		case SCSI_STATUS_INTERMED_COND_MET:
			error = 0;
			break;
		case SCSI_STATUS_CMD_TERMINATED:
		case SCSI_STATUS_CHECK_COND: {
			// Another command has already started recovery. This one is simply sent again, without
			// using up a retry or starting a second recovery.
			if (periph != nullptr && (periph->flags & CAM_PERIPH_RECOVERY_INPROG) != 0) {
				error = -1;
				break;
			}
			union ccb cgd;
			memset(&cgd, 0, sizeof(cgd));
			xpt_setup_ccb(&cgd.ccb_h, ccb->ccb_h.path, 1);
			cgd.ccb_h.func_code = FC_GET_DEVICE;
			xpt_action(&cgd);
			const scsi_inquiry_data *inq = (const scsi_inquiry_data *)cgd.cgd.inq_data;
			uint32_t err_action;
			// Sense data can be read here only if it sits inside the ccb. With either of these
			// flags the field holds an address instead.
			bool sense_ok = (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0 &&
			                (ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS)) == 0;
			if (sense_ok)
				err_action = scsi_error_action(&ccb->csio, inq, sense_flags);
			else if ((ccb->ccb_h.flags & CAM_DIS_AUTOSENSE) == 0)
				err_action = SS_REQSENSE;
			else
				err_action = SS_RETRY | SSQ_DECREMENT_COUNT | EIO;
			error = (int)(err_action & SS_ERRMASK);
			bool stop = false;
			// The retry is charged before the action is taken. With a count of 1 the action still
			// runs and leaves 0; the next such error stops with the errno from the sense action.
			if ((err_action & SSQ_DECREMENT_COUNT) != 0) {
				if (ccb->ccb_h.retry_count > 0) {
					ccb->ccb_h.retry_count--;
				} else {
					action_string = "Retries Exhausted";
					stop = true;
				}
			}
			union ccb *print_ccb = ccb;
			// Relies on the numeric order of the actions: those from SS_START up send a recovery
			// command in this ccb, and the lower ones do not.
			if (!stop && (err_action & SS_MASK) >= SS_START) {
				if (save_ccb == nullptr || periph == nullptr) {
					action_string = "No recovery CCB supplied";
					stop = true;
				} else {
					// The copy must be made before the ccb is overwritten below. It already
					// carries the reduced retry count, so a command that keeps failing after
					// recovery still runs out of retries.
					memcpy(save_ccb, ccb, sizeof(union ccb));
					print_ccb = save_ccb;
					periph->flags |= CAM_PERIPH_RECOVERY_INPROG;
				}
			}
			if (!stop) {
				switch (err_action & SS_MASK) {
				case SS_NOP:
					action_string = "No Recovery Action Needed";
					error = 0;
					break;
				case SS_RETRY:
					action_string = "Retrying Command (per Sense Data)";
					error = -1;
					break;
				case SS_FAIL:
					action_string = "Unretryable error";
					break;
				case SS_START: {
					// Load is requested only for removable media.
					int le = SID_IS_REMOVABLE(inq) ? 1 : 0;
					scsi_start_stop(&ccb->csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG, 1, le, 0, SSD_FULL_SIZE,
					    50000);
					action_string = "Attempting to Start Unit";
					break;
				}
				case SS_TUR:
					// The two cases differ in the retry count, which camperiphdone uses as the
					// number of polls.
					if ((err_action & SSQ_MANY) != 0) {
						action_string = "Polling device for readiness";
						scsi_test_unit_ready(&ccb->csio, 120, camperiphdone, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE,
						    5000);
					} else {
						action_string = "Testing device for readiness";
						scsi_test_unit_ready(&ccb->csio, 1, camperiphdone, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE,
						    5000);
					}
					relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
					timeout = 500;
					break;
				case SS_REQSENSE:
					// The sense data goes into the saved ccb's buffer, so it is still there after
					// camperiphdone copies that ccb back.
					scsi_request_sense(&ccb->csio, 1, camperiphdone, save_ccb->csio.sense_data, SSD_FULL_SIZE,
					    0, SSD_FULL_SIZE, 5000);
					break;
				default:
					panic("Unhandled error action %x", err_action);
				}
				if ((err_action & SS_MASK) >= SS_START) {
					// Priority 0 puts the recovery command ahead of waiting ones. The freeze
					// requested here holds those back until camperiphdone has dealt with the
					// result.
					ccb->ccb_h.pinfo.priority = 0;
					ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
					ccb->ccb_h.periph_priv[0] = (uint32_t)(uintptr_t)save_ccb;
					error = -1;
				}
			}
			// Prints from print_ccb, since ccb may already contain the recovery command.
			if ((err_action & SSQ_PRINT_SENSE) != 0 && sense_ok) {
				cam_error_print(print_ccb, CAM_ESF_ALL, CAM_EPF_ALL);
				xpt_print_path(ccb->ccb_h.path);
				printf("%s\n", action_string != nullptr ? action_string : "");
			}
			break;
		}
		case SCSI_STATUS_QUEUE_FULL: {
			union ccb cgds;
			memset(&cgds, 0, sizeof(cgds));
			xpt_setup_ccb(&cgds.ccb_h, ccb->ccb_h.path, 1);
			cgds.ccb_h.func_code = FC_DEVICE_STATS;
			xpt_action(&cgds);
			// With no command active there is no completion to wait for, so the case falls through
			// and is treated as busy.
			if (cgds.cgds.dev_active != 0) {
				int total = cgds.cgds.dev_active;
				// The openings are cut to what the device was holding, but not below mintags. With
				// 10 active, 54 open and mintags 2, o is 10, less than 64, so openings become 10.
				// If o is not below the total, nothing can be cut and the queue waits for a
				// command to complete. No retry is charged.
				int o = total > cgds.cgds.mintags ? total : cgds.cgds.mintags;
				openings = (uint32_t)o;
				if (o < cgds.cgds.dev_active + cgds.cgds.dev_openings)
					relsim_flags = RELSIM_ADJUST_OPENINGS;
				else
					relsim_flags = RELSIM_RELEASE_AFTER_CMDCMPLT;
				timeout = 0;
				if (bootverbose)
					xpt_print(ccb->ccb_h.path, "Queue Full\n");
				error = -1;
				break;
			}
			[[fallthrough]];
		}
		case SCSI_STATUS_BUSY:
			if (bootverbose)
				xpt_print(ccb->ccb_h.path, "Device Busy\n");
			if (ccb->ccb_h.retry_count > 0) {
				ccb->ccb_h.retry_count--;
				error = -1;
				relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT | RELSIM_RELEASE_AFTER_CMDCMPLT;
				timeout = 1000;
			} else {
				error = EIO;
			}
			break;
		case SCSI_STATUS_RESERV_CONFLICT:
			xpt_print(ccb->ccb_h.path, "Reservation Conflict\n");
			error = EIO;
			break;
		default:
			xpt_print(ccb->ccb_h.path, "SCSI Status 0x%x\n", ccb->csio.scsi_status);
			error = EIO;
			break;
		}
		break;
	case CAM_AUTOSENSE_FAIL:
		xpt_print(ccb->ccb_h.path, "AutoSense Failed\n");
		error = EIO;
		break;
	case CAM_REQ_CMP_ERR:
	case CAM_CMD_TIMEOUT:
	case CAM_UNEXP_BUSFREE:
	case CAM_UNCOR_PARITY:
	case CAM_DATA_RUN_ERR:
		if (bootverbose) {
			const char *m = status == CAM_REQ_CMP_ERR ? "Request completed with CAM_REQ_CMP_ERR\n"
			                : status == CAM_CMD_TIMEOUT ? "Command timed out\n"
			                : status == CAM_UNEXP_BUSFREE ? "Unexpected Bus Free\n"
			                : status == CAM_UNCOR_PARITY ? "Uncorrected Parity Error\n"
			                                             : "Data Overrun\n";
			xpt_print(ccb->ccb_h.path, "%s", m);
		}
		do_retry("Retries Exausted");
		break;
	case CAM_UA_ABORT:
	case CAM_UA_TERMIO:
	case CAM_MSG_REJECT_REC:
		error = EIO;
		break;
	case CAM_SEL_TIMEOUT:
		if ((cam_flags & CAM_RETRY_SELTO) != 0 && ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			if (bootverbose)
				xpt_print(ccb->ccb_h.path, "Selection Timeout\n");
			error = -1;
			relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
			timeout = (uint32_t)periph_selto_delay;
		} else {
			error = ENXIO;
			// A caller that did not ask for selection retries gets no message, as an absent device
			// is an ordinary result for it.
			print_selto = (cam_flags & CAM_RETRY_SELTO) != 0;
			struct xpt_path *newpath;
			// The target did not answer at all, so the loss is announced for all of its luns
			// through a wildcard path. If that path can't be created, only the ENXIO is reported.
			if (xpt_create_path(&newpath, xpt_path_periph(ccb->ccb_h.path), xpt_path_path_id(ccb->ccb_h.path),
			        xpt_path_target_id(ccb->ccb_h.path), CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
				xpt_async(AC_LOST_DEVICE, newpath, nullptr);
				xpt_free_path(newpath);
			}
		}
		break;
	case CAM_REQ_INVALID:
	case CAM_PATH_INVALID:
	case CAM_DEV_NOT_THERE:
	case CAM_NO_HBA:
	case CAM_PROVIDE_FAIL:
	case CAM_REQ_TOO_BIG:
	case CAM_LUN_INVALID:
	case CAM_TID_INVALID:
		error = EINVAL;
		break;
	case CAM_SCSI_BUS_RESET:
	case CAM_BDR_SENT:
	case CAM_REQUEUE_REQ:
		if (bootverbose && status != CAM_REQUEUE_REQ)
			xpt_print(ccb->ccb_h.path, "%s",
			    status == CAM_SCSI_BUS_RESET ? "Bus Reset issued\n" : "Bus Device Reset sent\n");
		else if (bootverbose)
			xpt_print(ccb->ccb_h.path, "Request Requeued\n");
		// The command was caught up in a reset or requeued, so it is sent again without using a
		// retry.
		error = -1;
		break;
	case CAM_RESRC_UNAVAIL:
	case CAM_BUSY:
		// Chooses the pause before the queue reopens, then falls through so that the attempt still
		// costs a retry.
		timeout = (uint32_t)(status == CAM_RESRC_UNAVAIL ? periph_noresrc_delay : periph_busy_delay);
		relsim_flags = RELSIM_RELEASE_AFTER_TIMEOUT;
		[[fallthrough]];
	default:
		if (ccb->ccb_h.retry_count > 0) {
			ccb->ccb_h.retry_count--;
			error = -1;
			if (bootverbose)
				xpt_print(ccb->ccb_h.path, "CAM Status 0x%x\n", status);
		} else {
			action_string = "Retries Exhausted";
			error = EIO;
		}
		break;
	}
	(void)retry;
	// For a finished or restarted command the flag is cleared, so that cam_periph_runccb does not
	// release the same freeze again.
	if ((error == 0 || error == -1) && frozen)
		ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
	if (error == -1) {
		action_string = "Retrying Command";
		xpt_action(ccb);
	}
	if (frozen)
		cam_release_devq(ccb->ccb_h.path, relsim_flags, openings, timeout, 0);
	if (error != 0 && bootverbose && print_selto) {
		if (error != -1)
			xpt_print(ccb->ccb_h.path, "error %d\n", error);
		xpt_print(ccb->ccb_h.path, "%s\n", action_string != nullptr ? action_string : "Unretryable Error");
	}
	return error;
}

// Maps the user buffers of a ccb into the kernel and puts the kernel addresses in the ccb. mapinfo
// keeps the user addresses, which cam_periph_unmapmem needs to restore. All sizes are checked
// before anything is mapped.
int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo)
{
	kptr32<uint8_t> *ptrs[CAM_PERIPH_MAXMAPS];
	uint32_t lengths[CAM_PERIPH_MAXMAPS];
	uint32_t dirs[CAM_PERIPH_MAXMAPS];
	int numbufs;
	memset(mapinfo, 0, sizeof(*mapinfo));
	switch (ccb->ccb_h.func_code) {
	case FC_DEVICE_MATCH:
		if (ccb->cdm.match_buf_len == 0) {
			printf("cam_periph_mapmem: invalid match buffer length 0\n");
			return EINVAL;
		}
		numbufs = 0;
		// Patterns are optional, so matches may land in slot 0 or 1. cam_periph_unmapmem must fill
		// its slots in the same order.
		if (ccb->cdm.pattern_buf_len > 0) {
			ptrs[numbufs] = (kptr32<uint8_t> *)&ccb->cdm.patterns;
			lengths[numbufs] = ccb->cdm.pattern_buf_len;
			dirs[numbufs] = CAM_DIR_OUT;
			numbufs++;
		}
		ptrs[numbufs] = (kptr32<uint8_t> *)&ccb->cdm.matches;
		lengths[numbufs] = ccb->cdm.match_buf_len;
		dirs[numbufs] = CAM_DIR_IN;
		numbufs++;
		break;
	case FC_SCSI_IO:
	case FC_CONTINUE_TARGET_IO:
		if ((ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE)
			return 0;
		ptrs[0] = &ccb->csio.data_ptr;
		lengths[0] = ccb->csio.dxfer_len;
		dirs[0] = ccb->ccb_h.flags & CAM_DIR_MASK;
		numbufs = 1;
		break;
	default:
		return EINVAL;
	}
	for (int i = 0; i < numbufs; i++) {
		// The offset into the first page counts too, as whole pages are mapped. With 4096-byte
		// pages, 0x200 bytes at offset 0xf00 give 0x1100 and touch two pages. The 64-bit sum keeps
		// a huge length from wrapping past the limit.
		uint64_t span = (uint64_t)lengths[i] + (ptrs[i]->addr & PAGE_MASK);
		if (span > DFLTPHYS) {
			printf("cam_periph_mapmem: attempt to map %lu bytes, which is greater than DFLTPHYS(%d)\n",
			    (unsigned long)span, (int)DFLTPHYS);
			return E2BIG;
		}
	}
	struct proc *p = curthread->td_proc;
	if (p != nullptr) {
		PROC_LOCK(p);
		// Holds the process so that it can't finish exiting while its pages are mapped.
		p->p_lock++;
		PROC_UNLOCK(p);
	}
	for (int i = 0; i < numbufs; i++) {
		struct buf *bp = getpbuf(nullptr);
		// The buffer's own kernel address is about to be replaced by the user address, and it must
		// be put back before relpbuf.
		mapinfo->pbuf_data[i] = bp->b_data;
		mapinfo->user_ptr[i] = ptrs[i]->addr;
		bp->b_savedata = bp->b_data;
		bp->b_data = (char *)(uintptr_t)ptrs[i]->addr;
		bp->b_bcount = lengths[i];
		bp->b_bufsize = lengths[i];
		// In wins: the device stores into the pages.
		bp->b_iocmd = (dirs[i] & CAM_DIR_IN) != 0 ? BIO_IOCMD_READ : BIO_IOCMD_WRITE;
		if (vmapbuf(bp) < 0) {
			bp->b_data = mapinfo->pbuf_data[i];
			relpbuf(bp, nullptr);
			// Undoes the buffers mapped so far and restores their user addresses, so that a failed
			// call leaves the ccb as it came in.
			for (int j = 0; j < i; j++) {
				ptrs[j]->addr = mapinfo->user_ptr[j];
				vunmapbuf(mapinfo->bp[j]);
				mapinfo->bp[j]->b_data = mapinfo->pbuf_data[j];
				relpbuf(mapinfo->bp[j], nullptr);
			}
			mapinfo->num_bufs_used = 0;
			if (p != nullptr) {
				PROC_LOCK(p);
				if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
					wakeup(&p->p_lock);
				PROC_UNLOCK(p);
			}
			return EACCES;
		}
		mapinfo->bp[i] = bp;
		*ptrs[i] = (uint8_t *)bp->b_data;
		mapinfo->num_bufs_used++;
	}
	return 0;
}

void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo)
{
	kptr32<uint8_t> *ptrs[CAM_PERIPH_MAXMAPS] = {};
	int numbufs = 0;
	if (ccb->ccb_h.func_code == FC_SCSI_IO || ccb->ccb_h.func_code == FC_CONTINUE_TARGET_IO) {
		ptrs[0] = &ccb->csio.data_ptr;
		numbufs = 1;
	} else if (ccb->ccb_h.func_code == FC_DEVICE_MATCH) {
		if (ccb->cdm.pattern_buf_len > 0)
			ptrs[numbufs++] = (kptr32<uint8_t> *)&ccb->cdm.patterns;
		ptrs[numbufs++] = (kptr32<uint8_t> *)&ccb->cdm.matches;
	}
	// Limits the loop to the buffers that were really mapped; the bp entries beyond them are not
	// set.
	if (numbufs > mapinfo->num_bufs_used)
		numbufs = mapinfo->num_bufs_used;
	for (int i = 0; i < numbufs; i++) {
		// The user address goes back into the ccb, so that the caller does not see a kernel
		// address.
		ptrs[i]->addr = mapinfo->user_ptr[i];
		vunmapbuf(mapinfo->bp[i]);
		mapinfo->bp[i]->b_data = mapinfo->pbuf_data[i];
		relpbuf(mapinfo->bp[i], nullptr);
	}
	mapinfo->num_bufs_used = 0;
	struct proc *p = curthread->td_proc;
	if (p != nullptr) {
		PROC_LOCK(p);
		// Drops the hold taken in cam_periph_mapmem. The last one to do so wakes a process that is
		// waiting to exit.
		if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
			wakeup(&p->p_lock);
		PROC_UNLOCK(p);
	}
}

// Handles only CAMGETPASSTHRU, which looks up the "pass" instance on the same device. addr must
// have room for a whole union ccb.
int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, void *addr,
    int (*error_routine)(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags))
{
	if (cmd != CAMGETPASSTHRU)
		return ENOTTY;
	union ccb *ccb = cam_periph_getccb(periph, 1);
	xpt_setup_ccb(&ccb->ccb_h, ccb->ccb_h.path, 1);
	ccb->ccb_h.func_code = FC_DEVICE_LIST;
	for (;;) {
		// Each restart begins again at index 0, because a status of 1 or 3 makes the entries read
		// so far unusable.
		ccb->cdl.index = 0;
		ccb->cdl.status = 2;
		bool restart = false;
		while (ccb->cdl.status == 2) {
			xpt_action(ccb);
			if (ccb->cdl.status == 1 || ccb->cdl.status == 3) {
				restart = true;
				break;
			}
			if (strncmp(ccb->cdl.periph_name, "pass", 4) == 0)
				break;
		}
		if (!restart)
			break;
	}
	// The list ended without a "pass" entry. An empty name tells the caller so, instead of leaving
	// the name of the last instance seen.
	if (ccb->cdl.status == 0 && strncmp(ccb->cdl.periph_name, "pass", 4) != 0) {
		ccb->cdl.periph_name[0] = '\0';
		ccb->cdl.unit_number = 0;
	}
	memcpy(addr, ccb, sizeof(union ccb));
	xpt_release_ccb(ccb);
	return 0;
}
