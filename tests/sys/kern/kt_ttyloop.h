#ifndef _TESTS_SYS_KERN_KT_TTYLOOP_H_
#define _TESTS_SYS_KERN_KT_TTYLOOP_H_

// A loopback terminal for tests: a driver on the termios discipline whose
// "wire" is a buffer. What the discipline outputs is taken off the output
// queue into the buffer (unless the line is held, as a slow device would);
// what the test types goes to the discipline's receive entry. Its node
// /dev/ttyl<unit> is served by the terminal device entries.
#include "sys/conf.h"
#include "sys/tty.h"

struct ttyloop {
	struct tty *tp;
	struct cdev *dev;
	uint8_t wire[16384];
	int wired;            // bytes on the wire
	bool hold;            // output is not taken off the queue
	int modem;            // the line's signal word (DTR 0x1, carrier 0x20)
	int stops;            // calls of the stop hook with 0
};

// A new loopback line of the given unit (its own record, not open).
struct ttyloop *ttyloop_create(int unit);
// Types the bytes at the line, one received character each.
void ttyloop_type(struct ttyloop *l, const char *s, int n = -1);
// Takes what the output queue holds onto the wire (unless held).
void ttyloop_drain(struct ttyloop *l);
// The wire's bytes as a string, cleared afterwards.
int ttyloop_take(struct ttyloop *l, char *buf, int len);

#endif
