// The USB task thread: one for all buses, running the work controllers and
// drivers may not do where they stand (a transfer's time-out aborts, which
// sleep). Everything runs under Giant.
#include "sys/dev/usb/usbdi.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"

namespace {

TAILQ_HEAD(, usb_task) usb_all_tasks = TAILQ_HEAD_INITIALIZER(usb_all_tasks);
bool usb_taskcreated;

[[noreturn]] void usb_task_thread(void *)
{
	mtx_lock(&Giant);
	for (;;) {
		struct usb_task *task = TAILQ_FIRST(&usb_all_tasks);
		if (task == nullptr) {
			tsleep(&usb_all_tasks, PWAIT, "usbtsk", 0);
			continue;
		}
		TAILQ_REMOVE(&usb_all_tasks, task, next);
		task->onqueue = 0;
		task->fun(task->arg);
	}
}

} // namespace

void usb_add_task(device_t, struct usb_task *task)
{
	if (!task->onqueue) {
		TAILQ_INSERT_TAIL(&usb_all_tasks, task, next);
		task->onqueue = 1;
	}
	wakeup(&usb_all_tasks);
}

void usb_rem_task(device_t, struct usb_task *task)
{
	if (task->onqueue) {
		TAILQ_REMOVE(&usb_all_tasks, task, next);
		task->onqueue = 0;
	}
}

void usb_schedsoftintr(struct usbd_bus *bus) { bus->methods->soft_intr(bus); }

void usb_task_thread_start(void)
{
	if (usb_taskcreated)
		return;
	usb_taskcreated = true;
	if (kthread_create(usb_task_thread, nullptr, nullptr, 0, 0, "usbtask") != 0) {
		printf("unable to create task thread\n");
		panic("usb_create_event_thread task");
	}
}
