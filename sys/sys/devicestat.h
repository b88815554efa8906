#ifndef _SYS_DEVICESTAT_H_
#define _SYS_DEVICESTAT_H_

// Device statistics: one record per disk, storage provider and consumer,
// copied byte for byte to programs (kern.devstat.all), so the layout is
// fixed: 64-bit words on 4-byte boundaries, 12-byte time stamps.
#include "sys/kptr32.h"
#include "sys/queue.h"
#include "sys/time.h"
#include "sys/types.h"

struct bio;

inline constexpr int DEVSTAT_VERSION = 6;
inline constexpr int DEVSTAT_NAME_LEN = 16;
inline constexpr uint32_t DEVSTAT_PRIORITY_DISK = 0x0fff;
inline constexpr uint32_t DEVSTAT_NO_ORDERED_TAGS = 0x02;
inline constexpr uint32_t DEVSTAT_BS_UNAVAILABLE = 0x04;
inline constexpr uint32_t DEVSTAT_ALL_SUPPORTED = 0x00;
inline constexpr uint32_t DEVSTAT_TYPE_DIRECT = 0x00;

enum devstat_trans_flags : int { DEVSTAT_NO_DATA = 0, DEVSTAT_READ = 1, DEVSTAT_WRITE = 2, DEVSTAT_FREE = 3 };
enum devstat_tag_type : int { DEVSTAT_TAG_SIMPLE = 0, DEVSTAT_TAG_HEAD = 1, DEVSTAT_TAG_ORDERED = 2,
	DEVSTAT_TAG_NONE = 3 };

struct __attribute__((packed, aligned(4))) devstat_time {
	int32_t sec;
	uint64_t frac;
};
static_assert(sizeof(struct devstat_time) == 12);

struct __attribute__((packed, aligned(4))) devstat {
	volatile uint32_t sequence0;      // seq_end
	int allocated;                    // in_use
	uint32_t start_count;
	uint32_t end_count;
	struct devstat_time busy_from;
	kptr32<struct devstat> next;
	uint32_t device_number;
	char device_name[DEVSTAT_NAME_LEN];
	int unit_number;
	uint64_t bytes[4];
	uint64_t operations[4];
	struct devstat_time duration[4];
	struct devstat_time busy_time;
	struct devstat_time creation_time;
	uint32_t block_size;
	uint64_t tag_types[3];
	uint32_t flags;
	uint32_t device_type;
	uint32_t priority;
	kptr32<const void> id;            // identity
	volatile uint32_t sequence1;      // seq_begin
};
static_assert(sizeof(struct devstat) == 240);
static_assert(__builtin_offsetof(struct devstat, device_name) == 36);
static_assert(__builtin_offsetof(struct devstat, bytes) == 56);
static_assert(__builtin_offsetof(struct devstat, block_size) == 192);
static_assert(__builtin_offsetof(struct devstat, id) == 232);

// Unit -1: an identity-only entry for a storage provider or consumer
// (name is then the identity pointer), not listed.
struct devstat *devstat_new_entry(const void *dev_name, int unit_number, uint32_t block_size, uint32_t flags,
    uint32_t device_type, uint32_t priority);
void devstat_remove_entry(struct devstat *ds);
void devstat_start_transaction(struct devstat *ds, const struct bintime *now);
void devstat_end_transaction(struct devstat *ds, uint32_t bytes, int tag_type, int flags,
    const struct bintime *now, const struct bintime *then);
void devstat_start_transaction_bio(struct devstat *ds, struct bio *bp);
void devstat_end_transaction_bio(struct devstat *ds, struct bio *bp);

extern int devstat_num_devs;
extern long devstat_generation;

#endif
