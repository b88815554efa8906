#ifndef _SYS_SHM_H_
#define _SYS_SHM_H_

// System V shared-memory segments.
#include "sys/ipc.h"

struct proc;
struct vmspace;

// Segment state in the mode.
inline constexpr uint16_t SHMSEG_FREE = 0x0200;
inline constexpr uint16_t SHMSEG_REMOVED = 0x0400;
inline constexpr uint16_t SHMSEG_ALLOCATED = 0x0800;
inline constexpr uint16_t SHMSEG_WANTED = 0x1000;

struct shmid_ds {
	struct ipc_perm shm_perm;
	int32_t shm_segsz;
	int32_t shm_lpid;
	int32_t shm_cpid;
	int16_t shm_nattch;
	uint16_t shm_pad;
	int32_t shm_atime;
	int32_t shm_dtime;
	int32_t shm_ctime;
	uint32_t shm_internal;   // the memory object (kernel handle)
};
static_assert(sizeof(struct shmid_ds) == SHMID_DS_SIZE);
static_assert(__builtin_offsetof(struct shmid_ds, shm_segsz) == SHMID_DS_SEGSZ_OFF);
static_assert(__builtin_offsetof(struct shmid_ds, shm_cpid) == SHMID_DS_CPID_OFF);
static_assert(__builtin_offsetof(struct shmid_ds, shm_nattch) == SHMID_DS_NATTCH_OFF);

struct shminfo {
	int shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(struct shminfo) == 20);
extern struct shminfo shminfo;

struct shmat_args {
	register_t shmid;
	uvaddr_t shmaddr;
	register_t shmflg;
};
struct shmdt_args {
	uvaddr_t shmaddr;
};
struct shmctl_args {
	register_t shmid;
	register_t cmd;
	uvaddr_t buf;
};
struct shmget_args {
	register_t key;
	u_int size;
	register_t shmflg;
};
struct shmsys_args {
	register_t which;
	register_t a2, a3, a4;
};

// The EVFILT_SYSVSHM filter: listeners see segments created, removed and changed.
struct filterops;
extern const struct filterops sysvshm_filtops;

int sys_shmat(struct thread *td, struct shmat_args *uap);
int sys_shmdt(struct thread *td, struct shmdt_args *uap);
int sys_shmctl(struct thread *td, struct shmctl_args *uap);
int sys_shmget(struct thread *td, struct shmget_args *uap);
int sys_shmsys(struct thread *td, struct shmsys_args *uap);

// The address-space hooks: a fork child's space gets the parent's
// attachments, a released space detaches its own. Nothing happens while
// the facility is not loaded.
void shmfork(struct proc *p1, struct proc *p2);
void shmexit(struct vmspace *vm);
extern void (*shmfork_hook)(struct proc *p1, struct proc *p2);
extern void (*shmexit_hook)(struct vmspace *vm);

#endif
