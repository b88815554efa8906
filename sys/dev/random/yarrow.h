#ifndef _DEV_RANDOM_YARROW_H_
#define _DEV_RANDOM_YARROW_H_

// The Yarrow generator's state: two SHA-256 pools and an AES-256 counter
// generator.
#include "sys/crypto/crypto.h"
#include "sys/dev/random/randomdev.h"

inline constexpr int FAST = 0;
inline constexpr int SLOW = 1;

struct yarrow_key {
	struct rijndael_key sched;
	uint8_t cbc[16];          // the chaining block of the last encryption
};

struct source {
	u_int bits;
	u_int bitfrac;            // 1/1024 of a bit
};

struct pool {
	struct source sources[ENTROPYSOURCE];
	u_int threshold;
	struct sha256_ctx hash;
};

struct random_state {
	uint64_t counter[4];
	struct yarrow_key key;
	u_int gengateinterval;
	u_int bins;
	u_int gate_count;         // output blocks since the last gate
	u_int slowoverthresh;
	struct pool pools[2];
	int next_pool;
};
extern struct random_state random_state;

#endif
