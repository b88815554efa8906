#ifndef _SYS_POLL_H_
#define _SYS_POLL_H_

// poll: the per-descriptor request record and the event bits.
#include "sys/types.h"

// 8 bytes at the user: descriptor, requested events, returned events.
struct pollfd {
	int32_t fd;
	int16_t events;
	int16_t revents;
};
inline constexpr size_t POLLFD32_SIZE = 8;

inline constexpr int POLLIN = 0x0001;
inline constexpr int POLLPRI = 0x0002;
inline constexpr int POLLOUT = 0x0004;
inline constexpr int POLLRDNORM = 0x0040;
inline constexpr int POLLWRNORM = POLLOUT;
inline constexpr int POLLRDBAND = 0x0080;
inline constexpr int POLLWRBAND = 0x0100;
inline constexpr int POLLEXTEND = 0x0200;
inline constexpr int POLLATTRIB = 0x0400;
inline constexpr int POLLNLINK = 0x0800;
inline constexpr int POLLWRITE = 0x1000;
// Returned only.
inline constexpr int POLLERR = 0x0008;
inline constexpr int POLLHUP = 0x0010;
inline constexpr int POLLNVAL = 0x0020;

inline constexpr int POLLSTANDARD = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND | POLLWRBAND | POLLERR |
    POLLHUP | POLLNVAL;

inline constexpr int INFTIM = -1;

// Without a system-call vector entry for more, poll refuses more entries
// than this unless the descriptor limit allows them.
inline constexpr u_int POLL_NFDS_FLOOR = 1024;

struct thread;

// fds: the 8-byte entries at an address in the given segment (UIO_USERSPACE
// or UIO_SYSSPACE); timeout in milliseconds, INFTIM without limit. The
// number of entries with returned events goes to td->td_retval[0].
int kern_poll(struct thread *td, uintptr_t fds, u_int nfds, int timeout, int seg);

struct poll_args {
	uvaddr_t fds;
	u_int nfds;
	register_t timeout;
};
struct openbsd_poll_args {
	uvaddr_t fds;
	u_int nfds;
	register_t timeout;
};
int sys_poll(struct thread *td, struct poll_args *uap);
int sys_openbsd_poll(struct thread *td, struct openbsd_poll_args *uap);

#endif
