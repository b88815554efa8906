// The PoE manager device "poe": stamps each request's echo number and
// checksum, paces and checks the reply, serialises users, offers an
// exclusive-use lock and resets the controller through its reset line.
#include "sys/dev/poe/poe.h"

#include "sys/boarddev.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/dev/rstdev/rstdev.h"
#include "sys/errno.h"
#include "sys/ioccom.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Covers bytes 0 to 12; bytes 13 and 14 carry the result, high byte first. Thirteen bytes of 0xff
// give 3315, or 0x0cf3, so the 16-bit sum cannot overflow and that message would end in 0x0c 0xf3.
uint16_t poe_checksum(const uint8_t *m)
{
	uint16_t sum = 0;
	for (int i = 0; i < 13; i++)
		sum = (uint16_t)(sum + m[i]);
	return sum;
}

// Runs from 1 to 0xfe and then back to 1. 0xff is skipped because the controller puts it in the
// echo byte of its own status message, and 0 because it stands for nothing sent since a reset.
uint8_t poe_next_echo(uint8_t last)
{
	uint8_t e = (uint8_t)(last + 1);
	return e == 0xff || e == 0 ? 1 : e;
}

static int ms_ticks(int ms)
{
	// Rounded down but never to 0, so a short pause still waits: at hz 100, 100 ms is 10 ticks and
	// 1 ms becomes 1 tick. The product is taken in 64 bits to keep it from overflowing.
	int t = (int)((int64_t)hz * ms / 1000);
	return t > 0 ? t : 1;
}

static uint64_t poe_now_ms(void)
{
	struct timespec ts;
	nanotime(&ts);
	// Only the millisecond within the current second, 0 to 999, so the value drops back at each
	// second; poe_receive allows for a reading lower than the one it saved.
	return (uint64_t)(ts.tv_nsec / 1000000);
}

// The zt1100 methods: the controller on I2C at its logical id.
static int poe_zt11xx_init(struct poe_dev *) { return 0; }

static int poe_zt11xx_read(struct poe_dev *pd, uint8_t *buf, uint32_t len)
{
	return i2c_dev_access(I2C_OP_READ, (int)pd->id, buf, (int)len);
}

static int poe_zt11xx_write(struct poe_dev *pd, const uint8_t *buf, uint32_t len)
{
	// One access routine serves both directions and takes a writable buffer, hence the cast; the
	// operation code makes this a write.
	return i2c_dev_access(I2C_OP_WRITE, (int)pd->id, const_cast<uint8_t *>(buf), (int)len);
}

static int poe_zt11xx_reset(struct poe_dev *pd)
{
	// During early boot the thread cannot sleep, and the reset needs over ten seconds of it. The
	// state is left unknown so that poe_main checks the controller at first use.
	if (cold) {
		pd->state = POE_STATE_UNKNOWN;
		return 0;
	}
	int error = dalvix_reset(pd->rst_type, RSTDEV_OP_ASSERT, nullptr);
	// A failing reset line is logged but does not end the sequence; what decides the result is the
	// status message read at the end.
	if (error != 0)
		log(LOG_ERR, "poe controller hold reset failed\n");
	pause("poerst", ms_ticks(100));
	error = dalvix_reset(pd->rst_type, RSTDEV_OP_RELEASE, nullptr);
	if (error != 0)
		log(LOG_ERR, "poe controller release reset failed\n");
	// The controller needs this time to start before it is read. Callers from poe_run hold the
	// device throughout, about 10.1 seconds in all, which stays within the 15 seconds a waiter in
	// poe_grab_dev allows.
	pause("poerst", ms_ticks(10000));
	uint8_t ans[15];
	error = poe_zt11xx_read(pd, ans, sizeof ans);
	if (error == 0 && ans[1] == 0xff) {
		pd->state = POE_STATE_UNKNOWN;
		return 0;
	}
	log(LOG_ERR, "poe reset status not proper\n");
	pd->state = POE_STATE_FAILED;
	return ENXIO;
}

// The table also holds the live state, locks and buffers of each controller, and the loops over it
// stop at POE_INFO_END, so a new controller has to go before that entry.
static struct poe_dev poe_zt11xx_info_table[] = {
	{0, POE_ZT11_ID, 0x37, 0, {}, 0, 0, 0, {}, {}, 0},
	{0, POE_INFO_END, 0, 0, {}, 0, 0, 0, {}, {}, 0},
};

