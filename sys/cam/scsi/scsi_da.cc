// SCSI direct-access disks: each unit the probe announces is sized with
// READ CAPACITY and published as a GEOM disk; block requests become READ
// and WRITE commands of the smallest CDB size the unit accepts.
#include "sys/cam/scsi/scsi_da.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/bio.h"
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kerneldump.h"
#include "sys/shutdown.h"
#include "sys/taskqueue.h"
#include "sys/cam/cam.h"
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/geom/geom_disk.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/platform_hooks.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Attaches to the direct-access, optical and RBC units the transport layer reports and drives each
// through a small state machine. dainit registers daasync, which leads a found unit to daregister;
// dastart then issues the capacity probe, and dadone stores the geometry and moves the unit to its
// normal state. From there dastrategy sorts requests into a per-unit queue, dastart turns one
// request per CCB into a command, and dadone completes it. Units are chained on softc_list, which
// the ordered-tag timer and the shutdown handler walk; the list and the unit state rely on Giant.
int da_retry_count = 4;
// In seconds. dastart multiplies it by 1000 for the CCB's millisecond timeout, and
// dasendorderedtag runs at a quarter of it: 15 seconds for the default of 60.
int da_default_timeout = 60;
// Non-zero only reports a disk that is absent from the boot list; zero also makes
// da_check_boot_list reset that list.
int use_boot_mask = 1;

SYSCTL_DECL(_kern_cam_da);

namespace {

// Picks the command dastart builds. A unit starts in PROBE, passes through PROBE2 only if the
// 32-bit capacity answer is saturated, and does not leave NORMAL once there.
enum : uint32_t { DA_STATE_PROBE, DA_STATE_PROBE2, DA_STATE_NORMAL };

// Set when a request ends in ENXIO or the unit is invalidated. dastrategy and dadump then answer
// ENXIO until an open clears it.
inline constexpr uint32_t DA_FLAG_PACK_INVALID = 0x001;
inline constexpr uint32_t DA_FLAG_PACK_LOCKED = 0x004;
inline constexpr uint32_t DA_FLAG_PACK_REMOVABLE = 0x008;
inline constexpr uint32_t DA_FLAG_TAGGED_QUEUING = 0x010;
// Raised by the timer and consumed by the next read or write, which goes out with an ordered tag.
inline constexpr uint32_t DA_FLAG_NEED_OTAG = 0x020;
// Set by dadone when the last outstanding command ends. It tells the timer that the unit drained,
// so no old command can still be waiting behind newer ones.
inline constexpr uint32_t DA_FLAG_WENT_IDLE = 0x040;
// One-shot: a reset arms it and the next command started takes it over into its own state word.
inline constexpr uint32_t DA_FLAG_RETRY_UA = 0x080;
// Set from daopen to daclose; dashutdown flushes and stops only units that carry it.
inline constexpr uint32_t DA_FLAG_OPEN = 0x100;
inline constexpr uint32_t DA_FLAG_SCTX_INIT = 0x200;

// These bits must match the literal numbers in da_quirk_table: 0x5 there means no cache flush
// (0x1) and no medium lock (0x4).
inline constexpr uint32_t DA_Q_NO_SYNC_CACHE = 0x1;
inline constexpr uint32_t DA_Q_NO_6_BYTE = 0x2;
inline constexpr uint32_t DA_Q_NO_PREVENT = 0x4;

// The low four bits hold the kind of command and the retry mark sits above them. A marked buffer
// command reads 0x13, and masking with 0x0f gives back 3.
enum : uint32_t {
	DA_CCB_PROBE = 1,
	DA_CCB_PROBE2 = 2,
	DA_CCB_BUFFER_IO = 3,
	DA_CCB_WAITING = 4,
	DA_CCB_DUMP = 5,
	DA_CCB_TYPE_MASK = 0x0f,
	DA_CCB_RETRY_UA = 0x10,
};

// Per-unit state, allocated zeroed by daregister, reachable through periph->softc and freed by
// dacleanup once the last reference is gone.
struct da_softc {
	struct bio_queue_head bio_queue;
	struct da_softc *next;
	// Head of a doubly linked list of reads and writes handed to the transport and not yet
	// finished, kept so that a reset can mark them.
	union ccb *pending_ccbs;
	uint32_t state;
	uint32_t flags;
	uint32_t quirks;
	// Holds 6, 10, 12 or 16. daregister and the sysctl round into that set, and daerror raises it
	// to 10 when a 6-byte command is refused.
	int minimum_cmd_size;
	int ordered_tag_count;
	int outstanding_cmds;
	uint8_t heads;
	uint32_t cylinders;
	uint8_t secs_per_track;
	uint32_t sector_size;
	uint64_t sectors;
	struct disk *disk;
	// Room for cam_periph_error to keep the original command while a recovery command runs in its
	// CCB.
	union ccb saved_ccb;
	char announce[80];
	struct cam_periph *periph;
	struct task sysctl_task;
	struct sysctl_ctx_list sysctl_ctx;
	struct sysctl_oid *sysctl_tree;
};

struct da_quirk_entry {
	struct scsi_inquiry_pattern inq_pat;
	uint32_t quirks;
};

constexpr uint8_t RM = SIP_MEDIA_REMOVABLE;
constexpr uint8_t FX = SIP_MEDIA_FIXED;
// The first matching row wins, so a row with a wildcard vendor must stay below any more specific
// row it would also match.
const struct da_quirk_entry da_quirk_table[] = {
	{{T_DIRECT, RM, "FUJITSU", "M2513A", "*"}, 0x1},
	{{T_OPTICAL, RM, "FUJITSU", "M2513A", "*"}, 0x1},
	{{T_DIRECT, FX, "FUJITSU", "M2954*", "*"}, 0x1},
	{{T_DIRECT, FX, "MICROP", "2217*", "*"}, 0x1},
	{{T_DIRECT, FX, "MICROP", "2112*", "*"}, 0x1},
	{{T_DIRECT, FX, "NEC", "D3847*", "*"}, 0x1},
	{{T_DIRECT, FX, "QUANTUM", "MAVERICK 540S", "*"}, 0x1},
	{{T_DIRECT, FX, "QUANTUM", "LPS525S", "*"}, 0x1},
	{{T_DIRECT, FX, "QUANTUM", "LPS540S", "*"}, 0x1},
	{{T_DIRECT, FX, "QUANTUM", "VIKING 4*", "*"}, 0x2},
	{{T_DIRECT, FX, "QUANTUM", "VIKING 2*", "*"}, 0x2},
	{{T_DIRECT, FX, "CONNER", "CP3500*", "*"}, 0x1},
	{{T_DIRECT, FX, "COMPAQ", "RAID*", "*"}, 0x1},
	{{T_DIRECT, RM, "EXATEL", "i-BEAD10*", "*"}, 0x1},
	{{T_DIRECT, RM, "Generic*", "USB Flash Disk*", "*"}, 0x1},
	{{T_DIRECT, RM, "CREATIVE", "NOMAD_MUVO", "*"}, 0x5},
	{{T_DIRECT, RM, "JUNGSOFT", "NEXDISK*", "*"}, 0x1},
	{{T_DIRECT, RM, "FreeDik*", "Mini Data Drive", "*"}, 0x1},
	{{T_DIRECT, RM, "SigmaTel", "MSCN", "*"}, 0x5},
	{{T_DIRECT, RM, "NEUROS", "dig. audio comp.", "*"}, 0x1},
	{{T_DIRECT, RM, "SEAGRAND", "NP-900*", "*"}, 0x5},
	{{T_DIRECT, RM, "iRiver", "iFP*", "*"}, 0x1},
	{{T_DIRECT, RM, "FL", "Nex*", "*"}, 0x1},
	{{T_DIRECT, RM, "ACTIONS*", "USB DISK*", "*"}, 0x1},
	{{T_DIRECT, RM, "TEAC", "FD-05*", "*"}, 0x1},
	{{T_DIRECT, RM, "Kingston", "DataTraveler II+", "*"}, 0x1},
	{{T_DIRECT, RM, "Motorola", "Motorola Phone", "*"}, 0x1},
	{{T_DIRECT, RM, "GENERIC", "USB DISK DEVICE", "*"}, 0x1},
	{{T_DIRECT, RM, "USB2.0*", "(FS) FLASH DISK*", "*"}, 0x1},
	{{T_DIRECT, RM, "USB-DISK", "FreeDik-FlashUsb", "*"}, 0x1},
	{{T_DIRECT, RM, "Kingston", "DataTraveler 2.0", "*"}, 0x1},
	{{T_DIRECT, RM, "CREATIVE", "MuVo Slim", "*"}, 0x5},
	{{T_DIRECT, RM, "Generic*", "MUSIC DISK", "*"}, 0x1},
	{{T_DIRECT, RM, "SanDisk", "Micro Cruzer", "*"}, 0x1},
	{{T_DIRECT, RM, "TOSHIBA", "TransMemory", "*"}, 0x1},
	{{T_DIRECT, RM, "*", "USB DISK*", "*"}, 0x1},
	{{T_DIRECT, RM, "Generic*", "STORAGE DEVICE*", "*"}, 0x1},
	{{T_DIRECT, RM, "CAMERA*", "4MP-9J6*", "*"}, 0x1},
	{{T_DIRECT, RM, "iriver", "H10*", "*"}, 0x1},
};
static_assert(sizeof(da_quirk_table) / sizeof(da_quirk_table[0]) == 39, "da_quirk_table rows");

// daregister pushes new units at the head; daoninvalidate unlinks them, which happens before
// dacleanup frees the memory.
struct da_softc *softc_list;

void dadone(struct cam_periph *periph, union ccb *done_ccb);
int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags);
void daasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg);

