#include "sys/cam/cam_sim.h"

#include "sys/cam/cam_xpt.h"
#include "sys/libkern.h"
#include "sys/malloc.h"

MALLOC_DEFINE(M_CAMSIM, "CAM SIM", "CAM SIM buffers");

struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions)
{
	// Starts with no room for devices; xpt_alloc_device grows both heaps by one for each device it
	// adds.
	return cam_devq_alloc(0, (int)max_sim_transactions);
}

void cam_simq_free(struct cam_devq *devq)
{
	cam_devq_free(devq);
}

struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll, const char *sim_name,
    void *softc, uint32_t unit, int max_dev_transactions, int max_tagged_dev_transactions,
    struct cam_devq *queue)
{
	struct cam_sim *sim = (struct cam_sim *)malloc(sizeof(*sim), M_CAMSIM, M_NOWAIT | M_ZERO);
	if (sim == nullptr)
		return nullptr;
	sim->sim_action = sim_action;
	sim->sim_poll = sim_poll;
	sim->sim_name = sim_name;
	sim->softc = softc;
	sim->path_id = CAM_XPT_PATH_ID;
	sim->unit_number = unit;
	sim->bus_id = 0;
	sim->max_tagged_dev_openings = max_tagged_dev_transactions;
	sim->max_dev_openings = max_dev_transactions;
	sim->flags = 0;
	callout_init(&sim->callout, 0);
	sim->devq = queue;
	return sim;
}

void cam_sim_free(struct cam_sim *sim, int free_devq)
{
	if (free_devq)
		cam_simq_free(sim->devq);
	free(sim, M_CAMSIM);
}

void cam_sim_set_path(struct cam_sim *sim, uint32_t path_id)
{
	sim->path_id = path_id;
}

namespace {

void dead_sim_action(struct cam_sim *, union ccb *ccb)
{
	ccb->ccb_h.status = CAM_DEV_NOT_THERE;
	xpt_done(ccb);
}

void dead_sim_poll(struct cam_sim *) {}

} // namespace

// Has no devq, so transport code that touches the adapter's queue must test for null first.
struct cam_sim cam_dead_sim = {
	dead_sim_action, dead_sim_poll, "dead_sim", nullptr, CAM_XPT_PATH_ID, 0, 0, 0, 0, 0, {}, nullptr,
};
