// IRQ dispatch: every pending, enabled number is masked, counted and handed
// to its interrupt event. Also the registration of device handlers and the
// name and count tables of the registered sources.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/intr.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

char intrnames[NIRQ * INTRNAME_LEN];
char *eintrnames = intrnames + sizeof(intrnames);
uint32_t intrcnt[NIRQ];
uint32_t *eintrcnt = intrcnt + NIRQ;
int intrcnt_tab[NIRQ];
static int intrcnt_index;
static int last_printed;

struct intr_event *intr_events[NIRQ];

// The enable hook, run by the interrupt thread with interrupts enabled: a
// request still up comes in at once, as it would on the processor.
static void arm_unmask_source(void *source)
{
	arm_unmask_irq((uintptr_t)source);
	arm_irq_window();
}

// Fast handlers ran: unmask at once. A scheduled interrupt thread unmasks
// through the enable hook after its pass; a number without handlers stays
// masked.
void arm_handler_execute(struct trapframe *frame, int)
{
	int i = -1;
	PCPU_SET(cnt_intr, PCPU_GET(cnt_intr) + 1);
	while ((i = arm_get_next_irq(i)) != -1) {
		arm_mask_irq((uintptr_t)i);
		if (i < NIRQ) {
			intrcnt[intrcnt_tab[i]]++;
			if (intr_event_handle(intr_events[i], frame) == 0)
				arm_unmask_irq((uintptr_t)i);
		}
	}
}

int arm_setup_irqhandler(const char *name, driver_intr_t *handler, void *arg, int irq, int flags,
    void **cookiep)
{
	if (irq < 0 || irq >= NIRQ)
		return EINVAL;
	struct intr_event *ie = intr_events[irq];
	if (ie == nullptr) {
		int error = intr_event_create(&ie, (void *)(uintptr_t)irq, 0, irq, arm_unmask_source, nullptr,
		    "intr%d:", irq);
		if (error != 0)
			return error;
		intr_events[irq] = ie;
		// The name follows the previous one, after its terminator.
		int room = (int)sizeof(intrnames) - last_printed;
		if (room > 0) {
			snprintf(intrnames + last_printed, room < INTRNAME_LEN ? room : INTRNAME_LEN, "irq%d: %s",
			    irq, name != nullptr ? name : "");
			last_printed += (int)strlen(intrnames + last_printed) + 1;
		}
		intrcnt_tab[irq] = intrcnt_index++;
	}
	return intr_event_add_handler(ie, name, handler, arg, (uint8_t)intr_priority(flags), flags, cookiep);
}

int arm_remove_irqhandler(int irq, void *cookie)
{
	if (irq < 0 || irq >= NIRQ)
		return EINVAL;
	arm_mask_irq((uintptr_t)irq);
	int error = intr_event_remove_handler(cookie);
	struct intr_event *ie = intr_events[irq];
	if (ie != nullptr && !TAILQ_EMPTY(&ie->ie_handlers))
		arm_unmask_irq((uintptr_t)irq);
	return error;
}

// Software interrupts run as threads.
void dosoftints(void) {}
