#ifndef _SYS_ARC4_H_
#define _SYS_ARC4_H_

// The RC4 generator behind arc4rand and arc4random (sys/libkern.h). Its
// state is key material: nothing outside the generator and its tests
// looks at it.
#include "sys/sys/types.h"

struct arc4_state {
	uint8_t arc4_sbox[256];
	uint8_t arc4_i, arc4_j;
	int arc4_numruns;          // bytes handed out since the last rekey
	time_t arc4_t_reseed;      // uptime second after which the next call rekeys
};
extern struct arc4_state arc4;
extern struct mtx arc4_mtx;

void arc4_init(void *);
// Back to the unkeyed identity permutation; the next call rekeys.
void arc4_reset(void);

#endif
