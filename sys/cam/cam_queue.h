/*
 * Holds the scheduling structures that the transport works with, all built on one heap type whose
 * entries are embedded in the queued objects. A ccb waits in its device's cam_ccbq, and the device
 * itself waits in one of the two heaps of the adapter's cam_devq, one for handing out ccbs and one
 * for sending them. Opening counters at both levels bound what is outstanding.
 */
#ifndef _CAM_CAM_QUEUE_H_
#define _CAM_CAM_QUEUE_H_

// Priority heaps of queued entries (ccbs, peripherals, devices), the
// per-device ccb queue and the per-SIM device queue.
#include "sys/cam/cam_ccb.h"

struct camq {
	camq_entry_info **queue_array; // used from index 1
	uint32_t array_size;
	uint32_t entries;
	uint32_t generation;
	// Above zero the transport does not start a run of this queue; its run loops also raise it
	// themselves to keep out nested runs.
	uint32_t qfrozen_cnt;
};

struct cam_ccbq {
	struct camq queue;
	int32_t devq_openings;
	int32_t dev_openings;
	int32_t dev_active;
	// ccbs handed out by the transport that are neither queued nor active: not yet sent, or
	// completed and not yet released.
	int32_t held;
	union ccb *active_head;
	union ccb *active_tail;
};

struct cam_devq {
	struct camq alloc_queue;
	struct camq send_queue;
	struct xpt_device *active_dev;
	int32_t alloc_openings;
	int32_t alloc_active;
	int32_t send_openings;
	int32_t send_active;
};

struct camq *camq_alloc(int size);
int camq_init(struct camq *queue, int size);
void camq_fini(struct camq *queue);
void camq_free(struct camq *queue);
uint32_t camq_resize(struct camq *queue, int size);
void camq_insert(struct camq *queue, camq_entry_info *entry);
camq_entry_info *camq_remove(struct camq *queue, int index);
void camq_change_priority(struct camq *queue, int index, uint32_t new_priority);

struct cam_ccbq *cam_ccbq_alloc(int openings);
int cam_ccbq_init(struct cam_ccbq *ccbq, int openings);
void cam_ccbq_fini(struct cam_ccbq *ccbq);
void cam_ccbq_free(struct cam_ccbq *ccbq);
uint32_t cam_ccbq_resize(struct cam_ccbq *ccbq, int size);

struct cam_devq *cam_devq_alloc(int devices, int openings);
int cam_devq_init(struct cam_devq *devq, int devices, int openings);
void cam_devq_free(struct cam_devq *devq);
uint32_t cam_devq_resize(struct cam_devq *devq, int devices);

// Device ccb accounting.
void cam_ccbq_take_opening(struct cam_ccbq *ccbq);
void cam_ccbq_release_opening(struct cam_ccbq *ccbq);
void cam_ccbq_insert_ccb(struct cam_ccbq *ccbq, union ccb *ccb);
void cam_ccbq_remove_ccb(struct cam_ccbq *ccbq, union ccb *ccb);
void cam_ccbq_send_ccb(struct cam_ccbq *ccbq, union ccb *ccb);
void cam_ccbq_ccb_done(struct cam_ccbq *ccbq, union ccb *ccb);
union ccb *cam_ccbq_peek_ccb(struct cam_ccbq *ccbq, int index);

#endif
