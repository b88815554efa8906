// The PoE manager's ioctl record as a program hands it to /dev/poe: each
// input is a few 20-byte records given to the node's handler one after
// another (its state carries over within the input), against the board's
// simulated controller. Whatever the fields hold, the answer is 0 or an
// errno, the status byte is one of the five or untouched, the controller's
// state is a known one and never "reset in progress" afterwards, and no
// call leaves it grabbed. User buffers are whatever address the record
// names: the copies must refuse the bad ones.
//
// Input: ([flags][20 record bytes])... at most eight records; bit 0 of the
//   flags names the real controller, bit 1 shortens its resets.
#include "sys/boarddev.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/dev/poe/poe.h"
#include "sys/dev/rstdev/rstdev.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

constexpr size_t REC = sizeof(struct poe_ioc);
constexpr int MAX_STEPS = 8;

struct poe_dev fz_devs[2];
bool fz_short_reset;

int fz_read(struct poe_dev *pd, uint8_t *buf, uint32_t len)
{
	return i2c_dev_access(I2C_OP_READ, (int)pd->id, buf, (int)len);
}

int fz_write(struct poe_dev *pd, const uint8_t *buf, uint32_t len)
{
	return i2c_dev_access(I2C_OP_WRITE, (int)pd->id, const_cast<uint8_t *>(buf), (int)len);
}

int fz_init(struct poe_dev *) { return 0; }

// The controller's reset line as the board's reset does it, with the
// waits cut short now and then.
int fz_reset(struct poe_dev *pd)
{
	dalvix_reset(pd->rst_type, RSTDEV_OP_ASSERT, nullptr);
	pause("fzpoer", 1);
	dalvix_reset(pd->rst_type, RSTDEV_OP_RELEASE, nullptr);
	pause("fzpoer", fz_short_reset ? 1 : hz);
	uint8_t ans[15];
	if (fz_read(pd, ans, sizeof ans) == 0 && ans[1] == 0xff) {
		pd->state = POE_STATE_UNKNOWN;
		return 0;
	}
	pd->state = POE_STATE_FAILED;
	return ENXIO;
}

struct poe_methods fz_methods = {nullptr, fz_devs, "fuzz", fz_init, fz_read, fz_write, fz_reset};

bool fz_ready;

void fz_setup(void)
{
	memset(fz_devs, 0, sizeof fz_devs);
	fz_devs[0].id = POE_ZT11_ID;
	fz_devs[0].rst_type = 0x37;
	mtx_init(&fz_devs[0].mtx, "poe_dev", nullptr, MTX_DEF);
	fz_devs[1].id = POE_INFO_END;
	fz_ready = true;
}

bool known_status(uint8_t s) { return s >= POE_ST_DONE && s <= POE_ST_IO; }

bool known_state(uint32_t s)
{
	return s == POE_STATE_UNKNOWN || s == POE_STATE_FAILED || s == POE_STATE_IDLE || s == POE_STATE_PENDING;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	for (int step = 0; step < MAX_STEPS && size > 0; step++) {
		uint8_t flags = data[0];
		data++, size--;
		struct poe_ioc rec;
		bzero(&rec, REC);
		size_t n = size < REC ? size : REC;
		memcpy(&rec, data, n);
		data += n, size -= n;
		if (flags & 1)
			rec.id = POE_ZT11_ID;
		fz_short_reset = (flags & 2) != 0;
		uint8_t status_before = 0x5a;
		rec.status = status_before;
		int error = poe_main(&fz_methods, &rec);
		if (error < 0)
			panic("fuzz_poe_ioc: command %#x answered %d", rec.cmd, error);
		if (rec.status != status_before && !known_status(rec.status))
			panic("fuzz_poe_ioc: status %#x", rec.status);
		struct poe_dev *pd = &fz_devs[0];
		if (pd->grabbed)
			panic("fuzz_poe_ioc: command %#x left the controller grabbed", rec.cmd);
		if (!known_state(pd->state))
			panic("fuzz_poe_ioc: command %#x left state %#x", rec.cmd, pd->state);
		if (pd->last_echo == 0xff)
			panic("fuzz_poe_ioc: echo 0xff handed out");
	}
	return 0;
}