static struct poe_methods poe_zt11xx_methods = {
	nullptr, poe_zt11xx_info_table, "PoE ZT11XX methods", poe_zt11xx_init, poe_zt11xx_read, poe_zt11xx_write,
	poe_zt11xx_reset,
};

// Maps the board type to its methods. Type 0 ends the table, so it cannot be used for a board.
static const struct {
	uint32_t re_type;
	struct poe_methods *methods;
} poe_methods_table[] = {
	{123, &poe_zt11xx_methods}, {68, &poe_zt11xx_methods}, {70, &poe_zt11xx_methods},
	{116, &poe_zt11xx_methods}, {118, &poe_zt11xx_methods}, {0, nullptr},
};

// A copy of the chosen methods, made at attach; its info pointer still leads to the shared device
// table.
static struct poe_methods poe_func;
static int poe_attached;

// One holder at a time; a waiter gives up after 15 seconds in all (woken
// while another waiter took the device first, it waits out the rest).
static int poe_grab_dev(struct poe_dev *pd)
{
	mtx_lock(&pd->mtx);
	int deadline = ticks + 15 * hz;
	while (pd->grabbed) {
		// Recomputed after each wakeup against a fixed deadline: a waiter woken after 6 seconds
		// that finds the device taken again sleeps for at most 9 more.
		int left = deadline - ticks;
		// msleep drops the mutex while asleep and holds it again on return, so grabbed is tested
		// under the lock. A timeout that finds the device free is not a failure; the loop ends and
		// the device is taken.
		if (left <= 0 || (msleep(&pd->wchan, &pd->mtx, 0, "poewait", left) == EWOULDBLOCK && pd->grabbed)) {
			mtx_unlock(&pd->mtx);
			log(LOG_ERR, "poe device grab timeout\n");
			return ETIMEDOUT;
		}
	}
	pd->grabbed = 1;
	mtx_unlock(&pd->mtx);
	return 0;
}

static void poe_release_dev(struct poe_dev *pd)
{
	mtx_lock(&pd->mtx);
	pd->grabbed = 0;
	wakeup_one(&pd->wchan);
	mtx_unlock(&pd->mtx);
}

static int poe_dev_reset(struct poe_methods *m, struct poe_dev *pd)
{
	int error = m->reset(pd);
	// Forgets when the last request was sent, as its reply did not survive the reset.
	pd->req_ms = 0;
	return error;
}

// First byte of a message that counts as an answer; with anything else there the controller is
// taken as not ready and is read again.
static bool poe_answer_key(uint8_t key) { return key == 0x03 || key == 0x52; }

// Reads until an answer comes, up to four times, 100 ms apart.
static int poe_63000_flush_read(struct poe_methods *m, struct poe_dev *pd)
{
	int error = 0;
	for (int i = 0; i < 4; i++) {
		pause("poe1", ms_ticks(100));
		// Returns an error only when the bus read fails. Four reads without an answer still return
		// 0, so callers cannot take 0 to mean a reply was drained.
		error = m->read(pd, pd->reply, 15);
		if (error != 0 || poe_answer_key(pd->reply[0]))
			break;
	}
	return error;
}

static void poe_log_status(const uint8_t *r)
{
	static const char *const lines[11] = {
		"PoE: cpu status_1 %d\n", "PoE: cpu status_2 %d\n", "PoE: factory default %d\n", "PoE: GIE value %d\n",
		"PoE: Private lable %d\n", "PoE: User byte %d\n", "PoE: Device fail %d\n", "PoE: Temp disconnect %d\n",
		"PoE: Temp alarm %d\n", "PoE: Interrupt reg 1 %d\n", "PoE: Interrupt reg 2 %d\n",
	};
	// Logs bytes 2 to 12, the part of the message between the echo and the checksum, one label to
	// each byte.
	for (int i = 0; i < 11; i++)
		log(LOG_ERR, lines[i], r[2 + i]);
}

