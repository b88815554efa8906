#ifndef _DEV_RSTDEV_RSTDEV_H_
#define _DEV_RSTDEV_RSTDEV_H_

// Reset lines of the board's components by device type: system-on-chip
// GPIO pins or bits of the system logic's registers.
#include "sys/types.h"

inline constexpr uint32_t RSTDEV_KIND_GPIO = 0, RSTDEV_KIND_SYSPLD = 2;

struct rstdev_row {
	uint32_t kind;
	uint32_t type;
	uint32_t location;     // GPIO: pin in the low byte; logic: register << 24 | mask
	uint32_t level;        // 1: asserted high (or set)
	uint32_t ticks;        // pulse length
};
static_assert(sizeof(struct rstdev_row) == 20);

// The table of the running board and its row count (0: none).
const struct rstdev_row *rstdev_get_retype_table(uint32_t re_type, int *rows);
// Operations 0 pulse, 1 assert, 2 release, 3 read (into *state).
int dalvix_reset(uint32_t type, uint32_t op, uint32_t *state);
int dalvix_system_reset(void);

// The kernel's watchdog glue.
void no_dogreset(int seconds);
int soft_dogreset(uint32_t seconds);
// Panics when the routing engine signals a hardware watchdog time-out
// (the platform's; debug.induce_watchdog_timeout chooses how).
void panic_on_watchdog_timeout(void);
extern int induce_watchdog_timeout;

#endif