// Returns a reference, so callers can assign the kind or OR in the retry mark. Slot 0 of the
// private words is this state; slot 1 carries the bio of a buffer command.
uint32_t &ccb_state(union ccb *ccb) { return ccb->ccb_h.periph_priv[0]; }

// maxsector is the address of the last block, so the count is one more: a last address of 2097151
// gives 2097152 sectors. The controller driver then works out heads, sectors per track and
// cylinders for that volume.
void dasetgeom(struct cam_periph *periph, uint32_t block_len, uint64_t maxsector)
{
	da_softc *softc = (da_softc *)periph->softc;
	softc->sector_size = block_len;
	softc->sectors = maxsector + 1;
	union ccb ccg;
	memset(&ccg, 0, sizeof(ccg));
	xpt_setup_ccb(&ccg.ccb_h, periph->path, 1);
	ccg.ccb_h.func_code = FC_CALC_GEOMETRY;
	ccg.ccg.block_size = block_len;
	ccg.ccg.volume_size = softc->sectors;
	xpt_action(&ccg);
	softc->heads = ccg.ccg.heads;
	softc->secs_per_track = ccg.ccg.secs_per_track;
	softc->cylinders = ccg.ccg.cylinders;
}

// Ends only requests that have not been started; those on pending_ccbs still finish through
// dadone. A residual equal to the full count says that nothing was transferred.
void da_fail_queue(da_softc *softc, int error)
{
	struct bio *q;
	while ((q = bioq_first(&softc->bio_queue)) != nullptr) {
		bioq_remove(&softc->bio_queue, q);
		q->bio_resid = q->bio_bcount;
		biofinish(q, nullptr, error);
	}
}

// Only queues the request and asks for a CCB; dastart builds the command when the transport grants
// one.
void dastrategy(struct bio *bp)
{
	struct cam_periph *periph = (struct cam_periph *)bp->bio_disk->d_drv1;
	// dacleanup clears d_drv1, so a request arriving after the peripheral is gone ends here.
	if (periph == nullptr) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	da_softc *softc = (da_softc *)periph->softc;
	if ((softc->flags & DA_FLAG_PACK_INVALID) != 0) {
		biofinish(bp, nullptr, ENXIO);
		return;
	}
	bioq_disksort(&softc->bio_queue, bp);
	xpt_schedule(periph, 1);
}

