// The transport: the device tree, paths, the entry point of every ccb,
// the queues that feed SIMs, completion through "cambio", events, and
// bus and unit scans with the probe that recognises devices.
#include "sys/cam/cam_xpt.h"

#include "sys/bus.h"
#include "sys/bus_hints.h"
#include "sys/conf.h"
#include "sys/crypto/crypto.h"
#include "sys/fcntl.h"
#include "sys/cam/cam.h"
#include "sys/cam/cam_periph.h"
#include "sys/cam/cam_sim.h"
#include "sys/cam/scsi/scsi_all.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include <cstdarg>
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_CAMXPT, "CAM XPT", "CAM XPT buffers");

// Pairs an inquiry pattern with limits for the devices that match. maxtags caps the openings
// chosen when tags start without a saved count, and a mintags of 0 keeps tags off in
// xpt_set_transfer_settings.
struct xpt_quirk_entry {
	struct scsi_inquiry_pattern inq_pat;
	uint8_t quirks;
	uint32_t mintags;
	uint32_t maxtags;
};

// Ends the scan of a target at a unit that answers, instead of asking for the next LUN.
inline constexpr uint8_t CAM_QUIRK_NOLUNS = 0x01;
// Makes probestart skip the serial number inquiry.
inline constexpr uint8_t CAM_QUIRK_NOSERIAL = 0x02;
// Lets the scan go past LUN 7 even when the device reports an old SCSI revision.
inline constexpr uint8_t CAM_QUIRK_HILUNS = 0x04;
// Stops the scan at LUN 7 when the unit just examined carries it, even if it reports a newer
// revision or has CAM_QUIRK_HILUNS.
inline constexpr uint8_t CAM_QUIRK_NOHILUNS = 0x08;

