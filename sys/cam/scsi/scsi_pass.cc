// SCSI pass-through: a node per device the probe announces, through which
// programs send their own ccbs and find sibling peripherals.
#include "sys/cam/cam.h"
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/cam_xpt.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

// Gives announced SCSI devices a character node and turns CAMIOCOMMAND ioctls on it into ccbs run
// against the device. passinit asks the transport for found-device events, passasync answers by
// allocating a peripheral, and passregister builds its softc, statistics entry and node. For an
// ioctl, passsendccb merges the program's ccb into a kernel one, maps the data, runs it and copies
// the result back. When the device goes, passoninvalidate bars new opens and passcleanup frees
// what passregister made. The node reaches the peripheral through si_drv1, which is null once the
// node is being torn down.
inline constexpr uint32_t PASS_FLAG_OPEN = 0x1;
inline constexpr uint32_t PASS_FLAG_INVALID = 0x4;
// Stored in periph_priv[0] to say that a thread waits for this ccb; passdone reads it to choose
// between waking and releasing.
inline constexpr uint32_t PASS_CCB_WAITING = 1;

// Per-device state, allocated zeroed by passregister and freed by passcleanup. saved_ccb is the
// spare that passerror lends to cam_periph_error.
struct pass_softc {
	uint32_t state;
	uint32_t flags;
	uint8_t pd_type;
	union ccb saved_ccb;
	struct devstat *device_stats;
	struct cdev *dev;
};

d_open_t passopen;
d_close_t passclose;
d_ioctl_t passioctl;

struct cdevsw pass_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "pass", passopen, passclose, nullptr, nullptr, passioctl, nullptr, nullptr, nullptr,
};

void passasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg);

// Receives a ccb granted to this peripheral and puts it on the peripheral's list for the thread
// waiting there. The ccb must be linked before the wakeup, or the sleeper would find the list
// empty.
void passstart(struct cam_periph *periph, union ccb *start_ccb)
{
	start_ccb->ccb_h.periph_priv[0] = PASS_CCB_WAITING;
	start_ccb->ccb_h.periph_links.next = periph->ccb_list;
	periph->ccb_list = start_ccb;
	periph->immediate_priority = 0xffffffff;
	wakeup(&periph->ccb_list);
}

// A marked ccb still belongs to the sleeping thread, so it is only woken, on the address of the
// ccb's own cbfcnp field. An unmarked one has no waiter and is released here.
void passdone(struct cam_periph *, union ccb *done_ccb)
{
	if (done_ccb->ccb_h.periph_priv[0] == PASS_CCB_WAITING)
		wakeup(&done_ccb->ccb_h.cbfcnp);
	else
		xpt_release_ccb(done_ccb);
}

int passerror(union ccb *ccb, uint32_t cam_flags, uint32_t sense_flags)
{
	struct cam_periph *periph = xpt_path_periph(ccb->ccb_h.path);
	pass_softc *softc = (pass_softc *)periph->softc;
	return cam_periph_error(ccb, cam_flags, sense_flags, &softc->saved_ccb);
}

// Enabling no events withdraws the passasync registration that passregister made for the same path
// and argument. The flag then makes passopen answer ENXIO.
void passoninvalidate(struct cam_periph *periph)
{
	pass_softc *softc = (pass_softc *)periph->softc;
	union ccb csa;
	memset(&csa, 0, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, periph->path, 5);
	csa.ccb_h.func_code = FC_SET_ASYNC;
	csa.csa.event_enable = 0;
	csa.csa.callback = passasync;
	csa.csa.callback_arg = periph;
	xpt_action(&csa);
	softc->flags |= PASS_FLAG_INVALID;
	if (bootverbose)
		xpt_print(periph->path, "lost device\n");
}

void passcleanup(struct cam_periph *periph)
{
	pass_softc *softc = (pass_softc *)periph->softc;
	devstat_remove_entry(softc->device_stats);
	// Cleared before the node is destroyed, so that an entry point reaching the node meanwhile
	// sees null and returns ENXIO. The softc is freed last because the statistics entry and the
	// node are both found through it.
	softc->dev->si_drv1 = nullptr;
	destroy_dev(softc->dev);
	if (bootverbose)
		xpt_print(periph->path, "removing device entry\n");
	free(softc, M_DEVBUF);
}