// Runs when the transport grants a CCB asked for with xpt_schedule. The unit's state, not the
// caller, decides what the CCB is used for.
void dastart(struct cam_periph *periph, union ccb *start_ccb)
{
	da_softc *softc = (da_softc *)periph->softc;
	switch (softc->state) {
	case DA_STATE_NORMAL: {
		// A thread sleeping in cam_periph_getccb comes first if its priority is at least as
		// urgent; lower numbers are more urgent. The CCB is parked on ccb_list for it instead of
		// serving the queue.
		if (periph->immediate_priority <= periph->pinfo.priority) {
			ccb_state(start_ccb) = DA_CCB_WAITING;
			start_ccb->ccb_h.periph_links.next = periph->ccb_list;
			periph->ccb_list = start_ccb;
			// The largest value means nobody is waiting, so the next CCB goes to the bio queue
			// again.
			periph->immediate_priority = 0xffffffff;
			wakeup(&periph->ccb_list);
			// This CCB may have been the one asked for on behalf of the queue, so another is
			// requested; otherwise the queued requests would stall.
			if (bioq_first(&softc->bio_queue) != nullptr)
				xpt_schedule(periph, 1);
			return;
		}
		struct bio *bp = bioq_first(&softc->bio_queue);
		// The queue can have been emptied, for instance by da_fail_queue, between the scheduling
		// and the grant.
		if (bp == nullptr) {
			xpt_release_ccb(start_ccb);
			return;
		}
		bioq_remove(&softc->bio_queue, bp);
		uint8_t tag = MSG_SIMPLE_Q_TAG;
		// An ordered tag makes the unit finish all earlier commands first, which stops it from
		// postponing an old one until it times out. Counting it lets the timer see that this
		// interval already had one.
		if ((softc->flags & DA_FLAG_NEED_OTAG) != 0) {
			softc->flags &= ~DA_FLAG_NEED_OTAG;
			softc->ordered_tag_count++;
			tag = MSG_ORDERED_Q_TAG;
		}
		// The fallback of 512 avoids a division by zero while no sector size is known. With 512,
		// offset 1048576 and 65536 bytes become block 2048 and a count of 128.
		uint32_t ss = softc->sector_size != 0 ? softc->sector_size : 512;
		scsi_read_write(&start_ccb->csio, (uint32_t)da_retry_count, dadone, tag, bp->bio_cmd == BIO_READ, 0,
		    softc->minimum_cmd_size, (uint64_t)bp->bio_offset / ss, bp->bio_bcount / ss,
		    (uint8_t *)bp->bio_data, bp->bio_bcount, SSD_FULL_SIZE, (uint32_t)da_default_timeout * 1000);
		ccb_state(start_ccb) = DA_CCB_BUFFER_IO;
		if ((softc->flags & DA_FLAG_RETRY_UA) != 0) {
			softc->flags &= ~DA_FLAG_RETRY_UA;
			ccb_state(start_ccb) |= DA_CCB_RETRY_UA;
		}
		start_ccb->ccb_h.periph_priv[1] = (uint32_t)(uintptr_t)bp;
		// The outstanding list, through the peripheral links.
		start_ccb->ccb_h.periph_links.prev = nullptr;
		start_ccb->ccb_h.periph_links.next = softc->pending_ccbs;
		if (softc->pending_ccbs != nullptr)
			softc->pending_ccbs->ccb_h.periph_links.prev = start_ccb;
		softc->pending_ccbs = start_ccb;
		// Linking and counting come before xpt_action, because the command may complete, and
		// dadone undo both, before that call returns.
		softc->outstanding_cmds++;
		xpt_action(start_ccb);
		// One CCB carries one request, so the rest of the queue needs another grant.
		if (bioq_first(&softc->bio_queue) != nullptr)
			xpt_schedule(periph, 1);
		return;
	}
	case DA_STATE_PROBE: {
		// The short answer is 8 bytes: a 4-byte last block address and a 4-byte block length. This
		// context may not sleep, hence M_NOWAIT. dadone finds the buffer through data_ptr and
		// frees it.
		uint8_t *rcap = (uint8_t *)malloc(8, M_TEMP, M_NOWAIT | M_ZERO);
		if (rcap == nullptr) {
			printf("dastart: Couldn't malloc read_capacity data\n");
			return;
		}
		scsi_read_capacity(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap, SSD_FULL_SIZE, 5000);
		ccb_state(start_ccb) = DA_CCB_PROBE;
		xpt_action(start_ccb);
		return;
	}
	case DA_STATE_PROBE2: {
		// The first 12 bytes of the long answer are enough: an 8-byte last block address and a
		// 4-byte block length.
		uint8_t *rcap = (uint8_t *)malloc(12, M_TEMP, M_NOWAIT | M_ZERO);
		if (rcap == nullptr) {
			printf("dastart: Couldn't malloc read_capacity data\n");
			return;
		}
		scsi_read_capacity_16(&start_ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, rcap, 12, SSD_FULL_SIZE, 60000);
		ccb_state(start_ccb) = DA_CCB_PROBE2;
		xpt_action(start_ccb);
		return;
	}
	}
}

// A null prev marks the head of the list, in which case pending_ccbs itself moves on. dastart
// keeps this true by clearing prev on each insertion.
void da_unlink_pending(da_softc *softc, union ccb *ccb)
{
	union ccb *p = ccb->ccb_h.periph_links.prev;
	union ccb *n = ccb->ccb_h.periph_links.next;
	if (p != nullptr)
		p->ccb_h.periph_links.next = n;
	else
		softc->pending_ccbs = n;
	if (n != nullptr)
		n->ccb_h.periph_links.prev = p;
}

