#ifndef _MACHINE_INTR_H_
#define _MACHINE_INTR_H_

// Interrupt numbers, the IRQ dispatch and handler registration of the
// machine layer.
#include "sys/interrupt.h"
#include "sys/types.h"

inline constexpr int NIRQ = 64;                 // numbers 0-63 have events and counters
inline constexpr int INTRNAME_LEN = 20;         // 19 characters and the terminator

struct trapframe;
struct intr_event;

// Each number's interrupt event, created with its first handler.
extern struct intr_event *intr_events[NIRQ];

void arm_handler_execute(struct trapframe *frame, int irqnb);
int arm_setup_irqhandler(const char *name, driver_intr_t *handler, void *arg, int irq, int flags,
    void **cookiep);
int arm_remove_irqhandler(int irq, void *cookie);
void arm_mask_irq(uintptr_t irq);
void arm_unmask_irq(uintptr_t irq);
int arm_get_next_irq(int last);

// Names ("irq%d: %s", packed one after the other) and counters of the
// registered sources, in registration order.
extern char intrnames[NIRQ * INTRNAME_LEN];
extern char *eintrnames;
extern uint32_t intrcnt[NIRQ];
extern uint32_t *eintrcnt;
extern int intrcnt_tab[NIRQ];

void dosoftints(void);

#endif