static int poe_send(struct poe_methods *m, struct poe_dev *pd, struct poe_ioc *arg)
{
	// The last request's reply was never collected. It is read and dropped here, or the next
	// receive could pick it up in place of the new one.
	if (pd->state == POE_STATE_PENDING) {
		poe_63000_flush_read(m, pd);
		pd->state = POE_STATE_IDLE;
	}
	if (arg->len != POE_MSG_LEN) {
		arg->status = POE_ST_REFUSED;
		return 0;
	}
	int error = copyin((uvaddr_t)arg->buf, pd->req, 15);
	if (error != 0) {
		arg->status = POE_ST_REFUSED;
		return error;
	}
	// The driver owns the echo and checksum bytes, so whatever the caller put in bytes 1, 13 and
	// 14 is replaced. The echo goes in first because the checksum covers it.
	uint8_t echo = poe_next_echo(pd->last_echo);
	pd->last_echo = echo;
	pd->req[1] = echo;
	uint16_t sum = poe_checksum(pd->req);
	pd->req[13] = (uint8_t)(sum >> 8);
	pd->req[14] = (uint8_t)sum;
	error = m->write(pd, pd->req, 15);
	uint8_t key = pd->req[0];
	if (key == 0 || key == 1 || key == 2 || key == 4) {
		arg->reserved = 0;
		// A bus failure is reported in arg->status with a return of 0; on success the status stays
		// at the done value poe_main has already set.
		if (error != 0) {
			arg->status = POE_ST_IO;
			pd->state = POE_STATE_IDLE;
		} else {
			pd->req_ms = poe_now_ms();
			// Marks a reply as owed, which is what lets poe_receive read one.
			pd->state = POE_STATE_PENDING;
		}
		return 0;
	}
	log(LOG_DEBUG, "unsupported 63000 command\n");
	arg->status = POE_ST_IO;
	pd->state = POE_STATE_IDLE;
	return ENODEV;
}

static int poe_receive(struct poe_methods *m, struct poe_dev *pd, struct poe_ioc *arg, bool checked)
{
	// With no request outstanding there is nothing to wait for, so the call finishes at once and
	// leaves the caller's buffer untouched.
	if (pd->state != POE_STATE_PENDING) {
		arg->status = POE_ST_DONE;
		return 0;
	}
	uint64_t now = poe_now_ms();
	// The controller gets 100 ms from the request before the first read. Sent at 200 and now 260
	// leaves 40 ms to wait; at 350 there is none. If the clock passed into a new second, as with
	// 950 and then 20, the full 100 is used.
	int wait = 100;
	if (now > pd->req_ms)
		wait = now - pd->req_ms >= 100 ? 0 : 100 - (int)(now - pd->req_ms);
	if (wait > 0)
		pause("poe2", ms_ticks(wait));
	for (int i = 0; i < 4; i++) {
		if (i > 0)
			pause("poe2", ms_ticks(100));
		if (m->read(pd, pd->reply, 15) != 0) {
			arg->status = POE_ST_IO;
			return 0;
		}
		if (!poe_answer_key(pd->reply[0])) {
			// Stands if all four reads bring no answer. The state then stays pending, so the
			// caller may ask again for the same reply.
			arg->status = POE_ST_REFUSED;
			continue;
		}
		if (checked) {
			if (pd->reply[1] != pd->last_echo) {
				log(LOG_ERR, "PoE: echo mismatch expected %d, received=%d\n", pd->last_echo, pd->reply[1]);
				// Echoes handed out never reach 0xff, so this is the controller's own status
				// message and its contents are worth logging.
				if (pd->reply[1] == 0xff)
					poe_log_status(pd->reply);
				arg->status = POE_ST_REFUSED;
				return 0;
			}
			if (poe_checksum(pd->reply) != (uint16_t)(pd->reply[13] << 8 | pd->reply[14])) {
				log(LOG_ERR, "poe checksum mismatch\n");
				arg->status = POE_ST_REFUSED;
				return 0;
			}
		}
		arg->status = POE_ST_DONE;
		pd->state = POE_STATE_IDLE;
		return copyout(pd->reply, (uvaddr_t)arg->buf, 15);
	}
	return 0;
}

