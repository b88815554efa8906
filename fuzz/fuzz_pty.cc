// A pseudo-terminal pair driven at both ends: writes and reads that never
// wait on the master and the slave, the master's and the slave's requests
// (packet and user-control modes, signals, stops, flushes, settings),
// polls, and either side closed and opened again. After every step the
// slave's queues must stay within their limits; after the input, with
// both sides closed, every block must be back in the pool. A crash, a
// panic or a sanitizer report is a finding.
//
// Input: records of 3 bytes: operation, value, length.
#include "sys/conf.h"
#include "tests/sys/kern/kt_devopen.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "fuzz/fuzz_tty_check.h"

namespace {

constexpr const char *WHO = "fuzz_pty";
int fz_fd[2] = {-1, -1};   // master, slave
const char *const fz_name[2] = {"ptyP3", "ttyP3"};

struct cdev *fz_dev(int side)
{
	if (fz_fd[side] < 0)
		return nullptr;
	return (struct cdev *)curthread->td_proc->p_fd->files[fz_fd[side]]->data;
}

void fz_open(int side)
{
	if (fz_fd[side] >= 0)
		return;
	int fd;
	if (kt_devopen(curthread, fz_name[side], FREAD | FWRITE | FNONBLOCK, &fd) == 0)
		fz_fd[side] = fd;
}

void fz_close(int side)
{
	if (fz_fd[side] < 0)
		return;
	(void)kern_close(curthread, fz_fd[side]);
	fz_fd[side] = -1;
}

int fz_rdwr(struct cdev *dev, enum uio_rw rw, const uint8_t *data, size_t size, int n)
{
	uint8_t buf[1024];
	if (rw == UIO_WRITE)
		for (int i = 0; i < n; i++)
			buf[i] = size != 0 ? data[i % size] : (uint8_t)i;
	struct iovec iov = {buf, (uint32_t)n};
	struct uio uio = {&iov, 1, 0, n, UIO_SYSSPACE, rw, curthread};
	return rw == UIO_READ ? dev->si_devsw->d_read(dev, &uio, IO_NDELAY)
	                      : dev->si_devsw->d_write(dev, &uio, IO_NDELAY);
}

// One request on a side; requests that wait for output to drain or need
// a session are left out.
void fz_ioctl(struct cdev *dev, struct tty *tp, uint8_t v, uint8_t len)
{
	int arg = len & 1;
	struct termios t = tp->t_termios;
	uint32_t bit = 1u << (len & 31);
	switch (v % 12) {
	case 0: (void)dev->si_devsw->d_ioctl(dev, TIOCPKT, &arg, FREAD | FWRITE, curthread); return;
	case 1: (void)dev->si_devsw->d_ioctl(dev, TIOCUCNTL, &arg, FREAD | FWRITE, curthread); return;
	case 2: arg = len % 40; (void)dev->si_devsw->d_ioctl(dev, TIOCSIG, &arg, FREAD | FWRITE, curthread); return;
	case 3: (void)dev->si_devsw->d_ioctl(dev, TIOCSTOP, &arg, FREAD | FWRITE, curthread); return;
	case 4: (void)dev->si_devsw->d_ioctl(dev, TIOCSTART, &arg, FREAD | FWRITE, curthread); return;
	case 5: arg = len % 4; (void)dev->si_devsw->d_ioctl(dev, TIOCFLUSH, &arg, FREAD | FWRITE, curthread); return;
	case 6: (void)dev->si_devsw->d_ioctl(dev, TIOCEXT, &arg, FREAD | FWRITE, curthread); return;
	case 7: (void)dev->si_devsw->d_ioctl(dev, (u_long)UIOCCMD_BASE + len, &arg, FREAD | FWRITE, curthread); return;
	case 8: (void)dev->si_devsw->d_ioctl(dev, TIOCGPGRP, &arg, FREAD | FWRITE, curthread); return;
	case 9:
		switch ((len >> 5) & 3) {
		case 0: t.c_iflag ^= bit; break;
		case 1: t.c_oflag ^= bit; break;
		case 2: t.c_cflag ^= bit; break;
		case 3: t.c_lflag ^= bit; break;
		}
		break;
	case 10: t.c_cc[len % VSTATUS] = (uint8_t)(len * 7); break;
	case 11: (void)dev->si_devsw->d_ioctl(dev, FIONREAD, &arg, FREAD | FWRITE, curthread); return;
	}
	// The delayed suspend's read would sleep a second.
	t.c_cc[VDSUSP] = _POSIX_VDISABLE;
	(void)dev->si_devsw->d_ioctl(dev, TIOCSETA, &t, FREAD | FWRITE, curthread);
}

void fz_op(struct tty *tp, uint8_t o, uint8_t v, uint8_t len, const uint8_t *data, size_t size)
{
	int side = (o >> 7) & 1;
	if ((o & 0x7f) % 6 == 5) {
		// Close or open one side.
		if (fz_fd[side] >= 0)
			fz_close(side);
		else
			fz_open(side);
		return;
	}
	struct cdev *dev = fz_dev(side);
	if (dev == nullptr)
		return;
	mtx_lock(&Giant);
	switch ((o & 0x7f) % 6) {
	case 0: case 1:
		(void)fz_rdwr(dev, UIO_WRITE, data, size, 1 + len * 4);
		break;
	case 2:
		(void)fz_rdwr(dev, UIO_READ, nullptr, 0, 1 + len * 4);
		break;
	case 3:
		fz_ioctl(dev, tp, v, len);
		break;
	case 4:
		(void)dev->si_devsw->d_poll(dev, POLLIN | POLLOUT | POLLRDNORM | POLLHUP, curthread);
		break;
	}
	fz_tty_check(WHO, tp);
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	fz_open(0);
	fz_open(1);
	struct cdev *m = fz_dev(0);
	if (m == nullptr || fz_fd[1] < 0)
		panic("%s: the pair does not open", WHO);
	struct tty *tp = (struct tty *)m->si_drv1;
	for (size_t at = 0; at + 3 <= size; at += 3)
		fz_op(tp, data[at], data[at + 1], data[at + 2], data, size);
	fz_close(1);
	fz_close(0);
	mtx_lock(&Giant);
	fz_tty_check(WHO, tp);
	mtx_unlock(&Giant);
	fz_tty_check_pool(WHO);
	return 0;
}
