// The front-panel push button "button": the system logic latches presses;
// a poll debounces them into a small ring that one process reads, or
// watches with a read filter.
#include "sys/dev/button/button.h"

#include "sys/boarddev.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/platform_hooks.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_BUTTON, "button", "front-panel button");
struct button_softc *button_sc;

int debounce_state;
uint8_t previous_key_value;
int debounce_counter;
int key_valid;

static int ms_ticks(int ms)
{
	int t = (int)((int64_t)hz * ms / 1000);
	return t > 0 ? t : 1;
}

// The latched key; a set latch is written back, which clears it.
static int get_key_info(uint8_t *key)
{
	uint16_t v = 0;
	int error = syspld_read_reg(0xbaf2, &v);
	if (error != 0)
		return error;
	*key = (uint8_t)(v & BUTTON_KEY);
	if (*key != 0)
		error = syspld_write_reg(0xbaf2, v);
	return error;
}

static bool ring_empty(struct button_softc *sc) { return sc->head == sc->tail; }

// The latch's read may wait for the I2C bus, which a callout must not: the
// callout hands each poll to a thread, which polls while a filter is on.
static struct task button_poll_task;

static void button_tick(void *) { taskqueue_enqueue(taskqueue_thread, &button_poll_task); }

static void button_poll(void *arg, int)
{
	auto sc = static_cast<struct button_softc *>(arg);
	mtx_lock(&sc->callout_mtx);
	if (sc->flags & BUTTON_F_KNOTE)
		button_task_timer(sc);
	mtx_unlock(&sc->callout_mtx);
}

void button_task_timer(void *arg)
{
	auto sc = static_cast<struct button_softc *>(arg);
	uint8_t key = 0;
	if (get_key_info(&key) == 0 && key != 0) {
		bool valid = false;
		if (debounce_state == 0) {
			key_valid = 0;
			previous_key_value = key;
			debounce_counter = 0;
			debounce_state = 1;
			sc->period = ms_ticks(50);
		} else if (key == previous_key_value) {
			if (++debounce_counter > 3) {
				key_valid = 1;
				valid = true;
			} else
				sc->period = ms_ticks(50);
		} else {
			previous_key_value = key;
			debounce_counter = 0;
			sc->period = ms_ticks(50);
		}
		if (valid) {
			previous_key_value = 0;
			debounce_state = 0;
			sc->period = ms_ticks(100);
			if ((sc->head + 1) % BUTTON_RING != sc->tail) {
				sc->ring[sc->head] = key;
				sc->head = (sc->head + 1) % BUTTON_RING;
			}
			if (sc->note_pending) {
				sc->note_pending = 0;
				KNOTE_UNLOCKED(&sc->note, 0);
			}
			if (sc->flags & BUTTON_F_READER) {
				sc->flags &= ~BUTTON_F_READER;
				wakeup(sc);
			}
		}
	}
	callout_reset(&sc->callout, sc->period, button_tick, sc);
}

static int button_open(struct cdev *, int, int, struct thread *td)
{
	struct button_softc *sc = button_sc;
	mtx_lock(&sc->callout_mtx);
	if (sc->owner != nullptr) {
		mtx_unlock(&sc->callout_mtx);
		return EBUSY;
	}
	sc->owner = td->td_proc;
	mtx_unlock(&sc->callout_mtx);
	return 0;
}

static int button_close(struct cdev *, int, int, struct thread *td)
{
	struct button_softc *sc = button_sc;
	mtx_lock(&sc->callout_mtx);
	if (sc->owner != td->td_proc) {
		mtx_unlock(&sc->callout_mtx);
		return ENXIO;
	}
	sc->owner = nullptr;
	mtx_unlock(&sc->callout_mtx);
	return 0;
}

static int button_read(struct cdev *, struct uio *uio, int)
{
	struct button_softc *sc = button_sc;
	mtx_lock(&sc->callout_mtx);
	if (ring_empty(sc)) {
		sc->flags |= BUTTON_F_READER;
		int error = msleep(sc, &sc->callout_mtx, PCATCH, "button_devread", 0);
		if (error != 0) {
			mtx_unlock(&sc->callout_mtx);
			return error;
		}
		if (ring_empty(sc)) {
			mtx_unlock(&sc->callout_mtx);
			return 0;
		}
	}
	uint8_t key = sc->ring[sc->tail];
	sc->tail = (sc->tail + 1) % BUTTON_RING;
	mtx_unlock(&sc->callout_mtx);
	return uiomove(&key, 1, uio);
}