namespace {

// The last row has to match everything: probedone panics when no row fits, and a new device points
// at that row until it has been probed. Put additions ahead of it and adjust the row count
// asserted below.
const struct xpt_quirk_entry xpt_quirk_table[] = {
	{{0x00, SIP_MEDIA_FIXED, "QUANTUM", "XP39100*", "*"}, 0, 24, 32},
	{{0x00, SIP_MEDIA_FIXED, "QUANTUM", "XP34550*", "*"}, 0, 24, 32},
	{{0x00, SIP_MEDIA_FIXED, "QUANTUM", "XP32275*", "*"}, 0, 24, 32},
	{{0x00, SIP_MEDIA_FIXED, "MICROP", "4421-07*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "HP", "C372*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "MICROP", "3391*", "x43h"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "QUANTUM", "QM39100*", "*"}, 0, 24, 32},
	{{0x00, SIP_MEDIA_FIXED, "QUANTUM", "QM318000*", "*"}, 0, 24, 32},
	{{0x00, SIP_MEDIA_FIXED, "SEAGATE", "ST410800*", "71*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "SEAGATE", "ST34520*", "*"}, 0, 2, 2},
	{{0x00, SIP_MEDIA_FIXED, "SEAGATE", "ST36530*", "*"}, 0, 2, 2},
	{{0x00, SIP_MEDIA_FIXED, "SEAGATE", "ST39140*", "*"}, 0, 2, 2},
	{{0x00, SIP_MEDIA_FIXED, "IBM", "DCAS*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_REMOVABLE, "iomega", "jaz*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "CONNER", "CFP2107*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "VMware*", "*", "*"}, 0x01, 2, 255},
	{{0x00, SIP_MEDIA_FIXED, "SAMSUNG", "WN34324U*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "WDIGTL", "WDE*", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "WDIGTL", "ENTERPRISE", "*"}, 0, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "SAMSUNG", "WN321010S*", "*"}, 0, 2, 32},
	{{0x0d, SIP_MEDIA_FIXED, "SUN", "SENA", "*"}, 0x01, 0, 0},
	{{T_ANY, SIP_MEDIA_REMOVABLE | SIP_MEDIA_FIXED, "DPT", "*", "*"}, 0x03, 0, 255},
	{{0x05, SIP_MEDIA_REMOVABLE, "SONY", "CD-ROM CDU*", "*"}, 0x01, 0, 0},
	{{0x04, SIP_MEDIA_REMOVABLE, "SONY", "CD-R   CDU9*", "*"}, 0x01, 0, 0},
	{{0x04, SIP_MEDIA_REMOVABLE, "YAMAHA", "CDR100*", "*"}, 0x01, 0, 0},
	{{0x01, SIP_MEDIA_REMOVABLE, "EXABYTE", "EXB-8200*", "*"}, 0x03, 0, 0},
	{{0x01, SIP_MEDIA_REMOVABLE, "EXABYTE", "IPL-6860*", "*"}, 0x03, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "HITACHI", "DK31*", "*"}, 0x01, 2, 255},
	{{0x00, SIP_MEDIA_FIXED, "HITACHI", "DK32CJ*", "J8A8"}, 0x01, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "HITACHI", "OPEN*", "*"}, 0x04, 2, 1024},
	{{0x01, SIP_MEDIA_REMOVABLE, "TANDBERG", " TDC 3600", "U07:"}, 0x02, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "Maxtor", "1394 storage", "*"}, 0x02, 0, 0},
	{{0x01, SIP_MEDIA_REMOVABLE, "CALIPER", "CP150", "*"}, 0x01, 0, 0},
	{{0x01, SIP_MEDIA_REMOVABLE, "KENNEDY", "96X2*", "*"}, 0x01, 0, 0},
	{{0x03, SIP_MEDIA_FIXED, "Cabletrn", "EA41*", "*"}, 0x01, 0, 0},
	{{0x03, SIP_MEDIA_FIXED, "CABLETRN", "EA41*", "*"}, 0x01, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "TERASOLU", "TRC-22", "*"}, 0, 55, 255},
	{{0x00, SIP_MEDIA_FIXED, "VERITAS", "*", "*"}, 0x04, 2, 1024},
	{{T_ANY, SIP_MEDIA_REMOVABLE | SIP_MEDIA_FIXED, "MaxOptix", "Tahiti 1", "*"}, 0x01, 0, 0},
	{{0x00, SIP_MEDIA_FIXED, "easyRAID", "*", "*"}, 0x08, 2, 255},
	{{0x0d, SIP_MEDIA_FIXED, "DP", "BACKPLANE", "*"}, 0x01, 0, 0},
	{{T_ANY, SIP_MEDIA_REMOVABLE | SIP_MEDIA_FIXED, "*", "*", "*"}, 0, 2, 255},
};
constexpr int xpt_quirk_table_size = sizeof(xpt_quirk_table) / sizeof(xpt_quirk_table[0]);
static_assert(sizeof(xpt_quirk_table) / sizeof(xpt_quirk_table[0]) == 42, "xpt_quirk_table rows");

// Spare ccbs linked through xpt_links.next. xpt_get_ccb takes from the front and xpt_release_ccb
// puts back, as long as the total has not grown beyond xpt_max_ccbs.
union ccb *ccb_freeq;
// A first-in first-out list of ccbs through one of their link pairs.
struct ccb_fifo {
	union ccb *head, *tail;
};
// Covers cam_bioq, the list that carries finished ccbs from xpt_done to camisr_run.
struct mtx cam_bioq_lock;
struct ccb_fifo cam_bioq;
void *cambio_ih;
// ccbs waiting for a high-power slot. A waiting ccb stays in its device's heap too, and accounts
// for one freeze on that device, which camisr_run takes back when a slot becomes free.
struct ccb_fifo highpowerq;
struct cam_sim *xpt_sim;
int cam_srch_hi;

void cam_time(cam_timeval *tv)
{
	struct timeval t;
	microtime(&t);
	tv->tv_sec = (uint32_t)t.tv_sec;
	tv->tv_usec = (uint32_t)t.tv_usec;
}

// Compares seconds first and microseconds only on a tie: 5.000001 is later than 5.000000, and
// equal times are not later.
bool time_later(const cam_timeval &a, const cam_timeval &b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// Returns the bus with a reference added, which the caller must give back with xpt_release_bus.
struct xpt_bus *xpt_find_bus(uint32_t path_id)
{
	for (struct xpt_bus *bus = xpt_busses; bus != nullptr; bus = bus->next)
		if (bus->path_id == path_id) {
			bus->refcount++;
			return bus;
		}
	return nullptr;
}

// Drops one reference and frees the bus when it was the last and no target remains. The unlinking
// loop tolerates a bus that is not in the list. bus_generation moves so that a saved device-match
// position is recognised as stale.
void xpt_release_bus(struct xpt_bus *bus)
{
	if (--bus->refcount == 0 && bus->et_entries == nullptr) {
		struct xpt_bus **pp = &xpt_busses;
		while (*pp != nullptr && *pp != bus)
			pp = &(*pp)->next;
		if (*pp == bus)
			*pp = bus->next;
		bus_generation++;
		free(bus, M_CAMXPT);
	}
}

// The new target starts with one reference, owned by the caller, and takes one on its bus, so a
// bus cannot go away while it has targets. Only xpt_compile_path calls this, after it has looked
// for an existing target with the same id.
struct xpt_target *xpt_alloc_target(struct xpt_bus *bus, uint32_t target_id)
{
	struct xpt_target *t = (struct xpt_target *)malloc(sizeof(*t), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (t == nullptr)
		return nullptr;
	t->bus = bus;
	t->target_id = target_id;
	t->refcount = 1;
	bus->refcount++;
	// Ascending target id; the wildcard sorts last.
	struct xpt_target **pp = &bus->et_entries;
	while (*pp != nullptr && (*pp)->target_id <= target_id)
		pp = &(*pp)->next;
	t->next = *pp;
	*pp = t;
	bus->generation++;
	return t;
}

// Unlinks and frees the target with its last reference. The bus pointer is saved first, because
// the reference the target held on the bus is dropped after the target is gone, and that may free
// the bus too.
void xpt_release_target(struct xpt_target *t)
{
	if (--t->refcount == 0) {
		struct xpt_bus *bus = t->bus;
		struct xpt_target **pp = &bus->et_entries;
		while (*pp != nullptr && *pp != t)
			pp = &(*pp)->next;
		if (*pp == t)
			*pp = t->next;
		bus->generation++;
		free(t, M_CAMXPT);
		xpt_release_bus(bus);
	}
}

// Builds a device that is still unconfigured: it exists so that paths can name it, and becomes
// real once the probe has got inquiry data. The caller owns the first reference and the device
// takes one on its target. A bus that is being deregistered, with the dead adapter in place, gets
// no new devices.
struct xpt_device *xpt_alloc_device(struct xpt_bus *bus, struct xpt_target *target, int32_t lun_id)
{
	struct cam_sim *sim = bus->sim;
	if (sim == &cam_dead_sim)
		return nullptr;
	struct xpt_device *d = (struct xpt_device *)malloc(sizeof(*d), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (d == nullptr)
		return nullptr;
	// A device can sit once in each of the adapter's two heaps, so both get one more slot in
	// advance; scheduling later then needs no allocation on that account.
	if (sim->devq != nullptr &&
	    cam_devq_resize(sim->devq, (int)sim->devq->alloc_queue.array_size + 1) != CAM_REQ_CMP) {
		free(d, M_CAMXPT);
		return nullptr;
	}
	if (camq_init(&d->drvq, 0) != 0 || cam_ccbq_init(&d->ccbq, sim->max_dev_openings) != 0) {
		camq_fini(&d->drvq);
		free(d, M_CAMXPT);
		return nullptr;
	}
	// The largest unsigned value means "no priority yet": xpt_schedule_dev replaces it with the
	// first real priority, because that is smaller.
	d->alloc_ccb_entry.pinfo = {0xffffffff, 0, CAM_UNQUEUED_INDEX};
	d->alloc_ccb_entry.device = d;
	d->send_ccb_entry.pinfo = {0xffffffff, 0, CAM_UNQUEUED_INDEX};
	d->send_ccb_entry.device = d;
	d->target = target;
	d->lun_id = lun_id;
	d->quirk = &xpt_quirk_table[xpt_quirk_table_size - 1];
	d->flags = CAM_DEV_UNCONFIGURED;
	d->tag_saved_openings = (uint32_t)sim->max_dev_openings;
	d->refcount = 1;
	callout_init(&d->callout, 0);
	target->refcount++;
	struct xpt_device **pp = &target->ed_entries;
	// Comparing the LUNs as unsigned puts a negative wildcard LUN behind the real ones.
	while (*pp != nullptr && (uint32_t)(*pp)->lun_id <= (uint32_t)lun_id)
		pp = &(*pp)->next;
	d->next = *pp;
	*pp = d;
	target->generation++;
	// The global ceiling on pooled ccbs follows the sum of the devices' openings;
	// xpt_release_device takes the share back.
	xpt_max_ccbs += d->ccbq.devq_openings;
	return d;
}

// A device goes away only when the last reference is dropped and it is unconfigured. A configured
// device therefore stays in the tree with no references at all; xpt_async sets the flag on
// AC_LOST_DEVICE while holding a reference, and its own release may then free the device.
void xpt_release_device(struct xpt_device *d)
{
	if (--d->refcount != 0 || (d->flags & CAM_DEV_UNCONFIGURED) == 0)
		return;
	// Both entries are embedded in the device, so freeing it while one is queued would leave a
	// dangling pointer in an adapter heap.
	if (d->alloc_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX ||
	    d->send_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX)
		panic("Removing device while still queued for ccbs");
	struct xpt_target *t = d->target;
	struct xpt_device **pp = &t->ed_entries;
	while (*pp != nullptr && *pp != d)
		pp = &(*pp)->next;
	if (*pp == d)
		*pp = d->next;
	t->generation++;
	xpt_max_ccbs -= d->ccbq.devq_openings;
	struct cam_sim *sim = t->bus->sim;
	if (sim != nullptr && sim->devq != nullptr && sim->devq->alloc_queue.array_size > 0)
		(void)cam_devq_resize(sim->devq, (int)sim->devq->alloc_queue.array_size - 1);
	callout_stop(&d->callout);
	camq_fini(&d->drvq);
	cam_ccbq_fini(&d->ccbq);
	free(d->serial_num, M_CAMXPT);
	free(d, M_CAMXPT);
	// Comes last, since the target and through it the bus are used above and may be freed by this
	// call.
	xpt_release_target(t);
}

// Entry scheduling: 1 when newly queued.
int xpt_schedule_dev(struct camq *queue, camq_entry_info *pinfo, uint32_t new_priority)
{
	// A smaller number is more urgent. An entry that is already queued can only move forward:
	// queued at 5, a request for 3 moves it and a request for 7 changes nothing. The return value
	// 0 tells the caller that no new run of the queue is needed on its account.
	if (pinfo->index != CAM_UNQUEUED_INDEX) {
		if (new_priority < pinfo->priority)
			camq_change_priority(queue, pinfo->index, new_priority);
		return 0;
	}
	if (new_priority < pinfo->priority)
		pinfo->priority = new_priority;
	// A fresh generation puts the entry behind others of equal priority, so devices with equal
	// work take turns.
	pinfo->generation = ++queue->generation;
	camq_insert(queue, pinfo);
	return 1;
}

// Queues the device for ccbs when a peripheral waits in its drvq and the device has an opening
// left. It takes the priority of the first waiting peripheral, the one in slot 1. Returns 1 only
// if the device was not queued before.
int xpt_schedule_dev_allocq(struct xpt_bus *bus, struct xpt_device *dev)
{
	struct cam_devq *devq = bus->sim->devq;
	if (devq == nullptr || dev->drvq.entries == 0)
		return 0;
	// A shrink may have left the ccb array at its old size because too many ccbs were outstanding.
	// Passing the current total gives a change of 0, so the counters stay as they are and only the
	// array is tried again.
	if ((dev->flags & CAM_DEV_RESIZE_QUEUE_NEEDED) != 0) {
		dev->flags &= ~CAM_DEV_RESIZE_QUEUE_NEEDED;
		cam_ccbq_resize(&dev->ccbq, dev->ccbq.dev_active + dev->ccbq.dev_openings);
	}
	if (dev->ccbq.devq_openings <= 0)
		return 0;
	return xpt_schedule_dev(&devq->alloc_queue, &dev->alloc_ccb_entry.pinfo,
	    dev->drvq.queue_array[1]->priority);
}

// Queues the device for sending when it has a waiting ccb and room for another active one. Whether
// the device is frozen is not examined here; the callers or xpt_run_dev_sendq do that.
int xpt_schedule_dev_sendq(struct xpt_bus *bus, struct xpt_device *dev)
{
	struct cam_devq *devq = bus->sim->devq;
	if (devq == nullptr || dev->ccbq.queue.entries == 0 || dev->ccbq.dev_openings <= 0)
		return 0;
	return xpt_schedule_dev(&devq->send_queue, &dev->send_ccb_entry.pinfo,
	    dev->ccbq.queue.queue_array[1]->priority);
}

// Takes a spare ccb or allocates one without sleeping, clears it and moves one of the device's
// openings to held. Null leaves the counters unchanged. xpt_ccb_count counts ccbs from this pool,
// not those from xpt_alloc_ccb.
union ccb *xpt_get_ccb(struct xpt_device *dev)
{
	union ccb *c = ccb_freeq;
	if (c != nullptr) {
		ccb_freeq = c->ccb_h.xpt_links.next;
	} else {
		c = (union ccb *)malloc(sizeof(*c), M_CAMXPT, M_NOWAIT);
		if (c == nullptr)
			return nullptr;
		xpt_ccb_count++;
	}
	memset(c, 0, sizeof(*c));
	cam_ccbq_take_opening(&dev->ccbq);
	return c;
}

// Hands ccbs to waiting peripherals, most urgent device first, while the adapter has allocation
// openings. Each pass serves one peripheral of one device and then queues the device again if
// others wait, so devices share the openings.
void xpt_run_dev_allocq(struct xpt_bus *bus)
{
	struct cam_devq *devq = bus->sim->devq;
	if (devq == nullptr)
		return;
	// The raised count keeps this loop from nesting. A start routine may end up here again through
	// xpt_release_ccb or xpt_schedule; the inner call sees 2 and leaves at once, and the outer
	// loop goes on with whatever was queued meanwhile.
	devq->alloc_queue.qfrozen_cnt++;
	while (devq->alloc_queue.entries > 0 && devq->alloc_openings > 0 && devq->alloc_queue.qfrozen_cnt <= 1) {
		struct cam_ed_qinfo *qinfo = (struct cam_ed_qinfo *)camq_remove(&devq->alloc_queue, 1);
		struct xpt_device *dev = qinfo->device;
		union ccb *work_ccb = xpt_get_ccb(dev);
		if (work_ccb == nullptr) {
			// Put it back: the next release of a ccb runs the queue again.
			xpt_schedule_dev(&devq->alloc_queue, &qinfo->pinfo, qinfo->pinfo.priority);
			break;
		}
		devq->alloc_openings--;
		devq->alloc_active++;
		// The peripheral leaves drvq before its start routine runs, so the routine can call
		// xpt_schedule again to ask for another ccb.
		struct cam_periph *drv = (struct cam_periph *)camq_remove(&dev->drvq, 1);
		xpt_setup_ccb(&work_ccb->ccb_h, drv->path, drv->pinfo.priority);
		drv->periph_start(drv, work_ccb);
		if (dev->drvq.entries > 0)
			xpt_schedule_dev_allocq(bus, dev);
	}
	devq->alloc_queue.qfrozen_cnt--;
}

// Sends queued ccbs to the adapter, most urgent device first, while it has send openings. One ccb
// is sent per pass, and a device with more work goes back into the queue behind others of equal
// priority.
void xpt_run_dev_sendq(struct xpt_bus *bus)
{
	struct cam_devq *devq = bus->sim->devq;
	if (devq == nullptr)
		return;
	// Guards against nested runs as in xpt_run_dev_allocq. xpt_freeze_simq raises the same
	// counter, so an adapter freeze makes the loop condition fail here, and a freeze from within
	// sim_action ends the loop after the current ccb.
	devq->send_queue.qfrozen_cnt++;
	while (devq->send_queue.entries > 0 && devq->send_openings > 0 && devq->send_queue.qfrozen_cnt <= 1) {
		struct cam_ed_qinfo *qinfo = (struct cam_ed_qinfo *)camq_remove(&devq->send_queue, 1);
		struct xpt_device *dev = qinfo->device;
		// The device may have been frozen after it was queued. It is dropped from the run queue
		// here, and xpt_release_devq_device queues it again when the last freeze goes.
		if (dev->qfrozen_cnt > 0)
			continue;
		union ccb *work_ccb = cam_ccbq_peek_ccb(&dev->ccbq, 1);
		if (work_ccb == nullptr) {
			printf("device on run queue with no ccbs???\n");
			continue;
		}
		if ((work_ccb->ccb_h.flags & CAM_HIGH_POWER) != 0) {
			// No slot is free: the ccb stays in the device's heap, its device is frozen once, and
			// the ccb is noted in highpowerq. When a high-power ccb finishes, camisr_run lifts
			// that freeze, the device is queued again, and this test then succeeds.
			if (num_highpower <= 0) {
				xpt_freeze_devq(work_ccb->ccb_h.path, 1);
				work_ccb->ccb_h.xpt_links.next = nullptr;
				if (highpowerq.tail != nullptr)
					highpowerq.tail->ccb_h.xpt_links.next = work_ccb;
				else
					highpowerq.head = work_ccb;
				highpowerq.tail = work_ccb;
				continue;
			}
			num_highpower--;
		}
		// Lets xpt_freeze_simq find the ccb being handed over if the adapter freezes its queue
		// during the call; cleared as soon as sim_action returns.
		devq->active_dev = dev;
		// Removing comes before sending because the removal needs the heap index, which
		// cam_ccbq_send_ccb overwrites.
		cam_ccbq_remove_ccb(&dev->ccbq, work_ccb);
		cam_ccbq_send_ccb(&dev->ccbq, work_ccb);
		devq->send_openings--;
		devq->send_active++;
		// The device is queued again before the adapter is called, so a completion or a freeze
		// raised inside sim_action finds the queues in a consistent state.
		if (dev->ccbq.queue.entries > 0)
			xpt_schedule_dev_sendq(bus, dev);
		if ((work_ccb->ccb_h.flags & CAM_DEV_QFREEZE) != 0)
			xpt_freeze_devq(work_ccb->ccb_h.path, 1);
		// A tag is valid only when tagged queueing is on for the device and the ccb names a tag
		// type. inq_flags is the working copy of the inquiry flags, in which SID_CmdQue is
		// switched as tags start and stop.
		if (work_ccb->ccb_h.func_code == FC_SCSI_IO) {
			if ((dev->inq_flags & SID_CmdQue) != 0 && work_ccb->csio.tag_action != 0)
				work_ccb->ccb_h.flags |= CAM_TAG_ACTION_VALID;
			else
				work_ccb->ccb_h.flags &= ~CAM_TAG_ACTION_VALID;
		}
		struct cam_sim *sim = work_ccb->ccb_h.path->bus->sim;
		sim->sim_action(sim, work_ccb);
		devq->active_dev = nullptr;
	}
	devq->send_queue.qfrozen_cnt--;
}

// Takes back up to count freezes; asking for more than there are stops at 0 and does not
// underflow. With 3 freezes, releasing 2 leaves 1 and the device stays stopped. Only at 0 are the
// pending release conditions cancelled and the device queued for sending.
void xpt_release_devq_device(struct xpt_device *dev, uint32_t count, int run_queue)
{
	if (dev->qfrozen_cnt == 0)
		return;
	dev->qfrozen_cnt -= count < dev->qfrozen_cnt ? count : dev->qfrozen_cnt;
	if (dev->qfrozen_cnt != 0)
		return;
	// Nothing is left to release, so a later completion or the timer must not take away a freeze
	// set after this point.
	dev->flags &= ~CAM_DEV_REL_ON_COMPLETE;
	if ((dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) != 0) {
		callout_stop(&dev->callout);
		dev->flags &= ~CAM_DEV_REL_TIMEOUT_PENDING;
	}
	struct xpt_bus *bus = dev->target->bus;
	if (dev->ccbq.queue.entries > 0 && xpt_schedule_dev_sendq(bus, dev) && run_queue)
		xpt_run_dev_sendq(bus);
}

// Runs from the device's callout. The pending flag goes first, since the callout has already fired
// and need not be stopped by the release.
void xpt_release_devq_timeout(void *arg)
{
	struct xpt_device *dev = (struct xpt_device *)arg;
	dev->flags &= ~CAM_DEV_REL_TIMEOUT_PENDING;
	xpt_release_devq_device(dev, 1, 1);
}

void xpt_done_queue_append(union ccb *ccb)
{
	ccb->ccb_h.sim_links.next = nullptr;
	if (cam_bioq.tail != nullptr)
		cam_bioq.tail->ccb_h.sim_links.next = ccb;
	else
		cam_bioq.head = ccb;
	cam_bioq.tail = ccb;
}

// The action routine of the transport's own bus, which has no hardware behind it. It answers a
// path inquiry with its own identity and refuses other requests. xpt_done is called in either case
// but ignores function codes that are not queued.
void xptaction(struct cam_sim *sim, union ccb *ccb)
{
	if (ccb->ccb_h.func_code == FC_PATH_INQUIRY) {
		struct ccb_path_inquiry *cpi = &ccb->cpi;
		cpi->version_num = 1;
		cpi->target_sprt = 0;
		cpi->hba_misc = 0;
		cpi->hba_inquiry = 0;
		cpi->hba_eng_cnt = 0;
		cpi->max_target = 0;
		cpi->max_lun = 0;
		cpi->initiator_id = 0;
		strlcpy(cpi->sim_vid, "Velmora", sizeof(cpi->sim_vid));
		memset(cpi->hba_vid, 0, sizeof(cpi->hba_vid));
		strlcpy(cpi->dev_name, sim->sim_name, sizeof(cpi->dev_name));
		cpi->unit_number = sim->unit_number;
		cpi->bus_id = sim->bus_id;
		cpi->base_transfer_speed = 0;
		cpi->ccb_h.status = CAM_REQ_CMP;
	} else {
		ccb->ccb_h.status = CAM_REQ_INVALID;
	}
	xpt_done(ccb);
}

void xptpoll(struct cam_sim *) {}

// Constructor of the transport's own peripheral. It records the instance in xpt_periph, which
// xpt_async and the scan code use without a null test, so this has to happen before a real bus is
// registered.
uint32_t xptregister(struct cam_periph *periph, void *)
{
	if (periph == nullptr) {
		printf("xptregister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	periph->softc = nullptr;
	xpt_periph = periph;
	return CAM_REQ_CMP;
}

void xpt_scan_bus(struct cam_periph *periph, union ccb *request_ccb);
void xpt_dev_match(union ccb *ccb);
void probe_periph_init() {}
void xpt_periph_init();

struct periph_driver xpt_driver = {xpt_periph_init, "xpt", nullptr, 0, nullptr};
struct periph_driver probe_driver = {probe_periph_init, "probe", nullptr, 0, nullptr};

} // namespace

struct xpt_bus *xpt_busses;
uint32_t bus_generation;
struct cam_periph *xpt_periph;
struct xpt_softc xsoftc;
// Limit on pooled ccbs; above it xpt_release_ccb frees instead of keeping.
int xpt_max_ccbs;
int xpt_ccb_count;
// Free high-power slots: lowered when such a ccb is sent and raised when it completes, so at most
// four are active at once.
int num_highpower = 4;

// Prepares a header for a path. The path is stored as a pointer, not copied, so it must outlive
// the ccb's use. A path without a target or device gets the wildcard ids. Flags are cleared here,
// so set them afterwards; the function code and callback are left for the caller.
void xpt_setup_ccb(struct ccb_header *ccb_h, struct xpt_path *path, uint32_t priority)
{
	ccb_h->pinfo.priority = priority;
	ccb_h->path = path;
	ccb_h->path_id = path->bus->path_id;
	ccb_h->target_id = path->target != nullptr ? path->target->target_id : CAM_TARGET_WILDCARD;
	ccb_h->target_lun = path->device != nullptr ? path->device->lun_id : CAM_LUN_WILDCARD;
	ccb_h->pinfo.index = CAM_UNQUEUED_INDEX;
	ccb_h->flags = 0;
}

void xpt_merge_ccb(union ccb *master, union ccb *slave)
{
	// The header's queueing, links and path stay the master's.
	master->ccb_h.retry_count = slave->ccb_h.retry_count;
	master->ccb_h.func_code = slave->ccb_h.func_code;
	master->ccb_h.flags = slave->ccb_h.flags;
	master->ccb_h.timeout = slave->ccb_h.timeout;
	master->ccb_h.pinfo.priority = slave->ccb_h.pinfo.priority;
	// Everything behind the header is copied whole, whatever kind of ccb it is, so both sides must
	// be complete ccb unions.
	memcpy(master->bytes + sizeof(ccb_header), slave->bytes + sizeof(ccb_header),
	    sizeof(union ccb) - sizeof(ccb_header));
}

// May sleep, so it suits process context such as xptioctl; code running from callbacks or
// interrupts uses the variant below and must handle null.
union ccb *xpt_alloc_ccb(void)
{
	return (union ccb *)malloc(sizeof(union ccb), M_CAMXPT, M_WAITOK | M_ZERO);
}

union ccb *xpt_alloc_ccb_nowait(void)
{
	return (union ccb *)malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO);
}

void xpt_free_ccb(union ccb *ccb)
{
	free(ccb, M_CAMXPT);
}

// Returns a ccb obtained through a start routine, not one from xpt_alloc_ccb, since it gives back
// a device and an adapter opening. The path has to be intact, because the device and the bus are
// reached through it. Freed openings may let another peripheral start at once, possibly inside
// this call.
void xpt_release_ccb(union ccb *ccb)
{
	struct xpt_path *path = ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	struct xpt_bus *bus = path->bus;
	cam_ccbq_release_opening(&dev->ccbq);
	if (xpt_ccb_count > xpt_max_ccbs) {
		xpt_free_ccb(ccb);
		xpt_ccb_count--;
	} else {
		ccb->ccb_h.xpt_links.next = ccb_freeq;
		ccb_freeq = ccb;
	}
	struct cam_devq *devq = bus->sim->devq;
	if (devq == nullptr)
		return;
	devq->alloc_openings++;
	devq->alloc_active--;
	// This device may have had waiting peripherals but no opening until now; once its entry is
	// queued, the test below starts a run if none is in progress.
	if (dev->alloc_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX && dev->drvq.entries > 0)
		xpt_schedule_dev_allocq(bus, dev);
	if (devq->alloc_queue.qfrozen_cnt == 0 && devq->alloc_queue.entries > 0 && devq->alloc_openings > 0)
		xpt_run_dev_allocq(bus);
}

// Asks for a ccb for a peripheral; its start routine is called when one is available, possibly
// before this returns. One request is outstanding at a time: calling again while queued can only
// make it more urgent. Call again from the start routine to get further ccbs.
void xpt_schedule(struct cam_periph *perph, uint32_t new_priority)
{
	struct xpt_device *dev = perph->path->device;
	struct xpt_bus *bus = perph->path->bus;
	if (perph->pinfo.index != CAM_UNQUEUED_INDEX) {
		if (new_priority < perph->pinfo.priority)
			camq_change_priority(&dev->drvq, perph->pinfo.index, new_priority);
		return;
	}
	// The dead adapter has no device queue to wait in, so the start routine gets its ccb directly.
	// What it sends then fails through dead_sim_action, which lets the peripheral drain its work.
	if (bus->sim == &cam_dead_sim) {
		union ccb *c = xpt_get_ccb(dev);
		if (c == nullptr)
			return;
		xpt_setup_ccb(&c->ccb_h, perph->path, new_priority);
		perph->pinfo.priority = new_priority;
		perph->periph_start(perph, c);
		return;
	}
	perph->pinfo.priority = new_priority;
	perph->pinfo.generation = ++dev->drvq.generation;
	camq_insert(&dev->drvq, &perph->pinfo);
	if (xpt_schedule_dev_allocq(bus, dev))
		xpt_run_dev_allocq(bus);
}

// Stops sending to the device until as many releases have followed; freezes from different sources
// add up. ccbs can still be queued meanwhile. Returns the new count.
uint32_t xpt_freeze_devq(struct xpt_path *path, uint32_t count)
{
	struct xpt_device *dev = path->device;
	dev->qfrozen_cnt += count;
	// The ccb sent last is marked for requeueing if it is still in progress. Only the status value
	// is replaced; the flag bits beside it are kept.
	union ccb *last = dev->ccbq.active_tail;
	if (last != nullptr && (last->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
		last->ccb_h.status = CAM_REQUEUE_REQ | (last->ccb_h.status & ~CAM_STATUS_MASK);
	return dev->qfrozen_cnt;
}

// Stops sending for the whole adapter. The ccb treated as in xpt_freeze_devq is that of
// active_dev, which is set only while sim_action is running, so outside of a hand-over just the
// count changes.
uint32_t xpt_freeze_simq(struct cam_sim *sim, uint32_t count)
{
	if (sim->devq == nullptr)
		return 0;
	sim->devq->send_queue.qfrozen_cnt += count;
	struct xpt_device *dev = sim->devq->active_dev;
	if (dev != nullptr) {
		union ccb *last = dev->ccbq.active_tail;
		if (last != nullptr && (last->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG)
			last->ccb_h.status = CAM_REQUEUE_REQ | (last->ccb_h.status & ~CAM_STATUS_MASK);
	}
	return sim->devq->send_queue.qfrozen_cnt;
}

void xpt_release_devq(struct xpt_path *path, uint32_t count, int run_queue)
{
	xpt_release_devq_device(path->device, count, run_queue);
}

// Undoes one freeze of the adapter queue. When the last one goes, a pending timed release is
// cancelled and, if asked, sending resumes. The bus is looked up by path id, and its reference is
// held until the run is over.
void xpt_release_simq(struct cam_sim *sim, int run_queue)
{
	struct cam_devq *devq = sim->devq;
	if (devq == nullptr || devq->send_queue.qfrozen_cnt == 0)
		return;
	if (--devq->send_queue.qfrozen_cnt != 0)
		return;
	if ((sim->flags & CAM_SIM_REL_TIMEOUT_PENDING) != 0) {
		callout_stop(&sim->callout);
		sim->flags &= ~CAM_SIM_REL_TIMEOUT_PENDING;
	}
	struct xpt_bus *bus = xpt_find_bus(sim->path_id);
	if (bus == nullptr)
		return;
	if (run_queue)
		xpt_run_dev_sendq(bus);
	xpt_release_bus(bus);
}

// From revision 4 on, two bits describe queueing, and a device counts as tagged when exactly one
// of them is set: CmdQue set with the other clear gives true, both set gives false. Older devices
// are judged by CmdQue alone.
int xpt_device_tagged(const struct xpt_device *dev)
{
	const scsi_inquiry_data *inq = (const scsi_inquiry_data *)dev->inq_data;
	bool cmdque = (inq->flags & SID_CmdQue) != 0;
	if (SID_ANSI_REV(inq) >= 4) {
		bool bque = (inq->flags1 & 0x80) != 0;
		return cmdque != bque;
	}
	return cmdque;
}

// Sets the total openings of a device. With 5 active and 11 free, a request for 32 gives a
// difference of 16, which is added to the ccb ceiling as well. After a shrink the flag makes
// xpt_schedule_dev_allocq try to trim the array later.
uint32_t xpt_dev_ccbq_resize(struct xpt_path *path, int openings)
{
	struct xpt_device *dev = path->device;
	int diff = openings - (dev->ccbq.dev_active + dev->ccbq.dev_openings);
	uint32_t st = cam_ccbq_resize(&dev->ccbq, openings);
	if (st == CAM_REQ_CMP && diff < 0)
		dev->flags |= CAM_DEV_RESIZE_QUEUE_NEEDED;
	// Remembered so that xpt_start_tags can return to this depth after tags have been off for a
	// while.
	if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 || (dev->inq_flags & SID_CmdQue) != 0)
		dev->tag_saved_openings = (uint32_t)openings;
	xpt_max_ccbs += diff;
	return st;
}

// Fills a caller-supplied path and takes one reference each on the bus, the target and the device.
// A target or device that is missing is created, so a successful path does not show that a device
// is there; look at CAM_DEV_UNCONFIGURED for that. The bus must exist. On failure the references
// taken so far are returned and the path is not written.
uint32_t xpt_compile_path(struct xpt_path *new_path, struct cam_periph *perph, uint32_t path_id,
    uint32_t target_id, int32_t lun_id)
{
	struct xpt_bus *bus = xpt_find_bus(path_id);
	if (bus == nullptr)
		return CAM_PATH_INVALID;
	struct xpt_target *target = bus->et_entries;
	while (target != nullptr && target->target_id != target_id)
		target = target->next;
	if (target != nullptr)
		target->refcount++;
	else if ((target = xpt_alloc_target(bus, target_id)) == nullptr) {
		xpt_release_bus(bus);
		return CAM_RESRC_UNAVAIL;
	}
	struct xpt_device *dev = target->ed_entries;
	while (dev != nullptr && dev->lun_id != lun_id)
		dev = dev->next;
	if (dev != nullptr)
		dev->refcount++;
	else if ((dev = xpt_alloc_device(bus, target, lun_id)) == nullptr) {
		xpt_release_target(target);
		xpt_release_bus(bus);
		return CAM_RESRC_UNAVAIL;
	}
	new_path->periph = perph;
	new_path->bus = bus;
	new_path->target = target;
	new_path->device = dev;
	return CAM_REQ_CMP;
}

// Allocates a path and compiles it. The caller releases it with xpt_free_path, whereas a path on
// the stack filled by xpt_compile_path goes with xpt_release_path.
uint32_t xpt_create_path(struct xpt_path **new_path_ptr, struct cam_periph *perph, uint32_t path_id,
    uint32_t target_id, int32_t lun_id)
{
	struct xpt_path *path = (struct xpt_path *)malloc(sizeof(*path), M_CAMXPT, M_NOWAIT);
	if (path == nullptr)
		return CAM_RESRC_UNAVAIL;
	uint32_t st = xpt_compile_path(path, perph, path_id, target_id, lun_id);
	if (st != CAM_REQ_CMP) {
		free(path, M_CAMXPT);
		path = nullptr;
	}
	*new_path_ptr = path;
	return st;
}

// Releases from the device upwards, since freeing a device uses its target and bus. The pointers
// are cleared, so a second call on the same path does nothing.
void xpt_release_path(struct xpt_path *path)
{
	if (path->device != nullptr) {
		xpt_release_device(path->device);
		path->device = nullptr;
	}
	if (path->target != nullptr) {
		xpt_release_target(path->target);
		path->target = nullptr;
	}
	if (path->bus != nullptr) {
		xpt_release_bus(path->bus);
		path->bus = nullptr;
	}
}

void xpt_free_path(struct xpt_path *path)
{
	xpt_release_path(path);
	free(path, M_CAMXPT);
}

// Returns 0 for the same place, 1 when path1 is the wider one, 2 when path2 is, and -1 when they
// have nothing in common. Bus 0 with wildcard target and LUN against bus 0, target 3, LUN 0 gives
// 1; target 3 against target 4 gives -1.
int xpt_path_comp(struct xpt_path *path1, struct xpt_path *path2)
{
	int retval = 0;
	if (path1->bus != path2->bus) {
		if (path1->bus->path_id == CAM_XPT_PATH_ID)
			retval = 1;
		else if (path2->bus->path_id == CAM_XPT_PATH_ID)
			retval = 2;
		else
			return -1;
	}
	if (path1->target != path2->target) {
		if (path1->target->target_id == CAM_TARGET_WILDCARD) {
			if (retval == 0)
				retval = 1;
		} else if (path2->target->target_id == CAM_TARGET_WILDCARD) {
			retval = 2;
		} else {
			return -1;
		}
	}
	if (path1->device != path2->device) {
		if (path1->device->lun_id == CAM_LUN_WILDCARD) {
			if (retval == 0)
				retval = 1;
		} else if (path2->device->lun_id == CAM_LUN_WILDCARD) {
			retval = 2;
		} else {
			return -1;
		}
	}
	return retval;
}

uint32_t xpt_path_path_id(struct xpt_path *path) { return path->bus->path_id; }
uint32_t xpt_path_target_id(struct xpt_path *path)
{
	return path->target != nullptr ? path->target->target_id : CAM_TARGET_WILDCARD;
}
int32_t xpt_path_lun_id(struct xpt_path *path)
{
	return path->device != nullptr ? path->device->lun_id : CAM_LUN_WILDCARD;
}
struct cam_sim *xpt_path_sim(struct xpt_path *path) { return path->bus->sim; }
struct cam_periph *xpt_path_periph(struct xpt_path *path) { return path->periph; }

// Wildcards are written as X. The transport's own path gives "(xpt0:xpt0:0:X:X): ", that is
// peripheral, adapter, bus, target and LUN. The buffer has a fixed length, so a long text is cut
// short. A null path is allowed.
int xpt_path_string(struct xpt_path *path, char *str, size_t str_len)
{
	struct sbuf sb;
	sbuf_new(&sb, str, (int)str_len, SBUF_FIXEDLEN);
	if (path == nullptr) {
		sbuf_printf(&sb, "(nopath): ");
	} else {
		if (path->periph != nullptr)
			sbuf_printf(&sb, "(%s%d:", path->periph->periph_name, path->periph->unit_number);
		else
			sbuf_printf(&sb, "(noperiph:");
		if (path->bus != nullptr && path->bus->sim != nullptr)
			sbuf_printf(&sb, "%s%d:%d:", path->bus->sim->sim_name, path->bus->sim->unit_number,
			    path->bus->sim->bus_id);
		else
			sbuf_printf(&sb, "nobus:");
		if (path->target != nullptr && path->target->target_id != CAM_TARGET_WILDCARD)
			sbuf_printf(&sb, "%d:", path->target->target_id);
		else
			sbuf_printf(&sb, "X:");
		if (path->device != nullptr && path->device->lun_id != CAM_LUN_WILDCARD)
			sbuf_printf(&sb, "%d): ", path->device->lun_id);
		else
			sbuf_printf(&sb, "X): ");
	}
	sbuf_finish(&sb);
	return sbuf_len(&sb);
}

void xpt_print_path(struct xpt_path *path)
{
	char buf[64];
	xpt_path_string(path, buf, sizeof(buf));
	printf("%s", buf);
}

void xpt_print(struct xpt_path *path, const char *fmt, ...)
{
	va_list ap;
	xpt_print_path(path);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

namespace {

// The lowest path id no bus holds and no "scbus" hint wires; the bus list is
// sorted, so one walk steps past the ids in use.
uint32_t xptnextfreepathid()
{
	// With buses 0, 1 and 3 present the walk stops in front of 3 with candidate 2. If a hint wires
	// scbus2 the candidate becomes 3, the walk goes on past bus 3, and 4 is tried next.
	uint32_t pathid = 0;
	const char *strval;
	struct xpt_bus *b = xpt_busses;
	for (;;) {
		while (b != nullptr && b->path_id <= pathid) {
			if (b->path_id == pathid)
				pathid++;
			b = b->next;
		}
		if (resource_string_value("scbus", (int)pathid, "at", &strval) != 0)
			return pathid;
		pathid++;
	}
}

// A path id wired by the "scbus" hints of this adapter and bus, else the
// next free one.
uint32_t xptpathid(const char *sim_name, int sim_unit, int sim_bus)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%s%d", sim_name, sim_unit);
	int anchor = 0, unit;
	const char *dname;
	while (resource_find_match(&anchor, &dname, &unit, "at", buf) == 0) {
		if (strcmp(dname, "scbus") != 0 || unit < 0)
			continue;
		int val;
		// A hint that names a bus number must agree with sim_bus. One without a number is taken
		// for the adapter's bus 0; for a further bus it is ambiguous, and the id is then assigned
		// dynamically.
		if (resource_int_value("scbus", unit, "bus", &val) == 0) {
			if (sim_bus == val)
				return (uint32_t)unit;
		} else if (sim_bus == 0) {
			return (uint32_t)unit;
		} else {
			printf("Ambiguous scbus configuration for %s%d bus %d, cannot wire down.  The kernel config entry "
			       "for scbus%d should specify a controller bus.\nScbus will be assigned dynamically.\n",
			    sim_name, sim_unit, sim_bus, unit);
			break;
		}
	}
	return xptnextfreepathid();
}

} // namespace

// Adds an adapter's bus to the sorted list and announces it. Returns 0 on success. The first
// reference belongs to the registration and is dropped by xpt_bus_deregister. The adapter record
// is kept by pointer and must stay valid until then.
int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus)
{
	struct xpt_bus *new_bus = (struct xpt_bus *)malloc(sizeof(*new_bus), M_CAMXPT, M_NOWAIT | M_ZERO);
	if (new_bus == nullptr)
		return CAM_RESRC_UNAVAIL;
	sim->bus_id = bus;
	if (strcmp(sim->sim_name, "xpt") != 0)
		sim->path_id = xptpathid(sim->sim_name, (int)sim->unit_number, (int)bus);
	// Two adapters answering one hint would share an id: the second gets
	// a free one.
	for (struct xpt_bus *b = xpt_busses; b != nullptr && sim != xpt_sim; b = b->next)
		if (b->path_id == sim->path_id) {
			sim->path_id = xptnextfreepathid();
			break;
		}
	new_bus->path_id = sim->path_id;
	new_bus->sim = sim;
	new_bus->refcount = 1;
	struct xpt_bus **pp = &xpt_busses;
	while (*pp != nullptr && (*pp)->path_id < new_bus->path_id)
		pp = &(*pp)->next;
	new_bus->next = *pp;
	*pp = new_bus;
	bus_generation++;
	// The announcement goes through xpt_async, which needs xpt_periph; that does not exist yet
	// when the transport registers its own bus, so this bus is left out.
	if (sim->path_id != CAM_XPT_PATH_ID) {
		struct xpt_path path;
		if (xpt_compile_path(&path, nullptr, sim->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) ==
		    CAM_REQ_CMP) {
			union ccb *cpi = xpt_alloc_ccb_nowait();
			if (cpi != nullptr) {
				xpt_setup_ccb(&cpi->ccb_h, &path, 1);
				cpi->ccb_h.func_code = FC_PATH_INQUIRY;
				xpt_action(cpi);
				xpt_async(AC_PATH_REGISTERED, &path, cpi);
				xpt_free_ccb(cpi);
			}
			xpt_release_path(&path);
		}
	}
	return 0;
}

// Takes a bus away while work may be outstanding. Listeners are told first, then the dead adapter
// replaces the real one, so whatever is sent from here on fails at once. What was queued is pushed
// through the dead adapter, and completions are delivered here instead of waiting for the soft
// interrupt.
uint32_t xpt_bus_deregister(uint32_t path_id)
{
	struct xpt_path bus_path;
	uint32_t st = xpt_compile_path(&bus_path, nullptr, path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
	if (st != CAM_REQ_CMP)
		return st;
	xpt_async(AC_LOST_DEVICE, &bus_path, nullptr);
	xpt_async(AC_PATH_DEREGISTERED, &bus_path, nullptr);
	// Saved because the queues to be emptied hang off the old adapter, which can no longer be
	// reached through the bus after the next line.
	struct cam_sim *old = bus_path.bus->sim;
	bus_path.bus->sim = &cam_dead_sim;
	struct cam_devq *devq = old->devq;
	if (devq != nullptr) {
		for (;;) {
			struct cam_ed_qinfo *q = (struct cam_ed_qinfo *)camq_remove(&devq->send_queue, 1);
			if (q == nullptr)
				q = (struct cam_ed_qinfo *)camq_remove(&devq->alloc_queue, 1);
			if (q == nullptr)
				break;
			// The device just taken from one heap may still be in the other. Both entries have to
			// go, since xpt_release_device panics on a device that is still queued.
			struct xpt_device *dev = q->device;
			if (dev->send_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX)
				camq_remove(&devq->send_queue, dev->send_ccb_entry.pinfo.index);
			if (dev->alloc_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX)
				camq_remove(&devq->alloc_queue, dev->alloc_ccb_entry.pinfo.index);
			union ccb *c;
			// Each queued ccb passes through the active list before it is failed, because
			// camisr_run takes completed ccbs off that list.
			while ((c = cam_ccbq_peek_ccb(&dev->ccbq, 1)) != nullptr) {
				cam_ccbq_remove_ccb(&dev->ccbq, c);
				cam_ccbq_send_ccb(&dev->ccbq, c);
				cam_dead_sim.sim_action(&cam_dead_sim, c);
			}
			struct cam_periph *p;
			// Peripherals waiting for a ccb are scheduled again; with the dead adapter in place
			// their start routines run at once, and what they send fails.
			while ((p = (struct cam_periph *)camq_remove(&dev->drvq, 1)) != nullptr)
				xpt_schedule(p, p->pinfo.priority);
		}
	}
	// Delivering completions can make peripherals send more, which again ends up in the list, so
	// this repeats until nothing is left, announcing the loss each time.
	while (cam_bioq.head != nullptr) {
		camisr_run();
		xpt_async(AC_LOST_DEVICE, &bus_path, nullptr);
		xpt_async(AC_PATH_DEREGISTERED, &bus_path, nullptr);
	}
	// Two releases on purpose: the first gives up the registration's reference, the second the one
	// taken by bus_path. The bus is freed when other holders have let go as well.
	xpt_release_bus(bus_path.bus);
	xpt_release_path(&bus_path);
	camisr_run();
	return CAM_REQ_CMP;
}

// Entry point for ccbs. Requests that go to a device are queued and finish later through xpt_done
// and the callback; many others are answered before this returns, with the result in the ccb's
// status. The path must be set, normally by xpt_setup_ccb.
void xpt_action(union ccb *start_ccb)
{
	start_ccb->ccb_h.status = CAM_REQ_INPROG;
	struct xpt_path *path = start_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	switch (start_ccb->ccb_h.func_code) {
	case FC_SCSI_IO: {
		const scsi_inquiry_data *inq = (const scsi_inquiry_data *)dev->inq_data;
		// Devices up to SCSI-2 expect the LUN in the top three bits of CDB byte 1: LUN 3 sets
		// 0x60. That is possible for LUNs 0 to 7 only, and not for a CDB held elsewhere and given
		// by pointer.
		if (SID_ANSI_REV(inq) <= 2 && start_ccb->ccb_h.target_lun >= 0 && start_ccb->ccb_h.target_lun < 8 &&
		    (start_ccb->ccb_h.flags & CAM_CDB_POINTER) == 0)
			start_ccb->csio.cdb_io.cdb_bytes[1] |= (uint8_t)(start_ccb->ccb_h.target_lun << 5);
		start_ccb->csio.scsi_status = 0;
		start_ccb->csio.sense_resid = 0;
		start_ccb->csio.resid = 0;
		[[fallthrough]];
	}
	case FC_TARGET_IO:
	case FC_CONTINUE_TARGET_IO:
		if (start_ccb->ccb_h.func_code != FC_SCSI_IO) {
			start_ccb->csio.sense_resid = 0;
			start_ccb->csio.resid = 0;
		}
		[[fallthrough]];
	case FC_RESET_DEVICE:
	case FC_ENGINE_EXEC: {
		struct xpt_bus *bus = path->bus;
		// Put on the active list without queueing, so that the completion code can take it off
		// again like a ccb that was really sent.
		if (bus->sim == &cam_dead_sim) {
			cam_ccbq_send_ccb(&dev->ccbq, start_ccb);
			cam_dead_sim.sim_action(&cam_dead_sim, start_ccb);
			break;
		}
		// The generation keeps ccbs of equal priority in the order in which they arrived.
		start_ccb->ccb_h.pinfo.generation = ++dev->ccbq.queue.generation;
		cam_ccbq_insert_ccb(&dev->ccbq, start_ccb);
		// A frozen device only collects ccbs here; the release of the last freeze starts the
		// sending.
		if (dev->qfrozen_cnt == 0 && dev->ccbq.dev_openings > 0 && xpt_schedule_dev_sendq(bus, dev))
			xpt_run_dev_sendq(bus);
		break;
	}
	case FC_GET_DEVICE:
		if ((dev->flags & CAM_DEV_UNCONFIGURED) != 0) {
			start_ccb->ccb_h.status = CAM_DEV_NOT_THERE;
		} else {
			struct ccb_get_device *cgd = &start_ccb->cgd;
			memcpy(cgd->inq_data, dev->inq_data, INQ_DATA_SIZE);
			uint8_t n = dev->serial_num_len;
			// The stored length is limited to the size of the field in the ccb, and the rest of
			// that field is zeroed.
			if (n > SERIAL_NUM_SIZE)
				n = SERIAL_NUM_SIZE;
			cgd->serial_num_len = n;
			memset(cgd->serial_num, 0, SERIAL_NUM_SIZE);
			if (n > 0)
				memcpy(cgd->serial_num, dev->serial_num, n);
			start_ccb->ccb_h.status = CAM_REQ_CMP;
		}
		break;
	case FC_DEVICE_LIST: {
		struct ccb_device_list *cdl = &start_ccb->cdl;
		// Lists the device's peripherals one per call, with index as the position. The generation
		// is compared only for a continued listing; if a peripheral came or went in between,
		// status 1 tells the caller to begin again.
		if (cdl->index != 0 && cdl->generation != dev->generation) {
			cdl->status = 1;
			break;
		}
		struct cam_periph *p = dev->periphs;
		for (uint32_t i = 0; p != nullptr && i < cdl->index; i++)
			p = p->dev_next;
		if (p == nullptr) {
			cdl->status = 3;
			break;
		}
		memset(cdl->periph_name, 0, sizeof(cdl->periph_name));
		strlcpy(cdl->periph_name, p->periph_name, sizeof(cdl->periph_name));
		cdl->unit_number = p->unit_number;
		// Status 0 marks the last entry and 2 says that more follow; 3 above means that index lies
		// beyond the end.
		cdl->status = p->dev_next == nullptr ? 0 : 2;
		cdl->index++;
		cdl->generation = dev->generation;
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case FC_SET_TRANSFER:
		xpt_set_transfer_settings(&start_ccb->cts, dev, 0);
		break;
	case FC_PATH_INQUIRY:
	case FC_RESET_BUS:
	case FC_GET_TRANSFER:
	case FC_ENABLE_LUN:
	case FC_ACCEPT_TARGET_IO:
	case FC_IMMEDIATE_NOTIFY:
	case FC_NOTIFY_ACK: {
		struct cam_sim *sim = path->bus->sim;
		sim->sim_action(sim, start_ccb);
		break;
	}
	// Combines three optional conditions for lifting one freeze. CAM_DEV_QFREEZE in this ccb
	// serves as a note that the release is put off: each condition sets it when it has to wait and
	// clears it when the same kind of release was already pending, so that the extra freeze is
	// dropped at once.
	case FC_RELEASE_QUEUE: {
		struct ccb_release_queue *crs = &start_ccb->crs;
		if (dev == nullptr) {
			crs->ccb_h.status = CAM_DEV_NOT_THERE;
			break;
		}
		if ((crs->release_flags & RELSIM_ADJUST_OPENINGS) != 0 && xpt_device_tagged(dev) && crs->openings > 0) {
			xpt_dev_ccbq_resize(path, (int)crs->openings);
			if (bootverbose)
				xpt_print(path, "tagged openings now %d\n", crs->openings);
		}
		if ((crs->release_flags & RELSIM_RELEASE_AFTER_TIMEOUT) != 0) {
			if ((dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) != 0) {
				callout_stop(&dev->callout);
				start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
			} else {
				start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
			}
			// The timeout is in milliseconds and converted to ticks in 64 bits, so the product
			// cannot overflow: 500 ms at hz 1000 gives 500 ticks. A timer that was already running
			// starts over with the new time.
			callout_reset(&dev->callout, (int)((uint64_t)crs->release_timeout * hz / 1000),
			    xpt_release_devq_timeout, dev);
			dev->flags |= CAM_DEV_REL_TIMEOUT_PENDING;
		}
		if ((crs->release_flags & RELSIM_RELEASE_AFTER_CMDCMPLT) != 0) {
			if ((dev->flags & CAM_DEV_REL_ON_COMPLETE) != 0) {
				start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
			} else {
				dev->flags |= CAM_DEV_REL_ON_COMPLETE;
				start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
			}
		}
		if ((crs->release_flags & RELSIM_RELEASE_AFTER_QEMPTY) != 0) {
			// With nothing active there will be no completion to trigger the release, so it has to
			// happen now.
			if ((dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) != 0 || dev->ccbq.dev_active == 0) {
				start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
			} else {
				dev->flags |= CAM_DEV_REL_ON_QUEUE_EMPTY;
				start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
			}
		}
		if ((start_ccb->ccb_h.flags & CAM_DEV_QFREEZE) == 0)
			xpt_release_devq(path, 1, 1);
		crs->qfrozen_cnt = dev->qfrozen_cnt;
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	// Registers a callback for events on a device path, or on wildcards. A registration is
	// identified by callback and argument together: calling again with the same pair replaces the
	// event mask, and a mask of 0 removes an existing entry.
	case FC_SET_ASYNC: {
		struct ccb_set_async *csa = &start_ccb->csa;
		ac_callback_t *cb = csa->callback;
		void *arg = csa->callback_arg;
		struct xpt_async_node **pp = &dev->asyncs;
		while (*pp != nullptr && !((*pp)->callback == cb && (*pp)->callback_arg == arg))
			pp = &(*pp)->next;
		// Holds only the events newly switched on, so repeating a registration does not replay
		// devices that the callback has already been told about.
		uint32_t added = csa->event_enable;
		if (*pp != nullptr) {
			struct xpt_async_node *n = *pp;
			added &= ~n->event_enable;
			if (csa->event_enable == 0) {
				*pp = n->next;
				free(n, M_CAMXPT);
				xpt_release_device(dev);
			} else {
				n->event_enable = csa->event_enable;
			}
		} else {
			struct xpt_async_node *n =
			    (struct xpt_async_node *)malloc(sizeof(*n), M_CAMXPT, M_NOWAIT | M_ZERO);
			if (n == nullptr) {
				csa->ccb_h.status = CAM_RESRC_UNAVAIL;
				break;
			}
			n->event_enable = csa->event_enable;
			n->callback = cb;
			n->callback_arg = arg;
			n->next = dev->asyncs;
			dev->asyncs = n;
			// The registration keeps the device in existence; the removal above gives this
			// reference back.
			dev->refcount++;
		}
		// A listener that registers late is told of the configured devices already in the tree, as
		// if they had just been found. If no ccb can be allocated, the replay is skipped and the
		// registration still succeeds.
		if ((added & AC_FOUND_DEVICE) != 0) {
			union ccb *cgd = xpt_alloc_ccb_nowait();
			for (struct xpt_bus *b = xpt_busses; cgd != nullptr && b != nullptr; b = b->next)
				for (struct xpt_target *t = b->et_entries; t != nullptr; t = t->next)
					for (struct xpt_device *d = t->ed_entries; d != nullptr; d = d->next) {
						if ((d->flags & CAM_DEV_UNCONFIGURED) != 0)
							continue;
						struct xpt_path p;
						if (xpt_compile_path(&p, nullptr, b->path_id, t->target_id, d->lun_id) !=
						    CAM_REQ_CMP)
							continue;
						xpt_setup_ccb(&cgd->ccb_h, &p, 1);
						cgd->ccb_h.func_code = FC_GET_DEVICE;
						xpt_action(cgd);
						cb(arg, AC_FOUND_DEVICE, &p, cgd);
						xpt_release_path(&p);
					}
			if (cgd != nullptr)
				xpt_free_ccb(cgd);
		}
		// The same replay for buses, with a path inquiry as the event's argument.
		if ((added & AC_PATH_REGISTERED) != 0) {
			union ccb *cpi = xpt_alloc_ccb_nowait();
			for (struct xpt_bus *b = xpt_busses; cpi != nullptr && b != nullptr; b = b->next) {
				struct xpt_path p;
				if (xpt_compile_path(&p, nullptr, b->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) !=
				    CAM_REQ_CMP)
					continue;
				xpt_setup_ccb(&cpi->ccb_h, &p, 1);
				cpi->ccb_h.func_code = FC_PATH_INQUIRY;
				xpt_action(cpi);
				cb(arg, AC_PATH_REGISTERED, &p, cpi);
				xpt_release_path(&p);
			}
			if (cpi != nullptr)
				xpt_free_ccb(cpi);
		}
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	case FC_DEBUG:
		start_ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
		break;
	case FC_PATH_STATS:
		start_ccb->cpis.last_reset = path->bus->last_reset;
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	case FC_DEVICE_STATS: {
		if ((dev->flags & CAM_DEV_UNCONFIGURED) != 0) {
			start_ccb->ccb_h.status = CAM_DEV_NOT_THERE;
			break;
		}
		struct ccb_device_stats *s = &start_ccb->cgds;
		s->dev_openings = dev->ccbq.dev_openings;
		s->dev_active = dev->ccbq.dev_active;
		s->devq_openings = dev->ccbq.devq_openings;
		s->devq_queued = (int32_t)dev->ccbq.queue.entries;
		s->held = dev->ccbq.held;
		s->maxtags = (int32_t)dev->quirk->maxtags;
		s->mintags = (int32_t)dev->quirk->mintags;
		// Reports the more recent of the target's own reset and the bus reset, since either one
		// affected the device.
		s->last_reset = time_later(path->target->last_reset, path->bus->last_reset) ? path->target->last_reset
		                                                                           : path->bus->last_reset;
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	}
	// How the abort proceeds depends on where the ccb is. Still in the device's heap: removed and
	// completed as aborted. Not queued and not with the adapter: only marked. Already in the
	// completion list: too late, CAM_UA_ABORT. Otherwise the adapter gets the request.
	case FC_ABORT: {
		union ccb *abort_ccb = start_ccb->cab.abort_ccb;
		if (abort_ccb == nullptr) {
			start_ccb->ccb_h.status = CAM_REQ_INVALID;
			break;
		}
		uint32_t fc = abort_ccb->ccb_h.func_code;
		if ((fc & FC_DEV_QUEUED) == FC_DEV_QUEUED && abort_ccb->ccb_h.pinfo.index >= 0) {
			struct xpt_device *adev = abort_ccb->ccb_h.path->device;
			cam_ccbq_remove_ccb(&adev->ccbq, abort_ccb);
			abort_ccb->ccb_h.status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
			// The aborted ccb carries CAM_DEV_QFRZN, so it needs a matching freeze, which whoever
			// handles the error has to release.
			xpt_freeze_devq(abort_ccb->ccb_h.path, 1);
			xpt_done(abort_ccb);
			start_ccb->ccb_h.status = CAM_REQ_CMP;
			break;
		}
		if ((fc & FC_DEV_QUEUED) == FC_DEV_QUEUED && abort_ccb->ccb_h.pinfo.index == CAM_UNQUEUED_INDEX &&
		    (abort_ccb->ccb_h.status & CAM_SIM_QUEUED) == 0) {
			abort_ccb->ccb_h.status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
			xpt_freeze_devq(abort_ccb->ccb_h.path, 1);
			start_ccb->ccb_h.status = CAM_REQ_CMP;
			break;
		}
		if ((fc & FC_QUEUED) != 0 && abort_ccb->ccb_h.pinfo.index == CAM_DONEQ_INDEX) {
			start_ccb->ccb_h.status = CAM_UA_ABORT;
			break;
		}
		struct cam_sim *sim = path->bus->sim;
		sim->sim_action(sim, start_ccb);
		break;
	}
	case FC_CALC_GEOMETRY: {
		struct ccb_geometry *ccg = &start_ccb->ccg;
		// The adapters' calculation divides by these values, so an empty volume is answered here
		// with zeros and does not reach them.
		if (ccg->block_size == 0 || ccg->volume_size == 0) {
			ccg->cylinders = 0;
			ccg->heads = 0;
			ccg->secs_per_track = 0;
			ccg->ccb_h.status = CAM_REQ_CMP;
			break;
		}
		struct cam_sim *sim = path->bus->sim;
		sim->sim_action(sim, start_ccb);
		break;
	}
	case FC_DEVICE_MATCH:
		xpt_dev_match(start_ccb);
		break;
	case FC_SCAN_BUS:
		xpt_scan_bus(start_ccb->ccb_h.path->periph, start_ccb);
		break;
	case FC_SCAN_LUN:
		xpt_scan_lun(start_ccb->ccb_h.path->periph, start_ccb->ccb_h.path, start_ccb->crcn.flags, start_ccb);
		break;
	case FC_NOOP:
		if ((start_ccb->ccb_h.flags & CAM_DEV_QFREEZE) != 0)
			xpt_freeze_devq(path, 1);
		start_ccb->ccb_h.status = CAM_REQ_CMP;
		break;
	default:
		start_ccb->ccb_h.status = CAM_PROVIDE_FAIL;
		break;
	}
}

// Runs a ccb to its end by polling, for situations where interrupts cannot be relied on. The
// caller sets a timeout in the ccb; 0 fails with CAM_RESRC_UNAVAIL if an opening is available at
// once.
void xpt_polled_action(union ccb *start_ccb)
{
	uint32_t timeout = start_ccb->ccb_h.timeout;
	struct cam_sim *sim = start_ccb->ccb_h.path->bus->sim;
	struct cam_devq *devq = sim->devq;
	struct xpt_device *dev = start_ccb->ccb_h.path->device;
	// Takes an opening from the adapter and the device in advance. If either count turns negative,
	// everything is in use, and polling goes on until a completion brings it back to 0. Both are
	// returned before the ccb is sent, which then uses one in the normal way.
	if (devq != nullptr)
		devq->send_openings--;
	dev->ccbq.dev_openings--;
	while (((devq != nullptr && devq->send_openings < 0) || dev->ccbq.dev_openings < 0) && --timeout > 0) {
		DELAY(1000);
		sim->sim_poll(sim);
		camisr_run();
	}
	if (devq != nullptr)
		devq->send_openings++;
	dev->ccbq.dev_openings++;
	if (timeout == 0 || timeout == (uint32_t)-1) {
		start_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
		return;
	}
	xpt_action(start_ccb);
	while (--timeout > 0) {
		sim->sim_poll(sim);
		camisr_run();
		if ((start_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_INPROG)
			break;
		DELAY(50);
	}
	if (timeout == 0)
		start_ccb->ccb_h.status = CAM_CMD_TIMEOUT;
}

// Called by adapters and by the transport when a ccb is finished. Requests answered directly are
// not put in the list: their caller reads the status as soon as xpt_action returns. For the others
// the callback runs later from camisr_run, not from here.
void xpt_done(union ccb *done_ccb)
{
	if ((done_ccb->ccb_h.func_code & FC_QUEUED) == 0)
		return;
	struct xpt_path *path = done_ccb->ccb_h.path;
	if (path->periph != nullptr && path->periph->type != CAM_PERIPH_BIO)
		panic("unknown periph type %d", path->periph->type);
	mtx_lock(&cam_bioq_lock);
	xpt_done_queue_append(done_ccb);
	done_ccb->ccb_h.pinfo.index = CAM_DONEQ_INDEX;
	mtx_unlock(&cam_bioq_lock);
	// Early in boot the handler is not installed yet; the ccb then waits in the list until
	// camisr_run is called some other way or a later completion schedules it.
	if (cambio_ih != nullptr)
		swi_sched(cambio_ih, 0);
}

namespace {

void camisr(void *)
{
	camisr_run();
}

void xpt_start_tags(struct xpt_path *path);

} // namespace

// Finishes completed ccbs: returns the openings, applies releases, sends further work and calls
// the callbacks. Runs from the soft interrupt, and directly while polling or deregistering a bus.
void camisr_run(void)
{
	// The whole list is taken in one step, so the lock is not held while callbacks run, and those
	// may complete further ccbs, which go into a fresh list.
	mtx_lock(&cam_bioq_lock);
	union ccb *queue = cam_bioq.head;
	cam_bioq.head = cam_bioq.tail = nullptr;
	mtx_unlock(&cam_bioq_lock);
	while (queue != nullptr) {
		union ccb *ccb = queue;
		// Read before the callback, which may free the ccb or send it again.
		queue = ccb->ccb_h.sim_links.next;
		ccb->ccb_h.pinfo.index = CAM_UNQUEUED_INDEX;
		struct ccb_header *h = &ccb->ccb_h;
		struct xpt_path *path = h->path;
		struct xpt_device *dev = path->device;
		struct xpt_bus *bus = path->bus;
		int runq = 0;
		if ((h->flags & CAM_HIGH_POWER) != 0) {
			// The finished ccb gives its slot back, and the first waiting one has its device
			// released. That release can send it immediately and use the slot up again.
			num_highpower++;
			union ccb *w = highpowerq.head;
			if (w != nullptr) {
				highpowerq.head = w->ccb_h.xpt_links.next;
				if (highpowerq.head == nullptr)
					highpowerq.tail = nullptr;
				xpt_release_devq(w->ccb_h.path, 1, 1);
			}
		}
		// User-type requests such as scans were not on a device's active list, so the opening
		// counts must not be touched for them.
		if ((h->func_code & FC_USER) == 0) {
			cam_ccbq_ccb_done(&dev->ccbq, ccb);
			if (bus->sim != &cam_dead_sim && bus->sim->devq != nullptr) {
				bus->sim->devq->send_active--;
				bus->sim->devq->send_openings++;
			}
			// Carries out releases that FC_RELEASE_QUEUE put off. A ccb coming back only to be
			// requeued does not count as a completion for the first condition; the second waits
			// until nothing is active.
			if (((dev->flags & CAM_DEV_REL_ON_COMPLETE) != 0 &&
			        (h->status & CAM_STATUS_MASK) != CAM_REQUEUE_REQ) ||
			    ((dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) != 0 && dev->ccbq.dev_active == 0)) {
				dev->flags &= ~(CAM_DEV_REL_ON_COMPLETE | CAM_DEV_REL_ON_QUEUE_EMPTY);
				xpt_release_devq(path, 1, 0);
			}
			// Counts down the untagged commands that precede the start of tagged queueing.
			if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 && dev->tag_delay_count > 0 &&
			    --dev->tag_delay_count == 0)
				xpt_start_tags(path);
			if (dev->ccbq.queue.entries > 0 && dev->qfrozen_cnt == 0 &&
			    dev->send_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX && dev->ccbq.dev_openings > 0)
				runq = xpt_schedule_dev_sendq(bus, dev);
		}
		if ((h->status & CAM_RELEASE_SIMQ) != 0) {
			xpt_release_simq(bus->sim, 1);
			h->status &= ~CAM_RELEASE_SIMQ;
			// The adapter release has already run the send queue if it could, so a second run
			// would be pointless.
			runq = 0;
		}
		// The owner asked not to be left with a frozen device, so the freeze that came with the
		// error is lifted here, and the flag is cleared to keep the callback from releasing it
		// again.
		if ((h->flags & CAM_DEV_QFREEZE_NOSTAY) != 0 && (h->status & CAM_DEV_QFRZN) != 0) {
			xpt_release_devq(path, 1, 1);
			h->status &= ~CAM_DEV_QFRZN;
		} else if (runq) {
			xpt_run_dev_sendq(bus);
		}
		// The callback comes last, as the ccb may no longer exist when it returns.
		periph_done_t cb = (periph_done_t)h->cbfcnp.get();
		if (cb != nullptr)
			cb(path->periph, ccb);
	}
}

// Delivers an event to callbacks on the matching devices of the bus, then to those registered on
// the transport's own path. A wildcard matches on either side: an event for the whole bus reaches
// each device, and a listener on the wildcard device hears of events for single units.
void xpt_async(uint32_t async_code, struct xpt_path *path, void *async_arg)
{
	struct xpt_bus *bus = path->bus;
	if (async_code == AC_BUS_RESET)
		cam_time(&bus->last_reset);
	struct xpt_target *next_t;
	for (struct xpt_target *t = bus->et_entries; t != nullptr; t = next_t) {
		next_t = t->next;
		if (!(path->target->target_id == t->target_id || path->target->target_id == CAM_TARGET_WILDCARD ||
		        t->target_id == CAM_TARGET_WILDCARD))
			continue;
		// Callbacks can drop other references to the target and the device, so one is held on each
		// while they run.
		t->refcount++;
		if (async_code == AC_SENT_BDR)
			cam_time(&path->target->last_reset);
		struct xpt_device *next_d;
		for (struct xpt_device *d = t->ed_entries; d != nullptr; d = next_d) {
			if (!(path->device->lun_id == d->lun_id || path->device->lun_id == CAM_LUN_WILDCARD ||
			        d->lun_id == CAM_LUN_WILDCARD)) {
				next_d = d->next;
				continue;
			}
			d->refcount++;
			// A reset or a changed inquiry has effects on real units only. After a reset, tagged
			// queueing is started over; after an inquiry change, the unit is probed again with
			// flag 0x1, which suppresses the announcement.
			if (t->target_id != CAM_TARGET_WILDCARD && d->lun_id != CAM_LUN_WILDCARD &&
			    (async_code == AC_SENT_BDR || async_code == AC_BUS_RESET || async_code == AC_INQ_CHANGED)) {
				struct xpt_path newpath;
				if (xpt_compile_path(&newpath, nullptr, bus->path_id, t->target_id, d->lun_id) ==
				    CAM_REQ_CMP) {
					if (async_code == AC_INQ_CHANGED)
						xpt_scan_lun(nullptr, &newpath, 0x1, nullptr);
					else
						xpt_toggle_tags(&newpath);
					xpt_release_path(&newpath);
				}
			}
			// Marking the device here means that its release at the end of this pass frees it if
			// nobody else holds it.
			if (async_code == AC_LOST_DEVICE)
				d->flags |= CAM_DEV_UNCONFIGURED;
			else if (async_code == AC_TRANSFER_NEG && async_arg != nullptr)
				xpt_set_transfer_settings((struct ccb_transfer_settings *)async_arg, d, 1);
			struct xpt_async_node *next_n;
			for (struct xpt_async_node *n = d->asyncs; n != nullptr; n = next_n) {
				// Fetched first, because a callback may remove its own registration.
				next_n = n->next;
				if ((n->event_enable & async_code) != 0)
					n->callback(n->callback_arg, async_code, path, async_arg);
			}
			// Read after the callbacks, which may have changed the list, but before the release,
			// which may free this device.
			next_d = d->next;
			xpt_release_device(d);
		}
		xpt_release_target(t);
	}
	// Listeners on the transport's path hear about every bus. Events on that bus itself have
	// already reached them in the loop above, so they are not told twice.
	if (bus != xpt_periph->path->bus) {
		struct xpt_device *d = xpt_periph->path->device;
		struct xpt_async_node *next_n;
		for (struct xpt_async_node *n = d->asyncs; n != nullptr; n = next_n) {
			next_n = n->next;
			if ((n->event_enable & async_code) != 0)
				n->callback(n->callback_arg, async_code, path, async_arg);
		}
	}
}

// Invents a geometry for drivers that need one. 4194304 blocks of 512 bytes are 2048 MB: with
// extended set that is over 1024, so 255 heads and 63 sectors give 261 cylinders. Without it 64
// heads and 32 sectors give 2048. A remainder that does not fill a cylinder is dropped.
uint32_t cam_calc_geometry(struct ccb_geometry *ccg, int extended)
{
	uint32_t heads, secs_per_track;
	if (ccg->block_size == 0) {
		ccg->ccb_h.status = CAM_REQ_INVALID;
		return CAM_REQ_INVALID;
	}
	// Computes how many blocks make a megabyte, and uses 1 when a block is larger than that, so
	// there is no division by zero.
	uint64_t size_mb = ccg->volume_size / (1048576 / ccg->block_size > 0 ? 1048576 / ccg->block_size : 1);
	if (extended && size_mb > 1024) {
		heads = 255;
		secs_per_track = 63;
	} else {
		heads = 64;
		secs_per_track = 32;
	}
	ccg->heads = (uint8_t)heads;
	ccg->secs_per_track = (uint8_t)secs_per_track;
	ccg->cylinders = (uint32_t)(ccg->volume_size / (heads * secs_per_track));
	ccg->ccb_h.status = CAM_REQ_CMP;
	return CAM_REQ_CMP;
}

void xptdone(struct cam_periph *, union ccb *done_ccb)
{
	// The address of the callback field is the sleep channel, so a thread waiting for this ccb
	// must sleep on the same address.
	wakeup(&done_ccb->ccb_h.cbfcnp);
}


// Device matching: the tree (or the drivers' lists) against the program's
// patterns, results into its buffer, resumable from a saved position. A
// position's cookies are checked against the tree before they are followed.
namespace {

// A result is made of the copy bit and one action in the high bits. 0x21 means report this node
// and go on below it, 0x20 go below without reporting, and 0x11 report it but skip what lies
// below.
inline constexpr uint32_t DM_RET_COPY = 0x01;
inline constexpr uint32_t DM_RET_NONE = 0x00;
inline constexpr uint32_t DM_RET_STOP = 0x10;
inline constexpr uint32_t DM_RET_DESCEND = 0x20;
inline constexpr uint32_t DM_RET_ERROR = 0x30;
inline constexpr uint32_t DM_RET_ACTION_MASK = 0xf0;

// State of one matching call. max_res is the number of whole results that fit in the program's
// buffer; num_matches in the ccb says how many have been written so far.
struct dm_walk {
	struct ccb_dev_match *cdm;
	uint8_t *pats;
	uint32_t npats;
	uint8_t *res;
	uint32_t max_res;
	bool done;
};

dev_match_pattern dm_pattern(const dm_walk &w, uint32_t i)
{
	dev_match_pattern p;
	// Patterns are copied out, so the program's buffer needs no particular alignment. Results are
	// written the same way in dm_append.
	memcpy(&p, w.pats + (size_t)i * sizeof(p), sizeof(p));
	return p;
}

bool dm_full(const dm_walk &w)
{
	return w.cdm->num_matches >= w.max_res;
}

void dm_append(dm_walk &w, const dev_match_result &r)
{
	// Does not test for space; callers ask dm_full first.
	memcpy(w.res + (size_t)w.cdm->num_matches * sizeof(r), &r, sizeof(r));
	w.cdm->num_matches++;
}

// Decides what to do with a bus. Patterns are alternatives, so one match is enough to report it. A
// pattern of another type makes the walk descend, since it may match further down. With a bus
// pattern alone a match gives 0x11, and with a device pattern added 0x21.
uint32_t xptbusmatch(const dm_walk &w, struct xpt_bus *bus)
{
	if (w.npats == 0)
		return DM_RET_COPY | DM_RET_DESCEND;
	uint32_t retval = DM_RET_NONE;
	for (uint32_t i = 0; i < w.npats; i++) {
		dev_match_pattern p = dm_pattern(w, i);
		if (p.type != DEV_MATCH_BUS) {
			if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
				retval |= DM_RET_DESCEND;
			continue;
		}
		const bus_match_pattern &bp = p.pattern.bus_pattern;
		// With all bits set the pattern matches any bus and its fields are not looked at; with no
		// bits it matches none. Otherwise each bit names a field that has to agree.
		if (bp.flags == 0xf) {
			retval |= DM_RET_COPY;
			if ((retval & DM_RET_ACTION_MASK) != DM_RET_NONE)
				return retval;
			continue;
		}
		if (bp.flags == 0)
			continue;
		if ((bp.flags & 0x1) != 0 && bp.path_id != bus->path_id)
			continue;
		if ((bp.flags & 0x8) != 0 && bp.bus_id != bus->sim->bus_id)
			continue;
		if ((bp.flags & 0x4) != 0 && bp.unit_number != bus->sim->unit_number)
			continue;
		if ((bp.flags & 0x2) != 0 && strncmp(bp.dev_name, bus->sim->sim_name, sizeof(bp.dev_name)) != 0)
			continue;
		retval |= DM_RET_COPY;
		if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND)
			return retval;
	}
	if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
		retval |= DM_RET_STOP;
	return retval;
}

// Works like xptbusmatch one level down: device patterns decide about reporting, and any pattern
// of another type makes the walk go on to the device's peripherals.
uint32_t xptdevicematch(const dm_walk &w, struct xpt_device *dev)
{
	if (w.npats == 0)
		return DM_RET_COPY | DM_RET_DESCEND;
	uint32_t retval = DM_RET_NONE;
	for (uint32_t i = 0; i < w.npats; i++) {
		dev_match_pattern p = dm_pattern(w, i);
		if (p.type != DEV_MATCH_DEVICE) {
			if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
				retval |= DM_RET_DESCEND;
			continue;
		}
		const device_match_pattern &dp = p.pattern.device_pattern;
		if (dp.flags == 0xf) {
			retval |= DM_RET_COPY;
			if ((retval & DM_RET_ACTION_MASK) != DM_RET_NONE)
				return retval;
			continue;
		}
		if (dp.flags == 0)
			continue;
		if ((dp.flags & 0x1) != 0 && dp.path_id != dev->target->bus->path_id)
			continue;
		if ((dp.flags & 0x2) != 0 && dp.target_id != dev->target->target_id)
			continue;
		if ((dp.flags & 0x4) != 0 && dp.target_lun != dev->lun_id)
			continue;
		if ((dp.flags & 0x8) != 0 && scsi_static_inquiry_match(dev->inq_data, dp.inq_pat) != 0)
			continue;
		retval |= DM_RET_COPY;
		if ((retval & DM_RET_ACTION_MASK) == DM_RET_DESCEND)
			return retval;
	}
	if ((retval & DM_RET_ACTION_MASK) == DM_RET_NONE)
		retval |= DM_RET_STOP;
	return retval;
}

// Nothing lies below a peripheral, so the action is always to stop and only the copy bit varies.
// The first matching pattern settles it.
uint32_t xptperiphmatch(const dm_walk &w, struct cam_periph *periph)
{
	if (w.npats == 0)
		return DM_RET_STOP | DM_RET_COPY;
	uint32_t retval = DM_RET_NONE;
	struct xpt_path *path = periph->path;
	for (uint32_t i = 0; i < w.npats; i++) {
		dev_match_pattern p = dm_pattern(w, i);
		if (p.type != DEV_MATCH_PERIPH)
			continue;
		const periph_match_pattern &pp = p.pattern.periph_pattern;
		if (pp.flags == 0x1f) {
			retval |= DM_RET_COPY;
			break;
		}
		if (pp.flags == 0)
			continue;
		if ((pp.flags & 0x01) != 0 && pp.path_id != path->bus->path_id)
			continue;
		if ((pp.flags & 0x02) != 0 && (path->target == nullptr || pp.target_id != path->target->target_id))
			continue;
		if ((pp.flags & 0x04) != 0 && (path->device == nullptr || pp.target_lun != path->device->lun_id))
			continue;
		if ((pp.flags & 0x10) != 0 && pp.unit_number != periph->unit_number)
			continue;
		if ((pp.flags & 0x08) != 0 && strncmp(pp.periph_name, periph->periph_name, sizeof(pp.periph_name)) != 0)
			continue;
		retval |= DM_RET_COPY;
		break;
	}
	return retval | DM_RET_STOP;
}

void dm_periph_result(const struct cam_periph *periph, dev_match_result *r)
{
	memset(r, 0, sizeof(*r));
	r->type = DEV_MATCH_PERIPH;
	strlcpy(r->result.periph_result.periph_name, periph->periph_name, sizeof(r->result.periph_result.periph_name));
	r->result.periph_result.unit_number = periph->unit_number;
	r->result.periph_result.path_id = periph->path->bus->path_id;
	r->result.periph_result.target_id =
	    periph->path->target != nullptr ? periph->path->target->target_id : CAM_TARGET_WILDCARD;
	r->result.periph_result.target_lun = periph->path->device != nullptr ? periph->path->device->lun_id : -1;
}

// Returns false when the walk ends here.
bool dm_periph(dm_walk &w, struct cam_periph *periph, uint32_t pos_type, const ccb_dm_cookie &cookie,
    const uint32_t gens[4])
{
	// When the buffer is full, the position saved is that of the peripheral not yet reported, so
	// the next call begins with it and none is lost or repeated.
	uint32_t r = xptperiphmatch(w, periph);
	if ((r & DM_RET_COPY) == 0)
		return true;
	if (dm_full(w)) {
		ccb_dev_position &pos = w.cdm->pos;
		pos.position_type = pos_type;
		pos.cookie = cookie;
		pos.cookie.periph = periph;
		memcpy(pos.generations, gens, sizeof(pos.generations));
		w.cdm->status = CAM_DEV_MATCH_MORE;
		return false;
	}
	dev_match_result res;
	dm_periph_result(periph, &res);
	dm_append(w, res);
	return true;
}

// Compares addresses only and does not follow the pointer, which came from the program and may be
// stale or invented.
bool dm_bus_in_tree(struct xpt_bus *b)
{
	for (struct xpt_bus *x = xpt_busses; x != nullptr; x = x->next)
		if (x == b)
			return true;
	return false;
}

// Walks buses, targets, devices and peripherals, reporting matches. To resume, each level of the
// saved position is first looked up in the current tree and its generation compared. A mismatch
// gives CAM_DEV_MATCH_LIST_CHANGED, and the program has to start over. A saved generation of 0 is
// not compared.
void xptedtmatch(dm_walk &w)
{
	struct ccb_dev_match *cdm = w.cdm;
	ccb_dev_position old = cdm->pos;
	uint32_t pt = old.position_type;
	bool resume = (pt & CAM_DEV_POS_TYPEMASK) == CAM_DEV_POS_EDT;
	struct xpt_bus *cbus = resume && (pt & CAM_DEV_POS_BUS) != 0 ? (struct xpt_bus *)old.cookie.bus.get() : nullptr;
	if (resume && (pt & CAM_DEV_POS_BUS) != 0) {
		if ((old.generations[0] != 0 && old.generations[0] != bus_generation) ||
		    (cbus != nullptr && !dm_bus_in_tree(cbus))) {
			cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
			return;
		}
	}
	struct xpt_target *ctarget = nullptr;
	struct xpt_device *cdev = nullptr;
	struct cam_periph *cperiph = nullptr;
	// Each level is looked for only within the parent that has just been confirmed, so a forged
	// cookie is never dereferenced.
	if (cbus != nullptr && (pt & CAM_DEV_POS_TARGET) != 0 && old.cookie.target != nullptr) {
		for (struct xpt_target *t = cbus->et_entries; t != nullptr; t = t->next)
			if (t == old.cookie.target.get())
				ctarget = t;
		if (ctarget == nullptr || (old.generations[1] != 0 && old.generations[1] != cbus->generation)) {
			cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
			return;
		}
	}
	if (ctarget != nullptr && (pt & CAM_DEV_POS_DEVICE) != 0 && old.cookie.device != nullptr) {
		for (struct xpt_device *d = ctarget->ed_entries; d != nullptr; d = d->next)
			if (d == old.cookie.device.get())
				cdev = d;
		if (cdev == nullptr || (old.generations[2] != 0 && old.generations[2] != ctarget->generation)) {
			cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
			return;
		}
	}
	if (cdev != nullptr && (pt & CAM_DEV_POS_PERIPH) != 0 && old.cookie.periph != nullptr) {
		for (struct cam_periph *p = cdev->periphs; p != nullptr; p = p->dev_next)
			if (p == old.cookie.periph.get())
				cperiph = p;
		if (cperiph == nullptr || (old.generations[3] != 0 && old.generations[3] != cdev->generation)) {
			cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
			return;
		}
	}
	for (struct xpt_bus *bus = cbus != nullptr ? cbus : xpt_busses; bus != nullptr; bus = bus->next) {
		bool at_bus = bus == cbus;
		// When the walk resumes below this bus, the bus was already reported in an earlier call
		// and is not matched again. If it stopped at the bus itself there is no saved target, and
		// the bus is handled now.
		if (!(at_bus && ctarget != nullptr)) {
			uint32_t r = xptbusmatch(w, bus);
			if ((r & DM_RET_ACTION_MASK) == DM_RET_ERROR) {
				cdm->status = CAM_DEV_MATCH_ERROR;
				return;
			}
			if ((r & DM_RET_COPY) != 0) {
				if (dm_full(w)) {
					cdm->pos.position_type = CAM_DEV_POS_EDT | CAM_DEV_POS_BUS;
					memset(&cdm->pos.cookie, 0, sizeof(cdm->pos.cookie));
					cdm->pos.cookie.bus = bus;
					memset(cdm->pos.generations, 0, sizeof(cdm->pos.generations));
					cdm->pos.generations[0] = bus_generation;
					cdm->status = CAM_DEV_MATCH_MORE;
					return;
				}
				dev_match_result res;
				memset(&res, 0, sizeof(res));
				res.type = DEV_MATCH_BUS;
				res.result.bus_result.path_id = bus->path_id;
				strlcpy(res.result.bus_result.dev_name, bus->sim->sim_name, sizeof(res.result.bus_result.dev_name));
				res.result.bus_result.unit_number = bus->sim->unit_number;
				res.result.bus_result.bus_id = bus->sim->bus_id;
				dm_append(w, res);
			}
			if ((r & DM_RET_ACTION_MASK) == DM_RET_STOP)
				continue;
		}
		for (struct xpt_target *t = at_bus && ctarget != nullptr ? ctarget : bus->et_entries; t != nullptr;
		     t = t->next) {
			bool at_t = at_bus && t == ctarget;
			for (struct xpt_device *d = at_t && cdev != nullptr ? cdev : t->ed_entries; d != nullptr; d = d->next) {
				bool at_d = at_t && d == cdev;
				// The same rule for devices: a saved peripheral shows that its device was dealt
				// with before the buffer filled up.
				if (!(at_d && cperiph != nullptr)) {
					uint32_t r = xptdevicematch(w, d);
					if ((r & DM_RET_ACTION_MASK) == DM_RET_ERROR) {
						cdm->status = CAM_DEV_MATCH_ERROR;
						return;
					}
					if ((r & DM_RET_COPY) != 0) {
						if (dm_full(w)) {
							cdm->pos.position_type =
							    CAM_DEV_POS_EDT | CAM_DEV_POS_BUS | CAM_DEV_POS_TARGET | CAM_DEV_POS_DEVICE;
							memset(&cdm->pos.cookie, 0, sizeof(cdm->pos.cookie));
							cdm->pos.cookie.bus = bus;
							cdm->pos.cookie.target = t;
							cdm->pos.cookie.device = d;
							cdm->pos.generations[0] = bus_generation;
							cdm->pos.generations[1] = bus->generation;
							cdm->pos.generations[2] = t->generation;
							cdm->pos.generations[3] = 0;
							cdm->status = CAM_DEV_MATCH_MORE;
							return;
						}
						dev_match_result res;
						memset(&res, 0, sizeof(res));
						res.type = DEV_MATCH_DEVICE;
						res.result.device_result.path_id = bus->path_id;
						res.result.device_result.target_id = t->target_id;
						res.result.device_result.target_lun = d->lun_id;
						memcpy(res.result.device_result.inq_data, d->inq_data, INQ_DATA_SIZE);
						res.result.device_result.flags = (d->flags & CAM_DEV_UNCONFIGURED) != 0 ? 0x1 : 0;
						dm_append(w, res);
					}
					if ((r & DM_RET_ACTION_MASK) == DM_RET_STOP)
						continue;
				}
				// Prepared for dm_periph, which adds the peripheral itself if the walk has to stop
				// there.
				ccb_dm_cookie ck = {};
				ck.bus = bus;
				ck.target = t;
				ck.device = d;
				uint32_t gens[4] = {bus_generation, bus->generation, t->generation, d->generation};
				for (struct cam_periph *p = at_d && cperiph != nullptr ? cperiph : d->periphs; p != nullptr;
				     p = p->dev_next)
					if (!dm_periph(w, p, CAM_DEV_POS_EDT | 0x00f, ck, gens))
						return;
			}
		}
	}
	cdm->status = CAM_DEV_MATCH_LAST;
}

// Walks the drivers' own instance lists, which suffices when only peripherals are asked for. A
// position is made up of a driver and a peripheral, and the driver's generation takes the last of
// the four places. As in the tree walk, the cookies are searched for before use.
void xptperiphlistmatch(dm_walk &w)
{
	struct ccb_dev_match *cdm = w.cdm;
	ccb_dev_position old = cdm->pos;
	struct periph_driver *cdrv = nullptr;
	struct cam_periph *cperiph = nullptr;
	if ((old.position_type & CAM_DEV_POS_PDPTR) != 0) {
		for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next)
			if (d == old.cookie.pdrv.get())
				cdrv = d;
		if (cdrv == nullptr) {
			cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
			return;
		}
		if ((old.position_type & CAM_DEV_POS_PERIPH) != 0) {
			if (old.generations[3] != 0 && old.generations[3] != cdrv->generation) {
				cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
				return;
			}
			for (struct cam_periph *p = cdrv->units; p != nullptr; p = p->unit_next)
				if (p == old.cookie.periph.get())
					cperiph = p;
			if (cperiph == nullptr) {
				cdm->status = CAM_DEV_MATCH_LIST_CHANGED;
				return;
			}
		}
	}
	for (struct periph_driver *drv = cdrv != nullptr ? cdrv : periph_drivers; drv != nullptr; drv = drv->next) {
		ccb_dm_cookie ck = {};
		ck.pdrv = drv;
		uint32_t gens[4] = {0, 0, 0, drv->generation};
		for (struct cam_periph *p = drv == cdrv && cperiph != nullptr ? cperiph : drv->units; p != nullptr;
		     p = p->unit_next)
			if (!dm_periph(w, p, CAM_DEV_POS_PDRV | CAM_DEV_POS_PDPTR | CAM_DEV_POS_PERIPH, ck, gens))
				return;
	}
	cdm->status = CAM_DEV_MATCH_LAST;
}

// Checks the buffers, chooses the walk and sets the ccb status. Counting starts at 0 in each call,
// so a program that gets CAM_DEV_MATCH_MORE empties its buffer and calls again with the returned
// position.
void xpt_dev_match(union ccb *ccb)
{
	struct ccb_dev_match *cdm = &ccb->cdm;
	dm_walk w = {};
	w.cdm = cdm;
	w.pats = (uint8_t *)cdm->patterns.get();
	w.npats = cdm->num_patterns;
	w.res = (uint8_t *)cdm->matches.get();
	w.max_res = cdm->match_buf_len / sizeof(dev_match_result);
	cdm->num_matches = 0;
	// The counts must fit the buffers they describe.
	if ((w.npats > 0 && (w.pats == nullptr || (uint64_t)w.npats * sizeof(dev_match_pattern) > cdm->pattern_buf_len)) ||
	    (w.max_res > 0 && w.res == nullptr)) {
		cdm->status = CAM_DEV_MATCH_ERROR;
		ccb->ccb_h.status = CAM_REQ_CMP_ERR;
		return;
	}
	uint32_t type = cdm->pos.position_type & CAM_DEV_POS_TYPEMASK;
	// A fresh request without patterns, or with one for a bus or a device, needs the tree.
	// Patterns for peripherals alone are served from the driver lists. A resumed request stays
	// with the kind of walk recorded in its position.
	if (cdm->pos.position_type == CAM_DEV_POS_NONE) {
		type = CAM_DEV_POS_PDRV;
		if (w.npats == 0)
			type = CAM_DEV_POS_EDT;
		for (uint32_t i = 0; i < w.npats; i++) {
			dev_match_pattern p = dm_pattern(w, i);
			if (p.type == DEV_MATCH_BUS || p.type == DEV_MATCH_DEVICE)
				type = CAM_DEV_POS_EDT;
		}
	}
	if (type == CAM_DEV_POS_EDT)
		xptedtmatch(w);
	else if (type == CAM_DEV_POS_PDRV)
		xptperiphlistmatch(w);
	else
		cdm->status = CAM_DEV_MATCH_ERROR;
	ccb->ccb_h.status = cdm->status == CAM_DEV_MATCH_ERROR ? CAM_REQ_CMP_ERR : CAM_REQ_CMP;
}

} // namespace

// Peripherals on devices.
uint32_t xpt_add_periph(struct cam_periph *periph)
{
	struct xpt_device *dev = periph->path->device;
	if (dev != nullptr) {
		// drvq gets one slot per peripheral in advance, as each can wait there once. This happens
		// before linking, so a failure leaves the lists unchanged.
		uint32_t st = camq_resize(&dev->drvq, (int)dev->drvq.array_size + 1);
		if (st != CAM_REQ_CMP)
			return st;
		periph->dev_next = dev->periphs;
		dev->periphs = periph;
		dev->generation++;
	}
	// Tells xpt_getpassthru, during a long search, that the set of peripherals has changed.
	xsoftc.generation++;
	return CAM_REQ_CMP;
}

void xpt_remove_periph(struct cam_periph *periph)
{
	struct xpt_device *dev = periph->path->device;
	if (dev != nullptr) {
		// A peripheral still waiting for a ccb has to leave the heap first, or the heap would keep
		// a pointer to it; the array can shrink after that.
		if (periph->pinfo.index != CAM_UNQUEUED_INDEX)
			camq_remove(&dev->drvq, periph->pinfo.index);
		if (dev->drvq.array_size > 0)
			(void)camq_resize(&dev->drvq, (int)dev->drvq.array_size - 1);
		struct cam_periph **pp = &dev->periphs;
		while (*pp != nullptr && *pp != periph)
			pp = &(*pp)->dev_next;
		if (*pp == periph)
			*pp = periph->dev_next;
		dev->generation++;
	}
	xsoftc.generation++;
}

// Prints the identity line of a device. The text fields are fixed in length and not terminated, so
// they go through cam_strvis into larger buffers. Revision 1 is shown as CCS, others as a number.
void scsi_print_inquiry(const scsi_inquiry_data *inq)
{
	uint8_t vendor[16], product[48], revision[16];
	cam_strvis(vendor, (const uint8_t *)inq->vendor, sizeof(inq->vendor), sizeof(vendor));
	cam_strvis(product, (const uint8_t *)inq->product, sizeof(inq->product), sizeof(product));
	cam_strvis(revision, (const uint8_t *)inq->revision, sizeof(inq->revision), sizeof(revision));
	static const char *const types[] = {"Direct Access", "Sequential Access", "Printer", "Processor", "Worm",
	    "CD-ROM", "Scanner", "Optical", "Changer", "Communication", "unknown", "unknown", "Storage Array",
	    "Enclosure Services", "Simplified Direct Access", "Optical Card Read/Write"};
	uint8_t t = SID_TYPE(inq);
	const char *dtype = t < 16 ? types[t] : "unknown";
	uint8_t q = SID_QUAL(inq);
	const char *qtype = q == 0 ? "" : q == 1 ? "(offline)" : q == 2 ? "(reserved qualifier)" : "(lun not supported)";
	char rstr[4];
	if (SID_ANSI_REV(inq) == 1)
		strlcpy(rstr, "CCS", sizeof(rstr));
	else
		snprintf(rstr, sizeof(rstr), "%d", SID_ANSI_REV(inq));
	printf("<%s %s %s> %s %s SCSI-%s device %s\n", vendor, product, revision,
	    SID_IS_REMOVABLE(inq) ? "Removable" : "Fixed", dtype, rstr, qtype);
}

void xpt_announce_periph(struct cam_periph *periph, const char *announce_string)
{
	struct xpt_path *path = periph->path;
	struct cam_sim *sim = path->bus->sim;
	printf("%s%d at %s%d bus %d target %d lun %d\n", periph->periph_name, periph->unit_number, sim->sim_name,
	    sim->unit_number, sim->bus_id, path->target->target_id, path->device->lun_id);
	printf("%s%d: ", periph->periph_name, periph->unit_number);
	scsi_print_inquiry((const scsi_inquiry_data *)path->device->inq_data);
	if (bootverbose && path->device->serial_num_len > 0)
		printf("%s%d: Serial Number %.60s\n", periph->periph_name, periph->unit_number,
		    (const char *)path->device->serial_num);
	if ((path->device->inq_flags & SID_CmdQue) != 0)
		printf("%s%d: Tagged Queueing Enabled\n", periph->periph_name, periph->unit_number);
	if (announce_string != nullptr)
		printf("%s%d: %s\n", periph->periph_name, periph->unit_number, announce_string);
}

namespace {

// Lifts one freeze as soon as the device has no active commands. The ccb can live on the stack
// because FC_RELEASE_QUEUE is finished when xpt_action returns; what remains pending is recorded
// in the device.
void xpt_release_when_empty(struct xpt_path *path)
{
	union ccb crs;
	memset(&crs, 0, sizeof(crs));
	xpt_setup_ccb(&crs.ccb_h, path, 1);
	crs.ccb_h.func_code = FC_RELEASE_QUEUE;
	crs.crs.release_flags = RELSIM_RELEASE_AFTER_QEMPTY;
	crs.crs.openings = 0;
	crs.crs.release_timeout = 0;
	crs.crs.qfrozen_cnt = 0;
	xpt_action(&crs);
}

// Switches the device to tagged queueing. The freeze holds back new commands until the untagged
// ones have finished, so both kinds are not mixed on the device.
void xpt_start_tags(struct xpt_path *path)
{
	struct xpt_device *dev = path->device;
	struct cam_sim *sim = path->bus->sim;
	dev->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
	xpt_freeze_devq(path, 1);
	dev->inq_flags |= SID_CmdQue;
	// The saved depth is used if there is one. Otherwise it is the adapter's limit capped by the
	// quirk entry: 64 from the adapter and 32 from the quirk give 32.
	int newopenings = (int)dev->tag_saved_openings;
	if (newopenings == 0) {
		newopenings = sim->max_tagged_dev_openings;
		if ((int)dev->quirk->maxtags < newopenings)
			newopenings = (int)dev->quirk->maxtags;
	}
	if (newopenings > 0)
		xpt_dev_ccbq_resize(path, newopenings);
	xpt_release_when_empty(path);
}

} // namespace

// Fits requested settings to what the adapter and the device can do, starts or stops tagged
// queueing, and passes the result to the adapter. With update_only set, only the transport's own
// view is changed, which is used when the adapter reports a finished negotiation.
void xpt_set_transfer_settings(struct ccb_transfer_settings *cts, struct xpt_device *device, int update_only)
{
	struct xpt_path *path = cts->ccb_h.path;
	if (!update_only) {
		if (device == nullptr) {
			cts->ccb_h.status = CAM_PATH_INVALID;
			xpt_done((union ccb *)cts);
			return;
		}
		const scsi_inquiry_data *inq = (const scsi_inquiry_data *)device->inq_data;
		const bool inq_valid = (device->flags & CAM_DEV_INQUIRY_DATA_VALID) != 0;
		union ccb cpi, cur;
		memset(&cpi, 0, sizeof(cpi));
		xpt_setup_ccb(&cpi.ccb_h, path, 1);
		cpi.ccb_h.func_code = FC_PATH_INQUIRY;
		xpt_action(&cpi);
		memset(&cur, 0, sizeof(cur));
		xpt_setup_ccb(&cur.ccb_h, path, 1);
		cur.ccb_h.func_code = FC_GET_TRANSFER;
		cur.cts.flags = CCB_TRANS_CURRENT_SETTINGS;
		xpt_action(&cur);
		const ccb_transfer_settings &c = cur.cts;
		// Fields that the caller has not marked as valid are filled from the current settings, so
		// that a change to one of them leaves the others as they are.
		if ((cts->valid & CCB_TRANS_SYNC_RATE_VALID) == 0)
			cts->sync_period = c.sync_period;
		if ((cts->valid & CCB_TRANS_SYNC_OFFSET_VALID) == 0)
			cts->sync_offset = c.sync_offset;
		if ((cts->valid & CCB_TRANS_BUS_WIDTH_VALID) == 0)
			cts->bus_width = c.bus_width;
		if ((cts->valid & CCB_TRANS_DISC_VALID) == 0)
			cts->flags = (cts->flags & ~CCB_TRANS_DISC_ENB) | (c.flags & CCB_TRANS_DISC_ENB);
		if ((cts->valid & CCB_TRANS_TQ_VALID) == 0)
			cts->flags = (cts->flags & ~CCB_TRANS_TAG_ENB) | (c.flags & CCB_TRANS_TAG_ENB);
		const uint8_t hba = cpi.cpi.hba_inquiry;
		// A period or offset of 0 means asynchronous transfer, and then both are set to 0 so that
		// they agree.
		if ((inq_valid && (inq->flags & SID_Sync) == 0) || (hba & PI_SDTR_ABLE) == 0 || cts->sync_offset == 0 ||
		    cts->sync_period == 0) {
			cts->sync_period = 0;
			cts->sync_offset = 0;
		} else if (inq_valid && (inq->spi3data & SID_SPI_CLOCK_DT) == 0 && cts->sync_period <= 0x9) {
			cts->sync_period = 0xa;
		}
		// Tries the requested width and falls to the next smaller one when the device or the
		// adapter lacks it: 32 bits asked of a 16-bit adapter ends at 16 if the device can do
		// that, else at 8.
		switch (cts->bus_width) {
		case MSG_EXT_WDTR_BUS_32_BIT:
			if ((!inq_valid || (inq->flags & SID_WBus32) != 0) && (hba & PI_WIDE_32) != 0)
				break;
			[[fallthrough]];
		case MSG_EXT_WDTR_BUS_16_BIT:
			if ((!inq_valid || (inq->flags & SID_WBus16) != 0) && (hba & PI_WIDE_16) != 0) {
				cts->bus_width = MSG_EXT_WDTR_BUS_16_BIT;
				break;
			}
			[[fallthrough]];
		default:
			cts->bus_width = MSG_EXT_WDTR_BUS_8_BIT;
			break;
		}
		// Tagged commands need disconnection, so tags go off with it. Marking the field as valid
		// makes the code below act on that.
		if ((cts->flags & CCB_TRANS_DISC_ENB) == 0) {
			cts->flags &= ~CCB_TRANS_TAG_ENB;
			cts->valid |= CCB_TRANS_TQ_VALID;
		}
		if ((hba & PI_TAG_ABLE) == 0 || (inq->flags & SID_CmdQue) == 0 || (device->queue_flags & 0x01) != 0 ||
		    device->quirk->mintags == 0)
			cts->flags &= ~CCB_TRANS_TAG_ENB;
	}
	bool need_release = false;
	// Recorded before the block below changes the flags, since the later test needs to know
	// whether tags were on or about to start when the request came.
	const bool tagging = device != nullptr &&
	    ((device->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 || (device->inq_flags & SID_CmdQue) != 0);
	if (device != nullptr && (cts->valid & CCB_TRANS_TQ_VALID) != 0) {
		if ((cts->flags & CCB_TRANS_TAG_ENB) != 0) {
			// Tags start after five completions.
			device->tag_delay_count = 5;
			device->flags |= CAM_DEV_TAG_AFTER_COUNT;
		} else if (tagging) {
			// Going back to untagged mirrors xpt_start_tags: freeze, change the mode and the
			// depth, and release once the tagged commands still active are done. The release waits
			// until the adapter has been told.
			xpt_freeze_devq(path, 1);
			device->inq_flags &= ~SID_CmdQue;
			xpt_dev_ccbq_resize(path, path->bus->sim->max_dev_openings);
			device->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
			device->tag_delay_count = 0;
			need_release = true;
		}
	}
	if (!update_only) {
		if (tagging &&
		    (cts->flags & (CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_USER_SETTINGS | CCB_TRANS_DISC_ENB)) != 0)
			xpt_toggle_tags(path);
		struct cam_sim *sim = path->bus->sim;
		sim->sim_action(sim, (union ccb *)cts);
	}
	if (need_release)
		xpt_release_when_empty(path);
}

// Switches tags off and on again in the transport's view, which restarts the count of untagged
// commands before tags are used. That leaves room for a transfer negotiation after a reset.
// Devices that do not use tags are left alone.
void xpt_toggle_tags(struct xpt_path *path)
{
	struct xpt_device *dev = path->device;
	if (dev == nullptr)
		return;
	const scsi_inquiry_data *inq = (const scsi_inquiry_data *)dev->inq_data;
	if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 ||
	    ((dev->inq_flags & SID_CmdQue) != 0 && (inq->flags & (SID_Sync | SID_WBus16 | SID_WBus32)) != 0)) {
		union ccb cts;
		memset(&cts, 0, sizeof(cts));
		xpt_setup_ccb(&cts.ccb_h, path, 1);
		cts.cts.flags = 0;
		cts.cts.valid = CCB_TRANS_TQ_VALID;
		xpt_set_transfer_settings(&cts.cts, dev, 1);
		cts.cts.flags = CCB_TRANS_TAG_ENB;
		xpt_set_transfer_settings(&cts.cts, dev, 1);
	}
}

namespace {

// The probe: one peripheral per logical unit being examined.
enum : uint32_t {
	PROBE_TUR,
	PROBE_INQUIRY,
	PROBE_FULL_INQUIRY,
	PROBE_MODE_SENSE,
	PROBE_SERIAL_NUM,
	PROBE_TUR_FOR_NEGOTIATION,
};

inline constexpr uint32_t PROBE_INQUIRY_CKSUM = 0x01;
inline constexpr uint32_t PROBE_SERIAL_CKSUM = 0x02;
inline constexpr uint32_t PROBE_NO_ANNOUNCE = 0x04;

// request_head is a list linked through periph_links.next: scans asked for while a probe is
// running wait there and are served one after the other. context is scratch space for the digest.
struct probe_softc {
	union ccb *request_head;
	uint32_t action;
	union ccb saved_ccb;
	uint32_t flags;
	// The digest of the identity the device had before this probe, to
	// tell a changed device from an unchanged one.
	struct md5_ctxt context;
	uint8_t digest[MD5_RESULTLEN];
};

// MD5 of a device's inquiry data and, when it has one, its serial number.
void probe_identity_digest(probe_softc *softc, const struct xpt_device *dev, bool with_serial,
    uint8_t out[MD5_RESULTLEN])
{
	// Must be called the same way for the old and the new identity, as the results are compared
	// byte by byte. Without a serial number only the inquiry data counts.
	MD5Init(&softc->context);
	MD5Update(&softc->context, dev->inq_data, INQ_DATA_SIZE);
	if (with_serial && dev->serial_num != nullptr)
		MD5Update(&softc->context, dev->serial_num, dev->serial_num_len);
	MD5Final(out, &softc->context);
}

void probestart(struct cam_periph *periph, union ccb *start_ccb);
void probedone(struct cam_periph *periph, union ccb *done_ccb);

// The user's transfer settings become the current ones.
void proberequestdefaultnegotiation(struct cam_periph *periph)
{
	union ccb cts;
	memset(&cts, 0, sizeof(cts));
	xpt_setup_ccb(&cts.ccb_h, periph->path, 1);
	cts.ccb_h.func_code = FC_GET_TRANSFER;
	cts.cts.flags = CCB_TRANS_USER_SETTINGS;
	xpt_action(&cts);
	if ((cts.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
		return;
	cts.ccb_h.func_code = FC_SET_TRANSFER;
	cts.cts.flags &= ~CCB_TRANS_USER_SETTINGS;
	cts.cts.flags |= CCB_TRANS_CURRENT_SETTINGS;
	xpt_action(&cts);
}

// Chooses the first step for the request at the head of the list and asks for a ccb. A LUN 0 that
// is already configured gets a TUR first; anything else starts with the inquiry.
void probeschedule(struct cam_periph *periph)
{
	probe_softc *softc = (probe_softc *)periph->softc;
	union ccb *ccb = softc->request_head;
	if ((periph->path->device->flags & CAM_DEV_UNCONFIGURED) == 0 && ccb->ccb_h.target_lun == 0) {
		softc->action = PROBE_TUR;
	} else {
		union ccb cpi;
		memset(&cpi, 0, sizeof(cpi));
		xpt_setup_ccb(&cpi.ccb_h, periph->path, 1);
		cpi.ccb_h.func_code = FC_PATH_INQUIRY;
		xpt_action(&cpi);
		if ((cpi.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP && (cpi.cpi.hba_inquiry & 0x70) != 0 &&
		    (cpi.cpi.hba_misc & PIM_NOBUSRESET) != 0)
			proberequestdefaultnegotiation(periph);
		softc->action = PROBE_INQUIRY;
	}
	// Set anew for each request, since queued requests can differ in it.
	if ((ccb->crcn.flags & 0x1) != 0)
		softc->flags |= PROBE_NO_ANNOUNCE;
	else
		softc->flags &= ~PROBE_NO_ANNOUNCE;
	xpt_schedule(periph, ccb->ccb_h.pinfo.priority);
}

// Constructor of the probe peripheral, with the scan request as its argument. The reference taken
// here keeps the peripheral alive until probe_finish_request has served the last request. The bus
// gets its settle time before the first command goes out.
uint32_t proberegister(struct cam_periph *periph, void *arg)
{
	union ccb *request_ccb = (union ccb *)arg;
	if (periph == nullptr) {
		printf("proberegister: periph was NULL!!\n");
		return CAM_REQ_CMP_ERR;
	}
	if (request_ccb == nullptr) {
		printf("proberegister: no probe CCB, can't register device\n");
		return CAM_REQ_CMP_ERR;
	}
	probe_softc *softc = (probe_softc *)malloc(sizeof(*softc), M_TEMP, M_NOWAIT | M_ZERO);
	if (softc == nullptr) {
		printf("proberegister: Unable to probe new device. Unable to allocate softc\n");
		return CAM_REQ_CMP_ERR;
	}
	request_ccb->ccb_h.periph_links.next = nullptr;
	softc->request_head = request_ccb;
	softc->flags = 0;
	periph->softc = softc;
	cam_periph_acquire(periph);
	cam_periph_bus_settle(periph, (uint32_t)scsi_delay);
	probeschedule(periph);
	return CAM_REQ_CMP;
}

void probecleanup(struct cam_periph *periph)
{
	free(periph->softc, M_TEMP);
}

// Completes the request at the head. If more are waiting the probe starts over for the next one;
// if not, the peripheral is invalidated and loses the reference from proberegister, so the softc
// must not be used after this.
void probe_finish_request(struct cam_periph *periph)
{
	probe_softc *softc = (probe_softc *)periph->softc;
	union ccb *req = softc->request_head;
	softc->request_head = req->ccb_h.periph_links.next;
	req->ccb_h.status = CAM_REQ_CMP;
	xpt_done(req);
	if (softc->request_head != nullptr) {
		probeschedule(periph);
		return;
	}
	cam_periph_invalidate(periph);
	cam_periph_release(periph);
}

// Builds the command for the current step in the ccb just granted and sends it. probedone is the
// callback in each case.
void probestart(struct cam_periph *periph, union ccb *start_ccb)
{
	probe_softc *softc = (probe_softc *)periph->softc;
	struct ccb_scsi_io *csio = &start_ccb->csio;
	struct xpt_device *dev = periph->path->device;
	switch (softc->action) {
	case PROBE_TUR:
	case PROBE_TUR_FOR_NEGOTIATION:
		scsi_test_unit_ready(csio, 4, probedone, MSG_SIMPLE_Q_TAG, SSD_FULL_SIZE, 60000);
		break;
	case PROBE_INQUIRY:
	case PROBE_FULL_INQUIRY: {
		if ((dev->flags & CAM_DEV_UNCONFIGURED) == 0) {
			softc->flags |= PROBE_INQUIRY_CKSUM;
			if (dev->serial_num != nullptr)
				softc->flags |= PROBE_SERIAL_CKSUM;
			probe_identity_digest(softc, dev, true, softc->digest);
		}
		uint32_t len = SHORT_INQUIRY_LENGTH;
		if (softc->action == PROBE_FULL_INQUIRY) {
			// The first inquiry returned the additional length in byte 4, which does not count the
			// first five bytes: 32 there means 37 in all, rounded up to 38 below so that the
			// transfer has an even length. The result is limited to the size of inq_data.
			len = dev->inq_data[4] + 5u;
			if (len > INQ_DATA_SIZE)
				len = INQ_DATA_SIZE;
		}
		len = (len + 1) & ~1u;
		if (len > 255)
			len = 254;
		scsi_inquiry(csio, 4, probedone, MSG_SIMPLE_Q_TAG, dev->inq_data, len, 0, 0, 18, 60000);
		break;
	}
	case PROBE_MODE_SENSE: {
		uint8_t *buf = (uint8_t *)malloc(20, M_TEMP, M_NOWAIT | M_ZERO);
		if (buf == nullptr) {
			xpt_print(periph->path, "Unable to mode sense control page - malloc failure\n");
			softc->action = PROBE_SERIAL_NUM;
			// Without a buffer this step is left out: the action is changed and the same ccb is
			// used for the next one.
			probestart(periph, start_ccb);
			return;
		}
		scsi_mode_sense(csio, 4, probedone, MSG_SIMPLE_Q_TAG, 0, 0, 0x0a, buf, 20, SSD_FULL_SIZE, 60000);
		break;
	}
	case PROBE_SERIAL_NUM: {
		// The old serial number goes before the new one is asked for, so that one which is no
		// longer reported does not stay behind.
		free(dev->serial_num, M_CAMXPT);
		dev->serial_num = nullptr;
		dev->serial_num_len = 0;
		uint8_t *buf = nullptr;
		if ((dev->quirk->quirks & CAM_QUIRK_NOSERIAL) == 0)
			buf = (uint8_t *)malloc(255, M_TEMP, M_NOWAIT | M_ZERO);
		// Reached for devices that must not be asked and when memory is short. probedone is called
		// directly with an invalid status and a null buffer, which it takes as "no serial number"
		// and not as an error to recover from.
		if (buf == nullptr) {
			start_ccb->csio.data_ptr = nullptr;
			start_ccb->ccb_h.status = CAM_REQ_INVALID;
			start_ccb->ccb_h.func_code = FC_SCSI_IO;
			probedone(periph, start_ccb);
			return;
		}
		scsi_inquiry(csio, 4, probedone, MSG_SIMPLE_Q_TAG, buf, 255, 1, 0x80, 18, 60000);
		break;
	}
	}
	xpt_action(start_ccb);
}

// An error freezes the device and marks the ccb. The flag is cleared along with the release, so
// one freeze is not released twice.
void probe_release_freeze(union ccb *done_ccb)
{
	if ((done_ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) {
		done_ccb->ccb_h.status &= ~CAM_DEV_QFRZN;
		cam_release_devq(done_ccb->ccb_h.path, 0, 0, 0, 0);
	}
}

// Evaluates a finished step. Most steps end by changing the action, releasing the ccb and
// scheduling again, which leads back to probestart with a new ccb. Where cam_periph_error returns
// -1, the ccb is in use again: step and buffers stay as they are until the next call.
void probedone(struct cam_periph *periph, union ccb *done_ccb)
{
	probe_softc *softc = (probe_softc *)periph->softc;
	struct xpt_path *path = done_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	bool ok = (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP;
	switch (softc->action) {
	case PROBE_TUR:
		if (!ok) {
			if (cam_periph_error(done_ccb, 0, SF_NO_PRINT, nullptr) == -1)
				return;
			probe_release_freeze(done_ccb);
		}
		softc->action = PROBE_INQUIRY;
		xpt_release_ccb(done_ccb);
		xpt_schedule(periph, 1);
		return;
	case PROBE_INQUIRY:
	case PROBE_FULL_INQUIRY: {
		if (ok) {
			dev->flags |= CAM_DEV_INQUIRY_DATA_VALID;
			// What did not come stays zero: the additional length may lie.
			uint32_t got = done_ccb->csio.dxfer_len - (done_ccb->csio.resid <= done_ccb->csio.dxfer_len
			                                                   ? done_ccb->csio.resid
			                                                   : done_ccb->csio.dxfer_len);
			if (got < INQ_DATA_SIZE)
				memset(dev->inq_data + got, 0, INQ_DATA_SIZE - got);
			const scsi_inquiry_data *inq = (const scsi_inquiry_data *)dev->inq_data;
			// Qualifier 0 means that a unit is really present; at least five bytes are needed to
			// know that and the length.
			if (got >= 5 && SID_QUAL(inq) == 0) {
				// The full inquiry is worthwhile only if the short one came complete and the
				// device says it has more. The change of action keeps this from happening twice.
				if (softc->action == PROBE_INQUIRY && inq->additional_length + 5u > SHORT_INQUIRY_LENGTH &&
				    got >= SHORT_INQUIRY_LENGTH) {
					softc->action = PROBE_FULL_INQUIRY;
					xpt_release_ccb(done_ccb);
					xpt_schedule(periph, 1);
					return;
				}
				const xpt_quirk_entry *q = (const xpt_quirk_entry *)cam_quirkmatch(inq, xpt_quirk_table,
				    xpt_quirk_table_size, sizeof(xpt_quirk_table[0]), scsi_inquiry_match);
				if (q == nullptr)
					panic("xpt_find_quirk: device didn't match wildcard entry!!");
				dev->quirk = q;
				// From here on the device counts as present, though listeners are told of it only
				// at the end of the probe.
				dev->flags &= ~CAM_DEV_UNCONFIGURED;
				// Mode sense serves to find out whether the device has queueing disabled, so an
				// untagged device skips it.
				softc->action = xpt_device_tagged(dev) ? PROBE_MODE_SENSE : PROBE_SERIAL_NUM;
				xpt_release_ccb(done_ccb);
				xpt_schedule(periph, 1);
				return;
			}
		} else if (cam_periph_error(done_ccb, 0, done_ccb->ccb_h.target_lun > 0 ? 0x05 : 0x01,
		               &softc->saved_ccb) == -1) {
			return;
		}
		// Reached after an inquiry that failed, came too short or reported no unit. A device that
		// was known before is announced as lost; one that was never configured just stays so.
		probe_release_freeze(done_ccb);
		// No device here.
		if ((dev->flags & CAM_DEV_UNCONFIGURED) == 0)
			xpt_async(AC_LOST_DEVICE, path, nullptr);
		dev->flags |= CAM_DEV_UNCONFIGURED;
		xpt_release_ccb(done_ccb);
		probe_finish_request(periph);
		return;
	}
	case PROBE_MODE_SENSE: {
		uint8_t *buf = done_ccb->csio.data_ptr;
		if (ok) {
			uint32_t got = done_ccb->csio.dxfer_len - done_ccb->csio.resid;
			// Byte 3 of the mode header is the length of the block descriptors, which come before
			// the page. With one descriptor of 8 bytes this is 4 + 8 + 3 = 15, the fourth byte of
			// the control page. Bit 0x01 of it later prevents tags.
			uint32_t at = 4u + buf[3] + 3u;
			if (done_ccb->csio.resid <= done_ccb->csio.dxfer_len && at < got && at < 20)
				dev->queue_flags = buf[at];
		} else if (cam_periph_error(done_ccb, 0, SF_RETRY_UA | SF_NO_PRINT, &softc->saved_ccb) == -1) {
			return;
		} else {
			probe_release_freeze(done_ccb);
		}
		free(buf, M_TEMP);
		softc->action = PROBE_SERIAL_NUM;
		xpt_release_ccb(done_ccb);
		xpt_schedule(periph, 1);
		return;
	}
	case PROBE_SERIAL_NUM: {
		uint8_t *buf = done_ccb->csio.data_ptr;
		free(dev->serial_num, M_CAMXPT);
		dev->serial_num = nullptr;
		dev->serial_num_len = 0;
		if (buf != nullptr && ok) {
			uint32_t got = done_ccb->csio.resid <= done_ccb->csio.dxfer_len
			                   ? done_ccb->csio.dxfer_len - done_ccb->csio.resid
			                   : 0;
			// Byte 3 gives the length of the serial number after a header of four bytes, limited
			// to what has arrived. With 20 bytes received, a length of 12 is used as it is, and a
			// length of 40 becomes 16.
			uint32_t len = got >= 4 ? buf[3] : 0;
			if (len > got - 4)
				len = got >= 4 ? got - 4 : 0;
			if (len > SERIAL_NUM_SIZE)
				len = SERIAL_NUM_SIZE;
			if (len > 0) {
				dev->serial_num = (uint8_t *)malloc(len + 1, M_CAMXPT, M_NOWAIT);
				if (dev->serial_num != nullptr) {
					memcpy(dev->serial_num, buf + 4, len);
					// Terminated because it is printed as a string; the stored length does not
					// include the zero.
					dev->serial_num[len] = 0;
					dev->serial_num_len = (uint8_t)len;
				}
			}
		} else if (buf != nullptr) {
			if (cam_periph_error(done_ccb, 0, SF_RETRY_UA | SF_NO_PRINT, &softc->saved_ccb) == -1)
				return;
			probe_release_freeze(done_ccb);
		}
		// A device that was not known before counts as changed, so it takes the full path to the
		// announcement.
		bool changed = true;
		if ((softc->flags & PROBE_INQUIRY_CKSUM) != 0) {
			uint8_t now[MD5_RESULTLEN];
			probe_identity_digest(softc, dev, true, now);
			changed = memcmp(now, softc->digest, MD5_RESULTLEN) != 0;
			// Another device has taken the place of the old one. Its listeners must hear of the
			// loss before the new device is announced.
			if (changed && (softc->flags & PROBE_NO_ANNOUNCE) == 0)
				xpt_async(AC_LOST_DEVICE, path, nullptr);
		}
		softc->flags &= ~(PROBE_INQUIRY_CKSUM | PROBE_SERIAL_CKSUM);
		free(buf, M_TEMP);
		// Same device as before: no negotiation and no new announcement, and the request is
		// complete.
		if (!changed) {
			xpt_release_ccb(done_ccb);
			probe_finish_request(periph);
			return;
		}
		// The settings are requested first, and the TUR that follows gives the adapter a command
		// with which to negotiate them.
		proberequestdefaultnegotiation(periph);
		softc->action = PROBE_TUR_FOR_NEGOTIATION;
		xpt_release_ccb(done_ccb);
		xpt_schedule(periph, 1);
		return;
	}
	case PROBE_TUR_FOR_NEGOTIATION:
		// Whether this TUR succeeded does not matter, only that a freeze it may have caused is
		// lifted.
		probe_release_freeze(done_ccb);
		dev->flags &= ~CAM_DEV_UNCONFIGURED;
		if ((softc->flags & PROBE_NO_ANNOUNCE) == 0) {
			// The finished ccb is used again to carry the device's data to the listeners, before
			// it is released.
			xpt_setup_ccb(&done_ccb->ccb_h, path, 1);
			done_ccb->ccb_h.func_code = FC_GET_DEVICE;
			xpt_action(done_ccb);
			xpt_async(AC_FOUND_DEVICE, path, done_ccb);
		}
		xpt_release_ccb(done_ccb);
		probe_finish_request(periph);
		return;
	}
}

// Bus scans.
struct xpt_scan_bus_info {
	union ccb *request_ccb;
	union ccb *cpi;
	uint32_t counter;
	uint32_t started;
};

// Callback for scans that xpt_scan_lun set up itself; it frees the ccb and the path made for them.
void xpt_scan_lun_done(struct cam_periph *, union ccb *done_ccb)
{
	xpt_free_path(done_ccb->ccb_h.path);
	xpt_free_ccb(done_ccb);
}

// Ends a bus scan: frees the last LUN scan's ccb with its path, if there is one, and the shared
// record, then completes the original request. The request is read from the record before that is
// freed.
void xpt_scan_bus_done(xpt_scan_bus_info *info, union ccb *last)
{
	if (last != nullptr) {
		xpt_free_path(last->ccb_h.path);
		xpt_free_ccb(last);
	}
	union ccb *req = info->request_ccb;
	xpt_free_ccb(info->cpi);
	free(info, M_TEMP);
	req->ccb_h.status = CAM_REQ_CMP;
	xpt_done(req);
}

// Starts the scan of LUN 0 of a target. On false the caller still owns the ccb; on true the ccb
// returns through xpt_scan_bus as its callback. The record's address travels in a private word of
// the header.
bool xpt_scan_start_target(xpt_scan_bus_info *info, union ccb *c, uint32_t target)
{
	union ccb *req = info->request_ccb;
	struct xpt_path *path;
	uint32_t st = xpt_create_path(&path, xpt_periph, req->ccb_h.path_id, target, 0);
	if (st != CAM_REQ_CMP) {
		printf("xpt_scan_bus: xpt_create_path failed with status %#x, bus scan halted\n", st);
		return false;
	}
	xpt_setup_ccb(&c->ccb_h, path, req->ccb_h.pinfo.priority);
	c->ccb_h.func_code = FC_SCAN_LUN;
	c->ccb_h.cbfcnp = xpt_scan_bus;
	c->ccb_h.periph_priv[0] = (uint32_t)(uintptr_t)info;
	c->crcn.flags = req->crcn.flags;
	xpt_action(c);
	return true;
}

// Plays two parts, told apart by the function code. For FC_SCAN_BUS it starts the scan; as the
// callback of its own FC_SCAN_LUN ccbs it decides whether the next LUN, the next target or the end
// follows.
void xpt_scan_bus(struct cam_periph *periph, union ccb *request_ccb)
{
	if (request_ccb->ccb_h.func_code == FC_SCAN_BUS) {
		union ccb *cpi = xpt_alloc_ccb_nowait();
		if (cpi == nullptr) {
			request_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
			xpt_done(request_ccb);
			return;
		}
		xpt_setup_ccb(&cpi->ccb_h, request_ccb->ccb_h.path, request_ccb->ccb_h.pinfo.priority);
		cpi->ccb_h.func_code = FC_PATH_INQUIRY;
		xpt_action(cpi);
		// An adapter that cannot act as an initiator has nothing to scan, which counts as success;
		// a failed inquiry is passed on as it is.
		if ((cpi->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP || (cpi->cpi.hba_misc & PIM_NOINITIATOR) != 0) {
			request_ccb->ccb_h.status = (cpi->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP
			                                ? cpi->ccb_h.status
			                                : CAM_REQ_CMP;
			xpt_free_ccb(cpi);
			xpt_done(request_ccb);
			return;
		}
		xpt_scan_bus_info *info = (xpt_scan_bus_info *)malloc(sizeof(*info), M_TEMP, M_NOWAIT | M_ZERO);
		if (info == nullptr) {
			xpt_free_ccb(cpi);
			request_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
			xpt_done(request_ccb);
			return;
		}
		info->request_ccb = request_ccb;
		info->cpi = cpi;
		uint32_t max_target = cpi->cpi.max_target;
		uint32_t initiator = cpi->cpi.initiator_id;
		if ((cpi->cpi.hba_misc & PIM_SEQSCAN) != 0) {
			// Sequential scans keep one ccb that walks from target to target; the adapter's own id
			// is passed over, here and later.
			info->counter = initiator == 0 ? 1 : 0;
			if (info->counter > max_target) {
				xpt_scan_bus_done(info, nullptr);
				return;
			}
			union ccb *c = xpt_alloc_ccb_nowait();
			if (c == nullptr || !xpt_scan_start_target(info, c, info->counter)) {
				if (c != nullptr)
					xpt_free_ccb(c);
				xpt_free_ccb(cpi);
				free(info, M_TEMP);
				request_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
				xpt_done(request_ccb);
			}
			return;
		}
		// The count has to be complete before the first scan starts. With max_target 7 and the
		// adapter at id 7 it is 8 - 1 = 7, for targets 0 to 6. An id outside the range takes
		// nothing off.
		info->counter = max_target + 1;
		if (initiator < max_target + 1)
			info->counter--;
		if (info->counter == 0) {
			xpt_scan_bus_done(info, nullptr);
			return;
		}
		// Every target scan refers to the record; a target that cannot be
		// started counts as done so the record goes with the last one.
		for (uint32_t t = 0; t <= max_target; t++) {
			if (t == initiator)
				continue;
			union ccb *c = xpt_alloc_ccb_nowait();
			bool ok = c != nullptr && xpt_scan_start_target(info, c, t);
			if (!ok) {
				if (c != nullptr)
					xpt_free_ccb(c);
				if (--info->counter == 0) {
					xpt_scan_bus_done(info, nullptr);
					return;
				}
			}
		}
		return;
	}

	// A LUN scan of ours completed.
	xpt_scan_bus_info *info = (xpt_scan_bus_info *)(uintptr_t)request_ccb->ccb_h.periph_priv[0];
	// Saved first, because the ccb is about to be set up again as an FC_GET_DEVICE request, which
	// tells whether the LUN just scanned is configured.
	uint32_t path_id = request_ccb->ccb_h.path_id;
	uint32_t target_id = request_ccb->ccb_h.target_id;
	int32_t lun_id = request_ccb->ccb_h.target_lun;
	struct xpt_path *path = request_ccb->ccb_h.path;
	struct xpt_device *dev = path->device;
	bool next_lun = false;
	xpt_setup_ccb(&request_ccb->ccb_h, path, request_ccb->ccb_h.pinfo.priority);
	request_ccb->ccb_h.func_code = FC_GET_DEVICE;
	xpt_action(request_ccb);
	if ((request_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
		const scsi_inquiry_data *inq = (const scsi_inquiry_data *)dev->inq_data;
		// LUNs up to 7 are tried without further conditions: from lun_id 6 the scan goes to 7, and
		// from 7 it goes on only if the quirks and the revision, which must be above 2, allow it.
		bool hi = (dev->quirk->quirks & CAM_QUIRK_NOHILUNS) == 0 &&
		          ((dev->quirk->quirks & CAM_QUIRK_HILUNS) != 0 || SID_ANSI_REV(inq) > 2);
		if ((dev->quirk->quirks & CAM_QUIRK_NOLUNS) == 0 && (lun_id < 7 || hi))
			next_lun = true;
	} else {
		// Nothing answered here. The scan still goes on if this was not LUN 0, or if another
		// configured unit exists on the target, because LUNs may have gaps. If LUN 0 is silent and
		// nothing else is known, the target is finished.
		struct xpt_device *d = path->target->ed_entries;
		bool hi = false;
		if (d != nullptr) {
			const scsi_inquiry_data *inq = (const scsi_inquiry_data *)d->inq_data;
			hi = ((d->quirk->quirks & CAM_QUIRK_NOHILUNS) == 0 && (d->quirk->quirks & CAM_QUIRK_HILUNS) != 0) ||
			     (SID_ANSI_REV(inq) > 2 && cam_srch_hi);
			if (d->lun_id == 0)
				d = d->next;
		}
		// The wildcard device and this very unit are not answers.
		while (d != nullptr && (d->lun_id == CAM_LUN_WILDCARD || (d->flags & CAM_DEV_UNCONFIGURED) != 0))
			d = d->next;
		if ((lun_id != 0 || d != nullptr) && (lun_id < 7 || hi))
			next_lun = true;
	}
	// Applies the adapter's own limit on top. The new path is created before the old one is freed,
	// so a failure leaves the ccb with a valid path for the code below.
	if (next_lun && (uint32_t)(lun_id + 1) <= info->cpi->cpi.max_lun) {
		struct xpt_path *np;
		uint32_t st = xpt_create_path(&np, xpt_periph, path_id, target_id, lun_id + 1);
		if (st == CAM_REQ_CMP) {
			xpt_free_path(path);
			xpt_setup_ccb(&request_ccb->ccb_h, np, info->request_ccb->ccb_h.pinfo.priority);
			request_ccb->ccb_h.func_code = FC_SCAN_LUN;
			request_ccb->ccb_h.cbfcnp = xpt_scan_bus;
			request_ccb->ccb_h.periph_priv[0] = (uint32_t)(uintptr_t)info;
			request_ccb->crcn.flags = info->request_ccb->crcn.flags;
			xpt_action(request_ccb);
			return;
		}
		printf("xpt_scan_bus: xpt_create_path failed with status %#x, halting LUN scan\n", st);
	}
	// This target is done.
	if ((info->cpi->cpi.hba_misc & PIM_SEQSCAN) != 0) {
		// Goes on with the next id, passing over the adapter's own. With the adapter at 7 and
		// max_target 15, target 6 is followed by 8.
		info->counter++;
		if (info->counter == info->cpi->cpi.initiator_id)
			info->counter++;
		if (info->counter > info->cpi->cpi.max_target) {
			xpt_scan_bus_done(info, request_ccb);
			return;
		}
		xpt_free_path(path);
		if (!xpt_scan_start_target(info, request_ccb, info->counter)) {
			xpt_free_ccb(request_ccb);
			union ccb *req = info->request_ccb;
			xpt_free_ccb(info->cpi);
			free(info, M_TEMP);
			req->ccb_h.status = CAM_RESRC_UNAVAIL;
			xpt_done(req);
		}
		return;
	}
	// Parallel scan: the last target to finish ends the bus scan and hands over its ccb for
	// freeing; the others just free their own.
	if (--info->counter == 0) {
		xpt_scan_bus_done(info, request_ccb);
		return;
	}
	xpt_free_path(path);
	xpt_free_ccb(request_ccb);
}

} // namespace

// Examines one logical unit with a probe peripheral. With a request ccb, that one is completed
// when the probe is done. With null, as on an inquiry change, a ccb and a path of its own are
// made, since the caller's path may be gone before the probe ends.
void xpt_scan_lun(struct cam_periph *periph, struct xpt_path *path, uint32_t flags, union ccb *request_ccb)
{
	union ccb cpi;
	memset(&cpi, 0, sizeof(cpi));
	xpt_setup_ccb(&cpi.ccb_h, path, 1);
	cpi.ccb_h.func_code = FC_PATH_INQUIRY;
	xpt_action(&cpi);
	if ((cpi.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP || (cpi.cpi.hba_misc & PIM_NOINITIATOR) != 0) {
		if (request_ccb != nullptr) {
			request_ccb->ccb_h.status =
			    (cpi.ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP ? cpi.ccb_h.status : CAM_REQ_CMP;
			xpt_done(request_ccb);
		}
		return;
	}
	if (request_ccb == nullptr) {
		request_ccb = xpt_alloc_ccb_nowait();
		if (request_ccb == nullptr) {
			xpt_print(path, "xpt_scan_lun: can't allocate CCB, can't continue\n");
			return;
		}
		struct xpt_path *np;
		if (xpt_create_path(&np, xpt_periph, path->bus->path_id, xpt_path_target_id(path),
		        xpt_path_lun_id(path)) != CAM_REQ_CMP) {
			xpt_print(path, "xpt_scan_lun: can't compile path, can't continue\n");
			xpt_free_ccb(request_ccb);
			return;
		}
		xpt_setup_ccb(&request_ccb->ccb_h, np, 1);
		request_ccb->ccb_h.cbfcnp = xpt_scan_lun_done;
		request_ccb->ccb_h.func_code = FC_SCAN_LUN;
		request_ccb->crcn.flags = flags;
	}
	struct cam_periph *old = cam_periph_find(path, "probe");
	// A probe for this unit is already running, so the request goes to the end of its list instead
	// of starting a second one. An invalid probe is on its way out and no longer looks at its
	// list.
	if (old != nullptr && (old->flags & CAM_PERIPH_INVALID) == 0) {
		probe_softc *softc = (probe_softc *)old->softc;
		request_ccb->ccb_h.periph_links.next = nullptr;
		if (softc->request_head == nullptr) {
			softc->request_head = request_ccb;
		} else {
			union ccb *last = softc->request_head;
			while (last->ccb_h.periph_links.next != nullptr)
				last = last->ccb_h.periph_links.next;
			last->ccb_h.periph_links.next = request_ccb;
		}
		return;
	}
	// proberegister receives the request as its argument and begins the probe. On failure the
	// request is completed with the error, which also frees a ccb made above through
	// xpt_scan_lun_done.
	uint32_t st = cam_periph_alloc(proberegister, nullptr, probecleanup, probestart, "probe", CAM_PERIPH_BIO,
	    request_ccb->ccb_h.path, nullptr, 0, request_ccb);
	if (st != CAM_REQ_CMP) {
		xpt_print(path, "xpt_scan_lun: cam_alloc_periph returned an error, can't continue probe\n");
		request_ccb->ccb_h.status = st;
		xpt_done(request_ccb);
	}
}

// Boot configuration: reset and scan every bus, then let the peripheral
// drivers register for found devices.
namespace {

struct intr_config_hook *xpt_config_hook;
// Buses whose configuration is not finished. xpt_config counts them all before the first scan
// starts, so that an early completion cannot bring it to 0 too soon.
int busses_to_config;

void xpt_finishconfig(struct cam_periph *, union ccb *done_ccb);

// Runs once the last bus is done. Drivers are initialised now because the devices are known, and
// removing the hook lets the boot continue.
void xpt_config_done()
{
	for (struct periph_driver *d = periph_drivers; d != nullptr; d = d->next)
		d->init();
	if (xpt_config_hook != nullptr) {
		config_intrhook_disestablish(xpt_config_hook);
		free(xpt_config_hook, M_TEMP);
		xpt_config_hook = nullptr;
	}
}

// Called twice for a bus that can be scanned: first directly by xpt_config with the reset
// finished, where it turns the ccb into a scan, then as the callback of that scan, where it frees
// the ccb and counts the bus off. A bus whose reset failed goes straight to the second part.
void xpt_finishconfig(struct cam_periph *, union ccb *done_ccb)
{
	if (done_ccb->ccb_h.func_code == FC_RESET_BUS &&
	    (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
		done_ccb->ccb_h.func_code = FC_SCAN_BUS;
		done_ccb->ccb_h.cbfcnp = xpt_finishconfig;
		done_ccb->crcn.flags = 0;
		xpt_action(done_ccb);
		return;
	}
	xpt_free_path(done_ccb->ccb_h.path);
	xpt_free_ccb(done_ccb);
	if (--busses_to_config == 0)
		xpt_config_done();
}

} // namespace

// First pass: count the buses to configure and those that will be reset. Second pass: reset where
// possible and start the scans, which finish through xpt_finishconfig.
void xpt_config(void *)
{
	busses_to_config = 0;
	int busses_to_reset = 0;
	for (struct xpt_bus *b = xpt_busses; b != nullptr; b = b->next) {
		if (b->path_id == CAM_XPT_PATH_ID)
			continue;
		busses_to_config++;
		struct xpt_path path;
		if (xpt_compile_path(&path, nullptr, b->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP)
			continue;
		union ccb cpi;
		memset(&cpi, 0, sizeof(cpi));
		xpt_setup_ccb(&cpi.ccb_h, &path, 1);
		cpi.ccb_h.func_code = FC_PATH_INQUIRY;
		xpt_action(&cpi);
		if ((cpi.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP && (cpi.cpi.hba_inquiry & 0x70) != 0 &&
		    (cpi.cpi.hba_misc & PIM_NOBUSRESET) == 0)
			busses_to_reset++;
		xpt_release_path(&path);
	}
	if (busses_to_config == 0) {
		xpt_config_done();
		return;
	}
	if (busses_to_reset > 0 && scsi_delay >= 2000)
		printf("Waiting %d seconds for SCSI devices to settle\n", scsi_delay / 1000);
	for (struct xpt_bus *b = xpt_busses; b != nullptr; b = b->next) {
		if (b->path_id == CAM_XPT_PATH_ID)
			continue;
		union ccb *c = xpt_alloc_ccb_nowait();
		struct xpt_path *path;
		uint32_t st = c == nullptr ? CAM_RESRC_UNAVAIL
		                           : xpt_create_path(&path, xpt_periph, b->path_id, CAM_TARGET_WILDCARD,
		                                 CAM_LUN_WILDCARD);
		if (st != CAM_REQ_CMP) {
			printf("xptconfigfunc: xpt_create_path failed with status %#x for bus %d\n", st, b->path_id);
			printf("xptconfigfunc: halting bus configuration\n");
			if (c != nullptr)
				xpt_free_ccb(c);
			if (--busses_to_config == 0)
				xpt_config_done();
			return;
		}
		xpt_setup_ccb(&c->ccb_h, path, 1);
		c->ccb_h.func_code = FC_PATH_INQUIRY;
		xpt_action(c);
		// The function code becomes FC_RESET_BUS even if no reset follows. The status is then
		// still that of the successful inquiry, and xpt_finishconfig takes the pair as a completed
		// reset and starts the scan. No callback is set, since xpt_finishconfig is called
		// directly.
		c->ccb_h.func_code = FC_RESET_BUS;
		c->ccb_h.cbfcnp = nullptr;
		if ((c->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP)
			printf("xptconfigfunc: CPI failed on bus %d with status %d\n", b->path_id, c->ccb_h.status);
		else if ((c->cpi.hba_inquiry & 0x70) != 0 && (c->cpi.hba_misc & PIM_NOBUSRESET) == 0)
			xpt_action(c);
		xpt_finishconfig(xpt_periph, c);
	}
}

// The transport device "xpt0".
namespace {

d_open_t xptopen;
d_close_t xptclose;
d_ioctl_t xptioctl;

struct cdevsw xpt_cdevsw = {
	D_VERSION, SW_NEEDGIANT, "xpt", xptopen, xptclose, nullptr, nullptr, xptioctl, nullptr, nullptr, nullptr,
};

// Init routine of the "xpt" driver; the device node therefore appears only after the buses are
// configured.
void xpt_periph_init()
{
	make_dev(&xpt_cdevsw, 0, 0, 5, 0600, "xpt0");
}

int xptopen(struct cdev *dev, int flags, int, struct thread *)
{
	// Commands can change devices, so the node has to be opened for both reading and writing.
	if ((flags & FREAD) == 0 || (flags & FWRITE) == 0)
		return EPERM;
	if ((flags & FNONBLOCK) != 0) {
		printf("xpt%d: can't do nonblocking access\n", dev2unit(dev));
		return ENODEV;
	}
	if (dev2unit(dev) != 0) {
		printf("xptopen: got invalid xpt unit %d\n", dev2unit(dev));
		return ENXIO;
	}
	xsoftc.flags |= 0x1;
	return 0;
}

int xptclose(struct cdev *dev, int, int, struct thread *)
{
	if (dev2unit(dev) != 0) {
		printf("xptclose: got invalid xpt unit %d\n", dev2unit(dev));
		return ENXIO;
	}
	xsoftc.flags &= ~0x1u;
	return 0;
}

// Finds the "pass" peripheral that sits on the same device as the one named in the request, and
// returns its name, unit and address. With no such driver or unit, or no "pass" instance beside
// it, the answer is ENOENT.
int xpt_getpassthru(union ccb *u)
{
	if (u->cdl.periph_name[0] == '\0')
		return EINVAL;
	// The name comes from the program and need not be terminated, so it is copied into a buffer
	// that has one more byte.
	char name[sizeof(u->cdl.periph_name) + 1];
	memcpy(name, u->cdl.periph_name, sizeof(u->cdl.periph_name));
	name[sizeof(u->cdl.periph_name)] = '\0';
	for (;;) {
		uint32_t gen = xsoftc.generation;
		struct periph_driver *drv = periph_drivers;
		while (drv != nullptr && strcmp(drv->driver_name, name) != 0)
			drv = drv->next;
		struct cam_periph *found = nullptr;
		bool restart = false;
		if (drv != nullptr) {
			int n = 0;
			for (struct cam_periph *p = drv->units; p != nullptr; p = p->unit_next) {
				// Every 100 entries the search checks whether peripherals have come or gone since
				// it began, and starts over if so.
				if (++n % 100 == 0 && gen != xsoftc.generation) {
					restart = true;
					break;
				}
				if (p->unit_number == u->cdl.unit_number) {
					found = p;
					break;
				}
			}
		}
		if (restart)
			continue;
		if (found != nullptr) {
			uint32_t index = 0;
			for (struct cam_periph *p = found->path->device->periphs; p != nullptr; p = p->dev_next, index++) {
				if (strcmp(p->periph_name, "pass") != 0)
					continue;
				memset(u->cdl.periph_name, 0, sizeof(u->cdl.periph_name));
				strlcpy(u->cdl.periph_name, p->periph_name, sizeof(u->cdl.periph_name));
				u->cdl.unit_number = p->unit_number;
				u->cdl.status = p->dev_next != nullptr ? 2 : 0;
				u->cdl.generation = found->path->device->generation;
				u->cdl.index = index;
				u->ccb_h.path_id = p->path->bus->path_id;
				u->ccb_h.target_id = xpt_path_target_id(p->path);
				u->ccb_h.target_lun = xpt_path_lun_id(p->path);
				u->ccb_h.status = CAM_REQ_CMP;
				return 0;
			}
			printf("xptioctl: pass driver is not in the kernel\n");
			printf("xptioctl: put \"device pass0\" in your kernel config file\n");
		}
		u->ccb_h.status = CAM_REQ_CMP_ERR;
		u->cdl.status = 3;
		memset(u->cdl.periph_name, 0, sizeof(u->cdl.periph_name));
		u->cdl.unit_number = 0;
		return ENOENT;
	}
}

// Accepts only the function codes listed below; others get EOPNOTSUPP. Reset and scan of a bus
// must be addressed to wildcards, because they affect the whole bus.
int xptioctl(struct cdev *dev, u_long cmd, void *addr, int, struct thread *)
{
	if (dev2unit(dev) != 0) {
		printf("xptioctl: got invalid xpt unit %d\n", dev2unit(dev));
		return ENXIO;
	}
	union ccb *u = (union ccb *)addr;
	if (cmd == CAMGETPASSTHRU)
		return xpt_getpassthru(u);
	if (cmd != CAMIOCOMMAND)
		return ENOTTY;
	switch (u->ccb_h.func_code) {
	case FC_RESET_BUS:
	case FC_SCAN_BUS:
		if (u->ccb_h.target_id != CAM_TARGET_WILDCARD || u->ccb_h.target_lun != CAM_LUN_WILDCARD)
			return EINVAL;
		[[fallthrough]];
	case FC_PATH_INQUIRY:
	case FC_ENGINE_INQUIRY:
	case FC_SCAN_LUN:
	case FC_DEBUG: {
		// The request runs in a kernel ccb with a path made from the program's ids. Header fields
		// for queueing and links are not taken over from the program; xpt_merge_ccb copies just
		// what describes the request.
		union ccb *ccb = xpt_alloc_ccb();
		struct xpt_path *path;
		if (xpt_create_path(&path, xpt_periph, u->ccb_h.path_id, u->ccb_h.target_id, u->ccb_h.target_lun) !=
		    CAM_REQ_CMP) {
			xpt_free_ccb(ccb);
			return EINVAL;
		}
		xpt_setup_ccb(&ccb->ccb_h, path, u->ccb_h.pinfo.priority);
		xpt_merge_ccb(ccb, u);
		ccb->ccb_h.path = path;
		ccb->ccb_h.cbfcnp = xptdone;
		cam_periph_runccb(ccb, nullptr, 0, 0, nullptr);
		// Cleared before the copy back, so the program's ccb does not carry the address of a path
		// that is freed right after.
		ccb->ccb_h.path = nullptr;
		ccb->ccb_h.cbfcnp = nullptr;
		memcpy(u, ccb, sizeof(union ccb));
		xpt_free_path(path);
		xpt_free_ccb(ccb);
		return 0;
	}
	case FC_DEVICE_MATCH: {
		// The buffers are mapped as user addresses, so physical ones are refused.
		if ((u->ccb_h.flags & CAM_DATA_PHYS) != 0)
			return EINVAL;
		// It runs on the transport's own path, whatever the program gave.
		kptr32<struct xpt_path> saved = u->ccb_h.path;
		u->ccb_h.path = xpt_periph->path;
		struct cam_periph_map_info mapinfo;
		int error = cam_periph_mapmem(u, &mapinfo);
		if (error == 0) {
			xpt_action(u);
			cam_periph_unmapmem(u, &mapinfo);
		}
		// The program's own path value is put back, even after an error, so the transport's
		// pointer does not reach it.
		u->ccb_h.path = saved;
		return error;
	}
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

namespace {

// Writing goes through set_scsi_delay, whose result decides whether the value is accepted; a plain
// read returns before that.
int sysctl_scsi_delay(SYSCTL_HANDLER_ARGS)
{
	int delay = scsi_delay;
	int error = sysctl_handle_int(oidp, &delay, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return set_scsi_delay(delay);
}

int sysctl_cam_search_luns(SYSCTL_HANDLER_ARGS)
{
	int v = cam_srch_hi;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (v != 0 && v != 1)
		return EINVAL;
	cam_srch_hi = v;
	return 0;
}

// Takes the boot-time settings. A delay that set_scsi_delay refuses is replaced by 2000 ms with a
// message; a cam_srch_hi other than 0 or 1 is ignored without one.
void init_scsi_delay()
{
	int delay = 2000;
	TUNABLE_INT_FETCH("kern.cam.scsi_delay", &delay);
	if (set_scsi_delay(delay) != 0) {
		printf("cam: invalid value for tunable kern.cam.scsi_delay\n");
		scsi_delay = 2000;
	}
	int hi = 0;
	TUNABLE_INT_FETCH("kern.cam.cam_srch_hi", &hi);
	if (hi == 0 || hi == 1)
		cam_srch_hi = hi;
}

// Brings the transport up in an order that matters: the lock before a ccb can complete, then the
// transport's own adapter, bus and peripheral, then the hook that configures the real buses during
// boot, and last the soft interrupt that delivers completions.
void xpt_init(void *)
{
	init_scsi_delay();
	mtx_init(&cam_bioq_lock, "CAM BIOQ lock", nullptr, MTX_DEF);
	struct cam_devq *devq = cam_simq_alloc(16);
	xpt_sim = cam_sim_alloc(xptaction, xptpoll, "xpt", nullptr, 0, 0, 0, devq);
	// Set before the bus is registered; devices created later add their openings to it.
	xpt_max_ccbs = 16;
	xpt_bus_register(xpt_sim, 0);
	struct xpt_path *path;
	uint32_t st = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
	if (st != CAM_REQ_CMP) {
		printf("xpt_init: xpt_create_path failed with status %#x, failing attach\n", st);
		return;
	}
	cam_periph_alloc(xptregister, nullptr, nullptr, nullptr, "xpt", CAM_PERIPH_BIO, path, nullptr, 0, nullptr);
	xpt_free_path(path);
	xpt_sim->softc = xpt_periph;
	xpt_config_hook = (struct intr_config_hook *)malloc(sizeof(*xpt_config_hook), M_TEMP, M_NOWAIT | M_ZERO);
	if (xpt_config_hook == nullptr) {
		printf("xpt_init: Cannot malloc config hook - failing attach\n");
		return;
	}
	xpt_config_hook->ich_func = xpt_config;
	if (config_intrhook_establish(xpt_config_hook) != 0) {
		free(xpt_config_hook, M_TEMP);
		xpt_config_hook = nullptr;
		printf("xpt_init: config_intrhook_establish failed - failing attach\n");
	}
	// The handle stored here is what xpt_done tests before it schedules the handler.
	swi_add(nullptr, "cambio", camisr, nullptr, 5, 0, &cambio_ih);
}

int cam_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		xpt_init(nullptr);
		return 0;
	// The transport cannot be unloaded, as drivers and adapters hold pointers into it.
	case MOD_UNLOAD:
		return EBUSY;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t cam_moduledata = {"cam", cam_modevent, nullptr};

// Shared by the driver modules: loading puts the periph_driver record given as data on the list of
// drivers, and its init routine runs later, from xpt_config_done.
int periph_modevent(module_t, int type, void *data, const char *name)
{
	switch (type) {
	case MOD_LOAD:
		periphdriver_register(data);
		return 0;
	case MOD_UNLOAD:
		printf("%s module unload - not possible for this module type\n", name);
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

int xpt_periph_modevent(module_t m, int type, void *data) { return periph_modevent(m, type, data, "xpt"); }
int probe_periph_modevent(module_t m, int type, void *data) { return periph_modevent(m, type, data, "probe"); }

moduledata_t xpt_periph_moduledata = {"xpt", xpt_periph_modevent, &xpt_driver};
moduledata_t probe_periph_moduledata = {"probe", probe_periph_modevent, &probe_driver};

} // namespace

SYSCTL_NODE(_kern, OID_AUTO, cam, CTLFLAG_RD, nullptr, "CAM Subsystem");
SYSCTL_PROC(_kern_cam, OID_AUTO, scsi_delay, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_scsi_delay, "I",
    "Delay to allow devices to settle after a SCSI bus reset (ms)");
SYSCTL_PROC(_kern_cam, OID_AUTO, cam_srch_hi, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_cam_search_luns, "I",
    "allow search above LUN 7 for SCSI3 and greater devices");

// The two driver modules load at an earlier stage than the transport module below, so their
// records are registered before xpt_init allocates the "xpt" peripheral.
DECLARE_MODULE(xpt, xpt_periph_moduledata, SI_SUB_DRIVERS, SI_ORDER_ANY);
DECLARE_MODULE(probe, probe_periph_moduledata, SI_SUB_DRIVERS, SI_ORDER_ANY);
DECLARE_MODULE(cam, cam_moduledata, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
