// Requests on the graph: the down queue served by "g_down" (checks, then
// the provider's start method), the up queue and the task queue served by
// "g_up" (completions), bios from the zone "g_bio", and the synchronous
// helpers for threads other than those two.
#include "sys/geom/geom.h"
#include "sys/geom/geom_int.h"

#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"

namespace {

// A bio enters through g_io_request, which records its route and appends it to the down queue; the
// down loop checks it, clips it to the media and calls the start method of the provider's geom.
// The answer returns through g_io_deliver onto the up queue, where the up loop finishes it with
// biodone. ENOMEM turns a bio round instead: it goes down again, and pace slows the down loop. The
// synchronous helpers request a bio and sleep in biowait, so they need both loops running and must
// not be called from either.
struct g_bioq {
	TAILQ_HEAD(, bio) bio_queue;
	struct mtx bio_queue_lock;
	int bio_queue_length;
};

struct g_bioq g_bio_run_down;
struct g_bioq g_bio_run_up;
struct g_bioq g_bio_run_task;
uma_zone_t biozone;
// Pauses still owed by the down loop. An ENOMEM answer adds one, and the loop pays one off, a
// tenth of a second, before a request; three such answers delay the next three requests.
int pace;

void g_bioq_init(struct g_bioq *q)
{
	TAILQ_INIT(&q->bio_queue);
	mtx_init(&q->bio_queue_lock, "bio queue", nullptr, MTX_DEF);
}

// The caller holds the lock guarding the queue, which for the task queue is that of g_bio_run_up.
// Returns null when the queue is empty; clearing BIO_ONQUEUE marks the bio as free to be queued
// again.
struct bio *g_bioq_first(struct g_bioq *bq)
{
	struct bio *bp = TAILQ_FIRST(&bq->bio_queue);
	if (bp != nullptr) {
		KASSERT(bp->bio_flags & BIO_ONQUEUE, ("bio %p not on queue", bp));
		TAILQ_REMOVE(&bq->bio_queue, bp, bio_queue);
		bq->bio_queue_length--;
		bp->bio_flags &= ~BIO_ONQUEUE;
	}
	return bp;
}

// Returns 0 or the errno to answer with. Attribute requests need read access like reads do, but
// carry no sector range and so skip the size tests.
int g_io_check(struct bio *bp)
{
	struct g_consumer *cp = bp->bio_from;
	struct g_provider *pp = bp->bio_to;
	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_GETATTR:
		if (cp->acc_r == 0)
			return EPERM;
		break;
	case BIO_WRITE:
	case BIO_DELETE:
		if (cp->acc_w == 0)
			return EPERM;
		break;
	default:
		return EPERM;
	}
	if (pp->error != 0)
		return pp->error;
	switch (bp->bio_cmd) {
	case BIO_READ:
	case BIO_WRITE:
	case BIO_DELETE:
		// Must come before the remainders below, which would otherwise divide by zero.
		if (pp->sectorsize == 0)
			return ENXIO;
		if (bp->bio_offset % pp->sectorsize != 0 || bp->bio_length % pp->sectorsize != 0)
			return EINVAL;
		// An offset equal to mediasize passes: the down loop then clips the length to zero and
		// answers without error.
		if (bp->bio_offset < 0 || bp->bio_offset > pp->mediasize)
			return EIO;
		break;
	default:
		break;
	}
	return 0;
}

void no_sleeping(bool on)
{
	if (on)
		curthread->td_pflags |= TDP_NOSLEEPING;
	else
		curthread->td_pflags &= ~TDP_NOSLEEPING;
}

} // namespace

