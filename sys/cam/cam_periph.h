/*
 * Declares what a peripheral driver needs to attach instances to devices and run commands through
 * them. A periph_driver record heads the list of that driver's instances; a cam_periph sits in
 * that list and, through its path, in a device's list as well. Its embedded queue entry is what
 * the transport sorts when the instance asks for a ccb, and its start routine then receives that
 * ccb, fills it and sends it. The other calls cover references, the lock, waiting for a ccb,
 * releasing a frozen queue and error recovery.
 */
#ifndef _CAM_CAM_PERIPH_H_
#define _CAM_CAM_PERIPH_H_

// Peripheral drivers and their instances: allocation and unit numbers,
// references and the open lock, ccbs for drivers, error recovery.
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"

struct cam_periph;
struct devstat;
using periph_init_t = void();
using periph_ctor_t = uint32_t(struct cam_periph *periph, void *arg);
using periph_oninv_t = void(struct cam_periph *periph);
using periph_dtor_t = void(struct cam_periph *periph);
using periph_start_t = void(struct cam_periph *periph, union ccb *start_ccb);

// The units list is linked through unit_next and generation belongs to it: xptperiphlistmatch
// answers "list changed" when a program resumes with a different value. init is called by
// xpt_config_done, after the buses have been configured, not at registration time.
struct periph_driver {
	periph_init_t *init;
	const char *driver_name;
	struct cam_periph *units;
	uint32_t generation;
	struct periph_driver *next;
};

inline constexpr uint32_t CAM_PERIPH_BIO = 0;

inline constexpr uint32_t CAM_PERIPH_RUNNING = 0x01;
inline constexpr uint32_t CAM_PERIPH_LOCKED = 0x02;
inline constexpr uint32_t CAM_PERIPH_LOCK_WANTED = 0x04;
inline constexpr uint32_t CAM_PERIPH_INVALID = 0x08;
inline constexpr uint32_t CAM_PERIPH_NEW_DEV_FOUND = 0x10;
inline constexpr uint32_t CAM_PERIPH_RECOVERY_INPROG = 0x20;

struct cam_periph {
	// Has to stay the first member, because xpt_run_dev_allocq casts the entry it takes from a
	// device's drvq straight back to a cam_periph.
	camq_entry_info pinfo;
	periph_start_t *periph_start;
	periph_oninv_t *periph_oninval;
	periph_dtor_t *periph_dtor;
	const char *periph_name;
	struct xpt_path *path;
	void *softc;
	uint32_t unit_number;
	uint32_t type;
	uint32_t flags;
	uint32_t immediate_priority;
	uint32_t refcount;
	union ccb *ccb_list; // ccbs handed to a waiting thread
	struct cam_periph *unit_next; // in the driver's list
	struct cam_periph *dev_next;  // in the device's list
	uint32_t deferred_ac;
	ac_callback_t *deferred_callback;
};

// Cam flags.
inline constexpr uint32_t CAM_RETRY_SELTO = 0x2;

inline constexpr uint32_t CAM_PERIPH_LIST_MAX = 64;

extern struct periph_driver *periph_drivers;
extern int periph_selto_delay;
extern int periph_noresrc_delay;
extern int periph_busy_delay;

void periphdriver_register(void *data);
uint32_t cam_periph_alloc(periph_ctor_t *periph_ctor, periph_oninv_t *periph_oninvalidate,
    periph_dtor_t *periph_dtor, periph_start_t *periph_start, const char *name, uint32_t type,
    struct xpt_path *path, ac_callback_t *ac_callback, uint32_t code, void *arg);
struct cam_periph *cam_periph_find(struct xpt_path *path, const char *name);
uint32_t cam_periph_acquire(struct cam_periph *periph);
void cam_periph_release(struct cam_periph *periph);
int cam_periph_lock(struct cam_periph *periph, int priority);
void cam_periph_unlock(struct cam_periph *periph);
void cam_periph_invalidate(struct cam_periph *periph);
union ccb *cam_periph_getccb(struct cam_periph *periph, uint32_t priority);
void cam_periph_ccbwait(union ccb *ccb);
using periph_error_t = int(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);
int cam_periph_runccb(union ccb *ccb, periph_error_t *error_routine, uint32_t cam_flags,
    uint32_t sense_flags, struct devstat *ds);
uint32_t cam_release_devq(struct xpt_path *path, uint32_t relsim_flags, uint32_t openings,
    uint32_t timeout, int getcount_only);
void cam_periph_async(struct cam_periph *periph, uint32_t code, struct xpt_path *path, void *arg);
void cam_periph_bus_settle(struct cam_periph *periph, uint32_t bus_settle_ms);
void cam_periph_freeze_after_event(struct cam_periph *periph, const cam_timeval *event_time,
    uint32_t duration_ms);
// The probe relies on the result -1 meaning that the ccb is in use again: probedone then returns
// without releasing it and waits to be called once more. After other results the ccb is still the
// caller's to release.
int cam_periph_error(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags, union ccb *save_ccb);
void cam_periph_done_wakeup(union ccb *ccb);

// User buffers of a ccb mapped into the kernel for the time of a command.
inline constexpr int CAM_PERIPH_MAXMAPS = 2;
struct buf;
struct cam_periph_map_info {
	int num_bufs_used;
	struct buf *bp[CAM_PERIPH_MAXMAPS];
	uint32_t user_ptr[CAM_PERIPH_MAXMAPS];
	char *pbuf_data[CAM_PERIPH_MAXMAPS];
};
int cam_periph_mapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
void cam_periph_unmapmem(union ccb *ccb, struct cam_periph_map_info *mapinfo);
int cam_periph_ioctl(struct cam_periph *periph, u_long cmd, void *addr,
    int (*error_routine)(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags));

#endif