static int poe_run(struct poe_methods *m, struct poe_dev *pd, struct poe_ioc *arg)
{
	switch (arg->cmd) {
	case POE_CMD_SEND:
		return poe_send(m, pd, arg);
	case POE_CMD_RECV:
	case POE_CMD_RECV_RAW:
		return poe_receive(m, pd, arg, arg->cmd == POE_CMD_RECV);
	case POE_CMD_RESET:
		// Shown to POE_CMD_STATE callers while the reset runs, since they do not wait for the
		// device.
		pd->state = POE_STATE_RESET;
		if (poe_dev_reset(m, pd) == 0) {
			pd->state = POE_STATE_IDLE;
		} else {
			log(LOG_ERR, "poe reset not proper\n");
			pd->state = POE_STATE_FAILED;
		}
		// Done in either case; whether the reset worked is seen from the state.
		arg->status = POE_ST_DONE;
		pd->last_echo = 0;
		return 0;
	case POE_CMD_LOCK:
		if (arg->option == POE_OPT_OWNER) {
			// A flag that lasts across calls, unlike the grab, which covers a single one. It is
			// not tied to a thread; it works because poe_main turns away callers that pass
			// POE_OPT_SHARED.
			pd->lock = 1;
			arg->status = POE_ST_DONE;
		} else
			arg->status = POE_ST_REFUSED;
		return 0;
	case POE_CMD_LOCK_FLUSH:
		if (arg->option != POE_OPT_OWNER)
			return 0;
		// Shared users are shut out before the drain, and the status then tells the owner whether
		// the controller is free for its first request.
		pd->lock = 1;
		switch (pd->state) {
		case POE_STATE_PENDING:
			arg->status = poe_63000_flush_read(m, pd) != 0 ? POE_ST_IO : POE_ST_DONE;
			pd->state = POE_STATE_IDLE;
			return 0;
		case POE_STATE_BUSY:
			arg->status = POE_ST_RESETTING;
			return 0;
		case POE_STATE_IDLE:
			arg->status = POE_ST_DONE;
			return 0;
		default:
			arg->status = POE_ST_REFUSED;
			log(LOG_ERR, "poe invalid state: should not reach here\n");
			return ENOTTY;
		}
	case POE_CMD_UNLOCK:
		if (arg->option == POE_OPT_OWNER) {
			pd->lock = 0;
			arg->status = POE_ST_DONE;
		} else
			arg->status = POE_ST_REFUSED;
		return 0;
	case POE_CMD_RAW_WRITE: {
		if (arg->len > POE_MSG_LEN) {
			arg->status = POE_ST_REFUSED;
			return EOVERFLOW;
		}
		int error = copyin((uvaddr_t)arg->buf, pd->req, arg->len);
		if (error != 0)
			return error;
		// Sent as given, without echo, checksum or state change, so a reply to it has to be
		// fetched with the raw read.
		error = m->write(pd, pd->req, arg->len);
		arg->status = error != 0 ? POE_ST_IO : POE_ST_DONE;
		return 0;
	}
	case POE_CMD_RAW_READ: {
		uint32_t len = arg->len > POE_MSG_LEN ? POE_MSG_LEN : arg->len;
		int error = m->read(pd, pd->reply, len);
		if (error != 0) {
			arg->status = POE_ST_IO;
			return 0;
		}
		arg->status = POE_ST_DONE;
		return copyout(pd->reply, (uvaddr_t)arg->buf, 15);
	}
	default:
		return ENOTTY;
	}
}

int poe_main(struct poe_methods *m, struct poe_ioc *arg)
{
	struct poe_dev *pd = nullptr;
	for (struct poe_dev *p = m->info; p != nullptr && p->id != POE_INFO_END; p++) {
		if (p->id == arg->id) {
			pd = p;
			break;
		}
	}
	if (pd == nullptr) {
		arg->status = POE_ST_REFUSED;
		return ENXIO;
	}
	// First use after a boot-time attach or a reset made there: the controller must show its
	// status message, with 0xff in byte 1, before it counts as idle. The device is grabbed because
	// this is a bus transfer like the others.
	if (pd->state == POE_STATE_UNKNOWN) {
		int error = poe_grab_dev(pd);
		if (error != 0) {
			log(LOG_ERR, "poe_main: error in getting the device\n");
			return error;
		}
		uint8_t ans[15];
		if (m->read(pd, ans, sizeof ans) != 0 || ans[1] != 0xff) {
			log(LOG_ERR, "poe device is not reset properly\n");
			pd->state = POE_STATE_FAILED;
		} else
			pd->state = POE_STATE_IDLE;
		poe_release_dev(pd);
	}
	// Filled before the lock and state checks, so even a caller turned away learns the state.
	arg->state = (uint8_t)pd->state;
	arg->status = POE_ST_DONE;
	if (arg->option == POE_OPT_SHARED && pd->lock) {
		arg->status = POE_ST_LOCKED;
		return 0;
	}
	// Answered without grabbing the device, so a state query does not block behind a long reset.
	if (arg->cmd == POE_CMD_STATE)
		return 0;
	int error = poe_grab_dev(pd);
	if (error != 0) {
		arg->status = POE_ST_REFUSED;
		log(LOG_ERR, "poe_main: error in getting the device\n");
		return error;
	}
	error = poe_run(m, pd, arg);
	poe_release_dev(pd);
	return error;
}