static int button_filter_event(struct knote *kn, long)
{
	auto sc = static_cast<struct button_softc *>(kn->kn_hook);
	if (!ring_empty(sc))
		return 1;
	sc->note_pending = 1;
	return 0;
}

static void button_filter_detach(struct knote *kn)
{
	auto sc = static_cast<struct button_softc *>(kn->kn_hook);
	mtx_lock(&sc->callout_mtx);
	callout_stop(&sc->callout);
	sc->flags &= ~BUTTON_F_KNOTE;
	mtx_unlock(&sc->callout_mtx);
	knlist_remove(&sc->note, kn, 0);
}

static const struct filterops button_filtops = {1, nullptr, button_filter_detach, button_filter_event};

static int button_kqfilter(struct cdev *, struct knote *kn)
{
	struct button_softc *sc = button_sc;
	if (kn->kn_filter != EVFILT_READ)
		return EPERM;
	mtx_lock(&sc->callout_mtx);
	sc->flags |= BUTTON_F_KNOTE;
	kn->kn_hook = sc;
	kn->kn_fop = &button_filtops;
	sc->head = sc->tail = 0;
	sc->period = ms_ticks(100);
	callout_reset(&sc->callout, sc->period, button_tick, sc);
	mtx_unlock(&sc->callout_mtx);
	knlist_add(&sc->note, kn, 0);
	return 0;
}

static struct cdevsw button_cdevsw = {
	.d_version = D_VERSION,
	.d_name = "button",
	.d_open = button_open,
	.d_close = button_close,
	.d_read = button_read,
	.d_kqfilter = button_kqfilter,
};

// 0 when the button can be used on this board.
static int is_platform_valid(void)
{
	uint32_t t = qzv_re_type;
	uint16_t v = 0;
	if ((t >= 67 && t <= 70) || t == 121) {
		if (syspld_read_reg(0xbadf, &v) != 0) {
			log(LOG_DEBUG, "Button: SYSPLD Not Found\n");
			return ENXIO;
		}
		if (v != 0xab) {
			log(LOG_DEBUG, "Button: SYSPLD Not Initialized\n");
			return ENXIO;
		}
	} else if (t == 122 || t == 123) {
		if (syspld_read_reg(0xbaf2, &v) != 0) {
			log(LOG_DEBUG, "Push Button: SYSPLD Not Found\n");
			return ENXIO;
		}
	}
	return 0;
}

static int button_attach(void)
{
	if (is_platform_valid() != 0) {
		log(LOG_DEBUG, "Button: Not supported on this platform \n");
		return EINVAL;
	}
	auto sc = static_cast<struct button_softc *>(malloc(sizeof(struct button_softc), M_BUTTON, M_NOWAIT | M_ZERO));
	if (sc == nullptr) {
		log(LOG_DEBUG, "Button: Device Malloc Failed\n");
		return ENXIO;
	}
	mtx_init(&sc->callout_mtx, "button callout mtx", nullptr, MTX_DEF);
	mtx_init(&sc->kq_mtx, "button kq", nullptr, MTX_DEF);
	knlist_init(&sc->note, &sc->kq_mtx, nullptr, nullptr, nullptr);
	callout_init_mtx(&sc->callout, &sc->callout_mtx, 0);
	TASK_INIT(&button_poll_task, 0, button_poll, sc);
	sc->period = ms_ticks(100);
	button_sc = sc;
	sc->dev = make_dev(&button_cdevsw, 0, 0, 0, 0600, "button");
	return 0;
}

static int button_modevent(module_t, int type, void *)
{
	switch (type) {
	case MOD_LOAD:
		return button_attach();
	case MOD_UNLOAD:
		printf("button module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t button_mod = {"button", button_modevent, nullptr};
DECLARE_MODULE(button, button_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