// Completion handler for all the commands of this driver, dispatched on the kind stored in the
// state word. Buffer and probe CCBs are released here; waiting and polled ones stay with the code
// that issued them.
void dadone(struct cam_periph *periph, union ccb *done_ccb)
{
	da_softc *softc = (da_softc *)periph->softc;
	struct ccb_scsi_io *csio = &done_ccb->csio;
	switch (ccb_state(done_ccb) & DA_CCB_TYPE_MASK) {
	case DA_CCB_BUFFER_IO: {
		struct bio *bp = (struct bio *)(uintptr_t)done_ccb->ccb_h.periph_priv[1];
		if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
			uint32_t sf = (ccb_state(done_ccb) & DA_CCB_RETRY_UA) != 0 ? SF_RETRY_UA : 0;
			int error = daerror(done_ccb, CAM_RETRY_SELTO, sf);
			// With -1 the command has been sent again and will come back here, so the bio, the
			// pending link and the count must stay as they are.
			if (error == -1)
				return;
			if (error != 0) {
				if (error == ENXIO) {
					xpt_print(periph->path, "Invalidating pack\n");
					softc->flags |= DA_FLAG_PACK_INVALID;
				}
				// Requests still queued are failed as well, so none of them overtakes the failed
				// one. They get EIO, while the failed request keeps its own error.
				da_fail_queue(softc, EIO);
				bp->bio_error = error;
				bp->bio_resid = bp->bio_bcount;
				bp->bio_flags |= BIO_ERROR;
			} else {
				// Recovery succeeded, yet the transfer may be short; a remaining residual still
				// marks the bio as failed.
				bp->bio_resid = csio->resid;
				bp->bio_error = 0;
				if (bp->bio_resid != 0)
					bp->bio_flags |= BIO_ERROR;
			}
			// A failed command can leave the device queue frozen. Without this release the unit
			// would be sent nothing more.
			if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
				cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
		} else {
			// The queue is frozen only for commands that fail, so both conditions together mean
			// broken bookkeeping below this driver.
			if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
				panic("REQ_CMP with QFRZN");
			// A residual beyond the request is the device's error, not ours.
			bp->bio_resid = csio->resid <= bp->bio_bcount ? csio->resid : bp->bio_bcount;
			if (csio->resid > 0)
				bp->bio_flags |= BIO_ERROR;
		}
		// The links live inside the CCB, so it has to leave the list before xpt_release_ccb gives
		// it back.
		da_unlink_pending(softc, done_ccb);
		if (--softc->outstanding_cmds == 0)
			softc->flags |= DA_FLAG_WENT_IDLE;
		biodone(bp);
		xpt_release_ccb(done_ccb);
		return;
	}
	case DA_CCB_PROBE:
	case DA_CCB_PROBE2: {
		uint8_t *rcap = csio->data_ptr;
		bool announce = false;
		softc->announce[0] = 0;
		if ((done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
			uint64_t maxsector;
			uint32_t block_len;
			if ((ccb_state(done_ccb) & DA_CCB_TYPE_MASK) == DA_CCB_PROBE) {
				maxsector = scsi_4btoul(rcap);
				block_len = scsi_4btoul(rcap + 4);
				// The 32-bit field is saturated, so the last address does not fit and the 16-byte
				// command has to ask again. The state changes before xpt_schedule because dastart
				// chooses by state; the lock taken in daregister stays held meanwhile.
				if (maxsector == 0xffffffff) {
					free(rcap, M_TEMP);
					xpt_release_ccb(done_ccb);
					softc->state = DA_STATE_PROBE2;
					xpt_schedule(periph, 5);
					return;
				}
			} else {
				maxsector = scsi_8btou64(rcap);
				block_len = scsi_4btoul(rcap + 8);
			}
			dasetgeom(periph, block_len, maxsector);
			// For 2097152 sectors of 512 bytes the size is 1073741824 / 1048576, printed as
			// 1024MB. Widening the sector size to 64 bits keeps large disks from overflowing.
			snprintf(softc->announce, sizeof(softc->announce), "%juMB (%ju %u byte sectors: %dH %dS/T %dC)",
			    (uintmax_t)((uint64_t)softc->sector_size * softc->sectors / 1048576),
			    (uintmax_t)softc->sectors, softc->sector_size, softc->heads, softc->secs_per_track,
			    softc->cylinders);
			announce = true;
		} else {
			// Printing is suppressed because the branches below report the failure themselves.
			int error = daerror(done_ccb, CAM_RETRY_SELTO, SF_RETRY_UA | SF_NO_PRINT);
			if (error == -1)
				return;
			if (error != 0) {
				if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
					cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
				// The sense bytes can be read from the CCB only if autosense filled them in and
				// they are stored inline, not behind a pointer.
				bool sense_ok = (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
				                (done_ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0 &&
				                (done_ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS)) == 0;
				scsi_sense_fields f;
				scsi_extract_sense((const scsi_sense_data *)csio->sense_data, csio->sense_len, &f);
				if (!sense_ok) {
					xpt_print(periph->path, "got CAM status %#x\n", done_ccb->ccb_h.status);
					xpt_print(periph->path, "fatal error, failed to attach to device\n");
					cam_periph_invalidate(periph);
				} else if (f.asc == 0x25 || f.error_code != SSD_CURRENT_ERROR) {
					// Code 0x25 means the logical unit is not supported, and sense that is not a
					// current error says nothing about this command. Either way the unit is given
					// up.
					scsi_sense_print(csio);
					xpt_print(periph->path, "fatal error, failed to attach to device\n");
					cam_periph_invalidate(periph);
				} else {
					// Other errors, such as a drive without a medium, leave the unit attached:
					// daopen reads the capacity again, so it can become usable later.
					const char *kd, *ad;
					scsi_sense_desc(f.sense_key, f.asc, f.ascq,
					    (const scsi_inquiry_data *)periph->path->device->inq_data, &kd, &ad);
					snprintf(softc->announce, sizeof(softc->announce),
					    "Attempt to query device size failed: %s, %s", kd, ad);
					announce = true;
				}
			}
		}
		free(rcap, M_TEMP);
		if (announce) {
			xpt_announce_periph(periph, softc->announce);
			// The task holds a reference: the unit may go before it runs.
			if (cam_periph_acquire(periph) == CAM_REQ_CMP &&
			    taskqueue_enqueue(taskqueue_thread, &softc->sysctl_task) != 0)
				cam_periph_release(periph);
		}
		// Reached after a failed probe too, so that dastart can serve the CCBs a later open asks
		// for.
		softc->state = DA_STATE_NORMAL;
		// The CCB goes back before the unlock, because the unlock also drops the reference held
		// since daregister and may free the peripheral.
		xpt_release_ccb(done_ccb);
		cam_periph_unlock(periph);
		return;
	}
	case DA_CCB_WAITING:
		// Wakes the thread sleeping in cam_periph_runccb, which still owns the CCB and reads its
		// status.
		wakeup(&done_ccb->ccb_h.cbfcnp);
		return;
	// The issuer polls for completion and checks the status itself, so nothing is left to do here.
	case DA_CCB_DUMP:
		return;
	}
}

// Error policy for commands: a refused 6-byte read or write is rewritten as a 10-byte one and sent
// again, anything else goes to cam_periph_error. Returns 0 when settled, -1 when the command is
// under way again, else an errno.
int daerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	da_softc *softc = (da_softc *)periph->softc;
	uint32_t st = ccb->ccb_h.status & CAM_STATUS_MASK;
	bool illegal = false;
	if (st == CAM_SCSI_STATUS_ERROR && ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND &&
	    (ccb->ccb_h.status & CAM_AUTOSNS_VALID) != 0 && (ccb->ccb_h.flags & (CAM_SENSE_PTR | CAM_SENSE_PHYS)) == 0) {
		scsi_sense_fields f;
		scsi_extract_sense((const scsi_sense_data *)ccb->csio.sense_data, ccb->csio.sense_len, &f);
		illegal = f.sense_key == SSD_KEY_ILLEGAL_REQUEST;
	}
	// The rewrite works on the bytes inside the CCB, so a CDB held by pointer is left alone.
	if ((st == CAM_REQ_INVALID || illegal) && ccb->ccb_h.func_code == FC_SCSI_IO &&
	    (ccb->ccb_h.flags & CAM_CDB_POINTER) == 0) {
		uint8_t *c = ccb->csio.cdb_io.cdb_bytes;
		if (c[0] == READ_6 || c[0] == WRITE_6) {
			// The unit refuses 6-byte commands: this and every later one in 10.
			softc->minimum_cmd_size = 10;
			// The CDB is rebuilt in place, so the old bytes are copied first. Address 0x012345
			// with count 0x10 moves from bytes 1-3 and 4 to bytes 3-5 and 8; bytes 2 and 7 stay
			// zero. The control byte moves from 5 to 9.
			uint8_t old[6];
			memcpy(old, c, 6);
			memset(c, 0, 16);
			c[0] = old[0] == READ_6 ? READ_10 : WRITE_10;
			c[3] = old[1] & 0x1f;
			c[4] = old[2];
			c[5] = old[3];
			c[8] = old[4];
			c[9] = old[5];
			// A count of 0 in READ(6) meant 256 blocks.
			if (old[4] == 0)
				c[7] = 1;
			ccb->csio.cdb_len = 10;
			// Read before the next line overwrites the status that holds this bit.
			bool frozen = (ccb->ccb_h.status & CAM_DEV_QFRZN) != 0;
			ccb->ccb_h.status = CAM_REQUEUE_REQ;
			xpt_action(ccb);
			if (frozen)
				cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
			return -1;
		}
	}
	// The unit-attention retry flag is added whatever the caller passed, so such a condition,
	// normal after a reset or medium change, is retried and not failed at once.
	return cam_periph_error(ccb, cam_flags, sense_flags | SF_RETRY_UA, &softc->saved_ccb);
}

