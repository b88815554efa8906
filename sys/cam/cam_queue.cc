// Priority heaps: entries ordered by priority, then by generation (first
// come among equals); both compared by signed difference so a wrapped
// generation still orders correctly.
#include "sys/cam/cam_queue.h"

#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMQ, "CAM queue", "CAM queue");
MALLOC_DEFINE(M_CAMCCBQ, "CAM ccb queue", "CAM ccb queue");
MALLOC_DEFINE(M_CAMDEVQ, "CAM dev queue", "CAM dev queue");

namespace {

// A goes after B.
bool queue_cmp(const camq_entry_info *a, const camq_entry_info *b)
{
	// The signed difference lets counters wrap. With generations 0xffffffff for a and 0 for b, a -
	// b is -1, so a does not go after b and keeps its earlier place. The order holds while the two
	// values are less than 2^31 apart.
	int32_t d = (int32_t)(a->priority - b->priority);
	if (d != 0)
		return d > 0;
	return (int32_t)(a->generation - b->generation) > 0;
}

void swap_slots(camq_entry_info **array, uint32_t i, uint32_t j)
{
	camq_entry_info *t = array[i];
	array[i] = array[j];
	array[j] = t;
	array[i]->index = (int32_t)i;
	array[j]->index = (int32_t)j;
}

// Moves an entry towards slot 1 until its parent no longer has to go after it. The parent of slot
// n is n / 2, which is why slot 0 stays unused: 5 goes to 2, then to 1.
void heap_up(camq_entry_info **array, uint32_t child)
{
	while (child != 1) {
		uint32_t parent = child / 2;
		if (!queue_cmp(array[parent], array[child]))
			break;
		swap_slots(array, parent, child);
		child = parent;
	}
}

// Moves an entry down, at each step swapping with the child that comes first, so that the child
// moved up is in order with its sibling. num_entries is a parameter because camq_remove has to
// leave out the last slot, which it has just emptied.
void heap_down(camq_entry_info **array, uint32_t parent, uint32_t num_entries)
{
	for (uint32_t child = parent * 2; child <= num_entries; child = parent * 2) {
		if (child + 1 <= num_entries && queue_cmp(array[child], array[child + 1]))
			child++;
		if (!queue_cmp(array[parent], array[child]))
			break;
		swap_slots(array, parent, child);
		parent = child;
	}
}

} // namespace

struct camq *camq_alloc(int size)
{
	struct camq *q = (struct camq *)malloc(sizeof(*q), M_CAMQ, M_NOWAIT);
	if (q != nullptr && camq_init(q, size) != 0) {
		free(q, M_CAMQ);
		q = nullptr;
	}
	return q;
}

int camq_init(struct camq *queue, int size)
{
	memset(queue, 0, sizeof(*queue));
	queue->array_size = (uint32_t)size;
	if (size != 0) {
		void *a = malloc((size_t)size * sizeof(camq_entry_info *), M_CAMQ, M_NOWAIT);
		if (a == nullptr) {
			printf("camq_init: - cannot malloc array!\n");
			return 1;
		}
		// The stored pointer is one slot before the allocation, so that index 1 is the first real
		// slot. Whoever frees or copies the array has to add the one back, as camq_fini and
		// camq_resize do.
		queue->queue_array = (camq_entry_info **)a - 1;
	}
	return 0;
}

void camq_fini(struct camq *queue)
{
	if (queue->queue_array != nullptr)
		free(queue->queue_array + 1, M_CAMQ);
	queue->queue_array = nullptr;
}

void camq_free(struct camq *queue)
{
	if (queue != nullptr) {
		camq_fini(queue);
		free(queue, M_CAMQ);
	}
}

// Replaces the array and copies the entries in place, so their index values stay right. The old
// array is kept untouched when the allocation fails, and a size below the current number of
// entries is refused. A size of 0 still allocates one slot.
uint32_t camq_resize(struct camq *queue, int size)
{
	if ((uint32_t)size < queue->entries)
		return CAM_REQ_INVALID;
	void *a = malloc(((size_t)size > 0 ? (size_t)size : 1) * sizeof(camq_entry_info *), M_CAMQ, M_NOWAIT);
	if (a == nullptr)
		return CAM_RESRC_UNAVAIL;
	camq_entry_info **n = (camq_entry_info **)a - 1;
	if (queue->queue_array != nullptr) {
		memcpy(&n[1], &queue->queue_array[1], queue->entries * sizeof(camq_entry_info *));
		free(queue->queue_array + 1, M_CAMQ);
	}
	queue->queue_array = n;
	queue->array_size = (uint32_t)size;
	return CAM_REQ_CMP;
}