// Runs from cam_periph_alloc with the getdev ccb that passasync passed as its argument. Any status
// but CAM_REQ_CMP means that the peripheral was not set up.
uint32_t passregister(struct cam_periph *periph, void *arg)
{
	union ccb *cgd = (union ccb *)arg;
	if (periph == nullptr) {
		printf("passregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	if (cgd == nullptr) {
		printf("passregister: no getdev CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	pass_softc *softc = (pass_softc *)malloc(sizeof(*softc), M_DEVBUF, M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("passregister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	periph->softc = softc;
	const scsi_inquiry_data *inq = (const scsi_inquiry_data *)cgd->cgd.inq_data;
	softc->pd_type = SID_TYPE(inq);
	// A device whose inquiry data does not announce command queueing is recorded as having no
	// ordered tags.
	uint32_t flags = 0x1 | ((inq->flags & SID_CmdQue) == 0 ? DEVSTAT_NO_ORDERED_TAGS : 0);
	softc->device_stats = devstat_new_entry("pass", (int)periph->unit_number, 0, flags,
	    softc->pd_type | 0x010 | 0x100, 0x030);
	// The node's name joins peripheral name and unit: unit 3 of "pass" becomes pass3, readable and
	// writable by its owner alone.
	softc->dev = make_dev(&pass_cdevsw, (int)periph->unit_number, 0, 5, 0600, "%s%d", periph->periph_name,
	    periph->unit_number);
	softc->dev->si_drv1 = periph;
	union ccb csa;
	memset(&csa, 0, sizeof(csa));
	xpt_setup_ccb(&csa.ccb_h, periph->path, 5);
	csa.ccb_h.func_code = FC_SET_ASYNC;
	csa.csa.event_enable = AC_LOST_DEVICE;
	csa.csa.callback = passasync;
	// Here the callback argument is the peripheral, whereas passinit registers the same function
	// with null; passasync tells the two registrations apart by it.
	csa.csa.callback_arg = periph;
	xpt_action(&csa);
	if (bootverbose)
		xpt_announce_periph(periph, nullptr);
	return CAM_REQ_CMP;
}

void passasync(void *callback_arg, uint32_t code, struct xpt_path *path, void *arg)
{
	struct cam_periph *periph = (struct cam_periph *)callback_arg;
	if (code == AC_FOUND_DEVICE) {
		union ccb *cgd = (union ccb *)arg;
		if (cgd == nullptr)
			return;
		uint32_t st = cam_periph_alloc(passregister, passoninvalidate, passcleanup, passstart, "pass",
		    CAM_PERIPH_BIO, cgd->ccb_h.path, passasync, AC_FOUND_DEVICE, cgd);
		// CAM_REQ_INPROG is no failure, so only other statuses are reported.
		if (st != CAM_REQ_CMP && st != CAM_REQ_INPROG) {
			const cam_status_entry *e = cam_fetch_status_entry(st);
			printf("passasync: Unable to attach new device due to status %#x: %s\n", st,
			    e != nullptr ? e->status_text : "Unknown");
		}
		return;
	}
	// Null for the registration made in passinit, which has no peripheral to pass the event to.
	if (periph != nullptr)
		cam_periph_async(periph, code, path, arg);
}

int passopen(struct cdev *dev, int flags, int, struct thread *td)
{
	struct cam_periph *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr)
		return ENXIO;
	pass_softc *softc = (pass_softc *)periph->softc;
	if ((softc->flags & PASS_FLAG_INVALID) != 0)
		return ENXIO;
	// Opening is refused once the securelevel is above 1.
	int error = securelevel_gt(td->td_ucred, 1);
	if (error != 0)
		return error;
	// Both directions are required, whatever the program means to send: a read-only open gets
	// EPERM.
	if ((flags & FREAD) == 0 || (flags & FWRITE) == 0)
		return EPERM;
	if ((flags & FNONBLOCK) != 0) {
		xpt_print(periph->path, "can't do nonblocking access\n");
		return EINVAL;
	}
	// PCATCH lets a signal end the wait, so an interrupted open returns an error with nothing
	// acquired.
	error = cam_periph_lock(periph, PRIBIO | PCATCH);
	if (error != 0)
		return error;
	// One reference stands for all opens together. Only the open that finds the flag clear takes
	// it, and passclose gives it back once.
	if ((softc->flags & PASS_FLAG_OPEN) == 0) {
		if (cam_periph_acquire(periph) != CAM_REQ_CMP) {
			cam_periph_unlock(periph);
			return ENXIO;
		}
		softc->flags |= PASS_FLAG_OPEN;
	}
	cam_periph_unlock(periph);
	return 0;
}

int passclose(struct cdev *dev, int, int, struct thread *)
{
	struct cam_periph *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr)
		return ENXIO;
	pass_softc *softc = (pass_softc *)periph->softc;
	int error = cam_periph_lock(periph, PRIBIO);
	if (error != 0)
		return error;
	// Noted under the lock and acted on after unlocking: dropping the last reference may run
	// passcleanup, which frees the softc.
	bool was_open = (softc->flags & PASS_FLAG_OPEN) != 0;
	softc->flags &= ~PASS_FLAG_OPEN;
	cam_periph_unlock(periph);
	if (was_open)
		cam_periph_release(periph);
	return 0;
}

int passsendccb(struct cam_periph *periph, union ccb *ccb, union ccb *inccb)
{
	pass_softc *softc = (pass_softc *)periph->softc;
	// The program's CDB and sense pointers are not followed, its data
	// pointer is always one of its own (never a physical address the SIM
	// would use as it stands), and a SIM reads no more CDB and writes no
	// more sense than the ccb holds.
	if (inccb->ccb_h.func_code == FC_SCSI_IO &&
	    ((inccb->ccb_h.flags & (CAM_CDB_POINTER | CAM_SENSE_PTR | CAM_SENSE_PHYS | CAM_CDB_PHYS | CAM_DATA_PHYS)) !=
	            0 ||
	        inccb->csio.cdb_len > sizeof(inccb->csio.cdb_io.cdb_bytes)))
		return EINVAL;
	// An event callback and a ccb to abort are kernel addresses: a
	// program's would be called or changed by the transport.
	if (inccb->ccb_h.func_code == FC_SET_ASYNC || inccb->ccb_h.func_code == FC_ABORT) {
		xpt_print(periph->path, "CCB function code %#x names kernel addresses: refused\n",
		    inccb->ccb_h.func_code);
		return EINVAL;
	}
	xpt_merge_ccb(ccb, inccb);
	// Set after the merge, so that completion goes to passdone whatever the program's ccb held in
	// this field.
	ccb->ccb_h.cbfcnp = passdone;
	// Limits the sense length a program may ask for to SSD_FULL_SIZE.
	if (ccb->ccb_h.func_code == FC_SCSI_IO && ccb->csio.sense_len > SSD_FULL_SIZE)
		ccb->csio.sense_len = SSD_FULL_SIZE;
	struct cam_periph_map_info mapinfo;
	memset(&mapinfo, 0, sizeof(mapinfo));
	bool need_unmap = false;
	// Only SCSI I/O with a data phase and device matching carry a program buffer that must be
	// mapped. If mapping fails, the ccb is never run and the program's copy stays unchanged.
	if ((ccb->ccb_h.flags & CAM_DATA_PHYS) == 0 &&
	    ((ccb->ccb_h.func_code == FC_SCSI_IO && (ccb->ccb_h.flags & CAM_DIR_MASK) != CAM_DIR_NONE) ||
	        ccb->ccb_h.func_code == FC_DEVICE_MATCH)) {
		int error = cam_periph_mapmem(ccb, &mapinfo);
		if (error != 0)
			return error;
		need_unmap = true;
	}
	// Without a data phase nothing was mapped, so the program's pointer is dropped instead of
	// being passed down.
	if (ccb->ccb_h.func_code == FC_SCSI_IO && (ccb->ccb_h.flags & CAM_DIR_MASK) == CAM_DIR_NONE)
		ccb->csio.data_ptr = nullptr;
	// Must be set before the ccb runs, or passdone would release it while this thread still waits.
	ccb->ccb_h.periph_priv[0] = PASS_CCB_WAITING;
	int error = cam_periph_runccb(ccb,
	    (ccb->ccb_h.flags & CAM_PASS_ERR_RECOVER) != 0 ? passerror : nullptr, CAM_RETRY_SELTO, SF_RETRY_UA,
	    softc->device_stats);
	if (need_unmap)
		cam_periph_unmapmem(ccb, &mapinfo);
	// The kernel's callback address is removed and the program's two private words are put back
	// before the whole ccb is copied out. The copy is made even when the run failed, so the
	// program can read the status.
	ccb->ccb_h.cbfcnp = nullptr;
	ccb->ccb_h.periph_priv[0] = inccb->ccb_h.periph_priv[0];
	ccb->ccb_h.periph_priv[1] = inccb->ccb_h.periph_priv[1];
	memcpy(inccb, ccb, sizeof(union ccb));
	return error;
}

int passioctl(struct cdev *dev, u_long cmd, void *addr, int, struct thread *)
{
	struct cam_periph *periph = (struct cam_periph *)dev->si_drv1;
	if (periph == nullptr)
		return ENXIO;
	if (cmd != CAMIOCOMMAND)
		return cam_periph_ioctl(periph, cmd, addr, passerror);
	union ccb *inccb = (union ccb *)addr;
	uint32_t fc = inccb->ccb_h.func_code;
	if ((fc & FC_XPT_ONLY) != 0) {
		xpt_print(periph->path, "CCB function code %#x is restricted to the XPT device\n", fc);
		return ENODEV;
	}
	union ccb *ccb;
	// Queued functions that are not of the user kind take a ccb from the peripheral's allotment
	// through passstart; others get a separately allocated one. The same flag picks the matching
	// way to give it back below.
	bool pooled = (fc & FC_QUEUED) != 0 && (fc & FC_USER) == 0;
	if (pooled) {
		ccb = cam_periph_getccb(periph, inccb->ccb_h.pinfo.priority);
	} else {
		ccb = xpt_alloc_ccb_nowait();
		if (ccb != nullptr)
			xpt_setup_ccb(&ccb->ccb_h, periph->path, inccb->ccb_h.pinfo.priority);
	}
	if (ccb == nullptr) {
		xpt_print(periph->path, "unable to allocate CCB\n");
		return ENOMEM;
	}
	int error = passsendccb(periph, ccb, inccb);
	if (pooled)
		xpt_release_ccb(ccb);
	else
		xpt_free_ccb(ccb);
	return error;
}

void passinit()
{
	struct xpt_path *path;
	// The wildcard path covers every target and unit, so the callback hears of devices wherever
	// they appear. st first holds the path's status, then that of the registration.
	uint32_t st = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
	if (st == CAM_REQ_CMP) {
		union ccb csa;
		memset(&csa, 0, sizeof(csa));
		xpt_setup_ccb(&csa.ccb_h, path, 5);
		csa.ccb_h.func_code = FC_SET_ASYNC;
		csa.csa.event_enable = AC_FOUND_DEVICE;
		csa.csa.callback = passasync;
		csa.csa.callback_arg = nullptr;
		xpt_action(&csa);
		st = csa.ccb_h.status;
		xpt_free_path(path);
	}
	if (st != CAM_REQ_CMP)
		printf("pass: Failed to attach master async callback due to status 0x%x!\n", st);
}

struct periph_driver passdriver = {passinit, "pass", nullptr, 0, nullptr};

int pass_modevent(module_t, int type, void *data)
{
	switch (type) {
	case MOD_LOAD:
		periphdriver_register(data);
		return 0;
	case MOD_UNLOAD:
		printf("pass module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t pass_moduledata = {"pass", pass_modevent, &passdriver};

} // namespace

DECLARE_MODULE(pass, pass_moduledata, SI_SUB_DRIVERS, SI_ORDER_ANY);
