#ifndef _MACHINE_INTR_H_
#define _MACHINE_INTR_H_

// Interrupt numbers, the IRQ dispatch and handler registration of the
// machine layer.
#include "sys/types.h"

inline constexpr int NIRQ = 64;                 // numbers 0-63 have events and counters
inline constexpr int INTRNAME_LEN = 20;         // 19 characters and the terminator

typedef void driver_intr_t(void *);

// Handler flags: the interrupt's class and how it runs.
inline constexpr int INTR_TYPE_TTY = 0x01;
inline constexpr int INTR_TYPE_BIO = 0x02;
inline constexpr int INTR_TYPE_NET = 0x04;
inline constexpr int INTR_TYPE_CAM = 0x08;
inline constexpr int INTR_TYPE_MISC = 0x10;
inline constexpr int INTR_TYPE_CLK = 0x20;
inline constexpr int INTR_TYPE_AV = 0x40;
inline constexpr int INTR_FAST = 0x80;          // runs in interrupt context
inline constexpr int INTR_EXCL = 0x100;
inline constexpr int INTR_MPSAFE = 0x200;
inline constexpr int INTR_ENTROPY = 0x400;

struct trapframe;

// The handlers of one interrupt source, run directly in interrupt context.
// This is the seam where interrupt events plug in: arm_setup_irqhandler
// and mv_gpio_setup_intrhandler create one source per number and add
// handlers to it, and the dispatch hands the source to arm_intr_handle;
// intr_event_create, intr_event_add_handler, intr_event_remove_handler and
// intr_event_handle take the places of these with the same contract
// (handle: 0 when every handler ran, so the number is unmasked; -1 when an
// interrupt thread will run them and unmask it; EINVAL without handlers,
// the number staying masked).
struct arm_intr_handler {
	driver_intr_t *ih_handler;
	void *ih_arg;              // null for a fast handler: the frame is passed
	int ih_flags;
	const char *ih_name;
	struct arm_intr_source *ih_source;
	struct arm_intr_handler *ih_next;
};

struct arm_intr_source {
	struct arm_intr_handler *is_handlers;
	void (*is_enable)(uintptr_t source);   // unmasks after a deferred run
	uintptr_t is_source;
	char is_name[INTRNAME_LEN];
};

int arm_intr_add_handler(struct arm_intr_source *src, const char *name, driver_intr_t *handler,
    void *arg, int flags, void **cookiep);
int arm_intr_remove_handler(void *cookie);
int arm_intr_handle(struct arm_intr_source *src, struct trapframe *frame);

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
