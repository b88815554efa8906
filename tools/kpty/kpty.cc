// build/tools/kpty: joins the host terminal to a pseudo-terminal master of
// a running kernel through the system-call bridge. What is typed goes to
// the master as it is (the host terminal in raw mode), what the master
// gives comes out; the kernel's line discipline on the slave does the
// editing, echo and signals.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

using libsyscall::arg;

void usage(FILE *f)
{
	fprintf(f, "usage: kpty [--socket PATH] [--packet] [ptyXY]\n"
		   "  Opens the master /dev/ptyXY (the first free one without a name) and\n"
		   "  relays the host terminal to it until the input ends or the master goes.\n"
		   "  --packet: the master in packet mode; each control byte it gives is\n"
		   "  shown as \"kpty: packet 0xNN, N bytes\".\n");
}

struct termios saved;
bool raw_set;

void restore_terminal()
{
	if (raw_set)
		tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
	raw_set = false;
}

// The host terminal passes every byte: ^C and friends are the kernel's.
void set_raw()
{
	if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
		return;
	struct termios t = saved;
	cfmakeraw(&t);
	if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0)
		raw_set = true;
}

int open_master(libsyscall::conn &k, const std::string &name, uint32_t *fd)
{
	std::string path = "/dev/" + name;
	libsyscall::result r = k.call(sysabi::CALL_open, {arg::in(path.c_str(), (uint32_t)path.size() + 1),
		arg::value_of(sysabi::SYS_O_RDWR | sysabi::SYS_O_NONBLOCK), arg::value_of(0)});
	if (r.error == 0)
		*fd = r.rv0;
	return r.error;
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= (size_t)w;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	std::string path = libsyscall::default_socket_path();
	std::string name;
	bool packet = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		int sock = libsyscall::socket_option(argc, argv, &i, path);
		if (sock < 0) {
			usage(stderr);
			return 2;
		}
		if (sock > 0)
			continue;
		if (a == "--help" || a == "-h") {
			usage(stdout);
			return 0;
		}
		if (a == "--packet") {
			packet = true;
			continue;
		}
		if (a.size() != 5 || a.compare(0, 3, "pty") != 0 || !name.empty()) {
			usage(stderr);
			return 2;
		}
		name = a;
	}
	libsyscall::conn k;
	std::string err;
	if (!k.connect(path, err)) {
		fprintf(stderr, "kpty: cannot reach the kernel: %s\n", err.c_str());
		return 1;
	}
	uint32_t fd = ~0u;
	int error = 0;
	if (!name.empty()) {
		error = open_master(k, name, &fd);
	} else {
		// A master in use answers EIO: the next name is tried.
		static const char letters[] = "pqrsPQRS", units[] = "0123456789abcdefghijklmnopqrstuv";
		error = libsyscall::SYS_ENOENT;
		for (const char *x = letters; *x != '\0' && fd == ~0u; x++)
			for (const char *y = units; *y != '\0' && fd == ~0u; y++) {
				name = std::string("pty") + *x + *y;
				error = open_master(k, name, &fd);
			}
	}
	if (error != 0) {
		fprintf(stderr, "kpty: /dev/%s: %s\n", name.c_str(), libsyscall::error_text(error).c_str());
		return 1;
	}
	if (packet) {
		uint8_t on[4];
		le32enc(on, 1);
		libsyscall::result r =
		    k.call(sysabi::CALL_ioctl, {arg::value_of(fd), arg::value_of(sysabi::SYS_TIOCPKT), arg::in(on, 4)});
		if (r.error != 0) {
			fprintf(stderr, "kpty: TIOCPKT: %s\n", libsyscall::error_text(r.error).c_str());
			return 1;
		}
	}
	signal(SIGPIPE, SIG_IGN);
	set_raw();
	atexit(restore_terminal);
	std::string slave = "tty" + name.substr(3);
	fprintf(stderr, "kpty: /dev/%s\r\n", slave.c_str());

	char buf[1024];
	bool input_open = true;
	int drain = 0;
	for (;;) {
		struct pollfd p = {STDIN_FILENO, POLLIN, 0};
		if (input_open && poll(&p, 1, 10) > 0) {
			ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
			if (n <= 0) {
				input_open = false;
			} else {
				// The master takes what it can; the rest waits for the
				// slave to read.
				for (ssize_t off = 0; off < n;) {
					libsyscall::result r = k.call(sysabi::CALL_write, {arg::value_of(fd),
						arg::in(buf + off, (uint32_t)(n - off)), arg::value_of((uint32_t)(n - off))});
					if (r.error == 0)
						off += r.rv0;
					else if (r.error != libsyscall::SYS_EAGAIN) {
						fprintf(stderr, "kpty: write: %s\r\n", libsyscall::error_text(r.error).c_str());
						return 1;
					}
					if (r.error != 0 || r.rv0 == 0)
						usleep(1000);
				}
			}
		} else if (!input_open) {
			// The input ended: what the kernel still has comes out first.
			if (++drain > 20)
				break;
			usleep(10000);
		}
		for (;;) {
			libsyscall::result r =
			    k.call(sysabi::CALL_read, {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
			if (r.error == libsyscall::SYS_EAGAIN || (r.error == 0 && r.rv0 == 0))
				break;
			if (r.error != 0) {
				fprintf(stderr, "kpty: read: %s\r\n", libsyscall::error_text(r.error).c_str());
				return 1;
			}
			const char *data = buf;
			size_t n = r.rv0;
			if (packet && n > 0) {
				// A data read starts with a 0 byte, a control read is the
				// control byte (and a termios record behind TIOCPKT_IOCTL).
				if (buf[0] != 0) {
					fprintf(stderr, "kpty: packet 0x%02x, %zu bytes\r\n", (unsigned)(uint8_t)buf[0], n);
					n = 0;
				} else {
					data++;
					n--;
				}
			}
			if (!write_all(STDOUT_FILENO, data, n))
				return 1;
			drain = 0;
		}
	}
	return 0;
}
