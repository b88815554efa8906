// Change lists of kevent against live objects: the process holds a queue,
// two pipes (one with bytes in it), a local socket pair and a second queue,
// and every input is one kevent call whose changes are the input's records
// (any filter, flags, ident and data, timers included), followed by reads,
// writes and closes the input's head asks for. Anything must come back as 0
// or an errno with at most the asked-for events; a crash, a panic or a
// sanitizer report is a finding. The process posts origin events about
// itself too (its origin knotes sit on a list apart from its process ones).
//
// Input: [nevents + origin post][ops] then 20-byte change records; the
// first record's fflags and data are the post's event bits and data.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/libkern.h"
#include "sys/pipe.h"
#include "sys/abi/origin_event.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

int fz_kq = -1, fz_kq2 = -1;
int fz_pipe[2][2] = {{-1, -1}, {-1, -1}};
int fz_sock[2] = {-1, -1};

int fz_new_kqueue()
{
	struct thread *td = curthread;
	if (sys_kqueue(td, nullptr) != 0)
		panic("fuzz_kevent: kqueue");
	return (int)td->td_retval[0];
}

// Nothing the target does may wait.
void fz_nonblock(int fd)
{
	if (kern_fcntl(curthread, fd, F_SETFL, O_NONBLOCK) != 0)
		panic("fuzz_kevent: fcntl");
}

void fz_new_pipe(int i)
{
	if (kern_pipe(curthread, fz_pipe[i]) != 0)
		panic("fuzz_kevent: pipe");
	fz_nonblock(fz_pipe[i][0]);
	fz_nonblock(fz_pipe[i][1]);
	(void)kern_write(curthread, fz_pipe[i][1], "bytes", 5);
}

void fz_new_socket(int i)
{
	struct thread *td = curthread;
	struct file *fp;
	struct socket *so;
	if (falloc(td, &fp, &fz_sock[i]) != 0 || socreate(PF_LOCAL, &so, SOCK_STREAM, 0, td->td_ucred, td) != 0)
		panic("fuzz_kevent: socket");
	fp->data = so;
	fp->flags = FREAD | FWRITE;
	fp->type = DTYPE_SOCKET;
	fp->ops = &socketops;
	fdrop(fp, td);
	fz_nonblock(fz_sock[i]);
}

void fz_setup()
{
	fz_kq = fz_new_kqueue();
	fz_kq2 = fz_new_kqueue();
	fz_new_pipe(0);
	fz_new_pipe(1);
	fz_new_socket(0);
	fz_new_socket(1);
	struct socket *a = (struct socket *)curthread->td_proc->p_fd->files[fz_sock[0]]->data;
	struct socket *b = (struct socket *)curthread->td_proc->p_fd->files[fz_sock[1]]->data;
	if (soconnect2(a, b) != 0)
		panic("fuzz_kevent: connect");
}

struct fz_lists {
	const uint8_t *changes;
	struct kevent *events;
	int moved;
};

int fz_copyin(void *arg, struct kevent *kevp, int count)
{
	auto *l = (struct fz_lists *)arg;
	memcpy(kevp, l->changes, (size_t)count * sizeof(*kevp));
	l->changes += (size_t)count * sizeof(*kevp);
	return 0;
}

int fz_copyout(void *arg, struct kevent *kevp, int count)
{
	auto *l = (struct fz_lists *)arg;
	memcpy(l->events + l->moved, kevp, (size_t)count * sizeof(*kevp));
	l->moved += count;
	return 0;
}

void fz_reopen_pipe(int i)
{
	(void)kern_close(curthread, fz_pipe[i][0]);
	(void)kern_close(curthread, fz_pipe[i][1]);
	fz_new_pipe(i);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_kq < 0)
		fz_setup();
	if (size < 2)
		return 0;
	int nevents = data[0] % 17;
	int ops = data[1];
	int nchanges = (int)((size - 2) / sizeof(struct kevent));
	if (nchanges > 64)
		nchanges = 64;
	struct kevent events[16 + 64];
	struct fz_lists l = {data + 2, events, 0};
	struct kevent_copyops k_ops = {&l, fz_copyout, fz_copyin};
	struct timespec zero = {0, 0};
	curthread->td_retval[0] = 0;
	int kq = (ops & 0x40) ? fz_kq2 : fz_kq;
	int error = kern_kevent(curthread, kq, nchanges, nevents, &k_ops, &zero);
	if (error < 0 || error > 200)
		panic("fuzz_kevent: result %d", error);
	int stored = (int)curthread->td_retval[0];
	if (error == 0 && (stored < 0 || stored > nevents || stored != l.moved))
		panic("fuzz_kevent: %d events for room for %d, %d moved", stored, nevents, l.moved);
	for (int i = 0; i < l.moved; i++)
		if (events[i].flags == EV_ERROR && (events[i].data <= 0 || events[i].data > 200))
			panic("fuzz_kevent: error record with %d", events[i].data);

	// What the objects do next.
	char buf[64];
	if (ops & 0x01)
		(void)kern_write(curthread, fz_pipe[0][1], "more", 4);
	if (ops & 0x02) {
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, -1, (int32_t)sizeof(buf), UIO_SYSSPACE, UIO_READ, curthread};
		(void)kern_readv(curthread, fz_pipe[0][0], &uio);
	}
	if (ops & 0x04)
		(void)kern_write(curthread, fz_sock[1], "s", 1);
	if (ops & 0x20) {
		struct iovec iov = {buf, sizeof(buf)};
		struct uio uio = {&iov, 1, -1, (int32_t)sizeof(buf), UIO_SYSSPACE, UIO_READ, curthread};
		(void)kern_readv(curthread, fz_sock[0], &uio);
	}
	if (ops & 0x08)
		fz_reopen_pipe((ops >> 4) & 1);
	if ((data[0] & 0x80) && nchanges > 0) {
		struct kevent first;
		memcpy(&first, data + 2, sizeof(first));
		struct origin_event ev = {(uint32_t)first.data, first.fflags};
		int e = origin_kevent_deliver(curthread->td_proc, &ev);
		if (e != 0 && (e != EINVAL || (first.fflags & ~ORIGIN_EVENT_MASK) == 0))
			panic("fuzz_kevent: origin post %d", e);
	}
	// Now and then the queue goes, and its knotes and timers with it.
	if (ops & 0x80) {
		(void)kern_close(curthread, kq);
		if (kq == fz_kq)
			fz_kq = fz_new_kqueue();
		else
			fz_kq2 = fz_new_kqueue();
	}
	return 0;
}