// Sends a command and sleeps until it is done. The waiting kind makes dadone wake this thread and
// leave the CCB alone, so the caller can inspect it, reuse it as daopen does, and must release it.
int da_run(struct cam_periph *periph, union ccb *ccb, periph_error_t *er, uint32_t cam_flags, uint32_t sf)
{
	da_softc *softc = (da_softc *)periph->softc;
	ccb->ccb_h.cbfcnp = dadone;
	ccb_state(ccb) = DA_CCB_WAITING;
	int error = cam_periph_runccb(ccb, er, cam_flags, sf, softc->disk->d_devstat);
	if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
		cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
	return error;
}

// Locks the medium in the drive for a non-zero action and frees it for zero. It does nothing if
// the recorded state already matches, and records a change only on success, so a failed attempt is
// repeated by the next call.
void daprevent(struct cam_periph *periph, int action)
{
	da_softc *softc = (da_softc *)periph->softc;
	if ((action == 0 && (softc->flags & DA_FLAG_PACK_LOCKED) == 0) ||
	    (action != 0 && (softc->flags & DA_FLAG_PACK_LOCKED) != 0))
		return;
	union ccb *ccb = cam_periph_getccb(periph, 1);
	scsi_prevent(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, (uint8_t)action, SSD_FULL_SIZE, 5000);
	int error = da_run(periph, ccb, nullptr, CAM_RETRY_SELTO, SF_RETRY_UA);
	// No error routine was passed, so a zero return alone does not prove success; the CCB status
	// is checked too.
	if (error == 0 && (ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
		if (action)
			softc->flags |= DA_FLAG_PACK_LOCKED;
		else
			softc->flags &= ~DA_FLAG_PACK_LOCKED;
	}
	xpt_release_ccb(ccb);
}

// Takes a reference that daclose gives back, and reads the capacity afresh since the medium may
// have changed. The peripheral lock is held throughout, so an open waits for the attach probe and
// for other opens and closes.
int daopen(struct disk *dp)
{
	struct cam_periph *periph = (struct cam_periph *)dp->d_drv1;
	if (periph == nullptr)
		return ENXIO;
	int error = cam_periph_lock(periph, PRIBIO | PCATCH);
	if (error != 0)
		return error;
	if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
		cam_periph_unlock(periph);
		return ENXIO;
	}
	da_softc *softc = (da_softc *)periph->softc;
	softc->flags |= DA_FLAG_OPEN;
	// A pack marked invalid gets a new chance; the capacity read below decides whether the open
	// succeeds.
	softc->flags &= ~DA_FLAG_PACK_INVALID;
	// 12 bytes hold either answer, the 8-byte short one or the part of the long one that is used.
	uint8_t *rcap = (uint8_t *)malloc(12, M_TEMP, M_WAITOK | M_ZERO);
	union ccb *ccb = cam_periph_getccb(periph, 1);
	scsi_read_capacity(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, rcap, SSD_FULL_SIZE, 60000);
	error = da_run(periph, ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA);
	uint64_t maxsector = 0;
	uint32_t block_len = 0;
	if (error == 0) {
		maxsector = scsi_4btoul(rcap);
		block_len = scsi_4btoul(rcap + 4);
		if (maxsector == 0xffffffff) {
			scsi_read_capacity_16(&ccb->csio, 4, dadone, MSG_SIMPLE_Q_TAG, 0, rcap, 12, SSD_FULL_SIZE, 60000);
			error = da_run(periph, ccb, daerror, CAM_RETRY_SELTO, SF_RETRY_UA);
			if (error == 0) {
				maxsector = scsi_8btou64(rcap);
				block_len = scsi_4btoul(rcap + 8);
			}
		}
	}
	// A unit reporting a block size of 0 cannot be addressed.
	if (error == 0 && block_len == 0)
		error = EIO;
	xpt_release_ccb(ccb);
	free(rcap, M_TEMP);
	if (error != 0) {
		// The failed open gives back its own reference. The lock holds another, so the peripheral
		// still exists for the unlock.
		softc->flags &= ~DA_FLAG_OPEN;
		cam_periph_release(periph);
		cam_periph_unlock(periph);
		return error;
	}
	dasetgeom(periph, block_len, maxsector);
	dp->d_sectorsize = softc->sector_size;
	// sectors is 64 bits wide, so the product is computed in 64 bits before the cast.
	dp->d_mediasize = (off_t)(softc->sector_size * softc->sectors);
	dp->d_fwsectors = softc->secs_per_track;
	dp->d_fwheads = softc->heads;
	if (dp->d_devstat != nullptr) {
		dp->d_devstat->block_size = softc->sector_size;
		dp->d_devstat->flags &= ~DEVSTAT_BS_UNAVAILABLE;
	}
	if ((softc->flags & DA_FLAG_PACK_REMOVABLE) != 0 && (softc->quirks & DA_Q_NO_PREVENT) == 0)
		daprevent(periph, 1);
	cam_periph_unlock(periph);
	return 0;
}

// Flushes the write cache, then lets the medium go, and drops the reference from daopen last.
int daclose(struct disk *dp)
{
	struct cam_periph *periph = (struct cam_periph *)dp->d_drv1;
	if (periph == nullptr)
		return ENXIO;
	int error = cam_periph_lock(periph, PRIBIO);
	if (error != 0)
		return error;
	da_softc *softc = (da_softc *)periph->softc;
	if ((softc->quirks & DA_Q_NO_SYNC_CACHE) == 0) {
		union ccb *ccb = cam_periph_getccb(periph, 1);
		scsi_synchronize_cache(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE, 300000);
		// The result is not returned: a failed flush is logged and the close still succeeds. An
		// illegal-request answer stays silent, as it means the unit does not implement the
		// command.
		da_run(periph, ccb, nullptr, 0, SF_RETRY_UA);
		if ((ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
			if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR) {
				scsi_sense_fields f;
				scsi_extract_sense((const scsi_sense_data *)ccb->csio.sense_data, ccb->csio.sense_len, &f);
				if (f.sense_key != SSD_KEY_ILLEGAL_REQUEST)
					scsi_sense_print(&ccb->csio);
			} else {
				xpt_print(periph->path, "Synchronize cache failed, status == 0x%x, scsi status == 0x%x\n",
				    ccb->ccb_h.status, ccb->csio.scsi_status);
			}
		}
		xpt_release_ccb(ccb);
	}
	if ((softc->flags & DA_FLAG_PACK_REMOVABLE) != 0) {
		if ((softc->quirks & DA_Q_NO_PREVENT) == 0)
			daprevent(periph, 0);
		// The next medium may have another block size, so the figure counts as unknown until
		// daopen sets it again.
		if (dp->d_devstat != nullptr)
			dp->d_devstat->flags |= DEVSTAT_BS_UNAVAILABLE;
	}
	softc->flags &= ~DA_FLAG_OPEN;
	cam_periph_unlock(periph);
	// Can be the last reference, so neither periph nor softc may be used after it.
	cam_periph_release(periph);
	return 0;
}

