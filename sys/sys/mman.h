#ifndef _SYS_MMAN_H_
#define _SYS_MMAN_H_

// The memory-mapping system calls (sys/vm/vm_mmap.cc) and the break
// (sys/vm/vm_unix.cc).
#include "sys/types.h"

#define MMAN_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/mman.def"
#undef MMAN_CONST
inline constexpr int PROT_ALL_BITS = PROT_READ | PROT_WRITE | PROT_EXEC;

struct thread;
struct nosys_args;

// Entries per address space and per reference to it; 0: no limit.
extern int max_proc_mmap;

struct mmap_args {
	uvaddr_t addr;
	u_int len;
	register_t prot;
	register_t flags;
	register_t fd;
	register_t pad;
	u_register_t pos_lo;
	u_register_t pos_hi;
};
struct ommap_args {
	uvaddr_t addr;
	u_int len;
	register_t prot;
	register_t flags;
	register_t fd;
	register_t pos;
};
struct munmap_args {
	uvaddr_t addr;
	u_int len;
};
struct mprotect_args {
	uvaddr_t addr;
	u_int len;
	register_t prot;
};
struct minherit_args {
	uvaddr_t addr;
	u_int len;
	register_t inherit;
};
struct mlock_args {
	uvaddr_t addr;
	u_int len;
};
struct munlock_args {
	uvaddr_t addr;
	u_int len;
};
struct mlockall_args {
	register_t how;
};
struct munlockall_args {
	register_t dummy;
};
struct madvise_args {
	uvaddr_t addr;
	u_int len;
	register_t behav;
};
struct mincore_args {
	uvaddr_t addr;
	u_int len;
	uvaddr_t vec;
};
struct msync_args {
	uvaddr_t addr;
	u_int len;
	register_t flags;
};
struct obreak_args {
	uvaddr_t nsize;
};
struct sbrk_args {
	register_t incr;
};
struct sstk_args {
	register_t incr;
};
struct ovadvise_args {
	register_t anom;
};

int sys_mmap(struct thread *td, struct mmap_args *uap);
int sys_ommap(struct thread *td, struct ommap_args *uap);
int sys_munmap(struct thread *td, struct munmap_args *uap);
int sys_mprotect(struct thread *td, struct mprotect_args *uap);
int sys_minherit(struct thread *td, struct minherit_args *uap);
int sys_madvise(struct thread *td, struct madvise_args *uap);
int sys_mlock(struct thread *td, struct mlock_args *uap);
int sys_munlock(struct thread *td, struct munlock_args *uap);
int sys_mlockall(struct thread *td, struct mlockall_args *uap);
int sys_munlockall(struct thread *td, struct munlockall_args *uap);
int sys_mincore(struct thread *td, struct mincore_args *uap);
int sys_msync(struct thread *td, struct msync_args *uap);
int sys_obreak(struct thread *td, struct obreak_args *uap);
int sys_sbrk(struct thread *td, struct sbrk_args *uap);
int sys_sstk(struct thread *td, struct sstk_args *uap);
int sys_ovadvise(struct thread *td, struct ovadvise_args *uap);
int sys_ogetpagesize(struct thread *td, struct nosys_args *uap);

#endif
