// Completion of block requests and the queue a disk driver keeps of the
// requests it has not started: one ascending pass from the insertion point.
#include "sys/bio.h"

#include "sys/devicestat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {
// One mutex serves all requests that are waited for in biowait.
struct mtx bio_done_mtx;
void bio_done_init(void *)
{
	mtx_init(&bio_done_mtx, "bio done", nullptr, MTX_DEF);
}
} // namespace
SYSINIT(bio_done, SI_SUB_LOCK, SI_ORDER_ANY, bio_done_init, nullptr);

void biodone(struct bio *bp)
{
	// With a callback, the request belongs to it from the call on and bp is not touched again, as
	// it may have been freed.
	void (*done)(struct bio *) = bp->bio_done;
	if (done != nullptr) {
		bp->bio_flags |= BIO_DONE;
		done(bp);
		return;
	}
	// Setting the flag and waking under the mutex means that a waiter cannot test the flag, miss
	// the wakeup and then sleep.
	mtx_lock(&bio_done_mtx);
	bp->bio_flags |= BIO_DONE;
	wakeup(bp);
	mtx_unlock(&bio_done_mtx);
}

int biowait(struct bio *bp, const char *wchan)
{
	mtx_lock(&bio_done_mtx);
	// The sleep is limited to a tenth of a second, after which the flag is tested again.
	while ((bp->bio_flags & BIO_DONE) == 0)
		msleep(bp, &bio_done_mtx, PRIBIO, wchan, hz / 10);
	mtx_unlock(&bio_done_mtx);
	// A specific error code wins; BIO_ERROR without a code becomes EIO.
	if (bp->bio_error != 0)
		return bp->bio_error;
	if (!(bp->bio_flags & BIO_ERROR))
		return 0;
	return EIO;
}

void biofinish(struct bio *bp, struct devstat *stat, int error)
{
	if (error != 0) {
		bp->bio_error = error;
		bp->bio_flags |= BIO_ERROR;
		// Nothing counts as transferred on failure. This must precede the statistics, which
		// subtract bio_resid, and those must precede biodone, after which bp may be gone.
		bp->bio_resid = bp->bio_bcount;
	}
	if (stat != nullptr)
		devstat_end_transaction_bio(stat, bp);
	biodone(bp);
}

void bioq_init(struct bio_queue_head *head)
{
	TAILQ_INIT(&head->queue);
	head->last_offset = 0;
	head->insert_point = nullptr;
}

void bioq_remove(struct bio_queue_head *head, struct bio *bp)
{
	// When the insertion point leaves, the next request takes its place and last_offset records
	// how far the pass has come. Past the end, both go back to the start of the queue.
	if (bp == head->insert_point) {
		head->last_offset = bp->bio_offset;
		head->insert_point = TAILQ_NEXT(bp, bio_queue);
		if (head->insert_point == nullptr) {
			head->last_offset = 0;
			head->insert_point = TAILQ_FIRST(&head->queue);
		}
	}
	TAILQ_REMOVE(&head->queue, bp, bio_queue);
	// Needed when bp was the sole entry, since the wrap above has just picked bp itself.
	if (TAILQ_EMPTY(&head->queue))
		head->insert_point = nullptr;
}

void bioq_flush(struct bio_queue_head *head, struct devstat *stat, int error)
{
	struct bio *bp;
	// Each request is off the queue before biofinish may hand it to its owner.
	while ((bp = bioq_takefirst(head)) != nullptr)
		biofinish(bp, stat, error);
}

void bioq_insert_head(struct bio_queue_head *head, struct bio *bp)
{
	if (TAILQ_EMPTY(&head->queue))
		head->insert_point = bp;
	TAILQ_INSERT_HEAD(&head->queue, bp, bio_queue);
}

void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp)
{
	if (TAILQ_EMPTY(&head->queue))
		head->insert_point = bp;
	TAILQ_INSERT_TAIL(&head->queue, bp, bio_queue);
}

struct bio *bioq_first(struct bio_queue_head *head)
{
	return TAILQ_FIRST(&head->queue);
}

struct bio *bioq_takefirst(struct bio_queue_head *head)
{
	struct bio *bp = TAILQ_FIRST(&head->queue);
	if (bp != nullptr)
		bioq_remove(head, bp);
	return bp;
}

void bioq_disksort(struct bio_queue_head *head, struct bio *bp)
{
	struct bio *last = TAILQ_LAST(&head->queue, bio_tailq);
	if (last == nullptr || bp->bio_offset > last->bio_offset) {
		bioq_insert_tail(head, bp);
		return;
	}
	struct bio *start;
	if (bp->bio_offset < head->last_offset) {
		struct bio *first = TAILQ_FIRST(&head->queue);
		if (bp->bio_offset < first->bio_offset) {
			TAILQ_INSERT_HEAD(&head->queue, bp, bio_queue);
			return;
		}
		start = first;
	} else {
		struct bio *ip = head->insert_point;
		if (ip == nullptr)
			ip = TAILQ_FIRST(&head->queue);
		// With 40 and 60 queued, the insertion point at 40 and last_offset 30, a request at 35
		// goes before 40 and becomes the insertion point, while one at 50 goes between the two.
		if (bp->bio_offset < ip->bio_offset) {
			TAILQ_INSERT_BEFORE(ip, bp, bio_queue);
			head->insert_point = bp;
			return;
		}
		start = ip;
	}
	struct bio *bq = start, *bn;
	// Passing equal offsets keeps requests for the same place in order of arrival.
	while ((bn = TAILQ_NEXT(bq, bio_queue)) != nullptr && bn->bio_offset <= bp->bio_offset)
		bq = bn;
	TAILQ_INSERT_AFTER(&head->queue, bq, bp, bio_queue);
}
