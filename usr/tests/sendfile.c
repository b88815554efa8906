// sendfile(2) from a file on the root to a local stream socket: the file's
// bytes from an offset, a count or to the end, with headers before and
// trailers after and the total in the sent-bytes word; only headers and
// trailers past the end; a full buffer of a non-blocking socket (EAGAIN,
// EPIPE once sending is shut down); the descriptors it refuses. A line a
// check, "sendfile: ok" at the end.
#include "sockets.h"

#define D "/tmp/sendfile"
enum { FILE_SIZE = 10000 };

struct hdtr_u {
	struct iovec_u *headers;
	int hcount;
	struct iovec_u *trailers;
	int tcount;
};

int __sys_sendfile(int fd, int s, int64_t offset, size_t nbytes, struct hdtr_u *hdtr, int64_t *sbytes, int flags);

static uint8_t pattern(int i) { return (uint8_t)(i * 7 + 3); }

static uint8_t buf[16384];

// Reads exactly n bytes from fd into buf; 1 when they came.
static int read_all(int fd, int n)
{
	int got = 0;
	while (got < n) {
		int r = __sys_read(fd, buf + got, (size_t)(n - got));
		if (r <= 0)
			return 0;
		got += r;
	}
	return 1;
}

static int file_bytes_at(int at, int from, int n)
{
	for (int i = 0; i < n; i++)
		if (buf[at + i] != pattern(from + i))
			return 0;
	return 1;
}

static void pair(int *sv) { check(__sys_socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0, "a stream pair"); }

int main(void)
{
	say("sendfile: start");
	if (fresh_dir(D) != 0)
		return checks_done("sendfile");
	int f = __sys_open(D "/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	for (int i = 0; i < FILE_SIZE; i++)
		buf[i] = pattern(i);
	check(f >= 0 && __sys_write(f, buf, FILE_SIZE) == FILE_SIZE, "a file of 10000 bytes");
	int sv[2];
	pair(sv);

	// 5000 bytes from offset 100: the rest of the first page and part of
	// the second
	int64_t sent = -1;
	check(__sys_sendfile(f, sv[0], 100, 5000, NULL, &sent, 0) == 0 && sent == 5000, "offset 100, 5000 bytes: sent");
	check(read_all(sv[1], 5000) && file_bytes_at(0, 100, 5000), "the file's bytes from 100 arrive");

	// a count of 0: to the end, headers first and trailers after
	static char h1[] = "HEAD", h2[] = "ER:", t1[] = ":TRAILER";
	struct iovec_u hv[2] = {{h1, 4}, {h2, 3}}, tv[1] = {{t1, 8}};
	struct hdtr_u ht = {hv, 2, tv, 1};
	sent = -1;
	check(__sys_sendfile(f, sv[0], 9000, 0, &ht, &sent, 0) == 0 && sent == 7 + 1000 + 8,
	    "headers, the rest from 9000 and trailers: sent counts all");
	check(read_all(sv[1], 1015) && memcmp(buf, "HEADER:", 7) == 0 && file_bytes_at(7, 9000, 1000) &&
		memcmp(buf + 1007, ":TRAILER", 8) == 0,
	    "they arrive in order");

	// an offset at the end: headers and trailers alone
	sent = -1;
	check(__sys_sendfile(f, sv[0], FILE_SIZE, 0, &ht, &sent, 0) == 0 && sent == 15, "at the end: headers and trailers");
	check(read_all(sv[1], 15) && memcmp(buf, "HEADER::TRAILER", 15) == 0, "they arrive");

	// the whole file, the sent-bytes word not asked for
	check(__sys_sendfile(f, sv[0], 0, 0, NULL, NULL, 0) == 0 && read_all(sv[1], FILE_SIZE) &&
		file_bytes_at(0, 0, FILE_SIZE),
	    "the whole file");

	errno = 0;
	check(__sys_sendfile(f, sv[0], -1, 10, NULL, NULL, 0) == -1 && errno == EINVAL, "a negative offset: EINVAL");
	int d = __sys_socket(AF_LOCAL, SOCK_DGRAM, 0);
	errno = 0;
	check(__sys_sendfile(f, d, 0, 10, NULL, NULL, 0) == -1 && errno == EINVAL, "a datagram socket: EINVAL");
	__sys_close(d);
	int u = __sys_socket(AF_LOCAL, SOCK_STREAM, 0);
	errno = 0;
	check(__sys_sendfile(f, u, 0, 10, NULL, NULL, 0) == -1 && errno == ENOTCONN, "unconnected: ENOTCONN");
	__sys_close(u);
	errno = 0;
	check(__sys_sendfile(sv[1], sv[0], 0, 10, NULL, NULL, 0) == -1 && errno == EINVAL, "a socket to send: EINVAL");
	errno = 0;
	check(__sys_sendfile(f, f, 0, 10, NULL, NULL, 0) == -1 && errno == ENOTSOCK, "to a file: ENOTSOCK");
	errno = 0;
	check(__sys_sendfile(99, sv[0], 0, 10, NULL, NULL, 0) == -1 && errno == EBADF, "a closed descriptor: EBADF");
	int wo = __sys_open(D "/f", O_WRONLY, 0);
	errno = 0;
	check(__sys_sendfile(wo, sv[0], 0, 10, NULL, NULL, 0) == -1 && errno == EBADF, "a file not open to read: EBADF");
	__sys_close(wo);

	// non-blocking with the buffer full: EAGAIN, nothing counted; shut
	// down: EPIPE
	check(__sys_fcntl(sv[0], F_SETFL, O_NONBLOCK) == 0, "the sender non-blocking");
	int fill = 0;
	while (fill < (1 << 22) && __sys_write(sv[0], buf, 1024) == 1024)
		fill += 1024;
	sent = -1;
	errno = 0;
	check(__sys_sendfile(f, sv[0], 0, 10, NULL, &sent, 0) == -1 && errno == EAGAIN && sent == 0,
	    "its buffer full: EAGAIN, 0 sent");
	check(__sys_shutdown(sv[0], SHUT_WR) == 0, "its sending shut down");
	errno = 0;
	check(__sys_sendfile(f, sv[0], 0, 10, NULL, NULL, 0) == -1 && errno == EPIPE, "then EPIPE");
	__sys_close(sv[0]);
	__sys_close(sv[1]);
	__sys_close(f);
	return checks_done("sendfile");
}
