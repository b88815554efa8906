/*
 * Describes a host adapter to the transport: two entry points, the identity used to name and
 * number its bus, its command limits and its device queue. The transport sends work through
 * sim_action and calls sim_poll when it has to make progress without interrupts.
 */
#ifndef _CAM_CAM_SIM_H_
#define _CAM_CAM_SIM_H_

// The host-adapter record a SIM hands to the transport.
#include "sys/cam/cam_ccb.h"
#include "sys/cam/cam_queue.h"
#include "sys/callout.h"

struct cam_sim;
using sim_action_func = void (*)(struct cam_sim *sim, union ccb *ccb);
using sim_poll_func = void (*)(struct cam_sim *sim);

inline constexpr uint32_t CAM_SIM_REL_TIMEOUT_PENDING = 0x1;

struct cam_sim {
	sim_action_func sim_action;
	sim_poll_func sim_poll;
	const char *sim_name;
	void *softc;
	uint32_t path_id;
	uint32_t unit_number;
	uint32_t bus_id;
	int max_tagged_dev_openings;
	int max_dev_openings;
	uint32_t flags;
	struct callout callout;
	// Null on the dead adapter; released by cam_sim_free only when the caller asks for it.
	struct cam_devq *devq;
};

struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions);
void cam_simq_free(struct cam_devq *devq);
struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll, const char *sim_name,
    void *softc, uint32_t unit, int max_dev_transactions, int max_tagged_dev_transactions,
    struct cam_devq *queue);
void cam_sim_free(struct cam_sim *sim, int free_devq);
void cam_sim_set_path(struct cam_sim *sim, uint32_t path_id);

extern struct cam_sim cam_dead_sim;

#endif
