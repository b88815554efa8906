// IRQ dispatch: every pending, enabled number is masked, counted and handed
// to its source's handlers; numbers whose handlers all ran are unmasked
// again at once. Also the registration of device handlers and the name and
// count tables of the registered sources.
#include "sys/arm/include/frame.h"
#include "sys/arm/include/intr.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

char intrnames[NIRQ * INTRNAME_LEN];
char *eintrnames = intrnames + sizeof(intrnames);
uint32_t intrcnt[NIRQ];
uint32_t *eintrcnt = intrcnt + NIRQ;
int intrcnt_tab[NIRQ];
static int intrcnt_index;
static int last_printed;

static struct arm_intr_source *intr_events[NIRQ];
static struct arm_intr_source intr_sources[NIRQ];

// Handler records: a fixed pool, so registration works from the earliest
// start-up steps and never sleeps.
static struct arm_intr_handler handler_pool[2 * NIRQ];

int arm_intr_add_handler(struct arm_intr_source *src, const char *name, driver_intr_t *handler,
    void *arg, int flags, void **cookiep)
{
	if (src == nullptr || name == nullptr || handler == nullptr)
		return EINVAL;
	struct arm_intr_handler *first = src->is_handlers;
	if (first != nullptr && ((flags & INTR_EXCL) || (first->ih_flags & INTR_EXCL)))
		return EINVAL;
	struct arm_intr_handler *ih = nullptr;
	for (struct arm_intr_handler &h : handler_pool) {
		if (h.ih_handler == nullptr) {
			ih = &h;
			break;
		}
	}
	if (ih == nullptr)
		return ENOMEM;
	*ih = {handler, arg, flags, name, src, nullptr};
	struct arm_intr_handler **pp = &src->is_handlers;
	while (*pp != nullptr)
		pp = &(*pp)->ih_next;
	*pp = ih;
	if (cookiep != nullptr)
		*cookiep = ih;
	return 0;
}

int arm_intr_remove_handler(void *cookie)
{
	struct arm_intr_handler *ih = (struct arm_intr_handler *)cookie;
	if (ih == nullptr || ih->ih_source == nullptr)
		return EINVAL;
	for (struct arm_intr_handler **pp = &ih->ih_source->is_handlers; *pp != nullptr; pp = &(*pp)->ih_next) {
		if (*pp == ih) {
			*pp = ih->ih_next;
			*ih = {};
			return 0;
		}
	}
	return EINVAL;
}

int arm_intr_handle(struct arm_intr_source *src, struct trapframe *frame)
{
	if (src == nullptr || src->is_handlers == nullptr)
		return EINVAL;
	critical_enter();
	for (struct arm_intr_handler *ih = src->is_handlers; ih != nullptr;) {
		struct arm_intr_handler *next = ih->ih_next;
		ih->ih_handler(ih->ih_arg != nullptr || !(ih->ih_flags & INTR_FAST) ? ih->ih_arg : frame);
		ih = next;
	}
	critical_exit();
	return 0;
}

void arm_handler_execute(struct trapframe *frame, int)
{
	int i = -1;
	PCPU_SET(cnt_intr, PCPU_GET(cnt_intr) + 1);
	while ((i = arm_get_next_irq(i)) != -1) {
		arm_mask_irq((uintptr_t)i);
		if (i < NIRQ) {
			intrcnt[intrcnt_tab[i]]++;
			if (arm_intr_handle(intr_events[i], frame) == 0)
				arm_unmask_irq((uintptr_t)i);
		}
	}
}

int arm_setup_irqhandler(const char *name, driver_intr_t *handler, void *arg, int irq, int flags,
    void **cookiep)
{
	if (irq < 0 || irq >= NIRQ)
		return EINVAL;
	struct arm_intr_source *src = intr_events[irq];
	if (src == nullptr) {
		src = &intr_sources[irq];
		*src = {};
		snprintf(src->is_name, sizeof(src->is_name), "intr%d:", irq);
		src->is_enable = arm_unmask_irq;
		src->is_source = (uintptr_t)irq;
		intr_events[irq] = src;
		// The name follows the previous one, after its terminator.
		int room = (int)sizeof(intrnames) - last_printed;
		if (room > 0) {
			snprintf(intrnames + last_printed, room < INTRNAME_LEN ? room : INTRNAME_LEN, "irq%d: %s",
			    irq, name != nullptr ? name : "");
			last_printed += (int)strlen(intrnames + last_printed) + 1;
		}
		intrcnt_tab[irq] = intrcnt_index++;
	}
	return arm_intr_add_handler(src, name, handler, arg, flags, cookiep);
}

int arm_remove_irqhandler(int irq, void *cookie)
{
	if (irq < 0 || irq >= NIRQ)
		return EINVAL;
	arm_mask_irq((uintptr_t)irq);
	int error = arm_intr_remove_handler(cookie);
	if (intr_events[irq] != nullptr && intr_events[irq]->is_handlers != nullptr)
		arm_unmask_irq((uintptr_t)irq);
	return error;
}

// Software interrupts run as threads.
void dosoftints(void) {}
