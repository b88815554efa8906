// Random input bytes under random termios settings through the termios
// discipline of a line whose driver takes output off the queue (or holds
// it, as a slow device would): received characters with error bits, reads
// and writes that never wait, settings, flushes, stops, starts and carrier
// changes. After every step the queues must stay within their limits, and
// after the input, once flushed, every block must be back in the pool. A
// crash, a panic or a sanitizer report is a finding.
//
// Input: a termios record (44 bytes), then records of 2 bytes: operation,
// value.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "fuzz/fuzz_tty_check.h"

namespace {

struct tty *ftp;
bool fuzz_hold;
int fuzz_modem = 0x20;

void fuzz_start(struct tty *tp)
{
	if (fuzz_hold || ISSET(tp->t_state, TS_TTSTOP))
		return;
	ndflush(&tp->t_outq, tp->t_outq.c_cc);
	ttwwakeup(tp);
}

void fuzz_stop(struct tty *, int) {}

int fuzz_modem_hook(struct tty *, int set, int clear)
{
	fuzz_modem = (fuzz_modem | set) & ~clear;
	return fuzz_modem;
}

void check(struct tty *tp) { fz_tty_check("fuzz_tty_input", tp); }

// Settings from the input: never a wait for drain (the output may be held)
// and never the delayed suspend, whose read sleeps a second.
void set_termios(struct tty *tp, const uint8_t *r)
{
	struct termios t;
	memcpy(&t, r, sizeof(t));
	t.c_cc[VDSUSP] = _POSIX_VDISABLE;
	(void)ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE);
}

int nb_read(struct tty *tp, int n)
{
	uint8_t buf[512];
	struct iovec iov = {buf, (uint32_t)n};
	struct uio uio = {&iov, 1, 0, n, UIO_SYSSPACE, UIO_READ, curthread};
	return ttyld_read(tp, &uio, IO_NDELAY);
}

int nb_write(struct tty *tp, const uint8_t *data, size_t size, int n)
{
	uint8_t buf[512];
	for (int i = 0; i < n; i++)
		buf[i] = size != 0 ? data[i % size] : (uint8_t)i;
	struct iovec iov = {buf, (uint32_t)n};
	struct uio uio = {&iov, 1, 0, n, UIO_SYSSPACE, UIO_WRITE, curthread};
	return ttyld_write(tp, &uio, IO_NDELAY);
}

void op(struct tty *tp, uint8_t o, uint8_t v, const uint8_t *data, size_t size)
{
	static const int errbits[4] = {0, TTY_PE, TTY_FE, TTY_BI};
	switch (o % 12) {
	case 0: case 1: case 2: case 3: case 4: case 5:
		ttyld_rint(tp, v);
		break;
	case 6:
		ttyld_rint(tp, v | errbits[(o >> 4) & 3] | ((o & 0x80) ? TTY_OE : 0));
		break;
	case 7:
		nb_read(tp, 1 + v * 2);
		break;
	case 8:
		nb_write(tp, data, size, 1 + v * 2);
		break;
	case 9: {
		// One field of the current settings changed.
		struct termios t = tp->t_termios;
		uint32_t bit = 1u << (v & 31);
		switch ((v >> 5) & 3) {
		case 0: t.c_iflag ^= bit; break;
		case 1: t.c_oflag ^= bit; break;
		case 2: t.c_cflag ^= bit; break;
		case 3: t.c_lflag ^= bit; break;
		}
		t.c_cc[VDSUSP] = _POSIX_VDISABLE;
		(void)ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE);
		break;
	}
	case 10:
		switch (v % 6) {
		case 0: fuzz_hold = !fuzz_hold; ttstart(tp); break;
		case 1: ttyflush(tp, 1 + (v >> 3) % 3); break;
		case 2: (void)ttioctl(tp, TIOCSTOP, nullptr, 0); break;
		case 3: (void)ttioctl(tp, TIOCSTART, nullptr, 0); break;
		case 4: ttyld_modem(tp, (v >> 3) & 1); break;
		case 5: { int n; (void)ttioctl(tp, FIONREAD, &n, 0); break; }
		}
		break;
	case 11: {
		// A control character set to the value.
		struct termios t = tp->t_termios;
		t.c_cc[(o >> 4) % VSTATUS] = v;
		t.c_cc[VDSUSP] = _POSIX_VDISABLE;
		(void)ttioctl(tp, TIOCSETA, &t, FREAD | FWRITE);
		break;
	}
	}
	check(tp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	mtx_lock(&Giant);
	if (ftp == nullptr) {
		ftp = ttyalloc();
		ftp->t_oproc = fuzz_start;
		ftp->t_stop = fuzz_stop;
		ftp->t_modem = fuzz_modem_hook;
	}
	struct tty *tp = ftp;
	// A fresh open line for every input.
	ttyinitmode(tp, 1, 0);
	tp->t_termios.c_cflag |= CLOCAL;
	fuzz_hold = false;
	tty_open(nullptr, tp);
	ttyld_modem(tp, 1);
	if (size >= sizeof(struct termios)) {
		set_termios(tp, data);
		data += sizeof(struct termios);
		size -= sizeof(struct termios);
	}
	const uint8_t *all = data;
	size_t allsize = size;
	for (size_t at = 0; at + 2 <= size; at += 2)
		op(tp, data[at], data[at + 1], all, allsize);
	tty_close(tp);
	check(tp);
	fz_tty_check_pool("fuzz_tty_input");
	mtx_unlock(&Giant);
	return 0;
}