static int poe_ioctl(struct cdev *, u_long cmd, void *data, int, struct thread *td)
{
	if (!poe_attached)
		return ENXIO;
	if (td == nullptr || data == nullptr)
		return EFAULT;
	// The record is copied in and out whole: a command word of another
	// size or direction would leave it short.
	if (IOCPARM_LEN((uint32_t)cmd) != sizeof(struct poe_ioc) || ((uint32_t)cmd & IOC_INOUT) != IOC_INOUT)
		return EINVAL;
	return poe_main(&poe_func, static_cast<struct poe_ioc *>(data));
}

static int poe_open(struct cdev *, int, int, struct thread *) { return 0; }
static int poe_close(struct cdev *, int, int, struct thread *) { return 0; }
static int poe_rdwr(struct cdev *, struct uio *, int) { return ENODEV; }

static struct cdevsw poe_cdevsw = {
	.d_version = D_VERSION,
	.d_name = "poe",
	.d_open = poe_open,
	.d_close = poe_close,
	.d_read = poe_rdwr,
	.d_write = poe_rdwr,
	.d_ioctl = poe_ioctl,
};

static struct cdev *poe_cdev;
static struct mtx poe_mtx;

static int poe_probe(device_t dev)
{
	uintptr_t kind = 0;
	// The I2C bus tells what kind of child this is through ivar 0; other kinds are left for their
	// own drivers.
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &kind) != 0 || kind != (uintptr_t)I2C_KIND_POE)
		return ENXIO;
	device_set_desc(dev, "POE");
	return 0;
}

static int poe_attach(device_t)
{
	struct poe_methods *m = nullptr;
	for (int i = 0; poe_methods_table[i].re_type != 0; i++) {
		if (poe_methods_table[i].re_type == qzv_re_type) {
			m = poe_methods_table[i].methods;
			break;
		}
	}
	if (m == nullptr) {
		log(LOG_ERR, "poe_attach: re-types method failed\n");
		return ENODEV;
	}
	poe_func = *m;
	if (poe_cdev == nullptr)
		poe_cdev = make_dev(&poe_cdevsw, 0, 0, 0, 0600, "poe");
	mtx_init(&poe_mtx, "poe", nullptr, MTX_DEF);
	poe_attached = 1;
	// Attach still succeeds; poe_main finds no entry for any id and answers ENXIO.
	if (poe_func.info == nullptr) {
		log(LOG_ERR, "poe per device init failed\n");
		return 0;
	}
	for (struct poe_dev *pd = poe_func.info; pd->id != POE_INFO_END; pd++) {
		mtx_init(&pd->mtx, "poe_dev", nullptr, MTX_DEF);
		pd->state = POE_STATE_UNKNOWN;
		pd->grabbed = 0;
		pd->lock = 0;
		pd->last_echo = 0;
		pd->req_ms = 0;
		poe_func.init(pd);
		// A failed reset does not fail the attach: the controller is left in the failed state and
		// the node stays usable, so a user can issue another reset.
		if (poe_dev_reset(&poe_func, pd) != 0)
			log(LOG_ERR, "poe reset failed\n");
	}
	return 0;
}

static struct kobj_method_entry poe_methods_list[] = {
	KOBJMETHOD(device_probe, poe_probe),
	KOBJMETHOD(device_attach, poe_attach),
	KOBJMETHOD_END,
};
static driver_t poe_driver = {"poe", poe_methods_list, 0, nullptr, 0, nullptr};
static devclass_t poe_devclass;
DRIVER_MODULE(poe, i2c, poe_driver, poe_devclass, nullptr, nullptr);
