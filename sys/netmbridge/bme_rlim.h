#ifndef _NETMBRIDGE_BME_RLIM_H_
#define _NETMBRIDGE_BME_RLIM_H_

// The management path's receive rate limiter: nine leaky buckets, a
// classifier that puts a host-bound frame into one of them, and a measuring
// pass that throttles queues 0-7 while the sum of the rates is above a
// ceiling.
#include "sys/sys/types.h"

struct mbuf;

inline constexpr int BME_RLIM_QUEUES = 9;
inline constexpr int BME_RLIM_FRAGS = 160;
inline constexpr uint32_t BME_RLIM_SCALE = 1000;
inline constexpr uint64_t BME_RLIM_THROTTLE_PPS = 10;
inline constexpr uint32_t BME_RLIM_PPS_MAX = 256000;
inline constexpr uint8_t BME_RLIM_NO_QUEUE = 255;
inline constexpr int BME_RLIM_DROP = 69;

struct leaky_bucket {
	int64_t init_rate;
	int64_t eff_rate;
	int64_t init_limit;
	int64_t eff_limit;
	uint32_t scale;
	uint64_t last_update;
	uint64_t freq;
	int (*check)(struct leaky_bucket *b, uint64_t amount);
	void (*add)(struct leaky_bucket *b, uint64_t amount, int count_bytes);
	void (*lrate_calc)(struct leaky_bucket *b);
	int64_t level;
	uint64_t discards, bytes, pkts;
	uint64_t clear_time;
	uint64_t max_level, min_level;
	uint64_t max_req;
	uint64_t max_rate, min_rate;
	uint64_t pkts_since, lrate_time, last_rate;
	uint64_t since_clear;
};

struct bme_rlim_frag {
	uint32_t key;
	uint8_t queue;
};

extern struct leaky_bucket bme_re_rate_limits[BME_RLIM_QUEUES];
extern const uint64_t bme_default_lb_rate[BME_RLIM_QUEUES];
extern struct bme_rlim_frag bme_rlim_frag_data[BME_RLIM_FRAGS];
extern uint32_t bme_max_pkts_rate;
extern int bme_pkt_rate_kthread_freq;
extern uint32_t bme_lb_all_qs_rate;
extern int bme_pkt_discard_en;
extern int bme_pkt_discard_cnt;
// The counter the buckets read and its frequency (the time counter's).
extern uint64_t (*bme_rlim_ticks)(void);
extern uint64_t (*bme_rlim_freq)(void);

int bme_rlim_process(struct mbuf **mp, void *spare, uint8_t *queue);
void bme_platf_set(void);
void bme_lb_init(void);
int leaky_bucket_check(struct leaky_bucket *b, uint64_t amount);
void leaky_bucket_add(struct leaky_bucket *b, uint64_t amount, int count_bytes);
void leaky_bucket_lrate_calc(struct leaky_bucket *b);
void bme_rlim_set_first_frag_qid(uint32_t key, uint8_t queue);
uint8_t bme_rlim_get_first_frag_qid(uint32_t key);
int bme_get_ttp_pkt_qid(struct mbuf **mp, uint8_t *queue, int *offset);
// One pass of the measuring thread: rates, their sum, the throttle.
void bme_pkt_rate_pass(void);
void bme_pkt_rate_kthread(void *arg);

#endif
