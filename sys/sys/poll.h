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

#define POLL_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/poll.def"
#undef POLL_CONST

inline constexpr int POLLSTANDARD = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLRDBAND | POLLWRBAND | POLLERR |
    POLLHUP | POLLNVAL;

inline constexpr int INFTIM = -1;

// Kernel-internal: readable when data is there, whatever end of file says.
inline constexpr int POLLINIGNEOF = 0x2000;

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