void camq_insert(struct camq *queue, camq_entry_info *entry)
{
	// Heaps are sized in advance; grow rather than run past the end.
	if (queue->entries >= queue->array_size &&
	    camq_resize(queue, (int)(queue->array_size * 2 + 1)) != CAM_REQ_CMP)
		panic("camq_insert: queue full");
	queue->entries++;
	queue->queue_array[queue->entries] = entry;
	entry->index = (int32_t)queue->entries;
	heap_up(queue->queue_array, queue->entries);
}

// Fills the hole with the last entry, then restores the order. An index outside 1 to entries gives
// null, which lets callers drain a queue by removing slot 1 until nothing comes back, and makes
// the negative marker indexes harmless here.
camq_entry_info *camq_remove(struct camq *queue, int index)
{
	if (index <= 0 || (uint32_t)index > queue->entries)
		return nullptr;
	camq_entry_info *removed = queue->queue_array[index];
	if ((uint32_t)index != queue->entries) {
		queue->queue_array[index] = queue->queue_array[queue->entries];
		camq_entry_info *moved = queue->queue_array[index];
		moved->index = index;
		// The last entry may belong above the hole as well as below it.
		heap_down(queue->queue_array, (uint32_t)index, queue->entries - 1);
		if (moved->index == index)
			heap_up(queue->queue_array, (uint32_t)index);
	}
	removed->index = CAM_UNQUEUED_INDEX;
	queue->entries--;
	return removed;
}

// Expects index to come from the entry itself. The direction is decided from the old priority
// before it is overwritten: a larger number is less urgent and sinks, a smaller or equal one
// rises.
void camq_change_priority(struct camq *queue, int index, uint32_t new_priority)
{
	if (index <= 0 || (uint32_t)index > queue->entries)
		return;
	camq_entry_info *e = queue->queue_array[index];
	bool down = (int32_t)(new_priority - e->priority) > 0;
	e->priority = new_priority;
	if (down)
		heap_down(queue->queue_array, (uint32_t)index, queue->entries);
	else
		heap_up(queue->queue_array, (uint32_t)index);
}

struct cam_ccbq *cam_ccbq_alloc(int openings)
{
	struct cam_ccbq *q = (struct cam_ccbq *)malloc(sizeof(*q), M_CAMCCBQ, M_NOWAIT);
	if (q == nullptr) {
		printf("cam_ccbq_alloc: - cannot malloc!\n");
		return nullptr;
	}
	if (cam_ccbq_init(q, openings) != 0) {
		free(q, M_CAMCCBQ);
		return nullptr;
	}
	return q;
}

int cam_ccbq_init(struct cam_ccbq *ccbq, int openings)
{
	memset(ccbq, 0, sizeof(*ccbq));
	if (camq_init(&ccbq->queue, openings) != 0)
		return 1;
	ccbq->devq_openings = openings;
	ccbq->dev_openings = openings;
	return 0;
}

void cam_ccbq_fini(struct cam_ccbq *ccbq)
{
	camq_fini(&ccbq->queue);
}

void cam_ccbq_free(struct cam_ccbq *ccbq)
{
	if (ccbq != nullptr) {
		cam_ccbq_fini(ccbq);
		free(ccbq, M_CAMCCBQ);
	}
}

// Works with the change in the total, not with the new size: from 2 openings to 32 both counters
// grow by 30. When more ccbs are outstanding than the new size, the array is left as it is and the
// counters may go negative; with 8 active and a new size of 2, dev_openings becomes -6, and
// sending waits until completions bring it above 0.
uint32_t cam_ccbq_resize(struct cam_ccbq *ccbq, int size)
{
	int delta = size - (ccbq->dev_active + ccbq->dev_openings);
	int space_left = size - (int)ccbq->queue.entries - ccbq->held - ccbq->dev_active;
	if (space_left >= 0) {
		uint32_t st = camq_resize(&ccbq->queue, size);
		if (st != CAM_REQ_CMP)
			return st;
	}
	ccbq->devq_openings += delta;
	ccbq->dev_openings += delta;
	return CAM_REQ_CMP;
}