void g_io_init(void)
{
	g_bioq_init(&g_bio_run_down);
	g_bioq_init(&g_bio_run_up);
	g_bioq_init(&g_bio_run_task);
	biozone = uma_zcreate("g_bio", sizeof(struct bio), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}

// For callers that may not sleep, such as start methods; they must be ready for null.
struct bio *g_new_bio(void)
{
	return (struct bio *)uma_zalloc(biozone, M_NOWAIT | M_ZERO);
}

// May sleep until memory is free, so it does not belong in code run under no_sleeping.
struct bio *g_alloc_bio(void)
{
	return (struct bio *)uma_zalloc(biozone, M_WAITOK | M_ZERO);
}

void g_destroy_bio(struct bio *bp)
{
	uma_zfree(biozone, bp);
}

// The clone shares the parent's data buffer and has no bio_done yet, which the caller sets before
// requesting it. The parent's child count rises only when the allocation succeeds.
struct bio *g_clone_bio(struct bio *bp)
{
	struct bio *bp2 = (struct bio *)uma_zalloc(biozone, M_NOWAIT | M_ZERO);
	if (bp2 != nullptr) {
		bp2->bio_parent = bp;
		bp2->bio_cmd = bp->bio_cmd;
		bp2->bio_length = bp->bio_length;
		bp2->bio_offset = bp->bio_offset;
		bp2->bio_data = bp->bio_data;
		bp2->bio_attribute = bp->bio_attribute;
		bp->bio_children++;
	}
	return bp2;
}

void g_io_request(struct bio *bp, struct g_consumer *cp)
{
	KASSERT(cp != nullptr && cp->provider != nullptr, ("request on an unattached consumer"));
	struct g_provider *pp = cp->provider;
	bp->bio_from = cp;
	bp->bio_to = pp;
	// Results of an earlier trip are wiped, because g_io_deliver sends the same bio through here
	// again after ENOMEM.
	bp->bio_error = 0;
	bp->bio_completed = 0;
	binuptime(&bp->bio_start_time);
	mtx_lock(&g_bio_run_down.bio_queue_lock);
	if (g_collectstats & 1)
		devstat_start_transaction(pp->stat, &bp->bio_start_time);
	if (g_collectstats & 2)
		devstat_start_transaction(cp->stat, &bp->bio_start_time);
	pp->nstart++;
	cp->nstart++;
	bp->bio_flags |= BIO_ONQUEUE;
	TAILQ_INSERT_TAIL(&g_bio_run_down.bio_queue, bp, bio_queue);
	g_bio_run_down.bio_queue_length++;
	// Once the lock is dropped the down loop may take the bio, so it is not touched after this.
	mtx_unlock(&g_bio_run_down.bio_queue_lock);
	wakeup(&g_wait_down);
}

void g_io_deliver(struct bio *bp, int error)
{
	struct g_consumer *cp = bp->bio_from;
	struct g_provider *pp = bp->bio_to;
	// A bio without a consumer did not come through g_io_request: it has no counts to settle and
	// is completed directly in the calling thread.
	if (cp == nullptr) {
		bp->bio_error = error;
		bp->bio_done(bp);
		return;
	}
	g_trace(G_T_BIO, "g_io_deliver(%p) from %p(%s) to %p(%s) cmd %d error %d off %jd len %jd", bp, cp,
	    cp->geom->name, pp, pp->name, bp->bio_cmd, error, (intmax_t)bp->bio_offset, (intmax_t)bp->bio_length);
	bp->bio_bcount = (uint32_t)bp->bio_length;
	// What was not transferred: a length of 4096 with 1024 completed leaves 3072.
	bp->bio_resid = bp->bio_bcount - (uint32_t)bp->bio_completed;
	mtx_lock(&g_bio_run_up.bio_queue_lock);
	if (g_collectstats & 1)
		devstat_end_transaction_bio(pp->stat, bp);
	if (g_collectstats & 2)
		devstat_end_transaction_bio(cp->stat, bp);
	cp->nend++;
	pp->nend++;
	if (error == ENOMEM) {
		// The up lock is released before g_io_request takes the down lock, so the two are not
		// nested.
		mtx_unlock(&g_bio_run_up.bio_queue_lock);
		if (bootverbose)
			printf("ENOMEM %p on %p(%s)\n", bp, pp, pp->name);
		// The retry starts afresh, so children counted on the failed attempt must not be waited
		// for.
		bp->bio_children = 0;
		bp->bio_children_done = 0;
		g_io_request(bp, cp);
		pace++;
		return;
	}
	bp->bio_error = error;
	bp->bio_flags |= BIO_ONQUEUE;
	TAILQ_INSERT_TAIL(&g_bio_run_up.bio_queue, bp, bio_queue);
	g_bio_run_up.bio_queue_length++;
	mtx_unlock(&g_bio_run_up.bio_queue_lock);
	wakeup(&g_wait_up);
}

void g_io_schedule_down(struct thread *)
{
	g_own_priority();
	for (;;) {
		mtx_lock(&g_bio_run_down.bio_queue_lock);
		struct bio *bp = g_bioq_first(&g_bio_run_down);
		if (bp == nullptr) {
			// PDROP leaves the lock released on return, hence no unlock before going round. The
			// timeout makes the loop look again even without a wakeup.
			msleep(&g_wait_down, &g_bio_run_down.bio_queue_lock, PRIBIO | PDROP, "-", hz / 10);
			continue;
		}
		mtx_unlock(&g_bio_run_down.bio_queue_lock);
		if (pace > 0) {
			pause("g_down", hz / 10);
			pace--;
		}
		int error = g_io_check(bp);
		if (error != 0) {
			g_io_deliver(bp, error);
			continue;
		}
		if (bp->bio_cmd == BIO_READ || bp->bio_cmd == BIO_WRITE || bp->bio_cmd == BIO_DELETE) {
			// The part beyond the media is cut off. With mediasize 10240, a request at 8192 for
			// 4096 ends at 12288, so excess becomes 2048 and 2048 bytes remain.
			off_t excess = bp->bio_offset + bp->bio_length;
			if (excess > bp->bio_to->mediasize) {
				excess -= bp->bio_to->mediasize;
				bp->bio_length -= excess;
			}
			if (bp->bio_length == 0) {
				g_io_deliver(bp, 0);
				continue;
			}
		}
		// A start method that slept would stall the down queue for the whole graph.
		no_sleeping(true);
		bp->bio_to->geom->start(bp);
		no_sleeping(false);
	}
}

void bio_taskqueue(struct bio *bp, bio_task_t *func, void *arg)
{
	bp->bio_task = func;
	bp->bio_task_arg = arg;
	// The task queue goes under the up queue's lock, so the up loop can find both queues empty and
	// fall asleep without missing a wakeup.
	mtx_lock(&g_bio_run_up.bio_queue_lock);
	bp->bio_flags |= BIO_ONQUEUE;
	TAILQ_INSERT_TAIL(&g_bio_run_task.bio_queue, bp, bio_queue);
	g_bio_run_task.bio_queue_length++;
	mtx_unlock(&g_bio_run_up.bio_queue_lock);
	wakeup(&g_wait_up);
}

void g_io_schedule_up(struct thread *)
{
	g_own_priority();
	for (;;) {
		mtx_lock(&g_bio_run_up.bio_queue_lock);
		// Tasks go first: a completion is taken only when no task is waiting.
		struct bio *bp = g_bioq_first(&g_bio_run_task);
		if (bp != nullptr) {
			mtx_unlock(&g_bio_run_up.bio_queue_lock);
			no_sleeping(true);
			bp->bio_task(bp->bio_task_arg);
			no_sleeping(false);
			continue;
		}
		bp = g_bioq_first(&g_bio_run_up);
		if (bp != nullptr) {
			mtx_unlock(&g_bio_run_up.bio_queue_lock);
			no_sleeping(true);
			biodone(bp);
			no_sleeping(false);
			continue;
		}
		msleep(&g_wait_up, &g_bio_run_up.bio_queue_lock, PRIBIO | PDROP, "-", hz / 10);
	}
}

// Returns a buffer the caller frees with M_GEOM, or null with the errno in *error if error is
// given.
void *g_read_data(struct g_consumer *cp, off_t offset, off_t length, int *error)
{
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_READ;
	bp->bio_done = nullptr;
	bp->bio_offset = offset;
	bp->bio_length = length;
	char *ptr = (char *)malloc((size_t)length, M_GEOM, M_WAITOK);
	bp->bio_data = ptr;
	g_io_request(bp, cp);
	int errorc = biowait(bp, "gread");
	if (error != nullptr)
		*error = errorc;
	g_destroy_bio(bp);
	if (errorc != 0) {
		free(ptr, M_GEOM);
		ptr = nullptr;
	}
	return ptr;
}

int g_write_data(struct g_consumer *cp, off_t offset, void *ptr, off_t length)
{
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_WRITE;
	bp->bio_done = nullptr;
	bp->bio_offset = offset;
	bp->bio_length = length;
	bp->bio_data = (char *)ptr;
	g_io_request(bp, cp);
	int error = biowait(bp, "gwrite");
	g_destroy_bio(bp);
	return error;
}

// On entry *len is the size of the buffer; on return it is the number of bytes completed, also
// after a failure.
int g_io_getattr(const char *attr, struct g_consumer *cp, int *len, void *ptr)
{
	struct bio *bp = g_alloc_bio();
	bp->bio_cmd = BIO_GETATTR;
	bp->bio_done = nullptr;
	bp->bio_attribute = attr;
	bp->bio_length = *len;
	bp->bio_data = (char *)ptr;
	g_io_request(bp, cp);
	int error = biowait(bp, "ggetattr");
	*len = (int)bp->bio_completed;
	g_destroy_bio(bp);
	return error;
}

void g_print_bio(struct bio *bp)
{
	const char *pname = bp->bio_to != nullptr ? bp->bio_to->name : "[unknown]";
	switch (bp->bio_cmd) {
	case BIO_GETATTR:
		printf("%s[%s(attr=%s)]", pname, "GETATTR", bp->bio_attribute);
		return;
	case BIO_READ:
	case BIO_WRITE:
	case BIO_DELETE: {
		const char *cmd = bp->bio_cmd == BIO_READ ? "READ" : bp->bio_cmd == BIO_WRITE ? "WRITE" : "DELETE";
		printf("%s[%s(offset=%jd, length=%jd)]", pname, cmd, (intmax_t)bp->bio_offset, (intmax_t)bp->bio_length);
		return;
	}
	default:
		printf("%s[%s()]", pname, "UNKNOWN");
		return;
	}
}
