// Interrupt-driven configuration hooks: parts of drivers' attaches that
// need interrupts run once they work, and start-up waits for them.
#include "sys/bus.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Queues hooks, runs them once interrupts work, and holds start-up until the owner of each hook
// has removed it. Removal wakes the waiting runner, which sleeps again until the list is empty.
// The links lie inside the caller's hook, so its memory must last until it is disestablished.
static TAILQ_HEAD(, intr_config_hook) intr_config_hook_list = TAILQ_HEAD_INITIALIZER(intr_config_hook_list);

static void run_interrupt_driven_config_hooks(void *)
{
	struct intr_config_hook *hook, *next;
	// A routine may remove its own hook.
	for (hook = TAILQ_FIRST(&intr_config_hook_list); hook != nullptr; hook = next) {
		next = TAILQ_NEXT(hook, ich_links);
		(*hook->ich_func)(hook->ich_arg);
	}
	while (!TAILQ_EMPTY(&intr_config_hook_list))
		tsleep(&intr_config_hook_list, PCONFIG, "conifhk", 0);
}
SYSINIT(intr_config_hooks, SI_SUB_INT_CONFIG_HOOKS, SI_ORDER_FIRST, run_interrupt_driven_config_hooks, nullptr);

int config_intrhook_establish(struct intr_config_hook *hook)
{
	struct intr_config_hook *h;
	TAILQ_FOREACH(h, &intr_config_hook_list, ich_links)
		if (h == hook) {
			printf("config_intrhook_establish: establishing an already established hook.\n");
			return 1;
		}
	TAILQ_INSERT_TAIL(&intr_config_hook_list, hook, ich_links);
	// Once cold is 0, the list is run right here, and the call does not return before the list is
	// empty.
	if (cold == 0)
		run_interrupt_driven_config_hooks(nullptr);
	return 0;
}

void config_intrhook_disestablish(struct intr_config_hook *hook)
{
	struct intr_config_hook *h;
	TAILQ_FOREACH(h, &intr_config_hook_list, ich_links)
		if (h == hook)
			break;
	if (h == nullptr)
		panic("config_intrhook_disestablish: disestablishing an unestablished hook");
	TAILQ_REMOVE(&intr_config_hook_list, hook, ich_links);
	wakeup(&intr_config_hook_list);
}
