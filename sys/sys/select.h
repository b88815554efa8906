#ifndef _SYS_SELECT_H_
#define _SYS_SELECT_H_

// select: descriptor sets as bit arrays of 32-bit words, bit (fd mod 32)
// of word (fd / 32).
#include "sys/types.h"

struct thread;
struct timeval;

typedef uint32_t fd_mask;
inline constexpr int NFDBITS = 32;
inline constexpr int FD_SETSIZE = 1024;

struct fd_set {
	fd_mask fds_bits[(FD_SETSIZE + NFDBITS - 1) / NFDBITS];
};

static inline void FD_SET(int n, struct fd_set *p) { p->fds_bits[n / NFDBITS] |= (fd_mask)1 << (n % NFDBITS); }
static inline void FD_CLR(int n, struct fd_set *p) { p->fds_bits[n / NFDBITS] &= ~((fd_mask)1 << (n % NFDBITS)); }
static inline int FD_ISSET(int n, const struct fd_set *p)
{
	return (p->fds_bits[n / NFDBITS] & ((fd_mask)1 << (n % NFDBITS))) != 0;
}
static inline void FD_ZERO(struct fd_set *p)
{
	for (auto &w : p->fds_bits)
		w = 0;
}

// The sets are addresses in the given segment (UIO_USERSPACE or
// UIO_SYSSPACE; 0 for a set not given); abi_nfdbits is the bits per set
// word of the caller's ABI (select passes 32). tvp null waits without limit.
int kern_select(struct thread *td, int nd, uintptr_t fd_in, uintptr_t fd_ou, uintptr_t fd_ex, struct timeval *tvp,
    int abi_nfdbits, int seg);

struct select_args {
	register_t nd;
	uvaddr_t in;
	uvaddr_t ou;
	uvaddr_t ex;
	uvaddr_t tv;
};
int sys_select(struct thread *td, struct select_args *uap);

#endif
