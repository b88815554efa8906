/*
 * Lays out the records behind a path: a bus heads a list of targets, a target heads a list of
 * devices, and targets and devices point back up to their parent. An xpt_path bundles one pointer
 * per level, so code that holds a path reaches the device without a search. A caller readies a ccb
 * with xpt_setup_ccb, sets its function code and hands it to xpt_action; scsi_all.cc does this to
 * fetch a device's inquiry data.
 */
#ifndef _CAM_CAM_XPT_H_
#define _CAM_CAM_XPT_H_

// The transport: the tree of buses, targets and devices that paths point
// into, the entry point for every ccb, completion through "cambio", and
// asynchronous events.
#include "sys/cam/cam_ccb.h"
#include "sys/cam/cam_queue.h"
#include "sys/callout.h"

// Names alone are enough here, because the code below handles these types through pointers.
struct cam_periph;
struct cam_sim;
struct xpt_quirk_entry;

// Each event code is a single bit, so event_enable in xpt_async_node can hold several at once:
// found and lost device together make 0x080 | 0x100 = 0x180.
inline constexpr uint32_t AC_BUS_RESET = 0x001;
inline constexpr uint32_t AC_SENT_BDR = 0x010;
inline constexpr uint32_t AC_PATH_REGISTERED = 0x020;
inline constexpr uint32_t AC_PATH_DEREGISTERED = 0x040;
inline constexpr uint32_t AC_FOUND_DEVICE = 0x080;
inline constexpr uint32_t AC_LOST_DEVICE = 0x100;
inline constexpr uint32_t AC_TRANSFER_NEG = 0x200;
inline constexpr uint32_t AC_INQ_CHANGED = 0x400;

// Single bits again, so that one word can carry several of these states together.
inline constexpr uint32_t CAM_DEV_UNCONFIGURED = 0x01;
inline constexpr uint32_t CAM_DEV_REL_TIMEOUT_PENDING = 0x02;
inline constexpr uint32_t CAM_DEV_REL_ON_COMPLETE = 0x04;
inline constexpr uint32_t CAM_DEV_REL_ON_QUEUE_EMPTY = 0x08;
inline constexpr uint32_t CAM_DEV_RESIZE_QUEUE_NEEDED = 0x10;
inline constexpr uint32_t CAM_DEV_TAG_AFTER_COUNT = 0x20;
inline constexpr uint32_t CAM_DEV_INQUIRY_DATA_VALID = 0x40;

// One registration on a device's asyncs list: a callback, the argument kept for it, and the mask
// of AC_ codes it covers.
struct xpt_async_node {
	struct xpt_async_node *next;
	uint32_t event_enable;
	ac_callback_t *callback;
	void *callback_arg;
};

// Declared ahead because the two records need each other: cam_ed_qinfo points at a device, while a
// device embeds two cam_ed_qinfo by value.
struct xpt_device;

// A queue entry that can find its way back: whoever holds the entry follows device to the record
// that embeds it.
struct cam_ed_qinfo {
	camq_entry_info pinfo;
	struct xpt_device *device;
};

struct xpt_bus;
struct xpt_target;

struct xpt_device {
	struct xpt_device *next;
	// Two separate entries let one device wait for ccb allocation and for sending at the same
	// time.
	struct cam_ed_qinfo alloc_ccb_entry;
	struct cam_ed_qinfo send_ccb_entry;
	struct xpt_target *target;
	int32_t lun_id;
	struct camq drvq;
	struct cam_ccbq ccbq;
	struct xpt_async_node *asyncs;
	struct cam_periph *periphs;
	uint32_t generation;
	struct cam_periph *owner;
	const struct xpt_quirk_entry *quirk;
	// Raw inquiry bytes, the same size as the buffer that scsi_inquiry_copy fills.
	uint8_t inq_data[INQ_DATA_SIZE];
	uint8_t inq_flags;
	uint8_t queue_flags;
	// The length is eight bits wide, so it can describe at most 255 bytes of serial_num.
	uint8_t serial_num_len;
	uint8_t *serial_num;
	uint32_t qfrozen_cnt;
	uint32_t flags;
	uint32_t tag_delay_count;
	uint32_t tag_saved_openings;
	uint32_t refcount;
	struct callout callout;
};

struct xpt_target {
	struct xpt_device *ed_entries;
	struct xpt_target *next;
	struct xpt_bus *bus;
	uint32_t target_id;
	uint32_t refcount;
	uint32_t generation;
	cam_timeval last_reset;
};

