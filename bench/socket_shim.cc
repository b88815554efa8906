// Kernel side of bench_socket: a connected pair of sockets of the test
// protocol family, and records moved through the socket layer's send and
// receive paths, behind names of their own.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "tests/sys/kern/ktest_proto.h"

// Room for a whole batch of records in the receive buffer.
static constexpr uint32_t BENCH_SOCKBUF = 128 * 1024;

static struct socket *bench_so[2];
static char bench_out[65536];
static char bench_in[65536];

static int bench_uio_send(struct socket *so, int len)
{
	struct iovec iov = { bench_out, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
}

static int bench_uio_recv(struct socket *so, int len, int *got)
{
	struct iovec iov = { bench_in, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread };
	int flags = 0;
	int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	*got = len - uio.uio_resid;
	return error;
}

extern "C" {
void kbench_socket_close(void);

// A connected pair of the type (SOCK_DGRAM: records with the sender's
// address; SOCK_SEQPACKET: records of a connection); 0 or the error.
int kbench_socket_pair(int type)
{
	kbench_socket_close();
	ktproto_sendspace = BENCH_SOCKBUF;
	ktproto_recvspace = BENCH_SOCKBUF;
	for (int i = 0; i < (int)sizeof(bench_out); i++)
		bench_out[i] = (char)(i * 7 + 1);
	return ktproto_pair(type, &bench_so[0], &bench_so[1]);
}

void kbench_socket_close(void)
{
	for (int i = 0; i < 2; i++) {
		if (bench_so[i] != nullptr)
			(void)soclose(bench_so[i]);
		bench_so[i] = nullptr;
	}
}

// count records of len bytes sent from the first socket, then received on
// the second; the number of records that came back whole and unchanged.
int kbench_socket_records(int count, int len)
{
	int ok = 0;
	for (int i = 0; i < count; i++)
		if (bench_uio_send(bench_so[0], len) != 0)
			return -1;
	for (int i = 0; i < count; i++) {
		int got = 0;
		if (bench_uio_recv(bench_so[1], len, &got) != 0)
			return -1;
		if (got == len && memcmp(bench_in, bench_out, (size_t)len) == 0)
			ok++;
	}
	return ok;
}
}
