/*
 * Gives the message queue calls their shared shapes: the queue record, the table limits and one
 * argument block per system call. The record holds 32-bit handles in place of pointers, so those
 * fields stay the same width on a 64-bit host.
 */
#ifndef _SYS_MSG_H_
#define _SYS_MSG_H_

// System V message queues.
#include "sys/ipc.h"

// The user-visible queue record.
struct msqid_ds {
	struct ipc_perm msg_perm;
	uint32_t msg_first;    // kernel handles of the first and last message
	uint32_t msg_last;
	uint32_t msg_cbytes;
	uint32_t msg_qnum;
	// Doubles as the in-use mark, so a live queue can't carry a limit of 0.
	uint32_t msg_qbytes;   // 0: slot free
	int32_t msg_lspid;
	int32_t msg_lrpid;
	int32_t msg_stime;
	int32_t msg_pad1;
	int32_t msg_rtime;
	int32_t msg_pad2;
	int32_t msg_ctime;
	int32_t msg_pad4[5];
};
// Only the total size and five offsets are pinned. Swapping msg_stime and msg_rtime would still
// compile, so keep the order by hand.
static_assert(sizeof(struct msqid_ds) == MSQID_DS_SIZE);
static_assert(__builtin_offsetof(struct msqid_ds, msg_cbytes) == MSQID_DS_CBYTES_OFF);
static_assert(__builtin_offsetof(struct msqid_ds, msg_qnum) == MSQID_DS_QNUM_OFF);
static_assert(__builtin_offsetof(struct msqid_ds, msg_qbytes) == MSQID_DS_QBYTES_OFF);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lspid) == MSQID_DS_LSPID_OFF);
static_assert(__builtin_offsetof(struct msqid_ds, msg_lrpid) == MSQID_DS_LRPID_OFF);

// Sizes of the tables, as kern.ipc shows them.
struct msginfo {
	int msgmax, msgmni, msgmnb, msgtql, msgssz, msgseg;
};
extern struct msginfo msginfo;

struct msgctl_args {
	register_t msqid;
	register_t cmd;
	uvaddr_t buf;
};
struct msgget_args {
	register_t key;
	register_t msgflg;
};
struct msgsnd_args {
	register_t msqid;
	uvaddr_t msgp;
	// Unsigned: a length of -1 reads as 4294967295.
	u_int msgsz;
	register_t msgflg;
};
struct msgrcv_args {
	register_t msqid;
	uvaddr_t msgp;
	u_int msgsz;
	register_t msgtyp;
	register_t msgflg;
};
struct msgsys_args {
	register_t which;
	// Five words, enough for the longest call, msgrcv.
	register_t a2, a3, a4, a5, a6;
};

int sys_msgctl(struct thread *td, struct msgctl_args *uap);
int sys_msgget(struct thread *td, struct msgget_args *uap);
int sys_msgsnd(struct thread *td, struct msgsnd_args *uap);
int sys_msgrcv(struct thread *td, struct msgrcv_args *uap);
int sys_msgsys(struct thread *td, struct msgsys_args *uap);

#endif
