#ifndef _SYS_BIO_H_
#define _SYS_BIO_H_

// Block I/O requests: what travels down the storage graph from a consumer
// to its provider and back up on completion, and the queue a disk driver
// keeps of the requests it has not started yet.
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct bio;
struct cdev;
struct disk;
struct g_consumer;
struct g_provider;
struct devstat;

typedef void bio_task_t(void *);

inline constexpr uint8_t BIO_READ = 0x01;
inline constexpr uint8_t BIO_WRITE = 0x02;
inline constexpr uint8_t BIO_DELETE = 0x04;
inline constexpr uint8_t BIO_GETATTR = 0x08;

inline constexpr uint8_t BIO_ERROR = 0x01;
inline constexpr uint8_t BIO_DONE = 0x02;
inline constexpr uint8_t BIO_ONQUEUE = 0x04;

struct bio {
	uint8_t bio_cmd;
	uint8_t bio_flags;
	struct cdev *bio_dev;
	struct disk *bio_disk;
	off_t bio_offset;
	uint32_t bio_bcount;
	char *bio_data;
	int bio_error;
	uint32_t bio_resid;
	void (*bio_done)(struct bio *);
	void *bio_driver1;
	void *bio_driver2;
	void *bio_caller1;
	void *bio_caller2;
	TAILQ_ENTRY(bio) bio_queue;
	const char *bio_attribute;
	struct g_consumer *bio_from;
	struct g_provider *bio_to;
	off_t bio_length;
	off_t bio_completed;
	uint32_t bio_children;
	uint32_t bio_children_done;
	struct bio *bio_parent;
	struct bintime bio_start_time;
	bio_task_t *bio_task;
	void *bio_task_arg;
	int64_t bio_blkno;
};

// A driver's queue: served from the head; bioq_disksort keeps one
// ascending pass from the insertion point.
TAILQ_HEAD(bio_tailq, bio);
struct bio_queue_head {
	struct bio_tailq queue;
	off_t last_offset;
	struct bio *insert_point;
};

// Requests: a zeroed one or null when memory is short; given back.
struct bio *g_new_bio(void);
void g_destroy_bio(struct bio *bp);

// Completion: biodone runs bio_done, or wakes the biowait sleeper.
void biodone(struct bio *bp);
int biowait(struct bio *bp, const char *wchan);
void biofinish(struct bio *bp, struct devstat *stat, int error);

void bioq_init(struct bio_queue_head *head);
void bioq_flush(struct bio_queue_head *head, struct devstat *stat, int error);
void bioq_remove(struct bio_queue_head *head, struct bio *bp);
void bioq_disksort(struct bio_queue_head *head, struct bio *bp);
struct bio *bioq_first(struct bio_queue_head *head);
struct bio *bioq_takefirst(struct bio_queue_head *head);
void bioq_insert_head(struct bio_queue_head *head, struct bio *bp);
void bioq_insert_tail(struct bio_queue_head *head, struct bio *bp);

// One console line naming a failed request.
void disk_err(struct bio *bp, const char *what, int blkdone, int nl);

#endif