// Runs when the unit is given up, possibly while it is still open. It cuts off new work, but the
// softc must survive until dacleanup because started commands and open handles still use it.
void daoninvalidate(struct cam_periph *periph)
{
	da_softc *softc = (da_softc *)periph->softc;
	union ccb csa;
	memset(&csa, 0, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, periph->path, 5);
	csa.ccb_h.func_code = FC_SET_ASYNC;
	// An empty event mask cancels the registration made in daregister, so daasync is no longer
	// called for this unit.
	csa.csa.event_enable = 0;
	csa.csa.callback = daasync;
	csa.csa.callback_arg = periph;
	xpt_action(&csa);
	// Set before the queue is emptied, so dastrategy refuses new requests instead of adding to it.
	softc->flags |= DA_FLAG_PACK_INVALID;
	da_fail_queue(softc, ENXIO);
	// Walks the links rather than the nodes, so removing the head needs no special case. A softc
	// that is not on the list changes nothing.
	da_softc **pp = &softc_list;
	while (*pp != nullptr && *pp != softc)
		pp = &(*pp)->next;
	if (*pp == softc)
		*pp = softc->next;
	disk_gone(softc->disk);
	xpt_print(periph->path, "lost device\n");
}

void dacleanup(struct cam_periph *periph)
{
	da_softc *softc = (da_softc *)periph->softc;
	xpt_print(periph->path, "removing device entry\n");
	if ((softc->flags & DA_FLAG_SCTX_INIT) != 0 && sysctl_ctx_free(&softc->sysctl_ctx) != 0)
		xpt_print(periph->path, "can't remove sysctl context\n");
	// Cleared before the disk is destroyed, so entry points that test d_drv1 answer ENXIO instead
	// of following a stale pointer.
	softc->disk->d_drv1 = nullptr;
	disk_destroy(softc->disk);
	free(softc, M_DEVBUF);
}

// Disks missing from the routing engine's boot list still attach; with
// the boot mask not in use the list goes back to its default.
void da_check_boot_list(uint32_t unit)
{
	uint32_t id;
	// Silent when the platform gives no id for this unit or when the id is already in the list.
	if (!platform_boot_disk_id(unit, &id) || whost_is_in_bootmask((int)id) != 0)
		return;
	if (use_boot_mask != 0) {
		printf("da%d: missing in Boot List\n", unit);
	} else {
		printf("da%d: missing in Boot List, restoringBoot List to default\n", unit);
		qzv_set_bootdevs(0);
	}
}

// Works on a copy, so a rejected write leaves the setting untouched. A plain read returns early
// with newptr null; writing 7 stores 10.
int dacmdsizesysctl(SYSCTL_HANDLER_ARGS)
{
	int value = *(int *)arg1;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	*(int *)arg1 = da_normalize_cmd_size(value);
	return 0;
}

// Runs on a taskqueue thread because creating sysctl nodes may sleep, which a completion handler
// must not. The unit may have been invalidated since dadone queued it, in which case only the
// reference is dropped.
void dasysctlinit(void *context, int)
{
	struct cam_periph *periph = (struct cam_periph *)context;
	mtx_lock(&Giant);
	da_softc *softc = (da_softc *)periph->softc;
	if ((periph->flags & CAM_PERIPH_INVALID) == 0 && (softc->flags & DA_FLAG_SCTX_INIT) == 0) {
		char name[16], desc[32];
		snprintf(name, sizeof(name), "%d", periph->unit_number);
		snprintf(desc, sizeof(desc), "CAM DA unit %d", periph->unit_number);
		sysctl_ctx_init(&softc->sysctl_ctx);
		// Set right after the context is initialised, so dacleanup frees the context even if
		// adding the node fails.
		softc->flags |= DA_FLAG_SCTX_INIT;
		softc->sysctl_tree = SYSCTL_ADD_NODE(&softc->sysctl_ctx, SYSCTL_STATIC_CHILDREN(_kern_cam_da), OID_AUTO,
		    name, CTLFLAG_RD, nullptr, desc);
		if (softc->sysctl_tree == nullptr)
			printf("dasysctlinit: unable to allocate sysctl tree\n");
		else
			SYSCTL_ADD_PROC(&softc->sysctl_ctx, SYSCTL_CHILDREN(softc->sysctl_tree), OID_AUTO,
			    "minimum_cmd_size", CTLTYPE_INT | CTLFLAG_RW, &softc->minimum_cmd_size, 0, dacmdsizesysctl,
			    "I", "Minimum CDB size");
	}
	// Drops the reference dadone took for this task. It may be the last and free the softc, so it
	// comes after every use of it, with Giant still held.
	cam_periph_release(periph);
	mtx_unlock(&Giant);
}

// Failure texts of the polled commands: the sense when it says more than
// "illegal request", else the two statuses.
void da_polled_failure(union ccb *ccb, const char *what)
{
	if ((ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR &&
	    ccb->csio.scsi_status == SCSI_STATUS_CHECK_COND) {
		scsi_sense_fields f;
		scsi_extract_sense((const scsi_sense_data *)ccb->csio.sense_data, ccb->csio.sense_len, &f);
		if (f.sense_key != SSD_KEY_ILLEGAL_REQUEST)
			scsi_sense_print(&ccb->csio);
	} else {
		xpt_print(ccb->ccb_h.path, "%s failed, status == 0x%x, scsi status == 0x%x\n", what, ccb->ccb_h.status,
		    ccb->csio.scsi_status);
	}
	if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0)
		cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
}

