#ifndef _DEV_POE_POE_H_
#define _DEV_POE_POE_H_

// The Power over Ethernet manager's node "poe": fixed 15-byte messages
// with an echo number and a checksum, one command at a time per controller.
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/types.h"

inline constexpr uint32_t POE_INFO_END = 0xbad;
inline constexpr uint32_t POE_STATE_UNKNOWN = 0, POE_STATE_FAILED = 1, POE_STATE_BUSY = 4, POE_STATE_RESET = 0xe3;

// A controller message: key, echo, data, checksum (high byte first).
struct poe_msg {
	uint8_t key;
	uint8_t echo;
	uint8_t data[11];
	uint8_t sum_hi, sum_lo;
};
static_assert(sizeof(struct poe_msg) == 15);

// The ioctl's argument record.
struct poe_ioc {
	uint32_t id;
	uint8_t cmd;
	uint8_t pad0;
	uint16_t reserved;
	uint8_t option;
	uint8_t pad1[3];
	uint32_t buf;          // user address
	uint8_t len;
	uint8_t status;
	uint8_t state;
	uint8_t pad2;
};
static_assert(sizeof(struct poe_ioc) == 20);
static_assert(__builtin_offsetof(struct poe_ioc, buf) == 12 && __builtin_offsetof(struct poe_ioc, len) == 16);

struct poe_dev {
	uint8_t last_echo;
	uint32_t id;             // logical id in the board's I2C list
	uint32_t rst_type;       // its reset line (rstdev device type)
	int wchan;
	struct mtx mtx;
	uint32_t state;
	int grabbed;
	uint32_t lock;           // the exclusive-use lock
	uint8_t reply[15];
	uint8_t req[15];
	uint64_t req_ms;         // millisecond of the second of the last request
};

struct poe_methods {
	void *reserved;
	struct poe_dev *info;
	const char *name;
	int (*init)(struct poe_dev *);
	int (*read)(struct poe_dev *, uint8_t *, uint32_t);
	int (*write)(struct poe_dev *, const uint8_t *, uint32_t);
	int (*reset)(struct poe_dev *);
};

// The checksum of a message's first 13 bytes.
uint16_t poe_checksum(const uint8_t *m);
// The next echo number after last (1-254).
uint8_t poe_next_echo(uint8_t last);
// One ioctl on the controllers of methods m (the node's handler, also the
// fuzz target's entry).
int poe_main(struct poe_methods *m, struct poe_ioc *arg);

#endif
