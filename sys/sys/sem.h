#ifndef _SYS_SEM_H_
#define _SYS_SEM_H_

// System V semaphore sets.
#include "sys/ipc.h"

inline constexpr uint16_t SEM_ALLOC = 01000;   // the slot is in use

struct semid_ds {
	struct ipc_perm sem_perm;
	uint32_t sem_base;     // the set's first semaphore (kernel handle)
	uint16_t sem_nsems;
	uint16_t sem_pad0;
	int32_t sem_otime;
	int32_t sem_pad1;
	int32_t sem_ctime;
	int32_t sem_pad2[5];
};
static_assert(sizeof(struct semid_ds) == SEMID_DS_SIZE);
static_assert(__builtin_offsetof(struct semid_ds, sem_nsems) == SEMID_DS_NSEMS_OFF);
static_assert(__builtin_offsetof(struct semid_ds, sem_otime) == SEMID_DS_OTIME_OFF);

// One operation as the caller passes it.
struct sembuf {
	uint16_t sem_num;
	int16_t sem_op;
	int16_t sem_flg;
};
static_assert(sizeof(struct sembuf) == SEMBUF_SIZE);

struct seminfo {
	int semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem, semkqmax;
};
extern struct seminfo seminfo;

struct __semctl_args {
	register_t semid;
	register_t semnum;
	register_t cmd;
	uvaddr_t arg;
};
struct semget_args {
	register_t key;
	register_t nsems;
	register_t semflg;
};
struct semop_args {
	register_t semid;
	uvaddr_t sops;
	u_int nsops;
};
struct semsys_args {
	register_t which;
	register_t a2, a3, a4, a5;
};

// The EVFILT_SYSVSEM filter: listeners see sets created, removed and changed.
struct filterops;
extern const struct filterops sysvsem_filtops;

int sys___semctl(struct thread *td, struct __semctl_args *uap);
int sys_semget(struct thread *td, struct semget_args *uap);
int sys_semop(struct thread *td, struct semop_args *uap);
int sys_semsys(struct thread *td, struct semsys_args *uap);

#endif