struct xpt_bus {
	struct xpt_target *et_entries;
	struct xpt_bus *next;
	uint32_t path_id;
	struct cam_sim *sim;
	cam_timeval last_reset;
	uint32_t flags;
	uint32_t refcount;
	uint32_t generation;
};

// The device pointer may be null; fetch_inquiry in scsi_all.cc tests for that before it asks about
// the device.
struct xpt_path {
	struct cam_periph *periph;
	struct xpt_bus *bus;
	struct xpt_target *target;
	struct xpt_device *device;
};

extern struct xpt_bus *xpt_busses;
extern uint32_t bus_generation;
extern struct cam_periph *xpt_periph;
struct xpt_softc {
	uint32_t flags;
	uint32_t generation;
};
extern struct xpt_softc xsoftc;
extern int xpt_max_ccbs;
extern int xpt_ccb_count;
extern int num_highpower;
extern int bootverbose_cam;

void xpt_action(union ccb *ccb);
void xpt_done(union ccb *ccb);
void xpt_polled_action(union ccb *ccb);
// The transfer-settings filter in front of the SIM; with update_only the
// device's tag state follows the settings and the SIM is not asked.
void xpt_set_transfer_settings(struct ccb_transfer_settings *cts, struct xpt_device *device, int update_only);
// Tags off and on again, as after a reset.
void xpt_toggle_tags(struct xpt_path *path);
void xpt_setup_ccb(struct ccb_header *ccb_h, struct xpt_path *path, uint32_t priority);
void xpt_merge_ccb(union ccb *master, union ccb *slave);
union ccb *xpt_alloc_ccb(void);
union ccb *xpt_alloc_ccb_nowait(void);
void xpt_free_ccb(union ccb *ccb);
void xpt_release_ccb(union ccb *ccb);
void xpt_schedule(struct cam_periph *periph, uint32_t new_priority);

uint32_t xpt_create_path(struct xpt_path **new_path_ptr, struct cam_periph *perph, uint32_t path_id,
    uint32_t target_id, int32_t lun_id);
uint32_t xpt_compile_path(struct xpt_path *new_path, struct cam_periph *perph, uint32_t path_id,
    uint32_t target_id, int32_t lun_id);
void xpt_release_path(struct xpt_path *path);
void xpt_free_path(struct xpt_path *path);
int xpt_path_comp(struct xpt_path *path1, struct xpt_path *path2);
uint32_t xpt_path_path_id(struct xpt_path *path);
uint32_t xpt_path_target_id(struct xpt_path *path);
int32_t xpt_path_lun_id(struct xpt_path *path);
struct cam_sim *xpt_path_sim(struct xpt_path *path);
struct cam_periph *xpt_path_periph(struct xpt_path *path);
void xpt_print_path(struct xpt_path *path);
// The message prefix into `str`; answers the length written.
int xpt_path_string(struct xpt_path *path, char *str, size_t str_len);
// The attribute makes the compiler check the arguments from the third on against the format in the
// second.
void xpt_print(struct xpt_path *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus);
uint32_t xpt_bus_deregister(uint32_t path_id);
void xpt_async(uint32_t async_code, struct xpt_path *path, void *async_arg);

uint32_t xpt_freeze_devq(struct xpt_path *path, uint32_t count);
uint32_t xpt_freeze_simq(struct cam_sim *sim, uint32_t count);
void xpt_release_devq(struct xpt_path *path, uint32_t count, int run_queue);
void xpt_release_simq(struct cam_sim *sim, int run_queue);
uint32_t xpt_dev_ccbq_resize(struct xpt_path *path, int openings);
int xpt_device_tagged(const struct xpt_device *dev);

uint32_t xpt_add_periph(struct cam_periph *periph);
void xpt_remove_periph(struct cam_periph *periph);
void xpt_announce_periph(struct cam_periph *periph, const char *announce_string);
void xpt_scan_lun(struct cam_periph *periph, struct xpt_path *path, uint32_t flags, union ccb *request_ccb);
void camisr_run(void);
void xpt_config(void *arg);

// Completes a ccb for a thread sleeping in cam_periph_ccbwait.
void xptdone(struct cam_periph *periph, union ccb *done_ccb);

uint32_t cam_calc_geometry(struct ccb_geometry *ccg, int extended);

#endif
