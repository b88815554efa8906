#ifndef _DEV_BUTTON_BUTTON_H_
#define _DEV_BUTTON_BUTTON_H_

// The front-panel button's device record and its debouncing poll.
#include "sys/callout.h"
#include "sys/event.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/types.h"

inline constexpr int BUTTON_RING = 10;     // holds up to nine presses
inline constexpr uint32_t BUTTON_F_KNOTE = 0x1, BUTTON_F_READER = 0x2;

struct button_softc {
	struct cdev *dev;
	struct proc *owner;
	uint32_t flags;
	uint8_t ring[BUTTON_RING];
	int head, tail;
	struct knlist note;
	struct mtx kq_mtx;
	int note_pending;
	struct callout callout;       // the poll, under callout_mtx
	struct mtx callout_mtx;
	int period;                   // ticks to the next poll
};

extern struct button_softc *button_sc;

// Debounce state: 0 idle, 1 tracking previous_key_value.
extern int debounce_state;
extern uint8_t previous_key_value;
extern int debounce_counter;
extern int key_valid;

// One poll of the latch; called with callout_mtx held (by the poll task),
// re-arms the poll.
void button_task_timer(void *arg);

#endif
