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
static struct socket *bench_local[2];
static char bench_out[65536];
static char bench_in[65536];

static int bench_uio_send(struct socket *so, int len)
{
	struct iovec iov = { bench_out, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
}

static int bench_uio_recv_at(struct socket *so, char *to, int len, int *got)
{
	struct iovec iov = { to, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread };
	int flags = 0;
	int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	*got = len - uio.uio_resid;
	return error;
}

static int bench_uio_recv(struct socket *so, int len, int *got) { return bench_uio_recv_at(so, bench_in, len, got); }

static int bench_uio_send_at(struct socket *so, const char *from, int len)
{
	struct iovec iov = { const_cast<char *>(from), (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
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

void kbench_local_close(void)
{
	for (int i = 0; i < 2; i++) {
		if (bench_local[i] != nullptr)
			(void)soclose(bench_local[i]);
		bench_local[i] = nullptr;
	}
}

// A connected local-domain stream pair with the family's own buffer sizes.
int kbench_local_pair(void)
{
	kbench_local_close();
	for (int i = 0; i < (int)sizeof(bench_out); i++)
		bench_out[i] = (char)(i * 7 + 1);
	for (int i = 0; i < 2; i++) {
		int error = socreate(AF_LOCAL, &bench_local[i], SOCK_STREAM, 0, curthread->td_ucred, curthread);
		if (error != 0)
			return error;
	}
	return soconnect2(bench_local[0], bench_local[1]);
}

// total bytes through the pair, chunk bytes sent and then read at a time;
// 1 when they all came back in order.
int kbench_local_transfer(int total, int chunk)
{
	for (int off = 0; off < total; off += chunk) {
		int n = total - off < chunk ? total - off : chunk;
		if (bench_uio_send_at(bench_local[0], bench_out + off, n) != 0)
			return 0;
		for (int got = 0; got < n;) {
			int g = 0;
			if (bench_uio_recv_at(bench_local[1], bench_in + off + got, n - got, &g) != 0 || g == 0)
				return 0;
			got += g;
		}
	}
	return memcmp(bench_in, bench_out, (size_t)total) == 0;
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
