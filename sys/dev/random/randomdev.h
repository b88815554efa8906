#ifndef _DEV_RANDOM_RANDOMDEV_H_
#define _DEV_RANDOM_RANDOMDEV_H_

// The random device's algorithm record, harvested events and queues. The
// device reaches its generator only through the record.
#include "sys/sys/mutex.h"
#include "sys/sys/queue.h"
#include "sys/sys/random.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/types.h"

struct thread;

inline constexpr int HARVESTSIZE = 16;        // bytes of a sample kept
inline constexpr int RANDOM_FIFO_MAX = 256;   // records a source may queue
inline constexpr int EMPTYBUFFERS = 1024;     // records allocated at init
inline constexpr u_int RANDOM_BUFSIZE = 4096; // device transfer piece

struct random_systat {
	struct selinfo rsel;
	const char *ident;
	int seeded;
	void (*init)(void);
	void (*deinit)(void);
	int (*block)(int flags);
	u_int (*read)(void *buf, u_int count);
	void (*write)(void *buf, u_int count);
	int (*poll)(int events, struct thread *td);
	void (*reseed)(void);
};
extern struct random_systat random_systat;
extern struct random_systat random_yarrow;

struct harvest {
	uint64_t cyclestamp;
	uint8_t entropy[HARVESTSIZE];
	u_int size, bits, bitfrac;
	enum random_entropy_source source;
	STAILQ_ENTRY(harvest) next;
};

STAILQ_HEAD(harvestlist, harvest);
struct entropyfifo {
	int count;
	struct harvestlist head;
};
extern struct entropyfifo emptyfifo;
extern struct entropyfifo harvestfifo[ENTROPYSOURCE];
extern struct mtx harvest_mtx;
// 0 run, 1 flush asked, -1 terminate.
extern int random_kthread_control;

void random_harvest_internal(uint64_t cycles, const void *entropy, u_int count, u_int bits, u_int frac,
    enum random_entropy_source source);
void random_yarrow_flush_reseed(void);

// The generator (yarrow.cc).
void random_yarrow_init_alg(struct sysctl_ctx_list *clist, struct sysctl_oid *in_o);
void random_yarrow_deinit_alg(void);
u_int random_yarrow_read(void *buf, u_int count);
void random_process_event(struct harvest *event);
void random_yarrow_reseed(void);
void random_yarrow_unblock(void);
extern struct mtx random_reseed_mtx;

#endif