struct cam_devq *cam_devq_alloc(int devices, int openings)
{
	struct cam_devq *q = (struct cam_devq *)malloc(sizeof(*q), M_CAMDEVQ, M_NOWAIT);
	if (q == nullptr) {
		printf("cam_devq_alloc: - cannot malloc!\n");
		return nullptr;
	}
	if (cam_devq_init(q, devices, openings) != 0) {
		free(q, M_CAMDEVQ);
		return nullptr;
	}
	return q;
}

int cam_devq_init(struct cam_devq *devq, int devices, int openings)
{
	memset(devq, 0, sizeof(*devq));
	if (camq_init(&devq->alloc_queue, devices) != 0)
		return 1;
	// The two heaps succeed or fail together, so the first is released when the second cannot be
	// allocated.
	if (camq_init(&devq->send_queue, devices) != 0) {
		camq_fini(&devq->alloc_queue);
		return 1;
	}
	devq->alloc_openings = openings;
	devq->send_openings = openings;
	return 0;
}

void cam_devq_free(struct cam_devq *devq)
{
	if (devq == nullptr)
		return;
	camq_fini(&devq->alloc_queue);
	camq_fini(&devq->send_queue);
	free(devq, M_CAMDEVQ);
}

uint32_t cam_devq_resize(struct cam_devq *devq, int devices)
{
	uint32_t st = camq_resize(&devq->alloc_queue, devices);
	if (st == CAM_REQ_CMP)
		st = camq_resize(&devq->send_queue, devices);
	return st;
}

// First step in the life of a ccb. With 4 openings the counters go devq_openings 4 to 3 and held 0
// to 1 here; queueing moves the one from held to the heap, sending moves it to dev_active,
// completion back to held, and cam_ccbq_release_opening back to devq_openings.
void cam_ccbq_take_opening(struct cam_ccbq *ccbq)
{
	ccbq->devq_openings--;
	ccbq->held++;
}

void cam_ccbq_release_opening(struct cam_ccbq *ccbq)
{
	ccbq->held--;
	ccbq->devq_openings++;
}

void cam_ccbq_insert_ccb(struct cam_ccbq *ccbq, union ccb *ccb)
{
	ccbq->held--;
	camq_insert(&ccbq->queue, &ccb->ccb_h.pinfo);
}

void cam_ccbq_remove_ccb(struct cam_ccbq *ccbq, union ccb *ccb)
{
	camq_remove(&ccbq->queue, ccb->ccb_h.pinfo.index);
}

union ccb *cam_ccbq_peek_ccb(struct cam_ccbq *ccbq, int index)
{
	if (index <= 0 || (uint32_t)index > ccbq->queue.entries)
		return nullptr;
	// The cast relies on the queue entry lying at the very start of the ccb.
	return (union ccb *)ccbq->queue.queue_array[index];
}

// Appends to the tail, so active_tail is the ccb sent last, which the freeze routines depend on.
// The ccb must have left the heap before, since its index is overwritten with a marker here.
void cam_ccbq_send_ccb(struct cam_ccbq *ccbq, union ccb *ccb)
{
	ccb->ccb_h.xpt_links.next = nullptr;
	ccb->ccb_h.xpt_links.prev = ccbq->active_tail;
	if (ccbq->active_tail != nullptr)
		ccbq->active_tail->ccb_h.xpt_links.next = ccb;
	else
		ccbq->active_head = ccb;
	ccbq->active_tail = ccb;
	ccb->ccb_h.pinfo.index = CAM_ACTIVE_INDEX;
	ccbq->dev_active++;
	ccbq->dev_openings--;
}

// Unlinks a ccb from anywhere in the active list, as commands may finish in a different order than
// they were sent. The opening goes to held, not to devq_openings, because the peripheral still
// owns the ccb until it releases it.
void cam_ccbq_ccb_done(struct cam_ccbq *ccbq, union ccb *ccb)
{
	union ccb *n = ccb->ccb_h.xpt_links.next;
	union ccb *p = ccb->ccb_h.xpt_links.prev;
	if (p != nullptr)
		p->ccb_h.xpt_links.next = n;
	else if (ccbq->active_head == ccb)
		ccbq->active_head = n;
	if (n != nullptr)
		n->ccb_h.xpt_links.prev = p;
	else if (ccbq->active_tail == ccb)
		ccbq->active_tail = p;
	ccb->ccb_h.xpt_links.next = nullptr;
	ccb->ccb_h.xpt_links.prev = nullptr;
	ccbq->dev_active--;
	ccbq->dev_openings++;
	ccbq->held++;
}
