// The timed job of the pseudo-terminal benchmark (bench/pty_bench.cc): a
// pair in raw mode, STREAM bytes typed at the master and read on the
// slave, then written on the slave and read at the master, 4 KB at a
// time: "ptybench: raw to the slave BYTES bytes in NS ns", the same "to
// the master", or "ptybench: failed ...".
#include "termios.h"

enum { STREAM = 16 << 20, CHUNK = 4096 };

static uint8_t out[CHUNK], in[CHUNK];

// One direction: every byte written on from comes back on to, in order.
static int stream(int from, int to)
{
	uint32_t sent = 0, got = 0;
	while (got < STREAM) {
		if (sent < STREAM && sent - got < CHUNK) {
			uint32_t at = sent % CHUNK;
			int n = __sys_write(from, out + at, CHUNK - at);
			if (n > 0)
				sent += (uint32_t)n;
			else if (errno != EAGAIN)
				return -1;
		}
		int r = __sys_read(to, in, CHUNK);
		if (r > 0) {
			// The first and last byte of each read: a lost or doubled
			// byte shifts both.
			if (in[0] != out[got % CHUNK] || in[r - 1] != out[(got + (uint32_t)r - 1) % CHUNK])
				return -1;
			got += (uint32_t)r;
		} else if (r == 0 || errno != EAGAIN)
			return -1;
	}
	return 0;
}

int main(void)
{
	for (int i = 0; i < CHUNK; i++)
		out[i] = (uint8_t)(i * 7);
	int m = __sys_open("/dev/ptyp0", O_RDWR | O_NONBLOCK);
	int s = m >= 0 ? __sys_open("/dev/ttyp0", O_RDWR | O_NONBLOCK) : -1;
	struct kterm t;
	if (s < 0 || __sys_ioctl(s, TIOCGETA, &t) != 0) {
		say("ptybench: failed to open the pair");
		return 1;
	}
	t.iflag = t.oflag = t.lflag = 0;
	t.cc[VMIN] = 1;
	t.cc[VTIME] = 0;
	t.ispeed = t.ospeed = 115200;
	if (__sys_ioctl(s, TIOCSETA, &t) != 0) {
		say("ptybench: failed to set raw mode");
		return 1;
	}
	uint64_t t0 = now_ns();
	if (stream(m, s) != 0) {
		say("ptybench: failed stream to the slave");
		return 1;
	}
	uint64_t t1 = now_ns();
	if (stream(s, m) != 0) {
		say("ptybench: failed stream to the master");
		return 1;
	}
	uint64_t t2 = now_ns();
	say("ptybench: raw to the slave %u bytes in %llu ns", (unsigned)STREAM, (unsigned long long)(t1 - t0));
	say("ptybench: raw to the master %u bytes in %llu ns", (unsigned)STREAM, (unsigned long long)(t2 - t1));
	return 0;
}