// Flushes the cache without sleeping or interrupts, for use while dumping or shutting down. The
// caller supplies the CCB, which is wiped here, so one CCB can serve unit after unit.
void da_polled_sync(struct cam_periph *periph, union ccb *ccb, uint32_t timeout)
{
	memset(ccb, 0, sizeof(*ccb));
	xpt_setup_ccb(&ccb->ccb_h, periph->path, 1);
	ccb_state(ccb) = DA_CCB_DUMP;
	scsi_synchronize_cache(&ccb->csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 0, SSD_FULL_SIZE, timeout);
	xpt_polled_action(ccb);
	if ((ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
		da_polled_failure(ccb, "Synchronize cache");
}

// Writes one piece of a crash dump by polling, since the scheduler cannot be relied on then. A
// length of 0 writes nothing and flushes the cache instead.
int dadump(void *arg, void *virtual_addr, vm_paddr_t, off_t offset, size_t length)
{
	struct disk *dp = (struct disk *)arg;
	struct cam_periph *periph = dp != nullptr ? (struct cam_periph *)dp->d_drv1 : nullptr;
	if (periph == nullptr)
		return ENXIO;
	da_softc *softc = (da_softc *)periph->softc;
	// A zero sector size means no capacity was learned; the block arithmetic below would divide by
	// it.
	if ((softc->flags & DA_FLAG_PACK_INVALID) != 0 || softc->sector_size == 0)
		return ENXIO;
	// Static, so a dump needs neither an allocation nor space for a large union on the stack.
	static union ccb csio;
	if (length > 0) {
		memset(&csio, 0, sizeof(csio));
		xpt_setup_ccb(&csio.ccb_h, periph->path, 1);
		ccb_state(&csio) = DA_CCB_DUMP;
		scsi_read_write(&csio.csio, 1, dadone, MSG_ORDERED_Q_TAG, 0, 0, softc->minimum_cmd_size,
		    (uint64_t)offset / softc->sector_size, (uint32_t)(length / softc->sector_size),
		    (uint8_t *)virtual_addr, (uint32_t)length, SSD_FULL_SIZE, (uint32_t)da_default_timeout * 500);
		xpt_polled_action(&csio);
		if ((csio.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
			printf("Aborting dump due to I/O error.\n");
			if ((csio.ccb_h.status & CAM_STATUS_MASK) == CAM_SCSI_STATUS_ERROR)
				scsi_sense_print(&csio.csio);
			else
				printf("status == 0x%x, scsi status == 0x%x\n", csio.ccb_h.status, csio.csio.scsi_status);
			// Left frozen, the unit would take no further command.
			if ((csio.ccb_h.status & CAM_DEV_QFRZN) != 0)
				cam_release_devq(csio.ccb_h.path, 0, 0, 0, 0);
			return EIO;
		}
		return 0;
	}
	if ((softc->quirks & DA_Q_NO_SYNC_CACHE) == 0)
		da_polled_sync(periph, &csio, 300000);
	return 0;
}

} // namespace

// Final shutdown: flushes the open units that support it, then stops the open units. Commands are
// polled, and a failure is logged without holding up the remaining units.
void dashutdown(void *, int)
{
	static union ccb ccb;
	// The units and their queues are the big lock's; a reboot holds it already.
	const bool lock = !mtx_owned(&Giant);
	if (lock)
		mtx_lock(&Giant);
	for (da_softc *softc = softc_list; softc != nullptr; softc = softc->next)
		if ((softc->flags & DA_FLAG_OPEN) != 0 && (softc->quirks & DA_Q_NO_SYNC_CACHE) == 0)
			da_polled_sync(softc->periph, &ccb, 3600000);
	// Every cache is flushed before any unit stops.
	for (da_softc *softc = softc_list; softc != nullptr; softc = softc->next) {
		if ((softc->flags & DA_FLAG_OPEN) == 0)
			continue;
		memset(&ccb, 0, sizeof(ccb));
		xpt_setup_ccb(&ccb.ccb_h, softc->periph->path, 1);
		ccb_state(&ccb) = DA_CCB_DUMP;
		scsi_start_stop(&ccb.csio, 1, dadone, MSG_SIMPLE_Q_TAG, 0, 1, 0, SSD_FULL_SIZE, 3600000);
		xpt_polled_action(&ccb);
		if ((ccb.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
			da_polled_failure(&ccb, "START/STOP");
	}
	if (lock)
		mtx_unlock(&Giant);
}

namespace {
struct callout dasendorderedtag_ch;
} // namespace

// Sets a flag only; dastart sends the ordered tag with the next request. The flag is raised for a
// unit that had no ordered tag in the past interval and did not go idle.
void dasendorderedtag(void *)
{
	for (da_softc *softc = softc_list; softc != nullptr; softc = softc->next) {
		if (softc->ordered_tag_count == 0 && (softc->flags & DA_FLAG_WENT_IDLE) == 0)
			softc->flags |= DA_FLAG_NEED_OTAG;
		// Cleared only after the test above has used it, so a unit that drained and became busy
		// again is let off for this one interval.
		if (softc->outstanding_cmds > 0)
			softc->flags &= ~DA_FLAG_WENT_IDLE;
		softc->ordered_tag_count = 0;
	}
	// The period is computed at each run, so a new timeout set through sysctl takes effect from
	// the next round.
	callout_reset(&dasendorderedtag_ch, da_default_timeout * hz / 4, dasendorderedtag, nullptr);
}

namespace {

// Called by cam_periph_alloc to set up a new unit. The softc is attached to periph before
// callbacks are enabled or the probe is scheduled, because dastart and daasync both reach their
// state through it.
uint32_t daregister(struct cam_periph *periph, void *arg)
{
	union ccb *cgd = (union ccb *)arg;
	if (periph == nullptr) {
		printf("daregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	if (cgd == nullptr) {
		printf("daregister: no getdev CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	TUNABLE_INT_FETCH("kern.use_boot_mask", &use_boot_mask);
	da_check_boot_list(periph->unit_number);
	da_softc *softc = (da_softc *)malloc(sizeof(*softc), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("daregister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	bioq_init(&softc->bio_queue);
	softc->periph = periph;
	TASK_INIT(&softc->sysctl_task, 0, dasysctlinit, periph);
	const scsi_inquiry_data *inq = (const scsi_inquiry_data *)cgd->cgd.inq_data;
	softc->state = DA_STATE_PROBE;
	if (SID_IS_REMOVABLE(inq))
		softc->flags |= DA_FLAG_PACK_REMOVABLE;
	if ((inq->flags & SID_CmdQue) != 0)
		softc->flags |= DA_FLAG_TAGGED_QUEUING;
	periph->softc = softc;
	const da_quirk_entry *q = (const da_quirk_entry *)cam_quirkmatch(inq, da_quirk_table,
	    sizeof(da_quirk_table) / sizeof(da_quirk_table[0]), sizeof(da_quirk_table[0]), scsi_inquiry_match);
	softc->quirks = q != nullptr ? q->quirks : 0;
	// Asks the controller driver for its limits: some adapters cannot carry 6-byte commands
	// whatever the disk accepts.
	union ccb cpi;
	memset(&cpi, 0, sizeof(cpi));
	xpt_setup_ccb(&cpi.ccb_h, periph->path, 1);
	cpi.ccb_h.func_code = FC_PATH_INQUIRY;
	xpt_action(&cpi);
	if ((cpi.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP && (cpi.cpi.hba_misc & PIM_NO_6_BYTE) != 0)
		softc->quirks |= DA_Q_NO_6_BYTE;
	// RBC units and those behind such an adapter start at 10, others at 6. The per-unit tunable
	// may override this, and the result is rounded, so a setting of 11 becomes 12.
	int size = (softc->quirks & DA_Q_NO_6_BYTE) != 0 || SID_TYPE(inq) == T_RBC ? 10 : 6;
	char name[48];
	snprintf(name, sizeof(name), "kern.cam.da.%d.minimum_cmd_size", periph->unit_number);
	TUNABLE_INT_FETCH(name, &size);
	softc->minimum_cmd_size = da_normalize_cmd_size(size);
	softc->next = softc_list;
	softc_list = softc;
	softc->disk = disk_alloc();
	softc->disk->d_open = daopen;
	softc->disk->d_close = daclose;
	softc->disk->d_strategy = dastrategy;
	softc->disk->d_dump = dadump;
	softc->disk->d_name = "da";
	softc->disk->d_drv1 = periph;
	softc->disk->d_maxsize = 65536;
	softc->disk->d_unit = periph->unit_number;
	// Makes the disk layer hold Giant around the entry points, which take no lock of their own for
	// the queue and flags.
	softc->disk->d_flags = DISK_NEEDS_GIANT;
	disk_create(softc->disk, DISK_VERSION);
	union ccb csa;
	memset(&csa, 0, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, periph->path, 5);
	csa.ccb_h.func_code = FC_SET_ASYNC;
	csa.csa.event_enable = AC_SENT_BDR | AC_BUS_RESET | AC_LOST_DEVICE;
	csa.csa.callback = daasync;
	csa.csa.callback_arg = periph;
	xpt_action(&csa);
	// Held until the capacity probe ends: an open waits for it.
	cam_periph_acquire(periph);
	// Marks the peripheral locked by hand, matching the reference just taken, as this path should
	// not sleep. The cam_periph_unlock at the end of the probe in dadone undoes both.
	periph->flags |= CAM_PERIPH_LOCKED;
	xpt_schedule(periph, 5);
	return CAM_REQ_CMP;
}

// Serves two registrations: the one from dainit has a null callback_arg and looks for new units,
// the one from daregister passes the peripheral and handles its resets and loss.
void daasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg)
{
	struct cam_periph *periph = (struct cam_periph *)callback_arg;
	switch (code) {
	case AC_FOUND_DEVICE: {
		union ccb *cgd = (union ccb *)arg;
		if (cgd == nullptr)
			break;
		uint8_t t = SID_TYPE((const scsi_inquiry_data *)cgd->cgd.inq_data);
		if (t != T_DIRECT && t != T_OPTICAL && t != T_RBC)
			break;
		uint32_t st = cam_periph_alloc(daregister, daoninvalidate, dacleanup, dastart, "da", CAM_PERIPH_BIO,
		    cgd->ccb_h.path, daasync, AC_FOUND_DEVICE, cgd);
		if (st != CAM_REQ_CMP && st != CAM_REQ_INPROG)
			printf("daasync: Unable to attach to new device due to status 0x%x\n", st);
		return;
	}
	case AC_SENT_BDR:
	case AC_BUS_RESET: {
		if (periph == nullptr)
			break;
		da_softc *softc = (da_softc *)periph->softc;
		// A reset makes the unit report a unit attention on the next command. That may be one not
		// yet started or one already sent, so the softc and each pending CCB are marked.
		softc->flags |= DA_FLAG_RETRY_UA;
		for (union ccb *c = softc->pending_ccbs; c != nullptr; c = c->ccb_h.periph_links.next)
			ccb_state(c) |= DA_CCB_RETRY_UA;
		break;
	}
	default:
		break;
	}
	// Resets and events not handled above get the generic treatment; for AC_LOST_DEVICE this
	// invalidates the peripheral and so leads to daoninvalidate.
	if (periph != nullptr)
		cam_periph_async(periph, code, path, arg);
}

// Registers for found devices on a wildcard path, so units on any bus are reported. Without that
// registration no unit could attach, so a failure ends the setup before the timer and the shutdown
// hook.
void dainit()
{
	struct xpt_path *path;
	uint32_t st = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
	if (st == CAM_REQ_CMP) {
		union ccb csa;
		memset(&csa, 0, sizeof(csa));
		xpt_setup_ccb(&csa.ccb_h, path, 5);
		csa.ccb_h.func_code = FC_SET_ASYNC;
		csa.csa.event_enable = AC_FOUND_DEVICE;
		csa.csa.callback = daasync;
		csa.csa.callback_arg = nullptr;
		xpt_action(&csa);
		st = csa.ccb_h.status;
		xpt_free_path(path);
	}
	if (st != CAM_REQ_CMP) {
		printf("da: Failed to attach master async callback due to status 0x%x!\n", st);
		return;
	}
	// The 0 makes the callout run under Giant, which covers the walk over softc_list.
	callout_init(&dasendorderedtag_ch, 0);
	// The first round comes after a fixed 15 seconds; later rounds follow da_default_timeout.
	callout_reset(&dasendorderedtag_ch, hz * 60 / 4, dasendorderedtag, nullptr);
	// After the modules have heard of the shutdown, which may still write.
	if (EVENTHANDLER_REGISTER(shutdown_final, dashutdown, nullptr, SHUTDOWN_PRI_DEFAULT + 1) == nullptr)
		printf("dainit: shutdown event registration failed!\n");
}

struct periph_driver dadriver = {dainit, "da", nullptr, 0, nullptr};

// Fetches the two tunables before registering the driver, so the first unit already sees them.
// data is the dadriver pointer from da_moduledata.
int da_modevent(module_t, int type, void *data)
{
	switch (type) {
	case MOD_LOAD:
		TUNABLE_INT_FETCH("kern.cam.da.retry_count", &da_retry_count);
		TUNABLE_INT_FETCH("kern.cam.da.default_timeout", &da_default_timeout);
		periphdriver_register(data);
		return 0;
	case MOD_UNLOAD:
		printf("da module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t da_moduledata = {"da", da_modevent, &dadriver};

} // namespace

// Rounds up to the next CDB size in use: 7 gives 10, 11 gives 12, and 13 or more gives 16.
// Anything below 6, negative numbers included, gives 6, and only 6 itself reaches the last return.
int da_normalize_cmd_size(int size)
{
	if (size < 6)
		return 6;
	if (size <= 10 && size > 6)
		return 10;
	if (size > 10 && size <= 12)
		return 12;
	if (size > 12)
		return 16;
	return size;
}

SYSCTL_DECL(_kern_cam);
SYSCTL_NODE(_kern_cam, OID_AUTO, da, CTLFLAG_RD, nullptr, "CAM Direct Access Disk driver");
// Writable at run time. dastart reads both values as it builds each command, so a change affects
// later commands and not those already sent.
SYSCTL_INT(_kern_cam_da, OID_AUTO, retry_count, CTLFLAG_RW, &da_retry_count, 0, "Normal I/O retry count");
SYSCTL_INT(_kern_cam_da, OID_AUTO, default_timeout, CTLFLAG_RW, &da_default_timeout, 0,
    "Normal I/O timeout (in seconds)");

DECLARE_MODULE(da, da_moduledata, SI_SUB_DRIVERS, SI_ORDER_ANY);
